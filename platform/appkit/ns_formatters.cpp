/*
 * Turns byte counts, numbers and dates into text, and number text back into numbers. Numbers are
 * handled as strings of decimal digits: a finite double is expanded to its digits and handed to
 * stringFromDecimal, which does the rounding, and numberFromString goes through decimalFromString
 * before it makes a double. Both directions ask FormatterLocale for the separators at each call,
 * so a change of the environment takes effect at once. Byte counts have their own rounding and
 * fixed English separators, and dates walk their pattern one field at a time.
 */
#include "appkit/ns_formatters.h"

#include <time.h>

#include <QLocale>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
    // Commas go into the whole part only: "1234.5" becomes "1,234.5". A leading minus is copied
    // first and not counted as a digit.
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
    // Taken as a double, since the lowest int64_t has no positive counterpart in its own type.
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
        // The rounded text decides, not the value: 999999 bytes are 999.999 kB, which rounds to
        // "1000", so the loop goes on to 0.999999 MB and writes "1 MB". The last unit takes
        // whatever is left, which ends the loop.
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

namespace {

// The user's locale is read from the environment each time, as the C
// library reads it: LC_ALL, then LC_NUMERIC, then LANG ("de_DE.UTF-8").
QLocale FormatterLocale(const std::string& identifier) {
    std::string name = identifier;
    if (name.empty()) {
        for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                name = value;
                break;
            }
        }
        // Drops the encoding and the modifier: "de_DE.UTF-8" becomes "de_DE", and "C.UTF-8"
        // becomes "C" for the test below. An identifier passed in is used uncut.
        name = name.substr(0, name.find_first_of(".@"));
    }
    if (name.empty() || name == "C" || name == "POSIX") {
        return QLocale::c();
    }
    return QLocale(QString::fromStdString(name));
}

// True for an empty string too, which the test for an exact half and the test for zero rely on.
bool AllZeros(std::string_view digits) {
    return digits.find_first_not_of('0') == std::string_view::npos;
}

// Adds one unit in the last place of a string of digits.
std::string Incremented(std::string digits) {
    // Carries leftwards through the nines: "199" gives "200", but "999" gives "1000", one digit
    // longer, which the caller must allow for.
    for (size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

// Groups of three from the right, joined by `separator`.
std::string GroupedDigits(const std::string& digits, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        out += digits[i];
        size_t left = digits.size() - i - 1;
        if (left > 0 && left % 3 == 0) {
            out += separator;
        }
    }
    return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // An empty prefix matches nothing; otherwise a locale with an empty separator or sign would
    // seem to have one at every position.
    return !prefix.empty() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string NSNumberFormatter::decimalSeparator() const {
    return FormatterLocale(localeIdentifier).decimalPoint().toStdString();
}

std::string NSNumberFormatter::groupingSeparator() const {
    return FormatterLocale(localeIdentifier).groupSeparator().toStdString();
}

std::string NSNumberFormatter::stringFromNumber(double value) const {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-\xe2\x88\x9e" : "\xe2\x88\x9e";
    }
    // A double has no more than 15 meaningful fraction digits here; its
    // exact expansion to a few more digits decides the rounding.
    NSNumberFormatter f = *this;
    f.maximumFractionDigits = std::clamp(maximumFractionDigits, 0, 15);
    const int digits = 80;
    // Measured first, because a large double has over 300 whole digits.
    int length = std::snprintf(nullptr, 0, "%.*f", digits, std::fabs(value));
    std::string text(size_t(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", digits, std::fabs(value));
    text.resize(size_t(length));
    size_t point = text.find('.');
    NSDecimal exact;
    // signbit also catches -0.0; stringFromDecimal leaves the minus out when the result is zero.
    exact.negative = std::signbit(value);
    // The point is taken out and the exponent stands in for it. The double nearest 2.675 expands
    // to 2.67499..., so at two fraction digits even halfUp gives "2.67", while 0.125 is a true
    // half and halfEven gives "0.12".
    exact.digits = text.substr(0, point) + text.substr(point + 1);
    exact.exponent = -digits;
    return f.stringFromDecimal(exact);
}

std::string NSNumberFormatter::stringFromDecimal(const NSDecimal& value) const {
    const int maxDigits = std::max(0, maximumFractionDigits);
    // The maximum wins where the two limits cross; clamp also needs its bounds in order.
    const int minDigits = std::clamp(minimumFractionDigits, 0, maxDigits);
    std::string digits = value.digits.empty() ? "0" : value.digits;
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return "NaN";
    }
    std::string whole, fraction;
    if (value.exponent >= 0) {
        whole = digits + std::string(size_t(value.exponent), '0');
    } else {
        // The point goes k digits from the right: "12345" with exponent -2 splits into "123" and
        // "45", and "5" with exponent -3 is padded to "0" and "005". The exponent is widened first
        // because negating the lowest int would overflow.
        size_t k = size_t(-int64_t(value.exponent));
        if (digits.size() <= k) {
            whole = "0";
            fraction = std::string(k - digits.size(), '0') + digits;
        } else {
            whole = digits.substr(0, digits.size() - k);
            fraction = digits.substr(digits.size() - k);
        }
    }
    if (fraction.size() > size_t(maxDigits)) {
        std::string rest = fraction.substr(size_t(maxDigits));
        fraction.resize(size_t(maxDigits));
        // When only zeros are dropped the value is exact, and no mode may change it, not even up
        // or ceiling.
        if (!AllZeros(rest)) {
            // How the dropped digits compare with one half.
            int half = rest[0] > '5' ? 1 : rest[0] < '5' ? -1 : AllZeros(rest.substr(1)) ? 0 : 1;
            // The last digit kept settles a half in halfEven. It lies in the whole part when no
            // fraction digits are kept: 2.5 gives "2" and 3.5 gives "4".
            const char last = fraction.empty() ? whole.back() : fraction.back();
            const bool odd = (last - '0') % 2 == 1;
            bool up = false;
            switch (roundingMode) {
                // Rounding up here means a larger magnitude, as the digits carry no sign. Ceiling
                // and floor therefore look at the sign: with no fraction digits, -1.5 gives "-1"
                // by ceiling and "-2" by floor.
                case RoundingMode::ceiling:
                    up = !value.negative;
                    break;
                case RoundingMode::floor:
                    up = value.negative;
                    break;
                case RoundingMode::down:
                    up = false;
                    break;
                case RoundingMode::up:
                    up = true;
                    break;
                case RoundingMode::halfEven:
                    up = half > 0 || (half == 0 && odd);
                    break;
                case RoundingMode::halfDown:
                    up = half > 0;
                    break;
                case RoundingMode::halfUp:
                    up = half >= 0;
                    break;
            }
            if (up) {
                // Whole and fraction are incremented as one number so that a carry crosses the
                // point: 9.9996 at three digits is "9999", then "10000", cut three from the right
                // into "10" and "000".
                std::string all = Incremented(whole + fraction);
                whole = all.substr(0, all.size() - fraction.size());
                fraction = all.substr(all.size() - fraction.size());
            }
        }
    }
    while (fraction.size() > size_t(minDigits) && fraction.back() == '0') {
        fraction.pop_back();
    }
    size_t firstDigit = whole.find_first_not_of('0');
    whole = firstDigit == std::string::npos ? "0" : whole.substr(firstDigit);
    // -0.0004 at three digits leaves only zeros and is written "0", without the minus.
    const bool zero = whole == "0" && AllZeros(fraction);
    const QLocale locale = FormatterLocale(localeIdentifier);
    std::string out = value.negative && !zero ? "-" : "";
    out +=
        usesGroupingSeparator ? GroupedDigits(whole, locale.groupSeparator().toStdString()) : whole;
    if (!fraction.empty() || alwaysShowsDecimalSeparator) {
        out += locale.decimalPoint().toStdString() + fraction;
    }
    return out;
}

// Eats the front of s piece by piece: sign, whole digits with their separators, point, fraction.
// Whatever is left after that makes the text no number.
std::optional<NSDecimal> NSNumberFormatter::decimalFromString(const std::string& text) const {
    const QLocale locale = FormatterLocale(localeIdentifier);
    const std::string point = locale.decimalPoint().toStdString();
    std::vector<std::string> groups;
    if (usesGroupingSeparator) {
        groups.push_back(locale.groupSeparator().toStdString());
        // Spaces of every width group digits where the locale uses one.
        if (groups[0] == "\xc2\xa0" || groups[0] == "\xe2\x80\xaf" || groups[0] == " ") {
            groups = {"\xc2\xa0", "\xe2\x80\xaf", " "};
        }
    }
    std::string_view s = text;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    NSDecimal out;
    const std::string minus = locale.negativeSign().toStdString();
    if (StartsWith(s, "-") || StartsWith(s, "\xe2\x88\x92")) {
        out.negative = true;
        // The minus sign U+2212 takes three bytes in UTF-8.
        s.remove_prefix(s[0] == '-' ? 1 : 3);
    } else if (StartsWith(s, minus)) {
        out.negative = true;
        s.remove_prefix(minus.size());
    } else if (StartsWith(s, "+")) {
        s.remove_prefix(1);
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string whole;
    // Digits since the last grouping separator; -1 before the first one.
    int sinceGroup = -1;
    int leading = 0;
    bool grouped = false;
    while (!s.empty()) {
        if (isDigit(s.front())) {
            whole += s.front();
            s.remove_prefix(1);
            if (grouped) {
                ++sinceGroup;
            } else {
                ++leading;
            }
            continue;
        }
        const std::string* separator = nullptr;
        for (const std::string& g : groups) {
            // A separator that equals the decimal point is left to be read as the point.
            if (StartsWith(s, g) && g != point) {
                separator = &g;
            }
        }
        if (separator == nullptr) {
            break;
        }
        // A separator follows one to three digits, or exactly three since
        // the last one, and digits follow it.
        if (grouped ? sinceGroup != 3 : (leading < 1 || leading > 3)) {
            return std::nullopt;
        }
        grouped = true;
        sinceGroup = 0;
        s.remove_prefix(separator->size());
        if (s.empty() || !isDigit(s.front())) {
            return std::nullopt;
        }
    }
    // No separator follows the last group to trigger the check in the loop, so "12,34" in the
    // English form fails here.
    if (grouped && sinceGroup != 3) {
        return std::nullopt;
    }
    std::string fraction;
    if (StartsWith(s, point)) {
        s.remove_prefix(point.size());
        while (!s.empty() && isDigit(s.front())) {
            fraction += s.front();
            s.remove_prefix(1);
        }
    }
    // Refuses leftover characters, such as a separator inside the fraction, and a lone sign or
    // point. ".5" and "5." pass, having digits on one side.
    if (!s.empty() || (whole.empty() && fraction.empty())) {
        return std::nullopt;
    }
    std::string digits = whole + fraction;
    size_t first = digits.find_first_not_of('0');
    out.digits = first == std::string::npos ? "0" : digits.substr(first);
    // Zero gets a single form, so "-0" and "0.00" both equal a default NSDecimal.
    if (out.digits == "0") {
        out.negative = false;
        out.exponent = 0;
        return out;
    }
    // Trailing zeros of the fraction say nothing.
    size_t drop = 0;
    while (drop < fraction.size() && out.digits.size() - drop > 1 &&
           out.digits[out.digits.size() - 1 - drop] == '0') {
        ++drop;
    }
    out.digits.resize(out.digits.size() - drop);
    // For "12.50" the digits are "1250"; dropping one zero leaves "125" with exponent -(2 - 1),
    // the same result as for "12.5". Zeros of a whole number stay: "100" keeps its three digits
    // and exponent 0.
    out.exponent = -int(fraction.size() - drop);
    return out;
}

std::optional<double> NSNumberFormatter::numberFromString(const std::string& text) const {
    std::optional<NSDecimal> d = decimalFromString(text);
    if (!d) {
        return std::nullopt;
    }
    // Written without a point, "125e-1" for 12.5, so that strtod does not depend on the C
    // library's current decimal point.
    std::string canonical =
        (d->negative ? "-" : "") + d->digits + "e" + std::to_string(d->exponent);
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(canonical.c_str(), &end);
    // strtod reports ERANGE for underflow as well. Only an overflow to infinity is refused; a
    // number too small comes back as the value strtod gives.
    if (errno == ERANGE && std::isinf(value)) {
        return std::nullopt;
    }
    return value;
}

namespace {

// The week-based year of the United States' calendar: weeks start on
// Sunday and the week holding 1 January is the first of its year.
int WeekYear(const struct tm& t) {
    int year = t.tm_year + 1900;
    // Only the last days of December can belong to another year's week 1; January dates always
    // count in their own year.
    if (t.tm_mon == 11) {
        // Days from this date to 1 January, and that day's weekday.
        int toNewYear = 31 - t.tm_mday + 1;
        int newYearWeekday = (t.tm_wday + toNewYear) % 7;
        // In the same Sunday-to-Saturday week as 1 January.
        if (toNewYear <= newYearWeekday) {
            // Tuesday 31 December 2024 is 1 day before a Wednesday (3), so it counts in 2025;
            // Saturday 28 December is 4 days before it and stays in 2024.
            return year + 1;
        }
    }
    return year;
}

std::string Padded(long value, size_t width) {
    // The sign does not count towards the width: -5 at width 3 is "-005". Longer numbers are never
    // cut.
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
    // Floored, not truncated, so that the milliseconds are not negative before 1970: a sum of
    // -0.25 becomes second -1 and 750 ms.
    double unix = std::floor(date + kCFAbsoluteTimeIntervalSince1970);
    // Checked before the cast, since converting a double outside time_t's range is undefined.
    if (std::fabs(unix) > 1e15) {
        return "";
    }
    time_t seconds = time_t(unix);
    int millis = int((date + kCFAbsoluteTimeIntervalSince1970 - unix) * 1000.0);
    // A sum a hair below a whole second can come out as 1000, which would need a fourth digit.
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
        // A doubled quote is a literal one inside or outside a quoted run: at three, "h
        // 'o''clock'" writes "3 o'clock". A run that is not closed extends to the end of the
        // pattern.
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
        // The length of a run of one letter is the minimum width of a numeric field, or picks its
        // form: two for the short year, three for the month's name.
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
                // Hours 0 and 12 both read 12.
                out += Padded(t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12, n);
                break;
            case 'm':
                out += Padded(t.tm_min, n);
                break;
            case 's':
                out += Padded(t.tm_sec, n);
                break;
            case 'S':
                // Cut from the left, as these are decimal places of a second: 45 ms is "045", and
                // a single S writes "0".
                out += Padded(millis, 3).substr(0, n);
                break;
            case 'a':
                out += t.tm_hour < 12 ? "AM" : "PM";
                break;
            case 'E':
                out += kDays[t.tm_wday];
                break;
            default:
                // The text built so far is dropped too: one unknown letter refuses the whole
                // pattern.
                return "";
        }
    }
    return out;
}

}  // namespace plat
