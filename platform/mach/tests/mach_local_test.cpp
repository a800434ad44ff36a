// Ports, rights and messages within one process.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mach/mach.h"
#include "mach/tests/mach_test_util.h"

namespace plat {
namespace {

using namespace mach_test;

const mach_port_t kSelf = mach_task_self();

// The zero timeout makes poll sample the descriptor without waiting. The POLLIN test matters
// because poll also returns 1 for an error or hang-up alone, which must not count as a queued
// message.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Walks one name through its life: receive only, then three send references, then receive only
// again, then unknown. Refusals are checked while the counts are known, so a change that fails yet
// takes effect would show.
TEST(MachRights, ReferenceCountsAndTheirErrors) {
    mach_port_t p = NewPort();
    EXPECT_EQ(Refs(p, MACH_PORT_RIGHT_RECEIVE), 1u);
    EXPECT_EQ(Refs(p, MACH_PORT_RIGHT_SEND), 0u);
    ASSERT_EQ(mach_port_insert_right(kSelf, p, p, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    // The delta is added to what is there: one reference from the insert plus 2 gives the 3 that
    // the cases below rely on.
    ASSERT_EQ(mach_port_mod_refs(kSelf, p, MACH_PORT_RIGHT_SEND, 2), KERN_SUCCESS);
    EXPECT_EQ(Refs(p, MACH_PORT_RIGHT_SEND), 3u);

    // Each row breaks one rule of a reference change. Taking 4 from 3 send references is refused
    // as a whole rather than stopped at zero, and a receive right cannot be counted up. A right
    // the name does not hold gives KERN_INVALID_RIGHT, while 9, which is no kind of right, gives
    // KERN_INVALID_VALUE.
    struct Case {
        mach_port_t task;
        mach_port_t name;
        mach_port_right_t right;
        mach_port_delta_t delta;
        kern_return_t want;
    } cases[] = {
        {kSelf, p, MACH_PORT_RIGHT_SEND, -4, KERN_INVALID_VALUE},
        {kSelf, p, MACH_PORT_RIGHT_SEND_ONCE, -1, KERN_INVALID_RIGHT},
        {kSelf, p, MACH_PORT_RIGHT_DEAD_NAME, -1, KERN_INVALID_RIGHT},
        {kSelf, p, MACH_PORT_RIGHT_RECEIVE, 2, KERN_INVALID_VALUE},
        {kSelf, p, 9, -1, KERN_INVALID_VALUE},
        {kSelf, 0x7777, MACH_PORT_RIGHT_SEND, -1, KERN_INVALID_NAME},
        {kSelf + 1, p, MACH_PORT_RIGHT_SEND, -1, KERN_INVALID_TASK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mach_port_mod_refs(c.task, c.name, c.right, c.delta), c.want)
            << c.name << " " << c.right << " " << c.delta;
    }
    EXPECT_EQ(Refs(p, MACH_PORT_RIGHT_SEND), 3u) << "a refused change changes nothing";

    // Three calls use up the three send references. The name outlives them because it still holds
    // the receive right, which mach_port_deallocate does not release, so a fourth call has nothing
    // to take.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mach_port_deallocate(kSelf, p), KERN_SUCCESS);
    }
    EXPECT_EQ(mach_port_deallocate(kSelf, p), KERN_INVALID_RIGHT) << "receive only";
    mach_port_type_t type = 0;
    ASSERT_EQ(mach_port_type(kSelf, p, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_RECEIVE);
    DropPort(p);
    EXPECT_EQ(mach_port_type(kSelf, p, &type), KERN_INVALID_NAME);
    EXPECT_EQ(mach_port_insert_right(kSelf, p, p, MACH_MSG_TYPE_MAKE_SEND), KERN_INVALID_NAME);
}

// Sends a request with a reply right, answers through the right that arrived, and then sends a
// second message to compare trailers. The first trailer is kept in t because its sequence number
// is the base for the later check.
TEST(MachMessages, RequestAndReplyCarryRightsAndTheTrailer) {
    mach_port_t server = NewPort();
    mach_port_t reply = NewPort();
    ASSERT_EQ(mach_port_insert_right(kSelf, server, server, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    Out(server, MACH_MSG_TYPE_COPY_SEND, 500, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE)
        .Word(0xA5A5A5A5)
        .Send();
    ASSERT_EQ(mach_port_set_context(kSelf, server, 0x1234), KERN_SUCCESS);
    In in;
    ASSERT_EQ(Receive(server, in), MACH_MSG_SUCCESS);
    // On arrival the remote half describes the reply right and the local half the right the
    // message came through. The dispositions change from what the sender asked for to what the
    // receiver now holds: MAKE_SEND_ONCE reads PORT_SEND_ONCE and COPY_SEND reads PORT_SEND.
    EXPECT_EQ(in.H().msgh_bits,
              MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, MACH_MSG_TYPE_PORT_SEND));
    // The 24-byte header plus one 4-byte word. The trailer follows the message and is not part of
    // msgh_size.
    EXPECT_EQ(in.H().msgh_size, 28u);
    EXPECT_EQ(in.H().msgh_local_port, server);
    EXPECT_EQ(in.H().msgh_id, 500);
    EXPECT_EQ(in.U32(24), 0xA5A5A5A5u);
    const mach_msg_audit_trailer_t t = in.Trailer();
    EXPECT_EQ(t.msgh_trailer_type, MACH_MSG_TRAILER_FORMAT_0);
    // The fields of the audit trailer add up to this: type, size and sequence number take 12
    // bytes, the sender token 8 and the audit token 32.
    EXPECT_EQ(t.msgh_trailer_size, 52u);
    // In an audit token, val[5] is the process id and val[1] the effective user id. Sender and
    // receiver are the same process here, so the values can be compared with this process's own.
    EXPECT_EQ(t.msgh_audit.val[5], unsigned(::getpid()));
    EXPECT_EQ(t.msgh_audit.val[1], unsigned(::geteuid()));
    EXPECT_EQ(t.msgh_sender.val[0], unsigned(::geteuid()));
    const mach_port_t once = in.H().msgh_remote_port;
    ASSERT_TRUE(MACH_PORT_VALID(once));
    // A send-once right gets a name of its own even in the task that holds the receive right. Send
    // rights behave differently: they share the port's one name.
    EXPECT_NE(once, reply);
    EXPECT_EQ(Refs(once, MACH_PORT_RIGHT_SEND_ONCE), 1u);

    // The answer goes through the send-once right, which it uses up.
    ASSERT_EQ(Out(once, MACH_MSG_TYPE_MOVE_SEND_ONCE, 500).Word(7).Send(), MACH_MSG_SUCCESS);
    // The move took the only reference and the name went with it. Refs tells that apart from a
    // name that exists without the right asked for, for which it gives 0.
    EXPECT_EQ(Refs(once, MACH_PORT_RIGHT_SEND_ONCE), ~0u);
    In answer;
    ASSERT_EQ(Receive(reply, answer), MACH_MSG_SUCCESS);
    // The answer offered no reply right, so its remote half is 0 and its remote port null. The
    // local half still tells that it came through a send-once right.
    EXPECT_EQ(answer.H().msgh_bits, MACH_MSGH_BITS(0, MACH_MSG_TYPE_PORT_SEND_ONCE));
    EXPECT_EQ(answer.H().msgh_remote_port, MACH_PORT_NULL);
    EXPECT_EQ(answer.U32(24), 7u);

    // Sequence numbers count per port; the context trailer carries the
    // port's context.
    Out(server, MACH_MSG_TYPE_COPY_SEND, 501).Send();
    In next;
    // Calls mach_msg directly because this receive asks for the context trailer. The second
    // message is a bare header, so its trailer starts at byte 24, where the copy below reads it.
    ASSERT_EQ(mach_msg(next.Hdr(), MACH_RCV_MSG | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_CTX),
                       0, sizeof next.buf, server, 0, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    mach_msg_context_trailer_t ctx;
    std::memcpy(&ctx, next.buf + 24, sizeof ctx);
    // Both messages were received from server with none between them. The answer received from
    // reply in the meantime did not advance this port's number.
    EXPECT_EQ(ctx.msgh_seqno, t.msgh_seqno + 1);
    const uint64_t context = ctx.msgh_context;  // packed: no reference to it
    EXPECT_EQ(context, 0x1234u);
    // The send right goes before the receive right. In the other order the name would stay behind
    // as a dead name, as DeadNamesAndTheirSyncRule shows for a port that loses its receive right
    // while a send right is held.
    mach_port_deallocate(kSelf, server);
    DropPort(server);
    DropPort(reply);
}

// Checks that a refused send is undone completely, even when the fault lies in a later descriptor
// than one already accepted. Both ports start with exactly one send reference, so a lost or an
// extra one shows at once.
TEST(MachMessages, RefusedSendsTakeNoRight) {
    mach_port_t p = NewPort();
    mach_port_t other = NewPort();
    mach_port_insert_right(kSelf, p, p, MACH_MSG_TYPE_MAKE_SEND);
    mach_port_insert_right(kSelf, other, other, MACH_MSG_TYPE_MAKE_SEND);
    // Most rows use MOVE_SEND for the destination or a carried port, so a send that took rights
    // before failing would leave a count of 0. With two moves of one reference the first alone
    // would be valid, and the second finds nothing left. The unreadable region comes after a valid
    // port descriptor, whose right has to be back afterwards.
    struct Case {
        const char* what;
        Out out;
        mach_msg_return_t want;
    } cases[] = {
        {"null destination", Out(MACH_PORT_NULL, MACH_MSG_TYPE_COPY_SEND, 1),
         MACH_SEND_INVALID_DEST},
        {"unknown destination", Out(0x7777, MACH_MSG_TYPE_COPY_SEND, 1), MACH_SEND_INVALID_DEST},
        {"no disposition", Out(p, 0, 1), MACH_SEND_INVALID_HEADER},
        {"send-once from a send right", Out(p, MACH_MSG_TYPE_MOVE_SEND_ONCE, 1),
         MACH_SEND_INVALID_DEST},
        {"unknown reply", Out(p, MACH_MSG_TYPE_MOVE_SEND, 1, 0x7777, MACH_MSG_TYPE_MAKE_SEND_ONCE),
         MACH_SEND_INVALID_REPLY},
        {"unknown carried name",
         Out(p, MACH_MSG_TYPE_MOVE_SEND, 1)
             .Port(other, MACH_MSG_TYPE_MOVE_SEND)
             .Port(0x7777, MACH_MSG_TYPE_COPY_SEND),
         MACH_SEND_INVALID_RIGHT},
        {"two moves of one reference",
         Out(p, MACH_MSG_TYPE_MOVE_SEND, 1)
             .Port(other, MACH_MSG_TYPE_MOVE_SEND)
             .Port(other, MACH_MSG_TYPE_MOVE_SEND),
         MACH_SEND_INVALID_RIGHT},
        {"bad disposition", Out(p, MACH_MSG_TYPE_MOVE_SEND, 1).Port(other, 3),
         MACH_SEND_INVALID_TYPE},
        {"unreadable region",
         Out(p, MACH_MSG_TYPE_MOVE_SEND, 1)
             .Port(other, MACH_MSG_TYPE_MOVE_SEND)
             .Region(reinterpret_cast<void*>(16), 4096),
         MACH_SEND_INVALID_MEMORY},
    };
    // The counts are checked after each row, not once at the end, since the rows share p and other
    // and a right lost in one would change the outcome of those after it.
    for (Case& c : cases) {
        EXPECT_EQ(c.out.Send(), c.want) << c.what;
        EXPECT_EQ(Refs(p, MACH_PORT_RIGHT_SEND), 1u) << c.what;
        EXPECT_EQ(Refs(other, MACH_PORT_RIGHT_SEND), 1u) << c.what;
    }
    // Shapes the header alone tells.
    std::vector<uint8_t> msg = Out(p, MACH_MSG_TYPE_COPY_SEND, 1).Build();
    auto* h = reinterpret_cast<mach_msg_header_t*>(msg.data());
    // A size of 20 cannot hold the 24-byte header, so the call is refused on its length alone.
    EXPECT_EQ(mach_msg(h, MACH_SEND_MSG, 20, 0, 0, 0, 0), MACH_SEND_MSG_TOO_SMALL);
    msg = Out(p, MACH_MSG_TYPE_COPY_SEND, 1).Port(other, MACH_MSG_TYPE_COPY_SEND).Build();
    // The assignment above may have given the vector a new buffer, so the header pointer has to be
    // taken again.
    h = reinterpret_cast<mach_msg_header_t*>(msg.data());
    // The message needs 24 bytes of header, 4 of descriptor count and 12 of port descriptor, 40 in
    // all. A size of 32 ends inside the descriptor although the count still announces one.
    EXPECT_EQ(mach_msg(h, MACH_SEND_MSG, 32, 0, 0, 0, 0), MACH_SEND_MSG_TOO_SMALL)
        << "a descriptor past the end";
    // The descriptor starts at 24 + 4 = 28, and its type is the last of its 12 bytes, at offset
    // 39. The value 7 matches no known descriptor type. The size passed is now the full one, so
    // the type is the only thing wrong.
    msg[24 + 4 + 11] = 7;
    EXPECT_EQ(mach_msg(h, MACH_SEND_MSG, mach_msg_size_t(msg.size()), 0, 0, 0, 0),
              MACH_SEND_INVALID_TYPE);
    In in;
    EXPECT_EQ(Receive(other, in, 0), MACH_RCV_TIMED_OUT) << "nothing was queued";
    EXPECT_EQ(Receive(p, in, 0), MACH_RCV_TIMED_OUT);
    EXPECT_EQ(Receive(0x7777, in, 0), MACH_RCV_INVALID_NAME);
    // Releases the receive right and the remaining send reference under this name in one call, so
    // no separate deallocate is needed.
    mach_port_destroy(kSelf, p);
    mach_port_destroy(kSelf, other);
}

// Covers a receive that times out, a send refused by a full queue, a send that passes the limit
// and a send that blocks until there is room. The message ids 1 to 4 follow the order of the
// sends, so the ids received tell which of them were queued.
TEST(MachMessages, TimeOutsAndTheQueueLimit) {
    mach_port_t p = NewPort();
    mach_port_t reply = NewPort();
    In in;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(p, in, 60), MACH_RCV_TIMED_OUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound sits 5 ms under the 60 ms asked for, to allow for rounding of the timer. The
    // upper one is wide so that a busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(55));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));

    // With a limit of one, the single message sent below is enough to fill the queue.
    mach_port_limits_t limits{1};
    ASSERT_EQ(mach_port_set_attributes(kSelf, p, MACH_PORT_LIMITS_INFO,
                                       reinterpret_cast<mach_port_info_t>(&limits),
                                       MACH_PORT_LIMITS_INFO_COUNT),
              KERN_SUCCESS);
    EXPECT_EQ(
        mach_port_set_attributes(kSelf, p, 99, reinterpret_cast<mach_port_info_t>(&limits), 1),
        KERN_INVALID_ARGUMENT);
    ASSERT_EQ(Out(p, MACH_MSG_TYPE_MAKE_SEND, 1).Send(), MACH_MSG_SUCCESS);
    // MACH_SEND_TIMEOUT with a time of 0 means try once and do not wait. Without the option this
    // send would block, as message 4 does further down.
    EXPECT_EQ(Out(p, MACH_MSG_TYPE_MAKE_SEND, 2, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE)
                  .Send(MACH_SEND_TIMEOUT, 0),
              MACH_SEND_TIMED_OUT);
    // Had the refused send made the send-once right and then destroyed it, a send-once notice
    // would be waiting on reply.
    EXPECT_EQ(Receive(reply, in, 0), MACH_RCV_TIMED_OUT) << "the refused reply right stays";
    // A send-once destination passes the limit.
    ASSERT_EQ(Out(p, MACH_MSG_TYPE_MAKE_SEND_ONCE, 3).Send(MACH_SEND_TIMEOUT, 0), MACH_MSG_SUCCESS);
    // A blocked sender goes on once the receiver makes room.
    std::atomic<mach_msg_return_t> blocked{KERN_FAILURE};
    std::thread sender([&] { blocked = Out(p, MACH_MSG_TYPE_MAKE_SEND, 4).Send(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // KERN_FAILURE is the starting value and not a result of the send, so seeing it means the call
    // has not returned yet. The pause before gives the thread time to reach the full queue.
    EXPECT_EQ(blocked.load(), KERN_FAILURE);
    int ids[3];
    // The queue holds 1 and 3, so message 4 can only enter after a receive has made room, and it
    // comes last. The third receive may have to wait for the sender thread to wake. Message 2 was
    // refused and must not appear.
    for (int& id : ids) {
        ASSERT_EQ(Receive(p, in), MACH_MSG_SUCCESS);
        id = in.H().msgh_id;
    }
    sender.join();
    EXPECT_EQ(blocked.load(), MACH_MSG_SUCCESS);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(ids[2], 4);
    DropPort(p);
    DropPort(reply);
}

// Receives the same kind of message into too small a buffer twice, with and without
// MACH_RCV_LARGE. The carried send right and the reply right serve as probes: their notices arrive
// only when the message's rights are really destroyed.
TEST(MachMessages, TooLargeDestroysUnlessAskedToKeep) {
    mach_port_t p = NewPort();
    mach_port_t reply = NewPort();
    mach_port_t carried = NewPort();
    mach_port_t notify = NewPort();
    mach_port_t previous = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_insert_right(kSelf, carried, carried, MACH_MSG_TYPE_MAKE_SEND),
              KERN_SUCCESS);
    ASSERT_EQ(mach_port_request_notification(kSelf, carried, MACH_NOTIFY_NO_SENDERS, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    // The message is 24 + 4 + 12 + 4 + 4 = 48 bytes. It moves the only send right of carried, so
    // between sending and receiving the queued message is that port's last sender.
    auto send = [&] {
        return Out(p, MACH_MSG_TYPE_MAKE_SEND, 9, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE)
            .Port(carried, MACH_MSG_TYPE_MOVE_SEND)
            .Word(1)
            .Word(2)
            .Send();
    };
    ASSERT_EQ(send(), MACH_MSG_SUCCESS);
    EXPECT_EQ(Refs(carried, MACH_PORT_RIGHT_SEND), 0u);
    In in;
    EXPECT_EQ(Receive(notify, in, 0), MACH_RCV_TIMED_OUT) << "the right in flight is a sender";

    // With MACH_RCV_LARGE the size is told and the message stays.
    ASSERT_EQ(Receive(p, in, 0, 60, MACH_RCV_LARGE), MACH_RCV_TOO_LARGE);
    // The 60 bytes offered would hold the 48 of the message but not its 52-byte trailer as well.
    // The size told leaves the trailer out, so the caller has to add it, as the next receive does
    // to arrive at 100.
    EXPECT_EQ(in.H().msgh_size, 48u);
    ASSERT_EQ(Receive(p, in, 0, 48 + 52), MACH_MSG_SUCCESS);
    const mach_port_t back = in.PortAt(28).name;
    EXPECT_EQ(back, carried) << "a port has one name in its task";
    EXPECT_EQ(in.PortAt(28).disposition, MACH_MSG_TYPE_PORT_SEND);
    // Destroying the received message releases both rights it brought. The unused reply right
    // gives a send-once notice on reply, and the last send right of carried gives a no-senders
    // notice on notify.
    mach_msg_destroy(in.Hdr());
    In notice;
    ASSERT_EQ(Receive(reply, notice, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.H().msgh_id, MACH_NOTIFY_SEND_ONCE);
    EXPECT_EQ(notice.H().msgh_size, 24u);
    ASSERT_EQ(Receive(notify, notice, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.H().msgh_id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(notice.H().msgh_size, 36u);
    // The count is 1 because only the insert made a send right. Moving that right into the message
    // and out again does not count.
    EXPECT_EQ(notice.U32(32), 1u) << "make-send count";

    // Without it the message is destroyed: its rights go, with their notices.
    mach_port_insert_right(kSelf, carried, carried, MACH_MSG_TYPE_MAKE_SEND);
    // The earlier request was used up by its notice, so it has to be made again. The send right
    // inserted just before gives the port a sender to lose.
    ASSERT_EQ(mach_port_request_notification(kSelf, carried, MACH_NOTIFY_NO_SENDERS, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    ASSERT_EQ(send(), MACH_MSG_SUCCESS);
    EXPECT_EQ(Receive(p, in, 0, 60), MACH_RCV_TOO_LARGE);
    EXPECT_EQ(Receive(p, in, 0), MACH_RCV_TIMED_OUT) << "gone";
    ASSERT_EQ(Receive(reply, notice, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.H().msgh_id, MACH_NOTIFY_SEND_ONCE);
    ASSERT_EQ(Receive(notify, notice, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.H().msgh_id, MACH_NOTIFY_NO_SENDERS);
    for (mach_port_t port : {p, reply, carried, notify}) {
        DropPort(port);
    }
}

// Watches a send-once name while p's own name holds both a receive and a send right. When the
// receive right goes, both names become dead names, but only the watched one produces a notice.
TEST(MachNotifications, DeadNamesAndTheirSyncRule) {
    mach_port_t p = NewPort();
    mach_port_t notify = NewPort();
    mach_port_t holder = NewPort();
    mach_port_t previous;
    // A send-once right to p, held under a name of its own.
    Out(holder, MACH_MSG_TYPE_MAKE_SEND, 1, p, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send();
    In in;
    ASSERT_EQ(Receive(holder, in), MACH_MSG_SUCCESS);
    const mach_port_t once = in.H().msgh_remote_port;
    // Without this send right, p's name would vanish with the receive right and there would be no
    // dead name to test under it.
    mach_port_insert_right(kSelf, p, p, MACH_MSG_TYPE_MAKE_SEND);
    ASSERT_EQ(mach_port_request_notification(kSelf, once, MACH_NOTIFY_DEAD_NAME, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    EXPECT_EQ(previous, MACH_PORT_NULL);
    EXPECT_EQ(mach_port_request_notification(kSelf, 0x7777, MACH_NOTIFY_DEAD_NAME, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_INVALID_NAME);
    // Asking for no-senders needs the receive right, and once names only a send-once right, so the
    // name is found but the right is wrong.
    EXPECT_EQ(mach_port_request_notification(kSelf, once, MACH_NOTIFY_NO_SENDERS, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_INVALID_RIGHT);

    // The receive right goes: both names die, the watched one says so.
    ASSERT_EQ(mach_port_mod_refs(kSelf, p, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    ASSERT_EQ(Receive(notify, in, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, MACH_NOTIFY_DEAD_NAME);
    EXPECT_EQ(in.H().msgh_size, 36u);
    // The notice has the 24-byte header and an 8-byte data representation record before the name,
    // which puts the name at byte 32 and the size at 36.
    EXPECT_EQ(in.U32(32), once);
    mach_port_type_t type = 0;
    ASSERT_EQ(mach_port_type(kSelf, once, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_DEAD_NAME);
    // The notice brings a dead-name reference of its own, so that the name cannot be reused before
    // the receiver has handled it. Whoever receives one has to release that reference too.
    EXPECT_EQ(Refs(once, MACH_PORT_RIGHT_DEAD_NAME), 2u) << "the right's and the notice's";
    ASSERT_EQ(mach_port_type(kSelf, p, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_DEAD_NAME);
    EXPECT_EQ(Out(p, MACH_MSG_TYPE_COPY_SEND, 1).Send(), MACH_SEND_INVALID_DEST);
    EXPECT_EQ(Out(once, MACH_MSG_TYPE_MOVE_SEND_ONCE, 1).Send(), MACH_SEND_INVALID_DEST);

    // Asking on a name already dead: sync 0 is refused, sync 1 answers at once.
    EXPECT_EQ(mach_port_request_notification(kSelf, p, MACH_NOTIFY_DEAD_NAME, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_INVALID_ARGUMENT);
    EXPECT_EQ(Receive(notify, in, 0), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(mach_port_request_notification(kSelf, p, MACH_NOTIFY_DEAD_NAME, 1, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    ASSERT_EQ(Receive(notify, in, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, MACH_NOTIFY_DEAD_NAME);
    EXPECT_EQ(in.U32(32), p);
    // One reference is left of the former send right and one came with the notice that sync 1 gave
    // at once, so 2 have to go. The name is free only after that.
    EXPECT_EQ(mach_port_mod_refs(kSelf, p, MACH_PORT_RIGHT_DEAD_NAME, -2), KERN_SUCCESS);
    EXPECT_EQ(mach_port_mod_refs(kSelf, once, MACH_PORT_RIGHT_DEAD_NAME, -2), KERN_SUCCESS);
    EXPECT_EQ(mach_port_type(kSelf, p, &type), KERN_INVALID_NAME);
    EXPECT_EQ(mach_port_type(kSelf, once, &type), KERN_INVALID_NAME);
    DropPort(notify);
    DropPort(holder);
}

// Follows the last sender of p from the task into a queued message and back, and expects the
// notice only when no right is left in either place. The sync value of 2 ties the notice to the
// make-send count as well.
TEST(MachNotifications, NoSendersWhenTheLastSenderGoes) {
    mach_port_t p = NewPort();
    mach_port_t q = NewPort();
    mach_port_t notify = NewPort();
    mach_port_t previous;
    mach_port_insert_right(kSelf, p, p, MACH_MSG_TYPE_MAKE_SEND);
    // A count above the make-send count waits for more rights to be made.
    ASSERT_EQ(mach_port_request_notification(kSelf, p, MACH_NOTIFY_NO_SENDERS, 2, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    // The last send right moves into a message on q: still a sender.
    ASSERT_EQ(Out(q, MACH_MSG_TYPE_MAKE_SEND, 1).Port(p, MACH_MSG_TYPE_MAKE_SEND).Send(),
              MACH_MSG_SUCCESS);
    // The insert made the first send right and the message made the second, so the count has
    // reached 2. This drops the task's own right and leaves the one queued on q as the only
    // sender, which must hold the notice back.
    ASSERT_EQ(mach_port_deallocate(kSelf, p), KERN_SUCCESS);
    In in;
    EXPECT_EQ(Receive(notify, in, 0), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(Receive(q, in), MACH_MSG_SUCCESS);
    // The task still has the receive right to p, so the arriving send right joins that name and a
    // deallocate on p is enough to release it.
    EXPECT_EQ(in.PortAt(28).name, p);
    EXPECT_EQ(Receive(notify, in, 0), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(mach_port_deallocate(kSelf, p), KERN_SUCCESS);
    ASSERT_EQ(Receive(notify, in, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(in.H().msgh_id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(in.U32(32), 2u);
    EXPECT_EQ(Receive(notify, in, 0), MACH_RCV_TIMED_OUT) << "once";
    for (mach_port_t port : {p, q, notify}) {
        DropPort(port);
    }
}

// A send-once right has to end in exactly one message to its port, either an answer or a notice,
// so that a caller waiting for a reply is not left hanging. The two halves drop the right after
// receipt and while still queued.
TEST(MachNotifications, UnusedSendOnceRightGivesItsNotice) {
    mach_port_t server = NewPort();
    mach_port_t reply = NewPort();
    Out(server, MACH_MSG_TYPE_MAKE_SEND, 300, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send();
    In in;
    ASSERT_EQ(Receive(server, in), MACH_MSG_SUCCESS);
    mach_msg_destroy(in.Hdr());
    In notice;
    ASSERT_EQ(Receive(reply, notice, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.H().msgh_id, MACH_NOTIFY_SEND_ONCE);
    EXPECT_EQ(notice.H().msgh_size, 24u);
    // The notice is delivered on the reply port as an answer would be, through a send-once right.
    // A waiting caller must therefore check msgh_id to tell the two apart.
    EXPECT_EQ(notice.H().msgh_local_port, reply);
    EXPECT_EQ(MACH_MSGH_BITS_LOCAL(notice.H().msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);

    // Queued messages die with their port, and so do the rights they carry.
    Out(server, MACH_MSG_TYPE_MAKE_SEND, 301, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send();
    DropPort(server);
    ASSERT_EQ(Receive(reply, notice, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(notice.H().msgh_id, MACH_NOTIFY_SEND_ONCE);
    DropPort(reply);
}

TEST(MachMessages, OutOfLineRegionsAreCopied) {
    mach_port_t p = NewPort();
    // 12388 bytes: three whole pages and 100 bytes of a fourth, so a copy that handled only whole
    // pages would lose the tail.
    const size_t size = 3 * 4096 + 100;
    mach_vm_address_t address = 0;
    ASSERT_EQ(mach_vm_allocate(kSelf, &address, size, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    auto* bytes = reinterpret_cast<uint8_t*>(address);
    // The values are i * 7 cut to a byte, so byte 0 is 0. That is what the receiver must still see
    // after the sender overwrites it with 0xFF.
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = uint8_t(i * 7);
    }
    ASSERT_EQ(
        Out(p, MACH_MSG_TYPE_MAKE_SEND, 1).Region(bytes, size).Region(nullptr, 0).Word(size).Send(),
        MACH_MSG_SUCCESS);
    bytes[0] = 0xFF;  // the message has its own copy
    In in;
    ASSERT_EQ(Receive(p, in), MACH_MSG_SUCCESS);
    const mach_msg_ool_descriptor_t d = in.RegionAt(28);
    EXPECT_EQ(d.size, size);
    EXPECT_EQ(d.copy, MACH_MSG_VIRTUAL_COPY);
    ASSERT_NE(d.address, nullptr);
    EXPECT_NE(d.address, bytes);
    const auto* got = static_cast<const uint8_t*>(d.address);
    EXPECT_EQ(got[0], 0);
    // Byte 0 is left out because the sender's copy of it was changed after the send.
    EXPECT_EQ(std::memcmp(got + 1, bytes + 1, size - 1), 0);
    // Region descriptors take 16 bytes, so the second starts at 28 + 16 = 44. An empty region
    // arrives as size 0 with a null address and leaves the receiver nothing to release.
    EXPECT_EQ(in.RegionAt(44).size, 0u);
    EXPECT_EQ(in.RegionAt(44).address, nullptr);
    static_cast<uint8_t*>(d.address)[5] = 1;  // and it is the receiver's to write
    // The received region is a mapping of its own that the receiver has to release. The sender's
    // memory is not affected and is released separately below.
    EXPECT_EQ(vm_deallocate(kSelf, reinterpret_cast<vm_address_t>(d.address), d.size),
              KERN_SUCCESS);
    EXPECT_EQ(mach_vm_deallocate(kSelf, address, size), KERN_SUCCESS);
    DropPort(p);
}

// A large region received and passed on goes without a copy while it is
// unchanged; a write to it, or another mapping in its place, is what the
// next receiver gets.
TEST(MachMessages, RegionsPassedOnCarryWhatTheSenderHas) {
    mach_port_t p = NewPort();
    const size_t size = 1 << 20;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = uint8_t(i * 13 + 1);
    }
    // Sends a region through p to this same process and returns the address it arrived at. The
    // caller then owns that mapping. The checks inside are EXPECT because gtest's ASSERT macros
    // return without a value and would not compile in a lambda that returns one.
    auto bounce = [&](const void* data) {
        EXPECT_EQ(Out(p, MACH_MSG_TYPE_MAKE_SEND, 1).Region(data, uint32_t(size)).Send(),
                  MACH_MSG_SUCCESS);
        In in;
        EXPECT_EQ(Receive(p, in), MACH_MSG_SUCCESS);
        return static_cast<uint8_t*>(in.RegionAt(28).address);
    };
    uint8_t* first = bounce(bytes.data());
    ASSERT_NE(first, nullptr);
    uint8_t* second = bounce(first);  // unchanged: passed on as it came
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::memcmp(second, bytes.data(), size), 0);
    // The two writes land on different pages: size / 2 is 524288, the first byte of page 128 with
    // 4096-byte pages, and the other is the last byte of the region.
    second[size / 2] ^= 0xFF;  // one page the receiver wrote
    second[size - 1] ^= 0xFF;
    uint8_t* third = bounce(second);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third[size / 2], uint8_t(bytes[size / 2] ^ 0xFF));
    EXPECT_EQ(third[size - 1], uint8_t(bytes[size - 1] ^ 0xFF));
    EXPECT_EQ(std::memcmp(third, bytes.data(), size / 2), 0);
    // Unmapped behind our back and mapped again at the same place: the new
    // (zero) memory is what goes.
    ASSERT_EQ(::munmap(third, size), 0);
    // MAP_FIXED puts fresh memory at exactly the old address, so only the contents differ. A
    // sender that recognised the region by address and size alone would pass on the old bytes, and
    // the count of zeros below would fall short.
    void* again =
        ::mmap(third, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(again, static_cast<void*>(third));
    uint8_t* fourth = bounce(third);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(std::count(fourth, fourth + size, 0), ptrdiff_t(size));
    // The region third is left out because its received mapping was already unmapped. What lies
    // there now came from mmap and goes back through munmap.
    for (uint8_t* r : {first, second, fourth}) {
        EXPECT_EQ(mach_vm_deallocate(kSelf, mach_vm_address_t(r), size), KERN_SUCCESS);
    }
    EXPECT_EQ(::munmap(third, size), 0);
    DropPort(p);
}

TEST(MachPorts, ContextReadyDescriptorAndReplyPorts) {
    mach_port_t p = NewPort();
    // Starts at 1 so that the 0 of a new port can be seen to have been written by the call.
    mach_port_context_t ctx = 1;
    EXPECT_EQ(mach_port_get_context(kSelf, p, &ctx), KERN_SUCCESS);
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(mach::PortReadyFd(0x7777), -1);
    const int fd = mach::PortReadyFd(p);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));
    Out(p, MACH_MSG_TYPE_MAKE_SEND, 1).Send();
    Out(p, MACH_MSG_TYPE_MAKE_SEND, 2).Send();
    EXPECT_TRUE(Readable(fd));
    EXPECT_TRUE(Readable(fd)) << "level-triggered";
    In in;
    ASSERT_EQ(Receive(p, in), MACH_MSG_SUCCESS);
    // The descriptor stays readable while any message is queued and goes quiet only with the last
    // one. An event loop may take one message per wake-up without losing the rest.
    EXPECT_TRUE(Readable(fd)) << "one still queued";
    ASSERT_EQ(Receive(p, in), MACH_MSG_SUCCESS);
    EXPECT_FALSE(Readable(fd));

    mach_port_insert_right(kSelf, p, p, MACH_MSG_TYPE_MAKE_SEND);
    Out(p, MACH_MSG_TYPE_COPY_SEND, 1, p, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send();
    ASSERT_EQ(Receive(p, in), MACH_MSG_SUCCESS);
    const mach_port_t once = in.H().msgh_remote_port;
    // The context and the ready descriptor both belong to the receive right. A send-once name to
    // the same port gets neither, even though this task holds the receive right under p.
    EXPECT_EQ(mach_port_set_context(kSelf, once, 5), KERN_INVALID_RIGHT);
    EXPECT_EQ(mach::PortReadyFd(once), -1);
    mach_msg_destroy(in.Hdr());
    mach_port_destroy(kSelf, p);

    const mach_port_t mine = mig_get_reply_port();
    ASSERT_TRUE(MACH_PORT_VALID(mine));
    // The reply port is kept per thread: a second call gives the same one and another thread gets
    // a different one. Deallocating it also clears what the thread kept, so the next call makes a
    // new port instead of returning a dead name.
    EXPECT_EQ(mig_get_reply_port(), mine);
    mach_port_t theirs = MACH_PORT_NULL;
    std::thread([&] { theirs = mig_get_reply_port(); }).join();
    EXPECT_NE(theirs, mine);
    mig_dealloc_reply_port(mine);
    EXPECT_EQ(mach_port_get_context(kSelf, mine, &ctx), KERN_INVALID_NAME);
    EXPECT_NE(mig_get_reply_port(), mine);
}

// The receive has no MACH_RCV_TIMEOUT, so its time of 0 is ignored and only the death of the port
// can end it.
TEST(MachPorts, ReceiverWaitingWhenThePortDies) {
    mach_port_t p = NewPort();
    std::atomic<mach_msg_return_t> got{KERN_FAILURE};
    std::thread receiver([&] {
        In in;
        got = mach_msg(in.Hdr(), MACH_RCV_MSG, 0, sizeof in.buf, p, 0, MACH_PORT_NULL);
    });
    // Gives the thread time to be waiting in the receive. A receive begun after the port is gone
    // would find no such name, which is a different error from MACH_RCV_PORT_DIED.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DropPort(p);
    receiver.join();
    EXPECT_EQ(got.load(), MACH_RCV_PORT_DIED);
}

TEST(MachErrors, Texts) {
    EXPECT_STREQ(mach_error_string(KERN_SUCCESS), "(os/kern) successful");
    EXPECT_STREQ(mach_error_string(MACH_SEND_INVALID_DEST), "(ipc/send) invalid destination port");
    EXPECT_STREQ(mach_error_string(MACH_RCV_TIMED_OUT), "(ipc/rcv) timed out");
    EXPECT_STREQ(mach_error_string(MIG_SERVER_DIED), "(ipc/mig) server died");
    EXPECT_STREQ(mach_error_string(BOOTSTRAP_UNKNOWN_SERVICE), "(bootstrap) unknown service name");
    EXPECT_STREQ(mach_error_string(0x12345), "unknown error code");
}

// Four threads each make 500 calls, waiting for each answer before the next, while the main thread
// serves all 2000 and another thread keeps creating and destroying ports.
TEST(MachThreads, SendersReceiversAndRightsAtOnce) {
    mach_port_t p = NewPort();
    mach_port_insert_right(kSelf, p, p, MACH_MSG_TYPE_MAKE_SEND);
    constexpr int kSenders = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([p] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own reply port, so it can only receive answers to its own
                // requests. The id that comes back must equal i, which would catch a crossed or
                // late answer.
                mach_port_t reply = mig_get_reply_port();
                ASSERT_EQ(
                    Out(p, MACH_MSG_TYPE_COPY_SEND, i, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE).Send(),
                    MACH_MSG_SUCCESS);
                In in;
                ASSERT_EQ(Receive(reply, in), MACH_MSG_SUCCESS);
                EXPECT_EQ(in.H().msgh_id, i);
            }
        });
    }
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            mach_port_t q = NewPort();
            mach_port_insert_right(kSelf, q, q, MACH_MSG_TYPE_MAKE_SEND);
            mach_port_deallocate(kSelf, q);
            DropPort(q);
        }
    });
    // Each request is received once and the loop count equals the number sent, so the server needs
    // no stop message.
    for (int n = 0; n < kSenders * kEach; ++n) {
        In in;
        ASSERT_EQ(Receive(p, in), MACH_MSG_SUCCESS);
        // The received reply right is moved into the answer and thereby used up, so a round leaves
        // no right behind on the server's side.
        ASSERT_EQ(Out(in.H().msgh_remote_port, MACH_MSG_TYPE_MOVE_SEND_ONCE, in.H().msgh_id).Send(),
                  MACH_MSG_SUCCESS);
    }
    // The senders are joined before stop is set, so ports are being created and destroyed for as
    // long as messages are exchanged.
    for (auto& t : threads) {
        t.join();
    }
    stop = true;
    churn.join();
    mach_port_destroy(kSelf, p);
}

}  // namespace
}  // namespace plat
