// Darwin's removefile(3) and mkpath_np(3) on the host.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace plat::libc {

using removefile_flags_t = uint32_t;
struct removefile_state_s;
using removefile_state_t = removefile_state_s*;

inline constexpr removefile_flags_t REMOVEFILE_RECURSIVE = 1u << 0;
inline constexpr removefile_flags_t REMOVEFILE_KEEP_PARENT = 1u << 1;

// Removes a file, a link (never what it points to) or an empty folder; with
// REMOVEFILE_RECURSIVE a folder and everything below it, through
// descriptors so that no link is followed, and without entering another
// mount (a mount point below is left, and its folder's removal then fails
// with ENOTEMPTY). Removal goes on past a failure; the first one is
// reported. KEEP_PARENT keeps the top folder. 0, or -1 with errno.
int removefile(const char* path, removefile_state_t state, removefile_flags_t flags);

// Makes the folder and its missing parents (the parents get at least
// owner write and search). Returns 0 or an errno value (not -1): EEXIST when
// the path is already a folder, ENOTDIR when it is something else.
int mkpath_np(const char* path, mode_t mode);

}  // namespace plat::libc
