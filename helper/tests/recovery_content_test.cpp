// The recovery content over a test machine: the running system's
// application, SIP utility, installer service and helper signed into a
// private signature store, a recovery system under /Volumes with its
// Utilities application, and what the hook leaves there read back with
// plistutil.
#include "helper/recovery_content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "cf/cf.h"
#include "helper/orv_engine.h"
#include "helper/recovery_disk.h"
#include "mcom/cf.h"
#include "security/security.h"
#include "syslog/syslog.h"
#include "testing/sample_machine.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::WriteFile;

constexpr char kApp[] = "/Applications/Veridan LarkSpan.app";
constexpr char kSip[] =
    "/Applications/Veridan LarkSpan.app/Contents/Resources/Veridan SIP Management Utility.app";
constexpr char kRoot[] = "/Volumes/Recovery Test";
constexpr char kUtilities[] = "/Volumes/Recovery Test/System/Installation/CDIS/macOS Utilities.app";
constexpr char kHelperData[] =
    "/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper-data";

std::string InfoPlist(const std::string& identifier, const std::string& executable,
                      const std::string& extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>" +
           executable + "</string><key>CFBundleIdentifier</key><string>" + identifier +
           "</string>" + extra + "</dict></plist>\n";
}

// A strings table as an XML property list.
std::string StringsPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : entries) {
        out += "<key>" + key + "</key><string>" + value + "</string>";
    }
    return out + "</dict></plist>\n";
}

class RecoveryContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "plistutil", "cmp");
        std::string why;
        ASSERT_TRUE(m_machine.AddGptDisk(0, 8, {{"AF00", 0, "Macintosh HD"}}, &why)) << why;
        m_machine.WriteSystem(0, "disk0s1");
        MakeRunningSystem();
        MakeRecoverySystem();
    }

    std::string Host(const std::string& mac) const { return m_dir + "/root" + mac; }

    void Write(const std::string& mac, const std::string& text) const {
        fs::create_directories(fs::path(Host(mac)).parent_path());
        ASSERT_TRUE(WriteFile(Host(mac), text)) << mac;
    }

    void Sign(const std::string& mac, const std::string& identifier,
              const std::string& how = "") const {
        const std::string sign = how.empty() ? std::string("--team ") + ORV_MAKER_TEAM : how;
        std::string out;
        ASSERT_EQ(RunShell(Quote(HELPER_CODESIGN) + " sign " + sign + " --identifier " +
                               identifier + " " + Quote(Host(mac)),
                           &out),
                  0)
            << out;
    }

    // Each program's bytes differ: the signature store keys on them.
    std::string Program(const std::string& what) { return what + " " + std::to_string(m_made++); }

    // The application with the SIP utility and the installer service in
    // it, the helper, the XML library and the runtime folder, signed as
    // the maker signs them.
    void MakeRunningSystem() {
        Write(std::string(kSip) + "/Contents/Info.plist",
              InfoPlist("com.veridan-software.sip-utility", "sip_utility"));
        Write(std::string(kSip) + "/Contents/MacOS/sip_utility", Program("sip utility"));
        Write(std::string(kSip) + "/Contents/Resources/en.lproj/Localizable.strings",
              StringsPlist({{"SIP_DESC", "Turn protections on and off"}}));
        Sign(kSip, "com.veridan-software.sip-utility");

        const std::string app = kApp;
        Write(app + "/Contents/Info.plist", InfoPlist("com.veridan-software.larkspanx", "lkctl"));
        Write(app + "/Contents/MacOS/lkctl", Program("application"));
        Write(app + "/Contents/Resources/en.lproj/Localizable.strings",
              StringsPlist(
                  {{"APP_DESC", "Resize the Boot Camp partition"}, {"SELF", "Itself in English"}}));
        Write(app + "/Contents/Resources/de.lproj/Localizable.strings",
              "/* German */\n\"APP_DESC\" = \"Boot-Camp-Partition \\\"anpassen\\\"\";\n"
              "\"SELF\" = \"SELF\";\n");
        Write(app + "/Contents/Resources/fr.lproj/Localizable.strings",
              StringsPlist({{"APP_DESC", "APP_DESC"}}));
        Write(app + "/" + recovery::kInstallerInBundle, Program("installer"));
        Sign(app + "/" + recovery::kInstallerInBundle, recovery::kInstallerLabel);
        Sign(app, "com.veridan-software.larkspanx");

        Write(recovery::kHelperTool, Program("helper"));
        Sign(recovery::kHelperTool, recovery::kHelperIdentifier);
        Write(recovery::kXmlLibrary, "expat");
        Write(recovery::runtimeLibraryFolder() + "/libRuntimeCore.dylib", "runtime core");
        Write(recovery::runtimeLibraryFolder() + "/sub/libRuntimeMore.dylib", "runtime more");
    }

    // A recovery system as the image gives it: its Utilities application
    // with one button and three localizations, one without a table.
    void MakeRecoverySystem() {
        const std::string root = kRoot;
        fs::create_directories(Host(root + "/Library/Preferences"));
        fs::create_directories(Host(root + "/Applications"));
        const std::string u = kUtilities;
        Write(u + "/Contents/Info.plist", InfoPlist("com.apple.RecoveryUtilities", "Utilities"));
        Write(u + "/Contents/MacOS/Utilities", "utilities");
        Write(u + "/Contents/Resources/Utilities.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>Buttons</key><array><dict><key>TitleKey</key><string>Disk Utility</string>"
              "</dict></array><key>Version</key><integer>3</integer></dict></plist>\n");
        Write(u + "/Contents/Resources/German.lproj/Localizable.strings",
              StringsPlist({{"Disk Utility", "Festplattendienstprogramm"}}));
        Write(u + "/Contents/Resources/en.lproj/Localizable.strings",
              StringsPlist({{"Disk Utility", "Disk Utility"}}));
        Write(u + "/Contents/Resources/French.lproj/Localizable.strings", StringsPlist({}));
        fs::create_directories(Host(u + "/Contents/Resources/Dutch.lproj"));
    }

    bool Install(plat::CFErrorRef* error) const {
        return recovery::installRecoveryContent({kApp, "APP_DESC", "SIP_DESC"}, kRoot, error);
    }

    // plistutil's XML of a property list file, or empty when it cannot read it.
    std::string PlistXml(const std::string& mac) const {
        std::string out;
        if (RunShell("plistutil -i " + Quote(Host(mac)) + " -f xml -o -", &out) != 0) {
            ADD_FAILURE() << "plistutil cannot read " << mac << ": " << out;
            return {};
        }
        return out;
    }

    // The text of the error's code and domain, and its description.
    static std::string Describe(plat::CFErrorRef error) {
        if (!error) {
            return "(no error)";
        }
        auto text = mcom::CFRef<plat::CFStringRef>::Adopt(plat::CFErrorCopyDescription(error));
        return mcom::ToString(plat::CFErrorGetDomain(error)) + " " +
               std::to_string(plat::CFErrorGetCode(error)) + ": " + mcom::ToString(text.get());
    }

    bool Same(const std::string& a, const std::string& b) const {
        return RunShell("cmp -s " + Quote(Host(a)) + " " + Quote(Host(b))) == 0;
    }

    // Every entry below the recovery system, for what a failure left.
    std::vector<std::string> Tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(Host(kRoot))) {
            out.push_back(e.path().string().substr(Host(kRoot).size()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Staging folders left anywhere in the machine's file tree.
    std::vector<std::string> LeftStaging() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(m_dir + "/root", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().rfind(".rb-", 0) == 0) {
                out.push_back(it->path().string());
            }
        }
        return out;
    }

    plat::testing::TestMachine m_machine;
    // The machine folder: the test machine's unless a test names another.
    std::string m_dir = m_machine.path();
    plat::testing::TempDir m_store;
    plat::testing::ScopedEnv m_storeEnv{"SIMMAC_SIGNATURES", m_store / "store"};
    plat::testing::ScopedEnv m_tool{"SIM_CODESIGN", HELPER_CODESIGN_TOOL};
    int m_made = 0;
};

TEST_F(RecoveryContentTest, InstallsEverythingTheMediaNeeds) {
    plat::CFErrorRef error = nullptr;
    ASSERT_TRUE(Install(&error)) << Describe(error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(LeftStaging(), std::vector<std::string>{});
    const std::string root = kRoot;

    // Both applications, as they were signed.
    const std::string appOnMedia = root + "/Applications/Veridan LarkSpan.app";
    const std::string sipOnMedia = root + "/Applications/Veridan SIP Management Utility.app";
    EXPECT_TRUE(
        Same(appOnMedia + "/Contents/MacOS/lkctl", std::string(kApp) + "/Contents/MacOS/lkctl"));
    EXPECT_TRUE(Same(sipOnMedia + "/Contents/MacOS/sip_utility",
                     std::string(kSip) + "/Contents/MacOS/sip_utility"));

    // The Utilities list: the application first, then the utility, then
    // what was there.
    const std::string list =
        PlistXml(std::string(kUtilities) + "/Contents/Resources/Utilities.plist");
    const size_t app = list.find("<string>/Applications/Veridan LarkSpan.app</string>");
    const size_t sip =
        list.find("<string>/Applications/Veridan SIP Management Utility.app</string>");
    const size_t old = list.find("<string>Disk Utility</string>");
    ASSERT_NE(app, std::string::npos) << list;
    ASSERT_NE(sip, std::string::npos) << list;
    ASSERT_NE(old, std::string::npos) << list;
    EXPECT_LT(app, sip);
    EXPECT_LT(sip, old);
    for (const char* text :
         {"<string>/Applications/Veridan LarkSpan.app/Contents/MacOS/lkctl</string>",
          "<string>/Applications/Veridan SIP Management Utility.app/Contents/MacOS/sip_utility"
          "</string>",
          "<string>APP_DESC</string>", "<string>SIP_DESC</string>",
          "<string>Veridan LarkSpan</string>", "<string>Veridan SIP Management Utility</string>",
          "<key>Version</key>"}) {
        EXPECT_NE(list.find(text), std::string::npos) << text << "\n" << list;
    }

    // The installer service as a launch daemon, its program and the helper
    // equal to the running system's.
    const std::string daemon =
        PlistXml(root + "/Library/LaunchDaemons/com.veridan-software.installer.plist");
    for (const char* text :
         {"<key>Label</key>\n\t<string>com.veridan-software.installer</string>",
          "<key>Program</key>\n\t<string>/Library/PrivilegedHelperTools/"
          "com.veridan-software.installer</string>",
          "<key>MachServices</key>\n\t<dict>\n\t\t<key>com.veridan-software.installer</key>\n\t\t"
          "<true/>"}) {
        EXPECT_NE(daemon.find(text), std::string::npos) << text << "\n" << daemon;
    }
    EXPECT_TRUE(Same(root + recovery::kInstallerOnMedia,
                     std::string(kApp) + "/" + recovery::kInstallerInBundle));
    EXPECT_TRUE(Same(root + recovery::kHelperTool, recovery::kHelperTool));

    // The data link: the system volume's name, then the absolute path.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(Host(root + kHelperData), ec).string(),
              std::string("/Volumes/Macintosh HD/") + kHelperData);

    // The libraries.
    EXPECT_TRUE(Same(root + recovery::kXmlLibrary, recovery::kXmlLibrary));
    const std::string runtime = recovery::runtimeLibraryFolder();
    EXPECT_TRUE(Same(root + runtime + "/libRuntimeCore.dylib", runtime + "/libRuntimeCore.dylib"));
    EXPECT_TRUE(
        Same(root + runtime + "/sub/libRuntimeMore.dylib", runtime + "/sub/libRuntimeMore.dylib"));

    // The description keys in the Utilities application's localizations.
    const std::string german =
        PlistXml(std::string(kUtilities) + "/Contents/Resources/German.lproj/Localizable.strings");
    EXPECT_NE(german.find("<string>Boot-Camp-Partition \"anpassen\"</string>"), std::string::npos)
        << german;
    EXPECT_NE(german.find("<string>Festplattendienstprogramm</string>"), std::string::npos)
        << "what the table held stays\n"
        << german;
    EXPECT_NE(german.find("<key>SIP_DESC</key>\n\t<string>Turn protections on and off</string>"),
              std::string::npos)
        << german;
}

TEST_F(RecoveryContentTest, AnExistingLaunchDaemonFolderFailsTheBuild) {
    fs::create_directories(Host(std::string(kRoot) + "/Library/LaunchDaemons"));
    plat::CFErrorRef error = nullptr;
    EXPECT_FALSE(Install(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(mcom::ToString(plat::CFErrorGetDomain(error)), "NSPOSIXErrorDomain");
    EXPECT_EQ(plat::CFErrorGetCode(error), EEXIST) << Describe(error);
    plat::CFRelease(error);
    EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + "/Library/LaunchDaemons/"
                                                      "com.veridan-software.installer.plist")));
    EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + recovery::kInstallerOnMedia)));
}

TEST_F(RecoveryContentTest, ChangedSipUtilityLeavesNoApplicationOnTheMedia) {
    // One byte of the signed utility changed.
    const std::string program = Host(std::string(kSip) + "/Contents/MacOS/sip_utility");
    std::string bytes = ReadFile(program);
    bytes[0] ^= 1;
    ASSERT_TRUE(WriteFile(program, bytes));
    const std::vector<std::string> before = Tree();
    const std::string list =
        ReadFile(Host(std::string(kUtilities) + "/Contents/Resources/Utilities.plist"));

    plat::CFErrorRef error = nullptr;
    EXPECT_FALSE(Install(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(plat::CFErrorGetCode(error), plat::errSecCSUnsigned) << Describe(error);
    plat::CFRelease(error);
    EXPECT_EQ(Tree(), before) << "nothing written to the recovery system";
    EXPECT_EQ(LeftStaging(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(Host(std::string(kUtilities) + "/Contents/Resources/Utilities.plist")),
              list);
}

TEST_F(RecoveryContentTest, ApplicationNotTheMakersIsNotCopied) {
    const struct {
        const char* what;
        const char* sign;
    } cases[] = {
        {"another team", "--team ZZZZZ99999"},
        {"ad hoc", "--ad-hoc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sign(kApp, "com.veridan-software.larkspanx", c.sign);
        fs::remove_all(Host(std::string(kRoot) + "/Applications"));
        plat::CFErrorRef error = nullptr;
        EXPECT_FALSE(Install(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(plat::CFErrorGetCode(error), plat::errSecCSReqFailed) << Describe(error);
        plat::CFRelease(error);
        EXPECT_TRUE(fs::exists(
            Host(std::string(kRoot) + "/Applications/Veridan SIP Management Utility.app")))
            << "the utility came first";
        EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + "/Applications/Veridan LarkSpan.app")));
        EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + "/Library/LaunchDaemons")));
    }
}

TEST_F(RecoveryContentTest, ApplicationThatIsALinkIsRefused) {
    // The maker's utility, signed, but reached through a link.
    const std::string real = "/Users/Shared/Veridan SIP Management Utility.app";
    fs::create_directories(Host("/Users/Shared"));
    fs::rename(Host(kSip), Host(real));
    fs::create_directory_symlink(Host(real), Host(kSip));
    plat::CFErrorRef error = nullptr;
    EXPECT_FALSE(Install(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(mcom::ToString(plat::CFErrorGetDomain(error)), "NSOSStatusErrorDomain");
    EXPECT_EQ(plat::CFErrorGetCode(error), -67063) << Describe(error);
    plat::CFRelease(error);
    EXPECT_TRUE(fs::is_empty(Host(std::string(kRoot) + "/Applications")));
}

TEST_F(RecoveryContentTest, ProgramsStartedAsRootMustBeTheMakers) {
    const std::string installer = std::string(kApp) + "/" + recovery::kInstallerInBundle;
    const struct {
        const char* what;
        std::string program;
        std::string identifier;
        std::string sign;
        bool tamper;
    } cases[] = {
        {"helper changed after signing", recovery::kHelperTool, "", "", true},
        {"helper signed as another program", recovery::kHelperTool, "com.veridan-software.other",
         "", false},
        {"helper of another team", recovery::kHelperTool, recovery::kHelperIdentifier,
         "--team ZZZZZ99999", false},
        {"installer signed as the helper", installer, recovery::kHelperIdentifier, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeRunningSystem();
        fs::remove_all(Host(kRoot));
        MakeRecoverySystem();
        if (c.tamper) {
            std::string bytes = ReadFile(Host(c.program));
            bytes.back() ^= 1;
            ASSERT_TRUE(WriteFile(Host(c.program), bytes));
        } else {
            Write(c.program, Program("resigned"));
            Sign(c.program, c.identifier, c.sign);
            if (c.program == installer) {
                Sign(kApp, "com.veridan-software.larkspanx");
            }
        }
        plat::CFErrorRef error = nullptr;
        EXPECT_FALSE(Install(&error));
        EXPECT_NE(error, nullptr);
        if (error) {
            plat::CFRelease(error);
        }
        EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + "/Library/LaunchDaemons")));
        EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + recovery::kInstallerOnMedia)));
        EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + recovery::kHelperTool)));
    }
}

TEST_F(RecoveryContentTest, UnusableUtilitiesListFailsTheBuild) {
    const std::string list = std::string(kUtilities) + "/Contents/Resources/Utilities.plist";
    for (const char* text : {"", "not a list", "<plist version=\"1.0\"><array/></plist>",
                             "<plist version=\"1.0\"><dict><key>Buttons</key><string>x</string>"
                             "</dict></plist>"}) {
        SCOPED_TRACE(text);
        fs::remove_all(Host(std::string(kRoot) + "/Applications"));
        Write(list, text);
        plat::CFErrorRef error = nullptr;
        EXPECT_FALSE(Install(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(mcom::ToString(plat::CFErrorGetDomain(error)), "RecoveryBuilder");
        EXPECT_EQ(plat::CFErrorGetCode(error), 1);
        plat::CFRelease(error);
        EXPECT_FALSE(fs::exists(
            Host(std::string(kRoot) + "/Applications/Veridan SIP Management Utility.app")));
        EXPECT_EQ(ReadFile(Host(list)), text);
    }
}

TEST_F(RecoveryContentTest, FailuresOfTheRequiredStepsEndTheBuild) {
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"no runtime library folder",
         [&] { fs::remove_all(Host(recovery::runtimeLibraryFolder())); }},
        {"no helper on the running system", [&] { fs::remove(Host(recovery::kHelperTool)); }},
        {"a folder of the recovery system leading out of it",
         [&] {
             fs::create_directories(m_machine / "elsewhere");
             fs::remove_all(Host(std::string(kRoot) + "/Library"));
             fs::create_directory_symlink(m_machine / "elsewhere",
                                          Host(std::string(kRoot) + "/Library"));
         }},
        {"a deeper folder leading out of it",
         [&] {
             fs::create_directories(m_machine / "elsewhere");
             fs::create_directory_symlink(
                 m_machine / "elsewhere",
                 Host(std::string(kRoot) + "/Library/Application Support"));
         }},
        {"no volume mounted at /", [&] { m_machine.WriteFile("run/mounts.json", "{}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeRunningSystem();
        fs::remove_all(Host(kRoot));
        fs::remove_all(m_machine / "run/mounts.json");
        MakeRecoverySystem();
        c.arrange();
        plat::CFErrorRef error = nullptr;
        EXPECT_FALSE(Install(&error));
        EXPECT_NE(error, nullptr);
        if (error) {
            plat::CFRelease(error);
        }
    }
    EXPECT_TRUE(fs::is_empty(m_machine / "elsewhere")) << "nothing written through the link";
}

TEST_F(RecoveryContentTest, MissingXmlLibraryIsNoFailureAndAnOwnOneStays) {
    fs::remove(Host(recovery::kXmlLibrary));
    plat::CFErrorRef error = nullptr;
    EXPECT_TRUE(Install(&error)) << Describe(error);
    EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + recovery::kXmlLibrary)));

    fs::remove_all(Host(kRoot));
    MakeRecoverySystem();
    Write(recovery::kXmlLibrary, "running system's");
    Write(std::string(kRoot) + recovery::kXmlLibrary, "recovery system's own");
    EXPECT_TRUE(Install(&error)) << Describe(error);
    EXPECT_EQ(ReadFile(Host(std::string(kRoot) + recovery::kXmlLibrary)), "recovery system's own");
}

TEST_F(RecoveryContentTest, NoRootIsNothingToDo) {
    plat::CFErrorRef error = nullptr;
    EXPECT_TRUE(recovery::installRecoveryContent({kApp, "A", "S"}, "", &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(fs::exists(Host(std::string(kRoot) + "/Library/LaunchDaemons")));
}

TEST_F(RecoveryContentTest, LocalizationsTakeTheirOwnStringElseTheEnglishOne) {
    const std::string u = kUtilities;
    Write(u + "/Contents/Resources/Japanese.lproj/Localizable.strings", StringsPlist({}));
    Write(u + "/Contents/Resources/de.lproj/Localizable.strings", StringsPlist({}));
    recovery::localizeRecoveryStrings(kApp, kUtilities, {"APP_DESC", "SELF", "MISSING"});
    const struct {
        const char* localization;
        const char* app;
        const char* self;
    } cases[] = {
        // "German" finds the source's "de"; SELF translates to itself there.
        {"German", "Boot-Camp-Partition \"anpassen\"", "Itself in English"},
        {"de", "Boot-Camp-Partition \"anpassen\"", "Itself in English"},
        // The source's "fr" translates the key to itself.
        {"French", "Resize the Boot Camp partition", "Itself in English"},
        // No Japanese at all in the source.
        {"Japanese", "Resize the Boot Camp partition", "Itself in English"},
        {"en", "Resize the Boot Camp partition", "Itself in English"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localization);
        const std::string xml =
            PlistXml(u + "/Contents/Resources/" + c.localization + ".lproj/Localizable.strings");
        EXPECT_NE(xml.find(std::string("<key>APP_DESC</key>\n\t<string>") + c.app + "</string>"),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find(std::string("<key>SELF</key>\n\t<string>") + c.self + "</string>"),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find("<key>MISSING</key>\n\t<string>MISSING</string>"), std::string::npos)
            << "no English string: the key itself\n"
            << xml;
    }
    // A localization without a table is logged and left alone.
    EXPECT_FALSE(fs::exists(Host(u + "/Contents/Resources/Dutch.lproj/Localizable.strings")));
    bool logged = false;
    for (const std::string& m : plat::system_log::Messages()) {
        logged |= m.find("localize recovery write failed") != std::string::npos &&
                  m.find("Dutch.lproj") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// A strings file in UTF-16 with its byte-order mark.
std::string Utf16File(const std::string& text, bool little) {
    std::u16string units;
    EXPECT_TRUE(base::Utf8ToUtf16(text, &units));
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t u : units) {
        const char lo = char(u & 0xFF);
        const char hi = char(u >> 8);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

TEST_F(RecoveryContentTest, SourceStringsInEitherFormat) {
    const std::string plain = "/* the application */\n\"APP_DESC\" = \"Größe\"; // trailing\n";
    const struct {
        const char* what;
        std::string file;
        const char* german;
    } cases[] = {
        {"strings text", plain, "Größe"},
        {"UTF-16, little end first", Utf16File(plain, true), "Größe"},
        {"UTF-16, big end first", Utf16File(plain, false), "Größe"},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + plain, "Größe"},
        {"escapes", "APP_DESC = \"Gr\\U00f6\\u00DFe \\\"x\\\"\\tend\";", "Größe \"x\"\tend"},
        {"a pair of escaped units", "\"APP_DESC\" = \"\\UD83D\\UDE00\";", "\xF0\x9F\x98\x80"},
        {"key alone", "\"APP_DESC\";", "Resize the Boot Camp partition"},
        {"property list", StringsPlist({{"APP_DESC", "Größe"}}), "Größe"},
        // Unreadable tables count as missing: the English string.
        {"unterminated", "\"APP_DESC\" = \"Größe;", "Resize the Boot Camp partition"},
        {"unpaired escaped unit", "\"APP_DESC\" = \"\\UD83D\";", "Resize the Boot Camp partition"},
        {"no semicolon", "\"APP_DESC\" = \"Größe\"", "Resize the Boot Camp partition"},
        {"open comment", "/* \"APP_DESC\" = \"Größe\";", "Resize the Boot Camp partition"},
    };
    const std::string target = std::string(kUtilities) + "/Contents/Resources/German.lproj/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(std::string(kApp) + "/Contents/Resources/de.lproj/Localizable.strings", c.file);
        Write(target + "Localizable.strings", StringsPlist({}));
        recovery::localizeRecoveryStrings(kApp, kUtilities, {"APP_DESC"});
        const std::string xml = PlistXml(target + "Localizable.strings");
        EXPECT_NE(xml.find(std::string("<key>APP_DESC</key>\n\t<string>") + c.german + "</string>"),
                  std::string::npos)
            << xml;
    }
}

TEST_F(RecoveryContentTest, UtilitiesApplicationOfEitherName) {
    EXPECT_EQ(recovery::utilitiesApplication(kRoot), kUtilities);
    const std::string old = std::string(kRoot) + "/System/Installation/CDIS/OS X Utilities.app";
    fs::create_directories(Host(old));
    EXPECT_EQ(recovery::utilitiesApplication(kRoot), old);
}

// The content over the recovery-disk builder and the stand-ins of hdiutil,
// asr and bless, on a sample Mac started from its external disk (disk2s1)
// with its recovery volume (disk2s2). The media is made on the USB disk's
// volume, whose files the stand-ins keep in volumes/disk1s1/.
class RecoveryContentBuildTest : public RecoveryContentTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("plistutil", "cmp", "tar", "gzip");
        const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
        const std::string mac = m_sample / "mac";
        std::string out;
        ASSERT_EQ(RunShell("VOZDFS=" + Quote(HELPER_VOZDFS) + " " + Quote(HELPER_MAKE_SAMPLE_MAC) +
                               " --running-from disk2s1 --recovery " + Quote(mac),
                           &out),
                  0)
            << out;
        m_root.emplace("SIMMAC_ROOT", mac);
        m_dir = mac;
        MakeRunningSystem();
    }

    bool Build(std::vector<float>* progress = nullptr) {
        return buildRecoveryContent("/dev/disk1s1", kApp, "APP_DESC", "SIP_DESC",
                                    [progress](float percent) {
                                        if (progress) {
                                            progress->push_back(percent);
                                        }
                                    });
    }
    std::string Media(const std::string& path) const { return m_dir + "/volumes/disk1s1" + path; }
    std::string MediaImage() const {
        return Media("/com.veridan-software.recovery/BaseSystem.dmg");
    }
    // "tar tvzf" of an image on the media.
    std::string Listing(const std::string& image) const {
        std::string out;
        EXPECT_EQ(RunShell("tar tvzf " + Quote(image), &out), 0) << out;
        return out;
    }
    // The recovery volume's image, changed by `change` on its unpacked tree.
    void ChangeRecoveryImage(const std::function<void(const std::string& tree)>& change) {
        const std::string image = m_dir + "/volumes/disk2s2/com.apple.recovery.boot/BaseSystem.dmg";
        const std::string tree = m_sample / "tree";
        fs::create_directories(tree);
        ASSERT_EQ(RunShell("tar xzf " + Quote(image) + " -C " + Quote(tree)), 0);
        change(tree);
        ASSERT_EQ(RunShell("cd " + Quote(tree) + " && tar czf " + Quote(image) +
                           " .simmac-volume $(ls -A | grep -v '^.simmac-volume$')"),
                  0);
    }
    bool Logged(const std::string& text) const {
        for (const std::string& m : plat::system_log::Messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    plat::testing::TempDir m_sample;
    std::optional<plat::testing::ScopedEnv> m_root;
};

TEST_F(RecoveryContentBuildTest, TheMediaImageHoldsTheContent) {
    std::vector<float> progress;
    ASSERT_TRUE(Build(&progress));
    ASSERT_FALSE(progress.empty());
    const std::string listing = Listing(MediaImage());
    for (const char* item : {
             "Applications/Veridan LarkSpan.app/Contents/MacOS/lkctl",
             "Applications/Veridan SIP Management Utility.app/Contents/MacOS/sip_utility",
             "Library/LaunchDaemons/com.veridan-software.installer.plist",
             "Library/PrivilegedHelperTools/com.veridan-software.installer",
             "Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper",
             "com.veridan-software.larkspanx.helper-data -> /Volumes/macOS External//Library/"
             "Application Support/Veridan Software/com.veridan-software.larkspanx.helper-data",
             "usr/lib/libexpat.1.dylib",
             "usr/lib/swift/libRuntimeCore.dylib",
         }) {
        EXPECT_NE(listing.find(item), std::string::npos) << item << "\n" << listing;
    }
    EXPECT_EQ(LeftStaging(), std::vector<std::string>{});
}

TEST_F(RecoveryContentBuildTest, ChangedSipUtilityFailsTheBuildWithNoMedia) {
    const std::string program = Host(std::string(kSip) + "/Contents/MacOS/sip_utility");
    std::string bytes = ReadFile(program);
    bytes[bytes.size() / 2] ^= 0x20;
    ASSERT_TRUE(WriteFile(program, bytes));
    EXPECT_FALSE(Build());
    EXPECT_FALSE(fs::exists(MediaImage())) << "no recovery system, no application on the media";
    EXPECT_FALSE(fs::exists(Media("/Applications")));
    EXPECT_EQ(LeftStaging(), std::vector<std::string>{});
    EXPECT_TRUE(Logged("general recovery building error"));
    EXPECT_TRUE(Logged("not signed"));
}

TEST_F(RecoveryContentBuildTest, AnImageHoldingLaunchDaemonsFailsTheBuild) {
    ChangeRecoveryImage(
        [](const std::string& tree) { fs::create_directories(tree + "/Library/LaunchDaemons"); });
    EXPECT_FALSE(Build());
    EXPECT_FALSE(fs::exists(MediaImage()));
    EXPECT_TRUE(Logged("Library/LaunchDaemons: File exists"));
}

// The T2 road (the probe is the process's, so the builder is asked for it).
TEST_F(RecoveryContentBuildTest, TheHookFillsTheRestoredVolumeOnTheRestoreRoad) {
    const recovery::ContentSources sources{kApp, "APP_DESC", "SIP_DESC"};
    plat::CFErrorRef error = nullptr;
    ASSERT_TRUE(recovery::buildRecoveryDisk(
        "disk1s1", [](const std::optional<std::string>&, float) {},
        [&](const std::string& root, plat::CFErrorRef* out) {
            return recovery::installRecoveryContent(sources, root, out);
        },
        &error, true))
        << Describe(error);
    EXPECT_FALSE(fs::exists(MediaImage())) << "restored, not copied as an image";
    EXPECT_TRUE(RunShell("cmp -s " +
                         Quote(Media("/Applications/Veridan LarkSpan.app/Contents/MacOS/lkctl")) +
                         " " + Quote(Host(std::string(kApp) + "/Contents/MacOS/lkctl"))) == 0);
    EXPECT_TRUE(fs::exists(Media("/Library/LaunchDaemons/com.veridan-software.installer.plist")));
    EXPECT_TRUE(fs::exists(Media(recovery::kHelperTool)));
}

TEST(RecoveryContentBuild, RefusesWhatIsNoPartitionName) {
    for (const char* name :
         {"", "/dev/", "..", "disk", "disk1s", "disks1", "disk1s2; rm", "/dev/rdisk1s2x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(buildRecoveryContent(name, "/Applications/X.app", "A", "S", nullptr));
    }
}

}  // namespace
