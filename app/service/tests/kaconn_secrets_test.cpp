// A session with unique credentials, through the connection and the support
// openers: the sign-on link and the tokens reach the workspace and the
// completions, and no file of the machine, the system log or the output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/service/support_links.h"
#include "app/service/tests/kaconn_test_util.h"
#include "app/service/tests/kaconn_usercenter.h"
#include "appkit/ns_user_defaults.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "syslog/syslog.h"

namespace app::kaconn_test {
namespace {

using namespace std::chrono_literals;

// Puts credentials made for this run through the support openers and the token requests, then
// searches the captured output, the system log and the machine's files for them. The script is
// written before the connection is made, and output is captured only around the calls under test.
// First the values are shown to have arrived, so that finding none elsewhere means something. The
// service's script and the workspace's own record are left out of the file search, since they hold
// the values by design.
class Secrets : public UserCenter {};

TEST_F(Secrets, ASessionLeavesNoCredentialBehind) {
    const std::string stamp =
        std::to_string(::getpid()) + "z" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string link = "https://127.0.0.1:8443/access/jwt?jwt=eyJ.session" + stamp;
    const std::string sso = "sso" + stamp;
    const std::string messaging = "messaging" + stamp;
    // The values go into the JSON text without escaping, which works because the stamp has only
    // digits and a z.
    Script(R"({"signed_in": true, "sso_link": ")" + link + R"(", "sso_token": ")" + sso +
           R"(", "messaging_token": ")" + messaging + R"(", "update": null})");
    plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
    defaults.setString("https://127.0.0.1:8443", "HelpDeskSite");
    defaults.setString("support@127.0.0.1", "SupportMailAddress");
    auto c = Connect();
    // A bare pointer is handed over, so it is taken back with nullptr below, before c goes out of
    // scope.
    setSupportConnection(c.get());

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(c->isSignedIn());
    // The record may hold earlier actions, so the two new ones are counted from here.
    const size_t before = plat::NSWorkspace::recordedActions().size();
    openSupportURL("https://127.0.0.1:8443/hc/en-us/articles/1");
    openHelpCenter();
    plat::dispatch::RunMainQueueUntil(
        [&] { return plat::NSWorkspace::recordedActions().size() >= before + 2; }, 30s);
    const Outcome token = SsoToken(*c);
    const Outcome chat = MessagingToken(*c, "app_0123456789abcdef01234567");
    UpdateInformation(*c, false, "en");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    setSupportConnection(nullptr);
    Stop();

    EXPECT_EQ(token, Outcome::Text(sso));
    EXPECT_EQ(chat, Outcome::Text(messaging));
    // The workspace was handed the sign-on link (the browser's input, which
    // its stand-in records): twice, and nowhere else.
    const std::vector<std::string> actions = plat::NSWorkspace::recordedActions();
    ASSERT_EQ(actions.size(), before + 2);
    for (size_t i = before; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i].rfind("open-url " + link, 0), 0u) << actions[i];
    }
    // Only the end of the link is searched for, so a logged piece of the address is found as well
    // as the whole.
    const std::vector<std::string> secrets = {"session" + stamp, sso, messaging};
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
    // An empty log would pass the loop above without a single comparison.
    EXPECT_FALSE(plat::system_log::Messages().empty()) << "the log was written";
}

}  // namespace
}  // namespace app::kaconn_test
