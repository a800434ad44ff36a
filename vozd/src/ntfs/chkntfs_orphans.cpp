// Orphans, lost files and directory cycles of the NTFS check: files whose
// names no directory entry matches go back into the directories their
// names give; cycles in the directory graph are cut; what is still lost is
// deleted (on request) or named in a new root folder found.NNN, with the
// lost files of one parent grouped into a folder of their own. System
// files are never unnamed, moved or deleted here.
#include <cstdio>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

constexpr uint32_t kRootNumber = 5;
constexpr uint32_t kExtendNumber = 11;
// With three hex digits in found.%03X the numbers run from 000 to FFF, which is 4096 names. The
// same bound holds for the dirNNN.chk and filNNN.chk counters, so their names keep one width.
constexpr uint32_t kLostLimit = 4096;
constexpr uint32_t kFirstUserRecord = 24;
// Counts the directories on DeleteDir's stack, the starting one included.
constexpr uint32_t kMaxDirDepth = 1024;
// A key shorter than this has no room for even one UTF-16 unit of a name, so DeleteDir passes over
// such entries.
constexpr uint32_t kUsableName = ntfs_fn::kName + 2;  // 68 bytes

// The text lives inside the object, so a HexText must stay in scope until the message call that
// prints it has returned.
struct HexText {
    explicit HexText(uint64_t v) { U64toAh(v, text); }
    char text[24];
};

// The numbers of a set in ascending order, in a buffer of the memory
// manager (null with *count 0 for an empty set or no memory: *failed).
uint32_t* SetNumbers(api::IBaseMemoryManager* mm, const CNumSetT<uint32_t>& set, uint32_t* count,
                     bool* failed) {
    *count = 0;
    *failed = false;
    const uint32_t total = set.GetTotalNums();
    if (total == 0)
        return nullptr;
    // Four bytes for each number of the set; the caller owns the buffer and gives it back to the
    // same memory manager.
    auto* out = static_cast<uint32_t*>(mm->Malloc(uint64_t{total} * 4, 0));
    if (out == nullptr) {
        *failed = true;
        return nullptr;
    }
    // Expands each range into single numbers: first 30 with n 3 gives 30, 31, 32. The test against
    // total in both loops keeps the writes inside the buffer.
    uint32_t first = 0, n = 0;
    for (bool more = set.GetFirstRange(&first, &n); more && *count < total;
         more = set.GetNextRange(&first, &n))
        for (uint32_t k = 0; k < n && *count < total; ++k)
            out[(*count)++] = first + k;
    return out;
}

// A snapshot of a set, so that a loop can remove numbers from the set itself while it walks the
// copy. The constructor cannot return an error, so callers test `failed` before use; an empty set
// is no failure and gives count 0.
struct NumberList {
    NumberList(api::IBaseMemoryManager* m, const CNumSetT<uint32_t>& set) : mm(m) {
        numbers = SetNumbers(mm, set, &count, &failed);
    }
    ~NumberList() { mm->Free(numbers); }
    NumberList(const NumberList&) = delete;
    NumberList& operator=(const NumberList&) = delete;
    api::IBaseMemoryManager* mm;
    uint32_t* numbers = nullptr;
    uint32_t count = 0;
    bool failed = false;
};

// Widens 8-bit text to 16-bit units without a terminator; the length is returned apart. The cast
// through uint8_t prevents sign extension. `out` must hold the whole text: the longest built here,
// such as "dir000.chk", takes 10 of the callers' 16 units.
void Units(const char* text, uint16_t* out, uint32_t* length) {
    uint32_t n = 0;
    for (; text[n] != 0; ++n)
        out[n] = uint8_t(text[n]);
    *length = n;
}

// The link count the names give (a Win32/DOS pair is one link).
void FollowNames(CFileMFTRecord* file) {
    // Writes only on a difference, so a record whose count already fits is not made dirty. The new
    // count is in memory only until the caller flushes the record.
    const uint16_t count = file->GetNamesCount(true);
    if (count != file->LinkCount()) {
        NtfsStore16(file->Image(), ntfs_rec::kLinkCount, count);
        file->SetDirty();
    }
}

// True when at least one name gives another parent than `parent`. Only the low 32 bits of the
// parent reference are compared, not its sequence number. With names in directories 40 and 52,
// asking about 40 gives true; with the name in 40 alone it gives false.
bool HasNameOutside(CFileMFTRecord* file, uint32_t parent) {
    return file->FindName(nullptr, [&](const uint8_t* v) {
        return NtfsLoad32(v, ntfs_fn::kParent) != parent;
    }) != nullptr;
}

// Removes every name of `file` whose parent is `parent`, with its entry
// when `index` is given.
Result RemoveNamesUnder(CFileMFTRecord* file, uint32_t parent, CIndexName* index) {
    // Each removal changes the record that the name pointers point into, so the search starts
    // again after every name instead of going on from the old pointer. The guard bounds the loop
    // should a removal leave its name in place.
    for (uint32_t guard = 0; guard < 1024; ++guard) {
        const uint8_t* fn = file->FindName(
            nullptr, [&](const uint8_t* v) { return NtfsLoad32(v, ntfs_fn::kParent) == parent; });
        if (fn == nullptr)
            break;
        Result r;
        if (index != nullptr) {
            // The letters are copied out first, because `fn` points into the record that
            // DeleteFileName is about to change, and they are needed again for the search after
            // it.
            uint16_t name[256];
            const uint8_t length = fn[ntfs_fn::kNameLength];
            std::memcpy(name, fn + ntfs_fn::kName, 2u * length);
            r = file->DeleteFileName(index, name, length);
            // DeleteFileName matches the index's directory: a name it did
            // not take still goes.
            const uint8_t* still =
                r != api::kOk ? nullptr : file->FindName(nullptr, [&](const uint8_t* v) {
                    return NtfsLoad32(v, ntfs_fn::kParent) == parent &&
                           v[ntfs_fn::kNameLength] == length &&
                           std::memcmp(v + ntfs_fn::kName, name, 2u * length) == 0;
                });
            if (still != nullptr)
                r = file->RemoveNameAttribute(still);
        } else {
            // Without an index only the name in the file's record goes and the directory entry
            // stays. DeleteDir works this way, since the directory that holds the entry is being
            // deleted as well.
            r = file->RemoveNameAttribute(fn);
        }
        if (r != api::kOk)
            return r;
    }
    // The count follows once, after the last removal, and the record is left dirty: flushing it,
    // within a transaction where one is open, is the caller's part.
    FollowNames(file);
    file->MarkDirty(nullptr);
    return api::kOk;
}

// Names that repeat another name of the file byte for byte (parent,
// namespace and letters): one entry matches both, so the file would look
// orphaned at every check. With fix the repeats go.
Result RemoveDuplicateNames(CFileSystemNtfs* volume, CFileMFTRecord* file, api::IMessage* sink,
                            bool fix, bool* found) {
    // One repeat is removed per pass and the names are gathered afresh, since the pointers of the
    // last pass do not outlive a change to the record.
    for (uint32_t guard = 0; guard < 1024; ++guard) {
        const uint8_t* names[64];
        uint32_t count = 0;
        file->FindName(nullptr, [&](const uint8_t* v) {
            if (count < 64)
                names[count++] = v;
            // Returning false makes FindName go on to the next name, so the search serves as a
            // walk over them; the null it returns at the end is of no interest.
            return false;
        });
        const uint8_t* repeat = nullptr;
        // The later one of an equal pair is picked, so the first stays. With names A, B, A the
        // match is i = 0 and j = 2, and names[2] goes. The whole parent reference is compared
        // here, not just its record number.
        for (uint32_t i = 0; i < count && repeat == nullptr; ++i)
            for (uint32_t j = i + 1; j < count && repeat == nullptr; ++j)
                if (names[i][ntfs_fn::kNameLength] == names[j][ntfs_fn::kNameLength] &&
                    names[i][ntfs_fn::kNamespace] == names[j][ntfs_fn::kNamespace] &&
                    std::memcmp(names[i] + ntfs_fn::kParent, names[j] + ntfs_fn::kParent,
                                MFTReference::kSize) == 0 &&
                    std::memcmp(names[i] + ntfs_fn::kName, names[j] + ntfs_fn::kName,
                                2u * names[i][ntfs_fn::kNameLength]) == 0)
                    repeat = names[j];
        if (repeat == nullptr)
            return api::kOk;
        *found = true;
        char text[1024];
        HexText hex(file->m_Number);
        if (sink != nullptr)
            sink->PutMessage(api::kMsgInfo, "Deleting duplicated file name \"%s\" in file 0x%s.",
                             volume->U2A(reinterpret_cast<const uint16_t*>(repeat + ntfs_fn::kName),
                                         repeat[ntfs_fn::kNameLength], text),
                             hex.text);
        // Without fix the repeat stays in the record, and another pass would find and report the
        // same one again.
        if (!fix)
            return api::kOk;
        const Result r = file->RemoveNameAttribute(repeat);
        if (r != api::kOk)
            return r;
        FollowNames(file);
        file->MarkDirty(nullptr);
    }
    return api::kOk;
}

}  // namespace

// Tells whether a record must keep its name and place. The tests by number need no record, so
// `record` may be null; then a number from 24 up that is none of the known views gives false.
// DeleteLost and RecoverLost do not ask this themselves and rely on RecoverOrphans having taken
// such records out of LostRecords.
bool CCheckNtfs::IsKeptRecord(uint32_t number, CFileMFTRecord* record) {
    // 16 to 23 are reserved: no file of a user lives there, and what the
    // system keeps there is not the check's to move.
    if (number < kFirstUserRecord)
        return true;
    // On a 3.x volume these views may have numbers above the reserved range, so they are matched
    // by the numbers the check has noted for them. A number still 0 does no harm here, since
    // record 0 has already been answered above.
    if (m_NtfsVersion >= 0x0300 &&
        (number == m_ObjIdRecord || number == m_QuotaRecord || number == m_ReparseRecord))
        return true;
    if (record == nullptr)
        return false;
    // One name under $Extend is enough, whatever other names the file has.
    if (record->FindName(nullptr, [](const uint8_t* v) {
            return NtfsLoad32(v, ntfs_fn::kParent) == kExtendNumber;
        }) != nullptr)
        return true;
    // A file of $Extend whose name lost its parent: hidden, system and a
    // "$" name. A user's file of that kind stays where it is too, which
    // loses nothing.
    const Attribute* si =
        record->FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
    // Without readable attributes there is no ground for calling the file a system one, so it is
    // treated as a user's file.
    if (si == nullptr || si->NonResident() != 0 || si->ValueLength() < ntfs_si::kSizeV1)
        return false;
    const uint32_t attributes =
        NtfsLoad32(si->Bytes() + si->ValueOffset(), ntfs_si::kFileAttributes);
    constexpr uint32_t kHiddenSystem = ntfs_fa::kHidden | ntfs_fa::kSystem;
    // Both bits must be set: 0x06 passes, while hidden alone (0x02) or system alone (0x04) does
    // not. The length is tested before the first letter, because an empty name has none to read.
    return (attributes & kHiddenSystem) == kHiddenSystem &&
           record->FindName(nullptr, [](const uint8_t* v) {
               return v[ntfs_fn::kNameLength] != 0 && NtfsLoad16(v, ntfs_fn::kName) == '$';
           }) != nullptr;
}

// The order of the steps matters. Names are linked again first, so that fewer files count as lost;
// cutting cycles may then add new lost records; system files are taken out next; only what remains
// is deleted or moved. It needs the counts and the graph of the directory pass, so that pass must
// have run before.
Result CCheckNtfs::RecoverOrphans(bool* changed) {
    api::IBaseLog* log = GetLog();
    api::IBaseMemoryManager* mm = Memory();
    *changed = false;
    if (pNamesLeft == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    LostRecords.RemoveAll();
    for (uint32_t i = 0; i < IndexedBits; ++i) {
        // A count below zero is an entry too many, not a missing one.
        const bool unmatched = int16_t(pNamesLeft[i]) > 0;
        // Two sources make a lost record: names left without an entry, and, from record 16 up,
        // files for which the link pass found no entry at all. The count is read as signed: 2
        // means two names unmatched, while 0xFFFF reads as -1 and is not lost.
        if ((unmatched || (i >= 16 && UnlinkedRecords.Lookup(i))) && !LostRecords.Add(i, 1))
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    // These numbers are now part of LostRecords as far as they count, and the set starts empty for
    // a later run.
    UnlinkedRecords.RemoveAll();

    // Names back into the directories they give.
    if (LostRecords.GetTotalNums() != 0) {
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Recovering %u orphan files...",
                         unsigned(LostRecords.GetTotalNums()));
        NumberList lost(mm, LostRecords);
        if (lost.failed)
            return NTFS_FAIL(log, api::kErrNoMemory);
        // Records that are settled are collected here and taken out of LostRecords in one step
        // after the loop.
        CNumSetT<uint32_t> relinked(mm);
        uint64_t count = 0;
        for (uint32_t k = 0; k < lost.count; ++k) {
            const uint32_t n = lost.numbers[k];
            if (IsBreak())
                return api::kErrCancelled;
            Result r = api::kOk;
            CAutoFileMFTRecord file(TakeRecord(n, &r));
            if (file.Get() == nullptr)
                return NTFS_FAIL(log, r);
            // A free record or an extension record is no file of its own, so it leaves the lost
            // set without being counted as recovered.
            if (!file->InUse() || !file->IsBaseRecord()) {
                if (!relinked.Add(n, 1))
                    return NTFS_FAIL(log, api::kErrNoMemory);
                continue;
            }
            // Repeated names must go before the re-link: one entry would answer for both copies
            // and the counts would not come out even.
            bool names = false;
            r = RemoveDuplicateNames(this, file.Get(), pMsg, bFix != 0, &names);
            if (r == api::kOk)
                r = file->CheckFileNames(pMsg, bFix != 0, true, nullptr, &names);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            bool linked = false;
            r = file->InsertOrphan(pMsg, bFix != 0, false, count, &linked);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            if (!linked && n == kRootNumber) {
                // The root's "." lives in its own index, where the re-link
                // of the driver never looks.
                r = RelinkRootSelf(file.Get(), count, &linked);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
            if (linked) {
                if (!relinked.Add(n, 1))
                    return NTFS_FAIL(log, api::kErrNoMemory);
                // Names that cannot be linked go, except a system file's.
                if (bFix != 0 && !IsKeptRecord(n, file.Get())) {
                    // This second call comes only after a name has been linked. A file with no
                    // linked name keeps its names, because RecoverLost groups lost files by the
                    // parents those names give.
                    bool again = false;
                    r = file->InsertOrphan(pMsg, true, true, count, &again);
                    if (r != api::kOk)
                        return NTFS_FAIL(log, r);
                }
                // The running count is also handed to the re-link calls; RelinkRootSelf stops
                // printing its message once it reaches 10.
                ++count;
            }
            if (bFix != 0) {
                if (file->IsDirtyEx()) {
                    r = file->FlushInTransaction(nullptr, false);
                    if (r != api::kOk)
                        return NTFS_FAIL(log, r);
                }
            } else {
                // Without fix the checks may have changed the record in memory; dropping the dirty
                // state keeps those changes from being written by a later flush.
                file->ClearDirtyEx();
            }
        }
        if (!LostRecords.Remove(relinked))
            return NTFS_FAIL(log, api::kErrNoMemory);
        pMsg->PutMessage(api::kMsgInfo, "Recovered %u orphans.", unsigned(count));
    }

    bool cut = false;
    // Must come before the lost records are dealt with, since a directory whose last name is cut
    // here is added to LostRecords. Take 30 holding 31 and 31 holding 30: with the edge from 31 to
    // 30 cut, 30 has no name left and is lost.
    Result r = BreakCycles(&cut);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    *changed = *changed || cut;

    // System files stay where they are: the system-file pass rebuilds what
    // it can, and what is left is a finding.
    {
        // A new snapshot is needed, because the re-link has removed numbers from the set and the
        // cycle pass may have added some.
        NumberList lost(mm, LostRecords);
        if (lost.failed)
            return NTFS_FAIL(log, api::kErrNoMemory);
        for (uint32_t k = 0; k < lost.count; ++k) {
            const uint32_t n = lost.numbers[k];
            CAutoFileMFTRecord file(TakeRecord(n, &r));
            if (file.Get() == nullptr)
                return NTFS_FAIL(log, r);
            if (!IsKeptRecord(n, file.Get()))
                continue;
            HexText hex(n);
            pMsg->PutMessage(api::kMsgInfo, "System file 0x%s is not linked and stays as it is.",
                             hex.text);
            *changed = true;
            bLeftUnrepaired = true;
            // Taking the number out here is what protects the file: the steps below act on
            // whatever is still in LostRecords.
            if (!LostRecords.Remove(n, 1))
                return NTFS_FAIL(log, api::kErrNoMemory);
        }
    }

    if (LostRecords.GetTotalNums() != 0) {
        bool lostChanged = false;
        r = (Options & kChkDeleteLost) != 0 ? DeleteLost(&lostChanged) : RecoverLost(&lostChanged);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        *changed = *changed || lostChanged;
    }

    if (bFix == 0)
        return api::kOk;
    CAutoFileMFTRecord root(TakeRecord(kRootNumber, &r));
    if (root.Get() == nullptr)
        return NTFS_FAIL(log, r);
    // The root directory may have gained entries above. Its index is flushed before its record,
    // since $INDEX_ROOT is an attribute of that record.
    if (root->m_Index != nullptr && root->m_Index->IsDirty()) {
        r = root->m_Index->Flush();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    if (root->IsDirtyEx()) {
        r = root->FlushInTransaction(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    r = FlushStores();
    return r != api::kOk ? NTFS_FAIL(log, r) : Result{api::kOk};
}

// Looks for the root's name that has the root itself as parent, and adds the matching entry to the
// root's index when it is absent. `linked` stays false only when there is no such name or the
// lookup fails; it is set without fix too, so both modes count the root alike.
Result CCheckNtfs::RelinkRootSelf(CFileMFTRecord* root, uint64_t reported, bool* linked) {
    *linked = false;
    const uint8_t* self = root->FindName(
        nullptr, [](const uint8_t* v) { return NtfsLoad32(v, ntfs_fn::kParent) == kRootNumber; });
    if (self == nullptr)
        return api::kOk;
    Result r = root->InitIndex();
    if (r != api::kOk)
        return r;
    const CompareNameParams lookup{m_Upcase, 1, 1};
    // Starts as "not equal", so only a lookup that finds the entry makes it 0.
    int cmp = -1;
    uint8_t* entry = nullptr;
    r = root->m_Index->FindEntry(self + ntfs_fn::kName, self[ntfs_fn::kNameLength], &lookup, &cmp,
                                 &entry);
    if (r != api::kOk)
        return r;
    *linked = true;
    // The entry is there already, so nothing is written, yet the root still counts as linked and
    // leaves the lost set.
    if (cmp == 0)
        return api::kOk;
    if (reported < 10)
        pMsg->PutMessage(api::kMsgInfo,
                         "Recovering orphaned file \".\" (0x5) into directory \".\" (0x5).");
    if (bFix == 0)
        return api::kOk;
    // The index entry and the record's link count go to disk in one transaction, so neither is
    // stored without the other.
    r = StartTransaction();
    if (r != api::kOk)
        return r;
    r = root->m_Index->AddNames(root->Reference(), self, true, nullptr);
    if (r == api::kOk)
        r = root->m_Index->Flush();
    // The link pass counted no entry for it.
    FollowNames(root);
    if (r == api::kOk && root->IsDirtyEx())
        r = root->Flush(nullptr, false);
    // The comma expression drops the result of AbortTransaction, so the caller gets the error that
    // caused the abort. The other transactions here end in the same way.
    return r == api::kOk ? EndTransaction() : (AbortTransaction(), r);
}

// Deletes every record still in LostRecords, directories with the tree below them. System files
// must already be out of the set.
Result CCheckNtfs::DeleteLost(bool* changed) {
    api::IBaseLog* log = GetLog();
    NumberList lost(Memory(), LostRecords);
    if (lost.failed)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint32_t deleted = 0;
    for (uint32_t k = 0; k < lost.count; ++k) {
        const uint32_t n = lost.numbers[k];
        *changed = true;
        ++deleted;
        // Without fix the records are counted but not even read, so the total is what a run with
        // fix would set out to delete.
        if (bFix == 0)
            continue;
        if (IsBreak())
            return api::kErrCancelled;
        Result r = api::kOk;
        CAutoFileMFTRecord file(TakeRecord(n, &r));
        if (file.Get() == nullptr)
            return NTFS_FAIL(log, r);
        // The contents go before the directory itself, as nothing would name them afterwards. When
        // the index does not open there is nothing to walk, and just the record is deleted.
        if ((file->RecordFlags() & ntfs_rec::kFlagDirectory) != 0 &&
            file->InitIndex() == api::kOk) {
            r = DeleteDir(file.Get());
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        // DeleteDir leaves the starting directory to its caller, so it is deleted here like a
        // plain file. Each record has its own transaction; a break between two records leaves the
        // finished ones deleted.
        r = StartTransaction();
        if (r == api::kOk) {
            r = file->Delete();
            r = r == api::kOk ? EndTransaction() : (AbortTransaction(), r);
        }
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    pMsg->PutMessage(api::kMsgInfo, "Deleted %u orphans.", deleted);
    return api::kOk;
}

// Gives lost files a name under a new found.NNN in two rounds: first those that share a lost
// parent with at least one other, moved together into a dirNNN.chk each; then the remaining ones
// singly, with a made-up name. A file leaves LostRecords only once it has a name again, so the
// second round picks up what the first did not move.
Result CCheckNtfs::RecoverLost(bool* changed) {
    api::IBaseLog* log = GetLog();
    api::IBaseMemoryManager* mm = Memory();
    Result r = api::kOk;
    if (m_NtfsVersion >= 0x0300 && m_Security == nullptr && bFix != 0) {
        // New folders inherit their descriptors from the store; without it
        // they are made all the same.
        r = LoadSecure();
        if (r != api::kOk && log != nullptr)
            log->Trace(2, 0, "$Secure does not load: %x", unsigned(r));
    }
    pMsg->PutMessage(api::kMsgInfo, "Recovering %u lost files/directories...",
                     unsigned(LostRecords.GetTotalNums()));
    *changed = true;

    CAutoFileMFTRecord root(TakeRecord(kRootNumber, &r));
    if (root.Get() == nullptr)
        return NTFS_FAIL(log, r);
    r = root->InitIndex();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    char text[16] = "";
    uint16_t name[16];
    uint32_t length = 0;
    bool free = false;
    const CompareNameParams lookup{m_Upcase, 0, 1};
    // Takes the first number not in use: with found.000 and found.001 present the loop ends with
    // "found.002". `text`, `name` and `length` still hold that name afterwards, because the loop
    // stops before writing the next one.
    for (uint32_t n = 0; n < kLostLimit && !free; ++n) {
        std::snprintf(text, sizeof text, "found.%03X", n);
        Units(text, name, &length);
        int cmp = -1;
        uint8_t* entry = nullptr;
        r = root->m_Index->FindEntry(name, length, &lookup, &cmp, &entry);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        free = cmp != 0;
    }
    // Failing to make the folder does not end the check: the result is kOk, and bLeftUnrepaired
    // records that the lost files remain.
    auto cannot = [&]() {
        pMsg->PutMessage(api::kMsgInfo, "Can't create \"%s\" to restore lost files.", text);
        bLeftUnrepaired = true;
        return Result{api::kOk};
    };
    // Without fix the search for a name has been made but no folder is, so the files are reported
    // as not restored.
    if (!free || bFix == 0)
        return cannot();
    CFileMFTRecord* made = nullptr;
    r = root->CreateRecordInDir(name, length, ntfs_fa::kDirectoryIndex, nullptr, &made);
    CAutoFileMFTRecord folder(made);
    // The index is opened at once because the later steps use folder->m_Index directly.
    if (r == api::kOk)
        r = folder->InitIndex();
    if (r != api::kOk) {
        if (log != nullptr)
            log->Trace(2, 0, "Lost-files folder not made: %x", unsigned(r));
        return cannot();
    }
    // A grown $MFT is told in its own record before files move there.
    if (m_MftRecord != nullptr && m_MftRecord->IsDirtyEx()) {
        r = m_MftRecord->FlushInTransaction(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    pMsg->PutMessage(api::kMsgInfo, "Created \"%s\" folder for lost files.", text);
    const MFTReference folderRef = folder->Reference();
    uint32_t recovered = 0;

    // Lost files grouped by the parent their own names give.
    DirGraph.m_MemMgr = mm;
    // The directory graph has served its purpose once the cycles are cut. Its storage is used
    // again for edges from a parent to its lost files, so the old edges must go first.
    DirGraph.Empty();
    // The grouping loop reads m_Buckets directly, so the table must exist even if no edge is
    // added.
    if (!DirGraph.AllocBuckets())
        return NTFS_FAIL(log, api::kErrNoMemory);
    {
        NumberList lost(mm, LostRecords);
        if (lost.failed)
            return NTFS_FAIL(log, api::kErrNoMemory);
        for (uint32_t k = 0; k < lost.count; ++k) {
            CAutoFileMFTRecord file(TakeRecord(lost.numbers[k], &r));
            if (file.Get() == nullptr)
                return NTFS_FAIL(log, r);
            bool memory = true;
            file->FindName(nullptr, [&](const uint8_t* v) {
                const uint32_t parent = NtfsLoad32(v, ntfs_fn::kParent);
                // A file that names itself as its parent gets no edge, or it would be put into a
                // group made for itself. The callback cannot return an error, so lack of memory is
                // carried out in a flag.
                if (parent != lost.numbers[k] && !DirGraph.AddEdge(parent, lost.numbers[k]))
                    memory = false;
                return false;
            });
            if (!memory)
                return NTFS_FAIL(log, api::kErrNoMemory);
        }
    }
    CNumSetT<uint32_t> groups(mm);
    for (uint32_t b = 0; b < CDGraph::kBuckets; ++b)
        for (CDGraph::sParent* p = DirGraph.m_Buckets[b]; p != nullptr; p = p->next) {
            CDGraph::ParentsCounter counter{0, 2};
            (void)splay_foreach_helper_ex(p->tree, CDGraph::OnGetParentsWithChildren, &counter);
            // One lost child makes no group and is left to the second round. Files that name the
            // root as parent are not grouped either, since the root is not a lost folder. Parents
            // 40 with three children and 52 with one give a single group, for 40.
            if (counter.count >= 2 && p->vertex != kRootNumber && !groups.Add(p->vertex, 1))
                return NTFS_FAIL(log, api::kErrNoMemory);
        }
    NumberList parents(mm, groups);
    if (parents.failed)
        return NTFS_FAIL(log, api::kErrNoMemory);
    for (uint32_t g = 0; g < parents.count && LostFolders < kLostLimit; ++g) {
        const uint32_t parent = parents.numbers[g];
        CNumSetT<uint32_t> children(mm);
        if (DirGraph.ForEachChildBlock(parent, CDGraph::OnGetChildrenForParent, &children) != 0)
            return NTFS_FAIL(log, api::kErrNoMemory);
        char groupText[16];
        // LostFolders numbers the groups and the single directories of the second round alike, so
        // the names do not clash: after groups dir000.chk and dir001.chk the first single
        // directory is dir002.chk.
        std::snprintf(groupText, sizeof groupText, "dir%03X.chk", LostFolders);
        uint16_t groupName[16];
        uint32_t groupLength = 0;
        Units(groupText, groupName, &groupLength);
        CFileMFTRecord* groupMade = nullptr;
        r = folder->CreateRecordInDir(groupName, groupLength, ntfs_fa::kDirectoryIndex, nullptr,
                                      &groupMade);
        CAutoFileMFTRecord group(groupMade);
        if (r == api::kOk)
            r = group->InitIndex();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        ++LostFolders;
        pMsg->PutMessage(api::kMsgInfo, "Created \"%s\" subfolder for lost files.", groupText);
        const MFTReference groupRef = group->Reference();
        NumberList members(mm, children);
        if (members.failed)
            return NTFS_FAIL(log, api::kErrNoMemory);
        for (uint32_t k = 0; k < members.count; ++k) {
            const uint32_t n = members.numbers[k];
            if (IsBreak())
                return api::kErrCancelled;
            CAutoFileMFTRecord file(TakeRecord(n, &r));
            if (file.Get() == nullptr)
                return NTFS_FAIL(log, r);
            bool moved = false, names = false;
            // The names under the old parent are given the group as their parent, with entries in
            // the group's index; the name check then works on that same index.
            r = file->NewParent(pMsg, true, parent, &groupRef, group->m_Index, &moved);
            if (r == api::kOk)
                r = file->CheckFileNames(pMsg, true, true, group->m_Index, &names);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            if (file->IsDirtyEx()) {
                r = file->FlushInTransaction(nullptr, false);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
            // A file that did not move, or ended up without a name, stays in LostRecords for the
            // second round.
            if (moved && file->GetNamesCount(true) != 0) {
                if (!LostRecords.Remove(n, 1))
                    return NTFS_FAIL(log, api::kErrNoMemory);
                ++recovered;
            }
        }
        // The group's own index and record are written after its members have been entered, index
        // first, and both in one transaction.
        r = StartTransaction();
        if (r == api::kOk) {
            if (group->m_Index->IsDirty())
                r = group->m_Index->Flush();
            if (r == api::kOk)
                r = group->Flush(nullptr, false);
            r = r == api::kOk ? EndTransaction() : (AbortTransaction(), r);
        }
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }

    // The rest, one by one, under names of their own.
    NumberList rest(mm, LostRecords);
    // Read again from the set, which now holds the ungrouped files, those not moved, and the
    // groups for which no folder number was left.
    if (rest.failed)
        return NTFS_FAIL(log, api::kErrNoMemory);
    for (uint32_t k = 0; k < rest.count; ++k) {
        const uint32_t n = rest.numbers[k];
        // Either counter at its limit ends the round for files and directories alike; the records
        // not reached stay in LostRecords and the volume counts as not fully repaired.
        if (LostFiles >= kLostLimit || LostFolders >= kLostLimit) {
            pMsg->PutMessage(api::kMsgInfo, "To many losts: %u files and %u dirs (more than 4096).",
                             LostFiles, LostFolders);
            bLeftUnrepaired = true;
            break;
        }
        if (IsBreak())
            return api::kErrCancelled;
        CAutoFileMFTRecord file(TakeRecord(n, &r));
        if (file.Get() == nullptr)
            return NTFS_FAIL(log, r);
        bool names = false;
        r = file->CheckFileNames(pMsg, true, true, nullptr, &names);
        if (r == api::kOk)
            r = file->DeleteAllFileNames();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        const bool directory = (file->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
        char own[16];
        std::snprintf(own, sizeof own, directory ? "dir%03X.chk" : "fil%03X.chk",
                      directory ? LostFolders : LostFiles);
        // Room for the fixed part of a $FILE_NAME value and 16 letters, zeroed so that fields not
        // set below are 0.
        uint8_t value[ntfs_fn::kName + 2 * 16] = {};
        folderRef.Store(value + ntfs_fn::kParent);
        r = file->FillAttrFName(nullptr, value + ntfs_fn::kCreation);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        uint32_t ownLength = 0;
        uint16_t ownName[16];
        Units(own, ownName, &ownLength);
        value[ntfs_fn::kNameLength] = uint8_t(ownLength);
        // A POSIX name stands alone and needs no DOS partner, so the file ends up with one name
        // and one link.
        value[ntfs_fn::kNamespace] = ntfs_fn::kNamespacePosix;
        std::memcpy(value + ntfs_fn::kName, ownName, 2u * ownLength);
        r = file->AddFileNameAttribute(value, nullptr);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // The old names are gone and one was added, so the link count in the header must follow
        // before the record is written.
        FollowNames(file.Get());
        file->MarkDirty(nullptr);
        // The entry in the folder and the name in the file are written together; stored apart, one
        // could remain without the other and the file would be an orphan again.
        r = StartTransaction();
        if (r == api::kOk) {
            r = folder->m_Index->AddNames(file->Reference(), value, true, nullptr);
            if (r == api::kOk && folder->m_Index->IsDirty())
                r = folder->m_Index->Flush();
            if (r == api::kOk)
                r = file->Flush(nullptr, false);
            r = r == api::kOk ? EndTransaction() : (AbortTransaction(), r);
        }
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // The counter that gave the name its number moves on only after the write succeeded, and
        // only the one for this kind.
        if (directory)
            ++LostFolders;
        else
            ++LostFiles;
        ++recovered;
        (void)LostRecords.Remove(n, 1);
    }
    // Writes what is still pending in the found.NNN folder itself, such as entries for the group
    // folders made in it.
    r = StartTransaction();
    if (r == api::kOk) {
        if (folder->m_Index->IsDirty())
            r = folder->m_Index->Flush();
        if (r == api::kOk)
            r = folder->Flush(nullptr, false);
        r = r == api::kOk ? EndTransaction() : (AbortTransaction(), r);
    }
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    pMsg->PutMessage(api::kMsgInfo, "Lost files recovering is completed. Recovered %u files.",
                     recovered);
    return api::kOk;
}

// Takes the cut edges from the graph and, with fix, removes the names and entries behind them on
// disk. A child left with no other name is added to LostRecords, so this must run before those are
// handled. Without fix the cycles are only reported.
Result CCheckNtfs::BreakCycles(bool* changed) {
    api::IBaseLog* log = GetLog();
    api::IBaseMemoryManager* mm = Memory();
    *changed = false;
    RootParents.RemoveAll();
    DirGraph.m_MemMgr = mm;
    list_head list;
    InitListHead(&list);
    // Frees the edges on every way out. It is declared after `list`, so it is destroyed first,
    // while the list head still exists.
    struct ListGuard {
        list_head* list;
        api::IBaseMemoryManager* mm;
        ~ListGuard() { FreeEdgeList(list, mm); }
    } guard{&list, mm};
    if (!DirGraph.EliminateCycles(&list))
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint32_t cycles = 0;
    for (list_head* p = list.next; p != &list; p = p->next) {
        // The cast from the list node to the edge relies on `link` being the first member of
        // DGraphEdge.
        const auto* e = reinterpret_cast<const DGraphEdge*>(p);
        // The root holding itself is its normal "." entry and no cycle. The loop that removes
        // names skips this edge for the same reason.
        if (!(e->parent == kRootNumber && e->child == kRootNumber))
            ++cycles;
    }
    // Edges into the root from directories the root does not reach: the
    // search keeps them, yet the root belongs to no other directory. They
    // are cut as the cycle edges are, and the root is never lost.
    if (DirGraph.m_Buckets != nullptr)
        for (uint32_t b = 0; b < CDGraph::kBuckets; ++b)
            for (CDGraph::sParent* p = DirGraph.m_Buckets[b]; p != nullptr; p = p->next)
                if (p->vertex != kRootNumber && DirGraph.HasEdge(p->vertex, kRootNumber) &&
                    !RootParents.Add(p->vertex, 1))
                    return NTFS_FAIL(log, api::kErrNoMemory);
    {
        // The parents were collected first and their edges are removed only now, because removing
        // them during the walk would change the bucket lists being walked.
        NumberList parents(mm, RootParents);
        if (parents.failed)
            return NTFS_FAIL(log, api::kErrNoMemory);
        for (uint32_t k = 0; k < parents.count; ++k) {
            (void)DirGraph.RemoveEdge(parents.numbers[k], kRootNumber);
            auto* e = static_cast<DGraphEdge*>(mm->Malloc(sizeof(DGraphEdge), 0));
            if (e == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            e->parent = parents.numbers[k];
            e->child = kRootNumber;
            // Appends the edge at the tail of the circular list, so the loop below treats it like
            // a cycle edge and the guard frees it. It was not in the cycle count taken above; it
            // has the message below instead.
            e->link.prev = list.prev;
            e->link.next = &list;
            list.prev->next = &e->link;
            list.prev = &e->link;
            HexText hex(e->parent);
            pMsg->PutMessage(api::kMsgInfo, "Removing the root folder's entry in folder 0x%s.",
                             hex.text);
            *changed = true;
        }
    }
    if (cycles != 0) {
        pMsg->PutMessage(api::kMsgInfo, "Detected %u cycle(s) in directories tree.", cycles);
        *changed = true;
    }
    if (bFix == 0)
        return api::kOk;

    for (list_head* p = list.next; p != &list; p = p->next) {
        const auto* e = reinterpret_cast<const DGraphEdge*>(p);
        if (e->parent == kRootNumber && e->child == kRootNumber)
            continue;
        Result r = api::kOk;
        CAutoFileMFTRecord child(TakeRecord(e->child, &r));
        if (child.Get() == nullptr)
            return NTFS_FAIL(log, r);
        CAutoFileMFTRecord dir;
        // For a directory that holds itself, parent and child are one record, so the child's
        // object serves as holder and `dir` stays empty.
        CFileMFTRecord* holder = child.Get();
        if (e->parent != e->child) {
            dir.Reset(TakeRecord(e->parent, &r));
            if (dir.Get() == nullptr)
                return NTFS_FAIL(log, r);
            holder = dir.Get();
        }
        r = holder->InitIndex();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        CIndexName* index = holder->m_Index;
        // Names can be taken out only of an index of file names with the matching collation;
        // anything else stops the pass.
        if (index == nullptr || index->IndexedType() != kAttrFileName ||
            index->Collation() != kCollationFileName)
            return NTFS_FAIL(log, api::kErrInconsistent);
        // Must be worked out before the names are removed. If 30 is cut from 31 but also has a
        // name in 12, it stays linked there and is not lost. The root counts as keeping its name
        // in any case.
        const bool keepsName = e->child == kRootNumber || HasNameOutside(child.Get(), e->parent);
        if (!keepsName && IsKeptRecord(e->child, child.Get())) {
            // A system file is never left without a name.
            bLeftUnrepaired = true;
            continue;
        }
        r = StartTransaction();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        r = RemoveNamesUnder(child.Get(), e->parent, index);
        if (r == api::kOk && index->IsDirty())
            r = index->Flush();
        // When holder and child are the same record, the flush of the child below writes it, so it
        // is not flushed here as well.
        if (r == api::kOk && holder != child.Get() && holder->IsDirtyEx())
            r = holder->Flush(nullptr, false);
        if (r == api::kOk)
            r = child->Flush(nullptr, false);
        r = r == api::kOk ? EndTransaction() : (AbortTransaction(), r);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // A child that keeps a name elsewhere is still linked.
        if (!keepsName && !LostRecords.Add(e->child, 1))
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    return api::kOk;
}

// Deletes what lies below `dir`, depth first, with a stack of its own instead of recursion, so
// deep trees do not use up the call stack. `dir` itself is neither deleted nor released, and its
// index must be open already. The caller deletes the record afterwards.
Result CCheckNtfs::DeleteDir(CFileMFTRecord* dir) {
    api::IBaseLog* log = GetLog();
    api::IBaseMemoryManager* mm = Memory();
    if (dir == nullptr || dir->m_Index == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    struct Level {
        CFileMFTRecord* dir;
        uint8_t* entry;
    };
    uint32_t capacity = 16, depth = 0;
    auto* stack = static_cast<Level*>(mm->Malloc(capacity * sizeof(Level), 0));
    if (stack == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // The directories now on the stack. An entry that leads back to one of them is passed over, so
    // a loop in the tree cannot keep the walk going for ever.
    CNumSetT<uint32_t> onPath(mm);
    auto cleanup = [&](Result r) {
        // Starts at 1 because stack[0].dir belongs to the caller. The captures are by reference,
        // so the stack and depth of the moment are used, also after the stack has grown.
        for (uint32_t d = 1; d < depth; ++d)
            stack[d].dir->Release();
        mm->Free(stack);
        return r;
    };
    stack[depth++] = Level{dir, nullptr};
    if (!onPath.Add(dir->m_Number, 1))
        return cleanup(NTFS_FAIL(log, api::kErrNoMemory));
    dir->m_Index->ReleasePath(&dir->m_Index->Path());

    // Takes a file's names under `parent`; with none left the file goes.
    auto unlink = [&](CFileMFTRecord* file, uint32_t parent) -> Result {
        // Each file is one transaction, so a break or an error later in the tree leaves those
        // already done complete.
        Result r = StartTransaction();
        if (r != api::kOk)
            return r;
        r = RemoveNamesUnder(file, parent, nullptr);
        if (r == api::kOk)
            r = file->GetNamesCount(false) == 0 ? file->Delete() : file->Flush(nullptr, false);
        return r == api::kOk ? EndTransaction() : (AbortTransaction(), r);
    };

    while (depth > 0) {
        // This reference points into the stack and is stale once the stack has been replaced by a
        // larger one; the branch that grows it therefore goes straight on to the next round.
        Level& top = stack[depth - 1];
        if (IsBreak())
            return cleanup(api::kErrCancelled);
        Result r = top.dir->m_Index->FindNextSorted(&top.entry);
        if (r != api::kOk)
            return cleanup(NTFS_FAIL(log, r));
        if (top.entry == nullptr) {
            // This directory is empty now; below the first, it goes too.
            const uint32_t number = top.dir->m_Number;
            (void)onPath.Remove(number, 1);
            if (depth == 1)
                break;
            CFileMFTRecord* done = top.dir;
            // The level is popped before the unlink, so that cleanup does not release this record
            // a second time if the unlink fails. The new top is the directory that held it.
            --depth;
            r = unlink(done, stack[depth - 1].dir->m_Number);
            done->Release();
            if (r != api::kOk)
                return cleanup(NTFS_FAIL(log, r));
            continue;
        }
        const auto* e = reinterpret_cast<const NtfsDirEntry*>(top.entry);
        const uint8_t* key = e->Key();
        // The DOS half of a name pair is skipped since its partner entry leads to the same file,
        // and the unlink removes both names under this parent together.
        if (e->KeyLength() < kUsableName || key[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceDos)
            continue;
        const uint32_t number = e->Reference().number;
        if (number == top.dir->m_Number || onPath.Lookup(number))
            continue;
        CFileMFTRecord* file = CreateFileMFTRecord(number);
        if (file == nullptr)
            return cleanup(NTFS_FAIL(log, api::kErrNoMemory));
        // A record that cannot be read, is free or belongs to the system is left alone and just
        // its entry is passed over. Init runs only when the record has no image yet.
        if ((file->Image() == nullptr && file->Init(number) != api::kOk) || !file->InUse() ||
            IsKeptRecord(number, file)) {
            file->Release();
            continue;
        }
        const bool directory = (file->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
        // A directory with a name elsewhere lives on there, whole.
        if (directory && !HasNameOutside(file, top.dir->m_Number) && depth < kMaxDirDepth &&
            file->InitIndex() == api::kOk) {
            // Doubles the room when full: 16, 32, 64 and so on, with the depth limit keeping it at
            // 1024 levels at most.
            if (depth == capacity) {
                auto* grown = static_cast<Level*>(mm->Malloc(2u * capacity * sizeof(Level), 0));
                if (grown == nullptr) {
                    file->Release();
                    return cleanup(NTFS_FAIL(log, api::kErrNoMemory));
                }
                std::memcpy(grown, stack, capacity * sizeof(Level));
                mm->Free(stack);
                stack = grown;
                capacity *= 2;
            }
            if (!onPath.Add(number, 1)) {
                // The record is not on the stack yet, so cleanup would not release it.
                file->Release();
                return cleanup(NTFS_FAIL(log, api::kErrNoMemory));
            }
            file->m_Index->ReleasePath(&file->m_Index->Path());
            // From here the stack owns the record. The parent keeps its place in `entry` and goes
            // on with the next entry once this child has been popped.
            stack[depth++] = Level{file, nullptr};
            continue;
        }
        // At the depth limit the walk ends with an error rather than deleting a directory whose
        // contents were not visited.
        if (directory && depth >= kMaxDirDepth) {
            file->Release();
            return cleanup(NTFS_FAIL(log, api::kErrInconsistent));
        }
        // Reached by plain files, by directories with a name elsewhere and by those whose index
        // does not open. They lose their names under this directory, and the record goes only if
        // no name is left.
        r = unlink(file, top.dir->m_Number);
        file->Release();
        if (r != api::kOk)
            return cleanup(NTFS_FAIL(log, r));
    }
    return cleanup(api::kOk);
}

}  // namespace VOZD
