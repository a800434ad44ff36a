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

// The start time of the sender of a frame read from `conn` (null: fed by
// hand). A connection keeps its last sender's; a send-once one carries one
// message, so the last sender of all of those is kept (most are answers of
// one server). Our own messages need no pidfd.
unsigned SenderStartTime(pid_t pid, Conn* conn) {
    if (pid == SelfPid()) {
        return SelfAudit().val[7];
    }
    if (conn && !conn->sendOnce) {
        return CachedStartTime(conn->sender, pid);
    }
    static std::mutex mu;
    static StartCache* last = new StartCache;  // kept for the process's life
    std::lock_guard<std::mutex> lock(mu);
    return CachedStartTime(*last, pid);
}

void SetPassCred(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// A socket pair for the next right given to another process, made after a
// send rather than before the next one.
void MakeSparePairL() {
    State& s = St();
    if (s.spare[0] >= 0) {
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return;
    }
    SetPassCred(pair[0]);
    s.spare[0] = pair[0];
    s.spare[1] = pair[1];
    s.spareIno = InodeOf(pair[1]);
}

bool TakeSparePairL(int pair[2], ino_t* peerIno) {
    State& s = St();
    MakeSparePairL();
    if (s.spare[0] < 0) {
        return false;
    }
    pair[0] = s.spare[0];
    pair[1] = s.spare[1];
    *peerIno = s.spareIno;
    s.spare[0] = s.spare[1] = -1;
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
// (every descriptor closed) when any byte of it is wrong.
std::unique_ptr<Message> DecodeFrame(const uint8_t* data, size_t size, std::vector<int>& fds,
                                     const ucred& cred, Conn* conn = nullptr) {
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
    if (head.magic != mach_wire::kMagic || head.reserved != 0 ||
        msgSize < sizeof(mach_msg_header_t) || msgSize % 4 != 0 ||
        msgSize > mach_wire::kMaxInline || size != sizeof(FrameHead) + msgSize ||
        head.replyKind > mach_wire::kReplySendOnce) {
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
        uint64_t size;
        ino_t ino;
    };
    std::vector<Plan> plans;
    int replyFd = -1;
    ino_t replyIno = 0;
    if (head.replyKind != mach_wire::kNoReply) {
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
            Plan plan{bytes[at + 11], -1, false, false, 0, 0};
            if (plan.type == MACH_MSG_PORT_DESCRIPTOR) {
                const auto d = Load<mach_msg_port_descriptor_t>(bytes + at);
                if (d.name == mach_wire::kNameCarried) {
                    if (d.disposition != MACH_MSG_TYPE_PORT_SEND &&
                        d.disposition != MACH_MSG_TYPE_PORT_SEND_ONCE) {
                        return fail();
                    }
                    plan.fd = takeFd();
                    plan.once = d.disposition == MACH_MSG_TYPE_PORT_SEND_ONCE;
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
    auto linkFor = [](int fd, bool once, ino_t ino) {
        auto link = std::make_shared<Link>();
        link->fd = fd;
        link->sendOnce = once;
        link->ino = ino;
        return link;
    };
    if (replyFd >= 0) {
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
    t.val[7] = SenderStartTime(cred.pid, conn);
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

// Reads what a connection has; false when it hung up.
bool ReadConn(const std::shared_ptr<Conn>& conn, std::vector<uint8_t>& buf, int rounds = 64) {
    std::lock_guard<std::mutex> reading(conn->readMu);
    for (int round = 0; round < rounds; ++round) {
        alignas(cmsghdr) char
            control[CMSG_SPACE(sizeof(int) * mach_wire::kMaxFds) + CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf.data(), buf.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(conn->fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        std::vector<int> fds;
        bool haveCred = false;
        ucred cred{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    fds.push_back(fd);
                }
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                       c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                haveCred = true;
            }
        }
        if (n == 0 && fds.empty()) {
            // A hang-up reads as 0 bytes; so does an empty packet, dropped.
            pollfd p{conn->fd, 0, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
                return false;
            }
            continue;
        }
        std::unique_ptr<Message> msg;
        if (haveCred && !(mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
            msg = DecodeFrame(buf.data(), size_t(n), fds, cred, conn.get());
        }
        for (int fd : fds) {
            ::close(fd);  // a dropped frame's descriptors
        }
        std::lock_guard<std::mutex> lock(St().mu);
        std::shared_ptr<Port> port = conn->port.lock();
        if (!msg) {
            continue;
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
                        pfds.push_back({conn->fd, 0, 0});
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
                    AddConnL(*port, conn);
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
    if (fd >= 0) {
        ::close(fd);
    }
    if (watched) {
        WakeIo();  // its descriptor leaves the poll set
    }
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

void AddConnL(Port& port, const std::shared_ptr<Conn>& conn) {
    port.conns.push_back(conn);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = conn->fd;
    ::epoll_ctl(port.readyFd, EPOLL_CTL_ADD, conn->fd, &ev);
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
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == markFd) {
            continue;
        }
        auto it = std::find_if(port->conns.begin(), port->conns.end(),
                               [fd](const std::shared_ptr<Conn>& c) { return c->fd == fd; });
        if (it == port->conns.end()) {
            // Not ours any more: level-triggered, it would wake us for ever.
            ::epoll_ctl(readyFd, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        ready.push_back(*it);
    }
    if (ready.empty()) {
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
    lock.lock();
    --port->pumping;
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
    if (link->watched) {
        return;
    }
    link->watched = true;
    StartIoL();
    St().links.push_back(link);
    WakeIo();
}

void AdoptL(Right& right) {
    if (!right.link) {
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
    }
    port.conns.clear();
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
        // The parent's service stays bound and locked: only our copies go.
        for (int* fd : {&port.listenFd, &port.lockFd, &port.readyFd, &port.markFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    for (int& fd : s.spare) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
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
    bool tookPair = false;
    // The descriptor that carries a right; -1 for a dead one.
    auto fdFor = [&](Right& r) -> int {
        if (r.Dead()) {
            ReleaseRightL(std::move(r));
            return -1;
        }
        if (r.link) {
            keep.push_back(r.link);
            return r.link->fd;
        }
        int pair[2];
        ino_t peerIno = 0;
        if (!TakeSparePairL(pair, &peerIno)) {
            ReleaseRightL(std::move(r));
            return -1;
        }
        tookPair = true;
        auto conn = std::make_shared<Conn>();
        conn->fd = pair[0];
        conn->sendOnce = r.kind == Right::kSendOnce;
        conn->peerIno = peerIno;
        conn->port = r.port;
        // A send right in flight counts as a sender; from now on its socket does.
        AddConnL(*r.port, conn);
        s.givenAway[conn->peerIno] = conn;
        if (conn->sendOnce) {
            StartIoL();  // as for any socket: the thread exists from the first
        } else {
            WatchPortL(r.port);  // its hang-up is watched there
        }
        closeAfter.push_back(pair[1]);
        return pair[1];
    };

    FrameHead head{mach_wire::kMagic, mach_msg_size_t(msg->bytes.size()), mach_wire::kNoReply, 0};
    std::vector<uint8_t>& bytes = msg->bytes;
    mach_msg_header_t h = Load<mach_msg_header_t>(bytes.data());
    h.msgh_remote_port = MACH_PORT_NULL;
    h.msgh_local_port = MACH_PORT_NULL;
    h.msgh_voucher_port = MACH_PORT_NULL;
    Store(bytes.data(), h);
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
                d.name = fd >= 0 ? mach_wire::kNameCarried : mach_wire::kNameDead;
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
    size_t controlLen = 0;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (!fds.empty()) {
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        controlLen += CMSG_SPACE(sizeof(int) * fds.size());
        c = reinterpret_cast<cmsghdr*>(control + controlLen);
    }
    // Our own effective ids; the kernel refuses ids that are not ours.
    const ucred cred{SelfPid(), ::geteuid(), ::getegid()};
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof cred);
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
    controlLen += CMSG_SPACE(sizeof cred);
    mh.msg_controllen = controlLen;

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
    if (tookPair) {
        MakeSparePairL();  // while the peer works on the message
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
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && SocketAddress(dir, dirFd, file, &addr) &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(dirFd);
    if (!ok) {
        if (fd >= 0) {
            ::close(fd);
        }
        return BOOTSTRAP_UNKNOWN_SERVICE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->ino = InodeOf(fd);
    std::lock_guard<std::mutex> lock(St().mu);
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
    std::unique_ptr<Message> msg = DecodeFrame(data, size, owned, cred);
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
