#include "vm/src/vmc/vmc.h"

#include "vm/src/base/vmbase.h"

namespace VM {

Result VMC_XML_value::Assign(const char* text) {
    if (text == nullptr) {
        return SetText(nullptr);
    }
    const uint32_t length = Strlen(text);
    auto* copy = static_cast<char*>(m_memory->Malloc(size_t{length} + 1, uint32_t{0}));
    if (copy == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    m_memory->Memcpy(copy, text, size_t{length} + 1);
    m_memory->Free(m_text);
    m_text = copy;
    return 0;
}

Result VMC_XML_value::AssignNumber(uint64_t value) {
    char digits[24];
    const uint32_t n = Num2Str(value, digits, sizeof(digits) - 1, 0, 10, false);
    digits[n] = 0;
    return Assign(digits);
}

Result VMC_Element::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                           VmXMLNode** out) {
    if (doc == nullptr && parent == nullptr) {
        return 0;
    }
    VmXMLNode* node = nullptr;
    Result r =
        AddNodeTo(parent != nullptr ? nullptr : doc, parent, kNodeElement, name, nullptr, &node);
    if (r != 0) {
        return VM_FAIL(m_log, r);
    }
    r = ExportMembers(flags, node);
    if (r != 0) {
        return r;
    }
    if (out != nullptr) {
        *out = node;
    }
    return 0;
}

Result VMC_Element::Member(XMLEntry& entry, const char* name, uint32_t flags, VmXMLNode* node) {
    const Result r = entry.Export(name, flags, nullptr, node, nullptr);
    return r == 0 ? 0 : VM_FAIL(m_log, r);
}

// Each class exports its members in the order of the file; the first
// failure ends the export.
#define VMC_MEMBER(entry, name)                             \
    do {                                                    \
        const Result r_ = Member(entry, name, flags, node); \
        if (r_ != 0) {                                      \
            return r_;                                      \
        }                                                   \
    } while (0)

Result VMC_pathname::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(absolute, "absolute");
    VMC_MEMBER(relative, "relative");
    return 0;
}

Result VMC_location::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(m_id, "id");
    VMC_MEMBER(drive_type, "drive_type");
    VMC_MEMBER(pathname, "pathname");
    VMC_MEMBER(undo_pathname, "undo_pathname");
    return 0;
}

Result VMC_ide_controller::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(m_id, "id");
    VMC_MEMBER(location, "location");
    return 0;
}

Result VMC_scsi_controller::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(m_id, "id");
    VMC_MEMBER(adapter_scsi_id, "adapter_scsi_id");
    VMC_MEMBER(adapter_shared, "adapter_shared");
    VMC_MEMBER(location, "location");
    return 0;
}

Result VMC_virtual_network::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(id, "id");
    VMC_MEMBER(name, "name");
    return 0;
}

Result VMC_ethernet_controller::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(m_id, "id");
    VMC_MEMBER(virtual_network, "virtual_network");
    return 0;
}

Result VMC_ethernet_adapter::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(controller_count, "controller_count");
    VMC_MEMBER(ethernet_controller, "ethernet_controller");
    return 0;
}

Result VMC_scsi_adapter::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(controller_count, "controller_count");
    VMC_MEMBER(scsi_controller, "scsi_controller");
    return 0;
}

Result VMC_ide_adapter::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(ide_controller, "ide_controller");
    return 0;
}

Result VMC_pci_bus::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(ethernet_adapter, "ethernet_adapter");
    if (scsi) {
        VMC_MEMBER(scsi_adapter, "scsi_adapter");
    }
    VMC_MEMBER(ide_adapter, "ide_adapter");
    return 0;
}

Result VMC_memory::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(ram_size, "ram_size");
    return 0;
}

Result VMC_standard::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(name, "name");
    VMC_MEMBER(version, "version");
    return 0;
}

Result VMC_floppy::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(m_id, "id");
    VMC_MEMBER(pathname, "pathname");
    VMC_MEMBER(auto_detect, "auto_detect");
    return 0;
}

Result VMC_serial_port::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(m_id, "id");
    VMC_MEMBER(port_type, "port_type");
    VMC_MEMBER(connect_immediately, "connect_immediately");
    VMC_MEMBER(pipe_name, "pipe_name");
    VMC_MEMBER(text_file_path, "text_file_path");
    return 0;
}

Result VMC_parallel_port::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(port_type, "port_type");
    VMC_MEMBER(port_shared, "port_shared");
    VMC_MEMBER(port_name, "port_name");
    return 0;
}

Result VMC_super_io::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(floppy, "floppy");
    VMC_MEMBER(serial_port, "serial_port");
    VMC_MEMBER(parallel_port, "parallel_port");
    return 0;
}

Result VMC_hardware::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(memory, "memory");
    VMC_MEMBER(pci_bus, "pci_bus");
    VMC_MEMBER(standard, "standard");
    VMC_MEMBER(super_io, "super_io");
    return 0;
}

Result VMC_sound::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(sound_adapter, "sound_adapter");
    return 0;
}

Result VMC_settings::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(sound, "sound");
    return 0;
}

Result VMC_preferences::ExportMembers(uint32_t flags, VmXMLNode* node) {
    VMC_MEMBER(version, "version");
    VMC_MEMBER(hardware, "hardware");
    VMC_MEMBER(settings, "settings");
    return 0;
}

}  // namespace VM
