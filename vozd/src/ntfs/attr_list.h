// A file's $ATTRIBUTE_LIST in memory: every attribute segment of the file
// and the MFT record holding it.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/ntfs/attrib.h"

namespace VOZD {

struct AttributeListEntry;

// Read-only view of one list entry.
struct ListEntryView {
    const uint8_t* p;

    uint32_t Type() const;
    uint16_t Length() const;
    uint8_t NameLength() const { return p[ntfs_al::kNameLength]; }
    uint8_t NameOffset() const { return p[ntfs_al::kNameOffset]; }
    const uint16_t* Name() const { return reinterpret_cast<const uint16_t*>(p + NameOffset()); }
    uint32_t LowestVcn() const;  // handled as 32-bit throughout
    uint32_t RecordNumber() const;
    uint16_t RecordHigh() const;
    uint16_t RecordSequence() const;
    uint16_t Instance() const;
};

inline constexpr uint32_t kListEntryMin = 32;

class CAttributeList : public UMemBased {
public:
    CAttributeList(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);
    ~CAttributeList();

    Result InitList(const Attribute* header, CFileMFTRecord* file);
    Result ReadList();

    const AttributeListEntry* EnumListEntries(const AttributeListEntry* previous) const;
    // `vcn` and `instance` may be null (not compared).
    const AttributeListEntry* FindListEntryEx(const AttributeListEntry* start, uint32_t type,
                                              const uint16_t* name, uint32_t nameLength,
                                              const uint32_t* vcn, const uint16_t* instance) const;
    // Where a new entry belongs: an entry inside the list or its end.
    const uint8_t* FindListEntryToInsertBefore(uint32_t type, const uint16_t* name,
                                               const uint32_t* nameLength,
                                               const uint32_t* vcn) const;
    bool DeleteListEntry(const AttributeListEntry* entry);
    // Replaces every entry with a copy of `length` bytes (false: no memory).
    bool SetEntries(const uint8_t* entries, uint32_t length);
    // Adds the entry for `header` held in record `ref`, at its sorted
    // place; the list's form is settled when the file is flushed.
    Result AddListEntry(const Attribute* header, const MFTReference& ref);
    // Points an entry at record `ref`, attribute id `tag`.
    void PointEntry(const AttributeListEntry* entry, const MFTReference& ref, uint16_t tag);
    // Flush-time write-back into the file's base record: merges
    // sub-records, dissolves the list when everything fits the base, else
    // stores it resident or non-resident, moving attributes out of the base
    // record to make room.
    Result InsertOrUpdate(CFileMFTRecord* file);
    // Writes the entries through the attribute (short: kErrWrite).
    Result WriteList();
    // WriteList when changed; a resident list also replaces its header in
    // the base record.
    Result UpdateList();
    // Turns the header into an empty resident one; frees no clusters.
    void MakeEmptyResident();
    bool ModifyInstanceTag(const Attribute* header, const MFTReference& ref, uint16_t tag);
    bool ChangeRecordReference(uint32_t oldNumber, uint32_t newNumber, bool testOnly);
    bool SwapEntries(const AttributeListEntry* entry);
    // Puts the entries in list order and drops duplicates; true when
    // something changed. Messages go to the sink when one is given.
    bool Sort(api::IMessage* sink);
    bool IsDirty() const { return m_attribute.IsDirty(); }
    void ClearDirty() { m_attribute.m_Dirty = 0; }

    const uint8_t* Entries() const { return m_entries; }
    uint32_t Length() const { return m_length; }
    CAttribute& Attr() { return m_attribute; }

private:
    // Whether an entry starting at `offset` is whole and inside the list.
    bool ValidAt(uint64_t offset) const;
    // Order of two entries by type, name (folded, then exact) and VCN.
    int CompareEntries(const ListEntryView& a, const ListEntryView& b) const;
    int CompareNames(const uint16_t* a, uint32_t aLength, const uint16_t* b,
                     uint32_t bLength) const;

    api::IBaseMemoryManager* m_memory;
    CFileSystemNtfs* m_volume;
    CAttribute m_attribute;
    uint8_t* m_entries = nullptr;
    uint32_t m_length = 0;
};

}  // namespace VOZD
