// What the web-view tests share: the application object, waiting while the
// main loop runs, and a delegate that records what the view tells it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appkit/ns_application.h"
#include "webkit/wk_web_view.h"

namespace plat::webkit_test {

// Runs the main loop until `done` holds; false when the limit passes first
// (a guard against a hang, not a measure of speed).
inline bool PumpUntil(const std::function<bool()>& done, int limitMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Lets deferred deletions (pages, profiles) happen.
inline void Drain() {
    for (int i = 0; i < 5; ++i) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

struct Evaluation {
    bool done = false;
    std::optional<json::Value> value;
    std::optional<NSError> error;
};

struct Recorder : WKNavigationDelegate, WKUIDelegate {
    std::vector<std::string> events;
    std::vector<WKNavigationAction> actions;
    std::vector<WKNavigationAction> newWindows;
    std::vector<NSError> failures;
    int finished = 0;
    int resources = 0;
    // Answers a policy question; empty: allow at once.
    std::function<void(const WKNavigationAction&, std::function<void(WKNavigationActionPolicy)>)>
        policy;
    std::function<WKWebView*(const WKNavigationAction&)> createView;

    void didStartProvisionalNavigation(WKWebView&) override { events.push_back("start"); }
    void didFinishNavigation(WKWebView&) override {
        events.push_back("finish");
        ++finished;
    }
    void didFailNavigation(WKWebView&, const NSError& error) override {
        events.push_back("fail");
        failures.push_back(error);
    }
    void decidePolicyForNavigationAction(
        WKWebView&, const WKNavigationAction& action,
        std::function<void(WKNavigationActionPolicy)> handler) override {
        actions.push_back(action);
        if (policy) {
            policy(action, std::move(handler));
        } else {
            handler(WKNavigationActionPolicy::allow);
        }
    }
    void didFinishLoadingResource(WKWebView&) override { ++resources; }
    WKWebView* createWebViewWithConfiguration(WKWebView&, const WKWebViewConfiguration&,
                                              const WKNavigationAction& action) override {
        newWindows.push_back(action);
        return createView ? createView(action) : nullptr;
    }
};

class WebViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { NSApplication::sharedApplication(); }
    void TearDown() override { Drain(); }

    // Loads the HTML and waits for the navigation to finish.
    static bool LoadAndWait(WKWebView& view, Recorder& recorder, const std::string& html,
                            std::optional<std::string> base = std::nullopt) {
        int before = recorder.finished;
        view.loadHTMLString(html, base);
        return PumpUntil([&] { return recorder.finished > before; });
    }

    static Evaluation Evaluate(WKWebView& view, const std::string& script) {
        Evaluation result;
        view.evaluateJavaScript(script,
                                [&](std::optional<json::Value> v, std::optional<NSError> e) {
                                    result.done = true;
                                    result.value = std::move(v);
                                    result.error = std::move(e);
                                });
        EXPECT_TRUE(PumpUntil([&] { return result.done; })) << script;
        return result;
    }
};

}  // namespace plat::webkit_test
