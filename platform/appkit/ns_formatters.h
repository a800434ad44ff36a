// The formatters the screens use, in the English (United States) forms:
// byte counts, decimal numbers and dates.
#pragma once

#include <cstdint>
#include <optional>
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

// A decimal number held exactly: (-1 if negative) × digits × 10^exponent,
// `digits` being decimal digits (no sign, no point).
struct NSDecimal {
    bool negative = false;
    std::string digits = "0";
    int exponent = 0;
    bool operator==(const NSDecimal&) const = default;
};

// NSNumberFormatter's decimal style: grouping by threes, rounded at
// maximumFractionDigits by `roundingMode` (half to even by default), with
// the separators of a locale ("en_US": "," and "."; "de_DE": "." and ",").
class NSNumberFormatter {
public:
    enum class RoundingMode { ceiling, floor, down, up, halfEven, halfDown, halfUp };

    int minimumFractionDigits = 0;
    int maximumFractionDigits = 3;
    bool usesGroupingSeparator = true;
    // The point even without a fraction ("12.").
    bool alwaysShowsDecimalSeparator = false;
    RoundingMode roundingMode = RoundingMode::halfEven;
    // "en_US", "de_DE", ...; empty for the user's (LC_ALL, LC_NUMERIC or
    // LANG); an unknown one writes as "en_US_POSIX" does.
    std::string localeIdentifier;

    std::string decimalSeparator() const;
    std::string groupingSeparator() const;

    // "NaN", "∞" and "-∞" for the special values; others are rounded on
    // the double's exact value.
    std::string stringFromNumber(double value) const;
    // Rounded on the exact value, never through a double.
    std::string stringFromDecimal(const NSDecimal& value) const;

    // The number a text writes in this locale's form: an optional sign
    // ("-", "−" or "+"), digits with grouping separators between groups of
    // three (a misplaced one makes no number: "12.5" is none in German),
    // optionally the decimal separator and more digits; spaces around are
    // ignored. None for anything else. Exact; "-0" is zero, not negative.
    std::optional<NSDecimal> decimalFromString(const std::string& text) const;
    // The same as a double (none when out of the double's range).
    std::optional<double> numberFromString(const std::string& text) const;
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
