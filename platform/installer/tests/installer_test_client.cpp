// The other side of the installer service tests: a helper or an
// application as the service sees them, printing one "WHAT CODE" line per
// step on standard output.
//
//   installer_test_client [helper]        registers a command port (1001),
//                                         waits for the attach result, then
//                                         answers every request on the
//                                         command port with its pid; run
//                                         without arguments it is the
//                                         installed helper
//   installer_test_client helper-twice    registers the same command port
//                                         twice, then serves it
//   installer_test_client application     attaches without a command port,
//                                         waits for the result, asks for the
//                                         helper's port (1050) whatever the
//                                         result, and sends one request
//                                         through the port it gets
//   installer_test_client probe           the same, sending wrong requests
//                                         to its session port first
//   installer_test_client application-later
//                                         the same, asking for the port
//                                         only once SIGUSR1 came
//   installer_test_client helper-leaving  registers, then gives up its
//                                         command port and stays: a helper
//                                         on its way out
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "installer/installer_messages.h"
#include "mach/mach.h"

namespace {

using namespace plat;
using namespace plat::installer;

constexpr mach_msg_id_t kPing = 500;
constexpr mach_msg_timeout_t kWaitMs = 30000;

void Print(const char* what, long long value) {
    std::printf("%s %lld\n", what, value);
    std::fflush(stdout);
}

mach_port_t NewPort() {
    mach_port_t name = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
    return name;
}

struct Received {
    uint8_t bytes[512];
    const mach_msg_header_t& header() const {
        return *reinterpret_cast<const mach_msg_header_t*>(bytes);
    }
    template <typename T>
    T At(size_t offset) const {
        T v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    }
};

mach_msg_return_t ReceiveOn(mach_port_t port, Received& in, mach_msg_timeout_t ms) {
    std::memset(in.bytes, 0, sizeof in.bytes);
    return mach_msg(reinterpret_cast<mach_msg_header_t*>(in.bytes),
                    MACH_RCV_MSG | (ms ? MACH_RCV_TIMEOUT : 0), 0, sizeof in.bytes, port, ms,
                    MACH_PORT_NULL);
}

// Sends `request` and takes its reply on a fresh port; the reply's code, or
// the send or receive failure.
int32_t Call(void* request, mach_msg_size_t size, mach_msg_id_t expect) {
    auto* h = static_cast<mach_msg_header_t*>(request);
    const mach_port_t reply = NewPort();
    h->msgh_bits |= MACH_MSGH_BITS(0, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    h->msgh_local_port = reply;
    mach_msg_return_t mr = mach_msg(h, MACH_SEND_MSG | MACH_SEND_TIMEOUT, size, 0, MACH_PORT_NULL,
                                    kWaitMs, MACH_PORT_NULL);
    if (mr != MACH_MSG_SUCCESS) {
        return mr;
    }
    Received in;
    mr = ReceiveOn(reply, in, kWaitMs);
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    if (mr != MACH_MSG_SUCCESS) {
        return mr;
    }
    if (in.header().msgh_id != expect || in.header().msgh_size != kCodeReplySize) {
        return MIG_REPLY_MISMATCH;
    }
    return in.At<int32_t>(32);
}

int32_t Attach(mach_port_t service, mach_port_t session, mach_port_t command) {
    AttachRequest m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_remote_port = service;
    m.header.msgh_id = kAttach;
    m.body.msgh_descriptor_count = 2;
    m.session.name = session;
    m.session.disposition = MACH_MSG_TYPE_MAKE_SEND;
    m.session.type = MACH_MSG_PORT_DESCRIPTOR;
    m.command.name = command;
    m.command.disposition = MACH_MSG_TYPE_MAKE_SEND;
    m.command.type = MACH_MSG_PORT_DESCRIPTOR;
    return Call(&m, sizeof m, kAttach + kReplyOffset);
}

// The attach result on `session`: prints its code; the service's session
// port (its first right), or null.
mach_port_t AttachResultOn(mach_port_t session) {
    Received in;
    mach_msg_return_t mr = ReceiveOn(session, in, kWaitMs);
    // The service's questions for a helper package: this client has none.
    while (mr == MACH_MSG_SUCCESS &&
           (in.header().msgh_id == kPackageDigest || in.header().msgh_id == kPackage)) {
        CodeReply answer{};
        answer.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
        answer.header.msgh_size = sizeof answer;
        answer.header.msgh_remote_port = in.header().msgh_remote_port;
        answer.header.msgh_id = in.header().msgh_id + kReplyOffset;
        answer.ndr = NDR_record;
        answer.code = 0xC002;  // no such key
        mach_msg(&answer.header, MACH_SEND_MSG, sizeof answer, 0, MACH_PORT_NULL, 0,
                 MACH_PORT_NULL);
        mr = ReceiveOn(session, in, kWaitMs);
    }
    if (mr != MACH_MSG_SUCCESS) {
        Print("1100", mr);
        return MACH_PORT_NULL;
    }
    if (in.header().msgh_id != kAttachResult || in.header().msgh_size != kAttachResultSize ||
        in.At<uint32_t>(24) != 3) {
        Print("1100", MIG_TYPE_ERROR);
        return MACH_PORT_NULL;
    }
    Print("1100", in.At<int32_t>(72));
    return in.At<mach_port_t>(28);
}

// Registered, then its port gone while the process stays, until killed.
int LeavingHelper(mach_port_t service) {
    const mach_port_t command = NewPort();
    Print("pid", ::getpid());
    const mach_port_t session = NewPort();
    const int32_t code = Attach(service, session, command);
    Print("1101", code);
    if (code != 0) {
        return 0;
    }
    AttachResultOn(session);
    mach_port_mod_refs(mach_task_self(), command, MACH_PORT_RIGHT_RECEIVE, -1);
    Print("left", 0);
    for (;;) {
        ::pause();
    }
}

int Helper(mach_port_t service, int registrations) {
    const mach_port_t command = NewPort();
    Print("pid", ::getpid());
    for (int i = 0; i < registrations; ++i) {
        const mach_port_t session = NewPort();
        const int32_t code = Attach(service, session, command);
        Print("1101", code);
        if (code != 0) {
            return 0;
        }
        AttachResultOn(session);
    }
    for (;;) {
        Received in;
        if (ReceiveOn(command, in, 0) != MACH_MSG_SUCCESS) {
            return 1;
        }
        if (!MACH_PORT_VALID(in.header().msgh_remote_port)) {
            continue;
        }
        CodeReply reply{};
        reply.header.msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(in.header().msgh_bits), 0);
        reply.header.msgh_remote_port = in.header().msgh_remote_port;
        reply.header.msgh_id = in.header().msgh_id + kReplyOffset;
        reply.ndr = NDR_record;
        reply.code = ::getpid();
        mach_msg(&reply.header, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    }
}

// Wrong requests on the session port first: a connect carrying a send
// right, one not marked complex, an update install and an unknown id; each
// code printed as "bad<N>".
void Probe(mach_port_t installer, mach_port_t spare) {
    ConnectRequest m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_remote_port = installer;
    m.header.msgh_id = kConnect;
    m.body.msgh_descriptor_count = 1;
    m.reply.name = spare;
    m.reply.disposition = MACH_MSG_TYPE_MAKE_SEND;
    m.reply.type = MACH_MSG_PORT_DESCRIPTOR;
    Print("bad1", Call(&m, sizeof m, kConnect + kReplyOffset));
    ConnectRequest flat{};
    flat.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    flat.header.msgh_remote_port = installer;
    flat.header.msgh_id = kConnect;
    Print("bad2", Call(&flat, sizeof flat, kConnect + kReplyOffset));
    mach_msg_header_t other{};
    other.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    other.msgh_remote_port = installer;
    other.msgh_id = kInstallUpdate;
    Print("bad3", Call(&other, sizeof other, kInstallUpdate + kReplyOffset));
    other.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    other.msgh_id = 1077;
    Print("bad4", Call(&other, sizeof other, 1077 + kReplyOffset));
}

int Application(mach_port_t service, bool probe, bool later) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (later) {
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
    }
    const mach_port_t session = NewPort();
    const int32_t code = Attach(service, session, MACH_PORT_NULL);
    Print("1101", code);
    if (code != 0) {
        return 0;
    }
    const mach_port_t installer = AttachResultOn(session);
    if (!MACH_PORT_VALID(installer)) {
        return 0;
    }
    const mach_port_t answer = NewPort();
    if (probe) {
        Probe(installer, answer);
    }
    if (later) {
        int signal = 0;
        sigwait(&usr1, &signal);
    }
    ConnectRequest m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_remote_port = installer;
    m.header.msgh_id = kConnect;
    m.body.msgh_descriptor_count = 1;
    m.reply.name = answer;
    m.reply.disposition = MACH_MSG_TYPE_MAKE_SEND_ONCE;
    m.reply.type = MACH_MSG_PORT_DESCRIPTOR;
    const int32_t connect = Call(&m, sizeof m, kConnect + kReplyOffset);
    Print("1150", connect);
    if (connect != 0) {
        return 0;
    }
    Received in;
    const mach_msg_return_t mr = ReceiveOn(answer, in, kWaitMs);
    if (mr != MACH_MSG_SUCCESS) {
        Print("port", mr);
        return 0;
    }
    // The right sent as the reply port arrives in the remote field.
    const mach_port_t helper = in.header().msgh_remote_port;
    Print("port", in.header().msgh_id);
    mach_msg_header_t ping{};
    ping.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    ping.msgh_remote_port = helper;
    ping.msgh_id = kPing;
    Print("helper", Call(&ping, sizeof ping, kPing + kReplyOffset));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "helper";
    mach_port_t service = MACH_PORT_NULL;
    const kern_return_t kr = bootstrap_look_up(bootstrap_port, kServiceName, &service);
    if (kr != KERN_SUCCESS) {
        Print("lookup", kr);
        return 2;
    }
    if (mode == "helper") {
        return Helper(service, 1);
    }
    if (mode == "helper-twice") {
        return Helper(service, 2);
    }
    if (mode == "helper-leaving") {
        return LeavingHelper(service);
    }
    if (mode == "application") {
        return Application(service, false, false);
    }
    if (mode == "application-later") {
        return Application(service, false, true);
    }
    if (mode == "probe") {
        return Application(service, true, false);
    }
    std::fprintf(stderr, "installer_test_client: unknown mode %s\n", mode.c_str());
    return 2;
}
