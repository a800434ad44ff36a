// Darwin's extended-attribute calls on the host. Darwin has one flat
// namespace of names; here every name lives in Linux's "user." namespace:
// "k" is the host's "user.k", and the lists give only those names, without
// the prefix. Places the simulated Mac's privacy protection denies fail
// with EPERM. (platform/dev's plat::getxattr, which the engine calls,
// follows links; these do not with XATTR_NOFOLLOW.)
#pragma once

#include <sys/types.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace plat::libc {

inline constexpr int XATTR_NOFOLLOW = 0x0001;
inline constexpr int XATTR_CREATE = 0x0002;
inline constexpr int XATTR_REPLACE = 0x0004;
// What Darwin answers for a missing attribute; Linux's ENODATA.
inline constexpr int ENOATTR = ENODATA;

// `position` must be 0 (resource forks are not kept): else EINVAL.
ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position,
                 int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, uint32_t position,
                  int options);
int setxattr(const char* path, const char* name, const void* value, size_t size, uint32_t position,
             int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, uint32_t position,
              int options);
int removexattr(const char* path, const char* name, int options);
int fremovexattr(int fd, const char* name, int options);
// NUL-terminated names one after the other; with no buffer (or size 0) the
// size the list needs.
ssize_t listxattr(const char* path, char* names, size_t size, int options);
ssize_t flistxattr(int fd, char* names, size_t size, int options);

}  // namespace plat::libc
