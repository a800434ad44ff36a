/*
 * Stands in for the POSIX file calls so that device paths reach disk image files, while other
 * paths and descriptors go on to the host. Opening a device yields the descriptor of a node file,
 * and a table keyed by it holds the image descriptor, window and position that later calls look
 * up. A device write is first counted, then noted in the write cache, then done; a synchronize
 * runs fsync and then drops that image's noted writes. When the armed write budget is exceeded,
 * the noted writes are taken back and the process exits before the new write is done.
 */
#include "dev/dev.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "simmac/privacy.h"

namespace plat {

namespace {

// One open device. The descriptor handed out is that of the node file under
// run/dev (which carries the flock lock and answers a stray host read with 0
// bytes); the image is opened aside.
struct Device {
    // Owned by the entry in g_devices and closed by plat::close; the copies that Find gives out
    // only borrow it.
    int image_fd = -1;
    // The image file's identity: the disk whose cache its writes enter.
    dev_t image_dev = 0;
    ino_t image_ino = 0;
    simmac::DeviceWindow window;
    // The O_ACCMODE part of the open flags. The node descriptor is opened read-only whatever the
    // caller asked for, so ReadWindow and WriteWindow must check this themselves to give EBADF.
    int access = O_RDONLY;
    // Inode of the node file, not of the image; fstat reports it, so disk0 and rdisk0 can differ
    // although they share an image.
    ino_t node_ino = 0;
    // Relative to the window's start. It is kept here because the image is reached with pread and
    // pwrite, which do not move a kernel file offset.
    off_t position = 0;
};

// Guards g_devices. It is never held together with the write cache's mutex: OpenDevice calls
// KnowImage before it takes this one. Keep them apart, or fix one order for both.
std::mutex g_mutex;
std::unordered_map<int, Device> g_devices;

// Writes of at least this many bytes are sent on to the medium at once.
constexpr size_t kStreamedWrite = size_t{1} << 20;

// Copies the entry out under the lock, so the disk transfer that follows runs without holding up
// calls on other descriptors. A change to the copy does not reach the table: read and write look
// the entry up again to store the new position.
bool Find(int fd, Device* out) {
    std::lock_guard lock(g_mutex);
    auto it = g_devices.find(fd);
    if (it == g_devices.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

int Fail(int err) {
    errno = err;
    return -1;
}

// Raised before the bytes are written, so a write whose pwrite then fails has still been counted.
std::atomic<uint64_t> g_writes{0};
std::atomic<uint64_t> g_flushes{0};
// The write count at which the process ends; 0: never.
std::atomic<uint64_t> g_cutAt{0};
// The process that read SIMMAC_POWER_CUT_AFTER_WRITES: a forked child
// reads it afresh.
std::atomic<pid_t> g_environmentRead{0};

// SIMMAC_WRITE_TRACE: where the write count of each synchronize and of the
// process's end is appended.
std::string g_tracePath;

// Opens, appends one line and closes again on each call. The line goes out in a single write on an
// O_APPEND descriptor, so it lands at the file's current end even when a forked child uses the
// same trace. After twelve writes a synchronize gives "sync 12".
void Trace(const char* what) {
    if (g_tracePath.empty()) {
        return;
    }
    const std::string line = std::string(what) + " " + std::to_string(g_writes.load()) + "\n";
    const int fd = ::open(g_tracePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

void TraceEnd() {
    Trace("end");
}

// The drives' write caches, kept while a cut is armed and its mode loses
// unflushed writes: each write not yet flushed, with the bytes it replaced
// and, when the cut may keep it, its own, both in a spool file. At the cut
// the images go back to their last flush and the kept writes are done
// again in their order.
struct CachedWrite {
    // The image is named by identity and not by a descriptor, since the device that made the write
    // may be closed before the cut comes.
    dev_t dev;
    ino_t ino;
    off_t at;  // in the image
    size_t length;
    off_t old;   // in the spool
    off_t data;  // in the spool; -1: lost at the cut
};

// One cache serves all images, with a single spool and one list in write order; flushing and
// taking back pick out an image's entries by device and inode number.
struct WriteCache {
    std::mutex mutex;
    UnflushedLoss mode = UnflushedLoss::kNone;
    std::mt19937_64 draw;
    pid_t owner = 0;  // a forked child starts with an empty cache
    int spool = -1;
    off_t spoolEnd = 0;
    std::vector<CachedWrite> writes;
    // Where each image is, for the cut to reopen it.
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> images;
};

WriteCache& Cache() {
    // Allocated once and never destroyed, so it can still be used by code that runs while the
    // process is exiting.
    static WriteCache* cache = new WriteCache;
    return *cache;
}

// `beside`: the image of the write, whose folder holds the spool.
bool SpoolWrite(WriteCache& c, const std::string& beside, const void* bytes, size_t length,
                off_t* at) {
    // The spool is made at the first write that needs it and unlinked at once: it lives only
    // through its descriptor and leaves no file behind, even after _exit.
    if (c.spool < 0) {
        std::string path = beside + ".cache.XXXXXX";
        c.spool = ::mkstemp(path.data());
        if (c.spool < 0) {
            return false;
        }
        ::unlink(path.c_str());
        c.spoolEnd = 0;
    }
    *at = c.spoolEnd;
    for (size_t done = 0; done < length;) {
        const ssize_t r = ::pwrite(c.spool, static_cast<const char*>(bytes) + done, length - done,
                                   c.spoolEnd + off_t(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += size_t(r);
    }
    // Advanced only after the whole block is in, so a recorded spool offset never points at a
    // partly written block.
    c.spoolEnd += off_t(length);
    return true;
}

// Detects a fork by comparing process ids. The child drops the inherited entries, since taking
// them back would undo its parent's writes, and closes only its own copy of the spool descriptor.
// The loss mode and the state of the random generator stay as inherited. The caller must hold the
// cache's mutex.
void ForgetForeignCache(WriteCache& c) {
    if (c.owner == ::getpid()) {
        return;
    }
    // The parent's cache is the parent's: the spool descriptor is shared.
    if (c.spool >= 0) {
        ::close(c.spool);
    }
    c.spool = -1;
    c.spoolEnd = 0;
    c.writes.clear();
    c.owner = ::getpid();
}

// Notes a write about to reach the image at `at` (absolute): what it
// replaces and, when kept at a cut, its bytes. A write that cannot be noted
// ends the process, as a cut test must not pass on a cache it lost.
void CacheWrite(const Device& d, const void* buffer, size_t length, off_t at) {
    WriteCache& c = Cache();
    // Nothing is spooled without both a losing mode and an armed cut, so ordinary runs pay neither
    // the extra read nor the spool space.
    if (c.mode == UnflushedLoss::kNone || g_cutAt.load() == 0 || length == 0) {
        return;
    }
    std::lock_guard lock(c.mutex);
    ForgetForeignCache(c);
    // Starts as zeros so that the part past the image's end needs no special case. With a
    // 4096-byte image, a write of 1024 bytes at 3584 reads 512 old bytes and leaves 512 zeros to
    // put back.
    std::vector<char> old(length, '\0');
    for (size_t done = 0; done < length;) {
        const ssize_t r = ::pread(d.image_fd, old.data() + done, length - done, at + off_t(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            ::_exit(kPowerCutExitStatus + 1);
        }
        if (r == 0) {
            break;  // past the image's end: zeros
        }
        done += size_t(r);
    }
    CachedWrite w{d.image_dev, d.image_ino, at, length, 0, -1};
    // The fate of a write is settled now, not at the cut, so a lost write need not spool its own
    // bytes. In seeded mode one number is drawn per noted write, and an odd one means lost; the
    // same seed with the same sequence of writes therefore loses the same ones.
    const bool lost = c.mode == UnflushedLoss::kAll || (c.draw() & 1) != 0;
    if (!SpoolWrite(c, d.window.image, old.data(), length, &w.old) ||
        (!lost && !SpoolWrite(c, d.window.image, buffer, length, &w.data))) {
        ::_exit(kPowerCutExitStatus + 1);
    }
    // Appended only once its bytes are in the spool. The list order is what LoseUnflushedWrites
    // relies on.
    c.writes.push_back(w);
}

// A synchronize of a disk: its cached writes are on the medium.
void FlushCache(const Device& d) {
    // Reached only after fsync has succeeded, so a failed synchronize is neither counted nor
    // traced.
    g_flushes.fetch_add(1);
    Trace("sync");
    WriteCache& c = Cache();
    std::lock_guard lock(c.mutex);
    if (c.writes.empty() || c.owner != ::getpid()) {
        return;
    }
    // Matches by image, not by window: synchronizing disk0s2 also settles writes made through
    // disk0 or rdisk0s3 when they share the image file.
    std::erase_if(c.writes, [&](const CachedWrite& w) {
        return w.dev == d.image_dev && w.ino == d.image_ino;
    });
    // The spool is shared by all images, so it can be emptied only when no image has an entry
    // left; otherwise the remaining entries' offsets would point at nothing.
    if (c.writes.empty() && c.spool >= 0) {
        // Nothing left to take back: the spool starts over.
        ::ftruncate(c.spool, 0);
        c.spoolEnd = 0;
    }
}

bool CopyBytes(int from, off_t fromAt, int to, off_t toAt, size_t length) {
    std::vector<char> bytes(std::min<size_t>(length, 1 << 20));
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(bytes.size(), length - done);
        // A short read or write counts as failure. The spool holds each recorded block in full, so
        // a short read there means that the saved bytes are gone.
        if (::pread(from, bytes.data(), n, fromAt + off_t(done)) != ssize_t(n) ||
            ::pwrite(to, bytes.data(), n, toAt + off_t(done)) != ssize_t(n)) {
            return false;
        }
        done += n;
    }
    return true;
}

// The power goes: the writes the drives had not flushed are lost.
void LoseUnflushedWrites() {
    WriteCache& c = Cache();
    std::lock_guard lock(c.mutex);
    if (c.writes.empty() || c.owner != ::getpid()) {
        return;
    }
    // Each image is rebuilt on its own: first back to its last flush, then forward through the
    // writes that are kept.
    for (const auto& [key, path] : c.images) {
        auto mine = [&k = key](const CachedWrite& w) {
            return w.dev == k.first && w.ino == k.second;
        };
        if (std::none_of(c.writes.begin(), c.writes.end(), mine)) {
            continue;
        }
        // Reopened by path because the descriptor that made the writes may already be closed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            ::_exit(kPowerCutExitStatus + 1);
        }
        bool ok = true;
        // Newest first, because each entry saved what the writes before it had left. If A was
        // overwritten by B and then by C, the entries hold A and B; undoing in reverse gives B,
        // then A, while the other order would end with B.
        for (auto w = c.writes.rbegin(); ok && w != c.writes.rend(); ++w) {
            ok = !mine(*w) || CopyBytes(c.spool, w->old, fd, w->at, w->length);
        }
        // Oldest first, so that where kept writes overlap the later one wins. Entries with data at
        // -1 are the lost ones and are passed over; a kept write lands whole even if an earlier
        // one under it was lost.
        for (auto w = c.writes.begin(); ok && w != c.writes.end(); ++w) {
            ok = !mine(*w) || w->data < 0 || CopyBytes(c.spool, w->data, fd, w->at, w->length);
        }
        ::close(fd);
        if (!ok) {
            ::_exit(kPowerCutExitStatus + 1);
        }
    }
}

void ArmFromEnvironment() {
    if (const char* trace = std::getenv("SIMMAC_WRITE_TRACE"); trace != nullptr && *trace != '\0') {
        // The exit handler is registered only the first time. A forked child runs this function
        // again but has inherited the handler, and a second one would append two "end" lines. The
        // cut leaves through _exit, which runs no such handlers.
        const bool first = g_tracePath.empty();
        g_tracePath = trace;
        if (first) {
            std::atexit(&TraceEnd);
        }
    }
    if (const char* loss = std::getenv("SIMMAC_POWER_CUT_LOSES_UNFLUSHED");
        loss != nullptr && *loss != '\0') {
        char* end = nullptr;
        // The end pointer shows whether the whole text was a number: "42" is taken as a seed,
        // while "42x" leaves the mode as it was.
        const unsigned long long seed = std::strtoull(loss, &end, 10);
        if (std::strcmp(loss, "all") == 0) {
            SetUnflushedLoss(UnflushedLoss::kAll);
        } else if (end != nullptr && *end == '\0') {
            SetUnflushedLoss(UnflushedLoss::kSeeded, seed);
        }
    }
    const char* text = std::getenv("SIMMAC_POWER_CUT_AFTER_WRITES");
    // With no budget in the environment the cut is left alone, so one set by ArmPowerCut, or
    // inherited over a fork, stays in force.
    if (text == nullptr || *text == '\0') {
        return;
    }
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end != nullptr && *end == '\0') {
        ArmPowerCut(n);
    }
}

// Counts one write and ends the process when it is one past the budget.
void CountWrite() {
    const pid_t me = ::getpid();
    // The exchange returns the process id stored before, so exactly one caller per process sees a
    // difference and reads the environment. This comes before the count is raised, so that a
    // budget of 3 covers this very write as the first of the three. It also means that a budget in
    // the environment replaces one armed before the first write.
    if (g_environmentRead.exchange(me) != me) {
        ArmFromEnvironment();
    }
    const uint64_t n = g_writes.fetch_add(1) + 1;
    const uint64_t cut = g_cutAt.load();
    // The test is "at or past" rather than "equal", so a thread that draws a later number while
    // the first is still taking writes back also stops here.
    if (cut != 0 && n >= cut) {
        LoseUnflushedWrites();
        ::_exit(kPowerCutExitStatus);
    }
}

// Only raw devices have the whole-block rule. With 512-byte blocks, offset 1024 and count 512
// pass, while offset 100 fails; a block device takes both.
bool Aligned(const Device& d, uint64_t offset, uint64_t count) {
    uint32_t bs = d.window.block_size;
    return !d.window.name.raw || (offset % bs == 0 && count % bs == 0);
}

ssize_t ReadWindow(const Device& d, void* buf, size_t count, off_t offset) {
    if (d.access == O_WRONLY) {
        return Fail(EBADF);
    }
    if (offset < 0 || !Aligned(d, uint64_t(offset), count)) {
        return Fail(EINVAL);
    }
    uint64_t off = uint64_t(offset);
    if (off >= d.window.length || count == 0) {
        return 0;
    }
    // Cuts the read at the window's end. In a window of 8192 bytes, a read of 4096 at 6144 gives
    // 2048, and a read at 8192 has already returned 0 above.
    size_t n = size_t(std::min<uint64_t>(count, d.window.length - off));
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(d.image_fd, static_cast<char*>(buf) + done, n - done,
                            off_t(d.window.offset + off + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            // Bytes already read are reported as a short count and the error is dropped; only a
            // failure before the first byte gives -1.
            return done ? ssize_t(done) : -1;
        }
        if (r == 0) {
            break;
        }
        done += size_t(r);
    }
    return ssize_t(done);
}

ssize_t WriteWindow(const Device& d, const void* buf, size_t count, off_t offset) {
    if (d.access == O_RDONLY) {
        return Fail(EBADF);
    }
    if (offset < 0 || !Aligned(d, uint64_t(offset), count)) {
        return Fail(EINVAL);
    }
    uint64_t off = uint64_t(offset);
    if (count == 0) {
        return 0;
    }
    // Testing the offset first keeps the subtraction from wrapping below zero, and subtracting
    // instead of adding keeps a huge count from overflowing. In a window of 8192 bytes, 2048 bytes
    // at 6144 just fit and 2049 do not.
    if (off > d.window.length || count > d.window.length - off) {
        return Fail(ENOSPC);
    }
    // The order matters. CountWrite may load the loss mode from the environment and may end the
    // process, so it comes before CacheWrite; CacheWrite must read the old bytes before pwrite
    // replaces them. Refused and empty writes have returned by now and are not counted.
    CountWrite();
    CacheWrite(d, buf, count, off_t(d.window.offset + off));
    size_t done = 0;
    while (done < count) {
        ssize_t r = ::pwrite(d.image_fd, static_cast<const char*>(buf) + done, count - done,
                             off_t(d.window.offset + off + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return done ? ssize_t(done) : -1;
        }
        done += size_t(r);
    }
    if (done >= kStreamedWrite) {
        // A raw disk takes a write to its medium as it comes; the image's
        // pages start on their way at once too, so that a later synchronize
        // waits only for what is still under way. A hint: its failure
        // changes nothing.
        ::sync_file_range(d.image_fd, off_t(d.window.offset + off), off_t(done),
                          SYNC_FILE_RANGE_WRITE);
    }
    return ssize_t(done);
}

// Where an image is, for the cut to reopen it.
void KnowImage(dev_t dev, ino_t ino, const std::string& path) {
    WriteCache& c = Cache();
    std::lock_guard cacheLock(c.mutex);
    // The latest path: an inode number may be reused by another image.
    const auto key = std::make_pair(dev, ino);
    auto known = std::find_if(c.images.begin(), c.images.end(),
                              [&](const auto& i) { return i.first == key; });
    if (known == c.images.end()) {
        c.images.emplace_back(key, path);
    } else {
        known->second = path;
    }
}

int Synchronize(const Device& d) {
    // The medium comes first: if fsync fails, the noted writes stay in the cache and a cut can
    // still lose them.
    if (::fsync(d.image_fd) != 0) {
        return -1;
    }
    FlushCache(d);
    return 0;
}

void FillStat(const simmac::DeviceWindow& w, ino_t ino, struct ::stat* st) {
    // Fields not set below, such as the times and the block count, therefore read as zero.
    std::memset(st, 0, sizeof *st);
    st->st_mode = (w.name.raw ? S_IFCHR : S_IFBLK) | 0640;
    st->st_nlink = 1;
    st->st_uid = 0;
    st->st_gid = 5;  // operator
    // The major number tells raw from block and the minor packs disk and slice: rdisk1s2 gets
    // major 2 and minor 1 << 8 | 2 = 258.
    st->st_rdev = makedev(w.name.raw ? 2 : 1, w.name.disk << 8 | w.name.slice);
    st->st_blksize = blksize_t(w.block_size);
    st->st_ino = ino;
    st->st_size = 0;
}

std::string NodePath(const simmac::DeviceName& name) {
    return simmac::RunPath("dev/" + name.NodeName());
}

// The exclusive flag would win if both were set, but plat::open refuses that pair before it gets
// here. Host files are locked through this function too.
int LockNode(int fd, int flags) {
    int op = (flags & O_EXLOCK) ? LOCK_EX : LOCK_SH;
    if (flags & O_NONBLOCK) {
        op |= LOCK_NB;
    }
    return ::flock(fd, op);
}

int OpenDevice(const simmac::DeviceName& name, int flags) {
    if (flags & O_DIRECTORY) {
        return Fail(ENOTDIR);
    }
    int err = 0;
    // Resolved before the O_EXCL test, so a device that cannot be resolved reports that error and
    // not EEXIST.
    auto window = simmac::ResolveDevice(name, &err, nullptr);
    if (!window) {
        return Fail(err);
    }
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
        return Fail(EEXIST);
    }
    int access = flags & O_ACCMODE;
    if (access != O_RDONLY && !window->writable) {
        return Fail(EROFS);
    }
    if (access != O_RDONLY && window->device_write_refused) {
        return Fail(EPERM);
    }
    // Of the caller's flags only the access mode and the sync flags are passed on; O_TRUNC in
    // particular must not reach the image, which it would empty. The descriptor is always
    // close-on-exec, while the node's follows the caller's flag.
    int image_fd = ::open(window->image.c_str(), access | O_CLOEXEC | (flags & (O_SYNC | O_DSYNC)));
    if (image_fd < 0) {
        return -1;
    }
    // Undoes a half-finished open. errno is saved first because close may change it; -1 stands for
    // a node that is not open yet.
    auto give_up = [&](int fd) {
        int e = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        ::close(image_fd);
        errno = e;
        return -1;
    };
    if (!simmac::MakeRunDir("dev")) {
        return give_up(-1);
    }
    // The node is created on first use. Read-only access is enough, as it serves for the lock and
    // the inode number and no device data goes through it.
    int fd = ::open(NodePath(name).c_str(), O_RDONLY | O_CREAT | (flags & O_CLOEXEC), 0644);
    if (fd < 0) {
        return give_up(-1);
    }
    if ((flags & (O_SHLOCK | O_EXLOCK)) && LockNode(fd, flags) != 0) {
        return give_up(fd);
    }
    struct ::stat st;
    if (::fstat(fd, &st) != 0) {
        return give_up(fd);
    }
    struct ::stat image {};
    if (::fstat(image_fd, &image) != 0) {
        return give_up(fd);
    }
    Device d;
    d.image_fd = image_fd;
    d.image_dev = image.st_dev;
    d.image_ino = image.st_ino;
    KnowImage(image.st_dev, image.st_ino, window->image);
    d.window = std::move(*window);
    d.access = access;
    d.node_ino = st.st_ino;
    std::lock_guard lock(g_mutex);
    // Entered last, once nothing can fail any more, so a failed open leaves no entry behind. From
    // here on the table owns the image descriptor.
    g_devices[fd] = std::move(d);
    return fd;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
    if (!path) {
        return Fail(EFAULT);
    }
    int lock = flags & (O_SHLOCK | O_EXLOCK);
    if (lock == (O_SHLOCK | O_EXLOCK)) {
        return Fail(EINVAL);
    }
    // Device names are recognised before the privacy check, so that check applies only to host
    // paths.
    if (auto name = simmac::ParseDevicePath(path)) {
        return OpenDevice(*name, flags);
    }
    if (simmac::PrivacyDenies(path)) {
        return Fail(EPERM);
    }
    // The two lock flags are this layer's own and are stripped before the host sees them; the lock
    // is taken separately just below.
    int fd = ::open(path, flags & ~(O_SHLOCK | O_EXLOCK), mode);
    if (fd >= 0 && lock && LockNode(fd, flags) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int close(int fd) {
    int image_fd = -1;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_devices.find(fd);
        if (it != g_devices.end()) {
            image_fd = it->second.image_fd;
            // The entry goes before the descriptor is closed. Once closed, the number may be
            // handed to another thread's open, whose new entry would then be the one erased.
            g_devices.erase(it);
        }
    }
    if (image_fd >= 0) {
        ::close(image_fd);
    }
    return ::close(fd);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    Device d;
    if (!Find(fd, &d)) {
        return ::pread(fd, buf, count, offset);
    }
    return ReadWindow(d, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    Device d;
    if (!Find(fd, &d)) {
        return ::pwrite(fd, buf, count, offset);
    }
    return WriteWindow(d, buf, count, offset);
}

ssize_t read(int fd, void* buf, size_t count) {
    Device d;
    if (!Find(fd, &d)) {
        return ::read(fd, buf, count);
    }
    ssize_t n = ReadWindow(d, buf, count, d.position);
    // The position moves by the bytes really transferred, and stays put at the window's end or on
    // an error.
    if (n > 0) {
        std::lock_guard lock(g_mutex);
        if (auto it = g_devices.find(fd); it != g_devices.end()) {
            it->second.position = d.position + n;
        }
    }
    return n;
}

ssize_t write(int fd, const void* buf, size_t count) {
    Device d;
    if (!Find(fd, &d)) {
        return ::write(fd, buf, count);
    }
    ssize_t n = WriteWindow(d, buf, count, d.position);
    if (n > 0) {
        std::lock_guard lock(g_mutex);
        if (auto it = g_devices.find(fd); it != g_devices.end()) {
            it->second.position = d.position + n;
        }
    }
    return n;
}

off_t lseek(int fd, off_t offset, int whence) {
    std::lock_guard lock(g_mutex);
    auto it = g_devices.find(fd);
    if (it == g_devices.end()) {
        return ::lseek(fd, offset, whence);
    }
    off_t base;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = it->second.position;
            break;
        case SEEK_END:
            // A device's size counts as 0 here, so SEEK_END acts as SEEK_SET.
            base = 0;
            break;
        default:
            return Fail(EINVAL);
    }
    // Both tests avoid computing a sum that overflows, and a refused seek leaves the position
    // alone: from 4096, SEEK_CUR with -8192 fails. The window's end is not checked; from beyond it
    // reads give 0 and writes ENOSPC.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
        return Fail(EINVAL);
    }
    it->second.position = base + offset;
    return it->second.position;
}

int fsync(int fd) {
    Device d;
    if (!Find(fd, &d)) {
        return ::fsync(fd);
    }
    return Synchronize(d);
}

int fstat(int fd, struct ::stat* st) {
    Device d;
    if (!Find(fd, &d)) {
        return ::fstat(fd, st);
    }
    if (!st) {
        return Fail(EFAULT);
    }
    FillStat(d.window, d.node_ino, st);
    return 0;
}

int stat(const char* path, struct ::stat* st) {
    if (!path || !st) {
        return Fail(EFAULT);
    }
    auto name = simmac::ParseDevicePath(path);
    if (!name) {
        return ::stat(path, st);
    }
    int err = 0;
    auto window = simmac::ResolveDevice(*name, &err, nullptr);
    if (!window) {
        return Fail(err);
    }
    struct ::stat node;
    // The node file exists only once the device has been opened; until then the inode is given as
    // 0, and afterwards it is the one that fstat reports.
    ino_t ino = ::stat(NodePath(*name).c_str(), &node) == 0 ? node.st_ino : 0;
    FillStat(*window, ino, st);
    return 0;
}

int ioctl(int fd, unsigned long request, void* arg) {
    Device d;
    if (!Find(fd, &d)) {
        return ::ioctl(fd, request, arg);
    }
    // Copies bytewise, so the argument need not be aligned for the type.
    auto put32 = [&](uint32_t v) {
        if (!arg) {
            return Fail(EFAULT);
        }
        std::memcpy(arg, &v, sizeof v);
        return 0;
    };
    switch (request) {
        case DKIOCGETBLOCKSIZE:
        case DKIOCGETPHYSICALBLOCKSIZE:
            return put32(d.window.block_size);
        case DKIOCGETBLOCKCOUNT: {
            if (!arg) {
                return Fail(EFAULT);
            }
            // Whole blocks only; a tail shorter than a block is not counted.
            uint64_t blocks = d.window.length / d.window.block_size;
            std::memcpy(arg, &blocks, sizeof blocks);
            return 0;
        }
        case DKIOCISWRITABLE:
            // Answers for the window and not for this descriptor: a device opened O_RDONLY can
            // still report 1.
            return put32(d.window.writable ? 1 : 0);
        case DKIOCSYNCHRONIZE:
            return Synchronize(d);
        default:
            return Fail(ENOTTY);
    }
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position,
                 int options) {
    (void)position;
    (void)options;
    if (!path || !name) {
        return Fail(EFAULT);
    }
    if (simmac::PrivacyDenies(path)) {
        return Fail(EPERM);
    }
    // A name that already has the prefix is used as it is, and any other gets it: "note" is looked
    // up as "user.note".
    std::string host = std::strncmp(name, "user.", 5) == 0 ? name : std::string("user.") + name;
    return ::getxattr(path, host.c_str(), value, size);
}

namespace {

// A device over the whole image behind `image_fd`, for the medium calls.
bool ImageDevice(int image_fd, const char* image_path, Device* d) {
    struct ::stat st {};
    if (::fstat(image_fd, &st) != 0) {
        return false;
    }
    d->image_fd = image_fd;
    d->image_dev = st.st_dev;
    d->image_ino = st.st_ino;
    d->access = O_RDWR;
    if (image_path != nullptr) {
        d->window.image = image_path;
    }
    d->window.offset = 0;
    d->window.length = uint64_t(st.st_size);
    return true;
}

}  // namespace

ssize_t MediumWrite(int image_fd, const char* image_path, const void* buf, size_t count, off_t at) {
    Device d;
    if (image_path == nullptr || at < 0 || !ImageDevice(image_fd, image_path, &d)) {
        return Fail(EINVAL);
    }
    if (count == 0) {
        return 0;
    }
    // Must precede the write, since a cut finds images to restore only through this list. The
    // count, cache and write steps then follow in the same order as in WriteWindow, but here the
    // end of the image is no limit.
    KnowImage(d.image_dev, d.image_ino, image_path);
    CountWrite();
    CacheWrite(d, buf, count, at);
    size_t done = 0;
    while (done < count) {
        const ssize_t r = ::pwrite(image_fd, static_cast<const char*>(buf) + done, count - done,
                                   at + off_t(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return done ? ssize_t(done) : -1;
        }
        done += size_t(r);
    }
    return ssize_t(done);
}

int MediumSynchronize(int image_fd) {
    Device d;
    if (!ImageDevice(image_fd, nullptr, &d)) {
        return Fail(EBADF);
    }
    return Synchronize(d);
}

void ArmPowerCut(uint64_t writes) {
    // Stores an absolute count, one past the last write allowed. With 5 writes done and a budget
    // of 3 the limit is 9: writes 6, 7 and 8 go through and the ninth ends the process.
    g_cutAt.store(writes == 0 ? 0 : g_writes.load() + writes + 1);
}

void DisarmPowerCut() {
    g_cutAt.store(0);
}

void CountPowerCutWrite() {
    CountWrite();
}

void SetUnflushedLoss(UnflushedLoss mode, uint64_t seed) {
    WriteCache& c = Cache();
    std::lock_guard lock(c.mutex);
    ForgetForeignCache(c);
    c.mode = mode;
    c.draw.seed(seed);
    // Writes noted under the earlier mode are forgotten, so a later cut leaves them in the image.
    c.writes.clear();
}

uint64_t DeviceWriteCount() {
    return g_writes.load();
}

uint64_t DeviceFlushCount() {
    return g_flushes.load();
}

bool HostObjectOf(int fd, std::string* image, uint64_t* offset, uint64_t* length) {
    Device d;
    // On false the three outputs are left untouched.
    if (!Find(fd, &d) || d.window.image.empty()) {
        return false;
    }
    *image = d.window.image;
    *offset = d.window.offset;
    *length = d.window.length;
    return true;
}

bool IsDevice(int fd) {
    std::lock_guard lock(g_mutex);
    return g_devices.count(fd) != 0;
}

}  // namespace plat
