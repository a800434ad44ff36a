// The elements of an OVF descriptor: the envelope, the file references,
// the disk and network sections, the virtual system with its operating
// system and virtual hardware sections, the hardware items and the VMware
// configuration entry. Version 1 of the document is OVF 0.9, version 2
// OVF 1.0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "vm/src/base/vmxml.h"

namespace VM {

// A value written as an element holding its text.
class OVF_XML_base : public XMLBaseEntry {
public:
    OVF_XML_base(api::ILog* log, api::IMemoryManager* mm);
};

// A value written as an attribute of its parent; nothing without a value.
class OVF_XML_base_arrtib : public XMLBaseEntry {
public:
    OVF_XML_base_arrtib(api::ILog* log, api::IMemoryManager* mm);
};

namespace ovf_detail {
template <class T, size_t>
T One(api::ILog* log, api::IMemoryManager* mm) {
    return T(log, mm);
}
template <class T, size_t... I>
std::array<T, sizeof...(I)> Make(api::ILog* log, api::IMemoryManager* mm,
                                 std::index_sequence<I...>) {
    return {{One<T, I>(log, mm)...}};
}
template <class T, size_t N>
std::array<T, N> MakeArray(api::ILog* log, api::IMemoryManager* mm) {
    return Make<T>(log, mm, std::make_index_sequence<N>());
}
}  // namespace ovf_detail

// Common part of the element classes: makes the element and reports.
class OVF_Element : public XMLEntry {
protected:
    OVF_Element(api::ILog* log, api::IMemoryManager* mm);
    // Adds the element as a root of doc, else under parent; node out.
    uint32_t Open(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** node);
    uint32_t Fail(uint32_t rc, unsigned line);
    // Exports the entries with their names in order, stopping at a failure.
    uint32_t ExportAll(XMLEntry* const* entries, const char* const* names, size_t n,
                       VmXMLNode* node);
};

template <class T>
class OVF_List : public XMLTypedList<T> {
public:
    OVF_List(api::ILog* log, api::IMemoryManager* mm) : XMLTypedList<T>(log, mm) {}
    T* At(uint32_t i) { return static_cast<T*>(this->GetByNumber(i)); }

    // The items in list order, walked cell by cell.
    class Iter {
    public:
        explicit Iter(XMLListCell* cell) : m_cell(cell) {}
        T* operator*() const { return static_cast<T*>(m_cell->entry); }
        Iter& operator++() {
            m_cell = m_cell->next;
            return *this;
        }
        bool operator!=(const Iter& other) const { return m_cell != other.m_cell; }

    private:
        XMLListCell* m_cell;
    };
    Iter begin() const { return Iter(this->GetFirst()); }
    Iter end() const { return Iter(nullptr); }
    T* ById(const char* id) { return static_cast<T*>(this->GetByID(id)); }
};

class OVF_file : public OVF_Element {
public:
    OVF_file(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    const char* GetID() override { return m_a[0].GetText(); }
    uint32_t SetID(const char* id) override { return m_a[0].SetText(id); }
    OVF_XML_base_arrtib& Id() { return m_a[0]; }
    OVF_XML_base_arrtib& Href() { return m_a[1]; }
    OVF_XML_base_arrtib& Compression() { return m_a[2]; }
    OVF_XML_base_arrtib& Size() { return m_a[3]; }
    OVF_XML_base_arrtib& ChunkSize() { return m_a[4]; }

private:
    std::array<OVF_XML_base_arrtib, 5> m_a;
};
class OVF_file_list : public OVF_List<OVF_file> {
public:
    using OVF_List::OVF_List;
};

class OVF_references : public OVF_Element {
public:
    OVF_references(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_file_list& Files() { return m_files; }

private:
    OVF_file_list m_files;
};

class OVF_disk : public OVF_Element {
public:
    OVF_disk(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    const char* GetID() override { return m_a[0].GetText(); }
    uint32_t SetID(const char* id) override { return m_a[0].SetText(id); }
    OVF_XML_base_arrtib& DiskId() { return m_a[0]; }
    OVF_XML_base_arrtib& FileRef() { return m_a[1]; }
    OVF_XML_base_arrtib& Capacity() { return m_a[2]; }
    OVF_XML_base_arrtib& PopulatedSize() { return m_a[3]; }
    OVF_XML_base_arrtib& Format() { return m_a[4]; }

private:
    std::array<OVF_XML_base_arrtib, 5> m_a;
};
class OVF_disk_list : public OVF_List<OVF_disk> {
public:
    using OVF_List::OVF_List;
};

class OVF_diskSection : public OVF_Element {
public:
    OVF_diskSection(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_XML_base& Info() { return m_info; }
    OVF_disk_list& Disks() { return m_disks; }
    uint32_t m_version = 2;

private:
    OVF_XML_base m_info;
    OVF_disk_list m_disks;
};

class OVF_network : public OVF_Element {
public:
    OVF_network(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_XML_base_arrtib& Name() { return m_name; }
    OVF_XML_base& Description() { return m_description; }

private:
    OVF_XML_base_arrtib m_name;
    OVF_XML_base m_description;
};
class OVF_network_list : public OVF_List<OVF_network> {
public:
    using OVF_List::OVF_List;
};

class OVF_networkSection : public OVF_Element {
public:
    OVF_networkSection(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_XML_base& Info() { return m_info; }
    OVF_network_list& Networks() { return m_networks; }
    uint32_t m_version = 2;

private:
    OVF_XML_base m_info;
    OVF_network_list m_networks;
};

class OVF_operatingSystemSection : public OVF_Element {
public:
    OVF_operatingSystemSection(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_XML_base_arrtib& Id() { return m_id; }
    OVF_XML_base_arrtib& OsType() { return m_osType; }
    OVF_XML_base& Info() { return m_info; }
    OVF_XML_base& Description() { return m_description; }
    uint32_t m_version = 2;
    uint32_t m_vmware = 0;

private:
    OVF_XML_base_arrtib m_id;
    OVF_XML_base_arrtib m_osType;
    OVF_XML_base m_info;
    OVF_XML_base m_description;
};

class OVF_system : public OVF_Element {
public:
    OVF_system(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_XML_base& Caption() { return m_e[0]; }
    OVF_XML_base& Description() { return m_e[1]; }
    OVF_XML_base& ElementName() { return m_e[2]; }
    OVF_XML_base& InstanceID() { return m_e[3]; }
    OVF_XML_base& VirtualSystemIdentifier() { return m_e[4]; }
    OVF_XML_base& VirtualSystemType() { return m_e[5]; }

private:
    std::array<OVF_XML_base, 6> m_e;
};

// One resource of the virtual hardware.
class OVF_item : public OVF_Element {
public:
    enum Field : size_t {
        kAddress,
        kAddressOnParent,
        kAllocationUnits,
        kAutomaticAllocation,
        kAutomaticDeallocation,
        kCaption,
        kConnection,
        kConsumerVisibility,
        kDescription,
        kElementName,
        kHostResource,
        kInstanceID,
        kLimit,
        kMappingBehavior,
        kOtherResourceType,
        kParent,
        kPoolID,
        kReservation,
        kResourceSubType,
        kResourceType,
        kVirtualQuantity,
        kWeight,
        kFieldCount
    };

    OVF_item(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    const char* GetID() override { return m_e[kInstanceID].GetText(); }
    uint32_t SetID(const char* id) override { return m_e[kInstanceID].SetText(id); }
    OVF_XML_base_arrtib& Required() { return m_a[0]; }
    OVF_XML_base_arrtib& Configuration() { return m_a[1]; }
    OVF_XML_base_arrtib& Bound() { return m_a[2]; }
    OVF_XML_base& operator[](Field f) { return m_e[f]; }

private:
    std::array<OVF_XML_base_arrtib, 3> m_a;
    std::array<OVF_XML_base, kFieldCount> m_e;
};
class OVF_item_list : public OVF_List<OVF_item> {
public:
    using OVF_List::OVF_List;
};

class OVF_vmwConfig : public OVF_Element {
public:
    OVF_vmwConfig(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_XML_base_arrtib& Required() { return m_a[0]; }
    OVF_XML_base_arrtib& Key() { return m_a[1]; }
    OVF_XML_base_arrtib& Value() { return m_a[2]; }

private:
    std::array<OVF_XML_base_arrtib, 3> m_a;
};

class OVF_virtualHardwareSection : public OVF_Element {
public:
    OVF_virtualHardwareSection(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_XML_base& Info() { return m_info; }
    OVF_system& System() { return m_system; }
    OVF_item_list& Items() { return m_items; }
    OVF_vmwConfig& Config() { return m_config; }
    uint32_t m_version = 2;
    uint32_t m_vmware = 0;

private:
    OVF_XML_base m_info;
    OVF_system m_system;
    OVF_item_list m_items;
    OVF_vmwConfig m_config;
};

class OVF_virtualSystem : public OVF_Element {
public:
    OVF_virtualSystem(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    const char* GetID() override { return m_id.GetText(); }
    uint32_t SetID(const char* id) override { return m_id.SetText(id); }
    OVF_XML_base_arrtib& Id() { return m_id; }
    OVF_XML_base& Info() { return m_info; }
    OVF_XML_base& Name() { return m_name; }
    OVF_operatingSystemSection& OperatingSystem() { return m_os; }
    OVF_virtualHardwareSection& VirtualHardware() { return m_hardware; }
    uint32_t m_version = 2;

private:
    OVF_XML_base_arrtib m_id;
    OVF_XML_base m_info;
    OVF_XML_base m_name;
    OVF_operatingSystemSection m_os;
    OVF_virtualHardwareSection m_hardware;
};

class OVF_envelope : public OVF_Element {
public:
    OVF_envelope(api::ILog* log, api::IMemoryManager* mm);
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;
    OVF_references& References() { return m_references; }
    OVF_diskSection& DiskSection() { return m_disks; }
    OVF_networkSection& NetworkSection() { return m_networks; }
    OVF_virtualSystem& VirtualSystem() { return m_system; }
    // Sets the document version and the VMware flag of every element that
    // keeps a copy.
    void SetVersion(uint32_t version);
    void SetVMware(uint32_t flag);
    uint32_t GetVersion() const { return m_version; }
    uint32_t GetVMware() const { return m_vmware; }

private:
    OVF_references m_references;
    OVF_diskSection m_disks;
    OVF_networkSection m_networks;
    OVF_virtualSystem m_system;
    uint32_t m_version = 2;
    uint32_t m_vmware = 0;
};

}  // namespace VM
