#include "core/connection_string.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/api/result.h"
#include "enginetest/codec_test_support.h"

namespace {

constexpr int32_t kInvalid = static_cast<int32_t>(api::kErrInvalid);
constexpr int32_t kNoMemory = static_cast<int32_t>(api::kErrNoMemory);
constexpr int32_t kTooSmall = static_cast<int32_t>(api::kErrBufferTooSmall);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Heap-backed manager that counts live blocks and can refuse the n-th
// allocation, to show leaks and the clean-up of every failure path.
class TestMem final : public api::IMemoryManager {
public:
    void* Memset(void* d, int v, size_t n) override { return std::memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return std::memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return std::memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return std::memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        ++calls;
        if (failAt != 0 && calls == failAt) {
            return nullptr;
        }
        void* p =
            (flags & api::kMallocZero) != 0 ? std::calloc(1, size + 1) : std::malloc(size + 1);
        if (p != nullptr) {
            ++live;
        }
        return p;
    }
    void Free(void* block) override {
        if (block != nullptr) {
            --live;
            std::free(block);
        }
    }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Check() override { return 0; }
    int32_t GetStat(MemStat*) override { return kInvalid; }
    int32_t CreateMemoryManager(uint32_t, IMemoryManager**) override { return kInvalid; }
    int32_t CreateMemoryManager(uint32_t, uint64_t, api::ILimitedMManager**) override {
        return kInvalid;
    }

    int live = 0;
    int calls = 0;
    int failAt = 0;  // 1-based; 0 never fails
};

// The error records (code and text) written to the log.
std::vector<std::pair<int32_t, std::string>> Errors(const codec_test::RecordingLog& log) {
    std::vector<std::pair<int32_t, std::string>> errors;
    for (const auto& r : log.records) {
        if (r.error) {
            errors.emplace_back(r.code, r.text);
        }
    }
    return errors;
}

Pairs ListPairs(core::IArgList* list) {
    Pairs pairs;
    for (uint32_t i = 0; i < list->GetNumberOfArgs(); ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        EXPECT_TRUE(list->GetArg(i, &key, &value));
        pairs.emplace_back(key, value);
    }
    return pairs;
}

std::string Write(const Pairs& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        std::string arg(core::CreateArg(key.c_str(), value.c_str(), nullptr), '\0');
        EXPECT_EQ(core::CreateArg(key.c_str(), value.c_str(), arg.data()), arg.size());
        text += arg;
    }
    return text;
}

std::string Escaped(const std::string& text) {
    std::string out(core::Str2Esc(text.c_str(), core::kToTerminator, nullptr), '\0');
    core::Str2Esc(text.c_str(), core::kToTerminator, out.data());
    return out;
}

std::string Redacted(const char* text) {
    uint32_t needed = 0;
    EXPECT_EQ(core::RedactConnectionString(text, nullptr, 0, &needed), kTooSmall);
    std::string out(needed, '#');
    EXPECT_EQ(core::RedactConnectionString(text, out.data(), needed, nullptr), 0);
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

struct ParseCase {
    const char* text;
    int32_t rc;
    Pairs pairs;
};

TEST(ConnStrParse, PairsEscapesAndErrors) {
    const ParseCase cases[] = {
        {"devtype=file;label=x@sy;offset=512;",
         0,
         {{"devtype", "file"}, {"label", "x;y"}, {"offset", "512"}}},
        {nullptr, 0, {}},
        {"", 0, {}},
        {"a=1", 0, {{"a", "1"}}},
        {"a=;=b", 0, {{"a", ""}, {"", "b"}}},
        {"=", 0, {{"", ""}}},
        {"=;", 0, {{"", ""}}},
        {" a = b ;", 0, {{" a ", " b "}}},
        {"k=1;k=2", 0, {{"k", "1"}, {"k", "2"}}},
        {"p=C:@@@bx", 0, {{"p", "C:@\\x"}}},
        {"@s@e@b@@=@s@e@b@@", 0, {{";=\\@", ";=\\@"}}},
        {"raw=a\\b", 0, {{"raw", "a\\b"}}},
        // Unknown escapes stand for their letter; a final "@" is dropped.
        {"a=@x@Q@1", 0, {{"a", "xQ1"}}},
        {"a=x@", 0, {{"a", "x"}}},
        {"a=@", 0, {{"a", ""}}},
        {"a@=b", 0, {{"a", "b"}}},
        {"a=@@@;b=@@s", 0, {{"a", "@"}, {"b", "@s"}}},
        {"a=1;;b=2", kInvalid, {}},
        {"a=1;;", kInvalid, {}},
        {";a=1", kInvalid, {}},
        {";", kInvalid, {}},
        {"a", kInvalid, {}},
        {"a=1;b", kInvalid, {}},
        {"a;b=1", kInvalid, {}},
        {"a=1=2", kInvalid, {}},
        {"a==", kInvalid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        TestMem mem;
        codec_test::RecordingLog log;
        // A stale pointer that the call must clear or replace.
        core::IArgList* list = reinterpret_cast<core::IArgList*>(&mem);
        ASSERT_EQ(core::CreateArgList(&log, &mem, c.text, &list), c.rc);
        if (c.rc == 0) {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(ListPairs(list), c.pairs);
            EXPECT_EQ(list->Release(), 0u);
        } else {
            EXPECT_EQ(list, nullptr);
        }
        // Syntax errors are not logged.
        EXPECT_TRUE(Errors(log).empty());
        EXPECT_EQ(mem.live, 0);
    }
}

TEST(ConnStrParse, NullArgumentsAreLogged) {
    TestMem mem;
    codec_test::RecordingLog log;
    core::IArgList* list = nullptr;
    EXPECT_EQ(core::CreateArgList(&log, nullptr, "a=1", &list), kInvalid);
    EXPECT_EQ(core::CreateArgList(&log, &mem, "a=1", nullptr), kInvalid);
    EXPECT_EQ(core::CreateArgList(nullptr, nullptr, "a=1", nullptr), kInvalid);
    ASSERT_EQ(Errors(log).size(), 2u);
    for (const auto& [code, text] : Errors(log)) {
        EXPECT_EQ(code, kInvalid);
        EXPECT_EQ(text, "CreateArgList invalid parameters.");
    }
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(mem.calls, 0);
}

TEST(ConnStrParse, EveryAllocationFailureCleansUp) {
    // "a=1;b=2" allocates pair, key, value twice, then the list object.
    const char* const texts[] = {
        "Cannot allocate memory for key/value pair.",
        "Cannot allocate memory for name of the key.",
        "Cannon allocate memory for value of the key.",
        "Cannot allocate memory for key/value pair.",
        "Cannot allocate memory for name of the key.",
        "Cannon allocate memory for value of the key.",
        "Cannot allocate memory for argument parser.",
    };
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        TestMem mem;
        mem.failAt = n;
        codec_test::RecordingLog log;
        core::IArgList* list = nullptr;
        EXPECT_EQ(core::CreateArgList(&log, &mem, "a=1;b=2", &list), kNoMemory);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(mem.live, 0);
        ASSERT_EQ(Errors(log).size(), 1u);
        EXPECT_EQ(Errors(log)[0].first, kNoMemory);
        EXPECT_EQ(Errors(log)[0].second, texts[n - 1]);
        // Without a log the same failure is only returned.
        TestMem quiet;
        quiet.failAt = n;
        EXPECT_EQ(core::CreateArgList(nullptr, &quiet, "a=1;b=2", &list), kNoMemory);
        EXPECT_EQ(quiet.live, 0);
    }
    TestMem mem;
    mem.failAt = 8;
    core::IArgList* list = nullptr;
    ASSERT_EQ(core::CreateArgList(nullptr, &mem, "a=1;b=2", &list), 0);
    list->Release();
    EXPECT_EQ(mem.live, 0);
}

TEST(ConnStrList, LookupAndLifetime) {
    TestMem mem;
    core::IArgList* list = nullptr;
    ASSERT_EQ(core::CreateArgList(nullptr, &mem, "Path=x;k=first;k=second;e=", &list), 0);

    EXPECT_STREQ(list->GetArg("Path"), "x");
    EXPECT_EQ(list->GetArg("path"), nullptr);  // keys are case-sensitive
    EXPECT_STREQ(list->GetArg("k"), "first");
    EXPECT_STREQ(list->GetArg("e"), "");
    EXPECT_EQ(list->GetArg(nullptr), nullptr);
    EXPECT_EQ(list->GetArg("Pat"), nullptr);

    const char* key = "unchanged";
    const char* value = "unchanged";
    EXPECT_TRUE(list->GetArg(2, &key, &value));
    EXPECT_STREQ(key, "k");
    EXPECT_STREQ(value, "second");
    EXPECT_TRUE(list->GetArg(0, nullptr, &value));
    EXPECT_STREQ(value, "x");
    key = value = "unchanged";
    EXPECT_FALSE(list->GetArg(4, &key, &value));
    EXPECT_STREQ(key, "unchanged");
    EXPECT_STREQ(value, "unchanged");

    EXPECT_EQ(list->AddRef(), 2u);
    EXPECT_EQ(list->Release(), 1u);
    EXPECT_GT(mem.live, 0);
    EXPECT_EQ(list->Release(), 0u);
    EXPECT_EQ(mem.live, 0);

    // An empty list still answers lookups.
    ASSERT_EQ(core::CreateArgList(nullptr, &mem, "", &list), 0);
    EXPECT_EQ(list->GetNumberOfArgs(), 0u);
    EXPECT_EQ(list->GetArg("devtype"), nullptr);
    EXPECT_FALSE(list->GetArg(0, &key, &value));
    list->Release();
    EXPECT_EQ(mem.live, 0);
}

TEST(ConnStrWrite, CreateArgCountsAndWritesWithoutTerminator) {
    char buffer[32];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(core::CreateArg("path", "C:@\\x", nullptr), 13u);
    EXPECT_EQ(core::CreateArg("path", "C:@\\x", buffer), 13u);
    EXPECT_EQ(std::string(buffer, 14), "path=C:@@@bx;#");

    struct {
        const char* key;
        const char* value;
        const char* text;
    } const cases[] = {
        {nullptr, nullptr, "=;"},           {"k", nullptr, "k=;"},       {nullptr, "v", "=v;"},
        {";=\\@", "a;b", "@s@e@b@@=a@sb;"}, {"x@s", "@@", "x@@s=@@@@;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::memset(buffer, '#', sizeof(buffer));
        uint32_t n = core::CreateArg(c.key, c.value, buffer);
        EXPECT_EQ(n, core::CreateArg(c.key, c.value, nullptr));
        EXPECT_EQ(std::string(buffer, n), c.text);
        EXPECT_EQ(buffer[n], '#');
    }
}

TEST(ConnStrEscape, LengthsAndNoTerminator) {
    struct {
        const char* text;
        uint32_t length;
        const char* escaped;
    } const escapes[] = {
        {";=\\@", core::kToTerminator, "@s@e@b@@"},
        {"plain text", core::kToTerminator, "plain text"},
        {"a;b", 2, "a@s"},
        {"a;b", 0, ""},
        {"", core::kToTerminator, ""},
        {nullptr, 5, ""},
    };
    for (const auto& c : escapes) {
        SCOPED_TRACE(c.escaped);
        char out[32];
        std::memset(out, '#', sizeof(out));
        uint32_t n = core::Str2Esc(c.text, c.length, out);
        EXPECT_EQ(n, core::Str2Esc(c.text, c.length, nullptr));
        EXPECT_EQ(std::string(out, n), c.escaped);
        EXPECT_EQ(out[n], '#');
    }

    struct {
        const char* text;
        uint32_t length;
        const char* plain;
    } const unescapes[] = {
        {"@s@e@b@@", core::kToTerminator, ";=\\@"},
        {"@s@e", 2, ";"},
        {"@s@e", 3, ";"},  // cut inside an escape: the lone "@" is dropped
        {"@z@;", core::kToTerminator, "z;"},
        {"ab@", core::kToTerminator, "ab"},
        {"", core::kToTerminator, ""},
        {nullptr, core::kToTerminator, ""},
    };
    for (const auto& c : unescapes) {
        SCOPED_TRACE(c.plain);
        char out[32];
        std::memset(out, '#', sizeof(out));
        uint32_t n = core::Esc2Str(c.text, c.length, out);
        EXPECT_EQ(n, core::Esc2Str(c.text, c.length, nullptr));
        EXPECT_EQ(std::string(out, n), c.plain);
        EXPECT_EQ(out[n], '#');
    }
}

TEST(ConnStrEscape, SymbolMaps) {
    const std::pair<char, char> mapped[] = {{';', 's'}, {'=', 'e'}, {'\\', 'b'}, {'@', '@'}};
    for (auto [symbol, letter] : mapped) {
        char out = 0;
        EXPECT_TRUE(core::Symbol2Esc(symbol, &out));
        EXPECT_EQ(out, letter);
        EXPECT_TRUE(core::Esc2Symbol(letter, &out));
        EXPECT_EQ(out, symbol);
    }
    for (char c : {'a', 'S', 'E', 'B', ' ', '/', '\x01', '\xff'}) {
        char out = 0;
        EXPECT_FALSE(core::Symbol2Esc(c, &out));
        EXPECT_EQ(out, c);
        out = 0;
        EXPECT_FALSE(core::Esc2Symbol(c, &out));
        EXPECT_EQ(out, c);
    }
    EXPECT_TRUE(core::Symbol2Esc('a', nullptr));
    EXPECT_TRUE(core::Esc2Symbol('a', nullptr));
}

// Random texts weighted towards the characters that need escaping.
std::string RandomText(std::mt19937& rng, size_t maxLength) {
    static const char kSpecial[] = ";=\\@sebS ";
    std::uniform_int_distribution<size_t> length(0, maxLength);
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<int> special(0, sizeof(kSpecial) - 2);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string text(length(rng), ' ');
    for (char& c : text) {
        c = pick(rng) == 0 ? static_cast<char>(byte(rng)) : kSpecial[special(rng)];
    }
    return text;
}

TEST(ConnStrRoundTrip, RandomListsSurviveWriteAndParse) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> count(0, 6);
    TestMem mem;
    for (int i = 0; i < 3000; ++i) {
        Pairs pairs(static_cast<size_t>(count(rng)));
        for (auto& [key, value] : pairs) {
            key = RandomText(rng, 8);
            value = RandomText(rng, 12);
        }
        if (!pairs.empty() && i % 5 == 0) {
            pairs.push_back(pairs.front());  // duplicate keys stay in order
        }
        std::string text = Write(pairs);
        SCOPED_TRACE(text);

        core::IArgList* list = nullptr;
        ASSERT_EQ(core::CreateArgList(nullptr, &mem, text.c_str(), &list), 0);
        EXPECT_EQ(ListPairs(list), pairs);
        for (const auto& [key, value] : pairs) {
            const char* found = list->GetArg(key.c_str());
            ASSERT_NE(found, nullptr);
            for (const auto& first : pairs) {
                if (first.first == key) {
                    EXPECT_EQ(found, first.second);
                    break;
                }
            }
        }
        list->Release();

        // The escaped form never holds a raw separator and decodes back.
        for (const auto& [key, value] : pairs) {
            std::string escaped = Escaped(value);
            EXPECT_EQ(escaped.find_first_of(";=\\"), std::string::npos);
            std::string plain(
                core::Esc2Str(escaped.data(), static_cast<uint32_t>(escaped.size()), nullptr),
                '\0');
            core::Esc2Str(escaped.data(), static_cast<uint32_t>(escaped.size()), plain.data());
            EXPECT_EQ(plain, value);
        }
    }
    EXPECT_EQ(mem.live, 0);
}

TEST(ConnStrRedact, SecretValuesAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"devtype=container;path=/x.img;password=hunter2;",
         "devtype=container;path=/x.img;password=***;"},
        {"password64=aHVudGVyMg==", "password64=***"},
        {"uncshare=//srv/s;uncusername=bob;uncpassword=pw;uncrelease=lazy",
         "uncshare=//srv/s;uncusername=bob;uncpassword=***;uncrelease=lazy"},
        {"PassWord=x", "PassWord=***"},
        {"pass@word=x;", "pass@word=***;"},  // decoded, the key is "password"
        {"password=a@sb@e;next=1", "password=***;next=1"},
        {"password=", "password=***"},
        {"password=;password=2", "password=***;password=***"},
        // Malformed strings are still masked.
        {"password=a=b;x=1", "password=***;x=1"},
        {"x=password=secret", "x=***"},
        {"a;password=s", "a;password=***"},
        {";;password=s;;", ";;password=***;;"},
        // Nothing secret: kept byte for byte.
        {"devtype=file;path=/tmp/password;size=1", "devtype=file;path=/tmp/password;size=1"},
        {"hint=my@epassword", "hint=my@epassword"},
        {"password", "password"},
        {"passwor=x;d=y", "passwor=x;d=y"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Redacted(text), expected);
        TestMem mem;
        char* copy = core::CreateRedactedConnectionString(&mem, text);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, expected);
        mem.Free(copy);
    }

    for (const char* key : {"password", "password64", "uncpassword", "UNCPASSWORD"}) {
        EXPECT_TRUE(core::IsSecretKey(key)) << key;
    }
    for (const char* key :
         std::initializer_list<const char*>{"path", "devtype", "passwd", "", nullptr}) {
        EXPECT_FALSE(core::IsSecretKey(key)) << (key != nullptr ? key : "(null)");
    }
}

TEST(ConnStrRedact, BufferProtocol) {
    const char* text = "password=abc;k=v";  // redacted: 16 characters
    uint32_t needed = 0;
    EXPECT_EQ(core::RedactConnectionString(text, nullptr, 100, &needed), kTooSmall);
    EXPECT_EQ(needed, 17u);
    char buffer[32];
    std::memset(buffer, '#', sizeof(buffer));
    needed = 0;
    EXPECT_EQ(core::RedactConnectionString(text, buffer, 16, &needed), kTooSmall);
    EXPECT_EQ(needed, 17u);
    EXPECT_EQ(buffer[0], '#');  // nothing written into a short buffer
    EXPECT_EQ(core::RedactConnectionString(text, buffer, 0, nullptr), kTooSmall);
    EXPECT_EQ(core::RedactConnectionString(text, buffer, 17, &needed), 0);
    EXPECT_STREQ(buffer, "password=***;k=v");
    EXPECT_EQ(buffer[17], '#');

    EXPECT_EQ(core::RedactConnectionString(nullptr, buffer, 1, &needed), 0);
    EXPECT_EQ(needed, 1u);
    EXPECT_STREQ(buffer, "");

    TestMem mem;
    EXPECT_EQ(core::CreateRedactedConnectionString(nullptr, text), nullptr);
    mem.failAt = 1;
    EXPECT_EQ(core::CreateRedactedConnectionString(&mem, text), nullptr);
    EXPECT_EQ(mem.live, 0);
}

// Whatever the secret holds, it never shows, and the other pairs still
// parse to what was written.
TEST(ConnStrRedact, RandomSecretsNeverShow) {
    std::mt19937 rng(7);
    const char* const secretKeys[] = {"password", "password64", "uncpassword"};
    std::uniform_int_distribution<int> count(0, 4);
    std::uniform_int_distribution<int> which(0, 2);
    TestMem mem;
    for (int i = 0; i < 1000; ++i) {
        Pairs pairs;
        Pairs expected;
        const std::string secret = "S3CR3T" + RandomText(rng, 10);
        for (int n = count(rng); n >= 0; --n) {
            std::string key = RandomText(rng, 6);
            if (core::IsSecretKey(key.c_str())) {
                continue;
            }
            std::string value = RandomText(rng, 8);
            pairs.emplace_back(key, value);
            expected.emplace_back(key, value);
            const char* secretKey = secretKeys[which(rng)];
            pairs.emplace_back(secretKey, secret);
            expected.emplace_back(secretKey, core::kRedactedValue);
        }
        std::string text = Write(pairs);
        SCOPED_TRACE(text);
        std::string redacted = Redacted(text.c_str());
        EXPECT_EQ(redacted.find("S3CR3T"), std::string::npos);

        core::IArgList* list = nullptr;
        ASSERT_EQ(core::CreateArgList(nullptr, &mem, redacted.c_str(), &list), 0);
        EXPECT_EQ(ListPairs(list), expected);
        list->Release();
    }
    EXPECT_EQ(mem.live, 0);
}

}  // namespace
