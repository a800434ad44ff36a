// User and group names to ids, as chown(8) resolves them. The system's
// owners "root" and "wheel" stand for the process's own user and group when
// it does not run as root, so that code which hands files to root runs
// unprivileged on a build machine; as root, "wheel" is group 0 where the
// host has no such group.
#pragma once

#include <sys/types.h>

namespace plat::libc {

// 0 with the id set, or an errno value: ENOENT for an unknown name, EINVAL
// for a null or empty one.
int user_id_of(const char* name, uid_t* uid);
int group_id_of(const char* name, gid_t* gid);

}  // namespace plat::libc
