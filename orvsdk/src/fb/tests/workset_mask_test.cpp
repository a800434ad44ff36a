// Where a path lies against a mask's base, full-path masks, the component
// rules of simple masks, and the wildcard matcher against the plain
// recursive definition.
#include <gtest/gtest.h>

#include <random>

#include "fb/fb_fsobject.h"
#include "fb/fb_mask.h"

using FB::CComplexMask;
using FB::CSmartPtr;

namespace {

CSmartPtr<CComplexMask> Mask(uint8_t include, const std::string& base, const std::string& list,
                             uint8_t caseSensitive = 0) {
    CSmartPtr<CComplexMask> mask(new CComplexMask(include, caseSensitive));
    mask->SetMask(base, list);
    return mask;
}

// The matcher's definition, recursive, for small inputs only.
bool Reference(const char* p, const char* t) {
    if (*p == '\0') {
        return *t == '\0';
    }
    if (*p == '?') {
        return *t != '\0' && Reference(p + 1, t + 1);
    }
    if (*p == '*') {
        return Reference(p + 1, t) || (*t != '\0' && Reference(p, t + 1));
    }
    return *p == *t && Reference(p + 1, t + 1);
}

}  // namespace

// Only paths below the base by whole components are matched against the
// patterns. Paths that merely share the base's text, or sort after it
// byte-wise, are never selected by an include mask, and an exclude mask
// answers 1 for them.
TEST(WorksetMask, PathsArePlacedAgainstTheBaseByComponents) {
    struct Case {
        const char* base;
        const char* path;
        uint32_t include, exclude;  // answers of "*.txt" as include and exclude mask
    } cases[] = {
        {"/data/", "/data/a.txt", 1, 1},
        {"/data/", "/data/sub/a.txt", 1, 1},
        {"/data/", "/data/a.doc", 0, 0},
        // The base and the folders above it.
        {"/data/", "/data/", 1, 0},
        {"/data/", "/data", 1, 0},
        {"/data/", "/", 1, 0},
        {"/data/sub/", "/data/", 1, 0},
        // Beside the base: a byte-wise test took "/dataX/" for below (its
        // rest "a.txt" matched) and "/data/abc" for above.
        {"/data/", "/dataX/a.txt", 0, 1},
        {"/data/", "/datb/a.txt", 0, 1},
        {"/data/", "/dat", 0, 1},
        {"/data/", "/datb/", 0, 1},
        {"/data/sub/", "/data/abc", 0, 1},
        {"/data/sub/", "/data/zzz/a.txt", 0, 1},
        {"/data/sub/", "/data/subway/a.txt", 0, 1},
        // Separators of either kind, case folded.
        {"C:\\Data\\", "c:/DATA/x/y.TXT", 1, 1},
        {"C:/Data/", "C:\\Data\\y.txt", 1, 1},
        {"C:/Data/", "C:/Database/y.txt", 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Mask(1, c.base, "*.txt")->MatchPath(c.path), c.include)
            << c.base << " " << c.path;
        EXPECT_EQ(Mask(0, c.base, "*.txt")->MatchPath(c.path), c.exclude)
            << c.base << " " << c.path;
    }
    // With case, "/DATA/" is beside "/data/".
    EXPECT_EQ(Mask(1, "/data/", "*.txt", 1)->MatchPath("/DATA/a.txt"), 0u);
    EXPECT_EQ(Mask(1, "/data/", "*.txt", 1)->MatchPath("/data/a.txt"), 1u);
}

// A mask written as a full path begins with the base and is anchored there;
// a relative mask that only holds the base's text further on stays relative.
TEST(WorksetMask, FullPathMasks) {
    struct Case {
        const char* masks;
        const char* path;
        uint32_t answer;
    } cases[] = {
        {"/data/sub/*.txt", "/data/sub/a.txt", 1},
        {"/data/sub/*.txt", "/data/x/sub/a.txt", 0},
        {"  /data/sub/*.txt", "/data/sub/a.txt", 1},
        {"*.c; /data/sub/*.txt", "/data/sub/a.txt", 1},
        {"C:/DATA/SUB/*.TXT", "/data/sub/a.txt", 0},
        // "x/data/a.txt" under /data/ is the file /data/x/data/a.txt.
        {"x/data/a.txt", "/data/x/data/a.txt", 1},
        {"x/data/a.txt", "/data/a.txt", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Mask(1, "/data/", c.masks)->MatchPath(c.path), c.answer)
            << "'" << c.masks << "' on " << c.path;
    }
    EXPECT_EQ(Mask(1, "C:/Data/", "c:/data/sub/*.txt")->MatchPath("C:/Data/sub/a.txt"), 1u);
    EXPECT_EQ(Mask(1, "C:/Data/", "c:/data/sub/*.txt")->MatchPath("C:/Data/x/sub/a.txt"), 0u);
}

// Beyond the table: unanchored masks start at any depth and end at the
// path's last component; anchored ones match one for one; "*" is exactly
// one component; a trailing separator selects what lies below.
TEST(WorksetMask, ComponentRules) {
    struct Case {
        const char* masks;
        const char* path;
        uint32_t answer;
    } cases[] = {
        {"*/b", "/data/x/b", 1},         {"*/b", "/data/x/y/b", 1},
        {"a/b", "/data/a/b/c", 0},       {"a/b/c", "/data/a/a/b/c", 1},
        {"a/b/c", "/data/a/b/a/b/c", 1}, {"a/b/c", "/data/a/b/x/c", 0},
        {"/a/*", "/data/a/x", 1},        {"/a/*", "/data/a/x/y", 0},
        {"/a/*", "/data/b/a/x", 0},      {"/a/", "/data/a/x/y", 1},
        {"/a/", "/data/b/a/x", 0},       {"*.*", "/data/x/y.z", 1},
        {"y.?", "/data/x/y.z", 1},       {"y.?", "/data/x/y.zz", 0},
        {"a.b.*", "/data/a.b.c", 1},     {"*.c", "/data/src.c/", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Mask(1, "/data/", c.masks)->MatchPath(c.path), c.answer)
            << "'" << c.masks << "' on " << c.path;
    }
}

// The iterative matcher gives the recursive definition's answers.
TEST(WorksetMask, MatcherAgreesWithItsDefinition) {
    std::mt19937 random(20270102);
    const char alphabet[] = {'a', 'b', '.', '*', '?'};
    for (int round = 0; round < 20000; ++round) {
        std::string pattern, text;
        const int plen = int(random() % 7);
        const int tlen = int(random() % 9);
        for (int i = 0; i < plen; ++i) {
            pattern += alphabet[random() % 5];
        }
        for (int i = 0; i < tlen; ++i) {
            text += alphabet[random() % 3];
        }
        ASSERT_EQ(FB::libwdmatch_match(pattern.c_str(), text.c_str()) != 0,
                  Reference(pattern.c_str(), text.c_str()))
            << "'" << pattern << "' on '" << text << "'";
    }
}
