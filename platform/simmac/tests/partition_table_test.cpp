#include "simmac/partition_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "testing/sample_machine.h"

namespace plat::simmac {
namespace {

using testing::Quote;
using testing::RunShell;

constexpr uint64_t kMiB = 1 << 20;

std::vector<uint8_t> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> out(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return out;
}

std::optional<PartitionTable> ReadBytes(const std::vector<uint8_t>& img, std::string* error) {
    ReadAt read = [&](uint64_t off, void* buf, size_t n) {
        if (off > img.size() || n > img.size() - off) {
            return false;
        }
        std::memcpy(buf, img.data() + off, n);
        return true;
    };
    return ReadPartitionTable(read, img.size(), 512, error);
}

std::optional<PartitionTable> ReadFile(const std::string& path) {
    std::string error;
    auto t = ReadBytes(Load(path), &error);
    EXPECT_TRUE(t) << error;
    return t;
}

std::vector<uint32_t> Numbers(const PartitionTable& t) {
    std::vector<uint32_t> out;
    for (auto& p : t.partitions) {
        out.push_back(p.number);
    }
    return out;
}

// One GPT disk made by sgdisk (each sgdisk run takes a second), copied for
// every test that damages it: entry 2 is left empty on purpose.
class GptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testing::MissingTool({"sgdisk"}).empty()) {
            return;
        }
        dir_ = new testing::TempDir;
        std::string img = *dir_ / "gpt.img";
        std::string out;
        std::string cmd = "truncate -s 16M " + Quote(img) +
                          " && sgdisk -a 8 -U 11111111-2222-3333-4444-555555555555"
                          " -n 1:40:+4M -t 1:EF00 -c 1:'EFI System Partition'"
                          " -u 1:AAAAAAAA-0000-0000-0000-000000000001"
                          " -n 3:10280:+6M -t 3:0700 -c 3:'BOOTCAMP Ünï'"
                          " -u 3:AAAAAAAA-0000-0000-0000-000000000003"
                          " -n 4:24616:+1M -t 4:AF00 -h 1:3 " +
                          Quote(img) + " >/dev/null";
        if (RunShell("PATH=$PATH:/sbin:/usr/sbin; " + cmd, &out) != 0) {
            ADD_FAILURE() << out;
            return;
        }
        image_ = new std::vector<uint8_t>(Load(img));
    }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk");
        ASSERT_NE(image_, nullptr) << "sgdisk did not make the disk";
        m_img = *image_;
    }

    static testing::TempDir* dir_;
    static std::vector<uint8_t>* image_;
    std::vector<uint8_t> m_img;
};

testing::TempDir* GptTest::dir_ = nullptr;
std::vector<uint8_t>* GptTest::image_ = nullptr;

TEST_F(GptTest, ReadsWhatSgdiskWrote) {
    std::string error;
    auto t = ReadBytes(m_img, &error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->scheme, Scheme::kGpt);
    EXPECT_TRUE(t->warnings.empty()) << t->warnings[0];
    EXPECT_FALSE(t->from_backup);
    EXPECT_EQ(t->disk_guid, "11111111-2222-3333-4444-555555555555");
    // Entry 2 is empty: its number stays unused.
    ASSERT_EQ(Numbers(*t), (std::vector<uint32_t>{1, 3, 4}));

    const Partition& efi = t->partitions[0];
    EXPECT_EQ(efi.first_block, 40u);
    EXPECT_EQ(efi.block_count, 4 * kMiB / 512);
    EXPECT_EQ(efi.offset, 40u * 512);
    EXPECT_EQ(efi.length, 4 * kMiB);
    EXPECT_EQ(efi.content, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(efi.type_guid, efi.content);
    EXPECT_EQ(efi.unique_guid, "AAAAAAAA-0000-0000-0000-000000000001");
    EXPECT_EQ(efi.name, "EFI System Partition");

    const Partition& bc = t->partitions[1];
    EXPECT_EQ(bc.offset, 10280u * 512);
    EXPECT_EQ(bc.length, 6 * kMiB);
    EXPECT_EQ(bc.content, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(bc.name, "BOOTCAMP \xC3\x9Cn\xC3\xAF");

    EXPECT_EQ(t->partitions[2].content, "48465300-0000-11AA-AA11-00306543ECAC");

    // The hybrid MBR's slots are matched to their entries.
    EXPECT_TRUE(t->hybrid_mbr);
    EXPECT_EQ(efi.mbr_type, 0xEF);
    EXPECT_EQ(bc.mbr_type, 0x07);
    EXPECT_EQ(t->partitions[2].mbr_type, 0);
}

TEST_F(GptTest, DamagedPrimaryFallsBackToTheBackup) {
    struct Case {
        uint64_t offset;
        const char* warning;
    };
    const Case cases[] = {
        {512 + 0, "primary GPT header: no signature"},
        {512 + 40, "primary GPT header: bad CRC"},
        {1024 + 10, "primary GPT: bad entry array CRC"},
    };
    for (const Case& c : cases) {
        m_img = *image_;
        m_img[c.offset] ^= 0x5A;
        auto t = ReadBytes(m_img, nullptr);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->scheme, Scheme::kGpt);
        EXPECT_TRUE(t->from_backup);
        ASSERT_FALSE(t->warnings.empty());
        EXPECT_EQ(t->warnings[0], c.warning);
        EXPECT_EQ(Numbers(*t), (std::vector<uint32_t>{1, 3, 4}));
    }
}

TEST_F(GptTest, BothHeadersDamagedPublishesNothing) {
    m_img[512 + 20] ^= 1;
    m_img[m_img.size() - 512 + 20] ^= 1;
    auto t = ReadBytes(m_img, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->scheme, Scheme::kNone);
    EXPECT_TRUE(t->partitions.empty());
    ASSERT_EQ(t->warnings.size(), 3u);
    EXPECT_EQ(t->warnings.back(), "GPT is damaged; no partitions published");
}

TEST_F(GptTest, ATruncatedImageLosesItsGpt) {
    // The usable range now ends beyond the disk, and the backup is gone.
    m_img.resize(8 * kMiB);
    auto t = ReadBytes(m_img, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->scheme, Scheme::kNone);
    EXPECT_EQ(t->warnings[0], "primary GPT header: usable range outside the disk");
}

TEST_F(GptTest, RandomDamageNeverEscapesTheDisk) {
    std::mt19937 rng(1234);
    std::vector<uint64_t> hit;
    for (int round = 0; round < 3000; ++round) {
        for (uint64_t where : hit) {
            m_img[where] = (*image_)[where];
        }
        hit.clear();
        int hits = 1 + int(rng() % 8);
        for (int i = 0; i < hits; ++i) {
            // Mostly the MBR, the headers and the first entries.
            uint64_t where = rng() % 4 == 0 ? m_img.size() - 512 + rng() % 512 : rng() % 2048;
            m_img[where] = uint8_t(rng());
            hit.push_back(where);
        }
        auto t = ReadBytes(m_img, nullptr);
        ASSERT_TRUE(t);
        for (auto& p : t->partitions) {
            ASSERT_LE(p.offset + p.length, m_img.size());
            ASSERT_GT(p.length, 0u);
            ASSERT_GE(p.number, 1u);
        }
    }
}

TEST(PartitionTable, MbrWithLogicalPartitions) {
    ORV_REQUIRE_TOOL("sfdisk");
    testing::TempDir dir;
    std::string img = dir / "mbr.img";
    std::string out;
    ASSERT_EQ(RunShell("truncate -s 64M " + Quote(img) +
                           " && printf 'label: dos\\nstart=2048, size=8M, type=c, bootable\\n"
                           "start=18432, size=40M, type=f\\nstart=20480, size=4M, type=7\\n"
                           "start=30720, size=8M, type=83\\n' | PATH=$PATH:/sbin sfdisk -q " +
                           Quote(img),
                       &out),
              0)
        << out;
    auto t = ReadFile(img);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->scheme, Scheme::kMbr);
    EXPECT_TRUE(t->warnings.empty()) << t->warnings[0];
    ASSERT_EQ(Numbers(*t), (std::vector<uint32_t>{1, 5, 6}));
    EXPECT_EQ(t->partitions[0].content, "DOS_FAT_32");
    EXPECT_TRUE(t->partitions[0].active);
    EXPECT_EQ(t->partitions[0].offset, 2048u * 512);
    EXPECT_EQ(t->partitions[1].content, "Windows_NTFS");
    EXPECT_TRUE(t->partitions[1].logical);
    EXPECT_EQ(t->partitions[1].offset, 20480u * 512);
    EXPECT_EQ(t->partitions[1].length, 4 * kMiB);
    EXPECT_EQ(t->partitions[2].content, "Linux");
    EXPECT_EQ(t->partitions[2].offset, 30720u * 512);

    // With slot 1 emptied the logical partitions keep their numbers; a chain
    // whose last record links to itself is stopped.
    auto bytes = Load(img);
    std::memset(&bytes[446], 0, 16);
    const uint8_t* link = &bytes[18432 * 512 + 446 + 16];
    uint32_t rel = link[8] | link[9] << 8 | link[10] << 16 | uint32_t(link[11]) << 24;
    uint8_t* back = &bytes[(18432 + uint64_t(rel)) * 512 + 446 + 16];
    back[4] = 0x05;
    for (int k = 0; k < 4; ++k) {
        back[8 + k] = uint8_t(rel >> (8 * k));
    }
    back[12] = 1;
    auto loop = ReadBytes(bytes, nullptr);
    ASSERT_TRUE(loop);
    EXPECT_EQ(Numbers(*loop), (std::vector<uint32_t>{5, 6}));
    ASSERT_EQ(loop->warnings.size(), 1u);
    EXPECT_EQ(loop->warnings[0], "extended chain loops; stopped");
}

// Records whose slots are not in the usual order, as macOS takes them: a
// first record that only links on (its first slot an extended entry) names
// no partition, and a logical partition or a link may sit in any slot.
TEST(PartitionTable, ExtendedRecordsWithSlotsInAnyOrder) {
    std::vector<uint8_t> img(64 * kMiB);
    auto slot = [&](uint64_t sector, int i, uint8_t type, uint32_t start, uint32_t count) {
        uint8_t* s = &img[sector * 512 + 446 + 16 * size_t(i)];
        s[4] = type;
        for (int k = 0; k < 4; ++k) {
            s[8 + k] = uint8_t(start >> (8 * k));
            s[12 + k] = uint8_t(count >> (8 * k));
        }
        img[sector * 512 + 510] = 0x55;
        img[sector * 512 + 511] = 0xAA;
    };
    slot(0, 0, 0x0C, 2048, 16384);
    slot(0, 1, 0x05, 20480, 98304);
    slot(20480, 0, 0x05, 2047, 40961);  // the first record only links on
    slot(22527, 0, 0x07, 1, 40960);     // 22528: the first logical
    slot(22527, 1, 0x05, 49152, 8192);  // on to 69632
    slot(69632, 2, 0x83, 2048, 4096);   // 71680, in the third slot
    slot(69632, 0, 0x05, 57344, 4096);  // on to 77824, from the first slot
    slot(77824, 3, 0x0B, 2048, 2048);   // 79872, in the last slot
    auto t = ReadBytes(img, nullptr);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->warnings.empty()) << t->warnings[0];
    ASSERT_EQ(Numbers(*t), (std::vector<uint32_t>{1, 5, 6, 7}));
    EXPECT_EQ(t->partitions[1].offset, 22528u * 512);
    EXPECT_EQ(t->partitions[1].length, 40960u * 512);
    EXPECT_EQ(t->partitions[1].content, "Windows_NTFS");
    EXPECT_EQ(t->partitions[2].offset, 71680u * 512);
    EXPECT_EQ(t->partitions[2].content, "Linux");
    EXPECT_EQ(t->partitions[3].offset, 79872u * 512);
    EXPECT_EQ(t->partitions[3].content, "DOS_FAT_32");
    for (const Partition& p : t->partitions) {
        EXPECT_NE(p.mbr_type, 0x05) << p.number;
    }
}

TEST(PartitionTable, MbrEntriesOutsideTheDiskAreLeftOut) {
    std::vector<uint8_t> img(4 * kMiB);
    img[510] = 0x55;
    img[511] = 0xAA;
    auto slot = [&](int i, uint8_t type, uint32_t start, uint32_t count) {
        uint8_t* s = &img[446 + 16 * i];
        s[4] = type;
        for (int k = 0; k < 4; ++k) {
            s[8 + k] = uint8_t(start >> (8 * k));
            s[12 + k] = uint8_t(count >> (8 * k));
        }
    };
    slot(0, 0x0C, 2048, 1024);
    slot(1, 0x07, 4096, 8192);        // runs past the end of 8192 blocks
    slot(2, 0x83, 0xFFFFFFF0, 0x20);  // starts beyond it
    slot(3, 0x0F, 7000, 100000);      // extended container beyond it
    auto t = ReadBytes(img, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(Numbers(*t), (std::vector<uint32_t>{1}));
    ASSERT_EQ(t->warnings.size(), 3u);
    EXPECT_EQ(t->warnings[0], "MBR slot 2 lies outside the disk; left out");
    EXPECT_EQ(t->warnings[2], "extended partition lies outside the disk; left out");
}

TEST(PartitionTable, NoTableAndReadErrors) {
    std::vector<uint8_t> blank(1 * kMiB);
    auto t = ReadBytes(blank, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->scheme, Scheme::kNone);
    EXPECT_TRUE(t->warnings.empty());

    std::vector<uint8_t> tiny(100);
    EXPECT_TRUE(ReadBytes(tiny, nullptr));

    ReadAt failing = [](uint64_t, void*, size_t) { return false; };
    std::string error;
    EXPECT_FALSE(ReadPartitionTable(failing, 1 * kMiB, 512, &error));
    EXPECT_EQ(error, "cannot read 512 bytes at offset 0");

    auto odd = ReadPartitionTable(failing, 1 * kMiB, 1000, &error);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->warnings[0], "block size 1000 is not a power of two of at least 512");
}

TEST(PartitionTable, MbrContentNames) {
    EXPECT_EQ(MbrContent(0x0B), "DOS_FAT_32");
    EXPECT_EQ(MbrContent(0xAF), "Apple_HFS");
    EXPECT_EQ(MbrContent(0x42), "0x42");
}

}  // namespace
}  // namespace plat::simmac
