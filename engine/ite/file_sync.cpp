/*
 * Brings a target volume up to date with its source file by file, and reports how a mounted volume
 * differs from saved index files. The two sync entries scan the source, match it with the previous
 * tree through SyncSubdirs and then copy data: ITE_FileSync with a source device works on a
 * protected view and finishes in RunInPlace, while ITE_FileSyncCdp writes to the target directly
 * and adds data from a change tracker. The two state entries scan a mounted file system, compare
 * it with loaded trees and return the change flags found. OwnedTree holds and releases the trees
 * in all four.
 */
#include "ite/file_sync.h"

#include <new>

#include "core/api/time.h"
#include "ite/index_file.h"
#include "ite/inplace_record.h"
#include "ite/ite_frame.h"
#include "ite/sector_diff.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "itedev/save_blist.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"

namespace ite {

namespace {

constexpr const char* kUnit = "commands/ucopy";
#define SYNC_ERROR(log, code) ReportError((log), (code), kUnit, __LINE__)

constexpr uint64_t kScanPrevious = 0x19;
constexpr uint64_t kScanSource = 0x3B;
constexpr uint64_t kScanSaveTarget = 0x1B;
// With the block ids of the files too.
constexpr uint64_t kScanPreviousHashes = kScanHashes | kScanSaveTarget;
constexpr uint64_t kScanSourceHashes = kScanHashes | kScanSource;
constexpr uint64_t kScanSourceFs = 0x100039;
constexpr uint64_t kScanState = 0x104019;
// This is kScanState with 0x81000 added, and 0x80000 of that is kScanMarkMatches. ScanCurrent puts
// kScanExclude on top when it has a list to apply.
constexpr uint64_t kScanStateExcludes = 0x185019;
constexpr uint64_t kSyncFlags = 3;
constexpr uint64_t kSyncFlagsFromFs = 0x8000003;
constexpr uint32_t kIndexTreeMode = 2;
// kStateEmptySelection, 0x2, lies outside this mask, so GatherState can return change flags and
// the empty selection in one value without a clash. kTrackerChanged, 0x4000, lies inside it.
constexpr uint16_t kChangeFlags = 0xFC40;
constexpr uint16_t kTrackerChanged = 0x4000;
constexpr uint32_t kStateEmptySelection = 0x2;

int64_t Now(api::ITime* time) {
    return time != nullptr ? time->Time() : 0;
}

int Seconds(int64_t from, int64_t to) {
    return to > from ? static_cast<int>((to - from) / 10000000) : 0;
}

// One tree of a call, released with the target tree a copy kept and the
// borrowed volume it was opened on.
class OwnedTree {
public:
    explicit OwnedTree(EntryFrame& frame) : m_frame(frame) {}
    ~OwnedTree() { Release(); }
    OwnedTree(const OwnedTree&) = delete;
    OwnedTree& operator=(const OwnedTree&) = delete;

    Result Make() {
        tree = api::MemNew<UFileTree>(m_frame.Mm(), m_frame.Mm(), m_frame.Registry(), m_frame.Log(),
                                      false);
        if (tree == nullptr)
            return api::kErrNoMemory;
        return tree->IsValid() ? api::kOk : api::kErrNoMemory;
    }
    // The tree over a file system mounted by the caller, which stays mounted.
    Result Wrap(VOZD::CFileSystem* fs) {
        // Make has to come first, since the tree is opened here at the end. The volume object is
        // stored before Attach can fail, and attached turns true only after it succeeded, so
        // Release knows whether there is a mount to let go.
        volume = static_cast<VOZD::CVOZD*>(m_frame.Mm()->Malloc(sizeof(VOZD::CVOZD), 1u));
        if (volume == nullptr)
            return api::kErrNoMemory;
        new (volume) VOZD::CVOZD(m_frame.Mm(), m_frame.Registry());
        if (Result r = volume->Attach(fs); r != api::kOk)
            return r;
        attached = true;
        return tree->OpenVozd(volume, false);
    }
    // Runs from the destructor and also by hand when a tree must go early. It resets the pointers
    // and the flag, so a second call does nothing. The tree is closed and destroyed before the
    // volume it was opened on, and the kept target tree before its owner.
    void Release() {
        if (tree != nullptr) {
            if (tree->dstTree != nullptr) {
                tree->dstTree->Destroy();
                tree->dstTree = nullptr;
            }
            if (attached)
                tree->CloseVozd(false);
            tree->Destroy();
            tree = nullptr;
        }
        if (volume != nullptr) {
            if (attached)
                volume->Detach();
            volume->Dtor();
            volume->~CVOZD();
            m_frame.Mm()->Free(volume);
            volume = nullptr;
        }
        attached = false;
    }

    UFileTree* tree = nullptr;
    VOZD::CVOZD* volume = nullptr;
    bool attached = false;

private:
    EntryFrame& m_frame;
};

// Whether any name below the root is left in the selection.
bool HasIncludedNames(UFileTree* tree) {
    // The inner loop starts at an object's first name and follows the id order over its further
    // names until the id changes. One name that is neither excluded nor deleted is enough, so a
    // file with two names, one of them excluded, still counts. The root is left out, since
    // otherwise it could make an empty selection look filled.
    bool any = false;
    tree->ForEachObject([&](NameNode* first) {
        for (api::rb_node* n = &first->idLinks; n != nullptr; n = n->next()) {
            NameNode* node = NameNode::FromId(n);
            if (node->Id() != first->Id())
                break;
            if (node != &tree->rootNode && node->fileName != nullptr &&
                (node->fileName->nameFlags & (kNameExcluded | kNameDeleted)) == 0) {
                any = true;
                // The error code only serves to end the walk early; the result of ForEachObject is
                // not looked at, and the answer travels in any.
                return api::kErrMoreData;  // stop the walk
            }
        }
        return api::kOk;
    });
    return any;
}

// The change flags the objects of a tree carry, and the empty selection.
uint32_t GatherState(UFileTree* tree) {
    // The flags of the objects are joined with OR, so the result tells which kinds of change
    // occur, not how often or where. With 0x4000 on one object, 0x40 on another and no name left
    // in the selection, the state is 0x4042.
    uint32_t state = 0;
    tree->ForEachObject([&](NameNode* node) {
        state |= node->info->flags & kChangeFlags;
        return api::kOk;
    });
    if (!HasIncludedNames(tree))
        state |= kStateEmptySelection;
    return state;
}

// Both trees flag what the other lacks or holds otherwise; this tree then
// takes the other's flags (placeholders for what only the other has).
Result CompareBoth(UFileTree* own, UFileTree* other, api::ILog* log) {
    if (Result r = own->CompareTree(other, false, false, true); r != api::kOk)
        return SYNC_ERROR(log, r);
    if (Result r = other->CompareTree(own, false, true, true); r != api::kOk)
        return SYNC_ERROR(log, r);
    return api::kOk;
}

// The tree is filled from the index alone: no device or volume is opened for it here. The holder
// belongs to the caller, so a tree whose load failed is released there.
Result LoadTree(OwnedTree& holder, api::IIndexFile* index, api::ILog* log) {
    if (Result r = holder.Make(); r != api::kOk)
        return SYNC_ERROR(log, r);
    if (Result r = holder.tree->LoadIndexFile(index, kIndexTreeMode); r != api::kOk)
        return SYNC_ERROR(log, r);
    return api::kOk;
}

// Bundles the entry's arguments and owns none of them. Exactly one of source and sourceFs is set,
// and with DiffByHash it is source, as ITE_FileSync has checked. The entry fills the fields by
// position, so a new field must go in at the same place in both.
struct SyncArgs {
    api::IDeviceRWBlock* source;
    VOZD::CFileSystem* sourceFs;
    api::IDeviceRWBlock* previous;
    api::IIndexFile* previousIndex;
    api::IDeviceRWBlock* target;
    api::IIndexFile* targetIndex;
    uint8_t kind;
    const void* excludes;
    api::IDeviceRWBlock* tmp;
    const void* sourcePath;
    const void* targetPath;
    const void* paths;
    uint32_t method;
};

Result FileSyncWork(EntryFrame& frame, api::ITime* time, const SyncArgs& a) {
    api::ILog* log = frame.Log();
    api::IMessage* sink = frame.Sink();
    const bool hashes = a.method == DiffByHash;
    const int64_t start = Now(time);
    api::IDeviceRWBlock* previousDevice = a.previous != nullptr ? a.previous : a.target;
    // Every write of the sync lands in the view until the run commits.
    auto* view =
        api::MemNew<CProtectedRWBlock>(frame.Mm(), frame.Mm(), log, previousDevice, a.tmp, false);
    if (view == nullptr)
        return SYNC_ERROR(log, api::kErrNoMemory);
    view->SetOwnedByFactory();
    // Declared before the trees and so destroyed after them: the previous tree may be open on the
    // view and must not outlive it.
    struct ViewGuard {
        CProtectedRWBlock* v;
        ~ViewGuard() { v->Destroy(); }
    } viewGuard{view};
    if (!view->IsValid())
        return SYNC_ERROR(log, api::kErrNoMemory);

    OwnedTree source(frame);
    Result r = source.Make();
    if (r != api::kOk)
        return SYNC_ERROR(log, r);
    UFileTree* tree = source.tree;
    r = a.source != nullptr ? tree->Init(a.source, nullptr, true) : source.Wrap(a.sourceFs);
    if (r != api::kOk)
        return SYNC_ERROR(log, r);

    if (sink != nullptr)
        sink->PutMessage(1, "%s", "Scan the previous volume state.");
    OwnedTree previous(frame);
    if (r = previous.Make(); r != api::kOk)
        return SYNC_ERROR(log, r);
    UFileTree* prev = previous.tree;
    // With a source device the previous tree works on the view, so what SyncSubdirs changes stays
    // apart from the device at first. With a mounted source it is opened on the target itself.
    r = prev->Init(a.source != nullptr ? static_cast<api::IDeviceRWBlock*>(view) : a.target,
                   nullptr, false);
    if (r == api::kOk) {
        // A loaded tree still needs its volume open for the directory sync.
        if (a.previousIndex != nullptr) {
            r = prev->OpenVozd(nullptr, false);
            if (r == api::kOk)
                r = prev->LoadIndexFile(a.previousIndex, kIndexTreeMode);
        } else {
            r = prev->ScanFS(hashes ? kScanPreviousHashes : kScanPrevious, a.kind, nullptr,
                             nullptr);
        }
    }
    if (r != api::kOk)
        return SYNC_ERROR(log, r);

    const int64_t scannedPrev = Now(time);
    if (sink != nullptr)
        sink->PutMessage(1, "%s", "Scan the current volume state.");
    tree->iteStatus = frame.Service<IteStatus>(api::kSvcMaskMiss);
    // What the tree may keep inside records follows the target's sectors.
    tree->smallDataLimit = a.target->GetSectorSize() == 512 ? 1024 : 4096;
    // A mounted source has its own flags whatever the method; hashes cannot be true in that case,
    // because the hash method demands a source device.
    const uint64_t scanFlags = a.sourceFs != nullptr ? kScanSourceFs
                               : hashes              ? kScanSourceHashes
                                                     : kScanSource;
    if (r = tree->ScanFS(scanFlags, a.kind, a.excludes, a.paths); r != api::kOk)
        return SYNC_ERROR(log, r);
    const int64_t scannedNow = Now(time);
    if (a.sourceFs != nullptr) {
        FTreeStat stat{};
        tree->GetStat(&stat);
    }
    // Files of clusters are made to size here and filled by the data copy
    // from the source's device.
    if (a.source != nullptr)
        tree->directReadDevice = tree->ioDevice;
    r = tree->SyncSubdirs(prev, a.sourceFs != nullptr ? kSyncFlagsFromFs : kSyncFlags, a.kind,
                          a.sourcePath, a.targetPath, a.paths);
    if (r != api::kOk)
        return SYNC_ERROR(log, r);
    // The previous tree's volume closes before anything mounts the view
    // again; its records stay for the identities of the hash method.
    if (r = prev->CloseVozd(true); r != api::kOk)
        return SYNC_ERROR(log, r);
    // The link to the previous tree is cut before that tree may be released, or it would point at
    // freed memory. For the hash method the previous tree itself stays, as GenCopyList still needs
    // it.
    tree->linkedTree = nullptr;
    if (!hashes)
        previous.Release();
    const int64_t synced = Now(time);

    if (a.source != nullptr) {
        // The library's last writes (the files' own times) go into the view
        // too: past the commit only raw device writes remain.
        if (r = tree->SetDataTimes(view); r != api::kOk)
            return SYNC_ERROR(log, r);
        // Gets the view, where the synchronised directories are, and not the bare target. The
        // previous tree is passed only for the hash method; for the others it has already been
        // released.
        r = tree->GenCopyList(view, a.kind, a.sourcePath, a.targetPath, a.paths, false,
                              a.targetIndex, false, hashes ? previous.tree : nullptr);
        if (r != api::kOk)
            return SYNC_ERROR(log, r);
        InPlaceJob job;
        job.op = kInPlaceFileSync;
        job.volume = a.target;
        job.source = a.source;
        job.tmp = a.tmp;
        job.view = view;
        // Asked after the steps that work through the view, so that it counts what they added;
        // taken earlier, the number could be too small.
        job.tmpUsedBytes = view->GetSavedList()->GetUsedSize(false);
        job.swapUnderSaved = false;  // the old file system's blocks are given up
        job.stageCount = 1;
        job.stages[0].list = &tree->copyList;
        job.stages[0].targetTree = tree->dstTree;
        job.stages[0].tails = &tree->tailClusters;
        job.stages[0].target = a.target;
        job.stages[0].targetSector = 0;
        if (r = tree->RunInPlace(job); r != api::kOk)
            return SYNC_ERROR(log, r);
    } else if (a.targetIndex != nullptr) {
        // With a mounted source the new index comes from a fresh scan of the target after the
        // sync, through a tree of its own. Without a targetIndex this whole step is skipped.
        OwnedTree saved(frame);
        if (r = saved.Make(); r != api::kOk)
            return SYNC_ERROR(log, r);
        r = saved.tree->Init(a.target, nullptr, false);
        if (r == api::kOk)
            r = saved.tree->ScanFS(kScanSaveTarget, 1, nullptr, nullptr);
        if (r == api::kOk)
            r = saved.tree->SaveIndexFile(a.targetIndex, kIndexTreeMode);
        if (r != api::kOk)
            return SYNC_ERROR(log, r);
        FTreeStat stat{};
        saved.tree->GetStat(&stat);
    }
    tree->CalcChangedFiles();
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Time: scan_prev=%d scan_current=%d sync=%d copy_data=%d",
                   Seconds(start, scannedPrev), Seconds(scannedPrev, scannedNow),
                   Seconds(scannedNow, synced), Seconds(synced, Now(time)));
    return api::kOk;
}

}  // namespace

api::Result ITE_FileSync(api::IInterface* services, api::IDeviceRWBlock* source,
                         VOZD::CFileSystem* sourceFs, api::IDeviceRWBlock* previous,
                         api::IIndexFile* previousIndex, api::IDeviceRWBlock* target,
                         api::IIndexFile* targetIndex, uint8_t kind, const void* excludes,
                         api::IDeviceRWBlock* tmp, const void* sourcePath, const void* targetPath,
                         const void* paths, uint32_t method) {
    // The method is judged before the pointers, so an unsupported method gives kErrNotSupported
    // even when arguments are missing as well.
    if (method == DiffBySectors || method > DiffByHash)
        return api::kErrNotSupported;
    if ((method == DiffByHash && source == nullptr) || target == nullptr || services == nullptr ||
        (source == nullptr) == (sourceFs == nullptr))
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    auto* time = frame.Service<api::ITime>(api::kSvcTime);
    if (time == nullptr)
        return api::kErrInvalid;
    // The restart record of the run lives on the temporary device.
    if (source != nullptr && tmp == nullptr)
        return SYNC_ERROR(frame.Log(), api::kErrNoRoom);
    frame.Trace("ITE_FileSync");
    if (sourceFs != nullptr && frame.Log() != nullptr)
        frame.Log()->Trace(kTraceStep, 2, "From Fs");
    const SyncArgs args{source,   sourceFs, previous,   previousIndex, target, targetIndex, kind,
                        excludes, tmp,      sourcePath, targetPath,    paths,  method};
    return frame.RunWithBar("Sync changed files...",
                            [&] { return FileSyncWork(frame, time, args); });
}

api::Result ITE_FileSyncCdp(api::IInterface* services, uint32_t, api::IIndexFile* previousIndex,
                            api::IDeviceRWBlock* source, VOZD::CFileSystem* sourceFs,
                            api::IDeviceRWBlock* target, api::IIndexFile* targetIndex, uint8_t kind,
                            const void* excludes, api::IDeviceRWBlock*, const void* sourcePath,
                            const void* targetPath, const void* paths, uint64_t context,
                            uint64_t count, CdpNameFn names, CdpDataFn data) {
    if (services == nullptr)
        return api::kErrInvalid;
    if (sourceFs != nullptr)
        return api::kErrNotSupported;
    // The callbacks may be null only when count is 0: the loop then asks for no name, and with
    // nothing listed CopyCdpData is not called either.
    if (target == nullptr || source == nullptr || previousIndex == nullptr ||
        (count != 0 && (names == nullptr || data == nullptr)))
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* time = frame.Service<api::ITime>(api::kSvcTime);
    if (time == nullptr)
        return api::kErrInvalid;
    frame.Trace("ITE_FileSyncCdp %ld", static_cast<long>(count));
    return frame.RunWithBar("Sync changed files CDP...", [&]() -> Result {
        const int64_t start = Now(time);
        // The previous state comes from the index, while the target device supplies the open
        // volume that SyncSubdirs works on; hence OpenVozd and LoadIndexFile both run on this one
        // tree.
        OwnedTree targetTree(frame);
        Result r = targetTree.Make();
        if (r == api::kOk)
            r = targetTree.tree->Init(target, nullptr, false);
        if (r == api::kOk)
            r = targetTree.tree->OpenVozd(nullptr, false);
        if (r == api::kOk)
            r = targetTree.tree->LoadIndexFile(previousIndex, kIndexTreeMode);
        if (r != api::kOk)
            return SYNC_ERROR(log, r);
        if (frame.Sink() != nullptr)
            frame.Sink()->PutMessage(1, "%s", "Scan the volume state.");
        OwnedTree sourceTree(frame);
        if (r = sourceTree.Make(); r != api::kOk)
            return SYNC_ERROR(log, r);
        UFileTree* tree = sourceTree.tree;
        r = tree->Init(source, nullptr, true);
        if (r == api::kOk)
            r = tree->ScanFS(kScanSource, kind, excludes, nullptr);
        if (r != api::kOk)
            return SYNC_ERROR(log, r);
        const int64_t scanned = Now(time);
        // The tracked files, by their place in the tracker's list.
        NameNode** tracked = nullptr;
        if (count != 0) {
            // Keeps the size calculation in range: 2^28 pointers of 8 bytes are 2 GiB, far from
            // overflowing 64 bits. A larger count is refused before anything is allocated for it.
            if (count > (uint64_t{1} << 28))
                return SYNC_ERROR(log, api::kErrInvalid);
            tracked = static_cast<NameNode**>(frame.Mm()->Malloc(count * sizeof(NameNode*), 1u));
            if (tracked == nullptr)
                return SYNC_ERROR(log, api::kErrNoMemory);
        }
        struct Freer {
            api::IMemoryManager* mm;
            NameNode** p;
            ~Freer() { mm->Free(p); }
        } freer{frame.Mm(), tracked};
        // Ends as the number of places walked, files not found included, and can stay below count:
        // a null name at place 5 stops the walk with listed at 5.
        uint64_t listed = 0;
        for (; listed < count; ++listed) {
            const void* name = nullptr;
            uint8_t nameKind = 0;
            if (r = names(context, listed, &name, &nameKind); r != api::kOk)
                return SYNC_ERROR(log, r);
            if (name == nullptr)
                break;
            if (log != nullptr)
                log->Trace(kTraceObject, 8, "CFT changed file %ld", static_cast<long>(listed));
            NameNode* node = nullptr;
            // A tracked name that cannot be found in the scanned tree is no error: it is logged
            // and passed over, and the sync goes on.
            if (tree->FindFile(nameKind, name, false, &node) != api::kOk || node == nullptr ||
                node->info == nullptr) {
                if (log != nullptr)
                    log->Trace(kTraceObject, 8, "!!! Cft file %ld not found",
                               static_cast<long>(listed));
                continue;
            }
            node->info->flags |= kTrackerChanged;
            // Stored under the tracker's own index, without closing gaps: when place 1 is not
            // found, place 2 still goes to tracked[2]. This keeps places and nodes matched for
            // CopyCdpData.
            tracked[listed] = node;
            if (log != nullptr)
                log->Trace(kTraceObject, 8, "Cft file %ld Id=0x%llx", static_cast<long>(listed),
                           static_cast<unsigned long long>(node->info->id));
        }
        FTreeStat stat{};
        targetTree.tree->GetStat(&stat);
        r = tree->SyncSubdirs(targetTree.tree, kSyncFlags, kind, sourcePath, targetPath, paths);
        // The link is cut and the tree released before r is looked at, so both happen after a
        // failed sync too. The target's volume is thus closed before the list and the data copy
        // turn to the same device.
        tree->linkedTree = nullptr;
        targetTree.Release();
        if (r != api::kOk)
            return SYNC_ERROR(log, r);
        const int64_t synced = Now(time);
        r = tree->GenCopyList(target, kind, sourcePath, targetPath, paths, false, targetIndex,
                              false, nullptr);
        if (r == api::kOk)
            r = tree->CopyData(target, true);
        // The tracker's data goes in after the ordinary copy and before the times are set; if no
        // place was listed, the call is left out.
        if (r == api::kOk && listed != 0)
            r = tree->CopyCdpData(listed, tracked, context, data);
        // Only now that their data is in do the files get their own times.
        if (r == api::kOk)
            r = tree->SetDataTimes(target);
        if (r != api::kOk)
            return SYNC_ERROR(log, r);
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Time: scan=%d sync=%d copy_data=%d",
                       Seconds(start, scanned), Seconds(scanned, synced),
                       Seconds(synced, Now(time)));
        return api::kOk;
    });
}

namespace {

// The current tree of a mounted file system, scanned for a state check.
Result ScanCurrent(EntryFrame& frame, OwnedTree& current, VOZD::CFileSystem* fs, uint8_t kind,
                   const void* excludes, const void* dropExcludes) {
    api::ILog* log = frame.Log();
    Result r = current.Make();
    if (r == api::kOk)
        r = current.Wrap(fs);
    if (r != api::kOk)
        return SYNC_ERROR(log, r);
    UFileTree* tree = current.tree;
    // An empty multistring counts as no list: the plain flags are used then, and the scan is given
    // null.
    const bool withList = excludes != nullptr && !IsMultistringEmpty(kind, excludes);
    // The list is applied in the scan (kScanExclude): without it an
    // exclusion could never empty the selection.
    r = tree->ScanFS(withList ? kScanStateExcludes | kScanExclude : kScanState, kind,
                     withList ? excludes : nullptr, nullptr);
    // dropExcludes is applied to the finished tree, unlike excludes, which take effect during the
    // scan.
    if (r == api::kOk)
        r = tree->DelExcludeList(kind, dropExcludes, false);
    return r != api::kOk ? SYNC_ERROR(log, r) : api::kOk;
}

// The state goes out on every way out of an entry, a failure's too.
struct StateOut {
    uint32_t* out;
    const uint32_t* value;
    // value points at a local of the entry, so that local has to be declared before this object;
    // it is then still alive when the destructor copies it.
    ~StateOut() {
        if (out != nullptr)
            *out = *value;
    }
};

}  // namespace

api::Result ITE_CheckSyncState(api::IInterface* services, VOZD::CFileSystem* fs,
                               api::IIndexFile* previousIndex, api::IIndexFile* serverIndex,
                               api::IIndexFile* outputIndex, uint32_t enumFlags, uint8_t kind,
                               const void* excludes, const void* dropExcludes, uint64_t context,
                               EnumTreeCallback callback, uint32_t* state) {
    // Stays 0 until GatherState has run, so an error before that reports state 0. An error from
    // EnumTree later on still delivers the state already gathered.
    uint32_t found = 0;
    const StateOut stateOut{state, &found};
    if (services == nullptr || fs == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    if (frame.Service<api::ITime>(api::kSvcTime) == nullptr)
        return api::kErrInvalid;
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "ITE_CheckSyncState");
    OwnedTree current(frame);
    if (Result r = ScanCurrent(frame, current, fs, kind, excludes, dropExcludes); r != api::kOk)
        return r;
    UFileTree* tree = current.tree;
    OwnedTree previous(frame);
    OwnedTree server(frame);
    if (previousIndex != nullptr) {
        if (Result r = LoadTree(previous, previousIndex, log); r != api::kOk)
            return r;
    }
    if (serverIndex != nullptr) {
        if (Result r = LoadTree(server, serverIndex, log); r != api::kOk)
            return r;
    }
    UFileTree* prev = previous.tree;
    UFileTree* srv = server.tree;
    // The current tree is compared with the previous index if there is one, and with the server's
    // otherwise. With both given, the server is compared with the previous tree further down, so
    // changes on either side are measured from the same base.
    UFileTree* base = prev != nullptr ? prev : srv;
    if (base != nullptr) {
        if (Result r = tree->CopyBlockIds(base, false); r != api::kOk)
            return SYNC_ERROR(log, r);
        if (log != nullptr)
            log->Trace(kTraceStep, 2,
                       prev != nullptr ? "Compare Curent with Prev" : "Compare Curent with Server");
        if (Result r = CompareBoth(tree, base, log); r != api::kOk)
            return r;
    }
    if (prev != nullptr && srv != nullptr) {
        if (Result r = prev->LinkTree(srv, true, true, false); r != api::kOk)
            return SYNC_ERROR(log, r);
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "Compare Server with Prev");
        if (Result r = CompareBoth(prev, srv, log); r != api::kOk)
            return r;
    }
    // Saved before CopyChangeFlags brings in flags and placeholders from the other trees, so what
    // that merge adds does not get into the index.
    if (outputIndex != nullptr) {
        if (Result r = tree->SaveIndexFile(outputIndex, kIndexTreeMode); r != api::kOk)
            return SYNC_ERROR(log, r);
    }
    // What the other trees found changed comes into the current tree, with
    // placeholders for the objects gone from it.
    for (UFileTree* other : {prev, srv}) {
        if (other == nullptr)
            continue;
        if (Result r = tree->CopyChangeFlags(other, nullptr); r != api::kOk)
            return SYNC_ERROR(log, r);
    }
    // Needs the merged flags; run earlier, it would miss changes that only the previous or the
    // server tree carries, such as objects gone from the volume.
    found = GatherState(tree);
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "State 0x%x", found);
    if (callback != nullptr) {
        // Only the low four bits of enumFlags are let through: 0x13 reaches EnumTree as 0x3.
        if (Result r = tree->EnumTree(context, callback, kind, excludes, enumFlags & 0xF);
            r != api::kOk)
            return SYNC_ERROR(log, r);
    }
    return api::kOk;
}

api::Result ITE_FBMarkChangedFiles(api::IInterface* services, VOZD::CFileSystem* fs,
                                   api::IIndexFile* previousIndex, api::IIndexFile* outputIndex,
                                   uint8_t kind, const void* excludes, const void* dropExcludes,
                                   uint32_t* state) {
    uint32_t found = 0;
    const StateOut stateOut{state, &found};
    if (services == nullptr || fs == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    if (frame.Service<api::ITime>(api::kSvcTime) == nullptr)
        return api::kErrInvalid;
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "ITE_FBMarkChangedFiles");
    OwnedTree current(frame);
    if (Result r = ScanCurrent(frame, current, fs, kind, excludes, dropExcludes); r != api::kOk)
        return r;
    UFileTree* tree = current.tree;
    if (previousIndex != nullptr) {
        OwnedTree previous(frame);
        if (Result r = LoadTree(previous, previousIndex, log); r != api::kOk)
            return r;
        if (Result r = tree->CopyBlockIds(previous.tree, false); r != api::kOk)
            return SYNC_ERROR(log, r);
        uint32_t unchanged = 0;
        if (Result r = tree->MarkModifiedObjects(previous.tree, &unchanged, false); r != api::kOk)
            return SYNC_ERROR(log, r);
        // The change flags are collected only when MarkModifiedObjects leaves unchanged at 0. The
        // empty-selection bit is masked out because it is decided separately below, also for calls
        // without a previous index, where it is the only bit that can be set.
        if (unchanged == 0)
            found |= GatherState(tree) & ~kStateEmptySelection;
        // The previous tree is released at the end of this block, so the link to it must be gone
        // by then.
        tree->linkedTree = nullptr;
    }
    FTreeStat stat{};
    tree->GetStat(&stat);
    if (!HasIncludedNames(tree))
        found |= kStateEmptySelection;
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "State 0x%x", found);
    // Saved after the marking, so the index holds the tree as MarkModifiedObjects left it. The
    // state is complete by now and goes out even if saving fails.
    if (outputIndex != nullptr) {
        if (Result r = tree->SaveIndexFile(outputIndex, kIndexTreeMode); r != api::kOk)
            return SYNC_ERROR(log, r);
    }
    return api::kOk;
}

}  // namespace ite
