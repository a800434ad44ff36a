// The copy list: chain order and storage, run lists laid against each other,
// block-identity intervals, and the list made for two real NTFS volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "enginetest/engine_services.h"
#include "ite/cmp_id.h"
#include "ite/copy_list.h"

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
    SRecordHeader* Alloc(uint32_t size) {
        m_store.emplace_back((size + 7) / 8 + 1, 0);
        return reinterpret_cast<SRecordHeader*>(m_store.back().data());
    }

private:
    static void Link(SRecordHeader** first, SRecordHeader** prev, SRecordHeader* rec) {
        if (*prev != nullptr) {
            (*prev)->next = rec;
        } else {
            *first = rec;
        }
        *prev = rec;
    }
    std::vector<std::vector<uint64_t>> m_store;
};

// (scls, soff, dcls, doff, sectors) of every chain in list order.
using ChainRow = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
std::vector<ChainRow> Rows(SCopyList& list) {
    std::vector<ChainRow> out;
    for (SCopyChain* c = list.First(); c != nullptr; c = list.Next(c))
        out.emplace_back(c->scls, c->soff, c->dcls, c->doff, c->len >> 1);
    return out;
}

uint64_t InUse(EngineServices& env) {
    api::IMemoryManager::MemStat stat = {};
    env.mm->GetStat(&stat);
    return stat.bytesInUse;
}

SCopyChain Chain(uint32_t scls, uint32_t dcls, uint32_t sectors) {
    SCopyChain c{};
    c.scls = scls;
    c.dcls = dcls;
    c.len = sectors * 2;
    return c;
}

class CopyListTest : public ::testing::Test {
public:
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
    std::mt19937 rng(7);
    // Few distinct keys, so that long runs of equal keys cross the index
    // entries; the source cluster carries the insertion number.
    std::vector<std::pair<uint32_t, uint32_t>> added;
    const uint32_t checkpoints[] = {2047, 2048, 2049, 8191, 8192, 16383, 20000};
    uint32_t next = 0;
    for (uint32_t target : checkpoints) {
        for (; next < target; ++next) {
            const uint32_t key = 1 + rng() % 300;
            SCopyChain c = Chain(next, key, 8);
            ASSERT_EQ(list.AddCopyChain(&c), api::kOk);
            added.emplace_back(key, next);
        }
        SCOPED_TRACE(target);
        ASSERT_EQ(list.Count(), target);
        std::vector<std::pair<uint32_t, uint32_t>> want = added;
        std::stable_sort(want.begin(), want.end(),
                         [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (SCopyChain* c = list.First(); c != nullptr; c = list.Next(c))
            got.emplace_back(c->dcls, c->scls);
        ASSERT_EQ(got, want);
        // A block of 8191 chains is taken exactly when the count is a
        // multiple of 8191.
        const uint64_t blocks = (target + SCopyList::kChainsPerBlock - 1) / SCopyList::kChainsPerBlock;
        EXPECT_EQ(InUse(env) - base, blocks * SCopyList::kBlockBytes);
    }
    EXPECT_EQ(list.totalBytes, int64_t{20000} * 8 * 512);
    // The walk backwards agrees with the walk forwards.
    uint32_t back = 0;
    for (SCopyChain* c = list.chains.prev; c != &list.chains; c = c->prev)
        ++back;
    EXPECT_EQ(back, 20000u);
    list.Clear();
    EXPECT_EQ(InUse(env), base);
    EXPECT_TRUE(env.Logged("SCopyList count=20000 num=3 size=786360"));
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.First(), nullptr);
}

TEST_F(CopyListTest, SortsBySourceWhenAskedAndInitEmptiesTheList) {
    const uint64_t base = InUse(env);
    ASSERT_EQ(list.Init(true, 512, 4096, 0, 0, 0, 0), api::kOk);
    for (uint32_t s : {50u, 10u, 30u, 10u}) {
        SCopyChain c = Chain(s, 1000 - s, 1);
        ASSERT_EQ(list.AddCopyChain(&c), api::kOk);
    }
    EXPECT_EQ(Rows(list), (std::vector<ChainRow>{{10, 0, 990, 0, 1},
                                                 {10, 0, 990, 0, 1},
                                                 {30, 0, 970, 0, 1},
                                                 {50, 0, 950, 0, 1}}));
    ASSERT_EQ(list.Init(false, 4096, 512, 63, 2048, -5, 1000), api::kOk);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.totalBytes, 0);
    EXPECT_EQ(InUse(env), base);
    EXPECT_EQ(list.srcReserved, 63u);
    EXPECT_EQ(list.dstReserved, 2048u);
    EXPECT_EQ(list.shift, -5);
    EXPECT_EQ(list.srcTotalSectors, 1000u);
}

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
    EXPECT_TRUE(env.Logged("SCopyList ERR pc=0xa pl=0x10 c=0xb l=0x8"));
    EXPECT_TRUE(env.Logged("SCopyList check 2 sect(512)=0x18"));
}

TEST(CopyListMemory, AChainBlockThatCannotBeHadIsOutOfMemory) {
    EngineServices env(false);
    api::ILimitedMManager* limited = nullptr;
    ASSERT_EQ(env.mm->CreateMemoryManager(0, 100000, &limited), api::kOk);
    {
        SCopyList list;
        list.Attach(limited, env.log);
        ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
        SCopyChain c = Chain(1, 2, 8);
        EXPECT_EQ(list.AddCopyChain(&c), api::kErrNoMemory);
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
    uint64_t valid;
    bool whole;
    std::vector<ChainRow> want;  // in target order
};

TEST_F(CopyListTest, LaysSourceRunsAgainstTargetRuns) {
    const LayoutCase cases[] = {
        {"one run each", 4096, 4096, {{{100, 4}}}, {{{200, 4}}}, 16384, false,
         {{100, 0, 200, 0, 32}}},
        {"cut at different places, one chain per overlap", 4096, 4096,
         {{{100, 2}, {300, 2}}}, {{{400, 1}, {200, 3}}}, 16384, false,
         {{101, 0, 200, 0, 8}, {300, 0, 201, 0, 16}, {100, 0, 400, 0, 8}}},
        {"small source clusters into a large one", 512, 4096, {{{1000, 3}, {2000, 5}}},
         {{{50, 1}}}, 4096, false, {{1000, 0, 50, 0, 3}, {2000, 0, 50, 3, 5}}},
        {"large source cluster into small ones", 4096, 1024, {{{10, 2}}},
         {{{100, 3}, {200, 5}}}, 8192, false, {{10, 0, 100, 0, 6}, {10, 6, 200, 0, 10}}},
        {"valid length short: rest not copied", 4096, 4096, {{{100, 4}}}, {{{200, 4}}}, 5000,
         false, {{100, 0, 200, 0, 16}}},
        {"valid length short, whole copy", 4096, 4096, {{{100, 4}}}, {{{200, 4}}}, 5000, true,
         {{100, 0, 200, 0, 32}}},
        {"past the valid length at a run end: zeros", 4096, 4096, {{{100, 1}, {300, 3}}},
         {{{200, 4}}}, 4096, false, {{100, 0, 200, 0, 8}, {kNone, 0, 201, 0, 24}}},
        {"sparse source into allocated target: zeros", 4096, 4096, {{{kNone, 2}, {100, 2}}},
         {{{200, 4}}}, 16384, false, {{kNone, 0, 200, 0, 16}, {100, 0, 202, 0, 16}}},
        {"sparse on sparse adds nothing", 4096, 4096, {{{kNone, 2}, {100, 2}}},
         {{{kNone, 2}, {300, 2}}}, 16384, false, {{100, 0, 300, 0, 16}}},
        {"continuation records on both sides", 4096, 4096, {{{100, 1}}, {{110, 1}}, {{120, 2}}},
         {{{200, 2}}, {{300, 2}}}, 16384, false,
         {{100, 0, 200, 0, 8}, {110, 0, 201, 0, 8}, {120, 0, 300, 0, 16}}},
        {"zero-length runs are passed over", 4096, 4096, {{{7, 0}, {100, 2}}},
         {{{9, 0}, {200, 2}}}, 8192, false, {{100, 0, 200, 0, 16}}},
        {"target larger than the source", 4096, 4096, {{{100, 1}}}, {{{200, 4}}}, 4096, false,
         {{100, 0, 200, 0, 8}}},
        {"source allocation beyond the target, past the valid length", 4096, 4096,
         {{{100, 8}}}, {{{200, 2}}}, 8192, false, {{100, 0, 200, 0, 16}}},
    };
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
        EXPECT_EQ(changed, !c.want.empty());
        EXPECT_EQ(list.Check(), 0u);
    }
}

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
        {"target sparse where the source has data", {{{100, 2}}}, {{{kNone, 2}}}, 8192,
         api::kErrInvalid},
        {"source run at device sector 0", {{{0, 2}}}, {{{200, 2}}}, 8192, api::kErrBadData},
        {"target run at device sector 0", {{{100, 2}}}, {{{0, 2}}}, 8192, api::kErrBadData},
        {"source run past the source volume", {{{990, 20}}}, {{{200, 20}}}, 81920,
         api::kErrBadData},
        {"target run past the target volume", {{{100, 2}}}, {{{1999, 2}}}, 8192,
         api::kErrBadData},
        {"run end beyond 32 bits", {{{0xFFFFFFF0u, 0x20}}}, {{{200, 0x20}}}, 0x20000,
         api::kErrBadData},
        {"target ends before the valid data", {{{100, 4}}}, {{{200, 2}}}, 16384,
         api::kErrBadData},
        {"target ends before the source's next run", {{{100, 2}, {300, 2}}}, {{{200, 2}}},
         16384, api::kErrBadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
        list.SetBounds(1000, 2000);
        SFileInfo info{};
        info.size = c.valid;
        EXPECT_EQ(list.CopyAttribute(&info, records.Make(c.src), records.Make(c.dst), c.valid,
                                     false, nullptr, nullptr, nullptr, 0),
                  c.want);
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
    GetAttrClusterMap(src)->count = 1000;  // more runs than the record holds
    EXPECT_EQ(list.CopyAttribute(&info, src, records.Make({{{200, 2}}}), 8192, false, nullptr,
                                 nullptr, nullptr, 0),
              api::kErrBadData);
    EXPECT_EQ(list.Count(), 0u);
}

TEST_F(CopyListTest, OnlyContinuationRecordsContinueARunList) {
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    SFileInfo info{};
    info.size = 4096;
    // The stray continuation after another record would add cluster 5000.
    ASSERT_EQ(list.CopyAttribute(&info, records.Make({{{100, 1}}}, true),
                                 records.Make({{{200, 4}}}), 4096, false, nullptr, nullptr,
                                 nullptr, 0),
              api::kOk);
    EXPECT_EQ(Rows(list), (std::vector<ChainRow>{{100, 0, 200, 0, 8}}));
}

TEST_F(CopyListTest, AnEmptyMapAddsNothing) {
    ASSERT_EQ(list.Init(false, 4096, 4096, 0, 0, 0, 0), api::kOk);
    SFileInfo info{};
    bool changed = false;
    EXPECT_EQ(list.CopyAttribute(&info, records.Make({{}}), records.Make({{{200, 4}}}), 4096,
                                 false, &changed, nullptr, nullptr, 0),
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
        for (size_t at = 0; at < ids.size(); at += perRecord) {
            const size_t n = std::min<size_t>(perRecord, ids.size() - at);
            const uint32_t size = (20 + 32 * static_cast<uint32_t>(n) + 7) & ~7u;
            auto* rec = Alloc(size);
            rec->type = FATR_BLOCKID;
            rec->size = size;
            reinterpret_cast<FAttrBlockId*>(rec)->count = static_cast<uint32_t>(n);
            for (size_t i = 0; i < n; ++i) {
                SBlockIdEntry e{};
                e.words[0] = ids[at + i].first * blockSectors |
                             (uint64_t{blockSectors} << 48);
                e.words[1] = ids[at + i].second;
                std::memcpy(reinterpret_cast<uint8_t*>(rec) + 20 + 32 * i, &e, sizeof e);
            }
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
    SRecordHeader* Alloc(uint32_t size) {
        m_store.emplace_back((size + 7) / 8 + 1, 0);
        return reinterpret_cast<SRecordHeader*>(m_store.back().data());
    }
    std::vector<std::vector<uint64_t>> m_store;
};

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
    CmpId cmp(a, b, kBs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t s = 99;
        uint64_t l = 99;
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
    EXPECT_EQ(CmpId(nullptr, b, 16).GetSameInterval(0, 16384, &s, &l), 0);
    EXPECT_EQ(CmpId(a, nullptr, 16).GetSameInterval(0, 16384, &s, &l), 0);
    EXPECT_EQ(CmpId(a, b, 0).GetSameInterval(0, 16384, &s, &l), 0);
    EXPECT_EQ(CmpId(a, b, 16).GetSameInterval(0, 16384, &s, &l), 1);
    EXPECT_EQ(l, 16384u);
}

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
    changed = false;
    ASSERT_EQ(list.CopyAttribute(&info, records.Make({{{100, 8}}}), records.Make({{{200, 8}}}),
                                 32768, false, &changed, ref, same, 8192),
              api::kOk);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_FALSE(changed);
}

}  // namespace
