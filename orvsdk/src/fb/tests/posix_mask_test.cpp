// Path masks and how the POSIX objects test them.
#include "fb/fb_mask.h"

#include "posix_test_kit.h"

using namespace fbtest;
using FB::CComplexMask;
using FB::CSmartPtr;
using FB::String;

namespace {

// `include` is 1 for an include mask and 0 for an exclude mask. The smart pointer takes the first
// reference, as a new mask starts with none.
CSmartPtr<CComplexMask> Mask(uint8_t include, const std::string& base, const std::string& list,
                             uint8_t caseSensitive = 0) {
    CSmartPtr<CComplexMask> mask(new CComplexMask(include, caseSensitive));
    mask->SetMask(base, list);
    return mask;
}

}  // namespace

// An include mask with the base /data/, case-insensitive.
TEST(PosixMasks, IncludeMaskTable) {
    struct Case {
        const char* masks;
        const char* path;
        uint32_t answer;
    } cases[] = {
        {"*.txt", "/data/a.txt", 1},
        {"*.txt", "/data/sub/a.TXT", 1},
        {"*.txt", "/data/a.doc", 0},
        {"abc*", "/data/abc.txt", 0},
        {"abc*", "/data/abcdef", 1},
        {"*.*", "/data/README", 1},
        {"?.c, *.h", "/data/x.h", 1},
        {"docs/*.doc", "/data/x/docs/a.doc", 1},
        {"docs/*.doc", "/data/docs/sub/a.doc", 0},
        {"/data/docs/*.doc", "/data/docs/a.doc", 1},
        {"/data/docs/*.doc", "/data/x/docs/a.doc", 0},
        {"docs/", "/data/docs/a/b", 1},
        {"docs/", "/data/docs", 0},
        {"a/b", "/data/a/a/b", 1},
        {"*/b", "/data/b", 0},
        {"*.txt;", "/data/a.doc", 1},
        {"*.txt", "/data/", 1},
        {"", "/data/anything", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Mask(1, "/data/", c.masks)->MatchPath(c.path), c.answer)
            << "'" << c.masks << "' on " << c.path;
    }
    // With case: the upper-case extension no longer matches.
    EXPECT_EQ(Mask(1, "/data/", "*.txt", 1)->MatchPath("/data/a.TXT"), 0u);
    // A file as the base keeps no patterns.
    EXPECT_EQ(Mask(1, "/data/file", "*.txt")->MatchPath("/data/file"), 2u);
}

TEST(PosixMasks, ExcludeAndIncludeTogether) {
    // Empty include list, exclude *.tmp.
    CSmartPtr<CComplexMask> include = Mask(1, "/data/", "");
    CSmartPtr<CComplexMask> exclude = Mask(0, "/data/", "*.tmp");
    EXPECT_EQ(include->MatchPath("/data/x.tmp"), 2u);
    EXPECT_EQ(exclude->MatchPath("/data/x.tmp"), 1u);
    EXPECT_EQ(exclude->MatchPath("/data/x.txt"), 0u);
    // Without patterns an exclude mask answers 0, not the 2 of an include mask, so it excludes
    // nothing.
    EXPECT_EQ(Mask(0, "/data/", "")->MatchPath("/data/x"), 0u);
    // A path whose rest below the base is empty yet sorts after the base.
    EXPECT_EQ(Mask(0, "/data/", "*.tmp")->MatchPath("/datb/"), 1u);

    TempDir t;
    Sh("mkdir -p " + Quote(t / "data") + " && touch " + Quote(t / "data/x.tmp") + " " +
       Quote(t / "data/x.txt") + " " + Quote(t / "data/abc.txt"));
    const std::string base = t / "data/";
    struct Case {
        std::string includes, excludes, path;
        bool selected;
    } cases[] = {
        {"", "*.tmp", t / "data/x.tmp", false},
        {"", "*.tmp", t / "data/x.txt", true},
        {"*.txt", "a*", t / "data/abc.txt", true},  // the include mask decides
        {"*.doc", "", t / "data/x.txt", false},
    };
    for (const Case& c : cases) {
        CSmartPtr<FB::IFileSystemObject> object = Bind(c.path);
        // With an empty include list the exclude mask settles it: x.tmp is dropped and x.txt
        // stays. An include list that does not match, *.doc for x.txt, refuses the file even when
        // nothing is excluded.
        ASSERT_EQ(object->SetMasks(Mask(1, base, c.includes), Mask(0, base, c.excludes)), 0u);
        EXPECT_EQ(object->TestMask(), c.selected) << c.path;
        EXPECT_EQ((object->GetFlags() & FB::kObjExcluded) != 0, !c.selected) << c.path;
    }
    // One mask alone passes everything.
    CSmartPtr<FB::IFileSystemObject> object = Bind(t / "data/x.tmp");
    // A null mask is not the same as one with an empty list. The first case above refuses this
    // same file with an empty include list and *.tmp excluded, but here the missing partner
    // switches the test off.
    object->SetMasks(nullptr, Mask(0, base, "*.tmp"));
    EXPECT_TRUE(object->TestMask());
    object->SetMasks(Mask(1, base, "*.doc"), nullptr);
    EXPECT_TRUE(object->TestMask());

    // A listing hands its folder's masks to what it lists, unless told not to.
    CSmartPtr<FB::IFileSystemObject> folder = Bind(base);
    folder->SetMasks(Mask(1, base, ""), Mask(0, base, "*.tmp"));
    for (uint32_t flags : {0u, FB::kEnumNoMasks}) {
        CSmartPtr<FB::IFileSystemEnum> list;
        ASSERT_EQ(folder->NewEnum(flags, &list), 0u);
        std::set<std::string> excluded;
        for (;;) {
            CSmartPtr<FB::IFileSystemObject> child;
            if (list->GetNext(&child) != 0) {
                break;
            }
            // An excluded child is still listed and only carries the flag, so whoever walks the
            // listing has to check it.
            if (child->GetFlags() & FB::kObjExcluded) {
                excluded.insert(child->GetPath());
            }
        }
        EXPECT_EQ(excluded,
                  flags ? std::set<std::string>{} : std::set<std::string>{t / "data/x.tmp"});
    }
}

TEST(PosixMasks, WildcardsAndSplitting) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"", "", true},         {"", "a", false},     {"*", "", true},
        {"?", "", false},       {"a?c", "abc", true}, {"a*c", "abbbc", true},
        {"a*c", "abcd", false}, {"**x", "yyx", true}, {"*a*b*", "xaxxbx", true},
    };
    for (const Case& c : cases) {
        // The pattern must cover the whole text: a*c fails on abcd because the d is left over. A
        // star may stand for nothing, while ? needs exactly one character.
        EXPECT_EQ(FB::libwdmatch_match(c.pattern, c.text) != 0, c.match)
            << c.pattern << " / " << c.text;
    }
    // A long text with many stars answers without running out of stack.
    const std::string many(5000, '*');
    const std::string text(100000, 'a');
    EXPECT_TRUE(FB::libwdmatch_match((many + "b").c_str(), (text + "b").c_str()));
    // The text has no b, so the matcher must give up on every way to place the stars. One that
    // recursed for each star or character would go thousands of calls deep.
    EXPECT_FALSE(FB::libwdmatch_match((many + "b").c_str(), text.c_str()));

    using L = FB::StringList;
    EXPECT_EQ(FB::splitString("a//b", "/"), (L{"a", "", "b"}));
    EXPECT_EQ(FB::splitString("/a", "/"), (L{"", "a"}));
    EXPECT_EQ(FB::splitString("a/", "/"), (L{"a", ""}));
    // Empty pieces are kept at the start, middle and end, yet an empty text gives no piece at all
    // instead of one empty piece.
    EXPECT_EQ(FB::splitString("", "/"), L{});
    // The second argument is a set of separator characters, each of which splits by itself.
    EXPECT_EQ(FB::splitString("a\\b/c", "\\/"), (L{"a", "b", "c"}));
}

TEST(PosixMasks, CountedAndAnswersNoInterface) {
    // A raw pointer, so that the only references counted are those the test takes.
    CComplexMask* mask = new CComplexMask(1, 0);
    mask->AddRef();
    mask->AddRef();
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_NE(mask->QueryInterface(FB::IID_IInterfaceBase, &out), 0u);
    // The marker is never dereferenced. Its survival shows that a refused query leaves the output
    // alone, unlike the file and folder objects, which set it to null.
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    EXPECT_FALSE(mask->Release());
    // Release returns true only when the last reference goes: two AddRef calls make 2, the first
    // Release leaves 1, and this one reaches 0. The pointer must not be used after it.
    EXPECT_TRUE(mask->Release());
}
