// The file-block dedup of a tree's files over hand-made trees on a memory
// volume: which files are taken, the block ids they get (computed here from
// the files' bytes), the bitmap, the read-ahead with and without a worker,
// cancel, refusals and the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_dedup_server.h"
#include "enginetest/mem_device.h"
#include "enginetest/std_threads.h"
#include "fixture_tree.h"
#include "ite/dedup.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace {

using enginetest::FakeDedupServer;
using fixture::Obj;
using ite::NameNode;
using ite::SFileInfo;
using ite::UFileTree;
using testing_dev::MemDevice;
using testing_services::EngineServices;
using testing_threads::StdThreadFactory;

// Runs are written in clusters, sizes in bytes and places in 512-byte sectors, so the tests lean
// on these ratios: a cluster is 8 sectors, a 64 KiB block is 16 clusters or 128 sectors. A run of
// 160 clusters therefore holds ten whole blocks.
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kClusters = 3000;
constexpr uint32_t kBlock = 64 * 1024;
// Used as the first cluster of a run, this marks the run as sparse: it takes up file offset but
// has no place on the device or in the bitmap.
constexpr uint32_t kHole = ite::kNoCluster;

// The generator is seeded by the caller, so the same size and seed give the same bytes on each
// run, and two files with different seeds get different blocks.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(g());
    return v;
}

// The ids a file's bytes must get: one per block that is not all zeros,
// its length up to its last non-zero 512-byte unit.
std::vector<api::BlockID> ExpectedIds(const std::vector<uint8_t>& data, uint32_t block) {
    // The expected ids are worked out apart from the tree, straight from the bytes, and come out
    // in rising file offset. SameIds compares by position, so this order has to match the order of
    // the records.
    std::vector<api::BlockID> ids;
    for (size_t at = 0; at < data.size(); at += block) {
        // The buffer is a whole block of zeros, so a short last block is padded. The unit scan
        // below can then read 512 bytes at a time without running past the data, and the padding
        // never counts as non-zero.
        std::vector<uint8_t> b(block, 0);
        const size_t n = std::min<size_t>(block, data.size() - at);
        std::memcpy(b.data(), data.data() + at, n);
        uint32_t units = 0;
        // The unit count is rounded up so that a partial last unit is looked at too: 300 bytes
        // give (300 + 511) / 512 = 1 unit. The scan runs to the end and keeps the last hit, so
        // zero units between non-zero ones stay inside the length.
        for (uint32_t u = 0; u < (n + 511) / 512; ++u) {
            if (std::any_of(b.begin() + u * 512, b.begin() + u * 512 + 512,
                            [](uint8_t x) { return x != 0; }))
                units = u + 1;
        }
        // A block of zeros gets no id at all, so the number of ids can be smaller than the number
        // of blocks, and a reader has to go by the offset in the id rather than by its index.
        if (units == 0)
            continue;
        // The place combines the block's offset and length, both in 512-byte units, and its first
        // word goes into the identity. Equal bytes at two offsets thus give ids that differ in
        // their place.
        api::BlockID place{};
        place.SetPlace(at / 512, units);
        ids.push_back(FakeDedupServer::Identity(b.data(), units, place.words[0]));
    }
    return ids;
}

// Walks the file's attribute chain and gathers the ids of its block-id records in chain order,
// skipping records of other types. The optional counter tells how many records the ids were spread
// over, which the plain id list can't show.
std::vector<api::BlockID> IdsOf(const SFileInfo* info, int* records = nullptr) {
    std::vector<api::BlockID> ids;
    if (records != nullptr)
        *records = 0;
    for (const ite::SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
        if (r->type != ite::FATR_BLOCKID)
            continue;
        const auto* rec = reinterpret_cast<const ite::FAttrBlockId*>(r);
        EXPECT_LE(rec->count, 64u);
        if (records != nullptr)
            ++*records;
        for (uint32_t i = 0; i < rec->count; ++i) {
            api::BlockID id;
            // The ids start 20 bytes into the record and take 32 bytes each, so the second is at
            // offset 52. They are copied out with memcpy because such offsets need not suit the
            // alignment of a BlockID.
            std::memcpy(&id, reinterpret_cast<const uint8_t*>(rec) + 20 + 32 * i, 32);
            ids.push_back(id);
        }
    }
    return ids;
}

// Compares the raw bytes of the ids, place included. The test for empty comes first because data()
// of an empty vector may be null, which memcmp must not be given even for a length of zero.
bool SameIds(const std::vector<api::BlockID>& a, const std::vector<api::BlockID>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(api::BlockID)) == 0);
}

// A sink whose user asks to break at the n-th poll and confirms it; polled
// from the worker too.
class BreakSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t& step) override {
        steps += step;
        return 0;
    }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 6; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    // With breakAt negative the sink never breaks and doesn't count polls. Otherwise the count
    // keeps growing, so the answer stays true once reached: for breakAt 3 the polls give false,
    // false, true, true and so on.
    bool IsBreak(bool) override { return breakAt >= 0 && ++polls >= breakAt; }
    void Destroy() override {}
    // Atomic because two threads may poll at once. breakAt is a plain int, so it has to be set
    // before the pass starts, as the cancel test does.
    std::atomic<int> polls{0};
    std::atomic<uint64_t> steps{0};
    int breakAt = -1;
};

// A volume of 3000 clusters of 4 KiB in memory and a tree over it built by
// hand; each file's bytes are laid on its runs.
class DedupTree : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(core::TimeManager::Create(&clock), 0);
        env.registry->SaveInterface(api::kSvcTime, clock);
    }
    // The tree is destroyed first, while the clock is still registered. The registry entries are
    // cleared before the clock itself goes, so the registry is not left with a pointer to a
    // destroyed clock.
    void TearDown() override {
        if (tree != nullptr)
            tree->Destroy();
        env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
        env.registry->SaveInterface(api::kSvcMessage, nullptr);
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        clock->Destroy();
    }

    struct File {
        Obj obj;
        // Pairs of first cluster and cluster count in file order. Their order sets the file
        // offsets: a run starts where the lengths before it add up to.
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        std::vector<uint8_t> data;  // the file's bytes, sparse runs as zeros
        uint32_t attr = 0x20;
        // All ones stands for no valid length. Make then adds no such attribute, and the minimum
        // taken in Valid falls back to the file size.
        uint64_t validSize = ~uint64_t{0};
    };

    // Builds a new tree from the files and drops the previous one, so any SFileInfo pointer taken
    // earlier is dead after this call. The device bytes and the fixture's server carry over, which
    // lets a test run a second pass against blocks stored by the first.
    void Make(std::vector<File> files, uint64_t fsType = ite::kFsFat32) {
        if (tree != nullptr)
            tree->Destroy();
        tree = ite::ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        std::vector<Obj> objs;
        for (const File& f : files)
            objs.push_back(f.obj);
        fixture::Build(tree, objs, fsType);
        tree->totalClusters = kClusters;
        tree->totalSectors = uint64_t{kClusters} * 8;
        tree->ioDevice = &dev;
        tree->bitmap.Attach(env.mm, nullptr);
        // The bitmap is set up before the files are laid, since IncludeRange below marks their
        // clusters in it one run at a time.
        ASSERT_EQ(tree->bitmap.Init(kClusters, 4096, nullptr, nullptr), api::kOk);
        for (File& f : files) {
            if (f.obj.dir)
                continue;
            SFileInfo* info = tree->GetFInfo(f.obj.id);
            info->attr = f.attr;
            if (!f.runs.empty())
                fixture::AddRuns(tree, f.obj.id, f.runs);
            // The valid length lives in an attribute of its own, allocated from the tree and
            // linked into the file's chain, so files without one have no such record.
            if (f.validSize != ~uint64_t{0}) {
                auto* v = reinterpret_cast<ite::FAttrValidSize*>(
                    tree->AllocFAttrBuffer(ite::FATR_VALID_SIZE, 0));
                v->validSize = f.validSize;
                info->_AddFAttr(&v->hdr);
            }
            uint64_t at = 0;
            for (auto [lcn, n] : f.runs) {
                if (lcn != kHole) {
                    ASSERT_EQ(tree->bitmap.IncludeRange(lcn, n), api::kOk);
                    const uint64_t bytes = uint64_t{n} * kCluster;
                    // The second condition allows data shorter than its runs; the clusters past it
                    // then keep what the device held.
                    for (uint64_t i = 0; i < bytes && at + i < f.data.size(); ++i)
                        dev.bytes[uint64_t{lcn} * kCluster + i] = f.data[at + i];
                }
                // The offset moves on over holes as well. Without that, the bytes after a sparse
                // run would be taken from the wrong part of the data.
                at += uint64_t{n} * kCluster;
            }
        }
    }
    // A file of `data`, laid on the runs (the bytes past the data in the
    // last cluster hold garbage, which the pass must never see).
    File Plain(const char* name, uint64_t id, std::vector<uint8_t> data,
               std::vector<std::pair<uint32_t, uint32_t>> runs) {
        // The size is recorded before the vector is moved from, as a braced list is evaluated left
        // to right. It stays the true file size although the data grows to whole clusters below.
        File f{{name, id, fixture::kRootId, false, data.size(), 0}, runs, std::move(data)};
        uint64_t covered = 0;
        for (auto r : runs)
            covered += uint64_t{r.second} * kCluster;
        // The runs must cover the data, or this unsigned difference would wrap round to a huge
        // length. For odd.bin, two clusters are 8192 bytes, so 8192 - 5000 = 3192 bytes of garbage
        // follow the data.
        const auto junk = Random(covered - f.data.size(), uint32_t(id));
        f.data.insert(f.data.end(), junk.begin(), junk.end());
        f.data.resize(covered);
        uint64_t at = 0;
        for (auto [lcn, n] : runs) {
            // Sparse clusters read as zeros whatever the caller passed, so the bytes kept for
            // comparison are zeroed to match. This is how blocks 10 and 11 of big.bin, made from
            // random data, end up without ids.
            if (lcn == kHole)
                std::fill(f.data.begin() + at, f.data.begin() + at + uint64_t{n} * kCluster, 0);
            at += uint64_t{n} * kCluster;
        }
        return f;
    }
    // Gives the bytes that the expected ids are computed from: up to the file size or the valid
    // length, whichever is less. For part.bin that is 102700 of 204800 bytes.
    static std::vector<uint8_t> Valid(const File& f) {
        const uint64_t n = std::min<uint64_t>(f.obj.size, f.validSize);
        return std::vector<uint8_t>(f.data.begin(), f.data.begin() + n);
    }
    uint16_t Flags(uint64_t id) { return tree->GetFInfo(id)->flags; }
    // Looks at the first cluster of each stored run and skips holes. True means that all of these
    // are in use; false means that at least one has been freed, not that all have. A file made of
    // holes alone gives true.
    bool ClustersUsed(const File& f) {
        for (auto [lcn, n] : f.runs)
            if (lcn != kHole && !tree->bitmap.IsUsed(lcn))
                return false;
        return true;
    }

    // Members are destroyed in reverse order, so the services declared here outlive the device and
    // the server below.
    EngineServices env{false};
    api::ITime* clock = nullptr;
    MemDevice dev{uint64_t{kClusters} * kCluster, 512};
    UFileTree* tree = nullptr;
    FakeDedupServer server{kBlock, 4096};
};

TEST(DedupHelpers, NotzeroSizeCountsUnitsUpToTheLastNonZero) {
    // The expected size is in bytes and always a multiple of 512. For positions 100 and 2048 the
    // last one falls in unit 2048 / 512 = 4, so five units count, which is 2560 bytes.
    struct Case {
        size_t bytes;
        std::vector<size_t> nonZero;  // byte positions set to 1
        uint64_t want;
    } cases[] = {
        {511, {0}, 0},              // less than one unit
        {4096, {}, 0},              // all zero
        {4096, {0}, 512},           // first unit only
        {4096, {4095}, 4096},       // last byte
        {4096, {100, 2048}, 2560},  // trailing zero units left out
        {1000, {900}, 0},           // the unit past 512 is not whole
        {1536, {1024}, 1536},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d(c.bytes, 0);
        for (size_t p : c.nonZero)
            d[p] = 1;
        EXPECT_EQ(ite::GetNotzeroSize(nullptr, d.data(), c.bytes), c.want) << c.bytes;
    }
}

TEST(DedupHelpers, ListKeepsClusterOrderAndInsertionOrderOfEqualKeys) {
    EngineServices env{false};
    ite::SDedupList list(env.mm);
    std::mt19937 g(7);
    // Past two chunks and several index rebuilds; many equal keys.
    const uint32_t n = 9000;
    std::vector<std::pair<uint32_t, uint32_t>> added;
    // Keys are drawn from 3000 values for 9000 entries, so about three entries share a key. The
    // insertion number is kept in validSize, which makes the order among equal keys visible
    // afterwards.
    for (uint32_t i = 0; i < n; ++i) {
        ite::SFileList e{};
        e.firstCluster = g() % 3000;
        e.validSize = i;
        ASSERT_EQ(list.AddChain(&e), api::kOk);
        added.emplace_back(e.firstCluster, i);
    }
    EXPECT_EQ(list.Count(), n);
    EXPECT_EQ(list.Chunks(), 3u);
    EXPECT_TRUE(list.Check());
    // A stable sort by key alone is the model for the list: equal keys keep the order in which
    // they were added.
    std::stable_sort(added.begin(), added.end(), [](auto a, auto b) { return a.first < b.first; });
    size_t i = 0;
    for (ite::SFileList* e = list.First(); e != nullptr; e = list.Next(e), ++i) {
        // Stops the test if the list yields more entries than were added, before the index runs
        // past the vector. The count after the loop catches the opposite case, a walk that ends
        // early.
        ASSERT_LT(i, added.size());
        ASSERT_EQ(e->firstCluster, added[i].first) << i;
        ASSERT_EQ(e->validSize, added[i].second) << i;
    }
    EXPECT_EQ(i, n);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.First(), nullptr);
}

// The files of the main fixture: ids over runs, holes, trailing zeros, a
// valid length below the size, a zero file, a file without clusters.
class DedupFiles : public DedupTree {
public:
    // The files are made here but not laid on a tree; each test calls Make itself, after it has
    // registered the services it wants.
    void SetUp() override {
        DedupTree::SetUp();
        // 72 blocks of 64 KiB over three runs; blocks 10 and 11 a hole;
        // block 20's second half zeros.
        big = Plain("big.bin", 10, Random(72 * kBlock, 1), {{200, 160}, {kHole, 32}, {400, 960}});
        // Block 20 is changed after Plain has built the data and before Make copies it to the
        // device, so the device and the expected ids see the same zeros.
        std::fill(big.data.begin() + 20 * kBlock + kBlock / 2, big.data.begin() + 21 * kBlock, 0);
        // 5000 bytes, only bytes 4608-4999 not zero.
        auto small = std::vector<uint8_t>(5000, 0);
        // Byte 4608 opens unit 9, so the last non-zero unit is the tenth and the id must have a
        // length of 10 units from offset 0. The nine zero units in front are part of it, as only
        // trailing ones are cut.
        for (size_t i = 4608; i < 5000; ++i)
            small[i] = uint8_t(i);
        odd = Plain("odd.bin", 11, small, {{1400, 2}});
        // 200 KiB, 100 KiB + 300 bytes of them valid.
        part = Plain("part.bin", 12, Random(200 * 1024, 3), {{1500, 50}});
        // The random data goes on past this length, so a pass that read up to the file size would
        // give a longer second block and further ids, and the comparison would fail.
        part.validSize = 100 * 1024 + 300;
        zero = Plain("zero.bin", 13, std::vector<uint8_t>(3 * kBlock, 0), {{1600, 48}});
        hole = Plain("hole.bin", 14, std::vector<uint8_t>(kBlock, 0), {{kHole, 16}});
        files = {big, odd, part, zero, hole};
    }
    // Covers the three files that have ids. The zero file and the one without clusters have to be
    // checked by the tests on their own.
    void ExpectIds() {
        EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(10)), ExpectedIds(Valid(big), kBlock)));
        EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(11)), ExpectedIds(Valid(odd), kBlock)));
        EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(12)), ExpectedIds(Valid(part), kBlock)));
    }
    File big, odd, part, zero, hole;
    std::vector<File> files;
};

TEST_F(DedupFiles, IdsNameEachBlockAsItsBytesGiveThem) {
    Make(files);
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    ExpectIds();
    int records = 0;
    const auto ids = IdsOf(tree->GetFInfo(10), &records);
    // The runs hold 10 + 2 + 60 = 72 blocks, of which the two in the hole drop out. At 64 ids a
    // record the remaining 70 fill one record and put 6 in a second.
    EXPECT_EQ(ids.size(), 70u) << "two hole blocks have no id";
    EXPECT_EQ(records, 2) << "64 ids a record";
    const auto half = std::find_if(ids.begin(), ids.end(), [](const api::BlockID& id) {
        // The block is looked up by its offset, 20 * 128 = 2560 units, because the hole shifts the
        // indexes: block 20 is the nineteenth id.
        return id.Offset512() == 20 * kBlock / 512;
    });
    ASSERT_NE(half, ids.end());
    EXPECT_EQ(half->Length512(), kBlock / 2 / 512) << "trailing zero units left out";
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_LT(ids[i - 1].Offset512(), ids[i].Offset512());
    const auto oddIds = IdsOf(tree->GetFInfo(11));
    ASSERT_EQ(oddIds.size(), 1u);
    EXPECT_EQ(oddIds[0].Offset512(), 0u);
    EXPECT_EQ(oddIds[0].Length512(), 10u);
    const auto partIds = IdsOf(tree->GetFInfo(12));
    ASSERT_EQ(partIds.size(), 2u);
    // The second block has 102700 - 65536 = 37164 valid bytes, which is 72 whole units and 300
    // bytes more, so 73 units.
    EXPECT_EQ(partIds[1].Length512(), (36 * 1024 + 300 + 511) / 512);
    // The all-zero file: deduplicated with no ids; the clusterless one
    // stays marked only.
    EXPECT_TRUE(IdsOf(tree->GetFInfo(13)).empty());
    EXPECT_NE(Flags(13) & ite::kObjDeduped, 0);
    // The clusters of an all-zero file are freed like those of the others, though no id stands for
    // them: the absence of ids is itself what says that the blocks are zeros.
    EXPECT_FALSE(ClustersUsed(zero));
    EXPECT_EQ(Flags(14) & ite::kObjDeduped, 0);
    EXPECT_NE(Flags(14) & ite::kObjDedupMarked, 0);
    for (const File* f : {&big, &odd, &part}) {
        EXPECT_NE(Flags(f->obj.id) & ite::kObjDeduped, 0) << f->obj.name;
        EXPECT_FALSE(ClustersUsed(*f)) << f->obj.name;
    }
    EXPECT_EQ(tree->BmpType, 2u);
    // Four files are big, odd, part and zero; the file made of a hole alone is not counted.
    EXPECT_EQ(tree->processedFiles, 4u);
    // Every stored block is the bytes of its id.
    for (const api::BlockID& id : ids) {
        const auto* stored = server.Data(id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->size(), id.Length512() * 512u);
        EXPECT_EQ(
            std::memcmp(stored->data(), big.data.data() + id.Offset512() * 512, stored->size()), 0);
    }
    // The base holds 70 blocks of big.bin, one of odd.bin and two of part.bin.
    EXPECT_EQ(server.BlockCount(), 73u);
}

TEST_F(DedupFiles, SectorDiffHashesNameBlocksAsTheDedupPassDoes) {
    // The hashes of the sector diff and file sync over the same files.
    Make(files);
    // CalcHashes takes its service from the tree, not from an argument as FBDedupVolume does, so
    // it has to be set before the call.
    tree->dedupServer = static_cast<api::IFileBlockDedupServer*>(&server);
    ASSERT_EQ(tree->CalcHashes(0), api::kOk);
    ExpectIds();
    EXPECT_TRUE(IdsOf(tree->GetFInfo(13)).empty()) << "an all-zero file has no ids";
    // The ids are the same as those of a dedup pass, but nothing is put into the base.
    EXPECT_EQ(server.BlockCount(), 0u);
}

TEST_F(DedupFiles, WorkerGivesTheSameIdsAndCancelEndsThePassThreads) {
    StdThreadFactory threads;
    env.registry->SaveInterface(api::kSvcThreadFactory,
                                static_cast<api::IThreadFactory*>(&threads));
    Make(files);
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    EXPECT_GE(threads.threadsMade, 1);
    ExpectIds();
    // The worker state must be back at zero when the call returns, here and after a cancel, so no
    // worker is left running on buffers of the tree.
    EXPECT_EQ(tree->workerState.load(), 0u);

    // A break asked at a fill, with and without the worker.
    for (bool worker : {true, false}) {
        SCOPED_TRACE(worker ? "worker" : "no worker");
        env.registry->SaveInterface(api::kSvcThreadFactory,
                                    worker ? static_cast<api::IThreadFactory*>(&threads) : nullptr);
        BreakSink sink;
        // The break comes at the third poll, after the pass has begun, so what is tested is a pass
        // that is given up part way.
        sink.breakAt = 3;
        env.registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(&sink));
        // The fixture's server already holds these blocks from the pass above; a new one makes
        // this pass start from an empty base.
        FakeDedupServer fresh{kBlock, 4096};
        Make(files);
        tree->treeFlags2 |= ite::kDedupGoOnAfterErrors;  // a cancel ends the pass all the same
        EXPECT_EQ(tree->FBDedupVolume(&fresh, 0, 0, nullptr), api::kErrCancelled);
        // A cancelled pass leaves the bitmap type at 0, where a completed one that freed clusters
        // sets it to 2.
        EXPECT_EQ(tree->BmpType, 0u);
        EXPECT_EQ(tree->workerState.load(), 0u);
        // The sink is a local of the loop body, so it is taken out of the registry before it goes
        // out of scope.
        env.registry->SaveInterface(api::kSvcMessage, nullptr);
    }
}

TEST_F(DedupFiles, ReadAheadOfOneBlockAndOfSixteenReadTheSameBytesInFewReads) {
    // Two files whose runs touch: one read covers both.
    File a = Plain("a.bin", 20, Random(kBlock, 20), {{2000, 16}});
    File b = Plain("b.bin", 21, Random(kBlock, 21), {{2016, 16}});
    StdThreadFactory threads;
    env.registry->SaveInterface(api::kSvcThreadFactory,
                                static_cast<api::IThreadFactory*>(&threads));
    Make({a, b});
    // Reset after the tree is built, so that the count below belongs to the pass alone.
    dev.reads = 0;
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    // Two read-ahead hints, then one read for both runs.
    EXPECT_EQ(dev.reads, 3);
    EXPECT_EQ(dev.lastReadFlags, 0u);
    EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(20)), ExpectedIds(Valid(a), kBlock)));
    EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(21)), ExpectedIds(Valid(b), kBlock)));
}

TEST_F(DedupTree, WhichFilesAreTakenAndTheSkipCounters) {
    const auto data = Random(2 * kBlock, 5);
    struct Case {
        const char* name;
        uint32_t attr;
        uint64_t size;
        bool taken;
    };
    const Case cases[] = {
        {"plain.bin", 0x20, 2 * kBlock, true},
        {"enc.bin", 0x20 | ite::kAttrEncrypted, 2 * kBlock, false},
        {"inrec.bin", 0x20 | ite::kAttrInRecord, 2 * kBlock, false},
        {"tiny.bin", 0x20, 4095, false},
        {"cmp.bin", 0x20 | ite::kAttrCompressed, 2 * kBlock, false},  // flag 1 leaves it out
        {"rp.bin", 0x20 | ite::kAttrReparse, 2 * kBlock, false},
        {"PAGEFILE.SYS", 0x20, 2 * kBlock, false},
    };
    std::vector<File> files;
    uint64_t id = 30;
    uint32_t lcn = 100;
    for (const Case& c : cases) {
        // Each file gets 32 clusters, enough for the largest size of two blocks, and the next one
        // starts right after it, so no two files share clusters.
        File f = Plain(c.name, id++, std::vector<uint8_t>(data.begin(), data.begin() + c.size),
                       {{lcn, 32}});
        f.attr = c.attr;
        lcn += 32;
        files.push_back(f);
    }
    Make(files);
    ASSERT_EQ(tree->FBDedupVolume(&server, ite::kDedupSkipCompressed, 0, nullptr), api::kOk);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const File& f = files[i];
        EXPECT_EQ((Flags(f.obj.id) & ite::kObjDeduped) != 0, cases[i].taken) << cases[i].name;
        // Taken and freed go together: a file that is passed over must keep its clusters in use,
        // or its data would be missing from both the base and the copy.
        EXPECT_EQ(ClustersUsed(f), !cases[i].taken) << cases[i].name;
    }
    EXPECT_EQ(tree->skippedEncrypted, 1u);
    EXPECT_EQ(tree->skippedSmall, 2u);
    EXPECT_EQ(tree->skippedCompressed, 1u);
    EXPECT_EQ(tree->excludedFromDedup, 1u);
    EXPECT_EQ(tree->markedFiles, 1u);
}

// Sectors no fill holds (a run passed over after an error) are read
// straight from the device after two refills; a fill past the end of the
// list leaves its buffer empty.
TEST_F(DedupTree, ReadAheadFallsBackToTheDeviceForSectorsNoFillHolds) {
    File a = Plain("a.bin", 40, Random(kBlock, 4), {{100, 16}});
    Make({a});
    // This test runs no pass. It builds the list, one buffer and the read position by hand, the
    // way the read-ahead expects to find them, and then calls the reading methods directly.
    void* mem = env.mm->Malloc(sizeof(ite::SDedupList), 1u);
    tree->dedupList = new (mem) ite::SDedupList(env.mm);
    ite::SFileList e{};
    e.node = tree->GetNameNode(40);
    e.dataRun = tree->GetFInfo(40)->firstAttr;
    // The loop has no check for the end of the chain: it relies on Make having added a run record
    // for this file.
    while (e.dataRun->type != ite::FATR_DATA_EXT)
        e.dataRun = e.dataRun->next;
    e.validSize = kBlock;
    e.sectors = kBlock / 512;
    e.firstCluster = 100;
    ASSERT_EQ(tree->dedupList->AddChain(&e), api::kOk);
    ite::SPrefetchBuff& b = tree->prefetch[0];
    b.data = static_cast<uint8_t*>(env.mm->Malloc(kBlock + 4096, 1u));
    b.capacity = b.free = kBlock / 512;
    b.maxRuns = ite::SPrefetchBuff::kMaxRuns;
    // Reading and filling share one buffer here and there is no worker, so a refill happens inside
    // the read call itself.
    tree->readBuf = tree->fillBuf = &b;
    tree->curEntry = tree->dedupList->First();
    tree->curRecord = e.dataRun;

    std::vector<char> got(kBlock);
    // Cluster 100 starts at sector 100 * 8 = 800, so this asks for exactly the run in the list and
    // is served through a fill.
    ASSERT_EQ(tree->ReadFBlocks(800, got.data(), kBlock / 512), api::kOk);
    EXPECT_EQ(std::memcmp(got.data(), a.data.data(), kBlock), 0);
    const int reads = dev.reads;
    // Sector 4000 is in cluster 500, outside the only run, which covers clusters 100 to 115. The
    // refills come up empty, so the data has to come from the device.
    ASSERT_EQ(tree->ReadFBlocks(4000, got.data(), 8), api::kOk);
    EXPECT_EQ(std::memcmp(got.data(), &dev.bytes[4000 * 512], 8 * 512), 0);
    EXPECT_EQ(b.runCount, 0u);
    EXPECT_EQ(dev.reads, reads + 1) << "one direct read";
    // A later fill finds no run.
    ASSERT_EQ(tree->PrefetchDiskBlocks(&b), api::kOk);
    EXPECT_EQ(b.runCount, 0u);
    EXPECT_EQ(tree->curEntry, nullptr);
}

TEST_F(DedupTree, NothingEligibleLeavesTheBitmapAlone) {
    File tiny = Plain("tiny.bin", 40, Random(1000, 4), {{100, 1}});
    Make({tiny});
    // The count is taken after Make, which has marked the file's own cluster, so equality below
    // shows that the pass neither freed nor added one.
    const uint64_t used = tree->bitmap.Used();
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    EXPECT_EQ(tree->bitmap.Used(), used);
    EXPECT_EQ(tree->BmpType, 0u);
    EXPECT_EQ(server.putCalls, 0u);
}

TEST_F(DedupTree, NtfsRefusesSmallBlocksBeforeReading) {
    File f = Plain("f.bin", 40, Random(kBlock, 4), {{100, 16}});
    Make({f}, ite::kFsNtfs);
    // The same file is eligible with the fixture's 64 KiB blocks; here the block size alone is the
    // reason for the refusal. As it comes before the first read, clusters and ids are untouched.
    FakeDedupServer small{4096, 4096};
    dev.reads = 0;
    EXPECT_EQ(tree->FBDedupVolume(&small, 0, 0, nullptr), api::kErrInvalid);
    EXPECT_EQ(dev.reads, 0);
    EXPECT_TRUE(ClustersUsed(f));
    EXPECT_TRUE(IdsOf(tree->GetFInfo(40)).empty());
}

TEST_F(DedupTree, HashOnlyNamesBlocksWithoutStoringOrTouchingTheBitmap) {
    File f = Plain("f.bin", 40, Random(3 * kBlock, 4), {{100, 48}});
    Make({f});
    tree->dedupServer = static_cast<api::IFileBlockDedupServer*>(&server);
    ASSERT_EQ(tree->CalcHash(0), api::kOk);
    EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(40)), ExpectedIds(Valid(f), kBlock)));
    EXPECT_EQ(server.BlockCount(), 0u);
    EXPECT_EQ(server.putCalls, 0u);
    // The ids are recorded, but the file isn't flagged as deduplicated and its clusters stay in
    // use, since its data is not in the base and must still be copied.
    EXPECT_EQ(Flags(40) & ite::kObjDeduped, 0);
    EXPECT_TRUE(ClustersUsed(f));
    EXPECT_EQ(tree->BmpType, 0u);
    // A file that has its ids is not read again.
    const uint64_t calls = server.calcCalls;
    dev.reads = 0;
    ASSERT_EQ(tree->CalcHash(0), api::kOk);
    EXPECT_EQ(server.calcCalls, calls);
    EXPECT_EQ(dev.reads, 0);
    // Without a service nothing happens.
    tree->dedupServer = nullptr;
    EXPECT_EQ(tree->CalcHash(0), api::kOk);
}

TEST_F(DedupTree, ReadOnlyServiceLeavesFilesWithUnknownBlocksInTheCopy) {
    File known = Plain("known.bin", 40, Random(2 * kBlock, 4), {{100, 32}});
    File fresh = Plain("fresh.bin", 41, Random(2 * kBlock, 5), {{200, 32}});
    Make({known});
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    server.lookupOnly = true;
    // The new tree has no ids, while the server still holds the two blocks of known.bin from the
    // first pass. In lookup mode these are found, and those of fresh.bin are not.
    Make({known, fresh});
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    EXPECT_NE(Flags(40) & ite::kObjDeduped, 0);
    EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(40)), ExpectedIds(Valid(known), kBlock)));
    EXPECT_FALSE(ClustersUsed(known));
    EXPECT_EQ(Flags(41) & ite::kObjDeduped, 0);
    // A file is recorded whole or not at all: with a block unknown to the base it gets no ids and
    // keeps its clusters.
    EXPECT_TRUE(IdsOf(tree->GetFInfo(41)).empty());
    EXPECT_TRUE(ClustersUsed(fresh));
    EXPECT_EQ(server.BlockCount(), 2u);
}

TEST_F(DedupTree, AFailingFileEndsThePassUnlessFailuresMayBePassedOver) {
    File a = Plain("a.bin", 40, Random(2 * kBlock, 4), {{100, 32}});
    File b = Plain("b.bin", 41, Random(2 * kBlock, 5), {{200, 32}});
    for (bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "go on" : "stop");
        FakeDedupServer failing{kBlock, 4096};
        failing.failPutAfter = 0;  // the first file's first put fails
        // A new tree for each round, so flags and ids left by the round before can't affect this
        // one.
        Make({a, b});
        if (goOn)
            tree->treeFlags2 |= ite::kDedupGoOnAfterErrors;
        // Both rounds leave the files as they were; what differs is the result. With the flag set
        // the pass reports success, so the caller has to look at the files' flags to see which
        // were deduplicated.
        EXPECT_EQ(tree->FBDedupVolume(&failing, 0, 0, nullptr), goOn ? api::kOk : api::kErrWrite);
        EXPECT_EQ(Flags(40) & ite::kObjDeduped, 0);
        EXPECT_TRUE(ClustersUsed(a));
        EXPECT_TRUE(IdsOf(tree->GetFInfo(40)).empty());
        // The second file's puts fail too: nothing is recorded for it either.
        EXPECT_TRUE(ClustersUsed(b));
    }
}

TEST_F(DedupTree, QueryFindsEveryBlockOrTheFirstMissingOne) {
    File a = Plain("a.bin", 40, Random(2 * kBlock, 4), {{100, 32}});
    File b = Plain("b.bin", 41, Random(2 * kBlock, 5), {{200, 32}});
    Make({a, b});
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    EXPECT_EQ(tree->FBDedupQueryBlocks(&server, 0, nullptr), api::kOk);
    EXPECT_EQ(tree->FBDedupQueryBlocks(nullptr, 0, nullptr), api::kErrInvalid);
    // Removes the second block of b.bin from the base, so the full query has to get past a.bin and
    // the first block of b.bin before it finds one missing.
    server.Forget(IdsOf(tree->GetFInfo(41))[1]);
    EXPECT_EQ(tree->FBDedupQueryBlocks(&server, 0, nullptr), FakeDedupServer::kNotInBase);
    // Only the selected file: its blocks are all there.
    EXPECT_EQ(tree->FBDedupQueryBlocks(&server, 1, "/a.bin\0"), api::kOk);

    // The entry over a saved index.
    fixture::MemIndexFile index;
    // Saved after the pass, so the index carries the ids, and the queries below work from it
    // without the tree.
    ASSERT_EQ(tree->SaveIndexFile(&index, 2), api::kOk);
    env.registry->SaveInterface(api::kSvcDedupServer,
                                static_cast<api::IFileBlockDedupServer*>(&server));
    // The query reads the index from its current position, so the file is rewound before each one
    // that is to load it.
    index.Rewind();
    EXPECT_EQ(ite::ITE_FBDedupQueryBlocks(env.registry, &index, 0, nullptr, 0, nullptr),
              FakeDedupServer::kNotInBase);
    index.Rewind();
    EXPECT_EQ(ite::ITE_FBDedupQueryBlocks(env.registry, &index, 1, "/a.bin\0", 0, nullptr),
              api::kOk);
    EXPECT_EQ(ite::ITE_FBDedupQueryBlocks(env.registry, nullptr, 0, nullptr, 0, nullptr),
              api::kErrInvalid);
    // The entry takes its service from the registry; with none registered it refuses, even though
    // the index is valid.
    env.registry->SaveInterface(api::kSvcDedupServer, nullptr);
    EXPECT_EQ(ite::ITE_FBDedupQueryBlocks(env.registry, &index, 0, nullptr, 0, nullptr),
              api::kErrInvalid);
}

TEST_F(DedupTree, PathListLimitsThePassToTheFilesItSelects) {
    File a = Plain("a.bin", 40, Random(2 * kBlock, 4), {{100, 32}});
    File b = Plain("b.bin", 41, Random(2 * kBlock, 5), {{200, 32}});
    Make({a, b});
    // Both files would be taken without the list, so the untouched state of a.bin below is due to
    // the selection alone.
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 1, "/b.bin\0"), api::kOk);
    EXPECT_EQ(Flags(40) & ite::kObjDeduped, 0);
    EXPECT_NE(Flags(41) & ite::kObjDeduped, 0);
    EXPECT_TRUE(ClustersUsed(a));
}

// Compressed data is named as it reads, not as it is stored: a unit stored
// plain, a compressed one, a sparse one and a short compressed last one.
class DedupCompressed : public DedupTree {
public:
    // A compression unit of 16 clusters is 64 KiB, the same as a block, so each unit of the test
    // file corresponds to one block and one possible id.
    static constexpr uint32_t kUnit = 16 * kCluster;
    // Compresses one unit, writes it at the given cluster and returns how many clusters it takes,
    // rounded up. The caller needs that number to lay the runs.
    uint32_t Store(const std::vector<uint8_t>& plain, uint32_t lcn) {
        uint32_t space = 0;
        EXPECT_EQ(VOZD::NtfsGetCompressionWorkSpaceSize(1, &space), 0);
        std::vector<uint8_t> work(space), packed(plain.size() + 4096);
        uint32_t produced = 0;
        EXPECT_EQ(
            VOZD::NtfsCompressBuffer(env.mm, 1, plain.data(), uint32_t(plain.size()), packed.data(),
                                     uint32_t(packed.size()), &produced, work.data()),
            0);
        const uint32_t clusters = (produced + kCluster - 1) / kCluster;
        // A compressed unit is told by the sparse run that fills it up to 16 clusters, so the
        // packed data must leave at least one cluster over.
        EXPECT_LT(clusters, 16u);
        std::memset(&dev.bytes[uint64_t{lcn} * kCluster], 0, clusters * kCluster);
        std::memcpy(&dev.bytes[uint64_t{lcn} * kCluster], packed.data(), produced);
        return clusters;
    }
    static std::vector<uint8_t> Text(size_t n, int seed) {
        std::vector<uint8_t> v(n);
        // Runs of 13 equal letters make the data compress well, while raising every 97th byte by
        // one breaks the pattern. No byte is zero, so no unit at the end of a block is cut.
        for (size_t i = 0; i < n; ++i)
            v[i] = uint8_t("abcdefgh"[(i / 13 + seed) % 8] + (i % 97 == 0));
        return v;
    }
    // Builds the file; the runs are laid by hand, the device filled here.
    void MakeFile(bool corrupt) {
        const auto u0 = Random(kUnit, 9), u1 = Text(kUnit, 1), u3 = Text(5000, 2);
        plain.clear();
        plain.insert(plain.end(), u0.begin(), u0.end());
        plain.insert(plain.end(), u1.begin(), u1.end());
        // Resizing with zeros supplies the third unit, which is stored as a hole and must get no
        // id.
        plain.resize(3 * kUnit, 0);
        plain.insert(plain.end(), u3.begin(), u3.end());
        // Runs and data stay empty, so Make lays nothing on the device. The runs can't be given
        // yet, as their lengths depend on what Store returns.
        File f{{"cmp.bin", 50, fixture::kRootId, false, plain.size(), 0}, {}, {}};
        f.attr = 0x20 | ite::kAttrCompressed;
        Make({f});
        for (uint32_t i = 0; i < 16; ++i)
            std::memcpy(&dev.bytes[uint64_t{100 + i} * kCluster], u0.data() + i * kCluster,
                        kCluster);
        const uint32_t c1 = Store(u1, 200);
        const uint32_t c3 = Store(u3, 300);
        // The bytes are overwritten after compression and the run list stays correct, so the
        // failure must come from unpacking the data and not from finding it.
        if (corrupt) {
            dev.bytes[300 * kCluster + 2] = 0x01;
            dev.bytes[300 * kCluster + 3] = 0xFF;
            dev.bytes[300 * kCluster + 4] = 0xFF;
        }
        // Each unit adds up to 16 clusters: one plain run, a compressed run with its sparse rest,
        // a whole hole, and again a compressed run with its rest. The last one is filled up too,
        // though it holds just 5000 bytes.
        fixture::AddRuns(
            tree, 50,
            {{100, 16}, {200, c1}, {kHole, 16 - c1}, {kHole, 16}, {300, c3}, {kHole, 16 - c3}});
        // Marks the first cluster of each stored run, which is what the check on cluster 300
        // needs.
        for (uint32_t lcn : {100u, 200u, 300u})
            ASSERT_EQ(tree->bitmap.IncludeRange(lcn, 1), api::kOk);
    }
    std::vector<uint8_t> plain;
};

TEST_F(DedupCompressed, IdsNameTheDecompressedData) {
    MakeFile(false);
    ASSERT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kOk);
    // The plain data has four blocks, the third of them zero, so three ids are expected, at
    // offsets 0, 128 and 384. The last has 10 units for its 5000 bytes.
    EXPECT_TRUE(SameIds(IdsOf(tree->GetFInfo(50)), ExpectedIds(plain, kBlock)));
    EXPECT_NE(Flags(50) & ite::kObjDeduped, 0);
}

TEST_F(DedupCompressed, ACorruptUnitFailsTheFileAndKeepsItsData) {
    MakeFile(true);
    EXPECT_EQ(tree->FBDedupVolume(&server, 0, 0, nullptr), api::kErrRead);
    EXPECT_TRUE(IdsOf(tree->GetFInfo(50)).empty());
    EXPECT_EQ(Flags(50) & ite::kObjDeduped, 0);
    // The file's clusters must stay in use after the failure, so that its data still goes into the
    // copy as it is stored.
    EXPECT_TRUE(tree->bitmap.IsUsed(300));
}

}  // namespace
