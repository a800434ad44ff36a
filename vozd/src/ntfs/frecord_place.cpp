// Where a file's attributes live: the base record first, then extension
// records (sub-records) tied together by the attribute list; long
// non-resident attributes are cut into segments, each in one record. $MFT's
// own data keeps its first segment in the base record and its other
// segments in records the earlier segments already map.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// Room of the base record of $MFT kept for its attribute list.
constexpr uint32_t kMftListReserve = 91;

// List entries name a record by number and sequence. For a sub-record the reference is put
// together from the record itself, with a high part of 0.
MFTReference RefOf(const CFileMFTRecord* file, const CMFTRecord* rec) {
    if (rec == file)
        return file->Reference();
    return MFTReference{rec->m_Number, 0, rec->Sequence()};
}

// Gives 0 instead of wrapping around when a damaged header claims more bytes in use than the
// record has: 1000 of 1024 gives 24, 1100 of 1024 gives 0.
uint32_t FreeRoom(const CMFTRecord* rec) {
    const uint32_t used = rec->BytesInUse();
    const uint32_t allocated = rec->BytesAllocated();
    return used < allocated ? allocated - used : 0;
}

// A resident attribute has no VCN field, so it counts as starting at 0, which is also what its
// list entry carries.
uint32_t LowestOf(const Attribute* a) {
    return a->NonResident() != 0 ? static_cast<uint32_t>(a->LowestVcn()) : 0;
}

// Points into the attribute itself, so it is good only while the attribute stays where it is. An
// unnamed attribute is told by NameLength being 0, not by a null pointer.
const uint16_t* NameOf(const Attribute* a) {
    return reinterpret_cast<const uint16_t*>(a->Bytes() + a->NameOffset());
}

// Back to an empty in-use record: no attributes, no links, ids from 0.
void EmptyRecord(CMFTRecord* rec) {
    uint8_t* b = rec->Image();
    const uint32_t first = rec->FirstAttributeOffset();
    const uint32_t used = rec->BytesInUse();
    // The old bytes are wiped only if the header's figures make sense; otherwise the length could
    // underflow or run past the record.
    if (used > first && used <= rec->BytesAllocated())
        std::memset(b + first, 0, used - first);
    NtfsStore16(b, ntfs_rec::kLinkCount, 0);
    // The end marker takes 4 bytes and the used size is kept a multiple of 8, hence 8 bytes:
    // attributes starting at 56 give 64 bytes in use.
    NtfsStore32(b, ntfs_rec::kBytesInUse, first + 8);
    NtfsStore16(b, ntfs_rec::kNextInstance, 0);
    NtfsStore32(b, first, kNtfsEndMarker);
    rec->m_Dirty = 1;
}

// Record numbers kept for a rollback, in memory of the manager.
class NumberList {
public:
    explicit NumberList(api::IBaseMemoryManager* mm) : m_memory(mm) {}
    ~NumberList() { m_memory->Free(m_items); }
    // The destructor frees the array, so a copy of the list would free it a second time.
    NumberList(const NumberList&) = delete;
    NumberList& operator=(const NumberList&) = delete;
    // Capacity grows 8, 16, 32 and so on. If memory runs out, the result is false and the numbers
    // already held stay intact, so a rollback can still use them.
    bool Add(uint32_t v) {
        if (m_count == m_capacity) {
            const uint32_t capacity = m_capacity == 0 ? 8 : m_capacity * 2;
            auto* grown = static_cast<uint32_t*>(m_memory->Malloc(capacity * sizeof(uint32_t), 0));
            if (grown == nullptr)
                return false;
            if (m_count != 0)
                std::memcpy(grown, m_items, m_count * sizeof(uint32_t));
            m_memory->Free(m_items);
            m_items = grown;
            m_capacity = capacity;
        }
        m_items[m_count++] = v;
        return true;
    }
    bool Has(uint32_t v) const {
        for (uint32_t i = 0; i < m_count; ++i)
            if (m_items[i] == v)
                return true;
        return false;
    }
    uint32_t Count() const { return m_count; }
    uint32_t operator[](uint32_t i) const { return m_items[i]; }

private:
    api::IBaseMemoryManager* m_memory;
    uint32_t* m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

}  // namespace

// Links a new sub-record into the file's tree.
static void LinkSubRecord(CFileMFTRecord* file, CMFTRecord* sub) {
    // Walks down by record number to the empty slot. Equal numbers would go to the right and not
    // be noticed, so a record must not be linked twice.
    rb_node** slot = &file->m_SubRecords;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        slot =
            sub->m_Number < RecordOfNode(*slot)->m_Number ? &(*slot)->rb_left : &(*slot)->rb_right;
    }
    sub->m_Node.link(parent, slot);
    // Linking only hangs the node in; this step restores the balance of the red-black tree.
    sub->m_Node.insert_color(&file->m_SubRecords);
}

// Unlinks and destroys the object in memory. The record number is a separate matter: callers give
// it back through Free on the record or MarkRecordAsFree on the volume.
static void DropSubRecord(CFileMFTRecord* file, CMFTRecord* sub) {
    sub->m_Node.remove(&file->m_SubRecords);
    // Fetched first, because the pointer to the memory manager lives in the object about to be
    // destroyed.
    api::IBaseMemoryManager* mm = sub->m_Memory;
    sub->~CMFTRecord();
    mm->Free(sub);
}

// Whether the record lies wholly inside what $MFT's data maps before `vcn`.
static bool MftRecordBelow(const CFileSystemNtfs* vol, uint32_t number, uint32_t vcn) {
    // With 1024-byte records and 4096-byte clusters, record 7 ends at byte 8192 and lies below VCN
    // 2, while record 8 ends at 9216 and does not. Both sides are widened to 64 bits before the
    // shift.
    return ((uint64_t{number} + 1) << vol->m_RecordBits) <= (uint64_t{vcn} << vol->m_ClusterBits);
}

CFileSnapshot::~CFileSnapshot() {
    Drop();
}

// Frees the copies and clears the pointers and counts, so Take can start over and the destructor
// can follow without freeing anything twice.
void CFileSnapshot::Drop() {
    api::IBaseMemoryManager* mm = m_file->m_Memory;
    for (uint32_t i = 0; i < m_count; ++i)
        mm->Free(m_images[i]);
    mm->Free(m_images);
    mm->Free(m_numbers);
    mm->Free(m_list);
    m_images = nullptr;
    m_numbers = nullptr;
    m_list = nullptr;
    m_count = 0;
    m_listLength = 0;
}

// Copies the base record, its sub-records and the entries of the attribute list, so that Restore
// can undo later changes to the layout.
Result CFileSnapshot::Take() {
    Drop();
    CFileMFTRecord* f = m_file;
    api::IBaseMemoryManager* mm = f->m_Memory;
    // Restore treats a sub-record that is not in the snapshot as made since and frees it. One that
    // existed but was not loaded yet would be taken for new, so they are all loaded first.
    Result r = f->LoadAllSubRecords();
    if (r != api::kOk)
        return r;
    uint32_t count = 1;
    for (rb_node* n = rb_node::first(f->m_SubRecords); n != nullptr; n = n->next())
        ++count;
    m_numbers = static_cast<uint32_t*>(mm->Malloc(count * sizeof(uint32_t), 0));
    m_images = static_cast<uint8_t**>(mm->Malloc(count * sizeof(uint8_t*), 1));
    if (m_numbers == nullptr || m_images == nullptr)
        return NTFS_FAIL(f->GetLog(), api::kErrNoMemory);
    auto keep = [&](CMFTRecord* rec) {
        const uint32_t size = rec->BytesAllocated();
        uint8_t* copy = static_cast<uint8_t*>(mm->Malloc(size, 0));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, rec->Image(), size);
        // The count goes up only once a copy exists, so after a failure halfway Drop frees just
        // the copies that were made.
        m_numbers[m_count] = rec->m_Number;
        m_images[m_count++] = copy;
        return true;
    };
    bool ok = keep(f);
    for (rb_node* n = rb_node::first(f->m_SubRecords); ok && n != nullptr; n = n->next())
        ok = keep(RecordOfNode(n));
    // Kept apart from m_list because a list can exist and be empty; in that case m_list stays
    // null.
    m_hadList = f->m_AttrList != nullptr;
    if (ok && m_hadList && f->m_AttrList->Length() != 0) {
        m_listLength = f->m_AttrList->Length();
        m_list = static_cast<uint8_t*>(mm->Malloc(m_listLength, 0));
        ok = m_list != nullptr;
        if (ok)
            std::memcpy(m_list, f->m_AttrList->Entries(), m_listLength);
    }
    return ok ? api::kOk : NTFS_FAIL(f->GetLog(), api::kErrNoMemory);
}

// Works in three steps: sub-records made since Take are freed, the kept images are written back,
// and the attribute list returns to its former entries or goes away.
void CFileSnapshot::Restore() {
    CFileMFTRecord* f = m_file;
    auto kept = [&](uint32_t number) {
        for (uint32_t i = 0; i < m_count; ++i)
            if (m_numbers[i] == number)
                return true;
        return false;
    };
    for (rb_node* n = rb_node::first(f->m_SubRecords); n != nullptr;) {
        CMFTRecord* sub = RecordOfNode(n);
        // The next node is fetched first, since dropping the sub-record destroys the node inside
        // it.
        n = n->next();
        if (!kept(sub->m_Number)) {
            // The record is released while its object still exists; DropSubRecord then destroys
            // the object.
            sub->Free();
            DropSubRecord(f, sub);
        }
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        CMFTRecord* rec = f->LoadedRecord(m_numbers[i]);
        if (rec == nullptr)
            continue;
        std::memcpy(rec->Image(), m_images[i], rec->BytesAllocated());
        // MarkDirty takes null for the base record.
        f->MarkDirty(rec == f ? nullptr : rec);
    }
    if (m_hadList && f->m_AttrList != nullptr) {
        (void)f->m_AttrList->SetEntries(m_list, m_listLength);
    } else if (!m_hadList && f->m_AttrList != nullptr) {
        (void)f->m_AttrList->Attr().Resize(0, 0, false);
        // A list made since the snapshot has its attribute cut to nothing and is then deleted. The
        // null pointer matters: the other methods read it as "all attributes are in the base
        // record".
        delete f->m_AttrList;
        f->m_AttrList = nullptr;
    }
}

// Makes an extension record that names this file as its base and links it into the tree. The
// caller must have reserved `number`, and after a false result the number is still the caller's to
// give back.
bool CFileMFTRecord::AddNewSubRecord(uint32_t number, CMFTRecord** out) {
    *out = nullptr;
    void* p = m_Memory->Malloc(sizeof(CMFTRecord), 1);
    if (p == nullptr)
        return false;
    CMFTRecord* sub = new (p) CMFTRecord(m_Memory, m_Volume);
    const MFTReference base = Reference();
    if (!sub->Create(number, 0, &base)) {
        // The record was not linked yet, so it is destroyed directly and not through
        // DropSubRecord.
        sub->~CMFTRecord();
        m_Memory->Free(sub);
        return false;
    }
    LinkSubRecord(this, sub);
    MarkDirty(sub);
    *out = sub;
    return true;
}

// Builds a list with an entry for each attribute of the base record, and does nothing if a list
// exists. On failure the half-built list is deleted and the file is unchanged.
bool CFileMFTRecord::CreateAttributeList() {
    if (m_AttrList != nullptr)
        return true;
    CAttributeList* list = new (m_Memory) CAttributeList(m_Memory, m_Volume);
    if (list == nullptr)
        return false;
    list->Attr().m_File = this;
    if (list->Attr().CreateResidentAttribute(kAttrAttributeList, nullptr, 0, 0, nullptr, 0, 0) ==
        nullptr) {
        delete list;
        return false;
    }
    const MFTReference ref = Reference();
    // Without a list there are no attributes outside the base record, so this walk finds the whole
    // file.
    for (const Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a)) {
        if (list->AddListEntry(a, ref) != api::kOk) {
            delete list;
            return false;
        }
    }
    // Set only when the list is complete, because lookups rely on it from here on.
    m_AttrList = list;
    QueueFlush();
    return true;
}

// Puts an attribute into `holder` and keeps the list in step. An `entry` means a move, and that
// entry is pointed at the new place; null means a new attribute, which gets an entry of its own.
// Null is returned if the attribute does not fit or cannot be listed.
Attribute* CFileMFTRecord::InsertNewAttribute(Attribute* previous, const Attribute* attr,
                                              CMFTRecord* holder, const AttributeListEntry* entry) {
    // A moved attribute keeps the file's link count; a new name adds one.
    CMFTRecord* countIn = entry == nullptr ? this : nullptr;
    Attribute* placed = holder->InsertAttributeNew(previous, attr, countIn);
    if (placed == nullptr)
        return nullptr;
    MarkDirty(holder);
    // The list does not describe itself, and without a list there is nothing to update.
    if (attr->Type() == kAttrAttributeList || m_AttrList == nullptr)
        return placed;
    const MFTReference ref = RefOf(this, holder);
    if (entry != nullptr) {
        // Instance numbers are handed out per record, so a moved attribute has a new one and its
        // entry must carry it.
        m_AttrList->PointEntry(entry, ref, placed->Instance());
        return placed;
    }
    if (m_AttrList->AddListEntry(placed, ref) != api::kOk) {
        // An attribute without an entry would be lost to searches through the list, so it is taken
        // out again; `countIn` undoes the link that a name had added.
        holder->DeleteAttribute(placed, countIn);
        return nullptr;
    }
    return placed;
}

// Uses the base record if the attribute fits and an extension record otherwise. The first segment
// of $MFT's unnamed data is the exception: it must be in the base, so other attributes are moved
// out to make room.
Result CFileMFTRecord::InsertAttribute(const Attribute* attr, bool forceExternal,
                                       Attribute** placed) {
    api::IBaseLog* log = GetLog();
    if (placed != nullptr)
        *placed = nullptr;
    const uint32_t type = attr->Type();
    auto room = [&]() {
        uint32_t r = FreeRoom(this);
        // $MFT keeps 91 bytes back for its list, and only the list itself may use them: 120 free
        // bytes count as 29, and 80 count as none.
        if (m_Number == kNtfsMftNumber && type != kAttrAttributeList)
            r = r > kMftListReserve ? r - kMftListReserve : 0;
        return r;
    };
    // A non-resident attribute whose type and name are already in the base is a further segment
    // and goes to another record. Resident ones may repeat, as file names do.
    const Attribute* same = FindAttribute(nullptr, type, NameOf(attr), attr->NameLength(), nullptr);
    const uint32_t length = attr->Length();
    if (!forceExternal && length <= room() && (same == nullptr || attr->NonResident() == 0)) {
        Attribute* p = InsertNewAttribute(nullptr, attr, this, nullptr);
        if (p == nullptr)
            return NTFS_FAIL(log, api::kErrInvalid);
        if (placed != nullptr)
            *placed = p;
        return api::kOk;
    }
    const bool mftFirst = m_Number == kNtfsMftNumber && type == kAttrData &&
                          attr->NameLength() == 0 && attr->NonResident() != 0 &&
                          attr->LowestVcn() == 0;
    if (!mftFirst)
        return InsertExternalAttribute(attr, nullptr, placed);
    // The first segment of $MFT's data stays in the base record: other
    // attributes move out until it fits.
    uint64_t total = FreeRoom(this);
    // Adds up the room that moving could gain, so that a hopeless case is refused before anything
    // has been moved.
    for (const Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a))
        if (a->Type() != kAttrStandardInformation && a->Type() != kAttrAttributeList)
            total += a->Length();
    if (total < uint64_t{length} + kMftListReserve)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (!CreateAttributeList())
        return NTFS_FAIL(log, api::kErrNoMemory);
    // Each pass moves out the first attribute that may leave, until the new one fits or nothing
    // movable remains.
    for (;;) {
        if (FreeRoom(this) >= length + kMftListReserve) {
            Attribute* p = InsertNewAttribute(nullptr, attr, this, nullptr);
            if (p == nullptr)
                return NTFS_FAIL(log, api::kErrInvalid);
            if (placed != nullptr)
                *placed = p;
            return api::kOk;
        }
        Attribute* move = nullptr;
        for (Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a)) {
            if (a->Type() != kAttrStandardInformation && a->Type() != kAttrAttributeList) {
                move = a;
                break;
            }
        }
        if (move == nullptr)
            return NTFS_FAIL(log, api::kErrInvalid);
        // Type and name can match several entries, such as two file names; the lowest VCN and the
        // instance single out the right one.
        const uint32_t vcn = LowestOf(move);
        const uint16_t instance = move->Instance();
        const AttributeListEntry* entry = m_AttrList->FindListEntryEx(
            nullptr, move->Type(), NameOf(move), move->NameLength(), &vcn, &instance);
        if (entry == nullptr && log != nullptr)
            log->Trace(2, 0, "No list entry for attribute %x of r=%x", move->Type(), m_Number);
        // The copy leaves the record: it is moved from a buffer of its own.
        const uint32_t moveLength = move->Length();
        uint8_t* copy = static_cast<uint8_t*>(m_Memory->Malloc(moveLength, 0));
        if (copy == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        std::memcpy(copy, move->Bytes(), moveLength);
        // Kept as an offset, and the pointer is formed again from m_Buffer after the insertion.
        const size_t at = OffsetOf(move);
        const Result r =
            InsertExternalAttribute(reinterpret_cast<const Attribute*>(copy), entry, nullptr);
        m_Memory->Free(copy);
        if (r != api::kOk)
            return r;
        // The attribute is deleted here only after its copy has found a place, so a failure leaves
        // it in the base. Null keeps the link count unchanged, since this is a move.
        DeleteAttribute(reinterpret_cast<Attribute*>(m_Buffer + at), nullptr);
        MarkDirty(nullptr);
    }
}

// Puts an attribute into the first sub-record that may take it and has room, or else into a new
// one. `entry` is the list entry of an attribute being moved, or null for a new attribute.
Result CFileMFTRecord::InsertExternalAttribute(const Attribute* attr,
                                               const AttributeListEntry* entry,
                                               Attribute** placed) {
    api::IBaseLog* log = GetLog();
    if (placed != nullptr)
        *placed = nullptr;
    const uint32_t type = attr->Type();
    const bool mft = m_Number == kNtfsMftNumber;
    const bool mftData = mft && type == kAttrData && attr->NameLength() == 0;
    // The list and the standard information have to stay in the base record, and record 2 gets no
    // extension records.
    if (!(mft && type == kAttrData) &&
        (type == kAttrAttributeList || type == kAttrStandardInformation || m_Number == 2))
        return NTFS_FAIL(log, api::kErrInvalid);
    if (m_AttrList == nullptr) {
        // An entry can only belong to a list, so having one without a list is an error.
        if (entry != nullptr || !CreateAttributeList())
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    Result r = LoadAllSubRecords();
    if (r != api::kOk)
        return r;
    const uint32_t vcn = LowestOf(attr);
    // Indexed resident attributes, such as file names, may stand several times in one record.
    // Others with the same type and name need a record each.
    const bool indexedResident =
        attr->NonResident() == 0 &&
        (attr->Bytes()[ntfs_attr::kResidentFlags] & ntfs_attr::kResidentIndexed) != 0;
    auto qualifies = [&](CMFTRecord* sub) {
        if (mft) {
            // A sub-record holding $MFT's unnamed data takes nothing else, and a data segment in
            // turn asks for an empty record.
            if (sub->FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr) != nullptr)
                return false;
            // The record must lie below the first VCN of its segment: finding it must not depend
            // on the mapping it holds itself.
            if (mftData && (sub->EnumAttributes(nullptr) != nullptr ||
                            !MftRecordBelow(m_Volume, sub->m_Number, vcn)))
                return false;
        }
        if (!indexedResident &&
            sub->FindAttribute(nullptr, type, NameOf(attr), attr->NameLength(), nullptr) != nullptr)
            return false;
        return true;
    };
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        CMFTRecord* sub = RecordOfNode(n);
        if (!qualifies(sub))
            continue;
        Attribute* p = InsertNewAttribute(nullptr, attr, sub, entry);
        // Null usually means that the record is too full, so the next one is tried.
        if (p != nullptr) {
            if (placed != nullptr)
                *placed = p;
            return api::kOk;
        }
    }
    uint32_t number = 0;
    r = m_Volume->LookForFreeRecord(&number, mftData, nullptr);
    if (r != api::kOk)
        return r;
    // The number found may lie too high for this segment. It is given back, or it would stay
    // reserved with nothing using it.
    if (mftData && !MftRecordBelow(m_Volume, number, vcn)) {
        (void)m_Volume->MarkRecordAsFree(number);
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    CMFTRecord* sub = nullptr;
    if (!AddNewSubRecord(number, &sub)) {
        (void)m_Volume->MarkRecordAsFree(number);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    Attribute* p = InsertNewAttribute(nullptr, attr, sub, entry);
    if (p == nullptr) {
        // The empty record must leave the tree before its number is released; otherwise the file
        // would still hold a record that others may get.
        DropSubRecord(this, sub);
        (void)m_Volume->MarkRecordAsFree(number);
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    if (placed != nullptr)
        *placed = p;
    return api::kOk;
}

// Writes a non-resident attribute from its run list: as much as fits goes into the base record,
// and InsertNewAttributeSegments places the rest in sub-records.
Result CFileMFTRecord::CreateNonResident(const Attribute* attr, RunList* runs) {
    api::IBaseLog* log = GetLog();
    const uint64_t cluster = m_Volume->m_ClusterSize;
    // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters give 2.
    const uint64_t total64 = (attr->AllocatedSize() + cluster - 1) / cluster;
    // VCNs are handled as 32-bit numbers here, and a missing run list is accepted only for an
    // attribute without clusters.
    if (total64 > 0xFFFFFFFFull || (runs == nullptr && total64 != 0))
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t total = static_cast<uint32_t>(total64);
    Attribute* seg = CreateNonResidentInPlace(attr, runs, 0, total);
    uint32_t covered = 0;
    if (seg != nullptr) {
        MarkDirty(nullptr);
        // The last VCN plus one is the number of clusters covered so far. An empty attribute has a
        // highest VCN of -1, which gives 0.
        covered = static_cast<uint32_t>(seg->HighestVcn() + 1);
        if (m_AttrList != nullptr && attr->Type() != kAttrAttributeList) {
            const Result r = m_AttrList->AddListEntry(seg, Reference());
            if (r != api::kOk) {
                // The segment goes out again if it cannot be listed, since lookups through the
                // list would not see it.
                DeleteAttribute(seg, nullptr);
                return r;
            }
        }
        if (covered >= total)
            return api::kOk;
    }
    return InsertNewAttributeSegments(attr, runs, covered, total);
}

// Maps the clusters from `first` up to, but not including, `end` in sub-records, one segment in
// each, and lists every segment. Empty sub-records are used before new ones are made. A failure
// inside the loop undoes the records and entries of this call.
Result CFileMFTRecord::InsertNewAttributeSegments(const Attribute* attr, RunList* runs,
                                                  uint32_t first, uint32_t end) {
    api::IBaseLog* log = GetLog();
    const bool mftData =
        m_Number == kNtfsMftNumber && attr->Type() == kAttrData && attr->NameLength() == 0;
    // Remembered for two later choices: whether the whole attribute may move into one sub-record,
    // and whether a rollback deletes the list.
    const bool hadList = m_AttrList != nullptr;
    if (!hadList && !CreateAttributeList())
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = LoadAllSubRecords();
    if (r != api::kOk)
        return r;
    // Records this call made or reused, for the rollback.
    NumberList created(m_Memory);
    NumberList reused(m_Memory);
    auto subCount = [&]() {
        uint32_t c = 0;
        for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next())
            ++c;
        return c;
    };
    // A first segment placed nowhere yet (nothing of it fitted the base).
    bool needFirst = first == 0 && FindAttributeEx(nullptr, nullptr, attr->Type(), NameOf(attr),
                                                   attr->NameLength(), nullptr, nullptr) == nullptr;
    // `needFirst` lets the loop run once even for an empty range, with `first` and `end` both 0,
    // so that an attribute without clusters still gets its one segment.
    while (r == api::kOk && (first < end || needFirst)) {
        CMFTRecord* sub = nullptr;
        for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
            CMFTRecord* s = RecordOfNode(n);
            // Only a record without attributes will do, and for $MFT's data it must also be one
            // that the earlier segments already map.
            if (s->EnumAttributes(nullptr) == nullptr &&
                (!mftData || MftRecordBelow(m_Volume, s->m_Number, first))) {
                sub = s;
                break;
            }
        }
        if (sub != nullptr) {
            // Records made by this call are left out here: the rollback frees those, whereas
            // reused ones are only emptied.
            if (!reused.Has(sub->m_Number) && !created.Has(sub->m_Number) &&
                !reused.Add(sub->m_Number)) {
                r = NTFS_FAIL(log, api::kErrNoMemory);
                break;
            }
        } else {
            uint32_t number = 0;
            r = m_Volume->LookForFreeRecord(&number, mftData, nullptr);
            if (r != api::kOk)
                break;
            if (mftData && !MftRecordBelow(m_Volume, number, first)) {
                (void)m_Volume->MarkRecordAsFree(number);
                r = NTFS_FAIL(log, api::kErrInvalid);
                break;
            }
            // Noted before the record is created, so the rollback returns the number even if the
            // creation fails.
            if (!created.Add(number)) {
                (void)m_Volume->MarkRecordAsFree(number);
                r = NTFS_FAIL(log, api::kErrNoMemory);
                break;
            }
            if (!AddNewSubRecord(number, &sub)) {
                r = NTFS_FAIL(log, api::kErrNoMemory);
                break;
            }
        }
        // A list made just now and one sub-record that holds the whole
        // attribute: it moves there and the base keeps none of it.
        if (!hadList && runs != nullptr && !mftData && subCount() == 1 && first != 0) {
            // Tries to write the attribute from VCN 0 into this one record. It may get only part
            // of it in, which the next test finds out.
            Attribute* whole = sub->CreateNonResidentInPlace(attr, runs, 0, end);
            const uint32_t zero = 0;
            const AttributeListEntry* e = m_AttrList->FindListEntryEx(
                nullptr, attr->Type(), NameOf(attr), attr->NameLength(), &zero, nullptr);
            // All clusters must have fitted: for an `end` of 10 the highest VCN has to be 9. Only
            // then is it right to delete the segment in the base.
            if (whole != nullptr && whole->HighestVcn() + 1 == end && e != nullptr) {
                const uint16_t tag = whole->Instance();
                for (Attribute* a = FindAttribute(nullptr, attr->Type(), NameOf(attr),
                                                  attr->NameLength(), nullptr);
                     a != nullptr; a = FindAttribute(nullptr, attr->Type(), NameOf(attr),
                                                     attr->NameLength(), nullptr))
                    DeleteAttribute(a, nullptr);
                e = m_AttrList->FindListEntryEx(nullptr, attr->Type(), NameOf(attr),
                                                attr->NameLength(), &zero, nullptr);
                // The entry for VCN 0, which stood for the segment in the base, now names the copy
                // in the sub-record, so no entry has to be added.
                m_AttrList->PointEntry(e, RefOf(this, sub), tag);
                // Entries of later segments of the base, if any, go too.
                for (;;) {
                    // The search starts from the beginning after a deletion, because the entries
                    // behind the deleted one move.
                    const AttributeListEntry* x = nullptr;
                    for (const AttributeListEntry* c =
                             m_AttrList->FindListEntryEx(nullptr, attr->Type(), NameOf(attr),
                                                         attr->NameLength(), nullptr, nullptr);
                         c != nullptr;
                         c = m_AttrList->FindListEntryEx(c, attr->Type(), NameOf(attr),
                                                         attr->NameLength(), nullptr, nullptr)) {
                        const ListEntryView v{reinterpret_cast<const uint8_t*>(c)};
                        if (v.LowestVcn() != 0) {
                            x = c;
                            break;
                        }
                    }
                    if (x == nullptr)
                        break;
                    m_AttrList->DeleteListEntry(x);
                }
                MarkDirty(sub);
                MarkDirty(nullptr);
                return api::kOk;
            }
            // The attempt did not cover everything. The record is emptied so that the ordinary
            // segment below finds its full room.
            EmptyRecord(sub);
        }
        // Takes as many clusters as the record can describe, perhaps fewer than asked for; the
        // loop carries on with the rest.
        Attribute* seg = sub->CreateNonResidentInPlace(attr, runs, first, end - first);
        if (seg == nullptr) {
            r = NTFS_FAIL(log, api::kErrInvalid);
            break;
        }
        MarkDirty(sub);
        r = m_AttrList->AddListEntry(seg, RefOf(this, sub));
        if (r != api::kOk) {
            sub->DeleteAttribute(seg, nullptr);
            break;
        }
        needFirst = false;
        // The next segment starts right behind this one: if it ended at VCN 399, `first` becomes
        // 400.
        first = static_cast<uint32_t>(seg->HighestVcn() + 1);
    }
    if (r == api::kOk) {
        MarkDirty(nullptr);
        return api::kOk;
    }
    // Undo: records made here are freed, records reused are emptied, and
    // the entries naming them go; a list made here goes too.
    auto dropEntries = [&](uint32_t number) {
        if (m_AttrList == nullptr)
            return;
        // Removes entries one at a time and searches from the start again, since a deletion shifts
        // the list under the pointers.
        for (;;) {
            const AttributeListEntry* x = nullptr;
            for (const AttributeListEntry* c = m_AttrList->EnumListEntries(nullptr); c != nullptr;
                 c = m_AttrList->EnumListEntries(c))
                if (ListEntryView{reinterpret_cast<const uint8_t*>(c)}.RecordNumber() == number) {
                    x = c;
                    break;
                }
            if (x == nullptr)
                break;
            m_AttrList->DeleteListEntry(x);
        }
    };
    for (uint32_t i = 0; i < created.Count(); ++i) {
        CMFTRecord* sub = LoadedRecord(created[i]);
        // If the creation failed, only the reserved number exists and is given back directly;
        // otherwise the record is freed and its object dropped.
        if (sub != nullptr && sub != this) {
            sub->Free();
            DropSubRecord(this, sub);
        } else {
            (void)m_Volume->MarkRecordAsFree(created[i]);
        }
        dropEntries(created[i]);
    }
    for (uint32_t i = 0; i < reused.Count(); ++i) {
        CMFTRecord* sub = LoadedRecord(reused[i]);
        // A reused record belonged to the file before this call, so it stays with the file and is
        // only emptied.
        if (sub != nullptr && sub != this)
            EmptyRecord(sub);
        dropEntries(reused[i]);
    }
    if (!hadList && m_AttrList != nullptr) {
        (void)m_AttrList->Attr().Resize(0, 0, false);
        delete m_AttrList;
        // Null again, as before the call, so that attributes are looked up in the base record
        // alone.
        m_AttrList = nullptr;
    }
    MarkDirty(nullptr);
    return r;
}

// Brings the existing segments into line with a changed run list and a new total. Segments without
// changes are left alone, those past the end are deleted, and gaps in the middle are filled.
// `covered` tells how many clusters from VCN 0 are mapped afterwards; it can be less than `total`
// with a result of kOk.
Result CFileMFTRecord::UpdateNonResidentAttributes(const Attribute* attr, RunList* runs,
                                                   RunList* changed, uint32_t total,
                                                   uint32_t* covered) {
    api::IBaseLog* log = GetLog();
    *covered = 0;
    const uint32_t type = attr->Type();
    const uint16_t* name = NameOf(attr);
    const uint32_t nameLength = attr->NameLength();
    if (m_AttrList == nullptr) {
        Attribute* seg = FindAttribute(nullptr, type, name, nameLength, nullptr);
        // With no segment there is nothing to update; `covered` stays 0 and the result is success.
        if (seg == nullptr)
            return api::kOk;
        if (seg->NonResident() == 0)
            return NTFS_FAIL(log, api::kErrInvalid);
        const Result r = UpdateAttribute(seg, attr, total, runs, changed, covered);
        if (r == api::kOk)
            MarkDirty(nullptr);
        return r;
    }
    auto entryAt = [&](uint32_t vcn) {
        return m_AttrList->FindListEntryEx(nullptr, type, name, nameLength, &vcn, nullptr);
    };
    // Null with `holder` set means that the record is there but lacks the attribute. Null with
    // `holder` null means that the record itself was not found.
    auto segmentOf = [&](const AttributeListEntry* e, CMFTRecord** holder) -> Attribute* {
        *holder = RecordOfEntry(e);
        if (*holder == nullptr)
            return nullptr;
        const uint16_t tag = ListEntryView{reinterpret_cast<const uint8_t*>(e)}.Instance();
        return (*holder)->FindAttribute(nullptr, type, name, nameLength, &tag);
    };
    // Deletes the segments starting at or after `from`, with their entries.
    auto dropFrom = [&](uint32_t from) -> Result {
        for (;;) {
            const AttributeListEntry* x = nullptr;
            for (const AttributeListEntry* c =
                     m_AttrList->FindListEntryEx(nullptr, type, name, nameLength, nullptr, nullptr);
                 c != nullptr;
                 c = m_AttrList->FindListEntryEx(c, type, name, nameLength, nullptr, nullptr)) {
                if (ListEntryView{reinterpret_cast<const uint8_t*>(c)}.LowestVcn() >= from) {
                    x = c;
                    break;
                }
            }
            if (x == nullptr)
                return api::kOk;
            CMFTRecord* holder = nullptr;
            Attribute* seg = segmentOf(x, &holder);
            // Without its record the segment cannot be deleted, so the entry is kept and the call
            // fails. An attribute missing from a record that was found is accepted, and its entry
            // goes.
            if (holder == nullptr)
                return NTFS_FAIL(log, api::kErrInconsistent);
            if (seg != nullptr) {
                holder->DeleteAttribute(seg, nullptr);
                MarkDirty(holder);
            }
            m_AttrList->DeleteListEntry(x);
        }
    };
    const AttributeListEntry* e = entryAt(0);
    if (e == nullptr)
        return api::kOk;
    // Only the first segment carries the sizes. The old cluster count is read now because updating
    // that segment below may replace it.
    uint32_t oldTotal = 0;
    {
        CMFTRecord* holder = nullptr;
        const Attribute* firstSeg = segmentOf(e, &holder);
        if (firstSeg == nullptr || firstSeg->NonResident() == 0)
            return NTFS_FAIL(log, api::kErrInvalid);
        oldTotal = static_cast<uint32_t>(
            (firstSeg->AllocatedSize() + m_Volume->m_ClusterSize - 1) >> m_Volume->m_ClusterBits);
    }
    uint32_t start = 0;
    for (;;) {
        // Looked up by VCN on each pass and not kept as a pointer, because updates can add or
        // delete entries.
        e = entryAt(start);
        if (e == nullptr)
            return api::kOk;
        const AttributeListEntry* next =
            m_AttrList->FindListEntryEx(e, type, name, nameLength, nullptr, nullptr);
        const bool last = next == nullptr;
        // The entries hold only starting VCNs, so a segment ends where the next one begins and the
        // last ends at the old total.
        const uint32_t nextStart =
            last ? oldTotal : ListEntryView{reinterpret_cast<const uint8_t*>(next)}.LowestVcn();
        // The first segment skips these shortcuts and is rewritten on each call, since it holds
        // the sizes of the whole attribute.
        if (start != 0) {
            uint32_t v = 0, l = 0, n = 0;
            const bool touched = changed != nullptr && nextStart > start &&
                                 changed->IsMapped(start, nextStart - 1, &v, &l, &n);
            // A segment is passed over if no changed run falls in it, it ends within the new
            // total, and it is not a last segment that must grow. With a total of 500, an
            // unchanged segment 100 to 199 is skipped, but a last one ending at 399 is not.
            if (!touched && nextStart <= total && !(last && nextStart < total)) {
                start = *covered = nextStart;
                if (last)
                    return api::kOk;
                continue;
            }
            // The attribute has shrunk to before this segment, so this one and the later ones go:
            // with a total of 150, a segment starting at 200 is deleted.
            if (start >= total) {
                *covered = total;
                return dropFrom(start);
            }
        }
        CMFTRecord* holder = nullptr;
        Attribute* seg = segmentOf(e, &holder);
        if (seg == nullptr || seg->NonResident() == 0)
            return NTFS_FAIL(log, api::kErrInvalid);
        // The last segment is asked to reach the new end, while others stop at their neighbour or
        // at the new end, whichever comes first.
        const uint32_t segEnd = last ? total : std::min(nextStart, total);
        const uint32_t count = segEnd > start ? segEnd - start : 0;
        uint32_t n = 0;
        const Result r = holder->UpdateAttribute(seg, attr, count, runs, changed, &n);
        if (r != api::kOk)
            return r;
        MarkDirty(holder);
        // The new end is reached. Later segments are dropped from `start` + 1 on, which spares the
        // one just written.
        if (uint64_t{start} + n >= total) {
            *covered = total;
            return last ? api::kOk : dropFrom(start + 1);
        }
        // The rewritten runs no longer fit in this record. Behind the last segment the remainder
        // is left to the caller, who learns of it from `covered`; in the middle new segments must
        // fill the gap up to the next one.
        if (start + n < segEnd) {
            if (last) {
                *covered = start + n;
                return api::kOk;
            }
            const Result s = InsertNewAttributeSegments(attr, runs, start + n, segEnd);
            if (s != api::kOk)
                return s;
        }
        start = *covered = nextStart;
        if (last)
            return api::kOk;
    }
}

// Lays out $MFT's unnamed data again so that the first segment, in the base record, reaches as far
// as the sub-record that holds the next one. `attr` is read after the old segments are deleted, so
// it must not point into them.
Result CFileMFTRecord::SplitMftData(const Attribute* attr) {
    api::IBaseLog* log = GetLog();
    CAttribute* data = m_DataAttr;
    if (data == nullptr || !data->IsValid() || data->IsResident())
        return NTFS_FAIL(log, api::kErrInvalid);
    // The full run list has to be in memory first, because the segments it is read from are
    // removed below.
    Result r = data->LoadAllRuns();
    if (r == api::kOk)
        r = LoadAllSubRecords();
    if (r != api::kOk)
        return r;
    CMFTRecord* target = nullptr;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        CMFTRecord* s = RecordOfNode(n);
        const Attribute* a = s->EnumAttributes(nullptr);
        // Takes the lowest-numbered sub-record that is empty or starts with unnamed data.
        if (a == nullptr || (a->Type() == kAttrData && a->NameLength() == 0)) {
            target = s;
            break;
        }
    }
    if (target == nullptr) {
        uint32_t number = 0;
        return m_Volume->LookForFreeRecord(&number, true, nullptr);
    }
    // For record 40 with 1024-byte records and 4096-byte clusters, the record starts at byte 40960
    // and `d` is 10. The base segment is then asked for 11 clusters, VCN 0 to 10, and so maps the
    // record.
    const uint64_t splitBytes = uint64_t{target->m_Number} << m_Volume->m_RecordBits;
    const uint64_t d = (splitBytes + m_Volume->m_ClusterSize - 1) >> m_Volume->m_ClusterBits;
    const uint64_t total = data->AllocatedClusters();
    // The target would lie beyond the data, so no first segment could map it. This is tested
    // before anything is removed.
    if (d >= total)
        return NTFS_FAIL(log, api::kErrInvalid);
    r = RemoveAttribute(kAttrData, nullptr, 0, false, nullptr);
    if (r != api::kOk)
        return r;
    Attribute* seg = CreateNonResidentInPlace(attr, data->Runs(), 0, uint32_t(d + 1));
    if (seg == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    MarkDirty(nullptr);
    if (m_AttrList != nullptr) {
        // The removal took the old entries out of the list, so the new first segment needs one.
        r = m_AttrList->AddListEntry(seg, Reference());
        if (r != api::kOk)
            return r;
    }
    // Counts what the base really took, so the remainder joins on without a gap.
    const uint32_t from = static_cast<uint32_t>(seg->HighestVcn() + 1);
    if (from >= total)
        return api::kOk;
    return InsertNewAttributeSegments(attr, data->Runs(), from, uint32_t(total));
}

// Deletes the attributes matching type, name and, if given, instance, with their list entries.
// `baseOnly`, the list's own type or a file without a list confine it to the base record. Finding
// nothing is success.
Result CFileMFTRecord::RemoveAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                       bool baseOnly, const uint16_t* id) {
    if (type == kAttrAttributeList || baseOnly || m_AttrList == nullptr) {
        // Searches from the start after a deletion, since the attributes behind the deleted one
        // move up.
        for (Attribute* a = FindAttribute(nullptr, type, name, nameLength, id); a != nullptr;
             a = FindAttribute(nullptr, type, name, nameLength, id)) {
            // The file is passed as the place of the link count, so that removing a name lowers
            // it.
            DeleteAttribute(a, this);
            MarkDirty(nullptr);
        }
        return api::kOk;
    }
    for (;;) {
        const AttributeListEntry* e =
            m_AttrList->FindListEntryEx(nullptr, type, name, nameLength, nullptr, id);
        if (e == nullptr)
            return api::kOk;
        const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
        CMFTRecord* holder = this;
        if (v.RecordNumber() != m_Number || v.RecordHigh() != 0) {
            const Result r = LoadSubRecord(v.RecordNumber(), &holder);
            if (r != api::kOk)
                return r;
        }
        const uint16_t tag = v.Instance();
        // Without an `id` from the caller, the instance in the entry is used, so that only the
        // attribute this entry describes is deleted.
        const uint16_t* match = id != nullptr ? id : &tag;
        for (Attribute* a = holder->FindAttribute(nullptr, type, name, nameLength, match);
             a != nullptr; a = holder->FindAttribute(nullptr, type, name, nameLength, match)) {
            holder->DeleteAttribute(a, this);
            MarkDirty(holder);
        }
        // The entry goes even if its record had no such attribute; otherwise the loop would find
        // the same entry again without end.
        m_AttrList->DeleteListEntry(e);
        MarkDirty(nullptr);
    }
}

// Deletes exactly one attribute, given by its address, with its list entry. `entry` must be the
// one that describes `attr`, because the record to work on is taken from it.
Result CFileMFTRecord::RemoveAttributeSegment(Attribute* attr, const AttributeListEntry* entry) {
    CMFTRecord* holder = RecordOfEntry(entry);
    if (holder == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    holder->DeleteAttribute(attr, this);
    MarkDirty(holder);
    // The entry goes last, as it was needed to find the record. A file without a list has none to
    // delete.
    if (entry != nullptr && m_AttrList != nullptr)
        m_AttrList->DeleteListEntry(entry);
    return api::kOk;
}

}  // namespace VOZD
