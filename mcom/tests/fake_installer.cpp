// A stand-in for the maker's installer service, for the session tests:
// checks in under the installer's name in the test's simulated Mac and
// answers as its arguments say, logging what it receives to a file.
//
//   mcom_fake_installer LOG [version=N] [ignore] [answer=N] [connect=N]
//                           [probes=ID,ID,...] [attach=HOW]
//
// attach= answers 1001 otherwise and stops there: "drop" (its reply right
// is dropped), "id" (another id), "size" (40 bytes), "port" (a reply right
// in the reply), "complex" (a port descriptor in it), or a code.
// ignore: 1002 is counted but never answered (its reply rights are kept, so
// the caller times out rather than learning of a dropped right). probes are
// sent to the session port after the attach, before the answer 1100; each
// logs the code of its reply ("none" when the right came back unanswered).
// Log lines: "ready", "1002", "1001 command N", "probe ID CODE", "1100",
// "1050", "ping ID".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mach/mach.h"
#include "mcom/installer_session.h"

namespace {

using namespace plat;

std::string g_log;

// Opens, appends and closes for each line, so a test can read whole lines while this process runs
// and they survive its being killed.
void Log(const std::string& line) {
    std::ofstream(g_log, std::ios::app) << line << "\n" << std::flush;
}

mach_port_t NewPort() {
    mach_port_t name = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
    return name;
}

void Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    std::memcpy(m.data() + at, &v, 4);
}

uint32_t Get32(const uint8_t* m, size_t at) {
    uint32_t v;
    std::memcpy(&v, m + at, 4);
    return v;
}

mach_msg_port_descriptor_t Port(mach_port_t name, mach_msg_type_name_t disposition) {
    mach_msg_port_descriptor_t d{};
    d.name = name;
    d.disposition = disposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    return d;
}

// Builds a zeroed message with a 24-byte header and, when there is room, the NDR record at 24 to
// 31, so the first data word is at 32. No reply right is set; callers add one by or-ing into
// msgh_bits. Callers that need descriptors overwrite offset 24 with their count.
std::vector<uint8_t> Message(uint32_t size, int32_t id, mach_port_t dest,
                             mach_msg_type_name_t destDisposition) {
    std::vector<uint8_t> m(size, 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_bits = MACH_MSGH_BITS(destDisposition, 0);
    h->msgh_size = size;
    h->msgh_remote_port = dest;
    h->msgh_id = id;
    if (size >= 32) {
        std::memcpy(m.data() + 24, &NDR_record, sizeof NDR_record);
    }
    return m;
}

// The length sent is the vector's, not msgh_size, so whoever resizes a message must change both.
// Without a timeout option the call waits while the destination's queue is full.
mach_msg_return_t Send(std::vector<uint8_t>& m) {
    return mach_msg(reinterpret_cast<mach_msg_header_t*>(m.data()), MACH_SEND_MSG,
                    uint32_t(m.size()), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
}

// A simple reply of `size` bytes to the request's reply right.
void Reply(const mach_msg_header_t* request, uint32_t size, int32_t code, uint64_t version = 0) {
    // Reply ids are the request's plus 100, so 1002 is answered by 1102. Moving the send-once
    // right uses it up: a request can be answered just once.
    auto m = Message(size, request->msgh_id + 100, request->msgh_remote_port,
                     MACH_MSG_TYPE_MOVE_SEND_ONCE);
    Put32(m, 32, uint32_t(code));
    // The code fills 32 to 35 and the version 36 to 43, so only replies of 44 bytes or more have
    // room for it.
    if (size >= 44) {
        std::memcpy(m.data() + 36, &version, 8);
    }
    Send(m);
}

bool Receive(mach_port_t port, std::vector<uint8_t>& into, uint32_t timeoutMs) {
    // Clears what the last message left and leaves room for the trailer the kernel appends.
    // Pointers into the vector are good only until the next call with it.
    into.assign(4096 + MAX_TRAILER_SIZE, 0);
    return mach_msg(reinterpret_cast<mach_msg_header_t*>(into.data()),
                    MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, uint32_t(into.size()), port, timeoutMs,
                    MACH_PORT_NULL) == MACH_MSG_SUCCESS;
}

// The probe message named by `token`.
std::vector<uint8_t> Probe(const std::string& token, mach_port_t session) {
    auto notice = [&](uint32_t size, uint32_t count, const char* text) {
        // COPY_SEND keeps our own right to the session port, so the next probe and the final 1100
        // can still use it.
        auto m = Message(size, kSessionNoticeId, session, MACH_MSG_TYPE_COPY_SEND);
        Put32(m, 32, 40);
        Put32(m, 40, count);
        // Takes the closing NUL along but stops at the message's end: size 52 leaves 8 bytes, of
        // which "hello" uses 6.
        std::memcpy(m.data() + 44, text, std::min<size_t>(std::strlen(text) + 1, size - 44));
        return m;
    };
    if (token == "1103") {
        return notice(52, 6, "hello");
    }
    if (token == "1103long") {
        return notice(44 + 260, 260, "long");
    }
    if (token == "1103nonul") {
        auto m = notice(48, 4, "abc");
        // Overwrites the NUL as well, so all 4 counted bytes are letters.
        std::memcpy(m.data() + 44, "abcd", 4);
        return m;
    }
    if (token == "1103size") {
        // A count of 4 would end the text at 48, yet the message is 56 bytes long.
        return notice(56, 4, "abc");
    }
    if (token == "1104") {
        return Message(36, kSessionFinishedId, session, MACH_MSG_TYPE_COPY_SEND);
    }
    if (token == "1104bad") {
        return Message(40, kSessionFinishedId, session, MACH_MSG_TYPE_COPY_SEND);
    }
    // Other tokens are decimal ids sent as a bare header; one that is no number becomes id 0.
    return Message(24, std::atoi(token.c_str()), session, MACH_MSG_TYPE_COPY_SEND);
}

void RunProbe(const std::string& token, mach_port_t session) {
    auto m = Probe(token, session);
    const mach_port_t reply = NewPort();
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_local_port = reply;
    // The send-once right tells apart a receiver that drops it, which brings MACH_NOTIFY_SEND_ONCE
    // here, from one that keeps silent, which runs into the timeout.
    h->msgh_bits |= MACH_MSGH_BITS(0, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    const int32_t id = h->msgh_id;
    std::string result = "unsent";
    if (Send(m) == MACH_MSG_SUCCESS) {
        std::vector<uint8_t> got;
        result = "timeout";
        if (Receive(reply, got, 10000)) {
            const auto* r = reinterpret_cast<const mach_msg_header_t*>(got.data());
            if (r->msgh_id == MACH_NOTIFY_SEND_ONCE) {
                result = "none";
            } else if (r->msgh_id == id + 100 && r->msgh_size >= 36) {
                result = std::to_string(int32_t(Get32(got.data(), 32)));
            } else {
                result = "bad";
            }
            mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(got.data()));
        }
    }
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    Log("probe " + token + " " + result);
}

// Disposes of the request's reply right itself, by destroying the request or by moving the right
// into the reply, so main must not answer again.
void BadAttachReply(mach_msg_header_t* request, const std::string& how) {
    if (how == "drop") {
        mach_msg_destroy(request);
        return;
    }
    auto m = Message(36, request->msgh_id + 100, request->msgh_remote_port,
                     MACH_MSG_TYPE_MOVE_SEND_ONCE);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    if (how == "id") {
        h->msgh_id = 1102;
    } else if (how == "size") {
        m.resize(40);
        // resize may move the buffer, so the header pointer has to be taken again before it is
        // written through.
        h = reinterpret_cast<mach_msg_header_t*>(m.data());
        h->msgh_size = 40;
    } else if (how == "port") {
        h->msgh_local_port = NewPort();
        h->msgh_bits |= MACH_MSGH_BITS(0, MACH_MSG_TYPE_MAKE_SEND);
    } else if (how == "complex") {
        m.resize(40);
        h = reinterpret_cast<mach_msg_header_t*>(m.data());
        h->msgh_size = 40;
        h->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
        // Replaces the first NDR bytes with a count of one; the 12-byte descriptor then fills 28
        // to 39, the end of the message.
        Put32(m, 24, 1);
        const auto d = Port(NewPort(), MACH_MSG_TYPE_MAKE_SEND);
        std::memcpy(m.data() + 28, &d, sizeof d);
    } else {
        Put32(m, 32, uint32_t(std::strtol(how.c_str(), nullptr, 0)));
    }
    Send(m);
}

}  // namespace

// Reads the arguments, checks in, then serves three ports in turn from one thread until the time
// limit. An attach on the service port leads to 1100, which carries a right to sessionPort; a
// connect arriving there creates helperPort, whose messages are logged as pings. Because one
// thread does it all, nothing else is served while a probe waits for its reply. Returns 2 for bad
// arguments and 3 when the check-in fails.
int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    g_log = argv[1];
    uint64_t version = 297;
    bool ignore = false;
    int32_t answer = 0;
    int32_t connect = 0;
    std::vector<std::string> probes;
    std::string attach;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (key == "version") {
            version = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "ignore") {
            ignore = true;
        } else if (key == "answer") {
            answer = int32_t(std::strtol(value.c_str(), nullptr, 0));
        } else if (key == "connect") {
            connect = int32_t(std::strtol(value.c_str(), nullptr, 0));
        } else if (key == "attach") {
            attach = value;
        } else if (key == "probes") {
            std::istringstream list(value);
            for (std::string token; std::getline(list, token, ',');) {
                probes.push_back(token);
            }
        } else {
            return 2;
        }
    }
    mach_port_t service = MACH_PORT_NULL;
    if (bootstrap_check_in(bootstrap_port, kInstallerServiceName, &service) != KERN_SUCCESS) {
        return 3;
    }
    const mach_port_t sessionPort = NewPort();
    mach_port_t helperPort = MACH_PORT_NULL;
    std::vector<mach_port_t> kept;
    // Written after the check-in, so a test that waits for this line can look the service up at
    // once.
    Log("ready");
    // The test ends this process; the limit only keeps a forgotten one from
    // living on.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<uint8_t> in;
    while (std::chrono::steady_clock::now() < end) {
        if (Receive(service, in, 10)) {
            auto* h = reinterpret_cast<mach_msg_header_t*>(in.data());
            if (h->msgh_id == kInstallerIdentifyId) {
                Log("1002");
                if (ignore) {
                    kept.push_back(h->msgh_remote_port);
                } else {
                    Reply(h, 44, 0, version);
                }
            } else if (h->msgh_id == kInstallerAttachId && h->msgh_size == 52) {
                // Two 12-byte descriptors follow the count at 24, at 28 and 40, and end at 52, the
                // size tested above. The port name is the first field of each.
                const auto session = Get32(in.data(), 28);
                const auto command = Get32(in.data(), 40);
                // Logs 1 or 0 for whether a command port came, not its name.
                Log("1001 command " + std::to_string(command != MACH_PORT_NULL));
                if (!attach.empty()) {
                    BadAttachReply(h, attach);
                    continue;
                }
                // Answered before the probes go out, so the caller is not left in its attach call
                // while the probes wait for replies.
                Reply(h, 36, 0);
                if (command != MACH_PORT_NULL) {
                    auto ping = Message(24, 4242, command, MACH_MSG_TYPE_COPY_SEND);
                    Send(ping);
                }
                for (const auto& token : probes) {
                    RunProbe(token, session);
                }
                auto m = Message(76, kSessionAnswerId, session, MACH_MSG_TYPE_COPY_SEND);
                auto* a = reinterpret_cast<mach_msg_header_t*>(m.data());
                a->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
                // Layout of the 76 bytes: count at 24, three descriptors from 28 to 63, NDR again
                // at 64 since the first copy is overwritten here, and the answer at 72.
                Put32(m, 24, 3);
                const mach_msg_port_descriptor_t ports[3] = {
                    Port(sessionPort, MACH_MSG_TYPE_MAKE_SEND),
                    Port(NewPort(), MACH_MSG_TYPE_MAKE_SEND),
                    Port(NewPort(), MACH_MSG_TYPE_MAKE_SEND)};
                std::memcpy(m.data() + 28, ports, sizeof ports);
                std::memcpy(m.data() + 64, &NDR_record, sizeof NDR_record);
                Put32(m, 72, uint32_t(answer));
                Log(Send(m) == MACH_MSG_SUCCESS ? "1100" : "1100 unsent");
            } else {
                Log("other " + std::to_string(h->msgh_id));
                mach_msg_destroy(h);
            }
        }
        if (Receive(sessionPort, in, 10)) {
            auto* h = reinterpret_cast<mach_msg_header_t*>(in.data());
            if (h->msgh_id == kInstallerConnectId && h->msgh_size == 40) {
                Log("1050");
                // The answer right is separate from the reply right: the reply only accepts or
                // refuses, and the helper's port follows in a message of its own.
                const mach_port_t answerRight = Get32(in.data(), 28);
                Reply(h, 36, connect);
                if (connect == 0) {
                    helperPort = NewPort();
                    auto m = Message(24, 1151, answerRight, MACH_MSG_TYPE_MOVE_SEND_ONCE);
                    auto* g = reinterpret_cast<mach_msg_header_t*>(m.data());
                    g->msgh_local_port = helperPort;
                    g->msgh_bits |= MACH_MSGH_BITS(0, MACH_MSG_TYPE_MAKE_SEND);
                    Send(m);
                } else {
                    // A refusal sends no 1151, so the right is given back here.
                    mach_port_deallocate(mach_task_self(), answerRight);
                }
            } else {
                Log("session " + std::to_string(h->msgh_id));
                mach_msg_destroy(h);
            }
        }
        if (helperPort != MACH_PORT_NULL && Receive(helperPort, in, 10)) {
            auto* h = reinterpret_cast<mach_msg_header_t*>(in.data());
            Log("ping " + std::to_string(h->msgh_id));
            mach_msg_destroy(h);
        }
    }
    return 0;
}
