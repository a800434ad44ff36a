#include "vm/src/ovf/ovf.h"

namespace VM {

namespace {

constexpr const char kFile[] = "vm/src/ovf/ovf";

constexpr const char kOvfNs[] = "http://schemas.dmtf.org/ovf/envelope/1";
constexpr const char kVmwNs[] = "http://www.vmware.com/schema/ovf";
constexpr const char kRasdNs[] =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData";
constexpr const char kVssdNs[] =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData";
constexpr const char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";

template <class T, size_t N>
void Pointers(std::array<T, N>& values, XMLEntry* (&out)[N]) {
    for (size_t i = 0; i < N; ++i) {
        out[i] = &values[i];
    }
}

}  // namespace

OVF_XML_base::OVF_XML_base(api::ILog* log, api::IMemoryManager* mm) : XMLBaseEntry(log, mm, 0, 0) {}

OVF_XML_base_arrtib::OVF_XML_base_arrtib(api::ILog* log, api::IMemoryManager* mm)
    : XMLBaseEntry(log, mm, 0, 1) {}

OVF_Element::OVF_Element(api::ILog* log, api::IMemoryManager* mm) : XMLEntry(log, mm) {}

uint32_t OVF_Element::Fail(uint32_t rc, unsigned line) {
    if (rc != 0 && GetLog() != nullptr) {
        GetLog()->Error(static_cast<int32_t>(rc), kFile, line);
    }
    return rc;
}

uint32_t OVF_Element::Open(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                           VmXMLNode** node) {
    *node = nullptr;
    uint32_t rc = doc != nullptr ? doc->AddRoot(kNodeElement, name, nullptr, node)
                                 : parent->AddNode(kNodeElement, name, nullptr, node);
    if (rc != 0) {
        return Fail(rc, __LINE__);
    }
    (*node)->SetFlags(flags);
    return 0;
}

uint32_t OVF_Element::ExportAll(XMLEntry* const* entries, const char* const* names, size_t n,
                                VmXMLNode* node) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t rc = entries[i]->Export(names[i], 0, nullptr, node, nullptr);
        if (rc != 0) {
            return Fail(rc, __LINE__);
        }
    }
    return 0;
}

// Each Export below: nothing without a document or a parent, else the
// element, its attributes and its members in the order of the format.
#define OVF_OPEN()                                             \
    if (out != nullptr) {                                      \
        *out = nullptr;                                        \
    }                                                          \
    if (doc == nullptr && parent == nullptr) {                 \
        return 0;                                              \
    }                                                          \
    VmXMLNode* node = nullptr;                                 \
    if (uint32_t rc = Open(name, flags, doc, parent, &node)) { \
        return rc;                                             \
    }                                                          \
    if (out != nullptr) {                                      \
        *out = node;                                           \
    }

OVF_file::OVF_file(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_a(ovf_detail::MakeArray<OVF_XML_base_arrtib, 5>(log, mm)) {}

uint32_t OVF_file::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                          VmXMLNode** out) {
    OVF_OPEN();
    static constexpr const char* kNames[] = {"ovf:id", "ovf:href", "ovf:compression", "ovf:size",
                                             "ovf:chunkSize"};
    XMLEntry* entries[5];
    Pointers(m_a, entries);
    return ExportAll(entries, kNames, 5, node);
}

OVF_references::OVF_references(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_files(log, mm) {}

uint32_t OVF_references::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                                VmXMLNode** out) {
    OVF_OPEN();
    return Fail(m_files.Export("File", 0, nullptr, node, nullptr), __LINE__);
}

OVF_disk::OVF_disk(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_a(ovf_detail::MakeArray<OVF_XML_base_arrtib, 5>(log, mm)) {}

uint32_t OVF_disk::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                          VmXMLNode** out) {
    OVF_OPEN();
    static constexpr const char* kNames[] = {"ovf:diskId", "ovf:capacity", "ovf:fileRef",
                                             "ovf:populatedSize", "ovf:format"};
    XMLEntry* entries[] = {&m_a[0], &m_a[2], &m_a[1], &m_a[3], &m_a[4]};
    return ExportAll(entries, kNames, 5, node);
}

OVF_diskSection::OVF_diskSection(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_info(log, mm), m_disks(log, mm) {}

uint32_t OVF_diskSection::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                                 VmXMLNode** out) {
    OVF_OPEN();
    if (m_version == 1) {
        if (uint32_t rc = node->AddAttrib("xsi:type", "ovf:DiskSection_Type")) {
            return Fail(rc, __LINE__);
        }
    }
    if (m_info.IsSpecified()) {
        if (uint32_t rc = m_info.Export("Info", 0, nullptr, node, nullptr)) {
            return Fail(rc, __LINE__);
        }
    }
    return Fail(m_disks.Export("Disk", 0, nullptr, node, nullptr), __LINE__);
}

OVF_network::OVF_network(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_name(log, mm), m_description(log, mm) {}

uint32_t OVF_network::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                             VmXMLNode** out) {
    OVF_OPEN();
    XMLEntry* entries[] = {&m_name, &m_description};
    static constexpr const char* kNames[] = {"ovf:name", "Description"};
    return ExportAll(entries, kNames, m_description.IsSpecified() ? 2 : 1, node);
}

OVF_networkSection::OVF_networkSection(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_info(log, mm), m_networks(log, mm) {}

uint32_t OVF_networkSection::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                    VmXMLNode* parent, VmXMLNode** out) {
    OVF_OPEN();
    if (m_version == 1) {
        if (uint32_t rc = node->AddAttrib("xsi:type", "ovf:NetworkSection_Type")) {
            return Fail(rc, __LINE__);
        }
    }
    if (m_info.IsSpecified()) {
        if (uint32_t rc = m_info.Export("Info", 0, nullptr, node, nullptr)) {
            return Fail(rc, __LINE__);
        }
    }
    return Fail(m_networks.Export("Network", 0, nullptr, node, nullptr), __LINE__);
}

OVF_operatingSystemSection::OVF_operatingSystemSection(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm),
      m_id(log, mm),
      m_osType(log, mm),
      m_info(log, mm),
      m_description(log, mm) {}

uint32_t OVF_operatingSystemSection::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                            VmXMLNode* parent, VmXMLNode** out) {
    OVF_OPEN();
    if (m_version == 1) {
        if (uint32_t rc = node->AddAttrib("xsi:type", "ovf:OperatingSystemSection_Type")) {
            return Fail(rc, __LINE__);
        }
    }
    uint32_t rc = m_id.Export("ovf:id", 0, nullptr, node, nullptr);
    if (rc == 0 && (m_vmware & 1) != 0) {
        rc = m_osType.Export("vmw:osType", 0, nullptr, node, nullptr);
    }
    if (rc == 0 && m_info.IsSpecified()) {
        rc = m_info.Export("Info", 0, nullptr, node, nullptr);
    }
    if (rc == 0 && m_description.IsSpecified()) {
        rc = m_description.Export("Description", 0, nullptr, node, nullptr);
    }
    return Fail(rc, __LINE__);
}

OVF_system::OVF_system(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_e(ovf_detail::MakeArray<OVF_XML_base, 6>(log, mm)) {}

uint32_t OVF_system::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                            VmXMLNode** out) {
    OVF_OPEN();
    static constexpr const char* kNames[] = {"vssd:Caption",
                                             "vssd:Description",
                                             "vssd:ElementName",
                                             "vssd:InstanceID",
                                             "vssd:VirtualSystemIdentifier",
                                             "vssd:VirtualSystemType"};
    for (size_t i = 0; i < 6; ++i) {
        if (m_e[i].IsSpecified()) {
            if (uint32_t rc = m_e[i].Export(kNames[i], 0, nullptr, node, nullptr)) {
                return Fail(rc, __LINE__);
            }
        }
    }
    return 0;
}

OVF_item::OVF_item(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm),
      m_a(ovf_detail::MakeArray<OVF_XML_base_arrtib, 3>(log, mm)),
      m_e(ovf_detail::MakeArray<OVF_XML_base, kFieldCount>(log, mm)) {}

uint32_t OVF_item::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                          VmXMLNode** out) {
    OVF_OPEN();
    static constexpr const char* kAttribs[] = {"ovf:required", "ovf:configuration", "ovf:bound"};
    XMLEntry* attribs[3];
    Pointers(m_a, attribs);
    if (uint32_t rc = ExportAll(attribs, kAttribs, 3, node)) {
        return rc;
    }
    static constexpr const char* kNames[kFieldCount] = {"rasd:Address",
                                                        "rasd:AddressOnParent",
                                                        "rasd:AllocationUnits",
                                                        "rasd:AutomaticAllocation",
                                                        "rasd:AutomaticDeallocation",
                                                        "rasd:Caption",
                                                        "rasd:Connection",
                                                        "rasd:ConsumerVisibility",
                                                        "rasd:Description",
                                                        "rasd:ElementName",
                                                        "rasd:HostResource",
                                                        "rasd:InstanceID",
                                                        "rasd:Limit",
                                                        "rasd:MappingBehavior",
                                                        "rasd:OtherResourceType",
                                                        "rasd:Parent",
                                                        "rasd:PoolID",
                                                        "rasd:Reservation",
                                                        "rasd:ResourceSubType",
                                                        "rasd:ResourceType",
                                                        "rasd:VirtualQuantity",
                                                        "rasd:Weight"};
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (m_e[i].IsSpecified()) {
            if (uint32_t rc = m_e[i].Export(kNames[i], 0, nullptr, node, nullptr)) {
                return Fail(rc, __LINE__);
            }
        }
    }
    return 0;
}

OVF_vmwConfig::OVF_vmwConfig(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm), m_a(ovf_detail::MakeArray<OVF_XML_base_arrtib, 3>(log, mm)) {}

uint32_t OVF_vmwConfig::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                               VmXMLNode** out) {
    OVF_OPEN();
    static constexpr const char* kNames[] = {"ovf:required", "vmw:key", "vmw:value"};
    XMLEntry* entries[3];
    Pointers(m_a, entries);
    return ExportAll(entries, kNames, 3, node);
}

OVF_virtualHardwareSection::OVF_virtualHardwareSection(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm),
      m_info(log, mm),
      m_system(log, mm),
      m_items(log, mm),
      m_config(log, mm) {}

uint32_t OVF_virtualHardwareSection::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                            VmXMLNode* parent, VmXMLNode** out) {
    OVF_OPEN();
    if (m_version == 1) {
        if (uint32_t rc = node->AddAttrib("xsi:type", "ovf:VirtualHardwareSection_Type")) {
            return Fail(rc, __LINE__);
        }
    }
    uint32_t rc = 0;
    if (m_info.IsSpecified()) {
        rc = m_info.Export("Info", 0, nullptr, node, nullptr);
    }
    if (rc == 0) {
        rc = m_system.Export("System", 0, nullptr, node, nullptr);
    }
    if (rc == 0) {
        rc = m_items.Export("Item", 0, nullptr, node, nullptr);
    }
    if (rc == 0 && (m_vmware & 1) != 0) {
        rc = m_config.Export("vmw:Config", 0, nullptr, node, nullptr);
    }
    return Fail(rc, __LINE__);
}

OVF_virtualSystem::OVF_virtualSystem(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm),
      m_id(log, mm),
      m_info(log, mm),
      m_name(log, mm),
      m_os(log, mm),
      m_hardware(log, mm) {}

uint32_t OVF_virtualSystem::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                   VmXMLNode* parent, VmXMLNode** out) {
    OVF_OPEN();
    if (m_version == 1) {
        if (uint32_t rc = node->AddAttrib("xsi:type", "ovf:VirtualSystem_Type")) {
            return Fail(rc, __LINE__);
        }
    }
    uint32_t rc = m_id.Export("ovf:id", 0, nullptr, node, nullptr);
    if (rc == 0 && m_info.IsSpecified()) {
        rc = m_info.Export("Info", 0, nullptr, node, nullptr);
    }
    if (rc == 0 && m_name.IsSpecified()) {
        rc = m_name.Export("Name", 0, nullptr, node, nullptr);
    }
    if (rc == 0 && (m_version == 1 || m_version == 2)) {
        bool old = m_version == 1;
        rc = m_os.Export(old ? "Section" : "OperatingSystemSection", 0, nullptr, node, nullptr);
        if (rc == 0) {
            rc = m_hardware.Export(old ? "Section" : "VirtualHardwareSection", 0, nullptr, node,
                                   nullptr);
        }
    }
    return Fail(rc, __LINE__);
}

OVF_envelope::OVF_envelope(api::ILog* log, api::IMemoryManager* mm)
    : OVF_Element(log, mm),
      m_references(log, mm),
      m_disks(log, mm),
      m_networks(log, mm),
      m_system(log, mm) {}

void OVF_envelope::SetVersion(uint32_t version) {
    m_version = version;
    m_disks.m_version = version;
    m_networks.m_version = version;
    m_system.m_version = version;
    m_system.OperatingSystem().m_version = version;
    m_system.VirtualHardware().m_version = version;
}

void OVF_envelope::SetVMware(uint32_t flag) {
    m_vmware = flag;
    m_system.OperatingSystem().m_vmware = flag;
    m_system.VirtualHardware().m_vmware = flag;
}

uint32_t OVF_envelope::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                              VmXMLNode** out) {
    OVF_OPEN();
    struct Attrib {
        const char* name;
        const char* value;
        bool written;
    };
    bool known = m_version == 1 || m_version == 2;
    const Attrib attribs[] = {
        {"ver", m_version == 1 ? "0.9" : "1.0", known},
        {"xml:lang", "en-US", true},
        {"xmlns", kOvfNs, true},
        {"xmlns:vmw", kVmwNs, (m_vmware & 1) != 0},
        {"xmlns:ovf", kOvfNs, true},
        {"xmlns:rasd", kRasdNs, true},
        {"xmlns:vssd", kVssdNs, true},
        {"xmlns:xsi", kXsiNs, true},
    };
    for (const Attrib& a : attribs) {
        if (a.written) {
            if (uint32_t rc = node->AddAttrib(a.name, a.value)) {
                return Fail(rc, __LINE__);
            }
        }
    }
    uint32_t rc = m_references.Export("References", 0, nullptr, node, nullptr);
    if (rc == 0 && known) {
        bool old = m_version == 1;
        rc = m_disks.Export(old ? "Section" : "DiskSection", 0, nullptr, node, nullptr);
        if (rc == 0) {
            rc = m_networks.Export(old ? "Section" : "NetworkSection", 0, nullptr, node, nullptr);
        }
        if (rc == 0) {
            rc = m_system.Export(old ? "Content" : "VirtualSystem", 0, nullptr, node, nullptr);
        }
    }
    return Fail(rc, __LINE__);
}

}  // namespace VM
