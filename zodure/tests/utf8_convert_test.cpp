// UTF-8 measuring, conversion and formatting.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>
#include <wchar.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "zodure/zodure.h"

namespace {

using Bytes = std::string;
using Units = std::vector<uint16_t>;

// Neither sentinel is zero, so an untouched unit cannot pass for a terminator, and neither value
// occurs in the expected texts of the tables.
constexpr uint16_t kUnitSentinel = 0xAAAA;
constexpr char kByteSentinel = '\x7E';

// What a conversion into a buffer of `capacity` units should leave: the
// result, the units before it and whether a terminator follows them.
template <typename Unit>
struct Outcome {
    // What the converter returned: the count of units without the terminator, or a negative value
    // when it refused the text. After a refusal runInto leaves the two other fields empty and
    // false.
    int64_t result;
    std::vector<Unit> written;
    bool terminated;
};

// Runs `fn` on a buffer two units larger than the capacity, pre-filled with
// a sentinel so that writes beyond the result show.
template <typename Unit, typename Fn>
Outcome<Unit> runInto(Fn fn, size_t capacity, Unit sentinel) {
    // The two extra units keep buf[r] a valid index when the result equals the capacity. With
    // capacity 2 and result 2 the buffer has four units: unit 2 still holds the sentinel, so
    // terminated becomes false, and units 2 and 3 are then checked as untouched.
    std::vector<Unit> buf(capacity + 2, sentinel);
    const int64_t r = fn(buf.data(), capacity);
    Outcome<Unit> out{r, {}, false};
    // After a negative result the buffer is not looked at, so a converter may leave partial output
    // behind when it refuses a text.
    if (r >= 0) {
        out.written.assign(buf.begin(), buf.begin() + r);
        out.terminated = buf[static_cast<size_t>(r)] == 0;
        // Starts one unit later when a terminator was found, so the zero itself is not reported as
        // a stray write. Result 1 with a terminator starts the check at unit 2; without one it
        // starts at unit 1.
        for (size_t i = static_cast<size_t>(r) + (out.terminated ? 1 : 0); i < buf.size(); ++i) {
            EXPECT_EQ(buf[i], sentinel) << "write past the result at unit " << i;
        }
    }
    return out;
}

// Taking the list as uint16_t lets character literals and numeric code units stand side by side in
// the tables.
Units utf16(std::initializer_list<uint16_t> u) {
    return Units(u);
}

// Selects a locale for the whole process and restores the previous one.
// Used where the C library would keep a newlocale's search path for good.
class GlobalLocale {
public:
    explicit GlobalLocale(const char* name) {
        // With a null name setlocale only reports the current locale. The string it returns may be
        // overwritten by the next setlocale call, so it has to be copied into m_previous before
        // the new locale is selected.
        const char* current = setlocale(LC_ALL, nullptr);
        m_previous = current != nullptr ? current : "C";
        m_ok = setlocale(LC_ALL, name) != nullptr;
    }
    ~GlobalLocale() {
        // A failed setlocale leaves the locale as it was, so there is nothing to put back.
        if (m_ok) {
            setlocale(LC_ALL, m_previous.c_str());
        }
    }
    // A copy would restore the old locale a second time, possibly while the original object is
    // still in use.
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_previous;
    bool m_ok = false;
};

// Selects a locale for this thread only and restores the previous one.
class ThreadLocale {
public:
    explicit ThreadLocale(const char* name) {
        // newlocale gives a zero handle when the locale is not available. The thread then keeps
        // its locale, ok() is false, and the destructor has nothing to undo.
        m_loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
        if (m_loc != static_cast<locale_t>(0)) {
            m_previous = uselocale(m_loc);
        }
    }
    ~ThreadLocale() {
        if (m_loc != static_cast<locale_t>(0)) {
            // The thread must leave the locale before it is freed, since freeing a locale that is
            // still selected is undefined. This order must not be swapped.
            uselocale(m_previous);
            freelocale(m_loc);
        }
    }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;
    bool ok() const { return m_loc != static_cast<locale_t>(0); }

private:
    locale_t m_loc = static_cast<locale_t>(0);
    // What uselocale returned at the switch. For a thread that had no locale of its own this is
    // the special handle LC_GLOBAL_LOCALE, and handing it back makes the thread follow the
    // process-wide locale again.
    locale_t m_previous = static_cast<locale_t>(0);
};

// ---------------------------------------------------------------------------

struct LenCase {
    const char* name;
    Bytes bytes;
    // The byte count passed to utf8len. It is independent of the size of bytes and may exceed it,
    // so utf8len has to reach its verdict without reading beyond the character.
    size_t available;
    // The length of the first character, 1 to 4, with 0 for a terminator and -1 for anything
    // refused.
    int32_t expected;
};

TEST(Utf8Len, ValidityTable) {
    // The rows sit on both sides of the limits. E0 9F 80 would decode to U+07C0, which fits in two
    // bytes and is therefore overlong, while E0 A0 80 is U+0800, the first value that needs three.
    // ED A0 80 would be U+D800, a surrogate, and F4 90 80 80 would be 0x110000, one past the last
    // code point. Texts with a zero byte are built with an explicit length, because a plain
    // literal would end at the zero.
    const LenCase cases[] = {
        {"terminator", Bytes("\0", 1), 1, 0},
        {"letter", "A", 1, 1},
        {"letter with nothing available", "A", 0, -1},
        {"terminator with nothing available", Bytes("\0", 1), 0, -1},
        {"lone continuation 80", "\x80", 4, -1},
        {"lone continuation BF", "\xBF", 4, -1},
        {"overlong C0 80", "\xC0\x80", 2, -1},
        {"overlong C1 BF", "\xC1\xBF", 2, -1},
        {"two bytes lowest", "\xC2\x80", 2, 2},
        {"two bytes highest", "\xDF\xBF", 2, 2},
        {"two bytes, one available", "\xC2\x80", 1, -1},
        {"two bytes, bad continuation", "\xC2\x41", 2, -1},
        {"two bytes, continuation C0", "\xC2\xC0", 2, -1},
        {"overlong E0 9F 80", "\xE0\x9F\x80", 3, -1},
        {"E0 A0 80", "\xE0\xA0\x80", 3, 3},
        {"E1 80 80", "\xE1\x80\x80", 3, 3},
        {"three bytes, two available", "\xE1\x80\x80", 2, -1},
        {"three bytes, bad third", "\xE1\x80\x41", 3, -1},
        {"surrogate ED A0 80", "\xED\xA0\x80", 3, -1},
        {"surrogate ED BF BF", "\xED\xBF\xBF", 3, -1},
        {"ED 9F BF", "\xED\x9F\xBF", 3, 3},
        {"EE 80 80", "\xEE\x80\x80", 3, 3},
        {"U+FFFD", "\xEF\xBF\xBD", 3, 3},
        {"U+FFFE", "\xEF\xBF\xBE", 3, -1},
        {"U+FFFF", "\xEF\xBF\xBF", 3, -1},
        {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", 4, -1},
        {"F0 90 80 80", "\xF0\x90\x80\x80", 4, 4},
        {"F3 BF BF BF", "\xF3\xBF\xBF\xBF", 4, 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, 4},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, -1},
        {"four bytes, three available", "\xF0\x90\x80\x80", 3, -1},
        {"four bytes cut by the terminator", Bytes("\xF1\x80\x80\0", 4), 4, -1},
        {"lead F5", "\xF5\x80\x80\x80", 4, -1},
        {"lead FF", "\xFF", 4, -1},
        {"more available than needed", "\xC3\xA9xyz", 100, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8len(c.bytes.data(), c.available), c.expected) << c.name;
    }
    // A null pointer counts as an empty text whatever the size says. That differs from a real
    // pointer with nothing available, which gives -1 in the table.
    EXPECT_EQ(utf8len(nullptr, 4), 0);
    EXPECT_EQ(utf8len(nullptr, 0), 0);
}

// Every scalar value, encoded by the C library's own UTF-8 locale, must be
// accepted with its length and survive both UTF-16 directions.
TEST(Utf8Len, AgreesWithTheCLibraryOnEveryScalarValue) {
    // wcrtomb encodes in the thread's current locale, so the UTF-8 locale has to stay selected for
    // the whole loop. Without it the reference encodings would not be UTF-8, hence the skip.
    ThreadLocale utf8("C.UTF-8");
    if (!utf8.ok()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    // Stops the loop after ten failures, so that a systematic error does not produce over a
    // million messages.
    int failures = 0;
    // Starts at 1 because U+0000 is the terminator: utf8len answers 0 for it, while wcrtomb
    // reports one byte.
    for (char32_t cp = 1; cp <= 0x10FFFF && failures < 10; ++cp) {
        // Surrogates are not scalar values and have no UTF-8 form, so wcrtomb could not supply a
        // reference for them.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        // wcrtomb adds no terminator to an ordinary character. The zero fill and the spare byte
        // provide it, and the converters below need it to find the end of the text.
        char enc[MB_LEN_MAX + 1] = {};
        mbstate_t st{};
        const size_t n = wcrtomb(enc, static_cast<wchar_t>(cp), &st);
        ASSERT_NE(n, static_cast<size_t>(-1)) << std::hex << static_cast<uint32_t>(cp);
        // The refusal covers these two values alone. Other noncharacters, such as U+1FFFE, are
        // expected to be accepted with their normal length.
        const bool nonchar = cp == 0xFFFE || cp == 0xFFFF;
        const int32_t expected = nonchar ? -1 : static_cast<int32_t>(n);
        if (utf8len(enc, n) != expected) {
            ADD_FAILURE() << "utf8len of U+" << std::hex << static_cast<uint32_t>(cp);
            ++failures;
            continue;
        }
        // Room for the longest outcome, a surrogate pair and its terminator.
        uint16_t u16[3] = {};
        if (nonchar) {
            // Refused as UTF-8 input, passed as UTF-16 input.
            const uint16_t in[2] = {static_cast<uint16_t>(cp), 0};
            char back[8] = {};
            // This is the one place where the directions disagree. U+FFFE as EF BF BE must give -1
            // going to UTF-16, yet the unit 0xFFFE must still come out as those three bytes going
            // to UTF-8.
            if (utf8stoutf16s(u16, enc, 3) != -1 || utf16stoutf8s(back, in, 8) != 3 ||
                std::strcmp(back, enc) != 0) {
                ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
                ++failures;
            }
            continue;
        }
        const int64_t units = utf8stoutf16s(u16, enc, 3);
        char back[8] = {};
        // The order of the conditions matters: a result of -1 fails the first one, so it never
        // becomes an index into u16. For U+1F600 the result is 2, u16[2] must be zero, the way
        // back must give 4 bytes, and memcmp looks at 5 so that the terminator is compared too.
        if (units != (cp < 0x10000 ? 1 : 2) || u16[units] != 0 ||
            utf16stoutf8s(back, u16, sizeof back) != static_cast<int64_t>(n) ||
            std::memcmp(back, enc, n + 1) != 0) {
            ADD_FAILURE() << "round trip of U+" << std::hex << static_cast<uint32_t>(cp);
            ++failures;
        }
    }
}

// ---------------------------------------------------------------------------

struct ToUtf16Case {
    const char* name;
    Bytes src;
    // Counted in UTF-16 units, with the terminator taking one of them if it is written at all.
    size_t capacity;
    // Units written, not counting the terminator, or -1 when the source is refused.
    int64_t result;
    Units written;
    bool terminated;
};

// Four bytes in UTF-8 and two units in UTF-16. 0x1F600 minus 0x10000 is 0xF600; its upper ten
// bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
const Bytes kGrin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

TEST(Utf8ToUtf16, CapacityConventions) {
    // A terminator is written only when the text ended and a unit is left for it, and a pair is
    // never split. "A" followed by the pair with capacity 2 writes one unit and leaves the second
    // untouched, so a result below the capacity does not prove that the output is terminated.
    const ToUtf16Case cases[] = {
        {"letter, room for it alone", "A", 1, 1, utf16({'A'}), false},
        {"letter, room for the terminator", "A", 2, 1, utf16({'A'}), true},
        {"empty text", "", 1, 0, {}, true},
        {"count reaches the capacity", "ab", 2, 2, utf16({'a', 'b'}), false},
        {"capacity ends the text early", "abc", 2, 2, utf16({'a', 'b'}), false},
        {"pair with one unit of room", kGrin, 1, 0, {}, false},
        {"pair after a letter, one unit left", "A" + kGrin, 2, 1, utf16({'A'}), false},
        {"pair fits exactly", kGrin, 2, 2, utf16({0xD83D, 0xDE00}), false},
        {"pair and terminator", kGrin, 3, 2, utf16({0xD83D, 0xDE00}), true},
        {"mixed text", "\xC3\xA9\xE2\x82\xAC", 8, 2, utf16({0x00E9, 0x20AC}), true},
        {"invalid byte", "a\xFF", 8, -1, {}, false},
        {"truncated at the end", "a\xE2\x82", 8, -1, {}, false},
        {"surrogate in the source", "\xED\xA0\x80", 8, -1, {}, false},
        {"U+FFFF in the source", "\xEF\xBF\xBF", 8, -1, {}, false},
        // Once the capacity is spent nothing further is read.
        {"invalid byte beyond the capacity", "ab\xFF", 2, 2, utf16({'a', 'b'}), false},
    };
    for (const auto& c : cases) {
        // The converter gets no source length and finds the end by the terminator that c_str()
        // supplies. The lambda adapts it to the two arguments runInto passes.
        auto got = runInto<uint16_t>(
            [&](uint16_t* d, size_t cap) { return utf8stoutf16s(d, c.src.c_str(), cap); },
            c.capacity, kUnitSentinel);
        EXPECT_EQ(got.result, c.result) << c.name;
        // For a refused text only the result is checked, since the content of the buffer is then
        // not part of the contract.
        if (c.result >= 0) {
            EXPECT_EQ(got.written, c.written) << c.name;
            EXPECT_EQ(got.terminated, c.terminated) << c.name;
        }
    }
}

TEST(Utf8ToUtf16, MeasuringAndDegenerateArguments) {
    // A null destination means measuring, and the capacity is then ignored: 0, 1 and 100 are
    // passed here without limiting the count. The second text measures 1 for the letter, 1 for the
    // two-byte character and 2 for the pair, 4 in total.
    EXPECT_EQ(utf8stoutf16s(nullptr, kGrin.c_str(), 0), 2);
    EXPECT_EQ(utf8stoutf16s(nullptr, ("A\xC3\xA9" + kGrin).c_str(), 1), 4);
    EXPECT_EQ(utf8stoutf16s(nullptr, "", 0), 0);
    // Measuring validates as well, so it reports the overlong sequence after the two good letters
    // instead of the length so far.
    EXPECT_EQ(utf8stoutf16s(nullptr, "ok\xC0\x80", 100), -1);

    uint16_t buf[2] = {kUnitSentinel, kUnitSentinel};
    // A real buffer with capacity 0 is not a measuring call. It gives 0 and leaves the buffer
    // alone, so callers who want the length have to pass a null destination.
    EXPECT_EQ(utf8stoutf16s(buf, "abc", 0), 0);
    EXPECT_EQ(utf8stoutf16s(buf, "\xFF", 0), 0);  // returns before reading
    EXPECT_EQ(buf[0], kUnitSentinel);

    // A missing source is an error in both modes, unlike utf8len, which treats a null pointer as
    // an empty text.
    EXPECT_EQ(utf8stoutf16s(buf, nullptr, 2), -1);
    EXPECT_EQ(utf8stoutf16s(nullptr, nullptr, 0), -1);
}

// ---------------------------------------------------------------------------

struct ToUtf8Case {
    const char* name;
    Units src;  // without its terminator
    // Counted in bytes, the unit of the destination, whereas src holds 16-bit units.
    size_t capacity;
    int64_t result;
    Bytes written;
    bool terminated;
};

TEST(Utf16ToUtf8, SurrogatesAndCapacity) {
    // A high surrogate must be followed directly by a low one. At the end of the text the
    // terminator takes that place and fails the test, and in D800 D800 DC00 the first unit is
    // already wrong although the last two would form a pair. The highest pair, DBFF DFFF, gives
    // 0x10000 + (0x3FF << 10) + 0x3FF = 0x10FFFF, the four bytes F4 8F BF BF.
    const ToUtf8Case cases[] = {
        {"letter", {'A'}, 2, 1, "A", true},
        {"letter, no room for the terminator", {'A'}, 1, 1, "A", false},
        {"two-byte character does not fit in one", {0x00E9}, 1, 0, "", false},
        {"three bytes exactly", {0x20AC}, 3, 3, "\xE2\x82\xAC", false},
        {"three bytes and terminator", {0x20AC}, 4, 3, "\xE2\x82\xAC", true},
        {"pair", {0xD83D, 0xDE00}, 5, 4, kGrin, true},
        {"pair does not fit in three", {'x', 0xD83D, 0xDE00}, 4, 1, "x", false},
        {"U+FFFE passes", {0xFFFE}, 4, 3, "\xEF\xBF\xBE", true},
        {"U+FFFF passes", {0xFFFF}, 4, 3, "\xEF\xBF\xBF", true},
        {"highest pair", {0xDBFF, 0xDFFF}, 5, 4, "\xF4\x8F\xBF\xBF", true},
        {"lone low surrogate", {0xDC00}, 8, -1, "", false},
        {"low surrogate after a letter", {'a', 0xDFFF}, 8, -1, "", false},
        {"high surrogate then a letter", {0xD83D, 'A'}, 8, -1, "", false},
        {"high surrogate at the end", {'a', 0xD800}, 8, -1, "", false},
        {"two high surrogates", {0xD800, 0xD800, 0xDC00}, 8, -1, "", false},
        {"empty", {}, 1, 0, "", true},
    };
    for (const auto& c : cases) {
        // The table is const and its texts carry no terminator, so a copy is made and the zero
        // that ends the conversion is appended to it.
        Units src = c.src;
        src.push_back(0);
        auto got =
            runInto<char>([&](char* d, size_t cap) { return utf16stoutf8s(d, src.data(), cap); },
                          c.capacity, kByteSentinel);
        EXPECT_EQ(got.result, c.result) << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(Bytes(got.written.begin(), got.written.end()), c.written) << c.name;
            EXPECT_EQ(got.terminated, c.terminated) << c.name;
        }
        // Measuring gives the same verdict on the whole text.
        if (c.result < 0) {
            EXPECT_EQ(utf16stoutf8s(nullptr, src.data(), 0), -1) << c.name;
        }
    }
    const uint16_t text[] = {'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    // One, two, three and four bytes for the four characters, 10 in total.
    EXPECT_EQ(utf16stoutf8s(nullptr, text, 0), 10);
    // The sentinel goes into the first byte only, which is the one checked after the call with
    // capacity 0.
    char buf[4] = {kByteSentinel};
    EXPECT_EQ(utf16stoutf8s(buf, text, 0), 0);
    EXPECT_EQ(buf[0], kByteSentinel);
    EXPECT_EQ(utf16stoutf8s(buf, nullptr, 4), -1);
}

// iconv is an independent converter; the texts must agree with it.
TEST(Utf16ToUtf8, AgreesWithIconv) {
    ORV_REQUIRE_TOOL("iconv");
    // The text mixes characters of one to four bytes, up to U+10FFFF. The literal is split before
    // the "e" because a hex escape takes in all hex digits that follow, so "\x9Fe" would be read
    // as one oversized escape.
    const Bytes text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC "
        "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF z";
    plat::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    FILE* f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Naming the byte order keeps iconv from writing a byte order mark, which would appear as an
    // extra unit at the front of the expected text.
    const std::string cmd = "iconv -f UTF-8 -t UTF-16LE '" + in + "' > '" + out + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    Units expected;
    f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char pair[2];
    while (fread(pair, 1, 2, f) == 2) {
        // Joins the bytes low first, as UTF-16LE stores them, so the result does not depend on the
        // byte order of the machine: 3D D8 becomes 0xD83D.
        expected.push_back(static_cast<uint16_t>(pair[0] | (pair[1] << 8)));
    }
    fclose(f);

    // One unit more than iconv produced, so the terminator fits. Because of the sentinel fill, a
    // zero in the last unit must come from the converter.
    Units units(expected.size() + 1, kUnitSentinel);
    ASSERT_EQ(utf8stoutf16s(units.data(), text.c_str(), units.size()),
              static_cast<int64_t>(expected.size()));
    EXPECT_EQ(units.back(), 0);
    // iconv wrote no terminator, so it is taken off for the comparison and appended again below,
    // where utf16stoutf8s needs it to find the end.
    units.pop_back();
    EXPECT_EQ(units, expected);

    units.push_back(0);
    std::vector<char> back(text.size() + 1, kByteSentinel);
    ASSERT_EQ(utf16stoutf8s(back.data(), units.data(), back.size()),
              static_cast<int64_t>(text.size()));
    EXPECT_EQ(Bytes(back.data()), text);
}

// ---------------------------------------------------------------------------

struct CopyCase {
    const char* name;
    Bytes src;
    // Counted in bytes. A character that does not fit whole is left out and ends the copy without
    // a terminator.
    size_t capacity;
    int64_t result;
    Bytes written;
    bool terminated;
};

using ByteConverter = int64_t (*)(char*, const char*, size_t);

// The multibyte form is UTF-8 here: both directions are the same checked copy.
TEST(Utf8Multibyte, ValidatedCopyBothWays) {
    // The mixed text takes 1 + 2 + 3 + 4 = 10 bytes. With capacity 2, "a" and a two-byte character
    // give 1: the character needs two bytes, one is left, and that byte stays untouched. A source
    // ending inside a sequence is refused outright, whereas one cut by the capacity is a success
    // with a shorter result.
    const CopyCase cases[] = {
        {"plain text", "abc", 4, 3, "abc", true},
        {"mixed text", "a\xC3\xA9\xE2\x82\xAC" + kGrin, 16, 10, "a\xC3\xA9\xE2\x82\xAC" + kGrin,
         true},
        {"count reaches the capacity", "ab", 2, 2, "ab", false},
        {"character not split", "a\xC3\xA9", 2, 1, "a", false},
        {"four bytes not split", "a" + kGrin, 4, 1, "a", false},
        {"ends in two bytes of a three-byte sequence", "ab\xE2\x82", 16, -1, "", false},
        {"ends in a lead byte", "\xC3", 16, -1, "", false},
        {"overlong", "\xC0\x80", 16, -1, "", false},
        {"U+FFFE", "x\xEF\xBF\xBE", 16, -1, "", false},
        {"surrogate", "\xED\xB0\x80", 16, -1, "", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 16, -1, "", false},
        {"empty", "", 1, 0, "", true},
        // Where the plain head of a text meets the rest.
        {"head, then a character that does not fit", "abc\xC3\xA9", 4, 3, "abc", false},
        {"head and character fill the capacity", "abc\xC3\xA9", 5, 5, "abc\xC3\xA9", false},
        {"head and character with the terminator", "abc\xC3\xA9", 6, 5, "abc\xC3\xA9", true},
        {"head, then a lead byte alone", "abc\xC3", 16, -1, "", false},
        {"head fills all but the terminator", "abcd", 4, 4, "abcd", false},
        {"head, character, head",
         "ab\xC3\xA9"
         "cd",
         16, 6,
         "ab\xC3\xA9"
         "cd",
         true},
    };
    // The names serve the failure messages only; both functions go through the same table and must
    // give the same answers.
    const std::pair<const char*, ByteConverter> converters[] = {{"utf8stombs", utf8stombs},
                                                                {"mbstoutf8s", mbstoutf8s}};
    for (const auto& [fname, fn] : converters) {
        for (const auto& c : cases) {
            auto got = runInto<char>([&](char* d, size_t cap) { return fn(d, c.src.c_str(), cap); },
                                     c.capacity, kByteSentinel);
            EXPECT_EQ(got.result, c.result) << fname << ": " << c.name;
            if (c.result >= 0) {
                EXPECT_EQ(Bytes(got.written.begin(), got.written.end()), c.written)
                    << fname << ": " << c.name;
                EXPECT_EQ(got.terminated, c.terminated) << fname << ": " << c.name;
            }
            // A valid text measures its full size even where the conversion was cut. "a" and the
            // four-byte character with capacity 4 writes 1 byte but measures 5.
            const int64_t measured = fn(nullptr, c.src.c_str(), 0);
            EXPECT_EQ(measured, c.result < 0 ? -1 : static_cast<int64_t>(c.src.size()))
                << fname << " measuring: " << c.name;
        }
        char buf[2] = {kByteSentinel};
        EXPECT_EQ(fn(buf, "abc", 0), 0) << fname;
        EXPECT_EQ(buf[0], kByteSentinel) << fname;
        EXPECT_EQ(fn(buf, nullptr, 2), -1) << fname;
        EXPECT_EQ(fn(nullptr, nullptr, 0), -1) << fname;
    }
}

// ---------------------------------------------------------------------------

struct LocaleCase {
    const char* name;
    // Chosen per row, so one table can hold both directions under the same locale. The "to" rows
    // convert from UTF-8 to the locale's character set and the "from" rows convert back.
    ByteConverter fn;
    Bytes src;
    size_t capacity;
    int64_t result;
    Bytes written;
    bool terminated;
};

void runLocaleCases(const char* locale, const std::vector<LocaleCase>& cases) {
    // The locale name only labels the messages. The caller must already have selected the locale
    // and must keep it selected until this returns, because the converters depend on the one in
    // force.
    for (const auto& c : cases) {
        auto got = runInto<char>([&](char* d, size_t cap) { return c.fn(d, c.src.c_str(), cap); },
                                 c.capacity, kByteSentinel);
        EXPECT_EQ(got.result, c.result) << locale << ": " << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(Bytes(got.written.begin(), got.written.end()), c.written)
                << locale << ": " << c.name;
            EXPECT_EQ(got.terminated, c.terminated) << locale << ": " << c.name;
        }
        // Measuring sees the whole text, so a conversion cut by the capacity
        // measures at least what it wrote.
        const int64_t measured = c.fn(nullptr, c.src.c_str(), 0);
        // A terminator shows that the whole text was converted, so measuring must agree exactly,
        // as it must on a refusal. Without one the text may have been cut: "a\xC3\xA9" with
        // capacity 2 writes 1 byte and measures 3.
        if (c.result < 0 || c.terminated) {
            EXPECT_EQ(measured, c.result) << locale << " measuring: " << c.name;
        } else {
            EXPECT_GE(measured, c.result) << locale << " measuring: " << c.name;
        }
    }
}

TEST(Utf8LocaleCharset, Utf8Locale) {
    ThreadLocale loc("C.UTF-8");
    if (!loc.ok()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    // The directions are not symmetric in a UTF-8 locale. utf8stodoss passes characters of up to
    // four bytes, but dosstoutf8s accepts at most two bytes for one character, so the euro sign
    // and even a valid U+FFFD are refused on the way back.
    runLocaleCases(
        "C.UTF-8",
        {
            {"to: mixed text", utf8stodoss, "a\xC3\xA9\xE2\x82\xAC" + kGrin, 16, 10,
             "a\xC3\xA9\xE2\x82\xAC" + kGrin, true},
            {"to: count reaches the capacity", utf8stodoss, "a\xC3\xA9", 3, 3, "a\xC3\xA9", false},
            {"to: character not split", utf8stodoss, "a\xC3\xA9", 2, 1, "a", false},
            {"to: invalid source", utf8stodoss, "a\xC0\x80", 16, -1, "", false},
            {"to: truncated source", utf8stodoss, "a\xE2\x82", 16, -1, "", false},
            {"to: U+FFFF refused", utf8stodoss, "\xEF\xBF\xBF", 16, -1, "", false},
            {"to: empty", utf8stodoss, "", 1, 0, "", true},
            {"from: one and two bytes", dosstoutf8s, "a\xC3\xA9\xC2\xA0", 8, 5, "a\xC3\xA9\xC2\xA0",
             true},
            {"from: two bytes not split", dosstoutf8s, "a\xC3\xA9", 2, 1, "a", false},
            {"from: three-byte character", dosstoutf8s, "a\xE2\x82\xAC", 8, -1, "", false},
            {"from: three-byte U+FFFD", dosstoutf8s, "\xEF\xBF\xBD", 8, -1, "", false},
            {"from: four-byte character", dosstoutf8s, kGrin, 8, -1, "", false},
            {"from: lead byte before the terminator", dosstoutf8s, "a\xC3", 8, -1, "", false},
            {"from: invalid byte", dosstoutf8s, "\xFF", 8, -1, "", false},
            {"from: empty", dosstoutf8s, "", 1, 0, "", true},
        });
    char buf[2] = {kByteSentinel};
    EXPECT_EQ(utf8stodoss(buf, "abc", 0), 0);
    EXPECT_EQ(dosstoutf8s(buf, "abc", 0), 0);
    EXPECT_EQ(buf[0], kByteSentinel);
    EXPECT_EQ(utf8stodoss(buf, nullptr, 2), -1);
    EXPECT_EQ(dosstoutf8s(buf, nullptr, 2), -1);
}

// The C locale's character set is ASCII: anything else has no form in it.
TEST(Utf8LocaleCharset, AsciiCLocale) {
    ThreadLocale loc("C");
    ASSERT_TRUE(loc.ok());
    // MB_CUR_MAX follows the thread's locale, so a value of 1 confirms that the switch took effect
    // before the table relies on it.
    ASSERT_EQ(MB_CUR_MAX, 1u);
    runLocaleCases("C", {
                            {"to: ASCII", utf8stodoss, "Disk 1", 8, 6, "Disk 1", true},
                            {"to: letter beyond ASCII", utf8stodoss, "a\xC3\xA9", 8, -1, "", false},
                            {"from: ASCII", dosstoutf8s, "Disk 1", 8, 6, "Disk 1", true},
                            {"from: high byte", dosstoutf8s, "a\xE9", 8, -1, "", false},
                        });
}

// A Latin-1 locale, installed or made for the test with localedef.
class Utf8Latin1Locale : public ::testing::Test {
protected:
    void SetUp() override {
        // An installed locale is preferred. Taking one returns before the environment is touched,
        // so TearDown then has just the locale to restore.
        for (const char* name : {"en_US.ISO-8859-1", "de_DE.ISO-8859-1", "fr_FR.ISO-8859-1",
                                 "en_GB.ISO-8859-1", "en_US.iso88591", "de_DE"}) {
            if (tryLocale(name)) {
                return;
            }
        }
        ORV_REQUIRE_TOOL("localedef");
        // Created only when no installed locale served. The folder has to outlive the use of the
        // locale, so it is a member and not a local of SetUp.
        m_localeTemp.emplace();
        m_localeDir = m_localeTemp->path();
        ASSERT_FALSE(m_localeDir.empty());
        // localedef writes the locale into a folder named like its last path component. The name
        // given to tryLocale below must match it exactly.
        const std::string cmd = "localedef -i en_US -f ISO-8859-1 '" + m_localeDir +
                                "/zodure_test.ISO-8859-1' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            GTEST_SKIP() << "localedef could not build a Latin-1 locale";
        }
        // Copied because setenv may invalidate the pointer getenv returned. The optional keeps a
        // variable that was not set apart from one that was set to an empty value.
        const char* old = getenv("LOCPATH");
        if (old != nullptr) {
            m_oldLocpath = old;
        }
        // LOCPATH has to be set before tryLocale, since setlocale searches that folder when it
        // looks for the name.
        setenv("LOCPATH", m_localeDir.c_str(), 1);
        // Tells TearDown to undo the change. TearDown also runs when SetUp skips the test, so a
        // locale that does not load leaves no altered environment behind.
        m_locpathSet = true;
        if (!tryLocale("zodure_test.ISO-8859-1")) {
            GTEST_SKIP() << "the Latin-1 locale made by localedef does not load";
        }
    }
    void TearDown() override {
        // Puts the old locale back first, while the temporary folder still exists. Left to the
        // destructors it would come too late, since m_localeTemp is declared after m_loc and is
        // destroyed before it.
        m_loc.reset();
        if (m_locpathSet) {
            if (m_oldLocpath) {
                setenv("LOCPATH", m_oldLocpath->c_str(), 1);
            } else {
                unsetenv("LOCPATH");
            }
        }
    }

    // The name that passed tryLocale, used to label the failure messages.
    std::string m_name;

private:
    bool tryLocale(const char* name) {
        m_loc.emplace(name);
        // Names such as de_DE do not tell their character set. A multibyte one is turned away
        // here, and the reset restores the earlier locale so that the next candidate starts from
        // the same state.
        if (!m_loc->ok() || MB_CUR_MAX != 1) {
            m_loc.reset();
            return false;
        }
        // Only a locale whose charset really is Latin-1 serves the cases.
        mbstate_t st{};
        char b[MB_LEN_MAX];
        // The cast is needed because char may be signed, in which case 0xE9 would be stored as a
        // negative number and never compare equal.
        if (wcrtomb(b, L'\u00E9', &st) != 1 || static_cast<unsigned char>(b[0]) != 0xE9) {
            m_loc.reset();
            return false;
        }
        m_name = name;
        return true;
    }

    std::optional<GlobalLocale> m_loc;
    std::optional<plat::testing::TempDir> m_localeTemp;
    std::string m_localeDir;
    std::optional<std::string> m_oldLocpath;
    bool m_locpathSet = false;
};

TEST_F(Utf8Latin1Locale, BothDirections) {
    // The accented text has 6 characters, so it takes 6 bytes in Latin-1 and 8 in UTF-8, where two
    // of them need two bytes. The byte FF, which is invalid in UTF-8, is an ordinary letter here.
    // The euro sign is valid UTF-8 but has no place in Latin-1, so it is refused and not replaced.
    runLocaleCases(
        m_name.c_str(),
        {
            {"to: accented text", utf8stodoss, "caf\xC3\xA9 \xC3\xBF", 8, 6, "caf\xE9 \xFF", true},
            {"to: count reaches the capacity", utf8stodoss, "\xC3\xA9\xC3\xA9", 2, 2, "\xE9\xE9",
             false},
            {"to: euro sign has no form", utf8stodoss, "a\xE2\x82\xAC", 8, -1, "", false},
            {"to: invalid source", utf8stodoss, "\xC3", 8, -1, "", false},
            {"from: accented text", dosstoutf8s, "caf\xE9 \xFF", 16, 8, "caf\xC3\xA9 \xC3\xBF",
             true},
            {"from: character not split", dosstoutf8s, "a\xE9", 2, 1, "a", false},
            {"from: exactly the capacity", dosstoutf8s, "\xE9", 2, 2, "\xC3\xA9", false},
        });
}

// ---------------------------------------------------------------------------

int32_t callVsnprintf(char* buf, size_t size, const char* format, ...) {
    // utf8vsnprintf takes a va_list, which only a variadic function can build from its arguments.
    // The result is held until va_end has run, because the list must be closed before returning.
    va_list ap;
    va_start(ap, format);
    const int32_t r = utf8vsnprintf(buf, size, format, ap);
    va_end(ap);
    return r;
}

TEST(Utf8Format, BehavesAsVsnprintf) {
    char buf[16];
    // The result counts bytes, not characters: 7 for the five-letter word, 1 for the space and 2
    // for the digits.
    EXPECT_EQ(utf8snprintf(buf, sizeof buf, "%s %d",
                           "Gr\xC3\xBC\xC3\x9F"
                           "e",
                           42),
              10);
    EXPECT_STREQ(buf,
                 "Gr\xC3\xBC\xC3\x9F"
                 "e 42");

    // Truncation keeps the C library's answer: the full length, cut to size.
    std::memset(buf, kByteSentinel, sizeof buf);
    EXPECT_EQ(utf8snprintf(buf, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], kByteSentinel);

    // With a null buffer and size 0 the call just measures: one digit, the hyphen and the three
    // bytes of the euro sign.
    EXPECT_EQ(utf8snprintf(nullptr, 0, "%u-%s", 7u, "\xE2\x82\xAC"), 5);
    // The field is five wide, zero-padded and has one decimal, "003.1"; the bar and the letter
    // bring it to 7.
    EXPECT_EQ(callVsnprintf(buf, sizeof buf, "%05.1f|%c", 3.14159, 'x'), 7);
    EXPECT_STREQ(buf, "003.1|x");
    // The lowest 64-bit value has 19 digits and a minus sign.
    EXPECT_EQ(callVsnprintf(nullptr, 0, "%lld", static_cast<long long>(INT64_MIN)), 20);
}

TEST(Utf8Format, DegenerateArgumentsDoNotCrash) {
    // A null buffer only measures, whatever the size says.
    EXPECT_EQ(utf8snprintf(nullptr, 64, "%s", "abc"), 3);
    EXPECT_EQ(callVsnprintf(nullptr, 64, "%d", 12345), 5);

    const char* noFormat = nullptr;
    char buf[4] = {kByteSentinel, kByteSentinel};
    // A null format is an error, but a real buffer must still be left as an empty string. It
    // starts with the sentinel, so the zero checked next can only come from the call.
    EXPECT_EQ(callVsnprintf(buf, sizeof buf, noFormat), -1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(callVsnprintf(nullptr, 0, noFormat), -1);
}

}  // namespace
