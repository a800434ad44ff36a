// Writing a file back: its attribute objects into its records, its names'
// entries in the parent directories, its own index, the attribute list,
// the sub-records and the base record.
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

constexpr uint32_t kRootNumber = 5;
constexpr uint32_t kFileNameMin = 68;
constexpr uint32_t kFirstNamedRecord = 17;

// Drops the flushing mark on every way out.
class FlushingMark {
public:
    explicit FlushingMark(uint64_t& flags) : m_flags(flags) { m_flags |= kFileFlushing; }
    ~FlushingMark() { m_flags &= ~kFileFlushing; }
    FlushingMark(const FlushingMark&) = delete;
    FlushingMark& operator=(const FlushingMark&) = delete;

private:
    uint64_t& m_flags;
};

}  // namespace

// The size of the unnamed $DATA as its record holds it.
static bool SizeOnRecord(CFileMFTRecord* file, uint64_t* size) {
    const uint32_t vcn = 0;
    const Attribute* a =
        file->FindAttributeEx(nullptr, nullptr, kAttrData, nullptr, 0,
                              file->m_AttrList != nullptr ? &vcn : nullptr, nullptr);
    if (a == nullptr)
        return false;
    *size = a->NonResident() != 0 ? a->DataSize() : a->ValueLength();
    return true;
}

// Each usable name's entry in its parent directory follows the name.
static Result UpdateParentEntries(CFileMFTRecord* file, CDirNtfs* dir) {
    CFileSystemNtfs* vol = file->m_Volume;
    api::IBaseLog* log = vol->GetLog();
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = nullptr;
    Result first = api::kOk;
    while ((a = file->FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) !=
               nullptr ||
           (file->m_AttrList != nullptr && cursor != nullptr)) {
        if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) ||
            a->ValueLength() < kFileNameMin) {
            if (file->m_AttrList == nullptr && a == nullptr)
                break;
            continue;
        }
        const uint8_t* value = AttrValue(*a);
        if (ntfs_fn::kName + 2u * value[ntfs_fn::kNameLength] > a->ValueLength())
            continue;
        const uint32_t parent = NtfsLoad32(value, ntfs_fn::kParent);
        CIndexName* index = nullptr;
        CFileMFTRecord* held = nullptr;
        if (dir != nullptr && dir->Record() != nullptr && dir->Record()->m_Number == parent &&
            dir->Record()->m_Index != nullptr) {
            index = dir->Record()->m_Index;
        } else if (dir == nullptr && parent == kRootNumber && file->m_Number == kRootNumber) {
            if (file->InitIndex() == api::kOk)
                index = file->m_Index;
        } else if (parent == file->m_Number) {
            if (log != nullptr)
                log->Trace(2, 0, "Recursive loop found. r=%x", file->m_Number);
            continue;
        } else {
            held = vol->CreateFileMFTRecord(parent);
            bool usable = held != nullptr && (held->m_Buffer != nullptr || held->Init(parent) == 0);
            usable = usable && (held->RecordFlags() & ntfs_rec::kFlagDirectory) != 0 &&
                     held->InitIndex() == api::kOk;
            if (usable)
                index = held->m_Index;
            else if (log != nullptr)
                log->Trace(2, 0, "Can't open parent directory r=%x to update indexes", parent);
        }
        if (index != nullptr) {
            const Result r =
                index->UpdateIndexes(value, false, value + ntfs_fn::kCreation, nullptr, nullptr);
            if (r != api::kOk && first == api::kOk)
                first = r;
        }
        if (held != nullptr) {
            if (held->m_RefCount <= 1 && log != nullptr)
                log->Trace(16, 6, "Lost parent directory r=%x", parent);
            if (index != nullptr) {
                const Result r = held->Flush(nullptr, false);
                if (r != api::kOk && first == api::kOk)
                    first = r;
            }
            held->Release();
        }
    }
    return first;
}

Result CFileMFTRecord::FlushInTransaction(CDirNtfs* dir, bool last) {
    Result r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    r = Flush(dir, last);
    if (r != api::kOk) {
        (void)m_Volume->AbortTransaction();
        return r;
    }
    return m_Volume->EndTransaction();
}

Result CFileMFTRecord::Flush(CDirNtfs* dir, bool last) {
    api::IBaseLog* log = GetLog();
    if ((m_Flags & kFileFlushing) != 0)
        return api::kOk;
    FlushingMark mark(m_Flags);
    Result r = api::kOk;
    if ((m_Flags & kFileDeletePending) != 0) {
        // A file without names goes with its last holder.
        if (int32_t(last ? 1 : 0) == m_RefCount) {
            // The chain lets go of the file in the transaction that
            // deletes it.
            if (!m_OrphanLink.Empty()) {
                r = m_Volume->RemoveOrphan(this);
                if (r != api::kOk)
                    return r;
            }
            r = Delete();
            if (r != api::kOk)
                return r;
            m_Flags &= ~(kFileDeletePending | kFileOrphan);
            m_OrphanLink.Unlink();
        } else if ((m_Flags & kFileOrphan) != 0 && m_OrphanLink.Empty()) {
            // Still held by others: a crash before the last one lets go
            // must not leave it allocated without a name.
            r = m_Volume->AddOrphan(this);
            if (r != api::kOk)
                return r;
        }
        m_Flags &= ~kFileNamesChanged;
    } else if (m_Buffer != nullptr && InUse()) {
        CAttribute* data = m_DataAttr;
        if (last && (m_Flags & kFileDataOverAllocated) != 0 && data != nullptr && data->IsValid() &&
            !data->IsResident()) {
            const uint64_t mask = m_Volume->m_ClusterMask;
            if (((data->GetDataSize() + mask) & ~mask) < data->GetAllocatedSize()) {
                r = data->Resize(data->GetDataSize(), 0, false);
                if (r != api::kOk)
                    return r;
            }
            m_Flags &= ~kFileDataOverAllocated;
        }
        if (data != nullptr && data->IsValid() && data->IsDirty()) {
            uint64_t kept = 0;
            const bool known = data->IsUnnamedData() && SizeOnRecord(this, &kept);
            r = data->UpdateInFile(this);
            if (r == api::kErrFormatLimit) {
                // What the record cannot describe is given back as a whole
                // and reported: the file keeps the size its record holds
                // rather than losing its tail a cluster at a time.
                if (known && kept < data->GetDataSize()) {
                    const Result back = data->Resize(kept, 0, false);
                    const Result again = back == api::kOk ? data->UpdateInFile(this) : back;
                    if (again == api::kOk && m_Number >= kFirstNamedRecord)
                        (void)UpdateNamesSizes(data);
                }
                return NTFS_FAIL(log, api::kErrFormatLimit);
            }
            if (r != api::kOk)
                return r;
            if (m_Number >= kFirstNamedRecord && data->IsUnnamedData()) {
                r = UpdateNamesSizes(data);
                if (r != api::kOk)
                    return r;
            }
        }
        if (m_OtherAttr != nullptr && m_OtherAttr->IsValid() && m_OtherAttr->IsDirty()) {
            r = m_OtherAttr->UpdateInFile(this);
            if (r != api::kOk)
                return r;
        }
    }
    if ((m_Flags & kFileNamesChanged) != 0) {
        r = UpdateParentEntries(this, dir);
        if (r != api::kOk)
            return r;
    }
    if (m_Index != nullptr && m_Index->IsDirty()) {
        r = m_Index->Flush();
        if (r != api::kOk)
            return r;
    }
    m_Flags &= ~kFileNamesChanged;
    // A changed sub-record may let the list shrink or go: it is looked at
    // again whenever one changed.
    if (m_AttrList != nullptr && !m_AttrList->IsDirty()) {
        for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next())
            if (RecordOfNode(n)->NeedsWrite())
                m_AttrList->Attr().m_Dirty = 1;
    }
    if (m_AttrList != nullptr && m_AttrList->IsDirty()) {
        r = m_AttrList->InsertOrUpdate(this);
        if (r != api::kOk)
            return r;
        if (m_AttrList->Length() == 0) {
            delete m_AttrList;
            m_AttrList = nullptr;
        }
    }
    bool writes = NeedsWrite();
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr && !writes; n = n->next())
        writes = RecordOfNode(n)->NeedsWrite();
    if (writes) {
        r = m_Volume->WriteAllocations();
        if (r != api::kOk)
            return r;
    }
    // Sub-records that hold attributes go first, the base record that
    // points at them next, and only then are emptied ones given back: a cut
    // never leaves the base naming a record that is free.
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
        CMFTRecord* sub = RecordOfNode(n);
        if (sub->NeedsWrite() && sub->EnumAttributes(nullptr) != nullptr) {
            r = sub->Flush();
            if (r != api::kOk)
                return r;
        }
    }
    r = CMFTRecord::Flush();
    if (r != api::kOk)
        return r;
    for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr;) {
        CMFTRecord* sub = RecordOfNode(n);
        n = n->next();
        if (sub->EnumAttributes(nullptr) == nullptr) {
            // An empty sub-record is freed and leaves the file.
            sub->Free();
            sub->m_Node.remove(&m_SubRecords);
            sub->~CMFTRecord();
            m_Memory->Free(sub);
        }
    }
    if ((m_Flags & kFileKeepSubRecords) == 0) {
        bool clean = true;
        for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next())
            clean = clean && !RecordOfNode(n)->NeedsWrite();
        while (clean && m_SubRecords != nullptr) {
            rb_node* node = m_SubRecords;
            node->remove(&m_SubRecords);
            CMFTRecord* sub = RecordOfNode(node);
            sub->~CMFTRecord();
            m_Memory->Free(sub);
        }
    }
    if (!IsDirtyEx())
        m_DirtyLink.Unlink();
    return api::kOk;
}

}  // namespace VOZD
