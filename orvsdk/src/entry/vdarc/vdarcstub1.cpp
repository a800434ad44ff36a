// The virtual-drive archive acts: the table of the range and the full
// backup of disks into new virtual drives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcstub1_backup.h"
#include "entry/vdarc/vdarcstub1_backup_place.h"
#include "entry/vdarc/vdarcsuppop_export.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/vdarc/vdarccore_backup.h"
#include "stub1/vdarc/vdarccore_copy.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

uint32_t CStubMan::ActVDCodes(int32_t code, void* record, size_t length, _STUBACTION* pending) {
    switch (code) {
        // This route passes no log, so VD_Backup opens and closes one itself. It asks for an index
        // file but not for a row in the archive database, and gives no templates, so the drive
        // names are generated.
        case 833:
            return VD_Backup(record, length, pending, nullptr, nullptr, nullptr, nullptr, nullptr,
                             false, true, true, false, false, false, false, nullptr, nullptr);
        case 834:
            return VD_BackupIncrement(record, length, pending, nullptr, nullptr, nullptr,
                                      0xFFFFFFFFu, nullptr, false, true, nullptr, false);
        case 835:
            return VD_Restore(record, length, pending);
        case 836:
            return VD_BackupHv(record, length, pending);
        case 837:
            return VD_BackupHvIncrement(record, length, pending);
        case 838:
            return VD_RestoreHv(record, length, pending);
        case 839:
            return VD_BackupVss(record, length, pending);
        case 840:
            return VD_BackupJdb(record, length, pending);
        case 848:
            return VD_QueryHvMachines(record, length, 1);
        case 849:
            return VD_QueryHvMachineSnapshots(record, length);
        case 850:
            return VD_RestoreGetChangedDisksNumber(record, length);
        case 851:
            return VD_RestoreGetChangedPartsNumber(record, length);
        case 852:
            return VD_GetArcInfo(record, length);
        case 853:
            return VD_GetArcDiskInfo(record, length);
        case 854:
            return VD_GetArcPartInfo(record, length);
        case 855:
            return VD_QueryArcVolumeParts(record, length);
        case 856:
            return VD_QueryArcPartDependences(record, length);
        // Two codes share one handler here, and the last argument tells them apart: 857 passes 1
        // and 858 passes 0. Codes 865 and 866 are paired in the same way.
        case 857:
        case 858:
            return VD_DeleteMergeArc(record, length, code == 857 ? 1 : 0);
        case 859:
            return VD_PinArc(record, length);
        case 860:
            return VD_ChangeArcLabel(record, length);
        case 861:
            return VD_AddArcToArchiveDB(record, length);
        case 862:
            return VD_DeleteArcFromArchiveDB(record, length);
        case 863:
            return VD_CheckArcIntegrity(record, length);
        case 864:
            return VD_GetArcTree(record, length);
        case 865:
        case 866:
            return VD_GetArcVolumeRWBlock(record, length, code == 865 ? 1 : 0, 1);
        case 867:
            return VD_GetArcItemSourceObject(record, length);
        case 868:
            return VD_CreateArcIndex(record, length);
        case 869:
            return VD_ExportArc(record, length, nullptr, nullptr);
        case 870:
            return VD_CreateArcBootTest(record, length);
        case 871:
            return VD_MountArcPart(record, length);
        case 872:
            return VD_ConvertArcToVM(record, length);
        default:
            return api::kEngBadOpCode;
    }
}

namespace {

using Req = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
using vdbackup::Get32;
using vdbackup::Get64;
using vdbackup::Put32;
using vdbackup::Put64;

// Bits of the 16-bit option word in the request. The two lowest bits, 0x3, are not flags of this
// set but a policy value that is passed to the copy. The wait and command bits are negative: a
// clear bit means the command runs and is waited for.
constexpr uint16_t kOptPin = 0x8;
constexpr uint16_t kOptMetadataOnly = 0x10;
constexpr uint16_t kOptNoWaitStart = 0x100;
constexpr uint16_t kOptNoWaitEnd = 0x200;
constexpr uint16_t kOptNoStart = 0x400;
constexpr uint16_t kOptNoEnd = 0x800;
// Offsets inside _VIRTUAL_DRIVE_BASIC_INFO.
constexpr size_t kBasicVmdkAdapter = 32;
constexpr size_t kBasicVmdkSubtype = 36;
constexpr size_t kBasicVhdxFlag = 56;
constexpr size_t kBasicVhdxSectorSize = 60;
constexpr size_t kBasicVhdxParam = 64;
constexpr size_t kBasicSplitSize = 104;
constexpr size_t kBasicSectorSize = 112;
constexpr size_t kBasicImageOptions = 120;
constexpr size_t kBasicCompression = 124;
constexpr size_t kBasicCompressionLevel = 128;
constexpr size_t kBasicEncryption = 132;
constexpr size_t kBasicPassword = 136;
// 64 MiB, the smallest split size a drive is created with; a smaller request, zero included, is
// raised to it.
constexpr uint64_t kMinSplitSize = 0x4000000;
// In the disk information record: the drive's own basic information.
constexpr size_t kDiskInfoVhdxParam = _DISK_INFO::kOffVirtualDescription + kBasicVhdxParam;

std::string CommandAt(const uint8_t* p, size_t at) {
    return vdbackup::Text(p, at, Req::kCmdSize);
}

// The container fields of one new drive from the request and its source
// disk; 0x10060 for a container the drives cannot have.
uint32_t FillContainer(uint8_t* record, uint8_t* basic, CDisk* disk, uint32_t type,
                       const vdbackup::Secret& password) {
    // The basic information sits at the start of the request's drive part, so the same kBasic
    // offsets serve for reading the request and for writing the new drive.
    const uint8_t* req = record + Req::kOffDriveInfo;
    Put32(basic, 0, type);
    Put32(basic, 4, Get32(req, 4));
    switch (type) {
        case VD_ArcSupp::kContainerVmdk:
            Put32(basic, kBasicVmdkAdapter, Get32(req, kBasicVmdkAdapter));
            Put32(basic, kBasicVmdkSubtype, Get32(req, kBasicVmdkSubtype));
            return 0;
        case VD_ArcSupp::kContainerVhd:
            return 0;
        case VD_ArcSupp::kContainerVvhd: {
            // The request's own split size is left alone; only the new drive gets the raised
            // value.
            Put64(basic, kBasicSplitSize, std::max(Get64(req, kBasicSplitSize), kMinSplitSize));
            Put32(basic, kBasicSectorSize, disk->GetSectorSize());
            Put32(basic, kBasicImageOptions, 1);
            const uint32_t choice = Get32(req, kBasicCompression);
            // The request counts compression the other way round from the drive: 1 becomes 3, 2
            // stays 2 and 3 becomes 1. Any other value leaves both compression fields as they
            // were.
            if (choice >= 1 && choice <= 3) {
                Put32(basic, kBasicCompression, 4 - choice);
                Put32(basic, kBasicCompressionLevel, 2);
            }
            if (!password.Empty()) {
                // Encryption is set only when there is a password. Methods 2 to 4 are kept and any
                // other value becomes 1, so a request with 0 or 7 gives method 1.
                uint32_t method = Get32(req, kBasicEncryption);
                if (method < 2 || method > 4) {
                    method = 1;
                    // Written back because the same request is later handed to the code that
                    // builds the archive's description, which then sees the method the drives
                    // really use. It is also why the record is not const.
                    Put32(record + Req::kOffDriveInfo, kBasicEncryption, method);
                }
                Put32(basic, kBasicEncryption, method);
                // At most 256 bytes are copied, which leaves the last byte of the 257-byte field
                // as it was. BackupToDrives clears all 257 once the drive request has been used.
                std::memcpy(basic + kBasicPassword, password.Get().c_str(),
                            std::min<size_t>(password.Get().size(), 256));
            }
            return 0;
        }
        case VD_ArcSupp::kContainerVhdx: {
            Put32(basic, kBasicVhdxFlag, 1);
            Put32(basic, kBasicVhdxSectorSize, disk->GetSectorSize());
            auto info = std::make_unique<_DISK_INFO>();
            // The parameter is taken over only if the source disk is itself a VHDX drive. For
            // another kind of source, or when its information cannot be read, the field is left
            // unset and the backup goes on.
            if (disk->GetInfo(info.get()) == 0 &&
                info->u32(_DISK_INFO::kOffVirtualDescription) == VD_ArcSupp::kContainerVhdx) {
                Put32(basic, kBasicVhdxParam, info->u32(kDiskInfoVhdxParam));
            }
            return 0;
        }
        default:
            return ORV_ERROR(api::kEngBadParam);
    }
}

std::string FileNameOf(const std::string& path) {
    // Both separators count, because the path may come from a caller with Windows habits:
    // "C:\x\d.vhdx" gives "d.vhdx". A path that ends in a separator gives an empty name.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SetPath(_STUB_FILE_INFO* file, const std::string& path) {
    // A path as long as the field is refused too, since it would leave no room for the terminator.
    // On refusal the old path is untouched.
    if (path.size() >= sizeof file->path) {
        return false;
    }
    std::memset(file->path, 0, sizeof file->path);
    std::memcpy(file->path, path.c_str(), path.size());
    return true;
}

// The lock of the archive a backup replaces, held until the new one
// stands: a restore or merge of the old one cannot run meanwhile.
class ReplacedLock {
public:
    ReplacedLock() = default;
    ReplacedLock(const ReplacedLock&) = delete;
    ReplacedLock& operator=(const ReplacedLock&) = delete;
    ~ReplacedLock() { Release(); }
    // May be called more than once: the flag makes the second call do nothing. The backup relies
    // on this, as the lock is given up through the callback passed to the commit and the
    // destructor runs afterwards in any case.
    void Release() {
        if (m_held) {
            unsigned error = 0;
            VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&m_key, m_index.c_str(), nullptr,
                                                                  false, false, &error);
            m_held = false;
        }
    }
    uint32_t Take(CModelRoot* manager, const _STUB_FILE_INFO* indexFile, CLogFile* log) {
        VD_Arc::VDArc* old = nullptr;
        if (VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &old, indexFile, false, nullptr) != 0 ||
            old == nullptr) {
            return 0;  // no readable archive there: nobody can be using it
        }
        // The key is copied out before the archive object is freed, because both taking and
        // releasing the lock need it later.
        m_key = old->self.guid;
        VD_Arc::VD_Arc_FreeVDArc(old);
        // A pinned archive is kept: the backup is refused before it writes.
        PtrsList<VD_Arc::VDArcRef> refs;
        if (VD_Arc::VD_Arc_ReadVDArcRefs(manager, indexFile, &refs, nullptr) == 0) {
            for (size_t i = 0; i < refs.GetCount(); ++i) {
                // A pin counts only on an entry that is not marked deleted. One such entry is
                // enough to refuse the backup, and that happens before the lock is taken, so there
                // is nothing to undo.
                if ((refs.Get(i)->flags & VD_Arc::kVDRefPinned) != 0 &&
                    (refs.Get(i)->flags & VD_Arc::kVDRefDeleted) == 0) {
                    const uint32_t r = ORV_ERROR(api::kEngVDArcPinned);
                    VD_LOG_FAILED(log, r, "Replace pinned archive '%s'",
                                  VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(indexFile->path).c_str());
                    return r;
                }
            }
        }
        // The index path is kept as a copy because Release must name the same lock after the
        // caller's structure may be gone.
        m_index.assign(indexFile->path, strnlen(indexFile->path, sizeof indexFile->path));
        unsigned error = 0;
        m_held = VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&m_key, m_index.c_str(), log,
                                                                       true, false, &error);
        if (!m_held && error != 0) {
            return error;
        }
        return 0;
    }

private:
    VD_Arc::_VDGuid m_key = 0;
    std::string m_index;
    bool m_held = false;
};

uint32_t BackupToDrives(CStubMan* man, uint8_t* p, size_t length, uint32_t r, bool physical,
                        const std::string& name, const std::string& folder,
                        const _STUB_FILE_INFO& indexFile, uint32_t type,
                        const vdbackup::Secret& password, VD_ArcSupp::SelectList& selection,
                        PtrsList<_VIRTUAL_DRIVE_INFO>* templates, bool addToArchiveDb,
                        bool excludeArchivePaths, bool writeIndex, bool flag4, bool flag5,
                        bool hyperV, bool flag7, PtrsList<_VIRTUAL_DRIVE_BASIC_INFO>* basicInfos,
                        const void* archiveKey, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut,
                        CLogFile* log) {
    // The request is a byte buffer, so the 16-bit word is copied out instead of being read through
    // a cast pointer.
    uint16_t options = 0;
    std::memcpy(&options, p + Req::kOffBackupOptions, 2);
    CDisk** list = nullptr;
    uint32_t count = 0;
    // An error from the caller's earlier steps comes in through r. The checks below then skip
    // themselves, count stays 0 and the function returns that error before anything is prepared.
    if (r == 0) {
        count = VD_ArcSupp::VD_ArcSupp_GetPartSelectDisksList(&selection, 0, &list, nullptr);
        VD_ArcSuppOp::VD_ArcSuppOp_LogDisksTotal(log, 833, count, physical, __FILE__, __LINE__);
        if (count == 0) {
            r = ORV_ERROR(kBioErrInternal);
        }
    }
    // Takes over the array only; the disks in it are not freed here. The vector beside it is a
    // working copy of the same pointers, in the order that drives, paths and descriptions follow
    // below.
    std::unique_ptr<CDisk*[]> disksOwner(list);
    std::vector<CDisk*> disks(list, list + count);
    // The checks run over all disks before any drive is made, so a disk that cannot take part
    // stops the backup while there is still nothing to clean up.
    for (uint32_t i = 0; r == 0 && i < count; ++i) {
        if (disks[i]->IsActionEnable(2) == 0) {
            r = ORV_ERROR(api::kEngDiskOpUnsupported);
            VD_ArcSuppOp::VD_ArcSuppOp_LogDiskNotSupported(log, disks[i]->GetDiskNumber(), __FILE__,
                                                           __LINE__);
        }
    }
    for (uint32_t i = 0; r == 0 && i < count; ++i) {
        // The size is checked in bytes, sectors times sector size. The unit is the disk's own
        // sector size for a Vvhd container and 512 for the others: a disk with 4096-byte sectors
        // is checked with 4096 in the first case and 512 in the second.
        const uint32_t unit = type == VD_ArcSupp::kContainerVvhd ? disks[i]->GetSectorSize() : 512;
        r = VD_ArcSupp::VD_ArcSupp_CheckContainerLimits(
            type, disks[i]->GetDiskNumber(), nullptr,
            disks[i]->GetSize() * disks[i]->GetSectorSize(), unit, log);
    }
    bool onSelf = false;
    if (r == 0) {
        r = VD_ArcSupp::VD_ArcSupp_CheckBackupToItself(man, &indexFile, &selection,
                                                       VD_ArcSupp::VD_ArcSupp_GetHpOptions(false),
                                                       &onSelf, false);
    }
    // A trial run ends here with the result of the checks. Everything that prepares the folder,
    // locks the old archive or creates drives has to stay below this line.
    if (!physical || r != 0) {
        return r;
    }

    // The archive replaced stays whole, and locked, until the new one is
    // complete beside it.
    ReplacedLock replaced;
    if (uint32_t e = replaced.Take(man, &indexFile, log); e != 0) {
        return e;
    }
    // Taken before the copying starts, so the time recorded in the archive is that of the
    // beginning and not of the end.
    const uint64_t created = CStubMan::GetCurTime();
    vdbackup::ArchivePlace place(folder);
    if (r = place.Prepare(man, log); r != 0) {
        VD_LOG_FAILED(log, r, "Prepare archive folder '%s'",
                      VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(folder.c_str()).c_str());
        return r;
    }
    // Two sets of locations are in use from here on. The work ones say where files are written
    // now; indexFile keeps the final place, which is what the archive's description, its database
    // row and the selector must name.
    _STUB_FILE_INFO workLocation = indexFile;
    _STUB_FILE_INFO workIndex = indexFile;
    if (!SetPath(&workLocation, place.Work()) ||
        !SetPath(&workIndex, place.Work() + "/" + name + ".vfi")) {
        return ORV_ERROR(api::kEngArcNameInvalid);
    }
    std::vector<std::string> paths;
    PtrsList<char> drivePaths;
    // The list borrows its characters from the strings in paths, so it must not free them, and
    // paths has to outlive it.
    drivePaths.SetOwnsItems(false);
    for (uint32_t i = 0; r == 0 && i < count; ++i) {
        std::string path;
        // Templates are matched to disks by position. With two templates and three disks, the
        // third drive gets a generated name.
        _VIRTUAL_DRIVE_INFO* t =
            templates != nullptr && i < templates->GetCount() ? templates->Get(i) : nullptr;
        if (t != nullptr) {
            const std::string given = vdbackup::Text(
                t->raw,
                _VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                _VIRTUAL_DRIVE_LOCATOR::kFilePathSize);
            // Only the file name of the template is used; its folder is dropped, since all drives
            // are made in the work folder. The name is then checked as a Windows file name.
            const std::string file = FileNameOf(given);
            if (!CStubMan::IsWin32ValidFileName(file.c_str(), false)) {
                r = ORV_ERROR(api::kEngNameInvalidChars);
                break;
            }
            path = place.Work() + "/" + file;
        } else {
            // The buffer starts zeroed and at most its size less one is copied, so the path is
            // terminated even if it had to be cut.
            char buf[kStubPathSize] = {};
            std::memcpy(buf, place.Work().c_str(),
                        std::min(place.Work().size(), kStubPathSize - 1));
            if (!VD_ArcSupp::VD_ArcSupp_FormatPath(buf, nullptr, false, false, type, i, 0)) {
                r = ORV_ERROR(api::kEngArcNameInvalid);
                break;
            }
            path = buf;
        }
        uint64_t bytes = vdbackup::DriveBytes(disks[i]);
        // A template can ask for a larger drive but not for one smaller than the source needs:
        // with 100 GiB needed, 80 GiB in the template still gives 100 and 120 gives 120.
        if (t != nullptr) {
            bytes = std::max(bytes, t->u64(_VIRTUAL_DRIVE_INFO::kOffSize));
        }
        // Adjusted last, after the template had its say, so that the final size is the one that
        // has gone through the VHD calculation.
        if (type == VD_ArcSupp::kContainerVhd) {
            bytes = vdbackup::VhdDriveBytes(bytes);
        }
        auto info = std::make_unique<_VIRTUAL_DRIVE_INFO>();
        vdbackup::FillDriveRequest(info.get(), &workLocation, path, bytes);
        r = FillContainer(p, info->raw + _VIRTUAL_DRIVE_INFO::kOffDriveInfo, disks[i], type,
                          password);
        if (r == 0) {
            r = man->CreateVHD(info.get(), false, nullptr, false, false);
        }
        // 257 bytes cover the 256 a password can fill and the one after them. This runs whether or
        // not the drive was created.
        std::memset(info->raw + _VIRTUAL_DRIVE_INFO::kOffDriveInfo + kBasicPassword, 0, 257);
        VD_ArcSuppOp::VD_ArcSuppOp_LogCreateDrive(log, path.c_str(), bytes, i + 1, count, r,
                                                  __FILE__, __LINE__);
        if (r == 0) {
            paths.push_back(path);
            // The template is told the final folder, not the work folder the drive is in at this
            // moment. It is changed as soon as its drive exists, so after a later failure it can
            // name a file that never got there; callers have to look at the result first.
            if (t != nullptr) {
                // The caller learns where the drive went.
                const std::string final = folder + "/" + FileNameOf(path);
                std::memset(t->raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation +
                                _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                            0, _VIRTUAL_DRIVE_LOCATOR::kFilePathSize);
                std::memcpy(t->raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation +
                                _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                            final.c_str(),
                            std::min(final.size(), _VIRTUAL_DRIVE_LOCATOR::kFilePathSize - 1));
            }
        }
    }
    // The pointers are collected only after paths has stopped growing. A push_back can move the
    // strings, and pointers taken inside the loop above could then dangle.
    for (const std::string& path : paths) {
        drivePaths.AddTail(const_cast<char*>(path.c_str()));
    }
    // Sized by the number of disks, so that entry i is the new drive for disks[i]; the copy below
    // takes the two arrays side by side.
    vdbackup::ConnectedDrives connected(man, count);
    if (r == 0) {
        std::vector<uint8_t> request =
            vdbackup::ConnectRequest(&workLocation, paths, password.Get());
        r = VD_ArcSuppOp::VD_ArcSuppOp_ConnectVHDs(
            man, reinterpret_cast<_VIRTUAL_DRIVES_INFO*>(request.data()), connected.Data(), count,
            log, true, true);
        std::memset(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, 0, 257);
    }
    VD_ArcCore::DiskBList diskDescs;
    VD_ArcCore::PartBList partDescs;
    // The descriptions are gathered before the copy because both the copy and the building of the
    // index use them. For Hyper-V sources the flag passed here is turned off.
    for (uint32_t i = 0; r == 0 && i < count; ++i) {
        r = vdbackup::DescribeDisk(disks[i], &selection, &diskDescs, &partDescs, !hyperV, nullptr);
    }
    if (r == 0) {
        // The low two option bits go in as the policy. The work folder is named only if the backup
        // was found to lie on one of its own sources, and the index path only if an index is
        // wanted.
        r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
            man->GetComputer(), log, count, disks.data(), connected.Data(), true, false,
            uint8_t(options & 0x3), p[Req::kOffProcessPriority], (options & kOptMetadataOnly) != 0,
            flag7, excludeArchivePaths, &diskDescs, &partDescs,
            Get64(p, Req::kOffContainerExcludeMasks), Get64(p, Req::kOffContainerExcludeWriters),
            onSelf ? place.Work().c_str() : nullptr, writeIndex ? &workIndex : nullptr, nullptr,
            nullptr, nullptr, nullptr, 0, nullptr, false);
    }
    // The drives are disconnected whether or not the copy worked, and before the index is written
    // and the files are put in place. A disconnect error counts only if nothing failed earlier, so
    // the first cause is what the caller sees.
    if (uint32_t d = connected.Disconnect(); r == 0) {
        r = d;
    }
    VD_Arc::VDArc* arc = nullptr;
    if (r == 0 && writeIndex) {
        // The description is built with the final index path, but the file itself is written to
        // the work path just below. After the commit the two agree.
        r = VD_ArcCore::VD_ArcCoreBackup_CreateVDArc(
            man, &arc, disks.data(), &diskDescs, &partDescs, &drivePaths, basicInfos, &indexFile,
            false, p, length, created, flag4, flag5, hyperV, flag7, log,
            static_cast<const VD_Arc::_VDGuid*>(archiveKey), nullptr, 0);
        if (r == 0) {
            r = VD_Arc::VD_Arc_WriteNewIndexFile(man, arc, &workIndex, (options & kOptPin) != 0,
                                                 false, log);
        }
    }
    if (r == 0) {
        // The commit gets the release of the old archive's lock as a callback and so decides when
        // it is given up. If the backup fails before this point, the destructor releases the lock
        // instead.
        r = place.Commit(man, name + ".vfi", log, [&replaced]() { replaced.Release(); });
    }
    if (r == 0 && writeIndex && addToArchiveDb &&
        !VD_ArcSupp::VD_ArcSupp_ArchiveDB_AddVDArc(man, arc, &indexFile, false,
                                                   (options & kOptPin) != 0, 0)) {
        // The archive stands; its row is missing, and the caller is told.
        r = ORV_ERROR(kVdArcErrNotValidForOp);
        VD_LOG_FAILED(log, r, "Add archive '%s' to the archive database",
                      VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(indexFile.path).c_str());
    }
    // Freed only now because adding the database row still needs the description.
    VD_Arc::VD_Arc_FreeVDArc(arc);
    // The selector is allocated with new and passes to the caller. It is made only on full
    // success, so a failed database row leaves selectorOut untouched although the archive is in
    // place.
    if (r == 0 && selectorOut != nullptr) {
        auto* selector = new _VIRTUAL_DRIVES_ARCHIVE_SELECTOR();
        VD_ArcSupp::VD_ArcSupp_CreateArcSelector(
            selector, &indexFile, password.Empty() ? nullptr : password.Get().c_str(), nullptr,
            nullptr, nullptr);
        *selectorOut = selector;
    }
    return r;
}

}  // namespace

uint32_t CStubMan::VD_Backup(void* record, size_t length, _STUBACTION* pending,
                             _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut, const char* jobName,
                             const void* archiveKey, CLogFile* log,
                             PtrsList<_VIRTUAL_DRIVE_INFO>* templates, bool addToArchiveDb,
                             bool excludeArchivePaths, bool writeIndex, bool flag4, bool flag5,
                             bool hyperV, bool flag7, const uint8_t* machineGuid,
                             PtrsList<_VIRTUAL_DRIVE_BASIC_INFO>* basicInfos) {
    (void)jobName;  // no job database here: no job history to update
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The record may be longer than the fixed part. The full length is passed on to the selection
    // and to the archive's description, so it must not be cut to the size of the structure.
    if (length < sizeof(Req)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* p = static_cast<uint8_t*>(record);
    PrepareStubActForCommit(pending);
    // False means a trial run: the checks and the selection are carried out, but the commands are
    // not run and no drives are created.
    const bool physical = CBaseObj::m_writeEnable != 0;
    uint16_t options = 0;
    std::memcpy(&options, p + Req::kOffBackupOptions, 2);
    const bool optical = (options & kBackupOptionBurn) != 0;
    const uint8_t rawPolicy = uint8_t(options & 0x3);
    const bool pinned = (options & kOptPin) != 0;
    uint32_t r = 0;
    uint32_t type = 0;
    std::string name;
    std::string folder;
    _STUB_FILE_INFO indexFile{};
    vdbackup::Secret password;
    // A burn to optical media uses none of these fields. Name, type and folder stay empty and the
    // index location stays zeroed, which is also what the log header then shows.
    if (!optical) {
        char text[Req::kArchiveNameSize + 1] = {};
        std::memcpy(text, p + Req::kOffArchiveName, Req::kArchiveNameSize);
        // The buffer is one byte longer than the field, so a name that fills it is still
        // terminated. A trimmed name goes back into the request, since the request is used again
        // for the archive: "Daily  " is stored as "Daily".
        if (CutStrEndSpaces(text)) {
            std::memset(p + Req::kOffArchiveName, 0, Req::kArchiveNameSize);
            std::memcpy(p + Req::kOffArchiveName, text, std::strlen(text));
        }
        // Faults in the name return at once, before a log is opened or a command is run. From the
        // type check on, errors are kept in r instead, so that they reach the log and the end
        // command.
        if (text[0] == '\0') {
            return api::kEngBadParam;
        }
        if (!IsWin32ValidFileName(text, false)) {
            return ORV_ERROR(api::kEngNameInvalidChars);
        }
        if (hyperV && machineGuid == nullptr) {
            return api::kEngBadParam;
        }
        name = text;
        type = Get32(p, Req::kOffDriveInfo);
        r = VD_ArcSupp::VD_ArcSupp_CheckVendor(&type, true);
        if (r == 0) {
            // The check takes the type by pointer and may change it, so the request is brought
            // into line with the value used from here on.
            Put32(p, Req::kOffDriveInfo, type);
            std::memcpy(&indexFile, p + Req::kOffTarget, sizeof indexFile);
            // The folder stays addressed by the host's own path: the new
            // archive is put in place by host file calls.
            SFI_CheckPath(&indexFile, false);
            char folderPath[kStubPathSize];
            // Copied before the first FormatPath call overwrites indexFile.path. Both calls must
            // start from the same target folder: one turns it into the path of the index file, the
            // other into the archive's folder.
            std::memcpy(folderPath, indexFile.path, sizeof folderPath);
            if (!VD_ArcSupp::VD_ArcSupp_FormatPath(indexFile.path, text, false, false, 0, 0, 0) ||
                !VD_ArcSupp::VD_ArcSupp_FormatPath(folderPath, text, true, false, 0, 0, 0)) {
                r = ORV_ERROR(api::kEngArcNameInvalid);
            } else if (indexFile.isVozdPath != 0) {
                // The new archive is made aside and swapped in by the host's
                // own file calls.
                r = ORV_ERROR(api::kEngNotImplemented);
            } else {
                folder = folderPath;
                // Passed by pointer, as the target check may adjust it. The value goes back into
                // the request only on success, and FillContainer reads it from there.
                uint64_t split = Get64(p, Req::kOffDriveInfo + kBasicSplitSize);
                r = VD_ArcSupp::VD_ArcSupp_CheckContainerTarget(this, &indexFile, type, &split);
                if (r == 0) {
                    Put64(p, Req::kOffDriveInfo + kBasicSplitSize, split);
                }
            }
        }
        password.Set(p + Req::kOffDriveInfo + kBasicPassword, 256);
    }

    CLogFile* own = nullptr;
    const char* task = VD_ArcSuppOp::VD_ArcSuppOp_TaskName(833, false);
    // A log passed in belongs to the caller and gets no header here. Only a log opened by this
    // function is closed at the end, which is why it is remembered separately.
    if (log == nullptr) {
        own = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog(task, r);
        log = own;
        if (own != nullptr) {
            VD_ArcSuppOp::BackupLogHeader h;
            h.physical = physical;
            h.indexPath = indexFile.path;
            h.optical = optical;
            h.containerType = type;
            h.rawPolicy = rawPolicy;
            h.pinned = pinned;
            VD_ArcSuppOp::VD_ArcSuppOp_LogBackupHeader(own, h);
        }
    }
    const std::string startCommand = CommandAt(p, Req::kOffStartedCmdBefore);
    // Runs before the selection is made, so what the command changes on the system is already
    // there when the disks are looked at. It does not depend on r: the command runs even if a
    // check above has failed.
    if (physical && (options & kOptNoStart) == 0 && !startCommand.empty()) {
        VD_ArcSuppOp::VD_ArcSuppOp_ExecuteBackupCmd(startCommand.c_str(),
                                                    (options & kOptNoWaitStart) == 0, true, 0);
    }

    VD_ArcSupp::SelectList selection;
    if (r == 0) {
        r = VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
            this, static_cast<const Req*>(record), length, &selection, false, false, false, log);
    }
    if (r == 0) {
        const uint32_t parts = uint32_t(selection.GetCount());
        VD_ArcSuppOp::VD_ArcSuppOp_LogPartsTotal(log, 833, parts, __FILE__, __LINE__);
        // An empty selection is an error, so a request that matches nothing does not end as a
        // successful backup of nothing.
        if (parts == 0) {
            r = ORV_ERROR(api::kEngNothingPassed);
        }
    }
    const uint64_t excludeMasks = Get64(p, Req::kOffContainerExcludeMasks);
    if (optical) {
        if (r == 0) {
            r = VD_ArcSuppOp::VD_ArcSuppOp_Burn(this, nullptr, static_cast<Req*>(record), nullptr,
                                                &selection, excludeMasks, log);
        }
    } else {
        // Called even when r already holds an error; it then hands the same error back without
        // touching a disk. Burning is guarded by its own test instead.
        r = BackupToDrives(this, p, length, r, physical, name, folder, indexFile, type, password,
                           selection, templates, addToArchiveDb, excludeArchivePaths, writeIndex,
                           flag4, flag5, hyperV, flag7, basicInfos, archiveKey, selectorOut, log);
    }

    const std::string endCommand = CommandAt(p, Req::kOffStartedCmdAfter);
    // The end command also runs after a failure and is given the result, so it can react to it.
    // Only an aborted backup, a trial run, the option bit or an empty command leaves it out.
    if (physical && r != kBioErrAborted && (options & kOptNoEnd) == 0 && !endCommand.empty()) {
        VD_ArcSuppOp::VD_ArcSuppOp_ExecuteBackupCmd(endCommand.c_str(),
                                                    (options & kOptNoWaitEnd) == 0, false, r);
    }
    if (own != nullptr) {
        VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(own, task, r);
    }
    return r;
}

// Hyper-V machines, the system state and the job database are Windows
// sources: this platform has none.
uint32_t CStubMan::VD_BackupHv(void*, size_t, _STUBACTION*) {
    // The same code that ActVDCodes returns for an unknown number, so a caller sees these acts as
    // absent and not as failed. The arguments are not looked at.
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_BackupHvIncrement(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_RestoreHv(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_BackupVss(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_BackupJdb(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}
