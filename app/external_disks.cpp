/*
 * Collects the Disk Arbitration descriptions of the whole disks a user may pick, and answers two
 * yes-or-no questions about the running system. copyExternalDisks walks the IOMedia objects of the
 * I/O registry and drops a disk as soon as one test rules it out: the running system's disks,
 * virtual interfaces, and media synthesized by CoreStorage or APFS. The caller's filter does not
 * drop disks but decides which descriptions are marked as resizable. Nothing is kept between
 * calls; the two functions that need a Disk Arbitration session open their own.
 */
#include "app/external_disks.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/iokit_object.h"
#include "app/ui/system_info.h"
#include "diskarb/diskarb.h"
#include "mcom/platform_facts.h"
#include "mcom/recovery_lookup.h"
#include "mcom/system_version.h"

namespace app {

using mcom::CFRef;

namespace {

constexpr char kVirtualInterface[] = "Virtual Interface";

CFRef<plat::CFStringRef> MakeString(const char* text) {
    return CFRef<plat::CFStringRef>::Adopt(
        plat::CFStringCreateWithCString(nullptr, text, plat::kCFStringEncodingUTF8));
}

// The BSD name of the whole disk of `bsdName`, or nothing.
std::optional<std::string> WholeDiskName(plat::DASessionRef session, const std::string& bsdName) {
    auto disk = CFRef<plat::DADiskRef>::Adopt(
        plat::DADiskCreateFromBSDName(nullptr, session, bsdName.c_str()));
    auto whole =
        CFRef<plat::DADiskRef>::Adopt(disk ? plat::DADiskCopyWholeDisk(disk.get()) : nullptr);
    // The name belongs to the disk object, which is released on return, so it is copied into a
    // string. A partition such as "disk0s2" gives "disk0".
    const char* name = whole ? plat::DADiskGetBSDName(whole.get()) : nullptr;
    return name ? std::optional<std::string>(name) : std::nullopt;
}

// The whole disks that carry the running system: the disk of "/", the
// disks of its CoreStorage physical volumes, the disk of its APFS
// container's store.
std::vector<std::string> SystemDisks(plat::DASessionRef session) {
    std::vector<std::string> names;
    auto root = CFRef<plat::CFURLRef>::Adopt(
        plat::CFURLCreateWithFileSystemPath(nullptr, CFSTR("/"), plat::kCFURLPOSIXPathStyle, true));
    auto disk = CFRef<plat::DADiskRef>::Adopt(
        root ? plat::DADiskCreateFromVolumePath(nullptr, session, root.get()) : nullptr);
    const char* rootName = disk ? plat::DADiskGetBSDName(disk.get()) : nullptr;
    // Without a disk for "/" there is nothing to start from, and the list stays empty.
    if (!rootName) {
        return names;
    }
    names.push_back(rootName);
    if (auto media = IOKit::Object::fromRawValue(plat::DADiskCopyIOMedia(disk.get()))) {
        // The property is optional; comparing with true treats a missing one like false.
        if (media->boolProperty("CoreStorage") == true) {
            if (auto parent = media->parent()) {
                if (auto parents = IOKit::Iterator::parentsOf(parent->rawValue(), false)) {
                    while (auto entry = parents->next()) {
                        // A logical volume can rest on several physical volumes, so the loop goes
                        // through all parents. The BSD name sits on the media above the
                        // CoreStoragePhysical object, not on the object itself.
                        if (entry->className() != std::string("CoreStoragePhysical")) {
                            continue;
                        }
                        auto holder = entry->parent();
                        auto bsd = holder ? holder->stringProperty(kIOBSDNameKey) : std::nullopt;
                        if (bsd) {
                            names.push_back(*bsd);
                        }
                    }
                }
            }
        }
        if (media->className() == std::string("AppleAPFSVolume")) {
            if (auto ancestors = IOKit::Iterator::parentsOf(media->rawValue(), true)) {
                while (auto entry = ancestors->next()) {
                    // The class name has to match exactly, so the container's AppleAPFSMedia is
                    // passed over and the walk stops at the first plain IOMedia, the partition
                    // that stores the container.
                    if (entry->className() == std::string(kIOMediaClass)) {
                        if (auto bsd = entry->stringProperty(kIOBSDNameKey)) {
                            names.push_back(*bsd);
                        }
                        break;
                    }
                }
            }
        }
    }
    // The names so far may be partitions. "disk0s2" and "disk0s3" both become "disk0", which is
    // listed once, in a form that can be compared with the whole media in copyExternalDisks.
    std::vector<std::string> wholes;
    for (const std::string& name : names) {
        if (auto whole = WholeDiskName(session, name)) {
            if (std::find(wholes.begin(), wholes.end(), *whole) == wholes.end()) {
                wholes.push_back(*whole);
            }
        }
    }
    return wholes;
}

// The media's device reports a virtual interconnect (an attached image).
bool OnVirtualInterface(const IOKit::Object& media) {
    // The protocol characteristics are looked up two levels above the media. If a level or the
    // property is missing, the disk counts as not virtual.
    auto parent = media.parent();
    auto device = parent ? parent->parent() : std::nullopt;
    if (!device) {
        return false;
    }
    auto characteristics =
        device->property(kIOPropertyProtocolCharacteristicsKey, plat::CFDictionaryGetTypeID());
    if (!characteristics) {
        return false;
    }
    auto key = MakeString(kIOPropertyPhysicalInterconnectTypeKey);
    auto value = plat::CFDictionaryGetValue(
        static_cast<plat::CFDictionaryRef>(characteristics.get()), key.get());
    // A dictionary value can be of any Core Foundation type, so the type is checked before the
    // comparison. The value is borrowed and stays valid while `characteristics` is held.
    if (!value || plat::CFGetTypeID(value) != plat::CFStringGetTypeID()) {
        return false;
    }
    auto wanted = MakeString(kVirtualInterface);
    return plat::CFEqual(value, wanted.get());
}

// Such media are whole disks to the registry but lie on top of a physical disk that has a media
// object of its own. An unknown class counts as not synthesized.
bool Synthesized(const IOKit::Object& media) {
    const std::optional<std::string>& cls = media.className();
    return cls && (*cls == "CoreStorageLogical" || *cls == "AppleAPFSMedia");
}

}  // namespace

// The caller owns the returned array. If no session can be opened, it gets an empty array rather
// than null.
CFRef<plat::CFArrayRef> copyExternalDisks(uint32_t options, const ExternalDiskFilter& filter) {
    auto result = CFRef<plat::CFMutableArrayRef>::Adopt(
        plat::CFArrayCreateMutable(nullptr, 0, &plat::kCFTypeArrayCallBacks));
    auto session = CFRef<plat::DASessionRef>::Adopt(plat::DASessionCreate(nullptr));
    if (!session || !result) {
        return CFRef<plat::CFArrayRef>::Adopt(
            plat::CFArrayCreate(nullptr, nullptr, 0, &plat::kCFTypeArrayCallBacks));
    }
    std::vector<std::string> excluded;
    // A set option bit widens the result. The system's disks are looked up once, before the loop,
    // and only when they are to be left out.
    if ((options & kExternalDisksWithSystemDisks) == 0) {
        excluded = SystemDisks(session.get());
    }
    // Passed on to the filter and not compared here, so a disk below the minimum is still listed.
    const uint64_t minimumSize =
        mcom::isT2Platform() ? kRecoveryMinimumSizeT2 : kRecoveryMinimumSize;
    auto resizableKey = MakeString(kRecoveryBuilderResizableKey);
    if (auto media = IOKit::Iterator::matching(kIOMediaClass)) {
        while (auto m = media->next()) {
            if (m->boolProperty(kIOMediaWholeKey) != true) {
                continue;
            }
            const std::optional<std::string> bsd = m->stringProperty(kIOBSDNameKey);
            if (!bsd || bsd->empty() ||
                std::find(excluded.begin(), excluded.end(), *bsd) != excluded.end()) {
                continue;
            }
            // The option is tested first, which saves the registry lookups when virtual disks are
            // wanted.
            if ((options & kExternalDisksWithVirtualDisks) == 0 && OnVirtualInterface(*m)) {
                continue;
            }
            if (Synthesized(*m)) {
                continue;
            }
            auto disk = CFRef<plat::DADiskRef>::Adopt(
                plat::DADiskCreateFromIOMedia(nullptr, session.get(), m->rawValue()));
            auto description = CFRef<plat::CFDictionaryRef>::Adopt(
                disk ? plat::DADiskCopyDescription(disk.get()) : nullptr);
            if (!description) {
                continue;
            }
            // An empty filter marks no disk; the descriptions are then added unchanged.
            if (filter && filter(bsd->c_str(), minimumSize)) {
                // The description is immutable, so the extra key goes into a mutable copy. The
                // array retains what is appended, and the local references can go at the end of
                // the pass.
                auto copy = CFRef<plat::CFMutableDictionaryRef>::Adopt(
                    plat::CFDictionaryCreateMutableCopy(nullptr, 0, description.get()));
                if (!copy) {
                    continue;
                }
                plat::CFDictionarySetValue(copy.get(), resizableKey.get(), plat::kCFBooleanTrue);
                plat::CFArrayAppendValue(result.get(), copy.get());
            } else {
                plat::CFArrayAppendValue(result.get(), description.get());
            }
        }
    }
    // Hands the one reference to the mutable array over to the result, without a copy.
    return CFRef<plat::CFArrayRef>::Adopt(result.release());
}

bool hasRecoveryPartition() {
    auto session = CFRef<plat::DASessionRef>::Adopt(plat::DASessionCreate(nullptr));
    if (!session) {
        return false;
    }
    try {
        // The search reports most of its failures by throwing, hence the catch-all below, which
        // turns them into a plain "no".
        mcom::recovery::Disk found = mcom::recovery::findRecoveryDisk(session.get());
        return found.disk() != nullptr;
    } catch (...) {
        // No system disk, a refused mount, DiskManagement's error or no
        // partition with the image: no media can be built.
        return false;
    }
}

bool showsModeToolbarItem() {
    const mcom::SystemVersion running = mcom::currentSystemVersion();
    // A major version of -1 stands for an unknown system. It needs its own test because it would
    // compare as older than 11.0 and show the item. So 10.15 shows it outside the installation
    // environment, and 11.0 does not.
    return running.major != -1 &&
           mcom::compareSystemVersions(running, mcom::SystemVersion{11, 0}) < 0 &&
           !SystemInfo::isOSInstallEnvironment();
}

}  // namespace app
