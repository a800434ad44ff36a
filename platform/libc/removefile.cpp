/*
 * Removes files and trees, and makes folder paths. A tree is emptied depth first through
 * descriptors, each folder being removed by its parent's walk once its own entries are gone, while
 * one error slot passed down the recursion remembers the first failure. The path maker works the
 * other way, from the top down, and returns its errors instead of setting errno.
 */
#include "libc/removefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plat::libc {

namespace {

constexpr removefile_flags_t kKnownFlags = REMOVEFILE_RECURSIVE | REMOVEFILE_KEEP_PARENT;

// Zero means no failure so far. An EBUSY from a mount is thus not replaced by the ENOTEMPTY its
// parent folder gives later.
void Keep(int* first, int e) {
    if (*first == 0) {
        *first = e;
    }
}

// Empties the folder open as `dir` (on device `dev`), descending through
// descriptors only; the first failure goes to `first`.
void Empty(int dir, dev_t dev, int* first) {
    // closedir also closes the descriptor under the stream, so the stream gets a duplicate and
    // `dir` stays usable for the caller, who closes it.
    const int walk = ::dup(dir);
    if (walk < 0) {
        Keep(first, errno);
        return;
    }
    DIR* stream = ::fdopendir(walk);
    if (!stream) {
        Keep(first, errno);
        ::close(walk);
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) {
                Keep(first, errno);
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished meanwhile is already gone as wanted, so ENOENT is no failure
            // here or at the unlinks below.
            if (errno != ENOENT) {
                Keep(first, errno);
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) {
                // Another mount: neither entered nor removed.
                Keep(first, EBUSY);
                continue;
            }
            // Should the name have become a link since fstatat, O_NOFOLLOW makes the open fail
            // rather than lead out of the tree.
            const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                Keep(first, errno);
                continue;
            }
            Empty(sub, dev, first);
            ::close(sub);
            if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                Keep(first, errno);
            }
        } else if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
            Keep(first, errno);
        }
    }
    ::closedir(stream);
}

}  // namespace

int removefile(const char* path, removefile_state_t state, removefile_flags_t flags) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (state || (flags & ~kKnownFlags) != 0) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::lstat(path, &st) != 0) {
        return -1;
    }
    // The flags play no part here: even with KEEP_PARENT a file or link is unlinked.
    if (!S_ISDIR(st.st_mode)) {
        return ::unlink(path);
    }
    int first = 0;
    if (flags & REMOVEFILE_RECURSIVE) {
        const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) {
            return -1;
        }
        struct stat opened;
        if (::fstat(dir, &opened) != 0 || opened.st_ino != st.st_ino ||
            opened.st_dev != st.st_dev) {
            // Swapped between the look and the open.
            ::close(dir);
            errno = EBUSY;
            return -1;
        }
        Empty(dir, opened.st_dev, &first);
        ::close(dir);
    }
    // Without RECURSIVE nothing was emptied, so rmdir itself refuses a folder with entries.
    if (!(flags & REMOVEFILE_KEEP_PARENT) && ::rmdir(path) != 0) {
        Keep(&first, errno);
    }
    if (first != 0) {
        // Later calls may have changed errno, so the kept error is put back last.
        errno = first;
        return -1;
    }
    return 0;
}

int mkpath_np(const char* path, mode_t mode) {
    if (!path || *path == '\0') {
        return path ? ENOENT : EFAULT;
    }
    struct stat st;
    if (::stat(path, &st) == 0) {
        return S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR;
    }
    const std::string text(path);
    // A parent without these bits would stop its owner from making the next level: for mode 0555
    // the parents ask for 0755 and the last folder for 0555.
    const mode_t parents = mode | S_IWUSR | S_IXUSR;
    // Each parent in turn; one made meanwhile by another process is fine.
    for (size_t at = text.find_first_not_of('/'); at != std::string::npos;) {
        // "/a//b/" gives "/a", then "/a//b", which is last because only slashes follow.
        const size_t end = text.find('/', at);
        const std::string upto = text.substr(0, end);
        const bool last =
            end == std::string::npos || text.find_first_not_of('/', end) == std::string::npos;
        if (::mkdir(upto.c_str(), last ? mode : parents) != 0) {
            const int e = errno;
            if (e != EEXIST) {
                return e;
            }
            // mkdir says EEXIST for a file too, so stat decides; a link to a folder passes.
            if (::stat(upto.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return ENOTDIR;
            }
            if (last) {
                return EEXIST;
            }
        }
        if (last) {
            break;
        }
        at = text.find_first_not_of('/', end);
    }
    return 0;
}

}  // namespace plat::libc
