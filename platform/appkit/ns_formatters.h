// The formatters the screens use, in the English (United States) forms:
// byte counts, decimal numbers and dates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cf/cf_date.h"

namespace plat {

// NSByteCountFormatter as current macOS writes it; in the decimal and file
// styles 1 kB = 1000 bytes: "Zero bytes", "1 byte", "999 bytes", "1 kB",
// "1.5 MB", "12.35 GB". The number is rounded to 0 digits for kB, 1 for MB
// and 2 above, trailing zeros dropped; a value that rounds to 1000 takes
// the next unit. The memory and binary styles count by 1024.
class NSByteCountFormatter {
public:
    enum class CountStyle { File, Memory, Decimal, Binary };

    CountStyle countStyle = CountStyle::File;
    // "Zero bytes" for 0; without it "0 bytes".
    bool allowsNonnumericFormatting = true;
    bool includesUnit = true;

    std::string stringFromByteCount(int64_t byteCount) const;
    static std::string stringFromByteCount(int64_t byteCount, CountStyle style);
};

// NSNumberFormatter's decimal style: grouping by threes with ",", "." for
// the fraction, rounded half to even at maximumFractionDigits.
class NSNumberFormatter {
public:
    int minimumFractionDigits = 0;
    int maximumFractionDigits = 3;
    bool usesGroupingSeparator = true;

    // "NaN", "∞" and "-∞" for the special values.
    std::string stringFromNumber(double value) const;
};

// NSDateFormatter over a fixed pattern in Unicode's date-field symbols:
// yyyy/yy/y the year, YYYY the week-based year (weeks from Sunday, week 1
// holds 1 January), MM/M, MMM the month, dd/d, HH/H, hh/h (1-12), mm/m,
// ss/s, SSS, a (AM/PM), EEE the weekday, 'quoted' literals ('' for a
// quote). Other letters are refused (an empty text); other characters
// stand as they are.
class NSDateFormatter {
public:
    std::string dateFormat;
    // The process's time zone (TZ) unless set to UTC.
    bool utc = false;

    std::string stringFromDate(CFAbsoluteTime date) const;
};

}  // namespace plat
