#include "simmac/machine_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "testing/sample_machine.h"

namespace plat::simmac {
namespace {

TEST(MachineRoot, RootComesFromTheEnvironmentOrTheBuild) {
    {
        testing::ScopedEnv env("SIMMAC_ROOT", "/some/mac//");
        EXPECT_EQ(Root(), "/some/mac");
        EXPECT_EQ(DisksPath(), "/some/mac/disks");
        EXPECT_EQ(RunPath("dev"), "/some/mac/run/dev");
        EXPECT_EQ(RunPath(""), "/some/mac/run");
    }
    testing::ScopedEnv empty("SIMMAC_ROOT", "");
    EXPECT_EQ(Root(), PLAT_TEST_DEFAULT_ROOT);
}

TEST(MachineRoot, MacPathsResolveUnderRoot) {
    testing::ScopedEnv env("SIMMAC_ROOT", "/m");
    struct Case {
        const char* mac;
        const char* host;
    };
    const Case cases[] = {
        {"/", "/m/root"},
        {"/Library/Application Support/Veridan Software",
         "/m/root/Library/Application Support/Veridan Software"},
        {"/System/Library/CoreServices/SystemVersion.plist",
         "/m/root/System/Library/CoreServices/SystemVersion.plist"},
        {"/Volumes/BOOTCAMP/", "/m/root/Volumes/BOOTCAMP/"},
        {"//Volumes///x/./y", "/m/root/Volumes/x/y"},
        {"/Volumes/x/../y", "/m/root/Volumes/y"},
        // ".." never climbs above root/.
        {"/../../etc/passwd", "/m/root/etc/passwd"},
        {"/Volumes/../../../..", "/m/root"},
        // Relative paths are the caller's own business.
        {"relative/path", "relative/path"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostPath(c.mac), c.host) << c.mac;
    }
}

TEST(MachineRoot, RunFoldersAreMadeOnDemand) {
    testing::TempDir dir;
    testing::ScopedEnv env("SIMMAC_ROOT", dir.path());
    ASSERT_TRUE(MakeRunDir("dev/locks"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "run/dev/locks").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(MakeRunDir("dev/locks")) << "again";

    std::ofstream(dir / "run/file") << "x";
    EXPECT_FALSE(MakeRunDir("file"));
    EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace plat::simmac
