// WKWebView over Qt WebEngine: a view that shows a page from HTML text or an
// address, runs scripts in it, carries the page's script messages to the
// configuration's handlers and tells its delegates about navigations and
// new-window requests.
//
// Every view works in an off-the-record profile (no cookies, storage or
// cache on disk), whatever its configuration. https is trusted against the
// simulated Mac's /Library/Keychains/trusted.pem only, and when
// ORV_URL_ALLOW_HOSTS is set the page reaches no other hosts (as the URL
// session). Programs that link the view render in software and, as root,
// run the engine without its sandbox.
//
// Layouts name the class "WKWebView".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appkit/ns_pasteboard.h"
#include "appkit/ns_url_session.h"
#include "appkit/ns_view.h"
#include "simmac/json.h"
#include "webkit/wk_navigation_delegate.h"
#include "webkit/wk_user_content_controller.h"
#include "webkit/wk_web_view_configuration.h"

class QWebEngineView;

namespace plat {

class WKPage;
class WKDropFilter;

inline constexpr char WKErrorDomain[] = "WKErrorDomain";
inline constexpr int64_t WKErrorUnknown = 1;
inline constexpr int64_t WKErrorWebContentProcessTerminated = 2;
inline constexpr int64_t WKErrorWebViewInvalidated = 3;
inline constexpr int64_t WKErrorJavaScriptExceptionOccurred = 4;
inline constexpr int64_t WKErrorJavaScriptResultTypeIsUnsupported = 5;

class WKWebView : public NSView {
public:
    // A null configuration gets a fresh one.
    explicit WKWebView(NSRect frame = {},
                       std::shared_ptr<WKWebViewConfiguration> configuration = nullptr);
    ~WKWebView() override;

    std::shared_ptr<WKWebViewConfiguration> configuration() const { return m_configuration; }

    // Not owned; null clears.
    WKNavigationDelegate* navigationDelegate() const { return m_navigationDelegate; }
    void setNavigationDelegate(WKNavigationDelegate* delegate) { m_navigationDelegate = delegate; }
    WKUIDelegate* UIDelegate() const { return m_uiDelegate; }
    void setUIDelegate(WKUIDelegate* delegate) { m_uiDelegate = delegate; }

    // The page from HTML text. Without a base address relative references
    // resolve to nothing and the page has an origin of its own.
    void loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL);
    void loadRequest(const NSURLRequest& request);
    void reload();
    void stopLoading();
    // The address of the page shown (the base address of HTML text), if any.
    std::optional<std::string> URL() const;
    std::string title() const;
    bool isLoading() const { return m_loading; }

    // Runs the script in the page. The completion gets the script's value as
    // JSON (none for undefined), or an error in WKErrorDomain: a thrown
    // exception (WKErrorJavaScriptExceptionOccurred, with its message) or a
    // value JSON cannot hold (WKErrorJavaScriptResultTypeIsUnsupported).
    void evaluateJavaScript(
        const std::string& script,
        std::function<void(std::optional<json::Value>, std::optional<NSError>)> completion);

    // The size of the page's document, in points.
    NSSize documentSize() const;
    // The page's text, as a reader sees it (for tests).
    void pageText(std::function<void(std::string)> completion) const;
    // What loadHTMLString was last given (for tests).
    const std::string& lastLoadedHTML() const { return m_lastHTML; }

    // A drop of files on the view. The base hands the pasteboard, as the
    // override may have rewritten it, to the page; false when the page
    // takes nothing.
    virtual bool performDragOperation(NSDraggingInfo& info);

    // The engine's view (the widget of this view), for tests and the
    // window layer.
    QWebEngineView* webEngineView() const { return m_engineView; }

private:
    friend class WKPage;
    friend class WKDropFilter;
    void namesChanged();
    // The engine's widget that takes drags and drops.
    QWidget* dropTarget() const;

    std::shared_ptr<WKWebViewConfiguration> m_configuration;
    WKNavigationDelegate* m_navigationDelegate = nullptr;
    WKUIDelegate* m_uiDelegate = nullptr;
    QWebEngineView* m_engineView = nullptr;
    WKPage* m_page = nullptr;
    WKDropFilter* m_dropFilter = nullptr;
    std::shared_ptr<WKUserContentController> m_controller;
    int m_observerToken = 0;
    std::string m_lastHTML;
    bool m_loading = false;
};

// Makes "WKWebView" known to the layout loader (also done when the library
// is linked into a program that makes a web view).
void registerWebKitViewClasses();

}  // namespace plat
