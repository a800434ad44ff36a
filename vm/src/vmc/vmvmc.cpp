/*
 * Builds a Virtual PC machine as a tree of elements and exports that tree as XML. InternalCreate
 * fills in the defaults, the setters and device creation change values in the tree, and AddToXML
 * writes it out from the root. Devices are named by identifiers made of numbers, which are looked
 * up in the lists again whenever a parent is used. Creation, counting and enumeration therefore
 * share one identifier layout, defined by the helpers at the top.
 */
#include "vm/src/vmc/vmvmc.h"

namespace VM {

// SetFormatInfo picks a row as format - 1, so the format column has to run 1, 2, 3 in order. The
// names also serve as keys: GetFormatInfo compares the stored name with them.
const VMCVendor a_VMCVendors[3] = {
    {1, "Virtual PC 2007", "0001.0000.0000", false},
    {2, "Virtual PC 7", "0001.0000.0000", false},
    {3, "Virtual Server 2005", "0001.0000.0000", true},
};

namespace {

// Identifier words: 0 the device type; 1 the item number (high half) and
// the controller a drive hangs under (low half); 2 the type of that
// controller, so an IDE and a SCSI drive of the same numbers differ.
constexpr unsigned kWordType = 0;
constexpr unsigned kWordNumbers = 1;
constexpr unsigned kWordBus = 2;
// Item and controller share one 32-bit word, 16 bits each, so 65535 is the largest number that
// fits.
constexpr uint32_t kMaxNumber = 0xFFFF;

// Drive 2 on controller 1 gives word 1 the value 0x00020001. All 64 bytes are cleared first, so
// the words not set here are 0 and not leftovers from the caller's buffer. Neither number may
// exceed 0xFFFF, or the two halves would mix.
void SetId(InternalID* id, uint32_t type, uint32_t item, uint32_t controller, uint32_t bus) {
    std::memset(id->bytes, 0, 64);
    id->SetWord(kWordType, type);
    id->SetWord(kWordNumbers, (item << 16) | controller);
    id->SetWord(kWordBus, bus);
}

// In a controller's identifier this is the controller's own number, which is how a drive finds its
// parent.
uint32_t ItemOf(const InternalID* id) {
    return id->Word(kWordNumbers) >> 16;
}

// The decimal text of a number, NUL-terminated.
struct Decimal {
    explicit Decimal(uint64_t value) {
        // One byte is held back for the terminator. The largest 64-bit number has 20 digits, so 24
        // bytes are enough.
        const uint32_t n = Num2Str(value, text, sizeof(text) - 1, 0, 10, false);
        text[n] = 0;
    }
    char text[24];
};

template <class List>
uint32_t NumberAt(List& list, uint32_t index) {
    // A missing item gives 0, which is also a real number, so callers compare the index with the
    // count first.
    auto* item = list.Get(index);
    return item == nullptr ? 0 : item->Number();
}

}  // namespace

VmVMCMachine::VmVMCMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files)
    : VmXMLConfig(log, memory, files), m_root(log, memory) {}

VmVMCMachine::~VmVMCMachine() {
    m_memory->Free(m_name);
}

// Meant to run once on a new object: a second run would add another IDE controller, with id 1.
// Each step runs only if the ones before it succeeded, and the first error is returned.
Result VmVMCMachine::InternalCreate() {
    Result r = m_root.version.Assign("2.0");
    if (r == 0) {
        r = m_root.hardware.pci_bus.ethernet_adapter.controller_count.AssignNumber(0);
    }
    if (r == 0) {
        VMC_ide_controller* ide = nullptr;
        r = m_root.hardware.pci_bus.ide_adapter.ide_controller.AddNumbered(&ide);
    }
    if (r == 0) {
        r = m_root.settings.sound.sound_adapter.Assign("false");
    }
    m_root.hardware.pci_bus.scsi = false;
    return r == 0 ? 0 : VM_FAIL(m_log, r);
}

uint32_t VmVMCMachine::GetType() {
    return kFormatVMC;
}

XMLEncode VmVMCMachine::GetXMLEncode() {
    return kEncodeUTF16;
}

uint32_t VmVMCMachine::GetXMLTabSize() {
    return 2;
}

// Null drops the name, and BuildConfigPath then falls back to a default file name. The copy is
// made before the old text is freed, so a failed allocation keeps the old name and a pointer from
// GetName() may be passed in.
Result VmVMCMachine::SetName(const char* name) {
    char* copy = nullptr;
    if (name != nullptr) {
        const uint32_t length = Strlen(name);
        copy = static_cast<char*>(m_memory->Malloc(size_t{length} + 1, uint32_t{0}));
        if (copy == nullptr) {
            return VM_FAIL(m_log, kErrNoMemory);
        }
        m_memory->Memcpy(copy, name, size_t{length} + 1);
    }
    m_memory->Free(m_name);
    m_name = copy;
    return 0;
}

const char* VmVMCMachine::GetName() {
    return m_name;
}

// Any count is accepted and none is stored; GetProcessorsNumber reports 1 whatever was asked for.
Result VmVMCMachine::SetProcessorsNumber(uint32_t) {
    return 0;
}

uint32_t VmVMCMachine::GetProcessorsNumber() {
    return 1;
}

Result VmVMCMachine::SetMemorySize(uint32_t mib) {
    const Result r = m_root.hardware.memory.ram_size.AssignNumber(mib);
    return r == 0 ? 0 : VM_FAIL(m_log, r);
}

uint32_t VmVMCMachine::GetMemorySize() {
    return static_cast<uint32_t>(m_root.hardware.memory.ram_size.GetNumber());
}

// Accepted and ignored as well; GetOS reports kOsOther.
Result VmVMCMachine::SetOS(VMOS) {
    return 0;
}

VMOS VmVMCMachine::GetOS() {
    return kOsOther;
}

// Format 2 stores "Virtual PC 7" with its version and leaves the SCSI element out; format 3 brings
// it in. Format 0 drops name and version, and a format above 3 keeps the text already there; both
// bring the SCSI element in. Null changes nothing and succeeds.
Result VmVMCMachine::SetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    VMC_standard& standard = m_root.hardware.standard;
    const uint32_t format = info->words[0];
    Result r = 0;
    if (format == 0) {
        r = standard.name.Assign(nullptr);
        if (r == 0) {
            r = standard.version.Assign(nullptr);
        }
        m_root.hardware.pci_bus.scsi = true;
    } else if (format <= 3) {
        const VMCVendor& row = a_VMCVendors[format - 1];
        r = standard.name.Assign(row.name);
        if (r == 0) {
            r = standard.version.Assign(row.version);
        }
        m_root.hardware.pci_bus.scsi = row.scsi;
    } else {
        m_root.hardware.pci_bus.scsi = true;
    }
    return r == 0 ? 0 : VM_FAIL(m_log, r);
}

// Works back from the stored name: no name gives 0, a vendor's name gives that row's format, any
// other name gives 4. Only word 0 is written.
void VmVMCMachine::GetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return;
    }
    const VMC_standard& standard = m_root.hardware.standard;
    if (standard.name.GetText() == nullptr) {
        info->words[0] = 0;
        return;
    }
    info->words[0] = 4;
    for (const VMCVendor& row : a_VMCVendors) {
        if (standard.name.Compare(row.name)) {
            info->words[0] = row.format;
            break;
        }
    }
}

// The result leaves out the terminator: a base name of 3 characters returns 7, while the buffer
// needs 8 bytes. With a null buffer only the length is worked out.
uint32_t VmVMCMachine::BuildConfigPath(const char* folder, char* buffer) {
    if (folder == nullptr) {
        return 0;
    }
    uint32_t length = 0;
    if (m_name != nullptr && m_name[0] != 0) {
        // The name comes from the user: it may only ever name a file in the
        // folder, never a path out of it.
        length = SafeFileName(m_name, Strlen(m_name), buffer);
        // A drive-like "C:" must not reach the file service either.
        ReplaceChars(buffer, length, ':', '_');
    } else {
        length = BuildDefaultFileName(folder, buffer);
    }
    if (buffer != nullptr) {
        m_memory->Memcpy(buffer + length, ".vmc", 5);
    }
    return length + 4;
}

// Drive 0 on controller 0 can exist on IDE and on SCSI with equal numbers; the bus word tells them
// apart. Two nulls do not count as equal.
bool VmVMCMachine::CompareInternalId(InternalID* a, InternalID* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return a->Word(kWordType) == b->Word(kWordType) &&
           a->Word(kWordNumbers) == b->Word(kWordNumbers) && a->Word(kWordBus) == b->Word(kWordBus);
}

Result VmVMCMachine::AddToXML(VmXMLDoc* doc) {
    const Result r = m_root.Export("preferences", 0, doc, nullptr, nullptr);
    return r == 0 ? 0 : VM_FAIL(m_log, r);
}

// Without a parent the device goes to the top level; with one, only a hard disk or CD-ROM drive
// can be created. The identifier is the caller's handle to the new device, so out is required.
Result VmVMCMachine::CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* out) {
    if (info == nullptr || out == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    return parent == nullptr ? CreateTopLevel(info, out) : CreateDrive(parent, info, out);
}

// Adds a numbered item to the list; numbers past the identifier's 16 bits
// are refused.
template <class List, class Item>
static Result AddItem(api::ILog* log, List& list, Item** out) {
    // The number is known only once the item is in the list, so the limit is checked afterwards:
    // 65535 stays, 65536 is taken out again. Failures have already gone through VM_FAIL here, so
    // callers return them as they are.
    Result r = list.AddNumbered(out);
    if (r != 0) {
        return VM_FAIL(log, r);
    }
    if ((*out)->Number() > kMaxNumber) {
        list.RemoveByPtr(*out);
        *out = nullptr;
        return VM_FAIL(log, kErrDeviceLimit);
    }
    return 0;
}

// The list cases add an item, fill it in and write the identifier last. If a step after the add
// fails, the item is removed again and out is left untouched.
Result VmVMCMachine::CreateTopLevel(DeviceInfo* info, InternalID* out) {
    VMC_pci_bus& pci = m_root.hardware.pci_bus;
    VMC_super_io& io = m_root.hardware.super_io;
    Result r = 0;
    switch (info->type) {
        case kDevIDEController: {
            VMC_ide_controller* item = nullptr;
            r = AddItem(m_log, pci.ide_adapter.ide_controller, &item);
            if (r == 0) {
                SetId(out, kDevIDEController, item->Number(), 0, 0);
            }
            return r;
        }
        case kDevSCSIController: {
            auto& list = pci.scsi_adapter.scsi_controller;
            VMC_scsi_controller* item = nullptr;
            r = AddItem(m_log, list, &item);
            if (r != 0) {
                return r;
            }
            r = item->adapter_scsi_id.AssignNumber(7);
            if (r == 0) {
                r = item->adapter_shared.Assign("false");
            }
            // Raising the count is the last step that can fail, so removing the item is enough to
            // undo the work and the count never has to be lowered.
            VMC_XML_integer& count = pci.scsi_adapter.controller_count;
            if (r == 0) {
                r = count.AssignNumber(count.GetNumber() + 1);
            }
            if (r != 0) {
                list.RemoveByPtr(item);
                return VM_FAIL(m_log, r);
            }
            SetId(out, kDevSCSIController, item->Number(), 0, 0);
            return 0;
        }
        case kDevFloppy: {
            VMC_floppy* item = nullptr;
            r = AddItem(m_log, io.floppy, &item);
            if (r != 0) {
                return r;
            }
            // A path is optional; without one the floppy is created with no file assigned.
            if (info->path != nullptr) {
                r = item->pathname.relative.Assign(info->path);
            }
            if (r == 0 && (info->flags & kDevFlagAutoDetect) != 0) {
                r = item->auto_detect.Assign("true");
            }
            if (r != 0) {
                io.floppy.RemoveByPtr(item);
                return VM_FAIL(m_log, r);
            }
            SetId(out, kDevFloppy, item->Number(), 0, 0);
            return 0;
        }
        case kDevNetwork: {
            auto& list = pci.ethernet_adapter.ethernet_controller;
            VMC_ethernet_controller* item = nullptr;
            r = AddItem(m_log, list, &item);
            if (r != 0) {
                return r;
            }
            VMC_virtual_network& net = item->virtual_network;
            // Each of the three cases sets id and name as a pair. Any other connection type still
            // adds the controller, with neither assigned.
            switch (info->connectionType) {
                case kConnNone:
                    r = net.id.Assign("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
                    if (r == 0) {
                        r = net.name.Assign("Not connected");
                    }
                    break;
                case kConnHostOnly:
                    r = net.id.Assign("00E8330BA08411DB81EFDE6AB66A8FAD");
                    if (r == 0) {
                        r = net.name.Assign("Local only");
                    }
                    break;
                case kConnNAT:
                    r = net.id.Assign("01010101010101010101010101010101");
                    if (r == 0) {
                        r = net.name.Assign("");
                    }
                    break;
                default:
                    break;
            }
            VMC_XML_integer& count = pci.ethernet_adapter.controller_count;
            if (r == 0) {
                r = count.AssignNumber(count.GetNumber() + 1);
            }
            if (r != 0) {
                list.RemoveByPtr(item);
                return VM_FAIL(m_log, r);
            }
            SetId(out, kDevNetwork, item->Number(), 0, 0);
            return 0;
        }
        case kDevSerial: {
            VMC_serial_port* item = nullptr;
            r = AddItem(m_log, io.serial_port, &item);
            if (r != 0) {
                return r;
            }
            // A pipe or file connection without a path assigns nothing, and the port is still
            // created.
            if (info->serialConnection == kSerialPipe && info->path != nullptr) {
                r = item->pipe_name.Assign(info->path);
            } else if (info->serialConnection == kSerialFile && info->path != nullptr) {
                r = item->text_file_path.Assign(info->path);
            } else if (info->serialConnection == kSerialHostDevice) {
                r = item->port_type.AssignNumber(1);
            }
            if (r != 0) {
                io.serial_port.RemoveByPtr(item);
                return VM_FAIL(m_log, r);
            }
            SetId(out, kDevSerial, item->Number(), 0, 0);
            return 0;
        }
        // There is no list here, so creating the port again repeats the same assignment and
        // returns the same identifier. The non-zero port_type is what the device queries look for.
        case kDevParallel:
            r = io.parallel_port.port_type.AssignNumber(1);
            if (r != 0) {
                return VM_FAIL(m_log, r);
            }
            SetId(out, kDevParallel, 0, 0, 0);
            return 0;
        case kDevSound:
            r = m_root.settings.sound.sound_adapter.Assign("true");
            if (r != 0) {
                return VM_FAIL(m_log, r);
            }
            SetId(out, kDevSound, 0, 0, 0);
            return 0;
        default:
            return VM_FAIL(m_log, kErrDeviceNotSupported);
    }
}

Result VmVMCMachine::CreateDrive(InternalID* parent, DeviceInfo* info, InternalID* out) {
    uint32_t driveType = 0;
    if (info->type == kDevHardDisk) {
        driveType = 1;
    } else if (info->type == kDevCDROM) {
        driveType = 2;
    } else {
        return VM_FAIL(m_log, kErrDeviceNotSupported);
    }
    VMC_pci_bus& pci = m_root.hardware.pci_bus;
    // The parent's own type becomes the bus word of the drive, and its item number becomes the
    // controller half of word 1.
    const uint32_t bus = parent->Word(kWordType);
    const uint32_t controller = ItemOf(parent);
    const Decimal id(controller);
    VMC_location_list* locations = nullptr;
    if (bus == kDevIDEController) {
        auto* item =
            static_cast<VMC_ide_controller*>(pci.ide_adapter.ide_controller.GetByID(id.text));
        locations = item == nullptr ? nullptr : &item->location;
    } else if (bus == kDevSCSIController) {
        auto* item =
            static_cast<VMC_scsi_controller*>(pci.scsi_adapter.scsi_controller.GetByID(id.text));
        locations = item == nullptr ? nullptr : &item->location;
    }
    // Reached both for a parent that is not a disk controller and for a controller number that is
    // not in the list.
    if (locations == nullptr) {
        return VM_FAIL(m_log, kErrDeviceNotSupported);
    }
    VMC_location* location = nullptr;
    Result r = AddItem(m_log, *locations, &location);
    if (r != 0) {
        return r;
    }
    r = location->drive_type.AssignNumber(driveType);
    if (r == 0 && info->path != nullptr) {
        // Kept as given: the caller passes a path relative to the folder.
        r = location->pathname.relative.Assign(info->path);
    }
    if (r != 0) {
        locations->RemoveByPtr(location);
        return VM_FAIL(m_log, r);
    }
    // The second drive on IDE controller 0 gets item 1 and controller 0, so word 1 is 0x00010000
    // and word 2 is kDevIDEController.
    SetId(out, info->type, location->Number(), controller, bus);
    return 0;
}

uint32_t VmVMCMachine::GetNumberOfDevicesInternal(InternalID* parent) {
    VMC_pci_bus& pci = m_root.hardware.pci_bus;
    VMC_super_io& io = m_root.hardware.super_io;
    // The kinds counted here are those that GetDeviceInternal walks, so a change in one needs the
    // same change in the other. The parallel port and the sound device have no list and add one
    // each when they are set.
    if (parent == nullptr) {
        uint32_t count = pci.ide_adapter.ide_controller.GetCount() +
                         pci.ethernet_adapter.ethernet_controller.GetCount() +
                         io.floppy.GetCount() + io.serial_port.GetCount();
        if (io.parallel_port.port_type.GetNumber() != 0) {
            ++count;
        }
        if (m_root.settings.sound.sound_adapter.Compare("true")) {
            ++count;
        }
        return count;
    }
    if (parent->Word(kWordType) != kDevIDEController) {
        return 0;
    }
    const Decimal id(ItemOf(parent));
    auto* item = static_cast<VMC_ide_controller*>(pci.ide_adapter.ide_controller.GetByID(id.text));
    return item == nullptr ? 0 : item->location.GetCount();
}

void VmVMCMachine::GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) {
    if (out == nullptr) {
        return;
    }
    // Cleared up front, so an index past the end or an unknown parent leaves an identifier of
    // zeros.
    SetId(out, 0, 0, 0, 0);
    VMC_pci_bus& pci = m_root.hardware.pci_bus;
    VMC_super_io& io = m_root.hardware.super_io;
    if (parent != nullptr) {
        if (parent->Word(kWordType) != kDevIDEController) {
            return;
        }
        const uint32_t controller = ItemOf(parent);
        const Decimal id(controller);
        auto* item =
            static_cast<VMC_ide_controller*>(pci.ide_adapter.ide_controller.GetByID(id.text));
        VMC_location* location = item == nullptr ? nullptr : item->location.Get(index);
        if (location != nullptr) {
            const uint32_t type = location->drive_type.GetNumber() == 2 ? kDevCDROM : kDevHardDisk;
            SetId(out, type, location->Number(), controller, kDevIDEController);
        }
        return;
    }
    // The lists are treated as one long row, and index is reduced by the length of each list
    // passed. With one IDE controller and two network controllers, index 2 becomes 1 after the IDE
    // list and selects the second network controller.
    auto& ide = pci.ide_adapter.ide_controller;
    auto& net = pci.ethernet_adapter.ethernet_controller;
    if (index < ide.GetCount()) {
        SetId(out, kDevIDEController, NumberAt(ide, index), 0, 0);
        return;
    }
    index -= ide.GetCount();
    if (index < net.GetCount()) {
        SetId(out, kDevNetwork, NumberAt(net, index), 0, 0);
        return;
    }
    index -= net.GetCount();
    if (index < io.floppy.GetCount()) {
        SetId(out, kDevFloppy, NumberAt(io.floppy, index), 0, 0);
        return;
    }
    index -= io.floppy.GetCount();
    if (index < io.serial_port.GetCount()) {
        SetId(out, kDevSerial, NumberAt(io.serial_port, index), 0, 0);
        return;
    }
    index -= io.serial_port.GetCount();
    if (io.parallel_port.port_type.GetNumber() != 0) {
        if (index == 0) {
            SetId(out, kDevParallel, 0, 0, 0);
            return;
        }
        --index;
    }
    // By now index has been reduced by all lists and by the parallel port if there is one, so only
    // 0 can mean the sound device.
    if (index == 0 && m_root.settings.sound.sound_adapter.Compare("true")) {
        SetId(out, kDevSound, 0, 0, 0);
    }
}

VMConfigBase* NewVmVMCMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files) {
    return VmNew<VmVMCMachine>(memory, log, memory, files);
}

}  // namespace VM
