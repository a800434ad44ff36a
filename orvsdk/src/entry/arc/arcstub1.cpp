// The sector-archive act dispatcher: the small acts answered in place, the
// others handed to their handlers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/imgref.h"
#include "core/api/result_codes.h"
#include "entry/arc/arc_handles.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/cdb_burn.h"
#include "stub1/part.h"

#include "stub1/arc/vozd_ops.h"

namespace {

using arc_record::Load64;
using arc_record::Store32;
using arc_record::Store64;

// Releases a block of the table: the volume file factory forgets it, then
// it destroys itself. A value the table does not hold is left alone.
void ReleaseBlock(uint64_t value) {
    // The value is taken out of the table before the block is destroyed, and no other removal
    // follows here, so this step is what ends its life as a value a caller can use.
    CArcRWBlock* block = ArcBlockTableTake(value);
    if (block == nullptr) {
        return;
    }
    // The factory is told while the pointer is still good; after Destroy the block must not be
    // handed to anyone.
    InformVozdRWBlockDestroy(block);
    block->Destroy();
}

// Acts 282, 306 and 307.
uint32_t ArchiveInfo(int32_t code, void* record, size_t length) {
    // The length is settled before the handle is loaded, since that load reads the first eight
    // bytes of the caller's record.
    if (record == nullptr || length < _GET_ARCHIVE_INFO::kSize) {
        return api::kEngBadOpCode;
    }
    CArchive* archive = ArcFromHandle(Load64(record, 0));
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    auto* info = static_cast<_GET_ARCHIVE_INFO*>(record);
    // The dispatcher sends only three codes here, so the default branch stands for 307. A new code
    // routed to this function would land there too unless it gets a case of its own.
    switch (code) {
        case 282:
            return archive->GetInfo(info, 1);
        case 306:
            return archive->GetInfo2(info);
        default:
            return archive->GetInfoFromIndexFile(info);
    }
}

// Act 283: the room the caller gives is bounded by its record, so the
// list never runs past it.
uint32_t CdbDrives(void* record, size_t length) {
    using D = _CDB_DRIVES_INFO;
    // A record that is null or too short is answered with kEngNoMemory here, not with the
    // kEngBadOpCode that ArchiveInfo gives for the same mistake.
    if (record == nullptr || length < D::kSize) {
        return api::kEngNoMemory;
    }
    auto* r = static_cast<uint8_t*>(record);
    // The count byte goes in as the room the caller offers and is cut to the bytes that follow the
    // list's offset. A count of 10 in a record with 4 such bytes gives a room of 4. As it starts
    // from one byte, the room is at most 255 and fits both the uint8_t and the local array.
    const size_t room = std::min<size_t>(r[D::kOffCount], length - D::kOffDrives);
    uint8_t ids[256] = {};
    uint8_t count = uint8_t(room);
    const uint32_t result = CDB_GetDrives(ids, &count);
    // The drives go through a local array and are copied only on success. The second minimum
    // covers a count that comes back larger than the room, and the count itself is written back
    // even when the call fails.
    if (result == 0) {
        std::memcpy(r + D::kOffDrives, ids, std::min<size_t>(count, room));
    }
    r[D::kOffCount] = count;
    return result;
}

// Act 319.
uint32_t LocationKind(void* record, size_t length) {
    using L = _ARC_LOCATION_INFO;
    // Length comes before the null test, so a null record of length 0 is answered with
    // kEngBadOpCode and not with kEngBadParam.
    if (length < L::kSize) {
        return api::kEngBadOpCode;
    }
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CArchive* archive = ArcFromHandle(Load64(record, L::kOffArchive));
    // An unknown handle and an archive without a reference both end as a null ref, so one test
    // refuses the two with the same code.
    const imgref_* ref = archive != nullptr ? archive->GetArchiveRef() : nullptr;
    if (ref == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    static_cast<uint8_t*>(record)[L::kOffLocation] = ref->media;
    return 0;
}

// Act 320: a block given back first, then a new one over the archive.
uint32_t NewBlock(void* record, size_t length) {
    if (record == nullptr || length < sizeof(_ARC_RW_BLOCK_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    // The block field is read and written: a nonzero value names the block to give back, and a
    // value the table does not know stops the act before anything is released or created.
    const uint64_t stale = Load64(record, offsetof(_ARC_RW_BLOCK_INFO, block));
    if (stale != 0) {
        if (!ArcBlockTableHas(stale)) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        ReleaseBlock(stale);
        // The field is cleared as soon as the old block is gone. If one of the steps below fails,
        // the caller's record then holds 0 instead of a value that names nothing, and the same
        // record can be passed again.
        Store64(record, offsetof(_ARC_RW_BLOCK_INFO, block), 0);
    }
    CArchive* archive = ArcFromHandle(Load64(record, offsetof(_ARC_RW_BLOCK_INFO, archive)));
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    CArcRWBlock* block = nullptr;
    if (const uint32_t r = archive->CreateRWBlock(&block); r != 0) {
        return r;
    }
    // Success without a block is treated as an internal error, so a null pointer never enters the
    // table.
    if (block == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    const uint64_t value = ArcBlockTableAdd(block);
    // A value of 0 means the table did not take the block. It still belongs to this function then,
    // and has to be destroyed here or it would leak.
    if (value == 0) {
        block->Destroy();
        return ORV_ERROR(api::kEngNoMemory);
    }
    Store64(record, offsetof(_ARC_RW_BLOCK_INFO, block), value);
    return 0;
}

// Act 321.
uint32_t DropBlock(void* record, size_t length) {
    if (record == nullptr || length < sizeof(_ARC_RW_BLOCK_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const uint64_t value = Load64(record, offsetof(_ARC_RW_BLOCK_INFO, block));
    // Dropping nothing succeeds, while a nonzero value that is not in the table is an error.
    if (value == 0) {
        return 0;
    }
    if (!ArcBlockTableHas(value)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    ReleaseBlock(value);
    return 0;
}

// The excludes text of an archive copied into memory act 348 releases:
// the list's strings and its closing empty one.
uint32_t PutExcludes(CArchive* archive, void* record) {
    // The list is an array this function must free with delete[], which it does on both ways out
    // below. No list is no failure: the field becomes 0 and the act succeeds.
    char* list = archive->OldExcludesCompatibility_LoadExcludesFile(nullptr);
    if (list == nullptr) {
        Store64(record, _ARC_EXCLUDES_INFO::kOffExcludes, 0);
        return 0;
    }
    size_t size = 0;
    // Each turn skips one string with its zero, and the empty string stops the walk. For "ab", "c"
    // and the closing empty one, size goes 0, 3, 5, and the step after the loop makes it 6. An
    // empty list ends with size 1.
    while (list[size] != '\0') {
        size += std::strlen(list + size) + 1;
    }
    size += 1;
    // One byte more than the list is allocated and set to zero, so the six-byte list above becomes
    // a block of seven that ends in two zeros.
    void* copy = std::malloc(size + 1);
    if (copy == nullptr) {
        delete[] list;
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::memcpy(copy, list, size);
    static_cast<char*>(copy)[size] = '\0';
    delete[] list;
    // The copy is registered with its full allocated size before its address reaches the record,
    // so the caller never holds a pointer the engine has no note of.
    CStubMan::KeepStubActMemory(copy, size + 1);
    Store64(record, _ARC_EXCLUDES_INFO::kOffExcludes, reinterpret_cast<uintptr_t>(copy));
    return 0;
}

}  // namespace

// Act 347.
static uint32_t OldExcludes(CStubMan& man, void* record, size_t length) {
    using E = _ARC_EXCLUDES_INFO;
    using H = _GET_ARC_HANDLE_INFO;
    if (record == nullptr || length < E::kSize) {
        return api::kEngBadOpCode;
    }
    const uint64_t handle = Load64(record, E::kOffArchive);
    // A known handle is served straight from the open archive. Only a handle of 0 goes on to open
    // one by index name; another value is refused, not taken as a request to open.
    if (CArchive* archive = ArcFromHandle(handle)) {
        return PutExcludes(archive, record);
    }
    if (handle != 0) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const auto* r = static_cast<const uint8_t*>(record);
    // What follows builds the record Vbf_ArcGetHandle takes, as for act 278. It starts all zero,
    // so fields not copied below stay 0 and the names are terminated without further writes.
    auto open = std::make_unique<uint8_t[]>(E::kOpenRecordLength);
    std::memset(open.get(), 0, E::kOpenRecordLength);
    Store32(open.get(), H::kOffRecordLength, uint32_t(E::kOpenRecordLength));
    std::memcpy(open.get() + H::kOffPassword, r + E::kOffPassword, E::kPasswordSize);
    std::memcpy(open.get() + H::kOffCredentials, r + E::kOffCredentials, sizeof(_NetCredentials));
    std::memcpy(open.get() + H::kOffPartitionHandle, r + E::kOffPartitionHandle, 8);
    std::memcpy(open.get() + H::kOffPartitionId, r + E::kOffPartitionId, sizeof(ObjID_tag));
    // The index name is bounded by its field; the archive name stays empty.
    const std::string index = ArcRecordText(record, length, E::kOffIndexName, E::kIndexNameSize);
    // The index name and the archive name stand one after the other, and the two bytes held back
    // are their terminators. Even an index name that fills the room is thus followed by its own
    // zero and by an empty archive name.
    const size_t room = E::kOpenRecordLength - H::kOffNames - 2;
    std::memcpy(open.get() + H::kOffNames, index.data(), std::min(index.size(), room));
    if (const uint32_t rc = man.Vbf_ArcGetHandle(open.get(), E::kOpenRecordLength, nullptr, 1);
        rc != 0) {
        return rc;
    }
    CArchive* archive = ArcFromHandle(Load64(open.get(), H::kOffHandle));
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // The excludes are copied out while the archive is still open. The result is kept across the
    // close, whose own result is not looked at, so a failed copy is reported and the archive is
    // closed all the same.
    const uint32_t rc = PutExcludes(archive, record);
    man.Vbf_ArcCloseFile(open.get(), E::kOpenRecordLength);
    return rc;
}

// Act 280.
static uint32_t Children(CStubMan& man, void* record, size_t length) {
    using C = _ARC_CHILDREN_INFO;
    if (record == nullptr || length < C::kSize) {
        return api::kEngBadOpCode;
    }
    auto* r = static_cast<uint8_t*>(record);
    // The count is cleared before the handle is judged, so a refused call does not leave the
    // caller's old number standing.
    Store32(r, C::kOffCount, 0);
    const uint64_t handle = Load64(r, C::kOffArchive);
    CArchive* archive = ArcFromHandle(handle);
    if (handle != 0 && archive == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // With writing off, an archive that passes the pipe test is not asked for its children: the
    // act succeeds with the count of 0 stored above.
    if (archive != nullptr && CBaseObj::m_writeEnable == 0 &&
        imgRef_IsFileNamePipe(archive->GetArchiveRef()) != 0) {
        return 0;
    }
    CArchive** children = nullptr;
    uint32_t count = 0;
    uint32_t rc = 0;
    // Mode 0 needs an archive and lists its own children. The other modes pass the archive on even
    // when it is null, which a handle of 0 gives.
    if (r[C::kOffMode] == 0) {
        if (archive == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        uint32_t n = 0;
        if (rc = archive->GetChildrenNum(&n); rc != 0) {
            return rc;
        }
        Store32(r, C::kOffCount, n);
        // The length asked for is the record's size and a handle each: a
        // little more than the handles need, as callers are used to.
        if (C::kSize + 8 * uint64_t(n) > length) {
            Store32(r, C::kOffNeeded, uint32_t(C::kSize + 8 * uint64_t(n)));
            return api::kEngNoMemory;
        }
        rc = archive->GetChildren(&children, &count, 1);
    } else {
        rc = man.Vbf_ArcGetChildrenEx(archive, &children, &count);
    }
    // The array gets its owner before rc is looked at, so it is freed on the error paths too. Only
    // the array is released, not the archives it points at.
    std::unique_ptr<CArchive*[]> owned(children);
    if (rc != 0) {
        return rc;
    }
    Store32(r, C::kOffCount, count);
    // The size is tested again because the other mode has had no test yet, and the count
    // GetChildren returns is the one the loop below writes by.
    const uint64_t needed = C::kSize + 8 * uint64_t(count);
    if (needed > length) {
        Store32(r, C::kOffNeeded, uint32_t(needed));
        return api::kEngNoMemory;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Store64(r, C::kOffChildren + 8 * size_t(i),
                children[i] != nullptr ? children[i]->GetHandle() : 0);
    }
    return 0;
}

uint32_t CStubMan::Vbf_ActArc(int32_t code, void* record, size_t length, _STUBACTION* pending) {
    (void)pending;
    // Cases without a check of their own hand record and length on unchanged, so the handler has
    // to validate them. A code that has no case answers 0 and its record is not read.
    switch (code) {
        case 272:
            return Vbf_ArcRestore(record, length, pending);
        case 273:
            return Vbf_ArcCheckRestore(record, length);
        case 274:
            return Vbf_ArcBackup(record, length, pending, nullptr);
        case 278:
            return Vbf_ArcGetHandle(record, length, pending, 1);
        case 279: {
            using P = _ARC_PARENT_INFO;
            if (record == nullptr || length < P::kSize) {
                return api::kEngBadOpCode;
            }
            // No handle has no parent; a value the list does not know is
            // refused.
            const uint64_t handle = Load64(record, P::kOffArchive);
            // The parent field is written in each outcome: an unknown handle stores 0 there and
            // then returns the error.
            CArchive* archive = ArcFromHandle(handle);
            CArchive* parent = archive != nullptr ? Vbf_ArcGetParent(archive) : nullptr;
            Store64(record, P::kOffParent, parent != nullptr ? parent->GetHandle() : 0);
            return handle != 0 && archive == nullptr ? ORV_ERROR(api::kEngBadArchive) : 0;
        }
        case 280:
            return Children(*this, record, length);
        case 281:
            return Vbf_ArcMerge(record, length, pending);
        case 282:
        case 306:
        case 307:
            return ArchiveInfo(code, record, length);
        case 283:
            return CdbDrives(record, length);
        case 292:
            if (record == nullptr || length < sizeof(_CDB_ENGINE_BURNER_INFO)) {
                return api::kEngNoMemory;
            }
            return CDB_GetBurnerInfo(static_cast<_CDB_ENGINE_BURNER_INFO*>(record));
        case 294:
            return Vbf_ArcCheckIntegrity(record, length, pending);
        case 297:
            return Vbf_ArcPredictArchiveSize(record, length);
        case 312:
            if (record == nullptr || length < _GET_ARC_HANDLE_INFO::kSize) {
                return api::kEngBadOpCode;
            }
            return Vbf_ArcDeleteArchive(record, length, pending);
        case 318:
            // Its record points at two more records of the caller, which no
            // table can vouch for: engine code only, as act 328.
            if (record == nullptr || length < sizeof(_REARRANGE_ARCHIVE_INFO)) {
                return ORV_ERROR(api::kEngBadParam);
            }
            // The size has been tested by now, and a caller outside the internal scope is stopped
            // before the handler, which gets no length, can follow the record's pointers.
            if (!ArcInternalActScope::Active()) {
                return ORV_ERROR(api::kEngBadOpCode);
            }
            return Vbf_ArcRearrange(record);
        case 319:
            return LocationKind(record, length);
        case 320:
            return NewBlock(record, length);
        case 321:
            return DropBlock(record, length);
        case 324:
            return Vbf_ArcCloseFile(record, length);
        case 326:
            Vbf_CloseArcsList();
            return 0;
        case 328:
            if (record == nullptr || length < 8) {
                return api::kEngBadOpCode;
            }
            // The record is a row object in the caller's memory: only the
            // engine's own code may hand one over.
            if (!ArcInternalActScope::Active()) {
                return ORV_ERROR(api::kEngBadOpCode);
            }
            return ArcPutDirectoryRow(*static_cast<const ArchiveDirectory::FieldList*>(record));
        case 337:
            if (record == nullptr || length < _ARC_PART_DEPENDENCES_INFO::kSize) {
                return api::kEngBadOpCode;
            }
            return Vbf_ArcQueryPartDependences(record, length);
        case 345:
            return Vbf_ArcDeleteFolder(record, length, pending);
        case 347:
            return OldExcludes(*this, record, length);
        default:
            return 0;
    }
}
