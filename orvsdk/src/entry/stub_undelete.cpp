// Acts 178 and 180: the undelete of a partition whose entry was deleted,
// and the search of a free block for the file systems of such partitions.
#include <cstring>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/partbas.h"
#include "stub1man.h"
#include "winfix/nt_searcher.h"

namespace {

using actrec::Load;

// The free block of a basic disk the record names, or null.
CBasicVolume* FreeBlock(CPartition* p) {
    return p != nullptr && p->GetKind() == kObjBasicVolume && p->IsFreeSpace()
               ? static_cast<CBasicVolume*>(p)
               : nullptr;
}

}  // namespace

// Act 178: the free block by the handle at 172 and the identifier at 16;
// the partition that now starts at "StartSector" goes back into the handle,
// also after a failure.
uint32_t CStubMan::UndeletePartition(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_PART_UNDEL)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    auto* undel = static_cast<_PART_UNDEL*>(record);
    const auto id = Load<ObjID_tag>(record, offsetof(_PART_UNDEL, partitionId));
    uint32_t e = 0;
    CPartition* part = GetStubObj<CPartition>(
        this, Load<uint64_t>(record, offsetof(_PART_UNDEL, partitionHandle)), &id, &e, 0, nullptr);
    if (part == nullptr) {
        return e != 0 ? e : uint32_t(api::kEngPartNotValid);
    }
    CDisk* disk = part->GetDisk();
    if (disk == nullptr) {
        return 0x11009;
    }
    CBasicVolume* block = FreeBlock(part);
    _PART_UNDEL request{};
    request.StartSector = undel->StartSector;
    request.EndSector = undel->EndSector;
    const uint32_t r =
        block != nullptr ? block->Undelete(&request) : uint32_t(api::kEngNoFreeSpace);
    CPartition* made = disk->GetPartByStart(undel->StartSector);
    if (made != nullptr && (made->IsFreeSpace() || !CPartition::Valid(made))) {
        made = nullptr;
    }
    const uint64_t handle = made != nullptr ? made->GetHandle() : 0;
    std::memcpy(static_cast<uint8_t*>(record) + offsetof(_PART_UNDEL, partitionHandle), &handle,
                sizeof handle);
    if (r != 0) {
        return r;
    }
    // A Windows on the disk learns the volume's place again.
    if (CBaseObj::m_writeEnable != 0 && made != nullptr) {
        Reg_Correct_PartUnd(made);
    }
    disk->BootIni_SetCorrect(1);
    return 0;
}

// Act 180: the free block by the handle alone at 16.
uint32_t CStubMan::FindDeletedPartition(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_PART_FIND_DELETED)); r != 0) {
        return r;
    }
    const uint64_t handle = Load<uint64_t>(record, _PART_FIND_DELETED::kOffPartHandle);
    uint32_t e = 0;
    CPartition* part =
        handle != 0 ? GetStubObj<CPartition>(this, handle, nullptr, &e, 0, nullptr) : nullptr;
    if (part == nullptr) {
        return api::kEngPartNotValid;
    }
    CBasicVolume* block = FreeBlock(part);
    if (block == nullptr) {
        return api::kEngNoFreeSpace;
    }
    return block->FindDeletedPart(static_cast<_PART_FIND_DELETED*>(record));
}
