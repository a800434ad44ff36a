// The disk model as the application builds it from a running helper's
// state, for the tests: signed as the application, it takes the helper's
// port from an `lkctl hand-off NAME`, registers a delegate, waits for the
// idle state and decodes its blob with the application's own code.
//
//   model_blob_probe NAME
//
// Prints one line per disk,
//   disk LEFTBSD leftSize leftSizeMin leftSizeMax leftUsed CSDeadweightSize
//        rightBSD rightSize rightUsed diskSize
// after a line "blob N" with the blob's length. Exits 0, 1 on a failure
// (its reason on standard error).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/lk_disk.h"
#include "helper/tools/app_client.h"
#include "mach/mach.h"

namespace {

using namespace plat;

int Fail(const std::string& why) {
    std::fprintf(stderr, "model_blob_probe: %s\n", why.c_str());
    return 1;
}

// The send right an `lkctl hand-off` answers with in the reply's port field.
mach_port_name_t PortFrom(const char* name) {
    mach_port_t service = MACH_PORT_NULL;
    if (bootstrap_look_up(bootstrap_port, name, &service) != KERN_SUCCESS) {
        return MACH_PORT_NULL;
    }
    mach_port_name_t reply = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply) != KERN_SUCCESS) {
        return MACH_PORT_NULL;
    }
    mach_msg_header_t ask{};
    ask.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    ask.msgh_size = sizeof ask;
    ask.msgh_remote_port = service;
    ask.msgh_local_port = reply;
    ask.msgh_id = 1;
    mach_port_name_t helper = MACH_PORT_NULL;
    if (mach_msg(&ask, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof ask, 0, MACH_PORT_NULL, 10'000,
                 MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
        alignas(8) uint8_t buffer[256 + sizeof(mach_msg_audit_trailer_t)] = {};
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
        if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, reply, 10'000,
                     MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
            if (MACH_MSGH_BITS_REMOTE(h->msgh_bits) == MACH_MSG_TYPE_PORT_SEND) {
                helper = h->msgh_remote_port;
                h->msgh_remote_port = MACH_PORT_NULL;
            }
            mach_msg_destroy(h);
        }
    }
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    return helper;
}

std::string Text(const app::LkText& t) {
    return t ? *t : "(none)";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: model_blob_probe NAME\n", stderr);
        return 2;
    }
    const mach_port_name_t helper = PortFrom(argv[1]);
    if (helper == MACH_PORT_NULL) {
        return Fail(std::string("no helper port from ") + argv[1]);
    }
    app_client::Application client(helper);
    client.setTimeout(120'000);
    app_client::Delegate delegate;
    const int32_t registered = client.setDelegate(delegate.port());
    if (registered != 0) {
        return Fail("the helper refused the delegate: " + std::to_string(registered));
    }
    // Every state event goes through the snapshot as the client hands it
    // over; the idle one decodes the blob.
    app::LkHelperSnapshot snapshot;
    size_t seen = 0;
    const bool idle = delegate.waitFor(
        [&](const std::vector<app_client::Event>& events) {
            for (; seen < events.size(); ++seen) {
                if (events[seen].id == 100) {
                    snapshot =
                        app::decodeStateEvent(snapshot, events[seen].value, events[seen].region);
                }
            }
            return snapshot.state == 1;
        },
        600);
    if (!idle) {
        return Fail("the helper did not become idle");
    }
    std::printf("blob %zu\n", snapshot.stateData->size());
    for (const auto& d : *snapshot.disks) {
        std::printf("disk %s %llu %llu %llu %llu %llu %s %llu %llu %llu\n",
                    Text(d->leftBSDName()).c_str(), (unsigned long long)d->leftSize(),
                    (unsigned long long)d->leftSizeMin(), (unsigned long long)d->leftSizeMax(),
                    (unsigned long long)d->leftUsed(), (unsigned long long)d->CSDeadweightSize(),
                    Text(d->rightBSDName()).c_str(), (unsigned long long)d->rightSize(),
                    (unsigned long long)d->rightUsed(), (unsigned long long)d->diskSize());
    }
    std::fflush(stdout);
    return 0;
}
