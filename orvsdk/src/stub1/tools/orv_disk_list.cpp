// list: one line per model object of every disk.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "fdisk/guid_text.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "stub1/partdyn.h"
#include "stub1/tools/orv_disk.h"

namespace {

// Calls `visit` for each object in the order PART counts them; stops when
// it answers false.
void WalkParts(CDisk* disk, const std::function<bool(CPartition*)>& visit) {
    for (CBaseObj* o = disk->GetHead(); o != nullptr; o = disk->GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        if (!visit(p)) {
            return;
        }
        if (p->GetKind() == kObjExtended) {
            auto* ext = static_cast<CExtendedPartition*>(p);
            for (CBaseObj* l = ext->GetHead(); l != nullptr; l = ext->GetNextObj(l)) {
                if (!visit(static_cast<CPartition*>(l))) {
                    return;
                }
            }
        }
    }
}

// The volume manager's columns of a dynamic volume: manager, group (for
// VMFS the group GUID), volume (for VMFS its name) and layout; free space
// the manager keeps shows the layout "free". Nothing for other objects.
std::string DynamicColumns(CPartition* p) {
    if (!CDynamicVolume::Valid(p)) {
        return "";
    }
    auto* v = static_cast<CDynamicVolume*>(p);
    if (v->GetManager() == CDynamicVolume::kNone) {
        return "";
    }
    static const char* const kManagers[] = {"", "ldm", "lvm", "vmfs"};
    const uint32_t type = v->GetVolumeDynType();
    const char* layout = "other";
    if (p->IsFreeSpace() || p->IsFreeSpaceFdiskCreated()) {
        layout = "free";
    } else if (v->IsLdm()) {
        switch (type) {
            case CDynamicVolume::kDynSimple:
                layout = "simple";
                break;
            case CDynamicVolume::kDynMultiSimple:
                layout = "multi-simple";
                break;
            case CDynamicVolume::kDynSpanned:
                layout = "spanned";
                break;
            case CDynamicVolume::kDynStriped:
                layout = "striped";
                break;
            case CDynamicVolume::kDynMirrored:
                layout = "mirrored";
                break;
            case CDynamicVolume::kDynRaid5:
                layout = "raid5";
                break;
            default:
                break;
        }
    } else if (v->IsLvm()) {
        static const char* const kLvm[] = {"other",  "linear",  "mirror", "snapshot",
                                           "origin", "striped", "zero"};
        layout = type <= 6 ? kLvm[type] : "other";
    } else {
        layout = "extent";
    }
    std::string group = v->GetVolumeGroupName();
    std::string volume = v->GetVolumeVolumeName();
    if (v->IsVmfs()) {
        core::GUID g{};
        std::memcpy(&g, v->GetGroupGUID(), sizeof g);
        char text[40] = {};
        Guid2String(&g, text, sizeof text, 0);
        group = text;
        volume = v->GetVmfsName();
    }
    return std::string("\t") + kManagers[v->GetManager()] + "\t" + group + "\t" + volume + "\t" +
           layout;
}

}  // namespace

CDisk* DiskToolDisk(DiskTool& tool, unsigned disk) {
    if (tool.computer == nullptr) {
        return nullptr;
    }
    CDisk* d = tool.computer->GetDiskByNumber(disk);
    return CDisk::Valid(d) ? d : nullptr;
}

CPartition* DiskToolPart(DiskTool& tool, unsigned disk, unsigned part) {
    CDisk* d = DiskToolDisk(tool, disk);
    return d != nullptr ? DiskPartAt(d, part) : nullptr;
}

CPartition* DiskPartAt(CDisk* d, unsigned part) {
    CPartition* found = nullptr;
    unsigned i = 0;
    WalkParts(d, [&](CPartition* p) {
        if (i++ == part) {
            found = p;
            return false;
        }
        return true;
    });
    return CPartition::Valid(found) ? found : nullptr;
}

namespace {

const char* FsName(CPartition* p) {
    static const char* const kNames[30] = {
        "fat16", "fat12", "fat32",  "apfs", "ntfs", "ext2",  "swap", "swap2", "ext3",  "",
        "",      "",      "",       "",     "",     "",      "",     "",      "",      "",
        "",      "vozd",  "backup", "hfs",  "ext4", "exfat", "refs", "xfs",   "refs3", "btrfs"};
    if (p->IsFreeSpace() || p->IsFreeSpaceFdiskCreated() || p->GetKind() == kObjExtended) {
        return "-";
    }
    if (!p->IsFormatted()) {
        return "none";
    }
    const uint8_t code = p->GetFSType();
    return code < 30 && kNames[code][0] != '\0' ? kNames[code] : "other";
}

const char* KindName(CPartition* p) {
    if (p->IsFreeSpace() || p->IsFreeSpaceFdiskCreated()) {
        return "free";
    }
    if (p->GetKind() == kObjExtended) {
        return "extended";
    }
    if (p->IsDynamic()) {
        return "dynamic";
    }
    return p->IsPrimary() ? "primary" : "logical";
}

}  // namespace

int DiskList(DiskTool& tool, const DiskArgs& args) {
    if (!args.empty() || tool.computer == nullptr) {
        return 2;
    }
    for (CBaseObj* o = tool.computer->GetHead(); o != nullptr; o = tool.computer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (!CDisk::Valid(disk)) {
            continue;
        }
        unsigned index = 0;
        WalkParts(disk, [&](CPartition* p) {
            std::string line =
                std::to_string(disk->GetDiskNumber()) + "\t" + std::to_string(index++) + "\t" +
                KindName(p) + "\t" + std::to_string(p->GetStart()) + "\t" +
                std::to_string(p->GetEnd()) + "\t" + FsName(p) + "\t" +
                (p->IsFreeSpace() || p->IsFreeSpaceFdiskCreated() ? "" : p->GetLabel());
            line += DynamicColumns(p);
            std::printf("%s\n", line.c_str());
            return true;
        });
    }
    return 0;
}
