// Hybrid MBR recognition, slot matching and upkeep (the slot rule is in
// hybrid_mbr.h).
#include "fdisk/gpt/hybrid_mbr.h"

#include <algorithm>
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

// Keeps the MBR of a GPT disk as a hybrid: one protective entry plus up to three slots that repeat
// GPT partitions. An existing hybrid follows a table change in two steps: MatchHybridSlots works
// out the four slots from the old MBR and the old and new GPT without touching the disk, then
// WriteHybridSlots stores them. A new hybrid starts at RetainGptDisk, which checks the request
// through PrepareRetain and builds the slots in WriteNewHybrid. UnretainGptDisk goes back to a
// purely protective MBR through CreateGptProtectiveMbr. No state is kept between calls, and
// extents are held in bytes, with sectors used for the 32-bit limit, the hidden sector count and
// the log.
constexpr core::GUID kHfsPlusGuid = {
    0x48465300, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};
constexpr core::GUID kApfsGuid = {
    0x7C3457EF, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};
constexpr core::GUID kAppleBootGuid = {
    0x426F6F74, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};
constexpr core::GUID kLinuxDataGuid = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr core::GUID kLinuxSwapGuid = {
    0x0657FD6D, 0xA4AB, 0x43C4, {0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F}};

// Decides which partitions may stand in entry 0 of a retain request, the one the protective slot
// has to cover.
bool IsSystemType(const core::GUID& type) {
    return GuidEqual(type, EfiMsftReservedGuid) || GuidEqual(type, EfiPartTypeSystemPartGuid);
}

// The end is exclusive: the first byte after the extent. Overlaps and the bound checks in
// MirroredBy rely on that.
int64_t EndOf(const api::PARTITION_INFORMATION& e) {
    return e.StartingOffset + e.PartitionLength;
}
int64_t EndOf(const api::PARTITION_INFORMATION_EX& e) {
    return e.StartingOffset + e.PartitionLength;
}

// Looks a partition up by its unique GUID, not its type, so it is found again after a move or
// resize. The result points into the given layout: it lives no longer than that layout, and two
// lookups of one partition in the same layout give the same address, which MatchHybridSlots uses
// to spot duplicates.
const api::PARTITION_INFORMATION_EX* FindById(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                              const core::GUID& id) {
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (e.PartitionStyle == api::PARTITION_STYLE_GPT && IsUsedEntry(e) &&
            GuidEqual(e.Gpt.PartitionId, id)) {
            return &e;
        }
    }
    return nullptr;
}

bool Overlaps(const api::PARTITION_INFORMATION_EX& e, const api::PARTITION_INFORMATION& slot) {
    return e.StartingOffset < EndOf(slot) && slot.StartingOffset < EndOf(e);
}

unsigned long long SectorOf(int64_t offset, uint32_t shift) {
    return (unsigned long long)(uint64_t(offset) >> shift);
}

// First and last sector of an extent, for the log.
struct Span {
    unsigned long long first, last;
};
// The last sector is inclusive. With shift 9, a start and a length of 1048576 bytes each give
// 2048..4095. An empty or negative length reports the first sector twice instead of a last sector
// before the first.
Span SpanOf(int64_t start, int64_t length, uint32_t shift) {
    const unsigned long long first = SectorOf(start, shift);
    return {first, length > 0 ? SectorOf(start + length, shift) - 1 : first};
}

// Reads the MBR-style layout of the disk. The result is nulled before the read, so the callers can
// hand the pointer to Free on the error path as well; they own the buffer.
api::Result ReadClassic(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                        api::DRIVE_LAYOUT_INFORMATION** classic) {
    uint64_t size = 0;
    *classic = nullptr;
    return GetDriveLayoutInt(device, mm, log, &disk, false, classic, &size);
}

// Compares only what makes a slot different on disk for this code. Partition number, hidden
// sectors and the rewrite flag are left out, so a difference in those alone does not cause a
// write.
bool SameSlot(const api::PARTITION_INFORMATION& a, const api::PARTITION_INFORMATION& b) {
    return a.PartitionType == b.PartitionType && a.BootIndicator == b.BootIndicator &&
           a.StartingOffset == b.StartingOffset && a.PartitionLength == b.PartitionLength;
}

// The disk an entry point works on: the caller's description, else the
// device's; an entry point missing an argument is refused.
api::Result EntryDisk(bool missing, api::IDeviceRWBlock* device, api::IBaseLog* log,
                      const api::DISK_INFORMATION* info, api::DISK_INFORMATION* disk) {
    if (missing) {
        return LogError(log, api::kErrInvalid);
    }
    return DiskOf(device, log, info, disk);
}

}  // namespace

// Finds the GPT partition a slot stands for, tolerating a slot whose bounds have drifted. Take
// partitions A at sectors 2048..4095 and B at 4096..8191. A slot at 4096..6000 touches only B and
// gives B; one at 2048..6000 touches both but shares its start with A and gives A; one at
// 2048..8191 shares a bound with each and gives null.
const api::PARTITION_INFORMATION_EX* MirroredBy(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                                const api::PARTITION_INFORMATION& slot) {
    if (layout == nullptr || slot.PartitionLength <= 0) {
        return nullptr;
    }
    const api::PARTITION_INFORMATION_EX* only = nullptr;
    const api::PARTITION_INFORMATION_EX* byStart = nullptr;
    const api::PARTITION_INFORMATION_EX* byEnd = nullptr;
    uint32_t overlapped = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT || !IsUsedEntry(e) || !Overlaps(e, slot)) {
            continue;
        }
        // An exact match wins at once, whatever else overlaps the slot and whatever was collected
        // before.
        if (e.StartingOffset == slot.StartingOffset && e.PartitionLength == slot.PartitionLength) {
            return &e;
        }
        ++overlapped;
        only = &e;
        if (e.StartingOffset == slot.StartingOffset) {
            byStart = &e;
        }
        if (EndOf(e) == EndOf(slot)) {
            byEnd = &e;
        }
    }
    // With a single overlap no shared bound is needed. `only` holds the last partition seen, so it
    // is meaningful just for a count of one.
    if (overlapped == 1) {
        return only;
    }
    // Over several partitions: the one it shares a bound with, unless it
    // shares one with each of two (a slot stretched over both).
    if (byStart != nullptr && byEnd == nullptr) {
        return byStart;
    }
    if (byEnd != nullptr && byStart == nullptr) {
        return byEnd;
    }
    return nullptr;
}

// A layout counts as hybrid when exactly one of its four slots is protective and at least one
// other slot mirrors a GPT partition. A plain protective MBR fails the second condition, and two
// protective entries fail the first.
bool IsGptRetained(const api::DRIVE_LAYOUT_INFORMATION* mbr,
                   const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (mbr == nullptr || layout == nullptr || mbr->PartitionCount != 4 ||
        layout->PartitionCount == 1) {
        return false;
    }
    int protective = 0;
    bool mirrors = false;
    for (uint32_t k = 0; k < 4; ++k) {
        const auto& slot = mbr->PartitionEntry[k];
        if (slot.PartitionType == kMbrTypeProtective) {
            ++protective;
        } else if (slot.PartitionType != 0 && MirroredBy(layout, slot) != nullptr) {
            mirrors = true;
        }
    }
    return protective == 1 && mirrors;
}

// Computes the slots an existing hybrid should have under the new table `layout`; `current` is the
// table the MBR was written with, or null if there is no separate one. Slots keep their index,
// type and boot flag and take their extent from the new table. Use `next` only after a true
// result: on false it may be partly filled.
bool MatchHybridSlots(const api::DRIVE_LAYOUT_INFORMATION* classic,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* current,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                      api::IBaseLog* log, HybridSlots* next) {
    *next = HybridSlots{};
    if (classic == nullptr || classic->PartitionCount != 4 || layout == nullptr) {
        return false;
    }
    // A slot is matched against the GPT it was written with; its partition
    // keeps its unique GUID through a move or a resize.
    const api::DRIVE_LAYOUT_INFORMATION_EX* before = current != nullptr ? current : layout;
    const api::PARTITION_INFORMATION_EX* mirrored[4] = {};
    int protective = -1;
    int64_t firstMirror = INT64_MAX;
    for (int k = 0; k < 4; ++k) {
        const auto& slot = classic->PartitionEntry[k];
        if (slot.PartitionType == 0) {
            continue;
        }
        const Span was = SpanOf(slot.StartingOffset, slot.PartitionLength, shift);
        // Only the first protective entry is kept as such. A further one gets no partition below
        // and is dropped like any slot that mirrors nothing.
        if (slot.PartitionType == kMbrTypeProtective && protective < 0) {
            protective = k;
            continue;
        }
        const api::PARTITION_INFORMATION_EX* then =
            slot.PartitionType == kMbrTypeProtective ? nullptr : MirroredBy(before, slot);
        // This second lookup makes sense only when two tables are in play; with one table it would
        // repeat the search that just failed. It demands the exact extent, because a mere overlap
        // would tie an old slot to an unrelated new partition.
        if (then == nullptr && before != layout && slot.PartitionType != kMbrTypeProtective) {
            // A partition only this slot held, which the new table takes in
            // with the slot's own extent: the slot stays with it, so that
            // the hybrid written with the GPT is already the final one.
            const api::PARTITION_INFORMATION_EX* adopted = MirroredBy(layout, slot);
            if (adopted != nullptr && adopted->StartingOffset == slot.StartingOffset &&
                adopted->PartitionLength == slot.PartitionLength) {
                then = adopted;
            }
        }
        if (then == nullptr) {
            Trace(log,
                  "MBR slot %d (type 0x%02x, sectors %llu..%llu) mirrors no GPT partition: the "
                  "slot is dropped, the other slots are kept",
                  k + 1, slot.PartitionType, was.first, was.last);
            continue;
        }
        // The step from the old table to the new one: the extent found the partition in `before`,
        // and its unique GUID now finds it in `layout`, wherever it has moved.
        const api::PARTITION_INFORMATION_EX* e = FindById(layout, then->Gpt.PartitionId);
        if (e == nullptr) {
            Trace(log, "MBR slot %d (type 0x%02x): its partition is gone, the slot is dropped",
                  k + 1, slot.PartitionType);
            continue;
        }
        // Two drifted slots can resolve to the same partition. The lower-numbered slot keeps it,
        // since slots are taken in order.
        bool twice = false;
        for (int j = 0; j < k; ++j) {
            twice = twice || mirrored[j] == e;
        }
        if (twice) {
            Trace(log,
                  "MBR slot %d (type 0x%02x, sectors %llu..%llu) mirrors partition %u again: "
                  "the slot is dropped",
                  k + 1, slot.PartitionType, was.first, was.last, e->PartitionNumber);
            continue;
        }
        // An MBR slot stores start and sector count as 32-bit numbers, so the partition must end
        // at or before sector 2^32. With 512-byte sectors (shift 9) that is 2 TiB. The sign checks
        // come first because the casts would turn a negative offset into a huge one.
        if (e->StartingOffset < 0 || e->PartitionLength <= 0 ||
            (uint64_t(e->StartingOffset) >> shift) + (uint64_t(e->PartitionLength) >> shift) >
                (uint64_t{1} << 32)) {
            Trace(log, "Partition %u lies beyond the reach of an MBR slot: it is not mirrored",
                  e->PartitionNumber);
            continue;
        }
        mirrored[k] = e;
        api::PARTITION_INFORMATION& out = next->slot[k];
        // Copying the old slot first carries over its type and boot flag; the lines after it
        // replace only position and number. A start of 1048576 bytes with shift 9 gives 2048
        // hidden sectors.
        out = slot;
        out.StartingOffset = e->StartingOffset;
        out.PartitionLength = e->PartitionLength;
        out.HiddenSectors = uint32_t(uint64_t(e->StartingOffset) >> shift);
        out.PartitionNumber = e->PartitionNumber;
        // Compared with the partition as it was in the old table, not the new one, so an ordinary
        // move or resize is not logged as a slot out of step.
        if (then->StartingOffset != slot.StartingOffset ||
            then->PartitionLength != slot.PartitionLength) {
            const Span gpt = SpanOf(then->StartingOffset, then->PartitionLength, shift);
            Trace(log,
                  "MBR slot %d (type 0x%02x) was out of step with GPT partition %u (sectors "
                  "%llu..%llu, the GPT says %llu..%llu): it is resynced, type and boot flag kept",
                  k + 1, slot.PartitionType, then->PartitionNumber, was.first, was.last, gpt.first,
                  gpt.last);
        }
        if (e->StartingOffset < firstMirror) {
            firstMirror = e->StartingOffset;
        }
    }
    // Without a protective entry or without any surviving mirror there is no hybrid to keep, and
    // the caller is told so. Past this point `firstMirror` is a real offset, which the arithmetic
    // below depends on.
    if (protective < 0 || firstMirror == INT64_MAX) {
        return false;
    }
    const int64_t sectorSize = int64_t{1} << shift;
    api::PARTITION_INFORMATION& ee = next->slot[protective];
    ee = classic->PartitionEntry[protective];
    // The protective entry reaches to the first mirrored partition only as
    // far as it covers a partition of the table: one that lost its slot
    // (the table keeps it, no slot mirrors it) is covered, room the table
    // leaves free (a partition out of the table while it moves) is not.
    int64_t reach = ee.StartingOffset == sectorSize && ee.PartitionLength > 0
                        ? ee.StartingOffset + ee.PartitionLength
                        : firstMirror;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const api::PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (e.PartitionLength <= 0 || e.StartingOffset < 0 || e.StartingOffset >= firstMirror ||
            GuidIsZero(e.Gpt.PartitionType)) {
            continue;
        }
        // Example in sectors: the old entry ends before 409640 and the first mirror now starts at
        // 1000000. If the table still has an unmirrored partition at 409640..999999, the reach
        // grows to 1000000; if that room is free, it stays at 409640.
        reach = std::max(reach, e.StartingOffset + e.PartitionLength);
    }
    ee.StartingOffset = sectorSize;
    // Capped at the first mirror so that the protective entry cannot overlap a mirrored slot. The
    // subtraction accounts for the start at sector 1: a reach of 409640 sectors gives a length of
    // 409639.
    ee.PartitionLength = std::min(firstMirror, reach) - sectorSize;
    ee.HiddenSectors = 1;
    // Runs last because it compares final slots with the old ones, the protective entry included.
    // Dropped slots are blanked here, and for a slot that ends up empty only type and boot flag
    // count, since its old position no longer matters. WriteHybridSlots reads the flag to decide
    // whether to write.
    for (int k = 0; k < 4; ++k) {
        const auto& was = classic->PartitionEntry[k];
        auto& now = next->slot[k];
        if (k != protective && mirrored[k] == nullptr) {
            now = api::PARTITION_INFORMATION{};
        }
        now.RewritePartition =
            was.PartitionType != now.PartitionType || was.BootIndicator != now.BootIndicator ||
            (now.PartitionType != 0 && (was.StartingOffset != now.StartingOffset ||
                                        was.PartitionLength != now.PartitionLength));
    }
    return true;
}

// Stores the slots computed by MatchHybridSlots. The caller's `classic` buffer is overwritten with
// them even if nothing is written to the disk, and it stays the caller's to free.
api::Result WriteHybridSlots(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                             api::DRIVE_LAYOUT_INFORMATION* classic, const HybridSlots& next) {
    if (classic == nullptr || classic->PartitionCount != 4) {
        return LogError(log, api::kErrInvalid);
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    bool changed = false;
    for (int k = 0; k < 4; ++k) {
        classic->PartitionEntry[k] = next.slot[k];
        if (next.slot[k].RewritePartition) {
            changed = true;
            const auto& s = next.slot[k];
            if (s.PartitionType != 0) {
                const Span at = SpanOf(s.StartingOffset, s.PartitionLength, shift);
                Trace(log, "MBR slot %d (type 0x%02x%s) at sectors %llu..%llu", k + 1,
                      s.PartitionType, s.BootIndicator ? ", active" : "", at.first, at.last);
            }
        }
    }
    // One changed slot is enough to write the whole layout; with none changed the disk is left
    // alone and the call still succeeds.
    if (changed) {
        TraceLayout(classic, log, int(disk.diskNumber), uint32_t(1u << shift));
        const api::Result rc = SetDriveLayoutInt(device, mm, log, &disk, classic);
        if (rc != api::kOk) {
            Trace(log, "Unable to retain drive %d. SetDriveLayoutIn error 0x%x",
                  int(disk.diskNumber), rc);
            return LogError(log, rc);
        }
    }
    Trace(log, "Disk %d has been retained successfully", int(disk.diskNumber));
    return api::kOk;
}

// Picks the MBR type for a partition that gets a fresh slot. A Linux data partition becomes 0x83,
// for example; any GUID not listed falls through to 0x07.
uint8_t MbrTypeForGptType(const core::GUID& type) {
    if (GuidEqual(type, kHfsPlusGuid) || GuidEqual(type, kApfsGuid)) {
        return 0xAF;
    }
    if (GuidEqual(type, kAppleBootGuid)) {
        return 0xAB;
    }
    if (GuidEqual(type, EfiPartTypeSystemPartGuid)) {
        return 0xEF;
    }
    if (GuidEqual(type, kLinuxDataGuid)) {
        return 0x83;
    }
    if (GuidEqual(type, kLinuxSwapGuid)) {
        return 0x82;
    }
    if (GuidEqual(type, LvmPartType)) {
        return 0x8E;
    }
    return 0x07;  // basic data: NTFS, the Boot Camp case
}

// Checks a retain request: entry 0 must name a system partition of the layout, entries 1 to 3 name
// the partitions to mirror. Zero GUIDs among the latter are skipped, but an unknown one refuses
// the whole request, and at least one mirror must remain.
bool CanGptBeRetained(api::IBaseMemoryManager*, const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                      const RETAIN_DISK* retain) {
    if (layout == nullptr || retain == nullptr || layout->PartitionCount == 0) {
        return false;
    }
    if (GuidIsZero(retain->PartitionId[0])) {
        return false;
    }
    const auto* system = FindById(layout, retain->PartitionId[0]);
    if (system == nullptr || !IsSystemType(system->Gpt.PartitionType)) {
        return false;
    }
    bool any = false;
    for (int k = 1; k < 4; ++k) {
        const core::GUID& id = retain->PartitionId[k];
        if (GuidIsZero(id)) {
            continue;
        }
        if (FindById(layout, id) == nullptr) {
            return false;
        }
        // Two slots over one partition would overlap.
        for (int j = 0; j < k; ++j) {
            if (GuidEqual(retain->PartitionId[j], id)) {
                return false;
            }
        }
        any = true;
    }
    return any;
}

// Trims and checks a retain request. It changes `retain`: a partition too far out for a slot has
// its GUID zeroed and the others go on, so the caller must build from the trimmed copy. A false
// result means no hybrid can be made.
bool PrepareRetain(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                   api::IBaseLog* log, RETAIN_DISK* retain) {
    if (layout == nullptr || layout->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return false;
    }
    for (int k = 1; k < 4; ++k) {
        const auto* e = FindById(layout, retain->PartitionId[k]);
        if (e == nullptr || e->StartingOffset < 0 || e->PartitionLength < 0) {
            continue;
        }
        const uint64_t first = uint64_t(e->StartingOffset) >> shift;
        const uint64_t count = uint64_t(e->PartitionLength) >> shift;
        if (first + count > (uint64_t{1} << 32)) {
            Trace(log, "Partition %u lies beyond the reach of an MBR slot: it is not mirrored",
                  e->PartitionNumber);
            retain->PartitionId[k] = core::GUID{};
        }
    }
    // Comes after the trimming on purpose: if every requested mirror was out of reach, none is
    // left and the request is refused here. It also guarantees that the system partition below is
    // found.
    if (!CanGptBeRetained(nullptr, layout, retain)) {
        return false;
    }
    const auto* system = FindById(layout, retain->PartitionId[0]);
    for (int k = 1; k < 4; ++k) {
        const auto* e = FindById(layout, retain->PartitionId[k]);
        // The protective entry will run from sector 1 to just before the first mirror. With a
        // system partition at sectors 40..409639, a mirror may start at 409640 but not at 409639
        // or earlier.
        if (e != nullptr && e->StartingOffset < system->StartingOffset + system->PartitionLength) {
            // The protective slot could not cover the system partition.
            Trace(log, "Partition %u lies before the system partition: no hybrid MBR",
                  e->PartitionNumber);
            return false;
        }
    }
    return true;
}

namespace {

// A new hybrid for `given`: the 0xEE slot first, the mirrors with their
// real MBR types (a slot already over its partition keeps its own).
api::Result WriteNewHybrid(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                           const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                           const RETAIN_DISK& given) {
    // An MBR disk has nothing to mirror; this counts as success, and nothing is read or written.
    if (layout->PartitionStyle == api::PARTITION_STYLE_MBR) {
        return api::kOk;
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const int64_t sectorSize = int64_t{1} << shift;
    // Works on a copy, because PrepareRetain zeroes entries and the caller's request is const.
    RETAIN_DISK retain = given;
    if (!PrepareRetain(layout, shift, log, &retain)) {
        Trace(log, "Unable to retain drive %d. Too many partitions or drive is partition style",
              int(disk.diskNumber));
        return LogError(log, api::kErrInvalid);
    }

    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    api::Result rc = ReadClassic(device, mm, log, disk, &classic);
    // Frees the layout on every return from here on, the failed read included. It holds the
    // address of the pointer, not its value, so it frees whatever `classic` points to at that
    // moment.
    struct FreeClassic {
        api::IBaseMemoryManager* mm;
        api::DRIVE_LAYOUT_INFORMATION** p;
        ~FreeClassic() { mm->Free(*p); }
    } freeClassic{mm, &classic};
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    if (classic->PartitionCount != 4) {
        // An MBR with a chain (or none) gives way to four fresh slots.
        classic->PartitionCount = 4;
        for (int k = 0; k < 4; ++k) {
            std::memset(&classic->PartitionEntry[k], 0, sizeof classic->PartitionEntry[k]);
            classic->PartitionEntry[k].RewritePartition = 1;
        }
    }
    // This snapshot serves twice: to recover the type and boot flag of a slot that stays, and to
    // see at the end whether anything changed. It has to be taken before the slots are edited.
    // After the reset above it holds only empty slots.
    api::PARTITION_INFORMATION before[4];
    std::memcpy(before, classic->PartitionEntry, sizeof before);

    for (int k = 0; k < 4; ++k) {
        auto& slot = classic->PartitionEntry[k];
        if (slot.PartitionType == 0) {
            continue;
        }
        bool matches = false;
        for (uint32_t i = 0; i < layout->PartitionCount && !matches; ++i) {
            const auto& e = layout->PartitionEntry[i];
            matches = IsUsedEntry(e) && e.StartingOffset == slot.StartingOffset &&
                      e.PartitionLength == slot.PartitionLength;
        }
        // A slot survives only if a partition in use has exactly its start and length; here,
        // unlike in MirroredBy, an overlap is not enough.
        if (!matches) {
            std::memset(&slot, 0, sizeof slot);
            slot.RewritePartition = 1;
        }
    }

    // The protective entry is built first but ends where the first mirror begins, so the lowest
    // mirror start must be known beforehand. PrepareRetain has made sure there is at least one
    // mirror.
    int64_t firstMirrored = INT64_MAX;
    for (int k = 1; k < 4; ++k) {
        const auto* e = FindById(layout, retain.PartitionId[k]);
        if (e != nullptr && e->StartingOffset < firstMirrored) {
            firstMirrored = e->StartingOffset;
        }
    }
    for (int k = 0; k < 4; ++k) {
        const auto* e = FindById(layout, retain.PartitionId[k]);
        // A request entry without a partition leaves its slot as the pass above left it.
        if (e == nullptr) {
            continue;
        }
        auto& slot = classic->PartitionEntry[k];
        api::PARTITION_INFORMATION next{};
        next.PartitionNumber = e->PartitionNumber;
        next.RewritePartition = 1;
        // Slot 0 carries the number of the system partition, but its extent is everything from
        // sector 1 up to the first mirror. With the first mirror at sector 409640 it is 409639
        // sectors long.
        if (k == 0) {
            next.StartingOffset = sectorSize;
            next.PartitionLength = firstMirrored - sectorSize;
            next.HiddenSectors = 1;
            next.PartitionType = kMbrTypeProtective;
        } else {
            next.StartingOffset = e->StartingOffset;
            next.PartitionLength = e->PartitionLength;
            // Compared with the old slot of the same index. A partition that comes to stand in
            // another slot gets its type from its GUID and no boot flag.
            const bool sameAsBefore = before[k].PartitionType != 0 &&
                                      before[k].StartingOffset == e->StartingOffset &&
                                      before[k].PartitionLength == e->PartitionLength;
            if (sameAsBefore) {
                next.PartitionType = before[k].PartitionType;
                next.BootIndicator = before[k].BootIndicator;
            } else {
                next.PartitionType = MbrTypeForGptType(e->Gpt.PartitionType);
            }
        }
        slot = next;
    }

    bool changed = false;
    for (int k = 0; k < 4; ++k) {
        // Compares the content of the slots, not their rewrite flags, which were set above even
        // for identical ones. Asking again for a hybrid that is already there therefore writes
        // nothing.
        changed = changed || !SameSlot(before[k], classic->PartitionEntry[k]);
    }
    if (changed) {
        TraceLayout(classic, log, int(disk.diskNumber), uint32_t(sectorSize));
        rc = SetDriveLayoutInt(device, mm, log, &disk, classic);
        if (rc != api::kOk) {
            Trace(log, "Unable to retain drive %d. SetDriveLayoutIn error 0x%x",
                  int(disk.diskNumber), rc);
            return LogError(log, rc);
        }
    }
    Trace(log, "Disk %d has been retained successfully", int(disk.diskNumber));
    return api::kOk;
}

}  // namespace

// Validates the arguments before any of them is dereferenced; `log` is not among the required
// ones. The request itself is checked in WriteNewHybrid.
api::Result RetainGptDisk(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION* info,
                          const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                          const RETAIN_DISK* retain) {
    api::DISK_INFORMATION disk{};
    api::Result rc =
        EntryDisk(device == nullptr || mm == nullptr || layout == nullptr || retain == nullptr,
                  device, log, info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    return WriteNewHybrid(device, mm, log, disk, layout, *retain);
}

// Turns a hybrid back into a plain protective MBR. It acts only if the MBR on the disk is
// recognised as a hybrid of `layout`; any other disk, one that is already purely protective
// included, is refused with kErrInvalid.
api::Result UnretainGptDisk(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                            api::IBaseLog* log, const api::DISK_INFORMATION* info,
                            const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    api::DISK_INFORMATION disk{};
    api::Result rc = EntryDisk(device == nullptr || mm == nullptr || layout == nullptr, device, log,
                               info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    rc = ReadClassic(device, mm, log, disk, &classic);
    if (rc != api::kOk) {
        mm->Free(classic);
        return LogError(log, rc);
    }
    if (layout->PartitionStyle == api::PARTITION_STYLE_GPT && layout->PartitionCount != 1 &&
        classic->PartitionCount == 4 && IsGptRetained(classic, layout)) {
        // The buffer just read is reused as the working layout and overwritten by the call, so it
        // can be freed only afterwards.
        rc = CreateGptProtectiveMbr(device, mm, log, &disk, classic);
        mm->Free(classic);
        if (rc == api::kOk) {
            Trace(log, "Disk %d has been unretained successfully", int(disk.diskNumber));
        }
        return rc;
    }
    mm->Free(classic);
    Trace(log, "Unable to unretain drive %d. Disk is not GPT or retained GPT.",
          int(disk.diskNumber));
    return LogError(log, api::kErrInvalid);
}

// Writes an MBR with a single protective entry. `layout` is only a work buffer: its content is
// replaced, it must have room for four entries, and it remains the caller's to free.
api::Result CreateGptProtectiveMbr(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                   api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                   api::DRIVE_LAYOUT_INFORMATION* layout) {
    api::DISK_INFORMATION disk{};
    api::Result rc = EntryDisk(device == nullptr || mm == nullptr || layout == nullptr, device, log,
                               info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    const int64_t sectorSize = int64_t{1} << SectorShift(disk.bytesPerSector);
    // Exactly four: an old chain behind the MBR is no longer reachable.
    layout->PartitionCount = 4;
    std::memset(layout->PartitionEntry, 0, 4 * sizeof(api::PARTITION_INFORMATION));
    auto& p = layout->PartitionEntry[0];
    p.StartingOffset = sectorSize;
    // The length is the largest 32-bit sector count whatever the size of the disk: with 512-byte
    // sectors, 4294967295 * 512 = 2199023255040 bytes. The entry starts at sector 1, which leaves
    // out the MBR itself.
    p.PartitionLength = int64_t{0xFFFFFFFF} * sectorSize;
    p.HiddenSectors = 1;
    p.PartitionNumber = 1;
    p.PartitionType = kMbrTypeProtective;
    // The three empty slots are flagged too, so that the clearing of their old content is marked
    // as a change just like the new entry.
    for (int k = 0; k < 4; ++k) {
        layout->PartitionEntry[k].RewritePartition = 1;
    }
    rc = SetDriveLayoutInt(device, mm, log, &disk, layout);
    if (rc != api::kOk) {
        Trace(log, "Unable to write protective mbr. Error 0x%x", rc);
        return LogError(log, rc);
    }
    Trace(log, "Update/Create protective mbr for disk %u", disk.diskNumber);
    return api::kOk;
}

}  // namespace fdisk
