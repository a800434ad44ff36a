/*
 * Answers Mach requests from the client application and drives the engine for it. A message is
 * received, decoded and its sender's signature judged before a handler runs; the code the handler
 * throws, or 0, becomes the reply. Operations start only in the idle state, and when one finishes
 * the engine is initialised again before the state returns to idle. State, progress and results go
 * to a single delegate port, whose death starts a countdown to exit. Blocks posted for later hold
 * a weak reference to the server's life token and skip their work once it is gone.
 */
#include "helper/command_server.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cf/cf.h"
#include "helper/diagnostics.h"
#include "mcom/signing.h"
#include "security/security.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"

namespace {

using namespace plat;

// Failed attempts to arm the death watch before the helper gives up.
constexpr int kWatchAttempts = 5;
// A full cache is emptied whole rather than trimmed; senders that are still running are simply
// checked again.
constexpr size_t kVerdictCacheSize = 64;

// Blocks posted by a server run only while it lives.
void PostWhile(const std::weak_ptr<int>& life, std::function<void()> block) {
    // The token is tested when the block runs, not when it is posted. Blocks that capture a bare
    // this need that, since the server may be destroyed while they wait in the queue.
    dispatch_async(dispatch_get_main_queue(), [life, block = std::move(block)] {
        if (life.lock()) {
            block();
        }
    });
}

void PostAfterWhile(const std::weak_ptr<int>& life, int seconds, std::function<void()> block) {
    // The cast comes before the multiplication: 5 seconds is 5,000,000,000 nanoseconds, too large
    // for a 32-bit int.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, int64_t(seconds) * 1'000'000'000),
                   dispatch_get_main_queue(), [life, block = std::move(block)] {
                       if (life.lock()) {
                           block();
                       }
                   });
}

// The executable behind a pid: device, inode, size and change time; empty
// when it cannot be seen.
std::vector<uint64_t> ExecutableIdentity(uint32_t pid) {
    struct stat st {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // stat follows the link to the executable itself. Rewriting that file in place keeps the inode
    // but moves its times, so the identity changes as well.
    if (::stat(exe.c_str(), &st) != 0) {
        return {};
    }
    return {uint64_t(st.st_dev),         uint64_t(st.st_ino),          uint64_t(st.st_size),
            uint64_t(st.st_mtim.tv_sec), uint64_t(st.st_mtim.tv_nsec), uint64_t(st.st_ctim.tv_sec),
            uint64_t(st.st_ctim.tv_nsec)};
}

// [A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})?
bool IsLanguageCode(const std::string& code) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
    size_t i = 0;
    while (i < code.size() && alpha(code[i])) {
        ++i;
    }
    // The language part has two or three letters: "en" ends here and passes, "e" and "english" are
    // refused.
    if (i < 2 || i > 3) {
        return false;
    }
    if (i == code.size()) {
        return true;
    }
    if (code[i] != '_' && code[i] != '-') {
        return false;
    }
    // Skips the separator and marks where the region starts. For "pt_BR" start is 3 and i ends at
    // 5, a length of 2; "pt_" leaves a length of 0 and is refused.
    const size_t start = ++i;
    while (i < code.size() && alnum(code[i])) {
        ++i;
    }
    return i == code.size() && i - start >= 2 && i - start <= 8;
}

// Whether the host form of `path` lies inside the host form of `folder`
// once links are followed.
bool ResolvesInside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    // The weak form also accepts a path whose last parts do not exist, so a missing file is no
    // error here and can still count as inside.
    const auto file = std::filesystem::weakly_canonical(simmac::HostPath(path), ec);
    if (ec) {
        return false;
    }
    const auto dir = std::filesystem::weakly_canonical(simmac::HostPath(folder), ec);
    if (ec) {
        return false;
    }
    const auto relative = file.lexically_relative(dir);
    // The parent must be the folder itself, so only direct children pass. With the folder /a/lang,
    // /a/lang/x.qm is accepted, while /a/lang/sub/x.qm and /a/other/x.qm are not.
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative() &&
           file.parent_path() == dir;
}

}  // namespace

// Judges the running process named by the audit token. The code must chain to Apple's root, carry
// the application's identifier and be signed by the maker's team; all three clauses must hold.
// Returns 0 for a match and a nonzero status otherwise.
int32_t checkMakerApplication(const audit_token_t& token) {
    try {
        const mcom::Code guest = mcom::CopyGuestCode(token);
        // Built on the first call and reused. If building it throws, the static stays unset and
        // the next call tries again.
        static const mcom::Requirement requirement = mcom::CreateRequirement(
            std::string("anchor apple generic and identifier \"") + kApplicationIdentifier +
            "\" and certificate leaf [subject.OU] = \"" + ORV_MAKER_TEAM + "\"");
        mcom::CheckValidity(guest.get(), requirement);
        return 0;
    } catch (const std::system_error& e) {
        // Zero means accepted to the callers, so an error that carries the value 0 is turned into
        // a plain refusal.
        return e.code().value() != 0 ? e.code().value() : errSecCSReqFailed;
    }
}

std::optional<std::string> guestBundlePath(const audit_token_t& token) {
    try {
        const mcom::Code guest = mcom::CopyGuestCode(token);
        SecStaticCodeRef staticCode = nullptr;
        if (SecCodeCopyStaticCode(guest.get(), kSecCSDefaultFlags, &staticCode) != errSecSuccess) {
            return std::nullopt;
        }
        // The Copy call hands over a reference; adopting it at once releases it on every later
        // return. The same goes for the URL below.
        const auto ownedStatic = mcom::StaticCode::Adopt(staticCode);
        CFURLRef path = nullptr;
        if (SecCodeCopyPath(staticCode, kSecCSDefaultFlags, &path) != errSecSuccess) {
            return std::nullopt;
        }
        const auto ownedPath = mcom::CFRef<CFURLRef>::Adopt(path);
        uint8_t buffer[4096];
        // The true argument resolves the URL to an absolute path. A path that does not fit the
        // buffer with its terminator makes the call fail, and the result is then empty.
        if (!CFURLGetFileSystemRepresentation(path, true, buffer, sizeof buffer)) {
            return std::nullopt;
        }
        const std::string codePath(reinterpret_cast<const char*>(buffer));
        // Security names code inside the machine by its macOS path, which
        // the bundle layer reads under the machine's root; code outside by
        // its host path.
        for (const std::string& host : {simmac::HostPath(codePath), codePath}) {
            const auto url = mcom::CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
                kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(host.data()),
                CFIndex(host.size()), true));
            if (!url) {
                continue;
            }
            const auto bundle =
                mcom::CFRef<CFBundleRef>::Adopt(CFBundleCreate(kCFAllocatorDefault, url.get()));
            if (bundle && mcom::CFRef<CFURLRef>::Adopt(CFBundleCopyBundleURL(bundle.get()))) {
                // Whichever form opened as a bundle, the path is returned as Security gave it.
                // Users of the result that touch files, such as ResolvesInside, map it to the host
                // themselves.
                return codePath;
            }
        }
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Fills the unset hooks so that the other methods can call them without a test. The translator
// hook gets no default and is tested where it is used. A substituted exit hook may return, so code
// after a call to it must still leave the server in order.
lkServer::lkServer(OrvEngine& engine, lkServerHooks hooks)
    : m_engine(engine), m_hooks(std::move(hooks)) {
    if (!m_hooks.exit) {
        m_hooks.exit = [](int code) { std::exit(code); };
    }
    if (!m_hooks.unloadKernelExtension) {
        m_hooks.unloadKernelExtension = [] {};
    }
    if (!m_hooks.checkSender) {
        m_hooks.checkSender = checkMakerApplication;
    }
    if (!m_hooks.bundlePathOf) {
        m_hooks.bundlePathOf = guestBundlePath;
    }
    if (m_hooks.userCenterService.empty()) {
        m_hooks.userCenterService = kUserCenterServiceName;
    }
}

lkServer::~lkServer() {
    setQueue(std::nullopt);
    dropDelegate();
    m_life.reset();
}

// Looks up the verdict under the executable's identity joined with all the words of the token, so
// another process or a changed file is checked anew. Refusals are remembered as well as
// acceptances. When the executable cannot be seen the key stays empty, and the check runs every
// time with nothing stored.
int32_t lkServer::senderVerdict(const audit_token_t& token) {
    std::vector<uint64_t> key = ExecutableIdentity(token.val[5]);
    if (!key.empty()) {
        for (unsigned v : token.val) {
            key.push_back(v);
        }
        const auto found = m_verdicts.find(key);
        if (found != m_verdicts.end()) {
            return found->second;
        }
    }
    const int32_t verdict = m_hooks.checkSender(token);
    if (!key.empty()) {
        if (m_verdicts.size() >= kVerdictCacheSize) {
            m_verdicts.clear();
        }
        m_verdicts[key] = verdict;
    }
    return verdict;
}

void lkServer::dispatchMessage() {
    // The largest request; the buffer adds the room of the trailer.
    auto received = ::mach::MessageBuffer::Receive(receiveRight(), kLkLargestRequestSize);
    if (!received) {
        return;
    }
    mach_msg_header_t* header = received->Header();
    // The trailer follows the message at the next multiple of four: a size of 45 is rounded to 48
    // before the trailer's room is added.
    const size_t capacity =
        ((size_t(header->msgh_size) + 3) & ~size_t(3)) + MachRS::kAuditTrailerSize;
    MachRS::Decoded decoded = MachRS::DecodeRequest(header, capacity, requestShapes());
    const int32_t id = header->msgh_id;
    const mach_msg_bits_t bits = header->msgh_bits;
    if (decoded.kind == MachRS::Decoded::kDrop) {
        std::fprintf(stderr, "dropped message %d of %u bytes: no audit trailer\n", id,
                     header->msgh_size);
        return;
    }
    if (decoded.kind == MachRS::Decoded::kNoSenders) {
        noSenders();
        return;
    }
    // Taken out before the sender is judged, so each answer below owns the right it replies
    // through. A request without a reply port yields an empty right.
    auto reply = received->TakeReplyPort();
    // Comes before any decoding error is reported and before the audit token is stored, so a
    // refused sender learns only the verdict and changes nothing about the delegate or the state.
    const int32_t verdict = senderVerdict(decoded.token);
    if (verdict != 0) {
        std::fprintf(stderr, "refused message %d from pid %u: %d\n", id, decoded.token.val[5],
                     verdict);
        sendReply(std::move(reply).value_or(::mach::SendOnceRight()), bits, id, verdict);
        return;
    }
    // Handlers read the caller from here: saveLogs takes its user and group, and
    // copyCallerBundlePath finds its bundle.
    setAuditToken(decoded.token);
    if (decoded.kind == MachRS::Decoded::kReply) {
        std::fprintf(stderr, "message %d of %u bytes from pid %u: %d\n", id, header->msgh_size,
                     decoded.token.val[5], decoded.code);
        sendReply(std::move(reply).value_or(::mach::SendOnceRight()), bits, id, decoded.code);
        return;
    }
    // Handled apart from serve because its successful reply carries a port right, not just a code.
    if (decoded.request.id == kLkGetKaServicePort) {
        sendServicePort(std::move(reply).value_or(::mach::SendOnceRight()), id);
        return;
    }
    // The delegate's right is the server's from here on.
    MachRS::DetachPorts(header);
    // Held in a member so that a handler can move it out and answer later, as saveLogs does. The
    // deferred flag is cleared first, because it would otherwise still be set from an earlier
    // request.
    m_pendingReply = std::move(reply).value_or(::mach::SendOnceRight());
    m_replyDeferred = false;
    const int32_t code = serve(decoded.request);
    if (m_exiting) {
        // No reply: the right goes, and the caller learns the server is gone.
        m_pendingReply = ::mach::SendOnceRight();
        return;
    }
    // The handler has taken the reply right and will send the answer itself.
    if (m_replyDeferred) {
        return;
    }
    sendReply(std::move(m_pendingReply), MACH_MSG_TYPE_MOVE_SEND_ONCE, id, code);
}

void lkServer::sendServicePort(::mach::SendOnceRight reply, int32_t id) {
    if (reply.Get() == MACH_PORT_NULL) {
        return;
    }
    mach_port_t service = MACH_PORT_NULL;
    const kern_return_t kr =
        bootstrap_look_up(bootstrap_port, m_hooks.userCenterService.c_str(), &service);
    if (kr != KERN_SUCCESS || !MACH_PORT_VALID(service)) {
        std::fprintf(stderr, "user-center service not found: %d\n", kr);
        // A lookup that succeeds but gives no valid port is reported as an unknown service, so the
        // caller does not get a success code without a port.
        sendReply(std::move(reply), MACH_MSG_TYPE_MOVE_SEND_ONCE, id,
                  kr != KERN_SUCCESS ? kr : BOOTSTRAP_UNKNOWN_SERVICE);
        return;
    }
    struct {
        mach_msg_header_t header;
        mach_msg_body_t body;
        mach_msg_port_descriptor_t port;
    } message{};
    static_assert(sizeof message == kLkServicePortReplySize);
    // The complex bit makes the kernel read the port descriptor in the body; without it the right
    // would travel as plain bytes.
    message.header.msgh_bits =
        MACH_MSGH_BITS_COMPLEX | MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    message.header.msgh_size = sizeof message;
    message.header.msgh_remote_port = reply.Release();
    message.header.msgh_id = id;
    message.body.msgh_descriptor_count = 1;
    message.port.name = service;
    message.port.disposition = MACH_MSG_TYPE_MOVE_SEND;
    message.port.type = MACH_MSG_PORT_DESCRIPTOR;
    // A successful send consumes both the reply right and the service right. The zero timeout
    // keeps the server from waiting on the receiver.
    const mach_msg_return_t sent = mach_msg(&message.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                                            sizeof message, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    if (sent != MACH_MSG_SUCCESS) {
        // Not sent: both rights are still ours to drop.
        mach_port_mod_refs(mach_task_self(), message.header.msgh_remote_port,
                           MACH_PORT_RIGHT_SEND_ONCE, -1);
        mach_port_deallocate(mach_task_self(), service);
    }
}

// Handlers report failure by throwing an int32_t, which becomes the reply code. Throwing 0 ends a
// request early with a success code, which is how requests outside the idle state are passed over.
int32_t lkServer::serve(const MachRS::Request& request) {
    try {
        const auto& t = request.texts;
        switch (request.id) {
            case kLkSetDelegate:
                setDelegate(request.ports.at(0));
                break;
            case kLkResizeDisk:
                resizeDisk(t.at(0), request.U64At(kLkResizeSizeOffset));
                break;
            case kLkFixLayoutOnDisk:
                fixLayoutOnDisk(t.at(0));
                break;
            case kLkCreateRecoveryDisk:
                createRecoveryDisk(t.at(0), t.at(1), t.at(2),
                                   request.U32At(kLkRecoveryEraseOffset));
                break;
            case kLkSetDiskBootable:
                setDiskBootable(t.at(0));
                break;
            case kLkSaveLogs:
                saveLogs(t.at(0));
                break;
            case kLkReloadEngine:
                reloadEngine();
                break;
            case kLkSetEngineLocale:
                setEngineLocale(t.at(0));
                break;
            case kLkCloseClient:
                closeClient();
                break;
            default:
                return MIG_BAD_ID;
        }
    } catch (int32_t code) {
        return code;
    }
    return 0;
}

// Only records the state. Telling the delegate is a separate step, so a change is followed by
// broadcastState.
void lkServer::setState(uint32_t state) {
    std::fprintf(stderr, "set state: %u\n", state);
    m_state = state;
}

// Cancelling the watch lets its cancel handler give back the notice port. The client object goes
// before the send right, which the server owns and releases itself. Calling this with no delegate
// does nothing.
void lkServer::dropDelegate() {
    if (m_deathWatch) {
        m_deathWatch.Cancel();
        m_deathWatch = {};
    }
    m_delegate.reset();
    if (m_delegateRight != 0) {
        mach_port_deallocate(mach_task_self(), m_delegateRight);
        m_delegateRight = 0;
    }
}

void lkServer::setDelegate(mach_port_t port) {
    std::printf("virtual void lkServer::setDelegate(mach_port_t)\n");
    std::fflush(stdout);
    // The previous delegate's watch goes with it: its notice must not take
    // the new one.
    dropDelegate();
    // Makes any exit countdown already running stale, even if this delegate is lost before that
    // timer fires.
    ++m_noClientTimer;
    m_delegate = std::make_unique<lk_delegateClient>(port);
    m_delegateRight = port;
    m_warningSent = false;
    // Retries at once until the watch is armed. A success resets the count; the fifth failure in a
    // row calls the exit hook, and the return covers a hook that comes back.
    for (;;) {
        try {
            watchDelegateDeath(port, mcom::dispatch::Queue::Main(), [this] { onClientLost(); });
            m_watchFailures = 0;
            break;
        } catch (int32_t code) {
            std::fprintf(stderr, "failed to set delegate: 0x%08x\n", unsigned(code));
            if (++m_watchFailures >= kWatchAttempts) {
                m_hooks.exit(1);
                return;
            }
        }
    }
    // The delegate and the flag are tested again when the block runs, since the client may have
    // been lost or replaced in between. A failed send is ignored here, as it is for the other
    // messages to the delegate; the death watch reports a client that is gone.
    PostWhile(m_life, [this] {
        if (m_delegate && !m_warningSent && m_approvalPending) {
            m_warningSent = true;
            try {
                m_delegate->sendKextApprovalWarning();
            } catch (int32_t) {
            }
        }
    });
    PostWhile(m_life, [this] { broadcastState(); });
}

// Arms a one-shot watch on the delegate's port, using a private receive port for the kernel's
// notice and a dispatch source that reads it. Throws the kernel's code on failure, with the notice
// port already released. On success the source owns that port through its cancel handler.
void lkServer::watchDelegateDeath(mach_port_t delegate, const mcom::dispatch::Queue& queue,
                                  std::function<void()> handler) {
    mach_port_name_t notices = MACH_PORT_NULL;
    kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &notices);
    if (kr != KERN_SUCCESS) {
        throw int32_t(kr);
    }
    mach_port_t previous = MACH_PORT_NULL;
    // The sync value 1 asks for a notice at once if the port is already dead, so a client that
    // died before this call is still noticed.
    kr = mach_port_request_notification(mach_task_self(), delegate, MACH_NOTIFY_DEAD_NAME, 1,
                                        notices, MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
    if (kr != KERN_SUCCESS) {
        mach_port_mod_refs(mach_task_self(), notices, MACH_PORT_RIGHT_RECEIVE, -1);
        throw int32_t(kr);
    }
    // A port has one such registration at a time. Replacing it hands back the earlier notice
    // right, which would leak if it were not released.
    if (previous != MACH_PORT_NULL) {
        mach_port_deallocate(mach_task_self(), previous);
    }
    auto source = mcom::dispatch::Source::MachReceive(notices, queue);
    auto fired = std::make_shared<bool>(false);
    dispatch_source_t raw = source.Get();
    // Captures the raw source, not the owning object: a handler that owned its own source would
    // keep it alive for good.
    source.SetEventHandler([notices, fired, raw, handler = std::move(handler)] {
        alignas(8) uint8_t buffer[128 + MachRS::kAuditTrailerSize];
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
        if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, notices, 0,
                     MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
            // Frees whatever the received notice carries.
            mach_msg_destroy(h);
        }
        // One notice is enough. The flag below keeps the handler from running twice should another
        // event already be on its way.
        dispatch_source_cancel(raw);
        if (!*fired) {
            *fired = true;
            handler();
        }
    });
    // The port must outlive the source's use of it, so it is released only when the cancellation
    // has completed.
    source.SetCancelHandler(
        [notices] { mach_port_mod_refs(mach_task_self(), notices, MACH_PORT_RIGHT_RECEIVE, -1); });
    // Sources start suspended, so both handlers are in place before the first event can arrive.
    source.Resume();
    m_deathWatch = std::move(source);
}

void lkServer::onClientLost() {
    std::fprintf(stderr, "client lost\n");
    // The handler runs on the watch's own source: release it after.
    auto watch = std::make_shared<mcom::dispatch::Source>(std::move(m_deathWatch));
    // The empty block holds the last reference, so the source is released on a later turn of the
    // main queue, outside its own handler.
    PostWhile(m_life, [watch] {});
    dropDelegate();
    m_warningSent = false;
    armNoClientExitTimer(5);
}

// Common path of the disk operations. The 0 sent in reply means only that the request was taken;
// the outcome reaches the delegate later through onOperationFinished. In any state but idle the
// request is answered with 0 and nothing starts. The start function runs before this returns, so
// callers may capture their arguments by reference.
void lkServer::startOperation(const std::function<void(OrvEngine::Completion)>& start) {
    if (m_state != kStateIdle) {
        throw int32_t(0);
    }
    setState(kStateBusy);
    broadcastState();
    start([this](uint32_t code) { onOperationFinished(code); });
}

void lkServer::resizeDisk(const std::string& leftBSDName, uint64_t size) {
    startOperation(
        [&](OrvEngine::Completion done) { m_engine.resize(leftBSDName, size, std::move(done)); });
}

void lkServer::fixLayoutOnDisk(const std::string& diskBSDName) {
    startOperation(
        [&](OrvEngine::Completion done) { m_engine.fixLayout(diskBSDName, std::move(done)); });
}

void lkServer::createRecoveryDisk(const std::string& device, const std::string& application,
                                  const std::string& sipUtility, uint32_t erase) {
    // The application names the disk by its device path ("/dev/disk1"); the
    // engine knows it by its BSD name.
    const std::string target = device.starts_with("/dev/") ? device.substr(5) : device;
    startOperation([&](OrvEngine::Completion done) {
        // Read while the request is being served, when the stored audit token is still this
        // caller's.
        const std::string bundle = copyCallerBundlePath();
        // Any nonzero value takes the whole-disk call; zero takes the partition call.
        if (erase != 0) {
            m_engine.createRecoveryDisk(target, bundle, application, sipUtility, std::move(done));
        } else {
            m_engine.createRecoveryPartition(target, bundle, application, sipUtility,
                                             std::move(done));
        }
    });
}

void lkServer::setDiskBootable(const std::string& bsdName) {
    startOperation(
        [&](OrvEngine::Completion done) { m_engine.setBootable(bsdName, std::move(done)); });
}

void lkServer::saveLogs(const std::string& destination) {
    if (m_state != kStateIdle) {
        throw int32_t(0);
    }
    if (m_savingLogs) {
        // The errno sits in the low bits of the failure code, so the client can tell a collection
        // already running from, say, a refused folder.
        throw int32_t(kSaveLogsFailed | EBUSY);
    }
    // The archive goes only where the caller itself may put files.
    const audit_token_t& caller = auditToken();
    std::optional<ArchiveDestination> target;
    // Opened with the caller's effective user and group from the token, since the helper's own
    // rights could reach further than the caller's.
    if (int refusal = ArchiveDestination::Open(destination, uid_t(caller.val[1]),
                                               gid_t(caller.val[2]), &target)) {
        std::fprintf(stderr, "save logs to %s refused: %s\n", destination.c_str(),
                     std::strerror(refusal));
        throw int32_t(kSaveLogsFailed | refusal);
    }
    // The collection takes a while: it runs off the main queue, and the
    // request is answered when it ends.
    auto reply = std::make_shared<::mach::SendOnceRight>(std::move(m_pendingReply));
    // Tells dispatchMessage not to answer when this handler returns, because the right now belongs
    // to the block.
    m_replyDeferred = true;
    m_savingLogs = true;
    auto work = std::make_shared<ArchiveDestination>(std::move(*target));
    dispatch_async(
        dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
        [this, life = std::weak_ptr<int>(m_life), work, reply] {
            const int failure = saveDiagnosticArchive(*work);
            std::fprintf(stderr, "save logs: %s\n", failure ? std::strerror(failure) : "done");
            const int32_t code = failure ? kSaveLogsFailed | failure : 0;
            // Goes back to the main queue because the flag is the server's state; the collection
            // itself works only on the opened destination.
            dispatch_async(dispatch_get_main_queue(), [this, life, reply, code] {
                if (life.lock()) {
                    m_savingLogs = false;
                }
                sendReply(std::move(*reply), MACH_MSG_TYPE_MOVE_SEND_ONCE, kLkSaveLogs, code);
            });
        });
}

void lkServer::reloadEngine() {
    if (m_state != kStateIdle) {
        throw int32_t(0);
    }
    initEngineWhenIdle();
}

void lkServer::setEngineLocale(const std::string& code) {
    // The code becomes part of two file names below, and this form leaves no room for a slash or a
    // dot. For "de" they end in zodure_de.qm and vozd_de.qm.
    if (!IsLanguageCode(code)) {
        throw int32_t(MIG_BAD_ARGUMENTS);
    }
    const std::string bundle = copyCallerBundlePath();
    std::fprintf(stderr, "callerBundleURL: %s\n", bundle.c_str());
    const std::string lang = bundle + "/Contents/Resources/lang";
    const std::string messages =
        copyCallerBundlePath() + "/Contents/Resources/lang/zodure_" + code + ".qm";
    const std::string fileSystems =
        copyCallerBundlePath() + "/Contents/Resources/lang/vozd_" + code + ".qm";
    // A catalogue that is a link out of the bundle's lang/ is not loaded.
    if (!ResolvesInside(messages, lang) || !ResolvesInside(fileSystems, lang)) {
        throw int32_t(MIG_BAD_ARGUMENTS);
    }
    if (m_hooks.loadTranslator) {
        m_hooks.loadTranslator(messages.c_str(), fileSystems.c_str());
    }
}

void lkServer::closeClient() {
    if (m_state != kStateIdle) {
        throw int32_t(0);
    }
    // Set before the hook so that, if the hook returns, dispatchMessage drops the reply right
    // instead of sending an answer.
    m_exiting = true;
    m_hooks.exit(0);
}

// Reports the result first, while the engine that produced it can still supply its text. The
// engine is then initialised again after a failure as well as a success. Without a delegate the
// result is dropped, but the state still moves on.
void lkServer::onOperationFinished(uint32_t code) {
    if (m_delegate) {
        try {
            m_delegate->sendResult(code, m_engine.resultText(code));
        } catch (int32_t) {
        }
    }
    initEngineWhenIdle();
}

// Does not test the state itself: reloadEngine checks for idle beforehand, while
// onOperationFinished calls it with the state still busy. Leaving idle before the engine starts
// keeps new operations out until onEngineInitialized restores it.
void lkServer::initEngineWhenIdle() {
    setState(kStateInitialising);
    broadcastState();
    std::weak_ptr<int> life = m_life;
    m_engine.initialize(
        [this, life](int percent) {
            // The engine's thread: the server may be gone only in a test's end.
            if (life.lock()) {
                relayProgress(percent);
            }
        },
        [this, life](uint32_t code) {
            if (life.lock()) {
                onEngineInitialized(code);
            }
        });
}

void lkServer::onEngineInitialized(uint32_t code) {
    std::fprintf(stderr, "engine init result: %u\n", code);
    if (code != 0) {
        syslog(LOG_CRIT, "Failed to init stub engine: 0x%08x (%u)", code, code);
        // The extension is unloaded before the exit hook, which by default ends the process and
        // would leave no later chance.
        m_hooks.unloadKernelExtension();
        m_hooks.exit(1);
        return;
    }
    setState(kStateIdle);
    broadcastState();
}

// Moves the report to the main queue, where state and delegate are tested. Progress from an
// initialisation is dropped there, because only the busy state passes it on.
void lkServer::relayProgress(int percent) {
    PostWhile(m_life, [this, percent] {
        if (m_state == kStateBusy && m_delegate) {
            try {
                m_delegate->sendProgress(uint32_t(percent));
            } catch (int32_t) {
            }
        }
    });
}

void lkServer::broadcastState() {
    if (!m_delegate) {
        return;
    }
    std::vector<uint8_t> blob;
    // The engine's data goes out only when idle; in other states the client gets the state number
    // with an empty blob.
    if (m_state == kStateIdle) {
        blob = buildStateBlob(m_engine);
    }
    try {
        m_delegate->sendState(m_state, blob.data(), blob.size());
    } catch (int32_t) {
    }
}

void lkServer::armNoClientExitTimer(int seconds) {
    if (m_delegate) {
        return;
    }
    std::fprintf(stderr, "no client: will exit in %d seconds\n", seconds);
    // Only the newest countdown counts. If this one is number 7 and a client connects, setDelegate
    // makes it 8; when that client is lost the next countdown is 9, and block 7 finds a mismatch
    // and returns.
    const uint64_t timer = ++m_noClientTimer;
    PostAfterWhile(m_life, seconds, [this, seconds, timer] {
        if (m_delegate || timer != m_noClientTimer) {
            return;
        }
        // A running operation or initialisation is not cut short: the wait starts again with the
        // same length until the state is idle.
        if (m_state != kStateIdle) {
            armNoClientExitTimer(seconds);
            return;
        }
        std::fprintf(stderr, "no client: exit\n");
        m_hooks.unloadKernelExtension();
        m_exiting = true;
        m_hooks.exit(0);
    });
}

std::string lkServer::copyCallerBundlePath() {
    const audit_token_t& token = auditToken();
    bool known = false;
    for (unsigned v : token.val) {
        known = known || v != 0;
    }
    // A token of zeros names no caller, so the lookup is skipped. That case and a failed lookup
    // both end in the fixed application path, so the result is a path either way.
    if (known) {
        if (auto path = m_hooks.bundlePathOf(token)) {
            std::fprintf(stderr, "bundleURL acquired.\n");
            return *path;
        }
    }
    std::fprintf(stderr, "Unable to get caller's bundle URL.\n");
    return kFallbackApplicationPath;
}

// Appends the local date and time to the name; at 14:07:09 the folder's name ends in -140709. An
// empty result means failure.
std::string lkServer::makeDatedDirectory(const std::string& base, const std::string& name) {
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (now == time_t(-1) || !::localtime_r(&now, &local)) {
        return {};
    }
    char suffix[64];
    if (::strftime(suffix, sizeof suffix, "_%Y-%m-%d-%H%M%S", &local) == 0) {
        return {};
    }
    const std::string path = base + "/" + name + suffix;
    std::fprintf(stderr, "creating directory: %s\n", path.c_str());
    // Private to root, and never one that already exists: the folder's
    // name can be guessed.
    if (::mkdir(simmac::HostPath(path).c_str(), 0700) != 0) {
        // A second call within the same second meets the existing folder and ends here. A missing
        // base folder does too, since mkdir makes only the last part of the path.
        return {};
    }
    return path;
}
