// DiskManagement (the private framework) over the simulated Mac, as C++
// classes named after its Objective-C classes, with one method per selector
// the engine sends (the selector's first part names the method). Objects
// are made with new (alloc + init) and deleted; the shared manager lives for
// the process. Values handed out as "copy" or through an out pointer are the
// caller's to release.
//
// What the machine tells: APFS containers from disks/apfs.json (apfs.h),
// CoreStorage groups and volumes from IORegistry properties (the whole-disk
// logical volume carries "CoreStorage", "UUID" and "CoreStorage LVG UUID";
// its physical volumes "com.apple.corestorage.pv.uuid",
// "com.apple.corestorage.lvg.uuid" and "com.apple.corestorage.lvg.name"),
// volume use from run/volumes.json.
//
// Resize limits: apfs.json "limits" of the device when given; otherwise
// MinNoFloor = the bytes in use (for an APFS store its container's used and
// reserve bytes) rounded up to 1 MiB, Min = MinNoFloor plus a tenth of the
// device (at most the device), Max = the device plus the free space behind
// it. A CoreStorage stack's "MinForCSResizeStack" is the logical volume's
// bytes in use plus 64 MiB.
//
// The simulated Mac has no APFS or CoreStorage engine and cannot repartition
// a disk: a container resize, a CoreStorage stack resize, a group or volume
// creation and a partitioning fail to start with kDMErrUnsupported, as
// DiskManagement refuses an operation the system does not support. Tests
// script other answers in run/diskmgmt.json:
// {
//   "apfs_resize": [ { "start": 0, "error": -69606, "progress": [20, 80],
//                      "messages": ["Resizing"], "unanswered": false } ],
//   "cs_resize": [ ... ], "cs_create_group": [ ... ], "cs_create_volume": [ ... ],
//   "errors": { "containerForPhysicalStore": -69808 },   failing queries
//                                       (and "setDiskForBootPreference",
//                                       "copyRecoveryDiskForDisk",
//                                       "copyBooterDiskForDisk")
//   "missing": [ "copyRecoveryDiskForDisk:error:" ],  selectors this
//                                       framework version does not answer
//   "cs_delta": 4198400                                  the delta function's answer
// }
// Each operation takes the first scripted answer of its list: "start" fails
// the call itself; otherwise progress, messages and then the finish with
// "error" arrive on the run loop (default mode) of the thread that started
// it, 10 ms apart, unless "unanswered" keeps the finish back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "diskarb/diskarb.h"
#include "runloop/runloop.h"

namespace plat {

using DMErr = int32_t;

// The stand-in's own codes (DiskManagement's others pass through scripts).
inline constexpr DMErr kDMErrUnsupported = -69890;  // the system cannot do this
inline constexpr DMErr kDMErrNotFound = -69891;     // no such container, volume or group
inline constexpr DMErr kDMErrBadArgument = -69892;  // missing argument or session

// The delegate protocol of asynchronous operations.
class DMAsyncDelegate {
public:
    virtual ~DMAsyncDelegate() = default;
    virtual void dmAsyncStartedForDisk(DADiskRef disk) { (void)disk; }
    virtual void dmAsyncProgressForDisk(DADiskRef disk, bool barberPole, float percent) {
        (void)disk;
        (void)barberPole;
        (void)percent;
    }
    virtual void dmAsyncMessageForDisk(DADiskRef disk, CFStringRef string,
                                       CFDictionaryRef dictionary) {
        (void)disk;
        (void)string;
        (void)dictionary;
    }
    virtual void dmAsyncFinishedForDisk(DADiskRef disk, DMErr mainError, DMErr detailError,
                                        CFDictionaryRef dictionary) = 0;
};

class DMManager {
public:
    static DMManager* sharedManager();
    DMManager();
    ~DMManager();
    DMManager(const DMManager&) = delete;
    DMManager& operator=(const DMManager&) = delete;

    void setDefaultDASession(DASessionRef session);
    DASessionRef defaultDASession() const { return m_session; }
    // One delegate receives the messages of the operations started through
    // this manager; setClientDelegate sets the same one.
    void setDelegate(DMAsyncDelegate* delegate);
    void setClientDelegate(DMAsyncDelegate* delegate) { setDelegate(delegate); }
    DMAsyncDelegate* delegate() const { return m_delegate; }
    // Ends the manager's work: the session is let go, pending messages of
    // its operations are dropped.
    void done();

    // The macOS path the disk's volume is mounted on, or null (error set).
    CFStringRef copyMountPointForDisk(DADiskRef disk, DMErr* error);
    bool isOnSameWholeDiskAsRoot(DADiskRef disk, DMErr* error);
    // "disk0s2", "/dev/disk0s2"; null when there is none.
    DADiskRef copyDiskForArgumentName(CFStringRef name, double timeout, bool* complete);
    // Makes the Mac start from the disk's volume, with the system folder at
    // the macOS path `folder` (on that volume), until it is chosen otherwise:
    // run/boot.json (tools/boot_record.h). kDMErrNotFound for a disk the
    // machine does not have or a volume that is not mounted,
    // kDMErrBadArgument for a folder that is not on it, kDMErrUnsupported
    // for an OS 9 folder (these Macs never start OS 9).
    DMErr setDiskForBootPreference(DADiskRef disk, CFStringRef folder, bool isOS9);
    // The recovery volume of the disk's system: the first Apple boot
    // partition on the whole disk that holds it, as a disk of the default
    // session. Null with kDMErrNotFound when there is none (or the disk is
    // not one of the machine's), kDMErrBadArgument without disk or session.
    DADiskRef copyRecoveryDiskForDisk(DADiskRef disk, DMErr* error);
    // The partition the disk's system starts through. These machines start
    // every system through its Apple boot partition, so this is the one
    // copyRecoveryDiskForDisk finds, with the same errors; scripted failures
    // under "copyBooterDiskForDisk".
    DADiskRef copyBooterDiskForDisk(DADiskRef disk, DMErr* error);
    // Whether the framework answers a selector ("copyRecoveryDiskForDisk:error:"),
    // as respondsToSelector: tells: every one of this class but those
    // scripted "missing".
    bool respondsToSelector(const char* selector) const;

    // For the framework's classes: a disk of the default session.
    DADiskRef CopyDisk(const std::string& bsd_name) const;
    // Queues the messages of an asynchronous operation for the calling
    // thread's run loop.
    void Deliver(DADiskRef disk, std::vector<std::function<void(DMAsyncDelegate*)>> messages,
                 bool finish_held_back);

private:
    DASessionRef m_session = nullptr;
    DMAsyncDelegate* m_delegate = nullptr;
    std::shared_ptr<runloop::Source> m_source;
};

class DMAPFS {
public:
    explicit DMAPFS(DMManager* manager) : m_manager(manager) {}
    DMErr containerForPhysicalStore(DADiskRef store, DADiskRef* container);
    DMErr containerForVolume(DADiskRef volume, DADiskRef* container);
    DMErr isFusionContainer(DADiskRef container, bool* fusion);
    // Arrays of DADisks.
    DMErr volumesForContainer(DADiskRef container, CFArrayRef* volumes);
    DMErr physicalStoresForContainer(DADiskRef container, CFArrayRef* stores);
    DMErr capacityFreeForContainer(DADiskRef container, uint64_t* free);
    // Resizes the container through one of its physical stores.
    DMErr resizeContainer(DADiskRef store, CFNumberRef newSize, CFArrayRef newMapEntries,
                          CFDictionaryRef options);

private:
    DMManager* m_manager;
};

class DMFilesystem {
public:
    // "jhfs+", "hfs+", "apfs", "msdos", "exfat"; null for others.
    static const DMFilesystem* filesystemForPersonality(CFStringRef personality);
    const std::string& personality() const { return m_personality; }

private:
    explicit DMFilesystem(std::string p) : m_personality(std::move(p)) {}
    std::string m_personality;
};

class DMCoreStorage {
public:
    explicit DMCoreStorage(DMManager* manager) : m_manager(manager) {}
    DMErr copyDiskForLogicalVolume(CFStringRef lvUUID, DADiskRef* disk);
    DMErr copyDiskForPhysicalVolume(CFStringRef pvUUID, DADiskRef* disk);
    DMErr resizeLogicalAndPhysicalStackForLogicalVolume(CFStringRef lvUUID, CFNumberRef size,
                                                        CFArrayRef newMapEntries,
                                                        CFDictionaryRef options);
    DMErr createLogicalVolumeGroup(CFStringRef name, CFArrayRef disks, CFDictionaryRef options);
    DMErr createLogicalVolumeOnLogicalVolumeGroup(CFStringRef groupUUID, const DMFilesystem* fs,
                                                  CFStringRef name, CFNumberRef size,
                                                  CFDictionaryRef options);
    // Group UUIDs.
    DMErr logicalVolumeGroups(CFArrayRef* groups);
    DMErr nameForLogicalVolumeGroup(CFStringRef groupUUID, CFStringRef* name);
    // { "LVInfoDictionaries": [ { "LVUUID": [uuid] , "LVName": name } ] }
    DMErr logicalVolumesForLogicalVolumeGroup(CFStringRef groupUUID, CFDictionaryRef* dictionaries);
    DMErr nameForLogicalVolume(CFStringRef lvUUID, CFStringRef* name);

private:
    DMManager* m_manager;
};

class DMPartitionDisk {
public:
    explicit DMPartitionDisk(DMManager* manager) : m_manager(manager) {}
    // { "Min", "MinNoFloor", "Max" } in bytes.
    DMErr getResizeLimits(DADiskRef disk, CFDictionaryRef* info);
    // { "MinForCSResizeStack" } in bytes.
    DMErr getResizeLimitsForCoreStorageLogicalVolume(DADiskRef lv, DADiskRef pv,
                                                     CFDictionaryRef* info);
    DMErr partitionDisk(DADiskRef disk, CFTypeRef map, CFTypeRef formatVolumes,
                        CFDictionaryRef options);

private:
    DMManager* m_manager;
};

// Functions of the private frameworks, found at run time (runtime.h).
// A new string the caller releases.
CFStringRef DMUnlocalizedTechnicalErrorString(DMErr code);
// { container: { "used", "reserve", "reserved", "size" } }; 0 or an errno.
int APFSExtendedSpaceInfo(const char* container, CFDictionaryRef* info);
// 0 with the delta, or a DiskManagement code.
DMErr CoreStorageCalcMinResizeDeltaForPhysicalVolume(CFStringRef pvUUID, uint64_t* delta);

namespace dm {
struct Request {
    std::string operation;  // "apfs_resize", "cs_resize", "cs_create_group", ...
    std::string target;     // BSD name or UUID
    int64_t size = 0;
    std::string options;  // the option keys and values, "Key=Value;..."
};
std::vector<Request> Requests();
void ClearRequests();
}  // namespace dm

}  // namespace plat
