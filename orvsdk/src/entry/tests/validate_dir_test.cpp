// Target folders checked before an act writes into them: names a folder
// cannot hold, a missing folder, one that refuses a new file and one that is
// not empty, on the host and inside a volume the engine's driver mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/testing/model_fixture.h"
#include "winfix/vsr_files.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

_STUB_FILE_INFO Host(const std::string& path) {
    _STUB_FILE_INFO file{};
    CStubMan::SFI_Create(nullptr, path.c_str(), nullptr, &file);
    return file;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A folder where even this process cannot make a file: a mode the owner
// cannot write, or, for root, which ignores modes, a kernel folder.
std::string UnwritableFolder(const std::string& made) {
    ::chmod(made.c_str(), 0555);
    if (::access(made.c_str(), W_OK) != 0) {
        return made;
    }
    const std::string probe = "/sys/orv-probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        return {};
    }
    return errno == EACCES || errno == EROFS ? "/sys" : std::string();
}

class ValidateDir : public ModelFixtureOn<CStubMan> {
protected:
    CStubMan& Man() { return *m_man; }
};

TEST_F(ValidateDir, HostFolders) {
    const std::string root = m_dir / "host";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(root + "/empty") + " " + Quote(root + "/files") + " " +
                       Quote(root + "/folders/sub") + " " + Quote(root + "/ro") + " && touch " +
                       Quote(root + "/files/a") + " " + Quote(root + "/plain")),
              0);
    struct Case {
        std::string path;
        bool writable, empty, onlyFolders;
        uint32_t expected;
    };
    const Case cases[] = {
        {root + "/a?b", true, true, false, 0x11142},  // refused before any look
        {root + "/a|b", false, false, false, 0x11142},
        {root + "/quote\"", false, false, false, 0x11142},
        {root + "/missing", false, false, false, 0x11047},
        {root + "/empty", true, true, false, 0},
        {root + "/empty/", true, true, true, 0},
        {root + "/files", false, true, false, 0x1104B},
        {root + "/files", true, true, true, 0},  // files do not count
        {root + "/folders", false, true, true, 0x1104B},
        {root + "/folders", false, false, false, 0},
        {root + "/plain", false, true, false, 0},  // a file is no folder to hold entries
    };
    for (const Case& c : cases) {
        const _STUB_FILE_INFO file = Host(c.path);
        EXPECT_EQ(Man().SFI_ValidateDir(&file, c.writable, c.empty, c.onlyFolders), c.expected)
            << c.path << " " << c.writable << c.empty << c.onlyFolders;
    }
    EXPECT_FALSE(Exists(root + "/empty/$access_tmp"));
    EXPECT_FALSE(Exists(root + "/files/$access_tmp"));
    EXPECT_EQ(Man().SFI_ValidateDir(nullptr, false, false, false), 0x10060u);

    const std::string ro = UnwritableFolder(root + "/ro");
    if (ro.empty()) {
        GTEST_SKIP() << "no folder here refuses a new file";
    }
    const _STUB_FILE_INFO file = Host(ro);
    EXPECT_EQ(Man().SFI_ValidateDir(&file, true, false, false), 0x1104Cu) << ro;
    EXPECT_FALSE(Exists(ro + "/$access_tmp"));
    EXPECT_EQ(Man().SFI_ValidateDir(&file, false, false, false), 0u) << ro;
}

TEST_F(ValidateDir, HostEmptinessWithoutALocator) {
    const std::string root = m_dir / "e";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(root + "/d") + " && touch " + Quote(root + "/f")), 0);
    EXPECT_TRUE(VSR_IsDirEmpty(nullptr, "", nullptr, false));
    EXPECT_TRUE(VSR_IsDirEmpty(nullptr, nullptr, nullptr, false));
    EXPECT_TRUE(VSR_IsDirEmpty(nullptr, (root + "/f").c_str(), nullptr, false));
    EXPECT_TRUE(VSR_IsDirEmpty(nullptr, (root + "/d").c_str(), nullptr, false));
    EXPECT_FALSE(VSR_IsDirEmpty(nullptr, root.c_str(), nullptr, false));
    EXPECT_FALSE(VSR_IsDirEmpty(nullptr, root.c_str(), nullptr, true));
}

// A FAT volume on a GPT disk that the host has not mounted: the locator is
// in volume form and the check runs through the engine's driver.
TEST_F(ValidateDir, FoldersInsideAVolume) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mmd", "mcopy", "mdir", "fsck.fat");
    const std::string image = Truncated("fat.img", 64);
    const std::string vol = image + "@@" + std::to_string(2048 * 512);
    ASSERT_EQ(RunShell("sgdisk -n 1:2048:+48M -t 1:0700 " + Quote(image) + " >/dev/null && " +
                       "mkfs.fat -F 32 --offset 2048 " + Quote(image) + " 49152 >/dev/null && " +
                       "mmd -i " + Quote(vol) + " ::/empty ::/full ::/full/sub && " + "echo x > " +
                       Quote(m_dir / "x") + " && mcopy -i " + Quote(vol) + " " +
                       Quote(m_dir / "x") + " ::/full/x"),
              0);
    CBaseObj::m_writeEnable = 1;
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = nullptr;
    for (CPartition* p : Used(disk)) {
        part = p;
    }
    ASSERT_NE(part, nullptr);
    if (!part->IsVozdRequired(0, 1)) {
        GTEST_SKIP() << "the partition is reached through the host here";
    }
    auto inside = [&](const char* path) {
        _STUB_FILE_INFO file{};
        CStubMan::SFI_Create(part, path, nullptr, &file);
        EXPECT_EQ(file.isVozdPath, 1) << path;
        return file;
    };
    const _STUB_FILE_INFO empty = inside("/empty");
    const _STUB_FILE_INFO full = inside("/full");
    const _STUB_FILE_INFO missing = inside("/missing");
    EXPECT_EQ(Man().SFI_ValidateDir(&empty, true, true, false), 0u);
    EXPECT_EQ(Man().SFI_ValidateDir(&full, false, true, false), 0x1104Bu);
    EXPECT_EQ(Man().SFI_ValidateDir(&full, true, true, true), 0x1104Bu);
    EXPECT_EQ(Man().SFI_ValidateDir(&missing, false, false, false), 0x11047u);
    Forget();

    std::string listing;
    ASSERT_EQ(RunShellStdout("mdir -b -i " + Quote(vol) + " ::/empty", &listing), 0);
    EXPECT_EQ(listing.find("access_tmp"), std::string::npos) << listing;
    const std::string part0 = m_dir / "part.img";
    EXPECT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(part0) +
                       " bs=512 skip=2048 count=98304 status=none && fsck.fat -n " + Quote(part0) +
                       " >/dev/null"),
              0);
}

}  // namespace
