// Time texts of the log lines.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/api/interface.h"
#include "core/api/time.h"
#include "core/utc_clock.h"
#include "runtime/log_api.h"
#include "runtime/services.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsLeap(int year) {
    // 2000 is a leap year, 1900 and 2100 are not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Counts from 0, as tm_yday does. 1 March is 59 + 1 - 1 = 59, and 60 in a leap year. The month
// indexes the table and must be 1 to 12.
int DayOfYear(int year, int month, int day) {
    static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return kBefore[month - 1] + day - 1 + (month > 2 && IsLeap(year) ? 1 : 0);
}

}  // namespace

// The next successful call overwrites the record, so callers copy the fields they need first.
struct tm* ConvertTime(const int64_t* seconds) {
    static struct tm broken;
    if (seconds == nullptr || *seconds < 0) {
        return nullptr;
    }
    core::t_time t{};
    if (core::BreakDownUTC(*seconds, 0, &t) != 0) {
        return nullptr;
    }
    // Clears the fields not set below, such as tm_isdst.
    broken = {};
    broken.tm_sec = t.second;
    broken.tm_min = t.minute;
    broken.tm_hour = t.hour;
    broken.tm_mday = t.day;
    broken.tm_mon = t.month - 1;
    broken.tm_year = t.year - 1900;
    // Sunday is 0: day 0 gives 4, Thursday, and day 3 gives 7 % 7 = 0.
    broken.tm_wday = int((*seconds / kSecondsPerDay + 4) % 7);  // 1970-01-01 was a Thursday
    broken.tm_yday = DayOfYear(t.year, t.month, t.day);
    return &broken;
}

uint64_t GetTime() {
    return uint64_t(std::time(nullptr));
}

void GetStrTime(char* buffer) {
    if (buffer == nullptr) {
        return;
    }
    int64_t now = int64_t(std::time(nullptr));
    if (auto* clock = static_cast<api::ITime*>(VOZD_GetInterface(api::kSvcTime))) {
        // The bias is in minutes and is subtracted: -120 moves the time two hours ahead. Without
        // the time service the text stays in UTC.
        now -= int64_t(clock->GetBias()) * 60;
    }
    struct tm* t = ConvertTime(&now);
    if (t == nullptr) {
        return;
    }
    // "%02u.%02u.%u %02u:%02u:%02u", written out by hand: every log line
    // takes one.
    char text[64];
    char* p = text;
    // Collects digits from the last to the first, pads with zeros up to `width`, then copies them
    // out reversed: 7 with width 2 becomes "07". The do loop gives 0 its one digit.
    auto put = [&p](unsigned v, int width) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (; n < width; ++n) {
            digits[n] = '0';
        }
        while (n > 0) {
            *p++ = digits[--n];
        }
    };
    put(unsigned(t->tm_mday), 2);
    *p++ = '.';
    put(unsigned(t->tm_mon + 1), 2);
    *p++ = '.';
    put(unsigned(t->tm_year + 1900), 1);
    *p++ = ' ';
    put(unsigned(t->tm_hour), 2);
    *p++ = ':';
    put(unsigned(t->tm_min), 2);
    *p++ = ':';
    put(unsigned(t->tm_sec), 2);
    // As snprintf into 32 bytes: cut to 31 and ended.
    const size_t n = std::min<size_t>(size_t(p - text), 31);
    // A four-digit year makes 19 bytes, well below the cut.
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

void GetTime(uint8_t* year, uint8_t* month, uint8_t* day, uint8_t* hour, uint8_t* minute,
             uint8_t* second) {
    int64_t now = int64_t(std::time(nullptr));
    struct tm* t = ConvertTime(&now);
    if (t == nullptr) {
        return;
    }
    // 2024 is stored as 124; a byte reaches to 2155.
    if (year) {
        *year = uint8_t(t->tm_year);
    }
    if (month) {
        *month = uint8_t(t->tm_mon + 1);
    }
    if (day) {
        *day = uint8_t(t->tm_mday);
    }
    if (hour) {
        *hour = uint8_t(t->tm_hour);
    }
    if (minute) {
        *minute = uint8_t(t->tm_min);
    }
    if (second) {
        *second = uint8_t(t->tm_sec);
    }
}

uint32_t GetDate() {
    int64_t now = int64_t(std::time(nullptr));
    struct tm* t = ConvertTime(&now);
    if (t == nullptr) {
        return 0;
    }
    // 5 March 2024 gives 0x07E80305, so later dates compare as greater numbers.
    return uint32_t(t->tm_year + 1900) << 16 | uint32_t(t->tm_mon + 1) << 8 | uint32_t(t->tm_mday);
}

// Scales the elapsed time to 100 percent: 60 seconds at 25 percent give a total of 240 and leave
// 180, shown as 0:03:00.
void GetEstimatedTime(uint64_t start, uint64_t now, float percent, uint32_t& elapsedHours,
                      uint32_t& elapsedMinutes, uint32_t& elapsedSeconds, uint32_t& remainingHours,
                      uint32_t& remainingMinutes, uint32_t& remainingSeconds) {
    elapsedHours = elapsedMinutes = elapsedSeconds = 0;
    remainingHours = remainingMinutes = remainingSeconds = 0;
    // Written as a negation so that NaN also leaves the zeros, as 0 and negative values do.
    if (!(percent > 0)) {
        return;
    }
    // An earlier `now` counts as no time passed, where the unsigned difference would wrap.
    int64_t elapsed = now > start ? int64_t(now - start) : 0;
    double total = double(elapsed) * 100.0 / double(percent);
    // Above 100 percent the total falls below the elapsed time, and 0 remains.
    int64_t remaining = total > double(elapsed) ? int64_t(total) - elapsed : 0;
    if (struct tm* t = ConvertTime(&elapsed)) {
        elapsedHours = uint32_t(t->tm_hour);
        elapsedMinutes = uint32_t(t->tm_min);
        elapsedSeconds = uint32_t(t->tm_sec);
    }
    // Reuses the record of the first conversion, so the elapsed fields had to be copied out
    // before.
    if (struct tm* t = ConvertTime(&remaining)) {
        remainingHours = uint32_t(t->tm_hour);
        remainingMinutes = uint32_t(t->tm_min);
        remainingSeconds = uint32_t(t->tm_sec);
    }
}
