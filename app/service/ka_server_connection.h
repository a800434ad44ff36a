// The application's one connection to the maker's user-center service: a
// send right that a port provider hands out (the helper session's request
// 108), cached until the port dies, and the service's five requests over
// Mach messages, each waiting at most a bounded time for its answer.
//
// Errors are CFError objects: the provider's (domain "LK"), the transport's
// (NSMachErrorDomain, the mach_msg or MIG code) and the service's own
// failures (domain "KaConnectionError", codes below). Tokens and sign-on
// links are handed to the completion only; nothing here logs or keeps them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/update_model.h"
#include "cf/cf_error.h"
#include "mach/mach.h"
#include "mcom/cf_ref.h"
#include "mcom/dispatch.h"
#include "mcom/mach_server.h"
#include "mcom/result.h"
#include "syslog/os_log.h"

namespace app {

// An owned error; empty for none.
using KaError = mcom::CFRef<plat::CFErrorRef>;
// The error's description as UTF-8; empty for none.
std::string kaErrorDescription(const KaError& error);

inline constexpr char kKaConnectionErrorDomain[] = "KaConnectionError";
// The provider's error when there is no helper session or it has no port.
inline constexpr char kKaProviderErrorDomain[] = "LK";
inline constexpr char kKaLogSubsystem[] = "com.veridan-software.larkspanx";
inline constexpr char kKaLogCategory[] = "KaConnection";
// How long an exchange waits for its answer: isSignedIn runs on the main
// thread, so a stalled service must not freeze the window.
inline constexpr plat::mach_msg_timeout_t kKaReplyTimeoutMs = 10000;

// The requests; each answer's id is the request's plus 100.
enum class KaRequestId : int32_t {
    GetAuthenticationStatus = 200,
    GetUpdateInformation = 211,
    GetZendeskMessagingToken = 219,
    GetZendeskSsoToken = 220,
    GetZendeskSsoLink = 221,
};
inline constexpr int32_t kKaAnswerIdOffset = 100;

// The connection's error codes, mapped from the service's status codes.
enum class KaConnectionError : int32_t {
    noError = 0,
    errorUnknown = 1,
    network = 1001,
    fileIO = 3000,
    networkApi = 3001,
    systemApi = 3002,
    badInputParams = 4000,
    internalError = 4001,
    insufficientResources = 4002,
    serverInternal = 5000,
    serverConflict = 5001,
};
// The connection code of a service status (compared as 32-bit values).
KaConnectionError KaConnectionErrorForStatus(uint32_t status);
// The enumerator of a code; none for a code outside the table.
std::optional<KaConnectionError> KaConnectionErrorFromCode(int64_t code);

// Domain "KaConnectionError" with the mapped code. The service catalogue
// gives a description (and an underlying error carrying the status) for
// the pairs it knows; otherwise the error has no user info.
KaError MakeKaConnectionError(int32_t status, int32_t requestId);

// An error of `domain` with `code` and no user info.
KaError MakeKaError(const char* domain, int64_t code);

// A value guarded by a binary semaphore: every access between a wait
// without time-out and the matching signal.
template <class T>
class Sync {
public:
    Sync() = default;
    explicit Sync(T value) : m_value(std::move(value)) {}
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    template <class F>
    decltype(auto) With(F&& work) {
        m_sema.Wait(plat::DISPATCH_TIME_FOREVER);
        struct Unlock {
            const mcom::dispatch::Semaphore& sema;
            ~Unlock() { sema.Signal(); }
        } unlock{m_sema};
        return work(m_value);
    }

private:
    mcom::dispatch::Semaphore m_sema{1};
    T m_value{};
};

using KaPort = std::shared_ptr<const mach::SendRight>;

// Supplies a send right to the service: a non-zero name whose user
// reference the caller adopts, or 0 with *error set (when given).
using PortProvider = std::function<plat::mach_port_name_t(KaError* error)>;

// What a service answer holds: a value, or the service's failure status.
template <class T>
struct ServiceAnswer {
    std::optional<T> value;
    int32_t status = 0;
};

using UpdateAnswer = ServiceAnswer<std::optional<UpdateInformationRecord>>;

// The exchanges, one per request shape. Synchronous: each returns when the
// answer has arrived, the exchange failed, or `timeoutMs` passed
// (MACH_RCV_TIMED_OUT). Failures are mach-category codes: mach_msg's, -300
// for an answer of the wrong shape or a malformed service answer, -301 for
// another id.
namespace ka_wire {
// 200 → 300: the signed-in flag.
mcom::Result<bool> SendRequest(const mach::SendRight& port, KaRequestId id,
                               plat::mach_msg_timeout_t timeoutMs = kKaReplyTimeoutMs);
// 219 (one text argument), 220 and 221 (none, argument null) → text.
mcom::Result<ServiceAnswer<std::string>> SendRequest(
    const mach::SendRight& port, KaRequestId id, const std::string* argument,
    plat::mach_msg_timeout_t timeoutMs = kKaReplyTimeoutMs);
// 211 → the update information, none when no update is offered.
mcom::Result<UpdateAnswer> SendRequest(const mach::SendRight& port, const std::string& locale,
                                       bool showUnpublished,
                                       plat::mach_msg_timeout_t timeoutMs = kKaReplyTimeoutMs);
}  // namespace ka_wire

// Runs `action` once on the default-priority global queue when the right's
// name becomes a dead name. False when the system refused the request (the
// name is dead already, or not a send right): no action will run.
bool RequestKaPortDeadNotification(const mach::SendRight& right, std::function<void()> action);

// The shared connection's provider: the helper session's port, or 0 with
// an error of domain "LK", code 1.
plat::mach_port_name_t KaServicePortProvider(KaError* error);

class KaServerConnection {
public:
    using UpdateCompletion = std::function<void(std::shared_ptr<KaUpdateInformation>, KaError)>;
    // Exactly one of the text and the error, or neither (a text that is
    // not valid UTF-8).
    using TextCompletion = std::function<void(std::optional<std::string>, KaError)>;

    KaServerConnection(PortProvider provider, const std::string& logSubsystem);
    ~KaServerConnection();
    KaServerConnection(const KaServerConnection&) = delete;
    KaServerConnection& operator=(const KaServerConnection&) = delete;

    // The application's connection, made on first use and kept for the
    // process, over KaServicePortProvider.
    static KaServerConnection& shared();

    // The cached right, from the provider when none is cached. A provider
    // failure is its error's code in the mach category.
    mcom::Result<KaPort> serverPort();

    // Synchronous on the calling thread; false on any failure.
    bool isSignedIn();

    // Asynchronous: the work runs on the global queue, the completion once
    // on the main queue.
    void getUpdateInformation(bool showUnpublished, const std::string& locale,
                              UpdateCompletion completion);
    void getZendeskMessagingToken(const std::string& keyId, TextCompletion completion);
    void getZendeskSsoToken(TextCompletion completion);
    void getZendeskSsoLink(TextCompletion completion);

    // For tests: how long each exchange waits for its answer.
    void setReplyTimeout(plat::mach_msg_timeout_t milliseconds);

private:
    struct State;
    static mcom::Result<KaPort> serverPortOf(const std::shared_ptr<State>& state);
    void textRequest(KaRequestId id, std::optional<std::string> argument,
                     TextCompletion completion);

    std::shared_ptr<State> m_state;
};

}  // namespace app
