#include "vsr_bootcfg.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/na_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "winfix/boot_manager.h"
#include "winfix/vsr_detect.h"
#include "winfix/vsr_files.h"
#include "winfix/vsr_options.h"

using namespace vsr;

namespace {

constexpr uint32_t kNoSuitablePart = 0x11117;
constexpr uint32_t kMarkerNotWritten = api::kEngWrite;
constexpr uint32_t kFileObjectInfoSize = 654;

uint8_t* Bytes(void* record) {
    return static_cast<uint8_t*>(record);
}

CPartition* FindPart(CModelRoot* manager, void* record, size_t handleOff, size_t idOff,
                     uint32_t* error) {
    return GetStubObj<CPartition>(manager, base::LoadLe64(Bytes(record) + handleOff),
                                  reinterpret_cast<const ObjID_tag*>(Bytes(record) + idOff), error,
                                  0, nullptr);
}

// The boot code is read only from a path that names its place: inside a
// volume, or an absolute host path.
bool AbsolutePath(api::IDeviceRWBlock* block, const std::string& path) {
    return !path.empty() &&
           (block != nullptr || path[0] == '/' || CModelRoot::IsWin32LocalPath(path.c_str()));
}

std::string Joined(const std::string& folder, const std::string& rest) {
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
        return folder + rest;
    }
    return folder + "/" + rest;
}

void MissingFile(const char* name) {
    CStub1Teletype(0, 915, "Boot Manager", name);
}

// Where the disk's loader starts for the boot scenario: the first bootable
// partition, and on NTFS the Windows loader file within it.
uint32_t LoaderSector(CDisk* disk) {
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (!p->IsBootable()) {
            continue;
        }
        uint32_t sector = uint32_t(p->GetStart());
        if (p->IsNTFS()) {
            PartFiles files;
            if (files.Open(p, true) == 0) {
                std::unique_ptr<CNAFile> f(NewFile(files.Block()));
                for (const char* name : {"BOOTMGR", "NTLDR"}) {
                    if (f == nullptr || f->OpenCreateFile((files.Root() + name).c_str(),
                                                          kNaOpenExisting, kNaRead, 0) != 0) {
                        continue;
                    }
                    uint8_t info[kFileObjectInfoSize] = {};
                    if (f->GetFileObjInfo(info) == 0) {
                        sector += base::LoadLe32(info);
                    }
                    f->CloseFile();
                    break;
                }
            }
        }
        return sector;
    }
    return 0;
}

uint32_t SetOptionsBlock(CDisk* disk, uint32_t scenario) {
    const uint32_t ss = disk->GetSectorSize();
    const uint32_t n = OptionsSectors(ss);
    std::vector<uint8_t> block(size_t(n) * ss);
    if (uint32_t e = disk->DiskReadWrite(true, kOptionsSector, n, block.data(), nullptr, false);
        e != 0) {
        return e;
    }
    uint8_t* b = block.data();
    if (base::LoadLe32(b) != kOptionsMagic) {
        return kBootManMissing;
    }
    if (scenario == kScenarioBoot) {
        base::StoreLe16(b + kOptSelection, 2);
        base::StoreLe16(b + kOptPrevious, 0xFFFE);
        base::StoreLe32(b + kOptStampCopy, base::LoadLe32(b + kOptStamp) & 0x7FFFFFF);
        base::StoreLe32(b + kOptLoader, LoaderSector(disk));
    } else {
        base::StoreLe16(b + kOptPrevious, base::LoadLe16(b + kOptSelection));
        base::StoreLe16(b + kOptSelection, 1);
    }
    return disk->DiskReadWrite(false, kOptionsSector, n, block.data(), nullptr, false);
}

bool WellFormedSave(api::IDeviceRWBlock* block, const std::string& path, uint32_t ss);
bool HeadersDisguised(CDisk* disk);

// Saves the disk's first sectors under the target before anything of them
// changes; the first copy ever made stays as "oldmbrs.vsr".
uint32_t SaveFirstSectors(api::IDeviceRWBlock* block, const std::string& root, CDisk* disk) {
    const std::string folder = root + kSavedMbrFolder;
    const std::string bin = folder + kSavedMbrName;
    std::unique_ptr<CNAFile> dirs(NewFile(block));
    if (dirs == nullptr) {
        return api::kEngCannotOpen;
    }
    dirs->InternalMakeDir(bin.c_str(), 1);
    const std::string first = folder + kSavedMbrFirstCopy;
    if (FileOpens(block, first) && !WellFormedSave(block, first, disk->GetSectorSize())) {
        dirs->DeleteFile(first.c_str());
    }
    if (!FileOpens(block, first) && !WellFormedSave(block, bin, disk->GetSectorSize())) {
        dirs->DeleteFile(bin.c_str());  // nothing of it is worth keeping
    }
    uint32_t e = 0;
    VSR_CopyFile(block, bin.c_str(), nullptr, block, first.c_str(), nullptr, false, &e, false);
    dirs->DeleteFile(bin.c_str());
    CNAFile* file = NewFile(block);
    if (file == nullptr || file->OpenCreateFile(bin.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        delete file;
        return api::kEngCannotOpen;
    }
    return VSR_StoreRestoreMBRs(file, true, disk, nullptr);
}

bool HeadersDisguised(CDisk* disk) {
    const uint32_t ss = disk->GetSectorSize();
    std::vector<uint8_t> s(ss < 512 ? 512 : ss);
    return disk->DiskReadWrite(true, 1, 1, s.data(), nullptr, false) == 0 &&
           std::memcmp(s.data(), "VRD PART", 8) == 0;
}

// A first copy cut short by an earlier run is no copy: it is replaced.
bool WellFormedSave(api::IDeviceRWBlock* block, const std::string& path, uint32_t ss) {
    std::unique_ptr<CNAFile> f(NewFile(block));
    if (f == nullptr || f->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        return false;
    }
    const uint64_t size = f->GetFileSize();
    f->CloseFile();
    for (uint64_t n : {uint64_t(kSavedSectorsGpt), uint64_t(kSavedSectorsMbr)}) {
        if (size == 4 + n * ss || size == 4 + n * ss + 16) {
            return true;
        }
    }
    return false;
}

struct Source {
    api::IDeviceRWBlock* block;
    std::string path;
};

}  // namespace

uint32_t VSR_InstallConfigBM(CModelRoot* manager, void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kRecordSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    if (uint32_t e = VSR_Check_SrcDst_Common(record, length, manager); e != 0) {
        return e;
    }
    if (uint32_t e = VSR_Check_SrcDst_Install(record, manager); e != 0) {
        return e;
    }
    uint8_t* r = Bytes(record);
    const uint32_t os = OsKind(record);
    const uint32_t scenario = Scenario(record);
    if (os < kOsDos || os > kOsWinPe || scenario < kScenarioReboot || scenario > kScenarioBoot) {
        return api::kEngBadParam;
    }
    CComputer* computer = manager != nullptr ? manager->GetComputer() : nullptr;
    if (!CBaseObj::Valid(computer)) {
        return api::kEngBadComputer;
    }
    const bool writing = CBaseObj::m_writeEnable != 0;
    const std::string folder = Text(record, kOffInstallFolder, kPathSize);

    // The target and its root.
    PartFiles target;
    CPartition* part = nullptr;
    std::string root;
    if (r[kOffTargetIsPart] != 0) {
        uint32_t e = 0;
        part = FindPart(manager, record, kOffTargetHandle, kOffTargetId, &e);
        if (e != 0) {
            return e;
        }
        if (writing) {
            if (e = target.Open(part, false); e != 0) {
                return e;
            }
            root = target.Root();
        } else {
            root = "/";
        }
    } else {
        std::string copy = folder;
        part = copy.empty() ? nullptr : computer->GetPartByPath(copy.data(), 0);
        if (!CPartition::Valid(part) || !AbsolutePath(nullptr, folder)) {
            return api::kEngBadParam;
        }
        if (CModelRoot::IsWin32LocalPath(folder.c_str())) {
            root = folder.substr(0, 2) + "/";
        } else {
            char mount[1024] = {};
            part->GetMountPathByPart(mount, 1);
            root = mount;
        }
    }
    CDisk* disk = part->GetDisk();
    if (!CDisk::Valid(disk)) {
        const uint32_t e = part->GetLastError();
        return e != 0 ? e : kBioErrUnsuitable;
    }
    // The hybrid MBR of the reboot scenario would hide the GPT from the
    // firmware and every other system while it is in place: such a disk
    // (or one an older install already disguised) is refused before
    // anything is written.
    if ((disk->DiskType == kDiskGpt && scenario == kScenarioReboot && os != kOsWinPe) ||
        HeadersDisguised(disk)) {
        return kNoSuitablePart;
    }
    if (uint32_t e = VSR_CheckTargetDiskForVsrInstall(manager, scenario == kScenarioReboot, disk);
        e != 0) {
        return e;
    }
    if (!writing) {
        return 0;
    }
    api::IDeviceRWBlock* block = target.Block();

    // The removal needs the first sectors as they were.
    if (os == kOsWinPe) {
        VSR_KillVSROnAllParts(computer, false, true, true);
    } else if (uint32_t e = SaveFirstSectors(block, root, disk); e != 0) {
        return e;
    }

    // The marks of the installed files.
    PartFiles bmFiles;
    std::unique_ptr<CNAFile> file(NewFile(block));
    if (file == nullptr) {
        return api::kEngCannotOpen;
    }
    if (os == kOsWinPe) {
        CPartition* bmPart = FindPart(manager, record, kOffBmFilesHandle, kOffBmFilesId, nullptr);
        if (bmPart != nullptr) {
            bmFiles.Open(bmPart, true);
        }
        const std::string marker = root + "VrdJBoot";
        bool made = file->OpenCreateFile(marker.c_str(), kNaCreate, kNaReadWrite, 0) == 0;
        if (made) {
            file->CloseFile();
            file->SetFileAttributes(marker.c_str(), kVsrAttrHiddenSystem);
        } else if (bmFiles.IsOpen() || root.empty() || !FileOpens(nullptr, marker)) {
            return kMarkerNotWritten;
        }
    } else {
        for (const std::string& path : {folder, root + "etc", root + "vsr", root + "RI2005"}) {
            file->SetFileAttributes(path.c_str(), kVsrAttrHiddenSystem);
        }
    }
    if (disk->DiskType != kDiskMbr) {
        return 0;  // a GPT disk in the boot scenario keeps its sectors
    }

    // The boot manager's sectors.
    auto source = [&](const char* name) -> Source {
        if (os == kOsWinPe) {
            const std::string bmFolder = Text(record, kOffBmFilesFolder, kBmFilesFolderSize);
            if (bmFiles.IsOpen() && !bmFolder.empty()) {
                const std::string path = Joined(bmFolder, name);
                if (FileOpens(bmFiles.Block(), path)) {
                    return {bmFiles.Block(), path};
                }
            }
            return {block, root + "RI2005/" + name};
        }
        return {block, Joined(folder, std::string("vsr/") + name)};
    };
    const Source mbr = source("mbr.com");
    const Source boot = source("boot.com");
    if (!AbsolutePath(mbr.block, mbr.path) || !AbsolutePath(boot.block, boot.path)) {
        return api::kEngBadParam;
    }
    // Both code files before either goes in: the boot manager's MBR
    // without its program would leave the disk unable to start.
    for (const auto& [file, name] : {std::pair{&mbr, "mbr.com"}, std::pair{&boot, "boot.com"}}) {
        if (!FileOpens(file->block, file->path)) {
            MissingFile(name);
            return api::kEngCannotOpen;
        }
    }
    // The sectors the boot manager takes, as they are, to put back if it
    // cannot be made whole.
    const uint32_t ss = disk->GetSectorSize();
    const uint32_t taken = uint32_t(BootManLastSector(ss) + 1);
    std::vector<uint8_t> before(size_t(taken) * ss);
    if (uint32_t e = disk->DiskReadWrite(true, 0, taken, before.data(), nullptr, false); e != 0) {
        return e;
    }
    const uint32_t signature = disk->GetMbrID();
    uint32_t e = InstallMbrCom(mbr.block, mbr.path.c_str(), disk, 1, 0);
    if (e == kBootManExists) {
        e = 0;
    }
    if (e != 0) {
        MissingFile("mbr.com");
    }
    disk->SetMbrID(signature, 0);
    if (e != 0) {
        return e;
    }
    __BOOTMAN_ALT_PARAMS alt{};
    std::memcpy(&alt, r + kOffAltParams, sizeof alt);
    const bool useAlt = base::LoadLe32(r + kOffUseAltParams) != 0;
    e = InstallBootCom(boot.block, boot.path.c_str(), disk, useAlt ? &alt : nullptr);
    if (e != 0) {
        MissingFile("boot.com");
    } else if (e = InitBootMan(disk); e == 0) {
        e = SetOptionsBlock(disk, scenario);
    }
    if (e != 0) {
        // The disk starts as before rather than into a boot manager that
        // is not whole.
        disk->DiskReadWrite(false, 0, taken, before.data(), nullptr, false);
    }
    return e;
}
