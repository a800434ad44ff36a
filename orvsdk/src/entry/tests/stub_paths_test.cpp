// The path forms of file locators and the helpers beside them, case by
// case: the tests of each form, slash conversion, share and rest of a
// network path, path comparison, relative paths made absolute (refused,
// never cut, when they do not fit), extensions, file-system codes and the
// small identifier helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "orv/acts.h"
#include "zodure/zodure.h"

namespace {

using S = CStubMan;

TEST(StubPaths, PathForms) {
    struct Case {
        const char* path;
        bool local, unc, win32Local, win32Unc;
    };
    const Case cases[] = {
        {"/", true, false, false, false},          {"/a/b", true, false, false, false},
        {"//srv/x", false, true, false, false},    {"/\\", false, false, false, false},
        {"//", false, false, false, false},        {"///name", false, false, false, false},
        {"\\\\srv\\x", false, false, false, true}, {"\\\\", false, false, false, false},
        {"X:", false, false, true, false},         {"c:\\dir", false, false, true, false},
        {"1:\\dir", false, false, false, false},   {"X", false, false, false, false},
        {"", false, false, false, false},          {"rel/a", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(S::IsLocalPath(c.path), c.local);
        EXPECT_EQ(S::IsUnixLocalPath(c.path), c.local);
        EXPECT_EQ(S::IsVozdPath(c.path), c.local);
        EXPECT_EQ(S::IsUncPath(c.path), c.unc);
        EXPECT_EQ(S::IsUnixUncPath(c.path), c.unc);
        EXPECT_EQ(S::IsWin32LocalPath(c.path), c.win32Local);
        EXPECT_EQ(S::IsWin32UncPath(c.path), c.win32Unc);
        EXPECT_FALSE(S::IsWin32SymLinkPath(c.path));
    }
    for (auto* test : {&S::IsLocalPath, &S::IsUncPath, &S::IsWin32LocalPath, &S::IsWin32UncPath}) {
        EXPECT_FALSE(test(nullptr));
    }
    EXPECT_TRUE(S::IsWin32Letter('a'));
    EXPECT_TRUE(S::IsWin32Letter('Z'));
    EXPECT_FALSE(S::IsWin32Letter('@'));
    EXPECT_FALSE(S::IsWin32Letter('['));
}

TEST(StubPaths, SlashesConvertedAndNormalised) {
    struct Case {
        std::string in;
        bool toSlash;
        std::string converted;
        bool changed;
        std::string normalised;
    };
    const Case cases[] = {
        // The two leading characters of a network path stay.
        {"\\\\srv\\share\\d", true, "\\\\srv/share/d", true, "\\\\srv/share/d"},
        {"//srv//a///b/", true, "//srv//a///b/", false, "//srv/a/b"},
        {"//srv/a/b", false, "//srv\\a\\b", true, "//srv\\a\\b"},
        {"/a\\b//c", true, "/a/b//c", true, "/a/b/c"},
        {"///", true, "///", false, "/"},
        {"a/b/", false, "a\\b\\", true, "a\\b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(S::ConvertSlashes(buf.data(), c.toSlash), c.changed);
        EXPECT_EQ(std::string(buf.data()), c.converted);
        std::vector<char> norm(c.in.begin(), c.in.end());
        norm.push_back('\0');
        EXPECT_TRUE(S::NormalizeSlashes(norm.data(), c.toSlash));
        EXPECT_EQ(std::string(norm.data()), c.normalised);
    }
    char empty[2] = "";
    EXPECT_FALSE(S::ConvertSlashes(empty, true));
    EXPECT_TRUE(S::NormalizeSlashes(empty, true));
    EXPECT_STREQ(empty, "/");
    EXPECT_FALSE(S::ConvertSlashes(nullptr, true));
    EXPECT_FALSE(S::NormalizeSlashes(nullptr, true));
}

TEST(StubPaths, ShareAndRestOfANetworkPath) {
    struct Case {
        const char* path;
        bool found;
        const char* share;  // null: none given back
        const char* rest;
    };
    const Case cases[] = {
        {"//srv/share/dir/f", true, "//srv/share", "/dir/f"},
        {"\\\\srv\\share\\dir", true, "\\\\srv/share", "/dir"},
        {"//srv/share", true, "//srv/share", ""},
        {"//srv", false, nullptr, ""},
        {"X:dir", false, nullptr, "/dir"},
        {"X:\\backups\\a", false, nullptr, "/backups/a"},
        {"rel\\x", false, nullptr, "/rel/x"},
        {"/abs", false, nullptr, "/abs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char* share = nullptr;
        char* rest = nullptr;
        EXPECT_EQ(S::GetUncShareFromPath(c.path, &share, &rest), c.found);
        if (c.share != nullptr) {
            ASSERT_NE(share, nullptr);
            EXPECT_STREQ(share, c.share);
        } else {
            EXPECT_EQ(share, nullptr);
        }
        ASSERT_NE(rest, nullptr);
        EXPECT_STREQ(rest, c.rest);
        std::free(share);
        std::free(rest);
    }
}

TEST(StubPaths, PathOrSubDirectory) {
    struct Case {
        const char* a;
        const char* b;
        bool exact, appendSlash, notSame, equal;
    };
    const Case cases[] = {
        {"/A/b", "/a/B/c", false, true, false, true}, {"/A/b", "/a/B", false, true, true, false},
        {"/A/b", "/a/B", false, true, false, true},   {"/a/b", "/a/bx", false, true, false, false},
        {"/a/b", "/a/bx", false, false, false, true}, {"/a/b", "/a/b/c", true, true, false, false},
        {"\\a\\B", "/A/b", true, false, false, true}, {"", "/a", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(S::IsEqualPathOrSubDir(c.a, c.b, c.exact, c.appendSlash, c.notSame), c.equal);
    }
    EXPECT_FALSE(S::IsEqualPathOrSubDir(nullptr, "/a", false, false, false));
    // Paths that would not fit the comparison's buffers are not compared
    // cut: two long paths that differ only past the limit are not equal.
    const std::string longA = "/" + std::string(1100, 'a');
    const std::string longB = longA + "b";
    EXPECT_FALSE(S::IsEqualPathOrSubDir(longA.c_str(), longB.c_str(), true, false, false));
}

TEST(StubPaths, RelativePathsMadeAbsolute) {
    struct Case {
        const char* path;
        const char* base;
        bool hasDrive;
        bool ok;
        const char* out;
    };
    const Case cases[] = {
        {"./a/b", "/base/dir/", false, true, "/base/dir/a/b"},
        {"../x", "/base/dir", false, true, "/base/x"},
        {".\\a\\.\\b", "\\base", false, true, "/base/a/b"},
        {"./a", "C:\\data", true, true, "/data/a"},
        {"./a", "C:", true, true, "/a"},
        {"./a", nullptr, false, false, ""},
        {"C:\\dir\\f", nullptr, true, true, "/dir/f"},
        {"C:\\dir\\f", nullptr, false, false, ""},
        {"C", nullptr, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[kStubPathSize] = {};
        EXPECT_EQ(S::Change_RelativePath_To_Absolute(out, sizeof out, c.path, c.base, c.hasDrive),
                  c.ok);
        if (c.ok) {
            EXPECT_STREQ(out, c.out);
        }
    }
    char out[kStubPathSize];
    EXPECT_FALSE(S::Change_RelativePath_To_Absolute(nullptr, 10, "./a", "/b", false));
    EXPECT_FALSE(S::Change_RelativePath_To_Absolute(out, sizeof out, nullptr, "/b", false));

    // Results of 1024 bytes and more are refused, never cut; so is one that
    // does not fit the caller's buffer, which is left as it was.
    const std::string base = "/" + std::string(1000, 'b');
    for (size_t extra : {20u, 21u, 22u, 200u}) {
        SCOPED_TRACE(extra);
        const std::string rel = "./" + std::string(extra, 'r');
        std::vector<char> big(4096, 'Z');
        const size_t need = base.size() + 1 + extra;
        const bool fits = need < kStubPathSize;
        EXPECT_EQ(S::Change_RelativePath_To_Absolute(big.data(), big.size(), rel.c_str(),
                                                     base.c_str(), false),
                  fits);
        if (fits) {
            EXPECT_EQ(std::strlen(big.data()), need);
        } else {
            EXPECT_EQ(big[0], 'Z');
        }
    }
    char small[8];
    std::memset(small, 'Z', sizeof small);
    EXPECT_FALSE(S::Change_RelativePath_To_Absolute(small, sizeof small, "./abcdef", "/b", false));
    EXPECT_EQ(small[0], 'Z');
    EXPECT_TRUE(S::Change_RelativePath_To_Absolute(small, sizeof small, "./abcd", "/b", false));
    EXPECT_STREQ(small, "/b/abcd");
}

TEST(StubPaths, FileNamesAndExtensions) {
    EXPECT_STREQ(S::GetFileNameFromPath("a/b\\c"), "c");
    EXPECT_STREQ(S::GetFileNameFromPath("a\\b/c"), "c");
    EXPECT_STREQ(S::GetFileNameFromPath("name"), "name");
    EXPECT_EQ(S::GetFileNameFromPath(nullptr), nullptr);
    const char* p = "x/y\\z";
    EXPECT_EQ(S::GetSlashBeforeFileName(p), p + 3);
    EXPECT_EQ(S::GetSlashBeforeFileName("name"), nullptr);

    struct Case {
        const char* path;
        const char* extension;
        const char* out;
    };
    const Case cases[] = {
        {"a.b/c", ".vhd", "a.b/c.vhd"},     {"x/img.old", nullptr, "x/img"},
        {"x/img.old", ".new", "x/img.new"}, {"x/a.b.c", ".d", "x/a.b.d"},
        {"plain", nullptr, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[64] = {};
        EXPECT_TRUE(S::FormatPathWithNewExtention(c.path, c.extension, out, sizeof out));
        EXPECT_STREQ(out, c.out);
    }
    char tiny[4];
    EXPECT_FALSE(S::FormatPathWithNewExtention("abc", ".vhd", tiny, sizeof tiny));
    EXPECT_FALSE(S::FormatPathWithNewExtention(nullptr, ".vhd", tiny, sizeof tiny));

    EXPECT_TRUE(S::IsWin32ValidFileName("a b c", false));
    // Names that would name the chosen folder, its parent or hide a control
    // character are refused, with separators allowed or not.
    for (const char* bad : {"", ".", "..", "a\tb", "a\nb", "a\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(S::IsWin32ValidFileName(bad, false));
        EXPECT_FALSE(S::IsWin32ValidFileName(bad, true));
    }
    EXPECT_TRUE(S::IsWin32ValidFileName("..a", false));
    EXPECT_FALSE(S::IsWin32ValidFileName("a?b", true));
    EXPECT_FALSE(S::IsWin32ValidFileName("a|b", true));
    EXPECT_TRUE(S::IsWin32ValidFileName("C:\\a/b", true));
    EXPECT_FALSE(S::IsWin32ValidFileName("a/b", false));
    EXPECT_FALSE(S::IsWin32ValidFileName("a:b", false));

    char text[] = "word \t\r\n ";
    EXPECT_TRUE(S::CutStrEndSpaces(text));
    EXPECT_STREQ(text, "word");
    EXPECT_FALSE(S::CutStrEndSpaces(text));
    EXPECT_FALSE(S::CutStrEndSpaces(nullptr));
    char up[] = "abc-Z9";
    S::UpCaseStr(up);
    EXPECT_STREQ(up, "ABC-Z9");
}

TEST(StubPaths, FileSystemCodes) {
    struct Case {
        uint64_t bit;
        uint64_t code;  // the engine's code of the bit
    };
    const Case toEngine[] = {
        {2, kFsNtfs},   {512, kFsFat12},    {4, kFsFat16},      {8, kFsFat32},    {64, kFsExt4},
        {32, kFsHfs},   {16, kFsExFat},     {0x4000, kFsReFs},  {4096, kFsReFs3}, {128, kFsSwap2},
        {8192, kFsXfs}, {0x8000, kFsBtrFs}, {0x10000, kFsApfs}, {1, 255},         {0x20000, 255},
    };
    for (const Case& c : toEngine) {
        SCOPED_TRACE(c.bit);
        EXPECT_EQ(S::ConvertVozdFsType(c.bit, 1), c.code);
    }
    const Case toLibrary[] = {
        {64, kFsExt2},
        {64, kFsExt3},
        {64, kFsExt4},
        {128, kFsSwap},
        {128, kFsSwap2},
        {2, kFsNtfs},
        {0x10000, kFsApfs},
        {0xFFFFFFFF, kFsVozdVolume},
        {0xFFFFFFFF, kFsBackupHaven},
    };
    for (const Case& c : toLibrary) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(S::ConvertVozdFsType(c.code, 0), c.bit);
    }
    struct Name {
        const char* driver;
        uint64_t bit;
        uint32_t code;
    };
    const Name names[] = {
        {"ext3", 64, kFsExt3},      {nullptr, 64, kFsExt4}, {"ext2", 64, kFsExt2},
        {"vozd.ext4", 64, kFsExt4}, {"btrfs", 64, kFsExt4}, {"lswap2", 128, kFsSwap2},
        {"lswap", 128, kFsSwap},    {"", 128, kFsSwap2},    {"ext3", 2, kFsNtfs},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.driver ? n.driver : "(none)");
        EXPECT_EQ(S::GetVozdFsType(n.driver, n.bit), n.code);
    }
    const uint32_t versions[] = {0, 0, 0, 1, 1, 1, 1, 2, 3, 3};
    for (uint8_t v = 0; v < 10; ++v) {
        EXPECT_EQ(S::GetVozdFsVersion(v), versions[v]) << int(v);
    }
    EXPECT_EQ(S::GetVozdFsVersion(255), 3u);
}

TEST(StubPaths, IdentifiersAndCredentials) {
    uint8_t a[40] = {};
    uint8_t b[40] = {};
    EXPECT_TRUE(S::IsEmptyUUID(a));
    EXPECT_FALSE(S::IsEmptyUUID(nullptr));
    EXPECT_TRUE(S::AreUUIDsEqual(a, b));
    EXPECT_TRUE(S::AreGUIDsEqual(a, b));
    b[39] = 1;
    EXPECT_FALSE(S::IsEmptyUUID(b));
    EXPECT_FALSE(S::AreUUIDsEqual(a, b));
    EXPECT_TRUE(S::AreGUIDsEqual(a, b)) << "a GUID is 16 bytes";
    b[15] = 1;
    EXPECT_FALSE(S::AreGUIDsEqual(a, b));
    EXPECT_FALSE(S::AreGUIDsEqual(a, nullptr));
    EXPECT_FALSE(S::AreUUIDsEqual(nullptr, b));

    for (int i = 0; i < 32; ++i) {
        uint8_t guid[16] = {};
        EXPECT_EQ(S::GetWipeReportID(guid), 0u);
        EXPECT_EQ(guid[7] >> 4, 4) << "version 4";
    }
    EXPECT_EQ(S::GetWipeReportID(nullptr), 0u);
    char id[8] = "keep";
    EXPECT_EQ(S::GetWipeSystemID(id, sizeof id), 0u);
    EXPECT_STREQ(id, "keep");

    _NetCredentials c{};
    EXPECT_TRUE(S::IsNetCredentialsEmpty(nullptr));
    EXPECT_TRUE(S::IsNetCredentialsEmpty(&c));
    c.kind = kNetCredentialsSmb;
    EXPECT_TRUE(S::IsNetCredentialsEmpty(&c));
    std::strcpy(c.smb.smbPassword, "pw");
    EXPECT_FALSE(S::IsNetCredentialsEmpty(&c));
    c = {};
    c.kind = kNetCredentialsFtp;
    EXPECT_TRUE(S::IsNetCredentialsEmpty(&c));
    std::strcpy(c.ftp.sftpPassphrase, "phrase");
    EXPECT_FALSE(S::IsNetCredentialsEmpty(&c));
    c.kind = 7;  // not a kind
    EXPECT_TRUE(S::IsNetCredentialsEmpty(&c));
}

TEST(StubPaths, LocatorMovedIntoAShare) {
    _STUB_FILE_INFO f{};
    f.isVozdPath = 1;
    f.partHandle = 0x1234;
    f.partID.kind = 6;
    std::strcpy(f.path, "X:\\backups\\a");
    _NetCredentials c{};
    c.kind = kNetCredentialsSmb;
    std::strcpy(c.smb.smbUser, "user");
    EXPECT_TRUE(S::SFI_ChangePathToUnc(&f, "//nas/share/other", &c));
    EXPECT_STREQ(f.path, "//nas/share/backups/a");
    EXPECT_EQ(f.isVozdPath, 0);
    EXPECT_EQ(uint64_t{f.partHandle}, 0u);
    EXPECT_EQ(uint32_t{f.partID.kind}, 0u);
    EXPECT_EQ(f.netCredentials.kind, kNetCredentialsSmb);
    EXPECT_STREQ(f.netCredentials.smb.smbUser, "user");

    // Without credentials the old ones go; a path without a share is
    // refused and changes nothing.
    EXPECT_TRUE(S::SFI_ChangePathToUnc(&f, "//nas/other", nullptr));
    EXPECT_STREQ(f.path, "//nas/other/backups/a");
    EXPECT_EQ(f.netCredentials.kind, 0);
    EXPECT_FALSE(S::SFI_ChangePathToUnc(&f, "//nas", nullptr));
    EXPECT_FALSE(S::SFI_ChangePathToUnc(&f, nullptr, nullptr));
    EXPECT_STREQ(f.path, "//nas/other/backups/a");
}

TEST(StubPaths, VendorList) {
    const std::string vendor = getMessage(61);
    ASSERT_FALSE(vendor.empty());
    EXPECT_TRUE(S::CheckLayoutVendorID(("other, " + vendor).c_str()));
    EXPECT_TRUE(S::CheckLayoutVendorID(vendor.c_str()));
    EXPECT_FALSE(S::CheckLayoutVendorID("other,more"));
    EXPECT_FALSE(S::CheckLayoutVendorID(""));
    EXPECT_FALSE(S::CheckLayoutVendorID(nullptr));
    // Only the first 511 characters count.
    EXPECT_FALSE(S::CheckLayoutVendorID((std::string(511, ',') + vendor).c_str()));
}

}  // namespace
