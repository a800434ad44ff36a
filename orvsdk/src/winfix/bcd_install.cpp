// Boot entries for the Windows installations the search finds: each store
// learns the Windows that can start from its disk and forgets the entries
// of partitions gone from a present disk.
#include "winfix/bcd_install.h"

#include <cstring>
#include <string>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "nt_searcher.h"
#include "ntsearch_bootfiles.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/mounted_volume.h"
#include "winfix/vsr_files.h"

namespace {

constexpr int32_t kMsgBcdUpdated = 777;
constexpr uint32_t kBootTypeNtldr = 11;

bool CopyKeeping(api::IDeviceRWBlock* from, const char* fromPath, api::IDeviceRWBlock* to,
                 const std::string& toPath) {
    uint32_t error = 0;
    return Bcd_CopyBootFile(from, fromPath, to, toPath, &error);
}

__ChangeRefItem DestinationOf(CPartition* partition) {
    __ChangeRefItem ref{};
    CDisk* disk = partition->GetDisk();
    if (disk->IsUefiBoot() && !CModelRoot::IsEmptyGUID(disk->GetDiskGptGUID())) {
        ref.dstIsGpt = 1;
        std::memcpy(ref.dstDiskGuid, disk->GetDiskGptGUID(), 16);
        std::memcpy(ref.dstPartGuid, partition->GetVolumeGptGUID(), 16);
    }
    ref.dstMbrId = disk->GetMbrID();
    ref.dstOffset = partition->GetStart() * uint64_t(partition->GetSectorSize());
    return ref;
}

bool Taken(CDisk* disk, CDisk* only) {
    return CDisk::Valid(disk) && (only == nullptr || disk == only) &&
           NTSearcher::DoesDiskAcceptForRegSearch(disk);
}

}  // namespace

bool Bcd_CopyBootFile(api::IDeviceRWBlock* from, const std::string& fromPath,
                      api::IDeviceRWBlock* to, const std::string& toPath, uint32_t* error) {
    *error = 0;
    if (VSR_IsFileExists(to, toPath.c_str(), nullptr, false)) {
        return true;
    }
    const std::string part = toPath + ".new";
    if (!VSR_CopyFile(from, fromPath.c_str(), nullptr, to, part.c_str(), nullptr, true, error,
                      false)) {
        if (*error == 0) {
            *error = api::kEngCannotOpen;
        }
        return false;
    }
    CNAFile* file = to != nullptr ? CreateVozdFile(to) : CreateArcFile();
    const uint32_t renamed = file != nullptr ? file->Rename(part.c_str(), toPath.c_str()) : 1;
    delete file;
    if (renamed != 0) {
        uint32_t ignored = 0;
        VSR_DeleteFile(to, part.c_str(), nullptr, false, &ignored);
        *error = api::kEngWrite;
        return false;
    }
    return true;
}

uint32_t Bcd_BootTypeOf(WINVER_FLAGS flags, bool uefiStoreDisk, BcdBootRule rule) {
    const uint32_t code = flags & kWinVersionMask;
    const bool x64 = (flags & kWin64) != 0;
    if (code < kWinNt4) {
        return 0;
    }
    const bool starts = rule == BcdBootRule::kCorrectObj
                            ? !uefiStoreDisk || (x64 && code >= kWinVista)
                            : code >= kWin8 || !uefiStoreDisk || (code >= kWinVista && x64);
    if (!starts) {
        return 0;
    }
    if (code >= kWinVista && code <= kWin10) {
        return 2 * (code - 6) - ((flags & kWinServer) != 0 ? 0 : 1);
    }
    return kBootTypeNtldr;
}

bool ntldrFixFiles(bool checkOnly, CPartition* partition, CPartition* target) {
    if (!CPartition::Valid(partition)) {
        return false;
    }
    if (!checkOnly && (!CPartition::Valid(target) || target == partition)) {
        return false;
    }
    // Copying is writing: nothing of it in virtual mode.
    if (!checkOnly && CBaseObj::m_writeEnable == 0) {
        return false;
    }
    MountedVolume source(partition, false);
    if (source.MountedBlock() == nullptr) {
        return false;
    }
    if (checkOnly) {
        return VSR_IsFileExists(source.MountedBlock(), "/BOOT.INI", nullptr, false) &&
               VSR_IsFileExists(source.MountedBlock(), "/NTDETECT.COM", nullptr, false);
    }
    if (target->IsVozdRequired(1, 0)) {
        MountedVolume to(target, true);
        if (to.MountedBlock() == nullptr) {
            if (const uint32_t e = target->GetLastError(); e != 0) {
                ORV_ERROR(e);
            }
            return false;
        }
        return CopyKeeping(source.MountedBlock(), "/BOOT.INI", to.MountedBlock(), "/boot.ini") &&
               CopyKeeping(source.MountedBlock(), "/NTDETECT.COM", to.MountedBlock(),
                           "/NTDETECT.COM");
    }
    char mount[1024] = {};
    if (!target->GetMountPathByPart(mount, 1)) {
        return false;
    }
    const std::string prefix = mount;
    return CopyKeeping(source.MountedBlock(), "/BOOT.INI", nullptr, prefix + "boot.ini") &&
           CopyKeeping(source.MountedBlock(), "/NTDETECT.COM", nullptr, prefix + "NTDETECT.COM");
}

int32_t Bcd_Correct_Obj(CComputer* computer, CDisk* disk, CPartition* partition, int addEntries,
                        int deleteInvalid, int) {
    if (computer == nullptr && CDisk::Valid(disk)) {
        computer = disk->GetComputer();
    }
    if (computer == nullptr || CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    NTSearcher searcher(partition == nullptr ? 1 : 0);
    const uint32_t found = CDisk::Valid(disk)
                               ? searcher.SearchForNTs(disk, 0, 0, 0, 1)
                               : searcher.SearchForNTs(computer, 0, nullptr, 0, 0, 0, 0, 0, 1);
    if (found == 0 || (!addEntries && !deleteInvalid)) {
        return 0;
    }
    CDisk* only = CDisk::Valid(disk) ? disk : nullptr;
    int32_t changed = 0;
    for (CBaseObj* o = computer->GetNextObj(nullptr); o != nullptr; o = computer->GetNextObj(o)) {
        auto* storeDisk = static_cast<CDisk*>(o);
        if (!Taken(storeDisk, only)) {
            continue;
        }
        for (CPartition* s = storeDisk->GetFirstNotFreePartitionEx(); s != nullptr;
             s = storeDisk->GetNextNotFreePartitionEx(s)) {
            if ((partition != nullptr && s != partition) || !searcher.HasBcd(s) ||
                searcher.HasBcb(s)) {
                continue;  // a Windows PE store stays as it is
            }
            if (addEntries) {
                for (CBaseObj* wo = computer->GetNextObj(nullptr); wo != nullptr;
                     wo = computer->GetNextObj(wo)) {
                    auto* winDisk = static_cast<CDisk*>(wo);
                    if (!Taken(winDisk, only)) {
                        continue;
                    }
                    for (CPartition* w = winDisk->GetFirstNotFreePartitionEx(); w != nullptr;
                         w = winDisk->GetNextNotFreePartitionEx(w)) {
                        if (!searcher.HasNTRoot(w)) {
                            continue;
                        }
                        const uint32_t type =
                            Bcd_BootTypeOf(CheckContainWindows(w, nullptr), storeDisk->IsUefiBoot(),
                                           BcdBootRule::kCorrectObj);
                        if (type == 0) {
                            continue;
                        }
                        bool copyLoader = false;
                        if (type == kBootTypeNtldr) {
                            // NTLDR reads its files from the partition it
                            // started from, on the disk it booted.
                            if (winDisk != storeDisk) {
                                continue;
                            }
                            if (!ntldrFixFiles(true, s, nullptr)) {
                                if (!ntldrFixFiles(true, w, nullptr)) {
                                    continue;
                                }
                                copyLoader = true;
                            }
                        }
                        __ChangeRefItem ref = DestinationOf(w);
                        if (searcher.Bcd_CorrectForPart(s, &ref, 0, 1, 0, type, 0, 0, 0, 0, 0,
                                                        nullptr) == 0) {
                            continue;
                        }
                        changed = 1;
                        CStub1Teletype(0, kMsgBcdUpdated, storeDisk->GetDiskNumber(),
                                       s->GetPartNumber());
                        if (type == kBootTypeNtldr) {
                            if (copyLoader && !ntldrFixFiles(false, w, s)) {
                                logprintf(
                                    "!!!Warning: Bcd_Correct_Obj: the loader files of Hard Disk "
                                    "%u, Partition %u were not copied.\n",
                                    winDisk->GetDiskNumber(), w->GetPartNumber());
                            }
                            storeDisk->BootIni_CorrectErrors(1);
                        }
                    }
                }
            }
            if (deleteInvalid) {
                void* object =
                    only != nullptr ? static_cast<void*>(only) : static_cast<void*>(computer);
                if (searcher.Bcd_CorrectForPart(s, object, 0, 0, 0, 1, 1, 0, 0, 0, 0, nullptr) !=
                    0) {
                    changed = 1;
                    CStub1Teletype(0, kMsgBcdUpdated, storeDisk->GetDiskNumber(),
                                   s->GetPartNumber());
                }
            }
        }
    }
    return changed;
}

uint32_t Reg_PerformCommand(const char*, uint32_t*, int, int) {
    return 0;
}

uint32_t Reg_ReloadBcdedit() {
    return 0;
}
