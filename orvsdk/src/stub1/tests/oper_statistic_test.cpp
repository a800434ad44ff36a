/*
 * Drives COperStatistic with a progress table whose entries append their arguments to one shared
 * list, then compares that list with the calls the caller should have seen. The list outlives a
 * single test, so the fixture empties it before each one. TestStatistic replaces the clock with a
 * switch, which makes the holding back of repeated percents predictable. The last tests do without
 * the fixture: one follows the break function from the layers to the caller, the other checks how
 * engine counters become a progress record.
 */
#include "stub1/oper_statistic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "stub1/testing/fake_layers.h"

namespace {

// One call of the caller's table, as seen by the caller.
struct Call {
    std::string entry;
    void* handle;
    // The two numbers of whichever entry was called: level and percent, category and index, or the
    // two leading arguments of Teletype.
    uint32_t a;
    uint32_t b;
    // Text and record are held by value, so they stay readable after the call that passed the
    // pointers has returned.
    std::string text;
    int flag;
    _PROGRESS_RW_STATISTIC record;
};

// The table holds plain function pointers, which cannot carry state, so the recorders reach their
// list through this function.
std::vector<Call>& Calls() {
    static std::vector<Call> calls;
    return calls;
}

Call Make(const char* entry, void* handle, uint32_t a = 0, uint32_t b = 0) {
    Call call{entry, handle, a, b, {}, 0, {}};
    return call;
}

uint32_t RecordPercent(void* handle, uint32_t level, uint32_t percent) {
    Calls().push_back(Make("SetPersent", handle, level, percent));
    return 0;
}
uint32_t RecordStatistics(void* handle, uint32_t level, _PROGRESS_RW_STATISTIC* statistics) {
    Call call = Make("RWStatistic", handle, level);
    call.record = *statistics;
    Calls().push_back(call);
    return 0;
}
uint32_t RecordTeletype(void* handle, uint32_t first, uint32_t second, const char* text,
                        int carriageReturn) {
    Call call = Make("Teletype", handle, first, second);
    call.text = text;
    call.flag = carriageReturn;
    Calls().push_back(call);
    return 0;
}
uint32_t RecordComment(void* handle, uint32_t category, uint32_t index, const char* text) {
    Call call = Make("SetComment", handle, category, index);
    call.text = text;
    Calls().push_back(call);
    return 0;
}

// Starts from the default table, so the entries that are not recorded keep their default functions
// and can still be called.
PROGRESS_FUNCTIONS Recording() {
    PROGRESS_FUNCTIONS table = g_progressFuncs;
    table.SetPersent = &RecordPercent;
    table.RWStatistic = &RecordStatistics;
    table.Teletype = &RecordTeletype;
    table.SetComment = &RecordComment;
    return table;
}

// The clock is the test's: a repeated percent goes out only when it says so.
class TestStatistic : public COperStatistic {
public:
    using COperStatistic::COperStatistic;
    // Sets the position in the run directly, without any operations having to exist. The index
    // counts from 0.
    void SetRun(uint32_t count, uint32_t index) {
        m_operationsCount = count;
        m_currentOperation = index;
    }
    bool IsTimeToUpdate() override { return timeToUpdate; }
    bool timeToUpdate = false;
};

// Only the address matters: it shows that the caller's handle comes back unchanged.
int kHandle;

class OperStatisticTest : public ::testing::Test {
protected:
    void SetUp() override { Calls().clear(); }
    PROGRESS_FUNCTIONS m_table = Recording();
};

// (entry, level, percent) of the percent calls only.
std::vector<std::pair<uint32_t, uint32_t>> Percents() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Call& call : Calls()) {
        if (call.entry == "SetPersent") {
            out.emplace_back(call.a, call.b);
        }
    }
    return out;
}

TEST_F(OperStatisticTest, OperationPercentMovesTheMainPercentToItsShareOfTheRun) {
    TestStatistic stat(&m_table, &kHandle);
    // The third of four operations: two finished ones make 50 percent of the run, and half of the
    // third adds 12.5.
    stat.SetRun(4, 2);
    _PROGRESS_RW_STATISTIC given;
    // The filler makes any byte that is not passed on show up in the comparison below.
    std::memset(&given, 0xAB, sizeof(given));
    given.bytesRead = 1234;
    EXPECT_EQ(stat.SetOperPercent(50, &given), 0u);

    ASSERT_EQ(Calls().size(), 4u);
    // The operation level with the caller's record, then the run at
    // 2 × 100 / 4 + 50 / 4 = 62.5.
    EXPECT_EQ(Calls()[0].entry, "SetPersent");
    EXPECT_EQ(Calls()[0].a, kPercentOperation);
    EXPECT_EQ(Calls()[0].b, 50u);
    EXPECT_EQ(Calls()[1].entry, "RWStatistic");
    EXPECT_EQ(Calls()[1].a, kPercentOperation);
    EXPECT_EQ(Calls()[1].record.bytesRead, 1234u);
    // Only the first 72 bytes are compared, because the estimated times behind them replace those
    // of the given record.
    EXPECT_EQ(std::memcmp(&Calls()[1].record, &given, 72), 0);
    EXPECT_EQ(Calls()[2].a, kPercentMain);
    // The table takes whole percents, so 62.5 goes out as 62, while GetMainPercent keeps the
    // fraction.
    EXPECT_EQ(Calls()[2].b, 62u);
    EXPECT_EQ(Calls()[3].entry, "RWStatistic");
    // The caller's record belongs to the operation level alone; the run level does not repeat its
    // 1234 bytes.
    EXPECT_EQ(Calls()[3].record.bytesRead, 0u);
    for (const Call& call : Calls()) {
        EXPECT_EQ(call.handle, &kHandle);
    }
    EXPECT_FLOAT_EQ(stat.GetMainPercent(), 62.5f);
    EXPECT_FLOAT_EQ(stat.GetOperPercent(), 50.0f);
}

TEST_F(OperStatisticTest, TheEstimatedTimesReplaceThoseOfTheGivenRecord) {
    TestStatistic stat(&m_table, &kHandle);
    _PROGRESS_RW_STATISTIC given;
    // With every bit set, a time field can read 0 only if it was overwritten, while totalBytes
    // must come through untouched.
    std::memset(&given, 0xFF, sizeof(given));
    // At 0 percent nothing can be estimated: the six time fields are 0.
    stat.timeToUpdate = true;
    // The switch is on so that 0 goes out even if it counts as an unchanged percent.
    stat.SetOperPercent(0, &given);
    ASSERT_GE(Calls().size(), 2u);
    const _PROGRESS_RW_STATISTIC& sent = Calls()[1].record;
    EXPECT_EQ(sent.totalBytes, ~0ull);
    // The OR of the three fields is 0 only when each of them is 0.
    EXPECT_EQ(sent.elapsedHours | sent.elapsedMinutes | sent.elapsedSeconds, 0u);
    EXPECT_EQ(sent.remainingHours | sent.remainingMinutes | sent.remainingSeconds, 0u);
}

TEST_F(OperStatisticTest, AnUnchangedPercentGoesOutOnlyWhenItIsTimeToUpdate) {
    TestStatistic stat(&m_table, &kHandle);
    stat.SetSubOperPercent(30);
    stat.SetSubOperPercent(30);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 30}}));
    stat.timeToUpdate = true;
    stat.SetSubOperPercent(30);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 30}, {2, 30}}));

    Calls().clear();
    stat.timeToUpdate = false;
    // An operation percent goes out at level 1 and moves the run at level 0. The repeated call
    // sends neither.
    stat.SetOperPercent(40, nullptr);
    stat.SetOperPercent(40, nullptr);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 40}, {0, 40}}));
}

TEST_F(OperStatisticTest, ItIsTimeToUpdateOncePerSecond) {
    // The class itself, not TestStatistic, since the real clock is what is tested. The first
    // question is answered with true because no second has been noted yet.
    COperStatistic stat(&m_table, &kHandle);
    EXPECT_TRUE(stat.IsTimeToUpdate());
    // Two answers in a row cannot both fall on a new second.
    const bool second = stat.IsTimeToUpdate();
    const bool third = stat.IsTimeToUpdate();
    EXPECT_FALSE(second && third);
}

TEST_F(OperStatisticTest, ANegativeSubPercentRepeatsTheOperationPercentAndStaysAtItsLevel) {
    TestStatistic stat(&m_table, &kHandle);
    stat.SetOperPercent(70, nullptr);
    Calls().clear();
    // A negative value stands for the operation's own percent: 70 goes out at level 2, and nothing
    // is sent at levels 1 and 0.
    stat.SetSubOperPercent(-1);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 70}}));
}

TEST_F(OperStatisticTest, BeforeTheOperationsAreKnownTheRunIsOneOperation) {
    TestStatistic stat(&m_table, &kHandle);
    // SetRun was not called, so 25 percent of the operation is also 25 percent of the run.
    stat.SetOperPercent(25, nullptr);
    EXPECT_FLOAT_EQ(stat.GetMainPercent(), 25.0f);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 25}, {0, 25}}));
}

TEST_F(OperStatisticTest, PercentsOutsideTheRangeReachTheCallerAsZeroOrAHundred) {
    struct Case {
        float percent;
        uint32_t sent;
    };
    // NAN fails every ordered comparison and still has to end as 0. 99.9 is cut to 99, not
    // rounded, so 100 does not appear early. 1e20 does not fit in 32 bits, so the limit must be
    // applied before the conversion, which would otherwise be undefined.
    for (const Case& c :
         {Case{-5, 0}, Case{150, 100}, Case{NAN, 0}, Case{99.9f, 99}, Case{1e20f, 100}}) {
        SCOPED_TRACE(c.percent);
        Calls().clear();
        // A new object for each case, so no percent remembered from the previous one can affect
        // the result.
        TestStatistic stat(&m_table, &kHandle);
        stat.timeToUpdate = true;
        stat.SetMainPercent(c.percent);
        ASSERT_EQ(Percents().size(), 1u);
        EXPECT_EQ(Percents()[0].second, c.sent);
    }
}

TEST_F(OperStatisticTest, TextsGoToTheCallerWithTheHandleAndMissingEntriesAreSkipped) {
    TestStatistic stat(&m_table, &kHandle);
    EXPECT_EQ(stat.Teletype(1, 0xFFFFFFFF, "line", 1), 0u);
    EXPECT_EQ(stat.SetOperationComment(8, 3, "picture"), 0u);
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[0].entry, "Teletype");
    EXPECT_EQ(Calls()[0].handle, &kHandle);
    EXPECT_EQ(Calls()[0].a, 1u);
    EXPECT_EQ(Calls()[0].b, 0xFFFFFFFFu);
    EXPECT_EQ(Calls()[0].text, "line");
    EXPECT_EQ(Calls()[0].flag, 1);
    EXPECT_EQ(Calls()[1].entry, "SetComment");
    EXPECT_EQ(Calls()[1].a, 8u);
    EXPECT_EQ(Calls()[1].b, 3u);
    EXPECT_EQ(Calls()[1].text, "picture");

    PROGRESS_FUNCTIONS empty;
    std::memset(&empty, 0, sizeof(empty));
    TestStatistic quiet(&empty, &kHandle);
    // Without this a percent could be held back as unchanged and never get as far as the empty
    // entry.
    quiet.timeToUpdate = true;
    EXPECT_EQ(quiet.Teletype(1, 0, "x", 0), 0u);
    EXPECT_EQ(quiet.SetOperationComment(1, 0, "x"), 0u);
    EXPECT_EQ(quiet.SetOperPercent(10, nullptr), 0u);
    EXPECT_EQ(quiet.SetSubOperPercent(10), 0u);
    // Here the table itself is null, not just its entries; the calls still answer 0.
    TestStatistic tableless(nullptr);
    EXPECT_EQ(tableless.SetOperPercent(10, nullptr), 0u);
    EXPECT_EQ(tableless.Teletype(1, 0, "x", 0), 0u);
    // Still the two calls from the start of the test: nothing since then has reached the
    // recorders.
    EXPECT_TRUE(Calls().size() == 2u);
}

TEST_F(OperStatisticTest, TheDefaultTableIsCompleteAndAnswersZero) {
    // Reads the table as an array of pointers, which works only while it consists of nothing but
    // pointer-sized entries. A new entry is then covered without a change here.
    void* const* entries = reinterpret_cast<void* const*>(&g_progressFuncs);
    for (size_t i = 0; i < sizeof(PROGRESS_FUNCTIONS) / sizeof(void*); ++i) {
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
    }
    COperStatistic stat;
    EXPECT_EQ(stat.SetOperPercent(10, nullptr), 0u);
    EXPECT_EQ(stat.Teletype(1, 0xFFFFFFFF, "x", 0), 0u);
    EXPECT_EQ(g_progressFuncs.AskBreakConfirmation(0, 1, 0), 0u);
}

TEST_F(OperStatisticTest, TheLastCreatedIsCurrentUntilItIsDestroyed) {
    // The pointer is global, so this holds only if earlier tests have destroyed their objects.
    ASSERT_EQ(g_pOperStat, nullptr);
    auto* first = new COperStatistic;
    EXPECT_EQ(g_pOperStat, first);
    auto* second = new COperStatistic;
    EXPECT_EQ(g_pOperStat, second);
    // The older object goes first on purpose: the destructor may clear the pointer only when it
    // refers to the object being destroyed.
    delete first;  // not the current one
    EXPECT_EQ(g_pOperStat, second);
    delete second;
    EXPECT_EQ(g_pOperStat, nullptr);
}

// The break function a run hands its caller and the flags it reads come from
// the layers' break poll; without the poll (or without layers) a run offers
// none and reads 0.
uint32_t (*g_handedBreak)(int) = nullptr;
// Stands in for SetBreakCallback and keeps the function it is handed, so that the test can compare
// addresses.
uint32_t KeepHandedBreak(uint32_t (*function)(int)) {
    g_handedBreak = function;
    return 0;
}
uint32_t LayersBreak(int) {
    return 7;
}
// Takes no arguments and returns a pointer to the break function; the layers are asked for the
// function, not for its answer.
uint32_t (*LayersBreakFunction())(int) {
    return &LayersBreak;
}
uint8_t LayersFlags() {
    return 3;
}

TEST(OperStatisticBreakTest, TheBreakFunctionAndFlagsComeFromTheLayersBreakPoll) {
    PROGRESS_FUNCTIONS table = g_progressFuncs;
    table.SetBreakCallback = &KeepHandedBreak;
    FakeLayers withPoll;
    withPoll.callerBreakFunction = &LayersBreakFunction;
    withPoll.takeBreakFlags = &LayersFlags;
    // Has a break check but neither of the two hooks above, so the run must cope with each being
    // absent.
    FakeLayers checkOnly;
    checkOnly.checkBreak = [] { return uint8_t(0); };
    FakeLayers none;
    struct Case {
        const char* name;
        IModelLayers* layers;
        uint32_t (*handed)(int);
        uint8_t flags;
    } cases[] = {
        {"the poll's", &withPoll, &LayersBreak, 3},
        {"a poll without them", &checkOnly, nullptr, 0},
        {"no poll", &none, nullptr, 0},
        {"no layers", nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case; otherwise the pointer from the first one would remain and spoil
        // the cases that expect none.
        g_handedBreak = nullptr;
        COperStatistic stat(&table, nullptr, c.layers);
        stat.Open();
        EXPECT_EQ(g_handedBreak, c.handed) << c.name;
        EXPECT_EQ(stat.GetBreakFlags(), c.flags) << c.name;
    }
}

TEST(MakeRWStatisticTest, BuildsTheRecordFromTheEngineStatisticsWhileTheSwitchIsOn) {
    _RWStat stat{};
    stat.sourceDisk = 0x80;
    stat.readTime = 200;
    stat.readBytes = 4000;
    stat.writeTime = 0;
    stat.writeBytes = 1000;
    stat.totalBytes = 9000;
    const uint64_t counter = 777;
    // The counter has no field of its own in the engine's record; it is read from these eight
    // reserved bytes.
    std::memcpy(stat.reserved28, &counter, 8);
    stat.startTime = 1000;

    _PROGRESS_RW_STATISTIC out;
    // Filled with a pattern to show that a refused call clears the whole record and does not leave
    // it as it was.
    std::memset(&out, 0xEE, sizeof(out));
    EXPECT_FALSE(MakeRWStatistic(stat, 1003, &out));
    _PROGRESS_RW_STATISTIC zero{};
    EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);

    stat.flags = 1;
    ASSERT_TRUE(MakeRWStatistic(stat, 1003, &out));
    EXPECT_EQ(out.readTime, 200u);
    EXPECT_EQ(out.writeTime, 0u);
    // 4000 × 100 / 200 = 2000 bytes per second, the read time being in hundredths of a second.
    EXPECT_EQ(out.readRate, 2000u);
    EXPECT_EQ(out.writeRate, 0u);  // no write time
    // The total rate uses the clock instead: 9000 bytes over 1003 - 1000 = 3 seconds.
    EXPECT_EQ(out.totalRate, 3000u);
    EXPECT_EQ(out.bytesRead, 4000u);
    EXPECT_EQ(out.bytesWritten, 1000u);
    EXPECT_EQ(out.totalBytes, 9000u);
    EXPECT_EQ(out.secondCounter, 777u);
    // The 24 bytes are the six time fields. They stay 0 here; COperStatistic fills in its
    // estimates when it sends a record.
    EXPECT_EQ(std::memcmp(&out.elapsedHours, &zero.elapsedHours, 24), 0);

    // No second has passed, or the clock is behind the start.
    EXPECT_TRUE(MakeRWStatistic(stat, 1000, &out));
    EXPECT_EQ(out.totalRate, 0u);
    EXPECT_TRUE(MakeRWStatistic(stat, 10, &out));
    EXPECT_EQ(out.totalRate, 0u);

    // A partition move reports no byte total.
    stat.operation = 513;
    ASSERT_TRUE(MakeRWStatistic(stat, 1003, &out));
    EXPECT_EQ(out.totalRate, 0u);
    EXPECT_EQ(out.totalBytes, 0u);
    // The counter is dropped along with the total, although the engine's record still holds 777;
    // the bytes read are kept.
    EXPECT_EQ(out.secondCounter, 0u);
    EXPECT_EQ(out.bytesRead, 4000u);
}

}  // namespace
