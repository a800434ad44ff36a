// Resize and fix layout: exactly the acts, handles and record bytes they
// issue, and where they stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "helper/tests/engine_test_support.h"

namespace helper_test {
namespace {

using fake_engine::Bytes;
using fake_engine::Call;
using fake_engine::get;

constexpr uint64_t kGiB = 1ull << 30;

class OperationsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_bc = fake_engine::addBootCampDisk();
        ASSERT_EQ(Initialize(), 0u);
        m_initStep = m_engine.stepHandle();
        fake_engine::log() = {};
    }
    // The record of act 327 or 36: a handle, then zeros but for the flags.
    static Bytes CheckRecord(uint64_t handle, size_t flagsWidth) {
        Bytes b(168, 0);
        fake_engine::put(b, 0, 8, handle);
        fake_engine::put(b, 164, flagsWidth, 1);
        return b;
    }
    static Bytes IdQuery(uint64_t tableHandle) {
        Bytes b(164, 0);
        Bytes id = fake_engine::objectId(tableHandle);
        std::copy(id.begin(), id.end(), b.begin() + 8);
        return b;
    }
    fake_engine::BootCamp m_bc;
    uint64_t m_initStep = 0;
};

TEST_F(OperationsTest, ResizeOfTheRunningSystemChecksItThenRedistributesInThreeSteps) {
    const uint64_t size = 30 * kGiB + 100;  // not a whole number of sectors
    ASSERT_EQ(Resize("disk0s2", size), 0u);
    EXPECT_EQ(fake_engine::log().events,
              (std::vector<std::string>{"act 259", "done",    "init",    "act 7",   "act 302",
                                        "act 174", "act 258", "act 302", "act 174", "act 7",
                                        "act 8",   "act 181", "act 258", "act 302", "act 174",
                                        "act 543", "act 327", "act 258", "act 302", "act 174",
                                        "act 544", "act 526", "act 262", "act 302", "act 174"}));
    const auto& calls = fake_engine::log().calls;
    // The session's own step is closed, not applied.
    EXPECT_EQ(calls[0].handle, m_initStep);
    EXPECT_EQ(get(calls[0].bytes, 0, 8), m_initStep);

    // A fresh session: the left partition is found again by its identifier.
    const uint64_t left = fake_engine::liveHandle(m_bc.left);
    const uint64_t right = fake_engine::liveHandle(m_bc.right);
    ASSERT_NE(left, m_bc.left) << "the fake gives new handles after a new session";
    auto steps = fake_engine::calls(258);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].handle, 0u) << "the first step opens on the new session's manager";
    EXPECT_EQ(get(steps[1].bytes, 0, 8), steps[1].handle) << "each step chained to the last";

    for (const Call& c : fake_engine::calls(302)) {
        EXPECT_EQ(c.bytes, IdQuery(m_bc.left));
    }
    auto infos = fake_engine::calls(174);
    ASSERT_EQ(infos.size(), 5u);
    for (const Call& c : infos) {
        EXPECT_EQ(c.length, 2625u);
        EXPECT_EQ(get(c.bytes, 4, 8), left);
    }
    // The size reached, read after the apply on the engine's own manager.
    EXPECT_EQ(infos.back().handle, 0u);

    auto check = fake_engine::calls(181);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].length, 2625u);
    EXPECT_EQ(get(check[0].bytes, 4, 8), left) << "the left partition's own record";
    EXPECT_EQ(fake_engine::text(check[0].bytes, 791, 256), "/");

    auto limits = fake_engine::calls(543);
    ASSERT_EQ(limits.size(), 1u);
    Bytes limitsRecord(208, 0);
    fake_engine::put(limitsRecord, 0, 8, left);
    EXPECT_EQ(limits[0].bytes, limitsRecord);

    auto partner = fake_engine::calls(327);
    ASSERT_EQ(partner.size(), 1u);
    EXPECT_EQ(partner[0].bytes, CheckRecord(right, 1)) << "the partner is checked and fixed";

    auto redistribute = fake_engine::calls(544);
    ASSERT_EQ(redistribute.size(), 1u);
    Bytes want(204, 0);
    fake_engine::put(want, 0, 8, left);
    fake_engine::put(want, 188, 8, 30 * kGiB / 512);
    EXPECT_EQ(redistribute[0].bytes, want) << "the size cut to whole sectors";

    auto flush = fake_engine::calls(526);
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_TRUE(flush[0].bytes.empty());
    EXPECT_EQ(flush[0].length, 0u);

    auto apply = fake_engine::calls(262);
    ASSERT_EQ(apply.size(), 1u);
    EXPECT_EQ(apply[0].handle, m_engine.stepHandle()) << "the third step";
    EXPECT_EQ(get(apply[0].bytes, 0, 8), m_engine.stepHandle());
    EXPECT_EQ(apply[0].handle, redistribute[0].handle);
    EXPECT_NE(apply[0].handle, partner[0].handle);

    // The settings of the checks: fault tolerance off, integrity once.
    auto saved = fake_engine::calls(8);
    ASSERT_EQ(saved.size(), 1u);
    const uint64_t options = get(saved[0].bytes, 39, 8);
    EXPECT_EQ(options >> 39 & 1, 0u);
    EXPECT_EQ(options >> 45 & 7, 1u);
}

// The size the apply left is read back: within the alignment of the size
// asked, clamped to the limits (20 to 50 GiB), it is success, further off
// a failure of its own, said with the limits.
TEST_F(OperationsTest, AResizeThatFallsShortOfTheSizeAskedFails) {
    const struct {
        uint64_t asked;
        uint64_t reachedSectors;  // 0: what the fake's clamp gives
        uint32_t result;
    } cases[] = {
        {30 * kGiB, 30 * kGiB / 512 + 4096, 0},
        {30 * kGiB, 30 * kGiB / 512 - 4096, 0},
        {30 * kGiB, 30 * kGiB / 512 - 4096 - 16, 0x11176},
        {30 * kGiB, 25 * kGiB / 512, 0x11176},
        {60 * kGiB, 0, 0},
        {60 * kGiB, 50 * kGiB / 512 - 4096, 0},
        {60 * kGiB, 55 * kGiB / 512, 0x11176},
        {kGiB, 0, 0},
        {kGiB, kGiB / 512, 0x11176},
    };
    for (const auto& c : cases) {
        fake_engine::table().redistributeReaches = c.reachedSectors;
        EXPECT_EQ(Resize("disk0s2", c.asked), c.result) << c.asked << " " << c.reachedSectors;
        EXPECT_EQ(fake_engine::calls(262).size(), 1u);
        fake_engine::log() = {};
    }
}

TEST_F(OperationsTest, AnotherPartitionIsCheckedAndFixed) {
    fake_engine::putText(fake_engine::table().partitions[m_bc.left], 791, "/Volumes/Macintosh HD");
    ASSERT_EQ(Resize("disk0s2", 30 * kGiB), 0u);
    EXPECT_TRUE(fake_engine::calls(181).empty());
    auto fixes = fake_engine::calls(327);
    ASSERT_EQ(fixes.size(), 2u);
    EXPECT_EQ(fixes[0].bytes, CheckRecord(fake_engine::liveHandle(m_bc.left), 1));
    EXPECT_EQ(fixes[1].bytes, CheckRecord(fake_engine::liveHandle(m_bc.right), 1));
}

TEST_F(OperationsTest, SizesAreCutToWholeSectorsOfTheLeftPartition) {
    const struct {
        uint32_t sectorSize;
        uint64_t bytes;
        uint64_t sectors;
    } cases[] = {{512, 1000, 1}, {512, 1024, 2}, {4096, 8191, 1}, {4096, 4095, 0}};
    for (const auto& c : cases) {
        fake_engine::put(fake_engine::table().partitions[m_bc.left], 497, 4, c.sectorSize);
        fake_engine::log() = {};
        ASSERT_EQ(Resize("disk0s2", c.bytes), 0u);
        auto r = fake_engine::calls(544);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(get(r[0].bytes, 188, 8), c.sectors) << c.bytes << " bytes of " << c.sectorSize;
    }
    // A record without a sector size gives an error, not a division by 0.
    fake_engine::put(fake_engine::table().partitions[m_bc.left], 497, 4, 0);
    fake_engine::log() = {};
    EXPECT_EQ(Resize("disk0s2", 1000), 0x10060u);
    EXPECT_TRUE(fake_engine::calls(544).empty());
    EXPECT_TRUE(fake_engine::calls(262).empty());
}

TEST_F(OperationsTest, SettingsAlreadyRightAreNotSavedAgain) {
    uint64_t options = 0xFFull | 1ull << 45 | 1ull << 20;
    fake_engine::put(fake_engine::table().settings, 39, 8, options);
    fake_engine::table().settings[55] = 1;
    ASSERT_EQ(Resize("disk0s2", 30 * kGiB), 0u);
    EXPECT_TRUE(fake_engine::calls(8).empty());
    // Fault tolerance on: switched off, the other bits kept.
    fake_engine::put(fake_engine::table().settings, 39, 8, options | 1ull << 39 | 2ull << 45);
    fake_engine::log() = {};
    ASSERT_EQ(Resize("disk0s2", 30 * kGiB), 0u);
    auto saved = fake_engine::calls(8);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(get(saved[0].bytes, 39, 8), options);
}

TEST_F(OperationsTest, AFailingActEndsTheResizeWithItsCodeAndAppliesNothing) {
    fake_engine::table().results[327] = 0xA000101C;
    EXPECT_EQ(Resize("disk0s2", 30 * kGiB), 0xA000101Cu);
    auto codes = fake_engine::codes();
    EXPECT_EQ(codes.back(), 327u);
    EXPECT_TRUE(fake_engine::calls(262).empty());
}

TEST_F(OperationsTest, AnUnknownNameTouchesNothing) {
    EXPECT_EQ(Resize("disk0s3", 30 * kGiB), 0x10060u) << "the right partition is not a left one";
    EXPECT_EQ(Fix("disk0"), 0x10060u) << "a sound disk is not in the disk map";
    EXPECT_TRUE(fake_engine::log().events.empty());
    EXPECT_EQ(m_engine.stepHandle(), m_initStep);
}

TEST_F(OperationsTest, AResizeAfterAResizeClosesTheLastStepAndTheSession) {
    ASSERT_EQ(Resize("disk0s2", 30 * kGiB), 0u);
    const uint64_t last = m_engine.stepHandle();
    fake_engine::log() = {};
    ASSERT_EQ(Resize("disk0s2", 31 * kGiB), 0u);
    auto events = fake_engine::log().events;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"act 259", "done", "init"}));
    EXPECT_EQ(fake_engine::log().calls[0].handle, last);
    EXPECT_EQ(get(fake_engine::calls(544)[0].bytes, 0, 8), fake_engine::liveHandle(m_bc.left));
}

TEST_F(OperationsTest, FixLayoutChecksTheBadDiskAndAppliesTheFix) {
    fake_engine::setLimits(m_bc.left, {.reason = 7});
    fake_engine::put(fake_engine::table().partitions[m_bc.right], 1138, 8, fake_engine::kErroneous);
    ASSERT_EQ(Initialize(), 0u);
    const uint64_t step = m_engine.stepHandle();
    fake_engine::log() = {};
    EXPECT_EQ(Resize("disk0s2", 30 * kGiB), 0x10060u) << "a bad-layout disk is not resized";
    ASSERT_EQ(Fix("disk0"), 0u);
    EXPECT_EQ(fake_engine::codes(), (std::vector<uint32_t>{302, 36, 262}));
    const auto& calls = fake_engine::log().calls;
    for (const Call& c : calls) {
        EXPECT_EQ(c.handle, step) << "act " << c.code << ": the session is kept";
    }
    EXPECT_EQ(calls[0].bytes, IdQuery(m_bc.disk));
    EXPECT_EQ(calls[1].bytes, CheckRecord(fake_engine::liveHandle(m_bc.disk), 4));
    EXPECT_EQ(get(calls[2].bytes, 0, 8), step);

    fake_engine::table().results[36] = 0x1102F;
    fake_engine::log() = {};
    EXPECT_EQ(Fix("disk0"), 0x1102Fu);
    EXPECT_EQ(fake_engine::codes(), (std::vector<uint32_t>{302, 36}));
}

// The engine repeats percents, ends with 100 twice and has steps report
// below the run: the callback sees each rise once, and every apply's run
// from its start.
TEST_F(OperationsTest, ProgressOfTheApplyReachesTheCallbackRisingOnly) {
    std::vector<int> seen;
    ASSERT_EQ(Initialize([&](int p) { seen.push_back(p); }), 0u);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(Resize("disk0s2", 30 * kGiB), 0u);
    ASSERT_EQ(Resize("disk0s2", 31 * kGiB), 0u);
    const std::string lines = "(Restart enabled)\nMoving data\n(Restart disabled)\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), lines + lines);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(seen, (std::vector<int>{0, 33, 50, 66, 100, 0, 33, 50, 66, 100}));
}

TEST_F(OperationsTest, TheGivenSizesAreReadOnTheCurrentManager) {
    ASSERT_EQ(Resize("disk0s2", 30 * kGiB), 0u);
    fake_engine::log() = {};
    auto sizes = [&](const std::string& name, OrvEngine::GivenSizes* out) {
        return Wait([&](OrvEngine::Completion c) {
            m_engine.givenSizes(name, [out, c](uint32_t r, OrvEngine::GivenSizes s) {
                *out = s;
                c(r);
            });
        });
    };
    OrvEngine::GivenSizes given;
    ASSERT_EQ(sizes("disk0s2", &given), 0u);
    EXPECT_EQ(given.left, 30 * kGiB) << "the size the resize gave";
    EXPECT_EQ(given.right, 20 * kGiB);
    EXPECT_EQ(fake_engine::codes(), (std::vector<uint32_t>{302, 174, 543, 174}));
    for (const Call& c : fake_engine::log().calls) {
        EXPECT_EQ(c.handle, 0u) << "act " << c.code << ": the apply may have ended the steps";
    }
    fake_engine::log() = {};
    EXPECT_EQ(sizes("disk0s9", &given), 0x10060u);
    EXPECT_TRUE(fake_engine::codes().empty());
}

// Every engine call of the bridge runs on its queue, one at a time, in the
// order posted, whatever thread posts the work; completions run on the
// thread serving the main queue.
class EngineQueueThreads : public OperationsTest {};

TEST_F(EngineQueueThreads, EngineCallsStayOnTheEngineQueueAndResultsComeBackToTheMain) {
    const auto main = std::this_thread::get_id();
    std::vector<std::thread::id> completions;
    int pending = 3;
    auto done = [&](uint32_t r) {
        EXPECT_EQ(r, 0u);
        completions.push_back(std::this_thread::get_id());
        --pending;
    };
    // Posted from another thread, in the order the queue must keep.
    std::thread poster([&] {
        m_engine.resize("disk0s2", 30 * kGiB, done);
        m_engine.initialize(nullptr, done);
        m_engine.resize("disk0s2", 31 * kGiB, done);
    });
    poster.join();
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return pending == 0; }, kWait));
    EXPECT_EQ(completions, std::vector<std::thread::id>(3, main));
    const auto& calls = fake_engine::log().calls;
    ASSERT_FALSE(calls.empty());
    for (const Call& c : calls) {
        EXPECT_NE(c.thread, main) << "act " << c.code;
    }
    for (auto t : fake_engine::log().entryThreads) {
        EXPECT_NE(t, main);
    }
    EXPECT_FALSE(fake_engine::log().overlapped);
    auto redistribute = fake_engine::calls(544);
    ASSERT_EQ(redistribute.size(), 2u);
    EXPECT_EQ(get(redistribute[0].bytes, 188, 8), 30 * kGiB / 512);
    EXPECT_EQ(get(redistribute[1].bytes, 188, 8), 31 * kGiB / 512);
}

}  // namespace
}  // namespace helper_test
