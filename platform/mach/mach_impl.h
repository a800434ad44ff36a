// The inside of the Mach stand-in, shared by its in-process core
// (mach.cpp) and its socket transport (mach_wire.cpp). Everything here is
// guarded by State::mu; functions ending in L expect it held.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mach/mach.h"

namespace plat::mach_impl {

// Unaligned reads and writes of frame and message fields.
template <typename T>
T Load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void Store(uint8_t* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
}

struct Port;
struct Link;
struct Conn;
struct Wire;

// A right in flight or held for a notification. Neither target: a dead right.
struct Right {
    enum Kind : uint8_t { kSend, kSendOnce };
    Kind kind = kSend;
    std::shared_ptr<Port> port;
    std::shared_ptr<Link> link;
    bool Dead() const;
};

// An out-of-line region on its way: a sealed memfd of `size` bytes.
struct Region {
    int fd = -1;
    uint64_t size = 0;
};

// What one descriptor carries besides its bytes.
struct Carried {
    uint32_t type = MACH_MSG_PORT_DESCRIPTOR;
    std::optional<Right> right;  // port descriptor; nullopt: MACH_PORT_NULL
    Region region;               // out-of-line descriptor
};

struct Message {
    std::vector<uint8_t> bytes;  // header and body as sent
    mach_msg_type_name_t destType = MACH_MSG_TYPE_PORT_SEND;
    std::optional<Right> reply;
    std::vector<Carried> descs;  // in the order of the descriptors
    audit_token_t audit{};
    security_token_t sender{};
};

// A send or send-once right this process holds for another process's port:
// our copy of a connected socket whose other end feeds that port. A lent
// right (via set) rides on the socket of a connection of ours instead: it
// sends on via->fd with its token and never closes that descriptor.
struct Link {
    int fd = -1;
    bool sendOnce = false;
    ino_t ino = 0;
    bool dead = false;
    bool watched = false;  // polled for the hang-up (wanted by a dead-name request)
    mach_port_name_t name = MACH_PORT_NULL;  // its name here, once it has one
    // Set once this send link has lent a reply right: the socket is the
    // wire's from then on, and may outlive the link for the answers.
    std::shared_ptr<Wire> wire;
    // Only we hold the socket (a look-up's, never passed on): answers on it
    // can only be for us, so it may lend.
    bool exclusive = false;
    std::shared_ptr<Conn> via;
    uint32_t token = 0;
    bool spent = false;       // a lent right that delivered
    uint64_t generation = 0;  // of the task that made it: a forked child says nothing
    ~Link();
};

// A sender's start time, with a pidfd of that process that keeps it valid
// while the process lives (its pid cannot be another's meanwhile).
struct StartCache {
    pid_t pid = 0;
    int pidFd = -1;
    unsigned start = 0;
    StartCache() = default;
    StartCache(const StartCache&) = delete;
    StartCache& operator=(const StartCache&) = delete;
    ~StartCache();
};

// Our end of a socket whose other ends, held by other processes, are send
// (or one send-once) rights to a local port.
struct Conn {
    int fd = -1;
    bool sendOnce = false;
    bool used = false;  // a send-once right that delivered or came home
    ino_t peerIno = 0;
    // Held (without State::mu) from reading a frame to queuing it, so that
    // two readers keep one sender's order.
    std::mutex readMu;
    StartCache sender;  // under readMu
    std::weak_ptr<Port> port;
    // Rights lent to us on this socket; they move to sockets of their own
    // before it closes.
    std::vector<std::weak_ptr<Link>> lentHere;
    ~Conn();
};

// A send link's socket once it has lent reply rights: the answers and the
// word on lent rights come back on it, read by the receivers of the ports
// it lent for (it sits in their readyFd sets until it closes).
struct Wire {
    int fd = -1;
    std::mutex readMu;  // held without State::mu from reading a frame to queuing it
    StartCache sender;  // under readMu
    std::unordered_map<uint32_t, std::weak_ptr<Port>> lent;
    uint32_t nextToken = 0;
    bool linkGone = false;  // shut for sending: open only for the answers still owed
    bool closed = false;    // shut both ways: leaves each set it is in
    std::weak_ptr<Link> link;
    std::vector<std::weak_ptr<Port>> ports;  // whose readyFd sets it is in
    ~Wire();
};

struct Port {
    mach_port_name_t name = MACH_PORT_NULL;
    bool dead = false;
    std::deque<std::unique_ptr<Message>> queue;
    uint32_t qlimit = MACH_PORT_QLIMIT_DEFAULT;
    mach_port_context_t context = 0;
    mach_port_seqno_t seqno = 0;
    mach_port_mscount_t mscount = 0;
    // Send rights alive: this task's name (one), each one in flight, each
    // connection from another process.
    uint32_t senders = 0;
    std::optional<Right> noSenders;
    mach_port_mscount_t noSendersSync = 0;
    // An epoll set of markFd (an eventfd readable while messages are
    // queued) and the sockets of conns: a receiver waits on it and reads the
    // sockets itself.
    int readyFd = -1;
    int markFd = -1;
    uint32_t waiters = 0;  // threads waiting on readyFd; the last closes it once dead
    uint32_t pumping = 0;  // receivers reading sockets, which mark for themselves
    bool marked = false;   // markFd is readable
    std::condition_variable rcv;
    std::condition_variable snd;
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<std::shared_ptr<Wire>> wires;  // lent on for this port, in readyFd
    std::set<mach_port_name_t> sendOnceNames;
    // A bootstrap service's socket, its lock and its name.
    int listenFd = -1;
    int64_t listenPausedUntil = 0;  // steady ms: out of descriptors, accept later
    int lockFd = -1;
    std::string service;
    std::string servicePath;
};

struct Entry {
    std::shared_ptr<Port> recv;  // receive right: recv->name is this name
    uint32_t sendRefs = 0;       // send rights to recv's port or to link
    std::shared_ptr<Link> link;
    std::shared_ptr<Port> soPort;  // a send-once right to a local port
    bool sendOnce = false;
    uint32_t deadRefs = 0;
    std::optional<Right> deadRequest;
    bool Empty() const { return !recv && sendRefs == 0 && !sendOnce && deadRefs == 0; }
};

struct State {
    std::mutex mu;
    std::mutex startMu;  // the last send-once sender's start time; its holder takes no mu
    std::unordered_map<mach_port_name_t, Entry> names;
    mach_port_name_t next = 0x1003;
    std::unordered_map<ino_t, mach_port_name_t> linkNames;  // send links by inode
    std::unordered_map<ino_t, std::weak_ptr<Conn>> givenAway;
    std::unordered_map<std::string, std::weak_ptr<Port>> services;
    std::vector<std::weak_ptr<Link>> links;      // watched for hang-up
    std::vector<std::weak_ptr<Port>> wirePorts;  // ports with sockets
    int wakeFd = -1;
    bool ioStarted = false;
    uint64_t generation = 0;  // counts forks: a child starts with no rights
    // Large regions received and still mapped, by address: the memfd each
    // came in, kept so that one passed on unchanged needs no copy.
    struct Mapped {
        int fd = -1;
        uint64_t size = 0;
        ino_t ino = 0;
    };
    std::map<uintptr_t, Mapped> mapped;
};
State& St();

// Core (mach.cpp).
mach_port_name_t NewNameL();
void EnqueueL(const std::shared_ptr<Port>& port, std::unique_ptr<Message> msg);
void DestroyMessageL(std::unique_ptr<Message> msg);
void ReleaseRightL(Right right);
void MakeDeadL(mach_port_name_t name);
// A name in this task for the right (MACH_PORT_DEAD for a dead one).
mach_port_name_t CopyOutL(Right right);
void CheckNoSendersL(Port& port);
void NotifySendOnceL(Port& port);
std::shared_ptr<Port> NewPortL(mach_port_name_t* name);
void DestroyPortL(const std::shared_ptr<Port>& port);
audit_token_t SelfAudit();
// A sealed memfd holding a copy of `size` bytes at `data`; fd -1 on failure.
Region MakeRegion(const void* data, uint64_t size);
// The memfd a region at `data` came in, when it is still mapped there and
// unchanged (fd -1 otherwise): passed on as it is.
Region ForwardRegion(const void* data, uint64_t size);
// Regions of this size or more are kept for passing on.
inline constexpr uint64_t kForwardMin = 256 * 1024;
unsigned StartTimeOf(pid_t pid);
// getpid(), kept across calls and renewed in a forked child.
pid_t SelfPid();

// Transport (mach_wire.cpp).
void WakeIo();
void WatchPortL(const std::shared_ptr<Port>& port);
// Links are watched for their hang-up only once a dead-name request wants
// it; a send on an unwatched dead link still fails with INVALID_DEST.
void WatchLinkL(const std::shared_ptr<Link>& link);
// Sends `msg` over `link`, consuming it either way. With a lock it may wait
// (released meanwhile) until `deadline` (steady ms; < 0: for ever); without
// one it never waits.
mach_msg_return_t SendOverLinkL(std::unique_lock<std::mutex>* lock,
                                const std::shared_ptr<Link>& link, std::unique_ptr<Message> msg,
                                int64_t deadline);
int64_t NowMs();
void DeliverL(Right dest, std::unique_ptr<Message> msg);
// Replaces each freshly received link by the local port or the link we
// already name for the same socket.
void AdoptL(Right& right);
void ClosePortSocketsL(Port& port);
// Adds a connection to the port and to its readyFd set.
// False (the conn left out) when its socket cannot join the set.
bool AddConnL(Port& port, const std::shared_ptr<Conn>& conn);
// Waits on the port's readyFd until `deadline` (steady ms; < 0: for ever),
// the lock released meanwhile, and reads the sockets found readable.
void PumpPortL(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Port>& port,
               int64_t deadline);
// Closes readyFd and markFd unless a thread still waits on them.
void CloseReadyL(Port& port);
// The other end of the link is gone: its name becomes a dead name.
void LinkDiedL(const std::shared_ptr<Link>& link);
// In a forked child: forgets every right without a word to any peer (the
// parent keeps them all), as a child task starts with an empty name table.
void ForgetAllInChildL();

}  // namespace plat::mach_impl
