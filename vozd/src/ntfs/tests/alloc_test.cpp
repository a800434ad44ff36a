// Cluster and record allocation over a small mkntfs volume mounted
// writable: the MFT zone after $MFT, whole-run and longest-run requests,
// the zone giving up its tail when the rest is full, the record zone, the
// reserved records and a record the bitmap calls free but that is in use.
// Allocation lives in memory until a flush: the image is not written
// before it.
#include <gtest/gtest.h>

#include <string>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using plat::testing::Quote;
using plat::testing::RunShell;

class AllocTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        pristine_ = *dir_ / "alloc.img";
        ntfs_test::ImageSpec spec;
        spec.bytes = 8ull << 20;
        std::string log;
        if (!ntfs_test::MakeNtfsImage(pristine_, spec, &log)) {
            pristine_.clear();
            return;
        }
        for (int i = 0; i < 6 && !pristine_.empty(); ++i)
            if (!ntfs_test::NtfsCopyIn(pristine_, "f" + std::to_string(i), 5000 + 3000 * i,
                                       uint32_t(i + 1)))
                pristine_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (RunShell("command -v mkntfs >/dev/null && command -v ntfscp >/dev/null") != 0)
            GTEST_SKIP() << "mkntfs/ntfscp missing";
        ASSERT_FALSE(pristine_.empty());
        m_image =
            *dir_ /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img");
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(pristine_) + " " + Quote(m_image)));
        m_before = plat::testing::SparseSha256Of(m_image);
        m_dev = std::make_unique<FileDevice>(m_image);
        ASSERT_TRUE(m_dev->ok());
        m_fs = CreateFsNtfs(m_env.mm, m_env.strings, nullptr, m_env.log);
        ASSERT_NE(nullptr, m_fs);
        m_vol = static_cast<CFileSystemNtfs*>(m_fs);
        m_devices[0] = m_dev.get();
        ASSERT_EQ(0u, m_vol->Init(m_devices, 1, 0, nullptr)) << m_env.Lines();
        ASSERT_EQ(0u, m_vol->m_State & kNtfsReadOnly);
    }
    void TearDown() override {
        if (m_dev != nullptr && m_unchanged) {
            // Nothing was flushed: nothing may have reached the image (the
            // unmount writes what the test left taken).
            EXPECT_EQ(0u, m_dev->writes);
            EXPECT_EQ(m_before, plat::testing::SparseSha256Of(m_image));
        }
        if (m_fs != nullptr)
            m_fs->Destroy();
        m_fs = nullptr;
    }

    // Marks every free cluster outside the zone used.
    void FillOutsideZone() {
        uint64_t first = 0;
        while (m_vol->m_ClusterBitmap->FindFree(~uint32_t{0}, 0, nullptr, api::kFindMarkUsed,
                                                &first) != 0) {
        }
    }
    uint32_t MftLastLcn() {
        uint32_t lcn = 0;
        EXPECT_TRUE(m_vol->m_MftRecord->m_DataAttr->GetLastLcn(&lcn));
        return lcn;
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string pristine_;
    std::string m_image, m_before;
    bool m_unchanged = true;
    testing_services::EngineServices m_env;
    std::unique_ptr<FileDevice> m_dev;
    CFileSystem* m_fs = nullptr;
    CFileSystemNtfs* m_vol = nullptr;
    api::IDeviceRWBlock* m_devices[1] = {nullptr};
};

TEST_F(AllocTest, ZoneFollowsMftAndOrdinaryRunsAvoidIt) {
    CWndBitmap* bm = m_vol->m_ClusterBitmap;
    const uint64_t zf = bm->GetZoneBit(), zl = bm->GetZoneLen();
    ASSERT_NE(0u, zl) << m_env.Lines();
    EXPECT_EQ(uint64_t{MftLastLcn()} + 1, zf);
    EXPECT_LE(zl, m_vol->m_TotalClusters / 8);
    EXPECT_TRUE(bm->IsFree(zf, zl));
    EXPECT_TRUE(m_env.Logged("MftZone: ["));

    // Whole runs (opt <= 0) and longest runs (opt > 0) from the bitmap,
    // never inside the zone; the hint follows the last allocation.
    uint32_t start = 0, length = 0;
    const uint64_t freeBefore = bm->GetZeros();
    ASSERT_EQ(0u, m_vol->LookForFreeSpace(0, 5, &start, &length, 0));
    EXPECT_EQ(5u, length);
    EXPECT_TRUE(bm->IsUsed(start, 5));
    EXPECT_TRUE(start + 5 <= zf || start >= zf + zl);
    EXPECT_EQ(start + 5, m_vol->m_NextClusterHint);
    EXPECT_EQ(freeBefore - 5, bm->GetZeros());
    uint32_t s2 = 0, l2 = 0;
    ASSERT_EQ(0u, m_vol->LookForFreeSpace(0, 3, &s2, &l2, 1));
    EXPECT_EQ(start + 5, s2);
    EXPECT_EQ(3u, l2);

    // A request bigger than zone and free space together fails at once
    // and leaves the zone alone.
    EXPECT_EQ(api::kErrFormatLimit, m_vol->LookForFreeSpace(0, 0x80000000u, &start, &length, 0));
    EXPECT_EQ(zl, bm->GetZoneLen());
    EXPECT_TRUE(m_env.Logged("Can not allocate"));

    // Discard: the hint moves back over the clusters given back; a device
    // that cannot discard is asked once.
    bm->MarkAsFree(s2, l2);
    m_vol->DiscardClusters(s2, l2);
    EXPECT_EQ(s2, m_vol->m_NextClusterHint);
    ASSERT_EQ(1u, m_dev->discards.size());
    EXPECT_EQ(uint64_t{s2} * m_vol->m_ClusterSize, m_dev->discards[0].offset);
    m_dev->supportsDiscard = false;
    m_vol->DiscardClusters(start, 1);
    EXPECT_NE(0u, m_vol->m_State & kNtfsNoDiscard);
    m_dev->supportsDiscard = true;
    m_vol->DiscardClusters(start, 1);
    EXPECT_EQ(1u, m_dev->discards.size());
}

TEST_F(AllocTest, FullVolumeTakesTheZoneTail) {
    CWndBitmap* bm = m_vol->m_ClusterBitmap;
    const uint64_t zf = bm->GetZoneBit();
    ASSERT_GE(bm->GetZoneLen(), 150u);
    struct Case {
        uint64_t zone;
        int32_t opt;
        uint32_t count;
        Result result;
        uint64_t keep;    // zone left; the clusters come from right after it
        uint32_t length;  // clusters answered
    };
    const Case cases[] = {
        {150, 0, 20, 0, 100, 20},   // an ordinary request keeps 100
        {150, -2, 20, 0, 75, 20},   // -2 takes half
        {150, 1, 120, 0, 100, 50},  // keeps 100, then the longest run
        {150, 0, 120, api::kErrFormatLimit, 100, 0},
        {60, 0, 20, api::kErrFormatLimit, 60, 0},  // a small zone stays
        {60, -2, 20, 0, 30, 20},
        {60, -2, 61, api::kErrFormatLimit, 0, 0},  // all of the zone, still short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.zone) + "/" + std::to_string(c.opt) + "/" +
                     std::to_string(c.count));
        bm->SetZone(zf, c.zone);
        FillOutsideZone();
        uint32_t start = 0, length = 0;
        EXPECT_EQ(c.result, m_vol->LookForFreeSpace(0, c.count, &start, &length, c.opt));
        EXPECT_EQ(c.keep, bm->GetZoneLen());
        if (c.result == 0) {
            EXPECT_EQ(zf + c.keep, start);
            EXPECT_EQ(c.length, length);
            bm->MarkAsFree(start, length);
        }
    }
    EXPECT_TRUE(m_env.Logged("Try to use MftZone clusters"));
}

TEST_F(AllocTest, RecordsZoneHintAndReservedRecords) {
    CWndBitmap* mb = m_vol->m_MftBitmap;
    ASSERT_NE(nullptr, mb);
    // An ordinary file gets 24 or above; the free records after the
    // first free one from 16 become the record zone.
    uint32_t n = 0;
    ASSERT_EQ(0u, m_vol->LookForFreeRecord(&n, false, nullptr)) << m_env.Lines();
    EXPECT_GE(n, 24u);
    EXPECT_TRUE(mb->IsUsed(n, 1));
    EXPECT_EQ(uint64_t{n} + 1, m_vol->m_NextRecordHint);
    const uint64_t zone = mb->GetZoneBit(), zoneLength = mb->GetZoneLen();
    if (zoneLength != 0) {
        EXPECT_GE(zone, 16u);
        EXPECT_TRUE(mb->IsFree(zone, zoneLength));
        // $MFT takes the zone's first record.
        uint32_t m = 0;
        ASSERT_EQ(0u, m_vol->LookForFreeRecord(&m, true, nullptr));
        EXPECT_EQ(zone, m);
        EXPECT_EQ(zone + 1, mb->GetZoneBit());
    }
    // Freeing moves the hint down; freeing a free record marks the volume
    // dirty in memory; $Volume follows at the next flush that writes.
    ASSERT_EQ(0u, m_vol->MarkRecordAsFree(n));
    EXPECT_EQ(n, m_vol->m_NextRecordHint);
    EXPECT_EQ(0u, m_vol->m_State & kNtfsDirty);
    ASSERT_EQ(0u, m_vol->MarkRecordAsFree(n));
    EXPECT_NE(0u, m_vol->m_State & kNtfsDirty);
    EXPECT_EQ(0u, m_vol->m_State & kNtfsDirtyOnDisk);

    // With every record taken and the MFT unable to grow (no cluster is
    // left), $MFT falls back on the reserved records 12 to 15 (11 is
    // $Extend); ordinary files fail.
    m_vol->m_ClusterBitmap->SetZone(0, 0);
    FillOutsideZone();
    mb->SetZone(0, 0);
    uint64_t first = 0;
    while (mb->FindFree(~uint32_t{0}, 0, nullptr, api::kFindMarkUsed, &first) != 0) {
    }
    EXPECT_EQ(api::kErrFormatLimit, m_vol->LookForFreeRecord(&n, false, nullptr));
    uint32_t r = 0;
    ASSERT_EQ(0u, m_vol->LookForFreeRecord(&r, true, nullptr)) << m_env.Lines();
    EXPECT_EQ(12u, r);
    EXPECT_TRUE(m_env.Logged("Invalid reserved record 11"));
    ASSERT_EQ(0u, m_vol->LookForFreeRecord(&r, true, nullptr));
    EXPECT_EQ(13u, r);
    ASSERT_EQ(0u, m_vol->MarkRecordAsFree(12));
    ASSERT_EQ(0u, m_vol->LookForFreeRecord(&r, true, nullptr));
    EXPECT_EQ(12u, r);
    for (uint32_t want : {14u, 15u}) {
        ASSERT_EQ(0u, m_vol->LookForFreeRecord(&r, true, nullptr));
        EXPECT_EQ(want, r);
    }
    EXPECT_EQ(api::kErrFormatLimit, m_vol->LookForFreeRecord(&r, true, nullptr));
    EXPECT_EQ(16u, m_vol->m_NextReserved);
}

TEST_F(AllocTest, RecordFreeInBitmapButInUseIsSkipped) {
    CWndBitmap* mb = m_vol->m_MftBitmap;
    // The windowed record bitmap writes its window back when marking moves
    // it to another one: this test edits the bitmap behind the volume.
    m_unchanged = false;
    // The first file ntfscp wrote: its record is in use on disk.
    uint32_t used = 0;
    for (uint32_t i = 24; i < mb->m_nBits && used == 0; ++i) {
        CAutoFileMFTRecord rec(m_vol->CreateFileMFTRecord(i));
        if (rec->m_Buffer == nullptr && rec->Init(i) != 0)
            continue;
        if (rec->InUse() && rec->FindAttributeEx(nullptr, nullptr, kAttrFileName, nullptr, 0,
                                                 nullptr, nullptr) != nullptr)
            used = i;
    }
    ASSERT_NE(0u, used);
    mb->SetZone(0, 0);
    // Only that record and the last are free; a record zone elsewhere
    // sends the ordinary search to the hint.
    uint64_t first = 0;
    while (mb->FindFree(~uint32_t{0}, 0, nullptr, api::kFindMarkUsed, &first) != 0) {
    }
    ASSERT_EQ(0, mb->MarkAsFree(used, 1));
    ASSERT_EQ(0, mb->MarkAsFree(mb->m_nBits - 1, 1));
    mb->SetZone(16, 1);
    m_vol->m_NextRecordHint = used;
    uint32_t n = 0;
    ASSERT_EQ(0u, m_vol->LookForFreeRecord(&n, false, nullptr)) << m_env.Lines();
    EXPECT_EQ(mb->m_nBits - 1, n);
    EXPECT_TRUE(mb->IsUsed(used, 1));
    EXPECT_TRUE(m_env.Logged("is marked as free but really it is used"));
    EXPECT_NE(0u, m_vol->m_State & kNtfsDirty);
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// The flush writes the allocation's bitmap; a failed write is reported
// and stays to be written by the next flush; freeing again and flushing
// gives back the very image the test began with.
TEST_F(AllocTest, FlushWritesTheBitmapAndKeepsWhatFailed) {
    m_unchanged = false;
    uint64_t freeBefore = 0;
    ASSERT_EQ(0u, m_vol->GetVolumeInfo(&freeBefore, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                       nullptr, 0, nullptr, nullptr));
    uint32_t start = 0, length = 0;
    ASSERT_EQ(0u, m_vol->LookForFreeSpace(0, 7, &start, &length, 0));
    m_dev->writeLimit = m_dev->writes;
    EXPECT_NE(0u, m_vol->Flush(false));
    EXPECT_TRUE(m_vol->m_ClusterBitmap->IsDirty());
    m_dev->writeLimit = ~uint64_t{0};
    ASSERT_EQ(0u, m_vol->Flush(false)) << m_env.Lines();
    EXPECT_FALSE(m_vol->m_ClusterBitmap->IsDirty());
    m_fs->Destroy();
    m_fs = nullptr;

    auto remount = [&]() {
        m_fs = CreateFsNtfs(m_env.mm, m_env.strings, nullptr, m_env.log);
        m_vol = static_cast<CFileSystemNtfs*>(m_fs);
        return m_vol->Init(m_devices, 1, 0, nullptr);
    };
    ASSERT_EQ(0u, remount()) << m_env.Lines();
    uint64_t freeNow = 0;
    ASSERT_EQ(0u, m_vol->GetVolumeInfo(&freeNow, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                       0, nullptr, nullptr));
    EXPECT_EQ(freeBefore - 7, freeNow);
    EXPECT_TRUE(m_vol->m_ClusterBitmap->IsUsed(start, 7));
    ASSERT_EQ(0, m_vol->m_ClusterBitmap->MarkAsFree(start, 7));
    ASSERT_EQ(0u, m_vol->Flush(false));
    m_fs->Destroy();
    m_fs = nullptr;
    EXPECT_EQ(m_before, plat::testing::SparseSha256Of(m_image));
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(m_image), &out)) << out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(m_image), &out)) << out;
}

}  // namespace
}  // namespace VOZD
