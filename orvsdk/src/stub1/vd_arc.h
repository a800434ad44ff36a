// The connected virtual drives and the list of known virtual-drive
// archives, as the engine entry starts and stops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CModelRoot;
class ImageRWBlock;
struct _STUB_FILE_INFO;
struct _VIRTUAL_DRIVE_LOCATOR;
#include "core/api/rwblock.h"

// The block the disk model sees over a connected image: it carries the
// disk number the drive got and can be switched to read-only.
class ExtRWBlock : public api::IDeviceRWBlock {
public:
    virtual void SetReadWriteMode(bool readOnly) = 0;
    virtual uint32_t GetDiskNumber() const = 0;

protected:
    ~ExtRWBlock() = default;
};

// The drives connected to the engine, each with its external block and a
// reference count.
class ExtDriveList {
public:
    ExtDriveList() = default;
    ExtDriveList(const ExtDriveList&) = delete;
    ExtDriveList& operator=(const ExtDriveList&) = delete;

    uint32_t GetNumberOfDrives() const { return uint32_t(m_drives.size()); }
    // The external block of entry `index`, or null.
    api::IDeviceRWBlock* GetDrive(uint32_t index) const;
    api::IDeviceRWBlock* GetDrive(uint32_t index, ImageRWBlock** image) const;
    // A new entry with one reference over `image`, which the list owns
    // from then on; its block reports `diskNumber`. 0x10060, 0x1001A.
    uint32_t AddDrive(ImageRWBlock* image, uint32_t diskNumber,
                      const _VIRTUAL_DRIVE_LOCATOR* locator, api::IDeviceRWBlock** out);
    // One more reference; false for a block the list does not hold.
    bool AddDriveRef(api::IDeviceRWBlock* block);
    bool HasDrive(const api::IDeviceRWBlock* block) const;
    // The image of a listed block, or null.
    ImageRWBlock* GetImage(const api::IDeviceRWBlock* block) const;
    ImageRWBlock* GetInternalRWBlock(const api::IDeviceRWBlock* block) const {
        return GetImage(block);
    }
    // Switches a listed drive's block to read-only or back; false for a
    // block the list does not hold.
    bool SetReadWriteMode(api::IDeviceRWBlock* block, bool readOnly);
    // References held on a listed block; 0 for another.
    uint32_t GetReferences(const api::IDeviceRWBlock* block) const;
    // Drops one reference; the last unlinks the entry and destroys its
    // block. A block the list does not hold is left alone. True when the
    // block was destroyed.
    bool RemoveDrive(api::IDeviceRWBlock* block);
    // Removes every drive, then the list itself.
    void Destroy();

private:
    ~ExtDriveList() = default;

    struct Drive {
        api::IDeviceRWBlock* block;
        ImageRWBlock* image;  // owned by the block, null for a foreign block
        uint32_t references;
    };
    std::vector<Drive> m_drives;
};

ExtDriveList* CreateExtDriveList();
extern ExtDriveList* g_VDList;

// Sharing connected drives with other processes: not offered here. Nothing
// in the engine makes one.
class VEGate {
public:
    virtual void Destroy() = 0;
    // Sets the identifier to all ones and answers 0x100A4.
    virtual uint32_t AddToShared(const char* name, api::IDeviceRWBlock* block,
                                 uint32_t* identifier) = 0;
    virtual void RemoveFromShared(uint32_t identifier) = 0;

protected:
    ~VEGate() = default;
};
VEGate* CreateVEGate();
// No shadow-copy service: 0.
uint32_t VSS_IsSupported();

namespace VD_Arc {
// Drops the archive computers of the known-archive list (those of
// `manager` only when one is given); without `keepItems` every entry goes
// (vdarc/vdarccore_list.h).
void VD_Arc_VDArcList_Clear(bool keepItems, CModelRoot* manager);
// Act 918: caching of archive references on or off.
void VD_Arc_VDArcList_SetItemRefsCache(bool on);
}  // namespace VD_Arc

namespace VD_ArcSupp {
// The index file of the archive a selector names (its first 8 bytes: the
// archive key), as the known-archive list finds it (loaded when unknown),
// or null.
const _STUB_FILE_INFO* VD_ArcSupp_GetVDArcIndexInfo(CModelRoot* manager, const void* selector);
}  // namespace VD_ArcSupp

namespace VD_ArcSuppSync {
// Gives back every archive lock the process holds (vdarc/vdarcsupp_sync.h).
void VD_ArcSuppSync_Lock_CloseVDArcLocks();
}  // namespace VD_ArcSuppSync
