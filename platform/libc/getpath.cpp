#include "libc/getpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "simmac/machine_root.h"

namespace plat::libc {

int fcntl(int fd, int cmd, char* path) {
    if (cmd != F_GETPATH) {
        errno = EINVAL;
        return -1;
    }
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    struct stat open_st;
    if (::fstat(fd, &open_st) != 0) {
        return -1;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char text[4096];
    const ssize_t n = ::readlink(link.c_str(), text, sizeof text);
    if (n < 0) {
        return -1;
    }
    if (size_t(n) >= sizeof text) {
        errno = ENAMETOOLONG;
        return -1;
    }
    text[n] = '\0';
    // The kernel names a removed entry "PATH (deleted)" and pipes
    // "pipe:[N]": only a path that still leads to the same object will do.
    struct stat path_st;
    if (text[0] != '/' || ::lstat(text, &path_st) != 0 || path_st.st_dev != open_st.st_dev ||
        path_st.st_ino != open_st.st_ino) {
        errno = ENOENT;
        return -1;
    }
    // A volume's files are named by the mount point they are shown at.
    std::string shown = text;
    if (auto through = simmac::ShownPath(shown);
        through && ::stat(through->c_str(), &path_st) == 0 && path_st.st_dev == open_st.st_dev &&
        path_st.st_ino == open_st.st_ino) {
        shown = *through;
    }
    if (shown.size() >= MAXPATHLEN) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(path, shown.c_str(), shown.size() + 1);
    return 0;
}

}  // namespace plat::libc
