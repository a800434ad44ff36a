// What the disk model asks of the layers around it (this disk layer and its
// volume layer, the engine's devices, progress and break poll), split by
// concern. Whoever builds the model hands it an IModelLayers; a concern the
// set answers null for is absent, and the model then goes without it: a
// claim or lock is refused, breaks are neither held off nor polled, runs go
// without progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace api {
class IDeviceRWBlock;
class IMessage;
}  // namespace api

class CPartition;
class IModelRestartSaver;
struct RedistributionRecord;
struct _RWStat;

using LayerPercentFn = void (*)(void* context, uint32_t percent);
using LayerMessageFn = void (*)(void* context, const char* text);

// Whole disks: the claim held while tables are written, their names, the
// block layer's break switch and raw reads of a partition.
class IDiskLayer {
public:
    // 1 when the whole disk was claimed (its volumes unmounted first with
    // unmount), else 0.
    virtual int LockFullDisk(uint32_t diskNumber, int unmount) = 0;
    virtual void UnlockFullDisk(uint32_t diskNumber, int mountBack) = 0;
    // The previous break-enable value; 255 holds breaks off.
    virtual uint8_t SetBreakEnable(uint8_t value) = 0;
    // The running system's drive, and the device name of a disk number.
    virtual uint32_t OsDrive() = 0;
    virtual void DriveName(uint32_t diskNumber, char* buffer, size_t size) = 0;
    // `count` sectors at `start` of the partition with device word `device`
    // through the system's raw device node: 0, else the layer's code.
    virtual uint32_t SysRead(uint16_t device, uint64_t start, uint32_t count, uint32_t sectorSize,
                             void* buffer) = 0;

protected:
    ~IDiskLayer() = default;
};

// The block layer's volume lock (unmount, claim, raw open), mounts and names.
class IVolumeLocks {
public:
    virtual uint32_t LockForWrite(const char* device, int force, void** handle) = 0;
    virtual void Unlock(void* handle) = 0;
    // 1 when the system can mount a file system of that type code.
    virtual int IsFsMountable(uint32_t code) = 0;
    // Unmounts the volume at its mount path; 0 on success.
    virtual uint32_t Dismount(const char* mountPath) = 0;
    // The BSD device path and the mount path the system reports for a
    // device word ((disk number + 1) << 8 | partition number); the buffer
    // stays empty when there is none.
    virtual void PartName(uint16_t device, uint32_t unused, char* out, size_t length) = 0;
    virtual void PartMount(uint16_t device, uint32_t unused, char* out, size_t length) = 0;
    // The system's rename of the volume of a device word; 0 on success.
    virtual uint32_t SetLabel(uint16_t device, const char* label) = 0;
    // Mounts the volume of a device word (the system may choose another
    // place than the path asked for); 0 on success.
    virtual uint32_t Mount(uint16_t device, const uint8_t* serial, uint32_t serialLength,
                           uint32_t kind, const char* path, uint32_t flags, uint32_t options) = 0;
    // The device word of the partition of a disk that begins at a sector;
    // 256 when the system knows none there.
    virtual uint32_t SysDrive(uint32_t disk, uint64_t firstSector) = 0;

protected:
    ~IVolumeLocks() = default;
};

// The system's own checkers and resizes of its volumes.
class ISystemVolumes {
public:
    // The checkers of an HFS+ or APFS volume (device word ((disk number + 1)
    // << 8) + partition number): 0 sound, 0x10018 errors found, another code
    // when the check could not run.
    virtual uint32_t CheckHfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                              void* context) = 0;
    virtual uint32_t CheckApfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                               void* context) = 0;
    // A mounted HFS+ volume by its mount path, a CoreStorage logical volume
    // with its physical volume (UUIDs) on disk n, an APFS container by its
    // physical store (the size set in *resultBytes); sizes in bytes; 0 or
    // the layer's code.
    virtual uint32_t ResizeHfs(const char* mountPath, uint64_t bytes, LayerPercentFn percent,
                               void* context) = 0;
    virtual uint32_t ResizeCoreStorage(const char* lv, const char* pv, uint32_t diskNumber,
                                       uint64_t bytes, LayerPercentFn percent,
                                       LayerMessageFn message, void* context) = 0;
    virtual uint32_t ResizeApfs(const char* store, uint64_t bytes, uint64_t* resultBytes,
                                LayerPercentFn percent, LayerMessageFn message, void* context) = 0;

protected:
    ~ISystemVolumes() = default;
};

// CoreStorage as the system describes it, by BSD name: the kind of a device
// (0 none, 1 physical volume, 2 the whole-disk logical volume), its group's
// name and UUID, the logical volume's name and the volume's own UUID (each
// text cut to `size`, empty when unknown).
class ICoreStorageQueries {
public:
    virtual uint32_t Kind(const char* device) = 0;
    virtual const char* GroupName(const char* device, char* out, size_t size) = 0;
    virtual const char* GroupUuid(const char* device, char* out, size_t size) = 0;
    virtual const char* VolumeName(const char* device, char* out, size_t size) = 0;
    virtual const char* VolumeUuid(const char* device, char* out, size_t size) = 0;
    // The smallest size in bytes the logical volume may be resized to on
    // that physical volume (UUIDs): 0, or the layer's status.
    virtual int32_t Minimum(const char* lv, const char* pv, uint64_t* minimum) = 0;

protected:
    ~ICoreStorageQueries() = default;
};

// The engine's devices the model makes.
class IModelDevices {
public:
    // A temporary file-backed device on a partition's volume, or null with
    // *error.
    virtual api::IDeviceRWBlock* CreateFileBlock(const char* name, CPartition* part,
                                                 uint32_t* error) = 0;
    // A cached device over the device (freed with Destroy; the device stays
    // the caller's), or null: the caller reads uncached.
    virtual api::IDeviceRWBlock* CreateCachedBlock(api::IDeviceRWBlock* device) = 0;
    // The block device of physical disk `index` (0 to 126): 0 and the
    // device (freed with Destroy), else 0x47 / 0x10011 when no such disk
    // exists, or another code when it could not be opened.
    virtual uint32_t OpenDiskBlock(uint32_t index, api::IDeviceRWBlock** out) = 0;

protected:
    ~IModelDevices() = default;
};

// The engine's progress sinks of driver and platform runs.
class IProgressSinks {
public:
    // `count` sub-operations, subBar when it reports into the caller's bar,
    // bound to the statistics record when one is given; freed with Destroy,
    // null when none can be made.
    virtual api::IMessage* CreateSink(int16_t count, bool subBar, _RWStat* statistics) = 0;
    // Percent and text into a sink, for the system's checkers.
    virtual void Percent(api::IMessage* sink, uint32_t percent) = 0;
    virtual void Message(api::IMessage* sink, const char* text) = 0;

protected:
    ~IProgressSinks() = default;
};

// The engine's poll between the steps of a long run, and what a progress
// run hands its caller.
class IBreakPoll {
public:
    // 1 once the user confirmed a break.
    virtual uint8_t CheckBreak() = 0;
    // The break function a caller gets at the start of a run (1: a cancel
    // request; 0: stop at once), or null when none is offered.
    using BreakFunction = uint32_t (*)(int confirmed);
    virtual BreakFunction CallerBreakFunction() = 0;
    // The block layer's combined break flags (operation aborted × 2 + break
    // request), cleared by reading.
    virtual uint8_t TakeBreakFlags() = 0;

protected:
    ~IBreakPoll() = default;
};

// The restart records of moves and resizes (model_restart.h). Without this
// concern no restart area can be made: a move needing one is refused.
class IRestartSavers {
public:
    // A new saver, or null when none can be made.
    virtual std::unique_ptr<IModelRestartSaver> Create() = 0;
    // The record of a redistribution that has not ended (model_restart.h):
    // false when there is none. A store is durable when it returns 0. The
    // defaults keep nothing: each run then plans from the gaps it finds.
    virtual bool LoadRedistribution(RedistributionRecord* record) {
        (void)record;
        return false;
    }
    virtual uint32_t StoreRedistribution(const RedistributionRecord& record) {
        (void)record;
        return 0;
    }
    virtual uint32_t ClearRedistribution() { return 0; }

protected:
    ~IRestartSavers() = default;
};

class IModelLayers {
public:
    virtual IDiskLayer* Disks() = 0;
    virtual IVolumeLocks* Volumes() = 0;
    virtual ISystemVolumes* SystemVolumes() = 0;
    virtual ICoreStorageQueries* CoreStorage() = 0;
    virtual IModelDevices* Devices() = 0;
    virtual IProgressSinks* Sinks() = 0;
    virtual IBreakPoll* Breaks() = 0;
    virtual IRestartSavers* RestartSavers() = 0;

protected:
    ~IModelLayers() = default;
};

// A fixed set of the concerns; a member left null is absent.
struct ModelLayerSet final : IModelLayers {
    IDiskLayer* disks = nullptr;
    IVolumeLocks* volumes = nullptr;
    ISystemVolumes* systemVolumes = nullptr;
    ICoreStorageQueries* coreStorage = nullptr;
    IModelDevices* devices = nullptr;
    IProgressSinks* sinks = nullptr;
    IBreakPoll* breaks = nullptr;
    IRestartSavers* restartSavers = nullptr;

    IDiskLayer* Disks() override { return disks; }
    IVolumeLocks* Volumes() override { return volumes; }
    ISystemVolumes* SystemVolumes() override { return systemVolumes; }
    ICoreStorageQueries* CoreStorage() override { return coreStorage; }
    IModelDevices* Devices() override { return devices; }
    IProgressSinks* Sinks() override { return sinks; }
    IBreakPoll* Breaks() override { return breaks; }
    IRestartSavers* RestartSavers() override { return restartSavers; }
};

// The set with every concern absent, for a model object no manager owns.
IModelLayers& NoModelLayers();
