/*
 * Turns what the engine reports about one page into calls on the view's delegates. The engine
 * wants its navigation answer at once, so when a delegate allows one later, the load is started
 * again and a one-time mark lets the repeat through unasked. Script messages come from the shim
 * over the web channel to the bridge object, then through deliverMessage to the view's content
 * controller. The owner pointer becomes null when the view detaches, so callbacks test it first,
 * and some test it again after a delegate has run.
 */
#include "webkit/wk_page.h"

#include <QEventLoop>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "appkit/appkit_internal.h"
#include "appkit/ns_url_session.h"
#include "webkit/wk_engine.h"
#include "webkit/wk_web_view.h"

namespace plat {

namespace {

// Used both to register the bridge and in the shim, which looks it up in channel.objects; the two
// must agree.
constexpr char kBridgeName[] = "orvScriptBridge";
// The name under which installShim finds its earlier copy to remove.
constexpr char kShimName[] = "orv-webkit-message-handlers";

// Typed addresses, redirects and other kinds without a counterpart become other; formResubmitted
// is never produced here.
WKNavigationType ToNavigationType(QWebEnginePage::NavigationType type) {
    switch (type) {
        case QWebEnginePage::NavigationTypeLinkClicked:
            return WKNavigationType::linkActivated;
        case QWebEnginePage::NavigationTypeFormSubmitted:
            return WKNavigationType::formSubmitted;
        case QWebEnginePage::NavigationTypeBackForward:
            return WKNavigationType::backForward;
        case QWebEnginePage::NavigationTypeReload:
            return WKNavigationType::reload;
        default:
            return WKNavigationType::other;
    }
}

// The engine's network error numbers as the URL loading system's.
int64_t ToURLErrorCode(int code) {
    switch (code) {
        case -3:  // aborted
            return NSURLErrorCancelled;
        case -6:  // file not found
            return NSURLErrorFileDoesNotExist;
        case -7:  // timed out
        case -118:
            return NSURLErrorTimedOut;
        case -100:  // connection closed
        case -101:  // reset
            return NSURLErrorNetworkConnectionLost;
        case -105:  // name not resolved
            return NSURLErrorCannotFindHost;
        case -20:   // blocked by client (the allow list)
        case -102:  // refused
        case -104:
            return NSURLErrorCannotConnectToHost;
        case -300:  // invalid URL
            return NSURLErrorBadURL;
        case -301:  // unknown scheme
            return NSURLErrorUnsupportedURL;
        default:
            // The engine keeps -200 to -299 for certificate errors, so -201 becomes
            // NSURLErrorServerCertificateUntrusted without a case of its own.
            if (code <= -200 && code > -300) {
                return NSURLErrorServerCertificateUntrusted;
            }
            return NSURLErrorUnknown;
    }
}

}  // namespace

// The bridge is a child of the page, so its plain pointer to the page does not outlive it.
WKScriptBridge::WKScriptBridge(WKPage* page) : QObject(page), m_page(page) {}

void WKScriptBridge::post(const QString& name, const QString& json) {
    m_page->deliverMessage(name, json);
}

WKPage::WKPage(WKWebView* owner, QWebEngineProfile* profile)
    : QWebEnginePage(profile), m_owner(owner) {
    m_bridge = new WKScriptBridge(this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(kBridgeName, m_bridge);
    // The channel's transport object appears only in the world named here. It must be the world
    // the shim runs in, or the shim would never connect.
    setWebChannel(m_channel, QWebEngineScript::MainWorld);
    installShim();

    connect(this, &QWebEnginePage::loadingChanged, this, &WKPage::onLoadingChanged);
    connect(this, &QWebEnginePage::newWindowRequested, this, &WKPage::onNewWindowRequested);
    connect(this, &QWebEnginePage::contentsSizeChanged, this, [this](const QSizeF&) {
        // Review pictures show the page as it now is.
        appkit_internal::InspectSoon();
        if (m_owner && m_owner->navigationDelegate()) {
            m_owner->navigationDelegate()->didFinishLoadingResource(*m_owner);
        }
    });
    connect(this, &QWebEnginePage::certificateError, this,
            [](const QWebEngineCertificateError& error) {
                // The signal passes a const error, but answering needs a mutable one. Copies share
                // their state, so the answer given on the copy counts for the original.
                QWebEngineCertificateError answer = error;
                // An error the engine does not let anyone override is rejected without looking at
                // the chain. Otherwise the chain must verify against the simulated Mac's
                // certificates for the URL's host.
                if (answer.isOverridable() &&
                    wk::ChainTrusted(answer.certificateChain(), answer.url().host())) {
                    answer.acceptCertificate();
                } else {
                    answer.rejectCertificate();
                }
            });
}

WKPage::~WKPage() = default;

// Puts the current handler names into the script that runs at the start of the next documents. A
// document already open does not change; updateNames sees to that one.
void WKPage::installShim() {
    QWebEngineScriptCollection& collection = scripts();
    // Without the removal both copies would run, and the first would win, because the shim returns
    // when window.webkit.messageHandlers exists. The loop walks the list find() returned, so
    // removing from the collection is no problem.
    for (const QWebEngineScript& old : collection.find(kShimName)) {
        collection.remove(old);
    }
    std::vector<std::string> names;
    if (m_owner) {
        if (auto controller = m_owner->m_controller) {
            names = controller->handlerNames();
        }
    }
    QWebEngineScript script;
    script.setName(kShimName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    // Handlers exist in the main frame only; a frame inside the page gets no window.webkit from
    // this script.
    script.setRunsOnSubFrames(false);
    script.setSourceCode(wk::MessageShimScript(names, kBridgeName));
    collection.insert(script);
}

// Works on two places: the stored script for documents to come, and the open document through
// __setNames. Running the shim again in the open document would do nothing, as it stops when it
// finds itself there.
void WKPage::updateNames() {
    installShim();
    std::vector<std::string> names;
    if (m_owner && m_owner->m_controller) {
        names = m_owner->m_controller->handlerNames();
    }
    runJavaScript(wk::UpdateNamesScript(names), QWebEngineScript::MainWorld);
}

void WKPage::deliverMessage(const QString& name, const QString& json) {
    if (!m_owner || !m_owner->m_controller) {
        return;
    }
    std::string error;
    std::optional<json::Value> wrapped = json::Parse(json.toStdString(), &error);
    WKScriptMessage message;
    message.name = name.toStdString();
    message.webView = m_owner;
    // The shim wraps each value as {"v": value}, so a post of 5 arrives as {"v":5} and the body
    // becomes 5. Without a "v" the body keeps its default.
    if (wrapped && wrapped->IsObject()) {
        if (const json::Value* body = wrapped->Find("v")) {
            message.body = *body;
        }
    } else {
        // Deeper than the reader takes: the body is dropped, not the message.
        std::fprintf(stderr, "WKWebView: message body for \"%s\" not readable: %s\n",
                     message.name.c_str(), error.c_str());
    }
    // Held for the call: the handler may release the view's configuration.
    std::shared_ptr<WKUserContentController> controller = m_owner->m_controller;
    controller->deliver(message);
}

void WKPage::loadHTML(const QString& html, const std::optional<QUrl>& base) {
    // setHtml makes the engine navigate to a data: URL. The flag, text and base are stored before
    // the call so that acceptNavigationRequest can recognise that navigation, and can start it
    // again after a late answer.
    m_htmlPending = true;
    m_html = html;
    m_htmlBase = base;
    setHtml(html, base.value_or(QUrl()));
}

// True lets the navigation go on, false drops it. A detached page refuses, a repeat approved
// earlier passes once, and without a delegate the rest is allowed; otherwise the delegate decides,
// now or later.
bool WKPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (!m_owner) {
        return false;
    }
    std::optional<std::string> shown;
    bool isHTML = false;
    if (isMainFrame && m_htmlPending && url.scheme() == "data") {
        // The HTML text's navigation: its base address, as the platform shows it.
        isHTML = true;
        // Cleared at the first match, so a later data: navigation is reported with its own address
        // and not with the HTML's base.
        m_htmlPending = false;
        shown = m_htmlBase ? m_htmlBase->toString(QUrl::FullyEncoded).toStdString()
                           : std::string("about:blank");
    } else if (!url.isEmpty()) {
        shown = url.toString(QUrl::FullyEncoded).toStdString();
    }
    // The mark serves one navigation. If it stayed set, the next loadHTML would skip the delegate.
    if (isHTML && m_htmlApproved) {
        m_htmlApproved = false;
        return true;
    }
    // Lets through the repeat that a late allow started, recognised by its exact URL. The mark is
    // cleared so that a later visit to the same address is asked about again.
    if (isMainFrame && !m_approved.isEmpty() && url == m_approved) {
        m_approved.clear();
        return true;
    }
    WKNavigationDelegate* delegate = m_owner->navigationDelegate();
    if (delegate == nullptr) {
        return true;
    }
    struct Decision {
        bool decided = false;
        bool asked = true;  // still inside the engine's question
        WKNavigationActionPolicy policy = WKNavigationActionPolicy::cancel;
    };
    // Shared with the handler, because the delegate may keep the handler after this call has
    // returned.
    auto decision = std::make_shared<Decision>();
    // Becomes null when the page is deleted, so a late answer finds out that there is nothing left
    // to load.
    QPointer<WKPage> self(this);
    const QUrl wanted = url;
    // Copies, since another loadHTML may replace the members before the delegate answers.
    const QString html = m_html;
    const std::optional<QUrl> base = m_htmlBase;
    WKNavigationAction action(shown, false, isMainFrame, ToNavigationType(type));
    delegate->decidePolicyForNavigationAction(
        *m_owner, action,
        [decision, self, wanted, isMainFrame, isHTML, html, base](WKNavigationActionPolicy policy) {
            if (decision->decided) {
                return;  // answered once
            }
            decision->decided = true;
            decision->policy = policy;
            // An answer given during the question is only recorded, and the return below passes it
            // on. A late allow restarts the load: the first request for a URL has already got
            // false, load(wanted) asks again, and the m_approved test returns true. A subframe's
            // late allow restarts nothing, because load() acts on the main frame.
            if (decision->asked || !self || policy != WKNavigationActionPolicy::allow ||
                !isMainFrame) {
                return;
            }
            // Allowed after the engine's question: start it again.
            if (isHTML) {
                // Both marks are set before setHtml: the first identifies the data: navigation,
                // the second lets it pass without a second question.
                self->m_htmlPending = true;
                self->m_htmlApproved = true;
                self->setHtml(html, base.value_or(QUrl()));
            } else {
                self->m_approved = wanted;
                self->load(wanted);
            }
        });
    // From here on an answer counts as late. While there is none the engine gets false, which
    // drops this attempt.
    decision->asked = false;
    if (!decision->decided) {
        return false;
    }
    return decision->policy == WKNavigationActionPolicy::allow;
}

QWebEnginePage* WKPage::createWindow(WebWindowType) {
    // New windows go through newWindowRequested only.
    return nullptr;
}

void WKPage::onNewWindowRequested(QWebEngineNewWindowRequest& request) {
    if (!m_owner) {
        return;
    }
    const QUrl url = request.requestedUrl();
    std::optional<std::string> shown;
    if (!url.isEmpty()) {
        shown = url.toString(QUrl::FullyEncoded).toStdString();
    }
    // The request would fill a window of its own, so it is described as a main-frame navigation.
    WKNavigationAction action(
        shown, true, true,
        request.isUserInitiated() ? WKNavigationType::linkActivated : WKNavigationType::other);
    // The policy first, as the platform asks it; only an answer given at
    // once counts (the engine's request ends with this call).
    bool allowed = true;
    if (WKNavigationDelegate* delegate = m_owner->navigationDelegate()) {
        bool answered = false;
        bool allow = false;
        delegate->decidePolicyForNavigationAction(
            *m_owner, action, [&answered, &allow](WKNavigationActionPolicy p) {
                if (!answered) {
                    answered = true;
                    allow = p == WKNavigationActionPolicy::allow;
                }
            });
        allowed = answered && allow;
    }
    // The owner is tested again because the delegate may have detached the page while deciding.
    if (!allowed || !m_owner) {
        return;
    }
    WKUIDelegate* ui = m_owner->UIDelegate();
    if (ui == nullptr) {
        return;  // unhandled: the engine drops the request
    }
    std::shared_ptr<WKWebViewConfiguration> configuration = m_owner->configuration()->copy();
    WKWebView* view = ui->createWebViewWithConfiguration(*m_owner, *configuration, action);
    // A delegate that answers with the asking view itself opens nothing, since the request cannot
    // be opened in the page it came from.
    if (view != nullptr && view->m_page != nullptr && view->m_page != this) {
        // The engine can move a new window's contents only between pages of the same profile.
        if (view->m_page->profile() == profile()) {
            request.openIn(view->m_page);
        } else if (!url.isEmpty()) {
            // Another data store: a plain load, without the opener.
            view->m_page->load(url);
        }
    }
}

// The engine takes the return value as the user's choice. An empty list means nothing was chosen,
// which is also the answer without a UI delegate.
QStringList WKPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&) {
    if (!m_owner || m_owner->UIDelegate() == nullptr) {
        return {};
    }
    WKOpenPanelParameters parameters;
    parameters.allowsMultipleSelection = mode == FileSelectOpenMultiple;
    parameters.allowsDirectories = mode == FileSelectUploadFolder;
    struct Answer {
        bool done = false;
        QStringList files;
    };
    auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    // The loop lives on this stack. A handler kept and called after the return finds a null
    // pointer here, while the shared answer is still there to test.
    QPointer<QEventLoop> waiting(&loop);
    m_owner->UIDelegate()->runOpenPanelWithParameters(
        *m_owner, parameters, [answer, waiting](std::optional<std::vector<std::string>> urls) {
            if (answer->done) {
                return;
            }
            answer->done = true;
            if (urls) {
                for (const std::string& text : *urls) {
                    QUrl url(QString::fromStdString(text));
                    if (url.isLocalFile()) {
                        answer->files << url.toLocalFile();
                    }
                }
            }
            if (waiting) {
                waiting->quit();
            }
        });
    // The engine asks synchronously; a panel shown as a sheet answers later.
    if (!answer->done) {
        loop.exec();
    }
    return answer->files;
}

void WKPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                      int lineNumber, const QString& sourceID) {
    // Being set is enough, whatever the value; without the variable a page's console output is
    // dropped.
    if (std::getenv("ORV_WEBKIT_CONSOLE") != nullptr) {
        std::fprintf(stderr, "WKWebView console: %s:%d: %s\n", sourceID.toStdString().c_str(),
                     lineNumber, message.toStdString().c_str());
    }
}

void WKPage::javaScriptAlert(const QUrl&, const QString&) {}

bool WKPage::javaScriptConfirm(const QUrl&, const QString&) {
    return false;
}

// With false the script's prompt() gets null, so the result is left unwritten.
bool WKPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) {
    return false;
}

// The view's loading flag is changed before any delegate call, so a delegate that asks the view
// sees the new state.
void WKPage::onLoadingChanged(const QWebEngineLoadingInfo& info) {
    if (!m_owner) {
        return;
    }
    WKWebView* view = m_owner;
    switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            view->m_loading = true;
            if (WKNavigationDelegate* d = view->navigationDelegate()) {
                d->didStartProvisionalNavigation(*view);
            }
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            view->m_loading = false;
            appkit_internal::InspectSoon();
            if (WKNavigationDelegate* d = view->navigationDelegate()) {
                d->didFinishNavigation(*view);
                // Reads the members again instead of using view and d: didFinishNavigation may
                // have detached the page or changed the delegate.
                if (m_owner && m_owner->navigationDelegate()) {
                    m_owner->navigationDelegate()->didFinishLoadingResource(*m_owner);
                }
            }
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus: {
            view->m_loading = false;
            WKNavigationDelegate* d = view->navigationDelegate();
            if (d == nullptr) {
                break;
            }
            // A 404 with a body, for example, is reported as finished and not as failed.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
                // A page the server sent with an error status is still a page.
                d->didFinishNavigation(*view);
                break;
            }
            // An unresolved name, for example, comes as -105 and leaves as
            // NSURLErrorCannotFindHost.
            NSError error{NSURLErrorDomain, ToURLErrorCode(info.errorCode()),
                          info.errorString().toStdString()};
            if (error.localizedDescription.empty()) {
                error.localizedDescription = "The page could not be loaded.";
            }
            d->didFailNavigation(*view, error);
            break;
        }
        // A stopped load only clears the flag; the delegate hears neither finish nor failure from
        // here.
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            view->m_loading = false;
            break;
    }
}

}  // namespace plat
