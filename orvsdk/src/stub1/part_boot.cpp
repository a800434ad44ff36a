// The boot records of a partition's volume after it was copied, moved or
// resized (hidden sectors and geometry, the Windows boot status, the NTFS
// boot code) and the MBR entry that describes a partition.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arc/vozd_file.h"
#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "base/byte_order.h"
#include "break_guard.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "disk.h"
#include "model_root.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "vozd/src/manager/vozd_api.h"
#include "windows_fixups.h"
#include "zodure/layout_ini.h"

namespace {

constexpr int32_t kKeyChsMode = 19;
constexpr uint64_t kChsManual = 2;
constexpr int32_t kKeyIncrementSerial = 94;
constexpr int32_t kKeyVistaNtfsBootCode = 100;

// Boot-sector fields.
constexpr size_t kOffOem = 3;
constexpr size_t kOffFat16SectorsPerFat = 22;
constexpr size_t kOffSectorsPerTrack = 24;
constexpr size_t kOffHeads = 26;
constexpr size_t kOffHiddenSectors = 28;
constexpr size_t kOffFat16Serial = 39;
constexpr size_t kOffNtfsTotalSectors = 40;
constexpr size_t kOffFat32Backup = 50;
constexpr size_t kOffFat32Signature = 66;
constexpr size_t kOffFat32Serial = 67;
constexpr size_t kOffNtfsSerial = 72;
constexpr size_t kOffNtfsChecksum = 80;
// The BIOS parameter block a "BOOTSECT.DOS" copy takes over.
constexpr size_t kBpbFirst = 11;
constexpr size_t kBpbEnd = 62;

uint64_t Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key);
}

// The sum of the 32-bit words before the NTFS checksum field.
uint32_t NtfsBootChecksum(const uint8_t* boot) {
    uint32_t sum = 0;
    for (size_t at = 0; at < kOffNtfsChecksum; at += 4) {
        sum += base::LoadLe32(boot + at);
    }
    return sum;
}

}  // namespace

uint32_t CPartition::CorrectBootRecord() {
    const bool ntfs = IsFormatted() && IsNTFS();
    if (m_writeEnable == 0 || !(ntfs || IsFAT())) {
        return 0;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 1);
    if (block == nullptr) {
        return m_lastError;
    }
    const uint32_t bytes = GetSectorSize();
    const uint64_t sectors = GetSize();
    std::vector<uint8_t> boot(bytes >= 512 ? bytes : 512);
    uint32_t result = MapVozError(int32_t(block->ReadBytes(0, boot.data(), boot.size(), 0)));
    if (result == 0) {
        uint8_t* b = boot.data();
        if (Setting(kKeyChsMode) != kChsManual) {
            const DiskGeometry& g = disk->GetPhysicalGeometry();
            const bool imageOfKind6 =
                (disk->GetFlags() & (kDiskFlagVirtual | kDiskFlagVirtualPhysical)) ==
                    kDiskFlagVirtual &&
                disk->GetVirtualDiskType() == 6;
            base::StoreLe16(b + kOffSectorsPerTrack, uint16_t(g.sectorsPerTrack));
            base::StoreLe16(b + kOffHeads, uint16_t(imageOfKind6 ? 16 : g.heads));
        }
        if (GetStart() <= 0xFFFFFFFFull) {
            base::StoreLe32(b + kOffHiddenSectors, uint32_t(GetStart()));
        } else {
            // The field cannot say where the volume starts; it stays.
            logprintf("CorrectBootRecord: start 0x%llx does not fit the hidden sectors.\n",
                      static_cast<unsigned long long>(GetStart()));
        }
        if (Setting(kKeyIncrementSerial) != 0) {
            if (ntfs) {
                base::StoreLe64(b + kOffNtfsSerial, base::LoadLe64(b + kOffNtfsSerial) + 1);
            } else if (IsFAT32()) {
                if (b[kOffFat32Signature] == 0x29) {
                    base::StoreLe32(b + kOffFat32Serial, base::LoadLe32(b + kOffFat32Serial) + 1);
                }
            } else if (base::LoadLe16(b + kOffFat16SectorsPerFat) != 0) {
                base::StoreLe32(b + kOffFat16Serial, base::LoadLe32(b + kOffFat16Serial) + 1);
            }
        }
        if (ntfs) {
            base::StoreLe32(b + kOffNtfsChecksum, NtfsBootChecksum(b));
        }
        result = MapVozError(int32_t(block->WriteBytes(0, b, boot.size(), 0)));
    }
    // The backup boot sector, but never a sector outside the partition: a
    // field that points there is damage to report, not a place to write.
    uint64_t backup = 0;
    if (result == 0 && ntfs) {
        backup = base::LoadLe64(boot.data() + kOffNtfsTotalSectors);
    } else if (result == 0 && IsFAT32()) {
        backup = base::LoadLe16(boot.data() + kOffFat32Backup);
        if (backup == 0xFFFF) {
            backup = 0;
        }
    }
    if (backup != 0 && backup >= sectors) {
        logprintf(
            "CorrectBootRecord: the backup boot sector 0x%llx lies outside the partition "
            "(0x%llx sectors).\n",
            static_cast<unsigned long long>(backup), static_cast<unsigned long long>(sectors));
        result = ORV_ERROR(kBioErrPartOutOfRange);
    } else if (backup != 0) {
        // The whole sector: on a disk of 4096-byte sectors the boot sector
        // holds boot code past its first 512 bytes, and a backup that
        // differs there is a damaged one to the checkers.
        const uint64_t at = backup * bytes;
        result = MapVozError(int32_t(block->WriteBytes(at, boot.data(), boot.size(), 0)));
    }
    if (result == 0 && IsFAT()) {
        // The DOS boot sector a boot menu keeps follows the new parameters;
        // best effort.
        if (CVOZDFile* file = VOZDOpenFile(block, "/BOOTSECT.DOS", "rb")) {
            uint8_t old[512] = {};
            size_t done = 0;
            const bool read =
                VOZDReadFile(file, old, sizeof old, &done) == api::kOk && done == sizeof old;
            VOZDCloseFile(file);
            if (read) {
                std::memcpy(old + kBpbFirst, boot.data() + kBpbFirst, kBpbEnd - kBpbFirst);
                if (CVOZDFile* out = VOZDOpenFile(block, "/BOOTSECT.DOS", "wb")) {
                    VOZDWriteFile(out, old, sizeof old, &done);
                    VOZDCloseFile(out);
                }
            }
        }
    }
    ReleaseVolumeRWBlock();
    return result;
}

uint32_t CPartition::CorrectBootStatFile() {
    if (m_writeEnable == 0 || !IsFormatted() || !(IsNTFS() || IsFAT())) {
        return 0;
    }
    IWindowsFixups* fixups = WindowsFixups();
    std::vector<WindowsRoot> roots;
    if (fixups == nullptr || fixups->FindWindowsRoots(this, roots) == 0) {
        return 0;
    }
    api::IDeviceRWBlock* block = nullptr;
    VOZD::CVOZD* volume = nullptr;
    std::unique_ptr<CNAFile> file;
    std::string root;
    if (IsVozdRequired(1, 0)) {
        block = GetVolumeRWBlock(0, 1);
        if (block == nullptr && m_lastError != 0) {
            return m_lastError;
        }
        if (block != nullptr && VOZDOpenVolume(block, &volume) != api::kOk) {
            volume = nullptr;
        }
        file.reset(CreateVozdFile(block));
        root = "/";
    } else {
        char path[1024] = {};
        GetMountPathByPart(path, 1);
        root = path;
        file.reset(CreateArcFile());
    }
    uint32_t result = 0;
    if (file == nullptr) {
        result = api::kEngNoMemory;
    } else {
        for (const WindowsRoot& found : roots) {
            if ((found.flags & 0xFF) < 5) {
                continue;
            }
            const char* dir = found.dir.c_str();
            while (*dir == '/') {
                ++dir;
            }
            const std::string path = root + dir + "/bootstat.dat";
            result = file->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaReadWrite, 0);
            if (result == 0) {
                // The last boot ended well and is not to be repeated.
                static const uint8_t kGoodBoot[2] = {0x01, 0x01};
                result = file->WriteFileEx(kGoodBoot, sizeof kGoodBoot, 10);
                const uint32_t closed = file->CloseFile();
                if (result == 0) {
                    result = closed;
                }
            }
        }
    }
    file.reset();
    if (volume != nullptr) {
        VOZDCloseVolume(volume);
    }
    if (block != nullptr) {
        ReleaseVolumeRWBlock();
    }
    return result;
}

uint32_t CPartition::UpdateNtfsBoot(int force) {
    if (m_writeEnable == 0 || !IsFormatted() || !IsNTFS()) {
        return 0;
    }
    if (force == 0 && (Setting(kKeyVistaNtfsBootCode) == 0 || GetClusterSize() >= 9)) {
        return 0;
    }
    uint32_t result = LockToWriteEx(0, 1);
    if (result != 0) {
        logprintf("UpdateNtfsBoot: the partition cannot be locked: 0x%x\n", result);
        return result;
    }
    api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 0);
    if (block == nullptr) {
        result = m_lastError != 0 ? m_lastError : kBioErrInternal;
        logprintf("UpdateNtfsBoot: no volume block: 0x%x\n", result);
    } else {
        {
            BreakGuard guard(Layers().Disks());
            auto* mm =
                static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
            IWindowsFixups* fixups = WindowsFixups();
            result =
                fixups != nullptr ? MapVozError(int32_t(fixups->UpdateNtfsBoot(block, mm))) : 0;
        }
        ReleaseVolumeRWBlock();
        if (force != 0 && result == 0) {
            result = CorrectBootRecord();
        }
    }
    UnLockEx();
    return result;
}

void CPartition::FormPartitionEntry(t_PartitionInfo* entry, uint8_t type, int active,
                                    uint64_t first, uint32_t relativeFirst, uint64_t count) {
    if (entry == nullptr) {
        return;
    }
    if (active != 0) {
        entry->bootIndicator = 0x80;
    }
    entry->type = type;
    entry->relativeFirst = relativeFirst;
    entry->count = uint32_t(count);
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    auto address = [&](uint8_t* at, uint64_t lba) {
        uint16_t c = 0;
        uint8_t h = 0;
        uint8_t s = 0;
        if (disk != nullptr) {
            disk->GetCHS(lba, &c, &h, &s);
            c = disk->EntryCylinder(c);
        }
        CDisk::PutEntryChs(at, h, s, c);
    };
    address(entry->start, first);
    address(entry->end, count != 0 ? first + count - 1 : first);
}
