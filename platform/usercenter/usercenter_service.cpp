#include "usercenter/usercenter_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "mcom/message_payload.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat::usercenter {

namespace {

constexpr mach_msg_timeout_t kSendLimitMs = 2000;
// Every request fits with room to spare; a larger one is dropped by the
// receive, which its sender sees as the reply right's death.
constexpr size_t kReceiveSize = 4096 + sizeof(mach_msg_audit_trailer_t);
constexpr int kBurst = 64;
// Unanswered requests kept at most; the next one is let go at once.
constexpr size_t kMaxHeld = 4096;
// A region's size the script may ask for, at most.
constexpr uint32_t kLongestRegion = 1 << 20;

constexpr size_t kDescriptorAt = sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t);
// A locale or key identifier is a few bytes; a larger region is refused
// unread.
constexpr uint32_t kLongestArgument = 64 * 1024;

uint32_t U32At(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

void PutU32(std::vector<uint8_t>& body, uint32_t value) {
    ::mach::AppendPadded(body, &value, sizeof value);
}

void PutString(std::vector<uint8_t>& body, const void* bytes, size_t n) {
    PutU32(body, uint32_t(n));
    ::mach::AppendPadded(body, bytes, n);
}

void PutString(std::vector<uint8_t>& body, const std::string& text) {
    PutString(body, text.data(), text.size());
}

void ReleaseRight(mach_port_t name, mach_msg_type_name_t type) {
    if (!MACH_PORT_VALID(name)) {
        return;
    }
    const kern_return_t kr =
        type == MACH_MSG_TYPE_PORT_SEND_ONCE
            ? mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_SEND_ONCE, -1)
            : mach_port_deallocate(mach_task_self(), name);
    // A client that gave up waiting left a dead name in its place.
    if (kr != KERN_SUCCESS) {
        mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_DEAD_NAME, -1);
    }
}

// A counted string filling its region exactly: the count, the bytes and
// zero padding to a whole word.
bool IsCountedString(const std::vector<uint8_t>& region) {
    if (region.size() < 4) {
        return false;
    }
    const uint32_t n = U32At(region.data(), 0);
    if (n > region.size() - 4 || ((size_t(n) + 3) & ~size_t(3)) != region.size() - 4) {
        return false;
    }
    return std::all_of(region.begin() + 4 + n, region.end(), [](uint8_t b) { return b == 0; });
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

int32_t CheckRequest(const uint8_t* message, size_t size,
                     std::vector<std::vector<uint8_t>>* regions) {
    regions->clear();
    if (size < sizeof(mach_msg_header_t)) {
        return MIG_BAD_ARGUMENTS;
    }
    mach_msg_header_t h;
    std::memcpy(&h, message, sizeof h);
    const bool complex = MACH_MSGH_BITS_IS_COMPLEX(h.msgh_bits);
    size_t expected = 0;
    switch (h.msgh_id) {
        case kGetAuthenticationStatus:
        case kGetZendeskSsoToken:
        case kGetZendeskSsoLink:
            return !complex && h.msgh_size == 24 && size == 24 ? 0 : MIG_BAD_ARGUMENTS;
        case kGetUpdateInformation:
            expected = 48;
            break;
        case kGetZendeskMessagingToken:
            expected = 44;
            break;
        default:
            return MIG_BAD_ID;
    }
    if (!complex || h.msgh_size != expected || size != expected ||
        U32At(message, sizeof(mach_msg_header_t)) != 1) {
        return MIG_BAD_ARGUMENTS;
    }
    mach_msg_ool_descriptor_t d;
    std::memcpy(&d, message + kDescriptorAt, sizeof d);
    if (d.type != MACH_MSG_OOL_DESCRIPTOR || (d.size != 0 && d.address == nullptr) ||
        d.size > kLongestArgument) {
        return MIG_BAD_ARGUMENTS;
    }
    std::vector<uint8_t> region(d.size);
    if (d.size != 0) {
        std::memcpy(region.data(), d.address, d.size);
    }
    const bool counted = IsCountedString(region);
    regions->push_back(std::move(region));
    if (!counted) {
        return MIG_BAD_ARGUMENTS;
    }
    if (h.msgh_id == kGetUpdateInformation) {
        const uint8_t* flag = message + kDescriptorAt + sizeof d;
        if (flag[0] > 1 || flag[1] != 0 || flag[2] != 0 || flag[3] != 0) {
            return MIG_BAD_ARGUMENTS;
        }
    }
    return 0;
}

Answer MakeAnswer(int32_t requestId, const Script& script) {
    Answer a;
    const auto id = script.answerId.find(requestId);
    a.id = id != script.answerId.end() ? id->second : requestId + kAnswerIdOffset;
    if (requestId == kGetAuthenticationStatus) {
        a.size = 28;
        a.flag = script.signedIn ? 1 : 0;
    } else {
        a.size = 44;
        a.complex = true;
        a.hasRegion = true;
        std::vector<uint8_t>& r = a.region;
        const auto status = script.status.find(requestId);
        if (status != script.status.end()) {
            PutU32(r, 0);
            PutU32(r, uint32_t(status->second));
        } else {
            PutU32(r, 1);
            if (requestId == kGetUpdateInformation) {
                PutU32(r, script.update ? 1 : 0);
                if (script.update) {
                    PutString(r, script.update->version);
                    PutString(r, script.update->banner);
                    PutString(r, script.update->link);
                }
            } else {
                const auto raw = script.textBytes.find(requestId);
                if (raw != script.textBytes.end()) {
                    PutString(r, raw->second.data(), raw->second.size());
                } else {
                    PutString(r, requestId == kGetZendeskMessagingToken ? script.messagingToken
                                 : requestId == kGetZendeskSsoToken     ? script.ssoToken
                                                                        : script.ssoLink);
                }
            }
        }
        if (const auto tag = script.tag.find(requestId); tag != script.tag.end()) {
            std::memcpy(r.data(), &tag->second, sizeof tag->second);
        }
        if (const auto cut = script.regionSize.find(requestId); cut != script.regionSize.end()) {
            r.resize(std::min(cut->second, kLongestRegion), 0);
        }
    }
    if (const auto size = script.answerSize.find(requestId); size != script.answerSize.end()) {
        a.size = size->second;
        if (a.complex && a.size < 44) {
            a.hasRegion = false;
            a.region.clear();
        }
    }
    return a;
}

UserCenterService::UserCenterService(mach_port_t port) : m_port(port) {}

UserCenterService::~UserCenterService() {
    for (const Pending& p : m_pending) {
        ReleaseRight(p.reply, p.replyType);
    }
    for (const auto& [name, type] : m_held) {
        ReleaseRight(name, type);
    }
    if (MACH_PORT_VALID(m_port)) {
        mach_port_mod_refs(mach_task_self(), m_port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
    if (m_log) {
        std::fclose(m_log);
    }
}

void UserCenterService::Log(const char* format, ...) {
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

bool UserCenterService::Run(int signalFd) {
    if (!simmac::MakeRunDir("")) {
        std::fprintf(stderr, "simmac_usercenterd: cannot make %s: %s\n",
                     simmac::RunPath("").c_str(), std::strerror(errno));
        return false;
    }
    m_log = std::fopen(simmac::RunPath("usercenter.log").c_str(), "ae");
    if (!m_log) {
        std::fprintf(stderr, "simmac_usercenterd: cannot open the log: %s\n", std::strerror(errno));
        return false;
    }
    Log("serving %s pid %d", kServiceName, int(::getpid()));
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {mach::PortReadyFd(m_port), POLLIN, 0}};
        int timeout = -1;
        if (!m_pending.empty()) {
            const auto first =
                std::min_element(m_pending.begin(), m_pending.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(first->due - Clock::now())
                    .count();
            timeout = int(std::clamp<int64_t>(left + 1, 0, 60'000));
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "simmac_usercenterd: poll: %s\n", std::strerror(errno));
            return false;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    Log("stopped by signal %d", int(info.ssi_signo));
                    return true;
                }
            }
        }
        SendDue();
        if (!Drain()) {
            return true;
        }
    }
}

bool UserCenterService::Drain() {
    std::vector<uint8_t> buffer(kReceiveSize);
    for (int i = 0; i < kBurst; ++i) {
        std::fill(buffer.begin(), buffer.begin() + sizeof(mach_msg_header_t), 0);
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
        const mach_msg_return_t mr = mach_msg(
            h,
            MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
            0, mach_msg_size_t(buffer.size()), m_port, 0, MACH_PORT_NULL);
        if (mr == MACH_RCV_TOO_LARGE) {
            Log("dropped a request too large to take");
            continue;
        }
        if (mr != MACH_MSG_SUCCESS) {
            return true;
        }
        if (!Handle(buffer)) {
            return false;
        }
    }
    return true;
}

bool UserCenterService::Handle(std::vector<uint8_t>& buffer) {
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    const int32_t id = h->msgh_id;
    const size_t size = std::min<size_t>(h->msgh_size, buffer.size());
    int pid = -1;
    const size_t trailerAt = (size + 3) & ~size_t(3);
    if (trailerAt + sizeof(mach_msg_audit_trailer_t) <= buffer.size()) {
        mach_msg_audit_trailer_t trailer;
        std::memcpy(&trailer, buffer.data() + trailerAt, sizeof trailer);
        pid = int(trailer.msgh_audit.val[5]);
    }
    Log("request %d size %zu pid %d", int(id), size, pid);

    std::string why;
    const Script script = LoadScript(&why);
    if (!why.empty()) {
        Log("script: %s", why.c_str());
    }
    std::vector<std::vector<uint8_t>> regions;
    const int32_t code = CheckRequest(buffer.data(), size, &regions);
    if (script.recordRequests) {
        Record(h, regions);
    }
    const mach_port_t reply = h->msgh_remote_port;
    const mach_msg_type_name_t replyType = MACH_MSGH_BITS_REMOTE(h->msgh_bits);
    // The reply right is ours now; the rest (regions) goes with the message.
    h->msgh_remote_port = MACH_PORT_NULL;
    mach_msg_destroy(h);

    if (!MACH_PORT_VALID(reply)) {
        Log("request %d has no reply port", int(id));
        return true;
    }
    if (script.exitOn.count(id)) {
        Log("ending at request %d", int(id));
        m_held.emplace_back(reply, replyType);
        return false;
    }
    if (code != 0) {
        Log("refused request %d: %d", int(id), int(code));
        Answer a;
        a.id = id + kAnswerIdOffset;
        a.size = sizeof(mach_msg_header_t) + sizeof(NDR_record_t) + 4;
        a.migError = true;
        a.migCode = code;
        Send(reply, replyType, a);
        return true;
    }
    if (script.silent.count(id)) {
        if (m_held.size() >= kMaxHeld) {
            Log("request %d let go: too many held", int(id));
            ReleaseRight(reply, replyType);
        } else {
            Log("holding request %d unanswered", int(id));
            m_held.emplace_back(reply, replyType);
        }
        return true;
    }
    Answer a = MakeAnswer(id, script);
    if (const auto delay = script.delayMs.find(id); delay != script.delayMs.end()) {
        Log("answer %d to request %d due in %u ms", int(a.id), int(id), unsigned(delay->second));
        m_pending.push_back(Pending{Clock::now() + std::chrono::milliseconds(delay->second), reply,
                                    replyType, std::move(a)});
        return true;
    }
    Send(reply, replyType, a);
    return true;
}

void UserCenterService::SendDue() {
    const auto now = Clock::now();
    auto due = std::stable_partition(m_pending.begin(), m_pending.end(),
                                     [&](const Pending& p) { return p.due > now; });
    std::vector<Pending> ready(std::make_move_iterator(due),
                               std::make_move_iterator(m_pending.end()));
    m_pending.erase(due, m_pending.end());
    for (const Pending& p : ready) {
        Send(p.reply, p.replyType, p.answer);
    }
}

void UserCenterService::Send(mach_port_t reply, mach_msg_type_name_t replyType,
                             const Answer& answer) {
    std::vector<uint8_t> message(std::max<size_t>(answer.size, sizeof(mach_msg_header_t)), 0);
    mach_msg_header_t h{};
    const mach_msg_type_name_t disposition = replyType == MACH_MSG_TYPE_PORT_SEND_ONCE
                                                 ? MACH_MSG_TYPE_MOVE_SEND_ONCE
                                                 : MACH_MSG_TYPE_MOVE_SEND;
    h.msgh_bits = MACH_MSGH_BITS(disposition, 0) | (answer.complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h.msgh_size = mach_msg_size_t(message.size());
    h.msgh_remote_port = reply;
    h.msgh_id = answer.id;
    std::memcpy(message.data(), &h, sizeof h);

    mach_msg_ool_descriptor_t d{};
    bool ownsRegion = false;
    if (answer.migError) {
        std::memcpy(message.data() + sizeof h, &NDR_record, sizeof NDR_record);
        std::memcpy(message.data() + sizeof h + sizeof(NDR_record_t), &answer.migCode, 4);
    } else if (answer.complex) {
        const uint32_t count = answer.hasRegion ? 1 : 0;
        if (message.size() >= sizeof h + 4) {
            std::memcpy(message.data() + sizeof h, &count, 4);
        }
        if (answer.hasRegion) {
            auto made = ::mach::MakeOutOfLineDescriptor(answer.region);
            if (!made) {
                Log("answer %d: no region: %s", int(answer.id), made.error().message().c_str());
                ReleaseRight(reply, replyType);
                return;
            }
            d = *made;
            ownsRegion = d.address != nullptr;
            std::memcpy(message.data() + kDescriptorAt, &d, sizeof d);
        }
    } else if (message.size() >= sizeof h + 4) {
        message[sizeof h] = answer.flag;
    }
    const mach_msg_return_t mr = mach_msg(reinterpret_cast<mach_msg_header_t*>(message.data()),
                                          MACH_SEND_MSG | MACH_SEND_TIMEOUT, h.msgh_size, 0,
                                          MACH_PORT_NULL, kSendLimitMs, MACH_PORT_NULL);
    if (mr != MACH_MSG_SUCCESS) {
        Log("answer %d not sent: 0x%08x", int(answer.id), unsigned(mr));
        if (ownsRegion) {
            vm_deallocate(mach_task_self(), vm_address_t(d.address), vm_size_t(d.size));
        }
        ReleaseRight(reply, replyType);
        return;
    }
    if (answer.migError) {
        Log("answered %d with code %d", int(answer.id), int(answer.migCode));
    } else {
        Log("answered %d size %u region %zu", int(answer.id), unsigned(h.msgh_size),
            answer.hasRegion ? answer.region.size() : size_t(0));
    }
}

void UserCenterService::Record(const mach_msg_header_t* h,
                               const std::vector<std::vector<uint8_t>>& regions) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(h);
    const size_t size = h->msgh_size;
    std::vector<uint8_t> body(bytes + std::min(size, sizeof *h), bytes + size);
    // Region addresses are the receiver's and mean nothing to a reader.
    if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) && body.size() >= 4) {
        const uint32_t count = U32At(body.data(), 0);
        for (uint32_t i = 0; i < count && 4 + (i + 1) * 16 <= body.size(); ++i) {
            std::memset(body.data() + 4 + i * 16, 0, 8);
        }
    }
    json::Value line = json::Value::Object();
    line.Set("id", json::Value::Integer(h->msgh_id));
    line.Set("size", json::Value::Integer(int64_t(size)));
    line.Set("bits", json::Value::Integer(int64_t(h->msgh_bits)));
    line.Set("body", json::Value::String(Hex(body.data(), body.size())));
    json::Value list = json::Value::Array();
    for (const auto& r : regions) {
        list.Append(json::Value::String(Hex(r.data(), r.size())));
    }
    line.Set("regions", std::move(list));
    if (std::FILE* f = std::fopen(simmac::RunPath("usercenter-requests.jsonl").c_str(), "ae")) {
        std::fputs((json::Write(line, 0) + "\n").c_str(), f);
        std::fclose(f);
    }
}

}  // namespace plat::usercenter
