/*
 * Turns an archive description into directory rows and takes them out again, working through one
 * shared interface pointer that must be set first. Adding writes the archive row, then each disk
 * row followed by the rows of its partitions. Flag columns sum up what lies below them, so disk
 * and archive rows are finished by an update once their children have been walked. One commit
 * closes an addition, while removal commits once per identifier. The folder listing only reads the
 * places stored in the rows.
 */
#include "vdarcsupp_db.h"

#include <strings.h>

#include <cstring>

namespace VD_ArcSupp {

namespace {

// Borrowed, not owned: nothing here deletes it, so the object must outlive its use or be replaced
// by null first.
IVDArcDirectory* g_directory = nullptr;

constexpr uint32_t kInfoExtended = 1u << 1;
constexpr uint32_t kInfoFreeSpace = 1u << 6;
constexpr uint32_t kInfoRaw = 1u << 9;
constexpr uint32_t kInfoVolumeMember = 1u << 10;
constexpr uint32_t kVvhdPassword = 1u << 8;
constexpr uint32_t kContainerVvhd = 7;

// Narrows to 32 bits, which loses nothing for the row kinds and 32-bit times passed in. Sizes go
// through Unsigned, which keeps 64 bits.
std::string Int(int64_t v) {
    return std::to_string(int32_t(v));
}

std::string Unsigned(uint64_t v) {
    return std::to_string(v);
}

uint32_t Level(const VDArcDbArchive& arc) {
    // Options 0x103 of a kind 7 container give level 3; other container kinds give 0 whatever the
    // word holds.
    return arc.containerType == kContainerVvhd ? (arc.vvhdOptions & 7) : 0;
}

int ArchiveType(const VDArcDbArchive& arc) {
    // The Hyper-V bit wins: with bits 11 and 12 both set the row kind is 10, not 11.
    if ((arc.archiveFlags & kArcFlagHyperV) != 0) {
        return kRowHyperV;
    }
    return (arc.archiveFlags & kArcFlagBit12) != 0 ? kRowArchiveBit12 : kRowArchive;
}

// The columns every row of the archive shares, after its own kind and
// identifiers.
void Common(VDArcDbFields& f, const VDArcDbArchive& arc, const std::string& size,
            const std::string& location, bool hostAlways) {
    f.push_back({kColCreated, Int(arc.created)});
    f.push_back({kColLongComment, arc.label});
    f.push_back({kColSize, size});
    f.push_back({kColLocation, location});
    f.push_back({kColIndexLocation, arc.indexPath});
    // An archive row leaves the column out when there is no host path; disk and partition rows ask
    // for it even when empty.
    if (!arc.hostPath.empty() || hostAlways) {
        f.push_back({kColHostAddress, arc.hostPath});
    }
}

}  // namespace

void VD_ArcSupp_ArchiveDB_SetDirectory(IVDArcDirectory* directory) {
    g_directory = directory;
}

IVDArcDirectory* VD_ArcSupp_ArchiveDB_GetDirectory() {
    return g_directory;
}

// A pinned increment with compression level 2 and nothing else set gives 0x60 + 0x1 + 0x4 + 0x100
// = 0x165.
uint32_t VD_ArcSupp_ArchiveDB_FlagWord(const VDArcDbArchive& arc, bool pinned, bool partitions3,
                                       bool partitions4, bool fileLevel) {
    uint32_t w = 0x60;  // bits 5 and 6: a virtual-drive archive row
    if ((arc.archiveFlags & kArcFlagIncrement) != 0) {
        w |= 1u << 0;
    }
    if (arc.containerType == kContainerVvhd && (arc.vvhdOptions & kVvhdPassword) != 0) {
        w |= 1u << 1;
    }
    if (Level(arc) != 0) {
        w |= 1u << 2;
    }
    if (partitions3) {
        w |= 1u << 3;
    }
    if (partitions4) {
        w |= 1u << 4;
    }
    if (fileLevel) {
        w |= 1u << 7;
    }
    if (pinned) {
        w |= 1u << 8;
    }
    return w;
}

bool VD_ArcSupp_ArchiveDB_AddVDArcRows(const VDArcDbArchive& arc, bool updateOnly, bool pinned,
                                       bool replaying) {
    IVDArcDirectory* d = g_directory;
    if (d == nullptr || arc.guid == 0) {
        return false;
    }
    // Sampled once, before any write, and used for the whole call: a registered archive gets
    // updates only, a new one gets inserts first.
    const bool had = d->Exists(arc.guid);
    // These refusals come before the first write, so they leave the directory as it was.
    if ((updateOnly && !had) || (replaying && had) ||
        (arc.archiveFlags & kArcFlagJobDatabase) != 0) {
        return false;
    }
    const int type = ArchiveType(arc);
    VDArcDbFields archive;
    archive.push_back({kColArchiveType, Int(type)});
    archive.push_back({kColArchiveID, d->GuidText(arc.guid)});
    if ((arc.archiveFlags & kArcFlagIncrement) != 0) {
        archive.push_back({kColBaseArchiveID, d->GuidText(arc.parentGuid)});
    }
    // The archive row uses the index file for both places; disk and partition rows put the image
    // path in the location column.
    Common(archive, arc, Unsigned(arc.size), arc.indexPath, false);
    if (!had) {
        // Rows of an archive written earlier at the same place go first.
        for (const IVDArcDirectory::RowPlace& row : d->Places()) {
            // Disk and partition rows carry the archive's index path too, so they can match here
            // like the archive row. Places returns a vector by value, so removing rows does not
            // disturb the loop.
            if (strcasecmp(row.indexLocation.c_str(), arc.indexPath.c_str()) == 0 &&
                strcasecmp(row.hostAddress.c_str(), arc.hostPath.c_str()) == 0) {
                d->Remove(row.id);
            }
        }
        // Goes in without its flags column, which depends on the partitions walked below.
        d->Insert(archive);
    }
    bool any3 = false;
    bool any4 = arc.exclusions;
    // A Hyper-V archive is registered by its archive row alone.
    if ((arc.archiveFlags & kArcFlagHyperV) == 0) {
        for (const VDArcDbDisk& disk : arc.disks) {
            const std::string size = Unsigned(disk.size);
            VDArcDbFields row = d->DiskSource(disk.info);
            row.push_back({kColArchiveType, Int(kRowDisk)});
            row.push_back({kColArchiveID, d->GuidText(disk.guid)});
            row.push_back({kColParentType, Int(type)});
            row.push_back({kColParentID, d->GuidText(arc.guid)});
            Common(row, arc, size, disk.imagePath, true);
            if (!had) {
                d->Insert(row);
            }
            bool disk3 = false;
            bool disk4 = false;
            for (const VDArcDbPart& part : disk.parts) {
                // Collected before the skip below, so a partition without a row of its own still
                // counts in the flags of its disk and archive.
                disk3 = disk3 || (part.infoFlags & kInfoRaw) != 0;
                disk4 = disk4 || part.masks;
                if ((part.infoFlags & (kInfoExtended | kInfoFreeSpace)) != 0 ||
                    ((part.infoFlags & kInfoVolumeMember) != 0 && !part.firstOfVolume)) {
                    continue;
                }
                VDArcDbFields p = d->PartSource(part.info);
                p.push_back({kColArchiveType, Int(kRowPartition)});
                p.push_back({kColArchiveID, d->GuidText(part.guid)});
                p.push_back({kColParentType, Int(kRowDisk)});
                p.push_back({kColParentID, d->GuidText(disk.guid)});
                // A partition row shows the size and image of its whole disk, not figures of its
                // own.
                Common(p, arc, size, disk.imagePath, true);
                p.push_back({kColArchiveFlags,
                             d->DescribeFlags(1, Level(arc),
                                              VD_ArcSupp_ArchiveDB_FlagWord(
                                                  arc, pinned, (part.infoFlags & kInfoRaw) != 0,
                                                  part.masks, part.fileLevel))});
                if (had) {
                    d->Update(part.guid, p);
                } else {
                    d->Insert(p);
                }
            }
            any3 = any3 || disk3;
            any4 = any4 || disk4;
            // Added after the insert above, so the update that follows is what brings the flags
            // into a new disk row.
            row.push_back({kColArchiveFlags,
                           d->DescribeFlags(1, Level(arc),
                                            VD_ArcSupp_ArchiveDB_FlagWord(arc, pinned, disk3, disk4,
                                                                          disk.fileLevel))});
            d->Update(disk.guid, row);
        }
    }
    // The count is the disks plus one for the archive itself. Two disks at level 2 with flag word
    // 0x165 read "arc{0003,02,00000165}" in the interface's format.
    archive.push_back(
        {kColArchiveFlags, d->DescribeFlags(arc.diskRecords + 1, Level(arc),
                                            VD_ArcSupp_ArchiveDB_FlagWord(
                                                arc, pinned, any3, any4,
                                                (arc.archiveFlags & kArcFlagFileLevel) != 0))});
    d->Update(arc.guid, archive);
    return d->Commit();
}

bool VD_ArcSupp_ArchiveDB_RemoveVDArcRows(uint64_t id) {
    IVDArcDirectory* d = g_directory;
    // An unknown identifier ends here, without a needless commit.
    if (d == nullptr || id == 0 || !d->Exists(id)) {
        return false;
    }
    if (!d->Remove(id)) {
        return false;
    }
    return d->Commit();
}

bool VD_ArcSupp_ArchiveDB_RemoveVDArcRows(const VDArcDbArchive& arc) {
    bool any = false;
    for (const VDArcDbDisk& disk : arc.disks) {
        for (const VDArcDbPart& part : disk.parts) {
            // The call stands left of the "||" on purpose: the other way round, the first success
            // would short-circuit the remaining removals. Children go before their disk, and the
            // archive goes last.
            any = VD_ArcSupp_ArchiveDB_RemoveVDArcRows(part.guid) || any;
        }
        any = VD_ArcSupp_ArchiveDB_RemoveVDArcRows(disk.guid) || any;
    }
    return VD_ArcSupp_ArchiveDB_RemoveVDArcRows(arc.guid) || any;
}

// "/b/Work/work.x" gives stem "work" and folder "/b/Work"; the names agree without regard to case,
// so "/b/Work" is listed. "/b/work.x" is not, as its folder is "b".
bool VD_ArcSupp_ArchiveDB_GetVDArcPaths(char** out) {
    IVDArcDirectory* d = g_directory;
    if (d == nullptr) {
        return false;
    }
    std::vector<std::string> folders;
    for (const IVDArcDirectory::RowPlace& row : d->Places()) {
        std::string path = row.indexLocation;
        const size_t dot = path.find_last_of('.');
        if (path.empty() || dot == std::string::npos) {
            continue;
        }
        path.erase(dot);
        const size_t cut = path.find_last_of("/\\");
        if (cut == std::string::npos) {
            continue;
        }
        const std::string stem = path.substr(cut + 1);
        std::string folder = path.substr(0, cut);
        const size_t last = folder.find_last_of("/\\");
        if (last == std::string::npos) {
            continue;
        }
        if (strcasecmp(folder.substr(last + 1).c_str(), stem.c_str()) != 0) {
            continue;
        }
        bool known = false;
        // Several archives can share a folder; the spelling met first is kept.
        for (const std::string& f : folders) {
            known = known || strcasecmp(f.c_str(), folder.c_str()) == 0;
        }
        if (!known) {
            folders.push_back(folder);
        }
    }
    // On false nothing is written through `out`, so a caller must not count on it being cleared.
    if (folders.empty() || out == nullptr) {
        return false;
    }
    // Starts at 1 for the closing empty text: folders of 3 and 5 characters need 1 + 4 + 6 = 11
    // bytes.
    size_t total = 1;
    for (const std::string& f : folders) {
        total += f.size() + 1;
    }
    char* list = new char[total];
    size_t at = 0;
    for (const std::string& f : folders) {
        std::memcpy(list + at, f.c_str(), f.size() + 1);
        at += f.size() + 1;
    }
    list[at] = 0;
    *out = list;
    return true;
}

}  // namespace VD_ArcSupp
