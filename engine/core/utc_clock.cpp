#include "utc_clock.h"

#include <time.h>

#include <atomic>
#include <cstring>

#include "core/api/result.h"

static_assert(sizeof(time_t) == 8, "times after 2038 need a 64-bit time_t");

namespace core {

namespace {

// Linux needs no clock handle; the flag keeps the open/closed contract.
std::atomic<bool> g_clockOpen{false};

constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

}  // namespace

void InitUTCservice() {
    g_clockOpen.store(true, std::memory_order_release);
}

void DestroyUTCservice() {
    g_clockOpen.store(false, std::memory_order_release);
}

int32_t BreakDownUTC(int64_t seconds, uint32_t nanoseconds, t_time* out) {
    if (out == nullptr) {
        return Code(api::kErrInvalid);
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (gmtime_r(&t, &parts) == nullptr) {
        return Code(api::kErrBadValue);
    }
    int64_t year = static_cast<int64_t>(parts.tm_year) + 1900;
    if (year < 0 || year > 0xFFFF) {
        return Code(api::kErrBadValue);
    }
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint16_t>(parts.tm_mon + 1);
    out->day = static_cast<uint16_t>(parts.tm_mday);
    out->hour = static_cast<uint16_t>(parts.tm_hour);
    out->minute = static_cast<uint16_t>(parts.tm_min);
    out->second = static_cast<uint16_t>(parts.tm_sec);
    out->milliseconds = static_cast<uint16_t>((nanoseconds % 1000000000u) / 1000000u);
    return 0;
}

int32_t GetUTCtime(t_time* out) {
    if (out == nullptr) {
        return Code(api::kErrInvalid);
    }
    if (!g_clockOpen.load(std::memory_order_acquire)) {
        return Code(api::kErrFailed);
    }
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return Code(api::kErrFailed);
    }
    if (BreakDownUTC(now.tv_sec, static_cast<uint32_t>(now.tv_nsec), out) != 0) {
        return Code(api::kErrFailed);
    }
    return 0;
}

}  // namespace core
