// Darwin's confstr(3) names for the per-user folders. They lie inside the
// simulated Mac (root/private/var/folders/zz/USER/, USER from system.json
// "user", default "admin") so that what a test makes stays in its machine;
// they are made (mode 0700) on first asking, as the system does.
#pragma once

#include <cstddef>

namespace plat::libc {

inline constexpr int _CS_DARWIN_USER_DIR = 65536;
inline constexpr int _CS_DARWIN_USER_TEMP_DIR = 65537;
inline constexpr int _CS_DARWIN_USER_CACHE_DIR = 65538;

// The folder with its closing "/" into `buf` (cut to `len` bytes with a
// NUL); the size the whole text needs with its NUL. 0 with errno when it is
// not there: ENOENT without a machine folder, EINVAL for a user name that is
// not one plain name, or for a name the host's confstr does not know either
// (other names go to the host's).
size_t confstr(int name, char* buf, size_t len);

}  // namespace plat::libc
