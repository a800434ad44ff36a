#include "vozd/src/unicode_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enginetest/engine_services.h"

namespace {

using VOZD::CUnicodeString;

// Hands out `allowed` blocks, then fails.
class FailingMemory : public api::IBaseMemoryManager {
public:
    FailingMemory(api::IBaseMemoryManager* inner, int allowed) : m_inner(inner), m_left(allowed) {}
    void* Memset(void* d, int v, size_t n) override { return m_inner->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_inner->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_inner->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_inner->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        if (m_left == 0) {
            return nullptr;
        }
        --m_left;
        return m_inner->Malloc(size, flags);
    }
    void Free(void* p) override { m_inner->Free(p); }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}

private:
    api::IBaseMemoryManager* m_inner;
    int m_left;
};

class UnicodeStringTest : public ::testing::Test {
protected:
    // Bytes in use beyond what the services themselves hold.
    uint64_t InUse() {
        api::IMemoryManager::MemStat stat{};
        m_env.mm->GetStat(&stat);
        return stat.bytesInUse - m_base;
    }
    void SetUp() override {
        m_base = 0;
        m_base = InUse();
    }
    testing_services::EngineServices m_env{false};
    uint64_t m_base = 0;
};

std::u16string Text(const CUnicodeString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer()), s.Length());
}

bool Terminated(const CUnicodeString& s) {
    return s.Buffer()[s.Length()] == 0;
}

TEST_F(UnicodeStringTest, SixteenBitCopyStaysInlineUpTo31Units) {
    struct Case {
        size_t units;
        bool inlined;
    };
    for (const Case c : {Case{1, true}, Case{31, true}, Case{32, false}, Case{300, false}}) {
        std::u16string src(c.units, u'Ж');
        src[0] = u'a';
        const uint64_t before = InUse();
        CUnicodeString s(m_env.mm);
        ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(src.data()), src.size()), api::kOk);
        EXPECT_EQ(Text(s), src);
        EXPECT_TRUE(Terminated(s));
        EXPECT_EQ(s.IsInline(), c.inlined) << c.units;
        EXPECT_EQ(s.IsOwned(), !c.inlined) << c.units;
        EXPECT_EQ(InUse() > before, !c.inlined) << c.units;
        s.Release();
        EXPECT_EQ(InUse(), before);
        EXPECT_EQ(s.Length(), 0u);
    }
}

TEST_F(UnicodeStringTest, KindFormConvertsAndMovesShortResultsInline) {
    struct Case {
        const char* what;
        uint8_t kind;
        std::string bytes;
        std::u16string expect;
        bool inlined;
    };
    const Case cases[] = {
        {"short UTF-8", api::kStrUtf8, "Straße", u"Straße", true},
        {"31 ASCII", api::kStrUtf8, std::string(31, 'q'), std::u16string(31, u'q'), true},
        {"32 ASCII", api::kStrUtf8, std::string(32, 'q'), std::u16string(32, u'q'), false},
        // 40 bytes of two-byte letters make 20 units: back into the object.
        {"40 bytes, 20 units", api::kStrUtf8,
         [] {
             std::string s;
             for (int i = 0; i < 20; ++i)
                 s += "ж";
             return s;
         }(),
         std::u16string(20, u'ж'), true},
        {"locale kind ASCII", api::kStrLocale, "plain name", u"plain name", true},
    };
    for (const Case& c : cases) {
        CUnicodeString s(m_env.mm);
        ASSERT_EQ(s.Init(c.kind, c.bytes.data(), c.bytes.size(), m_env.strings, true), api::kOk)
            << c.what;
        EXPECT_EQ(Text(s), c.expect) << c.what;
        EXPECT_TRUE(Terminated(s));
        EXPECT_EQ(s.IsInline(), c.inlined) << c.what;
        EXPECT_EQ(s.IsOwned(), !c.inlined) << c.what;
        if (c.inlined) {
            EXPECT_EQ(InUse(), 0u) << c.what << ": heap buffer kept";
        }
    }
    // All ones asks the string manager for the length.
    CUnicodeString s(m_env.mm);
    ASSERT_EQ(s.Init(api::kStrUtf8, "Σοφία", CUnicodeString::kWholeText, m_env.strings, true),
              api::kOk);
    EXPECT_EQ(Text(s), u"Σοφία");
    const char16_t wide[] = u"terminated wide text";
    ASSERT_EQ(s.Init(api::kStrUtf16, wide, CUnicodeString::kWholeText, m_env.strings, true),
              api::kOk);
    EXPECT_EQ(Text(s), u"terminated wide text");
}

TEST_F(UnicodeStringTest, WideKindWithoutCopyRefersToTheCallersBuffer) {
    std::u16string src(50, u'x');
    CUnicodeString s(m_env.mm);
    ASSERT_EQ(s.Init(api::kStrUtf16, src.data(), 10, m_env.strings, false), api::kOk);
    EXPECT_EQ(s.Buffer(), reinterpret_cast<const uint16_t*>(src.data()));
    EXPECT_EQ(s.Length(), 10u);
    EXPECT_FALSE(s.IsOwned());
    // A copy then leaves the caller's buffer alone.
    const std::u16string other = u"other";
    ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(other.data()), other.size()), api::kOk);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(src, std::u16string(50, u'x'));
    ASSERT_EQ(s.Init(api::kStrUtf16Alt, src.data(), 40, nullptr, true), api::kOk);
    EXPECT_TRUE(s.IsOwned());
    EXPECT_EQ(Text(s), src.substr(0, 40));
}

TEST_F(UnicodeStringTest, CopyReusesItsOwnStorageAndSurvivesSelfOverlap) {
    std::u16string a(40, u'a');
    CUnicodeString s(m_env.mm);
    ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(a.data()), a.size()), api::kOk);
    const uint16_t* heap = s.Buffer();
    const uint64_t used = InUse();
    std::u16string b(35, u'b');
    ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(b.data()), b.size()), api::kOk);
    EXPECT_EQ(s.Buffer(), heap);  // no longer, so reused
    EXPECT_EQ(InUse(), used);
    EXPECT_EQ(Text(s), b);
    // Its own tail as the source.
    s.Buffer()[34] = u'z';
    ASSERT_EQ(s.Init(s.Buffer() + 30, 5), api::kOk);
    EXPECT_EQ(Text(s), u"bbbbz");
    EXPECT_EQ(s.Buffer(), heap);
    // Longer than the current length: a new buffer, the old one returned.
    std::u16string c(60, u'c');
    ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(c.data()), c.size()), api::kOk);
    EXPECT_EQ(Text(s), c);
    // Shorter again: the heap buffer is kept even for a short name.
    ASSERT_EQ(s.Init(s.Buffer() + 50, 10), api::kOk);
    EXPECT_TRUE(s.IsOwned());
    EXPECT_EQ(Text(s), std::u16string(10, u'c'));
    EXPECT_TRUE(Terminated(s));
    // The kind form starts from an empty string: a heap copy is not reused.
    ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(c.data()), c.size()), api::kOk);
    ASSERT_EQ(s.Init(api::kStrUtf16, c.data(), 40, m_env.strings, true), api::kOk);
    EXPECT_TRUE(s.IsOwned());
    EXPECT_EQ(Text(s), c.substr(0, 40));
    s.Release();
    EXPECT_EQ(InUse(), 0u);
}

TEST_F(UnicodeStringTest, RefusalsLeaveAnEmptyString) {
    const std::u16string wide(40, u'w');
    const std::string bytes(40, 'b');
    struct Case {
        const char* what;
        uint8_t kind;
        const void* source;
        uint64_t length;
        api::IBaseStringManager* strings;
        api::Result expect;
    };
    const Case cases[] = {
        {"length 0", api::kStrUtf8, bytes.data(), 0, m_env.strings, api::kErrInvalid},
        {"null source", api::kStrUtf8, nullptr, 4, m_env.strings, api::kErrInvalid},
        {"kind 0", 0, bytes.data(), 4, m_env.strings, api::kErrInvalid},
        {"kind 3", 3, bytes.data(), 4, m_env.strings, api::kErrInvalid},
        {"kind 32 alone", 32, bytes.data(), 4, m_env.strings, api::kErrInvalid},
        {"byte kind without manager", api::kStrUtf8, bytes.data(), 4, nullptr, api::kErrInvalid},
        {"whole text without manager", api::kStrUtf16, wide.data(), CUnicodeString::kWholeText,
         nullptr, api::kErrInvalid},
        {"empty whole text", api::kStrUtf8, "", CUnicodeString::kWholeText, m_env.strings,
         api::kErrInvalid},
        {"past 65535 units", api::kStrUtf16, wide.data(), 65536, m_env.strings,
         api::kErrNameTooLong},
    };
    for (const Case& c : cases) {
        CUnicodeString s(m_env.mm);
        ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(wide.data()), wide.size()), api::kOk);
        EXPECT_EQ(s.Init(c.kind, c.source, c.length, c.strings, true), c.expect) << c.what;
        EXPECT_EQ(s.Length(), 0u) << c.what;
        EXPECT_TRUE(s.IsInline()) << c.what;
        EXPECT_EQ(s.Buffer()[0], 0u) << c.what;
        EXPECT_EQ(InUse(), 0u) << c.what;
    }
    CUnicodeString s(m_env.mm);
    EXPECT_EQ(s.Init(nullptr, 3), api::kErrInvalid);
    EXPECT_EQ(s.Init(nullptr, 0), api::kOk);
    EXPECT_EQ(s.Length(), 0u);
    std::vector<uint16_t> huge(70000, 'h');
    EXPECT_EQ(s.Init(huge.data(), huge.size()), api::kErrNameTooLong);
    EXPECT_EQ(s.Init(huge.data(), 65535), api::kOk);
    EXPECT_EQ(s.Length(), 65535u);
}

TEST_F(UnicodeStringTest, NoMemoryIsReportedAndNothingLeaks) {
    const std::string bytes(40, 'b');
    const std::u16string wide(40, u'w');
    {
        FailingMemory none(m_env.mm, 0);
        CUnicodeString s(&none);
        EXPECT_EQ(s.Init(api::kStrUtf8, bytes.data(), bytes.size(), m_env.strings, true),
                  api::kErrNoMemory);
        EXPECT_EQ(s.Length(), 0u);
        EXPECT_EQ(s.Init(reinterpret_cast<const uint16_t*>(wide.data()), wide.size()),
                  api::kErrNoMemory);
        EXPECT_EQ(s.Length(), 0u);
        // Short names never need the heap.
        EXPECT_EQ(s.Init(api::kStrUtf8, "short", 5, m_env.strings, true), api::kOk);
        EXPECT_EQ(Text(s), u"short");
    }
    {
        FailingMemory one(m_env.mm, 1);
        CUnicodeString s(&one);
        ASSERT_EQ(s.Init(reinterpret_cast<const uint16_t*>(wide.data()), wide.size()), api::kOk);
        std::u16string longer(80, u'l');
        EXPECT_EQ(s.Init(reinterpret_cast<const uint16_t*>(longer.data()), longer.size()),
                  api::kErrNoMemory);
        EXPECT_EQ(s.Length(), 0u);
    }
    EXPECT_EQ(InUse(), 0u);
}

// A string manager whose conversion answers what the test sets.
class ScriptedStrings : public api::IBaseStringManager {
public:
    uint64_t strlen(uint8_t, const void*) override { return 0; }
    uint16_t toupper(uint32_t c) override { return static_cast<uint16_t>(c); }
    int32_t stricmp(uint8_t, const void*, const void*) override { return 0; }
    void* strchr(uint8_t, const void*, uint32_t) override { return nullptr; }
    void* strrchr(uint8_t, const void*, uint32_t) override { return nullptr; }
    int32_t Convert(uint8_t, const void*, uint64_t, uint8_t, void* dst, uint64_t capacity,
                    uint64_t* outLength) override {
        capacities.push_back(capacity);
        auto* to = static_cast<uint16_t*>(dst);
        for (uint64_t i = 0; i < units && i < capacity; ++i) {
            to[i] = u'k';
        }
        *outLength = units;
        return result;
    }
    void Destroy() override {}

    int32_t result = 0;
    uint64_t units = 0;
    std::vector<uint64_t> capacities;
};

TEST_F(UnicodeStringTest, ConversionResultsAreCheckedAndErrorsPassedOn) {
    const std::string bytes(40, 'b');
    struct Case {
        const char* what;
        int32_t result;
        uint64_t units;
        api::Result expect;
    };
    const Case cases[] = {
        {"error from the manager", static_cast<int32_t>(api::kErrBufferTooSmall), 0,
         api::kErrBufferTooSmall},
        {"more units than room", 0, 41, api::kErrInconsistent},
        {"fewer units", 0, 7, api::kOk},
    };
    for (const Case& c : cases) {
        ScriptedStrings strings;
        strings.result = c.result;
        strings.units = c.units;
        CUnicodeString s(m_env.mm);
        EXPECT_EQ(s.Init(api::kStrUtf8, bytes.data(), bytes.size(), &strings, true), c.expect)
            << c.what;
        ASSERT_EQ(strings.capacities.size(), 1u);
        EXPECT_EQ(strings.capacities[0], bytes.size() + 1) << c.what;
        if (c.expect == api::kOk) {
            EXPECT_EQ(Text(s), std::u16string(c.units, u'k'));
            EXPECT_TRUE(s.IsInline());
        } else {
            EXPECT_EQ(s.Length(), 0u) << c.what;
        }
        EXPECT_EQ(InUse(), 0u) << c.what;
    }
}

}  // namespace
