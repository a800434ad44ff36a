/*
 * Lets external programs work directly on the host file or block device beneath an engine device.
 * ReadHostObject finds the window the device occupies, and VolumeAlone gives that window a name of
 * its own: the object itself, a partition node, a loop device or, last, a copy. FindTool locates a
 * program, and RunTool spawns it, feeds its output and progress lines to callbacks and collects
 * its exit state. After a run on a copy, VolumeAlone::WriteBack must come before Close or the
 * destructor, because these delete the copy.
 */
#include "vozd/src/ext2fs/ext_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern char** environ;

namespace VOZD::ExtFS {

std::string HostObject::ToolName() const {
    // The programs read a start offset from such a suffix: a window 1 MiB into /data/disk.img
    // becomes "/data/disk.img?offset=1048576".
    return offset == 0 ? path : path + "?offset=" + std::to_string(offset);
}

// Fills host only when every check passes; on false it is left as it was.
bool ReadHostObject(api::IDeviceRWBlock* device, HostObject* host) {
    if (device == nullptr || host == nullptr) {
        return false;
    }
    // A cache between the engine and the host object would not see the
    // child's writes, nor the child its dirty blocks.
    uint8_t cached = 0;
    size_t got = 0;
    // Only a device that answers and says it is cached is refused here. One that does not know the
    // query goes on to the next one.
    if (device->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, &got) == api::kOk &&
        cached != 0) {
        return false;
    }
    auto* info = new (std::nothrow) api::RW_HOST_OBJECT{};
    if (info == nullptr) {
        return false;
    }
    size_t returned = 0;
    // The order of the tests below matters: memchr proves that the path ends inside its array
    // before strchr walks it. The length must equal the device's own, so that the window stands
    // for the whole device.
    const api::Result r =
        device->IoControl(api::RWIOCTL_HOST_OBJECT, nullptr, 0, info, sizeof *info, &returned);
    // The programs take options after '?': a path holding one would be read
    // as options.
    bool ok = r == api::kOk && info->path[0] == '/' &&
              std::memchr(info->path, 0, sizeof info->path) != nullptr &&
              std::strchr(info->path, '?') == nullptr && info->length == device->GetNumberOfBytes();
    // stat follows symbolic links, so the type and size are those of the object the path leads to.
    struct stat st;
    if (ok) {
        ok = ::stat(info->path, &st) == 0 &&
             (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    }
    if (ok) {
        host->path = info->path;
        host->offset = info->offset;
        host->length = info->length;
        // Character devices count as block devices here: the flag means "not a regular file".
        // Their st_size is no measure of capacity, so objectBytes stays 0 for them.
        host->blockDevice = !S_ISREG(st.st_mode);
        host->objectBytes = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    }
    delete info;
    return ok;
}

namespace {

// The partition node of a disk whose partition starts `offset` bytes in and
// is `length` long, from the kernel's table of the disk; empty when none.
std::string PartitionNode(const std::string& disk, uint64_t offset, uint64_t length) {
    // The kernel's table counts in 512-byte units, so an offset or length that is no multiple of
    // 512 cannot match an entry.
    struct stat st;
    if (::stat(disk.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || offset % 512 != 0 ||
        length % 512 != 0) {
        return {};
    }
    // A disk with major 8 and minor 0 is looked up as /sys/dev/block/8:0, where each partition has
    // a subdirectory.
    const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev));
    auto number = [](const std::string& file, uint64_t* value) {
        FILE* f = std::fopen(file.c_str(), "re");
        if (f == nullptr) {
            return false;
        }
        unsigned long long v = 0;
        const bool read = std::fscanf(f, "%llu", &v) == 1;
        std::fclose(f);
        *value = v;
        return read;
    };
    DIR* dir = ::opendir(sys.c_str());
    if (dir == nullptr) {
        return {};
    }
    std::string found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string part = sys + "/" + e->d_name;
        uint64_t start = 0, size = 0;
        // Entries that are not partitions lack a start or size file and are passed over. Start
        // 2048 and size 204800 match offset 1048576 and length 104857600; both must match exactly.
        if (e->d_name[0] == '.' || !number(part + "/start", &start) ||
            !number(part + "/size", &size) || start * 512 != offset || size * 512 != length) {
            continue;
        }
        const std::string node = std::string("/dev/") + e->d_name;
        struct stat pst;
        if (::stat(node.c_str(), &pst) == 0 && S_ISBLK(pst.st_mode)) {
            found = node;
        }
        // The search ends at the first match even when /dev has no usable node for it; the result
        // is then empty and the caller tries the next way.
        break;
    }
    ::closedir(dir);
    return found;
}

// A loop device over the window, autocleared: the descriptor returned keeps
// it; -1 when none can be had (not root, no loop driver, none free).
int AttachLoop(const HostObject& host, std::string* name) {
    // Setting the variable to "0" turns loop devices off, and Open then falls back to a copy.
    // Unset or any other value leaves them on.
    if (const char* use = std::getenv("ORV_EXT_LOOP");
        use != nullptr && std::strcmp(use, "0") == 0) {
        return -1;
    }
    const int backing = ::open(host.path.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
        return -1;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int loop = -1;
    for (int attempt = 0; control >= 0 && loop < 0 && attempt < 8; ++attempt) {
        // This call reports a free number but does not reserve it, hence the repeated attempts,
        // eight at most.
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            break;
        }
        const std::string node = "/dev/loop" + std::to_string(n);
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        loop_config config{};
        config.fd = uint32_t(backing);
        // Offset and size limit make the loop device show just the window: its byte 0 is the
        // volume's first byte.
        config.info.lo_offset = host.offset;
        config.info.lo_sizelimit = host.length;
        // Direct: the blocks are not cached twice (the loop device's and the
        // file's), which made the resizer's many small writes cost a third
        // more; the kernel drops it where the file cannot take it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loop = fd;
            *name = node;
        } else {
            // Saved at once, because the close that follows may change errno.
            const int error = errno;
            ::close(fd);
            // Taken by another between the two calls: the next free one.
            if (error != EBUSY) {
                break;
            }
        }
    }
    if (control >= 0) {
        ::close(control);
    }
    ::close(backing);
    // The loop driver holds its own reference to the backing file, so that descriptor can be
    // closed. The one returned has to stay open while the device is in use, since autoclear
    // detaches it after the last close.
    return loop;
}

// Copies in pieces of up to 1 MiB with positioned calls, so neither descriptor's file position
// matters.
bool CopyRange(int from, uint64_t fromAt, int to, uint64_t toAt, uint64_t length) {
    std::vector<uint8_t> buffer(1u << 20);
    for (uint64_t done = 0; done < length;) {
        const size_t n = size_t(std::min<uint64_t>(buffer.size(), length - done));
        const ssize_t r = ::pread(from, buffer.data(), n, off_t(fromAt + done));
        // An end of file before length bytes is a failure too: a short copy is not a volume.
        if (r <= 0) {
            return false;
        }
        // pwrite may take less than it was given, so the rest of the piece is offered again until
        // it is all written.
        for (ssize_t w = 0; w < r;) {
            const ssize_t k =
                ::pwrite(to, buffer.data() + w, size_t(r - w), off_t(toAt + done + w));
            if (k <= 0) {
                return false;
            }
            w += k;
        }
        done += uint64_t(r);
    }
    return true;
}

}  // namespace

VolumeAlone::~VolumeAlone() {
    Close();
}

// Closing the loop descriptor lets the kernel detach the device. A copy is deleted with any
// changes that were not written back. A second call finds nothing left to do.
void VolumeAlone::Close() {
    if (m_loopFd >= 0) {
        ::close(m_loopFd);
        m_loopFd = -1;
    }
    if (m_copy) {
        ::unlink(m_copyPath.c_str());
        m_copy = false;
    }
    m_name.clear();
}

bool VolumeAlone::Open(const HostObject& host, const std::string& copyPath, std::string* why) {
    // Releases what an earlier Open held, so one object can serve several volumes in turn.
    Close();
    // A regular file must be exactly as long as the volume. With a longer one, the program would
    // take the bytes behind the volume for its own space.
    if (host.offset == 0 && (host.blockDevice ? true : host.objectBytes == host.length)) {
        m_name = host.path;
        return true;
    }
    if (host.blockDevice) {
        // The kernel's own node for the partition needs neither a loop device nor a copy. An empty
        // name means no match.
        m_name = PartitionNode(host.path, host.offset, host.length);
        if (!m_name.empty()) {
            return true;
        }
    }
    // m_name is set only when a loop device was attached, and m_loopFd then keeps it alive until
    // Close.
    m_loopFd = AttachLoop(host, &m_name);
    if (m_loopFd >= 0) {
        return true;
    }
    // The window copied into a file of its own.
    const int from = ::open(host.path.c_str(), O_RDONLY | O_CLOEXEC);
    // Mode 0600 because the copy holds the volume's contents. A file already at this path is
    // emptied and reused.
    const int to = ::open(copyPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // fsync belongs to the test: a write error that the system reports late still counts as a
    // failed copy.
    const bool copied = from >= 0 && to >= 0 && CopyRange(from, host.offset, to, 0, host.length) &&
                        ::fsync(to) == 0;
    if (from >= 0) {
        ::close(from);
    }
    if (to >= 0) {
        ::close(to);
    }
    if (!copied) {
        ::unlink(copyPath.c_str());
        *why = "the volume could not be copied for the resizer";
        return false;
    }
    m_copyPath = copyPath;
    // Set only once the copy is complete. It tells WriteBack that there is something to carry back
    // and Close that there is a file to delete.
    m_copy = true;
    m_name = copyPath;
    return true;
}

bool VolumeAlone::WriteBack(const HostObject& host, uint64_t bytes, std::string* why) {
    // With the object itself, a partition or a loop device the program already wrote to the real
    // place.
    if (!m_copy) {
        return true;
    }
    const int from = ::open(m_copyPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(host.path.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = from >= 0 && to >= 0;
    // Never past the window, whatever the caller passes: bytes of 50 MiB in a 100 MiB window
    // carries back the first half, 200 MiB carries back 100.
    const uint64_t end = std::min(bytes, host.length);
    std::vector<uint8_t> mine(1u << 16), theirs(1u << 16);
    for (uint64_t at = 0; ok && at < end;) {
        const size_t n = size_t(std::min<uint64_t>(mine.size(), end - at));
        // A short read on either side counts as a failure.
        ok = ::pread(from, mine.data(), n, off_t(at)) == ssize_t(n) &&
             ::pread(to, theirs.data(), n, off_t(host.offset + at)) == ssize_t(n);
        // Pieces of up to 64 KiB are compared first and only those that differ are written, so
        // unchanged parts of the host object are not rewritten. After a failure, the pieces
        // already written stay written.
        if (ok && std::memcmp(mine.data(), theirs.data(), n) != 0) {
            ok = ::pwrite(to, mine.data(), n, off_t(host.offset + at)) == ssize_t(n);
        }
        at += n;
    }
    ok = ok && ::fsync(to) == 0;
    if (from >= 0) {
        ::close(from);
    }
    if (to >= 0) {
        ::close(to);
    }
    if (!ok) {
        *why = "the resized volume could not be written back";
    }
    return ok;
}

// The ToolUse argument has no effect on the result. offset and path may be null, and on failure
// none of the outputs is touched.
bool ToolDeviceName(api::IDeviceRWBlock* device, ToolUse, std::string* name, uint64_t* offset,
                    std::string* path) {
    HostObject host;
    if (name == nullptr || !ReadHostObject(device, &host)) {
        return false;
    }
    *name = host.ToolName();
    if (offset != nullptr) {
        *offset = host.offset;
    }
    if (path != nullptr) {
        *path = host.path;
    }
    return true;
}

std::string FindTool(const char* name) {
    auto usable = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    // When this variable is set and not empty, its directory is the only one searched: a program
    // missing there is reported as not found, not taken from the system.
    if (const char* dir = std::getenv("ORV_E2FSPROGS_DIR"); dir != nullptr && *dir != 0) {
        const std::string p = std::string(dir) + "/" + name;
        return usable(p) ? p : std::string();
    }
    // The first hit wins. PATH is not consulted, and the result is absolute, as RunTool demands.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (usable(p)) {
            return p;
        }
    }
    return {};
}

namespace {

// Hands complete lines of `buffer` to `sink`; true when it asked to stop.
bool TakeLines(std::string& buffer, const std::function<bool(const std::string&)>& sink) {
    bool stop = false;
    size_t start = 0;
    for (;;) {
        // A carriage return ends a line as well, since progress displays rewrite theirs with it.
        // For "a\nb\rc" the sink gets "a" and "b", and "c" waits in the buffer for more.
        const size_t end = buffer.find_first_of("\n\r", start);
        if (end == std::string::npos) {
            break;
        }
        // Empty pieces are dropped, so "\r\n" yields no blank line. A request to stop is
        // remembered, but the remaining complete lines are still handed over.
        if (end > start && sink && sink(buffer.substr(start, end - start))) {
            stop = true;
        }
        start = end + 1;
    }
    buffer.erase(0, start);
    return stop;
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, int progressFd,
                const std::function<bool(const std::string&)>& onProgress,
                const std::function<bool(const std::string&)>& onOutput) {
    ToolRun run;
    // posix_spawn does not search PATH, so anything but an absolute path is refused before a pipe
    // is made.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        run.startError = ENOENT;
        return run;
    }
    int out[2] = {-1, -1};
    int prog[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children. The duplicates made for this child do
    // not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.startError = errno;
        return run;
    }
    // Descriptors 0 to 2 are taken by the standard streams, so a lower number means that no
    // progress pipe is wanted.
    const bool withProgress = progressFd >= 3;
    if (withProgress && ::pipe2(prog, O_CLOEXEC) != 0) {
        run.startError = errno;
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    // The child performs these actions in the order they are added. stdout and stderr share one
    // pipe, so run.output holds both in the order written.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (withProgress) {
        posix_spawn_file_actions_adddup2(&actions, prog[1], progressFd);
    }
    // Nothing else of the engine's (devices, logs, sockets) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, withProgress ? progressFd + 1 : 3);
    // A blocked or ignored SIGINT in the engine must not make the child deaf
    // to the stop request.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default as well.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The programs' texts are parsed: their own language, whatever ours is.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The prefix "LANG" also catches LANGUAGE. LC_ALL=C is added after the loop and is then
        // the one locale setting left.
        if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG", 4) != 0) {
            env.emplace_back(*e);
        }
    }
    env.emplace_back("LC_ALL=C");
    std::vector<char*> envp;
    // Pointers are taken only after env is complete: growing the vector would move the strings and
    // leave earlier pointers dangling.
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The error number is the return value, not errno.
    const int e = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    // The parent has to give up its write ends, or the reads below would never see the end of the
    // stream.
    if (withProgress) {
        ::close(prog[1]);
    }
    if (e != 0) {
        run.startError = e;
        ::close(out[0]);
        if (withProgress) {
            ::close(prog[0]);
        }
        return run;
    }

    std::string outLine, progLine;
    bool stopAsked = false;
    int open = withProgress ? 2 : 1;
    // poll skips an entry with a negative descriptor, so the second slot needs no special case
    // without progress.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {withProgress ? prog[0] : -1, POLLIN, 0}};
    // Both pipes are served in one loop, so the child cannot block on a full one while the other
    // is being read. It runs until every writer has closed its end.
    while (open > 0) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // A read error is treated like the end of the stream. After a hang-up the remaining
            // data is still read first, because read returns 0 only once the pipe is empty.
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            bool stop = false;
            if (i == 0) {
                // run.output keeps everything, while outLine holds just the unfinished line. A
                // last line without a line end therefore reaches run.output but not the callback.
                run.output.append(chunk, size_t(got));
                outLine.append(chunk, size_t(got));
                stop = TakeLines(outLine, onOutput);
            } else {
                progLine.append(chunk, size_t(got));
                stop = TakeLines(progLine, onProgress);
            }
            // SIGINT is sent once, and reading goes on so that the child can finish in order. Its
            // pid cannot have been reused, as it has not been waited for yet.
            if (stop && !stopAsked) {
                stopAsked = true;
                ::kill(pid, SIGINT);
            }
        }
    }
    // Descriptors are still open here only when poll failed and ended the loop early.
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) {
            ::close(fds[i].fd);
        }
    }
    int status = 0;
    pid_t w;
    // Waits after the pipes are drained and tries again when a signal interrupts, so the child
    // does not stay behind as a zombie.
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // exitCode counts only when exited is true; a child ended by a signal leaves exited unset and
    // its signal number in run.signal.
    if (w == pid && WIFEXITED(status)) {
        run.exited = true;
        run.exitCode = WEXITSTATUS(status);
    } else if (w == pid && WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace VOZD::ExtFS
