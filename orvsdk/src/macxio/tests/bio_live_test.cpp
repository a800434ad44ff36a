/*
 * Tests the work done on a running system: freezing and thawing its volume, the guard that ends a
 * freeze at a time limit, live HFS resizing and the smallest size a volume can shrink to. The flag
 * bIsSystemFreezed and the volume's real state are checked separately, because they can differ.
 * Answers of the file-system calls are scripted in run/fsctl.json, and most tests move time by a
 * fake clock.
 */
#include "macxio/bio_live.h"

#include <gtest/gtest.h>

#include "macxio/bio_init.h"
#include "macxio/bio_lock.h"
#include "sysvol/sysvol.h"
#include "volsvc_fixture.h"
#include "volumes/fsys.h"
#include "volumes/volumes.h"

namespace volsvc {
namespace {

using plat::clock::kSecond;

class Live : public VolsvcTest {
protected:
    void SetUp() override {
        VolsvcTest::SetUp();
        if (!UseSample()) {
            return;
        }
        Start();
    }
    void TearDown() override {
        // The limit outlives a test, so it is put back before the next one runs. The flag is read
        // only after the base tear-down, which stops the layer; a test may therefore end frozen.
        BIO_SetFreezeTimeLimit(kDefaultFreezeTimeLimit);
        VolsvcTest::TearDown();
        EXPECT_EQ(bIsSystemFreezed, 0) << "the layer's stop thaws";
    }
    // Asks the simulated volume, not the layer's flag.
    bool Frozen() const { return plat::volumes::IsFrozen("disk0s2"); }
};

TEST_F(Live, FreezeAndThawOfTheSystemVolume) {
    EXPECT_EQ(BIO_UnlockHFS("/"), 0u) << "not frozen: no request";
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    EXPECT_TRUE(Frozen());
    EXPECT_EQ(bIsSystemFreezed, 1);
    // Locks are not counted: the single unlock of "/" below ends both.
    EXPECT_EQ(BIO_LockHFS("/"), 0u) << "twice, with one freeze request";
    EXPECT_EQ(BIO_LockHFS("/Volumes/BOOTCAMP"), kBioErrRestartNeeded);
    EXPECT_EQ(BIO_UnlockHFS("/Volumes/BOOTCAMP"), kBioErrInternal)
        << "thawed anyway, and refused: it is not frozen";
    EXPECT_EQ(bIsSystemFreezed, 1) << "another path never clears the flag";
    ASSERT_EQ(BIO_UnlockHFS("/"), 0u);
    EXPECT_FALSE(Frozen());
    EXPECT_EQ(bIsSystemFreezed, 0);

    // A refused freeze must leave the flag clear, or later work would be turned away for a freeze
    // that never happened.
    m_machine.WriteFile("run/fsctl.json", R"({"freeze_error": "EPERM"})");
    EXPECT_EQ(BIO_LockHFS("/"), kBioErrRestartNeeded);
    EXPECT_EQ(bIsSystemFreezed, 0);
}

TEST_F(Live, FailedThawKeepsTheFlagUntilOneSucceeds) {
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    // The script file also holds the frozen state, as the volume's name with this process's id.
    // Each rewrite has to repeat that entry, or the volume would count as thawed.
    m_machine.WriteFile("run/fsctl.json", "{\"thaw_error\": \"EIO\", \"frozen\": {\"disk0s2\": " +
                                              std::to_string(::getpid()) + "}}");
    EXPECT_EQ(BIO_UnlockHFS("/"), kBioErrInternal);
    EXPECT_EQ(bIsSystemFreezed, 1);
    m_machine.WriteFile("run/fsctl.json",
                        "{\"frozen\": {\"disk0s2\": " + std::to_string(::getpid()) + "}}");
    EXPECT_EQ(BIO_UnlockHFS("/"), 0u);
    EXPECT_EQ(bIsSystemFreezed, 0);
}

TEST_F(Live, FreezeIsThawedAtItsTimeLimit) {
    BIO_SetFreezeTimeLimit(60 * kSecond);
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    // 59 seconds are inside the limit of 60; 2 more make 61, and the poll thaws. The flag stays
    // set so that the next unlock can report the broken freeze once, and that unlock clears it.
    m_clock.clock().Advance(59 * kSecond);
    EXPECT_FALSE(BIO_FreezeGuardPoll());
    EXPECT_TRUE(Frozen());
    m_clock.clock().Advance(2 * kSecond);
    EXPECT_TRUE(BIO_FreezeGuardPoll());
    EXPECT_FALSE(Frozen()) << "the system writes again";
    EXPECT_EQ(bIsSystemFreezed, 1) << "until the engine is told";
    EXPECT_EQ(BIO_UnlockHFS("/"), kBioErrInternal) << "the frozen read may be torn";
    EXPECT_EQ(bIsSystemFreezed, 0);
}

TEST_F(Live, LayerStopThawsAFreeze) {
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    Stop();
    EXPECT_FALSE(Frozen());
    EXPECT_EQ(bIsSystemFreezed, 0);
}

TEST_F(Live, FreezeGuardThreadsStopCleanly) {
    // The system clock and no time to spare: the guard may thaw first.
    plat::clock::Clock* fake = plat::clock::Install(nullptr);
    // With a limit of 0 the guard thread races the unlock, so either result is right. The state
    // afterwards must be the same both ways.
    BIO_SetFreezeTimeLimit(0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(BIO_LockHFS("/"), 0u);
        uint32_t r = BIO_UnlockHFS("/");
        EXPECT_TRUE(r == 0 || r == kBioErrInternal) << r;
        EXPECT_FALSE(Frozen());
        EXPECT_EQ(bIsSystemFreezed, 0);
    }
    // Puts back the clock that the fixture still holds.
    plat::clock::Install(fake);
}

TEST_F(Live, HfsResizeThreadsReportProgressAndRetryEagainOnce) {
    m_machine.WriteFile("run/fsctl.json", R"({"hfs_resize": [
        {"errno": "EAGAIN"}, {"errno": 0, "progress": [25, 50, 75]}]})");
    Sink sink;
    double before = Seconds();
    EXPECT_EQ(BIO_ResizeHFS("/", 900ull << 20, &Sink::Percent, &sink), 0u);
    EXPECT_GE(Seconds() - before, 5.0) << "the retry waits 5 seconds";
    // Distinct values are compared, so the test does not depend on how often a percentage is
    // reported.
    EXPECT_EQ(sink.Distinct(), (std::vector<uint32_t>{25, 50, 75}));
    EXPECT_EQ(plat::volumes::FindVolume("disk0s2")->size, 900ull << 20);

    // The first answer, then what the next call gets: only EAGAIN is tried
    // twice, and without an answer there is nothing to resize with.
    const struct {
        // The first call uses up both EAGAIN answers and fails, leaving "ok" to the next call.
        // ENOSPC is not retried, so its "ok" is left over as well. After the single EINVAL the
        // script is empty and the next call fails.
        const char* script;
        uint32_t first, next;
    } kCases[] = {
        {R"({"hfs_resize": ["EAGAIN", "EAGAIN", "ok"]})", kBioErrIo, 0},
        {R"({"hfs_resize": ["EINVAL"]})", api::kEngBadParam, kBioErrIo},
        {R"({"hfs_resize": ["ENOSPC", "ok"]})", kBioErrIo, 0},
        {"{}", kBioErrIo, kBioErrIo},
    };
    for (auto& c : kCases) {
        m_machine.WriteFile("run/fsctl.json", c.script);
        EXPECT_EQ(BIO_ResizeHFS("/", 800ull << 20, nullptr, nullptr), c.first) << c.script;
        EXPECT_EQ(BIO_ResizeHFS("/", 800ull << 20, &Sink::Percent, &sink), c.next) << c.script;
    }
}

TEST_F(Live, HfsMinimumOfAVolumeFromItsStatistics) {
    const struct {
        // The minimum is the used space plus 1% of the size, the margin capped at kMinResizeFloor.
        // For 10 GiB the margin is 107374182 bytes; for 30 GiB 1% would be 322122547, and the cap
        // applies instead.
        uint64_t size, used, minimum;
    } kCases[] = {
        {10ull << 30, 1ull << 30, (1ull << 30) + 107374182},
        {26214400000ull, 0, 262144000},
        {30ull << 30, 4096, 4096 + kMinResizeFloor},
    };
    for (auto& c : kCases) {
        std::string error;
        ASSERT_TRUE(plat::volumes::SetVolumeFact("disk0s3", "size", c.size, &error));
        ASSERT_TRUE(plat::volumes::SetVolumeFact("disk0s3", "used", c.used, &error));
        uint64_t min = 1;
        ASSERT_EQ(BIO_ResizeHFS_QueryShrink("/Volumes/BOOTCAMP", 1, &min), 0u);
        EXPECT_EQ(min, c.minimum) << c.size;
    }
    // Starts at 1 so that the 0 below shows the output being cleared on failure.
    uint64_t min = 1;
    EXPECT_EQ(BIO_ResizeHFS_QueryShrink(nullptr, 1, &min), api::kEngBadParam);
    EXPECT_EQ(BIO_ResizeHFS_QueryShrink("/nowhere", 1, &min), kBioErrInternal);
    EXPECT_EQ(min, 0u);
}

TEST_F(Live, HfsMinimumOfTheSystemFromDiskManagement) {
    m_machine.WriteFile("disks/apfs.json",
                        R"({"limits": {"disk0s2": {"Min": 700000000, "MinNoFloor": 300000000}}})");
    uint64_t min = 0;
    ASSERT_EQ(BIO_ResizeHFS_QueryShrink("/", 0, &min), 0u);
    // The smaller of Min and MinNoFloor + kMinResizeFloor is taken: here the sum is below
    // 700000000, while in the next case Min, at 400000000, is below the sum.
    EXPECT_EQ(min, 300000000 + kMinResizeFloor);
    m_machine.WriteFile("disks/apfs.json",
                        R"({"limits": {"disk0s2": {"Min": 400000000, "MinNoFloor": 300000000}}})");
    ASSERT_EQ(BIO_ResizeHFS_QueryShrink("/", 0, &min), 0u);
    EXPECT_EQ(min, 400000000u);
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    // While the system is frozen the query is refused, not answered from earlier limits.
    EXPECT_EQ(BIO_ResizeHFS_QueryShrink("/", 0, &min), kBioErrInternal);
    ASSERT_EQ(BIO_UnlockHFS("/"), 0u);
    EXPECT_EQ(plat::da::LiveSessionCount(), 1u) << "only the layer's own";
}

}  // namespace
}  // namespace volsvc
