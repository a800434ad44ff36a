#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/log_file.h"
#include "stub1/partbas.h"
#include "stub1/testing/log_harness.h"
#include "zodure/zodure.h"

namespace {

// EFI system partition type, as it lies in a GPT entry.
const uint8_t kEfiType[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                              0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const uint8_t kDiskGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// A disk as the disk model would have built it from its device.
class TestDisk : public CDisk {
public:
    TestDisk(uint32_t number, uint32_t style, uint64_t sectors) {
        m_diskNumber = number;
        DiskType = style;
        m_physical = {sectors / (255 * 63), 255, 63, 512, sectors};
        m_logical = m_physical;
        m_physicalSectorSize = 4096;
        m_info.set_u64(_DISK_INFO::kOffChsSectors, sectors);
        m_info.set_u64(_DISK_INFO::kOffFullSectors, sectors);
        m_info.SetText(_DISK_INFO::kOffModel, _DISK_INFO::kModelSize, "APPLE SSD SM0512F");
        m_info.SetText(_DISK_INFO::kOffSerial, _DISK_INFO::kSerialSize, "S1K5NYAF");
        std::memcpy(m_info.raw + _DISK_INFO::kOffLayoutId, kDiskGuid, 16);
        SetDiskGptGUID(kDiskGuid);
    }
    void SetFlags(uint32_t flags) { m_diskFlags = flags; }
    void SetImagePath(const char* path) {
        const size_t at = _DISK_INFO::kOffVirtualLocation;
        m_info.set_u32(at + _VIRTUAL_DRIVE_LOCATOR::kOffType, kLocatorPath);
        m_info.SetText(at + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                       _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, path);
    }
};

// A partition entry with its information record.
class TestPart : public CBasicVolume {
public:
    TestPart(CDisk* disk, uint64_t first, uint64_t last, uint8_t fs, const char* label,
             const char* mount, uint8_t flags) {
        m_pDisk = disk;
        m_entry.type = (flags & kEntryFree) ? 0 : 1;
        m_entry.firstSector = first;
        m_entry.lastSector = last;
        m_entry.flags = flags | kEntryFromFDisk | uint8_t(kNoSlot << 5);
        std::snprintf(m_label, sizeof m_label, "%s", label);
        std::snprintf(m_mountPath, sizeof m_mountPath, "%s", mount);
        m_info.set_u8(_PARTITION_INFO::kOffFSType, fs);
        if (!(flags & kEntryFree)) {
            m_info.set_u64(_PARTITION_INFO::kOffPartFlags, kPartFlagPrimary | kPartFlagFormatted);
            m_info.set_u32(_PARTITION_INFO::kOffClusterSize, 8);
            m_info.set_u64(_PARTITION_INFO::kOffUsedSize, (last - first + 1) / 4);
        }
        m_info.SetText(_PARTITION_INFO::kOffMountPoint, _PARTITION_INFO::kMountPointSize, mount);
        // The file-system object holds what a probe would have found.
        m_pFileSystem->SetInfo(&m_info);
    }
    void SetSlot(uint8_t slot, uint8_t type) {
        m_entry.flags = uint8_t((m_entry.flags & 0x1F) | slot << 5);
        m_entry.type = type;
    }
};

class LogWritersTest : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
        m_log = std::make_unique<CLogFile>("writers.log", 0, 0, 0);
    }
    void TearDown() override {
        m_log.reset();
        m_man.reset();
        LogHarness::TearDown();
    }

    // The Boot Camp disk: EFI system partition, macOS, Windows and the
    // free space at its end.
    TestDisk* AddBootCampDisk() {
        auto* disk = new TestDisk(0, kDiskGpt, 1000215216);
        m_efi = new TestPart(disk, 40, 409639, 2, "EFI", "", kEntryPrimary | kEntryBootable);
        m_mac = new TestPart(disk, 409640, 781659967, 23, "Macintosh HD", "/", kEntryPrimary);
        m_win = new TestPart(disk, 781660160, 1000214527, 4, "BOOTCAMP WINDOWS",
                             "/Volumes/BOOTCAMP", kEntryPrimary);
        auto* free = new TestPart(disk, 1000214528, 1000215175, 0xFF, "", "", kEntryFree);
        for (CPartition* p : {static_cast<CPartition*>(m_efi), static_cast<CPartition*>(m_mac),
                              static_cast<CPartition*>(m_win), static_cast<CPartition*>(free)}) {
            disk->AddTail(p);
        }
        m_man->GetComputer()->AddTail(disk);
        return disk;
    }

    std::string Written() {
        m_log->Flush(nullptr, 1);
        return Normalise(ReadFile(LogPath("writers.log")));
    }

    std::unique_ptr<CStubMan> m_man;
    std::unique_ptr<CLogFile> m_log;
    TestPart* m_efi = nullptr;
    TestPart* m_mac = nullptr;
    TestPart* m_win = nullptr;
};

TEST_F(LogWritersTest, DiskMapOfAGptDisk) {
    AddBootCampDisk();
    EXPECT_EQ(m_log->PutCompState(m_man->GetComputer(), 0), 0u);
    ExpectFile(Written(), "disk_map.txt");
}

TEST_F(LogWritersTest, DiskMapColumnsOfOtherDisks) {
    auto* disk = new TestDisk(3, kDiskGpt, 2097152);
    disk->DiskRetained = 1;
    disk->SetFlags(kDiskFlagOffline | kDiskFlagReadOnly | kDiskFlagVirtual);
    disk->SetImagePath("/Users/me/disk.vhd");
    auto* part = new TestPart(disk, 2048, 2099199, 4, "EXACTLY11CH+MORE", "", kEntryPrimary);
    part->SetSlot(1, 0x07);
    disk->AddTail(part);
    m_man->GetComputer()->AddTail(disk);
    EXPECT_EQ(m_log->PutCompState(m_man->GetComputer(), 1), 0u);
    ExpectFile(Written(), "disk_map_retained.txt");
}

TEST_F(LogWritersTest, EmptyComputerGetsOnlyTheFrame) {
    m_log->PutCompState(m_man->GetComputer(), 1);
    m_log->PutCompState(m_man->GetComputer(), 0);
    const std::string hash(80, '#');
    EXPECT_EQ(Written(), "\n[Temporary disks map]\n[End of temporary disks map]\n\n" + hash + "\n" +
                             hash + "\n\n");
    EXPECT_EQ(m_log->PutDiskState(nullptr), 0x11009u);
}

TEST_F(LogWritersTest, NamedValues) {
    m_log->SetPrefix("  ");
    m_log->PutParam("Size", uint32_t(4096));
    m_log->PutParam("Sectors", 0x100000000ull);
    m_log->PutParam("Count", 7ul);
    m_log->PutParam("Name", "disk0s3");
    m_log->PutParam("Name", static_cast<const char*>(nullptr));
    m_log->PutFlag("Flag", 5);
    m_log->PutFlag("Flag", 0);
    m_log->PutGuid("Type", kEfiType);
    m_log->PutStr(nullptr);
    m_log->SetPrefix(std::string(200, 'p').c_str());
    m_log->PutStr("x");
    m_log->SetPrefix(nullptr);
    const char masks[] = "*.tmp\0pagefile.sys\0\0";
    m_log->PutMasks(masks, "[Excluded]");
    m_log->PutOSVer();
    EXPECT_EQ(Written(),
              "  Size: 4096 (0x1000)\n"
              "  Sectors: 4294967296 (0x100000000)\n"
              "  Count: 7 (0x7)\n"
              "  Name: disk0s3\n"
              "  Name: \n"
              "  Flag: 1 (0x1)\n"
              "  Flag: 0 (0x0)\n"
              "  Type: C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
              "  \n" +
                  std::string(127, 'p') +
                  "x\n"
                  "\n[Excluded]\n*.tmp\npagefile.sys\n"
                  "OS version: MacOS 13.6.9 64-bit\n");
}

TEST_F(LogWritersTest, PartitionsAndLocations) {
    AddBootCampDisk();
    m_log->PutPart(m_win, 1);
    m_log->PutPart(m_efi, 0);
    EXPECT_EQ(m_log->PutPart(nullptr, 1), 0u);  // the log reports no errors

    auto locator = std::make_unique<_VIRTUAL_DRIVE_LOCATOR>();
    using L = _VIRTUAL_DRIVE_LOCATOR;
    locator->set_u32(L::kOffType, kLocatorPath);
    locator->set_u8(L::kOffOnPartition, 1);
    _OBJ_REF ref{};
    ref.handle = m_mac->GetHandle();
    std::memcpy(locator->raw + L::kOffPartition, &ref, sizeof ref);
    locator->SetText(L::kOffFilePath, L::kFilePathSize, "/Users/me/win.vhd");
    m_log->PutVirtualDriveLoc(m_man.get(), locator.get());

    ref.handle = 0x1234;  // no object of the model
    std::memcpy(locator->raw + L::kOffPartition, &ref, sizeof ref);
    m_log->PutVirtualDriveLoc(m_man.get(), locator.get());

    *locator = {};
    locator->set_u32(L::kOffType, kLocatorHost);
    locator->SetText(L::kOffServer, L::kServerSize, "esx.example");
    locator->set_u16(L::kOffPort, 902);
    locator->SetText(L::kOffDisk, L::kDiskSize, "[ds1] vm/vm.vmdk");
    m_log->PutVirtualDriveLoc(m_man.get(), locator.get());
    locator->set_u16(L::kOffPort, 0);
    m_log->PutVirtualDriveLoc(m_man.get(), locator.get());
    locator->set_u32(L::kOffType, 9);
    m_log->PutVirtualDriveLoc(m_man.get(), locator.get());
    ExpectFile(Written(), "records.txt");
}

TEST_F(LogWritersTest, StartBanners) {
    struct Case {
        uint32_t flags;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    } const cases[] = {
        {0x400, {"\tIgnore SIP\n"}, {"\tDefault\n"}},
        {0, {"\tDefault\n"}, {"\tIgnore SIP\n"}},
        {0x1F, {"\tEnabling CD Burner emulator\n", "\tNo using CHS\n"}, {"\tDefault\n"}},
    };
    for (const Case& c : cases) {
        CLogFile log("banner.log", 0, 0, 1);
        log.PutStubInit(c.flags);
        log.Flush(nullptr, 1);
        std::string text = ReadFile(LogPath("banner.log"));
        for (const char* s : c.present) {
            EXPECT_NE(text.find(s), std::string::npos) << c.flags << " " << s;
        }
        for (const char* s : c.absent) {
            EXPECT_EQ(text.find(s), std::string::npos) << c.flags << " " << s;
        }
    }
    m_log->PutStubInit(0x401);
    m_log->PutStubApply();
    m_log->PutStubDone();
    ExpectFile(Written(), "banners.txt");
    const char* product = getMessage(1217);
    EXPECT_NE(ReadFile(LogPath("banner.log"))
                  .find(std::string("Product name: ") + (product != nullptr ? product : "")),
              std::string::npos);
}

}  // namespace
