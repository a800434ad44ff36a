// Objects of a source tree created in a target file system: directories,
// files, links, streams, security and times; the first pass of a copy and
// the synchronisation of a target directory.
#include <algorithm>
#include <cstring>
#include <new>

#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"

namespace ite {

namespace {

// Failures in this code are reported under kUnit through CREATE_ERROR; CanBeConverted reports its
// own under kConvUnit, because its refusals concern the conversion and not the copying of an
// object.
constexpr const char* kUnit = "stratakit/ite/src/core/uftcopy";
constexpr const char* kConvUnit = "stratakit/ite/src/core/uftconv";

// Object flags read and written here.
constexpr uint16_t kObjDiffers = 0x20;
// Set by CreateFileInfo as soon as it starts on an object, before anything has been written, so it
// tells that the step was reached and not that it succeeded.
constexpr uint16_t kObjInfoWritten = 0x40;
// Names whose object carries this bit are dropped by the filter in CreateSubdirLevel, in the
// creating pass and in the descending pass alike.
constexpr uint16_t kObjSkip = 0x80;
// CreateObject sets it on source objects it has dealt with. In a sync the same bit on a target
// object makes the name a candidate for deletion, which is why SyncGuard clears it on what must
// stay.
constexpr uint16_t kObjCreated = 0x100;
// Goes with an entry in pendingTimes: CreateFileInfo sets the bit when it queues the entry,
// ClearPendingTimes takes it off when the entry is freed.
constexpr uint16_t kObjTimesLater = 0x400;

// Tree option bits.
constexpr uint64_t kOptUpdateMask = 0x3;
constexpr uint64_t kOptClearReadOnly = 0x10;
constexpr uint64_t kOptNoSecurity = 0x20;
// Two bits, of which 0x20 is kOptNoSecurity. CreateTree compares with the whole mask, so 0x20
// alone switches the descriptors off without raising the warning, while 0x60 does both.
constexpr uint64_t kOptSecurityLost = 0x60;
constexpr uint64_t kOptDataScan = 0x1000;
constexpr uint64_t kOptCreateOnly = 0x2000;
// Two bits tested together: either one makes CreateObject replace an existing file instead of
// updating it in place. The values 0x9000000 and 0x5000000 used by the CreateFileTree overloads
// each contain the lower one, 0x1000000.
constexpr uint64_t kOptRecreate = 0x3000000;
// Objects are written through the library of the target file system with their data, so nothing is
// left for a copy list. It also changes the handling of failures: a descriptor that cannot be
// written is then counted instead of ending the run.
constexpr uint64_t kOptDstLibrary = 0x4000000;
constexpr uint64_t kOptSrcLibrary = 0x8000000;
// Makes CreateStreams fetch stream contents from the source at creation time rather than leave
// them to the copy list.
constexpr uint64_t kOptNoInlineData = 0x20000000;

// Support bits.
constexpr uint64_t kSupUnix = 0x2;
constexpr uint64_t kSupHardLinks = 0x4;
constexpr uint64_t kSupSymLinks = 0x8;
constexpr uint64_t kSupEa = 0x10;
constexpr uint64_t kSupReparse = 0x20;
constexpr uint64_t kSupStreams = 0x40;
constexpr uint64_t kSupSecurity = 0x100;
constexpr uint64_t kSupDirLinks = 0x200;
constexpr uint64_t kSupForks = 0x800;

// Set-mask bits of the information record.
constexpr uint32_t kSetChangeTime = 0x20;
constexpr uint32_t kSetOwner = 0x200;

// A target of this type gets its information record before the file data as well as after it; see
// CreateFileInfo.
constexpr uint64_t kFsZipWriter = 0x400000;
constexpr uint32_t kStreamReparse = 192;
constexpr uint32_t kMiB = 0x100000;
// Bits that only the data's own operations may set on a target object.
constexpr uint32_t kAttrDataState = 0x200 | 0x400 | 0x800 | 0x4000;

// Request records are plain byte buffers with fields at fixed offsets, so values go in and out by
// memcpy: no alignment is needed of the address, and the byte order is that of the host.
template <class T>
void Put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}
template <class T>
T Get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Stores the pointer itself, not the object, at the head of a request record. The object must
// therefore stay open until the IoControl call that takes the record has returned. Callers zero
// the record first, since the bytes between the pointer and the next field are not written here.
void PutObject(uint8_t* p, const void* object) {
    std::memcpy(p, &object, sizeof(object));
}

// Length in 16-bit units without the terminator; a null string counts as 0.
uint32_t Units16(const uint16_t* s) {
    uint32_t n = 0;
    while (s != nullptr && s[n] != 0)
        ++n;
    return n;
}

// exFAT is left out on purpose of the test: CanBeConverted uses it for the 4 GiB limit on a file's
// size, which exFAT does not have.
bool IsFat(uint64_t type) {
    return type == kFsFat12 || type == kFsFat16 || type == kFsFat32;
}

// The earliest modification time each target keeps (100 ns since 1601),
// a day past its epoch so that no time-zone shift takes it below.
uint64_t EarliestTime(uint64_t type) {
    // A day in 100 ns units: 86400 seconds times 10,000,000. The day counts below run from
    // 1601-01-01; for 1980, 379 years of 365 days plus 91 leap days give 138426, and the extra day
    // makes 138427.
    constexpr uint64_t kDay = 864000000000ull;
    // The result is 1 and not 0, because a zero time means "no time" in this code and
    // CreateFileInfo does not write one.
    if (type == kFsNtfs || type == kFsRefs1 || type == kFsRefs3)
        return 1;
    if (type == kFsHfsPlus || type == kFsApfs)
        return 110668 * kDay;  // 1904-01-02
    return 138427 * kDay;      // 1980-01-02
}

// An object's name as a name of the target, in the name's kind.
struct TargetName {
    // `name` points either into this object's own buffer or into the SFileName it was made from. A
    // copy of the struct would go on pointing into the buffer of the first one, and neither may be
    // used once the source name is gone.
    const void* name = nullptr;
    uint32_t length = 0;
    uint8_t kind = 1;
    uint8_t buffer[514];

    explicit TargetName(const SFileName* fn) {
        kind = fn->Kind();
        length = fn->nameLen;
        // A null result means that no replacement was built, and the source name is used as it
        // stands. `length` and `kind` are those of the source name in both cases.
        name = fn->GetFixedName(true, buffer, sizeof(buffer));
        if (name == nullptr)
            name = fn->name;
    }
};

}  // namespace

// A macro and not a function, so that __LINE__ gives the place of the failure.
#define CREATE_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// Between different types just the attribute bits in 0x437 are carried over. For example 0x820
// becomes 0x020 on another type and stays 0x820 on the same one. Callers take kAttrDataState off
// afterwards, since those bits belong to the operations that write data.
uint32_t GetAttributes(uint32_t attributes, uint64_t sourceType, uint64_t targetType) {
    return sourceType == targetType ? attributes : (attributes & 0x437);
}

// The type constants are tested as bits, so one mask covers the whole group.
bool IsWindowsFs(uint64_t type) {
    return (type & (kFsNtfs | kFsFat16 | kFsFat32 | kFsExfat | kFsFat12 | kFsRefs1)) != 0;
}

// The object in `other` that stands for this one, or null. A linkId of 0 means no partner was
// found. A partner whose link count has dropped to 0 has no name left, for instance after
// deletions in a sync, and counts as absent too.
NameNode* UFileTree::GetLinkedEntry(NameNode* node, UFileTree* other) {
    if (other == nullptr || node == nullptr || node->linkId == 0)
        return nullptr;
    NameNode* found = other->GetLinkedNode(node);
    if (found == nullptr || found->info == nullptr || found->info->links == 0)
        return nullptr;
    return found;
}

// Frees the list and takes kObjTimesLater off the objects it names. The entries point at SFileInfo
// records of this tree, so this must run while those are still alive. New creation runs call it
// first, so that entries of an earlier target are not applied to the next one.
void UFileTree::ClearPendingTimes() {
    while (pendingTimes != nullptr) {
        PendingTimes* next = pendingTimes->next;
        if (pendingTimes->info != nullptr)
            pendingTimes->info->flags &= ~kObjTimesLater;
        mm->Free(pendingTimes);
        pendingTimes = next;
    }
}

// --- Tree creation ------------------------------------------------------------

Result UFileTree::CreateTree(NameNode* sourceDir, VOZD::CDir* target) {
    // Creates what is selected below `sourceDir` inside `target`; the start directory itself is
    // not created. The caller must have set the dst* fields, the current path and the selection
    // beforehand, since CreateSubdirLevel and CreateObject read them from the tree.
    if (sourceDir == nullptr || target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    if (msg != nullptr) {
        // The bar's maximum is the count left by the last CountSelected, so that count has to be
        // taken after the selection is final. CreateSubdirLevel steps the bar by one for an
        // object.
        const uint64_t maximum = selectedCount;
        const uint32_t id = 0x109 | ((treeFlags2 & kOptDstLibrary) != 0 ? 0x80000000u : 0u);
        msg->NewProgress(id, maximum, "%s", "Create file tree...");
    }
    FillIteStatus();
    // Linking has to come before the first object: with a linked tree CreateObject judges what the
    // target already has by the link ids alone and does not ask the target directory.
    if (linkedTree != nullptr) {
        Result r = LinkTree(linkedTree, false, true, false);
        if (r != api::kOk)
            return CREATE_ERROR(r);
    }
    const int64_t t0 = Now();
    Result r = CreateSubdirLevel(sourceDir, target);
    if (statRec != nullptr)
        statRec->t_create = SecondsSince(t0);
    // Both bits of kOptSecurityLost are needed here. With 0x20 alone the masked value is 0x20, not
    // 0x60, and no warning is raised.
    if (msg != nullptr && fsType == kFsNtfs && dstFsType == kFsNtfs &&
        (treeFlags2 & kOptSecurityLost) == kOptSecurityLost) {
        securityWarning = 1;
    }
    // CreateSecurity lets these failures pass and counts them, so the result may well be kOk at
    // this point; the warning is how the caller learns of them.
    if (securityFailures != 0) {
        if (log != nullptr)
            log->Trace(2, 0, "Security not restored on %u objects", securityFailures);
        securityWarning = 1;
    }
    return r;
}

Result UFileTree::CreateDstPath(NameNode* sourceDir, VOZD::CDir* target, const uint16_t* path) {
    // Takes one component per call and recurses with the rest. For "/a/b" the first call strips
    // the slash and makes or opens "a", the second does "b", and there CreateTree fills it. Empty
    // components, as in "a//b", are skipped, and an empty path means `target` itself.
    if (target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    if (path != nullptr && path[0] == '/')
        ++path;
    if (path == nullptr || path[0] == 0)
        return CreateTree(sourceDir, target);
    uint32_t n = 0;
    while (path[n] != 0 && path[n] != '/')
        ++n;
    if (n == 0)
        return CreateDstPath(sourceDir, target, path + 1);
    VOZD::CDir* sub = nullptr;
    Result r = target->CreateDir(api::kStrUtf16, path, n, &sub);
    // A component that already exists is opened, so a path may exist in part or in full.
    if (r == api::kErrExists)
        r = target->OpenDir(api::kStrUtf16, path, n, &sub);
    if (r != api::kOk || sub == nullptr)
        return CREATE_ERROR(r != api::kOk ? r : api::kErrNotFound);
    const uint16_t* rest = path + n;
    if (rest[0] == '/')
        ++rest;
    r = rest[0] != 0 ? CreateDstPath(sourceDir, sub, rest) : CreateTree(sourceDir, sub);
    // The directory is flushed after everything below it is done, also when that failed. Its error
    // is reported just when there is no earlier one, so the first cause is the one returned.
    Result c = sub->Flush(true);
    if (r == api::kOk && c != api::kOk)
        r = CREATE_ERROR(c);
    return r;
}

Result UFileTree::CreateSubdirLevel(NameNode* sourceDir, VOZD::CDir* target) {
    // On entry pathBuf must name the source directory that `sourceDir` stands for: it serves for
    // the trace, for opening the directory through the source library and as the base to which
    // child names are appended.
    if (log != nullptr && log->CanTrace(32) && strMgr != nullptr) {
        char utf8[1024];
        uint64_t done = 0;
        if (strMgr->Convert(api::kStrUtf16, pathBuf, CurPathLength(), api::kStrUtf8, utf8,
                            sizeof(utf8) - 1, &done) != api::kOk) {
            done = 0;
        }
        utf8[done] = 0;
        log->Trace(32, 8, "CreateSubdirLevel %s", utf8);
    }
    if (target == nullptr)
        return api::kOk;
    if (sourceDir == nullptr || sourceDir->info == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    // The source directory is opened when a library option is set, and then its files are handed
    // to CreateObject open. Otherwise file data comes from the tree or, later, through the copy
    // list.
    VOZD::CDir* srcDir = nullptr;
    if ((treeFlags2 & (kOptDstLibrary | kOptSrcLibrary)) != 0 && vozd != nullptr) {
        if (vozd->OpenDir(api::kStrUtf16, pathBuf, &srcDir) != api::kOk)
            srcDir = nullptr;
    }
    // Every return from here on goes through this, so that the source directory is closed again.
    auto done = [&](Result r) {
        if (srcDir != nullptr)
            vozd->CloseDir(srcDir);
        return r;
    };
    // The filter for both passes. Comparing the two masked bits with kNameSelected demands that
    // the name is selected and also not skipped; a name with both bits fails. A directory without
    // a list is dropped, since there is nothing to read below it.
    auto usable = [](SFileName* fn) {
        if ((fn->nameFlags & kNameExcluded) != 0 || fn->owner == nullptr ||
            fn->owner->info == nullptr) {
            return false;
        }
        if ((fn->nameFlags & (kNameSelected | kNameSkipped)) != kNameSelected)
            return false;
        SFileInfo* info = fn->owner->info;
        if (info->IsDir() && info->GetDirList() == nullptr)
            return false;
        return (info->flags & kObjSkip) == 0;
    };
    // Files and directories of this level.
    for (SFileName* fn = sourceDir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        // The first pass creates files and directories alike, but does not enter the directories.
        // The whole level thus exists before anything below it is made.
        if (!usable(fn))
            continue;
        NameNode* node = fn->owner;
        VOZD::CFile* srcFile = nullptr;
        if (!node->info->IsDir() && srcDir != nullptr) {
            // Opened before the target object is created: a file the library cannot open is logged
            // and passed over, and no empty file of that name appears in the target.
            Result e = srcDir->OpenFile(fn->Kind(), fn->name, fn->nameLen, &srcFile);
            if (e != api::kOk || srcFile == nullptr) {
                if (log != nullptr) {
                    // UTF-16 names get a precision of 0 and print as nothing, because %.*s would
                    // take them for bytes; the id identifies the object in that case.
                    log->Trace(2, 0, "ERROR 0x%x OpenPrevFile 0x%llx %.*s",
                               static_cast<unsigned>(e),
                               static_cast<unsigned long long>(node->Id()),
                               fn->IsUtf16() ? 0 : static_cast<int>(fn->nameLen),
                               reinterpret_cast<const char*>(fn->name));
                }
                continue;
            }
        }
        Result r = CreateObject(node, target, srcFile);
        if (srcFile != nullptr)
            srcFile->Flush(true);
        if (r == api::kErrRestartAreaSmall) {
            // No data for the object: its new name goes again.
            if (log != nullptr) {
                log->Trace(2, 0, "CreateObject ERR_FILENODATA 0x%llx",
                           static_cast<unsigned long long>(node->Id()));
            }
            TargetName tn(fn);
            // The name is built by the same TargetName rule that CreateObject used, so the unlink
            // meets the entry just made. Its result is not looked at, and the pass goes on with
            // the next name.
            target->Unlink(tn.kind, tn.name, tn.length, nullptr);
        } else if (r != api::kOk) {
            return done(r);
        }
        if (msg != nullptr && selectedCount != 0) {
            const uint64_t one = 1;
            msg->StepIt(one);
        }
        // Looked at after an object is finished, so a cancelled run does not leave one half
        // handled by this loop.
        if (IsBreak())
            return done(CREATE_ERROR(api::kErrCancelled));
    }
    // Subdirectories.
    for (SFileName* fn = sourceDir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        if (!usable(fn) || !fn->owner->info->IsDir())
            continue;
        NameNode* node = fn->owner;
        // What lies behind a reparse point belongs to the link's destination. The link itself was
        // made in the first pass, and going below it would copy foreign contents into it.
        if ((node->info->attr & kAttrReparse) != 0)
            continue;
        // Extends pathBuf for the recursion. CutLastName below undoes it on success and on
        // failure, so that the caller's path is intact when this level returns.
        Result r = AddCurName(fn->Kind(), fn->name, true);
        if (r != api::kOk)
            return done(CREATE_ERROR(r));
        TargetName tn(fn);
        VOZD::CDir* sub = nullptr;
        // Opened by name, not carried over from the first pass, which also covers directories that
        // were in the target before this run.
        r = target->OpenDir(tn.kind, tn.name, tn.length, &sub);
        if (r == api::kOk && sub != nullptr) {
            r = CreateSubdirLevel(node, sub);
            // The compression mark is set once everything below the directory has been made, so
            // nothing here is created under a directory already marked. The request has the object
            // at offset 0 and the value 1 at offset 16. A failure costs space and no data, so it
            // is just logged.
            if (r == api::kOk && fsType == kFsNtfs && dstFsType == kFsNtfs &&
                (node->info->flags & kObjSpecialCompressed) != 0 &&
                (treeFlags2 & kOptDstLibrary) == 0 && dstFs != nullptr) {
                uint8_t in[36] = {};
                PutObject(in, sub);
                Put<uint32_t>(in + 16, 1);
                size_t got = 0;
                Result e =
                    dstFs->IoControl(VOZD::kIoSetCompression, in, sizeof(in), nullptr, 0, &got);
                if (e != api::kOk && log != nullptr)
                    log->Trace(2, 0, "Compression of a directory not set 0x%x", unsigned(e));
            }
            Result c = sub->Flush(true);
            if (r == api::kOk && c != api::kOk)
                r = CREATE_ERROR(c);
        } else if (r == api::kOk) {
            r = CREATE_ERROR(api::kErrNotFound);
        }
        CutLastName();
        if (r != api::kOk)
            return done(r);
    }
    return done(api::kOk);
}

// --- One object -----------------------------------------------------------------

Result UFileTree::CreateObject(NameNode* source, VOZD::CDir* target, VOZD::CFile* sourceFile) {
    // Works in four stages: find what the target has under this name and keep, update or unlink
    // it; try a hard link to an object already made; make a link if the source is one; else create
    // a file or directory and let CreateFileInfo fill it. Many cases end early with kOk although
    // nothing was created, so kOk does not prove that the object now exists.
    if (source == nullptr || source->info == nullptr || source->fileName == nullptr ||
        target == nullptr) {
        return CREATE_ERROR(api::kErrInvalid);
    }
    SFileInfo* info = source->info;
    const bool isDir = info->IsDir();
    TargetName tn(source->fileName);
    char printable[520];
    {
        const SFileName* fn = source->fileName;
        uint64_t got = 0;
        // For the log alone. A name that does not convert prints as an empty string and does not
        // stop the creation.
        if (strMgr == nullptr ||
            strMgr->Convert(fn->Kind(), fn->name, fn->nameLen, api::kStrUtf8, printable,
                            sizeof(printable) - 1, &got) != api::kOk) {
            got = 0;
        }
        printable[got] = 0;
    }
    const unsigned long long id = info->id;
    if (log != nullptr)
        log->Trace(32, 8, "CreateObject %s 0x%llx %s", isDir ? "dir" : "file", id, printable);

    // The object the target already has under this name.
    bool exists = false;
    // Filled from the linked tree or from the target directory, so that the decisions below do not
    // depend on which of the two was asked.
    uint64_t dstMod = 0, dstCrt = 0, dstSize = 0;
    uint32_t dstAttr = 0;
    VOZD::FileInfo* existing = nullptr;
    auto freeExisting = [&]() {
        if (existing != nullptr)
            mm->Free(existing);
        existing = nullptr;
    };
    if (linkedTree != nullptr) {
        NameNode* other = GetLinkedEntry(source, linkedTree);
        if (other != nullptr) {
            exists = true;
            dstMod = other->info->modTime;
            dstCrt = other->info->crtTime;
            dstSize = other->info->IsDir() ? 0 : other->info->size;
            dstAttr = other->info->attr;
        } else {
            // The old partner is gone, so its id is dropped. CreateFileInfo stores the new
            // object's id just where linkId is 0; a stale id left here would stay and later steps
            // would address the wrong object.
            source->linkId = 0;
        }
    } else {
        // Without a linked tree the target directory is asked by name. The record is kept when the
        // name is found, because CopyDirInfo reads the old attributes from it; the lambda sets the
        // pointer to null, so calling it again does no harm.
        existing = static_cast<VOZD::FileInfo*>(mm->Malloc(sizeof(VOZD::FileInfo), 1u));
        if (existing == nullptr)
            return CREATE_ERROR(api::kErrNoMemory);
        std::memset(existing, 0, sizeof(*existing));
        if (target->GetFileInfo(tn.kind, tn.name, tn.length, existing) == api::kOk) {
            exists = true;
            dstMod = existing->writeTime;
            dstCrt = existing->creationTime;
            dstSize = existing->dataSize;
            dstAttr = existing->attributes;
        } else {
            freeExisting();
        }
    }

    if (exists) {
        // Mode 2 leaves whatever exists. Mode 0 keeps a target file that is newer or larger, as
        // tested further down. The other two values replace a file as soon as it is not found
        // unchanged.
        const uint64_t mode = treeFlags2 & kOptUpdateMask;
        if (mode == 2) {
            freeExisting();
            return api::kOk;
        }
        const bool dstIsDir = (dstAttr & kAttrDirectory) != 0;
        // Two directories are merged: the existing one stays with its contents and gets the
        // source's attributes. Times are not in the mask and stay as they are. Security, extended
        // attributes and the reparse point follow just between NTFS volumes, through CopyDirInfo.
        if (isDir && dstIsDir) {
            VOZD::CDir* dir = nullptr;
            Result r = target->OpenDir(tn.kind, tn.name, tn.length, &dir);
            if (r != api::kOk || dir == nullptr) {
                freeExisting();
                return CREATE_ERROR(r != api::kOk ? r : api::kErrNotFound);
            }
            if (fsType == kFsNtfs && dstFsType == kFsNtfs)
                r = CopyDirInfo(source, dir, existing);
            if (r == api::kOk) {
                VOZD::FileInfo fi{};
                fi.attributes = GetAttributes(info->attr, fsType, dstFsType) & ~kAttrDataState;
                if ((treeFlags2 & kOptClearReadOnly) != 0)
                    fi.attributes &= ~kAttrReadOnly;
                r = dir->SetObjectInfo(&fi, VOZD::kSetAttributes);
            }
            Result c = dir->Flush(true);
            freeExisting();
            info->flags |= kObjCreated;
            if (r == api::kOk && c != api::kOk)
                r = c;
            return r != api::kOk ? CREATE_ERROR(r) : api::kOk;
        }
        const bool srcReparse = (info->attr & kAttrReparse) != 0;
        const bool dstReparse = (dstAttr & kAttrReparse) != 0;
        if (!isDir && !dstIsDir) {
            // Same time, same size and no kObjDiffers mark make a file unchanged. Between equal
            // types the creation time and the attribute bits in 0x4437 must agree too: 0x21
            // against 0x20 differs in bit 0x01, so such a file is written again. Between different
            // types those two are not compared, as the target may not hold them.
            const bool sameTimes = CmpTimes(info->modTime, dstMod, fsType, dstFsType) == 0;
            bool unchanged = sameTimes && info->size == dstSize && (info->flags & kObjDiffers) == 0;
            if (unchanged && fsType == dstFsType)
                unchanged = info->crtTime == dstCrt && ((info->attr ^ dstAttr) & 0x4437) == 0;
            if (unchanged) {
                freeExisting();
                return api::kOk;
            }
            // In mode 0 the target's file wins if it is newer, if it is larger, or if the source
            // is a reparse point and the target is not. A source of 10 bytes thus does not replace
            // one of 12, whatever its time. The kObjDiffers mark overrides all this.
            if (mode == 0 && (info->flags & kObjDiffers) == 0) {
                const bool keep = (!dstReparse && srcReparse) ||
                                  CmpTimes(dstMod, info->modTime, dstFsType, fsType) > 0 ||
                                  dstSize > info->size;
                if (keep) {
                    freeExisting();
                    return api::kOk;
                }
            }
            const bool dstCompressed = (dstAttr & kAttrCompressed) != 0;
            const bool srcCompressed = (info->attr & kAttrCompressed) != 0;
            // An update in place reuses the file and its id. It is ruled out when recreation is
            // asked for, when the source is a reparse point, and when the target file is
            // compressed unless the source is compressed as well and has the same cluster size. A
            // compressed target with 4 KiB clusters and a source with 8 KiB therefore goes the way
            // of unlink and create.
            if ((treeFlags2 & kOptRecreate) == 0 && !srcReparse &&
                (!dstCompressed || (srcCompressed && clusterSize == dstClusterSize))) {
                if (log != nullptr)
                    log->Trace(32, 8, "CreateObject Update %s 0x%llx %s", "file", id, printable);
                freeExisting();
                VOZD::CFile* file = nullptr;
                Result r = target->OpenFile(tn.kind, tn.name, tn.length, &file);
                if (r != api::kOk || file == nullptr)
                    return CREATE_ERROR(r != api::kOk ? r : api::kErrNotFound);
                r = CreateFileInfo(source, file, false, sourceFile);
                Result c = file->Flush(true);
                if (r == api::kOk && c != api::kOk)
                    r = CREATE_ERROR(c);
                info->flags |= kObjCreated;
                return r;
            }
        }
        freeExisting();
        // Replaced: the old name goes first.
        Result r = target->Unlink(tn.kind, tn.name, tn.length, nullptr);
        // Without a source device a name that cannot be removed is left as it is and the run goes
        // on; with one, the failure ends the run.
        if (r != api::kOk)
            return device == nullptr ? api::kOk : CREATE_ERROR(r);
    }
    freeExisting();

    // Another name of this object is already in the target.
    if (info->links > 1) {
        // A further name of an object already made becomes a link to it and not a second copy. The
        // sibling's linkId is the target's id of that object. Where opening by id or linking is
        // not supported, control falls through and a separate object is created; other errors are
        // returned.
        NameNode* sibling = GetHardLinkNode(source);
        const uint64_t need = isDir ? kSupDirLinks : kSupHardLinks;
        if (sibling != nullptr && sibling != source && (dstSupport & need) != 0 &&
            dstFs != nullptr) {
            VOZD::CFSObject* object = nullptr;
            Result r = dstFs->OpenByID(sibling->linkId, &object, false);
            if (r == api::kOk && object != nullptr) {
                if (log != nullptr) {
                    log->Trace(32, 8, "Create HardLink for cId 0x%llx",
                               static_cast<unsigned long long>(sibling->linkId));
                }
                r = target->Link(object, tn.kind, tn.name, tn.length);
                Result c = object->Flush(true);
                if (r == api::kOk && c != api::kOk)
                    r = c;
                if (r == api::kOk || r == api::kErrExists) {
                    // Both names now carry the same target id, so later steps that go by linkId
                    // meet the one object. A name that already existed is accepted in the same
                    // way.
                    source->linkId = sibling->linkId;
                    info->flags |= kObjCreated;
                    return api::kOk;
                }
                if (r != api::kErrNotSupported)
                    return CREATE_ERROR(r);
            } else if (r != api::kErrNotSupported) {
                return CREATE_ERROR(r != api::kOk ? r : api::kErrNotFound);
            }
        }
    }
    // Set before the creation, so objects that the target cannot hold and that return early below
    // are marked as well.
    info->flags |= kObjCreated;

    SNodeParsed parsed(source, info);
    parsed.ParseFull();
    if ((info->attr & kAttrReparse) != 0) {
        // The first link record decides.
        SRecordHeader* first = nullptr;
        // A reparse object may have both kinds of record, and the first in the list decides
        // between a symbolic link and a reparse point. A link record needs kSupSymLinks, a reparse
        // record kSupReparse; without the matching support the object is left out and kOk
        // returned.
        for (SRecordHeader* a = info->firstAttr; a != nullptr; a = a->next) {
            if (a->type == FATR_SLINK || a->type == FATR_RPOINT) {
                first = a;
                break;
            }
        }
        if (first != nullptr && first->type == FATR_SLINK) {
            if ((dstSupport & kSupSymLinks) == 0)
                return api::kOk;
            auto* link = reinterpret_cast<FAttrSLink*>(first);
            uint64_t newId = 0;
            Result r = target->CreateSymLink(tn.kind, tn.name, tn.length, link->target,
                                             link->length, &newId);
            if (r == api::kErrExists)
                return api::kOk;
            if (r == api::kOk) {
                VOZD::CFSObject* object = nullptr;
                // CreateSymLink gives back an id and no object, so the link is opened again to
                // receive its attributes, first by id and then by name. If neither works the link
                // stays without them, which is no error.
                if (newId != 0 && dstFs != nullptr)
                    dstFs->OpenByID(newId, &object, false);
                if (object == nullptr) {
                    if (isDir) {
                        VOZD::CDir* d = nullptr;
                        if (target->OpenDir(tn.kind, tn.name, tn.length, &d) == api::kOk)
                            object = d;
                    } else {
                        VOZD::CFile* f = nullptr;
                        if (target->OpenFile(tn.kind, tn.name, tn.length, &f) == api::kOk)
                            object = f;
                    }
                }
                if (object == nullptr)
                    return api::kOk;
                // infoOnly is true because the link is complete: streams or file data written to
                // this object now would go over what CreateSymLink stored.
                r = CreateFileInfo(source, object, true, nullptr);
                Result c = object->Flush(true);
                if (r == api::kOk && c != api::kOk)
                    r = c;
                return r != api::kOk ? CREATE_ERROR(r) : api::kOk;
            }
            // Control goes on to the ordinary creation below, after which CreateFileInfo calls
            // CreateSymlink to store the link in the object where the target allows it.
            if (log != nullptr)
                log->Trace(2, 0, "CreateSymLink 0x%x: an ordinary object instead", unsigned(r));
        } else if (first != nullptr && (dstSupport & kSupReparse) == 0) {
            return api::kOk;
        } else if (first == nullptr && (dstSupport & (kSupReparse | kSupSymLinks)) == 0) {
            // A link whose contents were not read: nothing to make on this target.
            return api::kOk;
        }
    }

    VOZD::CFSObject* object = nullptr;
    Result r;
    if (!isDir) {
        if ((dstSupport & kSupUnix) != 0 && parsed.ugm != nullptr) {
            // Types 0x2000 and 0x6000 are the POSIX character and block devices, and just these
            // pass a device number, 4 bytes long. This branch makes no directories, so a mode with
            // no type, a link type or a directory type is turned into a regular file with the low
            // 12 bits kept: 0x41ED becomes 0x1ED plus the regular type.
            const uint16_t type = parsed.ugm->mode & VOZD::kModeTypeMask;
            const bool special = type == 0x2000 || type == 0x6000;
            uint32_t number = parsed.ugm->device;
            uint16_t mode = parsed.ugm->mode;
            if (type == 0 || type == VOZD::kModeSymLink || type == VOZD::kModeDir)
                mode = static_cast<uint16_t>((mode & 0x0FFF) | VOZD::kModeRegular);
            r = target->Create(tn.kind, tn.name, tn.length, mode, parsed.ugm->uid, parsed.ugm->gid,
                               special ? &number : nullptr, special ? 4 : 0, &object);
        } else {
            VOZD::CFile* f = nullptr;
            r = target->CreateFile(tn.kind, tn.name, tn.length, &f);
            object = f;
        }
    } else {
        VOZD::CDir* d = nullptr;
        r = target->CreateDir(tn.kind, tn.name, tn.length, &d);
        object = d;
    }
    // With a linked tree the target directory was not asked, so a name that is already there can
    // first show up here. The object under it is left untouched.
    if (r == api::kErrExists)
        return api::kOk;
    if (r != api::kOk || object == nullptr) {
        if (r == api::kOk)
            r = api::kErrNotFound;
        if ((treeFlags2 & kOptDstLibrary) != 0 && log != nullptr) {
            log->Trace(2, 0, "ERROR 0x%x CreateObject %s 0x%llx %s", static_cast<unsigned>(r),
                       isDir ? "dir" : "file", id, printable);
        }
        return CREATE_ERROR(r);
    }
    // A file opened by the source library is passed on as the source of the data; directories get
    // none. An error from here is returned in preference to one from the flush.
    r = CreateFileInfo(source, object, false, isDir ? nullptr : sourceFile);
    Result c = object->Flush(true);
    if (r == api::kOk && c != api::kOk)
        r = CREATE_ERROR(c);
    return r;
}

// --- Object contents ------------------------------------------------------------

Result UFileTree::CreateFileInfo(NameNode* source, VOZD::CFSObject* target, bool infoOnly,
                                 VOZD::CFile* sourceFile) {
    // The order is extended attributes, link, security, streams, data and last the information
    // record. Writing the record last means that whatever the earlier writes did to times and
    // attributes is replaced by the source's values, and that a read-only attribute is not yet on
    // while the contents go in.
    if (source == nullptr || source->info == nullptr || target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    SFileInfo* info = source->info;
    // Remembers the target's id of the object. Hard links made later are attached through it, and
    // a non-zero value from a link step is kept.
    if (source->linkId == 0)
        source->linkId = target->GetObjectID();
    if (log != nullptr) {
        log->Trace(64, 10, "UFileTree::CreateFileInfo id=0x%llx cid=0x%llx",
                   static_cast<unsigned long long>(info->id),
                   static_cast<unsigned long long>(source->linkId));
    }
    info->flags |= kObjInfoWritten;
    SNodeParsed parsed(source, info);
    parsed.ParseFull();

    VOZD::FileInfo fi{};
    uint32_t mask = VOZD::kSetAttributes;
    // The bits of kAttrDataState are taken off, because the calls that write links, streams and
    // data bring those states about. Attributes 0x0A21 on the same type thus go in as 0x0021.
    fi.attributes = GetAttributes(info->attr, fsType, dstFsType) & 0xFFFF & ~kAttrDataState;
    if ((treeFlags2 & kOptClearReadOnly) != 0)
        fi.attributes &= ~kAttrReadOnly;
    // A zero time means that the source has none. Its mask bit stays off, so the time the target
    // gave the object on creation remains.
    if (info->crtTime != 0) {
        fi.creationTime = info->crtTime;
        mask |= VOZD::kSetCreationTime;
    }
    if (info->modTime != 0) {
        fi.writeTime = info->modTime;
        mask |= VOZD::kSetWriteTime;
    }
    if (info->chgTime != 0) {
        fi.changeTime = info->chgTime;
        mask |= kSetChangeTime;
    }
    const uint64_t srcSupport = supportFlags;
    // These flags have a meaning on the same file system type or between two types with forks;
    // elsewhere they are not passed on.
    if (parsed.ugm != nullptr &&
        (fsType == dstFsType || ((srcSupport & kSupForks) != 0 && (dstSupport & kSupForks) != 0))) {
        fi.attributes2 = parsed.ugm->bsdFlags;
        mask |= VOZD::kSetAttributes2;
    }
    if (parsed.ugm != nullptr && (dstSupport & kSupUnix) != 0) {
        fi.uid = parsed.ugm->uid;
        fi.gid = parsed.ugm->gid;
        fi.device = parsed.ugm->device;
        fi.mode = parsed.ugm->mode;
        mask |= kSetOwner;
    }
    Result r = api::kOk;
    if (parsed.ea != nullptr && (dstSupport & kSupEa) != 0) {
        r = CreateEA(&parsed, target);
        if (r != api::kOk)
            return r;
    }
    // Called from up to two places in one run, so it reads `fi` and `mask` by reference: changes
    // made to them after this point still count.
    auto writeInfo = [&]() {
        Result e = target->SetObjectInfo(&fi, mask);
        return e != api::kOk ? CREATE_ERROR(e) : api::kOk;
    };
    if (infoOnly)
        return writeInfo();
    if ((info->attr & kAttrReparse) != 0) {
        r = CreateSymlink(&parsed, target);
        if (r != api::kOk)
            return r;
    }
    if (parsed.secDesc != nullptr && (treeFlags2 & kOptNoSecurity) == 0 &&
        (dstSupport & kSupSecurity) != 0) {
        r = CreateSecurity(&parsed, target);
        if (r != api::kOk)
            return r;
    }
    if (parsed.stream != nullptr) {
        r = CreateStreams(&parsed, target, sourceFile);
        if (r != api::kOk)
            return r;
    }
    // This type gets the record ahead of its data; the call at the end then writes it once more
    // with the final values.
    if (dstFsType == kFsZipWriter) {
        r = writeInfo();
        if (r != api::kOk)
            return r;
    }
    // Directories and other objects that are not files have no main data, so their record is the
    // last step.
    if (!target->IsFile())
        return writeInfo();
    bool madeCompressed = false;
    r = CreateFileData(&parsed, static_cast<VOZD::CFile*>(target), sourceFile, &madeCompressed);
    if (r != api::kOk)
        return r;
    if (madeCompressed) {
        fi.attributes2 = fi.attributes | kAttrCompressed;
        mask |= VOZD::kSetAttributes2;
    }
    // Data still to come through the copy list: until it is there the file
    // must not look complete, so it keeps the earliest time the target has.
    const bool dataLater = (info->flags & kObjDataWritten) == 0 && info->size != 0 &&
                           (treeFlags2 & kOptDstLibrary) == 0 && (mask & VOZD::kSetWriteTime) != 0;
    if (dataLater) {
        fi.writeTime = EarliestTime(dstFsType);
        {
            // The entry holds the full path and not the object, because the target may be closed
            // and opened again before SetDataTimes runs. The allocation adds the length to the
            // struct's own path field, which takes the terminator. If no path of less than 1024
            // bytes is returned there is no entry, and the file keeps the earliest time.
            char path[1024];
            const uint64_t length =
                dstFs != nullptr
                    ? target->GetFullName(dstFs->GetStringManager(), path, sizeof(path))
                    : 0;
            if (length != 0 && length < sizeof(path)) {
                auto* p = static_cast<PendingTimes*>(
                    mm->Malloc(sizeof(PendingTimes) + static_cast<size_t>(length), 1u));
                if (p == nullptr)
                    return CREATE_ERROR(api::kErrNoMemory);
                p->next = pendingTimes;
                p->info = info;
                std::memcpy(p->path, path, static_cast<size_t>(length));
                p->path[length] = 0;
                pendingTimes = p;
                info->flags |= kObjTimesLater;
            }
        }
    }
    return writeInfo();
}

Result UFileTree::CopyDirInfo(NameNode* source, VOZD::CFSObject* target,
                              const VOZD::FileInfo* existing) {
    // Brings security, extended attributes and the reparse point of an existing directory up to
    // date; names, times and plain attributes are left to the callers. It serves for merged NTFS
    // directories and for the root of a synchronised target, which is not created by CreateObject.
    if (source == nullptr || source->info == nullptr || target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    if (source->linkId == 0)
        source->linkId = target->GetObjectID();
    SNodeParsed parsed(source, source->info);
    parsed.ParseFull();
    Result r = api::kOk;
    if (parsed.secDesc != nullptr && (treeFlags2 & kOptNoSecurity) == 0 &&
        (dstSupport & kSupSecurity) != 0) {
        r = CreateSecurity(&parsed, target);
        if (r != api::kOk)
            return r;
    }
    if (parsed.ea != nullptr && (dstSupport & kSupEa) != 0) {
        r = CreateEA(&parsed, target);
        if (r != api::kOk)
            return r;
    }
    // The target's old attributes tell whether a reparse point has to be removed. They come from
    // the caller's record, or from the linked tree if there is none; without either, 0 means
    // nothing to remove.
    uint32_t dstAttr = existing != nullptr ? existing->attributes : 0;
    if (existing == nullptr && linkedTree != nullptr) {
        NameNode* other = GetLinkedEntry(source, linkedTree);
        if (other != nullptr)
            dstAttr = other->info->attr;
    }
    if (parsed.rpoint != nullptr) {
        if ((dstSupport & kSupReparse) != 0) {
            r = CreateStream(target, kStreamReparse, 0, nullptr, 0, parsed.rpoint->length,
                             parsed.rpoint->data, nullptr, false, nullptr);
        }
    } else if ((dstAttr & kAttrReparse) != 0 && dstFs != nullptr) {
        if (log != nullptr)
            log->Trace(32, 8, "delete SymLink ReparsePoint");
        // The source directory is an ordinary one, so the target's reparse stream must go or the
        // directory would still lead elsewhere. The record has the object at 0 and the stream type
        // at 16, and its zero bytes stand for a stream without a name. A target that does not
        // support the call is accepted.
        uint8_t in[28] = {};
        PutObject(in, target);
        Put<uint32_t>(in + 16, kStreamReparse);
        size_t got = 0;
        r = dstFs->IoControl(VOZD::kIoDeleteStream, in, sizeof(in), nullptr, 0, &got);
        if (r == api::kErrNotSupported)
            r = api::kOk;
    }
    return r != api::kOk ? CREATE_ERROR(r) : api::kOk;
}

Result UFileTree::CreateSymlink(SNodeParsed* source, VOZD::CFSObject* target) {
    if (source == nullptr || target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    // The reparse data is preferred, since it is stored unchanged as a stream. Failing that, the
    // link's target text becomes the contents of the file. If the target supports neither, or is
    // no file, nothing is written and the result is kOk.
    if (source->rpoint != nullptr && (dstSupport & kSupReparse) != 0) {
        return CreateStream(target, kStreamReparse, 0, nullptr, 0, source->rpoint->length,
                            source->rpoint->data, nullptr, false, nullptr);
    }
    if (source->slink != nullptr && (dstSupport & kSupSymLinks) != 0 && target->IsFile()) {
        const uint32_t length = source->slink->length;
        // The buffer must be grown before the copy, as the text may be longer than what workBuf
        // holds.
        if (length > workBufSize && GrowWorkBuf(length) != api::kOk)
            return CREATE_ERROR(api::kErrNoMemory);
        std::memcpy(workBuf, source->slink->target, length);
        size_t done = 0;
        Result r = static_cast<VOZD::CFile*>(target)->Write(0, &done, workBuf, length);
        if (r != api::kOk)
            return CREATE_ERROR(r);
    }
    return api::kOk;
}

Result UFileTree::CreateSecurity(SNodeParsed* source, VOZD::CFSObject* target) {
    if (source == nullptr || source->secDesc == nullptr || target == nullptr || dstFs == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    const FAttrSecDesc* desc = source->secDesc;
    // The request is a 24-byte header followed by the descriptor: object at 0, id at 16, length at
    // 20. A descriptor of 100 bytes makes a record of 124. The addition is done in size_t so that
    // a large length does not wrap.
    const size_t length = 24 + size_t{desc->length};
    auto* in = static_cast<uint8_t*>(mm->Malloc(length, 1u));
    if (in == nullptr)
        return CREATE_ERROR(api::kErrNoMemory);
    std::memset(in, 0, 24);
    PutObject(in, target);
    Put<uint32_t>(in + 16, desc->id);
    Put<uint32_t>(in + 20, desc->length);
    std::memcpy(in + 24, desc->bytes, desc->length);
    size_t got = 0;
    Result r = dstFs->IoControl(VOZD::kIoSetSecurityDesc, in, length, nullptr, 0, &got);
    mm->Free(in);
    if (r == api::kOk)
        return api::kOk;
    // When the library writes the target, a descriptor that is refused does not end the run. The
    // root error is cleared so that this tolerated failure does not stand as the cause of a later
    // one.
    if ((treeFlags2 & kOptDstLibrary) != 0) {
        // Allowed to go on, but never silently: counted and warned of.
        ++securityFailures;
        securityWarning = 1;
        if (log != nullptr) {
            log->Trace(2, 0, "Security descriptor not written 0x%x id=0x%llx",
                       static_cast<unsigned>(r),
                       static_cast<unsigned long long>(source->info ? source->info->id : 0));
            log->ClearRootError();
        }
        return api::kOk;
    }
    return CREATE_ERROR(r);
}

Result UFileTree::CreateEA(SNodeParsed* source, VOZD::CFSObject* target) {
    if (source == nullptr || target == nullptr || source->info == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    const uint64_t srcSupport = supportFlags;
    // Goes through the whole record list, since an object can have several extended attributes;
    // parsed.ea merely tells the caller that there is at least one.
    for (SRecordHeader* a = source->info->firstAttr; a != nullptr; a = a->next) {
        if (a->type != FATR_EA)
            continue;
        auto* ea = reinterpret_cast<FAttrEa*>(a);
        const uint32_t nameLength = ea->nameLength;
        // The name, its terminator, the value and 22 further bytes must fit in the record. With a
        // name of 5 and a value of 10 bytes that is 5 + 1 + 10 + 22 = 38. The sum is taken in 64
        // bits, so large lengths cannot wrap round and pass.
        if (uint64_t{nameLength} + 1 + ea->valueLength + 22 > a->size)
            continue;  // a record that does not hold what it claims
        // The resource fork is written as a fork by CreateStreams, not as an attribute.
        if (nameLength == 22 && std::memcmp(ea->name, "com.apple.ResourceFork", 22) == 0)
            continue;
        // On Apple file systems this attribute marks a file as compressed, with the contents in
        // the attribute or in the resource fork. On a target without forks it would describe data
        // that is not there.
        if (nameLength == 17 && std::memcmp(ea->name, "com.apple.decmpfs", 17) == 0 &&
            (srcSupport & kSupForks) != 0 && (dstSupport & kSupForks) == 0) {
            continue;
        }
        if (ea->valueLength > workBufSize)
            continue;
        // The value starts one byte after the name, behind its terminator.
        const auto* value = reinterpret_cast<const uint8_t*>(ea->name) + nameLength + 1;
        std::memcpy(workBuf, value, ea->valueLength);
        Result r = target->SetEa(ea->name, nameLength, workBuf, ea->valueLength, 0);
        // An attribute the target has no room for, or does not support, is passed over and the
        // next one is tried; any other error ends the object.
        if (r != api::kOk && r != api::kErrNoRoom && r != api::kErrNotSupported)
            return CREATE_ERROR(r);
    }
    return api::kOk;
}

Result UFileTree::CreateStreams(SNodeParsed* source, VOZD::CFSObject* target,
                                VOZD::CFile* sourceFile) {
    if (source == nullptr || target == nullptr || source->info == nullptr || dstFs == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    const uint64_t srcSupport = supportFlags;
    // Two models share this method. Between file systems with forks a single record, the resource
    // fork, is copied to the fork of the target file. Otherwise the records are named streams and
    // go through CreateStream one by one, if the target supports streams.
    if ((srcSupport & kSupForks) != 0 && (dstSupport & kSupForks) != 0) {
        // The stream record is the resource fork.
        auto* rec = source->stream != nullptr && source->stream->type == FATR_STM_EXT
                        ? reinterpret_cast<FAttrStmExt*>(source->stream)
                        : nullptr;
        if (rec == nullptr || !target->IsFile())
            return api::kOk;
        const uint64_t forkSize = rec->size;
        const bool throughLibrary = sourceFile != nullptr &&
                                    (treeFlags2 & (kOptSrcLibrary | kOptDstLibrary)) != 0 &&
                                    fs != nullptr;
        uint8_t in[16] = {};
        PutObject(in, target);
        VOZD::CFSObject* dstFork = nullptr;
        size_t got = 0;
        Result r =
            dstFs->IoControl(VOZD::kIoOpenFork, in, sizeof(in), &dstFork, sizeof(dstFork), &got);
        if (r == api::kErrNotSupported || dstFork == nullptr)
            return api::kOk;
        if (r != api::kOk)
            return CREATE_ERROR(r);
        auto* fork = dstFork->IsFile() ? static_cast<VOZD::CFile*>(dstFork) : nullptr;
        if (fork == nullptr) {
            dstFork->Flush(true);
            return api::kOk;
        }
        // The size is set before any data, so the fork already has its full length for the copy
        // list where no data is written here.
        r = fork->SetSize(forkSize, nullptr, nullptr);
        if (r != api::kOk) {
            fork->Flush(true);
            return CREATE_ERROR(r);
        }
        if (throughLibrary) {
            // The buffer size is the fork rounded up to a MiB, but 2 MiB where that would give 3
            // or more: a fork of 1.5 MiB asks for 2 MiB, one of 5 MiB also for 2 MiB and is copied
            // in several turns. An existing larger buffer is used as it is.
            uint64_t want = (forkSize + kMiB - 1) & ~uint64_t{kMiB - 1};
            if (want >= 3 * kMiB)
                want = 2 * kMiB;
            if (want > workBufSize && GrowWorkBuf(static_cast<uint32_t>(want)) != api::kOk) {
                fork->Flush(true);
                return CREATE_ERROR(api::kErrNoMemory);
            }
            uint8_t sin[16] = {};
            PutObject(sin, sourceFile);
            VOZD::CFSObject* srcFork = nullptr;
            if (fs->IoControl(VOZD::kIoOpenFork, sin, sizeof(sin), &srcFork, sizeof(srcFork),
                              &got) == api::kOk &&
                srcFork != nullptr) {
                if (srcFork->IsFile()) {
                    auto* from = static_cast<VOZD::CFile*>(srcFork);
                    for (uint64_t at = 0; at < forkSize;) {
                        const size_t n =
                            static_cast<size_t>(std::min<uint64_t>(forkSize - at, workBufSize));
                        size_t done = 0;
                        if (from->Read(at, &done, workBuf, n) != api::kOk || done == 0)
                            break;
                        size_t written = 0;
                        if (fork->Write(at, &written, workBuf, done) != api::kOk)
                            break;
                        at += done;
                    }
                }
                srcFork->Flush(true);
            }
        } else {
            // Small fork data kept in the tree goes now; larger forks come
            // through the copy list.
            SClusterMap* map = GetAttrClusterMap(&rec->hdr);
            // Contents kept by the scan lie directly behind the cluster map, which is a 4-byte
            // count and 8 bytes for a run: with 2 runs they start at offset 20. The room behind
            // the map is checked first, so a record without kept contents is not read past its
            // end.
            const uint8_t* data = nullptr;
            if (map != nullptr && forkSize != 0 && forkSize <= smallDataLimit &&
                RoomBehindMap(&rec->hdr) >= forkSize) {
                data = reinterpret_cast<const uint8_t*>(map) + 4 + 8 * uint64_t{map->count};
            }
            if (data != nullptr) {
                size_t done = 0;
                r = fork->Write(0, &done, data, static_cast<size_t>(forkSize));
                if (r != api::kOk) {
                    fork->Flush(true);
                    return CREATE_ERROR(r);
                }
            }
        }
        fork->Flush(true);
        return api::kOk;
    }
    if ((dstSupport & kSupStreams) == 0)
        return api::kOk;
    // Either option means that no copy list will fill the streams, or that it must not, so
    // CreateStream has to read the contents itself.
    const bool readFromSource = (treeFlags2 & (kOptDstLibrary | kOptNoInlineData)) != 0;
    for (SRecordHeader* a = source->stream; a != nullptr; a = a->next) {
        Result r = api::kOk;
        if (a->type == FATR_STM_RES) {
            auto* s = reinterpret_cast<FAttrStmRes*>(a);
            // nameLen counts the terminator, so a name "abc" has nameLen 4, 3 units and 6 name
            // bytes. An unnamed stream may have 0 there, which must not be lowered further.
            const uint32_t units = s->nameLen != 0 ? s->nameLen - 1u : 0u;
            // Fixed part, name with terminator, then the data: with nameLen 4 and 10 bytes of
            // data, 28 + 8 + 10 = 46. A record smaller than that does not hold what it claims and
            // is passed over.
            const uint64_t bytes = 28 + 2 * uint64_t{s->nameLen} + s->length;
            if (bytes > a->size)
                continue;
            const uint8_t* data = reinterpret_cast<const uint8_t*>(s->name) + 2 * s->nameLen;
            r = CreateStream(target, s->streamType, static_cast<uint16_t>(2 * units), s->name,
                             s->streamFlags, s->length, s->length != 0 ? data : nullptr, nullptr,
                             false, nullptr);
        } else if (a->type == FATR_STM_EXT) {
            auto* s = reinterpret_cast<FAttrStmExt*>(a);
            const uint32_t units = s->nameLen != 0 ? s->nameLen - 1u : 0u;
            if (32 + 2 * uint64_t{s->nameLen} > a->size)
                continue;
            SClusterMap* map = GetAttrClusterMap(a);
            // Three sources are possible for a stream with clusters: contents kept behind the map,
            // the runs read from the source device, or, when there are no runs, the open source
            // file.
            const bool withRuns =
                map != nullptr && Get<uint32_t>(reinterpret_cast<uint8_t*>(map)) != 0;
            const uint8_t* kept = nullptr;
            // The room alone does not prove that contents were kept; the scan must also have run
            // with kScanKeepSmallData.
            if (withRuns && s->size != 0 && s->size <= smallDataLimit &&
                RoomBehindMap(a) >= s->size && (treeFlags & kScanKeepSmallData) != 0) {
                kept = reinterpret_cast<const uint8_t*>(map) + 4 +
                       8 * uint64_t{Get<uint32_t>(reinterpret_cast<uint8_t*>(map))};
            }
            if (kept != nullptr) {
                r = CreateStream(target, s->streamType, static_cast<uint16_t>(2 * units), s->name,
                                 s->streamFlags, s->size, kept, nullptr, false, nullptr);
            } else if (withRuns) {
                // No source object is passed, which makes CreateStream read by the runs instead of
                // through the library.
                r = CreateStream(target, s->streamType, static_cast<uint16_t>(2 * units), s->name,
                                 s->streamFlags, s->size, nullptr, a, readFromSource, nullptr);
            } else {
                r = CreateStream(target, s->streamType, static_cast<uint16_t>(2 * units), s->name,
                                 s->streamFlags, s->size, nullptr, a, readFromSource, sourceFile);
            }
        } else {
            continue;
        }
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

Result UFileTree::CreateStream(VOZD::CFSObject* target, uint32_t type, uint16_t nameBytes,
                               const uint16_t* name, uint16_t flags, uint64_t size,
                               const void* data, SRecordHeader* runs, bool readFromSource,
                               VOZD::CFSObject* sourceObject) {
    // Creates the stream and then fills it in one of three ways: from `data` at once, by leaving
    // it sized for the copy list, or by reading the contents from the source into workBuf. With
    // `data` null and neither runs nor a source object the stream is just given its size.
    if (target == nullptr || dstFs == nullptr || (nameBytes != 0 && name == nullptr))
        return CREATE_ERROR(api::kErrInvalid);
    // Room for any of the headers below with the name.
    uint8_t head[64 + 1024];
    // The limit matches the buffers here: 1024 bytes of name plus at most 44 bytes of header fit
    // in `head`, and the read request further down has room for 36 + 1024.
    if (nameBytes > 1024)
        return CREATE_ERROR(api::kErrNameTooLong);
    size_t got = 0;
    std::memset(head, 0, sizeof(head));
    PutObject(head, target);
    // Layout of the create request: type at 16, name length in bytes at 20, flags at 24 and the
    // name from 28. The other stream requests place the same fields differently.
    Put<uint32_t>(head + 16, type);
    Put<uint16_t>(head + 20, nameBytes);
    Put<uint16_t>(head + 24, flags);
    if (nameBytes != 0)
        std::memcpy(head + 28, name, nameBytes);
    Result r =
        dstFs->IoControl(VOZD::kIoCreateStream, head, 28 + size_t{nameBytes}, nullptr, 0, &got);
    // A target that cannot make this stream loses it without an error, here and at the size
    // request below.
    if (r == api::kErrNotSupported)
        return api::kOk;
    if (r != api::kOk)
        return CREATE_ERROR(r);
    // The data starts at a multiple of 8 behind the name: 6 bytes of name give 36 + 6 = 42,
    // rounded up to 48, and no name gives 40. The offset is stored in the record at 30, so the
    // receiver need not repeat the rounding.
    const uint32_t headerLength = (36 + nameBytes + 7) & ~7u;
    // The write-stream record: the header, then the data.
    auto writeData = [&](const void* bytes, uint64_t length) -> Result {
        // Builds one record with the stream's whole contents, written from offset 0. Null `bytes`
        // with a length gives zeros.
        const size_t total = headerLength + static_cast<size_t>(length);
        auto* in = static_cast<uint8_t*>(mm->Malloc(total, 1u));
        if (in == nullptr)
            return CREATE_ERROR(api::kErrNoMemory);
        std::memset(in, 0, headerLength);
        PutObject(in, target);
        Put<uint64_t>(in + 16, 0);
        Put<uint32_t>(in + 24, type);
        Put<uint16_t>(in + 28, nameBytes);
        Put<uint16_t>(in + 30, static_cast<uint16_t>(headerLength));
        if (nameBytes != 0)
            std::memcpy(in + 36, name, nameBytes);
        if (length != 0) {
            if (bytes != nullptr)
                std::memcpy(in + headerLength, bytes, static_cast<size_t>(length));
            else
                std::memset(in + headerLength, 0, static_cast<size_t>(length));
        }
        uint64_t written = 0;
        size_t n = 0;
        Result e = dstFs->IoControl(VOZD::kIoWriteStream, in, total, &written, sizeof(written), &n);
        mm->Free(in);
        return e != api::kOk ? CREATE_ERROR(e) : api::kOk;
    };
    if (data != nullptr)
        return writeData(data, size);
    std::memset(head, 0, sizeof(head));
    PutObject(head, target);
    Put<uint64_t>(head + 16, size);
    Put<uint64_t>(head + 24, size);
    Put<uint32_t>(head + 32, type);
    Put<uint16_t>(head + 36, nameBytes);
    if (nameBytes != 0)
        std::memcpy(head + 44, name, nameBytes);
    r = dstFs->IoControl(VOZD::kIoSetStreamSize, head, 44 + size_t{nameBytes}, nullptr, 0, &got);
    if (r == api::kErrNotSupported)
        return api::kOk;
    if (r != api::kOk)
        return CREATE_ERROR(r);
    if (runs == nullptr && sourceObject == nullptr)
        return api::kOk;
    if (!readFromSource) {
        // Larger streams are left to the copy list without looking. A smaller one may have been
        // stored by the target inside its own record, where it has no clusters for the list to
        // fill, so that has to be found out.
        if (size > 4095)
            return api::kOk;  // left to the copy list
        uint8_t in[16] = {};
        PutObject(in, target);
        r = dstFs->IoControl(VOZD::kIoGetStreams, in, sizeof(in), workBuf, workBufSize, &got);
        // A second try with a buffer of the size asked for. The upper bound keeps a wrong size
        // from asking for 256 MiB or more.
        if (r == api::kErrMoreData && got > workBufSize && got < 0x10000000) {
            if (GrowWorkBuf(static_cast<uint32_t>(got)) != api::kOk)
                return CREATE_ERROR(api::kErrNoMemory);
            r = dstFs->IoControl(VOZD::kIoGetStreams, in, sizeof(in), workBuf, workBufSize, &got);
        }
        if (r != api::kOk)
            return CREATE_ERROR(r);
        // A stream was created a moment ago, so an empty answer contradicts that and is an error.
        if (got == 0)
            return CREATE_ERROR(api::kErrInconsistent);
        if (got < 48)
            return api::kOk;
        bool inRecord = false;
        // Entries have a 48-byte header: distance to the next at 0, name length at 4, type at 8,
        // and the name behind the header. The test of header plus name against `got` has to come
        // before the name is compared. A distance of 0 marks the last entry and would otherwise
        // loop for ever.
        for (size_t at = 0; at + 48 <= got;) {
            const uint8_t* e = workBuf + at;
            const uint32_t next = Get<uint32_t>(e);
            const uint32_t entryName = Get<uint32_t>(e + 4);
            if (at + 48 + entryName > got)
                break;
            if (Get<uint32_t>(e + 8) == type && entryName == nameBytes &&
                std::memcmp(e + 48, name, nameBytes) == 0) {
                // A zero in this field means that the stream takes no clusters, so its contents
                // must be written here and now.
                inRecord = Get<uint64_t>(e + 40) == 0;
                break;
            }
            if (next == 0)
                break;
            at += next;
        }
        if (!inRecord)
            return api::kOk;  // its clusters are filled by the copy list
    }
    // The contents go through memory in one piece, hence the bound of 256 MiB.
    if (size > 0x10000000)
        return CREATE_ERROR(api::kErrNotSupported);
    // Reads by runs deliver whole clusters, so the buffer must hold the rounded size: 5000 bytes
    // with 4 KiB clusters need 8192. A source without a cluster size takes the size itself.
    const uint64_t rounded =
        clusterSize != 0 ? (size + clusterSize - 1) / clusterSize * clusterSize : size;
    if (readFromSource && rounded > workBufSize &&
        GrowWorkBuf(static_cast<uint32_t>(rounded)) != api::kOk) {
        return CREATE_ERROR(api::kErrNoMemory);
    }
    if (size > workBufSize)
        return CREATE_ERROR(api::kErrNoMemory);
    // Clearing first makes holes and anything that is not read appear as zeros and not as
    // left-over data of an earlier object.
    std::memset(workBuf, 0, static_cast<size_t>(size));
    if (sourceObject != nullptr && fs != nullptr) {
        uint8_t req[36 + 1024] = {};
        // The read request differs from the write request in its head but has the type, name
        // length and name offset in the same places, 24, 28 and 30.
        PutObject(req, sourceObject);
        Put<uint32_t>(req + 24, type);
        Put<uint16_t>(req + 28, nameBytes);
        Put<uint16_t>(req + 30, static_cast<uint16_t>(36 + nameBytes));
        if (nameBytes != 0)
            std::memcpy(req + 36, name, nameBytes);
        size_t done = 0;
        r = fs->IoControl(VOZD::kIoReadStream, req, 36 + size_t{nameBytes}, workBuf,
                          static_cast<size_t>(size), &done);
        if (r != api::kOk)
            return CREATE_ERROR(r);
    } else if (runs != nullptr && device != nullptr && size != 0) {
        // From the source device by the record's runs.
        SClusterMap* map = GetAttrClusterMap(runs);
        if (map != nullptr) {
            const uint32_t count = Get<uint32_t>(reinterpret_cast<uint8_t*>(map));
            uint64_t at = 0;
            // `at` is the position in the stream. With 5000 bytes, 4 KiB clusters and two runs of
            // one cluster, the first turn covers 4096 bytes and the second the remaining 904. A
            // run with kNoCluster is a hole: nothing is read and the position moves on over the
            // zeros.
            for (uint32_t i = 0; i < count && at < size; ++i) {
                const uint8_t* run = reinterpret_cast<uint8_t*>(map) + 4 + 8 * uint64_t{i};
                const uint32_t lcn = Get<uint32_t>(run);
                const uint32_t length = Get<uint32_t>(run + 4);
                const uint64_t bytes =
                    std::min<uint64_t>(uint64_t{length} * clusterSize, size - at);
                if (lcn != kNoCluster) {
                    std::memset(workBuf + at, 0, static_cast<size_t>(bytes));
                    // ReadClusters fills whole clusters, so the full run is compared with the room
                    // left, not the count trimmed to the stream's size.
                    if (clusterSize * length > workBufSize - at)
                        break;
                    r = ReadClusters(lcn, workBuf + at, length);
                    if (r != api::kOk)
                        return CREATE_ERROR(r);
                }
                at += bytes;
            }
        }
    }
    return writeData(workBuf, size);
}

// --- Times after the data --------------------------------------------------------

Result UFileTree::SetDataTimes(api::IDeviceRWBlock* target) {
    // Opens the target again as a tree of its own, applies the times through its library and
    // closes it. The device must not have another library open on it that still holds unwritten
    // changes. Without pending entries it is not opened at all.
    if (pendingTimes == nullptr)
        return api::kOk;
    if (target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    UFileTree* t = api::MemNew<UFileTree>(mm, mm, iface, log, false);
    if (t == nullptr)
        return CREATE_ERROR(api::kErrNoMemory);
    Result r = t->IsValid() ? t->Init(target, nullptr, false) : api::kErrNoMemory;
    if (r == api::kOk)
        r = t->OpenVozd(nullptr, false);
    if (r == api::kOk)
        r = SetDataTimes(t->fs);
    // Closed even if opening or setting failed, before the tree is destroyed. An error from the
    // closing is returned just when nothing failed earlier.
    Result c = t->CloseVozd(true);
    t->Destroy();
    if (r == api::kOk && c != api::kOk)
        r = c;
    return r != api::kOk ? CREATE_ERROR(r) : api::kOk;
}

Result UFileTree::SetDataTimes(VOZD::CFileSystem* target) {
    // Replaces the earliest time, which CreateFileInfo gave to files without data, by the real
    // one. A file that fails is logged and the others are still done; the first error is returned
    // at the end.
    if (pendingTimes == nullptr)
        return api::kOk;
    if (target == nullptr || target->GetRoot() == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    Result first = api::kOk;
    for (PendingTimes* p = pendingTimes; p != nullptr; p = p->next) {
        SFileInfo* info = p->info;
        // Only files whose data is now in: the flag of a cut copy stays.
        VOZD::CDir* dir = target->GetRoot();
        // The directories opened on the way, so that they can be given back in reverse order. A
        // path of more than 256 directories ends with kErrNameTooLong.
        VOZD::CDir* opened[256];
        uint32_t depth = 0;
        const char* s = p->path;
        Result r = api::kOk;
        while (*s == '/')
            ++s;
        for (;;) {
            // Each slash ends one directory. For "/a/b/f.txt" the loop opens "a" and "b", and `s`
            // is left at "f.txt", which is set through the last directory.
            const char* slash = std::strchr(s, '/');
            if (slash == nullptr)
                break;
            VOZD::CDir* sub = nullptr;
            if (depth == 256) {
                r = api::kErrNameTooLong;
                break;
            }
            r = dir->OpenDir(api::kStrUtf8, s, static_cast<uint32_t>(slash - s), &sub);
            if (r != api::kOk || sub == nullptr) {
                if (r == api::kOk)
                    r = api::kErrNotFound;
                break;
            }
            opened[depth++] = sub;
            dir = sub;
            s = slash + 1;
        }
        if (r == api::kOk) {
            VOZD::FileInfo fi{};
            uint32_t mask = VOZD::kSetWriteTime;
            // Never zero here: an entry is queued only if the write time is in the mask, and that
            // requires a modification time.
            fi.writeTime = info->modTime;
            if (info->crtTime != 0) {
                fi.creationTime = info->crtTime;
                mask |= VOZD::kSetCreationTime;
            }
            r = dir->SetFileInfo(api::kStrUtf8, s, static_cast<uint32_t>(std::strlen(s)), &fi,
                                 mask);
        }
        while (depth > 0)
            opened[--depth]->Flush(true);
        if (r != api::kOk) {
            if (log != nullptr)
                log->Trace(2, 0, "ERROR 0x%x SetDataTimes %s", unsigned(r), p->path);
            if (first == api::kOk)
                first = r;
        }
    }
    // Also after failures, so that the times that could be set are stored.
    target->Flush(true);
    if (first != api::kOk)
        return CREATE_ERROR(first);
    // Reached just when every entry succeeded. After an error the list stays and the call can be
    // repeated.
    ClearPendingTimes();
    return api::kOk;
}

// --- Target tree and synchronisation -----------------------------------------------

namespace {

// Walks the path's components from the root as directories.
Result FindStartDir(UFileTree* tree, const uint16_t* path, bool caseSensitive, NameNode** out) {
    // A null or empty path gives the root. On an error `*out` is not written, so the caller's
    // start value remains; a component that is missing or no directory gives kErrBadValue.
    NameNode* node = &tree->rootNode;
    uint16_t part[kKeyUnits];
    const uint16_t* s = path;
    while (s != nullptr && *s != 0) {
        while (*s == '/')
            ++s;
        if (*s == 0)
            break;
        uint32_t n = 0;
        while (s[n] != 0 && s[n] != '/')
            ++n;
        // One unit of `part` is needed for the terminator, hence >= and not >.
        if (n >= kKeyUnits)
            return api::kErrNameTooLong;
        std::memcpy(part, s, 2 * size_t{n});
        part[n] = 0;
        NameNode* next = tree->FindNameNode(node, api::kStrUtf16, part, caseSensitive, true, false);
        if (next == nullptr || next->info == nullptr || !next->info->IsDir())
            return api::kErrBadValue;
        node = next;
        s += n;
    }
    *out = node;
    return api::kOk;
}

}  // namespace

// Normalises a caller's path into `out` (UTF-16, 32 K units); a path that
// names what is to be made keeps its case.
static Result NormalisePath(UFileTree* tree, uint8_t kind, const void* path, uint16_t* out,
                            uint32_t outUnits, bool keepCase = false) {
    // The length is counted in the units of the string's kind, and for UTF-16 without the string
    // manager. Both callers pass a buffer of 0x10000 bytes, which is 0x8000 units.
    uint32_t length = 0;
    if (kind == api::kStrUtf16) {
        length = Units16(static_cast<const uint16_t*>(path));
    } else {
        length = static_cast<uint32_t>(tree->strMgr != nullptr
                                           ? tree->strMgr->strlen(kind, path)
                                           : std::strlen(static_cast<const char*>(path)));
    }
    uint32_t outLength = 0, maskFlags = 0;
    Result r = tree->FixPath(kind, length, path, keepCase, out, outUnits, &outLength, &maskFlags);
    if (r != api::kOk)
        return r;
    if (outLength < outUnits)
        out[outLength] = 0;
    return api::kOk;
}

Result UFileTree::CanBeConverted(uint64_t targetType, bool wholeVolume) {
    // Looks for files that the target type cannot take, before anything is created, and leaves the
    // target untouched if it refuses. Copying some files to the same type needs no such check; a
    // whole volume is still checked for encrypted files.
    if (targetType == fsType && !wholeVolume)
        return api::kOk;
    uint32_t large = 0, encrypted = 0;
    uint64_t last = ~uint64_t{0};
    bool any = false;
    for (api::rb_node* n = api::rb_node::first(idRoot); n != nullptr; n = n->next()) {
        NameNode* node = NameNode::FromId(n);
        SFileInfo* info = node->info;
        if (info == nullptr || info->IsDir())
            continue;
        // The id tree has a node for a name, and names of one object lie next to each other
        // because their ids are equal. Comparing with the last id counts a file with three hard
        // links once. `any` is needed because the start value of `last` could itself be an id.
        if (any && info->id == last)
            continue;
        // One of its names must be in the copy.
        bool included = false;
        // Looks ahead over the names of this object: one selected and not excluded name is enough
        // for the file to be part of the copy.
        for (api::rb_node* m = n; m != nullptr; m = m->next()) {
            NameNode* v = NameNode::FromId(m);
            if (v->info == nullptr || v->info->id != info->id)
                break;
            const SFileName* fn = v->fileName;
            if (fn != nullptr && (fn->nameFlags & kNameExcluded) == 0 &&
                (fn->nameFlags & kNameSelected) != 0) {
                included = true;
                break;
            }
        }
        any = true;
        last = info->id;
        if (!included)
            continue;
        // True from 4294967296 bytes on. A file of 4294967295 bytes, the largest FAT can hold,
        // still passes.
        if ((info->size >> 32) != 0)
            ++large;
        if ((info->attr & kAttrEncrypted) != 0)
            ++encrypted;
    }
    if (IsFat(targetType) && large != 0) {
        if (log != nullptr)
            log->Trace(2, 0, "ERROR %d files >4G", static_cast<int>(large));
        return ReportError(log, api::kErrIncompatible, kConvUnit, __LINE__);
    }
    // Encrypted files matter for an NTFS source. Without a message sink there is nobody to ask, so
    // the log gets a warning and the copy goes on.
    if (encrypted == 0 || fsType != kFsNtfs)
        return api::kOk;
    if (msg == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "WARNING %d files encrypted", static_cast<int>(encrypted));
        return api::kOk;
    }
    const int32_t answer =
        wholeVolume ? msg->MessageBox(4,
                                      "NTFS volume contains %d encrypted file(s).\nPlease restore "
                                      "entire volume to avoid data loss.\nDo you want to break "
                                      "operation?",
                                      static_cast<int>(encrypted))
                    : msg->MessageBox(4,
                                      "NTFS volume contains %d encrypted file(s).\nPlease decrypt "
                                      "files first, otherwise content of these files will be "
                                      "corrupted.\nDo you want to break operation?",
                                      static_cast<int>(encrypted));
    // The question is whether to break off, so the affirmative answer, 6, cancels the run and any
    // other continues it.
    if (answer != 6)
        return api::kOk;
    if (log != nullptr)
        log->Trace(2, 0, "ERROR %d files encrypted", static_cast<int>(encrypted));
    return ReportError(log, api::kErrCancelled, kConvUnit, __LINE__);
}

namespace {

// Leaves its result in selectedCount, which is also the progress maximum. MarkIncludeList calls it
// for the whole tree, so callers count again from their start directory afterwards.
uint32_t CountSelected(UFileTree* tree, NameNode* start) {
    tree->selectedCount = 0;
    tree->MarkSubdir(start, UFileTree::kMarkCountSelected, true);
    return tree->selectedCount;
}

// Selects the caller's include list (or everything); an entry that
// selects nothing goes to the caller's mask callback.
Result MarkIncludeList(UFileTree* tree, uint8_t kind, const void* list) {
    tree->ClearMaskList(&tree->pathList);
    if (list != nullptr && !IsMultistringEmpty(kind, list)) {
        Result r = tree->AddPathList(kind, list, false, &tree->pathList);
        if (r != api::kOk)
            return r;
    }
    // With no entries everything is selected. With entries the whole tree is unselected first, so
    // that the selection is exactly what the masks mark.
    if (tree->pathList.Empty())
        return tree->MarkSubdir(&tree->rootNode, UFileTree::kMarkSelect, true);
    Result r = tree->MarkSubdir(&tree->rootNode, UFileTree::kMarkUnselect, true);
    if (r != api::kOk)
        return r;
    for (FileMask* m = tree->pathList.first; m != nullptr; m = m->next) {
        // Counting before and after shows whether the mask added anything; the result of MarkPath
        // does not, and kErrNotFound is therefore let through. An entry that lies wholly within an
        // earlier one adds nothing either and is treated as missing.
        const uint32_t before = CountSelected(tree, &tree->rootNode);
        r = tree->MarkPath(m, false, &UFileTree::s_MarkFile);
        if (r != api::kOk && r != api::kErrNotFound)
            return r;
        if (CountSelected(tree, &tree->rootNode) != before)
            continue;
        if (tree->log != nullptr && tree->strMgr != nullptr) {
            char utf8[1024];
            uint64_t done = 0;
            if (tree->strMgr->Convert(api::kStrUtf16, m->path, m->length, api::kStrUtf8, utf8,
                                      sizeof(utf8) - 1, &done) != api::kOk) {
                done = 0;
            }
            utf8[done] = 0;
            tree->log->Trace(128, 12, "Missing mask '%s'", utf8);
        }
        IteStatus* st = tree->iteStatus;
        if (st != nullptr && st->maskCallback != nullptr) {
            uint32_t answer = 0;
            // An error from the callback is returned as it is, the answer 1 ends the run with
            // kErrNotFound, and other answers go on with the next mask.
            r = st->maskCallback(st->userData, m->path, &answer, st);
            if (r != api::kOk)
                return r;
            if (answer == 1)
                return api::kErrNotFound;
        }
    }
    return api::kOk;
}

void MarkPagingFiles(UFileTree* tree) {
    static const char* const kNames[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};
    for (const char* name : kNames) {
        // The files are still created with name and size, but marked as if their data were
        // written, so their contents are not awaited and they get their own modification time at
        // once.
        NameNode* n = tree->FindNameNode(&tree->rootNode, api::kStrUtf8, name, false, false, true);
        if (n != nullptr && n->info != nullptr)
            n->info->flags |= kObjDataWritten;
    }
}

void ClearLinks(UFileTree* tree) {
    // Ids of an earlier target mean nothing in a new one. Since CreateFileInfo fills linkId just
    // where it is 0, one left over would be taken for an object of the new target.
    for (api::rb_node* n = api::rb_node::first(tree->idRoot); n != nullptr; n = n->next())
        NameNode::FromId(n)->linkId = 0;
    tree->rootNode.linkId = 0;
}

}  // namespace

Result UFileTree::CreateFileTreeInt(uint8_t nameKind, const void* sourcePath,
                                    const void* targetPath, const void* includeList) {
    // The common part of both CreateFileTree overloads. They must have set dstTree with an open
    // file system. The order is fixed: start directory, selection, check for what cannot be
    // converted, count, paging files, creation, flush.
    if (dstTree == nullptr || dstTree->fs == nullptr || dstTree->fs->GetRoot() == nullptr)
        return CREATE_ERROR(api::kErrNotMounted);
    // Copied from the target tree because the creation methods test these fields for each object
    // and do not look at dstTree.
    dstFs = dstTree->fs;
    dstFsType = dstTree->fsType;
    dstSupport = dstTree->supportFlags;
    dstClusterSize = dstTree->clusterSize;
    ClearLinks(this);
    securityFailures = 0;
    if (log != nullptr)
        log->Trace(8, 4, "UFileTree::CreateFileTree 0x%lx", static_cast<unsigned long>(treeFlags2));
    // One buffer of 0x8000 units for both paths: the source path has been handed to SetCurPath by
    // the time the target path is written over it.
    auto* fixed = static_cast<uint16_t*>(mm->Malloc(0x10000, 1u));
    if (fixed == nullptr)
        return CREATE_ERROR(api::kErrNoMemory);
    NameNode* start = &rootNode;
    Result r = SetCurPath(1, "/");
    if (r == api::kOk && sourcePath != nullptr && !IsMultistringEmpty(nameKind, sourcePath)) {
        r = NormalisePath(this, nameKind, sourcePath, fixed, 0x8000);
        if (r == api::kOk)
            r = FindStartDir(this, fixed, false, &start);
        if (r == api::kOk) {
            r = SetCurPath(api::kStrUtf16, fixed);
            // CreateSubdirLevel appends child names to this path, so it has to end in a slash,
            // which the empty name adds.
            const uint32_t n = CurPathLength();
            if (r == api::kOk && (n == 0 || pathBuf[n - 1] != '/'))
                r = AddCurName(1, "", true);
        }
    }
    if (r == api::kOk)
        r = MarkIncludeList(this, nameKind, includeList);
    if (r == api::kOk)
        r = CanBeConverted(dstFsType, (treeFlags2 & kOptDstLibrary) != 0);
    if (r == api::kOk) {
        // Counted from the start directory once more, since the selection step left the count of
        // the whole tree.
        CountSelected(this, start);
        MarkPagingFiles(this);
        if (targetPath != nullptr && !IsMultistringEmpty(nameKind, targetPath)) {
            // The case is kept, because components of this path may be created under the very name
            // given.
            r = NormalisePath(this, nameKind, targetPath, fixed, 0x8000, true);
            if (r == api::kOk)
                r = CreateDstPath(start, dstFs->GetRoot(), fixed);
        } else {
            r = CreateTree(start, dstFs->GetRoot());
        }
        Result f = dstFs->Flush(true);
        if (r == api::kOk && f != api::kOk)
            r = f;
    }
    mm->Free(fixed);
    return r != api::kOk ? CREATE_ERROR(r) : api::kOk;
}

namespace {

UFileTree* NewTargetTree(UFileTree* source) {
    // Null stands for both no memory and a tree that did not come up; callers report kErrNoMemory
    // in either case.
    auto* t = api::MemNew<UFileTree>(source->mm, source->mm, source->iface, source->log, false);
    if (t != nullptr && !t->IsValid()) {
        t->Destroy();
        return nullptr;
    }
    return t;
}

}  // namespace

Result UFileTree::CreateFileTree(api::IDeviceRWBlock* target, uint64_t options, uint8_t nameKind,
                                 const void* sourcePath, const void* targetPath,
                                 const void* includeList) {
    if (target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    // Just a tree made here is destroyed. A dstTree that was set from elsewhere belongs to its
    // owner.
    if (dstTree != nullptr && dstTree == createdDstTree)
        dstTree->Destroy();
    dstTree = createdDstTree = NewTargetTree(this);
    if (dstTree == nullptr)
        return CREATE_ERROR(api::kErrNoMemory);
    Result r = dstTree->Init(target, nullptr, false);
    if (r == api::kOk)
        r = dstTree->OpenVozd(nullptr, false);
    if (r != api::kOk)
        return CREATE_ERROR(r);
    directReadDevice = ioDevice;
    dstDevice = target;
    treeFlags2 |= options;
    if (device == nullptr) {
        // Adds kOptSrcLibrary and the lower bit of kOptRecreate. Without a source device there are
        // no clusters to copy, so files are read through the library while they are created, and
        // existing files are replaced instead of updated. The 1 MiB buffer is for this reading.
        treeFlags2 |= 0x9000000;
        if (GrowWorkBuf(kMiB) != api::kOk) {
            dstTree->CloseVozd(true);
            return CREATE_ERROR(api::kErrNoMemory);
        }
    }
    ClearPendingTimes();
    r = CreateFileTreeInt(nameKind, sourcePath, targetPath, includeList);
    // Closed before the copy list is built, because the list is made against the device and needs
    // the new metadata to be there.
    Result c = dstTree->CloseVozd(true);
    if (r == api::kOk && c != api::kOk)
        r = c;
    if (r != api::kOk)
        return r;
    // No list is made if the caller wants the tree alone, or if there is no source device, in
    // which case the data went in during the creation.
    if ((options & kOptCreateOnly) == 0 && device != nullptr) {
        r = GenCopyList(target, nameKind, sourcePath, targetPath, includeList,
                        (options & kOptDataScan) != 0, nullptr, true, nullptr);
        if (r != api::kOk)
            return CREATE_ERROR(r);
    }
    return api::kOk;
}

Result UFileTree::CreateFileTree(VOZD::CFileSystem* target, uint64_t options, uint8_t nameKind,
                                 const void* sourcePath, const void* targetPath,
                                 const void* includeList) {
    if (target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    // Grown in any case, as a target without a device has its data written through this buffer.
    if (GrowWorkBuf(kMiB) != api::kOk)
        return CREATE_ERROR(api::kErrNoMemory);
    UFileTree* t = NewTargetTree(this);
    if (t == nullptr)
        return CREATE_ERROR(api::kErrNoMemory);
    // The given file system stands as the target tree's volume.
    uint64_t type = 0;
    size_t got = 0;
    uint32_t bytesPerCluster = 0;
    Result r = target->IoControl(VOZD::kIoGetFsType, nullptr, 0, &type, sizeof(type), &got);
    if (r == api::kOk) {
        r = target->GetVolumeInfo(nullptr, nullptr, &bytesPerCluster, nullptr, 0, nullptr, 1,
                                  nullptr, 0, nullptr, nullptr);
    }
    if (r != api::kOk) {
        t->Destroy();
        return CREATE_ERROR(r);
    }
    // The caller's file system is borrowed: the tree gets the type, support bits and cluster size
    // it would otherwise find by opening a device, and is declared open.
    t->fs = target;
    t->fsType = type;
    t->supportFlags = GetSupportFlags(type);
    t->clusterSize = bytesPerCluster;
    t->state = kTreeOpen;
    UFileTree* saved = dstTree;
    dstTree = t;
    treeFlags2 |= options;
    if (target->GetDevice() == nullptr)
        treeFlags2 |= 0x5000000;
    ClearPendingTimes();
    r = CreateFileTreeInt(nameKind, sourcePath, targetPath, includeList);
    treeFlags2 &= ~uint64_t{0x5000000};
    // Taken out before the tree is destroyed, so that the caller's file system does not go with
    // it. The earlier dstTree is put back, and dstFs is cleared because it pointed at the borrowed
    // file system.
    t->fs = nullptr;
    t->Destroy();
    dstTree = saved;
    dstFs = nullptr;
    return r;
}

namespace {

// The inversion unselects the directories an earlier pass took, so the
// names it left below them would never be reached. Such directories are
// selected again: the creation finds them in the target, opens them and
// goes on below.
void ReselectTakenDirs(NameNode* dir) {
    if (dir == nullptr || dir->info == nullptr || dir->info->GetDirList() == nullptr)
        return;
    for (SFileName* fn = dir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        if ((fn->nameFlags & kNameExcluded) != 0)
            continue;
        NameNode* node = fn->owner;
        if (node == nullptr || node->info == nullptr || !node->info->IsDir() ||
            (node->info->attr & kAttrReparse) != 0)
            continue;
        // A directory with several names is entered through the one its list names in linkMe, so
        // it is walked once.
        FAttrFileList* list = node->info->dirList;
        if (list == nullptr || (list->linkMe != nullptr && list->linkMe != fn))
            continue;
        fn->nameFlags |= kNameSelected;
        ReselectTakenDirs(node);
    }
}

}  // namespace

Result UFileTree::CreateFileTreeInvert(api::IDeviceRWBlock* target, uint64_t options) {
    // Creates in another target what the earlier pass left out. The link ids are not cleared here,
    // unlike in CreateFileTreeInt, and the selection comes from inverting the earlier one instead
    // of from a list.
    if (target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    if (dstTree != nullptr && dstTree == createdDstTree)
        dstTree->Destroy();
    dstTree = createdDstTree = NewTargetTree(this);
    if (dstTree == nullptr)
        return CREATE_ERROR(api::kErrNoMemory);
    Result r = dstTree->Init(target, nullptr, false);
    if (r == api::kOk)
        r = dstTree->OpenVozd(nullptr, false);
    if (r != api::kOk)
        return CREATE_ERROR(r);
    if (dstTree->fs == nullptr)
        return CREATE_ERROR(api::kErrNotMounted);
    dstFs = dstTree->fs;
    dstFsType = dstTree->fsType;
    dstSupport = dstTree->supportFlags;
    dstClusterSize = dstTree->clusterSize;
    dstDevice = target;
    treeFlags2 |= options;
    r = MarkSubdir(&rootNode, kMarkInvert, true);
    if (r == api::kOk) {
        // The order matters: the inversion first, then the directories selected again, then the
        // count, which serves as the progress maximum.
        ReselectTakenDirs(&rootNode);
        CountSelected(this, &rootNode);
    }
    ClearPendingTimes();
    if (r == api::kOk) {
        // The new target tree is not scanned: linking against it would wipe
        // the target ids the earlier pass left, which the names created now
        // need (a second name of a hard link made there). The creation asks
        // the target directories themselves what they hold.
        linkedTree = nullptr;
        SetCurPath(1, "/");
        r = CreateTree(&rootNode, dstFs->GetRoot());
        Result f = dstFs->Flush(true);
        if (r == api::kOk && f != api::kOk)
            r = f;
    }
    // Set after the creation is over, so CreateTree ran without a linked tree; the copy list that
    // follows finds the new target here. The library is closed first, as in CreateFileTree.
    linkedTree = dstTree;
    Result c = dstTree->CloseVozd(true);
    if (r == api::kOk && c != api::kOk)
        r = c;
    if (r == api::kOk)
        r = GenCopyList(target, 1, nullptr, nullptr, nullptr, false, nullptr, true, nullptr);
    return r != api::kOk ? CREATE_ERROR(r) : api::kOk;
}

namespace {

// Scratch name bit while a sync runs: the caller's list holds the name.
constexpr uint16_t kNameInList = 0x2000;

// Keeps the target names a sync may not delete because the caller's list
// leaves them out (names below a directory the scan could not read are
// kept by the exclusion callback itself). A kept name is selected and its
// object loses the new mark, which the exclusion callback keeps; the
// directories above it stay too.
struct SyncGuard {
    // The tree of the target, whose names may be deleted; the source tree is not touched. `kept`
    // counts names, so an object with two kept names counts twice.
    UFileTree* target;
    uint32_t kept = 0;

    void Keep(SFileName* fn) {
        fn->nameFlags |= kNameSelected;
        if (fn->owner != nullptr && fn->owner->info != nullptr)
            fn->owner->info->flags &= ~kObjCreated;
        ++kept;
        api::ILog* log = target->log;
        if (log != nullptr) {
            log->Trace(2, 0, "Sync keeps 0x%llx %.*s outside the selection",
                       static_cast<unsigned long long>(fn->owner != nullptr ? fn->owner->Id() : 0),
                       fn->IsUtf16() ? 0 : static_cast<int>(fn->nameLen),
                       reinterpret_cast<const char*>(fn->name));
        }
    }
    // Answers whether anything at or below `dir`'s names was kept.
    bool Walk(NameNode* dir, uint32_t depth) {
        // Children are handled before their directory, so a directory is kept as soon as something
        // below it is. If the list holds directory d and d/x but not d/y, then y is kept and d
        // with it, while x can still be deleted if the source no longer has it.
        SFileInfo* info = dir->info;
        if (info == nullptr || info->GetDirList() == nullptr || depth > 4096)
            return false;
        bool any = false;
        for (SFileName* fn = info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
            if ((fn->nameFlags & kNameExcluded) != 0 || fn->owner == nullptr)
                continue;
            NameNode* node = fn->owner;
            // The scratch bit is what tells the list's names apart here, because the selection
            // itself was cleared before the walk.
            bool keep = (fn->nameFlags & kNameInList) == 0;
            if (node->info != nullptr && node->info->IsDir() && Walk(node, depth + 1))
                keep = true;
            if (keep) {
                Keep(fn);
                any = true;
            }
        }
        return any;
    }
};

// Sets or clears the scratch bit on every name of a tree.
void MarkInList(UFileTree* tree, bool set) {
    // Setting copies the present selection into the scratch bit, so it must run before the target
    // is unselected. Clearing takes the bit off every name, also when it was never set.
    for (api::rb_node* n = api::rb_node::first(tree->idRoot); n != nullptr; n = n->next()) {
        SFileName* fn = NameNode::FromId(n)->fileName;
        if (fn == nullptr)
            continue;
        if (!set)
            fn->nameFlags &= ~kNameInList;
        else if ((fn->nameFlags & kNameSelected) != 0)
            fn->nameFlags |= kNameInList;
    }
}

}  // namespace

Result UFileTree::SyncSubdirs(UFileTree* target, uint64_t options, uint8_t nameKind,
                              const void* sourcePath, const void* targetPath,
                              const void* includeList) {
    // Makes the target match the source in two halves: first names that the source lacks are
    // deleted from the target, then what is new or changed is created as in a copy. Both trees
    // must have been scanned, and the target must have its library open.
    if (target == nullptr)
        return CREATE_ERROR(api::kErrInvalid);
    treeFlags2 |= options;
    if (log != nullptr)
        log->Trace(8, 4, "UFileTree::SyncSubdirs 0x%lx", static_cast<unsigned long>(treeFlags2));
    auto* fixed = static_cast<uint16_t*>(mm->Malloc(0x10000, 1u));
    if (fixed == nullptr)
        return CREATE_ERROR(api::kErrNoMemory);
    // Every return after the allocation goes through here, which frees the path buffer.
    auto finish = [&](Result r) {
        mm->Free(fixed);
        return r != api::kOk ? CREATE_ERROR(r) : api::kOk;
    };
    NameNode* start = &rootNode;
    Result r = SetCurPath(1, "/");
    if (r == api::kOk && sourcePath != nullptr && !IsMultistringEmpty(nameKind, sourcePath)) {
        r = NormalisePath(this, nameKind, sourcePath, fixed, 0x8000);
        if (r == api::kOk)
            r = FindStartDir(this, fixed, false, &start);
        if (r == api::kOk) {
            r = SetCurPath(api::kStrUtf16, fixed);
            const uint32_t n = CurPathLength();
            if (r == api::kOk && (n == 0 || pathBuf[n - 1] != '/'))
                r = AddCurName(1, "", true);
        }
    }
    if (r != api::kOk)
        return finish(r);
    const bool withList = includeList != nullptr && !IsMultistringEmpty(nameKind, includeList);
    r = MarkIncludeList(this, nameKind, includeList);
    if (r == api::kOk)
        r = CanBeConverted(target->fsType, (treeFlags2 & kOptDstLibrary) != 0);
    if (r != api::kOk)
        return finish(r);
    // The selection, in the target's own terms, limits what may go.
    if (withList) {
        // The caller's list is applied to the target as well, so that names outside it can be told
        // apart and protected from deletion.
        r = MarkIncludeList(target, nameKind, includeList);
        if (r != api::kOk)
            return finish(r);
        MarkInList(target, true);
    }
    // The selection of the target gets a new meaning from here on: it marks names that stay. What
    // the list selected is by now saved in the scratch bits, which have to be cleared again on
    // each way out.
    r = target->MarkSubdir(&target->rootNode, kMarkUnselect, true);
    if (r != api::kOk) {
        MarkInList(target, false);
        return finish(r);
    }
    NameNode* targetStart = &target->rootNode;
    const uint16_t* createPath = nullptr;
    if (targetPath != nullptr && !IsMultistringEmpty(nameKind, targetPath)) {
        r = NormalisePath(this, nameKind, targetPath, fixed, 0x8000);
        if (r != api::kOk) {
            MarkInList(target, false);
            return finish(r);
        }
        createPath = fixed;
        // A target directory that does not exist yet has nothing to delete. The whole first half
        // is then passed over, and CreateDstPath makes the directory.
        if (FindStartDir(target, fixed, false, &targetStart) != api::kOk)
            targetStart = nullptr;
    }
    syncKeptNames = 0;
    if (targetStart != nullptr) {
        // The two directories are linked as the roots of the comparison, although their paths may
        // differ. MarkChangedFiles and the guard build on these links, so neither can come
        // earlier.
        r = LinkSubTree(target, start, targetStart, true, false);
        if (r == api::kOk)
            r = target->MarkChangedFiles(this, true);
        if (r == api::kOk && withList) {
            SyncGuard guard{target};
            guard.Walk(targetStart, 0);
            syncKeptNames = guard.kept;
        }
        MarkInList(target, false);
        if (r != api::kOk)
            return finish(r);
        // Reset because the marking callback counts into it; the number then goes to the caller's
        // status before the deletion starts.
        target->excludedNames = 0;
        r = target->MarkMask(targetStart, nullptr, false, true, &UFileTree::s_MarkForExclude);
        if (r != api::kOk)
            return finish(r);
        if (iteStatus != nullptr)
            iteStatus->toDelete = target->excludedNames;
        if (log != nullptr) {
            log->Trace(8, 4, "Sync deletes %u names, keeps %u", target->excludedNames,
                       syncKeptNames);
        }
        // Deleted before anything is created, so names and space are free for the new objects.
        r = target->DelExcludes(true);
        if (r != api::kOk)
            return finish(r);
    } else {
        MarkInList(target, false);
    }
    if (target->fs == nullptr || target->fs->GetRoot() == nullptr)
        return finish(api::kErrNotMounted);
    dstFs = target->fs;
    dstFsType = target->fsType;
    dstSupport = target->supportFlags;
    dstClusterSize = target->clusterSize;
    // CreateTree makes what lies below the start directory and not the directory itself. When the
    // target is the root, its security, attributes and reparse point are therefore brought over
    // here.
    if (createPath == nullptr) {
        r = CopyDirInfo(start, dstFs->GetRoot(), nullptr);
        if (r != api::kOk)
            return finish(r);
    }
    // Now in the other direction: selects in the source what the target lacks or has in another
    // state. It changes the selection, so the count has to follow it.
    r = MarkChangedFiles(target, false);
    if (r != api::kOk)
        return finish(r);
    CountSelected(this, start);
    MarkPagingFiles(this);
    if (log != nullptr)
        log->Trace(8, 4, "to sync %d", static_cast<int>(selectedCount));
    // Makes CreateTree link the trees afresh after the deletions, and makes CreateObject look up
    // existing objects there instead of in the target's directories.
    linkedTree = target;
    ClearPendingTimes();
    r = createPath != nullptr ? CreateDstPath(start, dstFs->GetRoot(), createPath)
                              : CreateTree(start, dstFs->GetRoot());
    Result f = dstFs->Flush(true);
    if (r == api::kOk && f != api::kOk)
        r = f;
    return finish(r);
}

}  // namespace ite
