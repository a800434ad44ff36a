// The installer service as a process of its own on a test machine, asked by
// raw Mach messages from the test and by copies of the test client, signed
// case by case into a store of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "installer/installer_messages.h"
#include "mach/mach.h"
#include "security/security.h"
#include "simmac/machine_root.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

extern char** environ;

namespace plat::installer {
namespace {

using plat::testing::Eventually;
using plat::testing::Quote;

constexpr const char* kOtherTeam = "ZZZZZ99999";

std::string Hex(int32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(code));
    return text;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

// The exit status of `pid` once it ends within the limit, else -1 (and
// the process is killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "WHAT CODE" lines of a client's output.
std::map<std::string, long long> Printed(const std::string& text) {
    std::map<std::string, long long> out;
    std::istringstream lines(text);
    std::string key;
    long long value = 0;
    while (lines >> key >> value) {
        out[key] = value;
    }
    return out;
}

struct Reply {
    mach_msg_return_t result = MACH_MSG_SUCCESS;
    std::vector<uint8_t> bytes;
    const mach_msg_header_t& header() const {
        return *reinterpret_cast<const mach_msg_header_t*>(bytes.data());
    }
    template <typename T>
    T At(size_t offset) const {
        T v{};
        if (offset + sizeof v <= bytes.size()) {
            std::memcpy(&v, bytes.data() + offset, sizeof v);
        }
        return v;
    }
};

mach_port_t NewPort() {
    mach_port_t name = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name), KERN_SUCCESS);
    return name;
}

Reply ReceiveOn(mach_port_t port, mach_msg_timeout_t ms) {
    Reply r;
    r.bytes.assign(512, 0);
    r.result = mach_msg(reinterpret_cast<mach_msg_header_t*>(r.bytes.data()),
                        MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, mach_msg_size_t(r.bytes.size()), port,
                        ms, MACH_PORT_NULL);
    return r;
}

// Sends `message` (its header's remote port and bits set by the caller)
// with `reply` as a made send-once right.
mach_msg_return_t SendWithReply(std::vector<uint8_t>& message, mach_port_t reply) {
    auto* h = reinterpret_cast<mach_msg_header_t*>(message.data());
    h->msgh_bits |= MACH_MSGH_BITS(0, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    h->msgh_local_port = reply;
    return mach_msg(h, MACH_SEND_MSG | MACH_SEND_TIMEOUT, mach_msg_size_t(message.size()), 0,
                    MACH_PORT_NULL, 10000, MACH_PORT_NULL);
}

std::vector<uint8_t> Header(mach_port_t dest, mach_msg_id_t id, uint32_t size, bool complex) {
    std::vector<uint8_t> m(size, 0);
    mach_msg_header_t h{};
    h.msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h.msgh_remote_port = dest;
    h.msgh_id = id;
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

void PutPort(std::vector<uint8_t>& m, size_t at, mach_port_t name, uint8_t disposition) {
    mach_msg_port_descriptor_t d{};
    d.name = name;
    d.disposition = disposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    std::memcpy(m.data() + at, &d, sizeof d);
}

void Put32(std::vector<uint8_t>& m, size_t at, uint32_t value) {
    std::memcpy(m.data() + at, &value, sizeof value);
}

class InstallerService : public ::testing::Test {
protected:
    void SetUp() override {
        const auto started = StartDaemon();
        ASSERT_GT(started, 0);
        m_daemon = started;
    }

    void TearDown() override {
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGTERM);
            EXPECT_EQ(WaitExit(m_daemon), 0) << plat::testing::ReadFile(m_out / "daemon.txt");
        }
        // The helpers it started outlive it, as launch daemons would; those
        // it saw end are left alone (their pids may be another's by now).
        for (pid_t pid : StartedHelpers()) {
            if (!Logged("helper pid " + std::to_string(pid) + " gone")) {
                ::kill(pid, SIGKILL);
            }
        }
        for (pid_t pid : m_clients) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (MACH_PORT_VALID(m_service)) {
            mach_port_deallocate(mach_task_self(), m_service);
        }
    }

    // The daemon, once its name answers; -1 when it does not come up.
    pid_t StartDaemon() {
        const pid_t pid = Spawn({INSTALLERD}, m_out / "daemon.txt");
        if (pid <= 0) {
            return -1;
        }
        const bool up = Eventually([&] {
            return bootstrap_look_up(bootstrap_port, kServiceName, &m_service) == KERN_SUCCESS;
        });
        return up ? pid : -1;
    }

    void Settings(const std::string& json) { m_mac.WriteFile("run/installer.json", json); }

    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        std::istringstream in(m_mac.ReadFile("run/installer.log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    bool Logged(const std::string& line) {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool EventuallyLogged(const std::string& line) {
        return Eventually([&] { return Logged(line); });
    }
    size_t CountLogged(const std::string& line) {
        const auto lines = LogLines();
        return size_t(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<pid_t> StartedHelpers() {
        std::vector<pid_t> pids;
        for (const std::string& line : LogLines()) {
            int pid = 0;
            if (std::sscanf(line.c_str(), "started helper pid %d", &pid) == 1) {
                pids.push_back(pid);
            }
        }
        return pids;
    }

    int Codesign(const std::string& args) {
        return plat::testing::RunShell(Quote(INSTALLER_CODESIGN) + " " + args);
    }

    // A copy of the test client at `path`, signed with `identifier` by
    // `team` (empty: not signed); `appendByte` changes it after signing.
    void Program(const std::string& path, const std::string& identifier, const std::string& team,
                 bool appendByte = false) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(INSTALLER_TEST_CLIENT, path,
                                   std::filesystem::copy_options::overwrite_existing);
        // The store keys a signature by the program's digest: copies signed
        // with different identifiers must differ.
        std::ofstream(path, std::ios::app | std::ios::binary) << identifier;
        if (!team.empty()) {
            ASSERT_EQ(
                Codesign("sign --team " + team + " --identifier " + identifier + " " + Quote(path)),
                0);
        }
        if (appendByte) {
            std::ofstream(path, std::ios::app | std::ios::binary) << '\0';
        }
    }
    std::string Copy(const std::string& name, const std::string& identifier,
                     const std::string& team, bool appendByte = false) {
        const std::string path = m_out / ("programs/" + name);
        Program(path, identifier, team, appendByte);
        return path;
    }
    std::string Application(const std::string& name = "app") {
        return Copy(name, kApplicationIdentifier, ORV_MAKER_TEAM);
    }
    std::string InstalledPath() { return simmac::HostPath(kInstalledHelperPath); }
    void InstallHelper() { Program(InstalledPath(), kHelperIdentifier, ORV_MAKER_TEAM); }
    void InstallScript(const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(InstalledPath()).parent_path());
        ASSERT_TRUE(plat::testing::WriteFile(InstalledPath(), text));
        ::chmod(InstalledPath().c_str(), 0755);
    }

    // Runs a client to its end; its printed lines and its pid.
    std::map<std::string, long long> Run(const std::string& program, const std::string& mode,
                                         pid_t* pidOut = nullptr) {
        const std::string out = m_out / ("run" + std::to_string(m_runs++) + ".txt");
        const pid_t pid = Spawn({program, mode}, out);
        EXPECT_GT(pid, 0);
        if (pidOut) {
            *pidOut = pid;
        }
        EXPECT_EQ(WaitExit(pid), 0) << plat::testing::ReadFile(out);
        return Printed(plat::testing::ReadFile(out));
    }

    // Starts a helper client that stays; returns once it printed its
    // attach results (`registrations` of them) or ended.
    pid_t StartHelperClient(const std::string& program, std::map<std::string, long long>* printed,
                            int registrations = 1) {
        const std::string out = m_out / ("helper" + std::to_string(m_runs++) + ".txt");
        const pid_t pid = Spawn({program, registrations == 1 ? "helper" : "helper-twice"}, out);
        EXPECT_GT(pid, 0);
        m_clients.push_back(pid);
        int status = 0;
        EXPECT_TRUE(Eventually([&] {
            const std::string text = plat::testing::ReadFile(out);
            int results = 0;
            for (size_t at = text.find("1100 "); at != std::string::npos;
                 at = text.find("1100 ", at + 1)) {
                ++results;
            }
            return results >= registrations || ::waitpid(pid, &status, WNOHANG) == pid;
        }));
        *printed = Printed(plat::testing::ReadFile(out));
        return pid;
    }

    // A raw request from the test with a fresh reply port; its reply.
    Reply Ask(std::vector<uint8_t> message, mach_msg_timeout_t ms = 10000) {
        const mach_port_t reply = NewPort();
        Reply r;
        r.result = SendWithReply(message, reply);
        if (r.result == MACH_MSG_SUCCESS) {
            r = ReceiveOn(reply, ms);
        }
        mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
        return r;
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_out;
    plat::testing::TempDir m_storeDir;
    plat::testing::ScopedEnv m_store{"SIMMAC_SIGNATURES", m_storeDir / "store"};
    plat::testing::ScopedEnv m_tool{"SIM_CODESIGN", INSTALLER_CODESIGN_TOOL};
    pid_t m_daemon = -1;
    mach_port_t m_service = MACH_PORT_NULL;
    std::vector<pid_t> m_clients;
    int m_runs = 0;
};

const std::string kPid = std::to_string(::getpid());

TEST_F(InstallerService, IdentifyAnswersTheVersionOfTheSettingsReadAtEachRequest) {
    struct Case {
        const char* settings;
        uint64_t version;
    } cases[] = {
        {nullptr, 297},
        {"{\"version\": 296}", 296},
        {"{\"version\": 4294967296}", 4294967296ull},
        {"not json", 297},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "(no file)");
        if (c.settings) {
            Settings(c.settings);
        }
        const Reply r = Ask(Header(m_service, kIdentify, 24, false));
        ASSERT_EQ(r.result, MACH_MSG_SUCCESS);
        EXPECT_EQ(r.header().msgh_id, kIdentify + 100);
        EXPECT_EQ(r.header().msgh_size, kIdentifyReplySize);
        EXPECT_FALSE(MACH_MSGH_BITS_IS_COMPLEX(r.header().msgh_bits));
        EXPECT_EQ(r.At<int32_t>(32), 0);
        EXPECT_EQ(r.At<uint64_t>(36), c.version);
        EXPECT_TRUE(EventuallyLogged("request 1002 pid " + kPid + " code 0x00000000 version " +
                                     std::to_string(c.version)));
    }
}

TEST_F(InstallerService, IgnoredIdentifyIsNeverAnsweredButCounted) {
    Settings("{\"identify\": \"ignore\", \"version\": 111}");
    const mach_port_t reply = NewPort();
    for (int i = 0; i < 2; ++i) {
        auto m = Header(m_service, kIdentify, 24, false);
        ASSERT_EQ(SendWithReply(m, reply), MACH_MSG_SUCCESS);
    }
    ASSERT_TRUE(Eventually([&] { return CountLogged("ignored 1002 pid " + kPid) == 2; }));
    // Answered again: the first reply on the port is that of the third
    // request, so neither ignored one was answered (nor its right dropped,
    // which would have brought a send-once notice first).
    Settings("{\"version\": 222}");
    auto m = Header(m_service, kIdentify, 24, false);
    ASSERT_EQ(SendWithReply(m, reply), MACH_MSG_SUCCESS);
    const Reply r = ReceiveOn(reply, 10000);
    ASSERT_EQ(r.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header().msgh_id, kIdentify + 100);
    EXPECT_EQ(r.At<uint64_t>(36), 222u);
    EXPECT_EQ(ReceiveOn(reply, 0).result, MACH_RCV_TIMED_OUT);
    EXPECT_EQ(CountLogged("request 1002 pid " + kPid + " code 0x00000000 version 111"), 0u);
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
}

TEST_F(InstallerService, SendersThatAreNotTheMakersProgramsGetTheirStatusAndNoSession) {
    struct Case {
        const char* what;
        const char* mode;
        std::string identifier;
        std::string team;
        bool appendByte;
        int32_t status;
    } cases[] = {
        {"unsigned application", "application", kApplicationIdentifier, "", false,
         errSecCSUnsigned},
        {"application of another team", "application", kApplicationIdentifier, kOtherTeam, false,
         errSecCSReqFailed},
        {"application changed after signing", "application", kApplicationIdentifier, ORV_MAKER_TEAM,
         true, errSecCSUnsigned},
        {"helper attaching as the application", "application", kHelperIdentifier, ORV_MAKER_TEAM,
         false, errSecCSReqFailed},
        {"application registering a command port", "helper", kApplicationIdentifier, ORV_MAKER_TEAM,
         false, errSecCSReqFailed},
        {"helper changed after signing", "helper", kHelperIdentifier, ORV_MAKER_TEAM, true,
         errSecCSUnsigned},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string program =
            Copy("refused" + std::to_string(n++), c.identifier, c.team, c.appendByte);
        pid_t pid = 0;
        std::map<std::string, long long> printed;
        if (std::string(c.mode) == "helper") {
            pid = StartHelperClient(program, &printed);
        } else {
            printed = Run(program, c.mode, &pid);
        }
        EXPECT_EQ(printed["1101"], c.status);
        const std::string kind = std::string(c.mode) == "helper" ? "helper" : "application";
        EXPECT_TRUE(EventuallyLogged("request 1001 pid " + std::to_string(pid) + " code " +
                                     Hex(c.status) + " " + kind));
        for (const std::string& line : LogLines()) {
            EXPECT_NE(line.rfind("answer 1100 to pid " + std::to_string(pid) + " ", 0), 0u) << line;
        }
    }
    // The refused helper was not kept: an application finds no helper and,
    // with none installed, none can be started.
    const auto printed = Run(Application(), "application");
    EXPECT_EQ(printed.at("1101"), 0);
    EXPECT_EQ(printed.at("1100"), kHelperNotStarted);
    EXPECT_EQ(printed.at("1150"), kNoHelper);
    EXPECT_TRUE(StartedHelpers().empty());
}

TEST_F(InstallerService, SignedHelperRegistersAndGetsTheAnswerCode) {
    Settings("{\"answer_code\": 4207804417}");
    std::map<std::string, long long> printed;
    const pid_t refused =
        StartHelperClient(Copy("helper1", kHelperIdentifier, ORV_MAKER_TEAM), &printed);
    EXPECT_EQ(printed["1101"], 0);
    EXPECT_EQ(printed["1100"], int32_t(0xFACE0001u));
    EXPECT_TRUE(EventuallyLogged("request 1001 pid " + std::to_string(refused) +
                                 " code 0x00000000 helper"));
    EXPECT_TRUE(
        EventuallyLogged("answer 1100 to pid " + std::to_string(refused) + " code 0xface0001"));

    Settings("{}");
    const pid_t helper =
        StartHelperClient(Copy("helper2", kHelperIdentifier, ORV_MAKER_TEAM), &printed);
    EXPECT_EQ(printed["1101"], 0);
    EXPECT_EQ(printed["1100"], 0);
    EXPECT_TRUE(
        EventuallyLogged("answer 1100 to pid " + std::to_string(helper) + " code 0x00000000"));

    // Only the helper answered with 0 is handed out.
    const auto app = Run(Application(), "application");
    EXPECT_EQ(app.at("1150"), 0);
    EXPECT_EQ(app.at("helper"), helper);
}

TEST_F(InstallerService, HelperRegisteringItsPortTwiceKeepsItWorking) {
    std::map<std::string, long long> printed;
    const pid_t helper =
        StartHelperClient(Copy("helper", kHelperIdentifier, ORV_MAKER_TEAM), &printed, 2);
    ASSERT_EQ(printed["1100"], 0);
    // The service logs each answer after sending it.
    EXPECT_TRUE(Eventually([&] {
        return CountLogged("answer 1100 to pid " + std::to_string(helper) + " code 0x00000000") ==
               2u;
    }));
    // The second registration replaced the first: giving up the right of
    // the first must not have dropped that of the second.
    const auto out = Run(Application(), "application");
    EXPECT_EQ(out.at("1150"), 0);
    EXPECT_EQ(out.at("helper"), helper);
}

TEST_F(InstallerService, ApplicationGetsARegisteredHelpersPortThatWorks) {
    std::map<std::string, long long> printed;
    const pid_t helper =
        StartHelperClient(Copy("helper", kHelperIdentifier, ORV_MAKER_TEAM), &printed);
    ASSERT_EQ(printed["1100"], 0);
    pid_t app = 0;
    const auto out = Run(Application(), "application", &app);
    EXPECT_EQ(out.at("1101"), 0);
    EXPECT_EQ(out.at("1100"), 0);
    EXPECT_EQ(out.at("1150"), 0);
    EXPECT_EQ(out.at("port"), kHelperPort);
    // A request through the handed-out right reaches the helper itself.
    EXPECT_EQ(out.at("helper"), helper);
    const std::string p = std::to_string(app);
    EXPECT_TRUE(EventuallyLogged("request 1001 pid " + p + " code 0x00000000 application"));
    EXPECT_TRUE(EventuallyLogged("answer 1100 to pid " + p + " code 0x00000000"));
    EXPECT_TRUE(EventuallyLogged("request 1050 pid " + p + " code 0x00000000"));
    EXPECT_TRUE(StartedHelpers().empty()) << "none started while one is registered";
}

TEST_F(InstallerService, ApplicationStartsTheInstalledHelperAndAnotherWaitsWithIt) {
    InstallHelper();
    const std::string program = Application();
    // Two applications at once: one start, both answered.
    const std::string out1 = m_out / "first.txt";
    const std::string out2 = m_out / "second.txt";
    const pid_t first = Spawn({program, "application"}, out1);
    const pid_t second = Spawn({program, "application"}, out2);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(first), 0);
    EXPECT_EQ(WaitExit(second), 0);
    const auto helpers = StartedHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    for (const std::string& out : {out1, out2}) {
        SCOPED_TRACE(out);
        const auto printed = Printed(plat::testing::ReadFile(out));
        EXPECT_EQ(printed.at("1100"), 0)
            << m_mac.ReadFile("run/helper.log") << m_mac.ReadFile("run/installer.log");
        EXPECT_EQ(printed.at("1150"), 0);
        EXPECT_EQ(printed.at("helper"), helpers[0]);
    }
    // The helper ran without arguments and wrote to run/helper.log.
    const auto helperOut = Printed(m_mac.ReadFile("run/helper.log"));
    EXPECT_EQ(helperOut.at("pid"), helpers[0]);
    EXPECT_EQ(helperOut.at("1101"), 0);
    EXPECT_TRUE(
        Logged("request 1001 pid " + std::to_string(helpers[0]) + " code 0x00000000 helper"));
}

TEST_F(InstallerService, StartedHelperThatDoesNotRegisterGivesTheServicesCode) {
    struct Case {
        const char* what;
        const char* script;  // null: nothing installed
        int32_t code;
    } cases[] = {
        {"never registers", "#!/bin/sh\nexec sleep 60\n", kHelperDidNotRegister},
        {"ends first", "#!/bin/sh\nexit 3\n", kHelperDidNotRegister},
        {"not installed", nullptr, kHelperNotStarted},
    };
    Settings("{\"helper_start_limit_ms\": 300}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(InstalledPath());
        if (c.script) {
            InstallScript(c.script);
        }
        const size_t startedBefore = StartedHelpers().size();
        pid_t app = 0;
        const auto printed = Run(Application(std::string("app-") + c.what), "application", &app);
        EXPECT_EQ(printed.at("1101"), 0);
        EXPECT_EQ(printed.at("1100"), c.code);
        // Its session is open all the same; a connect finds no helper.
        EXPECT_EQ(printed.at("1150"), kNoHelper);
        EXPECT_FALSE(printed.count("port"));
        const std::string p = std::to_string(app);
        EXPECT_TRUE(EventuallyLogged("answer 1100 to pid " + p + " code " + Hex(c.code)));
        EXPECT_TRUE(EventuallyLogged("request 1050 pid " + p + " code " + Hex(kNoHelper)));
        const auto started = StartedHelpers();
        EXPECT_EQ(started.size(), startedBefore + (c.script ? 1 : 0));
        if (c.script) {
            // The sleeping one is ended here, so that the next case starts
            // its own.
            ::kill(started.back(), SIGKILL);
            EXPECT_TRUE(EventuallyLogged("helper pid " + std::to_string(started.back()) + " gone"));
        }
    }
}

TEST_F(InstallerService, KilledHelperIsForgottenAndTheNextAttachStartsANewOne) {
    InstallHelper();
    const std::string program = Application();
    auto printed = Run(program, "application");
    ASSERT_EQ(printed.at("1150"), 0);
    auto helpers = StartedHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_EQ(printed.at("helper"), helpers[0]);

    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(EventuallyLogged("helper pid " + std::to_string(helpers[0]) + " gone"));
    EXPECT_EQ(CountLogged("helper pid " + std::to_string(helpers[0]) + " gone"), 1u);

    printed = Run(program, "application");
    EXPECT_EQ(printed.at("1100"), 0);
    EXPECT_EQ(printed.at("1150"), 0);
    helpers = StartedHelpers();
    ASSERT_EQ(helpers.size(), 2u);
    EXPECT_NE(helpers[1], helpers[0]);
    EXPECT_EQ(printed.at("helper"), helpers[1]);
}

// An idle helper ends while the application that was told of it is still
// attached: its connect waits for the next helper and gets that one.
TEST_F(InstallerService, AConnectAfterTheHelperEndedGetsTheNextOne) {
    InstallHelper();
    const std::string out = m_out / "later.txt";
    const pid_t app = Spawn({Application(), "application-later"}, out);
    ASSERT_GT(app, 0);
    m_clients.push_back(app);
    ASSERT_TRUE(Eventually(
        [&] { return plat::testing::ReadFile(out).find("1100 ") != std::string::npos; }));
    ASSERT_EQ(Printed(plat::testing::ReadFile(out)).at("1100"), 0);
    auto helpers = StartedHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(EventuallyLogged("helper pid " + std::to_string(helpers[0]) + " gone"));

    ASSERT_EQ(::kill(app, SIGUSR1), 0);
    EXPECT_EQ(WaitExit(app), 0) << plat::testing::ReadFile(out);
    const auto printed = Printed(plat::testing::ReadFile(out));
    EXPECT_EQ(printed.at("1150"), 0) << m_mac.ReadFile("run/installer.log");
    EXPECT_EQ(printed.at("port"), kHelperPort);
    helpers = StartedHelpers();
    ASSERT_EQ(helpers.size(), 2u);
    EXPECT_EQ(printed.at("helper"), helpers[1]) << "served by the helper started for it";
    EXPECT_TRUE(Logged("request 1050 pid " + std::to_string(app) + " code 0x00000000"));
}

// A helper that registered and is on its way out (its port gone, the
// process not ended yet) is no start in progress: an application attaching
// then gets a new helper, not the start limit's code.
TEST_F(InstallerService, AnAttachWhileTheHelperLeavesStartsTheNextOne) {
    // The installed helper leaves at its first start and stays at the next.
    const std::string helper = Copy("helper", kHelperIdentifier, ORV_MAKER_TEAM);
    const std::string marker = m_out / "started-once";
    InstallScript("#!/bin/sh\nif [ -e " + Quote(marker) + " ]; then exec " + Quote(helper) +
                  " helper; fi\ntouch " + Quote(marker) + "\nexec " + Quote(helper) +
                  " helper-leaving\n");
    // The first application only attaches: the helper it starts registers,
    // then gives up its port.
    const std::string out = m_out / "first.txt";
    const pid_t first = Spawn({Application("first"), "application-later"}, out);
    ASSERT_GT(first, 0);
    m_clients.push_back(first);
    ASSERT_TRUE(Eventually(
        [&] { return plat::testing::ReadFile(out).find("1100 ") != std::string::npos; }));
    ASSERT_EQ(Printed(plat::testing::ReadFile(out)).at("1100"), 0);
    auto helpers = StartedHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    m_clients.push_back(helpers[0]);  // it stays until killed
    ASSERT_TRUE(EventuallyLogged("helper pid " + std::to_string(helpers[0]) + " gone"))
        << "its port's death";

    const auto second = Run(Application("second"), "application");
    EXPECT_EQ(second.at("1100"), 0) << m_mac.ReadFile("run/installer.log");
    EXPECT_EQ(second.at("1150"), 0);
    helpers = StartedHelpers();
    ASSERT_EQ(helpers.size(), 2u);
    EXPECT_EQ(second.at("helper"), helpers[1]);
}

TEST_F(InstallerService, HelperItDidNotStartIsForgottenWhenItsPortDies) {
    std::map<std::string, long long> printed;
    const pid_t helper =
        StartHelperClient(Copy("helper", kHelperIdentifier, ORV_MAKER_TEAM), &printed);
    ASSERT_EQ(printed["1100"], 0);
    ASSERT_EQ(Run(Application(), "application").at("helper"), helper);

    // Not the service's child: only the dead name tells of its end.
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(EventuallyLogged("helper pid " + std::to_string(helper) + " gone"));
    const auto after = Run(Application(), "application");
    EXPECT_EQ(after.at("1100"), kHelperNotStarted) << "nothing installed to start";
    EXPECT_EQ(after.at("1150"), kNoHelper);
    EXPECT_FALSE(after.count("port"));
}

TEST_F(InstallerService, MalformedRequestsAreAnsweredAndServingGoesOn) {
    const mach_port_t carried = NewPort();
    mach_port_t previous = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), carried, MACH_NOTIFY_NO_SENDERS, 1,
                                             carried, MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    auto attach = [&](uint32_t count, mach_port_t session, uint8_t disposition, bool complex) {
        auto m = Header(m_service, kAttach, kAttachSize, complex);
        Put32(m, 24, count);
        PutPort(m, 28, session, disposition);
        PutPort(m, 40, MACH_PORT_NULL, MACH_MSG_TYPE_MAKE_SEND);
        return m;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        kern_return_t code;
    } cases[] = {
        {"identify with a body", Header(m_service, kIdentify, 28, false), MIG_BAD_ARGUMENTS},
        {"identify of 8 KiB", Header(m_service, kIdentify, 8192, false), MIG_BAD_ARGUMENTS},
        {"attach not complex", Header(m_service, kAttach, kAttachSize, false), MIG_BAD_ARGUMENTS},
        {"attach counting one", attach(1, carried, MACH_MSG_TYPE_MAKE_SEND, true),
         MIG_BAD_ARGUMENTS},
        {"attach with a send-once session", attach(2, carried, MACH_MSG_TYPE_MAKE_SEND_ONCE, true),
         MIG_TYPE_ERROR},
        {"attach without a session port", attach(2, MACH_PORT_NULL, MACH_MSG_TYPE_MAKE_SEND, true),
         MIG_BAD_ARGUMENTS},
        {"connect on the service port", Header(m_service, kConnect, kConnectSize, false),
         MIG_BAD_ID},
        {"unknown id", Header(m_service, 4711, 24, false), MIG_BAD_ID},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = Ask(c.message);
        ASSERT_EQ(r.result, MACH_MSG_SUCCESS);
        const mach_msg_id_t id =
            reinterpret_cast<const mach_msg_header_t*>(c.message.data())->msgh_id;
        EXPECT_EQ(r.header().msgh_id, id + 100);
        EXPECT_EQ(r.header().msgh_size, kCodeReplySize);
        EXPECT_EQ(r.At<int32_t>(32), c.code);
        EXPECT_TRUE(EventuallyLogged("refused request " + std::to_string(id) + " pid " + kPid +
                                     " code " + Hex(c.code)));
    }
    // The rights sent with the refused requests were released: the port
    // loses its last sender.
    EXPECT_TRUE(Eventually([&] {
        const Reply notice = ReceiveOn(carried, 0);
        return notice.result == MACH_MSG_SUCCESS &&
               notice.header().msgh_id == MACH_NOTIFY_NO_SENDERS;
    }));
    mach_port_mod_refs(mach_task_self(), carried, MACH_PORT_RIGHT_RECEIVE, -1);
    const Reply r = Ask(Header(m_service, kIdentify, 24, false));
    ASSERT_EQ(r.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(r.At<uint64_t>(36), 297u);
    EXPECT_EQ(::waitpid(m_daemon, nullptr, WNOHANG), 0) << "still running";
}

TEST_F(InstallerService, WrongRequestsOnASessionPortAreAnsweredAndItServesOn) {
    std::map<std::string, long long> printed;
    const pid_t helper =
        StartHelperClient(Copy("helper", kHelperIdentifier, ORV_MAKER_TEAM), &printed);
    ASSERT_EQ(printed["1100"], 0);
    const auto out = Run(Application(), "probe");
    EXPECT_EQ(out.at("bad1"), MIG_TYPE_ERROR) << "a send right for the send-once one";
    EXPECT_EQ(out.at("bad2"), MIG_BAD_ARGUMENTS) << "not complex";
    EXPECT_EQ(out.at("bad3"), MIG_BAD_ID) << "update install not offered";
    EXPECT_EQ(out.at("bad4"), MIG_BAD_ID);
    EXPECT_EQ(out.at("1150"), 0);
    EXPECT_EQ(out.at("helper"), helper);
}

TEST_F(InstallerService, ASecondServiceOnTheSameMachineEndsWithAMessage) {
    const std::string out = m_out / "second.txt";
    const pid_t second = Spawn({INSTALLERD}, out);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second), 1);
    EXPECT_NE(plat::testing::ReadFile(out).find("com.veridan-software.installer is already served"),
              std::string::npos)
        << plat::testing::ReadFile(out);
    // The first serves on.
    const Reply r = Ask(Header(m_service, kIdentify, 24, false));
    EXPECT_EQ(r.result, MACH_MSG_SUCCESS);
}

}  // namespace
}  // namespace plat::installer
