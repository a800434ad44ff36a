// The HFS+ check: a volume object that opens the header, the journal and the
// three trees itself, walks everything once per round to collect what is
// wrong, and repairs it in one pass when allowed. Without the fix flag the
// object stays read-only from the start, so that nothing, not even a journal
// replay, reaches the device.
//
// This file holds the rounds. A find round walks the trees, whose records
// go to the extents, catalog and attributes passes, then checks threads,
// links, hierarchy, bitmap and header in that order; a repair round runs
// their fixes. Each pass has a file of its own (chkhfs_<pass>.cpp).
#include <functional>

#include "vozd/src/hfs/chkhfs.h"

namespace VOZD {

namespace hfscheck {

Result CCheckHfs::OpenTree(CBTreeHfs** tree, uint32_t id) {
    if (*tree != nullptr) {
        (*tree)->Dtor();
        delete *tree;
        *tree = nullptr;
    }
    *tree = new (m_pMM) CBTreeHfs(this, m_pMM, id);
    if (*tree == nullptr) {
        return api::kErrNoMemory;
    }
    return (*tree)->Init();
}

void CCheckHfs::ResetErrors() {
    for (auto& t : m_tree) {
        t = BTCheckOut();
    }
    m_threads.clear();
    m_records.clear();
    m_valence.clear();
    m_inodes.clear();
    m_links.clear();
    m_fileLinkBuckets = PrimeBuckets();
    m_fileLinks = m_linksWalked = 0;
    m_reached.clear();
    m_badChains.clear();
    m_missingThreads.clear();
    m_badValences.clear();
    m_badLinkCounts.clear();
    m_orphans.clear();
    m_parents.clear();
    m_dirLinks.clear();
    m_lostFolders.clear();
    m_subfolders.clear();
    m_badFolderCounts.clear();
    m_badForkSizes.clear();
    m_badExtents.clear();
    m_shared.clear();
    m_crossed.clear();
    m_kept.clear();
    m_collected.clear();
    m_catAttr.clear();
    m_catSec.clear();
    m_attrOwners.clear();
    m_secOwners.clear();
    StartAttrWalk();
    m_orphanAttr = m_attrCount = m_unrepairable = false;
    m_attrFork = AttrFork();
    m_badAttrForks.clear();
    m_badFlags.clear();
    m_badModes.clear();
    m_illegalNames.clear();
    m_folderFlags.clear();
    m_dirLinkRecs.clear();
    m_dirInodes.clear();
    m_badDirChains.clear();
    m_orphanDirLinks.clear();
    m_ownerFlags.clear();
    m_linkTypes.clear();
    m_dirLinkFolderFix = false;
    m_threadRepair = false;
    m_missingParents.clear();
    m_bitmapDiffers = false;
    m_extraPass = false;
    std::memset(m_rebuild, 0, sizeof(m_rebuild));
    m_maxId = 0;
    m_files = m_folders = m_fileThreads = m_folderThreads = 0;
    m_fileBytes = 0;
    m_headerOk = m_altOk = true;
}

Result CCheckHfs::FindErrors(uint32_t round, int32_t* count, bool* recheck) {
    *count = 0;
    *recheck = true;
    if (round > 0) {
        ResetErrors();
    }
    m_expected = m_vh;
    m_usedBlocks = 0;
    m_extraPasses = 0;
    // Blocks past the device, or without bits in the allocation file, can
    // be neither checked nor set right here.
    if ((uint64_t(m_vh.totalBlocks) << m_blockShift) > m_deviceSize) {
        Say("The volume header names 0x%x blocks: more than the device holds.", m_vh.totalBlocks);
        *count = -1;
        return api::kOk;
    }
    if (m_vh.allocationFile.logicalSize < (uint64_t(m_vh.totalBlocks) + 7) / 8) {
        Say("The allocation file holds fewer bits than the volume has blocks.");
        *count = -1;
        return api::kOk;
    }
    Result r = SetWindow();
    if (r != api::kOk) {
        return r;
    }
    // The special files' own extents, then the trees.
    for (uint32_t id : {kHfsExtentsFileID, kHfsCatalogFileID, kHfsAttributesFileID,
                        kHfsAllocationFileID, kHfsStartupFileID}) {
        MarkExtents(id, 0, 0, TreeFork(id)->extents, 8);
    }
    bool goOn = false;
    r = OpenTrees(count, &goOn);
    if (r != api::kOk || !goOn) {
        return r;
    }
    if (round == 0 && m_options.scanBad != 0) {
        r = ScanBadBlocks(count);
        if (r != api::kOk) {
            return r;
        }
    }
    FindPrivateFolders();
    r = WalkTrees(count, &goOn);
    if (r != api::kOk || !goOn) {
        return r;
    }
    if (m_unrepairable) {
        *count = -1;
        return api::kOk;
    }
    CheckAttrOwners(count);

    // Thread counts, threads, valences and links.
    if (m_folders + 1 != m_folderThreads) {
        Say("Incorrect number of dir thread records. Dirs %u Threads %u.", m_folders + 1,
            m_folderThreads);
        m_threadRepair = true;
        *count = 1;
    }
    if (m_files != m_fileThreads) {
        Say("Incorrect number of file thread records. Files %u Threads %u.", m_files,
            m_fileThreads);
        m_threadRepair = true;
        *count = 1;
    }
    CheckCatTree(count);
    CheckDirHardLinks(count);
    if (*count == -1) {
        return api::kOk;
    }
    CheckHierarchyLoops(count);
    if (*count == -1) {
        return api::kOk;
    }
    FindMissingParents(count);
    if (m_fileLinkFolderId != 0) {
        Say("Checking multi-linked files.");
        CheckHardLinks(count);
    }
    if (!m_badExtents.empty()) {
        *count = 1;
    }

    m_expected.fileCount = m_files;
    m_expected.folderCount = m_folders;
    m_expected.nextCatalogID = std::max(m_vh.nextCatalogID, m_maxId + 1);
    r = CheckBlocks(count);
    if (r != api::kOk || *count == -1) {
        return r;
    }
    Say("Checking volume information.");
    if (!CheckVolumeHeader()) {
        *count = 1;
    }
    for (CBTreeHfs* tree : {m_pExtents, m_pCatalog, m_pAttributes}) {
        if (tree != nullptr && tree->IsDirty()) {
            *count = 1;
        }
    }
    *recheck = false;
    return api::kOk;
}

// The window of the computed bitmap: the whole volume, or what the memory
// limit holds; then its first window.
Result CCheckHfs::SetWindow() {
    const uint32_t total = m_vh.totalBlocks;
    m_wndBits = total;
    if (m_options.memoryLimit != 0) {
        // The window is what the limit holds of the computed bitmap; the
        // allocation file must lie where the header says, as every window
        // is compared against it.
        uint64_t blocks = 0;
        bool gap = false;
        bool valid = true;
        for (const HfsExtent& x : m_vh.allocationFile.extents) {
            valid = valid && !(gap && x.blockCount != 0);
            gap = gap || x.blockCount == 0;
            blocks += x.blockCount;
        }
        const uint64_t need = ((uint64_t(total) + 7) / 8 + m_vh.blockSize - 1) / m_vh.blockSize;
        if (!valid || blocks != need) {
            Say("Can not use memory limit 'cause AllocationFile is not valid.");
            return api::kErrInvalid;
        }
        m_wndBits = uint32_t(std::min<uint64_t>(total, (m_options.memoryLimit * 8) & ~uint64_t{7}));
    }
    StartWindow(0);
    return api::kOk;
}

// The three trees, opened anew, and the bad-block file's runs; `goOn`
// clears when a tree cannot be opened.
Result CCheckHfs::OpenTrees(int32_t* count, bool* goOn) {
    *goOn = false;
    static const uint32_t kTreeIds[3] = {kHfsExtentsFileID, kHfsCatalogFileID,
                                         kHfsAttributesFileID};
    CBTreeHfs** trees[3] = {&m_pExtents, &m_pCatalog, &m_pAttributes};
    for (uint32_t t = 0; t < 3; ++t) {
        if (kTreeIds[t] == kHfsAttributesFileID && m_vh.attributesFile.logicalSize == 0) {
            continue;
        }
        Result r = OpenTree(trees[t], kTreeIds[t]);
        if (r == api::kErrNoMemory) {
            return r;
        }
        if (r != api::kOk) {
            Say("The %s can not be opened.", (*trees[t])->LongName());
            *count = -1;
            return api::kOk;
        }
        if (kTreeIds[t] == kHfsCatalogFileID) {
            Say(m_pCatalog->Comparator() == CompareCatKeysCaseBin
                    ? "Detected case-sensitive catalog."
                    : "Detected case-insensitive catalog.");
        }
    }
    if (m_pAttributes != nullptr) {
        m_inlineAttrLimit = ((m_pAttributes->Header().nodeSize / 2) & ~1u) - 294;
    }
    if (m_pExtents->Header().treeDepth != 0) {
        m_badRuns.Trim(0);
        Result r = m_pExtents->LoadBadBlocks(&m_badRuns);
        if (r != api::kOk && r != api::kErrNotFound) {
            return r;
        }
    }
    *goOn = true;
    return api::kOk;
}

// The private folders of the hard links.
void CCheckHfs::FindPrivateFolders() {
    for (int i = 0; i < 2; ++i) {
        HfsCatalogRec rec;
        HfsCatalogKey key = {};
        key.parentID = kHfsRootFolderID;
        if (i == 0) {
            const char16_t* const kName = HFSPLUSMETADATAFOLDER + 4;
            key.nodeName.length = 21;
            for (uint32_t k = 4; k < 21; ++k) {
                key.nodeName.unicode[k] = uint8_t(kName[k - 4]);
            }
        } else {
            const char16_t* const kName = HFSPLUS_DIR_METADATA_FOLDER;
            key.nodeName.length = 29;
            for (uint32_t k = 0; k < 29; ++k) {
                key.nodeName.unicode[k] = uint8_t(kName[k]);
            }
        }
        key.keyLength = uint16_t(6 + 2 * key.nodeName.length);
        uint32_t got = 0;
        HfsFindData path;
        Result r = m_pCatalog->FindRecord(&key, kHfsRootFolderID, &rec, sizeof(rec), &got, &path);
        m_pCatalog->ClearPath(&path);
        if (r == api::kOk && rec.recordType == kHfsFolderRecord) {
            (i == 0 ? m_fileLinkFolderId : m_dirLinkFolderId) = rec.folder.folderID;
        }
    }
}

// The structure of each tree and every record in it, by the passes'
// callbacks; `goOn` clears when a tree must be rebuilt or cannot be
// checked.
Result CCheckHfs::WalkTrees(int32_t* count, bool* goOn) {
    *goOn = false;
    CBTreeHfs** trees[3] = {&m_pExtents, &m_pCatalog, &m_pAttributes};
    for (uint32_t t = 0; t < 3; ++t) {
        CBTreeHfs* tree = *trees[t];
        if (tree == nullptr) {
            continue;
        }
        BTRecordCallback callback = t == 0   ? s_CheckExtRecord
                                    : t == 1 ? s_CheckCatRecord
                                             : s_CheckAttrRecord;
        StartAttrWalk();
        Result r = tree->Check(m_pSink, &m_tree[t], callback, this, true);
        if (r != api::kOk) {
            return r;
        }
        if (t == 2) {
            (void)CheckLastAttrAllocation();
            RecordLastAttrBits();
        }
        if (m_tree[t].rebuild) {
            m_rebuild[t] = true;
            Say("The %s needs to be rebuilt.", tree->LongName());
            *count = 1;
            return api::kOk;
        }
        if (m_tree[t].status < 0 || m_tree[t].status == 2) {
            *count = -1;
            return api::kOk;
        }
        if (m_tree[t].status != 0 || m_tree[t].map || !m_tree[t].unused.empty()) {
            *count = 1;
        }
    }
    *goOn = true;
    return api::kOk;
}

// The owners of attributes against the catalog's flags, and whether any
// record finding of the walk wants a repair.
void CCheckHfs::CheckAttrOwners(int32_t* count) {
    if (m_pAttributes != nullptr) {
        if (m_catAttr != m_attrOwners) {
            Say("Incorrect extended attributes count: %x in catalog tree, %x in attributes tree",
                uint32_t(m_catAttr.size()), uint32_t(m_attrOwners.size()));
            m_attrCount = true;
        }
        if (m_catSec != m_secOwners) {
            Say("Incorrect security extended attributes count: %x in catalog tree, %x in "
                "attributes tree",
                uint32_t(m_catSec.size()), uint32_t(m_secOwners.size()));
            m_attrCount = true;
        }
    }
    if (m_orphanAttr || m_attrCount || !m_badAttrForks.empty() || !m_badFlags.empty() ||
        !m_badModes.empty() || !m_illegalNames.empty()) {
        *count = 1;
    }
}

// The computed bitmap against the one on disk, window by window, then who
// keeps the blocks claimed twice; sets the free count the header must hold.
Result CCheckHfs::CheckBlocks(int32_t* count) {
    const uint32_t total = m_vh.totalBlocks;
    bool same = true;
    Result r = CheckBitmap(&same);
    if (r != api::kOk) {
        return r;
    }
    if (!same) {
        *count = 1;
    }
    if (m_wndEnd < total) {
        r = CheckWindows(false, count);
        if (r != api::kOk) {
            return r;
        }
    }
    if (!m_crossed.empty()) {
        r = FindOrigOverlapFiles(count);
        if (r != api::kOk) {
            return r;
        }
        if (*count == -1) {
            return api::kOk;
        }
    }
    if (!m_shared.empty()) {
        *count = 1;
    }
    m_expected.freeBlocks = total - m_usedBlocks;
    return api::kOk;
}

Result CCheckHfs::RepairErrors(bool* recheck, int32_t* count) {
    *recheck = false;
    *count = 0;
    // Made (or rolled back) within this pass only.
    m_lostFoundId = 0;
    if (m_rebuild[0] || m_rebuild[1] || m_rebuild[2]) {
        return RebuildTrees(recheck, count);
    }
    Result r = StartTransaction();
    if (r != api::kOk) {
        return r;
    }
    // The counted values first: the repairs that add folders count on.
    TakeCountedValues();
    // The bitmap first, while it still is what the find pass computed:
    // the repairs after it allocate through it.
    if (m_bitmapDiffers) {
        Say("Correcting clusters bitmap.");
        const std::vector<SharedExtent> shared = m_shared;
        if (m_wndBits < m_vh.totalBlocks) {
            StartWindow(0);
            r = WalkForks();
            if (r == api::kOk) {
                r = FixBitmap();
            }
            if (r == api::kOk) {
                int32_t unused = 0;
                r = CheckWindows(true, &unused);
            }
        } else {
            r = FixBitmap();
        }
        // The walk again named what the find pass named.
        m_shared = shared;
        m_crossed.clear();
    }
    CBTreeHfs* trees[3] = {m_pExtents, m_pCatalog, m_pAttributes};
    for (uint32_t t = 0; t < 3 && r == api::kOk; ++t) {
        if (trees[t] != nullptr && m_tree[t].map) {
            r = trees[t]->RepairMap(m_tree[t].nodeBits, m_pSink);
        }
    }
    for (uint32_t t = 0; t < 3 && r == api::kOk; ++t) {
        if (trees[t] != nullptr && !m_tree[t].unused.empty()) {
            r = trees[t]->EraseUnused(m_tree[t].unused, m_pSink);
        }
    }
    if (r == api::kOk) {
        r = RepairRecords(recheck);
    }
    CloseRoot();
    if (r != api::kOk) {
        AbortTransaction();
        return r;
    }
    m_expected.attributes |= kHfsVolUnmounted | 0x80000000u;
    // The changes above moved blocks and records: the counted values stand
    // unless a recheck follows.
    m_expected.freeBlocks = uint32_t(m_pBitmap->GetZeros());
    m_vh.freeBlocks = m_expected.freeBlocks;
    m_vh.attributes |= kHfsVolUnmounted;
    SetHeaderChanged(kHdrPrimary | kHdrAlternate);
    return EndTransaction();
}

// The header's counted values from what the find round counted.
void CCheckHfs::TakeCountedValues() {
    m_vh.fileCount = m_expected.fileCount;
    m_vh.folderCount = m_expected.folderCount;
    m_vh.nextCatalogID = m_expected.nextCatalogID;
    m_vh.nextAllocation = m_expected.nextAllocation;
    m_vh.createDate = m_expected.createDate;
    m_vh.encodingsBitmap |= m_expected.encodingsBitmap;
    m_vh.rsrcClumpSize = m_expected.rsrcClumpSize;
    m_vh.dataClumpSize = m_expected.dataClumpSize;
    m_vh.extentsFile.clumpSize = m_expected.extentsFile.clumpSize;
    m_vh.catalogFile.clumpSize = m_expected.catalogFile.clumpSize;
    m_vh.allocationFile.clumpSize = m_expected.allocationFile.clumpSize;
    m_vh.attributesFile.clumpSize = m_expected.attributesFile.clumpSize;
    std::memcpy(m_vh.extentsFile.extents, m_expected.extentsFile.extents,
                sizeof(m_vh.extentsFile.extents));
    std::memcpy(m_vh.catalogFile.extents, m_expected.catalogFile.extents,
                sizeof(m_vh.catalogFile.extents));
    std::memcpy(m_vh.allocationFile.extents, m_expected.allocationFile.extents,
                sizeof(m_vh.allocationFile.extents));
}

// The record repairs, in the order they depend on each other; those that
// move or rename records ask for a second check pass.
Result CCheckHfs::RepairRecords(bool* recheck) {
    // A flag repair clears its flag first; the test is made when its turn
    // comes, after the repairs before it.
    struct Repair {
        std::function<bool()> pending;
        bool recheck;
        Result (CCheckHfs::*fix)();
        bool* clears = nullptr;
    };
    const bool attributes = m_pAttributes != nullptr;
    const Repair repairs[] = {
        {[&] { return !m_badChains.empty(); }, false, &CCheckHfs::RepairHardLinkChains},
        {[&] { return !m_badDirChains.empty(); }, true, &CCheckHfs::RepairDirHardLinkChains},
        {[&] { return !m_orphanDirLinks.empty(); }, true, &CCheckHfs::FixOrphanDirLinks},
        {[] { return true; }, false, &CCheckHfs::DoMinorRepair},
        {[&] { return !m_lostFolders.empty(); }, true, &CCheckHfs::FixLostFolders},
        {[&] { return !m_missingThreads.empty() || !m_missingParents.empty(); }, true,
         &CCheckHfs::FixMissingThreadRecords},
        {[&] { return !m_shared.empty(); }, true, &CCheckHfs::FixOverlappingExtents},
        {[&] { return m_threadRepair; }, true, &CCheckHfs::FixOrphanedFiles, &m_threadRepair},
        {[] { return true; }, false, &CCheckHfs::DoMinorRepair},
        {[&] { return attributes && m_orphanAttr; }, true, &CCheckHfs::FixOrphanAttr,
         &m_orphanAttr},
        {[&] { return attributes && m_attrCount; }, true, &CCheckHfs::FixAttrTree, &m_attrCount},
    };
    m_minorRecheck = false;
    Result r = api::kOk;
    for (const Repair& repair : repairs) {
        if (r != api::kOk) {
            break;
        }
        if (repair.pending()) {
            *recheck = *recheck || repair.recheck;
            if (repair.clears != nullptr) {
                *repair.clears = false;
            }
            r = (this->*repair.fix)();
        }
    }
    *recheck = *recheck || m_minorRecheck;
    return r;
}

Result CCheckHfs::DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                          const OptCheck* options) {
    m_pSink = sink;
    m_info.Status = kCheckNotSupported;
    m_options = *options;
    m_fix = options->fix != 0 && (options->options & 4) == 0;
    if (m_options.memoryLimit != 0 && m_options.memoryLimit < 8192) {
        m_options.memoryLimit = 8192;
    }
    api::IDeviceRWBlock* devices[1] = {device};
    SetDevices(devices, 1, 0);
    m_volumeFlags |= 0x80000001u;
    // Without the fix flag nothing is written, not even a replay.
    m_readOnly = !m_fix || device->IsReadOnly();
    uint64_t status = 0;
    Result r = ReadVolumeHeaderAndJournal(true, &status);
    if (r != api::kOk) {
        if (r == api::kErrNotRecognised) {
            Say("This is not an HFS+ volume.");
        }
        return api::kErrNotRecognised;
    }
    m_pMM->Free(m_pBlock);
    m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(m_vh.blockSize, api::kMallocZero));
    if (m_pBlock == nullptr) {
        return api::kErrNoMemory;
    }
    if ((status & kHfsResultJournalReplayed) != 0) {
        Say("Journal is replayed.");
    } else if ((status & kHfsResultJournalKept) != 0) {
        m_jnlNotReplayed = true;
        Say("Journal is not replayed 'cause read-only.");
    }
    // A journal that cannot be opened is damage no repair here mends.
    const bool journalFailed = (status & kHfsResultJournalFailed) != 0;
    if (journalFailed) {
        Say("Journal can not be opened.");
    }
    Say("Type of the filesystem is HFS+.");
    // A device that refuses writes, a locked volume, a journal that cannot
    // be opened or a volume larger than its device leave the volume
    // read-only: what a repair changed would never reach the disk, so
    // none is made and the errors stay reported as errors.
    const bool fixAsked = m_fix;
    if (m_fix && m_readOnly) {
        Say("The volume is read-only: nothing is fixed.");
        m_fix = false;
    }
    const bool dirty = (m_vh.attributes & kHfsVolUnmounted) == 0;
    if (dirty) {
        Say("Volume is marked as dirty.");
    }
    Say("Serial number %08X-%08X.", uint32_t(m_vh.volumeId >> 32), uint32_t(m_vh.volumeId));
    m_info.JournalBytes = m_jnl.hdr.size;
    r = LoadBitmap(true);
    if (r != api::kOk) {
        return r;
    }

    int32_t count = 0;
    uint32_t repaired = 0;
    for (uint32_t round = 0;; ++round) {
        m_mounted = false;
        bool recheck = true;
        r = FindErrors(round, &count, &recheck);
        if (r != api::kOk) {
            return r;
        }
        if (round > 2 || count == 0 || count == -1 || !m_fix) {
            break;
        }
        r = RepairErrors(&recheck, &count);
        if (r != api::kOk) {
            return r;
        }
        if (count == -1) {
            break;
        }
        m_mounted = true;
        r = Flush(false);
        if (r != api::kOk) {
            return r;
        }
        ++repaired;
        // A second round proves the repair; it finds nothing when it took.
        Say("Rechecking volume.");
    }
    m_info.TotalClusters = m_vh.totalBlocks;
    m_info.BytesPerCluster = m_vh.blockSize;
    m_info.RecordsChecked = m_vh.fileCount;
    m_info.Files = m_vh.fileCount;
    m_info.Directories = m_vh.folderCount;
    m_info.FreeClusters = m_pBitmap->GetZeros();
    m_info.DirectoryBytes = m_vh.catalogFile.logicalSize;
    m_info.FileBytes = m_fileBytes;
    // The summary has no field of its own for the extra window passes: the
    // u64 the other checks leave 0 carries them.
    m_info.value8 = m_extraPasses;
    if (m_extraPasses != 0) {
        Say("Used %u additional passes to verify the bitmap with memory limit %llu bytes.",
            m_extraPasses, static_cast<unsigned long long>(m_options.memoryLimit));
    }
    if (count != 0) {
        m_info.Files = m_info.RecordsChecked = m_expected.fileCount;
        m_info.Directories = m_expected.folderCount;
        m_info.Status = kCheckErrorsLeft;
        // The volume's name, as the root's opening reads it.
        char name[1024] = {};
        if (m_pCatalog == nullptr || OpenCatRoot() != api::kOk ||
            GetLabel(kNameUtf8, name, sizeof(name)) != api::kOk) {
            name[0] = 0;
        }
        CloseRoot();
        if (count == -1) {
            Say("The volume \"%s\" can't be repaired.", name);
        } else if (repaired != 0) {
            Say("The volume \"%s\"can't be repaired after %u attempts.", name, repaired);
        }
    } else {
        if ((m_vh.attributes & kHfsVolUnmounted) == 0) {
            if (m_fix) {
                m_vh.attributes |= kHfsVolUnmounted;
                SetHeaderChanged(kHdrAttributes);
                m_mounted = true;
                r = Flush(false);
                if (r != api::kOk) {
                    return r;
                }
            }
        }
        if (journalFailed) {
            m_info.Status = kCheckErrorsLeft;
        } else if (repaired != 0) {
            m_info.Status = kCheckRepaired;
        } else if (m_info.Status == kCheckNotSupported) {
            m_info.Status = m_jnlNotReplayed && !fixAsked ? kCheckLogNotReplayed : kCheckClean;
        }
    }
    for (uint64_t i = 0; i < m_badRuns.Count(); ++i) {
        uint32_t vbn = 0;
        uint32_t lbn = 0;
        uint32_t length = 0;
        if (m_badRuns.GetEntry(i, &vbn, &lbn, &length) && lbn != HfsRuns::kHole) {
            m_info.BadClusters += length;
            ++m_info.BadFragments;
        }
    }
    m_mounted = false;
    return api::kOk;
}

}  // namespace hfscheck

Result CheckHfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink, api::IBaseLog*,
                const OptCheck* options, CHKDSK_INFO* info) {
    const OptCheck none = {};
    if (options == nullptr) {
        options = &none;
    }
    hfscheck::CCheckHfs* check = hfscheck::CCheckHfs::New(mm, sm, time);
    if (check == nullptr) {
        return api::kErrNoMemory;
    }
    Result r = check->DoCheck(sink, device, options);
    if (info != nullptr) {
        *info = check->m_info;
        if (r != api::kOk) {
            info->Status = kCheckErrorsLeft;
        }
    }
    check->Destroy();
    return r;
}

}  // namespace VOZD
