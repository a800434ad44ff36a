// The volume copy by used blocks over devices in memory: argument checks,
// sector copies of what no driver recognises, the device's own used-block
// bitmap, the refusals that must leave the target as it was, and the
// source that is never written. Real file systems are copied in the
// orv_copy volume tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "ite/copy_fs.h"
#include "ite/copy_move.h"
#include "ite/ufile_tree.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;

constexpr size_t kMiB = 1 << 20;

// A linear congruential generator whose state carries over from byte to byte. It keeps the top
// byte of each state, because the low bits of such a generator repeat after short periods. The
// same seed gives the same bytes, and two seeds give contents that differ, which the tests use to
// tell source from target.
void Fill(MemDevice& d, uint32_t seed) {
    uint32_t x = seed;
    for (uint8_t& b : d.bytes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
}

// A device that reports its used blocks (control code 10): a 16-byte
// header (block count at 4, block size at 8), then the bits from the
// first one asked for, `chunk` bytes at most per answer.
class BitmapDevice final : public api::CRWBlockA {
public:
    // `used` has one entry for each block of blockSize bytes, and its length is the block count
    // reported while blockCount stays 0.
    BitmapDevice(MemDevice* inner, uint32_t blockSize, std::vector<bool> used)
        : api::CRWBlockA(inner), m_blockSize(blockSize), m_used(std::move(used)) {}
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        if (code != 10)
            return api::kErrNotSupported;
        // Counted before the arguments are checked, so a request refused below counts as well.
        ++asked;
        if (in == nullptr || inLength < 4 || out == nullptr || outLength < 16)
            return api::kErrInvalid;
        uint32_t first = 0;
        std::memcpy(&first, in, 4);
        // A first bit on a byte boundary lets bit i of the answer go into byte 16 + i / 8 without
        // shifting. An answer starting inside a byte could not be laid out that way.
        if (first % 8 != 0)
            return api::kErrInvalid;
        auto* bytes = static_cast<uint8_t*>(out);
        std::memset(bytes, 0, outLength);
        // Only the header takes the made-up count. The bits and the end condition below still
        // follow m_used, so a test can report more blocks than there are bits.
        const uint32_t count = blockCount != 0 ? blockCount : uint32_t(m_used.size());
        std::memcpy(bytes + 4, &count, 4);
        std::memcpy(bytes + 8, &m_blockSize, 4);
        const size_t room = outLength - 16;
        // With outLength 24 there is room for 8 bytes, or 64 bits. For first = 64, block 73 is i =
        // 9 and sets bit 1 of byte 17. Bits past the end of m_used stay 0 from the memset.
        for (size_t i = 0; i < room * 8 && first + i < m_used.size(); ++i) {
            if (m_used[first + i])
                bytes[16 + i / 8] |= uint8_t(1u << (i % 8));
        }
        if (returned != nullptr)
            *returned = outLength;
        // A caller must go on asking while this says there is more. With 256 blocks, first = 64
        // and 8 bytes of room the answer ends at 128, so it is kErrMoreData; the answer that
        // reaches 256 is kOk.
        return first + room * 8 < m_used.size() ? api::kErrMoreData : api::kOk;
    }
    // The tests keep this device on the stack, so there is nothing to free here.
    void Destroy() override {}

    uint32_t blockCount = 0;  // a count of its own to report (0: the real one)
    int asked = 0;

private:
    uint32_t m_blockSize;
    std::vector<bool> m_used;
};

class VolumeCopy : public ::testing::Test {
public:
    // Fixes the arguments that stay the same, so that a test varies only devices, flags and
    // exclusions. A test that needs a null registry has to call ITE_CopyFs itself.
    api::Result Copy(api::IDeviceRWBlock* source, api::IDeviceRWBlock* target, uint32_t flags,
                     const void* excludes = nullptr) {
        return ite::ITE_CopyFs(env.registry, source, target, nullptr, flags, 1, excludes, nullptr);
    }

    EngineServices env{false};
};

TEST_F(VolumeCopy, WrongArgumentsTouchNoDevice) {
    MemDevice a(kMiB, 512), b(kMiB, 512);
    // With the literal's own terminator this is two zero bytes in a row, which end the list after
    // its one path.
    const char excludes[] = "/x\0";
    struct Case {
        const char* what;
        bool registry;
        api::IDeviceRWBlock* source;
        api::IDeviceRWBlock* target;
        uint32_t flags;
        const void* excludes;
    };
    const Case cases[] = {
        {"no registry", false, &a, &b, 0, nullptr},
        {"no source", true, nullptr, &b, 0, nullptr},
        {"no target", true, &a, nullptr, 0, nullptr},
        {"metadata and fit", true, &a, &b, ite::kCopyMetadataOnly | ite::kCopyFit, nullptr},
        {"metadata and sectors", true, &a, &b, ite::kCopyMetadataOnly | ite::kCopyBySector,
         nullptr},
        {"metadata with exclusions", true, &a, &b, ite::kCopyMetadataOnly, excludes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ite::ITE_CopyFs(c.registry ? env.registry : nullptr, c.source, c.target, nullptr,
                                  c.flags, 1, c.excludes, nullptr),
                  api::kErrInvalid);
    }
    // The counters run on over all the cases, so one sum of 0 shows that each refusal came before
    // the first read or write on either device.
    EXPECT_EQ(a.reads + a.writes + b.reads + b.writes, 0);
}

// The same mismatch gives two codes: kErrNotSupported from a plain copy, kErrInvalid from a
// metadata copy. Neither may have written to the target by then.
TEST_F(VolumeCopy, SectorSizesMustMatch) {
    MemDevice source(kMiB, 512), target(kMiB, 4096);
    Fill(source, 1);
    EXPECT_EQ(Copy(&source, &target, 0), api::kErrNotSupported);
    EXPECT_EQ(Copy(&source, &target, ite::kCopyMetadataOnly), api::kErrInvalid);
    EXPECT_EQ(target.writes, 0);

    ite::UFileTree* tree = ite::ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(tree, nullptr);
    {
        // The engine is called directly here, with a tree that was never initialised, to show that
        // SimpleCopy refuses the sector sizes by itself. The inner scope ends the engine before
        // the tree it was handed is destroyed.
        ite::CCopyMoveVolume engine(env.mm, env.registry, nullptr);
        EXPECT_EQ(engine.SimpleCopy(tree, &source, &target, false, true, nullptr),
                  api::kErrInvalid);
    }
    tree->Destroy();
    EXPECT_EQ(target.writes, 0);
    // The metadata copy keeps the geometry: a target of another size is refused.
    MemDevice larger(2 * kMiB, 512);
    EXPECT_EQ(Copy(&source, &larger, ite::kCopyMetadataOnly), api::kErrInvalid);
    EXPECT_EQ(larger.writes, 0);
}

// What no driver recognises and whose device reports no used blocks is
// copied sector by sector, unless the target is smaller.
TEST_F(VolumeCopy, UnrecognisedVolumeIsCopiedBySectors) {
    struct Case {
        const char* what;
        size_t targetBytes;
        uint32_t flags;
        api::Result result;
    };
    // One sector less than the source is already kErrNoRoom. kCopyFit does not help a copy by
    // sectors, since there is no file system to shrink.
    const Case cases[] = {
        {"equal", 4 * kMiB, 0, api::kOk},
        {"equal, sector flag", 4 * kMiB, ite::kCopyBySector, api::kOk},
        {"equal, no test", 4 * kMiB, ite::kCopyNoPerfTest, api::kOk},
        {"larger, fit", 6 * kMiB, ite::kCopyFit, api::kOk},
        {"smaller", 4 * kMiB - 512, 0, api::kErrNoRoom},
        {"smaller, sector flag", 2 * kMiB, ite::kCopyBySector | ite::kCopyFit, api::kErrNoRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemDevice source(4 * kMiB, 512), target(c.targetBytes, 512);
        Fill(source, 7);
        // Another seed than the source's, so that equal bytes after the copy can only come from
        // the copy.
        Fill(target, 8);
        const std::vector<uint8_t> before = source.bytes, targetBefore = target.bytes;
        EXPECT_EQ(Copy(&source, &target, c.flags), c.result);
        EXPECT_EQ(source.writes, 0);
        EXPECT_EQ(source.bytes, before);
        // A refusal has to come before the first write: the target must still hold its own
        // pattern, not part of the source.
        if (c.result != api::kOk) {
            EXPECT_EQ(target.writes, 0);
            EXPECT_EQ(target.bytes, targetBefore);
            continue;
        }
        EXPECT_EQ(0, std::memcmp(target.bytes.data(), source.bytes.data(), source.bytes.size()));
        // A 6 MiB target keeps its last 2 MiB as they were, because the sector copy ends with the
        // source's 4 MiB.
        if (c.targetBytes > source.bytes.size()) {
            EXPECT_EQ(0, std::memcmp(target.bytes.data() + source.bytes.size(),
                                     targetBefore.data() + source.bytes.size(),
                                     c.targetBytes - source.bytes.size()));
        }
    }
}

// The target is made to refuse writes, and its own code has to come back unchanged. For the source
// that cannot be read, the test asks only for some error and leaves the code open.
TEST_F(VolumeCopy, FailedWriteIsReturned) {
    MemDevice source(2 * kMiB, 512), target(2 * kMiB, 512, true);
    Fill(source, 3);
    EXPECT_EQ(Copy(&source, &target, ite::kCopyNoPerfTest), api::kErrReadOnly);
    MemDevice unreadable(2 * kMiB, 512), other(2 * kMiB, 512);
    unreadable.failReads = true;
    EXPECT_NE(Copy(&unreadable, &other, ite::kCopyBySector), api::kOk);
}

// A device's used-block bitmap: only used blocks are copied; a bitmap
// that does not fit the device is not trusted.
TEST_F(VolumeCopy, DeviceBitmapSelectsTheBlocks) {
    constexpr uint32_t kBlock = 4096;
    constexpr size_t kBlocks = 3000;  // more bits than one 16 KiB answer's block holds
    // The pattern mixes single blocks (each 7th), a run of a hundred (1000 to 1099) and the very
    // last block. Block 2999 is no multiple of 7, so it is set only by the last condition and
    // shows whether the end of the bitmap is reached.
    std::vector<bool> used(kBlocks, false);
    for (size_t i = 0; i < kBlocks; ++i)
        used[i] = i % 7 == 0 || (i >= 1000 && i < 1100) || i == kBlocks - 1;
    struct Case {
        const char* what;
        uint32_t reportedCount;
        size_t extraBytes;  // the device past the last block
        bool byBitmap;
    };
    const Case cases[] = {
        {"bitmap", 0, 0, true},
        {"bitmap, tail past the blocks", 0, 3 * 512, true},
        {"more blocks than the device", kBlocks + 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device is 3000 * 4096 = 12288000 bytes, plus 1536 in the tail case. Those 1536 bytes
        // are less than one block, so no bit stands for them.
        MemDevice inner(kBlocks * kBlock + c.extraBytes, 512), target(inner.bytes.size(), 512);
        Fill(inner, 11);
        // One constant byte, so that a block left alone cannot happen to equal the source's varied
        // content.
        std::memset(target.bytes.data(), 0xA5, target.bytes.size());
        BitmapDevice source(&inner, kBlock, used);
        source.blockCount = c.reportedCount;
        ASSERT_EQ(Copy(&source, &target, ite::kCopyNoPerfTest), api::kOk);
        // Asked in each case, also the last one, where the answer is then refused for its block
        // count.
        EXPECT_GT(source.asked, 0);
        EXPECT_EQ(inner.writes, 0);
        for (size_t b = 0; b < kBlocks; ++b) {
            const bool copied = std::memcmp(target.bytes.data() + b * kBlock,
                                            inner.bytes.data() + b * kBlock, kBlock) == 0;
            // Once the bitmap is refused the free blocks must arrive too, since nothing tells
            // which blocks matter. With a good bitmap a free block must still hold the 0xA5 fill.
            if (!c.byBitmap || used[b]) {
                ASSERT_TRUE(copied) << "block " << b;
            } else {
                ASSERT_FALSE(copied) << "free block " << b << " was copied";
            }
        }
        // Without a bit of their own, the sectors past the last block have to be copied
        // unconditionally, or they would be lost without an error.
        if (c.extraBytes != 0) {
            EXPECT_EQ(0, std::memcmp(target.bytes.data() + kBlocks * kBlock,
                                     inner.bytes.data() + kBlocks * kBlock, c.extraBytes));
        }
        EXPECT_EQ(env.Logged("Copy by RwBlock bitmap"), c.byBitmap);
        // The captured lines would otherwise carry over, and the last case would find the message
        // of an earlier one.
        env.capture.lines.clear();
    }
}

TEST_F(VolumeCopy, BitmapReaderChecksItsArguments) {
    uint8_t out[8] = {};
    uint64_t offset = 0;
    EXPECT_EQ(ite::CCopyMoveVolume::s_RBitmap(nullptr, offset, sizeof out, out),
              int32_t(api::kErrInvalid));
    ite::CCopyMoveVolume engine(env.mm, env.registry, nullptr);
    EXPECT_EQ(ite::CCopyMoveVolume::s_RBitmap(&engine, offset, 0, out), int32_t(api::kErrInvalid));
    MemDevice inner(kMiB, 512);
    BitmapDevice source(&inner, 4096, std::vector<bool>(256, true));
    // s_RBitmap gets the engine as a plain pointer and reads through its `source`, so this has to
    // be set before a call that is meant to succeed.
    engine.source = &source;
    offset = 8;
    ASSERT_EQ(ite::CCopyMoveVolume::s_RBitmap(&engine, offset, sizeof out, out), 0);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xFF);
    // The first bit is a 32-bit number: an offset past it is refused.
    offset = uint64_t{1} << 32;
    EXPECT_EQ(ite::CCopyMoveVolume::s_RBitmap(&engine, offset, sizeof out, out),
              int32_t(api::kErrInvalid));
}

}  // namespace
