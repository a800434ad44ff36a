/*
 * Checks the run maps by comparing them with answers worked out independently: tables of cases, a
 * std::set of single clusters, and a set of (length, start) pairs. The fixture's two walkers turn
 * a map into a plain vector through repeated lookups, so the tests compare contents and never the
 * shape of the tree. A second fixture drives the bounded cache, which keeps the same runs in a
 * range map and a count map, and checks that the two still agree after updates. The memory tests
 * put a refusing manager under a map or a call and switch it on midway, then look at what is left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/maps_kit.h"

namespace VOZD {

// These operators stand in VOZD itself, not in the unnamed namespace below. Vector comparison and
// the gtest templates find them by argument-dependent lookup, which searches the namespace of the
// type and does not follow into a nested unnamed one.
bool operator==(const SmsRangeMapEntry& a, const SmsRangeMapEntry& b) {
    return a.Start == b.Start && a.Length == b.Length && a.Value == b.Value;
}
std::ostream& operator<<(std::ostream& os, const SmsRangeMapEntry& e) {
    return os << "{" << e.Start << ", " << e.Length << ", " << e.Value << "}";
}
bool operator==(const RANGE& a, const RANGE& b) {
    return a.Start == b.Start && a.Length == b.Length;
}
// Needed by the tests that stream a RANGE after an expectation, and used by gtest to print a
// mismatch as numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const RANGE& r) {
    return os << "{" << r.Start << ", " << r.Length << "}";
}

namespace {

using Entries = std::vector<SmsRangeMapEntry>;

class RangeMapTest : public ::testing::Test {
protected:
    // Walks the map in start order by asking for the first entry at or after a position and then
    // resuming at that entry's end. After {100, 10} the next question is asked at 110, so an
    // adjoining entry is found as well as a distant one.
    Entries EntriesOf(CmsRangeMap& map) {
        Entries out;
        SmsRangeMapEntry e{};
        uint64_t at = 0;
        while (map.FirstAtOrAfter(&core, at, &e)) {
            out.push_back(e);
            // An entry of length zero would be found again forever, and an end below the position
            // asked means the sum wrapped round 64 bits. The entry is already in the result at
            // this point, so it shows up in the comparison.
            if (e.Length == 0 || e.Start + e.Length < at)
                break;
            at = e.Start + e.Length;
        }
        return out;
    }
    // Relies on the count map's order, by length and then by start. The least key after {30, 8} is
    // {31, 8}, so probing with start + 1 and the same length gives the next run, here {50, 8}, or
    // moves on to a greater length. The first probe, {0, 0}, sorts before any run.
    std::vector<RANGE> RunsOf(CmsCountMap& map) {
        std::vector<RANGE> out;
        RANGE r{};
        RANGE probe{0, 0};
        while (map.FindMappedValue(&core, probe, &r)) {
            out.push_back(r);
            probe = {r.Start + 1, r.Length};
        }
        return out;
    }

public:
    // The services must stay declared before the core: members are constructed in this order, and
    // the core is built from the memory manager and log held here.
    testing_services::EngineServices services{false};
    CmsTransactionCore core{nullptr, services.mm, services.log};
};

// A linear entry maps Start + i to Value + i, so two runs join only if both their clusters and
// their values continue. An equal-value entry carries one tag for its whole length, so touching
// runs join when the tags are equal.
TEST_F(RangeMapTest, AddMergesWhatContinuesTheRun) {
    struct Case {
        const char* name;
        uint8_t mode;
        Entries before;  // added in order
        SmsRangeMapEntry add;
        Entries after;
        uint64_t newly;
    };
    const uint8_t L = CmsRangeMap::kLinear;
    const uint8_t Q = CmsRangeMap::kEqualValue;
    // In "covers the front", 90 to 109 is added over 100 to 149. The union is 60 clusters from 90,
    // and only 90 to 99 are newly mapped, hence 10. In "swallows several", 30 clusters are asked
    // for and 15 were held, so 15 are new. The last case ends at 2^64 - 1, the greatest end a
    // 64-bit sum can hold.
    const Case cases[] = {
        {"extends its predecessor", L, {{100, 10, 100}}, {110, 5, 110}, {{100, 15, 100}}, 5},
        {"predecessor maps elsewhere",
         L,
         {{100, 10, 500}},
         {110, 5, 600},
         {{100, 10, 500}, {110, 5, 600}},
         5},
        {"predecessor continued", L, {{100, 10, 500}}, {110, 5, 510}, {{100, 15, 500}}, 5},
        {"covers the front", L, {{100, 50, 100}}, {90, 20, 90}, {{90, 60, 90}}, 10},
        {"inside", L, {{100, 50, 100}}, {105, 10, 105}, {{100, 50, 100}}, 0},
        {"over the end", L, {{100, 50, 100}}, {140, 20, 140}, {{100, 60, 100}}, 10},
        {"newly mapped before an entry", L, {{100, 10, 100}}, {95, 10, 95}, {{95, 15, 95}}, 5},
        {"bridges two", L, {{100, 10, 100}, {120, 10, 120}}, {110, 10, 110}, {{100, 30, 100}}, 10},
        {"swallows several",
         L,
         {{100, 5, 100}, {110, 5, 110}, {120, 5, 120}},
         {100, 30, 100},
         {{100, 30, 100}},
         15},
        {"touches the next only", L, {{200, 5, 200}}, {190, 10, 190}, {{190, 15, 190}}, 10},
        {"stops at a foreign mapping",
         L,
         {{120, 5, 999}},
         {110, 10, 110},
         {{110, 10, 110}, {120, 5, 999}},
         10},
        {"equal tags join", Q, {{100, 10, 7}}, {110, 10, 7}, {{100, 20, 7}}, 10},
        {"other tags do not", Q, {{100, 10, 7}}, {110, 10, 8}, {{100, 10, 7}, {110, 10, 8}}, 10},
        {"a tag takes over the next run", Q, {{110, 10, 7}}, {100, 10, 7}, {{100, 20, 7}}, 10},
        {"empty run", L, {{100, 10, 100}}, {300, 0, 300}, {{100, 10, 100}}, 0},
        {"the top of the space", L, {}, {~0ull - 9, 9, 5}, {{~0ull - 9, 9, 5}}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsRangeMap map(services.mm, c.mode);
        for (const SmsRangeMapEntry& e : c.before)
            ASSERT_EQ(map.AddEntry(&core, e), 0u);
        // None of the cases expects 99, so the empty run, which expects 0, also proves that the
        // count is written when nothing is added.
        uint64_t newly = 99;
        SmsRangeMapEntry carrier{};
        SmsQuickIndex quick{};
        ASSERT_EQ(map.AddEntry(&core, c.add, nullptr, &newly, &carrier, &quick), 0u);
        EXPECT_EQ(EntriesOf(map), c.after);
        EXPECT_EQ(newly, c.newly);
        if (c.add.Length != 0) {
            // The quick index is left on the entry that carries the run.
            ASSERT_NE(quick.Entry, nullptr);
            // The tree entry's data bytes are read as the map entry itself. The carrier may begin
            // before the added run: adding {110, 5} to {100, 10} leaves it on {100, 15}, which
            // still holds cluster 110.
            const auto* held = reinterpret_cast<const SmsRangeMapEntry*>(quick.Entry->DataBytes());
            EXPECT_LE(held->Start, c.add.Start);
            EXPECT_GT(held->Start + held->Length, c.add.Start);
        }
    }
    CmsRangeMap map(services.mm);
    // 2^64 - 6 plus 10 wraps round to 4. Such a run is refused before anything is stored, as the
    // empty map shows.
    EXPECT_EQ(map.AddEntry(&core, {~0ull - 5, 10, 0}), api::kNtInvalidParameter);
    EXPECT_TRUE(map.IsEmpty());
}

// DeleteEntry works on the single entry that holds the first cluster of the cut. The value passed
// with the cut is 0 although the held entries have other values, so it plays no part in finding
// the entry.
TEST_F(RangeMapTest, DeleteShortensOrSplitsTheEntryHoldingTheStart) {
    struct Case {
        const char* name;
        uint8_t mode;
        SmsRangeMapEntry held;
        RANGE cut;
        Result status;
        Entries after;
    };
    const uint8_t L = CmsRangeMap::kLinear;
    const uint8_t Q = CmsRangeMap::kEqualValue;
    // For "middle", clusters 120 to 129 leave a mapping of 100 to 149 onto 1000. The front keeps
    // 20 clusters, and the rest starts at 130, which was mapped to 1030. A cut may run past the
    // entry's end, but one that starts at 50 is not found even though it reaches clusters 100 to
    // 109. With a tag, both remainders keep the value 7.
    const Case cases[] = {
        {"front", L, {100, 50, 1000}, {100, 10}, 0, {{110, 40, 1010}}},
        {"back", L, {100, 50, 1000}, {140, 10}, 0, {{100, 40, 1000}}},
        {"middle", L, {100, 50, 1000}, {120, 10}, 0, {{100, 20, 1000}, {130, 20, 1030}}},
        {"whole", L, {100, 50, 1000}, {100, 50}, 0, {}},
        {"more than whole", L, {100, 50, 1000}, {100, 80}, 0, {}},
        {"unmapped start", L, {100, 50, 1000}, {50, 60}, api::kNtNotFound, {{100, 50, 1000}}},
        {"tag kept at the front", Q, {100, 20, 7}, {100, 5}, 0, {{105, 15, 7}}},
        {"tag kept in a split", Q, {100, 20, 7}, {104, 2}, 0, {{100, 4, 7}, {106, 14, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsRangeMap map(services.mm, c.mode);
        ASSERT_EQ(map.AddEntry(&core, c.held), 0u);
        // Taken after the add, so that any difference comes from the delete alone. The counter has
        // to move when the delete succeeds and stand still when it is refused.
        const uint32_t changes = map.ChangeCounter();
        EXPECT_EQ(map.DeleteEntry(&core, {c.cut.Start, c.cut.Length, 0}), c.status);
        EXPECT_EQ(EntriesOf(map), c.after);
        EXPECT_EQ(map.ChangeCounter() != changes, c.status == 0);
    }
}

// One lookup answers two questions. For a mapped start it gives the stretch up to the entry's end,
// and for an unmapped one the gap up to the next entry, both clipped to the length asked.
TEST_F(RangeMapTest, FindGivesTheMappedStretchOrTheGapBeforeTheNext) {
    CmsRangeMap map(services.mm);
    ASSERT_EQ(map.AddEntry(&core, {100, 50, 1000}), 0u);
    ASSERT_EQ(map.AddEntry(&core, {155, 10, 155}), 0u);
    struct Case {
        RANGE in;
        bool translate;
        bool mapped;
        RANGE out;
        uint64_t value;
    };
    // {105, 100} begins five clusters into {100, 50, 1000}, so it translates to 1005 and 45
    // clusters remain. Without translation the whole entry {100, 50} comes back, unclipped. {150,
    // 10} lies in the gap before 155 and gives 5 clusters. After the last entry, {170, 10} is
    // returned as asked. The value reported is the one at the entry's start, not the translated
    // one.
    const Case cases[] = {
        {{105, 100}, true, true, {1005, 45}, 1000}, {{105, 100}, false, true, {100, 50}, 1000},
        {{105, 10}, true, true, {1005, 10}, 1000},  {{50, 100}, true, false, {50, 50}, 0},
        {{150, 10}, true, false, {150, 5}, 0},      {{150, 3}, true, false, {150, 3}, 0},
        {{170, 10}, true, false, {170, 10}, 0},     {{160, 10}, true, true, {160, 5}, 155},
    };
    for (const Case& c : cases) {
        RANGE out{};
        uint64_t value = 0;
        EXPECT_EQ(
            map.FindMappedValueInternal(&core, c.in, &out, c.translate, nullptr, nullptr, &value),
            c.mapped)
            << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(value, c.value) << c.in;
    }
    // Being mapped needs the whole range: 100 to 159 contains the gap 150 to 154, so the answer is
    // no. Intersecting needs a single shared cluster, and ends are exclusive, so {150, 5} stops
    // just short of 155 and {0, 100} just short of 100.
    EXPECT_FALSE(map.IsRangeMapped(&core, {100, 60}));
    EXPECT_TRUE(map.IsRangeMapped(&core, {102, 5}));
    EXPECT_TRUE(map.IsRangeIntersectingRangeMap(&core, {140, 5}));
    EXPECT_TRUE(map.IsRangeIntersectingRangeMap(&core, {150, 10}));
    EXPECT_FALSE(map.IsRangeIntersectingRangeMap(&core, {150, 5}));
    EXPECT_FALSE(map.IsRangeIntersectingRangeMap(&core, {0, 100}));
    CmsRangeMap empty(services.mm);
    EXPECT_FALSE(empty.IsRangeMapped(&core, {1, 1}));
    EXPECT_FALSE(empty.IsRangeIntersectingRangeMap(&core, {0, ~0ull}));
}

// The first find leaves the quick index on {100, 50}. The second asks for cluster 150, the first
// one that entry does not hold, so the search must step forward from the hint, once into a gap and
// once onto an adjoining entry.
TEST_F(RangeMapTest, FindFromAQuickIndexOnTheEntryEndingAtTheStart) {
    for (const uint64_t next : {155ull, 150ull}) {
        CmsRangeMap map(services.mm);
        ASSERT_EQ(map.AddEntry(&core, {100, 50, 100}), 0u);
        // The value 5000 keeps the entries apart when next is 150. A value of 150 would continue
        // the first run, the two would merge, and the hint would already stand on the right entry.
        ASSERT_EQ(map.AddEntry(&core, {next, 10, 5000}), 0u);
        SmsQuickIndex quick{};
        RANGE out{};
        ASSERT_TRUE(map.FindMappedValueInternal(&core, {120, 1}, &out, true, &quick));
        const bool mapped = map.FindMappedValueInternal(&core, {150, 10}, &out, true, &quick);
        if (next == 155) {
            EXPECT_FALSE(mapped);
            EXPECT_EQ(out, (RANGE{150, 5}));
        } else {
            EXPECT_TRUE(mapped);
            EXPECT_EQ(out, (RANGE{5000, 10}));
        }
        // The quick index moved on to the next entry.
        ASSERT_NE(quick.Entry, nullptr);
        // This holds for the gap answer too: the index then stands on the entry that ends the gap,
        // not on the one before it.
        EXPECT_EQ(reinterpret_cast<const SmsRangeMapEntry*>(quick.Entry->DataBytes())->Start, next);
    }
}

TEST_F(RangeMapTest, EqualValueFindsAnswerTheTagOrTheAskedValue) {
    CmsRangeMap map(services.mm, CmsRangeMap::kEqualValue);
    ASSERT_EQ(map.AddEntry(&core, {100, 20, 7}), 0u);
    RANGE out{};
    uint64_t value = 0;
    // Without an expected value the start is the tag.
    EXPECT_TRUE(map.FindMappedValueInternal(&core, {105, 5}, &out, true, nullptr, nullptr, &value));
    EXPECT_EQ(out, (RANGE{7, 5}));
    // The expected value is passed by address, with null meaning that none is given, so each one
    // needs a variable of its own.
    const uint64_t seven = 7;
    const uint64_t eight = 8;
    const uint64_t any = 0;
    // With an expected tag the answer keeps the asked start instead of giving the tag: from 105 to
    // the entry's end at 120 are 15 clusters.
    EXPECT_TRUE(map.FindMappedValueInternal(&core, {105, 50}, &out, true, nullptr, &seven));
    EXPECT_EQ(out, (RANGE{105, 15}));
    // A pointer to zero is accepted although the held tag is 7, so zero matches whatever tag is
    // there. It is not the same as a null pointer, which changes what the start of the answer
    // means.
    EXPECT_TRUE(map.FindMappedValueInternal(&core, {105, 50}, &out, false, nullptr, &any));
    EXPECT_EQ(out, (RANGE{100, 20}));
    // A tag that differs counts as not mapped and the asked range comes back, yet the value still
    // reports the tag that was found, 7.
    EXPECT_FALSE(map.FindMappedValueInternal(&core, {105, 5}, &out, true, nullptr, &eight, &value));
    EXPECT_EQ(out, (RANGE{105, 5}));
    EXPECT_EQ(value, 7u);
}

// Unlike DeleteEntry, DeleteRange passes over gaps and may start in one. The cut 105 to 144
// shortens the first entry, removes the second and takes the front off the third.
TEST_F(RangeMapTest, DeleteRangeCutsEveryMappedStretch) {
    for (const uint8_t mode : {CmsRangeMap::kLinear, CmsRangeMap::kEqualValue}) {
        CmsRangeMap map(services.mm, mode);
        ASSERT_EQ(map.AddEntry(&core, {100, 10, 1}), 0u);
        ASSERT_EQ(map.AddEntry(&core, {120, 10, 50}), 0u);
        ASSERT_EQ(map.AddEntry(&core, {140, 10, 90}), 0u);
        ASSERT_EQ(map.DeleteRange(&core, {105, 40}), 0u);
        // Cluster 145 is five clusters into {140, 10, 90}. A linear remainder therefore starts at
        // 95, while a tag stays 90.
        const uint64_t tail = mode == CmsRangeMap::kLinear ? 95 : 90;
        EXPECT_EQ(EntriesOf(map), (Entries{{100, 5, 1}, {145, 5, tail}}));
        ASSERT_EQ(map.DeleteRange(&core, {0, 1000}), 0u);
        EXPECT_TRUE(map.IsEmpty());
        EXPECT_EQ(map.DeleteRange(&core, {0, 0}), 0u);
    }
    // Inside one entry: a split.
    CmsRangeMap map(services.mm);
    ASSERT_EQ(map.AddEntry(&core, {100, 50, 100}), 0u);
    ASSERT_EQ(map.DeleteRange(&core, {110, 5}), 0u);
    EXPECT_EQ(EntriesOf(map), (Entries{{100, 10, 100}, {115, 35, 115}}));
}

// A merge adds the source's entries to the target one by one and takes them out of the source, so
// afterwards each run is held in one map only.
TEST_F(RangeMapTest, MergeMovesEveryEntryAndCountsWhatIsNew) {
    CmsRangeMap map(services.mm);
    CmsRangeMap other(services.mm);
    ASSERT_EQ(map.AddEntry(&core, {100, 10, 100}), 0u);
    ASSERT_EQ(other.AddEntry(&core, {95, 10, 95}), 0u);
    ASSERT_EQ(other.AddEntry(&core, {300, 5, 300}), 0u);
    ASSERT_EQ(other.AddEntry(&core, {~0ull - 1, 1, 7}), 0u);
    // A run past the last cluster cannot be held.
    EXPECT_EQ(other.AddEntry(&core, {~0ull, 1, 7}), api::kNtInvalidParameter);
    uint64_t count = 0;
    ASSERT_EQ(map.Merge(&core, &other, &count), 0u);
    // The runs bring 10 + 5 + 1 = 16 clusters, less the 5 shared with {100, 10}.
    EXPECT_EQ(count, 11u);  // 5 of {95, 10} were already here
    EXPECT_EQ(EntriesOf(map), (Entries{{95, 15, 95}, {300, 5, 300}, {~0ull - 1, 1, 7}}));
    EXPECT_TRUE(other.IsEmpty());
    // Source and target are the same map here. The count still holds 11 from the merge before, so
    // it must be set to 0 and not merely left alone.
    EXPECT_EQ(map.Merge(&core, &map, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(RangeMapTest, AMergeThatRunsOutOfMemoryLosesNoEntry) {
    // The inner scope destroys the map before the manager's live count is read. Read inside the
    // scope, the count would still include the nodes the map holds.
    maps_test::RefusingMemory refusing(services.mm);
    {
        // Only the target allocates through the refusing manager. The source uses the ordinary
        // one, so the shortage strikes where the entry is added.
        CmsRangeMap map(&refusing);
        CmsRangeMap other(services.mm);
        ASSERT_EQ(map.AddEntry(&core, {100, 10, 100}), 0u);
        ASSERT_EQ(other.AddEntry(&core, {110, 5, 110}), 0u);  // grows an entry here
        ASSERT_EQ(other.AddEntry(&core, {300, 5, 300}), 0u);  // needs a node here
        refusing.refuse = true;
        uint64_t count = 0;
        // {110, 5} lengthens {100, 10} in place and is moved, which accounts for the count of 5.
        // {300, 5} needs a new node, fails, and must still be in the source: an entry may leave
        // the source only after the target has it.
        EXPECT_EQ(map.Merge(&core, &other, &count), api::kErrNoMemory);
        EXPECT_EQ(count, 5u);
        EXPECT_EQ(EntriesOf(map), (Entries{{100, 15, 100}}));
        EXPECT_EQ(EntriesOf(other), (Entries{{300, 5, 300}}));
    }
    EXPECT_EQ(refusing.live, 0);
}

TEST_F(RangeMapTest, RandomChangesEqualASetOfClusters) {
    // The seed is fixed, so a failing step number can be reached again by running the test once
    // more.
    std::mt19937 random(155);
    CmsRangeMap map(services.mm);
    std::set<uint64_t> model;
    for (int step = 0; step < 3000; ++step) {
        // Starts below 400 with lengths up to 24 reach cluster 422 at most. The range is small
        // enough for runs to overlap, touch and split often, and the value equals the start, so
        // overlapping adds always agree on the mapping.
        const uint64_t start = random() % 400;
        const uint64_t length = 1 + random() % 24;
        if (random() % 3 != 0) {
            uint64_t newly = 0;
            ASSERT_EQ(map.AddEntry(&core, {start, length, start}, nullptr, &newly), 0u);
            // insert reports whether the cluster was absent, so the sum is the number of clusters
            // this add maps for the first time.
            uint64_t expected = 0;
            for (uint64_t c = start; c < start + length; ++c)
                expected += model.insert(c).second ? 1 : 0;
            ASSERT_EQ(newly, expected) << step;
        } else {
            ASSERT_EQ(map.DeleteRange(&core, {start, length}), 0u);
            for (uint64_t c = start; c < start + length; ++c)
                model.erase(c);
        }
        if (step % 50 != 0)
            continue;
        // The entries are the maximal runs of the model, each mapped onto
        // itself.
        Entries runs;
        // The set is walked in ascending order, so a cluster either continues the last run or
        // opens a new one: 5, 6, 7, 9 become {5, 3} and {9, 1}. Two touching entries left unmerged
        // in the map would fail the comparison.
        for (uint64_t c : model) {
            if (!runs.empty() && runs.back().Start + runs.back().Length == c)
                ++runs.back().Length;
            else
                runs.push_back({c, 1, c});
        }
        ASSERT_EQ(EntriesOf(map), runs) << step;
        for (uint64_t c = 0; c < 430; c += 7)
            ASSERT_EQ(map.IsRangeMapped(&core, {c, 1}), model.count(c) == 1) << c;
    }
}

TEST_F(RangeMapTest, AQuickIndexIsOnlyAHint) {
    // Two equal maps, one always used with a quick index carried from call
    // to call, one without: every answer and every state agree.
    std::mt19937 random(7);
    CmsRangeMap with(services.mm);
    CmsRangeMap without(services.mm);
    SmsQuickIndex quick{};
    for (int step = 0; step < 4000; ++step) {
        const uint64_t start = random() % 300;
        const uint64_t length = 1 + random() % 16;
        // Values 3 apart: neighbours continue each other only sometimes.
        const uint64_t value = (start / 3) * 3 + 1000;
        switch (random() % 4) {
            case 0: {
                // With {30, 3, 1030} held, cluster 31 maps to 1031, while an add at 31 would carry
                // the value 1030. Such conflicting adds are skipped. Asking one map is enough,
                // because both hold the same entries.
                if (with.IsRangeIntersectingRangeMap(&core, {start, length}))
                    break;  // keep the add's precondition: no foreign overlap
                uint64_t a = 0;
                uint64_t b = 0;
                ASSERT_EQ(
                    with.AddEntry(&core, {start, length, value}, nullptr, &a, nullptr, &quick),
                    without.AddEntry(&core, {start, length, value}, nullptr, &b));
                ASSERT_EQ(a, b) << step;
                break;
            }
            case 1:
                // The delete may remove the very entry that the quick index stands on. The same
                // index goes into the next call without being reset, so each operation has to
                // leave it usable.
                ASSERT_EQ(with.DeleteRange(&core, {start, length}, nullptr, &quick),
                          without.DeleteRange(&core, {start, length}));
                break;
            default: {
                RANGE a{};
                RANGE b{};
                uint64_t va = 0;
                uint64_t vb = 0;
                const bool translate = (random() & 1) != 0;
                ASSERT_EQ(with.FindMappedValueInternal(&core, {start, length}, &a, translate,
                                                       &quick, nullptr, &va),
                          without.FindMappedValueInternal(&core, {start, length}, &b, translate,
                                                          nullptr, nullptr, &vb))
                    << step;
                // Compared for unmapped answers too, so the gap found through the hint must have
                // the same start and length as the one found by a full search.
                ASSERT_EQ(a, b) << step;
                ASSERT_EQ(va, vb) << step;
                break;
            }
        }
        if (step % 100 == 0) {
            ASSERT_EQ(EntriesOf(with), EntriesOf(without)) << step;
        }
    }
    EXPECT_EQ(EntriesOf(with), EntriesOf(without));
}

// The model stores (length, start) pairs because std::pair compares the first member first, which
// is the count map's own order. Runs may overlap here: the count map treats them as keys and does
// not merge them.
TEST_F(RangeMapTest, CountMapEqualsAnOrderedSet) {
    std::mt19937 random(11);
    CmsCountMap map(services.mm);
    // Ordered by length, then start.
    std::set<std::pair<uint64_t, uint64_t>> model;
    for (int step = 0; step < 2000; ++step) {
        // Only 64 starts and 8 lengths are possible, so repeated adds and deletes of present runs
        // are frequent. Braces evaluate their parts from left to right, which keeps the sequence
        // of random numbers fixed.
        const RANGE r{random() % 64, 1 + random() % 8};
        if (random() % 3 != 0) {
            ASSERT_EQ(map.AddEntry(&core, r), 0u);
            model.insert({r.Length, r.Start});
        } else {
            const bool present = model.erase({r.Length, r.Start}) == 1;
            ASSERT_EQ(map.DeleteEntry(&core, r), present ? 0u : api::kNtNotFound);
        }
        // The length asked goes up to 9, one more than the longest run stored, so some lookups
        // find nothing.
        const RANGE want{random() % 64, 1 + random() % 9};
        RANGE out{};
        const auto it = model.lower_bound({want.Length, want.Start});
        ASSERT_EQ(map.FindMappedValue(&core, want, &out), it != model.end()) << step;
        if (it != model.end()) {
            ASSERT_EQ(out, (RANGE{it->second, it->first})) << step;
        }
    }
    EXPECT_EQ(map.Count(), model.size());
}

TEST_F(RangeMapTest, ShortMemoryChangesNothingAndAPreAllocatedNodeStillSplits) {
    maps_test::RefusingMemory refusing(services.mm);
    {
        CmsRangeMap map(&refusing);
        ASSERT_EQ(map.AddEntry(&core, {100, 50, 100}), 0u);
        SmsPreAllocatedRow pre{};
        // The node is taken while memory is still to be had. It lets a later split succeed when
        // the manager refuses.
        ASSERT_EQ(map.PreAllocateEntry(&pre), 0u);
        refusing.refuse = true;
        // Both refused calls need a new node: a run that touches nothing, and a cut in the middle,
        // which turns one entry into two. The map must be as before after each of them.
        EXPECT_EQ(map.AddEntry(&core, {300, 5, 300}), api::kErrNoMemory);
        EXPECT_EQ(map.DeleteEntry(&core, {120, 10, 0}), api::kErrNoMemory);
        EXPECT_EQ(EntriesOf(map), (Entries{{100, 50, 100}}));
        // Growing in place needs no memory.
        EXPECT_EQ(map.AddEntry(&core, {150, 10, 150}), 0u);
        // The node taken ahead is used (and consumed) by the split.
        EXPECT_EQ(map.DeleteEntry(&core, {120, 10, 0}, &pre), 0u);
        // The map now owns the node. A null pointer here tells the holder that there is nothing
        // left to use again or give back.
        EXPECT_EQ(pre.Entry, nullptr);
        EXPECT_EQ(EntriesOf(map), (Entries{{100, 20, 100}, {130, 30, 130}}));
        EXPECT_EQ(map.PreAllocateEntry(&pre), api::kErrNoMemory);
        // Even an empty list is refused, so the memory is asked for before the entries are looked
        // at.
        EXPECT_EQ(map.AddEntries(&core, nullptr, 0), api::kErrNoMemory);
        refusing.refuse = false;
        // The run at 201 comes last on purpose: it fills the hole between 200 and 202 and joins
        // all three into {200, 3}.
        const SmsRangeMapEntry more[] = {{200, 1, 200}, {202, 1, 202}, {201, 1, 201}};
        EXPECT_EQ(map.AddEntries(&core, more, 3), 0u);
        EXPECT_EQ(EntriesOf(map), (Entries{{100, 20, 100}, {130, 30, 130}, {200, 3, 200}}));
    }
    EXPECT_EQ(refusing.live, 0);
}

TEST_F(RangeMapTest, CountMapFindsTheSmallestRunThatFits) {
    CmsCountMap map(services.mm);
    EXPECT_FALSE([&] {
        RANGE out{};
        return map.FindMappedValue(&core, {0, 1}, &out);
    }());
    for (const RANGE& r : {RANGE{10, 4}, RANGE{50, 8}, RANGE{30, 8}})
        ASSERT_EQ(map.AddEntry(&core, r), 0u);
    // The same run again adds nothing and answers the present one.
    RANGE present{};
    ASSERT_EQ(map.AddEntry(&core, {50, 8}, nullptr, &present), 0u);
    EXPECT_EQ(present, (RANGE{50, 8}));
    EXPECT_EQ(map.Count(), 3u);
    struct Case {
        RANGE want;
        bool found;
        RANGE out;
    };
    // For {0, 6} the least length that fits is 8, and the lower start wins, giving {30, 8}. The
    // start matters only among runs of the asked length: {40, 8} passes over {30, 8}, while {0, 1}
    // takes {10, 4}. If nothing follows in that order, the asked range comes back unchanged.
    const Case cases[] = {
        {{0, 6}, true, {30, 8}},  {{40, 8}, true, {50, 8}}, {{0, 9}, false, {0, 9}},
        {{30, 8}, true, {30, 8}}, {{0, 1}, true, {10, 4}},  {{51, 8}, false, {51, 8}},
    };
    for (const Case& c : cases) {
        RANGE out{};
        EXPECT_EQ(map.FindMappedValue(&core, c.want, &out), c.found) << c.want;
        EXPECT_EQ(out, c.out) << c.want;
    }
    EXPECT_EQ(RunsOf(map), (std::vector<RANGE>{{10, 4}, {30, 8}, {50, 8}}));
    // A delete needs the exact start and length. No run that merely fits or overlaps is taken
    // instead.
    EXPECT_EQ(map.DeleteEntry(&core, {30, 9}), api::kNtNotFound);
    EXPECT_EQ(map.DeleteEntry(&core, {30, 8}), 0u);
    EXPECT_EQ(RunsOf(map), (std::vector<RANGE>{{10, 4}, {50, 8}}));
}

class RangeAndCountTest : public RangeMapTest {
protected:
    // Init allocates and can fail, so it is checked here: a fatal failure in SetUp keeps the test
    // body from running.
    void SetUp() override { ASSERT_EQ(cache.Init(services.mm), 0u); }

    std::vector<RANGE> Cached() {
        std::vector<RANGE> out;
        for (const SmsRangeMapEntry& e : EntriesOf(*cache.RangeMap()))
            out.push_back({e.Start, e.Length});
        return out;
    }
    // Both maps hold the same runs.
    void ExpectAgree() {
        std::vector<RANGE> byLength = RunsOf(*cache.CountMap());
        std::vector<RANGE> byStart = Cached();
        for (const SmsRangeMapEntry& e : EntriesOf(*cache.RangeMap()))
            EXPECT_EQ(e.Value, e.Start);
        std::sort(byLength.begin(), byLength.end(),
                  [](const RANGE& a, const RANGE& b) { return a.Start < b.Start; });
        EXPECT_EQ(byLength, byStart);
    }

public:
    CmsRangeAndCountMap cache{services.mm};
};

TEST_F(RangeAndCountTest, RunsMergeInBothOrders) {
    EXPECT_EQ(cache.Limit(), 10000u);
    cache.AddEntry(&core, {100, 10}, services.mm);
    cache.AddEntry(&core, {120, 10}, services.mm);
    cache.AddEntry(&core, {0, 5}, services.mm);
    cache.AddEntry(&core, {110, 10}, services.mm);  // joins both neighbours
    // The join has to take {100, 10} and {120, 10} out of the count map as well and put {100, 30}
    // in. Otherwise the agreement check finds runs that no longer exist.
    EXPECT_EQ(Cached(), (std::vector<RANGE>{{0, 5}, {100, 30}}));
    ExpectAgree();
    // Taking an allocated run out keeps the remainders on either side.
    cache.DeleteEntry(&core, {105, 10});
    EXPECT_EQ(Cached(), (std::vector<RANGE>{{0, 5}, {100, 5}, {115, 15}}));
    ExpectAgree();
    // At the limit a split keeps the longer remainder only.
    cache.SetLimit(3);
    cache.DeleteEntry(&core, {118, 4});
    // Cutting 118 to 121 out of {115, 15} leaves 3 clusters in front and 8 behind. Three runs are
    // already held, so keeping both remainders would make four, and {115, 3} is given up.
    EXPECT_EQ(Cached(), (std::vector<RANGE>{{0, 5}, {100, 5}, {122, 8}}));
    ExpectAgree();
    cache.DeleteEntry(&core, {0, 200});
    EXPECT_TRUE(cache.RangeMap()->IsEmpty());
    EXPECT_TRUE(cache.CountMap()->IsEmpty());
}

TEST_F(RangeAndCountTest, AtTheLimitOnlyALongerOrTouchingRunIsTaken) {
    cache.SetLimit(3);
    cache.AddEntry(&core, {100, 4}, services.mm);
    cache.AddEntry(&core, {200, 8}, services.mm);
    cache.AddEntry(&core, {300, 6}, services.mm);
    // Shorter than every cached run and touching none: not cached.
    cache.AddEntry(&core, {500, 3}, services.mm);
    EXPECT_EQ(Cached(), (std::vector<RANGE>{{100, 4}, {200, 8}, {300, 6}}));
    // As long as the shortest: not cached either.
    cache.AddEntry(&core, {500, 4}, services.mm);
    EXPECT_EQ(cache.CountMap()->Count(), 3u);
    // Touching a cached run merges whatever its length.
    cache.AddEntry(&core, {104, 1}, services.mm);
    // {100, 4} grows to {100, 5} without adding to the number of runs, which is why the limit does
    // not stand in the way.
    EXPECT_EQ(Cached(), (std::vector<RANGE>{{100, 5}, {200, 8}, {300, 6}}));
    // Longer than the shortest: it replaces it.
    cache.AddEntry(&core, {500, 7}, services.mm);
    // The shortest run is {100, 5} by now, so a run of 7 takes its place.
    EXPECT_EQ(Cached(), (std::vector<RANGE>{{200, 8}, {300, 6}, {500, 7}}));
    ExpectAgree();
}

TEST_F(RangeAndCountTest, RandomFreesAndAllocationsKeepTheCacheTrue) {
    // Free clusters of a small volume; the cache may hold less than the free
    // space (it is bounded) but never a cluster that is not free.
    std::mt19937 random(3);
    // A limit this low makes evictions and dropped remainders common, so the cache often holds
    // less than the model.
    cache.SetLimit(6);
    std::set<uint64_t> freeClusters;
    for (int step = 0; step < 3000; ++step) {
        const uint64_t start = random() % 500;
        const uint64_t length = 1 + random() % 12;
        if (random() % 2 == 0) {
            bool clear = true;  // a freed run was allocated before
            for (uint64_t c = start; c < start + length; ++c)
                clear = clear && freeClusters.count(c) == 0;
            if (!clear)
                continue;
            for (uint64_t c = start; c < start + length; ++c)
                freeClusters.insert(c);
            cache.AddEntry(&core, {start, length}, services.mm);
        } else {
            // The allocated range may be free in part or not at all, so the cache must accept a
            // delete of clusters it does not hold.
            for (uint64_t c = start; c < start + length; ++c)
                freeClusters.erase(c);
            cache.DeleteEntry(&core, {start, length});
        }
        ASSERT_LE(cache.CountMap()->Count(), 6u) << step;
        if (step % 25 != 0)
            continue;
        ExpectAgree();
        // Checked in one direction only: each cached cluster must be free, but a free cluster
        // missing from the cache is allowed.
        for (const RANGE& r : Cached()) {
            for (uint64_t c = r.Start; c < r.Start + r.Length; ++c)
                ASSERT_EQ(freeClusters.count(c), 1u) << "cached cluster " << c << " is not free";
        }
    }
}

// An update touches two maps, and a failure between them would leave them different. Both are
// emptied instead, which keeps them in agreement and costs only cached knowledge.
TEST_F(RangeAndCountTest, AFailedUpdateDropsTheCache) {
    maps_test::RefusingMemory refusing(services.mm);
    cache.AddEntry(&core, {100, 10}, services.mm);
    cache.AddEntry(&core, {300, 10}, services.mm);
    refusing.refuse = true;
    // {500, 10} touches neither cached run, so it cannot be held by lengthening an entry and needs
    // memory from the manager passed with the call.
    cache.AddEntry(&core, {500, 10}, &refusing);
    EXPECT_TRUE(cache.RangeMap()->IsEmpty());
    EXPECT_TRUE(cache.CountMap()->IsEmpty());

    CmsRangeAndCountMap none(&refusing);
    EXPECT_EQ(none.Init(&refusing), api::kErrNoMemory);
    none.AddEntry(&core, {1, 1}, &refusing);  // no maps: nothing happens
}

}  // namespace
}  // namespace VOZD
