// The connection against a service inside the test process: the requests
// as the service receives them, the answers and how each failure ends, the
// port cache across the service's death, and the bounded wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/service/ka_server_connection.h"
#include "app/service/tests/kaconn_fake_service.h"
#include "app/service/tests/kaconn_test_util.h"
#include "cf/cf_dictionary.h"
#include "dispatch/dispatch.h"
#include "mcom/error.h"
#include "syslog/syslog.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"

namespace app::kaconn_test {
namespace {

using namespace std::chrono_literals;
using namespace plat;

class Connection : public ::testing::Test {
protected:
    // A connection whose provider counts its calls and hands out a right
    // to the current service.
    std::unique_ptr<KaServerConnection> Connect() {
        return std::make_unique<KaServerConnection>(
            [this](KaError* error) -> mach_port_name_t {
                ++m_providerCalls;
                if (m_providerDelay.count() > 0) {
                    m_inProvider = true;
                    std::this_thread::sleep_for(m_providerDelay);
                }
                if (!m_service) {
                    *error = MakeKaError(kKaProviderErrorDomain, 1);
                    return MACH_PORT_NULL;
                }
                return m_service->NewSendRight();
            },
            "test.kaconn");
    }

    void Serve(FakeService::Script script) { m_service = std::make_unique<FakeService>(script); }

    plat::testing::TestMachine m_machine;
    std::unique_ptr<FakeService> m_service;
    std::atomic<int> m_providerCalls{0};
    std::atomic<bool> m_inProvider{false};
    std::chrono::milliseconds m_providerDelay{0};
};

TEST_F(Connection, RequestsArriveInTheirLayouts) {
    Serve([](const Received& r) {
        switch (r.id) {
            case 200:
                return Status(1);
            case 211:
                return Region(311, NoUpdate());
            default:
                return Region(r.id + 100, TextValue("x"));
        }
    });
    auto c = Connect();
    struct Case {
        const char* what;
        std::function<void()> send;
        int32_t id;
        uint32_t size;
        // The region's bytes, for requests with a text argument.
        std::optional<std::vector<uint8_t>> region;
        int flag;  // the byte at 44, -1 when there is none
    } cases[] = {
        {"signed in", [&] { c->isSignedIn(); }, 200, 24, std::nullopt, -1},
        {"sign-on token", [&] { SsoToken(*c); }, 220, 24, std::nullopt, -1},
        {"sign-on link", [&] { SsoLink(*c); }, 221, 24, std::nullopt, -1},
        {"messaging token, empty key", [&] { MessagingToken(*c, ""); }, 219, 44,
         std::vector<uint8_t>{0, 0, 0, 0}, -1},
        {"messaging token, five bytes", [&] { MessagingToken(*c, "abcde"); }, 219, 44,
         std::vector<uint8_t>{5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, -1},
        {"a key cut at its zero byte", [&] { MessagingToken(*c, std::string("ab\0cd", 5)); }, 219,
         44, std::vector<uint8_t>{2, 0, 0, 0, 'a', 'b', 0, 0}, -1},
        {"update, unpublished shown", [&] { UpdateInformation(*c, true, "de_DE"); }, 211, 48,
         std::vector<uint8_t>{5, 0, 0, 0, 'd', 'e', '_', 'D', 'E', 0, 0, 0}, 1},
        {"update, published only", [&] { UpdateInformation(*c, false, "en"); }, 211, 48,
         std::vector<uint8_t>{2, 0, 0, 0, 'e', 'n', 0, 0}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const size_t before = m_service->count();
        k.send();
        ASSERT_EQ(m_service->count(), before + 1);
        const Received r = m_service->requests().back();
        EXPECT_EQ(r.id, k.id);
        EXPECT_EQ(r.size, k.size);
        // As received: the reply right a send-once right made by the
        // sender, the destination a send right copied.
        EXPECT_EQ(MACH_MSGH_BITS_REMOTE(r.bits), MACH_MSG_TYPE_PORT_SEND_ONCE);
        EXPECT_EQ(MACH_MSGH_BITS_LOCAL(r.bits), MACH_MSG_TYPE_PORT_SEND);
        EXPECT_EQ(MACH_MSGH_BITS_IS_COMPLEX(r.bits), k.region.has_value());
        if (k.region) {
            EXPECT_EQ(Word(r.bytes, 24), 1u) << "one descriptor";
            EXPECT_EQ(r.bytes[28 + 11], MACH_MSG_OOL_DESCRIPTOR);
            EXPECT_EQ(Word(r.bytes, 40), k.region->size());
            EXPECT_EQ(r.region, k.region);
        }
        if (k.flag >= 0) {
            ASSERT_GE(r.bytes.size(), 48u);
            EXPECT_EQ(r.bytes[44], k.flag);
            EXPECT_EQ(r.bytes[45] | r.bytes[46] | r.bytes[47], 0);
        }
    }
    EXPECT_EQ(m_providerCalls, 1) << "one right for every request";
}

TEST_F(Connection, AnswersAndServiceFailures) {
    Action next;
    Serve([&](const Received&) { return next; });
    auto c = Connect();

    next = Status(1);
    EXPECT_TRUE(c->isSignedIn());
    next = Status(0);
    EXPECT_FALSE(c->isSignedIn());
    next = Status(0x80);  // any non-zero flag
    EXPECT_TRUE(c->isSignedIn());

    next = Region(320, TextValue("tok-1"));
    EXPECT_EQ(SsoToken(*c), Outcome::Text("tok-1"));
    next = Region(321, TextValue("https://help.example.test/sso?jwt=1"));
    EXPECT_EQ(SsoLink(*c), Outcome::Text("https://help.example.test/sso?jwt=1"));
    next = Region(319, TextValue("messaging"));
    EXPECT_EQ(MessagingToken(*c, "app_0123456789abcdef01234567"), Outcome::Text("messaging"));
    // The text as zero-terminated UTF-8: cut at the first zero byte.
    next = Region(320, TextValue(std::string("ab\0cd", 5)));
    EXPECT_EQ(SsoToken(*c), Outcome::Text("ab"));
    // Not UTF-8: neither value nor error.
    next = Region(320, TextValue("\xff\xfe"));
    EXPECT_EQ(SsoToken(*c), Outcome::Neither());

    struct Case {
        uint32_t status;
        int64_t code;
    } failures[] = {{0x80000006, 1001}, {0x12345678, 1}, {0, 0}, {0x82000004, 5001}};
    for (const Case& k : failures) {
        SCOPED_TRACE(k.status);
        next = Region(321, Failure(k.status));
        EXPECT_EQ(SsoLink(*c), Outcome::Error(kKaConnectionErrorDomain, k.code));
        next = Region(311, Failure(k.status));
        EXPECT_EQ(UpdateInformation(*c, false, "en"),
                  Outcome::Error(kKaConnectionErrorDomain, k.code));
    }

    // No update offered: no value and no error.
    next = Region(311, NoUpdate());
    EXPECT_EQ(UpdateInformation(*c, false, "en"), Outcome::Neither());
}

TEST_F(Connection, MalformedAnswersFailTheExchange) {
    Action next;
    Serve([&](const Received&) { return next; });
    auto c = Connect();
    auto port = c->serverPort();
    ASSERT_TRUE(port);
    const ::mach::SendRight& right = **port;

    struct Case {
        const char* what;
        Action answer;
        int code;
    };
    Action size40 = Region(320, TextValue("t"));
    size40.reply.size = 40;
    Action simple320 = Region(320, TextValue("t"));
    simple320.reply.complex = false;
    Action status32 = Status(1);
    status32.reply.size = 32;
    Action status24 = Status(1);
    status24.reply.size = 24;
    std::vector<uint8_t> cut = TextValue("abcdefgh");
    cut.resize(10);  // the count says 8, the region holds 2
    std::vector<uint8_t> huge;
    Append32(huge, 1);
    Append32(huge, 0x7fffffff);
    const Case cases[] = {
        {"size 40", size40, MIG_TYPE_ERROR},
        {"complex bit clear", simple320, MIG_TYPE_ERROR},
        {"id 312 to 220's shape", Region(312, TextValue("t")), MIG_REPLY_MISMATCH},
        {"unknown tag", Region(320, std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}), MIG_TYPE_ERROR},
        {"empty region", Region(320, {}), MIG_TYPE_ERROR},
        {"text past the region", Region(320, cut), MIG_TYPE_ERROR},
        {"a count of 2^31 - 1", Region(320, huge), MIG_TYPE_ERROR},
        {"tag 0 without its status", Region(320, std::vector<uint8_t>{0, 0, 0, 0}), MIG_TYPE_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        next = k.answer;
        auto got = ka_wire::SendRequest(right, KaRequestId::GetZendeskSsoToken, nullptr);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), std::error_code(k.code, ::mach::ErrorCategory()));
    }
    // 300 of another size: shorter is the wrong shape, longer than the
    // receive's room is refused by the receive itself.
    next = status24;
    auto status = ka_wire::SendRequest(right, KaRequestId::GetAuthenticationStatus);
    EXPECT_EQ(status.error(), std::error_code(MIG_TYPE_ERROR, ::mach::ErrorCategory()));
    next = status32;
    status = ka_wire::SendRequest(right, KaRequestId::GetAuthenticationStatus);
    EXPECT_EQ(status.error(), std::error_code(MACH_RCV_TOO_LARGE, ::mach::ErrorCategory()));
    next = Region(300, TextValue("t"));
    status = ka_wire::SendRequest(right, KaRequestId::GetAuthenticationStatus);
    EXPECT_EQ(status.error(), std::error_code(MACH_RCV_TOO_LARGE, ::mach::ErrorCategory()));
    // An update answer cut after its version.
    std::vector<uint8_t> partial;
    Append32(partial, 1);
    Append32(partial, 1);
    AppendText(partial, "2.0.0");
    next = Region(311, partial);
    auto update = ka_wire::SendRequest(right, std::string("en"), false);
    EXPECT_EQ(update.error(), std::error_code(MIG_TYPE_ERROR, ::mach::ErrorCategory()));
    // The same through a request method: NSMachErrorDomain with the code.
    next = Region(312, TextValue("t"));
    EXPECT_EQ(UpdateInformation(*c, false, "en"), Outcome::Error("NSMachErrorDomain", -301));
    next = size40;
    EXPECT_EQ(SsoToken(*c), Outcome::Error("NSMachErrorDomain", -300));
}

TEST_F(Connection, AServiceEndingMidRequestFailsItAndTheNextAsksTheProviderAgain) {
    Serve([](const Received& r) { return r.id == 220 ? Action{Action::kDie, {}} : Status(1); });
    auto c = Connect();
    EXPECT_TRUE(c->isSignedIn());
    // The send-once notice comes instead of an answer.
    EXPECT_EQ(SsoToken(*c), Outcome::Error("NSMachErrorDomain", MIG_TYPE_ERROR));
    EXPECT_EQ(m_providerCalls, 1);

    // A new service; the old right's death empties the cache.
    Serve([](const Received&) { return Status(1); });
    ASSERT_TRUE(plat::testing::Eventually([&] { return c->isSignedIn(); }))
        << "the dead right stayed cached";
    EXPECT_EQ(m_providerCalls, 2);
    EXPECT_TRUE(c->isSignedIn());
    EXPECT_EQ(m_providerCalls, 2) << "the new right is cached";
}

TEST_F(Connection, AServiceDeadBeforeItsRightIsWatchedIsNotCached) {
    Serve([](const Received&) { return Status(1); });
    m_service->Die();
    auto c = Connect();
    // The provider's right is dead already: no notice will ever come.
    EXPECT_FALSE(c->isSignedIn());
    EXPECT_EQ(m_providerCalls, 1);
    auto dead = std::move(m_service);
    Serve([](const Received&) { return Status(1); });
    EXPECT_TRUE(c->isSignedIn());
    EXPECT_EQ(m_providerCalls, 2);
}

TEST_F(Connection, ASendToADeadRightDropsTheCache) {
    Serve([](const Received&) { return Status(1); });
    auto c = Connect();
    auto port = c->serverPort();
    ASSERT_TRUE(port);
    // A request that still holds the old right fails with the send's code.
    m_service->Die();
    auto got = ka_wire::SendRequest(**port, KaRequestId::GetAuthenticationStatus);
    EXPECT_EQ(got.error(), std::error_code(MACH_SEND_INVALID_DEST, ::mach::ErrorCategory()));
    auto dead = std::move(m_service);
    Serve([](const Received&) { return Status(1); });
    EXPECT_TRUE(plat::testing::Eventually([&] { return c->isSignedIn(); }));
    EXPECT_EQ(m_providerCalls, 2);
}

TEST_F(Connection, TwoFirstRequestsAtOnceShareOneProviderCall) {
    Serve([](const Received&) { return Status(1); });
    m_providerDelay = 200ms;
    auto c = Connect();
    std::optional<mcom::Result<KaPort>> first, second;
    std::thread a([&] { first = c->serverPort(); });
    ASSERT_TRUE(plat::testing::Eventually([&] { return m_inProvider.load(); }));
    std::thread b([&] { second = c->serverPort(); });
    a.join();
    b.join();
    ASSERT_TRUE(*first);
    ASSERT_TRUE(*second);
    EXPECT_EQ(**first, **second) << "the second reuses the first one's right";
    EXPECT_EQ(m_providerCalls, 1);
}

TEST_F(Connection, AProviderFailureIsRetriedByTheNextRequest) {
    auto c = Connect();
    auto port = c->serverPort();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), std::error_code(1, ::mach::ErrorCategory()));
    EXPECT_FALSE(c->isSignedIn());
    EXPECT_EQ(UpdateInformation(*c, false, "en"), Outcome::Error("NSMachErrorDomain", 1));
    EXPECT_EQ(SsoLink(*c), Outcome::Error("NSMachErrorDomain", 1));
    EXPECT_EQ(m_providerCalls, 4) << "every request asks again";
    const auto errors = plat::system_log::Messages("Error");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("failed to get a port from the provider: "), std::string::npos)
        << errors.front();

    Serve([](const Received&) { return Status(1); });
    EXPECT_TRUE(c->isSignedIn());
    EXPECT_EQ(m_providerCalls, 5);
}

TEST_F(Connection, AStalledServiceTimesOutAndItsLateAnswerIsNotTakenForTheNext) {
    EXPECT_EQ(kKaReplyTimeoutMs, 10000u);
    int n = 0;
    Serve([&](const Received&) {
        // The first is answered only once the second has come, and says
        // "signed in"; the second says "not".
        return ++n == 1 ? Action{Action::kLate, Status(1).reply} : Status(0);
    });
    auto c = Connect();
    c->setReplyTimeout(300);
    auto port = c->serverPort();
    ASSERT_TRUE(port);
    auto first = ka_wire::SendRequest(**port, KaRequestId::GetAuthenticationStatus, 300);
    EXPECT_EQ(first.error(), std::error_code(MACH_RCV_TIMED_OUT, ::mach::ErrorCategory()));
    auto second = ka_wire::SendRequest(**port, KaRequestId::GetAuthenticationStatus, 2000);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(*second);

    // A silent service: the methods end with the time-out too.
    Serve([](const Received&) { return Action{Action::kSilent, {}}; });
    auto d = Connect();
    d->setReplyTimeout(300);
    EXPECT_FALSE(d->isSignedIn());
    EXPECT_EQ(SsoToken(*d), Outcome::Error("NSMachErrorDomain", MACH_RCV_TIMED_OUT));
}

TEST_F(Connection, DeathActionsRunOncePerDeath) {
    Serve([](const Received&) { return Status(1); });
    std::atomic<int> runs{0};
    ::mach::SendRight right(m_service->NewSendRight());
    EXPECT_TRUE(RequestKaPortDeadNotification(right, [&] { ++runs; }));
    m_service->Die();
    EXPECT_TRUE(plat::testing::Eventually([&] { return runs.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, 1);
    // A dead name is refused at once.
    EXPECT_FALSE(RequestKaPortDeadNotification(right, [&] { ++runs; }));
}

TEST(ConnectionErrors, TheServiceStatusTable) {
    struct Case {
        uint32_t status;
        int64_t code;
    } cases[] = {
        {0x00000000, 0},
        {0x80000006, 1001},
        {0x81000001, 3000},
        {0x81000004, 3000},
        {0x81000008, 3000},
        {0x81000009, 3000},
        {0x8100000B, 3000},
        {0x81000006, 3001},
        {0x81000007, 3001},
        {0x81000005, 3002},
        {0x8100000A, 3002},
        {0x8100000D, 3002},
        {0x81000012, 3002},
        {0x80000005, 4000},
        {0x70000001, 4001},
        {0x70000002, 4001},
        {0x80000001, 4001},
        {0x80000002, 4001},
        {0x80000004, 4001},
        {0x80000007, 4001},
        {0x8000000B, 4001},
        {0x80000003, 4002},
        {0x75000001, 5000},
        {0x82000003, 5000},
        {0x84000003, 5000},
        {0x84000007, 5000},
        {0x85000002, 5000},
        {0x86000003, 5000},
        {0x88000001, 5000},
        {0x88000003, 5000},
        {0x88000004, 5000},
        {0x82000004, 5001},
        {0x84000002, 5001},
        {0x85000003, 5001},
        {0x86000002, 5001},
        {0x88000002, 5001},
        // Neighbours of the ranges, and codes of no family.
        {0x8100000C, 1},
        {0x8100000E, 1},
        {0x80000000, 1},
        {0x8000000C, 1},
        {0x84000008, 1},
        {0x84000001, 1},
        {0x70000003, 1},
        {0x12345678, 1},
        {0xFFFFFFFF, 1},
        {0x00000001, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.status);
        EXPECT_EQ(int64_t(KaConnectionErrorForStatus(k.status)), k.code);
        KaError e = MakeKaConnectionError(int32_t(k.status), 221);
        EXPECT_EQ(FromError(e), Outcome::Error(kKaConnectionErrorDomain, k.code));
    }
    for (int64_t code : {2, 1000, 3003, 5002, -1}) {
        EXPECT_FALSE(KaConnectionErrorFromCode(code)) << code;
    }
    EXPECT_EQ(KaConnectionErrorFromCode(1001), KaConnectionError::network);

    // A catalogued failure carries its description and the service's status
    // underneath; another carries no user info.
    KaError network = MakeKaConnectionError(int32_t(0x80000006), 211);
    mcom::CFRef<CFDictionaryRef> info =
        mcom::CFRef<CFDictionaryRef>::Adopt(CFErrorCopyUserInfo(network.get()));
    ASSERT_EQ(CFDictionaryGetCount(info.get()), 2);
    auto underlying =
        static_cast<CFErrorRef>(CFDictionaryGetValue(info.get(), kCFErrorUnderlyingErrorKey));
    ASSERT_TRUE(underlying);
    EXPECT_EQ(uint32_t(CFErrorGetCode(underlying)), 0x80000006u);
    KaError unknown = MakeKaConnectionError(0x12345678, 211);
    info = mcom::CFRef<CFDictionaryRef>::Adopt(CFErrorCopyUserInfo(unknown.get()));
    EXPECT_EQ(CFDictionaryGetCount(info.get()), 0);
}

TEST(SharedConnection, WithoutAHelperSessionTheProviderFailsWithLk1) {
    plat::testing::TestMachine machine;
    KaError error;
    EXPECT_EQ(KaServicePortProvider(&error), MACH_PORT_NULL);
    EXPECT_EQ(FromError(error), Outcome::Error("LK", 1));
    EXPECT_EQ(KaServicePortProvider(nullptr), MACH_PORT_NULL);
    KaServerConnection& c = KaServerConnection::shared();
    EXPECT_EQ(&c, &KaServerConnection::shared());
    EXPECT_FALSE(c.isSignedIn());
    EXPECT_EQ(UpdateInformation(c, false, "en"), Outcome::Error("NSMachErrorDomain", 1));
    // The connection's lines, under the application's subsystem.
    std::string lines;
    for (const auto& m : plat::system_log::Messages()) {
        lines += m + "\n";
    }
    EXPECT_NE(lines.find("[com.veridan-software.larkspanx:KaConnection] will try to get "
                         "authentication status"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("failed to get a port from the provider: "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("failed to get authentication status"), std::string::npos)
        << "only the provider's line";
}

}  // namespace
}  // namespace app::kaconn_test
