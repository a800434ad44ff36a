// The process-wide UTC wall clock that stamps log records.
#pragma once

#include <cstdint>

namespace core {

struct t_time {
    uint16_t year;
    uint16_t month;  // 1-12
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};
static_assert(sizeof(t_time) == 14);

// Opens the clock once per process; a second call does nothing.
void InitUTCservice();
// Closes the clock; GetUTCtime fails until it is opened again.
void DestroyUTCservice();
// The current UTC time with milliseconds; 0xA0001034 when the clock is not
// open or cannot be read.
int32_t GetUTCtime(t_time* out);

// Breaks seconds since 1970 (64-bit, so past 2038) down as UTC;
// 0xA0001013 when the year does not fit the record.
int32_t BreakDownUTC(int64_t seconds, uint32_t nanoseconds, t_time* out);

}  // namespace core
