/*
 * Runs HTTP and HTTPS transfers on Qt behind the session, task, request, response and cookie
 * classes. A session makes tasks that start suspended; resume checks the URL and host, then queues
 * the transfer on one network thread shared by the sessions. Reply signals there update the task's
 * state under its mutex, and callbacks go through the session's delegate queue. Every ending
 * passes through FinishTask, which reports once and takes the task out of the session's running
 * set. The lasting process-wide state is the shared session and cookie store, the network thread
 * with its generation count, and the task id counter.
 */
#include "appkit/ns_url_session.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>

#include "simmac/machine_root.h"
#include "syslog/syslog.h"

namespace plat {

namespace {

// Lowers byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char holding a UTF-8 byte can be.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Texts of the errors: they never carry the URL, whose query may hold a
// sign-on token that callers log with the description.
NSError MakeError(int64_t code, std::string text = {}) {
    // A caller's own text wins; the switch supplies a default just for an empty one. A code with
    // no case here still gets a text, so a description is not left blank.
    if (text.empty()) {
        switch (code) {
            case NSURLErrorCancelled:
                text = "cancelled";
                break;
            case NSURLErrorBadURL:
                text = "bad URL";
                break;
            case NSURLErrorTimedOut:
                text = "The request timed out.";
                break;
            case NSURLErrorUnsupportedURL:
                text = "unsupported URL";
                break;
            case NSURLErrorCannotFindHost:
                text = "A server with the specified hostname could not be found.";
                break;
            case NSURLErrorCannotConnectToHost:
                text = "Could not connect to the server.";
                break;
            case NSURLErrorNetworkConnectionLost:
                text = "The network connection was lost.";
                break;
            case NSURLErrorHTTPTooManyRedirects:
                text = "too many HTTP redirects";
                break;
            case NSURLErrorBadServerResponse:
                text = "bad server response";
                break;
            case NSURLErrorFileDoesNotExist:
                text = "The file does not exist.";
                break;
            case NSURLErrorSecureConnectionFailed:
                text =
                    "An SSL error has occurred and a secure connection to the server cannot be "
                    "made.";
                break;
            case NSURLErrorServerCertificateUntrusted:
                text = "The certificate for this server is invalid.";
                break;
            case NSURLErrorCannotCreateFile:
                text = "cannot create file";
                break;
            case NSURLErrorCannotWriteToFile:
                text = "cannot write to file";
                break;
            default:
                text = "unknown error";
                break;
        }
    }
    return NSError{NSURLErrorDomain, code, std::move(text)};
}

// Reads the comma-separated list afresh on each call, trimming spaces and lowering case: "
// A.example , ,b" gives "a.example" and "b". The flag `set` tells an unset variable (no limit)
// from one that is set but empty, which yields an empty list and so refuses every host.
std::vector<std::string> AllowedHosts(bool& set) {
    std::vector<std::string> hosts;
    const char* env = std::getenv("ORV_URL_ALLOW_HOSTS");
    set = env != nullptr;
    if (env == nullptr) {
        return hosts;
    }
    std::string_view rest(env);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // Trims spaces alone; a tab stays part of the item and would keep it from matching a host.
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (!item.empty()) {
            hosts.push_back(Lower(item));
        }
        // The last item has no comma after it. Stopping here also keeps comma + 1 from wrapping
        // round to 0, which would leave the loop reading the same item for ever.
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return hosts;
}

// Scheme, host and port only: the path and query may carry secrets.
std::string Origin(const QUrl& url) {
    std::string text = url.scheme().toStdString() + "://" + url.host().toStdString();
    if (url.port() >= 0) {
        text += ":" + std::to_string(url.port());
    }
    return text;
}

// Nullopt when the URL may be asked for; else the error, logged.
std::optional<NSError> CheckHost(const QUrl& url) {
    // Used for a task's first URL and again for each redirect target, so a permitted host cannot
    // lead a transfer to one outside the list.
    std::string host = url.host().toStdString();
    if (NSURLSessionHostAllowed(host)) {
        return std::nullopt;
    }
    // The log line names scheme, host and port through Origin, which keeps the path and query out
    // of the log.
    plat::syslog(LOG_ERR, "NSURLSession: refused %s: the host is not in ORV_URL_ALLOW_HOSTS",
                 Origin(url).c_str());
    return MakeError(NSURLErrorCannotConnectToHost,
                     "The host " + host + " is not in the list of hosts this run may reach.");
}

// The certificates the simulated Mac trusts; none when the file is missing.
QList<QSslCertificate> TrustedCertificates() {
    // HostPath turns the simulated Mac's path into the one to open. StartTransfer calls this per
    // transfer, so a changed file counts from the next request on.
    std::string path = plat::simmac::HostPath("/Library/Keychains/trusted.pem");
    return QSslCertificate::fromPath(QString::fromStdString(path), QSsl::Pem);
}

// True for the domain itself and for names below it. With domain "example.com" (11 characters),
// host "a.example.com" (13) has '.' at index 13 - 11 - 1 = 1 and matches; "myexample.com" has 'y'
// there and does not. Both arguments must already be in lower case.
bool DomainMatches(const std::string& host, const std::string& domain) {
    if (host == domain) {
        return true;
    }
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// A cookie path covers whole path segments: "/docs" matches "/docs" and "/docs/a" but not
// "/docsold". The index in the last test is in range, because the request path starts with the
// cookie path and is not equal to it, so it is longer.
bool PathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) {
        return true;
    }
    if (!requestPath.starts_with(cookiePath)) {
        return false;
    }
    return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

// Whole seconds since the Unix epoch, the unit in which cookies keep expiresDate. It is wall-clock
// time, so setting the clock changes which cookies count as expired.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsHttpUrl(const QUrl& url) {
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
           !url.host().isEmpty();
}

// Strict mode rejects malformed text, such as a raw space in the path, instead of repairing it;
// callers then see an invalid QUrl. The length is passed along since a string_view need not end in
// NUL.
QUrl ParseUrl(std::string_view text) {
    return QUrl(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                QUrl::StrictMode);
}

}  // namespace

bool NSURLSessionHostAllowed(std::string_view host) {
    bool set = false;
    std::vector<std::string> hosts = AllowedHosts(set);
    if (!set) {
        return true;
    }
    std::string wanted = Lower(host);
    return std::find(hosts.begin(), hosts.end(), wanted) != hosts.end();
}

// ---- Requests and responses

bool NSHTTPHeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    // Names that differ just in case are equivalent under this order, so a map using it keeps
    // "Content-Type" and "content-type" as one entry.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

NSURLRequest::NSURLRequest(std::string url, NSURLRequestCachePolicy cachePolicy,
                           double timeoutInterval)
    : m_url(std::move(url)), m_timeout(timeoutInterval), m_cachePolicy(cachePolicy) {}

// An absent field and one with an empty value both read as an empty string.
std::string NSURLRequest::valueForHTTPHeaderField(const std::string& field) const {
    auto it = m_headers.find(field);
    return it == m_headers.end() ? std::string() : it->second;
}

// Replaces the whole value; an empty one removes the field instead of sending it blank.
void NSURLRequest::setValueForHTTPHeaderField(const std::string& value, const std::string& field) {
    if (value.empty()) {
        m_headers.erase(field);
    } else {
        m_headers[field] = value;
    }
}

// Joins repeated values in the HTTP list form: adding "a" and then "b" leaves "a, b".
void NSURLRequest::addValueForHTTPHeaderField(const std::string& value, const std::string& field) {
    auto it = m_headers.find(field);
    if (it == m_headers.end()) {
        m_headers[field] = value;
    } else {
        it->second += ", " + value;
    }
}

NSURLResponse::NSURLResponse(std::string url, std::string mimeType, int64_t expectedContentLength)
    : m_url(std::move(url)),
      m_mimeType(std::move(mimeType)),
      m_expectedLength(expectedContentLength) {}

std::string NSURLResponse::suggestedFilename() const {
    QUrl url = ParseUrl(m_url);
    QString name = url.fileName();
    return name.isEmpty() ? std::string("Unknown") : name.toStdString();
}

// Prints the origin alone, so a logged response does not show its path or query.
std::string NSURLResponse::description() const {
    return "<NSURLResponse " + Origin(ParseUrl(m_url)) + ">";
}

// Starts with no MIME type and length -1 (unknown), then fills both from the headers where they
// can be used.
NSHTTPURLResponse::NSHTTPURLResponse(std::string url, int statusCode, NSHTTPHeaderFields headers)
    : NSURLResponse(std::move(url), {}, -1), m_status(statusCode), m_headers(std::move(headers)) {
    std::string type = valueForHTTPHeaderField("Content-Type");
    // Drops the parameters: "Text/HTML ; charset=utf-8" is cut to "Text/HTML ", lowered, and loses
    // its trailing space in the loop below. Without a ';' find gives npos and substr keeps the
    // whole value.
    m_mimeType = Lower(type.substr(0, type.find(';')));
    while (!m_mimeType.empty() && m_mimeType.back() == ' ')
        m_mimeType.pop_back();
    std::string length = valueForHTTPHeaderField("Content-Length");
    // With a Content-Encoding the header counts encoded bytes, which need not equal the bytes
    // handed out after decoding, so the length stays unknown.
    if (!length.empty() && valueForHTTPHeaderField("Content-Encoding").empty()) {
        char* end = nullptr;
        long long n = std::strtoll(length.c_str(), &end, 10);
        // The number must take up the whole value. "12" gives 12, while "12, 12" from a repeated
        // header stops at the comma and leaves -1, as does a negative number.
        if (end != nullptr && *end == '\0' && n >= 0) {
            m_expectedLength = n;
        }
    }
}

std::string NSHTTPURLResponse::valueForHTTPHeaderField(const std::string& field) const {
    auto it = m_headers.find(field);
    return it == m_headers.end() ? std::string() : it->second;
}

std::string NSHTTPURLResponse::description() const {
    return "<NSHTTPURLResponse " + Origin(ParseUrl(m_url)) +
           "> { Status Code: " + std::to_string(m_status) + " }";
}

// Codes with a text of their own come first; others fall to their class, tested from the top down
// so that each test needs just a lower bound. 418 gives "client error", 206 "success", and
// anything under 200 "informational".
std::string NSHTTPURLResponse::localizedStringForStatusCode(int statusCode) {
    switch (statusCode) {
        case 200:
            return "no error";
        case 201:
            return "created";
        case 204:
            return "no content";
        case 301:
            return "moved permanently";
        case 302:
            return "found";
        case 304:
            return "not modified";
        case 400:
            return "bad request";
        case 401:
            return "unauthorized";
        case 403:
            return "forbidden";
        case 404:
            return "not found";
        case 500:
            return "internal server error";
        case 503:
            return "service unavailable";
        default:
            break;
    }
    if (statusCode >= 500)
        return "server error";
    if (statusCode >= 400)
        return "client error";
    if (statusCode >= 300)
        return "redirected";
    if (statusCode >= 200)
        return "success";
    return "informational";
}

// ---- Cookies

std::shared_ptr<NSHTTPCookieStorage> NSHTTPCookieStorage::sharedHTTPCookieStorage() {
    // Built on first use and shared by each configuration that defaultSessionConfiguration makes,
    // so those sessions see one another's cookies.
    static const auto storage = std::make_shared<NSHTTPCookieStorage>();
    return storage;
}

// Returns copies. Expired cookies are left out of the result but not erased, since this method is
// const; setCookie replaces them when the same cookie comes again.
std::vector<NSHTTPCookie> NSHTTPCookieStorage::cookies() const {
    std::lock_guard lock(m_mutex);
    int64_t now = Now();
    std::vector<NSHTTPCookie> out;
    for (const NSHTTPCookie& c : m_cookies) {
        if (!c.expiresDate || *c.expiresDate > now) {
            out.push_back(c);
        }
    }
    return out;
}

// Selects what a request to this URL would send: host, path, scheme and expiry must all fit. A URL
// that is not HTTP or HTTPS gets nothing.
std::vector<NSHTTPCookie> NSHTTPCookieStorage::cookiesForURL(std::string_view text) const {
    QUrl url = ParseUrl(text);
    if (!IsHttpUrl(url)) {
        return {};
    }
    std::string host = Lower(url.host().toStdString());
    std::string path = url.path().toStdString();
    if (path.empty()) {
        path = "/";
    }
    bool secure = url.scheme() == "https";
    int64_t now = Now();
    std::lock_guard lock(m_mutex);
    std::vector<NSHTTPCookie> out;
    for (const NSHTTPCookie& c : m_cookies) {
        // A host-only cookie needs the exact host. One set with a Domain attribute also goes to
        // the names below that domain.
        bool hostOk = c.hostOnly ? host == c.domain : DomainMatches(host, c.domain);
        // A cookie marked secure goes out over https alone, while an unmarked one goes over both
        // schemes. A cookie without an expiry date passes the time test as a session cookie.
        if (hostOk && PathMatches(path, c.path) && (secure || !c.secure) &&
            (!c.expiresDate || *c.expiresDate > now)) {
            out.push_back(c);
        }
    }
    // Longer paths first, as browsers send them.
    std::stable_sort(out.begin(), out.end(), [](const NSHTTPCookie& a, const NSHTTPCookie& b) {
        return a.path.size() > b.path.size();
    });
    return out;
}

// Name, domain, path and the host-only flag together identify a cookie; an older one with the same
// four is dropped and the new one goes to the end.
void NSHTTPCookieStorage::setCookie(const NSHTTPCookie& cookie) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_cookies, [&](const NSHTTPCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path &&
               c.hostOnly == cookie.hostOnly;
    });
    // An expiry already past stores nothing, and since the old cookie was erased above, this is
    // how a server deletes a cookie.
    if (!cookie.expiresDate || *cookie.expiresDate > Now()) {
        m_cookies.push_back(cookie);
    }
}

// Parses Set-Cookie lines received from the given URL and stores the acceptable ones. It holds no
// lock itself, because setCookie takes the mutex for each cookie.
void NSHTTPCookieStorage::setCookiesFromResponseHeaders(const std::vector<std::string>& lines,
                                                        std::string_view text) {
    QUrl url = ParseUrl(text);
    if (!IsHttpUrl(url)) {
        return;
    }
    std::string host = Lower(url.host().toStdString());
    std::string defaultPath = url.path().toStdString();
    size_t slash = defaultPath.rfind('/');
    // The default path is the directory of the request path: "/a/b" gives "/a", while "/a" and an
    // empty path give "/".
    defaultPath = (slash == std::string::npos || slash == 0) ? "/" : defaultPath.substr(0, slash);
    bool hostIsAddress =
        url.host().contains(':') || host.find_first_not_of("0123456789.") == std::string::npos;
    for (const std::string& line : lines) {
        for (const QNetworkCookie& qc :
             QNetworkCookie::parseCookies(QByteArray::fromStdString(line))) {
            NSHTTPCookie c;
            c.name = qc.name().toStdString();
            c.value = qc.value().toStdString();
            std::string domain = Lower(qc.domain().toStdString());
            // A leading dot in the Domain attribute carries no meaning here: ".example.com" and
            // "example.com" are stored alike.
            while (!domain.empty() && domain.front() == '.')
                domain.erase(0, 1);
            // Without a Domain attribute the cookie belongs to the answering host alone, not to
            // the names below it.
            if (domain.empty()) {
                c.domain = host;
                c.hostOnly = true;
            } else {
                // A domain the host does not lie in, or any domain for an
                // address, is another site's: ignored.
                if (!DomainMatches(host, domain) || (hostIsAddress && domain != host) ||
                    domain.find('.') == std::string::npos) {
                    // The test above also catches any domain without a dot. This one lets through
                    // a host naming itself, so "localhost" may set a cookie for "localhost", while
                    // "com" from "example.com" is skipped.
                    if (domain != host) {
                        continue;
                    }
                }
                c.domain = domain;
                c.hostOnly = false;
            }
            std::string path = qc.path().toStdString();
            // A path that is absent or does not start with '/' falls back to the request's
            // directory.
            c.path = path.starts_with('/') ? path : defaultPath;
            // A session cookie keeps expiresDate empty, which the expiry tests read as no time
            // limit.
            if (!qc.isSessionCookie()) {
                c.expiresDate = qc.expirationDate().toSecsSinceEpoch();
            }
            c.secure = qc.isSecure();
            c.httpOnly = qc.isHttpOnly();
            setCookie(c);
        }
    }
}

// Unlike setCookie, this does not compare the host-only flag, so it removes both the host-only and
// the domain-wide cookie of that name, domain and path.
void NSHTTPCookieStorage::deleteCookie(const NSHTTPCookie& cookie) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_cookies, [&](const NSHTTPCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
}

// Removes what this host could be sent, including cookies set for a parent domain: for
// "a.example.com" that takes a domain-wide "example.com" cookie too, which other hosts below it
// then lose.
void NSHTTPCookieStorage::deleteCookiesForHost(std::string_view hostText) {
    std::string host = Lower(hostText);
    std::lock_guard lock(m_mutex);
    std::erase_if(m_cookies, [&](const NSHTTPCookie& c) {
        return c.hostOnly ? c.domain == host : DomainMatches(host, c.domain);
    });
}

void NSHTTPCookieStorage::clearCookies() {
    std::lock_guard lock(m_mutex);
    m_cookies.clear();
}

namespace {

// The bridge from Qt's jar to a session's store (or to none).
class StorageJar : public QNetworkCookieJar {
public:
    // A null storage is valid and means cookies are off: nothing is sent and nothing is kept.
    explicit StorageJar(std::shared_ptr<NSHTTPCookieStorage> storage)
        : m_storage(std::move(storage)) {}

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override {
        QList<QNetworkCookie> out;
        if (!m_storage) {
            return out;
        }
        // The store has already filtered by host, path, scheme and expiry, so name and value are
        // enough for the Cookie header.
        for (const NSHTTPCookie& c :
             m_storage->cookiesForURL(url.toString(QUrl::FullyEncoded).toStdString())) {
            out.append(QNetworkCookie(QByteArray::fromStdString(c.name),
                                      QByteArray::fromStdString(c.value)));
        }
        return out;
    }

    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override {
        if (!m_storage) {
            return false;
        }
        std::vector<std::string> lines;
        for (const QNetworkCookie& c : cookies) {
            // The cookies go back to Set-Cookie text so that the store's own rules for domain,
            // path and expiry decide, instead of a second set of rules here.
            lines.push_back(c.toRawForm(QNetworkCookie::Full).toStdString());
        }
        m_storage->setCookiesFromResponseHeaders(lines,
                                                 url.toString(QUrl::FullyEncoded).toStdString());
        // True means the cookies were handed over; the store may still have ignored some of them.
        return true;
    }

private:
    std::shared_ptr<NSHTTPCookieStorage> m_storage;
};

// The thread every transfer runs on. Its events are delivered only while
// a Qt application object exists; when that object goes, the thread ends
// with every manager made on it, and the next application gets a new one
// (of a new generation).
class NetworkThread {
public:
    // False when there is no application object: nothing will run.
    static bool post(std::function<void()> work) {
        // The lock covers both the check and the creation, so two callers cannot start two
        // threads. Queuing the work under it is fine because a queued call does not run here; the
        // work may itself take s_mutex through context() or generation().
        std::lock_guard lock(s_mutex);
        if (s_current == nullptr) {
            if (QCoreApplication::instance() == nullptr) {
                return false;
            }
            s_current = new NetworkThread();
            // Qt calls the routine while the application object is being destroyed. Each new
            // thread registers it again for the application it belongs to.
            qAddPostRoutine(&NetworkThread::shutDown);
        }
        QMetaObject::invokeMethod(s_current->m_context, std::move(work), Qt::QueuedConnection);
        return true;
    }

    // As post, but only onto a thread that runs already.
    static void postIfRunning(std::function<void()> work) {
        std::lock_guard lock(s_mutex);
        if (s_current != nullptr) {
            QMetaObject::invokeMethod(s_current->m_context, std::move(work), Qt::QueuedConnection);
        }
    }

    // Network thread only: the parent of the managers and its generation.
    static QObject* context() {
        std::lock_guard lock(s_mutex);
        return s_current != nullptr ? s_current->m_context : nullptr;
    }
    static uint64_t generation() {
        std::lock_guard lock(s_mutex);
        return s_generation;
    }

private:
    NetworkThread() {
        m_thread = new QThread();
        m_thread->setObjectName("NSURLSession");
        m_context = new QObject();
        // Work queued on the context runs on the thread the context lives in, so the move must
        // come before anything is posted to it.
        m_context->moveToThread(m_thread);
        m_thread->start();
    }

    // Runs as the application object is destroyed, while it still
    // delivers events.
    static void shutDown() {
        NetworkThread* ending;
        {
            std::lock_guard lock(s_mutex);
            // Detaching the thread under the lock stops further work from being queued on it, and
            // the new generation number tells sessions that their manager pointers are stale.
            ending = s_current;
            s_current = nullptr;
            ++s_generation;
        }
        if (ending == nullptr) {
            return;
        }
        // The mutex is released by now, and must be: work still queued ahead of the deletion may
        // call context() or generation(), and would wait for the lock while this thread waits for
        // that work.
        QObject* context = ending->m_context;
        QMetaObject::invokeMethod(
            context, [context] { qDeleteAll(context->children()); }, Qt::BlockingQueuedConnection);
        // The managers had to be deleted on their own thread while it still handled events. The
        // context is deleted after wait(), when no thread runs its events any more.
        ending->m_thread->quit();
        ending->m_thread->wait();
        delete context;
        delete ending->m_thread;
        delete ending;
    }

    static inline std::mutex s_mutex;
    static inline NetworkThread* s_current = nullptr;
    // Starts at 1 so that a session's initial managerGeneration of 0 equals no real generation.
    static inline uint64_t s_generation = 1;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};

// One counter for all sessions, so a task identifier is unique within the process. It is atomic
// because tasks can be made on several threads at once.
std::atomic<uint64_t> g_nextTaskId{1};

}  // namespace

// ---- Configuration

NSURLSessionConfiguration NSURLSessionConfiguration::defaultSessionConfiguration() {
    NSURLSessionConfiguration c;
    c.HTTPCookieStorage = NSHTTPCookieStorage::sharedHTTPCookieStorage();
    return c;
}

// Gives each configuration a cookie store of its own in memory, separate from the shared one.
// Copies of the configuration share that store through the pointer.
NSURLSessionConfiguration NSURLSessionConfiguration::ephemeralSessionConfiguration() {
    NSURLSessionConfiguration c;
    c.m_ephemeral = true;
    c.HTTPCookieStorage = std::make_shared<NSHTTPCookieStorage>();
    return c;
}

// ---- Sessions

enum class TaskKind { data, uploadFile, uploadData, download };

// The part of a session shared between its callers, the network thread and the delegate queue. Its
// mutex is not held while a delegate is called, so a callback may use the session.
struct NSURLSession::Impl {
    std::mutex mutex;
    std::shared_ptr<NSURLSessionDelegate> delegate;
    // Keeps a resumed task alive even when its caller drops it. The task in turn holds its
    // session, a cycle that FinishTask breaks by erasing the task from here.
    std::set<std::shared_ptr<NSURLSessionTask>> running;
    bool invalidated = false;
    // The notice can come from finishTasksAndInvalidate or from the last task to end; this flag
    // makes sure just one of them sends it.
    bool invalidNoticeSent = false;
    bool shared = false;
    // Made on the network thread (under the mutex), a child of its context.
    QNetworkAccessManager* manager = nullptr;
    uint64_t managerGeneration = 0;
    std::shared_ptr<NSHTTPCookieStorage> storage;

    // Makes the manager on first use and again after the network thread was replaced. The old
    // pointer is simply overwritten, because shutDown has deleted that manager along with its
    // thread.
    QNetworkAccessManager* managerOnNetworkThread() {
        std::lock_guard lock(mutex);
        uint64_t generation = NetworkThread::generation();
        if (manager == nullptr || managerGeneration != generation) {
            manager = new QNetworkAccessManager(NetworkThread::context());
            managerGeneration = generation;
            // Connects directly, whatever proxy the system has set.
            manager->setProxy(QNetworkProxy::NoProxy);
            // The manager takes ownership of the jar, while the jar shares ownership of the cookie
            // store.
            manager->setCookieJar(new StorageJar(storage));
            // Under this policy Qt follows a redirect just when redirectAllowed is emitted, which
            // gives StartTransfer's handler the chance to examine each target first.
            manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
        }
        return manager;
    }
};

// What a task knows of its transfer. It is held by shared pointer, so queued work and reply
// handlers keep it valid on their own account.
struct NSURLSessionTask::Impl {
    // Guards the state, response, error and byte counts, which callers read from their threads
    // while the network thread updates them.
    std::mutex mutex;
    TaskKind kind = TaskKind::data;
    std::shared_ptr<NSURLSession> session;
    // When set, it takes the place of the session's delegate for this task; see DelegateOf.
    std::shared_ptr<NSURLSessionDelegate> delegate;
    NSURLSessionDataCompletion dataCompletion;
    NSURLSessionDownloadCompletion downloadCompletion;
    std::string uploadFile;
    std::string uploadData;
    NSURLSessionTaskState state = NSURLSessionTaskState::Suspended;
    std::shared_ptr<NSURLResponse> response;
    std::optional<NSError> error;
    int64_t sent = 0;
    int64_t expectedToSend = 0;
    int64_t received = 0;
    // -1 stands for an unknown length, until a response with a usable Content-Length arrives.
    int64_t expectedToReceive = -1;
    bool cancelRequested = false;
    bool finished = false;
    // Network thread only.
    QNetworkReply* reply = nullptr;
    QFile* bodyFile = nullptr;
    // The reason the transfer was stopped from this side. Qt reports every abort as a
    // cancellation, so without this a refused redirect or a failed write would look like one.
    std::optional<NSError> abortError;
    bool certificateRejected = false;
    // Collects the body just for tasks with a data completion; a delegate gets the chunks as they
    // come.
    std::string data;
    int downloadFd = -1;
    std::string downloadPath;
};

NSURLSession::NSURLSession(NSURLSessionConfiguration configuration,
                           std::shared_ptr<NSURLSessionDelegate> delegate, dispatch_queue_t queue,
                           bool shared)
    : m_configuration(std::move(configuration)), m_queue(queue), m_impl(std::make_shared<Impl>()) {
    m_impl->delegate = std::move(delegate);
    m_impl->shared = shared;
    // With cookies switched off the storage is null, which StorageJar treats as no cookies in
    // either direction.
    m_impl->storage =
        m_configuration.HTTPShouldSetCookies ? m_configuration.HTTPCookieStorage : nullptr;
    // Either way the session ends up owning one reference to the queue: a created queue comes with
    // it, a caller's queue is retained. The destructor releases it once.
    if (m_queue == nullptr) {
        m_queue = dispatch_queue_create("NSURLSession delegate queue", DISPATCH_QUEUE_SERIAL);
    } else {
        dispatch_retain(m_queue);
    }
}

// Runs once no task, queued block or caller holds the session any more. The manager belongs to the
// network thread, so its deletion is queued there instead of being done here.
NSURLSession::~NSURLSession() {
    QNetworkAccessManager* manager;
    uint64_t generation;
    {
        std::lock_guard lock(m_impl->mutex);
        manager = m_impl->manager;
        generation = m_impl->managerGeneration;
    }
    if (manager != nullptr) {
        // A manager of an ended thread is gone with it.
        NetworkThread::postIfRunning([manager, generation] {
            // The thread may have been replaced since the pointer was read; the old manager was
            // then deleted by shutDown, and deleting it again here would free it twice.
            if (NetworkThread::generation() == generation) {
                delete manager;
            }
        });
    }
    dispatch_release(m_queue);
}

std::shared_ptr<NSURLSession> NSURLSession::sharedSession() {
    // Has no delegate and is marked shared, which makes both invalidation methods return without
    // effect.
    static const std::shared_ptr<NSURLSession> session(new NSURLSession(
        NSURLSessionConfiguration::defaultSessionConfiguration(), nullptr, nullptr, true));
    return session;
}

std::shared_ptr<NSURLSession> NSURLSession::sessionWithConfiguration(
    const NSURLSessionConfiguration& configuration, std::shared_ptr<NSURLSessionDelegate> delegate,
    dispatch_queue_t delegateQueue) {
    return std::shared_ptr<NSURLSession>(
        new NSURLSession(configuration, std::move(delegate), delegateQueue, false));
}

std::shared_ptr<NSURLSession> NSURLSession::ephemeralSession() {
    return sessionWithConfiguration(NSURLSessionConfiguration::ephemeralSessionConfiguration());
}

std::shared_ptr<NSURLSessionDelegate> NSURLSession::delegate() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->delegate;
}

namespace {

template <class T>
std::shared_ptr<T> MakeTask(std::shared_ptr<NSURLSession> session, const NSURLRequest& request) {
    // Gives make_shared a public constructor to call, which T's own need not be. The object still
    // converts to a plain pointer to T.
    struct Made : T {
        Made(std::shared_ptr<NSURLSession> s, const NSURLRequest& r) : T(std::move(s), r) {}
    };
    return std::make_shared<Made>(std::move(session), request);
}

}  // namespace

// The session must be owned by a shared_ptr, since shared_from_this throws otherwise; the factory
// methods see to that. The task does nothing until resume, and an empty completion leaves its
// results to the delegate.
std::shared_ptr<NSURLSessionDataTask> NSURLSession::dataTaskWithRequest(
    const NSURLRequest& request, NSURLSessionDataCompletion completion) {
    auto task = MakeTask<NSURLSessionDataTask>(shared_from_this(), request);
    task->m_impl->dataCompletion = std::move(completion);
    return task;
}

std::shared_ptr<NSURLSessionDataTask> NSURLSession::dataTaskWithURL(
    const std::string& url, NSURLSessionDataCompletion completion) {
    return dataTaskWithRequest(NSURLRequest(url), std::move(completion));
}

std::shared_ptr<NSURLSessionUploadTask> NSURLSession::uploadTaskWithRequestFromFile(
    const NSURLRequest& request, const std::string& fileURL,
    NSURLSessionDataCompletion completion) {
    auto task = MakeTask<NSURLSessionUploadTask>(shared_from_this(), request);
    task->m_impl->kind = TaskKind::uploadFile;
    std::string path = fileURL;
    if (path.starts_with("file://")) {
        path = QUrl(QString::fromStdString(path)).toLocalFile().toStdString();
    }
    task->m_impl->uploadFile = path;
    task->m_impl->dataCompletion = std::move(completion);
    return task;
}

std::shared_ptr<NSURLSessionUploadTask> NSURLSession::uploadTaskWithRequestFromData(
    const NSURLRequest& request, std::string body, NSURLSessionDataCompletion completion) {
    auto task = MakeTask<NSURLSessionUploadTask>(shared_from_this(), request);
    task->m_impl->kind = TaskKind::uploadData;
    task->m_impl->uploadData = std::move(body);
    task->m_impl->dataCompletion = std::move(completion);
    return task;
}

// The body goes to a temporary file instead of memory. That file is deleted when the completion or
// delegate call returns, so the receiver must move or copy it before then.
std::shared_ptr<NSURLSessionDownloadTask> NSURLSession::downloadTaskWithRequest(
    const NSURLRequest& request, NSURLSessionDownloadCompletion completion) {
    auto task = MakeTask<NSURLSessionDownloadTask>(shared_from_this(), request);
    task->m_impl->kind = TaskKind::download;
    task->m_impl->downloadCompletion = std::move(completion);
    return task;
}

std::shared_ptr<NSURLSessionDownloadTask> NSURLSession::downloadTaskWithURL(
    const std::string& url, NSURLSessionDownloadCompletion completion) {
    return downloadTaskWithRequest(NSURLRequest(url), std::move(completion));
}

namespace {

void SendInvalidNotice(const std::shared_ptr<NSURLSession>& session) {
    std::shared_ptr<NSURLSessionDelegate> delegate;
    {
        // Called with the session's mutex not held.
        delegate = session->delegate();
    }
    // The block holds its own reference to the delegate, so the notice still reaches it after the
    // caller has reset the session's pointer.
    dispatch_async(session->delegateQueue(), [session, delegate] {
        if (delegate) {
            delegate->sessionDidBecomeInvalidWithError(*session, std::nullopt);
        }
    });
}

}  // namespace

// Stops new tasks and lets those already resumed run on. With none running the notice goes out
// now; otherwise FinishTask sends it after the last one.
void NSURLSession::finishTasksAndInvalidate() {
    bool notify = false;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->shared || m_impl->invalidated) {
            return;
        }
        m_impl->invalidated = true;
        if (m_impl->running.empty()) {
            notify = true;
            m_impl->invalidNoticeSent = true;
        }
    }
    if (notify) {
        auto self = shared_from_this();
        // Must come before the reset below, as it reads the delegate from the session, and outside
        // the lock, as delegate() takes the same mutex.
        SendInvalidNotice(self);
        std::lock_guard lock(m_impl->mutex);
        m_impl->delegate.reset();
    }
}

// Covers resumed tasks; one still suspended is not in the set and gets a cancelled error if it is
// resumed later. It also works after finishTasksAndInvalidate, whose early return then leaves just
// the cancels to do.
void NSURLSession::invalidateAndCancel() {
    std::vector<std::shared_ptr<NSURLSessionTask>> tasks;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->shared) {
            return;
        }
        // Copied so that cancel runs without the session's mutex, which the ending of a task needs
        // for taking itself out of the set.
        tasks.assign(m_impl->running.begin(), m_impl->running.end());
    }
    finishTasksAndInvalidate();
    for (auto& task : tasks) {
        task->cancel();
    }
}

// ---- Tasks

NSURLSessionTask::NSURLSessionTask(std::shared_ptr<NSURLSession> session, NSURLRequest request)
    : m_identifier(g_nextTaskId++),
      m_request(std::move(request)),
      m_impl(std::make_shared<Impl>()) {
    m_impl->session = std::move(session);
}

NSURLSessionTask::~NSURLSessionTask() = default;

NSURLSessionTaskState NSURLSessionTask::state() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->state;
}

std::shared_ptr<NSURLResponse> NSURLSessionTask::response() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->response;
}

std::optional<NSError> NSURLSessionTask::error() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->error;
}

int64_t NSURLSessionTask::countOfBytesSent() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->sent;
}

int64_t NSURLSessionTask::countOfBytesExpectedToSend() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->expectedToSend;
}

int64_t NSURLSessionTask::countOfBytesReceived() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

int64_t NSURLSessionTask::countOfBytesExpectedToReceive() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->expectedToReceive;
}

void NSURLSessionTask::setDelegate(std::shared_ptr<NSURLSessionDelegate> delegate) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->delegate = std::move(delegate);
}

namespace {

using TaskPtr = std::shared_ptr<NSURLSessionTask>;
using ImplPtr = std::shared_ptr<NSURLSessionTask::Impl>;

// The task's own delegate comes before the session's. The two mutexes are taken one after the
// other, not nested, so no lock order arises between them.
std::shared_ptr<NSURLSessionDelegate> DelegateOf(const ImplPtr& impl) {
    std::shared_ptr<NSURLSessionDelegate> d;
    {
        std::lock_guard lock(impl->mutex);
        d = impl->delegate;
    }
    return d ? d : impl->session->delegate();
}

// Runs `call` on the session's delegate queue with the delegate in force.
void ToDelegate(const TaskPtr& task, const ImplPtr& impl,
                std::function<void(NSURLSessionDelegate&, NSURLSession&, NSURLSessionTask&)> call) {
    // The delegate is chosen when the event happens, not when the block runs. The block then holds
    // the task, session and delegate, so all three outlive the call.
    auto delegate = DelegateOf(impl);
    if (!delegate) {
        return;
    }
    auto session = impl->session;
    dispatch_async(session->delegateQueue(), [task, session, delegate, call = std::move(call)] {
        call(*delegate, *session, *task);
    });
}

}  // namespace

// The end of a task, once: the completion or the delegate's calls on the
// delegate queue, then the session lets go of it.
static void FinishTask(const TaskPtr& task, const ImplPtr& impl, std::optional<NSError> error) {
    // May be called from any thread, but not with the task's mutex held, since it locks that
    // itself.
    std::string data;
    std::string downloadPath;
    {
        std::lock_guard lock(impl->mutex);
        // Several paths can end one task, such as a cancel meeting a reply that has just finished.
        // The first one in decides the result and later ones return here.
        if (impl->finished) {
            return;
        }
        impl->finished = true;
        impl->state = NSURLSessionTaskState::Completed;
        impl->error = error;
        data = std::move(impl->data);
        downloadPath = impl->downloadPath;
    }
    // Closed before the callback is queued, so the receiver finds a file that is no longer being
    // written.
    if (impl->downloadFd >= 0) {
        ::close(impl->downloadFd);
        impl->downloadFd = -1;
    }
    // A failed download leaves no partial file behind, and its completion gets an empty path. An
    // HTTP status such as 404 is not an error here, so that body is kept and delivered.
    if (error && !downloadPath.empty()) {
        ::unlink(downloadPath.c_str());
        downloadPath.clear();
    }
    auto session = impl->session;
    auto delegate = DelegateOf(impl);
    auto response = task->response();
    dispatch_async(session->delegateQueue(), [task, impl, session, delegate, response, error,
                                              data = std::move(data), downloadPath] {
        // A completion takes precedence: the delegate is then not told of the end. Running all
        // this on the delegate queue also means that resume and cancel do not call back from
        // inside themselves.
        if (impl->dataCompletion) {
            impl->dataCompletion(data, response, error);
        } else if (impl->downloadCompletion) {
            impl->downloadCompletion(downloadPath, response, error);
        } else if (delegate) {
            if (!downloadPath.empty()) {
                delegate->downloadTaskDidFinishDownloadingToURL(
                    *session, static_cast<NSURLSessionDownloadTask&>(*task), downloadPath);
                ::unlink(downloadPath.c_str());
            }
            delegate->taskDidCompleteWithError(*session, *task, error);
        }
        if (!downloadPath.empty()) {
            // Gone once the call that was handed it returns.
            ::unlink(downloadPath.c_str());
        }
        // Completions hold the caller's captures: let them go here.
        impl->dataCompletion = nullptr;
        impl->downloadCompletion = nullptr;
        bool notify = false;
        {
            std::lock_guard lock(session->internals().mutex);
            // Done after the callbacks, so the session's notice of invalidity follows the last
            // task's own result.
            session->internals().running.erase(task);
            if (session->internals().invalidated && session->internals().running.empty() &&
                !session->internals().invalidNoticeSent) {
                session->internals().invalidNoticeSent = true;
                notify = true;
            }
        }
        if (notify) {
            // Called with the mutex released, since delegate() locks it and the delegate may call
            // back into the session. The reset afterwards lets go of the delegate for good.
            auto d = session->delegate();
            if (d) {
                d->sessionDidBecomeInvalidWithError(*session, std::nullopt);
            }
            std::lock_guard lock(session->internals().mutex);
            session->internals().delegate.reset();
        }
    });
}

namespace {

// Turns Qt's result into the task's error, or nullopt for success. A reason recorded by AbortWith
// comes before whatever Qt reports.
std::optional<NSError> MapReplyError(QNetworkReply* reply, const ImplPtr& impl, bool cancelled) {
    if (impl->abortError) {
        return impl->abortError;
    }
    QNetworkReply::NetworkError code = reply->error();
    if (code == QNetworkReply::NoError) {
        return std::nullopt;
    }
    // An HTTP status is an answer, not a transport failure.
    bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // A 404 makes Qt report an error, yet the server did answer: the task ends without an error
    // and the caller reads 404 from the response. Without a received status the same codes go on
    // to the switch.
    if (answered && ((code >= QNetworkReply::ContentAccessDenied &&
                      code <= QNetworkReply::UnknownContentError) ||
                     (code >= QNetworkReply::ProtocolInvalidOperationError &&
                      code <= QNetworkReply::ProtocolInvalidOperationError) ||
                     (code >= QNetworkReply::InternalServerError &&
                      code <= QNetworkReply::UnknownServerError) ||
                     code == QNetworkReply::AuthenticationRequiredError ||
                     // A 3xx without a usable Location is an answer too.
                     code == QNetworkReply::ProtocolUnknownError ||
                     code == QNetworkReply::ProxyAuthenticationRequiredError)) {
        return std::nullopt;
    }
    switch (code) {
        case QNetworkReply::OperationCanceledError:
            // Qt ends a transfer that timed out the same way.
            return MakeError(cancelled ? NSURLErrorCancelled : NSURLErrorTimedOut);
        case QNetworkReply::TimeoutError:
            return MakeError(NSURLErrorTimedOut);
        case QNetworkReply::ConnectionRefusedError:
            return MakeError(NSURLErrorCannotConnectToHost);
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            return MakeError(NSURLErrorNetworkConnectionLost);
        case QNetworkReply::HostNotFoundError:
            return MakeError(NSURLErrorCannotFindHost);
        case QNetworkReply::SslHandshakeFailedError:
            return MakeError(impl->certificateRejected ? NSURLErrorServerCertificateUntrusted
                                                       : NSURLErrorSecureConnectionFailed);
        // Qt counts the redirects itself and gives up at its own limit.
        case QNetworkReply::TooManyRedirectsError:
            return MakeError(NSURLErrorHTTPTooManyRedirects);
        case QNetworkReply::ProtocolUnknownError:
            return MakeError(NSURLErrorUnsupportedURL);
        case QNetworkReply::ProtocolFailure:
            return MakeError(NSURLErrorBadServerResponse);
        default:
            break;
    }
    // Reached for codes without a case above: when the caller had asked to cancel, that is
    // reported instead of an unknown error.
    if (cancelled) {
        return MakeError(NSURLErrorCancelled);
    }
    return MakeError(NSURLErrorUnknown);
}

// Gives null until a status line has arrived. Repeated headers are joined with ", " into one
// value, and the URL is the reply's own, which after redirects is the final address.
std::shared_ptr<NSURLResponse> MakeResponse(QNetworkReply* reply) {
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        return nullptr;
    }
    NSHTTPHeaderFields headers;
    for (const auto& pair : reply->rawHeaderPairs()) {
        std::string name = pair.first.toStdString();
        std::string value = pair.second.toStdString();
        auto it = headers.find(name);
        if (it == headers.end()) {
            headers[name] = value;
        } else {
            it->second += ", " + value;
        }
    }
    return std::make_shared<NSHTTPURLResponse>(
        reply->url().toString(QUrl::FullyEncoded).toStdString(), status.toInt(),
        std::move(headers));
}

// Network thread: the first bytes of the answer make the response.
void NoteResponse(QNetworkReply* reply, const ImplPtr& impl) {
    std::lock_guard lock(impl->mutex);
    // Made once, so later chunks do not build it again; the finished handler replaces it with one
    // made from the complete headers.
    if (impl->response == nullptr) {
        impl->response = MakeResponse(reply);
        if (impl->response) {
            impl->expectedToReceive = impl->response->expectedContentLength();
        }
    }
}

void AbortWith(QNetworkReply* reply, const ImplPtr& impl, NSError error) {
    // The first reason is kept. It must be stored before abort(), because abort leads to the
    // finished handler, where MapReplyError reads it.
    if (!impl->abortError) {
        impl->abortError = std::move(error);
    }
    reply->abort();
}

// Takes what the reply has buffered and passes it on by kind of task: to the file, to the memory
// buffer or to the delegate. The finished handler calls it too, so it must cope with having
// nothing to read.
void OnReadyRead(const TaskPtr& task, const ImplPtr& impl, QNetworkReply* reply) {
    NoteResponse(reply, impl);
    QByteArray bytes = reply->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    int64_t total;
    int64_t expected;
    {
        // The totals are copied under the lock, so the delegate is told the counts as of this
        // chunk even if more has arrived by the time its call runs.
        std::lock_guard lock(impl->mutex);
        impl->received += bytes.size();
        total = impl->received;
        expected = impl->expectedToReceive;
    }
    if (impl->kind == TaskKind::download) {
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(impl->downloadFd, p, static_cast<size_t>(left));
            // A signal may interrupt write before it has written anything; trying again loses no
            // data.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                AbortWith(reply, impl, MakeError(NSURLErrorCannotWriteToFile));
                // The abort can run the finished handler, which closes the descriptor through
                // FinishTask, so the loop must not go on writing.
                return;
            }
            // write may accept less than it was given: with 10 bytes left and 4 taken, the next
            // round starts 4 further on with 6 left.
            p += n;
            left -= n;
        }
        int64_t step = bytes.size();
        ToDelegate(
            task, impl,
            [step, total, expected](NSURLSessionDelegate& d, NSURLSession& s, NSURLSessionTask& t) {
                d.downloadTaskDidWriteData(s, static_cast<NSURLSessionDownloadTask&>(t), step,
                                           total, expected);
            });
        return;
    }
    // With a completion the body is gathered and handed over whole at the end, and the delegate
    // gets no chunks.
    if (impl->dataCompletion) {
        impl->data.append(bytes.constData(), static_cast<size_t>(bytes.size()));
        return;
    }
    std::string chunk = bytes.toStdString();
    ToDelegate(
        task, impl,
        [chunk = std::move(chunk)](NSURLSessionDelegate& d, NSURLSession& s, NSURLSessionTask& t) {
            d.dataTaskDidReceiveData(s, static_cast<NSURLSessionDataTask&>(t), chunk);
        });
}

// Network thread: sends the request.
void StartTransfer(const TaskPtr& task, const ImplPtr& impl, const QUrl& url) {
    // The task holds its session, so the references taken below stay valid throughout this
    // function.
    auto session = impl->session;
    NSURLSession::Impl& simpl = session->internals();
    const NSURLSessionConfiguration& config = session->configuration();
    const NSURLRequest& request = task->originalRequest();

    {
        std::lock_guard lock(impl->mutex);
        // A cancel may have come between resume's post and this run. Returning leaves the ending
        // to the work that cancel itself posts.
        if (impl->cancelRequested) {
            // Finished by cancel already.
            return;
        }
    }

    QNetworkRequest qr(url);
    // The configuration's headers are defaults: one that the request also sets is skipped, and the
    // request's own follow below.
    for (const auto& [name, value] : config.HTTPAdditionalHeaders) {
        if (request.allHTTPHeaderFields().count(name) == 0) {
            qr.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        }
    }
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
        qr.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    // A request timeout of zero or less means the configuration's value applies; if that is not
    // positive either, no timeout is set here.
    double timeout = request.timeoutInterval() > 0 ? request.timeoutInterval()
                                                   : config.timeoutIntervalForRequest;
    if (timeout > 0) {
        // Seconds to milliseconds, 60 giving 60000. The cap of 2.0e9 lies below the largest 32-bit
        // int, so the cast cannot overflow for huge timeouts.
        qr.setTransferTimeout(static_cast<int>(std::min(timeout * 1000.0, 2.0e9)));
    }
    // Each request goes to the network, and its answer is not saved in a cache.
    qr.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qr.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!request.HTTPShouldHandleCookies()) {
        // Manual keeps Qt from asking the jar for cookies and from storing those of the answer,
        // for this request alone.
        qr.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        qr.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Replaces Qt's default list of authorities, so the host system's certificates do not decide
    // which servers are accepted.
    ssl.setCaCertificates(TrustedCertificates());
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    qr.setSslConfiguration(ssl);

    std::string method = request.HTTPMethod().empty() ? "GET" : request.HTTPMethod();
    QIODevice* body = nullptr;
    QByteArray bodyBytes;
    bool hasBody = false;
    switch (impl->kind) {
        case TaskKind::uploadFile: {
            impl->bodyFile = new QFile(QString::fromStdString(impl->uploadFile));
            if (!impl->bodyFile->open(QIODevice::ReadOnly)) {
                delete impl->bodyFile;
                impl->bodyFile = nullptr;
                FinishTask(task, impl, MakeError(NSURLErrorFileDoesNotExist));
                return;
            }
            // Qt reads the body from the open file as it sends, so a large upload is not loaded
            // into memory.
            body = impl->bodyFile;
            hasBody = true;
            std::lock_guard lock(impl->mutex);
            impl->expectedToSend = impl->bodyFile->size();
            break;
        }
        case TaskKind::uploadData:
            bodyBytes = QByteArray::fromStdString(impl->uploadData);
            hasBody = true;
            break;
        default:
            if (!request.HTTPBody().empty()) {
                bodyBytes = QByteArray::fromStdString(request.HTTPBody());
                hasBody = true;
            }
            break;
    }
    if (hasBody && body == nullptr) {
        std::lock_guard lock(impl->mutex);
        impl->expectedToSend = bodyBytes.size();
    }
    // An upload or download task that carries a body but was left at GET or HEAD is sent as POST.
    // A data task keeps the method it was given, even with a body.
    if (hasBody && (method == "GET" || method == "HEAD") && impl->kind != TaskKind::data) {
        method = "POST";
    }

    QNetworkAccessManager* manager = simpl.managerOnNetworkThread();
    QNetworkReply* reply = nullptr;
    QByteArray verb = QByteArray::fromStdString(method);
    if (body != nullptr) {
        reply = manager->sendCustomRequest(qr, verb, body);
        // The reply reads from the file until it is done; as its child the file is closed and
        // deleted with it. The pointer is cleared because the task no longer owns it.
        impl->bodyFile->setParent(reply);
        impl->bodyFile = nullptr;
    } else if (hasBody) {
        reply = manager->sendCustomRequest(qr, verb, bodyBytes);
    } else if (method == "GET") {
        reply = manager->get(qr);
    } else if (method == "HEAD") {
        reply = manager->head(qr);
    } else {
        reply = manager->sendCustomRequest(qr, verb);
    }
    // From here on a cancel aborts the reply instead of ending the task directly. No lock is
    // needed, as this field is used on the network thread alone.
    impl->reply = reply;

    // Runs for each redirect, which waits until redirectAllowed is emitted. The target must pass
    // the host check, and a task that began on https may not move to another scheme; `url` is the
    // address the task started with.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, impl, url](const QUrl& to) {
        if (auto refused = CheckHost(to)) {
            AbortWith(reply, impl, *refused);
            return;
        }
        if (url.scheme() == "https" && to.scheme() != "https") {
            AbortWith(reply, impl,
                      MakeError(NSURLErrorSecureConnectionFailed,
                                "A redirect from https to another scheme was refused."));
            return;
        }
        emit reply->redirectAllowed();
    });
    // Records why the handshake is about to fail. As nothing tells Qt to ignore the errors, the
    // connection is still refused, and the flag makes MapReplyError blame the certificate.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [impl](const QList<QSslError>&) { impl->certificateRejected = true; });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [task, impl](qint64 sent, qint64 total) {
                         int64_t step;
                         int64_t expected;
                         {
                             std::lock_guard lock(impl->mutex);
                             // Counts just progress beyond the highest value seen. After 100, a
                             // report of 250 gives a step of 150, while a repeated or lower figure
                             // is dropped so that the total does not run backwards.
                             if (sent <= impl->sent) {
                                 return;
                             }
                             step = sent - impl->sent;
                             impl->sent = sent;
                             // A total that is unknown or zero keeps the size worked out from the
                             // body earlier.
                             if (total > 0) {
                                 impl->expectedToSend = total;
                             }
                             expected = impl->expectedToSend;
                         }
                         ToDelegate(task, impl,
                                    [step, sent, expected](NSURLSessionDelegate& d, NSURLSession& s,
                                                           NSURLSessionTask& t) {
                                        d.taskDidSendBodyData(s, t, step, sent, expected);
                                    });
                     });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [task, impl, reply] { OnReadyRead(task, impl, reply); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [task, impl, reply] {
        // Takes the last buffered bytes first, so they reach the file, buffer or delegate before
        // the end is reported.
        OnReadyRead(task, impl, reply);
        bool cancelled;
        {
            std::lock_guard lock(impl->mutex);
            cancelled = impl->cancelRequested;
            // An answer without a body may bring no readyRead at all, so this can be the first
            // place where its response is made.
            if (auto response = MakeResponse(reply)) {
                impl->response = response;
                impl->expectedToReceive = response->expectedContentLength();
            }
        }
        std::optional<NSError> error = MapReplyError(reply, impl, cancelled);
        // A cancel that runs after this finds no reply and falls to FinishTask, which ignores it
        // once the task has ended. The reply is deleted later because its own signal is still
        // being handled.
        impl->reply = nullptr;
        reply->deleteLater();
        FinishTask(task, impl, error);
    });
}

}  // namespace

// Starts a suspended task; on one that is running or finished it has no effect. Failures found
// here are reported through the delegate queue like any other ending, not to the caller directly.
void NSURLSessionTask::resume() {
    auto self = shared_from_this();
    auto impl = m_impl;
    auto session = impl->session;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->state != NSURLSessionTaskState::Suspended || impl->finished) {
            return;
        }
        impl->state = NSURLSessionTaskState::Running;
    }
    bool invalid;
    {
        // Checking the flag and joining the running set happen under one lock. Otherwise the
        // session could be invalidated in between, find no tasks and send its notice while this
        // one was about to start.
        std::lock_guard lock(session->internals().mutex);
        invalid = session->internals().invalidated;
        if (!invalid) {
            session->internals().running.insert(self);
        }
    }
    if (invalid) {
        FinishTask(self, impl, MakeError(NSURLErrorCancelled, "The session has been invalidated."));
        return;
    }
    QUrl url = ParseUrl(m_request.URL());
    if (!url.isValid() || url.scheme().isEmpty()) {
        FinishTask(self, impl, MakeError(NSURLErrorBadURL));
        return;
    }
    if (!IsHttpUrl(url)) {
        FinishTask(self, impl, MakeError(NSURLErrorUnsupportedURL));
        return;
    }
    if (auto refused = CheckHost(url)) {
        FinishTask(self, impl, *refused);
        return;
    }
    if (impl->kind == TaskKind::download) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, since it would otherwise place the file in the root
        // directory.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/CFNetworkDownload_XXXXXX";
        // mkostemp writes the chosen name over the X characters, so it needs a writable buffer
        // that ends in NUL. O_CLOEXEC keeps the descriptor from programs this process starts.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            FinishTask(self, impl, MakeError(NSURLErrorCannotCreateFile));
            return;
        }
        // Set before the transfer is posted, because OnReadyRead writes to it without opening
        // anything. With the path stored too, FinishTask can remove the file however the task
        // ends, even if the post below fails.
        impl->downloadFd = fd;
        std::lock_guard lock(impl->mutex);
        impl->downloadPath = name.data();
    }
    if (!NetworkThread::post([self, impl, url] { StartTransfer(self, impl, url); })) {
        FinishTask(self, impl,
                   MakeError(NSURLErrorUnknown,
                             "The URL session needs the application object to run transfers."));
    }
}

// Asks for the end and returns; the result comes later as a cancelled error. A second call, or one
// on a finished task, does nothing.
void NSURLSessionTask::cancel() {
    auto self = shared_from_this();
    auto impl = m_impl;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->finished || impl->cancelRequested) {
            return;
        }
        impl->cancelRequested = true;
        // Read before the state is overwritten, as it decides whether the task shows Canceling or
        // stays Suspended until it ends.
        bool running = impl->state == NSURLSessionTaskState::Running;
        impl->state = NSURLSessionTaskState::Canceling;
        if (!running) {
            // Never resumed: it ends now.
            impl->state = NSURLSessionTaskState::Suspended;
        }
    }
    // The reply may be touched on the network thread alone, so the abort is queued there. If
    // StartTransfer was still waiting, it runs first, sees cancelRequested and returns; no reply
    // exists then, and this work ends the task itself.
    bool posted = NetworkThread::post([self, impl] {
        if (impl->reply != nullptr) {
            impl->reply->abort();
        } else {
            FinishTask(self, impl, MakeError(NSURLErrorCancelled));
        }
    });
    // Without an application object no queued work will run, so the task is ended from the calling
    // thread.
    if (!posted) {
        FinishTask(self, impl, MakeError(NSURLErrorCancelled));
    }
}

}  // namespace plat
