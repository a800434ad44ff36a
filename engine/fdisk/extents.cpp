#include "fdisk/extents.h"

#include <algorithm>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"

namespace fdisk {
namespace {

constexpr uint64_t kLeadLimit = 0x100000;

// Joins adjacent ranges before they reach the record, so that the count is
// the same whether or not the record has room for all of them.
class Collector {
public:
    Collector(FDISK_EXTENTS* extents, uint32_t capacity)
        : m_extents(extents), m_capacity(capacity) {}
    ~Collector() { Flush(); }
    void Add(uint64_t offset, uint64_t length) {
        if (length == 0) {
            return;
        }
        if (m_pending && m_offset + m_length == offset) {
            m_length += length;
            return;
        }
        Flush();
        m_pending = true;
        m_offset = offset;
        m_length = length;
    }

private:
    void Flush() {
        if (m_pending) {
            AddFdiskExtent(m_extents, m_capacity, m_offset, m_length);
            m_pending = false;
        }
    }
    FDISK_EXTENTS* m_extents;
    uint32_t m_capacity;
    bool m_pending = false;
    uint64_t m_offset = 0;
    uint64_t m_length = 0;
};

// [start, end) minus [0, lead): what of a range lies behind the lead area.
void AddBeyond(Collector& out, uint64_t lead, uint64_t start, uint64_t end) {
    start = std::max(start, lead);
    if (end > start) {
        out.Add(start, end - start);
    }
}

// The header sector and entry array of a checked GPT copy, in bytes.
struct GptCopy {
    uint64_t headerStart;
    uint64_t arrayStart;
    uint64_t arrayEnd;
    uint64_t alternateLba;
};

api::Result CheckCopy(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, api::IBaseLog* log,
                      uint32_t shift, uint64_t lba, GptCopy* copy) {
    MemBuf header(mm, size_t{1} << shift);
    if (!header) {
        return LogError(log, api::kErrNoMemory);
    }
    uint8_t* entries = nullptr;
    api::Result rc = CheckGptTable(lba, header.get(), mm, log, device, shift, &entries);
    mm->Free(entries);
    if (rc != api::kOk) {
        return rc;
    }
    EfiPartitionTableHeader h{};
    LoadGptHeader(header.get(), &h);
    const uint64_t arrayBytes = uint64_t{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry;
    if (!LbaToOffset(lba, shift, &copy->headerStart) ||
        !LbaToOffset(h.PartitionEntryLBA + ArraySectors(arrayBytes, shift), shift,
                     &copy->arrayEnd) ||
        !LbaToOffset(h.PartitionEntryLBA, shift, &copy->arrayStart)) {
        return kErrInvalidGpt;
    }
    copy->alternateLba = h.AlternateLBA;
    return api::kOk;
}

uint64_t LeadArea(int64_t smallestStart) {
    if (smallestStart < 0) {
        return 0;
    }
    return std::min<uint64_t>(uint64_t(smallestStart), kLeadLimit);
}

}  // namespace

void AddFdiskExtent(FDISK_EXTENTS* extents, uint32_t capacity, uint64_t offset, uint64_t length) {
    if (length == 0) {
        return;
    }
    const uint32_t count = extents->Count;
    if (count != 0 && count <= capacity) {
        FDISK_EXTENT& last = extents->Extent[count - 1];
        if (last.Offset + last.Length == offset) {
            last.Length += length;
            return;
        }
    }
    extents->Count = count + 1;
    if (count + 1 <= capacity) {
        extents->Extent[count].Offset = offset;
        extents->Extent[count].Length = length;
    }
}

api::Result DlGetFdiskExtents(const api::DRIVE_LAYOUT_INFORMATION* classic,
                              const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                              api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, FDISK_EXTENTS* extents, uint32_t capacity) {
    if (extents == nullptr || (classic == nullptr && layout == nullptr)) {
        return LogError(log, api::kErrInvalid);
    }
    const uint64_t sectorSize = uint64_t{1} << shift;
    int64_t smallest = int64_t(kLeadLimit);
    Collector out(extents, capacity);

    if (classic != nullptr) {
        for (uint32_t i = 0; i < classic->PartitionCount; ++i) {
            const auto& e = classic->PartitionEntry[i];
            if (IsExtendedType(e.PartitionType) && e.StartingOffset >= 0) {
                out.Add(uint64_t(e.StartingOffset), sectorSize);
            }
            if (e.PartitionLength != 0) {
                smallest = std::min(smallest, e.StartingOffset);
            }
        }
        out.Add(0, LeadArea(smallest));
        return api::kOk;
    }

    switch (layout->PartitionStyle) {
        case api::PARTITION_STYLE_MBR:
            for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                const auto& e = layout->PartitionEntry[i];
                if (e.PartitionStyle == api::PARTITION_STYLE_MBR &&
                    IsExtendedType(e.Mbr.PartitionType) && e.StartingOffset >= 0) {
                    out.Add(uint64_t(e.StartingOffset), sectorSize);
                }
                if (e.PartitionLength != 0) {
                    smallest = std::min(smallest, e.StartingOffset);
                }
            }
            out.Add(0, LeadArea(smallest));
            return api::kOk;
        case api::PARTITION_STYLE_APT:
            for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                const auto& e = layout->PartitionEntry[i];
                if (e.PartitionLength != 0) {
                    smallest = std::min(smallest, e.StartingOffset);
                }
            }
            out.Add(0, LeadArea(smallest));
            return api::kOk;
        case api::PARTITION_STYLE_GPT: {
            if (device == nullptr || mm == nullptr) {
                return LogError(log, api::kErrInvalid);
            }
            GptCopy primary{};
            api::Result rc = CheckCopy(device, mm, log, shift, 1, &primary);
            if (rc != api::kOk) {
                return LogError(log, rc);
            }
            // The area in front of the primary array first, so that the
            // MBR, the header and the array come out as one range.
            const uint64_t lead = std::min(primary.arrayEnd, kLeadLimit);
            out.Add(0, lead);
            AddBeyond(out, lead, primary.headerStart, primary.headerStart + sectorSize);
            AddBeyond(out, lead, primary.arrayStart, primary.arrayEnd);
            GptCopy backup{};
            if (CheckCopy(device, mm, log, shift, primary.alternateLba, &backup) == api::kOk) {
                out.Add(backup.arrayStart, backup.arrayEnd - backup.arrayStart);
                out.Add(backup.headerStart, sectorSize);
            }
            return api::kOk;
        }
        default:
            Trace(log, "Raw disk");
            return LogError(log, api::kErrInvalid);
    }
}

}  // namespace fdisk
