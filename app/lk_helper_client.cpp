/*
 * Connects the application to its privileged helper over Mach messages, installing the installer
 * service first when it is unavailable. Attach reaches the installer, Connect obtains the helper's
 * port, and initWithPort hands the helper a send right to the delegate's receive port. Requests
 * then go out through command, while events arrive in dispatchMessage on a private serial queue
 * and are passed on to the main thread. The receiver knows its client by a weak pointer, so late
 * events find nothing to call. Once the helper is gone, m_gone makes requests fail without being
 * sent.
 */
#include "app/lk_helper_client.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "appkit/ns_notification_center.h"
#include "cf/cf_bundle.h"
#include "cf/cf_data.h"
#include "cf/cf_dictionary.h"
#include "cf/cf_number.h"
#include "cf/cf_url.h"
#include "mcom/installer_session.h"
#include "servicemgmt/service_management.h"
#include "syslog/os_log.h"

namespace app {

namespace {

using namespace plat;

// The messages are built and read by copying these system structures at the protocol's own
// offsets, so a difference in size would shift the fields that follow.
static_assert(sizeof(mach_msg_header_t) == kLkHeaderSize);
static_assert(sizeof(mach_msg_ool_descriptor_t) == kLkRegionDescriptorSize);
static_assert(sizeof(mach_msg_port_descriptor_t) == kLkPortDescriptorSize);
// The largest event and its audit trailer.
constexpr size_t kEventBuffer = kLkLargestEventSize + sizeof(mach_msg_audit_trailer_t);

// The client of the helper session, for the user-center connection.
std::mutex g_sessionLock;
// Weak, so that the session does not keep a client alive after its owners let it go.
std::weak_ptr<LkHelperClient> g_session;

// Copies the bytes out, because an offset in a message need not be aligned for T. Nothing is
// bounds-checked: the caller makes sure that offset plus sizeof(T) lies inside the buffer.
template <typename T>
T Load(const void* base, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
    return value;
}

// The counterpart of Load, with the same duty on the caller: the vector must already be large
// enough, since it is not grown here.
template <typename T>
void Store(std::vector<uint8_t>& m, size_t offset, const T& value) {
    std::memcpy(m.data() + offset, &value, sizeof value);
}

// The caller owns the result and releases it. Text that is not valid UTF-8 gives null.
CFStringRef NewString(const char* text) {
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// A request of `size` bytes carrying `texts` out of line (each exactly its
// bytes, no NUL); the header is completed by the client base.
std::vector<uint8_t> Message(int32_t id, size_t size,
                             std::initializer_list<const std::string*> texts) {
    // Zero-filled, so a field nobody stores afterwards is sent as 0. The size must leave room for
    // one descriptor per text, as the loop below does not check it.
    std::vector<uint8_t> m(size, 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_id = id;
    // Without texts the message stays a simple one: no complex bit, no descriptor count, possibly
    // nothing but a header.
    if (texts.size() == 0) {
        return m;
    }
    h->msgh_bits = MACH_MSGH_BITS_COMPLEX;
    Store(m, kLkDescriptorCountOffset, uint32_t(texts.size()));
    size_t at = kLkDescriptorsOffset;
    for (const std::string* text : texts) {
        mach_msg_ool_descriptor_t d{};
        // The descriptor points straight into the caller's string, so the string must stay alive
        // and unchanged until the message is sent. With deallocate at 0 the memory remains the
        // caller's.
        d.address = const_cast<char*>(text->data());
        d.deallocate = 0;
        d.copy = MACH_MSG_VIRTUAL_COPY;
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        d.size = mach_msg_size_t(text->size());
        Store(m, at, d);
        // Descriptors follow one another in the order of the texts, and that order is the only
        // thing telling the receiver which text is which.
        at += sizeof d;
    }
    return m;
}

// The region of the one out-of-line descriptor of a region event, when it
// is one.
bool RegionOf(const mach_msg_header_t* h, std::vector<uint8_t>* out) {
    // The shape is tested before the descriptor is read: a simple message or another size would
    // put unrelated bytes where the descriptor is expected.
    if (!MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) || h->msgh_size != kLkRegionEventSize ||
        Load<uint32_t>(h, kLkDescriptorCountOffset) != 1) {
        return false;
    }
    const auto d = Load<mach_msg_ool_descriptor_t>(h, kLkDescriptorsOffset);
    // A null address is accepted only with size 0, which then gives an empty vector and still
    // counts as a region.
    if (d.type != MACH_MSG_OOL_DESCRIPTOR || (d.size != 0 && d.address == nullptr)) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(d.address);
    // Copied, because dispatchMessage destroys the message afterwards and the mapped region goes
    // with it.
    out->assign(bytes, bytes + d.size);
    return true;
}

void OnMain(std::function<void()> work) {
    mcom::dispatch::Queue::Main().Async(std::move(work));
}

constexpr char kInstallerLabel[] = "com.veridan-software.installer";
constexpr char kInstallerDaemon[] = "/Library/LaunchDaemons/com.veridan-software.installer.plist";
constexpr char kInstallerTool[] = "/Library/PrivilegedHelperTools/com.veridan-software.installer";
constexpr int kInstallTries = 3;

std::mutex g_bundleLock;
std::string g_bundleOverride;
std::once_flag g_described;

// The application bundle's folder (host path), or empty.
std::string BundlePath() {
    {
        // An override set through setApplicationBundle wins over the real main bundle.
        std::lock_guard<std::mutex> lock(g_bundleLock);
        if (!g_bundleOverride.empty()) {
            return g_bundleOverride;
        }
    }
    // The bundle comes from a Get call and is not released; the URL comes from a Copy call and is.
    CFBundleRef main = CFBundleGetMainBundle();
    CFURLRef url = main ? CFBundleCopyBundleURL(main) : nullptr;
    if (!url) {
        return "";
    }
    char path[4096] = {};
    const bool ok =
        CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(path), sizeof path);
    // Released before the result is looked at, so that both outcomes give it back. A path too long
    // for the buffer makes the conversion fail and the answer empty.
    CFRelease(url);
    return ok ? path : "";
}

// A file that cannot be opened is absent, while an empty file is a present, empty string.
std::optional<std::string> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "helper.sha256" holds the package's SHA-256 as 64 hex digits.
std::optional<std::string> HexDigest(const std::string& text) {
    std::string hex;
    for (char c : text) {
        // Line ends and spaces are dropped so that a trailing newline does not spoil the count.
        // Any other character is kept and makes either the length or the digit test fail.
        if (c != '\n' && c != ' ' && c != '\r') {
            hex += c;
        }
    }
    if (hex.size() != 64) {
        return std::nullopt;
    }
    std::string bytes;
    for (size_t i = 0; i < 64; i += 2) {
        // Gives the value of one hex digit in either case, or -1. The pair "a7" gives 10 and 7, so
        // the byte is 10 * 16 + 7 = 167; 64 digits make 32 bytes.
        auto nibble = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes += char(hi * 16 + lo);
    }
    return bytes;
}

// The package description the installer session hands out: the package's
// path, its SHA-256 and its verification data, all from the bundle's sealed
// resources. What is missing is left out (the installer then refuses).
void DescribePackage() {
    const std::string bundle = BundlePath();
    const std::string resources = bundle + "/Contents/Resources/";
    CFMutableDictionaryRef info = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Takes over the caller's reference to value: the dictionary retains what it stores, so both
    // the key and the value are released here. A null value is skipped, since the dictionary
    // cannot hold one.
    auto put = [info](const char* key, CFTypeRef value) {
        if (!value) {
            return;
        }
        CFStringRef name = NewString(key);
        CFDictionarySetValue(info, name, value);
        CFRelease(name);
        CFRelease(value);
    };
    auto data = [](const std::string& bytes) {
        return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                            CFIndex(bytes.size()));
    };
    // The archive is read only to find out that it can be opened; its content is dropped and just
    // the path is handed on.
    if (!bundle.empty() && ReadWhole(resources + "helper.zip")) {
        put("helper-path", NewString((resources + "helper.zip").c_str()));
    }
    if (auto text = ReadWhole(resources + "helper.sha256")) {
        // A digest file that does not parse leaves the entry out, exactly as a missing file does.
        if (auto digest = HexDigest(*text)) {
            put("helper-hash", data(*digest));
        }
    }
    if (auto bytes = ReadWhole(resources + "helper.data")) {
        put("helper-data", data(*bytes));
    }
    setInstallerSessionInfo(info);
    CFRelease(info);
}

CFStringRef OSStatusDomain() {
    return kCFErrorDomainOSStatus;
}

// Runs a tool as root, waiting for it; its outcome does not matter.
void RunAsRoot(AuthorizationRef authorization, const char* tool,
               std::vector<std::string> arguments) {
    // The tool wants writable, null-terminated argument pointers. They point into arguments, which
    // is taken by value so that the strings last through the call. The tool's own path is not
    // among them.
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    AuthorizationExecuteWithPrivileges(authorization, tool, kAuthorizationFlagDefaults, argv.data(),
                                       nullptr);
}

// Installs the installer service; throws cferror when it could not.
void InstallInstallerService() {
    AuthorizationRef authorization = nullptr;
    // Created without any rights; the call to AuthorizationCopyRights below is the one that may
    // ask the user.
    OSStatus status =
        AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization);
    if (status != errAuthorizationSuccess) {
        throw cferror(OSStatusDomain(), status);
    }
    // Both rights are requested together: one for SMJobBless, the other for running the tools as
    // root. That way the user is not asked separately halfway through.
    AuthorizationItem items[] = {{kSMRightBlessPrivilegedHelper, 0, nullptr, 0},
                                 {kAuthorizationRightExecute, 0, nullptr, 0}};
    AuthorizationRights rights{2, items};
    status =
        AuthorizationCopyRights(authorization, &rights, nullptr,
                                kAuthorizationFlagInteractionAllowed |
                                    kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize,
                                nullptr);
    if (status != errAuthorizationSuccess) {
        // The guard below does not exist yet, so this exit frees the reference itself.
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        throw cferror(OSStatusDomain(), status);
    }
    // Frees the authorization on each later way out, by return or by exception, and destroys the
    // rights it gained so that they do not outlive the installation.
    struct Freed {
        AuthorizationRef ref;
        ~Freed() { AuthorizationFree(ref, kAuthorizationFlagDestroyRights); }
    } freed{authorization};
    {
        std::lock_guard<std::mutex> lock(g_bundleLock);
        if (!g_bundleOverride.empty()) {
            servicemgmt::SetBlessingBundle(g_bundleOverride);
        }
    }
    // Has no end condition of its own: it ends by a return after a successful attempt or by the
    // rethrow in the handler.
    for (int attempt = 1;; ++attempt) {
        try {
            // Clears an earlier installation before each attempt. The bootout must come first,
            // because it names the job by the property list that the next command deletes. On a
            // first installation there is nothing to remove, and the failures go unnoticed.
            RunAsRoot(authorization, "/bin/launchctl", {"bootout", "system", kInstallerDaemon});
            RunAsRoot(authorization, "/bin/rm", {kInstallerDaemon});
            RunAsRoot(authorization, "/bin/rm", {kInstallerTool});
            CFStringRef label = NewString(kInstallerLabel);
            CFErrorRef error = nullptr;
            const bool blessed = SMJobBless(kSMDomainSystemLaunchd, label, authorization, &error);
            CFRelease(label);
            if (blessed) {
                return;
            }
            // Keeps its own reference to the domain, so the CFError can be released before the
            // throw.
            const cferror failure(error);
            if (error) {
                CFRelease(error);
            }
            // Any other failure is thrown into the handler below and so takes part in the retries.
            // This one is answered by enabling and starting the job by hand.
            if (!failure.is("CFErrorDomainLaunchd", 9)) {
                throw failure;
            }
            // The job must be enabled before launchd starts it.
            RunAsRoot(authorization, "/bin/launchctl",
                      {"enable", std::string("system/") + kInstallerLabel});
            RunAsRoot(authorization, "/bin/launchctl", {"bootstrap", "system", kInstallerDaemon});
            // RunAsRoot reports nothing, so this return does not prove that the service runs; the
            // second Attach finds that out.
            return;
        } catch (const cferror& e) {
            // With three tries, the first and second failures are followed by a pause of one
            // second and the third is rethrown. A cancelled authorization is rethrown at once, so
            // a user who said no is not asked again.
            if (attempt >= kInstallTries ||
                e.is("NSOSStatusErrorDomain", errAuthorizationCanceled)) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

void Attach(LkHelperClient::AttachCompletion completion, bool installed);

// Second half of attaching: asks for the helper's port and builds a client on it. The completion
// gets null when either step fails.
void Connect(LkHelperClient::AttachCompletion completion) {
    connectToHelper([completion = std::move(completion)](mach_port_name_t port) mutable {
        if (port == MACH_PORT_NULL) {
            os_log_error(OS_LOG_DEFAULT, "failed to connect to helper");
            completion(nullptr);
            return;
        }
        // initWithPort exchanges messages with the helper and may block, so it runs on a global
        // queue; the client, or null, is then delivered on the main thread.
        mcom::dispatch::Queue::Global().Async([port, completion = std::move(completion)] {
            auto client = LkHelperClient::initWithPort(port);
            OnMain([client, completion] { completion(client); });
        });
    });
}

void Attach(LkHelperClient::AttachCompletion completion, bool installed) {
    // Done before the installer is contacted, so that the session information is in place when the
    // installer asks for it. Later attaches reuse it.
    std::call_once(g_described, DescribePackage);
    attachToInstaller([completion = std::move(completion), installed](int32_t code) mutable {
        // 0 means that the installer answered, and only then is the helper's port asked for.
        if (code == 0) {
            Connect(std::move(completion));
            return;
        }
        // One installation per attach: a service still missing after it
        // would have the user asked for ever.
        if (code == kInstallerUnavailable && !installed) {
            // The installation can wait for the user and sleeps between attempts, so it is kept
            // off the calling thread.
            mcom::dispatch::Queue::Global().Async([completion = std::move(completion)] {
                bool ok = true;
                try {
                    InstallInstallerService();
                } catch (const cferror&) {
                    ok = false;
                }
                OnMain([ok, completion] {
                    if (ok) {
                        // Starts over from the installer with installed set, so a second
                        // unavailable answer falls through to the error below instead of
                        // installing again.
                        Attach(completion, true);
                    } else {
                        completion(nullptr);
                    }
                });
            });
            return;
        }
        // Reached by every other error code, and by an unavailable installer when an installation
        // has already been made.
        os_log_error(OS_LOG_DEFAULT, "no installer: 0x%x", unsigned(code));
        completion(nullptr);
    });
}

}  // namespace

// Starts with installed false, which allows this attach its single installation.
void LkHelperClient::attachToHelper(AttachCompletion completion) {
    Attach(std::move(completion), false);
}

namespace lk_helper_client_testing {

// An empty path removes the override, so BundlePath goes back to the main bundle.
void setApplicationBundle(const std::string& hostPath) {
    std::lock_guard<std::mutex> lock(g_bundleLock);
    g_bundleOverride = hostPath;
}

void reset() {
    // The description is made again from the bundle at the next attach.
    DescribePackage();
}

}  // namespace lk_helper_client_testing

// ---- cferror ----

cferror::cferror(CFStringRef domain, int64_t code) : m_domain(domain), m_code(code) {
    // Each cferror holds its own reference to the domain, balanced in the destructor. A null
    // domain is allowed and matches nothing in is().
    if (m_domain) {
        CFRetain(m_domain);
    }
}

// The domain is borrowed from the error and retained by the constructor delegated to, so this
// object outlives the CFError. A null error gives a null domain and code 0.
cferror::cferror(CFErrorRef error)
    : cferror(error ? CFErrorGetDomain(error) : nullptr, error ? CFErrorGetCode(error) : 0) {}

cferror::cferror(const cferror& other) : cferror(other.m_domain, other.m_code) {}

cferror& cferror::operator=(const cferror& other) {
    if (this != &other) {
        // The new domain is retained before the old one is released: both may be the same string,
        // and the release could otherwise free it while it is still needed.
        if (other.m_domain) {
            CFRetain(other.m_domain);
        }
        if (m_domain) {
            CFRelease(m_domain);
        }
        m_domain = other.m_domain;
        m_code = other.m_code;
    }
    return *this;
}

cferror::~cferror() {
    if (m_domain) {
        CFRelease(m_domain);
    }
}

bool cferror::is(const char* domain, int64_t code) const {
    if (!m_domain || code != m_code) {
        return false;
    }
    // A domain that does not fit the buffer fails to convert and counts as no match.
    char text[256] = {};
    return CFStringGetCString(m_domain, text, sizeof text, kCFStringEncodingUTF8) &&
           std::strcmp(text, domain) == 0;
}

// ---- lkClient ----

// Kind 0: every request copies the right, and the client releases it.
lkClient::lkClient(mach_port_name_t helperPort) : MachRS::ClientBase(helperPort, 0) {}

// ---- lkDelegate ----

lkDelegate::lkDelegate(mach_port_name_t helperPort, std::weak_ptr<LkHelperClient> client)
    : m_sender(helperPort),
      m_client(std::move(client)),
      m_queue(mcom::dispatch::Queue::Serial(nullptr)) {}

lkDelegate::~lkDelegate() = default;

void lkDelegate::start() {
    setQueue(m_queue);
}

void lkDelegate::stop() {
    setQueue(std::nullopt);
}

void lkDelegate::dispatchMessage() {
    alignas(8) uint8_t buffer[kEventBuffer] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    // The zero timeout makes this a poll: with no message waiting it fails at once and the handler
    // returns without blocking the queue.
    const mach_msg_return_t kr = mach_msg(h,
                                          MACH_RCV_MSG | MACH_RCV_TIMEOUT |
                                              MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                                              MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
                                          0, sizeof buffer, port(), 0, MACH_PORT_NULL);
    if (kr != MACH_MSG_SUCCESS) {
        return;
    }
    // Only a message whose sender the kernel names is taken.
    const size_t at = (size_t(h->msgh_size) + 3) & ~size_t(3);
    if (at + MachRS::kAuditTrailerSize > sizeof buffer ||
        Load<mach_msg_audit_trailer_t>(buffer, at).msgh_trailer_type != MACH_MSG_TRAILER_FORMAT_0 ||
        Load<mach_msg_audit_trailer_t>(buffer, at).msgh_trailer_size < MachRS::kAuditTrailerSize) {
        // Releases the rights and memory that came with the refused message; a bare return would
        // leave them in this task.
        mach_msg_destroy(h);
        return;
    }
    if (h->msgh_id == MACH_NOTIFY_NO_SENDERS) {
        // A notice from before the first send right was made (the request
        // made at construction fires at once) says nothing of the helper.
        const bool early = h->msgh_size >= 36 && Load<uint32_t>(buffer, 32) == 0;
        mach_msg_destroy(h);
        if (!early) {
            noSenders();
        }
        return;
    }
    const int32_t id = h->msgh_id;
    const bool complex = MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits);
    // The answer for a known event of the wrong shape. Each case sets 0 only after its checks pass
    // and its handler has run; an unknown id gets MIG_BAD_ID instead.
    int32_t code = MIG_BAD_ARGUMENTS;
    std::vector<uint8_t> data;
    switch (id) {
        case kLkStateEvent:
            if (RegionOf(h, &data)) {
                setState(Load<uint32_t>(buffer, kLkRegionEventValueOffset), std::move(data));
                code = 0;
            }
            break;
        case kLkProgressEvent:
            // This event carries no descriptors, so one marked complex is refused even when its
            // size is right.
            if (!complex && h->msgh_size == kLkProgressEventSize) {
                setProgress(Load<uint32_t>(buffer, kLkProgressValueOffset));
                code = 0;
            }
            break;
        case kLkResultEvent:
            if (RegionOf(h, &data)) {
                setOperationResult(Load<uint32_t>(buffer, kLkRegionEventValueOffset),
                                   std::string(data.begin(), data.end()));
                code = 0;
            }
            break;
        case kLkPolicyWarningEvent:
            if (!complex && h->msgh_size == kLkPolicyWarningEventSize) {
                showPolicyWarning();
                code = 0;
            }
            break;
        default:
            code = MIG_BAD_ID;
            break;
    }
    // Read before the message is destroyed, since sendReply needs to know which kind of right it
    // was given.
    const mach_msg_bits_t remote = MACH_MSGH_BITS_REMOTE(h->msgh_bits);
    ::mach::SendOnceRight reply(h->msgh_remote_port);
    // The reply right now belongs to reply. Without clearing the field, mach_msg_destroy would
    // release the same right and the answer could not be sent.
    h->msgh_remote_port = MACH_PORT_NULL;
    // The regions and rights the message still holds go with it.
    mach_msg_destroy(h);
    sendReply(std::move(reply), remote, id, code);
}

void lkDelegate::noSenders() {
    // The client may already be gone while its receiver still waits to be deleted, so each handler
    // tries the weak pointer first.
    if (auto client = m_client.lock()) {
        client->helperDied();
    }
}

void lkDelegate::setState(uint32_t state, std::vector<uint8_t> data) {
    std::fprintf(stderr, "  New state: %u with %lu bytes of data\n", state,
                 static_cast<unsigned long>(data.size()));
    if (auto client = m_client.lock()) {
        client->setState(state, std::move(data));
    }
}

void lkDelegate::setProgress(uint32_t percent) {
    std::fprintf(stderr, "  %3u%%\n", percent);
    if (auto client = m_client.lock()) {
        client->setProgress(percent);
    }
}

void lkDelegate::setOperationResult(uint32_t code, std::string text) {
    std::fprintf(stderr, "* Operation result: %s (0x%x)\n", text.c_str(), code);
    if (auto client = m_client.lock()) {
        client->setOperationResult(code, text);
    }
}

void lkDelegate::showPolicyWarning() {
    if (auto client = m_client.lock()) {
        client->showPolicyWarning();
    }
}

// ---- LkHelperClient ----

std::shared_ptr<LkHelperClient> LkHelperClient::initWithPort(mach_port_name_t helperPort) {
    // The client must be owned by a shared_ptr before the receiver is built, because the receiver
    // keeps a weak pointer to it.
    std::shared_ptr<LkHelperClient> client(new LkHelperClient());
    try {
        client->m_receiver = std::make_unique<lkDelegate>(helperPort, client);
    } catch (int32_t) {
        // The right is ours to give back even when nothing was built on it.
        if (MACH_PORT_VALID(helperPort)) {
            mach_port_deallocate(mach_task_self(), helperPort);
        }
        return nullptr;
    }
    std::vector<uint8_t> m(kLkSetDelegateSize, 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_bits = MACH_MSGH_BITS_COMPLEX;
    h->msgh_id = kLkSetDelegate;
    Store(m, kLkDescriptorCountOffset, uint32_t(1));
    mach_msg_port_descriptor_t d{};
    d.name = client->m_receiver->port();
    // The helper gets a send right made from our receive right; the receive right itself stays
    // here.
    d.disposition = MACH_MSG_TYPE_MAKE_SEND;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    Store(m, kLkDescriptorsOffset, d);
    // From here on a failure just drops the client, whose destructor stops and deletes the
    // receiver.
    if (client->command(m) != 0) {
        return nullptr;
    }
    // Asked again now that the helper holds the one send right: from here
    // on the notice means that the helper is gone.
    mach_port_t previous = MACH_PORT_NULL;
    // The 1 is the number of send rights that must have been made before the notice applies. One
    // was made above, so a helper that has already died triggers the notice at once.
    if (mach_port_request_notification(mach_task_self(), client->m_receiver->port(),
                                       MACH_NOTIFY_NO_SENDERS, 1, client->m_receiver->port(),
                                       MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous) != KERN_SUCCESS) {
        return nullptr;
    }
    // The request hands back the right of an earlier registration that has not fired; it is ours
    // to release.
    if (MACH_PORT_VALID(previous)) {
        mach_port_deallocate(mach_task_self(), previous);
    }
    // Receiving starts last. Events the helper has sent meanwhile wait in the port's queue.
    client->m_receiver->start();
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_session = client;
    }
    return client;
}

std::shared_ptr<LkHelperClient> LkHelperClient::session() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    // Null when no client was made or the last one is gone. The caller's pointer keeps the client
    // alive while it is used.
    return g_session.lock();
}

mach_port_name_t LkHelperClient::getKaServicePort() {
    // The receiver is missing when its construction failed, and then there is no sender to use.
    if (m_gone.load() || !m_receiver) {
        return MACH_PORT_NULL;
    }
    mach_port_name_t replyName = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyName) != KERN_SUCCESS) {
        return MACH_PORT_NULL;
    }
    // Owns the temporary reply port, so each return below gives it back.
    const ::mach::ReceiveRight replyPort(replyName);
    const lkClient& sender = m_receiver->sender();
    // Room beyond the answer, so that another shape is seen for what
    // it is rather than refused by the receive.
    alignas(8) uint8_t buffer[128 + sizeof(mach_msg_audit_trailer_t)] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    // The helper's right is copied, so the sender keeps its own, and the helper gets a right to
    // answer exactly once.
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    h->msgh_size = kLkHeaderSize;
    h->msgh_remote_port = sender.port();
    h->msgh_local_port = replyName;
    h->msgh_id = kLkGetKaServicePort;
    if (mach_msg(h, MACH_SEND_MSG | MACH_SEND_TIMEOUT, kLkHeaderSize, 0, MACH_PORT_NULL,
                 sender.timeout(), MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
        return MACH_PORT_NULL;
    }
    // The request was built in the same buffer; clearing it keeps its bytes from being taken for
    // part of the answer.
    std::memset(buffer, 0, sizeof buffer);
    if (mach_msg(
            h,
            MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
            0, sizeof buffer, replyName, sender.timeout(), MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
        return MACH_PORT_NULL;
    }
    // These two are loaded before the answer is checked, which the buffer's size allows, and are
    // used only in the checks and after them.
    const auto count = Load<uint32_t>(buffer, kLkDescriptorCountOffset);
    const auto d = Load<mach_msg_port_descriptor_t>(buffer, kLkDescriptorsOffset);
    if (h->msgh_id != kLkGetKaServicePort || !MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) ||
        h->msgh_size != kLkServicePortReplySize || count != 1 ||
        d.type != MACH_MSG_PORT_DESCRIPTOR || d.disposition != MACH_MSG_TYPE_PORT_SEND ||
        !MACH_PORT_VALID(d.name)) {
        // An answer of another shape may carry rights or memory, which are released here rather
        // than kept.
        mach_msg_destroy(h);
        return MACH_PORT_NULL;
    }
    // The send right passes to the caller, who has to release it.
    return d.name;
}

LkHelperClient::~LkHelperClient() {
    // True for a client whose receiver could not be built: there is nothing to stop.
    if (!m_receiver) {
        return;
    }
    m_receiver->stop();
    // An event may still be handled on the private queue: the receive side
    // goes after it there.
    auto* receiver = m_receiver.release();
    // Copied out first, because the queue is also a member of the receiver that the block deletes.
    // The queue is serial, so the block waits for a handler already running.
    mcom::dispatch::Queue queue = receiver->queue();
    queue.Async([receiver] { delete receiver; });
}

void LkHelperClient::setDelegate(std::shared_ptr<LkHelperClientDelegate> delegate) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_delegate = delegate;
    }
    // Called after the lock is released, so the delegate can use the client's locking accessors at
    // once. It learns the current state without waiting for the next event.
    if (delegate) {
        delegate->helperStateChanged(state());
    }
}

std::shared_ptr<LkHelperClientDelegate> LkHelperClient::delegate() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_delegate;
}

std::shared_ptr<const LkHelperSnapshot> LkHelperClient::snapshot() const {
    std::lock_guard<std::mutex> lock(m_lock);
    // The snapshot last published on the main thread, which may be older than m_decoded. It is
    // never changed after it is made, so the caller can read it without the lock.
    return m_snapshot;
}

int32_t LkHelperClient::command(std::vector<uint8_t>& message) {
    if (m_gone.load()) {
        return kLkHelperGone;
    }
    try {
        lkClient& sender = m_receiver->sender();
        // A failure in sending or a refusal by the helper is thrown as an int32_t, and the handler
        // turns it into the return value, so callers see 0 or a code.
        sender.checkResult(sender.send(message));
        return 0;
    } catch (int32_t code) {
        return code;
    }
}

int32_t LkHelperClient::textCommand(int32_t id, const std::string& text) {
    std::vector<uint8_t> m = Message(id, kLkTextRequestSize, {&text});
    return command(m);
}

std::optional<uint64_t> LkHelperClient::newLeftSize(const LkDisk& disk, int64_t delta) {
    // Every step checked: a wrapped size would be a resize nobody chose.
    __int128 target = __int128(disk.leftSize()) + delta;
    if (target < __int128(disk.leftSizeMin()) || target > __int128(disk.leftSizeMax())) {
        return std::nullopt;
    }
    // The helper counts without the overhead. With leftSize 500, overhead 20, limits 300 to 600
    // and delta -100, the target 400 passes and 380 is returned; delta 150 gives 650 and is
    // refused.
    target -= __int128(disk.CSDeadweightSize());
    if (target < 0 || target > __int128(UINT64_MAX)) {
        return std::nullopt;
    }
    return uint64_t(target);
}

int32_t LkHelperClient::resizeDisk(const LkDisk& disk, int64_t delta) {
    const std::optional<uint64_t> size = newLeftSize(disk, delta);
    // Refused here without a message when the size is out of range or the left side has no usable
    // name.
    if (!size || !disk.leftBSDName() || disk.leftBSDName()->empty()) {
        return kLkBadArgument;
    }
    const std::string& name = *disk.leftBSDName();
    std::vector<uint8_t> m = Message(kLkResizeDisk, kLkResizeDiskSize, {&name});
    // The size has a fixed place of its own, apart from the descriptor that Message has filled in.
    Store(m, kLkResizeSizeOffset, *size);
    return command(m);
}

int32_t LkHelperClient::fixLayoutOnDisk(const LkDisk& disk) {
    // The layout belongs to the whole disk, so this takes the disk's own name and not that of its
    // left side.
    if (!disk.diskBSDName() || disk.diskBSDName()->empty()) {
        return kLkBadArgument;
    }
    return textCommand(kLkFixLayoutOnDisk, *disk.diskBSDName());
}

int32_t LkHelperClient::createRecoveryDisk(const std::string& disk,
                                           const std::string& larkspanDescription,
                                           const std::string& sipUtilityDescription, bool erase) {
    std::vector<uint8_t> m = Message(kLkCreateRecoveryDisk, kLkCreateRecoveryDiskSize,
                                     {&disk, &larkspanDescription, &sipUtilityDescription});
    // Sent as a 32-bit 0 or 1, so the message does not depend on how a bool is stored.
    Store(m, kLkRecoveryEraseOffset, uint32_t(erase ? 1 : 0));
    return command(m);
}

int32_t LkHelperClient::setDiskBootable(const std::string& disk) {
    return textCommand(kLkSetDiskBootable, disk);
}

int32_t LkHelperClient::saveLogs(const std::string& path) {
    return textCommand(kLkSaveLogs, path);
}

int32_t LkHelperClient::reloadEngine() {
    std::vector<uint8_t> m = Message(kLkReloadEngine, kLkHeaderSize, {});
    return command(m);
}

int32_t LkHelperClient::setEngineLocale(const std::string& languageCode) {
    return textCommand(kLkSetEngineLocale, languageCode);
}

int32_t LkHelperClient::closeClient() {
    std::vector<uint8_t> m = Message(kLkCloseClient, kLkHeaderSize, {});
    return command(m);
}

void LkHelperClient::setState(uint32_t state, std::vector<uint8_t> stateData) {
    // Each event is decoded over the one before it here, in the order the
    // helper sent them, but published on the main thread with its own
    // delivery: the delegate of a quick run of events (busy, result, idle)
    // sees each state with the snapshot that came with it.
    std::shared_ptr<const LkHelperSnapshot> next;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Built on m_decoded and not on m_snapshot, which may lag behind while the main thread is
        // busy. A busy event therefore carries on the disks of the latest idle one.
        next = std::make_shared<const LkHelperSnapshot>(
            decodeStateEvent(*m_decoded, state, std::move(stateData)));
        m_decoded = next;
    }
    // The weak pointer keeps a queued block from prolonging the client's life; if the client ends
    // first, the block does nothing.
    OnMain([weak = weak_from_this(), next] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            // A whole new snapshot replaces the old one: readers hold either.
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_snapshot = next;
        }
        // Outside the locked block above, because delegate() takes m_lock itself and the mutex is
        // not recursive.
        if (auto delegate = self->delegate()) {
            delegate->helperStateChanged(next->state);
        }
    });
}

void LkHelperClient::setProgress(uint32_t percent) {
    OnMain([weak = weak_from_this(), percent] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (auto delegate = self->delegate()) {
            delegate->setProgress(percent);
        }
    });
}

void LkHelperClient::setOperationResult(uint32_t code, const std::string& text) {
    // The text is captured by value, since the caller's string is gone by the time the block runs.
    OnMain([weak = weak_from_this(), code, text] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto delegate = self->delegate();
        if (!delegate) {
            return;
        }
        // Code 0 is success: the delegate gets a null error, and the text is not passed on.
        if (code == 0) {
            delegate->setResult(nullptr);
            return;
        }
        // A text that is not UTF-8 gives an error without a description.
        CFStringRef description = NewString(text.c_str());
        CFStringRef domain = NewString(kLkErrorDomain);
        CFDictionaryRef info = nullptr;
        if (description) {
            const void* keys[] = {kCFErrorLocalizedDescriptionKey};
            const void* values[] = {description};
            info = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
        }
        CFErrorRef error = CFErrorCreate(nullptr, domain, CFIndex(code), info);
        // The error is released right after this call, so a delegate that wants to keep it must
        // retain it.
        delegate->setResult(error);
        for (CFTypeRef owned :
             {CFTypeRef(error), CFTypeRef(info), CFTypeRef(domain), CFTypeRef(description)}) {
            // The description and the dictionary can be null here, and CFRelease does not accept
            // null.
            if (owned) {
                CFRelease(owned);
            }
        }
    });
}

void LkHelperClient::showPolicyWarning() {
    OnMain([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (auto delegate = self->delegate()) {
            delegate->showPolicyWarning();
        }
    });
}

void LkHelperClient::helperDied() {
    // The exchange lets just the first call through, so the notification is posted once. The flag
    // is already set when observers run, so a command they try returns kLkHelperGone.
    if (m_gone.exchange(true)) {
        return;
    }
    // Posted on the main thread, as the observers expect.
    auto self = shared_from_this();
    // Waits until the observers have run, with self keeping the client alive meanwhile. It must
    // not be called on the main thread, where waiting for the main queue would deadlock.
    plat::dispatch_sync(plat::dispatch_get_main_queue(), [self] {
        plat::NSNotificationCenter::defaultCenter().postNotificationName(kLkHelperDiedNotification,
                                                                         self.get());
    });
}

}  // namespace app
