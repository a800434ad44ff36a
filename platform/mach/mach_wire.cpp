// Ports between processes: the sockets, their frames, the thread that reads
// them and watches for hang-ups, and the bootstrap names under run/mach/.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "mach/mach_impl.h"
#include "mach/mach_wire.h"
#include "simmac/machine_root.h"

namespace plat {

namespace mach_impl {

namespace {

using mach_wire::FrameHead;

// Forgets the objects that are gone or dead.
template <typename T>
void DropDead(std::vector<std::weak_ptr<T>>& list) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::weak_ptr<T>& w) {
                                  auto held = w.lock();
                                  return !held || held->dead;
                              }),
               list.end());
}

constexpr size_t kFrameMax = sizeof(FrameHead) + mach_wire::kMaxInline;

ino_t InodeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A Unix packet socket; `ino` gets its inode.
bool IsPortSocket(int fd, ino_t* ino) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    *ino = st.st_ino;
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_SEQPACKET) {
        return false;
    }
    len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) == 0 && value == AF_UNIX;
}

bool IsSealedRegion(int fd, uint64_t size) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    constexpr int kAll = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    struct stat st;
    return seals >= 0 && (seals & kAll) == kAll && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           uint64_t(st.st_size) >= size;
}

unsigned CachedStartTime(StartCache& cache, pid_t pid) {
    if (cache.pidFd >= 0 && cache.pid == pid) {
        pollfd p{cache.pidFd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) {
            return cache.start;
        }
    }
    if (cache.pidFd >= 0) {
        ::close(cache.pidFd);
        cache.pidFd = -1;
    }
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec always
    const unsigned start = StartTimeOf(pid);
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && start != 0 && ::poll(&p, 1, 0) == 0) {
        // Alive after the read: the start time was its own.
        cache.pidFd = fd;
        cache.pid = pid;
        cache.start = start;
    } else if (fd >= 0) {
        ::close(fd);
    }
    return start;
}

// The start time of the sender of a frame read from a socket whose last
// sender's is kept in `cache` (null: a send-once socket, or fed by hand).
// Those carry one message, so the last sender of all of them is kept (most
// are answers of one server). Our own messages need no pidfd.
unsigned SenderStartTime(pid_t pid, StartCache* cache) {
    if (pid == SelfPid()) {
        return SelfAudit().val[7];
    }
    if (cache) {
        return CachedStartTime(*cache, pid);
    }
    static StartCache* last = new StartCache;  // kept for the process's life
    std::lock_guard<std::mutex> lock(St().startMu);
    return CachedStartTime(*last, pid);
}

void SetPassCred(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// A socket pair for a right given to another process; SO_PASSCRED on [0],
// our end.
bool NewPairL(int pair[2], ino_t* peerIno) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return false;
    }
    SetPassCred(pair[0]);
    *peerIno = InodeOf(pair[1]);
    return true;
}

void IoLoop();

void StartIoL() {
    State& s = St();
    if (s.ioStarted) {
        return;
    }
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.ioStarted = true;
    std::thread(IoLoop).detach();
}

// Takes a connection away from its port: a hang-up (`hup`) of a send right
// counts one sender less; of an unused send-once right, a send-once notice.
void RemoveConnL(Port& port, const std::shared_ptr<Conn>& conn, bool hup) {
    auto it = std::find(port.conns.begin(), port.conns.end(), conn);
    if (it == port.conns.end()) {
        return;
    }
    port.conns.erase(it);
    if (port.readyFd >= 0) {
        ::epoll_ctl(port.readyFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    }
    St().givenAway.erase(conn->peerIno);
    if (!hup) {
        return;
    }
    if (conn->sendOnce) {
        if (!conn->used) {
            NotifySendOnceL(port);
        }
    } else {
        if (port.senders > 0) {
            --port.senders;
        }
        CheckNoSendersL(port);
    }
}

// Checks one frame; the message with fresh links for its rights, or null
// (every descriptor closed) when any byte of it is wrong. A frame read from
// `conn` may lend its reply right on it; one read from a wire (`token` not
// null) is sent to the lent right whose token it gets.
std::unique_ptr<Message> DecodeFrame(const uint8_t* data, size_t size, std::vector<int>& fds,
                                     const ucred& cred, const std::shared_ptr<Conn>& conn,
                                     StartCache* cache, uint32_t* token) {
    auto fail = [&]() -> std::unique_ptr<Message> {
        for (int fd : fds) {
            ::close(fd);
        }
        fds.clear();
        return nullptr;
    };
    if (size < sizeof(FrameHead)) {
        return fail();
    }
    const auto head = Load<FrameHead>(data);
    const size_t msgSize = head.msgSize;
    if (head.magic != mach_wire::kMagic || msgSize < sizeof(mach_msg_header_t) ||
        msgSize % 4 != 0 || msgSize > mach_wire::kMaxInline ||
        size != sizeof(FrameHead) + msgSize || head.replyKind > mach_wire::kReplyLent) {
        return fail();
    }
    const bool lentReply = head.replyKind == mach_wire::kReplyLent;
    if (token) {
        // An answer: to a token of ours, and it lends nothing back.
        if (head.token == 0 || lentReply) {
            return fail();
        }
        *token = head.token;
    } else if (lentReply ? (!conn || conn->sendOnce || head.token == 0) : head.token != 0) {
        return fail();
    }
    const uint8_t* bytes = data + sizeof(FrameHead);
    size_t nextFd = 0;
    auto takeFd = [&]() { return nextFd < fds.size() ? fds[nextFd++] : -1; };

    // First every check, then the objects.
    struct Plan {
        uint32_t type;
        int fd;
        bool once;
        bool dead;
        bool fresh;
        uint64_t size;
        ino_t ino;
    };
    std::vector<Plan> plans;
    int replyFd = -1;
    ino_t replyIno = 0;
    if (head.replyKind != mach_wire::kNoReply && !lentReply) {
        replyFd = takeFd();
        if (replyFd < 0 || !IsPortSocket(replyFd, &replyIno)) {
            return fail();
        }
    }
    mach_msg_header_t h = Load<mach_msg_header_t>(bytes);
    if (MACH_MSGH_BITS_IS_COMPLEX(h.msgh_bits)) {
        if (msgSize < sizeof(mach_msg_base_t)) {
            return fail();
        }
        const uint32_t count = Load<uint32_t>(bytes + 24);
        if (count > (msgSize - sizeof(mach_msg_base_t)) / sizeof(mach_msg_port_descriptor_t)) {
            return fail();
        }
        size_t at = sizeof(mach_msg_base_t);
        for (uint32_t i = 0; i < count; ++i) {
            if (at + sizeof(mach_msg_port_descriptor_t) > msgSize) {
                return fail();
            }
            Plan plan{bytes[at + 11], -1, false, false, false, 0, 0};
            if (plan.type == MACH_MSG_PORT_DESCRIPTOR) {
                const auto d = Load<mach_msg_port_descriptor_t>(bytes + at);
                if (d.name == mach_wire::kNameCarried || d.name == mach_wire::kNameCarriedFresh) {
                    if (d.disposition != MACH_MSG_TYPE_PORT_SEND &&
                        d.disposition != MACH_MSG_TYPE_PORT_SEND_ONCE) {
                        return fail();
                    }
                    plan.fd = takeFd();
                    plan.once = d.disposition == MACH_MSG_TYPE_PORT_SEND_ONCE;
                    plan.fresh = d.name == mach_wire::kNameCarriedFresh;
                    if (plan.fd < 0 || !IsPortSocket(plan.fd, &plan.ino)) {
                        return fail();
                    }
                } else if (d.name == mach_wire::kNameDead) {
                    plan.dead = true;
                    plan.once = d.disposition == MACH_MSG_TYPE_PORT_SEND_ONCE;
                } else if (d.name != mach_wire::kNameNone) {
                    return fail();
                }
                at += sizeof(mach_msg_port_descriptor_t);
            } else if (plan.type == MACH_MSG_OOL_DESCRIPTOR) {
                if (at + sizeof(mach_msg_ool_descriptor_t) > msgSize) {
                    return fail();
                }
                const auto d = Load<mach_msg_ool_descriptor_t>(bytes + at);
                plan.size = d.size;
                if (d.size > 0) {
                    plan.fd = takeFd();
                    if (plan.fd < 0 || !IsSealedRegion(plan.fd, d.size)) {
                        return fail();
                    }
                }
                at += sizeof(mach_msg_ool_descriptor_t);
            } else {
                return fail();
            }
            plans.push_back(plan);
        }
    }
    if (nextFd != fds.size()) {
        return fail();  // descriptors nothing in the message accounts for
    }

    auto msg = std::make_unique<Message>();
    msg->bytes.assign(bytes, bytes + msgSize);
    h.msgh_size = mach_msg_size_t(msgSize);
    h.msgh_remote_port = MACH_PORT_NULL;
    h.msgh_local_port = MACH_PORT_NULL;
    h.msgh_voucher_port = MACH_PORT_NULL;
    Store(msg->bytes.data(), h);
    const uint64_t generation = St().generation;
    auto linkFor = [generation](int fd, bool once, ino_t ino) {
        auto link = std::make_shared<Link>();
        link->fd = fd;
        link->sendOnce = once;
        link->ino = ino;
        link->generation = generation;
        return link;
    };
    if (lentReply) {
        Right r;
        r.kind = Right::kSendOnce;
        r.link = linkFor(conn->fd, true, 0);
        r.link->via = conn;
        r.link->token = head.token;
        msg->reply = std::move(r);
    } else if (replyFd >= 0) {
        Right r;
        r.kind = head.replyKind == mach_wire::kReplySendOnce ? Right::kSendOnce : Right::kSend;
        r.link = linkFor(replyFd, r.kind == Right::kSendOnce, replyIno);
        msg->reply = std::move(r);
    }
    for (const Plan& plan : plans) {
        Carried c;
        c.type = plan.type;
        if (plan.type == MACH_MSG_PORT_DESCRIPTOR) {
            if (plan.fd >= 0 || plan.dead) {
                Right r;
                r.kind = plan.once ? Right::kSendOnce : Right::kSend;
                if (plan.fd >= 0) {
                    r.link = linkFor(plan.fd, plan.once, plan.ino);
                    r.link->exclusive = plan.fresh && !plan.once;
                }
                c.right = std::move(r);
            }
        } else {
            c.region.fd = plan.fd;
            c.region.size = plan.size;
        }
        msg->descs.push_back(std::move(c));
    }
    fds.clear();
    audit_token_t& t = msg->audit;
    t.val[0] = cred.uid;
    t.val[1] = cred.uid;
    t.val[2] = cred.gid;
    t.val[3] = cred.uid;
    t.val[4] = cred.gid;
    t.val[5] = unsigned(cred.pid);
    t.val[7] = SenderStartTime(cred.pid, cache);
    msg->sender.val[0] = cred.uid;
    msg->sender.val[1] = cred.gid;
    return msg;
}

void AdoptMessageL(Message& msg) {
    if (msg.reply) {
        AdoptL(*msg.reply);
    }
    for (Carried& c : msg.descs) {
        if (c.right) {
            AdoptL(*c.right);
        }
    }
}

struct Received {
    std::vector<int> fds;
    ucred cred{};
    bool haveCred = false;
    bool cut = false;  // the packet or its descriptors did not fit
};

// One packet with its descriptors and credentials; recvmsg's answer.
ssize_t Receive(int fd, std::vector<uint8_t>& buf, Received& got) {
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(int) * mach_wire::kMaxFds) + CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        return n;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                got.fds.push_back(passed);
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                   c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&got.cred, CMSG_DATA(c), sizeof got.cred);
            got.haveCred = true;
        }
    }
    got.cut = (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    return n;
}

// Whether the socket's peer hung up or shut it for sending.
bool HungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP));
}

// Reads what a connection has; false when it hung up.
bool ReadConn(const std::shared_ptr<Conn>& conn, std::vector<uint8_t>& buf, int rounds = 64) {
    std::lock_guard<std::mutex> reading(conn->readMu);
    if (conn->sendOnce) {
        // Another reader may have taken its one message meanwhile.
        std::lock_guard<std::mutex> lock(St().mu);
        if (conn->used) {
            return true;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        Received got;
        const ssize_t n = Receive(conn->fd, buf, got);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        std::vector<int>& fds = got.fds;
        const ucred& cred = got.cred;
        const bool haveCred = got.haveCred;
        if (n == 0 && fds.empty()) {
            // A hang-up reads as 0 bytes; so does an empty packet, dropped.
            if (HungUp(conn->fd)) {
                return false;
            }
            continue;
        }
        std::unique_ptr<Message> msg;
        if (haveCred && !got.cut) {
            msg = DecodeFrame(buf.data(), size_t(n), fds, cred, conn,
                              conn->sendOnce ? nullptr : &conn->sender, nullptr);
        }
        for (int fd : fds) {
            ::close(fd);  // a dropped frame's descriptors
        }
        std::lock_guard<std::mutex> lock(St().mu);
        std::shared_ptr<Port> port = conn->port.lock();
        if (!msg) {
            continue;
        }
        if (msg->reply && msg->reply->link && msg->reply->link->via) {
            auto& here = conn->lentHere;
            if (here.size() >= 16) {
                here.erase(std::remove_if(here.begin(), here.end(),
                                          [](const std::weak_ptr<Link>& w) { return w.expired(); }),
                           here.end());
            }
            here.push_back(msg->reply->link);
        }
        if (!port || port->dead) {
            AdoptMessageL(*msg);
            DestroyMessageL(std::move(msg));
            return true;
        }
        AdoptMessageL(*msg);
        msg->destType = conn->sendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
        EnqueueL(port, std::move(msg));
        if (conn->sendOnce) {
            conn->used = true;
            RemoveConnL(*port, conn, false);
            return true;
        }
        if (port->queue.size() >= port->qlimit) {
            return true;  // read on once the receiver makes room
        }
    }
    return true;
}

// Writes a packet's control data into `control` (zeroed, room for `count`
// descriptors and the credentials): the descriptors, then our own
// credentials (effective ids: the kernel refuses ids that are not ours).
// Answers its length.
size_t FillControl(char* control, const int* fds, size_t count) {
    size_t length = 0;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (count > 0) {
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
        length += CMSG_SPACE(sizeof(int) * count);
        c = reinterpret_cast<cmsghdr*>(control + length);
    }
    const ucred cred{SelfPid(), ::geteuid(), ::getegid()};
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof cred);
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
    return length + CMSG_SPACE(sizeof cred);
}

// Tells the lender about one of its lent rights, on the socket `fd`, with
// `passFd` in SCM_RIGHTS unless -1. A full socket is waited on briefly: the
// word is small and its reader drains the socket with the answers.
bool SendControl(int fd, const mach_wire::ControlFrame& frame, int passFd) {
    iovec iov{const_cast<mach_wire::ControlFrame*>(&frame), sizeof frame};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    std::memset(control, 0, sizeof control);
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = FillControl(control, &passFd, passFd >= 0 ? 1 : 0);
    const int64_t until = NowMs() + 50;
    for (;;) {
        if (::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        const int64_t left = until - NowMs();
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || left <= 0) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, int(left));
    }
}

// A closed wire leaves the sets it is in now, so that its descriptor goes
// with the last reader rather than with the next receive.
void DetachWireL(Wire& wire) {
    for (auto& weak : wire.ports) {
        auto port = weak.lock();
        if (!port) {
            continue;
        }
        auto it =
            std::find_if(port->wires.begin(), port->wires.end(),
                         [&wire](const std::shared_ptr<Wire>& w) { return w.get() == &wire; });
        if (it != port->wires.end()) {
            if (port->readyFd >= 0) {
                ::epoll_ctl(port->readyFd, EPOLL_CTL_DEL, wire.fd, nullptr);
            }
            port->wires.erase(it);
        }
    }
    wire.ports.clear();
}

// The lent rights of a wire whose other end is gone are unused rights.
void WireHungUpL(const std::shared_ptr<Wire>& wire) {
    for (auto& [token, weak] : wire->lent) {
        if (auto port = weak.lock()) {
            NotifySendOnceL(*port);
        }
    }
    wire->lent.clear();
    wire->closed = true;
    DetachWireL(*wire);
    if (auto link = wire->link.lock()) {
        LinkDiedL(link);
    }
}

// A wire owes no more answers once its link is gone and nothing is lent.
void SettleWireL(Wire& wire) {
    if (wire.linkGone && wire.lent.empty() && !wire.closed) {
        ::shutdown(wire.fd, SHUT_RDWR);
        wire.closed = true;
        DetachWireL(wire);
    }
}

// Takes what the other end says on a lent right: a control frame (dropped
// unused, or moved to the socket it carries) or a message sent to it.
void TakeWireFrameL(const std::shared_ptr<Wire>& wire, const uint8_t* data, size_t size,
                    std::vector<int>& fds, std::unique_ptr<Message> msg, uint32_t token) {
    auto lentPort = [&](uint32_t t) -> std::shared_ptr<Port> {
        auto it = wire->lent.find(t);
        if (it == wire->lent.end()) {
            return nullptr;
        }
        std::shared_ptr<Port> port = it->second.lock();
        wire->lent.erase(it);
        return port && !port->dead ? port : nullptr;
    };
    if (msg) {
        AdoptMessageL(*msg);
        std::shared_ptr<Port> port = lentPort(token);
        if (port) {
            msg->destType = MACH_MSG_TYPE_PORT_SEND_ONCE;
            EnqueueL(port, std::move(msg));
        } else {
            DestroyMessageL(std::move(msg));
        }
    } else if (size == sizeof(mach_wire::ControlFrame)) {
        const auto f = Load<mach_wire::ControlFrame>(data);
        const bool dropped = f.op == mach_wire::kControlDropped && fds.empty();
        const bool moved = f.op == mach_wire::kControlMoved && fds.size() == 1 && f.ino != 0;
        if (f.magic == mach_wire::kControlMagic && f.zero == 0 && (dropped || moved)) {
            std::shared_ptr<Port> port = lentPort(f.token);
            ino_t ino = 0;
            if (port && dropped) {
                NotifySendOnceL(*port);
            } else if (port && moved && IsPortSocket(fds[0], &ino) &&
                       St().givenAway.count(ino_t(f.ino)) == 0) {
                // The right lives on in a socket of its own, as if we had
                // given it that way.
                auto conn = std::make_shared<Conn>();
                conn->fd = fds[0];
                conn->sendOnce = true;
                conn->peerIno = ino_t(f.ino);
                conn->port = port;
                SetPassCred(conn->fd);
                if (AddConnL(*port, conn)) {
                    fds.clear();
                    St().givenAway[conn->peerIno] = conn;
                    StartIoL();
                } else {
                    conn->fd = -1;  // closed below with the frame's descriptors
                    NotifySendOnceL(*port);
                }
            } else if (port) {
                NotifySendOnceL(*port);  // moved nowhere we can read: unused
            }
        }
    }
    for (int fd : fds) {
        ::close(fd);
    }
    fds.clear();
    SettleWireL(*wire);
}

// Reads one frame a wire has; false when its other end hung up.
bool ReadWire(const std::shared_ptr<Wire>& wire, std::vector<uint8_t>& buf) {
    std::lock_guard<std::mutex> reading(wire->readMu);
    for (;;) {
        Received got;
        const ssize_t n = Receive(wire->fd, buf, got);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (n == 0 && got.fds.empty()) {
            if (HungUp(wire->fd)) {
                return false;
            }
            continue;  // an empty packet
        }
        std::unique_ptr<Message> msg;
        uint32_t token = 0;
        const bool whole = got.haveCred && !got.cut;
        if (whole && size_t(n) >= sizeof(FrameHead) &&
            Load<FrameHead>(buf.data()).magic == mach_wire::kMagic) {
            msg = DecodeFrame(buf.data(), size_t(n), got.fds, got.cred, nullptr, &wire->sender,
                              &token);
        }
        std::lock_guard<std::mutex> lock(St().mu);
        if (whole) {
            TakeWireFrameL(wire, buf.data(), size_t(n), got.fds, std::move(msg), token);
        }
        for (int fd : got.fds) {
            ::close(fd);
        }
        return true;
    }
}

void IoLoop() {
    std::vector<uint8_t> buf(kFrameMax + 1);
    enum Kind { kWake, kListen, kConn, kLink };
    struct Item {
        Kind kind;
        std::weak_ptr<Port> port;
        std::weak_ptr<Conn> conn;
        std::weak_ptr<Link> link;
    };
    for (;;) {
        std::vector<pollfd> pfds;
        std::vector<Item> items;
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(St().mu);
            State& s = St();
            pfds.push_back({s.wakeFd, POLLIN, 0});
            items.push_back({kWake, {}, {}, {}});
            auto& ports = s.wirePorts;
            DropDead(ports);
            for (auto& w : ports) {
                auto port = w.lock();
                if (!port) {
                    continue;  // its last holder let go meanwhile
                }
                const int64_t pause = port->listenPausedUntil - NowMs();
                if (pause > 0) {
                    timeout = timeout < 0 ? int(pause) : std::min(timeout, int(pause));
                } else if (port->listenFd >= 0) {
                    pfds.push_back({port->listenFd, POLLIN, 0});
                    items.push_back({kListen, port, {}, {}});
                }
                // Receivers read the sockets; this thread only sees a send
                // right's hang-up, which may notify another port. A send-once
                // right's hang-up notifies the port itself, so its receiver
                // sees it through readyFd.
                for (auto& conn : port->conns) {
                    if (!conn->sendOnce) {
                        pfds.push_back({conn->fd, POLLRDHUP, 0});
                        items.push_back({kConn, port, conn, {}});
                    }
                }
            }
            auto& links = s.links;
            DropDead(links);
            for (auto& w : links) {
                auto link = w.lock();
                if (!link) {
                    continue;
                }
                pfds.push_back({link->fd, 0, 0});
                items.push_back({kLink, {}, {}, link});
            }
        }
        if (::poll(pfds.data(), pfds.size(), timeout) < 0) {
            continue;
        }
        for (size_t i = 0; i < pfds.size(); ++i) {
            if (pfds[i].revents == 0) {
                continue;
            }
            const Item& item = items[i];
            if (item.kind == kWake) {
                uint64_t value;
                (void)!::read(St().wakeFd, &value, sizeof value);
            } else if (item.kind == kListen) {
                for (;;) {
                    std::lock_guard<std::mutex> lock(St().mu);
                    auto port = item.port.lock();
                    if (!port || port->dead || port->listenFd != pfds[i].fd) {
                        break;
                    }
                    const int fd =
                        ::accept4(port->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) {
                        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                            errno == ENOMEM) {
                            // The listener stays readable: poll it again later,
                            // not in a busy loop.
                            port->listenPausedUntil = NowMs() + 100;
                        }
                        break;
                    }
                    SetPassCred(fd);
                    auto conn = std::make_shared<Conn>();
                    conn->fd = fd;
                    conn->port = port;
                    if (!AddConnL(*port, conn)) {
                        continue;  // closed with conn: the look-up's right is dead
                    }
                    ++port->senders;
                    ++port->mscount;  // a look-up makes a send right
                }
            } else if (item.kind == kConn) {
                auto conn = item.conn.lock();
                if (!conn) {
                    continue;
                }
                if (!ReadConn(conn, buf)) {
                    std::lock_guard<std::mutex> lock(St().mu);
                    if (auto port = conn->port.lock()) {
                        RemoveConnL(*port, conn, true);
                    }
                    // Closed before the lock goes: whoever sees the no-senders
                    // notice the hang-up gave sees the socket gone as well.
                    conn.reset();
                }
            } else if (pfds[i].revents & (POLLHUP | POLLERR)) {
                std::lock_guard<std::mutex> lock(St().mu);
                if (auto link = item.link.lock()) {
                    LinkDiedL(link);
                }
            }
        }
    }
}

// The address of a socket at dir/file; through the directory's descriptor
// when the path does not fit sun_path.
bool SocketAddress(const std::string& dir, int dirFd, const std::string& file, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::string path = dir + "/" + file;
    if (path.size() >= sizeof addr->sun_path) {
        path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + file;
    }
    if (path.size() >= sizeof addr->sun_path) {
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// The file name of a service: the name itself when it is a plain one, else
// a digest of it.
std::string ServiceFile(const std::string& name) {
    bool plain = !name.empty() && name.size() <= 64 && name[0] != '.';
    for (char c : name) {
        plain = plain && c != '/' && static_cast<unsigned char>(c) > ' ';
    }
    if (plain) {
        return name;
    }
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
        h = (h ^ c) * 1099511628211ull;
    }
    char out[32];
    std::snprintf(out, sizeof out, "svc-%016llx", static_cast<unsigned long long>(h));
    return out;
}

bool ValidServiceName(const char* name) {
    return name && name[0] && std::strlen(name) < sizeof(name_t);
}

}  // namespace

void LinkDiedL(const std::shared_ptr<Link>& link) {
    if (link->dead) {
        return;
    }
    link->dead = true;
    const mach_port_name_t name = link->name;
    auto it = St().names.find(name);
    if (name != MACH_PORT_NULL && it != St().names.end() && it->second.link == link) {
        MakeDeadL(name);
    }
}

Link::~Link() {
    // A forked child forgets its rights without a word to any peer.
    const bool ours = generation == St().generation;
    if (via) {
        if (!spent && !dead && ours) {
            // Unused: the lender owes its port a send-once notice.
            SendControl(via->fd,
                        {mach_wire::kControlMagic, mach_wire::kControlDropped, token, 0, 0}, -1);
        }
    } else if (wire) {
        // The socket is the wire's now. The other end loses this sender at
        // once; the answers still owed keep our end open for reading.
        wire->linkGone = true;
        if (ours && !wire->closed) {
            if (wire->lent.empty()) {
                ::shutdown(wire->fd, SHUT_RDWR);
                wire->closed = true;
                DetachWireL(*wire);
            } else {
                ::shutdown(wire->fd, SHUT_WR);
            }
        }
    } else if (fd >= 0) {
        ::close(fd);
    }
    if (watched) {
        WakeIo();  // its descriptor leaves the poll set
    }
}

Wire::~Wire() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool MaterializeL(const std::shared_ptr<Link>& link) {
    if (!link->via) {
        return true;
    }
    std::shared_ptr<Conn> via = std::move(link->via);
    link->via.reset();
    int pair[2];
    if (link->dead || link->spent ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        link->fd = -1;
        LinkDiedL(link);
        return false;
    }
    const ino_t ino = InodeOf(pair[1]);
    const bool sent = ino != 0 && SendControl(via->fd,
                                              {mach_wire::kControlMagic, mach_wire::kControlMoved,
                                               link->token, 0, uint64_t(ino)},
                                              pair[0]);
    ::close(pair[0]);
    link->token = 0;
    if (!sent) {
        ::close(pair[1]);
        link->fd = -1;
        LinkDiedL(link);
        return false;
    }
    link->fd = pair[1];
    link->ino = ino;
    return true;
}

Conn::~Conn() {
    if (fd >= 0) {
        ::close(fd);
    }

    if (!sendOnce) {
        WakeIo();
    }
}

StartCache::~StartCache() {
    if (pidFd >= 0) {
        ::close(pidFd);
    }
}

bool AddConnL(Port& port, const std::shared_ptr<Conn>& conn) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = conn->fd;
    if (port.readyFd < 0 || ::epoll_ctl(port.readyFd, EPOLL_CTL_ADD, conn->fd, &ev) != 0) {
        return false;  // no receiver could read it
    }
    port.conns.push_back(conn);
    return true;
}

void CloseReadyL(Port& port) {
    if (port.waiters > 0) {
        return;  // the last waiter closes them
    }
    for (int* fd : {&port.readyFd, &port.markFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void PumpPortL(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Port>& port,
               int64_t deadline) {
    int timeout = -1;
    if (deadline >= 0) {
        timeout = int(std::clamp<int64_t>(deadline - NowMs(), 0, INT_MAX));
    }
    const int readyFd = port->readyFd;
    const int markFd = port->markFd;
    ++port->waiters;
    lock.unlock();
    epoll_event events[16];
    const int n = ::epoll_wait(readyFd, events, 16, timeout);
    lock.lock();
    --port->waiters;
    if (port->dead) {
        CloseReadyL(*port);
        return;
    }
    std::vector<std::shared_ptr<Conn>> ready;
    std::vector<std::shared_ptr<Wire>> readyWires;
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == markFd) {
            continue;
        }
        auto it = std::find_if(port->conns.begin(), port->conns.end(),
                               [fd](const std::shared_ptr<Conn>& c) { return c->fd == fd; });
        if (it != port->conns.end()) {
            ready.push_back(*it);
            continue;
        }
        auto w = std::find_if(port->wires.begin(), port->wires.end(),
                              [fd](const std::shared_ptr<Wire>& x) { return x->fd == fd; });
        if (w != port->wires.end() && !(*w)->closed) {
            readyWires.push_back(*w);
            continue;
        }
        // Not ours any more (or a wire done with): level-triggered, it
        // would wake us for ever.
        ::epoll_ctl(readyFd, EPOLL_CTL_DEL, fd, nullptr);
        if (w != port->wires.end()) {
            port->wires.erase(w);
        }
    }
    if (ready.empty() && readyWires.empty()) {
        return;
    }
    ++port->pumping;
    lock.unlock();
    thread_local std::vector<uint8_t> buf(kFrameMax + 1);
    std::vector<std::shared_ptr<Conn>> hungUp;
    for (auto& conn : ready) {
        // One frame: the socket stays readable for the next receive.
        if (!ReadConn(conn, buf, 1)) {
            hungUp.push_back(conn);
        }
    }
    std::vector<std::shared_ptr<Wire>> wiresGone;
    for (auto& wire : readyWires) {
        if (!ReadWire(wire, buf)) {
            wiresGone.push_back(wire);
        }
    }
    lock.lock();
    --port->pumping;
    for (auto& wire : wiresGone) {
        if (!wire->closed) {
            WireHungUpL(wire);
        }
    }
    for (auto& conn : hungUp) {
        if (auto owner = conn->port.lock()) {
            RemoveConnL(*owner, conn, true);
        }
    }
}

void WakeIo() {
    const int fd = St().wakeFd;
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
}

void WatchPortL(const std::shared_ptr<Port>& port) {
    StartIoL();
    auto& ports = St().wirePorts;
    for (auto& w : ports) {
        if (w.lock() == port) {
            WakeIo();
            return;
        }
    }
    ports.push_back(port);
    WakeIo();
}

void WatchLinkL(const std::shared_ptr<Link>& link) {
    if (link->watched || !MaterializeL(link)) {
        return;
    }
    link->watched = true;
    StartIoL();
    St().links.push_back(link);
    WakeIo();
}

void AdoptL(Right& right) {
    if (!right.link || right.link->via) {
        return;
    }
    State& s = St();
    auto given = s.givenAway.find(right.link->ino);
    if (given != s.givenAway.end()) {
        std::shared_ptr<Conn> conn = given->second.lock();
        std::shared_ptr<Port> port = conn ? conn->port.lock() : nullptr;
        right.link.reset();
        // A send-once right comes home once: used, it stays dead.
        if (port && !port->dead && !(conn->sendOnce && conn->used)) {
            // One of our own ports, come home. Its kind is the one we gave,
            // whatever the frame claims.
            right.port = port;
            if (conn->sendOnce) {
                right.kind = Right::kSendOnce;
                conn->used = true;
            } else {
                right.kind = Right::kSend;
                ++port->senders;
            }
            // With our copy closed the socket may be ours alone now: end
            // it here rather than leave it to a later wake-up, unless frames
            // wait in it.
            pollfd p{conn->fd, 0, 0};
            int pending = 0;
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) &&
                ::ioctl(conn->fd, SIOCINQ, &pending) == 0 && pending == 0) {
                RemoveConnL(*port, conn, true);
            }
        }
        return;
    }
    if (!right.link->sendOnce) {
        auto named = s.linkNames.find(right.link->ino);
        if (named != s.linkNames.end()) {
            auto it = s.names.find(named->second);
            if (it != s.names.end() && it->second.link) {
                right.link = it->second.link;
                return;
            }
        }
    }
}

void ClosePortSocketsL(Port& port) {
    State& s = St();
    for (auto& conn : port.conns) {
        s.givenAway.erase(conn->peerIno);
        if (port.readyFd >= 0) {
            ::epoll_ctl(port.readyFd, EPOLL_CTL_DEL, conn->fd, nullptr);
        }
        // Rights lent to us on this socket outlive it in sockets of their own.
        for (auto& weak : conn->lentHere) {
            if (auto link = weak.lock()) {
                MaterializeL(link);
            }
        }
        conn->lentHere.clear();
    }
    port.conns.clear();
    std::vector<std::shared_ptr<Wire>> wires = std::move(port.wires);
    port.wires.clear();
    for (auto& wire : wires) {
        if (port.readyFd >= 0 && !wire->closed) {
            ::epoll_ctl(port.readyFd, EPOLL_CTL_DEL, wire->fd, nullptr);
        }
        // What was lent for this port is answered into nothing.
        for (auto it = wire->lent.begin(); it != wire->lent.end();) {
            auto held = it->second.lock();
            it = !held || held.get() == &port ? wire->lent.erase(it) : std::next(it);
        }
        SettleWireL(*wire);
    }
    if (port.listenFd >= 0) {
        ::unlink(port.servicePath.c_str());
        ::close(port.listenFd);
        port.listenFd = -1;
    }
    if (port.lockFd >= 0) {
        ::close(port.lockFd);
        port.lockFd = -1;
    }
    if (!port.service.empty()) {
        auto it = s.services.find(port.service);
        if (it != s.services.end() && it->second.lock().get() == &port) {
            s.services.erase(it);
        }
    }
    WakeIo();
}

void ForgetAllInChildL() {
    State& s = St();
    if (s.wakeFd >= 0) {
        ::close(s.wakeFd);
        s.wakeFd = -1;
    }
    s.ioStarted = false;
    ++s.generation;
    for (auto& [name, e] : s.names) {
        if (!e.recv) {
            continue;
        }
        Port& port = *e.recv;
        port.dead = true;
        for (auto& msg : port.queue) {
            for (Carried& c : msg->descs) {
                if (c.region.fd >= 0) {
                    ::close(c.region.fd);
                }
            }
        }
        port.queue.clear();
        port.conns.clear();
        port.wires.clear();
        // The parent's service stays bound and locked: only our copies go.
        for (int* fd : {&port.listenFd, &port.lockFd, &port.readyFd, &port.markFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    s.names.clear();
    s.linkNames.clear();
    s.givenAway.clear();
    s.services.clear();
    s.links.clear();
    s.wirePorts.clear();
}

mach_msg_return_t SendOverLinkL(std::unique_lock<std::mutex>* lock,
                                const std::shared_ptr<Link>& link, std::unique_ptr<Message> msg,
                                int64_t deadline) {
    if (link->dead) {
        DestroyMessageL(std::move(msg));
        return MACH_SEND_INVALID_DEST;
    }
    size_t wanted = msg->reply ? 1 : 0;
    for (const Carried& c : msg->descs) {
        wanted += (c.right && !c.right->Dead()) || c.region.fd >= 0 ? 1 : 0;
    }
    if (wanted > mach_wire::kMaxFds) {
        DestroyMessageL(std::move(msg));
        return MACH_SEND_TOO_LARGE;
    }
    State& s = St();
    std::vector<int> fds;
    std::vector<int> closeAfter;
    std::vector<std::shared_ptr<Link>> keep{link};
    // The descriptor that carries a right; -1 for a dead one.
    bool fresh = false;  // whether fdFor's socket was made for this message
    auto fdFor = [&](Right& r) -> int {
        fresh = false;
        if (r.link && !MaterializeL(r.link)) {
            ReleaseRightL(std::move(r));
            return -1;
        }
        if (r.Dead()) {
            ReleaseRightL(std::move(r));
            return -1;
        }
        if (r.link) {
            r.link->exclusive = false;  // shared from now on
            keep.push_back(r.link);
            return r.link->fd;
        }
        int pair[2];
        ino_t peerIno = 0;
        if (!NewPairL(pair, &peerIno)) {
            ReleaseRightL(std::move(r));
            return -1;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = pair[0];
        conn->sendOnce = r.kind == Right::kSendOnce;
        conn->peerIno = peerIno;
        conn->port = r.port;
        // A send right in flight counts as a sender; from now on its socket does.
        if (!AddConnL(*r.port, conn)) {
            ::close(pair[1]);
            ReleaseRightL(std::move(r));
            return -1;
        }
        s.givenAway[conn->peerIno] = conn;
        if (conn->sendOnce) {
            StartIoL();  // as for any socket: the thread exists from the first
        } else {
            WatchPortL(r.port);  // its hang-up is watched there
        }
        closeAfter.push_back(pair[1]);
        fresh = true;
        return pair[1];
    };

    FrameHead head{mach_wire::kMagic, mach_msg_size_t(msg->bytes.size()), mach_wire::kNoReply,
                   link->via ? link->token : 0};
    std::vector<uint8_t>& bytes = msg->bytes;
    mach_msg_header_t h = Load<mach_msg_header_t>(bytes.data());
    h.msgh_remote_port = MACH_PORT_NULL;
    h.msgh_local_port = MACH_PORT_NULL;
    h.msgh_voucher_port = MACH_PORT_NULL;
    Store(bytes.data(), h);
    // A send-once reply to a port of ours rides back on this socket when
    // it is a send link's: no socket of its own to make, pass and close.
    std::shared_ptr<Port> lentFor;
    uint32_t lentToken = 0;
    if (msg->reply && msg->reply->kind == Right::kSendOnce && msg->reply->port &&
        !msg->reply->port->dead && link->exclusive && !link->sendOnce && !link->via) {
        if (!link->wire) {
            StartIoL();  // as for any socket: the thread exists from the first
            link->wire = std::make_shared<Wire>();
            link->wire->fd = link->fd;
            link->wire->link = link;
            SetPassCred(link->fd);
        }
        Wire& wire = *link->wire;
        do {
            lentToken = ++wire.nextToken;
        } while (lentToken == 0 || wire.lent.count(lentToken) != 0);
        lentFor = msg->reply->port;
        wire.lent[lentToken] = lentFor;
        auto& wires = lentFor->wires;
        if (std::find(wires.begin(), wires.end(), link->wire) == wires.end()) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = wire.fd;
            if (::epoll_ctl(lentFor->readyFd, EPOLL_CTL_ADD, wire.fd, &ev) == 0) {
                wires.push_back(link->wire);
                std::erase_if(wire.ports, [](const std::weak_ptr<Port>& w) { return w.expired(); });
                wire.ports.push_back(lentFor);
            }
        }
        if (std::find(wires.begin(), wires.end(), link->wire) == wires.end()) {
            wire.lent.erase(lentToken);  // no receiver could read the answer
            lentFor.reset();
            lentToken = 0;
        } else {
            msg->reply.reset();  // the token stands for it now
            head.replyKind = mach_wire::kReplyLent;
            head.token = lentToken;
        }
    }
    if (msg->reply) {
        const bool once = msg->reply->kind == Right::kSendOnce;
        const int fd = fdFor(*msg->reply);
        msg->reply.reset();
        if (fd >= 0) {
            fds.push_back(fd);
            head.replyKind = once ? mach_wire::kReplySendOnce : mach_wire::kReplySend;
        }
    }
    size_t at = sizeof(mach_msg_base_t);
    for (Carried& c : msg->descs) {
        if (c.type == MACH_MSG_PORT_DESCRIPTOR) {
            auto d = Load<mach_msg_port_descriptor_t>(bytes.data() + at);
            d.name = mach_wire::kNameNone;
            if (c.right) {
                const bool once = c.right->kind == Right::kSendOnce;
                d.disposition = once ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
                const int fd = fdFor(*c.right);
                c.right.reset();
                d.name = fd < 0  ? mach_wire::kNameDead
                         : fresh ? mach_wire::kNameCarriedFresh
                                 : mach_wire::kNameCarried;
                if (fd >= 0) {
                    fds.push_back(fd);
                }
            }
            Store(bytes.data() + at, d);
            at += sizeof(mach_msg_port_descriptor_t);
        } else {
            auto d = Load<mach_msg_ool_descriptor_t>(bytes.data() + at);
            d.address = nullptr;
            d.type = MACH_MSG_OOL_DESCRIPTOR;
            if (c.region.fd >= 0) {
                fds.push_back(c.region.fd);
                closeAfter.push_back(c.region.fd);
                c.region.fd = -1;
            } else {
                d.size = 0;
            }
            Store(bytes.data() + at, d);
            at += sizeof(mach_msg_ool_descriptor_t);
        }
    }

    iovec iov[2] = {{&head, sizeof head}, {bytes.data(), bytes.size()}};
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(int) * mach_wire::kMaxFds) + CMSG_SPACE(sizeof(ucred))];
    std::memset(control, 0, sizeof control);
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    mh.msg_control = control;
    mh.msg_controllen = FillControl(control, fds.data(), fds.size());

    mach_msg_return_t result = MACH_MSG_SUCCESS;
    for (;;) {
        if (::sendmsg(link->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            break;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!lock || deadline == 0) {
                result = MACH_SEND_TIMED_OUT;
                break;
            }
            int wait = -1;
            if (deadline > 0) {
                const int64_t left = deadline - NowMs();
                if (left <= 0) {
                    result = MACH_SEND_TIMED_OUT;
                    break;
                }
                wait = int(std::min<int64_t>(left, 1000));
            }
            lock->unlock();
            pollfd p{link->fd, POLLOUT, 0};
            ::poll(&p, 1, wait < 0 ? 1000 : wait);
            lock->lock();
            if (link->dead) {
                result = MACH_SEND_INVALID_DEST;
                break;
            }
            continue;
        }
        if (err == EMSGSIZE) {
            result = MACH_SEND_TOO_LARGE;
        } else if (err == ETOOMANYREFS || err == ENOBUFS || err == ENOMEM) {
            result = MACH_SEND_NO_BUFFER;
        } else {
            LinkDiedL(link);
            result = MACH_SEND_INVALID_DEST;
        }
        break;
    }
    // Sent or not, our copies go: a right that did not arrive is destroyed,
    // and its owner sees the hang-up.
    for (int fd : closeAfter) {
        ::close(fd);
    }
    if (result == MACH_MSG_SUCCESS && link->via) {
        link->spent = true;
    }
    if (result != MACH_MSG_SUCCESS && lentFor) {
        link->wire->lent.erase(lentToken);
        NotifySendOnceL(*lentFor);
    }
    return result;
}

// The port this process checked in under name, while it lives; the
// state's lock is held.
std::shared_ptr<Port> LiveServiceL(const std::string& name) {
    auto it = St().services.find(name);
    if (it == St().services.end()) {
        return nullptr;
    }
    auto port = it->second.lock();
    return port && !port->dead ? port : nullptr;
}

}  // namespace mach_impl

using namespace mach_impl;

kern_return_t bootstrap_check_in(mach_port_t /*bp*/, const char* service_name, mach_port_t* sp) {
    if (!ValidServiceName(service_name) || !sp) {
        return KERN_INVALID_ARGUMENT;
    }
    const std::string name = service_name;
    std::lock_guard<std::mutex> lock(St().mu);
    if (LiveServiceL(name)) {
        return BOOTSTRAP_SERVICE_ACTIVE;
    }
    if (!simmac::MakeRunDir("mach")) {
        return BOOTSTRAP_NOT_PRIVILEGED;
    }
    const std::string dir = simmac::RunPath("mach");
    const std::string file = ServiceFile(name);
    const int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return BOOTSTRAP_NOT_PRIVILEGED;
    }
    // The lock lives as long as the receive right; the kernel drops it
    // with a dead owner, whose name is then free again.
    const int lockFd =
        ::openat(dirFd, (file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        ::close(dirFd);
        return BOOTSTRAP_NOT_PRIVILEGED;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        ::close(dirFd);
        return BOOTSTRAP_SERVICE_ACTIVE;
    }
    ::unlinkat(dirFd, file.c_str(), 0);
    sockaddr_un addr;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool ok = fd >= 0 && SocketAddress(dir, dirFd, file, &addr) &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(fd, 128) == 0;
    if (ok) {
        // Any user's process may look a service up, as launchd lets it.
        ::fchmodat(dirFd, file.c_str(), 0666, 0);
    }
    ::close(dirFd);
    if (!ok) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::close(lockFd);
        return BOOTSTRAP_NOT_PRIVILEGED;
    }
    SetPassCred(fd);
    mach_port_name_t portName;
    std::shared_ptr<Port> port = NewPortL(&portName);
    if (!port) {
        ::unlink((dir + "/" + file).c_str());
        ::close(fd);
        ::close(lockFd);
        return BOOTSTRAP_NO_MEMORY;
    }
    port->listenFd = fd;
    port->lockFd = lockFd;
    port->service = name;
    port->servicePath = dir + "/" + file;
    St().services[name] = port;
    WatchPortL(port);
    *sp = portName;
    return BOOTSTRAP_SUCCESS;
}

kern_return_t bootstrap_look_up(mach_port_t /*bp*/, const char* service_name, mach_port_t* sp) {
    if (!ValidServiceName(service_name) || !sp) {
        return KERN_INVALID_ARGUMENT;
    }
    const std::string name = service_name;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        if (auto port = LiveServiceL(name)) {
            Entry& e = St().names[port->name];
            ++port->mscount;
            if (e.sendRefs++ == 0) {
                ++port->senders;
            }
            *sp = port->name;
            return BOOTSTRAP_SUCCESS;
        }
    }
    const std::string dir = simmac::RunPath("mach");
    const std::string file = ServiceFile(name);
    const int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return BOOTSTRAP_UNKNOWN_SERVICE;
    }
    sockaddr_un addr;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = fd >= 0 && SocketAddress(dir, dirFd, file, &addr);
    // A full backlog (an owner that stopped accepting) is waited on for a
    // while, not for ever.
    for (int tries = 0; ok; ++tries) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            break;
        }
        ok = (errno == EAGAIN || errno == EINTR) && tries < 200;
        if (ok) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::close(dirFd);
    if (!ok) {
        if (fd >= 0) {
            ::close(fd);
        }
        return BOOTSTRAP_UNKNOWN_SERVICE;
    }
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->ino = InodeOf(fd);
    link->exclusive = true;
    std::lock_guard<std::mutex> lock(St().mu);
    link->generation = St().generation;
    Right right;
    right.link = link;
    AdoptL(right);
    *sp = CopyOutL(std::move(right));
    return BOOTSTRAP_SUCCESS;
}

namespace mach_wire {

bool FeedFrame(mach_port_t port, const uint8_t* data, size_t size, const int* fds, size_t nfds,
               pid_t pid, uid_t uid, gid_t gid) {
    std::vector<int> owned(fds, fds + nfds);
    const ucred cred{pid, uid, gid};
    std::unique_ptr<Message> msg = DecodeFrame(data, size, owned, cred, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(St().mu);
    auto it = St().names.find(port);
    if (!msg) {
        return false;
    }
    AdoptMessageL(*msg);
    if (it == St().names.end() || !it->second.recv) {
        DestroyMessageL(std::move(msg));
        return false;
    }
    EnqueueL(it->second.recv, std::move(msg));
    return true;
}

std::string ServicePath(const char* name) {
    return simmac::RunPath("mach") + "/" + ServiceFile(name ? name : "");
}

}  // namespace mach_wire

}  // namespace plat
