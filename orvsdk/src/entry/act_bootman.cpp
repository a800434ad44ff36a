// The boot-manager acts: install on an MBR disk from a folder holding the
// two code files, uninstall, and the options. In virtual mode they check
// their record and disk and write nothing; the apply runs them again.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "act_record.h"
#include "archive/arc_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/boot_manager.h"
#include "winfix/vsr_detect.h"

namespace {

using actrec::Load;
using I = _INSTALL_BOOTMAN_INFO;

// The files partition's reference and folder inside the file locator.
constexpr size_t kOffFilesHandle = I::kOffSource + 1;
constexpr size_t kOffFilesId = I::kOffSource + 9;
constexpr size_t kOffFolder = I::kOffSource + 165;
constexpr size_t kFolderSize = I::kOffTarget - kOffFolder;
constexpr uint32_t kAttrHiddenSystem = 6;
constexpr uint16_t kSelectBootPartition = 2;
constexpr uint64_t kLowestFirstStart = 63;
constexpr uint32_t kLeastSectorsPerTrack = 63;

bool WritesOn() {
    return CBaseObj::m_writeEnable != 0;
}

// A partition's volume, taken and mounted for the act and given back at
// its end.
class ActVolume {
public:
    ActVolume() = default;
    ActVolume(const ActVolume&) = delete;
    ActVolume& operator=(const ActVolume&) = delete;
    ~ActVolume() {
        if (m_mounted != nullptr) {
            VOZDCloseVolume(m_mounted);
        }
        if (m_block != nullptr) {
            m_part->ReleaseVolumeRWBlock();
        }
    }
    // 0, or the partition's error when no block can be had.
    uint32_t Take(CPartition* part, bool write) {
        m_part = part;
        m_block = write ? part->GetVolumeRWBlock(0, 1) : part->GetVolumeRWBlock(1, 0);
        if (m_block == nullptr) {
            const uint32_t e = part->GetLastError();
            return e != 0 ? e : api::kEngPartNotValid;
        }
        if (VOZDOpenVolume(m_block, &m_mounted) != api::kOk) {
            m_mounted = nullptr;
        }
        return 0;
    }
    api::IDeviceRWBlock* Block() const { return m_block; }

private:
    CPartition* m_part = nullptr;
    api::IDeviceRWBlock* m_block = nullptr;
    VOZD::CVOZD* m_mounted = nullptr;
};

// The object a reference names, or none when the reference is empty (no
// handle, no identifier kind). A reference that names something missing
// gives the lookup's error.
template <class T>
uint32_t Named(CStubMan* man, const void* record, size_t handleAt, size_t idAt, T** out) {
    *out = nullptr;
    const uint64_t handle = Load<uint64_t>(record, handleAt);
    const auto id = Load<ObjID_tag>(record, idAt);
    if (handle == 0 && id.kind == 0) {
        return 0;
    }
    uint32_t e = 0;
    *out = GetStubObj<T>(man, handle, &id, &e, 0, nullptr);
    return *out != nullptr ? 0 : (e != 0 ? e : T::kNotValid);
}

// The disk a bare handle names (these records carry no identifier for it).
CDisk* DiskByHandle(CStubMan* man, uint64_t handle) {
    uint32_t e = 0;
    return handle != 0 ? GetStubObj<CDisk>(man, handle, nullptr, &e, 0, nullptr) : nullptr;
}

std::string FolderFile(const void* record, const char* name) {
    const char* folder = static_cast<const char*>(record) + kOffFolder;
    std::string path(folder, strnlen(folder, kFolderSize));
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path + name;
}

// The install act's own disk rule over the services' one: a plain MBR disk
// with a track of 63 sectors and its first partition from sector 63.
uint32_t CheckInstallDisk(CDisk* disk) {
    if (disk->IsDynamic() || disk->DiskType != kDiskMbr || disk->DiskRetained != 0) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    CPartition* first = disk->GetFirstNotFreePartition();
    if (disk->GetLogicalGeometry().sectorsPerTrack < kLeastSectorsPerTrack || first == nullptr ||
        first->GetStart() < kLowestFirstStart) {
        return ORV_ERROR(kBootManNoSpace);
    }
    return BootManCheckDisk(disk);
}

// The options block after the install: start selection, the stamp and the
// loader's sector.
uint32_t SetInstallOptions(CDisk* disk, bool bootPartition, bool useAlt, bool loaderOne) {
    const uint32_t size = disk->GetSectorSize();
    const uint32_t count = (kBootManAreaBytes + size - 1) / size;
    std::vector<uint8_t> block(size_t(count) * size, 0);
    if (uint32_t r =
            disk->DiskReadWrite(true, kBootManOptionsSector, count, block.data(), nullptr, false);
        r != 0) {
        return ORV_ERROR(r);
    }
    uint8_t* b = block.data();
    if (base::LoadLe32(b) != kBootManOptionsMagic) {
        return ORV_ERROR(kBootManMissing);
    }
    base::StoreLe16(b + 11, bootPartition ? kSelectBootPartition : (useAlt ? 0 : 0xFFFF));
    base::StoreLe16(b + 13, 0xFFFE);
    base::StoreLe32(b + 15, base::LoadLe32(b + 4) & 0x7FFFFFF);
    base::StoreLe32(b + 19, loaderOne ? 1 : BootManLoaderSector(disk));
    if (uint32_t r =
            disk->DiskReadWrite(false, kBootManOptionsSector, count, block.data(), nullptr, false);
        r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}

// The boot partition's marker file, hidden and system, in its root.
uint32_t MarkBootPartition(CPartition* part) {
    ActVolume volume;
    std::unique_ptr<CNAFile> file;
    std::string path = "/VrdJBoot";
    if (part->IsVozdRequired(0, 1)) {
        if (uint32_t r = volume.Take(part, true); r != 0) {
            return r;
        }
        file.reset(CreateVozdFile(volume.Block()));
    } else {
        char mount[1024] = {};
        if (!part->GetMountPathByPart(mount, 2)) {
            return ORV_ERROR(api::kEngWrite);
        }
        path = std::string(mount) + path;
        file.reset(CreateArcFile());
    }
    if (file == nullptr || file->OpenCreateFile(path.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        return ORV_ERROR(api::kEngWrite);
    }
    file->CloseFile();
    file->SetFileAttributes(path.c_str(), kAttrHiddenSystem);
    return 0;
}

// A logical boot partition's boot sector names its own start as its
// hidden sectors.
uint32_t SetHiddenSectors(CDisk* disk, CPartition* part) {
    std::vector<uint8_t> sector(disk->GetSectorSize(), 0);
    if (uint32_t r = disk->DiskReadWrite(true, part->GetStart(), 1, sector.data(), nullptr, false);
        r != 0) {
        return ORV_ERROR(r);
    }
    base::StoreLe32(sector.data() + 28, uint32_t(part->GetStart()));
    if (uint32_t r = disk->DiskReadWrite(false, part->GetStart(), 1, sector.data(), nullptr, false);
        r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}

}  // namespace

// Act 770.
uint32_t CStubMan::BM_Act_InstallBM(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(I)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* filesPart = nullptr;
    if (uint32_t r = Named(this, record, kOffFilesHandle, kOffFilesId, &filesPart); r != 0) {
        return r;
    }
    ActVolume files;
    if (filesPart != nullptr) {
        // The folder lies on that volume: never read it from the host.
        if (uint32_t r = files.Take(filesPart, false); r != 0) {
            return r;
        }
    }
    CPartition* bootPart = nullptr;
    if (uint32_t r = Named(this, record, I::kOffTarget, I::kOffTarget + 8, &bootPart); r != 0) {
        return r;
    }
    if (bootPart != nullptr && !bootPart->IsFormatted()) {
        // The model reads the file systems of primary entries only.
        bootPart->InitFileSystemData();
    }
    if (bootPart != nullptr && !(bootPart->IsFAT() || bootPart->IsNTFS() || bootPart->IsExtFS())) {
        return ORV_ERROR(api::kEngPartNotValid);
    }
    CDisk* disk = nullptr;
    if (const uint64_t handle = Load<uint64_t>(record, I::kOffTargetDisk); handle != 0) {
        disk = DiskByHandle(this, handle);
    }
    if (disk == nullptr && bootPart != nullptr) {
        disk = bootPart->GetDisk();
    }
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (uint32_t r = CheckInstallDisk(disk); r != 0) {
        return r;
    }
    if (!WritesOn()) {
        return 0;
    }
    const bool useAlt = Load<uint32_t>(record, I::kOffUseAltPrms) != 0;
    const auto alt = Load<__BOOTMAN_ALT_PARAMS>(record, I::kOffAltParams);
    const uint16_t flags = Load<uint16_t>(record, I::kOffFlags);
    const std::string mbrCom = FolderFile(record, "mbr.com");
    const std::string bootCom = FolderFile(record, "boot.com");
    uint32_t r = InstallMbrCom(files.Block(), mbrCom.c_str(), disk, 1, flags);
    if (r == kBootManExists) {
        r = 0;
    }
    if (r == 0) {
        r = InstallBootCom(files.Block(), bootCom.c_str(), disk, useAlt ? &alt : nullptr);
    }
    if (r == 0) {
        r = InitBootMan(disk);
    }
    if (r == 0) {
        r = SetInstallOptions(disk, bootPart != nullptr, useAlt,
                              Load<uint32_t>(record, I::kOffMoreFlags) != 0);
    }
    if (r == 0 && bootPart != nullptr) {
        // The boot partition's marker is to be the computer's only one.
        VSR_KillVSROnAllParts(GetComputer(), false, true, false);
        r = MarkBootPartition(bootPart);
        if (r == 0 && !bootPart->IsPrimary()) {
            r = SetHiddenSectors(disk, bootPart);
        }
    }
    return r;
}

// Act 771.
uint32_t CStubMan::BM_Act_UnInstallBM(void* record, size_t length) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(I)); r != 0) {
        return r;
    }
    const uint64_t handle = Load<uint64_t>(record, I::kOffTargetDisk);
    CDisk* disk = DiskByHandle(this, handle);
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return WritesOn() ? UnInstallBootMan(disk) : 0;
}

// Acts 772 (read) and 773 (write).
uint32_t CStubMan::BM_Act_BMOptions(void* record, size_t length, int set) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(__BOOTMANAGER_OPTIONS)); r != 0) {
        return r;
    }
    CDisk* disk = nullptr;
    const auto id = Load<ObjID_tag>(record, 8);
    if (uint32_t r = GetStubObj<CDisk>(this, Load<uint64_t>(record, 0), &id, &disk, 0, nullptr);
        r != 0 || disk == nullptr) {
        return r != 0 ? r : CDisk::kNotValid;
    }
    auto options = Load<__BOOTMANAGER_OPTIONS>(record, 0);
    if (set != 0) {
        return WritesOn() ? SetBootManOptions(disk, &options) : 0;
    }
    const uint32_t r = GetBootManOptions(disk, &options);
    if (r == 0) {
        // The disk reference stays the caller's.
        std::memcpy(static_cast<uint8_t*>(record) + sizeof(_OBJ_REF),
                    reinterpret_cast<const uint8_t*>(&options) + sizeof(_OBJ_REF),
                    sizeof options - sizeof(_OBJ_REF));
    }
    return r;
}
