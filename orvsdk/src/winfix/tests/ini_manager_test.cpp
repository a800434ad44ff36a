// The BOOT.INI editor on golden texts: sections and keys found as NTLDR's
// files write them, every change leaving the other bytes as they were, the
// limit of the buffer, and the end of a loaded file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "winfix/ini_manager.h"

namespace {

constexpr const char* kXp =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" "
    "/noexecute=optin /fastdetect\r\n"
    "C:\\CMDCONS\\BOOTSECT.DAT=\"Microsoft Windows Recovery Console\" /cmdcons\r\n";

std::string Loaded(const CIniManager& ini) {
    return std::string(ini.Text(), ini.Length());
}

void Load(CIniManager& ini, const std::string& text) {
    ASSERT_EQ(ini.Load(text.data(), uint32_t(text.size())), 0u);
}

TEST(IniEditor, FindsSectionsByTheExactNameWithoutCase) {
    struct Case {
        const char* text;
        const char* name;
        int start;   // -1: absent
        int length;  // from the '[' to the section's end
    } cases[] = {
        {"[BOOT LOADER]\r\ntimeout=1\r\n[x]\r\n", "boot loader", 0, 26},
        {"  [boot loader]\r\nt=1\r\n  [x]\r\n", "boot loader", 2, 22},
        {"[ boot loader ]\r\nt=1\r\n", "boot loader", -1, 0},
        {"[boot\r\nloader]\r\n[boot loader]\r\n", "boot loader", 16, 15},
        {"x=1\r\n[a]\r\n[b]\r\n", "b", 10, 5},
        {"[a]\r\nk=[not a header\r\n", "a", 0, 22},
        {"[a]\r\n[b", "b", -1, 0},  // the end of text ends the search
        {"", "a", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CIniManager ini;
        Load(ini, c.text);
        char* start = reinterpret_cast<char*>(1);
        char* body = nullptr;
        uint32_t length = 7;
        ini.FindSection(c.name, &start, &body, &length);
        if (c.start < 0) {
            EXPECT_EQ(start, nullptr);
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(length, 0u);
            continue;
        }
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start - ini.Text(), c.start);
        EXPECT_EQ(*start, '[');
        EXPECT_EQ(body[-1], ']');
        EXPECT_EQ(int(length), c.length);
    }
}

TEST(IniEditor, ReadsValuesTrimmedAndTheFirstOfTwins) {
    const std::string text =
        "[boot loader]\r\n"
        "; timeout=99\r\n"
        "# default=none\r\n"
        "=orphan\r\n"
        "  TIMEOUT \t=  30  \t\r\n"
        "timeout=40\r\n"
        "empty=\r\n"
        "spaced=a b  c \r\n"
        "[operating systems]\r\n"
        "other=1\r\n";
    CIniManager ini;
    Load(ini, text);
    struct Case {
        const char* key;
        uint32_t size;
        const char* expected;
    } cases[] = {
        {"timeout", 64, "30"},    {"Timeout", 2, "3"},     {"empty", 64, ""},
        {"spaced", 64, "a b  c"}, {"default", 64, "dflt"}, {"other", 64, "dflt"},
        {"#default", 64, "dflt"}, {"", 64, "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        char out[64];
        std::memset(out, 'x', sizeof out);
        ini.GetString("boot loader", c.key, out, c.size, "dflt");
        EXPECT_STREQ(out, c.expected);
    }
    char cut[4];
    ini.GetString("nowhere", "k", cut, sizeof cut, "longdefault");
    EXPECT_STREQ(cut, "lon");

    char* start = nullptr;
    char* body = nullptr;
    uint32_t length = 0;
    ini.FindSection("boot loader", &start, &body, &length);
    char* entry = nullptr;
    char* value = nullptr;
    uint32_t valueLength = 0;
    uint32_t entryLength = 0;
    ini.FindValue(start, body, length, "timeout", &entry, &value, &valueLength, &entryLength);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry, entryLength), "TIMEOUT \t=  30  \t");
    EXPECT_EQ(std::string(value, valueLength), "30");
    EXPECT_EQ(Loaded(ini), text) << "reading changes nothing";
    EXPECT_FALSE(ini.Modified());
}

TEST(IniEditor, WriteStringChangesOnlyWhatItIsTold) {
    struct Case {
        const char* name;
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* suffix;
        int alwaysAdd;
        const char* after;
    } cases[] = {
        {"replace in place", "[boot loader]\r\n; keep\r\ntimeout = 30 \r\ndefault=x\r\n",
         "boot loader", "timeout", "5", "", 0,
         "[boot loader]\r\n; keep\r\ntimeout=5\r\ndefault=x\r\n"},
        {"the first of twins", "[a]\r\nk=1\r\nk=2\r\n", "a", "K", "3", "", 0,
         "[a]\r\nK=3\r\nk=2\r\n"},
        {"append to a middle section", "[a]\r\nk=1\r\n\r\n[b]\r\nz=2\r\n", "a", "n", "v", "", 0,
         "[a]\r\nk=1\r\nn=v\r\n\r\n[b]\r\nz=2\r\n"},
        {"last entry without a break", "[a]\r\nk=1", "a", "n", "v", "", 0, "[a]\r\nk=1\r\nn=v\r\n"},
        {"new section after one break", "[a]\r\nk=1\r\n", "b", "n", "v", "", 0,
         "[a]\r\nk=1\r\n\r\n[b]\r\nn=v\r\n"},
        {"new section after no break", "[a]\r\nk=1", "b", "n", "v", "", 0,
         "[a]\r\nk=1\r\n\r\n[b]\r\nn=v\r\n"},
        {"new section into nothing", "", "b", "n", "v", "", 0, "[b]\r\nn=v\r\n"},
        {"suffix", "[o]\r\n", "o", "p", "\"XP\"", "/fastdetect", 0,
         "[o]\r\np=\"XP\" /fastdetect\r\n"},
        {"always add beside", "[o]\r\np=1\r\n", "o", "p", "2", "/hal=x", 1,
         "[o]\r\np=1\r\np=2 /hal=x\r\n"},
        {"comment is no key", "[a]\r\n;k=1\r\n", "a", "k", "2", "", 0, "[a]\r\n;k=1\r\nk=2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIniManager ini;
        Load(ini, c.before);
        ASSERT_EQ(ini.WriteString(c.section, c.key, c.value, c.suffix, c.alwaysAdd), 0u);
        EXPECT_EQ(Loaded(ini), c.after);
        EXPECT_TRUE(ini.Modified());
    }
    CIniManager ini;
    Load(ini, "[a]\r\n");
    EXPECT_EQ(ini.WriteString(nullptr, "k", "v", "", 0), 1u);
    EXPECT_EQ(ini.WriteString("a", nullptr, "v", "", 0), 1u);
    EXPECT_EQ(ini.WriteString("a", "k", nullptr, "", 0), 1u);
    EXPECT_FALSE(ini.Modified());
}

TEST(IniEditor, ChangesOverTheLimitLeaveTheTextAsItWas) {
    // 8190 bytes ending with the entry "k=v" and its CR LF.
    std::string text = "[a]\r\n;";
    text += std::string(8190 - text.size() - 7, 'x');
    text += "\r\nk=v\r\n";
    ASSERT_EQ(text.size(), 8190u);
    CIniManager ini;
    Load(ini, text);
    EXPECT_EQ(ini.WriteString("a", "k", "vvvv", "", 0), 1u);
    EXPECT_EQ(ini.WriteString("a", "n", "", "", 0), 1u);
    t_EnumValues cursor{};
    ASSERT_EQ(ini.EnumSectionValues("a", &cursor), 0u);
    EXPECT_EQ(ini.ReplaceSectionValue(&cursor, "vvvv"), 1u);
    EXPECT_EQ(ini.ReplaceSectionKey(&cursor, "kkkk"), 1u);
    EXPECT_EQ(Loaded(ini), text);
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(ini.WriteString("a", "k", "vvv", "", 0), 0u) << "8192 bytes fit";
    EXPECT_EQ(ini.Length(), 8192u);

    CIniManager big;
    const std::string over(8193, 'a');
    EXPECT_EQ(big.Load(over.data(), uint32_t(over.size())), 1u);
}

TEST(IniEditor, EnumeratesReplacesAndDeletesThroughTheCursor) {
    CIniManager ini;
    Load(ini, kXp);
    t_EnumValues cursor{};
    std::vector<std::string> keys;
    while (ini.EnumSectionValues("operating systems", &cursor) == 0) {
        keys.emplace_back(cursor.key, cursor.keyLength);
        if (keys.size() == 1) {
            ASSERT_EQ(ini.ReplaceSectionValue(&cursor, "\"XP\" /fastdetect"), 0u);
            ASSERT_EQ(ini.ReplaceSectionKey(&cursor, "multi(0)disk(0)rdisk(0)partition(2)\\WIN"),
                      0u);
            EXPECT_EQ(std::string(cursor.value, cursor.valueLength), "\"XP\" /fastdetect");
        }
    }
    EXPECT_EQ(cursor.sectionStart, nullptr) << "zeroed at the end";
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], "C:\\CMDCONS\\BOOTSECT.DAT");
    std::string expected = kXp;
    const std::string old =
        "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" "
        "/noexecute=optin /fastdetect";
    expected.replace(expected.find(old), old.size(),
                     "multi(0)disk(0)rdisk(0)partition(2)\\WIN=\"XP\" /fastdetect");
    EXPECT_EQ(Loaded(ini), expected);
    EXPECT_EQ(ini.EnumSectionValues("none", &cursor), 1u);
    EXPECT_EQ(ini.EnumSectionValues("empty", &cursor), 1u);
}

TEST(IniEditor, DeletingEveryEntryLeavesTheHeader) {
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {"[s]\r\na=1\r\nb=2\r\n", "[s]\r\n"},
        {"[s]\r\na=1\r\n; note\r\nb=2  \r\n[t]\r\nc=3\r\n", "[s]\r\n; note\r\n[t]\r\nc=3\r\n"},
        {"[s]\r\na=1\r\nb=2", "[s]"},
        // A file with bare LFs: the next line's first byte is not taken.
        {"[s]\na=1\nb=2\n[t]\nc=3\n", "[s]\n[t]\nc=3\r"},
        {"[s]\r\n", "[s]\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        CIniManager ini;
        Load(ini, c.before);
        t_EnumValues cursor{};
        int deleted = 0;
        while (ini.EnumSectionValues("s", &cursor) == 0) {
            ASSERT_EQ(ini.DeleteSectionEntry(&cursor), 0u);
            ++deleted;
        }
        EXPECT_EQ(deleted, c.before == std::string("[s]\r\n") ? 0 : 2);
        EXPECT_EQ(Loaded(ini), c.after);
    }
    CIniManager ini;
    Load(ini, "[s]\r\na=1\r\n");
    t_EnumValues empty{};
    EXPECT_EQ(ini.DeleteSectionEntry(&empty), 1u);
    EXPECT_EQ(ini.ReplaceSectionKey(&empty, "x"), 1u);
    EXPECT_EQ(ini.ReplaceSectionValue(&empty, "x"), 1u);
    t_EnumValues cursor{};
    ASSERT_EQ(ini.EnumSectionValues("s", &cursor), 0u);
    EXPECT_EQ(ini.ReplaceSectionValue(&cursor, nullptr), 1u);
}

TEST(IniEditor, LoadingNormalisesOnlyTheEnd) {
    struct Case {
        std::string file;
        std::string text;
    } cases[] = {
        {"abc", "abc"},    {"abc\r\n", "abc\r\n"}, {"abc\r\n\r\n  \t", "abc\r\n"},
        {"abc ", "abc\r"}, {"abc\n", "abc\r"},     {"a  b\r\n\n", "a  b\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CIniManager ini;
        ASSERT_EQ(ini.Load(c.file.data(), uint32_t(c.file.size())), 0u);
        EXPECT_EQ(Loaded(ini), c.text);
        EXPECT_EQ(ini.LoadedLength(), c.file.size());
        EXPECT_FALSE(ini.Modified());
    }
}

TEST(IniEditor, EndsWithANewLine) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{"a\r\n", true}, {"a\n  \t", true}, {"a\r", true},
                 {"a", false},    {"a \t", false},   {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(CIniManager::DoesItEndWithANewLine(c.text, uint32_t(std::strlen(c.text))),
                  c.expected)
            << c.text;
    }
    EXPECT_FALSE(CIniManager::DoesItEndWithANewLine(nullptr, 3));
}

TEST(IniEditor, InitWithoutAPartitionFails) {
    CIniManager ini;
    EXPECT_EQ(ini.Init(nullptr), 1u);
    EXPECT_EQ(ini.Length(), 0u);
    EXPECT_NE(ini.SaveFile(), 0u);
}

}  // namespace
