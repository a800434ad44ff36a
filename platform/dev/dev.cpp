#include "dev/dev.h"

#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "simmac/privacy.h"

namespace plat {

namespace {

// One open device. The descriptor handed out is that of the node file under
// run/dev (which carries the flock lock and answers a stray host read with 0
// bytes); the image is opened aside.
struct Device {
    int image_fd = -1;
    simmac::DeviceWindow window;
    int access = O_RDONLY;
    ino_t node_ino = 0;
    off_t position = 0;
};

std::mutex g_mutex;
std::unordered_map<int, Device> g_devices;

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

std::atomic<uint64_t> g_writes{0};
// The write count at which the process ends; 0: never.
std::atomic<uint64_t> g_cutAt{0};
// The process that read SIMMAC_POWER_CUT_AFTER_WRITES: a forked child
// reads it afresh.
std::atomic<pid_t> g_environmentRead{0};

void ArmFromEnvironment() {
    const char* text = std::getenv("SIMMAC_POWER_CUT_AFTER_WRITES");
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
    if (g_environmentRead.exchange(me) != me) {
        ArmFromEnvironment();
    }
    const uint64_t n = g_writes.fetch_add(1) + 1;
    const uint64_t cut = g_cutAt.load();
    if (cut != 0 && n >= cut) {
        ::_exit(kPowerCutExitStatus);
    }
}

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
    size_t n = size_t(std::min<uint64_t>(count, d.window.length - off));
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(d.image_fd, static_cast<char*>(buf) + done, n - done,
                            off_t(d.window.offset + off + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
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
    if (off > d.window.length || count > d.window.length - off) {
        return Fail(ENOSPC);
    }
    CountWrite();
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
    return ssize_t(done);
}

void FillStat(const simmac::DeviceWindow& w, ino_t ino, struct ::stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = (w.name.raw ? S_IFCHR : S_IFBLK) | 0640;
    st->st_nlink = 1;
    st->st_uid = 0;
    st->st_gid = 5;  // operator
    st->st_rdev = makedev(w.name.raw ? 2 : 1, w.name.disk << 8 | w.name.slice);
    st->st_blksize = blksize_t(w.block_size);
    st->st_ino = ino;
    st->st_size = 0;
}

std::string NodePath(const simmac::DeviceName& name) {
    return simmac::RunPath("dev/" + name.NodeName());
}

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
    int image_fd = ::open(window->image.c_str(), access | O_CLOEXEC | (flags & (O_SYNC | O_DSYNC)));
    if (image_fd < 0) {
        return -1;
    }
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
    Device d;
    d.image_fd = image_fd;
    d.window = std::move(*window);
    d.access = access;
    d.node_ino = st.st_ino;
    std::lock_guard lock(g_mutex);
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
    if (auto name = simmac::ParseDevicePath(path)) {
        return OpenDevice(*name, flags);
    }
    if (simmac::PrivacyDenies(path)) {
        return Fail(EPERM);
    }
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
            base = 0;
            break;
        default:
            return Fail(EINVAL);
    }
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
    return ::fsync(d.image_fd);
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
    ino_t ino = ::stat(NodePath(*name).c_str(), &node) == 0 ? node.st_ino : 0;
    FillStat(*window, ino, st);
    return 0;
}

int ioctl(int fd, unsigned long request, void* arg) {
    Device d;
    if (!Find(fd, &d)) {
        return ::ioctl(fd, request, arg);
    }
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
            uint64_t blocks = d.window.length / d.window.block_size;
            std::memcpy(arg, &blocks, sizeof blocks);
            return 0;
        }
        case DKIOCISWRITABLE:
            return put32(d.window.writable ? 1 : 0);
        case DKIOCSYNCHRONIZE:
            return ::fsync(d.image_fd);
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
    std::string host = std::strncmp(name, "user.", 5) == 0 ? name : std::string("user.") + name;
    return ::getxattr(path, host.c_str(), value, size);
}

void ArmPowerCut(uint64_t writes) {
    g_cutAt.store(writes == 0 ? 0 : g_writes.load() + writes + 1);
}

void DisarmPowerCut() {
    g_cutAt.store(0);
}

uint64_t DeviceWriteCount() {
    return g_writes.load();
}

bool IsDevice(int fd) {
    std::lock_guard lock(g_mutex);
    return g_devices.count(fd) != 0;
}

}  // namespace plat
