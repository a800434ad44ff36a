// The installer session against a fake service in a child process, signed
// per case, and the session delegate over raw messages.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cf/cf_data.h"
#include "cf/cf_number.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"
#include "mcom/installer_session.h"
#include "mcom/tools/mach_messages.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

extern char** environ;

namespace {

using namespace plat;
using namespace std::chrono_literals;
using plat::testing::Quote;

constexpr auto kWait = 30s;

// Serves the main queue until everything posted so far has run.
void DrainMainQueue() {
    bool done = false;
    dispatch_async(dispatch_get_main_queue(), [&done] { done = true; });
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return done; }, kWait));
}

void WriteSystemVersion(const plat::testing::TestMachine& machine, const std::string& value) {
    machine.WriteFile("root/System/Library/CoreServices/SystemVersion.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>ProductVersion</key>" +
                          value + "</dict></plist>\n");
}

mcom::CFRef<CFDictionaryRef> Dictionary(std::vector<std::pair<const char*, CFTypeRef>> entries) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (auto& [key, value] : entries) {
        auto name = mcom::CFRef<CFStringRef>::Adopt(
            CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
        CFDictionarySetValue(d, name.get(), value);
        CFRelease(value);
    }
    return mcom::CFRef<CFDictionaryRef>::Adopt(d);
}

CFTypeRef Number(int32_t n) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
}
CFTypeRef Text(const std::string& s) {
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}
CFTypeRef Bytes(const std::string& s) {
    return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(s.data()), CFIndex(s.size()));
}

class InstallerSession : public ::testing::Test {
protected:
    void SetUp() override {
        installer_session_testing::reset();
        WriteSystemVersion(m_machine, "<string>13.6.9</string>");
    }
    void TearDown() override {
        Stop();
        installer_session_testing::reset();
        if (m_command != MACH_PORT_NULL) {
            mach_port_mod_refs(mach_task_self(), m_command, MACH_PORT_RIGHT_RECEIVE, -1);
        }
    }

    // A copy of the fake service, of its own bytes (so that its signature
    // is its own), signed with `sign` (empty: left unsigned).
    std::string Program(const std::string& sign) {
        const std::string path = m_dir / ("fake-installer-" + std::to_string(m_copies));
        std::filesystem::copy_file(MCOM_FAKE_INSTALLER, path);
        std::ofstream(path, std::ios::app | std::ios::binary)
            << std::string(size_t(++m_copies), 'x');
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        if (!sign.empty()) {
            EXPECT_EQ(
                plat::testing::RunShell(Quote(MCOM_CODESIGN) + " sign " + sign + " " + Quote(path)),
                0);
        }
        return path;
    }
    std::string Maker(const char* identifier = kInstallerServiceName) {
        return Program(std::string("--team ") + ORV_MAKER_TEAM + " --identifier " + identifier);
    }

    // Starts `program` with `args` and waits until it serves the name.
    void Start(const std::string& program, const std::vector<std::string>& args) {
        Stop();
        m_log = m_dir / ("log-" + std::to_string(m_copies) + ".txt");
        std::vector<std::string> all{program, m_log};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_TRUE(plat::testing::Eventually([&] { return Count("ready") == 1; }, kWait));
    }
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(plat::testing::ReadFile(m_log));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    int Count(const std::string& line) const {
        int n = 0;
        for (const auto& l : Lines()) {
            n += l == line;
        }
        return n;
    }
    bool Logged(const std::string& line) const { return Count(line) > 0; }
    // The fake logs its answer after sending it, so the answer may arrive
    // before its line.
    bool AnswerLogged() const {
        return plat::testing::Eventually([&] { return Logged("1100") || Logged("1100 unsent"); },
                                         kWait);
    }

    // attachToInstaller, then the main queue until its completion has run.
    std::optional<int32_t> Attach() {
        std::optional<int32_t> got;
        attachToInstaller([&got](int32_t code) { got = code; });
        EXPECT_FALSE(got) << "the completion ran before the call returned";
        dispatch::RunMainQueueUntil([&] { return got.has_value(); }, kWait);
        return got;
    }

    // The helper's registration dictionary over a receive right of ours.
    void UseHelperDictionary() {
        m_command = ::mach::testing::NewReceiveRight();
        setRegistrationDictionary(Dictionary({{"service-port", Number(int32_t(m_command))}}).get());
    }

    plat::testing::TestMachine m_machine;
    plat::testing::TempDir m_dir;
    plat::testing::TempDir m_storeDir;
    plat::testing::ScopedEnv m_store{"SIMMAC_SIGNATURES", m_storeDir / "store"};
    plat::testing::ScopedEnv m_tool{"SIM_CODESIGN", MCOM_CODESIGN_TOOL};
    std::string m_log;
    pid_t m_pid = -1;
    int m_copies = 0;
    mach_port_t m_command = MACH_PORT_NULL;
};

TEST_F(InstallerSession, NoServiceIsReportedOnTheMainQueue) {
    EXPECT_EQ(Attach(), kInstallerUnavailable);
    EXPECT_EQ(installerSessionState().attachState, 0u);
    // Nothing was kept: a later attach tries again.
    EXPECT_EQ(Attach(), kInstallerUnavailable);
}

TEST_F(InstallerSession, ServicesThatAreNotTheMakersInstallerAreNotAttached) {
    struct Case {
        const char* what;
        std::function<std::string()> program;
        std::vector<std::string> args;
        unsigned trailer = MACH_RCV_TRAILER_AUDIT;
        bool installerEnvironment = false;
    };
    const std::vector<Case> cases = {
        {"version 296", [&] { return Maker(); }, {"version=296"}},
        {"another team",
         [&] {
             return Program(std::string("--team ZZZZZ99999 --identifier ") + kInstallerServiceName);
         },
         {}},
        {"another identifier", [&] { return Maker("com.veridan-software.other"); }, {}},
        {"a signed copy with one byte more",
         [&] {
             const std::string signed_ = Maker();
             const std::string changed = signed_ + "-changed";
             std::filesystem::copy_file(signed_, changed);
             std::ofstream(changed, std::ios::app | std::ios::binary) << 'y';
             std::filesystem::permissions(changed, std::filesystem::perms::owner_all);
             return changed;
         },
         {}},
        // The right identifier under another team stays refused where the
        // installer environment is set.
        {"another team, in the installer environment",
         [&] {
             return Program(std::string("--team ZZZZZ99999 --identifier ") + kInstallerServiceName);
         },
         {},
         MACH_RCV_TRAILER_AUDIT,
         true},
        // A trailer without the audit token names no sender.
        {"a short trailer", [&] { return Maker(); }, {}, MACH_RCV_TRAILER_SENDER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installer_session_testing::reset();
        installer_session_testing::setIdentifyTrailer(c.trailer);
        std::optional<plat::testing::ScopedEnv> environment;
        if (c.installerEnvironment) {
            environment.emplace("__OSINSTALL_ENVIRONMENT", "1");
        }
        Start(c.program(), c.args);
        EXPECT_EQ(isInstallerEnvironment(), c.installerEnvironment);
        EXPECT_EQ(Attach(), kInstallerUnavailable);
        EXPECT_EQ(installerSessionState().attachState, 0u);
        EXPECT_EQ(Count("1002"), 1);
        EXPECT_FALSE(Logged("1001 command 0") || Logged("1001 command 1"));
    }
}

TEST_F(InstallerSession, TheServicesAnswerCompletesTheRegistration) {
    for (int32_t answer : {0, 5}) {
        SCOPED_TRACE(answer);
        installer_session_testing::reset();
        UseHelperDictionary();
        Start(Maker(), {"answer=" + std::to_string(answer)});
        EXPECT_EQ(Attach(), answer);
        const auto& state = installerSessionState();
        EXPECT_EQ(state.attachState, 2u);
        EXPECT_EQ(state.answerCode, answer);
        EXPECT_EQ(state.session, nullptr);
        for (auto port : state.answerPorts) {
            mach_port_type_t type = 0;
            EXPECT_EQ(mach_port_type(mach_task_self(), port, &type), KERN_SUCCESS);
            EXPECT_TRUE(type & MACH_PORT_TYPE_SEND);
        }
        // The command port went over as a send right to our own port.
        std::vector<uint8_t> ping;
        ASSERT_EQ(::mach::testing::Receive(m_command, ping, 64, 10000), MACH_MSG_SUCCESS);
        EXPECT_EQ(::mach::testing::HeaderOf(ping)->msgh_id, 4242);
        EXPECT_TRUE(AnswerLogged());
        EXPECT_EQ(Lines(), (std::vector<std::string>{"ready", "1002", "1001 command 1", "1100"}));
        mach_port_mod_refs(mach_task_self(), m_command, MACH_PORT_RIGHT_RECEIVE, -1);
        m_command = MACH_PORT_NULL;
    }
}

TEST_F(InstallerSession, AnAttachReplyOfTheWrongFormFailsTheRegistration) {
    const struct {
        const char* how;
        int32_t code;
    } cases[] = {
        {"drop", MIG_SERVER_DIED}, {"id", MIG_REPLY_MISMATCH},  {"size", MIG_TYPE_ERROR},
        {"port", MIG_TYPE_ERROR},  {"complex", MIG_TYPE_ERROR}, {"9", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        installer_session_testing::reset();
        Start(Maker(), {std::string("attach=") + c.how});
        EXPECT_EQ(Attach(), c.code);
        EXPECT_EQ(installerSessionState().attachState, 0u);
        EXPECT_EQ(installerSessionState().session, nullptr);
        EXPECT_EQ(Count("1001 command 0"), 1);
    }
}

TEST_F(InstallerSession, OnlyTheFirstCallRegistersAndLaterOnesGetTheStoredAnswer) {
    Start(Maker(), {"answer=5"});
    std::optional<int32_t> first;
    bool secondRan = false;
    attachToInstaller([&](int32_t code) { first = code; });
    ASSERT_EQ(installerSessionState().attachState, 1u);
    attachToInstaller([&](int32_t) { secondRan = true; });
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return first.has_value(); }, kWait));
    DrainMainQueue();
    EXPECT_EQ(first, 5);
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(Attach(), 5);
    EXPECT_TRUE(AnswerLogged());
    EXPECT_EQ(Count("1002"), 1);
    EXPECT_EQ(Count("1100"), 1);
    EXPECT_EQ(Lines().size(), 4u);
}

TEST_F(InstallerSession, TheServicesQueriesAreAnsweredFromTheHelpersDictionary) {
    UseHelperDictionary();
    Start(Maker(), {"probes=1101,1102,1103long,1103nonul,1103size,1103,1104bad,1104,999"});
    EXPECT_EQ(Attach(), 0);
    EXPECT_TRUE(AnswerLogged());
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "ready", "1002", "1001 command 1", "probe 1101 49154",
                           "probe 1102 49154", "probe 1103long -304", "probe 1103nonul -304",
                           "probe 1103size -304", "probe 1103 none", "probe 1104bad -304",
                           "probe 1104 0", "probe 999 none", "1100"}));
}

TEST_F(InstallerSession, AnUnansweredIdentifyIsSentFiveTimes) {
    installer_session_testing::setIdentifyTimeout(100);
    Start(Maker(), {"ignore"});
    EXPECT_EQ(Attach(), kInstallerUnavailable);
    ASSERT_TRUE(plat::testing::Eventually([&] { return Count("1002") >= 5; }, kWait));
    EXPECT_EQ(Count("1002"), 5);
    EXPECT_EQ(installerSessionState().attachState, 0u);
}

TEST_F(InstallerSession, ConnectHandsOutTheHelpersPort) {
    Start(Maker(), {});
    ASSERT_EQ(Attach(), 0);
    std::optional<mach_port_name_t> helper;
    connectToHelper([&](mach_port_name_t port) { helper = port; });
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return helper.has_value(); }, kWait));
    ASSERT_NE(*helper, MACH_PORT_NULL);
    mach_port_type_t type = 0;
    ASSERT_EQ(mach_port_type(mach_task_self(), *helper, &type), KERN_SUCCESS);
    EXPECT_TRUE(type & MACH_PORT_TYPE_SEND);
    // It reaches the port the service handed out.
    auto ping = ::mach::testing::SimpleMessage(*helper, MACH_PORT_NULL, 4343, 24);
    ASSERT_EQ(::mach::testing::Send(ping.data(), 24), MACH_MSG_SUCCESS);
    EXPECT_TRUE(plat::testing::Eventually([&] { return Logged("ping 4343"); }, kWait));
    mach_port_deallocate(mach_task_self(), *helper);
}

TEST_F(InstallerSession, ConnectFailuresGiveNoPort) {
    auto connect = [] {
        std::optional<mach_port_name_t> helper;
        connectToHelper([&](mach_port_name_t port) { helper = port; });
        EXPECT_FALSE(helper);
        dispatch::RunMainQueueUntil([&] { return helper.has_value(); }, kWait);
        return helper;
    };
    // Before any registration there is no session to ask.
    EXPECT_EQ(connect(), MACH_PORT_NULL);
    Start(Maker(), {"connect=7"});
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(connect(), MACH_PORT_NULL);
    EXPECT_EQ(Count("1050"), 1);
}

TEST(InstallerVersion, StrictValidationFollowsTheWholeVersion) {
    const struct {
        const char* version;
        bool strict;
    } cases[] = {
        {"12.0", true},    {"11.6.2", true}, {"10.15.7", true}, {"10.10", true},
        {"10.9.5", false}, {"10.6", false},  {"10", false},     {"9.8", false},
        {"", true},        {"macOS", true},  {"10.x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usesStrictValidation(c.version), c.strict) << c.version;
    }
}

TEST(InstallerVersion, TheMinorVersionIsTheMiddleNumber) {
    plat::testing::TestMachine machine;
    const struct {
        const char* value;  // the plist value; null: no file
        uint32_t minor;
        const char* product;
    } cases[] = {
        {"<string>12.0</string>", 0, "12.0"},     {"<string>10.15.7</string>", 15, "10.15.7"},
        {"<string>11.6.2</string>", 6, "11.6.2"}, {"<string>12</string>", 11, "12"},
        {"<integer>12</integer>", 11, ""},        {nullptr, 11, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "no file");
        installer_session_testing::reset();
        std::filesystem::remove(machine / "root/System/Library/CoreServices/SystemVersion.plist");
        if (c.value) {
            WriteSystemVersion(machine, c.value);
        }
        EXPECT_EQ(readSystemMinorVersion(), c.minor);
        EXPECT_EQ(readSystemProductVersion(), c.product);
    }
    installer_session_testing::reset();
}

// ---- the identify reply ----

std::vector<uint8_t> IdentifyReply(uint32_t size, int32_t code, uint32_t trailerSize) {
    std::vector<uint8_t> m(size + 60, 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    h->msgh_size = size;
    h->msgh_id = kInstallerIdentifyId + 100;
    std::memcpy(m.data() + 32, &code, 4);
    const uint64_t version = 301;
    if (size >= 44) {
        std::memcpy(m.data() + 36, &version, 8);
    }
    mach_msg_audit_trailer_t trailer{};
    trailer.msgh_trailer_size = trailerSize;
    trailer.msgh_audit.val[5] = 4321;
    std::memcpy(m.data() + size, &trailer, sizeof trailer);
    return m;
}

TEST(InstallerIdentifyReply, OnlyAFullAuditTrailerNamesTheSender) {
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        int32_t code;
        size_t received = 0;  // 0: the whole buffer
    };
    auto with = [](std::vector<uint8_t> m, auto change) {
        change(m, reinterpret_cast<mach_msg_header_t*>(m.data()));
        return m;
    };
    const std::vector<Case> cases = {
        {"good", IdentifyReply(44, 0, 52), 0},
        {"32-byte trailer", IdentifyReply(44, 0, 32), MIG_TRAILER_ERROR},
        {"trailer format 1", with(IdentifyReply(44, 0, 52), [](auto& m, auto*) { m[44] = 1; }),
         MIG_TRAILER_ERROR},
        {"trailer past the buffer", IdentifyReply(44, 0, 52), MIG_TRAILER_ERROR, 44 + 40},
        {"error form", IdentifyReply(36, 5, 52), 5},
        {"error form with code 0", IdentifyReply(36, 0, 52), MIG_TYPE_ERROR},
        {"code in the full form", IdentifyReply(44, 3, 52), 3},
        {"another size", IdentifyReply(48, 0, 52), MIG_TYPE_ERROR},
        {"complex",
         with(IdentifyReply(44, 0, 52),
              [](auto&, auto* h) { h->msgh_bits |= MACH_MSGH_BITS_COMPLEX; }),
         MIG_TYPE_ERROR},
        {"a reply right",
         with(IdentifyReply(44, 0, 52), [](auto&, auto* h) { h->msgh_remote_port = 9; }),
         MIG_TYPE_ERROR},
        {"another id", with(IdentifyReply(44, 0, 52), [](auto&, auto* h) { h->msgh_id = 1101; }),
         MIG_REPLY_MISMATCH},
        {"the right came back",
         with(IdentifyReply(44, 0, 52), [](auto&, auto* h) { h->msgh_id = MACH_NOTIFY_SEND_ONCE; }),
         MIG_SERVER_DIED},
        {"size beyond what arrived",
         with(IdentifyReply(44, 0, 52), [](auto&, auto* h) { h->msgh_size = 4000; }),
         MIG_TYPE_ERROR},
    };
    for (const auto& c : cases) {
        uint64_t version = 0;
        audit_token_t token{};
        EXPECT_EQ(checkIdentifyReply(c.reply.data(), c.received ? c.received : c.reply.size(),
                                     &version, &token),
                  c.code)
            << c.what;
        if (c.code == 0) {
            EXPECT_EQ(version, 301u);
            EXPECT_EQ(token.val[5], 4321u);
        }
    }
}

// ---- the delegate over raw messages ----

class Delegate : public ::testing::Test {
protected:
    void SetUp() override { Make(nullptr); }
    void TearDown() override {
        m_delegate.reset();
        for (auto port : m_state.answerPorts) {
            if (port != MACH_PORT_NULL) {
                mach_port_deallocate(mach_task_self(), port);
            }
        }
        for (auto port : m_owned) {
            mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
        }
    }
    void Make(CFDictionaryRef dictionary) {
        m_delegate.reset();
        ASSERT_EQ(SessionDelegate::create(&m_state, dictionary, &m_delegate), KERN_SUCCESS);
    }

    std::vector<uint8_t> Message(int32_t id, uint32_t size, bool complex = false) {
        std::vector<uint8_t> m(size + sizeof(mach_msg_audit_trailer_t), 0);
        auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
        h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0) |
                       (complex ? MACH_MSGH_BITS_COMPLEX : 0);
        h->msgh_size = size;
        h->msgh_local_port = m_delegate->sessionPort();
        h->msgh_id = id;
        return m;
    }
    // A well-formed answer carrying three send rights of ours.
    std::vector<uint8_t> Answer(int32_t code) {
        auto m = Message(kSessionAnswerId, 76, true);
        const uint32_t count = 3;
        std::memcpy(m.data() + 24, &count, 4);
        for (int i = 0; i < 3; ++i) {
            const mach_port_t port = ::mach::testing::NewReceiveRight();
            ::mach::testing::MakeSend(port);
            m_owned.push_back(port);
            mach_msg_port_descriptor_t d{};
            d.name = port;
            d.disposition = MACH_MSG_TYPE_PORT_SEND;
            d.type = MACH_MSG_PORT_DESCRIPTOR;
            std::memcpy(m.data() + 28 + 12 * i, &d, sizeof d);
        }
        std::memcpy(m.data() + 72, &code, 4);
        return m;
    }
    struct Outcome {
        bool handled;
        int32_t code;
    };
    Outcome Demux(std::vector<uint8_t>& m) {
        m_reply.assign(4096, 0);
        auto* reply = reinterpret_cast<mach_msg_header_t*>(m_reply.data());
        reply->msgh_size = 36;
        const bool handled =
            m_delegate->demux(reinterpret_cast<mach_msg_header_t*>(m.data()), m.size(), reply);
        int32_t code = 0;
        std::memcpy(&code, m_reply.data() + 32, 4);
        return {handled, code};
    }
    const mach_msg_header_t* Reply() const {
        return reinterpret_cast<const mach_msg_header_t*>(m_reply.data());
    }

    InstallerSessionState m_state;
    std::unique_ptr<SessionDelegate> m_delegate;
    std::vector<uint8_t> m_reply;
    std::vector<mach_port_t> m_owned;
};

TEST_F(Delegate, RequestsOfTheWrongShapeAreRefused) {
    auto set32 = [](std::vector<uint8_t>& m, size_t at, uint32_t v) {
        std::memcpy(m.data() + at, &v, 4);
    };
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> make;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"answer with two descriptors",
         [&] {
             auto m = Answer(0);
             set32(m, 24, 2);
             return m;
         },
         MIG_BAD_ARGUMENTS},
        {"answer of 72 bytes",
         [&] {
             auto m = Answer(0);
             reinterpret_cast<mach_msg_header_t*>(m.data())->msgh_size = 72;
             return m;
         },
         MIG_BAD_ARGUMENTS},
        {"answer not complex",
         [&] {
             auto m = Answer(0);
             reinterpret_cast<mach_msg_header_t*>(m.data())->msgh_bits &= ~MACH_MSGH_BITS_COMPLEX;
             return m;
         },
         MIG_BAD_ARGUMENTS},
        {"answer with a send-once right",
         [&] {
             auto m = Answer(0);
             m[28 + 12 + 10] = MACH_MSG_TYPE_PORT_SEND_ONCE;
             return m;
         },
         MIG_TYPE_ERROR},
        {"answer with a region descriptor",
         [&] {
             auto m = Answer(0);
             m[28 + 24 + 11] = MACH_MSG_OOL_DESCRIPTOR;
             return m;
         },
         MIG_TYPE_ERROR},
        {"hash query with a body", [&] { return Message(kSessionHashQueryId, 28); },
         MIG_BAD_ARGUMENTS},
        {"hash query complex", [&] { return Message(kSessionHashQueryId, 24, true); },
         MIG_BAD_ARGUMENTS},
        {"path query with a body", [&] { return Message(kSessionPathQueryId, 32); },
         MIG_BAD_ARGUMENTS},
        {"notice shorter than its text", [&] { return Message(kSessionNoticeId, 40); },
         MIG_BAD_ARGUMENTS},
        {"notice of 257 characters",
         [&] {
             auto m = Message(kSessionNoticeId, 44 + 260);
             set32(m, 40, 257);
             return m;
         },
         MIG_BAD_ARGUMENTS},
        {"notice size not of its count",
         [&] {
             auto m = Message(kSessionNoticeId, 52);
             set32(m, 40, 3);
             return m;
         },
         MIG_BAD_ARGUMENTS},
        {"notice without a terminator",
         [&] {
             auto m = Message(kSessionNoticeId, 48);
             set32(m, 40, 4);
             std::memcpy(m.data() + 44, "abcd", 4);
             return m;
         },
         MIG_BAD_ARGUMENTS},
        {"notice complex",
         [&] {
             auto m = Message(kSessionNoticeId, 48, true);
             set32(m, 40, 4);
             return m;
         },
         MIG_BAD_ARGUMENTS},
        {"finish of 40 bytes", [&] { return Message(kSessionFinishedId, 40); }, MIG_BAD_ARGUMENTS},
        {"finish complex", [&] { return Message(kSessionFinishedId, 36, true); },
         MIG_BAD_ARGUMENTS},
        {"good notice",
         [&] {
             auto m = Message(kSessionNoticeId, 44 + 256);
             set32(m, 40, 256);
             m[44 + 255] = 0;
             return m;
         },
         MIG_NO_REPLY},
        {"good finish", [&] { return Message(kSessionFinishedId, 36); }, 0},
    };
    for (const auto& c : cases) {
        auto m = c.make();
        const Outcome got = Demux(m);
        EXPECT_TRUE(got.handled) << c.what;
        EXPECT_EQ(got.code, c.code) << c.what;
    }
    DrainMainQueue();
    // None of the refused answers was taken.
    EXPECT_EQ(m_state.attachState, 0u);
}

TEST_F(Delegate, UnknownIdsAreNotHandledAndPortsWithoutTheirObjectAreRefused) {
    auto other = Message(1099, 24);
    const Outcome unknown = Demux(other);
    EXPECT_FALSE(unknown.handled);
    EXPECT_EQ(unknown.code, MIG_BAD_ID);

    const mach_port_t stranger = ::mach::testing::NewReceiveRight();
    m_owned.push_back(stranger);
    for (int32_t id : {kSessionAnswerId, kSessionHashQueryId, kSessionPathQueryId, kSessionNoticeId,
                       kSessionFinishedId}) {
        auto m = id == kSessionAnswerId ? Answer(0) : Message(id, 24);
        reinterpret_cast<mach_msg_header_t*>(m.data())->msgh_local_port = stranger;
        const Outcome got = Demux(m);
        EXPECT_TRUE(got.handled) << id;
        EXPECT_EQ(got.code, kInstallerNoSession) << id;
    }
}

TEST_F(Delegate, TheAnswerIsStoredAndCompletesOnTheMainQueue) {
    std::optional<int32_t> completed;
    m_state.attachState = 1;
    m_state.completion = [&](int32_t code) { completed = code; };
    auto m = Answer(-7);
    const Outcome got = Demux(m);
    EXPECT_TRUE(got.handled);
    EXPECT_EQ(got.code, MIG_NO_REPLY);
    // The rights left the message, so that its destruction keeps them.
    for (int i = 0; i < 3; ++i) {
        mach_port_name_t name = 1;
        std::memcpy(&name, m.data() + 28 + 12 * i, 4);
        EXPECT_EQ(name, MACH_PORT_NULL);
    }
    EXPECT_FALSE(completed);
    DrainMainQueue();
    EXPECT_EQ(completed, -7);
    EXPECT_EQ(m_state.attachState, 2u);
    EXPECT_EQ(m_state.answerCode, -7);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_state.answerPorts[i], m_owned[size_t(i)]);
    }
}

TEST_F(Delegate, QueriesAnswerFromTheDictionary) {
    // Without a dictionary, and with the helper's, nothing is there.
    for (bool helpers : {false, true}) {
        if (helpers) {
            Make(Dictionary({{"service-port", Number(77)}}).get());
        }
        for (int32_t id : {kSessionHashQueryId, kSessionPathQueryId}) {
            auto m = Message(id, 24);
            EXPECT_EQ(Demux(m).code, kInstallerKeyMissing) << id;
        }
    }
    Make(Dictionary({{"helper-hash", Text("not data")},
                     {"helper-path", Bytes("not text")},
                     {"helper-data", Bytes("d")}})
             .get());
    for (int32_t id : {kSessionHashQueryId, kSessionPathQueryId}) {
        auto m = Message(id, 24);
        EXPECT_EQ(Demux(m).code, kInstallerKeyWrongType) << id;
    }
    Make(Dictionary({{"helper-path", Text("/tmp/helper.zip")}}).get());
    auto noData = Message(kSessionPathQueryId, 24);
    EXPECT_EQ(Demux(noData).code, kInstallerKeyMissing);
    Make(Dictionary({{"helper-path", Text(std::string(1100, 'p'))}, {"helper-data", Bytes("d")}})
             .get());
    auto longPath = Message(kSessionPathQueryId, 24);
    EXPECT_EQ(Demux(longPath).code, MIG_BAD_ARGUMENTS);
}

TEST_F(Delegate, QueriesCarryTheDataOutOfLine) {
    const std::string hash(20, '\x5a');
    const std::string data(256, '\x11');
    Make(Dictionary({{"helper-hash", Bytes(hash)},
                     {"helper-path", Text("/tmp/helper.zip")},
                     {"helper-data", Bytes(data)}})
             .get());
    auto region = [&](size_t size) {
        mach_msg_ool_descriptor_t d{};
        std::memcpy(&d, m_reply.data() + 28, sizeof d);
        EXPECT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR);
        EXPECT_EQ(d.size, size);
        std::string bytes(static_cast<const char*>(d.address), d.size);
        mach_vm_deallocate(mach_task_self(), mach_vm_address_t(uintptr_t(d.address)), d.size);
        return bytes;
    };
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, m_reply.data() + at, 4);
        return v;
    };

    auto m = Message(kSessionHashQueryId, 24);
    EXPECT_TRUE(Demux(m).handled);
    EXPECT_TRUE(MACH_MSGH_BITS_IS_COMPLEX(Reply()->msgh_bits));
    EXPECT_EQ(Reply()->msgh_size, 56u);
    EXPECT_EQ(u32(24), 1u);
    EXPECT_EQ(region(20), hash);
    EXPECT_EQ(u32(52), 20u);

    auto p = Message(kSessionPathQueryId, 24);
    EXPECT_TRUE(Demux(p).handled);
    EXPECT_TRUE(MACH_MSGH_BITS_IS_COMPLEX(Reply()->msgh_bits));
    // "/tmp/helper.zip" and its terminator: 16 bytes.
    EXPECT_EQ(Reply()->msgh_size, 64u + 16u);
    EXPECT_EQ(u32(56), 16u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_reply.data() + 60), "/tmp/helper.zip");
    EXPECT_EQ(u32(76), 256u);
    EXPECT_EQ(region(256), data);
}

// ---- installing an update over a session of our own ----

// A finished session whose port is a receive right of the test's; a thread
// plays the service: it takes the update request, answers it with `code`
// and keeps the progress port it carried.
class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        installer_session_testing::reset();
        m_session = ::mach::testing::NewReceiveRight();
        ASSERT_TRUE(::mach::testing::MakeSend(m_session));
        InstallerSessionState& state = installerSessionState();
        state.attachState = 2;
        state.answerPorts[0] = m_session;
    }
    void TearDown() override {
        if (m_service.joinable()) {
            m_service.join();
        }
        DrainMainQueue();
        installer_session_testing::reset();
        if (MACH_PORT_VALID(m_progress)) {
            mach_port_deallocate(mach_task_self(), m_progress);
        }
        mach_port_mod_refs(mach_task_self(), m_session, MACH_PORT_RIGHT_RECEIVE, -1);
    }

    void Serve(int32_t code) {
        m_service = std::thread([this, code] {
            std::vector<uint8_t> in;
            if (::mach::testing::Receive(m_session, in, 4096, 10000) != MACH_MSG_SUCCESS) {
                return;
            }
            auto* h = reinterpret_cast<mach_msg_header_t*>(in.data());
            m_request.assign(in.begin(), in.begin() + h->msgh_size);
            mach_msg_ool_descriptor_t d{};
            std::memcpy(&d, in.data() + 28, sizeof d);
            m_data.assign(static_cast<const char*>(d.address), d.size);
            mach_vm_deallocate(mach_task_self(), mach_vm_address_t(uintptr_t(d.address)), d.size);
            mach_msg_port_descriptor_t port{};
            std::memcpy(&port, in.data() + 44, sizeof port);
            m_progress = port.name;
            m_progressDisposition = port.disposition;
            if (code != 0) {
                mach_port_deallocate(mach_task_self(), m_progress);
                m_progress = MACH_PORT_NULL;
            }
            struct {
                mach_msg_header_t header;
                NDR_record_t ndr;
                int32_t code;
            } reply{};
            reply.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
            reply.header.msgh_size = sizeof reply;
            reply.header.msgh_remote_port = h->msgh_remote_port;
            reply.header.msgh_id = kInstallerUpdateId + 100;
            reply.ndr = NDR_record;
            reply.code = code;
            ::mach::testing::Send(&reply, sizeof reply);
        });
    }

    void Request(const std::string& path, const std::string& data) {
        requestUpdateInstall(path.c_str(), data.data(), data.size(), [this](const InstallEvent& e) {
            m_events.push_back({e.kind, e.value, e.text ? e.text : ""});
        });
        if (m_service.joinable()) {
            m_service.join();
        }
    }

    // A progress callback of the service: `size` 0 means the right one.
    mach_msg_return_t Progress(uint32_t percent, const std::string& text, uint32_t size = 0,
                               mach_port_t reply = MACH_PORT_NULL) {
        const uint32_t count = uint32_t(text.size()) + 1;
        const uint32_t padded = (count + 3) & ~3u;
        std::vector<uint8_t> m = ::mach::testing::SimpleMessage(m_progress, reply, kSessionNoticeId,
                                                                size ? size : 44 + padded);
        std::fill(m.begin() + 24, m.end(), 0);
        std::memcpy(m.data() + 24, &NDR_record, sizeof NDR_record);
        std::memcpy(m.data() + 32, &percent, 4);
        std::memcpy(m.data() + 40, &count, 4);
        std::memcpy(m.data() + 44, text.data(), std::min<size_t>(text.size(), m.size() - 44));
        return ::mach::testing::Send(m.data(), uint32_t(m.size()));
    }
    mach_msg_return_t Finished(int32_t code) {
        std::vector<uint8_t> m =
            ::mach::testing::SimpleMessage(m_progress, MACH_PORT_NULL, kSessionFinishedId, 36);
        std::fill(m.begin() + 24, m.end(), 0);
        std::memcpy(m.data() + 32, &code, 4);
        return ::mach::testing::Send(m.data(), uint32_t(m.size()));
    }
    bool EventsUntil(size_t n) {
        return dispatch::RunMainQueueUntil([&] { return m_events.size() >= n; }, kWait);
    }

    struct Event {
        uint32_t kind;
        uint32_t value;
        std::string text;
        bool operator==(const Event&) const = default;
    };

    mach_port_t m_session = MACH_PORT_NULL;
    mach_port_t m_progress = MACH_PORT_NULL;
    uint32_t m_progressDisposition = 0;
    std::thread m_service;
    std::vector<uint8_t> m_request;
    std::string m_data;
    std::vector<Event> m_events;
};

TEST_F(UpdateInstall, TheRequestCarriesPathDataAndProgressPort) {
    Serve(0);
    const std::string signature(256, '\x3c');
    Request("/Users/jo/Downloads/LarkspanX 2.4.zip", signature);
    ASSERT_FALSE(m_request.empty());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, m_request.data() + at, 4);
        return v;
    };
    const auto* h = reinterpret_cast<const mach_msg_header_t*>(m_request.data());
    EXPECT_EQ(h->msgh_id, kInstallerUpdateId);
    EXPECT_TRUE(MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits));
    // 37 characters and the NUL, padded to 40.
    EXPECT_EQ(h->msgh_size, 76u + 40u);
    EXPECT_EQ(u32(24), 2u);
    EXPECT_EQ(u32(40), 256u);
    EXPECT_EQ(m_data, signature);
    EXPECT_EQ(m_progressDisposition, MACH_MSG_TYPE_PORT_SEND);
    EXPECT_EQ(u32(64), 0u);
    EXPECT_EQ(u32(68), 38u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_request.data() + 72),
                 "/Users/jo/Downloads/LarkspanX 2.4.zip");
    EXPECT_EQ(u32(72 + 40), 256u);
    EXPECT_TRUE(m_events.empty());
}

TEST_F(UpdateInstall, ProgressLinesAndTheEndReachTheCompletion) {
    Serve(0);
    Request("/tmp/update.zip", "sig");
    ASSERT_TRUE(MACH_PORT_VALID(m_progress));
    ASSERT_EQ(Progress(40, ""), MACH_MSG_SUCCESS);
    ASSERT_TRUE(EventsUntil(1));
    ASSERT_EQ(Progress(55, "Copying LarkspanX.app"), MACH_MSG_SUCCESS);
    ASSERT_TRUE(EventsUntil(2));
    ASSERT_EQ(Finished(0x1234), MACH_MSG_SUCCESS);
    ASSERT_TRUE(EventsUntil(3));
    DrainMainQueue();
    const std::vector<Event> want = {{0, 40, ""}, {1, 0, "Copying LarkspanX.app"}, {2, 0x1234, ""}};
    EXPECT_EQ(m_events, want);
    // Finished, the delegate is gone: its port's sender sees a dead name.
    EXPECT_EQ(ProgressDelegate::liveCount(), 0u);
    EXPECT_NE(Finished(0), MACH_MSG_SUCCESS);
}

TEST_F(UpdateInstall, ADroppedProgressPortFinishesTheInstallation) {
    Serve(0);
    Request("/tmp/update.zip", "sig");
    ASSERT_TRUE(MACH_PORT_VALID(m_progress));
    mach_port_deallocate(mach_task_self(), m_progress);
    m_progress = MACH_PORT_NULL;
    ASSERT_TRUE(EventsUntil(1));
    DrainMainQueue();
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0], (Event{2, uint32_t(kInstallerProgressDropped), ""}));
    EXPECT_EQ(ProgressDelegate::liveCount(), 0u);
}

TEST_F(UpdateInstall, CallbacksOfTheWrongShapeAreRefused) {
    Serve(0);
    Request("/tmp/update.zip", "sig");
    ASSERT_TRUE(MACH_PORT_VALID(m_progress));
    const mach_port_t reply = ::mach::testing::NewReceiveRight();
    struct Case {
        const char* what;
        uint32_t size;
        std::string text;
    };
    // "abc" and its NUL fit 4 bytes: the right size is 48.
    for (const Case& c :
         {Case{"longer than the count", 52, "abc"}, Case{"shorter than the count", 44, "abc"},
          Case{"no terminator in the text", 0, std::string(3, 'x') + "y"}}) {
        uint32_t size = c.size;
        std::string text = c.text;
        if (size == 0) {
            // The count names 4 bytes that hold no NUL.
            text = "abcd";
            size = 48;
        }
        std::vector<uint8_t> m =
            ::mach::testing::SimpleMessage(m_progress, reply, kSessionNoticeId, size);
        std::fill(m.begin() + 24, m.end(), 0);
        const uint32_t count = c.size == 0 ? 4 : uint32_t(text.size()) + 1;
        std::memcpy(m.data() + 40, &count, 4);
        std::memcpy(m.data() + 44, text.data(), std::min<size_t>(text.size(), size - 44));
        ASSERT_EQ(::mach::testing::Send(m.data(), size), MACH_MSG_SUCCESS) << c.what;
        std::vector<uint8_t> answer;
        bool got = false;
        ASSERT_TRUE(dispatch::RunMainQueueUntil(
            [&] {
                got = ::mach::testing::Receive(reply, answer, 64, 0) == MACH_MSG_SUCCESS;
                return got;
            },
            kWait))
            << c.what;
        int32_t code = 0;
        std::memcpy(&code, answer.data() + 32, 4);
        EXPECT_EQ(code, MIG_BAD_ARGUMENTS) << c.what;
        EXPECT_EQ(::mach::testing::HeaderOf(answer)->msgh_id, kSessionNoticeId + 100) << c.what;
    }
    EXPECT_TRUE(m_events.empty());
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
}

TEST_F(UpdateInstall, FailuresArriveAsTheFinishedEvent) {
    // The service refuses: the code, and no delegate is left.
    Serve(0x2d);
    Request("/tmp/update.zip", "sig");
    ASSERT_TRUE(EventsUntil(1));
    EXPECT_EQ(m_events.back(), (Event{2, 0x2d, ""}));
    EXPECT_EQ(ProgressDelegate::liveCount(), 0u);

    // A path longer than 1023 bytes is refused whole, before anything is
    // sent; 1023 bytes go out.
    m_events.clear();
    Request("/" + std::string(1023, 'p'), "sig");
    ASSERT_TRUE(EventsUntil(1));
    EXPECT_EQ(m_events.back(), (Event{2, uint32_t(ENAMETOOLONG), ""}));
    std::vector<uint8_t> nothing;
    EXPECT_EQ(::mach::testing::Receive(m_session, nothing, 4096, 0), MACH_RCV_TIMED_OUT);
    Serve(0);
    m_events.clear();
    Request(std::string(1023, 'p'), "sig");
    ASSERT_FALSE(m_request.empty());
    uint32_t count = 0;
    std::memcpy(&count, m_request.data() + 68, 4);
    EXPECT_EQ(count, 1024u);
    DrainMainQueue();
    EXPECT_TRUE(m_events.empty());

    // Without a finished session nothing can be asked.
    installer_session_testing::reset();
    m_events.clear();
    Request("/tmp/update.zip", "sig");
    ASSERT_TRUE(EventsUntil(1));
    EXPECT_EQ(m_events.back(), (Event{2, uint32_t(MACH_SEND_INVALID_DEST), ""}));
    installerSessionState().attachState = 2;
    ASSERT_TRUE(::mach::testing::MakeSend(m_session));
    installerSessionState().answerPorts[0] = m_session;
}

}  // namespace
