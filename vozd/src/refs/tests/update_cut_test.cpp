// A file's flush whose tree update meets a device that stops taking writes:
// whatever write is the last to land, the failed update and the volume's
// teardown after it give back every page (the services' memory check), and
// the next mount still reads the file's earlier bytes.
#include <gtest/gtest.h>

#include <string>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using Mount = testing_vol::DriverMount<CFileSystemRefs1, testing_dev::FileDevice>;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr char kName[] = "kept";

std::string Bytes(size_t length, uint8_t seed) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // i * 131 repeats every 256 bytes, so without i >> 9 all 512-byte blocks would look alike.
        // The added block number makes neighbouring blocks differ, and a misplaced block shows up
        // in the comparison.
        out[i] = char(uint8_t(i * 131 + seed + (i >> 9)));
    }
    return out;
}

TEST(UpdateCut, FlushCutAfterEveryWriteLeavesNoPages) {
    plat::testing::TempDir dir;
    const std::string image = dir / "cut.img";
    testing_vol::FixedTime clock;
    {
        testing_services::EngineServices svc;
        ASSERT_EQ(refs1_fs_test::FormatImage(image, kGiB), api::kOk);
    }
    const std::string kept = Bytes(3 * kRefs1ClusterSize + 17, 5);
    const std::string later = Bytes(2 * kRefs1ClusterSize + 3, 9);
    testing_dev::FileDevice::Options o;
    // The image already exists from the format step and must be opened as it is, not made anew.
    o.create = false;
    {
        testing_services::EngineServices svc;
        Mount mount(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
        ASSERT_EQ(mount.Mount(), api::kOk) << svc.Lines();
        CFile* file = nullptr;
        ASSERT_EQ(mount.vol->GetRoot()->CreateFile(kNameUtf8, kName, 4, &file), api::kOk);
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, kept.data(), kept.size()), api::kOk);
        ASSERT_EQ(mount.vol->GetRoot()->CloseFile(file), api::kOk);
    }
    // Taken after the first mount's block has closed, so each round starts from the same unmounted
    // image with the earlier bytes in it.
    volume_test::Snapshot base;
    ASSERT_TRUE(base.Take(image));

    bool finished = false;
    // k is the number of writes that still land after the mount. The loop ends at the first k that
    // is not used up; 400 is a bound against running on.
    for (uint64_t k = 0; k < 400 && !finished; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(base.Put(image));
        {
            // Its own services: their check at the end finds what the cut
            // volume kept.
            testing_services::EngineServices svc;
            Mount mount(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
            ASSERT_EQ(mount.Mount(), api::kOk) << svc.Lines();
            const uint64_t before = mount.dev.writes;
            // The mount's own writes are not counted. With 10 writes done and k = 3, the limit is
            // 13.
            mount.dev.writeLimit = before + k;
            CFile* file = nullptr;
            ASSERT_EQ(mount.vol->GetRoot()->OpenFile(kNameUtf8, kName, 4, &file), api::kOk);
            size_t done = 0;
            // The new bytes start at the old end, 17 bytes into the file's fourth cluster, so the
            // update also touches a cluster that holds earlier bytes.
            Result wrote = file->Write(kept.size(), &done, later.data(), later.size());
            Result flushed = wrote == api::kOk ? file->Flush(false) : wrote;
            mount.vol->GetRoot()->CloseFile(file);
            // The volume is torn down while the limit still applies, so writes made by the
            // teardown can be the ones cut off.
            mount.fs->Destroy();
            mount.fs = nullptr;
            // Fewer writes than allowed means that the limit was not reached. Using exactly k is
            // not counted as finished and leads to one more round.
            finished = mount.dev.writes < before + k;
            if (finished) {
                EXPECT_EQ(flushed, api::kOk) << svc.Lines();
            }
        }
        testing_services::EngineServices svc;
        // No write limit is set for this mount. Just the earlier bytes are compared, since a cut
        // round may or may not have kept the appended ones.
        Mount again(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
        ASSERT_EQ(again.Mount(), api::kOk) << svc.Lines();
        CFile* file = nullptr;
        ASSERT_EQ(again.vol->GetRoot()->OpenFile(kNameUtf8, kName, 4, &file), api::kOk);
        std::string back(kept.size(), '\0');
        size_t done = 0;
        EXPECT_EQ(file->Read(0, &done, back.data(), back.size()), api::kOk);
        EXPECT_EQ(done, kept.size());
        EXPECT_TRUE(back == kept);
        ASSERT_EQ(again.vol->GetRoot()->CloseFile(file), api::kOk);
    }
    // Fails if 400 rounds went by without one that ran uncut, because then not every cut point was
    // tried.
    EXPECT_TRUE(finished);
}

}  // namespace
