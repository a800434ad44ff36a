// The user-center connection through the real helper's request 108, live:
// the installer service and the helper as the sample Mac runs them, lkctl
// holding the helper's port, the application's side (kaconn-probe, signed as
// the maker's application, or a changed copy that no signature covers) and
// the user-center stand-in under the helper's default name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/service/tests/kaconn_test_util.h"
#include "testing/eventually.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

// Runs request 108 between separate processes on a private copy of a sample machine and compares
// what the probe prints. The fixture starts the installer service, waits for its socket, then
// starts the hand-off holder and waits until it says it is handing off; the probe is run after
// that. The user-center service is started by the tests that want it, so its absence is a case of
// its own. The processes meet in the machine's directory, which each one is given through
// SIMMAC_ROOT, and their output goes to files beside it.
extern char** environ;

namespace app::kaconn_test {
namespace {

using namespace std::chrono_literals;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

constexpr char kInstaller[] = "/Library/PrivilegedHelperTools/com.veridan-software.installer";
constexpr char kLkctl[] = "/Applications/Veridan LarkSpan.app/Contents/MacOS/lkctl";

// Within this unnamed namespace the name hides the Outcome that the probe uses from
// app::kaconn_test.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// A program in the background on the machine, its output appended to a
// file; killed and reaped when this goes.
class Child {
public:
    Child(const std::string& mac, const std::vector<std::string>& argv, const std::string& log) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            // An inherited SIMMAC_ROOT is dropped, so that the entry added below is the only one;
            // with two, which one the child reads would depend on its look-up.
            if (std::string(*e).rfind("SIMMAC_ROOT=", 0) != 0) {
                env.push_back(*e);
            }
        }
        env.push_back("SIMMAC_ROOT=" + mac);
        std::vector<char*> args, envp;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        // Appending matters when a test starts the same program twice: the second user-center
        // service adds to usercenterd.out instead of wiping the first one's lines.
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        // posix_spawn does no PATH search, so the first argument has to be a path. A failure
        // leaves -1, which Running() reports as not running.
        if (::posix_spawn(&m_pid, args[0], &files, nullptr, args.data(), envp.data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&files);
    }
    ~Child() {
        // Running() also reaps a child that has already ended, so the kill goes only to a process
        // not yet waited for, whose number cannot have passed to another one.
        if (Running()) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Polls without blocking: waitpid gives 0 while the child lives and its id once, when it has
    // ended. m_ended keeps that answer, because a second waitpid would fail with -1 and the child
    // would look alive.
    bool Running() {
        if (m_pid <= 0 || m_ended) {
            return false;
        }
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_ended = true;
        }
        return !m_ended;
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
};

// A sample Mac with this build's helper, installer service and application
// installed, made once for the process.
std::string PristineMachine(std::string* why) {
    static std::mutex lock;
    static std::string made, error;
    static bool tried = false;
    static auto* dir = new plat::testing::TempDir;
    std::lock_guard<std::mutex> hold(lock);
    if (!tried) {
        // Set before the attempt, so a failure is not tried again: later tests get the same empty
        // path and the same error text.
        tried = true;
        std::string out;
        if (plat::testing::MakeSampleMac(*dir / "mac", &out, "disk2s1",
                                         "--service " + Quote(SERVICE_BUILD_DIR))) {
            made = *dir / "mac";
        } else {
            error = "make-sample-mac --service failed: " + out;
        }
    }
    *why = error;
    return made;
}

constexpr char kProbe[] = "/Applications/kaconn-probe";
constexpr char kHandOff[] = "test.kaconn.handoff";
constexpr char kUserCenter[] = "com.veridan-software.usercenter";

class ThroughTheHelper : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
        std::string why;
        const std::string pristine = PristineMachine(&why);
        ASSERT_FALSE(pristine.empty()) << why;
        m_mac = m_work / "mac";
        // Tests write into the machine and run services on it, so each gets its own copy. The
        // destination must not exist yet, or cp would put the copy inside it.
        ASSERT_EQ(RunShell("cp -a --sparse=always " + Quote(pristine) + " " + Quote(m_mac)), 0);
        std::filesystem::copy_file(KACONN_PROBE, Host(kProbe),
                                   std::filesystem::copy_options::overwrite_existing);
        Sign(Host(kProbe), "com.veridan-software.larkspanx");
        m_installer = std::make_unique<Child>(m_mac, std::vector<std::string>{Host(kInstaller)},
                                              m_work / "installer.out");
        const std::string socket = m_mac + "/run/mach/com.veridan-software.installer";
        // Waiting also ends when the service has died, so a crash at start fails at once with its
        // output and does not use up the whole wait.
        ASSERT_TRUE(plat::testing::Eventually([&] {
            struct stat st {};
            return (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ||
                   !m_installer->Running();
        }));
        ASSERT_TRUE(m_installer->Running()) << ReadFile(m_work / "installer.out");
        m_handOff = std::make_unique<Child>(
            m_mac, std::vector<std::string>{Host(kLkctl), "hand-off", kHandOff},
            m_work / "handoff.out");
        ASSERT_TRUE(plat::testing::Eventually(
            [&] {
                return plat::testing::ReadFile(m_work / "handoff.out").find("handing off") !=
                           std::string::npos ||
                       !m_handOff->Running();
            },
            120s));
        ASSERT_TRUE(m_handOff->Running()) << plat::testing::ReadFile(m_work / "handoff.out");
    }

    void StartUserCenter() {
        // The first test checks lengths against these values: the link has 36 characters, the
        // sign-on token 10 and the messaging token 13.
        ASSERT_TRUE(plat::testing::WriteFile(
            m_mac + "/run/usercenter.json",
            R"({"signed_in": true, "sso_link": "https://127.0.0.1/sso?jwt=0123456789",
                "sso_token": "token-4567", "messaging_token": "messaging-123",
                "update": {"version": "9.1.2", "banner": "", "link": "https://127.0.0.1/u.pkg"}})"));
        // A test that restarts the service resets m_service first, because this assignment starts
        // the new child before it destroys the old one.
        m_service = std::make_unique<Child>(m_mac, std::vector<std::string>{USERCENTERD},
                                            m_work / "usercenterd.out");
        const std::string socket = m_mac + "/run/mach/" + kUserCenter;
        ASSERT_TRUE(plat::testing::Eventually([&] {
            struct stat st {};
            return (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ||
                   !m_service->Running();
        }));
        ASSERT_TRUE(m_service->Running()) << ReadFile(m_work / "usercenterd.out");
    }

    // With m_mac at /tmp/w/mac, /Applications/kaconn-probe becomes
    // /tmp/w/mac/root/Applications/kaconn-probe. The sockets and the service's script are under
    // run, beside root, and are not reached this way.
    std::string Host(const std::string& macPath) const { return m_mac + "/root" + macPath; }

    static void Sign(const std::string& path, const std::string& identifier) {
        std::string out;
        ASSERT_EQ(RunShell(Quote(SERVICE_CODESIGN_TOOL) +
                               " sign --team " ORV_MAKER_TEAM " --identifier " + identifier + " " +
                               Quote(path),
                           &out),
                  0)
            << out;
    }

    // A copy with one byte more: no signature covers it.
    static void CopyChanged(const std::string& from, const std::string& to) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::ofstream(to, std::ios::app | std::ios::binary) << '\0';
        std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    }

    // Standard output and standard error go to separate files, so r.out can be compared whole
    // while other messages stay in r.err. Each call overwrites the files of the last one.
    Outcome Probe(const std::string& program) {
        Outcome r;
        const std::string out = m_work / "probe.out", err = m_work / "probe.err";
        r.status = plat::testing::RunShell("(SIMMAC_ROOT=" + plat::testing::Quote(m_mac) + " " +
                                           plat::testing::Quote(program) + " " + kHandOff + " >" +
                                           plat::testing::Quote(out) + " 2>" +
                                           plat::testing::Quote(err) + ")");
        r.out = plat::testing::ReadFile(out);
        r.err = plat::testing::ReadFile(err);
        return r;
    }

    // The probe's own lines of an output that has its standard error mixed
    // in (the helper client's lines on the states it is told of).
    static std::string ProbeLines(const std::string& text) {
        // Matched at the start of a line only. "signed in" has no colon, so it also keeps "signed
        // in again: yes".
        static const char* const keys[] = {"108: ",      "attached: ",  "signed in",
                                           "sso link: ", "sso token: ", "messaging token: ",
                                           "update: ",   "waiting"};
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // end is one past the newline, so kept lines include it. A last line without one runs
            // to the end of the text: for "waiting" alone, end is 7 and the loop stops.
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(at, end - at);
            for (const char* key : keys) {
                if (line.rfind(key, 0) == 0) {
                    kept += line;
                    break;
                }
            }
            at = end;
        }
        return kept;
    }

    // Declared first, so destroyed last: the children below are killed and reaped before the
    // directory with their machine and logs goes.
    plat::testing::TempDir m_work;
    std::string m_mac;
    std::unique_ptr<Child> m_installer;
    std::unique_ptr<Child> m_handOff;
    std::unique_ptr<Child> m_service;
};

TEST_F(ThroughTheHelper, TheSignedApplicationReachesTheService) {
    StartUserCenter();
    const Outcome r = Probe(Host(kProbe));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "108: port\n"
              "attached: yes\n"
              "signed in: yes\n"
              "sso link: 36 bytes\n"
              "sso token: 10 bytes\n"
              "messaging token: 13 bytes\n"
              "update: present\n");
    // No credential in any file of the machine (beside the service's script),
    // nor in the application's output.
    const std::vector<std::string> secrets = {"jwt=0123456789", "token-4567", "messaging-123"};
    EXPECT_EQ(FilesHolding(m_mac, secrets, {"disks", "run/usercenter.json"}),
              std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(m_work.path(), secrets, {"mac"}), std::vector<std::string>{});
}

TEST_F(ThroughTheHelper, AfterTheServicesEndTheHelperIsAskedAgain) {
    StartUserCenter();
    const std::string go = m_work / "restarted";
    auto probe = std::make_unique<Child>(
        m_mac, std::vector<std::string>{Host(kProbe), kHandOff, "--again", go},
        m_work / "probe-again.out");
    // The probe has to have used the first service before that service is killed, or the later
    // answer would prove nothing about a restart.
    ASSERT_TRUE(plat::testing::Eventually([&] {
        return ReadFile(m_work / "probe-again.out").find("waiting") != std::string::npos ||
               !probe->Running();
    }));
    EXPECT_NE(ProbeLines(ReadFile(m_work / "probe-again.out")).find("signed in: yes\n"),
              std::string::npos);
    m_service.reset();  // killed
    StartUserCenter();
    ASSERT_TRUE(plat::testing::WriteFile(go, ""));
    // Longer than the probe's own limit of one minute, so a probe that is never signed in again
    // still ends and prints its "no".
    ASSERT_TRUE(plat::testing::Eventually([&] { return !probe->Running(); }, 120s));
    // Child sends both output streams to one file, so other lines can stand between "waiting" and
    // the next; filtering makes the two adjacent for the check.
    const std::string out = ProbeLines(ReadFile(m_work / "probe-again.out"));
    // Only a right the helper handed out anew reaches the new service.
    EXPECT_NE(out.find("waiting\nsigned in again: yes\n"), std::string::npos) << out;
}

TEST_F(ThroughTheHelper, WithoutTheServiceTheProviderFails) {
    const Outcome r = Probe(Host(kProbe));
    // The probe exits with 0 although the requests fail: it reports failures as text and returns 2
    // only for wrong arguments. Attaching is a separate exchange, so it works without the service.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The helper answers 108 with the look-up's code: the provider has
    // no port to give.
    EXPECT_EQ(r.out,
              "108: code 1102\n"
              "attached: yes\n"
              "signed in: no\n"
              "sso link: error NSMachErrorDomain 1\n"
              "sso token: error NSMachErrorDomain 1\n"
              "messaging token: error NSMachErrorDomain 1\n"
              "update: error NSMachErrorDomain 1\n");
}

TEST_F(ThroughTheHelper, AChangedApplicationGetsNoServicePort) {
    StartUserCenter();
    const std::string changed = Host("/Applications/kaconn-probe-changed");
    CopyChanged(Host(kProbe), changed);
    const Outcome r = Probe(changed);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // 108 is refused with the code check's status, and so is its delegate
    // (100): no port, no request.
    const std::string first = r.out.substr(0, r.out.find('\n') + 1);
    // The exact code is not fixed here, only that it is negative. Output without any newline
    // leaves first empty, since npos + 1 is 0, and fails this check.
    EXPECT_EQ(first.rfind("108: code -", 0), 0u) << r.out;
    EXPECT_NE(first, "108: code 1102\n");
    EXPECT_EQ(r.out.substr(first.size()),
              "attached: no\n"
              "signed in: no\n"
              "sso link: error NSMachErrorDomain 1\n"
              "sso token: error NSMachErrorDomain 1\n"
              "messaging token: error NSMachErrorDomain 1\n"
              "update: error NSMachErrorDomain 1\n");
}

}  // namespace
}  // namespace app::kaconn_test
