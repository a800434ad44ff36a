#include "webkit/wk_web_view.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QJsonDocument>
#include <QMimeData>
#include <QPointer>
#include <QWebEngineHttpRequest>
#include <QWebEngineScript>
#include <QWebEngineView>

#include "appkit/nib_loader.h"
#include "webkit/wk_engine.h"
#include "webkit/wk_page.h"

namespace plat {

namespace {

QWebEngineView* NewEngineView() {
    wk::EnsureEngineEnvironment();
    return new QWebEngineView;
}

// Before main: the engine reads its environment when it first starts.
const bool kRegistered = [] {
    wk::EnsureEngineEnvironment();
    registerWebKitViewClasses();
    return true;
}();

// Keeps a data store until the pages of its profile are gone.
class StoreKeeper : public QObject {
public:
    explicit StoreKeeper(std::shared_ptr<WKWebsiteDataStore> store) : m_store(std::move(store)) {}

private:
    std::shared_ptr<WKWebsiteDataStore> m_store;
};

std::vector<std::string> FileURLs(const QMimeData* mime) {
    std::vector<std::string> urls;
    if (mime == nullptr || !mime->hasUrls()) {
        return urls;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            urls.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        }
    }
    return urls;
}

}  // namespace

// Holds file drags back from the engine until the drop, so that the view's
// performDragOperation sees (and may rewrite) the files before the page does.
class WKDropFilter : public QObject {
public:
    explicit WKDropFilter(WKWebView* view) : QObject(view->webEngineView()), m_view(view) {}

    void watch(QObject* object) {
        object->installEventFilter(this);
        for (QObject* child : object->children()) {
            if (child->isWidgetType()) {
                child->installEventFilter(this);
            }
        }
    }

    bool replaying = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ChildAdded: {
                QObject* child = static_cast<QChildEvent*>(event)->child();
                if (child && child->isWidgetType()) {
                    child->installEventFilter(this);
                }
                return false;
            }
            case QEvent::DragEnter: {
                if (replaying) {
                    return false;
                }
                auto* e = static_cast<QDragEnterEvent*>(event);
                m_holding = !FileURLs(e->mimeData()).empty();
                if (m_holding) {
                    e->acceptProposedAction();
                }
                return m_holding;
            }
            case QEvent::DragMove:
                if (replaying || !m_holding) {
                    return false;
                }
                static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
                return true;
            case QEvent::DragLeave:
                if (replaying || !m_holding) {
                    return false;
                }
                m_holding = false;
                return true;
            case QEvent::Drop: {
                if (replaying || !m_holding) {
                    return false;
                }
                m_holding = false;
                auto* e = static_cast<QDropEvent*>(event);
                QPointF at = e->position();
                if (auto* widget = qobject_cast<QWidget*>(watched)) {
                    at = widget->mapTo(m_view->webEngineView(), at.toPoint());
                }
                NSDraggingInfo info(NSPasteboard(FileURLs(e->mimeData())),
                                    NSMakePoint(at.x(), at.y()));
                if (m_view->performDragOperation(info)) {
                    e->acceptProposedAction();
                } else {
                    e->ignore();
                }
                return true;
            }
            default:
                return false;
        }
    }

private:
    WKWebView* m_view;
    bool m_holding = false;
};

void registerWebKitViewClasses() {
    NSNib::registerViewClass("WKWebView", [] { return new WKWebView; });
}

WKWebView::WKWebView(NSRect frame, std::shared_ptr<WKWebViewConfiguration> configuration)
    : NSView(frame, NewEngineView()),
      m_configuration(configuration ? std::move(configuration)
                                    : std::make_shared<WKWebViewConfiguration>()) {
    (void)kRegistered;
    m_engineView = static_cast<QWebEngineView*>(widget());
    m_controller = m_configuration->userContentController();
    m_page = new WKPage(this, m_configuration->websiteDataStore()->profile());
    m_engineView->setPage(m_page);
    m_engineView->setAcceptDrops(true);
    // The engine's own menu would offer to save the page or open its
    // source in a new window.
    m_engineView->setContextMenuPolicy(Qt::NoContextMenu);
    m_dropFilter = new WKDropFilter(this);
    m_dropFilter->watch(m_engineView);
    m_observerToken = m_controller->addObserver([this] { namesChanged(); });
}

WKWebView::~WKWebView() {
    m_controller->removeObserver(m_observerToken);
    // Focus leaves the engine's widgets while they are whole: the engine
    // answers a focus change by asking for the accessible object of its
    // view, which must not be half destroyed then.
    if (QWidget* proxy = m_engineView->focusProxy()) {
        proxy->clearFocus();
    }
    m_engineView->clearFocus();
    m_engineView->hide();
    m_navigationDelegate = nullptr;
    m_uiDelegate = nullptr;
    if (m_page != nullptr) {
        // Later, not now: this may run inside one of the page's own calls
        // (a message handler that closes the window). The profile stays
        // until the page is gone.
        m_page->detach();
        m_page->disconnect();
        m_page->triggerAction(QWebEnginePage::Stop);
        m_page->deleteLater();
        (new StoreKeeper(m_configuration->websiteDataStore()))->deleteLater();
        m_page = nullptr;
    }
}

void WKWebView::namesChanged() {
    if (m_page != nullptr) {
        m_page->updateNames();
    }
}

void WKWebView::loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) {
    m_lastHTML = html;
    std::optional<QUrl> base;
    if (baseURL && !baseURL->empty()) {
        QUrl url(QString::fromStdString(*baseURL), QUrl::StrictMode);
        if (url.isValid()) {
            base = url;
        }
    }
    m_page->loadHTML(QString::fromStdString(html), base);
}

void WKWebView::loadRequest(const NSURLRequest& request) {
    QWebEngineHttpRequest http(QUrl(QString::fromStdString(request.URL()), QUrl::StrictMode));
    const std::string& method = request.HTTPMethod();
    http.setMethod(method == "POST" ? QWebEngineHttpRequest::Post : QWebEngineHttpRequest::Get);
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
        http.setHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (method == "POST") {
        http.setPostData(QByteArray::fromStdString(request.HTTPBody()));
    }
    m_page->load(http);
}

void WKWebView::reload() {
    m_page->triggerAction(QWebEnginePage::Reload);
}

void WKWebView::stopLoading() {
    m_page->triggerAction(QWebEnginePage::Stop);
}

std::optional<std::string> WKWebView::URL() const {
    QUrl url = m_page->url();
    if (url.isEmpty()) {
        return std::nullopt;
    }
    if (url.scheme() == "data") {
        return std::string("about:blank");  // HTML text without a base address
    }
    return url.toString(QUrl::FullyEncoded).toStdString();
}

std::string WKWebView::title() const {
    return m_page->title().toStdString();
}

void WKWebView::evaluateJavaScript(
    const std::string& script,
    std::function<void(std::optional<json::Value>, std::optional<NSError>)> completion) {
    QPointer<WKPage> page(m_page);
    m_page->runJavaScript(
        wk::EvaluationScript(script), QWebEngineScript::MainWorld,
        [completion = std::move(completion), page](const QVariant& answer) {
            if (!completion) {
                return;
            }
            if (!page || !page->owner()) {
                completion(std::nullopt, NSError{WKErrorDomain, WKErrorWebViewInvalidated,
                                                 "The web view was invalidated."});
                return;
            }
            std::string error;
            std::optional<json::Value> parsed;
            if (answer.typeId() == QMetaType::QString) {
                parsed = json::Parse(answer.toString().toStdString(), &error);
            }
            if (!parsed || !parsed->IsObject()) {
                completion(std::nullopt,
                           NSError{WKErrorDomain, WKErrorUnknown, "An unknown error occurred."});
                return;
            }
            if (const json::Value* value = parsed->Find("v")) {
                completion(*value, std::nullopt);
            } else if (const json::Value* message = parsed->Find("e")) {
                std::string text = "A JavaScript exception occurred";
                if (message->IsString() && !message->AsString().empty()) {
                    text += ": " + message->AsString();
                }
                completion(std::nullopt,
                           NSError{WKErrorDomain, WKErrorJavaScriptExceptionOccurred, text});
            } else if (parsed->Find("x") != nullptr) {
                completion(
                    std::nullopt,
                    NSError{WKErrorDomain, WKErrorJavaScriptResultTypeIsUnsupported,
                            "JavaScript execution returned a result of an unsupported type"});
            } else {
                completion(std::nullopt, std::nullopt);
            }
        });
}

NSSize WKWebView::documentSize() const {
    QSizeF size = m_page->contentsSize();
    return NSMakeSize(size.width(), size.height());
}

void WKWebView::pageText(std::function<void(std::string)> completion) const {
    m_page->toPlainText([completion = std::move(completion)](const QString& text) {
        if (completion) {
            completion(text.toStdString());
        }
    });
}

QWidget* WKWebView::dropTarget() const {
    if (QWidget* proxy = m_engineView->focusProxy()) {
        return proxy;
    }
    return m_engineView;
}

bool WKWebView::performDragOperation(NSDraggingInfo& info) {
    std::vector<std::string> urls = info.draggingPasteboard().readFileURLs();
    QList<QUrl> list;
    for (const std::string& text : urls) {
        list << QUrl(QString::fromStdString(text));
    }
    QMimeData mime;
    mime.setUrls(list);
    QWidget* target = dropTarget();
    QPointF at(info.draggingLocation().x, info.draggingLocation().y);
    if (target != m_engineView) {
        at = target->mapFrom(m_engineView, at.toPoint());
    }
    m_dropFilter->replaying = true;
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    m_dropFilter->replaying = false;
    return drop.isAccepted();
}

}  // namespace plat
