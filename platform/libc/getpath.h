// Darwin's fcntl(F_GETPATH) on the host, through /proc/self/fd.
#pragma once

namespace plat::libc {

inline constexpr int F_GETPATH = 50;
// Darwin's PATH_MAX, the size of the buffer F_GETPATH fills.
inline constexpr int MAXPATHLEN = 1024;

// Only F_GETPATH: the path of what `fd` is open on into `path` (MAXPATHLEN
// bytes). -1 with errno: EINVAL for another command, ENOENT when the path
// no longer names that object (removed, or replaced), ENAMETOOLONG when it
// does not fit, EBADF.
int fcntl(int fd, int cmd, char* path);

}  // namespace plat::libc
