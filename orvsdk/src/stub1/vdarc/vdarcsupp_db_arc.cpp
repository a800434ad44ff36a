// The directory rows of a descriptor: what VD_ArcSupp_ArchiveDB_AddVDArcRows
// writes, taken from the records of an index file.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "orv/acts.h"
#include "stub1/model_root.h"
#include "vdarccore_handles.h"
#include "vdarccore_records.h"
#include "vdarcsupp_db.h"

namespace VD_ArcSupp {

namespace {

// A missing file, or one that is not a regular file, counts as 0, so the sums built from this
// never fail.
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}

bool NotEmpty(const char* list, uint32_t length) {
    return list != nullptr && length > 0 && list[0] != 0;
}

// A fixed field may be full to its last byte without a NUL, so the length is bounded by the field.
std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// The buffer goes in holding the index path and is taken as the image path on result 0. Otherwise
// the text is empty, which FileSize counts as 0.
std::string DiskImagePath(const VD_Arc::_VDArcDisk* disk, const char* indexPath) {
    char path[1024] = {};
    std::snprintf(path, sizeof path, "%s", indexPath);
    return VD_Arc::VD_Arc_FormatVDArcDiskPath(disk, path) == 0 ? path : std::string();
}

}  // namespace

// The result points into `records` for its disk and partition information, so it must not be used
// after them. Disk and partition walks stop at the first record they cannot reach and keep what
// came before.
VDArcDbArchive VD_ArcSupp_ArchiveDB_Describe(const VD_Arc::VDArc* arc, const char* indexPath,
                                             VDArcDbRecords* records) {
    using namespace VD_Arc;
    VDArcDbArchive a;
    a.guid = arc->self.guid;
    a.parentGuid = arc->parent.guid;
    a.archiveFlags = arc->flags;
    a.containerType = arc->vdKind;
    a.vvhdOptions = arc->vdOptions;
    a.exclusions = NotEmpty(VD_Arc_GetVDArcExcludeMasks(arc), arc->excludeMasksLength) ||
                   NotEmpty(VD_Arc_GetVDArcExcludeWriters(arc), arc->excludeWritersLength);
    a.created = int32_t(uint32_t(arc->created));
    a.label = Text(arc->label, sizeof arc->label);
    a.indexPath = indexPath != nullptr ? indexPath : "";
    a.size = FileSize(a.indexPath);
    // Only the count is taken for a Hyper-V archive: its disk list stays empty and its size is
    // that of the index file.
    if ((arc->flags & kVDArcHyperV) != 0) {
        a.diskRecords = VD_Arc_GetVDArcDisksNumber(arc);
        return a;
    }
    const uint32_t disks = VD_Arc_GetVDArcDisksNumber(arc);
    records->disks.reserve(disks);
    for (uint32_t i = 0; i < disks; ++i) {
        uint32_t r = 0;
        _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, i, &r, false);
        if (disk == nullptr) {
            break;  // the walk ends at the first record it cannot reach
        }
        // Counts the disks reached, so it agrees with the list even if the archive announces more.
        ++a.diskRecords;
        VDArcDbDisk d;
        d.guid = disk->guid;
        records->disks.emplace_back(sizeof(_DISK_INFO), 0);
        auto* info = reinterpret_cast<_DISK_INFO*>(records->disks.back().data());
        VD_Arc_FillDiskInfoFromVDArcDisk(info, disk, nullptr);
        d.info = info;
        d.imagePath = DiskImagePath(disk, a.indexPath.c_str());
        // The index file counts in each disk's size but once in the archive's. An index of 10 with
        // images of 100 and 200 gives disks of 110 and 210 and an archive of 310.
        d.size = FileSize(a.indexPath) + FileSize(d.imagePath);
        d.fileLevel = (disk->flags & kVDArcDiskPartBit3) != 0;
        a.size += FileSize(d.imagePath);
        const uint32_t parts = VD_Arc_GetVDArcDiskPartsNumber(disk);
        for (uint32_t j = 0; j < parts; ++j) {
            _VDArcPart* part = VD_Arc_GetVDArcPart(disk, j, &r, false);
            if (part == nullptr) {
                break;
            }
            VDArcDbPart p;
            p.guid = part->guid;
            // When this outer vector grows, the inner ones are moved and their heap buffers stay
            // put, so the information pointers handed out earlier remain valid.
            records->parts.emplace_back(sizeof(_PARTITION_INFO), 0);
            auto* pinfo = reinterpret_cast<_PARTITION_INFO*>(records->parts.back().data());
            VD_Arc_FillPartInfoFromVDArcPart(pinfo, part, nullptr);
            p.info = pinfo;
            p.infoFlags = uint32_t(pinfo->u64(_PARTITION_INFO::kOffPartFlags));
            uint32_t l1 = 0, l2 = 0;
            const char* m1 = VD_Arc_GetVDArcPartMasks(part, 1, &l1);
            const char* m2 = VD_Arc_GetVDArcPartMasks(part, 2, &l2);
            p.masks = NotEmpty(m1, l1) || NotEmpty(m2, l2);
            p.fileLevel = (part->flags & kVDArcPartRestoreFiles) != 0;
            // The same bit is kInfoVolumeMember in the row writer, which reads firstOfVolume only
            // when it is set.
            if ((p.infoFlags & (1u << 10)) != 0) {
                // Only the first member of a volume stands for it.
                VDArcItemSelectorList members;
                const uint32_t s = VD_Arc_AddRemoveVDArcPartItemSelector(
                    const_cast<VDArc*>(arc), part, i, j, &members, true, false, false,
                    _VDArcItemOptions{});
                // If the lookup fails or finds no members, the partition counts as the first one
                // and so still gets a row.
                p.firstOfVolume = !(s == 0 && !members.empty() && members.front().part != part);
            }
            d.parts.push_back(p);
        }
        a.disks.push_back(std::move(d));
    }
    return a;
}

bool VD_ArcSupp_ArchiveDB_AddVDArc(CModelRoot*, VD_Arc::VDArc* arc,
                                   const _STUB_FILE_INFO* indexFile, bool updateOnly, bool pinned,
                                   unsigned long long size) {
    // Checked before describing, which would stat the index file and images for nothing.
    if (arc == nullptr || indexFile == nullptr || VD_ArcSupp_ArchiveDB_GetDirectory() == nullptr) {
        return false;
    }
    VDArcDbRecords records;
    VDArcDbArchive a = VD_ArcSupp_ArchiveDB_Describe(
        arc, Text(indexFile->path, sizeof indexFile->path).c_str(), &records);
    // The caller's figure replaces the archive total only; disk sizes stay as measured.
    if (size != 0) {
        a.size = size;
    }
    // During a restart-log replay this makes the row writer leave an already registered archive
    // alone.
    return VD_ArcSupp_ArchiveDB_AddVDArcRows(a, updateOnly, pinned,
                                             CModelRoot::m_DoRestartLog != 0);
}

bool VD_ArcSupp_ArchiveDB_RemoveVDArc(VD_Arc::_VDGuid* id) {
    return id != nullptr && VD_ArcSupp_ArchiveDB_RemoveVDArcRows(uint64_t(*id));
}

bool VD_ArcSupp_ArchiveDB_RemoveVDArc(VD_Arc::VDArc* arc) {
    if (arc == nullptr) {
        return false;
    }
    VDArcDbRecords records;
    // Removal reads only the identifiers, so an empty index path will do: sizes and image paths
    // play no part. For a Hyper-V archive no disks are described, and just the archive identifier
    // is removed.
    return VD_ArcSupp_ArchiveDB_RemoveVDArcRows(VD_ArcSupp_ArchiveDB_Describe(arc, "", &records));
}

}  // namespace VD_ArcSupp
