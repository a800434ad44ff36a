// SCO OpenServer divvies: a type 0x63 partition built here byte by byte,
// its slices listed and read through their windows; disks and divvies that
// must not yield slices, and hostile sectors that must never crash.
#include <gtest/gtest.h>

#include <random>

#include "fdisk/fdisk_tree.h"
#include "fdisk/sco/sco_item.h"
#include "test_support.h"

namespace fdisk_test {
namespace {

// The partition ends at sector 43008 and the 24 MiB disk at sector 49152, so a slice can run past
// its partition and still lie on the disk.
constexpr uint32_t kStart = 2048;     // the partition's first sector
constexpr uint32_t kSectors = 40960;  // its length
constexpr uint32_t kArea = 16065;     // 2048 + 44 rounded up to a 255 x 63 cylinder
constexpr uint64_t kDisk = 24 << 20;

// Stores the low byte first, so 0x1234 becomes 34 12. The caller must leave room for two bytes at
// the given offset.
void Le16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Le16(b, at, uint16_t(v));
    Le16(b, at + 2, uint16_t(v >> 16));
}

// One row of the table to be written. The name reaches the image only when the magic is not 0.
struct Slice {
    uint32_t start;   // 1 KiB blocks from the area
    uint32_t length;  // 1 KiB blocks
    uint32_t magic;   // at byte 1016 of its first block, 0 for none
    const char* name;
};

// The published divvy layout: the table at sector 42 of the partition, the
// slices counted in 1 KiB blocks from the area at the next cylinder
// boundary after sector 44; each file system's magic at byte 1016 and its
// name at byte 950 of its first block.
std::vector<uint8_t> ScoImage(const std::vector<Slice>& slices, uint32_t sectors = kSectors,
                              uint8_t type = 0x63, uint64_t diskBytes = kDisk) {
    std::vector<uint8_t> b(diskBytes);
    // The first of the four MBR partition entries: type at byte 4, first sector at byte 8, sector
    // count at byte 12. The cylinder, head and sector fields stay zero.
    const size_t slot = 446;
    b[slot + 4] = type;
    Le32(b, slot + 8, kStart);
    Le32(b, slot + 12, sectors);
    b[510] = 0x55;
    b[511] = 0xAA;
    // Sector 2048 + 42 = 2090, so the table begins at byte 1070080.
    const size_t table = (size_t(kStart) + 42) * 512;
    Le16(b, table, 0x1234);
    for (size_t j = 0; j < slices.size() && j < 8; ++j) {
        // Entries are 8 bytes each and follow the 2-byte magic, so entry 1 has its start at table
        // byte 10 and its length at byte 14.
        Le32(b, table + 2 + 8 * j, slices[j].start);
        Le32(b, table + 6 + 8 * j, slices[j].length);
        // A 1 KiB block is two sectors. Slice "u" starts at block 2000, which gives sector 16065 +
        // 4000 = 20065.
        const size_t first = (size_t(kArea) + 2 * size_t(slices[j].start)) * 512;
        if (slices[j].magic != 0 && first + 1024 <= b.size()) {
            Le32(b, first + 1016, slices[j].magic);
            // No terminator is copied; the zero-filled image supplies the one after the name.
            std::memcpy(b.data() + first + 950, slices[j].name, std::strlen(slices[j].name));
            // Something to read through the window besides the superblock.
            for (size_t i = 0; i < 4096; ++i) {
                // The slice number shifts the fill, so a window opened on the wrong slice reads
                // different data.
                b[first + 2048 + i] = uint8_t(j * 31 + i);
            }
        }
    }
    return b;
}

// The first three rows are good and the others each fail in their own way. "empty", "past" and
// "eighth" carry a known magic, so it is the zero length, the range or the place in the table that
// rules them out. "past" ends at 14017 + 2 * 14000 = 42017 sectors into a partition of 40960,
// while "eighth" would fit.
const std::vector<Slice> kSlices = {
    {0, 2000, 0xa060492a, "root"},     {2000, 2000, 0xfd187e21, "u"},
    {4000, 2000, 0xfd187e20, "stand"}, {6000, 1000, 0x12345678, "junk"},
    {7000, 0, 0xa060492a, "empty"},    {8000, 1000, 0, ""},
    {12000, 2000, 0xa060492a, "past"}, {9000, 500, 0xa060492a, "eighth"},
};

class Sco : public LibraryFixture {
protected:
    void TearDown() override {
        if (m_manager != nullptr) {
            // Release must report 0, meaning that no reference to the manager was left behind.
            EXPECT_EQ(m_manager->Release(), 0u);
        }
        LibraryFixture::TearDown();
    }
    // Overwrites m_manager, so a test that opens several disks must release the previous manager
    // first. Returns the first disk item, or null when no manager was made.
    fdisk::IFDiskItem* OpenDisk(api::IDeviceRWBlock* device) {
        api::IDeviceRWBlock* list[] = {device};
        EXPECT_EQ(CreateFDisk(list, 1, m_mm, m_log, &m_manager), 0u) << m_capture.text;
        return m_manager != nullptr ? m_manager->GetRootItem()->GetChild() : nullptr;
    }
    fdisk::FDISK_ITEM Info(fdisk::IFDiskItem* item, size_t* returned) {
        fdisk::FDISK_ITEM info{};
        EXPECT_EQ(
            item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, returned), 0u);
        return info;
    }
    fdisk::IFDiskManager* m_manager = nullptr;
};

TEST_F(Sco, DivvyGivesOneItemPerRecognisedSlice) {
    TempDir dir;
    // The image goes to a real file because dd has to read the same bytes as the device.
    const std::string image = dir.File("sco.img");
    const std::vector<uint8_t> bytes = ScoImage(kSlices);
    ASSERT_TRUE(plat::testing::WriteFile(image, std::string(bytes.begin(), bytes.end())));
    FileDevice device(image);
    fdisk::IFDiskItem* disk = OpenDisk(&device);
    ASSERT_NE(disk, nullptr);
    fdisk::IFDiskItem* part = disk->GetChild();
    ASSERT_NE(part, nullptr);
    size_t returned = 0;
    fdisk::FDISK_ITEM info = Info(part, &returned);
    ASSERT_EQ(info.ItemType, uint32_t(fdisk::FDISK_ITEM_SCO));
    EXPECT_EQ(returned, 208u);
    fdisk::SCO_INFORMATION sco{};
    std::memcpy(&sco, info.Raw, sizeof sco);
    // The offset is counted in sectors from the partition's start: 16065 - 2048 = 14017.
    EXPECT_EQ(sco.DivisionOffset, kArea - kStart);
    EXPECT_EQ(sco.Partition.StartingOffset, int64_t(kStart) * 512);
    // Slice 3 is "junk": its entry is kept in the partition's information, but the unknown magic
    // leaves the type blank.
    EXPECT_EQ(std::string(sco.Slice[3].FsType, 4), std::string(4, '\0'));
    EXPECT_NE(m_capture.text.find("Sco partition"), std::string::npos);
    EXPECT_NE(m_capture.text.find("reaches past its partition"), std::string::npos);

    // Three slices: the unknown magic, the empty, the unread, the one past
    // the end and the eighth have none.
    const char* types[] = {"HTFS", "EAFS", "AFS"};
    const char* names[] = {"root", "u", "stand"};
    int n = 0;
    for (fdisk::IFDiskItem* s = part->GetChild(); s != nullptr; s = s->GetNext(), ++n) {
        SCOPED_TRACE(n);
        // Stops the test before a surplus slice could index past the end of types and names.
        ASSERT_LT(n, 3);
        info = Info(s, &returned);
        EXPECT_EQ(info.ItemType, uint32_t(fdisk::FDISK_ITEM_SCO_SLICE));
        EXPECT_EQ(returned, 28u);
        fdisk::SCO_SLICE slice{};
        std::memcpy(&slice, info.Raw, sizeof slice);
        EXPECT_EQ(slice.Index, n);
        // "HTFS" fills all four bytes and leaves no room for a terminator, so the length has to be
        // bounded by the field size.
        EXPECT_EQ(std::string(slice.FsType, strnlen(slice.FsType, 4)), types[n]);
        EXPECT_EQ(std::string(slice.FsName, strnlen(slice.FsName, 6)), names[n]);
        uint32_t bytes = 0;
        EXPECT_EQ(s->IoCtl(fdisk::FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &bytes, 4, &returned),
                  0u);
        EXPECT_EQ(bytes, 512u);
        EXPECT_EQ(s->IoCtl(fdisk::FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, &returned),
                  api::kErrInvalid);

        // The window reads what dd cuts out of the image.
        const uint64_t offset = (uint64_t(kArea) + 2 * kSlices[size_t(n)].start) * 512;
        const uint64_t length = uint64_t(kSlices[size_t(n)].length) * 1024;
        const std::string cut = dir.File("slice" + std::to_string(n));
        // The two iflag values make dd take skip and count in bytes; without them it would count
        // blocks of 512.
        ASSERT_EQ(Shell("dd if='" + image + "' of='" + cut +
                        "' bs=512 iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                        " count=" + std::to_string(length) + " status=none")
                      .status,
                  0);
        const std::string text = plat::testing::ReadFile(cut);
        const std::vector<uint8_t> expected(text.begin(), text.end());
        ASSERT_EQ(expected.size(), length);
        api::IDeviceRWBlock* window = nullptr;
        ASSERT_EQ(s->CreateRWBlock(&window, true), 0u);
        EXPECT_EQ(window->GetNumberOfBytes(), length);
        std::vector<uint8_t> got(length);
        EXPECT_EQ(window->ReadBytes(0, got.data(), got.size(), 0), 0u);
        EXPECT_EQ(got, expected);
        window->Destroy();
    }
    EXPECT_EQ(n, 3);
    // A refresh rebuilds the same slices.
    EXPECT_EQ(part->IoCtl(fdisk::FDISK_IOCTL_REFRESH, nullptr, 0, nullptr, 0, &returned), 0u);
    n = 0;
    // The walk starts again from GetChild because the refresh rebuilds the children, so item
    // pointers from before it must not be used.
    for (fdisk::IFDiskItem* s = part->GetChild(); s != nullptr; s = s->GetNext()) {
        ++n;
    }
    EXPECT_EQ(n, 3);
    // Listing, reading, refreshing and the refused deletes must all leave the disk unwritten.
    EXPECT_EQ(device.writeCalls, 0);
}

TEST_F(Sco, NoSlicesWhereTheDivvyCannotBeUsed) {
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        uint32_t sectorSize;
    };
    std::vector<Case> cases;
    // Read with 512-byte sectors this disk has a divvy.
    cases.push_back({"4096-byte sectors", ScoImage(kSlices, kSectors, 0x63, 96 << 20), 4096});
    // Sector 42, which holds the table, is the last sector of this partition.
    cases.push_back({"a 43-sector partition", ScoImage(kSlices, 43), 512});
    cases.push_back({"not type 0x63", ScoImage(kSlices, kSectors, 0x83), 512});
    std::vector<uint8_t> noMagic = ScoImage(kSlices);
    // Clears the low byte of the magic, turning 0x1234 into 0x1200.
    noMagic[(size_t(kStart) + 42) * 512] = 0;
    cases.push_back({"no divvy magic", noMagic, 512});
    // The table promises an area beyond the partition.
    cases.push_back({"area past the end", ScoImage(kSlices, 14000), 512});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemDevice device(c.image, c.sectorSize);
        fdisk::IFDiskItem* disk = OpenDisk(&device);
        ASSERT_NE(disk, nullptr);
        int primaries = 0;
        for (fdisk::IFDiskItem* part = disk->GetChild(); part != nullptr; part = part->GetNext()) {
            size_t returned = 0;
            const uint32_t type = Info(part, &returned).ItemType;
            // An unusable divvy must leave an ordinary MBR partition without children, not a SCO
            // item with an empty list.
            EXPECT_NE(type, uint32_t(fdisk::FDISK_ITEM_SCO));
            primaries += type == fdisk::FDISK_ITEM_MBR_PARTITION ? 1 : 0;
            EXPECT_EQ(part->GetChild(), nullptr);
        }
        // Without this check an empty list would pass, since the loop above would have had nothing
        // to test.
        EXPECT_GE(primaries, 1) << "the partition itself is listed";
        EXPECT_EQ(device.writes, 0);
        EXPECT_EQ(m_manager->Release(), 0u);
        // Setting the pointer to null keeps TearDown from releasing the same manager a second
        // time.
        m_manager = nullptr;
    }
    EXPECT_NE(m_capture.text.find("no usable divvy"), std::string::npos);
}

// Mutated sectors 0, 42 to 45 and the slices' first blocks: the finder and
// the tree never crash (the sanitizers watch), and every slice listed lies
// inside its partition.
TEST_F(Sco, HostileDivviesNeverCrash) {
    const std::vector<uint8_t> base = ScoImage(kSlices);
    // Each entry opens a 1024-byte stretch to mutate: the MBR, the table, the two sectors from 44
    // on, and the first block of the area, where "root" keeps its magic and name.
    const size_t hot[] = {0, (size_t(kStart) + 42) * 512, (size_t(kStart) + 44) * 512,
                          size_t(kArea) * 512};
    // The fixed seed gives the same mutations on every run, so a failing round can be repeated.
    std::mt19937 random(20201);
    MemDevice device(base);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::pair<size_t, uint8_t>> saved;
        const int flips = 1 + int(random() % 24);
        for (int i = 0; i < flips; ++i) {
            const size_t at = hot[random() % 4] + random() % 1024;
            saved.emplace_back(at, device.bytes[at]);
            device.bytes[at] = uint8_t(random());
        }
        fdisk::SCO_INFORMATION info[4];
        // Damaged contents are not an error for the finder: sector 0 can still be read, so it must
        // return 0 whatever it finds there.
        EXPECT_EQ(fdisk::FindOpenServerSlices(&device, m_mm, 63, 255, info), 0u);
        fdisk::IFDiskItem* disk = OpenDisk(&device);
        ASSERT_NE(disk, nullptr);
        for (fdisk::IFDiskItem* p = disk->GetChild(); p != nullptr; p = p->GetNext()) {
            size_t returned = 0;
            const fdisk::FDISK_ITEM pi = Info(p, &returned);
            // A mutation may have changed the partition's type or spoiled its table, so a round
            // without any SCO item is normal.
            if (pi.ItemType != fdisk::FDISK_ITEM_SCO) {
                continue;
            }
            fdisk::SCO_INFORMATION sco{};
            std::memcpy(&sco, pi.Raw, sizeof sco);
            for (fdisk::IFDiskItem* s = p->GetChild(); s != nullptr; s = s->GetNext()) {
                api::IDeviceRWBlock* window = nullptr;
                ASSERT_EQ(s->CreateRWBlock(&window, true), 0u);
                fdisk::FDISK_ITEM si{};
                s->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &si, sizeof si, &returned);
                fdisk::SCO_SLICE slice{};
                std::memcpy(&slice, si.Raw, sizeof slice);
                // The sum is in sectors from the partition's start; for an unchanged "root" it is
                // 14017 + 0 + 4000 = 18017. Widening to 64 bits before doubling matters because
                // mutated 32-bit values could wrap and appear to fit.
                EXPECT_LE((uint64_t(sco.DivisionOffset) + 2 * uint64_t(slice.Start) +
                           2 * uint64_t(slice.Length)) *
                              512,
                          uint64_t(sco.Partition.PartitionLength));
                window->Destroy();
            }
        }
        EXPECT_EQ(device.writes, 0);
        EXPECT_EQ(m_manager->Release(), 0u);
        m_manager = nullptr;
        // Undone in reverse because one byte may be hit twice. If 5 became 9 and then 7, the saved
        // values are 5 and 9, and only going backwards ends at 5. Every round thus starts from the
        // same base image.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            device.bytes[it->first] = it->second;
        }
    }
}

TEST_F(Sco, FinderReportsOnlyAnUnreadableSectorZero) {
    // At 256 bytes the device is shorter than one sector, so sector 0 cannot be read in full.
    MemDevice tiny(std::vector<uint8_t>(256));
    fdisk::SCO_INFORMATION info[4];
    EXPECT_EQ(fdisk::FindOpenServerSlices(&tiny, m_mm, 63, 255, info), api::kErrRead);
    // A geometry of nothing finds nothing, never divides by zero.
    MemDevice device(ScoImage(kSlices));
    EXPECT_EQ(fdisk::FindOpenServerSlices(&device, m_mm, 0, 0, info), 0u);
    // An offset of 0 marks an entry in which no divvy was found.
    EXPECT_EQ(info[0].DivisionOffset, 0u);
    EXPECT_EQ(fdisk::FindOpenServerSlices(&device, m_mm, 63, 255, info), 0u);
    EXPECT_EQ(info[0].DivisionOffset, kArea - kStart);
    // The image fills one partition entry, so the second result must stay unused even though the
    // first is found.
    EXPECT_EQ(info[1].DivisionOffset, 0u);
}

}  // namespace
}  // namespace fdisk_test
