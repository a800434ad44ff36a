// Packed FAT and exFAT directory-entry date-times and the engine's time (a
// count of 100-ns units since 1601-01-01 UTC). A packed stamp holds, from bit
// 0: seconds / 2 (5 bits), minutes (6), hours (5), day (5), month (4) and
// year - 1980 (7), so it reaches 2107-12-31. The exFAT 10-ms field (0..199)
// refines the two-second step; its UTC-offset field has bit 7 set when valid
// and a signed 7-bit count of 15 minutes below it.
#pragma once

#include <cstdint>

namespace VOZD {

// 1980-01-01 00:00 UTC as an engine time.
inline constexpr uint64_t kFatEpoch = 119600064000000000ull;

// `biasMinutes` is added to local time to obtain UTC; it is used only when the
// UTC-offset field is not marked valid. Out-of-range fields are converted by
// the same arithmetic (April 31 reads as May 1, months 0 and 13..15 add no
// days, a 10-ms field of 200 or more one second); times just outside
// 1980..2107 that an offset or bias produces are not wrapped.
uint64_t FatTs2VOZD(uint32_t dateTime, uint8_t ms10, uint8_t utcOffset, int32_t biasMinutes);

// The stamp of the local time (time - bias): 0 before 1980-01-01, the last
// stamp (2107-12-31 23:59:58, .99 with `ms10`) after 2107. With `ms10` the
// 10-ms field goes there and the seconds are truncated to even; without it
// any fraction of the two-second step rounds up to the next step, carried
// into the minutes, days, months and years.
uint32_t VOZD2FatTs(uint64_t time, int32_t biasMinutes, uint8_t* ms10);

// Whether the fields name a real moment: month 1..12, a day within that month
// (Gregorian leap years), hours < 24, minutes < 60, seconds < 60 and a 10-ms
// field below 200.
bool IsValidTimeStamp(uint32_t dateTime, uint8_t ms10);

}  // namespace VOZD
