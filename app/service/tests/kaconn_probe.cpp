// The application's side of the user-center connection as its own process:
// takes the helper's command port from an `lkctl hand-off NAME`, attaches
// to the helper as the application does, then asks through the shared
// connection. Usage: kaconn-probe HANDOFF_NAME [--again FILE]
//
// Standard output, one line each: "attached: yes|no", "signed in: yes|no",
// then for the sign-on link, the sign-on token and the messaging token
// "<request>: <n> bytes" or "<request>: error <domain> <code>", and for the
// update "update: <version>" or "update: none" or the error. Never the
// texts themselves: they are credentials. With --again it then prints
// "waiting", waits for FILE and asks until it is signed in again (at most a
// minute): "signed in again: yes|no".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "app/lk_helper_client.h"
#include "app/service/ka_server_connection.h"
#include "app/service/tests/kaconn_test_util.h"
#include "dispatch/dispatch.h"
#include "mach/mach.h"

namespace {

using namespace plat;

mach_port_name_t PortFrom(const std::string& name) {
    mach_port_t service = MACH_PORT_NULL;
    if (bootstrap_look_up(bootstrap_port, name.c_str(), &service) != KERN_SUCCESS) {
        return MACH_PORT_NULL;
    }
    mach_port_name_t reply = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply) != KERN_SUCCESS) {
        return MACH_PORT_NULL;
    }
    mach_msg_header_t ask{};
    ask.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    ask.msgh_size = sizeof ask;
    ask.msgh_remote_port = service;
    ask.msgh_local_port = reply;
    ask.msgh_id = 1;
    alignas(8) uint8_t buffer[256 + sizeof(mach_msg_audit_trailer_t)] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    std::memcpy(h, &ask, sizeof ask);
    const kern_return_t kr = mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT,
                                      sizeof ask, sizeof buffer, reply, 10'000, MACH_PORT_NULL);
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    if (kr != MACH_MSG_SUCCESS) {
        return MACH_PORT_NULL;
    }
    const mach_port_name_t helper = h->msgh_remote_port;
    const bool ok =
        MACH_PORT_VALID(helper) && MACH_MSGH_BITS_REMOTE(h->msgh_bits) == MACH_MSG_TYPE_PORT_SEND;
    if (ok) {
        h->msgh_remote_port = MACH_PORT_NULL;
    }
    mach_msg_destroy(h);
    return ok ? helper : MACH_PORT_NULL;
}

// Request 108 on the helper's port as a raw exchange: "port" when the
// answer moves a send right (dropped again), else "code N" of a 28-byte
// answer, or "failed N" for the exchange's own code.
std::string AskServicePort(mach_port_name_t helper) {
    mach_port_name_t reply = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply);
    alignas(8) uint8_t buffer[128 + sizeof(mach_msg_audit_trailer_t)] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    h->msgh_size = sizeof(mach_msg_header_t);
    h->msgh_remote_port = helper;
    h->msgh_local_port = reply;
    h->msgh_id = 108;
    const kern_return_t kr =
        mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, sizeof(mach_msg_header_t),
                 sizeof buffer, reply, 10'000, MACH_PORT_NULL);
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    if (kr != MACH_MSG_SUCCESS) {
        return "failed " + std::to_string(kr);
    }
    std::string out;
    if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) && h->msgh_size == 40) {
        mach_msg_port_descriptor_t d;
        std::memcpy(&d, buffer + 28, sizeof d);
        out = MACH_PORT_VALID(d.name) && d.disposition == MACH_MSG_TYPE_PORT_SEND ? "port"
                                                                                  : "bad port";
    } else {
        int32_t code = 0;
        std::memcpy(&code, buffer + 24, sizeof code);
        out = "code " + std::to_string(code);
    }
    mach_msg_destroy(h);
    return out;
}

void Print(const char* what, const app::kaconn_test::Outcome& o) {
    using app::kaconn_test::Outcome;
    switch (o.kind) {
        case Outcome::kText:
            std::printf("%s: %zu bytes\n", what, o.text.size());
            break;
        case Outcome::kError:
            std::printf("%s: error %s %lld\n", what, o.domain.c_str(), (long long)o.code);
            break;
        case Outcome::kUpdate:
            std::printf("%s: present\n", what);
            break;
        default:
            std::printf("%s: none\n", what);
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool again = argc == 4 && std::string(argv[2]) == "--again";
    if (argc != 2 && !again) {
        std::fputs("usage: kaconn-probe HANDOFF_NAME [--again FILE]\n", stderr);
        return 2;
    }
    const mach_port_name_t helper = PortFrom(argv[1]);
    std::printf("108: %s\n", AskServicePort(helper).c_str());
    auto client = MACH_PORT_VALID(helper) ? app::LkHelperClient::initWithPort(helper) : nullptr;
    std::printf("attached: %s\n", client ? "yes" : "no");
    app::KaServerConnection& c = app::KaServerConnection::shared();
    std::printf("signed in: %s\n", c.isSignedIn() ? "yes" : "no");
    using namespace app::kaconn_test;
    Print("sso link", SsoLink(c));
    Print("sso token", SsoToken(c));
    Print("messaging token", MessagingToken(c, "app_0123456789abcdef01234567"));
    Print("update", UpdateInformation(c, false, "en"));
    if (again) {
        // The test ends the service and starts another, then makes FILE.
        std::printf("waiting\n");
        std::fflush(stdout);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::access(argv[3], F_OK) != 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The old right is dead: only a new one from the helper can answer.
        bool signedIn = false;
        while (!(signedIn = c.isSignedIn()) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("signed in again: %s\n", signedIn ? "yes" : "no");
    }
    std::fflush(stdout);
    return 0;
}
