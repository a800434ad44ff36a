// Authorization answers as run/authorization.json gives them, tools run as
// root only with the administrator's right, and job blessing: the signed
// tool copied into place, its daemon written and started, scripted failures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "servicemgmt/service_management.h"
#include "simmac/json.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

using plat::testing::Quote;
using plat::testing::TestMachine;

// Serves as file name, signing identifier and launchd label at once, as SMJobBless requires.
constexpr char kLabel[] = "com.example.installer";

// The reference is created without rights, so `status` is the answer to the second call alone. It
// is valid even after a refusal, and the caller frees it.
AuthorizationRef Authorize(OSStatus* status, AuthorizationFlags flags) {
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    AuthorizationItem items[] = {{kSMRightBlessPrivilegedHelper, 0, nullptr, 0},
                                 {kAuthorizationRightExecute, 0, nullptr, 0}};
    AuthorizationRights rights{2, items};
    *status = AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
    return ref;
}

// Both flags are needed to reach an answer: without the extend flag the request is denied
// outright, and without the interaction flag even "allow" is turned down.
constexpr AuthorizationFlags kAsk =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

class Authorization : public ::testing::Test {
protected:
    // The prompt is global to the process, so one left behind would answer for later tests, and
    // its captured locals would be gone.
    void TearDown() override { AuthorizationSetPrompt(nullptr); }
    TestMachine m_machine;
};

TEST_F(Authorization, TheAnswerFileDecides) {
    struct Case {
        const char* file;  // null: no file
        AuthorizationFlags flags;
        OSStatus want;
    };
    // The two "allow" rows with a single flag fail at different points: extend alone gets as far
    // as the answer file and is refused for lack of interaction, while interaction alone is denied
    // before the file is read.
    const Case cases[] = {
        {nullptr, kAsk, errAuthorizationInteractionNotAllowed},
        {R"({"answer": "allow"})", kAsk, errAuthorizationSuccess},
        {R"({"answer": "cancel"})", kAsk, errAuthorizationCanceled},
        {R"({"answer": "fail"})", kAsk, errAuthorizationDenied},
        {R"({"answer": "allow"})", kAuthorizationFlagExtendRights,
         errAuthorizationInteractionNotAllowed},
        {R"({"answer": "allow"})", kAuthorizationFlagInteractionAllowed, errAuthorizationDenied},
        {"not json", kAsk, errAuthorizationInternal},
    };
    for (const Case& c : cases) {
        // Each case starts without a file, so an answer from the previous row can't leak into the
        // null case.
        std::filesystem::remove(m_machine / "run/authorization.json");
        if (c.file) {
            m_machine.WriteFile("run/authorization.json", c.file);
        }
        OSStatus status = 0;
        AuthorizationRef ref = Authorize(&status, c.flags);
        EXPECT_EQ(status, c.want) << (c.file ? c.file : "no file") << " flags " << c.flags;
        // Rights are granted together or not at all, so checking one of the two is enough.
        EXPECT_EQ(AuthorizationHasRight(ref, kSMRightBlessPrivilegedHelper),
                  c.want == errAuthorizationSuccess);
        EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
    }
    EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
}

TEST_F(Authorization, WithoutAnAnswerFileThePromptDecides) {
    std::vector<std::string> asked;
    AuthorizationSetPrompt([&](const std::vector<std::string>& rights) {
        asked = rights;
        return errAuthorizationCanceled;
    });
    OSStatus status = 0;
    AuthorizationRef ref = Authorize(&status, kAsk);
    EXPECT_EQ(status, errAuthorizationCanceled);
    // The prompt gets all missing rights in one call, in the order requested.
    EXPECT_EQ(asked, (std::vector<std::string>{kSMRightBlessPrivilegedHelper,
                                               kAuthorizationRightExecute}));
    AuthorizationFree(ref, 0);
}

TEST_F(Authorization, ToolsRunAsRootOnlyWithTheAdministratorsRight) {
    m_machine.WriteFile("root/Library/LaunchDaemons/x.plist", "x");
    char path[] = "/Library/LaunchDaemons/x.plist";
    char* args[] = {path, nullptr};
    OSStatus status = 0;
    // With neither an answer file nor a prompt the request fails, yet the reference is real: the
    // denial below comes from the missing right, not from a null reference.
    AuthorizationRef denied = Authorize(&status, kAsk);
    ASSERT_EQ(status, errAuthorizationInteractionNotAllowed);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(denied, "/bin/rm", 0, args, nullptr),
              errAuthorizationDenied);
    // The file surviving shows that the tool never ran, beyond the status saying so.
    EXPECT_TRUE(m_machine.Exists("root/Library/LaunchDaemons/x.plist"));
    AuthorizationFree(denied, 0);

    m_machine.WriteFile("run/authorization.json", R"({"answer": "allow"})");
    AuthorizationRef ref = Authorize(&status, kAsk);
    ASSERT_EQ(status, errAuthorizationSuccess);
    // The null pipe makes the call wait for the tool, so the deletion can be checked straight
    // away.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/rm", 0, args, nullptr),
              errAuthorizationSuccess);
    EXPECT_FALSE(m_machine.Exists("root/Library/LaunchDaemons/x.plist"));
    // The reference holds the right here, so only the missing leading slash can cause this
    // refusal.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "bin/rm", 0, args, nullptr),
              errAuthorizationInvalidSet);
    AuthorizationFree(ref, 0);
}

class Blessing : public ::testing::Test {
protected:
    void SetUp() override {
        m_machine.WriteFile("run/authorization.json", R"({"answer": "allow"})");
        // The space in the name checks that the bundle path survives quoting and copying whole.
        m_bundle = m_dir / "Tool Owner.app";
        const std::string tool = m_bundle + "/Contents/Library/LaunchServices/" + kLabel;
        std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
        {
            std::FILE* f = std::fopen(tool.c_str(), "w");
            // The tool has to stay alive to count as a running job; exec replaces the shell with
            // sleep, so ending the job's process leaves no child behind.
            std::fputs("#!/bin/sh\necho up >>\"$SIMMAC_ROOT/run/tool-starts\"\nexec sleep 60\n", f);
            std::fclose(f);
        }
        ::chmod(tool.c_str(), 0755);
        m_tool = tool;
        servicemgmt::SetBlessingBundle(m_bundle);
        OSStatus status = 0;
        m_ref = Authorize(&status, kAsk);
        // Without the rights each blessing would fail for the wrong reason, so a refusal stops the
        // test here.
        ASSERT_EQ(status, errAuthorizationSuccess);
    }
    void TearDown() override {
        // The arguments are passed as char*, which string literals don't convert to, hence the
        // local arrays.
        char bootout[] = "bootout";
        char system[] = "system";
        std::string plist = std::string("/Library/LaunchDaemons/") + kLabel + ".plist";
        char* args[] = {bootout, system, plist.data(), nullptr};
        // Ends the sleeping tool if a test started it. The result is ignored because some tests
        // never load the job. It must come before the reference is freed, since it uses its
        // administrator right.
        AuthorizationExecuteWithPrivileges(m_ref, "/bin/launchctl", 0, args, nullptr);
        AuthorizationFree(m_ref, 0);
        servicemgmt::SetBlessingBundle("");
    }
    // Signing again under another identifier changes what the next Bless sees. A failed assertion
    // leaves only this helper, not the calling test.
    void Sign(const std::string& identifier) {
        ASSERT_EQ(plat::testing::RunShell(Quote(SERVICEMGMT_CODESIGN_TOOL) + " sign --team " +
                                          ORV_MAKER_TEAM + " --identifier " + identifier + " " +
                                          Quote(m_tool)),
                  0);
    }
    // The blessing's error as (domain, code); ("", 0) for success.
    std::pair<std::string, CFIndex> Bless() {
        CFStringRef label = CFStringCreateWithCString(nullptr, kLabel, kCFStringEncodingUTF8);
        CFErrorRef error = nullptr;
        const bool ok = SMJobBless(kSMDomainSystemLaunchd, label, m_ref, &error);
        CFRelease(label);
        // Holds SMJobBless to its contract: an error exactly when it returns false.
        EXPECT_EQ(ok, error == nullptr);
        if (!error) {
            return {"", 0};
        }
        char domain[128] = {};
        CFStringGetCString(CFErrorGetDomain(error), domain, sizeof domain, kCFStringEncodingUTF8);
        const CFIndex code = CFErrorGetCode(error);
        CFRelease(error);
        return {domain, code};
    }
    // Looks for the label in launchd's state file, so it tells a loaded job from files merely
    // copied into place.
    bool Started() const {
        auto doc = json::Parse(m_machine.ReadFile("run/launchd.json"), nullptr);
        const json::Value* jobs = doc ? doc->Find("jobs") : nullptr;
        return jobs && jobs->Find(kLabel);
    }

    TestMachine m_machine;
    plat::testing::TempDir m_dir;
    plat::testing::TempDir m_storeDir;
    // Members are initialised in the order declared, so m_storeDir has to stand above this line,
    // which uses its path.
    plat::testing::ScopedEnv m_store{"SIMMAC_SIGNATURES", m_storeDir / "store"};
    std::string m_bundle;
    std::string m_tool;
    AuthorizationRef m_ref = nullptr;
};

TEST_F(Blessing, TheSignedToolIsCopiedIntoPlaceAndStarted) {
    Sign(kLabel);
    EXPECT_EQ(Bless(), (std::pair<std::string, CFIndex>{"", 0}));
    const std::string installed = std::string("root/Library/PrivilegedHelperTools/") + kLabel;
    // Compared by content, so a truncated or altered copy would be caught.
    EXPECT_EQ(m_machine.ReadFile(installed), plat::testing::ReadFile(m_tool));
    const std::string daemon =
        m_machine.ReadFile(std::string("root/Library/LaunchDaemons/") + kLabel + ".plist");
    // The plist must name the installed copy, not the one inside the bundle.
    EXPECT_NE(daemon.find(std::string("<string>/Library/PrivilegedHelperTools/") + kLabel),
              std::string::npos);
    EXPECT_TRUE(Started());
}

TEST_F(Blessing, RefusalsAndScriptedFailures) {
    // Unsigned, or signed as another tool: refused, nothing installed.
    EXPECT_EQ(Bless(), (std::pair<std::string, CFIndex>{"SMErrorDomainFramework",
                                                        kSMErrorInvalidSignature}));
    Sign("com.example.other");
    // Here a signature exists, so it is the identifier in the requirement that fails.
    EXPECT_EQ(Bless().second, kSMErrorInvalidSignature);
    EXPECT_FALSE(m_machine.Exists(std::string("root/Library/PrivilegedHelperTools/") + kLabel));
    Sign(kLabel);

    // Without the blessing right.
    AuthorizationRef bare = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &bare), errAuthorizationSuccess);
    // Bless uses m_ref, so the reference without rights takes its place for one call. The swap
    // back matters: TearDown needs the authorised one to stop the job and frees it.
    std::swap(bare, m_ref);
    EXPECT_EQ(Bless().second, kSMErrorAuthorizationFailure);
    std::swap(bare, m_ref);
    AuthorizationFree(bare, 0);

    // The first run must be enabled first: in place but not started; then
    // another failure; then a good one.
    m_machine.WriteFile("run/servicemgmt.json",
                        R"({"fail": [1, 2], "domain": "CFErrorDomainLaunchd", "code": 9})");
    // No "runs" is stored yet, so this is run 1, which is listed. Code 9 in the launchd domain
    // installs the files and skips the bootstrap.
    EXPECT_EQ(Bless(), (std::pair<std::string, CFIndex>{"CFErrorDomainLaunchd", 9}));
    EXPECT_TRUE(m_machine.Exists(std::string("root/Library/PrivilegedHelperTools/") + kLabel));
    EXPECT_FALSE(Started());
    // Replacing the file would lose the count, so "runs" is written as 1 and the next blessing is
    // run 2. Code 2 returns before any installing; the tool from run 1 is still there, so only
    // Started tells the outcomes apart.
    m_machine.WriteFile("run/servicemgmt.json",
                        R"({"runs": 1, "fail": [2], "domain": "CFErrorDomainLaunchd", "code": 2})");
    EXPECT_EQ(Bless(), (std::pair<std::string, CFIndex>{"CFErrorDomainLaunchd", 2}));
    EXPECT_FALSE(Started());
    // Run 3 is not in [2], so the same script now lets the blessing through, over the files
    // already installed.
    EXPECT_EQ(Bless(), (std::pair<std::string, CFIndex>{"", 0}));
    EXPECT_TRUE(Started());
}

}  // namespace
}  // namespace plat
