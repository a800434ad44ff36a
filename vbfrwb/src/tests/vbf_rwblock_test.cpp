// The Vbf block over a layout: reads and writes across parts, gaps and the
// overlay, the control codes and the template it exports.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "archive/arc_errors.h"
#include "vbfrwb/src/tests/vbf_block_kit.h"
#include "vbfrwb/src/vbffdisk.h"
#include "vbfrwb/src/vbfrwb.h"

namespace {

using vbftest::FakePart;
using vbftest::Memory;
using vbftest::PartitionFields;

constexpr uint32_t kSector = 512;

// A 1000-sector disk: part 1 at [100, 200), part 2 at [200, 300), part 3 at
// [500, 600); overlay bytes 0xC0 + sector number in sector 50 and 700.
class BlockTest : public ::testing::Test {
protected:
    void SetUp() override { Open(kSector); }
    // Destroying the block must also destroy the parts it was given, which `m_alive` counts. The
    // pointer is null when a test destroyed the block itself and no new one was made.
    void TearDown() override {
        if (m_block != nullptr) {
            m_block->Destroy();
        }
        EXPECT_EQ(m_alive, 0);
    }

    // Builds the layout and the overlay and hands both to the block, which owns them from then on,
    // even if the create fails; nothing here frees them. `partSectorSize` applies to the third
    // part only. Without `rc` the create must succeed, with it the caller judges the code.
    void Open(uint32_t partSectorSize, uint32_t* rc = nullptr) {
        api::IMemoryManager* mm = m_mem.get();
        auto* l = static_cast<VBF::VbfLayout*>(mm->Malloc(VBF::LayoutBytes(3), 0));
        // Clearing the block also ends Model with a zero, since only the five letters are copied
        // into it below.
        std::memset(l, 0, VBF::LayoutBytes(3));
        l->SectorSize = kSector;
        l->TotalSectors = 1000;
        l->Heads = 16;
        l->Sectors = 63;
        l->Cylinders = 0;
        l->Flags = 3;
        std::memcpy(l->Model, "Model", 5);
        const uint64_t starts[3] = {100, 200, 500};
        for (int i = 0; i < 3; ++i) {
            PartitionFields f;
            f.size = 100;
            f.sectorSize = i == 2 ? partSectorSize : kSector;
            l->Parts[i].part =
                new FakePart(vbftest::PartitionHeader(f), "p" + std::to_string(i) + ".vbf",
                             uint8_t(i + 1), &m_alive);
            // Borrowed pointers for looking at the parts later; they are valid only as long as the
            // block lives.
            m_parts[i] = static_cast<FakePart*>(l->Parts[i].part);
            l->Parts[i].start = starts[i];
            l->Parts[i].size = 100;
        }
        l->PartCount = 3;
        VBF::VbfRW* ov = nullptr;
        ASSERT_EQ(VBF::CreateRW(mm, nullptr, &ov), 0u);
        for (uint64_t s : {50, 700}) {
            // The sum is cut to a byte: sector 50 is filled with 0xF2, sector 700 with 0x7C (0xC0
            // + 700 = 0x37C).
            std::vector<uint8_t> b(kSector, uint8_t(0xC0 + s));
            ASSERT_EQ(ov->WriteBytes(s * kSector, b.data(), b.size()), 0u);
        }
        const uint32_t r = VBF::CreateVbfRWBlock(mm, &m_log, l, ov, &m_block);
        if (rc != nullptr) {
            *rc = r;
        } else {
            ASSERT_EQ(r, 0u);
        }
    }

    // The buffer starts as 0xEE, so a gap the block forgot to clear does not pass for zeros. With
    // `rc` given, the code goes to the caller and is not checked here.
    std::vector<uint8_t> Read(uint64_t sector, uint64_t count, uint32_t* rc = nullptr) {
        std::vector<uint8_t> b(size_t(count * kSector), 0xEE);
        const uint32_t r = m_block->ReadBytes(sector * kSector, b.data(), b.size(), 0);
        if (rc != nullptr) {
            *rc = r;
        } else {
            EXPECT_EQ(r, 0u);
        }
        return b;
    }

    // What sector `s` of the virtual disk holds.
    static uint8_t Expected(uint64_t s, uint32_t offset) {
        // Ranges are half open, and a part counts its sectors from its own start: disk sector 205
        // is sector 5 of part 2. The first argument of Byte is the number the part was built with,
        // its index plus 1.
        if (s >= 100 && s < 200) {
            return FakePart::Byte(1, s - 100, offset);
        }
        if (s >= 200 && s < 300) {
            return FakePart::Byte(2, s - 200, offset);
        }
        if (s >= 500 && s < 600) {
            return FakePart::Byte(3, s - 500, offset);
        }
        return s == 50 || s == 700 ? uint8_t(0xC0 + s) : 0;
    }

    // Compares every byte, turning its index into a disk sector and an offset within it. ASSERT
    // ends this helper only, at the first wrong byte.
    void ExpectSectors(const std::vector<uint8_t>& b, uint64_t first) {
        for (size_t i = 0; i < b.size(); ++i) {
            const uint64_t s = first + i / kSector;
            ASSERT_EQ(b[i], Expected(s, uint32_t(i % kSector))) << "sector " << s;
        }
    }

    Memory m_mem;
    vbftest::RecordingLog m_log;
    VBF::VbfRWBlock* m_block = nullptr;
    FakePart* m_parts[3] = {};
    int m_alive = 0;
};

TEST_F(BlockTest, ReadsWalkOverlayAndPartsInDiskOrder) {
    struct Case {
        uint64_t first, count;
        const char* what;
    };
    const Case cases[] = {
        {96, 8, "4 overlay sectors, then the first part's first 4"},
        {195, 10, "across two adjacent parts"},
        {295, 10, "a part's end and the gap after it"},
        {590, 200, "beyond the last part: overlay, zeros where it holds nothing"},
        {0, 1000, "the whole disk"},
        {50, 1, "one overlay sector"},
        {150, 1, "one part sector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectSectors(Read(c.first, c.count), c.first);
    }
    // Unaligned byte ranges go through the staging of the base.
    std::vector<uint8_t> b(700);
    // Starts 100 bytes into sector 199, so 412 bytes come from the end of part 1 and the other 288
    // from the start of part 2.
    ASSERT_EQ(m_block->ReadBytes(199 * kSector + 100, b.data(), b.size(), 0), 0u);
    for (size_t i = 0; i < b.size(); ++i) {
        const uint64_t at = 199 * kSector + 100 + i;
        ASSERT_EQ(b[i], Expected(at / kSector, uint32_t(at % kSector))) << i;
    }
}

TEST_F(BlockTest, ReadsPastTheDiskEndAreRefused) {
    uint32_t rc = 0;
    // Sector 999 exists and 1000 does not: a range that is only partly on the disk is refused as a
    // whole, not shortened.
    Read(999, 2, &rc);
    EXPECT_EQ(rc, kNaBadParam);
    Read(1000, 1, &rc);
    EXPECT_EQ(rc, kNaBadParam);
    ExpectSectors(Read(999, 1), 999);
}

TEST_F(BlockTest, TheBlockIsReadOnlyAndRefusesEveryWrite) {
    // Into a gap before a part, into a part and behind the last part: the
    // archives and the overlay stay as they are.
    std::vector<uint8_t> b(kSector * 2, 0x5A);
    // Two sectors from 99 cross from the gap into part 1, while 300 lies right behind part 2. The
    // second write of each pass is neither aligned nor a whole sector, so that path is covered as
    // well.
    for (uint64_t s : {10, 99, 150, 300, 800}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(m_block->WriteBytes(s * kSector, b.data(), b.size(), 0), api::kErrReadOnly);
        EXPECT_EQ(m_block->WriteBytes(s * kSector + 3, b.data(), 10, 0), api::kErrReadOnly);
    }
    // Reading the whole disk back shows that overlay and gaps are unchanged; the counters below
    // show that no write was even passed on to a part.
    ExpectSectors(Read(0, 1000), 0);
    for (FakePart* p : m_parts) {
        EXPECT_EQ(p->writes, 0);
    }
}

TEST_F(BlockTest, DeviceAnswersAndControlCodes) {
    EXPECT_TRUE(m_block->IsReadOnly());
    EXPECT_EQ(m_block->GetSectorSize(), kSector);
    EXPECT_EQ(m_block->GetNumberOfBytes(), 1000u * kSector);
    EXPECT_EQ(m_block->DiscardRange(0, 512), api::kErrNotSupported);
    EXPECT_EQ(m_block->Close(), api::kErrNotSupported);
    EXPECT_EQ(m_block->Flush(0), 0u);

    uint8_t out[200];
    size_t returned = 99;
    // The record takes 160 bytes, so 159 is one too few. `returned` goes from 99 to 0, so a
    // refusal resets it too.
    EXPECT_EQ(m_block->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, out, 159, &returned),
              api::kErrInvalid);
    EXPECT_EQ(returned, 0u);
    // With 0xFF in the buffer beforehand, a zero in byte 159 can only have come from the call.
    std::memset(out, 0xFF, sizeof out);
    ASSERT_EQ(m_block->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, out, 160, &returned), 0u);
    EXPECT_EQ(returned, 160u);
    api::DISK_INFORMATION info{};
    std::memcpy(&info, out, sizeof info);
    EXPECT_EQ(info.cylinders, 0u);
    EXPECT_EQ(info.mediaType, 12u);
    EXPECT_EQ(info.tracksPerCylinder, 16u);
    EXPECT_EQ(info.sectorsPerTrack, 63u);
    EXPECT_EQ(info.bytesPerSector, kSector);
    EXPECT_EQ(info.totalSectors, 1000u);
    EXPECT_EQ(info.diskNumber, 0u);
    EXPECT_STREQ(info.description, "Model");
    EXPECT_EQ(out[159], 0) << "the record is cleared first";

    uint8_t id[16] = {};
    uint8_t again[16] = {};
    returned = 5;
    ASSERT_EQ(m_block->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, id, 16, &returned), 0u);
    // The 16 bytes are filled but not reported: `returned` is set to 0, which the 5 stored before
    // makes visible.
    EXPECT_EQ(returned, 0u);
    ASSERT_EQ(m_block->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, again, 16, &returned), 0u);
    EXPECT_EQ(std::memcmp(id, again, 16), 0) << "stable for one set of archive files";
    // Running byte sums of the words: byte j is the sum of bytes 0 to j.
    EXPECT_NE(std::memcmp(id, std::vector<uint8_t>(16, 0).data(), 16), 0);
    EXPECT_EQ(m_block->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, id, 15, &returned),
              api::kErrInvalid);
    EXPECT_EQ(m_block->IoControl(514, nullptr, 0, out, sizeof out, &returned),
              api::kErrNotSupported);
}

TEST_F(BlockTest, PartLayoutsByIndex) {
    EXPECT_EQ(m_block->GetNumberOfParts(), 3u);
    VBF::VbfArcLayout e{};
    ASSERT_EQ(m_block->GetPartLayout(2, &e), 0u);
    EXPECT_EQ(e.part, m_parts[2]);
    EXPECT_EQ(e.start, 500u);
    EXPECT_EQ(e.size, 100u);
    // An index past the last part answers 0, not an error, and clears the entry. A caller must
    // therefore look at `part`, not at the code, to know whether the entry exists. The 0xFF fill
    // shows that the clearing takes place.
    std::memset(&e, 0xFF, sizeof e);
    ASSERT_EQ(m_block->GetPartLayout(3, &e), 0u);
    EXPECT_EQ(e.part, nullptr);
    EXPECT_EQ(e.start, 0u);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(m_block->GetPartLayout(0, nullptr), 0u);
}

TEST_F(BlockTest, ExportWritesATemplateThatLoadsAsTheSameDisk) {
    EXPECT_EQ(m_block->Export(nullptr), kNaBadParam);
    vbftest::MemFile file;
    ASSERT_EQ(m_block->Export(&file), 0u);
    VBF::VbfRW* ov = nullptr;
    VBF::VbfLayout* l = nullptr;
    char** names = nullptr;
    // The names in the template come from the parts of the layout, as no names were handed to the
    // block.
    ASSERT_EQ(VBF::LoadTemplate(m_mem.get(), nullptr, &file, &ov, &l, &names), 0u);
    ASSERT_EQ(l->PartCount, 3u);
    EXPECT_EQ(l->Flags, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(names[i], ("p" + std::to_string(i) + ".vbf").c_str());
        EXPECT_EQ(l->Parts[i].start, i == 0 ? 100u : i == 1 ? 200u : 500u);
    }
    std::vector<uint8_t> b(kSector);
    ASSERT_EQ(ov->ReadBytes(700 * kSector, b.data(), b.size()), 0u);
    EXPECT_EQ(b[0], uint8_t(0xC0 + 700));
    // The three outputs are released separately: the names with FreeNames, the layout as one
    // block, the overlay through its own Destroy. The block under test is not affected.
    VBF::FreeNames(m_mem.get(), names);
    m_mem.get()->Free(l);
    ov->Destroy();
}

TEST_F(BlockTest, APartOfAnotherSectorSizeIsRefused) {
    // The block from SetUp has to go first, because Open reuses `m_block` and `m_parts`. Setting
    // the pointer to null keeps TearDown from destroying it twice and lets the check below show
    // that a failed create hands out nothing.
    m_block->Destroy();
    m_block = nullptr;
    uint32_t rc = 0;
    // Its reads would fill 4096 bytes per sector the caller counted as 512.
    Open(4096, &rc);
    EXPECT_EQ(rc, kNaUnsupported);
    EXPECT_EQ(m_block, nullptr);
    // The failed create has destroyed all three parts, including the two whose sector size was
    // right.
    EXPECT_EQ(m_alive, 0);
}

TEST(BlockArgumentsTest, MissingLayoutOrOverlayIsRefusedAndWhatWasGivenIsFreed) {
    Memory mem;
    VBF::VbfRWBlock* b = nullptr;
    VBF::VbfRW* ov = nullptr;
    ASSERT_EQ(VBF::CreateRW(mem.get(), nullptr, &ov), 0u);
    // `ov` here and `l` below are not used again after the refused calls, which take them over and
    // free them.
    EXPECT_EQ(VBF::CreateVbfRWBlock(mem.get(), nullptr, nullptr, ov, &b), kNaBadParam);
    auto* l = static_cast<VBF::VbfLayout*>(mem.get()->Malloc(VBF::LayoutBytes(1), 0));
    std::memset(l, 0, VBF::LayoutBytes(1));
    EXPECT_EQ(VBF::CreateVbfRWBlock(mem.get(), nullptr, l, nullptr, &b), kNaBadParam);
    EXPECT_EQ(b, nullptr);
    vbftest::PosixFileIo io;
    // First the file service is missing, then the path; all else stays the same.
    EXPECT_EQ(VBF::OpenVbf(mem.get(), nullptr, nullptr, "x", nullptr, 0, nullptr, nullptr, nullptr,
                           &b, nullptr),
              kNaBadParam);
    EXPECT_EQ(VBF::OpenVbf(mem.get(), nullptr, &io, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           &b, nullptr),
              kNaBadParam);
}

}  // namespace
