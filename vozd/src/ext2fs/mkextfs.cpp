/*
 * Makes an ext2, ext3 or ext4 volume on an engine device with the ext2fs library. MakePlan turns
 * size and options into checked numbers, which the request check and FormatExtfs share, so both
 * refuse the same requests. FormatExtfs then opens the library volume through an I/O manager that
 * finds the device in the volume's name, and builds it in a fixed order: old signatures, identity,
 * bad blocks, tables, root and lost+found, reserved inodes, resize inode, journal. Bad blocks must
 * be marked before the tables are placed, and the free counts are made anew after the last
 * allocation. The helpers share the one ext2_filsys, and on failure FormatExtfs frees it.
 */
#include "vozd/src/ext2fs/mkextfs.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vozd/src/ext2fs/ext_io.h"

namespace VOZD::ExtFS {

namespace {

constexpr const char kSource[] = "voz/vozd/src/ext2fs/mkextfs";
constexpr uint64_t kMiB = 1ull << 20;

Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// A library failure, converted and logged with its text.
Result LibErr(api::IBaseLog* log, errcode_t e, int line, const char* what) {
    // The caller gets the engine's code, while the log keeps the library's own number as well.
    const Result r = ConvertExtfsError(e);
    if (log != nullptr) {
        log->Error(int32_t(r), kSource, uint64_t(line), "%s rc=%ld", what, long(e));
    }
    return r;
}

void Trace(api::IBaseLog* log, const char* text) {
    if (log != nullptr) {
        log->Trace(1, 0, "%s", text);
    }
}

// A power of two has a single bit set, so v & (v - 1) clears it: 8 & 7 is 0, but 6 & 5 is 4. Zero
// needs its own test, as it would pass.
bool PowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Rounds down: 16 gives 4. For 0 and 1 the result is 0.
uint32_t Log2(uint64_t v) {
    uint32_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

// The channel of the formatter: ext2fs_initialize opens it by name and sets
// its block size before we could bind a device, so the name carries the
// "rw_block" option and the open binds it.
errcode_t FormatOpen(const char* name, int flags, io_channel* channel) {
    errcode_t e = block_open(name, flags, channel);
    if (e != 0) {
        return e;
    }
    // The name has the form option=value; what follows the sign is passed on as the option's
    // value. A name without the sign is an invalid argument.
    const char* value = name != nullptr ? std::strchr(name, '=') : nullptr;
    e = value != nullptr ? block_set_option(*channel, kRwBlockOption, value + 1)
                         : errcode_t(EXT2_ET_INVALID_ARGUMENT);
    // The channel is already open here, so it is closed and the pointer cleared: the library must
    // not see a channel without a device.
    if (e != 0) {
        block_close(*channel);
        *channel = nullptr;
    }
    return e;
}

io_manager FormatManager() {
    // A copy of the engine's manager with just the open replaced. It is static because the library
    // keeps the pointer in the channel and the volume after this function returns.
    static struct_io_manager manager = [] {
        struct_io_manager m = *RwBlockIoManager();
        m.open = FormatOpen;
        return m;
    }();
    return &manager;
}

uint32_t UnixNow(api::ITime* time) {
    // Ten million ticks of 100 ns make a second. The difference taken off is the seconds from 1601
    // to 1970, so 11644473700 becomes 100; times before 1970 become 0.
    const int64_t t = time->Time() / 10000000;
    return t > 11644473600 ? uint32_t(t - 11644473600) : 0;
}

// The label as the 16-byte volume name (UTF-8, cut at a character).
void PutLabel(uint8_t kind, const void* label, uint32_t length, char* name) {
    // The bytes past the label must be zero. A label of the full 16 bytes has no terminator.
    std::memset(name, 0, 16);
    std::string text;
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 1) {
        const char* p = static_cast<const char*>(label);
        // Length 0 means that the label ends at its zero unit. With a length, a zero unit still
        // ends it early, and 4096 units are the most that is read.
        for (uint32_t i = 0; (length == 0 || i < length) && p[i] != 0 && i < 4096; ++i) {
            text += p[i];
        }
    } else if (unit == 2) {
        const uint8_t* p = static_cast<const uint8_t*>(label);
        for (uint32_t i = 0; (length == 0 || i < length) && i < 4096; ++i) {
            uint32_t c = uint32_t(p[2 * i] | p[2 * i + 1] << 8);
            if (c == 0) {
                break;
            }
            // The second half of a pair is read only when the length allows it; without a length
            // the current unit is not the terminator, so another one follows. D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600. A half without its partner is encoded alone, in
            // three bytes.
            if (c >= 0xD800 && c <= 0xDBFF && (length == 0 || i + 1 < length)) {
                const uint32_t low = uint32_t(p[2 * i + 2] | p[2 * i + 3] << 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            // UTF-8 by range, one to four bytes: 0xE9 takes the two-byte branch and becomes C3 A9.
            if (c < 0x80) {
                text += char(c);
            } else if (c < 0x800) {
                text += char(0xC0 | c >> 6);
                text += char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                text += char(0xE0 | c >> 12);
                text += char(0x80 | (c >> 6 & 0x3F));
                text += char(0x80 | (c & 0x3F));
            } else {
                text += char(0xF0 | c >> 18);
                text += char(0x80 | (c >> 12 & 0x3F));
                text += char(0x80 | (c >> 6 & 0x3F));
                text += char(0x80 | (c & 0x3F));
            }
        }
    }
    // With 15 ASCII letters and a two-byte character the text has 17 bytes. The cut at 16 would
    // fall on a continuation byte, so the loop below moves it back to 15 and drops the character
    // whole.
    size_t n = std::min<size_t>(text.size(), 16);
    // Never half a character.
    while (n < text.size() && n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(name, text.data(), n);
}

void FreeList(ext2_badblocks_list list) {
    if (list != nullptr) {
        ext2fs_badblocks_list_free(list);
    }
}

// Free counts from the bitmap: bad blocks marked after the library counted.
void RecountFreeBlocks(ext2_filsys fs) {
    blk64_t total = 0;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        const blk64_t first = ext2fs_group_first_block2(fs, g);
        const blk64_t last = ext2fs_group_last_block2(fs, g);
        uint32_t free = 0;
        // Both ends belong to the group, hence the <=; the last group may be shorter than the
        // others.
        for (blk64_t b = first; b <= last; ++b) {
            if (!ext2fs_test_block_bitmap2(fs->block_map, b)) {
                ++free;
            }
        }
        ext2fs_bg_free_blocks_count_set(fs, g, free);
        // The checksum covers the descriptor with its free count, so it is set after the count.
        ext2fs_group_desc_csum_set(fs, g);
        total += free;
    }
    ext2fs_free_blocks_count_set(fs->super, total);
    // Both marks are needed: one for the superblock and descriptors changed here, one for the
    // block bitmap. Without them the close could skip writing them.
    ext2fs_mark_super_dirty(fs);
    ext2fs_mark_bb_dirty(fs);
}

// What the options and the size make of the volume; kErrInvalid for what
// cannot be made.
struct FormatPlan {
    bool journal = false, lazy = false, keepPermissions = false, ext4 = false;
    // An inodeSize of 0 leaves the choice to the library, reserved is a percentage of the blocks,
    // and flex is the number of groups in a flexible group, 0 for none.
    uint32_t inodeSize = 0, reserved = 5, flex = 0;
    uint64_t blocks = 0, inodes = 0;
};

// Fills the plan and refuses what cannot be made. It touches no device, so it can be asked before
// anything is destroyed. On kErrInvalid the plan may be half filled and must not be used.
Result MakePlan(uint64_t bytes, uint32_t blockSize, const OptFormat& opt, FormatPlan* plan) {
    if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096) {
        return api::kErrInvalid;
    }
    // optionA holds four switches, one in each byte, and any nonzero value turns a switch on:
    // 0x01000001 asks for a journal and ext4.
    plan->journal = (opt.optionA & 0xFF) != 0;
    plan->lazy = (opt.optionA & 0xFF00) != 0;
    plan->keepPermissions = (opt.optionA & 0xFF0000) != 0;
    plan->ext4 = (opt.optionA & 0xFF000000) != 0;
    // extra_isize wants room past the 128 bytes of the old inode.
    plan->inodeSize = opt.optionB != 0 ? opt.optionB : plan->ext4 ? 256 : 0;
    // One inode for every 8192 bytes unless the caller says otherwise.
    uint64_t bytesPerInode = opt.optionC != 0 ? opt.optionC : 8192;
    plan->reserved = opt.optionD != 0 ? opt.optionD : 5;
    // Flexible groups are taken only with ext4; otherwise the field is ignored. It holds the
    // number of groups itself, and FormatExtfs turns it into the logarithm that the superblock
    // wants.
    plan->flex = plan->ext4 ? opt.logSize : 0;
    plan->blocks = bytes / blockSize;
    const uint32_t inodeSize = plan->inodeSize;
    if (inodeSize != 0 && (!PowerOfTwo(inodeSize) || inodeSize < 128 || inodeSize > blockSize)) {
        return api::kErrInvalid;
    }
    if (bytesPerInode < 1024 || bytesPerInode > 67108864) {
        return api::kErrInvalid;
    }
    // No more than one inode per block: 1024 bytes per inode with 4096-byte blocks is raised to
    // 4096 and not refused.
    if (bytesPerInode < blockSize) {
        bytesPerInode = blockSize;
    }
    // 1 GiB with 4096-byte blocks and 8192 bytes per inode gives 262144 blocks and 131072 inodes.
    plan->inodes = plan->blocks * blockSize / bytesPerInode;
    // Both counts must fit 32 bits, and the inode tables must be smaller than the volume:
    // 1024-byte inodes at one per 1024 bytes would fill it and are refused. An unset inode size
    // counts as 128 here. At most 50 percent may be reserved.
    if (plan->blocks > 0xFFFFFFFFull || plan->inodes > 0xFFFFFFFFull || plan->inodes < 16 ||
        plan->inodes * (inodeSize != 0 ? inodeSize : 128) >= uint64_t(blockSize) * plan->blocks ||
        plan->reserved > 50 || (plan->flex != 0 && (plan->flex < 2 || !PowerOfTwo(plan->flex)))) {
        return api::kErrInvalid;
    }
    return api::kOk;
}

}  // namespace

// Gives the same answer as the plan step of FormatExtfs, without a device. Null options stand for
// a default OptFormat, as they do there.
Result CheckExtfsFormatRequest(uint64_t bytes, uint32_t blockSize, const OptFormat* options) {
    FormatPlan plan;
    return MakePlan(bytes, blockSize, options != nullptr ? *options : OptFormat{}, &plan);
}

// Offers the block sizes for a device of this size. False means that no ext volume is offered, and
// params is then left untouched.
bool GetExtfsFormatParameters(uint64_t, uint64_t sectors, uint16_t sectorSize, api::IMessage*,
                              t_FormatParams* params) {
    if (params == nullptr || sectorSize == 0) {
        return false;
    }
    const uint64_t bytes = sectors * sectorSize;
    // Dividing back finds a product that wrapped around 64 bits. A count of zero skips the
    // division and fails the 1 MiB minimum.
    if ((sectors != 0 && bytes / sectors != sectorSize) || bytes < kMiB ||
        bytes >= (16ull << 40) + kMiB) {
        return false;
    }
    uint32_t smallest = sectorSize <= 1024 ? 1024 : 4096;
    uint32_t fallback = 4096;
    // Volumes under 513 MiB default to 1024-byte blocks if the sector size lets them; all others
    // default to 4096.
    if (bytes < 513 * kMiB && sectorSize <= 1024) {
        fallback = 1024;
    } else {
        // The smallest block grows with the size, to keep the block number within 32 bits, and
        // with the sector. Over 2097152 MiB (2 TiB) it is 2048, over 8388608 MiB (8 TiB) it is
        // 4096. A 3 TiB disk with 512-byte sectors gets 2048 as smallest and 4096 as default.
        // Sectors of 2048 bytes lower the 4096 set above to 2048.
        const uint64_t mib = bytes / kMiB;
        if (sectorSize > 2048 || mib > 8388608) {
            smallest = 4096;
        } else if (mib > 2097152 || sectorSize > 1024) {
            smallest = 2048;
        }
    }
    params->minClusterSize = smallest;
    params->maxClusterSize = 4096;
    params->defaultClusterSize = fallback;
    return true;
}

// Zeroes `count` units of 512 bytes from unit `first`, whatever the sector size of the device. It
// may be called at any time while the volume is open, because it gives the channel its own block
// size back.
Result zap_sector(ext2_filsys fs, uint32_t first, uint32_t count, api::IBaseLog* log) {
    std::vector<uint8_t> zeros;
    try {
        zeros.assign(size_t(count) * 512, 0);
    } catch (const std::bad_alloc&) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNoMemory), kSource, __LINE__,
                       "Out of memory erasing sectors %d-%d", int(first), int(first + count - 1));
        }
        return api::kErrNoMemory;
    }
    // The channel counts in volume blocks, so it is switched to 512 bytes to reach single sectors.
    // Every way out after this must switch it back, or later block numbers would point to the
    // wrong bytes.
    errcode_t e = io_channel_set_blksize(fs->io, 512);
    if (e == 0 && first == 0) {
        // A BSD disk label in sector 0 is left alone.
        uint8_t sector[512];
        const errcode_t re = io_channel_read_blk64(fs->io, 0, 1, sector);
        // A sector that cannot be read is just traced: the erase goes on and reports its own error
        // if the write fails too.
        if (re != 0) {
            if (log != nullptr) {
                log->Trace(1, 0, "Could not read block 0: rc=%ld", long(re));
            }
        } else {
            const uint32_t magic = uint32_t(sector[64]) | uint32_t(sector[65]) << 8 |
                                   uint32_t(sector[66]) << 16 | uint32_t(sector[67]) << 24;
            // Looks for the label's magic in both byte orders. When it is found none of the
            // requested sectors is erased, and the call still succeeds.
            if (magic == 0x82564557u || magic == 0x57455682u) {
                io_channel_set_blksize(fs->io, int(fs->blocksize));
                return api::kOk;
            }
        }
    }
    if (e == 0) {
        e = io_channel_write_blk64(fs->io, first, int(count), zeros.data());
    }
    // Switched back even after a failed write. The first error is the one reported; that of the
    // switch counts only when the write went well.
    const errcode_t back = io_channel_set_blksize(fs->io, int(fs->blocksize));
    if (e == 0) {
        e = back;
    }
    return e == 0 ? api::kOk : LibErr(log, e, __LINE__, "Could not erase sector");
}

// Turns byte ranges, ended by one of length 0, into a list of block numbers. No ranges give kOk
// and a null list, which the callers and FreeList accept. On success the caller owns the list and
// must free it.
Result CreateBBlist(const t_BadBlock* ranges, ext2_badblocks_list* list, uint32_t sectorSize,
                    uint32_t blockSize) {
    *list = nullptr;
    if (ranges == nullptr || ranges[0].length == 0) {
        return api::kOk;
    }
    (void)sectorSize;  // ranges are in bytes; blocks follow from them alone
    errcode_t e = ext2fs_badblocks_list_create(list, 16);
    for (const t_BadBlock* r = ranges; e == 0 && r->length != 0; ++r) {
        // A range whose end wraps around 64 bits is refused as a whole, since its last block would
        // come out before its first.
        if (r->offset + r->length < r->offset) {
            e = EXT2_ET_INVALID_ARGUMENT;
            break;
        }
        // A block touched in part is bad as a whole. With 4096-byte blocks, offset 6000 and length
        // 3000 reach byte 8999, so blocks 1 and 2 are listed.
        const uint64_t first = r->offset / blockSize;
        const uint64_t last = (r->offset + r->length - 1) / blockSize;
        // The list holds 32-bit numbers, so the loop ends there before the cast could cut a
        // number. Ranges that share a block do no harm, as the library does not add a number
        // twice.
        for (uint64_t b = first; e == 0 && b <= last && b <= 0xFFFFFFFFull; ++b) {
            e = ext2fs_badblocks_list_add(*list, blk_t(b));
        }
    }
    if (e != 0) {
        FreeList(*list);
        *list = nullptr;
        return ConvertExtfsError(e);
    }
    return api::kOk;
}

// Takes the bad blocks out of use in the block bitmap. It must run before ext2fs_allocate_tables,
// which then places the bitmaps and inode tables around them.
Result handle_bad_blocks(ext2_filsys fs, ext2_badblocks_list list, api::IBaseLog* log) {
    if (list == nullptr) {
        return api::kOk;
    }
    const blk64_t first = fs->super->s_first_data_block;
    // The superblock, the descriptors and the room reserved for their growth have a fixed place
    // and cannot move away from a bad block. The bound is included: with first block 0, 1
    // descriptor block and 100 reserved ones, blocks 0 to 102 must be good.
    const blk64_t mustBeGood = first + fs->desc_blocks + fs->super->s_reserved_gdt_blocks + 1;
    for (blk64_t b = first; b <= mustBeGood; ++b) {
        if (ext2fs_badblocks_list_test(list, blk_t(b))) {
            if (log != nullptr) {
                log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                           "Block %d in primary superblock/group descriptor area bad", int(b));
            }
            return api::kErrInconsistent;
        }
    }
    ext2_badblocks_iterate iter = nullptr;
    const errcode_t e = ext2fs_badblocks_list_iterate_begin(list, &iter);
    if (e != 0) {
        return LibErr(log, e, __LINE__,
                      "e2fs_badblocks_list_iterate_begin while marking bad blocks as used");
    }
    blk_t b = 0;
    while (ext2fs_badblocks_list_iterate(iter, &b)) {
        // The ranges may name blocks past the end of the volume, which have no bit in the bitmap.
        if (b < ext2fs_blocks_count(fs->super)) {
            ext2fs_mark_block_bitmap2(fs->block_map, b);
        }
    }
    ext2fs_badblocks_list_iterate_end(iter);
    ext2fs_mark_bb_dirty(fs);
    return api::kOk;
}

// Zeroes the inode tables group by group, fully or, when lazy, just the part in use. A break is
// looked for before each group, and the volume is then left unfinished for the caller to free.
Result write_inode_tables(ext2_filsys fs, bool lazy, bool zeroed, api::IMessage* sink,
                          api::IBaseLog* log) {
    if (sink != nullptr) {
        sink->NewProgress(0, fs->group_desc_count, "Write inodes");
    }
    Result result = api::kOk;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        if (sink != nullptr) {
            sink->SetPos(g);
            if (sink->IsBreak(false)) {
                result = LogErr(log, api::kErrCancelled, __LINE__);
                break;
            }
        }
        blk64_t count = fs->inode_blocks_per_group;
        // Lazy writes the inodes not counted as unused, rounded up to whole blocks: 11 used inodes
        // of 256 bytes are 2816 bytes, so one block of 4096.
        if (lazy) {
            const uint64_t used =
                uint64_t(fs->super->s_inodes_per_group - ext2fs_bg_itable_unused(fs, g)) *
                EXT2_INODE_SIZE(fs->super);
            count = (used + fs->blocksize - 1) / fs->blocksize;
        }
        // The flag tells the kernel that the whole table is zero. It must stay off when just a
        // part is written here, so that the rest is still initialised later. The checksum follows
        // because the flags are part of it.
        if (!(lazy && !zeroed)) {
            ext2fs_bg_flags_set(fs, g, EXT2_BG_INODE_ZEROED);
            ext2fs_group_desc_csum_set(fs, g);
        }
        if (count != 0) {
            const blk64_t at = ext2fs_inode_table_loc(fs, g);
            const errcode_t e = ext2fs_zero_blocks2(fs, at, int(count), nullptr, nullptr);
            if (e != 0) {
                if (log != nullptr) {
                    log->Trace(1, 0, "Could not write %d blocks in inode table starting at %u",
                               int(count), unsigned(at));
                }
                result = ConvertExtfsError(e);
                break;
            }
        }
    }
    // A call without a volume frees the zero buffer that the library keeps between calls. It
    // stands after the loop, so a break or an error passes here too.
    ext2fs_zero_blocks2(nullptr, 0, 0, nullptr, nullptr);
    return result;
}

Result create_root_dir(ext2_filsys fs, api::IBaseLog* log) {
    // The root is its own parent, and with a null name no entry is made for it anywhere. The mode
    // follows from fs->umask, which the caller must have set.
    const errcode_t e = ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr);
    return e == 0 ? api::kOk : LibErr(log, e, __LINE__, "e2fs_mkdir while creating root dir");
}

Result create_lost_and_found(ext2_filsys fs, api::IBaseLog* log) {
    // ext2fs_mkdir makes the mode from this mask, so lost+found becomes 0700 whatever the root
    // got. The mask stays changed afterwards.
    fs->umask = 077;
    ext2_ino_t ino = 0;
    errcode_t e = ext2fs_new_inode(fs, EXT2_ROOT_INO, LINUX_S_IFDIR | 0755, nullptr, &ino);
    if (e != 0) {
        return LibErr(log, e, __LINE__, "e2fs_mkdir while allocating inode /lost+found");
    }
    e = ext2fs_mkdir(fs, EXT2_ROOT_INO, ino, "lost+found");
    if (e != 0) {
        return LibErr(log, e, __LINE__, "e2fs_mkdir while creating /lost+found");
    }
    // The directory is given its blocks in advance, so that a later repair can put files there
    // without allocating. It ends at 16384 bytes, if that is two blocks or more, or after 11
    // expansions: 4096-byte blocks need 3, while 1024-byte blocks stop at 12 blocks.
    for (int i = 0; i < 11; ++i) {
        struct ext2_inode inode;
        // Read again in each round, because ext2fs_expand_dir changes the size in the stored inode
        // and not in this copy.
        e = ext2fs_read_inode(fs, ino, &inode);
        if (e != 0) {
            return LibErr(log, e, __LINE__, "e2fs_read_inode while expanding /lost+found");
        }
        const uint64_t size = EXT2_I_SIZE(&inode);
        if (size >= 16384 && size >= 2ull * fs->blocksize) {
            break;
        }
        e = ext2fs_expand_dir(fs, ino);
        if (e != 0) {
            return LibErr(log, e, __LINE__, "e2fs_expand_dir while expanding /lost+found");
        }
    }
    return api::kOk;
}

ext2_ino_t reserve_inodes(ext2_filsys fs) {
    const ext2_ino_t first = EXT2_FIRST_INODE(fs->super);
    // Marks the inodes between the root and the first free one as used, 3 to 10 when the first is
    // 11. Inode 1 is left to create_bad_block_inode, and the root was marked when it was made.
    for (ext2_ino_t i = EXT2_ROOT_INO + 1; i < first; ++i) {
        ext2fs_inode_alloc_stats2(fs, i, +1, 0);
    }
    ext2fs_mark_ib_dirty(fs);
    ext2fs_mark_changed(fs);
    return first;
}

Result create_bad_block_inode(ext2_filsys fs, ext2_badblocks_list list, api::IBaseLog* log) {
    // Inode 1 is reserved, so it is counted as used even when the list is null and the inode gets
    // no blocks.
    ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
    if (log != nullptr) {
        log->Trace(1, 0, "Mark BB inode %d", EXT2_BAD_INO);
    }
    const errcode_t e = ext2fs_update_bb_inode(fs, list);
    return e == 0 ? api::kOk
                  : LibErr(log, e, __LINE__, "e2fs_update_bb_inode while setting bad block inode");
}

// Destroys what the device holds and makes the new volume. Arguments and plan are checked before
// the first write, so a request refused there leaves the device as it was. A failure or break
// after that leaves no usable volume.
Result FormatExtfs(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t blockSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options) {
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    if (device->IsReadOnly()) {
        return LogErr(log, api::kErrReadOnly, __LINE__);
    }
    Trace(log, "FormatExtfs");
    const OptFormat opt = options != nullptr ? *options : OptFormat{};
    FormatPlan plan;
    const Result refused = MakePlan(device->GetNumberOfBytes(), blockSize, opt, &plan);
    if (refused != api::kOk) {
        return LogErr(log, refused, __LINE__);
    }
    const bool journal = plan.journal, lazy = plan.lazy, ext4 = plan.ext4;
    const bool keepPermissions = plan.keepPermissions;
    const uint32_t inodeSize = plan.inodeSize, flex = plan.flex, reserved = plan.reserved;
    const uint64_t blocks = plan.blocks, inodes = plan.inodes;
    if (log != nullptr) {
        if (lazy) {
            log->Trace(1, 0, "Lazy format");
        }
        if (ext4) {
            log->Trace(1, 0, "Ext4 enabled");
        }
        if (flex != 0) {
            log->Trace(1, 0, "FlexBGsize=%d", int(flex));
        }
    }

    struct ext2_super_block param;
    std::memset(&param, 0, sizeof param);
    ext2fs_blocks_count_set(&param, blocks);
    param.s_inodes_count = uint32_t(inodes);
    // Multiplied before the division, in 64 bits: 262144 blocks at 5 percent reserve 13107.
    ext2fs_r_blocks_count_set(&param, blocks * reserved / 100);
    // The field holds the exponent over 1024. For the three sizes allowed above the division gives
    // it directly: 1024 is 0, 2048 is 1 and 4096 is 2. Clusters are set equal to blocks.
    param.s_log_block_size = blockSize / 2048;
    param.s_log_cluster_size = blockSize / 2048;
    param.s_rev_level = EXT2_DYNAMIC_REV;
    param.s_inode_size = uint16_t(inodeSize);
    param.s_feature_compat = EXT2_FEATURE_COMPAT_EXT_ATTR | EXT2_FEATURE_COMPAT_RESIZE_INODE |
                             EXT2_FEATURE_COMPAT_DIR_INDEX |
                             (journal ? EXT3_FEATURE_COMPAT_HAS_JOURNAL : 0);
    param.s_feature_incompat = EXT2_FEATURE_INCOMPAT_FILETYPE |
                               (ext4 ? EXT3_FEATURE_INCOMPAT_EXTENTS : 0) |
                               (flex != 0 ? EXT4_FEATURE_INCOMPAT_FLEX_BG : 0);
    param.s_feature_ro_compat =
        EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER |
        (device->GetNumberOfBytes() >= 0xFFFFFFFFull ? EXT2_FEATURE_RO_COMPAT_LARGE_FILE : 0) |
        (ext4 ? EXT4_FEATURE_RO_COMPAT_HUGE_FILE | EXT4_FEATURE_RO_COMPAT_GDT_CSUM |
                    EXT4_FEATURE_RO_COMPAT_DIR_NLINK | EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE
              : 0);
    if (flex != 0) {
        // A flex of 16 groups is stored as 4; MakePlan has made sure that it is a power of two.
        param.s_log_groups_per_flex = uint8_t(Log2(flex));
    }

    Trace(log, "FormatExtfs initialize");
    SilenceComErr();
    char name[64];
    // The address of the device travels as a number in the volume's name, and FormatOpen reads it
    // back. The device must therefore outlive fs.
    MakeOption(name, kRwBlockOption, uint64_t(reinterpret_cast<uintptr_t>(device)));
    ext2_filsys fs = nullptr;
    errcode_t e = ext2fs_initialize(name, EXT2_FLAG_EXCLUSIVE | EXT2_FLAG_64BITS, &param,
                                    FormatManager(), &fs);
    if (e != 0) {
        return LibErr(log, e, __LINE__, "ext2fs_initialize");
    }
    // From here a failure frees the half-made volume (its channel's cached
    // block reaches the device, which is about to be made anew anyway).
    auto fail = [&](Result r) {
        ext2fs_free(fs);
        return r;
    };
    fs->now = time_t(UnixNow(time));
    fs->super->s_mkfs_time = fs->super->s_wtime = uint32_t(fs->now);
    if (ext4) {
        fs->super->s_kbytes_written = 1;
    }

    Trace(log, "FormatExtfs Start");
    // Clears bytes 1024 to 4095, so a former ext superblock is gone before the new metadata is
    // written. The first two sectors follow later.
    Result r = zap_sector(fs, 2, 6, log);
    if (r != api::kOk) {
        return fail(r);
    }

    uuid_t uuid;
    ::uuid_generate(uuid);
    // An 8-byte serial replaces the first half of the UUID; the second half stays random.
    if (opt.serialLength == 8 && opt.serial != 0) {
        std::memcpy(uuid, &opt.serial, 8);
    }
    std::memcpy(fs->super->s_uuid, uuid, 16);
    fs->super->s_def_hash_version = EXT2_HASH_HALF_MD4;
    uuid_t seed;
    ::uuid_generate(seed);
    std::memcpy(fs->super->s_hash_seed, seed, 16);
    // Spreads the forced checks of several volumes: the sum of the UUID's bytes adds 0 to 19 to
    // the mount count limit.
    uint32_t sum = 0;
    for (uint8_t b : uuid) {
        sum += b;
    }
    fs->super->s_max_mnt_count = uint16_t(fs->super->s_max_mnt_count + sum % 20);
    if (ext2fs_has_group_desc_csum(fs)) {
        // The descriptors' checksums are seeded from the UUID just set.
        ext2fs_init_csum_seed(fs);
        for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
            ext2fs_group_desc_csum_set(fs, g);
        }
    }

    if (labelKind != 0 && label != nullptr) {
        PutLabel(labelKind, label, labelLength, reinterpret_cast<char*>(fs->super->s_volume_name));
    }

    ext2_badblocks_list bad = nullptr;
    if (badBlocks != nullptr) {
        Trace(log, "FormatExtfs BadBlocks");
        // The list may be null after success, when the first range is empty. From here to FreeList
        // below, each early return has to free it.
        r = CreateBBlist(badBlocks, &bad, sectorSize != 0 ? sectorSize : 512, blockSize);
        if (r == api::kOk) {
            r = handle_bad_blocks(fs, bad, log);
        }
        if (r != api::kOk) {
            FreeList(bad);
            return fail(r);
        }
    }

    // Chooses the place of the bitmaps and inode tables from the blocks still free in the bitmap,
    // which is why the bad blocks were marked first.
    e = ext2fs_allocate_tables(fs);
    if (e != 0) {
        FreeList(bad);
        return fail(LibErr(log, e, __LINE__, "ext2fs_allocate_tables"));
    }
    r = zap_sector(fs, 0, 2, log);
    if (r != api::kOk) {
        FreeList(bad);
        return fail(r);
    }

    // Old signatures at the end of the device (a former volume's backup
    // header) go as well.
    const blk64_t stride = 65536 / blockSize;
    // Goes to the last 64 KiB boundary and one step further back, so at least 64 KiB are covered.
    // With 4096-byte blocks the stride is 16: 1000 blocks give 992, then 976, and blocks 976 to
    // 999 are zeroed. This must come before the tables are written, as some may lie there.
    blk64_t start = blocks / stride * stride;
    if (start > stride) {
        start -= stride;
    }
    if (start != 0 && start < blocks) {
        blk64_t at = 0;
        int count = 0;
        e = ext2fs_zero_blocks2(fs, start, int(blocks - start), &at, &count);
        ext2fs_zero_blocks2(nullptr, 0, 0, nullptr, nullptr);
        if (e != 0) {
            if (log != nullptr) {
                log->Trace(1, 0, "Error %d while zeroing block %u at the end of filesystem",
                           int(ConvertExtfsError(e)), unsigned(at));
            }
            FreeList(bad);
            return fail(ConvertExtfsError(e));
        }
    }

    Trace(log, "FormatExtfs write data");
    // The tables have not been zeroed by anyone, hence the false: a lazy format leaves the zeroed
    // flag off. The tables must be written before the first inode is made, or they would wipe it.
    r = write_inode_tables(fs, lazy, false, sink, log);
    if (r == api::kOk) {
        // The mode of the root follows from the mask: 0777 with 0, 0755 with 022.
        fs->umask = keepPermissions ? 0 : 022;
        Trace(log, "FormatExtfs create root");
        r = create_root_dir(fs, log);
    }
    if (r == api::kOk) {
        Trace(log, "FormatExtfs create l&f");
        r = create_lost_and_found(fs, log);
    }
    if (r == api::kOk) {
        reserve_inodes(fs);
        Trace(log, "FormatExtfs create bb");
        r = create_bad_block_inode(fs, bad, log);
    }
    // Freed here for success and failure alike, so the failures below have no list to care for.
    FreeList(bad);
    if (r != api::kOk) {
        return fail(r);
    }
    if (ext2fs_has_feature_resize_inode(fs->super)) {
        Trace(log, "FormatExtfs create resize inode");
        // Takes the blocks reserved for growing the descriptors into an inode, so the volume can
        // be extended later without moving data.
        e = ext2fs_create_resize_inode(fs);
        if (e != 0) {
            return fail(LibErr(log, e, __LINE__, "ext2fs_create_resize_inode"));
        }
    }
    if (journal) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "Create journal");
        }
        Trace(log, "FormatExtfs journal");
        const int size = ext2fs_default_journal_size(ext2fs_blocks_count(fs->super));
        // The library gives no size when the volume is too small.
        if (size <= 0) {
            // Too small for a journal: an ext2 volume then.
            ext2fs_clear_feature_journal(fs->super);
            ext2fs_mark_super_dirty(fs);
        } else {
            e = ext2fs_add_journal_inode(fs, blk_t(size), 0);
            if (e != 0) {
                return fail(LibErr(log, e, __LINE__, "ext2fs_add_journal_inode"));
            }
        }
    }
    // Comes after the journal, the last step that takes blocks, so that the counts match the final
    // bitmap.
    RecountFreeBlocks(fs);

    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "Flush data");
    }
    // The figures for the closing messages are taken now, because fs is not to be used once
    // CloseExtVolume has had it.
    const uint64_t freeBlocks = ext2fs_free_blocks_count(fs->super);
    const uint64_t reservedBlocks = ext2fs_r_blocks_count(fs->super);
    Trace(log, "FormatExtfs flush");
    // Success is reported only after this: errors in writing the superblocks, descriptors and
    // bitmaps show up here.
    e = CloseExtVolume(fs, true);
    Trace(log, "FormatExtfs close");
    if (e != 0) {
        return LibErr(log, e, __LINE__, "FormatExtfs close");
    }
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "Format complete");
        sink->PutMessage(api::kMsgInfo, "Bytes per cluster  %u", blockSize);
        sink->PutMessage(api::kMsgInfo, "Total clusters     %u", unsigned(blocks));
        sink->PutMessage(api::kMsgInfo, "Available clusters %u", unsigned(freeBlocks));
        sink->PutMessage(api::kMsgInfo, "Reserved clusters  %u", unsigned(reservedBlocks));
    }
    Trace(log, "FormatExtfs OK");
    return api::kOk;
}

}  // namespace VOZD::ExtFS
