/*
 * Drives a range map that translates runs of blocks to values, where an entry {Start, Length,
 * Value} maps block Start + i to Value + i. Tables of cases pin down how adds join and deletes
 * trim or split, and what a lookup answers inside and outside an entry. Further tests walk a range
 * with a position, merge one map into another below a limit, and make the memory source refuse so
 * that it shows which changes need a new node. The last test runs random changes against a
 * per-block model. Results are mostly checked by copying the map's entries into a vector and
 * comparing that with the expected list.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/tests/pages_kit.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
// Has to live in VOZD: comparing two vectors of entries happens inside the standard library, which
// finds this operator through the namespace of the argument type. In the unnamed namespace below
// it would not be found.
inline bool operator==(const SmsRangeMapEntry& a, const SmsRangeMapEntry& b) {
    return a.Start == b.Start && a.Length == b.Length && a.Value == b.Value;
}
}  // namespace VOZD

namespace {

using VOZD::CmsRangeMap1;
using VOZD::RANGE;
using VOZD::SmsRangeMapEntry;
using VOZD::SmsRangeMapNode;
using VOZD::SmsRangeMapPosition;
using Entries = std::vector<SmsRangeMapEntry>;

// Copies the entries in the order First and Next give them, so comparing two dumps checks the
// order of the entries as well as their contents.
Entries Dump(const CmsRangeMap1& map) {
    Entries out;
    for (const SmsRangeMapEntry* e = map.First(); e != nullptr; e = map.Next(e))
        out.push_back(*e);
    return out;
}

// Text for failure messages, since there is no stream operator here that would let gtest print an
// entry readably.
std::string Show(const Entries& entries) {
    std::string s;
    for (const auto& e : entries)
        s += "{" + std::to_string(e.Start) + "," + std::to_string(e.Length) + "," +
             std::to_string(e.Value) + "}";
    return s;
}

// One change to a map filled from before. For a delete only Start and Length of change matter: the
// cases pass Value 0 although the entries map to 1000 or 9, and they still expect success.
struct ChangeCase {
    const char* name;
    Entries before;
    bool add;  // else delete
    SmsRangeMapEntry change;
    api::Result status;
    Entries after;
};

// Two touching runs join when the values continue as well. {100,10,500} would continue at block
// 110 with 510, so {110,5,600} stays a separate entry. A split keeps the mapping of the back part:
// cutting {120,10} out of {100,50,1000} leaves 20 blocks in front, and the rest starts at 130 with
// value 1000 + 30 and length 150 - 130 = 20.
TEST(RangeMap, AddAndDeleteCases) {
    const ChangeCase cases[] = {
        {"continuing run joins", {{100, 10, 100}}, true, {110, 5, 110}, api::kOk, {{100, 15, 100}}},
        {"touching run of another mapping stays apart",
         {{100, 10, 500}},
         true,
         {110, 5, 600},
         api::kOk,
         {{100, 10, 500}, {110, 5, 600}}},
        {"run in front overlapping the entry takes it over",
         {{100, 50, 100}},
         true,
         {90, 20, 90},
         api::kOk,
         {{90, 60, 90}}},
        {"run inside changes nothing",
         {{100, 50, 100}},
         true,
         {105, 10, 105},
         api::kOk,
         {{100, 50, 100}}},
        {"run over the end extends",
         {{100, 50, 100}},
         true,
         {140, 20, 140},
         api::kOk,
         {{100, 60, 100}}},
        {"run bridging two entries joins all three",
         {{100, 10, 100}, {120, 10, 120}},
         true,
         {110, 10, 110},
         api::kOk,
         {{100, 30, 100}}},
        {"run bridging entries of other mappings stays apart",
         {{100, 10, 0}, {120, 10, 900}},
         true,
         {110, 10, 10},
         api::kOk,
         {{100, 20, 0}, {120, 10, 900}}},
        {"lone run", {{100, 10, 100}}, true, {300, 1, 7}, api::kOk, {{100, 10, 100}, {300, 1, 7}}},
        {"run of length 0 is refused", {}, true, {5, 0, 5}, api::kNtInvalidParameter, {}},
        {"delete the front", {{100, 50, 1000}}, false, {100, 10, 0}, api::kOk, {{110, 40, 1010}}},
        {"delete the back", {{100, 50, 1000}}, false, {140, 10, 0}, api::kOk, {{100, 40, 1000}}},
        {"delete the middle splits",
         {{100, 50, 1000}},
         false,
         {120, 10, 0},
         api::kOk,
         {{100, 20, 1000}, {130, 20, 1030}}},
        {"delete all of it", {{100, 50, 1000}}, false, {100, 50, 0}, api::kOk, {}},
        {"delete of an unmapped start",
         {{100, 50, 1000}},
         false,
         {99, 5, 0},
         api::kNtNotFound,
         {{100, 50, 1000}}},
        {"delete running past the entry is refused",
         {{100, 50, 1000}},
         false,
         {140, 20, 0},
         api::kNtInvalidParameter,
         {{100, 50, 1000}}},
        {"delete of the last block only", {{0, 1, 9}}, false, {0, 1, 0}, api::kOk, {}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set per case, declared ahead of the map so that the map is destroyed first and its
        // memory source outlives it.
        refs1_test::EngineServices services;
        CmsRangeMap1 map(services.mm);
        for (const auto& e : c.before)
            ASSERT_EQ(map.AddEntry(nullptr, e, nullptr), api::kOk);
        // The starting entries must be stored exactly as listed, so a case may not list runs in
        // before that would join each other.
        ASSERT_EQ(Dump(map), c.before) << Show(Dump(map));
        const api::Result status = c.add ? map.AddEntry(nullptr, c.change, nullptr)
                                         : map.DeleteEntry(nullptr, c.change, nullptr);
        EXPECT_EQ(status, c.status);
        // Compared for refused changes too: there after equals before, which shows that a failing
        // call leaves the map as it was.
        EXPECT_EQ(Dump(map), c.after) << Show(Dump(map));
    }
}

// For a mapped start, out holds the value and the length up to the end of the entry; for an
// unmapped one, the block itself and the length up to the next entry. Neither is longer than what
// was asked.
struct FindCase {
    RANGE in;
    bool mapped;
    RANGE out;
};

// With the entry covering blocks 100 to 149, asking {105,100} gives 1000 + 5 and 150 - 105 = 45
// blocks. Asking {50,100} gives an unmapped stretch of 50 that stops at block 100. The other cases
// sit on the edges: 100 and 149 are the first and last mapped blocks, 150 is already outside, and
// {0,100} ends right before the entry.
TEST(RangeMap, FindMappedValueCases) {
    refs1_test::EngineServices services;
    CmsRangeMap1 map(services.mm);
    ASSERT_EQ(map.AddEntry(nullptr, {100, 50, 1000}, nullptr), api::kOk);
    const FindCase cases[] = {
        {{105, 100}, true, {1005, 45}}, {{50, 100}, false, {50, 50}}, {{150, 10}, false, {150, 10}},
        {{100, 1}, true, {1000, 1}},    {{149, 1}, true, {1049, 1}},  {{0, 100}, false, {0, 100}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.in.Start) + "+" + std::to_string(c.in.Length));
        RANGE out = {};
        EXPECT_EQ(map.FindMappedValue(nullptr, c.in, &out, nullptr), c.mapped);
        EXPECT_EQ(out.Start, c.out.Start);
        EXPECT_EQ(out.Length, c.out.Length);
    }
}

// A caller walks a long range stretch by stretch with a position; the stretches
// cover the range exactly and say the right mapping, also with a stale
// position handed in.
TEST(RangeMap, WalkWithPositionCoversTheRange) {
    refs1_test::EngineServices services;
    CmsRangeMap1 map(services.mm);
    // The first two entries touch at block 15 but do not join, because 110 + 5 is 115 and not 900.
    // The walk therefore has to report them as two stretches.
    const Entries entries = {{10, 5, 110}, {15, 5, 900}, {30, 10, 30}, {45, 1, 7}};
    for (const auto& e : entries)
        ASSERT_EQ(map.AddEntry(nullptr, e, nullptr), api::kOk);
    // Each tuple is start, length, mapped, and the value; the value is set to 0 for an unmapped
    // stretch so that it compares equal whatever the lookup put in out.
    std::vector<std::tuple<uint64_t, uint64_t, bool, uint64_t>> stretches;
    SmsRangeMapPosition position = {};
    for (uint64_t at = 0; at < 60;) {
        RANGE out = {};
        const bool mapped = map.FindMappedValue(nullptr, {at, 60 - at}, &out, &position);
        // A stretch of length 0 would leave at where it is and the loop would not end, so the test
        // stops here instead.
        ASSERT_GT(out.Length, 0u);
        stretches.emplace_back(at, out.Length, mapped, mapped ? out.Start : 0);
        at += out.Length;
    }
    const std::vector<std::tuple<uint64_t, uint64_t, bool, uint64_t>> want = {
        {0, 10, false, 0},  {10, 5, true, 110}, {15, 5, true, 900}, {20, 10, false, 0},
        {30, 10, true, 30}, {40, 5, false, 0},  {45, 1, true, 7},   {46, 14, false, 0}};
    EXPECT_EQ(stretches, want);

    // A position left from another place is not trusted.
    RANGE out = {};
    // The walk left the position behind the last entry, at the stretch from 46 on, while block 31
    // lies further in front, inside {30,10,30}. The answer must still be 30 + 1 with both blocks
    // mapped.
    EXPECT_TRUE(map.FindMappedValue(nullptr, {31, 2}, &out, &position));
    EXPECT_EQ(out.Start, 31u);
    EXPECT_EQ(out.Length, 2u);
}

TEST(RangeMap, MergeMovesEntriesBelowTheLimit) {
    refs1_test::EngineServices services;
    CmsRangeMap1 target(services.mm);
    CmsRangeMap1 other(services.mm);
    // Two of these start below the limit of 200 and move; the one at 300 stays in the source map.
    for (const SmsRangeMapEntry& e : {SmsRangeMapEntry{100, 10, 100}, {150, 5, 150}, {300, 5, 300}})
        ASSERT_EQ(other.AddEntry(nullptr, e, nullptr), api::kOk);
    ASSERT_EQ(target.AddEntry(nullptr, {110, 5, 110}, nullptr), api::kOk);
    const uint64_t limit = 200;
    target.Merge(nullptr, &other, limit);
    // The moved {100, 10} joins the target's {110, 5}: its node is freed,
    // which the leak check of the services sees.
    EXPECT_EQ(Dump(target), (Entries{{100, 15, 100}, {150, 5, 150}})) << Show(Dump(target));
    EXPECT_EQ(Dump(other), (Entries{{300, 5, 300}}));
    target.DeleteAll(nullptr);
    EXPECT_TRUE(target.Empty());
}

TEST(RangeMap, ReservedNodeIsUsedOnlyWhenANodeIsMade) {
    refs1_test::EngineServices services;
    refs1_test::RefusingMemory refusing(services.mm);
    // The map allocates through the refusing source, so the flag decides whether the map can get a
    // node, while everything else keeps using the services directly.
    CmsRangeMap1 map(&refusing);
    SmsRangeMapNode reserved = {};
    ASSERT_EQ(map.PreAllocateEntry(&reserved), api::kOk);
    refusing.refuse = true;

    // A lone run takes the reserve.
    ASSERT_EQ(map.AddEntry(nullptr, {10, 5, 10}, &reserved), api::kOk);
    // A null Node is how the test sees that the map has taken the reserve for itself; it must then
    // be filled again before the next use.
    EXPECT_EQ(reserved.Node, nullptr);
    refusing.refuse = false;
    ASSERT_EQ(map.PreAllocateEntry(&reserved), api::kOk);
    refusing.refuse = true;
    // Growing an entry needs no node: the reserve stays.
    ASSERT_EQ(map.AddEntry(nullptr, {15, 5, 15}, &reserved), api::kOk);
    EXPECT_NE(reserved.Node, nullptr);
    // A split does, and cannot fail with the reserve in hand.
    ASSERT_EQ(map.DeleteEntry(nullptr, {12, 2, 0}, &reserved), api::kOk);
    EXPECT_EQ(reserved.Node, nullptr);
    // The entry had grown to {10,10,10}. Taking out blocks 12 and 13 leaves 10 to 11 in the old
    // node and 14 to 19 in the reserved one.
    EXPECT_EQ(Dump(map), (Entries{{10, 2, 10}, {14, 6, 14}}));

    // Without one, the split fails for memory and leaves the entry whole.
    EXPECT_EQ(map.DeleteEntry(nullptr, {16, 1, 0}, nullptr), api::kErrNoMemory);
    EXPECT_EQ(Dump(map), (Entries{{10, 2, 10}, {14, 6, 14}}));
    EXPECT_EQ(map.AddEntry(nullptr, {40, 1, 40}, nullptr), api::kErrNoMemory);
    EXPECT_EQ(map.PreAllocateEntry(&reserved), api::kErrNoMemory);
    refusing.refuse = false;
    map.CleanupPreAllocatedEntry(&reserved);
}

// Random adds and deletes that keep the callers' rules, against a model of
// one mapping per block: the map answers the model's mapping for every
// block, its entries are ordered and apart, and no two neighbours that
// touch continue one mapping.
TEST(RangeMap, RandomChangesEqualABlockModel) {
    refs1_test::EngineServices services;
    CmsRangeMap1 map(services.mm);
    std::map<uint64_t, uint64_t> model;  // block -> value
    // The seed is fixed and the numbers are taken with plain remainders, so a failing step comes
    // back on the next run.
    std::mt19937 rng(153);
    constexpr uint64_t kSpace = 400;
    for (int step = 0; step < 3000; ++step) {
        const uint64_t s = rng() % kSpace;
        const uint64_t l = 1 + rng() % 12;
        if (rng() % 2 == 0) {
            // Add: with the mapping of the block before when there is one
            // (so runs join), else a fresh one; only where nothing would
            // overlap another mapping.
            uint64_t v = 10000 + rng() % 1000 * 16;
            // For s = 0 the key wraps to the largest 64-bit number, which the model does not hold,
            // and s > 0 rules the case out as well. Otherwise two of three adds behind a mapped
            // block continue its mapping, which is what makes joins frequent.
            if (auto it = model.find(s - 1); s > 0 && it != model.end() && rng() % 3 != 0)
                v = it->second + 1;
            // An overlap is allowed when each shared block already has the value that the new run
            // would give it; a block with another value makes the step skip the add.
            bool clash = false;
            for (uint64_t i = 0; i < l; ++i) {
                auto it = model.find(s + i);
                if (it != model.end() && it->second != v + i)
                    clash = true;
            }
            if (clash)
                continue;
            ASSERT_EQ(map.AddEntry(nullptr, {s, l, v}, nullptr), api::kOk);
            for (uint64_t i = 0; i < l; ++i)
                model[s + i] = v + i;
        } else {
            // Searched by hand over the entries and not with the map's own lookup, so the expected
            // status does not depend on the code under test.
            const SmsRangeMapEntry* holder = nullptr;
            for (const SmsRangeMapEntry* e = map.First(); e != nullptr; e = map.Next(e))
                if (s >= e->Start && s - e->Start < e->Length)
                    holder = e;
            if (holder == nullptr) {
                ASSERT_EQ(map.DeleteEntry(nullptr, {s, l, 0}, nullptr), api::kNtNotFound);
                continue;
            }
            // A delete may not run past its entry, so the length is cut to what is left of it: in
            // {100,50} at s = 145, room is 5. It is computed before the delete, which changes the
            // entry holder points at.
            const uint64_t room = holder->Start + holder->Length - s;
            const uint64_t n = l < room ? l : room;
            ASSERT_EQ(map.DeleteEntry(nullptr, {s, n, 0}, nullptr), api::kOk);
            for (uint64_t i = 0; i < n; ++i)
                model.erase(s + i);
        }
        if (step % 50 != 0)
            continue;
        const Entries entries = Dump(map);
        for (size_t i = 1; i < entries.size(); ++i) {
            const auto& p = entries[i - 1];
            const auto& e = entries[i];
            // Compares the last block of one entry with the start of the next, so touching entries
            // pass and overlapping ones fail.
            ASSERT_LT(p.Start + p.Length - 1, e.Start) << Show(entries);
            ASSERT_FALSE(p.Start + p.Length == e.Start && p.Value + p.Length == e.Value)
                << "unjoined neighbours " << Show(entries);
        }
        // The highest block an add can reach is 399 + 11 = 410, so the extra 12 blocks also cover
        // runs that stick out past kSpace.
        for (uint64_t b = 0; b < kSpace + 12; ++b) {
            RANGE out = {};
            const bool mapped = map.FindMappedValue(nullptr, {b, 1}, &out, nullptr);
            const auto it = model.find(b);
            ASSERT_EQ(mapped, it != model.end()) << b;
            if (mapped) {
                ASSERT_EQ(out.Start, it->second) << b;
            }
        }
    }
}

}  // namespace
