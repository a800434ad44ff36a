// diskutil: mount, list, cs list, apfs list.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "iokit/io_registry.h"
#include "iokit/iokit.h"
#include "simmac/disk_table.h"
#include "tools/standin.h"
#include "volumes/apfs.h"
#include "volumes/volumes.h"

namespace plat::standin {
namespace {

using volumes::Volume;

// "disk0s2", "/dev/disk0s2", "/dev/rdisk0s2".
std::optional<simmac::DeviceName> DeviceOf(const std::string& arg) {
    // The /dev path form is tried first and the bare name second; an argument that is neither
    // gives nullopt, which callers must check.
    if (auto d = simmac::ParseDevicePath(arg)) {
        return d;
    }
    return simmac::ParseBsdName(arg);
}

// Linear search by exact BSD name. The result points into the caller's vector, so that vector must
// outlive it and stay unchanged; nullptr means that no volume has the name.
const Volume* FindIn(const std::vector<Volume>& all, const std::string& bsd) {
    for (const Volume& v : all) {
        if (v.bsd_name == bsd) {
            return &v;
        }
    }
    return nullptr;
}

// Looks the device up among the present volumes and records a mount point for it. Returns 0 when
// the volume is mounted at the end, also when it already was, and 1 with a message on standard
// error otherwise.
int MountVolume(const std::string& arg) {
    auto dev = DeviceOf(arg);
    std::vector<Volume> all = volumes::AllVolumes();
    // v points into all, which therefore stays in scope to the end of the function.
    const Volume* v = dev ? FindIn(all, dev->BsdName()) : nullptr;
    if (!v) {
        int err = 0;
        // Tells two failures apart: a device that resolves but is no volume, such as a whole disk,
        // and a name that does not parse or resolve at all.
        if (dev && simmac::ResolveDevice(*dev, &err, nullptr)) {
            std::fprintf(stderr, "Volume on %s failed to mount: it is not a volume\n",
                         dev->BsdName().c_str());
        } else {
            std::fprintf(stderr, "Unable to find disk for %s\n", arg.c_str());
        }
        return 1;
    }
    const std::string name = v->name.empty() ? "Untitled" : v->name;
    if (v->fs_type.empty()) {
        std::fprintf(stderr, "Volume on %s failed to mount: no file system that can be mounted\n",
                     v->bsd_name.c_str());
        return 1;
    }
    // A volume that has a mount point keeps it: SetMount is skipped and the success line below is
    // printed all the same.
    if (!volumes::MountPointOf(v->bsd_name, all)) {
        std::string error;
        if (!volumes::SetMount(v->bsd_name, volumes::FreeMountPath(name), &error)) {
            std::fprintf(stderr, "Volume %s on %s failed to mount: %s\n", name.c_str(),
                         v->bsd_name.c_str(), error.c_str());
            return 1;
        }
    }
    std::printf("Volume %s on %s mounted\n", name.c_str(), v->bsd_name.c_str());
    return 0;
}

// The TYPE column of a partition.
std::string TypeName(const std::string& content) {
    static const std::map<std::string, std::string> kNames = {
        {volumes::kContentEfi, "EFI"},
        {volumes::kContentAppleBoot, "Apple_Boot"},
        {volumes::kContentHfs, "Apple_HFS"},
        {volumes::kContentApfsStore, "Apple_APFS"},
        {volumes::kContentCoreStorage, "Apple_CoreStorage"},
        {volumes::kContentBasicData, "Microsoft Basic Data"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft Reserved"},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows Recovery"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux Filesystem"},
    };
    // A content value that is not in the table is shown as it is, so an unknown partition type
    // stays visible in the listing.
    auto it = kNames.find(content);
    return it != kNames.end() ? it->second : content;
}

// Prints one line of the table. The widths are minimums, so a longer text is not cut but pushes
// the later columns right. They must stay equal to those in Header.
void Row(unsigned index, const std::string& type, const std::string& name, const std::string& size,
         const std::string& id) {
    std::printf("%4u:%27s %-23s %-10s %s\n", index, type.c_str(), name.c_str(), size.c_str(),
                id.c_str());
}

void Header(const std::string& title) {
    std::printf("%s:\n", title.c_str());
    std::printf("%4s:%27s %-23s %-10s %s\n", "#", "TYPE", "NAME", "SIZE", "IDENTIFIER");
}

// Prints the physical disks first, then the APFS containers as synthesized disks. An empty only
// lists everything; otherwise it must be a whole-disk name such as "disk0", because it is compared
// with whole disks and containers, not with slices.
int List(const std::string& only) {
    std::vector<std::string> errors;
    std::vector<simmac::Disk> disks = simmac::LoadDisks(&errors);
    std::vector<Volume> all = volumes::VolumesOf(disks);
    // A failed APFS load is not reported here: the physical disks are still listed, just without
    // container names and without the synthesized part.
    auto apfs = volumes::LoadApfs(nullptr);
    bool any = false;
    for (const simmac::Disk& d : disks) {
        if (!only.empty() && only != d.bsd_name) {
            continue;
        }
        any = true;
        Header("/dev/" + d.bsd_name + " (" + (d.config.internal ? "internal" : "external") +
               ", physical)");
        const char* scheme = d.table.scheme == simmac::Scheme::kGpt   ? "GUID_partition_scheme"
                             : d.table.scheme == simmac::Scheme::kMbr ? "FDisk_partition_scheme"
                                                                      : "";
        // Index 0 stands for the whole disk; the partitions below use their own number, so row 2
        // of disk0 is disk0s2.
        Row(0, scheme, "", "*" + HumanSize(d.size), d.bsd_name);
        for (const simmac::Partition& p : d.table.partitions) {
            std::string bsd = d.bsd_name + "s" + std::to_string(p.number);
            const Volume* v = FindIn(all, bsd);
            // The volume's own name wins over the name in the partition table, which is the
            // fallback when there is no volume or its name is empty.
            std::string name = v && !v->name.empty() ? v->name : p.name;
            std::string type = TypeName(p.content);
            // A partition that backs a container shows that container instead, which leads the
            // reader to the matching synthesized disk further down. This overrides both values set
            // above.
            if (apfs && apfs->ContainerOfStore(bsd)) {
                type = "Apple_APFS";
                name = "Container " + apfs->ContainerOfStore(bsd)->bsd_name;
            }
            Row(p.number, type, name, HumanSize(p.length), bsd);
        }
        std::printf("\n");
    }
    // The conditional yields a temporary vector, a copy of the containers or an empty one when
    // APFS did not load; the range-for keeps it alive for the whole loop.
    for (const auto& c : apfs ? apfs->containers : std::vector<volumes::ApfsContainer>{}) {
        if (!only.empty() && only != c.bsd_name) {
            continue;
        }
        any = true;
        std::string stores;
        for (const auto& s : c.stores) {
            // The separator goes before each store but the first, giving for example "disk0s2,
            // disk1s2".
            stores += (stores.empty() ? "" : ", ") + s.bsd_name;
        }
        Header("/dev/" + c.bsd_name + " (synthesized)");
        Row(0, "APFS Container Scheme", "-", "+" + HumanSize(c.size), c.bsd_name);
        // 33 blanks are the index (4), the colon (1), the type (27) and a space (1), so the text
        // starts under the NAME column.
        std::printf("%33s Physical Store %s\n", "", stores.c_str());
        unsigned i = 0;
        for (const auto& v : c.volumes) {
            const Volume* mine = FindIn(all, v.bsd_name);
            // The index counts volumes from 1 in container order and is not taken from the
            // identifier. The size shown is the space the volume uses, or 0 when it is not among
            // the loaded volumes.
            Row(++i, "APFS Volume", v.name, HumanSize(mine ? mine->used : 0), v.bsd_name);
        }
        std::printf("\n");
    }
    // Load errors come after the tables and do not change the exit status.
    for (const auto& e : errors) {
        std::fprintf(stderr, "diskutil: %s\n", e.c_str());
    }
    // Finding nothing is a failure only when a certain disk was asked for.
    if (!only.empty() && !any) {
        std::fprintf(stderr, "Could not find disk: %s\n", only.c_str());
        return 1;
    }
    return 0;
}

// Reads a string property. A missing key, a value of another type and a string without a direct
// UTF-8 pointer all give "", which the callers take as absent.
std::string Text(CFDictionaryRef d, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(d, k);
    // Only the key is released: it was created here, while the value still belongs to the
    // dictionary.
    CFRelease(k);
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) {
        return "";
    }
    const char* p = CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8);
    return p ? p : "";
}

// Walks a registry snapshot once and collects physical and logical volumes under their group's
// UUID. Either kind may come first, as operator[] creates the group on first sight. The map also
// makes the output sorted by UUID.
int CoreStorageList() {
    struct Group {
        std::string name;
        std::vector<std::pair<std::string, std::string>> physical;  // uuid, disk
        std::vector<std::pair<std::string, std::string>> logical;
    };
    std::map<std::string, Group> groups;
    auto snap = iokit::BuildSnapshot();
    std::vector<iokit::Entry*> entries;
    snap->Descendants(snap->root, &entries);
    for (iokit::Entry* e : entries) {
        std::string bsd = Text(e->properties, kIOBSDNameKey);
        std::string pv_group = Text(e->properties, "com.apple.corestorage.lvg.uuid");
        if (!pv_group.empty()) {
            Group& g = groups[pv_group];
            std::string name = Text(e->properties, "com.apple.corestorage.lvg.name");
            // Only a non-empty name is stored, so a physical volume without one does not erase the
            // name another has given.
            if (!name.empty()) {
                g.name = name;
            }
            g.physical.emplace_back(Text(e->properties, "com.apple.corestorage.pv.uuid"), bsd);
        }
        std::string lv_group = Text(e->properties, "CoreStorage LVG UUID");
        if (!lv_group.empty()) {
            groups[lv_group].logical.emplace_back(Text(e->properties, "UUID"), bsd);
        }
    }
    if (groups.empty()) {
        std::printf("No CoreStorage logical volume groups found\n");
        return 0;
    }
    std::printf("CoreStorage logical volume groups (%zu found)\n", groups.size());
    for (const auto& [uuid, g] : groups) {
        std::printf("|\n+-- Logical Volume Group %s\n", uuid.c_str());
        std::printf("    =========================================================\n");
        std::printf("    Name:         %s\n", g.name.c_str());
        for (const auto& [pv, disk] : g.physical) {
            std::printf("    |\n    +-< Physical Volume %s\n", pv.c_str());
            std::printf("    |   Disk:     %s\n", disk.c_str());
        }
        for (const auto& [lv, disk] : g.logical) {
            std::printf("    |\n    +-> Logical Volume %s\n", lv.c_str());
            std::printf("        Disk:     %s\n", disk.c_str());
        }
    }
    return 0;
}

// Exact byte count followed by the readable size. The cast matches %llu, as uint64_t may be a
// different type on some platforms.
std::string Bytes(uint64_t n) {
    return Format("%llu B (%s)", static_cast<unsigned long long>(n), HumanSize(n).c_str());
}

// Unlike List, this treats a failed load as an error, since it has nothing else to show; having no
// containers is a success.
int ApfsList() {
    std::string error;
    auto apfs = volumes::LoadApfs(&error);
    if (!apfs) {
        std::fprintf(stderr, "diskutil: %s\n", error.c_str());
        return 1;
    }
    if (apfs->containers.empty()) {
        std::printf("No APFS Containers found\n");
        return 0;
    }
    std::printf("APFS Containers (%zu found)\n", apfs->containers.size());
    for (const auto& c : apfs->containers) {
        std::printf("|\n+-- Container %s %s\n", c.bsd_name.c_str(), c.uuid.c_str());
        std::printf("    ====================================================\n");
        std::printf("    APFS Container Reference:     %s\n", c.bsd_name.c_str());
        std::printf("    Size (Capacity Ceiling):      %s\n", Bytes(c.size).c_str());
        std::printf("    Capacity In Use By Volumes:   %s\n", Bytes(c.used).c_str());
        // The values are unsigned, so the difference is clamped: size 100 with used 120 prints 0
        // instead of wrapping to a huge number.
        std::printf("    Capacity Not Allocated:       %s\n",
                    Bytes(c.size > c.used ? c.size - c.used : 0).c_str());
        std::printf("    Fusion Drive:                 %s\n", c.fusion ? "Yes" : "No");
        for (const auto& s : c.stores) {
            std::printf("    |\n    +-< Physical Store %s\n", s.bsd_name.c_str());
            std::printf("    |   -----------------------------------------------------------\n");
            std::printf("    |   APFS Physical Store Disk:   %s\n", s.bsd_name.c_str());
            std::printf("    |   Size:                       %s\n", Bytes(s.size).c_str());
        }
        for (const auto& v : c.volumes) {
            std::printf("    |\n    +-> Volume %s\n", v.bsd_name.c_str());
            std::printf("        ---------------------------------------------------\n");
            std::printf("        APFS Volume Disk (Role):   %s (%s)\n", v.bsd_name.c_str(),
                        v.role.empty() ? "No specific role" : v.role.c_str());
            std::printf("        Name:                      %s\n", v.name.c_str());
        }
    }
    return 0;
}

// Returns the exit status so that a caller can end with "return Usage()".
int Usage() {
    std::fprintf(stderr,
                 "Usage:  diskutil <verb> <options>\n"
                 "        verbs of the simulated Mac: mount DEVICE, list [DISK], cs list, "
                 "apfs list\n");
    return 1;
}

}  // namespace

// Picks the verb by its words and the exact argument count, so a surplus argument ends in the
// usage text. The program name is dropped first, which needs argc to be at least 1.
int Diskutil(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 2 && a[0] == "mount") {
        return MountVolume(a[1]);
    }
    if (!a.empty() && a[0] == "list" && a.size() <= 2) {
        std::string only;
        if (a.size() == 2) {
            auto dev = DeviceOf(a[1]);
            // A slice is widened to its whole disk: "/dev/disk0s2" lists disk0. Text that does not
            // parse is passed on as typed, and List then reports it as not found.
            only = dev ? "disk" + std::to_string(dev->disk) : a[1];
        }
        return List(only);
    }
    if (a.size() == 2 && a[0] == "cs" && a[1] == "list") {
        return CoreStorageList();
    }
    if (a.size() == 2 && a[0] == "apfs" && a[1] == "list") {
        return ApfsList();
    }
    return Usage();
}

}  // namespace plat::standin
