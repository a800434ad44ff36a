/*
 * Turns an event number, a severity, an error code and typed arguments into log entries, and hands
 * them out in batches through a cursor. PutLogItemArgs filters the event, strips credentials from
 * its texts and picks a row of g_eventDescriptions, which names a catalogue text and the
 * conversions it should hold. FillCatalogueText then walks that text conversion by conversion and
 * formats an argument only where text, row and argument agree, so a differing translation cannot
 * make printf read the wrong type. Info stands apart: it formats a line and sends it straight to a
 * progress sink without storing it.
 */
#include "fb/fb_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/api/result_codes.h"
#include "fb/fb_errors.h"
#include "fb/fb_progress.h"
#include "fb/fbpath.h"
#include "zodure/zodure.h"

namespace FB {

// The conversions columns are those of the English catalogue texts; a
// test holds them to the catalogue.
const EVENT_DESCRIPTION g_eventDescriptions[30] = {
    {0, 2666, 2666, "d", "d"},         {1, 2667, 2668, "s", "s"},
    {2, 2669, 2670, "s", "s"},         {3, 2671, 2672, "lld,d,d", ""},
    {4, 2677, 2678, "", ""},           {5, 2679, 2680, "", ""},
    {6, 2681, 2682, "", ""},           {7, 2683, 2684, "s", "s"},
    {8, 2685, 2686, "s", "s"},         {9, 2687, 2684, "s", "s"},
    {10, 2689, 2690, "s", "s"},        {11, 2691, 2692, "", "d"},
    {12, 2693, 2694, "d,d,d", ""},     {13, 2703, 2704, "", ""},
    {14, 2705, 2706, "d", ""},         {15, 2673, 2674, "f,lld,d,d", ""},
    {16, 2675, 2676, "d,lld,d,d", ""}, {17, 2707, 2708, "s", "s"},
    {18, 2709, 2710, "", "s"},         {19, 2711, 2712, "", ""},
    {20, 2713, 2714, "", "s"},         {21, 2715, 2716, "", ""},
    {22, 2697, 2698, "d", "s"},        {23, 2695, 2696, "d", "d"},
    {24, 2701, 2702, "", "s"},         {25, 2699, 2700, "d", "d"},
    {26, 2717, 2718, "s", "s"},        {27, 2719, 2720, "", ""},
    {28, 2721, 2722, "", "s"},         {29, 2723, 2724, "s", "s"},
};

namespace {

// One conversion of a printf format as it stands in a text.
struct Conversion {
    size_t begin = 0;  // the '%'
    size_t end = 0;    // one past the conversion letter
    // For "%-8.3lld" these hold "-", "8", ".3" and "ll"; the precision keeps its dot.
    std::string flags, width, precision, length;
    char letter = 0;
    bool plain = false;  // no '*', no position, a letter this formatter fills
};

// The next conversion from `at` on ("%%" is text); false at the end.
bool NextConversion(const char* text, size_t& at, Conversion& c) {
    for (;;) {
        const char* p = std::strchr(text + at, '%');
        if (p == nullptr) {
            return false;
        }
        size_t i = size_t(p - text) + 1;
        // Both signs are stepped over, otherwise the second would be taken for the start of a
        // conversion.
        if (text[i] == '%') {
            at = i + 1;
            continue;
        }
        c = Conversion{};
        c.begin = size_t(p - text);
        bool odd = false;
        while (text[i] != '\0' && std::strchr("-+ #0'", text[i]) != nullptr) {
            c.flags += text[i++];
        }
        while (text[i] >= '0' && text[i] <= '9') {
            c.width += text[i++];
        }
        // In "%1$s" the 1 has already been read as a width; the "$" shows it was a position, which
        // marks the conversion as one not to fill.
        if (text[i] == '*' || text[i] == '$') {
            odd = true;
            ++i;
        }
        if (text[i] == '.') {
            c.precision += text[i++];
            if (text[i] == '*') {
                odd = true;
                ++i;
            }
            while (text[i] >= '0' && text[i] <= '9') {
                c.precision += text[i++];
            }
        }
        // "%I64d" is read as "%lld", so both spellings give the same class.
        if (std::strncmp(text + i, "I64", 3) == 0) {
            c.length = "ll";
            i += 3;
        }
        while (text[i] != '\0' && std::strchr("hlLqjzt", text[i]) != nullptr) {
            c.length += text[i++];
        }
        if (c.length == "q") {
            c.length = "ll";
        }
        // A text may end inside a conversion, as "100%" does. The letter is then 0 and the index
        // stays on the terminator, so the next search starts within the string.
        c.letter = text[i];
        if (c.letter != '\0') {
            ++i;
        }
        c.end = i;
        at = i;
        // A width or precision beyond a line's length is no text's own.
        const bool huge = c.width.size() > 3 || c.precision.size() > 4;
        // Width and precision may have three digits each; the precision's limit is 4 because its
        // dot counts. Letters outside the list, such as n and p, and lengths such as z or j are
        // not plain, so these conversions never reach snprintf.
        c.plain = !huge && !odd && c.letter != '\0' &&
                  std::strchr("diouxXcseEfFgGaA", c.letter) != nullptr &&
                  (c.length.empty() || c.length == "h" || c.length == "hh" || c.length == "l" ||
                   c.length == "ll") &&
                  !(c.letter == 's' && !c.length.empty()) &&
                  !(c.letter == 'c' && !c.length.empty());
        return true;
    }
}

// The class of a conversion as the signatures write it: the length
// modifier, then d (signed), u (unsigned: u o x X), c, s or f.
std::string ClassOf(const Conversion& c) {
    // Meant for plain conversions, whose letter is not 0. "%i" gives "d", "%5llx" gives "llu" and
    // "%.2lf" gives "f"; flags, width and precision do not count, so a translation may change
    // them.
    char k = c.letter;
    if (k == 'i') {
        k = 'd';
    } else if (k == 'o' || k == 'x' || k == 'X') {
        k = 'u';
    } else if (std::strchr("eEFgGaA", k) != nullptr) {
        k = 'f';
    }
    if (k == 'f') {
        return "f";  // "%lf" reads a double as "%f" does
    }
    return c.length + k;
}

std::string Raw(const char* text, const Conversion& c) {
    return std::string(text + c.begin, c.end - c.begin);
}

// Literal text with "%%" as "%".
void AppendLiteral(std::string& out, const char* from, size_t length) {
    // Of a "%%" pair the first sign is copied and the second skipped.
    for (size_t i = 0; i < length; ++i) {
        out += from[i];
        if (from[i] == '%' && i + 1 < length && from[i + 1] == '%') {
            ++i;
        }
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The first snprintf only measures and the second writes, with one byte more for the terminator,
// which the resize drops again. The compiler cannot check `spec` here, so the caller must make it
// fit T. An empty or failed result gives an empty string.
template <typename T>
std::string FormatOne(const std::string& spec, T value) {
    const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n <= 0) {
        return std::string();
    }
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(size_t(n));
    return out;
}
#pragma GCC diagnostic pop

// The conversion filled with `arg`; false when the argument is not of the
// kind it reads.
bool Fill(const Conversion& c, const LogArg& arg, std::string& out) {
    // The length modifier is left out on purpose: each branch below adds the one that fits the
    // type it really passes.
    const std::string head = "%" + c.flags + c.width + c.precision;
    const char k = c.letter;
    if (k == 's') {
        if (arg.kind != LogArg::kText) {
            return false;
        }
        out += FormatOne(head + "s", arg.text != nullptr ? arg.text : "(null)");
        return true;
    }
    if (std::strchr("eEfFgGaA", k) != nullptr) {
        if (arg.kind != LogArg::kReal) {
            return false;
        }
        out += FormatOne(head + k, arg.real);
        return true;
    }
    if (arg.kind != LogArg::kSigned && arg.kind != LogArg::kUnsigned) {
        return false;
    }
    if (k == 'c') {
        out += FormatOne(head + "c", int(arg.number));
        return true;
    }
    // Every integer goes out as a long long cut to the width the
    // conversion names.
    const int64_t v = arg.number;
    // The cut gives what printf would show for the narrower type: 300 under "%hhd" prints 44, and
    // 4294967297 under "%d" prints 1.
    if (k == 'd' || k == 'i') {
        long long s = v;
        if (c.length.empty()) {
            s = int(v);
        } else if (c.length == "h") {
            s = short(v);
        } else if (c.length == "hh") {
            s = static_cast<signed char>(v);
        } else if (c.length == "l") {
            s = long(v);
        }
        out += FormatOne(head + "ll" + k, s);
    } else {
        // -1 prints as 4294967295 under "%u" and as ffff under "%hx". The letter is kept, so o, x
        // and X still choose the base.
        unsigned long long u = static_cast<uint64_t>(v);
        if (c.length.empty()) {
            u = unsigned(v);
        } else if (c.length == "h") {
            u = static_cast<unsigned short>(v);
        } else if (c.length == "hh") {
            u = static_cast<unsigned char>(v);
        } else if (c.length == "l") {
            u = static_cast<unsigned long>(v);
        }
        out += FormatOne(head + "ll" + k, u);
    }
    return true;
}

// Moves `list` past the field and its comma: "lld,d" gives "lld" and leaves "d".
std::string NextField(const char*& list) {
    std::string field;
    while (*list != '\0' && *list != ',') {
        field += *list++;
    }
    if (*list == ',') {
        ++list;
    }
    return field;
}

DATE Now() {
    // Whole seconds since 1970 become 100-nanosecond ticks counted from 1601, so entries made
    // within the same second carry the same time.
    return uint64_t(std::time(nullptr)) * 10000000ull + 116444736000000000ull;
}

}  // namespace

// Gives a text's signature in the notation of the table: "%d of %s" becomes "d,s". A conversion
// that cannot be filled appears as written, such as "%*d", and so matches no class. A null text
// gives an empty string.
String ConversionsOf(const char* text) {
    std::string out;
    size_t at = 0;
    Conversion c;
    while (text != nullptr && NextConversion(text, at, c)) {
        if (!out.empty()) {
            out += ',';
        }
        out += c.plain ? ClassOf(c) : Raw(text, c);
    }
    return String::fromUTF8(out.c_str());
}

// Arguments are used strictly in order. With "d,s" expected, the text "%d of %d" and the arguments
// 3 and "x" give "3 of %d": the second conversion is not the expected "s" and stays as written.
String FillCatalogueText(const char* text, const char* expected, const LogArg* args, size_t count) {
    if (text == nullptr) {
        return String();
    }
    const char* want = expected != nullptr ? expected : "";
    std::string out;
    size_t at = 0, copied = 0, index = 0;
    bool filling = true;
    Conversion c;
    while (NextConversion(text, at, c)) {
        AppendLiteral(out, text + copied, c.begin - copied);
        copied = c.end;
        // Once the list is used up the field is empty, which equals no class, so surplus
        // conversions are left unfilled.
        const std::string expectedHere = *want != '\0' ? NextField(want) : std::string();
        // The count is tested before args[index] is touched. Fill appends nothing when it returns
        // false, so the raw conversion can still be written in its place.
        if (filling && c.plain && index < count && ClassOf(c) == expectedHere &&
            Fill(c, args[index], out)) {
            ++index;
            continue;
        }
        // One mismatch ends the filling for the whole text, since the arguments after it could no
        // longer be matched to their places.
        filling = false;
        out += Raw(text, c);
    }
    AppendLiteral(out, text + copied, std::strlen(text + copied));
    return String::fromUTF8(out.c_str());
}

String WithoutCredentials(const String& text) {
    return FBCleanUserCredential(text);
}

CLogEnum::~CLogEnum() = default;

uint32_t CLogEnum::Reset() {
    // The entries stay; only the reading position goes back.
    m_cursor = 0;
    return 0;
}

uint32_t CLogEnum::Next(uint32_t count, LOG_ENTRY* entries, uint32_t* delivered) {
    if (entries == nullptr || delivered == nullptr) {
        return api::kFbInvalidPointer;
    }
    *delivered = 0;
    if (count == 0) {
        return api::kFbInvalidArg;
    }
    uint32_t n = 0;
    while (n < count && m_cursor < m_entries.size()) {
        entries[n++] = m_entries[m_cursor++];
    }
    *delivered = n;
    // The end code can come together with entries, so callers must use `*delivered` before they
    // stop. With 5 entries and a count of 3, the first call returns 0 with 3 entries, the second
    // kFbNoMoreElements with 2.
    return n < count ? api::kFbNoMoreElements : 0;
}

void CLogEnum::PutLogItemArgs(uint32_t event, uint32_t severity, uint32_t error, const LogArg* args,
                              size_t count) {
    if (m_disabled) {
        return;
    }
    // An event without an error must lie above the threshold: at threshold 2, severity 2 is
    // dropped and 3 is kept. Errors pass whatever their severity.
    if (error == 0 && int64_t(severity) <= int64_t(m_threshold)) {
        return;
    }
    // Only severities up to 3 are held to the record limit; higher ones are stored even when the
    // log is full.
    if (severity <= 3) {
        if (m_entries.size() > m_maxRecords) {
            return;
        }
        if (m_entries.size() == m_maxRecords) {
            // The limit's own entry is above it, so it takes this place once.
            const LogArg limit(m_maxRecords);
            // Severity 4 skips this block, so the call does not recurse again. The error code
            // selects row 11's error text, whose one "d" takes the limit. The event that met the
            // limit is itself dropped.
            PutLogItemArgs(11, 4, api::kFbLogFull, &limit, 1);
            return;
        }
    }
    // Credentials never reach the log: every text argument is cleaned.
    std::vector<String> cleaned;
    std::vector<LogArg> list(args, args + count);
    // The reserve is essential: a.text points into the strings of `cleaned`, and a reallocation
    // while it grows could leave earlier pointers dangling. `cleaned` must also outlive the
    // FillCatalogueText calls below.
    cleaned.reserve(count);
    for (LogArg& a : list) {
        if (a.kind == LogArg::kText && a.text != nullptr) {
            cleaned.push_back(WithoutCredentials(String::fromUTF8(a.text)));
            a.text = cleaned.back().c_str();
        }
    }

    LOG_ENTRY entry;
    entry.event = event;
    entry.time = Now();
    entry.error = error;
    // Without an error the given severity serves only the filters above and is stored as 0.
    entry.severity = error != 0 ? severity : 0;
    const EVENT_DESCRIPTION* row = nullptr;
    // Rows are found by their event number, not by position.
    for (const EVENT_DESCRIPTION& d : g_eventDescriptions) {
        if (d.event == event) {
            row = &d;
            break;
        }
    }
    if (row != nullptr) {
        if (error != 0) {
            entry.description = FillCatalogueText(getMessage(int32_t(row->errorMessage)),
                                                  row->errorConversions, list.data(), count);
            String text;
            // errorText is set only when a description for the code is found.
            if (GetFBErrorDescription(error, text)) {
                entry.errorText = text;
            }
        } else {
            entry.description = FillCatalogueText(getMessage(int32_t(row->message)),
                                                  row->conversions, list.data(), count);
        }
    } else {
        // An event without a row, such as 30, gets the text of row 0 with its number as the only
        // argument. The caller's arguments are dropped, but the error code and severity stay in
        // the entry.
        const LogArg number(event);
        entry.description = FillCatalogueText(getMessage(int32_t(g_eventDescriptions[0].message)),
                                              g_eventDescriptions[0].conversions, &number, 1);
    }
    m_entries.push_back(entry);
}

// A null sink returns before the arguments are read. The caller's format is expanded in one go,
// without the checks made for catalogue texts, so its conversions must match the arguments passed.
void Info(IProgressSink* sink, const char* format, ...) {
    if (sink == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const String text = String::formatV(format, args);
    va_end(args);
    sink->OnTeletype(0, text);
}

}  // namespace FB
