/*
 * Turns account names into numeric ids through the host's user and group databases, after first
 * settling the system's own owner names for a process without root. Both lookups share the
 * privilege test and the starting buffer size. Failures come back as the return value, and the
 * caller's id is written only on success.
 */
#include "libc/owner_ids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace plat::libc {

namespace {

bool Unprivileged() {
    return ::geteuid() != 0;
}

// The buffer size the *_r calls ask for, doubled while they say ERANGE.
long BufferSize(int name) {
    // sysconf answers -1 when the host names no size; the search then starts at 1024 bytes.
    const long n = ::sysconf(name);
    return n > 0 ? n : 1024;
}

}  // namespace

int user_id_of(const char* name, uid_t* uid) {
    if (!name || !*name || !uid) {
        return EINVAL;
    }
    if (std::strcmp(name, "root") == 0 && Unprivileged()) {
        *uid = ::geteuid();
        return 0;
    }
    std::vector<char> buffer(size_t(BufferSize(_SC_GETPW_R_SIZE_MAX)));
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int e = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        // Growth ends at 1 MiB, ten doublings from 1024; an ERANGE after that goes to the caller.
        if (e == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (e != 0) {
            return e;
        }
        // An unknown name is not an error to getpwnam_r: it returns 0 with a null entry.
        if (!found) {
            return ENOENT;
        }
        *uid = found->pw_uid;
        return 0;
    }
}

int group_id_of(const char* name, gid_t* gid) {
    if (!name || !*name || !gid) {
        return EINVAL;
    }
    const bool wheel = std::strcmp(name, "wheel") == 0;
    if (wheel && Unprivileged()) {
        *gid = ::getegid();
        return 0;
    }
    std::vector<char> buffer(size_t(BufferSize(_SC_GETGR_R_SIZE_MAX)));
    for (;;) {
        struct group entry;
        struct group* found = nullptr;
        const int e = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (e == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Tested before the wheel fallback, so a failed lookup is never taken for a missing group.
        if (e != 0) {
            return e;
        }
        if (!found) {
            // The system's wheel is group 0, as Linux's root group is.
            if (wheel) {
                *gid = 0;
                return 0;
            }
            return ENOENT;
        }
        *gid = found->gr_gid;
        return 0;
    }
}

}  // namespace plat::libc
