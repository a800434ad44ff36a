// The user-center stand-in as a process of its own on a test machine,
// asked by raw Mach messages built here byte by byte.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mach/mach.h"
#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "usercenter/usercenter_script.h"
#include "usercenter/usercenter_service.h"

extern char** environ;

namespace plat::usercenter {
namespace {

using plat::testing::Eventually;

// Long enough for any loaded machine; an answer normally takes a few ms.
constexpr mach_msg_timeout_t kAnswerLimitMs = 20000;

pid_t Spawn(const std::string& program, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

// The exit status once `pid` ends within the limit, else -1 (killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Put32(std::vector<uint8_t>& m, size_t at, uint32_t value) {
    std::memcpy(m.data() + at, &value, sizeof value);
}

uint32_t Get32(const std::vector<uint8_t>& m, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= m.size()) {
        std::memcpy(&v, m.data() + at, 4);
    }
    return v;
}

// A counted string: the count, the bytes, zeros to a whole word.
std::vector<uint8_t> Counted(const std::string& text) {
    std::vector<uint8_t> r(4 + ((text.size() + 3) & ~size_t(3)), 0);
    Put32(r, 0, uint32_t(text.size()));
    std::memcpy(r.data() + 4, text.data(), text.size());
    return r;
}

// A request as the application sends it: a header, then for a complex one
// the descriptor count and one region per string.
struct Request {
    int32_t id = 0;
    uint32_t size = 24;
    std::vector<std::vector<uint8_t>> regions;
    std::vector<uint8_t> tail;  // inline bytes after the descriptors
};

Request Simple(int32_t id) {
    return Request{id, 24, {}, {}};
}
Request UpdateRequest(const std::string& locale, uint8_t flag) {
    return Request{kGetUpdateInformation, 48, {Counted(locale)}, {flag, 0, 0, 0}};
}
Request TokenRequest(const std::string& keyId) {
    return Request{kGetZendeskMessagingToken, 44, {Counted(keyId)}, {}};
}

struct Answer {
    mach_msg_return_t result = MACH_MSG_SUCCESS;
    std::vector<uint8_t> bytes;  // header and body, as msgh_size gives
    std::vector<uint8_t> region;
    mach_msg_header_t header() const {
        mach_msg_header_t h{};
        std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
        return h;
    }
};

// The service answer of a region: tag, then a status or the value.
struct ServiceAnswer {
    uint32_t tag = 0;
    int32_t status = 0;
    std::vector<std::string> strings;  // counted strings after the tag (311: after presence)
    uint32_t presence = 0;
};

ServiceAnswer Read(const std::vector<uint8_t>& region, bool update) {
    ServiceAnswer a;
    a.tag = Get32(region, 0);
    if (a.tag == 0) {
        a.status = int32_t(Get32(region, 4));
        return a;
    }
    size_t at = 4;
    if (update) {
        a.presence = Get32(region, at);
        at += 4;
    }
    while (at + 4 <= region.size()) {
        const uint32_t n = Get32(region, at);
        EXPECT_LE(at + 4 + n, region.size());
        if (at + 4 + n > region.size()) {
            break;
        }
        a.strings.emplace_back(reinterpret_cast<const char*>(region.data() + at + 4), n);
        at += 4 + ((n + 3) & ~3u);
    }
    return a;
}

class UserCenter : public ::testing::Test {
protected:
    void SetUp() override {
        m_daemon = Spawn(USERCENTERD, m_mac / "daemon.txt");
        ASSERT_GT(m_daemon, 0);
        ASSERT_TRUE(Eventually([&] {
            return bootstrap_look_up(bootstrap_port, kServiceName, &m_service) == KERN_SUCCESS;
        })) << plat::testing::ReadFile(m_mac / "daemon.txt");
    }

    void TearDown() override {
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGTERM);
            EXPECT_EQ(WaitExit(m_daemon), 0) << plat::testing::ReadFile(m_mac / "daemon.txt");
        }
        for (mach_port_t port : m_replyPorts) {
            mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
        }
        if (MACH_PORT_VALID(m_service)) {
            mach_port_deallocate(mach_task_self(), m_service);
        }
    }

    void Script(const std::string& json) { m_mac.WriteFile("run/usercenter.json", json); }

    std::string Log() const { return m_mac.ReadFile("run/usercenter.log"); }

    // Sends the request with a fresh reply port; the port, or NULL when the
    // send failed.
    mach_port_t Send(const Request& r) {
        mach_port_t reply = MACH_PORT_NULL;
        EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply),
                  KERN_SUCCESS);
        m_replyPorts.push_back(reply);
        std::vector<uint8_t> m(r.size, 0);
        mach_msg_header_t h{};
        h.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                      (r.regions.empty() ? 0 : MACH_MSGH_BITS_COMPLEX);
        h.msgh_size = r.size;
        h.msgh_remote_port = m_service;
        h.msgh_local_port = reply;
        h.msgh_id = r.id;
        std::memcpy(m.data(), &h, sizeof h);
        size_t at = sizeof h;
        if (!r.regions.empty()) {
            Put32(m, at, uint32_t(r.regions.size()));
            at += 4;
            for (const auto& bytes : r.regions) {
                mach_vm_address_t address = 0;
                EXPECT_EQ(
                    mach_vm_allocate(mach_task_self(), &address, bytes.size(), VM_FLAGS_ANYWHERE),
                    KERN_SUCCESS);
                std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
                mach_msg_ool_descriptor_t d{};
                d.address = reinterpret_cast<void*>(address);
                d.deallocate = 1;
                d.copy = MACH_MSG_VIRTUAL_COPY;
                d.type = MACH_MSG_OOL_DESCRIPTOR;
                d.size = mach_msg_size_t(bytes.size());
                std::memcpy(m.data() + at, &d, sizeof d);
                at += sizeof d;
            }
        }
        if (!r.tail.empty() && at < m.size()) {
            std::memcpy(m.data() + at, r.tail.data(), std::min(r.tail.size(), m.size() - at));
        }
        const mach_msg_return_t mr = mach_msg(reinterpret_cast<mach_msg_header_t*>(m.data()),
                                              MACH_SEND_MSG | MACH_SEND_TIMEOUT, r.size, 0,
                                              MACH_PORT_NULL, 10000, MACH_PORT_NULL);
        EXPECT_EQ(mr, MACH_MSG_SUCCESS);
        return mr == MACH_MSG_SUCCESS ? reply : MACH_PORT_NULL;
    }

    Answer Receive(mach_port_t reply, mach_msg_timeout_t limit = kAnswerLimitMs) {
        Answer a;
        std::vector<uint8_t> buffer(1024 + sizeof(mach_msg_audit_trailer_t), 0);
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
        a.result = mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, mach_msg_size_t(buffer.size()),
                            reply, limit, MACH_PORT_NULL);
        if (a.result != MACH_MSG_SUCCESS) {
            return a;
        }
        a.bytes.assign(buffer.begin(), buffer.begin() + std::min<size_t>(h->msgh_size, 1024));
        if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) && h->msgh_size >= 44 &&
            Get32(a.bytes, 24) == 1) {
            mach_msg_ool_descriptor_t d;
            std::memcpy(&d, buffer.data() + 28, sizeof d);
            EXPECT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR);
            if (d.size != 0) {
                const auto* p = static_cast<const uint8_t*>(d.address);
                a.region.assign(p, p + d.size);
            }
        }
        mach_msg_destroy(h);
        return a;
    }

    Answer Ask(const Request& r) {
        const mach_port_t reply = Send(r);
        return reply ? Receive(reply) : Answer{MACH_SEND_INVALID_DEST, {}, {}};
    }

    plat::testing::TestMachine m_mac;
    pid_t m_daemon = -1;
    mach_port_t m_service = MACH_PORT_NULL;
    std::vector<mach_port_t> m_replyPorts;
};

TEST_F(UserCenter, AnswersTheAuthenticationStatusFromTheScriptReadAnewEachTime) {
    for (const bool signedIn : {true, false, true}) {
        Script(std::string(R"({"signed_in": )") + (signedIn ? "true" : "false") + "}");
        const Answer a = Ask(Simple(kGetAuthenticationStatus));
        ASSERT_EQ(a.result, MACH_MSG_SUCCESS);
        EXPECT_EQ(a.header().msgh_id, 300);
        EXPECT_EQ(a.header().msgh_size, 28u);
        EXPECT_FALSE(MACH_MSGH_BITS_IS_COMPLEX(a.header().msgh_bits));
        ASSERT_EQ(a.bytes.size(), 28u);
        EXPECT_EQ(a.bytes[24], signedIn ? 1 : 0);
    }
}

TEST_F(UserCenter, WithoutAScriptItAnswersSignedOutNoUpdateAndEmptyTexts) {
    EXPECT_EQ(Ask(Simple(kGetAuthenticationStatus)).bytes.at(24), 0);
    const ServiceAnswer update = Read(Ask(UpdateRequest("en", 0)).region, true);
    EXPECT_EQ(update.tag, 1u);
    EXPECT_EQ(update.presence, 0u);
    EXPECT_TRUE(update.strings.empty());
    const Answer token = Ask(Simple(kGetZendeskSsoToken));
    EXPECT_EQ(token.region, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UserCenter, AnswersEachValueRequestWithOneRegionInTheServiceLayout) {
    Script(
        R"({"update": {"version": "1.10.3", "banner": "<p>New</p>", "link": "https://127.0.0.1/u.pkg"},
              "messaging_token": "mtok", "sso_token": "stok5", "sso_link": "https://127.0.0.1/sso"})");
    struct Case {
        Request request;
        int32_t answerId;
        bool update;
        std::vector<std::string> strings;
    };
    const Case cases[] = {
        {UpdateRequest("de-CH", 1), 311, true, {"1.10.3", "<p>New</p>", "https://127.0.0.1/u.pkg"}},
        {TokenRequest("app_0123456789abcdef01234567"), 319, false, {"mtok"}},
        {Simple(kGetZendeskSsoToken), 320, false, {"stok5"}},
        {Simple(kGetZendeskSsoLink), 321, false, {"https://127.0.0.1/sso"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answerId);
        const Answer a = Ask(c.request);
        ASSERT_EQ(a.result, MACH_MSG_SUCCESS);
        EXPECT_EQ(a.header().msgh_id, c.answerId);
        EXPECT_EQ(a.header().msgh_size, 44u);
        EXPECT_TRUE(MACH_MSGH_BITS_IS_COMPLEX(a.header().msgh_bits));
        EXPECT_EQ(Get32(a.bytes, 24), 1u);
        const ServiceAnswer v = Read(a.region, c.update);
        EXPECT_EQ(v.tag, 1u);
        if (c.update) {
            EXPECT_EQ(v.presence, 1u);
        }
        EXPECT_EQ(v.strings, c.strings);
    }
    // The region of a five-byte text: tag, count, the bytes, three zeros.
    EXPECT_EQ(Ask(Simple(kGetZendeskSsoToken)).region,
              (std::vector<uint8_t>{1, 0, 0, 0, 5, 0, 0, 0, 's', 't', 'o', 'k', '5', 0, 0, 0}));
}

TEST_F(UserCenter, AStatusGivesAFailureAnswerWithThatCode) {
    Script(R"({"signed_in": true, "status": {"221": 2147483654, "211": "0x12345678", "220": 0,
              "219": -5}})");
    const struct {
        Request request;
        int32_t status;
    } cases[] = {
        {Simple(kGetZendeskSsoLink), int32_t(0x80000006)},
        {UpdateRequest("en", 0), 0x12345678},
        {Simple(kGetZendeskSsoToken), 0},
        {TokenRequest(""), -5},
    };
    for (const auto& c : cases) {
        const Answer a = Ask(c.request);
        ASSERT_EQ(a.result, MACH_MSG_SUCCESS);
        EXPECT_EQ(a.region.size(), 8u);
        const ServiceAnswer v = Read(a.region, false);
        EXPECT_EQ(v.tag, 0u);
        EXPECT_EQ(v.status, c.status);
    }
    // The status answer has no tag: 200 answers as ever.
    EXPECT_EQ(Ask(Simple(kGetAuthenticationStatus)).bytes.at(24), 1);
}

TEST_F(UserCenter, FaultKnobsShapeTheAnswerAsTheScriptSays) {
    Script(R"({"sso_token": "abc", "answer_id": {"211": 312}, "answer_size": {"220": 40, "200": 32},
              "tag": {"219": 7}, "region_size": {"221": 6}, "text_hex": {"220": "c328"}})");
    const Answer wrongId = Ask(UpdateRequest("en", 0));
    EXPECT_EQ(wrongId.header().msgh_id, 312);
    EXPECT_EQ(wrongId.header().msgh_size, 44u);

    // Below 44 bytes a complex answer carries no descriptor.
    const Answer small = Ask(Simple(kGetZendeskSsoToken));
    EXPECT_EQ(small.header().msgh_id, 320);
    EXPECT_EQ(small.header().msgh_size, 40u);
    EXPECT_TRUE(MACH_MSGH_BITS_IS_COMPLEX(small.header().msgh_bits));
    EXPECT_EQ(Get32(small.bytes, 24), 0u);

    const Answer longer = Ask(Simple(kGetAuthenticationStatus));
    EXPECT_EQ(longer.header().msgh_size, 32u);

    EXPECT_EQ(Get32(Ask(TokenRequest("k")).region, 0), 7u);
    // Cut inside the count: 1, then two bytes of the count.
    EXPECT_EQ(Ask(Simple(kGetZendeskSsoLink)).region, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));
    Script(R"({"text_hex": {"220": "c328"}})");
    EXPECT_EQ(Ask(Simple(kGetZendeskSsoToken)).region,
              (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 0xc3, 0x28, 0, 0}));
}

TEST_F(UserCenter, RequestsOfTheWrongFormGetMigErrorAnswers) {
    Request longSimple = Simple(kGetAuthenticationStatus);
    longSimple.size = 28;
    Request shortUpdate = UpdateRequest("en", 0);
    shortUpdate.id = kGetZendeskMessagingToken;  // 48 bytes where 44 belong
    Request badFlag = UpdateRequest("en", 2);
    Request unpadded = TokenRequest("abc");
    unpadded.regions[0].pop_back();  // region 7 bytes: no whole word
    Request overlong = TokenRequest("abcd");
    Put32(overlong.regions[0], 0, 9);  // a count past the region
    Request huge = TokenRequest(std::string(70000, 'k'));
    Request noRegion = Simple(kGetZendeskMessagingToken);
    noRegion.size = 44;  // complex bit clear
    const struct {
        const char* what;
        Request request;
        int32_t code;
    } cases[] = {
        {"unknown id", Simple(250), MIG_BAD_ID},
        {"simple request of 28 bytes", longSimple, MIG_BAD_ARGUMENTS},
        {"219 of 48 bytes", shortUpdate, MIG_BAD_ARGUMENTS},
        {"flag 2", badFlag, MIG_BAD_ARGUMENTS},
        {"region not whole words", unpadded, MIG_BAD_ARGUMENTS},
        {"count past the region", overlong, MIG_BAD_ARGUMENTS},
        {"region of 70,004 bytes", huge, MIG_BAD_ARGUMENTS},
        {"219 without its region", noRegion, MIG_BAD_ARGUMENTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = Ask(c.request);
        ASSERT_EQ(a.result, MACH_MSG_SUCCESS);
        EXPECT_EQ(a.header().msgh_id, c.request.id + 100);
        EXPECT_EQ(a.header().msgh_size, 36u);
        EXPECT_EQ(int32_t(Get32(a.bytes, 32)), c.code);
    }
    // The service is still there for a sound request.
    EXPECT_EQ(Ask(Simple(kGetAuthenticationStatus)).header().msgh_id, 300);
}

TEST_F(UserCenter, ARefusedRequestLetsGoOfTheRightsItCarried) {
    mach_port_t ours = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &ours), KERN_SUCCESS);
    m_replyPorts.push_back(ours);
    mach_port_t reply = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply), KERN_SUCCESS);
    m_replyPorts.push_back(reply);
    // Request 200 made complex, carrying a send right to `ours`.
    std::vector<uint8_t> m(24 + 4 + sizeof(mach_msg_port_descriptor_t), 0);
    mach_msg_header_t h{};
    h.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                  MACH_MSGH_BITS_COMPLEX;
    h.msgh_size = mach_msg_size_t(m.size());
    h.msgh_remote_port = m_service;
    h.msgh_local_port = reply;
    h.msgh_id = kGetAuthenticationStatus;
    std::memcpy(m.data(), &h, sizeof h);
    Put32(m, 24, 1);
    mach_msg_port_descriptor_t d{};
    d.name = ours;
    d.disposition = MACH_MSG_TYPE_MAKE_SEND;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    std::memcpy(m.data() + 28, &d, sizeof d);
    ASSERT_EQ(
        mach_msg(reinterpret_cast<mach_msg_header_t*>(m.data()), MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                 mach_msg_size_t(m.size()), 0, MACH_PORT_NULL, 10000, MACH_PORT_NULL),
        MACH_MSG_SUCCESS);
    const Answer refused = Receive(reply);
    ASSERT_EQ(refused.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(int32_t(Get32(refused.bytes, 32)), MIG_BAD_ARGUMENTS);
    // The service kept no send right: the port has no senders left.
    mach_port_t previous = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), ours, MACH_NOTIFY_NO_SENDERS, 1,
                                             ours, MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    const Answer notice = Receive(ours);
    ASSERT_EQ(notice.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.header().msgh_id, MACH_NOTIFY_NO_SENDERS);
}

TEST_F(UserCenter, RecordsEachRequestByteForByteWhenAsked) {
    Script(R"({"record_requests": true})");
    Ask(UpdateRequest("", 1));
    Ask(TokenRequest("abcde"));
    Ask(Simple(kGetZendeskSsoLink));
    std::istringstream lines(m_mac.ReadFile("run/usercenter-requests.jsonl"));
    std::vector<json::Value> records;
    for (std::string line; std::getline(lines, line);) {
        auto v = json::Parse(line, nullptr);
        ASSERT_TRUE(v) << line;
        records.push_back(*v);
    }
    ASSERT_EQ(records.size(), 3u);
    auto text = [](const json::Value& v, const char* key) { return v.Find(key)->AsString(); };
    EXPECT_EQ(records[0].Find("size")->AsInteger(), 48);
    // Count 1, the descriptor as received (address cleared; the receive
    // clears deallocate; copy 1, type 1, size 4), the flag word.
    EXPECT_EQ(text(records[0], "body"),
              "01000000"
              "0000000000000000"
              "00010001"
              "04000000"
              "01000000");
    EXPECT_EQ(records[0].Find("regions")->size(), 1u);
    EXPECT_EQ((*records[0].Find("regions"))[0].AsString(), "00000000");
    EXPECT_EQ(records[1].Find("size")->AsInteger(), 44);
    EXPECT_EQ((*records[1].Find("regions"))[0].AsString(),
              "05000000"
              "6162636465000000");
    EXPECT_EQ(records[2].Find("size")->AsInteger(), 24);
    EXPECT_EQ(text(records[2], "body"), "");
}

TEST_F(UserCenter, ADelayedAnswerHoldsUpNoOtherRequest) {
    Script(R"({"signed_in": true, "delay_ms": {"211": 5000}})");
    const mach_port_t late = Send(UpdateRequest("en", 0));
    const mach_port_t early = Send(Simple(kGetAuthenticationStatus));
    const Answer first = Receive(early);
    ASSERT_EQ(first.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(first.header().msgh_id, 300);
    // The delayed one is still owed, and comes.
    EXPECT_EQ(Receive(late, 0).result, MACH_RCV_TIMED_OUT);
    const Answer second = Receive(late);
    ASSERT_EQ(second.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(second.header().msgh_id, 311);
}

TEST_F(UserCenter, AClientThatGaveUpCostsTheServiceNothing) {
    Script(R"({"delay_ms": {"211": 200}})");
    const mach_port_t reply = Send(UpdateRequest("en", 0));
    ASSERT_TRUE(Eventually([&] { return Log().find("due in 200 ms") != std::string::npos; }));
    // The client's reply port goes before the answer is due.
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    m_replyPorts.erase(std::find(m_replyPorts.begin(), m_replyPorts.end(), reply));
    // Sent into the void or refused, as the transport has it: either way
    // the service goes on.
    ASSERT_TRUE(Eventually([&] {
        const std::string log = Log();
        return log.find("answered 311") != std::string::npos ||
               log.find("answer 311 not sent") != std::string::npos;
    })) << Log();
    Script("{}");
    EXPECT_EQ(Read(Ask(UpdateRequest("en", 0)).region, true).tag, 1u);
}

TEST_F(UserCenter, ASilentRequestIsHeldUntilTheServiceEnds) {
    Script(R"({"silent": [219]})");
    const mach_port_t held = Send(TokenRequest("k"));
    // Answered in order after it: the silent one was taken and kept.
    EXPECT_EQ(Ask(Simple(kGetAuthenticationStatus)).header().msgh_id, 300);
    EXPECT_EQ(Receive(held, 0).result, MACH_RCV_TIMED_OUT);
    ::kill(m_daemon, SIGTERM);
    EXPECT_EQ(WaitExit(m_daemon), 0);
    m_daemon = -1;
    // Its end lets the reply right go: the system's send-once notice.
    const Answer notice = Receive(held);
    ASSERT_EQ(notice.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.header().msgh_id, MACH_NOTIFY_SEND_ONCE);
}

TEST_F(UserCenter, ExitOnEndsTheServiceMidRequest) {
    Script(R"({"exit_on": [220]})");
    const mach_port_t reply = Send(Simple(kGetZendeskSsoToken));
    const Answer notice = Receive(reply);
    ASSERT_EQ(notice.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.header().msgh_id, MACH_NOTIFY_SEND_ONCE);
    EXPECT_EQ(WaitExit(m_daemon), 0);
    m_daemon = -1;
    // The name is free again for the next start.
    EXPECT_TRUE(Eventually([&] {
        mach_port_t port = MACH_PORT_NULL;
        const kern_return_t kr = bootstrap_look_up(bootstrap_port, kServiceName, &port);
        if (kr == KERN_SUCCESS) {
            mach_port_deallocate(mach_task_self(), port);
        }
        return kr == BOOTSTRAP_UNKNOWN_SERVICE;
    }));
}

TEST_F(UserCenter, TheLogNamesIdsAndSizesButNoTokenOrLink) {
    Script(
        R"({"update": {"version": "9.9.9", "banner": "b-SECRET-1", "link": "https://127.0.0.1/SECRET-2"},
              "messaging_token": "SECRET-3", "sso_token": "SECRET-4", "sso_link": "https://127.0.0.1/SECRET-5"})");
    Ask(UpdateRequest("en", 1));
    Ask(TokenRequest("app_0123456789abcdef01234567"));
    Ask(Simple(kGetZendeskSsoToken));
    Ask(Simple(kGetZendeskSsoLink));
    // The line of the last answer follows its sending.
    ASSERT_TRUE(Eventually([&] { return Log().find("answered 321 size 44") != std::string::npos; }))
        << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("request 211 size 48"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    EXPECT_EQ(plat::testing::ReadFile(m_mac / "daemon.txt").find("SECRET"), std::string::npos);
}

TEST_F(UserCenter, ASecondDaemonOnTheSameMachineRefusesToStart) {
    const pid_t second = Spawn(USERCENTERD, m_mac / "second.txt");
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second), 1);
    EXPECT_NE(plat::testing::ReadFile(m_mac / "second.txt").find("already served"),
              std::string::npos);
    EXPECT_EQ(Ask(Simple(kGetAuthenticationStatus)).header().msgh_id, 300);
}

TEST(UserCenterScript, ReadsEveryMemberAndNamesTheBadOnes) {
    std::string error;
    const Script s = ParseScript(R"({"signed_in": true, "update": null, "sso_link": "x",
        "status": {"221": 4294967295, "219": "0x8100000B", "200": "12", "x": 1},
        "delay_ms": {"211": 99999999, "220": -1}, "silent": [219, "a"], "exit_on": [200],
        "answer_size": {"211": 40, "219": 41, "220": 2048}, "text_hex": {"220": "zz"}})",
                                 &error);
    EXPECT_TRUE(s.signedIn);
    EXPECT_FALSE(s.update);
    EXPECT_EQ(s.ssoLink, "x");
    EXPECT_EQ(s.status.at(221), -1);
    EXPECT_EQ(uint32_t(s.status.at(219)), 0x8100000Bu);
    EXPECT_EQ(s.status.count(200), 0u);
    EXPECT_EQ(s.delayMs.at(211), kLongestDelayMs);
    EXPECT_EQ(s.delayMs.count(220), 0u);
    EXPECT_EQ(s.silent, (std::set<int32_t>{219}));
    EXPECT_EQ(s.exitOn, (std::set<int32_t>{200}));
    EXPECT_EQ(s.answerSize, (std::map<int32_t, uint32_t>{{211, 40}}));
    EXPECT_TRUE(s.textBytes.empty());
    for (const char* named : {"status.200", "status.x", "delay_ms.220", "silent[1]",
                              "answer_size.219", "answer_size.220", "text_hex.220"}) {
        EXPECT_NE(error.find(named), std::string::npos) << named << " in " << error;
    }

    error.clear();
    const Script broken = ParseScript("{\"signed_in\": true,", &error);
    EXPECT_FALSE(broken.signedIn);
    EXPECT_FALSE(error.empty());
    error.clear();
    ParseScript(R"({"update": {"version": "1.0.0", "banner": "b"}})", &error);
    EXPECT_NE(error.find("update"), std::string::npos);
}

}  // namespace
}  // namespace plat::usercenter
