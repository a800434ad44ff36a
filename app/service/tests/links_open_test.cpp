// The support openers against the user-center stand-in: what reaches the
// workspace (run/workspace.log) and the system log, signed in and out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/service/support_links.h"
#include "app/service/tests/links_service.h"
#include "appkit/ns_user_defaults.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

constexpr char kSite[] = "https://127.0.0.1:8443";
constexpr char kArticle[] = "https://127.0.0.1:8443/hc/en-us/articles/360001";
constexpr char kArticleEncoded[] =
    "https%3A%2F%2F127.0.0.1%3A8443%2Fhc%2Fen-us%2Farticles%2F360001";
// Unique, so that any trace of it in a log is found.
constexpr char kLink[] = "https://127.0.0.1:8443/access/jwt?jwt=eyJ.links-secret-7f3a9";

std::string Script(bool signedIn, const std::string& link, const std::string& extra = "") {
    return std::string("{\"signed_in\": ") + (signedIn ? "true" : "false") + ", \"sso_link\": \"" +
           link + "\", \"record_requests\": true" + extra + "}";
}

class SupportOpeners : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_service.started()) << m_mac.ReadFile("usercenterd.txt");
        plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
        defaults.setString(kSite, "HelpDeskSite");
        defaults.setString("support@127.0.0.1", "SupportMailAddress");
    }

    void UseScript(const std::string& script) { m_mac.WriteFile("run/usercenter.json", script); }

    // Runs the opener and serves the main queue until the workspace
    // opened something; what it opened, or "" when nothing in time.
    template <class F>
    std::string Opened(F open, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const size_t before = plat::NSWorkspace::recordedActions().size();
        open();
        plat::dispatch::RunMainQueueUntil(
            [&] { return plat::NSWorkspace::recordedActions().size() > before; }, limit);
        const std::vector<std::string> actions = plat::NSWorkspace::recordedActions();
        if (actions.size() <= before) {
            return "";
        }
        EXPECT_EQ(actions.size(), before + 1);
        const std::string& line = actions.back();
        return line.rfind("open-url ", 0) == 0 ? line.substr(9) : "?" + line;
    }

    // The ids of the requests the service received.
    std::vector<int> Requests() const {
        std::vector<int> ids;
        const std::string text = m_mac.ReadFile("run/usercenter-requests.jsonl");
        for (size_t at = text.find("\"id\":"); at != std::string::npos;
             at = text.find("\"id\":", at + 1)) {
            ids.push_back(std::atoi(text.c_str() + at + 5));
        }
        return ids;
    }

    static bool Logged(const std::string& text) {
        for (const std::string& m : plat::system_log::Messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // In no log and no file of the machine but the service's script and
    // the workspace's record of what was handed to the browser.
    void ExpectLinkNeverLogged() const {
        for (const std::string& m : plat::system_log::Messages()) {
            EXPECT_EQ(m.find("links-secret-7f3a9"), std::string::npos) << m;
        }
        std::string found;
        plat::testing::RunShellStdout(
            "grep -rl links-secret-7f3a9 " + plat::testing::Quote(m_mac.path()) +
                " | grep -v -e '/run/usercenter.json$' -e '/run/workspace.log$'",
            &found);
        EXPECT_EQ(found, "");
    }

    plat::testing::TestMachine m_mac;
    links_test::UserCenter m_service{m_mac};
};

TEST_F(SupportOpeners, HelpDeskAddressGoesThroughTheSignOnLinkOnlyWhenSignedIn) {
    const struct {
        const char* name;
        bool signedIn;
        std::string link;
        std::string extra;
        std::string url;
        std::string opened;
        std::vector<int> requests;
        std::string logged;
    } cases[] = {
        {"signed in",
         true,
         kLink,
         "",
         kArticle,
         std::string(kLink) + "&return_to=" + kArticleEncoded,
         {200, 221},
         std::string("Opening a full zendesk url: ") + kArticle},
        // A link without a query gets one; the address is one encoded item.
        {"link without query",
         true,
         "https://127.0.0.1:8443/access/links-secret-7f3a9",
         "",
         std::string(kArticle) + "?q=a&b=c#top",
         "https://127.0.0.1:8443/access/links-secret-7f3a9?return_to=" +
             std::string(kArticleEncoded) + "%3Fq%3Da%26b%3Dc%23top",
         {200, 221},
         "Opening a full zendesk url: "},
        {"signed out", false, kLink, "", kArticle, kArticle, {200}, "Not a zendesk url"},
        // Another site is opened as it is, and the service is not asked.
        {"foreign host",
         true,
         kLink,
         "",
         "https://example.com/hc/en-us",
         "https://example.com/hc/en-us",
         {},
         "Not a zendesk url"},
        {"look-alike host",
         true,
         kLink,
         "",
         "https://127.0.0.1.evil.example:8443/hc/en-us",
         "https://127.0.0.1.evil.example:8443/hc/en-us",
         {},
         "Not a zendesk url"},
        {"site as user name",
         true,
         kLink,
         "",
         "https://127.0.0.1:8443@evil.example/hc",
         "https://127.0.0.1:8443@evil.example/hc",
         {},
         "Not a zendesk url"},
        {"other port",
         true,
         kLink,
         "",
         "https://127.0.0.1:9443/hc",
         "https://127.0.0.1:9443/hc",
         {},
         "Not a zendesk url"},
        {"plain http",
         true,
         kLink,
         "",
         "http://127.0.0.1:8443/hc",
         "http://127.0.0.1:8443/hc",
         {},
         "Not a zendesk url"},
        {"sign-on error",
         true,
         kLink,
         ", \"status\": {\"221\": \"0x80000006\"}",
         kArticle,
         kArticle,
         {200, 221},
         "Unable to receive the help center link: "},
        {"empty link",
         true,
         "",
         "",
         kArticle,
         kArticle,
         {200, 221},
         "Help center link is not valid or empty."},
        {"link no URL",
         true,
         "links-secret-7f3a9 no url",
         "",
         kArticle,
         kArticle,
         {200, 221},
         "Help center link is not valid or empty."},
        {"link of another scheme",
         true,
         "file:///etc/links-secret-7f3a9",
         "",
         kArticle,
         kArticle,
         {200, 221},
         "Help center link is not valid or empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_mac.WriteFile("run/usercenter-requests.jsonl", "");
        UseScript(Script(c.signedIn, c.link, c.extra));
        EXPECT_EQ(Opened([&] { openSupportURL(c.url); }), c.opened);
        EXPECT_EQ(Requests(), c.requests);
        EXPECT_TRUE(Logged("ZENDESK OPENING URL: " + c.url));
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    ExpectLinkNeverLogged();
}

TEST_F(SupportOpeners, WithoutTheServiceEveryAddressOpensUnchanged) {
    setSupportConnection(nullptr);  // the shared one: no helper session here
    EXPECT_EQ(Opened([] { openSupportURL(kArticle); }), kArticle);
    EXPECT_TRUE(Logged("Not a zendesk url"));
    EXPECT_EQ(Opened([] { openHelpCenter(); }), "mailto:support@127.0.0.1?subject=%20");
    // A text that is no URL (a translation gone wrong) opens nothing.
    EXPECT_EQ(Opened([] { openSupportURL("https://example.com/a page"); },
                     std::chrono::milliseconds(200)),
              "");
    setSupportConnection(&m_service.connection());
}

TEST_F(SupportOpeners, AStalledServiceStillGivesThePage) {
    m_service.connection().setReplyTimeout(300);
    // No answer to the sign-on request, then none to the status request.
    UseScript(Script(true, kLink, ", \"silent\": [221]"));
    EXPECT_EQ(Opened([] { openSupportURL(kArticle); }), kArticle);
    EXPECT_TRUE(Logged("Unable to receive the help center link: "));
    EXPECT_EQ(Opened([] { openHelpCenter(); }), "mailto:support@127.0.0.1?subject=%20");
    UseScript(Script(true, kLink, ", \"silent\": [200]"));
    EXPECT_EQ(Opened([] { openSupportURL(kArticle); }), kArticle);
    EXPECT_TRUE(Logged("Not a zendesk url"));
}

TEST_F(SupportOpeners, HelpCentreAndItsFallbacks) {
    plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
    // The test program has no bundle: its name and version are empty.
    const std::string mail = "mailto:support@127.0.0.1?subject=%20";
    const struct {
        const char* name;
        std::string script;
        const char* address;  // the support mail address; empty: none
        std::string opened;
        std::string logged;
    } cases[] = {
        {"signed in", Script(true, kLink), "support@127.0.0.1", kLink, ""},
        {"signed out", Script(false, kLink), "support@127.0.0.1", mail, "User is not signed in"},
        {"sign-on error", Script(true, kLink, ", \"status\": {\"221\": 1}"), "support@127.0.0.1",
         mail, "Unable to receive the help center link: "},
        {"empty link", Script(true, ""), "support@127.0.0.1", mail,
         "Help center link is not valid or empty."},
        {"no mail address", Script(false, kLink), "", std::string(kSite) + "/hc/en-us",
         "User is not signed in"},
        {"mail address no URL", Script(false, kLink), "support team@127.0.0.1",
         std::string(kSite) + "/hc/en-us", "User is not signed in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseScript(c.script);
        if (c.address) {
            defaults.setString(c.address, "SupportMailAddress");
        } else {
            defaults.setString("", "SupportMailAddress");
        }
        EXPECT_EQ(Opened([] { openHelpCenter(); }), c.opened);
        EXPECT_EQ(Opened([] { openSupport(); }), c.opened);
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged));
        }
    }
    // No mail address and no site: nothing is opened.
    defaults.setString("", "HelpDeskSite");
    EXPECT_EQ(Opened([] { openSupportFallback(); }, std::chrono::milliseconds(200)), "");
    ExpectLinkNeverLogged();
}

TEST_F(SupportOpeners, SupportMailOpensDirectlyOrFallsBackToTheHelpCentre) {
    UseScript(Script(true, kLink));
    EXPECT_EQ(Opened([] { Zendesk::openSupportMail(); }), "mailto:support@127.0.0.1?subject=%20");
    EXPECT_TRUE(Logged("ZENDESK OPENING URL: mailto:support@127.0.0.1?subject=%20"));
    EXPECT_TRUE(Logged("Not a zendesk url"));
    plat::NSUserDefaults::standardUserDefaults().setString("", "SupportMailAddress");
    EXPECT_EQ(Zendesk::supportMailLink(), "");
    EXPECT_EQ(Opened([] { Zendesk::openSupportMail(); }), kLink);
    ExpectLinkNeverLogged();
}

TEST(SupportSettings, HelpDeskAddressesByOrigin) {
    plat::testing::TestMachine mac;
    plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
    const struct {
        const char* site;
        const char* url;
        bool helpDesk;
    } cases[] = {
        {"https://help.example.com", "https://help.example.com/hc/en-us", true},
        {"https://help.example.com/", "https://help.example.com", true},
        {"https://help.example.com", "HTTPS://Help.Example.COM/hc", true},
        {"https://help.example.com", "https://help.example.com:443/hc", true},
        {"https://help.example.com", "https://user@help.example.com/hc", true},
        {"https://help.example.com", "https://help.example.com.evil.tld/hc", false},
        {"https://help.example.com", "https://help.example.com@evil.tld/hc", false},
        {"https://help.example.com", "https://evil.tld/?https://help.example.com", false},
        {"https://help.example.com", "https://help.example.com:8443/hc", false},
        {"https://help.example.com", "http://help.example.com/hc", false},
        {"https://help.example.com", "https://help.example.com/a b", false},
        {"https://help.example.com", "mailto:help@help.example.com", false},
        // Not an https site of scheme and host alone: nothing is the help desk.
        {"http://help.example.com", "http://help.example.com/hc", false},
        {"https://help.example.com/hc", "https://help.example.com/hc", false},
        {"help.example.com", "help.example.com", false},
        {"", "https://help.example.com/hc", false},
    };
    for (const auto& c : cases) {
        defaults.setString(c.site, "HelpDeskSite");
        EXPECT_EQ(isHelpDeskURL(c.url), c.helpDesk) << c.site << " " << c.url;
    }
    defaults.setString("https://help.example.com/", "HelpDeskSite");
    EXPECT_EQ(helpDeskSite(), "https://help.example.com");
    EXPECT_EQ(helpCenterHome(), "https://help.example.com/hc/en-us");
    defaults.setString("", "HelpDeskSite");
    EXPECT_EQ(helpDeskSite(), "");
    EXPECT_EQ(helpCenterHome(), "");
    // Without a user default of text (and without a bundle, as here): the
    // maker's own values.
    defaults.setInteger(3, "HelpDeskSite");
    EXPECT_EQ(helpDeskSite(), "https://help.veridan-software.com");
    defaults.removeObjectForKey("SupportMailAddress");
    EXPECT_EQ(Zendesk::supportMailLink(), "mailto:support@veridan-software.com");
    defaults.setString("https://kb.example.com/", "KnowledgeBaseSite");
    EXPECT_EQ(knowledgeBaseSite(), "https://kb.example.com");
}

}  // namespace
}  // namespace app
