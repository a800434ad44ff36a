#include "app/service/ka_server_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/lk_helper_client.h"
#include "cf/cf_dictionary.h"
#include "cf/cf_number.h"
#include "cf/cf_string.h"
#include "mcom/error.h"
#include "mcom/message_payload.h"

namespace app {

using namespace plat;

namespace {

using CFString = mcom::CFRef<CFStringRef>;

CFString MakeString(const char* text) {
    return CFString::Adopt(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
}

std::error_code MachError(int code) {
    return std::error_code(code, ::mach::ErrorCategory());
}

// ---- the service's status codes ---------------------------------------------

struct StatusRange {
    uint32_t first;
    uint32_t last;
    KaConnectionError code;
};

constexpr StatusRange kStatusTable[] = {
    {0x00000000, 0x00000000, KaConnectionError::noError},
    {0x80000006, 0x80000006, KaConnectionError::network},
    {0x81000001, 0x81000004, KaConnectionError::fileIO},
    {0x81000008, 0x81000009, KaConnectionError::fileIO},
    {0x8100000B, 0x8100000B, KaConnectionError::fileIO},
    {0x81000006, 0x81000007, KaConnectionError::networkApi},
    {0x81000005, 0x81000005, KaConnectionError::systemApi},
    {0x8100000A, 0x8100000A, KaConnectionError::systemApi},
    {0x8100000D, 0x8100000D, KaConnectionError::systemApi},
    {0x81000012, 0x81000012, KaConnectionError::systemApi},
    {0x80000005, 0x80000005, KaConnectionError::badInputParams},
    {0x70000001, 0x70000002, KaConnectionError::internalError},
    {0x80000001, 0x80000002, KaConnectionError::internalError},
    {0x80000004, 0x80000004, KaConnectionError::internalError},
    {0x80000007, 0x8000000B, KaConnectionError::internalError},
    {0x80000003, 0x80000003, KaConnectionError::insufficientResources},
    {0x75000001, 0x75000001, KaConnectionError::serverInternal},
    {0x82000003, 0x82000003, KaConnectionError::serverInternal},
    {0x84000003, 0x84000007, KaConnectionError::serverInternal},
    {0x85000002, 0x85000002, KaConnectionError::serverInternal},
    {0x86000003, 0x86000003, KaConnectionError::serverInternal},
    {0x88000001, 0x88000001, KaConnectionError::serverInternal},
    {0x88000003, 0x88000004, KaConnectionError::serverInternal},
    {0x82000004, 0x82000004, KaConnectionError::serverConflict},
    {0x84000002, 0x84000002, KaConnectionError::serverConflict},
    {0x85000003, 0x85000003, KaConnectionError::serverConflict},
    {0x86000002, 0x86000002, KaConnectionError::serverConflict},
    {0x88000002, 0x88000002, KaConnectionError::serverConflict},
};

// The service's catalogue: what the user is told for the failures it
// describes. The underlying error keeps the service's own status.
constexpr char kServiceErrorDomain[] = "KaServiceError";

const char* CatalogueDescription(uint32_t status, int32_t requestId) {
    switch (status) {
        case 0x80000006:
            return "The user center could not reach the network.";
        case 0x80000003:
            return "The user center is out of resources.";
        case 0x80000005:
            return "The user center did not accept the request.";
        default:
            break;
    }
    if (KaConnectionErrorForStatus(status) == KaConnectionError::serverInternal) {
        return "The user center's server reported an internal error.";
    }
    if (requestId == int32_t(KaRequestId::GetZendeskSsoLink) ||
        requestId == int32_t(KaRequestId::GetZendeskSsoToken)) {
        if (status == 0x82000004) {
            return "You are not signed in to your account.";
        }
    }
    return nullptr;
}

}  // namespace

KaConnectionError KaConnectionErrorForStatus(uint32_t status) {
    for (const StatusRange& r : kStatusTable) {
        if (status >= r.first && status <= r.last) {
            return r.code;
        }
    }
    return KaConnectionError::errorUnknown;
}

std::optional<KaConnectionError> KaConnectionErrorFromCode(int64_t code) {
    switch (code) {
        case 0:
        case 1:
        case 1001:
        case 3000:
        case 3001:
        case 3002:
        case 4000:
        case 4001:
        case 4002:
        case 5000:
        case 5001:
            return KaConnectionError(code);
        default:
            return std::nullopt;
    }
}

KaError MakeKaError(const char* domain, int64_t code) {
    CFString d = MakeString(domain);
    return KaError::Adopt(CFErrorCreate(nullptr, d.get(), CFIndex(code), nullptr));
}

KaError MakeKaConnectionError(int32_t status, int32_t requestId) {
    const auto code = int64_t(KaConnectionErrorForStatus(uint32_t(status)));
    const char* text = CatalogueDescription(uint32_t(status), requestId);
    if (!text) {
        return MakeKaError(kKaConnectionErrorDomain, code);
    }
    CFString description = MakeString(text);
    const void* innerKeys[] = {kCFErrorLocalizedDescriptionKey};
    const void* innerValues[] = {description.get()};
    CFString innerDomain = MakeString(kServiceErrorDomain);
    KaError underlying = KaError::Adopt(CFErrorCreateWithUserInfoKeysAndValues(
        nullptr, innerDomain.get(), CFIndex(status), innerKeys, innerValues, 1));
    const void* keys[] = {kCFErrorLocalizedDescriptionKey, kCFErrorUnderlyingErrorKey};
    const void* values[] = {description.get(), underlying.get()};
    CFString domain = MakeString(kKaConnectionErrorDomain);
    return KaError::Adopt(CFErrorCreateWithUserInfoKeysAndValues(nullptr, domain.get(),
                                                                 CFIndex(code), keys, values, 2));
}

// ---- the exchange ---------------------------------------------------------------

namespace ka_wire {
namespace {

constexpr mach_msg_bits_t kSimpleBits = 0x00001513;
constexpr mach_msg_bits_t kComplexBits = 0x80001513;
constexpr size_t kTrailerSize = sizeof(mach_msg_audit_trailer_t);
constexpr size_t kStatusAnswerSize = 28;
constexpr size_t kRegionAnswerSize = 44;
constexpr size_t kBufferSize = 128;

template <class T>
void Put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}
template <class T>
T Get(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A received answer that passed the shape and id checks; owns its region.
struct Answer {
    alignas(8) std::array<uint8_t, kBufferSize> bytes{};
    const uint8_t* region = nullptr;
    uint32_t regionSize = 0;

    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (region && regionSize > 0) {
            vm_deallocate(mach_task_self(), vm_address_t(region), vm_size_t(regionSize));
        }
    }
};

// One request out, one answer back. `text` is the request's string
// argument, if any; `flag` the inline byte at 44 (request 211).
mcom::Result<std::unique_ptr<Answer>> Exchange(const ::mach::SendRight& port, int32_t id,
                                               const std::string* text, std::optional<bool> flag,
                                               mach_msg_timeout_t timeoutMs) {
    auto answer = std::make_unique<Answer>();
    uint8_t* buffer = answer->bytes.data();
    uint32_t size = sizeof(mach_msg_header_t);
    mach_msg_ool_descriptor_t region{};
    if (text) {
        // The text up to its first zero byte, as the service reads it.
        const size_t n = ::strnlen(text->data(), text->size());
        std::vector<uint8_t> payload;
        const uint32_t count = uint32_t(n);
        ::mach::AppendPadded(payload, &count, sizeof count);
        ::mach::AppendPadded(payload, text->data(), n);
        auto made = ::mach::MakeOutOfLineDescriptor(payload);
        if (!made) {
            return made.error();
        }
        region = *made;
        Put<uint32_t>(buffer + 24, 1);
        std::memcpy(buffer + 28, &region, sizeof region);
        size = flag ? 48 : 44;
        if (flag) {
            buffer[44] = *flag ? 1 : 0;
        }
    }
    const mach_port_t reply = mig_get_reply_port();
    mach_msg_header_t header{};
    header.msgh_bits = text ? kComplexBits : kSimpleBits;
    header.msgh_size = size;
    header.msgh_remote_port = port.Get();
    header.msgh_local_port = reply;
    header.msgh_voucher_port = MACH_PORT_NULL;
    header.msgh_id = id;
    std::memcpy(buffer, &header, sizeof header);

    const int32_t answerId = id + kKaAnswerIdOffset;
    const size_t answerSize =
        answerId == int32_t(KaRequestId::GetAuthenticationStatus) + kKaAnswerIdOffset
            ? kStatusAnswerSize
            : kRegionAnswerSize;
    const mach_msg_option_t options = MACH_SEND_MSG | MACH_RCV_MSG |
                                      MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT) |
                                      MACH_RCV_TIMEOUT;
    auto* msg = reinterpret_cast<mach_msg_header_t*>(buffer);
    const mach_msg_return_t kr =
        mach_msg(msg, options, size, mach_msg_size_t(answerSize + kTrailerSize), reply, timeoutMs,
                 MACH_PORT_NULL);
    if (kr == MACH_SEND_INVALID_DATA || kr == MACH_SEND_INVALID_DEST ||
        kr == MACH_SEND_INVALID_HEADER) {
        mig_put_reply_port(reply);
    }
    // A fresh reply port for every exchange: a late answer to one that
    // timed out must not be read as the next one's.
    mig_dealloc_reply_port(reply);
    if (kr != MACH_MSG_SUCCESS) {
        // A send that failed leaves the region with us.
        if (text && region.address && (kr & 0x10004000) == 0x10000000) {
            vm_deallocate(mach_task_self(), vm_address_t(region.address), vm_size_t(region.size));
        }
        return MachError(kr);
    }
    mach_msg_header_t got;
    std::memcpy(&got, buffer, sizeof got);
    const bool complex = MACH_MSGH_BITS_IS_COMPLEX(got.msgh_bits);
    bool shaped;
    if (answerSize == kStatusAnswerSize) {
        shaped = got.msgh_size == kStatusAnswerSize && !complex;
    } else {
        shaped = got.msgh_size == kRegionAnswerSize && complex && Get<uint32_t>(buffer + 24) == 1 &&
                 buffer[28 + 11] == MACH_MSG_OOL_DESCRIPTOR;
    }
    if (!shaped || got.msgh_id != answerId) {
        mach_msg_destroy(msg);
        return MachError(shaped ? MIG_REPLY_MISMATCH : MIG_TYPE_ERROR);
    }
    if (answerSize == kRegionAnswerSize) {
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, buffer + 28, sizeof d);
        answer->region = static_cast<const uint8_t*>(d.address);
        answer->regionSize = d.address ? d.size : 0;
        d.size = 0;
        std::memcpy(buffer + 28, &d, sizeof d);
    }
    // Whatever else the answer carries (a right in its header) goes now; the
    // region is the answer's to release.
    mach_msg_destroy(msg);
    return answer;
}

// The tag and, for a failure, the status. True when a value follows.
mcom::Result<bool> ReadTag(::mach::Cursor& cursor, int32_t& status) {
    auto tag = ::mach::TakeBytes(cursor, 4);
    if (!tag) {
        return MachError(MIG_TYPE_ERROR);
    }
    const uint32_t t = Get<uint32_t>(*tag);
    if (t == 0) {
        auto s = ::mach::TakeBytes(cursor, 4);
        if (!s) {
            return MachError(MIG_TYPE_ERROR);
        }
        status = Get<int32_t>(*s);
        return false;
    }
    if (t != 1) {
        return MachError(MIG_TYPE_ERROR);
    }
    return true;
}

mcom::Result<std::string> ReadText(::mach::Cursor& cursor) {
    auto blob = ::mach::ReadBlob(cursor);
    if (!blob) {
        return MachError(MIG_TYPE_ERROR);
    }
    return std::string(reinterpret_cast<const char*>(blob->data), blob->size);
}

}  // namespace

mcom::Result<bool> SendRequest(const ::mach::SendRight& port, KaRequestId id,
                               mach_msg_timeout_t timeoutMs) {
    auto answer = Exchange(port, int32_t(id), nullptr, std::nullopt, timeoutMs);
    if (!answer) {
        return answer.error();
    }
    return (*answer)->bytes[24] != 0;
}

mcom::Result<ServiceAnswer<std::string>> SendRequest(const ::mach::SendRight& port, KaRequestId id,
                                                     const std::string* argument,
                                                     mach_msg_timeout_t timeoutMs) {
    auto answer = Exchange(port, int32_t(id), argument, std::nullopt, timeoutMs);
    if (!answer) {
        return answer.error();
    }
    ::mach::Cursor cursor((*answer)->region, (*answer)->regionSize);
    ServiceAnswer<std::string> out;
    auto hasValue = ReadTag(cursor, out.status);
    if (!hasValue) {
        return hasValue.error();
    }
    if (*hasValue) {
        auto text = ReadText(cursor);
        if (!text) {
            return text.error();
        }
        out.value = std::move(*text);
    }
    return out;
}

mcom::Result<UpdateAnswer> SendRequest(const ::mach::SendRight& port, const std::string& locale,
                                       bool showUnpublished, mach_msg_timeout_t timeoutMs) {
    auto answer = Exchange(port, int32_t(KaRequestId::GetUpdateInformation), &locale,
                           showUnpublished, timeoutMs);
    if (!answer) {
        return answer.error();
    }
    ::mach::Cursor cursor((*answer)->region, (*answer)->regionSize);
    UpdateAnswer out;
    auto hasValue = ReadTag(cursor, out.status);
    if (!hasValue) {
        return hasValue.error();
    }
    if (!*hasValue) {
        return out;
    }
    auto presence = ::mach::TakeBytes(cursor, 4);
    if (!presence) {
        return MachError(MIG_TYPE_ERROR);
    }
    if (Get<uint32_t>(*presence) == 0) {
        out.value.emplace();
        return out;
    }
    UpdateInformationRecord record;
    for (std::string* field : {&record.version, &record.banner, &record.download_link}) {
        auto text = ReadText(cursor);
        if (!text) {
            return text.error();
        }
        *field = std::move(*text);
    }
    out.value.emplace(std::move(record));
    return out;
}

}  // namespace ka_wire

// ---- the port-death registry -------------------------------------------------

namespace {

constexpr uint64_t kDeadNameNoticeSize = 56;

struct DeathRegistry {
    ::mach::ReceiveRight port;
    std::unique_ptr<::mach::Server> server;
    mcom::dispatch::Semaphore lock{1};
    std::unordered_map<uint32_t, std::function<void()>> actions;

    DeathRegistry() {
        mach_port_name_t name = MACH_PORT_NULL;
        if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name) == KERN_SUCCESS) {
            port = ::mach::ReceiveRight(name);
            server = std::make_unique<::mach::Server>(port, ::mach::Server::GlobalQueue{});
            server->RegisterHandler(
                {kDeadNameNoticeSize, [this](::mach::MessageBuffer& m) { return OnNotice(m); }});
            server->Resume();
        }
    }
    bool OnNotice(::mach::MessageBuffer& message) {
        const mach_msg_header_t* h = message.Header();
        if (h->msgh_id != MACH_NOTIFY_DEAD_NAME && h->msgh_id != MACH_NOTIFY_PORT_DELETED) {
            return false;
        }
        if (h->msgh_size != 36 || MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits)) {
            return true;
        }
        uint32_t name;
        std::memcpy(&name, reinterpret_cast<const uint8_t*>(h) + 32, sizeof name);
        if (h->msgh_id == MACH_NOTIFY_PORT_DELETED) {
            // Every right of the name was dropped before its port died: the
            // name may come back for another port, which must not inherit
            // this action.
            Forget(name);
            return true;
        }
        // The notice carries a reference of the dead name.
        mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_DEAD_NAME, -1);
        std::function<void()> action;
        lock.Wait(DISPATCH_TIME_FOREVER);
        if (auto found = actions.find(name); found != actions.end()) {
            action = std::move(found->second);
            actions.erase(found);
        }
        lock.Signal();
        if (action) {
            mcom::dispatch::Queue::Global().Async(std::move(action));
        }
        return true;
    }

    void Forget(uint32_t name) {
        lock.Wait(DISPATCH_TIME_FOREVER);
        actions.erase(name);
        lock.Signal();
    }
};

DeathRegistry& Registry() {
    // Kept to the end: a static one would be cancelled by whichever thread
    // ends the process, which may be one of its own queue's.
    static DeathRegistry* registry = new DeathRegistry;
    return *registry;
}

}  // namespace

bool RequestKaPortDeadNotification(const ::mach::SendRight& right, std::function<void()> action) {
    DeathRegistry& registry = Registry();
    if (!registry.server) {
        return false;
    }
    const uint32_t name = right.Get();
    registry.lock.Wait(DISPATCH_TIME_FOREVER);
    // The newest right of a name is the one to watch: an older entry is of a
    // right gone before its port died, whose name came back.
    registry.actions.insert_or_assign(name, std::move(action));
    registry.lock.Signal();
    mach_port_t previous = MACH_PORT_NULL;
    const kern_return_t kr = mach_port_request_notification(
        mach_task_self(), name, MACH_NOTIFY_DEAD_NAME, 0, registry.port.Get(),
        MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
    if (MACH_PORT_VALID(previous)) {
        mach_port_mod_refs(mach_task_self(), previous, MACH_PORT_RIGHT_SEND_ONCE, -1);
    }
    if (kr != KERN_SUCCESS) {
        // No notice will come: an action left here would wait for ever.
        registry.Forget(name);
        return false;
    }
    return true;
}

// ---- the helper session's port ------------------------------------------------

mach_port_name_t KaServicePortProvider(KaError* error) {
    if (std::shared_ptr<LkHelperClient> session = LkHelperClient::session()) {
        const mach_port_name_t name = session->getKaServicePort();
        if (name != MACH_PORT_NULL) {
            return name;
        }
    }
    if (error) {
        *error = MakeKaError(kKaProviderErrorDomain, 1);
    }
    return MACH_PORT_NULL;
}

// ---- the connection -------------------------------------------------------------

struct KaServerConnection::State {
    PortProvider provider;
    Sync<KaPort> port;
    os_log_t log = nullptr;
    std::atomic<mach_msg_timeout_t> timeout{kKaReplyTimeoutMs};

    // Empties the cache when it still holds `stale` (a newer right stays).
    void Drop(const KaPort& stale) {
        port.With([&](KaPort& cached) {
            if (cached == stale) {
                cached.reset();
            }
        });
    }
};

namespace {

KaError MachFailure(const std::error_code& code) {
    return MakeKaError("NSMachErrorDomain", code.value());
}

// A text that the service sent as UTF-8, read up to its first zero byte;
// none when it is not valid UTF-8.
std::optional<std::string> ValidText(const std::string& bytes) {
    std::string text(bytes.c_str());
    CFString s = CFString::Adopt(
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                CFIndex(text.size()), kCFStringEncodingUTF8, false));
    if (!s) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

KaServerConnection::KaServerConnection(PortProvider provider, const std::string& logSubsystem)
    : m_state(std::make_shared<State>()) {
    m_state->provider = std::move(provider);
    m_state->log = os_log_create(logSubsystem.c_str(), kKaLogCategory);
    if (os_log_type_enabled(m_state->log, OS_LOG_TYPE_DEBUG)) {
        os_log_debug(m_state->log, "KaServerConnection initialized");
    }
}

KaServerConnection::~KaServerConnection() = default;

KaServerConnection& KaServerConnection::shared() {
    // Kept for the process: requests in flight may still use it at exit.
    static KaServerConnection* connection =
        new KaServerConnection(KaServicePortProvider, kKaLogSubsystem);
    return *connection;
}

void KaServerConnection::setReplyTimeout(mach_msg_timeout_t milliseconds) {
    m_state->timeout = milliseconds;
}

mcom::Result<KaPort> KaServerConnection::serverPort() {
    return serverPortOf(m_state);
}

mcom::Result<KaPort> KaServerConnection::serverPortOf(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    std::weak_ptr<State> weak = shared;
    return state.port.With([&](KaPort& cached) -> mcom::Result<KaPort> {
        if (cached) {
            return cached;
        }
        KaError error;
        const mach_port_name_t name = state.provider(&error);
        if (error || name == MACH_PORT_NULL) {
            if (name != MACH_PORT_NULL && error) {
                mach_port_deallocate(mach_task_self(), name);
            }
            if (!error) {
                error = MakeKaError(kKaProviderErrorDomain, 1);
            }
            if (os_log_type_enabled(state.log, OS_LOG_TYPE_ERROR)) {
                CFString text = MakeString(kaErrorDescription(error).c_str());
                os_log_error(state.log, "failed to get a port from the provider: %{public}@",
                             text.get());
            }
            return MachError(int(CFErrorGetCode(error.get())));
        }
        if (os_log_type_enabled(state.log, OS_LOG_TYPE_DEBUG)) {
            os_log_debug(state.log, "got a port from the provider");
        }
        KaPort right = std::make_shared<const ::mach::SendRight>(name);
        const bool watched = RequestKaPortDeadNotification(
            *right, [weak, right = std::weak_ptr<const ::mach::SendRight>(right)] {
                // A right no longer held is no longer cached either.
                auto s = weak.lock();
                auto r = right.lock();
                if (s && r) {
                    s->Drop(r);
                }
            });
        if (!watched) {
            // Dead already, or not a send right: caching it would fail every
            // request until restart. This request may still try it.
            if (os_log_type_enabled(state.log, OS_LOG_TYPE_ERROR)) {
                os_log_error(state.log, "could not watch the service port; not cached");
            }
            return right;
        }
        cached = right;
        return right;
    });
}

namespace {

// The common failure handling of an exchange: a dead destination empties
// the cache so the next request asks the provider again.
template <class T>
void NoteFailure(const mcom::Result<T>& outcome, const std::function<void()>& drop) {
    if (!outcome && outcome.error().value() == MACH_SEND_INVALID_DEST) {
        drop();
    }
}

}  // namespace

bool KaServerConnection::isSignedIn() {
    State& state = *m_state;
    if (os_log_type_enabled(state.log, OS_LOG_TYPE_DEBUG)) {
        os_log_debug(state.log, "will try to get authentication status");
    }
    auto port = serverPort();
    if (!port) {
        return false;
    }
    auto answer =
        ka_wire::SendRequest(**port, KaRequestId::GetAuthenticationStatus, state.timeout.load());
    NoteFailure(answer, [&] { state.Drop(*port); });
    if (!answer) {
        if (os_log_type_enabled(state.log, OS_LOG_TYPE_ERROR)) {
            os_log_error(state.log, "failed to get authentication status: %d: %{public}s",
                         answer.error().value(), answer.error().message().c_str());
        }
        return false;
    }
    if (os_log_type_enabled(state.log, OS_LOG_TYPE_DEBUG)) {
        os_log_debug(state.log, "got authentication status: %{public}ssigned in",
                     *answer ? "" : "not ");
    }
    return *answer;
}

void KaServerConnection::getUpdateInformation(bool showUnpublished, const std::string& locale,
                                              UpdateCompletion completion) {
    std::shared_ptr<State> state = m_state;
    mcom::dispatch::Queue::Global().Async([state, showUnpublished, locale,
                                           completion = std::move(completion)] {
        if (os_log_type_enabled(state->log, OS_LOG_TYPE_DEBUG)) {
            os_log_debug(state->log,
                         "will try to get update information. show unpublished: %{bool}d, "
                         "locale: %{public}s",
                         int(showUnpublished), locale.c_str());
        }
        std::shared_ptr<KaUpdateInformation> value;
        KaError error;
        auto port = serverPortOf(state);
        if (!port) {
            error = MachFailure(port.error());
        } else {
            auto answer =
                ka_wire::SendRequest(**port, locale, showUnpublished, state->timeout.load());
            NoteFailure(answer, [&] { state->Drop(*port); });
            if (!answer) {
                if (os_log_type_enabled(state->log, OS_LOG_TYPE_ERROR)) {
                    os_log_error(state->log,
                                 "failed to get update information from KaServer: %d: %{public}s",
                                 answer.error().value(), answer.error().message().c_str());
                }
                error = MachFailure(answer.error());
            } else if (!answer->value) {
                error = MakeKaConnectionError(answer->status,
                                              int32_t(KaRequestId::GetUpdateInformation));
                if (os_log_type_enabled(state->log, OS_LOG_TYPE_ERROR)) {
                    CFString text = MakeString(kaErrorDescription(error).c_str());
                    os_log_error(state->log, "failed to get update information: %{public}@",
                                 text.get());
                }
            } else if (*answer->value) {
                const UpdateInformationRecord& record = **answer->value;
                value = KaUpdateInformation::make(record);
                if (value && os_log_type_enabled(state->log, OS_LOG_TYPE_DEBUG)) {
                    os_log_debug(state->log, "got update information. version: %{public}s",
                                 record.version.c_str());
                }
            }
            if (!error && !value && os_log_type_enabled(state->log, OS_LOG_TYPE_DEBUG)) {
                os_log_debug(state->log, "no updates found");
            }
        }
        mcom::dispatch::Queue::Main().Async(
            [completion, value = std::move(value), error = std::move(error)] {
                completion(value, error);
            });
    });
}

void KaServerConnection::textRequest(KaRequestId id, std::optional<std::string> argument,
                                     TextCompletion completion) {
    std::shared_ptr<State> state = m_state;
    mcom::dispatch::Queue::Global().Async(
        [state, id, argument = std::move(argument), completion = std::move(completion)]() mutable {
            std::optional<std::string> value;
            KaError error;
            auto port = serverPortOf(state);
            if (!port) {
                error = MachFailure(port.error());
            } else {
                auto answer = ka_wire::SendRequest(**port, id, argument ? &*argument : nullptr,
                                                   state->timeout.load());
                NoteFailure(answer, [&] { state->Drop(*port); });
                if (!answer) {
                    error = MachFailure(answer.error());
                } else if (!answer->value) {
                    error = MakeKaConnectionError(answer->status, int32_t(id));
                } else {
                    value = ValidText(*answer->value);
                    // The secret stays in this request only.
                    std::fill(answer->value->begin(), answer->value->end(), '\0');
                }
            }
            if (argument) {
                std::fill(argument->begin(), argument->end(), '\0');
            }
            mcom::dispatch::Queue::Main().Async(
                [completion = std::move(completion), value = std::move(value),
                 error = std::move(error)]() mutable { completion(std::move(value), error); });
        });
}

void KaServerConnection::getZendeskMessagingToken(const std::string& keyId,
                                                  TextCompletion completion) {
    textRequest(KaRequestId::GetZendeskMessagingToken, keyId, std::move(completion));
}

void KaServerConnection::getZendeskSsoToken(TextCompletion completion) {
    textRequest(KaRequestId::GetZendeskSsoToken, std::nullopt, std::move(completion));
}

void KaServerConnection::getZendeskSsoLink(TextCompletion completion) {
    textRequest(KaRequestId::GetZendeskSsoLink, std::nullopt, std::move(completion));
}

std::string kaErrorDescription(const KaError& error) {
    if (!error) {
        return std::string();
    }
    mcom::CFRef<CFStringRef> text =
        mcom::CFRef<CFStringRef>::Adopt(CFErrorCopyDescription(error.get()));
    if (!text) {
        return std::string();
    }
    std::vector<char> buffer(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(text.get()),
                                                                      kCFStringEncodingUTF8)) +
                             1);
    if (!CFStringGetCString(text.get(), buffer.data(), CFIndex(buffer.size()),
                            kCFStringEncodingUTF8)) {
        return std::string();
    }
    return std::string(buffer.data());
}

}  // namespace app
