#include "vozd/src/fat_time.h"

namespace VOZD {

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPer10Ms = 100000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kFirstYear = 1980;
constexpr uint32_t kLastYearField = 127;  // 2107

// Days before each month of a common year.
constexpr uint32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// FAT dates reach 2107, so the century rule matters: 2100 is a common year.
constexpr bool IsLeap(uint32_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr uint32_t MonthDays(uint32_t year, uint32_t month) {
    return month == 2 && IsLeap(year) ? 29 : kMonthDays[month - 1];
}

// Leap days in the years 1980 .. 1980 + yearField - 1.
constexpr uint32_t LeapDaysBefore(uint32_t yearField) {
    const uint32_t y = kFirstYear + yearField - 1;  // last year counted
    const auto upTo = [](uint32_t year) { return year / 4 - year / 100 + year / 400; };
    return yearField == 0 ? 0 : upTo(y) - upTo(kFirstYear - 1);
}

struct Fields {
    uint32_t year;  // field value, year - 1980
    uint32_t month;
    uint32_t day;
    uint32_t hours;
    uint32_t minutes;
    uint32_t seconds2;  // seconds / 2
};

Fields Unpack(uint32_t t) {
    return {t >> 25,          (t >> 21) & 0xF, (t >> 16) & 0x1F,
            (t >> 11) & 0x1F, (t >> 5) & 0x3F, t & 0x1F};
}

uint32_t Pack(const Fields& f) {
    return f.year << 25 | f.month << 21 | f.day << 16 | f.hours << 11 | f.minutes << 5 | f.seconds2;
}

// The last stamp a FAT entry holds: 2107-12-31 23:59:58.
constexpr uint32_t kLastStamp =
    kLastYearField << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
constexpr uint8_t kLastMs10 = 199;

// Seconds since 1980-01-01 (local) to fields; `seconds` within 1980..2107.
Fields FromSeconds(int64_t seconds) {
    Fields f;
    uint32_t days = static_cast<uint32_t>(seconds / kSecondsPerDay);
    const uint32_t rest = static_cast<uint32_t>(seconds % kSecondsPerDay);
    f.hours = rest / 3600;
    f.minutes = rest / 60 % 60;
    f.seconds2 = rest % 60 / 2;
    f.year = 0;
    for (;;) {
        const uint32_t yearDays = IsLeap(kFirstYear + f.year) ? 366 : 365;
        if (days < yearDays) {
            break;
        }
        days -= yearDays;
        ++f.year;
    }
    f.month = 1;
    while (days >= MonthDays(kFirstYear + f.year, f.month)) {
        days -= MonthDays(kFirstYear + f.year, f.month);
        ++f.month;
    }
    f.day = days + 1;
    return f;
}

}  // namespace

uint64_t FatTs2VOZD(uint32_t dateTime, uint8_t ms10, uint8_t utcOffset, int32_t biasMinutes) {
    const Fields f = Unpack(dateTime);
    // Months 0 and 13..15 have no table row; they count no days.
    const bool knownMonth = f.month >= 1 && f.month <= 12;
    int64_t days = int64_t{f.year} * 365 + LeapDaysBefore(f.year) + (f.day == 0 ? 0 : f.day - 1);
    if (knownMonth) {
        days += kDaysBefore[f.month - 1];
        if (f.month > 2 && IsLeap(kFirstYear + f.year)) {
            ++days;
        }
    }
    // Signed 64-bit: an offset or bias may carry the time just before 1980
    // or past 2107, which must not wrap.
    int64_t seconds =
        days * kSecondsPerDay + f.hours * 3600 + f.minutes * 60 + int64_t{f.seconds2} * 2;
    if ((utcOffset & 0x80) == 0) {
        seconds += int64_t{biasMinutes} * 60;
    } else {
        int64_t quarters = utcOffset & 0x7F;
        if (quarters & 0x40) {
            quarters -= 0x80;
        }
        seconds -= quarters * 900;
    }
    int64_t units = 0;
    if (ms10 < 100) {
        units = ms10;
    } else {
        seconds += 1;
        units = ms10 < 200 ? ms10 - 100 : 0;
    }
    const int64_t time =
        seconds * kUnitsPerSecond + units * kUnitsPer10Ms + static_cast<int64_t>(kFatEpoch);
    return time < 0 ? 0 : static_cast<uint64_t>(time);
}

uint32_t VOZD2FatTs(uint64_t time, int32_t biasMinutes, uint8_t* ms10) {
    if (ms10 != nullptr) {
        *ms10 = 0;
    }
    const int64_t utc = static_cast<int64_t>(time / kUnitsPerSecond) -
                        static_cast<int64_t>(kFatEpoch / kUnitsPerSecond);
    int64_t seconds = utc - int64_t{biasMinutes} * 60;
    if (seconds < 0) {
        return 0;
    }
    const uint32_t hundredths = static_cast<uint32_t>(time / kUnitsPer10Ms % 100);
    uint32_t within = hundredths + (seconds & 1 ? 100 : 0);  // 10 ms units in the step
    seconds -= seconds & 1;
    if (ms10 == nullptr && within != 0) {
        // Round up to the next step before splitting, so that the last odd
        // second of a month lands on the first of the next.
        seconds += 2;
        within = 0;
    }
    const int64_t lastSeconds =
        (LeapDaysBefore(kLastYearField + 1) + (int64_t{kLastYearField} + 1) * 365) *
            kSecondsPerDay -
        2;
    if (seconds > lastSeconds) {
        if (ms10 != nullptr) {
            *ms10 = kLastMs10;
        }
        return kLastStamp;
    }
    if (ms10 != nullptr) {
        *ms10 = static_cast<uint8_t>(within);
    }
    return Pack(FromSeconds(seconds));
}

bool IsValidTimeStamp(uint32_t dateTime, uint8_t ms10) {
    const Fields f = Unpack(dateTime);
    if (ms10 >= 200 || f.month < 1 || f.month > 12 || f.hours >= 24 || f.minutes >= 60 ||
        f.seconds2 >= 30) {
        return false;
    }
    return f.day >= 1 && f.day <= MonthDays(kFirstYear + f.year, f.month);
}

}  // namespace VOZD
