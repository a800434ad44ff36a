/*
 * Holds what the web views share around the engine: the environment it starts with, in-memory
 * profiles, a certificate check over OpenSSL, and the JavaScript put into pages. Making a profile
 * runs the environment step first, because the engine reads those variables when it starts. The
 * message shim defines window.webkit and queues posts until the web channel connects; a second
 * script later calls the shim's __setNames to change the handler names in a live page. Names and
 * script source pass through JsString on their way into a template, so they arrive as string
 * literals and not as code.
 */
#include "webkit/wk_engine.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <cstdlib>
#include <memory>

#include "appkit/ns_url_session.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"

namespace plat::wk {

namespace {

// Matches a whole flag, not the start of a longer one: "--disable-gpu" is found in
// "--disable-gpu=1" but not in "--disable-gpu-compositing", where the next character is '-'.
bool HasFlag(const std::string& flags, const std::string& flag) {
    size_t at = 0;
    while ((at = flags.find(flag, at)) != std::string::npos) {
        size_t end = at + flag.size();
        bool startOk = at == 0 || flags[at - 1] == ' ';
        bool endOk = end == flags.size() || flags[end] == ' ' || flags[end] == '=';
        if (startOk && endOk) {
            return true;
        }
        // A partial match does not end the search. In "--disable-gpu-compositing --disable-gpu"
        // the hit at 0 fails on its end, and the one at 26 succeeds.
        at = end;
    }
    return false;
}

// Keeps the pages of a profile to the hosts this run may reach.
class HostInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    // Only the four schemes that go to a network host are checked. A data: or blob: URL, for
    // example, passes without a look at the host list.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl url = info.requestUrl();
        const QString scheme = url.scheme();
        if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
            return;
        }
        if (!NSURLSessionHostAllowed(url.host().toStdString())) {
            // The origin only: paths and queries may carry tokens.
            plat::syslog(LOG_ERR,
                         "WKWebView: refused %s://%s: the host is not in ORV_URL_ALLOW_HOSTS",
                         scheme.toStdString().c_str(), url.host().toStdString().c_str());
            info.block(true);
        }
    }
};

// With these deleters the early returns in ChainTrusted free whatever OpenSSL objects exist by
// then.
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the certificates along with the stack, so the stack must own each one pushed on it.
struct StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Carries the certificate over to OpenSSL as DER bytes. d2i_X509 moves the pointer it is given,
// hence the separate p; the result is null when the bytes do not parse.
std::unique_ptr<X509, X509Deleter> ToX509(const QSslCertificate& cert) {
    QByteArray der = cert.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &p, der.size()));
}

}  // namespace

void EnsureEngineEnvironment() {
    // The static's initializer runs once per process, even with several threads calling, so later
    // changes to the variables are not looked at again.
    static const bool done = [] {
        const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
        std::string flags = current ? current : "";
        if (!HasFlag(flags, "--disable-gpu")) {
            // Flags already set by the user are kept: "--foo" becomes "--foo --disable-gpu".
            flags += flags.empty() ? "--disable-gpu" : " --disable-gpu";
        }
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
        // The page's text reaches the accessibility bus (the engine leaves
        // it off on Linux unless asked).
        if (std::getenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY") == nullptr) {
            setenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1", 1);
        }
        // The engine's sandbox refuses to start as root.
        if (geteuid() == 0 && std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr) {
            setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        }
        return true;
    }();
    (void)done;
}

// The profile has no parent, so the caller owns it and must keep it alive longer than the pages
// that use it.
QWebEngineProfile* MakeOffTheRecordProfile() {
    EnsureEngineEnvironment();
    // No storage name: off the record.
    auto* profile = new QWebEngineProfile();
    // Off the record everything stays in memory, yet the engine still makes
    // an (empty) storage folder, by default under the user's home. A path
    // below a device file can never be made, so no folder appears anywhere
    // (the engine carries on in memory when the folder is refused).
    profile->setPersistentStoragePath(QStringLiteral("/dev/null/orv-webkit/storage"));
    profile->setCachePath(QStringLiteral("/dev/null/orv-webkit/cache"));
    profile->setDownloadPath(QStringLiteral("/dev/null/orv-webkit/downloads"));
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    // Setting an interceptor does not hand over its ownership. As a child of the profile it is
    // deleted with it.
    profile->setUrlRequestInterceptor(new HostInterceptor(profile));
    QWebEngineSettings* settings = profile->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    // Nothing shows a page's icon: no request for it either.
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::TouchIconsEnabled, false);
    return profile;
}

// The store starts empty and gets only the certificates of trusted.pem, so the system's own roots
// do not count here. An empty chain, a file without certificates or an unreadable leaf answers
// false.
bool ChainTrusted(const QList<QSslCertificate>& chain, const QString& host) {
    if (chain.isEmpty()) {
        return false;
    }
    std::string path = plat::simmac::HostPath("/Library/Keychains/trusted.pem");
    QList<QSslCertificate> roots =
        QSslCertificate::fromPath(QString::fromStdString(path), QSsl::Pem);
    if (roots.isEmpty()) {
        return false;
    }
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    for (const QSslCertificate& root : roots) {
        auto x = ToX509(root);
        if (x) {
            // The store takes its own reference, so x may be freed at the end of each round.
            X509_STORE_add_cert(store.get(), x.get());
        }
    }
    auto leaf = ToX509(chain.front());
    if (!leaf) {
        return false;
    }
    // The rest of the chain only helps to build a path from the leaf to a root; being in this list
    // gives a certificate no trust. One that cannot be converted is left out.
    std::unique_ptr<STACK_OF(X509), StackDeleter> intermediates(sk_X509_new_null());
    for (qsizetype i = 1; i < chain.size(); ++i) {
        if (auto x = ToX509(chain[i])) {
            // release() hands the certificate to the stack, whose deleter frees it; keeping it in
            // x as well would free it twice.
            sk_X509_push(intermediates.get(), x.release());
        }
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
    if (!X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get())) {
        return false;
    }
    // The parameters belong to the context and must not be freed here. They have to be set before
    // X509_verify_cert, which reads them.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    const std::string hostText = host.toStdString();
    if (QHostAddress(host).isNull()) {
        X509_VERIFY_PARAM_set1_host(param, hostText.c_str(), hostText.size());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, hostText.c_str());
    }
    // Only 1 means verified; 0 and negative results are both failures.
    return X509_verify_cert(ctx.get()) == 1;
}

// The text is put in a one-element array because a QJsonDocument is built from an array or object,
// not from a bare string.
QString JsString(const QString& text) {
    // A JSON string is a JavaScript string literal; U+2028/9 are escaped
    // so that older parsers take it too.
    QString quoted = QString::fromUtf8(
        QJsonDocument(QJsonArray{QJsonValue(text)}).toJson(QJsonDocument::Compact));
    // Cuts off the array's brackets: ["hi"] has 6 characters, and the 4 from index 1 are "hi" with
    // its quotes.
    quoted = quoted.mid(1, quoted.size() - 2);
    quoted.replace(QChar(0x2028), "\\u2028");
    quoted.replace(QChar(0x2029), "\\u2029");
    return quoted;
}

namespace {

// Gives a JavaScript array literal, [] when there are no names.
QString NamesArray(const std::vector<std::string>& names) {
    QStringList quoted;
    for (const std::string& name : names) {
        quoted << JsString(QString::fromStdString(name));
    }
    return "[" + quoted.join(",") + "]";
}

QString ChannelLibrary() {
    QFile file(":/qtwebchannel/qwebchannel.js");
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

}  // namespace

// The handlers object stays open so that setNames can add and delete entries, while each handler
// is frozen. Values travel as {"v": value}; undefined, or a value that makes stringify throw,
// arrives as null. The shim looks for the channel every 10 ms, for about five seconds, and then
// sends the queued messages in the order they were posted.
QString MessageShimScript(const std::vector<std::string>& names, const QString& bridgeName) {
    static const QString library = ChannelLibrary();
    // Runs before any script of the page. The channel's library stays in
    // the closure; only window.webkit is visible to the page.
    QString script = R"JS((function () {
  "use strict";
  if (window.webkit && window.webkit.messageHandlers) { return; }
  var QWebChannel = (function (module) {
%LIBRARY%
    return QWebChannel;
  })(undefined);
  var queue = [];
  var bridge = null;
  var stringify = JSON.stringify;
  function encode(value) {
    try {
      var text = stringify({v: value === undefined ? null : value});
      return text === undefined ? '{"v":null}' : text;
    } catch (e) {
      return '{"v":null}';
    }
  }
  function send(name, value) {
    var text = encode(value);
    if (bridge) { bridge.post(name, text); } else { queue.push([name, text]); }
  }
  var handlers = {};
  function setNames(names) {
    Object.keys(handlers).forEach(function (name) {
      if (names.indexOf(name) < 0) { delete handlers[name]; }
    });
    names.forEach(function (name) {
      if (!Object.prototype.hasOwnProperty.call(handlers, name)) {
        Object.defineProperty(handlers, name, {
          value: Object.freeze({postMessage: function (value) { send(name, value); }}),
          enumerable: true, configurable: true});
      }
    });
  }
  setNames(%NAMES%);
  var webkit = {};
  Object.defineProperty(webkit, "messageHandlers", {value: handlers, enumerable: true});
  Object.defineProperty(webkit, "__setNames", {value: setNames});
  Object.defineProperty(window, "webkit", {value: Object.freeze(webkit)});
  var tries = 0;
  function connect() {
    if (typeof qt === "undefined" || !qt.webChannelTransport) {
      if (++tries < 500) { setTimeout(connect, 10); }
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects[%BRIDGE%];
      var waiting = queue;
      queue = [];
      waiting.forEach(function (entry) { bridge.post(entry[0], entry[1]); });
    });
  }
  connect();
})();
)JS";
    script.replace("%LIBRARY%", library);
    script.replace("%NAMES%", NamesArray(names));
    script.replace("%BRIDGE%", JsString(bridgeName));
    return script;
}

// The list is the complete new set: setNames deletes the handlers missing from it and leaves those
// already there untouched. In a page without the shim the script does nothing.
QString UpdateNamesScript(const std::vector<std::string>& names) {
    return "if (window.webkit && window.webkit.__setNames) { window.webkit.__setNames(" +
           NamesArray(names) + "); }";
}

// The indirect eval runs the source in the page's global scope, out of reach of the wrapper's own
// variables, and yields the last statement's value: "1+1" answers {"v":2}. Undefined, functions
// and symbols are sorted out before JSON.stringify, which would drop the key and give {}.
QString EvaluationScript(const std::string& script) {
    QString wrapper = R"JS((function () {
  var result;
  try {
    result = (0, eval)(%SOURCE%);
  } catch (e) {
    var message = "";
    try { message = String(e && e.message !== undefined ? e.message : e); } catch (ignored) {}
    return JSON.stringify({e: message});
  }
  if (result === undefined) { return '{"u":true}'; }
  var kind = typeof result;
  if (kind === "function" || kind === "symbol" || kind === "bigint") { return '{"x":true}'; }
  try {
    var text = JSON.stringify({v: result});
    return text === undefined ? '{"x":true}' : text;
  } catch (e) {
    return '{"x":true}';
  }
})())JS";
    // As a literal inside the try, source with a syntax error makes eval throw and is answered as
    // {"e": message}; pasted in as code it would break the whole wrapper.
    wrapper.replace("%SOURCE%", JsString(QString::fromStdString(script)));
    return wrapper;
}

}  // namespace plat::wk
