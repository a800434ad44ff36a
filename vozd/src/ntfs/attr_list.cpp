// $ATTRIBUTE_LIST: reading, entry walks and look-ups.
#include "vozd/src/ntfs/attr_list.h"

#include <cstring>
#include <tuple>

#include "vozd/src/fs_helpers.h"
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

CAttributeList::CAttributeList(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : UMemBased(mm), m_memory(mm), m_volume(volume), m_attribute(mm, volume) {}

CAttributeList::~CAttributeList() {
    m_memory->Free(m_entries);
    m_entries = nullptr;
    m_length = 0;
    m_attribute.ClearAll();
}

Result CAttributeList::InitList(const Attribute* header, CFileMFTRecord* file) {
    Result r = m_attribute.Init(header, file, 0);
    if (r == api::kOk)
        r = ReadList();
    if (r != api::kOk)
        return r;
    // A list that lists itself would send every segment look-up of the
    // list back into the list.
    for (const AttributeListEntry* e = EnumListEntries(nullptr); e != nullptr;
         e = EnumListEntries(e)) {
        if (ListEntryView{Bytes(e)}.Type() == kAttrAttributeList) {
            api::IBaseLog* log = m_attribute.GetLog();
            if (log != nullptr)
                log->Trace(2, 0, "Attribute list of r=%x lists itself",
                           file != nullptr ? file->m_Number : 0);
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    return api::kOk;
}

Result CAttributeList::ReadList() {
    api::IBaseLog* log = m_attribute.GetLog();
    const uint64_t size = m_attribute.GetDataSize();
    // A list longer than the MFT can hold entries for is not a list.
    if (size > 0x40000)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (size != m_length || m_entries == nullptr) {
        m_memory->Free(m_entries);
        m_entries = nullptr;
        m_length = 0;
        if (size == 0)
            return api::kOk;
        m_entries = static_cast<uint8_t*>(m_memory->Malloc(size, 1));
        if (m_entries == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    m_length = static_cast<uint32_t>(size);
    // The list of a non-resident attribute is read through its own runs,
    // which do not need the list.
    uint64_t read = 0;
    const Result r = m_attribute.Read(0, m_entries, size, &read);
    if (r != api::kOk)
        return r;
    if (read < size)
        return NTFS_FAIL(log, api::kErrRead);
    return api::kOk;
}

bool CAttributeList::ValidAt(uint64_t offset) const {
    if (m_entries == nullptr || offset + kListEntryMin > m_length)
        return false;
    const ListEntryView e{m_entries + offset};
    if (e.Length() < kListEntryMin || offset + e.Length() > m_length)
        return false;
    return uint32_t{e.NameOffset()} + 2u * e.NameLength() <= e.Length();
}

const AttributeListEntry* CAttributeList::EnumListEntries(
    const AttributeListEntry* previous) const {
    uint64_t offset = 0;
    if (previous != nullptr) {
        const uint8_t* p = Bytes(previous);
        if (p < m_entries || p >= m_entries + m_length)
            return nullptr;
        const uint16_t length = ListEntryView{p}.Length();
        if (length < kListEntryMin)
            return nullptr;
        offset = static_cast<uint64_t>(p - m_entries) + length;
    }
    if (offset >= m_length)
        return nullptr;
    if (!ValidAt(offset)) {
        api::IBaseLog* log = m_volume != nullptr ? m_volume->GetLog() : nullptr;
        if (log != nullptr)
            log->Trace(2, 0, "Invalid attribute list, offset %zu, size %zu",
                       static_cast<size_t>(offset), static_cast<size_t>(m_length));
        return nullptr;
    }
    return Entry(m_entries + offset);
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
    const uint16_t* table = m_volume != nullptr ? m_volume->m_Upcase : nullptr;
    return CompareNtfsNames(a, aLength, b, bLength, table);
}

const uint8_t* CAttributeList::FindListEntryToInsertBefore(uint32_t type, const uint16_t* name,
                                                           const uint32_t* nameLength,
                                                           const uint32_t* vcn) const {
    const uint32_t length = nameLength != nullptr ? *nameLength : 0;
    const uint8_t* end = m_entries;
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
    if (entry == nullptr || m_length == 0 || m_entries == nullptr)
        return false;
    const uint8_t* p = Bytes(entry);
    if (p < m_entries || p + kListEntryMin > m_entries + m_length)
        return false;
    const uint64_t offset = static_cast<uint64_t>(p - m_entries);
    const uint16_t length = ListEntryView{p}.Length();
    if (length == 0 || offset + length > m_length)
        return false;
    std::memmove(m_entries + offset, m_entries + offset + length, m_length - offset - length);
    m_length -= length;
    m_attribute.m_Dirty = 1;
    return true;
}

bool CAttributeList::SetEntries(const uint8_t* entries, uint32_t length) {
    uint8_t* copy = nullptr;
    if (length != 0) {
        copy = static_cast<uint8_t*>(m_memory->Malloc(length, 0));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, entries, length);
    }
    m_memory->Free(m_entries);
    m_entries = copy;
    m_length = length;
    m_attribute.m_Dirty = 1;
    return true;
}

Result CAttributeList::AddListEntry(const Attribute* header, const MFTReference& ref) {
    api::IBaseLog* log = m_attribute.GetLog();
    if (header == nullptr || !AttrSound(*header))
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t nameLength = header->NameLength();
    const uint32_t length = (ntfs_al::kName + 2 * nameLength + 7) & ~7u;
    const uint64_t newLength = uint64_t{m_length} + length;
    // The list's own form follows at the flush (InsertOrUpdate).
    if (newLength > 0x40000)
        return NTFS_FAIL(log, api::kErrFormatLimit);
    const uint32_t vcn =
        header->NonResident() != 0 ? static_cast<uint32_t>(header->LowestVcn()) : 0;
    const uint8_t* at =
        FindListEntryToInsertBefore(header->Type(), AttrName(*header), &nameLength, &vcn);
    const uint64_t offset = at != nullptr && m_entries != nullptr ? at - m_entries : 0;
    uint8_t* grown = static_cast<uint8_t*>(m_memory->Malloc(newLength, 1));
    if (grown == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    if (m_entries != nullptr) {
        std::memcpy(grown, m_entries, offset);
        std::memcpy(grown + offset + length, m_entries + offset, m_length - offset);
    }
    uint8_t* e = grown + offset;
    NtfsStore32(e, ntfs_al::kType, header->Type());
    NtfsStore16(e, ntfs_al::kLength, static_cast<uint16_t>(length));
    e[ntfs_al::kNameLength] = static_cast<uint8_t>(nameLength);
    e[ntfs_al::kNameOffset] = static_cast<uint8_t>(ntfs_al::kName);
    NtfsStore64(e, ntfs_al::kLowestVcn, vcn);
    MFTReference{ref.number, ref.high, ref.sequence}.Store(e + ntfs_al::kReference);
    NtfsStore16(e, ntfs_al::kInstance, header->Instance());
    std::memcpy(e + ntfs_al::kName, AttrName(*header), 2u * nameLength);
    m_memory->Free(m_entries);
    m_entries = grown;
    m_length = static_cast<uint32_t>(newLength);
    m_attribute.m_Dirty = 1;
    return api::kOk;
}

bool CAttributeList::ModifyInstanceTag(const Attribute* header, const MFTReference& ref,
                                       uint16_t tag) {
    if (header == nullptr)
        return false;
    const uint32_t vcn =
        header->NonResident() != 0 ? static_cast<uint32_t>(header->LowestVcn()) : 0;
    const uint16_t instance = header->Instance();
    for (const AttributeListEntry* e = FindListEntryEx(nullptr, header->Type(), AttrName(*header),
                                                       header->NameLength(), &vcn, &instance);
         e != nullptr; e = FindListEntryEx(e, header->Type(), AttrName(*header),
                                           header->NameLength(), &vcn, &instance)) {
        const ListEntryView v{Bytes(e)};
        if (v.RecordNumber() == ref.number && v.RecordHigh() == ref.high &&
            v.RecordSequence() == ref.sequence) {
            NtfsStore16(const_cast<uint8_t*>(Bytes(e)), ntfs_al::kInstance, tag);
            m_attribute.m_Dirty = 1;
            return true;
        }
    }
    return false;
}

bool CAttributeList::ChangeRecordReference(uint32_t oldNumber, uint32_t newNumber, bool testOnly) {
    bool found = false;
    for (const AttributeListEntry* e = EnumListEntries(nullptr); e != nullptr;
         e = EnumListEntries(e)) {
        const ListEntryView v{Bytes(e)};
        if (v.RecordNumber() != oldNumber || v.RecordHigh() != 0)
            continue;
        found = true;
        if (!testOnly) {
            uint8_t* p = const_cast<uint8_t*>(Bytes(e)) + ntfs_al::kReference;
            NtfsStore32(p, MFTReference::kNumber, newNumber);
            NtfsStore16(p, MFTReference::kHigh, 0);
            m_attribute.m_Dirty = 1;
        }
    }
    return found;
}

bool CAttributeList::SwapEntries(const AttributeListEntry* entry) {
    if (entry == nullptr || m_entries == nullptr)
        return false;
    const uint8_t* p = Bytes(entry);
    if (p < m_entries || p >= m_entries + m_length)
        return false;
    const uint64_t offset = static_cast<uint64_t>(p - m_entries);
    if (!ValidAt(offset))
        return false;
    const uint16_t first = ListEntryView{p}.Length();
    if (!ValidAt(offset + first))
        return false;
    const uint16_t second = ListEntryView{p + first}.Length();
    if (m_volume == nullptr || first > m_volume->m_RecordSize || m_volume->m_PairBuffer == nullptr)
        return false;
    uint8_t* scratch = m_volume->m_PairBuffer;
    uint8_t* at = m_entries + offset;
    std::memcpy(scratch, at, first);
    std::memmove(at, at + first, second);
    std::memcpy(at + second, scratch, first);
    m_attribute.m_Dirty = 1;
    return true;
}

int CAttributeList::CompareEntries(const ListEntryView& a, const ListEntryView& b) const {
    const int c =
        CompareAttributeKeys(a.Type(), a.Name(), a.NameLength(), b.Type(), b.Name(), b.NameLength(),
                             m_volume != nullptr ? m_volume->m_Upcase : nullptr);
    if (c != 0)
        return c < 0 ? -1 : 1;
    if (a.LowestVcn() != b.LowestVcn())
        return a.LowestVcn() < b.LowestVcn() ? -1 : 1;
    return 0;
}

bool CAttributeList::Sort(api::IMessage* sink) {
    bool changed = false;
    bool told = false;
    char number[24];
    const uint32_t file = m_attribute.File() != nullptr ? m_attribute.File()->m_Number : 0;
    // Each restart follows a swap or a deletion that moved an entry
    // towards its place; a pair that cannot be swapped ends the sort.
    uint64_t rounds = 0;
    const uint64_t maxRounds = uint64_t{m_length} * m_length / (kListEntryMin * kListEntryMin) + 8;
    const AttributeListEntry* e = EnumListEntries(nullptr);
    while (e != nullptr) {
        const AttributeListEntry* next = EnumListEntries(e);
        if (next == nullptr)
            break;
        const ListEntryView a{Bytes(e)}, b{Bytes(next)};
        const int c = CompareEntries(a, b);
        if (c > 0) {
            if (!told && sink != nullptr)
                sink->PutMessage(1, "Sorting attribute list for file 0x%s.", U64toAh(file, number));
            told = true;
            changed = true;
            if (!SwapEntries(e) || ++rounds > maxRounds) {
                m_attribute.m_Dirty = 1;
                break;
            }
            e = EnumListEntries(nullptr);
            continue;
        }
        if (c == 0) {
            const auto key = [](const ListEntryView& v) {
                return std::make_tuple(v.RecordSequence(), v.RecordNumber(), v.RecordHigh(),
                                       v.Instance());
            };
            if (key(a) == key(b)) {
                if (sink != nullptr)
                    sink->PutMessage(1, "Removing duplicated attribute list entries. File 0x%s.",
                                     U64toAh(file, number));
                DeleteListEntry(next);
                changed = true;
                if (++rounds > maxRounds)
                    break;
                e = EnumListEntries(nullptr);
                continue;
            }
            if (key(a) > key(b)) {
                const bool dirty = m_attribute.m_Dirty != 0;
                if (SwapEntries(e)) {
                    m_attribute.m_Dirty = dirty ? 1 : 0;
                    e = EnumListEntries(e);
                    continue;
                }
            }
        }
        e = next;
    }
    return changed;
}

}  // namespace VOZD
