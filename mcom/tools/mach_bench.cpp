// Round trips and region throughput of the Mach stand-in between two
// processes (a ::mach::Server in mcom_mach_peer answering), against a
// socketpair ping-pong of the same sizes with a forked child, in one run.
//
//   mcom_mach_bench PEER [TRIPS] [REGIONS]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mach/mach.h"
#include "mcom/mach_server.h"
#include "mcom/tools/mach_messages.h"
#include "simmac/owned_temp_dir.h"

extern char** environ;

namespace {

using namespace plat;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRegion = 1 << 20;
constexpr mach_msg_id_t kEcho = 1000;
constexpr mach_msg_id_t kQuit = 1999;

uint32_t SizeOf(int i) {
    return 28 + 4 * uint32_t(i % 18);
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The children: one echoes each packet, the other each region, answered
// whole as the Mach peer answers, until the socket closes.
[[noreturn]] void EchoPackets(int fd) {
    std::vector<uint8_t> buf(256);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), 248, 0);
        // The peer answers with 8 bytes more (the sender's pid and euid).
        if (n <= 0 || send(fd, buf.data(), size_t(n) + 8, 0) != n + 8) {
            _exit(0);
        }
    }
}

[[noreturn]] void EchoRegions(int fd) {
    std::vector<uint8_t> buf(kRegion);
    while (ReadAll(fd, buf.data(), kRegion) && WriteAll(fd, buf.data(), kRegion)) {
    }
    _exit(0);
}

struct Rates {
    double trips = 0;  // round trips per second
    double mb = 0;     // region MB per second, out and back
};

// Times `trips` round trips and `regions` region trips against a peer
// started in `mode`; false on a failure, said on stderr.
bool MeasureMach(char* peerPath, const char* mode, int trips, int regions, Rates& rates) {
    const std::string name = std::string("com.bench.") + mode + "." + std::to_string(getpid());
    char* peerArgv[] = {peerPath, const_cast<char*>(mode), const_cast<char*>(name.c_str()),
                        nullptr};
    pid_t peer = -1;
    if (posix_spawn(&peer, peerPath, nullptr, nullptr, peerArgv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", peerPath);
        return false;
    }
    mach_port_t server = MACH_PORT_NULL;
    for (int i = 0;
         i < 4000 && bootstrap_look_up(bootstrap_port, name.c_str(), &server) != KERN_SUCCESS;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (server == MACH_PORT_NULL) {
        std::fprintf(stderr, "the %s peer did not check in\n", mode);
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
        return false;
    }
    ::mach::SendRight serverRight(server);
    ::mach::ReceiveRight answersRight(::mach::testing::NewReceiveRight());
    const mach_port_t answers = answersRight.Get();
    std::vector<uint8_t> buf(4096);
    auto roundTrip = [&](const std::vector<uint8_t>& request) {
        std::memcpy(buf.data(), request.data(), request.size());
        auto* h = reinterpret_cast<mach_msg_header_t*>(buf.data());
        return mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT,
                        uint32_t(request.size()), uint32_t(buf.size()), answers, 20'000,
                        MACH_PORT_NULL);
    };
    std::vector<std::vector<uint8_t>> requests;
    for (int i = 0; i < 18; ++i) {
        requests.push_back(::mach::testing::SimpleMessage(server, answers, kEcho, SizeOf(i)));
    }
    bool ok = roundTrip(requests[0]) == MACH_MSG_SUCCESS;  // sets the link up
    auto start = Clock::now();
    for (int i = 0; ok && i < trips; ++i) {
        ok = roundTrip(requests[size_t(i % 18)]) == MACH_MSG_SUCCESS;
    }
    rates.trips = trips / Seconds(start);

    std::vector<uint8_t> region(kRegion);
    for (uint32_t i = 0; i < kRegion; ++i) {
        region[i] = uint8_t(i * 7);
    }
    struct Complex {
        mach_msg_header_t header;
        mach_msg_body_t body;
        mach_msg_ool_descriptor_t d;
    } c{};
    c.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                         MACH_MSGH_BITS_COMPLEX;
    c.header.msgh_size = sizeof c;
    c.header.msgh_remote_port = server;
    c.header.msgh_local_port = answers;
    c.header.msgh_id = kEcho;
    c.body.msgh_descriptor_count = 1;
    c.d.address = region.data();
    c.d.size = kRegion;
    c.d.copy = MACH_MSG_VIRTUAL_COPY;
    c.d.type = MACH_MSG_OOL_DESCRIPTOR;
    std::vector<uint8_t> carrier(sizeof c);
    std::memcpy(carrier.data(), &c, sizeof c);
    start = Clock::now();
    for (int i = 0; ok && i < regions; ++i) {
        ok = roundTrip(carrier) == MACH_MSG_SUCCESS;
        if (!ok) {
            break;
        }
        mach_msg_ool_descriptor_t d{};
        std::memcpy(&d, buf.data() + sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t), sizeof d);
        // Both sides read the bytes they get: the sockets copy them anyway.
        volatile uint8_t sum = 0;
        for (uint32_t at = 0; at < d.size; at += 4096) {
            sum = sum + static_cast<uint8_t*>(d.address)[at];
        }
        mach_vm_deallocate(mach_task_self(), mach_vm_address_t(d.address), d.size);
    }
    rates.mb = 2.0 * regions * kRegion / (1 << 20) / Seconds(start);

    auto quit = ::mach::testing::SimpleMessage(server, answers, kQuit, 24);
    if (!ok || roundTrip(quit) != MACH_MSG_SUCCESS) {
        std::fprintf(stderr, "a round trip to the %s peer failed\n", mode);
        kill(peer, SIGKILL);
        ok = false;
    }
    waitpid(peer, nullptr, 0);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mcom_mach_bench PEER [TRIPS] [REGIONS]\n");
        return 2;
    }
    const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int regions = argc > 3 ? std::atoi(argv[3]) : 200;
    if (trips <= 0 || regions <= 0) {
        std::fprintf(stderr, "give counts of 1 or more\n");
        return 2;
    }

    // The socketpair peers are forked before any thread exists.
    int packets[2], stream[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packets) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, stream) != 0) {
        std::perror("socketpair");
        return 1;
    }
    const pid_t packetChild = fork();
    if (packetChild == 0) {
        close(packets[0]);
        close(stream[0]);
        close(stream[1]);
        EchoPackets(packets[1]);
    }
    const pid_t streamChild = fork();
    if (streamChild == 0) {
        close(packets[0]);
        close(packets[1]);
        close(stream[0]);
        EchoRegions(stream[1]);
    }
    close(packets[1]);
    close(stream[1]);

    std::vector<uint8_t> buf(kRegion);
    std::vector<std::vector<uint8_t>> requests;
    for (int i = 0; i < 18; ++i) {
        requests.push_back(::mach::testing::SimpleMessage(1, 2, kEcho, SizeOf(i)));
    }
    Rates sockets;
    auto start = Clock::now();
    for (int i = 0; i < trips; ++i) {
        const auto& r = requests[size_t(i % 18)];
        if (send(packets[0], r.data(), r.size(), 0) != ssize_t(r.size()) ||
            recv(packets[0], buf.data(), 256, 0) != ssize_t(r.size() + 8)) {
            std::fprintf(stderr, "socket round trip %d failed\n", i);
            return 1;
        }
    }
    sockets.trips = trips / Seconds(start);
    std::vector<uint8_t> region(kRegion, 7);
    start = Clock::now();
    for (int i = 0; i < regions; ++i) {
        if (!WriteAll(stream[0], region.data(), kRegion) ||
            !ReadAll(stream[0], buf.data(), kRegion)) {
            std::fprintf(stderr, "socket region trip %d failed\n", i);
            return 1;
        }
    }
    sockets.mb = 2.0 * regions * kRegion / (1 << 20) / Seconds(start);
    close(packets[0]);
    close(stream[0]);
    waitpid(packetChild, nullptr, 0);
    waitpid(streamChild, nullptr, 0);

    std::string root;
    const bool ownRoot = !getenv("SIMMAC_ROOT");
    if (ownRoot) {
        root = plat::MakeOwnedTempDir(plat::TempBase(), "mcom-bench-mach-");
        if (root.empty()) {
            std::perror("mkdtemp");
            return 1;
        }
        setenv("SIMMAC_ROOT", root.c_str(), 1);
    }
    Rates server, direct;
    const bool ok = MeasureMach(argv[1], "echo", trips, regions, server) &&
                    MeasureMach(argv[1], "direct", trips, regions, direct);
    if (ownRoot) {
        plat::RemoveOwnedTempDir(root);
    }
    if (!ok) {
        return 1;
    }
    std::printf(
        "round trips of 28 to 96 bytes: mach::Server %.0f/s, plain receive loop %.0f/s, "
        "socketpair %.0f/s\n",
        server.trips, direct.trips, sockets.trips);
    std::printf(
        "1 MiB regions out and back: mach::Server %.1f MB/s, plain receive loop %.1f "
        "MB/s, socketpair %.1f MB/s\n",
        server.mb, direct.mb, sockets.mb);
    std::printf("ratio round trips, plain receive loop: %.3f\n", direct.trips / sockets.trips);
    std::printf("ratio regions, plain receive loop: %.3f\n", direct.mb / sockets.mb);
    std::printf("ratio round trips: %.3f\n", server.trips / sockets.trips);
    std::printf("ratio regions: %.3f\n", server.mb / sockets.mb);
    return 0;
}
