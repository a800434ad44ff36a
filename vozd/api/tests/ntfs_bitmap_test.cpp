// The cluster bitmap of a real NTFS volume, made and read back by ntfs-3g,
// loaded into the bitmaps: their free counts must match what ntfsinfo says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "testing/tools.h"
#include "vozd/api/sp_bitmap.h"
#include "vozd/api/wnd_bitmap.h"

namespace {

using namespace vozd_test;
namespace fs = std::filesystem;

// Returns the number after the first "name:" in the text, or all ones if the name is absent, so
// that a missing field differs from a count of zero. strtoull skips the blanks before the number
// and stops at whatever follows it.
uint64_t Field(const std::string& text, const std::string& name) {
    const size_t at = text.find(name + ":");
    if (at == std::string::npos)
        return ~uint64_t{0};
    return std::strtoull(text.c_str() + at + name.size() + 1, nullptr, 10);
}

class NtfsBitmap : public MemTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        MemTest::SetUp();
        // All of ntfs-3g: without ntfscp the volume would hold only metadata.
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsinfo");
        ASSERT_FALSE(m_temp.path().empty());
        m_dir = m_temp.path();
    }
    plat::testing::TempDir m_temp;
    std::string m_dir;
};

TEST_P(NtfsBitmap, FreeClustersMatchNtfsinfo) {
    const int clusterSize = GetParam();
    const std::string img = m_dir + "/vol.img";
    const std::string path = "PATH=$PATH:/usr/sbin:/sbin ";
    { std::ofstream(img).close(); }
    // 8 MiB is the 16384 sectors of 512 bytes that mkntfs is given below, so the volume has at
    // most 2048 clusters of 4096 bytes or 16384 of 512.
    fs::resize_file(img, 8 << 20);
    ASSERT_EQ(std::system((path + "mkntfs -F -Q -q -s 512 -c " + std::to_string(clusterSize) + " " +
                           img + " 16384 >/dev/null 2>&1")
                              .c_str()),
              0);
    // Some content, so that the map is not only the metadata at the start.
    int i = 0;
    // Sizes are not multiples of the cluster size: 5000 bytes take two clusters of 4096 or ten of
    // 512.
    for (size_t size : {300000u, 5000u, 1234567u}) {
        const std::string file = m_dir + "/f" + std::to_string(i);
        std::ofstream(file, std::ios::binary) << std::string(size, static_cast<char>('a' + i));
        // The counter advances only here, after the local name and the fill letter have used it,
        // so both names carry the same number.
        ASSERT_EQ(std::system((path + "ntfscp -f " + img + " " + file + " f" + std::to_string(i++) +
                               ".bin >/dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    const std::string bitmapFile = m_dir + "/bitmap";
    // The single quotes stop the shell from expanding $Bitmap as a variable.
    ASSERT_EQ(std::system((path + "ntfscat -f " + img + " '$Bitmap' > " + bitmapFile).c_str()), 0);
    std::string info;
    plat::testing::RunShellStdout(path + "ntfsinfo -m " + img, &info);
    const uint64_t clusters = Field(info, "Volume Size in Clusters");
    const uint64_t free = Field(info, "Free Clusters");
    ASSERT_NE(clusters, ~uint64_t{0}) << info;
    ASSERT_NE(free, ~uint64_t{0}) << info;

    Storage s;
    {
        std::ifstream in(bitmapFile, std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The stream may be longer than the clusters need, so only a lower bound is checked; padding
    // bits past the last cluster must not enter the counts.
    ASSERT_GE(s.bytes.size() * 8, clusters);

    // The results must not depend on how the map is divided, so the same bytes are loaded with a
    // small and a large block size.
    for (uint32_t blockSize : {64u, 4096u}) {
        auto* sp = api::MemNew<api::CSpBitmap>(m_mm, m_mm, nullptr);
        ASSERT_EQ(sp->Init(clusters, blockSize, Storage::Ops(), &s), 0);
        EXPECT_EQ(sp->GetZeros(), free) << "block size " << blockSize;
        // The boot sector's cluster is always in use.
        EXPECT_TRUE(sp->IsUsed(0, 1));
        api::BitmapStat stat{};
        // The statistics run on a copy read back out of the bitmap object, not on the source
        // bytes, so GetBitmap is checked along with the counts.
        std::vector<uint8_t> bytes(api::BitmapByteSize(clusters));
        ASSERT_EQ(sp->GetBitmap(bytes.data(), 0, bytes.size()), 0);
        api::GetBitmapStatistic(bytes.data(), clusters, &stat);
        EXPECT_EQ(stat.UsedBits, clusters - free);
        // The longest free run is what a whole-volume search answers.
        uint64_t at = 0;
        // Cluster 0 is in use, so the full request cannot be met and the longest run is returned.
        // For the same reason no free run starts at 0, and an untouched at would fail the next
        // check.
        EXPECT_EQ(sp->FindFree(clusters, 0, nullptr, 0, &at), stat.MaxFreeRun);
        EXPECT_EQ(at, stat.MaxFreeRunStart);
        sp->Destroy();

        auto* wnd = api::MemNew<api::CWndBitmap>(m_mm, m_mm, nullptr);
        ASSERT_EQ(wnd->Init(clusters, blockSize, Storage::Ops(), &s), 0);
        EXPECT_EQ(wnd->GetZeros(), free) << "frame size " << blockSize;
        wnd->Destroy();
    }
}

// With 512-byte clusters the same volume has about eight times as many bits to load.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsBitmap, ::testing::Values(4096, 512));

}  // namespace
