// File record object: sub-records, attribute look-up through the attribute
// list, the two cached attribute objects, the byte-level wrappers and the
// name queries.
#include "vozd/src/ntfs/frecord.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/upcase.h"

namespace VOZD {

using base::LoadLe16;
using base::LoadLe32;

namespace {

constexpr uint32_t kTypeFileName = 0x30;
constexpr uint32_t kTypeReparse = 0xC0;
// The fixed part of an NTFS file name value is 66 bytes, and one UTF-16 unit makes 68, so a value
// without a single character of name is turned down.
constexpr uint32_t kFileNameMin = 68;
constexpr uint32_t kWofTag = 0x80000017;
constexpr uint8_t kNameDos = ntfs_fn::kNamespaceDos;
constexpr uint8_t kNameWin32 = ntfs_fn::kNamespaceWin32;

}  // namespace

// Gatekeeper for the name loops below: a non-null result means the fixed fields and all the
// characters can be read without further checks. Null comes back for a missing, non-resident,
// damaged or short attribute, so callers may pass a failed look-up straight in.
const uint8_t* UsableNameValue(const Attribute* a) {
    if (a == nullptr)
        return nullptr;
    const Attribute& v = *a;
    if (v.Type() != kTypeFileName || v.NonResident() != 0 || !AttrSound(v) ||
        v.ValueLength() < kFileNameMin)
        return nullptr;
    const uint8_t* value = AttrValue(v);
    // The length byte counts UTF-16 units, hence the doubling. With the name at offset 66, a
    // length of 5 needs 76 bytes of value; a value of 74 bytes would end inside the last character
    // and is refused.
    if (ntfs_fn::kName + 2u * value[ntfs_fn::kNameLength] > v.ValueLength())
        return nullptr;
    return value;
}

CFileMFTRecord::CFileMFTRecord(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume,
                               uint32_t number)
    : CMFTRecord(mm, volume), UMemBased(mm) {
    m_Number = number;
    // Both links start out pointing at themselves, which is what an unchained link looks like;
    // Release tests this with Empty(). The owner pointer leads from a link found in a volume list
    // back to this object.
    m_DirtyLink.InitSelf();
    m_DirtyLink.owner = this;
    m_OrphanLink.InitSelf();
    m_OrphanLink.owner = this;
}

CFileMFTRecord::~CFileMFTRecord() {
    ClearThis();
    // A file still chained as an orphan leaves the volume's list with the
    // object; the chain on disk waits for the next mount.
    m_OrphanLink.Unlink();
}

// Gives 0 while no record image is held, so Reference() can be built at any time, though it then
// carries no usable sequence.
uint16_t CFileMFTRecord::GetSequence() const {
    return m_Buffer != nullptr ? Sequence() : 0;
}

bool CFileMFTRecord::InUse() const {
    return m_Buffer != nullptr && (RecordFlags() & ntfs_rec::kFlagInUse) != 0;
}

// The dirty flag goes on the record that really changed, which may be a sub-record, but the queue
// holds the file as a whole. A null argument means the primary record. Setting m_Dirty without
// queueing would leave Release unaware of the change, because it looks at the queue link.
void CFileMFTRecord::MarkDirty(CMFTRecord* record) {
    (record != nullptr ? record : this)->m_Dirty = 1;
    QueueFlush();
}

void CFileMFTRecord::QueueFlush() {
    m_Volume->QueueDirtyRecord(this);
}

MFTReference CFileMFTRecord::Reference() const {
    return MFTReference{m_Number, 0, GetSequence()};
}

Result CFileMFTRecord::Init(uint32_t number) {
    return InitFromImage(number, nullptr);
}

// Reloads the object from `image`, or from the volume when it is null. Everything derived from the
// previous contents is dropped first, including changes not yet written, so an object with wanted
// changes must be flushed before this call.
Result CFileMFTRecord::InitFromImage(uint32_t number, const uint8_t* image) {
    ClearThis();
    Result r =
        image != nullptr ? CMFTRecord::InitFromImage(number, image) : CMFTRecord::Init(number);
    if (r != api::kOk)
        return r;
    // A nonzero base reference marks an extension record that belongs to another file. Such a
    // record is refused here; it is loaded through LoadSubRecord of its base file instead.
    const MFTReference base = BaseReference();
    if (base.number != 0 || base.high != 0)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    r = LoadAttributeList();
    if (r != api::kOk)
        return r;
    // Must follow LoadAttributeList: the look-up for the reparse point goes through the list when
    // there is one, and the point may lie in a sub-record.
    LoadSystemCompression();
    return api::kOk;
}

void CFileMFTRecord::FreeCompressCtx() {
    if (m_CompressCtx == nullptr)
        return;
    m_Memory->Free(m_CompressCtx->workSpace);
    m_Memory->Free(m_CompressCtx->input);
    m_Memory->Free(m_CompressCtx->chunk);
    m_Memory->Free(m_CompressCtx->window);
    m_Memory->Free(m_CompressCtx);
    m_CompressCtx = nullptr;
}

// Brings the object back to a bare primary record. Pending changes are discarded, not written, and
// the link in the dirty queue is undone so that no flush comes back to them. The primary image in
// m_Buffer is left alone. Pointers to attributes, the index or sub-records obtained earlier are
// dead afterwards.
void CFileMFTRecord::ClearThis() {
    m_Dirty = 0;
    m_Flags &= ~kFileNamesChanged;
    if (m_Index != nullptr) {
        m_Index->~CIndexName();
        m_Memory->Free(m_Index);
        m_Index = nullptr;
    }
    delete m_AttrList;
    m_AttrList = nullptr;
    DeleteAttributeObject(m_OtherAttr);
    DeleteAttributeObject(m_DataAttr);
    // Takes the root until the tree is empty. The sub-records were built by placement new in
    // memory from Malloc, so each needs its destructor called by hand and then Free from the same
    // manager; a plain delete would not match.
    while (m_SubRecords != nullptr) {
        rb_node* node = m_SubRecords;
        node->remove(&m_SubRecords);
        CMFTRecord* sub = RecordOfNode(node);
        sub->~CMFTRecord();
        m_Memory->Free(sub);
    }
    FreeCompressCtx();
    m_DirtyLink.Unlink();
}

// Gives back one reference. The object is destroyed only when the last reference goes, no change
// is waiting and the volume asks for no keeping; otherwise it stays in the volume's tree, where
// CreateFileMFTRecord can find it again by number. The caller must not use the pointer after this
// call.
void CFileMFTRecord::Release() {
    const int32_t count = m_RefCount--;
    if (count > 1)
        return;
    // Changes not yet written keep the object until a flush writes them.
    if (!m_DirtyLink.Empty()) {
        m_RefCount = 0;
        return;
    }
    // With a keep value above zero the unreferenced object stays loaded in the tree, with the
    // value copied into it.
    m_Keep = m_Volume->m_RecordKeep;
    if (m_Keep > 0)
        return;
    // The volume pointer and the answer about the memory manager are copied to locals because both
    // are needed after the destructor has run, when members may no longer be read.
    CFileSystemNtfs* volume = m_Volume;
    m_Node.remove(&volume->m_Records);
    // When the pool accepts the image it owns it from here on. Clearing m_Buffer keeps the
    // destructor from seeing a buffer that is no longer this object's.
    if (volume->KeepRecordImage(m_Buffer, m_Memory))
        m_Buffer = nullptr;
    const bool spare = GetMemMgr() == volume->Memory();
    this->~CFileMFTRecord();
    // Only raw memory is left at this point. It goes either to the pool of spare objects or back
    // to the manager, never to both; memory from a different manager than the volume's does not
    // enter the pool.
    if (!spare || !volume->KeepRecordObject(this))
        operator delete(this);
}

// A null m_AttrList after success is a meaningful state: the file has no list and all its
// attributes are in the primary record. The other look-ups branch on exactly that.
Result CFileMFTRecord::LoadAttributeList() {
    if (m_AttrList != nullptr)
        return api::kOk;
    const Attribute* a = FindAttribute(nullptr, kAttrAttributeList, nullptr, 0, nullptr);
    if (a == nullptr)
        return api::kOk;
    CAttributeList* list = new (m_Memory) CAttributeList(m_Memory, m_Volume);
    if (list == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    const Result r = list->InitList(a, this);
    if (r != api::kOk) {
        delete list;
        return r;
    }
    // Stored only once InitList has succeeded, so a half-read list is never visible to the
    // look-ups and a later call can try again.
    m_AttrList = list;
    return api::kOk;
}

// Searches only what is already in memory and reads nothing; null therefore means "not loaded",
// not "does not exist". The file's own number yields the primary record.
CMFTRecord* CFileMFTRecord::LoadedRecord(uint32_t number) {
    if (number == m_Number)
        return this;
    rb_node* n = m_SubRecords;
    while (n != nullptr) {
        CMFTRecord* rec = RecordOfNode(n);
        if (number == rec->m_Number)
            return rec;
        n = number < rec->m_Number ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

// Finds a sub-record in the tree or reads it and adds it. The tree does not hold the primary
// record, so callers compare the number with m_Number first. The result belongs to the file and
// lives until ClearThis.
Result CFileMFTRecord::LoadSubRecord(uint32_t number, CMFTRecord** out) {
    *out = nullptr;
    // `slot` is the address of the child pointer where the search ended, not the node itself, so a
    // new record can be linked there without a second descent.
    rb_node** slot = &m_SubRecords;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        CMFTRecord* rec = RecordOfNode(*slot);
        if (number == rec->m_Number) {
            *out = rec;
            return api::kOk;
        }
        parent = *slot;
        slot = number < rec->m_Number ? &(*slot)->rb_left : &(*slot)->rb_right;
    }
    void* p = m_Memory->Malloc(sizeof(CMFTRecord), 1);
    if (p == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    CMFTRecord* sub = new (p) CMFTRecord(m_Memory, m_Volume);
    const Result r = sub->Init(number);
    if (r != api::kOk) {
        sub->~CMFTRecord();
        m_Memory->Free(sub);
        return r;
    }
    // Linking comes after a successful Init: a record that could not be read never enters the
    // tree, and the search order by number stays intact.
    sub->m_Node.link(parent, slot);
    sub->m_Node.insert_color(&m_SubRecords);
    *out = sub;
    return api::kOk;
}

// Walks the list and loads each record it names, other than the primary one. Several entries may
// name the same record; the later ones find it in the tree. The first failure ends the walk, with
// the records loaded so far kept.
Result CFileMFTRecord::LoadAllSubRecords() {
    if (m_AttrList == nullptr)
        return api::kOk;
    for (const AttributeListEntry* e = m_AttrList->EnumListEntries(nullptr); e != nullptr;
         e = m_AttrList->EnumListEntries(e)) {
        const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
        if (v.RecordNumber() == m_Number)
            continue;
        CMFTRecord* sub = nullptr;
        const Result r = LoadSubRecord(v.RecordNumber(), &sub);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Considers only sub-records already loaded, lowest number first, so a caller who wants all of
// them covered runs LoadAllSubRecords before. A record counts as empty when it has no attribute at
// all.
CMFTRecord* CFileMFTRecord::LookForEmptySubRecord() {
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        CMFTRecord* rec = RecordOfNode(n);
        if (rec->EnumAttributes(nullptr) == nullptr)
            return rec;
    }
    return nullptr;
}

// Translates the cursor of FindAttributeEx into the record that holds the attribute. A null entry
// means the file has no attribute list, and then the holder can only be the primary record.
CMFTRecord* CFileMFTRecord::RecordOfEntry(const AttributeListEntry* entry) {
    if (entry == nullptr)
        return this;
    const ListEntryView v{reinterpret_cast<const uint8_t*>(entry)};
    // Records are addressed by 32 bits here. An entry with a nonzero high part cannot be looked
    // up, and dropping that part would lead to an unrelated record.
    if (v.RecordHigh() != 0)
        return nullptr;
    if (v.RecordNumber() == m_Number)
        return this;
    CMFTRecord* sub = nullptr;
    return LoadSubRecord(v.RecordNumber(), &sub) == api::kOk ? sub : nullptr;
}

// The record an entry names, loading it when needed; null when it cannot.
static CMFTRecord* EntryRecord(CFileMFTRecord* file, const ListEntryView& v) {
    if (v.RecordNumber() == file->m_Number && v.RecordHigh() == 0)
        return file;
    if (v.RecordHigh() != 0)
        return nullptr;
    CMFTRecord* sub = nullptr;
    if (file->LoadSubRecord(v.RecordNumber(), &sub) != api::kOk)
        return nullptr;
    return sub;
}

// Without an attribute list this scans the primary record after `previous` and ignores `vcn`. With
// a list it ignores `previous` and goes on from `*cursor`, so a loop must pass a cursor or it
// finds the first match again and again. Null with a non-null cursor means an entry matched but
// its attribute could not be reached; loops go on past it.
const Attribute* CFileMFTRecord::FindAttributeEx(const Attribute* previous,
                                                 const AttributeListEntry** cursor, uint32_t type,
                                                 const uint16_t* name, uint32_t nameLength,
                                                 const uint32_t* vcn, const uint16_t* id) {
    if (m_AttrList == nullptr) {
        if (cursor != nullptr)
            *cursor = nullptr;
        return FindAttribute(previous, type, name, nameLength, id);
    }
    const AttributeListEntry* start = cursor != nullptr ? *cursor : nullptr;
    const AttributeListEntry* e =
        m_AttrList->FindListEntryEx(start, type, name, nameLength, vcn, id);
    if (cursor != nullptr)
        *cursor = e;
    if (e == nullptr)
        return nullptr;
    const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
    CMFTRecord* rec = EntryRecord(this, v);
    if (rec == nullptr)
        return nullptr;
    // Type and name alone are not enough: one record can hold two pieces of the same stream. The
    // instance number from the list entry picks the right one.
    const uint16_t instance = v.Instance();
    const Attribute* a = rec->FindAttribute(nullptr, v.Type(), v.Name(), v.NameLength(), &instance);
    if (a == nullptr && GetLog() != nullptr)
        GetLog()->Trace(2, 0,
                        "No attribute was found in subrecord r=%x of record r=%x, type %x, Id %x",
                        rec->m_Number, m_Number, v.Type(), instance);
    return a;
}

const Attribute* CFileMFTRecord::EnumAttributesEx(const Attribute* previous,
                                                  const AttributeListEntry** cursor) {
    if (m_AttrList == nullptr) {
        if (cursor != nullptr)
            *cursor = nullptr;
        return EnumAttributes(previous);
    }
    // Here a null `previous` restarts the walk at the first entry, whatever the cursor holds.
    // FindAttributeEx differs: it continues from the cursor alone.
    const AttributeListEntry* start = previous == nullptr || cursor == nullptr ? nullptr : *cursor;
    const AttributeListEntry* e = m_AttrList->EnumListEntries(start);
    if (cursor != nullptr)
        *cursor = e;
    if (e == nullptr)
        return nullptr;
    const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
    CMFTRecord* rec = EntryRecord(this, v);
    if (rec == nullptr)
        return nullptr;
    const uint16_t instance = v.Instance();
    const Attribute* a = rec->FindAttribute(nullptr, v.Type(), v.Name(), v.NameLength(), &instance);
    if (a == nullptr && GetLog() != nullptr)
        GetLog()->Trace(2, 0,
                        "No attribute was found in subrecord r=%x of record r=%x, type %x, Id %x",
                        rec->m_Number, m_Number, v.Type(), instance);
    return a;
}

// Finds the piece of an attribute whose runs cover `vcn`. The range is checked only for files with
// an attribute list; without one the first match in the primary record is returned as it is.
const Attribute* CFileMFTRecord::LoadAttribute(uint32_t type, const uint16_t* name,
                                               uint32_t nameLength, uint32_t vcn,
                                               const uint16_t* id) {
    api::IBaseLog* log = GetLog();
    if (m_AttrList == nullptr)
        return FindAttribute(nullptr, type, name, nameLength, id);
    const AttributeListEntry* e =
        m_AttrList->FindListEntryEx(nullptr, type, name, nameLength, nullptr, id);
    if (e == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "Can't find entry for attribute %x in primary record r=%x", type,
                       m_Number);
        return nullptr;
    }
    // Advances to the last piece that starts at or before `vcn`. With pieces starting at 0, 100
    // and 250 and a `vcn` of 120, `e` moves from 0 to 100 and the loop stops at 250. This relies
    // on the entries of one stream being in ascending order of their lowest VCN.
    if (vcn != 0) {
        for (const AttributeListEntry* n =
                 m_AttrList->FindListEntryEx(e, type, name, nameLength, nullptr, id);
             n != nullptr;
             n = m_AttrList->FindListEntryEx(n, type, name, nameLength, nullptr, id)) {
            if (ListEntryView{reinterpret_cast<const uint8_t*>(n)}.LowestVcn() > vcn)
                break;
            e = n;
        }
    }
    const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
    CMFTRecord* rec = EntryRecord(this, v);
    if (rec == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "Can't load subrecord %x of record r=%x", v.RecordNumber(), m_Number);
        return nullptr;
    }
    const uint16_t instance = v.Instance();
    const Attribute* a = rec->FindAttribute(nullptr, type, v.Name(), v.NameLength(), &instance);
    if (a == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "Can't find attribute %x in subrecord %x of record r=%x", type,
                       rec->m_Number, m_Number);
        return nullptr;
    }
    const Attribute& s = *a;
    // The list entry gives only the start of a piece; its end is in the attribute header. A VCN in
    // a gap or past the last piece is caught here. A nonzero VCN for a resident attribute is
    // merely traced, and the attribute is still returned.
    if (s.NonResident() != 0) {
        if (vcn < s.LowestVcn() || vcn > s.HighestVcn()) {
            if (log != nullptr)
                log->Trace(2, 0,
                           "NonResident attribute %x does not contains Vcn %x in question [%x-%x]",
                           type, vcn, static_cast<uint32_t>(s.LowestVcn()),
                           static_cast<uint32_t>(s.HighestVcn()));
            return nullptr;
        }
    } else if (vcn != 0 && log != nullptr) {
        log->Trace(2, 0,
                   "Request for nonzero Vcn %x of resident attribute %x in subrecord %x of record "
                   "r=%x",
                   vcn, type, rec->m_Number, m_Number);
    }
    return a;
}

static bool SameAttribute(const CAttribute* a, uint32_t type, const uint16_t* name,
                          uint32_t nameLength) {
    return a != nullptr && a->IsValid() && a->Type() == type && a->IsNamed(name, nameLength);
}

// Loads an attribute into one of two cached objects and returns a pointer the file keeps. Unnamed
// data has its own slot and everything else shares the other, so the next load of a different
// named stream or attribute type reuses the object an earlier caller still points to. With
// `create`, a missing attribute is added empty.
Result CFileMFTRecord::LoadAttributeEx(CAttribute** out, uint32_t type, const uint16_t* name,
                                       uint32_t nameLength, const uint16_t* id, bool create,
                                       uint16_t flags, uint32_t reserved) {
    if (out != nullptr)
        *out = nullptr;
    // A reference to the member, so that an object allocated or dropped below is seen by later
    // calls.
    CAttribute*& slot = type == kAttrData && nameLength == 0 ? m_DataAttr : m_OtherAttr;
    if (SameAttribute(slot, type, name, nameLength)) {
        if (out != nullptr)
            *out = slot;
        return api::kOk;
    }
    if (slot == nullptr) {
        slot = NewAttributeObject(m_Memory, m_Volume);
        if (slot == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    }
    // Asking for VCN 0 selects the first piece of a stream spread over several records. The total
    // sizes are stored only in that piece, and Init needs to begin there.
    const uint32_t vcn = 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = FindAttributeEx(nullptr, &cursor, type, name, nameLength, &vcn, id);
    if (a == nullptr && !create) {
        DeleteAttributeObject(slot);
        return api::kErrNotFound;
    }
    if (a == nullptr) {
        // An empty resident attribute, placed in the record and found again.
        Result r = m_Volume->StartTransaction();
        slot->m_File = this;
        if (r == api::kOk && slot->CreateResidentAttribute(type, nullptr, 0, reserved, name,
                                                           nameLength, flags) == nullptr)
            r = NTFS_FAIL(GetLog(), api::kErrNoMemory);
        if (r == api::kOk)
            r = slot->InsertIntoFile(this);
        if (r != api::kOk)
            (void)m_Volume->AbortTransaction();
        else
            r = m_Volume->EndTransaction();
        // The new attribute is looked up again because Init needs its header as it lies in the
        // record. The search starts with a fresh cursor and without `id`, since nothing obtained
        // before the insertion describes the new attribute.
        if (r == api::kOk) {
            cursor = nullptr;
            a = FindAttributeEx(nullptr, &cursor, type, name, nameLength, &vcn, nullptr);
            if (a == nullptr)
                r = NTFS_FAIL(GetLog(), api::kErrInvalid);
        }
        if (r != api::kOk) {
            DeleteAttributeObject(slot);
            return r;
        }
    }
    const Result r = slot->Init(a, this, 0);
    if (r != api::kOk) {
        DeleteAttributeObject(slot);
        return r;
    }
    if (out != nullptr)
        *out = slot;
    return api::kOk;
}

// As LoadAttributeEx, for a header the caller has already found. It shares the same two slots,
// never creates an attribute, and on failure leaves `*out` null.
Result CFileMFTRecord::LoadAttributeByAttr(const Attribute* header, CAttribute** out) {
    *out = nullptr;
    if (header == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    const Attribute& v = *header;
    CAttribute*& slot = v.Type() == kAttrData && v.NameLength() == 0 ? m_DataAttr : m_OtherAttr;
    if (SameAttribute(slot, v.Type(), AttrName(v), v.NameLength())) {
        *out = slot;
        return api::kOk;
    }
    if (slot == nullptr) {
        slot = NewAttributeObject(m_Memory, m_Volume);
        if (slot == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    }
    const Result r = slot->Init(header, this, RunList::kNoLimit);
    if (r != api::kOk) {
        DeleteAttributeObject(slot);
        return r;
    }
    *out = slot;
    return api::kOk;
}

Result CFileMFTRecord::ReadEx(uint32_t type, const uint16_t* name, uint32_t nameLength,
                              const uint16_t* id, uint64_t offset, void* buffer, uint64_t length,
                              uint64_t* read) {
    if (read != nullptr)
        *read = 0;
    // A read of zero bytes succeeds before the look-up, so it does not tell whether the attribute
    // exists.
    if (length == 0)
        return api::kOk;
    CAttribute* a = nullptr;
    const Result r = LoadAttributeEx(&a, type, name, nameLength, id, false, 0, 0);
    if (r != api::kOk)
        return r;
    return a->Read(offset, buffer, length, read);
}

// Writes in the order index entry, attribute, clean-up. RegisterSpecialStream adds the new key,
// then the data is written, and only then is the old key removed; a failure in between takes the
// new key out again. A missing attribute is created only when `id` is null, because a particular
// instance either exists or cannot be asked for.
Result CFileMFTRecord::WriteEx(uint32_t type, const uint16_t* name, uint32_t nameLength,
                               const uint16_t* id, uint64_t offset, const void* buffer,
                               uint64_t length, uint16_t flags, uint64_t* written, bool writeFlag) {
    if (written != nullptr)
        *written = 0;
    // The volume's indexes learn an object id or a reparse point before the
    // attribute holds it; a duplicate id is refused and nothing changes.
    SpecialStreamChange special{};
    Result r = RegisterSpecialStream(type, nameLength, id, offset, buffer, length, &special);
    if (r != api::kOk)
        return r;
    CAttribute* a = nullptr;
    r = LoadAttributeEx(&a, type, name, nameLength, id, id == nullptr, flags, 0);
    // A write of zero bytes still creates the attribute. Nothing needs undoing or finishing, as
    // RegisterSpecialStream records a key only for at least 16 bytes of object id or 4 of reparse
    // data.
    if (r == api::kOk && length == 0)
        return api::kOk;
    if (r != api::kOk) {
        UndoSpecialStream(special);
        return r;
    }
    r = WriteAttribute(a, offset, buffer, length, written, writeFlag);
    if (r != api::kOk)
        UndoSpecialStream(special);
    else
        FinishSpecialStream(special);
    return r;
}

// Prepares the volume's indexes for a write to an object id or reparse point and records in
// `change` what was done. A `type` of 0 there tells the undo and finish steps to do nothing. Only
// an unnamed attribute written from its start on a version 3.0 or later volume qualifies, since
// the key is in the first bytes.
Result CFileMFTRecord::RegisterSpecialStream(uint32_t type, uint32_t nameLength, const uint16_t* id,
                                             uint64_t offset, const void* buffer, uint64_t length,
                                             SpecialStreamChange* change) {
    api::IBaseLog* log = GetLog();
    *change = SpecialStreamChange{};
    if (m_Volume->m_NtfsVersion < 0x0300 || offset != 0 || nameLength != 0 || id != nullptr ||
        buffer == nullptr)
        return api::kOk;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const Attribute* old = FindAttributeEx(nullptr, nullptr, type, nullptr, 0, nullptr, nullptr);
    if (type == kAttrObjectId && length >= 16) {
        if (m_Volume->m_ObjIds == nullptr) {
            if (log != nullptr)
                log->Trace(2, 0, "$ObjId is not loaded");
            return api::kOk;
        }
        change->type = type;
        std::memcpy(change->key, bytes, 16);
        if (old != nullptr && old->NonResident() == 0 && AttrSound(*old) &&
            old->ValueLength() >= 16) {
            change->hadOld = true;
            std::memcpy(change->oldKey, AttrValue(*old), 16);
            // Writing the id the file already has must leave the index untouched. With the type
            // set back to 0, a failed write does not delete the valid entry, and a successful one
            // does not delete it as the "old" key.
            if (std::memcmp(change->oldKey, bytes, 16) == 0) {
                change->type = 0;
                return api::kOk;
            }
        }
        bool present = false;
        const Result r = m_Volume->m_ObjIds->InsertObjectId(bytes, Reference(), &present);
        if (r != api::kOk)
            return r;
        if (!present) {
            if (log != nullptr)
                log->Trace(2, 0, "Remove duplicated Object_Id for record %x", m_Number);
            return NTFS_FAIL(log, api::kErrExists);
        }
        return api::kOk;
    }
    // Security can be given by an id into the volume's shared store or by a descriptor in the
    // file. Clearing the id keeps the old shared descriptor from standing beside the new one. The
    // size is checked first because the shorter form of standard information has no such field.
    if (type == kAttrSecurityDescriptor) {
        Attribute* si = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
        if (si != nullptr && si->NonResident() == 0 && AttrSound(*si) &&
            si->ValueLength() >= ntfs_si::kSizeV3 &&
            NtfsLoad32(AttrValue(*si), ntfs_si::kSecurityId) != 0) {
            NtfsStore32(si->Bytes() + si->ValueOffset(), ntfs_si::kSecurityId, 0);
            MarkDirty(nullptr);
            if (log != nullptr)
                log->Trace(2, 0, "Reset Security Id due to implicit writing security descriptor");
        }
        return api::kOk;
    }
    if (type == kAttrReparsePoint && length >= 4) {
        if (m_Volume->m_Reparse == nullptr) {
            if (log != nullptr)
                log->Trace(2, 0, "$Reparse is not loaded");
            return api::kOk;
        }
        change->type = type;
        std::memcpy(change->key, bytes, 4);
        // The old tag is read with ReadEx and not from the header because a reparse point may be
        // non-resident. It is recorded only when all 4 bytes arrived.
        if (old != nullptr) {
            uint8_t tag[4];
            uint64_t got = 0;
            if (ReadEx(kAttrReparsePoint, nullptr, 0, nullptr, 0, tag, 4, &got) == api::kOk &&
                got == 4) {
                change->hadOld = true;
                std::memcpy(change->oldKey, tag, 4);
            }
        }
        // The key holds the file: the same point written again is no
        // duplicate.
        bool present = false;
        return m_Volume->m_Reparse->InsertReparse(NtfsLoad32(bytes, 0), Reference(), &present);
    }
    return api::kOk;
}

// Takes the new key out after a failed write. A reparse point rewritten with the same tag is the
// exception: that entry was there before, and deleting it would leave the file's existing point
// unindexed.
void CFileMFTRecord::UndoSpecialStream(const SpecialStreamChange& change) {
    if (change.type == kAttrObjectId)
        (void)m_Volume->m_ObjIds->DeleteObjectId(change.key);
    else if (change.type == kAttrReparsePoint &&
             !(change.hadOld && std::memcmp(change.key, change.oldKey, 4) == 0))
        (void)m_Volume->m_Reparse->DeleteReparse(NtfsLoad32(change.key, 0), Reference());
}

// Runs after the attribute holds the new value, so the old key can go. When a reparse tag is
// unchanged, old and new are the same index entry and it must stay.
void CFileMFTRecord::FinishSpecialStream(const SpecialStreamChange& change) {
    if (change.type == kAttrObjectId && change.hadOld) {
        (void)m_Volume->m_ObjIds->DeleteObjectId(change.oldKey);
    } else if (change.type == kAttrReparsePoint) {
        if (change.hadOld && std::memcmp(change.key, change.oldKey, 4) != 0)
            (void)m_Volume->m_Reparse->DeleteReparse(NtfsLoad32(change.oldKey, 0), Reference());
        const Attribute* si = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
        if (si != nullptr && si->NonResident() == 0 && AttrSound(*si) &&
            si->ValueLength() >= ntfs_si::kSizeV1) {
            // Adds the reparse attribute bit to the file's other attributes. Going through
            // SetTimeOrSizeOrAttributes also carries it into the copy each file name holds.
            const uint32_t attrs = NtfsLoad32(AttrValue(*si), ntfs_si::kFileAttributes) | 0x400;
            (void)SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            &attrs, nullptr);
        }
    }
}

// Grows the attribute if needed, writes, puts the result back into the record and then refreshes
// the sizes in the names. `written` can be smaller than `length` when an error is returned, so
// callers need both.
Result CFileMFTRecord::WriteAttribute(CAttribute* a, uint64_t offset, const void* buffer,
                                      uint64_t length, uint64_t* written, bool writeFlag) {
    Result r = api::kOk;
    const bool data = a->IsUnnamedData();
    const uint64_t oldSize = a->GetDataSize();
    // Unsigned overflow check: an offset of 2^64 - 1 with a length of 2 wraps to 1, which is below
    // the offset. Past this line the end of the write can be computed without care.
    if (offset + length < offset)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    if (offset + length > oldSize) {
        // The larger size may no longer fit in the record, so the form is settled before the data
        // is written. Compressed and sparse streams are not resized here.
        r = a->SelectValidForm(offset + length, !data, data || writeFlag, nullptr);
        if (r == api::kOk && !a->IsResident() && !a->IsCompressedOrSparse()) {
            // The growth is taken whole or not at all: a volume without the
            // room answers kErrFormatLimit and the file keeps its size.
            r = a->Resize(offset + length, 0, true);
        }
        if (r != api::kOk) {
            (void)a->UpdateInFile(nullptr);
            return r;
        }
    }
    uint64_t done = 0;
    r = a->Write(offset, buffer, length, &done, data);
    // Only bytes inside the old size survive the shrink, so the count is cut to match. With an old
    // size of 4096, an offset of 1000 and 8192 bytes done, 3096 are reported; with an offset at or
    // past 4096, none. The error itself is still returned.
    if (r == api::kErrFormatLimit && a->GetDataSize() > oldSize &&
        a->Resize(oldSize, 0, false) == api::kOk) {
        // Frames that found no clusters: the size goes back to what it was.
        done = offset < oldSize ? std::min(done, oldSize - offset) : 0;
    }
    if (written != nullptr)
        *written = done;
    // Done even after a failed write, since part of the data may have been placed and the record
    // has to describe the runs as they now are.
    const Result u = a->UpdateInFile(nullptr);
    if (u != api::kOk) {
        // What the record cannot describe is given back: the attribute keeps
        // the size it had, and the caller learns nothing was written.
        if (u == api::kErrFormatLimit && a->GetDataSize() > oldSize &&
            a->Resize(oldSize, 0, false) == api::kOk)
            (void)a->UpdateInFile(nullptr);
        if (written != nullptr)
            *written = 0;
        return u;
    }
    // File names duplicate the sizes of the unnamed stream only. An error from the write takes
    // precedence over one from this update.
    if (data) {
        const Result n = UpdateNamesSizes(a);
        if (r == api::kOk)
            r = n;
    }
    return r;
}

Result CFileMFTRecord::SetSizeEx(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                 const uint16_t* id, const uint64_t* size, const uint64_t* valid,
                                 uint64_t* allocated, bool keep, void* context) {
    if (size == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    CAttribute* a = nullptr;
    // Setting a size of 0 does not create a missing attribute; the caller gets kErrNotFound. Any
    // other size creates it, unless a particular instance was asked for.
    const Result r =
        LoadAttributeEx(&a, type, name, nameLength, id, id == nullptr && *size != 0, 0, 0);
    if (r != api::kOk)
        return r;
    return a->SetSizeEx(*size, valid, allocated, keep, context);
}

Result CFileMFTRecord::UpdateNamesSizes(CAttribute* data) {
    const uint64_t size = data->GetDataSize();
    const uint64_t allocated = data->ReportedAllocation();
    return SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, &size, &allocated, nullptr,
                                     nullptr);
}

// Reads the sizes from the header without touching the data. `size` is required; `valid` and
// `allocated` may be null. A resident attribute reports 0 allocated, as it occupies no clusters.
Result CFileMFTRecord::GetSizeEx(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                 uint64_t* size, uint64_t* valid, uint64_t* allocated) {
    CAttribute* a = nullptr;
    const Result r = LoadAttributeEx(&a, type, name, nameLength, nullptr, false, 0, 0);
    if (r != api::kOk)
        return r;
    const Attribute& h = a->Header();
    if (h.NonResident() != 0) {
        *size = h.DataSize();
        if (valid != nullptr)
            *valid = h.ValidSize();
        // For a compressed or sparse stream AllocatedSize spans the whole VCN range with its
        // holes, while TotalAllocated counts the clusters really held.
        if (allocated != nullptr)
            *allocated = (h.Flags() & (kAttrCompressed | kAttrSparse)) != 0 ? h.TotalAllocated()
                                                                            : h.AllocatedSize();
    } else {
        *size = h.ValueLength();
        if (valid != nullptr)
            *valid = h.ValueLength();
        if (allocated != nullptr)
            *allocated = 0;
    }
    return api::kOk;
}

Result CFileMFTRecord::GetMapEx(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                const uint16_t* id, uint64_t offset, uint64_t length, bool allocate,
                                MapInfo* info) {
    CAttribute* a = nullptr;
    const Result r = LoadAttributeEx(&a, type, name, nameLength, id, false, 0, 0);
    if (r != api::kOk)
        return r;
    return a->GetMap(offset, length, allocate ? 1 : 0, info);
}

// Looks for changes in the records first, then in the cached objects. A freed file can still be
// dirty through its records, because the freed state itself must be written; its attribute objects
// no longer count.
bool CFileMFTRecord::IsDirtyEx() {
    if (m_Dirty != 0)
        return true;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next())
        if (RecordOfNode(n)->m_Dirty != 0)
            return true;
    if (!InUse())
        return false;
    return (m_DataAttr != nullptr && m_DataAttr->IsDirty()) ||
           (m_OtherAttr != nullptr && m_OtherAttr->IsDirty()) ||
           (m_AttrList != nullptr && m_AttrList->IsDirty());
}

// Clears the flags of the records and the list. The two cached attribute objects keep their own
// dirty state, and the file stays linked in the queue, so both have to be dealt with separately.
void CFileMFTRecord::ClearDirtyEx() {
    m_Dirty = 0;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next())
        RecordOfNode(n)->m_Dirty = 0;
    if (m_AttrList != nullptr)
        m_AttrList->ClearDirty();
}

// --- system compression ----------------------------------------------------

void CFileMFTRecord::LoadSystemCompression() {
    // Four bits of m_Flags hold the algorithm plus one, with 0 meaning not compressed. They are
    // cleared first so that a reload without a matching reparse point does not keep the old value.
    // Algorithm 2, for example, is stored as 3.
    m_Flags &= ~(uint64_t{0xF} << kFileCompressionShift);
    const Attribute* a =
        FindAttributeEx(nullptr, nullptr, kTypeReparse, nullptr, 0, nullptr, nullptr);
    if (a == nullptr)
        return;
    const Attribute& v = *a;
    // The WOF point: tag, length, reserved; external version and provider
    // (2: file); provider version and algorithm.
    if (v.NonResident() != 0 || !AttrSound(v) || v.ValueLength() < 24)
        return;
    const uint8_t* p = AttrValue(v);
    if (LoadLe32(p) != kWofTag || LoadLe32(p + 8) != 1 || LoadLe32(p + 12) != 2 ||
        LoadLe32(p + 16) != 1)
        return;
    const uint32_t algorithm = LoadLe32(p + 20);
    if (algorithm > 3)
        return;
    m_Flags |= uint64_t{algorithm + 1} << kFileCompressionShift;
}

// Builds the context for reading system-compressed data on first use and returns the same one
// until ClearThis frees it. It fails with kErrNotSupported when LoadSystemCompression found no
// known algorithm.
Result CFileMFTRecord::InitCompressCtx(SystemCompressCtx** out) {
    *out = nullptr;
    if (m_CompressCtx != nullptr) {
        *out = m_CompressCtx;
        return api::kOk;
    }
    const uint32_t value = GetCompressionAlgorithm();
    // Chunk sizes by algorithm number: 4096, 32768, 8192 and 16384 bytes. The order is not
    // ascending because 1 is LZX, with its 32 KB chunk, and the others are XPRESS.
    static constexpr uint32_t kShift[4] = {12, 15, 13, 14};
    if (value < 1 || value > 4)
        return NTFS_FAIL(GetLog(), api::kErrNotSupported);
    uint64_t size = 0;
    const Result r = GetSizeEx(kAttrData, nullptr, 0, &size, nullptr, nullptr);
    if (r != api::kOk)
        return r;
    // Besides being inconsistent for a compressed file, a size of 0 would make `size - 1` below
    // wrap to a huge chunk number.
    if (size == 0)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    auto* c = static_cast<SystemCompressCtx*>(m_Memory->Malloc(sizeof(SystemCompressCtx), 1));
    if (c == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    c->algorithm = value - 1;
    c->chunkShift = kShift[c->algorithm];
    c->chunkSize = 1u << c->chunkShift;
    // Offsets in the chunk table take 4 bytes for files under 4 GiB and 8 bytes from there on.
    c->entryShift = size < (uint64_t{1} << 32) ? 2 : 3;
    // All ones stands for "nothing cached yet"; 0 would not do, as it is a real chunk number and
    // position.
    c->cachedChunk = ~uint64_t{0};
    c->windowFirst = ~uint64_t{0};
    // The table has one entry fewer than there are chunks, because the first chunk's place is
    // known. For 100000 bytes in chunks of 4096 the last chunk is 99999 >> 12 = 24, so there are
    // 25 chunks, 24 entries and 96 bytes of table.
    c->lastChunk = (size - 1) >> c->chunkShift;
    c->tableSize = c->lastChunk << c->entryShift;
    m_CompressCtx = c;
    *out = c;
    return api::kOk;
}

// --- the volume's record cache ---------------------------------------------

void* CFileSystemNtfs::TakeRecordObject() {
    // Hands out memory, not a living object: the caller has to run the constructor on it. Null
    // means the pool is empty and the caller allocates.
    if (m_spareObjectCount == 0)
        return nullptr;
    void* object = m_spareObjects[--m_spareObjectCount];
    // As the manager's operator new hands it out.
    std::memset(object, 0, sizeof(CFileMFTRecord));
    return object;
}

// Accepts the memory of an object whose destructor has already run. False means the pool is full
// and the caller still owns the memory.
bool CFileSystemNtfs::KeepRecordObject(void* object) {
    if (m_spareObjectCount == kSpareRecords)
        return false;
    m_spareObjects[m_spareObjectCount++] = object;
    return true;
}

// All pooled images have one size, m_spareImageSize. If the volume's record size has changed
// since, they are passed over here and freed by the next KeepRecordImage.
uint8_t* CFileSystemNtfs::TakeRecordImage() {
    if (m_spareImageCount == 0 || m_spareImageSize != m_RecordSize)
        return nullptr;
    uint8_t* image = m_spareImages[--m_spareImageCount];
    std::memset(image, 0, m_RecordSize);
    return image;
}

// Takes ownership of a record buffer when it returns true; on false the caller still has to free
// it. Only buffers from the volume's own manager are taken, because the pool later frees them
// through that manager.
bool CFileSystemNtfs::KeepRecordImage(uint8_t* image, api::IBaseMemoryManager* mm) {
    if (image == nullptr || mm != GetMemMgr() || m_RecordSize == 0)
        return false;
    // The first image after a change of record size empties the pool, which keeps the rule that
    // one size describes every image in it.
    if (m_spareImageSize != m_RecordSize) {
        for (uint32_t i = 0; i < m_spareImageCount; ++i)
            GetMemMgr()->Free(m_spareImages[i]);
        m_spareImageCount = 0;
        m_spareImageSize = m_RecordSize;
    }
    if (m_spareImageCount == kSpareRecords)
        return false;
    m_spareImages[m_spareImageCount++] = image;
    return true;
}

void CFileSystemNtfs::FreeSpareRecords() {
    // The destructors of pooled objects ran before they were stored, so only the memory is
    // released; a delete expression would destroy them twice.
    while (m_spareObjectCount != 0)
        CFileMFTRecord::operator delete(m_spareObjects[--m_spareObjectCount]);
    while (m_spareImageCount != 0)
        GetMemMgr()->Free(m_spareImages[--m_spareImageCount]);
    m_spareImageSize = 0;
}

// Returns the one object for a record number, so that all users of a file share its state. A hit
// adds a reference, to be given back with Release, and also revives an object kept with no
// references. A new object is in the tree but has not read its record; the caller still has to
// call Init. Null means no memory.
CFileMFTRecord* CFileSystemNtfs::CreateFileMFTRecord(uint32_t number) {
    rb_node** slot = &m_Records;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        auto* rec = static_cast<CFileMFTRecord*>(RecordOfNode(*slot));
        if (number == rec->m_Number) {
            ++rec->m_RefCount;
            return rec;
        }
        parent = *slot;
        slot = number < rec->m_Number ? &(*slot)->rb_left : &(*slot)->rb_right;
    }
    void* spare = TakeRecordObject();
    // The global placement new is used on pooled memory, since the class has an operator new of
    // its own that takes a memory manager.
    CFileMFTRecord* rec = spare != nullptr ? ::new (spare) CFileMFTRecord(Memory(), this, number)
                                           : new (Memory()) CFileMFTRecord(Memory(), this, number);
    if (rec == nullptr)
        return nullptr;
    rec->m_Node.link(parent, slot);
    rec->m_Node.insert_color(&m_Records);
    return rec;
}

// --- names -----------------------------------------------------------------

Result CFileMFTRecord::CompareFileName(const uint16_t* name, uint32_t length) {
    // Matches without regard to case through the volume's upcase table, against names of every
    // namespace, DOS names included. No match gives kErrInconsistent.
    const uint16_t* table = m_Volume->m_Upcase;
    const uint8_t* v = FindName(nullptr, [&](const uint8_t* value) {
        return CompareNtfsNames(reinterpret_cast<const uint16_t*>(value + ntfs_fn::kName),
                                value[ntfs_fn::kNameLength], name, length, table) == 0;
    });
    return v != nullptr ? api::kOk : api::kErrInconsistent;
}

// Position counts from 0 over the names other than DOS ones. For a Win32 name, its DOS name and a
// further link, position 1 is the further link.
const uint8_t* CFileMFTRecord::GetNameByPos(uint32_t position) {
    uint32_t seen = 0;
    const uint8_t* v = FindName(nullptr, [&](const uint8_t* value) {
        if (value[ntfs_fn::kNamespace] == kNameDos)
            return false;
        return seen++ == position;
    });
    if (v == nullptr && GetLog() != nullptr)
        GetLog()->Trace(2, 0, "Can't find parent for record r=%x", m_Number);
    return v;
}

// Counts names across all the file's records. With `skipWin32`, a long name stored beside its
// separate DOS name is left out, so the pair counts once. A name whose value is not usable is
// still counted.
uint16_t CFileMFTRecord::GetNamesCount(bool skipWin32) {
    uint16_t count = 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = nullptr;
    while (true) {
        a = FindAttributeEx(a, &cursor, kTypeFileName, nullptr, 0, nullptr, nullptr);
        // The end is reached when the cursor is null too. With an attribute list, a null attribute
        // and a live cursor mean one entry could not be loaded, and the names behind it still have
        // to be counted.
        if (a == nullptr && (m_AttrList == nullptr || cursor == nullptr))
            break;
        if (a == nullptr)
            continue;
        const uint8_t* value = UsableNameValue(a);
        if (skipWin32 && value != nullptr && value[ntfs_fn::kNamespace] == kNameWin32)
            continue;
        ++count;
    }
    return count;
}

// An exact comparison of the characters, case included, unlike CompareFileName. `parent`, when
// given, must match in all 8 bytes, so a reference with an outdated sequence number does not
// match.
const uint8_t* CFileMFTRecord::GetFileNameByName(const uint16_t* name, uint32_t length,
                                                 const uint8_t* parent,
                                                 const AttributeListEntry** cursor) {
    return FindName(cursor, [&](const uint8_t* value) {
        return value[ntfs_fn::kNameLength] == length &&
               std::memcmp(value + ntfs_fn::kName, name, 2u * length) == 0 &&
               (parent == nullptr || std::memcmp(value, parent, 8) == 0);
    });
}

const uint8_t* CFileMFTRecord::GetFileNameByType(uint8_t type, const AttributeListEntry** cursor) {
    return FindName(cursor,
                    [&](const uint8_t* value) { return value[ntfs_fn::kNamespace] == type; });
}

// Compares only the low 32 bits of the parent reference, so the sequence number plays no part. A
// DOS name is remembered but passed over, and is returned only if the search meets no other name
// in that directory.
const uint8_t* CFileMFTRecord::GetFileNameByParent(uint32_t parent,
                                                   const AttributeListEntry** cursor) {
    const uint8_t* dos = nullptr;
    const uint8_t* v = FindName(cursor, [&](const uint8_t* value) {
        if (LoadLe32(value) != parent)
            return false;
        if (value[ntfs_fn::kNamespace] == kNameDos) {
            dos = value;
            return false;
        }
        return true;
    });
    return v != nullptr ? v : dos;
}

// --- duplicated information ------------------------------------------------

namespace {
// Offsets within the 56-byte block that every file name repeats from the file: four times of 8
// bytes each, then the sizes, the attributes and the extended attribute size.
constexpr size_t kDupAllocated = 32;
constexpr size_t kDupDataSize = 40;
constexpr size_t kDupAttributes = 48;
constexpr size_t kDupEaSize = 52;
constexpr size_t kDupSize = 56;
constexpr uint32_t kTypeEaInformation = 0xD0;
constexpr uint32_t kAttrDirectoryIndex = 0x10000000;
}  // namespace

// Builds the block of duplicated information from the file's current state. `standard` lets a
// caller supply standard information it has just changed; when null, it is taken from the primary
// record. Fields without a source, such as the sizes of a file with no unnamed data, stay 0.
Result CFileMFTRecord::FillAttrFName(const uint8_t* standard, uint8_t* dup) {
    const uint8_t* si = standard;
    if (si == nullptr) {
        const Attribute* a = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
        if (a != nullptr && a->NonResident() == 0 && AttrSound(*a) &&
            a->ValueLength() >= ntfs_si::kSizeV1)
            si = AttrValue(*a);
    }
    if (si == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    std::memset(dup, 0, kDupSize);
    std::memcpy(dup, si, 32);
    uint32_t attributes = NtfsLoad32(si, ntfs_si::kFileAttributes);
    // The directory bit is derived from the record's own flag, not from standard information,
    // which makes the record the single authority for it.
    if ((RecordFlags() & ntfs_rec::kFlagDirectory) != 0)
        attributes |= kAttrDirectoryIndex;
    else
        attributes &= ~kAttrDirectoryIndex;
    NtfsStore32(dup, kDupAttributes, attributes);
    const Attribute* data = nullptr;
    // The loaded object is preferred because its header can be ahead of the record while changes
    // wait in it. Otherwise VCN 0 selects the first piece, the one that carries the sizes.
    if (m_DataAttr != nullptr && m_DataAttr->IsValid() && m_DataAttr->IsUnnamedData()) {
        data = &m_DataAttr->Header();
    } else {
        const uint32_t vcn = 0;
        data = FindAttributeEx(nullptr, nullptr, kAttrData, nullptr, 0,
                               m_AttrList != nullptr ? &vcn : nullptr, nullptr);
    }
    if (data != nullptr) {
        if (data->NonResident() != 0) {
            NtfsStore64(dup, kDupAllocated,
                        HasTotalAllocated(*data) ? data->TotalAllocated() : data->AllocatedSize());
            NtfsStore64(dup, kDupDataSize, data->DataSize());
        } else {
            // A resident value counts as allocated in steps of 8 bytes: 13 bytes of data give 16
            // allocated.
            NtfsStore64(dup, kDupAllocated, (uint64_t{data->ValueLength()} + 7) & ~uint64_t{7});
            NtfsStore64(dup, kDupDataSize, data->ValueLength());
        }
    }
    const Attribute* ea =
        FindAttributeEx(nullptr, nullptr, kTypeEaInformation, nullptr, 0, nullptr, nullptr);
    if (ea != nullptr && ea->NonResident() == 0 && AttrSound(*ea) && ea->ValueLength() >= 8)
        NtfsStore16(dup, kDupEaSize, NtfsLoad16(AttrValue(*ea), 0));
    return api::kOk;
}

// Changes the given fields in standard information and brings the copy in every usable file name
// into line; a null pointer leaves a field as it is. Calling it with all nulls simply refreshes
// the names. Sizes go to the names alone, as standard information has no place for them.
Result CFileMFTRecord::SetTimeOrSizeOrAttributes(
    const uint64_t* creation, const uint64_t* modification, const uint64_t* mftChange,
    const uint64_t* access, const uint64_t* dataSize, const uint64_t* allocatedSize,
    const uint32_t* attributes, const uint16_t* eaSize) {
    Attribute* a = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
    if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) ||
        a->ValueLength() < ntfs_si::kSizeV1)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    uint8_t* si = a->Bytes() + a->ValueOffset();
    // The edits are made on a copy, so that the comparison below can tell a real change from a
    // repeated value and spare the record a needless write.
    uint8_t fresh[ntfs_si::kSizeV1];
    std::memcpy(fresh, si, sizeof(fresh));
    if (creation != nullptr)
        NtfsStore64(fresh, ntfs_si::kCreation, *creation);
    if (modification != nullptr)
        NtfsStore64(fresh, ntfs_si::kModification, *modification);
    if (mftChange != nullptr)
        NtfsStore64(fresh, ntfs_si::kMftChange, *mftChange);
    if (access != nullptr)
        NtfsStore64(fresh, ntfs_si::kAccess, *access);
    if (attributes != nullptr)
        NtfsStore32(fresh, ntfs_si::kFileAttributes, *attributes & ~kAttrDirectory);
    if (std::memcmp(fresh, si, sizeof(fresh)) != 0) {
        std::memcpy(si, fresh, sizeof(fresh));
        MarkDirty(nullptr);
    }
    uint8_t dup[kDupSize];
    Result r = FillAttrFName(fresh, dup);
    if (r != api::kOk)
        return r;
    // The explicit values come after FillAttrFName so that they override what it derived from the
    // attributes.
    if (dataSize != nullptr)
        NtfsStore64(dup, kDupDataSize, *dataSize);
    if (allocatedSize != nullptr)
        NtfsStore64(dup, kDupAllocated, *allocatedSize);
    if (eaSize != nullptr)
        NtfsStore16(dup, kDupEaSize, *eaSize);
    const AttributeListEntry* cursor = nullptr;
    const Attribute* n = nullptr;
    // The second condition keeps the loop going past a list entry whose attribute could not be
    // loaded; such a round has a null value and is skipped.
    while ((n = FindAttributeEx(n, &cursor, kTypeFileName, nullptr, 0, nullptr, nullptr)) !=
               nullptr ||
           (m_AttrList != nullptr && cursor != nullptr)) {
        const uint8_t* value = UsableNameValue(n);
        if (value == nullptr)
            continue;
        if (std::memcmp(value + ntfs_fn::kCreation, dup, kDupSize) == 0)
            continue;
        // A name may lie in a sub-record, and the dirty flag has to go on that record or the
        // change would not be written. Without an attribute list the cursor is null and this gives
        // the primary record.
        CMFTRecord* holder = RecordOfEntry(cursor);
        if (holder == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrInconsistent);
        // Overwrites only the duplicated block in place. The parent reference before it and the
        // name after it keep their bytes, so the attribute's size does not change.
        std::memcpy(const_cast<uint8_t*>(value) + ntfs_fn::kCreation, dup, kDupSize);
        MarkDirty(holder);
        m_Flags |= kFileNamesChanged;
    }
    return api::kOk;
}

}  // namespace VOZD
