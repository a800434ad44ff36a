/*
 * Merges the file system of a source volume into a target that lies in front of it, in place.
 * ITE_MergeFs puts the arguments into one form, builds a tree over the source and runs
 * MergeVolumes on it. MergeVolumes first prepares everything on a protected view over the target:
 * it extends the target's file system, creates the source's objects below the merge folder and
 * sets their times. It then chooses a swap area and hands the copy list, the view and the target
 * to RunInPlace, which does the commit. This order matters, because the checks that can refuse a
 * merge sit before the commit.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/api/string.h"
#include "ite/inplace_record.h"
#include "ite/ite_frame.h"
#include "ite/restructure.h"
#include "ite/rw_views.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/uftconv";
// A macro and not a function, so that __LINE__ is the line of the failing check.
#define MERGE_ERROR(log, code) ReportError((log), (code), kUnit, __LINE__)

// Type argument for the target's mounts; ReplayJournal falls back to it when the failed mount
// reported no type.
constexpr uint64_t kMergeTypes = 0x1F2FE;
constexpr uint64_t kMergeScanFlags = 0x403F;
constexpr uint64_t kFreshCopyList = 0x1000;
// sizeof counts the terminator, 14 for these 13 characters, and ITE_MergeFs relies on that when it
// widens the text.
constexpr char kDefaultFolder[] = "/merged_files";

bool IsWideKind(uint8_t kind) {
    // Kind bits outside the mask do not affect the unit width.
    const uint8_t k = kind & api::kStrKindMask;
    return k == api::kStrUtf16 || k == api::kStrUtf16Alt;
}

// The folder in the caller's kind, with a "/" in front when it has none,
// terminated twice (a one-string list); null without memory.
void* MakeFolder(api::IMemoryManager* mm, uint8_t kind, const void* folder) {
    if (IsWideKind(kind)) {
        const auto* text = static_cast<const uint16_t*>(folder);
        size_t n = 0;
        if (text != nullptr)
            while (text[n] != 0)
                ++n;
        const bool slash = n > 0 && text[0] == '/';
        // Room for the text, the missing slash and two terminators: "docs" needs 4 + 1 + 2 = 7
        // units, while a null or empty folder becomes "/" in 3 units.
        const size_t units = n + (slash ? 0 : 1) + 2;
        auto* out = static_cast<uint16_t*>(mm->Malloc(units * 2, 1u));
        if (out == nullptr)
            return nullptr;
        size_t at = 0;
        if (!slash)
            out[at++] = '/';
        for (size_t i = 0; i < n; ++i)
            out[at++] = text[i];
        // The first zero ends the string, the second ends the list.
        out[at++] = 0;
        out[at] = 0;
        return out;
    }
    const char* text = static_cast<const char*>(folder);
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    const bool slash = n > 0 && text[0] == '/';
    auto* out = static_cast<char*>(mm->Malloc(n + (slash ? 0 : 1) + 2, 1u));
    if (out == nullptr)
        return nullptr;
    size_t at = 0;
    if (!slash)
        out[at++] = '/';
    std::memcpy(out + at, text, n);
    at += n;
    out[at++] = 0;
    out[at] = 0;
    return out;
}

// Has the driver replay the journal it answered as not empty, on the
// protected view: seen read-only it mounts without replaying on its own,
// then the control writes the replayed transactions and resets the log
// (into the view's saved blocks, as every other change of the merge).
Result ReplayJournal(api::IMemoryManager* mm, api::IInterface* iface, api::ILog* log,
                     api::IDeviceRWBlock* view, uint64_t type) {
    // Declared before the volume that mounts it, so it is destroyed after that volume.
    CRoRWBlock readOnly(view, /*passWrites=*/true);
    VOZD::CVOZD volume(mm, iface);
    api::IDeviceRWBlock* devices[1] = {&readOnly};
    uint64_t mounted = 0, status = 0;
    // The type found by the failed mount narrows this one to the same driver choice.
    Result r = volume.Init(devices, 1, type != 0 ? type : kMergeTypes, &mounted, 0, &status);
    if (r == api::kOk) {
        r = volume.FsIoControl(VOZD::kIoFsResetLog, nullptr, 0, nullptr, 0, nullptr);
        // Without a control that replays, the journal must stay as it is.
        if (r == api::kErrNotSupported)
            r = api::kErrJournalNotEmpty;
    }
    if (r == api::kOk)
        r = volume.FlushAll();
    // Errors are gathered in r instead of returned early, so the volume is unmounted on each path
    // before the result is reported.
    volume.Dtor();
    return r != api::kOk ? MERGE_ERROR(log, r) : api::kOk;
}

// Mounts the target on the view, extends its file system to `bytes` (or
// the driver's limit) and unmounts it; the view keeps every write.
Result ExtendTarget(api::IMemoryManager* mm, api::IInterface* iface, api::ILog* log,
                    api::IMessage* sink, api::IDeviceRWBlock* view, uint64_t sourceStart,
                    uint64_t bytes) {
    api::IDeviceRWBlock* devices[1] = {view};
    uint64_t type = 0, status = 0;
    VOZD::CVOZD volume(mm, iface);
    Result r = volume.Init(devices, 1, kMergeTypes, &type, 0, &status);
    // Init fills in the type even on this error, if it got that far, and the replay uses it.
    if (r == api::kErrJournalNotEmpty) {
        // The failed mount is taken down first, since ReplayJournal mounts the same view through a
        // volume object of its own. Afterwards this object is initialised again.
        volume.Dtor();
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "MergeVolumes: replay the target's journal");
        if (r = ReplayJournal(mm, iface, log, view, type); r != api::kOk)
            return r;
        r = volume.Init(devices, 1, kMergeTypes, &type, 0, &status);
    }
    if (r != api::kOk) {
        volume.Dtor();
        return MERGE_ERROR(log, r);
    }
    // The target's clusters must end where the source starts: a target
    // reaching into the source would lose data of both.
    uint64_t freeClusters = 0, clusters = 0;
    uint32_t clusterBytes = 0;
    r = volume.GetVolumeInfo(&freeClusters, &clusters, &clusterBytes, nullptr, 0, nullptr, 1,
                             nullptr, 0, nullptr, nullptr);
    uint64_t targetBytes = 0;
    // Ending exactly at the source's start is allowed: 0x100000 clusters of 4096 bytes give 4 GiB,
    // which passes for a source starting at 4 GiB and fails for one starting a sector earlier. A
    // product that overflows counts as an overlap.
    if (r == api::kOk && (__builtin_mul_overflow(clusters, uint64_t{clusterBytes}, &targetBytes) ||
                          targetBytes > sourceStart)) {
        if (log != nullptr)
            log->Trace(kTraceWarn, 0, "MergeVolumes: the target (0x%llx bytes) overlaps the source",
                       static_cast<unsigned long long>(targetBytes));
        r = api::kErrInvalid;
    }
    if (r != api::kOk) {
        volume.Dtor();
        return MERGE_ERROR(log, r);
    }
    VOZD::VOZD_EXTEND_INFO limit{};
    size_t got = 0;
    r = volume.FsIoControl(VOZD::kIoQueryFsExtend, nullptr, 0, &limit, sizeof limit, &got);
    // A short answer could leave maxSize at its initial zero, which would then be taken for the
    // real limit.
    if (r == api::kOk && got < sizeof limit)
        r = api::kErrInconsistent;
    if (r == api::kOk) {
        VOZD::VOZD_FS_EXTEND grow{};
        // A limit below the requested size is no error; the file system then ends before the end
        // of the merged extent.
        grow.newSize = std::min(limit.maxSize, bytes);
        grow.sink = sink;
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "MergeVolumes: extend to 0x%llx (limit 0x%llx)",
                       static_cast<unsigned long long>(grow.newSize),
                       static_cast<unsigned long long>(limit.maxSize));
        r = volume.FsIoControl(VOZD::kIoFsExtend, &grow, VOZD::VOZD_FS_EXTEND::kLeastBytes, nullptr,
                               0, nullptr);
    }
    // Flushed before the unmount so that a failing write still reaches the caller.
    if (r == api::kOk)
        r = volume.FlushAll();
    volume.Dtor();
    return r != api::kOk ? MERGE_ERROR(log, r) : api::kOk;
}

}  // namespace

// Offset and size count sectors of the target, since MergeVolumes multiplies both by the target's
// sector size. One kind describes both the folder and the excludes. The caller keeps ownership of
// the devices and strings; the tree and the folder copy made here are released on every return
// after their creation.
api::Result ITE_MergeFs(api::IInterface* services, api::IDeviceRWBlock* target,
                        api::IDeviceRWBlock* source, uint64_t offset, uint64_t size,
                        unsigned long flags, api::IDeviceRWBlock* tmp, uint8_t kind,
                        const void* folder, const void* excludes) {
    // No log is open yet, so the plain code is returned.
    if (services == nullptr || target == nullptr || source == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    api::IMemoryManager* mm = frame.Mm();
    // Without a kind the width of the strings' units is unknown.
    if ((folder != nullptr || excludes != nullptr) && kind == 0)
        return MERGE_ERROR(log, api::kErrInvalid);
    frame.Trace("ITE_MergeFs flags=0x%lx size=0x%llX offset=0x%llx", flags,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset));
    // Lives at function scope because folder may point to it until MakeFolder has made its copy.
    uint16_t wideDefault[sizeof kDefaultFolder];
    // A kind given for the excludes is kept and the default folder is written in that kind,
    // because both strings go on under one kind. A zero kind can only occur here when there are no
    // excludes either.
    if (folder == nullptr) {
        if (kind == 0)
            kind = api::kStrUtf8;
        if (IsWideKind(kind)) {
            // Runs over the terminator as well, so the widened text is complete.
            for (size_t i = 0; i < sizeof kDefaultFolder; ++i)
                wideDefault[i] = static_cast<uint8_t>(kDefaultFolder[i]);
            folder = wideDefault;
        } else {
            folder = kDefaultFolder;
        }
    }
    void* fixedFolder = MakeFolder(mm, kind, folder);
    if (fixedFolder == nullptr)
        return MERGE_ERROR(log, api::kErrNoMemory);
    auto* tree = api::MemNew<UFileTree>(mm, mm, frame.Registry(), log, false);
    // The object can exist and still be unusable when its construction failed inside; it must then
    // be destroyed too.
    if (tree == nullptr || !tree->IsValid()) {
        if (tree != nullptr)
            tree->Destroy();
        mm->Free(fixedFolder);
        return MERGE_ERROR(log, api::kErrNoMemory);
    }
    // Stands outside the lambda because the tree that works on it is destroyed only after the
    // progress bar has ended.
    CRoRWBlock readOnlySource(source);
    const Result result = frame.RunWithBar("Merge volumes...", [&]() -> Result {
        if (Result r = tree->Init(&readOnlySource, nullptr, false); r != api::kOk)
            return MERGE_ERROR(log, r);
        // The second 16-bit kind is never a conversion source: its units
        // are handed on as the first.
        const uint8_t treeKind =
            (kind & api::kStrKindMask) == api::kStrUtf16Alt
                ? static_cast<uint8_t>((kind & ~api::kStrKindMask) | api::kStrUtf16)
                : kind;
        return tree->MergeVolumes(target, offset, size, flags, tmp, treeKind, fixedFolder,
                                  excludes);
    });
    // The target tree the creation made goes with the tree.
    tree->Destroy();
    // Released after the tree, so nothing in the tree can still read it.
    mm->Free(fixedFolder);
    return result;
}

// Works in three phases: checks, preparation on the view, and the in-place job on the target.
// Early returns are allowed anywhere, since the Parts object below undoes the device pointers set
// in the tree. The tree must already have been initialised on the source, which is its device.
Result UFileTree::MergeVolumes(api::IDeviceRWBlock* target, uint64_t offset, uint64_t size,
                               unsigned long, api::IDeviceRWBlock* tmp, uint8_t kind,
                               const void* folder, const void* excludes) {
    // An offset of zero would put the source on the target's own start.
    if (offset == 0 || size == 0 || target == nullptr || folder == nullptr || device == nullptr)
        return MERGE_ERROR(log, api::kErrInvalid);
    const uint32_t targetSector = target->GetSectorSize();
    uint64_t mergedBytes = 0;
    if (targetSector == 0 || __builtin_mul_overflow(size, uint64_t{targetSector}, &mergedBytes))
        return MERGE_ERROR(log, api::kErrInvalid);
    // The source must lie inside the merged extent, after the target's start.
    uint64_t sourceEnd = 0;
    // With 512-byte sectors, a size of 1000 and an offset of 600, the source may hold at most 400
    // sectors, 204800 bytes. The additions are checked for overflow so that a wrapped end cannot
    // pass the comparison.
    if (offset >= size || __builtin_mul_overflow(offset, uint64_t{targetSector}, &sourceEnd) ||
        __builtin_add_overflow(sourceEnd, device->GetNumberOfBytes(), &sourceEnd) ||
        sourceEnd > mergedBytes)
        return MERGE_ERROR(log, api::kErrInvalid);
    const int64_t started = Now();

    // Every device this call makes goes on every way out.
    struct Parts {
        explicit Parts(UFileTree* owner) : tree(owner) {}
        // A copy would tear the same devices down twice.
        Parts(const Parts&) = delete;
        Parts& operator=(const Parts&) = delete;
        UFileTree* tree;
        CProtectedRWBlock* view = nullptr;
        std::optional<CShiftRWBlock> tmpArea;
        std::optional<CFreeRWBlock> freeArea;
        std::optional<CSwapRWBlock> swap;
        // The swap goes first because it is built on one of the two areas. The tree outlives this
        // object, so its pointers are cleared where they still refer to a device that dies here.
        ~Parts() {
            if (swap.has_value() && tree->swapBlock == &*swap) {
                tree->swapBlock = nullptr;
                tree->directReadDevice = nullptr;
            }
            swap.reset();
            freeArea.reset();
            tmpArea.reset();
            if (view != nullptr) {
                if (tree->protectedBlock == view)
                    tree->protectedBlock = nullptr;
                if (tree->dstDevice == view)
                    tree->dstDevice = nullptr;
                view->Destroy();
            }
            // Also runs on returns before the flag was set, where it changes nothing.
            tree->treeFlags2 &= ~kSwapBeforeWrite;
        }
    } parts(this);

    parts.view = api::MemNew<CProtectedRWBlock>(mm, mm, log, target, tmp, false);
    if (parts.view == nullptr)
        return MERGE_ERROR(log, api::kErrNoMemory);
    parts.view->SetOwnedByFactory();
    if (!parts.view->IsValid())
        return MERGE_ERROR(log, api::kErrNoMemory);
    // The extended file system may reach beyond the target's present end, so the view gets the
    // merged size before it is mounted.
    parts.view->SetSize(mergedBytes);
    protectedBlock = parts.view;
    dstDevice = parts.view;

    // The product cannot overflow, as the same one was checked above.
    if (Result r =
            ExtendTarget(mm, iface, log, msg, parts.view, offset * targetSector, mergedBytes);
        r != api::kOk)
        return r;
    const int64_t resized = Now();

    if (Result r = ScanFS(kMergeScanFlags, kind, excludes, nullptr); r != api::kOk)
        return MERGE_ERROR(log, r);
    const int64_t treeStart = Now();
    // The shift counts sectors. It and the flag are set before the creation, and Parts takes the
    // flag back.
    shift = static_cast<int64_t>(offset);
    treeFlags2 |= kSwapBeforeWrite;
    if (Result r = CreateFileTree(parts.view, kFreshCopyList, kind, nullptr, folder, nullptr);
        r != api::kOk)
        return MERGE_ERROR(log, r);
    if (dstTree == nullptr)
        return MERGE_ERROR(log, api::kErrInconsistent);
    // The copy list's targets lie in the target's sectors, its sources in
    // the source's: the shift maps one onto the other.
    copyList.shift = shift;
    // A file kept compressed as stored would need the library after the
    // commit: such a source is refused while nothing is written.
    bool storedCompressed = false;
    // The walk's result carries nothing, since the callback returns kOk each time; the answer is
    // in storedCompressed.
    ForEachObject([&](NameNode* node) -> Result {
        if ((node->info->flags & kObjCopyCompressed) != 0)
            storedCompressed = true;
        return api::kOk;
    });
    if (storedCompressed)
        return MERGE_ERROR(log, api::kErrNotSupported);
    // Times go in through the library now: after the commit only raw
    // writes remain.
    if (Result r = SetDataTimes(parts.view); r != api::kOk)
        return MERGE_ERROR(log, r);
    // Must be sized before the used space can be marked in it.
    if (Result r = bitmap.Init(totalClusters, 0x10000, nullptr, nullptr); r != api::kOk)
        return MERGE_ERROR(log, r);
    if (Result r = MarkBitmapUsedSpace(&bitmap, &dstTree->bitmap, true, false); r != api::kOk)
        return MERGE_ERROR(log, r);
    const int64_t marked = Now();

    SaveBList* saved = parts.view->GetSavedList();
    // Measured after the last change made through the library, because the swap's start on the
    // temporary device is derived from it.
    const uint64_t used = saved->GetUsedSize(true);
    dstClusterSize = copyList.dstClusterSize;
    dstReserved = copyList.dstReserved;
    // The swap area on the temporary device starts after the view's spill.
    uint64_t swapStart = 0;
    if (tmp != nullptr) {
        const uint32_t tmpSector = std::max<uint32_t>(tmp->GetSectorSize(), 512);
        const uint32_t unit = std::max<uint32_t>(tmpSector, std::max<uint32_t>(sectorSize, 512));
        // Rounds up to the larger sector size. With 5000 bytes used, 512-byte temporary sectors
        // and 4096-byte source sectors this gives 8192, that is sector 16 of the temporary device.
        swapStart = (used + unit - 1) / unit * unit;
        parts.tmpArea.emplace(tmp, static_cast<int64_t>(swapStart / tmpSector));
    }
    parts.freeArea.emplace(target, mm, dstReserved, dstClusterSize, &dstTree->bitmap, log);
    bool useTmp = false;
    if (Result r = CheckSwapSpace(tmp, &dstTree->bitmap, dstClusterSize, saved, nullptr, &useTmp);
        r != api::kOk)
        return MERGE_ERROR(log, r);
    // The swap goes to the temporary device when CheckSwapSpace chose it, otherwise into clusters
    // that the new target tree leaves free. The casts give both branches one pointer type.
    api::IDeviceRWBlock* area = useTmp && parts.tmpArea.has_value()
                                    ? static_cast<api::IDeviceRWBlock*>(&*parts.tmpArea)
                                    : static_cast<api::IDeviceRWBlock*>(&*parts.freeArea);
    parts.swap.emplace(device, mm, log, area);
    swapBlock = &*parts.swap;
    directReadDevice = &*parts.swap;
    // Preparation is over: the tree's destination changes from the view to the target itself, and
    // the view goes to the job separately.
    dstDevice = target;

    InPlaceJob job;
    job.op = kInPlaceMerge;
    job.volume = target;
    job.tmp = tmp;
    job.view = parts.view;
    // The old data: the source, a window of the volume at the offset.
    job.sourceSector = offset;
    // The same figure the swap's start was computed from; the two must agree, or swap and spill
    // would overlap.
    job.tmpUsedBytes = used;
    job.swapUnderSaved = true;
    job.stageCount = 1;
    job.stages[0].list = &copyList;
    job.stages[0].targetTree = dstTree;
    job.stages[0].tails = &tailClusters;
    job.stages[0].target = target;
    job.stages[0].targetSector = 0;
    if (Result r = RunInPlace(job); r != api::kOk)
        return MERGE_ERROR(log, r);
    // The source scan is in none of the three figures, as the tree time starts after it. Dividing
    // by 10000000 turns the clock's 100 ns units into seconds.
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "MergeVolumes Time: resize=%d tree=%d data=%d",
                   static_cast<int>((resized - started) / 10000000),
                   static_cast<int>((marked - treeStart) / 10000000),
                   static_cast<int>(SecondsSince(marked)));
    return api::kOk;
}

}  // namespace ite
