// File-block dedup through a mounted file system: the files are read as the
// file system presents them, one directory level at a time.
#include <algorithm>
#include <cstring>
#include <new>

#include "ite/dedup.h"
#include "ite/index_file.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/api/dedup_server.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"

namespace ite {

namespace {

constexpr const char* kUnit = "stratakit/ite/src/core/dedup_fs";
#define FS_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

constexpr uint32_t kBlockIdsPerRecord = 64;

// True once the file has at least one block-id record. DedupSubdirLevel uses it to avoid a second
// set of ids, ITE_FBDedupSync to tell what the 0x400 bit means on a file.
bool HasIds(const SFileInfo* info) {
    for (const SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next)
        if (r->type == FATR_BLOCKID)
            return true;
    return false;
}

// The last valid-size record in the list wins; without one the full file size is the length to
// process.
uint64_t LastValidSize(const SFileInfo* info) {
    uint64_t size = info->size;
    for (const SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next)
        if (r->type == FATR_VALID_SIZE)
            size = reinterpret_cast<const FAttrValidSize*>(r)->validSize;
    return size;
}

}  // namespace

// Reads the file from the start in pieces of 16 dedup blocks and hands each to the callback, which
// stores ids through the cursor. With 4096-byte blocks a file of 150000 bytes goes as 65536, 65536
// and 18928 bytes. The caller must have sized workBuf for one piece and the id array for the whole
// file. Failure to open has its own code, because the caller treats it as a file to leave alone,
// not as a broken pass.
Result UFileTree::DedupFile(VOZD::CDir* dir, SFileName* name, uint64_t size, BlockFn callback,
                            api::BlockID** cursor) {
    if (log != nullptr && log->CanTrace(kTracePhase)) {
        char utf8[512];
        uint64_t done = 0;
        // A name that can't be converted is traced as an empty string; one byte of the buffer is
        // held back for the closing zero.
        if (strMgr == nullptr || strMgr->Convert(name->IsUtf16() ? api::kStrUtf16 : api::kStrUtf8,
                                                 name->name, name->nameLen, api::kStrUtf8, utf8,
                                                 sizeof(utf8) - 1, &done) != api::kOk)
            done = 0;
        utf8[done] = 0;
        log->Trace(kTracePhase, 8, "DedupFile 0x%llx %s",
                   static_cast<unsigned long long>(name->GetId()), utf8);
    }
    VOZD::CFSObject* object = nullptr;
    if (OpenEntry(dir, name, false, &object) != api::kOk || object == nullptr)
        return api::kErrCannotOpen;
    auto* file = static_cast<VOZD::CFile*>(object);
    const uint64_t piece = 16 * dedupBlockSize;
    Result r = api::kOk;
    for (uint64_t pos = 0; pos < size && r == api::kOk;) {
        const uint64_t n = std::min(piece, size - pos);
        size_t done = 0;
        r = file->Read(pos, &done, workBuf, static_cast<size_t>(n));
        // A file that shrank since the scan is not taken as its scan said.
        if (r == api::kOk && done != n)
            r = api::kErrRead;
        if (r != api::kOk)
            break;
        r = callback(this, cursor, name, pos, n, reinterpret_cast<char*>(workBuf));
        // Steps are sectors, rounded up, the unit in which FBDedupFs adds up the total: 18928
        // bytes in 512-byte sectors count as 37.
        if (msg != nullptr)
            msg->StepIt((n + sectorSize - 1) / sectorSize);
        pos += n;
    }
    // Flushed after a failure too, but its result counts only when reading and the callback went
    // well.
    const Result f = file->Flush(true);
    return r != api::kOk ? r : f;
}

// Handles one directory in two passes, first its marked files, then its subdirectories by
// recursion. On entry pathBuf must hold the path of this directory, since OpenDir reads it, and
// each name added on the way is cut off again before the next entry. The first pass runs
// completely before any descent, and an error there keeps the second from starting.
Result UFileTree::DedupSubdirLevel(NameNode* directory) {
    if (directory == nullptr || directory->info == nullptr)
        return FS_ERROR(api::kErrInvalid);
    VOZD::CDir* dir = nullptr;
    if (Result r =
            vozd != nullptr ? vozd->OpenDir(api::kStrUtf16, pathBuf, &dir) : api::kErrInvalid;
        r != api::kOk)
        return FS_ERROR(r);
    Result result = api::kOk;
    for (SFileName* name = directory->info->GetFirstFile(); name != nullptr && result == api::kOk;
         name = name->Next()) {
        SFileInfo* info = name->GetInfo();
        // The flags belong to the file's info, not to the name, so a file met again under a second
        // name is skipped once it has been deduplicated.
        if (info == nullptr || (info->flags & kObjDedupMarked) == 0 ||
            (info->flags & kObjDeduped) != 0)
            continue;
        const uint64_t size = LastValidSize(info);
        // One id more than the number of full blocks leaves room for a partial last block: 10000
        // bytes in 4096-byte blocks need 3. An exact multiple such as 8192 gets one spare.
        if (Result r = PrepareIdArray(size / dedupBlockSize + 1); r != api::kOk) {
            result = r;
            break;
        }
        // The cursor starts at the array for each file, so its distance from the start afterwards
        // is the number of ids stored.
        api::BlockID* cursor = idArray;
        Result r = DedupFile(dir, name, size, &UFileTree::s_ProcFileBlocks, &cursor);
        if (r == api::kErrCannotOpen) {
            // Its data stays where it is: never recorded as deduplicated
            // without the ids that would bring it back.
            info->flags &= static_cast<uint16_t>(~kObjDedupMarked);
            ++unopenedFiles;
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "Cannot open file to dedup, kept in the copy");
            // The name is put on the path just for the message and must come off again, or the
            // following entries would be added below a file name.
            AddCurName(name->Kind(), name->name, false);
            PrintFilePath(name->owner, true, "not deduplicated: ");
            CutLastName();
            continue;
        }
        if (r != api::kOk) {
            if (log != nullptr) {
                log->Trace(kTraceWarn, 0, "ERROR dedup 0x%x", static_cast<unsigned>(r));
                AddCurName(name->Kind(), name->name, false);
                char utf8[512];
                uint64_t done = 0;
                if (strMgr == nullptr ||
                    strMgr->Convert(api::kStrUtf16, pathBuf, CurPathLength(), api::kStrUtf8, utf8,
                                    sizeof(utf8) - 1, &done) != api::kOk)
                    done = 0;
                utf8[done] = 0;
                log->Trace(kTracePhase, 0, "%s 0x%llx nfl=0x%x fl=0x%x %s",
                           info->IsDir() ? "dir " : "file",
                           static_cast<unsigned long long>(info->id), name->nameFlags, info->flags,
                           utf8);
                CutLastName();
            }
            // Cancelling ends the pass whatever the flags say. Other errors end it too unless
            // kDedupGoOnAfterErrors is set; then only this name is excluded, the file stays
            // without the deduplicated flag and the loop moves on.
            if (r == api::kErrCancelled || (treeFlags2 & kDedupGoOnAfterErrors) == 0) {
                result = r;
                break;
            }
            name->nameFlags |= kNameExcluded;
            continue;
        }
        // Ids already on the file are kept as they are; adding a second set would make the list
        // longer than the file.
        if (!HasIds(info)) {
            if (Result a = AppendBlockIds(info, idArray, static_cast<uint64_t>(cursor - idArray));
                a != api::kOk) {
                result = a;
                break;
            }
        }
        // Set only after the ids are in the tree, so a failed append never leaves a file flagged
        // as deduplicated without them.
        info->flags |= kObjDeduped;
        ++processedFiles;
        // Checked after each finished file, so a break leaves the files done so far complete with
        // their ids.
        if (IsBreak()) {
            result = FS_ERROR(api::kErrCancelled);
            break;
        }
    }
    for (SFileName* name = directory->info->GetFirstFile(); name != nullptr && result == api::kOk;
         name = name->Next()) {
        // Only directories that are selected, not excluded and have entries are entered; an empty
        // one is never opened.
        SFileInfo* info = name->GetInfo();
        if ((name->nameFlags & kNameSelected) == 0 || (name->nameFlags & kNameExcluded) != 0 ||
            info == nullptr || !info->IsDir() || info->GetFirstFile() == nullptr ||
            name->owner == nullptr)
            continue;
        // The recursion opens its directory by pathBuf, so the name must be added before the call.
        // It is cut off whatever the call returned.
        if (Result r = AddCurName(name->Kind(), name->name, true); r != api::kOk) {
            result = r;
            break;
        }
        result = DedupSubdirLevel(name->owner);
        CutLastName();
    }
    vozd->CloseDir(dir);
    return result;
}

// Runs the whole pass on a tree that is already scanned and mounted: take the service's block
// sizes, turn the path list into a selection, mark the files worth processing, take out the page
// file, then walk the tree from the root. Selection happens on names first and is carried over to
// the objects, because a file is processed once however many names it has.
Result UFileTree::FBDedupFs(api::IFileBlockDedupServer* server, uint32_t, uint8_t nameKind,
                            const void* paths) {
    if (server == nullptr)
        return FS_ERROR(api::kErrInvalid);
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "FBDedupFs");
        log->Trace(kTraceSummary, 4, "DedupParams: bs=0x%x ms=0x%x", server->GetBlockSize(),
                   server->GetMinDedupSize());
    }
    dedupServer = server;
    hashOnly = false;
    processedFiles = 0;
    unopenedFiles = 0;
    excludedFromDedup = 0;
    dedupBlockSize = server->GetBlockSize();
    minDedupSize = server->GetMinDedupSize();
    // The block size must be a multiple of 512 and at most 4 MiB. Sixteen blocks are read at a
    // time, so the buffer stays within 64 MiB and its size fits the 32-bit argument of
    // GrowWorkBuf.
    if (dedupBlockSize == 0 || dedupBlockSize % 512 != 0 || dedupBlockSize > (64u << 20) / 16)
        return FS_ERROR(api::kErrInvalid);
    if (workBufSize < 16 * dedupBlockSize) {
        if (Result r = GrowWorkBuf(static_cast<uint32_t>(16 * dedupBlockSize)); r != api::kOk)
            return FS_ERROR(api::kErrNoMemory);
    }
    if (statRec != nullptr) {
        statRec->t_dedup = 0;
        startTime = Now();
    }
    ClearMaskList(&hashPathList);
    const bool caseSensitive = fsType == kFsHfsPlus || fsType == kFsExt;
    if (Result r = AddPathList(nameKind, paths, caseSensitive, &hashPathList); r != api::kOk)
        return FS_ERROR(r);
    // With a path list everything is unselected first and only the matches are marked again. An
    // empty list selects the whole tree.
    if (!hashPathList.Empty()) {
        if (Result r = MarkSubdir(&rootNode, kMarkUnselect, true); r != api::kOk)
            return FS_ERROR(r);
        for (FileMask* m = hashPathList.first; m != nullptr; m = m->next) {
            if (Result r = MarkPath(m, caseSensitive, &UFileTree::s_MarkFile); r != api::kOk)
                return FS_ERROR(r);
        }
    } else if (Result r = MarkSubdir(&rootNode, kMarkSelect, true); r != api::kOk) {
        return FS_ERROR(r);
    }
    FileMaskList pagefile;
    // Ways out after this point go through here, so the mask list and the id array don't outlive
    // the pass. The pointer and the count are reset together, as a stale count would promise room
    // in freed memory.
    auto finish = [&](Result r) {
        ClearMaskList(&pagefile);
        mm->Free(idArray);
        idArray = nullptr;
        idArrayCount = 0;
        return r;
    };
    // The written zero and the literal's own closing zero form the double zero that ends a list of
    // strings.
    static const char kPagefile[] = "PAGEFILE.SYS\0";
    if (Result r = AddPathList(1, kPagefile, false, &pagefile); r != api::kOk)
        return finish(FS_ERROR(r));
    selectedCount = 0;
    if (Result r = MarkSubdir(&rootNode, kMarkCountSelected, true); r != api::kOk)
        return finish(FS_ERROR(r));
    // Wiped on every object before the next marking, so that no selection left from earlier work
    // reaches the loop below.
    ForEachObject([](NameNode* node) {
        node->info->flags &= static_cast<uint16_t>(~kObjSelected);
        return api::kOk;
    });
    if (Result r = MarkSubdir(&rootNode, kMarkChangedSelected, true); r != api::kOk)
        return finish(FS_ERROR(r));

    markedFiles = 0;
    uint64_t total = 0;
    // Turns selected files into marked ones and adds up the progress total. Files that can't gain
    // are dropped from the selection, whereas a file already deduplicated stays selected but isn't
    // marked again.
    ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        if ((info->flags & kObjSelected) == 0 || info->IsDir())
            return api::kOk;
        SFileName* first = node->fileName;
        if ((info->flags & kObjRecursionPoint) != 0 || (info->attr & kAttrReparse) != 0 ||
            first == nullptr || info->size == 0) {
            info->flags &= static_cast<uint16_t>(~kObjSelected);
            return api::kOk;
        }
        if ((info->flags & kObjDeduped) != 0)
            return api::kOk;
        bool resident = false;
        for (const SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next)
            resident = resident || r->type == FATR_DATA_RES;
        const uint64_t valid = LastValidSize(info);
        // Data held in the record occupies no clusters of its own, and a file below the service's
        // minimum isn't worth its ids. With a minimum of 4096, a valid size of 4000 is dropped and
        // 4096 is kept.
        if (resident || valid == 0 || valid < minDedupSize) {
            info->flags &= static_cast<uint16_t>(~kObjSelected);
            return api::kOk;
        }
        info->flags |= kObjDedupMarked;
        ++markedFiles;
        total += (valid + sectorSize - 1) / sectorSize;
        return api::kOk;
    });
    // Comes after the marking loop, which would otherwise mark the page file again.
    for (FileMask* m = pagefile.first; m != nullptr; m = m->next) {
        if (Result r = MarkPath(m, false, &UFileTree::s_ExcludeDedupFile); r != api::kOk)
            return finish(FS_ERROR(r));
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Exclude from dedup %lu files",
                   static_cast<unsigned long>(excludedFromDedup));
    // Nothing to do counts as success, and no progress is started for it.
    if (markedFiles == 0) {
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Empty dedup list");
        return finish(api::kOk);
    }
    if (msg != nullptr)
        msg->NewProgress(0x8000010F, total, "%s", "Deduplicate files...");
    // The walk opens directories by pathBuf, so the path has to start at the root.
    if (Result r = SetCurPath(1, "/"); r != api::kOk)
        return finish(FS_ERROR(r));
    const Result r = DedupSubdirLevel(&rootNode);
    if (statRec != nullptr)
        statRec->t_dedup = SecondsSince(startTime);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "DEDUP marked %lu files, deduped %lu",
                   static_cast<unsigned long>(markedFiles),
                   static_cast<unsigned long>(processedFiles));
    return finish(r);
}

// --- Entry ---------------------------------------------------------------------------

Result ITE_FBDedupFiles(api::IInterface* services, VOZD::CFileSystem* fileSystem,
                        api::IIndexFile* previousIndex, api::IIndexFile* resultIndex,
                        uint32_t flags, uint8_t nameKind, const void* pathList,
                        const void* excludeList, uint64_t, void*, uint32_t* stateOut) {
    if (services == nullptr || fileSystem == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* server = frame.Service<api::IFileBlockDedupServer>(api::kSvcDedupServer);
    if (frame.Service<api::ITime>(api::kSvcTime) == nullptr || server == nullptr)
        return api::kErrInvalid;
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return FS_ERROR(api::kErrNoMemory);
    frame.Trace("ITE_FBDedupFiles");
    auto* volume = static_cast<VOZD::CVOZD*>(frame.Mm()->Malloc(sizeof(VOZD::CVOZD), 1u));
    // These record how far the setup got, so the cleanup at the end undoes only the steps that
    // were done.
    bool attached = false, made = false;
    UFileTree* previous = nullptr;
    uint32_t state = 0;
    const Result result = frame.RunWithBar("Filesystem Block Deduplication...", [&]() -> Result {
        if (volume == nullptr)
            return FS_ERROR(api::kErrNoMemory);
        new (volume) VOZD::CVOZD(frame.Mm(), frame.Registry());
        made = true;
        if (Result r = volume->Attach(fileSystem); r != api::kOk)
            return FS_ERROR(r);
        attached = true;
        if (Result r = tree->OpenVozd(volume, false); r != api::kOk)
            return r;
        const int64_t t0 = tree->time != nullptr ? tree->time->Time() : 0;
        // The lower of the service's minimum and 64 KiB: a minimum of 4096 gives 4096, one of 1
        // MiB gives 65536. It has to be set before the scan or the index load that follows.
        tree->smallDataLimit = std::min<uint64_t>(server->GetMinDedupSize(), 0x10000);
        const bool noPaths = pathList == nullptr || IsMultistringEmpty(nameKind, pathList);
        // Here the tree itself comes from the previous index, so there is no second tree to
        // compare with and the comparison after the pass is left out.
        if ((flags & kDedupFilesFromIndex) != 0) {
            if (Result r = tree->LoadIndexFile(previousIndex, 2); r != api::kOk)
                return r;
        } else {
            Result r = tree->ScanFS(noPaths ? 0x104019 : 0x185019, nameKind,
                                    noPaths ? nullptr : pathList, nullptr);
            if (r == api::kOk)
                r = tree->DelExcludeList(nameKind, excludeList, false);
            if (r != api::kOk)
                return r;
            if (previousIndex != nullptr) {
                previous = ITE_GetFileTree(frame.Mm(), services);
                if (previous == nullptr)
                    return FS_ERROR(api::kErrNoMemory);
                // An earlier index that fails to load is no error: its ids just aren't taken over,
                // and the files are read again.
                if (previous->LoadIndexFile(previousIndex, 2) == api::kOk)
                    tree->CopyBlockIds(previous, false);
            }
        }
        FTreeStat stat{};
        if (Result r = tree->GetStat(&stat); r != api::kOk)
            return r;
        const int64_t t1 = tree->time != nullptr ? tree->time->Time() : 0;
        if (Result r = tree->FBDedupFs(server, flags, nameKind, pathList); r != api::kOk)
            return r;
        const int64_t t2 = tree->time != nullptr ? tree->time->Time() : 0;
        // The comparison receives the whole state word, so the other bits are added after it.
        if (previous != nullptr) {
            if (Result r = tree->MarkModifiedObjects(previous, &state, true); r != api::kOk)
                return r;
        }
        if (stat.names == 0)
            state |= 2;
        if (tree->unopenedFiles != 0)
            state |= kDedupFilesUnopened;
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "State 0x%x", state);
        // Bit 0 means nothing changed, and then saving takes the force flag. State 5, unchanged
        // with unopened files, is not saved without it; state 4 is.
        if (resultIndex != nullptr && ((flags & kDedupFilesForceSave) != 0 || (state & 1) == 0)) {
            if (Result r = tree->SaveIndexFile(resultIndex, 2); r != api::kOk)
                return r;
            if (Result r = resultIndex->Flush(); r != api::kOk)
                return FS_ERROR(r);
        }
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Time: scan_fs=%d dedup=%d",
                       static_cast<int>((t1 - t0) / 10000000),
                       static_cast<int>((t2 - t1) / 10000000));
        return api::kOk;
    });
    // Filled in after a failed run as well, with the bits gathered until then. The early returns
    // above leave the caller's value untouched.
    if (stateOut != nullptr)
        *stateOut = state;
    // The tree lets go of the facade before either is destroyed, since it still refers to it.
    if (attached)
        tree->CloseVozd(false);
    if (previous != nullptr)
        previous->Destroy();
    tree->Destroy();
    if (volume != nullptr) {
        // The mounted file system belongs to the caller, so it is detached before the facade
        // around it is taken down.
        if (attached)
            volume->Detach();
        // Without a finished construction there is only raw memory, which is freed but not
        // destroyed.
        if (made) {
            volume->Dtor();
            volume->~CVOZD();
        }
        frame.Mm()->Free(volume);
    }
    return result;
}

namespace {

// A tree the entry owns, with the facade it may have lent a mounted file
// system to.
struct SyncTree {
    explicit SyncTree(EntryFrame& f) : frame(f) {}
    ~SyncTree() { Release(); }
    SyncTree(const SyncTree&) = delete;
    SyncTree& operator=(const SyncTree&) = delete;
    // Must succeed before Wrap, which opens the facade on this tree.
    Result Make() {
        tree = ITE_GetFileTree(frame.Mm(), frame.Registry());
        return tree != nullptr ? api::kOk : api::kErrNoMemory;
    }
    // Puts a facade around the caller's mounted file system and opens the tree on it. After a
    // failed Attach the facade stays in the struct, not marked as attached, and Release then frees
    // it without detaching.
    Result Wrap(VOZD::CFileSystem* fs) {
        volume = static_cast<VOZD::CVOZD*>(frame.Mm()->Malloc(sizeof(VOZD::CVOZD), 1u));
        if (volume == nullptr)
            return api::kErrNoMemory;
        new (volume) VOZD::CVOZD(frame.Mm(), frame.Registry());
        if (Result r = volume->Attach(fs); r != api::kOk)
            return r;
        attached = true;
        return tree->OpenVozd(volume, false);
    }
    // Takes things down in the reverse order of use: close the facade on the tree, destroy the
    // tree, detach the file system, destroy the facade. The pointers are cleared on the way, so
    // the destructor may run after an explicit call, as it does for the target tree of the sync.
    void Release() {
        if (tree != nullptr) {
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
            frame.Mm()->Free(volume);
            volume = nullptr;
        }
        attached = false;
    }
    EntryFrame& frame;
    UFileTree* tree = nullptr;
    VOZD::CVOZD* volume = nullptr;
    bool attached = false;
};

}  // namespace

// Works with up to three trees in turn. The target's tree is the state to be changed, the source's
// tree drives the sync and the dedup, and a new tree of the target, scanned after the sync,
// receives the source's ids and is saved as the index.
Result ITE_FBDedupSync(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                       VOZD::CFileSystem* sourceFs, api::IIndexFile* targetIndex, uint32_t flags,
                       api::IDeviceRWBlock* target, api::IIndexFile* resultIndex, uint8_t nameKind,
                       const void* pathList, const void* list1, const void* list2,
                       const void* dedupPaths) {
    // The comparison is true when both sources are null and when both are given, so exactly one
    // passes.
    if (services == nullptr || target == nullptr ||
        (sourceDevice == nullptr) == (sourceFs == nullptr))
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* server = frame.Service<api::IFileBlockDedupServer>(api::kSvcDedupServer);
    if (frame.Service<api::ITime>(api::kSvcTime) == nullptr || server == nullptr)
        return api::kErrInvalid;
    frame.Trace("ITE_FBDedupSync");
    if (sourceFs != nullptr)
        frame.Trace("From Fs");
    const uint64_t smallLimit = std::min<uint64_t>(server->GetMinDedupSize(), 0x10000);
    return frame.RunWithBar("Filesystem Deduplication...", [&]() -> Result {
        // Declared inside the run, so every return below releases the trees while the frame and
        // its memory manager still exist.
        SyncTree dst(frame), src(frame), out(frame);
        if (Result r = dst.Make(); r != api::kOk)
            return FS_ERROR(r);
        Result r = dst.tree->Init(target, nullptr, false);
        // With an index the target is mounted and its tree loaded from there; without one the
        // target itself is scanned.
        if (r == api::kOk && targetIndex != nullptr) {
            r = dst.tree->OpenVozd(nullptr, false);
            if (r == api::kOk)
                r = dst.tree->LoadIndexFile(targetIndex, 2);
        } else if (r == api::kOk) {
            r = dst.tree->ScanFS(0x19, 0, nullptr, nullptr);
        }
        if (r != api::kOk)
            return r;
        if (r = src.Make(); r != api::kOk)
            return FS_ERROR(r);
        r = sourceDevice != nullptr ? src.tree->Init(sourceDevice, nullptr, true)
                                    : src.Wrap(sourceFs);
        // Set before the scan of the source, with the same limit the result tree gets later.
        src.tree->smallDataLimit = smallLimit;
        if (r == api::kOk)
            r = src.tree->ScanFS(sourceDevice != nullptr ? 0x403F : 0x10403D, nameKind, pathList,
                                 nullptr);
        if (r != api::kOk)
            return r;
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Src volume:");
        FTreeStat stat{};
        src.tree->GetStat(&stat);
        // Only a tree loaded from an index brings ids along. The source takes them over before the
        // sync, while the target's tree still exists.
        if (targetIndex != nullptr) {
            if (r = src.tree->CopyBlockIds(dst.tree, false); r != api::kOk)
                return r;
        }
        const int64_t t1 = src.tree->time != nullptr ? src.tree->time->Time() : 0;
        r = src.tree->SyncSubdirs(dst.tree, sourceFs != nullptr ? 0x28000003 : 0x20000003, nameKind,
                                  list1, list2, dedupPaths);
        // Both pointers may lead to the target's tree, which is destroyed just below, and the
        // source tree is used again after that.
        src.tree->linkedTree = nullptr;
        if (src.tree->dstTree == dst.tree)
            src.tree->dstTree = nullptr;
        dst.Release();
        if (r != api::kOk)
            return r;
        // The sync marks the files it made with 0x400 (their times wait for
        // their data); on a file without ids that bit is not "ids taken
        // over", and it would keep every new file out of the pass.
        src.tree->ForEachObject([](NameNode* node) {
            if (!HasIds(node->info))
                node->info->flags &= static_cast<uint16_t>(~kObjIdsCopied);
            return api::kOk;
        });
        // A device source is deduplicated as a volume, a mounted one through its file system, both
        // with the same path list.
        r = sourceDevice != nullptr ? src.tree->FBDedupVolume(server, flags, nameKind, dedupPaths)
                                    : src.tree->FBDedupFs(server, flags, nameKind, dedupPaths);
        if (r != api::kOk)
            return r;
        const int64_t t2 = src.tree->time != nullptr ? src.tree->time->Time() : 0;
        if (resultIndex != nullptr) {
            if (r = out.Make(); r != api::kOk)
                return FS_ERROR(r);
            out.tree->smallDataLimit = smallLimit;
            r = out.tree->Init(target, nullptr, false);
            // The target has changed since its first tree was made, so it is scanned again before
            // the ids are copied onto its files.
            if (r == api::kOk)
                r = out.tree->ScanFS(0x443F, 0, nullptr, nullptr);
            if (r == api::kOk)
                r = out.tree->CopyBlockIds(src.tree, true);
            FTreeStat outStat{};
            if (r == api::kOk)
                r = out.tree->GetStat(&outStat);
            if (r == api::kOk)
                r = out.tree->SaveIndexFile(resultIndex, 2);
            // Saving and flushing count as one step: a failed flush fails the whole call, as the
            // index may not have reached its storage.
            if (r == api::kOk)
                r = resultIndex->Flush();
            if (r != api::kOk)
                return r;
            if (log != nullptr)
                log->Trace(kTraceSummary, 4, "Time: scan_fs=%d dedup=%d", 0,
                           static_cast<int>((t2 - t1) / 10000000));
        }
        return api::kOk;
    });
}

}  // namespace ite
