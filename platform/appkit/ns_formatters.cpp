#include "appkit/ns_formatters.h"

#include <time.h>

#include <cmath>
#include <cstdio>

namespace plat {

namespace {

// `value` with `digits` fraction digits, half to even, trailing zeros (and
// a bare point) dropped down to `minDigits`.
std::string Fixed(double value, int digits, int minDigits) {
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    std::string s = text;
    size_t point = s.find('.');
    if (point != std::string::npos) {
        size_t keep = point + 1 + size_t(minDigits);
        while (s.size() > keep && s.back() == '0') {
            s.pop_back();
        }
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    return s;
}

std::string Grouped(const std::string& number) {
    size_t start = number[0] == '-' ? 1 : 0;
    size_t end = number.find('.');
    if (end == std::string::npos) {
        end = number.size();
    }
    std::string out = number.substr(0, start);
    for (size_t i = start; i < end; ++i) {
        out += number[i];
        size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) {
            out += ',';
        }
    }
    return out + number.substr(end);
}

}  // namespace

std::string NSByteCountFormatter::stringFromByteCount(int64_t byteCount) const {
    const bool binary = countStyle == CountStyle::Memory || countStyle == CountStyle::Binary;
    const double base = binary ? 1024.0 : 1000.0;
    if (byteCount == 0 && allowsNonnumericFormatting) {
        return includesUnit ? "Zero bytes" : "Zero";
    }
    const double magnitude = std::fabs(double(byteCount));
    const char* sign = byteCount < 0 ? "-" : "";
    if (magnitude < base) {
        std::string n = std::string(sign) + std::to_string(int64_t(magnitude));
        if (!includesUnit) {
            return n;
        }
        return n + (magnitude == 1 ? " byte" : " bytes");
    }
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = magnitude / base;
    size_t unit = 0;
    for (;;) {
        int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        std::string text = Fixed(value, digits, 0);
        if (std::stod(text) < 1000.0 || unit + 1 == std::size(kUnits)) {
            std::string n = std::string(sign) + Grouped(text);
            return includesUnit ? n + " " + kUnits[unit] : n;
        }
        value /= base;
        ++unit;
    }
}

std::string NSByteCountFormatter::stringFromByteCount(int64_t byteCount, CountStyle style) {
    NSByteCountFormatter f;
    f.countStyle = style;
    return f.stringFromByteCount(byteCount);
}

std::string NSNumberFormatter::stringFromNumber(double value) const {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-\xe2\x88\x9e" : "\xe2\x88\x9e";
    }
    int maxDigits = maximumFractionDigits < 0    ? 0
                    : maximumFractionDigits > 15 ? 15
                                                 : maximumFractionDigits;
    int minDigits = minimumFractionDigits < 0 ? 0 : minimumFractionDigits;
    minDigits = minDigits > maxDigits ? maxDigits : minDigits;
    std::string text = Fixed(value, maxDigits, minDigits);
    if (text == "-0") {
        text = "0";
    }
    return usesGroupingSeparator ? Grouped(text) : text;
}

namespace {

// The week-based year of the United States' calendar: weeks start on
// Sunday and the week holding 1 January is the first of its year.
int WeekYear(const struct tm& t) {
    int year = t.tm_year + 1900;
    if (t.tm_mon == 11) {
        // Days from this date to 1 January, and that day's weekday.
        int toNewYear = 31 - t.tm_mday + 1;
        int newYearWeekday = (t.tm_wday + toNewYear) % 7;
        // In the same Sunday-to-Saturday week as 1 January.
        if (toNewYear <= newYearWeekday) {
            return year + 1;
        }
    }
    return year;
}

std::string Padded(long value, size_t width) {
    std::string s = std::to_string(value < 0 ? -value : value);
    while (s.size() < width) {
        s = "0" + s;
    }
    return (value < 0 ? "-" : "") + s;
}

}  // namespace

std::string NSDateFormatter::stringFromDate(CFAbsoluteTime date) const {
    if (!std::isfinite(date)) {
        return "";
    }
    double unix = std::floor(date + kCFAbsoluteTimeIntervalSince1970);
    if (std::fabs(unix) > 1e15) {
        return "";
    }
    time_t seconds = time_t(unix);
    int millis = int((date + kCFAbsoluteTimeIntervalSince1970 - unix) * 1000.0);
    millis = millis > 999 ? 999 : millis;
    struct tm t {};
    if (!(utc ? gmtime_r(&seconds, &t) : localtime_r(&seconds, &t))) {
        return "";
    }
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string out;
    const std::string& f = dateFormat;
    for (size_t i = 0; i < f.size();) {
        char c = f[i];
        if (c == '\'') {
            size_t j = i + 1;
            if (j < f.size() && f[j] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            while (j < f.size()) {
                if (f[j] == '\'' && j + 1 < f.size() && f[j + 1] == '\'') {
                    out += '\'';
                    j += 2;
                } else if (f[j] == '\'') {
                    break;
                } else {
                    out += f[j++];
                }
            }
            i = j + 1;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            out += c;
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < f.size() && f[i + n] == c) {
            ++n;
        }
        i += n;
        switch (c) {
            case 'y':
            case 'Y': {
                int year = c == 'y' ? t.tm_year + 1900 : WeekYear(t);
                out += n == 2 ? Padded(year % 100, 2) : Padded(year, n);
                break;
            }
            case 'M':
                out += n >= 3 ? std::string(kMonths[t.tm_mon]) : Padded(t.tm_mon + 1, n);
                break;
            case 'd':
                out += Padded(t.tm_mday, n);
                break;
            case 'H':
                out += Padded(t.tm_hour, n);
                break;
            case 'h':
                out += Padded(t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12, n);
                break;
            case 'm':
                out += Padded(t.tm_min, n);
                break;
            case 's':
                out += Padded(t.tm_sec, n);
                break;
            case 'S':
                out += Padded(millis, 3).substr(0, n);
                break;
            case 'a':
                out += t.tm_hour < 12 ? "AM" : "PM";
                break;
            case 'E':
                out += kDays[t.tm_wday];
                break;
            default:
                return "";
        }
    }
    return out;
}

}  // namespace plat
