#include "os_random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace crypto {

namespace {

bool FillFromDevice(uint8_t* p, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            close(fd);
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    close(fd);
    return true;
}

}  // namespace

bool FillFromOs(void* buffer, size_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // getentropy gives at most 256 bytes a call.
        size_t n = length < 256 ? length : 256;
        if (getentropy(p, n) != 0) {
            return FillFromDevice(p, length);
        }
        p += n;
        length -= n;
    }
    return true;
}

void Wipe(void* buffer, size_t length) {
    if (buffer != nullptr && length != 0) {
        explicit_bzero(buffer, length);
    }
}

}  // namespace crypto
