// $ATTRIBUTE_LIST: reading, entry walks and look-ups.
#include "vozd/src/ntfs/attr_list.h"

#include <cstring>

#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/upcase.h"

namespace VOZD {

uint32_t ListEntryView::Type() const {
    return NtfsLoad32(p, ntfs_al::kType);
}
uint16_t ListEntryView::Length() const {
    return NtfsLoad16(p, ntfs_al::kLength);
}
uint32_t ListEntryView::LowestVcn() const {
    return static_cast<uint32_t>(NtfsLoad64(p, ntfs_al::kLowestVcn));
}
uint32_t ListEntryView::RecordNumber() const {
    return MFTReference::Load(p + ntfs_al::kReference).number;
}
uint16_t ListEntryView::RecordHigh() const {
    return MFTReference::Load(p + ntfs_al::kReference).high;
}
uint16_t ListEntryView::RecordSequence() const {
    return MFTReference::Load(p + ntfs_al::kReference).sequence;
}
uint16_t ListEntryView::Instance() const {
    return NtfsLoad16(p, ntfs_al::kInstance);
}

static const uint8_t* Bytes(const AttributeListEntry* e) {
    return reinterpret_cast<const uint8_t*>(e);
}
static const AttributeListEntry* Entry(const uint8_t* p) {
    return reinterpret_cast<const AttributeListEntry*>(p);
}

void* CAttributeList::operator new(size_t size, api::IBaseMemoryManager* mm) noexcept {
    void* p = mm->Malloc(size + sizeof(void*), 1);
    if (p == nullptr)
        return nullptr;
    *static_cast<api::IBaseMemoryManager**>(p) = mm;
    return static_cast<uint8_t*>(p) + sizeof(void*);
}

void CAttributeList::operator delete(void* p) noexcept {
    if (p == nullptr)
        return;
    void* block = static_cast<uint8_t*>(p) - sizeof(void*);
    (*static_cast<api::IBaseMemoryManager**>(block))->Free(block);
}

void CAttributeList::operator delete(void* p, api::IBaseMemoryManager*) noexcept {
    operator delete(p);
}

CAttributeList::CAttributeList(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : m_Memory(mm), m_Volume(volume), m_Attribute(mm, volume) {}

CAttributeList::~CAttributeList() {
    m_Memory->Free(m_Entries);
    m_Entries = nullptr;
    m_Length = 0;
    m_Attribute.ClearAll();
}

Result CAttributeList::InitList(const Attribute* header, CFileMFTRecord* file) {
    Result r = m_Attribute.Init(header, file, 0);
    if (r == api::kOk)
        r = ReadList();
    if (r != api::kOk)
        return r;
    // A list that lists itself would send every segment look-up of the
    // list back into the list.
    for (const AttributeListEntry* e = EnumListEntries(nullptr); e != nullptr;
         e = EnumListEntries(e)) {
        if (ListEntryView{Bytes(e)}.Type() == kAttrAttributeList) {
            api::IBaseLog* log = m_Attribute.GetLog();
            if (log != nullptr)
                log->Trace(2, 0, "Attribute list of r=%x lists itself",
                           file != nullptr ? file->m_Number : 0);
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    return api::kOk;
}

Result CAttributeList::ReadList() {
    api::IBaseLog* log = m_Attribute.GetLog();
    const uint64_t size = m_Attribute.GetDataSize();
    // A list longer than the MFT can hold entries for is not a list.
    if (size > 0x40000)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (size != m_Length || m_Entries == nullptr) {
        m_Memory->Free(m_Entries);
        m_Entries = nullptr;
        m_Length = 0;
        if (size == 0)
            return api::kOk;
        m_Entries = static_cast<uint8_t*>(m_Memory->Malloc(size, 1));
        if (m_Entries == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    m_Length = static_cast<uint32_t>(size);
    // The list of a non-resident attribute is read through its own runs,
    // which do not need the list.
    uint64_t read = 0;
    const Result r = m_Attribute.Read(0, m_Entries, size, &read);
    if (r != api::kOk)
        return r;
    if (read < size)
        return NTFS_FAIL(log, api::kErrRead);
    return api::kOk;
}

bool CAttributeList::ValidAt(uint64_t offset) const {
    if (m_Entries == nullptr || offset + kListEntryMin > m_Length)
        return false;
    const ListEntryView e{m_Entries + offset};
    if (e.Length() < kListEntryMin || offset + e.Length() > m_Length)
        return false;
    return uint32_t{e.NameOffset()} + 2u * e.NameLength() <= e.Length();
}

const AttributeListEntry* CAttributeList::EnumListEntries(
    const AttributeListEntry* previous) const {
    uint64_t offset = 0;
    if (previous != nullptr) {
        const uint8_t* p = Bytes(previous);
        if (p < m_Entries || p >= m_Entries + m_Length)
            return nullptr;
        const uint16_t length = ListEntryView{p}.Length();
        if (length < kListEntryMin)
            return nullptr;
        offset = static_cast<uint64_t>(p - m_Entries) + length;
    }
    if (offset >= m_Length)
        return nullptr;
    if (!ValidAt(offset)) {
        api::IBaseLog* log = m_Volume != nullptr ? m_Volume->GetLog() : nullptr;
        if (log != nullptr)
            log->Trace(2, 0, "Invalid attribute list, offset %zu, size %zu",
                       static_cast<size_t>(offset), static_cast<size_t>(m_Length));
        return nullptr;
    }
    return Entry(m_Entries + offset);
}

const AttributeListEntry* CAttributeList::FindListEntryEx(const AttributeListEntry* start,
                                                          uint32_t type, const uint16_t* name,
                                                          uint32_t nameLength, const uint32_t* vcn,
                                                          const uint16_t* instance) const {
    for (const AttributeListEntry* e = EnumListEntries(start); e != nullptr;
         e = EnumListEntries(e)) {
        const ListEntryView v{Bytes(e)};
        if (v.Type() > type)
            return nullptr;
        if (v.Type() != type || v.NameLength() != nameLength)
            continue;
        if (nameLength != 0 && std::memcmp(v.Name(), name, 2u * nameLength) != 0)
            continue;
        if (vcn != nullptr && v.LowestVcn() != *vcn)
            continue;
        if (instance != nullptr && v.Instance() != *instance)
            continue;
        return e;
    }
    return nullptr;
}

int CAttributeList::CompareNames(const uint16_t* a, uint32_t aLength, const uint16_t* b,
                                 uint32_t bLength) const {
    const uint16_t* table = m_Volume != nullptr ? m_Volume->m_Upcase : nullptr;
    return CompareNtfsNames(a, aLength, b, bLength, table);
}

const uint8_t* CAttributeList::FindListEntryToInsertBefore(uint32_t type, const uint16_t* name,
                                                           const uint32_t* nameLength,
                                                           const uint32_t* vcn) const {
    const uint32_t length = nameLength != nullptr ? *nameLength : 0;
    const uint8_t* end = m_Entries;
    for (const AttributeListEntry* e = EnumListEntries(nullptr); e != nullptr;
         e = EnumListEntries(e)) {
        const ListEntryView v{Bytes(e)};
        end = Bytes(e) + v.Length();
        if (v.Type() < type)
            continue;
        if (v.Type() > type)
            return Bytes(e);
        if (length != 0) {
            if (v.NameLength() == 0)
                continue;  // unnamed sorts first
            const int c = CompareNames(v.Name(), v.NameLength(), name, length);
            if (c < 0)
                continue;
            if (c == 0 && v.NameLength() == length &&
                std::memcmp(v.Name(), name, 2u * length) == 0 &&
                (vcn == nullptr || v.LowestVcn() < *vcn))
                continue;
            return Bytes(e);
        }
        if (v.NameLength() == 0 && vcn != nullptr && v.LowestVcn() < *vcn)
            continue;
        return Bytes(e);
    }
    return end;
}

bool CAttributeList::DeleteListEntry(const AttributeListEntry* entry) {
    if (entry == nullptr || m_Length == 0 || m_Entries == nullptr)
        return false;
    const uint8_t* p = Bytes(entry);
    if (p < m_Entries || p + kListEntryMin > m_Entries + m_Length)
        return false;
    const uint64_t offset = static_cast<uint64_t>(p - m_Entries);
    const uint16_t length = ListEntryView{p}.Length();
    if (length == 0 || offset + length > m_Length)
        return false;
    std::memmove(m_Entries + offset, m_Entries + offset + length, m_Length - offset - length);
    m_Length -= length;
    m_Attribute.m_Dirty = 1;
    return true;
}

}  // namespace VOZD
