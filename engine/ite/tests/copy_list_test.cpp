// The copy list: chain order and storage, run lists laid against each other,
// block-identity intervals, and the list made for two real NTFS volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "fixture_tree.h"
#include "ite/cmp_id.h"
#include "ite/copy_list.h"
#include "ite/file_mask.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"

namespace {

using testing_services::EngineServices;
using namespace ite;

constexpr uint32_t kNone = kNoCluster;

// Record chains made in the test: each record a FATR_DATA_EXT (the first)
// or FATR_EXT_NEXT with its runs.
class RunRecords {
public:
    using Run = std::pair<uint32_t, uint32_t>;
    // One vector of runs per record; `trailing` adds a record of another type
    // after them, which must end the runs.
    SRecordHeader* Make(const std::vector<std::vector<Run>>& records, bool trailing = false) {
        SRecordHeader* first = nullptr;
        SRecordHeader* prev = nullptr;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& runs = records[i];
            // A 16-byte header, 4 bytes of count and 8 bytes a run, rounded up to a multiple of 8.
            // One run makes 28 and so 32 bytes, two runs make 36 and so 40.
            const uint32_t size = (16 + 4 + 8 * static_cast<uint32_t>(runs.size()) + 7) & ~7u;
            auto* rec = Alloc(size);
            rec->type = i == 0 ? FATR_DATA_EXT : FATR_EXT_NEXT;
            rec->size = size;
            SClusterMap* map = GetAttrClusterMap(rec);
            map->count = static_cast<uint32_t>(runs.size());
            for (size_t r = 0; r < runs.size(); ++r) {
                map->runs[r].lcn = runs[r].first;
                map->runs[r].length = runs[r].second;
            }
            Link(&first, &prev, rec);
        }
        // The record put in between has type FATR_VALID_SIZE. A reader that merely looked for the
        // next FATR_EXT_NEXT would step over it and take up the stray run at cluster 5000.
        if (trailing) {
            auto* rec = Alloc(24);
            rec->type = FATR_VALID_SIZE;
            rec->size = 24;
            Link(&first, &prev, rec);
            // A continuation after it is not part of the stream.
            auto* more = Alloc(32);
            more->type = FATR_EXT_NEXT;
            more->size = 32;
            SClusterMap* map = GetAttrClusterMap(more);
            map->count = 1;
            map->runs[0] = {5000, 1};
            Link(&first, &prev, more);
        }
        return first;
    }
    // Storage in 64-bit words gives each record 8-byte alignment, and the zero fill leaves its
    // `next` null until Link sets it. When m_store grows, the inner vectors move but their buffers
    // stay where they are, so pointers handed out earlier remain valid.
    SRecordHeader* Alloc(uint32_t size) {
        m_store.emplace_back((size + 7) / 8 + 1, 0);
        return reinterpret_cast<SRecordHeader*>(m_store.back().data());
    }

private:
    // Appends at the tail. The first call finds no previous record and sets the head instead.
    static void Link(SRecordHeader** first, SRecordHeader** prev, SRecordHeader* rec) {
        if (*prev != nullptr) {
            (*prev)->next = rec;
        } else {
            *first = rec;
        }
        *prev = rec;
    }
    // Owns all records made. They live as long as this object, so chains from earlier cases of a
    // test stay readable while later ones are built.
    std::vector<std::vector<uint64_t>> m_store;
};

// (scls, soff, dcls, doff, sectors) of every chain in list order.
using ChainRow = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
// SCopyChain::len counts two for each 512-byte sector, hence the shift; 16 sectors are stored as
// 32. The low bit is dropped, so a row does not show it.
std::vector<ChainRow> Rows(SCopyList& list) {
    std::vector<ChainRow> out;
    for (SCopyChain* c = list.First(); c != nullptr; c = list.Next(c))
        out.emplace_back(c->scls, c->soff, c->dcls, c->doff, c->len >> 1);
    return out;
}

// Tests compare this with a value taken before the list was filled, to see how many blocks the
// list holds and whether it gives them back.
uint64_t InUse(EngineServices& env) {
    api::IMemoryManager::MemStat stat = {};
    env.mm->GetStat(&stat);
    return stat.bytesInUse;
}

// Both offsets stay 0, so the chain starts at a cluster boundary on either side. The length is
// doubled into the unit of `len`.
SCopyChain Chain(uint32_t scls, uint32_t dcls, uint32_t sectors) {
    SCopyChain c{};
    c.scls = scls;
    c.dcls = dcls;
    c.len = sectors * 2;
    return c;
}

class CopyListTest : public ::testing::Test {
public:
    // Declared before the list, and therefore destroyed after it. The list takes its memory from
    // this manager and needs it until its last block is returned.
    EngineServices env{false};
    SCopyList list;
    RunRecords records;
    void SetUp() override { list.Attach(env.mm, env.log); }
    void TearDown() override { list.Clear(); }
};

// --- Order and storage -----------------------------------------------------------

TEST_F(CopyListTest, KeepsTargetOrderAndInsertionOrderOfEqualKeysAcrossIndexAndBlockBoundaries) {
    const uint64_t base = InUse(env);
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    // A fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Few distinct keys, so that long runs of equal keys cross the index
    // entries; the source cluster carries the insertion number.
    std::vector<std::pair<uint32_t, uint32_t>> added;
    // Counts on both sides of 2048, at a full block (8191), one past it (8192) and one past two
    // full blocks (16383). The last count ends inside the third block.
    const uint32_t checkpoints[] = {2047, 2048, 2049, 8191, 8192, 16383, 20000};
    uint32_t next = 0;
    for (uint32_t target : checkpoints) {
        for (; next < target; ++next) {
            // Keys run from 1 to 300, so at 20000 chains about 67 share each key.
            const uint32_t key = 1 + rng() % 300;
            SCopyChain c = Chain(next, key, 8);
            ASSERT_EQ(list.AddCopyChain(&c), api::kOk);
            added.emplace_back(key, next);
        }
        SCOPED_TRACE(target);
        ASSERT_EQ(list.Count(), target);
        std::vector<std::pair<uint32_t, uint32_t>> want = added;
        // A stable sort by key alone keeps equal keys in the order they were added, which is
        // exactly the order the list has to give.
        std::stable_sort(want.begin(), want.end(),
                         [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (SCopyChain* c = list.First(); c != nullptr; c = list.Next(c))
            got.emplace_back(c->dcls, c->scls);
        ASSERT_EQ(got, want);
        // A block of 8191 chains is taken exactly when the count is a
        // multiple of 8191.
        const uint64_t blocks =
            (target + SCopyList::kChainsPerBlock - 1) / SCopyList::kChainsPerBlock;
        // The block count is rounded up: 8191 chains need 1 block, 8192 need 2, and both 16383 and
        // 20000 need 3. Nothing else may be allocated, since the difference has to match to the
        // byte.
        EXPECT_EQ(InUse(env) - base, blocks * SCopyList::kBlockBytes);
    }
    // Each chain is 8 sectors, so the sum is 81920000 bytes. The product is made in 64 bits
    // because the total is meant to go beyond what 32 bits hold.
    EXPECT_EQ(list.totalBytes, int64_t{20000} * 8 * 512);
    // The walk backwards agrees with the walk forwards.
    uint32_t back = 0;
    // The list is a ring through `chains`, which is the head and no chain itself. The walk back
    // starts at the last chain and stops when it meets the head again.
    for (SCopyChain* c = list.chains.prev; c != &list.chains; c = c->prev)
        ++back;
    EXPECT_EQ(back, 20000u);
    // Clear has to return all three blocks, and the list must then look like one that was never
    // filled.
    list.Clear();
    EXPECT_EQ(InUse(env), base);
    EXPECT_TRUE(env.Logged("SCopyList count=20000 num=3 size=786360"));
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.First(), nullptr);
}

TEST_F(CopyListTest, SortsBySourceWhenAskedAndInitEmptiesTheList) {
    const uint64_t base = InUse(env);
    ASSERT_EQ(list.Init(true, 512, 4096, 0, 0, 0, 0), api::kOk);
    // Target clusters fall as source clusters rise (10 goes to 990, 50 to 950). A list still
    // sorted by target would come out in the reverse order and fail the comparison.
    for (uint32_t s : {50u, 10u, 30u, 10u}) {
        SCopyChain c = Chain(s, 1000 - s, 1);
        ASSERT_EQ(list.AddCopyChain(&c), api::kOk);
    }
    EXPECT_EQ(Rows(list),
              (std::vector<ChainRow>{
                  {10, 0, 990, 0, 1}, {10, 0, 990, 0, 1}, {30, 0, 970, 0, 1}, {50, 0, 950, 0, 1}}));
    // A second Init without a Clear has to drop the old chains and free their block, or the memory
    // would be lost for good. The values given are kept as they are, a negative shift included.
    ASSERT_EQ(list.Init(false, 4096, 512, 63, 2048, -5, 1000), api::kOk);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.totalBytes, 0);
    EXPECT_EQ(InUse(env), base);
    EXPECT_EQ(list.srcReserved, 63u);
    EXPECT_EQ(list.dstReserved, 2048u);
    EXPECT_EQ(list.shift, -5);
    EXPECT_EQ(list.srcTotalSectors, 1000u);
    // Clusters that are not whole 512-byte units cannot be listed.
    EXPECT_EQ(list.Init(false, 1000, 4096, 0, 0, 0, 0), api::kErrInvalid);
    EXPECT_EQ(list.Init(false, 4096, 2500, 0, 0, 0, 0), api::kErrInvalid);
}

// Sixteen sectors at target cluster 10 cover clusters 10 and 11, so a next chain at 12 is fine and
// one at 11 is an error. Key 0 with 800 sectors would reach cluster 99, yet the chain at 5 is not
// counted against it. Four sectors fill no whole cluster, so a second chain in cluster 10 is no
// error either.
TEST_F(CopyListTest, CheckReportsOverlapsOnlyAgainstRealChains) {
    struct Case {
        const char* name;
        std::vector<SCopyChain> chains;
        uint32_t errors;
    };
    // Target clusters of 4 KiB: 8 sectors a cluster.
    const Case cases[] = {
        {"adjacent", {Chain(1, 10, 16), Chain(2, 12, 8), Chain(3, 13, 8)}, 0},
        {"overlap", {Chain(1, 10, 16), Chain(2, 11, 8)}, 1},
        {"zero keys set no end", {Chain(1, 0, 800), Chain(2, 5, 8)}, 0},
        {"part of a cluster", {Chain(1, 10, 4), Chain(2, 10, 4)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
        for (const SCopyChain& chain : c.chains)
            ASSERT_EQ(list.AddCopyChain(&chain), api::kOk);
        EXPECT_EQ(list.Check(), c.errors);
    }
    // Left by the overlap case: the earlier chain at cluster 10 with 16 sectors, then the one that
    // runs into it at cluster 11 with 8. The check line after it sums the two, 16 + 8 = 0x18
    // sectors.
    EXPECT_TRUE(env.Logged("SCopyList ERR pc=0xa pl=0x10 c=0xb l=0x8"));
    EXPECT_TRUE(env.Logged("SCopyList check 2 sect(512)=0x18"));
}

TEST(CopyListMemory, AChainBlockThatCannotBeHadIsOutOfMemory) {
    EngineServices env(false);
    api::ILimitedMManager* limited = nullptr;
    // The limit is lower than what one block of chains takes, so the very first chain added
    // already fails.
    ASSERT_EQ(env.mm->CreateMemoryManager(0, 100000, &limited), api::kOk);
    {
        // The scope makes the list go before the manager it is attached to is released.
        SCopyList list;
        list.Attach(limited, env.log);
        // Init succeeds under the limit, since a block is taken only with the first chain.
        ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
        SCopyChain c = Chain(1, 2, 8);
        EXPECT_EQ(list.AddCopyChain(&c), api::kErrNoMemory);
        // A failed add must leave no trace: the chain is neither counted nor linked.
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(list.First(), nullptr);
    }
    limited->Release();
}

// --- Run lists laid against each other ---------------------------------------------

struct LayoutCase {
    const char* name;
    uint64_t srcCluster;
    uint64_t dstCluster;
    std::vector<std::vector<RunRecords::Run>> src;
    std::vector<std::vector<RunRecords::Run>> dst;
    // Bytes of real data from the start of the stream. Beyond them the source's clusters hold
    // nothing worth copying.
    uint64_t valid;
    // Copies the whole allocation, whatever `valid` says.
    bool whole;
    std::vector<ChainRow> want;  // in target order
};

// Each case lays two run lists side by side from byte 0 and expects one chain for each stretch
// where both runs go on without a break. Rows are in target order, so a stretch from the middle of
// the file may come first.
TEST_F(CopyListTest, LaysSourceRunsAgainstTargetRuns) {
    // In the second case the source breaks after 8192 bytes and the target after 4096, so the
    // pieces are 100 to 400, 101 to 200 and 300 to 201. With 512-byte source clusters, three of
    // them fill sectors 0 to 2 of target cluster 50 and the next run goes on at sector 3. A valid
    // length of 5000 reaches into the second 4 KiB cluster, so two clusters, or 16 sectors, are
    // listed.
    const LayoutCase cases[] = {
        {"one run each",
         4096,
         4096,
         {{{100, 4}}},
         {{{200, 4}}},
         16384,
         false,
         {{100, 0, 200, 0, 32}}},
        {"cut at different places, one chain per overlap",
         4096,
         4096,
         {{{100, 2}, {300, 2}}},
         {{{400, 1}, {200, 3}}},
         16384,
         false,
         {{101, 0, 200, 0, 8}, {300, 0, 201, 0, 16}, {100, 0, 400, 0, 8}}},
        {"small source clusters into a large one",
         512,
         4096,
         {{{1000, 3}, {2000, 5}}},
         {{{50, 1}}},
         4096,
         false,
         {{1000, 0, 50, 0, 3}, {2000, 0, 50, 3, 5}}},
        {"large source cluster into small ones",
         4096,
         1024,
         {{{10, 2}}},
         {{{100, 3}, {200, 5}}},
         8192,
         false,
         {{10, 0, 100, 0, 6}, {10, 6, 200, 0, 10}}},
        {"valid length short: rest not copied",
         4096,
         4096,
         {{{100, 4}}},
         {{{200, 4}}},
         5000,
         false,
         {{100, 0, 200, 0, 16}}},
        {"valid length short, whole copy",
         4096,
         4096,
         {{{100, 4}}},
         {{{200, 4}}},
         5000,
         true,
         {{100, 0, 200, 0, 32}}},
        {"past the valid length at a run end: zeros",
         4096,
         4096,
         {{{100, 1}, {300, 3}}},
         {{{200, 4}}},
         4096,
         false,
         {{100, 0, 200, 0, 8}, {kNone, 0, 201, 0, 24}}},
        {"sparse source into allocated target: zeros",
         4096,
         4096,
         {{{kNone, 2}, {100, 2}}},
         {{{200, 4}}},
         16384,
         false,
         {{kNone, 0, 200, 0, 16}, {100, 0, 202, 0, 16}}},
        {"sparse on sparse adds nothing",
         4096,
         4096,
         {{{kNone, 2}, {100, 2}}},
         {{{kNone, 2}, {300, 2}}},
         16384,
         false,
         {{100, 0, 300, 0, 16}}},
        {"continuation records on both sides",
         4096,
         4096,
         {{{100, 1}}, {{110, 1}}, {{120, 2}}},
         {{{200, 2}}, {{300, 2}}},
         16384,
         false,
         {{100, 0, 200, 0, 8}, {110, 0, 201, 0, 8}, {120, 0, 300, 0, 16}}},
        {"zero-length runs are passed over",
         4096,
         4096,
         {{{7, 0}, {100, 2}}},
         {{{9, 0}, {200, 2}}},
         8192,
         false,
         {{100, 0, 200, 0, 16}}},
        {"target larger than the source",
         4096,
         4096,
         {{{100, 1}}},
         {{{200, 4}}},
         4096,
         false,
         {{100, 0, 200, 0, 8}}},
        {"source allocation beyond the target, past the valid length",
         4096,
         4096,
         {{{100, 8}}},
         {{{200, 2}}},
         8192,
         false,
         {{100, 0, 200, 0, 16}}},
    };
    // The data needs care at the valid length. When it falls inside a source run, the rest of that
    // run is left out. When it falls at the end of a run and another follows, the rest of the
    // target gets a chain without a source cluster, which means zeros. Target clusters beyond the
    // source's allocation get no chain at all.
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(list.Init(false, c.srcCluster, c.dstCluster, 0, 0, 0, 0), api::kOk);
        SFileInfo info{};
        info.id = 77;
        info.size = c.valid;
        bool changed = false;
        EXPECT_EQ(list.CopyAttribute(&info, records.Make(c.src), records.Make(c.dst), c.valid,
                                     c.whole, &changed, nullptr, nullptr, 0),
                  api::kOk);
        EXPECT_EQ(Rows(list), c.want);
        // The flag tells the caller whether the object's data will be touched, so it has to be set
        // exactly when a chain was added.
        EXPECT_EQ(changed, !c.want.empty());
        EXPECT_EQ(list.Check(), 0u);
    }
}

// The file has 0x90000 clusters, or 2.25 GiB. The first chain stops at 0x80000 clusters, which are
// 0x400000 sectors or 2 GiB, and the second takes the other 0x10000 clusters, or 0x80000 sectors.
// Both sides move on by the same 0x80000 clusters. No changed flag is passed, which CopyAttribute
// has to accept.
TEST_F(CopyListTest, ChainsAreCutAtTwoGigabytes) {
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    const uint32_t clusters = 0x90000;  // 2.25 GiB
    SFileInfo info{};
    info.size = uint64_t{clusters} * 4096;
    ASSERT_EQ(list.CopyAttribute(&info, records.Make({{{1000, clusters}}}),
                                 records.Make({{{5000, clusters}}}), info.size, false, nullptr,
                                 nullptr, nullptr, 0),
              api::kOk);
    EXPECT_EQ(Rows(list), (std::vector<ChainRow>{{1000, 0, 5000, 0, 0x400000},
                                                 {1000 + 0x80000, 0, 5000 + 0x80000, 0, 0x80000}}));
}

TEST_F(CopyListTest, ReservedSectorsAndShiftLeaveClusterNumbersAlone) {
    // The reserved sectors and the shift are kept in the list but not added to the chains. Whoever
    // moves the data has to add the reserved sectors, as ApplyChains does. Two 4 KiB clusters
    // against four of 2 KiB give one chain of 16 sectors.
    ASSERT_EQ(list.Init(false, 4096, 2048, 63, 2048, -100, 123456), api::kOk);
    SFileInfo info{};
    info.size = 8192;
    // With sectors before cluster 0, cluster 0 is an ordinary cluster.
    ASSERT_EQ(list.CopyAttribute(&info, records.Make({{{0, 2}}}), records.Make({{{0, 4}}}), 8192,
                                 false, nullptr, nullptr, nullptr, 0),
              api::kOk);
    EXPECT_EQ(Rows(list), (std::vector<ChainRow>{{0, 0, 0, 0, 16}}));
}

TEST_F(CopyListTest, BadRunsAreErrorsAndNeverChains) {
    struct Case {
        const char* name;
        std::vector<std::vector<RunRecords::Run>> src;
        std::vector<std::vector<RunRecords::Run>> dst;
        uint64_t valid;
        Result want;
    };
    const Case cases[] = {
        {"target sparse where the source has data",
         {{{100, 2}}},
         {{{kNone, 2}}},
         8192,
         api::kErrInvalid},
        {"source run at device sector 0", {{{0, 2}}}, {{{200, 2}}}, 8192, api::kErrBadData},
        {"target run at device sector 0", {{{100, 2}}}, {{{0, 2}}}, 8192, api::kErrBadData},
        {"source run past the source volume",
         {{{990, 20}}},
         {{{200, 20}}},
         81920,
         api::kErrBadData},
        {"target run past the target volume", {{{100, 2}}}, {{{1999, 2}}}, 8192, api::kErrBadData},
        {"run end beyond 32 bits",
         {{{0xFFFFFFF0u, 0x20}}},
         {{{200, 0x20}}},
         0x20000,
         api::kErrBadData},
        {"target ends before the valid data", {{{100, 4}}}, {{{200, 2}}}, 16384, api::kErrBadData},
        {"target ends before the source's next run",
         {{{100, 2}, {300, 2}}},
         {{{200, 2}}},
         16384,
         api::kErrBadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No sectors are reserved on either side, so cluster 0 would be sector 0 of the device.
        // That is why a run there is bad data here.
        ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
        // Source clusters end at 1000 and target clusters at 2000. The run 990 + 20 ends at 1010
        // and 1999 + 2 ends at 2001, so both are refused. The sum 0xFFFFFFF0 + 0x20 would wrap to
        // 0x10 in 32 bits and look as if it were within bounds, so the end must be taken in more
        // bits.
        list.SetBounds(1000, 2000);
        SFileInfo info{};
        info.size = c.valid;
        EXPECT_EQ(list.CopyAttribute(&info, records.Make(c.src), records.Make(c.dst), c.valid,
                                     false, nullptr, nullptr, nullptr, 0),
                  c.want);
        // An error may come after some good chains were added, so the list need not be empty. What
        // is in it must still name real clusters: no cluster 0, and no source end past the bound,
        // with 8 sectors to a cluster.
        for (const ChainRow& row : Rows(list)) {
            EXPECT_NE(std::get<0>(row), 0u);
            EXPECT_NE(std::get<2>(row), 0u);
            EXPECT_LE(std::get<0>(row) + std::get<4>(row) / 8, 1000u);
        }
    }
}

TEST_F(CopyListTest, RecordsThatDoNotHoldTheirRunsAreErrors) {
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    SFileInfo info{};
    info.size = 8192;
    SRecordHeader* src = records.Make({{{100, 2}}});
    // A thousand runs would need 8000 bytes, while the record has 32. The count has to be held
    // against the record's size before the runs are read, or the reader would run into other
    // memory.
    GetAttrClusterMap(src)->count = 1000;  // more runs than the record holds
    EXPECT_EQ(list.CopyAttribute(&info, src, records.Make({{{200, 2}}}), 8192, false, nullptr,
                                 nullptr, nullptr, 0),
              api::kErrBadData);
    EXPECT_EQ(list.Count(), 0u);
}

// The target has three clusters to spare, so a stray run wrongly taken up would find room and show
// as another chain.
TEST_F(CopyListTest, OnlyContinuationRecordsContinueARunList) {
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    SFileInfo info{};
    info.size = 4096;
    // The stray continuation after another record would add cluster 5000.
    ASSERT_EQ(
        list.CopyAttribute(&info, records.Make({{{100, 1}}}, true), records.Make({{{200, 4}}}),
                           4096, false, nullptr, nullptr, nullptr, 0),
        api::kOk);
    EXPECT_EQ(Rows(list), (std::vector<ChainRow>{{100, 0, 200, 0, 8}}));
}

// The source record is there but its count is 0, which is different from having no record. This is
// no error: it is logged, nothing is listed and the changed flag stays as it was.
TEST_F(CopyListTest, AnEmptyMapAddsNothing) {
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    SFileInfo info{};
    bool changed = false;
    EXPECT_EQ(list.CopyAttribute(&info, records.Make({{}}), records.Make({{{200, 4}}}), 4096, false,
                                 &changed, nullptr, nullptr, 0),
              api::kOk);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(env.Logged("CopyAttribute empty MAP"));
}

// --- Block identities ------------------------------------------------------------

// Block-id records over blocks of `blockSectors`: one id per listed block
// (its number and a content tag), `perRecord` ids to a record, with another
// record between them.
class IdRecords {
public:
    const FAttrBlockId* Make(const std::vector<std::pair<uint64_t, uint32_t>>& ids,
                             uint32_t blockSectors, uint32_t perRecord = kMaxIdsPerRecord) {
        SRecordHeader* first = nullptr;
        SRecordHeader* prev = nullptr;
        // Each turn makes one record of up to perRecord ids, the last one taking what is left.
        // With no ids there is no turn, and the result is null.
        for (size_t at = 0; at < ids.size(); at += perRecord) {
            const size_t n = std::min<size_t>(perRecord, ids.size() - at);
            // The ids start 20 bytes in and take 32 bytes each, rounded up to a multiple of 8.
            // Three ids make 116 and so 120 bytes.
            const uint32_t size = (20 + 32 * static_cast<uint32_t>(n) + 7) & ~7u;
            auto* rec = Alloc(size);
            rec->type = FATR_BLOCKID;
            rec->size = size;
            reinterpret_cast<FAttrBlockId*>(rec)->count = static_cast<uint32_t>(n);
            for (size_t i = 0; i < n; ++i) {
                SBlockIdEntry e{};
                // The low 48 bits hold the block's first sector, the top 16 its length in sectors.
                // Block 2 with 16 sectors to a block gives 32 in the low part and 16 in the high
                // part.
                e.words[0] = ids[at + i].first * blockSectors | (uint64_t{blockSectors} << 48);
                // The tag stands for the content: the same block with the same tag gives the same
                // entry in both lists, as the other words stay 0.
                e.words[1] = ids[at + i].second;
                // Byte offset 20 is not a multiple of 8, so the entry is copied in and not
                // assigned through a pointer to 64-bit words.
                std::memcpy(reinterpret_cast<uint8_t*>(rec) + 20 + 32 * i, &e, sizeof e);
            }
            // A foreign record goes between any two id records. Unlike a run list, which ends at
            // such a record, the list of ids has to go on behind it.
            if (prev != nullptr) {
                auto* other = Alloc(24);
                other->type = FATR_VALID_SIZE;
                other->size = 24;
                prev->next = other;
                other->next = rec;
            } else {
                first = rec;
            }
            prev = rec;
        }
        return reinterpret_cast<const FAttrBlockId*>(first);
    }

private:
    // As in RunRecords, the records are zeroed, aligned to 8 bytes and owned by this object, so
    // the pointers Make returns are good while it lives.
    SRecordHeader* Alloc(uint32_t size) {
        m_store.emplace_back((size + 7) / 8 + 1, 0);
        return reinterpret_cast<SRecordHeader*>(m_store.back().data());
    }
    std::vector<std::vector<uint64_t>> m_store;
};

// One list has three ids to a record and the other two, so the equal run over blocks 2 to 4
// crosses a record boundary in each, and at different blocks. It must still come back as one
// interval.
TEST(CmpIdTest, FindsTheFirstRunOfEqualBlocksInsideTheWindow) {
    IdRecords ids;
    constexpr uint32_t kBs = 16;  // 8 KiB blocks
    constexpr uint64_t kB = kBs * 512;
    // Blocks 0-9; equal at 2-4 and 7; block 6 missing from the second list,
    // block 8 missing from both.
    const FAttrBlockId* a =
        ids.Make({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {9, 9}}, kBs, 3);
    const FAttrBlockId* b =
        ids.Make({{0, 9}, {1, 9}, {2, 3}, {3, 4}, {4, 5}, {5, 9}, {7, 8}, {9, 8}}, kBs, 2);
    struct Case {
        const char* name;
        // Starts and lengths are in bytes and need not fall on blocks. The result is the part of
        // an equal run inside the window: a window of 3 blocks and 1024 bytes from 0 gives the
        // interval from 16384 with 8192 + 1024 = 9216 bytes.
        uint64_t start;
        uint64_t length;
        int found;
        uint64_t outStart;
        uint64_t outLength;
    };
    const Case cases[] = {
        {"whole file", 0, 10 * kB, 1, 2 * kB, 3 * kB},
        {"from inside the run", 3 * kB, 7 * kB, 1, 3 * kB, 2 * kB},
        {"start inside a block", 3 * kB + 512, kB, 1, 3 * kB + 512, kB},
        {"window ends inside the run", 0, 3 * kB + 1024, 1, 2 * kB, kB + 1024},
        {"a block one list lacks is not equal", 5 * kB, 2 * kB, 0, 0, 0},
        {"after the gap", 5 * kB, 5 * kB, 1, 7 * kB, kB},
        {"lacking in both, and differing", 8 * kB, 2 * kB, 0, 0, 0},
        {"past both lists", 10 * kB, 4 * kB, 0, 0, 0},
        {"back to the start again", 0, 4 * kB, 1, 2 * kB, 2 * kB},
    };
    // A single object answers all the cases in turn, so whatever place it keeps between calls must
    // not matter. The last case asks from 0 again after one past the end of both lists.
    CmpId cmp(a, b, kBs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t s = 99;
        uint64_t l = 99;
        // The outputs are looked at only when something was found; for 0 the test makes no demand
        // on them.
        EXPECT_EQ(cmp.GetSameInterval(c.start, c.length, &s, &l), c.found);
        if (c.found != 0) {
            EXPECT_EQ(s, c.outStart);
            EXPECT_EQ(l, c.outLength);
        }
    }
}

TEST(CmpIdTest, WithoutIdentitiesOrBlockSizeNothingIsEqual) {
    IdRecords ids;
    const FAttrBlockId* a = ids.Make({{0, 1}, {1, 2}}, 16);
    const FAttrBlockId* b = ids.Make({{0, 1}, {1, 2}}, 16);
    uint64_t s = 0;
    uint64_t l = 0;
    // A missing list or a block size of 0 makes nothing equal, so all data would be copied. The
    // last call shows that the same lists do match when complete: two blocks of 16 sectors are
    // 16384 bytes.
    EXPECT_EQ(CmpId(nullptr, b, 16).GetSameInterval(0, 16384, &s, &l), 0);
    EXPECT_EQ(CmpId(a, nullptr, 16).GetSameInterval(0, 16384, &s, &l), 0);
    EXPECT_EQ(CmpId(a, b, 0).GetSameInterval(0, 16384, &s, &l), 0);
    EXPECT_EQ(CmpId(a, b, 16).GetSameInterval(0, 16384, &s, &l), 1);
    EXPECT_EQ(l, 16384u);
}

// A block of 8 KiB is two clusters, so blocks 1 and 2 cover clusters 2 to 5 of the file. What is
// left is clusters 0 and 1 (from 100) and 6 and 7 (from 106), each 16 sectors.
TEST_F(CopyListTest, RangesWithEqualIdentitiesGetNoChains) {
    IdRecords ids;
    // Eight 4 KiB clusters, dedup blocks of 8 KiB: blocks 1 and 2 agree.
    const FAttrBlockId* ref = ids.Make({{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 16);
    const FAttrBlockId* dst = ids.Make({{0, 9}, {1, 2}, {2, 3}, {3, 9}}, 16);
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    SFileInfo info{};
    info.size = 32768;
    bool changed = false;
    ASSERT_EQ(list.CopyAttribute(&info, records.Make({{{100, 8}}}), records.Make({{{200, 8}}}),
                                 32768, false, &changed, ref, dst, 8192),
              api::kOk);
    EXPECT_EQ(Rows(list), (std::vector<ChainRow>{{100, 0, 200, 0, 16}, {106, 0, 206, 0, 16}}));
    EXPECT_TRUE(changed);

    // All equal: nothing to copy and the object is not changed.
    const FAttrBlockId* same = ids.Make({{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 16);
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    // Reset by hand, because the call before left it true and CopyAttribute is expected to leave
    // it alone when it lists nothing.
    changed = false;
    ASSERT_EQ(list.CopyAttribute(&info, records.Make({{{100, 8}}}), records.Make({{{200, 8}}}),
                                 32768, false, &changed, ref, same, 8192),
              api::kOk);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_FALSE(changed);
}

// --- A list for two real volumes ----------------------------------------------

using plat::testing::Quote;

// A failing command is recorded with its output but does not stop the test. Callers therefore
// check HasFailure() before they go on with what the commands should have made.
int Sh(const std::string& command, std::string* out = nullptr) {
    std::string text;
    const int rc = plat::testing::RunShell(command, &text);
    if (out != nullptr)
        *out = text;
    if (rc != 0)
        ADD_FAILURE() << command << "\n" << text;
    return rc;
}

// Moves the listed ranges by hand, image file to image file, as the data
// copy would: so the list alone decides what the target files hold.
void ApplyChains(SCopyList& list, const std::string& from, const std::string& to) {
    // Opened for reading as well as writing, since opening for writing alone would cut the image
    // to length 0.
    std::fstream in(from, std::ios::in | std::ios::binary);
    std::fstream out(to, std::ios::in | std::ios::out | std::ios::binary);
    // An ASSERT leaves only this function, so the caller has to look at HasFailure() afterwards.
    ASSERT_TRUE(in && out);
    for (SCopyChain* c = list.First(); c != nullptr; c = list.Next(c)) {
        // Filled with zeros at first. A chain without a source cluster skips the read, and these
        // zeros are what it writes.
        std::string bytes(c->Bytes(), '\0');
        if (c->scls != kNoCluster) {
            in.seekg(static_cast<std::streamoff>(list.srcReserved * 512ull +
                                                 c->scls * list.srcClusterSize + c->soff * 512ull));
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(in) << "chain from cluster " << c->scls;
        }
        // Bytes before cluster 0, then whole clusters, then sectors within the cluster. With 100
        // reserved sectors, clusters of 1 KiB, cluster 10 and offset 1 the place is 51200 + 10240
        // + 512 = 61952.
        out.seekp(static_cast<std::streamoff>(list.dstReserved * 512ull +
                                              c->dcls * list.dstClusterSize + c->doff * 512ull));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out);
    }
}

// Gives the same moment on each call. It is a member of the fixture that uses it, so Destroy must
// not free it.
class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// Destroys the trees on each way out of a test, including the early return of a failed ASSERT. The
// target's tree goes first, and its pointer is cleared so that the source tree no longer refers to
// it when its own turn comes.
class TreeOwner {
public:
    explicit TreeOwner(UFileTree* t) : tree(t) {}
    ~TreeOwner() {
        if (tree == nullptr)
            return;
        if (tree->dstTree != nullptr) {
            tree->dstTree->Destroy();
            tree->dstTree = nullptr;
        }
        tree->Destroy();
    }
    // A copy would destroy the same tree a second time.
    TreeOwner(const TreeOwner&) = delete;
    TreeOwner& operator=(const TreeOwner&) = delete;
    UFileTree* tree;
};

// Source files made by ntfscp on a volume of 4 KiB clusters; the same names
// with other content of the same sizes on a target of 1 KiB clusters, a
// fragmented one among them. (Named streams are left out: the scan keeps no
// runs for them yet.)
class GenCopyListNtfs : public ::testing::Test {
public:
    void SetUp() override {
        if (const std::string missing = plat::testing::MissingTool(
                {"mkntfs", "ntfscp", "ntfscat", "ntfsfallocate", "ntfsfix", "sha256sum"});
            !missing.empty()) {
            ORV_TOOL_MISSING("needs " + missing);
        }
        // The steps are joined by &&, so the first one that fails ends the command and is reported
        // by Sh.
        std::string cmd = "truncate -s 64M " + Quote(src) + " && mkntfs -q -F -Q -c 4096 " +
                          Quote(src) + " >/dev/null 2>&1 && truncate -s 96M " + Quote(dst) +
                          " && mkntfs -q -F -Q -c 1024 " + Quote(dst) + " >/dev/null 2>&1";
        // The target's /frag is fragmented: grown in steps beside another file.
        cmd += " && head -c 65536 /dev/zero > " + Quote(tmp) + " && ntfscp -q -f " + Quote(dst) +
               " " + Quote(tmp) + " /frag && ntfscp -q -f " + Quote(dst) + " " + Quote(tmp) +
               " /spacer";
        // Both files start with 64 KiB and then grow in turn by 64 KiB, so that one takes the
        // space behind the other. After seven steps /frag has 512 KiB, the size listed for it in
        // `files`, and the random data written later fits its scattered runs.
        for (int at = 1; at < 8; ++at)
            cmd += " && ntfsfallocate -f -o " + std::to_string(at * 65536) + " -l 65536 " +
                   Quote(dst) + " /frag >/dev/null 2>&1 && ntfsfallocate -f -o " +
                   std::to_string(at * 65536) + " -l 65536 " + Quote(dst) +
                   " /spacer >/dev/null 2>&1";
        Sh(cmd);
        for (const std::string& img : {src, dst}) {
            for (const auto& [path, size] : files) {
                // A name may carry a stream after a colon. Without one, find gives npos and
                // substr(0, npos) is the whole path, which is the case for all the names now
                // listed.
                const size_t colon = path.find(':');
                const std::string stream =
                    colon != std::string::npos ? " -N " + path.substr(colon + 1) : "";
                // Fresh random bytes for each file on each image: sizes are the same on both
                // sides, contents are not.
                Sh("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(tmp) +
                   " && ntfscp -q -f" + stream + " " + Quote(img) + " " + Quote(tmp) + " " +
                   Quote(path.substr(0, colon)));
            }
        }
        env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
    }
    // `clock` is declared after `env` and so is destroyed before it. The registry must have let go
    // of the pointer by then.
    void TearDown() override { env.registry->SaveInterface(api::kSvcTime, nullptr); }

    // SHA-256 of every file and stream, as ntfscat reads them.
    std::map<std::string, std::string> Sums(const std::string& img) {
        // The value is the text sha256sum prints, which is enough to compare, as each sum is made
        // from standard input in the same way.
        std::map<std::string, std::string> out;
        for (const auto& [path, size] : files) {
            const size_t colon = path.find(':');
            const std::string stream =
                colon != std::string::npos ? " -a 0x80 -n " + path.substr(colon + 1) : "";
            std::string sum;
            Sh("ntfscat -f" + stream + " " + Quote(img) + " " + Quote(path.substr(0, colon)) +
                   " | sha256sum",
               &sum);
            out[path] = sum;
        }
        return out;
    }

    // The image paths are built from `dir` by their initialisers, so it has to be declared before
    // them.
    plat::testing::TempDir dir;
    const std::string src = dir / "src.img";
    const std::string dst = dir / "dst.img";
    const std::string tmp = dir / "data";
    // The sizes matter: 300000 ends inside a cluster on both volumes, 32768 is exactly 8 source
    // clusters, and 200 bytes stay inside the file record and have no clusters to list.
    const std::map<std::string, uint64_t> files = {
        {"/a", 300000},      {"/frag", 512 * 1024},    {"/small", 200},
        {"/even", 4096 * 8}, {"/PAGEFILE.SYS", 65536},
    };
    EngineServices env{false};
    FixedTime clock;
};

// The list, applied by hand, makes every selected target file and stream
// read as its source; the paging file, an unselected file and the file held
// in its record get no chains.
TEST_F(GenCopyListNtfs, ListMakesTargetFilesReadAsTheSource) {
    // Stops here if SetUp could not make the images, since the Sh failures in it do not end the
    // test by themselves.
    ASSERT_FALSE(HasFailure());
    const auto before = Sums(src);
    const auto targetBefore = Sums(dst);
    // If the two already agreed, the comparison at the end would prove nothing.
    ASSERT_NE(before.at("/a"), targetBefore.at("/a"));
    {
        testing_dev::FileDevice srcDev(src, testing_dev::FileDevice::Options{512, true, false});
        testing_dev::FileDevice dstDev(dst, testing_dev::FileDevice::Options{512, false, false});
        ASSERT_TRUE(srcDev.ok() && dstDev.ok());
        // Declared after the devices and so destroyed before them, while both volumes can still be
        // reached.
        TreeOwner owner(ITE_GetFileTree(env.mm, env.registry));
        UFileTree* tree = owner.tree;
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(tree->Init(&srcDev, nullptr, false), api::kOk);
        ASSERT_EQ(tree->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk) << env.Lines();
        // The change marking selects what is compared: here all but /even.
        tree->ForEachObject([](NameNode* n) {
            n->info->flags |= kObjSelected;
            return api::kOk;
        });
        NameNode* even = tree->FindNameNode(&tree->rootNode, 1, "even", false, false, true);
        ASSERT_NE(even, nullptr);
        even->info->flags &= ~kObjSelected;
        ASSERT_EQ(tree->GenCopyList(&dstDev, 1, nullptr, nullptr, nullptr, false, nullptr, false,
                                    nullptr),
                  api::kOk)
            << env.Lines();
        SCopyList& list = tree->copyList;
        EXPECT_EQ(list.srcClusterSize, 4096u);
        EXPECT_EQ(list.dstClusterSize, 1024u);
        EXPECT_EQ(list.Check(), 0u);
        ASSERT_GT(list.Count(), 3u);
        uint32_t prev = 0;
        for (SCopyChain* c = list.First(); c != nullptr; c = list.Next(c)) {
            // Chains must come in rising target order, so that the writes go forward over the
            // disk.
            EXPECT_LE(prev, c->dcls);
            prev = c->dcls;
        }
        // /a up to the end of its target clusters, /frag whole.
        EXPECT_EQ(list.totalBytes, int64_t{(300000 + 1023) / 1024 * 1024 + 512 * 1024});
        EXPECT_TRUE(env.Logged("CopyList size 0x"));
        // The target's tree stays for the data copy, its volume closed.
        ASSERT_NE(tree->dstTree, nullptr);
        EXPECT_EQ(tree->dstTree->fs, nullptr);
        EXPECT_EQ(tree->dstDevice, &dstDev);
        EXPECT_EQ(tree->dstSupport, 0x575u);
        // Done while the list still exists, as it belongs to the tree that goes at the end of this
        // block.
        ApplyChains(list, src, dst);
    }
    ASSERT_FALSE(HasFailure());
    // The target's own sums from before are as important as the source's: they show that a file
    // without chains was not touched by the chains of its neighbours.
    const auto after = Sums(dst);
    for (const auto& [path, sum] : after) {
        SCOPED_TRACE(path);
        if (path == "/PAGEFILE.SYS") {
            EXPECT_EQ(sum, targetBefore.at(path)) << "paging file data is never copied";
        } else if (path == "/even") {
            EXPECT_EQ(sum, targetBefore.at(path)) << "not selected for comparison";
        } else if (path == "/small") {
            EXPECT_EQ(sum, targetBefore.at(path)) << "data in the record is not listed";
        } else {
            EXPECT_EQ(sum, before.at(path));
        }
    }
    // With -n ntfsfix writes nothing. A failing exit code would mean that the chains had hit
    // something other than file data.
    Sh("ntfsfix -n " + Quote(dst) + " >/dev/null");
}

TEST_F(GenCopyListNtfs, StartPathsAndRefusals) {
    ASSERT_FALSE(HasFailure());
    testing_dev::FileDevice srcDev(src, testing_dev::FileDevice::Options{512, true, false});
    testing_dev::FileDevice dstDev(dst, testing_dev::FileDevice::Options{512, false, false});
    ASSERT_TRUE(srcDev.ok() && dstDev.ok());
    struct Case {
        const char* name;
        bool target;
        const char* sourcePath;
        const char* targetPath;
        bool reference;
        Result want;
        const char* include = nullptr;
        // Compared only when `want` is kOk; a refused call leaves it at 0.
        int64_t bytes = 0;  // listed, when it succeeds
        bool index = false;
    };
    // /even is marked here as well, so a full list has 824320 + 32768 = 857088 bytes. The
    // reference case must reach the same sum: without identities no range can be shown to be
    // equal, and so none may be left out.
    const Case cases[] = {
        {"no target", false, nullptr, nullptr, false, api::kErrInvalid},
        {"target path names a file", true, nullptr, "/a", false, api::kErrBadValue},
        {"source path names a file", true, "/frag", nullptr, false, api::kErrBadValue},
        {"target path names nothing", true, nullptr, "/nowhere", false, api::kErrBadValue},
        {"reference tree without identities: everything is still listed", true, nullptr, nullptr,
         true, api::kOk, nullptr, (300000 + 1023) / 1024 * 1024 + 512 * 1024 + 4096 * 8},
        {"root paths", true, "/", "/", false, api::kOk, nullptr,
         (300000 + 1023) / 1024 * 1024 + 512 * 1024 + 4096 * 8},
        {"include list: only what it names", true, nullptr, nullptr, false, api::kOk, "/a\0",
         (300000 + 1023) / 1024 * 1024},
        {"the target's tree saved into an index file", true, nullptr, nullptr, false, api::kOk,
         "/a\0", (300000 + 1023) / 1024 * 1024, true},
    };
    // Each case scans the source into a new tree, so no list or target tree from the case before
    // has a part in the result. No chains are applied, and the images stay the same throughout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the tree, so that it outlives the tree it is passed to.
        fixture::MemIndexFile index;
        TreeOwner owner(ITE_GetFileTree(env.mm, env.registry));
        UFileTree* tree = owner.tree;
        ASSERT_EQ(tree->Init(&srcDev, nullptr, false), api::kOk);
        ASSERT_EQ(tree->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk);
        tree->ForEachObject([](NameNode* n) {
            n->info->flags |= kObjSelected;
            return api::kOk;
        });
        // For the reference case the source tree itself is passed, as a tree at hand that has no
        // block ids.
        EXPECT_EQ(tree->GenCopyList(c.target ? &dstDev : nullptr, 1, c.sourcePath, c.targetPath,
                                    c.include, false, c.index ? &index : nullptr, false,
                                    c.reference ? tree : nullptr),
                  c.want);
        if (c.want == api::kOk) {
            EXPECT_EQ(tree->copyList.totalBytes, c.bytes);
            // The index must have the target's tree in it when a file was passed, and must stay
            // without it when none was.
            EXPECT_EQ(index.Find("Pfn:") >= 0, c.index);
        }
    }
}

// The same files toward a FAT32 target made by mkfs.fat and mcopy: its
// clusters start after the reserved sectors and the tables, so every chain
// lands there only through the target's sectors before cluster 0.
TEST_F(GenCopyListNtfs, ToFat32ThroughItsReservedSectors) {
    ASSERT_FALSE(HasFailure());
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mtype", "fsck.fat");
    const std::string fat = dir / "fat.img";
    // Two sectors to a cluster make 1 KiB clusters, smaller than the source's 4 KiB, so one source
    // cluster is spread over four on the target.
    Sh("truncate -s 80M " + Quote(fat) + " && mkfs.fat -F 32 -s 2 " + Quote(fat) + " >/dev/null");
    for (const auto& [path, size] : files) {
        Sh("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(tmp) + " && mcopy -i " +
           Quote(fat) + " " + Quote(tmp) + " ::" + Quote(path));
    }
    ASSERT_FALSE(HasFailure());
    // The same map as Sums gives, but read through mtype, so that a program apart from the engine
    // decides what the FAT files hold.
    auto fatSums = [&]() {
        std::map<std::string, std::string> out;
        for (const auto& [path, size] : files) {
            std::string sum;
            Sh("mtype -i " + Quote(fat) + " ::" + Quote(path) + " | sha256sum", &sum);
            out[path] = sum;
        }
        return out;
    };
    const auto before = Sums(src);
    const auto targetBefore = fatSums();
    {
        testing_dev::FileDevice srcDev(src, testing_dev::FileDevice::Options{512, true, false});
        testing_dev::FileDevice dstDev(fat, testing_dev::FileDevice::Options{512, false, false});
        ASSERT_TRUE(srcDev.ok() && dstDev.ok());
        TreeOwner owner(ITE_GetFileTree(env.mm, env.registry));
        UFileTree* tree = owner.tree;
        ASSERT_EQ(tree->Init(&srcDev, nullptr, false), api::kOk);
        ASSERT_EQ(tree->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk);
        tree->ForEachObject([](NameNode* n) {
            n->info->flags |= kObjSelected;
            return api::kOk;
        });
        ASSERT_EQ(tree->GenCopyList(&dstDev, 1, nullptr, nullptr, nullptr, false, nullptr, false,
                                    nullptr),
                  api::kOk)
            << env.Lines();
        SCopyList& list = tree->copyList;
        EXPECT_EQ(list.dstClusterSize, 1024u);
        // FAT32 volumes usually have 32 reserved sectors. A higher number shows that the tables,
        // which also lie before the first data cluster, are counted in.
        EXPECT_GT(list.dstReserved, 32u);
        EXPECT_EQ(tree->dstSupport, 0u);
        EXPECT_EQ(list.Check(), 0u);
        // The chains hold plain cluster numbers, and ApplyChains adds dstReserved. A wrong value
        // would put all the data in the wrong place, and the sums below would differ.
        ApplyChains(list, src, fat);
    }
    ASSERT_FALSE(HasFailure());
    const auto after = fatSums();
    for (const auto& [path, sum] : after) {
        SCOPED_TRACE(path);
        if (path == "/PAGEFILE.SYS" || path == "/small") {
            // Never copied; held in its record, it comes with the creation.
            EXPECT_EQ(sum, targetBefore.at(path));
        } else {
            EXPECT_EQ(sum, before.at(path));
        }
    }
    // With -n fsck.fat only checks. Data written over the tables or a directory would show here
    // even if the files themselves read correctly.
    Sh("fsck.fat -n " + Quote(fat) + " >/dev/null");
}

// --- The per-object walk over two hand-made trees ----------------------------------

FAttrStmExt* AddStream(UFileTree* tree, uint64_t id, const char* name, uint64_t size,
                       const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
    // Counts the terminating zero, so "one" has 4 units.
    const uint16_t units = static_cast<uint16_t>(std::strlen(name) + 1);
    // Room past the fixed part for the name at 2 bytes a unit, the 4-byte run count and 8 bytes a
    // run. The name "one" with one run needs 8 + 4 + 8 = 20.
    auto* rec = reinterpret_cast<FAttrStmExt*>(tree->AllocFAttrBuffer(
        FATR_STM_EXT, 2 * units + 4 + 8 * static_cast<uint32_t>(runs.size())));
    EXPECT_NE(rec, nullptr);
    rec->size = size;
    rec->streamType = 0x80;
    rec->nameLen = units;
    for (uint16_t i = 0; i < units; ++i)
        rec->name[i] = static_cast<uint8_t>(name[i]);
    // Asked for only after nameLen is set. The call gets nothing but the record, and the place of
    // the map depends on how long the name is.
    SClusterMap* map = GetAttrClusterMap(&rec->hdr);
    map->count = static_cast<uint32_t>(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        SClusterRun run{runs[i].first, runs[i].second};
        // Runs start 4 bytes into the map, behind the count. Copying them as bytes works whatever
        // alignment the length of the name has led to.
        std::memcpy(reinterpret_cast<uint8_t*>(map) + 4 + 8 * i, &run, sizeof run);
    }
    tree->GetFInfo(id)->_AddFAttr(&rec->hdr);
    return rec;
}

// Calls GenCopyListInt directly on trees built by hand, without volumes or devices. The test
// therefore has to prepare what this walk uses: the linked trees, the marks, the list and the tail
// clusters.
TEST(GenCopyListInt, WalksLinkedObjectsByTheirMarks) {
    EngineServices env{false};
    TreeOwner owner(ITE_GetFileTree(env.mm, env.registry));
    UFileTree* src = owner.tree;
    UFileTree* dst = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    // Linked at once, so that the owner destroys both trees however the test ends.
    src->dstTree = dst;
    const std::vector<fixture::Obj> objs = {
        {"plain", 20, 5, false, 8192, 0},        {"written", 22, 5, false, 8192, 0},
        {"nocopy", 23, 5, false, 8192, 0},       {"packed", 24, 5, false, 5000, 0},
        {"valid", 25, 5, false, 16384, 0},       {"streams", 27, 5, false, 4096, 0},
        {"PAGEFILE.SYS", 28, 5, false, 4096, 0}, {"unmarked", 29, 5, false, 4096, 0},
    };
    fixture::Build(src, objs);
    fixture::Build(dst, objs);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // Source clusters of 4 KiB, target clusters of 2 KiB.
    struct Runs {
        uint64_t id;
        std::vector<std::pair<uint32_t, uint32_t>> src;
        std::vector<std::pair<uint32_t, uint32_t>> dst;
        uint16_t flags;
    };
    // The flags decide who gets chains. Selected objects do, unless their data is already written
    // (22), they are marked not to be copied (23) or they are the paging file (28). Object 24 is
    // included and marked compressed, so its whole allocation is copied. Object 29 is changed but
    // not selected and is passed over.
    const Runs runs[] = {
        {20, {{100, 2}}, {{200, 4}}, kObjSelected},
        {22, {{110, 2}}, {{210, 4}}, kObjSelected | kObjDataWritten},
        {23, {{120, 2}}, {{220, 4}}, kObjSelected | kObjNoCopy},
        {24, {{300, 4}}, {{400, 8}}, kObjIncluded | kObjCopyCompressed | kObjSpecialCompressed},
        {25, {{500, 4}}, {{600, 8}}, kObjSelected},
        {27, {{700, 1}}, {{800, 2}}, kObjSelected},
        {28, {{900, 1}}, {{950, 2}}, kObjSelected},
        {29, {{910, 1}}, {{960, 2}}, kObjChanged},
    };
    for (const Runs& r : runs) {
        fixture::AddRuns(src, r.id, r.src);
        fixture::AddRuns(dst, r.id, r.dst);
        // Only the source tree is marked. A flag seen on the target afterwards was put there by
        // the walk.
        src->GetFInfo(r.id)->flags = r.flags;
    }
    // A valid length of 5000 bytes in a file of 16 KiB.
    auto* vs = reinterpret_cast<FAttrValidSize*>(src->AllocFAttrBuffer(FATR_VALID_SIZE, 0));
    vs->validSize = 5000;
    // Added to the source only: the file is 16384 bytes long on both sides, but only its first
    // 5000 hold data.
    src->GetFInfo(25)->_AddFAttr(&vs->hdr);
    // Two streams, in the other order on the target.
    AddStream(src, 27, "one", 8192, {{710, 2}});
    AddStream(src, 27, "two", 4096, {{720, 1}});
    AddStream(dst, 27, "two", 4096, {{820, 2}});
    AddStream(dst, 27, "one", 8192, {{810, 4}});

    ASSERT_EQ(src->MarkSubdir(&src->rootNode, UFileTree::kMarkSelect, true), api::kOk);
    // Set by hand because the walk is entered below the level that would find out what the
    // target's file system can do.
    src->dstSupport = UFileTree::GetSupportFlags(kFsNtfs);
    src->copyList.Attach(env.mm, env.log);
    ASSERT_EQ(src->copyList.Init(false, 4096, 2048, 0, 0, 0, 8000), api::kOk);
    src->tailClusters.Attach(env.mm);
    ASSERT_EQ(src->GenCopyListInt(&src->rootNode, &dst->rootNode, nullptr), api::kOk)
        << env.Lines();

    // Object 25 has 5000 valid bytes, which round up to two source clusters, or 16 sectors. Object
    // 24 has a size of 5000 too, but all four of its clusters are listed, or 32 sectors. The
    // streams are paired by name: "one" goes to 810 and "two" to 820, although the target has them
    // in the other order.
    EXPECT_EQ(Rows(src->copyList), (std::vector<ChainRow>{
                                       {100, 0, 200, 0, 16},  // plain
                                       {300, 0, 400, 0, 32},  // packed: the whole allocation
                                       {500, 0, 600, 0, 16},  // valid: up to a source cluster
                                       {700, 0, 800, 0, 8},   // streams: data
                                       {710, 0, 810, 0, 16},  // stream "one"
                                       {720, 0, 820, 0, 8},   // stream "two"
                                   }));
    // The walk sets the mark anew for each object it compares: on for 20, which got a chain, and
    // off for 22, which got none.
    EXPECT_NE(src->GetFInfo(20)->flags & kObjChanged, 0);
    EXPECT_EQ(src->GetFInfo(22)->flags & kObjChanged, 0);
    // Not selected: left as it was.
    EXPECT_NE(src->GetFInfo(29)->flags & kObjChanged, 0);
    // The compression mark is handed on to the target's object, and only for the object that has
    // it on the source.
    EXPECT_NE(dst->GetFInfo(24)->flags & kObjCopyCompressed, 0);
    EXPECT_EQ(dst->GetFInfo(20)->flags & kObjCopyCompressed, 0);
    // The target's clusters past the valid length: from byte 5000 on.
    std::vector<std::pair<uint32_t, uint32_t>> tail;
    for (uint32_t i = 0; i < src->tailClusters.Count(); ++i)
        tail.emplace_back(src->tailClusters[i].cluster, src->tailClusters[i].offset);
    EXPECT_EQ(tail, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {602, 5000 % 2048}, {603, 0}, {604, 0}, {605, 0}, {606, 0}, {607, 0}}));
    // The same object in hexadecimal: id 25, size 16384, valid size 5000.
    EXPECT_TRUE(env.Logged("ValidSize unaligned id 0x19 size=0x4000 vs=0x1388"));
    EXPECT_TRUE(env.Logged("CopyList size 0x"));
}

}  // namespace
