// The "RWblock I/O Manager": libext2fs block transfers as byte transfers on
// an api::IDeviceRWBlock, with a one-block write-back cache (the library
// writes the same descriptor or bitmap block many times in a row).
#include "vozd/src/ext2fs/ext_io.h"

#include <et/com_err.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace VOZD::ExtFS {

namespace {

constexpr errcode_t kNoMemory = EXT2_ET_NO_MEMORY;
constexpr errcode_t kBadArgument = EXT2_ET_INVALID_ARGUMENT;

// The cast holds because io is the first member of BlockChannel and block_open allocates the whole
// record. A channel made by another manager must not come here.
BlockChannel* Channel(io_channel io) {
    return reinterpret_cast<BlockChannel*>(io);
}

// Null until block_set_option has stored a device, so the operations that transfer data test this
// before they touch the cache or the device.
api::IDeviceRWBlock* Device(io_channel io) {
    return static_cast<api::IDeviceRWBlock*>(io->private_data);
}

// The byte length of `count` (blocks when positive, bytes when negative).
size_t TransferLength(io_channel io, int count) {
    // The count is widened to 64 bits before it is negated, so even the smallest int has a
    // positive counterpart. With 1024-byte blocks, 3 gives 3072 and -100 gives 100.
    return count < 0 ? size_t(-int64_t(count)) : size_t(count) * size_t(io->block_size);
}

// Bytes at `offset` through whole device sectors when the range is not
// sector-aligned; a write merges into the sectors read first.
errcode_t DeviceRead(api::IDeviceRWBlock* dev, uint64_t offset, void* data, size_t length) {
    // A device that reports no sector size is taken to have 512-byte sectors, which also keeps the
    // divisions below from dividing by zero.
    const uint64_t sector = dev->GetSectorSize() != 0 ? dev->GetSectorSize() : 512;
    if (offset % sector == 0 && length % sector == 0) {
        return dev->ReadBytes(offset, data, length, 0);
    }
    // With 4096-byte sectors, 100 bytes at offset 5000 give start 4096 and end 8192, so one sector
    // is read and the data begins 904 bytes into it.
    const uint64_t start = offset - offset % sector;
    const uint64_t end = (offset + length + sector - 1) / sector * sector;
    std::vector<uint8_t> tmp;
    try {
        tmp.resize(size_t(end - start));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    const Result r = dev->ReadBytes(start, tmp.data(), tmp.size(), 0);
    if (r != api::kOk) {
        return errcode_t(r);
    }
    std::memcpy(data, tmp.data() + (offset - start), length);
    return 0;
}

errcode_t DeviceWrite(api::IDeviceRWBlock* dev, uint64_t offset, const void* data, size_t length) {
    const uint64_t sector = dev->GetSectorSize() != 0 ? dev->GetSectorSize() : 512;
    if (offset % sector == 0 && length % sector == 0) {
        return errcode_t(dev->WriteBytes(offset, data, length, 0));
    }
    const uint64_t start = offset - offset % sector;
    const uint64_t end = (offset + length + sector - 1) / sector * sector;
    std::vector<uint8_t> tmp;
    try {
        tmp.resize(size_t(end - start));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // Only the first and last sectors hold bytes we keep; reading the whole
    // span is simpler and the span is small (a block and a sector at most).
    Result r = dev->ReadBytes(start, tmp.data(), tmp.size(), 0);
    // A failed read must end the call here: tmp would still hold zeros, and writing it would wipe
    // the neighbouring bytes in the first and last sectors.
    if (r != api::kOk) {
        return errcode_t(r);
    }
    std::memcpy(tmp.data() + (offset - start), data, length);
    r = dev->WriteBytes(start, tmp.data(), tmp.size(), 0);
    return errcode_t(r);
}

// Writes the cached block when dirty; the cache stays dirty on failure.
errcode_t WriteBack(BlockChannel* ch, bool empty) {
    // The block number is scaled by the channel's current block size, so this has to run before
    // that size changes.
    if (ch->dirty != 0) {
        const errcode_t rc =
            DeviceWrite(Device(&ch->io), uint64_t(ch->cachedBlock) * uint64_t(ch->io.block_size),
                        ch->cache, size_t(ch->io.block_size));
        if (rc != 0) {
            return rc;
        }
        ch->dirty = 0;
    }
    // With empty false the block stays cached as a clean copy and goes on serving reads. With
    // empty true a later read of it goes to the device.
    if (empty) {
        ch->cachedBlock = -1;
    }
    return 0;
}

errcode_t ReadBlocks(io_channel io, unsigned long long block, int count, void* data) {
    if (io == nullptr || io->magic != EXT2_ET_MAGIC_IO_CHANNEL || Device(io) == nullptr) {
        return kBadArgument;
    }
    if (count == 0) {
        return 0;
    }
    BlockChannel* ch = Channel(io);
    const uint64_t bs = uint64_t(io->block_size);
    // A hit is served even when the block is dirty. Until it is written back, the cache holds the
    // only current copy.
    if (count == 1 && ch->cachedBlock >= 0 && uint64_t(ch->cachedBlock) == block) {
        std::memcpy(data, ch->cache, bs);
        return 0;
    }
    // Every other read goes to the device, so a dirty block is written first; otherwise a range
    // covering it would return the old bytes.
    if (errcode_t rc = WriteBack(ch, true); rc != 0) {
        return rc;
    }
    const size_t length = TransferLength(io, count);
    // A byte count that is no multiple of the block size: -1500 with 1024-byte blocks reads 2048
    // bytes into scratch and copies 1500, so the caller's buffer is not overrun.
    if (count < 0 && length % bs != 0) {
        // Whole blocks into scratch, then the bytes asked for.
        std::vector<uint8_t> tmp;
        try {
            tmp.resize(size_t((length + bs - 1) / bs * bs));
        } catch (const std::bad_alloc&) {
            return kNoMemory;
        }
        const errcode_t rc = DeviceRead(Device(io), block * bs, tmp.data(), tmp.size());
        if (rc != 0) {
            return rc;
        }
        std::memcpy(data, tmp.data(), length);
        return 0;
    }
    const errcode_t rc = DeviceRead(Device(io), block * bs, data, length);
    // Exactly one block is worth keeping, whether asked for as 1 or as minus the block size. After
    // a failed or longer read the cache stays empty, as WriteBack left it.
    if (rc == 0 && length == bs) {
        std::memcpy(ch->cache, data, bs);
        ch->cachedBlock = int64_t(block);
    }
    return rc;
}

errcode_t WriteBlocks(io_channel io, unsigned long long block, int count, const void* data) {
    if (io == nullptr || io->magic != EXT2_ET_MAGIC_IO_CHANNEL || Device(io) == nullptr) {
        return kBadArgument;
    }
    if (count == 0) {
        return 0;
    }
    BlockChannel* ch = Channel(io);
    const uint64_t bs = uint64_t(io->block_size);
    const size_t length = TransferLength(io, count);
    // The test is on bytes, so a count of minus the block size is cached like a count of 1.
    if (length == bs) {
        // One block: kept in the cache until something else needs it.
        if (!(ch->cachedBlock >= 0 && uint64_t(ch->cachedBlock) == block)) {
            // Another block holds the cache and has to reach the device first. If that fails the
            // new data is refused and the old block stays cached and dirty. Writing the same block
            // again skips this step and costs only a memcpy.
            if (errcode_t rc = WriteBack(ch, true); rc != 0) {
                return rc;
            }
        }
        std::memcpy(ch->cache, data, bs);
        ch->cachedBlock = int64_t(block);
        // Success here means the data is in memory. A device error for this block appears later,
        // in whichever call writes it back.
        ch->dirty = 1;
        return 0;
    }
    // The cache is emptied because the range may cover the cached block: a later write-back would
    // put old bytes over the new ones, and a later hit would return stale data.
    if (errcode_t rc = WriteBack(ch, true); rc != 0) {
        return rc;
    }
    // A partial last block keeps the device's bytes beyond the data.
    return DeviceWrite(Device(io), block * bs, data, length);
}

// The entries are positional and must keep the order of the library's declaration. A null entry
// marks an operation this manager does not offer.
struct_io_manager g_manager = {
    EXT2_ET_MAGIC_IO_MANAGER,
    "RWblock I/O Manager",
    block_open,
    block_close,
    block_set_blksize,
    block_read_blk,
    block_write_blk,
    block_flush,
    nullptr,  // write_byte
    block_set_option,
    nullptr,  // get_stats
    block_read_blk64,
    block_write_blk64,
    nullptr,  // discard
    nullptr,  // cache_readahead
    nullptr,  // zeroout
    {},
};

// Takes the place of com_err's default output, which prints to stderr.
void QuietComErr(const char*, errcode_t, const char*, va_list) {}

}  // namespace

// One static record serves all channels; what differs between them lives in BlockChannel.
io_manager RwBlockIoManager() {
    return &g_manager;
}

// Makes a channel with an empty cache and no device. The name is just a label and the flags are
// ignored; transfers are refused until block_set_option binds a device.
errcode_t block_open(const char* name, int, io_channel* channel) {
    if (channel == nullptr) {
        return kBadArgument;
    }
    // calloc leaves private_data null and the cache clean. block_close releases the record, the
    // cache and the name with free, so they must come from the C allocator.
    auto* ch = static_cast<BlockChannel*>(std::calloc(1, sizeof(BlockChannel)));
    if (ch == nullptr) {
        return kNoMemory;
    }
    ch->cache = static_cast<uint8_t*>(std::calloc(1, 1024));
    if (ch->cache == nullptr) {
        std::free(ch);
        return kNoMemory;
    }
    if (name != nullptr) {
        ch->io.name = strdup(name);
    }
    ch->io.magic = EXT2_ET_MAGIC_IO_CHANNEL;
    ch->io.manager = &g_manager;
    // Has to match the cache allocated above. block_set_blksize changes both when the volume's
    // real block size is known.
    ch->io.block_size = 1024;
    ch->io.refcount = 1;
    ch->io.align = 512;
    ch->cachedBlock = -1;
    ch->cacheSize = 1024;
    *channel = &ch->io;
    return 0;
}

errcode_t block_close(io_channel io) {
    if (io == nullptr || io->magic != EXT2_ET_MAGIC_IO_CHANNEL) {
        return kBadArgument;
    }
    // Only the last reference writes out and frees; earlier closes just count down.
    if (--io->refcount > 0) {
        return 0;
    }
    BlockChannel* ch = Channel(io);
    errcode_t rc = 0;
    // A channel that was never bound has nothing to write. A failed write-back skips the device
    // flush, but the memory is released either way.
    if (Device(io) != nullptr) {
        rc = WriteBack(ch, true);
        if (rc == 0) {
            rc = errcode_t(Device(io)->Flush(0));
        }
    }
    std::free(ch->cache);
    std::free(io->name);
    std::free(ch);
    // The library drops this result; our own close path flushes first and
    // reports a failed write-back there.
    return rc;
}

errcode_t block_set_blksize(io_channel io, int blksize) {
    if (io == nullptr || io->magic != EXT2_ET_MAGIC_IO_CHANNEL || Device(io) == nullptr ||
        blksize <= 0) {
        return kBadArgument;
    }
    BlockChannel* ch = Channel(io);
    // Must come before the size changes, since the cached number counts in old blocks: block 1 is
    // byte 1024 with 1024-byte blocks and byte 4096 with 4096-byte ones.
    if (errcode_t rc = WriteBack(ch, true); rc != 0) {
        return rc;
    }
    // The buffer grows but never shrinks. The new one is allocated before the old one is freed, so
    // a failure leaves the channel working at its old size; nothing is copied, as the cache was
    // just emptied.
    if (uint32_t(blksize) > ch->cacheSize) {
        auto* grown = static_cast<uint8_t*>(std::calloc(1, size_t(blksize)));
        if (grown == nullptr) {
            return kNoMemory;
        }
        std::free(ch->cache);
        ch->cache = grown;
        ch->cacheSize = uint32_t(blksize);
    }
    io->block_size = blksize;
    return 0;
}

// The library has a narrow and a 64-bit form of each transfer. Both end in the same function, so
// they share the cache and its rules.
errcode_t block_read_blk(io_channel io, unsigned long block, int count, void* data) {
    return ReadBlocks(io, block, count, data);
}

errcode_t block_write_blk(io_channel io, unsigned long block, int count, const void* data) {
    return WriteBlocks(io, block, count, data);
}

errcode_t block_read_blk64(io_channel io, unsigned long long block, int count, void* data) {
    return ReadBlocks(io, block, count, data);
}

errcode_t block_write_blk64(io_channel io, unsigned long long block, int count, const void* data) {
    return WriteBlocks(io, block, count, data);
}

errcode_t block_flush(io_channel io) {
    if (io == nullptr || io->magic != EXT2_ET_MAGIC_IO_CHANNEL || Device(io) == nullptr) {
        return kBadArgument;
    }
    // The cached block goes to the device before the device is flushed; in the other order it
    // could be left in the device's own buffers. It stays cached for further reads.
    if (errcode_t rc = WriteBack(Channel(io), false); rc != 0) {
        return rc;
    }
    return errcode_t(Device(io)->Flush(0));
}

errcode_t block_set_option(io_channel io, const char* option, const char* arg) {
    if (io == nullptr || option == nullptr || arg == nullptr ||
        io->magic != EXT2_ET_MAGIC_IO_CHANNEL || std::strcmp(option, kRwBlockOption) != 0) {
        return kBadArgument;
    }
    // The value is the device's address in hex, as MakeOption writes it, so it has a meaning only
    // within this process. The 0x prefix may be missing, but at least one digit must follow it.
    const char* p = arg;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    if (*p == '\0') {
        return kBadArgument;
    }
    uintptr_t value = 0;
    for (; *p != '\0'; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') {
            digit = unsigned(*p - '0');
        } else if (*p >= 'a' && *p <= 'f') {
            digit = unsigned(*p - 'a' + 10);
        } else if (*p >= 'A' && *p <= 'F') {
            digit = unsigned(*p - 'A' + 10);
        } else {
            return kBadArgument;
        }
        // The shift below would push out the top four bits, so they must be zero. With 64-bit
        // pointers 16 significant digits fit and a 17th is refused, while leading zeros do no
        // harm.
        if (value > (UINTPTR_MAX >> 4)) {
            return kBadArgument;
        }
        value = (value << 4) | digit;
    }
    if (value == 0) {
        return kBadArgument;
    }
    // A device bound anew must not inherit a block of the old one.
    if (Device(io) != nullptr) {
        if (errcode_t rc = WriteBack(Channel(io), true); rc != 0) {
            return rc;
        }
    }
    auto* dev = reinterpret_cast<api::IDeviceRWBlock*>(value);
    // The channel borrows the device and does not delete it, so the device must outlive the
    // channel, including the write-back in block_close.
    io->private_data = dev;
    io->align = int(dev->GetSectorSize() != 0 ? dev->GetSectorSize() : 512);
    return 0;
}

size_t MakeOption(char* buffer, const char* name, uint64_t value) {
    size_t n = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        buffer[n++] = *p;
    }
    // The tail takes at most 20 characters: '=', "0x", 16 digits and the terminator. This is
    // kOptionExtra, and the buffer is not checked here.
    buffer[n++] = '=';
    buffer[n++] = '0';
    buffer[n++] = 'x';
    char digits[16];
    int k = 0;
    // Digits come out lowest first and are then written in reverse: 0x1f is stored as 'f', '1' and
    // ends as "1f". Zero gives no digit at all, a value block_set_option refuses.
    for (; value != 0; value >>= 4) {
        digits[k++] = "0123456789abcdef"[value & 0xF];
    }
    while (k > 0) {
        buffer[n++] = digits[--k];
    }
    buffer[n] = '\0';
    return n;
}

Result ConvertExtfsError(int64_t code) {
    if (code == 0) {
        return api::kOk;
    }
    // A 32-bit code may arrive sign-extended, so the low 32 bits are compared. Cancellation is the
    // one negative code kept apart.
    if (code < 0) {
        return uint32_t(code) == api::kErrCancelled ? api::kErrCancelled : api::kErrInconsistent;
    }
    // Tested before the pass-through below, which would otherwise return it as a plain system
    // error number.
    if (code == ENOSPC) {
        return api::kErrFormatLimit;
    }
    if (code < EXT2_ET_BASE) {
        return Result(code);
    }
    switch (code) {
        case EXT2_ET_RO_FILSYS:
        case EXT2_ET_FILE_RO:
            return api::kErrReadOnly;
        case EXT2_ET_DIR_NO_SPACE:
        case EXT2_ET_EXPAND_DIR_ERR:
        case EXT2_ET_BLOCK_ALLOC_FAIL:
        case EXT2_ET_INODE_ALLOC_FAIL:
        case EXT2_ET_TOO_MANY_INODES:
            return api::kErrFormatLimit;
        case EXT2_ET_UNSUPP_FEATURE:
        case EXT2_ET_RO_UNSUPP_FEATURE:
            return api::kErrNotImplemented;
        case EXT2_ET_NO_MEMORY:
            return api::kErrNoMemory;
        case EXT2_ET_INVALID_ARGUMENT:
            return api::kErrInvalid;
        case EXT2_ET_NO_DIRECTORY:
        case EXT2_ET_FILE_NOT_FOUND:
            return api::kErrNotFound;
        case EXT2_ET_DIR_EXISTS:
            return api::kErrExists;
        case EXT2_ET_UNIMPLEMENTED:
            return api::kErrNotSupported;
        default:
            // Our own codes come back unchanged through the library.
            if (code >= 0 && code <= 0xFFFFFFFF && (uint32_t(code) & 0xF0000000u) == 0xA0000000u) {
                // The top four bits decide: 0xA0000005 is returned as it is, 0xB0000005 becomes
                // kErrInconsistent. Such values lie above EXT2_ET_BASE and therefore get as far as
                // this switch.
                return Result(code);
            }
            return api::kErrInconsistent;
    }
}

void SilenceComErr() {
    static std::once_flag once;
    // The hook is process-wide, so it also silences com_err for other users of the library in this
    // process.
    std::call_once(once, [] { set_com_err_hook(QuietComErr); });
}

errcode_t BindChannel(io_channel channel, api::IDeviceRWBlock* device) {
    if (channel == nullptr || device == nullptr) {
        return kBadArgument;
    }
    // The key's 8 characters and kOptionExtra make 28, well within the buffer. The library splits
    // the string at '=' and hands both halves to block_set_option.
    char option[64];
    MakeOption(option, kRwBlockOption, uint64_t(reinterpret_cast<uintptr_t>(device)));
    return io_channel_set_options(channel, option);
}

errcode_t OpenExtVolume(api::IDeviceRWBlock* device, int flags, blk64_t superblock,
                        unsigned int blockSize, ext2_filsys* out) {
    if (device == nullptr || out == nullptr) {
        return kBadArgument;
    }
    SilenceComErr();
    *out = nullptr;
    char option[64];
    MakeOption(option, kRwBlockOption, uint64_t(reinterpret_cast<uintptr_t>(device)));
    // Without the write flag CloseExtVolume skips its whole writing part, so a read-only device is
    // not asked to write at the end.
    if (device->IsReadOnly()) {
        flags &= ~EXT2_FLAG_RW;
    }
    // "rwblock" is only the channel's name; the device travels in the option string.
    return ext2fs_open2("rwblock", option, flags | EXT2_FLAG_64BITS, int(superblock), blockSize,
                        &g_manager, out);
}

errcode_t CloseExtVolume(ext2_filsys fs, bool forceFlush) {
    if (fs == nullptr) {
        return 0;
    }
    errcode_t rc = 0;
    if ((fs->flags & EXT2_FLAG_RW) != 0) {
        // Bitmaps go before the flush because writing them can change the group descriptors'
        // checksums, which the flush then stores. If they fail, the flush is skipped.
        rc = ext2fs_write_bitmaps(fs);
        if (rc == 0 && (forceFlush || (fs->flags & EXT2_FLAG_DIRTY) != 0)) {
            rc = ext2fs_flush(fs);
        }
        // Runs even after a failure above, so that the multi-mount protection is stopped. An
        // earlier error is kept over this one.
        if (const errcode_t mrc = ext2fs_mmp_stop(fs); rc == 0) {
            rc = mrc;
        }
        // The cached block and the device's own buffers, before the
        // library frees the channel and drops the close's result.
        if (fs->io != nullptr) {
            const errcode_t frc = io_channel_flush(fs->io);
            if (rc == 0) {
                rc = frc;
            }
        }
    }
    // Nothing more to write: the library must not try again.
    fs->flags &= ~EXT2_FLAG_DIRTY;
    if (rc != 0 && fs->io != nullptr) {
        // The block could not reach the device; free it without a retry.
        BlockChannel* ch = Channel(fs->io);
        // ext2fs_free closes the channel, and block_close would write a dirty block again.
        ch->dirty = 0;
    }
    ext2fs_free(fs);
    return rc;
}

}  // namespace VOZD::ExtFS
