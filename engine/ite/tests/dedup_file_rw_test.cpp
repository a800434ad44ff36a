// One file of a tree read as a read-only device: data from the dedup
// service, from inside the tree and from the volume's clusters, the valid
// size, the bounds, the refused operations, and a device that outlives
// the entry that made it from an index file.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dedup_fixture.h"
#include "fixture_tree.h"
#include "ite/dedup_restore.h"
#include "ite/ufile_tree.h"

namespace {

using namespace dedup_fixture;

// The tests share one tree with three five-character-typed entries under ids 40, 41 and 42, and
// each test hangs its own size and data attributes on one of them before calling Open. The volume,
// the dedup service and the tree come from RestoreUnit.
class FileDevice : public RestoreUnit {
public:
    void SetUp() override {
        RestoreUnit::SetUp();
        fixture::Build(
            tree,
            {{"a", 40, 5, false, 0, 0}, {"res", 41, 5, false, 0, 0}, {"runs", 42, 5, false, 0, 0}});
        // Reserved sectors of 512 bytes sit in front of cluster 0, so they are taken off before
        // the rest is divided into clusters. The division drops a partial cluster at the end.
        tree->reservedSectors = kReserved;
        tree->totalClusters = (dev.bytes.size() - kReserved * 512) / kCluster;
    }
    void TearDown() override {
        // The device was made from the tree, so it goes before the base class takes its parts
        // down. The pointer is null when a test never called Open.
        if (device != nullptr)
            device->Destroy();
        RestoreUnit::TearDown();
    }
    SFileInfo* Info(uint64_t id) { return tree->GetFInfo(id); }
    // The fixture owns the returned device and remembers just the latest one, so call this once
    // per test. A failed open is recorded without stopping the test, which is why callers check
    // the result for null.
    ITEFileRWBlock* Open(const char* path, api::IFileBlockDedupServer* s) {
        api::IDeviceRWBlock* out = nullptr;
        EXPECT_EQ(tree->GetFileRWBlock(1, path, s, &out), api::kOk) << path;
        device = static_cast<ITEFileRWBlock*>(out);
        return device;
    }
    ITEFileRWBlock* device = nullptr;
};

TEST_F(FileDevice, ADeduplicatedFileReadsAsItsDataUpToTheValidSizeThenZeros) {
    // Three blocks and a bit; valid data ends inside the third block.
    const uint64_t size = 3 * kBlock + 1000;
    const uint64_t valid = 2 * kBlock + 3000;
    std::vector<uint8_t> data = Random(size, 7);
    // With the tail zeroed, data doubles as the expected content, and the loop below needs no
    // special case for the valid size.
    std::fill(data.begin() + valid, data.end(), 0);
    SFileInfo* info = Info(40);
    info->size = size;
    auto* vs = reinterpret_cast<FAttrValidSize*>(tree->AllocFAttrBuffer(FATR_VALID_SIZE, 0));
    vs->validSize = valid;
    info->_AddFAttr(&vs->hdr);
    Dedup(info, data);
    // Set before Open, so opening the file has to work without the volume as well.
    dev.failReads = true;  // nothing comes from the volume
    ITEFileRWBlock* d = Open("/a", &server);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->IsReadOnly());
    EXPECT_EQ(d->GetNumberOfBytes(), size);
    // With a block size of 1, offsets and counts passed to ReadBlocks are plain bytes.
    EXPECT_EQ(d->GetBlockSize(), 1u);
    struct Case {
        uint64_t offset, bytes;
    };
    const Case cases[] = {
        {0, size},                     // whole file
        {kBlock - 100, kBlock + 200},  // across three blocks, inside at both ends
        {100, 50},                     // inside one block
        {valid - 10, 100},             // over the end of the valid data
        {valid + 5, 300},              // beyond it, within the size
        {size - 10, 64},               // past the end of the file
        {size, 16},                    // at the end
    };
    for (const Case& c : cases) {
        // The 0xEE filling shows that zeros are really written and not just left over in the
        // buffer.
        std::vector<uint8_t> out(c.bytes, 0xEE);
        ASSERT_EQ(d->ReadBlocks(c.offset, out.data(), c.bytes), api::kOk) << c.offset;
        for (uint64_t i = 0; i < c.bytes; ++i) {
            // Past the file size the read still succeeds and gives zeros: {size - 10, 64} compares
            // 10 bytes with data and the other 54 with 0.
            const uint8_t want = c.offset + i < size ? data[c.offset + i] : 0;
            ASSERT_EQ(out[i], want) << c.offset << "+" << i;
        }
    }
    // Blocks of 4096 bytes.
    ASSERT_EQ(d->SetBlockSize(4096), api::kOk);
    std::vector<uint8_t> out(2 * 4096);
    // Offset and count are in blocks now: block 17 starts at byte 69632, and two blocks end before
    // byte 77824.
    ASSERT_EQ(d->ReadBlocks(17, out.data(), 2), api::kOk);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 17 * 4096));
    // Rounding down and adding one always gives a block that starts beyond the size. That is an
    // error, while a start exactly at the size was accepted above.
    EXPECT_EQ(d->ReadBlocks(size / 4096 + 1, out.data(), 1), api::kErrInvalid);
    EXPECT_EQ(d->SetBlockSize(0), api::kErrInvalid);
}

TEST_F(FileDevice, DataInsideTheTreeNeedsNeitherTheServiceNorTheVolume) {
    SFileInfo* info = Info(41);
    const char text[] = "kept inside the tree";
    // sizeof counts the terminating zero, so the file is 21 bytes long.
    info->size = sizeof text;
    auto* res = reinterpret_cast<FAttrDataRes*>(tree->AllocFAttrBuffer(FATR_DATA_RES, sizeof text));
    res->length = sizeof text;
    std::memcpy(res->data, text, sizeof text);
    info->_AddFAttr(&res->hdr);
    dev.failReads = true;
    ITEFileRWBlock* d = Open("/res", nullptr);
    ASSERT_NE(d, nullptr);
    // Eight bytes more than the file, filled with 'x', so that out[21] can be 0 only if the read
    // cleared it.
    std::vector<char> out(sizeof text + 8, 'x');
    ASSERT_EQ(d->ReadBlocks(0, out.data(), out.size()), api::kOk);
    EXPECT_EQ(std::memcmp(out.data(), text, sizeof text), 0);
    EXPECT_EQ(out[sizeof text], 0);
    EXPECT_EQ(server.read, 0u);
    EXPECT_EQ(dev.reads, 0u);
}

TEST_F(FileDevice, ClustersOfTheVolumeAreReadByTheRunsAndSparseRunsAreZeros) {
    // The i * 7 part repeats every 256 bytes; adding i / 4096 shifts the pattern by one in each
    // 4096-byte stretch, so a read from the wrong place shows. Byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < dev.bytes.size(); ++i)
        dev.bytes[i] = uint8_t(i * 7 + i / 4096);
    SFileInfo* info = Info(42);
    info->size = 3 * kCluster + 100;
    auto* rec = reinterpret_cast<FAttrDataExt*>(tree->AllocFAttrBuffer(FATR_DATA_EXT, 3 * 8));
    rec->map.count = 3;
    // Each run is a first cluster and a length. File clusters 0 to 3 map to volume cluster 10, a
    // hole, 20 and 21, and the size uses just 100 bytes of the last.
    const SClusterRun runs[3] = {{10, 1}, {kNoCluster, 1}, {20, 2}};
    std::memcpy(&rec->map.runs[0], runs, sizeof runs);
    info->_AddFAttr(&rec->hdr);
    ITEFileRWBlock* d = Open("/runs", nullptr);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> out(info->size, 0xEE);
    ASSERT_EQ(d->ReadBlocks(0, out.data(), out.size()), api::kOk);
    // Gives the expected byte straight from the volume image, with clusters counted from the end
    // of the reserved sectors.
    auto at = [&](uint64_t cluster, uint64_t i) {
        return dev.bytes[(kReserved * 512) + cluster * kCluster + i];
    };
    for (uint64_t i = 0; i < kCluster; ++i) {
        ASSERT_EQ(out[i], at(10, i)) << i;
        ASSERT_EQ(out[kCluster + i], 0) << i;
        ASSERT_EQ(out[2 * kCluster + i], at(20, i)) << i;
    }
    // The tail lies in the second cluster of the run {20, 2}, so this checks that a run continues
    // into the next cluster.
    for (uint64_t i = 0; i < 100; ++i)
        ASSERT_EQ(out[3 * kCluster + i], at(21, i)) << i;
}

TEST_F(FileDevice, TheDeviceRefusesWritesAndByteTransfersAndAFileWithoutAService) {
    SFileInfo* info = Info(40);
    std::vector<uint8_t> data = Random(kBlock, 8);
    info->size = data.size();
    Dedup(info, data);
    // Opening succeeds without a service; the lack of one shows only when data is read.
    ITEFileRWBlock* d = Open("/a", nullptr);
    ASSERT_NE(d, nullptr);
    uint8_t b[512] = {};
    // No service given and none set before: the ids cannot be read.
    EXPECT_EQ(d->ReadBlocks(0, b, sizeof b), api::kErrNotSupported);
    EXPECT_EQ(d->ReadBytes(0, b, sizeof b, 0), api::kErrNotSupported);
    EXPECT_EQ(d->WriteBytes(0, b, sizeof b, 0), api::kErrNotSupported);
    EXPECT_EQ(d->DiscardRange(0, 512), api::kErrNotSupported);
    EXPECT_EQ(d->IoControl(1, nullptr, 0, nullptr, 0, nullptr), api::kErrNotSupported);
    // Both forms of WriteBlocks answer with the read-only code, unlike WriteBytes, which is not
    // supported at all.
    EXPECT_EQ(d->WriteBlocks(0, b, 1), api::kErrReadOnly);
    EXPECT_EQ(d->WriteBlocks(0, b, 1, 0), api::kErrReadOnly);
    EXPECT_EQ(d->Flush(0), api::kOk);
    // One byte past the end gives the bounds error and not the missing-service error seen above,
    // so the range is checked first.
    EXPECT_EQ(d->ReadBlocks(kBlock + 1, b, 1), api::kErrInvalid);
    // Bad arguments and a missing file.
    api::IDeviceRWBlock* out = nullptr;
    // The service is valid in these calls, so the failures come from the path or the output
    // pointer. The null check at the end covers the failed lookup too.
    EXPECT_EQ(tree->GetFileRWBlock(1, nullptr, &server, &out), api::kErrInvalid);
    EXPECT_EQ(tree->GetFileRWBlock(1, "/a", &server, nullptr), api::kErrInvalid);
    EXPECT_NE(tree->GetFileRWBlock(1, "/none", &server, &out), api::kOk);
    EXPECT_EQ(out, nullptr);
}

TEST_F(FileDevice, ADeviceFromAnIndexFileOutlivesTheEntryAndItsMemoryManager) {
    SFileInfo* info = Info(40);
    std::vector<uint8_t> data = Random(2 * kBlock + 300, 9);
    info->size = data.size();
    Dedup(info, data);
    fixture::MemIndexFile index;
    ASSERT_EQ(tree->SaveIndexFile(&index, 2), api::kOk);
    ASSERT_EQ(index.Rewind(), api::kOk);
    // ITE_GetFileRWBlock has no parameter for the service, so it is offered through the registry.
    // The cast fixes which interface pointer is stored there.
    env.registry->SaveInterface(api::kSvcDedupServer,
                                static_cast<api::IFileBlockDedupServer*>(&server));
    api::IDeviceRWBlock* out = nullptr;
    ASSERT_EQ(ite::ITE_GetFileRWBlock(env.registry, &index, &dev, 1, "/a", &out), api::kOk);
    // The registration is withdrawn before the first ReadBlocks, so the device must already hold
    // the service by then. The server object itself has to stay alive.
    env.registry->SaveInterface(api::kSvcDedupServer, nullptr);
    ASSERT_NE(out, nullptr);
    // The entry has returned: the device, its tree and its manager live on.
    auto* d = static_cast<ITEFileRWBlock*>(out);
    std::vector<uint8_t> got(data.size());
    ASSERT_EQ(d->ReadBlocks(0, got.data(), got.size()), api::kOk);
    EXPECT_EQ(got, data);
    // This device was never stored in the fixture's member, so TearDown does not release it.
    // Afterwards out still holds the old address, and the calls below are judged by their return
    // codes alone.
    d->Destroy();
    // Bad arguments.
    EXPECT_EQ(ite::ITE_GetFileRWBlock(nullptr, &index, &dev, 1, "/a", &out), api::kErrInvalid);
    EXPECT_EQ(ite::ITE_GetFileRWBlock(env.registry, nullptr, &dev, 1, "/a", &out),
              api::kErrInvalid);
    EXPECT_EQ(ite::ITE_GetFileRWBlock(env.registry, &index, &dev, 1, nullptr, &out),
              api::kErrInvalid);
}

}  // namespace
