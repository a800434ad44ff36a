// Full ReFS 1.x volumes of our formatter: a volume filled to the last
// cluster it gives still unmounts, mounts again, deletes and unmounts, and
// the check and the walker find it clean each time.
#include <gtest/gtest.h>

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
        EXPECT_EQ(
            RunShell(Quote(refs1_fs_test::Vozdfs()) + " check " + Quote(m_image) + " 2>&1", &out),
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
