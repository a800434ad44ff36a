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

namespace fdisk_test {
namespace {

// Writes from number `cut` on (counting from 0) fail, as on a disk that
// lost power; -1 lets every write through.
class CutDevice : public FileDevice {
public:
    using FileDevice::FileDevice;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (cut >= 0 && writes >= cut) {
            ++writes;
            return api::kErrWrite;
        }
        return FileDevice::WriteBytes(offset, buffer, length, flags);
    }
    int cut = -1;
};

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
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(mm);
        const api::Result rc = GetDriveLayoutEx(&device, mm, log, &layout.p, &layout.size);
        EXPECT_EQ(device.writes, 0) << "the normal reader wrote";
        if (rc != api::kOk || layout.p == nullptr) {
            return "read error " + std::to_string(rc);
        }
        return Describe(layout.p);
    }

    // Rewrites what the engine reads, unchanged, on a whole device: a disk
    // cut anywhere comes back to a state gdisk finds clean.
    void RewriteAsRead(const std::string& path) {
        FileDevice device(path);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(mm);
        ASSERT_EQ(GetDriveLayoutEx(&device, mm, log, &layout.p, &layout.size), 0u);
        ASSERT_EQ(SetDriveLayoutEx(&device, mm, log, layout.p), 0u) << capture.text;
    }

    // The edits of the sweep, each over a device the edit is handed.
    using Edit = std::function<api::Result(api::IDeviceRWBlock*)>;

    // Partition `number` shorter by `mib` and, with a name, a new partition
    // of 4 MiB behind the last one.
    Edit ShrinkAndAdd(uint32_t number, int64_t mib, const char16_t* added) {
        return [this, number, mib, added](api::IDeviceRWBlock* device) -> api::Result {
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> read(mm);
            api::Result rc = GetDriveLayoutEx(device, mm, log, &read.p, &read.size);
            if (rc != api::kOk) {
                return rc;
            }
            const uint32_t n = read->PartitionCount;
            fdisk::MemBuf buffer(mm, api::DriveLayoutExSize(n + 1));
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
            return SetDriveLayoutEx(device, mm, log, l);
        };
    }

    // Partition `number` shorter by `mib` through the item tree's
    // resize-and-move control.
    Edit ShrinkThroughTree(uint32_t number, int64_t mib) {
        return [this, number, mib](api::IDeviceRWBlock* device) -> api::Result {
            fdisk::IFDiskManager* manager = nullptr;
            api::IDeviceRWBlock* list[] = {device};
            api::Result rc = CreateFDisk(list, 1, mm, log, &manager);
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

    void Sweep(const Case& c) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string original = dir.File("original.img");
        const std::string edited = dir.File("edited.img");
        const std::string cutImage = dir.File("cut.img");
        ASSERT_TRUE(MakeImage(original, 64 * kMiB));
        ASSERT_EQ(Shell(Tool("sgdisk") + " " + c.make + " '" + original + "'").status, 0);
        if (c.damage != nullptr) {
            ASSERT_EQ(Shell("IMG='" + original + "'; " + c.damage).status, 0);
        }
        const std::string copy = "cp --sparse=always '" + original + "' ";
        const std::string verifyBefore = SgdiskVerify(original);
        const std::string engineOld = EngineView(original);
        bool refusedBefore = false;
        const std::string gdiskOld = SgdiskTable(original, &refusedBefore);

        // The edit on a whole device: the new table and how many writes it takes.
        ASSERT_EQ(Shell(copy + "'" + edited + "'").status, 0);
        int total = 0;
        {
            CutDevice device(edited);
            ASSERT_EQ(c.edit(&device), 0u) << capture.text;
            total = device.writes;
        }
        ASSERT_GT(total, 0);
        std::string report;
        EXPECT_TRUE(SgdiskClean(edited, &report)) << report;
        const std::string engineNew = EngineView(edited);
        const std::string gdiskNew = SgdiskTable(edited);
        ASSERT_NE(engineOld, engineNew);

        for (int cut = 0; cut <= total; ++cut) {
            SCOPED_TRACE("writes from number " + std::to_string(cut) + " of " +
                         std::to_string(total) + " refused");
            ASSERT_EQ(Shell(copy + "'" + cutImage + "'").status, 0);
            {
                CutDevice device(cutImage);
                device.cut = cut;
                const api::Result rc = c.edit(&device);
                EXPECT_EQ(rc == api::kOk, cut == total) << std::hex << rc;
            }
            const std::string engine = EngineView(cutImage);
            EXPECT_TRUE(engine == engineOld || engine == engineNew) << engine << "\nold:\n"
                                                                    << engineOld << "new:\n"
                                                                    << engineNew;
            bool refused = false;
            const std::string gdisk = SgdiskTable(cutImage, &refused);
            if (refused) {
                EXPECT_TRUE((cut != 0 && cut != total) || (cut == 0 && refusedBefore))
                    << "gdisk refused a settled disk";
            }
            EXPECT_TRUE(gdisk == gdiskOld || gdisk == gdiskNew) << gdisk << "\nold:\n"
                                                                << gdiskOld << "new:\n"
                                                                << gdiskNew;
            const std::string verify = SgdiskVerify(cutImage);
            if (cut == 0) {
                EXPECT_EQ(verify, verifyBefore) << "nothing reached the disk";
            }
            if (cut == total) {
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

TEST_F(WriteOrder, PlainDiskEditCutAnywhereReadsOldOrNew) {
    const Case cases[] = {
        {"plain", kPlain, nullptr, ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, backup header zeroed", kPlain, kBackupZeroed, ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, backup entries zeroed", kPlain, kBackupEntriesZeroed,
         ShrinkAndAdd(2, 4, u"ADDED")},
        {"plain, primary header zeroed", kPlain, kPrimaryZeroed, ShrinkAndAdd(2, 4, u"ADDED")},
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

}  // namespace
}  // namespace fdisk_test
