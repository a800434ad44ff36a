// The engine's time source: 1601-based UTC times and the local zone's bias.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/api/time.h"

namespace core {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kEpochDelta1601 = 116444736000000000;
inline constexpr int64_t kTicksPerSecond = 10000000;

// Seconds since 1970 to 100-ns intervals since 1601; saturates instead of
// overflowing far outside the representable years.
int64_t UnixToTime(int64_t unixSeconds);
// The reverse, rounding towards the earlier second.
int64_t TimeToUnix(int64_t time);

class TimeManager final : public api::ITime {
public:
    // 0xA0001001 for a null out.
    static int32_t Create(api::ITime** out);

    TimeManager() = default;

    int64_t Time() override;
    int32_t GetBias() override;
    void Destroy() override;

private:
    ~TimeManager() = default;

    static constexpr uint32_t kBiasUnread = 0xFFFFFFFF;
    // Written once; racing first calls store the same value.
    std::atomic<uint32_t> m_bias{kBiasUnread};
};

}  // namespace core
