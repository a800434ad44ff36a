// Finding SCO divvies in the MBR slots, and the items of a divvied
// partition and its slices.
#include "fdisk/sco/sco_item.h"

#include <cstring>

#include "fdisk/fdisk_private.h"
#include "fdisk/part/part_rwblock.h"

namespace fdisk {
namespace {

// Finds SCO divvies on disks with 512-byte sectors and turns them into items that can be listed
// and read. FindOpenServerSlices fills one record per MBR slot; a CScoItem keeps a copy of its
// record, and BuildTree hangs one CScoSliceItem under it for each usable slice. A slice item holds
// only numbers and reaches the device through its parent, so it must be attached before it can
// open a window. Slice positions count 1 KiB blocks while DivisionOffset counts sectors, hence the
// factors of two.
constexpr uint32_t kSectorSize = 512;
constexpr uint16_t kDivvyMagic = 0x1234;
constexpr uint16_t kAreaMagic = 0x4321;
constexpr uint64_t kDivvySector = 42;
constexpr uint64_t kAreaSector = 44;
// Both offsets index the 1024-byte block at a slice's start: 1016 + 4 and 950 + 6 stay inside the
// two sectors ReadPair fetches.
constexpr size_t kMagicOffset = 1016;
constexpr size_t kNameOffset = 950;

// The default argument is evaluated where Fail is called, so the log gets the caller's line and
// not this one.
api::Result Fail(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcScoItem, line);
}

// A four-letter type fills the array with no terminator, so it is copied by size and printed with
// %.4s.
struct FsMagic {
    uint32_t magic;
    char type[4];
};
constexpr FsMagic kFsMagics[] = {
    {0xa060492a, {'H', 'T', 'F', 'S'}},
    {0xfd187e21, {'E', 'A', 'F', 'S'}},
    {0xfd187e20, {'A', 'F', 'S', 0}},
};

// Two sectors at an LBA; false when the read fails.
bool ReadPair(api::IDeviceRWBlock* device, uint64_t lba, uint8_t* buffer) {
    return ReadAt(device, lba, 9, buffer, 2 * kSectorSize) == api::kOk;
}

// FsType is filled only when a known magic was found, so a slice with a length but an unknown file
// system counts as unset and gets no item.
bool SliceSet(const SCO_SLICE& s) {
    return s.Length != 0 && s.FsType[0] != 0;
}

}  // namespace

// Reads sector 0 once, then for each SCO slot the divvy table, the area record and the first block
// of each slice. Errors come only from a null array, lack of memory or a failed read of sector 0;
// a later read that fails just leaves that slot or slice unfilled.
api::Result FindOpenServerSlices(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                 uint32_t sectorsPerTrack, uint32_t heads,
                                 SCO_INFORMATION info[4]) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    // Cleared before any early return, so a caller that gets kOk sees "no divvy" in every slot not
    // filled below.
    std::memset(info, 0, 4 * sizeof(SCO_INFORMATION));
    if (device == nullptr || mm == nullptr || device->GetSectorSize() != kSectorSize) {
        return api::kOk;
    }
    MemBuf sector(mm, 2 * kSectorSize);
    if (!sector) {
        return api::kErrNoMemory;
    }
    uint8_t* s = sector.get();
    api::Result rc = device->ReadBytes(0, s, kSectorSize, 0);
    if (rc != api::kOk) {
        return rc;
    }
    if (s[510] != 0x55 || s[511] != 0xAA) {
        return api::kOk;
    }
    // The word at byte 2 is an offset into sector 0. When a record there starts with 16 and has
    // non-zero head and sector counts, both replace the caller's geometry. The bound keeps the
    // last byte read, geometry + 16, in front of the signature at 510.
    const size_t geometry = LoadLe16(s + 2);
    if (geometry + 18 <= 510 && s[geometry] == 16 && s[geometry + 4] != 0 &&
        s[geometry + 16] != 0) {
        heads = s[geometry + 4];
        sectorsPerTrack = s[geometry + 16];
    }
    const uint64_t perCylinder = uint64_t(heads) * sectorsPerTrack;
    // Past this point sectorsPerTrack and perCylinder are non-zero, which the divisions below
    // depend on.
    if (perCylinder == 0) {
        return api::kOk;
    }
    uint8_t slots[64];
    // The slots are copied out because the same buffer is reused for each later read.
    std::memcpy(slots, s + 446, sizeof slots);
    for (int k = 0; k < 4; ++k) {
        const uint8_t* slot = slots + 16 * k;
        const uint64_t first = LoadLe32(slot + 8);
        const uint64_t count = LoadLe32(slot + 12);
        // At least 44 sectors means the divvy table in sectors 42 and 43 lies inside the
        // partition.
        if (slot[4] != kMbrTypeSco || count < kAreaSector) {
            continue;
        }
        SCO_INFORMATION& sco = info[k];
        if (!ReadPair(device, first + kDivvySector, s) || LoadLe16(s) != kDivvyMagic) {
            continue;
        }
        // The table has to be saved now: the next ReadPair overwrites it. Entries are 8 bytes each
        // after the 2-byte magic.
        for (uint32_t j = 0; j < kScoSlices; ++j) {
            sco.Slice[j].Start = LoadLe32(s + 2 + 8 * j);
            sco.Slice[j].Length = LoadLe32(s + 6 + 8 * j);
        }
        uint64_t base = first + kAreaSector;
        if (ReadPair(device, first + kAreaSector, s) && LoadLe16(s) == kAreaMagic) {
            // Rounds first + 52 up to a whole track, then skips the number of tracks stored in the
            // area record. With first 63, 63 sectors a track and 0 stored tracks: 177 / 63 = 2, so
            // base is 126.
            base = (first + sectorsPerTrack + 51) / sectorsPerTrack * sectorsPerTrack +
                   uint64_t(LoadLe16(s + 2)) * sectorsPerTrack;
        }
        // The area starts on a cylinder boundary. With base 126 and 16065 sectors a cylinder it is
        // sector 16065, and DivisionOffset becomes 16065 - 63 = 16002. As base lies beyond first,
        // a divvy that is found never has offset 0.
        const uint64_t area = (base + perCylinder - 1) / perCylinder * perCylinder;
        // An area that does not start inside the partition is no divvy.
        if (area - first >= count) {
            // The slice table was already stored, so the whole record is wiped to read as an empty
            // slot.
            std::memset(&sco, 0, sizeof sco);
            continue;
        }
        sco.DivisionOffset = uint32_t(area - first);
        sco.Partition.StartingOffset = int64_t(first * kSectorSize);
        sco.Partition.PartitionLength = int64_t(count * kSectorSize);
        sco.Partition.HiddenSectors = uint32_t(first);
        sco.Partition.PartitionType = slot[4];
        sco.Partition.BootIndicator = (slot[0] & 0x80) != 0 ? 1 : 0;
        for (uint32_t j = 0; j < kScoUsedSlices; ++j) {
            SCO_SLICE& slice = sco.Slice[j];
            const uint64_t at = area + 2 * uint64_t(slice.Start);
            // The two sectors to be probed must end inside the partition; otherwise, or if they
            // can't be read, FsType stays zero and SliceSet turns the slice down.
            if (slice.Length == 0 || at + 2 > first + count || !ReadPair(device, at, s)) {
                continue;
            }
            slice.Index = uint8_t(j);
            const uint32_t magic = LoadLe32(s + kMagicOffset);
            for (const FsMagic& m : kFsMagics) {
                if (m.magic == magic) {
                    std::memcpy(slice.FsType, m.type, sizeof slice.FsType);
                    std::memcpy(slice.FsName, s + kNameOffset, sizeof slice.FsName);
                }
            }
        }
    }
    return api::kOk;
}

void TraceSco(api::IBaseLog* log, const SCO_INFORMATION* info, uint32_t sectorSize) {
    if (log == nullptr || info == nullptr || sectorSize == 0) {
        return;
    }
    Trace(log, "====================== Sco partition =====================================");
    Trace(log, "  Parent offset : 0x%llx",
          (unsigned long long)(uint64_t(info->Partition.StartingOffset) / sectorSize));
    Trace(log, "  DivisionOffset: 0x%x", info->DivisionOffset);
    Trace(log, "  Slices (1024 byte blocks)");
    Trace(log, "  -------------------------------------");
    for (const SCO_SLICE& s : info->Slice) {
        Trace(log, "%3u  0x%08x  0x%08x  %.4s  %.6s", s.Index, s.Start, s.Length, s.FsType,
              s.FsName);
    }
}

CScoItem::CScoItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                   const api::PARTITION_INFORMATION& record, uint32_t slot,
                   const SCO_INFORMATION& sco)
    : CMbrPartItem(mm, log, manager, record, slot, true), m_sco(sco) {}

// Only adds children, so a rebuild must release the old ones first, as the refresh request does.
// If memory runs out, slices already appended stay attached.
api::Result CScoItem::BuildTree(const SCO_INFORMATION* info) {
    if (info == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    api::IDeviceRWBlock* device = GetDiskRWBlock();
    const uint32_t sectorSize = device != nullptr ? device->GetSectorSize() : kSectorSize;
    TraceSco(m_log, info, sectorSize);
    const uint64_t sectors = uint64_t(Length()) / kSectorSize;
    for (uint32_t j = 0; j < kScoUsedSlices; ++j) {
        const SCO_SLICE& slice = info->Slice[j];
        // The sums are widened to 64 bits, since doubling a 32-bit Start or Length read from disk
        // could wrap and pass the check.
        if (!SliceSet(slice)) {
            continue;
        }
        // A slice must lie inside its partition: its window would read the
        // neighbour's sectors.
        const uint64_t end =
            uint64_t(info->DivisionOffset) + 2 * uint64_t(slice.Start) + 2 * uint64_t(slice.Length);
        if (end > sectors) {
            Trace(m_log, "Sco slice %u [0x%x, + 0x%x) reaches past its partition: skipped", j,
                  slice.Start, slice.Length);
            continue;
        }
        auto* item = NewObject<CScoSliceItem>(m_mm, m_mm, m_log, m_manager, Start(), slice,
                                              info->DivisionOffset);
        if (item == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
        item->AppendTo(this);
    }
    return api::kOk;
}

// Writes the whole record behind the header, so the caller's buffer must hold kScoInfoSize bytes,
// 8 + 200 = 208.
api::Result CScoItem::GetInfo(FDISK_ITEM* info) {
    if (info == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    info->ItemType = FDISK_ITEM_SCO;
    info->Reserved = 0;
    std::memcpy(info->Raw, &m_sco, sizeof m_sco);
    return api::kOk;
}

api::Result CScoItem::CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
    return CMbrPartItem::CreateRWBlock(out, readOnly);
}

api::Result CScoItem::IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                            size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            return AnswerInfo(out, outSize, returned, kScoInfoSize);
        case FDISK_IOCTL_REFRESH: {
            // The children are rebuilt from the stored m_sco; the disk is not searched again, so a
            // changed divvy table goes unnoticed here.
            ReleaseAll(true, true);
            api::Result rc = BuildTree(&m_sco);
            return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
        }
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE: {
            CItem* parent = Parent();
            if (parent == nullptr) {
                return Fail(m_log, api::kErrInvalid);
            }
            api::Result rc = parent->IoCtl(code, in, inSize, out, outSize, returned);
            return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
        }
        default:
            return api::kErrInvalid;
    }
}

CScoSliceItem::CScoSliceItem(api::IBaseMemoryManager* mm, api::IBaseLog* log,
                             IFDiskManager* manager, int64_t partitionStart, const SCO_SLICE& slice,
                             uint32_t divisionOffset)
    : CItem(mm, log, manager),
      m_partitionStart(partitionStart),
      m_slice(slice),
      m_divisionOffset(divisionOffset) {}

// Null while the item has no parent; CreateRWBlock then fails with kErrInvalid and sets *out to
// null.
api::IDeviceRWBlock* CScoSliceItem::GetDiskRWBlock() {
    CItem* parent = Parent();
    return parent != nullptr ? parent->GetDiskRWBlock() : nullptr;
}

api::Result CScoSliceItem::GetInfo(FDISK_ITEM* info) {
    if (info == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    info->ItemType = FDISK_ITEM_SCO_SLICE;
    info->Reserved = 0;
    std::memcpy(info->Raw, &m_slice, sizeof m_slice);
    return api::kOk;
}

// Does no range check of its own against the partition: it relies on BuildTree having dropped
// slices that reach past the end.
api::Result CScoSliceItem::CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
    api::IDeviceRWBlock* device = GetDiskRWBlock();
    if (device == nullptr || out == nullptr) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return Fail(m_log, api::kErrInvalid);
    }
    uint32_t shift = 9;
    uint32_t bytes = 0;
    size_t returned = 0;
    // The size comes from the parent chain and is used only if it is a power of two from 512 to
    // 2^25; otherwise the shift stays 9.
    if (IoCtl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &bytes, sizeof bytes, &returned) ==
            api::kOk &&
        bytes >= 512 && bytes <= (1u << 25) && (bytes & (bytes - 1)) == 0) {
        shift = SectorShift(bytes);
    }
    // Slices count 1 KiB blocks: two sectors each.
    const uint64_t start =
        uint64_t(m_partitionStart) + ((2 * uint64_t(m_slice.Start) + m_divisionOffset) << shift);
    // The start adds sectors, shifted to bytes, to a partition start already in bytes. With
    // partition start 32256, DivisionOffset 16002 and Start 100: 32256 + (16202 << 9) = 8327680.
    const uint64_t length = (2 * uint64_t(m_slice.Length)) << shift;
    return CreatePartRWBlock(device, m_mm, m_log, start, length, readOnly, out);
}

api::Result CScoSliceItem::IoCtl(uint32_t code, const void* in, size_t inSize, void* out,
                                 size_t outSize, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            return AnswerInfo(out, outSize, returned, kScoSliceInfoSize);
        case FDISK_IOCTL_REFRESH:
            ReleaseAll(true, true);
            return api::kOk;
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE: {
            CItem* parent = Parent();
            if (parent == nullptr) {
                return Fail(m_log, api::kErrInvalid);
            }
            api::Result rc = parent->IoCtl(code, in, inSize, out, outSize, returned);
            return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
        }
        default:
            return api::kErrInvalid;
    }
}

}  // namespace fdisk
