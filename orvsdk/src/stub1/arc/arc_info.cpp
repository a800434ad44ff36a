// What an archive holds, as one information record built from its header
// once and cached; the record of a child archive from its parent's; the
// sizes and counts of all volumes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "ite/index_file.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace {

using G = _GET_ARCHIVE_INFO;

// Header versions from 0x30000 on use the large descriptor forms, unless the header carries the
// old-format flag. GetInfo2 makes the same version cut with version > 0x2FFFF, so the two must
// change together.
constexpr uint32_t kLargeDescVersion = 0x30000;

// What ForKind derives from the header kind alone. BuildInfo then adjusts the mask from the index
// block and adds the flags read from the header.
struct KindInfo {
    int32_t type;
    uint16_t mask;
    uint16_t flags;
};

// Archive type, operation mask and flag bits of a header kind.
KindInfo ForKind(const IMGHDR& h, bool hasIndex) {
    // Only the MBR and first-track kinds take this bit from the presence of an index block. Kind
    // 13 sets it unconditionally, and the remaining kinds can gain it later, when
    // GetPartFromIndexFile writes it into the record.
    const uint16_t index = hasIndex ? kArchiveInfoIndexBased : 0;
    switch (h.kind) {
        case 0:
            return {kArcTypePartition, 0x1FF, 0};
        case 12:
            return {kArcTypePartition, 0x89, kArchiveInfoVirtualDrive};
        case 1:
            return {kArcTypeExtended, 0x1FF, 0};
        case 3:
            return {kArcTypeDisk, 0x1FF, 0};
        case 11:
            return {kArcTypeDisk, 0x89, kArchiveInfoVirtualDrive};
        case 6:
        case 10:
            return {kArcTypeMbr, 0x19, index};
        case 7:
            return {kArcTypeFirstTrack, 0x19, index};
        case 13:
            // This mask is not one of the three that make BuildInfo call GetPartFromIndexFile, so
            // the increment bit of kind 13 is settled there straight from the index block.
            return {kArcTypeComplex, 0x18B,
                    uint16_t(kArchiveInfoVirtualDrive | kArchiveInfoIndexBased)};
        default:
            // An increment of a complex archive loses two operations against the full mask: 0xFD
            // is 0x1FF without bits 1 and 8.
            if (h.kind == IMGHDR::kKindComplex && (h.archFlags & IMGHDR::kArcFlagIncrement) != 0) {
                return {kArcTypeComplex, 0xFD, 0};
            }
            return {kArcTypeComplex, 0x1FF, 0};
    }
}

// Selects the disk reader for the object information. A kind that neither this nor IsPartKind
// accepts, such as 13, gets no object information in BuildInfo, although DescriptorRoom still
// gives it the room of a disk descriptor.
bool IsDiskKind(uint8_t kind) {
    return kind == 3 || kind == 6 || kind == 7 || kind == 10 || kind == 11;
}

bool IsPartKind(uint8_t kind) {
    return kind == 0 || kind == 1 || kind == 12;
}

// The descriptor room of an archive's own object: partition archives keep
// a partition descriptor, all others a disk descriptor.
size_t DescriptorRoom(const IMGHDR& h, bool large) {
    if (IsPartKind(h.kind)) {
        return large ? kLargePartDescSize : kCompactPartDescSize;
    }
    return large ? kLargeDiskDescSize : kCompactDiskDescSize;
}

// A new zero-ended copy of n bytes (one byte longer), or null.
uint8_t* ZeroEndedCopy(const uint8_t* data, uint32_t n) {
    // The length is widened before the addition, so that with a 64-bit size_t an n of 0xFFFFFFFF
    // does not wrap to a zero-byte buffer.
    auto* copy = new (std::nothrow) uint8_t[size_t(n) + 1];
    if (copy != nullptr) {
        if (n > 0) {
            std::memcpy(copy, data, n);
        }
        copy[n] = 0;
    }
    return copy;
}

// Puts an owned buffer into the record, its address as a 64-bit number at `at` and its length,
// without the ending zero, at `lengthAt`. The old buffer is freed first, so `data` must not point
// into it. Null data or a failed allocation leaves address and length both 0, while non-null data
// of length 0 still yields a one-byte buffer.
void ReplaceBuffer(G* info, size_t at, size_t lengthAt, const uint8_t* data, uint32_t n) {
    delete[] reinterpret_cast<uint8_t*>(info->u64(at));
    info->set_u64(at, 0);
    info->set_u32(lengthAt, 0);
    if (data == nullptr) {
        return;
    }
    if (uint8_t* copy = ZeroEndedCopy(data, n); copy != nullptr) {
        info->set_u64(at, reinterpret_cast<uintptr_t>(copy));
        info->set_u32(lengthAt, n);
    }
}

// Decodes into a local record and copies it over only when the reader succeeds, so a descriptor
// that is refused leaves the object information as it was and BuildInfo and GetInfo2 carry on
// without an error. No archive object is passed to the partition reader, so no minimum size is
// asked for here.
void FillObjectInfo(G* info, const uint8_t* desc, uint64_t length, bool disk, bool large,
                    bool layoutFlag) {
    if (desc == nullptr || length == 0) {
        return;
    }
    if (disk) {
        _DISK_INFO d;
        if (FillDiskInfoFromHandle(desc, size_t(length), &d, large, layoutFlag) == 0) {
            std::memcpy(info->raw + G::kOffObjectInfo, d.raw, sizeof d.raw);
        }
    } else {
        _PARTITION_INFO p;
        if (FillPartInfoFromHandle(desc, size_t(length), &p, large, nullptr) == 0) {
            std::memcpy(info->raw + G::kOffObjectInfo, p.raw, sizeof p.raw);
        }
    }
}

}  // namespace

// Answers from the cached record when there is one; otherwise opens the archive, builds the record
// and closes again. The copy given out is a plain byte copy, so the buffer addresses in it still
// belong to this archive and hold only until FreeInfo.
uint32_t CArchive::GetInfo(_GET_ARCHIVE_INFO* out, int mode) {
    if (m_pInfo != nullptr) {
        if (out != nullptr) {
            std::memcpy(out->raw, m_pInfo->raw, sizeof out->raw);
        }
        return 0;
    }
    // Open may lead back into GetInfo before a record exists. The flag turns such an inner call
    // into an error instead of an endless recursion.
    if (m_infoBuilding) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    m_infoBuilding = true;
    const uint32_t opened = Open(mode, 1);
    m_infoBuilding = false;
    if (opened != 0) {
        return opened;
    }
    // The open itself may have built it.
    uint32_t rc = m_pInfo != nullptr ? 0 : BuildInfo(mode);
    // BuildInfo returns 0 only after it has set m_pInfo, so the record can be read here without
    // another check.
    if (rc == 0 && out != nullptr) {
        std::memcpy(out->raw, m_pInfo->raw, sizeof out->raw);
    }
    // Balances the Open above whether or not the build succeeded. The record is a separate object
    // and does not need the archive or its index block to stay open.
    Close(0);
    if (m_pIndexBlock != nullptr) {
        m_pIndexBlock->Close();
    }
    return rc;
}

// Needs the header in memory, so the archive has to be open. The record goes into m_pInfo before
// it is complete, because GetPartFromIndexFile edits it there. The flags are gathered in a local
// variable and stored near the end.
uint32_t CArchive::BuildInfo(int mode) {
    const IMGHDR* h = m_pHeader;
    if (h == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // Releases an earlier record together with the buffers it owns; overwriting the pointer alone
    // would leak them.
    FreeInfo();
    m_pInfo = new (std::nothrow) G();
    if (m_pInfo == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    G* info = m_pInfo;
    info->set_u32(G::kOffVersion, h->version);
    info->set_u64(G::kOffCreationTime, h->creationTime);
    info->set_u32(G::kOffEngineVersion, h->engineVersion);

    const KindInfo k = ForKind(*h, m_pIndexBlock != nullptr);
    uint16_t mask = k.mask;
    uint16_t flags = k.flags;
    if (h->kind == 13 && m_pIndexBlock != nullptr) {
        // For kind 13 the index block decides whether an increment can be added: the bit is
        // cleared first and then set again only if the block allows it.
        mask = uint16_t((mask & ~kArchiveOpIncrement) |
                        (m_pIndexBlock->GetCanIncremented() ? kArchiveOpIncrement : 0));
    }
    m_archiveType = k.type;
    info->set_u32(G::kOffArchiveType, uint32_t(k.type));
    // Has to be stored before GetPartFromIndexFile runs, since that method changes the increment
    // bit of the mask it finds in the record.
    info->set_u16(G::kOffOperationMask, mask);
    if (mask == 0x1FF || mask == 0xFD || mask == 0x89) {
        // The live partition and the lists of the index file; an archive
        // without one is described all the same.
        CPartition* live = nullptr;
        // The result is ignored on purpose, as the description does not depend on it. Passing a
        // pointer instead of null makes the method go on to look the partition up in the model and
        // remember it in m_pIndexPart, which GetInfoFromIndexFile uses later.
        GetPartFromIndexFile(&live);
        mask = info->u16(G::kOffOperationMask);
        // The local flags overwrite the stored ones further down, so the index-based bit that the
        // call may have put into the record is carried over here.
        flags = uint16_t(flags | (info->u16(G::kOffFlags) & kArchiveInfoIndexBased));
    }

    // The object descriptor: the start of the header's variable area.
    const bool old = (h->archFlags & IMGHDR::kArcFlagNotIncrement) != 0;
    // The old-format flag wins over the version: such a header is given the compact room even if
    // its version is 0x30000 or more.
    const bool large = !old && h->version >= kLargeDescVersion;
    // A header no longer than its fixed part gives 0 here instead of an unsigned difference that
    // wraps to a huge number.
    const uint64_t room =
        h->headerLength > IMGHDR::kFixedSize ? h->headerLength - IMGHDR::kFixedSize : 0;
    // The descriptor is bounded by its form, by the length the header declares and by the bytes
    // the header really has. For a large partition archive with varLength 30000 and 25000 bytes
    // behind the fixed part, 23726 bytes are taken.
    const uint64_t n = std::min<uint64_t>({DescriptorRoom(*h, large), h->varLength, room});
    if (n > 0) {
        SetObjHandle(reinterpret_cast<const uint8_t*>(h) + IMGHDR::kFixedSize, n);
    }

    // One byte longer than the header's field and zeroed, because a comment that fills the field
    // has no ending zero of its own.
    char text[sizeof h->comment + 1] = {};
    std::memcpy(text, h->comment, sizeof h->comment);
    info->SetText(G::kOffLabel, G::kLabelSize, text);

    if ((h->archFlags & IMGHDR::kArcFlagEncrypted) != 0)
        flags |= kArchiveInfoEncrypted;
    if ((h->archFlags & IMGHDR::kArcFlagCompressed) != 0)
        flags |= kArchiveInfoCompressed;
    if ((h->archFlags & IMGHDR::kArcFlagOne2One) != 0)
        flags |= kArchiveInfoOneToOne;
    if (old)
        flags |= kArchiveInfoOldFormat;
    if ((h->archFlags & IMGHDR::kArcFlagIncrement) != 0)
        flags |= kArchiveInfoIncrement;
    if ((h->optionFlags & 0x01) != 0)
        flags |= kArchiveInfoBlockCrc;
    // Besides being reported, this bit is handed to the disk reader below as its layout flag,
    // which marks a compact descriptor of a GPT disk.
    if ((h->optionFlags & 0x08) != 0)
        flags |= kArchiveInfoOption3;
    if ((h->optionFlags & 0x10) != 0)
        flags |= kArchiveInfoOption4;
    // The two low bits of the split state are kept as a small number inside the flags, not as
    // separate yes-or-no bits.
    flags = uint16_t(flags | ((IsSplit() & 3) << kArchiveInfoSplitShift));
    info->set_u16(G::kOffFlags, flags);

    const char* index = GetIndexName();
    // An archive without an index name is listed under its own name.
    if (index == nullptr || index[0] == '\0') {
        index = GetArchiveName();
    }
    info->SetText(G::kOffIndexName, G::kIndexNameSize, index);

    info->set_u64(G::kOffGuid, h->guid);
    info->set_u64(G::kOffBaseGuid, h->baseGuid);
    // Mode 1 is chosen only while writing is not enabled and a model exists. CNewArchive passes
    // the mode on when it opens children to add up their sizes.
    const int sizeMode = CBaseObj::m_writeEnable == 0 && m_pStubMan != nullptr ? 1 : 0;
    info->set_u64(G::kOffTotalSize, GetOverallSize(sizeMode));
    info->set_u32(G::kOffFileCount, GetOverallFiles());
    // Byte 36 of the backup information takes precedence over the level in the header when that
    // information is present.
    const uint32_t level =
        m_pBackupInfo != nullptr ? reinterpret_cast<const uint8_t*>(m_pBackupInfo)[36] : h->level;
    info->set_u32(G::kOffCompressionLevel, level);

    // Additional data that GetPartFromIndexFile already took from the index block is kept.
    // Otherwise the tail of the header comes first and the index block second.
    if (info->u64(G::kOffAdditionalData) == 0) {
        const uint32_t tail = h->tailLength;
        // The tail must fit behind the fixed part, and the minimum keeps the subtraction from
        // going below zero. With a header 100 bytes longer than its fixed part and a tail of 40,
        // the data starts 60 bytes behind the fixed part.
        if (tail > 0 &&
            tail <= h->headerLength - std::min<uint32_t>(h->headerLength, IMGHDR::kFixedSize)) {
            ReplaceBuffer(info, G::kOffAdditionalData, G::kOffAdditionalLength,
                          reinterpret_cast<const uint8_t*>(h) + h->headerLength - tail, tail);
        } else if (m_pIndexBlock != nullptr) {
            uint32_t length = 0;
            const uint8_t* data = m_pIndexBlock->GetAdditionalData(&length);
            if (data != nullptr) {
                ReplaceBuffer(info, G::kOffAdditionalData, G::kOffAdditionalLength, data, length);
            }
        }
    }

    // Archives of the old format are described without object information.
    if (!old) {
        uint64_t length = 0;
        const uint8_t* desc = GetObjDescriptor(&length);
        if (IsDiskKind(h->kind)) {
            FillObjectInfo(info, desc, length, true, large, (flags & kArchiveInfoOption3) != 0);
        } else if (IsPartKind(h->kind)) {
            FillObjectInfo(info, desc, length, false, large, false);
        }
    }

    // The record names live archive objects by address, this one and, for an increment, its base.
    // They are references and not owned, so FreeInfo does not touch them.
    info->set_u64(G::kOffObject, reinterpret_cast<uintptr_t>(this));
    if ((flags & kArchiveInfoIncrement) != 0 && m_pStubMan != nullptr) {
        info->set_u64(G::kOffParent, reinterpret_cast<uintptr_t>(FindIncrementParent()));
    }
    (void)mode;
    return 0;
}

// A base identifier of 0 means there is no base to look for. Null is also the answer when there is
// no archive list or no header, and BuildInfo then stores 0 as the parent.
CArchive* CArchive::FindIncrementParent() const {
    CArcList* list = CArcList::Engine();
    if (list == nullptr || m_pHeader == nullptr || m_pHeader->baseGuid == 0) {
        return nullptr;
    }
    return list->GetArcHandleByGUID(m_pHeader->baseGuid);
}

// Builds the record of a child from its parent's record and the child's own descriptor, without
// opening the child. An archive with no descriptor or no parent goes through GetInfo instead,
// which is also where the climb from child to parent ends.
uint32_t CArchive::GetInfo2(_GET_ARCHIVE_INFO* out) {
    uint64_t length = 0;
    if (GetObjDescriptor(&length) == nullptr || length == 0 || m_pParent == nullptr) {
        return GetInfo(out, 1);
    }
    if (m_pInfo == nullptr) {
        // Held locally until it is complete. If the parent fails, m_pInfo stays null and the next
        // call tries again instead of serving a half-filled record.
        auto built = std::make_unique<G>();
        G* info = built.get();
        info->set_u64(G::kOffObject, reinterpret_cast<uintptr_t>(this));
        info->set_u32(G::kOffArchiveType, uint32_t(m_archiveType));
        const char* index = GetIndexName();
        info->SetText(G::kOffIndexName, G::kIndexNameSize, index);
        // Called without an output record, only so that the parent fills its own m_pInfo, which is
        // read next.
        if (uint32_t rc = m_pParent->GetInfo2(nullptr); rc != 0) {
            return rc;
        }
        const G* parent = m_pParent->m_pInfo;
        if (parent == nullptr) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        const uint32_t version = parent->u32(G::kOffVersion);
        info->set_u32(G::kOffVersion, version);
        info->set_u64(G::kOffCreationTime, parent->u64(G::kOffCreationTime));
        info->set_u32(G::kOffEngineVersion, parent->u32(G::kOffEngineVersion));
        std::memcpy(info->raw + G::kOffLabel, parent->raw + G::kOffLabel, G::kLabelSize);
        // Properties of the stored data that hold for a child as well. The split state and the
        // increment, index-based, old-format and option 4 bits describe the parent archive itself
        // and are not passed on.
        const uint16_t inherited = kArchiveInfoEncrypted | kArchiveInfoCompressed |
                                   kArchiveInfoOneToOne | kArchiveInfoBlockCrc |
                                   kArchiveInfoOption3 | kArchiveInfoVirtualDrive;
        const uint16_t flags = uint16_t(parent->u16(G::kOffFlags) & inherited);
        info->set_u16(G::kOffFlags, flags);
        const uint8_t* desc = GetObjDescriptor(&length);
        const bool large = version > 0x2FFFF;
        // The type is used here and not a header kind, since a child is described without a header
        // of its own. MBR and first-track children hold a disk descriptor, extended ones a
        // partition descriptor.
        if (m_archiveType == kArcTypeDisk || m_archiveType == kArcTypeMbr ||
            m_archiveType == kArcTypeFirstTrack) {
            FillObjectInfo(info, desc, length, true, large, (flags & kArchiveInfoOption3) != 0);
        } else if (m_archiveType == kArcTypePartition || m_archiveType == kArcTypeExtended) {
            FillObjectInfo(info, desc, length, false, large, false);
        }
        m_pInfo = built.release();
    }
    if (out != nullptr) {
        std::memcpy(out->raw, m_pInfo->raw, sizeof out->raw);
    }
    return 0;
}

namespace {

constexpr uint32_t kTagPart = 0x3A747250;  // "Prt:"
// The most that is read of one block. It has to stay larger than kPartOffRecord plus the size of
// the partition record, or no block would pass the length check in GetPartFromIndexFile.
constexpr size_t kPartBlockRoom = 16384;
constexpr uint32_t kPartBlockVersion = 0x20110201;
constexpr size_t kPartOffVersion = 32;
// The identifier is stored as two neighbouring 32-bit halves, bytes 606 to 609 and 610 to 613, and
// is put together from them.
constexpr size_t kPartOffGuidLow = 606;
constexpr size_t kPartOffGuidHigh = 610;
constexpr size_t kPartOffRecord = 742;
// Within the index partition record: identifier, start, size.
constexpr size_t kRecOffStart = sizeof(ObjID_tag);
constexpr size_t kRecOffSize = kRecOffStart + 8;

// The object when it is the partition the index partition record
// describes: same start and size.
CPartition* RecordedPartition(CBaseObj* obj, const uint8_t* record) {
    // The type is checked before the cast, because a lookup by identifier can return an object
    // that is not a partition.
    auto* part = obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
    if (part == nullptr || record == nullptr ||
        part->GetStart() != rec::LoadLe64(record + kRecOffStart) ||
        part->GetSize() != rec::LoadLe64(record + kRecOffSize)) {
        return nullptr;
    }
    return part;
}

}  // namespace

// Does three things in order: refreshes the cached record from the index block, finds this
// archive's partition block in the index file and keeps its partition record, and, if `out` is
// given, looks that partition up in the model. Changes made by an earlier step stay when a later
// one fails. A result of 0 with *out null means that the object found does not match the recorded
// start and size.
uint32_t CArchive::GetPartFromIndexFile(CPartition** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (m_pIndexBlock == nullptr) {
        return kArcErrNoIndexBlock;
    }
    api::IIndexFile* index = m_pIndexBlock->IndexFile();
    if (index == nullptr) {
        return kArcErrNoIndexFile;
    }
    const ARCHIV_GUID partGuid = m_pIndexBlock->GetArchivePartGuid();
    // During BuildInfo this is the record under construction. Without a record the step is skipped
    // and the search goes on.
    if (m_pInfo != nullptr) {
        G* info = m_pInfo;
        const bool can = m_pIndexBlock->GetCanIncremented();
        info->set_u16(G::kOffOperationMask,
                      uint16_t((info->u16(G::kOffOperationMask) & ~kArchiveOpIncrement) |
                               (can ? kArchiveOpIncrement : 0)));
        info->set_u16(G::kOffFlags, uint16_t(info->u16(G::kOffFlags) | kArchiveInfoIndexBased));
        uint32_t n = 0;
        const uint8_t* data = m_pIndexBlock->GetExcludes(&n);
        ReplaceBuffer(info, G::kOffExcludes, G::kOffExcludesLength, data, n);
        data = m_pIndexBlock->GetVssWriters(&n);
        ReplaceBuffer(info, G::kOffWriters, G::kOffWritersLength, data, n);
        data = m_pIndexBlock->GetAdditionalData(&n);
        ReplaceBuffer(info, G::kOffAdditionalData, G::kOffAdditionalLength, data, n);
    }
    // The search has to begin at the first block, wherever an earlier use left the index file.
    if (index->Rewind() != 0) {
        return kArcErrNoIndexFile;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kPartBlockRoom]);
    if (block == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    bool older = false;
    bool found = false;
    // Ends when FindBlock finds no further block or when the identifier matches. A block that is
    // unreadable, too short or too old is passed over, not treated as an error.
    for (;;) {
        uint64_t size = 0;
        if (index->FindBlock(kTagPart, 0, &size) != 0) {
            break;
        }
        // Clears what the previous, possibly longer block left in the shared buffer.
        std::memset(block.get(), 0, kPartBlockRoom);
        uint64_t got = 0;
        if (index->ReadBlock(block.get(), kPartBlockRoom, &got) != 0 ||
            got < kPartOffRecord + kArcIndexPartRecordSize) {
            continue;
        }
        // Remembered so that the caller can be told that only older blocks stood in the way, which
        // is a different answer from finding none.
        if (rec::LoadLe32(block.get() + kPartOffVersion) < kPartBlockVersion) {
            older = true;
            continue;
        }
        // A low half of 0x11223344 and a high half of 0x55667788 make 0x5566778811223344.
        const ARCHIV_GUID guid = uint64_t(rec::LoadLe32(block.get() + kPartOffGuidLow)) |
                                 uint64_t(rec::LoadLe32(block.get() + kPartOffGuidHigh)) << 32;
        if (guid == partGuid) {
            found = true;
            break;
        }
    }
    if (!found) {
        return older ? api::kEngIndexVersion : api::kEngIndexBlockNotFound;
    }
    // Allocated once and overwritten by later calls. It comes from calloc, so it has to be
    // released with free and not with delete.
    if (m_pIndexPartRecord == nullptr) {
        m_pIndexPartRecord = static_cast<uint8_t*>(std::calloc(1, kArcIndexPartRecordSize));
        if (m_pIndexPartRecord == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
    }
    std::memcpy(m_pIndexPartRecord, block.get() + kPartOffRecord, kArcIndexPartRecordSize);
    if (out == nullptr) {
        return 0;
    }
    // The partition record has already been stored at this point, so GetInfoFromIndexFile can
    // still use its start and size without a model.
    if (m_pStubMan == nullptr) {
        return api::kEngBadParam;
    }
    ObjID_tag id;
    std::memcpy(&id, m_pIndexPartRecord, sizeof id);
    CBaseObj* obj = m_pStubMan->GetObjByID(&id, 0, 0, nullptr);
    if (obj == nullptr) {
        return m_pStubMan->GetLastError();
    }
    if (CPartition* part = RecordedPartition(obj, m_pIndexPartRecord); part != nullptr) {
        m_pIndexPart = part;
        *out = part;
    }
    return 0;
}

// Brings the cached record of a partition archive up to date from the index file's partition
// record and the live partition, then hands it out through GetInfo2. The corrections are written
// into the cache, so later calls of GetInfo see them too.
uint32_t CArchive::GetInfoFromIndexFile(_GET_ARCHIVE_INFO* out) {
    if (out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A stand-alone archive builds its record from its own header, as
    // GetInfo2 would: built first, it is corrected like one built before.
    if (m_pInfo == nullptr && m_pParent == nullptr) {
        if (const uint32_t rc = GetInfo(nullptr, 1); rc != 0) {
            return rc;
        }
    }
    // The first 8 bytes are left as the caller set them. If GetInfo2 fails, the caller still has
    // the object address and the archive type filled in below.
    std::memset(out->raw + 8, 0, sizeof out->raw - 8);
    out->set_u64(G::kOffObject, reinterpret_cast<uintptr_t>(this));
    out->set_u32(G::kOffArchiveType, uint32_t(m_archiveType));
    if (m_archiveType != kArcTypePartition || m_pInfo == nullptr) {
        return GetInfo2(out);
    }
    G* info = m_pInfo;
    if (m_pIndexPart != nullptr && m_pIndexPartRecord != nullptr && m_pStubMan != nullptr) {
        ObjID_tag recorded;
        ObjID_tag live;
        std::memcpy(&recorded, m_pIndexPartRecord, sizeof recorded);
        // The partition found when the record was built may have left the
        // model since: it is looked up again, never used by its pointer.
        CPartition* part =
            RecordedPartition(m_pStubMan->GetObjByID(&recorded, 0, 0, nullptr), m_pIndexPartRecord);
        m_pIndexPart = part;
        // The identifier of the partition found must equal the recorded one byte for byte before
        // its label is taken over.
        if (part != nullptr && part->GetID(&live) == 0 &&
            std::memcmp(&recorded, &live, sizeof live) == 0) {
            _PARTITION_INFO p;
            if (part->GetInfo(&p, 0, 0, 0) == 0) {
                std::memcpy(info->raw + G::kOffPartVolumeLabel,
                            p.raw + _PARTITION_INFO::kOffVolumeLabel, 260);
                info->set_u16(G::kOffObjectInfo + 533, p.u16(533));
            }
        }
    }
    // Applies even if the partition is no longer in the model, since position and size come from
    // the kept record. A start of 0 is taken as no position and leaves the cached values alone.
    if (m_pIndexPartRecord != nullptr) {
        const uint64_t start = rec::LoadLe64(m_pIndexPartRecord + kRecOffStart);
        const uint64_t size = rec::LoadLe64(m_pIndexPartRecord + kRecOffSize);
        if (start != 0) {
            ObjID_tag id;
            std::memcpy(&id, m_pIndexPartRecord, sizeof id);
            std::memcpy(info->raw + G::kOffObjectInfo + _PARTITION_INFO::kOffId, &id, sizeof id);
            info->set_u64(G::kOffPartStart, start);
            // The end is the last unit that belongs to the partition: a start of 2048 and a size
            // of 1000 give 3047.
            info->set_u64(G::kOffObjectInfo + _PARTITION_INFO::kOffEnd, start + size - 1);
            info->set_u64(G::kOffPartSize, size);
            // Identifiers count physical disks from 128, the record from 0.
            info->set_u32(G::kOffObjectInfo + _PARTITION_INFO::kOffDiskIndex,
                          id.diskNumber >= 128 ? id.diskNumber - 128 : id.diskNumber);
        }
    }
    return GetInfo2(out);
}

// This class has no volumes to add up. CNewArchive has its own versions of this and of the file
// count that do the work.
uint64_t CArchive::GetOverallSize(int) {
    return 0;
}

uint32_t CArchive::GetOverallFiles() {
    return 0;
}

// Follows the next-part references from volume to volume, adds up the file sizes and increments
// *count for each volume, so the caller has to set it to 0 first. Takes over `header`, which must
// come from malloc, and frees it. `file` is opened and closed for each volume and stays the
// caller's. The volume that `header` came from is not included.
uint64_t CArchive::CountArchiveSplits(IMGHDR* header, uint32_t* count, CNAFile* file,
                                      const char* skip) {
    uint64_t total = 0;
    std::string skipped = skip != nullptr ? skip : "";
    // A chain that comes back to a volume it went through ends there.
    std::vector<std::string> seen;
    while (header != nullptr && file != nullptr) {
        imgref_* next = nullptr;
        const uint32_t refs = naGetRefCnt(header);
        imgref_* r = naGetFirstRef(header);
        // Bounded both by the count in the header and by the end of the references.
        for (uint32_t i = 0; r != nullptr && i < refs; ++i, r = naGetNextRef(r)) {
            if ((r->kind & imgref_::kKindMask) == kRefKindNextPart) {
                next = r;
                break;
            }
        }
        const char* name = next != nullptr ? imgRef_GetFileName(next) : nullptr;
        // With volumes A, B and C where C names B again, the walk that starts at A counts B and C
        // and then stops, because B has been seen.
        if (name == nullptr || name[0] == '\0' || skipped == name ||
            std::find(seen.begin(), seen.end(), name) != seen.end()) {
            break;
        }
        // The name points into the header, which is reallocated and overwritten below, so copies
        // are kept for the later comparisons.
        seen.emplace_back(name);
        skipped = name;
        if (file->OpenCreateFile(name, kNaOpenExisting, kNaRead, 0) != 0) {
            break;
        }
        const uint64_t size = file->GetFileSize();
        IMGHDR fixed;
        // The fixed part is checked before its length is used: the header may be neither shorter
        // than the fixed part nor longer than the file, which also bounds the allocation.
        bool ok = size != kNaBadSize && size >= IMGHDR::kFixedSize &&
                  file->ReadFileEx(&fixed, IMGHDR::kFixedSize, 0) == 0 &&
                  std::memcmp(fixed.magic, "VImg", 4) == 0 &&
                  fixed.headerLength >= IMGHDR::kFixedSize && fixed.headerLength <= size;
        IMGHDR* grown = nullptr;
        if (ok) {
            // If this fails, `header` still owns the old block, and the free at the end releases
            // it.
            grown = static_cast<IMGHDR*>(std::realloc(header, fixed.headerLength));
            ok = grown != nullptr;
        }
        if (ok) {
            header = grown;
            // The whole header is needed, because the reference to the following volume lies
            // behind the fixed part. A volume whose header cannot be read in full is not counted.
            ok = file->ReadFileEx(header, fixed.headerLength, 0) == 0;
        }
        file->CloseFile();
        if (!ok) {
            break;
        }
        if (count != nullptr) {
            ++*count;
        }
        total += size;
    }
    std::free(header);
    return total;
}

// Adds the sizes of the children to those of this archive's own volumes. A child that cannot be
// opened is left out of the sum and does not make the call fail.
uint64_t CNewArchive::GetOverallSize(int mode) {
    if (m_pLib == nullptr) {
        return 0;
    }
    // Children are summed a few levels deep at most: archives that name
    // each other in a loop are not followed round it.
    static int nesting = 0;
    // Lowers the counter again on every way out of the function. The outermost call runs at level
    // 1; a call at level 8 still sums its children, while one at level 9 adds only its own
    // volumes.
    struct Nested {
        Nested() { ++nesting; }
        ~Nested() { --nesting; }
    } nested;
    uint64_t total = 0;
    CArchive** children = nullptr;
    uint32_t count = 0;
    if (nesting <= 8 && GetChildren(&children, &count, mode) == 0 && children != nullptr) {
        auto add = [&total, mode](CArchive* child) {
            if (child != nullptr && child->Open(mode, 1) == 0) {
                total += child->GetOverallSize(mode);
                child->Close(0);
            }
        };
        for (uint32_t i = 0; i < count; ++i) {
            if (children[i] != nullptr && children[i]->GetArchiveType() == kArcTypeExtended) {
                CArchive** inner = nullptr;
                uint32_t innerCount = 0;
                if (children[i]->GetChildren(&inner, &innerCount, mode) == 0 && inner != nullptr) {
                    for (uint32_t j = 0; j < innerCount; ++j) {
                        add(inner[j]);
                    }
                }
                // Only the array is released. The archives it points to are not owned here.
                delete[] inner;
                break;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            add(children[i]);
        }
    }
    delete[] children;
    const IMGHDR* h = m_pHeader;
    CNAFile* file =
        h != nullptr ? CreateArcFileInternal(GetArchiveRef(), this, 1, nullptr) : nullptr;
    IMGHDR* copy = nullptr;
    // Only an archive whose flags say that it refers to another volume needs the walk along the
    // chain.
    if (file != nullptr &&
        (h->partFlags & (IMGHDR::kPartFlagFirstRef | IMGHDR::kPartFlagNextRef)) != 0) {
        // CountArchiveSplits reallocates and frees the header it is given, so it gets a copy and
        // never m_pHeader itself.
        copy = static_cast<IMGHDR*>(std::malloc(h->headerLength));
    }
    if (copy != nullptr) {
        std::memcpy(copy, h, h->headerLength);
        uint32_t n = 0;
        // The archive's own name is passed as the one to skip, because its size is added
        // separately on the next line.
        total += CountArchiveSplits(copy, &n, file, GetArchiveName());
        total += m_pLib->GetFileSize();
    } else {
        total += m_pLib->GetOverallArchiveSize();
    }
    delete file;
    return total;
}

// Counts the files by kind: from the references for kinds 3 and 5, from the children for kind 11,
// and from the chain of volumes or the library for the rest.
uint32_t CNewArchive::GetOverallFiles() {
    const IMGHDR* h = m_pHeader;
    if (h != nullptr && (h->kind == 3 || h->kind == 5)) {
        uint32_t n = 1;
        IMGHDR* header = const_cast<IMGHDR*>(h);
        const uint32_t refs = naGetRefCnt(header);
        imgref_* r = naGetFirstRef(header);
        for (uint32_t i = 0; r != nullptr && i < refs; ++i, r = naGetNextRef(r)) {
            const uint8_t kind = r->kind & imgref_::kKindMask;
            // References of kinds 5 to 7 stand for one further file each. Kinds 5, 7 and 2 in one
            // header give 3 files with the archive itself.
            n += kind >= 5 && kind <= 7 ? 1 : 0;
        }
        return n;
    }
    if (h != nullptr && h->kind == 11) {
        uint32_t count = 0;
        GetChildrenNum(&count);
        return 1 + count;
    }
    if (m_pLib == nullptr || h == nullptr) {
        return 0;
    }
    if ((h->partFlags & (IMGHDR::kPartFlagFirstRef | IMGHDR::kPartFlagNextRef)) != 0) {
        CNAFile* file = CreateArcFileInternal(GetArchiveRef(), this, 1, nullptr);
        auto* copy = file != nullptr ? static_cast<IMGHDR*>(std::malloc(h->headerLength)) : nullptr;
        if (copy != nullptr) {
            std::memcpy(copy, h, h->headerLength);
            uint32_t n = 0;
            CountArchiveSplits(copy, &n, file, GetArchiveName());
            // The header copy has already been freed by CountArchiveSplits, so only the file
            // object is left to delete.
            delete file;
            return 1 + n;
        }
        delete file;
    }
    // Also reached when the file object or the header copy could not be made.
    return m_pLib->GetOverallArchiveFiles();
}

// Frees the record and the three buffers that ReplaceBuffer put into it. Records copied out
// earlier hold the same buffer addresses, which are no longer valid after this.
void CArchive::FreeInfo() {
    if (m_pInfo == nullptr) {
        return;
    }
    for (size_t at : {G::kOffAdditionalData, G::kOffExcludes, G::kOffWriters}) {
        delete[] reinterpret_cast<uint8_t*>(m_pInfo->u64(at));
        m_pInfo->set_u64(at, 0);
    }
    delete m_pInfo;
    m_pInfo = nullptr;
}
