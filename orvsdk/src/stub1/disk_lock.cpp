// Locks over a disk's partitions, its flush and dismount, the claim on the
// whole disk while its tables are written, and the guard that holds user
// breaks off meanwhile.
#include <algorithm>
#include <vector>

#include "break_guard.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "part.h"
#include "runtime/log_api.h"

// The result tells three cases apart. A plain nil handle means there is nothing to claim: writes
// are off, the disk is null or invalid, or its commits are disabled. A nil handle built with true
// means the claim was refused. Otherwise the handle holds the claim until it is destroyed.
DiskClaimHandle* DiskClaimHandle::claimDisk(CDisk* disk, bool unmount) {
    // The mask stops a disk with kDiskFlagVirtual alone; one that also has
    // kDiskFlagVirtualPhysical goes on to be claimed.
    if (CBaseObj::m_writeEnable == 0 || disk == nullptr || !CDisk::Valid(disk) ||
        (disk->GetFlags() & (kDiskFlagVirtual | kDiskFlagVirtualPhysical)) == kDiskFlagVirtual ||
        !disk->IsCommitEnabled()) {
        return new DiskClaimHandleNil();
    }
    // Writing a table under a disk the system still uses lets it mount or
    // probe half-written volumes: a refused claim refuses the write.
    IDiskLayer* layer = disk->Layers().Disks();
    if (layer == nullptr || layer->LockFullDisk(disk->GetDiskNumber(), unmount ? 1 : 0) == 0) {
        return new DiskClaimHandleNil(true);
    }
    return new DiskClaimHandleMacOS(layer, disk, unmount ? 1 : 0);
}

// Releases with the same unmount value the claim was made with. The layer and the disk must
// outlive the handle.
DiskClaimHandleMacOS::~DiskClaimHandleMacOS() {
    m_layer->UnlockFullDisk(m_disk->GetDiskNumber(), m_unmount);
}

namespace {

// The list in lock order: the first partition that is the running system's
// root volume moves to the end.
std::vector<CPartition*> LockOrder(const std::vector<CPartition*>& list) {
    // The others keep their relative order: A, root, B becomes A, B, root.
    std::vector<CPartition*> order = list;
    auto root =
        std::find_if(order.begin(), order.end(), [](CPartition* p) { return p->IsSystem(); });
    if (root != order.end()) {
        CPartition* p = *root;
        order.erase(root);
        order.push_back(p);
    }
    return order;
}

}  // namespace

std::vector<CPartition*> CDisk::GetUsedPartitions() {
    std::vector<CPartition*> list;
    for (CPartition* p = GetFirstNotFreePartitionEx(); p; p = GetNextNotFreePartitionEx(p)) {
        list.push_back(p);
    }
    return list;
}

// All or nothing: on failure no lock taken here remains. Bit 4 is tested before bit 2, so kind 6
// gives a backup haven a counted lock and other partitions a write lock; with neither case a read
// lock is taken.
uint32_t CDisk::LockParts(unsigned kind, const std::vector<CPartition*>& list) {
    struct Taken {
        CPartition* part;
        int how;  // 0 counted, 1 write, 2 read
    };
    std::vector<Taken> taken;
    for (CPartition* p : LockOrder(list)) {
        uint32_t r;
        int how;
        if ((kind & 4) && p->IsBackupHaven()) {
            r = p->EmulateLock();
            how = 0;
        } else if (kind & 2) {
            r = p->LockToWriteEx(0, 1);
            how = 1;
        } else {
            r = p->LockToRead();
            how = 2;
        }
        if (r != 0) {
            ORV_ERROR(r);
            // Newest first, each undone by the counterpart of its own lock. The partition that
            // failed was not yet added to the list.
            for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
                if (it->how == 0) {
                    it->part->EmulateUnLock();
                } else if (it->how == 1) {
                    it->part->UnLockEx();
                } else {
                    it->part->UnLock();
                }
            }
            return r;
        }
        taken.push_back({p, how});
    }
    return 0;
}

uint32_t CDisk::UnLockParts(const std::vector<CPartition*>& list) {
    for (CPartition* p : LockOrder(list)) {
        p->UnLockEx();
    }
    return 0;
}

// Returns 1 at the first partition that fails its check, and 0 for an empty list. Backup havens
// are skipped under bit 4 because LockParts only counts them.
int CDisk::CheckLockParts(unsigned kind, const std::vector<CPartition*>& list) {
    for (CPartition* p : list) {
        if ((kind & 4) && p->IsBackupHaven()) {
            continue;
        }
        if (p->CheckLock(kind) != 0) {
            return 1;
        }
    }
    return 0;
}

// Only the outermost call locks partitions, and its kind holds until the count is back to zero. A
// failure leaves the count at zero.
uint32_t CDisk::Lock(unsigned kind) {
    if (!IsLockEnable()) {
        return 0;
    }
    if (m_lockCount != 0) {
        ++m_lockCount;
        return 0;
    }
    const uint32_t r = LockParts(kind, GetUsedPartitions());
    if (r != 0) {
        return r;
    }
    m_lockCount = 1;
    return 0;
}

// At zero this does nothing, which also balances a Lock that returned early because locking was
// disabled.
uint32_t CDisk::UnLock() {
    if (m_lockCount == 0) {
        return 0;
    }
    if (--m_lockCount == 0) {
        UnLockParts(GetUsedPartitions());
    }
    return 0;
}

uint32_t CDisk::CheckLock(unsigned int kind) {
    return uint32_t(CheckLockParts(kind, GetUsedPartitions()));
}

uint32_t CDisk::Flush() {
    // The cast relies on every object in this list being a CPartition.
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        static_cast<CPartition*>(o)->Flush(0);
    }
    return 0;
}

uint32_t CDisk::Dismount() {
    for (CPartition* p : GetUsedPartitions()) {
        p->Dismount();
    }
    return 0;
}
