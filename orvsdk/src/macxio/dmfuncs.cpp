/*
 * Reads CoreStorage names and UUIDs from the IORegistry, and resizes or creates CoreStorage
 * volumes through DiskManagement. The long operations set a session and a delegate on the shared
 * DMManager, start a call, wait in run, and call done before the delegate goes. A resize refused
 * with one particular code is tried again with a shifted size. Creation goes through an
 * OrvCoreStorage object, itself the delegate, which finds the new group and volume by name to
 * learn their UUIDs. CSCreateGroup differs: it only starts the operation, on a manager its caller
 * has set up.
 */
#include "dmfuncs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bio.h"
#include "bio_lock.h"
#include "iokit/iokit.h"
#include "runtime/log_api.h"
#include "runtime/runtime.h"
#include "sysvol/sysvol.h"

using namespace plat;

namespace {

constexpr char kSource[] = "dmfuncs";

// An absent property and one that is no string both read as empty, so the queries and name
// comparisons need no type checks of their own. The caller keeps its reference and releases it
// after the call.
std::string Text(CFTypeRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return "";
    }
    char* c = BioCreateCStringFromCFString(static_cast<CFStringRef>(s));
    std::string out = c ? c : "";
    std::free(c);
    return out;
}

// Null gives null, so callers test the result wherever a name may be missing. Any other result is
// theirs to release.
CFStringRef NewString(const char* s) {
    return s ? CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8) : nullptr;
}

std::string DMText(int32_t code) {
    char buffer[256];
    return _DMUnlocalizedTechnicalErrorString(code, buffer, sizeof buffer);
}

// The engine's error line for a failure of this file, with a formatted text.
void Fail(uint32_t line, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Fail(uint32_t line, int32_t code, const char* format, ...) {
    // Longer texts are cut at 511 characters. The code is passed on unsigned, so the -1 used for
    // failures without a code of their own becomes 0xFFFFFFFF.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    errprintf(kSource, line, uint32_t(code), text);
}

// Hands the text over in the caller's buffer and returns that buffer, so a getter can be used
// directly as an argument. Without a buffer the result is an empty literal, not null, and nothing
// is traced. A long text is cut to fit with its closing zero: "Macintosh HD" in 8 bytes becomes
// "Macinto".
const char* Out(char* out, size_t size, const std::string& text, const char* query) {
    if (!out || size == 0) {
        return "";
    }
    std::snprintf(out, size, "%s", text.c_str());
    _BIOTrace("%s:return arg0 = \"%s\"", query, out);
    return out;
}

// The entry of a device; 0 (traced) when the IORegistry lacks it.
io_registry_entry_t Entry(const char* device) {
    io_registry_entry_t entry = 0;
    io_iterator_t it = 0;
    if (!device || _IORegistryFindEntry(device, &entry, &it) != kIOReturnSuccess) {
        _BIOTrace("Error: can not find IOReg object.");
        return 0;
    }
    IOObjectRelease(it);
    // The entry is the caller's to release; CoreStorageQuery does so once its text has been read.
    return entry;
}

// Looks beyond the entry itself: the options decide whether the search runs down to the children
// or up to the parents. Own, by contrast, reads a property of the entry alone.
std::string Search(io_registry_entry_t entry, const char* key, IOOptionBits options) {
    CFStringRef k = NewString(key);
    CFTypeRef v = IORegistryEntrySearchCFProperty(entry, kIOServicePlane, k, nullptr, options);
    CFRelease(k);
    std::string out = Text(v);
    if (v) {
        CFRelease(v);
    }
    return out;
}

std::string Own(io_registry_entry_t entry, const char* key) {
    CFStringRef k = NewString(key);
    CFTypeRef v = IORegistryEntryCreateCFProperty(entry, k, nullptr, 0);
    CFRelease(k);
    std::string out = Text(v);
    if (v) {
        CFRelease(v);
    }
    return out;
}

enum class Query { kGroupName, kGroupUuid, kVolumeName, kVolumeUuid };

// The one body behind the public getters. The device is classified first, because a physical
// volume and a logical volume keep the same fact in different places; a device that is neither
// skips the lookup and yields an empty text.
const char* CoreStorageQuery(Query q, const char* name, const char* device, char* out,
                             size_t size) {
    if (out && size) {
        out[0] = '\0';
    }
    _BIOTrace("%s:entry arg0 = \"%s\".", name, device ? device : "");
    uint32_t kind = BIO_CoreStorageCheckoutPartition(device);
    io_registry_entry_t entry = kind ? Entry(device) : 0;
    std::string text;
    if (entry) {
        const bool pv = kind == kCoreStoragePhysicalVolume;
        switch (q) {
            case Query::kGroupName:
                // The group lies on different sides of the two kinds: below a physical volume,
                // above a logical one. The search therefore runs towards the children for the
                // first and towards the parents for the second.
                text = Search(entry, "com.apple.corestorage.lvg.name",
                              pv ? kIORegistryIterateRecursively
                                 : kIORegistryIterateRecursively | kIORegistryIterateParents);
                break;
            case Query::kGroupUuid:
                text = pv ? Search(entry, "com.apple.corestorage.lvg.uuid",
                                   kIORegistryIterateRecursively)
                          : Own(entry, "CoreStorage LVG UUID");
                break;
            case Query::kVolumeName:
                // Only a logical volume has a name to give, that of its registry entry; for a
                // physical volume the text stays empty.
                if (!pv) {
                    io_name_t n = {};
                    if (IORegistryEntryGetName(entry, n) == kIOReturnSuccess) {
                        text = n;
                    }
                }
                break;
            case Query::kVolumeUuid:
                text = pv ? Search(entry, "com.apple.corestorage.pv.uuid",
                                   kIORegistryIterateRecursively)
                          : Own(entry, kIOMediaUUIDKey);
                break;
        }
        IOObjectRelease(entry);
    }
    return Out(out, size, text, name);
}

}  // namespace

void LogInfo(const char* format, ...) {
    // Lines are cut at 1023 characters. The line end is added here, so formats passed in carry
    // none.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logprintf("%s\n", text);
}

// --- Queries -------------------------------------------------------------------------

uint32_t BIO_CoreStorageCheckoutPartition(const char* device) {
    io_registry_entry_t entry = 0;
    io_iterator_t it = 0;
    if (!device || _IORegistryFindEntry(device, &entry, &it) != kIOReturnSuccess) {
        return kNotCoreStoragePart;
    }
    IOObjectRelease(it);
    // The search takes in everything below the entry as well, so a medium also counts when the
    // property sits on one of its descendants. Whole is read from the entry alone.
    CFTypeRef cs = IORegistryEntrySearchCFProperty(entry, kIOServicePlane, CFSTR("CoreStorage"),
                                                   nullptr, kIORegistryIterateRecursively);
    CFTypeRef whole = IORegistryEntryCreateCFProperty(entry, CFSTR(kIOMediaWholeKey), nullptr, 0);
    uint32_t kind = kNotCoreStoragePart;
    // The two boolean values of CoreFoundation are single shared objects, so comparing pointers is
    // enough; a null or a value of another type simply compares unequal. Among CoreStorage media,
    // a whole one is taken for a logical volume and a partition for a physical volume.
    if (cs == kCFBooleanTrue) {
        kind = whole == kCFBooleanTrue ? kCoreStorageLogicalVolume : kCoreStoragePhysicalVolume;
    }
    if (cs) {
        CFRelease(cs);
    }
    if (whole) {
        CFRelease(whole);
    }
    IOObjectRelease(entry);
    return kind;
}

// This getter and the three after it differ only in the query and in the name their trace lines
// carry. For a device outside CoreStorage the answer is an empty string and not an error.
const char* BIO_CoreStorageGetGroupName(const char* device, char* out, size_t size) {
    return CoreStorageQuery(Query::kGroupName, "BIO_CoreStorageGetGroupName", device, out, size);
}

const char* BIO_CoreStorageGetGroupUuid(const char* device, char* out, size_t size) {
    return CoreStorageQuery(Query::kGroupUuid, "BIO_CoreStorageGetGroupUuid", device, out, size);
}

const char* BIO_CoreStorageGetVolumeName(const char* device, char* out, size_t size) {
    return CoreStorageQuery(Query::kVolumeName, "BIO_CoreStorageGetVolumeName", device, out, size);
}

const char* BIO_CoreStorageGetVolumeUuid(const char* device, char* out, size_t size) {
    return CoreStorageQuery(Query::kVolumeUuid, "BIO_CoreStorageGetVolumeUuid", device, out, size);
}

// --- Resize ------------------------------------------------------------------------------

namespace {

// The step by which a refused target is moved; 0 when it cannot be had.
int64_t SizeCorrection(DMCoreStorage* cs, const char* lv, const char* pv, uint64_t newSize) {
    CFStringRef lvs = NewString(lv), pvs = NewString(pv);
    // Everything that needs releasing starts as null, so one loop at the end can clean up from
    // whichever step failed.
    DADiskRef lvDisk = nullptr, pvDisk = nullptr;
    CFDictionaryRef lvDesc = nullptr, pvDesc = nullptr;
    int32_t err = 0;
    int64_t correction = 0;
    // False for a key that is absent, a value that is no number, or one that does not fit, so each
    // size below is either properly read or reported as missing.
    auto number = [](CFDictionaryRef d, CFStringRef key, int64_t* out) {
        auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(d, key));
        return n && CFGetTypeID(n) == CFNumberGetTypeID() &&
               CFNumberGetValue(n, kCFNumberSInt64Type, out);
    };
    int64_t lvSize = 0, lvBlock = 0, pvBlock = 0;
    // Each step runs only if the ones before it succeeded. Steps that bring no code of their own
    // set err to -1 inside the call to Fail, so the check after the chain sees them too.
    if (!lvs || (err = cs->copyDiskForLogicalVolume(lvs, &lvDisk)) != 0) {
        Fail(__LINE__, err, "failed to get DADisk for logical volume");
    } else if (!pvs || (err = cs->copyDiskForPhysicalVolume(pvs, &pvDisk)) != 0) {
        Fail(__LINE__, err, "failed to get DADisk for physical volume");
    } else if (!(lvDesc = DADiskCopyDescription(lvDisk))) {
        Fail(__LINE__, err = -1, "DADiskCopyDescription of logical volume failed");
    } else if (!(pvDesc = DADiskCopyDescription(pvDisk))) {
        Fail(__LINE__, err = -1, "DADiskCopyDescription of physical volume failed");
    } else if (!number(lvDesc, kDADiskDescriptionMediaSizeKey, &lvSize)) {
        Fail(__LINE__, err = -1, "Can not get media size of logical volume");
    } else if (!number(lvDesc, kDADiskDescriptionMediaBlockSizeKey, &lvBlock)) {
        Fail(__LINE__, err = -1, "Can not get block size of logical volume");
    } else if (!number(pvDesc, kDADiskDescriptionMediaBlockSizeKey, &pvBlock)) {
        Fail(__LINE__, err = -1, "Can not get block size of physical volume");
    } else {
        // The default step is 67112960 bytes for logical blocks of 512 bytes and 8392704 bytes for
        // other sizes. The platform's own figure replaces it when the function exists, succeeds
        // and answers more than 0 and no more than kCSMaxCorrection.
        int64_t step = lvBlock == 512 ? 0x4001000 : 0x801000;
        using DeltaFn = DMErr (*)(CFStringRef, uint64_t*);
        auto delta = reinterpret_cast<DeltaFn>(
            plat::dlsym(RTLD_DEFAULT, "CoreStorageCalcMinResizeDeltaForPhysicalVolume"));
        uint64_t d = 0;
        if (delta && delta(pvs, &d) == 0 && d > 0 && d <= kCSMaxCorrection) {
            step = int64_t(d);
        }
        // The step points the way the resize goes: up when the volume is to grow, down otherwise,
        // so a retry moves the target further from the present size. A target equal to the present
        // size counts as down.
        correction = uint64_t(lvSize) < newSize ? step : -step;
        LogInfo("_CSResizeStackSizeCalcHelper: correctionValue=%lld",
                static_cast<long long>(correction));
    }
    if (err != 0) {
        LogInfo("failed to get size correction value (%d)", err);
        correction = 0;
    }
    for (CFTypeRef v : {CFTypeRef(lvDesc), CFTypeRef(pvDesc), CFTypeRef(lvDisk), CFTypeRef(pvDisk),
                        CFTypeRef(lvs), CFTypeRef(pvs)}) {
        if (v) {
            CFRelease(v);
        }
    }
    return correction;
}

}  // namespace

// Resizes a logical volume along with the physical volume under it and waits for the end. The
// result is a DiskManagement code, 0 for success. A null pv is allowed: the options are then left
// out and the size is tried just once.
int32_t CSResizeStack(const char* lv, uint64_t newSize, const char* pv, BioPercentCallback percent,
                      BioMessageCallback message, void* context) {
    LogInfo("CSResizeStack:entry lv=%s pv=%s newSize=%llu bytes", lv ? lv : "(null)",
            pv ? pv : "(null)", static_cast<unsigned long long>(newSize));
    if (!objc::ClassExists("DMCoreStorage")) {
        // Nothing was resized: saying so keeps the partition entry where
        // the volume still is.
        LogInfo("CSResizeStack:return arg0=%x (DMCoreStorage class not found)",
                unsigned(kDMErrUnsupported));
        return kDMErrUnsupported;
    }
    if (!lv) {
        return kDMErrBadArgument;
    }
    DASessionRef session = DASessionCreate(nullptr);
    DMManager* manager = DMManager::sharedManager();
    manager->setDefaultDASession(session);
    auto* cs = new DMCoreStorage(manager);
    DMDelegate delegate(percent, message, context);
    // The shared manager outlives this call while the delegate does not, so done has to be called
    // below before the delegate leaves scope, also after a timeout.
    manager->setClientDelegate(&delegate);

    // A correction of 0 means no retry. That is the case for a size of 0, for a missing pv and
    // when the step could not be worked out.
    int64_t correction = newSize != 0 && pv ? SizeCorrection(cs, lv, pv, newSize) : 0;
    CFStringRef lvs = NewString(lv);
    CFDictionaryRef options = nullptr;
    if (pv) {
        CFStringRef pvs = NewString(pv);
        const void* keys[] = {CFSTR("PVUUID")};
        const void* values[] = {pvs};
        options = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
        // The dictionary retains its value through the callbacks, so the local reference can go
        // now.
        CFRelease(pvs);
    }
    int32_t r = 0;
    for (int64_t k = 0;; ++k) {
        // Each try is counted from the size asked for, not from the last target. With 100000000000
        // bytes and a correction of -8392704 the targets are 100000000000, then 99991607296, then
        // 99983214592.
        int64_t target = int64_t(newSize) + k * correction;
        LogInfo("trying cs resizeStack to %lld bytes", static_cast<long long>(target));
        CFNumberRef size = CFNumberCreate(nullptr, kCFNumberSInt64Type, &target);
        r = cs->resizeLogicalAndPhysicalStackForLogicalVolume(lvs, size, nullptr, options);
        CFRelease(size);
        if (r != 0) {
            Fail(__LINE__, r, "failed to begin resize of logical physical volumes stack (%s)",
                 DMText(r).c_str());
            Fail(__LINE__, r, "failed to resize logical physical volumes stack (%s)",
                 DMText(r).c_str());
        } else if ((r = delegate.run()) != 0) {
            Fail(__LINE__, r, "failed to resize logical physical volumes stack (%s)",
                 DMText(r).c_str());
        }
        // Only kCSErrResizeTooSmall is worth another target; success and every other code are
        // final.
        if (r == 0 || correction == 0 || r != kCSErrResizeTooSmall) {
            break;
        }
        int64_t next = int64_t(newSize) + (k + 1) * correction;
        // The total shift is checked before the next try and not after it, so no target lies more
        // than kCSMaxCorrection from the size asked for, and none of the shifted ones is 0 or
        // negative.
        uint64_t moved = uint64_t(k + 1) * uint64_t(correction < 0 ? -correction : correction);
        if (next <= 0 || moved > kCSMaxCorrection) {
            r = kCSErrResizeTooSmall;
            break;
        }
    }
    if (options) {
        CFRelease(options);
    }
    CFRelease(lvs);
    // The CoreStorage object goes first, then the manager is done with, and the session is
    // released last. The manager itself is shared and is not deleted.
    delete cs;
    manager->done();
    CFRelease(session);
    LogInfo("CSResizeStack:return arg0=%x", unsigned(r));
    return r;
}

uint32_t BIO_CoreStorage_Resize(const char* lv, const char* pv, uint32_t n, uint64_t newSize,
                                BioPercentCallback percent, BioMessageCallback message,
                                void* context) {
    _BIOTrace("BIO_CoreStorage_Resize:entry arg0=\"%s\" arg1=\"%s\" arg2=%d arg3=0x%llX.",
              lv ? lv : "---", pv ? pv : "---", int(n), static_cast<unsigned long long>(newSize));
    uint32_t result = 0;
    // The range is tested before the table is read. A slot that is filled but has no open device
    // passes through with result 0, since there is nothing to close.
    if (n >= kMaxDisks || !DrivesInfo[n]) {
        _BIOError(__func__, __LINE__, int(api::kEngBadParam), "invalid disk number");
        result = api::kEngBadParam;
    } else if (BioOpenDevice* d = DrivesInfo[n]->device) {
        // The engine's own handle on this disk is closed before DiskManagement takes over; other
        // disks stay open. If closing fails, the device is kept as it was and no resize is tried.
        if (d->close(d->descriptor) != 0) {
            _BIOError(__func__, __LINE__, int(kBioErrUnsuitable), "close disk device");
            _BIOError(__func__, __LINE__, int(kBioErrUnsuitable), "close disk");
            result = kBioErrUnsuitable;
        } else {
            delete d;
            // Cleared right after the delete, so the table does not point at a freed device while
            // the resize runs or afterwards.
            DrivesInfo[n]->device = nullptr;
        }
    }
    if (result == 0) {
        int32_t r = CSResizeStack(lv, newSize, pv, percent, message, context);
        if (r != 0) {
            // A missing DMCoreStorage class gets the engine's own code for something not
            // supported; the remaining codes go through the common mapping.
            result = r == kDMErrUnsupported ? api::kEngNotSupported : MapMacOsToStubError(r);
            _BIOTrace("CSResizeStack unsuccessful");
        }
    }
    _BIOTrace("BIO_CoreStorage_Resize:return arg0=0x%08x", result);
    return result;
}

// Asks DiskManagement for the smallest size of the stack made of this logical and this physical
// volume. No delegate is set and no run is needed, as the answer comes back with the call.
int32_t CSGetMinResizeLimit(const char* lv, const char* pv, uint64_t* minimum) {
    if (!objc::ClassExists("DMCoreStorage")) {
        return kDMErrUnsupported;  // no minimum is better than a made-up one
    }
    if (!lv || !pv || !minimum) {
        return kDMErrBadArgument;
    }
    DASessionRef session = DASessionCreate(nullptr);
    DMManager* manager = DMManager::sharedManager();
    manager->setDefaultDASession(session);
    DMCoreStorage cs(manager);
    CFStringRef lvs = NewString(lv), pvs = NewString(pv);
    DADiskRef lvDisk = nullptr, pvDisk = nullptr;
    int32_t r = cs.copyDiskForLogicalVolume(lvs, &lvDisk);
    if (r == 0) {
        r = cs.copyDiskForPhysicalVolume(pvs, &pvDisk);
    }
    if (r == 0) {
        DMPartitionDisk partition(manager);
        CFDictionaryRef info = nullptr;
        r = partition.getResizeLimitsForCoreStorageLogicalVolume(lvDisk, pvDisk, &info);
        if (r == 0 && info) {
            auto n =
                static_cast<CFNumberRef>(CFDictionaryGetValue(info, CFSTR("MinForCSResizeStack")));
            // *minimum is written only for a number that is not negative. When the key is missing
            // or holds something else, the caller's value stays while the code is still 0, so the
            // caller should give it a starting value.
            int64_t v = 0;
            if (n && CFGetTypeID(n) == CFNumberGetTypeID() &&
                CFNumberGetValue(n, kCFNumberSInt64Type, &v) && v >= 0) {
                *minimum = uint64_t(v);
            }
        }
        if (info) {
            CFRelease(info);
        }
    }
    for (CFTypeRef v : {CFTypeRef(lvDisk), CFTypeRef(pvDisk), CFTypeRef(lvs), CFTypeRef(pvs)}) {
        if (v) {
            CFRelease(v);
        }
    }
    manager->done();
    CFRelease(session);
    return r;
}

// The same question, but refused while the system volume is frozen. The refusal is an engine code
// cast to a signed number, whereas other failures are DiskManagement codes.
int32_t BIO_CoreStorage_QueryShrinkPv(const char* lv, const char* pv, uint64_t* minimum) {
    if (BIO_IsSystemFreezed()) {
        return int32_t(kBioErrInternal);
    }
    return CSGetMinResizeLimit(lv, pv, minimum);
}

// --- Creation ------------------------------------------------------------------------------

OrvCoreStorage::OrvCoreStorage(BioPercentCallback percent, BioMessageCallback message,
                               void* context)
    : DMDelegate(percent, message, context) {}

// Builds the object and puts it to work as the shared manager's delegate. The class check comes
// first, so on a system without DMCoreStorage nothing is created and the manager is left alone.
// The caller owns the result, and deleting it ends the session.
OrvCoreStorage* OrvCoreStorage::Create(BioPercentCallback percent, BioMessageCallback message,
                                       void* context) {
    if (!objc::ClassExists("DMCoreStorage")) {
        Fail(__LINE__, -1, "OrvCoreStorage: DMCoreStorage class not found");
        return nullptr;
    }
    auto* self = new OrvCoreStorage(percent, message, context);
    self->m_session = DASessionCreate(nullptr);
    self->m_manager = DMManager::sharedManager();
    self->m_manager->setDefaultDASession(self->m_session);
    self->m_manager->setClientDelegate(self);
    self->m_coreStorage = new DMCoreStorage(self->m_manager);
    return self;
}

// The CoreStorage object is deleted before the manager it was made with is done, and the session
// goes last. The tests for null let an object that was only partly set up be destroyed too.
OrvCoreStorage::~OrvCoreStorage() {
    delete m_coreStorage;
    if (m_manager) {
        m_manager->done();
    }
    if (m_session) {
        CFRelease(m_session);
    }
}

// Creates the group, waits for the end and returns a description that the caller deletes. The
// volumes are resolved to disks first, so one name that cannot be found stops the call before
// anything is written. Null means failure; the code goes to the log.
OrvCoreStorageGroup* OrvCoreStorage::newGroupForPhysicalVolumes(const char* const* pvs,
                                                                uint32_t count, const char* name) {
    CFMutableArrayRef disks = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (uint32_t i = 0; i < count; ++i) {
        CFStringRef n = NewString(pvs[i]);
        DADiskRef d = n ? m_manager->copyDiskForArgumentName(n, 0, nullptr) : nullptr;
        if (n) {
            CFRelease(n);
        }
        if (!d) {
            Fail(__LINE__, -1,
                 "createGroupForPhysicalVolumes: no DADisk found for physical volume %s",
                 pvs[i] ? pvs[i] : "(null)");
            CFRelease(disks);
            return nullptr;
        }
        // The array retains the disk, so the local reference is given up next and releasing the
        // array later frees the lot.
        CFArrayAppendValue(disks, d);
        CFRelease(d);
    }
    CFStringRef groupName = NewString(name);
    CFDictionaryRef options =
        CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    // A null group name is answered with a code of the same kind as a refused call, so both share
    // the releases and the message below.
    int32_t r = groupName ? m_coreStorage->createLogicalVolumeGroup(groupName, disks, options)
                          : int32_t(kDMErrBadArgument);
    CFRelease(options);
    CFRelease(disks);
    if (groupName) {
        CFRelease(groupName);
    }
    if (r != 0) {
        Fail(__LINE__, r,
             "createGroupForPhysicalVolumes: unsuccessful createLogicalVolumeGroup call.");
        return nullptr;
    }
    // The inherited wait: this object is the manager's delegate, so its own run sees the end of
    // the operation just started.
    if ((r = run()) != 0) {
        Fail(__LINE__, r, "createGroupForPhysicalVolumes: unsuccessful cs group creation.");
        return nullptr;
    }
    // The creation reports no UUID here, so the group is looked up again by its name.
    return OrvCoreStorageGroup::Create(name, this);
}

OrvCoreStorageVolume* OrvCoreStorage::newVolumeMaxSizeOnGroup(OrvCoreStorageGroup* group,
                                                              const char* name) {
    if (!group) {
        return nullptr;
    }
    CFStringRef uuid = NewString(group->uuid().c_str());
    CFStringRef volume = NewString(name);
    // No size is worked out on this side; 0 is passed and the choice is left to DiskManagement.
    int64_t zero = 0;
    CFNumberRef size = CFNumberCreate(nullptr, kCFNumberSInt64Type, &zero);
    CFDictionaryRef options =
        CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    const DMFilesystem* fs = DMFilesystem::filesystemForPersonality(CFSTR("jhfs+"));
    int32_t r = volume ? m_coreStorage->createLogicalVolumeOnLogicalVolumeGroup(uuid, fs, volume,
                                                                                size, options)
                       : int32_t(kDMErrBadArgument);
    // The wait comes before the releases, so the name, size and options stay alive until the
    // operation has ended.
    if (r == 0) {
        r = run();
    }
    CFRelease(options);
    CFRelease(size);
    CFRelease(uuid);
    if (volume) {
        CFRelease(volume);
    }
    if (r != 0) {
        Fail(__LINE__, r,
             "createVolumeMaxSizeOnGroup: could not create logical volume on group \"%s\".",
             group->name().c_str());
        return nullptr;
    }
    return OrvCoreStorageVolume::Create(name, group, this);
}

// Finds the UUID of a group by its name among the groups DiskManagement lists. The first match
// wins if several share the name, and a null name is compared as an empty one. The result belongs
// to the caller; null is returned when no group matches.
OrvCoreStorageGroup* OrvCoreStorageGroup::Create(const char* name, OrvCoreStorage* coreStorage) {
    CFArrayRef groups = nullptr;
    int32_t r = coreStorage->coreStorage()->logicalVolumeGroups(&groups);
    if (r != 0 || !groups) {
        Fail(__LINE__, r, "Could not get logical volume groups");
        return nullptr;
    }
    std::string found;
    for (CFIndex i = 0; i < CFArrayGetCount(groups); ++i) {
        auto uuid = static_cast<CFStringRef>(CFArrayGetValueAtIndex(groups, i));
        CFStringRef n = nullptr;
        // Unlike in the search for volumes below, a group whose name cannot be read ends the
        // search; groups after it are not looked at.
        if (coreStorage->coreStorage()->nameForLogicalVolumeGroup(uuid, &n) != 0) {
            break;
        }
        bool same = Text(n) == (name ? name : "");
        if (n) {
            CFRelease(n);
        }
        if (same) {
            // The UUID is borrowed from the array, so its text is copied before the array is
            // released.
            found = Text(uuid);
            break;
        }
    }
    CFRelease(groups);
    if (found.empty()) {
        Fail(__LINE__, -1,
             "OrvCoreStorageGroup: logical volume group \"%s\" is not found:", name ? name : "");
        return nullptr;
    }
    auto* g = new OrvCoreStorageGroup;
    g->setName(name);
    g->setUuid(found);
    return g;
}

// Finds a volume's UUID by name, looking only inside the given group, so a volume of the same name
// in another group is not mistaken for it. Both pointers must be valid, as they are used without a
// test; the caller owns the result.
OrvCoreStorageVolume* OrvCoreStorageVolume::Create(const char* name, OrvCoreStorageGroup* group,
                                                   OrvCoreStorage* coreStorage) {
    CFStringRef uuid = NewString(group->uuid().c_str());
    CFDictionaryRef info = nullptr;
    int32_t r = coreStorage->coreStorage()->logicalVolumesForLogicalVolumeGroup(uuid, &info);
    CFRelease(uuid);
    if (r != 0 || !info) {
        Fail(__LINE__, r, "Could not get logical volumes for group %s", group->uuid().c_str());
        return nullptr;
    }
    std::string found;
    auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(info, CFSTR("LVInfoDictionaries")));
    // The type of the list is tested in the loop condition, so a missing list or one of another
    // type simply gives no rounds and ends as not found.
    for (CFIndex i = 0;
         list && CFGetTypeID(list) == CFArrayGetTypeID() && i < CFArrayGetCount(list); ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
        if (CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
            continue;
        }
        auto ids = static_cast<CFArrayRef>(CFDictionaryGetValue(entry, CFSTR("LVUUID")));
        // The UUID comes wrapped in an array of which the first element is used; an entry with an
        // empty array is skipped rather than read past its end.
        if (!ids || CFGetTypeID(ids) != CFArrayGetTypeID() || CFArrayGetCount(ids) == 0) {
            continue;
        }
        auto lv = static_cast<CFStringRef>(CFArrayGetValueAtIndex(ids, 0));
        CFStringRef n = nullptr;
        // The name is asked of DiskManagement by UUID, not taken from the entry. A volume whose
        // name cannot be read is passed over and the search goes on.
        if (coreStorage->coreStorage()->nameForLogicalVolume(lv, &n) == 0 &&
            Text(n) == (name ? name : "")) {
            found = Text(lv);
        }
        if (n) {
            CFRelease(n);
        }
        if (!found.empty()) {
            break;
        }
    }
    CFRelease(info);
    if (found.empty()) {
        Fail(__LINE__, -1, "OrvCoreStorageGroup: logical volume \"%s\" is not found in group %s.",
             name ? name : "", group->uuid().c_str());
        return nullptr;
    }
    auto* v = new OrvCoreStorageVolume;
    v->setName(name);
    v->setUuid(found);
    return v;
}

// Runs the whole creation, the group first and then one volume on it, and reduces the outcome to 0
// or -1. The DiskManagement codes behind a failure are found in the log only.
int32_t CSCreateLogicalVolume(const char* const* pvs, uint32_t count, const char* group,
                              const char* volume, BioPercentCallback percent,
                              BioMessageCallback message, void* context) {
    OrvCoreStorage* cs = OrvCoreStorage::Create(percent, message, context);
    if (!cs) {
        return -1;
    }
    OrvCoreStorageGroup* g = cs->newGroupForPhysicalVolumes(pvs, count, group);
    OrvCoreStorageVolume* v = g ? cs->newVolumeMaxSizeOnGroup(g, volume) : nullptr;
    int32_t r = g && v ? 0 : -1;
    // Deleting null is harmless, so one path serves success and failure. The descriptions go first
    // and the OrvCoreStorage last, whose destructor is done with the manager.
    delete v;
    delete g;
    delete cs;
    return r;
}

uint32_t BIO_CoreStorage_CreateLogicalVolume(const char* const* pvs, uint32_t count,
                                             const char* group, const char* volume,
                                             BioPercentCallback percent, BioMessageCallback message,
                                             void* context) {
    _BIOTrace("BIO_CoreStorage_CreateLogicalVolume:entry CSGroupName=%s, CSVolumeName=%s",
              group ? group : "", volume ? volume : "");
    // Testing pvs here lets the list be traced ahead of the argument check below.
    for (uint32_t i = 0; pvs && i < count; ++i) {
        _BIOTrace("Physical volume %d: \"%s\"", int(i), pvs[i] ? pvs[i] : "");
    }
    uint32_t result = 0;
    // The order of the tests matters: the disks are closed only once there is at least one
    // physical volume to work on, and a bad argument leaves them open.
    if (!pvs || count == 0 || CloseAllDisks() != 0) {
        result = kBioErrInternal;
    } else if (CSCreateLogicalVolume(pvs, count, group, volume, percent, message, context) != 0) {
        result = kBioErrInternal;
    }
    _BIOTrace("BIO_CoreStorage_CreateLogicalVolume:return arg0=%u", result);
    return result;
}

// Starts the creation of a group on a manager and CoreStorage object that the caller has set up.
// It does not wait: 0 says the operation has begun, and its end is reported to whatever delegate
// the caller installed.
int32_t CSCreateGroup(DMManager* manager, DMCoreStorage* coreStorage, const char* const* pvs,
                      uint32_t count, const char* group) {
    if (!manager || !coreStorage || !pvs) {
        return kDMErrBadArgument;
    }
    CFMutableArrayRef disks = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (uint32_t i = 0; i < count; ++i) {
        CFStringRef n = NewString(pvs[i]);
        DADiskRef d = n ? manager->copyDiskForArgumentName(n, 0, nullptr) : nullptr;
        if (n) {
            CFRelease(n);
        }
        // A single volume that cannot be resolved calls the whole creation off; a group is not
        // started with fewer disks than were asked for.
        if (!d) {
            Fail(__LINE__, -1, "CSCreateLogicalVolume: no DADisk found for physical volume %s",
                 pvs[i] ? pvs[i] : "(null)");
            CFRelease(disks);
            return -1;
        }
        CFArrayAppendValue(disks, d);
        CFRelease(d);
    }
    CFStringRef name = NewString(group);
    CFDictionaryRef options =
        CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    int32_t r = name ? coreStorage->createLogicalVolumeGroup(name, disks, options)
                     : int32_t(kDMErrBadArgument);
    if (r != 0) {
        Fail(__LINE__, r, "CSCreateLogicalVolume: could not create logical volume group.");
    }
    CFRelease(options);
    CFRelease(disks);
    if (name) {
        CFRelease(name);
    }
    return r;
}

// Writes a partition map to the disk and waits until that is finished, returning a DiskManagement
// code or the timeout. The session, disk and map remain the caller's; nothing of them is released
// here.
int32_t CreatePartitioningMap(DASessionRef session, DADiskRef disk, CFTypeRef map,
                              BioPercentCallback percent, BioMessageCallback message,
                              void* context) {
    DMManager* manager = DMManager::sharedManager();
    manager->setDefaultDASession(session);
    DMDelegate delegate(percent, message, context);
    manager->setDelegate(&delegate);
    DMPartitionDisk partition(manager);
    int32_t r = partition.partitionDisk(disk, map, nullptr, nullptr);
    if (r == 0) {
        // Waited for only if the call was accepted; after a refusal there would be no message to
        // end the wait.
        r = delegate.run();
    }
    // Has to come before the return, because the delegate on the stack dies with this function
    // while the shared manager lives on.
    manager->done();
    return r;
}
