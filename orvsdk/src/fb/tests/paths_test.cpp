// Path kinds, volume parts, components, network forms, credential scrubbing
// and restore targets.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fbpath.h"

namespace FB {
namespace {

struct KindCase {
    const char* path;
    uint32_t kind;
    const char* handlerPath;  // null: no handler
    const char* volumeSpec;
    const char* relativePath;
    bool isRoot;
    bool isDirectory;
};

const char kVoz1[] = "voz://disk0.part1.partlog0.primaryno";

// Every path kind with the parse it gives.
const KindCase kKinds[] = {
    {"C:", FB_PATH_DRIVE, "C:/", "C:", "/", true, true},
    {"C:\\dir\\f", FB_PATH_DRIVE, "C:\\dir\\f", "C:", "\\dir\\f", false, false},
    {"d:\\", FB_PATH_DRIVE, "d:\\", "d:", "\\", true, true},
    {"/", FB_PATH_UNIX, "/", "", "/", true, true},
    {"/a/b/", FB_PATH_UNIX, "/a/b/", "", "/a/b/", false, true},
    {"/a", FB_PATH_UNIX, "/a", "", "/a", false, false},
    // A separator first is never a drive.
    {"/:x", FB_PATH_UNIX, "/:x", "", "/:x", false, false},
    {"disk0.part1.partlog0.primaryno", FB_PATH_VOZD, kVoz1, kVoz1, "/", true, true},
    {"voz://disk0.part2.partlog0.primaryyes/a", FB_PATH_VOZD,
     "voz://disk0.part2.partlog0.primaryyes/a", "voz://disk0.part2.partlog0.primaryyes", "/a",
     false, false},
    {"Voz://disk12.part3.partlog4.primaryyes/", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
    {"VOZ://disk0.part1.partlog0.primaryyes/x", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
    {"disk0.part1.partlog0.primary", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
    {"disk-1.part1.partlog0.primaryyes", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
    {"disk99999999999.part1.partlog0.primaryyes", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
    {"\\\\srv\\share\\x", FB_PATH_UNC, "\\\\srv\\share\\x", "\\\\srv", "\\share\\x", false, false},
    {"\\\\srv", FB_PATH_UNC, "\\\\srv", "\\\\srv", "/", true, true},
    {"ftp://u:p@host:21/dir/", FB_PATH_FTP, "ftp://u:p@host:21/dir/", "ftp://u:p@host:21", "/dir/",
     false, true},
    {"FTP://h/x", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
    {"sftp://h/d/?pub=*a/*", FB_PATH_SFTP, "sftp://h/d/?pub=*a/*", "sftp://h", "/d/?pub=*a/*",
     false, true},
    {"sftp://h/d?x/", FB_PATH_SFTP, "sftp://h/d?x/", "sftp://h", "/d?x/", false, false},
    {"relative/x", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
    {"", FB_PATH_UNKNOWN, nullptr, "", "", false, false},
};

TEST(FbPathKinds, TableOfPaths) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CPathRunTimeHelper::GetFSType(c.path), c.kind);
        EXPECT_EQ(CPathRunTimeHelper::IsVOZDPath(c.path), c.kind == FB_PATH_VOZD);
        CPathRunTimeHelper* h = CPathRunTimeHelper::GetPathHandler(c.path);
        FB_PATH_INFO info;
        bool parsed = FBPathParse(c.path, &info);
        if (!c.handlerPath) {
            EXPECT_EQ(h, nullptr);
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->GetFSType(), c.kind);
        EXPECT_EQ(h->CurrentPath(), c.handlerPath);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.volumeSpec, c.volumeSpec);
        EXPECT_EQ(info.relativePath, c.relativePath);
        EXPECT_EQ(info.isRoot != 0, c.isRoot);
        EXPECT_EQ(info.isDirectory != 0, c.isDirectory);
    }
}

TEST(FbPathKinds, ParseRefusesAWrongStamp) {
    for (uint32_t stamp : {0u, 57u, 59u}) {
        FB_PATH_INFO info;
        info.size = stamp;
        EXPECT_FALSE(FBPathParse("/a", &info)) << stamp;
    }
    EXPECT_FALSE(FBPathParse("/a", nullptr));
}

// Handlers are keyed by the whole volume part: a path that only shares its
// first bytes with a volume path is not one, and two volumes never share.
TEST(FbPathCache, KeyedByTheWholeVolumePart) {
    g_CFSTypeCache.AddUser();
    ASSERT_NE(CPathRunTimeHelper::GetPathHandler("disk0.part1.partlog0.primaryyes"), nullptr);
    EXPECT_EQ(CPathRunTimeHelper::GetPathHandler("disk0x"), nullptr);
    FB_PATH_INFO info;
    EXPECT_FALSE(FBPathParse("disk0x", &info));

    CPathRunTimeHelper* a =
        CPathRunTimeHelper::GetPathHandler("voz://disk0.part1.partlog0.primaryyes/a");
    CPathRunTimeHelper* b =
        CPathRunTimeHelper::GetPathHandler("voz://disk0.part2.partlog0.primaryyes/a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->CurrentPath(), "voz://disk0.part1.partlog0.primaryyes/a");
    EXPECT_EQ(b->CurrentPath(), "voz://disk0.part2.partlog0.primaryyes/a");

    // The same volume shares its handler, in either spelling.
    EXPECT_EQ(CPathRunTimeHelper::GetPathHandler("disk0.part1.partlog0.primaryyes/b"), a);
    EXPECT_EQ(CPathRunTimeHelper::GetPathHandler("/x"), CPathRunTimeHelper::GetPathHandler("/y/z"));
    EXPECT_NE(CPathRunTimeHelper::GetPathHandler("C:\\x"),
              CPathRunTimeHelper::GetPathHandler("Cx:\\"));
    EXPECT_NE(CPathRunTimeHelper::GetPathHandler("\\\\srv1\\s"),
              CPathRunTimeHelper::GetPathHandler("\\\\srv2\\s"));
    EXPECT_GT(g_CFSTypeCache.Size(), 0u);

    // A handler of another kind is never cached for a path.
    CPathRunTimeHelper* put = g_CFSTypeCache.SetHelper("/q", std::make_unique<CWinPathRT>());
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->GetFSType(), FB_PATH_UNIX);
    EXPECT_EQ(g_CFSTypeCache.SetHelper("nothing", std::make_unique<CUnixPathRT>()), nullptr);

    // The last user clears the cache.
    g_CFSTypeCache.AddUser();
    g_CFSTypeCache.RemoveUser();
    EXPECT_GT(g_CFSTypeCache.Size(), 0u);
    g_CFSTypeCache.RemoveUser();
    EXPECT_EQ(g_CFSTypeCache.Users(), 0u);
    EXPECT_EQ(g_CFSTypeCache.Size(), 0u);
    g_CFSTypeCache.RemoveUser();
    EXPECT_EQ(g_CFSTypeCache.Users(), 0u);

    // It is made again on the next use.
    ASSERT_NE(CPathRunTimeHelper::GetPathHandler("/x"), nullptr);
    g_CFSTypeCache.ClearPathMap();
    EXPECT_EQ(g_CFSTypeCache.Size(), 0u);
}

struct ComponentsCase {
    const char* path;
    std::vector<std::string> components;
};

TEST(FbPathComponents, TableOfPaths) {
    const std::string voz = "voz://disk0.part1.partlog0.primaryyes";
    const ComponentsCase cases[] = {
        {"/a/b", {"/", "a/", "b"}},
        {"/a/b/", {"/", "a/", "b/"}},
        {"/", {"/"}},
        {"C:\\dir\\f", {"C:\\", "dir\\", "f"}},
        // A trailing separator with a volume part leaves an empty last one.
        {"C:\\dir\\", {"C:\\", "dir\\", ""}},
        {"C:", {"C:/", ""}},
        {"\\\\srv\\share\\f", {"\\\\srv\\", "share\\", "f"}},
        {"disk0.part1.partlog0.primaryyes/a/b", {voz + "/", "a/", "b"}},
        {"", {}},
        {"x/y", {}},
    };
    for (const ComponentsCase& c : cases) {
        SCOPED_TRACE(c.path);
        StringList got = FBPathGetComponents(c.path);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.components);
    }
}

TEST(FbPathComponents, WithoutAHandler) {
    struct Case {
        const char* path;
        const char* base;
        std::vector<std::string> components;
    };
    const Case cases[] = {
        {"/a/b", "", {"/", "a/", "b"}},
        {"a\\b/", "V:", {"V:a\\", "b/"}},
        {"/x", "C:", {"C:/", "x"}},
        {"name", "B", {"Bname"}},
        {"", "B", {"B"}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        StringList got = FBPathGetComponents2(c.path, c.base);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.components);
    }
}

TEST(FbPathComponents, LastComponentsAndParent) {
    struct Case {
        const char* path;
        const char* last;
        const char* lastTwo;
        const char* parent;
    };
    const Case cases[] = {
        {"/", "/", "/", "/"},
        {"\\", "\\", "\\", "\\"},
        {"/a/b/", "b/", "a/b/", "/a/"},
        {"/a/b", "b", "a/b", "/a/"},
        {"/x/a/b", "b", "a/b", "/x/a/"},
        {"/x/a/b/", "b/", "a/b/", "/x/a/"},
        {"/a", "a", "/a", "/"},
        {"/a/", "a/", "/a/", "/"},
        {"name", "name", "name", "name"},
        {"name/", "name/", "name/", "name/"},
        {"C:\\d\\f", "f", "d\\f", "C:\\d\\"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FBPathGetLastComponent(c.path), c.last);
        EXPECT_EQ(FBPathGetLastTwoComponents(c.path), c.lastTwo);
        EXPECT_EQ(FBPathGetParentPath(c.path), c.parent);
    }
}

TEST(FbPathSeparators, ConvertSlashifyUnslashify) {
    EXPECT_EQ(FBPathConvertSeparators("a/b\\c", FB_SEPARATOR_SLASH), "a/b/c");
    EXPECT_EQ(FBPathConvertSeparators("a/b\\c", FB_SEPARATOR_BACKSLASH), "a\\b\\c");
    EXPECT_EQ(FBPathConvertSeparators("", FB_SEPARATOR_SLASH), "");
    String p = "/x\\y";
    EXPECT_EQ(CPathRunTimeHelper::ReplaceSeparators(p, FB_SEPARATOR_BACKSLASH), 4u);
    EXPECT_EQ(p, "\\x\\y");
    String empty;
    EXPECT_EQ(CPathRunTimeHelper::ReplaceSeparators(empty, FB_SEPARATOR_SLASH), 0u);

    EXPECT_EQ(FBPathSlashify("/a", FB_SEPARATOR_SLASH), "/a/");
    EXPECT_EQ(FBPathSlashify("C:\\a", FB_SEPARATOR_BACKSLASH), "C:\\a\\");
    EXPECT_EQ(FBPathSlashify("/a\\", FB_SEPARATOR_SLASH), "/a\\");
    EXPECT_EQ(FBPathUnslashify("/a//"), "/a/");
    EXPECT_EQ(FBPathUnslashify("/a\\"), "/a");
    EXPECT_EQ(FBPathUnslashify("/"), "");
    EXPECT_EQ(FBPathUnslashify("/a"), "/a");
    EXPECT_TRUE(FBPathIsDirectory("/a/"));
    EXPECT_TRUE(FBPathIsDirectory("a\\"));
    EXPECT_FALSE(FBPathIsDirectory("/a"));
    EXPECT_FALSE(FBPathIsDirectory(""));
    EXPECT_STREQ(FBPathVOZDSeparator(), "/");
    EXPECT_STREQ(FBPathRTSeparator(), "\\");
}

TEST(FbPathNames, ExtensionPrimaryPathPassword) {
    struct Ext {
        const char* name;
        const char* base;
        const char* ext;
    };
    for (const Ext& e : {Ext{"a.b.c", "a.b", "c"}, Ext{"abc", "abc", ""}, Ext{".rc", "", "rc"},
                         Ext{"a.", "a", ""}}) {
        String ext = "stale";
        EXPECT_EQ(FBPathGetNameAndExtension(e.name, &ext), e.base) << e.name;
        EXPECT_EQ(ext, e.ext) << e.name;
    }

    EXPECT_EQ(FBPathGetPrimaryPath("/a/f?FILE_ALT_STREAM?s"), "/a/f");
    EXPECT_EQ(FBPathGetPrimaryPath("/a/f?x"), "/a/f?x");

    String path, password = "kept";
    EXPECT_FALSE(FBPathGetPassword("/b/a.vfi", &path, &password));
    EXPECT_EQ(path, "/b/a.vfi");
    EXPECT_FALSE(FBPathGetPassword("/b/a.vfi??other", &path, &password));
    EXPECT_EQ(path, "/b/a.vfi");
    EXPECT_EQ(password, "kept");
    EXPECT_TRUE(FBPathGetPassword("/b/a.vfi??apw=*s3cr?t", &path, &password));
    EXPECT_EQ(path, "/b/a.vfi");
    EXPECT_EQ(password, "s3cr?t");
}

TEST(FbPathNetwork, VolumeAddresses) {
    struct Case {
        const char* path;
        bool ok;
        uint32_t disk, partition, logical;
        uint8_t primary;
    };
    const Case cases[] = {
        {"voz://disk0.part1.partlog0.primaryyes", true, 0, 1, 0, 1},
        {"voz://disk3.part12.partlog7.primaryno", true, 3, 12, 7, 0},
        {"voz://disk0.part1.partlog0.primaryno/x", true, 0, 1, 0, 0},
        {"voz://disk0.part1.partlog0.primaryyes/x", true, 0, 1, 0, 1},
        {"voz://disk0.part1.partlog0.primaryye", false, 0, 0, 0, 0},
        {"voz://disk0.part1.partlog0.primaryabc", false, 0, 0, 0, 0},
        {"voz://disk0.part1.partlog0.primaryn", false, 0, 0, 0, 0},
        {"disk0.part1.partlog0.primaryyes", false, 0, 0, 0, 0},
        {"voz://diskx.part1.partlog0.primaryyes", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FB_VOZD_PATH_INFO info;
        ASSERT_EQ(FBPathParseVOZD(c.path, &info), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(info.disk, c.disk);
        EXPECT_EQ(info.partition, c.partition);
        EXPECT_EQ(info.logical, c.logical);
        EXPECT_EQ(info.primary, c.primary);
    }
    // A token the volume check takes but the address parse refuses.
    EXPECT_TRUE(CPathRunTimeHelper::IsVOZDPath("disk0.part1.partlog0.primaryabc"));
}

TEST(FbPathNetwork, FtpAddresses) {
    struct Case {
        const char* path;
        const char* user;
        const char* password;
        const char* host;
        uint32_t port;
    };
    const Case cases[] = {
        {"ftp://u:p@host:21/x", "u", "p", "host", 21}, {"ftp://host", "", "", "host", 0},
        {"ftp://host/dir", "", "", "host", 0},         {"ftp:/host:x", "", "", "host", 0},
        {"ftp://u@h:2121", "u", "prior", "h", 2121},   {"ftp://u:p:q@h", "u", "p:q", "h", 0},
        {"ftp://h:99999999999", "", "", "h", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FB_FTP_PATH_INFO info;
        if (std::string(c.password) == "prior")
            info.password = "prior";
        EXPECT_TRUE(FBPathParseFTP(c.path, &info));
        EXPECT_EQ(info.user, c.user);
        EXPECT_EQ(info.password, c.password);
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
    }
}

TEST(FbPathNetwork, SftpAddresses) {
    FB_SFTP_PATH_INFO info;
    EXPECT_TRUE(
        FBPathParseSFTP("sftp://me:pw@host:22", "/dir/?pub=*K1*prv=*K2*pas=*pass phrase", &info));
    EXPECT_EQ(info.user, "me");
    EXPECT_EQ(info.password, "pw");
    EXPECT_EQ(info.host, "host");
    EXPECT_EQ(info.port, 22u);
    EXPECT_EQ(info.path, "/dir/");
    EXPECT_EQ(info.publicKey, "K1");
    EXPECT_EQ(info.privateKey, "K2");
    EXPECT_EQ(info.passphrase, "pass phrase");

    // A missing key stays empty; the keys after it are still found.
    FB_SFTP_PATH_INFO partial;
    EXPECT_TRUE(FBPathParseSFTP("sftp://host", "/d?prv=*K2*pas=*pp", &partial));
    EXPECT_EQ(partial.user, "");
    EXPECT_EQ(partial.host, "host");
    EXPECT_EQ(partial.path, "/d");
    EXPECT_EQ(partial.publicKey, "");
    EXPECT_EQ(partial.privateKey, "K2");
    EXPECT_EQ(partial.passphrase, "pp");

    FB_SFTP_PATH_INFO plain;
    EXPECT_TRUE(FBPathParseSFTP("sftp://h", "/a/b", &plain));
    EXPECT_EQ(plain.path, "/a/b");
    EXPECT_EQ(plain.privateKey, "");
}

TEST(FbPathCredentials, ScrubbedFromEveryForm) {
    struct Case {
        const char* path;
        const char* clean;
    };
    const Case cases[] = {
        {"sftp://me:SECRET@host:22/dir/?pub=*K*prv=*SECRET*pas=*SECRET", "sftp://host:22/dir/"},
        {"ftp://me:SECRET@host/x", "ftp://host/x"},
        {"ftp://me:SEC@RET@host/x", "ftp://host/x"},
        // A "?" before the last at sign: the host cannot be told apart.
        {"sftp://me:SE?CRET@host/d", "sftp://"},
        {"sftp://host/d?pas=*SEC@RET", "sftp://"},
        {"sftp://me:SECRET@host/d?pas=*SEC@RET", "sftp://"},
        {"FTP://me:SECRET@host/x", "FTP://host/x"},
        {"ftp:/me:SECRET@host", "ftp:/host"},
        {"/backups/a/archive.vfi??apw=*SECRET", "/backups/a/archive.vfi"},
        {"ftp://u:SECRET@h/a.vfi??apw=*SECRET", "ftp://h/a.vfi"},
        // Names with "?" or "@" in local paths are names.
        {"/backups/what?/archive.vfi", "/backups/what?/archive.vfi"},
        {"/home/me@work/f", "/home/me@work/f"},
        {"/a??b", "/a??b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        String clean = FBCleanUserCredential(c.path);
        EXPECT_EQ(clean, c.clean);
        EXPECT_EQ(clean.find("SEC"), String::npos);
    }
}

// Passwords and passphrases holding the very bytes that delimit them: no
// part of either survives the scrub.
TEST(FbPathCredentials, RandomSecretsNeverSurvive) {
    const char marks[] = {'?', '@', '/', ':', '*', 'x'};
    std::mt19937 rng(7);
    auto secret = [&](const char* tag) {
        std::string s = tag;
        for (int n = static_cast<int>(rng() % 4); n > 0; --n)
            s += marks[rng() % std::size(marks)];
        return s + tag;
    };
    for (int n = 0; n < 3000; ++n) {
        int form = static_cast<int>(rng() % 3);
        bool sftp = form == 1;
        std::string path = form == 0 ? "ftp://" : form == 1 ? "sftp://" : "/backups/a?b@c";
        if (form != 2 && rng() % 4)
            path += "user:" + secret("QZ") + "@";
        path += "host/dir/f";
        if (sftp && rng() % 2)
            path += "?pub=*k*prv=*" + secret("JV") + "*pas=*" + secret("WK");
        if (rng() % 3 == 0)
            path += "??apw=*" + secret("YB");
        String clean = FBCleanUserCredential(path);
        for (const char* tag : {"QZ", "JV", "WK", "YB"})
            ASSERT_EQ(clean.find(tag), String::npos) << path << " -> " << clean;
    }
}

FILE_INFO Entry(const std::string& path) {
    FILE_INFO info;
    info.path = path;
    return info;
}

TEST(FbPathTarget, TargetFormsUnderAPrefix) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* target;
        bool isRoot;
    };
    const Case cases[] = {
        {"/Users/x", "/t/", "/t/unix_root//Users/x", false},
        // A prefix without a separator still holds the entry below it.
        {"/Users/x", "/t", "/t/unix_root//Users/x", false},
        {"/", "/t/", "/t/unix_root//", true},
        {"voz://disk0.part2.partlog0.primaryyes/a", "/t/", "/t/HardDisk0/Volume2/a", false},
        {"disk0.part2.partlog0.primaryyes/a", "/t/", "/t/HardDisk0/Volume2/a", false},
        {"C:\\dir", "/t/", "/t/disk_C\\dir", false},
        {"C:", "/t/", "/t/disk_C/", true},
        {"\\\\srv\\share", "/t/", "/t/network\\srv\\share", false},
        // Network credentials never become a folder name.
        {"ftp://u:pw@host:21/x", "/t/", "/t/network\\host:21/x", false},
        {"sftp://u:pw@host/x?prv=*k*", "/t/", "/t/network\\host/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool isRoot = !c.isRoot;
        uint32_t rc = 1;
        EXPECT_EQ(FBPathConvertToTarget(Entry(c.path), c.prefix, {}, &isRoot, &rc), c.target);
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(isRoot, c.isRoot);
    }
}

TEST(FbPathTarget, VolumeListWithoutAPrefix) {
    const StringList anyFirst = {"anyvol", "/restore", "C:", "/c"};
    const StringList exact = {"/restore", "x", "C:", "/c", "D:", "/d"};
    const StringList keyLast = {"E:", "/e", "C:"};
    EXPECT_EQ(FBPathConvertToTarget(Entry("C:\\f"), "", anyFirst), "/restore\\f");
    EXPECT_EQ(FBPathConvertToTarget(Entry("/a/b"), "", anyFirst), "/restore/a/b");
    EXPECT_EQ(FBPathConvertToTarget(Entry("D:\\f"), "", exact), "/d\\f");
    // Keys sit at even places: a replacement equal to a volume is no key.
    EXPECT_EQ(FBPathConvertToTarget(Entry("x:\\f"), "", {"C:", "x:", "y:", "/y"}), "x:\\f");
    EXPECT_EQ(FBPathConvertToTarget(Entry("C:\\f"), "", keyLast), "C:\\f");
    EXPECT_EQ(FBPathConvertToTarget(Entry("/a/b"), "", {}), "/a/b");
    EXPECT_EQ(FBPathConvertToTarget(Entry("/a/b"), "", {"", "/r"}), "/r/a/b");
}

TEST(FbPathTarget, RefusesEntriesThatLeaveTheTarget) {
    const char* refused[] = {
        "/a/../x",
        "/../x",
        "/..",
        "/x/..",
        "/x/../",
        "/a/./b",
        "/.",
        "/a//b",
        "///",
        "/a/b\\..\\..\\c",
        "C:\\..\\x",
        "C:..",
        "\\\\..\\x",
        "\\\\.",
        "\\\\a/..\\x",
        "ftp://../x",
        "ftp://u:p@../x",
        "sftp://h/../x?pub=*k*",
        "voz://disk0.part1.partlog0.primaryyes/../x",
        "../x",
        "./x",
        "x",
        "",
    };
    for (const char* p : refused) {
        SCOPED_TRACE(p);
        uint32_t rc = 0;
        bool isRoot = true;
        EXPECT_EQ(FBPathConvertToTarget(Entry(p), "/t/", {}, &isRoot, &rc), "");
        EXPECT_EQ(rc, api::kFbBadPath);
        EXPECT_EQ(FBPathConvertToTarget(Entry(p), "", {"anyvol", "/t"}), "");
        EXPECT_EQ(FBPathCheckStored(p), api::kFbBadPath);
    }
    // An embedded NUL would cut the path short at the C interface.
    std::string nul = "/a/b";
    nul += '\0';
    nul += "/../../etc";
    EXPECT_EQ(FBPathCheckStored(nul), api::kFbBadPath);
    EXPECT_EQ(FBPathConvertToTarget(Entry(nul), "/t/", {}), "");

    const char* accepted[] = {"/",      "//",     "/a/b/",  "/a/.b", "/a/..b",
                              "/a/b..", "/a/...", "/a b/c", "C:\\",  "/é/ü"};
    for (const char* p : accepted) {
        SCOPED_TRACE(p);
        EXPECT_EQ(FBPathCheckStored(p), 0u);
        EXPECT_NE(FBPathConvertToTarget(Entry(p), "/t/", {}), "");
    }

    FILE_INFO wrongStamp = Entry("/a");
    for (uint32_t stamp : {0u, 184u, 186u}) {
        wrongStamp.size = stamp;
        uint32_t rc = 0;
        EXPECT_EQ(FBPathConvertToTarget(wrongStamp, "/t/", {}, nullptr, &rc), "");
        EXPECT_EQ(rc, api::kFbInvalidArg);
    }
}

// Resolves "." and ".." over both separators as a file system would; false
// when the walk climbs above its start.
bool StaysBelow(const std::string& rest) {
    int depth = 0;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t i = rest.find_first_of("/\\", pos);
        if (i == std::string::npos)
            i = rest.size();
        std::string part = rest.substr(pos, i - pos);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        pos = i + 1;
    }
    return true;
}

// Random stored paths built from hostile pieces: every target either is
// refused or stays below the target root.
TEST(FbPathTarget, RandomEntriesNeverClimbOutOfTheRoot) {
    const char* pieces[] = {"a",      ".",   "..", "",  "b.c", "...",
                            "..\\..", "x\\", "\\", "/", "C:",  "\\\\"};
    const char* heads[] = {
        "/", "C:\\", "\\\\srv\\", "\\\\", "ftp://h/", "disk0.part1.partlog0.primaryyes/", ""};
    std::mt19937 rng(149);
    size_t accepted = 0;
    for (int n = 0; n < 5000; ++n) {
        std::string path = heads[rng() % std::size(heads)];
        int count = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < count; ++k) {
            path += pieces[rng() % std::size(pieces)];
            if (rng() % 2)
                path += (rng() % 2) ? "/" : "\\";
        }
        const std::string prefix = "/t/";
        String target = FBPathConvertToTarget(Entry(path), prefix, {});
        if (target.empty())
            continue;
        ++accepted;
        ASSERT_EQ(target.compare(0, prefix.size(), prefix), 0) << path;
        ASSERT_TRUE(StaysBelow(target.substr(prefix.size()))) << path << " -> " << target;
    }
    EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace FB
