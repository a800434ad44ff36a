// The support chat: the help desk's messaging widget in a web view, signed
// in with a messaging token from the user-center service when the user is
// signed in, the token kept fresh, and the page's two events (closed,
// unread count) handled here. Links that leave the widget open in the
// browser; files handed to the widget get ASCII-only aliases.
//
// The view shows one of three things: the progress indicator (while a page
// loads), the error view with its refresh button, or the web view once the
// widget has been opened. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/support/drop_web_view.h"
#include "app/support/zendesk_chat_page.h"
#include "appkit/ns_notification_center.h"
#include "appkit/ns_panels.h"
#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_timer.h"
#include "appkit/ns_window.h"
#include "webkit/wk_navigation_delegate.h"
#include "webkit/wk_user_content_controller.h"

namespace app {

class KaServerConnection;
class ZendeskChatRootView;

class ZendeskChatController : public plat::NSViewController,
                              public plat::WKNavigationDelegate,
                              public plat::WKUIDelegate,
                              public plat::WKScriptMessageHandler {
public:
    ZendeskChatController();
    ~ZendeskChatController() override;

    // The chat's root view: a plain view whose parts are laid out here.
    void loadView() override;
    // Starts the chat: the page for the user's state, the 2-second token
    // check and the reload on clock changes.
    void viewDidLoad() override;

    void loadAnonymousChat();
    void loadAuthenticatedChat();
    void checkTokenExpiry();
    void reloadChat();
    void refreshPressed(plat::NSObject* sender);
    void closeChat();

    void showError(const std::string& message);
    void showWebView();
    void showProgressIndicator();

    // The token the current page was built with.
    const std::optional<std::string>& currentToken() const { return m_currentToken; }
    // The service's clock minus the local one, from the last token's "iat".
    double timeOffset() const { return m_timeOffset; }
    // Made on first use.
    DropWebView* webView();
    plat::NSProgressIndicator* progressIndicator();
    const std::shared_ptr<plat::NSTimer>& regularCheckTimer() const { return m_regularCheckTimer; }
    // The message of the error view shown, if it is shown.
    std::optional<std::string> shownError() const { return m_shownError; }
    bool isWebViewShown() const;
    bool isProgressIndicatorShown() const;

    // The connection asked (the shared one unless set; for tests).
    void setConnection(KaServerConnection* connection) { m_connection = connection; }

    // Navigation.
    void didStartProvisionalNavigation(plat::WKWebView& webView) override;
    void didFinishNavigation(plat::WKWebView& webView) override;
    void didFailNavigation(plat::WKWebView& webView, const plat::NSError& error) override;
    void decidePolicyForNavigationAction(
        plat::WKWebView& webView, const plat::WKNavigationAction& action,
        std::function<void(plat::WKNavigationActionPolicy)> decisionHandler) override;

    // The page's file choice.
    void runOpenPanelWithParameters(
        plat::WKWebView& webView, const plat::WKOpenPanelParameters& parameters,
        std::function<void(std::optional<std::vector<std::string>>)> completionHandler) override;
    // Windows the page opens: never inside the chat.
    plat::WKWebView* createWebViewWithConfiguration(
        plat::WKWebView& webView, const plat::WKWebViewConfiguration& configuration,
        const plat::WKNavigationAction& action) override;

    // "closeHandler" and "unreadHandler".
    void userContentControllerDidReceiveScriptMessage(
        plat::WKUserContentController& controller, const plat::WKScriptMessage& message) override;

    // The decision for one address, without side effects: allowed in the
    // chat, handed to the workspace, or refused.
    enum class LinkPolicy { allow, openInWorkspace, refuse };
    static LinkPolicy policyForURL(const std::optional<std::string>& url);

    // For tests: the open panel is shown through this (null: a real one).
    using OpenPanelRunner =
        std::function<void(std::function<void(bool ok, std::vector<std::string> fileURLs)> done)>;
    void setOpenPanelRunner(OpenPanelRunner runner) { m_openPanelRunner = std::move(runner); }

    // The alias folder of this chat.
    const std::shared_ptr<ChatAliasFolder>& aliases() const { return m_aliases; }

private:
    friend class ZendeskChatRootView;
    KaServerConnection& connection();
    void loadChatForCurrentState();
    void loadPage(const std::string& page);
    void removeAllSubviews();
    void layoutSubviews();
    void rootViewWillGo();
    // Calls `work` on the main queue while the controller exists.
    void onMain(std::function<void(ZendeskChatController&)> work);

    std::shared_ptr<ZendeskChatController> m_self;  // weak references only
    std::shared_ptr<ChatAliasFolder> m_aliases = std::make_shared<ChatAliasFolder>();
    std::unique_ptr<DropWebView> m_webView;
    std::unique_ptr<plat::NSProgressIndicator> m_progressIndicator;
    ZendeskChatRootView* m_rootView = nullptr;
    plat::NSView* m_errorButton = nullptr;
    plat::NSView* m_errorImage = nullptr;
    plat::NSView* m_errorLabel = nullptr;
    std::optional<std::string> m_shownError;
    std::optional<std::string> m_currentToken;
    std::shared_ptr<plat::NSTimer> m_regularCheckTimer;
    double m_timeOffset = 0;
    plat::NSObserverToken m_clockObserver = 0;
    KaServerConnection* m_connection = nullptr;
    OpenPanelRunner m_openPanelRunner;
    std::unique_ptr<plat::NSOpenPanel> m_openPanel;
    uint64_t m_loadGeneration = 0;
};

}  // namespace app
