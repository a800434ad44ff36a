// Act 35, the import of the LDM groups of a list of disks, and act 359, the
// partitions of a dynamic volume.
#include <cstring>
#include <memory>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/partdyn.h"
#include "stub1/ptrs_list.h"
#include "stub1man.h"

namespace {

using actrec::Load;
using actrec::Store;

// Act 359's record: u32 length at 0, the volume's handle at 4, the count
// written at 12, the handles from 16.
constexpr size_t kVolLength = 0;
constexpr size_t kVolHandle = 4;
constexpr size_t kVolCount = 12;
constexpr size_t kVolEntries = 16;
constexpr size_t kDiskRef = sizeof(_OBJ_REF);

}  // namespace

// Act 35: a u32 count, then that many disk references.
uint32_t CStubMan::ImportLdmGroups(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, kDiskListHead + kDiskRef); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    const uint32_t count = Load<uint32_t>(record, 0);
    if ((length - kDiskListHead) / kDiskRef < count) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    PtrsList<CDisk> disks;
    disks.SetOwnsItems(false);
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = kDiskListHead + kDiskRef * k;
        const auto id = Load<ObjID_tag>(record, at + 8);
        uint32_t e = 0;
        CDisk* disk = GetStubObj<CDisk>(this, Load<uint64_t>(record, at), &id, &e, 0, nullptr);
        if (disk == nullptr) {
            return e != 0 ? e : uint32_t(0x10011);
        }
        disks.AddTail(disk);
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    CComputer* computer = GetComputer();
    if (computer == nullptr) {
        return 0x1100F;
    }
    return computer->ImportLdmGroups(&disks) != 0 ? 0 : 0x10095;
}

uint32_t CStubMan::QueryVolumePartitions(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr || length < kVolEntries) {
        return record == nullptr ? ORV_ERROR(api::kEngBadParam) : ORV_ERROR(api::kEngParamTooSmall);
    }
    const uint64_t handle = Load<uint64_t>(record, kVolHandle);
    CBaseObj* o = handle != 0 ? CBaseObj::FromHandle(handle) : nullptr;
    if (!CDynamicVolume::Valid(o)) {
        return api::kEngBadParam;
    }
    auto* volume = static_cast<CDynamicVolume*>(o);
    if (!volume->IsDynamic()) {
        return 0;
    }
    std::unique_ptr<CPartition*[]> parts(volume->GetVolumePartitions(nullptr));
    size_t n = 0;
    while (parts != nullptr && parts[n] != nullptr) {
        ++n;
    }
    if (n == 0) {
        return 0;
    }
    // The record's own length word, not the argument, says its room.
    const uint32_t room = Load<uint32_t>(record, kVolLength);
    const uint64_t need = kVolEntries + 8 * uint64_t(n);
    if (room < need || length < need) {
        Store<uint32_t>(record, kVolLength, uint32_t(need));
        Store<uint32_t>(record, kVolCount, 0);
        return api::kEngParamTooSmall;
    }
    auto* bytes = static_cast<uint8_t*>(record);
    std::memset(bytes + kVolEntries, 0, room - kVolEntries);
    for (size_t i = 0; i < n; ++i) {
        Store<uint64_t>(record, kVolEntries + 8 * i, parts[i]->GetHandle());
    }
    Store<uint32_t>(record, kVolCount, uint32_t(n));
    return 0;
}
