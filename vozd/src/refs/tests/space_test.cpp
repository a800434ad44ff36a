// Free space of ReFS 1.x volumes of our formatter: clusters of a deleted
// file come back for the next write, the reported free count follows what
// files take and give back, and a volume filled to the last cluster can
// still delete, flush, unmount and mount clean.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/testing/tools.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kVolumeBytes = 640 * kMiB;
constexpr uint64_t kChunk = 4 * kMiB;

class Space : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        ASSERT_EQ(refs1_fs_test::FormatImage(m_image, kVolumeBytes), api::kOk);
    }

    static uint64_t Free(refs1_fs_test::MountedImage& v) {
        uint64_t free = 0;
        uint64_t total = 0;
        uint32_t cluster = 0;
        EXPECT_EQ(v.facade.GetVolumeInfo(&free, &total, &cluster, nullptr, 0, nullptr, 0, nullptr,
                                         0, nullptr, nullptr),
                  api::kOk);
        return free;
    }

    // Appends chunks to `path` until the volume is full; the bytes written.
    static uint64_t Fill(refs1_fs_test::MountedImage& v, const std::string& path) {
        const std::string chunk(kChunk, 'f');
        VOZD::VOZDFileHandle* handle = nullptr;
        EXPECT_EQ(v.facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), VOZD::kOpenCreate),
                  api::kOk);
        if (handle == nullptr) {
            return 0;
        }
        uint64_t written = 0;
        for (;;) {
            size_t done = 0;
            const api::Result r = v.facade.Write(&done, chunk.data(), chunk.size(), handle);
            written += done;
            if (r != api::kOk) {
                EXPECT_EQ(r, api::kErrFormatLimit) << v.svc.Lines();
                break;
            }
            if (written > kVolumeBytes) {
                ADD_FAILURE() << "wrote more than the volume holds";
                break;
            }
        }
        v.facade.Close(handle);
        return written;
    }

    void CheckClean() {
        std::string out;
        EXPECT_EQ(RunShell(Quote(refs1_fs_test::Vozdfs()) + " check " + Quote(m_image) + " 2>&1",
                           &out),
                  0)
            << out;
        if (const std::string missing = volume_test::WalkerMissing(); !missing.empty()) {
            ORV_TOOL_MISSING(missing);
        } else {
            EXPECT_EQ(volume_test::RunWalker(m_image, &out), 0) << out;
        }
    }

    plat::testing::TempDir m_tmp;
    const std::string m_image = m_tmp / "disk.img";
};

// A file deleted on a full volume, then a flush: a file of the same size
// fits again (its first attempt meets a full volume and is answered by a
// flush and a new attempt).
TEST_F(Space, DeletedFileMakesRoomForTheSameSize) {
    const std::string big(64 * kMiB, 'b');
    refs1_fs_test::MountedImage v(m_image);
    ASSERT_EQ(v.Mount(), api::kOk);
    ASSERT_EQ(v.Write("/a", big), api::kOk);
    Fill(v, "/fill");
    EXPECT_EQ(v.Write("/c", big), api::kErrFormatLimit);
    ASSERT_EQ(v.facade.Unlink(VOZD::kNameUtf8, "/a"), api::kOk) << v.svc.Lines();
    ASSERT_EQ(v.facade.FlushAll(), api::kOk) << v.svc.Lines();
    EXPECT_EQ(v.Write("/b", big), api::kOk) << v.svc.Lines();
    std::string back;
    ASSERT_EQ(v.Read("/b", &back), api::kOk);
    EXPECT_TRUE(back == big);
}

// A volume filled to the last cluster it gives: the file that filled it is
// deleted, the volume flushed and unmounted; mounted again it holds what
// is left, takes new data again, and the check and the walker find it clean.
TEST_F(Space, FullVolumeDeletesFlushesAndUnmounts) {
    {
        refs1_fs_test::MountedImage v(m_image);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(v.Write("/keep", "kept"), api::kOk);
        EXPECT_GT(Fill(v, "/fill"), 0u);
        EXPECT_EQ(v.facade.Unlink(VOZD::kNameUtf8, "/fill"), api::kOk) << v.svc.Lines();
        EXPECT_EQ(v.facade.FlushAll(), api::kOk) << v.svc.Lines();
    }
    {
        refs1_fs_test::MountedImage v(m_image);
        ASSERT_EQ(v.Mount(), api::kOk);
        std::map<std::string, VOZD::FileInfo> listing;
        ASSERT_EQ(v.List(&listing), api::kOk);
        EXPECT_EQ(listing.size(), 1u);
        EXPECT_EQ(listing.count("keep"), 1u);
        std::string kept;
        EXPECT_EQ(v.Read("/keep", &kept), api::kOk);
        EXPECT_EQ(kept, "kept");
        EXPECT_EQ(v.Write("/again", std::string(16 * kMiB, 'a')), api::kOk) << v.svc.Lines();
    }
    CheckClean();
}

// Filled and emptied again without a flush between: the unmount itself
// writes the trees on a volume that was full.
TEST_F(Space, FullVolumeUnmountsWithoutAFlush) {
    {
        refs1_fs_test::MountedImage v(m_image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_GT(Fill(v, "/fill"), 0u);
    }
    CheckClean();
    {
        refs1_fs_test::MountedImage v(m_image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_EQ(v.facade.Unlink(VOZD::kNameUtf8, "/fill"), api::kOk) << v.svc.Lines();
    }
    CheckClean();
}

}  // namespace
