#include "fdisk/trace.h"

#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {
namespace {

const char* MediaText(uint32_t type) {
    switch (type) {
        case 12:
            return "Fixed hard disk";
        case 11:
            return "Removable media other than floppy";
        default:
            return "Unknown";
    }
}

// A text field from its first non-blank character to its end or NUL.
void TraceTextField(api::IBaseLog* log, const char* label, const char* field, size_t size) {
    size_t start = 0;
    while (start < size && field[start] == ' ') {
        ++start;
    }
    size_t end = start;
    while (end < size && field[end] != '\0') {
        ++end;
    }
    if (end > start) {
        Trace(log, "%s\"%.*s\"", label, int(end - start), field + start);
    }
}

void TraceMbrLine(api::IBaseLog* log, uint32_t index, int64_t start, int64_t length,
                  uint32_t hidden, uint32_t number, uint8_t type, uint8_t boot, uint8_t recognized,
                  uint32_t shift) {
    Trace(log, "  %7u  %16llX  %16llX  %8X  %10X  %02X  %02X %7u", index,
          (unsigned long long)(uint64_t(start) >> shift),
          (unsigned long long)(uint64_t(length) >> shift), hidden, recognized ? number : 0, type,
          boot, recognized);
}

void TraceMbrHead(api::IBaseLog* log) {
    Trace(log,
          "PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz");
    Trace(log,
          "----------   --------------   ---------------   -------  ----------  --  --  ------");
}

// Copies a fixed-size text field into a terminated buffer.
template <size_t N>
struct Field {
    Field(const char* text, size_t size) {
        size_t n = size < N ? size : N;
        std::memcpy(data, text, n);
        data[n] = '\0';
    }
    char data[N + 1];
};

}  // namespace

void TraceDiskInfo(api::IBaseLog* log, const api::DISK_INFORMATION* info, int diskIndex) {
    if (log == nullptr || info == nullptr) {
        return;
    }
    const uint32_t shift = SectorShift(info->bytesPerSector);
    const uint64_t bytes = info->totalSectors << shift;
    Trace(log, "============== PhysicalDrive %d ,%5.u.%02u Gb ==============", diskIndex,
          unsigned(bytes >> 30), unsigned((((bytes >> 8) & 0x3FFFFF) * 100) >> 22));
    TraceTextField(log, "  Model             : ", info->description, sizeof info->description);
    TraceTextField(log, "  SerialNumber      : ", info->serial, sizeof info->serial);
    Trace(log, "  Media type        : %s", MediaText(info->mediaType));
    Trace(log, "  Cylinders         : %10.llu, 0x%llx", (unsigned long long)info->cylinders,
          (unsigned long long)info->cylinders);
    Trace(log, "  TracksPerCylinder : %10.u, 0x%x", info->tracksPerCylinder,
          info->tracksPerCylinder);
    Trace(log, "  SectorsPerTrack   : %10.u, 0x%x", info->sectorsPerTrack, info->sectorsPerTrack);
    Trace(log, "  BytesPerSector    : %10.u, 0x%x", info->bytesPerSector, info->bytesPerSector);
    Trace(log, "  Total sectors     : %10.llu, 0x%llx", (unsigned long long)info->totalSectors,
          (unsigned long long)info->totalSectors);
    const uint64_t chs =
        info->cylinders * info->tracksPerCylinder * uint64_t{info->sectorsPerTrack};
    Trace(log, "  C*H*S             : %10.llu, 0x%llx", (unsigned long long)chs,
          (unsigned long long)chs);
    if (info->totalSectors >= chs) {
        const uint64_t delta = info->totalSectors - chs;
        const uint64_t deltaBytes = delta << shift;
        Trace(log, "  delta             : %10.llu, 0x%llx, %u.%02u MB", (unsigned long long)delta,
              (unsigned long long)delta, unsigned(deltaBytes >> 20),
              unsigned((((deltaBytes >> 4) & 0xFFFF) * 100) >> 16));
    }
    Trace(log, "==========================================================");
}

void TraceMbrEntries(const api::DRIVE_LAYOUT_INFORMATION* layout, api::IBaseLog* log,
                     uint32_t sectorSize) {
    if (log == nullptr || layout == nullptr || layout->PartitionCount == 0) {
        return;
    }
    const uint32_t shift = SectorShift(sectorSize);
    TraceMbrHead(log);
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        TraceMbrLine(log, i, e.StartingOffset, e.PartitionLength, e.HiddenSectors,
                     e.PartitionNumber, e.PartitionType, e.BootIndicator, e.RecognizedPartition,
                     shift);
    }
}

void TraceLayout(const api::DRIVE_LAYOUT_INFORMATION* layout, api::IBaseLog* log, int diskNumber,
                 uint32_t sectorSize) {
    if (log == nullptr || layout == nullptr) {
        return;
    }
    Trace(log, "============== Layout of PhysicalDrive %d (Mbr partition style) ===========",
          diskNumber);
    Trace(log, "Signature       0x%x", layout->Signature);
    Trace(log, "PartitionCount  %u", layout->PartitionCount);
    TraceMbrEntries(layout, log, sectorSize);
}

void TraceLayoutEx(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IBaseLog* log,
                   int diskNumber, uint32_t sectorSize) {
    if (log == nullptr || layout == nullptr) {
        return;
    }
    const uint32_t shift = SectorShift(sectorSize);
    const uint32_t count = layout->PartitionCount;
    switch (layout->PartitionStyle) {
        case api::PARTITION_STYLE_MBR:
            Trace(log,
                  "============== Layout of PhysicalDrive %d (Mbr partition style) ===========",
                  diskNumber);
            Trace(log, "Signature       0x%x", layout->Mbr.Signature);
            Trace(log, "PartitionCount  %u", count);
            if (count != 0) {
                TraceMbrHead(log);
            }
            for (uint32_t i = 0; i < count; ++i) {
                const auto& e = layout->PartitionEntry[i];
                TraceMbrLine(log, i, e.StartingOffset, e.PartitionLength, e.Mbr.HiddenSectors,
                             e.PartitionNumber, e.Mbr.PartitionType, e.Mbr.BootIndicator,
                             e.Mbr.RecognizedPartition, shift);
            }
            break;
        case api::PARTITION_STYLE_GPT:
            Trace(log,
                  "============== Layout of PhysicalDrive %d (Gpt partition style) ===========",
                  diskNumber);
            Trace(log, "DiskId                : {%s}", GuidText(layout->Gpt.DiskId).text);
            Trace(log, "PartitionCount        : %u", count);
            Trace(log, "StartingUsableOffset  : 0x%llx sec",
                  (unsigned long long)(layout->Gpt.StartingUsableOffset >> shift));
            Trace(log, "UsableLength          : 0x%llx sec",
                  (unsigned long long)(layout->Gpt.UsableLength >> shift));
            Trace(log, "MaxPartitionCount     : 0x%x", layout->Gpt.MaxPartitionCount);
            if (count != 0) {
                Trace(log,
                      " #    StartingOffSet   PartitionLength   PartNum                   Type    "
                      "                          Id                       Attributes        Name");
                Trace(log,
                      "---   --------------   ---------------   ------  "
                      "------------------------------------   "
                      "------------------------------------  ----------------  "
                      "-------------------");
            }
            for (uint32_t i = 0; i < count; ++i) {
                const auto& e = layout->PartitionEntry[i];
                char name[37];
                for (int c = 0; c < 36; ++c) {
                    name[c] = char(e.Gpt.Name[c] & 0xFF);
                }
                name[36] = '\0';
                Trace(log, "%3u %16llX  %16llX %8X {%s} {%s} %16llX  %.*s", i,
                      (unsigned long long)(uint64_t(e.StartingOffset) >> shift),
                      (unsigned long long)(uint64_t(e.PartitionLength) >> shift), e.PartitionNumber,
                      GuidText(e.Gpt.PartitionType).text, GuidText(e.Gpt.PartitionId).text,
                      (unsigned long long)e.Gpt.Attributes, 36, name);
            }
            Trace(log, "%s", "");
            break;
        case api::PARTITION_STYLE_APT:
            Trace(log,
                  "============== Layout of PhysicalDrive %d (Apt partition style) ===========",
                  diskNumber);
            Trace(log, "PartitionCount        : %u", count);
            Trace(log, "UsableLength          : 0x%llx sec",
                  (unsigned long long)(layout->Apt.DiskLength >> shift));
            if (count != 0) {
                Trace(log,
                      " #    StartingOffSet   PartitionLength   PartNum Status               Name "
                      "                             Type                       Processor");
                Trace(log,
                      "---   --------------   ---------------   ------  -------  "
                      "--------------------------------  ------------------------------- "
                      "-------------------------------");
            }
            for (uint32_t i = 0; i < count; ++i) {
                const auto& e = layout->PartitionEntry[i];
                Field<32> name(e.Apt.Name, 32);
                Field<32> type(e.Apt.Type, 32);
                Field<16> processor(e.Apt.Processor, 16);
                Trace(log, "%3u %16llX  %16llX %8X %8X  %32.32s %32.32s %.32s", i,
                      (unsigned long long)(uint64_t(e.StartingOffset) >> shift),
                      (unsigned long long)(uint64_t(e.PartitionLength) >> shift), e.PartitionNumber,
                      e.Apt.PartStatus, name.data, type.data, processor.data);
            }
            Trace(log, "\n");
            break;
        default:
            Trace(log, "Raw disk");
            break;
    }
}

}  // namespace fdisk
