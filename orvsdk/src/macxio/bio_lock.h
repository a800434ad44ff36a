// DiskArbitration locking: a partition is unmounted and claimed before the
// engine writes to it, a whole disk before its partition table is rewritten,
// and both are given back afterwards. Each DiskArbitration request blocks
// its caller while the thread's run loop turns in a private mode, in
// 1-second slices, until the answer comes or 30 slices have passed.
#pragma once

#include <atomic>
#include <cstdint>

#include "bio.h"
#include "cf/cf.h"
#include "diskarb/diskarb.h"
#include "macxio/model_layers.h"

// The layer's DiskArbitration session and its partition lock records, from
// I86Init to I86Close.
extern plat::DASessionRef DASession;
extern plat::CFMutableArrayRef LockedDisks;

// The run-loop mode DiskArbitration answers are waited for in.
#define kOrvDALoopMode CFSTR("OrvDALoopMode")
inline constexpr uint32_t kDAWaitTicks = 30;

// Keys of a partition lock record.
#define kOrvLockDevNameKey CFSTR("com.veridan-software.devname")
#define kOrvLockUnmountedKey CFSTR("com.veridan-software.unmounted")

enum BioDAOperation : uint32_t {
    kDAOpMount = 0,
    kDAOpUnmount = 1,
    kDAOpClaim = 2,
    kDAOpRename = 3
};

// One DiskArbitration request. It lives on the heap and is reference
// counted: the caller holds one reference and the pending answer another,
// so that an answer arriving after the caller gave up still finds it.
struct BioDARequest {
    uint32_t operation;
    std::atomic<uint32_t> done;
    std::atomic<int32_t> status;  // kDAReturnError when no answer came
    std::atomic<int32_t> refs;
};

BioDARequest* BioDARequestCreate(uint32_t operation);
BioDARequest* BioDARequestRetain(BioDARequest* request);
void BioDARequestRelease(BioDARequest* request);
// Requests whose answer is still awaited; their answers can no longer come
// once the session is gone, so I86Close frees them.
void BioDARequestsDropPending();
size_t BioDARequestsPending();

const char* BioDAOperationTypeString(uint32_t operation);
// Completion callback of every request; `context` is the request.
void BioDACallback(plat::DADiskRef disk, plat::DADissenterRef dissenter, void* context);
// Turns the run loop until the request is answered or the slices are used.
void WaitForDAResponse(BioDARequest* request);

plat::DAReturn BioDADiskClaim(plat::DADiskRef disk);
plat::DAReturn BioDADiskUnclaim(plat::DADiskRef disk);
plat::DADissenterRef BioDAMountApprovalCallback(plat::DADiskRef disk, void* context);
bool IsWholeDeviceSIPed(plat::DADiskRef disk);
bool LockForWrite_CheckOpenDevice(plat::DADiskRef disk, const char* path);

// 0 with the lock handle (the same handle again for a locked path), or
// 0x1100B with the device left as it was found.
uint32_t LockForWrite(const char* path, uint32_t force, plat::CFDictionaryRef* handle);
uint32_t LockForRead(const char* path, uint32_t force, plat::CFDictionaryRef* handle);
void Unlock(plat::CFDictionaryRef handle);
plat::CFDictionaryRef BIO_CheckAlreadyLocked(const char* path);
void BIO_PrintLockedSet();

// 1 when the whole disk is claimed and, with `unmount`, no volume of it
// but the running system's stays mounted; 0 when the disk could not be
// made safe, with what was unmounted mounted again: the caller must not
// write then.
uint32_t LockFullDisk(const dprms_* drive, uint32_t partitionFlag, uint32_t unmount);
void UnlockFullDisk(const dprms_* drive, uint32_t mountBack);

uint32_t UmountLinuxPartition(const char* mountDirectory, const uint32_t* flags);
uint32_t MountLinuxPartition(uint16_t systemDrive, ...);
uint32_t SetLabel(uint16_t systemDrive, const char* label);

// This layer's side of the disk model: the locks, claims, unmounting, break
// control, the system's checkers and resizes and its CoreStorage answers.
// The engine entry hands it to the model it builds.
class BIO_ModelLayer final : public IDiskLayer,
                             public IVolumeLocks,
                             public ISystemVolumes,
                             public ICoreStorageQueries {
public:
    int LockFullDisk(uint32_t diskNumber, int unmount) override;
    void UnlockFullDisk(uint32_t diskNumber, int mountBack) override;
    uint8_t SetBreakEnable(uint8_t value) override;
    uint32_t OsDrive() override;
    void DriveName(uint32_t diskNumber, char* buffer, size_t size) override;
    uint32_t SysRead(uint16_t device, uint64_t start, uint32_t count, uint32_t sectorSize,
                     void* buffer) override;

    uint32_t LockForWrite(const char* device, int force, void** handle) override;
    void Unlock(void* handle) override;
    int IsFsMountable(uint32_t code) override;
    uint32_t Dismount(const char* mountPath) override;
    void PartName(uint16_t device, uint32_t unused, char* out, size_t length) override;
    void PartMount(uint16_t device, uint32_t unused, char* out, size_t length) override;
    uint32_t SetLabel(uint16_t device, const char* label) override;
    uint32_t Mount(uint16_t device, const uint8_t* serial, uint32_t serialLength, uint32_t kind,
                   const char* path, uint32_t flags, uint32_t options) override;
    uint32_t SysDrive(uint32_t disk, uint64_t firstSector) override;

    uint32_t CheckHfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                      void* context) override;
    uint32_t CheckApfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                       void* context) override;
    uint32_t ResizeHfs(const char* mountPath, uint64_t bytes, LayerPercentFn percent,
                       void* context) override;
    uint32_t ResizeCoreStorage(const char* lv, const char* pv, uint32_t diskNumber, uint64_t bytes,
                               LayerPercentFn percent, LayerMessageFn message,
                               void* context) override;
    uint32_t ResizeApfs(const char* store, uint64_t bytes, uint64_t* resultBytes,
                        LayerPercentFn percent, LayerMessageFn message, void* context) override;

    uint32_t Kind(const char* device) override;
    const char* GroupName(const char* device, char* out, size_t size) override;
    const char* GroupUuid(const char* device, char* out, size_t size) override;
    const char* VolumeName(const char* device, char* out, size_t size) override;
    const char* VolumeUuid(const char* device, char* out, size_t size) override;
    int32_t Minimum(const char* lv, const char* pv, uint64_t* minimum) override;

    // The one object of the process.
    static BIO_ModelLayer& Get();
};
