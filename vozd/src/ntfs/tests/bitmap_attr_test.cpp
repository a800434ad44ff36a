// Bitmap attributes: one-bit operations on resident and non-resident
// bitmaps, the valid-data rules, and the windowed bitmap fed through the
// read/write pair.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using ntfs_test::ImageVolume;

// Builds $BITMAP attribute headers by hand, places their clusters at a fixed spot on a file-backed
// device, and compares what the bit functions answer with the raw bytes underneath. NonResident
// and Resident set up an attribute; PutDisk and Disk reach the same clusters directly through the
// device, so a test can plant stale bytes or see what was really written. On-disk contents go in
// before the calls that read them. Most expectations turn on two limits, the valid size and the
// data size.
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kLcn = 100;

// Members are destroyed in reverse order, so the volume goes before the device it was given, and
// the device before the directory holding its image.
class BitmapAttrTest : public ::testing::Test {
protected:
    testing_services::EngineServices m_env;
    plat::testing::TempDir m_dir;
    std::optional<FileDevice> m_dev;
    std::optional<ImageVolume> m_vol;
    // Shared by both builders: building a second attribute overwrites the first one's header, so
    // the tests finish with one attribute before they build the next.
    std::vector<uint8_t> m_header;

    void SetUp() override {
        const std::string path = m_dir / "dev.img";
        // 2 MiB is 512 clusters of 4096 bytes, room enough for the three clusters from kLcn on.
        ASSERT_TRUE(plat::testing::WriteFile(path, std::string(2 << 20, '\0')));
        m_dev.emplace(path);
        ASSERT_TRUE(m_dev->ok());
        m_vol.emplace(m_env.mm, m_env.log);
        m_vol->SetGeometry(&*m_dev, 1024, kCluster, 4, 64);
    }
    // A non-resident $BITMAP over clusters kLcn.. of `data` bytes, `valid`
    // of them initialized.
    void NonResident(CAttribute& attr, uint64_t data, uint64_t valid) {
        m_header.assign(64, 0);
        NtfsStore32(m_header.data(), ntfs_attr::kType, kAttrBitmap);
        NtfsStore32(m_header.data(), ntfs_attr::kLength, 72);
        m_header[ntfs_attr::kNonResident] = 1;
        NtfsStore16(m_header.data(), ntfs_attr::kNameOffset, 64);
        NtfsStore16(m_header.data(), ntfs_attr::kPairsOffset, 64);
        // Rounds up: 12188 bytes take 3 clusters, so the highest VCN is 2. `data` must not be
        // zero, or `clusters - 1` wraps.
        const uint64_t clusters = (data + kCluster - 1) / kCluster;
        NtfsStore64(m_header.data(), ntfs_attr::kHighestVcn, clusters - 1);
        NtfsStore64(m_header.data(), ntfs_attr::kAllocatedSize, clusters * kCluster);
        NtfsStore64(m_header.data(), ntfs_attr::kDataSize, data);
        NtfsStore64(m_header.data(), ntfs_attr::kValidSize, valid);
        m_header.resize(72, 0);  // pairs: a terminator only, the runs are set below
        ASSERT_EQ(0u, attr.Init(reinterpret_cast<const Attribute*>(m_header.data()), nullptr, 0));
        // One contiguous run from VCN 0, which is what lets Disk and PutDisk turn a bitmap offset
        // into a device offset by plain addition.
        ASSERT_TRUE(attr.m_Runs->AddEntry(0, kLcn, uint32_t(clusters)));
    }
    void Resident(CAttribute& attr, const std::vector<uint8_t>& value) {
        // The value is padded to 8 bytes but its length is stored unpadded: a 2-byte value makes a
        // 32-byte record and still holds only 16 bits.
        m_header.assign(24 + ((value.size() + 7) & ~size_t{7}), 0);
        NtfsStore32(m_header.data(), ntfs_attr::kType, kAttrBitmap);
        NtfsStore32(m_header.data(), ntfs_attr::kLength, uint32_t(m_header.size()));
        NtfsStore32(m_header.data(), ntfs_attr::kValueLength, uint32_t(value.size()));
        NtfsStore16(m_header.data(), ntfs_attr::kValueOffset, 24);
        std::memcpy(m_header.data() + 24, value.data(), value.size());
        ASSERT_EQ(0u, attr.Init(reinterpret_cast<const Attribute*>(m_header.data()), nullptr, 0));
    }
    std::vector<uint8_t> Disk(uint64_t offset, size_t n) {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(0u, m_dev->ReadBytes(uint64_t{kLcn} * kCluster + offset, b.data(), n, 0));
        return b;
    }
    void PutDisk(uint64_t offset, const std::vector<uint8_t>& b) {
        ASSERT_EQ(0u, m_dev->WriteBytes(uint64_t{kLcn} * kCluster + offset, b.data(), b.size(), 0));
    }
};

TEST_F(BitmapAttrTest, ResidentBitsStayInsideTheValue) {
    CAttribute attr(m_env.mm, &*m_vol);
    // Used bits are 0 to 8 and 63, which makes 9 the first free bit and 64 the first one outside.
    Resident(attr, {0xFF, 0x01, 0, 0, 0, 0, 0, 0x80});
    EXPECT_FALSE(IsFree(0, &attr));
    EXPECT_TRUE(IsFree(9, &attr));
    EXPECT_FALSE(IsFree(64, &attr)) << "past the value";
    EXPECT_EQ(9, GetFreeBit(&attr));
    EXPECT_EQ(8, GetUsedBit(1 * 8, &attr));
    // The search includes its starting bit: from 8 it answers 8, from 9 it has to run on to 63.
    EXPECT_EQ(63, GetUsedBit(9, &attr));
    EXPECT_EQ(-1, GetUsedBit(64, &attr));
    EXPECT_EQ(63, GetLastUsedBit(&attr));
    EXPECT_TRUE(MarkAsFree(63, &attr));
    EXPECT_EQ(8, GetLastUsedBit(&attr));
    EXPECT_TRUE(attr.IsDirty());
    EXPECT_TRUE(MarkAsUsed(20, &attr));
    EXPECT_FALSE(IsFree(20, &attr));
    EXPECT_FALSE(MarkAsUsed(64, &attr));
    EXPECT_FALSE(MarkAsFree(64, &attr));
    CAttribute full(m_env.mm, &*m_vol);
    Resident(full, {0xFF, 0xFF});
    EXPECT_EQ(-1, GetFreeBit(&full));
    CAttribute empty(m_env.mm, &*m_vol);
    Resident(empty, {0, 0});
    EXPECT_EQ(-1, GetLastUsedBit(&empty));
}

TEST_F(BitmapAttrTest, NonResidentBitsFollowTheValidData) {
    CAttribute attr(m_env.mm, &*m_vol);
    // 12188 bytes of data, 5000 of them valid: the valid data ends 904 bytes into the second
    // cluster, at bit 40000, and the data ends at bit 97504.
    const uint64_t data = 3 * kCluster - 100, valid = 5000;
    PutDisk(0, std::vector<uint8_t>(valid, 0xFF));
    PutDisk(valid, std::vector<uint8_t>(3 * kCluster - valid, 0xEE));  // stale bytes
    NonResident(attr, data, valid);
    const uint64_t reads = m_dev->reads;
    // Bit 3 is set in the stale 0xEE on disk, so the answer "free" can only come from the valid
    // size.
    EXPECT_TRUE(IsFree(valid * 8 + 3, &attr)) << "past the valid data";
    EXPECT_FALSE(IsFree(data * 8, &attr)) << "past the data";
    EXPECT_EQ(reads, m_dev->reads) << "neither needs a read";
    EXPECT_FALSE(IsFree(valid * 8 - 1, &attr));
    EXPECT_EQ(int64_t(valid * 8), GetFreeBit(&attr)) << "full: the first bit past the valid data";
    EXPECT_EQ(int64_t(valid * 8 - 1), GetLastUsedBit(&attr)) << "stale bytes count as zero";
    EXPECT_EQ(-1, GetUsedBit(valid * 8, &attr));
    EXPECT_EQ(4096 * 8 + 3, GetUsedBit(4096 * 8 + 3, &attr));
    // Growing by the first bit past the valid data: the valid data ends
    // with its cluster, the new bytes zero but for that bit.
    ASSERT_TRUE(MarkAsUsed(valid * 8, &attr));
    EXPECT_EQ(2u * kCluster, attr.GetValidSize());
    EXPECT_TRUE(attr.IsDirty());
    std::vector<uint8_t> want(2 * kCluster - valid, 0);
    // Bit 40000 is bit 0 of byte 5000, the first byte after the old valid data.
    want[0] = 0x01;
    EXPECT_EQ(want, Disk(valid, 2 * kCluster - valid));
    EXPECT_EQ(int64_t(valid * 8 + 1), GetFreeBit(&attr));
    // A bit two clusters on: the cluster between becomes zeros first, and
    // the valid data stops at the data size.
    ASSERT_TRUE(MarkAsFree(0, &attr));
    EXPECT_EQ(0xFE, Disk(0, 1)[0]);
    EXPECT_EQ(0, GetFreeBit(&attr));
    ASSERT_TRUE(MarkAsUsed((data - 1) * 8 + 7, &attr));
    EXPECT_EQ(data, attr.GetValidSize());
    EXPECT_EQ(int64_t((data - 1) * 8 + 7), GetLastUsedBit(&attr));
    // The valid size can grow up to the data size, but setting a bit does not extend the data
    // itself.
    EXPECT_FALSE(MarkAsUsed(data * 8, &attr));
}

TEST_F(BitmapAttrTest, LastUsedBitStartsWithTheLastWholeCluster) {
    CAttribute attr(m_env.mm, &*m_vol);
    std::vector<uint8_t> bytes(2 * kCluster, 0);
    bytes[10] = 0x10;
    PutDisk(0, bytes);
    NonResident(attr, 2 * kCluster, 2 * kCluster);
    // The second cluster is all zeros, so the backward search has to go on into the first, where
    // 0x10 in byte 10 is bit 84.
    EXPECT_EQ(10 * 8 + 4, GetLastUsedBit(&attr));
    bytes[2 * kCluster - 1] = 0x80;
    PutDisk(0, bytes);
    // The bytes changed beneath the attribute, so this passes only if the search reads the disk
    // again.
    EXPECT_EQ(int64_t(2 * kCluster * 8 - 1), GetLastUsedBit(&attr));
}

TEST_F(BitmapAttrTest, FailedGrowthKeepsTheValidData) {
    CAttribute attr(m_env.mm, &*m_vol);
    NonResident(attr, 3 * kCluster, 100);
    m_dev->writeLimit = m_dev->writes;  // every write fails
    // The bit lies in byte 8192, far past the 100 valid bytes, so growth needs writes; when they
    // fail, the valid size must not move.
    EXPECT_FALSE(MarkAsUsed(2 * kCluster * 8 + 5, &attr));
    EXPECT_EQ(100u, attr.GetValidSize());
    m_dev->failReads.push_back({uint64_t{kLcn} * kCluster, 1});
    // Byte 0 is valid data and needs the read that now fails. A failed read answers like a used
    // bit, or like no bit found, so callers cannot tell them apart.
    EXPECT_FALSE(IsFree(3, &attr));
    EXPECT_EQ(-1, GetFreeBit(&attr));
    EXPECT_EQ(-1, GetLastUsedBit(&attr));
}

TEST_F(BitmapAttrTest, WindowedBitmapLoadsThroughTheAttribute) {
    CAttribute attr(m_env.mm, &*m_vol);
    std::vector<uint8_t> bytes(2 * kCluster, 0);
    for (size_t i = 0; i < bytes.size(); i += 3)
        bytes[i] = 0x5A;  // four bits each
    PutDisk(0, bytes);
    NonResident(attr, 2 * kCluster, 2 * kCluster);
    CWndBitmap* bm = api::MemNew<CWndBitmap>(m_env.mm, m_env.mm, nullptr);
    ASSERT_NE(nullptr, bm);
    ASSERT_EQ(0, bm->Init(2 * kCluster * 8, 1024, &NtfsRwBitmap, &attr));
    // 0x5A sets bits 1, 3, 4 and 6; 2731 of the 8192 bytes hold it, giving 10924 ones.
    EXPECT_EQ(uint64_t((bytes.size() + 2) / 3 * 4), bm->GetOnes());
    EXPECT_FALSE(bm->IsFree(1, 1));
    EXPECT_TRUE(bm->IsFree(0, 1));
    // Bits 8 to 15 are byte 1, which was zero on disk; the Write below carries the change there.
    bm->MarkAsUsed(8, 8);
    ASSERT_EQ(0, bm->Write(&NtfsRwBitmap, &attr));
    EXPECT_EQ(0xFF, Disk(1, 1)[0]);
    bm->Destroy();
    // Nothing is written past the data size.
    uint64_t off = 2 * kCluster - 4;
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(int32_t(api::kErrInvalid), NtfsBitmapWrite(&attr, off, 8, ones));
    // Past the valid size the gap before the write reads as zeros.
    CAttribute short_(m_env.mm, &*m_vol);
    PutDisk(0, std::vector<uint8_t>(3 * kCluster, 0xEE));
    NonResident(short_, 3 * kCluster, 100);
    off = 200;
    ASSERT_EQ(0, NtfsBitmapWrite(&short_, off, 8, ones));
    // The valid size ends right after the written bytes, unlike MarkAsUsed, which took it to the
    // end of the cluster.
    EXPECT_EQ(208u, short_.GetValidSize());
    EXPECT_EQ(std::vector<uint8_t>(100, 0), Disk(100, 100));
    EXPECT_EQ(std::vector<uint8_t>(8, 0xFF), Disk(200, 8));
}

}  // namespace
}  // namespace VOZD
