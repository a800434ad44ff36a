// Script messages from the page to the application's handlers.
#include <memory>

#include "webkit/tests/webkit_kit.h"

namespace plat::webkit_test {
namespace {

struct Collector : WKScriptMessageHandler {
    std::vector<std::pair<std::string, std::string>> received;  // name, body as JSON
    void userContentControllerDidReceiveScriptMessage(WKUserContentController&,
                                                      const WKScriptMessage& message) override {
        received.emplace_back(message.name, json::Write(message.body, 0));
    }
};

using ScriptMessages = WebViewTest;

TEST_F(ScriptMessages, PostsBeforeAndAfterLoadArriveInOrderWithTheirJSONBodies) {
    auto configuration = std::make_shared<WKWebViewConfiguration>();
    auto collector = std::make_shared<Collector>();
    ASSERT_TRUE(configuration->userContentController()->addScriptMessageHandler(collector, "h"));
    // A second handler for the same name is refused; the first stays.
    EXPECT_FALSE(configuration->userContentController()->addScriptMessageHandler(
        std::make_shared<Collector>(), "h"));
    WKWebView view(NSMakeRect(0, 0, 400, 300), configuration);
    Recorder recorder;
    view.setNavigationDelegate(&recorder);
    // The first posts run while the document is parsed, before the page's
    // channel to the application can be up.
    const std::string html = R"(<html><head><script>
var h = window.webkit.messageHandlers.h;
h.postMessage("");
h.postMessage(3);
h.postMessage("x");
h.postMessage({a: [1, true, null], b: "\u00e9\"<\/script>"});
h.postMessage(undefined);
window.addEventListener("load", function () {
  setTimeout(function () { h.postMessage("after load"); }, 0);
});
</script></head><body>text</body></html>)";
    ASSERT_TRUE(LoadAndWait(view, recorder, html));
    ASSERT_TRUE(PumpUntil([&] { return collector->received.size() >= 6; }))
        << collector->received.size();
    std::vector<std::string> bodies;
    for (const auto& [name, body] : collector->received) {
        EXPECT_EQ(name, "h");
        bodies.push_back(body);
    }
    EXPECT_EQ(bodies,
              (std::vector<std::string>{"\"\"", "3", "\"x\"",
                                        "{\"a\":[1,true,null],\"b\":\"\u00e9\\\"</script>\"}",
                                        "null", "\"after load\""}));
    EXPECT_EQ(view.lastLoadedHTML(), html);
}

TEST_F(ScriptMessages, NamesFollowTheControllerInTheLivePageAndTheNextOne) {
    auto configuration = std::make_shared<WKWebViewConfiguration>();
    auto controller = configuration->userContentController();
    auto collector = std::make_shared<Collector>();
    std::weak_ptr<Collector> weak = collector;
    ASSERT_TRUE(controller->addScriptMessageHandler(collector, "first"));
    collector.reset();  // the controller holds it
    WKWebView view(NSMakeRect(0, 0, 400, 300), configuration);
    Recorder recorder;
    view.setNavigationDelegate(&recorder);
    ASSERT_TRUE(LoadAndWait(view, recorder, "<html><body>x</body></html>"));
    auto names = [&] {
        return Evaluate(view, "Object.keys(window.webkit.messageHandlers).sort().join(',')")
            .value.value_or(json::Value())
            .AsString();
    };
    EXPECT_EQ(names(), "first");
    auto second = std::make_shared<Collector>();
    ASSERT_TRUE(controller->addScriptMessageHandler(second, "second"));
    controller->removeScriptMessageHandlerForName("first");
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(names(), "second");
    // A post to a name taken out reaches nobody; the page gets an error.
    Evaluation gone = Evaluate(view, "window.webkit.messageHandlers.first.postMessage(1)");
    ASSERT_TRUE(gone.error.has_value());
    EXPECT_EQ(gone.error->code, WKErrorJavaScriptExceptionOccurred);
    Evaluate(view, "window.webkit.messageHandlers.second.postMessage([2])");
    ASSERT_TRUE(PumpUntil([&] { return !second->received.empty(); }));
    EXPECT_EQ(second->received.front(), (std::pair<std::string, std::string>{"second", "[2]"}));
    // The next document gets the names as they are now.
    ASSERT_TRUE(LoadAndWait(view, recorder,
                            "<script>window.webkit.messageHandlers.second.postMessage('next')"
                            "</script>"));
    ASSERT_TRUE(PumpUntil([&] { return second->received.size() >= 2; }));
    EXPECT_EQ(second->received[1].second, "\"next\"");
    // Nor can it take the application's end of the channel away (the
    // channel lists QObject's deleteLater among the bridge's methods).
    Evaluate(view, R"(
var transport = qt.webChannelTransport;
transport.onmessage = function (m) {
  var answer = JSON.parse(m.data);
  if (answer.type === 10 && answer.id === 1) {
    var methods = answer.data.orvScriptBridge.methods;
    var index = methods.filter(function (m) { return m[0] === "deleteLater"; })[0][1];
    transport.send(JSON.stringify({type: 6, object: "orvScriptBridge", method: index, args: [], id: 2}));
  }
};
transport.send(JSON.stringify({type: 3, id: 1}));
)");
    QElapsedTimer settle;
    settle.start();
    PumpUntil([&] { return settle.elapsed() > 500; });
    Evaluate(view, "window.webkit.messageHandlers.second.postMessage('still here')");
    ASSERT_TRUE(PumpUntil([&] { return second->received.size() >= 3; }));
    EXPECT_EQ(second->received[2].second, "\"still here\"");
    // The page cannot replace the object the shim gave it.
    Evaluation replaced = Evaluate(view, "window.webkit = 1; typeof window.webkit.messageHandlers");
    ASSERT_TRUE(replaced.value.has_value());
    EXPECT_EQ(replaced.value->AsString(), "object");
}

}  // namespace
}  // namespace plat::webkit_test
