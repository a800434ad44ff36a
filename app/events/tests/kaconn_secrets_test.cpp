// A session with unique credentials, through the user-center connection,
// the support openers and the usage events: the sign-on link and the tokens
// reach the workspace and the completions, and no file of the machine (the
// events file included), the system log or the output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/events/event_logger.h"
#include "app/service/ka_server_connection.h"
#include "app/service/support_links.h"
#include "app/service/update_model.h"
#include "appkit/ns_user_defaults.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "mach/mach.h"
#include "syslog/syslog.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the daemon
// gets the environment of the test process.
extern char** environ;

namespace app {
namespace {

using namespace std::chrono_literals;

// Both the wait in SetUp and the connection in the test look the daemon up under this name.
constexpr char kServiceName[] = "com.veridan-software.usercenter";

// The files below `dir` that hold any of `secrets`; `skip` names paths
// relative to `dir` left out (files, or folders with what is below them).
std::vector<std::string> FilesHolding(const std::string& dir,
                                      const std::vector<std::string>& secrets,
                                      const std::vector<std::string>& skip) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string relative = fs::relative(it->path(), dir, ec).string();
        // The comparison is with the whole relative path, so "disks" matches that folder and not a
        // file of the same name further down.
        if (std::find(skip.begin(), skip.end(), relative) != skip.end()) {
            if (it->is_directory()) {
                // Applies to the next step of the iterator, so it has to be called before the
                // `continue` for the folder's contents to be left out.
                it.disable_recursion_pending();
            }
            continue;
        }
        // is_regular_file() follows links, which is why the link test is needed as well. A target
        // inside the folder is met under its own path.
        if (it->is_symlink() || !it->is_regular_file()) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        // Reads the whole file as bytes, so a secret is found in binary files and between line
        // breaks too.
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (const std::string& secret : secrets) {
            if (text.find(secret) != std::string::npos) {
                // Path and secret together let a failed comparison in the test show what was found
                // and where.
                found.push_back(relative + ": " + secret);
            }
        }
    }
    return found;
}

// Runs the user-center daemon as a separate process for the length of a test, so the connection
// talks to it over Mach ports.
class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon's output goes into the machine's folder and is not on the test's skip list,
        // so the scan for secrets covers it as well.
        const std::string log = m_machine / "usercenterd.out";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // The actions run in the order they were added: descriptor 1 has to be the log before 2 is
        // made a copy of it.
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        char* argv[] = {const_cast<char*>(USERCENTERD), nullptr};
        // posix_spawn returns the error number itself, hence the comparison with 0.
        ASSERT_EQ(posix_spawn(&m_daemon, argv[0], &files, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&files);
        // The spawn returns before the daemon has registered its service, so the lookup is
        // repeated until it succeeds. On a timeout the daemon's own output is shown.
        ASSERT_TRUE(plat::testing::Eventually([&] {
            plat::mach_port_t probe = plat::MACH_PORT_NULL;
            if (plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &probe) !=
                plat::KERN_SUCCESS) {
                return false;
            }
            // A successful lookup hands out a send right, and the probe gives it back because only
            // the answer matters here.
            plat::mach_port_deallocate(plat::mach_task_self(), probe);
            return true;
        })) << m_machine.ReadFile("usercenterd.out");
    }
    void TearDown() override { Stop(); }
    // Called in the middle of the test and again by TearDown; the reset to -1 makes the second
    // call do nothing. Once waitpid returns, the process is gone and can write no further output.
    void Stop() {
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGKILL);
            int status = 0;
            ::waitpid(m_daemon, &status, 0);
            m_daemon = -1;
        }
    }

    plat::testing::TestMachine m_machine;
    pid_t m_daemon = -1;
};

// Runs `start` and serves the main queue until its completion has run.
std::optional<std::string> Text(
    const std::function<void(KaServerConnection::TextCompletion)>& start) {
    // Both locals are captured by reference, so the function has to stay here until the completion
    // has run. The KaError is dropped: a failed request shows as an empty optional, which then
    // differs from the expected token.
    bool done = false;
    std::optional<std::string> text;
    start([&](std::optional<std::string> value, KaError) {
        text = std::move(value);
        done = true;
    });
    plat::dispatch::RunMainQueueUntil([&] { return done; }, 30s);
    return text;
}

TEST_F(Secrets, ASessionLeavesNoCredentialBehind) {
    // Process id and clock reading make the credentials unique to this run, so a hit in the scan
    // can only stem from this session.
    const std::string stamp =
        std::to_string(::getpid()) + "z" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string link = "https://127.0.0.1:8443/access/jwt?jwt=eyJ.session" + stamp;
    const std::string sso = "sso" + stamp;
    const std::string messaging = "messaging" + stamp;
    // This file holds the credentials in plain text by design of the test, so the scan further
    // down has to skip it.
    m_machine.WriteFile("run/usercenter.json",
                        R"({"signed_in": true, "sso_link": ")" + link + R"(", "sso_token": ")" +
                            sso + R"(", "messaging_token": ")" + messaging +
                            R"(", "update": {"version": "9.0.1", "banner": "<p>b</p>",
                                "link": "https://127.0.0.1:8443/u.pkg"}})");
    plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
    defaults.setString("https://127.0.0.1:8443", "HelpDeskSite");
    defaults.setString("support@127.0.0.1", "SupportMailAddress");
    KaServerConnection c(
        [](KaError* error) -> plat::mach_port_name_t {
            // The connection calls this to get its port. Unlike the probe in SetUp, the lambda
            // keeps the right alive and passes it to the caller; on failure it fills in the error
            // and returns the null port.
            plat::mach_port_t port = plat::MACH_PORT_NULL;
            if (plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &port) !=
                plat::KERN_SUCCESS) {
                *error = MakeKaError(kKaProviderErrorDomain, 1);
                return plat::MACH_PORT_NULL;
            }
            return port;
        },
        kKaLogSubsystem);
    // Registers the address of a local object, so it has to be cleared before `c` goes out of
    // scope.
    setSupportConnection(&c);
    std::unique_ptr<EventLogger> events = EventLogger::makeForRun(false);
    ASSERT_TRUE(events);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(c.isSignedIn());
    // Taken as a baseline, so that the checks count just the actions this test adds.
    const size_t before = plat::NSWorkspace::recordedActions().size();
    events->logContactSupport();
    openSupportURL("https://127.0.0.1:8443/hc/en-us/articles/1");
    openHelpCenter();
    // The two links open asynchronously, since the sign-on link is fetched first. The wait ends
    // when both have been recorded.
    plat::dispatch::RunMainQueueUntil(
        [&] { return plat::NSWorkspace::recordedActions().size() >= before + 2; }, 30s);
    const auto token = Text([&](auto done) { c.getZendeskSsoToken(done); });
    const auto chat =
        Text([&](auto done) { c.getZendeskMessagingToken("app_0123456789abcdef01234567", done); });
    std::shared_ptr<KaUpdateInformation> info;
    bool updated = false;
    c.getUpdateInformation(false, "en", [&](std::shared_ptr<KaUpdateInformation> i, KaError) {
        info = std::move(i);
        updated = true;
    });
    plat::dispatch::RunMainQueueUntil([&] { return updated; }, 30s);
    ASSERT_TRUE(info);
    auto item = VUUpdateItem::make(*info);
    ASSERT_TRUE(item);
    events->logUpdateCheck(true, *item);
    // Destroying the logger before the capture ends keeps anything printed on the way within the
    // checked output.
    events.reset();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    setSupportConnection(nullptr);
    // The daemon has to be gone before the scan, so that its files no longer change while they are
    // read.
    Stop();

    EXPECT_EQ(token, sso);
    EXPECT_EQ(chat, messaging);
    // The workspace was handed the sign-on link (the browser's input, which
    // its stand-in records): twice, and nowhere else.
    const std::vector<std::string> actions = plat::NSWorkspace::recordedActions();
    ASSERT_EQ(actions.size(), before + 2);
    for (size_t i = before; i < actions.size(); ++i) {
        // rfind with position 0 tests for a prefix, so text after the link is allowed.
        EXPECT_EQ(actions[i].rfind("open-url " + link, 0), 0u) << actions[i];
    }
    // The events were written, on the machine the scan below reads.
    const std::string eventsFile =
        JsonLinesAnalyticsClient::eventsFilePath("com.veridan-software.larkspanx");
    // A path outside the machine's folder would escape the scan and make its empty result
    // meaningless.
    EXPECT_EQ(eventsFile.rfind(m_machine.path(), 0), 0u) << eventsFile;
    std::ifstream eventsIn(eventsFile);
    const std::string eventLines((std::istreambuf_iterator<char>(eventsIn)),
                                 std::istreambuf_iterator<char>());
    EXPECT_NE(eventLines.find("Contact Support"), std::string::npos) << eventLines;
    // For the link only the unique part is searched, so a copy that was shortened or escaped
    // around it is found too.
    const std::vector<std::string> secrets = {"session" + stamp, sso, messaging};
    // An empty list is expected. usercenter.json holds the secrets as the test's input, and
    // workspace.log is left out because the sign-on link belongs there.
    EXPECT_EQ(FilesHolding(m_machine.path(), secrets,
                           {"disks", "run/usercenter.json", "run/workspace.log"}),
              std::vector<std::string>{});
    for (const std::string& secret : secrets) {
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
        for (const std::string& line : plat::system_log::Messages()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // Without this check, a log with no messages would pass the loop above and prove nothing.
    EXPECT_FALSE(plat::system_log::Messages().empty()) << "the log was written";
}

}  // namespace
}  // namespace app
