/*
 * Runs the libc calls on real files in temporary folders, with shell commands building the trees
 * and reading attributes back independently of the calls under test. The confstr and privacy tests
 * use a simulated machine whose settings name the user and the denied places. Failure cases check
 * errno as well as the return value, and several also check what is left on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "libc/confstr.h"
#include "libc/copyfile.h"
#include "libc/getpath.h"
#include "libc/removefile.h"
#include "libc/xattr.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat::libc {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

// lstat makes a link count by itself, even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(RemoveFile, TreeGoesLinksAreNotFollowed) {
    TempDir dir;
    ASSERT_EQ(RunShell("cd " + Quote(dir.path()) +
                       " && mkdir -p tree/a/b outside && echo keep > outside/f && echo x > "
                       "tree/a/b/f && ln -s ../../outside tree/a/link && ln -s ../outside/f "
                       "tree/file-link"),
              0);
    // Two links lead out of the tree, one to a folder and one to a file. That outside/f keeps its
    // text shows both were removed as links.
    EXPECT_EQ(removefile((dir / "tree").c_str(), nullptr, REMOVEFILE_RECURSIVE), 0);
    EXPECT_FALSE(Exists(dir / "tree"));
    EXPECT_EQ(plat::testing::ReadFile(dir / "outside/f"), "keep\n");

    // Without the flag a folder with entries stays.
    ASSERT_EQ(RunShell("mkdir -p " + Quote(dir / "full/x")), 0);
    EXPECT_EQ(removefile((dir / "full").c_str(), nullptr, 0), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    // The two flags together empty the folder and leave it standing.
    EXPECT_EQ(
        removefile((dir / "full").c_str(), nullptr, REMOVEFILE_RECURSIVE | REMOVEFILE_KEEP_PARENT),
        0);
    EXPECT_TRUE(Exists(dir / "full"));
    EXPECT_FALSE(Exists(dir / "full/x"));
    EXPECT_EQ(removefile((dir / "gone").c_str(), nullptr, REMOVEFILE_RECURSIVE), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A tmpfs mounted for the life of the object; `mounted` is false where the
// process may not mount.
struct ScopedTmpfs {
    explicit ScopedTmpfs(const std::string& at)
        : point(at), mounted(RunShell("mount -t tmpfs fs-test " + Quote(at)) == 0) {}
    ~ScopedTmpfs() {
        if (mounted) {
            RunShell("umount " + Quote(point));
        }
    }
    std::string point;
    bool mounted;
};

TEST(RemoveFile, AnotherMountIsNotEntered) {
    TempDir dir;
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(dir / "tree/mnt") + " && echo x > " + Quote(dir / "tree/f")),
        0);
    // Declared after `dir`, so destroyed before it: the tmpfs is unmounted before the temporary
    // folder's own destructor runs.
    ScopedTmpfs mount(dir / "tree/mnt");
    if (!mount.mounted) {
        GTEST_SKIP() << "mounting a tmpfs needs privileges this process lacks";
    }
    ASSERT_TRUE(plat::testing::WriteFile(dir / "tree/mnt/inside", "stays"));
    EXPECT_EQ(removefile((dir / "tree").c_str(), nullptr, REMOVEFILE_RECURSIVE), -1);
    // The walk keeps EBUSY when it meets the mount point, and the ENOTEMPTY of the last rmdir
    // comes too late to replace it; the test accepts either.
    EXPECT_TRUE(errno == EBUSY || errno == ENOTEMPTY) << errno;
    EXPECT_EQ(plat::testing::ReadFile(dir / "tree/mnt/inside"), "stays");
    // The mount did not end the walk: its sibling is gone whichever of the two readdir gave first.
    EXPECT_FALSE(Exists(dir / "tree/f"));
}

TEST(MkpathNp, MakesParentsAndAnswersErrnoValues) {
    TempDir dir;
    EXPECT_EQ(mkpath_np((dir / "a/b/c").c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The path is already complete, so the call answers EEXIST itself, not -1 with errno.
    EXPECT_EQ(mkpath_np((dir / "a/b/c").c_str(), 0755), EEXIST);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "file", "x"));
    EXPECT_EQ(mkpath_np((dir / "file").c_str(), 0755), ENOTDIR);
    // The opening stat fails here, so the answer comes from the loop: mkdir on "file" says EEXIST,
    // and stat then shows it is no folder.
    EXPECT_EQ(mkpath_np((dir / "file/sub").c_str(), 0755), ENOTDIR);
}

TEST(GetPath, FollowsRenamesAndRefusesRemovedOnes) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    const int fd = ::open((dir / "d").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char path[MAXPATHLEN];
    ASSERT_EQ(fcntl(fd, F_GETPATH, path), 0);
    // The kernel's name has links resolved, so the expected path must be resolved too, in case the
    // temporary folder is reached through one.
    char real[4096];
    ASSERT_NE(::realpath((dir / "d").c_str(), real), nullptr);
    EXPECT_STREQ(path, real);
    // The descriptor is open on the folder, not on its name, so the next answer must show the new
    // name.
    ASSERT_EQ(::rename((dir / "d").c_str(), (dir / "e").c_str()), 0);
    ASSERT_EQ(fcntl(fd, F_GETPATH, path), 0);
    EXPECT_EQ(std::string(path).substr(std::string(path).size() - 2), "/e");
    ASSERT_EQ(::rmdir((dir / "e").c_str()), 0);
    // The name now read from /proc ends in " (deleted)" and leads to nothing, which gives ENOENT
    // instead of a stale path.
    EXPECT_EQ(fcntl(fd, F_GETPATH, path), -1);
    EXPECT_EQ(errno, ENOENT);
    // The command is tested before the descriptor is looked at, so another one gives EINVAL even
    // though the folder is removed.
    EXPECT_EQ(fcntl(fd, 1, path), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
}

TEST(Confstr, UserTemporaryFolderLiesInTheMachine) {
    plat::testing::TestMachine mac(R"("user": "kim")");
    char buf[1024];
    const size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
    const std::string want = mac / "root/private/var/folders/zz/kim/T/";
    // The answered size counts the terminating NUL.
    ASSERT_EQ(n, want.size() + 1);
    EXPECT_EQ(std::string(buf), want);
    struct stat st;
    ASSERT_EQ(::stat(buf, &st), 0);
    // The folder must exist once its path has been answered, with access for its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Cut to the buffer, the whole size answered.
    char small[8];
    EXPECT_EQ(confstr(_CS_DARWIN_USER_TEMP_DIR, small, sizeof small), want.size() + 1);
    // Eight bytes hold seven characters and the NUL.
    EXPECT_EQ(std::string(small), want.substr(0, 7));

    // A user name with path steps would move the folder elsewhere, so the call must refuse it with
    // 0 and EINVAL.
    mac.WriteSystem(0, "disk0s2", R"("user": "../../etc")");
    EXPECT_EQ(confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf), 0u);
    EXPECT_EQ(errno, EINVAL);
    // With no user in the settings the path falls back to "admin".
    mac.WriteSystem(0, "disk0s2");
    ASSERT_GT(confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), mac / "root/private/var/folders/zz/admin/T/");
}

TEST(Xattr, NamesLiveInTheUserNamespace) {
    ORV_REQUIRE_TOOL("setfattr", "getfattr");
    TempDir dir;
    const std::string f = dir / "f";
    ASSERT_TRUE(plat::testing::WriteFile(f, "x"));
    ASSERT_EQ(setxattr(f.c_str(), "com.apple.k", "v1", 2, 0, 0), 0);
    std::string out;
    // getfattr sees the host's own name, which proves the "user." prefix was added on the way in.
    ASSERT_EQ(
        RunShell("getfattr --absolute-names --only-values -n user.com.apple.k " + Quote(f), &out),
        0);
    EXPECT_EQ(out, "v1");
    // The other direction: an attribute set by a host tool must appear without its prefix.
    ASSERT_EQ(RunShell("setfattr -n user.b -v 22 " + Quote(f)), 0);
    char names[256];
    const ssize_t len = listxattr(f.c_str(), names, sizeof names, XATTR_NOFOLLOW);
    ASSERT_GT(len, 0);
    const std::string list(names, size_t(len));
    // The explicit length 12 takes the NUL into the search, so "com.apple.k" must end there and
    // not merely begin a longer name.
    EXPECT_NE(list.find(std::string("com.apple.k\0", 12)), std::string::npos);
    EXPECT_NE(list.find(std::string("b\0", 2)), std::string::npos);
    EXPECT_EQ(listxattr(f.c_str(), nullptr, 0, 0), len);
    // The two names alone need 12 + 2 = 14 bytes, so three cannot do.
    EXPECT_EQ(listxattr(f.c_str(), names, 3, 0), -1);
    EXPECT_EQ(errno, ERANGE);
    char value[8];
    EXPECT_EQ(getxattr(f.c_str(), "missing", value, sizeof value, 0, XATTR_NOFOLLOW), -1);
    EXPECT_EQ(errno, ENOATTR);
    // "b" exists already, so CREATE must fail; this also proves the option is translated to the
    // host's flag.
    EXPECT_EQ(setxattr(f.c_str(), "b", "3", 1, 0, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    // Only the position, 4, is wrong here.
    EXPECT_EQ(getxattr(f.c_str(), "b", value, sizeof value, 4, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // A link's own attributes, not its target's.
    ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
    // Followed, the link gives the target's two bytes "22".
    EXPECT_EQ(getxattr((dir / "l").c_str(), "b", value, sizeof value, 0, 0), 2);
    EXPECT_EQ(getxattr((dir / "l").c_str(), "b", value, sizeof value, 0, XATTR_NOFOLLOW), -1);
    // Linux keeps "user." attributes on regular files and folders only, so the link's own list is
    // empty, which is a success of size 0.
    EXPECT_EQ(listxattr((dir / "l").c_str(), names, sizeof names, XATTR_NOFOLLOW), 0);
}

TEST(Xattr, PrivacyDeniedPlacesGiveEperm) {
    plat::testing::TestMachine mac(
        R"("privacy": {"denied": ["/Library/Application Support/com.apple.TCC"]})");
    mac.WriteFile("root/Library/Application Support/com.apple.TCC/TCC.db", "x");
    const std::string tcc = mac / "root/Library/Application Support/com.apple.TCC";
    char value[8];
    // The test never sets this attribute; EPERM rather than ENOATTR shows that the denial is
    // decided before the lookup.
    EXPECT_EQ(getxattr(tcc.c_str(), "com.apple.rootless", value, sizeof value, 0, XATTR_NOFOLLOW),
              -1);
    EXPECT_EQ(errno, EPERM);
    // The denial reaches entries below the named folder and holds even when only the size is
    // asked.
    EXPECT_EQ(listxattr((tcc + "/TCC.db").c_str(), nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(CopyFile, FailedCopyTakesBackWhatItMade) {
    TempDir dir;
    ASSERT_EQ(RunShell("cd " + Quote(dir.path()) +
                       " && mkdir -p src/a && echo 1 > src/a/one && mkfifo src/a/pipe"),
              0);
    // A fifo cannot be copied: the tree made so far goes again.
    EXPECT_EQ(copyfile((dir / "src").c_str(), (dir / "dst").c_str(), nullptr,
                       COPYFILE_ALL | COPYFILE_RECURSIVE | COPYFILE_NOFOLLOW),
              -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_FALSE(Exists(dir / "dst"));
    // Into a folder that was there: only what the copy made goes.
    ASSERT_EQ(::mkdir((dir / "dst").c_str(), 0755), 0);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "dst/mine", "m"));
    EXPECT_EQ(copyfile((dir / "src").c_str(), (dir / "dst").c_str(), nullptr,
                       COPYFILE_ALL | COPYFILE_RECURSIVE | COPYFILE_NOFOLLOW),
              -1);
    // The folder and this file were there before, so undoing the copy must go by what it created,
    // not empty the destination.
    EXPECT_TRUE(Exists(dir / "dst/mine"));
    EXPECT_FALSE(Exists(dir / "dst/a"));
    // Bit 30 belongs to no listed flag; the source is valid, so the flag alone causes the refusal.
    EXPECT_EQ(copyfile((dir / "src").c_str(), (dir / "x").c_str(), nullptr, 1u << 30), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace plat::libc
