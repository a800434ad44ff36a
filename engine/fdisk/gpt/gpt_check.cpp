// Validation of one GPT copy and the rebuilding of the other copy from it.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"

namespace fdisk {
namespace {

void TraceHeader(api::IBaseLog* log, uint64_t lba, const EfiPartitionTableHeader& h) {
    if (log == nullptr) {
        return;
    }
    const uint8_t* s = h.Signature;
    Trace(log, "\n");
    Trace(log, "====== GptTable at 0x%llx ======", (unsigned long long)lba);
    Trace(log, "Signature         : %c%c%c%c%c%c%c%c", s[0], s[1], s[2], s[3], s[4], s[5], s[6],
          s[7]);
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

api::Result Invalid(api::IBaseLog* log, const char* message) {
    Trace(log, "%s", message);
    return kErrInvalidGpt;
}

}  // namespace

api::Result CheckGptTable(uint64_t lba, uint8_t* header, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, api::IDeviceRWBlock* device, uint32_t shift,
                          uint8_t** entries) {
    if (header == nullptr || mm == nullptr || device == nullptr || entries == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    *entries = nullptr;
    const uint64_t sectorSize = uint64_t{1} << shift;
    api::Result rc = ReadAt(device, lba, shift, header, sectorSize);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    if (std::memcmp(header, "VRD", 3) == 0) {
        std::memcpy(header, "EFI", 3);
    }
    EfiPartitionTableHeader h{};
    LoadGptHeader(header, &h);
    TraceHeader(log, lba, h);

    if (std::memcmp(h.Signature, "EFI PART", 8) != 0) {
        return Invalid(log, "GUID Partition Table Header signature is wrong");
    }
    if ((h.Revision >> 16) != 1) {
        return Invalid(log, "GUID Partition Table: unsupported version");
    }
    if (h.SizeOfPartitionEntry % 8 != 0) {
        return Invalid(
            log, "GUID Partition Table: Invalid SizeOfPartitionEntry - must be a multiple of 8");
    }
    if (h.SizeOfPartitionEntry != kGptEntrySize) {
        return Invalid(
            log,
            "GUID Partition Table: This code does not support nonstandard SizeOfPartitionEntry");
    }
    if (h.MyLBA != lba) {
        Trace(log, "WARNING: GUID Partition Table Header Lba is not correct. Ignore");
    }
    if (h.HeaderSize < kGptHeaderSize) {
        return Invalid(log, "GUID Partition Table Header size is wrong (too little)");
    }
    if (h.HeaderSize > 512 || h.HeaderSize > sectorSize) {
        return Invalid(log, "GUID Partition Table Header size is wrong (too big)");
    }
    uint32_t crc = GptHeaderCrc(header, h.HeaderSize);
    if (crc != h.HeaderCRC32) {
        Trace(log, "GUID Partition Table Header CRC should be 0x%x", crc);
        return kErrInvalidGpt;
    }
    const uint64_t maxLba = uint64_t{INT64_MAX} >> shift;
    if (h.LastUsableLBA >= maxLba || h.FirstUsableLBA > h.LastUsableLBA + 1) {
        Trace(log, "GUID Partition Table: usable area 0x%llx..0x%llx is wrong",
              (unsigned long long)h.FirstUsableLBA, (unsigned long long)h.LastUsableLBA);
        return kErrInvalidGpt;
    }
    const uint64_t arrayBytes = uint64_t{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry;
    if (arrayBytes + sectorSize - 1 >= (uint64_t{1} << 32)) {
        return Invalid(log,
                       "Invalid GPT Partition Entries information (too big to fit into 32 bit)");
    }
    if (arrayBytes > kGptMaxArrayBytes) {
        Trace(log, "Invalid GPT Partition Entries information (0x%llx bytes, at most 0x%llx)",
              (unsigned long long)arrayBytes, (unsigned long long)kGptMaxArrayBytes);
        return kErrInvalidGpt;
    }
    const uint64_t readBytes = ArraySectors(arrayBytes, shift) << shift;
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
    crc = CalculateCrc32(array.get(), arrayBytes);
    if (crc != h.PartitionEntryArrayCRC32) {
        Trace(log, "GUID Partition Entry Array CRC check failed 0x%x != 0x%x", crc,
              h.PartitionEntryArrayCRC32);
        return kErrInvalidGpt;
    }
    // Offsets in bytes must be representable; an entry that ends before it
    // starts has no length at all.
    for (uint32_t i = 0; i < h.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(array.get() + uint64_t{i} * kGptEntrySize, &e);
        if (GuidIsZero(e.PartitionTypeGUID)) {
            continue;
        }
        if (e.EndingLBA < e.StartingLBA || e.EndingLBA >= maxLba) {
            Trace(log, "GUID Partition Entry %u is wrong: 0x%llx..0x%llx", i + 1,
                  (unsigned long long)e.StartingLBA, (unsigned long long)e.EndingLBA);
            return kErrInvalidGpt;
        }
    }
    *entries = array.release();
    return api::kOk;
}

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

    EfiPartitionTableHeader dst = src;
    dst.MyLBA = src.AlternateLBA;
    dst.AlternateLBA = src.MyLBA;
    const bool writingBackup = src.MyLBA == 1;
    dst.PartitionEntryLBA = writingBackup ? src.LastUsableLBA + 1 : 2;

    // The new copy must go where every reader looks for it and may not land
    // on a partition: the array between the usable area and the header.
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    for (uint32_t i = 0; i < src.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(entries + uint64_t{i} * kGptEntrySize, &e);
        if (!GuidIsZero(e.PartitionTypeGUID)) {
            lowest = e.StartingLBA < lowest ? e.StartingLBA : lowest;
            highest = e.EndingLBA > highest ? e.EndingLBA : highest;
        }
    }
    bool fits;
    if (writingBackup) {
        fits = dst.MyLBA + 1 == deviceSectors && src.LastUsableLBA < dst.MyLBA &&
               dst.PartitionEntryLBA + arraySectors <= dst.MyLBA &&
               (lowest == UINT64_MAX || highest <= src.LastUsableLBA);
    } else {
        fits = dst.MyLBA == 1 && 2 + arraySectors <= src.FirstUsableLBA &&
               (lowest == UINT64_MAX || lowest >= src.FirstUsableLBA);
    }
    if (!fits) {
        Trace(log, "Restore of the %s partition table refused: it would not fit at LBA 0x%llx",
              writingBackup ? "backup" : "primary", (unsigned long long)dst.MyLBA);
        return LogError(log, kErrInvalidGpt);
    }

    MemBuf sector(mm, sectorSize);
    if (!sector) {
        return LogError(log, api::kErrNoMemory);
    }
    StoreGptHeader(sector.get(), dst);
    StoreLe32(sector.get() + kGptHeaderCrcOffset, GptHeaderCrc(sector.get(), dst.HeaderSize));

    // The array first: a header is only valid once its entries are there.
    api::Result rc = WriteAt(device, dst.PartitionEntryLBA, shift, entries, arrayBytes);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    rc = WriteAt(device, dst.MyLBA, shift, sector.get(), sectorSize);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    return api::kOk;
}

}  // namespace fdisk
