/*
 * Both centres keep a list of observers under a mutex, copy out those that match a notification,
 * and deliver to the copies after the lock is released. The local centre does this directly in the
 * post call. The distributed one writes the notification as JSON and sends it as a datagram to the
 * socket files in the notify folder; in a receiving process a dispatch source wakes drain, which
 * decodes it and does the matching there. Posting needs no socket of its own in the folder, while
 * observing binds one named after the process id.
 */
#include "appkit/ns_notification_center.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat {

namespace {

// An observer's block, shared with deliveries already queued so that a
// removal stops those too.
struct Entry {
    // Read just before the block is called. Clearing it turns deliveries still waiting on a queue
    // into no-ops, but does not interrupt a block that is already running.
    std::atomic<bool> active{true};
    NSNotificationBlock block;
};

// Shared by both centres: the local one filters by `object`, the distributed one by `senderName`.
// There nullopt accepts any sender, whereas an empty string accepts just notifications without
// one. Copies share the same entry, so a removal reaches them as well.
struct Observer {
    NSObserverToken token;
    std::string name;
    const void* object;
    std::optional<std::string> senderName;
    dispatch_queue_t queue;
    std::shared_ptr<Entry> entry;
};

// With neither a queue nor a fallback the block runs before this returns. Otherwise the closure
// takes its own copies of the notification and the entry, because the caller's may be gone when it
// runs.
void Deliver(const Observer& o, const NSNotification& n, dispatch_queue_t fallback) {
    std::shared_ptr<Entry> entry = o.entry;
    dispatch_queue_t queue = o.queue ? o.queue : fallback;
    if (!queue) {
        if (entry->active) {
            entry->block(n);
        }
        return;
    }
    dispatch_async(queue, [entry, n] {
        if (entry->active) {
            entry->block(n);
        }
    });
}

// The largest datagram sent or taken.
constexpr size_t kMaxMessage = 64 * 1024;

// The `object` pointer is left out, as an address means nothing in another process.
std::string Encode(const NSNotification& n) {
    json::Value doc = json::Value::Object();
    doc.Set("name", json::Value::String(n.name));
    doc.Set("sender", json::Value::String(n.senderName));
    json::Value info = json::Value::Object();
    for (const auto& [k, v] : n.userInfo) {
        info.Set(k, json::Value::String(v));
    }
    doc.Set("userInfo", std::move(info));
    return json::Write(doc, 0);
}

std::optional<NSNotification> Decode(std::string_view text) {
    std::string error;
    auto doc = json::Parse(text, &error);
    if (!doc || !doc->IsObject()) {
        return std::nullopt;
    }
    const json::Value* name = doc->Find("name");
    const json::Value* sender = doc->Find("sender");
    const json::Value* info = doc->Find("userInfo");
    // All three members must be present, even an empty sender, which Encode does write. One
    // user-info value that is not a string rejects the whole message.
    if (!name || !name->IsString() || !sender || !sender->IsString() || !info ||
        !info->IsObject()) {
        return std::nullopt;
    }
    NSNotification n;
    n.name = name->AsString();
    n.senderName = sender->AsString();
    for (size_t i = 0; i < info->keys().size(); ++i) {
        if (!info->ValueAt(i).IsString()) {
            return std::nullopt;
        }
        n.userInfo[info->keys()[i]] = info->ValueAt(i).AsString();
    }
    return n;
}

// The address of dir/file, through the folder's descriptor when the path
// is too long for sun_path.
bool Address(const std::string& dir, int dirFd, const std::string& file, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::string path = dir + "/" + file;
    // The short form goes through the open folder, for example "/proc/self/fd/7/4321.sock", so
    // `dirFd` has to stay open until the address has been used in bind or sendto. Requiring the
    // path to be shorter than sun_path leaves room for a closing zero byte, which the memset above
    // has already put there.
    if (path.size() >= sizeof addr->sun_path) {
        path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + file;
    }
    if (path.size() >= sizeof addr->sun_path) {
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

std::string NotifyDir() {
    return simmac::RunPath("notify");
}

// A socket file is "<pid>.sock".
bool SocketFileName(const char* name, pid_t* pid) {
    // strtol leaves `end` at the first character after the digits, and the rest must be exactly
    // ".sock". "4321.sock" gives 4321, while "0.sock", "x.sock" and "4321.sock.old" are refused,
    // as are the folder entries "." and "..".
    char* end = nullptr;
    long n = std::strtol(name, &end, 10);
    if (end == name || n <= 0 || std::strcmp(end, ".sock") != 0) {
        return false;
    }
    *pid = pid_t(n);
    return true;
}

}  // namespace

// ---- NSNotificationCenter

struct NSNotificationCenter::State {
    // Guards the list and the token counter. It is not recursive, so blocks must not be run while
    // it is held.
    std::mutex mu;
    std::vector<Observer> observers;
    NSObserverToken next = 1;
};

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
    // Never deleted, so the centre can still be used while static objects are being destroyed at
    // exit.
    static auto* center = new NSNotificationCenter;
    return *center;
}

NSNotificationCenter::NSNotificationCenter() : m_state(std::make_shared<State>()) {}

NSNotificationCenter::~NSNotificationCenter() {
    std::lock_guard lock(m_state->mu);
    // Deliveries already queued hold their entries themselves and would outlive the list, so they
    // are switched off here.
    for (Observer& o : m_state->observers) {
        o.entry->active = false;
    }
}

NSObserverToken NSNotificationCenter::addObserverForName(std::string_view name, const void* object,
                                                         dispatch_queue_t queue,
                                                         NSNotificationBlock block) {
    auto entry = std::make_shared<Entry>();
    entry->block = std::move(block);
    std::lock_guard lock(m_state->mu);
    NSObserverToken token = m_state->next++;
    m_state->observers.push_back({token, std::string(name), object, std::nullopt, queue, entry});
    return token;
}

void NSNotificationCenter::removeObserver(NSObserverToken token) {
    std::lock_guard lock(m_state->mu);
    auto& all = m_state->observers;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->token == token) {
            // Erasing alone would not be enough, since copies taken by a post under way still
            // share the entry.
            it->entry->active = false;
            all.erase(it);
            return;
        }
    }
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
    std::vector<Observer> matching;
    {
        std::lock_guard lock(m_state->mu);
        for (const Observer& o : m_state->observers) {
            if ((o.name.empty() || o.name == notification.name) &&
                (!o.object || o.object == notification.object)) {
                matching.push_back(o);
            }
        }
    }
    // Outside the lock: a block may add or remove observers.
    for (const Observer& o : matching) {
        Deliver(o, notification, nullptr);
    }
}

void NSNotificationCenter::postNotificationName(std::string_view name, const void* object,
                                                std::map<std::string, std::string> userInfo) {
    NSNotification n;
    n.name = std::string(name);
    n.object = object;
    n.userInfo = std::move(userInfo);
    postNotification(n);
}

// ---- NSDistributedNotificationCenter

struct NSDistributedNotificationCenter::State {
    // Also guards the socket fields below, which change together; an `fd` of -1 means that no
    // socket is bound.
    std::mutex mu;
    std::vector<Observer> observers;
    NSObserverToken next = 1;
    std::atomic<uint64_t> received{0};
    // This process's socket, bound in `dir` while observers exist.
    int fd = -1;
    std::string dir;
    std::string file;
    dispatch_queue_t readQueue = nullptr;
    dispatch_source_t source = nullptr;
};

namespace {

std::mutex& BoundMutex() {
    // Allocated and never freed, like the path below, so that both still exist when the exit
    // handler runs.
    static auto* m = new std::mutex;
    return *m;
}

// The socket path to unlink at exit.
std::string& BoundPath() {
    static auto* p = new std::string;
    return *p;
}

// Runs on a normal exit. A process that is killed leaves its socket file behind, and a later post
// from another process clears it away.
void UnlinkAtExit() {
    std::lock_guard lock(BoundMutex());
    if (!BoundPath().empty()) {
        ::unlink(BoundPath().c_str());
    }
}

}  // namespace

NSDistributedNotificationCenter& NSDistributedNotificationCenter::defaultCenter() {
    static auto* center = new NSDistributedNotificationCenter;
    return *center;
}

NSDistributedNotificationCenter::NSDistributedNotificationCenter()
    : m_state(std::make_shared<State>()) {
    // A null attribute makes the queue serial, so two runs of drain do not overlap.
    m_state->readQueue = dispatch_queue_create("appkit.distributed-notifications", nullptr);
    std::atexit(UnlinkAtExit);
}

NSDistributedNotificationCenter::~NSDistributedNotificationCenter() = default;

NSObserverToken NSDistributedNotificationCenter::addObserverForName(
    std::string_view name, std::optional<std::string> senderName, dispatch_queue_t queue,
    NSNotificationBlock block) {
    auto entry = std::make_shared<Entry>();
    entry->block = std::move(block);
    std::lock_guard lock(m_state->mu);
    std::string dir = NotifyDir();
    // Observers added before the switch stay in the list and from then on hear the new machine's
    // notifications.
    if (m_state->fd >= 0 && m_state->dir != dir) {
        // The machine changed (tests switch SIMMAC_ROOT): listen on the new one.
        dispatch_source_cancel(m_state->source);
        dispatch_release(m_state->source);
        m_state->source = nullptr;
        ::close(m_state->fd);
        m_state->fd = -1;
        ::unlink((m_state->dir + "/" + m_state->file).c_str());
    }
    // The observer is registered below whether or not a socket could be opened. As `fd` then stays
    // -1, the next call tries again.
    if (m_state->fd < 0 && simmac::MakeRunDir("notify")) {
        int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        std::string file = std::to_string(::getpid()) + ".sock";
        sockaddr_un addr;
        if (dirFd >= 0 && fd >= 0 && Address(dir, dirFd, file, &addr)) {
            // A file of an earlier process with this id is stale.
            ::unlinkat(dirFd, file.c_str(), 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                m_state->fd = fd;
                m_state->dir = dir;
                m_state->file = file;
                // The state owns the descriptor now; clearing the local copy keeps the cleanup
                // below from closing it.
                fd = -1;
                {
                    std::lock_guard bound(BoundMutex());
                    BoundPath() = dir + "/" + file;
                }
                m_state->source = dispatch_source_create(
                    DISPATCH_SOURCE_TYPE_READ, uintptr_t(m_state->fd), 0, m_state->readQueue);
                // The state holds the source and the source holds its handler, so a strong pointer
                // here would keep the state alive in a cycle.
                std::weak_ptr<State> weak = m_state;
                dispatch_source_set_event_handler(m_state->source, [weak] {
                    if (auto s = weak.lock()) {
                        drain(s);
                    }
                });
                // A dispatch source is created suspended and reports nothing until it is resumed.
                dispatch_resume(m_state->source);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (dirFd >= 0) {
            ::close(dirFd);
        }
    }
    // Tokens are counted separately from the local centre's, so both may give out the same number;
    // a token is valid just for the centre it came from.
    NSObserverToken token = m_state->next++;
    m_state->observers.push_back(
        {token, std::string(name), nullptr, std::move(senderName), queue, entry});
    return token;
}

void NSDistributedNotificationCenter::removeObserver(NSObserverToken token) {
    std::lock_guard lock(m_state->mu);
    auto& all = m_state->observers;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->token == token) {
            it->entry->active = false;
            all.erase(it);
            return;
        }
    }
}

void NSDistributedNotificationCenter::drain(const std::shared_ptr<State>& state) {
    // The spare byte reveals oversized datagrams, because recv cuts them to the buffer without an
    // error. A result of 65537 means that the message was longer than the 65536 allowed.
    std::vector<char> buf(kMaxMessage + 1);
    for (;;) {
        int fd;
        {
            std::lock_guard lock(state->mu);
            // Read again on every turn, since addObserverForName may close or replace the socket
            // between two datagrams.
            fd = state->fd;
        }
        if (fd < 0) {
            return;
        }
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Usually this is the queue having run empty, which ends the loop until the source fires
        // again.
        if (n < 0) {
            return;
        }
        if (size_t(n) > kMaxMessage) {
            continue;  // cut short: not ours
        }
        std::optional<NSNotification> note = Decode(std::string_view(buf.data(), size_t(n)));
        if (!note) {
            continue;
        }
        std::vector<Observer> matching;
        {
            std::lock_guard lock(state->mu);
            for (const Observer& o : state->observers) {
                if ((o.name.empty() || o.name == note->name) &&
                    (!o.senderName || *o.senderName == note->senderName)) {
                    matching.push_back(o);
                }
            }
        }
        for (const Observer& o : matching) {
            // With the main queue as fallback, blocks are always queued here and do not run on the
            // reading queue's own call.
            Deliver(o, *note, dispatch_get_main_queue());
        }
        // Counts decoded notifications, including those that matched no observer. The blocks may
        // not have run yet when the number goes up.
        state->received++;
    }
}

bool NSDistributedNotificationCenter::postNotificationName(
    std::string_view name, std::string_view senderName,
    const std::map<std::string, std::string>& userInfo) {
    NSNotification n;
    n.name = std::string(name);
    n.senderName = std::string(senderName);
    n.userInfo = userInfo;
    std::string message = Encode(n);
    if (message.size() > kMaxMessage) {
        return false;
    }
    std::string dir = NotifyDir();
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        // Nobody has observed anything on this machine yet.
        return errno == ENOENT;
    }
    // closedir also closes the descriptor its stream was made from, so the stream gets a
    // duplicate; the original is still needed for long addresses and for removing stale files.
    DIR* d = ::fdopendir(::dup(dirFd));
    if (!d) {
        ::close(dirFd);
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = 0;
        sockaddr_un addr;
        if (fd < 0 || !SocketFileName(e->d_name, &pid) || !Address(dir, dirFd, e->d_name, &addr)) {
            continue;
        }
        ssize_t sent;
        do {
            // MSG_DONTWAIT keeps a receiver with a full queue from holding up the poster and the
            // receivers after it. A failed send does not change the result of the call.
            sent = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (sent < 0 && errno == EINTR);
        // Nobody bound there, and its process is gone: the file is left over.
        if (sent < 0 && errno == ECONNREFUSED && ::kill(pid, 0) != 0 && errno == ESRCH) {
            // Signal 0 only tests whether the process exists, and just ESRCH proves it gone. The
            // names are collected first and removed after the loop, so the folder is not altered
            // while it is being read.
            stale.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    for (const std::string& file : stale) {
        ::unlinkat(dirFd, file.c_str(), 0);
    }
    ::close(dirFd);
    // Checked this late so that the folder's stream and descriptor have been closed on this path
    // too.
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

uint64_t NSDistributedNotificationCenter::receivedCount() const {
    return m_state->received.load();
}

}  // namespace plat
