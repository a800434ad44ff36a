/*
 * Talks over Mach messages to an installer service found by its bootstrap name. attachToInstaller
 * checks who answers, then hands the service a port on which a SessionDelegate answers its queries
 * for the helper's hash, path and data. The service's answer, applied on the main queue, brings
 * the port that connectToHelper and requestUpdateInstall need. An accepted update reports through
 * its own ProgressDelegate until that finishes and deletes itself. Message layouts are fixed byte
 * offsets that both ends must share, and the session state has no lock of its own.
 */
#include "mcom/installer_session.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "cf/cf_data.h"
#include "cf/cf_number.h"
#include "cf/cf_plist.h"
#include "cf/cf_string.h"
#include "mcom/dispatch.h"
#include "mcom/signing.h"
#include "security/security.h"
#include "simmac/machine_root.h"
#include "syslog/os_log.h"

namespace {

using namespace plat;

constexpr size_t kHeaderSize = sizeof(mach_msg_header_t);
// A simple reply is the 24-byte header, the 8-byte NDR record and a 4-byte code, so the code is at
// 32 and the whole is 36 bytes.
constexpr size_t kCodeOffset = 32;
constexpr uint32_t kIdentifyAttempts = 5;
constexpr mach_msg_timeout_t kRequestTimeoutMs = 2000;
// The connect request may wait for the service to start the helper; it is
// still bounded, so that a silent service cannot hold the main queue.
constexpr mach_msg_timeout_t kConnectTimeoutMs = 30000;
// Counts the closing NUL, so the longest helper path is 1023 bytes of UTF-8.
constexpr uint32_t kMaxPathBytes = 1024;
constexpr uint32_t kMaxNoticeText = 256;

unsigned g_identifyTrailer = MACH_RCV_TRAILER_AUDIT;
mach_msg_timeout_t g_identifyTimeout = kRequestTimeoutMs;

// Guards the three cached facts below. Each is worked out on first use and kept until reset. The
// mutex is not recursive, so code holding it must not call another of the functions that take it.
std::mutex g_factsLock;
std::optional<uint32_t> g_minorVersion;
std::optional<std::string> g_productVersion;
std::optional<bool> g_installerEnvironment;

mcom::CFRef<CFDictionaryRef>& registrationDictionary() {
    static mcom::CFRef<CFDictionaryRef> dictionary;
    return dictionary;
}

// Copies through memcpy because message fields are only 4-byte aligned: the 64-bit version of the
// identify reply starts at offset 36. The caller must have checked that the bytes are there.
template <typename T>
T Load(const void* base, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
    return value;
}

template <typename T>
void Store(void* base, size_t offset, const T& value) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof value);
}

// Gives the padded size of counted strings: 5 becomes 8 and 8 stays 8. A count above 2^32 - 4
// would wrap to 0, so callers limit it first.
uint32_t RoundUp4(uint32_t n) {
    return (n + 3u) & ~3u;
}

void Post(std::function<void()> work) {
    mcom::dispatch::Queue::Main().Async(std::move(work));
}

void ReleaseSend(mach_port_name_t name) {
    if (MACH_PORT_VALID(name)) {
        mach_port_deallocate(mach_task_self(), name);
    }
}

::mach::ReceiveRight NewReceiveRight(kern_return_t* kr) {
    mach_port_name_t name = MACH_PORT_NULL;
    *kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
    return ::mach::ReceiveRight(*kr == KERN_SUCCESS ? name : MACH_PORT_NULL);
}

// The check every simple reply of the session gets: 36 bytes, no
// descriptors, no reply right, then its code.
int32_t CheckSimpleReply(const void* reply, int32_t expectedId) {
    const auto* h = static_cast<const mach_msg_header_t*>(reply);
    // The kernel sends this notice in place of a reply when the service drops the send-once reply
    // right unused.
    if (h->msgh_id == MACH_NOTIFY_SEND_ONCE) {
        return MIG_SERVER_DIED;
    }
    // MIG numbers a reply as its request plus 100.
    if (h->msgh_id != expectedId + 100) {
        return MIG_REPLY_MISMATCH;
    }
    if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) || h->msgh_size != 36 ||
        h->msgh_remote_port != MACH_PORT_NULL) {
        return MIG_TYPE_ERROR;
    }
    return Load<int32_t>(reply, kCodeOffset);
}

// Sends `size` bytes of `message` with a fresh reply port and receives the
// reply into `reply` (with the trailer `elements` asks for). The kernel
// code of the call; the reply port is gone afterwards either way.
mach_msg_return_t Call(void* message, uint32_t size, uint8_t* reply, uint32_t capacity,
                       mach_msg_timeout_t timeout, unsigned elements) {
    kern_return_t kr = KERN_SUCCESS;
    ::mach::ReceiveRight replyPort = NewReceiveRight(&kr);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    // The caller's message is changed too: its reply port and size are filled in here. mach_msg
    // sends from and receives into one buffer, so the request is copied into reply first, and
    // capacity must be at least size.
    auto* h = static_cast<mach_msg_header_t*>(message);
    h->msgh_local_port = replyPort.Get();
    h->msgh_size = size;
    std::memcpy(reply, message, size);
    auto* in = reinterpret_cast<mach_msg_header_t*>(reply);
    // The timeout applies to the send and to the receive separately. As each call has its own
    // reply port, a late reply to a timed-out request cannot be taken for the answer to the next
    // one.
    return mach_msg(in,
                    MACH_SEND_MSG | MACH_RCV_MSG | MACH_SEND_TIMEOUT | MACH_RCV_TIMEOUT |
                        MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                        MACH_RCV_TRAILER_ELEMENTS(elements),
                    size, capacity, replyPort.Get(), timeout, MACH_PORT_NULL);
}

int32_t Identify(mach_port_name_t service, uint64_t* version, audit_token_t* token) {
    // This start value lets the loop run the first time. With the default timeout a silent service
    // costs 5 receive waits of 2000 ms, 10 seconds in all.
    mach_msg_return_t kr = MACH_RCV_TIMED_OUT;
    // Only an unanswered request is asked again; a send that cannot get
    // through in time is a failure like any other.
    for (uint32_t attempt = 0; attempt < kIdentifyAttempts && kr == MACH_RCV_TIMED_OUT; ++attempt) {
        mach_msg_header_t request{};
        request.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
        request.msgh_remote_port = service;
        request.msgh_id = kInstallerIdentifyId;
        alignas(8) uint8_t reply[44 + MAX_TRAILER_SIZE + 8] = {};
        kr = Call(&request, sizeof request, reply, sizeof reply, g_identifyTimeout,
                  g_identifyTrailer);
        if (kr == MACH_MSG_SUCCESS) {
            // The length passed is that of the zeroed buffer, not of the message, so it is the
            // trailer's own size field, checked there, that shows whether the audit token came.
            const int32_t code = checkIdentifyReply(reply, sizeof reply, version, token);
            if (code != 0) {
                // A refused reply may still carry rights or memory, which would stay with this
                // task unless destroyed.
                mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(reply));
            }
            return code;
        }
    }
    return kr;
}

// The answering process must run the maker's installer, on disk as well as
// in memory; nothing in the environment waives this.
bool IsGenuineInstaller(const audit_token_t& token) {
    try {
        // The audit token names the very process that sent the reply, where a bare pid could since
        // have been reused.
        const mcom::Code guest = mcom::CopyGuestCode(token);
        SecStaticCodeRef rawStatic = nullptr;
        if (SecCodeCopyStaticCode(guest.get(), kSecCSDefaultFlags, &rawStatic) != errSecSuccess) {
            return false;
        }
        const mcom::StaticCode staticCode = mcom::StaticCode::Adopt(rawStatic);
        CFDictionaryRef rawInfo = nullptr;
        if (SecCodeCopySigningInformation(staticCode.get(), kSecCSSigningInformation, &rawInfo) !=
            errSecSuccess) {
            return false;
        }
        const auto info = mcom::CFRef<CFDictionaryRef>::Adopt(rawInfo);
        // An absent, empty or wrongly typed hash refuses the code before the requirement is built.
        const CFTypeRef unique = CFDictionaryGetValue(info.get(), kSecCodeInfoUnique);
        if (!unique || CFGetTypeID(unique) != CFDataGetTypeID() ||
            CFDataGetLength(static_cast<CFDataRef>(unique)) == 0) {
            return false;
        }
        const CFTypeRef identifier = CFDictionaryGetValue(info.get(), kSecCodeInfoIdentifier);
        char text[256] = {};
        if (!identifier || CFGetTypeID(identifier) != CFStringGetTypeID() ||
            !CFStringGetCString(static_cast<CFStringRef>(identifier), text, sizeof text,
                                kCFStringEncodingUTF8) ||
            std::strcmp(text, kInstallerServiceName) != 0) {
            return false;
        }
        // The macro is joined to its neighbours as a string literal and must expand to one. The
        // requirement asks for the service's identifier and either Apple's own signature or a
        // trusted Apple-issued chain whose leaf names that team.
        const mcom::Requirement requirement = mcom::CreateRequirement(
            std::string("identifier \"") + kInstallerServiceName +
            "\" and (anchor apple or (anchor apple generic and anchor trusted and certificate "
            "leaf[subject.OU] = \"" ORV_MAKER_TEAM "\"))");
        if (SecCodeCheckValidity(guest.get(), kSecCSDefaultFlags, requirement.get()) !=
            errSecSuccess) {
            return false;
        }
        // All architecture slices of the file are checked, not just the one this machine would
        // run. If the product version cannot be read, usesStrictValidation answers true and the
        // stricter flags apply.
        SecCSFlags flags = kSecCSCheckAllArchitectures;
        if (usesStrictValidation(readSystemProductVersion())) {
            flags |= kSecCSCheckNestedCode | kSecCSStrictValidate;
        }
        return SecStaticCodeCheckValidity(staticCode.get(), flags, requirement.get()) ==
               errSecSuccess;
    } catch (const std::exception&) {
        return false;
    }
}

// Every way of having no usable number gives 0, the null port: no dictionary, no key, another
// type, or a value that does not fit 32 bits. A port named here goes into the attach message with
// MAKE_SEND, so this task must hold its receive right.
uint32_t ServicePortNumber(CFDictionaryRef dictionary) {
    if (!dictionary) {
        return 0;
    }
    const CFTypeRef value = CFDictionaryGetValue(dictionary, CFSTR("service-port"));
    int32_t number = 0;
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number)) {
        return 0;
    }
    return uint32_t(number);
}

struct AttachMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t session;
    mach_msg_port_descriptor_t command;
};
static_assert(sizeof(AttachMessage) == 52);

struct ConnectMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t answer;
};
static_assert(sizeof(ConnectMessage) == 40);

mach_msg_port_descriptor_t PortDescriptor(mach_port_name_t name, mach_msg_type_name_t disposition) {
    mach_msg_port_descriptor_t d{};
    d.name = name;
    d.disposition = disposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    return d;
}

// Both ports go out as MAKE_SEND: the service gets send rights while the receive rights stay where
// they are. A result of 0 means the service took the request; its real answer comes later, on the
// session port.
int32_t SendAttach(mach_port_name_t service, mach_port_name_t sessionPort,
                   mach_port_name_t commandPort) {
    AttachMessage request{};
    request.header.msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
        MACH_MSGH_BITS_COMPLEX;
    request.header.msgh_remote_port = service;
    request.header.msgh_id = kInstallerAttachId;
    request.body.msgh_descriptor_count = 2;
    request.session = PortDescriptor(sessionPort, MACH_MSG_TYPE_MAKE_SEND);
    request.command = PortDescriptor(commandPort, MACH_MSG_TYPE_MAKE_SEND);
    alignas(8) uint8_t reply[sizeof request + MAX_TRAILER_SIZE + 8] = {};
    const mach_msg_return_t kr = Call(&request, sizeof request, reply, sizeof reply,
                                      kRequestTimeoutMs, MACH_RCV_TRAILER_NULL);
    if (kr != MACH_MSG_SUCCESS) {
        return kr;
    }
    const int32_t code = CheckSimpleReply(reply, kInstallerAttachId);
    if (code != 0) {
        mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(reply));
    }
    return code;
}

// Steps of a registration up to the accepted attach; 0 when the answer is
// now awaited, else the code for the completion.
int32_t Register(InstallerSessionState& state, const std::function<void(int32_t)>& completion) {
    mach_port_name_t name = MACH_PORT_NULL;
    if (const int32_t code = lookUpInstaller(&name)) {
        return code;
    }
    const ::mach::SendRight service(name);
    const CFDictionaryRef dictionary = registrationDictionary().get();
    // Owned here until the service accepts; a refused attach destroys the delegate and leaves the
    // state untouched.
    std::unique_ptr<SessionDelegate> session;
    const kern_return_t kr = SessionDelegate::create(&state, dictionary, &session);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    const int32_t code =
        SendAttach(service.Get(), session->sessionPort(), ServicePortNumber(dictionary));
    if (code != 0) {
        return code;
    }
    // Set only after acceptance. The answer is applied by a block on the main queue, so a caller
    // on that queue has these fields in place before it runs, even if the message came in during
    // SendAttach.
    state.attachState = 1;
    state.session = session.release();
    state.completion = completion;
    return 0;
}

// The one message that brings the helper's port to a connect request.
struct HelperPortWait {
    ::mach::ReceiveRight right;
    mcom::dispatch::Source source;
    std::function<void(mach_port_name_t)> completion;
    // Set by the first event; the source may fire again before the posted cleanup cancels it.
    bool done = false;
};

void ReceiveHelperPort(HelperPortWait* wait) {
    if (wait->done) {
        return;
    }
    wait->done = true;
    // Room for the 24-byte header and the 8-byte minimal trailer. A longer message does not fit,
    // the receive fails, and the completion gets the null port.
    alignas(8) uint8_t buffer[32] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    mach_port_name_t helper = MACH_PORT_NULL;
    const mach_msg_return_t kr = mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer,
                                          wait->right.Get(), 0, MACH_PORT_NULL);
    if (kr == MACH_MSG_SUCCESS) {
        // Only a plain message whose reply position holds a send right is
        // the answer; the notice of a dropped send-once right holds none.
        if (!MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) &&
            MACH_MSGH_BITS_REMOTE(h->msgh_bits) == MACH_MSG_TYPE_PORT_SEND &&
            MACH_PORT_VALID(h->msgh_remote_port)) {
            // Not released here: the right passes to the completion.
            helper = h->msgh_remote_port;
        } else {
            mach_msg_destroy(h);
        }
    }
    // Torn down outside the source's own handler.
    Post([wait, helper] {
        // The source watches the port, so it is cancelled and dropped before the receive right.
        // The completion is moved out before wait is deleted and called last, when it may start
        // another connect.
        wait->source.Cancel();
        wait->source = mcom::dispatch::Source();
        wait->right = ::mach::ReceiveRight();
        auto completion = std::move(wait->completion);
        delete wait;
        if (completion) {
            completion(helper);
        }
    });
}

std::optional<std::string> ReadProductVersion() {
    const std::string path = simmac::HostPath("/System/Library/CoreServices/SystemVersion.plist");
    CFPropertyListRef list = CFPropertyListCreateFromFile(path.c_str(), nullptr);
    if (!list) {
        return std::nullopt;
    }
    std::optional<std::string> version;
    if (CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        const CFTypeRef value =
            CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), CFSTR("ProductVersion"));
        char text[256] = {};
        if (value && CFGetTypeID(value) == CFStringGetTypeID() &&
            CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text,
                               kCFStringEncodingUTF8)) {
            version = text;
        }
    }
    CFRelease(list);
    return version;
}

// The update request: its data out of line, the progress port, the path
// as a counted string, then the data's length.
constexpr size_t kUpdatePathOffset = 72;

// Fixed offsets: descriptor count at 24, memory descriptor at 28, port descriptor at 44, NDR
// record at 56, string offset at 64, count at 68, path at 72. For the path "/a" count is 3 with
// its NUL, padded is 4, the data's length goes to 76 and the message is 80 bytes. Call fills in
// the size and the reply port.
std::vector<uint8_t> UpdateRequest(mach_port_name_t session, mach_vm_address_t data,
                                   uint32_t length, mach_port_name_t progress, const char* path,
                                   uint32_t count) {
    const uint32_t padded = RoundUp4(count);
    std::vector<uint8_t> m(kUpdatePathOffset + padded + 4, 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                   MACH_MSGH_BITS_COMPLEX;
    h->msgh_remote_port = session;
    h->msgh_id = kInstallerUpdateId;
    Store(m.data(), kHeaderSize, uint32_t(2));
    mach_msg_ool_descriptor_t d{};
    d.address = reinterpret_cast<void*>(uintptr_t(data));
    // The sender keeps its pages, which requestUpdateInstall wipes and frees itself.
    d.deallocate = 0;
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = length;
    Store(m.data(), 28, d);
    Store(m.data(), 44, PortDescriptor(progress, MACH_MSG_TYPE_MAKE_SEND));
    Store(m.data(), 56, NDR_record);
    Store(m.data(), 64, uint32_t(0));
    Store(m.data(), 68, count);
    std::memcpy(m.data() + kUpdatePathOffset, path, count);
    Store(m.data(), kUpdatePathOffset + padded, length);
    return m;
}

// Lists each live ProgressDelegate without owning it: the constructor adds, the destructor
// removes. This is how reset finds installations that have not finished.
std::mutex g_progressLock;
std::vector<ProgressDelegate*> g_progress;

// A delegate's receive right: `context` is found through it, one message
// waits at most, and a no-senders notice comes once the count of send
// rights made from `sync` on drops to none.
kern_return_t PrepareDelegatePort(mach_port_name_t name, void* context, mach_port_mscount_t sync) {
    // Both demux methods compare this context with their own address to tell whether a request
    // came in on their port, so the object must stay at one address while the port lives.
    kern_return_t kr = mach_port_set_context(
        mach_task_self(), name, mach_port_context_t(reinterpret_cast<uintptr_t>(context)));
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    mach_port_limits_t limits{1};
    kr = mach_port_set_attributes(mach_task_self(), name, MACH_PORT_LIMITS_INFO,
                                  reinterpret_cast<mach_port_info_t>(&limits),
                                  MACH_PORT_LIMITS_INFO_COUNT);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    mach_port_t previous = MACH_PORT_NULL;
    // The notice goes to the port itself, through a send-once right made from it. An earlier
    // registration's right comes back in previous and must be released.
    kr = mach_port_request_notification(mach_task_self(), name, MACH_NOTIFY_NO_SENDERS, sync, name,
                                        MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    if (MACH_PORT_VALID(previous)) {
        mach_port_deallocate(mach_task_self(), previous);
    }
    return KERN_SUCCESS;
}

}  // namespace

int32_t lookUpInstaller(mach_port_name_t* out) {
    *out = MACH_PORT_NULL;
    mach_port_name_t name = MACH_PORT_NULL;
    if (bootstrap_look_up(bootstrap_port, kInstallerServiceName, &name) != KERN_SUCCESS) {
        return kInstallerUnavailable;
    }
    ::mach::SendRight service(name);
    uint64_t version = 0;
    audit_token_t token{};
    // The order matters: the token is filled in only when Identify returns 0, and the version,
    // which the service states about itself, is looked at only once its signature has passed. All
    // failures share one code.
    if (Identify(service.Get(), &version, &token) != 0 || !IsGenuineInstaller(token) ||
        version < kInstallerMinimumVersion) {
        return kInstallerUnavailable;
    }
    *out = service.Release();
    return 0;
}

void setInstallerSessionInfo(CFDictionaryRef dictionary) {
    setRegistrationDictionary(dictionary);
}

// The completion hears either one final event of kind 2 posted from here, when the request does
// not get through, or the events of the ProgressDelegate once the service has accepted. The
// calling thread waits for the service's reply.
void requestUpdateInstall(const char* path, const void* data, size_t length,
                          InstallCompletion completion) {
    auto fail = [&completion](int32_t code) {
        Post([completion = std::move(completion), code] {
            if (completion) {
                completion(InstallEvent{2, uint32_t(code), nullptr});
            }
        });
    };
    // A cut path would name another file: refuse it whole.
    const size_t pathLength = path ? std::strlen(path) : 0;
    if (!path || pathLength > kInstallerMaxUpdatePath) {
        fail(path ? ENAMETOOLONG : KERN_INVALID_ARGUMENT);
        return;
    }
    const InstallerSessionState& state = installerSessionState();
    if (state.attachState != 2 || !MACH_PORT_VALID(state.answerPorts[0])) {
        fail(MACH_SEND_INVALID_DEST);
        return;
    }
    mach_vm_address_t copy = 0;
    // Refuses null data with a non-zero length and anything above UINT32_MAX, so the narrowing of
    // length below loses nothing.
    if (const kern_return_t kr = copyToOutOfLine(data, length, &copy)) {
        fail(kr);
        return;
    }
    // Zeroing our pages does not alter what the service got, because the message took its own
    // virtual copy. Empty data has address 0 and nothing to wipe.
    auto wipe = [copy, length] {
        if (copy != 0) {
            std::memset(reinterpret_cast<void*>(uintptr_t(copy)), 0, length);
            mach_vm_deallocate(mach_task_self(), copy, mach_vm_size_t(length));
        }
    };
    ProgressDelegate* delegate = nullptr;
    // The completion is copied into the delegate, as fail may still need the original.
    if (const kern_return_t kr = ProgressDelegate::create(completion, &delegate)) {
        wipe();
        fail(kr);
        return;
    }
    std::vector<uint8_t> request = UpdateRequest(state.answerPorts[0], copy, uint32_t(length),
                                                 delegate->port(), path, uint32_t(pathLength + 1));
    // The call lays the request into the reply buffer first.
    std::vector<uint8_t> reply(request.size() + MAX_TRAILER_SIZE + 8, 0);
    const mach_msg_return_t kr =
        Call(request.data(), uint32_t(request.size()), reply.data(), uint32_t(reply.size()),
             kConnectTimeoutMs, MACH_RCV_TRAILER_NULL);
    wipe();
    int32_t code = kr;
    if (kr == MACH_MSG_SUCCESS) {
        code = CheckSimpleReply(reply.data(), kInstallerUpdateId);
        if (code != 0) {
            mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(reply.data()));
        }
    }
    if (code != 0) {
        // The delegate is dropped without calling finish, since fail reports the code. After
        // acceptance it owns itself and goes away when finish runs.
        delete delegate;
        fail(code);
    }
}

// attachState goes from 0 (not registered) to 1 (attach accepted, answer awaited) to 2 (answered,
// ports and code stored). Of the functions here only reset leads back to 0, so a later attach gets
// the stored answer, even a failing one.
InstallerSessionState& installerSessionState() {
    static InstallerSessionState state;
    return state;
}

void setRegistrationDictionary(CFDictionaryRef dictionary) {
    registrationDictionary() = mcom::CFRef<CFDictionaryRef>::Adopt(
        dictionary ? CFDictionaryCreateCopy(nullptr, dictionary) : nullptr);
}

void attachToInstaller(std::function<void(int32_t code)> completion) {
    InstallerSessionState& state = installerSessionState();
    // A call made while the answer is pending returns without keeping its completion; the first
    // caller's is the one that will run.
    if (state.attachState == 1) {
        return;
    }
    int32_t code = state.answerCode;
    // A failed registration leaves the state at 0, so the next call tries again from the lookup.
    if (state.attachState == 0) {
        code = Register(state, completion);
        if (code == 0) {
            return;
        }
        os_log_info(OS_LOG_DEFAULT, "installer registration failed: 0x%x", unsigned(code));
    }
    Post([completion = std::move(completion), code] {
        if (completion) {
            completion(code);
        }
    });
}

// Works in two steps. The service's reply only says that the request was accepted; the helper's
// port follows as a separate message to the answer port, which ReceiveHelperPort picks up. A
// failure reaches the completion as the null port.
void connectToHelper(std::function<void(mach_port_name_t helperPort)> completion) {
    const InstallerSessionState& state = installerSessionState();
    auto fail = [&completion] {
        Post([completion = std::move(completion)] {
            if (completion) {
                completion(MACH_PORT_NULL);
            }
        });
    };
    if (state.attachState != 2 || !MACH_PORT_VALID(state.answerPorts[0])) {
        fail();
        return;
    }
    kern_return_t kr = KERN_SUCCESS;
    ::mach::ReceiveRight answer = NewReceiveRight(&kr);
    if (kr != KERN_SUCCESS) {
        fail();
        return;
    }
    ConnectMessage request{};
    request.header.msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
        MACH_MSGH_BITS_COMPLEX;
    request.header.msgh_remote_port = state.answerPorts[0];
    request.header.msgh_id = kInstallerConnectId;
    request.body.msgh_descriptor_count = 1;
    // A send-once right allows one message, and if the service drops it unused the kernel's notice
    // still ends the wait.
    request.answer = PortDescriptor(answer.Get(), MACH_MSG_TYPE_MAKE_SEND_ONCE);
    alignas(8) uint8_t reply[sizeof request + MAX_TRAILER_SIZE + 8] = {};
    kr = Call(&request, sizeof request, reply, sizeof reply, kConnectTimeoutMs,
              MACH_RCV_TRAILER_NULL);
    int32_t code = kr;
    if (kr == MACH_MSG_SUCCESS) {
        code = CheckSimpleReply(reply, kInstallerConnectId);
        if (code != 0) {
            mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(reply));
        }
    }
    if (code != 0) {
        os_log_info(OS_LOG_DEFAULT, "installer connect: 0x%x", unsigned(code));
        fail();
        return;
    }
    // Owned by no variable: the handler keeps the raw pointer and the block posted by
    // ReceiveHelperPort deletes it.
    auto* wait = new HelperPortWait;
    wait->completion = std::move(completion);
    wait->source = mcom::dispatch::Source::MachReceive(answer.Get(), mcom::dispatch::Queue::Main());
    wait->right = std::move(answer);
    wait->source.SetEventHandler([wait] { ReceiveHelperPort(wait); });
    wait->source.Resume();
}

bool isInstallerEnvironment() {
    std::lock_guard<std::mutex> lock(g_factsLock);
    if (!g_installerEnvironment) {
        g_installerEnvironment = std::getenv("__OSINSTALL_ENVIRONMENT") != nullptr;
    }
    return *g_installerEnvironment;
}

uint32_t readSystemMinorVersion() {
    std::lock_guard<std::mutex> lock(g_factsLock);
    if (!g_minorVersion) {
        uint32_t minor = 11;
        // Reads the file directly: readSystemProductVersion would lock g_factsLock again and could
        // deadlock.
        if (const auto version = ReadProductVersion()) {
            unsigned value = 0;
            // Suppressed fields are not counted, so "10.15.7" and "10.15" both return 1 with value
            // 15. A text such as "11" has no second number and leaves the default.
            if (std::sscanf(version->c_str(), "%*u.%u.%*u", &value) == 1) {
                minor = value;
            }
        }
        g_minorVersion = minor;
    }
    return *g_minorVersion;
}

std::string readSystemProductVersion() {
    std::lock_guard<std::mutex> lock(g_factsLock);
    if (!g_productVersion) {
        g_productVersion = ReadProductVersion().value_or(std::string());
    }
    return *g_productVersion;
}

// True from 10.10 on and for text that cannot be parsed, so doubt leads to the stricter check.
// Parts compare as numbers: "10.9.5" gives 9 and false, "10.10" gives 10 and true, "11.0" is true
// by its major alone. A bare "10" counts as minor 0 and gives false.
bool usesStrictValidation(const std::string& productVersion) {
    const char* p = productVersion.data();
    const char* end = p + productVersion.size();
    uint32_t major = 0;
    auto [afterMajor, majorError] = std::from_chars(p, end, major);
    if (majorError != std::errc() || afterMajor == p) {
        return true;
    }
    if (major != 10) {
        return major > 10;
    }
    uint32_t minor = 0;
    if (afterMajor != end && *afterMajor == '.') {
        auto [afterMinor, minorError] = std::from_chars(afterMajor + 1, end, minor);
        if (minorError != std::errc() || afterMinor == afterMajor + 1) {
            return true;
        }
    }
    return minor >= 10;
}

kern_return_t copyToOutOfLine(const void* bytes, size_t length, mach_vm_address_t* address) {
    *address = 0;
    // Success with address 0: no pages exist and nothing has to be freed.
    if (length == 0) {
        return KERN_SUCCESS;
    }
    // The descriptor's size field has 32 bits. On success the pages belong to the caller until a
    // message or mach_vm_deallocate takes them.
    if (!bytes || length > UINT32_MAX) {
        return KERN_INVALID_ARGUMENT;
    }
    const kern_return_t kr =
        mach_vm_allocate(mach_task_self(), address, mach_vm_size_t(length), VM_FLAGS_ANYWHERE);
    if (kr != KERN_SUCCESS) {
        *address = 0;
        return kr;
    }
    std::memcpy(reinterpret_cast<void*>(uintptr_t(*address)), bytes, length);
    return KERN_SUCCESS;
}

// Tells a version reply from a failure and finds the sender's audit token in the trailer. The
// outputs are written only on success, so a caller must not read them after any other code.
int32_t checkIdentifyReply(const void* reply, size_t received, uint64_t* version,
                           audit_token_t* token) {
    if (received < kHeaderSize) {
        return MIG_TYPE_ERROR;
    }
    const auto* h = static_cast<const mach_msg_header_t*>(reply);
    if (h->msgh_id == MACH_NOTIFY_SEND_ONCE) {
        return MIG_SERVER_DIED;
    }
    if (h->msgh_id != kInstallerIdentifyId + 100) {
        return MIG_REPLY_MISMATCH;
    }
    if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) || h->msgh_remote_port != MACH_PORT_NULL ||
        h->msgh_size > received) {
        return MIG_TYPE_ERROR;
    }
    // The short form carries only a code. Success must bring a version, so a zero code here is
    // malformed.
    if (h->msgh_size == 36) {
        const int32_t code = Load<int32_t>(reply, kCodeOffset);
        return code != 0 ? code : MIG_TYPE_ERROR;
    }
    if (h->msgh_size != 44) {
        return MIG_TYPE_ERROR;
    }
    const int32_t code = Load<int32_t>(reply, kCodeOffset);
    if (code != 0) {
        return code;
    }
    // The token's pid sits at byte 40 of the trailer: anything shorter than
    // the full audit trailer does not name the sender.
    if (received - h->msgh_size < sizeof(mach_msg_audit_trailer_t)) {
        return MIG_TRAILER_ERROR;
    }
    // The kernel puts the trailer right after the message, here at 44. The subtraction above
    // cannot wrap, as msgh_size was checked against received.
    const auto trailer = Load<mach_msg_audit_trailer_t>(reply, h->msgh_size);
    if (trailer.msgh_trailer_type != MACH_MSG_TRAILER_FORMAT_0 ||
        trailer.msgh_trailer_size < sizeof(mach_msg_audit_trailer_t)) {
        return MIG_TRAILER_ERROR;
    }
    *version = Load<uint64_t>(reply, 36);
    *token = trailer.msgh_audit;
    return 0;
}

// ---- SessionDelegate ----

kern_return_t SessionDelegate::create(InstallerSessionState* state, CFDictionaryRef dictionary,
                                      std::unique_ptr<SessionDelegate>* out) {
    out->reset();
    kern_return_t kr = KERN_SUCCESS;
    ::mach::ReceiveRight right = NewReceiveRight(&kr);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    std::unique_ptr<SessionDelegate> session(new SessionDelegate(state, dictionary));
    const mach_port_name_t name = right.Get();
    kr = PrepareDelegatePort(name, session.get(), 0);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    session->m_port = name;
    session->addReceivePort(std::move(right));
    *out = std::move(session);
    return KERN_SUCCESS;
}

SessionDelegate::~SessionDelegate() {
    if (m_state && m_state->session == this) {
        m_state->session = nullptr;
    }
}

bool SessionDelegate::demux(const mach_msg_header_t* request, size_t received,
                            mach_msg_header_t* reply) {
    // Fields are read only after the header is known to be there, and the handlers rely on
    // msgh_size not exceeding received.
    if (received < kHeaderSize || request->msgh_size < kHeaderSize ||
        request->msgh_size > received) {
        return false;
    }
    mach_port_context_t context = 0;
    const bool mine = mach_port_get_context(mach_task_self(), request->msgh_local_port, &context) ==
                          KERN_SUCCESS &&
                      context == mach_port_context_t(reinterpret_cast<uintptr_t>(this));
    int32_t code = 0;
    switch (request->msgh_id) {
        case kSessionAnswerId:
            code = mine ? handleRegistrationAnswer(request) : kInstallerNoSession;
            break;
        case kSessionHashQueryId:
            code = mine ? handleHelperHashQuery(request, reply) : kInstallerNoSession;
            break;
        case kSessionPathQueryId:
            code = mine ? handleHelperPathQuery(request, reply) : kInstallerNoSession;
            break;
        case kSessionNoticeId:
            code = mine ? handleInstallNotice(request) : kInstallerNoSession;
            break;
        case kSessionFinishedId:
            code = mine ? handleInstallFinished(request) : kInstallerNoSession;
            break;
        default:
            Store(reply, kCodeOffset, int32_t(MIG_BAD_ID));
            return false;
    }
    // A complex reply has its memory descriptor at 28 to 43, so a code stored at 32 would
    // overwrite part of the address. Such a reply stands for success by itself.
    if (!MACH_MSGH_BITS_IS_COMPLEX(reply->msgh_bits)) {
        Store(reply, kCodeOffset, code);
    }
    return true;
}

int32_t SessionDelegate::handleRegistrationAnswer(const mach_msg_header_t* request) {
    // 24 bytes of header, 4 of count, three 12-byte descriptors, the 8-byte NDR record and the
    // code at 72: 76 in all.
    if (!MACH_MSGH_BITS_IS_COMPLEX(request->msgh_bits) || request->msgh_size != 76 ||
        Load<uint32_t>(request, kHeaderSize) != 3) {
        return MIG_BAD_ARGUMENTS;
    }
    mach_port_name_t ports[3] = {};
    // Descriptors start at 28, 40 and 52. The ports stay the message's until all three have
    // passed, so an early return leaves them to be destroyed with it.
    for (size_t i = 0; i < 3; ++i) {
        const auto d = Load<mach_msg_port_descriptor_t>(request, 28 + 12 * i);
        if (d.type != MACH_MSG_PORT_DESCRIPTOR || d.disposition != MACH_MSG_TYPE_PORT_SEND) {
            return MIG_TYPE_ERROR;
        }
        ports[i] = d.name;
    }
    const int32_t answer = Load<int32_t>(request, 72);
    // The rights are ours now: the message's destruction must not drop them.
    MachRS::DetachPorts(const_cast<mach_msg_header_t*>(request));
    InstallerSessionState* state = m_state;
    SessionDelegate* self = this;
    // Posted so that the state changes on the main queue and the delegate is not deleted inside
    // its own handler.
    Post([state, self, ports0 = ports[0], ports1 = ports[1], ports2 = ports[2], answer] {
        // A second or late answer finds another state; its rights have no taker and are released.
        if (state->attachState != 1) {
            ReleaseSend(ports0);
            ReleaseSend(ports1);
            ReleaseSend(ports2);
            return;
        }
        state->answerPorts[0] = ports0;
        state->answerPorts[1] = ports1;
        state->answerPorts[2] = ports2;
        state->answerCode = answer;
        state->attachState = 2;
        if (state->session == self) {
            state->session = nullptr;
            delete self;
        }
        // Taken out of the state before the call, so the completion may use the session functions
        // itself.
        auto completion = std::move(state->completion);
        state->completion = nullptr;
        if (completion) {
            completion(answer);
        }
    });
    return MIG_NO_REPLY;
}

namespace {

bool IsHeaderOnly(const mach_msg_header_t* request) {
    return !MACH_MSGH_BITS_IS_COMPLEX(request->msgh_bits) && request->msgh_size == kHeaderSize;
}

// The value of `key` when it is of `type`; else the code saying why not.
int32_t Lookup(CFDictionaryRef dictionary, const char* key, CFTypeID type, CFTypeRef* value) {
    *value = nullptr;
    if (!dictionary) {
        return kInstallerKeyMissing;
    }
    const auto name = mcom::CFRef<CFStringRef>::Adopt(
        CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    const CFTypeRef found = CFDictionaryGetValue(dictionary, name.get());
    if (!found) {
        return kInstallerKeyMissing;
    }
    if (CFGetTypeID(found) != type) {
        return kInstallerKeyWrongType;
    }
    *value = found;
    return 0;
}

// Call this only after the last step that can fail: once the complex bit is set, demux no longer
// stores a code.
void PutOutOfLine(mach_msg_header_t* reply, mach_vm_address_t address, uint32_t size) {
    reply->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
    Store(reply, kHeaderSize, uint32_t(1));
    mach_msg_ool_descriptor_t d{};
    d.address = reinterpret_cast<void*>(uintptr_t(address));
    // Sending the reply unmaps the pages here, so no one has to free the copy.
    d.deallocate = 1;
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = size;
    Store(reply, 28, d);
    Store(reply, 44, NDR_record);
}

}  // namespace

int32_t SessionDelegate::handleHelperHashQuery(const mach_msg_header_t* request,
                                               mach_msg_header_t* reply) {
    if (!IsHeaderOnly(request)) {
        return MIG_BAD_ARGUMENTS;
    }
    CFTypeRef hash = nullptr;
    if (const int32_t code = Lookup(m_dictionary.get(), "helper-hash", CFDataGetTypeID(), &hash)) {
        return code;
    }
    const auto data = static_cast<CFDataRef>(hash);
    const size_t length = size_t(CFDataGetLength(data));
    mach_vm_address_t address = 0;
    if (const kern_return_t kr = copyToOutOfLine(CFDataGetBytePtr(data), length, &address)) {
        return kr;
    }
    PutOutOfLine(reply, address, uint32_t(length));
    Store(reply, 52, uint32_t(length));
    reply->msgh_size = 56;
    return 0;
}

int32_t SessionDelegate::handleHelperPathQuery(const mach_msg_header_t* request,
                                               mach_msg_header_t* reply) {
    if (!IsHeaderOnly(request)) {
        return MIG_BAD_ARGUMENTS;
    }
    CFTypeRef path = nullptr;
    if (const int32_t code =
            Lookup(m_dictionary.get(), "helper-path", CFStringGetTypeID(), &path)) {
        return code;
    }
    // Both values are looked up and the path converted before any pages are allocated, so these
    // returns have nothing to free.
    CFTypeRef blob = nullptr;
    if (const int32_t code = Lookup(m_dictionary.get(), "helper-data", CFDataGetTypeID(), &blob)) {
        return code;
    }
    char text[kMaxPathBytes] = {};
    if (!CFStringGetCString(static_cast<CFStringRef>(path), text, sizeof text,
                            kCFStringEncodingUTF8)) {
        return MIG_BAD_ARGUMENTS;
    }
    const uint32_t count = uint32_t(std::strlen(text)) + 1;
    // For "/x/y" count is 5, padded 8, the data's length goes to 68 and the reply is 72 bytes. The
    // longest path makes 64 + 1024 = 1088 bytes, which the reply buffer must hold.
    const uint32_t padded = RoundUp4(count);
    const auto data = static_cast<CFDataRef>(blob);
    const size_t length = size_t(CFDataGetLength(data));
    mach_vm_address_t address = 0;
    if (const kern_return_t kr = copyToOutOfLine(CFDataGetBytePtr(data), length, &address)) {
        return kr;
    }
    PutOutOfLine(reply, address, uint32_t(length));
    Store(reply, 52, uint32_t(0));
    Store(reply, 56, count);
    auto* bytes = reinterpret_cast<uint8_t*>(reply);
    std::memset(bytes + 60, 0, padded);
    std::memcpy(bytes + 60, text, count);
    Store(reply, 60 + padded, uint32_t(length));
    reply->msgh_size = 64 + padded;
    return 0;
}

int32_t SessionDelegate::handleInstallNotice(const mach_msg_header_t* request) {
    const uint32_t size = request->msgh_size;
    if (MACH_MSGH_BITS_IS_COMPLEX(request->msgh_bits) || size < 44 || size > 44 + kMaxNoticeText) {
        return MIG_BAD_ARGUMENTS;
    }
    const uint32_t count = Load<uint32_t>(request, 40);
    // The count is limited before it is rounded or used as a search length. A count of 0 fails,
    // since it has no room for the NUL: the shortest notice has count 1 and 48 bytes, the longest
    // 256 and 300.
    if (count > kMaxNoticeText || size != 44 + RoundUp4(count) ||
        !std::memchr(reinterpret_cast<const uint8_t*>(request) + 44, 0, count)) {
        return MIG_BAD_ARGUMENTS;
    }
    // A registration session has no installation whose progress this is.
    return MIG_NO_REPLY;
}

int32_t SessionDelegate::handleInstallFinished(const mach_msg_header_t* request) {
    if (MACH_MSGH_BITS_IS_COMPLEX(request->msgh_bits) || request->msgh_size != 36) {
        return MIG_BAD_ARGUMENTS;
    }
    return 0;
}

// ---- ProgressDelegate ----

ProgressDelegate::ProgressDelegate(InstallCompletion completion)
    : m_completion(std::move(completion)) {
    std::lock_guard<std::mutex> lock(g_progressLock);
    g_progress.push_back(this);
}

ProgressDelegate::~ProgressDelegate() {
    std::lock_guard<std::mutex> lock(g_progressLock);
    g_progress.erase(std::remove(g_progress.begin(), g_progress.end(), this), g_progress.end());
}

// Also counts finished delegates whose posted delete has not run yet.
size_t ProgressDelegate::liveCount() {
    std::lock_guard<std::mutex> lock(g_progressLock);
    return g_progress.size();
}

kern_return_t ProgressDelegate::create(InstallCompletion completion, ProgressDelegate** out) {
    *out = nullptr;
    kern_return_t kr = KERN_SUCCESS;
    ::mach::ReceiveRight right = NewReceiveRight(&kr);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    std::unique_ptr<ProgressDelegate> delegate(new ProgressDelegate(std::move(completion)));
    const mach_port_name_t name = right.Get();
    // Counted from the first send right the request makes: with none made
    // yet, a request from 0 would fire at once.
    kr = PrepareDelegatePort(name, delegate.get(), 1);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    delegate->m_port = name;
    // The caller gets a raw pointer: it deletes the delegate if its request is refused, otherwise
    // finish arranges the delete.
    delegate->addReceivePort(std::move(right));
    *out = delegate.release();
    return KERN_SUCCESS;
}

bool ProgressDelegate::demux(const mach_msg_header_t* request, size_t received,
                             mach_msg_header_t* reply) {
    if (received < kHeaderSize || request->msgh_size < kHeaderSize ||
        request->msgh_size > received) {
        return false;
    }
    mach_port_context_t context = 0;
    const bool mine = mach_port_get_context(mach_task_self(), request->msgh_local_port, &context) ==
                          KERN_SUCCESS &&
                      context == mach_port_context_t(reinterpret_cast<uintptr_t>(this));
    int32_t code = 0;
    switch (request->msgh_id) {
        case kSessionNoticeId:
            code = mine ? handleProgress(request) : kInstallerNoSession;
            break;
        case kSessionFinishedId:
            code = mine ? handleFinished(request) : kInstallerNoSession;
            break;
        case kSessionAnswerId:
        case kSessionHashQueryId:
        case kSessionPathQueryId:
            // The session's callbacks: not for an installation's port.
            code = MIG_BAD_ID;
            break;
        default:
            return false;
    }
    Store(reply, kCodeOffset, code);
    return true;
}

int32_t ProgressDelegate::handleProgress(const mach_msg_header_t* request) {
    const uint32_t size = request->msgh_size;
    if (MACH_MSGH_BITS_IS_COMPLEX(request->msgh_bits) || size < 44 || size > 44 + kMaxNoticeText) {
        return MIG_BAD_ARGUMENTS;
    }
    const uint32_t count = Load<uint32_t>(request, 40);
    const auto* text = reinterpret_cast<const char*>(request) + 44;
    if (count > kMaxNoticeText || size != 44 + RoundUp4(count) || !std::memchr(text, 0, count)) {
        return MIG_BAD_ARGUMENTS;
    }
    // Between finish and the posted delete the object can still receive messages; late progress is
    // dropped.
    if (m_finished) {
        return MIG_NO_REPLY;
    }
    const uint32_t percent = Load<uint32_t>(request, 32);
    if (m_completion) {
        // A text takes precedence and the percentage is then not passed on. The pointer leads into
        // the request, so the completion must copy the text if it wants to keep it.
        if (text[0] != '\0') {
            m_completion(InstallEvent{1, 0, text});
        } else {
            m_completion(InstallEvent{0, percent, nullptr});
        }
    }
    return MIG_NO_REPLY;
}

int32_t ProgressDelegate::handleFinished(const mach_msg_header_t* request) {
    if (MACH_MSGH_BITS_IS_COMPLEX(request->msgh_bits) || request->msgh_size != 36) {
        return MIG_BAD_ARGUMENTS;
    }
    finish(Load<int32_t>(request, kCodeOffset));
    return 0;
}

void ProgressDelegate::noSenders() {
    // Comes when the service has died or released its last send right. After a normal finish the
    // guard in finish makes this do nothing.
    finish(kInstallerProgressDropped);
}

void ProgressDelegate::finish(int32_t code) {
    // The final message and the no-senders notice can both come, but the completion gets one final
    // event and one delete is posted.
    if (m_finished) {
        return;
    }
    m_finished = true;
    auto completion = std::move(m_completion);
    m_completion = nullptr;
    if (completion) {
        completion(InstallEvent{2, uint32_t(code), nullptr});
    }
    // Not from inside the handler that is still running on this object.
    Post([this] { delete this; });
}

namespace installer_session_testing {

void reset() {
    {
        std::vector<ProgressDelegate*> live;
        {
            std::lock_guard<std::mutex> lock(g_progressLock);
            // Copied because each destructor takes g_progressLock and edits g_progress; deleting
            // from the list itself under the lock would deadlock.
            live = g_progress;
        }
        for (ProgressDelegate* d : live) {
            // A finished delegate already has its delete posted, and a second one would free it
            // twice.
            if (!d->finished()) {
                delete d;
            }
        }
    }
    InstallerSessionState& state = installerSessionState();
    delete state.session;
    for (mach_port_name_t& port : state.answerPorts) {
        ReleaseSend(port);
        port = MACH_PORT_NULL;
    }
    // Drops a pending completion without calling it.
    state = InstallerSessionState();
    registrationDictionary() = mcom::CFRef<CFDictionaryRef>();
    std::lock_guard<std::mutex> lock(g_factsLock);
    g_minorVersion.reset();
    g_productVersion.reset();
    g_installerEnvironment.reset();
    g_identifyTrailer = MACH_RCV_TRAILER_AUDIT;
    g_identifyTimeout = kRequestTimeoutMs;
}

void setIdentifyTrailer(unsigned elements) {
    // Fewer elements than the audit token make checkIdentifyReply return MIG_TRAILER_ERROR, so the
    // lookup fails.
    g_identifyTrailer = elements;
}

void setIdentifyTimeout(mach_msg_timeout_t milliseconds) {
    g_identifyTimeout = milliseconds;
}

}  // namespace installer_session_testing
