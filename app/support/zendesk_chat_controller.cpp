/*
 * Runs the support chat in a web view and swaps the root view between a spinner, the chat and an
 * error with a refresh button. A load goes from loadChatForCurrentState to an anonymous page, or
 * through a chain of requests to a page with a token; when the page has finished, a script opens
 * the messenger and then the web view replaces the spinner. Asynchronous steps hold a weak pointer
 * to the controller, and those of a load also compare m_loadGeneration, so late answers are
 * dropped. A repeating timer and a clock observer start a new load when the token runs out or the
 * system time changes. Page links, file choices and script messages come back through the delegate
 * methods at the end.
 */
#include "app/support/zendesk_chat_controller.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>

#include "app/service/ka_server_connection.h"
#include "app/service/link_url.h"
#include "app/service/support_links.h"
#include "app/support/proxy_script_message_handler.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_button.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_panels.h"
#include "appkit/ns_system_clock.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_url_session.h"
#include "appkit/ns_workspace.h"
#include "cf/cf_error.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"
#include "webkit/wk_web_view.h"
#include "webkit/wk_web_view_configuration.h"

namespace app {

namespace {

// These three are in seconds: the timer's period, the wait between the end of the page load and
// the open script, and the limit for one request.
constexpr double kCheckInterval = 2.0;
constexpr double kOpenDelaySeconds = 3.0;
constexpr double kRequestTimeout = 60.0;
constexpr char kOpenScript[] = "zE('messenger', 'open');";
// AppKit's name of the standard refresh image.
constexpr char kRefreshImageName[] = "NSRefreshTemplate";
constexpr double kButtonSide = 32;
constexpr double kLabelGap = 20;
constexpr double kLabelMargin = 10;
constexpr double kSpinnerSide = 32;

// One line of standard output; the chat's lines never carry a token or
// a link.
void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Standard output may be buffered in blocks when it is not a terminal, so the line is pushed
    // out at once.
    std::fflush(stdout);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // The cast matters: tolower is undefined for negative values, which a plain char can hold
        // for bytes above 127.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A missing link, one that does not parse and one without a host all count as no web link. The
// scheme is compared in lower case, so "HTTPS" passes as well.
bool IsWebLink(const std::optional<std::string>& link) {
    if (!link) {
        return false;
    }
    const std::optional<LinkURL> url = LinkURL::parse(*link);
    if (!url || !url->hasAuthority() || url->host().empty()) {
        return false;
    }
    const std::string scheme = Lower(url->scheme());
    return scheme == "https" || scheme == "http";
}

}  // namespace

// The controller's root view: lays out what the controller put in it, and
// gives the web view and the spinner back before it goes (they belong to
// the controller).
class ZendeskChatRootView : public plat::NSView {
public:
    explicit ZendeskChatRootView(ZendeskChatController* owner)
        : plat::NSView(plat::NSMakeRect(0, 0, 480, 600)), m_owner(owner) {}
    // This body runs before the base class destructor, which is the last moment at which the
    // controller can take its two views out of the tree. Later they would be deleted here and once
    // more by their unique_ptr.
    ~ZendeskChatRootView() override {
        if (m_owner != nullptr) {
            m_owner->rootViewWillGo();
        }
    }
    void setFrameSize(plat::NSSize size) override {
        // The base call comes first because layoutSubviews reads the new bounds.
        plat::NSView::setFrameSize(size);
        if (m_owner != nullptr) {
            m_owner->layoutSubviews();
        }
    }
    // Called by the controller's destructor, so that a root view which outlives the controller
    // does not call into it on a resize or on its own destruction.
    void forgetOwner() { m_owner = nullptr; }

private:
    ZendeskChatController* m_owner;
};

// m_self has a deleter that does nothing: it does not own the controller and exists to hand out
// weak pointers. Locking one therefore tells whether the controller is still there but does not
// keep it alive.
ZendeskChatController::ZendeskChatController() : m_self(this, [](ZendeskChatController*) {}) {
    defineAction("refreshPressed:", [this](plat::NSObject* sender) { refreshPressed(sender); });
}

ZendeskChatController::~ZendeskChatController() {
    // Goes first, so that queued blocks, timer ticks and network answers that lock their weak
    // pointer from here on find nothing.
    m_self.reset();
    if (m_regularCheckTimer) {
        m_regularCheckTimer->invalidate();
    }
    if (m_clockObserver != 0) {
        plat::NSNotificationCenter::defaultCenter().removeObserver(m_clockObserver);
    }
    if (m_webView) {
        // The web view is told to forget this object before the members are torn down.
        m_webView->setNavigationDelegate(nullptr);
        m_webView->setUIDelegate(nullptr);
    }
    if (m_rootView != nullptr) {
        // The view must forget its owner before rootViewWillGo clears m_rootView, since afterwards
        // there is no pointer left to reach it by.
        m_rootView->forgetOwner();
        rootViewWillGo();
    }
}

KaServerConnection& ZendeskChatController::connection() {
    // A connection set in m_connection takes precedence over the shared one.
    return m_connection != nullptr ? *m_connection : KaServerConnection::shared();
}

// Queues the work even when the caller is already on the main queue, so it runs after the caller
// has returned. If the controller has gone by then, the work is dropped without notice.
void ZendeskChatController::onMain(std::function<void(ZendeskChatController&)> work) {
    std::weak_ptr<ZendeskChatController> weak = m_self;
    plat::dispatch_async(plat::dispatch_get_main_queue(), [weak, work = std::move(work)] {
        if (std::shared_ptr<ZendeskChatController> self = weak.lock()) {
            work(*self);
        }
    });
}

// ---- Views

void ZendeskChatController::loadView() {
    // m_rootView is a plain second pointer to the view given to setView; rootViewWillGo sets it
    // back to null when either side goes.
    m_rootView = new ZendeskChatRootView(this);
    setView(m_rootView);
}

// Made on first use and kept for the controller's lifetime, across reloads and while it is not in
// the view tree. m_aliases is shared with the web view and with the file chooser below, so both
// work on the same set of aliases.
DropWebView* ZendeskChatController::webView() {
    if (!m_webView) {
        auto configuration = std::make_shared<plat::WKWebViewConfiguration>();
        const std::shared_ptr<plat::WKUserContentController> content =
            configuration->userContentController();
        // The handlers get a proxy around a weak pointer, so the content controller does not hold
        // on to the chat controller.
        const std::weak_ptr<plat::WKScriptMessageHandler> weak = m_self;
        content->addScriptMessageHandler(std::make_shared<ProxyScriptMessageHandler>(weak),
                                         "closeHandler");
        content->addScriptMessageHandler(std::make_shared<ProxyScriptMessageHandler>(weak),
                                         "unreadHandler");
        m_webView = std::make_unique<DropWebView>(plat::NSRect{}, configuration, m_aliases);
    }
    return m_webView.get();
}

plat::NSProgressIndicator* ZendeskChatController::progressIndicator() {
    if (!m_progressIndicator) {
        m_progressIndicator = std::make_unique<plat::NSProgressIndicator>(
            plat::NSMakeRect(0, 0, kSpinnerSide, kSpinnerSide));
        m_progressIndicator->setStyle(plat::NSProgressIndicatorStyle::spinning);
        m_progressIndicator->setIndeterminate(true);
        // The animation is started once; taking the spinner out of the tree and putting it back
        // does not touch it.
        m_progressIndicator->startAnimation(nullptr);
    }
    return m_progressIndicator.get();
}

// Having a web view is not the same as showing it: during a load it exists outside the root view,
// so its superview is what counts.
bool ZendeskChatController::isWebViewShown() const {
    return m_webView && m_rootView != nullptr && m_webView->superview() == m_rootView;
}

bool ZendeskChatController::isProgressIndicatorShown() const {
    return m_progressIndicator && m_rootView != nullptr &&
           m_progressIndicator->superview() == m_rootView;
}

void ZendeskChatController::rootViewWillGo() {
    // The view is about to delete its subviews: the two kept here stay.
    if (m_webView) {
        m_webView->removeFromSuperview();
    }
    if (m_progressIndicator) {
        m_progressIndicator->removeFromSuperview();
    }
    // The error views stay in the tree and are deleted with it, so only the pointers to them are
    // cleared.
    m_errorButton = m_errorImage = m_errorLabel = nullptr;
    m_rootView = nullptr;
}

void ZendeskChatController::removeAllSubviews() {
    m_shownError.reset();
    plat::NSView* root = view();
    // A copy of the list, because removing a view changes the list that the root keeps.
    const std::vector<plat::NSView*> subviews = root->subviews();
    for (plat::NSView* subview : subviews) {
        subview->removeFromSuperview();
        // The spinner and the web view belong to their unique_ptr members and are merely detached.
        // Whatever else is in the root, such as the three error views, has no other owner and is
        // deleted.
        if (subview != m_webView.get() && subview != m_progressIndicator.get()) {
            delete subview;
        }
    }
    m_errorButton = m_errorImage = m_errorLabel = nullptr;
}

// Places whatever is present and skips the rest, so it can run at any stage. With the initial 480
// by 600 bounds, the spinner and the refresh button both start at 224, 284, and the error label at
// y 336, which is 284 + 32 + 20.
void ZendeskChatController::layoutSubviews() {
    if (m_rootView == nullptr) {
        return;
    }
    const plat::NSRect bounds = m_rootView->bounds();
    const double midX = bounds.size.width / 2;
    const double midY = bounds.size.height / 2;
    if (isProgressIndicatorShown()) {
        m_progressIndicator->setFrame(plat::NSMakeRect(
            midX - kSpinnerSide / 2, midY - kSpinnerSide / 2, kSpinnerSide, kSpinnerSide));
    }
    if (isWebViewShown()) {
        m_webView->setFrame(bounds);
    }
    const plat::NSRect button =
        plat::NSMakeRect(midX - kButtonSide / 2, midY - kButtonSide / 2, kButtonSide, kButtonSide);
    if (m_errorImage != nullptr) {
        m_errorImage->setFrame(button);
    }
    if (m_errorButton != nullptr) {
        m_errorButton->setFrame(button);
    }
    if (auto* label = dynamic_cast<plat::NSTextField*>(m_errorLabel)) {
        // Centred on the button, at least the margin from either edge.
        const double room = std::max(0.0, bounds.size.width - 2 * kLabelMargin);
        // The natural width is measured first and then limited to the room, 460 in a view 480
        // wide. The height is asked for afterwards, because a narrower label wraps to more lines.
        label->sizeToFit();
        const double width = std::min(label->frame().size.width, room);
        const double height = label->heightForWidth(width);
        label->setFrame(plat::NSMakeRect(
            midX - width / 2, button.origin.y + button.size.height + kLabelGap, width, height));
    }
}

void ZendeskChatController::showProgressIndicator() {
    removeAllSubviews();
    view()->addSubview(progressIndicator());
    layoutSubviews();
}

// Called once the open script has succeeded, so the user sees the spinner until then.
void ZendeskChatController::showWebView() {
    removeAllSubviews();
    view()->addSubview(webView());
    layoutSubviews();
}

// Replaces the contents with the refresh image, a clickable button over it and the message in red.
// The message may be empty, as some failures have no text to show; the button is there all the
// same.
void ZendeskChatController::showError(const std::string& message) {
    onMain([message](ZendeskChatController& self) {
        Say("Support chat loading error: " + message);
        self.removeAllSubviews();
        // Set after removeAllSubviews, which clears it.
        self.m_shownError = message;
        const std::shared_ptr<plat::NSImage> image = plat::NSImage::imageNamed(kRefreshImageName);
        if (!image) {
            return;
        }
        plat::NSView* root = self.view();
        auto picture =
            std::make_unique<plat::NSImageView>(plat::NSMakeRect(0, 0, kButtonSide, kButtonSide));
        picture->setImage(image);
        // The member keeps a borrowed pointer for the layout, taken before release passes
        // ownership to the root view. The button and the label below go the same way.
        self.m_errorImage = picture.get();
        root->addSubview(picture.release());
        // Over the picture, so that it takes the clicks.
        auto button =
            std::make_unique<plat::NSButton>(plat::NSMakeRect(0, 0, kButtonSide, kButtonSide));
        button->setTitle("");
        button->setBordered(false);
        button->setTarget(&self);
        button->setAction("refreshPressed:");
        button->setAccessibilityLabel(plat::NSLocalizedString("Refresh"));
        self.m_errorButton = button.get();
        root->addSubview(button.release());
        std::unique_ptr<plat::NSTextField> label =
            plat::NSTextField::wrappingLabelWithString(message);
        label->setTextColor(plat::NSColor::colorWithCalibratedRed(1, 0, 0, 1));
        label->setAlignment(plat::NSTextAlignment::center);
        self.m_errorLabel = label.get();
        root->addSubview(label.release());
        self.layoutSubviews();
    });
}

// ---- Start and loading

void ZendeskChatController::viewDidLoad() {
    plat::NSViewController::viewDidLoad();
    // The spinner goes up before the load starts, since a load can report an error, and the error
    // view has to come after the spinner.
    m_currentToken.reset();
    showProgressIndicator();
    loadChatForCurrentState();

    std::weak_ptr<ZendeskChatController> weak = m_self;
    m_regularCheckTimer =
        plat::NSTimer::timerWithTimeInterval(kCheckInterval, true, [weak](plat::NSTimer&) {
            if (std::shared_ptr<ZendeskChatController> self = weak.lock()) {
                self->checkTokenExpiry();
            }
        });
    // The common modes let the timer fire also while the run loop is in a tracking or modal mode,
    // for instance under an open menu.
    plat::NSRunLoop::mainRunLoop().addTimer(m_regularCheckTimer, plat::NSRunLoopCommonModes);

    plat::NSSystemClockStartWatching();
    // The expiry check relies on an offset measured against the local clock. When that clock is
    // changed the offset no longer holds, so a new load fetches a token and measures it again.
    m_clockObserver = plat::NSNotificationCenter::defaultCenter().addObserverForName(
        plat::NSSystemClockDidChangeNotification, nullptr, plat::dispatch_get_main_queue(),
        [weak](const plat::NSNotification&) {
            if (std::shared_ptr<ZendeskChatController> self = weak.lock()) {
                self->reloadChat();
            }
        });
}

void ZendeskChatController::loadChatForCurrentState() {
    // A load started before this one answers nothing any more.
    ++m_loadGeneration;
    if (connection().isSignedIn()) {
        loadAuthenticatedChat();
    } else {
        loadAnonymousChat();
    }
}

void ZendeskChatController::loadPage(const std::string& page) {
    DropWebView* view = webView();
    // The delegates are set before the load begins, so that its first navigation already reaches
    // the policy and the progress callbacks.
    view->setUIDelegate(this);
    view->setNavigationDelegate(this);
    view->loadHTMLString(page, widgetScriptURL());
}

void ZendeskChatController::loadAnonymousChat() {
    const uint64_t generation = m_loadGeneration;
    onMain([generation](ZendeskChatController& self) {
        // The block was queued, so another load may have begun in the meantime; without this check
        // both would write their page into the same web view.
        if (self.m_loadGeneration != generation) {
            return;
        }
        if (widgetScriptURL().empty()) {
            self.showError(plat::NSLocalizedString("The support chat is not set up."));
            return;
        }
        self.loadPage(*chatPage(std::nullopt));
    });
}

// The order of events is a HEAD request for the widget script, the sign-on link, a GET of that
// link, the messaging token and finally the page. The lambdas stand in the reverse order, because
// each one captures the step that follows it.
void ZendeskChatController::loadAuthenticatedChat() {
    const std::string script = widgetScriptURL();
    if (script.empty()) {
        showError(plat::NSLocalizedString("The support chat is not set up."));
        return;
    }
    // Each step runs on the main queue once the one before has answered,
    // while the controller exists and no later load has started.
    std::weak_ptr<ZendeskChatController> weak = m_self;
    const uint64_t generation = m_loadGeneration;
    // Gives the controller while this load is the latest, otherwise null. Each step asks again,
    // because a reload or the end of the controller can fall between any two answers.
    auto current = [weak, generation]() -> std::shared_ptr<ZendeskChatController> {
        std::shared_ptr<ZendeskChatController> self = weak.lock();
        return self && self->m_loadGeneration == generation ? self : nullptr;
    };
    auto fail = [current](std::string message) {
        if (std::shared_ptr<ZendeskChatController> self = current()) {
            self->showError(message);
        }
    };

    auto useToken = [current, fail](std::optional<std::string> token, KaError error) {
        std::shared_ptr<ZendeskChatController> self = current();
        if (!self) {
            return;
        }
        if (error) {
            fail(kaErrorDescription(error));
            return;
        }
        // No error but no token either: the load ends with an empty message, which leaves just the
        // refresh button.
        if (!token || token->empty()) {
            fail(std::string());
            return;
        }
        // Only a text of the token's shape goes into the page.
        const std::optional<std::string> page = chatPage(*token);
        if (!page) {
            fail(plat::NSLocalizedString("The support chat could not sign you in."));
            return;
        }
        // Stored after the page was accepted, so the expiry check does not work with a token that
        // was turned down.
        self->m_currentToken = *token;
        if (std::optional<double> iat = jwtNumericClaim(*token, "iat")) {
            // The issue time stands for the server's clock. If iat is 1000 while the local clock
            // says 940, the offset is 60, and it is added to local time in checkTokenExpiry. A
            // token without iat leaves the previous offset in place.
            self->m_timeOffset = *iat - plat::NSDateNowSince1970();
        }
        self->loadPage(*page);
    };

    auto followLink = [current, fail, useToken](std::optional<std::string> link, KaError error) {
        std::shared_ptr<ZendeskChatController> self = current();
        if (!self) {
            return;
        }
        if (error) {
            fail(kaErrorDescription(error));
            return;
        }
        if (!IsWebLink(link)) {
            fail(plat::NSLocalizedString("Unable to acquire the help center link."));
            return;
        }
        plat::NSURLRequest get(*link, plat::NSURLRequestCachePolicy::UseProtocolCachePolicy,
                               kRequestTimeout);
        plat::NSURLSession::sharedSession()
            ->dataTaskWithRequest(
                get,
                [current, fail, useToken](const std::string&, std::shared_ptr<plat::NSURLResponse>,
                                          std::optional<plat::NSError> loadError) {
                    // The completion may arrive on another thread, while the generation and the
                    // views belong to the main queue. The body and the status of this answer are
                    // not looked at; a load error alone ends the chain here.
                    plat::dispatch_async(plat::dispatch_get_main_queue(), [=] {
                        std::shared_ptr<ZendeskChatController> self = current();
                        if (!self) {
                            return;
                        }
                        if (loadError) {
                            fail(loadError->localizedDescription);
                            return;
                        }
                        self->connection().getZendeskMessagingToken(Zendesk::messagingKeyId(),
                                                                    useToken);
                    });
                })
            ->resume();
    };

    plat::NSURLRequest probe(script, plat::NSURLRequestCachePolicy::UseProtocolCachePolicy,
                             kRequestTimeout);
    // HEAD asks for the headers alone, enough to learn whether the script can be reached before
    // any sign-on is attempted.
    probe.setHTTPMethod("HEAD");
    plat::NSURLSession::sharedSession()
        ->dataTaskWithRequest(
            probe,
            [current, fail, followLink](const std::string&,
                                        std::shared_ptr<plat::NSURLResponse> response,
                                        std::optional<plat::NSError> error) {
                plat::dispatch_async(plat::dispatch_get_main_queue(), [=] {
                    std::shared_ptr<ZendeskChatController> self = current();
                    if (!self) {
                        return;
                    }
                    if (error) {
                        fail(error->localizedDescription);
                        return;
                    }
                    const auto* http = dynamic_cast<const plat::NSHTTPURLResponse*>(response.get());
                    // An answer that is not HTTP fails like a status outside 200 to 299. A 404
                    // therefore ends the load with an empty message.
                    if (http == nullptr || http->statusCode() < 200 || http->statusCode() > 299) {
                        fail(std::string());
                        return;
                    }
                    self->connection().getZendeskSsoLink(followLink);
                });
            })
        ->resume();
}

void ZendeskChatController::checkTokenExpiry() {
    if (!connection().isSignedIn()) {
        closeChat();
        return;
    }
    // There is no token while a load is under way or after one has failed, so the timer leaves
    // both cases alone.
    if (!m_currentToken) {
        return;
    }
    const std::optional<double> exp = jwtNumericClaim(*m_currentToken, "exp");
    // A token without a readable expiry is kept until something else causes a reload.
    if (!exp) {
        return;
    }
    // Compares in server time: with an offset of 60 and an expiry of 1300, the token counts as
    // expired once the local clock passes 1240.
    if (plat::NSDateNowSince1970() + m_timeOffset > *exp) {
        // Clearing the token keeps the next ticks, two seconds apart, from starting yet another
        // load before the new token arrives.
        m_currentToken.reset();
        showProgressIndicator();
        loadChatForCurrentState();
    }
}

// Shared by the refresh button and the clock observer. It may be called during a load: the new
// generation makes the older one's remaining steps return early.
void ZendeskChatController::reloadChat() {
    m_currentToken.reset();
    showProgressIndicator();
    loadChatForCurrentState();
}

void ZendeskChatController::refreshPressed(plat::NSObject*) {
    reloadChat();
}

void ZendeskChatController::closeChat() {
    if (m_regularCheckTimer) {
        m_regularCheckTimer->invalidate();
        m_regularCheckTimer.reset();
    }
    // Asked first so that closing does not create a view merely to look for its window.
    if (!isViewLoaded()) {
        return;
    }
    plat::NSWindow* window = view()->window();
    if (window == nullptr) {
        return;
    }
    // A window shown as a sheet is ended through its parent before it is closed.
    if (plat::NSWindow* parent = window->sheetParent()) {
        parent->endSheet(window);
    }
    window->close();
}

// ---- Page loading

void ZendeskChatController::didStartProvisionalNavigation(plat::WKWebView&) {
    Say("Started the support chat loading.");
}

void ZendeskChatController::didFailNavigation(plat::WKWebView&, const plat::NSError& error) {
    Say("Failed to load the support chat.");
    showError(error.localizedDescription);
}

// A finished page is not shown yet. After three seconds the open script runs, and its result
// decides between the web view and an error, so the spinner stays for the whole wait.
void ZendeskChatController::didFinishNavigation(plat::WKWebView&) {
    Say("The support chat has been loaded");
    std::weak_ptr<ZendeskChatController> weak = m_self;
    const uint64_t generation = m_loadGeneration;
    auto current = [weak, generation]() -> std::shared_ptr<ZendeskChatController> {
        std::shared_ptr<ZendeskChatController> self = weak.lock();
        return self && self->m_loadGeneration == generation ? self : nullptr;
    };
    plat::dispatch_after(
        plat::dispatch_time(plat::DISPATCH_TIME_NOW,
                            int64_t(kOpenDelaySeconds * double(plat::NSEC_PER_SEC))),
        plat::dispatch_get_main_queue(), [current] {
            std::shared_ptr<ZendeskChatController> self = current();
            if (!self) {
                return;
            }
            self->webView()->evaluateJavaScript(
                kOpenScript,
                [current](std::optional<plat::json::Value>, std::optional<plat::NSError> error) {
                    std::shared_ptr<ZendeskChatController> self = current();
                    // The script answers later still, so the load is checked a second time before
                    // the views change.
                    if (!self) {
                        return;
                    }
                    if (error) {
                        self->showError(error->localizedDescription);
                    } else {
                        self->showWebView();
                    }
                });
        });
}

// Sorts a link into three outcomes. An action without a URL is allowed and text that does not
// parse is refused. A web address stays in the chat if isWidgetURL accepts it and otherwise opens
// outside.
ZendeskChatController::LinkPolicy ZendeskChatController::policyForURL(
    const std::optional<std::string>& url) {
    if (!url) {
        return LinkPolicy::allow;
    }
    const std::optional<LinkURL> parsed = LinkURL::parse(*url);
    if (!parsed) {
        return LinkPolicy::refuse;
    }
    const std::string scheme = Lower(parsed->scheme());
    if (scheme == "https" || scheme == "http") {
        return isWidgetURL(*url) ? LinkPolicy::allow : LinkPolicy::openInWorkspace;
    }
    // The page's own documents (frames the widget writes itself).
    if (scheme == "about" || scheme == "data" || scheme == "blob") {
        return LinkPolicy::allow;
    }
    // Neither scripts from a link nor the user's own files.
    if (scheme == "javascript" || scheme == "file") {
        return LinkPolicy::refuse;
    }
    // mailto:, tel: and the like belong to the programs that handle them.
    return LinkPolicy::openInWorkspace;
}

void ZendeskChatController::decidePolicyForNavigationAction(
    plat::WKWebView&, const plat::WKNavigationAction& action,
    std::function<void(plat::WKNavigationActionPolicy)> decisionHandler) {
    switch (policyForURL(action.url())) {
        case LinkPolicy::allow:
            decisionHandler(plat::WKNavigationActionPolicy::allow);
            return;
        case LinkPolicy::openInWorkspace:
            // The dereference holds because policyForURL answers allow for a missing URL, so this
            // case implies that there is one. The navigation is then cancelled, which leaves the
            // chat page where it is.
            plat::NSWorkspace::sharedWorkspace().openURL(*action.url());
            decisionHandler(plat::WKNavigationActionPolicy::cancel);
            return;
        case LinkPolicy::refuse:
            decisionHandler(plat::WKNavigationActionPolicy::cancel);
            return;
    }
}

plat::WKWebView* ZendeskChatController::createWebViewWithConfiguration(
    plat::WKWebView&, const plat::WKWebViewConfiguration&, const plat::WKNavigationAction&) {
    // The policy has handed the address over already.
    return nullptr;
}

// ---- Files

void ZendeskChatController::runOpenPanelWithParameters(
    plat::WKWebView&, const plat::WKOpenPanelParameters&,
    std::function<void(std::optional<std::vector<std::string>>)> completionHandler) {
    std::weak_ptr<ZendeskChatController> weak = m_self;
    // Takes the panel's result and calls the completion handler exactly once on each path. It
    // passes nullopt when the user cancelled, when the controller has gone or when no file is
    // left, so the page does not wait for an answer.
    auto answer = [weak, completionHandler](bool ok, std::vector<std::string> chosen) {
        std::shared_ptr<ZendeskChatController> self = weak.lock();
        if (!self || !ok) {
            completionHandler(std::nullopt);
            return;
        }
        std::vector<std::string> safe;
        for (const std::string& url : chosen) {
            // A file for which no alias can be made is left out and the others still go through:
            // three chosen with one failing gives two.
            if (std::optional<std::string> alias = asciiSafeFileURL(url, *self->m_aliases)) {
                safe.push_back(*alias);
            }
        }
        if (safe.empty()) {
            completionHandler(std::nullopt);
        } else {
            completionHandler(std::move(safe));
        }
    };
    // A runner, if set, stands in for the panel and reports through the same answer function.
    if (m_openPanelRunner) {
        m_openPanelRunner(answer);
        return;
    }
    // A panel that still has a dialog is on screen; replacing m_openPanel now would drop the one
    // whose raw pointer its finish callback uses.
    if (m_openPanel && m_openPanel->dialog() != nullptr) {
        completionHandler(std::nullopt);  // one panel at a time
        return;
    }
    // Files only, several at once, whatever the page asked for. The panel
    // is kept here until the next one.
    m_openPanel = plat::NSOpenPanel::openPanel();
    plat::NSOpenPanel* panel = m_openPanel.get();
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(true);
    auto finish = [panel, answer](plat::NSModalResponse response) {
        std::vector<std::string> urls;
        for (const std::string& path : panel->paths()) {
            // The panel returns paths while the answer function expects file URLs, so they are
            // converted here.
            urls.push_back(fileURLFromPath(path));
        }
        answer(response == plat::NSModalResponseOK, std::move(urls));
    };
    plat::NSWindow* window = isViewLoaded() ? view()->window() : nullptr;
    // With a window the panel is a sheet and finish is called later; without one runModal blocks,
    // and finish runs before this method returns.
    if (window != nullptr) {
        panel->beginSheetModalForWindow(window, finish);
    } else {
        finish(panel->runModal());
    }
}

// ---- Script messages

void ZendeskChatController::userContentControllerDidReceiveScriptMessage(
    plat::WKUserContentController&, const plat::WKScriptMessage& message) {
    if (message.name == "closeHandler") {
        closeChat();
        return;
    }
    if (message.name == "unreadHandler") {
        plat::NSApplication* app = plat::NSApplication::sharedApplication();
        // A positive whole number becomes the dock badge and asks for attention, so 3 shows "3".
        // Zero, a negative number or a body of another type clears the badge.
        if (message.body.IsInteger() && message.body.AsInteger() > 0) {
            app->dockTile().setBadgeLabel(std::to_string(message.body.AsInteger()));
            app->requestUserAttention(plat::NSRequestUserAttentionType::informational);
        } else {
            app->dockTile().setBadgeLabel(std::string());
        }
    }
}

}  // namespace app
