// What engine code reports through (the scaled percents, the status entry
// point's bars, teletype lines) and the engine's answers to its own
// questions, as the caller's recording table sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "stub1/engine_services.h"
#include "stub1/oper_statistic.h"
#include "stub1/teletype.h"
#include "zodure/zodure.h"

namespace {

struct Seen {
    std::string entry;
    uint32_t a = 0;
    uint32_t b = 0;
    std::string text;
    int flag = 0;
};

std::vector<Seen>& Log() {
    static std::vector<Seen> log;
    return log;
}

uint32_t OnPercent(void*, uint32_t level, uint32_t percent) {
    Log().push_back({"percent", level, percent, {}, 0});
    return 0;
}
uint32_t OnTeletype(void*, uint32_t first, uint32_t second, const char* text, int cr) {
    Log().push_back({"teletype", first, second, text, cr});
    return 0;
}
uint32_t OnAskBreak(uint32_t code, int confirm, int disabled) {
    Log().push_back({"ask", code, uint32_t(confirm), {}, disabled});
    return 7;
}

std::vector<Seen> questions;
int32_t OnQuestion(int32_t question, int32_t* record) {
    Seen s{"question", uint32_t(question), record ? uint32_t(*record) : 0xFFFFFFFF, {}, 0};
    questions.push_back(s);
    return 5;
}

// (level, percent) of the percent calls.
std::vector<std::pair<uint32_t, uint32_t>> Percents() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Seen& s : Log()) {
        if (s.entry == "percent") {
            out.emplace_back(s.a, s.b);
        }
    }
    return out;
}

std::vector<Seen> Lines() {
    std::vector<Seen> out;
    for (const Seen& s : Log()) {
        if (s.entry == "teletype") {
            out.push_back(s);
        }
    }
    return out;
}

// The clock never turns: an unchanged percent is never repeated.
class QuietStatistic : public COperStatistic {
public:
    using COperStatistic::COperStatistic;
    bool IsTimeToUpdate() override { return false; }
};

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        Log().clear();
        questions.clear();
        m_table = g_progressFuncs;
        m_table.SetPersent = &OnPercent;
        m_table.Teletype = &OnTeletype;
        m_table.AskBreakConfirmation = &OnAskBreak;
        ResetPutStat();
        std::memset(&RWStat, 0, sizeof RWStat);
    }
    void TearDown() override {
        ExternCritAns = nullptr;
        CStubMan::SetDefaultCritAns(0);
    }
    // A run of `count` operations; the list's codes are 513, 514, ...
    std::unique_ptr<COperStatistic> Run(uint32_t count) {
        std::unique_ptr<COperStatistic> stat = std::make_unique<QuietStatistic>(&m_table, nullptr);
        std::vector<uint32_t> words{8 + 4 * count, count};
        for (uint32_t i = 0; i < count; ++i) {
            words.push_back(513 + i);
        }
        EXPECT_EQ(stat->SetOperations(reinterpret_cast<_PROGRESS_OPERATION_LIST*>(words.data())),
                  0u);
        Log().clear();
        return stat;
    }
    PROGRESS_FUNCTIONS m_table{};
};

TEST_F(Progress, OperationListsAreCopiedAndReadWithinTheirSize) {
    COperStatistic stat(&m_table, nullptr);
    EXPECT_EQ(stat.SetOperations(nullptr), 0x1001Au);
    uint32_t tiny[3] = {11, 1, 7};
    EXPECT_EQ(stat.SetOperations(reinterpret_cast<_PROGRESS_OPERATION_LIST*>(tiny)), 0x10060u);
    EXPECT_EQ(stat.GetCurrentOperationCode(), 0u) << "no list";
    // A count that claims more codes than the list holds.
    uint32_t lying[3] = {12, 40, 519};
    ASSERT_EQ(stat.SetOperations(reinterpret_cast<_PROGRESS_OPERATION_LIST*>(lying)), 0u);
    lying[2] = 1;  // the statistic keeps its own copy
    EXPECT_EQ(stat.GetCurrentOperationCode(), 519u);
    stat.SetOperation(5);
    EXPECT_EQ(stat.GetCurrentOperationCode(), 0u);
}

TEST_F(Progress, NextOperationMovesTheMainPercentToTheOperationsStart) {
    auto stat = Run(3);
    EXPECT_FALSE(stat->IsLastOperation());
    stat->NextOperation();
    EXPECT_EQ(stat->GetCurrentOperationNumber(), 1u);
    EXPECT_EQ(stat->GetCurrentOperationCode(), 514u);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 33}}));
    stat->NextOperation();
    EXPECT_TRUE(stat->IsLastOperation());
    stat->NextOperation();
    EXPECT_EQ(stat->GetCurrentOperationNumber(), 2u) << "the last operation stays";
}

// The operation percent of a part of the operation, and the part itself as
// the sub-operation percent.
TEST_F(Progress, ScaledOperationPercents) {
    auto stat = Run(1);
    stub1SetOperPercent(50, 0, 100);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 50}, {0, 50}}));
    Log().clear();
    stub1SetOperPercent(50, 20, 40);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 30}, {0, 30}, {2, 50}}));
    Log().clear();
    _PROGRESS_RW_STATISTIC given{};
    stub1SetOperStatistic(&given, 10, 0, 100);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 10}, {0, 10}}));
    stat.reset();
    Log().clear();
    // Without a current statistic every report is dropped.
    stub1SetOperPercent(60, 0, 100);
    stub1SetSubOperPercent(60);
    stub1NewSubOperation();
    stub1SetOperObject(1, 2, 'C');
    EXPECT_EQ(CStubMan::stub1AskBreakConfirmation(0, 1, 0), 1u);
    EXPECT_TRUE(Log().empty());
}

// The operation percents of level 1 reported so far.
std::vector<uint32_t> OperationPercents() {
    std::vector<uint32_t> out;
    for (const auto& [level, percent] : Percents()) {
        if (level == 1) {
            out.push_back(percent);
        }
    }
    return out;
}

// The steps of one operation (the moves and resizes of a redistribution)
// each fill their own part of it instead of each starting it again; the
// limits a step sets divide its own share; a step that reported less than
// its share is shown full when it ends.
TEST_F(Progress, SharesGiveEachStepOfAnOperationItsOwnPart) {
    auto stat = Run(2);
    {
        const CProgressShare first(0u, 2u);
        stat->SetOperPercent(50, nullptr);
        stub1PutStatPercentLimits(50, 100);
        stat->SetOperPercent(50, nullptr);
        stub1SetOperPercent(100, 0, 100);
    }
    EXPECT_EQ(OperationPercents(), (std::vector<uint32_t>{25, 37, 50}));
    Log().clear();
    {
        const CProgressShare second(1u, 2u);
        {
            const CProgressShare inner(0.0f, 50.0f);
            stat->SetOperPercent(50, nullptr);
        }
        stat->SetOperPercent(80, nullptr);
    }
    EXPECT_EQ(OperationPercents(), (std::vector<uint32_t>{62, 75, 90, 100}))
        << "inner 50..75 within 50..100; each share full at its end";
    EXPECT_EQ(Percents().back(), (std::pair<uint32_t, uint32_t>{0, 50}))
        << "the first of two operations";

    // Outside any share, limits last until the next operation.
    Log().clear();
    stub1PutStatPercentLimits(0, 10);
    stat->SetOperPercent(50, nullptr);
    stat->NextOperation();
    stat->SetOperPercent(40, nullptr);
    EXPECT_EQ(OperationPercents(), (std::vector<uint32_t>{5, 40}));
}

TEST_F(Progress, StatusEntryPointSplitsTheOperationIntoBars) {
    auto stat = Run(1);
    int32_t two = 2, fifty = 50;
    EmptyPutStat(53, &two);
    EmptyPutStat(3, nullptr);
    Log().clear();
    EmptyPutStat(5, &fifty);
    // Bar 1 of 2: the operation is at a quarter, the bar at half.
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 25}, {0, 25}, {2, 50}}));
    EmptyPutStat(3, nullptr);
    Log().clear();
    EmptyPutStat(5, &fifty);
    EXPECT_EQ(Percents().front(), (std::pair<uint32_t, uint32_t>{1, 75}));
    // Limits narrow the bars' range.
    Log().clear();
    stub1PutStatPercentLimits(40, 60);
    int32_t one = 1;
    EmptyPutStat(53, &one);
    EmptyPutStat(5, &fifty);
    EXPECT_EQ(Percents(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 50}, {0, 50}}))
        << "one bar: the whole operation; the bar's percent is unchanged";
    // Unknown codes and missing values change nothing.
    Log().clear();
    EmptyPutStat(5, nullptr);
    EmptyPutStat(99, &fifty);
    EXPECT_TRUE(Log().empty());
}

TEST_F(Progress, StatusTextsLoseTheirLineEnds) {
    auto stat = Run(1);
    struct Case {
        const char* in;
        const char* out;
        int cr;
    };
    for (Case c : {Case{"copying\r\n", "copying", 1}, Case{"copying\n", "copying", 0},
                   Case{"copying\r", "copying", 1}, Case{"a\n\n", "a\n", 0}, Case{"", "", 0}}) {
        Log().clear();
        EmptyPutStat(2, const_cast<char*>(c.in));
        std::vector<Seen> lines = Lines();
        ASSERT_EQ(lines.size(), 1u) << c.in;
        EXPECT_EQ(lines[0].text, c.out);
        EXPECT_EQ(lines[0].flag, c.cr);
        EXPECT_EQ(lines[0].a, 1u);
        EXPECT_EQ(lines[0].b, 0xFFFFFFFFu);
    }
}

TEST_F(Progress, TeletypeLinesFromMessagesAndFormats) {
    auto stat = Run(1);
    CStub1Teletype(0, 101u);
    CStub1Teletype(1, "%s %d", "block", 7);
    std::string longText(400, 'x');
    CStub1Teletype(0, "%s", longText.c_str());
    std::vector<Seen> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, getMessage(101));
    EXPECT_EQ(lines[1].text, "block 7");
    EXPECT_EQ(lines[1].flag, 1);
    EXPECT_EQ(lines[2].text.size(), 255u);
    stat.reset();
    Log().clear();
    CStub1Teletype(0, 101u);
    EXPECT_TRUE(Log().empty());
}

// The engine's own answers while no question may reach the caller.
TEST_F(Progress, DefaultAnswers) {
    CStubMan::SetDefaultCritAns(1);
    ExternCritAns = &OnQuestion;
    struct Case {
        int32_t question;
        std::vector<uint32_t> record;  // empty: none
        int32_t answer;
    };
    const Case cases[] = {
        {2, {}, 2},
        {4, {}, 2},
        {259, {}, 2},
        {6, {}, 0},
        {290, {}, 0},
        {293, {}, 0},
        {34, {3}, 3},
        {34, {2}, 1},
        {34, {1}, 0},
        {258, {2}, 1},
        {258, {0}, 0},
        {273, {}, 1},
        {273, {0, 0, 3u << 26}, 0},
        {273, {0, 0, 2u << 26}, 1},
        {273, {0, 0, 7u << 26}, 0},
        {276, {}, 5},
        {999, {}, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> rec = c.record;
        int32_t* p = rec.empty() ? nullptr : reinterpret_cast<int32_t*>(rec.data());
        EXPECT_EQ(EmptyCritAns(c.question, p), c.answer) << c.question;
    }
    ASSERT_EQ(questions.size(), 1u) << "only question 276 reaches the caller";
    EXPECT_EQ(questions[0].a, 276u);
}

TEST_F(Progress, QuestionsOutsideDefaultMode) {
    EXPECT_EQ(EmptyCritAns(20, nullptr), 0) << "no caller: 0";
    ExternCritAns = &OnQuestion;
    int32_t word = 9;
    EXPECT_EQ(EmptyCritAns(20, &word), 5);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].b, 9u);

    // The master file table's fragments: now in bits 8 and up, planned below.
    auto stat = Run(1);
    struct Mft {
        uint32_t now;
        uint32_t planned;
        int32_t answer;
        size_t lines;
    };
    for (Mft m : {Mft{0, 5, 0, 0}, Mft{1, 5, 0, 1}, Mft{3, 5, 0, 0}, Mft{9, 4, 1, 3}}) {
        Log().clear();
        int32_t w = int32_t(m.now << 8 | m.planned);
        EXPECT_EQ(EmptyCritAns(49, &w), m.answer) << m.now;
        EXPECT_EQ(Lines().size(), m.lines) << m.now;
    }

    // A drive count at the settings' limit is not asked about.
    t_Layout__* layout = CStubMan::GetLayout();
    const uint32_t kept = layout->u32(11120);
    layout->set_u32(11120, 4);
    questions.clear();
    int32_t drives = 4;
    EXPECT_EQ(EmptyCritAns(2, &drives), 0);
    drives = 3;
    EXPECT_EQ(EmptyCritAns(2, &drives), 5);
    layout->set_u32(11120, 0);
    drives = 40;
    EXPECT_EQ(EmptyCritAns(2, &drives), 5);
    layout->set_u32(11120, kept);
    EXPECT_EQ(questions.size(), 2u);
}

// Question 3 asks the running operation's table, with the act code of the
// current operation.
TEST_F(Progress, BreakQuestionsGoToTheRunsConfirmation) {
    ExternCritAns = &OnQuestion;
    auto stat = Run(2);
    stat->NextOperation();
    Log().clear();
    const int32_t kept = CStubMan::m_bBreakEnable.load();
    CStubMan::m_bBreakEnable.store(0);
    struct Case {
        int32_t word;
        uint32_t confirm;
        int disabled;
    };
    for (Case c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 0, 1}, Case{9, 1, 1}}) {
        Log().clear();
        int32_t w = c.word;
        EXPECT_EQ(EmptyCritAns(3, &w), 7) << c.word;
        ASSERT_EQ(Log().size(), 1u);
        EXPECT_EQ(Log()[0].a, 514u);
        EXPECT_EQ(Log()[0].b, c.confirm) << c.word;
        EXPECT_EQ(Log()[0].flag, c.disabled) << c.word;
    }
    CStubMan::m_bBreakEnable.store(1);
    Log().clear();
    int32_t w = 0;
    EmptyCritAns(3, &w);
    EXPECT_EQ(Log()[0].flag, 0);
    // Word 4 (a cancel request that cannot be honoured) is the caller's.
    Log().clear();
    w = 4;
    EXPECT_EQ(EmptyCritAns(3, &w), 5);
    EXPECT_TRUE(Log().empty());
    CStubMan::m_bBreakEnable.store(kept);

    // The default confirmation asks the caller question 3.
    questions.clear();
    EmptyProgressAskBreakConfirmation(519, 0, 0);
    EmptyProgressAskBreakConfirmation(519, 1, 1);
    EmptyProgressAskBreakConfirmation(519, 1, 0);
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions[0].b, 2u);
    EXPECT_EQ(questions[1].b, 1u);
    EXPECT_EQ(questions[2].b, 0u);
}

}  // namespace
