#include "vm/src/hyper/extensiblexmlnode.h"

namespace VM {

namespace {

constexpr const char* kSource = "vm/src/hyper/extensiblexmlnode";

uint32_t Report(api::ILog* log, const char* source, uint32_t code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), source, static_cast<uint64_t>(line));
    }
    return code;
}

#define HV_FAIL(code) Report(m_log, kSource, (code), __LINE__)

}  // namespace

DynamicXmlNode::~DynamicXmlNode() {
    Clear();
}

uint32_t DynamicXmlNode::AddEntry(const char* name, XMLEntry* entry) {
    if (name == nullptr || entry == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t length = Strlen(name);
    if (length >= kNameBytes) {
        return HV_FAIL(kErrInvalidArg);
    }
    for (Record* r = m_records; r != nullptr; r = r->next) {
        if (Strcmp(r->name, name) == 0) {
            if (r->entry != entry) {
                VmDelete(m_memory, r->entry);
                r->entry = entry;
            }
            return 0;
        }
    }
    auto* record = static_cast<Record*>(m_memory->Malloc(sizeof(Record), uint32_t{0}));
    if (record == nullptr) {
        return HV_FAIL(kErrNoMemory);
    }
    m_memory->Memset(record->name, 0, kNameBytes);
    m_memory->Memcpy(record->name, name, length);
    record->entry = entry;
    record->next = m_records;
    m_records = record;
    return 0;
}

uint32_t DynamicXmlNode::Export(uint32_t flags, VmXMLDoc* document, VmXMLNode* parent) {
    for (Record* r = m_records; r != nullptr; r = r->next) {
        if (r->entry == nullptr) {
            return HV_FAIL(kErrInvalidArg);
        }
        const uint32_t rc = r->entry->Export(r->name, flags, document, parent, nullptr);
        if (rc != 0) {
            return HV_FAIL(rc);
        }
    }
    return 0;
}

void DynamicXmlNode::Clear() {
    while (m_records != nullptr) {
        Record* record = m_records;
        m_records = record->next;
        VmDelete(m_memory, record->entry);
        m_memory->Free(record);
    }
}

uint32_t XmlListWithIndexes::Export(const char* name, uint32_t flags, VmXMLDoc* document,
                                    VmXMLNode* parent, VmXMLNode** node) {
    if (name == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t length = Strlen(name);
    // A 64-bit number takes at most 64 digits in any radix; the width may ask for more.
    const uint32_t digits = (m_width > 64 ? m_width : 64);
    const size_t bytes = static_cast<size_t>(length) + digits + 1;
    auto* itemName = static_cast<char*>(m_memory->Malloc(bytes, uint32_t{0}));
    if (itemName == nullptr) {
        return HV_FAIL(kErrNoMemory);
    }
    m_memory->Memcpy(itemName, name, length);
    uint32_t rc = 0;
    for (uint32_t i = 0;; ++i) {
        XMLEntry* item = GetByNumber(i);
        if (item == nullptr) {
            break;
        }
        const uint64_t number = static_cast<uint64_t>(i) + m_first;
        const uint32_t written =
            Num2Str(number, itemName + length, digits, m_width, m_radix, m_upperCase != 0);
        itemName[length + written] = '\0';
        rc = item->Export(itemName, flags, document, parent, node);
        if (rc != 0) {
            HV_FAIL(rc);
            break;
        }
    }
    m_memory->Free(itemName);
    return rc;
}

uint32_t CreateHypervElement(api::ILog* log, const char* source, const char* name,
                             VmXMLDoc* document, VmXMLNode* parent, VmXMLNode** element) {
    *element = nullptr;
    if (document == nullptr && parent == nullptr) {
        return 0;
    }
    if (name == nullptr) {
        return Report(log, source, kErrInvalidArg, __LINE__);
    }
    const uint32_t rc = document != nullptr
                            ? document->AddRoot(kNodeElement, name, nullptr, element)
                            : parent->AddNode(kNodeElement, name, nullptr, element);
    if (rc != 0) {
        *element = nullptr;
        return Report(log, source, rc, __LINE__);
    }
    return 0;
}

uint32_t ExportHypervMembers(api::ILog* log, const char* source, uint32_t flags, VmXMLNode* element,
                             std::initializer_list<HypervMember> members) {
    for (const HypervMember& m : members) {
        const uint32_t rc = m.entry->Export(m.name, flags, nullptr, element, nullptr);
        if (rc != 0) {
            return Report(log, source, rc, __LINE__);
        }
    }
    return 0;
}

}  // namespace VM
