// Catalog records and threads: each file and folder record's size, name,
// mode and flags, its thread, the folders' valences and subfolder counts
// and the forks' sizes. Hands the counts of files, folders and identifiers
// to the volume header, and the parents, links and inodes it collects to
// the hierarchy and link passes.
#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

// Checks each catalog leaf record the tree walk delivers and gathers what the later steps compare.
// The walk passes the checker back as `context`, and CheckCatRecord fills maps keyed by
// identifier: records, threads, parents, valences, flags. CheckCatTree reads those maps once the
// walk is over, since a record and its thread can come in either order, and puts the wrong
// identifiers into sets. The Fix methods then read the records again by identifier and write them
// back. In the passes for later bitmap windows the same callback looks only at file extents.
Result CCheckHfs::s_CheckCatRecord(void* context, const uint8_t* key, const uint8_t* data,
                                   uint16_t size, int32_t*) {
    return static_cast<CCheckHfs*>(context)->CheckCatRecord(key, data, size);
}

namespace {

// The length is tested first, so the second unit is read only for a two-unit name. "." and ".."
// match; ".a" and "..." do not.
bool IsDotName(const HfsUniStr255& name) {
    return (name.length == 1 || name.length == 2) && name.unicode[0] == '.' &&
           (name.length == 1 || name.unicode[1] == '.');
}

}  // namespace

// Reports through `*count`, not through the result: -1 means the key itself cannot be used, and
// CheckNameModeFlags turns that into an unrepairable volume. A dot name leaves `*count` alone,
// because FixIllegalNames can rename it.
Result CCheckHfs::CheckCatName(uint32_t nameLength, const uint16_t* name, uint32_t, bool,
                               uint32_t id, int32_t* count) {
    if (nameLength == 0 || nameLength > 255) {
        HfsUniStr255 shown = {};
        // The length is cut to 255 before the copy, so a damaged length such as 4000 cannot run
        // past the fixed array of the name being shown.
        shown.length = uint16_t(std::min<uint32_t>(nameLength, 255));
        std::copy(name, name + shown.length, shown.unicode);
        Say("Invalid catalog name \"%s\".", NameText(shown).c_str());
        // No record can be found under such a key: nothing to rename it
        // from.
        *count = -1;
        return api::kOk;
    }
    HfsUniStr255 whole = {};
    whole.length = uint16_t(nameLength);
    std::copy(name, name + nameLength, whole.unicode);
    if (IsDotName(whole)) {
        Say("Illegal name %s.", nameLength == 1 ? "." : "..");
        // The new name is chosen by the repair, which sees the folder as
        // the repairs before it left it.
        m_illegalNames.insert(id);
    }
    return api::kOk;
}

Result CCheckHfs::CheckBSDInfo(const HfsCatalogKey& key, const HfsBSDInfo& bsd, bool folder,
                               uint32_t id) {
    // A mode of zero is taken as not set, so it is accepted for files and folders alike.
    if (bsd.fileMode == 0) {
        return api::kOk;
    }
    // The top four bits of a mode are the file type. A folder must have the directory type 0x4000;
    // a file may be a fifo, a character or block device, a regular file, a symbolic link or a
    // socket. Mode 0x41ED is thus good on a folder and bad on a file.
    const uint32_t kind = bsd.fileMode & 0xF000u;
    const bool good = folder ? kind == 0x4000
                             : (kind == 0x1000 || kind == 0x2000 || kind == 0x6000 ||
                                kind == 0x8000 || kind == 0xA000 || kind == 0xC000);
    if (!good) {
        Say("Invalid bsd permissions %o of \"%s\".", kind, NameText(key.nodeName).c_str());
        m_badModes.insert(id);
    }
    return api::kOk;
}

// Runs for file and folder records in the main walk only. It stores flags, link data and wrong
// values by identifier, for CheckFolderCount, the link passes and the repairs. The identifiers of
// the two link folders must be known before the walk starts, as records are compared with them on
// the spot.
void CCheckHfs::CheckNameModeFlags(const HfsCatalogKey& key, const HfsCatalogRec& rec) {
    const bool folder = rec.recordType == kHfsFolderRecord;
    const uint32_t id = folder ? rec.folder.folderID : rec.file.fileID;
    const uint16_t flags = folder ? rec.folder.flags : rec.file.flags;
    const HfsBSDInfo& bsd = folder ? rec.folder.bsdInfo : rec.file.bsdInfo;
    int32_t count = 0;
    (void)CheckCatName(key.nodeName.length, key.nodeName.unicode, key.parentID, false, id, &count);
    // With an unusable name the rest of this method is skipped, so such a folder has no entry in
    // `m_folderFlags`. CheckCatRecord still goes on to count the record.
    if (count != 0) {
        m_unrepairable = true;
        return;
    }
    (void)CheckBSDInfo(key, bsd, folder, id);
    // Zero in `m_dirLinkFolderId` stands for no such folder, so it is ruled out before the parent
    // is compared.
    if (folder && m_dirLinkFolderId != 0 && key.parentID == m_dirLinkFolderId) {
        // A directory inode is named after its own identifier.
        const std::string want = HFS_DIRINODE_PREFIX + std::to_string(id);
        // The entry is made here if a link has not made it already. For folder 42 the wanted name
        // is the prefix followed by "42".
        DirInode& inode = m_dirInodes[id];
        inode.stated = bsd.special;
        inode.flags = flags;
        inode.named = NameText(key.nodeName) == want;
        if (!inode.named) {
            Say("Inode %u has bad name \"%s\". Must be \"%s\".", id, NameText(key.nodeName).c_str(),
                want.c_str());
        }
    }
    if (folder) {
        m_folderFlags[id] = flags;
        if (id == m_dirLinkFolderId && m_dirLinkFolderId != 0) {
            if ((bsd.ownerFlags & 2) == 0) {
                Say("Incorrect permissions %x for directory link folder.", bsd.ownerFlags);
                m_dirLinkFolderFix = true;
            }
            if ((bsd.fileMode & 0x200) == 0) {
                Say("Incorrect owner %x for directory link folder.", bsd.fileMode);
                m_dirLinkFolderFix = true;
            }
        }
    } else if ((flags & kHfsHasLinkChain) != 0 && rec.file.fileType == kHfsDirLinkType &&
               rec.file.fileCreator == kHfsDirLinkCreator &&
               (m_fileLinkFolderId == 0 || key.parentID != m_fileLinkFolderId)) {
        m_dirLinkRecs.push_back({id, key.parentID, bsd.ownerFlags, rec.file.finderFlags,
                                 uint32_t(bsd.special), bsd.ownerID, bsd.groupID});
    }
    // A folder is never locked and its thread is not flagged.
    if (folder && (flags & 3) != 0) {
        Say("Catalog flags 0x%x should not have bits kHFSFileLockedMask | kHFSThreadExistsMask.",
            flags);
        // The whole corrected value is stored, not a mask: flags 0x0083 are kept as 0x0080.
        // CheckFolderCount may add its own bit to this entry before FixCatalogFlags writes it.
        m_badFlags[id] = uint16_t(flags & ~3u);
    }
    // The encoding is brought below 128 and then anything from 48 up is counted as bit 0, which
    // keeps the shift inside 64 bits. Encoding 130 sets bit 2, encoding 50 sets bit 0.
    const uint32_t encoding = (folder ? rec.folder.textEncoding : rec.file.textEncoding) % 128;
    m_expected.encodingsBitmap |= uint64_t(1) << (encoding < 48 ? encoding : 0);
    // The identifiers whose flags promise attributes or security data are kept in sets. Reserved
    // identifiers other than the root folder are left out.
    if (id >= kHfsFirstUserID || id == kHfsRootFolderID) {
        if ((flags & kHfsHasAttributes) != 0) {
            m_catAttr.insert(id);
        }
        if ((flags & kHfsHasSecurity) != 0) {
            m_catSec.insert(id);
        }
    }
}

// A thread's own shape; whether it names its record's parent and name is
// seen once every record is known (CheckCatTree).
void CCheckHfs::CheckThread(const HfsCatalogKey& key, const HfsCatalogRec& rec, uint16_t size) {
    // In a thread record the key's parent is the identifier of the file or folder itself, while
    // the parent in the data is the folder that holds it. The two are checked separately below.
    const uint32_t parent = key.parentID;
    // Eight bytes stand before the name, which takes at most 2 + 2 * 255 = 512 bytes, so 520 is
    // the longest record accepted. The caller has already refused sizes below 10, so the
    // subtraction does not wrap here.
    if (uint16_t(size - 8) > 512) {
        Say("Invalid thread record length 0x%x.", size);
        m_unrepairable = true;
        return;
    }
    // A thread is looked up by identifier with an empty name, so a name in its key would sort it
    // where that lookup does not go.
    if (key.nodeName.length != 0) {
        Say("Not zero thread key name length.");
        m_unrepairable = true;
        return;
    }
    // The record holds as many units as its length says, or the thread
    // stands for a name it does not hold: that one CheckCatTree rebuilds.
    const uint32_t length = rec.thread.nodeName.length;
    if (length == 0 || length > 255) {
        HfsUniStr255 shown = rec.thread.nodeName;
        shown.length = uint16_t(std::min<uint32_t>(length, 255));
        Say("Invalid catalog name \"%s\".", NameText(shown).c_str());
        m_unrepairable = true;
        return;
    }
    if (parent < kHfsFirstUserID && parent != kHfsRootParentID && parent != kHfsRootFolderID) {
        Say("Invalid thread key parent id 0x%x.", parent);
        m_unrepairable = true;
        return;
    }
    const uint32_t named = rec.thread.parentID;
    // Only the root folder may hang from the root's parent. Any other item must name the root
    // folder or an ordinary folder identifier as its parent.
    if (named == kHfsRootParentID) {
        if (parent != kHfsRootFolderID) {
            Say("Invalid thread parent id for root 0x%x.", parent);
            m_unrepairable = true;
        }
    } else if (named != kHfsRootFolderID && named < kHfsFirstUserID) {
        Say("Invalid thread parent id 0x%x.", named);
        m_unrepairable = true;
    }
}

// Returns ok even for a bad record, so that the walk goes on and reports the rest; what cannot be
// mended is remembered in `m_unrepairable`. The size checks come before the conversion to host
// order, and the conversion before any field is used.
Result CCheckHfs::CheckCatRecord(const uint8_t* diskKey, const uint8_t* data, uint16_t size) {
    if (size < 2) {
        Say("Invalid catalog record type 0x%x of length 0x%x.", 0u, uint32_t(size));
        m_unrepairable = true;
        return api::kOk;
    }
    const HfsCatalogKey key = HostCatKey(diskKey);
    const uint32_t parent = key.parentID;
    const uint32_t nameLength = std::min<uint32_t>(key.nodeName.length, 255);
    const uint16_t type = base::LoadBe16(data);
    // Files and folders have one size; a thread's name says its own.
    if (type == kHfsFileRecord && size != 248) {
        // An extra pass meets the same records again, so this message is given in the main walk
        // only.
        if (!m_extraPass) {
            Say("Invalid file record length 0x%x.", size);
            m_unrepairable = true;
        }
        return api::kOk;
    }
    if (type == kHfsFolderRecord && size != 88) {
        if (!m_extraPass) {
            Say("Invalid directory record length 0x%x.", size);
            m_unrepairable = true;
        }
        return api::kOk;
    }
    if ((type == kHfsFolderThread || type == kHfsFileThread) && size < 10) {
        Say("Invalid thread record length 0x%x.", size);
        m_unrepairable = true;
        return api::kOk;
    }
    // HostCatRec fills a HfsCatalogRec, so a longer record is turned away before the conversion.
    if (size > sizeof(HfsCatalogRec)) {
        if (!m_extraPass) {
            Say("Invalid thread record length 0x%x.", size);
            m_unrepairable = true;
        }
        return api::kOk;
    }
    const HfsCatalogRec rec = HostCatRec(data, size);
    // WalkForks sets `m_extraPass` when the catalog is read again for another bitmap window.
    // Folders and threads own no extents, and counting them a second time would double the totals
    // and valences.
    if (m_extraPass && type != kHfsFileRecord) {
        return api::kOk;
    }
    if (m_extraPass) {
        // The block counts are dropped here: fork sizes were compared in the main walk, and only
        // the claims on blocks matter for the new window. Fork 0 is the data fork, 0xFF the
        // resource fork.
        uint32_t counted = 0;
        CheckExtents(rec.file.dataFork.extents, &counted, rec.file.fileID, 0, &key, 0);
        counted = 0;
        CheckExtents(rec.file.resourceFork.extents, &counted, rec.file.fileID, 0xFF, &key, 0);
        return api::kOk;
    }
    if (type == kHfsFileRecord && rec.file.fileID < kHfsFirstUserID) {
        Say("Invalid file id 0x%x.", rec.file.fileID);
        m_unrepairable = true;
        return api::kOk;
    }
    // The root is the one folder allowed an identifier below the first user one.
    if (type == kHfsFolderRecord && rec.folder.folderID < kHfsFirstUserID &&
        rec.folder.folderID != kHfsRootFolderID) {
        Say("Invalid directory record Id 0x%x.", rec.folder.folderID);
        m_unrepairable = true;
        return api::kOk;
    }
    if (type == kHfsFolderRecord || type == kHfsFileRecord) {
        CheckNameModeFlags(key, rec);
    }
    switch (type) {
        case kHfsFolderRecord: {
            const uint32_t id = rec.folder.folderID;
            // The root is neither counted nor given a parent. CheckCatTreeHlp starts from it and
            // so needs no entry for it in `m_parents`.
            if (id != kHfsRootFolderID) {
                ++m_folders;
                m_parents[id] = parent;
            }
            m_maxId = std::max(m_maxId, id);
            // The hash covers the parent and name of the key, and a thread is hashed the same way
            // from its data, so CheckCatTree can match the two without keeping names in memory. If
            // an identifier occurs twice, the later record replaces the earlier one.
            m_records[id] = {NameHash(key.parentID, key.nodeName.unicode, nameLength), true};
            // In each pair the first number is what the folder record states and the second is how
            // many children were met. Either side may create the entry, as children can be walked
            // before or after their folder's own record.
            m_valence[id].first = rec.folder.valence;
            ++m_valence[parent].second;
            if (m_vh.signature == kHfsXSignature) {
                // The stated count starts at -1, so a parent that has been counted but whose own
                // folder record has not been met stays recognisable. The field is 64-bit to keep
                // -1 apart from every 32-bit count.
                auto& own = m_subfolders.emplace(id, std::make_pair(int64_t(-1), 0u)).first->second;
                own.first = rec.folder.folderCount;
                m_subfolders.emplace(parent, std::make_pair(int64_t(-1), 0u))
                    .first->second.second++;
            }
            break;
        }
        case kHfsFileRecord: {
            const uint32_t id = rec.file.fileID;
            ++m_files;
            m_maxId = std::max(m_maxId, id);
            m_records[id] = {NameHash(key.parentID, key.nodeName.unicode, nameLength), false};
            ++m_valence[parent].second;
            if (id >= kHfsFirstUserID) {
                m_fileBytes += rec.file.dataFork.logicalSize + rec.file.resourceFork.logicalSize;
            }
            const HfsFork* forks[2] = {&rec.file.dataFork, &rec.file.resourceFork};
            for (uint32_t f = 0; f < 2; ++f) {
                const HfsFork* fork = forks[f];
                uint32_t blocks = 0;
                CheckExtents(fork->extents, &blocks, id, f == 0 ? 0 : 0xFF, &key, 0);
                if (m_extentsBad) {
                    // The repair cuts the fork there and sets its sizes.
                    continue;
                }
                // With a free eighth extent nothing lies in the overflow file.
                const bool whole = fork->extents[7].blockCount == 0;
                // A fork with three blocks of 4096 bytes may hold up to 12288 bytes; 12289 is
                // reported. The block count is widened before the shift, since a large fork passes
                // 32 bits. When the eighth extent is in use, more extents may lie elsewhere, so
                // the block totals are not compared.
                if ((whole && blocks != fork->totalBlocks) ||
                    fork->logicalSize > (uint64_t(fork->totalBlocks) << m_blockShift)) {
                    Say("Invalid fork size of file %u: %llu bytes in %u blocks, %llu blocks in "
                        "its extents.",
                        id, static_cast<unsigned long long>(fork->logicalSize), fork->totalBlocks,
                        static_cast<unsigned long long>(blocks));
                    m_badForkSizes.insert(id);
                }
            }
            if (rec.file.fileType == kHfsHardLinkType && rec.file.fileCreator == kHfsPlusCreator) {
                // For a hard link `special` holds the number of the inode it points to. The entry
                // counts the links found, and the inode's own record, met before or after, fills
                // in the rest.
                ++m_inodes[uint32_t(rec.file.bsdInfo.special)].links;
                m_links[id] = {uint32_t(rec.file.bsdInfo.special), rec.file.bsdInfo.ownerID,
                               rec.file.bsdInfo.groupID, rec.file.flags};
                if ((rec.file.flags & kHfsHasLinkChain) != 0 || rec.file.bsdInfo.ownerID != 0 ||
                    rec.file.bsdInfo.groupID != 0) {
                    // The inode number goes in the upper half and the link's identifier in the
                    // lower, so the links of one inode share their upper 32 bits. Inode 25 with
                    // link 300 gives 0x000000190000012C.
                    m_fileLinkBuckets.Add((uint64_t(rec.file.bsdInfo.special) << 32) | id);
                    ++m_fileLinks;
                }
            }
            if ((rec.file.flags & kHfsHasLinkChain) != 0 && rec.file.fileType == kHfsDirLinkType &&
                rec.file.fileCreator == kHfsDirLinkCreator &&
                (m_fileLinkFolderId == 0 || parent != m_fileLinkFolderId)) {
                m_dirLinks.emplace(parent, uint32_t(rec.file.bsdInfo.special));
            }
            // More than five units means that at least one follows "iNode", and also that the five
            // units compared here belong to the name.
            if (key.parentID == m_fileLinkFolderId && m_fileLinkFolderId != 0 && nameLength > 5 &&
                key.nodeName.unicode[0] == 'i' && key.nodeName.unicode[1] == 'N' &&
                key.nodeName.unicode[2] == 'o' && key.nodeName.unicode[3] == 'd' &&
                key.nodeName.unicode[4] == 'e') {
                uint32_t number = 0;
                bool digits = true;
                for (uint32_t i = 5; i < nameLength; ++i) {
                    const uint16_t c = key.nodeName.unicode[i];
                    digits = digits && c >= '0' && c <= '9';
                    number = number * 10 + (c - '0');
                }
                // The number is used only if each unit after the prefix was a digit: "iNode25"
                // gives inode 25, while "iNode2x" is left as an ordinary file.
                if (digits) {
                    Inode& inode = m_inodes[number];
                    inode.stated = rec.file.bsdInfo.special;
                    inode.id = id;
                    inode.seen = true;
                    inode.first = rec.file.reserved1;
                    inode.chained =
                        (rec.file.flags & kHfsHasLinkChain) != 0 || rec.file.reserved1 != 0;
                    inode.flags = rec.file.flags;
                }
            }
            break;
        }
        case kHfsFolderThread:
        case kHfsFileThread: {
            (type == kHfsFolderThread ? m_folderThreads : m_fileThreads) += 1;
            CheckThread(key, rec, size);
            const uint32_t length = std::min<uint32_t>(rec.thread.nodeName.length, 255);
            // Filed under the key's parent, which is the item's own identifier, so that
            // CheckCatTree finds a thread and its record under the same number.
            m_threads[parent] = {NameHash(rec.thread.parentID, rec.thread.nodeName.unicode, length),
                                 type};
            break;
        }
        default:
            Say("Invalid catalog record type 0x%x of length 0x%x.", uint32_t(type), uint32_t(size));
            m_unrepairable = true;
            break;
    }
    return api::kOk;
}

// Runs after the whole catalog has been walked, on the collected maps alone. Records are matched
// with threads in both directions, then come subfolder counts, and last the walk from the root
// with the valences. `*count` becomes 1 for something to repair.
void CCheckHfs::CheckCatTree(int32_t* count) {
    // Every file and folder has a thread naming its parent and name.
    for (const auto& [id, info] : m_records) {
        if (id == kHfsRootFolderID) {
            continue;
        }
        auto it = m_threads.find(id);
        const uint16_t type = info.folder ? kHfsFolderThread : kHfsFileThread;
        if (it == m_threads.end()) {
            (void)RegisterMisingThread(nullptr, id);
            *count = 1;
        } else if (it->second.hash != info.hash || it->second.type != type) {
            Say("Invalid thread record (id = %u).", id);
            // A wrong thread goes into the same set as a missing one, because the repair deletes
            // any old thread before it inserts the new one.
            m_missingThreads.insert(id);
            *count = 1;
        }
    }
    for (const auto& [id, thread] : m_threads) {
        if (m_records.find(id) == m_records.end()) {
            Say("Thread record without its record (id = %u).", id);
            m_threadRepair = true;
            *count = 1;
        }
    }
    if (m_vh.signature == kHfsXSignature) {
        CheckFolderCount(count);
    }
    if (!m_badForkSizes.empty()) {
        *count = 1;
    }
    CheckCatTreeHlp(0, kHfsRootFolderID, count);
    // The folders the root does not reach: their valences all the same.
    for (const auto& [id, v] : m_valence) {
        // An entry may exist only because some record named this number as its parent. Without a
        // folder record there is no stated valence to compare or to correct.
        auto record = m_records.find(id);
        if (record == m_records.end() || !record->second.folder || m_reached.count(id) != 0) {
            continue;
        }
        if (v.first != v.second) {
            Say("Invalid valence of folder %u: %u instead of %u.", id, v.first, v.second);
            m_badValences.insert(id);
            *count = 1;
        }
    }
    m_reached.clear();
}

// The thread is rebuilt from the record's key by the repair.
bool CCheckHfs::RegisterMisingThread(const HfsCatalogKey*, uint32_t id) {
    Say("Missing thread record 0x%x.", id);
    m_missingThreads.insert(id);
    return true;
}

// From `folder` at `level` down, on a stack of its own: the disk sets the
// depth. Below level 1000 the folders are left unwalked, as ok, with a
// notice; a folder met twice on one path is a loop.
void CCheckHfs::CheckCatTreeHlp(uint32_t level, uint32_t folder, int32_t* count) {
    constexpr uint32_t kMaxLevel = 1000;
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, m_folders, "Checking catalog hierarchy (%u folders)", m_folders);
    }
    // `m_parents` leads from child to parent; turned round here, the children of one folder lie
    // side by side and each level of the path needs only an iterator.
    std::multimap<uint32_t, uint32_t> children;
    for (const auto& [id, parent] : m_parents) {
        children.emplace(parent, id);
    }
    using Next = std::multimap<uint32_t, uint32_t>::const_iterator;
    struct Level {
        uint32_t folder;
        Next next;
    };
    std::vector<Level> path{{folder, children.lower_bound(folder)}};
    std::set<uint32_t> onPath{folder};
    bool deep = false;
    while (!path.empty()) {
        Level& top = path.back();
        // The iterator runs on into the next parent's children, so the key is compared as well as
        // the end. A folder without children fails this test at once and goes straight to its
        // valence.
        if (top.next != children.end() && top.next->first == top.folder) {
            const uint32_t child = top.next->second;
            // Advanced before the child is pushed: push_back may move the vector, after which
            // `top` no longer refers to anything.
            ++top.next;
            // The path holds the starting folder too, so its size less one is the depth of `top`.
            // From level 0 the limit is met when a folder at depth 1001, with 1002 entries on the
            // path, still has a child to visit.
            if (level + path.size() - 1 > kMaxLevel) {
                if (!deep) {
                    Say("Too big directory level (more than 1000). Directory hierarchy assumed to "
                        "be ok.");
                    deep = true;
                }
                // The rest of this folder is not walked, nor its valence.
                onPath.erase(top.folder);
                path.pop_back();
                continue;
            }
            if (!onPath.insert(child).second) {
                Say("Loop in directory hierarchy.");
                *count = -1;
                return;
            }
            path.push_back({child, children.lower_bound(child)});
            continue;
        }
        // Every child of the folder walked: its valence.
        const uint32_t id = top.folder;
        // Marks the folder as done, so CheckCatTree does not report its valence a second time
        // among the folders out of the root's reach.
        m_reached.insert(id);
        auto v = m_valence.find(id);
        if (v != m_valence.end() && v->second.first != v->second.second) {
            Say("Invalid valence of folder %u: %u instead of %u.", id, v->second.first,
                v->second.second);
            m_badValences.insert(id);
            *count = 1;
        }
        onPath.erase(id);
        path.pop_back();
        if (m_pSink != nullptr) {
            m_pSink->StepIt(1);
        }
    }
}

// A folder without the flag gets it: the count is then set with the
// others, so that the volume is repaired rather than given up (the flag
// is what the driver keeps on every HFSX folder it makes).
void CCheckHfs::CheckFolderCount(int32_t* count) {
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, m_folders, "Checking folders count");
    }
    for (const auto& [id, c] : m_subfolders) {
        if (c.first < 0) {
            // Counted as a parent, never seen as a folder.
            continue;
        }
        auto flags = m_folderFlags.find(id);
        if (flags != m_folderFlags.end() && (flags->second & kHfsHasFolderCount) == 0) {
            // An entry already made for wrong locked or thread bits is kept by emplace, and the
            // new bit is added to it. Otherwise the entry starts from the flags on disk. Either
            // way one write mends both.
            auto e = m_badFlags.emplace(id, flags->second).first;
            e->second = uint16_t(e->second | kHfsHasFolderCount);
            *count = 1;
        }
        if (uint32_t(c.first) != c.second) {
            Say("Invalid folder count of folder %u: %u instead of %u.", id, uint32_t(c.first),
                c.second);
            m_badFolderCounts.insert(id);
            *count = 1;
        }
        if (m_pSink != nullptr) {
            m_pSink->StepIt(1);
        }
    }
}

// Reads the whole catalog once and keeps a copy of the key and record for each wanted identifier,
// which spares a search per item. The result is cleared on every call, so a repair must finish
// with `m_collected` before another collects. An identifier not found simply has no entry.
Result CCheckHfs::CollectRecords(const std::set<uint32_t>& ids) {
    m_collected.clear();
    // The callback is a plain function pointer and can capture nothing, so the checker and the set
    // travel in this struct. It lives on the stack, which is enough because Check is done with it
    // on return.
    struct Ctx {
        CCheckHfs* self;
        const std::set<uint32_t>* ids;
    } ctx{this, &ids};
    BTCheckOut scratch;
    return m_pCatalog->Check(
        nullptr, &scratch,
        [](void* context, const uint8_t* diskKey, const uint8_t* data, uint16_t size,
           int32_t*) -> Result {
            auto* c = static_cast<Ctx*>(context);
            const uint16_t type = base::LoadBe16(data);
            if ((type != kHfsFolderRecord && type != kHfsFileRecord) ||
                size > sizeof(HfsCatalogRec)) {
                return api::kOk;
            }
            const HfsCatalogRec rec = HostCatRec(data, size);
            const uint32_t id = type == kHfsFolderRecord ? rec.folder.folderID : rec.file.fileID;
            if (c->ids->count(id) == 0) {
                return api::kOk;
            }
            c->self->m_collected[id] = {HostCatKey(diskKey), rec};
            return api::kOk;
        },
        &ctx, false);
}

// Writes a changed record back under an unchanged key. The search leaves its position in `path`,
// the update writes through that position, and the path is cleared whether or not either step
// worked. A key no longer in the tree comes back as the search's error.
Result CCheckHfs::UpdateRecord(const HfsCatalogKey& key, const HfsCatalogRec& rec) {
    HfsCatalogRec current;
    uint32_t got = 0;
    HfsFindData path;
    path.valid = true;
    Result r = m_pCatalog->FindRecord(&key, key.parentID, &current, sizeof(current), &got, &path);
    if (r == api::kOk) {
        r = m_pCatalog->UpdateKeyAndRecord(nullptr, &rec, &path);
    }
    m_pCatalog->ClearPath(&path);
    return r;
}

// Rebuilds each thread from the key of its record. The total in the message includes the missing
// parents, which FixMissingParents deals with at the end.
Result CCheckHfs::FixMissingThreadRecords() {
    Say("Fixing %u missing threads.", uint32_t(m_missingThreads.size() + m_missingParents.size()));
    Result r = CollectRecords(m_missingThreads);
    if (r != api::kOk) {
        return r;
    }
    for (uint32_t id : m_missingThreads) {
        auto it = m_collected.find(id);
        if (it == m_collected.end()) {
            continue;
        }
        const HfsCatalogKey& key = it->second.first;
        HfsCatalogThread thread = {};
        thread.recordType =
            it->second.second.recordType == kHfsFolderRecord ? kHfsFolderThread : kHfsFileThread;
        thread.parentID = key.parentID;
        thread.nodeName = key.nodeName;
        HfsCatalogKey threadKey = {};
        // Six bytes: four for the parent identifier and two for a name length of zero.
        threadKey.keyLength = 6;
        threadKey.parentID = id;
        BTReserve reserve;
        // Space is reserved before the old thread is deleted, so running short is found while that
        // thread is still in place. Each way out after this point has to end the reserve.
        r = m_pCatalog->ReserveSpace(0x10001, &reserve);
        if (r != api::kOk) {
            return r;
        }
        Result d = m_pCatalog->DeleteRecord(&threadKey, id, false);
        // Not finding an old thread is the normal case for a missing one; one that is present but
        // wrong is removed here.
        if (d != api::kOk && d != api::kErrNotFound) {
            m_pCatalog->EndReserve(&reserve);
            return d;
        }
        // The length follows the name: 10 bytes and two per unit, so a name of six units makes a
        // record of 22 bytes.
        r = m_pCatalog->InsertRecord(
            &threadKey, id, &thread,
            10 + 2 * uint32_t(std::min<uint16_t>(key.nodeName.length, 255)));
        m_pCatalog->EndReserve(&reserve);
        if (r != api::kOk) {
            return r;
        }
        Say("Thread record of %u is rebuilt.", id);
    }
    return FixMissingParents();
}

// Writes the number of children counted in the walk over the stated valence. The record is read
// afresh first, so its other fields go back as they are on disk now.
Result CCheckHfs::FixValences() {
    Result r = CollectRecords(m_badValences);
    for (uint32_t id : m_badValences) {
        auto it = m_collected.find(id);
        if (r != api::kOk || it == m_collected.end()) {
            break;
        }
        HfsCatalogRec rec = it->second.second;
        rec.folder.valence = m_valence[id].second;
        r = UpdateRecord(it->second.first, rec);
    }
    if (r == api::kOk && !m_badValences.empty()) {
        Say(m_badValences.size() == 1 ? "Fixing valence error." : "Fixing %u valence errors.",
            uint32_t(m_badValences.size()));
    }
    return r;
}

Result CCheckHfs::FixFolderCounts() {
    Result r = CollectRecords(m_badFolderCounts);
    for (uint32_t id : m_badFolderCounts) {
        auto it = m_collected.find(id);
        if (r != api::kOk || it == m_collected.end()) {
            break;
        }
        HfsCatalogRec rec = it->second.second;
        // The number of subfolders met in the walk, as kept by CheckCatRecord for HFSX volumes.
        rec.folder.folderCount = m_subfolders[id].second;
        r = UpdateRecord(it->second.first, rec);
    }
    if (r == api::kOk) {
        Say("Fixing %u folder count errors.", uint32_t(m_badFolderCounts.size()));
    }
    return r;
}

// A fork whose extents all lie in its record holds what they cover; its
// size never passes its blocks.
Result CCheckHfs::FixForkSizes() {
    // The set names files, not forks, so both forks are worked out again; a good one keeps its
    // values.
    Result r = CollectRecords(m_badForkSizes);
    for (uint32_t id : m_badForkSizes) {
        auto it = m_collected.find(id);
        if (r != api::kOk) {
            break;
        }
        if (it == m_collected.end()) {
            continue;
        }
        HfsCatalogRec rec = it->second.second;
        for (HfsFork* fork : {&rec.file.dataFork, &rec.file.resourceFork}) {
            uint32_t blocks = 0;
            for (const HfsExtent& x : fork->extents) {
                blocks += x.blockCount;
            }
            // With the eighth extent in use the record alone does not show the full length, so the
            // stated total stays.
            if (fork->extents[7].blockCount == 0) {
                fork->totalBlocks = blocks;
            }
            const uint64_t logical = fork->logicalSize;
            // The size can only shrink. With three blocks of 4096 bytes, 20000 becomes 12288 and
            // 5000 stays 5000.
            fork->logicalSize = std::min(logical, uint64_t(fork->totalBlocks) << m_blockShift);
        }
        r = UpdateRecord(it->second.first, rec);
        if (r == api::kOk) {
            Say("Fork sizes of file %u are set from its extents.", id);
        }
    }
    return r;
}

Result CCheckHfs::FixCatalogFlags() {
    Say("Fixing %u file flag errors.", uint32_t(m_badFlags.size()));
    for (const auto& [id, flags] : m_badFlags) {
        const uint16_t want = flags;
        // The callback returns whether it changed the record. An item that already has the wanted
        // flags answers false.
        Result r = PatchRecord(id, [&](HfsCatalogRec& rec) {
            uint16_t& have = rec.recordType == kHfsFolderRecord ? rec.folder.flags : rec.file.flags;
            if (have == want) {
                return false;
            }
            have = want;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    // Emptied only when each item went through; an error above returns with the set still full.
    m_badFlags.clear();
    return api::kOk;
}

// A mode that names the wrong kind gets the kind of its record and keeps
// its permissions: readers take a file without a kind for no regular file.
Result CCheckHfs::FixModes() {
    Say("Fixing %u bsd info errors.", uint32_t(m_badModes.size()));
    for (uint32_t id : m_badModes) {
        Result r = PatchRecord(id, [](HfsCatalogRec& rec) {
            const bool folder = rec.recordType == kHfsFolderRecord;
            HfsBSDInfo& bsd = folder ? rec.folder.bsdInfo : rec.file.bsdInfo;
            const bool symlink = !folder && rec.file.fileType == kHfsSymLinkType &&
                                 rec.file.fileCreator == kHfsSymLinkCreator;
            // A symbolic link is known by its type and creator, since its mode is the thing in
            // doubt. Other files become regular ones: mode 0x41ED on a plain file turns into
            // 0x81ED, with the lower twelve bits kept.
            const uint16_t kind = folder ? 0x4000 : symlink ? 0xA000 : 0x8000;
            const uint16_t mode = uint16_t(kind | (bsd.fileMode & 0x0FFF));
            if (bsd.fileMode == mode) {
                return false;
            }
            bsd.fileMode = mode;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    m_badModes.clear();
    return api::kOk;
}

// "." becomes "dot" and ".." "dotdot", with one more character when that
// name is taken.
Result CCheckHfs::FixIllegalNames() {
    Say("Fixing %u illegal name errors.", uint32_t(m_illegalNames.size()));
    for (uint32_t id : m_illegalNames) {
        HfsCatalogRec rec;
        HfsCatalogKey oldKey;
        // The record is looked up by identifier now, as an earlier repair may have removed, moved
        // or renamed it. One that is gone, or no longer has a dot name, is passed over.
        Result r = GetCatalogRecById(id, &rec, &oldKey);
        if (r == api::kErrNotFound) {
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        if ((rec.recordType != kHfsFolderRecord && rec.recordType != kHfsFileRecord) ||
            !IsDotName(oldKey.nodeName)) {
            continue;
        }
        const char* stem = oldKey.nodeName.length == 1 ? "dot" : "dotdot";
        HfsCatalogKey newKey = {};
        newKey.parentID = oldKey.parentID;
        const uint32_t stemLength = uint32_t(std::strlen(stem));
        for (uint32_t i = 0; i < stemLength; ++i) {
            newKey.nodeName.unicode[i] = uint8_t(stem[i]);
        }
        bool free = false;
        // The first try is the bare stem, then the stem with one character from '0' up to '|'.
        // `extra` 1 gives "dot0" and 77 gives "dot|", which makes 78 names in all.
        for (uint32_t extra = 0; !free && extra <= 1u + ('|' - '0'); ++extra) {
            newKey.nodeName.length = uint16_t(stemLength + (extra == 0 ? 0 : 1));
            if (extra != 0) {
                newKey.nodeName.unicode[stemLength] = uint16_t('0' + extra - 1);
            }
            // The key length must follow the name on each try: "dot" gives 6 + 2 * 3 = 12, "dot0"
            // gives 14.
            newKey.keyLength = uint16_t(6 + 2 * newKey.nodeName.length);
            HfsCatalogRec other;
            uint32_t got = 0;
            HfsFindData path;
            // Used only to ask whether the name is taken. Not found is the answer hoped for;
            // success moves on to the next name, and any other error ends the repair.
            const Result f = m_pCatalog->FindRecord(&newKey, newKey.parentID, &other, sizeof(other),
                                                    &got, &path);
            m_pCatalog->ClearPath(&path);
            if (f == api::kErrNotFound) {
                free = true;
            } else if (f != api::kOk) {
                return f;
            }
        }
        if (!free) {
            Say("Too many dot names.");
            return api::kErrNotSupported;
        }
        r = ReplaceRecord(oldKey, newKey, rec, id);
        if (r != api::kOk) {
            Say("Failed to repair name.");
            return r;
        }
        Say("Illegal name of %u is replaced by \"%s\".", id, NameText(newKey.nodeName).c_str());
    }
    m_illegalNames.clear();
    return api::kOk;
}

}  // namespace VOZD::hfscheck
