// The directory pass of the NTFS check: every index of every record that
// carries one is checked, rebuilt when it cannot be repaired, sorted and
// its file-name entries checked against the records they name (which
// counts the links and names found and fills the directory graph); then
// the hard-link counts follow what the entries say.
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
constexpr uint32_t kSecureNumber = 9;
constexpr uint32_t kExtendNumber = 11;
constexpr uint32_t kIndexRootKeep = 16;  // type, collation, sizes of the old root
constexpr size_t kAttrDefType = 0x80;
constexpr size_t kAttrDefFlags = 0x8C;
constexpr uint32_t kAttrDefDuplicates = 0x04;

const uint16_t kI30Name[4] = {'$', 'I', '3', '0'};
const uint16_t kQName[2] = {'$', 'Q'};

struct HexText {
    explicit HexText(uint64_t v) { U64toAh(v, text); }
    char text[24];
};

bool NamedAs(const Attribute* a, const uint16_t* name, uint32_t length) {
    return a->NameLength() == length &&
           std::memcmp(a->Bytes() + a->NameOffset(), name, 2u * length) == 0;
}

// The first name of a file for messages (a non-DOS one when there is one).
void FileLabel(CFileSystemNtfs* volume, CFileMFTRecord* file, char* out) {
    out[0] = 0;
    const uint8_t* fn = file->FindName(
        nullptr, [](const uint8_t* v) { return v[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos; });
    if (fn == nullptr)
        fn = file->GetNameByPos(0);
    if (fn != nullptr)
        volume->U2A(reinterpret_cast<const uint16_t*>(fn + ntfs_fn::kName),
                    fn[ntfs_fn::kNameLength], out);
}

// The next $INDEX_ROOT of the record in attribute order after `previous`
// (null: the first); null at the end. Taken afresh each time, since a
// rebuild moves the record's attributes.
const Attribute* NextIndexRoot(CFileSystemNtfs* volume, CFileMFTRecord* file,
                               const Attribute* previous) {
    const Attribute* best = nullptr;
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = file->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = file->EnumAttributesEx(a, &cursor)) {
        if (a->Type() != kAttrIndexRoot)
            continue;
        if (previous != nullptr && CAttribute::Compare(volume, a, previous) <= 0)
            continue;
        if (best == nullptr || CAttribute::Compare(volume, a, best) < 0)
            best = a;
    }
    return best;
}

}  // namespace

Result CCheckNtfs::AddDirEdge(uint32_t dir, uint32_t file) {
    ++DirEdges;
    if (DirGraph.m_MemMgr == nullptr)
        DirGraph.m_MemMgr = Memory();
    return DirGraph.AddEdge(dir, file) ? Result{api::kOk} : Result{api::kErrNoMemory};
}

void CCheckNtfs::FoundMinor() {
    if (bFix != 0) {
        if (Info.Status != kCheckErrorsLeft)
            Info.Status = kCheckRepaired;
    } else if (Info.Status == kCheckNotSupported || Info.Status == kCheckClean) {
        Info.Status = kCheckMinorErrors;
    }
}

CFileMFTRecord* CCheckNtfs::TakeRecord(uint32_t number, Result* r) {
    *r = api::kOk;
    CFileMFTRecord* rec = CreateFileMFTRecord(number);
    if (rec == nullptr) {
        *r = NTFS_FAIL(GetLog(), api::kErrNoMemory);
        return nullptr;
    }
    if (rec->Image() == nullptr) {
        *r = rec->Init(number);
        if (*r != api::kOk) {
            rec->Release();
            return nullptr;
        }
    }
    return rec;
}

Result CCheckNtfs::VerifyDirs(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    if (IndexedRecords == nullptr || pLinksLeft == nullptr || pNamesLeft == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (IndexedBits > kRootNumber)
        IndexedRecords[kRootNumber / 8] |= uint8_t(1u << (kRootNumber % 8));
    auto indexed = [&](uint32_t i) { return (IndexedRecords[i / 8] >> (i % 8) & 1) != 0; };
    uint64_t folders = 0;
    for (uint32_t i = 0; i < IndexedBits; ++i)
        folders += indexed(i) ? 1 : 0;
    pMsg->NewProgress(0, folders, "Verifying %u folders...", unsigned(folders));
    if (IndexedBits == 0) {
        if (ScratchRecord != nullptr)
            ScratchRecord->ClearDirtyEx();
        return api::kOk;
    }
    for (uint32_t i = 0; i < IndexedBits; ++i) {
        if (!indexed(i))
            continue;
        pMsg->StepIt(1);
        if (IsBreak())
            return api::kErrCancelled;
        const Result r = VerifyDir(i, changed);
        if (r != api::kOk)
            return r;
    }
    const Result r = VerifyLinkCounts();
    if (r != api::kOk)
        return r;
    if (ScratchRecord != nullptr)
        ScratchRecord->ClearDirtyEx();
    return api::kOk;
}

Result CCheckNtfs::VerifyDir(uint32_t i, bool* changed) {
    api::IBaseLog* log = GetLog();
    // A directory that cannot be read is not passed over: its children
    // would look lost and be moved away.
    Result r = ReadScratch(i);
    if (r != api::kOk) {
        HexText hex(i);
        pMsg->PutMessage(api::kMsgInfo, "Can't read folder 0x%s.", hex.text);
        return NTFS_FAIL(log, r);
    }
    CFileMFTRecord* rec = ScratchRecord;
    HexText hex(i);
    char label[1024];
    FileLabel(this, rec, label);
    bool danglingRemoved = false;
    r = RemoveDanglingIndexes(rec, hex.text, label, &danglingRemoved, changed);
    if (r != api::kOk)
        return r;

    bool skipNames = false;
    alignas(8) uint8_t previous[1024];
    bool havePrevious = false;
    for (;;) {
        const Attribute* root = NextIndexRoot(
            this, rec, havePrevious ? reinterpret_cast<const Attribute*>(previous) : nullptr);
        if (root == nullptr)
            break;
        const uint32_t keepBytes =
            root->Length() < sizeof(previous) ? root->Length() : uint32_t(sizeof(previous));
        if (uint32_t{root->NameOffset()} + 2u * root->NameLength() > keepBytes)
            return NTFS_FAIL(log, api::kErrInconsistent);
        std::memcpy(previous, root->Bytes(), keepBytes);
        havePrevious = true;
        r = VerifyIndex(rec, i, root, hex.text, label, danglingRemoved, &skipNames, changed);
        if (r != api::kOk)
            return r;
    }
    if (bFix == 0) {
        rec->ClearDirtyEx();
    } else if (rec->IsDirtyEx()) {
        // What the record itself lost (a dangling allocation) is
        // written with it; the freed clusters are already gone.
        r = rec->FlushInTransaction(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    return api::kOk;
}

// $INDEX_ALLOCATION without its $INDEX_ROOT.
Result CCheckNtfs::RemoveDanglingIndexes(CFileMFTRecord* rec, const char* hex, const char* label,
                                         bool* removed, bool* changed) {
    api::IBaseLog* log = GetLog();
    char indexName[1024];
    for (bool again = true; again;) {
        again = false;
        const AttributeListEntry* cursor = nullptr;
        for (const Attribute* a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
             a = rec->EnumAttributesEx(a, &cursor)) {
            if (a->Type() != kAttrIndexAllocation || a->LowestVcn() != 0)
                continue;
            uint16_t name[256];
            const uint32_t length = a->NameLength();
            a->CopyName(name);
            const AttributeListEntry* c2 = nullptr;
            if (rec->FindAttributeEx(nullptr, &c2, kAttrIndexRoot, name, length, nullptr,
                                     nullptr) != nullptr)
                continue;
            *changed = true;
            *removed = true;
            U2A(name, length, indexName);
            pMsg->PutMessage(api::kMsgInfo, "Record 0x%s (%s), Removing corrupt index \"%s\".", hex,
                             label, indexName);
            // Without fix only the record in memory changes.
            Result r = rec->RemoveAndFreeAttribute(kAttrIndexAllocation, name, length, nullptr);
            if (r == api::kOk)
                r = rec->RemoveAndFreeAttribute(kAttrBitmap, name, length, nullptr);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            again = true;
            break;
        }
    }
    return api::kOk;
}

// One index of directory `i`: its structure, its sort, the system views'
// own checks and the names of $I30 against the records they name.
Result CCheckNtfs::VerifyIndex(CFileMFTRecord* rec, uint32_t i, const Attribute* root,
                               const char* hex, const char* label, bool danglingRemoved,
                               bool* skipNames, bool* changed) {
    api::IBaseLog* log = GetLog();
    const bool v3 = m_NtfsVersion >= 0x0300;
    char indexName[1024];
    uint16_t name[256];
    const uint32_t nameLength = root->NameLength();
    root->CopyName(name);
    U2A(name, nameLength, indexName);
    const bool isI30 = NamedAs(root, kI30Name, 4);

    // The record's own $I30 object when it has one, so that no second
    // copy of the index's attributes is written over it later.
    CIndexName local(Memory(), this);
    CIndex& index = isI30 && rec->m_Index != nullptr ? *rec->m_Index : local;
    bool fatal = false, indexChanged = false;
    Result r = index.Check(rec, root, bFix != 0, pMsg, label, &fatal, &indexChanged, &MaxLsn);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (fatal || indexChanged)
        *changed = true;
    if (fatal) {
        pMsg->PutMessage(api::kMsgInfo, "Removing corrupt index \"%s\" in file 0x%s (%s).",
                         indexName, hex, label);
        if (bFix == 0)
            return api::kOk;
        r = ReplaceIndex(rec, i, &index, name, nameLength, isI30, hex, label, indexName);
        if (r != api::kOk)
            return r;
        // The names once listed there are orphans now; the orphan
        // pass enters them in the new index.
        *skipNames = true;
        return api::kOk;
    }
    if (!index.IsBound()) {
        // Reported by the check and left as it is: its entries are
        // not walked, so nothing may count its children as lost.
        pMsg->PutMessage(api::kMsgInfo, "Can't fix index \"%s\" in record 0x%s (%s).", indexName,
                         hex, label);
        bLeftUnrepaired = true;
        if (isI30)
            return NTFS_FAIL(log, api::kErrInconsistent);
        return api::kOk;
    }
    bool written = false;
    r = index.UpdateModified(pMsg, bFix != 0, label, &written);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (written)
        *changed = true;
    if ((written || danglingRemoved) && bFix == 0)
        return api::kOk;
    bool duplicates = false;
    const bool systemView = v3 && (i == kSecureNumber || i == m_ObjIdRecord || i == m_QuotaRecord);
    if (!systemView) {
        const uint32_t type =
            NtfsLoad32(root->Bytes() + root->ValueOffset(), ntfs_ir::kIndexedType);
        const uint8_t* def = QueryAttrDefEntry(type);
        if (def != nullptr && NtfsLoad32(def, kAttrDefType) == type)
            duplicates = (NtfsLoad32(def, kAttrDefFlags) & kAttrDefDuplicates) != 0;
    }
    bool sorted = false;
    r = index.CheckSort(duplicates, bFix != 0, pMsg, indexChanged || written, label, &sorted);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (sorted)
        *changed = true;
    ++Info.Directories;
    Info.DirectoryBytes += index.AllocationSize();
    if (sorted && bFix == 0)
        return api::kOk;
    if (v3) {
        r = VerifySystemIndex(rec, i, root, &index, label, skipNames, changed);
        if (r != api::kOk)
            return r;
    }
    if (!*skipNames && isI30) {
        bool named = false;
        r = index.CheckNames(bFix != 0, pMsg, (Options & kChkReportMinor) != 0, label, &named);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (named)
            *changed = true;
    }
    if (bFix != 0) {
        Result f = index.Flush();
        if (f == api::kOk)
            f = rec->FlushInTransaction(nullptr, false);
        if (f != api::kOk) {
            pMsg->PutMessage(api::kMsgInfo, "Can't fix index \"%s\" in record 0x%s (%s).",
                             indexName, hex, label);
            *changed = true;
            bLeftUnrepaired = true;
        }
    }
    return api::kOk;
}

// A corrupt index, with fix, gives way to an empty one the file may hold.
Result CCheckNtfs::ReplaceIndex(CFileMFTRecord* rec, uint32_t i, CIndex* indexIn,
                                const uint16_t* name, uint32_t nameLength, bool isI30,
                                const char* hex, const char* label, const char* indexName) {
    api::IBaseLog* log = GetLog();
    CIndex& index = *indexIn;
    uint8_t keep[kIndexRootKeep] = {};
    const Attribute* old =
        rec->FindAttributeEx(nullptr, nullptr, kAttrIndexRoot, name, nameLength, nullptr, nullptr);
    if (old != nullptr && old->NonResident() == 0 && old->ValueLength() >= kIndexRootKeep)
        std::memcpy(keep, old->Bytes() + old->ValueOffset(), kIndexRootKeep);
    // The indexed type and collation stay; the buffer geometry
    // comes from the volume, since the old one may be what made
    // the index unusable (a copy of it would fail again).
    if (isI30) {
        NtfsStore32(keep, ntfs_ir::kIndexedType, kAttrFileName);
        NtfsStore32(keep, ntfs_ir::kCollation, kCollationFileName);
    }
    NtfsStore32(keep, ntfs_ir::kBufferSize, m_IndexSize);
    keep[ntfs_ir::kUnits] =
        uint8_t(m_IndexSize >= m_ClusterSize ? m_IndexSize / m_ClusterSize : m_IndexSize / 512);
    // The replacement is one the file may hold, of the type and
    // collation its kind has: an index of names becomes the
    // directory's $I30 when it has none; any other the file may
    // not hold goes without one, since a check would refuse it
    // again.
    const bool names = NtfsLoad32(keep, ntfs_ir::kIndexedType) == kAttrFileName;
    bool replace = names ? isI30 || rec->FindAttributeEx(nullptr, nullptr, kAttrIndexRoot, kI30Name,
                                                         4, nullptr, nullptr) == nullptr
                         : true;
    replace = replace && (names ? index.ShapeRoot(i, kI30Name, 4, keep)
                                : index.ShapeRoot(i, name, nameLength, keep));
    index.ReleaseAttributes();
    Result r = rec->RemoveAndFreeAttribute(kAttrIndexAllocation, name, nameLength, nullptr);
    if (r == api::kOk)
        r = rec->RemoveAndFreeAttribute(kAttrBitmap, name, nameLength, nullptr);
    if (r == api::kOk)
        r = rec->RemoveAttribute(kAttrIndexRoot, name, nameLength, false, nullptr);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (isI30 && rec->m_Index != nullptr)
        rec->m_Index->ReleaseAttributes();
    if (replace) {
        CAttribute fresh(Memory(), this);
        r = names ? fresh.CreateIndexRoot(keep, nullptr, kI30Name, 4, 0)
                  : fresh.CreateIndexRoot(keep, nullptr, name, nameLength, 0);
        if (r == api::kOk)
            r = rec->InsertAttribute(reinterpret_cast<const Attribute*>(&fresh.Header()), false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        ++Info.Directories;
    }
    r = rec->FlushInTransaction(nullptr, false);
    if (r != api::kOk) {
        pMsg->PutMessage(api::kMsgInfo, "Can't fix index \"%s\" in record 0x%s (%s).", indexName,
                         hex, label);
        bLeftUnrepaired = true;
    }
    return api::kOk;
}

// The views of a 3.x volume with checks of their own: the files of
// $Extend, the object identifiers and the default quota; their entries
// name no files.
Result CCheckNtfs::VerifySystemIndex(CFileMFTRecord* rec, uint32_t i, const Attribute* root,
                                     CIndex* indexIn, const char* label, bool* skipNames,
                                     bool* changed) {
    api::IBaseLog* log = GetLog();
    CIndex& index = *indexIn;
    Result r = api::kOk;
    bool special = false;
    if (i == kExtendNumber) {
        r = LoadExtendFiles(rec);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    if (i == m_ObjIdRecord && m_ObjIdRecord != 0 && bObjIdChecked == 0) {
        r = index.CheckObjId(bFix != 0, pMsg, &ObjIdRecords, label, &special);
        bObjIdChecked = 1;
    } else if (i == m_QuotaRecord && m_QuotaRecord != 0 && bQuotaChecked == 0 &&
               NamedAs(root, kQName, 2)) {
        r = index.CheckQuotaDefaultId(bFix != 0, pMsg, label, &special);
        bQuotaChecked = 1;
    }
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (special)
        *changed = true;
    if (i == kSecureNumber ||
        (i != 0 && (i == m_ObjIdRecord || i == m_QuotaRecord || i == m_ReparseRecord))) {
        (void)NoDataRecords.Remove(i, 1);
        *skipNames = true;
    }
    return api::kOk;
}

// Hard links: what the header says less what the entries showed.
Result CCheckNtfs::VerifyLinkCounts() {
    api::IBaseLog* log = GetLog();
    char label[1024];
    uint32_t wrong = 0;
    for (uint32_t j = 0; j < IndexedBits; ++j) {
        if (pLinksLeft[j] == 0)
            continue;
        Result r = api::kOk;
        CAutoFileMFTRecord file(TakeRecord(j, &r));
        if (file.Get() == nullptr)
            return NTFS_FAIL(log, r);
        const uint16_t links = file->LinkCount();
        const uint16_t left = pLinksLeft[j];
        const uint16_t right = uint16_t(links - left);
        if (links == left) {
            if (!UnlinkedRecords.Add(j, 1))
                return NTFS_FAIL(log, api::kErrNoMemory);
        } else if (UnlinkedRecords.Lookup(j) && !UnlinkedRecords.Remove(j, 1)) {
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
        if ((Options & kChkReportMinor) != 0) {
            HexText hex(j);
            FileLabel(this, file.Get(), label);
            pMsg->PutMessage(api::kMsgInfo,
                             "minor error: record 0x%s \"%s\" has incorrect hardlinks count. "
                             "Should be %u instead of %u.",
                             hex.text, label, unsigned(right), unsigned(links));
        }
        ++wrong;
        FoundMinor();
        if (bFix != 0) {
            NtfsStore16(file->Image(), ntfs_rec::kLinkCount, right);
            file->SetDirty();
            r = file->FlushInTransaction(nullptr, false);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        // The entries now match the header.
        pLinksLeft[j] = 0;
    }
    if (wrong == 1)
        pMsg->PutMessage(api::kMsgInfo,
                         "Minor inconsistencies detected on the volume. 1 file contains incorrect "
                         "links count.");
    else if (wrong > 1)
        pMsg->PutMessage(api::kMsgInfo,
                         "Minor inconsistencies detected on the volume. %u files contain incorrect "
                         "links count.",
                         wrong);
    return api::kOk;
}

}  // namespace VOZD
