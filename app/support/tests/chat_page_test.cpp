// The chat's page, its token, the widget's settings and addresses, the
// navigation decisions, the file aliases, and the page's two messages as
// far as they need no page: the Dock records and the weak proxy.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/support_links.h"
#include "app/support/proxy_script_message_handler.h"
#include "app/support/zendesk_chat_controller.h"
#include "app/support/zendesk_chat_page.h"
#include "appkit/ns_application.h"
#include "appkit/ns_dock_tile.h"
#include "appkit/ns_notification_center.h"
#include "appkit/ns_system_clock.h"
#include "appkit/ns_user_defaults.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;

// The base and the key are also written out in kAnonymousPage, so a change here has to be made
// there too.
constexpr char kBase[] = "https://127.0.0.1:8443";
constexpr char kKey[] = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";
// The python that carries python3-jwt (Debian's).
constexpr char kPython[] = "/usr/bin/python3";

// Starts each test with a valid widget base and key, which single tests then overwrite. The
// machine is a member and so exists before SetUp writes the defaults.
class ChatPage : public ::testing::Test {
protected:
    void SetUp() override {
        plat::NSApplication::sharedApplication();
        plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
        defaults.setString(kBase, "WidgetBaseURL");
        defaults.setString(kKey, "WidgetKey");
    }

    static std::string UserTemp() {
        char buf[1024];
        // confstr returns the length including the terminating null. Up to 1024 the text is
        // complete; 0 is an error and a larger number means it was cut, and both give an empty
        // string.
        const size_t n = plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
        return n > 0 && n <= sizeof buf ? std::string(buf) : std::string();
    }

    plat::testing::TestMachine m_mac;
};

// The blank line after the first script matters: it is the place where the signed-in page gets its
// login section.
constexpr char kAnonymousPage[] =
    "<html>\n"
    "<head>\n"
    "<script id=\"ze-snippet\" "
    "src=\"https://127.0.0.1:8443/ekr/snippet.js?key=0f1e2d3c-4b5a-4697-8899-aabbccddeeff\">\n"
    "</script>\n"
    "\n"
    "<script type=\"text/javascript\">\n"
    "zE(\"messenger:on\", \"close\", function () {\n"
    "  window.webkit.messageHandlers.closeHandler.postMessage(\"\");\n"
    "})\n"
    "</script>\n"
    "<script type=\"text/javascript\">\n"
    "zE(\"messenger:on\", \"unreadMessages\", function (count) {\n"
    "    window.webkit.messageHandlers.unreadHandler.postMessage(count);\n"
    "})\n"
    "</script>\n"
    "</head>\n"
    "<body>\n"
    "</body>\n"
    "</html>";

TEST_F(ChatPage, BothPagesAreTheTemplateByteForByte) {
    EXPECT_EQ(widgetScriptURL(), "https://127.0.0.1:8443/ekr/snippet.js");
    EXPECT_EQ(chatPage(std::nullopt), std::optional<std::string>(kAnonymousPage));

    std::string signedIn = kAnonymousPage;
    const std::string section =
        "<script type=\"text/javascript\">\n"
        "  zE('messenger', 'loginUser', function (callback) {\n"
        "    callback(\"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.c2ln-_\");\n"
        "  });\n"
        "</script>";
    // The closing tag has 9 characters, so 10 further is just past its newline. The section lands
    // on the blank line, whose own newline then ends it. Only the first script is followed by a
    // blank line, so the first match is the right one.
    signedIn.replace(signedIn.find("</script>\n\n") + 10, 0, section);
    EXPECT_EQ(chatPage(std::string("eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.c2ln-_")),
              std::optional<std::string>(signedIn));
    // An unsigned token (empty third part) has the shape too.
    EXPECT_TRUE(chatPage(std::string("eyJhbGciOiJub25lIn0.eyJleHAiOjF9.")));
}

TEST_F(ChatPage, OnlyATextOfTheTokenShapeGetsIntoThePage) {
    // The accepted shape is three parts with dots between them, the first two not empty, in the
    // URL alphabet of Base64. The entries miss it by the number of parts, by an empty part or by a
    // foreign character; a newline at the end and a letter outside ASCII count as foreign too.
    for (const char* token : {
             "a.b\");alert(1);(\"",  // a quote would end the script's string
             "a.b.c\"",
             "a.b.c</script>",
             "a.b",
             "a.b.c.d",
             ".b.c",
             "a..c",
             "a.b c.d",
             "",
             "a.b.c\n",
             "a.b.\xc3\xa9",
         }) {
        SCOPED_TRACE(token);
        EXPECT_FALSE(isMessagingToken(token));
        // Asked separately, because chatPage has to refuse such a text by itself and not rely on
        // its caller to have checked the shape.
        EXPECT_FALSE(chatPage(std::string(token)).has_value());
    }
}

TEST_F(ChatPage, WidgetSettingsOfAnotherFormAreOff) {
    plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
    // A base is https with a host and perhaps a port: one trailing slash is dropped, while http, a
    // path or a quote turns the setting off. The widget key has to be in lower case, and a
    // messaging key id is "app_" with 24 hex digits, so 23 digits or another prefix read as empty.
    const struct {
        const char* key;
        const char* value;
        std::string (*read)();
        const char* expected;
    } cases[] = {
        {"WidgetBaseURL", "https://widget.example:444/", &Zendesk::widgetBaseURL,
         "https://widget.example:444"},
        {"WidgetBaseURL", "http://widget.example", &Zendesk::widgetBaseURL, ""},
        {"WidgetBaseURL", "https://widget.example/cdn", &Zendesk::widgetBaseURL, ""},
        {"WidgetBaseURL", "https://a.example\" onload=\"x", &Zendesk::widgetBaseURL, ""},
        {"WidgetKey", "0F1E2D3C-4B5A-4697-8899-AABBCCDDEEFF", &Zendesk::widgetKey, ""},
        {"WidgetKey", "0f1e2d3c-4b5a-4697-8899-aabbccddeef\"", &Zendesk::widgetKey, ""},
        {"WidgetKey", kKey, &Zendesk::widgetKey, kKey},
        {"MessagingKeyId", "app_0123456789abcdef01234567", &Zendesk::messagingKeyId,
         "app_0123456789abcdef01234567"},
        {"MessagingKeyId", "app_0123456789abcdef0123456", &Zendesk::messagingKeyId, ""},
        {"MessagingKeyId", "key_0123456789abcdef01234567", &Zendesk::messagingKeyId, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        defaults.setString(c.value, c.key);
        EXPECT_EQ(c.read(), c.expected);
    }
    // Without a base there is no page to load the widget from.
    defaults.setString("", "WidgetBaseURL");
    EXPECT_EQ(widgetScriptURL(), "");
    // With no base configured, no address counts as the widget's, however much its path looks like
    // one.
    EXPECT_FALSE(isWidgetURL("https://static.zdassets.com/ekr/snippet.js"));
}

TEST_F(ChatPage, NavigationPolicyByParsedOrigin) {
    using Policy = ZendeskChatController::LinkPolicy;
    // Scheme, host and port are compared as parsed: an upper-case scheme still matches, while
    // http, port 8444 or no port at all (443 for https) is another origin. Other web, mail and
    // phone links go to the workspace. Script and file addresses and text that does not parse are
    // refused, and a navigation without a URL is allowed.
    const struct {
        std::optional<std::string> url;
        Policy expected;
    } cases[] = {
        {std::nullopt, Policy::allow},
        {"https://127.0.0.1:8443/ekr/snippet.js", Policy::allow},
        {"HTTPS://127.0.0.1:8443/web_widget/messenger", Policy::allow},
        {"https://127.0.0.1.evil.tld:8443/ekr/snippet.js", Policy::openInWorkspace},
        // A text prefix match, but no URL at all.
        {"https://127.0.0.1:8443.evil.tld/ekr/snippet.js", Policy::refuse},
        {"https://127.0.0.1:8444/ekr/snippet.js", Policy::openInWorkspace},
        {"http://127.0.0.1:8443/ekr/snippet.js", Policy::openInWorkspace},
        {"https://127.0.0.1/ekr/snippet.js", Policy::openInWorkspace},
        {"https://help.veridan-software.com/hc/en-us/articles/360001", Policy::openInWorkspace},
        {"mailto:support@veridan-software.com", Policy::openInWorkspace},
        {"tel:+4930123", Policy::openInWorkspace},
        {"about:blank", Policy::allow},
        {"javascript:alert(1)", Policy::refuse},
        {"file:///etc/passwd", Policy::refuse},
        {"not a url", Policy::refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        EXPECT_EQ(ZendeskChatController::policyForURL(c.url), c.expected);
    }
}

// Tokens made by python3-jwt: the payload parts of 22 and 24 characters
// (padded with two "=" and not at all), the URL alphabet, and claims that
// are no numbers.
TEST_F(ChatPage, ClaimsOfTokensMadeByPythonJwt) {
    std::string out;
    // An installed interpreter may still lack the module, so the import is tried on its own before
    // any token is made.
    if (!plat::testing::HaveTool(kPython) ||
        RunShellStdout(std::string(kPython) + " -c 'import jwt'", &out) != 0) {
        ORV_TOOL_MISSING("python3-jwt is not installed");
    }
    const char* script = R"(
import jwt
for claims in ({"exp": 12345678}, {"iat": 1234567890},
               {"exp": 1700000600, "iat": 1700000000.5, "s": "?>?>~"},
               {"exp": "soon", "iat": True}):
    print(jwt.encode(claims, "k", algorithm="HS256"))
)";
    ASSERT_EQ(RunShellStdout(std::string(kPython) + " -c " + Quote(script), &out), 0);
    std::vector<std::string> tokens;
    // Takes one token per line. If the last line has no newline, `end` is npos: substr then
    // reaches to the end of the text and `at` becomes its size, which ends the loop.
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        tokens.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(tokens.size(), 4u);
    // Counts the characters between the first two dots: in "aa.bbbb.c" they are at 2 and 7, which
    // gives 4.
    auto payloadLength = [](const std::string& t) {
        const size_t a = t.find('.');
        return t.find('.', a + 1) - a - 1;
    };
    // The module writes the payload without spaces. {"exp":12345678} is 16 bytes and so 22
    // characters, {"iat":1234567890} is 18 bytes and so 24. Claims with more or fewer digits would
    // lose these two padding cases.
    EXPECT_EQ(payloadLength(tokens[0]), 22u);
    EXPECT_EQ(payloadLength(tokens[1]), 24u);
    for (const std::string& t : tokens) {
        EXPECT_TRUE(isMessagingToken(t)) << t;
    }

    EXPECT_EQ(jwtNumericClaim(tokens[0], "exp"), 12345678.0);
    EXPECT_EQ(jwtNumericClaim(tokens[0], "iat"), std::nullopt);
    EXPECT_EQ(jwtNumericClaim(tokens[1], "iat"), 1234567890.0);
    EXPECT_EQ(jwtNumericClaim(tokens[2], "exp"), 1700000600.0);
    // Fractions of a second are kept, not rounded.
    EXPECT_EQ(jwtNumericClaim(tokens[2], "iat"), 1700000000.5);
    const std::optional<plat::json::Value> payload = decodeJWTPayload(tokens[2]);
    ASSERT_TRUE(payload);
    ASSERT_NE(payload->Find("s"), nullptr);
    EXPECT_EQ(payload->Find("s")->AsString(), "?>?>~");
    // Neither a text nor a JSON true is taken for a number, although Python itself treats True as
    // an integer.
    EXPECT_EQ(jwtNumericClaim(tokens[3], "exp"), std::nullopt);
    EXPECT_EQ(jwtNumericClaim(tokens[3], "iat"), std::nullopt);
}

TEST_F(ChatPage, PayloadsThatAreNoObjectGiveNone) {
    for (const char* token : {
             "eyJleHAiOjF9",                 // one part
             "a.eyJleHAiOjF9!.c",            // not base64
             "a.eyJleHAiOjF9a.c",            // 13 characters: no padding makes that base64
             "a.WzFd.c",                     // [1]
             "a.bm90IGpzb24.c",              // "not json"
             "a..c",                         // nothing
             "a.eyJleHAiOjEsImV4cCI6Mn0.c",  // {"exp":1,"exp":2}
         }) {
        SCOPED_TRACE(token);
        // Both functions are asked, because no claim may be read from a payload that does not
        // decode. For the repeated key this means that neither 1 nor 2 is picked.
        EXPECT_FALSE(decodeJWTPayload(token).has_value());
        EXPECT_FALSE(jwtNumericClaim(token, "exp").has_value());
    }
    // Two parts are enough for the payload.
    EXPECT_EQ(jwtNumericClaim("a.eyJleHAiOjF9", "exp"), 1.0);
}

TEST_F(ChatPage, AliasNamesAreBase64UrlOfTheBaseName) {
    ORV_REQUIRE_TOOL("base64");
    // With an é behind it this is a name of 202 bytes, short enough for a file, but its Base64 has
    // 270 characters and has to be cut.
    const std::string longBase(200, 'x');
    std::string accents;
    for (int i = 0; i < 150; ++i) {
        accents += "\xc3\xa9";  // é: 300 bytes
    }
    // The extension is kept as it is only when it is ASCII. "Bericht.été" and ".é" are encoded
    // whole, and an alias without an extension ends in a bare dot.
    const struct {
        std::string name;
        std::string base;
        std::string extension;
    } cases[] = {
        {"R\xc3\xa9sum\xc3\xa9.pdf", "R\xc3\xa9sum\xc3\xa9", "pdf"},
        // Standard Base64 of these bytes holds "/" and "+".
        {"\xff\xfe\xfd\xfb\xef\xbe.txt", "\xff\xfe\xfd\xfb\xef\xbe", "txt"},
        {"\xc3\x9c"
         "ber",
         "\xc3\x9c"
         "ber",
         ""},
        {"Bericht.\xc3\xa9t\xc3\xa9", "Bericht.\xc3\xa9t\xc3\xa9", ""},
        {".\xc3\xa9", ".\xc3\xa9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string encoded;
        // The expected text comes from the system's base64 tool and not from the code under test.
        // The pipeline drops the padding and turns "+" and "/" into "-" and "_".
        ASSERT_EQ(
            RunShellStdout("printf %s " + Quote(c.base) + " | base64 -w0 | tr -d = | tr '+/' '-_'",
                           &encoded),
            0);
        const std::string alias = asciiAliasName(c.name);
        EXPECT_EQ(alias, encoded + "." + c.extension);
        // A slash would turn the alias from a file name into a path with a folder in it.
        EXPECT_EQ(alias.find('/'), std::string::npos);
    }
    // A fixed value beside the computed ones: the base name has 8 bytes and gives 11 characters.
    EXPECT_EQ(asciiAliasName("R\xc3\xa9sum\xc3\xa9.pdf"), "UsOpc3Vtw6k.pdf");

    // Long names are cut to 255 bytes and stay apart by their hash.
    const std::string a = asciiAliasName(accents + "a.pdf");
    // The two bases differ only in their last letter. Their 301 bytes make 402 characters, so a
    // plain cut to 255 would lose the difference and give both files one alias.
    const std::string b = asciiAliasName(accents + "b.pdf");
    EXPECT_EQ(a.size(), 255u);
    EXPECT_EQ(b.size(), 255u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(a.size() - 4), ".pdf");
    EXPECT_LE(asciiAliasName(longBase + "\xc3\xa9").size(), 255u);
}

TEST_F(ChatPage, AsciiSafeFileURLs) {
    const std::string folder = m_mac / "files";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string resume = folder + "/R\xc3\xa9sum\xc3\xa9.pdf";
    // The percent sign and the space show whether a path is escaped exactly once on its way into a
    // URL and back.
    const std::string percent = folder +
                                "/100% s\xc3\xbb"
                                "r.txt";
    ASSERT_TRUE(plat::testing::WriteFile(folder + "/report.txt", "report"));
    ASSERT_TRUE(plat::testing::WriteFile(resume, "resume"));
    ASSERT_TRUE(plat::testing::WriteFile(percent, "percent"));
    // Something of someone else's where the old rule put its aliases.
    const std::string temp = UserTemp();
    ASSERT_FALSE(temp.empty());
    ASSERT_TRUE(plat::testing::WriteFile(temp + "/UsOpc3Vtw6k.pdf", "not ours"));

    // Declared outside the block, because the links and the folder are looked at again after
    // `aliases` is destroyed.
    std::string aliasFolder;
    std::vector<std::string> links;
    {
        ChatAliasFolder aliases;
        const std::string report = fileURLFromPath(folder + "/report.txt");
        // A name that is already ASCII comes back as the same URL, without a link.
        EXPECT_EQ(asciiSafeFileURL(report, aliases), report);
        EXPECT_TRUE(aliases.path().empty()) << "no folder without an alias";

        for (const std::string& file : {resume, resume, percent}) {
            SCOPED_TRACE(file);
            const std::optional<std::string> url = asciiSafeFileURL(fileURLFromPath(file), aliases);
            ASSERT_TRUE(url);
            const std::optional<std::string> path = filePathFromURL(*url);
            ASSERT_TRUE(path);
            // The bytes are read as unsigned: as signed values those from 0x80 up would be
            // negative and pass the comparison.
            for (unsigned char ch : *url) {
                EXPECT_LT(ch, 0x80) << *url;
            }
            EXPECT_EQ(plat::testing::ReadFile(*path), plat::testing::ReadFile(file));
            // readlink adds no terminating null. The zeroed buffer with one byte held back
            // supplies it.
            char target[4096] = {};
            ASSERT_GT(::readlink(path->c_str(), target, sizeof target - 1), 0);
            // The alias is a symbolic link to the dragged file, not a copy of it.
            EXPECT_EQ(std::string(target), file);
            links.push_back(*path);
        }
        EXPECT_EQ(links[0].substr(links[0].rfind('/') + 1), "UsOpc3Vtw6k.pdf");
        EXPECT_NE(links[0], links[1]) << "a second drop replaces no alias";
        EXPECT_EQ(links[2].substr(links[2].rfind('/') + 1), base64NoPadding("100% s\xc3\xbb"
                                                                            "r",
                                                                            true) +
                                                                ".txt");

        aliasFolder = aliases.path();
        // A search with rfind from position 0 can match only at the start, so this tests that the
        // folder's path begins with the user's temporary folder.
        EXPECT_EQ(aliasFolder.rfind(temp, 0), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(aliasFolder.c_str(), &st), 0);
        // Only the owner may enter the folder, so other users can neither list the links nor
        // replace one.
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // Gone or not local: none.
        EXPECT_EQ(asciiSafeFileURL(fileURLFromPath(folder + "/Gh\xc3\xb4st.txt"), aliases),
                  std::nullopt);
        EXPECT_EQ(asciiSafeFileURL("https://127.0.0.1/R%C3%A9sum%C3%A9.pdf", aliases),
                  std::nullopt);
        // A host other than localhost names a file on another machine, so it gives none even
        // though the scheme is file.
        EXPECT_EQ(asciiSafeFileURL("file://elsewhere/R%C3%A9sum%C3%A9.pdf", aliases), std::nullopt);
        // The short form of a local file URL is one.
        EXPECT_EQ(asciiSafeFileURL("file:" + folder + "/report.txt", aliases),
                  "file:" + folder + "/report.txt");
        EXPECT_EQ(filePathFromURL("file://localhost/a%20b/R%C3%A9"), "/a b/R\xc3\xa9");
        EXPECT_EQ(filePathFromURL("file:relative"), std::nullopt);
        // The escape decodes to a null byte, at which a C path would end: "/a" instead of the name
        // given.
        EXPECT_EQ(filePathFromURL("file:///a%00b"), std::nullopt);
        // Something else's file in the private folder survives the end.
        ASSERT_TRUE(plat::testing::WriteFile(aliasFolder + "/keep.txt", "keep"));
    }
    for (const std::string& link : links) {
        struct stat st {};
        // lstat looks at the link itself, whereas stat would follow it to the file it points to.
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << link;
    }
    // The end of the block removes the links it made and nothing else, so the folder stays as long
    // as a foreign file is in it.
    EXPECT_EQ(plat::testing::ReadFile(aliasFolder + "/keep.txt"), "keep");
    EXPECT_EQ(plat::testing::ReadFile(temp + "/UsOpc3Vtw6k.pdf"), "not ours");
    // Removing a link must not reach through to the user's own file.
    EXPECT_EQ(plat::testing::ReadFile(resume), "resume");
}

TEST_F(ChatPage, UnreadCountsSetTheBadgeAndBounceOnce) {
    auto controller = std::make_unique<ZendeskChatController>();
    plat::WKUserContentController content;
    // `lines` holds the Dock records that one message has to add. Only a positive integer sets a
    // badge and bounces, once. Everything else clears the badge: the text "3" is not converted and
    // 2.5 is not rounded.
    const struct {
        const char* name;
        plat::json::Value body;
        std::vector<std::string> lines;
    } cases[] = {
        {"three", plat::json::Value::Integer(3), {"badge 3", "attention informational"}},
        {"zero", plat::json::Value::Integer(0), {"badge"}},
        {"negative", plat::json::Value::Integer(-2), {"badge"}},
        {"text", plat::json::Value::String("3"), {"badge"}},
        {"fraction", plat::json::Value::Double(2.5), {"badge"}},
        {"null", plat::json::Value(), {"badge"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = plat::NSDockTile::recordedActions().size();
        controller->userContentControllerDidReceiveScriptMessage(content,
                                                                 {"unreadHandler", c.body});
        std::vector<std::string> lines = plat::NSDockTile::recordedActions();
        // The records of earlier cases are still in the list, so those counted before the message
        // are cut off and only the new ones compared.
        lines.erase(lines.begin(), lines.begin() + long(before));
        EXPECT_EQ(lines, c.lines);
    }
    // The last case cleared the badge, so the count of 3 from the first case must be gone from the
    // tile itself.
    EXPECT_EQ(plat::NSApplication::sharedApplication()->dockTile().badgeLabel(), "");
    // Other names are nobody's business.
    const size_t before = plat::NSDockTile::recordedActions().size();
    controller->userContentControllerDidReceiveScriptMessage(
        content, {"otherHandler", plat::json::Value::Integer(7)});
    EXPECT_EQ(plat::NSDockTile::recordedActions().size(), before);
}

TEST_F(ChatPage, TheProxyPassesMessagesOnWhileItsDelegateLives) {
    // Writes each message down as its name and its body in JSON, so that a body changed on the way
    // would show.
    struct Recorder : plat::WKScriptMessageHandler {
        std::vector<std::string> names;
        void userContentControllerDidReceiveScriptMessage(
            plat::WKUserContentController&, const plat::WKScriptMessage& message) override {
            names.push_back(message.name + "=" + plat::json::Write(message.body, 0));
        }
    };
    auto recorder = std::make_shared<Recorder>();
    plat::WKUserContentController content;
    // The proxy adds no owner, so the reset below really destroys the recorder.
    ProxyScriptMessageHandler proxy(recorder);
    proxy.userContentControllerDidReceiveScriptMessage(
        content, {"unreadHandler", plat::json::Value::Integer(5)});
    proxy.userContentControllerDidReceiveScriptMessage(
        content, {"closeHandler", plat::json::Value::String("")});
    EXPECT_EQ(recorder->names, (std::vector<std::string>{"unreadHandler=5", "closeHandler=\"\""}));
    recorder.reset();
    EXPECT_TRUE(proxy.delegate().expired());
    // There is no result to compare here: the call just has to return without reaching for the
    // destroyed recorder.
    proxy.userContentControllerDidReceiveScriptMessage(
        content, {"unreadHandler", plat::json::Value::Integer(9)});
}

// The outside clock of window tests: a new offset is a clock change.
TEST_F(ChatPage, ANewOffsetOfTheOutsideClockIsAClockChange) {
    const std::string file = m_mac / "clock-offset";
    // The file and the variable that names it are in place before watching starts, so that the
    // first offset is not itself seen as a change.
    ASSERT_TRUE(plat::testing::WriteFile(file, "0"));
    plat::testing::ScopedEnv env("ORV_TEST_CLOCK_FILE", file);
    int changes = 0;
    const plat::NSObserverToken token =
        plat::NSNotificationCenter::defaultCenter().addObserverForName(
            plat::NSSystemClockDidChangeNotification, nullptr, plat::dispatch_get_main_queue(),
            [&](const plat::NSNotification&) { ++changes; });
    plat::NSSystemClockStartWatching();
    // The condition never holds, so the queue runs for the full 300 ms and a notification sent
    // without a cause would be counted.
    plat::dispatch::RunMainQueueUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(changes, 0);
    // A new offset is what should be noticed. The wait below ends at the first notification, and
    // its 10 seconds are only the limit.
    ASSERT_TRUE(plat::testing::WriteFile(file, "1000"));
    EXPECT_TRUE(
        plat::dispatch::RunMainQueueUntil([&] { return changes > 0; }, std::chrono::seconds(10)));
    // Runs the queue once more, so that a second notification for the same change would still
    // raise the count to 2.
    plat::dispatch::RunMainQueueUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(changes, 1);
    // The block refers to the local `changes`, so it has to be unregistered before the test
    // returns.
    plat::NSNotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace app
