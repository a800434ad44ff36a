/*
 * Checks how a bundle is opened, what its Info.plist yields and where its files are found, against
 * folders written to a temporary directory. The fixture builds one full app, and a separate test
 * looks at the running program's own bundle. Results are turned into strings, with "(none)" for a
 * missing one, so found and not found compare alike. Ownership decides the helper: Taken releases
 * the URL it is given and fits the Copy calls, while PathOf and Text leave theirs alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cf/cf.h"
#include "testing/tools.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so files can be put in any order. A failed ASSERT returns from
// this function only; the calling test goes on.
void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Resolves against the base, so a URL relative to the bundle still gives a full path. Folders come
// back without a trailing '/', which lets them compare equal to plain paths.
std::string PathOf(CFURLRef url) {
    uint8_t buf[1024];
    if (!url || !CFURLGetFileSystemRepresentation(url, true, buf, sizeof buf)) {
        return "(none)";
    }
    return reinterpret_cast<const char*>(buf);
}

// The path is copied out before the release, since the URL may die with it. Never pass the result
// of a Get call here.
std::string Taken(CFURLRef url) {
    std::string p = PathOf(url);
    if (url) {
        CFRelease(url);
    }
    return p;
}

// The type is checked before the cast because Info.plist values can be of other kinds.
std::string Text(CFTypeRef s) {
    char buf[256];
    if (!s || CFGetTypeID(s) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8)) {
        return "(none)";
    }
    return buf;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // If this fails, the rest of the setup and the test body are skipped, so nothing is
        // written under an empty path.
        ASSERT_FALSE(m_temp.path().empty());
        m_dir = m_temp.path();
        m_app = m_dir + "/Some App.app";
        Put(m_app + "/Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.app</string>
<key>CFBundleExecutable</key><string>Some App</string>
<key>CFBundleShortVersionString</key><string>2.1</string>
<key>CFBundleDevelopmentRegion</key><string>en</string>
<key>CFBundleLocalizations</key><array><string>fr</string></array>
</dict></plist>
)");
        // Written as a plain file without an execute bit, so finding the program must not depend
        // on one.
        Put(m_app + "/Contents/MacOS/Some App", "#!/bin/sh\n");
        Put(m_app + "/Contents/Resources/icon.png", "png");
        Put(m_app + "/Contents/Resources/de.lproj/Localizable.strings", "de");
        Put(m_app + "/Contents/Resources/en.lproj/Localizable.strings", "en");
        Put(m_app + "/Contents/Resources/Base.lproj/Main.nib", "nib");
        Put(m_app + "/Contents/Resources/de.lproj/Only.txt", "de");
        Put(m_app + "/Contents/Resources/Sub/deep.txt", "deep");
        // Lies beside the app so that the "../" lookups below aim at a file that exists: a null
        // result then means refusal, not absence.
        Put(m_dir + "/secret.txt", "outside");
    }

    // The URL always claims to be a directory, even for secret.txt, so a refusal has to come from
    // looking at the disk. The caller owns the bundle, which must outlast the URL released here.
    CFBundleRef Open(const std::string& path) {
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(
            nullptr, reinterpret_cast<const uint8_t*>(path.data()), CFIndex(path.size()), true);
        CFBundleRef b = CFBundleCreate(nullptr, url);
        CFRelease(url);
        return b;
    }

    plat::testing::TempDir m_temp;
    std::string m_dir;
    std::string m_app;
};

TEST_F(BundleTest, ReadsTheInformationAndFindsFiles) {
    CFBundleRef b = Open(m_app);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CFGetTypeID(b), CFBundleGetTypeID());
    EXPECT_EQ(Text(CFBundleGetIdentifier(b)), "com.example.app");
    EXPECT_EQ(Text(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("CFBundleShortVersionString"))),
              "2.1");
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("missing")), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(b)), 5);
    EXPECT_EQ(Taken(CFBundleCopyBundleURL(b)), m_app);
    EXPECT_EQ(Taken(CFBundleCopyExecutableURL(b)), m_app + "/Contents/MacOS/Some App");

    CFArrayRef langs = CFBundleCopyBundleLocalizations(b);
    ASSERT_EQ(CFArrayGetCount(langs), 4);
    std::string all;
    for (CFIndex i = 0; i < 4; ++i) {
        all += Text(CFArrayGetValueAtIndex(langs, i)) + " ";
    }
    // The names are sorted and merged: Base, de and en have .lproj folders, fr appears only in the
    // list's CFBundleLocalizations, and en, also the development region, is listed once.
    EXPECT_EQ(all, "Base de en fr ");
    CFRelease(langs);

    std::string res = m_app + "/Contents/Resources";
    struct Case {
        const char* name;
        const char* type;
        const char* sub;
        std::string found;
    };
    // Localizable exists in de and en, and en, the development region, wins. Only.txt is in de
    // alone and is still found. From Resources, three ".." steps lead through Contents and the app
    // to the folder holding secret.txt.
    const Case cases[] = {
        {"icon", "png", nullptr, res + "/icon.png"},
        {"icon.png", nullptr, nullptr, res + "/icon.png"},
        {"Localizable", "strings", nullptr, res + "/en.lproj/Localizable.strings"},
        {"Main", ".nib", nullptr, res + "/Base.lproj/Main.nib"},
        {"Only", "txt", nullptr, res + "/de.lproj/Only.txt"},
        {"deep", "txt", "Sub", res + "/Sub/deep.txt"},
        {"missing", "txt", nullptr, "(none)"},
        {"secret", "txt", "../../..", "(none)"},
        {"..", nullptr, nullptr, "(none)"},
        {"../../../secret", "txt", nullptr, "(none)"},
    };
    for (const Case& c : cases) {
        CFStringRef name = CFStringCreateWithCString(nullptr, c.name, kCFStringEncodingUTF8);
        CFStringRef type =
            c.type ? CFStringCreateWithCString(nullptr, c.type, kCFStringEncodingUTF8) : nullptr;
        CFStringRef sub =
            c.sub ? CFStringCreateWithCString(nullptr, c.sub, kCFStringEncodingUTF8) : nullptr;
        EXPECT_EQ(Taken(CFBundleCopyResourceURL(b, name, type, sub)), c.found) << c.name;
        // `type` and `sub` are null in some cases, and CFRelease must not be called on null.
        for (CFTypeRef r : {CFTypeRef(name), CFTypeRef(type), CFTypeRef(sub)}) {
            if (r) {
                CFRelease(r);
            }
        }
    }
    CFRelease(b);
}

TEST_F(BundleTest, FoldersWithoutAProgramOrAList) {
    // No Info.plist: a bundle with an empty dictionary and no program.
    fs::create_directories(m_dir + "/Plain.bundle");
    CFBundleRef plain = Open(m_dir + "/Plain.bundle");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(plain)), 0);
    EXPECT_EQ(CFBundleGetIdentifier(plain), nullptr);
    EXPECT_EQ(CFBundleCopyExecutableURL(plain), nullptr);
    CFRelease(plain);

    // A damaged Info.plist, a missing folder, a file.
    Put(m_dir + "/Bad.app/Contents/Info.plist", "<plist><dict>");
    // The elements are never closed, so the list can't be read; unlike a missing list, this gives
    // no bundle.
    EXPECT_EQ(Open(m_dir + "/Bad.app"), nullptr);
    // Well-formed, but its top value is an array where a dictionary is needed.
    Put(m_dir + "/List.app/Contents/Info.plist", "<plist><array/></plist>");
    EXPECT_EQ(Open(m_dir + "/List.app"), nullptr);
    EXPECT_EQ(Open(m_dir + "/none.app"), nullptr);
    EXPECT_EQ(Open(m_dir + "/secret.txt"), nullptr);
    EXPECT_EQ(CFBundleCreate(nullptr, nullptr), nullptr);
}

TEST(MainBundle, IsTheProgramsFolder) {
    CFBundleRef main = CFBundleGetMainBundle();
    ASSERT_NE(main, nullptr);
    // The same object comes back each time and is not the caller's to release.
    EXPECT_EQ(main, CFBundleGetMainBundle());
    char exe[4096] = {};
    // readlink adds no NUL, so the buffer starts zeroed and its last byte is held back.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(Taken(CFBundleCopyExecutableURL(main)), exe);
    // The test program is not inside an app's Contents/MacOS, so its bundle is simply the folder
    // it lies in.
    EXPECT_EQ(Taken(CFBundleCopyBundleURL(main)), fs::path(exe).parent_path().string());
}

}  // namespace
}  // namespace plat
