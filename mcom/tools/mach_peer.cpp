// The other process of the two-process server tests and of the benchmark.
//
//   mcom_mach_peer echo NAME       serves NAME with a ::mach::Server: each
//                                  request 1000 is answered (id 1100) with
//                                  its sender's pid and euid, then its body
//                                  with every right and region moved back;
//                                  request 1999 is answered with the
//                                  process's descriptor counts at the first
//                                  request and now, and ends the process.
//   mcom_mach_peer direct NAME     the same answers from a receive loop
//                                  without the server.
//   mcom_mach_peer forwarded NAME  receives one message on NAME carrying a
//                                  send right, asks that port once and
//                                  exits 0 when the pid in the answer is
//                                  its own.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mach/mach.h"
#include "mcom/dispatch.h"
#include "mcom/mach_server.h"
#include "mcom/tools/mach_messages.h"

namespace {

using namespace plat;

constexpr mach_msg_id_t kEcho = 1000;
constexpr mach_msg_id_t kQuit = 1999;
constexpr mach_msg_id_t kAnswer = 100;

int CountFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return -1;
    }
    int n = 0;
    while (readdir(dir)) {
        ++n;
    }
    closedir(dir);
    return n;
}

template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

// The answer to `request`, taking its rights and regions out of it; empty
// when the request is not of the echo shape.
std::vector<uint8_t> EchoOf(::mach::MessageBuffer& request, mach_port_t reply,
                            const std::vector<uint32_t>& extra) {
    auto* h = request.Header();
    auto* bytes = reinterpret_cast<uint8_t*>(h);
    const uint32_t size = h->msgh_size;
    std::vector<uint8_t> out(sizeof(mach_msg_header_t));
    auto* answer = reinterpret_cast<mach_msg_header_t*>(out.data());
    answer->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    answer->msgh_remote_port = reply;
    answer->msgh_id = h->msgh_id + kAnswer;
    uint32_t at = sizeof(mach_msg_header_t);
    if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits)) {
        mach_msg_body_t body{};
        if (at + sizeof body > size) {
            return {};
        }
        std::memcpy(&body, bytes + at, sizeof body);
        at += sizeof body;
        Append(out, body);
        for (uint32_t i = 0; i < body.msgh_descriptor_count; ++i) {
            mach_msg_type_descriptor_t kind{};
            if (at + sizeof kind > size) {
                return {};
            }
            std::memcpy(&kind, bytes + at, sizeof kind);
            if (kind.type == MACH_MSG_PORT_DESCRIPTOR) {
                mach_msg_port_descriptor_t d{};
                std::memcpy(&d, bytes + at, sizeof d);
                Append(out, d);  // the right as received goes back as it came
                d.name = MACH_PORT_NULL;
                std::memcpy(bytes + at, &d, sizeof d);
                at += sizeof d;
            } else if (kind.type == MACH_MSG_OOL_DESCRIPTOR) {
                mach_msg_ool_descriptor_t d{};
                std::memcpy(&d, bytes + at, sizeof d);
                d.deallocate = true;
                d.copy = MACH_MSG_VIRTUAL_COPY;
                Append(out, d);
                d.address = nullptr;
                d.size = 0;
                std::memcpy(bytes + at, &d, sizeof d);
                at += sizeof d;
            } else {
                return {};
            }
        }
        answer = reinterpret_cast<mach_msg_header_t*>(out.data());
        answer->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
    }
    const audit_token_t token = request.AuditToken();
    Append(out, token.val[5]);
    Append(out, token.val[1]);
    for (uint32_t v : extra) {
        Append(out, v);
    }
    if (at < size) {
        out.insert(out.end(), bytes + at, bytes + size);
    }
    reinterpret_cast<mach_msg_header_t*>(out.data())->msgh_size = uint32_t(out.size());
    return out;
}

// Answers one request; true when it was the last (quit).
bool Answer(::mach::MessageBuffer& m, int& firstFds) {
    const int32_t id = m.GetId();
    if (id != kEcho && id != kQuit) {
        return false;
    }
    if (firstFds < 0) {
        firstFds = CountFds();
    }
    auto reply = m.TakeReplyPort();
    if (!reply) {
        return id == kQuit;
    }
    std::vector<uint32_t> extra;
    if (id == kQuit) {
        extra = {uint32_t(firstFds), uint32_t(CountFds())};
    }
    ::mach::SendOnceRight to = std::move(*reply);
    auto out = EchoOf(m, to.Get(), extra);
    if (!out.empty()) {
        to.Release();
        auto* h = reinterpret_cast<mach_msg_header_t*>(out.data());
        if (::mach::testing::Send(h, uint32_t(out.size())) != MACH_MSG_SUCCESS) {
            mach_msg_destroy(h);
        }
    }
    return id == kQuit;
}

int CheckIn(const char* name, ::mach::ReceiveRight& right) {
    mach_port_t port = MACH_PORT_NULL;
    const kern_return_t kr = bootstrap_check_in(bootstrap_port, name, &port);
    if (kr != KERN_SUCCESS) {
        std::fprintf(stderr, "check-in of %s: %s\n", name, mach_error_string(kr));
        return 2;
    }
    right = ::mach::ReceiveRight(port);
    return 0;
}

int Echo(const char* name) {
    ::mach::ReceiveRight right;
    if (int rc = CheckIn(name, right)) {
        return rc;
    }
    mcom::dispatch::Semaphore quit(0);
    int firstFds = -1;
    {
        ::mach::Server server(right, ::mach::Server::GlobalQueue{});
        server.RegisterHandler({512, [&](::mach::MessageBuffer& m) {
                                    if (Answer(m, firstFds)) {
                                        quit.Signal();
                                    }
                                    return m.GetId() == kEcho || m.GetId() == kQuit;
                                }});
        server.Resume();
        quit.Wait(DISPATCH_TIME_FOREVER);
    }
    return 0;
}

// The same answers from a plain receive loop, no server: what the
// benchmark sets the server's cost against.
int Direct(const char* name) {
    ::mach::ReceiveRight right;
    if (int rc = CheckIn(name, right)) {
        return rc;
    }
    pollfd ready{plat::mach::PortReadyFd(right.Get()), POLLIN, 0};
    int firstFds = -1;
    for (;;) {
        if (poll(&ready, 1, -1) < 0) {
            return 1;
        }
        auto m = ::mach::MessageBuffer::Receive(right, 512);
        if (m && Answer(*m, firstFds)) {
            return 0;
        }
    }
}

int Forwarded(const char* name) {
    mach_port_t port = MACH_PORT_NULL;
    if (bootstrap_check_in(bootstrap_port, name, &port) != KERN_SUCCESS) {
        return 2;
    }
    ::mach::ReceiveRight right(port);
    std::vector<uint8_t> got;
    if (::mach::testing::Receive(right.Get(), got, 256, 20'000) != MACH_MSG_SUCCESS) {
        return 3;
    }
    mach_msg_port_descriptor_t d{};
    std::memcpy(&d, got.data() + sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t), sizeof d);
    ::mach::SendRight server(d.name);
    ::mach::ReceiveRight answers(::mach::testing::NewReceiveRight());
    auto request = ::mach::testing::SimpleMessage(server.Get(), answers.Get(), kEcho, 32);
    if (::mach::testing::Send(request.data(), 32) != MACH_MSG_SUCCESS ||
        ::mach::testing::Receive(answers.Get(), got, 256, 20'000) != MACH_MSG_SUCCESS) {
        return 4;
    }
    uint32_t pid = 0;
    std::memcpy(&pid, got.data() + sizeof(mach_msg_header_t), sizeof pid);
    std::printf("answered pid %u, own pid %d\n", pid, int(getpid()));
    return pid_t(pid) == getpid() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "echo") == 0) {
        return Echo(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "direct") == 0) {
        return Direct(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "forwarded") == 0) {
        return Forwarded(argv[2]);
    }
    std::fprintf(stderr, "usage: mcom_mach_peer echo|direct|forwarded NAME\n");
    return 2;
}
