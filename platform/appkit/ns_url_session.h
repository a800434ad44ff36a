// NSURLSession over QtNetwork: sessions with a configuration (default or
// ephemeral), a cookie store each, and data, upload and download tasks that
// report progress to a delegate and end with one completion.
//
// Transfers run on one network thread of the process. Qt serves that thread
// only while a Qt application object exists (the NSApplication's, or a
// QCoreApplication a test makes); without one every task fails at once
// with a clear error. Every delegate call and completion runs on the
// session's delegate queue: a serial queue of the session unless the
// caller gives one (the main queue, for code that touches views).
//
// Trust: https is checked against the certificates of the simulated Mac's
// /Library/Keychains/trusted.pem only (no system store). No proxy is used.
// When ORV_URL_ALLOW_HOSTS is set (comma-separated host names, as the
// application's tests set it to 127.0.0.1), a request or redirect to any
// other host fails with NSURLErrorCannotConnectToHost and a system log line.
// Redirects are followed, except from https to another scheme. Error texts
// and log lines never hold a URL's path or query (sign-on links carry
// tokens there).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatch.h"

namespace plat {

// ---- Errors

// A Foundation error value: domain, code and the text shown to the user.
struct NSError {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;
};

inline constexpr char NSURLErrorDomain[] = "NSURLErrorDomain";
inline constexpr int64_t NSURLErrorUnknown = -1;
inline constexpr int64_t NSURLErrorCancelled = -999;
inline constexpr int64_t NSURLErrorBadURL = -1000;
inline constexpr int64_t NSURLErrorTimedOut = -1001;
inline constexpr int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr int64_t NSURLErrorCannotFindHost = -1003;
inline constexpr int64_t NSURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t NSURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t NSURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t NSURLErrorBadServerResponse = -1011;
inline constexpr int64_t NSURLErrorFileDoesNotExist = -1100;
inline constexpr int64_t NSURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t NSURLErrorServerCertificateUntrusted = -1202;
inline constexpr int64_t NSURLErrorCannotCreateFile = -3000;
inline constexpr int64_t NSURLErrorCannotWriteToFile = -3003;

// ---- Requests and responses

enum class NSURLRequestCachePolicy {
    UseProtocolCachePolicy = 0,
    ReloadIgnoringLocalCacheData = 1,
    ReturnCacheDataElseLoad = 2,
    ReturnCacheDataDontLoad = 3,
};

// Header names compare without regard to case; values keep their case.
struct NSHTTPHeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using NSHTTPHeaderFields = std::map<std::string, std::string, NSHTTPHeaderNameLess>;

// A request (NSURLRequest and NSMutableURLRequest in one): "GET" with no
// body and a time-out of 60 s unless set. There is no URL cache: every
// cache policy loads from the network.
class NSURLRequest {
public:
    NSURLRequest() = default;
    explicit NSURLRequest(
        std::string url,
        NSURLRequestCachePolicy cachePolicy = NSURLRequestCachePolicy::UseProtocolCachePolicy,
        double timeoutInterval = 60.0);

    const std::string& URL() const { return m_url; }
    void setURL(std::string url) { m_url = std::move(url); }
    const std::string& HTTPMethod() const { return m_method; }
    void setHTTPMethod(std::string method) { m_method = std::move(method); }
    const NSHTTPHeaderFields& allHTTPHeaderFields() const { return m_headers; }
    // Empty when the header is not set.
    std::string valueForHTTPHeaderField(const std::string& field) const;
    // An empty value removes the header.
    void setValueForHTTPHeaderField(const std::string& value, const std::string& field);
    // Joins with ", " when the header is already set.
    void addValueForHTTPHeaderField(const std::string& value, const std::string& field);
    const std::string& HTTPBody() const { return m_body; }
    void setHTTPBody(std::string body) { m_body = std::move(body); }
    // Seconds without any data before the request fails with
    // NSURLErrorTimedOut; 0 or less: the configuration's.
    double timeoutInterval() const { return m_timeout; }
    void setTimeoutInterval(double seconds) { m_timeout = seconds; }
    NSURLRequestCachePolicy cachePolicy() const { return m_cachePolicy; }
    void setCachePolicy(NSURLRequestCachePolicy policy) { m_cachePolicy = policy; }
    // Whether the session's cookies are sent and the answer's stored.
    bool HTTPShouldHandleCookies() const { return m_handleCookies; }
    void setHTTPShouldHandleCookies(bool handle) { m_handleCookies = handle; }

private:
    std::string m_url;
    std::string m_method = "GET";
    NSHTTPHeaderFields m_headers;
    std::string m_body;
    double m_timeout = 60.0;
    NSURLRequestCachePolicy m_cachePolicy = NSURLRequestCachePolicy::UseProtocolCachePolicy;
    bool m_handleCookies = true;
};

class NSURLResponse {
public:
    NSURLResponse(std::string url, std::string mimeType, int64_t expectedContentLength);
    virtual ~NSURLResponse() = default;

    const std::string& URL() const { return m_url; }
    const std::string& MIMEType() const { return m_mimeType; }
    // -1 when the server announced no length.
    int64_t expectedContentLength() const { return m_expectedLength; }
    // The last path component of the URL, else "Unknown".
    std::string suggestedFilename() const;
    // "<NSURLResponse URL>" style text for log lines.
    virtual std::string description() const;

protected:
    std::string m_url;
    std::string m_mimeType;
    int64_t m_expectedLength;
};

class NSHTTPURLResponse : public NSURLResponse {
public:
    NSHTTPURLResponse(std::string url, int statusCode, NSHTTPHeaderFields headers);

    int statusCode() const { return m_status; }
    const NSHTTPHeaderFields& allHeaderFields() const { return m_headers; }
    // Empty when absent.
    std::string valueForHTTPHeaderField(const std::string& field) const;
    std::string description() const override;
    // "not found" for 404 and the like; "server error" for an unknown 5xx.
    static std::string localizedStringForStatusCode(int statusCode);

private:
    int m_status;
    NSHTTPHeaderFields m_headers;
};

// ---- Cookies

struct NSHTTPCookie {
    std::string name;
    std::string value;
    // Without a leading dot: the host the cookie came from, or the domain
    // it names for itself and its subdomains (domainMatches true).
    std::string domain;
    bool hostOnly = true;
    std::string path = "/";
    // Seconds since 1970; none for a cookie of the session.
    std::optional<int64_t> expiresDate;
    bool secure = false;
    bool httpOnly = false;
};

// A cookie store; safe to use from any thread. The shared one belongs to
// the process and to every session of the default configuration; an
// ephemeral session has a store of its own that ends with it. Nothing is
// kept on disk.
class NSHTTPCookieStorage {
public:
    NSHTTPCookieStorage() = default;
    NSHTTPCookieStorage(const NSHTTPCookieStorage&) = delete;
    NSHTTPCookieStorage& operator=(const NSHTTPCookieStorage&) = delete;

    static std::shared_ptr<NSHTTPCookieStorage> sharedHTTPCookieStorage();

    std::vector<NSHTTPCookie> cookies() const;
    // The cookies a request to `url` would carry (host, path, secure and
    // expiry rules); none for a text that is no http(s) URL.
    std::vector<NSHTTPCookie> cookiesForURL(std::string_view url) const;
    // Replaces a cookie of the same name, domain and path; an expired one
    // only removes that cookie.
    void setCookie(const NSHTTPCookie& cookie);
    // The Set-Cookie header lines of an answer from `url`, as a browser
    // takes them (a domain the URL's host does not match is ignored).
    void setCookiesFromResponseHeaders(const std::vector<std::string>& setCookieLines,
                                       std::string_view url);
    void deleteCookie(const NSHTTPCookie& cookie);
    // Every cookie a request to that host could carry (its own and those
    // of the domains above it).
    void deleteCookiesForHost(std::string_view host);
    void clearCookies();

private:
    mutable std::mutex m_mutex;
    std::vector<NSHTTPCookie> m_cookies;
};

// ---- Sessions and tasks

class NSURLSession;
class NSURLSessionTask;
class NSURLSessionDataTask;
class NSURLSessionDownloadTask;

class NSURLSessionConfiguration {
public:
    // The shared cookie store; cookies sent and kept.
    static NSURLSessionConfiguration defaultSessionConfiguration();
    // A cookie store of its own, given to the session made with it.
    static NSURLSessionConfiguration ephemeralSessionConfiguration();

    bool isEphemeral() const { return m_ephemeral; }
    // Seconds without data before a request fails (a request's own
    // time-out, when it sets one, holds); 60 by default.
    double timeoutIntervalForRequest = 60.0;
    // Headers added to every request that does not set them itself.
    NSHTTPHeaderFields HTTPAdditionalHeaders;
    NSURLRequestCachePolicy requestCachePolicy = NSURLRequestCachePolicy::UseProtocolCachePolicy;
    bool HTTPShouldSetCookies = true;
    // Null: no cookies at all.
    std::shared_ptr<NSHTTPCookieStorage> HTTPCookieStorage;

private:
    bool m_ephemeral = false;
};

// What a session (or one task) tells its delegate, on the delegate queue.
// Tasks made with a completion handler tell only the progress calls; the
// completion takes the place of the data, finish and complete calls.
class NSURLSessionDelegate {
public:
    virtual ~NSURLSessionDelegate() = default;

    // Body bytes sent: this step, so far, and the total (-1 unknown).
    virtual void taskDidSendBodyData(NSURLSession&, NSURLSessionTask&, int64_t /*bytesSent*/,
                                     int64_t /*totalBytesSent*/,
                                     int64_t /*totalBytesExpectedToSend*/) {}
    // A data task's next bytes.
    virtual void dataTaskDidReceiveData(NSURLSession&, NSURLSessionDataTask&,
                                        const std::string& /*data*/) {}
    // A download's bytes written: this step, so far, and the total (-1 when
    // the server announced no length).
    virtual void downloadTaskDidWriteData(NSURLSession&, NSURLSessionDownloadTask&,
                                          int64_t /*bytesWritten*/, int64_t /*totalBytesWritten*/,
                                          int64_t /*totalBytesExpectedToWrite*/) {}
    // The downloaded file; it is removed when the call returns, so move it.
    virtual void downloadTaskDidFinishDownloadingToURL(NSURLSession&, NSURLSessionDownloadTask&,
                                                       const std::string& /*location*/) {}
    // The end of every task: none, or the error (NSURLErrorCancelled for a
    // cancelled task). An HTTP error status is no error.
    virtual void taskDidCompleteWithError(NSURLSession&, NSURLSessionTask&,
                                          const std::optional<NSError>& /*error*/) {}
    // After invalidation, when the last task has ended.
    virtual void sessionDidBecomeInvalidWithError(NSURLSession&,
                                                  const std::optional<NSError>& /*error*/) {}
};

enum class NSURLSessionTaskState { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

using NSURLSessionDataCompletion = std::function<void(
    const std::string& data, std::shared_ptr<NSURLResponse>, std::optional<NSError>)>;
// The location is empty on an error; the file there is removed when the
// completion returns.
using NSURLSessionDownloadCompletion = std::function<void(
    const std::string& location, std::shared_ptr<NSURLResponse>, std::optional<NSError>)>;

class NSURLSessionTask : public std::enable_shared_from_this<NSURLSessionTask> {
public:
    virtual ~NSURLSessionTask();
    NSURLSessionTask(const NSURLSessionTask&) = delete;
    NSURLSessionTask& operator=(const NSURLSessionTask&) = delete;

    uint64_t taskIdentifier() const { return m_identifier; }
    const NSURLRequest& originalRequest() const { return m_request; }
    NSURLSessionTaskState state() const;
    // Set once the answer's head has arrived.
    std::shared_ptr<NSURLResponse> response() const;
    std::optional<NSError> error() const;
    int64_t countOfBytesSent() const;
    int64_t countOfBytesExpectedToSend() const;
    int64_t countOfBytesReceived() const;
    int64_t countOfBytesExpectedToReceive() const;

    // A delegate for this task alone, in place of the session's for the
    // calls it gets. Set before resume.
    void setDelegate(std::shared_ptr<NSURLSessionDelegate> delegate);

    // Starts the transfer (a new task is suspended); later calls do nothing.
    void resume();
    // Ends a task that has not ended with NSURLErrorCancelled (once; a
    // second call does nothing). A task never resumed ends too.
    void cancel();

    struct Impl;

protected:
    NSURLSessionTask(std::shared_ptr<NSURLSession> session, NSURLRequest request);

private:
    friend class NSURLSession;
    uint64_t m_identifier;
    NSURLRequest m_request;
    std::shared_ptr<Impl> m_impl;
};

class NSURLSessionDataTask : public NSURLSessionTask {
protected:
    using NSURLSessionTask::NSURLSessionTask;
    friend class NSURLSession;
};

// Sends its body from a file (streamed) or from memory.
class NSURLSessionUploadTask : public NSURLSessionDataTask {
protected:
    using NSURLSessionDataTask::NSURLSessionDataTask;
    friend class NSURLSession;
};

// Writes the answer's body to a new file of the temporary folder.
class NSURLSessionDownloadTask : public NSURLSessionTask {
protected:
    using NSURLSessionTask::NSURLSessionTask;
    friend class NSURLSession;
};

class NSURLSession : public std::enable_shared_from_this<NSURLSession> {
public:
    ~NSURLSession();
    NSURLSession(const NSURLSession&) = delete;
    NSURLSession& operator=(const NSURLSession&) = delete;

    // The process's session: default configuration, no delegate; it cannot
    // be invalidated.
    static std::shared_ptr<NSURLSession> sharedSession();
    // The delegate is kept until the session is invalidated. A null queue
    // gives the session a serial queue of its own.
    static std::shared_ptr<NSURLSession> sessionWithConfiguration(
        const NSURLSessionConfiguration& configuration,
        std::shared_ptr<NSURLSessionDelegate> delegate = nullptr,
        dispatch_queue_t delegateQueue = nullptr);
    // A session of the ephemeral configuration, without delegate.
    static std::shared_ptr<NSURLSession> ephemeralSession();

    const NSURLSessionConfiguration& configuration() const { return m_configuration; }
    dispatch_queue_t delegateQueue() const { return m_queue; }
    std::shared_ptr<NSURLSessionDelegate> delegate() const;

    // Tasks are made suspended: resume starts them. After invalidation a
    // new task fails at resume.
    std::shared_ptr<NSURLSessionDataTask> dataTaskWithRequest(
        const NSURLRequest& request, NSURLSessionDataCompletion completion = nullptr);
    std::shared_ptr<NSURLSessionDataTask> dataTaskWithURL(
        const std::string& url, NSURLSessionDataCompletion completion = nullptr);
    // The request's method is kept ("POST" when it says "GET"); its own
    // body is replaced by the file's bytes or by `body`.
    std::shared_ptr<NSURLSessionUploadTask> uploadTaskWithRequestFromFile(
        const NSURLRequest& request, const std::string& fileURL,
        NSURLSessionDataCompletion completion = nullptr);
    std::shared_ptr<NSURLSessionUploadTask> uploadTaskWithRequestFromData(
        const NSURLRequest& request, std::string body,
        NSURLSessionDataCompletion completion = nullptr);
    std::shared_ptr<NSURLSessionDownloadTask> downloadTaskWithRequest(
        const NSURLRequest& request, NSURLSessionDownloadCompletion completion = nullptr);
    std::shared_ptr<NSURLSessionDownloadTask> downloadTaskWithURL(
        const std::string& url, NSURLSessionDownloadCompletion completion = nullptr);

    // Lets running tasks end, then releases the delegate.
    void finishTasksAndInvalidate();
    // Cancels every task, then releases the delegate.
    void invalidateAndCancel();

    // The layer's own state of the session.
    struct Impl;
    Impl& internals() const { return *m_impl; }

private:
    NSURLSession(NSURLSessionConfiguration configuration,
                 std::shared_ptr<NSURLSessionDelegate> delegate, dispatch_queue_t queue,
                 bool shared);
    friend class NSURLSessionTask;

    NSURLSessionConfiguration m_configuration;
    dispatch_queue_t m_queue;
    std::shared_ptr<Impl> m_impl;
};

// For tests and log lines: whether the allow list (ORV_URL_ALLOW_HOSTS)
// lets a request go to that host; true when the list is not set.
bool NSURLSessionHostAllowed(std::string_view host);

}  // namespace plat
