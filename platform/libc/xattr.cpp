/*
 * Maps attribute calls with Darwin's arguments onto Linux's. Each call first checks its arguments,
 * and those given a path then ask the privacy rule, before the host is touched. Names gain a
 * prefix on the way in, and option bits become either a choice of host call or host flags. Listing
 * reads the host's full list, then filters it and strips the prefix before looking at the caller's
 * buffer.
 */
#include "libc/xattr.h"

#include <sys/xattr.h>

#include <cstring>
#include <string>
#include <vector>

#include "simmac/privacy.h"

namespace plat::libc {

namespace {

constexpr char kPrefix[] = "user.";
// sizeof counts the NUL, so this is 6 - 1 = 5.
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
constexpr int kKnownOptions = XATTR_NOFOLLOW | XATTR_CREATE | XATTR_REPLACE;

int Fail(int e) {
    errno = e;
    return -1;
}

// False means errno is set and the caller returns -1 at once. An empty name is stopped here, since
// with the prefix added it would no longer look empty to the host.
bool Check(const char* name, uint32_t position, int options) {
    if (!name) {
        errno = EFAULT;
        return false;
    }
    if (*name == '\0' || position != 0 || (options & ~kKnownOptions) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// True means stop, with errno set: EFAULT for a null path, which thus never reaches PrivacyDenies,
// or EPERM.
bool Denied(const char* path) {
    if (!path) {
        errno = EFAULT;
        return true;
    }
    if (simmac::PrivacyDenies(path)) {
        errno = EPERM;
        return true;
    }
    return false;
}

std::string HostName(const char* name) {
    return std::string(kPrefix) + name;
}

// The bits differ: CREATE is 2 here but 1 on Linux, where 2 means REPLACE, so options passed
// unchanged would do the opposite. NOFOLLOW has no host flag; the path calls choose the l-variant
// for it.
int SetFlags(int options) {
    return ((options & XATTR_CREATE) ? ::XATTR_CREATE : 0) |
           ((options & XATTR_REPLACE) ? ::XATTR_REPLACE : 0);
}

// The host's whole list, grown until it fits.
template <class List>
ssize_t HostList(List list, std::vector<char>* out) {
    for (;;) {
        const ssize_t need = list(nullptr, 0);
        if (need < 0) {
            return -1;
        }
        out->resize(size_t(need));
        const ssize_t got = list(out->data(), out->size());
        if (got >= 0) {
            out->resize(size_t(got));
            return got;
        }
        // ERANGE means the list grew between the two calls, so the size is asked again.
        if (errno != ERANGE) {
            return -1;
        }
    }
}

// The "user." names without their prefix.
template <class List>
ssize_t UserList(List list, char* names, size_t size) {
    std::vector<char> all;
    if (HostList(list, &all) < 0) {
        return -1;
    }
    std::string mine;
    for (size_t at = 0; at < all.size();) {
        const char* name = all.data() + at;
        // The bound keeps the scan inside the buffer even if the last name had no NUL.
        const size_t len = strnlen(name, all.size() - at);
        // "user.k" becomes "k"; "security.selinux" is skipped, and so is a bare "user.", which
        // would leave an empty name.
        if (len > kPrefixLen && std::strncmp(name, kPrefix, kPrefixLen) == 0) {
            mine.append(name + kPrefixLen, len - kPrefixLen);
            mine.push_back('\0');
        }
        at += len + 1;
    }
    // The size is that of the filtered list: "user.k" takes 7 bytes on the host but 2 here.
    if (!names || size == 0) {
        return ssize_t(mine.size());
    }
    // Nothing is written to a buffer that is too small.
    if (size < mine.size()) {
        return Fail(ERANGE);
    }
    std::memcpy(names, mine.data(), mine.size());
    return ssize_t(mine.size());
}

}  // namespace

ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position,
                 int options) {
    // Arguments are judged first, so a bad one gives EINVAL or EFAULT even for a denied path.
    if (!Check(name, position, options) || Denied(path)) {
        return -1;
    }
    const std::string host = HostName(name);
    return (options & XATTR_NOFOLLOW) ? ::lgetxattr(path, host.c_str(), value, size)
                                      : ::getxattr(path, host.c_str(), value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, uint32_t position,
                  int options) {
    // With a descriptor there is no path to put to the privacy rule, so only the arguments are
    // checked; the other descriptor calls do the same.
    if (!Check(name, position, options)) {
        return -1;
    }
    return ::fgetxattr(fd, HostName(name).c_str(), value, size);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, uint32_t position,
             int options) {
    if (!Check(name, position, options) || Denied(path)) {
        return -1;
    }
    const std::string host = HostName(name);
    return (options & XATTR_NOFOLLOW)
               ? ::lsetxattr(path, host.c_str(), value, size, SetFlags(options))
               : ::setxattr(path, host.c_str(), value, size, SetFlags(options));
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, uint32_t position,
              int options) {
    if (!Check(name, position, options)) {
        return -1;
    }
    // NOFOLLOW is accepted but changes nothing, as an open descriptor leaves no link to follow.
    return ::fsetxattr(fd, HostName(name).c_str(), value, size, SetFlags(options));
}

int removexattr(const char* path, const char* name, int options) {
    // This call has no position, so 0 satisfies that part of the check.
    if (!Check(name, 0, options) || Denied(path)) {
        return -1;
    }
    const std::string host = HostName(name);
    return (options & XATTR_NOFOLLOW) ? ::lremovexattr(path, host.c_str())
                                      : ::removexattr(path, host.c_str());
}

int fremovexattr(int fd, const char* name, int options) {
    if (!Check(name, 0, options)) {
        return -1;
    }
    return ::fremovexattr(fd, HostName(name).c_str());
}

ssize_t listxattr(const char* path, char* names, size_t size, int options) {
    // There is no name to pass to Check, so its option test is repeated here.
    if ((options & ~kKnownOptions) != 0) {
        return Fail(EINVAL);
    }
    if (Denied(path)) {
        return -1;
    }
    const bool follow = (options & XATTR_NOFOLLOW) == 0;
    // The lambda hides which host call is used, because HostList may call it several times, first
    // for the size and then for the data.
    return UserList(
        [&](char* buf, size_t n) {
            return follow ? ::listxattr(path, buf, n) : ::llistxattr(path, buf, n);
        },
        names, size);
}

ssize_t flistxattr(int fd, char* names, size_t size, int options) {
    if ((options & ~kKnownOptions) != 0) {
        return Fail(EINVAL);
    }
    return UserList([&](char* buf, size_t n) { return ::flistxattr(fd, buf, n); }, names, size);
}

}  // namespace plat::libc
