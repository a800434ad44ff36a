#include "installer/installer_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <optional>

#include "installer/installer_messages.h"
#include "installer/sender_check.h"
#include "mach/mach_wire.h"
#include "security/signature_store.h"
#include "simmac/machine_root.h"

extern char** environ;

namespace plat::installer {
namespace {

constexpr mach_msg_timeout_t kSendLimitMs = 2000;
// Every message the transport can carry fits, so that an oversized request
// is answered rather than dropped.
constexpr size_t kReceiveSize = mach_wire::kMaxInline + sizeof(mach_msg_audit_trailer_t);
// Messages taken from one port before the others get their turn.
constexpr int kBurst = 64;
constexpr size_t kMaxUnanswered = 256;

void ReleaseRight(mach_port_t name, mach_msg_type_name_t type) {
    if (!MACH_PORT_VALID(name)) {
        return;
    }
    if (type == MACH_MSG_TYPE_PORT_SEND_ONCE) {
        mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_SEND_ONCE, -1);
    } else {
        mach_port_deallocate(mach_task_self(), name);
    }
}

void ClearPortAt(std::vector<uint8_t>& buffer, size_t offset) {
    const mach_port_t none = MACH_PORT_NULL;
    std::memcpy(buffer.data() + offset, &none, sizeof none);
}

mach_msg_return_t SendOnly(void* message, mach_msg_size_t size) {
    return mach_msg(static_cast<mach_msg_header_t*>(message), MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                    size, 0, MACH_PORT_NULL, kSendLimitMs, MACH_PORT_NULL);
}

constexpr uint32_t kMaxPackagePath = 1024;
constexpr int32_t kNoPackageOffered = 1;

template <typename T>
T At(const std::vector<uint8_t>& b, size_t offset) {
    T value{};
    if (offset + sizeof value <= b.size()) {
        std::memcpy(&value, b.data() + offset, sizeof value);
    }
    return value;
}

// A header-only callback to the application's session and its reply, whose
// regions are copied out and released: false when there is no well-formed
// complex reply of `size` bytes (0: any) within the limit.
bool Query(mach_port_t session, mach_msg_id_t id, std::vector<uint8_t>* reply,
           std::string* region) {
    mach_port_t replyPort = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort) != KERN_SUCCESS) {
        return false;
    }
    mach_msg_header_t request{};
    request.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    request.msgh_size = sizeof request;
    request.msgh_remote_port = session;
    request.msgh_local_port = replyPort;
    request.msgh_id = id;
    reply->assign(4096, 0);
    auto* in = reinterpret_cast<mach_msg_header_t*>(reply->data());
    std::memcpy(in, &request, sizeof request);
    const mach_msg_return_t mr = mach_msg(
        in, MACH_SEND_MSG | MACH_RCV_MSG | MACH_SEND_TIMEOUT | MACH_RCV_TIMEOUT, sizeof request,
        mach_msg_size_t(reply->size()), replyPort, kSendLimitMs, MACH_PORT_NULL);
    mach_port_mod_refs(mach_task_self(), replyPort, MACH_PORT_RIGHT_RECEIVE, -1);
    if (mr != MACH_MSG_SUCCESS) {
        return false;
    }
    bool ok = in->msgh_id == id + kReplyOffset && MACH_MSGH_BITS_IS_COMPLEX(in->msgh_bits) &&
              in->msgh_size >= 56 && in->msgh_size <= reply->size() &&
              At<uint32_t>(*reply, 24) == 1;
    mach_msg_ool_descriptor_t d{};
    if (ok) {
        std::memcpy(&d, reply->data() + 28, sizeof d);
        ok = d.type == MACH_MSG_OOL_DESCRIPTOR && (d.size == 0 || d.address);
    }
    if (ok) {
        region->assign(static_cast<const char*>(d.address), d.size);
    }
    reply->resize(std::min<size_t>(reply->size(), in->msgh_size));
    mach_msg_destroy(in);
    return ok;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace

InstallerService::InstallerService(mach_port_t servicePort, std::string team)
    : m_service(servicePort), m_team(std::move(team)) {}

InstallerService::~InstallerService() {
    for (const Waiter& w : m_waiters) {
        mach_port_deallocate(mach_task_self(), w.clientSession);
    }
    for (const Connect& c : m_connects) {
        ReleaseRight(c.reply, c.replyType);
        ReleaseRight(c.sendOnce, MACH_MSG_TYPE_PORT_SEND_ONCE);
    }
    for (const auto& [port, session] : m_sessions) {
        mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
    for (mach_port_t reply : m_unanswered) {
        ReleaseRight(reply, MACH_MSG_TYPE_PORT_SEND_ONCE);
    }
    if (m_helper) {
        mach_port_destroy(mach_task_self(), m_helper->command);
    }
    if (MACH_PORT_VALID(m_notify)) {
        mach_port_mod_refs(mach_task_self(), m_notify, MACH_PORT_RIGHT_RECEIVE, -1);
    }
    mach_port_mod_refs(mach_task_self(), m_service, MACH_PORT_RIGHT_RECEIVE, -1);
    if (m_log) {
        std::fclose(m_log);
    }
}

void InstallerService::Log(const char* format, ...) {
    if (!m_log) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(m_log, format, args);
    va_end(args);
    std::fputc('\n', m_log);
    std::fflush(m_log);
}

bool InstallerService::Run(int signalFd) {
    if (!simmac::MakeRunDir("")) {
        std::fprintf(stderr, "simmac_installerd: cannot make %s: %s\n", simmac::RunPath("").c_str(),
                     std::strerror(errno));
        return false;
    }
    m_log = std::fopen(simmac::RunPath("installer.log").c_str(), "ae");
    if (!m_log) {
        std::fprintf(stderr, "simmac_installerd: cannot open the log: %s\n", std::strerror(errno));
        return false;
    }
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_notify) != KERN_SUCCESS) {
        std::fprintf(stderr, "simmac_installerd: no notification port\n");
        return false;
    }
    std::string why;
    m_settings = LoadSettings(&why);
    if (!why.empty()) {
        std::fprintf(stderr, "simmac_installerd: %s; using the defaults\n", why.c_str());
    }

    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({signalFd, POLLIN, 0});
        fds.push_back({mach::PortReadyFd(m_service), POLLIN, 0});
        fds.push_back({mach::PortReadyFd(m_notify), POLLIN, 0});
        for (const auto& [port, session] : m_sessions) {
            fds.push_back({mach::PortReadyFd(port), POLLIN, 0});
        }
        int timeout = -1;
        std::optional<Clock::time_point> due;
        for (const Waiter& w : m_waiters) {
            due = due ? std::min(*due, w.deadline) : w.deadline;
        }
        for (const Connect& c : m_connects) {
            due = due ? std::min(*due, c.deadline) : c.deadline;
        }
        if (due) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
            timeout = int(std::clamp<int64_t>(left + 1, 0, 60'000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "simmac_installerd: poll: %s\n", std::strerror(errno));
            return false;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    return true;
                }
            }
        }
        // A child's end may share its signal with another's: look every time.
        ReapChildren();
        DrainPort(m_service, true);
        DrainNotices();
        std::vector<mach_port_t> sessions;
        for (const auto& [port, session] : m_sessions) {
            sessions.push_back(port);
        }
        for (mach_port_t port : sessions) {
            if (m_sessions.count(port)) {
                DrainPort(port, false);
            }
        }
        ExpireWaiters();
    }
}

void InstallerService::DrainPort(mach_port_t port, bool service) {
    std::vector<uint8_t> buffer(kReceiveSize);
    for (int i = 0; i < kBurst; ++i) {
        std::fill(buffer.begin(), buffer.begin() + sizeof(mach_msg_header_t), 0);
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
        const mach_msg_return_t mr = mach_msg(
            h,
            MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
            0, mach_msg_size_t(buffer.size()), port, 0, MACH_PORT_NULL);
        if (mr == MACH_RCV_TOO_LARGE) {
            continue;  // dropped by the receive
        }
        if (mr != MACH_MSG_SUCCESS) {
            return;
        }
        const size_t size = std::min<size_t>(
            buffer.size(), size_t(h->msgh_size) + sizeof(mach_msg_audit_trailer_t));
        Handle(buffer, size, service);
        if (!service && !m_sessions.count(port)) {
            return;  // the session ended
        }
    }
}

void InstallerService::DrainNotices() {
    std::vector<uint8_t> buffer(256);
    for (int i = 0; i < kBurst; ++i) {
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
        const mach_msg_return_t mr =
            mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, mach_msg_size_t(buffer.size()),
                     m_notify, 0, MACH_PORT_NULL);
        if (mr == MACH_RCV_TOO_LARGE) {
            continue;
        }
        if (mr != MACH_MSG_SUCCESS) {
            return;
        }
        if (h->msgh_id == MACH_NOTIFY_DEAD_NAME && !MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) &&
            h->msgh_size == sizeof(mach_msg_header_t) + sizeof(NDR_record_t) + 4) {
            mach_port_name_t name = MACH_PORT_NULL;
            std::memcpy(&name, buffer.data() + sizeof(mach_msg_header_t) + sizeof(NDR_record_t),
                        sizeof name);
            mach_port_type_t type = 0;
            // The name may have been given up and reused since the notice
            // was sent: only a name that is dead now is the helper's end.
            if (m_helper && m_helper->command == name &&
                mach_port_type(mach_task_self(), name, &type) == KERN_SUCCESS &&
                (type & MACH_PORT_TYPE_DEAD_NAME) && !(type & MACH_PORT_TYPE_SEND)) {
                HelperGone(m_helper->pid);
                ForgetHelper();
            } else if (MACH_PORT_VALID(name) &&
                       mach_port_type(mach_task_self(), name, &type) == KERN_SUCCESS &&
                       (type & MACH_PORT_TYPE_DEAD_NAME)) {
                // The notice's own reference on a name no longer watched.
                mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_DEAD_NAME, -1);
            }
        }
        mach_msg_destroy(h);
    }
}

void InstallerService::Handle(std::vector<uint8_t>& buffer, size_t size, bool service) {
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    const mach_port_t receivedOn = h->msgh_local_port;
    Decoded d = DecodeRequest(buffer.data(), size, service ? Port::kService : Port::kSession);
    Request& r = d.request;
    m_settings = LoadSettings();
    if (d.code != KERN_SUCCESS) {
        Log("refused request %d pid %d code 0x%08x", int(r.id), int(r.pid), unsigned(d.code));
        SendCode(r, d.code);
    } else {
        switch (r.kind) {
            case Kind::kIdentify:
                HandleIdentify(r);
                break;
            case Kind::kAttach:
                HandleAttach(r);
                break;
            case Kind::kConnect:
                HandleConnect(r, receivedOn);
                break;
            case Kind::kNoSenders:
                // Only the system tells of lost senders.
                if (r.pid == ::getpid() || r.pid == 0) {
                    CloseSession(receivedOn);
                }
                break;
            case Kind::kNone:
                break;
        }
    }
    // What the handlers took is no longer the message's to release.
    if (r.reply == MACH_PORT_NULL) {
        h->msgh_remote_port = MACH_PORT_NULL;
    }
    if (d.code == KERN_SUCCESS && r.kind == Kind::kAttach) {
        if (r.session == MACH_PORT_NULL) {
            ClearPortAt(buffer, offsetof(AttachRequest, session));
        }
        if (r.command == MACH_PORT_NULL) {
            ClearPortAt(buffer, offsetof(AttachRequest, command));
        }
    }
    if (d.code == KERN_SUCCESS && r.kind == Kind::kConnect && r.sendOnce == MACH_PORT_NULL) {
        ClearPortAt(buffer, offsetof(ConnectRequest, reply));
    }
    mach_msg_destroy(h);
}

void InstallerService::HandleIdentify(Request& r) {
    if (!m_settings.answerIdentify) {
        Log("ignored 1002 pid %d", int(r.pid));
        if (r.reply != MACH_PORT_NULL) {
            if (m_unanswered.size() >= kMaxUnanswered) {
                ReleaseRight(m_unanswered.front(), MACH_MSG_TYPE_PORT_SEND_ONCE);
                m_unanswered.pop_front();
            }
            if (r.replyType == MACH_MSG_TYPE_PORT_SEND_ONCE) {
                m_unanswered.push_back(r.reply);
            } else {
                ReleaseRight(r.reply, r.replyType);
            }
            r.reply = MACH_PORT_NULL;
        }
        return;
    }
    Log("request 1002 pid %d code 0x%08x version %llu", int(r.pid), 0u,
        static_cast<unsigned long long>(m_settings.version));
    if (r.reply == MACH_PORT_NULL) {
        return;
    }
    IdentifyReply reply{};
    reply.header.msgh_bits = MACH_MSGH_BITS(r.replyType, 0);
    reply.header.msgh_remote_port = r.reply;
    reply.header.msgh_id = kIdentify + kReplyOffset;
    reply.ndr = NDR_record;
    reply.code = 0;
    reply.version = m_settings.version;
    if (SendOnly(&reply, sizeof reply) != MACH_MSG_SUCCESS) {
        ReleaseRight(r.reply, r.replyType);
    }
    r.reply = MACH_PORT_NULL;
}

void InstallerService::HandleAttach(Request& r) {
    const bool helper = r.command != MACH_PORT_NULL;
    const OSStatus status =
        CheckSender(r.audit, helper ? kHelperIdentifier : kApplicationIdentifier, m_team);
    Log("request 1001 pid %d code 0x%08x %s", int(r.pid), unsigned(status),
        helper ? "helper" : "application");
    if (status != errSecSuccess) {
        SendCode(r, status);
        return;
    }
    mach_port_t ours = MACH_PORT_NULL;
    kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &ours);
    if (kr == KERN_SUCCESS) {
        mach_port_t previous = MACH_PORT_NULL;
        kr = mach_port_request_notification(mach_task_self(), ours, MACH_NOTIFY_NO_SENDERS, 1, ours,
                                            MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
        if (kr != KERN_SUCCESS) {
            mach_port_mod_refs(mach_task_self(), ours, MACH_PORT_RIGHT_RECEIVE, -1);
        }
    }
    if (kr != KERN_SUCCESS) {
        SendCode(r, kr);
        return;
    }
    m_sessions[ours] = Session{r.pid, helper};
    SendCode(r, 0);
    const mach_port_t client = r.session;
    r.session = MACH_PORT_NULL;

    if (helper) {
        // A registration answered with a failure is no registration: the
        // helper ends on that answer.
        if (m_settings.answerCode == 0) {
            KeepHelper(r.command, r.pid);
            r.command = MACH_PORT_NULL;
        }
        SendAttachResult(client, ours, r.pid, m_settings.answerCode);
        if (m_helper) {
            AnswerWaiters(0);
            AnswerConnects();
        }
        return;
    }
    if (m_helper) {
        SendAttachResult(client, ours, r.pid, 0);
        return;
    }
    m_waiters.push_back(
        Waiter{client, ours, r.pid,
               Clock::now() + std::chrono::milliseconds(m_settings.helperStartLimitMs)});
    // A helper that registered and is now on its way out is no start in
    // progress: it will not register again.
    if (m_started == 0 || m_startedRegistered) {
        struct stat st {};
        const bool installed = ::stat(simmac::HostPath(kInstalledHelperPath).c_str(), &st) == 0;
        const int32_t package = installed ? kNoPackageOffered : InstallPackage(client, r.pid);
        if (package == kPackageRefused) {
            AnswerWaiters(kPackageRefused);
            return;
        }
        StartHelper();
    }
}

void InstallerService::StartHelperUnlessStarting() {
    if (m_started == 0 || m_startedRegistered) {
        StartHelper();
    }
}

void InstallerService::KeepHelper(mach_port_t command, pid_t pid) {
    if (m_helper && m_helper->command == command) {
        // The same port again arrives under the same name: one reference
        // and the dead-name request already there are enough.
        mach_port_deallocate(mach_task_self(), command);
        m_helper->pid = pid;
        return;
    }
    ForgetHelper();  // a newer registration replaces the one kept
    m_helper = Helper{command, pid};
    if (pid == m_started) {
        m_startedRegistered = true;
    }
    m_goneLogged.erase(pid);
    mach_port_t previous = MACH_PORT_NULL;
    mach_port_request_notification(mach_task_self(), command, MACH_NOTIFY_DEAD_NAME, 1, m_notify,
                                   MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
    if (MACH_PORT_VALID(previous)) {
        ReleaseRight(previous, MACH_MSG_TYPE_PORT_SEND_ONCE);
    }
}

void InstallerService::HandleConnect(Request& r, mach_port_t session) {
    const auto it = m_sessions.find(session);
    if (!m_helper && it != m_sessions.end() && it->second.ready && r.reply != MACH_PORT_NULL &&
        r.sendOnce != MACH_PORT_NULL) {
        // Told of a helper that has ended since (an idle helper ends): the
        // application gets the next one, as an attach would.
        m_connects.push_back(
            Connect{r.reply, r.replyType, r.sendOnce, r.pid,
                    Clock::now() + std::chrono::milliseconds(m_settings.helperStartLimitMs)});
        r.reply = MACH_PORT_NULL;
        r.sendOnce = MACH_PORT_NULL;
        StartHelperUnlessStarting();
        return;
    }
    AnswerConnect(r.reply, r.replyType, r.sendOnce, r.pid);
    r.reply = MACH_PORT_NULL;
    r.sendOnce = MACH_PORT_NULL;
}

void InstallerService::AnswerConnect(mach_port_t reply, mach_msg_type_name_t replyType,
                                     mach_port_t sendOnce, pid_t pid) {
    const int32_t code = m_helper ? 0 : kNoHelper;
    Log("request 1050 pid %d code 0x%08x", int(pid), unsigned(code));
    Request r;
    r.id = kConnect;
    r.reply = reply;
    r.replyType = replyType;
    SendCode(r, code);
    if (m_helper && MACH_PORT_VALID(sendOnce)) {
        mach_msg_header_t out{};
        out.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, MACH_MSG_TYPE_COPY_SEND);
        out.msgh_remote_port = sendOnce;
        out.msgh_local_port = m_helper->command;
        out.msgh_id = kHelperPort;
        if (SendOnly(&out, sizeof out) == MACH_MSG_SUCCESS) {
            return;
        }
    }
    ReleaseRight(sendOnce, MACH_MSG_TYPE_PORT_SEND_ONCE);
}

void InstallerService::AnswerConnects() {
    std::vector<Connect> connects;
    connects.swap(m_connects);
    for (const Connect& c : connects) {
        AnswerConnect(c.reply, c.replyType, c.sendOnce, c.pid);
    }
}

void InstallerService::CloseSession(mach_port_t port) {
    if (m_sessions.erase(port) == 0) {
        return;
    }
    mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
}

void InstallerService::SendCode(Request& r, int32_t code) {
    if (r.reply == MACH_PORT_NULL) {
        return;
    }
    CodeReply reply{};
    reply.header.msgh_bits = MACH_MSGH_BITS(r.replyType, 0);
    reply.header.msgh_remote_port = r.reply;
    reply.header.msgh_id = r.id + kReplyOffset;
    reply.ndr = NDR_record;
    reply.code = code;
    if (SendOnly(&reply, sizeof reply) != MACH_MSG_SUCCESS) {
        ReleaseRight(r.reply, r.replyType);
    }
    r.reply = MACH_PORT_NULL;
}

void InstallerService::SendAttachResult(mach_port_t clientSession, mach_port_t ourSession,
                                        pid_t pid, int32_t code) {
    AttachResult m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_remote_port = clientSession;
    m.header.msgh_id = kAttachResult;
    m.body.msgh_descriptor_count = 3;
    for (auto& p : m.ports) {
        p.name = ourSession;
        p.disposition = MACH_MSG_TYPE_MAKE_SEND;
        p.type = MACH_MSG_PORT_DESCRIPTOR;
    }
    m.ndr = NDR_record;
    m.code = code;
    const mach_msg_return_t mr = SendOnly(&m, sizeof m);
    if (mr == MACH_MSG_SUCCESS) {
        Log("answer 1100 to pid %d code 0x%08x", int(pid), unsigned(code));
        if (auto it = m_sessions.find(ourSession); it != m_sessions.end()) {
            it->second.ready = code == 0;
        }
        return;
    }
    Log("answer 1100 to pid %d failed 0x%08x", int(pid), unsigned(mr));
    mach_port_deallocate(mach_task_self(), clientSession);
    CloseSession(ourSession);
}

void InstallerService::AnswerWaiters(int32_t code) {
    std::vector<Waiter> waiters;
    waiters.swap(m_waiters);
    for (const Waiter& w : waiters) {
        SendAttachResult(w.clientSession, w.ourSession, w.pid, code);
    }
}

void InstallerService::ExpireWaiters() {
    const auto now = Clock::now();
    std::vector<Waiter> due;
    auto late = std::stable_partition(m_waiters.begin(), m_waiters.end(),
                                      [&](const Waiter& w) { return w.deadline > now; });
    due.assign(late, m_waiters.end());
    m_waiters.erase(late, m_waiters.end());
    for (const Waiter& w : due) {
        SendAttachResult(w.clientSession, w.ourSession, w.pid, kHelperDidNotRegister);
    }
    auto kept = std::stable_partition(m_connects.begin(), m_connects.end(),
                                      [&](const Connect& c) { return c.deadline > now; });
    const std::vector<Connect> expired(kept, m_connects.end());
    m_connects.erase(kept, m_connects.end());
    for (const Connect& c : expired) {
        AnswerConnect(c.reply, c.replyType, c.sendOnce, c.pid);
    }
}

void InstallerService::StartHelper() {
    const std::string program = simmac::HostPath(kInstalledHelperPath);
    const std::string log = simmac::RunPath("helper.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The helper must not inherit the service's own ports and log.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t ours;
    sigemptyset(&ours);
    for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) {
        sigaddset(&ours, s);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &ours);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        Log("helper not started code 0x%08x", unsigned(kHelperNotStarted));
        AnswerWaiters(kHelperNotStarted);
        AnswerConnects();
        return;
    }
    m_started = pid;
    m_startedRegistered = false;
    m_goneLogged.erase(pid);
    Log("started helper pid %d", int(pid));
}

int32_t InstallerService::InstallPackage(mach_port_t clientSession, pid_t pid) {
    std::vector<uint8_t> reply;
    std::string digest;
    if (!Query(clientSession, kPackageDigest, &reply, &digest)) {
        Log("no package from pid %d", int(pid));
        return kNoPackageOffered;
    }
    // The digest is the package's SHA-256, its length said by the reply.
    if (reply.size() != 56 || At<uint32_t>(reply, 52) != digest.size() ||
        digest.size() != kPackageDigestSize) {
        Log("package from pid %d refused: digest of %zu bytes", int(pid), digest.size());
        return kPackageRefused;
    }
    std::string data;
    if (!Query(clientSession, kPackage, &reply, &data)) {
        Log("no package from pid %d", int(pid));
        return kNoPackageOffered;
    }
    const uint32_t count = At<uint32_t>(reply, 56);
    const uint32_t padded = (count + 3) & ~3u;
    if (count == 0 || count > kMaxPackagePath || reply.size() != 64 + size_t(padded) ||
        reply[60 + count - 1] != 0 || At<uint32_t>(reply, 60 + padded) != data.size() ||
        data.size() != kPackageDataSize) {
        Log("package from pid %d refused: malformed", int(pid));
        return kPackageRefused;
    }
    const std::string path(reinterpret_cast<const char*>(reply.data() + 60));
    const std::optional<std::string> sum = security::Sha256OfFile(path);
    if (!sum || *sum != Hex(digest)) {
        Log("package from pid %d refused: SHA-256 differs", int(pid));
        return kPackageRefused;
    }
    // Unpacked aside, checked there, and only then put in place.
    char pattern[] = "package.XXXXXX";
    simmac::MakeRunDir("");
    std::string dir = simmac::RunPath(pattern);
    if (!::mkdtemp(dir.data())) {
        return kPackageRefused;
    }
    const std::string program = "/usr/bin/unzip";
    const char* argv[] = {"unzip", "-qq", "-o", path.c_str(), "-d", dir.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int status = -1;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, const_cast<char**>(argv),
                    environ) == 0) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    const std::string helper = dir + "/" + kPackedHelperName;
    struct stat st {};
    int32_t code = 0;
    if (status != 0 || ::lstat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Log("package from pid %d refused: no helper in it", int(pid));
        code = kPackageRefused;
    } else if (const OSStatus signature = CheckFile(helper, kHelperIdentifier, m_team)) {
        Log("package from pid %d refused: signature 0x%08x", int(pid), unsigned(signature));
        code = kPackageRefused;
    } else {
        const std::string target = simmac::HostPath(kInstalledHelperPath);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
        std::filesystem::copy_file(helper, target + ".new",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec || ::chmod((target + ".new").c_str(), 0755) != 0 ||
            std::rename((target + ".new").c_str(), target.c_str()) != 0) {
            code = kHelperNotStarted;
        } else {
            Log("installed helper from pid %d", int(pid));
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
}

void InstallerService::ReapChildren() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        HelperGone(pid);
        if (m_helper && m_helper->pid == pid) {
            ForgetHelper();
        }
        if (pid == m_started) {
            m_started = 0;
            m_startedRegistered = false;
            if (!m_helper) {
                AnswerWaiters(kHelperDidNotRegister);
                AnswerConnects();
            }
        }
    }
}

void InstallerService::HelperGone(pid_t pid) {
    if (m_goneLogged.insert(pid).second) {
        Log("helper pid %d gone", int(pid));
    }
}

void InstallerService::ForgetHelper() {
    if (!m_helper) {
        return;
    }
    // Drops the send right or the dead name with every reference, and the
    // request (its cancel notice comes to the notification port).
    mach_port_destroy(mach_task_self(), m_helper->command);
    m_helper.reset();
}

}  // namespace plat::installer
