/*
 * Takes the JSON layer from text to values and back, then to files. One document, kGood, serves
 * the reading, writing and truncation tests, so a change to it must suit all three. Parse and
 * ParseFile answer nothing on failure and describe the fault in an error string, which callers may
 * leave null. The file tests work in temporary folders of their own.
 */
#include "simmac/json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/sample_machine.h"

namespace plat::json {
namespace {

// A raw string, so the escapes reach the parser untouched. It must end at the closing brace: with
// trailing space, the longest cut in the truncation test would be a complete document.
const char kGood[] = R"({
  "os": { "version": "13.6.9", "build": "22G830" },
  "sip": { "csr_active_config": 0 },
  "numbers": [0, -1, 9223372036854775807, -9223372036854775808, 1.5, -2e3, 18446744073709551616],
  "flags": [true, false, null],
  "text": "a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac\ud83d\ude00 é",
  "empty": { "a": [], "o": {} }
})";

TEST(Json, ReadsEveryKindOfValue) {
    std::string error;
    auto doc = Parse(kGood, &error);
    ASSERT_TRUE(doc) << error;
    ASSERT_TRUE(doc->IsObject());
    EXPECT_EQ(doc->keys(),
              (std::vector<std::string>{"os", "sip", "numbers", "flags", "text", "empty"}));
    EXPECT_EQ(doc->Find("os")->Find("version")->AsString(), "13.6.9");

    const Value& n = *doc->Find("numbers");
    ASSERT_EQ(n.size(), 7u);
    EXPECT_TRUE(n[0].IsInteger());
    EXPECT_EQ(n[1].AsInteger(), -1);
    EXPECT_EQ(n[2].AsInteger(), INT64_MAX);
    EXPECT_EQ(n[3].AsInteger(), INT64_MIN);
    EXPECT_FALSE(n[4].IsInteger());
    EXPECT_DOUBLE_EQ(n[4].AsDouble(), 1.5);
    EXPECT_DOUBLE_EQ(n[5].AsDouble(), -2000);
    // Too big for an integer: kept as a double.
    EXPECT_FALSE(n[6].IsInteger());
    EXPECT_DOUBLE_EQ(n[6].AsDouble(), 18446744073709551616.0);

    const Value& f = *doc->Find("flags");
    EXPECT_TRUE(f[0].AsBool());
    // IsBool is checked as well because AsBool answers false for other types too, so the next line
    // alone would prove little.
    EXPECT_TRUE(f[1].IsBool());
    EXPECT_FALSE(f[1].AsBool());
    EXPECT_TRUE(f[2].IsNull());

    EXPECT_EQ(doc->Find("text")->AsString(),
              "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3\xA9");
    EXPECT_EQ(doc->Find("empty")->Find("a")->size(), 0u);
    EXPECT_TRUE(doc->Find("empty")->Find("o")->IsObject());
}

TEST(Json, WrongTypeAccessorsAnswerNeutralValues) {
    auto doc = Parse(R"({"s": "x", "n": 3})", nullptr);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Find("s")->AsInteger(), 0);
    EXPECT_FALSE(doc->Find("s")->AsBool());
    EXPECT_EQ(doc->Find("n")->AsString(), "");
    // Lookups on the wrong type give null rather than fail: Find on a number is a null pointer,
    // and an index into an object is a null value.
    EXPECT_EQ(doc->Find("n")->Find("x"), nullptr);
    EXPECT_TRUE((*doc)[5].IsNull());
    EXPECT_EQ(doc->Find("missing"), nullptr);
}

TEST(Json, WritesWhatItReads) {
    auto doc = Parse(kGood, nullptr);
    ASSERT_TRUE(doc);
    // Two writings are compared, not the writing and kGood, whose layout and escapes need not
    // survive. Indent 0 is the compact form.
    for (int indent : {0, 2}) {
        std::string text = Write(*doc, indent);
        std::string error;
        auto again = Parse(text, &error);
        ASSERT_TRUE(again) << error << "\n" << text;
        EXPECT_EQ(Write(*again, indent), text);
    }
    // A control character has to go out as an escape, since the parser refuses it raw inside a
    // string.
    EXPECT_EQ(Write(*Parse(R"({"a":[1,"\u0001"]})", nullptr), 0), R"({"a":[1,"\u0001"]})");
}

TEST(Json, EveryCutOfADocumentIsAnError) {
    std::string text = kGood;
    for (size_t n = 0; n < text.size(); ++n) {
        std::string cut = text.substr(0, n);
        // Cuts that end in trailing space after the last brace do not exist
        // here; every proper prefix is incomplete.
        std::string error;
        EXPECT_FALSE(Parse(cut, &error)) << "prefix of " << n << " bytes parsed";
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
}

TEST(Json, BadInputIsRefusedWithItsPlace) {
    struct Case {
        const char* text;
        const char* message;
        const char* place;
    };
    // Columns count from 1 and point at the character that fails: in {"a" 1} the key takes 2 to 4,
    // the space 5, and the 1 standing where ':' belongs is 6. For a duplicate key the place is the
    // start of the second one.
    const Case cases[] = {
        {"", "ends where a value was expected", "line 1, column 1"},
        {"{\"a\" 1}", "expected ':'", "line 1, column 6"},
        {"{\"a\":1,}", "expected a key", "line 1, column 8"},
        {"[1,]", "unexpected character", "line 1, column 4"},
        {"[1 2]", "expected ',' or ']'", "line 1, column 4"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}'", "column 8"},
        {"{\"a\":1,\n \"a\":2}", "duplicate key", "line 2, column 2"},
        {"01", "leading zeros", ""},
        {"1.", "after '.'", ""},
        {"1e", "exponent", ""},
        {"-", "expected a digit", ""},
        {"1e999", "out of range", ""},
        {"tru", "unknown word", ""},
        {"nul", "unknown word", ""},
        {"\"a\nb\"", "control character", ""},
        {"\"\\x\"", "unknown escape", ""},
        {"\"\\u12zz\"", "bad hex digit", "column 6"},
        {"\"\\u12", "ends inside a \\u escape", ""},
        {"\"\\ud800\"", "without its low half", ""},
        {"\"\\ud800\\u0041\"", "without its low half", ""},
        {"\"\\udc00\"", "lone low surrogate", ""},
        {"\"\\u0000\"", "NUL", ""},
        {"\"\xC3\"", "invalid UTF-8", ""},
        {"\"\xED\xA0\x80\"", "invalid UTF-8", ""},  // an encoded surrogate
        {"\"\xC0\xAF\"", "invalid UTF-8", ""},      // overlong
        {"{} x", "after the document", "column 4"},
        {"// no comments\n1", "unexpected character", ""},
        {"'single'", "unexpected character", ""},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Parse(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " -> " << error;
        EXPECT_NE(error.find(c.place), std::string::npos)
            << c.text << " -> " << error << " at " << c.place;
    }
}

TEST(Json, NestingIsBounded) {
    std::string ok(kMaxDepth, '[');
    ok += std::string(kMaxDepth, ']');
    EXPECT_TRUE(Parse(ok, nullptr));
    // Never closed, so a parser without a depth limit would have to go through all 100000 levels;
    // the message must speak of depth, not of the text ending.
    std::string deep(100000, '[');
    std::string error;
    EXPECT_FALSE(Parse(deep, &error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

TEST(Json, FilesReportTheirPath) {
    testing::TempDir dir;
    std::string error;
    EXPECT_FALSE(ParseFile(dir / "none.json", &error));
    EXPECT_NE(error.find("none.json: cannot open"), std::string::npos) << error;

    std::ofstream(dir / "bad.json") << "{\n  \"a\": tru\n}";
    EXPECT_FALSE(ParseFile(dir / "bad.json", &error));
    EXPECT_NE(error.find("bad.json: line 2, column 8: unknown word"), std::string::npos) << error;

    // On POSIX systems a folder can be opened for reading, so a successful open is not enough.
    EXPECT_FALSE(ParseFile(dir.path(), &error)) << "a folder is not a file";

    std::ofstream(dir / "good.json") << "[1]";
    auto v = ParseFile(dir / "good.json", &error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ((*v)[0].AsInteger(), 1);
}

// A document parsed before is parsed again once its bytes change, at once,
// also when its size and times stay as they were.
TEST(Json, AFileParsedBeforeGivesItsNewValueOnceItChanges) {
    testing::TempDir dir;
    const std::string path = dir / "doc.json";
    auto put = [&](const char* text) {
        // The stream closes at the end of this statement, so the times are set after the bytes are
        // out; the other way round, the write would move them again.
        std::ofstream(path, std::ios::trunc) << text;
        struct timespec times[2] = {{0, 0}, {0, 0}};  // the same times each write
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // The second round starts from the broken text that ends the first, so a failed parse must not
    // stick either.
    for (int round = 0; round < 2; ++round) {
        put("{\"a\": 1}");
        auto v = ParseFile(path, nullptr);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->Find("a")->AsInteger(), 1);
        v = ParseFile(path, nullptr);
        ASSERT_TRUE(v) << "parsed again from what was kept";
        EXPECT_EQ(v->Find("a")->AsInteger(), 1);
        put("{\"a\": 2}");
        v = ParseFile(path, nullptr);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->Find("a")->AsInteger(), 2);
        put("{\"a\": tru");
        std::string error;
        EXPECT_FALSE(ParseFile(path, &error)) << "a document broken since is no value";
    }
}

}  // namespace
}  // namespace plat::json
