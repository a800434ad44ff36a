// The block I/O channel against a fake device: what reaches the device and
// when, offsets, the binding option, and how failures come back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/ext2fs/ext_io.h"

namespace {

using namespace VOZD::ExtFS;

// A device over a byte vector that records its transfers and can fail them.
class FakeDevice : public api::IDeviceRWBlock {
public:
    FakeDevice(size_t size, uint32_t sector) : bytes(size), sector(sector) {
        for (size_t i = 0; i < size; ++i) {
            // The i / 1024 term keeps blocks apart: 1024 * 7 is a multiple of 256, so i * 7 alone
            // would repeat in every KiB and a read from the wrong block would still compare equal.
            // With it, the first byte of KiB 5 is 5 and that of KiB 9 is 9.
            bytes[i] = uint8_t(i * 7 + i / 1024);
        }
    }
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return sector; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Recorded before the checks, so a refused transfer shows up in ops too. An entry is the
        // kind, the byte offset and the byte length, as in "R9216+1024".
        ops.push_back("R" + std::to_string(offset) + "+" + std::to_string(length));
        // Refusing offsets and lengths that are not whole sectors makes the channel do the
        // rounding itself; a careless 100-byte read would fail here.
        if (failReads || offset + length > bytes.size() || offset % sector || length % sector) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ops.push_back("W" + std::to_string(offset) + "+" + std::to_string(length));
        // A refused write leaves bytes untouched, so a test can tell data that is only cached from
        // data that reached the device.
        if (failWrites || offset + length > bytes.size() || offset % sector || length % sector) {
            return api::kErrWrite;
        }
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        // Flush succeeds even while failWrites is set, so an error seen by a test comes from a
        // transfer.
        ops.push_back("F");
        return api::kOk;
    }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    std::vector<uint8_t> bytes;
    uint32_t sector;
    bool failReads = false;
    bool failWrites = false;
    std::vector<std::string> ops;
};

// The device's address as bare hex digits, the value that the rw_block option takes. MakeOption
// with an empty name yields "=0x" and the digits, hence the skip of three characters.
std::string Hex(const void* p) {
    char b[64];
    MakeOption(b, "", uint64_t(reinterpret_cast<uintptr_t>(p)));
    return std::string(b + 3);  // the digits after "=0x"
}

// Owns one channel for the length of a test. Declare it after its FakeDevice: the destructor
// closes the channel, which may still write a cached block to the device. A null device leaves the
// channel unbound.
struct Opened {
    io_channel io = nullptr;
    explicit Opened(FakeDevice* dev, int blockSize = 1024) {
        EXPECT_EQ(block_open("x", 0, &io), 0);
        if (dev != nullptr) {
            EXPECT_EQ(block_set_option(io, "rw_block", Hex(dev).c_str()), 0);
            // Must follow the binding, because an unbound channel refuses a block size with
            // EXT2_ET_INVALID_ARGUMENT.
            EXPECT_EQ(block_set_blksize(io, blockSize), 0);
        }
    }
    ~Opened() {
        if (io != nullptr) {
            // The result is dropped here; tests that check what closing returns call block_close
            // themselves.
            block_close(io);
        }
    }
};

std::vector<uint8_t> Fill(size_t n, uint8_t v) {
    return std::vector<uint8_t>(n, v);
}

TEST(ExtIoChannel, OneBlockWritesStayCachedUntilSomethingElseNeedsTheBlock) {
    FakeDevice dev(64 * 1024, 512);
    Opened ch(&dev);
    dev.ops.clear();
    auto a = Fill(1024, 0xAA), b = Fill(1024, 0xBB);
    ASSERT_EQ(block_write_blk64(ch.io, 5, 1, a.data()), 0);
    ASSERT_EQ(block_write_blk64(ch.io, 5, 1, b.data()), 0);
    EXPECT_TRUE(dev.ops.empty()) << "two writes of one block reach the device only later";

    std::vector<uint8_t> got(1024);
    ASSERT_EQ(block_read_blk64(ch.io, 5, 1, got.data()), 0);
    EXPECT_EQ(got, b);
    EXPECT_TRUE(dev.ops.empty()) << "the cached block is read from the cache";
    // The device still holds its pattern byte, 5, at offset 5120.
    EXPECT_NE(dev.bytes[5 * 1024], 0xBB);

    // Any other block first writes the cached one back.
    ASSERT_EQ(block_read_blk64(ch.io, 9, 1, got.data()), 0);
    // The order matters: the dirty block goes out before the new one is read into its place. Block
    // 5 lies at 5 * 1024 = 5120 and block 9 at 9216.
    ASSERT_EQ(dev.ops.size(), 2u);
    EXPECT_EQ(dev.ops[0], "W5120+1024");
    EXPECT_EQ(dev.ops[1], "R9216+1024");
    EXPECT_EQ(dev.bytes[5 * 1024], 0xBB);
    EXPECT_EQ(0, std::memcmp(got.data(), dev.bytes.data() + 9 * 1024, 1024));
}

TEST(ExtIoChannel, FlushCloseAndBlockSizeChangesWriteTheCachedBlockBack) {
    // 0 flushes, 1 changes the block size, and 2 does neither, leaving the write-back to the
    // close.
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        FakeDevice dev(64 * 1024, 512);
        io_channel io = nullptr;
        ASSERT_EQ(block_open("x", 0, &io), 0);
        ASSERT_EQ(block_set_option(io, "rw_block", Hex(&dev).c_str()), 0);
        auto a = Fill(1024, 0x5A);
        ASSERT_EQ(block_write_blk(io, 3, 1, a.data()), 0);
        dev.ops.clear();
        if (how == 0) {
            EXPECT_EQ(block_flush(io), 0);
        } else if (how == 1) {
            EXPECT_EQ(block_set_blksize(io, 4096), 0);
        }
        if (how != 2) {
            ASSERT_GE(dev.ops.size(), 1u);
            // The block goes out under the size it was written with: 3 * 1024 = 3072. Had the new
            // size been applied first, block 3 would land at 3 * 4096 = 12288.
            EXPECT_EQ(dev.ops[0], "W3072+1024");
            EXPECT_EQ(dev.bytes[3072], 0x5A);
        }
        EXPECT_EQ(block_close(io), 0);
        EXPECT_EQ(dev.bytes[3072], 0x5A);
        // Closing ends with a device flush, after any write-back, so nothing is written behind it.
        EXPECT_EQ(dev.ops.back(), "F");
    }
}

TEST(ExtIoChannel, MultiBlockAndByteTransfersUseTheRightOffsets) {
    FakeDevice dev(256 * 1024, 512);
    Opened ch(&dev, 4096);
    const std::vector<uint8_t> before = dev.bytes;
    dev.ops.clear();
    std::vector<uint8_t> got(3 * 4096);
    ASSERT_EQ(block_read_blk64(ch.io, 2, 3, got.data()), 0);
    // Adjacent blocks travel in one transfer: offset 2 * 4096 = 8192, length 3 * 4096 = 12288.
    EXPECT_EQ(dev.ops, std::vector<std::string>{"R8192+12288"});
    EXPECT_EQ(0, std::memcmp(got.data(), before.data() + 8192, got.size()));

    // 100 bytes: whole blocks are read, the bytes asked for copied out.
    std::vector<uint8_t> small(100);
    // A negative count means bytes, not blocks. 100 is no multiple of the 512-byte sector, so the
    // device would refuse it as it stands.
    ASSERT_EQ(block_read_blk64(ch.io, 7, -100, small.data()), 0);
    EXPECT_EQ(0, std::memcmp(small.data(), before.data() + 7 * 4096, 100));

    // A byte write shorter than a block keeps the rest of the block.
    auto data = Fill(1000, 0xC3);
    // Bytes 0 to 999 of the block at 40960 change and 1000 to 4095 must survive. The device is
    // compared without a flush in between, so a byte write may not linger in the cache.
    ASSERT_EQ(block_write_blk64(ch.io, 10, -1000, data.data()), 0);
    for (size_t i = 0; i < 4096; ++i) {
        const uint8_t want = i < 1000 ? 0xC3 : before[10 * 4096 + i];
        ASSERT_EQ(dev.bytes[10 * 4096 + i], want) << i;
    }

    // A two-block write over the cached block leaves no stale copy.
    std::vector<uint8_t> one(4096);
    // This read puts block 20 in the cache. Without it the last read would come from the device
    // anyway and prove nothing about stale data.
    ASSERT_EQ(block_read_blk64(ch.io, 20, 1, one.data()), 0);
    auto two = Fill(8192, 0x11);
    ASSERT_EQ(block_write_blk64(ch.io, 20, 2, two.data()), 0);
    ASSERT_EQ(block_read_blk64(ch.io, 20, 1, one.data()), 0);
    EXPECT_EQ(one, Fill(4096, 0x11));
}

TEST(ExtIoChannel, BlocksSmallerThanASectorGoThroughWholeSectors) {
    FakeDevice dev(64 * 1024, 4096);
    Opened ch(&dev, 1024);
    const std::vector<uint8_t> before = dev.bytes;
    dev.ops.clear();
    // The library's superblock read: block 1 of 1 KiB, 1024 bytes.
    std::vector<uint8_t> sb(1024);
    ASSERT_EQ(block_read_blk(ch.io, 1, -1024, sb.data()), 0);
    // Block 1 covers bytes 1024 to 2047, inside the first 4096-byte sector, so the whole sector is
    // read and the middle copied out.
    EXPECT_EQ(dev.ops, std::vector<std::string>{"R0+4096"});
    EXPECT_EQ(0, std::memcmp(sb.data(), before.data() + 1024, 1024));

    auto data = Fill(2048, 0x77);
    // Blocks 5 and 6 are bytes 5120 to 7167 of the sector that starts at 4096. The 1024 bytes on
    // either side must come back unchanged.
    ASSERT_EQ(block_write_blk(ch.io, 5, 2, data.data()), 0);
    for (size_t i = 4096; i < 8192; ++i) {
        const uint8_t want = (i >= 5120 && i < 7168) ? 0x77 : before[i];
        ASSERT_EQ(dev.bytes[i], want) << i;
    }
}

TEST(ExtIoChannel, CountZeroAndUnboundChannels) {
    FakeDevice dev(16 * 1024, 512);
    Opened bound(&dev);
    dev.ops.clear();
    // With a count of zero the buffer is not touched, so null is accepted.
    EXPECT_EQ(block_read_blk64(bound.io, 3, 0, nullptr), 0);
    EXPECT_EQ(block_write_blk64(bound.io, 3, 0, nullptr), 0);
    EXPECT_TRUE(dev.ops.empty());

    Opened unbound(nullptr);
    uint8_t buf[1024];
    // The binding is checked before the count: the same empty read that succeeds on a bound
    // channel fails here.
    EXPECT_EQ(block_read_blk64(unbound.io, 0, 0, buf), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(block_read_blk64(unbound.io, 0, 1, buf), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(block_write_blk64(unbound.io, 0, 1, buf), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(block_flush(unbound.io), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(block_set_blksize(unbound.io, 4096), EXT2_ET_INVALID_ARGUMENT);
}

TEST(ExtIoChannel, TheBindingOption) {
    FakeDevice dev(16 * 1024, 4096);
    std::string digits = Hex(&dev);
    // Prefix and digits in mixed case, since the parser has to take hex in either case, with or
    // without the prefix.
    std::string mixed = "0X";
    for (size_t i = 0; i < digits.size(); ++i) {
        mixed += (i % 2 == 0) ? char(std::toupper(digits[i])) : digits[i];
    }
    for (const std::string& value : {digits, "0x" + digits, mixed}) {
        SCOPED_TRACE(value);
        Opened ch(nullptr);
        ASSERT_EQ(block_set_option(ch.io, "rw_block", value.c_str()), 0);
        EXPECT_EQ(ch.io->private_data, &dev);
        // Binding also passes the device's sector size on as the channel's buffer alignment.
        EXPECT_EQ(ch.io->align, 4096);
    }
    struct Bad {
        const char* key;
        std::string value;
    };
    // A trailing character that is not hex spoils the whole value, a zero address is no device,
    // and only the rw_block key is known.
    for (const Bad& bad : {Bad{"rw_block", digits + "g"}, Bad{"rw_block", "0"},
                           Bad{"rw_block", "0x"}, Bad{"rw_block", ""}, Bad{"other", digits}}) {
        SCOPED_TRACE(std::string(bad.key) + "=" + bad.value);
        Opened ch(nullptr);
        EXPECT_EQ(block_set_option(ch.io, bad.key, bad.value.c_str()), EXT2_ET_INVALID_ARGUMENT);
        // A refused option leaves the channel unbound rather than half set.
        EXPECT_EQ(ch.io->private_data, nullptr);
    }
    Opened ch(nullptr);
    EXPECT_EQ(block_set_option(ch.io, nullptr, "1"), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(block_set_option(nullptr, "rw_block", "1"), EXT2_ET_INVALID_ARGUMENT);
    // Through the library's own option parser.
    char option[64];
    // The returned length leaves out the terminator: 15 for this string.
    EXPECT_EQ(MakeOption(option, "rw_block", 0xABC0), std::strlen("rw_block=0xabc0"));
    EXPECT_STREQ(option, "rw_block=0xabc0");
    // Zero produces no digits at all, which is the form refused above, so a null device cannot be
    // bound this way.
    MakeOption(option, "rw_block", 0);
    EXPECT_STREQ(option, "rw_block=0x");
    ASSERT_EQ(BindChannel(ch.io, &dev), 0);
    EXPECT_EQ(ch.io->private_data, &dev);
}

TEST(ExtIoChannel, ASharedChannelLivesUntilItsLastClose) {
    FakeDevice dev(16 * 1024, 512);
    io_channel io = nullptr;
    ASSERT_EQ(block_open("x", 0, &io), 0);
    ASSERT_EQ(block_set_option(io, "rw_block", Hex(&dev).c_str()), 0);
    auto a = Fill(1024, 0x42);
    ASSERT_EQ(block_write_blk(io, 2, 1, a.data()), 0);
    // Raises the reference count to two, so the next close only gives up one reference and the
    // channel stays usable.
    io_channel_bumpcount(io);
    EXPECT_EQ(block_close(io), 0);
    // Cleared after the first close, so the test does not settle whether that close already wrote
    // the block, only that the later read needs no device access.
    dev.ops.clear();
    std::vector<uint8_t> got(1024);
    ASSERT_EQ(block_read_blk(io, 2, 1, got.data()), 0);
    EXPECT_EQ(got, a);
    EXPECT_TRUE(dev.ops.empty()) << "cache and binding survive the first close";
    EXPECT_EQ(block_close(io), 0);
    EXPECT_EQ(dev.bytes[2048], 0x42);
}

TEST(ExtIoChannel, DeviceFailuresComeBackAndTheBlockStaysDirty) {
    FakeDevice dev(16 * 1024, 512);
    Opened ch(&dev);
    auto a = Fill(1024, 0x99);
    ASSERT_EQ(block_write_blk(ch.io, 4, 1, a.data()), 0);
    dev.failWrites = true;
    std::vector<uint8_t> got(1024);
    // Reading block 6 must first evict dirty block 4. That write fails, and its code is returned
    // in place of the read's result.
    EXPECT_EQ(block_read_blk(ch.io, 6, 1, got.data()), errcode_t(api::kErrWrite));
    EXPECT_EQ(block_flush(ch.io), errcode_t(api::kErrWrite));
    // The block is still there and still reaches the device later.
    ASSERT_EQ(block_read_blk(ch.io, 4, 1, got.data()), 0);
    EXPECT_EQ(got, a);
    dev.failWrites = false;
    EXPECT_EQ(block_flush(ch.io), 0);
    EXPECT_EQ(dev.bytes[4096], 0x99);

    // The flush above left the cache clean, so the error that follows comes from the read itself
    // and not from a write-back.
    dev.failReads = true;
    EXPECT_EQ(block_read_blk(ch.io, 7, 1, got.data()), errcode_t(api::kErrRead));
    // A device code widened to the library's error type converts back to itself.
    EXPECT_EQ(ConvertExtfsError(errcode_t(api::kErrRead)), api::kErrRead);

    // A failed write-back at the last close is reported, not dropped.
    dev.failReads = false;
    io_channel io = nullptr;
    ASSERT_EQ(block_open("x", 0, &io), 0);
    ASSERT_EQ(block_set_option(io, "rw_block", Hex(&dev).c_str()), 0);
    // Succeeds because the block is only cached; the failure is switched on afterwards, so the
    // close is the first to meet it.
    ASSERT_EQ(block_write_blk(io, 8, 1, a.data()), 0);
    dev.failWrites = true;
    EXPECT_EQ(block_close(io), errcode_t(api::kErrWrite));
}

TEST(ExtIoChannel, LibraryCodesConvert) {
    struct Row {
        int64_t code;
        api::Result want;
    };
    // The second row is a result code that became negative when widened: it keeps the code's low
    // 32 bits and must convert back to it. Being negative is not enough, as -1 shows. Small
    // positive values pass through unchanged, as 5 does, except those with a meaning of their own
    // such as ENOSPC.
    const Row rows[] = {
        {0, api::kOk},
        {-int64_t(0x100000000LL - api::kErrCancelled), api::kErrCancelled},
        {-1, api::kErrInconsistent},
        {ENOSPC, api::kErrFormatLimit},
        {5, 5},
        {EXT2_ET_RO_FILSYS, api::kErrReadOnly},
        {EXT2_ET_FILE_RO, api::kErrReadOnly},
        {EXT2_ET_DIR_NO_SPACE, api::kErrFormatLimit},
        {EXT2_ET_EXPAND_DIR_ERR, api::kErrFormatLimit},
        {EXT2_ET_BLOCK_ALLOC_FAIL, api::kErrFormatLimit},
        {EXT2_ET_INODE_ALLOC_FAIL, api::kErrFormatLimit},
        {EXT2_ET_TOO_MANY_INODES, api::kErrFormatLimit},
        {EXT2_ET_UNSUPP_FEATURE, api::kErrNotImplemented},
        {EXT2_ET_RO_UNSUPP_FEATURE, api::kErrNotImplemented},
        {EXT2_ET_NO_MEMORY, api::kErrNoMemory},
        {EXT2_ET_INVALID_ARGUMENT, api::kErrInvalid},
        {EXT2_ET_NO_DIRECTORY, api::kErrNotFound},
        {EXT2_ET_FILE_NOT_FOUND, api::kErrNotFound},
        {EXT2_ET_DIR_EXISTS, api::kErrExists},
        {EXT2_ET_UNIMPLEMENTED, api::kErrNotSupported},
        {0x7F2BB751, api::kErrInconsistent},
        {EXT2_ET_BAD_MAGIC, api::kErrInconsistent},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ConvertExtfsError(row.code), row.want) << std::hex << row.code;
    }
}

}  // namespace
