// Darwin's copyfile(3) and fcopyfile(3) on the host: data (cloned with
// FICLONE when asked and the file system can, else copied), extended
// attributes, POSIX ACLs, owner, mode and times; symbolic links copied as
// links and folders with their contents when asked.
//
// Unlike the system's, a copy that fails removes what it created, so that a
// retry does not meet EEXIST; a destination that was there before is left
// (its data may already be replaced).
#pragma once

#include <cstdint>

namespace plat::libc {

using copyfile_flags_t = uint32_t;
// Not kept: the calls take only a null state.
struct copyfile_state_s;
using copyfile_state_t = copyfile_state_s*;

inline constexpr copyfile_flags_t COPYFILE_ACL = 1u << 0;
inline constexpr copyfile_flags_t COPYFILE_STAT = 1u << 1;
inline constexpr copyfile_flags_t COPYFILE_XATTR = 1u << 2;
inline constexpr copyfile_flags_t COPYFILE_DATA = 1u << 3;
inline constexpr copyfile_flags_t COPYFILE_SECURITY = COPYFILE_STAT | COPYFILE_ACL;
inline constexpr copyfile_flags_t COPYFILE_METADATA = COPYFILE_SECURITY | COPYFILE_XATTR;
inline constexpr copyfile_flags_t COPYFILE_ALL = COPYFILE_METADATA | COPYFILE_DATA;
inline constexpr copyfile_flags_t COPYFILE_RECURSIVE = 1u << 15;
inline constexpr copyfile_flags_t COPYFILE_EXCL = 1u << 17;
inline constexpr copyfile_flags_t COPYFILE_NOFOLLOW_SRC = 1u << 18;
inline constexpr copyfile_flags_t COPYFILE_NOFOLLOW_DST = 1u << 19;
inline constexpr copyfile_flags_t COPYFILE_UNLINK = 1u << 21;
inline constexpr copyfile_flags_t COPYFILE_NOFOLLOW = COPYFILE_NOFOLLOW_SRC | COPYFILE_NOFOLLOW_DST;
inline constexpr copyfile_flags_t COPYFILE_CLONE = 1u << 24;
inline constexpr copyfile_flags_t COPYFILE_CLONE_FORCE = 1u << 25;

// 0 on success; -1 with errno. A flag not listed above gives EINVAL, a
// state other than null EINVAL, a source that is neither a file, a folder
// nor a link ENOTSUP.
int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags);
// The same between open descriptors: the whole of `from` from its start
// replaces the data of `to` (FICLONE first when a clone flag is given);
// RECURSIVE, NOFOLLOW, EXCL and UNLINK have no meaning here and are ignored.
int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags);

}  // namespace plat::libc
