// The table commit: sector 0 and the extended chain of an MBR disk, the GPT
// and its hybrid MBR, written from the model; the refresh of the library
// items afterwards; and the small services that write sector 0 directly.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/drive_layout.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "fdisk/mbr/mbr_item.h"
#include "macxio/model_restart.h"
#include "model_root.h"
#include "part.h"
#include "part_guids.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "zodure/layout_ini.h"

namespace {

using Ex = api::PARTITION_INFORMATION_EX;
// Marks an entry that has no number yet. The numbering passes of CommitGPT turn it into the lowest
// free number before a layout goes to the disk.
constexpr uint32_t kUnnumbered = 0xFFFFFFFF;

// The shift is on a 64-bit value, so bit has to be below 64.
bool OptionBit(unsigned bit) {
    return (CModelRoot::GetLayout()->u64(layout::kOffOptions64) & (uint64_t{1} << bit)) != 0;
}

api::IMemoryManager* Memory() {
    return static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

api::ILog* Log() {
    return static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
}

// A block of the memory manager, given back on every way out.
template <class T>
struct MmBlock {
    // The manager is borrowed, not owned. The layout readers fill p and size through their
    // addresses, and the destructor then frees whatever p holds, also after an early return.
    explicit MmBlock(api::IBaseMemoryManager* m) : mm(m) {}
    ~MmBlock() {
        if (p != nullptr && mm != nullptr) {
            mm->Free(p);
        }
    }
    // A copy would hold the same p, and the block would be freed twice.
    MmBlock(const MmBlock&) = delete;
    MmBlock& operator=(const MmBlock&) = delete;
    api::IBaseMemoryManager* mm;
    T* p = nullptr;
    uint64_t size = 0;
};

const uint8_t* Bytes(const core::GUID& g) {
    return reinterpret_cast<const uint8_t*>(&g);
}

void SetGuid(core::GUID& g, const uint8_t* bytes) {
    std::memcpy(&g, bytes, 16);
}

// Both structures start zeroed, so an entry that was never filled in reads as PartitionLength 0.
// CreateEntry and CommitGPT take that length as "nothing stored". The bytes are copied, not cast,
// because raw is a plain byte image.
Ex StoredEntry(CPartition* p) {
    PartLayoutEntry raw{};
    p->GetInfoEx(&raw);
    Ex e{};
    std::memcpy(&e, raw.raw, sizeof e);
    return e;
}

// The hidden form of the type is undone first, so a hidden extended partition is recognised like a
// plain 0x05 or 0x0F.
bool IsExtendedType(uint8_t type) {
    const uint8_t t = CPartition::GetTypeUnHidden(type);
    return t == 0x05 || t == 0x0F;
}

// memcpy allows p to be unaligned. The value comes out in the host's byte order, which is the
// on-disk order on a little-endian machine.
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The hidden-sectors field (byte 28) of an identified FAT or NTFS boot
// sector, and of its backup where the file system keeps one that equals it.
uint32_t PatchHiddenSectors(CDisk* disk, CPartition* part, uint32_t relative) {
    // The code below indexes up to byte 511, so the sector size must be at least 512; CommitTables
    // has checked that before it builds the entries.
    const uint32_t bps = disk->GetSectorSize();
    std::vector<uint8_t> boot(bps);
    const uint64_t first = part->GetStart();
    uint32_t r = disk->DirectReadWrite(true, first, 1, boot.data(), false);
    if (r != 0) {
        return r;
    }
    // Without the 55 AA signature the sector is not taken for a boot sector, and a field that
    // already holds the right value needs no write. Both count as success.
    if (boot[510] != 0x55 || boot[511] != 0xAA || Le32(boot.data() + 28) == relative) {
        return 0;
    }
    // Where the backup boot sector lies, relative to the partition.
    uint64_t backup = 0;
    // FAT32 names its backup sector in the word at byte 50, low byte first: bytes 06 00 give
    // sector 6. NTFS keeps its sector count at 0x28 and the backup right after those sectors. A
    // count of 2047999 in a partition of 2048000 sectors puts the backup at relative sector
    // 2047999, the last one.
    if (part->IsFAT32()) {
        backup = uint16_t(boot[50] | boot[51] << 8);
    } else if (part->IsNTFS()) {
        uint64_t sectors = 0;
        std::memcpy(&sectors, boot.data() + 0x28, 8);
        backup = sectors;
    }
    // The unpatched image is kept, since the backup is compared with the boot sector as it was
    // before the change.
    std::vector<uint8_t> old = boot;
    std::memcpy(boot.data() + 28, &relative, 4);
    r = disk->DiskReadWrite(false, first, 1, boot.data(), nullptr, false);
    // A backup of 0 means that none was located, as for FAT12 and FAT16. One at or past the
    // partition's size would lie in somebody else's sectors, so it is left alone.
    if (r != 0 || backup == 0 || backup >= part->GetSize()) {
        return r;
    }
    std::vector<uint8_t> copy(bps);
    // The whole sector must equal the old boot sector before it is overwritten. A failed read is
    // not an error here, because the boot sector itself has already been written.
    if (disk->DirectReadWrite(true, first + backup, 1, copy.data(), false) != 0 || copy != old) {
        return 0;  // no backup that mirrors the boot sector
    }
    return disk->DiskReadWrite(false, first + backup, 1, boot.data(), nullptr, false);
}

}  // namespace

const uint8_t* CDisk::MbrBootCode() {
    return GetMbrBootCode();
}

// The value for bytes 8 to 11 of an entry: the start counted from sector 0. The cast loses nothing
// when called from CreateEntry, which has already refused starts above 32 bits.
uint32_t CDisk::CalculateRelativeSectors(const tag_Partition* part) {
    return part != nullptr ? uint32_t(part->firstSector) : 0;
}

// Checks the top-level list and, on reaching the extended partition, the logical ones inside it.
// CommitTables relies on this to refuse a write while a partition is marked erroneous.
bool CDisk::HasLayoutError() {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        if (p->IsError()) {
            return true;
        }
        if (p == m_pExtended) {
            for (CBaseObj* l = m_pExtended->GetHead(); l; l = m_pExtended->GetNextObj(l)) {
                if (static_cast<CPartition*>(l)->IsError()) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Clamps a cylinder to what an entry can hold, using the physical geometry or one of the two saved
// ones. With 16383 cylinders the limit is 1023: cylinder 500 stays 500, while 5000 becomes 1022. A
// geometry of zero cylinders gives 0 instead of wrapping below zero.
uint16_t CDisk::EntryCylinder(uint64_t cylinder) const {
    const DiskGeometry& chs = m_chsMode == 0 ? m_physical : m_saved[m_chsMode == 1 ? 0 : 1];
    const uint64_t limit = std::min<uint64_t>(chs.cylinders, 1023);
    return cylinder < limit ? uint16_t(cylinder) : uint16_t(limit > 0 ? limit - 1 : 0);
}

// Packs head, sector and cylinder into the three bytes of an MBR entry. The two high cylinder bits
// share a byte with the 6-bit sector. Head 254, sector 63, cylinder 1022 (0x3FE) gives FE FF FE.
void CDisk::PutEntryChs(uint8_t* at, uint8_t head, uint8_t sector, uint16_t cylinder) {
    at[0] = head;
    at[1] = uint8_t((sector & 0x3F) | ((cylinder >> 8) & 3) << 6);
    at[2] = uint8_t(cylinder);
}

// Fills the 16 bytes at entry from part, then, for a known FAT or NTFS volume that has moved,
// patches the boot sector on the disk through PatchHiddenSectors. So this call can write to the
// partition itself before sector 0 is written. A null owner skips that second half.
uint32_t CDisk::CreateEntry(uint8_t* entry, tag_Partition* part, CPartition* owner) {
    if (entry == nullptr || part == nullptr || part->lastSector < part->firstSector) {
        return api::kEngBadParam;
    }
    // Both ends are inclusive: sectors 2048 to 4095 make 2048. The check above has ruled out a
    // last sector below the first, so the subtraction cannot wrap.
    const uint64_t count = part->lastSector - part->firstSector + 1;
    // An MBR entry holds 32-bit sector numbers.
    if (part->firstSector > 0xFFFFFFFFull || count > 0xFFFFFFFFull) {
        return kBioErrPartOutOfRange;
    }
    auto put = PutEntryChs;
    // From here the entry is modified; the range checks come first so that a refused partition
    // leaves it untouched.
    entry[0] = (part->flags & kEntryBootable) ? 0x80 : 0;
    put(entry + 1, part->startHead, part->startSector, EntryCylinder(part->startCylinder));
    entry[4] = part->type;
    put(entry + 5, part->endHead, part->endSector, EntryCylinder(part->endCylinder));
    const uint32_t relative = CalculateRelativeSectors(part);
    const auto sectors = uint32_t(count);
    std::memcpy(entry + 8, &relative, 4);
    std::memcpy(entry + 12, &sectors, 4);
    // Despite its name this is the sectors of a whole cylinder, heads times sectors per track: 255
    // * 63 = 16065.
    const uint64_t track = uint64_t(m_physical.heads) * m_physical.sectorsPerTrack;
    // With option bit 21 an address past the CHS range gets the fixed triple of last head, last
    // sector, cylinder 1022. With 16065 sectors a cylinder this begins for the start at sector
    // 16450560 (1024 * 16065). The test for zero guards the divisions.
    if (OptionBit(21) && track > 0) {
        const auto heads = uint8_t(m_physical.heads - 1);
        const auto spt = uint8_t(m_physical.sectorsPerTrack);
        if (relative / track >= 1024) {
            put(entry + 1, heads, spt, 1022);
        }
        if ((uint64_t(relative) + sectors) / track >= 1024) {
            put(entry + 5, heads, spt, 1022);
        }
    }
    // The boot sector's hidden sectors follow the start only for a file
    // system a driver identified, and only when the start changed: a
    // sector that merely looks like a boot sector is user data.
    if (owner == nullptr || IsExtendedType(part->type) || !owner->IsFormatted() ||
        !(owner->IsFAT() || owner->IsNTFS())) {
        return 0;
    }
    // The stored entry tells where the partition was at the last refresh. With 512-byte sectors a
    // StartingOffset of 1048576 is sector 2048, so a partition still starting at 2048 is left
    // alone. With no stored entry the patch is tried, and it writes only when the field differs.
    const Ex stored = StoredEntry(owner);
    const uint32_t bps = GetSectorSize();
    const bool known = stored.PartitionLength > 0 && bps != 0;
    if (known && uint64_t(stored.StartingOffset) / bps == part->firstSector) {
        return 0;
    }
    return PatchHiddenSectors(this, owner, relative);
}

// Flushes the device. When writing is off, or there is no device, or it is read-only, there is
// nothing to flush and the answer is success.
uint32_t CDisk::SyncMedium() {
    api::IDeviceRWBlock* device = GetDiskRWBlock();
    if (!m_writeEnable || device == nullptr || device->IsReadOnly()) {
        return 0;
    }
    const uint32_t r = device->Flush(0);
    return r != 0 ? ORV_ERROR(MapVozError(int32_t(r))) : 0;
}

// Flushes on both sides of the table write. The first flush puts earlier data on the medium before
// a table that refers to it; the second makes the table itself durable, and runs even when the
// table write failed. The table's error takes precedence over that of the last flush.
uint32_t CDisk::Commit(int installCode, int installCodeIfMissing) {
    if (uint32_t r = SyncMedium(); r != 0) {
        return r;
    }
    const uint32_t r = CommitTables(installCode, installCodeIfMissing);
    const uint32_t synced = SyncMedium();
    return r != 0 ? r : synced;
}

// A GPT disk goes through CommitGPT first and continues here only if a hybrid MBR is retained. For
// an MBR disk, sector 0 is read, changed in memory and written back, with the extended chain
// before or after it, and the library items are refreshed at the end.
uint32_t CDisk::CommitTables(int installCode, int installCodeIfMissing) {
    if (IsDynamic() && !IsLdm() && !IsVmfs()) {
        return 0;
    }
    // A table that does not describe its partitions must not reach the
    // disk: an erroneous entry is deleted (or repaired) first.
    if (m_writeEnable && HasLayoutError()) {
        return ORV_ERROR(api::kEngBadOpCode);
    }
    // The guard and the claim last until the function returns. They are destroyed in reverse
    // order, so the claim goes before the guard.
    BreakGuard guard(Layers().Disks());
    std::unique_ptr<DiskClaimHandle> claim(DiskClaimHandle::claimDisk(this, false));
    if (claim->Refused()) {
        return ORV_ERROR(kBioErrCannotClaimDisk);
    }
    if (DiskType == kDiskGpt) {
        const uint32_t r = CommitGPT();
        // DiskRetained is read after the call on purpose: CommitGPT clears it when fewer than two
        // partitions are left to write.
        if (r != 0 || !DiskRetained) {
            return r;
        }
    }
    if (IsMBRAbsent()) {
        return 0;
    }
    // From here on each exit goes through this, so the partition list is put in order after
    // failures too. The result of that correction is dropped in favour of r.
    auto finish = [this](uint32_t r) {
        CorrectPartitionsList();
        return r;
    };
    const uint32_t bps = GetSectorSize();
    if (bps < 512) {
        return finish(kBioErrInternal);
    }
    // The sector is read whole and changed in place, so bytes that no step below touches, such as
    // the disk signature at 440, return to the disk as they were.
    std::vector<uint8_t> sector(bps);
    uint32_t r = DirectReadWrite(true, 0, 1, sector.data(), false);
    if (r != 0) {
        return finish(r);
    }
    // An untouched copy, the source of the entries that must be carried over byte for byte once
    // the table has been zeroed.
    const std::vector<uint8_t> read = sector;
    // An all-zero code area counts as missing code and turns the weaker request into an install.
    // The scan stops at 440, where the signature begins, because that may be set on a disk without
    // code.
    if (!installCode && installCodeIfMissing &&
        std::all_of(sector.begin(), sector.begin() + 440, [](uint8_t b) { return b == 0; })) {
        installCode = 1;
    }
    bool installed = false;
    if (installCode || installCodeIfMissing) {
        bool install = installCode != 0;
        // A sector without 55 AA gets both the signature and the code, even when only
        // installCodeIfMissing was given.
        if (sector[510] != 0x55 || sector[511] != 0xAA) {
            sector[510] = 0x55;
            sector[511] = 0xAA;
            install = true;
        }
        if (install) {
            logprintfp("Update MBR code on disk %u\n", GetDiskNumber());
            // Only the first 440 bytes are replaced. A longer copy would run over the disk
            // signature and, from 446, the partition table.
            std::memcpy(sector.data(), MbrBootCode(), 440);
            installed = true;
        }
    }
    // With either switch off, the pass below still runs but no entry is built and sector 0 is not
    // written.
    const bool writes = m_writeEnable && IsCommitEnabled();
    const bool plain = DiskType == kDiskMbr && !IsDynamic();
    if (plain || installed) {
        if (plain) {
            // The table starts empty, so a slot that the loop skips (free, absent or excluded from
            // the commit) leaves the disk as zeros. DeletePartitionAndDisableCommit removes an
            // entry this way.
            std::memset(sector.data() + 446, 0, 64);
            uint32_t failed = 0;
            for (unsigned i = 0; i < 4; ++i) {
                CPartition* p = m_primarySlots[i];
                // Slot i keeps its own place whatever happens to the others: slot 2 lies at byte
                // 478. Closing gaps would renumber partitions.
                uint8_t* entry = sector.data() + 446 + 16 * i;
                if (p == nullptr || !CPartition::Valid(p) || p->IsFreeSpace()) {
                    continue;
                }
                if (p->IsError()) {
                    std::memcpy(entry, read.data() + 446 + 16 * i, 16);
                    continue;
                }
                tag_Partition e{};
                p->GetParams(&e);
                e.type = p->GetType();
                if (writes && !p->IsExcludedFromCommit()) {
                    const uint32_t c = CreateEntry(entry, &e, p);
                    // The loop finishes the other slots but remembers the first error, and sector
                    // 0 is then not written at all.
                    if (c != 0 && failed == 0) {
                        failed = c;
                    }
                }
            }
            if (failed != 0) {
                return finish(failed);
            }
        }
        // The extended chain can go out before or after sector 0, as m_chainFirst says; it is
        // written once in either case.
        const bool chainFirst = plain && m_chainFirst && CExtendedPartition::Valid(m_pExtended);
        if (chainFirst) {
            r = m_pExtended->CommitNew(nullptr);
            // The chain must be on the medium before sector 0 can point to it, so it is flushed
            // between the two writes.
            if (r == 0 && writes) {
                r = SyncMedium();
            }
            if (r != 0) {
                return finish(r);
            }
        }
        if (writes) {
            r = DiskReadWrite(false, 0, 1, sector.data(), nullptr, false);
            if (r != 0) {
                return finish(r);
            }
        }
        if (plain) {
            if (!chainFirst && CExtendedPartition::Valid(m_pExtended)) {
                r = m_pExtended->CommitNew(nullptr);
                if (r != 0) {
                    return finish(r);
                }
            }
            // With writing off the disk still holds the old table, so refreshing the stored
            // entries from it would be pointless.
            if (!m_writeEnable) {
                return finish(0);
            }
            // The stored entries follow the table just written (also when
            // the disk has no extended partition).
            r = UpdatePartitionsFDiskItems();
            if (r != 0) {
                return finish(r);
            }
        }
    }
    // With option bit 23 each used entry gets FE FF FF (head 254, sector 63, cylinder 1023) as
    // both its start and end address. The type and the 32-bit sector numbers stay. This is a
    // second write of sector 0 and also reaches a GPT disk with a retained MBR, whose sector was
    // read after CommitGPT wrote it.
    if (writes && OptionBit(23)) {
        bool changed = false;
        for (unsigned i = 0; i < 4; ++i) {
            uint8_t* entry = sector.data() + 446 + 16 * i;
            if (entry[4] != 0) {
                const uint8_t none[3] = {0xFE, 0xFF, 0xFF};
                std::memcpy(entry + 1, none, 3);
                std::memcpy(entry + 5, none, 3);
                changed = true;
            }
        }
        if (changed) {
            return finish(DiskReadWrite(false, 0, 1, sector.data(), nullptr, false));
        }
    }
    return finish(0);
}

// Builds a GPT layout from the model and, when DiskRetained is set, a matching classic layout for
// the hybrid MBR, and hands both to the layout writers. Entries equal to the stored ones are
// copied; changed ones are marked with RewritePartition. The library items are refreshed
// afterwards, whatever the outcome of the write.
uint32_t CDisk::CommitGPT() {
    if (IsDynamic() && !IsVmfs()) {
        return 0;
    }
    api::IMemoryManager* mm = Memory();
    api::ILog* log = Log();
    // How many classic slots may be used in total. Slots that still match a partition are paid for
    // first, and new mirrors take what is left.
    int budget = m_retainedSlotBudget;
    uint32_t result = CorrectPartitionsList();
    if (!m_writeEnable || !IsCommitEnabled() || result != 0) {
        return result;
    }
    api::IDeviceRWBlock* block = GetDiskRWBlock();
    const uint32_t bps = GetSectorSize();
    if (mm == nullptr || block == nullptr || bps < 512) {
        return ORV_ERROR(kBioErrInternal);
    }
    // Entry k of the layout belongs to parts[k] in all the steps below, including the hand-over
    // after the write, so this vector must not be reordered.
    std::vector<CPartition*> parts;
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        if (!p->IsFreeSpace() && !p->IsExcludedFromCommit()) {
            parts.push_back(p);
        }
    }
    const auto n = uint32_t(parts.size());
    MmBlock<api::DRIVE_LAYOUT_INFORMATION_EX> layout(mm);
    layout.size = n == 0 ? 192 : api::DriveLayoutExSize(n);
    // The block is zeroed, so fields that no step fills go out as 0.
    layout.p =
        static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(mm->Malloc(layout.size, api::kMallocZero));
    if (layout.p == nullptr) {
        return api::kEngNoMemory;
    }
    // DiskRetained is a member: clearing it leaves classic.p null in the steps below and also
    // makes CommitTables stop after this call.
    if (n < 2) {
        DiskRetained = 0;  // too little to mirror
    }
    MmBlock<api::DRIVE_LAYOUT_INFORMATION> classic(mm);
    // A lambda, so that any failure can leave early and still reach the refresh at the end of the
    // method.
    auto step = [&]() -> uint32_t {
        if (DiskRetained) {
            api::Result rc = GetDriveLayout(block, mm, log, &classic.p, &classic.size);
            if (rc != api::kOk || classic.p == nullptr) {
                return MapVozError(int32_t(rc != api::kOk ? rc : api::kErrInvalid));
            }
            for (uint32_t i = 0; i < classic.p->PartitionCount; ++i) {
                api::PARTITION_INFORMATION& c = classic.p->PartitionEntry[i];
                if (c.PartitionType == 0) {
                    continue;
                }
                const uint64_t first = uint64_t(c.StartingOffset) / bps;
                const uint64_t last = first + uint64_t(c.PartitionLength) / bps - 1;
                // A slot starting at sector 1 begins before its partition, so it is matched by its
                // end instead. A slot of 411647 sectors from sector 1 ends at 411647 and finds the
                // partition 2048 to 411647.
                CPartition* p = uint64_t(c.StartingOffset) == bps ? GetPartByAddress(last)
                                                                  : GetPartByStart(first);
                // A slot stays only if its partition has the same end and slot number and still
                // takes part in the commit. Any other is blanked and marked for rewriting, which
                // frees it for the steps below.
                if (p != nullptr && !p->IsFreeSpace() && p->GetEnd() == last &&
                    p->GetSlotNumber() == i && !p->IsExcludedFromCommit()) {
                    --budget;
                } else {
                    c = api::PARTITION_INFORMATION{};
                    c.RewritePartition = 1;
                }
            }
            classic.p->Signature = GetMbrID();
        }
        // The header comes from the library's item if there is one, from the model for a GPT not
        // yet on the disk, and otherwise from a fresh read of the disk.
        api::DRIVE_LAYOUT_INFORMATION_GPT header{};
        fdisk::FDISK_ITEM info{};
        if (m_pFDiskItem != nullptr) {
            if (m_pFDiskItem->GetInfo(&info) != 0 || info.ItemType != fdisk::FDISK_ITEM_GPT_DISK) {
                logprintf("INTERNAL ERROR! %s:%d\n", "orvsdk/src/stub1/disk", __LINE__);
                return kBioErrInternal;
            }
            header.DiskId = info.GptDisk.DiskId;
            header.StartingUsableOffset = info.GptDisk.StartingUsableOffset;
            header.UsableLength = info.GptDisk.UsableLength;
            header.MaxPartitionCount = info.GptDisk.MaxPartitionCount;
        } else if (m_newGpt) {
            header.StartingUsableOffset = m_firstUsable * bps;
            // Both usable bounds are inclusive, hence the +1: sectors 34 to 1000 are 967 sectors.
            header.UsableLength = (m_lastUsable - m_firstUsable + 1) * bps;
            header.MaxPartitionCount = 128;
        } else {
            MmBlock<api::DRIVE_LAYOUT_INFORMATION_EX> read(mm);
            if (GetDriveLayoutEx(block, mm, log, &read.p, &read.size) != api::kOk ||
                read.p == nullptr || read.p->PartitionStyle != api::PARTITION_STYLE_GPT) {
                logprintf("INTERNAL ERROR! %s:%d\n", "orvsdk/src/stub1/disk", __LINE__);
                return kBioErrInternal;
            }
            header = read.p->Gpt;
        }
        // A model without a disk identifier adopts the one of the header. After that the model's
        // value goes into the header, so the two agree.
        if (gpt_type::IsEmpty(m_gptGuid)) {
            SetDiskGptGUID(Bytes(header.DiskId));
        }
        SetGuid(header.DiskId, m_gptGuid);
        layout.p->Gpt = header;
        layout.p->PartitionStyle = api::PARTITION_STYLE_GPT;
        layout.p->PartitionCount = n;

        bool slotBack = false;
        for (uint32_t k = 0; k < n; ++k) {
            CPartition* p = parts[k];
            Ex& e = layout.p->PartitionEntry[k];
            const Ex stored = StoredEntry(p);
            const bool hasStored =
                stored.PartitionStyle == api::PARTITION_STYLE_GPT && stored.PartitionLength > 0;
            // Start, size, identifier, type and number must all agree with the model. A single
            // difference sends the entry through the rebuilding branch.
            const bool same =
                hasStored && uint64_t(stored.StartingOffset) / bps == p->GetStart() &&
                uint64_t(stored.PartitionLength) / bps == p->GetSize() &&
                std::memcmp(Bytes(stored.Gpt.PartitionId), p->GetVolumeGptGUID(), 16) == 0 &&
                std::memcmp(Bytes(stored.Gpt.PartitionType), p->GetVolumeGptTypeGUID(), 16) == 0 &&
                stored.PartitionNumber == p->GetGptEntryNumber();
            if (same) {
                e = stored;
                if (e.Gpt.Attributes != p->GetGPTAttributes()) {
                    e.Gpt.Attributes = p->GetGPTAttributes();
                    e.RewritePartition = 1;
                }
                const uint8_t* type = Bytes(e.Gpt.PartitionType);
                // The type is brought in line with the file system found: HFS on a basic-data
                // entry becomes HFS+, and a Windows file system on an Apple type becomes basic
                // data with that type's name. The model's own type follows in the refresh after
                // the write.
                if (p->IsHFS() && gpt_type::Is(type, gpt_type::kBasicData)) {
                    SetGuid(e.Gpt.PartitionType, gpt_type::kHfsPlus);
                    e.RewritePartition = 1;
                } else if ((p->IsNTFS() || p->IsFAT() || p->IsExFAT() || p->IsReFS() ||
                            p->IsReFS3()) &&
                           (gpt_type::Is(type, gpt_type::kHfsPlus) ||
                            gpt_type::Is(type, gpt_type::kApfs))) {
                    SetGuid(e.Gpt.PartitionType, gpt_type::kBasicData);
                    fdisk::SetGptName(e.Gpt, fdisk::EfiBasicDataName);
                    e.RewritePartition = 1;
                }
            } else {
                // Starting from the stored GPT part keeps what the model does not set here, above
                // all the name.
                if (hasStored) {
                    e.Gpt = stored.Gpt;
                }
                const uint32_t number = p->GetGptEntryNumber();
                e.PartitionNumber = number == 0 ? kUnnumbered : number;
                SetGuid(e.Gpt.PartitionId, p->GetVolumeGptGUID());
                // A type is chosen only when the partition has none. Backup Haven is tested first,
                // so it wins over the file system, and basic data is the fallback.
                if (gpt_type::IsEmpty(p->GetVolumeGptTypeGUID())) {
                    const uint8_t* chosen = p->IsBackupHaven() ? gpt_type::kBackupHaven
                                            : p->IsHFS()       ? gpt_type::kHfsPlus
                                            : p->IsAPFS()      ? gpt_type::kApfs
                                                               : gpt_type::kBasicData;
                    p->SetVolumeGptTypeGUID(chosen);
                }
                SetGuid(e.Gpt.PartitionType, p->GetVolumeGptTypeGUID());
                e.Gpt.Attributes = p->GetGPTAttributes();
                const uint8_t* type = Bytes(e.Gpt.PartitionType);
                // A moved or resized entry keeps its name; new ones get
                // their type's.
                if (!hasStored && gpt_type::Is(type, gpt_type::kBackupHaven)) {
                    fdisk::SetGptName(e.Gpt, u"Backup haven");
                } else if (!hasStored && gpt_type::Is(type, gpt_type::kBasicData)) {
                    fdisk::SetGptName(e.Gpt, p->IsBackupHavenBoot(true, true)
                                                 ? u"Backup haven boot"
                                                 : fdisk::EfiBasicDataName);
                }
                if (gpt_type::IsEmpty(Bytes(e.Gpt.PartitionId))) {
                    uint8_t guid[16] = {};
                    size_t returned = 0;
                    if (block->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, guid, sizeof guid,
                                         &returned) == 0) {
                        // Mixing in the start sector keeps two entries apart even if the device
                        // returned the same value for both: starts 2048 and 411648 give different
                        // first words.
                        const uint32_t word = Le32(guid) ^ uint32_t(p->GetStart());
                        std::memcpy(guid, &word, 4);
                        SetGuid(e.Gpt.PartitionId, guid);
                        // The model knows the name at once: the fix-ups
                        // after a conversion name the volume by it.
                        p->SetVolumeGptGUID(guid);
                    }
                }
                e.StartingOffset = int64_t(p->GetStart() * bps);
                e.PartitionLength = int64_t(p->GetSize() * bps);
                e.PartitionStyle = api::PARTITION_STYLE_GPT;
                e.RewritePartition = 1;
            }
            // Finds the classic slot that mirrors this entry, in three tries: a slot already at
            // this extent, then the partition's own former slot, then an empty slot within the
            // budget. If none fits, the partition goes without a mirror and this is not an error.
            if (p->IsRetained() && DiskRetained && classic.p != nullptr) {
                const int64_t eEnd = e.StartingOffset + e.PartitionLength;
                bool matched = false;
                for (uint32_t j = 0; j < classic.p->PartitionCount && !matched; ++j) {
                    api::PARTITION_INFORMATION& c = classic.p->PartitionEntry[j];
                    if (c.PartitionType == 0) {
                        continue;
                    }
                    const bool protective = uint64_t(c.StartingOffset) == bps;
                    // The slot from sector 1 has a start and length of its own, so only its end is
                    // compared; other slots must match in both.
                    if (protective ? c.StartingOffset + c.PartitionLength == eEnd
                                   : c.StartingOffset == e.StartingOffset &&
                                         c.PartitionLength == e.PartitionLength) {
                        c.BootIndicator = p->IsBootable() ? 0x80 : 0;
                        c.PartitionType = p->GetType();
                        c.RewritePartition = 1;
                        matched = true;
                    }
                }
                // A slot dropped, or left at the old extent, while its
                // partition was out of the table (a move or a resize) comes
                // back where it was: the partition kept its number.
                const uint32_t own = p->GetSlotNumber();
                // The own slot is taken back only if it is empty or still has this partition's
                // type, and never when it is the one starting at sector 1, which must keep
                // covering the front of the disk.
                if (!matched && p->IsSlotKept() && own < classic.p->PartitionCount &&
                    (classic.p->PartitionEntry[own].PartitionType == 0 ||
                     classic.p->PartitionEntry[own].PartitionType == p->GetType()) &&
                    uint64_t(classic.p->PartitionEntry[own].StartingOffset) != bps) {
                    api::PARTITION_INFORMATION& c = classic.p->PartitionEntry[own];
                    c.StartingOffset = e.StartingOffset;
                    c.PartitionLength = e.PartitionLength;
                    c.HiddenSectors = 0;
                    c.PartitionType = p->GetType();
                    c.BootIndicator = p->IsBootable() ? 0x80 : 0;
                    c.PartitionNumber = own + 1;
                    c.RewritePartition = 1;
                    matched = true;
                    slotBack = true;
                }
                // Takes the first empty slot while the budget lasts.
                for (uint32_t j = 0; !matched && budget > 0 && j < classic.p->PartitionCount; ++j) {
                    api::PARTITION_INFORMATION& c = classic.p->PartitionEntry[j];
                    if (c.PartitionType != 0) {
                        continue;
                    }
                    // Slot 0 becomes the protective one, reaching from sector 1 to the end of this
                    // partition. With 512-byte sectors and a partition of sectors 2048 to 411647,
                    // eEnd is 210763776 and the length 210763264, which is 411647 sectors. The
                    // next commit recognises the slot by that end.
                    if (j == 0) {
                        c.StartingOffset = int64_t(bps);
                        c.PartitionLength = eEnd - int64_t(bps);
                        c.HiddenSectors = 1;
                        c.PartitionType = 0xEE;
                    } else {
                        c.StartingOffset = e.StartingOffset;
                        c.PartitionLength = e.PartitionLength;
                        c.HiddenSectors = 0;
                        c.PartitionType = p->GetType();
                    }
                    c.BootIndicator = p->IsBootable() ? 0x80 : 0;
                    CPartition* owner = GetPartByStart(uint64_t(e.StartingOffset) / bps);
                    c.PartitionNumber =
                        owner != nullptr ? uint32_t(owner->GetSlotNumber()) + 1 : kUnnumbered;
                    c.RewritePartition = 1;
                    --budget;
                    matched = true;
                }
            }
        }

        // Numbering: numbers present (and in range) are kept, the others
        // take the lowest free ones.
        const uint32_t most = layout.p->Gpt.MaxPartitionCount;
        // Option bit 41 discards all numbers, so the entries are numbered 1 to n in the order of
        // the partition list.
        const bool rearrange = OptionBit(41);
        std::set<uint32_t> taken;
        for (uint32_t k = 0; k < n; ++k) {
            Ex& e = layout.p->PartitionEntry[k];
            if (rearrange) {
                e.PartitionNumber = kUnnumbered;
                e.RewritePartition = 1;
            }
            // The first holder of a number keeps it and a later duplicate loses it. Numbers 1, 3,
            // 3 and unnumbered come out as 1, 3, 2 and 4. kUnnumbered itself exceeds the table
            // size, so it is caught here and not put into the set.
            if (e.PartitionNumber == 0 || e.PartitionNumber > most ||
                !taken.insert(e.PartitionNumber).second) {
                e.PartitionNumber = kUnnumbered;
            }
        }
        for (uint32_t k = 0; k < n; ++k) {
            Ex& e = layout.p->PartitionEntry[k];
            if (e.PartitionNumber != kUnnumbered) {
                continue;
            }
            uint32_t free = 1;
            while (taken.count(free) != 0) {
                ++free;
            }
            // The table is full. This return comes before any layout has been written.
            if (free > most) {
                return ORV_ERROR(kBioErrPartOutOfRange);
            }
            e.PartitionNumber = free;
            e.RewritePartition = 1;
            taken.insert(free);
        }
        // The classic slots are numbered by the same rule, within 1 to count. No range check is
        // needed: with count slots and distinct numbers, a free one not above count is left for
        // each slot that lacks one.
        if (classic.p != nullptr) {
            std::set<uint32_t> slots;
            const uint32_t count = classic.p->PartitionCount;
            for (uint32_t j = 0; j < count; ++j) {
                uint32_t& number = classic.p->PartitionEntry[j].PartitionNumber;
                if (number == 0 || number > count || !slots.insert(number).second) {
                    number = kUnnumbered;
                }
            }
            for (uint32_t j = 0; j < count; ++j) {
                uint32_t& number = classic.p->PartitionEntry[j].PartitionNumber;
                if (number == kUnnumbered) {
                    uint32_t free = 1;
                    while (slots.count(free) != 0) {
                        ++free;
                    }
                    number = free;
                    slots.insert(free);
                }
            }
        }

        // The GPT writer keeps the hybrid slots in step with the table it
        // writes. A slot brought back with its entry goes first: the GPT
        // then finds its partition mirrored (not a slot of no partition, to
        // drop), and a cut between the two leaves a slot the restart
        // recognises as its entry's.
        api::Result rc = api::kOk;
        if (slotBack && DiskRetained && classic.p != nullptr) {
            rc = SetDriveLayout(block, mm, log, classic.p);
        }
        // If the classic layout went first and failed, the GPT is not written either. In the other
        // order the classic layout is written only after the GPT succeeded.
        if (rc == api::kOk) {
            rc = SetDriveLayoutEx(block, mm, log, layout.p);
        }
        if (rc == api::kOk && !slotBack && DiskRetained && classic.p != nullptr) {
            rc = SetDriveLayout(block, mm, log, classic.p);
        }
        return rc == api::kOk ? 0 : MapVozError(int32_t(rc));
    };
    result = step();
    if (result == 0 && m_pFDiskItem == nullptr) {
        // A table new on this disk has no library item to refresh from: the
        // partitions take the entries just written, whose numbers name the
        // slices the system now shows (diskNsM).
        for (uint32_t k = 0; k < n; ++k) {
            // The partition's present item is passed back unchanged; only the stored entry is
            // replaced. k still pairs parts with the layout's entries.
            parts[k]->SetFDiskItem(parts[k]->GetFDiskItem(), &layout.p->PartitionEntry[k]);
        }
    }
    // Runs after a failed write too, so that the model takes up what the disk really holds. The
    // error of the write is the one returned.
    const uint32_t refreshed = UpdatePartitionsFDiskItems();
    return result != 0 ? result : refreshed;
}

// Makes m_pFDiskItem the library's item for this disk, provided it is of itemType. If the library
// still holds an item of another kind, it is told to read the disk again first.
uint32_t CDisk::TakeUpFDiskItem(uint32_t itemType) {
    fdisk::IFDiskItem* root = m_pFDiskManager != nullptr ? m_pFDiskManager->GetRootItem() : nullptr;
    if (root == nullptr || m_pDiskRWBlock == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    auto find = [&]() -> fdisk::IFDiskItem* {
        for (fdisk::IFDiskItem* c = root->GetChild(); c != nullptr; c = c->GetNext()) {
            // The disk is recognised by the identity of its block device object.
            if (c->GetDiskRWBlock() == m_pDiskRWBlock) {
                return c;
            }
        }
        return nullptr;
    };
    auto kind = [](fdisk::IFDiskItem* item) {
        fdisk::FDISK_ITEM info{};
        // A missing item, or one that cannot report itself, counts as kind 0 and so fails the
        // comparison with the wanted type.
        return item != nullptr && item->GetInfo(&info) == 0 ? info.ItemType : 0u;
    };
    fdisk::IFDiskItem* item = find();
    if (item != nullptr && kind(item) != itemType) {
        // The library reads the disk again; an item of the old scheme
        // makes way for one of the new.
        size_t returned = 0;
        const api::Result rc =
            item->IoCtl(fdisk::FDISK_IOCTL_REFRESH, nullptr, 0, nullptr, 0, &returned);
        if (rc != api::kOk) {
            return MapVozError(int32_t(rc));
        }
        // The refresh may have replaced the item, so it is looked up again and the earlier pointer
        // is no longer used.
        item = find();
    }
    if (item == nullptr || kind(item) != itemType) {
        logprintf("Disk %u: the partitioning library has no item of kind %u for it.\n",
                  m_diskNumber, itemType);
        return ORV_ERROR(kBioErrInternal);
    }
    if (item != m_pFDiskItem) {
        // The new reference is taken before the old one is given up. If the item is already the
        // held one, the block is skipped and the count stays as it is.
        item->AddRef();
        if (m_pFDiskItem != nullptr) {
            m_pFDiskItem->Release();
        }
        m_pFDiskItem = item;
    }
    return 0;
}

// Reads the library's view of the disk again and ties its items to the model's partitions by exact
// start and size. A partition without a counterpart is left with no item and no stored entry,
// which the next commit takes as new.
uint32_t CDisk::UpdatePartitionsFDiskItems() {
    if (m_pFDiskItem == nullptr && m_newGpt) {
        // The GPT this disk was given is on the disk now: the library's item
        // of it is what a retain or a later refresh works through.
        if (uint32_t r = TakeUpFDiskItem(fdisk::FDISK_ITEM_GPT_DISK); r != 0) {
            return r;
        }
        // Cleared only after the item was taken up, so a failure lets the next call try again.
        m_newGpt = false;
    }
    if (m_pFDiskItem == nullptr) {
        return 0;
    }
    // All partitions in one list, logical ones included, because the items of both levels are
    // matched against it.
    std::vector<CPartition*> all;
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        all.push_back(p);
        if (p == m_pExtended) {
            for (CBaseObj* l = m_pExtended->GetHead(); l; l = m_pExtended->GetNextObj(l)) {
                all.push_back(static_cast<CPartition*>(l));
            }
        }
    }
    for (CPartition* p : all) {
        // Each partition lets go of its item and entry before the refresh, so that one which finds
        // no match below does not keep outdated data.
        p->SetFDiskItem(nullptr, nullptr);
    }
    // The remembered active retained partition is forgotten once no partition has that start and
    // size any more.
    if (m_activeRetainedStart != 0 || m_activeRetainedSize != 0) {
        CPartition* active = GetPartByStart(m_activeRetainedStart);
        if (active == nullptr || active->GetSize() != m_activeRetainedSize) {
            m_activeRetainedStart = 0;
            m_activeRetainedSize = 0;
        }
    }
    size_t returned = 0;
    api::Result rc =
        m_pFDiskItem->IoCtl(fdisk::FDISK_IOCTL_REFRESH, nullptr, 0, nullptr, 0, &returned);
    if (rc != api::kOk) {
        return MapVozError(int32_t(rc));
    }
    const uint32_t bps = GetSectorSize();
    // Offsets and lengths arrive in bytes and are compared in sectors: 1048576 at 512 bytes a
    // sector is sector 2048. Free spaces never match.
    auto match = [&](uint64_t offset, uint64_t length) -> CPartition* {
        for (CPartition* p : all) {
            if (!p->IsFreeSpace() && p->GetStart() == offset / bps &&
                p->GetSize() == length / bps) {
                return p;
            }
        }
        return nullptr;
    };
    fdisk::IFDiskItem* item = m_pFDiskItem->GetChild();
    // Walks the items depth first without recursion. For a primary, an extended with two logicals
    // and another primary, the order is primary, extended, both logicals, last primary.
    while (item != nullptr) {
        fdisk::FDISK_ITEM info{};
        if (item->GetInfo(&info) != 0) {
            return ORV_ERROR(kBioErrInternal);
        }
        switch (info.ItemType) {
            case fdisk::FDISK_ITEM_MBR_PARTITION:
            case fdisk::FDISK_ITEM_MBR_LOGICAL:
            case fdisk::FDISK_ITEM_MBR_EXTENDED: {
                fdisk::MBR_PART_INFORMATION mbr{};
                // For MBR items the same bytes are read as an MBR record.
                std::memcpy(&mbr, &info, sizeof mbr);
                const api::PARTITION_INFORMATION& s = mbr.Partition;
                if (s.PartitionType == 0) {
                    break;
                }
                if (CPartition* p =
                        match(uint64_t(s.StartingOffset), uint64_t(s.PartitionLength))) {
                    const Ex e = CPartition::MbrEntryEx(s);
                    p->SetFDiskItem(item, &e);
                }
                break;
            }
            case fdisk::FDISK_ITEM_GPT_PARTITION: {
                const Ex& g = info.Partition;
                if (gpt_type::IsEmpty(Bytes(g.Gpt.PartitionType))) {
                    break;
                }
                if (CPartition* p =
                        match(uint64_t(g.StartingOffset), uint64_t(g.PartitionLength))) {
                    // The identifier and type as written go back into the model, which includes a
                    // type that CommitGPT adjusted to the file system.
                    p->SetFDiskItem(item, &g);
                    p->SetVolumeGptGUID(Bytes(g.Gpt.PartitionId));
                    p->SetVolumeGptTypeGUID(Bytes(g.Gpt.PartitionType));
                }
                break;
            }
            default:
                return ORV_ERROR(kBioErrInternal);
        }
        // Only an extended item is descended into.
        if (info.ItemType == fdisk::FDISK_ITEM_MBR_EXTENDED && item->GetChild() != nullptr) {
            item = item->GetChild();
        } else if (item->GetNext() != nullptr) {
            item = item->GetNext();
        } else {
            // At the end of a level the walk goes on with the parent's next sibling. When the
            // parent is the disk item itself, the walk is over.
            fdisk::IFDiskItem* parent = item->GetParent();
            item = parent != nullptr && parent != m_pFDiskItem ? parent->GetNext() : nullptr;
        }
    }
    return 0;
}

// Takes the partition out of the table on the disk while the model keeps it, then blocks further
// commits. EnableCommitAndCommitEx is the counterpart that puts it back.
uint32_t CDisk::DeletePartitionAndDisableCommit(CPartition* part, IModelRestartSaver* saver) {
    if (part == nullptr || !CPartition::Valid(part) || part->GetDisk() != this ||
        part->IsFreeSpace()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The restart sector goes on the disk before the entry leaves it: a
    // power cut between the two would otherwise leave a table without the
    // partition and nothing that names it. The commit rewrites only the
    // slots of sector 0 and keeps the restart sector's own bytes.
    if (saver != nullptr) {
        if (uint32_t r = saver->Start(); r != 0) {
            return r;
        }
    }
    // Saved because the commit below can clear DiskRetained when it leaves fewer than two
    // partitions; the counterpart restores it.
    m_savedRetained = DiskRetained;
    part->ExcludeFromCommit(1);
    const uint32_t r = Commit(0, 1);
    // Commits are switched off only after this one succeeded; done earlier, the switch would have
    // kept this very commit from writing.
    if (r == 0) {
        EnableCommit(0);
    }
    return r;
}

// Undoes DeletePartitionAndDisableCommit. The three states (retained flag, commit switch,
// exclusion) must be restored before Commit is called, since it reads all of them. A null part
// skips only the exclusion step.
uint32_t CDisk::EnableCommitAndCommitEx(CPartition* part, IModelRestartSaver* saver) {
    DiskRetained = m_savedRetained;
    EnableCommit(1);
    if (part != nullptr && CPartition::Valid(part)) {
        part->ExcludeFromCommit(0);
    }
    // The entry is back in the table before the restart sector goes: a cut
    // between them leaves the record, which finds the entry in place.
    const uint32_t r = Commit(0, 1);
    // The restart record is removed only after the table was written; if the commit fails, the
    // record stays on the disk.
    if (r == 0 && saver != nullptr && saver->IsRunning()) {
        if (uint32_t s = saver->Stop(); s != 0) {
            return s;
        }
    }
    return r;
}

// Copies sector 0 to the last sector of the first track: with 63 sectors a track, sector 62. The
// refusals come before the test for writing, so a run with writing off reports them too.
uint32_t CDisk::PreserveMBR() {
    // The last sector of the first track; a disk without a track keeps no
    // copy.
    if (m_logical.sectorsPerTrack < 2) {
        return api::kEngNotSupported;
    }
    // The copy goes only where nothing lives: not into the GPT's own
    // sectors, nor into a partition (a track of 2048 sectors ends inside
    // the first partition of many disks).
    const uint64_t target = m_logical.sectorsPerTrack - 1;
    // On a GPT disk a target below the first usable sector would fall on the header or the
    // entries.
    if (target >= GetSize() || (DiskType == kDiskGpt && target < GetFirstUsableSector())) {
        return api::kEngNotSupported;
    }
    for (CBaseObj* o = GetHead(); o != nullptr; o = GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        if (!p->IsFreeSpace() && p->GetStart() <= target && target <= p->GetEnd()) {
            return api::kEngNotSupported;
        }
    }
    if (!m_writeEnable) {
        return 0;
    }
    BreakGuard guard(Layers().Disks());
    // At least 512 bytes are held even if the sector size is reported smaller.
    std::vector<uint8_t> sector(std::max<uint32_t>(GetSectorSize(), 512));
    uint32_t r = DirectReadWrite(true, 0, 1, sector.data(), false);
    if (r == 0) {
        r = DirectReadWrite(false, target, 1, sector.data(), false);
    }
    return r;
}

// Replaces the boot code of sector 0 and leaves the rest. code must point to at least 440 readable
// bytes; with writing off nothing is read or written and the call succeeds.
uint32_t CDisk::SubstituteMBR(const uint8_t* code) {
    if (code == nullptr) {
        return api::kEngBadParam;
    }
    if (!m_writeEnable) {
        return 0;
    }
    BreakGuard guard(Layers().Disks());
    std::vector<uint8_t> sector(std::max<uint32_t>(GetSectorSize(), 512));
    uint32_t r = DirectReadWrite(true, 0, 1, sector.data(), false);
    if (r == 0) {
        // Stopping at 440 keeps the disk signature and the partition table of this disk, even when
        // the caller's record carries a full sector.
        std::memcpy(sector.data(), code, 440);
        r = DirectReadWrite(false, 0, 1, sector.data(), false);
    }
    return r;
}

uint32_t CDisk::InstallNewOs(int, uint64_t) {
    // A dynamic disk, or one that is neither MBR nor GPT, gets the "unsuitable" answer, which
    // tells it apart from the general refusal below.
    if (IsDynamic() || (DiskType != kDiskMbr && DiskType != kDiskGpt)) {
        return kBioErrUnsuitable;
    }
    // It needs the redistribution, the conversions and the format, which
    // are not part of this model yet: refused before anything changes.
    return api::kEngNotSupported;
}
