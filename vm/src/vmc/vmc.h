// The element tree of a Virtual PC configuration: one class per element of
// the ".vmc" file, each exporting its members in the file's order.
#pragma once

#include <cstdint>

#include "vm/src/base/vmxml.h"

namespace VM {

// A typed value whose text is replaced only once the new copy exists: a
// failed device creation or setter leaves every value as it was.
class VMC_XML_value : public XMLBaseEntry {
public:
    // Derived classes choose just the data type; the typed form is fixed here for all of them.
    VMC_XML_value(api::ILog* log, api::IMemoryManager* memory, uint32_t dataType)
        : XMLBaseEntry(log, memory, dataType, kFormTyped) {}

    // SetFormatInfo passes null here to drop a product name, and GetFormatInfo takes a null
    // GetText() as format 0.
    Result Assign(const char* text);
    // Read the number back with GetNumber(), as device creation does when it raises a controller
    // count by one.
    Result AssignNumber(uint64_t value);
};

// Plain text such as a product name or a path. It differs from its siblings only in the data type
// handed to the base.
class VMC_XML_string : public VMC_XML_value {
public:
    VMC_XML_string(api::ILog* log, api::IMemoryManager* memory)
        : VMC_XML_value(log, memory, kDataString) {}
};

class VMC_XML_integer : public VMC_XML_value {
public:
    VMC_XML_integer(api::ILog* log, api::IMemoryManager* memory)
        : VMC_XML_value(log, memory, kDataInteger) {}
};

// Flags are assigned as the words "true" and "false". The device queries compare with "true", so
// setters must use exactly that word.
class VMC_XML_boolean : public VMC_XML_value {
public:
    VMC_XML_boolean(api::ILog* log, api::IMemoryManager* memory)
        : VMC_XML_value(log, memory, kDataBoolean) {}
};

// Binary data in text form: the network identifiers are assigned as strings of hexadecimal digits.
class VMC_XML_bytes : public VMC_XML_value {
public:
    VMC_XML_bytes(api::ILog* log, api::IMemoryManager* memory)
        : VMC_XML_value(log, memory, kDataBytes) {}
};

// An element whose members are exported under it in a fixed order.
class VMC_Element : public XMLEntry {
public:
    VMC_Element(api::ILog* log, api::IMemoryManager* memory) : XMLEntry(log, memory) {}

    // Derived elements supply only ExportMembers. The root is exported with a null parent and a
    // null out, so both must stay optional.
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;

protected:
    // Each element writes its children here, and the order of the calls is the order in the file.
    // A new member needs its call here as well, or its value stays in memory only.
    virtual Result ExportMembers(uint32_t flags, VmXMLNode* node) = 0;
    // Exports one member under node; the first failure is logged once.
    Result Member(XMLEntry& entry, const char* name, uint32_t flags, VmXMLNode* node);
};

// A list item: an element with an "id" attribute.
class VMC_Item : public VMC_Element {
public:
    VMC_Item(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), m_id(log, memory) {}

    // Lists find an item by this text. CreateDrive turns the number in an identifier back into
    // decimal text for that lookup.
    const char* GetID() override { return m_id.GetText(); }
    // A lookup by id could not tell two items with the same id apart, so AddNumbered picks a free
    // number before it calls this.
    Result SetID(const char* id) override { return m_id.SetText(id); }
    // The value is narrowed to 32 bits here. Device creation also checks it against 0xFFFF before
    // packing it into an identifier.
    uint32_t Number() { return static_cast<uint32_t>(m_id.GetNumber()); }

protected:
    Result ExportId(uint32_t flags, VmXMLNode* node) { return Member(m_id, "id", flags, node); }

    XMLAttribEntry m_id;
};

// A list of items of class T, each numbered when it is added.
template <class T>
class VMC_ListOf : public XMLTypedList<T> {
public:
    using XMLTypedList<T>::XMLTypedList;

    // A new item whose id is the first number, from the item count up,
    // that no item of the list uses.
    Result AddNumbered(T** out) {
        *out = nullptr;
        // Sixteen bytes hold the ten digits of the largest 32-bit number and the terminator.
        char id[16];
        // The number must be chosen before AddItem raises the item count that the search starts
        // from. With ids 1 and 2 in the list the count is 2, 2 is taken, and the new item gets 3.
        this->CalcNumID(0, id, sizeof(id));
        T* item = nullptr;
        Result r = this->AddItem(&item);
        if (r != 0) {
            return r;
        }
        // An item without a number must not stay behind, so a failed SetID removes it again and
        // the caller sees null. On success the item still belongs to the list; the caller only
        // borrows the pointer.
        r = item->SetID(id);
        if (r != 0) {
            this->RemoveByPtr(item);
            return r;
        }
        *out = item;
        return 0;
    }
};

// One file location in two forms. Device creation puts the path it is given into relative, without
// converting it.
class VMC_pathname : public VMC_Element {
public:
    VMC_pathname(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), absolute(log, memory), relative(log, memory) {}

    VMC_XML_string absolute;
    VMC_XML_string relative;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

// A drive on a controller. Its id is unique only within that controller's list, so drives on two
// controllers can share an id.
class VMC_location : public VMC_Item {
public:
    VMC_location(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Item(log, memory),
          drive_type(log, memory),
          pathname(log, memory),
          undo_pathname(log, memory) {}

    // 1 is a hard disk and 2 a CD-ROM drive. When read back, any value other than 2 is taken as a
    // hard disk.
    VMC_XML_integer drive_type;
    VMC_pathname pathname;
    VMC_pathname undo_pathname;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_location_list : public VMC_ListOf<VMC_location> {
public:
    using VMC_ListOf::VMC_ListOf;
};

// Drives are tied to the controller by its id, not by its place in the list, so the id must not
// change once identifiers have been handed out.
class VMC_ide_controller : public VMC_Item {
public:
    VMC_ide_controller(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Item(log, memory), location(log, memory) {}

    VMC_location_list location;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_ide_controller_list : public VMC_ListOf<VMC_ide_controller> {
public:
    using VMC_ListOf::VMC_ListOf;
};

// Device creation gives a new controller SCSI id 7 and marks it as not shared.
class VMC_scsi_controller : public VMC_Item {
public:
    VMC_scsi_controller(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Item(log, memory),
          adapter_scsi_id(log, memory),
          adapter_shared(log, memory),
          location(log, memory) {}

    VMC_XML_integer adapter_scsi_id;
    VMC_XML_boolean adapter_shared;
    VMC_location_list location;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_scsi_controller_list : public VMC_ListOf<VMC_scsi_controller> {
public:
    using VMC_ListOf::VMC_ListOf;
};

// Together id and name say what the controller is connected to, so they should be changed as a
// pair.
class VMC_virtual_network : public VMC_Element {
public:
    VMC_virtual_network(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), id(log, memory), name(log, memory) {}

    VMC_XML_bytes id;
    VMC_XML_string name;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_ethernet_controller : public VMC_Item {
public:
    VMC_ethernet_controller(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Item(log, memory), virtual_network(log, memory) {}

    VMC_virtual_network virtual_network;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_ethernet_controller_list : public VMC_ListOf<VMC_ethernet_controller> {
public:
    using VMC_ListOf::VMC_ListOf;
};

// The count is a value of its own and does not follow the list, so code that adds or removes a
// controller must update both.
class VMC_ethernet_adapter : public VMC_Element {
public:
    VMC_ethernet_adapter(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory),
          controller_count(log, memory),
          ethernet_controller(log, memory) {}

    VMC_XML_integer controller_count;
    VMC_ethernet_controller_list ethernet_controller;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

// The same rule holds here: controller_count and the list have to be changed together.
class VMC_scsi_adapter : public VMC_Element {
public:
    VMC_scsi_adapter(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), controller_count(log, memory), scsi_controller(log, memory) {}

    VMC_XML_integer controller_count;
    VMC_scsi_controller_list scsi_controller;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

// There is no count to maintain, so adding to the list is enough. A new machine already has
// controller 0 here.
class VMC_ide_adapter : public VMC_Element {
public:
    VMC_ide_adapter(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), ide_controller(log, memory) {}

    VMC_ide_controller_list ide_controller;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_pci_bus : public VMC_Element {
public:
    VMC_pci_bus(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory),
          ethernet_adapter(log, memory),
          scsi_adapter(log, memory),
          ide_adapter(log, memory) {}

    VMC_ethernet_adapter ethernet_adapter;
    VMC_scsi_adapter scsi_adapter;
    VMC_ide_adapter ide_adapter;
    // The product decides this, not the list: InternalCreate turns it off and SetFormatInfo sets
    // it again.
    bool scsi = false;  // whether "scsi_adapter" is written

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_memory : public VMC_Element {
public:
    VMC_memory(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), ram_size(log, memory) {}

    VMC_XML_integer ram_size;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

// Names the product the file is meant for. A name outside the vendor table reads back as format 4.
class VMC_standard : public VMC_Element {
public:
    VMC_standard(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), name(log, memory), version(log, memory) {}

    VMC_XML_string name;
    VMC_XML_string version;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_floppy : public VMC_Item {
public:
    VMC_floppy(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Item(log, memory), pathname(log, memory), auto_detect(log, memory) {}

    VMC_pathname pathname;
    VMC_XML_boolean auto_detect;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_floppy_list : public VMC_ListOf<VMC_floppy> {
public:
    using VMC_ListOf::VMC_ListOf;
};

// The connection decides which member is filled: a pipe path goes to pipe_name, a file path to
// text_file_path, and a host device sets port_type to 1 and ignores the path.
class VMC_serial_port : public VMC_Item {
public:
    VMC_serial_port(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Item(log, memory),
          port_type(log, memory),
          connect_immediately(log, memory),
          pipe_name(log, memory),
          text_file_path(log, memory) {}

    VMC_XML_integer port_type;
    VMC_XML_boolean connect_immediately;
    VMC_XML_string pipe_name;
    VMC_XML_string text_file_path;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_serial_port_list : public VMC_ListOf<VMC_serial_port> {
public:
    using VMC_ListOf::VMC_ListOf;
};

// A single element and not a list item, so a machine has at most one parallel port.
class VMC_parallel_port : public VMC_Element {
public:
    VMC_parallel_port(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory),
          port_type(log, memory),
          port_shared(log, memory),
          port_name(log, memory) {}

    VMC_XML_integer port_type;
    VMC_XML_boolean port_shared;
    VMC_XML_string port_name;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_super_io : public VMC_Element {
public:
    VMC_super_io(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory),
          floppy(log, memory),
          serial_port(log, memory),
          parallel_port(log, memory) {}

    VMC_floppy_list floppy;
    VMC_serial_port_list serial_port;
    VMC_parallel_port parallel_port;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_hardware : public VMC_Element {
public:
    // The allocator is called mm here, as memory is the name of a member of this class.
    VMC_hardware(api::ILog* log, api::IMemoryManager* mm)
        : VMC_Element(log, mm),
          memory(log, mm),
          pci_bus(log, mm),
          standard(log, mm),
          super_io(log, mm) {}

    VMC_memory memory;
    VMC_pci_bus pci_bus;
    VMC_standard standard;
    VMC_super_io super_io;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_sound : public VMC_Element {
public:
    VMC_sound(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), sound_adapter(log, memory) {}

    // This flag is the sound device: "true" makes it show up in the device queries, and
    // InternalCreate starts with "false".
    VMC_XML_boolean sound_adapter;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

class VMC_settings : public VMC_Element {
public:
    VMC_settings(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory), sound(log, memory) {}

    VMC_sound sound;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

// The root of the tree. Its members are held by value, so the elements live exactly as long as the
// machine object that contains them.
class VMC_preferences : public VMC_Element {
public:
    VMC_preferences(api::ILog* log, api::IMemoryManager* memory)
        : VMC_Element(log, memory),
          version(log, memory),
          hardware(log, memory),
          settings(log, memory) {}

    VMC_XML_string version;
    VMC_hardware hardware;
    VMC_settings settings;

protected:
    Result ExportMembers(uint32_t flags, VmXMLNode* node) override;
};

}  // namespace VM
