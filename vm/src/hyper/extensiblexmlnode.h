// Two generic containers of the Hyper-V document: elements whose names are
// chosen at run time, and lists whose items are named with running numbers.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vm/src/base/vmbase.h"
#include "vm/src/base/vmxml.h"

namespace VM {

// Children of one element that are named only when the document is built
// (device instance identifiers). The record added last is exported first.
class DynamicXmlNode : public LogBased {
public:
    static constexpr uint32_t kNameBytes = 256;

    DynamicXmlNode(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}
    ~DynamicXmlNode();
    DynamicXmlNode(const DynamicXmlNode&) = delete;
    DynamicXmlNode& operator=(const DynamicXmlNode&) = delete;

    // Takes ownership of `entry` on success only; an equal name replaces
    // (and destroys) the entry stored under it.
    uint32_t AddEntry(const char* name, XMLEntry* entry);
    uint32_t Export(uint32_t flags, VmXMLDoc* document, VmXMLNode* parent);
    void Clear();

private:
    struct Record {
        char name[kNameBytes];
        XMLEntry* entry;
        Record* next;
    };
    Record* m_records = nullptr;
};

// A list whose item i is exported under the name plus (i + first number),
// zero-padded to the width.
class XmlListWithIndexes : public XMLList {
public:
    XmlListWithIndexes(api::ILog* log, api::IMemoryManager* memory, uint32_t width, uint8_t radix,
                       uint8_t upperCase, uint32_t first)
        : XMLList(log, memory),
          m_width(width),
          m_radix(radix),
          m_upperCase(upperCase),
          m_first(first) {}

    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;

private:
    uint32_t m_width;
    uint8_t m_radix;
    uint8_t m_upperCase;
    uint32_t m_first;
};

// The element an element class exports itself as: a top-level node of the
// document when one is given, else a child of the parent. `*element` is
// null (and 0 returned) when there is neither.
uint32_t CreateHypervElement(api::ILog* log, const char* source, const char* name,
                             VmXMLDoc* document, VmXMLNode* parent, VmXMLNode** element);

struct HypervMember {
    const char* name;
    XMLEntry* entry;
};

// Exports the members under `element` in order; stops at the first failure.
uint32_t ExportHypervMembers(api::ILog* log, const char* source, uint32_t flags, VmXMLNode* element,
                             std::initializer_list<HypervMember> members);

}  // namespace VM
