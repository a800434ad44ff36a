// Ports between processes: the peer is plat_mach_peer, started anew.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mach/mach.h"
#include "mach/mach_wire.h"
#include "mach/tests/mach_test_util.h"
#include "testing/sha256.h"
#include "testing/tools.h"

// Drives the Mach port transport between real processes: each test checks in a service under a
// bootstrap name or looks one up, starts one or more helper processes (the fork test uses a forked
// child) and then compares messages, notices, references and descriptor counts with what is
// expected. The fixture puts the names in a temporary folder through SIMMAC_ROOT, which the
// helpers inherit with the environment, so it must be set before they start. A helper made with
// "checkin" or "sink" must report ready before its name is looked up, while the others announce
// themselves with a hello message that hands over a send right. Offsets given to In count from the
// start of the message: the header takes 24 bytes, so plain words begin at 24, and with
// descriptors their count is at 24 and the first of them at 28. Near the end, hand-made frames are
// written straight to a service's socket to check which ones the receiver refuses.
extern char** environ;

namespace plat {
namespace {

using namespace mach_test;
using Clock = std::chrono::steady_clock;

const mach_port_t kSelf = mach_task_self();

// One running plat_mach_peer; killed when it goes.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        int pipeFds[2];
        // Both ends close on exec, so the helper does not inherit them by accident; the copy that
        // the dup2 action puts on descriptor 1 loses that flag and becomes its standard output.
        EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        std::vector<std::string> all{PLAT_MACH_PEER};
        all.insert(all.end(), args.begin(), args.end());
        // argv points into the strings of `all`, so that vector must be complete before this loop
        // and must live until posix_spawn returns.
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // posix_spawn returns an error number rather than setting errno, and it takes the program
        // as a path without searching PATH. Passing environ gives the helper the SIMMAC_ROOT in
        // force at this moment.
        EXPECT_EQ(::posix_spawn(&m_pid, PLAT_MACH_PEER, &actions, nullptr, argv.data(), environ),
                  0);
        // The write end is closed here as well: while we held a copy, a helper that died early
        // would never show end of file on the pipe, and Ready() would run into its full timeout.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        m_out = pipeFds[0];
    }
    ~Peer() {
        // Does nothing when the test has already called Kill(), since that sets m_pid to -1.
        Kill();
        ::close(m_out);
    }
    pid_t pid() const { return m_pid; }
    // Waits for the "ready" line.
    bool Ready(int ms = 10000) {
        std::string line;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            // Polling in slices of 100 ms lets the loop look at the deadline again, so it may
            // overrun by about one slice. A helper that hangs up also wakes the poll; the read
            // then returns 0 and the wait fails at once.
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                // Reading one byte at a time takes nothing beyond the newline. A first line that
                // is anything but "ready" is a failure, not something to skip.
                char c;
                if (::read(m_out, &c, 1) != 1) {
                    return false;
                }
                if (c == '\n') {
                    return line == "ready";
                }
                line += c;
            }
        }
        return false;
    }
    // Returns only once the process is reaped, so its descriptors are closed by then. A process
    // killed by hand but not yet waited for keeps its pid as a zombie, so a second SIGKILL from
    // here cannot hit another process.
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // Afterwards pid() gives -1, so a test that still needs the number has to read it
            // before calling this.
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// Gives every test its own root folder and the helpers for the usual first steps. Helpers that
// return a value check with EXPECT, because ASSERT works only in functions returning void; callers
// test the port they get where a bad one would mislead later steps.
class MachWire : public ::testing::Test {
protected:
    void SetUp() override { MakeRoot(m_dir.path() + "/mac"); }

    void MakeRoot(const std::string& root) {
        // mkdir makes one level and fails if the folder exists, so the parent must be there and
        // each root can be made once.
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
        m_env = std::make_unique<testing::ScopedEnv>("SIMMAC_ROOT", root);
    }

    // The pid in the name is that of the process calling this. Helpers therefore get the finished
    // name as an argument, and a forked child has to use one made before the fork.
    std::string Name(const char* what) {
        return std::string("test.") + what + "." + std::to_string(::getpid());
    }

    // A send right to a service by its bootstrap name; null when unknown.
    static mach_port_t LookUp(const std::string& name) {
        mach_port_t port = MACH_PORT_NULL;
        EXPECT_EQ(bootstrap_look_up(bootstrap_port, name.c_str(), &port), KERN_SUCCESS) << name;
        return port;
    }

    mach_port_t CheckIn(const std::string& name) {
        mach_port_t port = MACH_PORT_NULL;
        EXPECT_EQ(bootstrap_check_in(bootstrap_port, name.c_str(), &port), KERN_SUCCESS);
        return port;
    }

    // The peer's hello on `service`: the send right it carries.
    mach_port_t Hello(mach_port_t service) {
        In in;
        EXPECT_EQ(Receive(service, in, 10000), MACH_MSG_SUCCESS);
        EXPECT_EQ(in.H().msgh_id, 1);
        // The port descriptor follows the 24-byte header and the 4-byte descriptor count, hence
        // 28. The send right now belongs to the caller.
        return in.PortAt(28).name;
    }

    // Asks the helper with id 900; its count comes back as the first word of the answer. Two
    // results are compared with each other, so whatever the question itself keeps open counts on
    // both sides.
    int PeerFdCount(mach_port_t peer, mach_port_t reply) {
        EXPECT_EQ(
            Out(peer, MACH_MSG_TYPE_COPY_SEND, 900, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send(),
            MACH_MSG_SUCCESS);
        In in;
        EXPECT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS);
        return int(in.U32(24));
    }

    // Our descriptor count once the hang-ups of earlier peers are through:
    // the same for 100 ms.
    static int StableFdCount() {
        int n = OpenFdCount();
        // Takes at least 100 ms and gives up after about 10 s, returning the last count even if it
        // is still moving.
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int again = OpenFdCount();
            if (again == n) {
                break;
            }
            n = again;
        }
        return n;
    }

    // Our descriptor count once it settles on `want` (hang-ups are seen by
    // the transport's thread a moment later), or the last one seen.
    static int SettledFdCount(int want) {
        int n = OpenFdCount();
        // Waits at most about 2 s (200 rounds of 10 ms). The caller compares the result with
        // `want` again, so a leak shows as the wrong number instead of a hang.
        for (int i = 0; i < 200 && n != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            n = OpenFdCount();
        }
        return n;
    }

    // Members are destroyed in reverse order, so m_env goes before the folder it points at.
    testing::TempDir m_dir;
    std::unique_ptr<testing::ScopedEnv> m_env;
};

// Field 22 of /proc/PID/stat: the process's start time in clock ticks.
unsigned long long StartTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses, which may itself hold spaces or
    // parentheses, so counting starts after the last ')'. Skipping ") " lands on field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Reads 20 fields, numbers 3 to 22, each over the one before, so `field` ends up holding the
    // start time.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return std::stoull(field);
}

std::string Sha256OfBytes(const testing::TempDir& dir, const void* data, size_t size) {
    const std::string file = dir / "region.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed. Each call overwrites the same region.bin.
    std::ofstream(file, std::ios::binary)
        .write(static_cast<const char*>(data), std::streamsize(size));
    return testing::Sha256Of(file);
}

TEST_F(MachWire, RoundTripsWithRightsAndARegion) {
    const mach_port_t service = CheckIn(Name("echo"));
    Peer peer({"echo", Name("echo")});
    const mach_port_t echo = Hello(service);
    ASSERT_TRUE(MACH_PORT_VALID(echo));
    const mach_port_t reply = NewPort();
    const mach_port_t carried = NewPort();
    // The helper is counted first and our own process second, so the question and its answer are
    // over before our baseline is taken.
    const int peerBefore = PeerFdCount(echo, reply);
    const int before = StableFdCount();

    for (int i = 0; i < 10000; ++i) {
        const int words = i % 18;  // 28 to 96 bytes plain, 40 to 96 with a right
        Out out(echo, MACH_MSG_TYPE_COPY_SEND, 100 + i % 50, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE);
        // Since 18 is a multiple of 3, plain messages get word counts such as 0, 3 and 15, and
        // those with a right get 1, 2, 4 and so on up to 17.
        const bool withRight = i % 3 != 0;
        if (withRight) {
            out.Port(carried, MACH_MSG_TYPE_MAKE_SEND);
        }
        // The size check cuts the longest ones: with a right the words start at 40, so 14 of them
        // reach 96 and word counts of 16 and 17 also stop there.
        for (int w = 0; w < words && out.Build().size() < 96; ++w) {
            out.Word(uint32_t(i * 31 + w));
        }
        // Kept for the comparison below. Header and descriptor are left out of it, since port
        // names belong to one process and are rewritten on the way.
        const std::vector<uint8_t> sent = out.Build();
        ASSERT_EQ(out.Send(), MACH_MSG_SUCCESS) << i;
        In in;
        ASSERT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS) << i;
        ASSERT_EQ(in.H().msgh_id, 100 + i % 50);
        ASSERT_EQ(in.H().msgh_size, sent.size());
        const size_t body = withRight ? 40 : 24;
        ASSERT_EQ(std::memcmp(in.buf + body, sent.data() + body, sent.size() - body), 0) << i;
        if (withRight) {
            ASSERT_EQ(in.PortAt(28).name, carried) << "our own port, come home";
            // Each returned message adds a send reference to `carried`. Dropping it every round is
            // what lets the count after the loop be 0; a reference lost or doubled in the
            // transport would show there.
            ASSERT_EQ(mach_port_deallocate(kSelf, carried), KERN_SUCCESS);
        }
    }
    EXPECT_EQ(Refs(carried, MACH_PORT_RIGHT_SEND), 0u);

    std::vector<uint8_t> region(1 << 20);
    // A fixed seed gives the same 1 MiB of bytes on every run, so a failure can be repeated.
    std::mt19937 random(67);
    for (auto& b : region) {
        b = uint8_t(random());
    }
    const std::string sum = Sha256OfBytes(m_dir, region.data(), region.size());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Out(echo, MACH_MSG_TYPE_COPY_SEND, 7, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE)
                      .Region(region.data(), uint32_t(region.size()))
                      .Send(),
                  MACH_MSG_SUCCESS);
        In in;
        ASSERT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS);
        const mach_msg_ool_descriptor_t d = in.RegionAt(28);
        ASSERT_EQ(d.size, region.size());
        EXPECT_EQ(Sha256OfBytes(m_dir, d.address, d.size), sum);
        // Releases the received region, which would otherwise stay mapped after each of the three
        // rounds. The descriptor counts below are meant to show leaks of the transport, not of
        // this test.
        mach_msg_destroy(in.Hdr());
    }
    EXPECT_EQ(PeerFdCount(echo, reply), peerBefore);
    EXPECT_EQ(SettledFdCount(before), before);
    DropPort(reply);
    DropPort(carried);
}

TEST_F(MachWire, KilledPeerGivesDeadNameThenInvalidDestination) {
    Peer peer({"checkin", Name("victim")});
    ASSERT_TRUE(peer.Ready());
    const mach_port_t victim = LookUp(Name("victim"));
    ASSERT_TRUE(MACH_PORT_VALID(victim));
    const mach_port_t notify = NewPort();
    // Receives the notification right registered before, if any; it is not looked at here.
    mach_port_t previous;
    ASSERT_EQ(mach_port_request_notification(kSelf, victim, MACH_NOTIFY_DEAD_NAME, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    // A second right, with no request on it: its death shows when used.
    const mach_port_t unwatched = LookUp(Name("victim"));
    ASSERT_TRUE(MACH_PORT_VALID(unwatched));
    // Shows that the right works before the kill, so the later MACH_SEND_INVALID_DEST can be put
    // down to the death.
    ASSERT_EQ(Out(victim, MACH_MSG_TYPE_COPY_SEND, 5).Send(), MACH_MSG_SUCCESS);
    const auto killed = Clock::now();
    ::kill(peer.pid(), SIGKILL);
    In in;
    // The wait allows a full second although the limit checked is 100 ms, so a slow notice is
    // reported as slow and not as missing.
    ASSERT_EQ(Receive(notify, in, 1000), MACH_MSG_SUCCESS);
    const auto took = Clock::now() - killed;
    EXPECT_LT(took, std::chrono::milliseconds(100));
    EXPECT_EQ(in.H().msgh_id, MACH_NOTIFY_DEAD_NAME);
    // In a dead-name notice an 8-byte NDR record follows the 24-byte header, so the name is at 32.
    EXPECT_EQ(in.U32(32), victim);
    EXPECT_EQ(Out(victim, MACH_MSG_TYPE_COPY_SEND, 6).Send(), MACH_SEND_INVALID_DEST);
    // A dying process's sockets close one by one: once it is reaped, every
    // right to it is dead.
    peer.Kill();
    // The failed send must not use up this reply right: a right that was made and then destroyed
    // would put a send-once notice on the port, and the receive below checks that none comes.
    const mach_port_t reply = NewPort();
    EXPECT_EQ(
        Out(unwatched, MACH_MSG_TYPE_COPY_SEND, 6, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send(),
        MACH_SEND_INVALID_DEST);
    EXPECT_EQ(Receive(reply, in, 100), MACH_RCV_TIMED_OUT) << "the reply right was never taken";
    DropPort(reply);
    mach_port_type_t type = 0;
    ASSERT_EQ(mach_port_type(kSelf, unwatched, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_DEAD_NAME);
    // mach_port_destroy drops the name with however many references it holds, so the dead names
    // need no counting here.
    mach_port_destroy(kSelf, unwatched);
    mach_port_destroy(kSelf, victim);
    DropPort(notify);
}

TEST_F(MachWire, FullRemoteQueueTimesOutKeepingTheRights) {
    Peer sink({"sink", Name("sink")});
    ASSERT_TRUE(sink.Ready());
    const mach_port_t port = LookUp(Name("sink"));
    ASSERT_TRUE(MACH_PORT_VALID(port));
    const mach_port_t reply = NewPort();
    int sent = 0;
    mach_msg_return_t kr = MACH_MSG_SUCCESS;
    // A timeout of 0 turns a full queue into an immediate MACH_SEND_TIMED_OUT. The limit of 100000
    // only makes the loop end if the queue never fills.
    while (sent < 100000) {
        kr = Out(port, MACH_MSG_TYPE_COPY_SEND, 1, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE)
                 .Word(uint32_t(sent))
                 .Send(MACH_SEND_TIMEOUT, 0);
        if (kr != MACH_MSG_SUCCESS) {
            break;
        }
        ++sent;
    }
    EXPECT_EQ(kr, MACH_SEND_TIMED_OUT) << "after " << sent << " messages";
    EXPECT_LT(sent, 100000);
    const auto start = Clock::now();
    EXPECT_EQ(Out(port, MACH_MSG_TYPE_COPY_SEND, 2, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE)
                  .Send(MACH_SEND_TIMEOUT, 50),
              MACH_SEND_TIMED_OUT);
    // 5 ms of slack below the 50 asked for allows for timer rounding; a send that gave up at once
    // would still fail.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
    // Neither the successful copies nor the refused ones may change our single reference.
    EXPECT_EQ(Refs(port, MACH_PORT_RIGHT_SEND), 1u);
    // The refused messages' reply rights were never taken: no notice for
    // them while the queued ones wait in the peer.
    In in;
    EXPECT_EQ(Receive(reply, in, 100), MACH_RCV_TIMED_OUT);
    // Killing the sink destroys the requests it had queued, and with each one a send-once right to
    // `reply`. With 40 messages sent, exactly 40 notices must follow.
    sink.Kill();
    for (int i = 0; i < sent; ++i) {
        ASSERT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS) << i;
        ASSERT_EQ(in.H().msgh_id, MACH_NOTIFY_SEND_ONCE);
    }
    EXPECT_EQ(Receive(reply, in, 200), MACH_RCV_TIMED_OUT) << "one notice per queued request";
    mach_port_destroy(kSelf, port);
    DropPort(reply);
}

TEST_F(MachWire, UnansweredRequestGivesSendOnceNotice) {
    const mach_port_t service = CheckIn(Name("drop"));
    Peer peer({"destroy", Name("drop")});
    const mach_port_t server = Hello(service);
    const mach_port_t reply = NewPort();
    ASSERT_EQ(Out(server, MACH_MSG_TYPE_COPY_SEND, 5, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send(),
              MACH_MSG_SUCCESS);
    In in;
    ASSERT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, MACH_NOTIFY_SEND_ONCE);
    EXPECT_EQ(in.H().msgh_size, 24u);
    DropPort(reply);
}

// A send-once reply to one of our ports rides back on the request's own
// socket. Whatever the far side does with it, the port gets exactly one
// message: the answer, or a send-once notice for a right that went unused.
TEST_F(MachWire, LentRepliesKeepTheirRules) {
    // One way for the far side to treat the reply right, and what must be seen here afterwards.
    struct Case {
        const char* mode;
        mach_msg_id_t want;  // the one message the reply port gets
        bool fromThird;      // its sender is the third process
        bool destDies;       // our send right to the far port becomes dead
    };
    const Case cases[] = {
        {"destroy", MACH_NOTIFY_SEND_ONCE, false, false},
        {"keep", MACH_NOTIFY_SEND_ONCE, false, false},  // then killed
        {"orphan", 501, false, true},
        {"pass", 601, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string name = Name(c.mode);
        const mach_port_t service = CheckIn(name);
        // Declared before `peer`, so it is destroyed after it: the process the request may be
        // passed to outlives the one passing it on.
        std::unique_ptr<Peer> third;
        std::vector<std::string> args{c.mode, name};
        if (c.fromThird) {
            third = std::make_unique<Peer>(std::vector<std::string>{"checkin", name + ".third"});
            ASSERT_TRUE(third->Ready());
            args.push_back(name + ".third");
        }
        Peer peer(args);
        const mach_port_t far = Hello(service);
        ASSERT_TRUE(MACH_PORT_VALID(far));
        const mach_port_t notify = NewPort();
        // Requested before the message is sent, so the death of the far port cannot slip by
        // between the two.
        ASSERT_EQ(mach_port_request_notification(kSelf, far, MACH_NOTIFY_DEAD_NAME, 1, notify,
                                                 MACH_MSG_TYPE_MAKE_SEND_ONCE, nullptr),
                  KERN_SUCCESS);
        const mach_port_t reply = NewPort();
        ASSERT_EQ(Out(far, MACH_MSG_TYPE_COPY_SEND, 5, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE)
                      .Word(77)
                      .Send(),
                  MACH_MSG_SUCCESS);
        // The first wait shows that holding the right causes no notice. Killing the helper then
        // drops the right, and the notice must arrive.
        if (std::string(c.mode) == "keep") {
            In none;
            EXPECT_EQ(Receive(reply, none, 200), MACH_RCV_TIMED_OUT) << "kept, not yet dropped";
            peer.Kill();
        }
        In in;
        ASSERT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS);
        EXPECT_EQ(in.H().msgh_id, c.want);
        if (c.want != MACH_NOTIFY_SEND_ONCE) {
            // The answer carries its sender's pid as the first word. Checking it against both the
            // expected process and the trailer shows that the trailer names the real sender even
            // when the answer came from the third process.
            const pid_t from = pid_t(in.U32(24));
            EXPECT_EQ(from, c.fromThird ? third->pid() : peer.pid());
            EXPECT_EQ(pid_t(in.Trailer().msgh_audit.val[5]), from);
        }
        In more;
        EXPECT_EQ(Receive(reply, more, 100), MACH_RCV_TIMED_OUT) << "one message only";
        In dead;
        // A death that is expected gets 5 s, and its absence is checked for 100 ms. "keep" has the
        // short wait too, but its helper has already been reaped.
        const bool died = Receive(notify, dead, c.destDies ? 5000 : 100) == MACH_MSG_SUCCESS;
        // For "keep" the far port dies because the helper was killed above, not through anything
        // its mode does, so destDies stays false in the table.
        EXPECT_EQ(died, c.destDies || std::string(c.mode) == "keep");
        DropPort(reply);
        DropPort(notify);
        mach_port_deallocate(kSelf, far);
        DropPort(service);
    }
}

// Our send right may go while an answer is still owed: the answer comes,
// and then nothing of the socket is left.
TEST_F(MachWire, AnswerOwedOutlivesTheSendRight) {
    const mach_port_t service = CheckIn(Name("owed"));
    Peer peer({"echo", Name("owed")});
    const mach_port_t echo = Hello(service);
    const mach_port_t reply = NewPort();
    // Counted while the link to the echo helper is still open, so its closing must show as exactly
    // one descriptor fewer.
    const int before = StableFdCount();
    ASSERT_EQ(
        Out(echo, MACH_MSG_TYPE_MOVE_SEND, 9, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Word(5).Send(),
        MACH_MSG_SUCCESS);
    In in;
    ASSERT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, 9);
    EXPECT_EQ(in.U32(24), 5u);
    EXPECT_EQ(SettledFdCount(before - 1), before - 1) << "the link's socket is closed";
    DropPort(reply);
}

// Receivers read the sockets themselves: with two of them on one port, a
// sender's messages still come in the order sent, and those left in the
// socket when the sender exits are all delivered.
TEST_F(MachWire, TwoReceiversKeepOneSendersOrderPastItsExit) {
    const mach_port_t service = CheckIn(Name("burst"));
    constexpr uint32_t kCount = 3000;
    Peer peer({"burst", Name("burst"), std::to_string(kCount)});
    // Each thread writes only to its own vector, and both are read after the join, so no lock is
    // needed.
    std::vector<std::pair<uint32_t, uint32_t>> got[2];  // seqno, number
    auto receive = [&](int who) {
        In in;
        // A receiver stops after 3 s without a message, so the test takes at least that long.
        // Other ids, such as that of a hello, are taken but not recorded.
        while (Receive(service, in, 3000) == MACH_MSG_SUCCESS) {
            if (in.H().msgh_id == 700) {
                got[who].emplace_back(in.Trailer().msgh_seqno, in.U32(24));
            }
        }
    };
    std::thread other(receive, 1);
    receive(0);
    other.join();
    std::vector<std::pair<uint32_t, uint32_t>> all(got[0]);
    all.insert(all.end(), got[1].begin(), got[1].end());
    // The sequence number tells the order in which messages were taken from the port, whichever
    // thread took them. Sorted by it, the sender's own numbers must run 0, 1, 2 and so on; gaps in
    // the sequence numbers do not matter.
    std::sort(all.begin(), all.end());
    // Together with the loop below this rules out both loss and duplicates.
    ASSERT_EQ(all.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(all[i].second, i) << "taken " << i << "th";
    }
    DropPort(service);
}

TEST_F(MachWire, LastRemoteSenderGivesNoSenders) {
    const mach_port_t service = CheckIn(Name("held"));
    const mach_port_t notify = NewPort();
    mach_port_t previous;
    // For this notice the 1 is a make-send count: it can be due only after a send right has been
    // made, so a port that has had no sender yet does not trigger it.
    ASSERT_EQ(mach_port_request_notification(kSelf, service, MACH_NOTIFY_NO_SENDERS, 1, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    Peer first({"hold", Name("held")});
    Peer second({"hold", Name("held")});
    // Both hellos must be taken before the first kill. Otherwise the second helper might not hold
    // its right yet, and the port would really be without senders for a moment.
    Hello(service);
    Hello(service);
    In in;
    first.Kill();
    // This checks that something does not happen, so the 300 ms are spent on every good run.
    EXPECT_EQ(Receive(notify, in, 300), MACH_RCV_TIMED_OUT) << "one sender is left";
    second.Kill();
    ASSERT_EQ(Receive(notify, in, 2000), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, MACH_NOTIFY_NO_SENDERS);
    DropPort(notify);
}

TEST_F(MachWire, TooLargeMessageFreesItsRights) {
    const mach_port_t service = CheckIn(Name("rights"));
    Peer peer({"rights", Name("rights"), "8"});
    const mach_port_t sender = Hello(service);
    const int before = StableFdCount();
    ASSERT_EQ(Out(sender, MACH_MSG_TYPE_COPY_SEND, 2).Send(), MACH_MSG_SUCCESS);
    In in;
    // The last argument limits the receive to 60 bytes, while eight 12-byte port descriptors
    // behind the first 28 bytes need 124. The message is taken off the queue and destroyed, not
    // kept for another try.
    ASSERT_EQ(Receive(service, in, 5000, 60), MACH_RCV_TOO_LARGE);
    ASSERT_EQ(Receive(service, in, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, 11);
    // Read directly and not through SettledFdCount: the rights must be gone by the time the
    // receives have returned.
    EXPECT_EQ(OpenFdCount(), before) << "the eight rights' sockets are closed";
}

TEST_F(MachWire, ARefusedSendLeavesItsRegionsWithTheSender) {
    const mach_port_t service = CheckIn(Name("refused"));
    Peer peer({"echo", Name("refused")});
    const mach_port_t echo = Hello(service);
    ASSERT_TRUE(MACH_PORT_VALID(echo));
    // More regions than one frame carries: refused by the wire, after the
    // message was built.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // Each region travels as a descriptor of its own, so one more than kMaxFds is the smallest
    // number that cannot fit.
    std::vector<mach_vm_address_t> regions(mach_wire::kMaxFds + 1);
    Out out(echo, MACH_MSG_TYPE_COPY_SEND, 5);
    for (size_t i = 0; i < regions.size(); ++i) {
        ASSERT_EQ(mach_vm_allocate(kSelf, &regions[i], page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
        // A different byte per page shows that each region keeps its own contents. Beyond 255 the
        // value wraps, in the same way here and in the comparison below.
        std::memset(reinterpret_cast<void*>(regions[i]), int(i), page);
        // The last argument marks the region to be deallocated from the sender once sent. That is
        // why a refused send matters: unmapping before the outcome is known would lose the
        // caller's memory.
        out.Region(reinterpret_cast<void*>(regions[i]), uint32_t(page), true);
    }
    ASSERT_EQ(out.Send(), MACH_SEND_TOO_LARGE);
    for (size_t i = 0; i < regions.size(); ++i) {
        auto* bytes = reinterpret_cast<uint8_t*>(regions[i]);
        // msync fails with ENOMEM on an unmapped page, so a lost region gives a test failure here
        // instead of a crash on the read below.
        ASSERT_EQ(::msync(bytes, page, MS_ASYNC), 0) << "region " << i << " is still mapped";
        EXPECT_EQ(bytes[page - 1], uint8_t(i));
        EXPECT_EQ(mach_vm_deallocate(kSelf, regions[i], page), KERN_SUCCESS);
    }
}

TEST_F(MachWire, TrailerTellsTheSenderOfEachMessage) {
    const mach_port_t service = CheckIn(Name("who"));
    Peer liar({"trailer", Name("who")});
    In in;
    ASSERT_EQ(Receive(service, in, 10000), MACH_MSG_SUCCESS);
    ASSERT_EQ(in.H().msgh_id, 20);
    // The helper sends 52 bytes laid out like a trailer as its body. They must arrive as plain
    // data, with the real trailer placed after them.
    ASSERT_EQ(in.H().msgh_size, 24u + 52u);
    mach_msg_audit_trailer_t t = in.Trailer();
    EXPECT_EQ(t.msgh_trailer_size, 52u);
    // In an audit token, element 1 is the effective user, 2 the effective group, 5 the pid and 7
    // the pid version, which this transport fills from the process's start time, cut to 32 bits.
    EXPECT_EQ(t.msgh_audit.val[5], unsigned(liar.pid()));
    EXPECT_EQ(t.msgh_audit.val[1], unsigned(::geteuid()));
    EXPECT_EQ(t.msgh_audit.val[2], unsigned(::getegid()));
    EXPECT_EQ(t.msgh_audit.val[7], unsigned(StartTicks(liar.pid()))) << "pid version";
    // The audit token starts 20 bytes into a trailer and its element 5 another 20 bytes in, so the
    // body's claimed pid is at 24 + 20 + 20 = 64. It still reads 1, while the real trailer shows
    // the true pid.
    EXPECT_EQ(in.U32(24 + 20 + 20), 1u) << "the body stays as it was sent";

    // A right handed on: each message shows the process that sent it.
    Peer third({"checkin", Name("third")});
    ASSERT_TRUE(third.Ready());
    Peer second({"forward", Name("who"), Name("third")});
    bool seen601 = false;
    bool seen602 = false;
    // The two messages come from different processes and may arrive in either order. The flags
    // make sure that one of each came, not the same id twice.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Receive(service, in, 10000), MACH_MSG_SUCCESS);
        t = in.Trailer();
        if (in.H().msgh_id == 601) {
            seen601 = true;
            EXPECT_EQ(t.msgh_audit.val[5], unsigned(third.pid()));
            EXPECT_EQ(in.U32(24), unsigned(third.pid()));
        } else {
            ASSERT_EQ(in.H().msgh_id, 602);
            seen602 = true;
            EXPECT_EQ(t.msgh_audit.val[5], unsigned(second.pid()));
        }
    }
    EXPECT_TRUE(seen601 && seen602);
}

TEST_F(MachWire, BootstrapNames) {
    mach_port_t port = MACH_PORT_NULL;
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, Name("nobody").c_str(), &port),
              BOOTSTRAP_UNKNOWN_SERVICE);
    {
        Peer owner({"checkin", Name("owned")});
        ASSERT_TRUE(owner.Ready());
        EXPECT_EQ(bootstrap_check_in(bootstrap_port, Name("owned").c_str(), &port),
                  BOOTSTRAP_SERVICE_ACTIVE);
        owner.Kill();
    }
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, Name("owned").c_str(), &port),
              BOOTSTRAP_UNKNOWN_SERVICE)
        << "a dead owner's name";
    // The name of a dead owner must be free to take again, whatever that owner left in the folder.
    const mach_port_t mine = CheckIn(Name("owned"));
    ASSERT_TRUE(MACH_PORT_VALID(mine));
    struct stat st;
    ASSERT_EQ(::stat(mach_wire::ServicePath(Name("owned").c_str()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0666, 0666u) << "any user may look it up";
    EXPECT_EQ(bootstrap_check_in(bootstrap_port, Name("owned").c_str(), &port),
              BOOTSTRAP_SERVICE_ACTIVE);
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, Name("owned").c_str(), &port), KERN_SUCCESS);
    EXPECT_EQ(port, mine) << "our own service is our own port";
    // The look-up above returned the same name, so this drops the receive right and the send
    // reference together, and the service must vanish with them.
    mach_port_destroy(kSelf, mine);
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, Name("owned").c_str(), &port),
              BOOTSTRAP_UNKNOWN_SERVICE);
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, "", &port), KERN_INVALID_ARGUMENT);
}

TEST_F(MachWire, LongMachineFolder) {
    std::string root = m_dir.path() + "/";
    // Pads the path to exactly 200 characters: a base of 20 gets 180 times 'r'. The base must be
    // shorter than 200, or the unsigned subtraction wraps and the string constructor throws.
    root += std::string(200 - root.size(), 'r');
    ASSERT_EQ(root.size(), 200u);
    // MakeRoot builds the new ScopedEnv before the assignment destroys the old one, so the old one
    // has to go first or its clean-up would act on the variable after the new value is set.
    m_env.reset();
    MakeRoot(root);
    // Makes sure the case is the one meant: sun_path holds 108 bytes on Linux, so this path cannot
    // be put into a socket address as it stands.
    ASSERT_GT(mach_wire::ServicePath(Name("far").c_str()).size(), sizeof(sockaddr_un::sun_path));
    const mach_port_t service = CheckIn(Name("far"));
    Peer peer({"echo", Name("far")});
    const mach_port_t echo = Hello(service);
    const mach_port_t reply = NewPort();
    ASSERT_EQ(Out(echo, MACH_MSG_TYPE_COPY_SEND, 42, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send(),
              MACH_MSG_SUCCESS);
    In in;
    ASSERT_EQ(Receive(reply, in, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, 42);
    DropPort(reply);
}

// Raw frames written to a service's socket.
class Frames {
public:
    explicit Frames(const std::string& path) {
        // SOCK_SEQPACKET keeps record boundaries, so one Send() is one frame at the receiver.
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must be shorter than sun_path; the zeroed structure then supplies the ending
        // null byte.
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    }
    ~Frames() { ::close(m_fd); }
    void Send(const std::vector<uint8_t>& frame, const std::vector<int>& fds) {
        iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
        // Room for eight descriptors, which is the most a caller may pass. The alignment is needed
        // because the buffer is accessed as a cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (!fds.empty()) {
            mh.msg_control = control;
            // msg_controllen counts the padding after the data (CMSG_SPACE), while cmsg_len below
            // does not (CMSG_LEN). With no descriptors both control fields stay zero, so no empty
            // control message is sent.
            mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        EXPECT_EQ(::sendmsg(m_fd, &mh, 0), ssize_t(frame.size()));
    }

private:
    int m_fd = -1;
};

// A frame: the head, then the message as Out builds it.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& msg, uint32_t replyKind = 0) {
    mach_wire::FrameHead head{mach_wire::kMagic, uint32_t(msg.size()), replyKind, 0};
    std::vector<uint8_t> out(sizeof head);
    std::memcpy(out.data(), &head, sizeof head);
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
}

int Memfd(size_t size, bool seal) {
    const int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
    // The seals come after ftruncate, because F_SEAL_GROW would refuse the resizing. They fix size
    // and contents, so a receiver that maps the file cannot have it change underneath; F_SEAL_SEAL
    // fixes the set of seals as well.
    if (seal) {
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    }
    return fd;
}

TEST_F(MachWire, HostileFramesAreDroppedAndTheNextServed) {
    const mach_port_t service = CheckIn(Name("hostile"));
    // One connection serves the whole test, so a refused frame must not cost the sender its
    // socket. The frames name port 1 as destination and still arrive at `service`: the socket
    // decides the port, not that field.
    Frames frames(mach_wire::ServicePath(Name("hostile").c_str()));
    {
        // Once a first frame is through, our end of the socket is accepted.
        frames.Send(Frame(Out(1, MACH_MSG_TYPE_COPY_SEND, 999).Build()), {});
        In in;
        ASSERT_EQ(Receive(service, in, 5000), MACH_MSG_SUCCESS);
    }
    const int before = StableFdCount();
    auto carried = [](mach_msg_type_name_t disposition) {
        Out out(1, MACH_MSG_TYPE_COPY_SEND, 1);
        out.Port(mach_wire::kNameCarried, disposition);
        return out.Build();
    };
    // The address is null because a frame carries only the size; the bytes come from the memfd
    // sent with it.
    auto region = [](uint32_t size) {
        Out out(1, MACH_MSG_TYPE_COPY_SEND, 1);
        out.Region(nullptr, size);
        return out.Build();
    };
    auto socketFd = [] {
        // Only the descriptor's type matters to these cases, so the other end can be closed at
        // once.
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        ::close(pair[1]);
        return pair[0];
    };
    auto pipeFd = [] {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::close(p[1]);
        return p[0];
    };
    const std::vector<uint8_t> plain = Out(1, MACH_MSG_TYPE_COPY_SEND, 1).Word(5).Build();
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        std::vector<int> fds;
    };
    // Each bad frame below is wrong in one respect and otherwise agrees with itself, so that the
    // check it is named for has to catch it.
    std::vector<uint8_t> shortHead(8, 0);
    std::vector<uint8_t> badMagic = Frame(plain);
    badMagic[0] ^= 1;
    std::vector<uint8_t> sizeMismatch = Frame(plain);
    // The low byte of the size: the head now says 32 while 28 bytes follow. 32 is still a whole
    // number of words, so only the mismatch is wrong.
    sizeMismatch[4] += 4;
    std::vector<uint8_t> oddSize = Frame(plain);
    // Head and length both become 27, so they agree and only the word rule is broken.
    oddSize.pop_back();
    oddSize[4] -= 1;
    std::vector<uint8_t> countPast = Frame(carried(MACH_MSG_TYPE_PORT_SEND));
    // The descriptor count follows the message header. Five descriptors would need 60 bytes, and
    // the frame has 12 left.
    countPast[16 + 24] = 5;
    std::vector<uint8_t> unknownKind = Frame(carried(MACH_MSG_TYPE_PORT_SEND));
    // The type is the last byte of the 12-byte port descriptor, which begins at 28 in the message.
    unknownKind[16 + 28 + 11] = 9;
    // The head gives the size truthfully as 20, which is less than the 24 bytes of a message
    // header.
    std::vector<uint8_t> tinyHeader(sizeof(mach_wire::FrameHead) + 20, 0);
    tinyHeader[0] = 'M';
    tinyHeader[1] = 'A';
    tinyHeader[2] = 'C';
    tinyHeader[3] = 'H';
    tinyHeader[4] = 20;
    Case cases[] = {
        {"short header", shortHead, {}},
        {"bad magic", badMagic, {}},
        {"size mismatch", sizeMismatch, {}},
        {"size not in words", oddSize, {}},
        {"message shorter than its header", tinyHeader, {}},
        {"count past the frame", countPast, {socketFd()}},
        {"missing descriptor", Frame(carried(MACH_MSG_TYPE_PORT_SEND)), {}},
        {"extra descriptor", Frame(plain), {socketFd()}},
        {"missing reply descriptor", Frame(plain, mach_wire::kReplySendOnce), {}},
        {"unknown reply kind", Frame(plain, 7), {socketFd()}},
        {"carried right of no kind", Frame(carried(MACH_MSG_TYPE_MAKE_SEND)), {socketFd()}},
        {"port that is no socket", Frame(carried(MACH_MSG_TYPE_PORT_SEND)), {pipeFd()}},
        {"region past its memfd", Frame(region(8192)), {Memfd(4096, true)}},
        {"unsealed memfd", Frame(region(4096)), {Memfd(4096, false)}},
        {"region that is a pipe", Frame(region(4096)), {pipeFd()}},
        {"unknown kind", unknownKind, {socketFd()}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Case& c = cases[i];
        frames.Send(c.frame, c.fds);
        // sendmsg has put its own references into the socket, so closing ours loses nothing; left
        // open, they would spoil the count after the loop.
        for (int fd : c.fds) {
            ::close(fd);
        }
        // The good frame follows on the same socket and is taken in order, so once it arrives the
        // bad one has been dealt with. Its id names the case: case 3 sends 1003.
        Out good(1, MACH_MSG_TYPE_COPY_SEND, mach_msg_id_t(1000 + i));
        good.Word(uint32_t(i));
        frames.Send(Frame(good.Build()), {});
        In in;
        ASSERT_EQ(Receive(service, in, 5000), MACH_MSG_SUCCESS) << c.what;
        EXPECT_EQ(in.H().msgh_id, mach_msg_id_t(1000 + i)) << c.what;
        EXPECT_EQ(in.Trailer().msgh_audit.val[5], unsigned(::getpid())) << c.what;
        // A zero wait is enough: anything the bad frame had delivered would have been queued ahead
        // of the good one.
        EXPECT_EQ(Receive(service, in, 0), MACH_RCV_TIMED_OUT) << c.what;
    }
    EXPECT_EQ(SettledFdCount(before), before) << "every dropped frame's descriptors are closed";

    // A well-formed frame with a region and a right is served.
    Out both(1, MACH_MSG_TYPE_COPY_SEND, 77);
    // The descriptors passed with the frame must follow the order of those in the message: the
    // port's socket first, then the region's memfd.
    both.Port(mach_wire::kNameCarried, MACH_MSG_TYPE_PORT_SEND).Region(nullptr, 4096);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int memfd = Memfd(4096, true);
    frames.Send(Frame(both.Build()), {pair[0], memfd});
    ::close(pair[0]);
    ::close(memfd);
    In in;
    ASSERT_EQ(Receive(service, in, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, 77);
    // The region comes second, behind the 12-byte port descriptor: 28 + 12 = 40. pair[1] stays
    // open until the end, so the carried right has a live far side while it is checked.
    EXPECT_EQ(in.RegionAt(40).size, 4096u);
    EXPECT_TRUE(MACH_PORT_VALID(in.PortAt(28).name));
    mach_msg_destroy(in.Hdr());
    ::close(pair[1]);
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

TEST_F(MachWire, ForkedChildStartsWithNoRights) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after fork";
#endif
    // Made before the fork, since Name() in the child would use the child's pid and give another
    // name.
    const std::string name = Name("forked");
    const mach_port_t service = CheckIn(name);
    // This message is waiting in the parent's queue during the fork. It must be received by the
    // parent afterwards, ahead of the child's.
    ASSERT_EQ(Out(service, MACH_MSG_TYPE_MAKE_SEND, 3).Send(), MACH_MSG_SUCCESS);
    // Asked for before the fork so that the parent's reply port exists; the child must then be
    // given a different one.
    const mach_port_t reply = mig_get_reply_port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what the child does itself: a look-up like any process.
        mach_port_type_t type;
        mach_port_t port = MACH_PORT_NULL;
        // Assertions in the child would not reach the parent's results, so the outcome travels as
        // a message id, 4 when no rights were inherited and 5 otherwise, and as an exit status.
        // _exit also skips destructors and exit handlers, leaving the fixture's clean-up to the
        // parent.
        const bool clean = mach_port_type(kSelf, service, &type) == KERN_INVALID_NAME &&
                           mig_get_reply_port() != reply;
        const bool found = bootstrap_look_up(bootstrap_port, name.c_str(), &port) == KERN_SUCCESS;
        const bool sent =
            found && Out(port, MACH_MSG_TYPE_COPY_SEND, clean ? 4 : 5).Send() == MACH_MSG_SUCCESS;
        ::_exit(sent ? 0 : clean ? 1 : found ? 2 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 only says that the child's message was sent. A child that did inherit rights can
    // exit with 0 too, and then shows by sending id 5 instead of 4.
    EXPECT_EQ(status, 0);
    In in;
    // No wait is needed, as id 3 was queued before the fork. The child's message comes through a
    // socket and gets up to 5 s.
    ASSERT_EQ(Receive(service, in, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, 3) << "the parent's queue is its own";
    ASSERT_EQ(Receive(service, in, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, 4);
    EXPECT_EQ(in.Trailer().msgh_audit.val[5], unsigned(child));
}

}  // namespace
}  // namespace plat
