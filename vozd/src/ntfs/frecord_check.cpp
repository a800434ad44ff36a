// Checks of one file: its attribute list and sub-records, its names and
// their entries in the parents' indexes, orphaned names, the EA pair,
// short-name removal and the wiping of free tails. Without fix nothing
// reaches the disk; a name and its index entry are only ever changed
// together, and the link count always follows the names the file has.
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

namespace {

constexpr uint32_t kLevel = api::kMsgInfo;
constexpr uint32_t kBadClusRecord = 8;
constexpr uint32_t kOrphanMessages = 10;
constexpr size_t kDupSize = ntfs_fn::kNameLength - ntfs_fn::kCreation;
constexpr uint32_t kEaMax = 0x40000;
constexpr uint32_t kIndexRootMin = 32;

const uint16_t kI30[4] = {'$', 'I', '3', '0'};
const uint16_t kBad[4] = {'$', 'B', 'a', 'd'};

struct Hex {
    explicit Hex(uint64_t v) { U64toAh(v, text); }
    char text[24];
};

// The loaded record whose image holds `p`.
CMFTRecord* HolderOf(CFileMFTRecord* file, const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    const uint32_t size = file->m_Volume->m_RecordSize;
    if (b >= file->Image() && b < file->Image() + size)
        return file;
    for (rb_node* n = rb_node::first(file->m_SubRecords); n != nullptr; n = n->next()) {
        CMFTRecord* rec = RecordOfNode(n);
        if (b >= rec->Image() && b < rec->Image() + size)
            return rec;
    }
    return nullptr;
}

// The usable names of the file, in record order; at most `capacity`.
uint32_t CollectNames(CFileMFTRecord* file, const uint8_t** out, uint32_t capacity) {
    uint32_t n = 0;
    file->FindName(nullptr, [&](const uint8_t* value) {
        if (n < capacity)
            out[n++] = value;
        return false;
    });
    return n;
}

// The link count the names give: a Win32/DOS pair is one link.
void SetLinkCount(CFileMFTRecord* file) {
    const uint16_t count = file->GetNamesCount(true);
    if (count != file->LinkCount()) {
        NtfsStore16(file->Image(), ntfs_rec::kLinkCount, count);
        file->m_Dirty = 1;
    }
}

// The cached record `number`, loaded.
CFileMFTRecord* LoadFile(CFileSystemNtfs* volume, uint32_t number, Result* r) {
    *r = api::kOk;
    CFileMFTRecord* rec = volume->CreateFileMFTRecord(number);
    if (rec == nullptr) {
        *r = NTFS_FAIL(volume->GetLog(), api::kErrNoMemory);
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

// The index and the record that holds it, inside one transaction.
Result FlushIndexAndParent(CFileSystemNtfs* volume, CFileMFTRecord* parent) {
    Result r = volume->StartTransaction();
    if (r != api::kOk)
        return r;
    if (parent->m_Index != nullptr && parent->m_Index->IsDirty())
        r = parent->m_Index->Flush();
    if (r == api::kOk && parent->IsDirtyEx())
        r = parent->Flush(nullptr, false);
    if (r != api::kOk) {
        (void)volume->AbortTransaction();
        return r;
    }
    return volume->EndTransaction();
}

bool NameIs(const Attribute* a, const uint16_t* name, uint32_t length) {
    return a->NameLength() == length && uint32_t{a->NameOffset()} + 2 * length <= a->Length() &&
           std::memcmp(a->Bytes() + a->NameOffset(), name, 2 * length) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute list and records

Result CFileMFTRecord::CheckChildRecords(api::IMessage* sink, bool fix, bool* changed) {
    if (m_AttrList == nullptr)
        return api::kOk;
    for (const AttributeListEntry* e = m_AttrList->EnumListEntries(nullptr); e != nullptr;
         e = m_AttrList->EnumListEntries(e)) {
        const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
        const uint32_t number = v.RecordNumber();
        if (number == m_Number || LoadedRecord(number) != nullptr)
            continue;
        if (number >= m_Volume->m_UsedRecords)
            continue;
        CMFTRecord* sub = nullptr;
        if (LoadSubRecord(number, &sub) != api::kOk || sub == nullptr)
            continue;
        const MFTReference base = sub->BaseReference();
        bool keep = sub->Sequence() == v.RecordSequence() && base.number == m_Number &&
                    base.high == 0 && base.sequence == Sequence() &&
                    (sub->RecordFlags() & ntfs_rec::kFlagInUse) != 0;
        if (keep) {
            bool c = false;
            const Result r = sub->Check(fix, sink, this, &c);
            if (c)
                *changed = true;
            if (r != api::kOk)
                return r;
            keep = (sub->RecordFlags() & ntfs_rec::kFlagInUse) != 0;
        }
        if (!keep) {
            sub->m_Node.remove(&m_SubRecords);
            sub->~CMFTRecord();
            m_Memory->Free(sub);
        }
    }
    return api::kOk;
}

Result CFileMFTRecord::CheckComplexRecord(api::IMessage* sink, bool fix, bool rebuildBitmap,
                                          bool* changed) {
    bool any = false;
    Result r = CheckChildRecords(sink, fix, &any);
    if (r != api::kOk)
        return r;
    // Entries naming a record that did not stay loaded lead nowhere.
    for (const AttributeListEntry* e = m_AttrList->EnumListEntries(nullptr); e != nullptr;) {
        const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
        if (LoadedRecord(v.RecordNumber()) == nullptr) {
            if (!m_AttrList->DeleteListEntry(e))
                break;
            any = true;
            e = m_AttrList->EnumListEntries(nullptr);
            continue;
        }
        e = m_AttrList->EnumListEntries(e);
    }
    bool c = false;
    r = RemoveNotListedAttrs(m_AttrList, fix, sink, this, &c);
    any = any || c;
    if (r != api::kOk)
        return r;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        CMFTRecord* sub = RecordOfNode(n);
        c = false;
        r = sub->RemoveNotListedAttrs(m_AttrList, fix, sink, this, &c);
        any = any || c;
        if (r != api::kOk)
            return r;
        if (rebuildBitmap && (sub->RecordFlags() & ntfs_rec::kFlagInUse) != 0) {
            r = m_Volume->MarkRecordAsUsed(sub->m_Number);
            if (r != api::kOk)
                return r;
        }
    }
    // The runs of every record, their clusters offered to the hook, and
    // the file's totals in one call.
    NtfsHookRecordTotals totals{m_Number, false, 0, 0};
    c = false;
    r = CheckRecordRuns(fix, sink, this, &c, nullptr, &totals, true);
    any = any || c;
    if (r != api::kOk)
        return r;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        c = false;
        r = RecordOfNode(n)->CheckRecordRuns(fix, sink, this, &c, nullptr, &totals, true);
        any = any || c;
        if (r != api::kOk)
            return r;
    }
    r = m_Volume->PostProcess(kHookRecordTotals, reinterpret_cast<uint64_t>(&totals));
    if (r != api::kOk)
        return NTFS_FAIL(GetLog(), r);
    r = CheckInstanceTags(m_AttrList, fix, sink);
    if (r != api::kOk)
        return r;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        r = RecordOfNode(n)->CheckInstanceTags(m_AttrList, fix, sink);
        if (r != api::kOk)
            return r;
    }
    if (any) {
        *changed = true;
        if (fix) {
            r = FlushInTransaction(nullptr, false);
            if (r != api::kOk)
                return r;
        } else {
            ClearDirtyEx();
        }
    }
    return api::kOk;
}

Result CFileMFTRecord::CheckF(api::IMessage* sink, bool fix, bool rebuildBitmap, bool* changed) {
    api::IBaseLog* log = GetLog();
    Hex hex(m_Number);
    Attribute* list = FindAttribute(nullptr, kAttrAttributeList, nullptr, 0, nullptr);
    if (list != nullptr) {
        const bool sized =
            list->NonResident() == 0 ||
            (list->LowestVcn() == 0 &&
             (list->HighestVcn() + 1) * m_Volume->m_ClusterSize == list->AllocatedSize());
        bool corrupt = !sized;
        if (sized) {
            if (LoadAttributeList() != api::kOk || m_AttrList == nullptr) {
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Unreadable attribute list.");
                corrupt = true;
            }
        }
        if (!corrupt) {
            const uint32_t zero = 0;
            const AttributeListEntry* si = m_AttrList->FindListEntryEx(
                nullptr, kAttrStandardInformation, nullptr, 0, &zero, nullptr);
            const ListEntryView v{reinterpret_cast<const uint8_t*>(si)};
            if (si == nullptr || v.RecordNumber() != m_Number || v.RecordHigh() != 0 ||
                v.RecordSequence() != Sequence()) {
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Missing standard info in attribute list. File 0x%s.",
                                     hex.text);
                corrupt = true;
            }
        }
        if (!corrupt && list->NonResident() != 0 && list->HighestVcn() != ~uint64_t{0}) {
            CAttribute& la = m_AttrList->Attr();
            Result r = la.LoadAllRuns();
            if (r != api::kOk)
                return r;
            uint32_t marked = 0;
            NtfsHookMarkRuns mark{la.Runs(), 0, list->HighestVcn(), false, &marked};
            mark.record = m_Number;
            mark.type = kAttrAttributeList;
            mark.instance = list->Instance();
            if (m_Volume->PostProcess(kHookMarkRuns, reinterpret_cast<uint64_t>(&mark)) != 0) {
                // The list is kept: deleting it would cut the file off from
                // every attribute in its sub-records. The clusters are the
                // caller's to copy, as for any shared attribute.
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Cross-link in attribute list. File 0x%s.", hex.text);
                *changed = true;
            }
        }
        if (!corrupt)
            return CheckComplexRecord(sink, fix, rebuildBitmap, changed);
        *changed = true;
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Deleting corrupt attribute list for file 0x%s.", hex.text);
        delete m_AttrList;
        m_AttrList = nullptr;
        list = FindAttribute(nullptr, kAttrAttributeList, nullptr, 0, nullptr);
        if (list != nullptr)
            DeleteAttribute(list, this);
        if (fix) {
            m_Dirty = 1;
            const Result r = FlushInTransaction(nullptr, false);
            if (r != api::kOk)
                return r;
        } else {
            ClearDirtyEx();
        }
    }
    bool c = false;
    Result r = CheckRecord(fix, sink, this, &c);
    if (c)
        *changed = true;
    if (r != api::kOk)
        return r;
    r = CheckInstanceTags(nullptr, fix, sink);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Names

Result CFileMFTRecord::CheckFileNames(api::IMessage* sink, bool fix, bool checkDup,
                                      CIndexName* index, bool* changed) {
    Hex hex(m_Number);
    bool dirty = false;
    // The directory flag follows the $I30 root.
    const Attribute* root = FindAttribute(nullptr, kAttrIndexRoot, kI30, 4, nullptr);
    const bool hasRoot =
        root != nullptr && root->NonResident() == 0 && root->ValueLength() >= kIndexRootMin;
    const bool isDir = (RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
    if (hasRoot != isDir) {
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Correcting a minor error in file 0x%s.", hex.text);
        *changed = true;
        if (fix) {
            NtfsStore16(m_Buffer, ntfs_rec::kFlags,
                        uint16_t(hasRoot ? RecordFlags() | ntfs_rec::kFlagDirectory
                                         : RecordFlags() & ~ntfs_rec::kFlagDirectory));
            m_Dirty = 1;
            const Result r = CMFTRecord::Flush();
            if (r != api::kOk)
                return r;
        }
    }
    const uint8_t* names[64];
    uint32_t count = CollectNames(this, names, 64);
    if (checkDup && count != 0) {
        uint8_t expected[kDupSize];
        Result r = FillAttrFName(nullptr, expected);
        if (r != api::kOk)
            return r;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* value = const_cast<uint8_t*>(names[i]);
            if (std::memcmp(value + ntfs_fn::kCreation, expected, kDupSize) == 0)
                continue;
            *changed = true;
            if (!fix)
                continue;
            std::memcpy(value + ntfs_fn::kCreation, expected, kDupSize);
            if (CMFTRecord* holder = HolderOf(this, value))
                holder->m_Dirty = 1;
            dirty = true;
            if (index != nullptr)
                (void)index->UpdateIndexes(value, false, expected, nullptr, nullptr);
        }
    }
    // Win32/DOS pairing.
    uint32_t win32 = 0, dos = 0;
    const uint8_t* win32Name = nullptr;
    const uint8_t* dosName = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t t = names[i][ntfs_fn::kNamespace];
        if (t == ntfs_fn::kNamespaceWin32 || t == ntfs_fn::kNamespaceWin32AndDos) {
            ++win32;
            win32Name = names[i];
        }
        if (t == ntfs_fn::kNamespaceDos || t == ntfs_fn::kNamespaceWin32AndDos) {
            ++dos;
            dosName = names[i];
        }
    }
    bool bad = win32 > 1 || dos > 1 || win32 != dos;
    if (!bad && win32Name != nullptr && dosName != nullptr && win32Name != dosName &&
        std::memcmp(win32Name + ntfs_fn::kParent, dosName + ntfs_fn::kParent, 8) != 0)
        bad = true;
    if (bad) {
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Correcting minor file name errors in file 0x%s.", hex.text);
        *changed = true;
        if (fix) {
            const uint8_t posix = ntfs_fn::kNamespacePosix;
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* value = const_cast<uint8_t*>(names[i]);
                if (value[ntfs_fn::kNamespace] == posix)
                    continue;
                if (index != nullptr)
                    (void)index->UpdateIndexes(value, false, nullptr, nullptr, &posix);
                value[ntfs_fn::kNamespace] = posix;
                if (CMFTRecord* holder = HolderOf(this, value))
                    holder->m_Dirty = 1;
                dirty = true;
            }
            // A DOS name of its own is a link now.
            SetLinkCount(this);
        }
    }
    if (fix && (dirty || IsDirtyEx())) {
        const Result r = FlushInTransaction(nullptr, false);
        if (r != api::kOk)
            return r;
        if (index != nullptr && index->IsDirty() && index->Record() != nullptr) {
            const Result f = FlushIndexAndParent(m_Volume, index->Record());
            if (f != api::kOk)
                return f;
        }
    }
    return api::kOk;
}

Result CFileMFTRecord::InsertOrphan(api::IMessage* sink, bool fix, bool removeBad,
                                    uint64_t reported, bool* linked) {
    *linked = false;
    Hex hex(m_Number);
    uint64_t told = reported;
    uint32_t handled = 0;
    bool removed = false;
    for (uint32_t guard = 0; guard < 1024; ++guard) {
        const uint8_t* names[64];
        const uint32_t count = CollectNames(this, names, 64);
        if (handled >= count)
            break;
        const uint8_t* value = names[handled];
        const MFTReference parentRef = MFTReference::Load(value + ntfs_fn::kParent);
        if (parentRef.number == m_Number) {
            ++handled;
            continue;
        }
        Result r = api::kOk;
        CAutoFileMFTRecord parent(parentRef.number < m_Volume->m_UsedRecords
                                      ? LoadFile(m_Volume, parentRef.number, &r)
                                      : nullptr);
        if (r != api::kOk && r != api::kErrInconsistent && r != api::kErrNotFound)
            return r;
        bool good = parent.Get() != nullptr &&
                    (parent->RecordFlags() & (ntfs_rec::kFlagInUse | ntfs_rec::kFlagDirectory)) ==
                        (ntfs_rec::kFlagInUse | ntfs_rec::kFlagDirectory) &&
                    parentRef.high == 0 && parentRef.sequence == parent->Sequence();
        if (good && parent->InitIndex() != api::kOk)
            good = false;
        auto dropName = [&]() -> Result {
            if (!fix)
                return api::kOk;
            const Result d = RemoveNameAttribute(value);
            if (d != api::kOk)
                return d;
            SetLinkCount(this);
            MarkDirty(nullptr);
            removed = true;
            return api::kOk;
        };
        if (!good) {
            if (removeBad && fix) {
                r = dropName();
                if (r != api::kOk)
                    return r;
                continue;
            }
            ++handled;
            continue;
        }
        CIndexName* index = parent->m_Index;
        const CompareNameParams params{m_Volume->m_Upcase, 1, 1};
        int cmp = -1;
        uint8_t* entry = nullptr;
        r = index->FindEntry(value + ntfs_fn::kName, value[ntfs_fn::kNameLength], &params, &cmp,
                             &entry);
        if (r != api::kOk)
            return r;
        if (cmp == 0 && entry != nullptr) {
            const MFTReference owner = MFTReference::Load(entry);
            if (owner.number == m_Number) {
                *linked = true;
                ++handled;
                continue;
            }
            if (removeBad && fix) {
                r = dropName();
                if (r != api::kOk)
                    return r;
                bool c = false;
                r = CheckFileNames(sink, fix, true, index, &c);
                if (r != api::kOk)
                    return r;
                r = FlushInTransaction(nullptr, false);
                if (r != api::kOk)
                    return r;
                continue;
            }
            ++handled;
            continue;
        }
        // Not in its parent's index: enter it there.
        if (sink != nullptr) {
            if (told < kOrphanMessages) {
                char name[1024], dirName[1024];
                m_Volume->U2A(reinterpret_cast<const uint16_t*>(value + ntfs_fn::kName),
                              value[ntfs_fn::kNameLength], name);
                dirName[0] = 0;
                const uint8_t* pn = parent->FindName(nullptr, [](const uint8_t* v) {
                    return v[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos;
                });
                if (pn != nullptr)
                    m_Volume->U2A(reinterpret_cast<const uint16_t*>(pn + ntfs_fn::kName),
                                  pn[ntfs_fn::kNameLength], dirName);
                Hex ph(parentRef.number);
                sink->PutMessage(kLevel,
                                 "Recovering orphaned file \"%s\" (0x%s) into directory \"%s\" "
                                 "(0x%s).",
                                 name, hex.text, dirName, ph.text);
            } else if (told == kOrphanMessages) {
                sink->PutMessage(kLevel, "Skipping further messages about recovering orphans.");
            }
        }
        ++told;
        if (fix) {
            r = index->AddNames(Reference(), value, true, nullptr);
            if (r != api::kOk)
                return r;
            r = FlushIndexAndParent(m_Volume, parent.Get());
            if (r != api::kOk)
                return r;
        }
        NtfsHookOrphanRelinked hook{parentRef.number, m_Number};
        r = m_Volume->PostProcess(kHookOrphanRelinked, reinterpret_cast<uint64_t>(&hook));
        if (r != api::kOk)
            return NTFS_FAIL(GetLog(), r);
        *linked = true;
        ++handled;
        if (fix)
            SetLinkCount(this);
    }
    if (fix) {
        if (removed || IsDirtyEx()) {
            const Result r = FlushInTransaction(nullptr, false);
            if (r != api::kOk)
                return r;
        }
    } else {
        m_Dirty = 0;
    }
    return api::kOk;
}

Result CFileMFTRecord::NewParent(api::IMessage* sink, bool fix, uint32_t oldParent,
                                 const MFTReference* newParent, CIndexName* index, bool* changed) {
    *changed = false;
    uint32_t position = 0;
    for (uint32_t guard = 0; guard < 1024; ++guard) {
        const uint8_t* names[64];
        const uint32_t count = CollectNames(this, names, 64);
        if (position >= count)
            break;
        uint8_t* value = const_cast<uint8_t*>(names[position]);
        const MFTReference p = MFTReference::Load(value + ntfs_fn::kParent);
        if (p.number != oldParent || p.high != 0) {
            // Names under the new parent stay; so do names under any
            // other directory, which are that directory's links.
            ++position;
            continue;
        }
        *changed = true;
        char text[1024];
        if (sink != nullptr)
            sink->PutMessage(
                kLevel, "  Insert orphan \"%s\".",
                m_Volume->U2A(reinterpret_cast<const uint16_t*>(value + ntfs_fn::kName),
                              value[ntfs_fn::kNameLength], text));
        if (!fix) {
            ++position;
            continue;
        }
        uint8_t saved[MFTReference::kSize];
        std::memcpy(saved, value + ntfs_fn::kParent, sizeof(saved));
        newParent->Store(value + ntfs_fn::kParent);
        const Result r = index != nullptr ? index->AddNames(Reference(), value, true, nullptr)
                                          : api::kErrInvalid;
        if (r != api::kOk) {
            // No entry for it anywhere: the name goes, the link count with it.
            std::memcpy(value + ntfs_fn::kParent, saved, sizeof(saved));
            const Result d = RemoveNameAttribute(value);
            if (d != api::kOk)
                return d;
            SetLinkCount(this);
            MarkDirty(nullptr);
            continue;
        }
        if (CMFTRecord* holder = HolderOf(this, value))
            holder->m_Dirty = 1;
        MarkDirty(nullptr);
        SetLinkCount(this);
        ++position;
    }
    if (fix && *changed) {
        Result r = FlushInTransaction(nullptr, false);
        if (r != api::kOk)
            return r;
        if (index != nullptr && index->Record() != nullptr) {
            r = FlushIndexAndParent(m_Volume, index->Record());
            if (r != api::kOk)
                return r;
        }
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Extended attributes

Result CFileMFTRecord::CheckEa(api::IMessage* sink, bool fix, bool* changed) {
    Hex hex(m_Number);
    const Attribute* info =
        FindAttributeEx(nullptr, nullptr, kAttrEaInformation, nullptr, 0, nullptr, nullptr);
    const Attribute* ea = FindAttributeEx(nullptr, nullptr, kAttrEa, nullptr, 0, nullptr, nullptr);
    if (info == nullptr && ea == nullptr)
        return api::kOk;
    bool corrupt = info == nullptr || ea == nullptr;
    uint64_t infoSize = 0, eaSize = 0, valid = 0, allocated = 0;
    if (!corrupt) {
        Result r = GetSizeEx(kAttrEaInformation, nullptr, 0, &infoSize, &valid, &allocated);
        if (r == api::kOk)
            r = GetSizeEx(kAttrEa, nullptr, 0, &eaSize, &valid, &allocated);
        corrupt = r != api::kOk || infoSize > 0xFFFFFFFFu || eaSize > 0xFFFFFFFFu ||
                  eaSize > kEaMax || infoSize < 8;
    }
    uint8_t stored[8] = {};
    uint8_t* data = nullptr;
    uint16_t packed = 0, need = 0;
    uint32_t unpacked = 0;
    if (!corrupt) {
        uint64_t read = 0;
        Result r = ReadEx(kAttrEaInformation, nullptr, 0, nullptr, 0, stored, 8, &read);
        corrupt = r != api::kOk || read != 8;
        if (!corrupt && eaSize != 0) {
            data = static_cast<uint8_t*>(m_Memory->Malloc(eaSize, 0));
            if (data == nullptr)
                return NTFS_FAIL(GetLog(), api::kErrNoMemory);
            r = ReadEx(kAttrEa, nullptr, 0, nullptr, 0, data, eaSize, &read);
            corrupt = r != api::kOk || read != eaSize;
        }
    }
    if (!corrupt) {
        uint64_t sum = 0;
        uint64_t off = 0;
        while (off < eaSize) {
            if (eaSize - off < 9) {
                corrupt = true;
                break;
            }
            const uint8_t* e = data + off;
            const uint32_t next = NtfsLoad32(e, 0);
            const uint8_t nameLength = e[5];
            const uint16_t valueLength = NtfsLoad16(e, 6);
            const uint64_t body = 9ull + nameLength + valueLength;
            if (body > eaSize - off || e[8 + nameLength] != 0 || next != ((body + 3) & ~3ull)) {
                corrupt = true;
                break;
            }
            sum += nameLength + valueLength + 5;
            if ((e[4] & 0x80) != 0)
                ++need;
            unpacked = uint32_t(off + next > eaSize ? eaSize : off + next);
            if (off + next > eaSize) {
                // The last entry may end without its padding.
                if (off + body != eaSize) {
                    corrupt = true;
                    break;
                }
                unpacked = uint32_t(eaSize);
            }
            off += next;
        }
        corrupt = corrupt || sum > 0xFFFF;
        packed = uint16_t(sum);
    }
    m_Memory->Free(data);
    if (corrupt) {
        *changed = true;
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Deleting corrupt Extended attribute from record 0x%s.",
                             hex.text);
        if (!fix)
            return api::kOk;
        Result r = m_Volume->StartTransaction();
        if (r != api::kOk)
            return r;
        if (r == api::kOk && FindAttributeEx(nullptr, nullptr, kAttrEaInformation, nullptr, 0,
                                             nullptr, nullptr) != nullptr)
            r = RemoveAndFreeAttribute(kAttrEaInformation, nullptr, 0, nullptr);
        if (r == api::kOk &&
            FindAttributeEx(nullptr, nullptr, kAttrEa, nullptr, 0, nullptr, nullptr) != nullptr)
            r = RemoveAndFreeAttribute(kAttrEa, nullptr, 0, nullptr);
        if (r == api::kOk)
            r = Flush(nullptr, false);
        if (r != api::kOk) {
            (void)m_Volume->AbortTransaction();
            return r;
        }
        return m_Volume->EndTransaction();
    }
    if (NtfsLoad16(stored, 0) == packed && NtfsLoad16(stored, 2) == need &&
        NtfsLoad32(stored, 4) == unpacked)
        return api::kOk;
    *changed = true;
    if (sink != nullptr)
        sink->PutMessage(kLevel, "Correcting EA information in file 0x%s.", hex.text);
    if (!fix)
        return api::kOk;
    NtfsStore16(stored, 0, packed);
    NtfsStore16(stored, 2, need);
    NtfsStore32(stored, 4, unpacked);
    Result r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    uint64_t written = 0;
    r = WriteEx(kAttrEaInformation, nullptr, 0, nullptr, 0, stored, 8, 0, &written, true);
    if (r == api::kOk)
        r = Flush(nullptr, false);
    if (r != api::kOk) {
        (void)m_Volume->AbortTransaction();
        return r;
    }
    return m_Volume->EndTransaction();
}

// ---------------------------------------------------------------------------
// Short names and wiping

Result CFileMFTRecord::RemoveShortName(api::IMessage* /*sink*/, VOZD_FS_WIPE_STAT* state) {
    const uint8_t* dosName = GetFileNameByType(ntfs_fn::kNamespaceDos, nullptr);
    const uint8_t* win32Name = GetFileNameByType(ntfs_fn::kNamespaceWin32, nullptr);
    const uint8_t* both = GetFileNameByType(ntfs_fn::kNamespaceWin32AndDos, nullptr);
    const bool pair = dosName != nullptr && win32Name != nullptr && both == nullptr &&
                      std::memcmp(dosName + ntfs_fn::kParent, win32Name + ntfs_fn::kParent, 8) == 0;
    const bool none = dosName == nullptr && win32Name == nullptr;
    if (!pair && !none)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    if (state != nullptr)
        ++state->files;
    if (dosName == nullptr && both == nullptr)
        return api::kOk;
    const uint8_t* named = both != nullptr ? both : win32Name;
    const MFTReference parentRef = MFTReference::Load(named + ntfs_fn::kParent);
    Result r = api::kOk;
    CAutoFileMFTRecord parent(LoadFile(m_Volume, parentRef.number, &r));
    if (parent.Get() == nullptr)
        return r;
    r = parent->InitIndex();
    if (r != api::kOk)
        return r;
    CIndexName* index = parent->m_Index;
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    const uint8_t posix = ntfs_fn::kNamespacePosix;
    Result ir = api::kOk;
    if (both != nullptr) {
        ir = index->UpdateIndexes(both, false, nullptr, nullptr, &posix);
        if (ir == api::kOk) {
            const_cast<uint8_t*>(both)[ntfs_fn::kNamespace] = posix;
            if (CMFTRecord* holder = HolderOf(this, both))
                holder->m_Dirty = 1;
        }
    } else {
        ir = index->RemoveName(dosName);
        if (ir == api::kOk)
            ir = index->UpdateIndexes(win32Name, false, nullptr, nullptr, &posix);
        if (ir == api::kOk) {
            const_cast<uint8_t*>(win32Name)[ntfs_fn::kNamespace] = posix;
            if (CMFTRecord* holder = HolderOf(this, win32Name))
                holder->m_Dirty = 1;
            ir = RemoveNameAttribute(dosName);
        }
    }
    if (ir == api::kOk) {
        SetLinkCount(this);
        MarkDirty(nullptr);
        ir = Flush(nullptr, false);
    }
    r = FlushIndexAndParent(m_Volume, parent.Get());
    const Result e = m_Volume->EndTransaction();
    if (state != nullptr)
        ++state->shortNames;
    if (ir != api::kOk)
        return ir;
    if (r != api::kOk)
        return r;
    return e;
}

Result CFileMFTRecord::WipeTails(api::IMessage* sink, uint8_t* buffer, uint32_t size,
                                 void (*fill)(unsigned char*, unsigned long),
                                 VOZD_FS_WIPE_STAT* state) {
    Result r = LoadAllSubRecords();
    if (r != api::kOk)
        return r;
    bool c = false;
    // The records the mirror copies keep their tails: a rewrite of one
    // leaves the mirror behind until its copy, and their tails hold what
    // formatting wrote, no file's data.
    if (m_Number >= m_Volume->m_MirrorRecords && WipeTail(fill, &c) && c && state != nullptr)
        ++state->records;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        c = false;
        if (RecordOfNode(n)->WipeTail(fill, &c) && c && state != nullptr)
            ++state->records;
    }
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = EnumAttributesEx(nullptr, &cursor);
         a != nullptr || (m_AttrList != nullptr && cursor != nullptr);
         a = EnumAttributesEx(a, &cursor)) {
        if (a == nullptr || a->NonResident() == 0 || a->LowestVcn() != 0 ||
            a->Type() == kAttrAttributeList)
            continue;
        if (m_Number == kBadClusRecord && a->Type() == kAttrData && NameIs(a, kBad, 4))
            continue;
        // A cancel between attributes still writes the wiped records; the
        // cancel is what the caller hears, unless that write fails.
        if (sink != nullptr && sink->IsBreak(false)) {
            r = IsDirtyEx() ? FlushInTransaction(nullptr, false) : api::kOk;
            return r != api::kOk ? r : api::kErrCancelled;
        }
        CAttribute attr(m_Memory, m_Volume);
        r = attr.Init(a, this, 0);
        if (r != api::kOk)
            return r;
        bool wiped = false;
        r = attr.WipeNonResidentTail(sink, buffer, size, fill, &wiped);
        if (r != api::kOk)
            return r;
        if (wiped && state != nullptr)
            ++state->attributes;
    }
    if (m_AttrList != nullptr && !m_AttrList->Attr().IsResident()) {
        bool wiped = false;
        r = m_AttrList->Attr().WipeNonResidentTail(sink, buffer, size, fill, &wiped);
        if (r != api::kOk)
            return r;
        if (wiped && state != nullptr)
            ++state->attributes;
    }
    if (IsDirtyEx())
        return FlushInTransaction(nullptr, false);
    return api::kOk;
}

}  // namespace VOZD
