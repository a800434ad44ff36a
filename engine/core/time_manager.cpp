#include "time_manager.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <new>

#include "core/api/result.h"

static_assert(sizeof(time_t) == 8, "times after 2038 need a 64-bit time_t");

namespace core {

int64_t UnixToTime(int64_t unixSeconds) {
    int64_t ticks;
    int64_t result;
    if (__builtin_mul_overflow(unixSeconds, kTicksPerSecond, &ticks) ||
        __builtin_add_overflow(ticks, kEpochDelta1601, &result)) {
        return unixSeconds < 0 ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
    }
    return result;
}

int64_t TimeToUnix(int64_t time) {
    // Split first so that the subtraction cannot overflow near the limits.
    int64_t seconds = time / kTicksPerSecond;
    if (time % kTicksPerSecond < 0) {
        --seconds;
    }
    return seconds - kEpochDelta1601 / kTicksPerSecond;
}

int32_t TimeManager::Create(api::ITime** out) {
    if (out == nullptr) {
        return static_cast<int32_t>(api::kErrInvalid);
    }
    // The time source has no memory manager to come from: it is one of the
    // services created beside the root manager at start-up.
    TimeManager* time = new (std::nothrow) TimeManager();
    if (time == nullptr) {
        *out = nullptr;
        return static_cast<int32_t>(api::kErrNoMemory);
    }
    *out = time;
    return 0;
}

int64_t TimeManager::Time() {
    return UnixToTime(static_cast<int64_t>(::time(nullptr)));
}

int32_t TimeManager::GetBias() {
    uint32_t bias = m_bias.load(std::memory_order_relaxed);
    if (bias == kBiasUnread) {
        tzset();
        // Seconds west of UTC of the zone's standard time, as the system's
        // time of day reports it.
        bias = static_cast<uint32_t>(static_cast<int32_t>(::timezone / 60));
        m_bias.store(bias, std::memory_order_relaxed);
    }
    return static_cast<int32_t>(bias);
}

void TimeManager::Destroy() {
    delete this;
}

}  // namespace core
