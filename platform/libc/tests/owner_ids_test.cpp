/*
 * Checks the name lookups against whatever accounts the host has, reading the expected ids from
 * libc instead of fixing them.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "libc/owner_ids.h"

namespace plat::libc {
namespace {

TEST(OwnerIds, SystemOwnersAndHostNames) {
    // Odd starting values, so that a lookup reporting success without setting the id is likely to
    // show.
    uid_t uid = 12345;
    gid_t gid = 12345;
    ASSERT_EQ(user_id_of("root", &uid), 0);
    ASSERT_EQ(group_id_of("wheel", &gid), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(uid, ::geteuid()) << "root is the process's own user when it is not root";
        EXPECT_EQ(gid, ::getegid());
    } else {
        EXPECT_EQ(uid, 0u);
        // As root a host's own wheel group wins; group 0 is expected only where there is none.
        const struct group* g = ::getgrnam("wheel");
        EXPECT_EQ(gid, g ? g->gr_gid : 0u);
    }

    // Any other name is the host's.
    const struct passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(user_id_of(me->pw_name, &uid), 0);
    EXPECT_EQ(uid, me->pw_uid);
    const struct group* mine = ::getgrgid(::getegid());
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(group_id_of(mine->gr_name, &gid), 0);
    EXPECT_EQ(gid, mine->gr_gid);

    EXPECT_EQ(user_id_of("no-such-user-here", &uid), ENOENT);
    EXPECT_EQ(group_id_of("no-such-group-here", &gid), ENOENT);
    EXPECT_EQ(user_id_of("", &uid), EINVAL);
    // A null name must be refused before it reaches strcmp.
    EXPECT_EQ(group_id_of(nullptr, &gid), EINVAL);
}

}  // namespace
}  // namespace plat::libc
