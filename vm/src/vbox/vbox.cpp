#include "vm/src/vbox/vbox.h"

namespace VM {

namespace {
constexpr const char kFile[] = "vm/src/vbox/vbox.h";
}

VBOX_attribute::VBOX_attribute(api::ILog* log, api::IMemoryManager* mm)
    : XMLBaseEntry(log, mm, 0, 1) {}

VBOX_Element::VBOX_Element(api::ILog* log, api::IMemoryManager* mm) : XMLEntry(log, mm) {}

uint32_t VBOX_Element::Child(XMLEntry& entry, const char* name, VmXMLNode* node) {
    uint32_t rc = entry.Export(name, 0, nullptr, node, nullptr);
    if (rc != 0 && GetLog() != nullptr) {
        GetLog()->Error(static_cast<int32_t>(rc), kFile, __LINE__);
    }
    return rc;
}

uint32_t VBOX_Element::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                              VmXMLNode** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (doc == nullptr && parent == nullptr) {
        return 0;
    }
    VmXMLNode* node = nullptr;
    uint32_t rc = doc != nullptr ? doc->AddRoot(kNodeElement, name, nullptr, &node)
                                 : parent->AddNode(kNodeElement, name, nullptr, &node);
    if (rc == 0) {
        node->SetFlags(flags);
        for (size_t i = 0; rc == 0 && i < AttribCount(); ++i) {
            rc = AttribAt(i)->Export(AttribName(i), 0, nullptr, node, nullptr);
        }
    }
    if (rc == 0) {
        rc = ExportChildren(node);
    }
    if (rc != 0) {
        if (GetLog() != nullptr) {
            GetLog()->Error(static_cast<int32_t>(rc), kFile, __LINE__);
        }
        return rc;
    }
    if (out != nullptr) {
        *out = node;
    }
    return 0;
}

uint32_t VBOX_MediaRegistry::ExportChildren(VmXMLNode* node) {
    uint32_t rc = Child(m_hardDisks, "HardDisks", node);
    if (rc == 0) {
        rc = Child(m_dvdImages, "DVDImages", node);
    }
    if (rc == 0) {
        rc = Child(m_floppyImages, "FloppyImages", node);
    }
    return rc;
}

uint32_t VBOX_BIOS::ExportChildren(VmXMLNode* node) {
    uint32_t rc = Child(m_acpi, "ACPI", node);
    return rc == 0 ? Child(m_ioapic, "IOAPIC", node) : rc;
}

uint32_t VBOX_NAT::SetDefaults() {
    static constexpr const char* kValues[] = {"true", "false", "false", "false", "false", "false"};
    uint32_t rc = 0;
    for (size_t i = 0; rc == 0 && i < 3; ++i) {
        rc = m_dns.Attrib(i).SetText(kValues[i]);
    }
    for (size_t i = 0; rc == 0 && i < 3; ++i) {
        rc = m_alias.Attrib(i).SetText(kValues[3 + i]);
    }
    return rc;
}

uint32_t VBOX_NAT::ExportChildren(VmXMLNode* node) {
    uint32_t rc = Child(m_dns, "DNS", node);
    return rc == 0 ? Child(m_alias, "Alias", node) : rc;
}

uint32_t VBOX_Adapter::ExportChildren(VmXMLNode* node) {
    uint32_t rc = Child(m_disabledModes, "DisabledModes", node);
    if (rc == 0) {
        rc = Child(m_nat, "NAT", node);
    }
    if (rc == 0) {
        rc = Child(m_bridged, "BridgedInterface", node);
    }
    if (rc == 0) {
        rc = Child(m_internal, "InternalNetwork", node);
    }
    if (rc == 0) {
        rc = Child(m_hostOnly, "HostOnlyInterface", node);
    }
    return rc;
}

VBOX_Hardware::VBOX_Hardware(api::ILog* log, api::IMemoryManager* mm)
    : VBOX_AttribElement(log, mm, vbox_names::kVersion),
      m_cpu(log, mm),
      m_memory(log, mm),
      m_boot(log, mm),
      m_display(log, mm),
      m_remoteDisplay(log, mm),
      m_bios(log, mm),
      m_usb(log, mm),
      m_network(log, mm),
      m_uart(log, mm),
      m_lpt(log, mm),
      m_audio(log, mm),
      m_rtc(log, mm),
      m_sharedFolders(log, mm),
      m_clipboard(log, mm),
      m_io(log, mm),
      m_guest(log, mm),
      m_guestProperties(log, mm) {}

uint32_t VBOX_Hardware::ExportChildren(VmXMLNode* node) {
    struct Member {
        XMLEntry* entry;
        const char* name;
    };
    const Member members[] = {
        {&m_cpu, "CPU"},
        {&m_memory, "Memory"},
        {&m_boot, "Boot"},
        {&m_display, "Display"},
        {&m_remoteDisplay, "RemoteDisplay"},
        {&m_bios, "BIOS"},
        {&m_usb, "USBController"},
        {&m_network, "Network"},
        {&m_uart, "UART"},
        {&m_lpt, "LPT"},
        {&m_audio, "AudioAdapter"},
        {&m_rtc, "RTC"},
        {&m_sharedFolders, "SharedFolders"},
        {&m_clipboard, "Clipboard"},
        {&m_io, "IO"},
        {&m_guest, "Guest"},
        {&m_guestProperties, "GuestProperties"},
    };
    for (const Member& m : members) {
        uint32_t rc = Child(*m.entry, m.name, node);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint32_t VBOX_Machine::ExportChildren(VmXMLNode* node) {
    uint32_t rc = Child(m_media, "MediaRegistry", node);
    if (rc == 0) {
        rc = Child(m_hardware, "Hardware", node);
    }
    if (rc == 0) {
        rc = Child(m_controllers, "StorageControllers", node);
    }
    return rc;
}

}  // namespace VM
