// The engine's page behind a WKWebView (inside the library only): it turns
// the engine's navigation requests, new-window requests, file choosers,
// certificate questions and load states into the view's delegate calls, and
// carries script messages over its web channel.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <optional>
#include <string>

class QWebChannel;

namespace plat {

class WKWebView;
class WKPage;

// The one object the page's channel reaches: it takes posts only.
class WKScriptBridge : public QObject {
    Q_OBJECT
public:
    explicit WKScriptBridge(WKPage* page);
public slots:
    void post(const QString& name, const QString& json);

private:
    WKPage* m_page;
};

class WKPage : public QWebEnginePage {
    Q_OBJECT
public:
    WKPage(WKWebView* owner, QWebEngineProfile* profile);
    ~WKPage() override;

    // The view is going: no more delegate calls.
    void detach() { m_owner = nullptr; }
    WKWebView* owner() const { return m_owner; }

    void loadHTML(const QString& html, const std::optional<QUrl>& base);
    void updateNames();
    void deliverMessage(const QString& name, const QString& json);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int lineNumber, const QString& sourceID) override;
    // A page puts up no dialogs of its own (the platform's view shows none
    // without a UI delegate that does): alert does nothing, confirm and
    // prompt answer no.
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg,
                          const QString& defaultValue, QString* result) override;

private:
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onNewWindowRequested(QWebEngineNewWindowRequest& request);
    void installShim();

    WKWebView* m_owner;
    QWebChannel* m_channel = nullptr;
    WKScriptBridge* m_bridge = nullptr;
    // HTML given to loadHTML, until its navigation is asked about.
    bool m_htmlPending = false;
    bool m_htmlApproved = false;
    std::optional<QUrl> m_htmlBase;
    QString m_html;
    // A navigation its delegate allowed after the engine had asked.
    QUrl m_approved;
};

}  // namespace plat
