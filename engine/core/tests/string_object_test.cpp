#include "core/string_object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "strings_fixture.h"

namespace {

using strings_test::Code;
using strings_test::U16;
using strings_test::Units;

class StringObjectTest : public strings_test::StringsTest {
protected:
    api::IString* Make(const char* utf8) {
        api::IString* s = nullptr;
        EXPECT_EQ(m_sm->CreateString(1, utf8, std::strlen(utf8), &s), 0);
        m_made.push_back(s);
        return s;
    }
    static std::vector<uint16_t> Text(const api::IString* s) {
        if (s->StrBuffer() == nullptr) {
            return {};
        }
        return std::vector<uint16_t>(s->StrBuffer(), s->StrBuffer() + s->StrLen());
    }
    void TearDown() override {
        for (api::IString* s : m_made) {
            if (s != nullptr) {
                s->Destroy();
            }
        }
        strings_test::StringsTest::TearDown();
    }

    std::vector<api::IString*> m_made;
};

TEST_F(StringObjectTest, CreateAndAppend) {
    api::IString* s = Make("");
    EXPECT_TRUE(s->IsEmpty());
    EXPECT_EQ(s->StrBuffer(), nullptr);
    EXPECT_EQ(s->StrType(), 2);
    EXPECT_EQ(s->Append(1, "\xC3\xA9", 2), 0);  // two bytes, one unit
    EXPECT_EQ(s->StrLen(), 1u);
    EXPECT_EQ(Text(s), Units(u"\u00E9"));
    EXPECT_EQ(s->StrBuffer()[1], 0);
    EXPECT_EQ(s->Append(2, U16(u"xy")), 0);
    EXPECT_EQ(s->Append(8, "z"), 0);
    EXPECT_EQ(Text(s), Units(u"\u00E9xyz"));
    EXPECT_EQ(s->Append(1, "\xC0\x80", 2), Code(api::kErrInvalid));
    EXPECT_EQ(Text(s), Units(u"\u00E9xyz"));  // unchanged on failure

    *s += *s;
    EXPECT_EQ(Text(s), Units(u"\u00E9xyz\u00E9xyz"));
    api::IString* t = Make("other");
    EXPECT_EQ(*t = *s, 0);
    EXPECT_EQ(Text(t), Text(s));
    EXPECT_EQ(*t = *t, 0);
    EXPECT_EQ(Text(t), Text(s));
    EXPECT_EQ(t->Append(*Make("!")), 0);
    EXPECT_EQ(t->StrLen(), 9u);
}

TEST_F(StringObjectTest, CreateStringFailures) {
    api::IString* s = nullptr;
    EXPECT_EQ(m_sm->CreateString(1, "abc", 3, nullptr), Code(api::kErrInvalid));
    EXPECT_EQ(m_sm->CreateString(1, "\xED\xA0\x80", 3, &s), Code(api::kErrInvalid));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(m_sm->CreateString(4, U16(u"ab"), 2, &s), Code(api::kErrNotImplemented));
    EXPECT_EQ(s, nullptr);

    core::TMemMgrLimit* limit = nullptr;
    core::StringManager* lim = LimitedManager(&limit);
    EXPECT_EQ(lim->CreateString(1, "abc", 3, &s), Code(api::kErrNoMemory));
    EXPECT_EQ(s, nullptr);
    // Room for the object but not for its text: nothing is left behind.
    Allow(limit, sizeof(core::tString) + 8);
    EXPECT_EQ(lim->CreateString(1, "abc", 3, &s), Code(api::kErrNoMemory));
    EXPECT_EQ(s, nullptr);
    FreeLimited(limit, lim);
}

TEST_F(StringObjectTest, AppendWithoutMemoryKeepsTheText) {
    core::TMemMgrLimit* limit = nullptr;
    core::StringManager* lim = LimitedManager(&limit);
    limit->SetMemoryLimit(~uint64_t{0});
    api::IString* s = nullptr;
    ASSERT_EQ(lim->CreateString(1, "abc", 3, &s), 0);
    Allow(limit, 0);
    EXPECT_EQ(s->Append(1, "def", 3), Code(api::kErrNoMemory));
    EXPECT_EQ(Text(s), Units(u"abc"));
    s->Destroy();
    FreeLimited(limit, lim);
}

TEST_F(StringObjectTest, WithoutManagerNothingWorks) {
    auto* s = api::MemNew<core::tString>(m_mm, m_mm, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Append(1, "a", 1), Code(api::kErrNotInitialised));
    EXPECT_EQ(s->Compare(1, "a", true), Code(api::kErrNotInitialised));
    int64_t pos = 0;
    EXPECT_EQ(s->Search(1, "a", true, 0, &pos), Code(api::kErrNotInitialised));
    char buffer[4];
    EXPECT_EQ(s->CopyTo(1, buffer, 4, nullptr), Code(api::kErrNotInitialised));
    s->Destroy();
}

TEST_F(StringObjectTest, Replace) {
    api::IString* s = Make("abcd");
    EXPECT_EQ(s->Replace(1, 2, 1, "XYZ"), 0);
    EXPECT_EQ(Text(s), Units(u"aXYZd"));

    struct Case {
        int64_t pos;
        int64_t count;
        bool ok;
    };
    const Case ranges[] = {{3, 2, false}, {-1, 1, false}, {0, -1, false}, {5, 0, false},
                           {4, 0, true},  {0, 4, true},   {2, 2, true}};
    for (const Case& c : ranges) {
        api::IString* t = Make("abcd");
        EXPECT_EQ(t->Replace(c.pos, c.count, 1, "-"), c.ok ? 0 : Code(api::kErrInvalid))
            << c.pos << "," << c.count;
        if (!c.ok) {
            EXPECT_EQ(Text(t), Units(u"abcd"));
        }
    }

    api::IString* t = Make("abcd");
    EXPECT_EQ(t->Replace(1, 2, 1, 1, 1, "XYZ"), 0);  // offset and length of the new text
    EXPECT_EQ(Text(t), Units(u"aYd"));
    EXPECT_EQ(t->Replace(0, 1, 1, 2, 2, "XYZ"), Code(api::kErrInvalid));
    EXPECT_EQ(t->Replace(0, 1, 1, -1, 1, "XYZ"), Code(api::kErrInvalid));
    EXPECT_EQ(t->Replace(0, 1, 1, 0, -1, "XYZ"), Code(api::kErrInvalid));
    EXPECT_EQ(t->Replace(0, 3, *Make("\xC3\xA9t\xC3\xA9")), 0);
    EXPECT_EQ(Text(t), Units(u"\u00E9t\u00E9"));
    EXPECT_EQ(t->Replace(0, 3, 1, ""), 0);  // replaced by nothing: empty
    EXPECT_TRUE(t->IsEmpty());
    EXPECT_EQ(t->StrBuffer(), nullptr);
    EXPECT_EQ(t->BuffSize(), 0u);
}

TEST_F(StringObjectTest, CompareAndEquality) {
    api::IString* abc = Make("abc");
    EXPECT_EQ(abc->Compare(1, "ab", true), 0);  // only the first two units
    EXPECT_NE(abc->Compare(*Make("ab"), true), 0);
    EXPECT_EQ(abc->Compare(*Make("ABC"), false), 0);
    EXPECT_NE(abc->Compare(*Make("ABC"), true), 0);
    EXPECT_EQ(abc->Compare(1, "abd", true), -1);
    EXPECT_EQ(abc->Compare(1, "abcd", true), -1);
    EXPECT_EQ(abc->Compare(1, "abcd", 2, true), 0);
    EXPECT_EQ(abc->Compare(2, U16(u"ABC"), false), 0);
    EXPECT_EQ(abc->Compare(1, "\xFF", true), Code(api::kErrInvalid));
    EXPECT_EQ(Make("")->Compare(1, "a", true), Code(api::kErrNothing));

    EXPECT_TRUE(*abc == *Make("abc"));
    EXPECT_FALSE(*abc == *Make("ABC"));
    EXPECT_TRUE(*abc != *Make("abd"));
    EXPECT_TRUE(*Make("") == *Make(""));
    EXPECT_FALSE(*Make("") == *abc);
    EXPECT_FALSE(*abc == *Make(""));
}

TEST_F(StringObjectTest, UnitAccessAndSizes) {
    api::IString* s = Make("ab");
    EXPECT_EQ((*s)[0], 'a');
    EXPECT_EQ((*s)[1], 'b');
    EXPECT_EQ((*s)[2], 0);  // the terminator
    EXPECT_EQ((*s)[3], 0);
    EXPECT_EQ((*s)[-1], 0);
    EXPECT_EQ((*Make(""))[0], 0);

    api::IString* e = Make("\xC3\xA9");
    EXPECT_EQ(e->BuffSize(), 4u);
    EXPECT_EQ(e->BuffSize(1), 3u);
    EXPECT_EQ(e->BuffSize(2), 4u);
    EXPECT_EQ(e->BuffSize(0x81), 3u);
    EXPECT_EQ(e->BuffSize(3), 0u);  // cannot be measured
    EXPECT_EQ(Make("")->BuffSize(1), 0u);
}

TEST_F(StringObjectTest, MatchMask) {
    api::IString* s = Make("report.txt");
    EXPECT_EQ(s->MatchMask(1, "*.TXT", false), 0);
    EXPECT_EQ(s->MatchMask(1, "*.TXT", true), Code(api::kErrNothing));
    EXPECT_EQ(s->MatchMask(2, U16(u"r?port*"), true), 0);
    EXPECT_EQ(s->MatchMask(1, "rep", 3, true), 0);  // the first three units
    EXPECT_EQ(s->MatchMask(1, "rep", 4, true), Code(api::kErrNothing));
    EXPECT_EQ(s->MatchMask(*Make("*.txt"), true), 0);
    EXPECT_EQ(s->MatchMask(1, "", true), Code(api::kErrNothing));
    EXPECT_EQ(s->MatchMask(1, nullptr, true), Code(api::kErrInvalid));
    EXPECT_EQ(Make("")->MatchMask(1, "*", true), Code(api::kErrNothing));
}

TEST_F(StringObjectTest, PositionsOfACharacter) {
    api::IString* s = Make("abcabc");
    int64_t pos = -7;
    EXPECT_EQ(s->FirstPosOf(1, 'b', 2, &pos), 0);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(s->LastPosOf(1, 'b', 3, &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(s->FirstPosOf(2, 'c', 0, &pos), 0);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(s->FirstPosOf(1, 'z', 0, &pos), Code(api::kErrNothing));
    EXPECT_EQ(pos, 6);  // where the search stopped
    EXPECT_EQ(s->LastPosOf(1, 'z', 5, &pos), Code(api::kErrNothing));
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(s->FirstPosOf(1, 'a', -1, &pos), Code(api::kErrInvalid));
    EXPECT_EQ(s->FirstPosOf(1, 'a', 6, &pos), Code(api::kErrNothing));
    EXPECT_EQ(s->LastPosOf(1, 'a', 6, &pos), Code(api::kErrNothing));
    EXPECT_EQ(s->FirstPosOf(1, 0xA9C3, 0, &pos), Code(api::kErrInvalid));  // one byte only
    EXPECT_EQ(s->FirstPosOf(1, 0, 0, &pos), Code(api::kErrInvalid));
    EXPECT_EQ(s->FirstPosOf(4, 'a', 0, &pos), Code(api::kErrNotImplemented));
    EXPECT_EQ(Make("")->FirstPosOf(1, 'a', 0, &pos), Code(api::kErrNothing));
}

TEST_F(StringObjectTest, Search) {
    api::IString* s = Make("xyzxyz");
    int64_t pos = -1;
    EXPECT_EQ(s->Search(1, "XY", false, 2, &pos), 0);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(s->Search(1, "XY", true, 0, &pos), Code(api::kErrNothing));
    EXPECT_EQ(s->Search(1, "yz", true, 0, &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(s->Search(1, "zq", 1, true, 3, &pos), 0);  // only the first unit of the needle
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(s->Search(1, "xyzxyzx", true, 0, &pos), Code(api::kErrNothing));
    EXPECT_EQ(s->Search(1, "z", true, 5, &pos), 0);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(s->Search(1, "x", true, -1, &pos), Code(api::kErrNothing));
    EXPECT_EQ(s->Search(1, "x", true, 6, &pos), Code(api::kErrNothing));
    EXPECT_EQ(s->Search(1, "", true, 0, &pos), Code(api::kErrInvalid));
    EXPECT_EQ(s->Search(1, "\xC3", true, 0, &pos), Code(api::kErrInvalid));
    EXPECT_EQ(s->Search(*Make("ZX"), false, 0, &pos), 0);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(Make("")->Search(1, "x", true, 0, &pos), Code(api::kErrNothing));
}

TEST_F(StringObjectTest, CopyTo) {
    api::IString* s = Make("a\xC3\xA9z");
    char bytes[8];
    uint64_t n = 0;
    EXPECT_EQ(s->CopyTo(1, bytes, sizeof bytes, &n), 0);
    EXPECT_EQ(std::string(bytes), "a\xC3\xA9z");
    EXPECT_EQ(n, 4u);
    std::memset(bytes, 'x', sizeof bytes);
    EXPECT_EQ(s->CopyTo(1, bytes, 4, &n), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(bytes, 5), std::string("\0\0\0\0x", 5));  // cleared first
    EXPECT_EQ(s->CopyTo(1, bytes, sizeof bytes, &n, 1, 2), 0);
    EXPECT_EQ(std::string(bytes), "\xC3\xA9z");

    uint16_t wide[4];
    EXPECT_EQ(s->CopyTo(2, wide, sizeof wide, &n, 0, 3), 0);  // size in bytes
    EXPECT_EQ(std::vector<uint16_t>(wide, wide + 4), (std::vector<uint16_t>{'a', 0xE9, 'z', 0}));
    EXPECT_EQ(s->CopyTo(0x82, wide, sizeof wide, &n, 0, 3), 0);
    EXPECT_EQ(std::vector<uint16_t>(wide, wide + 3), (std::vector<uint16_t>{'A', 0xC9, 'Z'}));
    EXPECT_EQ(s->CopyTo(2, wide, 6, &n), Code(api::kErrBufferTooSmall));

    EXPECT_EQ(s->CopyTo(1, nullptr, 8, &n), Code(api::kErrInvalid));
    EXPECT_EQ(s->CopyTo(1, bytes, 0, &n), Code(api::kErrInvalid));
    EXPECT_EQ(s->CopyTo(1, bytes, 8, &n, 2, 1), 0);
    EXPECT_EQ(std::string(bytes), "z");
    EXPECT_EQ(s->CopyTo(1, bytes, 8, &n, 2, 2), Code(api::kErrInvalid));
    EXPECT_EQ(s->CopyTo(1, bytes, 8, &n, -1, 1), Code(api::kErrInvalid));
    bytes[0] = 'x';
    EXPECT_EQ(Make("")->CopyTo(1, bytes, 8, &n), 0);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(StringObjectTest, Utf16Copies) {
    auto* s = static_cast<core::tString*>(Make("\xC3\xA9t\xC3\xA9"));
    uint16_t* copy = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(s->GetUtf16(*s, core::tString::Case::kUpper, &copy, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(copy, copy + n), Units(u"\u00C9T\u00C9"));
    EXPECT_EQ(copy[n], 0);
    m_mm->Free(copy);
    EXPECT_EQ(s->GetUtf16(1, "ab", 2, core::tString::Case::kLower, &copy, &n),
              Code(api::kErrNotImplemented));
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(s->Init("plain"), 0);
    EXPECT_EQ(Text(s), Units(u"plain"));
    EXPECT_EQ(s->Init(0x21, "e\xCC\x81", 3), 0);  // composed on the way in
    EXPECT_EQ(Text(s), Units(u"\u00E9"));
}

}  // namespace
