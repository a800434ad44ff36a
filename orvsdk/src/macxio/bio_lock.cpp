/*
 * Takes disks and partitions away from macOS through DiskArbitration and gives them back, and
 * mounts, unmounts and renames volumes. An operation that needs an answer puts DASession on the
 * current run loop with Schedule, sends its requests through Ask, which runs the loop until
 * BioDACallback answers or the wait runs out, and ends with Unschedule. Partition locks are
 * records in LockedDisks, and the address of a record is the handle that Unlock takes; a
 * whole-disk lock is the `claimed` flag in DrivesInfo. The BIO_ModelLayer methods at the end pass
 * their calls on to free functions.
 */
#include "bio_lock.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bio_live.h"
#include "bio_lookups.h"
#include "bio_sysinfo.h"
#include "clock/clock.h"
#include "dev/dev.h"
#include "dmapfs.h"
#include "dmfuncs.h"
#include "iokit/iokit.h"
#include "runloop/runloop.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "sysvol/sysvol.h"
#include "volumes/fsys.h"

using namespace plat;

// Null while there is no session, so each operation tests it, or a disk made from it, before it
// calls Schedule.
DASessionRef DASession = nullptr;
// The lock records: dictionaries with the device path and whether the lock unmounted it. The array
// keeps them alive, and callers hold borrowed pointers to them.
CFMutableArrayRef LockedDisks = nullptr;

namespace {

constexpr char kEfiContent[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr char kAppleBootContent[] = "426F6F74-0000-11AA-AA11-00306543ECAC";

std::mutex g_pendingMutex;
// Requests that have not been answered yet. The list owns one reference to each, which keeps a
// request alive when its waiter gave up before DiskArbitration answered.
std::vector<BioDARequest*> g_pending;

const char* RunResultName(int32_t r) {
    switch (r) {
        case kCFRunLoopRunFinished:
            return "kCFRunLoopRunFinished";
        case kCFRunLoopRunStopped:
            return "kCFRunLoopRunStopped";
        case kCFRunLoopRunTimedOut:
            return "kCFRunLoopRunTimedOut";
        case kCFRunLoopRunHandledSource:
            return "kCFRunLoopRunHandledSource";
        default:
            return "---";
    }
}

// For traces only: the placeholder is never null, so it can go to a %s, but it names no device.
const char* BsdName(DADiskRef disk) {
    const char* n = disk ? DADiskGetBSDName(disk) : nullptr;
    return n ? n : "disk?";
}

// Makes one request and waits for its answer.
DAReturn Ask(uint32_t operation, const std::function<void(void* context)>& start) {
    // Two references exist from here on: this function's own, and the one g_pending holds for the
    // callback. If the wait runs out, a late answer still writes into live memory.
    BioDARequest* request = BioDARequestCreate(operation);
    if (!request) {
        return kDAReturnNoResources;
    }
    {
        std::lock_guard lock(g_pendingMutex);
        g_pending.push_back(BioDARequestRetain(request));
    }
    // The request must be in g_pending before it is sent, because BioDACallback ignores a context
    // that it does not find there.
    start(request);
    WaitForDAResponse(request);
    // Read before the release below, which frees the request when the callback has already dropped
    // the list's reference.
    DAReturn status = request->status;
    BioDARequestRelease(request);
    return status;
}

DAReturn Unmount(DADiskRef disk, DADiskOptions options, const char* what) {
    _BIOTrace("Unmount %s...", what);
    // The answer is 0, the status DiskArbitration refused with, or one of Ask's own:
    // kDAReturnNoResources without memory, kDAReturnError when no answer came in time.
    DAReturn r = Ask(kDAOpUnmount,
                     [&](void* context) { DADiskUnmount(disk, options, BioDACallback, context); });
    _BIOTrace("Finished. Result 0x%x (%s).", unsigned(r), r ? "fail" : "success");
    return r;
}

DAReturn Mount(DADiskRef disk, DADiskOptions options, const char* what) {
    _BIOTrace("Mount %s...", what);
    DAReturn r = Ask(kDAOpMount, [&](void* context) {
        DADiskMount(disk, nullptr, options, BioDACallback, context);
    });
    _BIOTrace("Finished. Result 0x%x (%s).", unsigned(r), r ? "fail" : "success");
    return r;
}

void Schedule() {
    // A mode of its own means that answers arrive only while WaitForDAResponse runs the loop, not
    // whenever the thread runs its loop in another mode. Schedule and Unschedule must be called on
    // the same thread, as both take the current run loop.
    DASessionScheduleWithRunLoop(DASession, CFRunLoopGetCurrent(), kOrvDALoopMode);
}

void Unschedule() {
    DASessionUnscheduleFromRunLoop(DASession, CFRunLoopGetCurrent(), kOrvDALoopMode);
}

std::string Text(CFTypeRef s) {
    // Null and values of another type give an empty text, so dictionary values can be passed in
    // unchecked.
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return "";
    }
    char* c = BioCreateCStringFromCFString(static_cast<CFStringRef>(s));
    std::string out = c ? c : "";
    // The C string is this function's to free once it is copied; free accepts the null of a failed
    // conversion.
    std::free(c);
    return out;
}

// The mount point of a description's volume, a file URL; empty when the
// volume is not mounted.
std::string VolumePath(CFDictionaryRef description) {
    CFTypeRef url = CFDictionaryGetValue(description, kDADiskDescriptionVolumePathKey);
    uint8_t path[kCFURLMaxPathLength];
    // The type is checked before the cast, and a path that does not fit the buffer counts as not
    // mounted.
    if (!url || CFGetTypeID(url) != CFURLGetTypeID() ||
        !CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(url), true, path, sizeof path)) {
        return "";
    }
    return reinterpret_cast<const char*>(path);
}

// The record of `path` in LockedDisks, and its index.
CFDictionaryRef FindRecord(const char* path, CFIndex* index) {
    if (!LockedDisks || !path) {
        return nullptr;
    }
    for (CFIndex i = 0; i < CFArrayGetCount(LockedDisks); ++i) {
        auto rec = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(LockedDisks, i));
        // Paths are compared as whole texts: "/dev/disk2s1" and "disk2s1" would be two different
        // locks. The record returned still belongs to the array, so the caller must not release
        // it.
        if (Text(CFDictionaryGetValue(rec, kOrvLockDevNameKey)) == path) {
            if (index) {
                *index = i;
            }
            return rec;
        }
    }
    return nullptr;
}

struct MountedVolume {
    std::string bsd;
    std::string path;
};

// Calls `each` with the BSD name of whole disk n and of every medium the
// kernel publishes under it, until `each` answers false; false when the
// IORegistry has no such disk.
bool ForEachMedium(uint32_t n, const std::function<bool(const std::string& bsd)>& each) {
    char name[32];
    std::snprintf(name, sizeof name, "disk%u", n);
    io_registry_entry_t whole = 0;
    io_iterator_t found = 0;
    if (_IORegistryFindEntry(name, &whole, &found) != kIOReturnSuccess) {
        return false;
    }
    // Only the entry is needed; the iterator that the search also hands out has to be released
    // here or it leaks.
    IOObjectRelease(found);
    bool going = each(name);
    io_iterator_t it = 0;
    if (going &&
        IORegistryEntryCreateIterator(whole, kIOServicePlane, kIORegistryIterateRecursively, &it) ==
            kIOReturnSuccess) {
        // After `each` has answered false the loop goes on without calling it, just to release the
        // remaining entries.
        while (io_registry_entry_t e = IOIteratorNext(it)) {
            CFTypeRef bsd = IORegistryEntryCreateCFProperty(e, CFSTR(kIOBSDNameKey), nullptr, 0);
            const std::string b = Text(bsd);
            if (bsd) {
                CFRelease(bsd);
            }
            if (going && !b.empty()) {
                going = each(b);
            }
            IOObjectRelease(e);
        }
        IOObjectRelease(it);
    }
    IOObjectRelease(whole);
    // True says that the disk exists, not that every medium was visited: it is also the answer
    // when `each` stopped early.
    return true;
}

// DiskArbitration's description of a medium, or null (the caller releases).
CFDictionaryRef Described(const std::string& bsd) {
    CFDictionaryRef desc = nullptr;
    if (DADiskRef d = DADiskCreateFromBSDName(nullptr, DASession, bsd.c_str())) {
        desc = DADiskCopyDescription(d);
        CFRelease(d);
    }
    return desc;
}

// The volumes of whole disk n that are mounted now, as the IORegistry and
// DiskArbitration tell.
std::vector<MountedVolume> MountedVolumes(uint32_t n) {
    std::vector<MountedVolume> out;
    char whole[32];
    std::snprintf(whole, sizeof whole, "disk%u", n);
    ForEachMedium(n, [&](const std::string& bsd) {
        if (bsd == whole) {
            return true;  // its slices' volumes only
        }
        if (CFDictionaryRef desc = Described(bsd)) {
            std::string p = VolumePath(desc);
            if (!p.empty()) {
                out.push_back({bsd, p});
            }
            CFRelease(desc);
        }
        return true;
    });
    return out;
}

// Whether DiskArbitration describes whole disk n and every medium the
// kernel publishes under it, which it does once it has read a new table.
bool ArbitrationKnowsDisk(uint32_t n) {
    bool known = true;
    const bool present = ForEachMedium(n, [&](const std::string& bsd) {
        CFDictionaryRef desc = Described(bsd);
        if (desc != nullptr) {
            CFRelease(desc);
        }
        // The first medium without a description ends the search. `present` is needed beside it
        // below, since for a disk that the IORegistry lacks the lambda never runs and `known`
        // would stay true.
        known = desc != nullptr;
        return known;
    });
    return present && known;
}

void MountBack(const std::vector<MountedVolume>& before, const std::vector<MountedVolume>& now) {
    for (auto& v : before) {
        // Volumes are matched by BSD name. With disk2s1 and disk2s2 mounted before and only
        // disk2s2 mounted now, disk2s1 alone is mounted again. A failed mount is traced and the
        // rest are still tried.
        bool still = std::any_of(now.begin(), now.end(),
                                 [&](const MountedVolume& m) { return m.bsd == v.bsd; });
        if (still) {
            continue;
        }
        if (DADiskRef d = DADiskCreateFromBSDName(nullptr, DASession, v.bsd.c_str())) {
            if (Mount(d, kDADiskMountOptionDefault, "partition") != 0) {
                _BIOTrace("Mount error ignored.");
            }
            CFRelease(d);
        }
    }
}

}  // namespace

// --- Requests ------------------------------------------------------------------

BioDARequest* BioDARequestCreate(uint32_t operation) {
    // The nothrow form makes a lack of memory a null result, which Ask turns into
    // kDAReturnNoResources instead of an exception.
    auto* r = new (std::nothrow) BioDARequest;
    if (r) {
        r->operation = operation;
        r->done = 0;
        r->status = 0;
        r->refs = 1;
    }
    return r;
}

BioDARequest* BioDARequestRetain(BioDARequest* request) {
    if (request) {
        ++request->refs;
    }
    return request;
}

void BioDARequestRelease(BioDARequest* request) {
    // The reference that brings the count to 0 frees the request, so a caller must not touch it
    // after its own release.
    if (request && --request->refs == 0) {
        delete request;
    }
}

void BioDARequestsDropPending() {
    std::vector<BioDARequest*> dropped;
    {
        std::lock_guard lock(g_pendingMutex);
        // The list is emptied in one step under the lock and released outside it. An answer that
        // comes later finds no entry and is ignored, while a waiter still holds its own reference.
        dropped.swap(g_pending);
    }
    for (BioDARequest* r : dropped) {
        BioDARequestRelease(r);
    }
}

size_t BioDARequestsPending() {
    std::lock_guard lock(g_pendingMutex);
    return g_pending.size();
}

const char* BioDAOperationTypeString(uint32_t operation) {
    switch (operation) {
        case kDAOpMount:
            return "Mount";
        case kDAOpUnmount:
            return "Unmount";
        case kDAOpClaim:
            return "Claim";
        case kDAOpRename:
            return "Rename";
        default:
            return "(wrong op)";
    }
}

void BioDACallback(DADiskRef disk, DADissenterRef dissenter, void* context) {
    (void)disk;
    // The pointer is only compared, not read, until it is found in g_pending: a request dropped
    // earlier may already be freed.
    auto* request = static_cast<BioDARequest*>(context);
    if (!request) {
        return;
    }
    {
        std::lock_guard lock(g_pendingMutex);
        auto it = std::find(g_pending.begin(), g_pending.end(), request);
        if (it == g_pending.end()) {
            return;  // dropped with its session
        }
        // Taking the entry out passes the list's reference to this function, which gives it up at
        // the end.
        g_pending.erase(it);
    }
    // No dissenter means that the request was granted. The status is stored before `done`, which
    // is what the waiter tests.
    request->status = dissenter ? DADissenterGetStatus(dissenter) : 0;
    request->done = 1;
    BioDARequestRelease(request);
}

void WaitForDAResponse(BioDARequest* request) {
    _BIOTraceEx(kTraceDebug, __func__, __LINE__,
                "Waiting for Disk Arbitration response about \"%s\".",
                BioDAOperationTypeString(request->operation));
    uint32_t ticks = 0;
    do {
        // A pass lasts up to a second but returns as soon as one source is handled, so ticks count
        // passes and not seconds. Without a prior Schedule the mode has no source, each pass
        // returns at once and the ticks run out without any real wait.
        int32_t r = CFRunLoopRunInMode(kOrvDALoopMode, 1.0, true);
        _BIOTrace("Tick: %u. Res: %s", ticks, RunResultName(r));
        ++ticks;
    } while (!request->done && ticks < kDAWaitTicks);
    _BIOTrace("Disk Arbitration call %s.", request->done ? "resolved" : "not resolved");
    // Without this a request that was never answered would keep the status 0 it was created with
    // and look like success.
    if (!request->done) {
        request->status = kDAReturnError;
    }
    _BIOTrace("Finished. Ticks: %u.", ticks);
}

// --- Claims ----------------------------------------------------------------------

DAReturn BioDADiskClaim(DADiskRef disk) {
    const char* name = BsdName(disk);
    _BIOTrace("%s...", name);
    // A claim that BioDADiskUnclaim can end is replaced by a new one. One that stays after its
    // tries is taken to belong to another program, and the call fails without asking for a claim.
    if (DADiskIsClaimed(disk)) {
        _BIOTraceEx(kTraceWarning, __func__, __LINE__,
                    "Disk %s is already claimed. Check if we can unclaim it...", name);
        if (BioDADiskUnclaim(disk) != 0) {
            _BIOError(__func__, __LINE__, kDAReturnError,
                      "Can not unclaim disk. It's claimed by someone else.");
            return kDAReturnError;
        }
    }
    DAReturn r = Ask(kDAOpClaim, [&](void* context) {
        DADiskClaim(disk, kDADiskClaimOptionDefault, nullptr, nullptr, BioDACallback, context);
    });
    _BIOTrace("For disk %s result 0x%x (%s).", name, unsigned(r), r ? "fail" : "success");
    return r;
}

DAReturn BioDADiskUnclaim(DADiskRef disk) {
    const char* name = BsdName(disk);
    _BIOTrace("Unclaim disk %s...", name);
    // DADiskUnclaim reports no result, so the claim is looked at again after a pause, in up to
    // five rounds. For a disk that is not claimed nothing is sent and the answer is 0.
    for (int i = 0; i < 5; ++i) {
        if (DADiskIsClaimed(disk)) {
            DADiskUnclaim(disk);
            clock::SleepFor(500 * 1000);
        }
    }
    if (DADiskIsClaimed(disk)) {
        _BIOTrace("could not unclaim disk %s", name);
        return kDAReturnError;
    }
    _BIOTrace("success %s", name);
    return 0;
}

DADissenterRef BioDAMountApprovalCallback(DADiskRef disk, void* context) {
    (void)context;
    CFDictionaryRef d = DADiskCopyDescription(disk);
    if (!d) {
        return nullptr;
    }
    std::string content = Text(CFDictionaryGetValue(d, kDADiskDescriptionMediaContentKey));
    CFRelease(d);
    // A dissenter refuses the mount and null allows it. The partition type is compared without
    // regard to case, and a disk that has no description is let through.
    if (strcasecmp(content.c_str(), kEfiContent) == 0 ||
        strcasecmp(content.c_str(), kAppleBootContent) == 0) {
        return DADissenterCreate(nullptr, kDAReturnExclusiveAccess, nullptr);
    }
    return nullptr;
}

bool IsWholeDeviceSIPed(DADiskRef disk) {
    DADiskRef whole = disk ? DADiskCopyWholeDisk(disk) : nullptr;
    // Protection is recorded per whole disk, so a slice such as disk0s2 is judged by disk0. The
    // name is used before the release because it belongs to `whole`. A disk without a known whole
    // disk counts as not protected.
    bool protectedDisk = whole && BIO_IsSipProtectedDrive(DADiskGetBSDName(whole));
    if (whole) {
        CFRelease(whole);
    }
    return protectedDisk;
}

// --- Partition locks ---------------------------------------------------------------

bool LockForWrite_CheckOpenDevice(DADiskRef disk, const char* path) {
    int32_t major = 0, minor = 0, patch = 0;
    BIO_GetOsVersion(&major, &minor, &patch);
    // The test open is left out from 10.15 on while file system protection is in force: 10.14
    // fails the version test, 10.15 and 11.0 pass it.
    if ((major > 10 || (major == 10 && minor >= 15)) && csr_check_fs_restricted()) {
        _BIOTrace("Open to lock \"%s\" is skipped", path);
        return true;
    }
    const char* name = BsdName(disk);
    CFDictionaryRef d = DADiskCopyDescription(disk);
    if (!d) {
        _BIOTrace("Could not create description for disk %s", name);
        return false;
    }
    CFTypeRef leaf = CFDictionaryGetValue(d, kDADiskDescriptionMediaLeafKey);
    CFTypeRef whole = CFDictionaryGetValue(d, kDADiskDescriptionMediaWholeKey);
    bool isLeaf = leaf == kCFBooleanTrue, isWhole = whole == kCFBooleanTrue;
    CFRelease(d);
    if (!leaf || CFGetTypeID(leaf) != CFBooleanGetTypeID()) {
        _BIOTrace("Could not get leaf flag for disk %s", name);
        return false;
    }
    if (!whole || CFGetTypeID(whole) != CFBooleanGetTypeID()) {
        _BIOTrace("Could not get whole flag for disk %s", name);
        return false;
    }
    // Only a slice that holds no further media, on a disk that is not protected, is opened; whole
    // disks and containers pass without the test.
    if (isLeaf && !isWhole && !IsWholeDeviceSIPed(disk)) {
        std::string device = std::string("/dev/disk") + (path + 9);
        // Without O_NONBLOCK an open held elsewhere would hang the lock.
        int fd = plat::open(device.c_str(), O_RDWR | plat::O_EXLOCK | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            _BIOTrace("Could not open partition raw device for locking purpose");
            return false;
        }
        // The descriptor is closed again at once: the open only proves that nobody else holds the
        // device, and what lasts until Unlock is the DiskArbitration claim.
        if (plat::close(fd) != 0) {
            _BIOTrace("Could not close partition raw device handle");
            return false;
        }
        return true;
    }
    _BIOTrace("Open to lock \"%s\" is not required", path);
    return true;
}

CFDictionaryRef BIO_CheckAlreadyLocked(const char* path) {
    return FindRecord(path, nullptr);
}

void BIO_PrintLockedSet() {
    if (!LockedDisks || CFArrayGetCount(LockedDisks) == 0) {
        return;
    }
    std::string names;
    for (CFIndex i = 0; i < CFArrayGetCount(LockedDisks); ++i) {
        auto rec = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(LockedDisks, i));
        std::string n = Text(CFDictionaryGetValue(rec, kOrvLockDevNameKey));
        // One record without a readable name replaces the whole list by "---" in the trace.
        if (n.empty()) {
            names = "---";
            break;
        }
        names += (i ? ", " : "") + n;
    }
    _BIOTrace("Locked Set: { %s }", names.c_str());
}

// Unmounts, claims, tests the device and then records the lock; a failure takes back what this
// call did. Returns 0 or kBioErrRestartNeeded, with the reason only in the trace, and leaves
// *handle alone on failure.
uint32_t LockForWrite(const char* path, uint32_t force, CFDictionaryRef* handle) {
    const BioLookupsChange change;
    _BIOTrace("LockForWrite:entry arg0=%s arg1=%u", path ? path : "", force);
    if (!path || !handle) {
        _BIOTrace("LockForWrite:return %s lock failed (%s)", path ? path : "", "bad argument");
        return kBioErrRestartNeeded;
    }
    // Locks are not counted: locking the same path twice gives the same handle, and a single
    // Unlock ends the lock for both holders.
    if (CFDictionaryRef existing = BIO_CheckAlreadyLocked(path)) {
        _BIOTrace("LockForWrite:return Already locked partition \"%s\"", path);
        *handle = existing;
        return 0;
    }
    if (!DASession || !LockedDisks) {
        _BIOTrace("LockForWrite:return %s lock failed (%s)", path, "no session");
        return kBioErrRestartNeeded;
    }
    // From here on nothing returns early: failures are noted in `failure`, so that the undo, the
    // release and Unschedule below are reached on each path.
    Schedule();
    const char* failure = nullptr;
    bool unmounted = false, claimed = false;
    DADiskRef disk = nullptr;
    struct ::stat st;
    if (plat::stat(path, &st) == 0) {
        if (std::strncmp(path, "/dev/disk", 9) != 0) {
            failure = "wrong device name";
        } else if (BIO_IsSystemFreezed()) {
            failure = "can't unmount while system freezed";
        } else if (!(disk = DADiskCreateFromBSDName(nullptr, DASession, path))) {
            failure = "invalid bsd device name";
        } else {
            DAReturn r = kDAReturnError;
            // A volume in use may become free shortly, so there are five tries with three seconds
            // between them, up to twelve seconds of pauses. A volume that was not mounted is as
            // good as one that was unmounted.
            for (int attempt = 0; attempt < 5; ++attempt) {
                r = Unmount(disk, force ? kDADiskUnmountOptionForce : kDADiskUnmountOptionDefault,
                            "partition");
                if (r == 0 || r == kDAReturnNotMounted) {
                    break;
                }
                if (attempt < 4) {
                    clock::SleepFor(3 * clock::kSecond);
                }
            }
            if (r != 0 && r != kDAReturnNotMounted) {
                failure = "partition unmount failed";
            } else {
                // Stays false when the volume was not mounted to begin with, so neither the undo
                // below nor a later Unlock mounts something the user had left unmounted.
                unmounted = r == 0;
                if (BioDADiskClaim(disk) != 0) {
                    failure = "partition claim failed";
                } else {
                    claimed = true;
                    if (!LockForWrite_CheckOpenDevice(disk, path)) {
                        failure = "Could not open raw device";
                    }
                }
            }
        }
    }
    if (!failure) {
        // The record is made last, so when memory runs out here the claim and the unmount are
        // undone like after any other failure.
        CFStringRef name = CFStringCreateWithCString(nullptr, path, kCFStringEncodingUTF8);
        const void* keys[] = {kOrvLockDevNameKey, kOrvLockUnmountedKey};
        const void* values[] = {name, unmounted ? kCFBooleanTrue : kCFBooleanFalse};
        CFDictionaryRef rec =
            name ? CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks)
                 : nullptr;
        if (name) {
            CFRelease(name);
        }
        if (rec) {
            // The handle is the address of the record, borrowed from the array; it stays good
            // until Unlock removes the record.
            CFArrayAppendValue(LockedDisks, rec);
            CFRelease(rec);  // the list holds it
            *handle = rec;
        } else {
            failure = "no memory";
        }
    }
    // Undone in reverse order, the claim first and then the mount, as Unlock does it.
    if (failure && disk) {
        if (claimed) {
            BioDADiskUnclaim(disk);
        }
        if (unmounted) {
            Mount(disk, kDADiskMountOptionDefault, "partition");
        }
    }
    if (disk) {
        CFRelease(disk);
    }
    Unschedule();
    if (failure) {
        _BIOTrace("LockForWrite:return %s lock failed (%s)", path, failure);
        return kBioErrRestartNeeded;
    }
    _BIOTrace("LockForWrite:return %s locked successfuly", path);
    return 0;
}

// Takes the very same lock as for writing: a reader also gets the volume unmounted and the
// partition claimed.
uint32_t LockForRead(const char* path, uint32_t force, CFDictionaryRef* handle) {
    _BIOTrace("LockForRead %s", path ? path : "");
    return LockForWrite(path, force, handle);
}

// Ends one lock by its handle. Errors from DiskArbitration are traced and do not stop it, so a
// handle found in LockedDisks is gone afterwards in every case but a record that is no dictionary.
void Unlock(CFDictionaryRef handle) {
    const BioLookupsChange change;
    if (!handle) {
        _BIOTrace("Invalid lock handle");
        return;
    }
    // Looked up by address before anything of it is read: a stale handle is
    // never dereferenced.
    CFIndex index = -1;
    for (CFIndex i = 0; LockedDisks && i < CFArrayGetCount(LockedDisks); ++i) {
        if (CFArrayGetValueAtIndex(LockedDisks, i) == handle) {
            index = i;
        }
    }
    if (index < 0) {
        _BIOTrace("Invalid lock handle (lock info).");
        return;
    }
    if (CFGetTypeID(handle) != CFDictionaryGetTypeID()) {
        _BIOTrace("Invalid lock handle");
        return;
    }
    CFTypeRef nameValue = CFDictionaryGetValue(handle, kOrvLockDevNameKey);
    // Copied out of the record, because the last trace still needs the name after the record has
    // been removed.
    std::string name = Text(nameValue);
    if (!nameValue) {
        _BIOTrace("Invalid lock handle (dev name).");
    } else if (name.empty()) {
        _BIOTrace("Could not get device name\n.");
    } else if (DADiskRef disk = DASession
                                    ? DADiskCreateFromBSDName(nullptr, DASession, name.c_str())
                                    : nullptr) {
        Schedule();
        if (BioDADiskUnclaim(disk) != 0) {
            _BIOTrace("Unclaim error ignored.");
        }
        // Mounted again only if the lock itself had unmounted the volume.
        if (CFDictionaryGetValue(handle, kOrvLockUnmountedKey) == kCFBooleanTrue &&
            Mount(disk, kDADiskMountOptionDefault, "partition") != 0) {
            _BIOTrace("Mount error ignored.");
        }
        Unschedule();
        CFRelease(disk);
    } else {
        _BIOTrace("Device \"%s\" not found.", name.c_str());
    }
    // `index` was found before the DiskArbitration calls above, so nothing may change LockedDisks
    // while they run. The handle must not be used after this.
    CFArrayRemoveValueAtIndex(LockedDisks, index);
    _BIOTrace("%s unlocked", name.c_str());
}

// --- Whole disks -------------------------------------------------------------------

uint32_t LockFullDisk(const dprms_* drive, uint32_t partitionFlag, uint32_t unmount) {
    const BioLookupsChange change;
    // The subtraction is unsigned: a drive number one below BaseDrv gives 0xFFFFFFFF, and a null
    // drive gives kMaxDisks, so the single range test below turns both away.
    const uint32_t n = drive ? uint32_t(drive->driveNumber) - BaseDrv : kMaxDisks;
    _BIOTrace("Lock whole disk %u...", n);
    // The code goes to the trace only. The caller gets 0 for failure and 1 for success, the
    // reverse of LockForWrite.
    auto fail = [](uint32_t code) {
        _BIOTrace("Finished. Result: 0x%X (%s).", code, "fail");
        return 0u;
    };
    if (n >= kMaxDisks || !DrivesInfo[n]) {
        _BIOError(__func__, __LINE__, int(api::kEngBadParam), "invalid disk number");
        return fail(api::kEngBadParam);
    }
    if (!DASession) {
        _BIOError(__func__, __LINE__, int(kBioErrInternal), "no session");
        return fail(kBioErrInternal);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/dev/disk%u", n);
    Schedule();
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, DASession, path);
    uint32_t result = 0;
    std::vector<MountedVolume> before, after;
    if (!disk) {
        // Unclaimed, a disk is no safer for being unknown.
        _BIOTrace("Disk %s is unknown to Disk Arbitration: not locked.", path);
        result = kDAReturnNotFound;
    } else if (unmount) {
        // Noted before the unmount, so that a lock that fails later can put back the volumes it
        // took down.
        before = MountedVolumes(n);
        if (BIO_IsSystemFreezed()) {
            _BIOTrace("System is freezed: no dismount!");
        } else {
            DADiskOptions options = kDADiskUnmountOptionWhole;
            if (partitionFlag) {
                options |= kDADiskUnmountOptionForce;
            }
            // The result is not trusted either way: the volumes that are still mounted afterwards
            // decide whether the lock goes on.
            if (Unmount(disk, options, partitionFlag ? "partition" : "disk") != 0) {
                _BIOTrace("Error ignored.");
            }
        }
        // Only the running system's volume may stay: it is changed through
        // macOS itself, never behind its back.
        after = MountedVolumes(n);
        // A disk with only "/" left mounted can be locked. A second volume on it, say at
        // "/Volumes/Data", makes the lock fail as busy, also when the unmount was skipped because
        // of a freeze.
        for (auto& v : after) {
            if (v.path != "/") {
                _BIOTrace("Volume %s is still mounted on \"%s\": disk %u is not locked.",
                          v.bsd.c_str(), v.path.c_str(), n);
                result = kDAReturnBusy;
            }
        }
    }
    // `result` is already set when `disk` is null, so the claim is not tried without a disk.
    if (!result && BioDADiskClaim(disk) != 0) {
        result = kDAReturnExclusiveAccess;
    }
    // Needed only if this call may have unmounted something. The mounted set is read again, so
    // just the missing volumes are mounted.
    if (result && unmount && !BIO_IsSystemFreezed()) {
        MountBack(before, MountedVolumes(n));
    }
    if (disk) {
        CFRelease(disk);
    }
    Unschedule();
    if (result) {
        return fail(result);
    }
    // UnlockFullDisk acts only on a disk that has this flag, so it is set after the claim has
    // succeeded and not before.
    DrivesInfo[n]->claimed = 1;
    _BIOTrace("Finished. Result: 0x%X (%s).", 0u, "success");
    return 1;
}

// Ends a whole-disk lock in a fixed order: reopen the device while still claimed, wait for the new
// slices, end the claim, then mount. Mounting any earlier could work from the old partition table.
void UnlockFullDisk(const dprms_* drive, uint32_t mountBack) {
    const BioLookupsChange change;
    const uint32_t n = drive ? uint32_t(drive->driveNumber) - BaseDrv : kMaxDisks;
    _BIOTrace("Unlock whole disk %u...", n);
    if (n >= kMaxDisks || !DrivesInfo[n]) {
        _BIOTrace("Error: disk number is invalid.");
        return;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/dev/disk%u", n);
    BioDrive* record = DrivesInfo[n];
    if (!record->claimed) {
        _BIOTrace("Error: disk \"%s\" is unlocked already.", path);
        return;
    }
    if (DASession) {
        Schedule();
    }
    DADiskRef disk = DASession ? DADiskCreateFromBSDName(nullptr, DASession, path) : nullptr;
    // Cleared before the steps that can fail, so a second call for the same disk returns early
    // whatever comes of this one.
    record->claimed = 0;
    _BIOTrace("DiskReopenForced: driveNumber=%d mode=%d flag=%d", int(n), 1, mountBack ? 2 : 1);
    // The disk is opened and closed once so that macOS reads its new table.
    bool reopened = false;
    // A device left open is closed first. Its record is deleted only after a successful close;
    // otherwise it stays in place, and the reopen below is skipped because the slot is not empty.
    if (BioOpenDevice* d = record->device) {
        if (d->close(d->descriptor) != 0) {
            _BIOTrace("close disk device");
        } else {
            delete d;
            record->device = nullptr;
        }
    }
    if (record->device == nullptr && DiskReopen(record, 1, mountBack ? 2 : 1) == 0) {
        reopened = true;
        BioOpenDevice* d = record->device;
        if (d->close(d->descriptor) != 0) {
            _BIOTrace("close disk device");
        } else {
            delete d;
            record->device = nullptr;
        }
    }
    if (!reopened) {
        _BIOTrace("Warning: cant reopen disk %d", int(n));
    }
    // DiskArbitration reads the new table after the close: its slices are
    // waited for (at most a second) before the claim ends and they mount.
    const clock::Nanos settled = clock::Now() + clock::kSecond;
    // Looks every 10 milliseconds. Without a session nobody can be asked, and the loop waits out
    // the whole second.
    while (!(DASession && ArbitrationKnowsDisk(n)) && clock::Now() < settled) {
        clock::SleepFor(10 * clock::kMillisecond);
    }
    // The claim ends even when the reopen failed: it would else outlive the
    // operation and keep every other program off the disk.
    if (disk && BioDADiskUnclaim(disk) != 0) {
        _BIOTrace("Error ignored.");
    }
    // Mounting needs a successful reopen, since without one macOS may not have read the new table;
    // during a freeze nothing is mounted.
    if (reopened && mountBack && disk && !BIO_IsSystemFreezed()) {
        // Registered just around the mount of the whole disk, so that EFI and Apple boot
        // partitions are left unmounted. Unregistering with the same function pointer keeps later
        // mounts in this session from being refused.
        DARegisterDiskMountApprovalCallback(DASession, nullptr, BioDAMountApprovalCallback,
                                            nullptr);
        if (Mount(disk, kDADiskMountOptionWhole, "disk") != 0) {
            _BIOTrace("Error ignored.");
        }
        DAUnregisterApprovalCallback(DASession,
                                     reinterpret_cast<void*>(&BioDAMountApprovalCallback), nullptr);
    }
    if (disk) {
        CFRelease(disk);
    }
    if (DASession) {
        Unschedule();
    }
    _BIOTrace("Finished.");
}

// --- Mount, unmount and rename by path or handle -------------------------------------

uint32_t UmountLinuxPartition(const char* mountDirectory, const uint32_t* flags) {
    const BioLookupsChange change;
    // `flags` only appears in this trace; the unmount below is forced whatever it holds.
    _BIOTrace("UmountLinuxPartition \"%s\" 0x%X", mountDirectory ? mountDirectory : "",
              flags ? *flags : 0u);
    if (!mountDirectory) {
        _BIOTrace("Invalid parameter \"mountdir\"");
        return api::kEngBadParam;
    }
    if (BIO_IsSystemFreezed()) {
        _BIOTrace("Can not umount while system is frozen.");
        return kBioErrCannotUnmount;
    }
    // The root volume is never unmounted: the call reports success and does nothing.
    if (std::strcmp(mountDirectory, "/") == 0) {
        _BIOTrace("Finished. OK.");
        return 0;
    }
    struct plat::statfs sfs;
    if (plat::statfs(mountDirectory, &sfs) != 0) {
        _BIOTrace("GetDiskByMountPath path: \"%s\" => disk not found", mountDirectory);
        _BIOTrace("Finished. FAIL.");
        return kBioErrCannotUnmount;
    }
    // A folder that is no mount point names the volume that holds it: that
    // volume is not the one to force off.
    std::string dir = mountDirectory;
    // statfs reports mount points without a trailing slash, so "/Volumes/Data/" has to become
    // "/Volumes/Data" to match. The size test keeps a path of slashes from becoming empty.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    // For "/Volumes/Data/docs" statfs names "/Volumes/Data": the texts differ, and the call
    // returns 0 with the volume still mounted.
    if (dir != sfs.f_mntonname) {
        _BIOTrace("\"%s\" is not a mount point.", mountDirectory);
        _BIOTrace("Finished. OK.");
        return 0;
    }
    DADiskRef disk =
        DASession ? DADiskCreateFromBSDName(nullptr, DASession, sfs.f_mntfromname) : nullptr;
    if (!disk) {
        _BIOTrace("GetDiskByMountPath path: \"%s\" => disk not found", mountDirectory);
        _BIOTrace("Finished. FAIL.");
        return kBioErrCannotUnmount;
    }
    Schedule();
    DAReturn r = Unmount(disk, kDADiskUnmountOptionForce, "partition");
    Unschedule();
    CFRelease(disk);
    _BIOTrace(r == 0 ? "Finished. OK." : "Finished. FAIL.");
    return r == 0 ? 0 : kBioErrCannotUnmount;
}

// The further arguments are accepted and not read: the partition is mounted with default options
// at a place macOS chooses.
uint32_t MountLinuxPartition(uint16_t systemDrive, ...) {
    const BioLookupsChange change;
    _BIOTrace("MountLinuxPartition: 0x%X", unsigned(systemDrive));
    if (BIO_IsSystemFreezed()) {
        _BIOTrace("Can not mount while system is frozen.");
        return kBioErrCannotMount;
    }
    char device[128];
    PartName(systemDrive, 0, device, sizeof device);
    DADiskRef disk =
        device[0] && DASession ? DADiskCreateFromBSDName(nullptr, DASession, device) : nullptr;
    // Stands when there is no device name, no session or no disk, so each of these ends as
    // kBioErrCannotMount.
    DAReturn r = kDAReturnNotFound;
    if (disk) {
        Schedule();
        r = Mount(disk, kDADiskMountOptionDefault, "partition");
        Unschedule();
        CFRelease(disk);
    }
    _BIOTrace(r == 0 ? "Finished. OK." : "Finished. FAIL.");
    return r == 0 ? 0 : kBioErrCannotMount;
}

uint32_t SetLabel(uint16_t systemDrive, const char* label) {
    const BioLookupsChange change;
    _BIOTrace("SetLabel:entry SysDrv: 0x%X LabeL: \"%s\"", unsigned(systemDrive),
              label ? label : "");
    if (BIO_IsSystemFreezed()) {
        _BIOTrace("Can not proceed while system is frozen.");
        _BIOTrace("SetLabel:return arg0 = %d", int(kBioErrInternal));
        return kBioErrInternal;
    }
    // Only a rename that was actually requested changes this; without a session, a label or a disk
    // it stays 0. What comes back is the DiskArbitration status itself, not an engine code as from
    // the mount and unmount calls.
    int32_t result = 0;
    if (DASession && label) {
        Schedule();
        char device[128];
        PartName(systemDrive, 0, device, sizeof device);
        DADiskRef disk = device[0] ? DADiskCreateFromBSDName(nullptr, DASession, device) : nullptr;
        if (disk) {
            CFStringRef name = CFStringCreateWithCString(nullptr, label, kCFStringEncodingUTF8);
            result = Ask(kDAOpRename, [&](void* context) {
                DADiskRename(disk, name, kDADiskRenameOptionDefault, BioDACallback, context);
            });
            if (name) {
                CFRelease(name);
            }
            CFRelease(disk);
        }
        Unschedule();
    }
    _BIOTrace("SetLabel:return arg0 = %d", result);
    return uint32_t(result);
}

void PartMount(uint16_t systemDrive, uint32_t, char* out, size_t length) {
    // Without a session `out` is left as the caller passed it.
    if (out == nullptr || length == 0 || !DASession) {
        return;
    }
    // The lambda works out the text for BioKeptText. It writes nothing into `buffer` when the
    // partition has no device name, no disk or no mount point.
    BioKeptText(BioLookup::kPartMount, systemDrive, out, length, [&](char* buffer, size_t size) {
        char device[128];
        PartName(systemDrive, 0, device, sizeof device);
        DADiskRef disk = device[0] ? DADiskCreateFromBSDName(nullptr, DASession, device) : nullptr;
        if (!disk) {
            return;
        }
        if (CFDictionaryRef desc = DADiskCopyDescription(disk)) {
            const std::string path = VolumePath(desc);
            if (!path.empty()) {
                std::snprintf(buffer, size, "%s", path.c_str());
            }
            CFRelease(desc);
        }
        CFRelease(disk);
    });
}

// The drive record the disk was opened with is the one claimed.
int BIO_ModelLayer::LockFullDisk(uint32_t diskNumber, int unmount) {
    // LockFullDisk reads nothing but the drive number, so a record with only that field filled is
    // enough.
    dprms_ drive{};
    drive.driveNumber = uint8_t(BaseDrv + diskNumber);
    // The range test must use diskNumber itself: the cast to a byte above would turn 256 into the
    // number of disk 0. With a partition flag of 0 the unmount is not forced, so a busy volume
    // makes the lock fail.
    return diskNumber < kMaxDisks && ::LockFullDisk(&drive, 0, unmount ? 1 : 0) != 0 ? 1 : 0;
}

void BIO_ModelLayer::UnlockFullDisk(uint32_t diskNumber, int mountBack) {
    dprms_ drive{};
    drive.driveNumber = uint8_t(BaseDrv + diskNumber);
    // Tested here for the same reason as in LockFullDisk: the cast to a byte could name another
    // disk.
    if (diskNumber < kMaxDisks) {
        ::UnlockFullDisk(&drive, mountBack ? 1 : 0);
    }
}

uint8_t BIO_ModelLayer::SetBreakEnable(uint8_t value) {
    return SetBrkEnableValue(value);
}

uint32_t BIO_ModelLayer::OsDrive() {
    return GetOSDrv();
}

// The :: picks the free function. In the methods that share a name with one, leaving it out would
// make the method call itself.
void BIO_ModelLayer::DriveName(uint32_t diskNumber, char* buffer, size_t size) {
    ::DriveName(diskNumber, buffer, size);
}

uint32_t BIO_ModelLayer::SysRead(uint16_t device, uint64_t start, uint32_t count,
                                 uint32_t sectorSize, void* buffer) {
    return SysRw(0, device, 0, 0, start, count, sectorSize, buffer);
}

uint32_t BIO_ModelLayer::LockForWrite(const char* device, int force, void** handle) {
    // Starts as null, so *handle becomes null when the lock fails. `handle` itself must point to
    // storage, as it is written on success and failure alike.
    plat::CFDictionaryRef lock = nullptr;
    const uint32_t r = ::LockForWrite(device, force ? 1 : 0, &lock);
    *handle = const_cast<void*>(static_cast<const void*>(lock));
    return r;
}

// Takes only a handle from LockForWrite above; the free Unlock looks it up by address, so null or
// an unknown one is traced and ignored.
void BIO_ModelLayer::Unlock(void* handle) {
    ::Unlock(static_cast<plat::CFDictionaryRef>(handle));
}

int BIO_ModelLayer::IsFsMountable(uint32_t code) {
    return IsFSMountable(code) ? 1 : 0;
}

uint32_t BIO_ModelLayer::Dismount(const char* mountPath) {
    return UmountLinuxPartition(mountPath, nullptr);
}

void BIO_ModelLayer::PartName(uint16_t device, uint32_t unused, char* out, size_t length) {
    ::PartName(device, unused, out, length);
}

void BIO_ModelLayer::PartMount(uint16_t device, uint32_t unused, char* out, size_t length) {
    ::PartMount(device, unused, out, length);
}

uint32_t BIO_ModelLayer::SetLabel(uint16_t device, const char* label) {
    return ::SetLabel(device, label);
}

// The system mounts where it chooses; the model keeps the place it reports
// afterwards.
uint32_t BIO_ModelLayer::Mount(uint16_t device, const uint8_t*, uint32_t, uint32_t, const char*,
                               uint32_t, uint32_t) {
    return MountLinuxPartition(device);
}

uint32_t BIO_ModelLayer::SysDrive(uint32_t disk, uint64_t firstSector) {
    return LGetSysD(disk, firstSector);
}

uint32_t BIO_ModelLayer::CheckHfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                                  void* context) {
    return BIO_CheckHFS(device, percent, message, context);
}

uint32_t BIO_ModelLayer::CheckApfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                                   void* context) {
    return BIO_CheckAPFS(device, percent, message, context);
}

// Progress comes only when both `percent` and `context` are given; with either one null,
// BIO_ResizeHFS works on the calling thread and reports nothing until it returns.
uint32_t BIO_ModelLayer::ResizeHfs(const char* mountPath, uint64_t bytes, LayerPercentFn percent,
                                   void* context) {
    return BIO_ResizeHFS(mountPath, bytes, percent, context);
}

uint32_t BIO_ModelLayer::ResizeCoreStorage(const char* lv, const char* pv, uint32_t diskNumber,
                                           uint64_t bytes, LayerPercentFn percent,
                                           LayerMessageFn message, void* context) {
    return BIO_CoreStorage_Resize(lv, pv, diskNumber, bytes, percent, message, context);
}

uint32_t BIO_ModelLayer::ResizeApfs(const char* store, uint64_t bytes, uint64_t* resultBytes,
                                    LayerPercentFn percent, LayerMessageFn message, void* context) {
    return BIO_APFS_ResizePhysicalStoreDm(store, bytes, resultBytes, percent, message, context);
}

// CoreStorage groups and volumes as DiskManagement and the IORegistry tell
// them.
uint32_t BIO_ModelLayer::Kind(const char* device) {
    return BIO_CoreStorageCheckoutPartition(device);
}

const char* BIO_ModelLayer::GroupName(const char* device, char* out, size_t size) {
    return BIO_CoreStorageGetGroupName(device, out, size);
}

const char* BIO_ModelLayer::GroupUuid(const char* device, char* out, size_t size) {
    return BIO_CoreStorageGetGroupUuid(device, out, size);
}

const char* BIO_ModelLayer::VolumeName(const char* device, char* out, size_t size) {
    return BIO_CoreStorageGetVolumeName(device, out, size);
}

const char* BIO_ModelLayer::VolumeUuid(const char* device, char* out, size_t size) {
    return BIO_CoreStorageGetVolumeUuid(device, out, size);
}

int32_t BIO_ModelLayer::Minimum(const char* lv, const char* pv, uint64_t* minimum) {
    return BIO_CoreStorage_QueryShrinkPv(lv, pv, minimum);
}

BIO_ModelLayer& BIO_ModelLayer::Get() {
    // Built at the first call, which C++ makes safe between threads; every caller shares this one
    // object.
    static BIO_ModelLayer layer;
    return layer;
}
