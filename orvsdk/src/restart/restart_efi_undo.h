// The restart file's creation and removal on the EFI system partition made
// whole: FAT keeps no journal, and a power cut inside the few writes of a
// file's allocation or release leaves lost clusters, FAT copies that differ
// or a wrong free count. Before each write to the volume the bytes it
// replaces go to "KZNRST00.undo" beside "restart.log", on the host's disk,
// until the change is on the medium; the next start writes them back.
//
// The file, all numbers little-endian: a 72-byte header
//   0 "KZNUNDO1"   8 u32 sector size   16 u64 first sector of the partition
//   24 u64 its sectors   32 the disk's GPT GUID   48 the partition's GUID
//   64 u32 CRC-32C of bytes 0-63   68 0
// then one record a write: u64 byte offset in the partition, u32 length,
// u32 CRC-32C of the 12 bytes before it and the old bytes, the old bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/api/rwblock.h"

class CDisk;
class CPartition;
namespace VOZD {
class CVOZD;
}

class CEfiUndoBlock final : public api::CRWBlockA {
public:
    // Over `window`, the partition's device (not owned).
    CEfiUndoBlock(api::IDeviceRWBlock* window, CDisk* disk, CPartition* efi);
    CEfiUndoBlock(const CEfiUndoBlock&) = delete;
    CEfiUndoBlock& operator=(const CEfiUndoBlock&) = delete;
    // Without Commit the record stays for the next start.
    ~CEfiUndoBlock();

    // Starts the record; no write passes before it.
    uint32_t Begin();
    // Every write passes only once what it replaces is in the record.
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    // Nothing reaches the volume past the record: a discard is only a hint
    // and is dropped, a copy inside the device is refused (the caller then
    // reads and writes).
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    // The changes on the medium, then the record dropped.
    uint32_t Commit();
    // The window is not the block's to close or destroy.
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    // At start-up: a record left for `efi` of `disk` is written back over
    // it and dropped. 0 when there was none or it was undone.
    static uint32_t UndoLeft(CDisk* disk, CPartition* efi);
    static std::string Path(CPartition* efi);

private:
    CDisk* m_pDisk;
    CPartition* m_pEfi;
    int64_t m_fd = -1;
    bool m_failed = false;
};

// The EFI partition's volume mounted for one change, over a window whose
// writes are recorded as above; End (or the destruction) unmounts it and
// drops the record once the change is on the medium.
class CEfiChange {
public:
    // `write`: with writes on; a volume only read needs no record.
    CEfiChange(CDisk* disk, CPartition* efi, bool write = true);
    CEfiChange(const CEfiChange&) = delete;
    CEfiChange& operator=(const CEfiChange&) = delete;
    ~CEfiChange();

    // Null when the volume could not be mounted (or, with writes on, its
    // record not begun).
    VOZD::CVOZD* Volume() const { return m_volume; }
    uint32_t End();

private:
    api::IDeviceRWBlock* m_window = nullptr;
    std::unique_ptr<CEfiUndoBlock> m_undo;
    VOZD::CVOZD* m_volume = nullptr;
};
