// Cancellation as a caller drives it: the break function it gets at the
// start of a run, called from its own thread, and the question that
// confirms the break on the act's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "entry/stub1man.h"
#include "entry/stub_break.h"
#include "macxio/bio.h"
#include "macxio/model_layers.h"
#include "stub1/engine_services.h"
#include "stub1/oper_statistic.h"

namespace {

std::atomic<uint32_t (*)(int)> g_breakFunction{nullptr};
uint32_t KeepBreakFunction(uint32_t (*function)(int)) {
    g_breakFunction.store(function);
    return 0;
}

// The questions the caller saw: (question, record word).
std::vector<std::pair<int32_t, int32_t>> g_questions;
int32_t g_answer = 1;
int32_t Answer(int32_t question, int32_t* record) {
    g_questions.emplace_back(question, record ? *record : -1);
    return g_answer;
}

class BreakThreads : public ::testing::Test {
protected:
    void SetUp() override {
        m_layers.breaks = &EngineBreakPoll();
        m_keptCritAns = CritAns;
        CritAns = &EmptyCritAns;
        ExternCritAns = &Answer;
        g_questions.clear();
        g_answer = 1;
        m_table = g_progressFuncs;
        m_table.SetBreakCallback = &KeepBreakFunction;
        m_table.AskBreakConfirmation = &EmptyProgressAskBreakConfirmation;
        BrkClear();
        CStubMan::m_bBreakEnable.store(1);
    }
    void TearDown() override {
        CritAns = m_keptCritAns;
        ExternCritAns = nullptr;
        CStubMan::m_bBreakEnable.store(1);
        BrkClear();
    }
    CritAnsProc m_keptCritAns = nullptr;
    PROGRESS_FUNCTIONS m_table{};
    // The runs reach the break through the engine's break poll.
    ModelLayerSet m_layers;
};

// A long operation's loop: one block a turn, until a confirmed break.
uint32_t CopyBlocks(std::atomic<int>* turns) {
    for (;;) {
        if (SyncCheckBreak() != 0) {
            return kBioErrAborted;
        }
        stub1SetOperPercent(float(turns->load() % 100), 0, 100);
        turns->fetch_add(1);
        std::this_thread::yield();
    }
}

TEST_F(BreakThreads, ABreakFromAnotherThreadConfirmedByTheCallerEndsTheLoop) {
    COperStatistic stat(&m_table, nullptr, &m_layers);
    _PROGRESS_OPERATION_LIST list{16, 1, {519, 0}};
    ASSERT_EQ(stat.SetOperations(&list), 0u);
    stat.Open();
    uint32_t (*brk)(int) = g_breakFunction.load();
    ASSERT_NE(brk, nullptr) << "a run hands the caller its break function";

    std::atomic<int> turns{0};
    std::thread caller([&] {
        while (turns.load() < 50) {
            std::this_thread::yield();
        }
        EXPECT_EQ(brk(1), 1u);
    });
    EXPECT_EQ(CopyBlocks(&turns), 0x10091u);
    caller.join();
    // Confirmed once, by question 3 with word 0 (cancelling is possible).
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0], (std::pair<int32_t, int32_t>{3, 0}));
}

TEST_F(BreakThreads, ADeclinedBreakLetsTheLoopGoOn) {
    COperStatistic stat(&m_table, nullptr, &m_layers);
    stat.Open();
    g_answer = 0;
    std::thread caller([] { BreakOperation(1); });
    caller.join();
    EXPECT_EQ(SyncCheckBreak(), 0u);
    EXPECT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(SyncCheckBreak(), 0u) << "the request was taken";
    EXPECT_EQ(g_questions.size(), 1u);
}

TEST_F(BreakThreads, RequestsWhileCancellingIsNotPossibleRaiseNoFlag) {
    CStubMan::m_bBreakEnable.store(0);
    std::thread caller([] { EXPECT_EQ(BreakOperation(1), 0u); });
    caller.join();
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0], (std::pair<int32_t, int32_t>{3, 4}));
    EXPECT_EQ(SyncCheckBreak(), 0u);
    EXPECT_EQ(g_questions.size(), 1u) << "nothing to confirm";
    // Act 266's request is the same.
    EXPECT_EQ(CStubMan::SetBreakOperation(), 0u);
    EXPECT_EQ(BreakFlag.load(), 0u);
}

// The asynchronous check only tells the caller; the operation stops once the
// caller confirms through the break function with 0.
TEST_F(BreakThreads, AnAsynchronousBreakWaitsForTheCallersConfirmation) {
    COperStatistic stat(&m_table, nullptr, &m_layers);
    stat.Open();
    std::thread caller([] { BreakOperation(1); });
    caller.join();
    EXPECT_EQ(AsyncCheckBreak(), 0u);
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0], (std::pair<int32_t, int32_t>{3, 2}));
    EXPECT_EQ(AsyncCheckBreak(), 0u);
    std::thread confirm([] { BreakOperation(0); });
    confirm.join();
    EXPECT_EQ(AsyncCheckBreak(), 1u);
    EXPECT_EQ(g_questions.size(), 1u) << "no second question";
}

TEST_F(BreakThreads, DisablingTheBreakTurnsTheDiskLayersSwitchOffAndBack) {
    BrkEnable();
    int restore = 0;
    CStubMan::SetBreakEnable(0, &restore);
    EXPECT_EQ(CStubMan::m_bBreakEnable.load(), 0);
    EXPECT_EQ(restore, 1);
    EXPECT_FALSE(IsBrkEnabled());
    CStubMan::SetBreakEnable(1, &restore);
    EXPECT_TRUE(IsBrkEnabled());
    // Without a restore flag only the act's own switch changes.
    CStubMan::SetBreakEnable(0, nullptr);
    EXPECT_TRUE(IsBrkEnabled());
    CStubMan::SetBreakEnable(1, nullptr);
    BrkDisable();
}

}  // namespace
