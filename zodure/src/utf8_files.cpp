// UTF-8 wrappers over the POSIX file and directory calls. Paths are UTF-8 on
// this platform already, so they pass to the system unchanged.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>

#include "zodure/zodure.h"

static_assert(sizeof(off_t) == 8, "64-bit offsets are passed on unchanged");

namespace {

// A descriptor arrives as a 64-bit value; one outside the int range must not
// wrap onto some other open descriptor.
bool narrowFd(int64_t fd, int* out) {
    if (fd < INT_MIN || fd > INT_MAX) {
        errno = EBADF;
        return false;
    }
    *out = static_cast<int>(fd);
    return true;
}

// The C library's path calls may not take null (opendir reads it at once);
// answer as the kernel does for a bad address.
bool badPath(const char* path) {
    if (path == nullptr) {
        errno = EFAULT;
        return true;
    }
    return false;
}

// Linux's O_TMPFILE creates a file too and so needs the mode as well.
bool createsUnnamed(int flags) {
#ifdef O_TMPFILE
    return (flags & O_TMPFILE) == O_TMPFILE;
#else
    (void)flags;
    return false;
#endif
}

}  // namespace

extern "C" {

int32_t utf8_access(const char* path, int mode) {
    if (badPath(path)) {
        return -1;
    }
    return access(path, mode);
}

int64_t utf8_open(const char* path, int flags, ...) {
    if (badPath(path)) {
        return -1;
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) || createsUnnamed(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<uint16_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open(path, flags, mode);
}

int64_t utf8_creat(const char* path, mode_t mode) {
    return utf8_open(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(mode));
}

int64_t utf8_read(int64_t fd, void* buf, size_t count) {
    int d = -1;
    if (!narrowFd(fd, &d)) {
        return -1;
    }
    return read(d, buf, count);
}

int64_t utf8_write(int64_t fd, const void* data, size_t count) {
    int d = -1;
    if (!narrowFd(fd, &d)) {
        return -1;
    }
    const auto* p = static_cast<const char*>(data);
    if (count == 0) {
        // Nothing to write, but a bad descriptor must still be reported.
        return write(d, p, 0);
    }
    size_t total = 0;
    while (total < count) {
        const ssize_t n = write(d, p + total, count - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return total > 0 ? static_cast<int64_t>(total) : -1;
        }
        if (n == 0) {
            // The system took nothing without an error: end with what is out
            // rather than loop forever.
            break;
        }
        total += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(total);
}

int64_t utf8_lseek64(int64_t fd, int64_t offset, int whence) {
    int d = -1;
    if (!narrowFd(fd, &d)) {
        return -1;
    }
    return lseek(d, static_cast<off_t>(offset), whence);
}

int32_t utf8_close(int64_t fd) {
    int d = -1;
    if (!narrowFd(fd, &d)) {
        return -1;
    }
    return close(d);
}

int32_t utf8_unlink(const char* path) {
    if (badPath(path)) {
        return -1;
    }
    return unlink(path);
}

int32_t utf8_rename(const char* oldPath, const char* newPath) {
    if (badPath(oldPath) || badPath(newPath)) {
        return -1;
    }
    return rename(oldPath, newPath);
}

int32_t utf8_remove(const char* path) {
    if (badPath(path)) {
        return -1;
    }
    return remove(path);
}

int32_t utf8_truncate64(const char* path, int64_t length) {
    if (badPath(path)) {
        return -1;
    }
    return truncate(path, static_cast<off_t>(length));
}

int32_t utf8_mkdir(const char* path, mode_t mode) {
    if (badPath(path)) {
        return -1;
    }
    return mkdir(path, mode);
}

int32_t utf8_rmdir(const char* path) {
    if (badPath(path)) {
        return -1;
    }
    return rmdir(path);
}

int32_t utf8_chdir(const char* path) {
    if (badPath(path)) {
        return -1;
    }
    return chdir(path);
}

char* utf8_getcwd(char* buf, size_t size) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    return getcwd(buf, size);
}

DIR* utf8_opendir(const char* path) {
    if (badPath(path)) {
        return nullptr;
    }
    return opendir(path);
}

// The C library crashes on a null stream; answer EBADF instead.
struct dirent* utf8_readdir(DIR* dir) {
    if (dir == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    return readdir(dir);
}

void utf8_rewinddir(DIR* dir) {
    if (dir != nullptr) {
        rewinddir(dir);
    }
}

int32_t utf8_closedir(DIR* dir) {
    if (dir == nullptr) {
        errno = EBADF;
        return -1;
    }
    return closedir(dir);
}

}  // extern "C"
