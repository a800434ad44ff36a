// The GPT reader: each copy checked (header CRC, entry-array CRC, fields),
// the two copies compared, and a damaged copy rebuilt from the good one.
#include <cstring>
#include <memory>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// Called before the header is checked, so the values may be nonsense; they show in the log why a
// copy was then refused.
void TraceHeader(api::IBaseLog* log, uint64_t lba, const EfiPartitionTableHeader& h) {
    if (log == nullptr) {
        return;
    }
    const uint8_t* s = h.Signature;
    Trace(log, "\n");
    Trace(log, "====== GptTable at 0x%llx ======", (unsigned long long)lba);
    Trace(log, "Signature         : %c%c%c%c%c%c%c%c", s[0], s[1], s[2], s[3], s[4], s[5], s[6],
          s[7]);
    // The major version sits in the high 16 bits and the minor in the low 16: 0x00010000 prints as
    // 1.0.
    Trace(log, "Revision          : %d.%d", int(h.Revision >> 16), int(h.Revision & 0xFFFF));
    Trace(log, "HeaderSize        : 0x%x", h.HeaderSize);
    Trace(log, "HeaderCRC32       : 0x%x", h.HeaderCRC32);
    Trace(log, "Lba               : 0x%llx", (unsigned long long)h.MyLBA);
    Trace(log, "AlternateLba      : 0x%llx", (unsigned long long)h.AlternateLBA);
    Trace(log, "FirstUsableLba    : 0x%llx", (unsigned long long)h.FirstUsableLBA);
    Trace(log, "LastUsableLba     : 0x%llx", (unsigned long long)h.LastUsableLBA);
    Trace(log, "DiskGuid          : {%s}", GuidText(h.DiskGUID).text);
    Trace(log, "PartitionEntryLba : 0x%llx", (unsigned long long)h.PartitionEntryLBA);
    Trace(log, "Entries           : 0x%x", h.NumberOfPartitionEntries);
    Trace(log, "SizeOfEntry       : 0x%x", h.SizeOfPartitionEntry);
    Trace(log, "===================================");
}

// Reports a damaged copy, as opposed to a failed read or lack of memory, which keep their own
// codes. ReadGptLayout relies on the difference: it rewrites a primary only on kErrInvalidGpt.
api::Result Invalid(api::IBaseLog* log, const char* message) {
    Trace(log, "%s", message);
    return kErrInvalidGpt;
}

}  // namespace

// `header` must have room for one sector and holds what was read even when the check fails. On
// success `*entries` belongs to the caller, who frees it through `mm`; on failure it holds no
// array. The checks build on each other: sizes are bounded before they are used for a CRC, an
// allocation or a read.
api::Result CheckGptTable(uint64_t lba, uint8_t* header, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, api::IDeviceRWBlock* device, uint32_t shift,
                          uint8_t** entries) {
    if (header == nullptr || mm == nullptr || device == nullptr || entries == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    *entries = nullptr;
    // `shift` is the base-2 logarithm of the sector size: 9 gives 512 bytes, 12 gives 4096.
    const uint64_t sectorSize = uint64_t{1} << shift;
    api::Result rc = ReadAt(device, lba, shift, header, sectorSize);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    // A header that starts with "VRD" is changed to "EFI" in the buffer, not on the disk. This has
    // to come before LoadGptHeader and the CRC, as both then work on the changed bytes, and the
    // caller gets them too.
    if (std::memcmp(header, "VRD", 3) == 0) {
        std::memcpy(header, "EFI", 3);
    }
    EfiPartitionTableHeader h{};
    LoadGptHeader(header, &h);
    TraceHeader(log, lba, h);

    if (std::memcmp(h.Signature, "EFI PART", 8) != 0) {
        return Invalid(log, "GUID Partition Table Header signature is wrong");
    }
    // Only the major version counts: 0x00010001 passes, 0x00020000 does not.
    if ((h.Revision >> 16) != 1) {
        return Invalid(log, "GUID Partition Table: unsupported version");
    }
    // Entries are walked with this size as the stride, and each must hold at least the 128 bytes
    // of the known fields. So 136 passes, 132 fails here and 120 fails at the next test.
    if (h.SizeOfPartitionEntry % 8 != 0) {
        return Invalid(
            log, "GUID Partition Table: Invalid SizeOfPartitionEntry - must be a multiple of 8");
    }
    if (h.SizeOfPartitionEntry < kGptEntrySize) {
        return Invalid(log, "GUID Partition Table: SizeOfPartitionEntry is less than 128");
    }
    // A wrong own address is traced but does not make the copy invalid.
    if (h.MyLBA != lba) {
        Trace(log, "WARNING: GUID Partition Table Header Lba is not correct. Ignore");
    }
    // HeaderSize decides how many bytes the CRC below reads from a buffer of one sector, so both
    // bounds must be settled first.
    if (h.HeaderSize < kGptHeaderSize) {
        return Invalid(log, "GUID Partition Table Header size is wrong (too little)");
    }
    if (h.HeaderSize > 512 || h.HeaderSize > sectorSize) {
        return Invalid(log, "GUID Partition Table Header size is wrong (too big)");
    }
    // By the GPT standard the CRC field itself counts as zero in this sum, so the buffer can be
    // summed with the stored value still in it.
    uint32_t crc = GptHeaderCrc(header, h.HeaderSize);
    if (crc != h.HeaderCRC32) {
        Trace(log, "GUID Partition Table Header CRC should be 0x%x", crc);
        return kErrInvalidGpt;
    }
    // The layout keeps byte offsets in signed 64-bit fields, so an LBA must stay below this limit
    // to be shifted; with 512-byte sectors it is 2^54 - 1. Testing LastUsableLBA first also keeps
    // the + 1 from wrapping. FirstUsableLBA equal to LastUsableLBA + 1 is accepted and means an
    // empty usable area.
    const uint64_t maxLba = uint64_t{INT64_MAX} >> shift;
    if (h.LastUsableLBA >= maxLba || h.FirstUsableLBA > h.LastUsableLBA + 1) {
        Trace(log, "GUID Partition Table: usable area 0x%llx..0x%llx is wrong",
              (unsigned long long)h.FirstUsableLBA, (unsigned long long)h.LastUsableLBA);
        return kErrInvalidGpt;
    }
    // Widened before multiplying, since the product of two 32-bit fields can exceed 32 bits. The
    // common 128 entries of 128 bytes give 16384.
    const uint64_t arrayBytes = uint64_t{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry;
    if (arrayBytes + sectorSize - 1 >= (uint64_t{1} << 32)) {
        return Invalid(log,
                       "Invalid GPT Partition Entries information (too big to fit into 32 bit)");
    }
    // Bounds the allocation below, whose size comes from the disk.
    if (arrayBytes > kGptMaxArrayBytes) {
        Trace(log, "Invalid GPT Partition Entries information (0x%llx bytes, at most 0x%llx)",
              (unsigned long long)arrayBytes, (unsigned long long)kGptMaxArrayBytes);
        return kErrInvalidGpt;
    }
    // The device is read in whole sectors: 16384 bytes are 32 sectors of 512, while 16640 bytes
    // need 33.
    const uint64_t readBytes = ArraySectors(arrayBytes, shift) << shift;
    // An array that lies off the disk is a damaged copy, not a read error:
    // the other copy may then rebuild this one.
    const uint64_t deviceSectors = device->GetNumberOfBytes() >> shift;
    // Sector 0 holds the MBR and sector 1 the primary header, so no array starts below 2. The
    // start is compared with the disk size before the subtraction, which therefore cannot wrap. On
    // 1000 sectors an array of 32 at LBA 980 fails, since 32 > 1000 - 980.
    if (h.PartitionEntryLBA < 2 || h.PartitionEntryLBA > deviceSectors ||
        (readBytes >> shift) > deviceSectors - h.PartitionEntryLBA) {
        Trace(log, "GUID Partition Entry Array at 0x%llx lies outside the disk",
              (unsigned long long)h.PartitionEntryLBA);
        return kErrInvalidGpt;
    }
    // With no entries one sector is still allocated, so success always gives a non-null array;
    // RestoreGptTable refuses a null one.
    MemBuf array(mm, readBytes == 0 ? sectorSize : readBytes);
    if (!array) {
        return LogError(log, api::kErrNoMemory);
    }
    if (readBytes != 0) {
        rc = ReadAt(device, h.PartitionEntryLBA, shift, array.get(), readBytes);
        if (rc != api::kOk) {
            return LogError(log, rc);
        }
    }
    // The sum covers the entries alone, not the padding up to the end of the last sector.
    crc = CalculateCrc32(array.get(), arrayBytes);
    if (crc != h.PartitionEntryArrayCRC32) {
        Trace(log, "GUID Partition Entry Array CRC check failed 0x%x != 0x%x", crc,
              h.PartitionEntryArrayCRC32);
        return kErrInvalidGpt;
    }
    // An entry that cannot be a partition does not make the copy invalid:
    // the layout gives it as erroneous beside the others.
    for (uint32_t i = 0; i < h.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(array.get() + uint64_t{i} * h.SizeOfPartitionEntry, &e);
        // Unused entries are passed over, since their LBA fields mean nothing. For the rest this
        // is a trace and no more; LayoutOf sets the erroneous mark.
        if (!GuidIsZero(e.PartitionTypeGUID) &&
            (e.EndingLBA < e.StartingLBA || e.EndingLBA >= maxLba)) {
            Trace(log, "GUID Partition Entry %u is wrong: 0x%llx..0x%llx", i + 1,
                  (unsigned long long)e.StartingLBA, (unsigned long long)e.EndingLBA);
        }
    }
    *entries = array.release();
    return api::kOk;
}

// Builds the opposite copy from a good one: a primary makes the backup and a backup makes the
// primary. Both buffers must come from a successful CheckGptTable, because sizes and counts are
// used here unchecked and `entries` is written out in whole sectors, padding included.
api::Result RestoreGptTable(const uint8_t* header, const uint8_t* entries,
                            api::IBaseMemoryManager* mm, api::IBaseLog* log,
                            api::IDeviceRWBlock* device, uint32_t shift) {
    if (header == nullptr || entries == nullptr || mm == nullptr || device == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    const uint64_t sectorSize = uint64_t{1} << shift;
    EfiPartitionTableHeader src{};
    LoadGptHeader(header, &src);
    const uint64_t arrayBytes = uint64_t{src.NumberOfPartitionEntries} * src.SizeOfPartitionEntry;
    const uint64_t arraySectors = ArraySectors(arrayBytes, shift);
    const uint64_t deviceSectors = device->GetNumberOfBytes() >> shift;

    // The two copies differ in their own address, the other's address, the array address and the
    // header CRC. The rest, including the CRC of the array, carries over. A primary with MyLBA 1
    // and AlternateLBA 999 becomes a backup with 999 and 1.
    EfiPartitionTableHeader dst = src;
    dst.MyLBA = src.AlternateLBA;
    dst.AlternateLBA = src.MyLBA;
    const bool writingBackup = src.MyLBA == 1;
    // The backup array starts right after the usable area: with LastUsableLBA 966 and 32 array
    // sectors it takes 967..998, and the header follows at 999.
    dst.PartitionEntryLBA = writingBackup ? src.LastUsableLBA + 1 : 2;

    // The new copy must go where every reader looks for it and may not land
    // on a partition: the array between the usable area and the header.
    uint64_t lowest = UINT64_MAX;
    // `lowest` keeps UINT64_MAX when no entry is used; the tests below take that to mean there is
    // no partition to hit.
    uint64_t highest = 0;
    for (uint32_t i = 0; i < src.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(entries + uint64_t{i} * src.SizeOfPartitionEntry, &e);
        if (!GuidIsZero(e.PartitionTypeGUID)) {
            lowest = e.StartingLBA < lowest ? e.StartingLBA : lowest;
            highest = e.EndingLBA > highest ? e.EndingLBA : highest;
        }
    }
    bool fits;
    // The backup header must be the very last sector, and the array must end before it. In the
    // 1000-sector example 967 + 32 = 999 just fits; one more array sector would run into the
    // header.
    if (writingBackup) {
        fits = dst.MyLBA + 1 == deviceSectors && src.LastUsableLBA < dst.MyLBA &&
               dst.PartitionEntryLBA + arraySectors <= dst.MyLBA &&
               (lowest == UINT64_MAX || highest <= src.LastUsableLBA);
    } else {
        // The primary array occupies the sectors from 2 on, so with 32 of them FirstUsableLBA must
        // be at least 34, and no used entry may begin before it.
        fits = dst.MyLBA == 1 && 2 + arraySectors <= src.FirstUsableLBA &&
               (lowest == UINT64_MAX || lowest >= src.FirstUsableLBA);
    }
    // Refused before the first write, so the disk is left as it was.
    if (!fits) {
        Trace(log, "Restore of the %s partition table refused: it would not fit at LBA 0x%llx",
              writingBackup ? "backup" : "primary", (unsigned long long)dst.MyLBA);
        return LogError(log, kErrInvalidGpt);
    }

    MemBuf sector(mm, sectorSize);
    if (!sector) {
        return LogError(log, api::kErrNoMemory);
    }
    // The CRC is computed over the stored bytes and then patched in, so every field must have its
    // final value before this pair of lines.
    StoreGptHeader(sector.get(), dst);
    StoreLe32(sector.get() + kGptHeaderCrcOffset, GptHeaderCrc(sector.get(), dst.HeaderSize));

    // The array first: a header is only valid once its entries are there.
    // Whole sectors, as CheckGptTable read them.
    api::Result rc = WriteAt(device, dst.PartitionEntryLBA, shift, entries, arraySectors << shift);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    rc = WriteAt(device, dst.MyLBA, shift, sector.get(), sectorSize);
    if (rc == api::kOk) {
        // Settled before anything may overwrite the copy it was made from.
        rc = FlushWrites(device);
    }
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    return api::kOk;
}

namespace {

// Lets unique_ptr hand memory back to the manager it came from. The manager must outlive every
// Entries that carries it.
struct MmFree {
    api::IBaseMemoryManager* mm;
    void operator()(uint8_t* p) const { mm->Free(p); }
};
// An entry array from CheckGptTable, freed on scope exit.
using Entries = std::unique_ptr<uint8_t, MmFree>;

// One disk's GPT copies as the reader found (and maybe repaired) them.
struct GptCopies {
    // Borrowed pointers: the struct frees none of them, and they must stay valid while it is in
    // use.
    api::IDeviceRWBlock* device;
    api::IBaseMemoryManager* mm;
    api::IBaseLog* log;
    uint32_t shift;

    // CheckGptTable into `entries`; the array held before is let go.
    api::Result Check(uint64_t lba, uint8_t* header, Entries* entries) const {
        // Goes through a raw pointer because CheckGptTable fills a uint8_t**. After a failed check
        // the pointer is null, so `entries` ends up empty rather than keeping an array that no
        // longer matches `header`.
        uint8_t* array = nullptr;
        const api::Result rc = CheckGptTable(lba, header, mm, log, device, shift, &array);
        entries->reset(array);
        return rc;
    }
};

// Writes the header held in `sector` (after recomputing its CRC) at MyLBA.
api::Result WriteHeader(api::IDeviceRWBlock* device, uint8_t* sector, uint32_t shift) {
    // Address and size come from the buffer itself, so the caller must have stored the final
    // fields there first; the CRC is the last change before the write.
    EfiPartitionTableHeader h{};
    LoadGptHeader(sector, &h);
    StoreLe32(sector + kGptHeaderCrcOffset, GptHeaderCrc(sector, h.HeaderSize));
    const api::Result rc = WriteAt(device, h.MyLBA, shift, sector, size_t{1} << shift);
    return rc == api::kOk ? FlushWrites(device) : rc;
}

// The extended layout of a checked GPT: the used entries, and the usable
// area clipped to what neither copy's array takes.
api::Result LayoutOf(api::IBaseMemoryManager* mm, api::IBaseLog* log, uint32_t shift,
                     uint64_t total, const EfiPartitionTableHeader* hp,
                     const EfiPartitionTableHeader* hb, const uint8_t* entries,
                     api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    // The primary wins when both are given, and at least one must be. `entries` must belong to the
    // header chosen here, as its count and entry size drive the walk.
    const EfiPartitionTableHeader& h = hp != nullptr ? *hp : *hb;
    uint32_t used = 0;
    for (uint32_t i = 0; i < h.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(entries + uint64_t{i} * h.SizeOfPartitionEntry, &e);
        // The first pass counts, because the layout is a single block sized for its entries. The
        // second pass below must skip by the same test, or it would write past the end.
        used += GuidIsZero(e.PartitionTypeGUID) ? 0 : 1;
    }
    auto* layout = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(
        mm->Malloc(api::DriveLayoutExSize(used), api::kMallocZero));
    if (layout == nullptr) {
        return LogError(log, api::kErrNoMemory);
    }

    const uint64_t s =
        ArraySectors(uint64_t{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry, shift);
    // The lowest possible first usable sector: MBR, header and the array from LBA 2, so 34 for an
    // array of 32 sectors. A primary array that starts further in, say at 40, moves it to 72.
    uint64_t minFirst = s + 2;
    if (hp != nullptr && hp->PartitionEntryLBA > 2) {
        minFirst = hp->PartitionEntryLBA + s;
    }
    // The mirror image at the end of the disk: on 1000 sectors with an array of 32 the last usable
    // sector is at most 966. A disk too small for that gives 0 instead of wrapping.
    uint64_t maxLast = total > s + 2 ? total - 2 - s : 0;
    // The usable area ends before the backup's entries, not on them.
    if (hb != nullptr && hb->PartitionEntryLBA > minFirst && hb->PartitionEntryLBA - 1 < maxLast) {
        // Only ever lowers the limit: a backup array at 900 ends the usable area at 899.
        maxLast = hb->PartitionEntryLBA - 1;
    }
    // The clipping works on local values; header and disk stay unchanged. A FirstUsableLBA of 6 on
    // the example disk is reported as 34.
    uint64_t first = h.FirstUsableLBA;
    uint64_t last = h.LastUsableLBA;
    if (first < minFirst) {
        Trace(log, "Correct 'FirstUsableLba': must be 0x%llx", (unsigned long long)minFirst);
        first = minFirst;
    }
    if (last > maxLast) {
        Trace(log, "Correct 'LastUsableLba': must be 0x%llx", (unsigned long long)maxLast);
        last = maxLast;
    }

    layout->PartitionStyle = api::PARTITION_STYLE_GPT;
    layout->PartitionCount = used;
    layout->Gpt.DiskId = h.DiskGUID;
    layout->Gpt.StartingUsableOffset = first << shift;
    // From 34 to 966 this gives 933 sectors, or 477696 bytes of 512-byte sectors. When clipping
    // has left nothing, the length is 0 instead of a wrapped difference.
    layout->Gpt.UsableLength = last + 1 > first ? (last + 1 - first) << shift : 0;
    layout->Gpt.MaxPartitionCount = h.NumberOfPartitionEntries;
    const uint64_t maxLba = uint64_t{INT64_MAX} >> shift;
    uint32_t n = 0;
    for (uint32_t i = 0; i < h.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(entries + uint64_t{i} * h.SizeOfPartitionEntry, &e);
        if (GuidIsZero(e.PartitionTypeGUID)) {
            continue;
        }
        auto& p = layout->PartitionEntry[n];
        p.PartitionStyle = api::PARTITION_STYLE_GPT;
        // Without a proper extent the entry is still listed, with length 0. LBAs 2048..4095 give
        // offset 1048576 and length 1048576 with 512-byte sectors; the + 1 is there because
        // EndingLBA is inclusive.
        const bool extent = e.StartingLBA <= e.EndingLBA && e.EndingLBA < maxLba;
        // The start is kept even when the end is wrong, as long as its byte offset fits in an
        // int64_t.
        p.StartingOffset = e.StartingLBA < maxLba ? int64_t(e.StartingLBA << shift) : 0;
        p.PartitionLength = extent ? int64_t((e.EndingLBA - e.StartingLBA + 1) << shift) : 0;
        // Against the usable area the header gives, and the disk itself.
        bool erroneous = !extent || e.StartingLBA < h.FirstUsableLBA ||
                         e.EndingLBA > h.LastUsableLBA || e.EndingLBA + 1 >= total;
        // Compared with the good entries before it alone, so the first of two overlapping entries
        // stays good and the later one is marked. With A at 100..199, B at 150..249 and C at
        // 200..299, B is erroneous and C is not: B no longer counts, and C merely touches A.
        for (uint32_t j = 0; j < n && !erroneous; ++j) {
            const auto& o = layout->PartitionEntry[j];
            erroneous = o.Erroneous == 0 &&
                        p.StartingOffset < o.StartingOffset + o.PartitionLength &&
                        o.StartingOffset < p.StartingOffset + p.PartitionLength;
        }
        if (erroneous) {
            Trace(log, "GUID Partition Entry %u 0x%llx..0x%llx cannot be a partition: erroneous",
                  i + 1, (unsigned long long)e.StartingLBA, (unsigned long long)e.EndingLBA);
        }
        ++n;
        p.Erroneous = erroneous ? 1 : 0;
        // The number is the slot in the array plus one, not the position in the layout: used slots
        // 0 and 4 become partitions 1 and 5. WriteGptTables uses it to put each entry back into
        // its slot.
        p.PartitionNumber = i + 1;
        p.RewritePartition = 0;
        p.Gpt.PartitionType = e.PartitionTypeGUID;
        p.Gpt.PartitionId = e.UniquePartitionGUID;
        p.Gpt.Attributes = e.Attributes;
        std::memcpy(p.Gpt.Name, e.PartitionName, sizeof p.Gpt.Name);
    }
    *out = layout;
    return api::kOk;
}

}  // namespace

// kOk with a null `*out` means that no valid copy was found; callers have to test both. A layout
// returned here is freed through `mm`. `repair` permits writing to the disk, and a repair that
// fails is traced without failing the read.
api::Result ReadGptLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION& disk, bool repair,
                          api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    *out = nullptr;
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const uint64_t sectorSize = uint64_t{1} << shift;
    const uint64_t total = disk.totalSectors;
    // MBR, primary header and backup header need three sectors. The limit also keeps total - 1
    // from falling on the primary header.
    if (total < 3) {
        return api::kOk;
    }
    MemBuf primary(mm, sectorSize);
    MemBuf backup(mm, sectorSize);
    if (!primary || !backup) {
        return LogError(log, api::kErrNoMemory);
    }
    const GptCopies copies{device, mm, log, shift};
    Entries entriesP(nullptr, MmFree{mm});
    Entries entriesB(nullptr, MmFree{mm});
    EfiPartitionTableHeader hp{};
    EfiPartitionTableHeader hb{};

    api::Result rcP = copies.Check(1, primary.get(), &entriesP);
    const bool validP = rcP == api::kOk;
    bool validB = false;
    // Lack of memory says nothing about the table, so it must not lead into the branch for a
    // damaged primary.
    if (rcP == api::kErrNoMemory) {
        return rcP;
    }
    if (validP) {
        LoadGptHeader(primary.get(), &hp);
        const uint64_t s =
            ArraySectors(uint64_t{hp.NumberOfPartitionEntries} * hp.SizeOfPartitionEntry, shift);
        bool adjusted = false;
        // On a disk grown from 1000 to 2000 sectors, with an array of 32, AlternateLBA goes from
        // 999 to 1999 and LastUsableLBA from 966 to 1966. The test of `total` keeps the second
        // subtraction from wrapping.
        if (repair && hp.AlternateLBA != total - 1 && total > s + 2) {
            // The disk changed size: the backup belongs at its new end.
            hp.AlternateLBA = total - 1;
            hp.LastUsableLBA = total - 2 - s;
            // RestoreGptTable takes its source from this buffer, so the new values must be stored
            // there first. The CRC in the buffer is stale from here until WriteHeader recomputes
            // it.
            StoreGptHeader(primary.get(), hp);
            adjusted = true;
        }
        // Without `repair` this looks where the primary says its backup is, even if that is not
        // the end of the disk.
        validB = copies.Check(hp.AlternateLBA, backup.get(), &entriesB) == api::kOk;
        if (!validB) {
            Trace(log, " Valid primary and !Valid backup partition table");
            if (repair) {
                Trace(log, " Restore backup partition table by the primary");
                // A finished write is not taken as proof: the backup counts as valid once it has
                // been read back and checked, which also loads its header and array for the code
                // below.
                if (RestoreGptTable(primary.get(), entriesP.get(), mm, log, device, shift) !=
                    api::kOk) {
                    Trace(log, " Restore  backup partition table error");
                } else if (copies.Check(hp.AlternateLBA, backup.get(), &entriesB) == api::kOk) {
                    Trace(log, " Restore backup partition table success");
                    validB = true;
                }
            }
        }
        // The resized primary goes to disk only when a valid backup stands at the new end. Until
        // then the primary on the disk still names the old place.
        if (adjusted && validB) {
            // Both copies must tell the same size.
            if (WriteHeader(device, primary.get(), shift) != api::kOk) {
                Trace(log, " Update of the primary partition table header failed");
            }
        }
        if (validB) {
            LoadGptHeader(backup.get(), &hb);
        }
    } else {
        Trace(log, " Not Valid primary partition table");
        // The AlternateLBA of a damaged primary cannot be relied on, so the backup is looked for
        // in the last sector.
        validB = copies.Check(total - 1, backup.get(), &entriesB) == api::kOk;
        if (!validB) {
            Trace(log, " Not Valid backup partition table");
            return api::kOk;
        }
        Trace(log, " Valid backup partition table");
        LoadGptHeader(backup.get(), &hb);
        // Only a primary found damaged is rewritten; one the device could not
        // read is left to the device.
        if (repair && rcP == kErrInvalidGpt) {
            Trace(log, " Restore primary partition table by the backup");
            if (RestoreGptTable(backup.get(), entriesB.get(), mm, log, device, shift) != api::kOk) {
                Trace(log, " Restore primary partition table error");
            } else {
                // Read back for the trace of the rebuilt copy.
                Entries check(nullptr, MmFree{mm});
                MemBuf again(mm, sectorSize);
                if (again) {
                    // The result is not used: validP stays false, and the layout returned comes
                    // from the backup either way.
                    copies.Check(hb.AlternateLBA, again.get(), &check);
                }
            }
        }
    }
    // Header and array are picked by the same flag, so they belong to one copy.
    return LayoutOf(mm, log, shift, total, validP ? &hp : nullptr, validB ? &hb : nullptr,
                    validP ? entriesP.get() : entriesB.get(), out);
}

}  // namespace fdisk
