// The acts over one partition or free block that change a disk's table:
// delete, flags, primary and logical, move and resize, create; the default
// format information, the surface test, the dump, the BitLocker unlock.
// Each checks its record, names its object by handle (or by identifier
// when the handle is stale) and hands it to one operation of the model.
#include <algorithm>
#include <cstring>
#include <memory>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/act_records.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "winfix/nt_searcher.h"

namespace {

using actrec::Load;
using actrec::Store;
using I = _PARTITION_INFO;
using C = _CREATE_PARTITION_INFO;
using F = _FORMAT_PARTITION_INFO;

constexpr uint32_t kNoDisk = kBioErrUnsuitable;
// Asked for a logical partition on a disk without an extended one.
constexpr uint32_t kNoExtended = 0x10007;
// The least record of act 182: the level and the reference's handle.
constexpr size_t kSurfaceTestMinSize = 8;
// A partition of the create record before any extended partition.
constexpr uint8_t kCreatePrimaryFromHead = 0x40;

// The object of the reference at `at`: handle there, identifier after it.
template <class T>
uint32_t Resolve(CStubMan* man, const void* record, size_t at, T** out) {
    const auto id = Load<ObjID_tag>(record, at + offsetof(_OBJ_REF, id));
    uint32_t e = 0;
    *out = GetStubObj<T>(man, Load<uint64_t>(record, at), &id, &e, 0, nullptr);
    return *out != nullptr ? 0 : (e != 0 ? e : T::kNotValid);
}

CDisk* DiskOf(CPartition* part) {
    CDisk* disk = part->GetDisk();
    return CDisk::Valid(disk) ? disk : nullptr;
}

// The partition the reference at `at` names and its disk.
uint32_t PartitionAndDisk(CStubMan* man, const void* record, size_t at, CPartition** part,
                          CDisk** disk) {
    if (uint32_t r = Resolve(man, record, at, part); r != 0) {
        return r;
    }
    *disk = DiskOf(*part);
    return *disk != nullptr ? 0 : kNoDisk;
}

}  // namespace

int32_t CStubMan::m_SurfaceTestType = 0;

// Act 145: the partition leaves the table; the Windows that named it is
// told when writes are on.
uint32_t CStubMan::DeletePartition(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(I)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    CDisk* disk = nullptr;
    if (uint32_t r = PartitionAndDisk(this, record, I::kOffSelf, &part, &disk); r != 0) {
        return r;
    }
    // What the registry correction needs, taken before the partition goes.
    CDisk* regDisk = nullptr;
    uint64_t regOffset = 0;
    int byGuid = 0;
    uint8_t partGuid[16] = {};
    if (m_writeEnable != 0) {
        if (CPartition* windows = part->GetRegCorrectPartOnDelete(); windows != nullptr) {
            regDisk = windows->GetDisk();
            regOffset = windows->GetStart() * windows->GetSectorSize();
            if (regDisk != nullptr && NTSearcher::IsDiskGuid(regDisk, 0)) {
                byGuid = 1;
                std::memcpy(partGuid, NTSearcher::GetPartGuid(windows, 0), sizeof partGuid);
            }
        }
    }
    if (uint32_t r = disk->DeletePartition(part, 1, 1, 0); r != 0) {
        return ORV_ERROR(r);
    }
    // A table that did not reach the disk is a failed deletion.
    if (uint32_t r = disk->Commit(0, 1); r != 0) {
        return r;
    }
    if (CDisk::Valid(regDisk)) {
        Reg_Correct_PartDel(regDisk->GetComputer(), regDisk->GetMbrID(), regOffset, byGuid,
                            byGuid ? regDisk->GetDiskGptGUID() : nullptr,
                            byGuid ? partGuid : nullptr);
    }
    disk->BootIni_SetCorrect(1);
    return 0;
}

// Act 146: hidden and bootable as the record's flags say, and the GPT
// attributes on a GPT disk; the first failure is the answer and nothing is
// written after it.
uint32_t CStubMan::SetPartitionFlags(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(I)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    CDisk* disk = nullptr;
    if (uint32_t r = PartitionAndDisk(this, record, I::kOffSelf, &part, &disk); r != 0) {
        return r;
    }
    const uint64_t flags = Load<uint64_t>(record, I::kOffPartFlags);
    uint32_t r = 0;
    const bool hide = (flags & kPartFlagHidden) != 0;
    if (hide && !part->IsHidden()) {
        r = part->HidePartition(1);
    } else if (!hide && part->IsHidden()) {
        r = part->UnHidePartition();
    }
    const bool boot = (flags & kPartFlagBootable) != 0;
    if (r == 0 && boot && !part->IsBootable()) {
        r = part->MakeBootable(1);
    } else if (r == 0 && !boot && part->IsBootable()) {
        r = part->MakeNotBootable(1);
    }
    if (r == 0 && disk->DiskType == kDiskGpt) {
        r = part->SetGPTAttributes(Load<uint64_t>(record, I::kOffGptAttributes));
    }
    if (r == 0) {
        r = disk->Commit(0, 1);
    }
    return r;
}

// Acts 175 (primary) and 176 (logical).
uint32_t CStubMan::MakePartitionPrimaryLogical(void* record, size_t length, _STUBACTION* pending,
                                               bool primary) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(I)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    CDisk* disk = nullptr;
    if (uint32_t r = PartitionAndDisk(this, record, I::kOffSelf, &part, &disk); r != 0) {
        return r;
    }
    if (primary) {
        return disk->MakePartitionPrimary(part);
    }
    uint32_t r = disk->MakePartitionLogical(part, 0);
    if (r == 0) {
        r = disk->Commit(0, 1);
    }
    return r;
}

// Act 513: the move or resize of the record; the handle of the record's
// reference is 0 again afterwards, whatever the result.
uint32_t CStubMan::MovePartition(void* record, size_t length, _STUBACTION* pending) {
    using M = _MOVE_PARTITION_INFO;
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(M)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    constexpr size_t kRef = offsetof(M, partition);
    CPartition* part = nullptr;
    uint32_t r = Resolve(this, record, kRef, &part);
    if (r == 0) {
        CDisk* disk = DiskOf(part);
        if (disk == nullptr) {
            r = kNoDisk;
        } else {
            M request{};
            std::memcpy(&request, record, sizeof request);
            request.partition.handle = part->GetHandle();
            r = disk->MovePartition(&request, 1, 1, 1, 0);
        }
    }
    Store<uint64_t>(record, kRef, 0);
    return r;
}

namespace {

// The extended partition takes or gives room so that the block asked for
// becomes one of the kind asked for; *block is the block to create in.
uint32_t PrepareExtended(CDisk* disk, uint8_t flags, uint64_t start, CPartition** block) {
    CExtendedPartition* ext = disk->GetExtended();
    const bool logical = (flags & kCreateLogical) != 0;
    const bool primary = (flags & kCreatePrimary) != 0;
    auto resize = [&](uint32_t mode) { return ext->ResizeExtended(0, 0, mode); };
    if ((flags & kCreateAutoResizeExtended) && ext != nullptr) {
        CPartition* b = *block;
        uint32_t r = 0;
        if (logical && !b->IsPrimary()) {
            if (ext->GetTail() == b) {
                r = resize(8);
                *block = static_cast<CPartition*>(ext->GetTail());
            } else if (ext->GetHead() == b) {
                r = resize(1);
                *block = static_cast<CPartition*>(ext->GetHead());
            }
        } else if (primary && b->IsPrimary()) {
            if (disk->GetPrevPartition(b) == ext) {
                r = resize(4);
                *block = disk->GetNextPartition(ext);
            } else if (disk->GetNextPartition(b) == ext) {
                r = resize(2);
                *block = disk->GetPrevPartition(ext);
            }
        }
        if (r != 0) {
            return r;
        }
        if (*block == nullptr) {
            return api::kEngPartNotValid;
        }
    }
    CPartition* b = *block;
    if (logical && b->IsPrimary()) {
        if (ext == nullptr) {
            const uint64_t end = b->GetEnd();
            uint32_t r = 0;
            if (flags & kCreateAsIs) {
                // The extended boot record where the caller put it.
                const uint64_t epr = std::max(start, b->GetStart());
                r = epr < end ? disk->CreatePartition1(disk->GetExtendedType(epr, end - epr + 1),
                                                       epr, end - epr + 1, nullptr, 0)
                              : api::kEngNoFreeSpace;
            } else {
                uint64_t first = disk->CorrectExtendedStart(b->GetStart());
                if (first < b->GetStart()) {
                    first = disk->GetNextCylinderStart(b->GetStart());
                }
                r = first < end ? disk->CreateExtended(first, end - first + 1)
                                : api::kEngNoFreeSpace;
            }
            if (r != 0) {
                return r;
            }
            ext = disk->GetExtended();
            *block = ext != nullptr ? static_cast<CPartition*>(ext->GetHead()) : nullptr;
        } else if (ext->GetEnd() + 1 == b->GetStart()) {
            if (uint32_t r = resize(8); r != 0) {
                return r;
            }
            *block = static_cast<CPartition*>(ext->GetTail());
        } else if (b->GetEnd() + 1 == ext->GetStart()) {
            if (uint32_t r = resize(1); r != 0) {
                return r;
            }
            *block = static_cast<CPartition*>(ext->GetHead());
        } else {
            return api::kEngBadParam;
        }
    } else if (primary && !b->IsPrimary() && ext != nullptr) {
        const bool tail = ext->GetTail() == b;
        const bool head = ext->GetHead() == b;
        if (!tail && !head) {
            return api::kEngBadParam;
        }
        if (tail && !(head && (flags & kCreatePrimaryFromHead))) {
            uint32_t r = 0;
            if (flags & kCreateAsIs) {
                CPartition* used = ext->GetLastNotFreePartition();
                r = used != nullptr ? ext->SetStartEnd(ext->GetStart(), used->GetEnd(), 0)
                                    : api::kEngPartNotValid;
            } else {
                r = resize(4);
            }
            if (r != 0) {
                return r;
            }
            *block = disk->GetNextPartition(ext);
        } else {
            if (uint32_t r = resize(2); r != 0) {
                return r;
            }
            *block = disk->GetPrevPartition(ext);
        }
    }
    return *block != nullptr ? 0 : api::kEngPartNotValid;
}

}  // namespace

// Act 515: a partition in a free block. The Backup Haven forms need the
// recovery environment, which this engine does not install: they are
// refused before anything changes.
uint32_t CStubMan::CreatePartition(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(C)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* block = nullptr;
    if (uint32_t r = Resolve(this, record, C::kOffTarget, &block); r != 0) {
        return r;
    }
    CDisk* disk = DiskOf(block);
    if (disk == nullptr) {
        return kNoDisk;
    }
    const auto flags = Load<uint8_t>(record, C::kOffCreateFlags);
    if (flags & (kCreateBackupHaven | kCreateBootableBackupHaven)) {
        return api::kEngNotImplemented;
    }
    uint64_t start = Load<uint64_t>(record, C::kOffStart);
    if (start == 0) {
        start = block->GetStart();
    }
    if (start == 0) {
        start = block->CorrectNewStart(0);
    }
    uint64_t size = Load<uint64_t>(record, C::kOffSize);
    if (!block->IsFreeSpace()) {
        return ORV_ERROR(api::kEngPartNotValid);
    }
    if (uint32_t r = PrepareExtended(disk, flags, start, &block); r != 0) {
        return r;
    }
    if (!CPartition::Valid(block) || !block->IsFreeSpace()) {
        return ORV_ERROR(api::kEngPartNotValid);
    }
    start = std::max(start, block->GetStart());
    if (start > block->GetEnd() || size == 0) {
        return ORV_ERROR(api::kEngNoFreeSpace);
    }
    size = std::min(size, block->GetEnd() - start + 1);
    const bool asIs = (flags & kCreateAsIs) != 0;
    const uint8_t type = (flags & kCreateExtended) ? disk->GetExtendedType(start, size) : 6;
    CPartition* made = nullptr;
    uint32_t r = 0;
    if (block->IsPrimary()) {
        r = asIs ? disk->CreatePartition1(type, start, size, &made, 1)
                 : disk->CreatePartition(type, start, size, block, &made, 1, 1, 1);
    } else if (disk->GetExtended() == nullptr) {
        r = kNoExtended;
    } else if (asIs) {
        r = disk->CreatePartition1(type, start, size, &made, 1);
    } else {
        const uint64_t aligned = disk->CorrectLogicalStart(start);
        const uint64_t over = aligned > start ? aligned - start : 0;
        if (aligned + size - 1 > block->GetEnd() && over <= disk->GetPhysicalCylinderSize()) {
            size = aligned <= block->GetEnd() ? block->GetEnd() - aligned + 1 : 0;
        }
        r = size != 0 ? disk->CreatePartition(type, aligned, size, block, &made, 1, 1, 1)
                      : api::kEngNoFreeSpace;
    }
    if (r != 0) {
        return r;
    }
    if (uint32_t c = disk->Commit(0, 1); c != 0) {
        return c;
    }
    Store<uint64_t>(record, C::kOffNewPartition, made != nullptr ? made->GetHandle() : 0);
    disk->BootIni_SetCorrect(1);
    return 0;
}

// Act 517: the format options and defaults of the type at "Format as" for
// the partition, its present label and the longest label the type takes.
uint32_t CStubMan::GetDefaultFormatInfo(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(F)); r != 0) {
        return r;
    }
    CPartition* part = nullptr;
    if (uint32_t r = Resolve(this, record, F::kOffPartition, &part); r != 0) {
        return r;
    }
    const auto type = Load<uint8_t>(record, F::kOffFsType);
    ACT_FLAGS flags{};
    if (uint32_t r = CPartition::GetFormatFlags(type, &flags); r != 0) {
        return r;
    }
    Store<ACT_FLAGS>(record, F::kOffDefaultFormatFlags, flags);
    auto info = std::make_unique<I>();
    info->set_u8(I::kOffFSType, type);
    if (uint32_t r = part->GetFormatInfo(info.get()); r != 0) {
        return r;
    }
    struct Word {
        size_t to;
        size_t from;
    };
    static constexpr Word kWords[] = {
        {F::kOffClusterSize, I::kOffClusterSize},
        {F::kOffFormatParam1, I::kOffMinCluster},
        {F::kOffFormatParam2, I::kOffMaxCluster},
        {F::kOffFormatParam3, I::kOffClusterExtra},
        {F::kOffBootSize, I::kOffReservedSectors},
        {F::kOffFormatParam4, I::kOffFormatParams + 4},
        {F::kOffFormatParam5, I::kOffFormatParams},
        {F::kOffRootSize, I::kOffRootEnries},
        {F::kOffFormatParam6, I::kOffFormatParams + 12},
        {F::kOffFormatParam7, I::kOffFormatParams + 8},
    };
    for (const Word& w : kWords) {
        Store<uint32_t>(record, w.to, info->u32(w.from));
    }
    Store<uint32_t>(record, F::kOffFatCount, info->u8(I::kOffFATCount));
    auto* label = static_cast<uint8_t*>(record) + F::kOffVolumeLabel;
    std::memset(label, 0, F::kVolumeLabelSize);
    std::strncpy(reinterpret_cast<char*>(label), part->GetLabel(), F::kVolumeLabelSize - 1);
    Store<uint8_t>(record, F::kOffLabelMax, CPartition::GetLabelSymbols(type));
    return 0;
}

// Act 182: the test level for the process, then the partition's or the
// disk's whole surface read.
uint32_t CStubMan::TestSurface(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, kSurfaceTestMinSize); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    constexpr size_t kRef = offsetof(_SURFACE_TEST_INFO, object);
    // The handle and identifier count only where the record holds them.
    uint32_t e = 0;
    const uint64_t handle = length >= kRef + 8 ? Load<uint64_t>(record, kRef) : 0;
    ObjID_tag id{};
    const bool withId = length >= sizeof(_SURFACE_TEST_INFO);
    if (withId) {
        id = Load<ObjID_tag>(record, kRef + offsetof(_OBJ_REF, id));
    }
    CBaseObj* obj = GetStubObj<CBaseObj>(this, handle, withId ? &id : nullptr, &e, 0, nullptr);
    if (obj == nullptr) {
        return e != 0 ? e : api::kEngObjNotValid;
    }
    const uint8_t level = Load<uint8_t>(record, 0);
    m_SurfaceTestType = level != 0 ? level - 1 : 0;
    if (CPartition::Valid(obj)) {
        return static_cast<CPartition*>(obj)->TestSurface(nullptr);
    }
    if (CDisk::Valid(obj)) {
        return static_cast<CDisk*>(obj)->TestSurface(0, 0, nullptr);
    }
    return api::kEngObjNotValid;
}

// Act 189: the file system's metadata dump into the record's file, on the
// partition the file's reference names when it names one.
uint32_t CStubMan::DumpFS(void* record, size_t length, _STUBACTION* pending) {
    using D = _DUMP_FS_INFO;
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(D)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    if (uint32_t r = Resolve(this, record, offsetof(D, partition), &part); r != 0) {
        return r;
    }
    constexpr size_t kFile = offsetof(D, target);
    CPartition* holder = nullptr;
    if (Resolve(this, record, kFile + offsetof(_STUB_FILE_INFO, partHandle), &holder) != 0) {
        holder = nullptr;
    }
    char path[kStubPathSize] = {};
    std::memcpy(path, static_cast<const uint8_t*>(record) + kFile + offsetof(_STUB_FILE_INFO, path),
                sizeof path - 1);
    return part->DumpFS(path, holder);
}

// Act 192: the record checked; the unlock is the partition's.
uint32_t CStubMan::UnlockBitlockerPartition(void* record, size_t length, _STUBACTION* pending) {
    using B = _BITLOCKER_PART_UNLOCK_INFO;
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(B)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    if (uint32_t r = Resolve(this, record, B::kOffPartition, &part); r != 0) {
        return r;
    }
    auto request = std::make_unique<B>();
    std::memcpy(request->raw, record, sizeof request->raw);
    const uint32_t r = part->UnlockBitlocker(request.get());
    // The secret is not left in the engine's memory.
    std::memset(request->raw, 0, sizeof request->raw);
    return r;
}
