// Attaching on a simulated Mac without the installer service: the service
// is installed behind the administrator's authorization (cancelled, failing
// three times, or needing the job enabled first), then the attach runs
// again.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/lk_helper_client.h"
#include "dispatch/dispatch.h"
#include "mcom/installer_session.h"
#include "simmac/json.h"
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

class Attach : public ::testing::Test {
protected:
    void SetUp() override {
        installer_session_testing::reset();
        m_bundle = m_dir / "LarkspanX.app";
        const std::string tool =
            m_bundle + "/Contents/Library/LaunchServices/com.veridan-software.installer";
        std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
        // A service that never checks in: it only has to be started.
        std::ofstream(tool) << "#!/bin/sh\necho up >>\"$SIMMAC_ROOT/run/installer-starts\"\n";
        ::chmod(tool.c_str(), 0755);
        // Signed after the script is written and made executable, so that the signature is made
        // over the finished file. A failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(plat::testing::RunShell(
                      Quote(APP_CLIENT_CODESIGN_TOOL) + " sign --team " + ORV_MAKER_TEAM +
                      " --identifier com.veridan-software.installer " + Quote(tool)),
                  0);
        lk_helper_client_testing::setApplicationBundle(m_bundle);
        lk_helper_client_testing::reset();
    }
    void TearDown() override {
        // The started stand-in, if any, ends with the machine.
        char bootout[] = "bootout";
        char system[] = "system";
        std::string plist = kDaemon;
        char* argv[] = {const_cast<char*>("/bin/launchctl"), bootout, system, plist.data(),
                        nullptr};
        pid_t pid = -1;
        // A successful spawn only means that the child was started; waiting for it lets the
        // bootout finish before the machine is destroyed with the fixture. The exit status is
        // ignored, because a test such as the cancelled one leaves no job to remove.
        if (plat::posix_spawn(&pid, "/bin/launchctl", nullptr, nullptr, argv, environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        lk_helper_client_testing::setApplicationBundle("");
        installer_session_testing::reset();
    }

    // attachToHelper, then the main queue until its completion ran.
    std::optional<bool> AttachOnce() {
        // Stays empty when the completion has not run within kWait. An empty optional does not
        // equal false, so a test that expects false fails on a timeout instead of passing.
        std::optional<bool> got;
        LkHelperClient::attachToHelper(
            [&got](std::shared_ptr<LkHelperClient> client) { got = client != nullptr; });
        plat::dispatch::RunMainQueueUntil([&] { return got.has_value(); }, kWait);
        return got;
    }
    // The runs of a tool in run/tools.log, as "tool arg arg".
    std::vector<std::string> Runs(const std::string& tool) const {
        std::vector<std::string> out;
        for (const auto& fields : plat::tools::Runs()) {
            if (!fields.empty() && fields[0] == tool) {
                std::string line = fields[0];
                for (size_t i = 1; i < fields.size(); ++i) {
                    line += " " + fields[i];
                }
                out.push_back(line);
            }
        }
        return out;
    }

    plat::testing::TestMachine m_machine;
    plat::testing::TempDir m_dir;
    std::string m_bundle;
};

TEST_F(Attach, ACancelledAuthorizationEndsAtOnceWithoutAClient) {
    m_machine.WriteFile("run/authorization.json", R"({"answer": "cancel"})");
    EXPECT_EQ(AttachOnce(), false);
    // The empty list shows that the cancellation ended the attach before launchctl was run at all.
    EXPECT_TRUE(Runs("/bin/launchctl").empty());
    // One question, not three.
    const std::string log = m_machine.ReadFile("run/authorization.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(Attach, ThreeFailedTriesTakeTwoSecondsAndGiveNoClient) {
    m_machine.WriteFile("run/authorization.json", R"({"answer": "allow"})");
    m_machine.WriteFile("run/servicemgmt.json",
                        R"({"fail": "*", "domain": "CFErrorDomainLaunchd", "code": 2})");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AttachOnce(), false);
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    const std::vector<std::string> bootouts(
        3, std::string("/bin/launchctl bootout system ") + kDaemon);
    EXPECT_EQ(Runs("/bin/launchctl"), bootouts);
    // Each try removes two files, the daemon's plist and the installed tool, so three tries give 3
    // * 2 = 6 runs.
    EXPECT_EQ(Runs("/bin/rm").size(), 6u);
    EXPECT_FALSE(m_machine.Exists("run/installer-starts"));
}

TEST_F(Attach, AJobThatMustBeEnabledIsEnabledAndBootstrapped) {
    m_machine.WriteFile("run/authorization.json", R"({"answer": "allow"})");
    m_machine.WriteFile("run/servicemgmt.json",
                        R"({"fail": [1], "domain": "CFErrorDomainLaunchd", "code": 9})");
    // The started service never answers: after one installation the attach
    // gives up rather than asking the user again.
    EXPECT_EQ(AttachOnce(), false);
    // The order is part of the check: launchd refuses to bootstrap a disabled job, so enable has
    // to come first. The single bootout shows that the failure was answered by enabling the job
    // and not by another try.
    const std::vector<std::string> want = {
        std::string("/bin/launchctl bootout system ") + kDaemon,
        "/bin/launchctl enable system/com.veridan-software.installer",
        std::string("/bin/launchctl bootstrap system ") + kDaemon};
    EXPECT_EQ(Runs("/bin/launchctl"), want);
    EXPECT_EQ(Runs("/bin/rm"),
              (std::vector<std::string>{
                  std::string("/bin/rm ") + kDaemon,
                  "/bin/rm /Library/PrivilegedHelperTools/com.veridan-software.installer"}));
    EXPECT_TRUE(
        m_machine.Exists("root/Library/PrivilegedHelperTools/com.veridan-software.installer"));
    EXPECT_TRUE(plat::testing::ReadFile(m_machine / "run/authorization.log").size() > 0);
    // The service writes this file from its own process, possibly after the attach has ended, so
    // the test polls for it.
    EXPECT_TRUE(
        plat::testing::Eventually([&] { return m_machine.Exists("run/installer-starts"); }));
}

}  // namespace
}  // namespace app
