// MBR disks through the item tree: a disk made by sfdisk listed in start
// order, then edited step by step with sfdisk checking every table written;
// refusals that write nothing; devices that refuse or break off writes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "fdisk/fdisk_tree.h"
#include "fdisk/mbr/mbr_item.h"
#include "test_support.h"

namespace fdisk_test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kSector = 512;
constexpr int64_t kTrack = 63 * 512;

// "N start size type" per partition of `sfdisk -d`, in its order.
std::vector<std::string> Dump(const std::string& image, int* status = nullptr) {
    ToolResult r = Shell(Tool("sfdisk") + " -d '" + image + "' 2>&1");
    if (status != nullptr) {
        *status = r.status;
    }
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(" : ");
        if (colon == std::string::npos || line.find("start=") == std::string::npos) {
            continue;
        }
        size_t n = colon;
        while (n > 0 && std::isdigit(static_cast<unsigned char>(line[n - 1]))) {
            --n;
        }
        auto field = [&](const char* key) {
            size_t at = line.find(key);
            if (at == std::string::npos) {
                return std::string();
            }
            at += std::strlen(key);
            while (line[at] == ' ') {
                ++at;
            }
            const size_t end = line.find_first_of(", ", at);
            return line.substr(at, end - at);
        };
        lines.push_back(line.substr(n, colon - n) + " " + field("start=") + " " + field("size=") +
                        " " + field("type="));
    }
    return lines;
}

bool SfdiskVerifies(const std::string& image, std::string* report) {
    ToolResult r = Shell(Tool("sfdisk") + " -V '" + image + "' 2>&1");
    *report = r.out;
    return r.status == 0;
}

void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

// One slot of a table sector, by the published layout (CHS left zero).
void Slot(std::vector<uint8_t>& sector, int k, uint8_t type, uint32_t lba, uint32_t count) {
    const size_t at = 446 + 16 * size_t(k);
    sector[at + 4] = type;
    PutLe32(sector, at + 8, lba);
    PutLe32(sector, at + 12, count);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

std::vector<uint8_t> ReadSector(const std::string& image, uint64_t lba) {
    std::vector<uint8_t> b(512);
    int fd = ::open(image.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, b.data(), 512, off_t(lba * 512)) != 512) {
        b.clear();
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return b;
}

bool WriteSector(const std::string& image, uint64_t lba, const std::vector<uint8_t>& b) {
    int fd = ::open(image.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && ::pwrite(fd, b.data(), 512, off_t(lba * 512)) == 512;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

uint32_t SlotLba(const std::vector<uint8_t>& s, int k) {
    const size_t at = 446 + 16 * size_t(k) + 8;
    return uint32_t(s[at]) | uint32_t(s[at + 1]) << 8 | uint32_t(s[at + 2]) << 16 |
           uint32_t(s[at + 3]) << 24;
}

class MbrItems : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "fdisk");
        m_image = m_dir.File("disk.img");
    }
    void TearDown() override {
        Close();
        LibraryFixture::TearDown();
    }

    // Primaries in slots 2, 0 and 1 in start order, the extended partition
    // in slot 3 with logical partitions 1 MiB behind their EBRs, and a third
    // logical partition one track behind its EBR (sfdisk keeps 1 MiB, so
    // that EBR is put in by hand).
    bool MakeDisk() {
        const std::string n = m_image;
        const std::string script =
            "label: dos\nlabel-id: 0x1234abcd\nunit: sectors\n\n" + n +
            "3 : start=2048, size=16384, type=83\n" + n + "1 : start=18432, size=16384, type=7\n" +
            n + "2 : start=34816, size=16384, type=c\n" + n +
            "4 : start=51200, size=400000, type=5\n" + n +
            "5 : start=53248, size=20000, type=83\n" + n + "6 : start=75296, size=20000, type=83\n";
        if (!MakeImage(m_image, 256 * kMiB) ||
            Shell("printf '%s' '" + script + "' | " + Tool("sfdisk") + " -q '" + m_image + "'")
                    .status != 0) {
            return false;
        }
        // Partition 6's EBR at 73248 links to a new EBR at 95296 (one track
        // before partition 7 at 95359).
        std::vector<uint8_t> ebr6 = ReadSector(m_image, 73248);
        if (ebr6.empty()) {
            return false;
        }
        Slot(ebr6, 1, 0x05, 95296 - 51200, 63 + 20000);
        std::vector<uint8_t> ebr7(512);
        Slot(ebr7, 0, 0x83, 63, 20000);
        return WriteSector(m_image, 73248, ebr6) && WriteSector(m_image, 95296, ebr7);
    }

    void Open(api::IDeviceRWBlock* device) {
        api::IDeviceRWBlock* list[] = {device};
        ASSERT_EQ(CreateFDisk(list, 1, m_mm, m_log, &m_manager), 0u) << m_capture.text;
        m_disk = m_manager->GetRootItem()->GetChild();
        ASSERT_NE(m_disk, nullptr);
        ASSERT_EQ(Info(m_disk).ItemType, uint32_t(fdisk::FDISK_ITEM_MBR_DISK));
    }
    void Close() {
        if (m_manager != nullptr) {
            EXPECT_EQ(m_manager->Release(), 0u);
            m_manager = nullptr;
        }
    }
    fdisk::MBR_PART_INFORMATION Info(fdisk::IFDiskItem* item) {
        fdisk::FDISK_ITEM info{};
        size_t returned = 0;
        EXPECT_EQ(
            item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned),
            0u);
        fdisk::MBR_PART_INFORMATION p{};
        std::memcpy(&p, &info, sizeof p);
        return p;
    }
    std::vector<fdisk::IFDiskItem*> Children(fdisk::IFDiskItem* parent) {
        std::vector<fdisk::IFDiskItem*> list;
        for (fdisk::IFDiskItem* c = parent->GetChild(); c != nullptr; c = c->GetNext()) {
            list.push_back(c);
        }
        return list;
    }
    // "type:slot:start:length" of each item below the disk, depth first, in
    // sectors; free blocks have type byte 0.
    std::string Shape(fdisk::IFDiskItem* of) {
        std::string s;
        for (fdisk::IFDiskItem* c : Children(of)) {
            const auto p = Info(c);
            s += std::to_string(p.ItemType) + ":" + std::to_string(p.SlotIndex) + ":" +
                 std::to_string(p.Partition.PartitionType) + ":" +
                 std::to_string(p.Partition.StartingOffset / 512) + "+" +
                 std::to_string(p.Partition.PartitionLength / 512) + " ";
            if (p.ItemType == fdisk::FDISK_ITEM_MBR_EXTENDED) {
                s += "[ " + Shape(c) + "] ";
            }
        }
        return s;
    }
    fdisk::IFDiskItem* Find(int64_t startSector, bool free = false) {
        std::vector<fdisk::IFDiskItem*> all = Children(m_disk);
        for (fdisk::IFDiskItem* c : Children(m_disk)) {
            if (Info(c).ItemType == fdisk::FDISK_ITEM_MBR_EXTENDED) {
                for (fdisk::IFDiskItem* l : Children(c)) {
                    all.push_back(l);
                }
            }
        }
        for (fdisk::IFDiskItem* c : all) {
            const auto p = Info(c);
            if (p.Partition.StartingOffset / 512 == startSector &&
                (p.Partition.PartitionType == 0) == free) {
                return c;
            }
        }
        ADD_FAILURE() << "no item at sector " << startSector;
        return nullptr;
    }
    api::Result Ctl(fdisk::IFDiskItem* item, uint32_t code, const void* in = nullptr,
                    size_t inSize = 0, void* out = nullptr, size_t outSize = 0) {
        size_t returned = 0;
        return item->IoCtl(code, in, inSize, out, outSize, &returned);
    }
    api::Result Create(fdisk::IFDiskItem* block, uint64_t offset, uint32_t mib, uint32_t kind) {
        fdisk::FDISK_CREATE_VOLUME_BASIC request{offset, 0, mib, kind};
        api::PARTITION_INFORMATION_EX made{};
        return Ctl(block, fdisk::FDISK_IOCTL_CREATE_VOLUME_BASIC, &request, sizeof request, &made,
                   sizeof made);
    }
    api::Result Resize(fdisk::IFDiskItem* item, int64_t delta, uint64_t length) {
        fdisk::FDISK_RESIZE_MOVE request{delta, length};
        fdisk::FDISK_RESIZE_MOVE answer{};
        return Ctl(item, fdisk::FDISK_IOCTL_RESIZE_MOVE, &request, sizeof request, &answer,
                   sizeof answer);
    }
    uint32_t U32(fdisk::IFDiskItem* item, uint32_t code) {
        uint32_t value = 0xFFFF;
        EXPECT_EQ(Ctl(item, code, nullptr, 0, &value, sizeof value), 0u);
        return value;
    }
    // The tree after code 257 is the one a new manager builds.
    void ExpectRefreshMatchesFreshTree(api::IDeviceRWBlock* device) {
        ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_REFRESH), 0u) << m_capture.text;
        const std::string refreshed = Shape(m_disk);
        fdisk::IFDiskManager* other = nullptr;
        api::IDeviceRWBlock* list[] = {device};
        ASSERT_EQ(CreateFDisk(list, 1, m_mm, m_log, &other), 0u);
        EXPECT_EQ(Shape(other->GetRootItem()->GetChild()), refreshed);
        EXPECT_EQ(other->Release(), 0u);
    }

    TempDir m_dir;
    std::string m_image;
    fdisk::IFDiskManager* m_manager = nullptr;
    fdisk::IFDiskItem* m_disk = nullptr;
};

const std::vector<std::string> kInitial = {
    "1 18432 16384 7",  "2 34816 16384 c",  "3 2048 16384 83",  "4 51200 400000 5",
    "5 53248 20000 83", "6 75296 20000 83", "7 95359 20000 83",
};

TEST_F(MbrItems, ListedInStartOrderAndEditedStepByStep) {
    ASSERT_TRUE(MakeDisk());
    ASSERT_EQ(Dump(m_image), kInitial) << "sfdisk does not read the hand-made EBR";
    FileDevice device(m_image);
    Open(&device);

    // Start order at the primary level, slots as on disk; the extended
    // partition's own list; free blocks above one cylinder only.
    EXPECT_EQ(Shape(m_disk),
              "3:2:131:2048+16384 3:0:7:18432+16384 3:1:12:34816+16384 4:3:5:51200+400000 [ "
              "5:0:131:53248+20000 5:0:131:75296+20000 5:0:131:95359+20000 "
              "5:0:0:115360+335840 ] 3:0:0:451200+73088 ");
    EXPECT_EQ(U32(m_disk, fdisk::FDISK_IOCTL_GET_SECTOR_SIZE), 512u);
    EXPECT_EQ(U32(m_disk, fdisk::FDISK_IOCTL_CAN_CONVERT_TO_GPT), 0u);
    EXPECT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_GROW), api::kErrNotSupported);

    struct Step {
        const char* what;
        std::function<api::Result()> edit;
        std::vector<std::string> dump;
    };
    const Step steps[] = {
        {"create a logical partition one track behind the last",
         [&] { return Create(Find(115360, true), 0, 16, fdisk::BASIC_VOLUME_LOGICAL); },
         {"1 18432 16384 7", "2 34816 16384 c", "3 2048 16384 83", "4 51200 400000 5",
          "5 53248 20000 83", "6 75296 20000 83", "7 95359 20000 83", "8 115422 32768 4"}},
        {"retype it",
         [&] {
             const uint8_t type = 0x83;
             return Ctl(Find(115422), fdisk::FDISK_IOCTL_SET_TYPE, &type, 1);
         },
         {"1 18432 16384 7", "2 34816 16384 c", "3 2048 16384 83", "4 51200 400000 5",
          "5 53248 20000 83", "6 75296 20000 83", "7 95359 20000 83", "8 115422 32768 83"}},
        {"shrink a logical partition",
         [&] { return Resize(Find(75296), 0, 10000 * kSector); },
         {"1 18432 16384 7", "2 34816 16384 c", "3 2048 16384 83", "4 51200 400000 5",
          "5 53248 20000 83", "6 75296 10000 83", "7 95359 20000 83", "8 115422 32768 83"}},
        {"shrink and move a primary partition",
         [&] { return Resize(Find(34816), 4096 * int64_t(kSector), 8192 * kSector); },
         {"1 18432 16384 7", "2 38912 8192 c", "3 2048 16384 83", "4 51200 400000 5",
          "5 53248 20000 83", "6 75296 10000 83", "7 95359 20000 83", "8 115422 32768 83"}},
        {"delete the first logical partition",
         [&] { return Ctl(Find(53248), fdisk::FDISK_IOCTL_DELETE); },
         {"1 18432 16384 7", "2 38912 8192 c", "3 2048 16384 83", "4 51200 400000 5",
          "5 75296 10000 83", "6 95359 20000 83", "7 115422 32768 83"}},
        {"delete the first primary partition",
         [&] { return Ctl(Find(2048), fdisk::FDISK_IOCTL_DELETE); },
         {"1 18432 16384 7", "2 38912 8192 c", "4 51200 400000 5", "5 75296 10000 83",
          "6 95359 20000 83", "7 115422 32768 83"}},
        {"create a primary partition at 1 MiB",
         [&] { return Create(Find(63, true), (2048 - 63) * kSector, 4, 0); },
         {"1 18432 16384 7", "2 38912 8192 c", "3 2048 8192 4", "4 51200 400000 5",
          "5 75296 10000 83", "6 95359 20000 83", "7 115422 32768 83"}},
        {"grow the extended partition",
         [&] { return Resize(Find(51200), 0, 450000 * kSector); },
         {"1 18432 16384 7", "2 38912 8192 c", "3 2048 8192 4", "4 51200 450000 5",
          "5 75296 10000 83", "6 95359 20000 83", "7 115422 32768 83"}},
        {"move the extended partition's start, keeping its end",
         [&] { return Resize(Find(51200), 8192 * int64_t(kSector), 1); },
         {"1 18432 16384 7", "2 38912 8192 c", "3 2048 8192 4", "4 59392 441808 5",
          "5 75296 10000 83", "6 95359 20000 83", "7 115422 32768 83"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.edit(), 0u) << m_capture.text;
        EXPECT_EQ(Dump(m_image), step.dump);
        std::string report;
        EXPECT_TRUE(SfdiskVerifies(m_image, &report)) << report;
        ExpectRefreshMatchesFreshTree(&device);
    }
    EXPECT_EQ(ReadSector(m_image, 0)[440], 0xcd) << "the disk signature changed";

    // Each EBR where its distance puts it: the first logical partition
    // now follows a free block (one track), then 1 MiB, then one track.
    const uint32_t ext = 59392;
    const std::vector<uint8_t> first = ReadSector(m_image, ext);
    EXPECT_EQ(first[446 + 4], 0x05);
    EXPECT_EQ(SlotLba(first, 0), uint32_t(75296 - 63 - ext));
    const std::vector<uint8_t> second = ReadSector(m_image, 75296 - 63);
    EXPECT_EQ(SlotLba(second, 0), 63u);
    EXPECT_EQ(SlotLba(second, 1), uint32_t(95359 - 2048 - ext));
    const std::vector<uint8_t> third = ReadSector(m_image, 95359 - 2048);
    EXPECT_EQ(SlotLba(third, 0), 2048u);
    EXPECT_EQ(SlotLba(third, 1), uint32_t(115422 - 63 - ext));

    // The tables' ranges: the MBR track and each EBR.
    std::vector<uint8_t> buffer(8 + 16 * 16);
    auto* extents = reinterpret_cast<fdisk::FDISK_EXTENTS*>(buffer.data());
    ASSERT_EQ(m_manager->GetFDiskExtents(0, extents, buffer.size()), 0u);
    ASSERT_GE(extents->Count, 4u);
    ASSERT_LE(extents->Count, 16u);
    std::set<uint64_t> starts;
    for (uint32_t i = 0; i < extents->Count; ++i) {
        starts.insert(extents->Extent[i].Offset / kSector);
    }
    for (uint64_t lba : {uint64_t(0), uint64_t(ext), uint64_t(75296 - 63), uint64_t(93311)}) {
        EXPECT_EQ(starts.count(lba), 1u) << lba;
    }
}

TEST_F(MbrItems, EmptyExtendedPartitionIsOneEmptyEbr) {
    ASSERT_TRUE(MakeImage(m_image, 64 * kMiB));
    ASSERT_EQ(Shell("printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | " + Tool("sfdisk") +
                    " -q '" + m_image + "'")
                  .status,
              0);
    FileDevice device(m_image);
    Open(&device);
    fdisk::IFDiskItem* tail = Find(10240, true);
    fdisk::FDISK_GET_CREATE_VOLUME can{};
    ASSERT_EQ(Ctl(tail, fdisk::FDISK_IOCTL_GET_CREATE_VOLUME, nullptr, 0, &can, sizeof can), 0u);
    EXPECT_EQ(can.Primary + can.Extended * 2 + can.Logical * 4, 3);
    ASSERT_EQ(Create(tail, 0, 32, fdisk::BASIC_VOLUME_EXTENDED), 0u) << m_capture.text;
    EXPECT_EQ(Dump(m_image), (std::vector<std::string>{"1 2048 8192 83", "2 10240 65536 f"}));
    const std::vector<uint8_t> ebr = ReadSector(m_image, 10240);
    EXPECT_EQ(ebr[510], 0x55);
    EXPECT_EQ(ebr[511], 0xAA);
    EXPECT_EQ(std::vector<uint8_t>(ebr.begin() + 446, ebr.begin() + 510),
              std::vector<uint8_t>(64, 0));
    std::string report;
    EXPECT_TRUE(SfdiskVerifies(m_image, &report)) << report;

    // A logical partition at offset 0 starts one sector in, in the first EBR.
    ExpectRefreshMatchesFreshTree(&device);
    fdisk::IFDiskItem* inside = Find(10241, true);
    fdisk::FDISK_GET_CREATE_VOLUME_BASIC range{};
    const uint32_t kind = fdisk::BASIC_VOLUME_LOGICAL;
    ASSERT_EQ(Ctl(inside, fdisk::FDISK_IOCTL_GET_CREATE_VOLUME_BASIC, &kind, sizeof kind, &range,
                  sizeof range),
              0u);
    EXPECT_EQ(range.MaxSize, (65536 - 1) * kSector);
    ASSERT_EQ(Create(inside, 0, 8, fdisk::BASIC_VOLUME_LOGICAL), 0u) << m_capture.text;
    EXPECT_EQ(Dump(m_image),
              (std::vector<std::string>{"1 2048 8192 83", "2 10240 65536 f", "5 10241 16384 4"}));
    EXPECT_EQ(SlotLba(ReadSector(m_image, 10240), 0), 1u);
    // The type it already has writes nothing.
    const int writes = device.writeCalls;
    const uint8_t same = 0x83;
    EXPECT_EQ(Ctl(Find(2048), fdisk::FDISK_IOCTL_SET_TYPE, &same, 1), 0u);
    const uint8_t extended = 0x05;
    EXPECT_EQ(Ctl(Find(2048), fdisk::FDISK_IOCTL_SET_TYPE, &extended, 1), api::kErrInvalid);
    EXPECT_EQ(device.writeCalls, writes);
    // No conversion while partitions exist; 273 on the extended one says no.
    EXPECT_EQ(U32(m_disk, fdisk::FDISK_IOCTL_CAN_CONVERT_TO_GPT), 0u);
    ExpectRefreshMatchesFreshTree(&device);
    EXPECT_EQ(U32(Find(10240), fdisk::FDISK_IOCTL_CAN_DELETE), 0u);
}

TEST_F(MbrItems, RefusalsWriteNothing) {
    struct Case {
        const char* what;
        uint64_t size;
        std::string script;
        int64_t block;  // free block to act on, or a partition to delete
        uint32_t kind;
        uint32_t mib;
        api::Result expected;
        const char* trace;
    };
    const Case cases[] = {
        {"a fifth primary", 256 * kMiB,
         "start=2048,size=8192\nstart=10240,size=8192\nstart=18432,size=8192\n"
         "start=100000,size=8192\n",
         26624, fdisk::BASIC_VOLUME_PRIMARY, 4, fdisk::kErrRetainedFull, nullptr},
        {"a second extended partition", 256 * kMiB,
         "start=2048,size=8192\nstart=10240,size=40960,type=5\n", 51200,
         fdisk::BASIC_VOLUME_EXTENDED, 4, fdisk::kErrExtendedExists, nullptr},
        {"a logical partition at the primary level", 256 * kMiB, "start=2048,size=8192\n", 10240,
         fdisk::BASIC_VOLUME_LOGICAL, 4, api::kErrInvalid, nullptr},
        {"2 TiB on a 3 TiB disk", 3 * (kMiB << 20), "", 63, fdisk::BASIC_VOLUME_PRIMARY,
         2 * 1024 * 1024, api::kErrInvalid, "does not fit in 32 bits"},
        {"the extended partition of a logical one", 256 * kMiB,
         "start=2048,size=8192\nstart=10240,size=40960,type=5\nstart=12288,size=8192\n", -10240, 0,
         0, api::kErrInvalid, "still holds logical partitions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(MakeImage(m_image, c.size));
        ASSERT_EQ(Shell("printf 'label: dos\\n" + c.script + "' | " + Tool("sfdisk") + " -q '" +
                        m_image + "'")
                      .status,
                  0);
        const std::string before = ImageSha256(m_image);
        FileDevice device(m_image);
        Open(&device);
        m_capture.text.clear();
        api::Result rc = 0;
        if (c.block < 0) {
            fdisk::IFDiskItem* ext = Find(-c.block);
            EXPECT_EQ(U32(ext, fdisk::FDISK_IOCTL_CAN_DELETE), 0u);
            rc = Ctl(ext, fdisk::FDISK_IOCTL_DELETE);
        } else {
            rc = Create(Find(c.block, true), 0, c.mib, c.kind);
        }
        EXPECT_EQ(rc, c.expected);
        if (c.trace != nullptr) {
            EXPECT_NE(m_capture.text.find(c.trace), std::string::npos) << m_capture.text;
        }
        EXPECT_EQ(device.writeCalls, 0);
        EXPECT_EQ(ImageSha256(m_image), before);
        Close();
    }
    EXPECT_NE(m_capture.text.find("fdisk/src/mbr/mbritem"), std::string::npos);
}

// A slot holds 32-bit sector numbers: a resize or move past them is
// refused before anything is written, as a create is.
TEST_F(MbrItems, ResizeAndMoveBeyond32BitsAreRefused) {
    ASSERT_TRUE(MakeImage(m_image, 3 * (kMiB << 20)));
    ASSERT_EQ(Shell("printf 'label: dos\\nstart=2048, size=2147483648\\n' | " + Tool("sfdisk") +
                    " -q '" + m_image + "'")
                  .status,
              0);
    const std::string before = ImageSha256(m_image);
    FileDevice device(m_image);
    Open(&device);
    fdisk::IFDiskItem* part = Find(2048);
    const int64_t sectors32 = int64_t(1) << 32;
    fdisk::FDISK_RESIZE_MOVE answer{};
    fdisk::FDISK_RESIZE_MOVE request{0, uint64_t(sectors32) * kSector};
    // A test still answers what the neighbours allow.
    EXPECT_EQ(Ctl(part, fdisk::FDISK_IOCTL_TEST_RESIZE_MOVE, &request, sizeof request, &answer,
                  sizeof answer),
              0u);
    EXPECT_EQ(answer.NewLength, uint64_t(sectors32) * kSector);
    m_capture.text.clear();
    EXPECT_EQ(Resize(part, 0, uint64_t(sectors32) * kSector), api::kErrInvalid);
    EXPECT_NE(m_capture.text.find("does not fit in 32 bits"), std::string::npos) << m_capture.text;
    EXPECT_EQ(Resize(part, sectors32 * int64_t(kSector), 1024 * kMiB), api::kErrInvalid);
    EXPECT_EQ(device.writeCalls, 0);
    EXPECT_EQ(ImageSha256(m_image), before);
}

// Another scheme only on an empty disk: the format keeps nothing.
TEST_F(MbrItems, ConvertsOnlyAnEmptyDisk) {
    ASSERT_TRUE(MakeImage(m_image, 64 * kMiB));
    ASSERT_EQ(Shell("printf 'label: dos\\nstart=2048, size=8192\\n' | " + Tool("sfdisk") + " -q '" +
                    m_image + "'")
                  .status,
              0);
    {
        FileDevice device(m_image);
        Open(&device);
        EXPECT_EQ(U32(m_disk, fdisk::FDISK_IOCTL_CAN_CONVERT_TO_GPT), 0u);
        EXPECT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_CONVERT_TO_GPT), api::kErrInvalid);
        EXPECT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_CONVERT_TO_DYNAMIC), api::kErrInvalid);
        // The engine's own devices cannot grow a partition in place.
        const uint64_t size = 16 * kMiB;
        EXPECT_EQ(Ctl(Find(2048), fdisk::FDISK_IOCTL_GROW, &size, sizeof size),
                  api::kErrNotSupported);
        EXPECT_EQ(device.writeCalls, 0);
        ASSERT_EQ(Ctl(Find(2048), fdisk::FDISK_IOCTL_DELETE), 0u) << m_capture.text;
        ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_REFRESH), 0u);
        EXPECT_EQ(U32(m_disk, fdisk::FDISK_IOCTL_CAN_CONVERT_TO_GPT), 1u);
        ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_CONVERT_TO_GPT), 0u) << m_capture.text;
        size_t returned = 0;
        fdisk::FDISK_ITEM info{};
        fdisk::IFDiskItem* now = m_manager->GetRootItem()->GetChild();
        ASSERT_NE(now, nullptr);
        ASSERT_EQ(
            now->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned), 0u);
        EXPECT_EQ(info.ItemType, uint32_t(fdisk::FDISK_ITEM_GPT_DISK));
        Close();
    }
    EXPECT_NE(Shell(Tool("sfdisk") + " -d '" + m_image + "'").out.find("label: gpt"),
              std::string::npos);
}

// A table of the other scheme written past the library (sgdisk, or a
// whole GPT put down at once): the refresh of the disk's item hands the
// disk over, and the computer's item for it is of the new kind, with the
// new table's partitions; the same back from GPT to MBR.
TEST_F(MbrItems, RefreshAfterAnotherSchemeWasWrittenHandsOver) {
    REQUIRE_TOOL("sgdisk");
    REQUIRE_TOOL("sfdisk");
    ASSERT_TRUE(MakeImage(m_image, 64 * kMiB));
    ASSERT_EQ(Shell("printf 'label: dos\\nstart=2048, size=8192\\n' | " + Tool("sfdisk") + " -q '" +
                    m_image + "'")
                  .status,
              0);
    FileDevice device(m_image);
    Open(&device);
    auto kind = [&] {
        size_t returned = 0;
        fdisk::FDISK_ITEM info{};
        fdisk::IFDiskItem* now = m_manager->GetRootItem()->GetChild();
        return now != nullptr && now->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info,
                                            sizeof info, &returned) == 0
                   ? info.ItemType
                   : 0u;
    };
    ASSERT_EQ(kind(), uint32_t(fdisk::FDISK_ITEM_MBR_DISK));
    struct Step {
        const char* table;
        uint32_t kind;
        int64_t start;
    };
    const Step steps[] = {
        {"sgdisk -Z -n1:4096:+4M", fdisk::FDISK_ITEM_GPT_DISK, 4096},
        {"sgdisk -z '%s' >/dev/null; printf 'label: dos\\nstart=6144, size=8192\\n' | sfdisk -q",
         fdisk::FDISK_ITEM_MBR_DISK, 6144},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.table);
        std::string command = st.table;
        if (const size_t at = command.find("%s"); at != std::string::npos) {
            command.replace(at, 2, m_image);
        }
        ASSERT_EQ(Shell(command + " '" + m_image + "' >/dev/null 2>&1").status, 0);
        fdisk::IFDiskItem* old = m_manager->GetRootItem()->GetChild();
        old->AddRef();  // as a holder of the item would
        EXPECT_EQ(Ctl(old, fdisk::FDISK_IOCTL_REFRESH), 0u) << m_capture.text;
        EXPECT_EQ(kind(), st.kind);
        EXPECT_NE(m_manager->GetRootItem()->GetChild(), old);
        old->Release();
        m_disk = m_manager->GetRootItem()->GetChild();
        if (st.kind == fdisk::FDISK_ITEM_MBR_DISK) {
            EXPECT_NE(Find(st.start), nullptr);
        } else {
            bool found = false;
            for (fdisk::IFDiskItem* c = m_disk->GetChild(); c != nullptr; c = c->GetNext()) {
                fdisk::FDISK_ITEM info{};
                found = found || (c->GetInfo(&info) == 0 &&
                                  info.Partition.StartingOffset == st.start * int64_t(kSector));
            }
            EXPECT_TRUE(found) << "no GPT entry at " << st.start;
        }
        // A refresh of the item as it now is keeps it.
        fdisk::IFDiskItem* same = m_manager->GetRootItem()->GetChild();
        EXPECT_EQ(Ctl(same, fdisk::FDISK_IOCTL_REFRESH), 0u);
        EXPECT_EQ(m_manager->GetRootItem()->GetChild(), same);
    }
    EXPECT_EQ(device.writeCalls, 0);
    Close();
}

// A chain whose link cannot be followed keeps the disk and what was read of
// the chain listed: the entry holding the broken link (the logical partition
// of that record, or the extended partition for a link of sector 0) is
// erroneous, gets no edits, and no layout holding it is written. Deleting it
// repairs the table.
TEST_F(MbrItems, BrokenChainsStayListedWithTheBreakMarked) {
    struct Case {
        const char* what;
        uint64_t sector;   // the table patched
        uint32_t linkLba;  // its link entry's start
        int slot;
        int64_t erroneous;  // start sector of the item shown erroneous
        size_t logicals;    // logical partitions listed
        size_t after;       // partitions sfdisk lists once it is deleted
    };
    const Case cases[] = {
        {"the last record links back to the first", 95296, 0, 1, 95359, 3, 6},
        {"a link past the disk's end", 51200, 0x01000000, 1, 53248, 1, 4},
        {"a link to a record without 0x55AA", 51200, 300000, 1, 53248, 1, 4},
        {"the extended partition past the disk's end", 0, 600000, 3, 600000, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(MakeDisk());
        std::vector<uint8_t> table = ReadSector(m_image, c.sector);
        Slot(table, c.slot, 0x05, c.linkLba, c.slot == 3 ? 400000 : 64);
        ASSERT_TRUE(WriteSector(m_image, c.sector, table));
        const std::string before = ImageSha256(m_image);

        FileDevice device(m_image);
        Open(&device);
        fdisk::IFDiskItem* ext = nullptr;
        for (fdisk::IFDiskItem* item : Children(m_disk)) {
            if (Info(item).ItemType == fdisk::FDISK_ITEM_MBR_EXTENDED) {
                ext = item;
            }
        }
        ASSERT_NE(ext, nullptr) << Shape(m_disk);
        size_t logicals = 0;
        int marked = 0;
        for (fdisk::IFDiskItem* item : Children(m_disk)) {
            marked += Info(item).Partition.Erroneous;
        }
        for (fdisk::IFDiskItem* item : Children(ext)) {
            const auto p = Info(item);
            logicals += p.Partition.PartitionType != 0 ? 1 : 0;
            marked += p.Partition.Erroneous;
        }
        EXPECT_EQ(logicals, c.logicals) << Shape(m_disk);
        EXPECT_EQ(marked, 1) << Shape(m_disk);
        fdisk::IFDiskItem* bad = Find(c.erroneous);
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(Info(bad).Partition.Erroneous, 1);
        // Free blocks stay on the disk and inside the extended partition.
        const auto extent = Info(ext).Partition;
        for (fdisk::IFDiskItem* item : Children(m_disk)) {
            const auto p = Info(item).Partition;
            if (p.PartitionType == 0) {
                EXPECT_LE(p.StartingOffset + p.PartitionLength, int64_t(256 * kMiB));
            }
        }
        for (fdisk::IFDiskItem* item : Children(ext)) {
            const auto p = Info(item).Partition;
            if (p.PartitionType == 0) {
                EXPECT_LE(p.StartingOffset + p.PartitionLength,
                          extent.StartingOffset + extent.PartitionLength);
            }
        }

        EXPECT_EQ(Resize(bad, 0, 4 * kMiB), api::kErrInvalid);
        const uint8_t type = 0x07;
        EXPECT_NE(Ctl(bad, fdisk::FDISK_IOCTL_SET_TYPE, &type, 1), 0u);
        Layout<api::DRIVE_LAYOUT_INFORMATION> layout(m_mm);
        ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
        EXPECT_EQ(SetDriveLayout(&device, m_mm, m_log, layout.p), api::kErrInvalid);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layoutEx(m_mm);
        ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layoutEx.p, &layoutEx.size), 0u);
        EXPECT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layoutEx.p), api::kErrInvalid);
        EXPECT_EQ(device.writeCalls, 0);
        EXPECT_EQ(ImageSha256(m_image), before);

        ASSERT_EQ(Ctl(bad, fdisk::FDISK_IOCTL_DELETE), 0u) << m_capture.text;
        std::string report;
        EXPECT_TRUE(SfdiskVerifies(m_image, &report)) << report;
        EXPECT_EQ(Dump(m_image).size(), c.after);
        Close();
    }
}

TEST_F(MbrItems, RefusedWriteLeavesTreeAsItWas) {
    ASSERT_TRUE(MakeDisk());
    FileDevice device(m_image);
    Open(&device);
    const std::string shape = Shape(m_disk);
    const std::string before = ImageSha256(m_image);
    device.readOnly = true;
    const uint8_t type = 0x0b;
    const auto edits = {
        std::function<api::Result()>([&] { return Ctl(Find(18432), fdisk::FDISK_IOCTL_DELETE); }),
        std::function<api::Result()>([&] { return Ctl(Find(75296), fdisk::FDISK_IOCTL_DELETE); }),
        std::function<api::Result()>(
            [&] { return Create(Find(115360, true), 0, 16, fdisk::BASIC_VOLUME_LOGICAL); }),
        std::function<api::Result()>(
            [&] { return Ctl(Find(18432), fdisk::FDISK_IOCTL_SET_TYPE, &type, 1); }),
        std::function<api::Result()>([&] { return Resize(Find(95359), 0, 10000 * kSector); }),
    };
    for (const auto& edit : edits) {
        EXPECT_EQ(edit(), api::kErrReadOnly);
        EXPECT_EQ(Shape(m_disk), shape);
    }
    EXPECT_EQ(ImageSha256(m_image), before);
    EXPECT_EQ(Info(Find(18432)).Partition.PartitionType, 7);
}

TEST_F(MbrItems, WritesCutAfterEachStepLeaveAReadableTable) {
    ASSERT_TRUE(MakeDisk());
    const std::string pristine = m_dir.File("pristine.img");
    ASSERT_EQ(Shell("cp --sparse=always '" + m_image + "' '" + pristine + "'").status, 0);
    std::vector<std::string> after = kInitial;
    after.erase(after.begin() + 4);  // the first logical partition deleted
    for (std::string& line : after) {
        if (line[0] > '5') {
            line[0] = char(line[0] - 1);
        }
    }
    bool completed = false;
    for (long k = 0; !completed && k < 16; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Shell("cp --sparse=always '" + pristine + "' '" + m_image + "'").status, 0);
        FileDevice file(m_image);
        testing_dev::CutDevice device(&file);
        Open(&device);
        device.allowed = device.writes + k;
        const api::Result rc = Ctl(Find(53248), fdisk::FDISK_IOCTL_DELETE);
        Close();
        int status = -1;
        const std::vector<std::string> now = Dump(m_image, &status);
        EXPECT_EQ(status, 0) << "the table cannot be read after " << k << " writes";
        Layout<api::DRIVE_LAYOUT_INFORMATION> layout(m_mm);
        FileDevice reader(m_image);
        EXPECT_EQ(GetDriveInternalLayout(&reader, m_mm, m_log, &layout.p, &layout.size), 0u);
        if (rc == api::kOk) {
            EXPECT_EQ(now, after);
            completed = true;
        } else {
            EXPECT_EQ(rc, api::kErrWrite);
            EXPECT_TRUE(now == kInitial || now == after) << now.size();
        }
    }
    EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace fdisk_test
