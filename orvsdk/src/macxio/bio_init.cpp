/*
 * Brings the disk layer up and down and decides which disks count as protected while SIP is on.
 * I86Init must create the disk arbitration session first, since BIO_FillSipProtectedDrives looks
 * up the system's disk through it. That search goes from the mount point "/" to the volume's
 * device and on to the disks beneath it; when a step fails, ProtectEveryDisk lists the whole disks
 * instead, so doubt leads to more protection. I86Close releases the shared state and sets the
 * session and lock list back to null.
 */
#include "bio_init.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "bio.h"
#include "bio_live.h"
#include "bio_lock.h"
#include "bio_sysinfo.h"
#include "dm_delegate.h"
#include "dmapfs.h"
#include "dmfuncs.h"
#include "iokit/iokit.h"
#include "runtime/log_api.h"
#include "sysvol/sysvol.h"
#include "volumes/fsys.h"

using namespace plat;

namespace {

std::string Text(CFTypeRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return "";
    }
    char* c = BioCreateCStringFromCFString(static_cast<CFStringRef>(s));
    std::string out = c ? c : "";
    std::free(c);
    return out;
}

// Calls f for every IOMedia entry of the registry.
template <class F>
void ForEachMedia(F f) {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kIOMediaClass), &it) !=
        kIOReturnSuccess) {
        return;
    }
    while (io_registry_entry_t e = IOIteratorNext(it)) {
        f(e);
        IOObjectRelease(e);
    }
    IOObjectRelease(it);
}

// Reads a property of the entry itself, without looking at its parents or children. The result is
// null when absent and otherwise the caller's to release.
CFTypeRef Own(io_registry_entry_t e, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = IORegistryEntryCreateCFProperty(e, k, nullptr, 0);
    CFRelease(k);
    return v;
}

void ProtectEveryDisk() {
    _BIOTraceEx(kTraceWarning, __func__, __LINE__,
                "Can not tell the disks of the running system: every disk is protected.");
    ForEachMedia([](io_registry_entry_t e) {
        CFTypeRef whole = Own(e, kIOMediaWholeKey);
        CFTypeRef bsd = Own(e, kIOBSDNameKey);
        // CF booleans are single shared objects, so comparing pointers is enough, and a missing
        // property simply fails the test.
        if (whole == kCFBooleanTrue && !Text(bsd).empty()) {
            BIO_AddSipProtectedDrive(Text(bsd).c_str());
        }
        if (whole) {
            CFRelease(whole);
        }
        if (bsd) {
            CFRelease(bsd);
        }
    });
}

}  // namespace

// Lists the disks under the running system. A plain partition needs just its whole disk, but a
// Core Storage or APFS volume sits on a virtual disk, so the disks that store it are looked up as
// well.
void BIO_FillSipProtectedDrives() {
    struct plat::statfs s;
    if (plat::statfs("/", &s) != 0) {
        _BIOTrace("GetDiskByMountPath path: \"%s\" => disk not found", "/");
        _BIOTraceEx(kTraceWarning, __func__, __LINE__,
                    "Can not find disk for mount point of OS partition.");
        ProtectEveryDisk();
        return;
    }
    DADiskRef disk =
        DASession ? DADiskCreateFromBSDName(nullptr, DASession, s.f_mntfromname) : nullptr;
    if (!disk) {
        _BIOTraceEx(kTraceWarning, __func__, __LINE__,
                    "Can not find disk for mount point of OS partition.");
        ProtectEveryDisk();
        return;
    }
    const char* bsd = DADiskGetBSDName(disk);
    if (!bsd) {
        _BIOTrace("Can not get BSD name for mount point.");
        CFRelease(disk);
        ProtectEveryDisk();
        return;
    }
    std::string device = std::string("/dev/") + bsd;
    uint32_t kind = 0;
    if (BIO_APFS_CheckMedia(device.c_str(), &kind) != 0) {
        _BIOTraceEx(kTraceWarning, __func__, __LINE__, "Can't check if disk is APFS related");
        CFRelease(disk);
        ProtectEveryDisk();
        return;
    }
    // Stays true for a plain partition, where the whole disk added further down is enough.
    bool complete = true;
    if (BIO_CoreStorageCheckoutPartition(device.c_str()) == kCoreStorageLogicalVolume) {
        char group[40] = {};
        BIO_CoreStorageGetGroupUuid(device.c_str(), group, sizeof group);
        size_t found = 0;
        // A disk without the group property reads as an empty text, so an empty group would match
        // unrelated disks.
        if (group[0]) {
            ForEachMedia([&](io_registry_entry_t e) {
                CFTypeRef whole = Own(e, kIOMediaWholeKey);
                CFTypeRef leaf = Own(e, kIOMediaLeafKey);
                // Whole but not leaf selects disks with something beneath them, such as a
                // partition table.
                if (whole == kCFBooleanTrue && leaf == kCFBooleanFalse) {
                    // The search descends from the disk, since the group is recorded on an entry
                    // below it.
                    CFTypeRef lvg = IORegistryEntrySearchCFProperty(
                        e, kIOServicePlane, CFSTR("com.apple.corestorage.lvg.uuid"), nullptr,
                        kIORegistryIterateRecursively);
                    if (Text(lvg) == group) {
                        CFTypeRef name = Own(e, kIOBSDNameKey);
                        if (!Text(name).empty()) {
                            BIO_AddSipProtectedDrive(Text(name).c_str());
                            ++found;
                        }
                        if (name) {
                            CFRelease(name);
                        }
                    }
                    if (lvg) {
                        CFRelease(lvg);
                    }
                }
                if (whole) {
                    CFRelease(whole);
                }
                if (leaf) {
                    CFRelease(leaf);
                }
            });
        }
        complete = found > 0;
    } else if (kind == kApfsVolume) {
        // A set, so a disk reported twice is listed once.
        std::set<std::string> stores;
        FindDrivesRelateToAPFSVolume(DASession, disk, &stores);
        for (auto& n : stores) {
            BIO_AddSipProtectedDrive(n.c_str());
        }
        complete = !stores.empty();
    }
    // Added in every case, also when the stores were found: for an APFS volume this is the
    // container's own disk.
    if (DADiskRef whole = DADiskCopyWholeDisk(disk)) {
        if (const char* n = DADiskGetBSDName(whole)) {
            BIO_AddSipProtectedDrive(n);
        }
        CFRelease(whole);
    }
    CFRelease(disk);
    if (!complete) {
        // The disks under the system's volume are unknown.
        ProtectEveryDisk();
    }
}

// Returns 0, or 1 when no session could be made. stackSize is only traced.
uint32_t I86Init(uint32_t bufferSectors, uint32_t stackSize) {
    _BIOTrace("I86Init BufSct: 0x%X, StkSz: 0x%X", bufferSectors, stackSize);
    if (bufferSectors != 0) {
        BIO_AllocVerifyBuffer(bufferSectors);
    }
    DASession = DASessionCreate(nullptr);
    if (!DASession) {
        return 1;
    }
    LockedDisks = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    // The list is emptied before the SIP test, so entries of an earlier run don't survive when SIP
    // is now off.
    BIO_ClearSipProtectedDrives();
    _InitFSMountable();
    if (!csr_check_fs_restricted()) {
        _BIOTrace("SIP is disabled.");
        return 0;
    }
    _BIOTrace("SIP is enabled.");
    BIO_FillSipProtectedDrives();
    return 0;
}

void I86Close() {
    // A freeze never outlives the layer.
    if (BIO_IsSystemFreezed()) {
        BIO_UnlockHFS("/");
    }
    BIO_ReleaseDrives();
    CloseFSMountable();
    if (LockedDisks) {
        // Entries left here mean a lock without its unlock. That is reported, and the array is
        // released all the same.
        if (CFArrayGetCount(LockedDisks) > 0) {
            _BIOTrace("%s:%d:Error: Unbalanced unlock detected", "I86Close", __LINE__);
        }
        CFRelease(LockedDisks);
        LockedDisks = nullptr;
    }
    BIO_ClearSipProtectedDrives();
    // The globals go back to null, so a second close skips them and a check made afterwards sees
    // that there is no session.
    if (DASession) {
        CFRelease(DASession);
        DASession = nullptr;
    }
    // With the session gone no answer can come any more.
    BioDARequestsDropPending();
    BIO_FreeVerifyBuffer();
    BIO_ForgetSipConfig();
    BIO_ForgetDiskManagementFacts();
}
