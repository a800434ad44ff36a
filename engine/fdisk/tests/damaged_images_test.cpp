// Damaged tables built byte by byte: absurd header values, odd signatures
// and usable areas, and a deterministic stream of garbage, cut and
// bit-flipped images through every reader. Damaged images made by the tools
// (GPT repair from the surviving copy, refusal when nothing survives) are
// the corpus in tests/cases.
#include <gtest/gtest.h>

#include <random>

#include "bootcamp_image.h"
#include "fdisk/fdisk_private.h"
#include "image_builders.h"

namespace fdisk_test {
namespace {

class CraftedGpt : public LibraryFixture {};

// Header fields that decide allocations and offsets come from the disk: an
// array of 128 MiB, an entry that ends before it starts.
TEST_F(CraftedGpt, AbsurdValuesAreRefused) {
    struct Case {
        const char* what;
        uint32_t entries;
        uint64_t start;
        uint64_t end;
        const char* message;
    };
    const Case cases[] = {
        {"array of 128 MiB", 1u << 20, 2048, 4095, "Invalid GPT Partition Entries information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_capture.text.clear();
        MemDevice device(MakeGptImage(8 * kMiB, c.entries, c.start, c.end));
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
        EXPECT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size),
                  fdisk::kErrInvalidGpt);
        EXPECT_EQ(GetDriveInternalLayoutEx(&device, m_mm, m_log, nullptr, nullptr),
                  fdisk::kErrInvalidGpt);
        EXPECT_EQ(RepairDriveLayoutEx(&device, m_mm, m_log, nullptr, nullptr),
                  fdisk::kErrInvalidGpt);
        EXPECT_EQ(device.writes, 0);
        EXPECT_NE(m_capture.text.find(c.message), std::string::npos) << m_capture.text;
    }
}

// An entry that cannot be a partition leaves the table readable: it is
// given as erroneous beside the others, and nothing is written, not even
// by the repair or by writing the layout back.
TEST_F(CraftedGpt, OneBadEntryIsGivenAsErroneous) {
    struct Case {
        const char* what;
        uint64_t start;
        uint64_t end;
        int64_t offset;
        int64_t length;
    };
    const Case cases[] = {
        {"ends before it starts", 8191, 6144, 8191 * 512, 0},
        {"beyond 63 bits", 6144, ~uint64_t{0} >> 1, 6144 * 512, 0},
        {"before the usable area", 20, 40, 20 * 512, 21 * 512},
        {"past the usable area", 16000, 16370, 16000 * 512, 371 * 512},
        {"overlapping the first", 3000, 5000, 3000 * 512, 2001 * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = MakeGptImage(8 * kMiB, 128, 2048, 4095);
        const uint64_t total = bytes.size() / 512;
        uint8_t* array = bytes.data() + 2 * 512;
        PutGptEntry(array + 128, fdisk::EfiPartTypeBasicDataGuid,
                    core::GUID{0x2000, 1, 0x4001, {0x80, 1, 2, 3, 4, 5, 6, 7}}, c.start, c.end);
        std::memcpy(bytes.data() + (total - 33) * 512, array, 32 * 512);
        FixGptCrcs(bytes);
        MemDevice device(bytes);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
        ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
        ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_GPT);
        ASSERT_EQ(layout->PartitionCount, 2u);
        const auto& good = layout->PartitionEntry[0];
        const auto& bad = layout->PartitionEntry[1];
        EXPECT_EQ(good.StartingOffset, 2048 * 512);
        EXPECT_EQ(good.Erroneous, 0);
        EXPECT_EQ(bad.PartitionNumber, 2u);
        EXPECT_EQ(bad.Erroneous, 1);
        EXPECT_EQ(bad.StartingOffset, c.offset);
        EXPECT_EQ(bad.PartitionLength, c.length);
        EXPECT_EQ(GetDriveInternalLayoutEx(&device, m_mm, m_log, nullptr, nullptr), 0u);
        EXPECT_EQ(RepairDriveLayoutEx(&device, m_mm, m_log, nullptr, nullptr), 0u);
        EXPECT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), api::kErrInvalid);
        EXPECT_EQ(device.writes, 0);
        EXPECT_EQ(device.bytes, bytes);
    }
}

TEST_F(CraftedGpt, VrdSignatureWithEfiCrcIsAccepted) {
    std::vector<uint8_t> bytes = MakeGptImage(8 * kMiB, 128, 2048, 4095);
    std::memcpy(bytes.data() + 512, "VRD", 3);
    MemDevice device(bytes);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_GPT);
    ASSERT_EQ(layout->PartitionCount, 1u);
    EXPECT_EQ(layout->PartitionEntry[0].StartingOffset, 2048 * 512);
    EXPECT_EQ(layout->PartitionEntry[0].PartitionLength, 2048 * 512);
}

// Usable area wider than the disk allows is narrowed in memory only.
TEST_F(CraftedGpt, UsableAreaIsCorrectedInMemory) {
    std::vector<uint8_t> bytes = MakeGptImage(8 * kMiB, 128, 2048, 4095, /*first=*/10,
                                              /*last=*/16383);
    MemDevice device(bytes);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    EXPECT_EQ(layout->Gpt.StartingUsableOffset, 34u * 512);
    EXPECT_EQ(layout->Gpt.UsableLength, (16384u - 34 - 34 + 1) * 512);
    EXPECT_NE(m_capture.text.find("Correct 'FirstUsableLba': must be 0x22"), std::string::npos);
    EXPECT_NE(m_capture.text.find("Correct 'LastUsableLba': must be 0x3fde"), std::string::npos);
    EXPECT_EQ(device.writes, 0);
    EXPECT_EQ(device.bytes, bytes);
}

// Thousands of damaged images through the readers: no crash, no leak, no
// write from any reader, and writes of the repair only inside the device.
class DamagedImages : public LibraryFixture {
protected:
    void Feed(std::vector<uint8_t> bytes) {
        MemDevice device(std::move(bytes));
        {
            Layout<api::DRIVE_LAYOUT_INFORMATION> classic(m_mm);
            GetDriveLayout(&device, m_mm, nullptr, &classic.p, &classic.size);
            if (classic.p != nullptr && classic->PartitionCount != 0) {
                ASSERT_LE(api::DriveLayoutSize(classic->PartitionCount), classic.size);
            }
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> ex(m_mm);
            if (GetDriveLayoutEx(&device, m_mm, nullptr, &ex.p, &ex.size) == 0) {
                ASSERT_LE(api::DriveLayoutExSize(ex->PartitionCount), ex.size);
                for (uint32_t i = 0; i < ex->PartitionCount; ++i) {
                    ASSERT_GE(ex->PartitionEntry[i].StartingOffset, 0);
                    ASSERT_GE(ex->PartitionEntry[i].PartitionLength, 0);
                }
            }
        }
        GetDriveInternalLayoutEx(&device, m_mm, nullptr, nullptr, nullptr);
        ASSERT_EQ(device.writes, 0);
        RepairDriveLayoutEx(&device, m_mm, nullptr, nullptr, nullptr);
    }
};

TEST_F(DamagedImages, RandomCutAndFlippedImagesGiveCleanAnswers) {
    std::mt19937 rng(20240611);
    const std::vector<std::vector<uint8_t>> seeds = {MakeGptImage(256 * 1024, 128, 40, 300),
                                                     MakeChainImage(256 * 1024),
                                                     MakeAptImage(64 * 1024)};
    int fed = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto& seed = seeds[size_t(round) % seeds.size()];
        std::vector<uint8_t> bytes;
        switch (rng() % 4) {
            case 0: {  // garbage of any length, often with a valid MBR mark
                bytes.resize(rng() % (64 * 1024));
                for (auto& b : bytes) {
                    b = uint8_t(rng());
                }
                if (bytes.size() >= 512 && rng() % 2 == 0) {
                    bytes[510] = 0x55;
                    bytes[511] = 0xAA;
                }
                break;
            }
            case 1:  // cut
                bytes.assign(seed.begin(), seed.begin() + long(rng() % seed.size()));
                break;
            case 2: {  // bit flips, with the GPT checksums made to match again
                bytes = seed;
                int flips = 1 + int(rng() % 4);
                for (int f = 0; f < flips; ++f) {
                    size_t at = rng() % 2 == 0 ? 446 + rng() % 66 : 512 + rng() % 1200;
                    bytes[at] ^= uint8_t(1u << (rng() % 8));
                }
                FixGptCrcs(bytes);
                break;
            }
            default: {  // bit flips in the table areas
                bytes = seed;
                int flips = 1 + int(rng() % 8);
                for (int f = 0; f < flips; ++f) {
                    size_t at = rng() % 2 == 0 ? rng() % std::min<size_t>(34816, bytes.size())
                                               : bytes.size() - 1 - rng() % 17408;
                    bytes[at] ^= uint8_t(1u << (rng() % 8));
                }
                break;
            }
        }
        Feed(std::move(bytes));
        if (HasFatalFailure()) {
            FAIL() << "round " << round;
        }
        ++fed;
    }
    EXPECT_EQ(fed, 3000);
}

}  // namespace
}  // namespace fdisk_test
