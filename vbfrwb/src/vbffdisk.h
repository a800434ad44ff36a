// Template building: places the partition archives of a set of opened parts
// on a virtual disk and lets the partitioning library write that disk's
// tables into the overlay.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "fdisk/fdisk_tree.h"
#include "vbfrwb/src/vbftmpl.h"

namespace VBF {

// The model of a layout built without a disk archive ("VBF archive").
extern const uint8_t s_DefaultModel[40];

// Builds overlay and layout from `count` parts. The parts placed in the
// layout leave the array (their slots become null) and belong to the
// layout's owner; the others stay. On failure the array is as it was.
api::Result BuildTemplate(api::IMemoryManager* mm, api::ILog* log, uint32_t count, VbfPart** parts,
                          VbfRW** overlay, VbfLayout** layout);

// Creates one basic volume in `item` (a free region) and finds it again in
// the refreshed tree; `info` (304 bytes) may be null.
api::Result CreateBasicVolume(api::ILog* log, const fdisk::FDISK_CREATE_VOLUME_BASIC* volume,
                              fdisk::IFDiskItem* item, fdisk::IFDiskItem** out,
                              fdisk::FDISK_ITEM* info);

// The disk information record of a layout: geometry, fixed media, model.
void FillDiskInformation(const VbfLayout& layout, api::DISK_INFORMATION* info);

// Heads of the made-up geometry of a disk of `sectors` sectors (63 per
// track); 0 for an empty disk.
uint32_t HeadsFor(uint64_t sectors);

// The overlay and layout shown as a writable disk (what the partitioning
// library is given). Lives on the caller's stack; Destroy does nothing.
class VirtualRWBlock final : public api::IDeviceRWBlock {
public:
    VirtualRWBlock(api::ILog* log, VbfRW* overlay, const VbfLayout* layout, const uint8_t id[16]);

    bool IsReadOnly() const override { return m_readOnly; }
    uint32_t GetSectorSize() const override;
    uint64_t GetNumberOfBytes() const override;
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    api::Result Flush(uint32_t flags) override;
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result Close() override;
    void Destroy() override {}

private:
    api::ILog* m_log;
    VbfRW* m_overlay;
    const VbfLayout* m_layout;
    bool m_readOnly = false;
    uint8_t m_id[16];
};

}  // namespace VBF
