/*
 * Runs the preference functions against simulated machines whose files the tests read and write
 * directly. Values are followed from an unwritten change to the file and back, then come damaged
 * files, refused ids and the conversion to boolean. Unwritten changes belong to the whole process,
 * so the tests that store values each use their own application id.
 */
#include "cfprefs/cf_preferences.h"

#include <gtest/gtest.h>

#include <string>

#include "cf/cf.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

// The caller owns the string and releases it.
CFStringRef Str(const std::string& s) {
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

TEST(Preferences, LiveInTheUsersLibraryAfterSynchronize) {
    // The fragment names the user, and the expected path below must follow it.
    testing::TestMachine mac("\"user\": \"bob\"");
    CFStringRef app = CFSTR("com.example.prefs");
    std::string path = mac / "root/Users/bob/Library/Preferences/com.example.prefs.plist";
    EXPECT_EQ(PreferencesPathForApplication(app), path);

    EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("k"), app), nullptr);
    CFStringRef v = Str("value");
    CFPreferencesSetAppValue(CFSTR("k"), v, app);
    // Set and removed before any write: the replay must keep this order for the file to end up
    // with the single entry counted below.
    CFPreferencesSetAppValue(CFSTR("gone"), kCFBooleanTrue, app);
    CFPreferencesSetAppValue(CFSTR("gone"), nullptr, app);
    CFTypeRef got = CFPreferencesCopyAppValue(CFSTR("k"), app);
    EXPECT_TRUE(CFEqual(got, v)) << "this process sees its own change at once";
    CFRelease(got);
    // Setting alone must not touch the disk.
    EXPECT_FALSE(mac.Exists("root/Users/bob/Library/Preferences/com.example.prefs.plist"));
    ASSERT_TRUE(CFPreferencesAppSynchronize(app));
    ASSERT_TRUE(mac.Exists("root/Users/bob/Library/Preferences/com.example.prefs.plist"));
    // These eight bytes open a binary property list, so the check pins the format as well as the
    // write.
    EXPECT_EQ(
        mac.ReadFile("root/Users/bob/Library/Preferences/com.example.prefs.plist").substr(0, 8),
        "bplist00");

    CFTypeRef file = CFPropertyListCreateFromFile(path.c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(file)), 1);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(static_cast<CFDictionaryRef>(file), CFSTR("k")), v));
    CFRelease(file);
    CFRelease(v);

    // Another program's change to the file is seen on the next read.
    mac.WriteFile("root/Users/bob/Library/Preferences/com.example.prefs.plist",
                  "<plist><dict><key>k</key><integer>7</integer></dict></plist>");
    // Starts false, so a true afterwards comes from the call. The synchronize emptied the list, so
    // no old change covers the 7 in the file.
    Boolean ok = false;
    EXPECT_EQ(CFPreferencesGetAppIntegerValue(CFSTR("k"), app, &ok), 7);
    EXPECT_TRUE(ok);

    // The default user is admin.
    testing::TestMachine other;
    // The path is worked out at each call, so the second machine takes effect although the first
    // still exists.
    EXPECT_EQ(PreferencesPathForApplication(app),
              other / "root/Users/admin/Library/Preferences/com.example.prefs.plist");
}

TEST(Preferences, ADamagedFileIsNotOverwritten) {
    testing::TestMachine mac;
    CFStringRef app = CFSTR("com.example.damaged");
    const std::string rel = "root/Users/admin/Library/Preferences/com.example.damaged.plist";
    // Cut off in the middle, so it exists but cannot be parsed. A read treats that as empty, while
    // a synchronize must refuse and leave these bytes alone.
    mac.WriteFile(rel, "<plist><dict><key>a</key>");
    EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("a"), app), nullptr);
    CFPreferencesSetAppValue(CFSTR("b"), kCFBooleanTrue, app);
    EXPECT_FALSE(CFPreferencesAppSynchronize(app));
    EXPECT_EQ(mac.ReadFile(rel), "<plist><dict><key>a</key>");
    // Once the file is readable again, the change queued before the failure is written without
    // being set a second time.
    mac.WriteFile(rel, "<plist><dict/></plist>");
    EXPECT_TRUE(CFPreferencesAppSynchronize(app)) << "the kept change is written once it can be";
    Boolean ok = false;
    EXPECT_TRUE(CFPreferencesGetAppBooleanValue(CFSTR("b"), app, &ok));
    EXPECT_TRUE(ok);
}

TEST(Preferences, IdsThatWouldLeaveTheFolderHaveNone) {
    testing::TestMachine mac;
    // The empty id fails the length test, "a/b" the slash test, and the others already fail on
    // their leading dot.
    for (const char* bad : {"", "../../../etc/x", "a/b", ".hidden", ".."}) {
        CFStringRef id = Str(bad);
        EXPECT_EQ(PreferencesPathForApplication(id), "") << bad;
        // The change is dropped rather than queued, so the read finds nothing. Synchronize then
        // answers false, not the true it gives a valid id with nothing to write.
        CFPreferencesSetAppValue(CFSTR("k"), kCFBooleanTrue, id);
        EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("k"), id), nullptr) << bad;
        EXPECT_FALSE(CFPreferencesAppSynchronize(id)) << bad;
        CFRelease(id);
    }
    // The current application is the program itself here.
    EXPECT_NE(PreferencesPathForApplication(kCFPreferencesCurrentApplication)
                  .find("/Library/Preferences/platform_cfprefs_tests.plist"),
              std::string::npos);
}

TEST(Preferences, BooleanValues) {
    testing::TestMachine mac;
    // Numbers count by being non-zero, so -3 and 0.5 are true. Texts count only by the accepted
    // words, so the text "1" is invalid although the integer 1 is true.
    mac.WriteFile("root/Users/admin/Library/Preferences/com.example.bool.plist", R"(<plist><dict>
<key>t</key><true/><key>f</key><false/>
<key>one</key><integer>1</integer><key>zero</key><integer>0</integer>
<key>neg</key><integer>-3</integer><key>half</key><real>0.5</real>
<key>YES</key><string>YES</string><key>yes</key><string>yes</string>
<key>TRUE</key><string>TRUE</string><key>no</key><string>no</string>
<key>false</key><string>False</string><key>maybe</key><string>maybe</string>
<key>one text</key><string>1</string><key>empty</key><string></string>
<key>data</key><data>AQ==</data><key>list</key><array><true/></array>
<key>date</key><date>2020-01-01T00:00:00Z</date>
</dict></plist>)");
    CFStringRef app = CFSTR("com.example.bool");
    // An entry that is not valid also expects the value false.
    struct Case {
        const char* key;
        bool valid;
        bool value;
    };
    const Case cases[] = {
        {"t", true, true},          {"f", true, false},      {"one", true, true},
        {"zero", true, false},      {"neg", true, true},     {"half", true, true},
        {"YES", true, true},        {"yes", true, true},     {"TRUE", true, true},
        {"no", true, false},        {"false", true, false},  {"maybe", false, false},
        {"one text", false, false}, {"empty", false, false}, {"data", false, false},
        {"list", false, false},     {"date", false, false},  {"missing", false, false},
    };
    for (const Case& c : cases) {
        CFStringRef key = Str(c.key);
        // Starts as the opposite of what is expected, so a call that left the flag unwritten would
        // fail.
        Boolean valid = !c.valid;
        EXPECT_EQ(bool(CFPreferencesGetAppBooleanValue(key, app, &valid)), c.value) << c.key;
        EXPECT_EQ(bool(valid), c.valid) << c.key;
        // The flag pointer may be null, and the answer must not depend on it.
        EXPECT_EQ(bool(CFPreferencesGetAppBooleanValue(key, app, nullptr)), c.value) << c.key;
        CFRelease(key);
    }
}

}  // namespace
}  // namespace plat
