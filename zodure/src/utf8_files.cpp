// UTF-8 wrappers over the POSIX file and directory calls. Paths are UTF-8 on
// this platform already, so they pass to the system unchanged.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>

#include "zodure/zodure.h"

extern "C" {

int32_t utf8_access(const char* path, int mode) { return access(path, mode); }

int64_t utf8_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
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
    return read(static_cast<int>(fd), buf, count);
}

int64_t utf8_write(int64_t fd, const void* data, size_t count) {
    const auto* p = static_cast<const char*>(data);
    size_t total = 0;
    while (total < count) {
        const ssize_t n = write(static_cast<int>(fd), p + total, count - total);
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
    return lseek(static_cast<int>(fd), static_cast<off_t>(offset), whence);
}

int32_t utf8_close(int64_t fd) { return close(static_cast<int>(fd)); }

int32_t utf8_unlink(const char* path) { return unlink(path); }

int32_t utf8_rename(const char* oldPath, const char* newPath) { return rename(oldPath, newPath); }

int32_t utf8_remove(const char* path) { return remove(path); }

int32_t utf8_truncate64(const char* path, int64_t length) {
    return truncate(path, static_cast<off_t>(length));
}

int32_t utf8_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }

int32_t utf8_rmdir(const char* path) { return rmdir(path); }

int32_t utf8_chdir(const char* path) { return chdir(path); }

char* utf8_getcwd(char* buf, size_t size) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    return getcwd(buf, size);
}

DIR* utf8_opendir(const char* path) { return opendir(path); }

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
