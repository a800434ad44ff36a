/*
 * Checks CFURL and CFDate: building URLs from paths and from text, resolving them against a base,
 * turning them back into paths, and describing dates. FromPath and FromText create the URLs,
 * FsPath asks for the file-system form, and Taken reads and releases the string of a Copy call. A
 * URL keeps its own text and its base apart, so several tests ask both for the text as given and
 * for the resolved form. Table-driven tests name the failing case in their output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "cf/cf.h"

namespace plat {
namespace {

// Releases a created value at the end of a scope.
template <class T>
struct Owned {
    // Adopts the reference of a newly created value. Keeping the type T spares the tests the casts
    // that a plain CFTypeRef would need.
    explicit Owned(T r) : ref(r) {}
    ~Owned() { CFRelease(ref); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T get() const { return ref; }
    T ref;
};

// Passes the length along instead of relying on a NUL, and returns a string the caller owns.
CFStringRef Str(const std::string& s) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(s.data()),
                                   CFIndex(s.size()), kCFStringEncodingUTF8, false);
}

std::string Text(CFStringRef s) {
    const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    return p ? p : "(null)";
}

// For results of Copy calls. The text is copied out before the release; a string from a Get call
// belongs to its URL and goes through Text instead.
std::string Taken(CFStringRef s) {
    std::string t = s ? Text(s) : "(null)";
    CFRelease(s);
    return t;
}

// The caller owns the result, which is null when the path is refused. The length is passed, so a
// NUL inside the path reaches the check for it.
CFURLRef FromPath(const std::string& path, bool dir) {
    return CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), CFIndex(path.size()), dir);
}

CFURLRef FromText(const std::string& text, CFURLRef base = nullptr) {
    // Released on return, so the URL must not depend on this reference.
    Owned s(Str(text));
    return CFURLCreateWithString(nullptr, s.get(), base);
}

// With resolve set, the path is completed from the base; without it, the URL's own part is
// returned. The buffer holds the longest path allowed, 1023 bytes and the NUL, so "(none)" means
// that the URL has no path to give, not that the room ran out.
std::string FsPath(CFURLRef url, bool resolve) {
    uint8_t buf[1024];
    if (!CFURLGetFileSystemRepresentation(url, resolve, buf, sizeof buf)) {
        return "(none)";
    }
    return reinterpret_cast<const char*>(buf);
}

TEST(CfUrl, FileUrlsOfAbsolutePaths) {
    struct Case {
        const char* path;
        bool dir;
        const char* text;
        const char* fs;
        bool hasDir;
        const char* last;
    };
    // A directory gets one trailing '/' in its text, whether or not the path had it, and loses it
    // again in the file-system form, except for the root. Characters with a meaning in URLs are
    // escaped, such as '%' to %25 and '#' to %23, while ':', ';' and '=' stay as they are.
    const Case cases[] = {
        {"/tmp/a b", false, "file:///tmp/a%20b", "/tmp/a b", false, "a b"},
        {"/tmp/dir", true, "file:///tmp/dir/", "/tmp/dir", true, "dir"},
        {"/tmp/dir/", true, "file:///tmp/dir/", "/tmp/dir", true, "dir"},
        {"/", true, "file:///", "/", true, "/"},
        {"/x/\xC3\xA9%#?[]", false, "file:///x/%C3%A9%25%23%3F%5B%5D", "/x/\xC3\xA9%#?[]", false,
         "\xC3\xA9%#?[]"},
        {"/a:b/c;d=e", false, "file:///a:b/c;d=e", "/a:b/c;d=e", false, "c;d=e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Owned url(FromPath(c.path, c.dir));
        ASSERT_NE(url.get(), nullptr);
        EXPECT_EQ(CFGetTypeID(url.get()), CFURLGetTypeID());
        EXPECT_EQ(Text(CFURLGetString(url.get())), c.text);
        EXPECT_EQ(CFURLGetBaseURL(url.get()), nullptr);
        EXPECT_EQ(FsPath(url.get(), true), c.fs);
        EXPECT_EQ(FsPath(url.get(), false), c.fs);
        EXPECT_EQ(Taken(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle)), c.fs);
        EXPECT_EQ(bool(CFURLHasDirectoryPath(url.get())), c.hasDir);
        EXPECT_EQ(Taken(CFURLCopyLastPathComponent(url.get())), c.last);

        // The same path as a string, and the text read back, make equal URLs.
        Owned path(Str(c.path));
        Owned same(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, c.dir));
        EXPECT_TRUE(CFEqual(url.get(), same.get()));
        EXPECT_EQ(CFHash(url.get()), CFHash(same.get()));
        Owned parsed(FromText(c.text));
        EXPECT_TRUE(CFEqual(url.get(), parsed.get()));
        EXPECT_EQ(Taken(CFCopyDescription(url.get())), c.text);
    }
    EXPECT_EQ(FromPath("", false), nullptr);
    // The explicit length of 4 keeps the part after the NUL; without it the path would be just
    // "/a", which is valid.
    EXPECT_EQ(FromPath(std::string("/a\0b", 4), false), nullptr) << "a NUL inside";
}

TEST(CfUrl, RelativePathsAreRelativeToTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    Owned url(FromPath("sub/file", false));
    ASSERT_NE(url.get(), nullptr);
    // The base belongs to the URL, so it is not released here.
    CFURLRef base = CFURLGetBaseURL(url.get());
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(CFURLHasDirectoryPath(base));
    EXPECT_EQ(FsPath(base, true), cwd);
    EXPECT_EQ(Text(CFURLGetString(url.get())), "sub/file");
    EXPECT_EQ(FsPath(url.get(), false), "sub/file");
    // The relative text resolves against the directory that was current when the URL was made,
    // which the base records.
    EXPECT_EQ(FsPath(url.get(), true), std::string(cwd) + "/sub/file");
    EXPECT_EQ(Taken(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle)), "sub/file");

    Owned abs(CFURLCopyAbsoluteURL(url.get()));
    // The absolute form carries the whole path itself, so it needs no base, and even the
    // unresolved path is complete.
    EXPECT_EQ(CFURLGetBaseURL(abs.get()), nullptr);
    EXPECT_EQ(FsPath(abs.get(), false), std::string(cwd) + "/sub/file");

    // A ':' in the first segment must not read as a scheme.
    Owned colon(FromPath("a:b", false));
    EXPECT_EQ(Text(CFURLGetString(colon.get())), "a%3Ab");
    EXPECT_EQ(FsPath(colon.get(), false), "a:b");
}

TEST(CfUrl, PathsKeepTheMacLimit) {
    std::string fits = "/" + std::string(1022, 'a');  // 1023 bytes and the NUL
    std::string over = fits + "b";
    Owned ok(FromPath(fits, false));
    ASSERT_NE(ok.get(), nullptr);
    EXPECT_EQ(FsPath(ok.get(), true), fits);
    EXPECT_EQ(FromPath(over, false), nullptr);
    Owned overText(Str(over));
    EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, overText.get(), kCFURLPOSIXPathStyle, false),
              nullptr);
    EXPECT_EQ(FromText("file://" + over), nullptr);

    // A directory's trailing '/' is not part of the file-system path.
    Owned dir(FromPath(fits, true));
    // The URL text ends in '/', but the path without it is still 1023 bytes and within the limit.
    EXPECT_NE(dir.get(), nullptr);

    // Appending past the limit gives no URL; a buffer too small gives false.
    Owned b(Str("b"));
    EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(nullptr, ok.get(), b.get(), false), nullptr);
    uint8_t small[8];
    // 8 characters and the NUL need 9 bytes, one too many for the buffer. The failed call leaves
    // an empty string. The path below is one shorter and fits exactly.
    Owned shortUrl(FromPath("/1234567", false));
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(shortUrl.get(), true, small, sizeof small));
    EXPECT_EQ(small[0], 0);
    Owned shorter(FromPath("/123456", false));
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(shorter.get(), true, small, sizeof small));
}

TEST(CfUrl, TextsAreParsedStrictlyAndResolvedAgainstTheBase) {
    // Refused are a raw space, a raw non-ASCII byte, a '%' without two hex digits after it, a
    // second '#', a quote and angle brackets. The parser does not escape them on the caller's
    // behalf.
    for (const char* bad : {"file:///a b", "http://h/\xC3\xA9", "file:///%zz", "file:///%4",
                            "http://h/a#b#c", "a\"b", "a<b>"}) {
        EXPECT_EQ(FromText(bad), nullptr) << bad;
    }
    // RFC 3986, section 5.4, with the base given there.
    Owned base(FromText("http://a/b/c/d;p?q"));
    ASSERT_NE(base.get(), nullptr);
    struct Case {
        const char* ref;
        const char* whole;
    };
    const Case cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"", "http://a/b/c/d;p?q"},
        {"..", "http://a/b/"},
        {"../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g:h", "g:h"},
    };
    for (const Case& c : cases) {
        Owned ref(FromText(c.ref, base.get()));
        ASSERT_NE(ref.get(), nullptr) << c.ref;
        Owned abs(CFURLCopyAbsoluteURL(ref.get()));
        EXPECT_EQ(Text(CFURLGetString(abs.get())), c.whole) << c.ref;
    }
    EXPECT_EQ(FsPath(base.get(), true), "(none)") << "not a file URL";

    Owned dir(FromPath("/base/dir", true));
    Owned file(FromText("x%20y/z", dir.get()));
    // The very same base object is handed back, so comparing pointers works.
    EXPECT_EQ(CFURLGetBaseURL(file.get()), dir.get());
    EXPECT_EQ(FsPath(file.get(), true), "/base/dir/x y/z");
    EXPECT_EQ(FsPath(file.get(), false), "x y/z");
    Owned other(FromText("x%20y/z"));
    // Both have the text "x%20y/z", but one has a base and the other has none.
    EXPECT_FALSE(CFEqual(file.get(), other.get())) << "the base is part of the URL";
    EXPECT_EQ(Taken(CFCopyDescription(file.get())), "x%20y/z -- file:///base/dir/");

    Owned host(FromText("file://server/share/f"));
    // A file URL that names another host has no local path; an empty host or "localhost" does.
    EXPECT_EQ(FsPath(host.get(), true), "(none)");
    Owned local(FromText("file://localhost/share/f"));
    EXPECT_EQ(FsPath(local.get(), true), "/share/f");
    Owned nul(FromText("file:///a%00b"));
    // The text itself is accepted, but %00 would decode to a NUL, which a C path cannot hold.
    EXPECT_EQ(FsPath(nul.get(), true), "(none)");
}

TEST(CfUrl, AppendingPathComponents) {
    Owned dir(FromPath("/Volumes/Disk", true));
    Owned name(Str("a b"));
    Owned file(CFURLCreateCopyAppendingPathComponent(nullptr, dir.get(), name.get(), false));
    EXPECT_EQ(Text(CFURLGetString(file.get())), "file:///Volumes/Disk/a%20b");
    // The parent was made as a file and has no trailing '/', so appending has to add the
    // separator. The last argument makes the result a directory and adds the '/' at its end.
    Owned sub(CFURLCreateCopyAppendingPathComponent(nullptr, file.get(), name.get(), true));
    EXPECT_EQ(Text(CFURLGetString(sub.get())), "file:///Volumes/Disk/a%20b/a%20b/");
    EXPECT_TRUE(CFURLHasDirectoryPath(sub.get()));
    EXPECT_EQ(Taken(CFURLCopyLastPathComponent(sub.get())), "a b");
}

TEST(CfDate, TimesAndDescriptions) {
    Owned epoch(CFDateCreate(nullptr, 0));
    EXPECT_EQ(CFGetTypeID(epoch.get()), CFDateGetTypeID());
    EXPECT_NE(CFDateGetTypeID(), CFURLGetTypeID());
    EXPECT_EQ(CFDateGetAbsoluteTime(epoch.get()), 0);
    EXPECT_EQ(Taken(CFCopyDescription(epoch.get())), "2001-01-01 00:00:00 +0000");
    // Half a second before 1970 must be rounded down to 23:59:59. Cutting the fraction off towards
    // zero would show midnight of the next day.
    Owned before(CFDateCreate(nullptr, -kCFAbsoluteTimeIntervalSince1970 - 0.5));
    EXPECT_EQ(Taken(CFCopyDescription(before.get())), "1969-12-31 23:59:59 +0000");
    Owned later(CFDateCreate(nullptr, 86400.25));
    Owned same(CFDateCreate(nullptr, 86400.25));
    EXPECT_TRUE(CFEqual(later.get(), same.get()));
    EXPECT_EQ(CFHash(later.get()), CFHash(same.get()));
    EXPECT_FALSE(CFEqual(later.get(), epoch.get()));
    // A null date gives 0, the same value as the epoch date above, so the result alone does not
    // tell the two apart.
    EXPECT_EQ(CFDateGetAbsoluteTime(nullptr), 0);

    double now = double(std::time(nullptr)) - kCFAbsoluteTimeIntervalSince1970;
    // std::time counts whole seconds and the two clocks are read one after the other, so the check
    // allows a difference of 2 seconds.
    EXPECT_NEAR(CFAbsoluteTimeGetCurrent(), now, 2.0);
}

}  // namespace
}  // namespace plat
