/*
 * Builds partition objects from fdisk table entries or from another partition, and answers
 * questions about their type, extent, neighbours and numbering. Both InitFDiskData forms turn byte
 * extents into sector numbers in m_entry, call Create to bind the disk and fill the information
 * record, and keep the source entry in m_layoutEntry for later identity and numbering queries.
 * CreateCopy instead takes over a source's state and points at its physical partition, the one
 * that holds the fdisk item reference and the lock counter. Queries that need the disk check it
 * with CDisk::Valid and otherwise fall back to a fixed answer or an error.
 */
#include "part.h"

#include <cstring>
#include <new>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "model_root.h"
#include "part_guids.h"
#include "runtime/services.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

bool IsZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Takes a type with bit 4 already cleared. For these types bit 4 is no hidden mark, so both
// conversions hand the caller's byte back untouched.
bool NoHiddenForm(uint8_t b) {
    switch (b) {
        case 0x00:
        case 0x05:
        case 0x0F:
        case 0x44:
        case 0x45:
        case 0xA7:
        case 0xA8:
        case 0xED:
            return true;
        default:
            return false;
    }
}

// Also takes the type with bit 4 cleared. Here the usual sense is reversed: the form with bit 4
// set is the visible one, so 0x13 is visible and 0x03 hidden.
bool VisibleWithBit4(uint8_t b) {
    switch (b) {
        case 0x03:
        case 0x28:
        case 0x29:
        case 0x8F:
        case 0xCB:
        case 0xCE:
        case 0xEE:
        case 0xEF:
            return true;
        default:
            return false;
    }
}

// Six characters per FsTypeCode.
const char* const kLogFsNames[30] = {"FAT16 ", "FAT12 ", "FAT32 ", "APFS  ", "NTFS  ", "EXT2FS",
                                     "LSWAP ", "LSWAP2", "EXT3FS", "      ", "      ", "      ",
                                     "      ", "      ", "      ", "      ", "      ", "      ",
                                     "      ", "      ", "      ", "      ", "      ", "HFS   ",
                                     "EXT4FS", "ExFAT ", "ReFS  ", "XFS   ", "ReFS3 ", "BtrFS "};

}  // namespace

// Clears bit 4 to find the base type, then picks its visible form: 0x17 gives 0x07, while 0x03
// gives 0x13. A byte that is already visible comes back the same, which is what IsHidden relies
// on.
uint8_t CPartition::GetTypeUnHidden(uint8_t type) {
    uint8_t b = type & 0xEF;
    if (NoHiddenForm(b)) {
        return type;
    }
    return VisibleWithBit4(b) ? uint8_t(type | 0x10) : b;
}

// Mirror of GetTypeUnHidden: 0x07 gives 0x17, and 0x13 gives 0x03. A list change in either helper
// above affects both directions together, so the two stay inverse.
uint8_t CPartition::GetTypeHidden(uint8_t type) {
    uint8_t b = type & 0xEF;
    if (NoHiddenForm(b)) {
        return type;
    }
    return VisibleWithBit4(b) ? b : uint8_t(type | 0x10);
}

// A type is hidden when making it visible would change it. Types without a hidden form are
// returned unchanged and so never count as hidden.
bool CPartition::IsHidden(uint8_t type) {
    return type != GetTypeUnHidden(type);
}

CPartition::CPartition(int kind) : CContainer(kind) {
    // Without its file-system object the partition is unusable; operator
    // new throws and the container is unwound.
    m_pFileSystem = new CFileSystem(this);
}

CPartition::~CPartition() {
    // References left open are given back: the volume first, then its block.
    for (; m_vozdRefs > 0 && m_pVozd != nullptr; --m_vozdRefs) {
        VOZDCloseVolume(m_pVozd);
    }
    // The volume service is told about the block while the block still exists; only then is it
    // destroyed.
    if (m_pVolumeRWBlock != nullptr) {
        VOZDInformRWBlockDestroy(m_pVolumeRWBlock);
        m_pVolumeRWBlock->Destroy();
        m_pVolumeRWBlock = nullptr;
    }
    delete m_pFileSystem;
    m_pFileSystem = nullptr;
    // A copy made by CreateCopy points at its source's physical partition and owns no item
    // reference, so releasing here is limited to the physical partition itself.
    if (m_pFDiskItem != nullptr && GetPhysicalPartition() == this) {
        m_pFDiskItem->Release();
    }
    m_pFDiskItem = nullptr;
}

bool CPartition::IsPhysical() {
    // Until m_pPhysical is set the base class decides. Create uses that answer to make a partition
    // its own physical one; afterwards the pointer alone decides, so a copy pointing at another
    // partition answers false.
    if (m_pPhysical == nullptr) {
        return CBaseObj::IsPhysical();
    }
    return m_pPhysical == this;
}

void CPartition::UpdateEntryChs() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        return;
    }
    disk->SetEntryChs(&m_entry);
}

// Common last stage of both InitFDiskData forms. The disk must be valid, since its manager and
// geometry are taken over here. A null entry keeps whatever m_entry already holds.
uint32_t CPartition::Create(CDisk* disk, const tag_Partition* entry) {
    if (!CDisk::Valid(disk)) {
        return kBioErrNotFound;
    }
    SetStubMan(disk->GetStubMan());
    m_pDisk = disk;
    m_diskSectorsPerTrack = disk->GetPhysicalGeometry().sectorsPerTrack;
    if (entry != nullptr) {
        m_entry = *entry;
    }
    if (IsPhysical()) {
        m_pPhysical = this;
    }
    if (disk->DiskType == kDiskGpt && IsBackupHaven()) {
        std::memcpy(m_gptTypeGuid, gpt_type::kBackupHaven, 16);
    }
    // Called last because the record is built from the members set above.
    GetInfo(nullptr, 0, 0, 0);
    return 0;
}

uint32_t CPartition::InitFDiskData(CDisk* disk, fdisk::IFDiskItem* item,
                                   const api::PARTITION_INFORMATION& slot, uint32_t index) {
    uint32_t itemKind = 0;
    if (item != nullptr) {
        fdisk::FDISK_ITEM info{};
        size_t returned = 0;
        if (item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) ==
            0) {
            // An item that is missing or fails the query leaves the kind at 0, and the entry is
            // then handled as one that is not logical.
            itemKind = info.ItemType;
        }
    }
    if (!CDisk::Valid(disk)) {
        return kBioErrNotFound;
    }
    uint32_t sector = disk->GetSectorSize();
    if (sector == 0 || slot.StartingOffset < 0 || slot.PartitionLength < 0) {
        return api::kEngBadParam;
    }
    m_pDisk = disk;
    tag_Partition e{};
    e.type = slot.PartitionType;
    // Byte offsets become inclusive sector numbers. With 512-byte sectors, offset 1048576 and
    // length 104857600 give first sector 2048 and last sector 206847.
    e.firstSector = uint64_t(slot.StartingOffset) / sector;
    e.lastSector = (uint64_t(slot.StartingOffset) + uint64_t(slot.PartitionLength)) / sector - 1;
    // Empty entries and logical partitions occupy no slot of the main table. Other indexes are cut
    // to three bits, because the slot shares the flags byte in bits 5 to 7: index 2 is stored as
    // 0x40.
    uint8_t slotNumber =
        e.type == 0 || itemKind == fdisk::FDISK_ITEM_MBR_LOGICAL ? kNoSlot : uint8_t(index & 7);
    e.flags = uint8_t(
        (e.type == 0 ? kEntryFree : 0) | (slot.BootIndicator & 1 ? kEntryBootable : 0) |
        (slot.Erroneous ? kEntryError : 0) | kEntryPrimary | kEntryFromFDisk | slotNumber << 5);
    m_entry = e;
    UpdateEntryChs();
    // Create copies its argument over m_entry, so the local entry must first pick up the CHS
    // fields just filled in there.
    e = m_entry;
    // An empty entry keeps no item, and so takes no reference.
    if (e.type != 0 && item != nullptr) {
        m_pFDiskItem = item;
        item->AddRef();
    }
    uint32_t r = Create(disk, &e);
    if (r != 0) {
        return r;
    }
    // The MBR slot is widened to the extended form, so m_layoutEntry has one layout for both table
    // styles and PartitionStyle tells them apart.
    const api::PARTITION_INFORMATION_EX x = MbrEntryEx(slot);
    std::memcpy(m_layoutEntry.raw, &x, sizeof x);
    return 0;
}

api::PARTITION_INFORMATION_EX CPartition::MbrEntryEx(const api::PARTITION_INFORMATION& slot) {
    // Zero initialisation matters: fields not assigned below are stored in m_layoutEntry with the
    // rest.
    api::PARTITION_INFORMATION_EX x{};
    x.PartitionStyle = api::PARTITION_STYLE_MBR;
    x.StartingOffset = slot.StartingOffset;
    x.PartitionLength = slot.PartitionLength;
    x.PartitionNumber = slot.PartitionNumber;
    x.RewritePartition = slot.RewritePartition;
    x.Erroneous = slot.Erroneous;
    x.Mbr.PartitionType = slot.PartitionType;
    x.Mbr.BootIndicator = slot.BootIndicator;
    x.Mbr.RecognizedPartition = slot.RecognizedPartition;
    x.Mbr.HiddenSectors = slot.HiddenSectors;
    return x;
}

uint32_t CPartition::InitFDiskData(CDisk* disk, fdisk::IFDiskItem* item,
                                   const api::PARTITION_INFORMATION_EX& entry) {
    if (!CDisk::Valid(disk)) {
        return kBioErrNotFound;
    }
    uint32_t sector = disk->GetSectorSize();
    if (sector == 0) {
        return api::kEngBadParam;
    }
    const auto* type = reinterpret_cast<const uint8_t*>(&entry.Gpt.PartitionType);
    // An all-zero type GUID marks an unused GPT entry.
    bool used = !IsZero(type, 16);
    m_pDisk = disk;
    tag_Partition e{};
    // GPT has no type byte, so 1 merely says "in use" here. On a retained disk FindRetainedSlot
    // may replace it with the type byte of the matching MBR entry.
    e.type = used ? 1 : 0;
    e.flags = uint8_t((used ? 0 : kEntryFree) |
                      (std::memcmp(type, gpt_type::kEfi, 16) == 0 ? kEntryBootable : 0) |
                      kEntryPrimary | kEntryFromFDisk | kNoSlot << 5);
    // A reader's erroneous entry may have no extent at all; it stays in the
    // list, marked, with what could be read of it.
    uint64_t start = entry.StartingOffset < 0 ? 0 : uint64_t(entry.StartingOffset);
    uint64_t length = entry.PartitionLength < 0 ? 0 : uint64_t(entry.PartitionLength);
    e.firstSector = start / sector;
    uint64_t endByte = start + length;
    // The end is exclusive in bytes and inclusive in sectors. An end inside the first sector gives
    // 0, as subtracting 1 from an unsigned 0 would wrap to the largest sector number.
    e.lastSector = endByte / sector == 0 ? 0 : endByte / sector - 1;
    if (entry.Erroneous || length == 0) {
        e.flags |= kEntryError;
    }
    m_entry = e;
    UpdateEntryChs();
    e = m_entry;
    m_gptAttributes = entry.Gpt.Attributes;
    m_gptEntryNumber = entry.PartitionNumber;
    std::memcpy(m_layoutEntry.raw, &entry, sizeof entry);
    if (used && item != nullptr) {
        m_pFDiskItem = item;
        item->AddRef();
    }
    uint32_t r = Create(disk, &e);
    if (r != 0) {
        return r;
    }
    // The end is passed in bytes because MBR entries are compared in bytes. This runs after
    // Create, which would otherwise overwrite the slot, flags and type found here.
    if (used && disk->DiskRetained) {
        FindRetainedSlot(disk, endByte);
    }
    SetVolumeGptTypeGUID(type);
    SetVolumeGptGUID(reinterpret_cast<const uint8_t*>(&entry.Gpt.PartitionId));
    // The record carries the GPT identity the type tests read.
    GetInfo(nullptr, 0, 0, 0);
    if (used && gpt_type::Is(type, gpt_type::kCoreStorage)) {
        // One byte longer than the name field and zeroed, which leaves room for the terminator.
        char name[_PARTITION_INFO::kDeviceNameSize + 1] = {};
        m_info.Text(_PARTITION_INFO::kOffDeviceName, sizeof name, name);
        ReadCoreStorage(name);
    }
    return 0;
}

void CPartition::ReadCoreStorage(const char* name) {
    // Cleared first, so that every early return leaves an empty description and not one from an
    // earlier read.
    m_coreStorage = CoreStorageDescription{};
    ICoreStorageQueries* h = Layers().CoreStorage();
    if (name == nullptr || name[0] == '\0' || h == nullptr) {
        return;
    }
    const uint32_t kind = h->Kind(name);
    if (kind != 1 && kind != 2) {
        return;
    }
    CoreStorageDescription d{};
    d.kind = kind;
    using Query = const char* (ICoreStorageQueries::*)(const char*, char*, size_t);
    // Runs one query through a member pointer and ends the text in the last byte of the buffer, so
    // a query that fills the whole buffer still leaves a terminated string. One that writes
    // nothing leaves it empty, since d starts zeroed.
    auto text = [h, name](Query get, char* out, size_t size) {
        (h->*get)(name, out, size);
        out[size - 1] = '\0';
    };
    text(&ICoreStorageQueries::GroupName, d.groupName, sizeof d.groupName);
    text(&ICoreStorageQueries::GroupUuid, d.groupUuid, sizeof d.groupUuid);
    text(&ICoreStorageQueries::VolumeName, d.volumeName, sizeof d.volumeName);
    text(&ICoreStorageQueries::VolumeUuid, d.volumeUuid, sizeof d.volumeUuid);
    m_coreStorage = d;
}

// Swaps the fdisk item behind the partition and, if given, its stored entry. It refuses while
// block references are open on an existing item; a partition with no item yet can still receive
// one.
uint32_t CPartition::SetFDiskItem(fdisk::IFDiskItem* item,
                                  const api::PARTITION_INFORMATION_EX* entry) {
    if (!m_blockRefs.empty() && m_pFDiskItem != nullptr) {
        return kBioErrIoInUse;  // the block in use stands on the old item
    }
    // Only the physical partition holds references (its destructor gives
    // them back).
    const bool holds = GetPhysicalPartition() == this;
    // The new reference is taken before the old one is dropped. If both are the same item, the
    // reverse order could bring its count to zero and destroy it.
    if (item != nullptr && holds) {
        item->AddRef();
    }
    if (m_pFDiskItem != nullptr && holds) {
        m_pFDiskItem->Release();
    }
    // A partition that is not physical ends up with no item, because it holds no reference that
    // would keep one alive.
    m_pFDiskItem = holds ? item : nullptr;
    if (entry != nullptr) {
        std::memcpy(m_layoutEntry.raw, entry, sizeof *entry);
        if (entry->PartitionStyle == api::PARTITION_STYLE_GPT) {
            m_gptEntryNumber = entry->PartitionNumber;
        }
    }
    return 0;
}

// On a disk that keeps MBR entries beside its GPT, finds the MBR entry ending at the same byte and
// takes over its slot, boot flag and type. Without a match the entry stays as InitFDiskData made
// it.
void CPartition::FindRetainedSlot(CDisk* disk, uint64_t endByte) {
    auto* mm = static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
    api::IDeviceRWBlock* block = disk->GetDiskRWBlock();
    if (mm == nullptr || block == nullptr) {
        return;
    }
    api::DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    uint64_t size = 0;
    // A failed read leaves the entry as the GPT gives it.
    if (GetDriveLayout(block, mm, log, &layout, &size) == 0 && layout != nullptr) {
        // The main table has four slots, so entries after the fourth are not looked at.
        const uint32_t count = layout->PartitionCount < 4 ? layout->PartitionCount : 4;
        for (uint32_t i = 0; i < count; ++i) {
            const api::PARTITION_INFORMATION& s = layout->PartitionEntry[i];
            if (s.PartitionType == 0 || s.StartingOffset < 0 || s.PartitionLength < 0 ||
                uint64_t(s.StartingOffset) + uint64_t(s.PartitionLength) != endByte) {
                continue;
            }
            // Partition numbers start at 1 and slots at 0: partition 3 sits in slot 2.
            SetSlotNumber(uint8_t((s.PartitionNumber - 1) % 8));
            m_entry.flags = (s.BootIndicator & 1) ? uint8_t(m_entry.flags | kEntryBootable)
                                                  : uint8_t(m_entry.flags & ~kEntryBootable);
            m_entry.type = s.PartitionType;
            break;
        }
    }
    // The layout is freed even when the read reported failure, as it may have been allocated by
    // then.
    if (layout != nullptr) {
        mm->Free(layout);
    }
}

// Makes this object a second view of the source, under its own disk and handle. It takes no fdisk
// item reference; the source's physical partition keeps that.
uint32_t CPartition::CreateCopy(CDisk* disk, CPartition* source) {
    if (disk == nullptr || source == nullptr || !CDisk::Valid(disk)) {
        return kBioErrNotFound;
    }
    SetStubMan(disk->GetStubMan());
    m_pDisk = disk;
    m_diskSectorsPerTrack = source->m_diskSectorsPerTrack;
    std::memcpy(m_gptGuid, source->GetVolumeGptGUID(), 16);
    std::memcpy(m_gptTypeGuid, source->GetVolumeGptTypeGUID(), 16);
    m_entry = source->m_entry;
    source->GetInfo(&m_info, 0, 0, 0);
    m_minSizeShown = source->m_minSizeShown;
    m_minSizeGiven = source->m_minSizeGiven;
    // The record was just filled by the source and names the source as its owner, so the handle
    // must be replaced after GetInfo.
    m_info.set_u64(_PARTITION_INFO::kOffSelf, GetHandle());
    m_layoutEntry = source->m_layoutEntry;
    m_backupHaven = source->IsBackupHaven() ? 1 : 0;
    // Needs the record filled above, so it cannot move before GetInfo.
    m_pFileSystem->Create(&m_info, source->GetFileSystem());
    m_ntfsVersion = source->m_ntfsVersion;
    // A failure to copy the comments is held back until the identity and remaining state are in
    // place; only the mount path is then left out.
    uint32_t comments = CopyComments(source);
    m_gptAttributes = source->m_gptAttributes;
    m_gptEntryNumber = source->m_gptEntryNumber;
    std::memcpy(m_bitlocker, source->m_bitlocker, sizeof m_bitlocker);
    m_coreStorage = source->m_coreStorage;
    m_fsChkNeeded = source->m_fsChkNeeded;
    m_fsDirty = source->m_fsDirty;
    if (source->IsFreeSpaceFdiskCreated()) {
        m_freeSpaceFdiskCreated = 1;
    }
    std::memcpy(m_label, source->GetLabel(), sizeof m_label);
    // Ends the label whatever the source buffer held in its last byte.
    m_label[sizeof m_label - 1] = '\0';
    m_pPhysical = source->GetPhysicalPartition();
    TakeIdentity(source);
    if (comments != 0) {
        return comments;
    }
    std::memcpy(m_mountPath, source->m_mountPath, sizeof m_mountPath);
    return 0;
}

uint32_t CPartition::GetID(ObjID_tag* id) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (id == nullptr) {
        return api::kEngBadParam;
    }
    // The disk fills its part of the ID first. The fields below then narrow it to this partition,
    // and the flags are added to the disk's own, not put in their place.
    uint32_t r = disk->GetID(id);
    if (r != 0) {
        return r;
    }
    id->kind = m_kind;
    id->partNumber = GetPartRelativeNumber();
    id->serial = uint32_t(m_objectNumber);
    id->start64 = GetStart();
    uint32_t flags = kObjIdStart64;
    if (IsPrimary()) {
        flags |= kObjIdPrimary;
    }
    if (m_kind == kObjExtended) {
        flags |= kObjIdExtended;
    }
    if (IsError()) {
        flags |= kObjIdError;
    }
    if (IsFreeSpace()) {
        flags |= kObjIdFreeSpace;
    }
    id->flags |= flags;
    // The GUID fields are written for GPT disks only; otherwise they keep what the disk's GetID
    // left there.
    if (disk->DiskType == kDiskGpt) {
        std::memcpy(id->partTypeGuid, m_gptTypeGuid, 16);
        std::memcpy(id->partGuid, m_gptGuid, 16);
    }
    return 0;
}

void CPartition::MarkError(int on) {
    m_entry.flags =
        on ? uint8_t(m_entry.flags | kEntryError) : uint8_t(m_entry.flags & ~kEntryError);
}

// Takes inclusive sector numbers, so start equal to end is a partition of one sector. An unchanged
// extent returns 0 at once, and nothing is written even when commit is set.
uint32_t CPartition::SetStartEnd(uint64_t start, uint64_t end, int commit) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (start == GetStart() && end == GetEnd()) {
        return 0;
    }
    if (end < start) {
        return api::kEngBadParam;
    }
    m_entry.firstSector = start;
    m_entry.lastSector = end;
    UpdateEntryChs();
    uint32_t r = 0;
    // The list holding the partition must be put right around the new extent before any commit:
    // the disk's list for a primary, the extended partition's list for a logical one.
    if (IsPrimary()) {
        r = disk->CorrectPartitionsList();
    } else if (CExtendedPartition* ext = disk->GetExtended()) {
        r = ext->CorrectPartitionsList();
    }
    // A table that could not be written is a failure of the change.
    if (r == 0 && commit) {
        r = disk->Commit(0, 1);
    }
    return r;
}

uint32_t CPartition::GetParams(tag_Partition* entry) {
    if (entry == nullptr) {
        return api::kEngBadParam;
    }
    // SetParams stores an entry without touching its CHS fields, so they are brought up to date
    // here before the entry is handed out.
    UpdateEntryChs();
    *entry = m_entry;
    return 0;
}

uint32_t CPartition::SetParams(const tag_Partition* entry) {
    if (entry == nullptr) {
        return api::kEngBadParam;
    }
    m_entry = *entry;
    return 0;
}

void CPartition::SetVolumeGptGUID(const uint8_t* guid) {
    if (guid != nullptr) {
        std::memcpy(m_gptGuid, guid, 16);
    }
}

void CPartition::SetVolumeGptTypeGUID(const uint8_t* guid) {
    if (guid != nullptr) {
        std::memcpy(m_gptTypeGuid, guid, 16);
    }
}

uint32_t CPartition::GetInfoEx(PartLayoutEntry* entry) {
    if (entry == nullptr) {
        return api::kEngBadParam;
    }
    *entry = m_layoutEntry;
    return 0;
}

// Packs the identity as one PARTITION_INFORMATION_GPT followed by the 4-byte entry number;
// SetGptIdentity reads the same layout. The buffer must hold kGptIdentitySize bytes.
void CPartition::GetGptIdentity(uint8_t* out) {
    std::memset(out, 0, kGptIdentitySize);
    api::PARTITION_INFORMATION_EX e{};
    std::memcpy(&e, m_layoutEntry.raw, sizeof e);
    api::PARTITION_INFORMATION_GPT g{};
    // Only a GPT entry has a name to carry over; for any other style the name stays zero. The
    // GUIDs and attributes come from the members in either case, since those may be newer than the
    // stored entry.
    if (e.PartitionStyle == api::PARTITION_STYLE_GPT) {
        g = e.Gpt;
    }
    std::memcpy(&g.PartitionType, m_gptTypeGuid, 16);
    std::memcpy(&g.PartitionId, m_gptGuid, 16);
    g.Attributes = GetGPTAttributes();
    std::memcpy(out, &g, sizeof g);
    std::memcpy(out + sizeof g, &m_gptEntryNumber, 4);
}

void CPartition::SetGptIdentity(const uint8_t* in) {
    api::PARTITION_INFORMATION_GPT g{};
    std::memcpy(&g, in, sizeof g);
    uint32_t number = 0;
    std::memcpy(&number, in + sizeof g, 4);
    SetVolumeGptTypeGUID(reinterpret_cast<const uint8_t*>(&g.PartitionType));
    SetVolumeGptGUID(reinterpret_cast<const uint8_t*>(&g.PartitionId));
    m_gptAttributes = g.Attributes;
    m_gptEntryNumber = number;
    // The stored entry carries the name; its extent is the entry's now, so
    // the commit writes it with this identity.
    api::PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = api::PARTITION_STYLE_GPT;
    // The extent goes back from sectors to bytes: sector 2048 of 512 bytes becomes 1048576.
    // GetSectorSize is 0 without a valid disk, so the disk must be set before this call.
    e.StartingOffset = int64_t(GetStart() * GetSectorSize());
    e.PartitionLength = int64_t(GetSize() * GetSectorSize());
    e.PartitionNumber = number;
    e.RewritePartition = 1;
    e.Gpt = g;
    static_assert(sizeof e <= sizeof m_layoutEntry.raw);
    std::memcpy(m_layoutEntry.raw, &e, sizeof e);
}

// A partition put straight into a list has no disk of its own: the disk
// that holds the list is its disk.
IModelLayers& CPartition::Layers() {
    if (CDisk::Valid(m_pDisk)) {
        return m_pDisk->Layers();
    }
    // Climbs through the enclosing containers until one is a disk. When none is, the caller still
    // gets a usable reference, to the empty set of layers.
    for (CContainer* holder = GetContainer(); holder != nullptr; holder = holder->GetContainer()) {
        if (CDisk::Valid(holder)) {
            return static_cast<CDisk*>(holder)->Layers();
        }
    }
    return NoModelLayers();
}

CComputer* CPartition::GetComputer() {
    CDisk* disk = GetDisk();
    return disk ? disk->GetComputer() : nullptr;
}

uint32_t CPartition::GetDiskBIOSNumber() {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetDiskBIOSNumber() : 0;
}

uint32_t CPartition::GetPartNumber() {
    // With no valid disk the answer is 0xFFFFFFFF, unlike the neighbouring queries, which give 0.
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetPartNumber(this) : 0xFFFFFFFF;
}

uint32_t CPartition::GetVolumeNumber() {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetVolumeNumber(this) : 0;
}

// Gives the number Linux uses for the partition, or 0 when it has none. GPT uses the entry number,
// MBR primaries their slot plus one, and logical partitions count up from 5.
uint32_t CPartition::GetLinuxNumber() {
    if (IsFreeSpace()) {
        return 0;
    }
    if (!CDisk::Valid(m_pDisk)) {
        m_lastError = kBioErrInternal;
        return 0;
    }
    CDisk* disk = m_pDisk;
    if (disk->DiskType != kDiskGpt && disk->IsMBRAbsent()) {
        return 0;
    }
    if (IsPrimary()) {
        if (disk->DiskType == kDiskGpt) {
            uint32_t number = 0;
            // Offset 24 in the stored PARTITION_INFORMATION_EX is PartitionNumber, after the
            // 8-byte aligned style, the starting offset and the length.
            std::memcpy(&number, m_layoutEntry.raw + 24, 4);
            return number;
        }
        uint8_t slot = GetSlotNumber();
        return slot <= 3 && disk->AreMbrSlotsUsed() ? slot + 1u : 0u;
    }
    CExtendedPartition* ext = disk->GetExtended();
    if (ext == nullptr) {
        return 0;
    }
    // Numbers 1 to 4 belong to the main table. The count rises before each comparison, so the
    // first logical partition is 5 and the third is 7. Free space is skipped and takes no number.
    uint32_t n = 4;
    for (CBaseObj* o = ext->GetNextObj(nullptr); o; o = ext->GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        if (!p->IsFreeSpace()) {
            ++n;
            if (p->GetStart() == GetStart()) {
                return n;
            }
        }
    }
    return 0;
}

// Null with m_lastError at 0 means the end of the list; a nonzero error means the step failed.
// Logical partitions walk the extended partition's list, others the disk's.
CPartition* CPartition::GetNextPartition() {
    m_lastError = 0;
    if (!IsPrimary() && m_pExtended != nullptr) {
        return static_cast<CPartition*>(m_pExtended->GetNextObj(this));
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return nullptr;
    }
    CPartition* next = disk->GetNextPartition(this, 0);
    m_lastError = disk->GetLastError();
    return next;
}

CPartition* CPartition::GetPrevPartition() {
    m_lastError = 0;
    if (!IsPrimary() && m_pExtended != nullptr) {
        return static_cast<CPartition*>(m_pExtended->GetPrevObj(this));
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return nullptr;
    }
    CPartition* prev = disk->GetPrevPartition(this);
    m_lastError = disk->GetLastError();
    return prev;
}

uint64_t CPartition::GetCylinderSize() {
    if (!CDisk::Valid(m_pDisk)) {
        return 0;
    }
    return m_pDisk->GetLogicalCylinderSize();
}

uint32_t CPartition::GetSectorSize() {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetSectorSize() : 0;
}

uint64_t CPartition::GetRelativeSector() {
    // A primary counts from the start of the disk. A logical partition gets the track length
    // instead, for example 63, whatever its own start is.
    return IsPrimary() ? GetStart() : m_diskSectorsPerTrack;
}

uint64_t CPartition::GetCylinder(uint64_t lba) {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetCylinder(lba) : 0;
}

uint8_t CPartition::GetSide(uint64_t lba) {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetSide(lba) : 0;
}

uint8_t CPartition::GetSector(uint64_t lba) {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetSector(lba) : 0;
}

int CPartition::GetCHS(uint64_t lba, uint16_t* cylinder, uint8_t* head, uint8_t* sector) {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetCHS(lba, cylinder, head, sector) : 0;
}

CDisk* CPartition::GetDisk() {
    if (CDisk::Valid(m_pDisk)) {
        return m_pDisk;
    }
    // Callers that get null return or keep this error.
    m_lastError = CDisk::kNotValid;
    return nullptr;
}

bool CPartition::IsExtended() {
    // Both extended types have no hidden form and pass through the conversion unchanged.
    uint8_t t = GetTypeUnHidden(m_entry.type);
    return t == 0x05 || t == 0x0F;
}

bool CPartition::IsFormatted() {
    return (m_info.u64(_PARTITION_INFO::kOffPartFlags) & kPartFlagFormatted) != 0;
}

bool CPartition::IsHidden() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk && disk->DiskType == kDiskGpt && disk->DiskRetained == 0 &&
        std::memcmp(m_gptTypeGuid, gpt_type::kBasicData, 16) == 0) {
        // Bit 62 is the hidden attribute of a basic data partition: attributes of
        // 0x4000000000000000 give true. Other GPT types, and disks with retained MBR entries, are
        // judged by the type byte instead.
        return (GetGPTAttributes() >> 62) & 1;
    }
    return IsHidden(m_entry.type);
}

uint32_t CPartition::GetDiskNumber() {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetDiskNumber() : 0;
}

uint32_t CPartition::GetPartRelativeNumber() {
    if (!CDisk::Valid(m_pDisk)) {
        return 0;
    }
    CContainer* list = m_pContainer;
    // A partition not yet in a container is looked up in the list it would belong to.
    if (list == nullptr) {
        list = m_pExtended ? static_cast<CContainer*>(m_pExtended) : m_pDisk;
    }
    uint32_t n = list->GetObjNumber(this);
    // A partition missing from the list gets the entry count: with three entries the answer is 3.
    return n == 0xFFFFFFFF ? list->GetEntries() : n;
}

uint64_t CPartition::GetFSSize() {
    uint64_t fs = m_info.u64(_PARTITION_INFO::kOffFsSize);
    // A size of 0 in the record means no file-system size is known, so the whole partition is
    // taken.
    return fs != 0 ? fs : GetSize();
}

uint64_t CPartition::GetUsedSize() {
    if (IsExtended() || !IsFormatted()) {
        return 0;
    }
    return m_info.u64(_PARTITION_INFO::kOffUsedSize);
}

const char* CPartition::GetLogFsName(uint8_t code) {
    return LogFsName(code);
}

const char* CPartition::LogFsName(uint8_t code) {
    // Codes 9 to 22 are blank in the table, and codes from 30 up give the same six blanks, so the
    // result is never null and its width never varies.
    return code < 30 ? kLogFsNames[code] : "      ";
}

void CPartition::ResetBitlockerFlags() {
    for (uint32_t& state : m_bitlocker) {
        state = 0xFFFFFFFF;
    }
}

void CPartition::EnableLock() {
    // The counter lives on the physical partition, so copies of one partition share it.
    ++GetPhysicalPartition()->m_lockEnableCounter;
}

void CPartition::DisableLock() {
    CPartition* p = GetPhysicalPartition();
    // Extra calls stop at 0 and cannot wrap or go negative. After two EnableLock calls and one
    // DisableLock the counter is 1.
    if (p->m_lockEnableCounter > 0) {
        --p->m_lockEnableCounter;
    }
}
