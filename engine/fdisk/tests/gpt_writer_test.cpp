// Writing GPT layouts and fresh schemes; CRC and boot program.
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/fdisk_private.h"

namespace fdisk_test {
namespace {

// Builds GPT layouts in memory for the writer. NewLayout must run before Entry, because Entry
// fills places in the buffer that NewLayout allocates.
class GptWrite : public LibraryFixture {
protected:
    void TearDown() override {
        // The buffer was allocated through m_mm, so it is given back before the base fixture shuts
        // down.
        m_buffer.reset();
        LibraryFixture::TearDown();
    }
    // An empty GPT layout for a disk of `bytes`, with room for `count`.
    fdisk::MemBuf* NewLayout(uint64_t bytes, uint32_t count) {
        // A further call replaces the buffer, and pointers or references into the earlier layout
        // become invalid.
        m_buffer = std::make_unique<fdisk::MemBuf>(m_mm, api::DriveLayoutExSize(count));
        m_layout = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(m_buffer->get());
        m_layout->PartitionStyle = api::PARTITION_STYLE_GPT;
        m_layout->PartitionCount = count;
        m_layout->Gpt.MaxPartitionCount = 128;
        m_layout->Gpt.StartingUsableOffset = 34 * 512;
        // The first 34 sectors hold the MBR, the header and 32 sectors of entries (128 of 128
        // bytes). The backup takes the last 33, so the last usable sector is the sector count less
        // 34. For 64 MiB that is 131072 - 34 = 131038, and the length is 131005 sectors.
        m_layout->Gpt.UsableLength = (bytes / 512 - 34 - 34 + 1) * 512;
        // The fixture keeps ownership; the returned pointer is only borrowed.
        return m_buffer.get();
    }
    // `i` is the position in the layout and must be below the count given to NewLayout; `number`
    // is the partition number asked for, and the two may differ. PartitionId is not set here,
    // which leaves the unique GUID to the writer.
    api::PARTITION_INFORMATION_EX& Entry(uint32_t i, uint32_t number, uint64_t startMiB,
                                         uint64_t sizeMiB) {
        auto& e = m_layout->PartitionEntry[i];
        e.PartitionStyle = api::PARTITION_STYLE_GPT;
        e.PartitionNumber = number;
        e.StartingOffset = int64_t(startMiB * kMiB);
        e.PartitionLength = int64_t(sizeMiB * kMiB);
        e.RewritePartition = 1;
        e.Gpt.PartitionType = fdisk::EfiPartTypeBasicDataGuid;
        fdisk::SetGptName(e.Gpt, fdisk::EfiBasicDataName);
        return e;
    }
    std::unique_ptr<fdisk::MemBuf> m_buffer;
    // Points into m_buffer and owns nothing.
    api::DRIVE_LAYOUT_INFORMATION_EX* m_layout = nullptr;
};

// Numbers place entries in the array; a duplicate takes the lowest free
// slot; a partition without a unique GUID gets a new one.
TEST_F(GptWrite, NumbersPlaceEntriesAndMissingGuidsAreMade) {
    REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const std::string image = dir.File("gpt.img");
    ASSERT_TRUE(MakeImage(image, 64 * kMiB));
    NewLayout(64 * kMiB, 4);
    Entry(0, 1, 1, 4);
    Entry(1, 2, 5, 4);
    Entry(2, 5, 9, 4);
    Entry(3, 2, 13, 4);  // duplicate of 2
    FileDevice device(image);
    ASSERT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, m_layout), 0u) << m_capture.text;
    std::string report;
    EXPECT_TRUE(SgdiskClean(image, &report)) << report;
    // The index in the message is the position in the caller's layout, not the partition number.
    EXPECT_NE(m_capture.text.find("PartitionEntry[3].PartitionNumber is already used"),
              std::string::npos);
    // Pairs of partition number and start in MiB. Numbers 1, 2 and 5 are taken as asked, so the
    // second request for 2 lands in slot 3, with its start of 13 MiB (sector 26624) unchanged.
    const std::pair<int, uint64_t> placed[] = {{1, 1}, {2, 5}, {3, 13}, {5, 9}};
    std::vector<std::string> uniques;
    for (auto [number, startMiB] : placed) {
        SgdiskPartition p = SgdiskInfo(image, number);
        EXPECT_EQ(p.first, startMiB * kMiB / 512) << number;
        EXPECT_EQ(p.name, "Basic data partition");
        EXPECT_NE(p.unique, "00000000-0000-0000-0000-000000000000");
        uniques.push_back(p.unique);
    }
    // std::unique finds only neighbouring duplicates, so the GUIDs are sorted first.
    std::sort(uniques.begin(), uniques.end());
    EXPECT_EQ(std::unique(uniques.begin(), uniques.end()), uniques.end());
    // Slot 4 was neither asked for nor needed by the duplicate, so sgdisk must find no partition
    // there.
    EXPECT_EQ(Shell(Tool("sgdisk") + " -i 4 '" + image + "'").out.find("First sector"),
              std::string::npos);
    // The GUIDs made are in the caller's layout too.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(fdisk::GuidIsZero(m_layout->PartitionEntry[i].Gpt.PartitionId));
    }
    EXPECT_FALSE(fdisk::GuidIsZero(m_layout->Gpt.DiskId));
}

// Each case takes a sound layout of two partitions and spoils one field, so a refusal can be
// traced to that field.
TEST_F(GptWrite, UnsoundLayoutsAreRefusedWithoutWriting) {
    struct Case {
        const char* what;
        void (*change)(api::DRIVE_LAYOUT_INFORMATION_EX*);
    };
    // The sound layout has partitions at 1 to 5 MiB and 5 to 9 MiB. In the first case the second
    // one moves back by 1 MiB, to 4 MiB, and overlaps the first. The usable area cases go wrong by
    // a single sector, which tests the exact limits.
    const Case cases[] = {
        {"overlap", [](auto* l) { l->PartitionEntry[1].StartingOffset -= 1 << 20; }},
        {"outside the usable area",
         [](auto* l) { l->PartitionEntry[1].PartitionLength = int64_t(64 * kMiB); }},
        {"before the usable area", [](auto* l) { l->PartitionEntry[0].StartingOffset = 512; }},
        {"not on a sector", [](auto* l) { l->PartitionEntry[0].PartitionLength += 100; }},
        {"empty partition", [](auto* l) { l->PartitionEntry[0].PartitionLength = 0; }},
        {"usable area over the backup", [](auto* l) { l->Gpt.UsableLength += 512; }},
        {"usable area over the primary", [](auto* l) { l->Gpt.StartingUsableOffset = 33 * 512; }},
        {"no entries", [](auto* l) { l->Gpt.MaxPartitionCount = 0; }},
        {"entry array over the cap", [](auto* l) { l->Gpt.MaxPartitionCount = 0x10000; }},
        {"more partitions than entries", [](auto* l) { l->Gpt.MaxPartitionCount = 1; }},
        {"129 partitions", [](auto* l) { l->PartitionCount = 129; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for 129 entries keeps the last case inside the buffer when it raises
        // PartitionCount; the count is set back to 2 for the others.
        NewLayout(64 * kMiB, 129);
        m_layout->PartitionCount = 2;
        Entry(0, 1, 1, 4);
        Entry(1, 2, 5, 4);
        c.change(m_layout);
        // A new device for each case starts the write count afresh.
        MemDevice device(std::vector<uint8_t>(64 * kMiB));
        EXPECT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, m_layout), api::kErrInvalid);
        // The layout has to be checked in full before the first write, or a refused call could
        // leave a half-changed disk.
        EXPECT_EQ(device.writes, 0);
    }
}

TEST_F(GptWrite, FreshGptDiskHasAReservedPartition) {
    REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const std::string image = dir.File("fresh.img");
    ASSERT_TRUE(MakeImage(image, 20 * kGiB));
    FileDevice device(image);
    // Writes the scheme without a layout from the caller; the reserved partition is the
    // formatter's own work.
    ASSERT_EQ(fdisk::FormatGptBasicDiskInt(&device, m_mm, m_log, nullptr), 0u);
    std::string report;
    EXPECT_TRUE(SgdiskClean(image, &report)) << report;
    SgdiskPartition msr = SgdiskInfo(image, 1);
    EXPECT_EQ(msr.type, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
    EXPECT_EQ(msr.first, 34u);
    // 64 MiB is 131072 sectors, so the partition runs from sector 34 to 131105. The smaller disks
    // in the tests below get 32 MiB instead, so the size depends on the disk.
    EXPECT_EQ((msr.last - msr.first + 1) * 512, 64 * kMiB);
    EXPECT_EQ(msr.name, "Microsoft reserved partition");

    // Back to a basic MBR: no GPT header is left for other tools to find.
    ASSERT_EQ(fdisk::FormatMbrBasicDiskInt(&device, m_mm, m_log, nullptr), 0u);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    // The reader works out the style from the disk itself, so a GPT still recognised there would
    // show up as the wrong style.
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    EXPECT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_MBR);
    EXPECT_NE(layout->Mbr.Signature, 0u);
    EXPECT_NE(Shell(Tool("sfdisk") + " -d '" + image + "'").out.find("label: dos"),
              std::string::npos);
}

TEST_F(GptWrite, FourKibibyteSectors) {
    MemDevice device(std::vector<uint8_t>(64 * kMiB), 4096);
    ASSERT_EQ(fdisk::FormatGptBasicDiskInt(&device, m_mm, m_log, nullptr), 0u);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_GPT);
    // With 4096-byte sectors the 16 KiB entry array needs only 4 sectors; with the MBR and the
    // header that makes 6, not 34. Code that assumes 512-byte sectors fails here.
    EXPECT_EQ(layout->Gpt.StartingUsableOffset, 6u * 4096);
    // 64 MiB is 16384 sectors, the last usable one is 16378, and the area holds 16373.
    EXPECT_EQ(layout->Gpt.UsableLength, (16384u - 6 - 6 + 1) * 4096);
    ASSERT_EQ(layout->PartitionCount, 1u);
    EXPECT_EQ(layout->PartitionEntry[0].StartingOffset, 6 * 4096);
    EXPECT_EQ(layout->PartitionEntry[0].PartitionLength, 32 << 20);
}

TEST(Crc32, CheckValue) {
    // The well-known check value of the common CRC-32, taken over the nine digits without the
    // terminating null. A wrong polynomial, bit order or final inversion would change it.
    EXPECT_EQ(CalculateCrc32("123456789", 9), 0xCBF43926u);
}

TEST_F(GptWrite, BootProgramKeepsTheSlots) {
    std::vector<uint8_t> bytes(1 << 20);
    bytes[446 + 4] = 0x07;  // a slot, no 0x55 0xAA yet
    MemDevice device(bytes);
    ASSERT_EQ(CreateMbrBootCode(&device, m_mm, false), 0u);
    // The program takes the first 440 bytes. The partition slots start at 446, and the type byte
    // of the first slot, set above, must survive the write.
    EXPECT_EQ(std::memcmp(device.bytes.data(), fdisk::s_MbrBootCode, 440), 0);
    EXPECT_EQ(device.bytes[446 + 4], 0x07);
    EXPECT_EQ(device.bytes[510], 0x55);
    EXPECT_EQ(device.bytes[511], 0xAA);
    // The three message offsets lead to the messages.
    const char* messages[] = {"Invalid partition table", "Error loading operating system",
                              "Missing operating system"};
    for (int i = 0; i < 3; ++i) {
        // The last three of the 440 program bytes each hold the low byte of a message offset. A
        // byte cannot go beyond 255, so 0x100 is added to reach the text in the upper half of the
        // sector.
        const char* text = reinterpret_cast<const char*>(device.bytes.data()) + 0x100 +
                           fdisk::s_MbrBootCode[437 + i];
        EXPECT_STREQ(text, messages[i]);
    }
    // A marked sector is left alone unless forced.
    device.bytes[0] = 0x90;
    // The first call has already written, so the count is compared with its present value and not
    // with zero.
    const int writes = device.writes;
    // Leaving the sector alone still counts as success, so a return of 0 does not prove that the
    // program was written.
    ASSERT_EQ(CreateMbrBootCode(&device, m_mm, false), 0u);
    EXPECT_EQ(device.writes, writes);
    ASSERT_EQ(CreateMbrBootCode(&device, m_mm, true), 0u);
    EXPECT_EQ(device.bytes[0], fdisk::s_MbrBootCode[0]);
}

TEST_F(GptWrite, NewSignatureWithoutDeviceIdentifier) {
    MemDevice device(std::vector<uint8_t>(1 << 20));
    // Makes the device give no identifier, so the signature and the GUID have to come from another
    // source and still must not be zero.
    device.answerGuid = false;
    EXPECT_NE(fdisk::GetNewSignature(&device), 0u);
    core::GUID g{};
    fdisk::NewUniqueId(&device, &g);
    EXPECT_FALSE(fdisk::GuidIsZero(g));
    // The version is the top four bits of Data3: 0x4A3C, for example, gives 4.
    EXPECT_EQ(g.Data3 >> 12, 4);  // a random (version 4) identifier
}

}  // namespace
}  // namespace fdisk_test

namespace fdisk_test {
namespace {

// Converting a fresh GPT disk to dynamic: the reserved partition gives its
// first MiB to the LDM metadata, the LDM data partition takes the rest.
TEST_F(GptWrite, DynamicConversionOfAFreshGptDisk) {
    MemDevice device(std::vector<uint8_t>(256 * kMiB));
    ASSERT_EQ(fdisk::FormatGptBasicDiskInt(&device, m_mm, m_log, nullptr), 0u);
    // Depends on the call before it, because the conversion carves up the reserved partition that
    // the GPT format made.
    ASSERT_EQ(fdisk::FormatLdmDiskInt(&device, m_mm, m_log, nullptr), 0u) << m_capture.text;
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionCount, 3u);
    const auto& meta = layout->PartitionEntry[0];
    const auto& msr = layout->PartitionEntry[1];
    const auto& data = layout->PartitionEntry[2];
    EXPECT_TRUE(fdisk::GuidEqual(meta.Gpt.PartitionType, fdisk::EfiPartTypeLdmMetaDataGuid));
    EXPECT_EQ(meta.StartingOffset, 34 * 512);
    EXPECT_EQ(meta.PartitionLength, int64_t(kMiB));
    // The reserved partition was 32 MiB. Its front moves up by 1 MiB and its length drops to 31
    // MiB, so its end stays where it was.
    EXPECT_EQ(msr.StartingOffset, 34 * 512 + int64_t(kMiB));
    EXPECT_EQ(msr.PartitionLength, 31 * int64_t(kMiB));
    EXPECT_TRUE(fdisk::GuidEqual(data.Gpt.PartitionType, fdisk::EfiPartTypeLdmDataGuid));
    // Both sides are exclusive ends, so the data partition must fill the usable area to its last
    // sector.
    EXPECT_EQ(data.StartingOffset + data.PartitionLength,
              int64_t(layout->Gpt.StartingUsableOffset + layout->Gpt.UsableLength));

    api::PARTITION_INFORMATION_EX* foundData = nullptr;
    api::PARTITION_INFORMATION_EX* foundMeta = nullptr;
    ASSERT_EQ(fdisk::LookupLdmPartitions(layout.p, m_mm, m_log, &foundData, &foundMeta), 0u);
    EXPECT_EQ(foundData->StartingOffset, data.StartingOffset);
    EXPECT_EQ(foundMeta->StartingOffset, meta.StartingOffset);
    // The lookup hands out separate allocations, not pointers into the layout, and the caller
    // frees both through m_mm.
    m_mm->Free(foundData);
    m_mm->Free(foundMeta);

    // A second data partition right behind the first counts as one with it;
    // one elsewhere makes two, which is refused.
    const api::PARTITION_INFORMATION_EX first = data;
    // `first` is a copy on purpose: `data` refers to entry 2, which is changed below. This
    // overwrites the reserved partition, so the count stays at 3. The edits are in memory only.
    layout->PartitionEntry[1] = first;
    auto& second = layout->PartitionEntry[2];
    second.StartingOffset = first.StartingOffset + first.PartitionLength;
    ASSERT_EQ(fdisk::LookupLdmPartitions(layout.p, m_mm, m_log, &foundData, &foundMeta), 0u);
    // The two neighbours come back as one partition with their lengths added together.
    EXPECT_EQ(foundData->PartitionLength, 2 * first.PartitionLength);
    m_mm->Free(foundData);
    m_mm->Free(foundMeta);
    // The first partition ends one length after its start and the second now begins two lengths
    // after it, which leaves a gap of one length.
    second.StartingOffset = first.StartingOffset + 2 * first.PartitionLength;
    EXPECT_EQ(fdisk::LookupLdmPartitions(layout.p, m_mm, m_log, &foundData, &foundMeta),
              fdisk::kErrLdmNotFound);
    // On failure both results are set to null, including the metadata one that does exist in the
    // layout. The pointers freed above are therefore not left behind, and there is nothing to
    // free.
    EXPECT_EQ(foundData, nullptr);
    EXPECT_EQ(foundMeta, nullptr);
}

}  // namespace
}  // namespace fdisk_test
