/*
 * Checks how a messages handler turns sub-operation positions, texts, message boxes and break
 * polls into calls on an operation statistic and on the host's question callback.
 * RecordingStatistic collects the first kind and RecordQuestion the second; a test builds a
 * handler, usually with Make, drives it and compares what was collected. The questions, the
 * prepared answer and the engine's break flags are process-wide, so the fixture resets them around
 * a test. Handlers end through Destroy and have to go before the statistic, record or log they
 * report to.
 */
#include "fsprogress/progress_bridge.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macxio/bio.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "zodure/layout_ini.h"

namespace {

// What the handler told the engine's statistic.
class RecordingStatistic : public COperStatistic {
public:
    RecordingStatistic() : COperStatistic(nullptr) {}

    uint32_t SetOperPercent(float percent, const _PROGRESS_RW_STATISTIC* statistics) override {
        oper.push_back(percent);
        // The record is copied because the pointer is only known to be valid during the call. A
        // null pointer is kept as an empty optional, so records[i] stays the companion of oper[i].
        records.push_back(statistics != nullptr ? std::optional(*statistics) : std::nullopt);
        return 0;
    }
    uint32_t SetSubOperPercent(float percent) override {
        sub.push_back(percent);
        return 0;
    }
    uint32_t Teletype(uint32_t first, uint32_t second, const char* text,
                      int carriageReturn) override {
        // The handler passes these two arguments with the same values for every line, so they are
        // checked here rather than in each test.
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(second, 0xFFFFFFFFu);
        lines.push_back(text);
        // Runs parallel to lines: returns[i] belongs to lines[i].
        returns.push_back(carriageReturn);
        return 0;
    }
    uint32_t NotifyMainSubOperationHasBegun() override {
        ++mainBegun;
        return 0;
    }

    std::vector<float> oper;
    std::vector<std::optional<_PROGRESS_RW_STATISTIC>> records;
    std::vector<float> sub;
    std::vector<std::string> lines;
    std::vector<int> returns;
    int mainBegun = 0;
};

// The host's side of the questions.
struct Question {
    int32_t code;
    int32_t parameter;  // questions with a 32-bit parameter
    std::string text;   // question 273
    // Filled for question 273 only; it stays 0 for the others.
    uint32_t flags;
};
std::vector<Question> g_questions;
// The host's reply to whatever is asked next. A test sets it before the call that may ask; it
// stays in force until changed.
int32_t g_answer = 0;

// Stands in for the host and has the signature of CritAnsProc, so it can be given to Init or
// installed as the engine's own callback.
int32_t RecordQuestion(int32_t question, int32_t* parameter) {
    Question q{question, 0, {}, 0};
    // For this question the int32_t pointer really addresses a VOZDMessageBoxQuestion, so the code
    // must be tested before the pointer is read. The text is copied into a std::string and
    // outlives the handler's buffer.
    if (question == kCritQuestionMessageBox) {
        const auto* box = reinterpret_cast<const VOZDMessageBoxQuestion*>(parameter);
        q.text = box->text;
        q.flags = box->flags;
    } else if (parameter != nullptr) {
        q.parameter = *parameter;
    }
    g_questions.push_back(q);
    return g_answer;
}

class ProgressBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_questions.clear();
        g_answer = 0;
        // Reading the flags also clears them, so the call matters although its result is dropped.
        GetBreakFlags();  // no break left from elsewhere
    }
    void TearDown() override { GetBreakFlags(); }

    // Deleted through Destroy, as its users do.
    VOZDBasicMessagesHandler* Make(int16_t count, float start = 0, float end = 100,
                                   _RWStat* rwstat = nullptr, bool clear = true) {
        // The second argument switches tracing into the logs, which stays off here. The caller
        // owns the returned object and must end it with Destroy, either directly or by handing it
        // to a Handler.
        auto* handler = new VOZDBasicMessagesHandler(count, false, start, end);
        EXPECT_EQ(handler->Init(rwstat, clear, &m_stat, &RecordQuestion), 0);
        return handler;
    }

    // A fixture member, so it outlives the Handler locals of a test body. It gathers calls over
    // the whole test; loops that use several handlers clear the parts they compare.
    RecordingStatistic m_stat;
};

// Lets unique_ptr end a handler through Destroy instead of delete, also when an ASSERT leaves the
// test early.
struct HandlerDeleter {
    void operator()(VOZDBasicMessagesHandler* h) const { h->Destroy(); }
};
using Handler = std::unique_ptr<VOZDBasicMessagesHandler, HandlerDeleter>;

// One call of a scripted run: kNew becomes NewProgress, kPos SetPos and kStep StepIt, so a table
// row can describe a whole sequence.
struct Step {
    enum Kind { kNew, kPos, kStep } kind;
    uint64_t value;  // maximum, position or step
    uint32_t flags;  // of kNew
};
Step New(uint64_t maximum, uint32_t flags = 0) {
    return {Step::kNew, maximum, flags};
}
Step Pos(uint64_t position) {
    return {Step::kPos, position, 0};
}
// A relative move: two strides of 30 reach position 60, whereas two Pos(30) would stay at 30.
Step Stride(uint64_t step) {
    return {Step::kStep, step, 0};
}
constexpr uint32_t kMain = api::kProgressMain;

// Covers the arithmetic from position to percent. With n announced sub-operations, the k-th one at
// p percent gives (k × 100 + p - 100) / n, which is then laid over start..end: the first of two at
// its end is 50, and over 50..100 that becomes 75. With none announced, p itself is laid over the
// range, so 50 over 20..60 gives 40. Over the full 0..100 with none announced, a regular
// sub-operation sends no operation percent.
TEST_F(ProgressBridgeTest, PositionsBecomeSubOperationAndOperationPercents) {
    struct Case {
        const char* name;
        int16_t count;
        float start, end;
        std::vector<Step> steps;
        std::vector<float> oper;  // every operation percent sent
        std::vector<float> sub;   // every sub-operation percent sent
        // With none announced this follows the range, 40 for half of 20..60; in the other rows it
        // equals the sub-operation's own percent.
        int32_t relative;         // GetRelativePercent at the end
    };
    const Case cases[] = {
        // The overall percent is an integer: (1 × 100 + 50 - 100) / 4.
        {"four, first at half", 4, 0, 100, {New(200), Pos(100)}, {0, 12}, {0, 50}, 50},
        {"four, third at its end",
         4,
         0,
         100,
         {New(10), New(10), New(10), Pos(10)},
         {0, 25, 50, 75},
         {0, 0, 0, 100},
         100},
        {"two over 50..100", 2, 50, 100, {New(10), Pos(10)}, {50, 75}, {0, 100}, 100},
        {"count -1 leaves the operation percent", -1, 0, 100, {New(10), Pos(5)}, {}, {0, 50}, 50},
        {"other negative counts likewise", -5, 0, 100, {New(10), Pos(5)}, {}, {0, 50}, 50},
        {"none over 0..100: only a main one reports",
         0,
         0,
         100,
         {New(100), Pos(50), New(100, kMain), Pos(50)},
         {0, 50},
         {0, 50, 0, 50},
         50},
        {"none over 20..60", 0, 20, 60, {New(100), Pos(50)}, {20, 40}, {0, 50}, 40},
        {"none over 20..60 before any NewProgress", 0, 20, 60, {Pos(50)}, {20}, {0}, 20},
        {"steps",
         0,
         0,
         100,
         {New(100, kMain), Stride(30), Stride(30)},
         {0, 30, 60},
         {0, 30, 60},
         60},
        // Sound forms: a position before the first sub-operation, more
        // sub-operations than announced and a position past the maximum
        // stay within the range.
        {"four, position before the first", 4, 0, 100, {Pos(7)}, {0}, {0}, 0},
        {"two, a third one",
         2,
         0,
         100,
         {New(10), New(10), New(10), Pos(10)},
         {0, 50, 100, 100},
         {0, 0, 0, 100},
         100},
        {"past the maximum", 0, 0, 100, {New(10, kMain), Pos(20)}, {0, 100}, {0, 100}, 100},
        {"near the top of 64 bits",
         0,
         0,
         100,
         {New(~0ull, kMain), Pos(~0ull / 2)},
         {0, 49},
         {0, 49},
         49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statistic is shared by all rows, so it is emptied before the handler of the next row
        // exists.
        m_stat.oper.clear();
        m_stat.sub.clear();
        m_stat.records.clear();
        Handler h(Make(c.count, c.start, c.end));
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::kNew:
                    EXPECT_EQ(h->NewProgress(step.flags, step.value, nullptr), 0);
                    break;
                case Step::kPos:
                    h->SetPos(step.value);
                    // The position is kept as given, even past the end: with a maximum of 10 and
                    // position 20, GetPos answers 20 while the percent is held at 100.
                    EXPECT_EQ(h->GetPos(), step.value);
                    break;
                case Step::kStep:
                    h->StepIt(step.value);
                    break;
            }
        }
        // Exact comparison of floats works because the expected values are whole numbers, which a
        // float holds exactly in this range.
        EXPECT_EQ(m_stat.oper, c.oper);
        EXPECT_EQ(m_stat.sub, c.sub);
        EXPECT_EQ(h->GetRelativePercent(), c.relative);
        // These handlers were given no _RWStat, so the statistic must see a null pointer with each
        // operation percent.
        for (const auto& record : m_stat.records) {
            EXPECT_FALSE(record.has_value());
        }
    }
}

// Only a main sub-operation notifies the statistic that one has begun: the counter stays 0 after
// the regular one and is 1 after the main one. Each NewProgress replaces the maximum and puts
// position and percent back to 0.
TEST_F(ProgressBridgeTest, MainSubOperationsRestartTheTimesAndTheIndexCountsSubOperations) {
    Handler h(Make(3));
    EXPECT_EQ(h->SubOperationsNumber(), 3);
    h->NewProgress(0, 10, nullptr);
    EXPECT_EQ(m_stat.mainBegun, 0);
    h->NewProgress(kMain, 20, nullptr);
    EXPECT_EQ(m_stat.mainBegun, 1);
    EXPECT_EQ(h->GetMax(), 20u);
    EXPECT_EQ(h->GetPercent(), 0u);
    EXPECT_EQ(h->GetPos(), 0u);
}

// The functions that take a text format it and send it as one line; the message functions return
// its length, so "Checked 7 files" gives 15. A null text sends nothing, while an empty one is sent
// as an empty line. Both return 0, so only the recorded lines tell them apart.
TEST_F(ProgressBridgeTest, TextsBecomeRunningTextLines) {
    Handler h(Make(0));
    EXPECT_EQ(h->OpenBar("Resizing %s", "disk 1"), 1);
    EXPECT_EQ(h->OpenBar(nullptr), 1);
    EXPECT_EQ(h->CloseBar(), 1);
    EXPECT_EQ(h->NewProgress(0, 10, "Moving %d blocks", 12), 0);
    EXPECT_EQ(h->NewProgress(0, 10, nullptr), 0);
    EXPECT_EQ(h->PutMessage(api::kMsgInfo, "Checked %u files", 7u), 15);
    EXPECT_EQ(h->PutMessage(api::kMsgWarning, "Bad block at %d", 9), 14);
    EXPECT_EQ(h->PutMessage(api::kMsgInfo, nullptr), 0);
    EXPECT_EQ(h->PutMessage(api::kMsgInfo, "%s", ""), 0);
    EXPECT_EQ(m_stat.lines, (std::vector<std::string>{"Resizing disk 1", "Moving 12 blocks",
                                                      "Checked 7 files", "Bad block at 9", ""}));
    // The single 1 belongs to the warning; information messages and sub-operation titles go out
    // with 0.
    EXPECT_EQ(m_stat.returns, (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_EQ(h->SetDataRate(100, 5, 1), 0);
}

// The limit includes the terminating zero: 7167 characters need 7168 bytes and pass, 7168 need one
// more and are refused. A refused text is dropped whole, not cut, and the call returns 0. Lengths
// 1023 and 1024 lie on the two sides of a 1024-byte buffer.
TEST_F(ProgressBridgeTest, LongTextsGrowTheBufferUpTo7168Bytes) {
    struct Case {
        size_t length;
        bool sent;
    };
    for (const Case& c : {Case{1023, true}, Case{1024, true}, Case{1500, true}, Case{7167, true},
                          Case{7168, false}, Case{8000, false}}) {
        SCOPED_TRACE(c.length);
        m_stat.lines.clear();
        // A fresh handler for each length, so the buffer has not already been enlarged by the
        // previous one.
        Handler h(Make(0));
        const std::string text(c.length, 'x');
        const int32_t length = h->PutMessage(api::kMsgInfo, "%s", text.c_str());
        if (c.sent) {
            EXPECT_EQ(length, int32_t(c.length));
            ASSERT_EQ(m_stat.lines.size(), 1u);
            EXPECT_EQ(m_stat.lines[0], text);
        } else {
            EXPECT_EQ(length, 0);
            EXPECT_TRUE(m_stat.lines.empty());
        }
    }
}

// Declared apart from the definition because GCC does not accept the attribute after the
// declarator of a function definition. The numbers make the compiler check the arguments from the
// third on against the format in the second.
const char* Format(VOZDBasicMessagesHandler& h, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
const char* Format(VOZDBasicMessagesHandler& h, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The result points into the handler's own storage, not into the argument list, so it can
    // still be read after va_end.
    const char* text = h.FormatMessage(format, args);
    va_end(args);
    return text;
}

TEST_F(ProgressBridgeTest, TheLastTextCanBeSentAgain) {
    Handler h(Make(0));
    const char* last = Format(*h, "100%% of %s", "disk");
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last, "100% of disk");
    // Its own buffer is not formatted again: "% o" would be a conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    EXPECT_EQ(h->PutMessage(api::kMsgInfo, last), 12);
#pragma GCC diagnostic pop
    // An argument taken from the last text stays readable while the next
    // one is made.
    last = Format(*h, "%s", "first");
    ASSERT_NE(last, nullptr);
    // The argument lies in the handler's storage, so writing the new text straight over it would
    // destroy "first" while it is being read.
    h->PutMessage(api::kMsgInfo, "again %s", last);
    EXPECT_EQ(m_stat.lines, (std::vector<std::string>{"100% of disk", "again first"}));
}

// The box type selects both the flags given to the host and the pair of possible results. Any
// answer but 0 counts as agreement, hence the 7: type 3 gives 6 for answers 1 and 7, and 2 for
// answer 0. Types 6 and 1000, outside the known ones, still ask, with flags 0, and return 0
// whatever the answer.
TEST_F(ProgressBridgeTest, MessageBoxesAskQuestion273AndMapTheAnswer) {
    struct Case {
        uint32_t type;
        uint32_t flags;
        int32_t agreed;
        int32_t refused;
    };
    const Case cases[] = {
        {0, 0x80000000, 1, 0}, {1, 0x08000000, 1, 2}, {2, 0x48000000, 5, 3}, {3, 0xC4000000, 6, 2},
        {4, 0xC4000000, 6, 2}, {5, 0x48000000, 4, 2}, {6, 0, 0, 0},          {1000, 0, 0, 0},
    };
    Handler h(Make(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        for (int32_t answer : {1, 0, 7}) {
            g_questions.clear();
            g_answer = answer;
            const int32_t expected = answer != 0 ? c.agreed : c.refused;
            EXPECT_EQ(h->MessageBox(c.type, "Proceed with %s?", "shrink"), expected);
            // An ASSERT, because the lines below read g_questions[0].
            ASSERT_EQ(g_questions.size(), 1u);
            EXPECT_EQ(g_questions[0].code, 273);
            EXPECT_EQ(g_questions[0].text, "Proceed with shrink?");
            EXPECT_EQ(g_questions[0].flags, c.flags);
        }
    }
}

TEST_F(ProgressBridgeTest, AMessageBoxWithoutTextIsRefusedWithoutAsking) {
    // Indexed by box type. The values for 0 to 5 are the refused column of the previous test, so a
    // box that cannot be shown counts as declined.
    const int32_t refused[] = {0, 2, 3, 2, 2, 2, 0};
    Handler h(Make(0));
    // The host would agree, so a box that was asked after all would also show up as a wrong result
    // for types 0 to 5.
    g_answer = 1;
    // Longer than the 7168 bytes a formatted text may take, so formatting fails just as it does
    // for a null format.
    const std::string huge(8000, 'y');
    for (uint32_t type = 0; type < 7; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(h->MessageBox(type, nullptr), refused[type]);
        EXPECT_EQ(h->MessageBox(type, "%s", huge.c_str()), refused[type]);
    }
    EXPECT_TRUE(g_questions.empty());
}

// Type 4 is the break box. After IntendBreak the next one returns 6, its agreed result, without
// asking, and this uses the intent up: the second box of type 4 asks, and the answer 0 gives 2.
TEST_F(ProgressBridgeTest, AnIntendedBreakAnswersTheNextBreakBoxOnce) {
    Handler h(Make(0));
    h->IntendBreak();
    // Other types still ask and leave the intent in place.
    g_answer = 1;
    EXPECT_EQ(h->MessageBox(3, "Stop?"), 6);
    EXPECT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(h->MessageBox(4, "Stop?"), 6);
    EXPECT_EQ(g_questions.size(), 1u);
    g_answer = 0;
    EXPECT_EQ(h->MessageBox(4, "Stop?"), 2);
    EXPECT_EQ(g_questions.size(), 2u);
}

// Two states interact here: the break pending in the handler and the engine's process-wide
// request. IsBreak(false) looks at a pending break and leaves it; IsBreak(true) takes it away.
// Only when none is pending does an engine request lead to question 3, and agreement makes the
// break pending.
TEST_F(ProgressBridgeTest, BreakPollsConfirmTheEnginesBreakRequest) {
    Handler h(Make(0));
    EXPECT_FALSE(h->IsBreak(false));
    EXPECT_TRUE(g_questions.empty());

    h->IntendBreak();
    EXPECT_TRUE(h->IsBreak(false));
    // Still true because the call before only looked; this one consumes the break, so the next
    // poll is false.
    EXPECT_TRUE(h->IsBreak(true));
    EXPECT_FALSE(h->IsBreak(false));
    EXPECT_TRUE(g_questions.empty());

    // A request the host declines breaks nothing.
    SetBreak();
    g_answer = 0;
    EXPECT_FALSE(h->IsBreak(false));
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0].code, 3);
    EXPECT_EQ(g_questions[0].parameter, 0);
    // The flags were cleared by reading them: no second question.
    EXPECT_FALSE(h->IsBreak(false));
    EXPECT_EQ(g_questions.size(), 1u);

    SetBreak();
    g_answer = 1;
    // The argument true does not consume a break confirmed in the same call, which is why the next
    // poll still finds it.
    EXPECT_TRUE(h->IsBreak(true));
    EXPECT_EQ(g_questions.size(), 2u);
    EXPECT_TRUE(h->IsBreak(false));  // now pending
    // The pending break also answers a break box, without a question, and is used up by it.
    EXPECT_EQ(h->MessageBox(4, "Stop?"), 6);
    EXPECT_EQ(g_questions.size(), 2u);

    // A stop the user already confirmed is neither asked again nor lost.
    BrokenOp.store(1);
    g_answer = 0;
    // With the answer at 0, a question would have turned this into false. The first poll takes the
    // confirmed stop over as pending, the second consumes it and the third finds nothing.
    EXPECT_TRUE(h->IsBreak(true));
    EXPECT_EQ(g_questions.size(), 2u);
    EXPECT_TRUE(h->IsBreak(true));
    EXPECT_FALSE(h->IsBreak(false));
}

// A record goes with the operation percent only if the flags switch it on and at least one of the
// two disks is not 0. Rates are bytes × 100 / time: 5000 bytes in 100 units give 5000, and 2000
// bytes in 50 units give 4000.
TEST_F(ProgressBridgeTest, ReadWriteStatisticsGoWithTheOperationPercentWhileSwitchedOn) {
    struct Case {
        const char* name;
        uint16_t flags;
        uint8_t source, target;
        bool built;
    };
    const Case cases[] = {
        {"switch off", 0, 0x80, 0x81, false}, {"no disk", 1, 0, 0, false},
        {"source", 1, 0x80, 0, true},         {"target", 1, 0, 0x81, true},
        {"both", 3, 0x80, 0x81, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_stat.records.clear();
        // Declared before the handler, which keeps using it, so that it is destroyed after it.
        _RWStat rw{};
        rw.flags = c.flags;
        rw.sourceDisk = c.source;
        rw.targetDisk = c.target;
        rw.readTime = 100;
        rw.readBytes = 5000;
        rw.writeTime = 50;
        rw.writeBytes = 2000;
        rw.totalBytes = 10000;
        // The range 20..60 matters: over 0..100 with no announced sub-operations, the regular one
        // below would send no operation percent and so no record.
        Handler h(Make(0, 20, 60, &rw, false));
        h->NewProgress(0, 100, nullptr);
        h->SetPos(50);
        ASSERT_EQ(m_stat.records.size(), 2u);
        // The entry at index 0 comes from NewProgress, this one from SetPos.
        const auto& record = m_stat.records[1];
        // An ASSERT, since the record is dereferenced below when one is expected.
        ASSERT_EQ(record.has_value(), c.built);
        if (c.built) {
            EXPECT_EQ(record->bytesRead, 5000u);
            EXPECT_EQ(record->bytesWritten, 2000u);
            EXPECT_EQ(record->readTime, 100u);
            EXPECT_EQ(record->readRate, 5000u);
            EXPECT_EQ(record->writeRate, 4000u);
            EXPECT_EQ(record->totalBytes, 10000u);
            EXPECT_EQ(record->elapsedSeconds, 0u);
            EXPECT_EQ(record->remainingSeconds, 0u);
        }
    }
}

TEST_F(ProgressBridgeTest, DestroyingZeroesTheStatisticsWhenAsked) {
    _RWStat rw;
    // A pattern other than zero in every byte, so that both an untouched record and a cleared one
    // can be recognised.
    std::memset(&rw, 0x5A, sizeof(rw));
    Make(0, 0, 100, &rw, false)->Destroy();
    for (size_t i = 0; i < sizeof(rw); ++i) {
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&rw)[i], 0x5A);
    }
    Make(0, 0, 100, &rw, true)->Destroy();
    const _RWStat zero{};
    // Compares the complete object, so a field added to _RWStat later is covered without a change
    // here.
    EXPECT_EQ(std::memcmp(&rw, &zero, sizeof(rw)), 0);
    Make(0)->Destroy();  // no record
}

// Without its own statistic and callback the handler uses the engine's,
// whichever is current when it reports.
TEST_F(ProgressBridgeTest, WithoutItsOwnTheHandlerUsesTheEnginesStatisticAndQuestions) {
    // The callback is a process-wide variable; it is put back below so that later tests do not ask
    // through this one.
    const CritAnsProc saved = CritAns;
    CritAns = &RecordQuestion;
    auto* h = new VOZDBasicMessagesHandler(0, false, 0, 100);
    ASSERT_EQ(h->Init(nullptr, true, nullptr, nullptr), 0);
    {
        // Created after Init and still used, so the handler must look up the current statistic
        // when it reports and not keep one from the start. Being constructed last also puts it
        // ahead of m_stat, which receives nothing.
        RecordingStatistic current;
        h->NewProgress(kMain, 10, nullptr);
        h->SetPos(5);
        EXPECT_EQ(current.oper, (std::vector<float>{0, 50}));
        EXPECT_TRUE(m_stat.oper.empty());
    }
    // None is current now.
    h->SetPos(6);
    // The length is returned although there is no statistic to take the line.
    EXPECT_EQ(h->PutMessage(api::kMsgInfo, "text"), 4);
    g_answer = 1;
    EXPECT_EQ(h->MessageBox(0, "Go?"), 1);
    CritAns = saved;
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0].code, 273);
    h->Destroy();
}

// The plain functions take the handler as their first argument and do nothing when it is null. A
// percent of 50 against the maximum of 100 becomes position 50, and over 20..60 an operation
// percent of 40.
TEST_F(ProgressBridgeTest, PlainFunctionCallbacksReachTheHandler) {
    Handler h(Make(0, 20, 60));
    h->NewProgress(0, 100, nullptr);
    ProgressSetPercent(h.get(), 50);
    EXPECT_EQ(h->GetPos(), 50u);
    EXPECT_EQ(m_stat.oper.back(), 40);
    // The text has to go out as it stands: read as a format, "% d" would be a conversion with no
    // argument behind it.
    ProgressPutMessage(h.get(), "50% done");  // not a format
    ProgressPutMessage(h.get(), nullptr);
    ProgressSetPercent(nullptr, 10);
    ProgressPutMessage(nullptr, "x");
    EXPECT_EQ(m_stat.lines, (std::vector<std::string>{"50% done"}));
}

// A percent from a platform callback before any sub-operation began: the
// handler opens one of 100 units instead of reading every position as 0.
TEST_F(ProgressBridgeTest, APercentWithoutASubOperationOpensAMainOne) {
    // No sub-operations are announced over 0..100, where a regular one would leave the operation
    // percent silent; the one opened here must be a main one for 0, 30 and 70 to arrive. The
    // second percent continues it, otherwise another 0 would stand before the 70.
    Handler h(Make(0));
    ProgressSetPercent(h.get(), 30);
    ProgressSetPercent(h.get(), 70);
    EXPECT_EQ(h->GetMax(), 100u);
    EXPECT_EQ(m_stat.oper, (std::vector<float>{0, 30, 70}));
    EXPECT_TRUE(m_stat.lines.empty());
}

// A file-system resize inside a move or a redistribution: the driver's
// sub-operations follow each other in the part of the operation its caller
// set, each other one taking half of what is left and a main one all of it;
// a position below the last one reported is not shown.
TEST_F(ProgressBridgeTest, AStepHandlersSubOperationsFollowEachOtherInItsPart) {
    auto* step = new VOZDStepMessagesHandler;
    ASSERT_EQ(step->Init(nullptr, true, &m_stat, &RecordQuestion), 0);
    Handler h(step);
    // The same count of -1 makes a basic handler send no operation percent at all; the step
    // handler does send it.
    EXPECT_EQ(h->SubOperationsNumber(), -1);
    // Before the first NewProgress there is no maximum to measure against, so this yields the
    // leading 0 in sub and no operation percent.
    h->SetPos(5);
    h->NewProgress(0, 10, "Checking filesystem...");
    h->SetPos(5);
    h->SetPos(10);
    h->SetPos(4);
    h->NewProgress(0, 4, "Reclaiming free space...");
    h->SetPos(2);
    h->StepIt(2);
    h->NewProgress(kMain, 2, nullptr);
    h->SetPos(1);
    h->SetPos(2);
    // The first sub-operation gets 0..50, the second half of the rest, 50..75, and the main one
    // 75..100. Position 5 of 10 thus gives 25, and 2 of 4 gives 62.5. Going back to 4 of 10 would
    // mean 20, below the 50 already reported, so it appears only in sub, as 40. Starting a
    // sub-operation sends no operation percent.
    EXPECT_EQ(m_stat.oper, (std::vector<float>{25, 50, 62.5, 75, 87.5, 100}));
    EXPECT_EQ(m_stat.sub, (std::vector<float>{0, 0, 50, 100, 40, 0, 50, 100, 0, 50, 100}));
    EXPECT_EQ(m_stat.lines,
              (std::vector<std::string>{"Checking filesystem...", "Reclaiming free space..."}));
}

TEST_F(ProgressBridgeTest, TheEnginesSinksAreStepHandlersForRunsInsideTheCallersBar) {
    IProgressSinks& sinks = EngineProgressSinks::Get();
    // A negative count selects the step handler; 0 and 1 create the basic one, and the count can
    // be read back unchanged.
    for (int16_t count : {int16_t(-1), int16_t(0), int16_t(1)}) {
        api::IMessage* sink = sinks.CreateSink(count, false, nullptr);
        ASSERT_NE(sink, nullptr);
        auto* handler = dynamic_cast<VOZDBasicMessagesHandler*>(sink);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->SubOperationsNumber(), count);
        EXPECT_EQ(dynamic_cast<VOZDStepMessagesHandler*>(sink) != nullptr, count < 0);
        // Created as an interface pointer and released through it, without a Handler.
        sink->Destroy();
    }
    // Percent and text go the way of the plain-function callbacks.
    Handler h(Make(0, 20, 60));
    h->NewProgress(0, 100, nullptr);
    sinks.Percent(h.get(), 50);
    EXPECT_EQ(h->GetPos(), 50u);
    EXPECT_EQ(m_stat.oper.back(), 40);
    sinks.Message(h.get(), "50% done");
    EXPECT_EQ(m_stat.lines, (std::vector<std::string>{"50% done"}));
}

// SyncRequest resets a flag left from before, so a true value afterwards can only have been set
// since that request began.
TEST_F(ProgressBridgeTest, RequestsClearTheHandledFlag) {
    Handler h(Make(0));
    EXPECT_FALSE(h->IsRequestHandled());
    h->SetHandledFlag(true);
    EXPECT_TRUE(h->IsRequestHandled());
    EXPECT_EQ(h->SyncRequest(5, nullptr), 0);
    EXPECT_FALSE(h->IsRequestHandled());
}

// The default settings, marked loaded so that no settings file is read
// from (or written into) the working directory; no aggregated log.
const char* WithDefaultSettings(const char* name) {
    SetLayoutDefaults(&CModelRoot::m_Layout);
    // Only the marker bit is added to the default options just set; the other bits stay. The
    // 64-bit one keeps the shift valid for positions above 31.
    CModelRoot::m_Layout.set_u64(
        layout::kOffOptions64,
        CModelRoot::m_Layout.u64(layout::kOffOptions64) | uint64_t{1} << layout::kLoadedMarkerBit);
    CModelRoot::m_Layout.set_u8(layout::kOffAggregateLogs, 0);
    return name;
}

// Lines printed into a log, never written to a file.
class RecordingLog : public CLogFile {
public:
    RecordingLog() : CLogFile(WithDefaultSettings("progress_test.txt"), 0, 0, 0) {}
    // Both overloads append to text_, so plain and formatted output appear there in the order
    // printed.
    uint32_t Print(const char* text) override {
        text_ += text;
        return 0;
    }
    uint32_t Print(const char* format, va_list args) override {
        char line[8192];
        std::vsnprintf(line, sizeof line, format, args);
        text_ += line;
        return 0;
    }
    std::string text_;
};

// A traced handler reports its creation, each sub-operation and its end to g_globalLog, and its
// messages to g_mwLog. A sub-operation without a text is called "unspecified".
TEST_F(ProgressBridgeTest, TheLifeOfAHandlerAndItsMessagesAreTraced) {
    RecordingLog global;
    RecordingLog partitioning;
    CLogFile* const savedGlobal = g_globalLog;
    CLogFile* const savedPartitioning = g_mwLog;
    g_globalLog = &global;
    g_mwLog = &partitioning;

    auto* traced = new VOZDBasicMessagesHandler(2, true, 0, 100);
    traced->Init(nullptr, true, &m_stat, &RecordQuestion);
    traced->NewProgress(kMain, 10, "Moving");
    traced->NewProgress(0, 10, nullptr);
    traced->PutMessage(api::kMsgInfo, "step %d", 1);
    char address[32];
    // Has to match the form used in the trace, at least eight hexadecimal digits, and is made
    // while the handler still exists.
    std::snprintf(address, sizeof address, "0x%08llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(traced)));
    // Destroyed before the comparison because the "destroying" line is part of the expected text.
    traced->Destroy();
    Handler quiet(Make(0));
    quiet->PutMessage(api::kMsgInfo, "quiet");  // not traced into the partitioning log

    // The logs are locals, so the global pointers must leave them before the function returns. The
    // quiet handler is destroyed after this and therefore no longer writes to them.
    g_globalLog = savedGlobal;
    g_mwLog = savedPartitioning;
    const std::string a = address;
    const std::string expected = "VOZD PROGRESS: " + a +
                                 " creating. Suboperations number: 2.\n"
                                 "VOZD PROGRESS: Moving (" +
                                 a +
                                 ", main) suboperation has begun.\n"
                                 "VOZD PROGRESS: unspecified (" +
                                 a +
                                 ", regular) suboperation has begun.\n"
                                 "VOZD PROGRESS: " +
                                 a + " destroying.\n";
    // Only the beginning is compared, so lines that follow the traced handler's end do not matter.
    EXPECT_EQ(global.text_.substr(0, expected.size()), expected);
    // Compared as a whole: neither the sub-operation lines nor the quiet handler's message may
    // appear in this log.
    EXPECT_EQ(partitioning.text_, "TELETYPE>> step 1\n");
}

}  // namespace
