// The in-process core: names, rights, queues, notifications, mach_msg.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "mach/mach_impl.h"

namespace plat {

namespace mach_impl {

namespace {

// The name mach_task_self() returns and DoSend passes to vm_deallocate, which refuses a different
// task; the two values must stay equal.
constexpr mach_port_name_t kTaskSelf = 0x103;
// Limit for the message itself: 65536 bytes still pass and 65540 give MACH_SEND_TOO_LARGE. Larger
// data travels as out-of-line regions, which do not count here.
constexpr mach_msg_size_t kMaxInline = 64 * 1024;

// Bumps the eventfd without looking at the queue or changing `marked`. DestroyPortL needs this,
// because a dying port has an empty queue and SyncMarkL would write nothing for it.
void MarkReady(Port& port) {
    const uint64_t one = 1;
    (void)!::write(port.markFd, &one, sizeof one);
}

// Makes markFd readable exactly while messages are queued; written only on
// a change, so that a receiver taking what it has just read pays nothing.
void SyncMarkL(Port& port) {
    // With two messages queued one after the other, the first writes the eventfd and the second
    // finds `marked` already true. Taking the first back out changes nothing either; taking the
    // second empties the queue and reads the eventfd.
    const bool want = !port.queue.empty();
    if (want == port.marked || port.markFd < 0) {
        return;
    }
    // An eventfd that is not in semaphore mode hands back its whole count and falls to zero on one
    // read, so a single read is enough to make it unreadable again.
    uint64_t value = 1;
    if (want) {
        (void)!::write(port.markFd, &value, sizeof value);
    } else {
        (void)!::read(port.markFd, &value, sizeof value);
    }
    port.marked = want;
}

// A header-only message or one with an NDR record and a 32-bit value.
std::unique_ptr<Message> NoticeMessage(mach_msg_id_t id, bool withValue, uint32_t value) {
    auto msg = std::make_unique<Message>();
    // 24 bytes of header, then 8 of NDR record, then the 4-byte value: the value sits at offset 32
    // and the whole is 36 bytes.
    const mach_msg_size_t size = withValue ? 36 : 24;
    msg->bytes.assign(size, 0);
    mach_msg_header_t h{};
    h.msgh_size = size;
    h.msgh_id = id;
    Store(msg->bytes.data(), h);
    if (withValue) {
        Store(msg->bytes.data() + 24, NDR_record);
        Store(msg->bytes.data() + 32, value);
    }
    // Notices are made in this process, so they carry its own audit token, like a message sent to
    // a local port.
    msg->audit = SelfAudit();
    return msg;
}

// Call with the state lock held. The pointer goes stale once the entry is erased, so after a step
// that may drop the name, look it up again.
Entry* Find(mach_port_name_t name) {
    auto it = St().names.find(name);
    return it == St().names.end() ? nullptr : &it->second;
}

// Ends the life of a name whose last right is gone; a name that still holds something, or is not
// in the table, is left alone. Callers run it after each kind of reference they take away and must
// not use an Entry pointer for that name afterwards.
void DropNameIfEmptyL(mach_port_name_t name) {
    auto it = St().names.find(name);
    if (it == St().names.end() || !it->second.Empty()) {
        return;
    }
    // The request is moved out first because erasing destroys the entry. The notice goes out after
    // the erase, so that whatever the delivery sets off already finds the name gone.
    std::optional<Right> request = std::move(it->second.deadRequest);
    St().names.erase(it);
    if (request) {
        DeliverL(std::move(*request), NoticeMessage(MACH_NOTIFY_PORT_DELETED, true, name));
    }
}

// The name must exist and hold at least `count` send references; callers check this, since the
// subtraction would wrap. All references under one name count as one sender of the port: dropping
// 2 of 3 leaves `senders` as it is, and dropping the third lowers it by one and may set off the
// no-senders notice.
void DropSendRefsL(mach_port_name_t name, uint32_t count) {
    Entry* e = Find(name);
    e->sendRefs -= count;
    if (e->sendRefs != 0) {
        return;
    }
    if (e->recv) {
        // A holder of its own keeps the port alive while the notice is delivered, whatever happens
        // to the entry meanwhile.
        std::shared_ptr<Port> port = e->recv;
        if (port->senders > 0) {
            --port->senders;
        }
        CheckNoSendersL(*port);
    } else if (e->link) {
        // The index by inode is cleared just when the link still goes by this name. A left-over
        // index entry would make CopyOut add references to a name that no longer stands for the
        // link.
        if (e->link->name == name) {
            St().linkNames.erase(e->link->ino);
            e->link->name = MACH_PORT_NULL;
        }
        e->link.reset();
    }
    DropNameIfEmptyL(name);
}

// Gives up a send-once right that was never used. For a port of this process that is reported to
// its receiver by a send-once notice; the name must exist and hold such a right.
void DestroySendOnceL(mach_port_name_t name) {
    Entry* e = Find(name);
    // The port is moved to a local, so that it outlives the entry and can still be told after the
    // name has lost the right.
    std::shared_ptr<Port> port = std::move(e->soPort);
    e->soPort.reset();
    if (e->link) {
        e->link->name = MACH_PORT_NULL;
        e->link.reset();  // the owner sees the hang-up of an unused right
    }
    e->sendOnce = false;
    if (port) {
        port->sendOnceNames.erase(name);
        NotifySendOnceL(*port);
    }
    DropNameIfEmptyL(name);
}

// Time left until `deadline` (steady ms; < 0 for ever).
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline) {
    if (deadline < 0) {
        cv.wait(lock);
        return true;
    }
    // False means that the deadline had passed on entry; a wait that runs out still returns true,
    // so callers test their condition again and call once more. With a deadline of 5000 at time
    // 4990 it waits up to 10 ms and returns true; called again at 5000, `left` is 0 and it returns
    // false.
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
        return false;
    }
    cv.wait_for(lock, std::chrono::milliseconds(left));
    return true;
}

// Turns the sender's disposition into the type the receiver is told. It doubles as the validity
// check in DoSend: whatever cannot be sent here, MACH_MSG_TYPE_MOVE_RECEIVE included, comes out as
// MACH_MSG_TYPE_PORT_NONE.
mach_msg_type_name_t ReceivedType(mach_msg_type_name_t disposition) {
    switch (disposition) {
        case MACH_MSG_TYPE_MOVE_SEND:
        case MACH_MSG_TYPE_COPY_SEND:
        case MACH_MSG_TYPE_MAKE_SEND:
            return MACH_MSG_TYPE_PORT_SEND;
        case MACH_MSG_TYPE_MOVE_SEND_ONCE:
        case MACH_MSG_TYPE_MAKE_SEND_ONCE:
            return MACH_MSG_TYPE_PORT_SEND_ONCE;
        default:
            return MACH_MSG_TYPE_PORT_NONE;
    }
}

// Whether `name` can give a right of `disposition`: 0 yes, 1 a dead name
// (the right carried is dead), -1 no.
int CanGive(mach_port_name_t name, mach_msg_type_name_t disposition,
            std::map<mach_port_name_t, uint32_t>& moves) {
    // Changes nothing in the table. `moves` is shared by the checks of one message and counts the
    // references it already moves from each name, so that a message asking for too many is refused
    // before one is taken.
    Entry* e = Find(name);
    if (!e) {
        return -1;
    }
    switch (disposition) {
        case MACH_MSG_TYPE_MOVE_SEND:
        case MACH_MSG_TYPE_COPY_SEND: {
            const bool move = disposition == MACH_MSG_TYPE_MOVE_SEND;
            uint32_t& used = moves[name];
            if (e->sendRefs > 0) {
                // With one send reference, a message that moves it both as the reply and in a
                // descriptor counts 1, then 2, and the second is refused. A copy does not raise
                // the count.
                if (move && ++used > e->sendRefs) {
                    return -1;
                }
                return 0;
            }
            // MakeDeadL turned the send references into dead ones when the port or link died. They
            // can still be sent and arrive as a dead right, hence 1 rather than 0.
            if (e->deadRefs > 0) {
                return move && ++used > e->deadRefs ? -1 : 1;
            }
            return -1;
        }
        case MACH_MSG_TYPE_MAKE_SEND:
        case MACH_MSG_TYPE_MAKE_SEND_ONCE:
            // Rights are made from the receive right, which is not used up by it, so there is
            // nothing to count.
            return e->recv ? 0 : -1;
        case MACH_MSG_TYPE_MOVE_SEND_ONCE: {
            uint32_t& used = moves[name];
            // A name holds at most one send-once right, so a second move of it within one message
            // fails.
            if (++used > 1) {
                return -1;
            }
            if (e->sendOnce) {
                return 0;
            }
            return e->deadRefs > 0 ? 1 : -1;
        }
        default:
            return -1;
    }
}

// Takes the right out of the name table (CanGive said yes).
Right CopyIn(mach_port_name_t name, mach_msg_type_name_t disposition) {
    // `e` must not be touched after a call that may drop the name; the branches below return right
    // after such a call.
    Entry* e = Find(name);
    // A Right with neither port nor link is a dead one, see Right::Dead(). That is what a dead
    // name yields.
    Right right;
    switch (disposition) {
        case MACH_MSG_TYPE_MOVE_SEND:
        case MACH_MSG_TYPE_COPY_SEND:
            if (e->sendRefs == 0) {  // dead name
                // Moving uses up one dead reference; copying leaves the count alone.
                if (disposition == MACH_MSG_TYPE_MOVE_SEND && --e->deadRefs == 0) {
                    DropNameIfEmptyL(name);
                }
                return right;
            }
            if (e->recv) {
                // The right in transit is counted as a sender before the name's reference is
                // dropped below. Moving the last reference takes `senders` from 1 to 2 and back to
                // 1; the other way round it would touch 0 and send a no-senders notice for a right
                // that still exists.
                right.port = e->recv;
                ++right.port->senders;
            } else {
                right.link = e->link;
            }
            if (disposition == MACH_MSG_TYPE_MOVE_SEND) {
                DropSendRefsL(name, 1);
            }
            return right;
        case MACH_MSG_TYPE_MAKE_SEND:
            right.port = e->recv;
            // `mscount` counts the send rights made so far and never goes down here;
            // CheckNoSendersL compares it with the requested sync value and puts it in the notice.
            ++right.port->mscount;
            ++right.port->senders;
            return right;
        case MACH_MSG_TYPE_MAKE_SEND_ONCE:
            right.kind = Right::kSendOnce;
            // Send-once rights are not part of `senders`. While in transit this one has no name,
            // so it is not in `sendOnceNames` either.
            right.port = e->recv;
            return right;
        case MACH_MSG_TYPE_MOVE_SEND_ONCE:
            right.kind = Right::kSendOnce;
            if (!e->sendOnce) {
                if (--e->deadRefs == 0) {
                    DropNameIfEmptyL(name);
                }
                return right;
            }
            right.port = std::move(e->soPort);
            e->soPort.reset();
            if (right.port) {
                // The port must forget the name, since DestroyPortL turns the names in this set
                // into dead names, and this one is about to leave the table.
                right.port->sendOnceNames.erase(name);
            }
            if (e->link) {
                // The link now travels with the right and is known by no name until CopyOut gives
                // it one.
                e->link->name = MACH_PORT_NULL;
                right.link = std::move(e->link);
                e->link.reset();
            }
            e->sendOnce = false;
            DropNameIfEmptyL(name);
            return right;
        default:
            return right;
    }
}

// Gives the receiver a name for the right.
mach_port_name_t CopyOut(Right right) {
    // The counterpart of CopyIn: the right given in ends up as a reference in the name table, or
    // is released if it is already dead.
    State& s = St();
    if (right.Dead()) {
        ReleaseRightL(std::move(right));
        return MACH_PORT_DEAD;
    }
    if (right.port) {
        Port& port = *right.port;
        if (right.kind == Right::kSend) {
            // A port of this process has one name, so the right joins the references there. If the
            // name held none, the sender counted in transit becomes the name's: `sendRefs` goes
            // from 0 to 1 and `senders` stays. If it held 2, they become 3 and the extra sender is
            // taken off.
            Entry& e = s.names[port.name];
            if (e.sendRefs++ > 0 && port.senders > 0) {
                --port.senders;  // the name already counts as a sender
            }
            return port.name;
        }
        // Send-once rights are not merged: each gets a name of its own, which lives until the
        // right is used, moved or destroyed.
        const mach_port_name_t name = NewNameL();
        Entry& e = s.names[name];
        e.sendOnce = true;
        e.soPort = right.port;
        // Lets DestroyPortL find this name and turn it into a dead name when the port goes.
        port.sendOnceNames.insert(name);
        return name;
    }
    std::shared_ptr<Link> link = right.link;
    if (!link->sendOnce) {
        // Send rights to the same remote port are recognised by the inode of their link. A second
        // arrival adds a reference to the existing name, and the link it came with is not stored.
        auto it = s.linkNames.find(link->ino);
        if (it != s.linkNames.end()) {
            ++s.names[it->second].sendRefs;
            return it->second;
        }
        const mach_port_name_t name = NewNameL();
        Entry& e = s.names[name];
        e.link = link;
        e.sendRefs = 1;
        link->name = name;
        s.linkNames[link->ino] = name;
        return name;
    }
    // A send-once link gets a fresh name and stays out of `linkNames`, which serves send rights.
    const mach_port_name_t name = NewNameL();
    Entry& e = s.names[name];
    e.link = link;
    e.sendOnce = true;
    link->name = name;
    return name;
}

// The trailer kinds extend one another, so this size also says how many leading bytes of the full
// trailer DoReceive copies. An element not listed gets the context trailer.
mach_msg_size_t TrailerSize(mach_msg_option_t option) {
    switch (GET_RCV_ELEMENTS(option)) {
        case MACH_RCV_TRAILER_NULL:
            return sizeof(mach_msg_trailer_t);
        case MACH_RCV_TRAILER_SEQNO:
            return sizeof(mach_msg_seqno_trailer_t);
        case MACH_RCV_TRAILER_SENDER:
            return sizeof(mach_msg_security_trailer_t);
        case MACH_RCV_TRAILER_AUDIT:
            return sizeof(mach_msg_audit_trailer_t);
        default:
            return sizeof(mach_msg_context_trailer_t);
    }
}

// Works in stages: copy and check the message without the lock, wait under it until the
// destination has room, check every right, take them all, then queue or transmit. Up to the first
// CopyIn a failure leaves the sender's rights untouched, so a stage that can fail because of the
// caller's input belongs before that point.
mach_msg_return_t DoSend(mach_msg_header_t* hdr, mach_msg_option_t option, mach_msg_size_t sendSize,
                         mach_msg_timeout_t timeout) {
    // The length comes from `sendSize`; the caller's msgh_size is ignored and overwritten in the
    // copy below.
    if (!hdr || sendSize < sizeof(mach_msg_header_t) || sendSize % 4 != 0) {
        return MACH_SEND_MSG_TOO_SMALL;
    }
    if (sendSize > kMaxInline) {
        return MACH_SEND_TOO_LARGE;
    }
    auto msg = std::make_unique<Message>();
    // From here on the private copy is used for both checking and taking the rights, so a change
    // the caller makes to its buffer meanwhile cannot make the two disagree.
    msg->bytes.assign(reinterpret_cast<const uint8_t*>(hdr),
                      reinterpret_cast<const uint8_t*>(hdr) + sendSize);
    uint8_t* bytes = msg->bytes.data();
    mach_msg_header_t h = Load<mach_msg_header_t>(bytes);
    h.msgh_size = sendSize;
    const mach_msg_type_name_t destDisp = MACH_MSGH_BITS_REMOTE(h.msgh_bits);
    const mach_msg_type_name_t replyDisp = MACH_MSGH_BITS_LOCAL(h.msgh_bits);
    if (ReceivedType(destDisp) == MACH_MSG_TYPE_PORT_NONE) {
        return MACH_SEND_INVALID_HEADER;
    }
    // A null reply port means that there is no reply right, and its disposition is then not looked
    // at.
    if (h.msgh_local_port != MACH_PORT_NULL && ReceivedType(replyDisp) == MACH_MSG_TYPE_PORT_NONE) {
        return MACH_SEND_INVALID_REPLY;
    }
    if (h.msgh_remote_port == MACH_PORT_NULL || h.msgh_remote_port == MACH_PORT_DEAD) {
        return MACH_SEND_INVALID_DEST;
    }

    // Descriptors: their places, and the regions copied before the lock.
    std::vector<size_t> offsets;
    // Runs in step with `offsets`: a port descriptor adds an empty Region, so that index i means
    // the same descriptor in both.
    std::vector<Region> regions;
    // Error returns between here and the taking of the rights must call this, or the memfds leak.
    // Once the regions are handed to the message below it must not run any more, since the message
    // then owns the descriptors.
    auto dropRegions = [&] {
        for (Region& r : regions) {
            if (r.fd >= 0) {
                ::close(r.fd);
            }
        }
    };
    if (MACH_MSGH_BITS_IS_COMPLEX(h.msgh_bits)) {
        if (sendSize < sizeof(mach_msg_base_t)) {
            return MACH_SEND_MSG_TOO_SMALL;
        }
        // The descriptor count follows the 24-byte header, and the descriptors follow the count.
        const uint32_t count = Load<uint32_t>(bytes + 24);
        size_t at = sizeof(mach_msg_base_t);
        for (uint32_t i = 0; i < count; ++i) {
            // Checked against the smaller descriptor first, since the type byte at offset 11 has
            // to be readable before the real size is known. A count greater than the message has
            // room for ends here too, at the first descriptor that does not fit.
            if (at + sizeof(mach_msg_port_descriptor_t) > sendSize) {
                dropRegions();
                return MACH_SEND_MSG_TOO_SMALL;
            }
            const uint32_t type = bytes[at + 11];
            if (type == MACH_MSG_PORT_DESCRIPTOR) {
                offsets.push_back(at);
                regions.emplace_back();
                at += sizeof(mach_msg_port_descriptor_t);
                continue;
            }
            if (type != MACH_MSG_OOL_DESCRIPTOR && type != MACH_MSG_OOL_VOLATILE_DESCRIPTOR) {
                dropRegions();
                return MACH_SEND_INVALID_TYPE;
            }
            // Out-of-line descriptors are larger than port descriptors, so the first check does
            // not cover them.
            if (at + sizeof(mach_msg_ool_descriptor_t) > sendSize) {
                dropRegions();
                return MACH_SEND_MSG_TOO_SMALL;
            }
            const auto d = Load<mach_msg_ool_descriptor_t>(bytes + at);
            Region region;
            region.size = d.size;
            if (d.size > 0) {
                // Memory that came from a received message and was not written can go on as the
                // same memfd; otherwise its bytes are copied into a new one. ForwardRegion locks
                // the state itself, so this has to happen before DoSend takes that lock. An empty
                // region needs no descriptor at all.
                region = ForwardRegion(d.address, d.size);
                if (region.fd < 0) {
                    region = MakeRegion(d.address, d.size);
                }
                if (region.fd < 0) {
                    dropRegions();
                    return MACH_SEND_INVALID_MEMORY;
                }
            }
            offsets.push_back(at);
            regions.push_back(region);
            at += sizeof(mach_msg_ool_descriptor_t);
        }
    }

    const bool timed = (option & MACH_SEND_TIMEOUT) != 0;
    // -1 means for ever. A timeout of 0 gives a deadline of now, so a full queue fails at once
    // instead of waiting.
    const int64_t deadline = timed ? NowMs() + timeout : -1;
    State& s = St();
    std::unique_lock<std::mutex> lock(s.mu);
    std::map<mach_port_name_t, uint32_t> moves;
    for (;;) {
        // The waits below give up the lock, and the table may have changed by the time it is back.
        // Each round therefore starts afresh: count, name, port and link.
        moves.clear();
        const int dest = CanGive(h.msgh_remote_port, destDisp, moves);
        // A dead name (1) is an error as the destination, while a reply or a carried right may be
        // dead and is passed on as such.
        if (dest != 0) {
            dropRegions();
            return MACH_SEND_INVALID_DEST;
        }
        Entry* e = Find(h.msgh_remote_port);
        // These are holders, not bare pointers, because the name can be dropped by another thread
        // while this one waits.
        std::shared_ptr<Port> port = e->recv ? e->recv : e->soPort;
        std::shared_ptr<Link> link = e->link;
        if ((port && port->dead) || (link && link->dead)) {
            dropRegions();
            return MACH_SEND_INVALID_DEST;
        }
        const bool once = ReceivedType(destDisp) == MACH_MSG_TYPE_PORT_SEND_ONCE;
        // The queue limit holds back send rights. A send-once right goes through regardless, so
        // that a reply is not blocked by a full queue.
        if (port && !once && port->queue.size() >= port->qlimit) {
            if (timed && !WaitUntil(lock, port->snd, deadline)) {
                dropRegions();
                return MACH_SEND_TIMED_OUT;
            }
            if (!timed) {
                port->snd.wait(lock);
            }
            // Being woken promises no room: another sender may have been faster, or the port may
            // have died.
            continue;
        }
        if (link) {
            // A full socket is the remote queue's limit: wait before any
            // right is taken, so that a time-out leaves them all.
            pollfd p{link->fd, POLLOUT, 0};
            const bool ready = ::poll(&p, 1, 0) == 1;
            if (ready && (p.revents & (POLLHUP | POLLERR))) {
                // Gone before anything was taken: the rights stay the sender's.
                LinkDiedL(link);
                dropRegions();
                return MACH_SEND_INVALID_DEST;
            }
            if (ready && (p.revents & POLLOUT)) {
                break;
            }
            // Waits without the lock for at most a second at a time and then looks everything up
            // again, so that a name dropped by another thread is noticed even if the socket stays
            // silent. With 250 ms left it waits 250, with 5000 left it waits 1000.
            int wait = 1000;
            if (timed) {
                const int64_t left = deadline - NowMs();
                if (left <= 0) {
                    dropRegions();
                    return MACH_SEND_TIMED_OUT;
                }
                wait = int(std::min<int64_t>(left, 1000));
            }
            lock.unlock();
            p.revents = 0;
            ::poll(&p, 1, wait);
            lock.lock();
            continue;
        }
        break;
    }
    // `moves` still holds what the destination uses, so a message cannot move the same single
    // reference as both destination and reply.
    if (h.msgh_local_port != MACH_PORT_NULL && h.msgh_local_port != MACH_PORT_DEAD &&
        CanGive(h.msgh_local_port, replyDisp, moves) < 0) {
        dropRegions();
        return MACH_SEND_INVALID_REPLY;
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (bytes[offsets[i] + 11] != MACH_MSG_PORT_DESCRIPTOR) {
            continue;
        }
        const auto d = Load<mach_msg_port_descriptor_t>(bytes + offsets[i]);
        // A null or dead name is passed on as it is, whatever its disposition says.
        if (d.name == MACH_PORT_NULL || d.name == MACH_PORT_DEAD) {
            continue;
        }
        // Receive rights cannot be carried. They get an error of their own, to be told apart from
        // a disposition that is no port right at all.
        if (d.disposition == MACH_MSG_TYPE_MOVE_RECEIVE ||
            ReceivedType(d.disposition) == MACH_MSG_TYPE_PORT_NONE) {
            dropRegions();
            return d.disposition == MACH_MSG_TYPE_MOVE_RECEIVE ? MACH_SEND_INVALID_RIGHT
                                                               : MACH_SEND_INVALID_TYPE;
        }
        if (CanGive(d.name, d.disposition, moves) < 0) {
            dropRegions();
            return MACH_SEND_INVALID_RIGHT;
        }
    }

    // Everything checks: take the rights.
    Right dest = CopyIn(h.msgh_remote_port, destDisp);
    // Kept for DoReceive, which reports it as the type of the local port.
    msg->destType = ReceivedType(destDisp);
    // A dead reply is carried as a dead right and arrives as MACH_PORT_DEAD. A null one leaves
    // `reply` unset and arrives as MACH_PORT_NULL.
    if (h.msgh_local_port == MACH_PORT_DEAD) {
        msg->reply = Right{};
    } else if (h.msgh_local_port != MACH_PORT_NULL) {
        msg->reply = CopyIn(h.msgh_local_port, replyDisp);
        msg->reply->kind = ReceivedType(replyDisp) == MACH_MSG_TYPE_PORT_SEND_ONCE
                               ? Right::kSendOnce
                               : Right::kSend;
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        Carried c;
        c.type = bytes[offsets[i] + 11];
        if (c.type == MACH_MSG_PORT_DESCRIPTOR) {
            const auto d = Load<mach_msg_port_descriptor_t>(bytes + offsets[i]);
            if (d.name == MACH_PORT_DEAD) {
                c.right = Right{};
            } else if (d.name != MACH_PORT_NULL) {
                c.right = CopyIn(d.name, d.disposition);
                c.right->kind = ReceivedType(d.disposition) == MACH_MSG_TYPE_PORT_SEND_ONCE
                                    ? Right::kSendOnce
                                    : Right::kSend;
            }
        } else {
            // The volatile kind needs no separate treatment from here on and is carried as a plain
            // out-of-line region.
            c.type = MACH_MSG_OOL_DESCRIPTOR;
            // The message owns the descriptor from now on.
            c.region = regions[i];
        }
        msg->descs.push_back(std::move(c));
    }
    Store(bytes, h);
    if (dest.port) {
        // Another process takes the sender from the kernel's credentials.
        msg->audit = SelfAudit();
        // The security token is the effective user and group, which SelfAudit puts at positions 1
        // and 2.
        msg->sender.val[0] = msg->audit.val[1];
        msg->sender.val[1] = msg->audit.val[2];
    }

    // Regions the sender gave away go once the message is on its way.
    std::vector<std::pair<void*, uint64_t>> giveAway;
    // Collected now because `bytes` points into the message, which is handed away in the next
    // step.
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (bytes[offsets[i] + 11] == MACH_MSG_PORT_DESCRIPTOR) {
            continue;
        }
        const auto d = Load<mach_msg_ool_descriptor_t>(bytes + offsets[i]);
        if (d.deallocate && d.size > 0) {
            giveAway.emplace_back(d.address, d.size);
        }
    }
    mach_msg_return_t result = MACH_MSG_SUCCESS;
    if (dest.port) {
        std::shared_ptr<Port> port = dest.port;
        EnqueueL(port, std::move(msg));
        // CopyIn counted the right in transit as a sender; that count is returned now. If the
        // message moved the last reference, this is where `senders` reaches 0. The message is
        // queued first, so that it stays ahead of a no-senders notice going to the same port.
        if (dest.kind == Right::kSend) {
            // The destination's send right is used up on delivery.
            if (port->senders > 0) {
                --port->senders;
            }
            CheckNoSendersL(*port);
        }
    } else {
        result = SendOverLinkL(&lock, dest.link, std::move(msg), deadline);
    }
    dest = Right{};  // under the lock, like every change of a right
    lock.unlock();
    if (result != MACH_MSG_SUCCESS) {
        // Not sent: the regions stay the sender's, as on every other
        // failed send, so that it releases them once.
        giveAway.clear();
    }
    // Done after the unlock because vm_deallocate takes the same lock.
    for (auto& [address, size] : giveAway) {
        vm_deallocate(kTaskSelf, reinterpret_cast<vm_address_t>(address), vm_size_t(size));
    }
    return result;
}

// Waits for a message, takes it off the queue, turns the rights it carries into names of this
// process and maps its regions. The result is built in a buffer of its own, with the trailer
// behind it, and copied to the caller once the lock is released.
mach_msg_return_t DoReceive(mach_msg_header_t* hdr, mach_msg_option_t option,
                            mach_msg_size_t rcvSize, mach_port_name_t name,
                            mach_msg_timeout_t timeout) {
    if (!hdr) {
        return MACH_RCV_INVALID_DATA;
    }
    // The top four bits of the option choose the trailer format, and format 0 is the one
    // supported.
    if ((unsigned(option) >> 28) != MACH_MSG_TRAILER_FORMAT_0) {
        return MACH_RCV_INVALID_TRAILER;
    }
    const mach_msg_size_t trailerSize = TrailerSize(option);
    const bool timed = (option & MACH_RCV_TIMEOUT) != 0;
    const int64_t deadline = timed ? NowMs() + timeout : -1;
    State& s = St();
    std::unique_lock<std::mutex> lock(s.mu);
    Entry* e = Find(name);
    if (!e || !e->recv) {
        return MACH_RCV_INVALID_NAME;
    }
    // Another thread may destroy the port during the wait; this holder keeps it valid so that
    // `dead` can still be read.
    std::shared_ptr<Port> port = e->recv;
    while (port->queue.empty()) {
        if (port->dead) {
            return MACH_RCV_PORT_DIED;
        }
        PumpPortL(lock, port, deadline);
        // Tested after pumping, so even a timeout of 0 gets one attempt at fetching a message, and
        // one that arrives right at the deadline is still delivered.
        if (port->queue.empty() && !port->dead && deadline >= 0 && NowMs() >= deadline) {
            return MACH_RCV_TIMED_OUT;
        }
    }
    if (port->dead) {
        return MACH_RCV_PORT_DIED;
    }
    const mach_msg_size_t size = mach_msg_size_t(port->queue.front()->bytes.size());
    // The buffer must hold message and trailer: 36 bytes with an 8-byte trailer need 44. The sum
    // is made in 64 bits so that it cannot wrap.
    if (uint64_t(size) + trailerSize > rcvSize) {
        // With MACH_RCV_LARGE the message stays at the head of the queue and the caller is told
        // its size, to which it has to add the trailer before trying again.
        if (option & MACH_RCV_LARGE) {
            if (rcvSize >= sizeof(mach_msg_header_t)) {
                hdr->msgh_size = size;
            }
            SyncMarkL(*port);  // what a pump read stays queued
            return MACH_RCV_TOO_LARGE;
        }
    }
    std::unique_ptr<Message> msg = std::move(port->queue.front());
    port->queue.pop_front();
    SyncMarkL(*port);
    // There is room in the queue now; senders waiting in DoSend check again.
    port->snd.notify_all();
    // Without MACH_RCV_LARGE a message that does not fit is used up: it has left the queue, and
    // the rights and regions it carries are released.
    if (uint64_t(size) + trailerSize > rcvSize) {
        DestroyMessageL(std::move(msg));
        return MACH_RCV_TOO_LARGE;
    }

    std::vector<uint8_t> out(size + trailerSize);
    std::memcpy(out.data(), msg->bytes.data(), size);
    mach_msg_header_t h = Load<mach_msg_header_t>(out.data());
    mach_msg_type_name_t replyType = MACH_MSG_TYPE_PORT_NONE;
    mach_port_name_t reply = MACH_PORT_NULL;
    if (msg->reply) {
        // The kind is read before the right is moved into CopyOut.
        replyType = msg->reply->kind == Right::kSendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                                         : MACH_MSG_TYPE_PORT_SEND;
        reply = CopyOut(std::move(*msg->reply));
        msg->reply.reset();
    }
    // Seen from the receiver the ports change places: the reply right becomes the remote port and
    // the port received on the local one. Of the sender's bits just the complex flag is kept.
    h.msgh_bits = (h.msgh_bits & MACH_MSGH_BITS_COMPLEX) | MACH_MSGH_BITS(replyType, msg->destType);
    h.msgh_size = size;
    h.msgh_remote_port = reply;
    h.msgh_local_port = port->name;
    h.msgh_voucher_port = MACH_PORT_NULL;
    Store(out.data(), h);
    size_t at = sizeof(mach_msg_base_t);
    // `descs` was filled in the order of the descriptors in the message, so `at` advances in step
    // with it.
    for (Carried& c : msg->descs) {
        if (c.type == MACH_MSG_PORT_DESCRIPTOR) {
            auto d = Load<mach_msg_port_descriptor_t>(out.data() + at);
            d.pad1 = 0;
            d.pad2 = 0;
            if (c.right) {
                d.disposition = c.right->kind == Right::kSendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                                                  : MACH_MSG_TYPE_PORT_SEND;
                d.name = CopyOut(std::move(*c.right));
                c.right.reset();
            } else {
                d.name = MACH_PORT_NULL;
                // The sender gave a null name. The name stays null, and the disposition is still
                // turned into a received type.
                d.disposition = ReceivedType(d.disposition);
            }
            Store(out.data() + at, d);
            at += sizeof(mach_msg_port_descriptor_t);
        } else {
            auto d = Load<mach_msg_ool_descriptor_t>(out.data() + at);
            // The sender's address means nothing to the receiver. It stays null for an empty
            // region and is replaced by the new mapping otherwise.
            d.address = nullptr;
            d.deallocate = 0;
            d.copy = MACH_MSG_VIRTUAL_COPY;
            d.pad1 = 0;
            d.type = MACH_MSG_OOL_DESCRIPTOR;
            if (c.region.fd >= 0) {
                // A private mapping lets the receiver write to its memory although the memfd is
                // sealed against writing: a written page becomes a copy of its own.
                void* mapped = ::mmap(nullptr, c.region.size, PROT_READ | PROT_WRITE, MAP_PRIVATE,
                                      c.region.fd, 0);
                struct stat st;
                // Keeps the memfd of a large region, so that ForwardRegion can pass it on without
                // a copy if the receiver sends the same memory again. At most 64 are kept, to
                // bound the open descriptors. Otherwise the descriptor is closed, which does not
                // affect the mapping.
                if (mapped != MAP_FAILED && c.region.size >= kForwardMin && s.mapped.size() < 64 &&
                    ::fstat(c.region.fd, &st) == 0) {
                    s.mapped[reinterpret_cast<uintptr_t>(mapped)] = {c.region.fd, c.region.size,
                                                                     st.st_ino};
                } else {
                    ::close(c.region.fd);
                }
                // The descriptor has been closed or handed to `s.mapped`, so the message must not
                // refer to it any longer.
                c.region.fd = -1;
                d.address = mapped == MAP_FAILED ? nullptr : mapped;
                // A failed mapping is shown as a null address with size 0; the rest of the message
                // is still delivered.
                if (mapped == MAP_FAILED) {
                    d.size = 0;
                }
            }
            Store(out.data() + at, d);
            at += sizeof(mach_msg_ool_descriptor_t);
        }
    }
    mach_msg_max_trailer_t trailer{};
    trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
    trailer.msgh_trailer_size = trailerSize;
    // Numbers the messages taken from this port. One that was too large and got dropped returned
    // earlier and uses no number.
    trailer.msgh_seqno = port->seqno++;
    trailer.msgh_sender = msg->sender;
    trailer.msgh_audit = msg->audit;
    trailer.msgh_context = port->context;
    // The trailer is filled in whole, but just the leading part that was asked for is copied.
    std::memcpy(out.data() + size, &trailer, trailerSize);
    lock.unlock();
    std::memcpy(hdr, out.data(), out.size());
    return MACH_MSG_SUCCESS;
}

}  // namespace

namespace {
// The fork handlers are plain functions without an argument, so they reach the state through this
// pointer.
State* g_state = nullptr;
// 0 means not asked yet.
std::atomic<pid_t> g_selfPid{0};
}  // namespace

// Saves a system call on later uses. The order matters: St() has to register the fork handler
// before a pid is cached, or a child could go on returning its parent's pid.
pid_t SelfPid() {
    pid_t pid = g_selfPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        St();  // the fork handler renews it from now on
        pid = ::getpid();
        g_selfPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Creates the state and registers the fork handlers together, once, on first use; the language
// makes concurrent first calls wait for it. The state is not freed, so threads still running at
// exit can use it.
State& St() {
    static State* state = [] {
        g_state = new State;
        // The lock is held across fork so that the child finds the table
        // whole; the child then starts empty.
        ::pthread_atfork(
            [] {
                // Locks `mu` before `startMu`. Code that needs both has to take them in this
                // order, or a fork could deadlock with it.
                g_state->mu.lock();
                g_state->startMu.lock();
            },
            [] {
                g_state->startMu.unlock();
                g_state->mu.unlock();
            },
            [] {
                // `mu` stays locked until the inherited table has been forgotten, and the pid is
                // renewed before that.
                g_state->startMu.unlock();
                g_selfPid.store(::getpid(), std::memory_order_relaxed);
                ForgetAllInChildL();
                g_state->mu.unlock();
            });
        return g_state;
    }();
    return *state;
}

// The steady clock is not moved by changes of the system time, so a deadline made from it stays
// right. Deadlines and the time left must both come from here.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A right with neither port nor link is dead. This makes Right{} the form in which a dead name
// travels.
bool Right::Dead() const {
    if (port) {
        return port->dead;
    }
    if (link) {
        return link->dead;
    }
    return true;
}

// Returns 0 if the process is gone or its entry cannot be read or parsed.
unsigned StartTimeOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    buf[n] = 0;
    // The command name may itself contain spaces and parentheses, so the search is for the last
    // one: in "12 (a) b) S 1" the fields go on after "b)".
    const char* p = std::strrchr(buf, ')');
    if (!p) {
        return 0;
    }
    // Field 22 (start time) is the 20th after the command's closing paren.
    unsigned long long value = 0;
    for (int field = 0; field < 20 && p; ++field) {
        p = std::strchr(p + 1, ' ');
    }
    if (p && std::sscanf(p + 1, "%llu", &value) == 1) {
        return unsigned(value);
    }
    return 0;
}

audit_token_t SelfAudit() {
    // Read by receivers too, without the lock.
    static std::atomic<pid_t> cachedPid{0};
    static std::atomic<unsigned> cachedStart{0};
    const pid_t pid = SelfPid();
    // The pid is read before the start time and written after it. A reader that finds its own pid
    // in the cache is thus sure to see the start time belonging to it. After a fork the pid no
    // longer matches and the child looks up its own.
    const bool known = pid == cachedPid.load(std::memory_order_acquire);
    unsigned start = cachedStart.load(std::memory_order_acquire);
    if (!known) {
        start = StartTimeOf(pid);
        cachedStart.store(start, std::memory_order_release);
        cachedPid.store(pid, std::memory_order_release);
    }
    audit_token_t t{};
    // The real user is at 0 and 3, the effective user and group at 1 and 2, the real group at 4
    // and the pid at 5; 6 stays 0. The start time at 7 tells this process from a later one that
    // gets the same pid.
    t.val[0] = ::getuid();
    t.val[1] = ::geteuid();
    t.val[2] = ::getegid();
    t.val[3] = ::getuid();
    t.val[4] = ::getgid();
    t.val[5] = unsigned(pid);
    t.val[7] = start;
    return t;
}

// Copies the bytes into a sealed memfd that can be passed to another process. On failure the
// result has a negative `fd` and still carries the size; on success the caller owns the
// descriptor.
Region MakeRegion(const void* data, uint64_t size) {
    Region region;
    region.size = size;
    const int fd = ::memfd_create("mach-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return region;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    bool ok = ::ftruncate(fd, off_t(size)) == 0;
    while (ok && done < size) {
        // pwrite may take fewer bytes than offered, hence the loop. It also reports unreadable
        // memory as an error where a plain copy would crash, which lets DoSend answer
        // MACH_SEND_INVALID_MEMORY.
        const ssize_t n = ::pwrite(fd, p + done, size - done, off_t(done));
        ok = n > 0;
        done += ok ? uint64_t(n) : 0;
    }
    // The seals go on after the last write, since they forbid writing. From then on no holder can
    // change or resize the file, so receivers can map it without it shrinking under them, and
    // F_SEAL_SEAL keeps the set of seals fixed.
    ok = ok &&
         ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) == 0;
    if (!ok) {
        ::close(fd);
        return region;
    }
    region.fd = fd;
    return region;
}

namespace {

// Whether [start, start + size) is still the mapping of the memfd with
// inode `ino` from its first byte, as /proc/self/maps tells.
bool MappedFrom(uintptr_t start, uint64_t size, ino_t ino) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) {
        return false;
    }
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[8];
        // Skips lines that do not parse or belong to another mapping; the one wanted has to begin
        // exactly at `start`.
        if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &from, &to, perms, &offset, &major,
                        &minor, &inode) != 7 ||
            from != start) {
            continue;
        }
        // One line has to cover the whole range. If the mapping has been split, for example by a
        // change of protection in its middle, the first piece is too short and the answer is no.
        found = to - from >= size && offset == 0 && ino_t(inode) == ino;
        break;
    }
    std::fclose(maps);
    return found;
}

// Whether no page of the range was written since it was mapped: each is
// the file's (present and file-backed) or not there yet (and not swapped,
// which only a written private page can be).
bool Unwritten(uintptr_t start, uint64_t size) {
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: 10000 bytes in pages of 4096 make 3, thus 24 bytes to read. The
    // entries are indexed by page number, so a start of 0x10000 is page 16, at offset 128.
    const uint64_t pages = (size + page - 1) / page;
    std::vector<uint64_t> entries(pages);
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t want = ssize_t(pages * sizeof(uint64_t));
    const bool read = ::pread(fd, entries.data(), size_t(want), off_t(start / page * 8)) == want;
    ::close(fd);
    // Without a full answer the pages count as written, and the caller then falls back on copying.
    if (!read) {
        return false;
    }
    constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62, kFile = 1ull << 61;
    for (uint64_t e : entries) {
        // A private page that was written is no longer the file's: if present it lacks the file
        // bit, and if paged out it shows as swapped. One such page rules out the whole range.
        if ((e & kPresent) ? !(e & kFile) : (e & kSwapped) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Tries to reuse the memfd behind memory that DoReceive mapped. A negative `fd` in the result is
// no error; it tells DoSend to copy. Call it without the state lock.
Region ForwardRegion(const void* data, uint64_t size) {
    Region region;
    region.size = size;
    if (size < kForwardMin) {
        return region;
    }
    const auto start = reinterpret_cast<uintptr_t>(data);
    int fd = -1;
    ino_t ino = 0;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        auto it = St().mapped.find(start);
        // The data has to start where the mapping starts, but may be shorter than it.
        if (it == St().mapped.end() || it->second.size < size) {
            return region;
        }
        // The duplicate stays valid if another thread deallocates the memory and so closes the
        // original; the slow checks below can then run without the lock.
        fd = ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
        ino = it->second.ino;
    }
    // The table remembers what was mapped, not what became of it since. The program may have
    // unmapped the range, put something else there or written to it, so the kernel is asked on
    // each call.
    if (fd >= 0 && MappedFrom(start, size, ino) && Unwritten(start, size)) {
        region.fd = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
    return region;
}

// CopyOut is local to this file; this is the way to it from elsewhere. The lock must be held.
mach_port_name_t CopyOutL(Right right) {
    return CopyOut(std::move(right));
}

// Returns a name that is free but does not reserve it: the caller has to enter it in the table
// under the same hold of the lock.
mach_port_name_t NewNameL() {
    State& s = St();
    for (;;) {
        const mach_port_name_t name = s.next;
        s.next += 0x100;
        // After the counter wraps, names start again at 0x1003: 0xFFFFFF03 plus 0x100 gives 0x3 in
        // 32 bits, which is raised to 0x1003. Names still in use are then skipped by the check
        // below.
        if (s.next < 0x1003) {
            s.next = 0x1003;
        }
        if (MACH_PORT_VALID(name) && name != kTaskSelf && name != bootstrap_port &&
            s.names.count(name) == 0) {
            return name;
        }
    }
}

// Takes over the message in any case. For a dead port it is destroyed at once, which releases the
// rights it carries. The queue limit is not checked here; DoSend does that before.
void EnqueueL(const std::shared_ptr<Port>& port, std::unique_ptr<Message> msg) {
    if (port->dead) {
        DestroyMessageL(std::move(msg));
        return;
    }
    port->queue.push_back(std::move(msg));
    if (port->pumping == 0) {
        SyncMarkL(*port);  // else the pumping receiver marks what it leaves
    }
    port->rcv.notify_all();
}

// Releases whatever an undelivered message carries. This can itself send notices, so callers must
// expect other queues, and names, to change.
void DestroyMessageL(std::unique_ptr<Message> msg) {
    if (msg->reply) {
        // Moving out of an optional leaves it engaged, hence the reset after each move.
        ReleaseRightL(std::move(*msg->reply));
        msg->reply.reset();
    }
    for (Carried& c : msg->descs) {
        if (c.right) {
            ReleaseRightL(std::move(*c.right));
            c.right.reset();
        }
        if (c.region.fd >= 0) {
            ::close(c.region.fd);
            c.region.fd = -1;
        }
    }
}

// Lets go of a right that has no name, such as one in transit or held for a notice. A send right
// may set off the no-senders notice; an unused send-once right is reported to its port. A dead
// right needs nothing.
void ReleaseRightL(Right right) {
    if (right.port) {
        Port& port = *right.port;
        if (right.kind == Right::kSend) {
            if (port.senders > 0) {
                --port.senders;
            }
            CheckNoSendersL(port);
        } else {
            NotifySendOnceL(port);
        }
    }
    // A link's socket closes with its last holder; its owner sees that.
}

// Sends a notice made by the core and uses up `dest`. If the destination is dead the notice is
// dropped without an error.
void DeliverL(Right dest, std::unique_ptr<Message> msg) {
    msg->destType =
        dest.kind == Right::kSendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
    if (dest.Dead()) {
        DestroyMessageL(std::move(msg));
        return;
    }
    if (dest.port) {
        EnqueueL(dest.port, std::move(msg));
        // Delivery uses up the send right, so its sender count is returned. A send-once right must
        // not take this path: ReleaseRightL would report it as unused although the message has
        // just used it.
        if (dest.kind == Right::kSend) {
            ReleaseRightL(std::move(dest));
        }
        return;
    }
    // There is no lock object to pass here, and the deadline of 0 is already in the past.
    SendOverLinkL(nullptr, dest.link, std::move(msg), 0);
}

// Called after each drop of `senders`. With a sync of 1 and a `mscount` of 0 nothing is sent,
// because the first send right has yet to be made; once it was made and dropped, the notice goes
// out.
void CheckNoSendersL(Port& port) {
    if (port.dead || port.senders != 0 || !port.noSenders || port.noSendersSync > port.mscount) {
        return;
    }
    // A request is good for one notice. It is taken out before the delivery, which can come back
    // to this function for the same port and must not find it again.
    Right dest = std::move(*port.noSenders);
    port.noSenders.reset();
    DeliverL(std::move(dest), NoticeMessage(MACH_NOTIFY_NO_SENDERS, true, port.mscount));
}

// Tells the receiver that a send-once right went away unused, in a header-only message put into
// the port's own queue.
void NotifySendOnceL(Port& port) {
    if (port.dead) {
        return;
    }
    auto msg = NoticeMessage(MACH_NOTIFY_SEND_ONCE, false, 0);
    msg->destType = MACH_MSG_TYPE_PORT_SEND_ONCE;
    const mach_port_name_t name = port.name;
    // EnqueueL wants a shared holder and just a reference is at hand, so the holder is fetched
    // from the table.
    Entry* e = Find(name);
    if (e && e->recv) {
        EnqueueL(e->recv, std::move(msg));
    }
}

// Turns the send or send-once references of a name into as many dead ones, so that the owner still
// has the count it must release: 3 send references become 3 dead ones, or 4 if a dead-name notice
// goes out too. A name without such references is left as it is.
void MakeDeadL(mach_port_name_t name) {
    Entry* e = Find(name);
    if (!e) {
        return;
    }
    const uint32_t refs = e->sendOnce ? 1 : e->sendRefs;
    if (refs == 0) {
        return;
    }
    if (e->link) {
        // As in DropSendRefsL, the index is cleared just if the link still goes by this name.
        if (!e->sendOnce && e->link->name == name) {
            St().linkNames.erase(e->link->ino);
        }
        e->link->name = MACH_PORT_NULL;
        e->link.reset();
    }
    if (e->soPort) {
        e->soPort->sendOnceNames.erase(name);
        e->soPort.reset();
    }
    e->sendRefs = 0;
    e->sendOnce = false;
    e->deadRefs += refs;
    if (e->deadRequest) {
        // Taken out of the entry before delivery, so that the request is used once; `e` is not
        // used after that.
        Right dest = std::move(*e->deadRequest);
        e->deadRequest.reset();
        ++e->deadRefs;  // the notice carries a reference of the dead name
        DeliverL(std::move(dest), NoticeMessage(MACH_NOTIFY_DEAD_NAME, true, name));
    }
}

// Creates a port together with its receive right. Returns null, with the table unchanged, if the
// descriptors cannot be had; the name is given out after they are ready.
std::shared_ptr<Port> NewPortL(mach_port_name_t* name) {
    auto port = std::make_shared<Port>();
    port->markFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The epoll set becomes readable when the mark in it does. This is the descriptor PortReadyFd
    // hands out.
    port->readyFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = port->markFd;
    if (port->markFd < 0 || port->readyFd < 0 ||
        ::epoll_ctl(port->readyFd, EPOLL_CTL_ADD, port->markFd, &ev) != 0) {
        for (int fd : {port->markFd, port->readyFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return nullptr;
    }
    port->name = NewNameL();
    St().names[port->name].recv = port;
    *name = port->name;
    return port;
}

// Ends a port; a second call does nothing. `port` must not refer to the entry's own `recv`, which
// is reset below and would leave the reference empty, so callers pass a copy.
void DestroyPortL(const std::shared_ptr<Port>& port) {
    if (port->dead) {
        return;
    }
    // Set first, because the steps below can come back to this port: with `dead` set, queueing to
    // it destroys the message and its own notices are not sent.
    port->dead = true;
    const mach_port_name_t name = port->name;
    if (Entry* e = Find(name)) {
        e->recv.reset();
        // The task's send references to its own port live on as a dead name. Without any, the name
        // can go.
        if (e->sendRefs > 0) {
            MakeDeadL(name);
        } else {
            DropNameIfEmptyL(name);
        }
    }
    // Iterates over a copy, since MakeDeadL erases the name from the port's set.
    const std::set<mach_port_name_t> onces = port->sendOnceNames;
    for (mach_port_name_t once : onces) {
        MakeDeadL(once);
    }
    // The queue is moved out before its messages are destroyed, so that rights released on the way
    // do not meet a half-emptied queue.
    std::deque<std::unique_ptr<Message>> queue = std::move(port->queue);
    port->queue.clear();
    for (auto& msg : queue) {
        DestroyMessageL(std::move(msg));
    }
    if (port->noSenders) {
        // The request can no longer be met. Releasing its send-once right lets the port waiting
        // for the notice know.
        Right dest = std::move(*port->noSenders);
        port->noSenders.reset();
        ReleaseRightL(std::move(dest));
    }
    ClosePortSocketsL(*port);
    MarkReady(*port);  // wakes the threads waiting on it
    CloseReadyL(*port);
    // Waiting receivers wake up to MACH_RCV_PORT_DIED and waiting senders to
    // MACH_SEND_INVALID_DEST.
    port->rcv.notify_all();
    port->snd.notify_all();
}

}  // namespace mach_impl

using namespace mach_impl;

const NDR_record_t NDR_record = {0, 0, 0, 0, 1, 0, 0, 0};
// NewNameL compares with the current value of this variable, so the name it holds is not given to
// a new port.
mach_port_t bootstrap_port = 0x107;

mach_port_t mach_task_self() {
    return 0x103;
}

namespace {

// There is one name table, that of this process, so no other task can be named.
bool BadTask(ipc_space_t task) {
    return task != mach_task_self();
}

}  // namespace

kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right,
                                 mach_port_name_t* name) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (!name) {
        return KERN_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    if (right == MACH_PORT_RIGHT_RECEIVE) {
        return NewPortL(name) ? KERN_SUCCESS : KERN_RESOURCE_SHORTAGE;
    }
    // A dead name starts with one reference and has no port behind it.
    if (right == MACH_PORT_RIGHT_DEAD_NAME) {
        *name = NewNameL();
        St().names[*name].deadRefs = 1;
        return KERN_SUCCESS;
    }
    return KERN_INVALID_VALUE;
}

// Adds `delta` to the references of one kind under a name. Receive and send-once rights exist once
// or not at all, so for them just 0 and -1 make sense, and -1 destroys the right.
kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (right >= MACH_PORT_RIGHT_NUMBER) {
        return KERN_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    switch (right) {
        case MACH_PORT_RIGHT_RECEIVE:
            if (!e->recv) {
                return KERN_INVALID_RIGHT;
            }
            if (delta == 0) {
                return KERN_SUCCESS;
            }
            if (delta != -1) {
                return KERN_INVALID_VALUE;
            }
            // Passes a copy, because DestroyPortL resets the entry's own holder.
            DestroyPortL(std::shared_ptr<Port>(e->recv));
            return KERN_SUCCESS;
        case MACH_PORT_RIGHT_SEND:
            if (e->sendRefs == 0) {
                // A send right whose port died is a dead name now: let its
                // owner drop it the same way.
                if (e->deadRefs == 0 || delta > 0) {
                    return KERN_INVALID_RIGHT;
                }
                // Negated in 64 bits, as the lowest 32-bit value has no positive counterpart:
                // -2147483648 becomes 2147483648, which fits an unsigned 32-bit number.
                if (uint32_t(-int64_t(delta)) > e->deadRefs) {
                    return KERN_INVALID_VALUE;
                }
                e->deadRefs -= uint32_t(-int64_t(delta));
                DropNameIfEmptyL(name);
                return KERN_SUCCESS;
            }
            if (delta >= 0) {
                // At most 65535 references to a name; the sum is made in 64 bits so that it cannot
                // wrap before the comparison.
                if (uint64_t(e->sendRefs) + uint64_t(delta) > 0xFFFF) {
                    return KERN_UREFS_OVERFLOW;
                }
                e->sendRefs += uint32_t(delta);
                return KERN_SUCCESS;
            }
            // DropSendRefsL relies on this check.
            if (uint32_t(-int64_t(delta)) > e->sendRefs) {
                return KERN_INVALID_VALUE;
            }
            DropSendRefsL(name, uint32_t(-int64_t(delta)));
            return KERN_SUCCESS;
        case MACH_PORT_RIGHT_SEND_ONCE:
            if (!e->sendOnce) {
                // As with send rights, the owner of a send-once right whose port died can drop it
                // in the usual way.
                if (e->deadRefs > 0 && delta == -1) {
                    --e->deadRefs;
                    DropNameIfEmptyL(name);
                    return KERN_SUCCESS;
                }
                return KERN_INVALID_RIGHT;
            }
            if (delta == 0) {
                return KERN_SUCCESS;
            }
            if (delta != -1) {
                return KERN_INVALID_VALUE;
            }
            DestroySendOnceL(name);
            return KERN_SUCCESS;
        case MACH_PORT_RIGHT_DEAD_NAME:
            if (e->deadRefs == 0) {
                return KERN_INVALID_RIGHT;
            }
            if (delta < 0 && uint32_t(-int64_t(delta)) > e->deadRefs) {
                return KERN_INVALID_VALUE;
            }
            e->deadRefs = uint32_t(int64_t(e->deadRefs) + delta);
            DropNameIfEmptyL(name);
            return KERN_SUCCESS;
        default:
            return KERN_INVALID_RIGHT;
    }
}

// Drops one reference, whatever kind the name holds, looking for send, then send-once, then dead.
// A name with nothing but a receive right is refused, so a port is not destroyed by accident.
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    mach_port_right_t right;
    {
        // The lock is confined to this block because mach_port_mod_refs takes it again.
        std::lock_guard<std::mutex> lock(St().mu);
        Entry* e = Find(name);
        if (!e) {
            return KERN_INVALID_NAME;
        }
        if (e->sendRefs > 0) {
            right = MACH_PORT_RIGHT_SEND;
        } else if (e->sendOnce) {
            right = MACH_PORT_RIGHT_SEND_ONCE;
        } else if (e->deadRefs > 0) {
            right = MACH_PORT_RIGHT_DEAD_NAME;
        } else {
            return KERN_INVALID_RIGHT;
        }
    }
    return mach_port_mod_refs(task, name, right, -1);
}

kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    if (e->recv) {
        DestroyPortL(std::shared_ptr<Port>(e->recv));
    }
    // Each step looks the name up again, since the one before may have erased the entry. For a
    // receive right with 2 send references, DestroyPortL leaves 2 dead ones, the two middle steps
    // find nothing, and the last one clears the name.
    if ((e = Find(name)) && e->sendOnce) {
        DestroySendOnceL(name);
    }
    if ((e = Find(name)) && e->sendRefs > 0) {
        DropSendRefsL(name, e->sendRefs);
    }
    if ((e = Find(name)) && e->deadRefs > 0) {
        e->deadRefs = 0;
        DropNameIfEmptyL(name);
    }
    return KERN_SUCCESS;
}

// A name that exists but lacks the right asked for gives 0 and success; an error means that the
// name itself is unknown.
kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t* refs) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (!refs || right >= MACH_PORT_RIGHT_NUMBER) {
        return KERN_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    switch (right) {
        case MACH_PORT_RIGHT_SEND:
            *refs = e->sendRefs;
            break;
        case MACH_PORT_RIGHT_RECEIVE:
            *refs = e->recv ? 1 : 0;
            break;
        case MACH_PORT_RIGHT_SEND_ONCE:
            *refs = e->sendOnce ? 1 : 0;
            break;
        case MACH_PORT_RIGHT_DEAD_NAME:
            *refs = e->deadRefs;
            break;
        default:
            *refs = 0;
    }
    return KERN_SUCCESS;
}

// One name can show several bits, for example receive and send together.
kern_return_t mach_port_type(ipc_space_t task, mach_port_name_t name, mach_port_type_t* type) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (!type) {
        return KERN_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    *type = (e->recv ? MACH_PORT_TYPE_RECEIVE : 0) | (e->sendRefs ? MACH_PORT_TYPE_SEND : 0) |
            (e->sendOnce ? MACH_PORT_TYPE_SEND_ONCE : 0) |
            (e->deadRefs ? MACH_PORT_TYPE_DEAD_NAME : 0);
    return KERN_SUCCESS;
}

// Adds a send reference to a name that already stands for the port, either made from the receive
// right or copied from a send right.
kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(poly);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    // One port has one name in a task: only rights for the port's own name.
    if (name != poly) {
        return KERN_INVALID_VALUE;
    }
    if (polyPoly == MACH_MSG_TYPE_MAKE_SEND) {
        if (!e->recv) {
            return KERN_INVALID_RIGHT;
        }
        ++e->recv->mscount;
    } else if (polyPoly == MACH_MSG_TYPE_COPY_SEND) {
        if (e->sendRefs == 0) {
            return KERN_INVALID_RIGHT;
        }
    } else {
        return KERN_INVALID_VALUE;
    }
    if (e->sendRefs >= 0xFFFF) {
        return KERN_UREFS_OVERFLOW;
    }
    // Just the first reference makes the name a sender. Two MAKE_SEND calls on a new port give 2
    // references and a `mscount` of 2, but 1 sender.
    if (e->sendRefs++ == 0 && e->recv) {
        ++e->recv->senders;
    }
    return KERN_SUCCESS;
}

// Registers, replaces or, with a null `notify`, cancels the one request a name or port can have
// for each kind of notice. The checks come before CopyIn, so a refused call leaves the caller its
// send-once right.
kern_return_t mach_port_request_notification(ipc_space_t task, mach_port_name_t name,
                                             mach_msg_id_t variant, mach_port_mscount_t sync,
                                             mach_port_t notify, mach_msg_type_name_t notifyPoly,
                                             mach_port_t* previous) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (variant != MACH_NOTIFY_DEAD_NAME && variant != MACH_NOTIFY_NO_SENDERS) {
        return KERN_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    if (previous) {
        *previous = MACH_PORT_NULL;
    }
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    if (variant == MACH_NOTIFY_NO_SENDERS && !e->recv) {
        return KERN_INVALID_RIGHT;
    }
    if (variant == MACH_NOTIFY_DEAD_NAME && e->Empty()) {
        return KERN_INVALID_RIGHT;
    }
    // The name is dead already, so no later event would set off the notice: a non-zero `sync` has
    // it sent at once, and zero is an error.
    const bool deadNow = variant == MACH_NOTIFY_DEAD_NAME && e->deadRefs > 0 && e->sendRefs == 0 &&
                         !e->sendOnce && !e->recv;
    if (deadNow && sync == 0) {
        return KERN_INVALID_ARGUMENT;
    }
    std::optional<Right> dest;
    if (notify != MACH_PORT_NULL) {
        if (notifyPoly != MACH_MSG_TYPE_MAKE_SEND_ONCE &&
            notifyPoly != MACH_MSG_TYPE_MOVE_SEND_ONCE) {
            return KERN_INVALID_VALUE;
        }
        std::map<mach_port_name_t, uint32_t> moves;
        // Unlike in DoSend, a dead right is refused too, as a notice could not reach it.
        if (CanGive(notify, notifyPoly, moves) != 0) {
            return KERN_INVALID_CAPABILITY;
        }
        dest = CopyIn(notify, notifyPoly);
        dest->kind = Right::kSendOnce;
    }
    e = Find(name);
    if (deadNow) {
        if (dest) {
            // The notice carries a reference of the dead name, as in MakeDeadL, and its receiver
            // has to release it.
            ++e->deadRefs;
            DeliverL(std::move(*dest), NoticeMessage(MACH_NOTIFY_DEAD_NAME, true, name));
        }
        return KERN_SUCCESS;
    }
    std::optional<Right> old;
    if (variant == MACH_NOTIFY_DEAD_NAME) {
        old = std::move(e->deadRequest);
        e->deadRequest = std::move(dest);
        if (e->link && e->deadRequest) {
            WatchLinkL(e->link);
        }
    } else {
        Port& port = *e->recv;
        old = std::move(port.noSenders);
        port.noSenders = std::move(dest);
        port.noSendersSync = sync;
    }
    // A replaced request still owns its send-once right. The caller gets it under a new name if it
    // asked for it; otherwise the right is released, which tells its port that it went unused.
    if (old) {
        if (previous) {
            *previous = CopyOut(std::move(*old));
        } else {
            ReleaseRightL(std::move(*old));
        }
    }
    // There may be no sender at this moment, in which case the notice is due at once and not at
    // the next change.
    if (variant == MACH_NOTIFY_NO_SENDERS) {
        CheckNoSendersL(*Find(name)->recv);
    }
    return KERN_SUCCESS;
}

kern_return_t mach_port_set_attributes(ipc_space_t task, mach_port_name_t name,
                                       mach_port_flavor_t flavor, mach_port_info_t info,
                                       mach_msg_type_number_t count) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (flavor != MACH_PORT_LIMITS_INFO) {
        return KERN_INVALID_ARGUMENT;
    }
    if (!info || count < MACH_PORT_LIMITS_INFO_COUNT) {
        return KERN_FAILURE;
    }
    // `info` is a plain array of integers, so the structure is copied out of it rather than read
    // in place.
    mach_port_limits_t limits;
    std::memcpy(&limits, info, sizeof limits);
    if (limits.mpl_qlimit > MACH_PORT_QLIMIT_MAX) {
        return KERN_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    if (!e->recv) {
        return KERN_INVALID_RIGHT;
    }
    e->recv->qlimit = limits.mpl_qlimit;
    // A higher limit may let waiting senders in. With a lower one they just wait on, and messages
    // already queued stay.
    e->recv->snd.notify_all();
    if (!e->recv->conns.empty()) {
        WakeIo();
    }
    return KERN_SUCCESS;
}

kern_return_t mach_port_set_context(ipc_space_t task, mach_port_name_t name,
                                    mach_port_context_t context) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    if (!e->recv) {
        return KERN_INVALID_RIGHT;
    }
    // The value is not interpreted; DoReceive puts it into the trailer of messages taken from this
    // port.
    e->recv->context = context;
    return KERN_SUCCESS;
}

kern_return_t mach_port_get_context(ipc_space_t task, mach_port_name_t name,
                                    mach_port_context_t* context) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (!context) {
        return KERN_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(name);
    if (!e) {
        return KERN_INVALID_NAME;
    }
    if (!e->recv) {
        return KERN_INVALID_RIGHT;
    }
    *context = e->recv->context;
    return KERN_SUCCESS;
}

// Sends, then receives into the same buffer. A failed send skips the receive and leaves the buffer
// as it was, since DoSend works on a copy. Each half starts its own deadline, so a timeout of 100
// ms can add up to about 200.
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option,
                           mach_msg_size_t send_size, mach_msg_size_t rcv_size,
                           mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t /*notify*/) {
    if (option & MACH_SEND_MSG) {
        const mach_msg_return_t sent = DoSend(msg, option, send_size, timeout);
        if (sent != MACH_MSG_SUCCESS) {
            return sent;
        }
    }
    if (option & MACH_RCV_MSG) {
        return DoReceive(msg, option, rcv_size, rcv_name, timeout);
    }
    return MACH_MSG_SUCCESS;
}

// Releases the rights and memory that a message in the caller's buffer refers to. It takes no lock
// itself, because the calls it makes each take it.
void mach_msg_destroy(mach_msg_header_t* msg) {
    if (!msg) {
        return;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(msg);
    const auto h = Load<mach_msg_header_t>(bytes);
    // In Mach the received types for send and send-once rights have the values of the MOVE types,
    // so a received message lands in these cases. MAKE dispositions stand for no right yet, and
    // there is nothing to drop.
    auto dropRight = [](mach_port_name_t name, mach_msg_type_name_t type) {
        if (!MACH_PORT_VALID(name)) {
            return;
        }
        switch (type) {
            case MACH_MSG_TYPE_MOVE_SEND:
            case MACH_MSG_TYPE_COPY_SEND:
                mach_port_deallocate(mach_task_self(), name);
                break;
            case MACH_MSG_TYPE_MOVE_SEND_ONCE:
                mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_SEND_ONCE, -1);
                break;
            case MACH_MSG_TYPE_MOVE_RECEIVE:
                mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_RECEIVE, -1);
                break;
            default:
                break;
        }
    };
    // The local port is left alone: in a received message it is the receiver's own port.
    dropRight(h.msgh_remote_port, MACH_MSGH_BITS_REMOTE(h.msgh_bits));
    if (!MACH_MSGH_BITS_IS_COMPLEX(h.msgh_bits) || h.msgh_size < sizeof(mach_msg_base_t)) {
        return;
    }
    const uint32_t count = Load<uint32_t>(bytes + 24);
    size_t at = sizeof(mach_msg_base_t);
    // Bounded by the message size as well as the count; 12 bytes are the smallest descriptor and
    // include its type byte at offset 11.
    for (uint32_t i = 0; i < count && at + 12 <= h.msgh_size; ++i) {
        const uint32_t type = bytes[at + 11];
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            const auto d = Load<mach_msg_port_descriptor_t>(bytes + at);
            dropRight(d.name, d.disposition);
            at += sizeof(mach_msg_port_descriptor_t);
        } else if (type == MACH_MSG_OOL_DESCRIPTOR || type == MACH_MSG_OOL_VOLATILE_DESCRIPTOR) {
            if (at + sizeof(mach_msg_ool_descriptor_t) > h.msgh_size) {
                break;
            }
            const auto d = Load<mach_msg_ool_descriptor_t>(bytes + at);
            if (d.address && d.size > 0) {
                vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(d.address), d.size);
            }
            at += sizeof(mach_msg_ool_descriptor_t);
        } else {
            // The size of an unknown descriptor is unknown too, so the rest cannot be walked.
            break;
        }
    }
}

// Hands out fresh zero-filled pages at an address the system chooses; a request for a fixed
// address is refused. Size 0 succeeds with address 0, which mach_vm_deallocate accepts with the
// same size.
kern_return_t mach_vm_allocate(vm_map_t task, mach_vm_address_t* address, mach_vm_size_t size,
                               int flags) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (!address || !(flags & VM_FLAGS_ANYWHERE)) {
        return KERN_INVALID_ARGUMENT;
    }
    if (size == 0) {
        *address = 0;
        return KERN_SUCCESS;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return KERN_NO_SPACE;
    }
    *address = reinterpret_cast<mach_vm_address_t>(p);
    return KERN_SUCCESS;
}

kern_return_t mach_vm_deallocate(vm_map_t task, mach_vm_address_t address, mach_vm_size_t size) {
    if (BadTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (size == 0) {
        return KERN_SUCCESS;
    }
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    // Widens the range to whole pages: with pages of 4096, address 0x1234 and size 0x1000 give
    // 0x1000 to 0x3000.
    const uint64_t start = address & ~(page - 1);
    const uint64_t end = (address + size + page - 1) & ~(page - 1);
    // The end has wrapped past the top of the address space.
    if (end < start) {
        return KERN_INVALID_ADDRESS;
    }
    std::lock_guard<std::mutex> lock(St().mu);
    auto& mapped = St().mapped;
    // Forgets the memfds kept for forwarding, even for a mapping that is hit just in part. This is
    // done before the munmap, for afterwards the same address may be mapped anew and get an entry
    // of its own.
    for (auto it = mapped.begin(); it != mapped.end();) {
        if (it->first < end && it->first + it->second.size > start) {
            ::close(it->second.fd);
            it = mapped.erase(it);
        } else {
            ++it;
        }
    }
    if (::munmap(reinterpret_cast<void*>(start), end - start) != 0) {
        return KERN_INVALID_ADDRESS;
    }
    return KERN_SUCCESS;
}

kern_return_t vm_allocate(vm_map_t task, vm_address_t* address, vm_size_t size, int flags) {
    mach_vm_address_t a = 0;
    const kern_return_t kr = mach_vm_allocate(task, &a, size, flags);
    if (kr == KERN_SUCCESS && address) {
        *address = vm_address_t(a);
    }
    return kr;
}

kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size) {
    return mach_vm_deallocate(task, address, size);
}

namespace {
// Each thread keeps one receive port for replies and reuses it from call to call.
thread_local mach_port_t t_replyPort = MACH_PORT_NULL;
// The generation of the name table that `t_replyPort` was allocated in.
thread_local uint64_t t_replyGeneration = 0;
}  // namespace

// Returns the thread's reply port, allocating it on first use, or MACH_PORT_NULL if that fails;
// the next call then tries again. After a fork the kept number could belong to another port in the
// child's new table, hence the generation.
mach_port_t mig_get_reply_port() {
    // The lock ends with the lambda, since mach_port_allocate takes it again.
    const uint64_t generation = [] {
        std::lock_guard<std::mutex> lock(St().mu);
        return St().generation;
    }();
    if (t_replyGeneration != generation) {
        t_replyPort = MACH_PORT_NULL;  // a name of the parent's table
        t_replyGeneration = generation;
    }
    if (t_replyPort == MACH_PORT_NULL &&
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &t_replyPort) !=
            KERN_SUCCESS) {
        t_replyPort = MACH_PORT_NULL;
    }
    return t_replyPort;
}

// Nothing to do: the port stays with the thread for the next call.
void mig_put_reply_port(mach_port_t /*reply_port*/) {}

// Destroys the port kept for this thread and not the one passed in. The kept name is cleared
// first, so the next mig_get_reply_port allocates a new one.
void mig_dealloc_reply_port(mach_port_t reply_port) {
    const mach_port_t port = t_replyPort;
    t_replyPort = MACH_PORT_NULL;
    if (port != MACH_PORT_NULL) {
        mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
    (void)reply_port;
}

namespace mach {

// The descriptor is meant for polling and still belongs to the port. -1 means that the name holds
// no receive right.
int PortReadyFd(mach_port_t receiveRight) {
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(receiveRight);
    return e && e->recv ? e->recv->readyFd : -1;
}

// Returns -1 for a name without send references, which includes dead names and send-once rights,
// and for a link that has died.
int ReceiverPid(mach_port_t sendRight) {
    std::lock_guard<std::mutex> lock(St().mu);
    Entry* e = Find(sendRight);
    if (!e || e->sendRefs == 0) {
        return -1;
    }
    if (e->recv) {
        return int(SelfPid());
    }
    const std::shared_ptr<Link>& link = e->link;
    if (!link || link->dead) {
        return -1;
    }
    int fd = link->fd;
    // A link without a socket of its own is reached through the one of its wire.
    if (fd < 0 && link->wire) {
        fd = link->wire->fd;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the credentials recorded when the socket was connected or the pair was
    // made, so this is the process that held the other end then.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        return -1;
    }
    return int(cred.pid);
}

}  // namespace mach

}  // namespace plat
