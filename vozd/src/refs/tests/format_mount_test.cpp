// Volumes of the formatter mounted through the facade: the first mount makes
// the system objects and opens the root, later mounts find them; a format
// cut at any write leaves nothing a mount takes; vozdfs puts a tree with
// modes, times, links and attributes, naming what the volume cannot hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>

#include "enginetest/cut_device.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs1_format.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(Refs1FormatMount, FirstAndLaterMounts) {
    TempDir dir;
    const std::string image = dir / "mount.img";
    std::vector<std::string> messages;
    ASSERT_EQ(refs1_fs_test::FormatImage(image, kGiB, 512, u"Daten", &messages), api::kOk);
    for (int mount = 0; mount < 2; ++mount) {
        SCOPED_TRACE(mount == 0 ? "first mount" : "second mount");
        refs1_fs_test::MountedImage volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk) << volume.svc.Lines();
        std::map<std::string, FileInfo> entries;
        ASSERT_EQ(volume.List(&entries), api::kOk);
        ASSERT_EQ(volume.Write("/hello.txt", "hello"), api::kOk);
        std::string data;
        ASSERT_EQ(volume.Read("/hello.txt", &data), api::kOk);
        EXPECT_EQ(data, "hello");
    }
    if (volume_test::WalkerMissing().empty()) {
        std::string out;
        EXPECT_EQ(volume_test::RunWalker(image, &out), 0) << out;
    }
}

// Every cut leaves an image the mount refuses, or (over an older volume,
// when no write lasted) the older volume as it was.
TEST(Refs1FormatMount, CutFormatsDoNotMount) {
    TempDir dir;
    const std::string image = dir / "cut.img";
    const uint64_t bytes = 512 * (uint64_t{1} << 20);
    ASSERT_TRUE(volume_test::MakeImage(image, bytes));
    int64_t writes = 0;
    {
        refs1_test::EngineServices svc(false);
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice file(image, o);
        testing_dev::CutDevice device(&file);
        ASSERT_EQ(FormatReFs(svc.mm, &device, svc.strings, nullptr, nullptr, nullptr, 512, 0x10000,
                             kNameUtf16, nullptr, 0, nullptr, nullptr),
                  api::kOk);
        writes = device.writes;
    }
    for (int64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut at write " + std::to_string(k));
        ASSERT_TRUE(volume_test::MakeImage(image, bytes));
        {
            refs1_test::EngineServices svc(false);
            testing_dev::FileDevice::Options o;
            o.create = false;
            testing_dev::FileDevice file(image, o);
            testing_dev::CutDevice device(&file);
            device.allowed = k;
            EXPECT_NE(FormatReFs(svc.mm, &device, svc.strings, nullptr, nullptr, nullptr, 512,
                                 0x10000, kNameUtf16, nullptr, 0, nullptr, nullptr),
                      api::kOk);
        }
        const std::string before = SparseSha256Of(image);
        refs1_fs_test::MountedImage volume(image);
        EXPECT_NE(volume.Mount(), api::kOk);
        volume.Unmount();
        EXPECT_EQ(SparseSha256Of(image), before) << "a refused mount writes nothing";
    }
}

// put over a volume without hard links or extended attributes: modes and
// times go through the created objects, the links and attributes it cannot
// keep are named, and the exit status says the copy is not whole.
TEST(Refs1FormatMount, PutNamesWhatTheVolumeCannotHold) {
    TempDir dir;
    const std::string image = dir / "put.img";
    const std::string host = dir / "host";
    ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
    ASSERT_TRUE(plat::testing::WriteFile(host + "/a.txt", "alpha"));
    ASSERT_EQ(::chmod((host + "/a.txt").c_str(), 0640), 0);
    ASSERT_EQ(::link((host + "/a.txt").c_str(), (host + "/b.txt").c_str()), 0);
    const bool xattrs = ::setxattr((host + "/a.txt").c_str(), "user.note", "x", 1, 0) == 0;
    // 2020-01-01 00:00:00 UTC, a whole second.
    const timespec when[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (host + "/a.txt").c_str(), when, 0), 0);
    const uint64_t fileTime = uint64_t{1577836800} * 10000000 + 116444736000000000ull;
    ASSERT_EQ(refs1_fs_test::FormatImage(image, kGiB), api::kOk);
    std::string out;
    const int rc = RunShell(
        Quote(refs1_fs_test::Vozdfs()) + " put " + Quote(image) + " " + Quote(host) + " /", &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("/b.txt: hard link to /a.txt: not kept"), std::string::npos) << out;
    if (xattrs) {
        EXPECT_NE(out.find("/a.txt: extended attribute user.note: not kept"), std::string::npos)
            << out;
    }
    ASSERT_EQ(RunShell(Quote(refs1_fs_test::Vozdfs()) + " cat " + Quote(image) + " /a.txt", &out),
              0);
    EXPECT_EQ(out, "alpha");
    refs1_fs_test::MountedImage volume(image);
    ASSERT_EQ(volume.Mount(), api::kOk);
    FileInfo info{};
    ASSERT_EQ(volume.facade.GetFSObjInfo(kNameUtf8, "/a.txt", &info), api::kOk);
    EXPECT_EQ(info.writeTime, fileTime) << "set through the object";
}

}  // namespace
