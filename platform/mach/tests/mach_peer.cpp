// The other end of the two-process tests. Usage: plat_mach_peer MODE ARGS.
//   echo S       look S up, send it hello (id 1) with a send right to our
//                port, then answer each request with its own bytes, rights
//                and regions; id 900 answers our descriptor count
//   destroy S    the same hello, then destroy each request unanswered
//   hold S       look S up, send hello, wait
//   rights S N   hello; after a request arrives, send S a message with N
//                send rights, then a plain one (id 11)
//   trailer S    send S a body shaped like a trailer of another sender
//   forward S T  give T a copy of our send right to S (id 600), then use it
//                ourselves (id 602)
//   checkin S    check S in and serve it: id 600 with a send or send-once
//                right is answered by id 601 through that right
//   keep S       hello, then keep each request unanswered
//   orphan S     hello; on a request, destroy our port, then answer it
//   pass S T     hello; on a request, hand its reply right to T (id 600)
//   sink S       check S in with a queue limit of 1 and never receive
// "ready" on standard output once set up; then waits to be killed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mach/mach.h"

using namespace plat;

namespace {

const mach_port_t kSelf = mach_task_self();

int FdCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n - 1;
}

void Ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

[[noreturn]] void Fail(const char* what, kern_return_t kr) {
    std::fprintf(stderr, "plat_mach_peer: %s: 0x%x\n", what, unsigned(kr));
    std::exit(2);
}

mach_port_t LookUp(const char* name) {
    mach_port_t port = MACH_PORT_NULL;
    const kern_return_t kr = bootstrap_look_up(bootstrap_port, name, &port);
    if (kr != KERN_SUCCESS) {
        Fail("look-up", kr);
    }
    return port;
}

struct Hello {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t port;
    uint32_t pid;
};

// Sends `id` to `dest` with a send right to `mine`.
void SendHello(mach_port_t dest, mach_port_t mine, mach_msg_id_t id) {
    Hello m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_remote_port = dest;
    m.header.msgh_id = id;
    m.body.msgh_descriptor_count = 1;
    m.port.name = mine;
    m.port.disposition = MACH_MSG_TYPE_MAKE_SEND;
    m.port.type = MACH_MSG_PORT_DESCRIPTOR;
    m.pid = uint32_t(::getpid());
    const kern_return_t kr =
        mach_msg(&m.header, MACH_SEND_MSG, sizeof m, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    if (kr != KERN_SUCCESS) {
        Fail("hello", kr);
    }
}

void SendPlain(mach_port_t dest, mach_msg_type_name_t disposition, mach_msg_id_t id,
               const void* body, size_t size) {
    std::vector<uint8_t> buf(sizeof(mach_msg_header_t) + size);
    mach_msg_header_t h{};
    h.msgh_bits = MACH_MSGH_BITS(disposition, 0);
    h.msgh_remote_port = dest;
    h.msgh_id = id;
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + sizeof h, body, size);
    const kern_return_t kr =
        mach_msg(reinterpret_cast<mach_msg_header_t*>(buf.data()), MACH_SEND_MSG,
                 mach_msg_size_t(buf.size()), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    if (kr != KERN_SUCCESS) {
        Fail("send", kr);
    }
}

struct Received {
    alignas(8) uint8_t buf[8192];
    mach_msg_header_t* H() { return reinterpret_cast<mach_msg_header_t*>(buf); }
};

void ReceiveOn(mach_port_t port, Received& in) {
    const kern_return_t kr =
        mach_msg(in.H(), MACH_RCV_MSG | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT), 0,
                 sizeof in.buf, port, 0, MACH_PORT_NULL);
    if (kr != KERN_SUCCESS) {
        Fail("receive", kr);
    }
}

// Sends the request back through its reply right, rights and regions with it.
void Echo(Received& in) {
    mach_msg_header_t* h = in.H();
    const mach_port_t reply = h->msgh_remote_port;
    h->msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0) | (h->msgh_bits & MACH_MSGH_BITS_COMPLEX);
    h->msgh_remote_port = reply;
    h->msgh_local_port = MACH_PORT_NULL;
    if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits)) {
        uint32_t count;
        std::memcpy(&count, in.buf + 24, 4);
        size_t at = 28;
        for (uint32_t i = 0; i < count; ++i) {
            if (in.buf[at + 11] == MACH_MSG_PORT_DESCRIPTOR) {
                mach_msg_port_descriptor_t d;
                std::memcpy(&d, in.buf + at, sizeof d);
                d.disposition = d.disposition == MACH_MSG_TYPE_PORT_SEND_ONCE
                                    ? MACH_MSG_TYPE_MOVE_SEND_ONCE
                                    : MACH_MSG_TYPE_MOVE_SEND;
                std::memcpy(in.buf + at, &d, sizeof d);
                at += sizeof d;
            } else {
                mach_msg_ool_descriptor_t d;
                std::memcpy(&d, in.buf + at, sizeof d);
                d.deallocate = 1;
                std::memcpy(in.buf + at, &d, sizeof d);
                at += sizeof d;
            }
        }
    }
    const kern_return_t kr =
        mach_msg(h, MACH_SEND_MSG, h->msgh_size, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    if (kr != KERN_SUCCESS) {
        Fail("echo", kr);
    }
}

void AnswerFdCount(Received& in) {
    const uint32_t count = uint32_t(FdCount());
    SendPlain(in.H()->msgh_remote_port, MACH_MSG_TYPE_MOVE_SEND_ONCE, 900, &count, 4);
}

[[noreturn]] void Wait(mach_port_t port) {
    for (;;) {
        Received in;
        ReceiveOn(port, in);
        mach_msg_destroy(in.H());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string mode = argv[1];
    mach_port_t mine = MACH_PORT_NULL;
    mach_port_allocate(kSelf, MACH_PORT_RIGHT_RECEIVE, &mine);

    if (mode == "echo" || mode == "destroy") {
        SendHello(LookUp(argv[2]), mine, 1);
        Ready();
        for (;;) {
            Received in;
            ReceiveOn(mine, in);
            if (in.H()->msgh_id == 900) {
                AnswerFdCount(in);
            } else if (mode == "echo") {
                Echo(in);
            } else {
                mach_msg_destroy(in.H());
            }
        }
    }
    if (mode == "keep") {
        SendHello(LookUp(argv[2]), mine, 1);
        Ready();
        std::vector<Received*> kept;
        for (;;) {
            kept.push_back(new Received);
            ReceiveOn(mine, *kept.back());
        }
    }
    if (mode == "orphan") {
        SendHello(LookUp(argv[2]), mine, 1);
        Ready();
        Received in;
        ReceiveOn(mine, in);
        const mach_port_t reply = in.H()->msgh_remote_port;
        mach_port_mod_refs(kSelf, mine, MACH_PORT_RIGHT_RECEIVE, -1);
        const uint32_t pid = uint32_t(::getpid());
        SendPlain(reply, MACH_MSG_TYPE_MOVE_SEND_ONCE, 501, &pid, 4);
        for (;;) {
            ::pause();
        }
    }
    if (mode == "pass" && argc > 3) {
        const mach_port_t third = LookUp(argv[3]);
        SendHello(LookUp(argv[2]), mine, 1);
        Ready();
        Received in;
        ReceiveOn(mine, in);
        Hello m{};
        m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
        m.header.msgh_remote_port = third;
        m.header.msgh_id = 600;
        m.body.msgh_descriptor_count = 1;
        m.port.name = in.H()->msgh_remote_port;
        m.port.disposition = MACH_MSG_TYPE_MOVE_SEND_ONCE;
        m.port.type = MACH_MSG_PORT_DESCRIPTOR;
        const kern_return_t kr =
            mach_msg(&m.header, MACH_SEND_MSG, sizeof m, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
        if (kr != KERN_SUCCESS) {
            Fail("pass", kr);
        }
        Wait(mine);
    }
    if (mode == "hold") {
        SendHello(LookUp(argv[2]), mine, 1);
        Ready();
        Wait(mine);
    }
    if (mode == "rights" && argc > 3) {
        const mach_port_t service = LookUp(argv[2]);
        SendHello(service, mine, 1);
        Ready();
        Received go;
        ReceiveOn(mine, go);
        const int n = std::atoi(argv[3]);
        std::vector<uint8_t> buf(28 + 12 * size_t(n));
        mach_msg_header_t h{};
        h.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
        h.msgh_remote_port = service;
        h.msgh_id = 10;
        std::memcpy(buf.data(), &h, sizeof h);
        std::memcpy(buf.data() + 24, &n, 4);
        for (int i = 0; i < n; ++i) {
            mach_port_t p = MACH_PORT_NULL;
            mach_port_allocate(kSelf, MACH_PORT_RIGHT_RECEIVE, &p);
            mach_msg_port_descriptor_t d{};
            d.name = p;
            d.disposition = MACH_MSG_TYPE_MAKE_SEND;
            d.type = MACH_MSG_PORT_DESCRIPTOR;
            std::memcpy(buf.data() + 28 + 12 * size_t(i), &d, sizeof d);
        }
        kern_return_t kr =
            mach_msg(reinterpret_cast<mach_msg_header_t*>(buf.data()), MACH_SEND_MSG,
                     mach_msg_size_t(buf.size()), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
        if (kr != KERN_SUCCESS) {
            Fail("rights", kr);
        }
        const uint32_t word = 11;
        SendPlain(service, MACH_MSG_TYPE_COPY_SEND, 11, &word, 4);
        Wait(mine);
    }
    if (mode == "trailer") {
        mach_msg_audit_trailer_t fake{};
        fake.msgh_trailer_size = sizeof fake;
        fake.msgh_audit.val[5] = 1;
        SendPlain(LookUp(argv[2]), MACH_MSG_TYPE_COPY_SEND, 20, &fake, sizeof fake);
        Ready();
        Wait(mine);
    }
    if (mode == "forward" && argc > 3) {
        const mach_port_t service = LookUp(argv[2]);
        const mach_port_t third = LookUp(argv[3]);
        Hello m{};
        m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
        m.header.msgh_remote_port = third;
        m.header.msgh_id = 600;
        m.body.msgh_descriptor_count = 1;
        m.port.name = service;
        m.port.disposition = MACH_MSG_TYPE_COPY_SEND;
        m.port.type = MACH_MSG_PORT_DESCRIPTOR;
        m.pid = uint32_t(::getpid());
        kern_return_t kr =
            mach_msg(&m.header, MACH_SEND_MSG, sizeof m, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
        if (kr != KERN_SUCCESS) {
            Fail("forward", kr);
        }
        // Let the third process use the right first.
        ::usleep(200 * 1000);
        const uint32_t pid = uint32_t(::getpid());
        SendPlain(service, MACH_MSG_TYPE_COPY_SEND, 602, &pid, 4);
        Ready();
        Wait(mine);
    }
    if (mode == "burst" && argc > 3) {
        // Numbered messages, then gone at once: the last ones are still in
        // the socket when it hangs up.
        const mach_port_t service = LookUp(argv[2]);
        const uint32_t n = uint32_t(std::atoi(argv[3]));
        for (uint32_t i = 0; i < n; ++i) {
            SendPlain(service, MACH_MSG_TYPE_COPY_SEND, 700, &i, 4);
        }
        return 0;
    }
    if (mode == "sink") {
        mach_port_t service = MACH_PORT_NULL;
        const kern_return_t kr = bootstrap_check_in(bootstrap_port, argv[2], &service);
        if (kr != KERN_SUCCESS) {
            Fail("check-in", kr);
        }
        mach_port_limits_t limits{1};
        mach_port_set_attributes(kSelf, service, MACH_PORT_LIMITS_INFO,
                                 reinterpret_cast<mach_port_info_t>(&limits),
                                 MACH_PORT_LIMITS_INFO_COUNT);
        Ready();
        for (;;) {
            ::pause();
        }
    }
    if (mode == "checkin") {
        mach_port_t service = MACH_PORT_NULL;
        const kern_return_t kr = bootstrap_check_in(bootstrap_port, argv[2], &service);
        if (kr != KERN_SUCCESS) {
            Fail("check-in", kr);
        }
        Ready();
        for (;;) {
            Received in;
            ReceiveOn(service, in);
            mach_msg_port_descriptor_t d;
            std::memcpy(&d, in.buf + 28, sizeof d);
            if (in.H()->msgh_id == 600 && MACH_PORT_VALID(d.name)) {
                const uint32_t pid = uint32_t(::getpid());
                SendPlain(d.name,
                          d.disposition == MACH_MSG_TYPE_PORT_SEND_ONCE
                              ? MACH_MSG_TYPE_MOVE_SEND_ONCE
                              : MACH_MSG_TYPE_COPY_SEND,
                          601, &pid, 4);
                continue;  // the right went with the answer
            }
            mach_msg_destroy(in.H());
        }
    }
    return 2;
}
