// A partition's size change together with its file system, keeping its
// start: the back-ends (the platform's HFS+ control, DiskManagement for
// CoreStorage and APFS, the engine's drivers) and the fixed order of entry
// and file-system changes: a grow enlarges the entry first, a shrink the
// file system first, and a failed file-system step sets the entry back.
#include <algorithm>
#include <cstring>

#include "break_guard.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "engine_services.h"
#include "engine_sink.h"
#include "fdisk/fdisk.h"
#include "macxio/model_restart.h"
#include "orv/acts.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using I = _PARTITION_INFO;

}  // namespace

uint32_t CPartition::Resize(uint64_t newSize, int openProgress, int changeRegistry,
                            int testSurface) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    _MOVE_PARTITION_INFO request{};
    request.moveFlags = kMoveAutoresize | (testSurface == 1 ? kMoveSurfaceTest : 0);
    request.NewStart = GetStart();
    request.NewSize = newSize;
    request.partition.handle = GetHandle();
    return disk->MovePartition(&request, openProgress, changeRegistry, 1, 0);
}

uint32_t CPartition::ResizeCore(uint64_t newSize, IModelRestartSaver* saver, int testSurface,
                                int changeRegistry, int openProgress, int hotResize) {
    if (IsRestartRequiredForDynamic()) {
        return ORV_ERROR(kBioErrRestartNeeded);
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (saver != nullptr && hotResize == 2) {
        errprintf(__FILE__, __LINE__, api::kEngBadParam,
                  "Cannot use hot resize, while restart saver is using.\n");
        return api::kEngBadParam;
    }
    newSize = std::min(newSize, GetMaxFSSize(false));
    newSize = std::max(newSize, GetMinSize(nullptr, 0));
    // NTFS keeps its backup boot sector in the partition's last sector.
    const uint64_t fsTarget = IsNTFS() ? newSize - 1 : newSize;
    if (GetFSSize() == fsTarget && GetSize() == newSize) {
        return 0;
    }
    const uint64_t oldStart = GetStart();
    const uint64_t oldSize = GetSize();

    bool byDm = false;
    bool byApfs = false;
    bool byApple = false;
    bool byIoctl = false;
    bool byVdsOn = false;
    bool byVdsOff = false;
    if (saver == nullptr && hotResize != 0) {
        byDm = IsResizeAvailableByAppleDiskManagment(newSize);
        byApfs = IsResizeAvailableByAPFS(newSize);
        byApple = IsResizeAvailableByAppleIOCTL(newSize);
        byIoctl = IsResizeAvailableByIOCTL(newSize);
        byVdsOn = IsResizeAvailableByVDS(newSize, true);
        byVdsOff = IsResizeAvailableByVDS(newSize, false);
    }
    const bool platform = byDm || byApfs || byApple || byIoctl || byVdsOn || byVdsOff;
    bool byVozd = false;
    if (hotResize == 2) {
        if (!platform) {
            logprintf("Hot resize operation is not available.\n");
            return api::kEngBadOpCode;
        }
    } else {
        byVozd = IsResizeAvailableByVOZD(newSize);
        if (!platform && !byVozd) {
            errprintf(__FILE__, __LINE__, api::kEngBadOpCode, "Resize operation is not available.");
            return api::kEngBadOpCode;
        }
    }

    bool done = false;
    uint32_t r = 0;
    if (byApple) {
        r = ResizeByAppleIOCTL(newSize, openProgress, &done);
    }
    if (!done && byDm) {
        r = ResizeByAppleDiskManagment(newSize);
        done = r == 0;
    }
    if (!done && byApfs) {
        r = ResizeByAPFS(newSize, openProgress);
        done = r == 0;
    }
    if (!done && byIoctl) {
        r = ResizeByIOCTL(newSize, &done);
    }
    if (!done && byVdsOn) {
        r = ResizeByVDS(newSize, true, &done);
    }
    if (!done && byVdsOff) {
        r = ResizeByVDS(newSize, false, &done);
    }
    if (!done && byVozd) {
        r = ResizeByVOZD(newSize, fsTarget, saver, testSurface, openProgress);
        done = r == 0;
    }
    if (!done) {
        // A back-end that did nothing has not resized anything.
        if (r == 0) {
            r = api::kEngBadOpCode;
        }
        errprintf(__FILE__, __LINE__, r, "Failed to resize partition with any method.\n");
        return r;
    }
    CorrectWindowsAfterMoveResize(oldStart, oldSize, changeRegistry);
    return 0;
}

uint32_t CPartition::ResizeByVDS(uint64_t, bool, bool* done) {
    if (done != nullptr) {
        *done = false;
    }
    return api::kEngBadOpCode;
}

uint32_t CPartition::ResizeByIOCTL(uint64_t, bool* done) {
    if (done != nullptr) {
        *done = false;
    }
    return api::kEngBadOpCode;
}

void CPartition::RecordNewFsSize(uint64_t entrySize, uint64_t fsSize, uint64_t oldSize) {
    m_info.set_u64(I::kOffFsSize, fsSize);
    if (m_info.u64(I::kOffMaxSize) < oldSize) {
        m_info.set_u64(I::kOffMaxSize, oldSize);
    }
    (void)entrySize;
    if (m_pFileSystem != nullptr) {
        _PARTITION_INFO* fs = m_pFileSystem->GetInfoPtr();
        fs->set_u64(I::kOffFsSize, fsSize);
        fs->set_u8(I::kOffFSType, GetFSType());
    }
}

uint32_t CPartition::ResizeByAppleIOCTL(uint64_t newSize, int openProgress, bool* done) {
    if (done != nullptr) {
        *done = false;
    }
    const uint64_t oldSize = GetSize();
    const uint64_t oldFs = GetFSSize();
    // Both copies of the file-system size as they were: a failed resize
    // must leave the model believing the old size, or the next back-end
    // would take the volume for resized and cut only the entry.
    const uint64_t oldInfoFs = m_info.u64(I::kOffFsSize);
    const uint64_t oldObjectFs =
        m_pFileSystem != nullptr ? m_pFileSystem->GetInfoPtr()->u64(I::kOffFsSize) : 0;
    const bool grow = oldSize < newSize;
    uint64_t size = newSize;
    if (grow) {
        if (uint32_t r = ResizeFDisk(newSize, 0); r != 0) {
            return r;
        }
        size = GetSize();
    }
    RecordNewFsSize(size, size, oldSize);
    uint32_t r = 0;
    if (m_writeEnable) {
        logprintf("ResizeByApple: resize volume from 0x%llx to 0x%llx sectors\n",
                  static_cast<unsigned long long>(oldFs), static_cast<unsigned long long>(size));
        EngineSink sink(Layers().Sinks(), openProgress ? 0 : -1, false, nullptr);
        ISystemVolumes* system = Layers().SystemVolumes();
        if (system == nullptr || system->ResizeHfs(GetMountPath(), size * GetSectorSize(),
                                                   &EngineSinkPercent, sink.Context()) != 0) {
            logprintf("ResizeByApple: builtin resize failed (1).\n");
            r = ORV_ERROR(api::kEngNoFreeSpace);
            m_info.set_u64(I::kOffFsSize, oldInfoFs);
            if (m_pFileSystem != nullptr) {
                m_pFileSystem->GetInfoPtr()->set_u64(I::kOffFsSize, oldObjectFs);
            }
            if (grow) {
                logprintf("ResizeByApple: return partions fdisk size back.\n");
                ResizeFDisk(oldSize, 0);
            }
        }
    }
    if (r == 0 && !grow) {
        r = ResizeFDisk(size, 0);
    }
    if (r == 0) {
        if (done != nullptr) {
            *done = true;
        }
        r = NotifyChanged();
    }
    return r;
}

uint32_t CPartition::ResizeByAppleDiskManagment(uint64_t newSize) {
    if (!IsCoreStoragePhysicalVolume()) {
        return ORV_ERROR(kBioErrNotForThisObject);
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    return disk->ResizeCoreStoragePhysicalVolume(this, newSize);
}

uint32_t CPartition::ResizeByAPFS(uint64_t newSize, int openProgress) {
    // The model keeps no APFS store descriptions, so no partition is one;
    // the platform call is reached once one is described.
    if (!IsApfsPhysicalStore()) {
        return ORV_ERROR(kBioErrInternal);
    }
    const uint64_t oldSize = GetSize();
    if (m_writeEnable) {
        logprintf("ResizeByAPFS: resize volume from 0x%llx to 0x%llx sectors\n",
                  static_cast<unsigned long long>(oldSize),
                  static_cast<unsigned long long>(newSize));
    }
    if (uint32_t r = PrepareResizeFDisk(newSize, 0); r != 0) {
        return r;
    }
    if (m_writeEnable) {
        EngineSink sink(Layers().Sinks(), openProgress ? 0 : -1, false, nullptr);
        uint64_t bytes = 0;
        char name[I::kDeviceNameSize + 1] = {};
        m_info.Text(I::kOffDeviceName, sizeof name, name);
        ISystemVolumes* system = Layers().SystemVolumes();
        const uint32_t r =
            system == nullptr
                ? uint32_t(api::kEngNotSupported)
                : system->ResizeApfs(name, newSize * GetSectorSize(), &bytes, &EngineSinkPercent,
                                     &EngineSinkMessage, sink.Context());
        if (r != 0) {
            logprintf("CPartition::ResizeByAPFS: return partition fdisk size back.\n");
            uint64_t back = oldSize;
            const uint32_t undo = PrepareResizeFDisk(back, 0);
            return ORV_ERROR(undo != 0 ? undo : r);
        }
        newSize = bytes / GetSectorSize();
    }
    RecordNewFsSize(newSize, newSize, oldSize);
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    if (m_writeEnable && disk->DiskRetained != 0) {
        if (uint32_t r = disk->Commit(0, 1); r != 0) {
            return r;
        }
    }
    return NotifyChanged();
}

bool CPartition::VolumeFitsIn(uint64_t sectors) {
    return VolumeFits(sectors) != 0;
}

int CPartition::VolumeFits(uint64_t sectors) {
    uint32_t type = 0;
    uint64_t dataStart = 0;
    uint32_t clusterBytes = 0;
    uint64_t clusters = 0;
    uint64_t used = 0;
    const uint32_t sector = GetSectorSize();
    // Only a driver tells a volume's size (otherwise GetVolumeInfo answers
    // from the entry itself).
    const bool driver = IsFAT() || IsNTFS() || IsHFS() || IsExFAT() || IsReFS() || IsReFS3() ||
                        IsXFS() || IsBtrFS() || IsAPFS();
    if (!driver || sector == 0) {
        return 1;
    }
    if (GetVolumeInfo(type, dataStart, clusterBytes, clusters, used) != 0) {
        return -1;
    }
    // NTFS keeps its backup boot sector past its last cluster.
    const uint64_t room = (IsNTFS() && sectors > 0 ? sectors - 1 : sectors) * sector;
    return dataStart * sector + clusters * clusterBytes <= room ? 1 : 0;
}

bool CPartition::ReplayVolumeJournal() {
    // Only our drivers resize a volume, so only they can have left a
    // journal; the writable mount is theirs, before the file system is read
    // again (a read-only mount would refuse the volume while its journal is
    // pending).
    if (LockToWriteEx(0, 1) != 0) {
        return false;
    }
    const bool mounted = GetVolumeVOZD(0) != nullptr;
    if (mounted) {
        ReleaseVolumeVOZD();
    }
    UnLockEx();
    InitFileSystemData();
    return mounted;
}

uint32_t CPartition::ResizeByVOZD(uint64_t newSize, uint64_t newFsSize, IModelRestartSaver* saver,
                                  int testSurface, int openProgress) {
    if (uint32_t r = LockToWriteEx(0, 1); r != 0) {
        return r;
    }
    if (uint32_t r = CheckFS(); r != 0) {
        UnLockEx();
        return r;
    }
    const uint64_t oldSize = GetSize();
    const bool growEntry = newSize > oldSize;
    uint32_t r = 0;
    uint64_t size = newSize;
    if (growEntry) {
        r = ResizeFDisk(newSize, 0);
        size = GetSize();
    }
    bool fsResized = false;
    bool fsTried = false;
    if (r == 0 && GetFSSize() != newFsSize) {
        const bool growFs = GetFSSize() < newFsSize;
        // The drivers take the partition's size; NTFS keeps its last sector
        // for the backup boot sector by itself.
        const uint64_t fsWanted = IsNTFS() ? size - 1 : size;
        if (IsFAT32() && GetMinSizeWithSaveFS() > fsWanted) {
            m_info.set_u8(I::kOffFSType, kFsFat16);
        } else if ((IsFAT16() || GetFSType() == kFsFat12) &&
                   fsWanted * GetSectorSize() >= 0x80000000ull &&
                   !(fsWanted * GetSectorSize() < 0x100000000ull &&
                     GetClusterSize() == 128 / std::max<uint32_t>(GetSectorSize() / 512, 1))) {
            m_info.set_u8(I::kOffFSType, kFsFat32);
        }
        {
            BreakGuard guard(Layers().Disks());
            if (saver != nullptr) {
                // The record names the extent the file system is to have
                // before it changes: after a power cut the entry is never
                // brought back smaller than its file system.
                OperationInfo info{};
                saver->GetOperationInfo(&info);
                info.kind = 1;
                info.newStart = size;
                info.newEnd = uint64_t(testSurface != 0 ? 1 : 0);
                r = saver->SetOperationInfo(&info);
                if (r == 0) {
                    r = saver->Start();
                }
            }
            if (r == 0) {
                uint64_t partSize = size;
                fsTried = m_writeEnable != 0;
                r = ResizeFileSystemByVozd(partSize, saver != nullptr ? 1 : 0, growFs ? 1 : 0,
                                           testSurface, openProgress);
                if (r == 0 && !growFs && partSize > size) {
                    // The driver's minimum: the entry keeps what it holds.
                    size = partSize;
                }
                fsResized = r == 0;
            }
            if (saver != nullptr && saver->IsRunning()) {
                OperationInfo info{};
                saver->GetOperationInfo(&info);
                info.kind = 2;
                info.oldStart = GetStart();
                // A finished resize names the entry's new extent, which its
                // file system now fills; a failed one the larger of the two,
                // so the entry is never brought back smaller than the volume.
                info.oldEnd = GetStart() + (fsResized ? size : std::max(size, GetSize())) - 1;
                info.newStart = info.oldStart;
                info.newEnd = info.oldEnd;
                info.newRegistryFlags = info.oldRegistryFlags;
                info.newType = info.oldType;
                info.newFlags = info.oldFlags;
                saver->SetOperationInfo(&info);
                saver->Stop();
            }
        }
        if (fsResized) {
            RecordNewFsSize(size, IsNTFS() ? size - 1 : size, oldSize);
        }
    }
    if (r == 0 && !growEntry && size < GetSize() && m_writeEnable && !VolumeFitsIn(size)) {
        // The model's idea of the file system's size disagrees with the
        // volume itself: cutting the entry would cut the volume.
        errprintf(__FILE__, __LINE__, kBioErrInternal,
                  "The file system is larger than the partition would be; the partition is "
                  "kept.\n");
        r = ORV_ERROR(kBioErrInternal);
    }
    if (r == 0 && !growEntry && size != GetSize()) {
        r = ResizeFDisk(size, 0);
    }
    if (r == 0) {
        if (fsResized) {
            r = NotifyChanged();
            if (r == 0 && m_writeEnable) {
                if (IsExtFS()) {
                    if (CDisk* disk = GetDisk()) {
                        disk->LinuxBoot_SetCorrect(1);
                    }
                }
                // What the driver made of the volume.
                r = InitFileSystemData();
            }
        }
        UnLockEx();
        return r;
    }
    if (growEntry && GetSize() != oldSize) {
        // A driver may have committed the new size before its step failed.
        // The old entry comes back only over a volume that fits it.
        int fits = 1;
        if (fsTried) {
            ReplayVolumeJournal();
            fits = VolumeFits(oldSize);
        }
        if (fits == 1) {
            logprintf("CPartition::Resize: return partition fdisk size back.\n");
            ResizeFDisk(oldSize, 0);
        } else {
            logprintf(
                "CPartition::Resize: the file system does not fit the old size; the "
                "partition keeps its new size.\n");
        }
    }
    UnLockEx();
    return r;
}

uint32_t CPartition::ResizeFileSystemByVozd(uint64_t& newSize, int restartSaverInUse, int grow,
                                            int testSurface, int openProgress) {
    if (!m_writeEnable) {
        return 0;
    }
    if (uint32_t r = LockToWriteEx(0, 1); r != 0) {
        return r;
    }
    EngineSink sink(Layers().Sinks(), openProgress ? 0 : -1, false, nullptr);
    uint32_t r = 0;
    {
        BreakGuard guard(Layers().Disks());
        VOZD::CVOZD* volume = GetVolumeVOZD(0);
        if (volume == nullptr) {
            r = m_lastError != 0 ? m_lastError : ORV_ERROR(api::kEngCannotInitVolume);
        } else {
            const uint64_t sector = GetSectorSize();
            size_t returned = 0;
            api::Result rc = api::kOk;
            // The engine's own record (the caller's saver) covers the resize
            // and is finished in place after a cut; the driver's journal
            // would start and stop that same saver, so it is handed none.
            if (grow) {
                VOZD::VOZD_FS_EXTEND extend{newSize * sector, sink.sink,
                                            uint64_t(testSurface != 0 ? 1 : 0), nullptr};
                rc = volume->FsIoControl(VOZD::kIoFsExtend, &extend, sizeof extend, nullptr, 0,
                                         &returned);
            } else {
                uint64_t flags = 0;
                uint64_t minimum = 0;
                if (volume->FsIoControl(VOZD::kIoQueryFsShrink, &flags, sizeof flags, &minimum,
                                        sizeof minimum, &returned) != api::kOk) {
                    minimum = 0;
                }
                if (minimum > newSize * sector) {
                    const uint64_t raised = (minimum + sector - 1) / sector;
                    logprintf(
                        "ResizeFileSystemByVozd: new size 0x%llx is less than minimum possible "
                        "size 0x%llx ... Correcting it\n",
                        static_cast<unsigned long long>(newSize),
                        static_cast<unsigned long long>(raised));
                    newSize = raised;
                }
                const uint64_t options = restartSaverInUse ? 0 : VOZD::kShrinkNoRestartSaver;
                VOZD::VOZD_FS_SHRINK shrink{sink.sink, options, newSize * sector, nullptr};
                rc = volume->FsIoControl(VOZD::kIoFsShrink, &shrink, sizeof shrink, nullptr, 0,
                                         &returned);
            }
            r = rc == api::kOk ? 0 : ORV_ERROR(MapVozError(int32_t(rc)));
            ReleaseVolumeVOZD();
        }
    }
    UnLockEx();
    return r;
}

uint32_t CPartition::NotifyChanged() {
    if (!m_writeEnable) {
        return 0;
    }
    if (m_pFDiskItem != nullptr && !IsDynamic()) {
        PartLayoutEntry layout{};
        if (uint32_t r = GetInfoEx(&layout); r != 0) {
            return r;
        }
        api::PARTITION_INFORMATION_EX entry{};
        std::memcpy(&entry, layout.raw, std::min(sizeof entry, sizeof layout.raw));
        const uint32_t sector = GetSectorSize();
        const uint64_t start = sector != 0 ? entry.StartingOffset / sector : 0;
        const uint64_t length = sector != 0 ? entry.PartitionLength / sector : 0;
        if (start != GetStart() || length != GetSize()) {
            if (GetVolumeRWBlockRefsNumber() != 0) {
                return ORV_ERROR(kBioErrIoInUse);
            }
            SetFDiskItem(nullptr, nullptr);
        }
    }
    return IsFormatted() ? ReinitInfo(true) : 0;
}
