/*
 * Runs temporary directories, listing, the operations relative to an open directory, copying and
 * removal on real files, and checks the outcome with stat, lstat and the simulated system log.
 * Calls that return a std::error_code are checked with EXPECT_FALSE for success, because an empty
 * code converts to false; calls that give a value or an error are checked with has_value first.
 * The fixture's tests share the machine's log settings, so that whole log lines can be compared
 * with paths. A helper class lowers the file-size limit of the process to make a copy fail part of
 * the way through.
 */
#include "mcom/directory.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace mcom {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::ScopedEnv;
using plat::testing::TempDir;

// lstat does not follow links, so a dangling symlink left behind still counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Compares whole messages, so the text must be the complete line with its path, not a part of it.
bool Logged(const std::string& text) {
    const auto all = plat::system_log::Messages();
    return std::find(all.begin(), all.end(), text) != all.end();
}

// A directory is read in no particular order, so names are sorted before they are compared.
std::vector<std::string> Sorted(const std::vector<FilePath>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        out.push_back(n.string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One simulated Mac that logs debug lines with their paths.
class DirectoryTest : public ::testing::Test {
protected:
    plat::testing::TestMachine m_mac;
    ScopedEnv m_level{"SIMMAC_OS_LOG_LEVEL", "debug"};
    ScopedEnv m_private{"SIMMAC_OS_LOG_PRIVATE_DATA", "on"};
};

TEST_F(DirectoryTest, ClosingATemporaryDirectoryRemovesItsContents) {
    auto temp = TemporaryDirectory();
    ASSERT_TRUE(temp.has_value()) << temp.error().message();
    auto path = temp->Path();
    ASSERT_TRUE(path.has_value());
    // In the user's temporary folder of the machine, named ".XXXXXX".
    const std::string folder = m_mac / "root/private/var/folders/zz/admin/T/";
    // rfind with position 0 can match only at the start: 0 means the path begins with the folder,
    // anything else is npos.
    EXPECT_EQ(path->string().rfind(folder, 0), 0u) << path->string();
    EXPECT_EQ(path->LastComponent().string().substr(0, 1), ".");
    struct stat st;
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_FALSE(temp->MakeDirectoryAt("sub"));
    // One 64-bit word carries two values: 0644 in the upper 32 bits and 0x0e in the lower. The ull
    // suffix is needed, since shifting a 32-bit int by 32 is undefined.
    auto f = temp->OpenFileAt("sub/f", (0644ull << 32) | 0x0e);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(WriteAll(*f, "data", 4));
    // The directory has been read once, and f is still open, when Close() has to remove
    // everything.
    ASSERT_TRUE(temp->List().has_value());

    EXPECT_FALSE(temp->Close());
    EXPECT_FALSE(Exists(path->string()));
    EXPECT_TRUE(Logged("did recursively remove " + path->string()));
    EXPECT_EQ(temp->fd(), -1);
    EXPECT_FALSE(temp->Close());

    // A moved-from directory closes nothing; the new owner removes.
    auto second = TemporaryDirectory();
    ASSERT_TRUE(second.has_value());
    // Taken before the move, because afterwards second no longer stands for the directory.
    const FilePath p2 = *second->Path();
    Directory owner = std::move(*second);
    EXPECT_FALSE(second->Close());
    EXPECT_TRUE(Exists(p2.string()));
    // With removal switched off, Close() leaves the directory, so the test removes it itself and
    // checks that log line too.
    owner.SetRemoveOnClose(false);
    EXPECT_FALSE(owner.Close());
    EXPECT_TRUE(Exists(p2.string()));
    EXPECT_FALSE(RemoveEmptyDirectory(p2));
    EXPECT_TRUE(Logged("did remove directory " + p2.string()));
}

TEST(Directory, TemporaryDirectoriesFallBackToTheHostsTemporaryFolder) {
    TempDir dir;
    // Points at a path that was never created, so there is no machine to supply a folder. This is
    // also why the test does not use the fixture.
    ScopedEnv none("SIMMAC_ROOT", dir / "no-machine");
    for (const auto& [tmpdir, base] :
         {std::pair<std::string, std::string>{dir.path(), dir.path()}, {"", "/tmp"}}) {
        ScopedEnv host("TMPDIR", tmpdir);
        auto path = TemporaryDirectoryPath();
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->string().rfind(base + "/.", 0), 0u) << path->string();
        // Keeps the host's temporary folder clean, and succeeds only if the new directory was
        // empty.
        EXPECT_FALSE(RemoveEmptyDirectory(*path));
    }
}

TEST_F(DirectoryTest, ListingStartsFromTheBeginningEachTime) {
    TempDir dir;
    auto d = OpenDirectory(dir.path());
    ASSERT_TRUE(d.has_value());
    // An empty directory lists nothing, so the entries "." and ".." are left out.
    EXPECT_TRUE(d->List()->empty());
    ASSERT_TRUE(plat::testing::WriteFile(dir / "a", "1"));
    ASSERT_FALSE(MakeDirectory(dir / "b"));
    ASSERT_EQ(::symlink("nowhere", (dir / "c").c_str()), 0);
    const std::vector<std::string> want = {"a", "b", "c"};
    EXPECT_EQ(Sorted(*d->List()), want);
    // A listing that went on from where the last one ended would return nothing here.
    EXPECT_EQ(Sorted(*d->List()), want);
    EXPECT_TRUE(d->ExistsAt("a"));
    EXPECT_FALSE(d->ExistsAt("c"));  // dangling
    EXPECT_FALSE(d->RenameAt("a", "z"));
    EXPECT_FALSE(d->UnlinkAt("z"));
    EXPECT_FALSE(d->RemoveDirectoryAt("b"));
    // The first UnlinkAt("z") removed the file that was renamed from a, so the second finds no
    // entry.
    EXPECT_EQ(d->UnlinkAt("z"), std::errc::no_such_file_or_directory);
    auto sub = d->OpenDirectoryAt("c");
    EXPECT_EQ(sub.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(d->Close());

    EXPECT_EQ(OpenDirectory(dir / "c").error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(MakePath(dir / "x/y/z"));
    // Missing parents are created, but a full path that already exists is an error, unlike with
    // mkdir -p.
    EXPECT_EQ(MakePath(dir / "x/y/z"), std::errc::file_exists);
    EXPECT_EQ(MakeDirectory(dir / "x"), std::errc::file_exists);

    const std::error_code failed = RemoveEmptyDirectory(dir / "x");
    EXPECT_EQ(failed, std::errc::directory_not_empty);
    EXPECT_EQ(failed.category(), std::system_category());
    bool seen = false;
    for (const auto& m : plat::system_log::Messages()) {
        // Only the start of the line is compared, as the error's text follows it. The / binds
        // tighter than +, so the path is joined before the prefix is built.
        seen = seen || m.rfind("failed to remove directory " + dir / "x" + ": ", 0) == 0;
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(RemoveTree(dir / "x"));
    EXPECT_EQ(RemoveTree(dir / "x"), std::errc::no_such_file_or_directory);
}

TEST_F(DirectoryTest, CopyingOntoAnExistingNameChangesNothing) {
    ORV_REQUIRE_TOOL("setfattr", "getfattr");
    TempDir dir;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "src", "new data"));
    // The attribute and the mode 0600 mark the source, so that the copy below can be seen to carry
    // both along with the data.
    ASSERT_EQ(RunShell("setfattr -n user.tag -v blue " + Quote(dir / "src") + " && chmod 0600 " +
                       Quote(dir / "src")),
              0);
    ASSERT_FALSE(MakeDirectory(dir / "out"));
    ASSERT_TRUE(plat::testing::WriteFile(dir / "out/src", "old"));
    auto out = OpenDirectory(dir / "out");
    ASSERT_TRUE(out.has_value());
    const std::error_code e = out->CopyFileInto(dir / "src");
    // Two error_code objects are equal only if their categories match too, so this asks for the
    // generic category, not just for EEXIST.
    EXPECT_EQ(e, std::error_code(EEXIST, std::generic_category()));
    EXPECT_EQ(plat::testing::ReadFile(dir / "out/src"), "old");

    ASSERT_FALSE(out->CopyFileTo(dir / "src", "copy"));
    EXPECT_EQ(plat::testing::ReadFile(dir / "out/copy"), "new data");
    std::string attrs;
    ASSERT_EQ(RunShellStdout(
                  "getfattr --absolute-names --only-values -n user.tag " + Quote(dir / "out/copy"),
                  &attrs),
              0);
    EXPECT_EQ(attrs, "blue");
    struct stat st;
    ASSERT_EQ(::stat((dir / "out/copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(out->CopyFileTo(dir / "missing", "m"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(Exists(dir / "out/m"));
}

// A file-size limit for the life of the object, with SIGXFSZ ignored so
// that a write past it fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        struct rlimit cut = m_old;
        cut.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &cut);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &m_oldAction);
    }
    // The limit goes back first, so SIGXFSZ has no chance to end the process while the low limit
    // still holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::sigaction(SIGXFSZ, &m_oldAction, nullptr);
    }

private:
    struct rlimit m_old {};
    struct sigaction m_oldAction {};
};

TEST_F(DirectoryTest, ACopyCutShortLeavesNoDestination) {
    TempDir dir;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "big", std::string(1 << 20, 'b')));
    ASSERT_FALSE(MakeDirectory(dir / "out"));
    auto out = OpenDirectory(dir / "out");
    ASSERT_TRUE(out.has_value());
    {
        // The file has 1,048,576 bytes and the limit is 65,536, so the copy fails after it has
        // begun to write. The limit ends with this block, which lets the retry run in full.
        FileSizeLimit limit(64 << 10);
        const std::error_code e = out->CopyFileInto(dir / "big");
        EXPECT_EQ(e, std::error_code(EFBIG, std::system_category()));
        EXPECT_FALSE(Exists(dir / "out/big"));

        // The same through the tree copy.
        EXPECT_EQ(CopyFile(dir / "big", dir / "tree-copy"), std::errc::file_too_large);
        EXPECT_FALSE(Exists(dir / "tree-copy"));
    }
    // So the retry does not meet EEXIST.
    EXPECT_FALSE(out->CopyFileInto(dir / "big"));
    EXPECT_EQ(plat::testing::ReadFile(dir / "out/big").size(), size_t(1) << 20);
}

}  // namespace
}  // namespace mcom
