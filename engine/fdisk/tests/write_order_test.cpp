// Table writes cut short: a device that refuses every write from the k-th
// on, swept over every k, must leave a disk that reads as the old table or
// the new one, to the engine and to gdisk alike.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "bootcamp_image.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/fdisk_tree.h"
#include "fdisk/guid_text.h"
#include "image_builders.h"

namespace fdisk_test {
namespace {

// The engine's view of a GPT: usable area, entry count and every entry.
std::string Describe(const api::DRIVE_LAYOUT_INFORMATION_EX* l) {
    std::ostringstream s;
    if (l->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return "style " + std::to_string(l->PartitionStyle);
    }
    s << GuidUpper(l->Gpt.DiskId) << " usable " << l->Gpt.StartingUsableOffset / 512 << "+"
      << l->Gpt.UsableLength / 512 << " max " << l->Gpt.MaxPartitionCount << "\n";
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const auto& e = l->PartitionEntry[i];
        if (fdisk::GuidIsZero(e.Gpt.PartitionType)) {
            continue;
        }
        s << "#" << e.PartitionNumber << " " << e.StartingOffset / 512 << "+"
          << e.PartitionLength / 512 << " " << GuidUpper(e.Gpt.PartitionType) << " "
          << GuidUpper(e.Gpt.PartitionId) << " 0x" << std::hex << e.Gpt.Attributes << std::dec
          << " " << NameOf(e.Gpt) << "\n";
    }
    return s.str();
}

std::string SgdiskLines(const std::string& image) {
    const std::string out = Shell(Tool("sgdisk") + " -p '" + image + "' 2>&1").out;
    const size_t at = out.find("Number  Start");
    return at == std::string::npos ? "no table:\n" + out : out.substr(at);
}

// The partition lines of `sgdisk -p`: the GPT gdisk loads. On a hybrid disk
// whose two copies differ gdisk will not choose between MBR and GPT at all;
// the GPT it would take is then read from a copy with a protective MBR.
std::string SgdiskTable(const std::string& image, bool* refused = nullptr) {
    std::string lines = SgdiskLines(image);
    const bool undecided = lines.rfind("no table:", 0) == 0 &&
                           lines.find("Invalid partition data!") != std::string::npos;
    if (refused != nullptr) {
        *refused = undecided;
    }
    if (undecided) {
        const std::string copy = image + ".protective";
        Shell("cp --sparse=always '" + image + "' '" + copy + "'");
        Shell(
            "python3 -c \"import os,struct,sys; f=open(sys.argv[1],'r+b'); "
            "n=os.path.getsize(sys.argv[1])//512; f.seek(446); "
            "f.write(bytes([0,0,2,0,0xEE,0xFF,0xFF,0xFF])+struct.pack('<II',1,min(n-1,"
            "0xFFFFFFFF))+bytes(48)+bytes([0x55,0xAA]))\" '" +
            copy + "'");
        lines = SgdiskLines(copy);
        ::unlink(copy.c_str());
    }
    return lines;
}

std::string SgdiskVerify(const std::string& image) {
    return Shell(Tool("sgdisk") + " -v '" + image + "'").out;
}

class WriteOrder : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sgdisk");
    }

    std::string EngineView(const std::string& path) {
        FileDevice device(path);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
        const api::Result rc = GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size);
        EXPECT_EQ(device.writeCalls, 0) << "the normal reader wrote";
        if (rc != api::kOk || layout.p == nullptr) {
            return "read error " + std::to_string(rc);
        }
        return Describe(layout.p);
    }

    // Rewrites what the engine reads, unchanged, on a whole device: a disk
    // cut anywhere comes back to a state gdisk finds clean.
    void RewriteAsRead(const std::string& path) {
        FileDevice device(path);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
        ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
        ASSERT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), 0u) << m_capture.text;
    }

    // The edits of the sweep, each over a device the edit is handed.
    using Edit = std::function<api::Result(api::IDeviceRWBlock*)>;

    // Partition `number` shorter by `mib` and, with a name, a new partition
    // of 4 MiB behind the last one.
    Edit ShrinkAndAdd(uint32_t number, int64_t mib, const char16_t* added) {
        return [this, number, mib, added](api::IDeviceRWBlock* device) -> api::Result {
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> read(m_mm);
            api::Result rc = GetDriveLayoutEx(device, m_mm, m_log, &read.p, &read.size);
            if (rc != api::kOk) {
                return rc;
            }
            const uint32_t n = read->PartitionCount;
            fdisk::MemBuf buffer(m_mm, api::DriveLayoutExSize(n + 1));
            auto* l = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
            std::memcpy(l, read.p, api::DriveLayoutExSize(n));
            int64_t end = 0;
            uint32_t highest = 0;
            for (uint32_t i = 0; i < n; ++i) {
                auto& e = l->PartitionEntry[i];
                if (e.PartitionNumber == number) {
                    e.PartitionLength -= mib * int64_t(kMiB);
                    e.RewritePartition = 1;
                }
                end = std::max(end, e.StartingOffset + e.PartitionLength);
                highest = std::max(highest, e.PartitionNumber);
            }
            if (added != nullptr) {
                auto& e = l->PartitionEntry[n];
                e.PartitionStyle = api::PARTITION_STYLE_GPT;
                e.PartitionNumber = highest + 1;
                e.StartingOffset = (end + int64_t(kMiB) - 1) / int64_t(kMiB) * int64_t(kMiB);
                e.PartitionLength = 4 * int64_t(kMiB);
                e.RewritePartition = 1;
                e.Gpt.PartitionType = fdisk::EfiPartTypeBasicDataGuid;
                fdisk::SetGptName(e.Gpt, added);
                l->PartitionCount = n + 1;
            }
            return SetDriveLayoutEx(device, m_mm, m_log, l);
        };
    }

    // Partition `number` shorter by `mib` through the item tree's
    // resize-and-move control.
    Edit ShrinkThroughTree(uint32_t number, int64_t mib) {
        return [this, number, mib](api::IDeviceRWBlock* device) -> api::Result {
            fdisk::IFDiskManager* manager = nullptr;
            api::IDeviceRWBlock* list[] = {device};
            api::Result rc = CreateFDisk(list, 1, m_mm, m_log, &manager);
            if (rc != api::kOk) {
                return rc;
            }
            rc = api::kErrNotFound;
            fdisk::IFDiskItem* disk = manager->GetRootItem()->GetChild();
            for (fdisk::IFDiskItem* c = disk != nullptr ? disk->GetChild() : nullptr; c != nullptr;
                 c = c->GetNext()) {
                fdisk::FDISK_ITEM info{};
                size_t returned = 0;
                c->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned);
                if (info.ItemType == fdisk::FDISK_ITEM_GPT_PARTITION &&
                    info.Partition.PartitionNumber == number) {
                    fdisk::FDISK_RESIZE_MOVE request{
                        0, uint64_t(info.Partition.PartitionLength - mib * int64_t(kMiB))};
                    fdisk::FDISK_RESIZE_MOVE answer{};
                    rc = c->IoCtl(fdisk::FDISK_IOCTL_RESIZE_MOVE, &request, sizeof request, &answer,
                                  sizeof answer, &returned);
                    break;
                }
            }
            manager->Release();
            return rc;
        };
    }

    struct Case {
        const char* what;
        const char* make;    // sgdisk arguments for a 64 MiB image
        const char* damage;  // shell command on $IMG, or null
        Edit edit;
    };

    // A 64 MiB image made by sgdisk, then damaged by a shell command on $IMG.
    void MakeDamaged(const std::string& path, const char* make, const char* damage) {
        ASSERT_TRUE(MakeImage(path, 64 * kMiB));
        ASSERT_EQ(Shell(Tool("sgdisk") + " " + make + " '" + path + "'").status, 0);
        if (damage != nullptr) {
            ASSERT_EQ(Shell("IMG='" + path + "'; " + damage).status, 0);
        }
    }

    void Sweep(const Case& c) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string original = dir.File("original.img");
        const std::string edited = dir.File("edited.img");
        const std::string cutImage = dir.File("cut.img");
        ASSERT_NO_FATAL_FAILURE(MakeDamaged(original, c.make, c.damage));
        const std::string copy = "cp --sparse=always '" + original + "' ";
        const std::string verifyBefore = SgdiskVerify(original);
        const std::string engineOld = EngineView(original);
        bool refusedBefore = false;
        const std::string gdiskOld = SgdiskTable(original, &refusedBefore);

        // The edit on a whole device: the new table and how many writes it takes.
        ASSERT_EQ(Shell(copy + "'" + edited + "'").status, 0);
        int total = 0;
        {
            FileDevice file(edited);
            testing_dev::CutDevice device(&file);
            ASSERT_EQ(c.edit(&device), 0u) << m_capture.text;
            total = device.writes;
        }
        ASSERT_GT(total, 0);
        std::string report;
        EXPECT_TRUE(SgdiskClean(edited, &report)) << report;
        const std::string engineNew = EngineView(edited);
        const std::string gdiskNew = SgdiskTable(edited);
        ASSERT_NE(engineOld, engineNew);

        for (int step = 0; step <= 2 * total; ++step) {
            const bool once = step > total;
            const int cut = once ? step - total - 1 : step;
            SCOPED_TRACE((once ? "write number " : "writes from number ") + std::to_string(cut) +
                         " of " + std::to_string(total) + " refused");
            ASSERT_EQ(Shell(copy + "'" + cutImage + "'").status, 0);
            {
                FileDevice file(cutImage);
                testing_dev::CutDevice device(&file);
                device.allowed = cut;
                device.once = once;
                const api::Result rc = c.edit(&device);
                if (!once) {
                    EXPECT_EQ(rc == api::kOk, cut == total) << std::hex << rc;
                }
            }
            const std::string engine = EngineView(cutImage);
            EXPECT_TRUE(engine == engineOld || engine == engineNew) << engine << "\nold:\n"
                                                                    << engineOld << "new:\n"
                                                                    << engineNew;
            bool refused = false;
            const std::string gdisk = SgdiskTable(cutImage, &refused);
            if (refused) {
                EXPECT_TRUE(once || (cut != 0 && cut != total) || (cut == 0 && refusedBefore))
                    << "gdisk refused a settled disk";
            }
            EXPECT_TRUE(gdisk == gdiskOld || gdisk == gdiskNew) << gdisk << "\nold:\n"
                                                                << gdiskOld << "new:\n"
                                                                << gdiskNew;
            const std::string verify = SgdiskVerify(cutImage);
            if (cut == 0 && !once) {
                EXPECT_EQ(verify, verifyBefore) << "nothing reached the disk";
            }
            if (cut == total && !once) {
                EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
            }
            // Whatever the cut left, the engine puts it right by writing
            // what it reads.
            RewriteAsRead(cutImage);
            EXPECT_TRUE(SgdiskClean(cutImage, &report)) << report;
            EXPECT_EQ(EngineView(cutImage), engine);
        }
    }
};

constexpr const char* kPlain = "-o -n 1:2048:+10M -t 1:0700 -c 1:DATA -n 2:0:+20M -t 2:8300";
constexpr const char* kPlain4 = "-S 4 -n 1:2048:+10M -t 1:0700 -c 1:DATA -n 2:0:+20M -t 2:8300";
constexpr const char* kPlain256 = "-S 256 -n 1:2048:+10M -t 1:0700 -c 1:DATA -n 2:0:+20M -t 2:8300";
constexpr const char* kBootCamp =
    "-n 1:2048:+8M -t 1:EF00 -c 1:'EFI System Partition' -A 1:set:0"
    " -n 2:0:+24M -t 2:AF00 -c 2:'Macintosh HD'"
    " -n 3:0:0 -t 3:0700 -c 3:BOOTCAMP -A 3:set:63 -h 2:3";
// The backup header zeroed, or the primary's; gdisk and the engine still
// find the other copy.
constexpr const char* kBackupZeroed =
    "dd if=/dev/zero of=\"$IMG\" bs=512 seek=$(( $(stat -c %s \"$IMG\") / 512 - 1 )) count=1 "
    "conv=notrunc status=none";
constexpr const char* kBackupEntriesZeroed =
    "dd if=/dev/zero of=\"$IMG\" bs=512 seek=$(( $(stat -c %s \"$IMG\") / 512 - 33 )) count=4 "
    "conv=notrunc status=none";
constexpr const char* kPrimaryZeroed =
    "dd if=/dev/zero of=\"$IMG\" bs=512 seek=1 count=1 conv=notrunc status=none";

constexpr const char* kPrimaryEntriesZeroed =
    "dd if=/dev/zero of=\"$IMG\" bs=512 seek=2 count=4 conv=notrunc status=none";

// The repair cut short: whatever part of it reached the disk, the readers
// find every partition where it was, and a repair run again finishes it.
TEST_F(WriteOrder, RepairCutAnywhereKeepsThePartitions) {
    const struct {
        const char* what;
        const char* damage;
    } cases[] = {
        {"backup header zeroed", kBackupZeroed},
        {"backup entries zeroed", kBackupEntriesZeroed},
        {"primary header zeroed", kPrimaryZeroed},
        {"primary entries zeroed", kPrimaryEntriesZeroed},
        {"sector 0 zeroed", "dd if=/dev/zero of=\"$IMG\" bs=512 count=1 conv=notrunc status=none"},
        {"disk grown by 8 MiB", "truncate -s +8M \"$IMG\""},
    };
    // The entries alone: a grown disk's usable area changes with the repair.
    auto partitions = [this](const std::string& path) {
        const std::string view = EngineView(path);
        return view.substr(view.find('\n') + 1);
    };
    auto repair = [this](api::IDeviceRWBlock* device) {
        return RepairDriveLayoutEx(device, m_mm, m_log, nullptr, nullptr);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string original = dir.File("original.img");
        const std::string repaired = dir.File("repaired.img");
        const std::string cutImage = dir.File("cut.img");
        ASSERT_NO_FATAL_FAILURE(MakeDamaged(original, kBootCamp, c.damage));
        const std::string copy = "cp --sparse=always '" + original + "' ";
        const std::string entries = partitions(original);
        const std::string gdisk = SgdiskTable(original);

        ASSERT_EQ(Shell(copy + "'" + repaired + "'").status, 0);
        int total = 0;
        {
            FileDevice file(repaired);
            testing_dev::CutDevice device(&file);
            ASSERT_EQ(repair(&device), 0u) << m_capture.text;
            total = device.writes;
        }
        ASSERT_GT(total, 0);
        std::string report;
        EXPECT_TRUE(SgdiskClean(repaired, &report)) << report;
        EXPECT_EQ(partitions(repaired), entries);
        const std::string whole = EngineView(repaired);

        for (int cut = 0; cut < total; ++cut) {
            SCOPED_TRACE("writes from number " + std::to_string(cut) + " of " +
                         std::to_string(total) + " refused");
            ASSERT_EQ(Shell(copy + "'" + cutImage + "'").status, 0);
            {
                FileDevice file(cutImage);
                testing_dev::CutDevice device(&file);
                device.allowed = cut;
                repair(&device);
            }
            EXPECT_EQ(partitions(cutImage), entries);
            EXPECT_EQ(SgdiskTable(cutImage), gdisk);
            {
                FileDevice file(cutImage);
                testing_dev::CutDevice device(&file);
                EXPECT_EQ(repair(&device), 0u) << m_capture.text;
            }
            EXPECT_TRUE(SgdiskClean(cutImage, &report)) << report;
            EXPECT_EQ(EngineView(cutImage), whole);
        }
    }
}

TEST_F(WriteOrder, PlainDiskEditCutAnywhereReadsOldOrNew) {
    const Case cases[] = {
        {"plain", kPlain, nullptr, ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, backup header zeroed", kPlain, kBackupZeroed, ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, backup entries zeroed", kPlain, kBackupEntriesZeroed,
         ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, primary header zeroed", kPlain, kPrimaryZeroed, ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, 4 entries, backup header zeroed", kPlain4, kBackupZeroed,
         ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, 256 entries", kPlain256, nullptr, ShrinkAndAdd(2, 4, u"ADDED")},
    };
    for (const Case& c : cases) {
        Sweep(c);
    }
}

TEST_F(WriteOrder, BootCampDiskEditCutAnywhereReadsOldOrNew) {
    const Case cases[] = {
        {"Boot Camp", kBootCamp, nullptr, ShrinkAndAdd(2, 4, nullptr)},
        {"Boot Camp, backup header zeroed", kBootCamp, kBackupZeroed, ShrinkAndAdd(2, 4, nullptr)},
        {"Boot Camp, primary header zeroed", kBootCamp, kPrimaryZeroed,
         ShrinkAndAdd(2, 4, nullptr)},
        {"Boot Camp, through the item tree", kBootCamp, nullptr, ShrinkThroughTree(2, 4)},
        {"Boot Camp, backup header zeroed, through the item tree", kBootCamp, kBackupZeroed,
         ShrinkThroughTree(2, 4)},
    };
    for (const Case& c : cases) {
        Sweep(c);
    }
}

// Tables of other sizes are edited with the entry count (and entry size)
// they were made with.
TEST_F(WriteOrder, EntryCountIsKeptOnEdit) {
    const struct {
        const char* make;
        const char* holds;
        const char* firstUsable;
    } cases[] = {
        {"-S 4", "Partition table holds up to 4 entries", "First usable sector is 3,"},
        {"-S 256", "Partition table holds up to 256 entries", "First usable sector is 66,"},
        {"-S 128", "Partition table holds up to 128 entries", "First usable sector is 34,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        TempDir dir;
        const std::string image = dir.File("disk.img");
        ASSERT_TRUE(MakeImage(image, 64 * kMiB));
        ASSERT_EQ(Shell(Tool("sgdisk") + " " + c.make +
                        " -n 1:2048:+10M -t 1:0700 -n 2:0:+20M -t 2:8300 '" + image + "'")
                      .status,
                  0);
        {
            FileDevice device(image);
            ASSERT_EQ(ShrinkAndAdd(1, 2, u"ADDED")(&device), 0u) << m_capture.text;
        }
        std::string report;
        EXPECT_TRUE(SgdiskClean(image, &report)) << report;
        const std::string printed = Shell(Tool("sgdisk") + " -p '" + image + "'").out;
        EXPECT_NE(printed.find(c.holds), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.firstUsable), std::string::npos) << printed;
        EXPECT_EQ(SgdiskInfo(image, 1).last, 2048u + 8 * 2048 - 1);
        EXPECT_EQ(SgdiskInfo(image, 3).name, "ADDED");
    }
    // A table with more partitions than 128-entry arrays hold.
    TempDir dir;
    const std::string image = dir.File("many.img");
    ASSERT_TRUE(MakeImage(image, 256 * kMiB));
    std::string make = Tool("sgdisk") + " -S 256";
    for (int n = 1; n <= 130; ++n) {
        make += " -n " + std::to_string(n) + ":0:+1M";
    }
    ASSERT_EQ(Shell(make + " '" + image + "'").status, 0);
    {
        FileDevice device(image);
        ASSERT_EQ(ShrinkAndAdd(130, 0, u"LAST")(&device), 0u) << m_capture.text;
    }
    std::string report;
    EXPECT_TRUE(SgdiskClean(image, &report)) << report;
    EXPECT_EQ(SgdiskInfo(image, 131).name, "LAST");
    EXPECT_EQ(SgdiskInfo(image, 129).first, 2048u + 128 * 2048);
}

// 256-byte entries (which gdisk does not read): the entry size, count and
// the array's stride are kept, and what lies behind each entry's 128 bytes
// is left zero.
TEST_F(WriteOrder, WideEntriesAreKeptOnEdit) {
    const uint64_t size = 64 * kMiB;
    const uint64_t total = size / 512;
    const uint32_t count = 128;
    const uint32_t entrySize = 256;
    const uint64_t arraySectors = count * entrySize / 512;
    std::vector<uint8_t> b(size);
    PutSlot(b, 0, 0, 0xEE, 1, uint32_t(total - 1));
    uint8_t* array = b.data() + 2 * 512;
    PutGptEntry(array, kBasicDataType, kTestPartitionId, 2048, 22527);
    for (int copy = 0; copy < 2; ++copy) {
        const uint64_t my = copy == 0 ? 1 : total - 1;
        uint8_t* h = b.data() + my * 512;
        std::memcpy(h, "EFI PART", 8);
        Le32(h + 8, 0x00010000);
        Le32(h + 12, 92);
        Le64(h + 24, my);
        Le64(h + 32, copy == 0 ? total - 1 : 1);
        Le64(h + 40, 2 + arraySectors);
        Le64(h + 48, total - 2 - arraySectors);
        PutGuid(h + 56, kTestDiskId);
        Le64(h + 72, copy == 0 ? 2 : total - 1 - arraySectors);
        Le32(h + 80, count);
        Le32(h + 84, entrySize);
    }
    std::memcpy(b.data() + (total - 1 - arraySectors) * 512, array, arraySectors * 512);
    FixGptCrcs(b);

    MemDevice device(b);
    ASSERT_EQ(ShrinkAndAdd(1, 2, u"ADDED")(&device), 0u) << m_capture.text;
    const std::vector<uint8_t>& d = device.bytes;
    for (uint64_t lba : {uint64_t{1}, total - 1}) {
        SCOPED_TRACE(lba);
        const uint8_t* h = d.data() + lba * 512;
        ASSERT_EQ(std::memcmp(h, "EFI PART", 8), 0);
        EXPECT_EQ(GetLe32(h + 80), count);
        EXPECT_EQ(GetLe32(h + 84), entrySize);
        EXPECT_EQ(GetLe64(h + 40), 2 + arraySectors);
        EXPECT_EQ(GetLe64(h + 48), total - 2 - arraySectors);
        const uint64_t entries = GetLe64(h + 72);
        EXPECT_EQ(entries, lba == 1 ? 2 : total - 1 - arraySectors);
        const uint8_t* a = d.data() + entries * 512;
        EXPECT_EQ(GetLe32(h + 88), Crc32(a, count * entrySize));
        std::vector<uint8_t> header(h, h + 92);
        Le32(header.data() + 16, 0);
        EXPECT_EQ(GetLe32(h + 16), Crc32(header.data(), 92));
        EXPECT_EQ(GetLe64(a + 32), 2048u);
        EXPECT_EQ(GetLe64(a + 40), 2048u + 8 * 2048 - 1);
        const uint8_t* added = a + entrySize;
        EXPECT_EQ(GetLe64(added + 32), 18432u);
        EXPECT_EQ(GetLe64(added + 40), 18432u + 4 * 2048 - 1);
        EXPECT_EQ(added[56], 'A');
        for (uint32_t i = 0; i < 2; ++i) {
            const uint8_t* tail = a + i * entrySize + 128;
            EXPECT_TRUE(std::all_of(tail, tail + entrySize - 128, [](uint8_t x) { return x == 0; }))
                << "entry " << i;
        }
    }
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    EXPECT_EQ(layout->Gpt.MaxPartitionCount, count);
    EXPECT_EQ(layout->PartitionCount, 2u);
}

}  // namespace
}  // namespace fdisk_test

namespace fdisk_test {
namespace {

// The style and the extents of every used entry, as the engine reads them.
std::string StyleAndExtents(const api::DRIVE_LAYOUT_INFORMATION_EX* l) {
    std::ostringstream s;
    s << (l->PartitionStyle == api::PARTITION_STYLE_GPT ? "gpt" : "dos");
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const auto& e = l->PartitionEntry[i];
        const bool used =
            l->PartitionStyle == api::PARTITION_STYLE_GPT
                ? !fdisk::GuidIsZero(e.Gpt.PartitionType)
                : e.Mbr.PartitionType != 0 && !fdisk::IsExtendedType(e.Mbr.PartitionType);
        if (used) {
            s << " " << e.StartingOffset / 512 << "+" << e.PartitionLength / 512;
        }
    }
    return s.str();
}

class MbrToGpt : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    }

    std::string View(const std::string& path) {
        FileDevice device(path);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
        const api::Result rc = GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size);
        EXPECT_EQ(device.writeCalls, 0) << "the normal reader wrote";
        return rc == api::kOk && layout.p != nullptr ? StyleAndExtents(layout.p)
                                                     : "read error " + std::to_string(rc);
    }

    static std::string SfdiskLabel(const std::string& path) {
        const std::string out = Shell(Tool("sfdisk") + " -d '" + path + "' 2>/dev/null").out;
        const size_t at = out.find("label: ");
        return at == std::string::npos ? "none" : out.substr(at + 7, 3);
    }

    // The MBR disk's partitions as a GPT of basic data entries.
    api::Result ToGpt(api::IDeviceRWBlock* device) {
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> read(m_mm);
        api::Result rc = GetDriveLayoutEx(device, m_mm, m_log, &read.p, &read.size);
        if (rc != api::kOk) {
            return rc;
        }
        fdisk::MemBuf buffer(m_mm, api::DriveLayoutExSize(read->PartitionCount));
        auto* l = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
        std::memset(l, 0, api::DriveLayoutExSize(read->PartitionCount));
        l->PartitionStyle = api::PARTITION_STYLE_GPT;
        l->Gpt.MaxPartitionCount = 128;
        l->Gpt.StartingUsableOffset = 34 * 512;
        l->Gpt.UsableLength = (64 * kMiB / 512 - 34 - 33) * 512;
        uint32_t n = 0;
        for (uint32_t i = 0; i < read->PartitionCount; ++i) {
            const auto& m = read->PartitionEntry[i];
            if (m.Mbr.PartitionType == 0 || fdisk::IsExtendedType(m.Mbr.PartitionType)) {
                continue;
            }
            auto& e = l->PartitionEntry[n++];
            e.PartitionStyle = api::PARTITION_STYLE_GPT;
            e.PartitionNumber = n;
            e.StartingOffset = m.StartingOffset;
            e.PartitionLength = m.PartitionLength;
            e.RewritePartition = 1;
            e.Gpt.PartitionType = fdisk::EfiPartTypeBasicDataGuid;
        }
        l->PartitionCount = n;
        return SetDriveLayoutEx(device, m_mm, m_log, l);
    }

    // The MBR rewritten as read, with the first entry's type changed.
    api::Result RetypeMbr(api::IDeviceRWBlock* device) {
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> read(m_mm);
        api::Result rc = GetDriveLayoutEx(device, m_mm, m_log, &read.p, &read.size);
        if (rc != api::kOk || read->PartitionStyle != api::PARTITION_STYLE_MBR) {
            return rc != api::kOk ? rc : api::kErrInvalid;
        }
        read->PartitionEntry[0].Mbr.PartitionType = 0x0C;
        read->PartitionEntry[0].RewritePartition = 1;
        return SetDriveLayoutEx(device, m_mm, m_log, read.p);
    }
};

// The new GPT is complete before sector 0 changes, and until then the MBR
// it replaces is the disk's table for the engine as for sfdisk: a cut at
// any write reads the old MBR or the GPT. Run again, the conversion
// finishes; an MBR edit instead takes the waiting GPT away, which would
// otherwise be taken once the MBR no longer matched it.
TEST_F(MbrToGpt, CutAnywhereReadsTheMbrOrTheGpt) {
    TempDir dir;
    const std::string original = dir.File("mbr.img");
    ASSERT_TRUE(MakeImage(original, 64 * kMiB));
    ASSERT_EQ(Shell("printf 'label: dos\\n2048,10M,7\\n,20M,83\\n' | " + Tool("sfdisk") + " -q '" +
                    original + "'")
                  .status,
              0);
    const std::string mbr = View(original);
    ASSERT_EQ(mbr, "dos 2048+20480 22528+40960");
    const std::string gpt = "gpt 2048+20480 22528+40960";
    const std::string cutImage = dir.File("cut.img");
    const std::string copy = "cp --sparse=always '" + original + "' ";
    int total = 0;
    {
        ASSERT_EQ(Shell(copy + "'" + cutImage + "'").status, 0);
        FileDevice file(cutImage);
        testing_dev::CutDevice device(&file);
        ASSERT_EQ(ToGpt(&device), 0u) << m_capture.text;
        total = device.writes;
    }
    ASSERT_EQ(View(cutImage), gpt);
    for (int cut = 0; cut < total; ++cut) {
        SCOPED_TRACE("writes from number " + std::to_string(cut) + " of " + std::to_string(total) +
                     " refused");
        ASSERT_EQ(Shell(copy + "'" + cutImage + "'").status, 0);
        {
            FileDevice file(cutImage);
            testing_dev::CutDevice device(&file);
            device.allowed = cut;
            EXPECT_NE(ToGpt(&device), 0u);
        }
        EXPECT_EQ(View(cutImage), mbr);
        EXPECT_EQ(SfdiskLabel(cutImage), "dos");
        const std::string edited = dir.File("edited.img");
        ASSERT_EQ(Shell("cp --sparse=always '" + cutImage + "' '" + edited + "'").status, 0);
        {
            FileDevice file(cutImage);
            ASSERT_EQ(ToGpt(&file), 0u) << m_capture.text;
        }
        EXPECT_EQ(View(cutImage), gpt);
        std::string report;
        EXPECT_TRUE(SgdiskClean(cutImage, &report)) << report;
        EXPECT_EQ(SfdiskLabel(cutImage), "gpt");
        {
            FileDevice file(edited);
            ASSERT_EQ(RetypeMbr(&file), 0u) << m_capture.text;
        }
        EXPECT_EQ(View(edited), mbr);
        const std::string p = Shell(Tool("sgdisk") + " -p '" + edited + "' 2>&1").out;
        EXPECT_NE(p.find("invalid GPT and valid MBR"), std::string::npos) << p;
    }
}

}  // namespace
}  // namespace fdisk_test
