// The whole road on a fresh simulated Mac: no installer service, so the
// application blesses the one in its bundle (the first blessing wants the
// job enabled); the service asks the session for the helper package,
// checks its SHA-256 and the packed helper's signature, installs and starts
// the helper (the fake one), which registers; the application gets the
// helper's port and its client gets the helper's states.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/lk_helper_client.h"
#include "dispatch/dispatch.h"
#include "mcom/installer_session.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "tools/tools.h"

extern char** environ;

namespace app {
namespace {

using namespace std::chrono_literals;
using plat::testing::Quote;

constexpr auto kWait = 30s;
constexpr char kDaemon[] = "/Library/LaunchDaemons/com.veridan-software.installer.plist";

class States : public LkHelperClientDelegate {
public:
    void helperStateChanged(uint32_t state) override {
        onMain = onMain && pthread_equal(pthread_self(), main);
        states.push_back(state);
    }
    void setProgress(uint32_t) override {}
    void setResult(plat::CFErrorRef) override {}
    void showPolicyWarning() override {}
    std::vector<uint32_t> states;
    bool onMain = true;
    pthread_t main = pthread_self();
};

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        installer_session_testing::reset();
        m_machine.WriteFile("run/authorization.json", R"({"answer": "allow"})");
        m_machine.WriteFile("run/servicemgmt.json",
                            R"({"fail": [1], "domain": "CFErrorDomainLaunchd", "code": 9})");
        UseBundle(APP_TEST_BUNDLE);
    }
    void TearDown() override {
        // The service ends, and the helper it started with it.
        char bootout[] = "bootout";
        char system[] = "system";
        std::string plist = kDaemon;
        char* argv[] = {const_cast<char*>("/bin/launchctl"), bootout, system, plist.data(),
                        nullptr};
        pid_t pid = -1;
        if (plat::posix_spawn(&pid, "/bin/launchctl", nullptr, nullptr, argv, environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        lk_helper_client_testing::setApplicationBundle("");
        installer_session_testing::reset();
    }
    void UseBundle(const std::string& path) {
        lk_helper_client_testing::setApplicationBundle(path);
        lk_helper_client_testing::reset();
    }
    std::shared_ptr<LkHelperClient> AttachOnce(bool* ran) {
        std::shared_ptr<LkHelperClient> got;
        *ran = false;
        LkHelperClient::attachToHelper([&](std::shared_ptr<LkHelperClient> client) {
            got = client;
            *ran = true;
        });
        plat::dispatch::RunMainQueueUntil([&] { return *ran; }, kWait);
        return got;
    }
    bool Logged(const std::string& file, const std::string& text) const {
        return m_machine.ReadFile("run/" + file).find(text) != std::string::npos;
    }

    plat::testing::TestMachine m_machine;
    plat::testing::TempDir m_dir;
};

// The layout of a bundle: helper.zip passes unzip -t and holds exactly the
// helper signed by the maker, its SHA-256 and data beside it, the service
// in LaunchServices.
void CheckBundle(const std::string& bundle, const std::string& scratch) {
    const std::string zip = bundle + "/Contents/Resources/helper.zip";
    std::string out;
    ASSERT_EQ(plat::testing::RunShell("unzip -t " + Quote(zip), &out), 0) << out;
    ASSERT_EQ(plat::testing::RunShell("unzip -Z1 " + Quote(zip), &out), 0);
    EXPECT_EQ(out, "larkspanx-helper\n");
    ASSERT_EQ(plat::testing::RunShell("cd " + Quote(scratch) + " && unzip -qq -o " + Quote(zip)),
              0);
    EXPECT_EQ(
        plat::testing::RunShell(
            Quote(APP_CLIENT_CODESIGN_TOOL) + " verify --requirement " +
                Quote("identifier \"com.veridan-software.larkspanx.helper\" and anchor "
                      "apple generic and certificate leaf[subject.OU] = \"" ORV_MAKER_TEAM "\"") +
                " " + Quote(scratch + "/larkspanx-helper"),
            &out),
        0)
        << out;
    std::string digest;
    ASSERT_EQ(plat::testing::RunShellStdout("sha256sum " + Quote(zip) + " | cut -c1-64", &digest),
              0);
    EXPECT_EQ(plat::testing::ReadFile(bundle + "/Contents/Resources/helper.sha256"), digest);
    EXPECT_EQ(std::filesystem::file_size(bundle + "/Contents/Resources/helper.data"), 256u);
    EXPECT_TRUE(std::filesystem::exists(
        bundle + "/Contents/Library/LaunchServices/com.veridan-software.installer"));
}

TEST_F(Install, TheBundlesHoldTheSignedHelperPackageAndTheInstaller) {
    CheckBundle(APP_TEST_BUNDLE, m_dir.path());
    // The application's own, with the real helper, when it was laid out.
    if (!std::filesystem::exists(std::string(APP_BUNDLE) + "/Contents/Resources/helper.zip")) {
        if (plat::testing::ToolsRequired()) {
            FAIL() << APP_BUNDLE << " is missing: the target larkspanx_bundle lays it out";
        }
        GTEST_SKIP() << APP_BUNDLE << " is laid out by the target larkspanx_bundle";
    }
    std::filesystem::create_directories(m_dir / "real");
    CheckBundle(APP_BUNDLE, m_dir / "real");
}

TEST_F(Install, AFreshMacGetsTheServiceAndTheHelperAndTheirStates) {
    bool ran = false;
    std::shared_ptr<LkHelperClient> client = AttachOnce(&ran);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(client) << m_machine.ReadFile("run/installer.log")
                        << m_machine.ReadFile("run/tools.log");
    EXPECT_TRUE(
        Logged("tools.log", "/bin/launchctl\tenable\tsystem/com.veridan-software.installer"));
    EXPECT_TRUE(Logged("tools.log", std::string("/bin/launchctl\tbootstrap\tsystem\t") + kDaemon));
    EXPECT_TRUE(Logged("installer.log", "installed helper from pid"));
    EXPECT_TRUE(Logged("installer.log", "started helper pid"));
    EXPECT_TRUE(m_machine.Exists(
        "root/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper"));
    EXPECT_TRUE(Logged("fake-helper.log", "100 40"));

    auto states = std::make_shared<States>();
    client->setDelegate(states);
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil(
        [&] {
            return client->state() == 1 && !states->states.empty() && states->states.back() == 1;
        },
        kWait));
    EXPECT_TRUE(states->onMain);
    ASSERT_EQ(client->disks()->size(), 1u);
    EXPECT_EQ(client->disks()->front()->leftBSDName(), "disk0s2");

    // Attaching again asks only for a new port of the same helper.
    std::shared_ptr<LkHelperClient> second = AttachOnce(&ran);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->closeClient(), 0);
    EXPECT_TRUE(plat::testing::Eventually([&] { return Logged("fake-helper.log", "109 24"); }));
}

TEST_F(Install, APackageWhoseDigestDiffersIsRefused) {
    const std::string copy = m_dir / "LarkspanX.app";
    std::filesystem::copy(APP_TEST_BUNDLE, copy, std::filesystem::copy_options::recursive);
    std::ofstream(copy + "/Contents/Resources/helper.sha256", std::ios::trunc)
        << std::string(64, '0') << "\n";
    UseBundle(copy);
    bool ran = false;
    EXPECT_FALSE(AttachOnce(&ran));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(Logged("installer.log", "refused: SHA-256 differs"));
    // The service's answer is no installer the application can use.
    EXPECT_TRUE(Logged("system.log", "no installer: 0xface0006"));
    EXPECT_FALSE(m_machine.Exists(
        "root/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper"));
}

}  // namespace
}  // namespace app
