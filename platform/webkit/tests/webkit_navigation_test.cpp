// Navigations and new windows as the delegates see them, scripts run in the
// page, and pages that reach hosts outside the run's allow list.
#include <memory>

#include "appkit/ns_window.h"
#include "testing/tools.h"
#include "webkit/tests/webkit_kit.h"

namespace plat::webkit_test {
namespace {

using Navigation = WebViewTest;

// One link stays in the window and the other asks for a new one. The query in the first shows that
// the policy gets the address whole.
const char kLinks[] = R"(<html><body>
<a id="same" href="https://127.0.0.1:9/same?x=1">same</a>
<a id="blank" href="https://127.0.0.1:9/blank" target="_blank">blank</a>
</body></html>)";

TEST_F(Navigation, PolicySeesLinksAndNewWindowsAndACancelKeepsThePage) {
    WKWebView view(NSMakeRect(0, 0, 400, 300));
    Recorder recorder;
    view.setNavigationDelegate(&recorder);
    view.setUIDelegate(&recorder);
    ASSERT_TRUE(LoadAndWait(view, recorder, kLinks, "https://127.0.0.1:9/base/"));
    // The HTML text's own navigation shows its base address.
    ASSERT_FALSE(recorder.actions.empty());
    // The latest question is the one for the loaded text, whatever was asked before it.
    EXPECT_EQ(recorder.actions.back().url(), "https://127.0.0.1:9/base/");
    EXPECT_TRUE(recorder.actions.back().isMainFrame());
    EXPECT_EQ(view.URL(), "https://127.0.0.1:9/base/");

    // Installed only after the page has loaded, because the policy is also asked about the HTML
    // text's own navigation and would cancel that too.
    recorder.policy = [](const WKNavigationAction&, auto handler) {
        handler(WKNavigationActionPolicy::cancel);
    };
    // The count before the click is also the index of the next action: with one action recorded,
    // the click's action is actions[1].
    size_t before = recorder.actions.size();
    Evaluate(view, "document.getElementById('same').click()");
    ASSERT_TRUE(PumpUntil([&] { return recorder.actions.size() > before; }));
    // A reference into the recorder's vector, good only until another action is added; its last
    // use comes before the next click.
    const WKNavigationAction& link = recorder.actions[before];
    EXPECT_EQ(link.url(), "https://127.0.0.1:9/same?x=1");
    EXPECT_FALSE(link.targetsNewWindow());
    EXPECT_EQ(link.navigationType(), WKNavigationType::linkActivated);

    // A new window: the policy is asked first, and a refusal there asks no
    // one for a view.
    before = recorder.actions.size();
    // The cancelling policy is still in place here.
    Evaluate(view, "document.getElementById('blank').click()");
    ASSERT_TRUE(PumpUntil([&] { return recorder.actions.size() > before; }));
    EXPECT_TRUE(recorder.actions[before].targetsNewWindow());
    EXPECT_EQ(recorder.actions[before].url(), "https://127.0.0.1:9/blank");
    EXPECT_TRUE(recorder.newWindows.empty());

    // Allowed, window.open asks the UI delegate for the view.
    recorder.policy = nullptr;
    // The recorder has no createView, so it notes the request and returns null. The test can thus
    // see the question although no window comes of it.
    Evaluate(view, "window.open('https://127.0.0.1:9/opened', '_blank')");
    ASSERT_TRUE(PumpUntil([&] { return !recorder.newWindows.empty(); }));
    EXPECT_EQ(recorder.newWindows.front().url(), "https://127.0.0.1:9/opened");
    EXPECT_TRUE(recorder.newWindows.front().targetsNewWindow());

    // None of that left the page.
    Evaluation here = Evaluate(view, "location.href");
    ASSERT_TRUE(here.value.has_value());
    // Asked of the page itself, so this covers the cancelled link, the refused window and the
    // window.open that got no view.
    EXPECT_EQ(here.value->AsString(), "https://127.0.0.1:9/base/");
}

TEST_F(Navigation, AViewTheUIDelegateMakesGetsTheNewWindowsPage) {
    WKWebView opener(NSMakeRect(0, 0, 400, 300));
    Recorder recorder;
    opener.setNavigationDelegate(&recorder);
    opener.setUIDelegate(&recorder);
    // The test owns the new view; the delegate hands out a plain pointer to it.
    std::unique_ptr<WKWebView> opened;
    Recorder openedRecorder;
    recorder.createView = [&](const WKNavigationAction&) {
        // The new view starts from a copy of the opener's configuration.
        opened =
            std::make_unique<WKWebView>(NSMakeRect(0, 0, 300, 200), opener.configuration()->copy());
        // Set before the view is returned, so that the recorder is there for the very first
        // navigation in it.
        opened->setNavigationDelegate(&openedRecorder);
        return opened.get();
    };
    ASSERT_TRUE(LoadAndWait(opener, recorder, "<p>opener</p>", "https://127.0.0.1:9/"));
    Evaluate(opener, "window.open('https://127.0.0.1:9/opened')");
    // Waits for the policy question and not for a finished load: the address only has to reach the
    // new view, and no server needs to answer.
    ASSERT_TRUE(PumpUntil([&] { return opened && !openedRecorder.actions.empty(); }));
    EXPECT_EQ(openedRecorder.actions.front().url(), "https://127.0.0.1:9/opened");
    // The opener still has its page.
    EXPECT_EQ(opener.URL(), "https://127.0.0.1:9/");
}

TEST_F(Navigation, AnAnswerGivenLaterStillLoadsThePage) {
    WKWebView view(NSMakeRect(0, 0, 400, 300));
    Recorder recorder;
    std::function<void(WKNavigationActionPolicy)> pending;
    // Keeps the handler and returns without calling it, which leaves the navigation waiting.
    recorder.policy = [&](const WKNavigationAction&, auto handler) { pending = handler; };
    view.setNavigationDelegate(&recorder);
    view.loadHTMLString("<p id=p>later</p>", std::nullopt);
    ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(pending); }));
    // The load must not finish while the question is open.
    EXPECT_EQ(recorder.finished, 0);
    // Back to allowing at once, so that no later question lands in the lambda above.
    recorder.policy = nullptr;
    // Takes the handler out and leaves the variable empty; the local copy can then be called
    // twice.
    auto answer = std::exchange(pending, nullptr);
    answer(WKNavigationActionPolicy::allow);
    answer(WKNavigationActionPolicy::cancel);  // a second answer changes nothing
    ASSERT_TRUE(PumpUntil([&] { return recorder.finished > 0; }));
    Evaluation text = Evaluate(view, "document.getElementById('p').textContent");
    ASSERT_TRUE(text.value.has_value());
    EXPECT_EQ(text.value->AsString(), "later");
    // Without a base address the page has no origin to reach anything with.
    Evaluation origin = Evaluate(view, "window.origin");
    ASSERT_TRUE(origin.value.has_value());
    // This is the text that browsers give for an opaque origin, a string and not a JSON null.
    EXPECT_EQ(origin.value->AsString(), "null");
    EXPECT_EQ(view.URL(), "about:blank");
    // Nor can it hold the application up with dialogs.
    Evaluation dialogs = Evaluate(view, "alert('a'); [confirm('b'), prompt('c', 'd')]");
    ASSERT_TRUE(dialogs.value.has_value());
    // The array holds what confirm and prompt return when dismissed, false and null; alert has no
    // result and merely has to return.
    EXPECT_EQ(json::Write(*dialogs.value, 0), "[false,null]");
}

TEST_F(Navigation, EvaluateJavaScriptAnswersValuesAndErrors) {
    WKWebView view(NSMakeRect(0, 0, 400, 300));
    Recorder recorder;
    view.setNavigationDelegate(&recorder);
    ASSERT_TRUE(LoadAndWait(view, recorder, "<script>var answer = 42;</script>"));
    // One script with its expected outcome. Value and error are checked separately, because a
    // script may give neither, as "undefined" does.
    struct Case {
        const char* script;
        std::optional<std::string> json;  // the value, written compactly
        int64_t errorCode;                // 0: none
        const char* errorText;            // in the description
    };
    // The scripts run in this order in one page, so what one declares stays for those after it. A
    // function and an object that contains itself run without an exception but cannot be turned
    // into a value, hence the separate error code. The call to zE throws because the page defines
    // no such name, and the description has to mention it.
    const Case cases[] = {
        {"1 + 2", "3", 0, ""},
        {"answer", "42", 0, ""},
        {"'x' + \"\\u00e9\"", "\"x\u00e9\"", 0, ""},
        {"({a: [1, null, true], b: 'c'})", "{\"a\":[1,null,true],\"b\":\"c\"}", 0, ""},
        {"var declared = 5; declared * 2", "10", 0, ""},
        {"undefined", std::nullopt, 0, ""},
        {"throw new Error('boom')", std::nullopt, WKErrorJavaScriptExceptionOccurred, "boom"},
        {"zE('messenger', 'open');", std::nullopt, WKErrorJavaScriptExceptionOccurred, "zE"},
        {"(function () {})", std::nullopt, WKErrorJavaScriptResultTypeIsUnsupported, ""},
        {"var o = {}; o.o = o; o", std::nullopt, WKErrorJavaScriptResultTypeIsUnsupported, ""},
        {"this is not javascript", std::nullopt, WKErrorJavaScriptExceptionOccurred, ""},
    };
    for (const Case& c : cases) {
        // Adds the script to each failure message, as all cases share the same assertions.
        SCOPED_TRACE(c.script);
        Evaluation result = Evaluate(view, c.script);
        if (c.json) {
            ASSERT_TRUE(result.value.has_value());
            EXPECT_EQ(json::Write(*result.value, 0), *c.json);
        } else {
            EXPECT_FALSE(result.value.has_value());
        }
        if (c.errorCode != 0) {
            ASSERT_TRUE(result.error.has_value());
            EXPECT_EQ(result.error->domain, WKErrorDomain);
            EXPECT_EQ(result.error->code, c.errorCode);
            EXPECT_NE(result.error->localizedDescription.find(c.errorText), std::string::npos)
                << result.error->localizedDescription;
        } else {
            EXPECT_FALSE(result.error.has_value()) << result.error->localizedDescription;
        }
    }
    // A later declaration is visible to later scripts: they share the page's globals.
    Evaluation later = Evaluate(view, "declared");
    ASSERT_TRUE(later.value.has_value());
    // The 5 comes from the case "var declared = 5; declared * 2", several scripts earlier.
    EXPECT_EQ(later.value->AsInteger(), 5);
}

TEST_F(Navigation, HostsOutsideTheAllowListFailWithoutARequest) {
    // In place before the view exists and kept for the whole test.
    plat::testing::ScopedEnv allow("ORV_URL_ALLOW_HOSTS", "127.0.0.1");
    WKWebView view(NSMakeRect(0, 0, 400, 300));
    Recorder recorder;
    view.setNavigationDelegate(&recorder);
    view.loadRequest(NSURLRequest("https://www.example.com/"));
    ASSERT_TRUE(PumpUntil([&] { return !recorder.failures.empty(); }));
    EXPECT_EQ(recorder.failures.front().domain, NSURLErrorDomain);
    // The delegate hears of a blocked host as a failed connection, in the same way as a network
    // error.
    EXPECT_EQ(recorder.failures.front().code, NSURLErrorCannotConnectToHost);
}

TEST_F(Navigation, DocumentSizeFollowsTheContentAndTellsTheDelegate) {
    // Laid out only while shown.
    NSWindow window(NSMakeRect(0, 0, 300, 100));
    auto* owned = new WKWebView(NSMakeRect(0, 0, 300, 100));
    window.contentView()->addSubview(owned);
    window.orderFront(nullptr);
    WKWebView& view = *owned;
    Recorder recorder;
    view.setNavigationDelegate(&recorder);
    ASSERT_TRUE(LoadAndWait(view, recorder,
                            "<body style='margin:0'><div id=d style='height:50px'></div></body>"));
    // The content is only 50 pixels high, but a document is at least as high as its view, so 100
    // is the height to wait for.
    ASSERT_TRUE(PumpUntil([&] { return view.documentSize().height >= 100; }))
        << view.documentSize().width << "x" << view.documentSize().height;
    // Read once the first size has settled, so that a higher count later comes from the change
    // below.
    int before = recorder.resources;
    Evaluate(view, "document.getElementById('d').style.height = '700px'");
    // At 700 pixels the content exceeds the view, and the document height now follows the content.
    ASSERT_TRUE(PumpUntil([&] { return view.documentSize().height >= 700; }));
    // The delegate learns of the new size through didFinishLoadingResource, which the recorder
    // counts.
    EXPECT_GT(recorder.resources, before);
    std::string text;
    bool read = false;
    // Evaluate returns after the script has answered, so the words are in the page before its text
    // is requested.
    Evaluate(view, "document.body.appendChild(document.createTextNode('visible words'))");
    // The text comes through a callback. A separate flag ends the wait, so that even an empty text
    // would be noticed by the check and not by the time limit.
    view.pageText([&](std::string t) {
        text = std::move(t);
        read = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return read; }));
    EXPECT_NE(text.find("visible words"), std::string::npos);
}

}  // namespace
}  // namespace plat::webkit_test
