// The connection against the user-center stand-in, simmac_usercenterd, as
// a process of its own: the requests byte for byte as it recorded them, its
// answers, its failures and its end mid-request, and a service that stalls.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service/ka_server_connection.h"
#include "app/service/tests/kaconn_test_util.h"
#include "app/service/tests/kaconn_usercenter.h"
#include "mach/mach.h"
#include "mcom/error.h"
#include "simmac/json.h"
#include "syslog/syslog.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

extern char** environ;

namespace app::kaconn_test {
namespace {

using namespace std::chrono_literals;
using namespace plat;

TEST_F(UserCenter, RequestsByteForByte) {
    Script(R"({"signed_in": true, "record_requests": true})");
    auto c = Connect();
    c->isSignedIn();
    SsoToken(*c);
    SsoLink(*c);
    MessagingToken(*c, "");
    MessagingToken(*c, "abcde");
    UpdateInformation(*c, true, "de_DE");
    UpdateInformation(*c, false, "");
    const auto got = Requests();
    // As received: reply right made send-once (18), destination copied (17);
    // the descriptor as the receiver sees it (address cleared, virtual copy).
    const int64_t simple = 0x1112, complex = 0x80001112;
    const std::string desc =
        "01000000"
        "0000000000000000"
        "00010001";
    struct Want {
        int64_t id, size, bits;
        std::string body;
        std::vector<std::string> regions;
    } want[] = {
        {200, 24, simple, "", {}},
        {220, 24, simple, "", {}},
        {221, 24, simple, "", {}},
        {219, 44, complex, desc + "04000000", {"00000000"}},
        {219, 44, complex, desc + "0c000000", {"050000006162636465000000"}},
        {211, 48, complex, desc + "0c000000" + "01000000", {"0500000064655f4445000000"}},
        {211, 48, complex, desc + "04000000" + "00000000", {"00000000"}},
    };
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].bits, want[i].bits);
        EXPECT_EQ(got[i].body, want[i].body);
        EXPECT_EQ(got[i].regions, want[i].regions);
    }
}

TEST_F(UserCenter, AnswersSignedInAndOutAndTheUpdate) {
    Script(R"({"signed_in": true})");
    auto c = Connect();
    EXPECT_TRUE(c->isSignedIn());
    Script(R"({"signed_in": false})");
    EXPECT_FALSE(c->isSignedIn());
    const auto debug = plat::system_log::Messages("Debug");
    std::string lines;
    for (const auto& m : debug) {
        lines += m + "\n";
    }
    EXPECT_NE(lines.find("got authentication status: signed in"), std::string::npos) << lines;
    EXPECT_NE(lines.find("got authentication status: not signed in"), std::string::npos) << lines;

    Script(R"({"update": null})");
    EXPECT_EQ(UpdateInformation(*c, false, "en"), Outcome::Neither());
    Script(R"({"update": {"version": "2.1.0", "banner": "<p>New</p>",
               "link": "https://127.0.0.1/LarkSpan-2.1.0.pkg"}})");
    std::shared_ptr<KaUpdateInformation> info;
    EXPECT_EQ(UpdateInformation(*c, true, "en", &info), Outcome::Update());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version(), "2.1.0");
    EXPECT_EQ(info->banner(), "<p>New</p>");
    // A link that is no URL: neither value nor error.
    Script(R"({"update": {"version": "2.1.0", "banner": "", "link": "not a url"}})");
    EXPECT_EQ(UpdateInformation(*c, false, "en"), Outcome::Neither());

    Script(R"({"sso_link": "https://help.example.test/access/jwt?jwt=abc",
               "sso_token": "tok", "messaging_token": "msg"})");
    EXPECT_EQ(SsoLink(*c), Outcome::Text("https://help.example.test/access/jwt?jwt=abc"));
    EXPECT_EQ(SsoToken(*c), Outcome::Text("tok"));
    EXPECT_EQ(MessagingToken(*c, "app_0123456789abcdef01234567"), Outcome::Text("msg"));
    EXPECT_EQ(m_providerCalls, 1);
}

TEST_F(UserCenter, FailuresOfTheServiceAndOfTheAnswer) {
    auto c = Connect();
    struct Case {
        const char* script;
        Outcome link;
    } cases[] = {
        {R"({"status": {"221": "0x80000006"}})", Outcome::Error(kKaConnectionErrorDomain, 1001)},
        {R"({"status": {"221": "0x12345678"}})", Outcome::Error(kKaConnectionErrorDomain, 1)},
        {R"({"status": {"221": 0}})", Outcome::Error(kKaConnectionErrorDomain, 0)},
        {R"({"answer_size": {"221": 40}})", Outcome::Error("NSMachErrorDomain", -300)},
        {R"({"answer_id": {"221": 312}})", Outcome::Error("NSMachErrorDomain", -301)},
        {R"({"tag": {"221": 7}})", Outcome::Error("NSMachErrorDomain", -300)},
        {R"({"sso_link": "https://x.test/", "region_size": {"221": 6}})",
         Outcome::Error("NSMachErrorDomain", -300)},
        {R"({"text_hex": {"221": "c328"}})", Outcome::Neither()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        Script(k.script);
        EXPECT_EQ(SsoLink(*c), k.link);
    }
    // The update request: 312 to 211, and a service failure.
    Script(R"({"answer_id": {"211": 312}})");
    EXPECT_EQ(UpdateInformation(*c, false, "en"), Outcome::Error("NSMachErrorDomain", -301));
    Script(R"({"status": {"211": 2147483654}})");
    EXPECT_EQ(UpdateInformation(*c, false, "en"), Outcome::Error(kKaConnectionErrorDomain, 1001));
    Script(R"({"answer_size": {"200": 40}})");
    EXPECT_FALSE(c->isSignedIn());
    EXPECT_EQ(m_providerCalls, 1) << "no failure of an answer drops the right";
}

TEST_F(UserCenter, AServiceEndedMidRequestThenStartedAgain) {
    Script(R"({"signed_in": true, "exit_on": [220]})");
    auto c = Connect();
    EXPECT_TRUE(c->isSignedIn());
    EXPECT_EQ(SsoToken(*c), Outcome::Error("NSMachErrorDomain", -300));
    ASSERT_TRUE(plat::testing::Eventually([&] { return Ended(); }));
    // Until a service is there again the provider has nothing to give.
    EXPECT_TRUE(plat::testing::Eventually(
        [&] { return SsoLink(*c) == Outcome::Error("NSMachErrorDomain", 1); }));
    const int calls = m_providerCalls;
    EXPECT_GE(calls, 2);
    Start();
    EXPECT_TRUE(c->isSignedIn());
    EXPECT_EQ(m_providerCalls, calls + 1) << "asked again once, then cached";
    EXPECT_TRUE(c->isSignedIn());
    EXPECT_EQ(m_providerCalls, calls + 1);
}

TEST_F(UserCenter, TwoConcurrentFirstRequestsCallTheProviderOnce) {
    Script(R"({"sso_link": "https://a.test/", "sso_token": "t"})");
    m_providerDelay = 200ms;
    auto c = Connect();
    std::optional<Outcome> link, token;
    c->getZendeskSsoLink([&](std::optional<std::string> v, KaError e) {
        link = e ? FromError(e) : Outcome::Text(v.value_or(""));
    });
    ASSERT_TRUE(plat::testing::Eventually([&] { return m_inProvider.load(); }));
    c->getZendeskSsoToken([&](std::optional<std::string> v, KaError e) {
        token = e ? FromError(e) : Outcome::Text(v.value_or(""));
    });
    dispatch::RunMainQueueUntil([&] { return link && token; }, 30s);
    EXPECT_EQ(link, Outcome::Text("https://a.test/"));
    EXPECT_EQ(token, Outcome::Text("t"));
    EXPECT_EQ(m_providerCalls, 1);
}

TEST_F(UserCenter, AStalledServiceEndsInATimeOut) {
    Script(R"({"silent": [200, 221], "delay_ms": {"220": 1500}})");
    auto c = Connect();
    c->setReplyTimeout(500);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->isSignedIn());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(SsoLink(*c), Outcome::Error("NSMachErrorDomain", MACH_RCV_TIMED_OUT));
    EXPECT_EQ(SsoToken(*c), Outcome::Error("NSMachErrorDomain", MACH_RCV_TIMED_OUT));
    // The late answer of 220 does not pass for the next exchange's.
    Script(R"({"sso_token": "fresh"})");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(SsoToken(*c), Outcome::Text("fresh"));
}

TEST_F(UserCenter, ByDefaultAStalledServiceIsGivenUpOnToo) {
    Script(R"({"silent": [200]})");
    auto c = Connect();
    auto port = c->serverPort();
    ASSERT_TRUE(port);
    // The default wait: the exchange ends on its own with the time-out.
    auto got = ka_wire::SendRequest(**port, KaRequestId::GetAuthenticationStatus);
    EXPECT_EQ(got.error(), std::error_code(MACH_RCV_TIMED_OUT, ::mach::ErrorCategory()));
}

TEST_F(UserCenter, CredentialsAreHandedOverAndWrittenNowhere) {
    // Unique values, and every log line written in full (private data on,
    // debug level): a leak anywhere would show.
    const std::string stamp =
        std::to_string(::getpid()) + "x" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string link = "https://127.0.0.1/access/jwt?jwt=link" + stamp;
    const std::string sso = "ssotoken" + stamp;
    const std::string messaging = "msgtoken" + stamp;
    Script(R"({"signed_in": true, "sso_link": ")" + link + R"(", "sso_token": ")" + sso +
           R"(", "messaging_token": ")" + messaging + R"("})");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto c = Connect();
    EXPECT_TRUE(c->isSignedIn());
    const Outcome got[] = {SsoLink(*c), SsoToken(*c),
                           MessagingToken(*c, "app_0123456789abcdef01234567")};
    UpdateInformation(*c, false, "en");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got[0], Outcome::Text(link));
    EXPECT_EQ(got[1], Outcome::Text(sso));
    EXPECT_EQ(got[2], Outcome::Text(messaging));
    Stop();  // its log is complete
    const std::vector<std::string> secrets = {link, "link" + stamp, sso, messaging};
    EXPECT_EQ(FilesHolding(m_machine.path(), secrets, {"disks", "run/usercenter.json"}),
              std::vector<std::string>{})
        << "beside the script that holds them";
    for (const std::string& secret : secrets) {
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
    EXPECT_FALSE(plat::system_log::Messages().empty()) << "the log was written";
}

}  // namespace
}  // namespace app::kaconn_test
