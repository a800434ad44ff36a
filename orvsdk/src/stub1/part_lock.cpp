// Partition locks: counted per partition; only the first lock takes the
// volume away from the system and only the last unlock gives it back.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/api/result_codes.h"
#include "disk.h"
#include "model_root.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using I = _PARTITION_INFO;

}  // namespace

// A partition that is not physical asks its physical one; the test against this stops endless
// recursion when the pointer leads back here.
bool CPartition::IsLockEnable() {
    if (m_lockEnable > 0) {
        return true;
    }
    if (IsPhysical()) {
        return m_lockEnableCounter > 0;
    }
    CPartition* physical = m_pPhysical;
    return physical != nullptr && physical != this && physical->IsLockEnable();
}

bool CPartition::IsVHD() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    return disk != nullptr && (disk->GetFlags() & kDiskFlagVirtual) != 0;
}

// Without strict, an unlocked partition that has a physical one and is not free space needs a
// lock. Strict narrows this to virtual disks, FAT, HFS and NTFS volumes, and mounted ones.
bool CPartition::IsLockRequired(int, int strict) {
    if (m_pPhysical == nullptr || IsLocked() || IsFreeSpace()) {
        return false;
    }
    if (!strict) {
        return true;
    }
    if (IsVHD()) {
        return true;
    }
    const bool mounted = IsMounted(1);
    return IsFAT() || IsHFS() || IsNTFS() || mounted;
}

uint32_t CPartition::LockUnLockVHD(int, int, int) {
    return 0;
}

// Each successful call adds one to m_lockCount, even when locking is disabled, and each failure
// leaves it alone. So a caller owes one UnLock per success and none after an error.
uint32_t CPartition::Lock(int write, int force, int) {
    // A nested lock ends here, because IsLockRequired is false once the partition is locked.
    if (!IsLockEnable() || !IsLockRequired(write, 0)) {
        ++m_lockCount;
        return 0;
    }
    if (IsLockRequired(write, 1)) {
        CModelRoot* man = GetStubMan();
        if (IsVHD()) {
            LockUnLockVHD(1, write, force);
        } else {
            auto record = std::make_unique<_PARTITION_INFO>();
            std::memset(record->raw, 0, sizeof record->raw);
            uint32_t r = GetInfo(record.get(), 0, 0, 0);
            const bool system = r == 0 && IsSystem();
            if (r == 0 && !system) {
                char name[I::kDeviceNameSize + 1] = {};
                record->Text(I::kOffDeviceName, sizeof name, name);
                // Six more bytes hold "/dev/" and the final NUL, so the longest device name is not
                // cut.
                char device[I::kDeviceNameSize + 6] = {};
                std::snprintf(device, sizeof device, "/dev/%s", name);
                IVolumeLocks* volumes = Layers().Volumes();
                r = volumes == nullptr
                        ? uint32_t(api::kErrNotSupported)
                        : volumes->LockForWrite(device, force || IsForceDismount(), &m_lockHandle);
            }
            if (r != 0 || system) {
                // No lock was taken, so a later UnLockSystem must find no handle to release.
                m_lockHandle = nullptr;
                if (man != nullptr) {
                    man->SetLockedPartition(this);
                }
                return system ? ORV_ERROR(kBioErrRestartNeeded) : r;
            }
        }
    }
    if (m_writeEnable && IsVHD() && !IsVHD_Physical()) {
        // A volume whose NTFS log needs replaying is not taken: clearing the
        // log would drop committed metadata. The driver replays it first.
        EmulateLock();
        const uint32_t journal = ClearNtfsJournal();
        EmulateUnLock();
        // Only a pending journal refuses the lock. Other results of ClearNtfsJournal are ignored
        // and the count still rises.
        if (journal == api::kErrJournalNotEmpty) {
            UnLockSystem();
            return journal;
        }
    }
    ++m_lockCount;
    return 0;
}

void CPartition::UnLockSystem() {
    if (m_lockHandle != nullptr) {
        if (IVolumeLocks* volumes = Layers().Volumes()) {
            volumes->Unlock(m_lockHandle);
        }
        m_lockHandle = nullptr;
    }
}

uint32_t CPartition::UnLock() {
    if (!IsLockEnable()) {
        if (m_lockCount > 0) {
            --m_lockCount;
        }
        return 0;
    }
    if (!IsLocked()) {
        return 0;
    }
    // With a count of 3 this leaves 2 and the system lock stays; only the call that finds 1 goes
    // on to release it.
    if (m_lockCount > 1) {
        --m_lockCount;
        return 0;
    }
    if (IsVHD()) {
        m_lockCount = 0;
        return LockUnLockVHD(0, 0, 0);
    }
    UnLockSystem();
    m_lockCount = 0;
    return 0;
}

uint32_t CPartition::UnLockEx() {
    if (m_lockedLetter != 0 && m_lockCount == 1) {
        // Volumes are mounted by path here; the letter only goes.
        m_lockedLetter = 0;
    }
    return UnLock();
}

// A trial: it takes the lock and gives it straight back. Zero means the caller may go on, 1 that
// the lock failed.
uint32_t CPartition::CheckLock(unsigned int flags) {
    if (m_pPhysical == nullptr) {
        return 0;
    }
    if (!(flags & 0x08) && !IsLockEnable()) {
        return 0;
    }
    const int write = (flags & 0x02) ? 1 : 0;
    if (!IsLockRequired(write, 1)) {
        return 0;
    }
    if (flags & 0x01) {
        // No shadow copies or hot backups here; a frozen file system is the
        // platform's.
        if ((flags & 0x80) || ((flags & 0x40) && IsFreezeFsSupported())) {
            return 0;
        }
    }
    const uint32_t r = Lock(write, 0, 1);
    if (r != 0) {
        ORV_ERROR(r);
        // A volume in use passes the check as well; other errors give 1.
        return r == kBioErrVolumeInUse ? 0 : 1;
    }
    UnLock();
    return 0;
}

uint32_t CPartition::GetHotProcessingMode(hotProcessingModes& mode, int, int, int, unsigned int) {
    mode = hpOff;
    // Flag 0x01 alone skips both shortcuts in CheckLock, so a lock is really tried if one is
    // required. Freezing is considered only after that fails.
    if (CheckLock(0x01) == 0) {
        return 0;
    }
    if (IsFreezeFsSupported()) {
        mode = hpFreeze;
        return 0;
    }
    return kBioErrRestartNeeded;
}

uint32_t CPartition::ClearNtfsJournal() {
    if (!IsNTFS() || !m_writeEnable) {
        return 0;
    }
    uint32_t r = LockToWriteEx(0, 1);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // Opening the volume is itself the journal test. On failure m_vozdError tells a pending
    // journal from other causes, which count as success here.
    VOZD::CVOZD* volume = GetVolumeVOZD(0);
    if (volume != nullptr) {
        ReleaseVolumeVOZD();
        r = 0;
    } else if (m_vozdError == api::kErrJournalNotEmpty) {
        // The log is replayed by the NTFS driver, never thrown away here.
        r = api::kErrJournalNotEmpty;
    } else {
        r = 0;
    }
    UnLockEx();
    return r;
}

bool CPartition::IsVozdMountable(uint8_t code) {
    // Each set bit is an accepted code: 4, 22, 23, 25, 26 and 28. The range test must come first,
    // since shifting a 32-bit value by 32 or more is undefined.
    return code <= 28 && ((0x16C00010u >> code) & 1) != 0;
}
