// The text, number, GUID, UTF-8/UTF-16 and path functions, as tables of
// their edge cases.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vm/tests/vm_test_kit.h"

namespace {

TEST(Text, CompareAndCopy) {
    // The result is unsigned, so "less" is 0xFFFFFFFF, not a negative number. A caller testing for
    // below zero would never see it; Strncmp further down returns a real -1.
    EXPECT_EQ(VM::Strcmp("abc", "abc"), 0u);
    EXPECT_EQ(VM::Strcmp("abd", "abc"), 1u);
    EXPECT_EQ(VM::Strcmp("ab", "abc"), 0xFFFFFFFFu);
    EXPECT_EQ(VM::Strcmp("\xC3\xA9", "z"), 1u) << "bytes compare unsigned";
    // A null on either side gives "less", so swapping the arguments does not flip the result.
    // Strncmp instead treats a null as equal and returns 0.
    EXPECT_EQ(VM::Strcmp(nullptr, "a"), 0xFFFFFFFFu);
    EXPECT_EQ(VM::Strcmp("a", nullptr), 0xFFFFFFFFu);

    EXPECT_EQ(VM::Strncmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(VM::Strncmp("ab", "ab", 10), 0) << "both end together";
    EXPECT_EQ(VM::Strncmp("abc", "abd", 3), -1);
    EXPECT_EQ(VM::Strncmp("b", "a", 1), 1);
    EXPECT_EQ(VM::Strncmp(nullptr, "a", 1), 0);

    // The filler shows which bytes each copy touches. Three bytes of "abcdef" leave "abc####";
    // "xy" with a limit of 5 then replaces two bytes and keeps the old c, so the caller must
    // terminate the text itself.
    char buffer[8] = "#######";
    VM::Strncpy(buffer, "abcdef", 3);
    EXPECT_EQ(std::string(buffer), "abc####") << "no terminator";
    VM::Strncpy(buffer, "xy", 5);
    EXPECT_EQ(std::string(buffer), "xyc####") << "stops before the NUL";
    VM::Strcpy(buffer, "done");
    EXPECT_EQ(std::string(buffer), "done");
    // A null source leaves the target as it was; it does not empty it.
    VM::Strcpy(buffer, nullptr);
    EXPECT_EQ(std::string(buffer), "done");

    EXPECT_TRUE(VM::IsASCII(nullptr));
    EXPECT_TRUE(VM::IsASCII("plain\x7F"));
    EXPECT_FALSE(VM::IsASCII("caf\xC3\xA9"));

    // The array holds nine bytes: a, b and c with two backslashes, a NUL, a backslash, d and the
    // closing NUL. The full size is passed, yet the backslash after the inner NUL must survive, so
    // the eight bytes before the closing NUL are compared.
    char path[] = "a\\b\\c\0\\d";
    VM::ReplaceChars(path, sizeof(path), '\\', '/');
    EXPECT_EQ(std::string(path, sizeof(path) - 1), std::string("a/b/c\0\\d", 8))
        << "stops at the NUL";

    EXPECT_TRUE(VM::CompareXMLNames("a", "a", false));
    EXPECT_FALSE(VM::CompareXMLNames("ns:a", "a", false));
    EXPECT_TRUE(VM::CompareXMLNames("ns:a", "a", true));
    EXPECT_FALSE(VM::CompareXMLNames("a", "ns:a", true)) << "only a's prefix is ignored";
    EXPECT_FALSE(VM::CompareXMLNames(nullptr, "a", true));
}

TEST(Text, AppendStringOwnsOnlyWhatItAllocates) {
    vm_test::Services services(false);
    // The argument order is middle, prefix, suffix: "b", "a", "c" gives "abc".
    char* abc = VM::AppendString(services.mm, "b", "a", "c");
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(std::string(abc), "abc");
    VM::FreeString(services.mm, abc);

    char* empty = VM::AppendString(services.mm, "", "", "");
    // A null prefix makes the whole result empty, although the middle and the suffix have text.
    char* nulled = VM::AppendString(services.mm, "b", nullptr, "c");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty, nulled) << "the static empty text";
    EXPECT_EQ(std::string(empty), "");
    VM::FreeString(services.mm, empty);  // must not reach the memory manager

    vm_test::FailingMemory failing(services.mm);
    // A failed allocation returns null, which a caller can tell from the empty text, since that
    // one is a real pointer.
    failing.failAt = 1;
    EXPECT_EQ(VM::AppendString(&failing, "b", "a", "c"), nullptr);
}

TEST(Text, Num2Str) {
    struct Case {
        uint64_t value;
        uint32_t length, minDigits, base;
        bool upper;
        const char* expected;  // null: nothing written, 0 returned
    };
    // The length counts digits and leaves no room for a terminator, so "007" fits in 3. Four
    // required digits do not fit in 3, and the largest 64-bit value needs 20, so 19 writes
    // nothing. Base 2 is not supported and gives a single "0" whatever the value.
    const Case cases[] = {
        {255, 10, 4, 16, false, "00ff"},
        {255, 3, 4, 16, false, nullptr},
        {255, 10, 0, 16, true, "FF"},
        {0, 10, 0, 10, false, "0"},
        {12345, 10, 0, 2, false, "0"},
        {8, 10, 0, 8, false, "10"},
        {UINT64_MAX, 20, 0, 10, false, "18446744073709551615"},
        {UINT64_MAX, 19, 0, 10, false, nullptr},
        {7, 3, 3, 10, false, "007"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        uint32_t n = VM::Num2Str(c.value, buffer, c.length, c.minDigits, c.base, c.upper);
        if (c.expected == nullptr) {
            EXPECT_EQ(n, 0u) << c.value;
            EXPECT_EQ(buffer[0], '#') << c.value;
        } else {
            EXPECT_EQ(std::string(buffer, n), c.expected) << c.value;
            EXPECT_EQ(buffer[n], '#') << "no NUL";
        }
    }
    EXPECT_EQ(VM::Num2Str(1, nullptr, 10, 0, 10, false), 0u);
}

TEST(Text, Str2Num) {
    struct Case {
        const char* text;
        uint32_t maxLength, base, width;
        uint32_t taken;
        uint64_t value;
    };
    // The width is the size of the result in bytes: 255 fits in 1 and 256 does not. A value too
    // large takes 0 characters, not the part that fits. "0255" is refused at width 1 although its
    // value fits, and width 3 and base 2 are refused too. Parsing stops at the first character
    // that is no digit of the base, so "789" in base 8 takes just the 7.
    const Case cases[] = {
        {"255", 30, 10, 1, 3, 255},
        {"256", 30, 10, 1, 0, 0},
        {"0255", 30, 10, 1, 0, 0},
        {"12ab", 30, 10, 1, 2, 12},
        {"123", 30, 10, 3, 0, 0},
        {"65535", 30, 10, 2, 5, 65535},
        {"65536", 30, 10, 2, 0, 0},
        {"18446744073709551615", 30, 10, 8, 20, UINT64_MAX},
        {"18446744073709551616", 30, 10, 8, 0, 0},
        {"377", 30, 8, 1, 3, 255},
        {"400", 30, 8, 1, 0, 0},
        {"789", 30, 8, 4, 1, 7},
        {"ffFF", 30, 16, 2, 4, 0xFFFF},
        {"fffff", 30, 16, 2, 0, 0},
        {"12345", 3, 10, 4, 3, 123},
        {"9", 0, 10, 4, 0, 0},
        {"9", 30, 2, 4, 0, 0},
        {"", 30, 10, 4, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting at 99 shows that a refused text still stores 0. A caller must look at the count
        // taken to tell this from a parsed zero.
        uint64_t value = 99;
        EXPECT_EQ(VM::Str2Num(c.text, c.maxLength, &value, c.base, c.width), c.taken) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_EQ(VM::Str2Num(nullptr, 5, nullptr, 10, 4), 0u);
}

TEST(Text, GuidTexts) {
    vm_test::Services services(false);
    VM::_GUID zero{};
    char text[40];
    // The filler shows that exactly 38 characters are written and no terminator, which is why the
    // texts below are built with an explicit length.
    std::memset(text, '#', sizeof(text));
    ASSERT_EQ(VM::Uuid2Str(&zero, text), 38u);
    EXPECT_EQ(std::string(text, 38), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(text[38], '#');
    EXPECT_EQ(VM::Uuid2Str(nullptr, text), 0u);

    // The fields print in lower case, most significant digit first. The first two bytes of the
    // array form the fourth group, bcde, and the other six the last one.
    VM::_GUID g{0x12ABCDEF, 0x3456, 0x789A, {0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67, 0x89}};
    ASSERT_EQ(VM::Uuid2Str(&g, text), 38u);
    EXPECT_EQ(std::string(text, 38), "{12abcdef-3456-789a-bcde-f00123456789}");

    // This form drops the braces, puts the two texts around the GUID and is terminated, so it can
    // be used as a plain string. The result must be freed with the memory manager that made it.
    char* wrapped = VM::GuidToStr(services.mm, &g, "Microsoft:", "\\Default");
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(std::string(wrapped), "Microsoft:12abcdef-3456-789a-bcde-f00123456789\\Default");
    VM::FreeString(services.mm, wrapped);

    // A prefix of 200 characters uses up the whole limit, so neither the GUID nor a suffix
    // appears, and the call still succeeds with a cut text.
    std::string longPrefix(200, 'p');
    char* cut = VM::GuidToStr(services.mm, &g, longPrefix.c_str(), nullptr);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::string(cut), std::string(127, 'p')) << "limited to 127 characters";
    VM::FreeString(services.mm, cut);
}

TEST(Text, GenerateUuidIsRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        VM::_GUID g;
        ASSERT_EQ(VM::GenerateUuid(&g), 0u);
        char text[38];
        VM::Uuid2Str(&g, text);
        std::string s(text, 38);
        // With the opening brace at index 0, index 15 is the first digit of the third group, which
        // holds the version, and index 20 the first digit of the fourth. The variant bits 10 at
        // the top of that digit allow 8, 9, a and b.
        EXPECT_EQ(s[15], '4') << s;
        EXPECT_NE(std::string("89ab").find(s[20]), std::string::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(VM::GenerateUuid(nullptr), VM::kErrInvalidArg);
}

TEST(Text, Utf8ToUtf16) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // The rows cover sequences of one, two, three and four bytes; the last of these becomes two
    // UTF-16 units. The literal before "b" is split because the hex escape would otherwise take
    // the b as another digit.
    const Case cases[] = {
        {"A", u"A"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xE2\x82\xAC"
         "b",
         u"a\u20ACb"},
    };
    for (const Case& c : cases) {
        // Without an output buffer the call counts the units needed. The second call must return
        // the same number when given exactly that much room.
        uint32_t n = VM::UTF8ToUTF16(c.utf8.c_str(), uint32_t(c.utf8.size()), nullptr, 0, 0);
        EXPECT_EQ(n, c.utf16.size());
        std::u16string out(n, u'#');
        EXPECT_EQ(VM::UTF8ToUTF16(c.utf8.c_str(), uint32_t(c.utf8.size()),
                                  reinterpret_cast<uint16_t*>(out.data()), n, 0),
                  n);
        EXPECT_EQ(out, c.utf16);

        uint32_t back = VM::UTF16ToUTF8(reinterpret_cast<const uint16_t*>(c.utf16.data()),
                                        uint32_t(c.utf16.size()), nullptr, 0, 0);
        EXPECT_EQ(back, c.utf8.size());
        std::string utf8(back, '#');
        VM::UTF16ToUTF8(reinterpret_cast<const uint16_t*>(c.utf16.data()), uint32_t(c.utf16.size()),
                        utf8.data(), back, 0);
        EXPECT_EQ(utf8, c.utf8);
    }
    // Room for two units holds the a but just half of the surrogate pair after it, so the result
    // is 1 and no lone half is written.
    uint16_t units[4] = {0, 0, 0, 0};
    // A sequence that does not fit whole is not started.
    EXPECT_EQ(VM::UTF8ToUTF16("a\xF0\x9F\x98\x80", 5, units, 2, 0), 1u);
    // The length of 3 covers the a and two of the three bytes of the next character, so that
    // character is left out and 1 is counted.
    EXPECT_EQ(VM::UTF8ToUTF16("a\xE2\x82\xAC", 3, nullptr, 0, 0), 1u)
        << "a sequence passing the length";
    EXPECT_EQ(VM::UTF8ToUTF16("\xE2\0\xAC"
                              "b",
                              4, nullptr, 0, 0),
              0u)
        << "a NUL inside a sequence ends the text";
    // The euro sign needs three bytes in UTF-8. With room for two, nothing is written and the
    // count is 0.
    char bytes[4];
    const uint16_t euro[] = {0x20AC, 0};
    EXPECT_EQ(VM::UTF16ToUTF8(euro, 1, bytes, 2, 0), 0u);
}

TEST(Text, ParsePath) {
    struct Case {
        const char* path;
        const char* name;
        const char* extension;
    };
    // Both separators end a folder, and the extension is looked for in the name alone, so the dot
    // in "dir.d" does not count. A missing name or extension is an empty text, not null; of
    // several dots the last one decides.
    const Case cases[] = {
        {"C:\\vm\\disks\\file.vhd", "file.vhd", "vhd"},
        {"dir.d/file", "file", ""},
        {"archive.tar.gz", "archive.tar.gz", "gz"},
        {"/a/b/", "", ""},
    };
    for (const Case& c : cases) {
        const char* name = nullptr;
        const char* extension = nullptr;
        VM::ParsePath(c.path, &name, &extension);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(extension, c.extension) << c.path;
    }
    // Both pointers start non-null to show that a null path overwrites them with null.
    const char* name = "x";
    const char* extension = "y";
    VM::ParsePath(nullptr, &name, &extension);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(extension, nullptr);
}

TEST(Text, RelativeAndFullPaths) {
    struct Case {
        const char* path;
        const char* base;
        bool checkAbsolute;
        char separator;
        const char* expected;
    };
    // The first row shares "C:/a/", has one base folder left, b, and so gives one ".." followed by
    // c and the file name. Slash and backslash match each other when the folders are compared. A
    // path on another drive or a server share comes back unchanged with the absolute check on, its
    // own separators included.
    const Case relative[] = {
        {"C:/a/c/x.vhd", "C:/a/b/", false, '\\', "..\\c\\x.vhd"},
        {"C:/a/b/x.vhd", "C:\\a\\b\\", false, '/', "x.vhd"},
        {"/srv/vm/disks/d.vmdk", "/srv/vm/", true, '/', "disks/d.vmdk"},
        {"D:/x.vhd", "C:/a/", true, '/', "D:/x.vhd"},
        {"//server/share/x", "C:/a/", true, '\\', "//server/share/x"},
        {"/a/b/x", "/a/b", false, '/',
         "b/x"},  // the base counts no last folder without its separator
    };
    for (const Case& c : relative) {
        // The sizing call and the writing call must agree, since the text is allocated from the
        // first result.
        uint32_t n =
            VM::FullPathToRelative(c.path, c.base, nullptr, 0, c.checkAbsolute, c.separator);
        std::string out(n, '#');
        EXPECT_EQ(
            VM::FullPathToRelative(c.path, c.base, out.data(), n, c.checkAbsolute, c.separator), n);
        EXPECT_EQ(out, c.expected) << c.path << " against " << c.base;
    }
    // Each ".." removes one folder of the base: on "C:/a/b/" it drops b. Climbing beyond the start
    // of the base is no error; three steps up from "/a/" leave just "x". With the absolute check
    // on, "D:\x" passes through without the base and keeps its backslash.
    const Case full[] = {
        {"../c/x.vhd", "C:/a/b/", false, '/', "C:/a/c/x.vhd"},
        {"./x.vhd", "/srv/vm/", false, '/', "/srv/vm/x.vhd"},
        {"x.vhd", "C:\\a\\", false, '\\', "C:\\a\\x.vhd"},
        {"../../../x", "/a/", false, '/', "x"},
        {"D:\\x", "C:/a/", true, '/', "D:\\x"},
    };
    for (const Case& c : full) {
        uint32_t n =
            VM::RelativePathToFull(c.path, c.base, nullptr, 0, c.checkAbsolute, c.separator);
        std::string out(n, '#');
        EXPECT_EQ(
            VM::RelativePathToFull(c.path, c.base, out.data(), n, c.checkAbsolute, c.separator), n);
        EXPECT_EQ(out, c.expected) << c.path << " on " << c.base;
    }
    // The full result has ten characters, but the return value is the four written. A caller that
    // did not ask for the size first cannot tell from it that the path was cut.
    char small[4];
    EXPECT_EQ(VM::FullPathToRelative("C:/a/c/x.vhd", "C:/a/b/", small, sizeof(small), false, '/'),
              4u);
    EXPECT_EQ(std::string(small, 4), "../c") << "stops at the buffer's length";
    EXPECT_EQ(VM::FullPathToRelative(nullptr, "a", nullptr, 0, false, '/'), 0u);
    EXPECT_EQ(VM::RelativePathToFull("a", nullptr, nullptr, 0, false, '/'), 0u);
    EXPECT_EQ(VM::RelativePathToFull("a", "b/", nullptr, 4, false, '/'), 0u)
        << "length without a buffer";
}

TEST(Text, SafeFileNameIsOneComponent) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Slashes, backslashes and line-break characters each become one underscore. Dots are replaced
    // just when they are the whole name, as "." and ".." would name a folder; "a..b" and ".._x"
    // are ordinary names. Quotes, angle brackets and the bar stay.
    const Case cases[] = {
        {"Win7", "Win7"},       {"../x", ".._x"},
        {"..", "__"},           {".", "_"},
        {"a/b\\c", "a_b_c"},    {"line\r\nbreak", "line__break"},
        {"<\"&'|>", "<\"&'|>"}, {"a..b", "a..b"},
    };
    for (const Case& c : cases) {
        uint32_t n = VM::SafeFileName(c.name.c_str(), uint32_t(c.name.size()), nullptr);
        // Replacement is byte for byte, so the length never changes in these cases and the name
        // can be written into a buffer of its own size.
        ASSERT_EQ(n, c.name.size());
        std::string out(n, '#');
        VM::SafeFileName(c.name.c_str(), uint32_t(c.name.size()), out.data());
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

}  // namespace
