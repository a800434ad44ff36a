// One volume split in two inside its extent: the first keeps the start,
// shrunk or grown, a freshly formatted second one further on receives the
// files of a path list. Both new file systems are built in the change view
// (the tree's protected view) and reach the volume in one in-place run.
// Also the sizes a split or a reformat needs.
#include <algorithm>
#include <cstring>

#include "ite/file_copy.h"
#include "ite/inplace_record.h"
#include "ite/ite_frame.h"
#include "ite/restructure.h"
#include "ite/rw_views.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "itedev/save_blist.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/uftsplit";

#define SPLIT_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// The file must leave its place in the first volume (object flags), and the
// name was excluded by the split itself (name flags).
constexpr uint16_t kObjSplitMark = 0x0100;
constexpr uint16_t kNameSplitExcluded = 0x0100;
// A moved file's directories need this much room on an NTFS second volume.
constexpr uint64_t kNtfsSecondReserve = 0x13FFFFF;
// An NTFS first volume keeps this much free after an estimate.
constexpr uint64_t kNtfsSpare = 0x1500000;
// Fewer clusters than this make no FAT volume.
constexpr uint64_t kFatLeastClusters = 4085;
constexpr uint64_t kFat32LeastClusters = 65525;

constexpr uint64_t kSplitScanFlags = 0x403F;
constexpr uint64_t kEstimateSplitScanFlags = 0x041B;
constexpr uint64_t kMarkScanFlags = kScanExclude;
constexpr uint64_t kDataScanOption = 0x1000;

// Every name under `dir` (also those of excluded objects), depth first.
Result WalkNames(UFileTree* tree, NameNode* dir, UFileTree::NameCallback cb, uint32_t depth) {
    if (dir == nullptr || dir->info == nullptr || dir->info->GetDirList() == nullptr)
        return api::kOk;
    // Deeper than any path the tree can hold: a loop, not a tree.
    if (depth > 0x4000)
        return api::kErrInvalid;
    for (SFileName* fn = dir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        if (Result r = cb(tree, fn); r != api::kOk)
            return r;
        NameNode* sub = fn->owner;
        if (sub == nullptr || sub->info == nullptr || !sub->info->IsDir())
            continue;
        FAttrFileList* list = sub->info->dirList;
        if (list == nullptr || (list->linkMe != nullptr && list->linkMe != fn))
            continue;
        if (Result r = WalkNames(tree, sub, cb, depth + 1); r != api::kOk)
            return r;
    }
    return api::kOk;
}

Result WalkAllNames(UFileTree* tree, UFileTree::NameCallback cb) {
    return WalkNames(tree, &tree->rootNode, cb, 0);
}

// Moves a copy list (its chains hang off a head inside the object).
void MoveCopyList(SCopyList& to, SCopyList& from) {
    to.Clear();
    // Both keep a reference to the log.
    to.Attach(from.memoryManager, from.log);
    std::memcpy(to.index, from.index, sizeof(to.index));
    to.count = from.count;
    to.blocks = from.blocks;
    to.bySource = from.bySource;
    to.srcClusterSize = from.srcClusterSize;
    to.dstClusterSize = from.dstClusterSize;
    to.srcReserved = from.srcReserved;
    to.dstReserved = from.dstReserved;
    to.shift = from.shift;
    to.srcTotalSectors = from.srcTotalSectors;
    to.totalBytes = from.totalBytes;
    to.srcTotalClusters = from.srcTotalClusters;
    to.dstTotalClusters = from.dstTotalClusters;
    if (from.chains.next == nullptr || from.chains.next == &from.chains) {
        to.chains.next = to.chains.prev = &to.chains;
    } else {
        to.chains.next = from.chains.next;
        to.chains.prev = from.chains.prev;
        to.chains.next->prev = &to.chains;
        to.chains.prev->next = &to.chains;
    }
    from.chains.next = from.chains.prev = &from.chains;
    from.count = 0;
    from.blocks = nullptr;
    std::memset(from.index, 0, sizeof(from.index));
}

void MoveTails(STailClusters& to, STailClusters& from) {
    to.Clear();
    to.memoryManager = from.memoryManager;
    to.entries = from.entries;
    to.count = from.count;
    to.capacity = from.capacity;
    from.entries = nullptr;
    from.count = from.capacity = 0;
}

bool IsFat(uint64_t type) {
    return type == kFsFat12 || type == kFsFat16 || type == kFsFat32;
}

// Data copied as stored compressed would need the library after the copy,
// which an in-place run no longer has.
Result RefuseStoredCompressed(UFileTree* tree) {
    bool stored = false;
    tree->ForEachObject([&](NameNode* node) {
        if ((node->info->flags & kObjCopyCompressed) != 0)
            stored = true;
        return api::kOk;
    });
    return stored ? api::kErrNotSupported : api::kOk;
}

// The tree's end in its own sectors.
uint64_t FsEnd(const UFileTree* t) {
    return uint64_t{t->reservedSectors} + t->sectorsPerCluster * t->totalClusters;
}

}  // namespace

VOZD::OptFormat SplitFormatOptions(uint64_t type, bool caseSensitive) {
    // As a migration formats, FAT16 and FAT12 like FAT32, NTFS as 3.1.
    VOZD::OptFormat o = MigrateFormatOptions(IsFat(type) ? kFsFat32 : type, caseSensitive);
    if (type == kFsNtfs)
        o.optionA = 61;
    return o;
}

// --- Name callbacks -----------------------------------------------------------

Result UFileTree::s_ExcludeMarked(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = name->GetInfo();
    if ((name->nameFlags & kNameExcluded) == 0 && info != nullptr &&
        (info->flags & kObjSplitMark) != 0) {
        ++tree->excludedNames;
        name->nameFlags |= kNameExcluded | kNameSplitExcluded;
        if (info->links > 0)
            --info->links;
    } else {
        name->nameFlags &= ~kNameSplitExcluded;
    }
    return api::kOk;
}

Result UFileTree::s_RestoreMarked(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = name->GetInfo();
    // Only what the split excluded comes back: a name the caller's list
    // excluded stays out even when its file also had to move.
    if ((name->nameFlags & kNameExcluded) == 0 || (name->nameFlags & kNameSplitExcluded) == 0 ||
        info == nullptr || (info->flags & kObjSplitMark) == 0)
        return api::kOk;
    if (tree->excludedNames > 0)
        --tree->excludedNames;
    name->nameFlags &= ~kNameExcluded;
    ++info->links;
    SFileName* parent = name->parentName;
    if (parent != nullptr && parent->owner != &tree->rootNode && parent->owner != nullptr &&
        parent->owner != tree->rootNodePtr)
        return s_MarkFile(tree, parent);
    return api::kOk;
}

Result UFileTree::s_RestoreAll(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    if ((name->nameFlags & kNameExcluded) == 0)
        return api::kOk;
    if (tree->excludedNames > 0)
        --tree->excludedNames;
    name->nameFlags &= 0x001F & ~kNameExcluded;
    if (SFileInfo* info = name->GetInfo(); info != nullptr) {
        ++info->links;
        info->flags &= 0x00FF;
    }
    return api::kOk;
}

Result UFileTree::s_MarkFileInfo(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    if ((name->nameFlags & kNameExcluded) != 0)
        return api::kOk;
    name->nameFlags |= kNameSplitExcluded;
    if (SFileInfo* info = name->GetInfo(); info != nullptr)
        info->flags |= kObjSplitMark;
    return api::kOk;
}

// --- Estimates ----------------------------------------------------------------

Result UFileTree::EstimateSplit(uint8_t kind, const void* paths, uint64_t* size1, uint64_t* size2) {
    if (size1 == nullptr || size2 == nullptr || fs == nullptr || sectorSize == 0)
        return SPLIT_ERROR(api::kErrInvalid);
    uint64_t zero = 0;
    uint64_t limit = 0;
    size_t got = 0;
    Result r =
        fs->IoControl(VOZD::kIoQueryFsShrink, &zero, sizeof(zero), &limit, sizeof(limit), &got);
    if (r != api::kOk)
        return SPLIT_ERROR(r);
    uint64_t minSectors = limit / sectorSize;
    if (fsType == kFsNtfs && bitmap.IsSetUp()) {
        const int64_t spare = static_cast<int64_t>(minSectors) +
                              static_cast<int64_t>(sectorsPerCluster * bitmap.Free()) -
                              static_cast<int64_t>(totalSectors);
        const int64_t want = static_cast<int64_t>(kNtfsSpare / sectorSize);
        if (spare < want)
            minSectors += static_cast<uint64_t>(want - spare);
    }
    ClearMaskList(&excludeList);
    if (!IsMultistringEmpty(kind, paths)) {
        if (r = AddPathList(kind, paths, false, &excludeList); r != api::kOk)
            return SPLIT_ERROR(r);
    }
    ForEachObject([](NameNode* node) {
        node->info->flags &= ~kObjSplitMark;
        return api::kOk;
    });
    for (FileMask* m = excludeList.first; m != nullptr; m = m->next) {
        r = MarkPath(m, false, &UFileTree::s_MarkFileInfo);
        if (r != api::kOk && r != api::kErrNotFound)
            return SPLIT_ERROR(r);
    }
    FTreeStat stat{};
    GetStat(&stat);
    uint64_t excl = 0, mark = 0, notmark = 0, markedFiles = 0;
    r = ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        if (info->IsDir())
            return api::kOk;
        if (info->links != 0 && (info->flags & kObjSplitMark) != 0)
            ++markedFiles;
        uint64_t* sum = info->links == 0                     ? &excl
                        : (info->flags & kObjSplitMark) != 0 ? &mark
                                                             : &notmark;
        return ForEachAllocatedRun(info->firstAttr, false, [&](uint32_t, uint32_t len) {
            *sum += len;
            return api::kOk;
        });
    });
    if (r != api::kOk)
        return SPLIT_ERROR(r);
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "minsize 0x%llx excl 0x%lx mark 0x%lx notmark 0x%lx",
                   static_cast<unsigned long long>(minSectors), static_cast<unsigned long>(excl),
                   static_cast<unsigned long>(mark), static_cast<unsigned long>(notmark));
    }
    const uint64_t spc = sectorsPerCluster;
    const uint64_t less1 = (excl + mark) * spc;
    const uint64_t less2 = (excl + notmark) * spc;
    *size1 = minSectors > less1 ? minSectors - less1 : minSectors;
    *size2 = minSectors > less2 ? minSectors - less2 : minSectors;
    if (fsType == kFsNtfs && sectorSize <= 0xFFFF) {
        // The split refuses an NTFS second volume with 20 MiB free or less:
        // a fresh volume holding the moved data, and 21 MiB more.
        uint64_t fresh = 0;
        if (VOZD::GetFsMinSize(kFsNtfs, static_cast<uint16_t>(sectorSize),
                               static_cast<uint32_t>(clusterSize), mark, markedFiles, stat.dirs,
                               &fresh) == api::kOk)
            *size2 = std::max(*size2, fresh + kNtfsSpare / sectorSize);
    }
    if (fsType == kFsFat16 || fsType == kFsFat32) {
        // The first volume keeps its type, and FAT32 has its own least count;
        // the second may become FAT16 (see SplitVolume).
        const uint64_t least1 = fsType == kFsFat32 ? kFat32LeastClusters : kFatLeastClusters;
        *size1 = spc * std::max(notmark, least1) + reservedSectors;
        *size2 = spc * std::max(mark, kFatLeastClusters) + reservedSectors;
    }
    return api::kOk;
}

Result ITE_EstimateSplitSize(api::IInterface* services, api::IDeviceRWBlock* volume,
                             api::IDeviceRWBlock* tmp, uint8_t kind, const void* paths,
                             const void* excludes, uint64_t* size1, uint64_t* size2) {
    if (services == nullptr || volume == nullptr || size1 == nullptr || size2 == nullptr ||
        (kind == 0 && (paths != nullptr || excludes != nullptr)))
        return api::kErrInvalid;
    *size1 = *size2 = 0;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_EstimateSplitSize");
    api::ILog* log = frame.Log();
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return SPLIT_ERROR(api::kErrNoMemory);
    // Deletions of the scan stay in the view, whatever it is given to spill.
    Result r = tree->Init(volume, tmp, true);
    if (r == api::kOk)
        r = tree->ScanFS(kEstimateSplitScanFlags, kind,
                         IsMultistringEmpty(kind, excludes) ? nullptr : excludes, nullptr);
    uint64_t first = 0, second = 0;
    if (r == api::kOk)
        r = tree->EstimateSplit(kind, paths, &first, &second);
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "Vol1 0x%llx Vol2 0x%llx",
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(second));
    }
    const uint32_t treeSector = tree->sectorSize != 0 ? tree->sectorSize : 512;
    tree->Destroy();
    if (r != api::kOk)
        return r;
    uint64_t need = 0;
    if (__builtin_add_overflow(first, second, &need) ||
        __builtin_mul_overflow(need, uint64_t{treeSector}, &need) ||
        volume->GetNumberOfBytes() < need)
        return SPLIT_ERROR(api::kErrNoRoom);
    *size1 = first;
    *size2 = second;
    return api::kOk;
}

Result ITE_EstimateMinSize(api::IInterface* services, api::IDeviceRWBlock* volume, uint64_t newType,
                           uint32_t sectorSize, uint32_t clusterSize, uint8_t kind,
                           const void* excludes, api::IDeviceRWBlock* tmp, uint64_t* sectors) {
    if (services == nullptr || volume == nullptr || sectors == nullptr)
        return api::kErrInvalid;
    *sectors = 0;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_EstimateMinSize fs=0x%lx sect=0x%x clst=0x%x",
                static_cast<unsigned long>(newType), sectorSize, clusterSize);
    api::ILog* log = frame.Log();
    if (newType == 0 && sectorSize == 0 && clusterSize == 0)
        return ITE_EstimateExcludes(services, volume, kind, excludes, tmp, false, sectors);
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return SPLIT_ERROR(api::kErrNoMemory);
    Result r = tree->Init(volume, tmp, true);
    if (r == api::kOk)
        r = tree->ScanFS(kMarkScanFlags, kind,
                         IsMultistringEmpty(kind, excludes) ? nullptr : excludes, nullptr);
    FTreeStat stat{};
    if (r == api::kOk)
        r = tree->GetStat(&stat);
    uint64_t clusters = 0, dirs = 0, files = 0;
    if (r == api::kOk) {
        if (newType == 0)
            newType = stat.fsType;
        if (sectorSize == 0)
            sectorSize = stat.sectorSize;
        if (clusterSize == 0)
            clusterSize = stat.clusterSize;
        r = tree->EstimateData(newType, clusterSize, &clusters);
    }
    if (r == api::kOk) {
        // The statistics count excluded directories apart already.
        dirs = stat.dirs;
        files = stat.names > dirs ? stat.names - dirs : 0;
        if (log != nullptr) {
            log->Trace(kTraceSummary, 4, "Total data clusters %lx dirs=%lu files=%lu",
                       static_cast<unsigned long>(clusters), static_cast<unsigned long>(dirs),
                       static_cast<unsigned long>(files));
        }
    }
    tree->Destroy();
    if (r != api::kOk)
        return r;
    if (sectorSize > 0xFFFF)
        return SPLIT_ERROR(api::kErrInvalid);
    uint64_t out = 0;
    r = VOZD::GetFsMinSize(newType, static_cast<uint16_t>(sectorSize), clusterSize, clusters, files,
                           dirs, &out);
    if (r != api::kOk)
        return SPLIT_ERROR(r);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "MinVolumeSectors 0x%llx",
                   static_cast<unsigned long long>(out));
    *sectors = out;
    return api::kOk;
}

// --- The split ----------------------------------------------------------------

Result ITE_SplitFs(api::IInterface* services, api::IDeviceRWBlock* volume, uint64_t size1,
                   uint64_t offset2, uint64_t size2, unsigned long flags, api::IDeviceRWBlock* tmp,
                   uint8_t kind, const void* paths, const void* excludes) {
    if (services == nullptr || volume == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    if (size1 == 0 || offset2 < size1 || size2 == 0 ||
        (kind == 0 && (paths != nullptr || excludes != nullptr)))
        return api::kErrInvalid;
    frame.Trace("ITE_SplitFs flags=0x%lx size1=0x%llx offset2=0x%llx size2=0x%llx", flags,
                static_cast<unsigned long long>(size1), static_cast<unsigned long long>(offset2),
                static_cast<unsigned long long>(size2));
    api::ILog* log = frame.Log();
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return SPLIT_ERROR(api::kErrNoMemory);
    Result r = frame.RunWithBar("Split volume...", [&]() -> Result {
        Result e = tree->Init(volume, nullptr, true);
        if (e != api::kOk)
            return e;
        return tree->SplitVolume(size1, offset2, size2, flags, tmp, kind, paths, excludes);
    });
    tree->Destroy();
    return r;
}

Result UFileTree::SplitVolume(uint64_t size1, uint64_t offset2, uint64_t size2, unsigned long flags,
                              api::IDeviceRWBlock* tmp, uint8_t kind, const void* paths,
                              const void* excludes) {
    (void)flags;
    CProtectedRWBlock* change = protDevice;
    if (size1 == 0 || offset2 < size1 || size2 == 0 || change == nullptr || device == nullptr)
        return SPLIT_ERROR(api::kErrInvalid);
    const uint32_t volSector = device->GetSectorSize();
    uint64_t end2 = 0;
    uint64_t endBytes = 0;
    // The second volume must lie inside the extent: a window past its end
    // would fail only while the saved blocks are being written.
    if (volSector == 0 || __builtin_add_overflow(offset2, size2, &end2) ||
        __builtin_mul_overflow(end2, uint64_t{volSector}, &endBytes) ||
        endBytes > device->GetNumberOfBytes())
        return SPLIT_ERROR(api::kErrNoRoom);
    // The restart record lives on the temporary device.
    if (tmp == nullptr)
        return SPLIT_ERROR(api::kErrNoRoom);

    // Scan; the bitmap of the files' clusters and the keep bitmap.
    Result r = ScanFS(kSplitScanFlags, kind,
                      IsMultistringEmpty(kind, excludes) ? nullptr : excludes, nullptr);
    if (r != api::kOk)
        return SPLIT_ERROR(r);
    bitmap.Clear();
    bitmap.Attach(mm, log);
    if (r = bitmap.Init(totalClusters, 0x10000, nullptr, nullptr); r != api::kOk)
        return SPLIT_ERROR(r);
    if (r = IncludeFilesToBitmap(true); r != api::kOk)
        return SPLIT_ERROR(r);
    CIteBitmap keep;
    keep.Attach(mm, log);
    if (r = keep.Init(totalClusters, 4096, nullptr, nullptr); r != api::kOk)
        return SPLIT_ERROR(r);

    // The second volume's format parameters.
    uint64_t type2 = fsType;
    VOZD::t_FormatParams params{};
    bool haveParams = size2 <= 0xFFFFFFFFFFFFull &&
                      VOZD::GetFsFormatParameters(type2, size2, static_cast<uint16_t>(volSector),
                                                  nullptr, msg, &params);
    if (!haveParams && (type2 == kFsFat16 || type2 == kFsFat12 || type2 == kFsFat32)) {
        type2 = type2 == kFsFat32 ? kFsFat16 : kFsFat32;
        haveParams = VOZD::GetFsFormatParameters(type2, size2, static_cast<uint16_t>(volSector),
                                                 nullptr, msg, &params);
    }
    if (!haveParams)
        return SPLIT_ERROR(api::kErrNoRoom);
    const uint32_t cluster2 =
        clusterSize >= params.minClusterSize && clusterSize <= params.maxClusterSize
            ? static_cast<uint32_t>(clusterSize)
            : params.defaultClusterSize;

    // The files of the path list leave the first volume.
    const bool noPaths = IsMultistringEmpty(kind, paths);
    ClearMaskList(&pathList);
    if (!noPaths) {
        if (r = AddPathList(kind, paths, false, &pathList); r != api::kOk)
            return SPLIT_ERROR(r);
        for (FileMask* m = pathList.first; m != nullptr; m = m->next) {
            r = MarkPath(m, false, &UFileTree::s_MarkExcludeFile);
            if (r != api::kOk && r != api::kErrNotFound)
                return SPLIT_ERROR(r);
        }
    }

    // Files with data at or past the new end must move inside it.
    if (sectorsPerCluster == 0 || size1 < reservedSectors)
        return SPLIT_ERROR(api::kErrInvalid);
    const uint64_t boundary = (size1 - reservedSectors) / sectorsPerCluster;
    r = ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        info->flags &= 0x00FF;
        if (info->IsDir() || info->links == 0)
            return api::kOk;
        // Runs are compared in 64 bits and holes never count: a hole's
        // start is no place on the volume.
        ForEachAllocatedRun(info->firstAttr, false, [&](uint32_t lcn, uint32_t len) {
            if (uint64_t{lcn} + len > boundary)
                info->flags |= kObjSplitMark;
            return api::kOk;
        });
        return api::kOk;
    });
    if (r != api::kOk)
        return SPLIT_ERROR(r);

    // Delete the moved and the marked files in the change view; the
    // marked ones come back into the tree to be recreated, and with them
    // their directories: nothing else is selected for that creation.
    if (r = MarkSubdir(&rootNode, kMarkUnselect, true); r != api::kOk)
        return SPLIT_ERROR(r);
    if (r = WalkAllNames(this, &UFileTree::s_ExcludeMarked); r != api::kOk)
        return SPLIT_ERROR(r);
    if (r = DelExcludes(true); r != api::kOk)
        return SPLIT_ERROR(r);
    if (r = WalkAllNames(this, &UFileTree::s_RestoreMarked); r != api::kOk)
        return SPLIT_ERROR(r);

    // The first file system to its new size.
    if (fs == nullptr)
        return SPLIT_ERROR(api::kErrNotMounted);
    const uint64_t fsEnd = FsEnd(this);
    const uint64_t newBytes = size1 * sectorSize;
    if (fsEnd > size1) {
        VOZD::VOZD_FS_SHRINK shrink{msg, VOZD::kShrinkNoRestartSaver, newBytes, nullptr};
        r = fs->IoControl(VOZD::kIoFsShrink, &shrink, VOZD::VOZD_FS_SHRINK::kLeastBytes, nullptr, 0,
                          nullptr);
        if (r != api::kOk)
            return SPLIT_ERROR(r);
    } else if (fsEnd < size1) {
        VOZD::VOZD_EXTEND_INFO most{};
        size_t got = 0;
        r = fs->IoControl(VOZD::kIoQueryFsExtend, nullptr, 0, &most, sizeof(most), &got);
        if (r == api::kOk) {
            VOZD::VOZD_FS_EXTEND grow{};
            grow.newSize = std::min<uint64_t>(most.maxSize, newBytes);
            grow.sink = msg;
            r = fs->IoControl(VOZD::kIoFsExtend, &grow, VOZD::VOZD_FS_EXTEND::kLeastBytes, nullptr,
                              0, nullptr);
        }
        if (r != api::kOk)
            return SPLIT_ERROR(r);
    }

    // From here the tree reads the old volume, unchanged, read-only.
    if (r = CloseVozd(true); r != api::kOk)
        return SPLIT_ERROR(r);
    CRoRWBlock oldVolume(device);
    ioDevice = &oldVolume;
    r = OpenVozd(nullptr, false);
    if (r != api::kOk) {
        ioDevice = change;
        return SPLIT_ERROR(r);
    }
    directReadDevice = ioDevice;

    // The windows of both volumes, over the change view and the device.
    const uint64_t bytes1 = size1 * volSector;
    const uint64_t bytes2 = size2 * volSector;
    CShiftRWBlock view1(change, 0, bytes1);
    CShiftRWBlock view2(change, static_cast<int64_t>(offset2), bytes2);
    CShiftRWBlock raw1(device, 0, bytes1);
    CShiftRWBlock raw2(device, static_cast<int64_t>(offset2), bytes2);

    SCopyList list1;
    STailClusters tails1;
    UFileTree* tree1 = nullptr;
    UFileTree* tree2 = nullptr;
    api::IDeviceRWBlock* tmpSwap = nullptr;
    CFreeRWBlock* freeSwap = nullptr;
    CSwapRWBlock* swap = nullptr;
    auto cleanup = [&]() {
        if (swap != nullptr) {
            swap->~CSwapRWBlock();
            mm->Free(swap);
        }
        if (freeSwap != nullptr) {
            freeSwap->~CFreeRWBlock();
            mm->Free(freeSwap);
        }
        if (tmpSwap != nullptr) {
            static_cast<CShiftRWBlock*>(tmpSwap)->~CShiftRWBlock();
            mm->Free(tmpSwap);
        }
        swapBlock = nullptr;
        markBitmap = nullptr;
        shift = 0;
        treeFlags2 &= ~kSwapBeforeWrite;
        // The trees were made here; the tree keeps none of them.
        if (dstTree != nullptr && dstTree != tree1 && dstTree != tree2 && dstTree == createdDstTree)
            dstTree->Destroy();
        dstTree = createdDstTree = nullptr;
        if (tree1 != nullptr)
            tree1->Destroy();
        if (tree2 != nullptr)
            tree2->Destroy();
        // The lists go while the log they report to is there.
        copyList.Clear();
        tailClusters.Clear();
        ClearDelayedWrites();
        // The devices below live on this frame.
        directReadDevice = nullptr;
        dstDevice = nullptr;
        CloseVozd(true);
        ioDevice = change;
    };
    auto run = [&]() -> Result {
        if (Result e = MarkSubdir(&rootNode, kMarkClearDeleted, true); e != api::kOk)
            return SPLIT_ERROR(e);

        // Recreate the moved files of the first volume inside its end.
        if (dstTree != nullptr && dstTree == createdDstTree)
            dstTree->Destroy();
        dstTree = createdDstTree = api::MemNew<UFileTree>(mm, mm, iface, log, false);
        if (dstTree == nullptr || !dstTree->IsValid())
            return SPLIT_ERROR(api::kErrNoMemory);
        Result e = dstTree->Init(&view1, nullptr, false);
        if (e == api::kOk)
            e = dstTree->OpenVozd(nullptr, false);
        if (e != api::kOk)
            return SPLIT_ERROR(e);
        if (dstTree->fs == nullptr || dstTree->fs->GetRoot() == nullptr)
            return SPLIT_ERROR(api::kErrNotMounted);
        dstFs = dstTree->fs;
        dstFsType = fsType;
        dstSupport = supportFlags;
        dstClusterSize = clusterSize;
        dstDevice = &view1;
        // The scan leaves other numbers in the links; the creation sets them.
        for (api::rb_node* n = api::rb_node::first(idRoot); n != nullptr; n = n->next())
            NameNode::FromId(n)->linkId = 0;
        for (api::rb_node* n = api::rb_node::first(nameRoot); n != nullptr; n = n->next())
            NameNode::FromName(n)->linkId = 0;
        rootNode.linkId = 0;
        linkedTree = nullptr;
        securityFailures = 0;
        selectedCount = 0;
        MarkSubdir(&rootNode, kMarkCountSelected, true);
        ClearPendingTimes();
        // Small data goes through the library into the view, never as a
        // raw write held back: the run copies the second volume first, and
        // held-back writes would follow the wrong stage.
        ClearDelayedWrites();
        treeFlags2 |= kSwapBeforeWrite;
        e = CreateTree(&rootNode, dstFs->GetRoot());
        if (Result f = dstFs->Flush(true); e == api::kOk)
            e = f;
        if (Result c = dstTree->CloseVozd(true); e == api::kOk)
            e = c;
        dstFs = nullptr;
        if (e != api::kOk)
            return SPLIT_ERROR(e);
        // Whatever needs the library is done before the run: after its
        // commit only raw writes remain.
        if (e = RefuseStoredCompressed(this); e != api::kOk)
            return SPLIT_ERROR(e);
        if (e = SetDataTimes(&view1); e != api::kOk)
            return SPLIT_ERROR(e);
        ClearPendingTimes();

        // The first copy list; what it and the first volume use is kept.
        e = GenCopyList(&view1, kind, nullptr, nullptr, nullptr, false, nullptr, true, nullptr);
        if (e != api::kOk)
            return SPLIT_ERROR(e);
        copyList.shift = 0;
        shift = 0;
        if (e = MarkBitmapUsedSpace(&keep, &keep, false, true); e != api::kOk)
            return SPLIT_ERROR(e);

        // Set the first stage aside.
        MoveCopyList(list1, copyList);
        MoveTails(tails1, tailClusters);
        tree1 = dstTree;
        dstTree = createdDstTree = nullptr;
        // The second creation looks up nothing in the first volume.
        linkedTree = nullptr;

        // Format the second volume in its window of the change view.
        shift = -static_cast<int64_t>(offset2);
        dstDevice = &view2;
        const auto* vinfo = reinterpret_cast<const VOZD::VOZD_VOLUME_INFO*>(volInfo);
        const VOZD::OptFormat options =
            SplitFormatOptions(type2, (vinfo->flags & VOZD::kVolCaseSensitive) != 0);
        static const char kLabel[] = "SPLITVOL";
        e = VOZD::FormatFs(type2, mm, strMgr, &view2, time, msg, log, true,
                           static_cast<uint16_t>(volSector), cluster2, 1, kLabel, 8, &options,
                           nullptr);
        if (e != api::kOk)
            return SPLIT_ERROR(e);

        // Everything comes back, then the caller's exclusions apply.
        ClearMaskList(&pathList);
        if (e = WalkAllNames(this, &UFileTree::s_RestoreAll); e != api::kOk)
            return SPLIT_ERROR(e);
        ClearMaskList(&excludeList);
        if (!IsMultistringEmpty(kind, excludes)) {
            if (e = AddPathList(kind, excludes, false, &excludeList); e != api::kOk)
                return SPLIT_ERROR(e);
            if (e = ExcludePathList(false, 0); e != api::kOk)
                return SPLIT_ERROR(e);
        }
        excludedNames = 0;

        // The path list's files in the second volume, and its copy list.
        if (noPaths) {
            e = GenCopyList(&view2, kind, nullptr, nullptr, nullptr, false, nullptr, true, nullptr);
            createdDstTree = dstTree;
        } else {
            if (e = MarkSubdir(&rootNode, kMarkClearDeleted, true); e != api::kOk)
                return SPLIT_ERROR(e);
            treeFlags2 |= kSwapBeforeWrite;
            e = CreateFileTree(&view2, kDataScanOption, kind, nullptr, nullptr, paths);
        }
        if (e != api::kOk)
            return SPLIT_ERROR(e);
        copyList.shift = shift;
        tree2 = dstTree;
        if (e = RefuseStoredCompressed(this); e != api::kOk)
            return SPLIT_ERROR(e);
        if (e = SetDataTimes(&view2); e != api::kOk)
            return SPLIT_ERROR(e);
        ClearPendingTimes();

        // An NTFS second volume needs room for its own metadata.
        if (type2 == kFsNtfs) {
            VOZD::CVOZD second(mm, iface);
            api::IDeviceRWBlock* devs[1] = {&view2};
            uint64_t found = 0, status = 0;
            e = second.Init(devs, 1, kFsNtfs, &found, 0, &status);
            uint64_t freeClusters = 0, clusters = 0;
            uint32_t bpc = 0;
            if (e == api::kOk)
                e = second.GetVolumeInfo(&freeClusters, &clusters, &bpc, nullptr, 0, nullptr, 1,
                                         nullptr, 0, nullptr, nullptr);
            second.Dtor();
            if (e != api::kOk)
                return SPLIT_ERROR(e);
            if (freeClusters * bpc <= kNtfsSecondReserve) {
                if (log != nullptr)
                    log->Error(api::kErrNoRoom, __FILE__, __LINE__,
                               "No free space 0x%llx for /$Extend/$RmMetadata",
                               static_cast<unsigned long long>(freeClusters * bpc));
                return SPLIT_ERROR(api::kErrNoRoom);
            }
        }

        // The second volume's use and its files' old clusters are kept.
        if (e = MarkBitmapUsedSpace(&keep, &keep, false, true); e != api::kOk)
            return SPLIT_ERROR(e);

        // The swap areas and whether they suffice.
        treeFlags2 |= kSwapBeforeWrite;
        SaveBList* saved = change->GetSavedList();
        const uint64_t used = saved->GetUsedSize(true);
        const uint32_t tmpSector = std::max<uint32_t>(tmp->GetSectorSize(), 512);
        const uint32_t unit = std::max<uint32_t>(tmpSector, std::max<uint32_t>(sectorSize, 512));
        const uint64_t swapStart = (used + unit - 1) / unit * unit;
        void* at = mm->Malloc(sizeof(CShiftRWBlock), 1u);
        if (at == nullptr)
            return SPLIT_ERROR(api::kErrNoMemory);
        tmpSwap = new (at) CShiftRWBlock(tmp, static_cast<int64_t>(swapStart / tmpSector));
        at = mm->Malloc(sizeof(CFreeRWBlock), 1u);
        if (at == nullptr)
            return SPLIT_ERROR(api::kErrNoMemory);
        freeSwap = new (at) CFreeRWBlock(device, mm, reservedSectors, clusterSize, &keep, log);
        shift = 0;
        bool useTmp = false;
        if (e = CheckSwapSpace(tmp, &keep, clusterSize, saved, &list1, &useTmp); e != api::kOk)
            return SPLIT_ERROR(e);

        // The swap device stands for the old volume from here on.
        at = mm->Malloc(sizeof(CSwapRWBlock), 1u);
        if (at == nullptr)
            return SPLIT_ERROR(api::kErrNoMemory);
        swap = new (at) CSwapRWBlock(device, mm, log, useTmp ? tmpSwap : freeSwap);
        swapBlock = swap;
        directReadDevice = swap;
        dstDevice = device;
        markBitmap = &keep;

        // No swap data goes under a saved run.
        if (e = saved->EnumBuffers(&UFileTree::s_EnumBuffBmp, this); e != api::kOk)
            return SPLIT_ERROR(e);

        // Swap, write the saved blocks, then the second volume's
        // data and the first's: one restartable run.
        InPlaceJob job;
        job.op = kInPlaceSplit;
        job.volume = device;
        job.tmp = tmp;
        job.view = change;
        job.tmpUsedBytes = swapStart;
        job.swapUnderSaved = true;
        job.stageCount = 2;
        job.stages[0] = InPlaceStage{&copyList, tree2, &tailClusters, &raw2, offset2};
        job.stages[1] = InPlaceStage{&list1, tree1, &tails1, &raw1, 0};
        e = RunInPlace(job);
        return e != api::kOk ? SPLIT_ERROR(e) : api::kOk;
    };
    r = run();
    cleanup();
    return r;
}

}  // namespace ite
