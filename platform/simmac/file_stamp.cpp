#include "simmac/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

namespace plat::simmac {

FileStamp StampOf(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

namespace {

// File times come from the kernel's coarse clock: one of its ticks, twice
// over, and never under 10 ms.
int64_t Tick() {
    static const int64_t tick = [] {
        timespec res{};
        int64_t ns = 0;
        if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0) {
            ns = int64_t(res.tv_sec) * 1000000000 + res.tv_nsec;
        }
        return std::max<int64_t>(2 * ns, 10000000);
    }();
    return tick;
}

}  // namespace

int64_t StampClock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return StampOf(st);
}

std::optional<FileStamp> StampOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return StampOf(st);
}

bool Settled(const FileStamp& stamp, int64_t taken) {
    // Whole seconds on both times: a file system that keeps no finer times
    // (FAT keeps two seconds).
    const bool coarse = stamp.modified % 1000000000 == 0 && stamp.changed % 1000000000 == 0;
    const int64_t tick = coarse ? 2000000000 : Tick();
    return taken - std::max(stamp.modified, stamp.changed) > tick;
}

namespace {

struct KnownBytes {
    FileStamp stamp;
    std::string bytes;
};
using BytesKey = std::tuple<std::string, uint64_t, size_t>;
std::mutex g_bytes_mutex;
std::map<BytesKey, KnownBytes>& Known() {
    static auto* known = new std::map<BytesKey, KnownBytes>;
    return *known;
}

}  // namespace

std::optional<std::string> ReadBytes(const std::string& path, uint64_t offset, size_t n) {
    const int64_t taken = StampClock();
    const BytesKey key{path, offset, n};
    if (auto now = StampOf(path)) {
        std::lock_guard lock(g_bytes_mutex);
        auto known = Known().find(key);
        if (known != Known().end() && known->second.stamp == *now) {
            return known->second.bytes;
        }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // Taken before the bytes are read: a write while they are read moves it.
    const auto stamp = StampOf(fd);
    std::string bytes(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, bytes.data() + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        done += size_t(r);
    }
    ::close(fd);
    if (done != n) {
        return std::nullopt;
    }
    if (stamp && n <= 65536 && Settled(*stamp, taken)) {
        std::lock_guard lock(g_bytes_mutex);
        if (Known().size() >= 256) {
            Known().clear();
        }
        Known()[key] = KnownBytes{*stamp, bytes};
    }
    return bytes;
}

}  // namespace plat::simmac
