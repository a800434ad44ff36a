/*
 * Looks APFS media up in the IORegistry, works out how far a physical store may shrink, and
 * resizes its container through DiskManagement. A store description is built by classifying the
 * device first and then asking for its minimum sizes, which combine DiskManagement's limits with
 * figures from the APFS framework. A resize closes the engine's disks, deletes the local snapshots
 * of mounted volumes, starts the operation and waits in a DMDelegate for its end. What the
 * platform offers is looked up once and kept in globals until BIO_ForgetDiskManagementFacts
 * empties them. Measuring and resizing both refuse while the system volume is frozen.
 */
#include "dmapfs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bio.h"
#include "dm_delegate.h"
#include "runtime/log_api.h"
#include "runtime/runtime.h"
#include "simmac/machine_root.h"
#include "sysvol/sysvol.h"
#include "tools/tools.h"
#include "volumes/fsys.h"

using namespace plat;

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr int32_t kDMErrResizeBusy = -69606;
constexpr char kTimeMachinePrefix[] = "com.apple.TimeMachine.";
constexpr char kApfsFramework[] = "/System/Library/PrivateFrameworks/APFS.framework/APFS";

using SpaceInfoFn = int (*)(const char* container, CFDictionaryRef* info);

// -1 not asked yet, 0 no, 1 yes.
int g_resizeAvailable = -1;
bool g_spaceInfoLooked = false;
SpaceInfoFn g_spaceInfo = nullptr;

// A failed lookup is remembered just like a good one, so the error is logged once and later calls
// return null straight away, until the facts are forgotten. Callers must test the result before
// calling it.
SpaceInfoFn SpaceInfoFunction() {
    if (!g_spaceInfoLooked) {
        g_spaceInfoLooked = true;
        // RTLD_NODELETE keeps the framework mapped, so the function pointer taken from it stays
        // good although the handle is stored nowhere.
        void* lib = plat::dlopen(kApfsFramework, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        g_spaceInfo = lib ? reinterpret_cast<SpaceInfoFn>(plat::dlsym(lib, "APFSExtendedSpaceInfo"))
                          : nullptr;
        if (!g_spaceInfo) {
            _BIOError(__func__, __LINE__, int(api::kEngNotImplemented),
                      "APFSExtendedSpaceInfo is not available.");
        }
    }
    return g_spaceInfo;
}

// Null and objects of another type give an empty string, which lets callers pass registry
// properties and borrowed dictionary values unchecked. The reference remains the caller's to
// release; the C string made on the way is freed here, and free accepts null when the conversion
// failed.
std::string Text(CFTypeRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return "";
    }
    char* c = BioCreateCStringFromCFString(static_cast<CFStringRef>(s));
    std::string out = c ? c : "";
    std::free(c);
    return out;
}

// Reads one figure from a dictionary as an unsigned number. A null dictionary, an absent key, a
// value of another type and a negative number all read as 0, so a missing figure adds nothing to
// the sums built from it and a stored -1 cannot turn into a huge size.
uint64_t Number(CFDictionaryRef d, const char* key) {
    if (!d) {
        return 0;
    }
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(d, k));
    CFRelease(k);
    int64_t v = 0;
    if (n && CFGetTypeID(n) == CFNumberGetTypeID()) {
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
    }
    return v < 0 ? 0 : uint64_t(v);
}

std::string DMText(int32_t code) {
    char buffer[256];
    // The text may lie in the local buffer, so it is turned into a std::string before the buffer
    // goes.
    return _DMUnlocalizedTechnicalErrorString(code, buffer, sizeof buffer);
}

// Whether any mounted volume of the container has local snapshots; with
// `remove` they are deleted as they are found.
bool ContainerSnapshots(DMManager* manager, DMAPFS* apfs, DADiskRef container, bool remove) {
    CFArrayRef volumes = nullptr;
    bool found = false;
    // A container whose volumes cannot be listed counts as one without snapshots; callers see no
    // error from here.
    if (apfs->volumesForContainer(container, &volumes) != 0 || !volumes) {
        return false;
    }
    for (CFIndex i = 0; i < CFArrayGetCount(volumes); ++i) {
        auto volume = static_cast<DADiskRef>(CFArrayGetValueAtIndex(volumes, i));
        DMErr err = 0;
        // The mount point is a copy and is released before the error is looked at, so skipping a
        // volume leaks nothing. Snapshots are listed by path, which is why a volume that is not
        // mounted is passed over.
        CFStringRef point = manager->copyMountPointForDisk(volume, &err);
        std::string mount = Text(point);
        if (point) {
            CFRelease(point);
        }
        if (err != 0 || mount.empty()) {
            continue;
        }
        if (remove) {
            _BIOTrace("Find local snapshots for volume \"%s\"", mount.c_str());
        }
        LocalSnapshotList* list = ListLocalSnapshots(mount.c_str());
        if (list) {
            // Set as soon as a list exists, whatever becomes of the deletion: the resize reads it
            // to decide whether a busy answer deserves a second try.
            found = true;
            if (remove) {
                _BIOTrace("Found local snapshots for volume \"%s\". Try to delete them.",
                          mount.c_str());
                DeleteLocalSnapshots(list);
            }
            FreeLocalSnapshotsList(list);
            if (!remove) {
                break;  // one is enough to know
            }
        }
    }
    CFRelease(volumes);
    return found;
}

// Logs a DiskManagement failure with its technical text under the caller's name and gives the
// engine's code for it, so that callers can log and convert in one step.
uint32_t Mapped(const char* what, int32_t code) {
    _BIOError(what, __LINE__, code, "%s", DMText(code).c_str());
    return MapMacOsToStubError(code);
}

}  // namespace

void BIO_ForgetDiskManagementFacts() {
    g_resizeAvailable = -1;
    g_spaceInfoLooked = false;
    g_spaceInfo = nullptr;
}

// The class is looked for before its methods, and a class that lacks either method counts as no
// resize at all. The answer is kept as 0 or 1, so the runtime is questioned and the trace written
// once, until the facts are forgotten.
bool BIO_APFS_ResizeAvailable() {
    if (g_resizeAvailable < 0) {
        bool yes = objc::ClassExists("DMAPFS") &&
                   objc::InstancesRespondToSelector(
                       "DMAPFS", "resizeContainer:newSize:newMapEntries:options:") &&
                   objc::InstancesRespondToSelector("DMAPFS", "capacityFreeForContainer:free:");
        g_resizeAvailable = yes ? 1 : 0;
        _BIOTrace("DiskManagement APFS resize is %savailable in your system.", yes ? "" : "not ");
    }
    return g_resizeAvailable == 1;
}

// --- IORegistry --------------------------------------------------------------------

uint32_t BIO_APFS_CheckMedia(const char* device, uint32_t* kind) {
    // Cleared before the device is looked at, so a failed lookup leaves kApfsNone behind and not
    // an older answer.
    if (kind) {
        *kind = kApfsNone;
    }
    io_registry_entry_t entry = 0;
    io_iterator_t it = 0;
    if (!device || !kind || _IORegistryFindEntry(device, &entry, &it) != kIOReturnSuccess) {
        return api::kEngBadParam;
    }
    // The lookup hands back an iterator beside the entry. Only the entry is used, so the iterator
    // is released at once, ahead of the early return below.
    IOObjectRelease(it);
    io_name_t cls = {};
    kern_return_t r = IOObjectGetClass(entry, cls);
    if (r != kIOReturnSuccess) {
        IOObjectRelease(entry);
        return uint32_t(r);
    }
    // The medium's own class is asked first and its children after that: a volume is known by what
    // it is, a store or a container by what hangs below it. An existing medium that matches none
    // of these ends with kApfsNone and code 0, so callers must look at the kind as well as at the
    // code.
    if (std::strcmp(cls, "AppleAPFSVolume") == 0) {
        *kind = kApfsVolume;
    } else if (io_registry_entry_t c =
                   _IORegistryChildClassWithName(entry, "AppleAPFSContainerScheme")) {
        *kind = kApfsPhysicalStore;
        IOObjectRelease(c);
    } else if (io_registry_entry_t c2 =
                   _IORegistryChildClassWithName(entry, "AppleAPFSContainer")) {
        *kind = kApfsContainer;
        IOObjectRelease(c2);
    }
    IOObjectRelease(entry);
    return 0;
}

// Goes from the store's medium to its AppleAPFSContainerScheme child and on to the AppleAPFSMedia
// child of that. The entries passed on the way are released here, while the last one is the
// caller's to release.
io_registry_entry_t CreateApfsContainerIoObjectForStore(const char* store) {
    io_registry_entry_t entry = 0;
    io_iterator_t it = 0;
    if (!store || _IORegistryFindEntry(store, &entry, &it) != kIOReturnSuccess) {
        return 0;
    }
    IOObjectRelease(it);
    io_registry_entry_t media = 0;
    if (io_registry_entry_t scheme =
            _IORegistryChildClassWithName(entry, "AppleAPFSContainerScheme")) {
        media = _IORegistryChildClassWithName(scheme, "AppleAPFSMedia");
        IOObjectRelease(scheme);
    }
    IOObjectRelease(entry);
    return media;
}

// --- Minimum sizes -------------------------------------------------------------------

uint32_t BIO_APFS_QueryMinSize(const char* store, uint64_t* minWith, uint64_t* minWithout,
                               uint64_t* used) {
    if (BIO_IsSystemFreezed()) {
        _BIOTraceEx(kTraceWarning, __func__, __LINE__, "System volume is frozen.");
        return kBioErrInternal;
    }
    if (!BIO_APFS_ResizeAvailable()) {
        return kBioErrNotForThisObject;
    }
    // The caller may leave out used but not the other pointers. *used is written only once the
    // space figures have been read, so it needs a starting value; InitApfsPhysicalStore gives it
    // 0.
    if (!store || !minWith || !minWithout) {
        return api::kEngBadParam;
    }
    *minWith = 0;
    *minWithout = 0;
    DASessionRef session = DASessionCreate(nullptr);
    DADiskRef storeDisk = session ? DADiskCreateFromBSDName(nullptr, session, store) : nullptr;
    if (!storeDisk) {
        if (session) {
            CFRelease(session);
        }
        _BIOError(__func__, __LINE__, int(api::kEngBadParam), "no disk for %s", store);
        return api::kEngBadParam;
    }
    auto* manager = new DMManager;
    manager->setDefaultDASession(session);
    DMAPFS apfs(manager);
    DADiskRef container = nullptr;
    uint32_t result = 0;
    bool fusion = false;
    // Null as long as the DiskManagement calls succeed. The first failure points it at a word for
    // its stage, the later stages test it and are skipped, and control still reaches the common
    // releases at the end.
    const char* what = nullptr;
    DMErr err = apfs.containerForPhysicalStore(storeDisk, &container);
    if (err == 0) {
        err = apfs.isFusionContainer(container, &fusion);
    }
    if (err != 0) {
        result = Mapped(__func__, err);
        what = "container";
    }
    bool snapshots = false;
    uint64_t noFloor = 0, min = 0;
    if (!what) {
        snapshots = ContainerSnapshots(manager, &apfs, container, false);
        err = GetDiskManagementMinResizeLimits(storeDisk, &noFloor, &min);
        if (err != 0) {
            _BIOError("_GetPhysicalStoreMinSize", __LINE__, err, "%s", DMText(err).c_str());
            result = MapMacOsToStubError(err);
            what = "limits";
        }
    }
    if (!what) {
        DMErr sameErr = 0;
        // The choice between the two limits hangs on this answer: a container on the same whole
        // disk as the root takes the second limit, one elsewhere takes the first. When the
        // question itself fails, neither is taken and *minWith stays 0.
        bool sameDisk = DMManager::sharedManager()->isOnSameWholeDiskAsRoot(container, &sameErr);
        if (sameErr != 0) {
            result = Mapped(__func__, sameErr);
            what = "root";
        } else {
            *minWith = sameDisk ? min : noFloor;
        }
    }
    if (!what) {
        *minWithout = *minWith;
        // The size the container needs once its snapshots are gone.
        uint64_t computed = 0;
        uint32_t step = 0;
        SpaceInfoFn info = SpaceInfoFunction();
        std::string name = DADiskGetBSDName(container);
        CFDictionaryRef space = nullptr;
        int se = info ? info(name.c_str(), &space) : int(api::kEngNotImplemented);
        // Borrowed from space and not retained, so space may be released only after the last
        // figure has been read from it.
        CFDictionaryRef entry = nullptr;
        if (se == 0 && space) {
            // The result is a dictionary keyed by the container's BSD name, with that container's
            // figures in a dictionary of their own below the key.
            CFStringRef k = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
            auto e = CFDictionaryGetValue(space, k);
            CFRelease(k);
            if (e && CFGetTypeID(e) == CFDictionaryGetTypeID()) {
                entry = static_cast<CFDictionaryRef>(e);
            }
        }
        if (se != 0 || !entry) {
            _BIOTrace("%s: APFSExtendedSpaceInfo returned error: %d", name.c_str(), se);
            step = kBioErrFailed;
        } else if (!fusion) {
            // The space in use gets its reserve and 10 GiB of headroom on top, but the sum may not
            // pass the present size. With 100 GiB used, a reserve of 5 GiB and a size of 500 GiB
            // this gives 115 GiB; were the size 110 GiB, it would give 110 GiB.
            uint64_t u = Number(entry, "used");
            computed = std::min(u + Number(entry, "reserve") + 10 * kGiB, Number(entry, "size"));
            if (used) {
                *used = u;
            }
        } else {
            // A fusion container spreads over more than one store, so the need of the whole has to
            // be turned into a need of this store. That takes the store's own size and tier, which
            // come from its medium in the IORegistry. Only the Secondary tier gets a figure;
            // another tier ends in kBioErrNotForThisObject.
            io_registry_entry_t e = 0;
            io_iterator_t it = 0;
            if (_IORegistryFindEntry(store, &e, &it) != kIOReturnSuccess) {
                _BIOTrace("%s:%d: can't find ioreg item for physical device", __func__, __LINE__);
                step = kBioErrFailed;
            } else {
                IOObjectRelease(it);
                CFTypeRef tier = IORegistryEntryCreateCFProperty(e, CFSTR("TierType"), nullptr, 0);
                CFTypeRef sizeValue =
                    IORegistryEntryCreateCFProperty(e, CFSTR(kIOMediaSizeKey), nullptr, 0);
                std::string t = Text(tier);
                int64_t storeSize = 0;
                if (sizeValue && CFGetTypeID(sizeValue) == CFNumberGetTypeID()) {
                    CFNumberGetValue(static_cast<CFNumberRef>(sizeValue), kCFNumberSInt64Type,
                                     &storeSize);
                }
                if (!tier) {
                    _BIOTrace("%s:%d: no TierType for object", __func__, __LINE__);
                    step = kBioErrFailed;
                } else if (t != "Secondary") {
                    step = kBioErrNotForThisObject;
                } else {
                    uint64_t u = Number(entry, "used");
                    uint64_t need = u + Number(entry, "reserved") + 10 * kGiB;
                    uint64_t size = Number(entry, "size");
                    // What the other stores hold is the container's size less this store's, and
                    // this store has to take the rest, but no less than 256 MiB. With a size of
                    // 1100 GiB and a store of 1000 GiB the others hold 100 GiB: a need of 315 GiB
                    // leaves 215 GiB for this store, while a need of 35 GiB falls to the floor of
                    // 256 MiB.
                    uint64_t other = size > uint64_t(storeSize) ? size - uint64_t(storeSize) : 0;
                    computed = need > other + 256 * kMiB ? need - other : 256 * kMiB;
                    if (used) {
                        *used = u;
                    }
                }
                if (tier) {
                    CFRelease(tier);
                }
                if (sizeValue) {
                    CFRelease(sizeValue);
                }
                IOObjectRelease(e);
            }
        }
        if (space) {
            CFRelease(space);
        }
        // A failed step becomes the result although *minWith is already filled in. A computed size
        // above *minWith is dropped, and a lower one counts only when snapshots exist: with
        // *minWith at 200 GiB and 115 GiB computed, *minWithout becomes 115 GiB. Otherwise the two
        // stay equal, so *minWithout is at most *minWith and the difference traced below cannot
        // wrap.
        if (step) {
            _BIOTraceEx(kTraceWarning, __func__, __LINE__,
                        "Can't get physical store minsize after snapshot deletion.");
            result = step;
        } else if (*minWith < computed) {
            _BIOTraceEx(kTraceWarning, __func__, __LINE__,
                        "Calculated minsize > minsize from DM. Ignored calculated min size.");
        } else if (snapshots) {
            *minWithout = computed;
        }
        _BIOTrace("%s minsize (w/ snapshot): %'llu bytes; snapshot reserved bytes: %'llu", store,
                  static_cast<unsigned long long>(*minWith),
                  static_cast<unsigned long long>(*minWith - *minWithout));
    }
    if (container) {
        CFRelease(container);
    }
    CFRelease(storeDisk);
    // The disks go first, then the manager, and last the session the manager was given.
    manager->done();
    delete manager;
    CFRelease(session);
    return result;
}

// --- Descriptions ----------------------------------------------------------------------

uint32_t CApfsPhysicalStore::Retain() {
    return ++m_refs;
}

uint32_t CApfsPhysicalStore::Release() {
    // The count is held in a local because the object may be gone by the time it is returned. A
    // new store starts at 1, so its creator owes one Release.
    uint32_t left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

CApfsPhysicalStore* CreateApfsPhysicalStoreExternal() {
    return new (std::nothrow) CApfsPhysicalStore;
}

uint32_t InitApfsPhysicalStore(CApfsPhysicalStore* store, const char* device) {
    if (!store) {
        return api::kEngBadParam;
    }
    uint32_t kind = 0;
    if (uint32_t r = BIO_APFS_CheckMedia(device, &kind)) {
        return r;
    }
    // A zero code from the check says only that the medium exists; containers, volumes and
    // ordinary media are turned away here.
    if (kind != kApfsPhysicalStore) {
        return kBioErrNotForThisObject;
    }
    uint64_t with = 0, without = 0, used = 0;
    if (BIO_APFS_QueryMinSize(device, &with, &without, &used) != 0) {
        // The size fields keep what they held before, so a reader must test limitsKnown before
        // trusting them.
        store->limitsKnown = false;
        return 0;
    }
    // Equal sizes mean that deleting snapshots would gain nothing. With 200 GiB and 115 GiB the
    // space is reclaimable, minimumSize is 115 GiB and snapshotReserved is 85 GiB.
    store->snapshotSpaceReclaimable = with != without;
    store->minimumSize = without;
    store->used = used;
    store->snapshotReserved = with - without;
    store->limitsKnown = true;
    return 0;
}

CApfsPhysicalStore* CreateApfsPhysicalStoreNative(const char* device, uint32_t* code) {
    CApfsPhysicalStore* store = new (std::nothrow) CApfsPhysicalStore;
    // A failed allocation becomes kEngNoMemory without a call on the null pointer. When the
    // description cannot be filled in, Release below drops the only reference and so frees the
    // object.
    uint32_t r = store ? InitApfsPhysicalStore(store, device) : api::kEngNoMemory;
    if (code) {
        *code = r;
    }
    if (r != 0 && store) {
        store->Release();
        store = nullptr;
    }
    return store;
}

// --- Resize ------------------------------------------------------------------------------

uint32_t BIO_APFS_ResizePhysicalStoreDm(const char* store, uint64_t newSize, uint64_t* outSize,
                                        BioPercentCallback percent, BioMessageCallback message,
                                        void* context) {
    if (BIO_IsSystemFreezed()) {
        _BIOTrace("BIO_APFS_ResizePhysicalStoreDm: system volume is frozen.");
        return kBioErrInternal;
    }
    if (!BIO_APFS_ResizeAvailable()) {
        return kBioErrNotForThisObject;
    }
    _BIOTrace("BIO_APFS_ResizePhysicalStoreDm:entry arg0=%s arg1=%llu bytes", store ? store : "",
              static_cast<unsigned long long>(newSize));
    if (!store) {
        return api::kEngBadParam;
    }
    char containerName[128] = {};
    {
        // This lookup comes before any disk is closed or snapshot deleted: a store that has no
        // container medium, or whose container has no BSD name or one longer than 127 bytes, ends
        // the call with nothing changed.
        io_registry_entry_t media = CreateApfsContainerIoObjectForStore(store);
        bool ok = false;
        if (!media) {
            _BIOTrace("%s:%d could not create container io object", __func__, __LINE__);
        } else {
            CFTypeRef bsd =
                IORegistryEntryCreateCFProperty(media, CFSTR(kIOBSDNameKey), nullptr, 0);
            if (!bsd || CFGetTypeID(bsd) != CFStringGetTypeID()) {
                _BIOTrace("%s:%d could not container BSD name", __func__, __LINE__);
            } else if (!CFStringGetCString(static_cast<CFStringRef>(bsd), containerName,
                                           sizeof containerName, kCFStringEncodingUTF8)) {
                _BIOTrace("%s:%d can't convert name into cstring", __func__, __LINE__);
            } else {
                ok = true;
            }
            if (bsd) {
                CFRelease(bsd);
            }
            IOObjectRelease(media);
        }
        if (!ok) {
            _BIOTrace("can't get container device name");
            return kBioErrFailed;
        }
    }
    // The engine lets go of its open disks before DiskManagement reworks the container. If that
    // fails, the call ends while the snapshots are still in place.
    if (uint32_t r = CloseAllDisks()) {
        _BIOError(__func__, __LINE__, int(r), "close all disks");
        return r;
    }
    DASessionRef session = DASessionCreate(nullptr);
    // Lives until the function returns, so the manager that is given its address is done and
    // deleted first. This matters after a timeout, when run has given up but the operation may
    // still have something to report.
    DMDelegate delegate(percent, message, context);
    auto* manager = new DMManager;
    manager->setDelegate(&delegate);
    manager->setDefaultDASession(session);
    DMAPFS apfs(manager);
    DADiskRef storeDisk = DADiskCreateFromBSDName(nullptr, session, store);
    DADiskRef container = nullptr;
    // A store without a disk object is treated as a DiskManagement failure, so it takes the same
    // way out as the others and the deletion of snapshots is not reached.
    int32_t err =
        storeDisk ? apfs.containerForPhysicalStore(storeDisk, &container) : int32_t(kDMErrNotFound);
    if (err != 0) {
        _BIOTrace("%s:%d: error: %d (%s)", __func__, __LINE__, err, DMText(err).c_str());
    } else {
        // DiskManagement refuses to shrink a container whose snapshots hold
        // its blocks: they go first (the application has had them confirmed).
        bool hadSnapshots = ContainerSnapshots(manager, &apfs, container, true);
        const void* keys[] = {CFSTR("ExplicitPhysicalStore")};
        const void* values[] = {kCFBooleanTrue};
        CFDictionaryRef options =
            CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        int64_t bytes = int64_t(newSize);
        CFNumberRef size = CFNumberCreate(nullptr, kCFNumberSInt64Type, &bytes);
        // At most two rounds. The second comes only when the first was answered with
        // kDMErrResizeBusy and snapshots had been found, since their deletion may still be
        // settling; it starts after a pause of one second. Any other code, success included,
        // leaves the loop at once.
        for (int attempt = 0;; ++attempt) {
            // Zero here means only that the operation has begun. How it ended comes from run,
            // which may also answer kDMDelegateTimedOut, and err carries whichever of the two
            // codes applies.
            err = apfs.resizeContainer(storeDisk, size, nullptr, options);
            if (err != 0) {
                _BIOError(__func__, __LINE__, err, "resize container failed to start (%s)",
                          DMText(err).c_str());
            } else {
                err = delegate.run();
                if (err != 0) {
                    _BIOError(__func__, __LINE__, err, "resize container failed (%s)",
                              DMText(err).c_str());
                }
            }
            if (err != kDMErrResizeBusy || !hadSnapshots || attempt > 0) {
                break;
            }
            clock::SleepFor(clock::kSecond);
        }
        CFRelease(size);
        CFRelease(options);
    }
    if (container) {
        CFRelease(container);
    }
    if (storeDisk) {
        CFRelease(storeDisk);
    }
    manager->done();
    delete manager;
    CFRelease(session);
    // The size reported is the one asked for; nothing is read back from the disk.
    if (err == 0 && outSize) {
        *outSize = newSize;
    }
    _BIOTrace("BIO_APFS_ResizePhysicalStoreDm:return arg0=%d", err);
    return MapMacOsToStubError(err);
}

// Goes from the volume to its container, from there to the physical stores, and from each store to
// its whole disk. Names are added to what the set already holds, and stores that share a disk,
// such as disk0s2 and disk0s3, yield a single disk0. On failure the set is left as it was and a
// warning is traced.
void FindDrivesRelateToAPFSVolume(DASessionRef session, DADiskRef volume,
                                  std::set<std::string>* names) {
    if (!session || !volume || !names) {
        return;
    }
    auto* manager = new DMManager;
    manager->setDefaultDASession(session);
    DMAPFS apfs(manager);
    DADiskRef container = nullptr;
    CFArrayRef stores = nullptr;
    if (apfs.containerForVolume(volume, &container) != 0 || !container) {
        _BIOTraceEx(kTraceWarning, __func__, __LINE__, "could not find container for volume");
    } else if (apfs.physicalStoresForContainer(container, &stores) != 0 || !stores) {
        _BIOTraceEx(kTraceWarning, __func__, __LINE__, "could not get physical stores for volume");
    } else {
        for (CFIndex i = 0; i < CFArrayGetCount(stores); ++i) {
            auto s = static_cast<DADiskRef>(CFArrayGetValueAtIndex(stores, i));
            // The store is borrowed from the array, but the whole disk is a copy and must be
            // released, whether or not it has a name.
            if (DADiskRef whole = DADiskCopyWholeDisk(s)) {
                if (const char* n = DADiskGetBSDName(whole)) {
                    names->insert(n);
                }
                CFRelease(whole);
            }
        }
    }
    if (stores) {
        CFRelease(stores);
    }
    if (container) {
        CFRelease(container);
    }
    manager->done();
    delete manager;
}

// --- Local snapshots ------------------------------------------------------------------------

LocalSnapshotList* ListLocalSnapshots(const char* mountPath) {
    using ListFn = int (*)(int, struct plat::attrlist*, void*, size_t, uint32_t);
    // Looked up at run time, so the library still loads on a system without the function and only
    // this listing fails.
    auto list = reinterpret_cast<ListFn>(plat::dlsym(RTLD_DEFAULT, "fs_snapshot_list"));
    if (!list) {
        _BIOError(__func__, __LINE__, int(kBioErrInternal),
                  "snapshots query function is not loaded");
        return nullptr;
    }
    int fd = mountPath
                 ? ::open(simmac::HostPath(mountPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : -1;
    if (fd < 0) {
        _BIOError(__func__, __LINE__, int(kBioErrInternal), "mount point %s not found",
                  mountPath ? mountPath : "");
        return nullptr;
    }
    constexpr size_t kPage = 4096;
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kPage, kPage));
    auto* out = new LocalSnapshotList;
    plat::attrlist al{plat::ATTR_BIT_MAP_COUNT,
                      0,
                      plat::ATTR_CMN_NAME | plat::ATTR_CMN_RETURNED_ATTRS,
                      0,
                      0,
                      0,
                      0};
    int n = 0;
    // The same descriptor is passed on every round and each call continues where the last one
    // stopped, filling the page anew. Zero ends the list; an error ends it too, and the names read
    // so far are kept.
    while (buffer && (n = list(fd, &al, buffer, kPage, 0)) > 0) {
        size_t at = 0;
        for (int i = 0; i < n; ++i) {
            // Every length and offset is checked against the entry it lies in.
            uint32_t length = 0;
            if (at + 32 > kPage) {
                break;
            }
            std::memcpy(&length, buffer + at, 4);
            // The fixed part of an entry takes 32 bytes: the length at 0, the returned attribute
            // set at 4 and the name reference at 24. A shorter length, with 0 among them, would
            // keep the walk from moving on properly, so the rest of the page is given up.
            if (length < 32 || at + length > kPage) {
                break;
            }
            plat::attribute_set_t returned;
            std::memcpy(&returned, buffer + at + 4, sizeof returned);
            plat::attrreference_t ref;
            std::memcpy(&ref, buffer + at + 24, sizeof ref);
            // The offset counts from the name reference itself, not from the start of the entry.
            // For an entry at 0 with offset 8 the name starts at 32; with a name length of 30 it
            // ends at 62, which an entry of 64 bytes can hold. The sum is signed and 64 bits wide,
            // so a negative offset fails the test below instead of wrapping.
            int64_t nameAt = int64_t(at) + 24 + ref.attr_dataoffset;
            if ((returned.commonattr & plat::ATTR_CMN_NAME) && ref.attr_length > 0 &&
                nameAt >= int64_t(at) + 32 &&
                nameAt + int64_t(ref.attr_length) <= int64_t(at + length)) {
                const char* name = reinterpret_cast<const char*>(buffer + nameAt);
                // The stored length may count the closing zero, so the name stops at the first
                // zero byte within it.
                out->names.emplace_back(name, strnlen(name, ref.attr_length));
            }
            at += length;
        }
    }
    std::free(buffer);
    ::close(fd);
    std::string joined;
    for (auto& s : out->names) {
        joined += s + " ";
    }
    _BIOTrace("found %lu snapshots for mount point \"%s\": %s",
              static_cast<unsigned long>(out->names.size()), mountPath, joined.c_str());
    // No names and no list are the same answer to callers: null. A list that is returned therefore
    // holds at least one name and goes back through FreeLocalSnapshotsList.
    if (out->names.empty()) {
        delete out;
        return nullptr;
    }
    return out;
}

bool DeleteLocalSnapshots(const LocalSnapshotList* list) {
    if (!list) {
        return true;
    }
    std::vector<std::string> dates;
    for (auto& name : list->names) {
        size_t at = name.find(kTimeMachinePrefix);
        if (at == std::string::npos) {
            _BIOTraceEx(kTraceWarning, __func__, __LINE__, "Unsupported snapshot name: \"%s\"",
                        name.c_str());
            continue;
        }
        // Cuts off the prefix, whose sizeof counts the closing zero as well, and then the ending.
        // The name com.apple.TimeMachine.X.local leaves X, and a name without .local keeps all
        // that follows the prefix.
        std::string date = name.substr(at + sizeof kTimeMachinePrefix - 1);
        size_t local = date.rfind(".local");
        if (local != std::string::npos) {
            date.resize(local);
        }
        dates.push_back(date);
    }
    for (auto& date : dates) {
        // The date is an argument of its own and no shell takes part, so its characters are not
        // interpreted on the way. The tool is named by its full path and gets an empty
        // environment.
        const char* argv[] = {"/usr/bin/tmutil", "deletelocalsnapshots", date.c_str(), nullptr};
        char* const noEnvironment[] = {nullptr};
        pid_t pid = 0;
        int status = 0;
        bool ok = plat::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv),
                                    noEnvironment) == 0;
        if (ok) {
            // A signal may interrupt the wait; it is taken up again so that the exit status read
            // below is the child's.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        // One snapshot that cannot be deleted does not stop the others. Failures are only traced,
        // so the result tells the caller nothing about them.
        if (!ok) {
            _BIOTraceEx(kTraceWarning, __func__, __LINE__,
                        "Failed to delete snapshot with date: \"%s\"", date.c_str());
        }
    }
    return true;
}

void FreeLocalSnapshotsList(LocalSnapshotList* list) {
    delete list;
}
