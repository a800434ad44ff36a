/*
 * Tests the Core Foundation wrappers: property lists, strings, URLs, bookmarks, data, containers,
 * bundles, dates and preferences. Documents builds a set of values that the plistutil test writes
 * in both formats, has the tool convert, reads back and compares with the originals. The other
 * tests each build their own small inputs and check results along with edge cases such as null,
 * empty, oversized or malformed input. Files go into temporary folders, and the preference test
 * uses a test machine.
 */
#include "mcom/cf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test_machine.h"
#include "testing/tools.h"

namespace mcom {
namespace {

using namespace plat;
namespace pt = plat::testing;

// CFNumberCreate copies the number out of the pointer, so the address of a parameter will do.
CFRef<CFNumberRef> Int(int64_t v) {
    return CFRef<CFNumberRef>::Adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
}

CFRef<CFNumberRef> Real(double v) {
    return CFRef<CFNumberRef>::Adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &v));
}

CFRef<CFDataRef> Bytes(const std::string& b) {
    return CFRef<CFDataRef>::Adopt(
        CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(b.data()), CFIndex(b.size())));
}

CFRef<CFDataRef> FileData(const std::string& path) {
    return DataFromFile(FilePath(path));
}

// Turns a value into text for the failure messages of the property-list comparison.
std::string Describe(CFTypeRef v) {
    auto d = CFRef<CFStringRef>::Adopt(CFCopyDescription(v));
    return ToString(d.get());
}

// The values the property-list tools must agree on, each a document.
std::vector<std::pair<std::string, CFRef<CFTypeRef>>> Documents() {
    std::vector<std::pair<std::string, CFRef<CFTypeRef>>> docs;
    auto add = [&](const char* name, CFTypeRef v) {
        // Retained because the local owners below are released on return, while the list of
        // documents lives on.
        docs.emplace_back(name, CFRef<CFTypeRef>::Retain(v));
    };

    std::vector<CFRef<CFNumberRef>> numbers;
    // The values sit on both sides of the one-, two- and four-byte limits, plus negatives and the
    // 64-bit extremes, since the binary format stores integers in different widths.
    for (int64_t i : {int64_t(0), int64_t(1), int64_t(127), int64_t(255), int64_t(256),
                      int64_t(32767), int64_t(65535), int64_t(65536), int64_t(2147483647),
                      int64_t(4294967295ll), int64_t(4294967296ll), int64_t(-1), int64_t(-129),
                      int64_t(INT64_MIN), int64_t(INT64_MAX)}) {
        numbers.push_back(Int(i));
    }
    for (double r : {0.5, -2.25, 1e-300, 6.02214076e23, 3.141592653589793}) {
        numbers.push_back(Real(r));
    }
    std::vector<CFTypeRef> refs(numbers.begin()->get() ? numbers.size() : 0);
    for (size_t i = 0; i < numbers.size(); ++i) {
        refs[i] = numbers[i].get();
    }
    auto numberList = MakeArray(refs);
    add("numbers", numberList.get());

    // Mixes UTF-8 sequences of two, three and four bytes with plain ASCII.
    auto unicode = MakeString("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC");
    // Two of the six units lie above 0xFF, so the text cannot be stored with one byte per
    // character.
    const UniChar units[] = {'U', 0x0422, 0x0444, '-', '1', '6'};
    auto utf16 = CFRef<CFStringRef>::Adopt(CFStringCreateWithCharacters(nullptr, units, 6));
    auto date = MakeDate(725846400);  // 2024-01-01 00:00:00 UTC
    // Absolute time counts from 2001, which is 978307200 seconds after 1970, so this date lies
    // 21692800 seconds before 1970.
    auto before = MakeDate(-1000000000);
    // The literal is split so that the b of "binary" is not read as part of the hex escape. The
    // explicit length of 9, three bytes and six letters, keeps the leading NUL from ending the
    // string.
    auto data =
        Bytes(std::string("\x00\x01\xFF"
                          "binary",
                          9));
    auto emptyData = Bytes("");
    auto emptyArray = MakeArray(std::span<const CFTypeRef>());
    auto emptyDict = MakeDictionary({});
    auto emptyString = MakeString("");

    std::vector<CFRef<CFStringRef>> items;
    std::vector<CFTypeRef> itemRefs;
    // With the array itself this makes 401 objects, too many for one-byte object references in the
    // binary format.
    for (int i = 0; i < 400; ++i) {
        items.push_back(MakeString(("entry number " + std::to_string(i)).c_str()));
        itemRefs.push_back(items.back().get());
    }
    auto big = MakeArray(itemRefs);
    // Sixteen entries no longer fit the four-bit count in a binary object's marker, so the count
    // is written separately.
    auto sixteen = MakeArray(std::span<const CFTypeRef>(itemRefs.data(), 16));

    // The key is split for the same reason as the data above: b and e are hex digits.
    auto inner = MakeDictionary({{CFSTR("date"), date.get()},
                                 {CFSTR("data"), data.get()},
                                 {CFSTR("empty data"), emptyData.get()},
                                 {CFSTR("\xC3\xBC"
                                        "ber"),
                                  unicode.get()}});
    auto nestedList = MakeArray(
        {inner.get(), emptyArray.get(), emptyDict.get(), kCFBooleanTrue, kCFBooleanFalse});
    // The inner dictionary appears twice, directly and within the list, and an empty string serves
    // as both key and value.
    auto nested = MakeDictionary({{CFSTR("list"), nestedList.get()},
                                  {CFSTR("inner"), inner.get()},
                                  {CFSTR("before 1970"), before.get()},
                                  {CFSTR("utf16"), utf16.get()},
                                  {CFSTR(""), emptyString.get()},
                                  {CFSTR("sixteen"), sixteen.get()}});
    // More than 65535 objects and bytes: four-byte references and offsets.
    std::vector<CFRef<CFNumberRef>> many;
    std::vector<CFTypeRef> manyRefs;
    for (int64_t i = 0; i < 70000; ++i) {
        // The factor keeps all the numbers distinct, so a writer that merges equal values still
        // has 70000 objects. The largest, 554322081, fits in four bytes.
        many.push_back(Int(i * 7919));
        manyRefs.push_back(many.back().get());
    }
    auto huge = MakeArray(manyRefs);
    add("70000 numbers", huge.get());
    add("nested", nested.get());
    add("big array", big.get());
    add("empty dict", emptyDict.get());
    add("empty array", emptyArray.get());
    add("unicode", unicode.get());
    add("date", date.get());
    add("data", data.get());
    add("true", kCFBooleanTrue);
    return docs;
}

// Built from pointer and length, since the binary format contains NUL bytes.
bool WriteAll(const std::string& path, CFDataRef data) {
    return pt::WriteFile(
        path, std::string(reinterpret_cast<const char*>(BytePtr(data)), size_t(Length(data))));
}

// Each document goes from our writer through the tool to our reader, in both directions. A value
// that both of our sides got wrong in the same way would pass a plain round trip; the tool in
// between exposes it.
TEST(PropertyListTools, PlistutilAgreesWithBothFormats) {
    ORV_REQUIRE_TOOL("plistutil");
    pt::TempDir dir;
    for (const auto& [name, value] : Documents()) {
        SCOPED_TRACE(name);
        auto xml = SerializePropertyList(value.get(), kCFPropertyListXMLFormat_v1_0);
        auto bin = SerializePropertyList(value.get(), kCFPropertyListBinaryFormat_v1_0);
        ASSERT_TRUE(xml && bin);
        ASSERT_TRUE(WriteAll(dir / "ours.xml", xml.get()));
        ASSERT_TRUE(WriteAll(dir / "ours.bin", bin.get()));
        // Each of ours converted by the tool into the other format.
        std::string out;
        ASSERT_EQ(pt::RunShell("plistutil -i " + pt::Quote(dir / "ours.xml") + " -o " +
                                   pt::Quote(dir / "tool.bin") + " -f bin",
                               &out),
                  0)
            << out;
        ASSERT_EQ(pt::RunShell("plistutil -i " + pt::Quote(dir / "ours.bin") + " -o " +
                                   pt::Quote(dir / "tool.xml") + " -f xml",
                               &out),
                  0)
            << out;
        for (const char* made : {"tool.bin", "tool.xml"}) {
            auto back = ParsePropertyList(FileData(dir / made).get());
            ASSERT_TRUE(back) << made << ": " << pt::ReadFile(dir / made).substr(0, 400);
            // Compared by value and not by bytes, as two writers may lay out the same list
            // differently.
            EXPECT_TRUE(CFEqual(back.get(), value.get()))
                << made << "\nread " << Describe(back.get()).substr(0, 2000) << "\nwanted "
                << Describe(value.get()).substr(0, 2000);
        }
        // The tool's binary form of ours is read as ours is, and the other way.
        ASSERT_EQ(pt::RunShell("plistutil -i " + pt::Quote(dir / "tool.bin") + " -o " +
                                   pt::Quote(dir / "again.xml") + " -f xml",
                               &out),
                  0)
            << out;
        // This document has passed through the tool twice, first from our XML to binary and then
        // back to XML.
        auto again = ParsePropertyList(FileData(dir / "again.xml").get());
        EXPECT_TRUE(CFEqual(again.get(), value.get()));
    }
}

TEST(PropertyListWrappers, ParseAndSerialise) {
    EXPECT_FALSE(ParsePropertyList(Bytes("not a list").get()));
    EXPECT_FALSE(ParsePropertyList(nullptr));
    // A binary header with nothing behind it must be refused and not read past its end.
    EXPECT_FALSE(ParsePropertyList(Bytes("bplist00").get()));
    EXPECT_FALSE(SerializePropertyList(nullptr, kCFPropertyListBinaryFormat_v1_0));
    // The OpenStep format can be read but not written, so even a plain string yields no data.
    EXPECT_FALSE(SerializePropertyList(CFSTR("x"), kCFPropertyListOpenStepFormat));
}

TEST(StringWrappers, ConvertWithAndWithoutACPointer) {
    // The last two units are a surrogate pair, one character. In UTF-8 the text takes 4 bytes for
    // "disk", 2 for the accented letter and 4 for the pair: 10 in all.
    const UniChar units[] = {'d', 'i', 's', 'k', 0xE9, 0xD83D, 0xDE00};
    auto utf16 = CFRef<CFStringRef>::Adopt(CFStringCreateWithCharacters(nullptr, units, 7));
    // Makes sure that the string offers no direct pointer, so ToString has to take its converting
    // path.
    ASSERT_EQ(CFStringGetCStringPtr(utf16.get(), kCFStringEncodingUTF8), nullptr);
    std::string text = ToString(utf16.get());
    EXPECT_EQ(text, "disk\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(text.size(), 10u) << "no NUL inside";
    // Latin-1 can hold the accented letter but not the pair, so the result ends before it.
    EXPECT_EQ(ToString(utf16.get(), kCFStringEncodingISOLatin1), "disk\xE9");

    auto euro = MakeString("\xE2\x82\xAC");
    EXPECT_EQ(ToString(euro.get(), kCFStringEncodingASCII), "") << "nothing converts";
    auto plain = MakeString("disk2s1");
    EXPECT_EQ(ToString(plain.get()), "disk2s1");
    EXPECT_EQ(ToString(plain.get(), kCFStringEncodingASCII), "disk2s1");
    EXPECT_EQ(ToString(nullptr), "");
    // The first is a two-byte sequence cut short, the second encodes a lone surrogate. Neither is
    // valid UTF-8, so no string is made.
    EXPECT_FALSE(MakeString("\xC3"));
    EXPECT_FALSE(MakeString("\xED\xA0\x80"));
}

TEST(UrlWrappers, PathsAndTheLimit) {
    // With the slash this is 1023 bytes, or 1024 with the closing NUL. One more letter is over the
    // limit and gives no URL, which in turn gives no path.
    std::string fits = "/" + std::string(1022, 'p');
    auto ok = MakeURL(fits, false);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ToFilePath(ok.get()).has_value());
    EXPECT_EQ(ToFilePath(ok.get())->string(), fits);
    auto over = MakeURL(fits + "p", false);
    EXPECT_FALSE(over);
    EXPECT_FALSE(ToFilePath(over.get()).has_value());

    auto dir = MakeDirectoryURL(FilePath("/Volumes/Untitled 1"));
    EXPECT_TRUE(CFURLHasDirectoryPath(dir.get()));
    // The URL form ends in a slash and escapes the space; the path forms below have neither.
    EXPECT_EQ(ToString(CFURLGetString(dir.get())), "file:///Volumes/Untitled%201/");
    EXPECT_EQ(ToString(CopyPOSIXPath(dir.get()).get()), "/Volumes/Untitled 1");
    EXPECT_EQ(ToFilePath(dir.get())->string(), "/Volumes/Untitled 1");

    char cwd[1024];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    auto rel = MakeURL(FilePath("a/b"), false);
    // With true the relative path is resolved against the working directory, with false it comes
    // back as it was given.
    EXPECT_EQ(ToFilePath(rel.get(), true)->string(), std::string(cwd) + "/a/b");
    EXPECT_EQ(ToFilePath(rel.get(), false)->string(), "a/b");
    EXPECT_EQ(ToString(CopyPOSIXPath(rel.get()).get()), "a/b");

    auto web =
        CFRef<CFURLRef>::Adopt(CFURLCreateWithString(nullptr, CFSTR("https://h/x"), nullptr));
    // A web address is no file URL, so it has no path here.
    EXPECT_FALSE(ToFilePath(web.get()).has_value());
    // The length is the C text's: the path ends at its first NUL.
    EXPECT_EQ(ToFilePath(MakeURL(std::string("/x\0y", 4), false).get())->string(), "/x");
}

TEST(UrlWrappers, Bookmarks) {
    pt::TempDir dir;
    ASSERT_TRUE(pt::WriteFile(dir / "file", "x"));
    auto url = MakeURL(dir / "file", false);
    auto mark = CreateBookmark(url.get());
    ASSERT_TRUE(mark);
    // Starts as true, so the later check shows that resolving really cleared it.
    Boolean stale = true;
    auto found = CFRef<CFURLRef>::Adopt(CFURLCreateByResolvingBookmarkData(
        nullptr, mark.get(), 0, nullptr, nullptr, &stale, nullptr));
    EXPECT_EQ(ToFilePath(found.get())->string(), dir / "file");
    EXPECT_FALSE(stale);

    auto base = MakeDirectoryURL(FilePath(dir.path()));
    // The original file still exists when this bookmark is resolved against another folder.
    // Finding the namesake there proves that the bookmark follows the base it is given and not the
    // old absolute path.
    auto minimal = CreateMinimalBookmark(url.get(), base.get());
    ASSERT_TRUE(minimal.has_value());
    pt::TempDir moved;
    ASSERT_TRUE(pt::WriteFile(moved / "file", "y"));
    auto elsewhere = MakeDirectoryURL(FilePath(moved.path()));
    auto again = CFRef<CFURLRef>::Adopt(CFURLCreateByResolvingBookmarkData(
        nullptr, minimal->get(), 0, elsewhere.get(), nullptr, &stale, nullptr));
    EXPECT_EQ(ToFilePath(again.get())->string(), moved / "file") << "found below the new base";

    auto missing = MakeURL(dir / "none", false);
    // A bookmark needs an existing file; the URL alone is not enough.
    EXPECT_FALSE(CreateBookmark(missing.get()));
    EXPECT_FALSE(CreateMinimalBookmark(missing.get()).has_value());
}

TEST(DataWrappers, WholeFilesAndShortReads) {
    pt::TempDir dir;
    std::string content(100000, 'z');
    // The NUL shows that the data's length comes from the file and not from a string scan.
    content[5] = '\0';
    ASSERT_TRUE(pt::WriteFile(dir / "f", content));
    auto data = FileData(dir / "f");
    ASSERT_TRUE(data);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(BytePtr(data.get())), size_t(Length(data.get()))),
        content);
    uint8_t two[2];
    // The range starts at offset 4 and takes two bytes, the last z before the NUL and the NUL
    // itself.
    CopyBytes(data.get(), CFRangeMake(4, 2), two);
    EXPECT_EQ(two[0], 'z');
    EXPECT_EQ(two[1], 0);

    ASSERT_TRUE(pt::WriteFile(dir / "empty", ""));
    auto empty = FileData(dir / "empty");
    // An empty file gives an object of length 0, unlike a missing file, which gives null.
    ASSERT_TRUE(empty);
    EXPECT_EQ(Length(empty.get()), 0);
    EXPECT_FALSE(FileData(dir / "missing"));
    EXPECT_FALSE(FileData(dir.path())) << "a folder cannot be read";

    // sysfs answers a size of a page and a shorter text: a short read.
    bool tried = false;
    for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled",
                             "/sys/devices/system/cpu/online", "/sys/kernel/profiling"}) {
        struct stat st {};
        // Other kernels may lack a file or report another size, so a path counts when its size is
        // 4096 and it can be read.
        if (::stat(path, &st) != 0 || st.st_size != 4096 || ::access(path, R_OK) != 0) {
            continue;
        }
        tried = true;
        EXPECT_FALSE(FileData(path)) << path;
    }
    if (!tried) {
        GTEST_SKIP() << "no sysfs file to read short";
    }
}

TEST(DataWrappers, NoCopyData) {
    static const uint8_t kept[] = {1, 2, 3};
    // The null allocator means that the bytes are never freed by the data object. They must
    // outlive it, which the static array does; the equal pointer shows that nothing was copied.
    auto d = MakeDataNoCopy(kept, 3, kCFAllocatorNull);
    EXPECT_EQ(BytePtr(d.get()), kept);
    EXPECT_EQ(Length(d.get()), 3);
}

TEST(ContainerWrappers, DictionariesAndArrays) {
    auto none = MakeDictionary(std::span<const CFPair>());
    ASSERT_TRUE(none) << "zero pairs give a valid empty dictionary";
    EXPECT_EQ(CFDictionaryGetCount(none.get()), 0);

    auto one = Int(1);
    auto d = MakeDictionary({{CFSTR("a"), one.get()}, {CFSTR("b"), kCFBooleanTrue}});
    EXPECT_EQ(CFDictionaryGetCount(d.get()), 2);
    int seen = 0;
    ForEach(d.get(), [&](CFTypeRef key, CFTypeRef value) {
        ++seen;
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d.get(), key), value));
    });
    EXPECT_EQ(seen, 2);
    auto m = MutableCopy(d.get());
    SetValue(m.get(), CFSTR("c"), CFSTR("x"));
    RemoveValue(m.get(), CFSTR("a"));
    // Two entries, one added and one removed, make two again.
    EXPECT_EQ(CFDictionaryGetCount(m.get()), 2);
    EXPECT_EQ(CFDictionaryGetCount(d.get()), 2) << "the copy is its own";
    auto fresh = MakeMutableDictionary();
    SetValue(fresh.get(), CFSTR("k"), CFSTR("v"));
    EXPECT_EQ(CFDictionaryGetCount(fresh.get()), 1);

    auto a = MakeArray({CFSTR("x"), CFSTR("y")});
    EXPECT_EQ(Count(a.get()), 2);
    EXPECT_TRUE(Contains(a.get(), CFSTR("y")));
    EXPECT_FALSE(Contains(a.get(), CFSTR("z")));
    auto ma = MutableCopy(a.get());
    // From x, y the first insert gives z, x, y. Index 3 equals the count and so appends, giving z,
    // x, y, end. Index 9 lies past the count of 4 and is ignored.
    InsertAt(ma.get(), 0, CFSTR("z"));
    InsertAt(ma.get(), 3, CFSTR("end"));
    InsertAt(ma.get(), 9, CFSTR("past"));
    EXPECT_EQ(Count(ma.get()), 4);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(ma.get(), 0), CFSTR("z")));
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(ma.get(), 3), CFSTR("end")));
    EXPECT_EQ(Count(a.get()), 2);
}

TEST(BundleWrappers, MainBundleIsRetained) {
    // The system keeps ownership of the main bundle, so the wrapper must hold a reference of its
    // own for the CFRef to release.
    auto main = MainBundle();
    ASSERT_TRUE(main);
    auto info = InfoDictionary(main.get());
    EXPECT_TRUE(info);
    auto exe = CopyExecutableURL(main.get());
    char self[4096] = {};
    // readlink writes no closing NUL; the zeroed buffer with one byte held back supplies it.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(ToFilePath(exe.get())->string(), self);
    auto url = CopyBundleURL(main.get());
    auto again = MakeBundle(url.get());
    EXPECT_TRUE(again);
    EXPECT_FALSE(MakeBundle(nullptr));
}

TEST(DateWrappers, UnixTime) {
    // Zero is the start of 2001 in UTC, hence the 978307200 seconds to the Unix epoch.
    auto d = MakeDate(0);
    EXPECT_EQ(AbsoluteTime(d.get()), 0);
    EXPECT_EQ(UnixTime(d.get()), 978307200.0);
    // Both sums are exact in a double, so comparing for strict equality is sound.
    auto later = MakeDate(-978307200.0 + 1.5);
    EXPECT_EQ(UnixTime(later.get()), 1.5);
}

TEST(PreferenceWrappers, BooleanTable) {
    pt::TestMachine mac;
    // The file name has to match the application identifier that is passed to the lookups below.
    mac.WriteFile("root/Users/admin/Library/Preferences/com.example.mcom.plist",
                  R"(<plist><dict>
<key>on</key><true/><key>off</key><false/><key>one</key><integer>1</integer>
<key>zero</key><integer>0</integer><key>yes</key><string>YES</string>
<key>no</key><string>no</string><key>text</key><string>sometimes</string>
<key>data</key><data>AA==</data>
</dict></plist>)");
    auto app = MakeString("com.example.mcom");
    struct Case {
        const char* key;
        Optional<bool> want;
    };
    // Booleans, integers and the strings YES and no convert. Other text, data and an unset key
    // give no value, which a caller can tell apart from false.
    const Case cases[] = {
        {"on", true},           {"off", false},         {"one", true},
        {"zero", false},        {"yes", true},          {"no", false},
        {"text", std::nullopt}, {"data", std::nullopt}, {"unset", std::nullopt},
    };
    for (const Case& c : cases) {
        auto key = MakeString(c.key);
        EXPECT_EQ(BooleanPreference(key.get(), app.get()), c.want) << c.key;
    }
    // A text that is no boolean is still returned as it is by the untyped lookup.
    EXPECT_TRUE(CFEqual(PreferenceValue(CFSTR("text"), app.get()).get(), CFSTR("sometimes")));
    EXPECT_FALSE(PreferenceValue(CFSTR("unset"), app.get()));
}

}  // namespace
}  // namespace mcom
