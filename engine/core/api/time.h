// The engine's time source (service 0xFB03).
#pragma once

#include <cstdint>

namespace api {

class ITime {
public:
    // 100-nanosecond intervals since 1601-01-01 00:00 UTC, whole seconds only.
    virtual int64_t Time() = 0;
    // Minutes west of UTC of the local time zone (positive west of Greenwich).
    virtual int32_t GetBias() = 0;
    virtual void Destroy() = 0;

protected:
    ~ITime() = default;
};

}  // namespace api
