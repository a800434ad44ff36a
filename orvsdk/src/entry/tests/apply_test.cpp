// Applying a step (act 262) on a GPT image with two Linux swap volumes, one
// with a damaged header: checks kept as pending operations in virtual mode
// run with writes on, a failure stops the replay (or, in fault tolerant
// mode, only the failed disk's later operations), and a step whose
// operations all ran is destroyed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "stub1/testing/model_fixture.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

constexpr int32_t kKeyFaultTolerant = 130;
constexpr int32_t kKeyCheckPolicy = 134;
constexpr uint64_t kCheckAlways = 2;

class ApplyTest : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        m_saved = *CStubMan::GetLayout();
        BringUp();
    }
    std::string LogText() {
        TearDownLogs();
        return ReadFile(LogPath("pwlog.txt"));
    }
    void TearDown() override {
        *CStubMan::GetLayout() = m_saved;
        ModelFixtureOn<CStubMan>::TearDown();
    }
    // Swap A and swap B of 16 MiB each; B's signature is wiped.
    std::string Image() {
        const std::string image = Truncated("disk.img", 40);
        EXPECT_EQ(RunShell("sgdisk -n1:2048:+16M -t1:8200 -c1:A -n2:0:+16M -t2:8200 -c2:B " +
                           Quote(image) + " >/dev/null"),
                  0);
        for (int i = 0; i < 2; ++i) {
            const std::string part = m_dir / ("p" + std::to_string(i));
            EXPECT_EQ(RunShell("truncate -s 16M " + Quote(part) + " && mkswap -L " +
                               std::string(i == 0 ? "A" : "B") + " " + Quote(part) +
                               " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" + Quote(image) +
                               " bs=512 seek=" + std::to_string(2048 + 32768 * i) +
                               " conv=notrunc status=none"),
                      0);
        }
        return image;
    }
    static std::vector<uint8_t> Check(CPartition* p) {
        std::vector<uint8_t> r(sizeof(_PARTITION_INFO), 0);
        base::StoreLe64(r.data() + 4, p->GetHandle());
        return r;
    }
    // A step after the first manager, holding checks of the partitions
    // given (by index into the step's own model).
    CStubMan* StepWithChecks(CStubMan* after, const std::vector<int>& which) {
        void* out = nullptr;
        EXPECT_EQ(after->OpenStep(&out), 0u);
        auto* step = static_cast<CStubMan*>(out);
        auto* disk = static_cast<CDisk*>(step->GetComputer()->GetHead());
        const auto used = Used(disk);
        for (int i : which) {
            std::vector<uint8_t> r = Check(used.at(size_t(i)));
            EXPECT_EQ(step->ActCodes(181, r.data(), r.size()), 0u) << "virtual mode only queues";
        }
        return step;
    }
    static int Pending(CStubMan* m) {
        int n = 0;
        for (_STUBACTION* a = m->GetActionList(); a != nullptr; a = a->next) {
            ++n;
        }
        return n;
    }
    t_Layout__ m_saved{};
};

TEST_F(ApplyTest, ReplayRunsTheChecksAndStopsAtAFailure) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    const std::string image = Image();
    ASSERT_NE(BuildWithVolumes(image), nullptr);
    // B's signature goes after the model was read: the check finds it.
    ASSERT_EQ(RunShell("printf 'XXXXXXXXXX' | dd of=" + Quote(image) + " bs=1 seek=" +
                       std::to_string((2048 + 32768) * 512 + 4086) + " conv=notrunc status=none"),
              0);
    const std::string before = plat::testing::ReadFile(image);
    SetLayoutKeyValue(CStubMan::GetLayout(), kKeyCheckPolicy, kCheckAlways);

    // Nothing pending: the step goes, nothing is written.
    {
        void* out = nullptr;
        ASSERT_EQ(m_man->OpenStep(&out), 0u);
        EXPECT_EQ(static_cast<CStubMan*>(out)->ActCodes(262, nullptr, 0), 0u);
        EXPECT_EQ(m_man->GetNextMan(), nullptr);
    }

    // A, B, A: the replay stops at B with the check's code; B's check and
    // what follows stay pending.
    CStubMan* step = StepWithChecks(m_man.get(), {0, 1, 0});
    ASSERT_EQ(Pending(step), 3);
    const uint32_t failed = step->ActCodes(262, nullptr, 0);
    EXPECT_NE(failed, 0u);
    ASSERT_EQ(m_man->GetNextMan(), step) << "the step stays";
    EXPECT_EQ(Pending(step), 2);
    EXPECT_EQ(step->GetActionList()->actCode, 181);
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u);

    // Fault tolerant: the failure becomes the result, the later check of
    // the same disk is not run, and the emptied step is destroyed.
    SetLayoutKeyValue(CStubMan::GetLayout(), kKeyFaultTolerant, 1);
    EXPECT_EQ(step->ActCodes(262, nullptr, 0), failed);
    EXPECT_EQ(m_man->GetNextMan(), nullptr);
    EXPECT_NE(LogText().find("Act 181 dropped: an earlier operation on its disk failed"),
              std::string::npos);
    EXPECT_EQ(plat::testing::ReadFile(image), before) << "checks write nothing";
}

TEST_F(ApplyTest, EarlierStepsRunFirstAndAFailedOneKeepsTheLaterSteps) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    const std::string image = Image();
    ASSERT_NE(BuildWithVolumes(image), nullptr);
    SetLayoutKeyValue(CStubMan::GetLayout(), kKeyCheckPolicy, kCheckAlways);
    // Two steps of clean checks, the second applied: both steps go.
    CStubMan* first = StepWithChecks(m_man.get(), {0});
    CStubMan* second = StepWithChecks(first, {1});
    // A pending operation that failed in virtual mode is dropped unrun.
    _STUBACTION* broken = second->StoreStubAct(181, nullptr, 0);
    ASSERT_NE(broken, nullptr);
    broken->result = api::kEngBadParam;
    EXPECT_EQ(second->ActCodes(262, nullptr, 0), 0u);
    EXPECT_EQ(m_man->GetNextMan(), nullptr);

    // A failure in the first step leaves both steps and the second's
    // operations untouched.
    ASSERT_EQ(RunShell("printf 'XXXXXXXXXX' | dd of=" + Quote(image) + " bs=1 seek=" +
                       std::to_string(2048 * 512 + 4086) + " conv=notrunc status=none"),
              0);
    first = StepWithChecks(m_man.get(), {0});
    second = StepWithChecks(first, {1});
    EXPECT_NE(second->ActCodes(262, nullptr, 0), 0u);
    EXPECT_EQ(m_man->GetNextMan(), first);
    EXPECT_EQ(first->GetNextMan(), second);
    EXPECT_EQ(Pending(first), 1);
    EXPECT_EQ(Pending(second), 1);
}

}  // namespace

namespace {

// The estimate and walk acts answer from the model and change nothing;
// the trial move runs on a throw-away step.
TEST_F(ApplyTest, TrialAndEstimateActsLeaveModelAndSettings) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    const std::string image = Image();
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    const auto used = Used(disk);
    CPartition* a = used.at(0);
    CPartition* b = used.at(1);
    const t_Layout__ before = *CStubMan::GetLayout();
    const std::string bytes = plat::testing::ReadFile(image);

    // Act 514 gives what act 513 gives on the same record, in a step that
    // is closed again; the caller's handle becomes the identifier.
    std::vector<uint8_t> move(188, 0);
    base::StoreLe64(move.data() + 20, b->GetHandle());
    base::StoreLe64(move.data() + 164, 20480);
    std::vector<uint8_t> same = move;
    const uint32_t trial = m_man->ActCodes(514, move.data(), move.size());
    EXPECT_EQ(base::LoadLe64(move.data() + 20), 0u);
    ObjID_tag id{};
    ASSERT_EQ(b->GetID(&id), 0u);
    EXPECT_EQ(std::memcmp(move.data() + 28, &id, sizeof id), 0);
    EXPECT_EQ(m_man->GetNextMan(), nullptr) << "the trial step is closed";
    EXPECT_EQ(CStubMan::IsDefaultCritAns(), 0);
    void* out = nullptr;
    ASSERT_EQ(m_man->OpenStep(&out), 0u);
    auto* step = static_cast<CStubMan*>(out);
    EXPECT_EQ(step->ActCodes(513, move.data(), move.size()), trial);
    EXPECT_EQ(step->CloseStep(nullptr), 0u);
    EXPECT_EQ(m_man->ActCodes(514, same.data(), 100), api::kEngParamTooSmall);
    EXPECT_EQ(m_man->ActCodes(514, nullptr, 188), api::kEngBadParam);

    // Act 527: the neighbour by walk flags, free blocks skipped (bit 2).
    struct Case {
        uint64_t part, disk;
        uint8_t flags;
        CPartition* expected;
    };
    const Case cases[] = {
        {a->GetHandle(), 0, 4 | 2, b},        // next
        {a->GetHandle(), 0, 4 | 3, b},        // next wins over previous
        {b->GetHandle(), 0, 4 | 1, a},        // previous
        {b->GetHandle(), 0, 4 | 2, nullptr},  // nothing after B
        {0, disk->GetHandle(), 4 | 2, a},     // first
        {0, disk->GetHandle(), 4 | 1, b},     // last
        {a->GetHandle(), 0, 4, nullptr},      // no direction
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r(28, 0);
        base::StoreLe64(r.data(), c.part);
        base::StoreLe64(r.data() + 8, c.disk);
        base::StoreLe64(r.data() + 16, 0xDEAD);
        r[24] = c.flags;
        EXPECT_EQ(m_man->ActCodes(527, r.data(), r.size()), 0u);
        EXPECT_EQ(base::LoadLe64(r.data() + 16), c.expected ? c.expected->GetHandle() : 0)
            << int(c.flags);
    }

    // Act 190: the smallest size, from a raw handle only.
    std::vector<uint8_t> estimate(34, 0);
    base::StoreLe64(estimate.data(), a->GetHandle());
    EXPECT_EQ(m_man->ActCodes(190, estimate.data(), estimate.size()), 0u);
    const uint64_t minSize = base::LoadLe64(estimate.data() + 21);
    EXPECT_GT(minSize, 0u);
    EXPECT_LE(minSize, a->GetSize());
    EXPECT_EQ(m_man->ActCodes(190, estimate.data(), 33), api::kEngParamTooSmall);
    base::StoreLe64(estimate.data(), 0);
    EXPECT_EQ(m_man->ActCodes(190, estimate.data(), estimate.size()), api::kEngBadParam);

    EXPECT_EQ(std::memcmp(CStubMan::GetLayout(), &before, sizeof before), 0);
    EXPECT_EQ(plat::testing::ReadFile(image), bytes);
    EXPECT_EQ(Used(disk).at(1)->GetStart(), b->GetStart());
}

}  // namespace
