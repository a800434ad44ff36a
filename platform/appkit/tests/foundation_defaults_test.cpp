/*
 * Checks NSUserDefaults against the preference files of a simulated machine: what a set puts on
 * disk, which typed read accepts which stored value, and in what order the domains are searched.
 * Each test creates its testing::TestMachine before any defaults object, so that the paths built
 * from kPrefs lie inside that machine. The first test reads its values back both through a second
 * object and through plistutil, so one mistake shared by reader and writer would still show. The
 * last two tests cover storage that must be refused: names with no valid file, and a global file
 * that cannot be parsed.
 */
#include "appkit/ns_user_defaults.h"

#include <gtest/gtest.h>

#include <string>

#include "cf/cf.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

// Relative to the machine's root and ending in a slash, so a file name is appended directly; mac /
// turns the result into the full path that path() reports.
constexpr const char* kPrefs = "root/Users/admin/Library/Preferences/";

// The file as plistutil writes it in XML, for checks that do not go through
// our own reader.
std::string XmlOf(const std::string& path) {
    std::string out;
    int rc = testing::RunShellStdout("plistutil -i " + testing::Quote(path) + " -f xml", &out);
    // A failed plistutil run gives an empty string, so a search for text that must be present
    // fails.
    return rc == 0 ? out : "";
}

TEST(UserDefaults, WritesReachTheFileAtOnceInBinaryForm) {
    ORV_REQUIRE_TOOL("plistutil");
    testing::TestMachine mac;
    NSUserDefaults d("com.example.app");
    EXPECT_EQ(d.path(), mac / (std::string(kPrefs) + "com.example.app.plist"));
    d.setBool(true, "B");
    d.setInteger(-7, "I");
    d.setDouble(2.5, "D");
    // The two escaped bytes are one letter in UTF-8, which shows that text outside ASCII survives
    // the binary file.
    d.setString("text \xc3\xa9", "S");
    // Both strings look like numbers; they must stay strings, and "10.0" must keep its zero.
    d.setStringArray({"1.5", "10.0"}, "A");
    d.setDate(86400.0, "T");  // 2001-01-02
    EXPECT_TRUE(d.synchronize());
    // The eight bytes are the signature of a binary property list; an XML one would start with
    // other text.
    EXPECT_EQ(mac.ReadFile(std::string(kPrefs) + "com.example.app.plist").substr(0, 8), "bplist00");
    std::string xml = XmlOf(d.path());
    // Each scalar fragment joins a key to its value with plistutil's own newline and tab, so a
    // value under the wrong key is not accepted. The real is left open after 2.5 because more
    // digits may follow.
    for (const char* part :
         {"<key>B</key>\n\t<true/>", "<key>I</key>\n\t<integer>-7</integer>",
          "<key>D</key>\n\t<real>2.5", "<key>S</key>\n\t<string>text \xc3\xa9</string>",
          "<array>\n\t\t<string>1.5</string>\n\t\t<string>10.0</string>\n\t</array>",
          "<date>2001-01-02T00:00:00Z</date>"}) {
        EXPECT_NE(xml.find(part), std::string::npos) << part << " in\n" << xml;
    }

    // A second object over the same domain (as another process) reads them.
    NSUserDefaults again("com.example.app");
    EXPECT_EQ(again.boolValue("B"), true);
    EXPECT_EQ(again.integerValue("I"), -7);
    EXPECT_EQ(again.doubleValue("D"), 2.5);
    EXPECT_EQ(again.stringValue("S"), "text \xc3\xa9");
    EXPECT_EQ(again.stringArrayValue("A"), (std::vector<std::string>{"1.5", "10.0"}));
    EXPECT_EQ(again.dateValue("T"), 86400.0);
    // The removal goes through one object and is read through the other, so d must not answer from
    // values it remembers.
    again.removeObjectForKey("B");
    EXPECT_EQ(d.boolValue("B"), std::nullopt);
    EXPECT_EQ(XmlOf(d.path()).find("<key>B</key>"), std::string::npos);
}

TEST(UserDefaults, TypedReadsAnswerNothingForAnotherType) {
    testing::TestMachine mac;
    // The file is written as XML by hand, which also shows that reading is not limited to the
    // binary form that the setters write.
    mac.WriteFile(std::string(kPrefs) + "com.example.types.plist",
                  "<plist><dict>"
                  "<key>str</key><string>dark</string>"
                  "<key>one</key><integer>1</integer>"
                  "<key>two</key><integer>2</integer>"
                  "<key>half</key><real>0.5</real>"
                  "<key>mixed</key><array><string>a</string><integer>1</integer></array>"
                  "<key>dict</key><dict/>"
                  "</dict></plist>");
    NSUserDefaults d("com.example.types");
    struct Case {
        const char* key;
        bool isBool, isInteger, isDouble, isString, isStrings, isDate;
    };
    // Columns follow the order of the typed reads below. Integer 1 also counts as a boolean but 2
    // does not; an integer reads as a double, yet 0.5 does not read as an integer. One integer
    // among the strings of "mixed" makes the whole array unreadable as strings.
    const Case cases[] = {
        {"str", false, false, false, true, false, false},
        {"one", true, true, true, false, false, false},
        {"two", false, true, true, false, false, false},
        {"half", false, false, true, false, false, false},
        {"mixed", false, false, false, false, false, false},
        {"dict", false, false, false, false, false, false},
        {"absent", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.boolValue(c.key).has_value(), c.isBool);
        EXPECT_EQ(d.integerValue(c.key).has_value(), c.isInteger);
        EXPECT_EQ(d.doubleValue(c.key).has_value(), c.isDouble);
        EXPECT_EQ(d.stringValue(c.key).has_value(), c.isString);
        EXPECT_EQ(d.stringArrayValue(c.key).has_value(), c.isStrings);
        EXPECT_EQ(d.dateValue(c.key).has_value(), c.isDate);
    }
    // The ForKey reads have no way to say "nothing": a value of another type becomes false or 0.
    EXPECT_TRUE(d.boolForKey("one"));
    EXPECT_FALSE(d.boolForKey("str"));
    EXPECT_EQ(d.integerForKey("str"), 0);
}

TEST(UserDefaults, AnApplicationReadsItsDomainThenTheGlobalOneThenRegistered) {
    ORV_REQUIRE_TOOL("plistutil");
    testing::TestMachine mac;
    NSUserDefaults global{std::string(NSGlobalDomain)};
    NSUserDefaults app("com.example.app");
    global.setString("Dark", "AppleInterfaceStyle");
    global.setString("global", "Both");
    app.setString("app", "Both");
    // The application's own domain lacks this key, so the answer comes from the global one; "Both"
    // exists in each, and the application's value wins.
    EXPECT_EQ(app.stringValue("AppleInterfaceStyle"), "Dark");
    EXPECT_EQ(app.stringValue("Both"), "app");
    EXPECT_EQ(global.stringValue("Both"), "global") << "the global domain reads only itself";
    EXPECT_EQ(global.path(), mac / (std::string(kPrefs) + ".GlobalPreferences.plist"));
    EXPECT_NE(XmlOf(global.path()).find("<string>Dark</string>"), std::string::npos);

    CFStringRef key = CFSTR("Registered");
    CFTypeRef value = kCFBooleanTrue;
    CFDictionaryRef reg =
        CFDictionaryCreate(nullptr, reinterpret_cast<const void**>(&key), &value, 1,
                           &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary is released straight after registering, so the lookup below must work without
    // the caller's reference.
    app.registerDefaults(reg);
    CFRelease(reg);
    EXPECT_EQ(app.boolValue("Registered"), true);
    // The file must have content first, or finding no "Registered" in it would prove nothing.
    EXPECT_FALSE(testing::ReadFile(app.path()).empty());
    EXPECT_EQ(XmlOf(app.path()).find("Registered"), std::string::npos)
        << "registered values stay in the process";
    // A stored false must hide the registered true: the search stops at a key that is present, not
    // at a value that is true.
    app.setBool(false, "Registered");
    EXPECT_EQ(app.boolValue("Registered"), false);

    // The persistent domain is the file alone.
    CFDictionaryRef file = app.copyPersistentDomainForName("com.example.app");
    ASSERT_NE(file, nullptr);
    // The two are "Both" and the "Registered" just stored; the global style is not merged in.
    EXPECT_EQ(CFDictionaryGetCount(file), 2);
    // A null dictionary empties the domain, so "Both" falls through to the global value until the
    // copy is put back. The copy therefore has to stay retained until after the second call.
    EXPECT_TRUE(app.setPersistentDomain(nullptr, "com.example.app"));
    EXPECT_EQ(app.stringValue("Both"), "global");
    EXPECT_TRUE(app.setPersistentDomain(file, "com.example.app"));
    EXPECT_EQ(app.stringValue("Both"), "app");
    CFRelease(file);
    EXPECT_TRUE(global.setPersistentDomain(nullptr, NSGlobalDomain));
    EXPECT_EQ(app.stringValue("AppleInterfaceStyle"), std::nullopt);
}

TEST(UserDefaults, ADomainNameThatWouldLeaveTheFolderHasNoStorage) {
    testing::TestMachine mac;
    // An empty name, a climb to the parent, a subfolder and a leading dot are each refused,
    // although the global domain's own file name starts with a dot.
    for (const char* name : {"", "../escape", "a/b", ".hidden"}) {
        SCOPED_TRACE(name);
        NSUserDefaults d(name);
        EXPECT_EQ(d.path(), "");
        d.setBool(true, "K");
        EXPECT_FALSE(d.synchronize());
        // The refused value is not kept in memory either, so a caller cannot mistake it for a
        // saved one.
        EXPECT_EQ(d.boolValue("K"), std::nullopt);
    }
    // From the Preferences folder "../escape" would land in Library; the folder above that is
    // checked as well.
    EXPECT_FALSE(mac.Exists("root/Users/admin/escape.plist"));
    EXPECT_FALSE(mac.Exists("root/Users/admin/Library/escape.plist"));
}

TEST(UserDefaults, ADamagedGlobalFileIsLeftAlone) {
    testing::TestMachine mac;
    std::string rel = std::string(kPrefs) + ".GlobalPreferences.plist";
    mac.WriteFile(rel, "not a property list");
    NSUserDefaults global{std::string(NSGlobalDomain)};
    EXPECT_EQ(global.stringValue("AppleInterfaceStyle"), std::nullopt);
    // Saving this one key would mean replacing contents that could not be read, so the set leaves
    // the file as it is and synchronize reports the failure.
    global.setString("Dark", "AppleInterfaceStyle");
    EXPECT_FALSE(global.synchronize());
    EXPECT_EQ(mac.ReadFile(rel), "not a property list");
}

}  // namespace
}  // namespace plat
