// The volume log of a formatted 600 MiB volume: the format lays it out and
// its logfile information, a start opens it, a read-only start writes
// nothing, and a damaged log is kept with the volume read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_format.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"

namespace {

using namespace VOZD;

// 629,145,600 bytes, which is 153,600 pages of kPage.
constexpr uint64_t kBytes = uint64_t{600} << 20;
// The unit of the page numbers in LogPlace. It stays 4096 for both cluster sizes, so a page number
// times kPage is a byte offset in the image.
constexpr uint32_t kPage = 4096;

// A 600 MiB image formatted by FormatReFs3.
struct Formatted {
    explicit Formatted(uint32_t clusterSize) {
        path = dir / "refs3_log.img";
        testing_dev::FileDevice::Options o;
        o.size = kBytes;
        // Local to the constructor, so this device is gone before a Mounted opens the same image
        // with create off.
        testing_dev::FileDevice device(path, o);
        OptFormat options{};
        // Only kept here, because a fatal gtest assertion cannot be used in a constructor; each
        // test asserts it before mounting.
        formatted = FormatReFs3(svc.mm, &device, svc.strings, &clock, nullptr, svc.log, 512,
                                clusterSize, kNameUtf16, nullptr, 0, nullptr, &options);
    }

    // A volume object on the image, started (mounted) read-only or not.
    struct Mounted {
        // The first step that fails decides `status`. With no volume object it stays kErrInvalid,
        // so a test that asserts `status` stops before it touches a null `fs`.
        Mounted(Formatted& f, bool readOnly) {
            testing_dev::FileDevice::Options o;
            o.create = false;
            device = std::make_unique<testing_dev::FileDevice>(f.path, o);
            fs = CFileSystemRefs::Create(f.svc.mm, f.svc.strings, &f.clock, f.svc.log);
            if (fs == nullptr) {
                return;
            }
            fs->AttachDevice(device.get());
            // Set before InitFromBoot and Start, so both already run in the chosen mode.
            fs->SetReadOnlyMount(readOnly);
            status = fs->InitFromBoot(false, nullptr);
            if (status == api::kOk) {
                status = fs->Start(fs->GetVolumeContext(), nullptr, 0, 0, &report);
            }
        }
        ~Mounted() { Stop(); }
        // Shuts down only a volume that started, but destroys the object either way. Clearing `fs`
        // makes a second call do nothing and return kOk, so a test can check the result here and
        // the destructor can still call it.
        Result Stop() {
            Result st = api::kOk;
            if (fs != nullptr) {
                if (status == api::kOk) {
                    st = fs->Shutdown(fs->GetVolumeContext(), 0, nullptr, 0);
                }
                fs->Destroy();
                fs = nullptr;
            }
            return st;
        }
        // Outlives the volume object: the destructor's body runs Stop before members are
        // destroyed.
        std::unique_ptr<testing_dev::FileDevice> device;
        CFileSystemRefs* fs = nullptr;
        Result status = api::kErrInvalid;
        uint64_t report = 0;
    };

    // The log area followed by the control pages, which lie outside it and need reads of their
    // own.
    std::vector<uint8_t> LogBytes(const refs3_test::LogPlace& place) {
        std::vector<uint8_t> all = plat::testing::ReadFileRange(path, place.firstPage * kPage,
                                                                size_t{place.pageCount} * kPage);
        for (uint64_t page : place.controlPage) {
            const std::vector<uint8_t> c = plat::testing::ReadFileRange(path, page * kPage, kPage);
            all.insert(all.end(), c.begin(), c.end());
        }
        return all;
    }

    // Declared first and so destroyed last, after the other members.
    plat::testing::TempDir dir;
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    std::string path;
    Result formatted = api::kErrInvalid;
};

// The parameter is the cluster size in bytes.
class FormattedLogTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FormattedLogTest, TheFormatLaysOutALogEveryStartOpens) {
    Formatted f(GetParam());
    ASSERT_EQ(f.formatted, api::kOk);
    refs3_test::LogState first;
    {
        Formatted::Mounted m(f, false);
        ASSERT_EQ(m.status, api::kOk) << f.svc.Lines();
        EXPECT_EQ(m.report & kRefs3MountLogOpened, kRefs3MountLogOpened);
        EXPECT_FALSE(m.fs->IsReadOnly());
        first = refs3_test::LogStateOf(m.fs);
        ASSERT_TRUE(first.logOpen);
        // The log and its control pages lie inside the volume, apart.
        const uint64_t pages = m.fs->GetVolumeBytes() / kPage;
        EXPECT_GE(m.fs->GetLogLength(), kRefs3MinLogClusters);
        EXPECT_LE(first.place.firstPage + first.place.pageCount, pages);
        for (uint64_t control : first.place.controlPage) {
            EXPECT_LT(control, pages);
            // The area is half-open: with firstPage 100 and pageCount 50, pages 100 to 149 belong
            // to it and a control page may be 99 or 150.
            EXPECT_TRUE(control < first.place.firstPage ||
                        control >= first.place.firstPage + first.place.pageCount);
        }
        EXPECT_NE(first.place.controlPage[0], first.place.controlPage[1]);
        // Two clusters: 8192 bytes at 4096, 131072 at 65536.
        EXPECT_EQ(m.fs->GetDurableLog()->Log()->MaxRecordSize(), 2 * GetParam());
        ASSERT_EQ(m.Stop(), api::kOk);
    }
    // A read-only start sees the same log and writes nothing.
    const std::string before = plat::testing::SparseSha256Of(f.path);
    {
        Formatted::Mounted m(f, true);
        ASSERT_EQ(m.status, api::kOk) << f.svc.Lines();
        EXPECT_EQ(m.report & kRefs3MountLogOpened, kRefs3MountLogOpened);
        const refs3_test::LogState again = refs3_test::LogStateOf(m.fs);
        EXPECT_EQ(again.place.firstPage, first.place.firstPage);
        EXPECT_EQ(again.place.pageCount, first.place.pageCount);
        EXPECT_EQ(std::memcmp(again.control.logId, first.control.logId, 16), 0);
        // One generation on from the first start, under an unchanged log id. The hash below shows
        // that this start did not write the step to the image.
        EXPECT_EQ(again.control.generation, first.control.generation + 1);
        ASSERT_EQ(m.Stop(), api::kOk);
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(f.path), before);
}

TEST_P(FormattedLogTest, ADamagedLogIsKeptAndTheVolumeGoesReadOnly) {
    Formatted f(GetParam());
    ASSERT_EQ(f.formatted, api::kOk);
    refs3_test::LogState state;
    {
        // Read-only, since this mount serves just to learn where the log lies.
        Formatted::Mounted m(f, true);
        ASSERT_EQ(m.status, api::kOk) << f.svc.Lines();
        state = refs3_test::LogStateOf(m.fs);
    }
    // Both copies are damaged, so no intact one is left to open the log from. The XOR flips one
    // bit and thus changes the byte whatever it held; for page 10 that byte is at 10 * 4096 + 512
    // = 41472.
    for (uint64_t page : state.place.controlPage) {
        std::vector<uint8_t> b = plat::testing::ReadFileRange(f.path, page * kPage + 0x200, 1);
        ASSERT_EQ(b.size(), 1u);
        b[0] ^= 0x10;
        ASSERT_TRUE(plat::testing::WriteFileRange(f.path, page * kPage + 0x200, b));
    }
    // Taken after the damage, so equality at the end means the flipped bits are still there,
    // neither repaired nor overwritten.
    const std::vector<uint8_t> before = f.LogBytes(state.place);
    {
        Formatted::Mounted m(f, false);
        // The start itself succeeds although writing was asked for; the log's failure shows only
        // in the report, the log open status and the read-only state.
        ASSERT_EQ(m.status, api::kOk) << f.svc.Lines();
        EXPECT_EQ(m.report & kRefs3MountLogOpened, 0u);
        EXPECT_EQ(m.fs->GetLogOpenStatus(), api::kNtDiskCorrupt);
        EXPECT_TRUE(m.fs->IsReadOnly());
        ASSERT_EQ(m.Stop(), api::kOk);
    }
    // Covers the log and its control pages only; a write elsewhere in the volume would not fail
    // this test.
    EXPECT_EQ(f.LogBytes(state.place), before);
}

// One page per cluster and sixteen, so code that mixes up the two units fails on the second.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, FormattedLogTest, ::testing::Values(4096u, 65536u));

}  // namespace
