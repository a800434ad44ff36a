#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/api/result.h"
#include "core/lock.h"
#include "core/time_manager.h"
#include "core/utc_clock.h"

namespace {

struct DateCase {
    int64_t unixSeconds;
    int64_t time;  // 100 ns since 1601
    core::t_time utc;
};

TEST(TimeConvert, EpochsAndDatesPast2038) {
    const DateCase cases[] = {
        {0, 116444736000000000, {1970, 1, 1, 0, 0, 0, 0}},
        {-11644473600, 0, {1601, 1, 1, 0, 0, 0, 0}},
        {2147483647, 137919572470000000, {2038, 1, 19, 3, 14, 7, 0}},
        {2147483648, 137919572480000000, {2038, 1, 19, 3, 14, 8, 0}},
        {2208988800, 138534624000000000, {2040, 1, 1, 0, 0, 0, 0}},
        {2215900800, 138603744000000000, {2040, 3, 21, 0, 0, 0, 0}},  // after 29 Feb 2040
        {4102444800, 157469184000000000, {2100, 1, 1, 0, 0, 0, 0}},
        // 2100 has no 29 Feb.
        {4107542399, 157520159990000000, {2100, 2, 28, 23, 59, 59, 0}},
        {4107542400, 157520160000000000, {2100, 3, 1, 0, 0, 0, 0}},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.unixSeconds);
        EXPECT_EQ(core::UnixToTime(c.unixSeconds), c.time);
        EXPECT_EQ(core::TimeToUnix(c.time), c.unixSeconds);
        core::t_time t{};
        ASSERT_EQ(core::BreakDownUTC(c.unixSeconds, 0, &t), 0);
        EXPECT_EQ(t.year, c.utc.year);
        EXPECT_EQ(t.month, c.utc.month);
        EXPECT_EQ(t.day, c.utc.day);
        EXPECT_EQ(t.hour, c.utc.hour);
        EXPECT_EQ(t.minute, c.utc.minute);
        EXPECT_EQ(t.second, c.utc.second);
    }
    // Part of a second rounds towards the earlier second.
    EXPECT_EQ(core::TimeToUnix(116444736000000000 - 1), -1);
    EXPECT_EQ(core::TimeToUnix(116444736000000000 + 9999999), 0);
    // Far outside the representable years: saturated, not wrapped.
    EXPECT_EQ(core::UnixToTime(INT64_MAX / 2), INT64_MAX);
    EXPECT_EQ(core::UnixToTime(INT64_MIN / 2), INT64_MIN);
}

TEST(TimeConvert, BreakDownMillisecondsAndLimits) {
    core::t_time t{};
    ASSERT_EQ(core::BreakDownUTC(4102444799, 999999999, &t), 0);
    EXPECT_EQ(t.year, 2099);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.milliseconds, 999);
    EXPECT_EQ(core::BreakDownUTC(0, 0, nullptr), static_cast<int32_t>(api::kErrInvalid));
    // Year 70000 does not fit the record.
    EXPECT_EQ(core::BreakDownUTC(2146820000000, 0, &t), static_cast<int32_t>(api::kErrBadValue));
}

TEST(TimeManager, TimeIsNowInWholeSeconds) {
    EXPECT_EQ(core::TimeManager::Create(nullptr), static_cast<int32_t>(api::kErrInvalid));
    api::ITime* source = nullptr;
    ASSERT_EQ(core::TimeManager::Create(&source), 0);
    ASSERT_NE(source, nullptr);
    int64_t before = static_cast<int64_t>(::time(nullptr));
    int64_t now = source->Time();
    int64_t after = static_cast<int64_t>(::time(nullptr));
    EXPECT_EQ(now % core::kTicksPerSecond, 0);
    EXPECT_GE(now, core::UnixToTime(before));
    EXPECT_LE(now, core::UnixToTime(after));
    source->Destroy();
}

class TimeBias : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (m_hadTz) {
            m_savedTz = tz;
        }
    }
    void TearDown() override {
        if (m_hadTz) {
            setenv("TZ", m_savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool m_hadTz = false;
    std::string m_savedTz;
};

TEST_F(TimeBias, MinutesWestOfUtc) {
    struct Case {
        const char* tz;
        int32_t bias;
    };
    const Case cases[] = {{"UTC0", 0}, {"EST5EDT", 300}, {"CET-1CEST", -60}, {"IST-5:30", -330}};
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        api::ITime* source = nullptr;
        ASSERT_EQ(core::TimeManager::Create(&source), 0);
        EXPECT_EQ(source->GetBias(), c.bias) << c.tz;
        // Read once: a later change of zone does not reach this source.
        setenv("TZ", "UTC0", 1);
        EXPECT_EQ(source->GetBias(), c.bias) << c.tz;
        source->Destroy();
    }
}

TEST(TimeUtcClock, OpenReadClose) {
    core::t_time t{};
    core::DestroyUTCservice();
    EXPECT_EQ(core::GetUTCtime(&t), static_cast<int32_t>(api::kErrFailed));
    core::InitUTCservice();
    core::InitUTCservice();  // a second open does nothing
    time_t before = ::time(nullptr);
    ASSERT_EQ(core::GetUTCtime(&t), 0);
    time_t after = ::time(nullptr);
    struct tm lo, hi;
    gmtime_r(&before, &lo);
    gmtime_r(&after, &hi);
    EXPECT_GE(t.year, lo.tm_year + 1900);
    EXPECT_LE(t.year, hi.tm_year + 1900);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LT(t.milliseconds, 1000);
    EXPECT_EQ(core::GetUTCtime(nullptr), static_cast<int32_t>(api::kErrInvalid));
    core::DestroyUTCservice();
    EXPECT_EQ(core::GetUTCtime(&t), static_cast<int32_t>(api::kErrFailed));
}

TEST(Lock, RecursiveForTheOwnerExclusiveForOthers) {
    core::t_mutex lock;
    core::MutexInit(&lock);
    core::MutexLock(&lock);
    core::MutexLock(&lock);

    auto otherCanTake = [&lock] {
        int rc = -1;
        std::thread other([&] {
            rc = pthread_mutex_trylock(&lock.mutex);
            if (rc == 0) {
                pthread_mutex_unlock(&lock.mutex);
            }
        });
        other.join();
        return rc == 0;
    };
    EXPECT_FALSE(otherCanTake());
    core::MutexUnlock(&lock);
    EXPECT_FALSE(otherCanTake());  // still held once
    core::MutexUnlock(&lock);
    EXPECT_TRUE(otherCanTake());
    {
        core::MutexScope hold(&lock);
        EXPECT_FALSE(otherCanTake());
    }
    EXPECT_TRUE(otherCanTake());
    core::MutexDestroy(&lock);
}

TEST(Lock, ThreadIdIsTheCallersHandle) {
    pthread_t mine = core::GetThId();
    EXPECT_TRUE(pthread_equal(mine, pthread_self()));
    pthread_t theirs = mine;
    std::thread other([&theirs] { theirs = core::GetThId(); });
    other.join();
    EXPECT_FALSE(pthread_equal(mine, theirs));
}

}  // namespace
