// Whole directory trees: a depth-first walk with a callback, and the
// compression and sparse state of a directory and everything below it. A
// directory's entries are copied out before any of them changes, so that
// the files' own write-backs (which rewrite their entries here) cannot move
// the walk.
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

namespace {

// Record 5 is the root directory on NTFS. Its index holds an entry for the root itself, so a walk
// that followed that entry would never end.
constexpr uint32_t kRootRecord = 5;
// Option bit that carries a change below the directory it is called on. Without it, compression
// stops after the directory itself and the sparse call changes nothing.
constexpr uint32_t kWholeTree = 0x1;
// Bit for the index's own flags, passed through ModifyFlags. The attribute word in
// $STANDARD_INFORMATION has a separate bit, and SetCompressState changes both in one transaction.
constexpr uint16_t kIndexCompressed = 0x0001;
// The fixed part of a name key plus one UTF-16 unit, so a key that passes this test has a name of
// at least one character. An entry without a key falls below it.
constexpr uint32_t kMinNameKey = ntfs_fn::kHeaderSize + 2;

const NtfsDirEntry* E(const uint8_t* p) {
    return reinterpret_cast<const NtfsDirEntry*>(p);
}

// Either source may be null, and a null one does not cancel. The flag is tested first, so a set
// flag answers without asking the sink.
bool Cancelled(api::IMessage* sink, const uint32_t* cancel) {
    return (cancel != nullptr && *cancel != 0) || (sink != nullptr && sink->IsBreak(false));
}

// The resident $STANDARD_INFORMATION value of the base record, null when
// it is missing or too short to hold the file attributes.
const uint8_t* StandardInfo(CFileMFTRecord* rec) {
    const Attribute* si =
        rec->FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
    // Residency is tested before the length, because the value length belongs to the resident form
    // of the header.
    if (si == nullptr || si->NonResident() != 0 || !AttrSound(*si) ||
        si->ValueLength() < ntfs_si::kSizeV1)
        return nullptr;
    // The pointer leads to the value in place, not to a copy. Callers load the attribute word from
    // it before they begin to rewrite the record.
    return AttrValue(*si);
}

}  // namespace

// The entries of one directory that name its own children, copied.
struct NtfsEntryCopy {
    NtfsEntryCopy* next;
    uint32_t length;
    // Declared as one byte but allocated with room for the whole entry; the length field gives the
    // number of bytes that are valid.
    uint8_t data[1];
};

namespace {

using EntryCopy = NtfsEntryCopy;

// Takes the whole chain and accepts null. The link is read before its node is freed, since it lies
// inside that node.
void FreeEntries(api::IBaseMemoryManager* mm, EntryCopy* list) {
    while (list != nullptr) {
        EntryCopy* next = list->next;
        mm->Free(list);
        list = next;
    }
}

}  // namespace

// Walks the index in its stored order and appends a copy of each accepted entry to a linked list.
// On success the caller owns the list and releases it with FreeEntries; an empty directory gives a
// null list and kOk. On failure *out is null and nothing is left to free.
Result CDirNtfs::CopyOwnEntries(NtfsEntryCopy** out, bool withDos) {
    *out = nullptr;
    api::IBaseLog* log = m_Volume->GetLog();
    CIndex* index = Index();
    if (index == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t self = m_Record->m_Number;
    const uint16_t sequence = m_Record->GetSequence();
    // Points at the link the next copy is to be stored in: first *out itself, then the next field
    // of the last copy. This keeps the index order without searching for the end of the list.
    EntryCopy** tail = out;
    NtfsFindData path{};
    uint8_t* e = nullptr;
    uint64_t position = 0;
    Result r = api::kOk;
    for (;;) {
        r = index->FindNextNonSorted(&e, &position, &path);
        // The walk ends with kOk and a null entry, so a failure and a normal end both leave here
        // and are told apart after the path is released.
        if (r != api::kOk || e == nullptr)
            break;
        const NtfsDirEntry* x = E(e);
        if (x->KeyLength() < kMinNameKey)
            continue;
        // A file with a long and a short name has two entries here. Callers that change files pass
        // false, so that such a file is not handled once for each name.
        if (!withDos && x->Key()[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceDos)
            continue;
        // The key starts with the reference of the parent directory. Number and sequence must both
        // match this record: directory 40 with sequence 3 passes over an entry whose key names
        // record 40 with sequence 2, which belongs to an earlier use of that record.
        const MFTReference parent = MFTReference::Load(x->Key());
        if (parent.number != self || parent.high != 0 || parent.sequence != sequence)
            continue;
        const uint32_t length = x->Length();
        // The size is counted from the offset of data, not from the size of the struct. With
        // 8-byte pointers data begins at byte 12, so an entry of 104 bytes takes 116.
        auto* copy = static_cast<EntryCopy*>(
            GetMemMgr()->Malloc(offsetof(EntryCopy, data) + length, uint32_t{0}));
        if (copy == nullptr) {
            r = NTFS_FAIL(log, api::kErrNoMemory);
            break;
        }
        copy->next = nullptr;
        copy->length = length;
        std::memcpy(copy->data, e, length);
        *tail = copy;
        tail = &copy->next;
    }
    // The path is released on success and failure alike; the copies do not depend on it.
    index->ReleasePath(&path);
    if (r != api::kOk) {
        // Copies made before the failure are dropped, so a caller does not mistake part of a
        // directory for all of it.
        FreeEntries(GetMemMgr(), *out);
        *out = nullptr;
        return r;
    }
    return api::kOk;
}

// Calls the callback for each entry before going into the directory it names, so a parent is
// reported ahead of its children. Each level of recursion holds its own list of copies until its
// subtree is done. The first result other than kOk stops the walk at every level.
Result CDirNtfs::EnumerateItems(ItemCallback callback, uint32_t pathLength, void* context) {
    api::IBaseLog* log = m_Volume->GetLog();
    // Length of the path so far, with 0 standing for the start of the walk and counted as 1. A
    // subdirectory with a name of 3 units, found at length 1, is walked with 1 + 1 + 3 = 5.
    const uint32_t length = pathLength != 0 ? pathLength : 1;
    EntryCopy* list = nullptr;
    // Short names are included here, so a callback sees both entries of a file that has two and
    // must tell them apart itself.
    Result r = CopyOwnEntries(&list, true);
    if (r != api::kOk)
        return r;
    for (EntryCopy* c = list; c != nullptr && r == api::kOk; c = c->next) {
        const NtfsDirEntry* x = E(c->data);
        const uint32_t number = x->Reference().number;
        uint32_t nameLength = 0;
        // The callback supplies the name length used for the level below; if it leaves it alone,
        // the name counts as 0.
        r = callback(c->data, length, context, IsProtectedRecord(m_Volume, number), &nameLength);
        if (r != api::kOk)
            break;
        const uint8_t* key = x->Key();
        // The walk goes down through one name only: a directory that also has a short name would
        // otherwise be walked twice. The root's own entry passes the parent test in
        // CopyOwnEntries, because the root is its own parent, and has to be stopped here.
        if ((NtfsLoad32(key, ntfs_fn::kFileAttributes) & ntfs_fa::kDirectoryIndex) == 0 ||
            number == kRootRecord || key[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceDos)
            continue;
        CDirNtfs* sub = nullptr;
        r = OpenDirByRec(number, nullptr, true, &sub);
        if (r != api::kOk)
            break;
        r = sub->EnumerateItems(callback, length + 1 + nameLength, context);
        // The subdirectory is closed even if its walk failed. The result of closing counts only if
        // the walk succeeded, so the first error is the one reported.
        const Result closed = sub->Flush(true);
        if (r == api::kOk)
            r = closed;
    }
    FreeEntries(GetMemMgr(), list);
    // A cancellation is the user's choice and goes up without being logged as a failure.
    return r != api::kOk && r != api::kErrCancelled ? NTFS_FAIL(log, r) : r;
}

// Callback for EnumerateItems that fills a CALCULATE_ITEMS. Protected items are counted in the
// totals and again in their own counters, so callers subtract them to get the steps.
Result CDirNtfs::OnCalculateItems(const uint8_t* entry, uint32_t, void* context, bool protect,
                                  uint32_t* nameLength) {
    auto* items = static_cast<CALCULATE_ITEMS*>(context);
    if (items->sink != nullptr && items->sink->IsBreak(false))
        return api::kErrCancelled;
    const NtfsDirEntry* x = E(entry);
    if (x->KeyLength() < kMinNameKey)
        return api::kErrInvalid;
    const uint8_t* key = x->Key();
    *nameLength = key[ntfs_fn::kNameLength];
    // The long name of the same file is counted, so the short one is passed over. The name length
    // is already set by then.
    if (key[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceDos)
        return api::kOk;
    // Directory or file is decided from the attribute copy in the entry's key, which spares
    // loading each record just to count it.
    if ((NtfsLoad32(key, ntfs_fn::kFileAttributes) & ntfs_fa::kDirectoryIndex) != 0) {
        ++items->directories;
        if (protect)
            ++items->protectedDirectories;
    } else {
        ++items->files;
        if (protect)
            ++items->protectedFiles;
    }
    return api::kOk;
}

Result CDirNtfs::ModifyFlags(uint16_t set, uint16_t clear) {
    const uint32_t number = m_Record->m_Number;
    // The root is let through although other protected records are refused, so that a change to
    // the whole volume can start there.
    if (number != kRootRecord && IsProtectedRecord(m_Volume, number))
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrWrite);
    CIndex* index = Index();
    if (index == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrInvalid);
    return index->ModifyFlags(set, clear);
}

// Counts the tree for the progress bar; false answers (with *r) a failure.
static bool CountTree(CDirNtfs* dir, api::IMessage* sink, CDirNtfs::CALCULATE_ITEMS* items,
                      Result* r) {
    *items = CDirNtfs::CALCULATE_ITEMS{sink, 0, 0, 0, 0};
    *r = dir->EnumerateItems(CDirNtfs::OnCalculateItems, 0, items);
    return *r == api::kOk;
}

// Changes this directory first, in a transaction of its own, and goes to its children only after
// that has ended. A cancellation or failure further down therefore leaves the directories and
// files already finished in their new state.
Result CDirNtfs::SetCompressState(uint32_t compression, uint32_t options, api::IMessage* sink,
                                  const uint32_t* cancel, bool topLevel) {
    api::IBaseLog* log = m_Volume->GetLog();
    if (Index() == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t number = m_Record->m_Number;
    if (number != kRootRecord && IsProtectedRecord(m_Volume, number))
        return NTFS_FAIL(log, api::kErrWrite);
    if (Cancelled(sink, cancel))
        return api::kErrCancelled;
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    // Only the outermost call counts the tree and starts the progress bar; SetCompressState2
    // passes false for the levels below, which step the same bar.
    if (topLevel && (options & kWholeTree) != 0 && sink != nullptr) {
        sink->PutMessage(0, "Preparing...");
        CALCULATE_ITEMS items{};
        if (!CountTree(this, sink, &items, &r))
            return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
        // Directories and files both take a step here. With 3 directories, 10 files, 1 protected
        // directory and 2 protected files the bar gets 3 + 10 - 1 - 2 = 10 steps.
        uint64_t steps = uint64_t{items.directories} + items.files - items.protectedDirectories -
                         items.protectedFiles;
        // Keeps the bar's range from being empty when nothing is left to change.
        if (steps == 0)
            steps = 1;
        sink->NewProgress(0, steps,
                          compression == 1 ? "Compressing Volume..." : "Uncompressing Volume...");
    }
    const uint8_t* si = StandardInfo(m_Record);
    if (si == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // The present word is loaded and one bit of it changed, so the other attributes are written
    // back as they were.
    uint32_t attributes = NtfsLoad32(si, ntfs_si::kFileAttributes);
    uint16_t set = 0, clear = 0;
    if (compression == 1) {
        set = kIndexCompressed;
        attributes |= ntfs_fa::kCompressed;
    } else if (compression == 0) {
        clear = kIndexCompressed;
        attributes &= ~ntfs_fa::kCompressed;
    } else {
        return NTFS_FAIL(log, api::kErrNotSupported);
    }
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    // The index flag, the attribute word and the write of the record succeed together or the
    // transaction is aborted. Passing the parent to Flush lets the entry there be rewritten too.
    r = ModifyFlags(set, clear);
    if (r == api::kOk)
        r = m_Record->SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, &attributes, nullptr);
    if (r == api::kOk)
        r = m_Record->Flush(static_cast<CDirNtfs*>(GetParent()), false);
    if (r != api::kOk) {
        (void)m_Volume->AbortTransaction();
        return NTFS_FAIL(log, r);
    }
    r = m_Volume->EndTransaction();
    if (r != api::kOk)
        return r;
    if ((options & kWholeTree) == 0)
        return api::kOk;
    return SetCompressState2(compression, options, sink, cancel);
}

// One entry of a tree change: its directory or file object opened, the
// change made, the object closed again.
template <class DirFn, class FileFn>
static Result ForEachChild(CDirNtfs* dir, EntryCopy* list, api::IMessage* sink,
                           const uint32_t* cancel, DirFn onDir, FileFn onFile) {
    // The callbacks decide what is done; this loop owns opening and closing. It stops at the first
    // failure and does not free the list, which stays with the caller.
    CFileSystemNtfs* vol = dir->m_Volume;
    api::IBaseLog* log = vol->GetLog();
    for (EntryCopy* c = list; c != nullptr; c = c->next) {
        // A cancellation between entries is passed up, so that no caller
        // takes a half-changed tree for a finished one.
        if (Cancelled(sink, cancel))
            return api::kErrCancelled;
        const uint32_t number = E(c->data)->Reference().number;
        // Protected records are passed over without an error, so one of them does not stop the
        // change of the whole tree.
        if (IsProtectedRecord(vol, number))
            continue;
        Result r = api::kOk;
        CAutoFileMFTRecord rec(LoadRecord(vol, number, &r));
        if (rec.Get() == nullptr)
            return r == api::kErrNoMemory ? r : NTFS_FAIL(log, r);
        // The record itself decides between directory and file, not the attribute copy in the
        // directory entry.
        if (IsDirectoryRecord(rec.Get())) {
            CDirNtfs* sub = nullptr;
            r = dir->OpenDirByRec(rec.Get(), nullptr, true, &sub);
            if (r != api::kOk)
                return r;
            r = onDir(sub);
            // Closing follows the change even when that failed, so the object is not left open. An
            // error from the change takes precedence over one from closing.
            const Result closed = sub->Flush(true);
            if (r == api::kOk)
                r = closed;
        } else {
            CFileNtfs* file = nullptr;
            r = dir->OpenFileEx(c->data, &file, nullptr);
            if (r != api::kOk)
                return r;
            r = onFile(file);
            // Flush(true) destroys the file object, so the pointer must not be used after this
            // line.
            const Result closed = file->Flush(true);
            if (r == api::kOk)
                r = closed;
        }
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

Result CDirNtfs::SetCompressState2(uint32_t compression, uint32_t options, api::IMessage* sink,
                                   const uint32_t* cancel) {
    EntryCopy* list = nullptr;
    Result r = CopyOwnEntries(&list, false);
    if (r != api::kOk)
        return r;
    CFileSystemNtfs* vol = m_Volume;
    // Reports an object before its change starts, so the name shown is that of the item being
    // worked on.
    auto note = [&](CFSObject* object) {
        if (sink != nullptr) {
            sink->PutMessage(2, "%s", vol->GetFullNameA(object));
            sink->StepIt(1);
        }
    };
    r = ForEachChild(
        this, list, sink, cancel,
        [&](CDirNtfs* sub) {
            note(sub);
            // The options are passed on unchanged, so the whole-tree bit takes the change down
            // another level: this call leads back to SetCompressState2 for the subdirectory.
            return sub->SetCompressState(compression, options, sink, cancel, false);
        },
        [&](CFileNtfs* file) {
            note(file);
            return file->SetCompressState(compression);
        });
    // Reached after success, failure and cancellation alike, since ForEachChild returns its result
    // instead of freeing the list.
    FreeEntries(GetMemMgr(), list);
    return r;
}

// Checks and counts, then leaves the work to SetSparse2. The released count is only added to on
// this path, never cleared, so the caller sets its starting value.
Result CDirNtfs::SetSparse(uint32_t options, api::IMessage* sink, const uint32_t* cancel,
                           bool topLevel, uint32_t* released) {
    api::IBaseLog* log = m_Volume->GetLog();
    const uint32_t number = m_Record->m_Number;
    if (number != kRootRecord && IsProtectedRecord(m_Volume, number))
        return NTFS_FAIL(log, api::kErrWrite);
    if (Cancelled(sink, cancel))
        return api::kErrCancelled;
    // Directories themselves carry no sparse state.
    if ((options & kWholeTree) == 0)
        return api::kOk;
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    if (topLevel && sink != nullptr) {
        sink->PutMessage(0, "Preparing ...");
        CALCULATE_ITEMS items{};
        if (!CountTree(this, sink, &items, &r))
            return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
        // Directories take no step here, unlike in compression: 10 files of which 2 are protected
        // give 8 steps.
        uint64_t steps = uint64_t{items.files} - items.protectedFiles;
        if (steps == 0)
            steps = 1;
        sink->NewProgress(0, steps, "Sparsing Volume...");
    }
    return SetSparse2(options, sink, cancel, released);
}

Result CDirNtfs::SetSparse2(uint32_t options, api::IMessage* sink, const uint32_t* cancel,
                            uint32_t* released) {
    EntryCopy* list = nullptr;
    Result r = CopyOwnEntries(&list, false);
    if (r != api::kOk)
        return r;
    CFileSystemNtfs* vol = m_Volume;
    r = ForEachChild(
        this, list, sink, cancel,
        [&](CDirNtfs* sub) { return sub->SetSparse(options, sink, cancel, false, released); },
        [&](CFileNtfs* file) {
            if (sink != nullptr) {
                sink->PutMessage(2, "%s", vol->GetFullNameA(file));
                sink->StepIt(1);
            }
            // The file's SetSparse sets its counter to 0 at the start, so it gets a local one;
            // passing the running total would wipe out what earlier files added.
            uint32_t freed = 0;
            const Result fr = file->SetSparse(sink, &freed);
            if (released != nullptr)
                *released += freed;
            return fr;
        });
    FreeEntries(GetMemMgr(), list);
    return r;
}

// --- one file ------------------------------------------------------------------

Result CFileNtfs::SetCompressState(uint32_t compression) {
    api::IBaseLog* log = m_Volume->GetLog();
    CFileMFTRecord* rec = m_Record;
    if (IsProtectedRecord(m_Volume, rec->m_Number))
        return NTFS_FAIL(log, api::kErrWrite);
    const uint8_t* si = StandardInfo(rec);
    if (si == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const Attribute* d =
        rec->FindAttributeEx(nullptr, nullptr, kAttrData, nullptr, 0, nullptr, nullptr);
    if (compression > 1)
        return NTFS_FAIL(log, api::kErrNotSupported);
    if (d == nullptr)
        return api::kOk;
    uint32_t attributes = NtfsLoad32(si, ntfs_si::kFileAttributes);
    // The stream's own flags say whether it is compressed; the attribute word in
    // $STANDARD_INFORMATION is only brought into line afterwards.
    const bool compressed = (d->Flags() & ntfs_attr::kFlagCompressionMask) != 0;
    if (compression == 1) {
        // NTFS does not combine encryption and compression on one stream, so the request is
        // refused before anything is touched.
        if ((d->Flags() & kAttrEncrypted) != 0)
            return NTFS_FAIL(log, api::kErrInvalid);
        if (compressed)
            return api::kOk;
        attributes |= ntfs_fa::kCompressed;
    } else {
        if (!compressed)
            return api::kOk;
        attributes &= ~ntfs_fa::kCompressed;
    }
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    CAttribute fresh(GetMemMgr(), m_Volume);
    // The new form is written to clusters of its own first; until the
    // record naming it is written, the old stream stays whole on disk.
    if (r == api::kOk)
        r = fresh.ChangeCompressState(data);
    // Taken after the new form is complete and before the old attribute is removed, so that a
    // failed removal or insertion can put the record back.
    CFileSnapshot snapshot(rec);
    if (r == api::kOk)
        r = snapshot.Take();
    // Remembers that the snapshot exists. If an earlier step failed there is nothing to restore
    // from.
    bool taken = r == api::kOk;
    if (r == api::kOk)
        r = rec->RemoveAttribute(kAttrData, nullptr, 0, false, nullptr);
    if (r == api::kOk)
        r = fresh.InsertIntoFile(rec);
    if (r != api::kOk) {
        if (taken)
            snapshot.Restore();
        // The new form's clusters go back; the old stream is untouched.
        if (fresh.IsValid() && !fresh.IsResident())
            (void)fresh.Resize(0, 0, false);
        fresh.ClearAll();
        (void)m_Volume->AbortTransaction();
        return NTFS_FAIL(log, r);
    }
    // The old clusters stay taken until the flush that writes the record
    // which no longer names them.
    if (!data->IsResident() && data->LoadAllRuns() == api::kOk && data->Runs() != nullptr) {
        const RunList* runs = data->Runs();
        for (uint64_t i = 0; i < runs->Count(); ++i) {
            uint32_t vcn = 0, lcn = 0, length = 0;
            // Holes have a length but no place on disk, so they must not be released. A run at lcn
            // 500 with length 16 gives back 16 clusters.
            if (runs->GetEntry(i, &vcn, &lcn, &length) && lcn != kLcnHole && length != 0)
                m_Volume->ReleaseClusters(lcn, length);
        }
    }
    // The loaded attribute takes over the new form and the local one is left with the old. This
    // must follow the loop above, which still reads the old runs from data.
    data->SwapContents(fresh);
    fresh.ClearAll();
    // Both sizes are read after the exchange, so they describe the new form. Compression changes
    // the allocation while the data size stays the same.
    const uint64_t size = data->GetDataSize();
    const uint64_t allocated = data->ReportedAllocation();
    r = rec->SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, &size, &allocated,
                                       &attributes, nullptr);
    if (r == api::kOk)
        r = rec->Flush(static_cast<CDirNtfs*>(GetParent()), false);
    if (r != api::kOk) {
        (void)m_Volume->AbortTransaction();
        return NTFS_FAIL(log, r);
    }
    return m_Volume->EndTransaction();
}

// Lets the stream give up clusters first, then records the result. The count of freed clusters is
// reported through released, which may be null.
Result CFileNtfs::SetSparse(api::IMessage* sink, uint32_t* released) {
    api::IBaseLog* log = m_Volume->GetLog();
    CFileMFTRecord* rec = m_Record;
    if (released != nullptr)
        *released = 0;
    if (IsProtectedRecord(m_Volume, rec->m_Number))
        return NTFS_FAIL(log, api::kErrWrite);
    const uint8_t* si = StandardInfo(rec);
    if (si == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t attributes = NtfsLoad32(si, ntfs_si::kFileAttributes);
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    // A file without unnamed data has nothing to make sparse.
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r != api::kOk)
        return r;
    // A header that carries the total-allocated field already can be
    // changed where it stands; a plain one grows by that field.
    const bool inPlace = data->IsResident() || data->Header().IsCompressedOrSparse();
    uint32_t freed = 0;
    r = data->SetSparse(&freed);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (released != nullptr)
        *released = freed;
    // Nothing to write if the stream is unchanged and the file is already marked. A file that
    // freed no clusters but lacks the mark still goes on, to have it set.
    if (!data->IsDirty() && (attributes & ntfs_fa::kSparse) != 0)
        return api::kOk;
    if (sink != nullptr && freed > 0) {
        const char* path = m_Volume->GetFullNameA(this);
        if (freed == 1)
            sink->PutMessage(1, "1 cluster of file \"%s\" is made sparsed.", path);
        else
            sink->PutMessage(1, "%u clusters of file \"%s\" are made sparsed.", freed, path);
    }
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    if (inPlace) {
        r = data->UpdateInFile(rec);
    } else {
        // The grown header does not fit in the old place, so the attribute is taken out and
        // inserted again from the loaded copy.
        r = rec->RemoveAttribute(kAttrData, nullptr, 0, false, nullptr);
        if (r == api::kOk)
            r = data->InsertIntoFile(rec);
    }
    if (r == api::kOk) {
        // The sizes and the sparse bit go into the record in one call, ahead of the flush that
        // writes them together with the changed attribute.
        const uint32_t sparse = attributes | ntfs_fa::kSparse;
        const uint64_t size = data->GetDataSize();
        const uint64_t allocated = data->ReportedAllocation();
        r = rec->SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, &size, &allocated,
                                           &sparse, nullptr);
    }
    if (r == api::kOk)
        r = rec->Flush(static_cast<CDirNtfs*>(GetParent()), false);
    if (r != api::kOk) {
        (void)m_Volume->AbortTransaction();
        return NTFS_FAIL(log, r);
    }
    return m_Volume->EndTransaction();
}

}  // namespace VOZD
