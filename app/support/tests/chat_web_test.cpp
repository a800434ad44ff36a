// The chat against the user-center stand-in and a local widget host over
// TLS: the pages it loads, the sign-in chain and its failures, the token's
// freshness on a clock the test moves, the page's messages, the links that
// leave the widget and the files dropped on it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service/support_links.h"
#include "app/support/tests/chat_kit.h"
#include "app/support/zendesk_chat_controller.h"
#include "app/support/zendesk_chat_page.h"
#include "appkit/ns_application.h"
#include "appkit/ns_button.h"
#include "appkit/ns_dock_tile.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_notification_center.h"
#include "appkit/ns_system_clock.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_timer.h"
#include "appkit/ns_user_defaults.h"
#include "appkit/ns_workspace.h"
#include "clock/clock.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using chat_test::PumpUntil;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// The key comes back in the `key` query of the snippet request, so the request lists below are
// built from this constant.
constexpr char kKey[] = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";
constexpr char kKeyId[] = "app_0123456789abcdef01234567";
constexpr char kPython[] = "/usr/bin/python3";

// The system's time plus a shift the test sets: timers and the time of
// day move with it; waits run in short slices so that a jump ends them.
class ShiftedClock final : public plat::clock::Clock {
public:
    // The base is the steady clock, so changes to the machine's wall clock do not disturb a test;
    // only Shift makes this clock jump.
    plat::clock::Nanos Now() override { return Steady() + m_shift.load(); }
    void SleepUntil(plat::clock::Nanos deadline) override {
        // The time is read anew after each slice. Sleeping once for the whole remainder would miss
        // a Shift made meanwhile and last for the unshifted time.
        while (Now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The caller holds `lock`, and `ready` runs under it. Each slice releases the lock for at most
    // 5 ms, so a Shift that passes the deadline is noticed without a notification. At the deadline
    // `ready` is asked once more, so a condition met at the last moment still counts as success.
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   plat::clock::Nanos deadline, const std::function<bool()>& ready) override {
        while (!ready()) {
            if (Now() >= deadline) {
                return ready();
            }
            cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }
    // Shifts add up: Shift(10) followed by Shift(5) leaves the clock 15 s ahead. To reach a given
    // moment, pass the target minus the current time; a negative value moves the clock back.
    void Shift(double seconds) {
        m_shift.fetch_add(plat::clock::Nanos(seconds * double(plat::clock::kSecond)));
    }

private:
    static plat::clock::Nanos Steady() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // Atomic because the test thread may move the shift while another thread is waiting on this
    // clock.
    std::atomic<plat::clock::Nanos> m_shift{0};
};

// Each test gets its own simulated Mac, user-center and widget host process. A test normally calls
// Service to set the answers, then openChat, and checks what both hosts recorded; TearDown closes
// whatever is still open.
class ChatWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plat::NSApplication::sharedApplication();
        plat::NSImage::addSearchPath(std::string(ORV_TEST_SRCDIR) + "/resources");
    }

    void SetUp() override {
        const std::string missing = plat::testing::MissingTool({"openssl", kPython});
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
        std::string out;
        // The jwt module is no program that could be looked up, so its presence is tested by
        // importing it.
        if (RunShellStdout(std::string(kPython) + " -c 'import jwt'", &out) != 0) {
            ORV_TOOL_MISSING("python3-jwt is not installed");
        }
        // A fatal assertion here ends SetUp and skips the test body, but TearDown still runs. It
        // must therefore cope with a server that was never forked and a chat that was never
        // opened.
        ASSERT_TRUE(m_service.started()) << m_mac.ReadFile("usercenterd.txt");

        // A CA the simulated Mac trusts and the host's certificate for
        // 127.0.0.1 signed by it.
        const std::string d = Quote(m_mac / "widget");
        ASSERT_EQ(RunShell("{ mkdir -p " + d + " && cd " + d +
                               " && openssl req -x509 -newkey rsa:2048 -nodes -days 2"
                               " -subj /CN=chat-test-ca -keyout ca.key -out ca.pem"
                               " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1"
                               " -keyout server.key -out server.csr"
                               " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                               " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                               " -CAcreateserial -days 2 -extfile ext.cnf -out server.pem; } 2>&1",
                           &out),
                  0)
            << out;
        m_mac.WriteFile("root/Library/Keychains/trusted.pem", m_mac.ReadFile("widget/ca.pem"));
        // Both strings are built before the fork, so the child has nothing to allocate between
        // fork and exec, which matters if other threads held locks at that moment.
        const std::string script = std::string(ORV_TEST_SRCDIR) + "/tests/chat_widget_server.py";
        const std::string folder = m_mac / "widget";
        m_server = ::fork();
        ASSERT_GE(m_server, 0);
        // If exec fails the child leaves through _exit, which runs none of the exit handlers and
        // flushes none of the buffers copied from the parent. No port file appears then, and the
        // wait below reports the failure.
        if (m_server == 0) {
            ::execl(kPython, kPython, script.c_str(), folder.c_str(), nullptr);
            ::_exit(127);
        }
        // The port file is the sign that the host is up. Its content goes into the base URL as it
        // stands, so it has to be the bare number.
        ASSERT_TRUE(plat::testing::Eventually([&] { return m_mac.Exists("widget/port"); }))
            << "the widget host did not start";
        m_base = "https://127.0.0.1:" + m_mac.ReadFile("widget/port");
        plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
        // The settings must be in place before a chat is opened, and the base URL is known only
        // once the host has published its port.
        defaults.setString(m_base, "WidgetBaseURL");
        defaults.setString(kKey, "WidgetKey");
        defaults.setString(kKeyId, "MessagingKeyId");
    }

    void TearDown() override {
        // The chat goes first, so that it is not left running against a host that has ended.
        closeChat();
        // The test is needed because m_server stays -1 when SetUp ends before the fork or the fork
        // fails, and kill with -1 would signal every process the user may signal. waitpid then
        // collects the child so that no zombie is left.
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
        chat_test::Drain();
    }

    // The user-center's answers.
    void Service(bool signedIn, const std::string& token = "",
                 const std::string& link = "/access/jwt?jwt=chat-link-secret-5e21",
                 const std::string& extra = "") {
        // The token goes through the JSON writer because one case holds a quote, which would
        // otherwise end the string early. `link` and `extra` are pasted in as they are: `link` is
        // a path starting with a slash, and `extra` has to bring its own leading comma. An empty
        // `link` gives an empty sso_link and not the bare host address.
        m_mac.WriteFile(
            "run/usercenter.json",
            std::string("{\"signed_in\": ") + (signedIn ? "true" : "false") +
                ", \"messaging_token\": " + plat::json::Write(plat::json::Value::String(token), 0) +
                ", \"sso_link\": \"" + (link.empty() ? "" : m_base + link) +
                "\", \"record_requests\": true" + extra + "}");
    }

    // A token made by python3-jwt with these claims (JSON object text).
    std::string Token(const std::string& claims) {
        std::string out;
        // The claims travel as a quoted argument and not inside the Python source, so their own
        // quotes need no further escaping there. A failure is only recorded, since a fatal
        // assertion cannot be used in a function that returns a value.
        EXPECT_EQ(RunShellStdout(std::string(kPython) + " -c " +
                                     Quote("import jwt, json, sys\n"
                                           "print(jwt.encode(json.loads(sys.argv[1]), 'k',"
                                           " algorithm='HS256'))") +
                                     " " + Quote(claims),
                                 &out),
                  0);
        // print ends the token with a newline, which would break the exact comparisons with
        // currentToken and with the page's HTML.
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // The chat in a shown window.
    ZendeskChatController& openChat() {
        // A chat still open must be closed with closeChat before this is called again: the
        // assignment destroys the old controller while the old window still exists. The returned
        // reference is valid until closeChat.
        m_chat = std::make_unique<ZendeskChatController>();
        // The connection is set before the controller goes into a window, so that anything started
        // by showing it already finds the service.
        m_chat->setConnection(&m_service.connection());
        m_window = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, 480, 600));
        m_window->setContentViewController(m_chat.get());
        m_window->makeKeyAndOrderFront(nullptr);
        return *m_chat;
    }

    // Resetting an empty pointer does nothing, so TearDown may call this after a test that closed
    // the chat itself or never opened one.
    void closeChat() {
        m_chat.reset();
        m_window.reset();
    }

    std::vector<std::string> HostRequests() const {
        std::vector<std::string> lines;
        const std::string text = m_mac.ReadFile("widget/requests.txt");
        // A last line without a newline is kept as well: `end` is then npos, substr takes the rest
        // and `at` jumps to the end of the text. An empty file gives an empty list.
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            // The engine asks for the page's icon on its own.
            if (line.find(" /favicon.ico") == std::string::npos) {
                lines.push_back(line);
            }
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    // Only the start of a line is compared, so "HEAD " counts the probes, while "GET
    // /ekr/snippet.js" leaves them out and counts the page's script requests whatever their query.
    size_t HostRequestCount(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& line : HostRequests()) {
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // The request ids the user-center received.
    std::vector<int> ServiceRequests() const {
        std::vector<int> ids;
        const std::string text = m_mac.ReadFile("run/usercenter-requests.jsonl");
        // The searched text is five characters long, so the number starts at `at + 5`, and atoi
        // stops at the first character that is no digit: `"id":221,` gives 221. Every occurrence
        // counts, so an "id" nested deeper in a record would add an entry too.
        for (size_t at = text.find("\"id\":"); at != std::string::npos;
             at = text.find("\"id\":", at + 1)) {
            ids.push_back(std::atoi(text.c_str() + at + 5));
        }
        return ids;
    }

    // The callback's answer is awaited by pumping the event loop, so a chat must be open. The
    // result is JSON text: a string comes back with its quotes, the number 1 as "1". A script
    // without a value gives "undefined" and a failed one "(error)".
    std::string Evaluate(const std::string& script) {
        bool done = false;
        std::string result = "(error)";
        m_chat->webView()->evaluateJavaScript(
            script, [&](std::optional<plat::json::Value> value, std::optional<plat::NSError> e) {
                done = true;
                if (!e) {
                    result = value ? plat::json::Write(*value, 0) : "undefined";
                }
            });
        EXPECT_TRUE(PumpUntil([&] { return done; })) << script;
        return result;
    }

    static bool Logged(const std::string& text) {
        for (const std::string& m : plat::system_log::Messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The order of these members matters: m_service is built on m_mac, and the controller holds a
    // pointer to the service's connection. Destruction runs in reverse, so each outlives what
    // depends on it.
    plat::testing::TestMachine m_mac;
    chat_test::UserCenter m_service{m_mac};
    pid_t m_server = -1;
    std::string m_base;
    std::unique_ptr<ZendeskChatController> m_chat;
    std::unique_ptr<plat::NSWindow> m_window;
};

TEST_F(ChatWeb, SignedOutTheWidgetPageLoadsAndTheFirstCheckClosesTheChat) {
    Service(false);
    ZendeskChatController& chat = openChat();
    EXPECT_TRUE(chat.isProgressIndicatorShown());
    // The script request shows that the page was not only handed to the web view but also run by
    // the engine.
    ASSERT_TRUE(PumpUntil([&] { return HostRequestCount("GET /ekr/snippet.js") > 0; }));
    EXPECT_EQ(chat.webView()->lastLoadedHTML(), *chatPage(std::nullopt));
    // The exact list also proves that a signed-out chat sends neither the probe nor the sign-on
    // link.
    EXPECT_EQ(HostRequests(),
              (std::vector<std::string>{"GET /ekr/snippet.js?key=" + std::string(kKey)}));
    ASSERT_TRUE(PumpUntil([&] { return !m_window->isVisible(); }));
    EXPECT_EQ(chat.regularCheckTimer(), nullptr);
    EXPECT_EQ(chat.currentToken(), std::nullopt);
    // Nothing but the sign-in question reached the service.
    for (int id : ServiceRequests()) {
        EXPECT_EQ(id, 200);
    }
}

TEST_F(ChatWeb, SignedInTheTokenSignsTheWidgetInAndIsRenewedAfterItsExpiryOnTheServicesClock) {
    // Whole seconds, because the claims are written as integers. Issuing the token 1000 s ahead of
    // local time makes the service's clock differ clearly from the Mac's, so a check that ignored
    // the offset would show up later.
    const double issued = std::floor(plat::NSDateNowSince1970()) + 1000;
    const std::string first = Token("{\"iat\": " + std::to_string(int64_t(issued)) +
                                    ", \"exp\": " + std::to_string(int64_t(issued) + 600) +
                                    ", \"sub\": \"chat-user-first\"}");
    Service(true, first);
    ZendeskChatController& chat = openChat();
    ASSERT_TRUE(PumpUntil([&] { return chat.isWebViewShown(); }, 60000))
        << (chat.shownError() ? "error: " + *chat.shownError() : "still loading");
    // The probe, the sign-on link, then the page's widget.
    const std::vector<std::string> requests = HostRequests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "HEAD /ekr/snippet.js");
    EXPECT_EQ(requests[1], "GET /access/jwt?jwt=chat-link-secret-5e21");
    EXPECT_EQ(requests[2], "GET /ekr/snippet.js?key=" + std::string(kKey));
    EXPECT_EQ(chat.currentToken(), first);
    EXPECT_EQ(chat.webView()->lastLoadedHTML(), *chatPage(first));
    EXPECT_EQ(Evaluate("window.__chat.jwt"), "\"" + first + "\"");
    EXPECT_EQ(Evaluate("window.__chat.opened"), "1");
    // The service's clock is 1000 s ahead (less the time the chain took).
    EXPECT_NEAR(chat.timeOffset(), 1000, 60);
    // This is the local moment at which the offset was taken. If `issued` is T + 1000 and the
    // chain took 3 s, the offset is 997 and `loaded` is T + 3. The token, valid for 600 s,
    // therefore runs out locally at loaded + 600.
    const double loaded = issued - chat.timeOffset();

    // The page's messages.
    Evaluate("window.__chat.fire('unreadMessages', 3)");
    // The wait is for the attention request, which is recorded after the badge, so both entries
    // are there when the list is compared.
    ASSERT_TRUE(PumpUntil([] {
        const std::vector<std::string> lines = plat::NSDockTile::recordedActions();
        return !lines.empty() && lines.back() == "attention informational";
    }));
    EXPECT_EQ(plat::NSDockTile::recordedActions(),
              (std::vector<std::string>{"badge 3", "attention informational"}));
    Evaluate("window.__chat.fire('unreadMessages', 0)");
    // Three entries in all means that clearing the count changed the badge without asking for
    // attention again.
    ASSERT_TRUE(PumpUntil([] { return plat::NSDockTile::recordedActions().size() == 3; }));
    EXPECT_EQ(plat::NSDockTile::recordedActions().back(), "badge");

    // A link away from the widget goes to the workspace; the page stays.
    // (Other schemes the engine launches only on a user's click: the
    // decisions for them are the policy table's.)
    const size_t opened = plat::NSWorkspace::recordedActions().size();
    const std::string article = "https://help.veridan-software.com/hc/en-us/articles/360001";
    Evaluate("location.href = '" + article + "'; 1");
    ASSERT_TRUE(PumpUntil([&] { return plat::NSWorkspace::recordedActions().size() > opened; }));
    EXPECT_EQ(plat::NSWorkspace::recordedActions().back(), "open-url " + article);
    // A condition that is never true just runs the event loop for 300 ms, which gives an unwanted
    // navigation time to happen before the page is checked.
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(Evaluate("window.__chat.opened"), "1") << "the chat page stays";
    EXPECT_EQ(chat.webView()->URL(), widgetScriptURL());

    // Files dropped on the chat reach the page under ASCII names.
    const std::string files = m_mac / "files";
    // The names are spelled as UTF-8 bytes. A hex escape swallows all hex digits after it, so a
    // name with a letter from a to f right after the escape would need its literal split.
    m_mac.WriteFile("files/R\xc3\xa9sum\xc3\xa9.pdf", "resume");
    m_mac.WriteFile("files/report.txt", "report");
    // The third file is never written to disk. No alias can be made for it, so two of the three
    // URLs remain.
    plat::NSDraggingInfo drop(
        plat::NSPasteboard({fileURLFromPath(files + "/R\xc3\xa9sum\xc3\xa9.pdf"),
                            fileURLFromPath(files + "/report.txt"),
                            fileURLFromPath(files + "/Gh\xc3\xb4st.txt")}),
        plat::NSMakePoint(100, 100));
    // Cancelling dragover is what makes a page accept a drop; without it the drop event would not
    // arrive. The handlers must be in place before the drag is performed.
    Evaluate(
        "document.addEventListener('dragover', function (e) { e.preventDefault(); });"
        "document.addEventListener('drop', function (e) { e.preventDefault();"
        "  window.__dropped = Array.from(e.dataTransfer.files).map(function (f) {"
        "    return f.name; }); }); 1");
    chat.webView()->performDragOperation(drop);
    // The drop rewrites the pasteboard of the very object passed in, so the handed-over URLs are
    // read from `drop`. A name that is already ASCII keeps its original URL.
    const std::vector<std::string> handed = drop.draggingPasteboard().readFileURLs();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].substr(handed[0].rfind('/') + 1), "UsOpc3Vtw6k.pdf");
    EXPECT_EQ(handed[1], fileURLFromPath(files + "/report.txt"));
    std::string dropped;
    // The drop reaches the page asynchronously, so the variable is asked for until it exists. The
    // outcome is not checked here because the comparison below reports a timeout as well.
    PumpUntil(
        [&] {
            dropped = Evaluate("window.__dropped");
            return dropped != "undefined";
        },
        10000);
    EXPECT_EQ(dropped, "[\"UsOpc3Vtw6k.pdf\",\"report.txt\"]");

    // The token stays while local time plus the offset is before "exp"...
    struct Installed {
        ShiftedClock clock;
        plat::clock::Clock* previous = plat::clock::Install(&clock);
        ~Installed() { plat::clock::Install(previous); }
    } installed;
    ShiftedClock& clock = installed.clock;
    const size_t probes = HostRequestCount("HEAD ");
    // Passing the target minus the present time lands on loaded + 590 however long the steps above
    // took. On the service's clock that is issued + 590, and after the 4.5 s of pumping about
    // issued + 594.5, still short of the expiry at issued + 600.
    clock.Shift(loaded + 590 - plat::NSDateNowSince1970());
    PumpUntil([] { return false; }, 4500);
    EXPECT_EQ(HostRequestCount("HEAD "), probes);
    EXPECT_EQ(chat.currentToken(), first);

    // ...and the page is built again with a new one once it is past.
    // The new token has neither "iat" nor "exp".
    const std::string second = Token("{\"sub\": \"chat-user-second\"}");
    // The new answer is written before the clock jumps, so the renewal cannot fetch the first
    // token again.
    Service(true, second);
    const double offset = chat.timeOffset();
    // On the service's clock this is issued + 605, five seconds past the expiry.
    clock.Shift(loaded + 605 - plat::NSDateNowSince1970());
    ASSERT_TRUE(PumpUntil([&] { return chat.currentToken() == second; }, 60000));
    // Exactly one more probe shows that the chain ran once and was not started again by later
    // checks while it was under way.
    EXPECT_EQ(HostRequestCount("HEAD "), probes + 1);
    ASSERT_TRUE(PumpUntil([&] { return chat.webView()->lastLoadedHTML() == *chatPage(second); }));
    ASSERT_TRUE(PumpUntil([&] { return chat.isWebViewShown(); }, 60000));
    // Without "iat" the offset stays; without "exp" no check reloads it.
    EXPECT_EQ(chat.timeOffset(), offset);
    // The jump goes far beyond the first token's expiry, so an "exp" kept from that token would
    // cause a reload and a further probe.
    clock.Shift(100000);
    PumpUntil([] { return false; }, 4500);
    EXPECT_EQ(HostRequestCount("HEAD "), probes + 1);
    EXPECT_EQ(chat.currentToken(), second);

    // A change of the system clock builds the page anew.
    plat::NSNotificationCenter::defaultCenter().postNotificationName(
        plat::NSSystemClockDidChangeNotification, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return HostRequestCount("HEAD ") == probes + 2; }));
    // The service still hands out the second token, so this alone could hold before the rebuild;
    // the probe count above is what shows that the chain started over.
    ASSERT_TRUE(PumpUntil([&] { return chat.currentToken() == second; }, 60000));
    EXPECT_EQ(chat.timeOffset(), offset);
    ASSERT_TRUE(PumpUntil([&] { return chat.isWebViewShown(); }, 60000));

    // The widget's close ends the chat.
    Evaluate("window.__chat.fire('close')");
    ASSERT_TRUE(PumpUntil([&] { return !m_window->isVisible(); }));
    EXPECT_EQ(chat.regularCheckTimer(), nullptr);

    // Neither token nor link on disk but in the service's own script and
    // record, nor in the engine's usual folders under HOME.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent";
    for (const std::string& secret : {first, second, std::string("chat-link-secret-5e21")}) {
        std::string found;
        // The tokens contain dots, so -F searches for them literally. The second grep removes the
        // files that may hold a secret; the host's request list is among them because the sign-on
        // link was fetched from it. The exit status is ignored, since finding nothing is the
        // wanted result and grep reports that as non-zero.
        RunShellStdout("grep -rlF -- " + Quote(secret) + " " + Quote(m_mac.path()) + " " +
                           Quote(home + "/.local/share") + " " + Quote(home + "/.cache") +
                           " 2>/dev/null | grep -v -e /run/usercenter.json -e "
                           "/run/usercenter-requests.jsonl -e /widget/requests.txt",
                       &found);
        EXPECT_EQ(found, "") << secret;
    }
    // Neither token nor link in the system log.
    for (const std::string& m : plat::system_log::Messages()) {
        EXPECT_EQ(m.find(first), std::string::npos) << m;
        EXPECT_EQ(m.find(second), std::string::npos) << m;
        EXPECT_EQ(m.find("chat-link-secret-5e21"), std::string::npos) << m;
    }
}

// Failures of the sign-in chain: the error view, and nothing asked after
// the step that failed. No page is loaded, so no engine starts.
TEST_F(ChatWeb, FailuresOfTheSignInChainShowTheErrorView) {
    const std::string good = Token("{\"iat\": 1, \"exp\": 2}");
    // Each case fails at one step: the probe, the link, or the token after the link was followed.
    // `hostRequests` is the complete list of requests up to that step.
    const struct {
        const char* name;
        const char* scriptStatus;
        std::string token;
        std::string link;
        // An empty text still stands for a shown error view: shownError then holds an empty
        // string, which differs from nullopt.
        std::string message;
        std::vector<std::string> hostRequests;
        bool askedForLink;
    } cases[] = {
        {"probe 404", "404", good, "/access/jwt?x=1", "", {"HEAD /ekr/snippet.js"}, false},
        {"probe 503", "503", good, "/access/jwt?x=1", "", {"HEAD /ekr/snippet.js"}, false},
        {"no sign-on link",
         "200",
         good,
         "",
         "Unable to acquire the help center link.",
         {"HEAD /ekr/snippet.js"},
         true},
        {"no token",
         "200",
         "",
         "/access/jwt?x=1",
         "",
         {"HEAD /ekr/snippet.js", "GET /access/jwt?x=1"},
         true},
        {"a token holding a quote",
         "200",
         "a.b\".c",
         "/access/jwt?x=1",
         "The support chat could not sign you in.",
         {"HEAD /ekr/snippet.js", "GET /access/jwt?x=1"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one widget host and one user-center, so the status is set and both
        // records are emptied before each chat opens. The exact lists would otherwise include the
        // requests of earlier cases.
        m_mac.WriteFile("widget/script_status", c.scriptStatus);
        m_mac.WriteFile("widget/requests.txt", "");
        m_mac.WriteFile("run/usercenter-requests.jsonl", "");
        Service(true, c.token, c.link);
        ZendeskChatController& chat = openChat();
        ASSERT_TRUE(PumpUntil([&] { return chat.shownError().has_value(); }));
        EXPECT_EQ(*chat.shownError(), c.message);
        EXPECT_EQ(chat.currentToken(), std::nullopt);
        EXPECT_FALSE(chat.isWebViewShown());
        // A request sent after the failure would need a moment to arrive, so the loop runs on
        // before the lists are compared.
        PumpUntil([] { return false; }, 300);
        EXPECT_EQ(HostRequests(), c.hostRequests);
        const std::vector<int> ids = ServiceRequests();
        // Request 221 is the question for the sign-on link; it must be asked once when the probe
        // succeeded and not at all when it failed.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 221), c.askedForLink ? 1 : 0);
        closeChat();
    }
}

TEST_F(ChatWeb, TheErrorViewsRefreshButtonStartsOver) {
    m_mac.WriteFile("widget/script_status", "503");
    Service(true, Token("{\"iat\": 1}"));
    ZendeskChatController& chat = openChat();
    ASSERT_TRUE(PumpUntil([&] { return chat.shownError().has_value(); }));
    // The refresh image, the button over it and the message below.
    const std::vector<plat::NSView*> parts = chat.view()->subviews();
    // The count is checked fatally because the three casts below index into the list.
    ASSERT_EQ(parts.size(), 3u);
    auto* image = dynamic_cast<plat::NSImageView*>(parts[0]);
    auto* button = dynamic_cast<plat::NSButton*>(parts[1]);
    auto* label = dynamic_cast<plat::NSTextField*>(parts[2]);
    ASSERT_TRUE(image && button && label);
    EXPECT_TRUE(image->image());
    // The button covers the image exactly, so a click anywhere on the image reaches it.
    EXPECT_EQ(button->frame(), image->frame());
    EXPECT_EQ(button->frame().size, plat::NSMakeSize(32, 32));
    // The 32-point button is centred in the 480-point window, at x = 224.
    EXPECT_EQ(button->frame().origin.x, (480 - 32) / 2.0);
    // The y axis of this view points down: the label starts at least 20 points below the button's
    // lower edge.
    EXPECT_GE(label->frame().origin.y, button->frame().origin.y + 32 + 20);

    // The host must answer 200 before the click, since the click starts the chain again at the
    // probe.
    m_mac.WriteFile("widget/script_status", "200");
    button->performClick(nullptr);
    // The loop is not pumped between the click and these checks, so the switch from the error to
    // the progress indicator has to happen within the click itself.
    EXPECT_TRUE(chat.isProgressIndicatorShown());
    EXPECT_EQ(chat.shownError(), std::nullopt);
    // Two probes in all: the failed one and the one started by the button.
    ASSERT_TRUE(PumpUntil([&] { return HostRequestCount("HEAD ") == 2; }));
}

TEST_F(ChatWeb, TheOpenPanelsChoiceReachesThePageUnderAsciiNames) {
    m_mac.WriteFile("files/R\xc3\xa9sum\xc3\xa9.pdf", "resume");
    m_mac.WriteFile("files/report.txt", "report");
    const std::string files = m_mac / "files";
    // This controller gets neither a connection nor a window; the open panel's handling is
    // exercised on its own.
    ZendeskChatController chat;
    const struct {
        const char* name;
        bool ok;
        std::vector<std::string> chosen;
        // nullopt means that the page gets no list at all. That is expected for a cancelled panel,
        // even with files chosen, and also when no chosen file is left, where an empty list would
        // be a different answer. In the first case three chosen files shrink to two, because one
        // does not exist on disk, and the rest keep their order.
        std::optional<size_t> answered;  // how many files the page gets
    } cases[] = {
        {"three, one without alias",
         true,
         {fileURLFromPath(files + "/R\xc3\xa9sum\xc3\xa9.pdf"),
          fileURLFromPath(files + "/Gh\xc3\xb4st.txt"), fileURLFromPath(files + "/report.txt")},
         2},
        {"cancelled", false, {fileURLFromPath(files + "/report.txt")}, std::nullopt},
        {"none left", true, {fileURLFromPath(files + "/Gh\xc3\xb4st.txt")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runner stands in for the panel and answers within the call, so `called` can be
        // checked without pumping.
        chat.setOpenPanelRunner([&](auto done) { done(c.ok, c.chosen); });
        bool called = false;
        std::optional<std::vector<std::string>> answer;
        // The page's own wishes (one file) do not narrow the panel.
        chat.runOpenPanelWithParameters(*chat.webView(), plat::WKOpenPanelParameters{},
                                        [&](std::optional<std::vector<std::string>> urls) {
                                            called = true;
                                            answer = std::move(urls);
                                        });
        ASSERT_TRUE(called);
        ASSERT_EQ(answer.has_value(), c.answered.has_value());
        // Only the first case gets here, which is why the expected names can be fixed.
        if (answer) {
            ASSERT_EQ(answer->size(), *c.answered);
            EXPECT_EQ((*answer)[0].substr((*answer)[0].rfind('/') + 1), "UsOpc3Vtw6k.pdf");
            EXPECT_EQ((*answer)[1], fileURLFromPath(files + "/report.txt"));
        }
    }
}

}  // namespace
}  // namespace app

namespace {

// The URL session's network thread, and with it its TLS state, ends with
// the Qt application object; the leak check at exit would count that state
// as lost while the object lives. The window layer's own objects of the
// application stay for the process (chat_leaks.supp).
class EndTheApplication : public ::testing::Environment {
public:
    void TearDown() override {
        // Pending work is run first, while the application object it may need still exists.
        app::chat_test::Drain();
        // instance() is null when no application was created, and deleting null does nothing.
        delete QCoreApplication::instance();
    }
};

// Registration happens during static initialization, before the tests run, and the TearDown is
// called after the last of them. The framework owns the object and deletes it, so nothing here may
// do so.
[[maybe_unused]] const auto* const g_end =
    ::testing::AddGlobalTestEnvironment(new EndTheApplication);

}  // namespace
