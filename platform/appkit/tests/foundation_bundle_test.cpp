/*
 * Checks bundle look-ups from two sides. The first two tests run a probe program that is laid out
 * as a bundle and search the lines it prints; the last opens the same bundle in the test's own
 * process. The probe's path leads to the bundle's directory, from which the expected paths are
 * built. Each test creates a TestMachine before any look-up, and the language test makes one per
 * case so that preferences do not carry over.
 */
#include "appkit/ns_bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "appkit/ns_user_defaults.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

// Cuts the tail by its length without comparing it, so the probe's path must end in exactly this
// text: "/x/Bundle Probe.app/Contents/MacOS/Bundle Probe" gives "/x/Bundle Probe.app".
std::string BundleDir() {
    std::string exe = FOUNDATION_BUNDLE_PROBE;
    return exe.substr(0, exe.size() - std::string("/Contents/MacOS/Bundle Probe").size());
}

// The probe's lines, run in the test's machine.
std::string Probe(const std::string& args) {
    std::string out;
    // Only the program's path is quoted; args go to the shell as they are, so a caller must quote
    // an argument with spaces itself.
    int rc = testing::RunShellStdout(testing::Quote(FOUNDATION_BUNDLE_PROBE) + " " + args, &out);
    // A failed run still returns its output, with a prefix, so the caller's search fails and its
    // message shows what was printed.
    return rc == 0 ? out : "failed: " + out;
}

TEST(Bundle, AProgramLaidOutAsAnApplicationFindsItself) {
    ORV_REQUIRE_TOOL("plistutil");
    testing::TestMachine mac;
    std::string app = BundleDir();
    // The 17 characters are the length of "/Bundle Probe.app". This confirms the cut before the
    // paths below rely on it.
    ASSERT_EQ(app.substr(app.size() - 17), "/Bundle Probe.app");
    std::string out = Probe("");
    // The newline is part of the text searched for, so a longer value that merely starts the same
    // does not match.
    EXPECT_NE(out.find("identifier com.example.probe\n"), std::string::npos) << out;
    EXPECT_NE(out.find("bundle " + app + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("executable " + app + "/Contents/MacOS/Bundle Probe\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("sample " + app + "/Contents/Resources/Sample.txt\n"), std::string::npos)
        << out;

    std::string xml;
    ASSERT_EQ(testing::RunShellStdout(
                  "plistutil -i " + testing::Quote(app + "/Contents/Info.plist") + " -f xml", &xml),
              0);
    for (const char* part : {"<key>CFBundleIdentifier</key>\n\t<string>com.example.probe</string>",
                             "<key>CFBundleExecutable</key>\n\t<string>Bundle Probe</string>",
                             "<key>CFBundleShortVersionString</key>\n\t<string>2.3</string>",
                             "<key>CFBundlePackageType</key>\n\t<string>APPL</string>"}) {
        EXPECT_NE(xml.find(part), std::string::npos) << part << " in\n" << xml;
    }

    // Signed into the build's store under its identifier.
    std::string verify;
    int rc = testing::RunShell(std::string("SIMMAC_SIGNATURES=") +
                                   testing::Quote(FOUNDATION_SIGNATURES) + " " +
                                   testing::Quote(FOUNDATION_CODESIGN) +
                                   " verify --requirement 'identifier \"com.example.probe\"' " +
                                   testing::Quote(FOUNDATION_BUNDLE_PROBE),
                               &verify);
    EXPECT_EQ(rc, 0) << verify;
    EXPECT_NE(verify.find("status 0"), std::string::npos) << verify;
}

TEST(Bundle, StringsComeFromThePreferredLanguagesCatalogue) {
    struct Case {
        const char* languages;  // the global "AppleLanguages", XML; null for none
        const char* localization;
        const char* productName;
        const char* continueText;
    };
    // A language without a catalogue is passed over: "fr" alone ends at "en", "fr" then "de" gives
    // "de", and "de-CH" is served by "de". A bare string in place of the array counts as no
    // preference. German has no "ProductName", so the key itself is shown and not the English
    // text.
    const Case cases[] = {
        // The English catalogue's unfinished entry is no translation.
        {nullptr, "en", "Larkspan X", "Continue"},
        {"<array><string>fr</string></array>", "en", "Larkspan X", "Continue"},
        {"<array><string>de-CH</string><string>en</string></array>", "de", "ProductName", "Weiter"},
        {"<array><string>fr</string><string>de</string></array>", "de", "ProductName", "Weiter"},
        {"<string>de</string>", "en", "Larkspan X", "Continue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.languages ? c.languages : "(none)");
        testing::TestMachine mac;
        if (c.languages) {
            mac.WriteFile("root/Users/admin/Library/Preferences/.GlobalPreferences.plist",
                          std::string("<plist><dict><key>AppleLanguages</key>") + c.languages +
                              "</dict></plist>");
        }
        std::string out = Probe("ProductName Continue 'Not in any catalogue'");
        EXPECT_NE(out.find(std::string("localization ") + c.localization + "\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string("string ") + c.productName + "\nstring " + c.continueText +
                           "\nstring Not in any catalogue\n"),
                  std::string::npos)
            << out;
    }
}

TEST(Bundle, InProcessLookUpsAndNamesThatWouldLeaveTheBundle) {
    testing::TestMachine mac;
    auto bundle = NSBundle::bundleWithPath(BundleDir());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->infoString("CFBundleName"), "Bundle Probe");
    EXPECT_EQ(bundle->infoString("NoSuchKey"), std::nullopt);
    EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(bundle->localizedStringForKey("ProductName"), "Larkspan X");
    EXPECT_EQ(bundle->localizedStringForKey("Unknown", "Shown instead"), "Shown instead");
    // Followed literally, this table name would lead to the English catalogue, where the key has a
    // translation. Getting the key back shows the name was refused.
    EXPECT_EQ(bundle->localizedStringForKey("ProductName", "", "../en.lproj/Localizable"),
              "ProductName");
    EXPECT_EQ(bundle->localizedStringForKey("ProductName", "", "Other"), "ProductName");
    // Info.plist does exist one level above Resources, so the empty result is a refusal and not a
    // failed search.
    EXPECT_EQ(bundle->pathForResource("../Info", "plist"), "");
    EXPECT_EQ(NSBundle::bundleWithPath(mac / "nothing-here"), nullptr);
}

}  // namespace
}  // namespace plat
