// A mach::Server in another process: round trips with rights and regions,
// and the sender's credentials of each message.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mach/mach.h"
#include "mcom/mach_server.h"
#include "mcom/tools/mach_messages.h"
#include "testing/sha256.h"
#include "testing/tools.h"

extern char** environ;

namespace mach {
namespace {

using namespace std::chrono_literals;
using namespace plat;

constexpr mach_msg_id_t kEcho = 1000;
constexpr mach_msg_id_t kQuit = 1999;
constexpr uint32_t kHeader = sizeof(mach_msg_header_t);

int CountFds() {
    DIR* dir = opendir("/proc/self/fd");
    int n = 0;
    while (dir && readdir(dir)) {
        ++n;
    }
    if (dir) {
        closedir(dir);
    }
    return n;
}

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, MCOM_MACH_PEER, nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// A send right to `name` once its owner has checked in.
SendRight LookUp(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        mach_port_t port = MACH_PORT_NULL;
        if (bootstrap_look_up(bootstrap_port, name.c_str(), &port) == KERN_SUCCESS) {
            return SendRight(port);
        }
        std::this_thread::sleep_for(5ms);
    }
    return SendRight();
}

int ExitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One simulated Mac per test, and the echo peer serving `m_name` on it.
class MachServerTwoProcess : public ::testing::Test {
protected:
    void SetUp() override {
        m_peer = Spawn({"mcom_mach_peer", "echo", m_name});
        ASSERT_GT(m_peer, 0);
        m_server = LookUp(m_name);
        ASSERT_NE(m_server.Get(), 0u);
        ASSERT_NE(m_answers.Get(), 0u);
    }

    void TearDown() override {
        if (m_peer > 0) {
            kill(m_peer, SIGKILL);
            waitpid(m_peer, nullptr, 0);
        }
    }

    // Sends `request` (its remote and local ports are filled in here) and
    // receives the answer into `answer`.
    mach_msg_return_t RoundTrip(std::vector<uint8_t>& request, std::vector<uint8_t>& answer) {
        auto* h = reinterpret_cast<mach_msg_header_t*>(request.data());
        h->msgh_remote_port = m_server.Get();
        h->msgh_local_port = m_answers.Get();
        h->msgh_bits = (h->msgh_bits & MACH_MSGH_BITS_COMPLEX) |
                       MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
        answer.assign(4096, 0);
        std::memcpy(answer.data(), request.data(), request.size());
        return mach_msg(reinterpret_cast<mach_msg_header_t*>(answer.data()),
                        MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, uint32_t(request.size()),
                        uint32_t(answer.size()), m_answers.Get(), 20'000, MACH_PORT_NULL);
    }

    // Asks the peer to end; its descriptor counts at its first request and
    // at the last.
    std::pair<uint32_t, uint32_t> Quit() {
        auto request = testing::SimpleMessage(0, 0, kQuit, 24);
        std::vector<uint8_t> answer;
        if (RoundTrip(request, answer) != MACH_MSG_SUCCESS) {
            return {0, 1};
        }
        uint32_t counts[2] = {};
        std::memcpy(counts, answer.data() + kHeader + 8, sizeof counts);
        return {counts[0], counts[1]};
    }

    plat::testing::TempDir m_dir;
    plat::testing::ScopedEnv m_root{"SIMMAC_ROOT", m_dir.path()};
    std::string m_name = "com.test.echo." + std::to_string(getpid());
    pid_t m_peer = -1;
    SendRight m_server;
    ReceiveRight m_answers{testing::NewReceiveRight()};
};

TEST_F(MachServerTwoProcess, RoundTripsKeepBytesRightsAndDescriptors) {
    // A port of ours whose send right travels out and back.
    ReceiveRight carried{testing::NewReceiveRight()};
    ReceiveRight noSenders{testing::NewReceiveRight()};
    std::vector<uint8_t> region(1 << 20);
    for (size_t i = 0; i < region.size(); ++i) {
        region[i] = uint8_t((i * 2654435761u) >> 13);
    }
    std::vector<uint8_t> request, answer, lastRegion;
    int fdsBefore = -1;
    constexpr int kTrips = 10'000;
    for (int i = 0; i < kTrips + 1; ++i) {
        SCOPED_TRACE("trip " + std::to_string(i));
        const uint32_t inlineSize = 28 + 4 * uint32_t(i % 18);    // 28 to 96
        const int kind = i % 1000 == 1 ? 2 : i % 7 == 3 ? 1 : 0;  // region, port, plain
        request.clear();
        if (kind == 0) {
            request = testing::SimpleMessage(0, 0, kEcho, inlineSize, uint8_t(i));
        } else {
            struct Complex {
                mach_msg_header_t header;
                mach_msg_body_t body;
                mach_msg_descriptor_t d;
            } c{};
            c.header.msgh_bits = MACH_MSGH_BITS_COMPLEX;
            c.header.msgh_id = kEcho;
            c.body.msgh_descriptor_count = 1;
            uint32_t descriptorSize = 0;
            if (kind == 1) {
                c.d.port.name = carried.Get();
                c.d.port.disposition = MACH_MSG_TYPE_MAKE_SEND;
                c.d.port.type = MACH_MSG_PORT_DESCRIPTOR;
                descriptorSize = sizeof(mach_msg_port_descriptor_t);
            } else {
                c.d.out_of_line.address = region.data();
                c.d.out_of_line.size = uint32_t(region.size());
                c.d.out_of_line.copy = MACH_MSG_VIRTUAL_COPY;
                c.d.out_of_line.deallocate = false;
                c.d.out_of_line.type = MACH_MSG_OOL_DESCRIPTOR;
                descriptorSize = sizeof(mach_msg_ool_descriptor_t);
            }
            const uint32_t fixed = kHeader + sizeof(mach_msg_body_t) + descriptorSize;
            request.resize(fixed);
            std::memcpy(request.data(), &c, fixed);
            for (uint32_t b = kHeader; b < inlineSize; ++b) {
                request.push_back(uint8_t(i + b));
            }
        }
        ASSERT_EQ(RoundTrip(request, answer), MACH_MSG_SUCCESS);
        const auto* a = reinterpret_cast<const mach_msg_header_t*>(answer.data());
        ASSERT_EQ(a->msgh_id, kEcho + 100);
        uint32_t at = kHeader;
        if (kind != 0) {
            ASSERT_TRUE(MACH_MSGH_BITS_IS_COMPLEX(a->msgh_bits));
            at += sizeof(mach_msg_body_t);
            if (kind == 1) {
                mach_msg_port_descriptor_t d{};
                std::memcpy(&d, answer.data() + at, sizeof d);
                // Our own port's send right comes back under its own name.
                ASSERT_EQ(d.name, carried.Get());
                ASSERT_EQ(d.disposition, MACH_MSG_TYPE_MOVE_SEND);
                SendRight back(d.name);
                at += sizeof d;
            } else {
                mach_msg_ool_descriptor_t d{};
                std::memcpy(&d, answer.data() + at, sizeof d);
                ASSERT_EQ(d.size, region.size());
                ASSERT_NE(d.address, nullptr);
                ASSERT_NE(d.address, region.data());
                lastRegion.assign(static_cast<uint8_t*>(d.address),
                                  static_cast<uint8_t*>(d.address) + d.size);
                mach_vm_deallocate(mach_task_self(), mach_vm_address_t(d.address), d.size);
                ASSERT_TRUE(lastRegion == region);
                at += sizeof d;
            }
        }
        uint32_t who[2] = {};
        std::memcpy(who, answer.data() + at, sizeof who);
        ASSERT_EQ(pid_t(who[0]), getpid());
        ASSERT_EQ(uid_t(who[1]), geteuid());
        at += sizeof who;
        const uint32_t sent = uint32_t(request.size()) - (at - 8);
        ASSERT_EQ(a->msgh_size, at + sent);
        ASSERT_EQ(std::memcmp(answer.data() + at, request.data() + at - 8, sent), 0);
        if (i == 0) {
            fdsBefore = CountFds();  // after the first trip set the link up
        }
    }
    // The peer closes its copy of a right it moved back only after sending
    // it, so the last one's socket may still wait for its hang-up here. Its
    // no-senders notice comes once that socket is closed.
    mach_port_t previous = MACH_PORT_NULL;
    ASSERT_EQ(
        mach_port_request_notification(mach_task_self(), carried.Get(), MACH_NOTIFY_NO_SENDERS, 0,
                                       noSenders.Get(), MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
        KERN_SUCCESS);
    std::vector<uint8_t> notice;
    ASSERT_EQ(testing::Receive(noSenders.Get(), notice, 64, 20'000), MACH_MSG_SUCCESS);
    EXPECT_EQ(testing::HeaderOf(notice)->msgh_id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(CountFds(), fdsBefore);
    const auto [peerBefore, peerAfter] = Quit();
    EXPECT_EQ(peerAfter, peerBefore);
    EXPECT_EQ(ExitStatus(m_peer), 0);
    m_peer = -1;

    ASSERT_TRUE(
        plat::testing::WriteFile(m_dir / "sent", std::string(region.begin(), region.end())));
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "back",
                                         std::string(lastRegion.begin(), lastRegion.end())));
    const std::string digest = plat::testing::Sha256Of(m_dir / "sent");
    ASSERT_FALSE(digest.empty());
    EXPECT_EQ(plat::testing::Sha256Of(m_dir / "back"), digest);
}

TEST_F(MachServerTwoProcess, AForwardedRightCarriesTheThirdProcessesCredentials) {
    const std::string third = m_name + ".third";
    const pid_t forwarded = Spawn({"mcom_mach_peer", "forwarded", third});
    ASSERT_GT(forwarded, 0);
    SendRight to = LookUp(third);
    ASSERT_NE(to.Get(), 0u);
    // Our own request first: the server sees us.
    auto request = testing::SimpleMessage(0, 0, kEcho, 32);
    std::vector<uint8_t> answer;
    ASSERT_EQ(RoundTrip(request, answer), MACH_MSG_SUCCESS);
    uint32_t pid = 0;
    std::memcpy(&pid, answer.data() + kHeader, sizeof pid);
    EXPECT_EQ(pid_t(pid), getpid());
    // Then the same server's right, handed on: the third process asks with
    // its own identity, not ours.
    auto m = testing::PortCarrier(to.Get(), 0, 1, m_server.Get(), MACH_MSG_TYPE_COPY_SEND);
    ASSERT_EQ(testing::Send(&m, sizeof m), MACH_MSG_SUCCESS);
    EXPECT_EQ(ExitStatus(forwarded), 0);
    ASSERT_EQ(RoundTrip(request, answer), MACH_MSG_SUCCESS);
    std::memcpy(&pid, answer.data() + kHeader, sizeof pid);
    EXPECT_EQ(pid_t(pid), getpid());
}

}  // namespace
}  // namespace mach
