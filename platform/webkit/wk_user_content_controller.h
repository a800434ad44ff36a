// Script messages: what a page posts with
//   window.webkit.messageHandlers.<name>.postMessage(value)
// reaches the handler registered under that name, on the main thread, with
// the posted value as JSON ("", 3, "x", {...}; undefined and functions as
// null). Posts made before the page's channel to the application is up are
// queued in the page and delivered in order once it is.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simmac/json.h"

namespace plat {

class WKUserContentController;
class WKWebView;

struct WKScriptMessage {
    std::string name;
    json::Value body;
    // The view whose page posted it (null once that view is gone).
    WKWebView* webView = nullptr;
};

class WKScriptMessageHandler {
public:
    virtual ~WKScriptMessageHandler() = default;
    virtual void userContentControllerDidReceiveScriptMessage(WKUserContentController& controller,
                                                              const WKScriptMessage& message) = 0;
};

// The message handlers of the pages of the views that share it. Handlers
// are held strongly, as the platform's are: a handler that must not keep
// its owner alive goes through a weak proxy.
class WKUserContentController {
public:
    WKUserContentController() = default;
    WKUserContentController(const WKUserContentController&) = delete;
    WKUserContentController& operator=(const WKUserContentController&) = delete;

    // False (and nothing changes) for an empty name, a null handler or a
    // name that already has a handler.
    bool addScriptMessageHandler(std::shared_ptr<WKScriptMessageHandler> handler,
                                 const std::string& name);
    void removeScriptMessageHandlerForName(const std::string& name);
    void removeAllScriptMessageHandlers();

    std::vector<std::string> handlerNames() const;
    std::shared_ptr<WKScriptMessageHandler> handlerForName(const std::string& name) const;

    // Hands a message to its handler; false when the name has none.
    bool deliver(const WKScriptMessage& message);

    // Told when the names change (the views bring their pages up to date).
    using Observer = std::function<void()>;
    int addObserver(Observer observer);
    void removeObserver(int token);

private:
    void changed();
    std::map<std::string, std::shared_ptr<WKScriptMessageHandler>> m_handlers;
    std::map<int, Observer> m_observers;
    int m_nextToken = 1;
};

}  // namespace plat
