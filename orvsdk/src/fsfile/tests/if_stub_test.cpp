/*
 * Exercises the block functions against an in-memory index that records what is appended, and the
 * open functions against real files in a temporary folder. Expected blocks are spelled out with
 * literal offsets, tags and sizes instead of the header's constants, so an accidental change of
 * the stored layout makes a test fail. Partition tests share a fixture whose information record
 * holds distinct values, which shows up a field taken from the wrong place. The key material is
 * process-wide state, so the tests that change it put the default back at their end.
 */
#include "fsfile/if_stub.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/rwblock.h"
#include "engine_model.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "ite/index_file.h"
#include "testing/tools.h"

namespace {

using namespace IF_Stub;
using enginefile_test::EngineModel;
using enginefile_test::TestPart;

// An index file in memory that keeps the blocks appended to it and answers
// the readers' calls; it can fail its reads or appends.
class RecordingIndex final : public api::IIndexFile {
public:
    // The tag is kept beside the bytes so that FindBlock need not decode them. Tests also edit
    // `data` directly to forge blocks the writers would not produce.
    struct Block {
        uint32_t tag;
        std::vector<uint8_t> data;
    };

    // Only counts: the tests create this object on the stack, so it must not delete itself.
    void Destroy() override { ++destroys; }
    // Resets the search position and drops the selected block, so ReadBlock fails until FindBlock
    // has succeeded again.
    api::Result Rewind() override {
        ++rewinds;
        next = 0;
        current = -1;
        return 0;
    }
    api::Result Flush() override { return 0; }
    uint64_t GetCurPos() override { return 0; }
    uint64_t GetCurBlkPos() override { return 0; }
    api::Result SetCurPos(uint64_t) override { return 0; }
    api::Result RewindStart() override { return Rewind(); }
    api::Result GetBlockHeader(api::BlockHeader*) override { return api::kErrNotSupported; }
    api::Result ChangeBlock(void*, uint64_t, uint64_t*) override { return api::kErrNotSupported; }
    // Searches forward from `next` and steps past the hit, so repeated calls visit each block of a
    // tag once. With the tags Prt, Sig, Prt, looking for Prt gives block 0, then block 2, then
    // kErrNotFound.
    api::Result FindBlock(uint32_t tag, uint32_t, uint64_t* size) override {
        for (size_t i = next; i < blocks.size(); ++i) {
            if (blocks[i].tag == tag) {
                current = int(i);
                next = i + 1;
                *size = blocks[i].data.size();
                return 0;
            }
        }
        return api::kErrNotFound;
    }
    api::Result ReadBlock(void* buffer, uint64_t size, uint64_t* got) override {
        ++reads;
        // `reads` was raised just before, so the first read is number 1 and a failReadAt of 0
        // never matches.
        if (current < 0 || reads == failReadAt) {
            return api::kErrRead;
        }
        const auto& data = blocks[size_t(current)].data;
        // A block shorter than the buffer is copied whole and `got` tells its true size: 400 bytes
        // read into a 5270-byte buffer report 400. The readers depend on this to reject blocks cut
        // short.
        uint64_t n = data.size() < size ? data.size() : size;
        std::memcpy(buffer, data.data(), n);
        *got = n;
        return 0;
    }
    api::Result AppendBlock(const void* block, uint64_t size, bool align,
                            uint64_t* written) override {
        ++appends;
        // The block writers must append unaligned; a call asking for alignment fails the running
        // test here.
        EXPECT_FALSE(align);
        if (written != nullptr) {
            *written = 0;
        }
        // A forced failure still counts as an append but stores nothing, so `blocks` holds only
        // what was written successfully.
        if (appendResult != 0) {
            return appendResult;
        }
        auto* p = static_cast<const uint8_t*>(block);
        blocks.push_back({base::LoadLe32(p), std::vector<uint8_t>(p, p + size)});
        return 0;
    }

    // A block of the tag and version with the rest zero.
    void Add(uint32_t tag, uint32_t version, size_t size) {
        // `size` must be at least 36, because the version occupies bytes 32 to 35.
        std::vector<uint8_t> data(size);
        base::StoreLe32(data.data(), tag);
        base::StoreLe32(data.data() + 32, version);
        blocks.push_back({tag, data});
    }

    std::vector<Block> blocks;
    size_t next = 0;
    // Index of the block FindBlock selected last, or -1 when none is selected.
    int current = -1;
    int reads = 0, appends = 0, rewinds = 0, destroys = 0;
    int failReadAt = 0;  // the read that fails, counted from 1; 0 none
    api::Result appendResult = 0;
};

class IndexBlocksTest : public EngineModel {
protected:
    // A partition whose information record carries a recognisable value at
    // every offset a partition block takes from it.
    TestPart* MakePartition(uint64_t flags) {
        // Both ends are included, so 2048 to 206847 is 204800 sectors, the value stored at offset
        // 385 below.
        TestPart* part = AddPartition(2048, 206847);
        _PARTITION_INFO& info = part->Info();
        // The 156 identifier bytes run from 0x40 to 0xDB without repeating, so a copy shifted by
        // even one byte differs.
        for (size_t i = 0; i < 156; ++i) {
            info.raw[12 + i] = uint8_t(0x40 + i);
        }
        info.set_u8(368, 0x04);
        info.set_u8(1463, 0x07);
        info.set_u64(1138, flags);
        info.set_u32(1162, 0xCAFE0123);
        info.set_u64(449, 2048);
        info.set_u64(385, 204800);
        // Deliberately unlike the 204800 at offset 385, so that the block shows which of the two
        // lengths was chosen.
        info.set_u64(417, 0x123456789);
        info.set_u32(497, 4096);
        return part;
    }
};

// The partition block as the layout says, built byte by byte.
std::vector<uint8_t> ExpectedPartBlock(const _PARTITION_INFO& info, bool longLength, uint32_t id1,
                                       uint32_t id2, const std::vector<uint8_t>* source) {
    std::vector<uint8_t> b(5270, 0);
    base::StoreLe32(&b[0], 0x3A747250);
    base::StoreLe32(&b[8], 1);
    base::StoreLe32(&b[16], 5238);
    base::StoreLe32(&b[32], 0x20110201);
    b[160] = info.raw[368];
    b[161] = info.raw[1463];
    std::memcpy(&b[162], info.raw + 1138, 8);
    std::memcpy(&b[170], info.raw + 1162, 4);
    // The partition's own locator fills bytes 174 to 349: 156 of identifier, start at 330, length
    // at 338 and sector size at 346.
    std::memcpy(&b[174], info.raw + 12, 156);
    std::memcpy(&b[330], info.raw + 449, 8);
    std::memcpy(&b[338], info.raw + (longLength ? 417 : 385), 8);
    std::memcpy(&b[346], info.raw + 497, 4);
    base::StoreLe32(&b[606], id1);
    base::StoreLe32(&b[610], id2);
    if (source) {
        std::memcpy(&b[742], source->data(), 176);
    } else {
        // Copies the locator assembled above, so this must come after the lines that fill bytes
        // 174 to 349.
        std::memcpy(&b[742], &b[174], 176);
    }
    return b;
}

TEST_F(IndexBlocksTest, PartitionBlockLayout) {
    std::vector<uint8_t> source(176);
    for (size_t i = 0; i < source.size(); ++i) {
        // XOR with a constant keeps all 176 bytes distinct, and the pattern differs from the
        // record's own locator, so the two cannot be confused.
        source[i] = uint8_t(0xA0 ^ i);
    }
    // The cases vary three choices: flags 0x411 add the 0x400 bit that selects the long length, a
    // zero in either identifier word must blank both, and the source locator is given or
    // defaulted.
    struct Case {
        uint64_t flags;
        uint32_t id1, id2;
        bool withSource;
    } cases[] = {
        {0x11, 7, 9, false},
        {0x411, 7, 9, true},  // the long length
        {0x11, 0, 9, false},  // half an identifier is none
        {0x11, 7, 0, true},
    };
    for (const Case& c : cases) {
        TestPart* part = MakePartition(c.flags);
        RecordingIndex index;
        IF_PartLocator loc;
        std::memcpy(&loc, source.data(), sizeof loc);
        ASSERT_EQ(IF_WritePart(&index, part, c.withSource ? &loc : nullptr, c.id1, c.id2), 0u);
        ASSERT_EQ(index.blocks.size(), 1u);
        const bool both = c.id1 != 0 && c.id2 != 0;
        // Compares all 5270 bytes, so a stray value in the areas that should be zero is noticed as
        // well.
        EXPECT_EQ(index.blocks[0].data,
                  ExpectedPartBlock(part->Info(), (c.flags & 0x400) != 0, both ? c.id1 : 0,
                                    both ? c.id2 : 0, c.withSource ? &source : nullptr))
            << std::hex << c.flags << " " << c.id1 << " " << c.id2;
    }
}

TEST_F(IndexBlocksTest, PartitionBlockErrors) {
    TestPart* part = MakePartition(0);
    RecordingIndex index;
    EXPECT_EQ(IF_WritePart(nullptr, part, nullptr, 0, 0), api::kEngBadParam);
    EXPECT_EQ(IF_WritePart(&index, nullptr, nullptr, 0, 0), api::kEngBadParam);
    // Bad arguments are refused before the container is touched.
    EXPECT_EQ(index.appends, 0);
    index.appendResult = api::kErrWrite;
    // The container's kErrWrite must come back translated to the engine's own code.
    EXPECT_EQ(IF_WritePart(&index, part, nullptr, 0, 0), api::kEngWrite);
}

TEST(IndexSignature, SavedAtItsOffsetsAndFoundAgain) {
    RecordingIndex index;
    ASSERT_EQ(IF_SaveLoadIndexSign(true, &index, 0x0123456789ABCDEFull), 0u);
    ASSERT_EQ(index.blocks.size(), 1u);
    std::vector<uint8_t> expected(300, 0);
    base::StoreLe32(&expected[0], 0x3A676953);
    base::StoreLe32(&expected[8], 1);
    // 268 is the 300-byte block less 32, not the partition block's 5238.
    base::StoreLe32(&expected[16], 268);
    base::StoreLe32(&expected[32], 0x20160216);
    base::StoreLe64(&expected[164], 0x0123456789ABCDEFull);
    EXPECT_EQ(index.blocks[0].data, expected);

    EXPECT_EQ(IF_SaveLoadIndexSign(false, &index, 0x0123456789ABCDEFull), 0u);
    // The value differs from the stored one in its lowest bit only, so the comparison must cover
    // the whole word.
    EXPECT_EQ(IF_SaveLoadIndexSign(false, &index, 0x0123456789ABCDEEull),
              api::kEngIndexBlockNotFound);
    // Each of the two checks rewinds and the save does not. The count is tested directly because
    // the second check would answer "not found" even without a rewind.
    EXPECT_EQ(index.rewinds, 2);
}

TEST(IndexSignature, OlderBlocksAreSkipped) {
    // The version is one below the current 0x20160216, the closest value that must still be
    // refused.
    RecordingIndex index;
    // An older block carrying the very value does not count.
    index.Add(0x3A676953, 0x20160215, 300);
    base::StoreLe64(index.blocks[0].data.data() + 164, 42);
    // A current block of another tag must neither match nor hide the fact that only an old
    // signature was seen.
    index.Add(0x3A747250, 0x20110201, 5270);
    EXPECT_EQ(IF_SaveLoadIndexSign(false, &index, 42), api::kEngIndexVersion);
    ASSERT_EQ(IF_SaveLoadIndexSign(true, &index, 42), 0u);
    // The old block is still first in the file; the search has to go past it to reach the new one.
    EXPECT_EQ(IF_SaveLoadIndexSign(false, &index, 42), 0u);
}

TEST(IndexSignature, ValueZeroAndFailures) {
    RecordingIndex index;
    EXPECT_EQ(IF_SaveLoadIndexSign(true, &index, 0), 0u);
    EXPECT_EQ(IF_SaveLoadIndexSign(false, &index, 0), 0u);
    EXPECT_EQ(index.appends + index.rewinds + index.reads, 0) << "value 0 touches nothing";
    EXPECT_EQ(IF_SaveLoadIndexSign(true, nullptr, 1), api::kEngBadParam);
    // A read failure ends the search before the matching block.
    index.Add(0x3A676953, 0x20160216, 300);
    ASSERT_EQ(IF_SaveLoadIndexSign(true, &index, 5), 0u);
    index.failReadAt = 1;
    EXPECT_EQ(IF_SaveLoadIndexSign(false, &index, 5), api::kEngIndexBlockNotFound);
    // One read shows that the search stopped at the failure and did not go on to the second block,
    // which would have matched.
    EXPECT_EQ(index.reads, 1);
    index.appendResult = api::kErrWrite;
    EXPECT_EQ(IF_SaveLoadIndexSign(true, &index, 5), api::kEngWrite);
}

TEST_F(IndexBlocksTest, SourcePartitionBlocks) {
    TestPart* part = MakePartition(0);
    RecordingIndex index;
    // An older block of the same start, then a current block of another
    // partition, then the current block of this one with a source locator.
    index.Add(0x3A747250, 0x20110200, 5270);
    // Offset 330 is the start in the partition's own locator, so this block would match by sector
    // if its version were current.
    base::StoreLe64(index.blocks[0].data.data() + 330, 2048);
    IF_PartLocator other{};
    // A start unlike the partition's 2048, so the result shows that the source locator at 742 was
    // returned and not the own one at 174.
    other.start = 777;
    ASSERT_EQ(IF_WritePart(&index, part, &other, 0, 0), 0u);
    // Moves the second block's own start away from 2048, leaving the third block as the only
    // current match.
    base::StoreLe64(index.blocks[1].data.data() + 330, 4096);
    ASSERT_EQ(IF_WritePart(&index, part, &other, 11, 12), 0u);

    IF_PartLocator found{};
    EXPECT_EQ(IF_FindPartBlock(&index, 0, 0, 2048, &found), 0u);
    // IF_PartLocator is packed, so `start` may be unaligned; it is copied out first because
    // EXPECT_EQ takes its arguments by reference.
    const uint64_t foundStart = found.start;
    EXPECT_EQ(foundStart, 777u);
    // The identifier alone finds the third block, although no block starts at sector 0.
    EXPECT_EQ(IF_FindPartBlock(&index, 11, 12, 0, nullptr), 0u);
    // Sector 2048 would match, but a complete identifier rules out the search by sector. The old
    // block in the file then makes the answer a version error.
    EXPECT_EQ(IF_FindPartBlock(&index, 11, 13, 2048, nullptr), api::kEngIndexVersion);
    EXPECT_EQ(IF_FindPartBlock(&index, 0, 0, 1, nullptr), api::kEngIndexVersion);

    RecordingIndex onlyOld;
    onlyOld.Add(0x3A747250, 0x20100101, 5270);
    EXPECT_EQ(IF_FindPartBlock(&onlyOld, 0, 0, 0, nullptr), api::kEngIndexVersion);
    RecordingIndex none;
    none.Add(0x3A676953, 0x20160216, 300);
    EXPECT_EQ(IF_FindPartBlock(&none, 0, 0, 0, nullptr), api::kEngIndexBlockNotFound);
    // A block cut short carries no source locator.
    RecordingIndex cut;
    // 400 bytes include the own start at 330 but end before byte 918, where the source locator
    // would be complete, so the matching start below must not count.
    cut.Add(0x3A747250, 0x20110201, 400);
    base::StoreLe64(cut.blocks[0].data.data() + 330, 2048);
    EXPECT_EQ(IF_FindPartBlock(&cut, 0, 0, 2048, &found), api::kEngIndexBlockNotFound);
}

TEST_F(IndexBlocksTest, SourcePartitionRequest) {
    TestPart* part = MakePartition(0);
    IF_IncRequest request{};
    CPartition* source = nullptr;
    // The request's flags are still zero, so it names no index file and is refused.
    EXPECT_EQ(IF_GetSrcPart(m_man.get(), &source, part, &request), api::kEngBadParam);
    request.flags = kIncHasFile;
    EXPECT_EQ(IF_GetSrcPart(m_man.get(), &source, nullptr, &request), api::kEngBadParam);
    // No index file can be opened at an empty path outside a virtual disk.
    EXPECT_EQ(IF_GetSrcPart(m_man.get(), &source, part, &request), api::kEngIndexNoContainer);
}

TEST_F(IndexBlocksTest, IndexBlockDevices) {
    // A non-null dummy that is never dereferenced: only with such a starting value does the null
    // test below prove that the output was cleared.
    api::IDeviceRWBlock* block = reinterpret_cast<api::IDeviceRWBlock*>(this);
    TestPart* part = MakePartition(0);
    EXPECT_EQ(IF_GetRWBlock(part, nullptr, nullptr, nullptr, &block, true, true, false),
              api::kEngBadParam);
    EXPECT_EQ(IF_GetRWBlock(part, "x", nullptr, nullptr, nullptr, true, true, false),
              api::kEngBadParam);
    // An empty path gives one code without a partition and another with one, and opens nothing in
    // either case.
    EXPECT_EQ(IF_GetRWBlock(nullptr, "", nullptr, nullptr, &block, true, true, false),
              api::kEngCannotOpen);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(IF_GetRWBlock(part, "", nullptr, nullptr, &block, true, true, false),
              api::kEngIndexNoContainer);

    const std::string path = Path("idx/backup.vfi");
    // Read-only and missing: nothing is created.
    EXPECT_NE(IF_GetRWBlock(nullptr, path.c_str(), nullptr, nullptr, &block, false, false, false),
              0u);
    EXPECT_EQ(block, nullptr);
    // Asking for a new file without write access is refused, and the stat below confirms that no
    // file was left behind.
    EXPECT_EQ(IF_GetRWBlock(nullptr, path.c_str(), nullptr, nullptr, &block, false, true, true),
              api::kEngCannotOpen);
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0);

    ASSERT_EQ(IF_GetRWBlock(nullptr, path.c_str(), nullptr, nullptr, &block, true, true, false),
              0u);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(block->IsReadOnly());
    const char data[512] = "index";
    EXPECT_EQ(block->WriteBytes(0, data, sizeof data, 0), 0u);
    block->Destroy();
    // Read only after Destroy has released the device, so the comparison looks at what reached the
    // disk.
    EXPECT_EQ(plat::testing::ReadFile(path).substr(0, 5), "index");

    ASSERT_EQ(IF_GetRWBlock(nullptr, path.c_str(), nullptr, nullptr, &block, false, false, false),
              0u);
    EXPECT_TRUE(block->IsReadOnly());
    // 512 is the size of the one write above, so reopening has neither grown nor truncated the
    // file.
    EXPECT_EQ(block->GetNumberOfBytes(), 512u);
    block->Destroy();
}

TEST_F(IndexBlocksTest, IndexFileOpenLeavesNothingOnFailure) {
    _STUB_FILE_INFO locator{};
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
    // Each required pointer is left out in turn: the locator, the block output and the index
    // output.
    EXPECT_EQ(IF_GetFile(m_man.get(), nullptr, nullptr, 1, &block, &index), api::kEngBadParam);
    EXPECT_EQ(IF_GetFile(m_man.get(), nullptr, &locator, 1, nullptr, &index), api::kEngBadParam);
    EXPECT_EQ(IF_GetFile(m_man.get(), nullptr, &locator, 1, &block, nullptr), api::kEngBadParam);

    // A host partition that is not in the model.
    locator.isVozdPath = 1;
    locator.partID.kind = kObjBasicVolume;
    locator.partID.diskNumber = 200;
    // The identifier carries no key and no disk has its number.
    EXPECT_EQ(IF_GetFile(m_man.get(), nullptr, &locator, 1, &block, &index),
              api::kEngDiskNotInited);

    // Back to an ordinary path, so the failure below comes from the missing file and not from the
    // host lookup.
    locator.isVozdPath = 0;
    struct stat st;
    // Mode 0 does not create one.
    std::snprintf(locator.path, sizeof locator.path, "%s", Path("c.vfi").c_str());
    EXPECT_NE(IF_GetFile(m_man.get(), nullptr, &locator, IF_READ, &block, &index), 0u);
    EXPECT_NE(::stat(Path("c.vfi").c_str(), &st), 0);
}

// A backup's index file through the container: LZ4 and AES-256 under the
// password from the key setting; a signature written in one session is
// found in the next, and not under other key material.
TEST_F(IndexBlocksTest, IndexFileRoundTrip) {
    _STUB_FILE_INFO locator{};
    const std::string path = Path("b/index.vfi");
    std::snprintf(locator.path, sizeof locator.path, "%s", path.c_str());
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
    const uint64_t value = 0x0123456789ABCDEFull;
    ASSERT_EQ(IF_GetFile(m_man.get(), nullptr, &locator, IF_WRITE, &block, &index), 0u);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(IF_SaveLoadIndexSign(true, index, value), 0u);
    // The index is destroyed before the device it works on, here and in each session below.
    index->Destroy();
    block->Destroy();
    // A second session appends behind the first.
    ASSERT_EQ(IF_GetFile(m_man.get(), nullptr, &locator, IF_WRITE, &block, &index), 0u);
    // Stores a second value. Finding both later proves that opening with IF_WRITE kept the first
    // session's block.
    EXPECT_EQ(IF_SaveLoadIndexSign(true, index, value + 1), 0u);
    index->Destroy();
    block->Destroy();

    const std::string bytes = plat::testing::ReadFile(path);
    ASSERT_GE(bytes.size(), 1024u);
    EXPECT_EQ(bytes.substr(0, 4), "Pip:");
    // The values at 36 and 44 are those IF_GetFile passes as kIndexCompression and kIndexCipher.
    EXPECT_EQ(base::LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + 36), 2u);
    EXPECT_EQ(base::LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + 44), 4u);
    uint8_t raw[8];
    base::StoreLe64(raw, value);
    // The value's eight little-endian bytes must not occur anywhere in the file, as they would if
    // the block were stored plainly.
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(raw), 8)), std::string::npos)
        << "the value is stored enciphered";

    ASSERT_EQ(IF_GetFile(m_man.get(), nullptr, &locator, IF_READ, &block, &index), 0u);
    EXPECT_EQ(IF_SaveLoadIndexSign(false, index, value), 0u);
    EXPECT_EQ(IF_SaveLoadIndexSign(false, index, value + 1), 0u);
    // A value never saved is reported as not found, so the two successes above are not just a
    // blanket answer.
    EXPECT_EQ(IF_SaveLoadIndexSign(false, index, value + 2), api::kEngIndexBlockNotFound);
    index->Destroy();
    block->Destroy();

    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    IF_SetIndexKeyMaterial(other);
    // The open itself still succeeds under other material; the difference shows only when blocks
    // are searched. No exact code is demanded there, just a failure.
    ASSERT_EQ(IF_GetFile(m_man.get(), nullptr, &locator, IF_READ, &block, &index), 0u);
    EXPECT_NE(IF_SaveLoadIndexSign(false, index, value), 0u);
    index->Destroy();
    block->Destroy();
    // Without this, later tests in the same process would derive their keys from the other
    // material.
    IF_SetIndexKeyMaterial(nullptr);
}

TEST(IndexFileEntry, ArgumentChecks) {
    testing_services::EngineServices services(false);
    testing_dev::MemDevice device(4096, 512);
    uint8_t key[16] = {};
    const ite::IndexFileParams params{2, 0, 4, 16, key};
    // Starts non-null so that the next call shows the output being cleared when the arguments are
    // refused.
    api::IIndexFile* index = reinterpret_cast<api::IIndexFile*>(&device);
    EXPECT_EQ(ite::ITE_GetIndexFileEx(nullptr, &device, 0, &params, &index), api::kErrInvalid);
    EXPECT_EQ(index, nullptr);
    EXPECT_EQ(ite::ITE_GetIndexFileEx(services.registry, nullptr, 0, &params, &index),
              api::kErrInvalid);
    EXPECT_EQ(ite::ITE_GetIndexFileEx(services.registry, &device, 0, &params, nullptr),
              api::kErrInvalid);
    ASSERT_EQ(ite::ITE_GetIndexFileEx(services.registry, &device, 1, &params, &index), api::kOk);
    ASSERT_NE(index, nullptr);
    index->Destroy();
    // Tested after Destroy, so closing an index file to which nothing was appended must not write
    // to the device either.
    EXPECT_EQ(device.writes, 0) << "nothing is written at open";
}

}  // namespace

namespace {

// The index key's material is a setting with its default.
TEST(IndexKeySetting, DefaultSetAndRestored) {
    // Needs the default in force at the start, whatever ran earlier in the process. Comparing 8
    // bytes leaves out the literal's terminating NUL, which the material does not have.
    EXPECT_EQ(std::memcmp(IF_Stub::IF_GetIndexKeyMaterial(), "ORVIDX01", 8), 0);
    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    IF_Stub::IF_SetIndexKeyMaterial(other);
    EXPECT_EQ(std::memcmp(IF_Stub::IF_GetIndexKeyMaterial(), other, 8), 0);
    IF_Stub::IF_SetIndexKeyMaterial(nullptr);
    EXPECT_EQ(std::memcmp(IF_Stub::IF_GetIndexKeyMaterial(), "ORVIDX01", 8), 0);
}

}  // namespace
