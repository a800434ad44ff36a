/*
 * Keeps the two ends of a disk in memory while its GPT is rewritten and writes them back if the
 * rewrite fails. Take sizes and fills both buffers and stores their offsets and lengths; Restore
 * works from these alone, so it needs a Take that succeeded on the same object. Everything Restore
 * writes goes through PutBack, which falls back from one large write to single sectors.
 */
#include "fdisk/gpt/table_snapshot.h"

#include <cstring>

#include "fdisk/drive_layout.h"
#include "fdisk/gpt/gpt_ondisk.h"

namespace fdisk {

GptTableSnapshot::~GptTableSnapshot() {
    m_mm->Free(m_front);
    m_mm->Free(m_back);
}

api::Result GptTableSnapshot::Take(api::IDeviceRWBlock* device, const api::DISK_INFORMATION& disk,
                                   uint64_t arraySectors) {
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    if (arraySectors < WrittenArraySectors(shift)) {
        arraySectors = WrittenArraySectors(shift);
    }
    // The arrays the disk holds now come back whole too.
    MemBuf header(m_mm, size_t{1} << shift);
    if (!header) {
        return api::kErrNoMemory;
    }
    const uint64_t lbas[2] = {1, disk.totalSectors - 1};
    // With fewer than three sectors there is no room for both headers; on a disk of zero sectors
    // the second address above has wrapped around and must not be read.
    for (int c = 0; c < 2 && disk.totalSectors >= 3; ++c) {
        uint8_t* entries = nullptr;
        if (CheckGptTable(lbas[c], header.get(), m_mm, nullptr, device, shift, &entries) ==
            api::kOk) {
            EfiPartitionTableHeader h{};
            LoadGptHeader(header.get(), &h);
            // The larger array of the two copies decides: 256 entries of 128 bytes need 64 sectors
            // of 512 bytes.
            const uint64_t s =
                ArraySectors(uint64_t{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry, shift);
            arraySectors = s > arraySectors ? s : arraySectors;
        }
        m_mm->Free(entries);
    }
    // Front and back together take 2 * arraySectors + 3 sectors, so this keeps them from
    // overlapping and m_backOffset from wrapping. Arrays of 32 sectors need a disk of at least 68.
    if (disk.totalSectors < 2 * arraySectors + 4) {
        return api::kErrInvalid;
    }
    m_shift = shift;
    m_sectorSize = uint64_t{1} << shift;
    m_frontBytes = (2 + arraySectors) << shift;
    m_backBytes = (1 + arraySectors) << shift;
    m_backOffset = (disk.totalSectors << shift) - m_backBytes;
    m_front = static_cast<uint8_t*>(m_mm->Malloc(m_frontBytes, api::kMallocZero));
    m_back = static_cast<uint8_t*>(m_mm->Malloc(m_backBytes, api::kMallocZero));
    // If only one allocation fails, the other buffer stays in its member and the destructor frees
    // it.
    if (m_front == nullptr || m_back == nullptr) {
        return api::kErrNoMemory;
    }
    api::Result rc = device->ReadBytes(0, m_front, m_frontBytes, 0);
    if (rc == api::kOk) {
        rc = device->ReadBytes(m_backOffset, m_back, m_backBytes, 0);
    }
    return rc;
}

namespace {

// Writes a kept range back; when the device refuses the whole, sector by
// sector, so that one bad sector keeps no other from coming back. A sector
// the device refuses that still holds the kept bytes counts as restored.
api::Result PutBack(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, uint64_t offset,
                    const uint8_t* data, uint64_t length, uint64_t sectorSize) {
    if (device->WriteBytes(offset, data, length, 0) == api::kOk) {
        return api::kOk;
    }
    MemBuf now(mm, sectorSize);
    if (!now) {
        return api::kErrNoMemory;
    }
    api::Result first = api::kOk;
    for (uint64_t at = 0; at < length; at += sectorSize) {
        api::Result rc = device->WriteBytes(offset + at, data + at, sectorSize, 0);
        if (rc == api::kOk) {
            continue;
        }
        const bool unchanged = device->ReadBytes(offset + at, now.get(), sectorSize, 0) == 0 &&
                               std::memcmp(now.get(), data + at, sectorSize) == 0;
        // The first error is kept for the caller while the loop goes on to the remaining sectors.
        if (!unchanged && first == api::kOk) {
            first = rc;
        }
    }
    return first;
}

}  // namespace

api::Result GptTableSnapshot::Restore(api::IDeviceRWBlock* device, api::IBaseLog* log) {
    if (m_front == nullptr || m_back == nullptr) {
        return api::kErrInvalid;
    }
    // The copy the failed rewrite left whole stays until the other is back.
    MemBuf header(m_mm, m_sectorSize);
    uint8_t* entries = nullptr;
    // Without memory for the header the check is skipped and the primary counts as not whole, so
    // it is written first.
    const bool primaryWhole = header && CheckGptTable(1, header.get(), m_mm, nullptr, device,
                                                      m_shift, &entries) == api::kOk;
    m_mm->Free(entries);
    // Starts at LBA 1; sector 0 shares the front buffer but is written separately, after both
    // tables.
    auto putPrimary = [&] {
        return PutBack(device, m_mm, m_sectorSize, m_front + m_sectorSize,
                       m_frontBytes - m_sectorSize, m_sectorSize);
    };
    auto putBackup = [&] {
        return PutBack(device, m_mm, m_backOffset, m_back, m_backBytes, m_sectorSize);
    };
    api::Result primary = api::kOk;
    api::Result backup = api::kOk;
    if (primaryWhole) {
        backup = putBackup();
        // The first copy is flushed before the second is touched, so that an interruption does not
        // catch both half written.
        FlushWrites(device);
        primary = putPrimary();
    } else {
        primary = putPrimary();
        FlushWrites(device);
        backup = putBackup();
    }
    FlushWrites(device);
    const api::Result mbr = PutBack(device, m_mm, 0, m_front, m_sectorSize, m_sectorSize);
    FlushWrites(device);
    if (mbr != api::kOk || primary != api::kOk) {
        Trace(log, "The MBR and primary GPT could not be put back. Error 0x%x",
              mbr != api::kOk ? mbr : primary);
    }
    if (backup != api::kOk) {
        Trace(log, "The backup GPT could not be put back. Error 0x%x", backup);
    }
    // All three writes were tried by now; the MBR's error goes before the primary's, and that
    // before the backup's.
    return mbr != api::kOk ? mbr : primary != api::kOk ? primary : backup;
}

}  // namespace fdisk
