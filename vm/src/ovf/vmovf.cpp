#include "vm/src/ovf/vmovf.h"

namespace VM {

namespace {

constexpr const char kFile[] = "vm/src/ovf/vmovf";

struct OvfDevice {
    uint32_t resourceType;
    const char* description;
    const char* prefix;
};

// By device type 1 to 11.
constexpr OvfDevice a_OVFDevices[11] = {
    {5, "IDE Controller", "ideController"},
    {6, "SCSI Controller", "scsiController"},
    {20, "SATA Controller", "sataController"},
    {17, "Disk Image", "disk"},
    {15, "CD-ROM Drive", "cdrom"},
    {14, "Floppy Drive", "floppy"},
    {10, nullptr, "ethernet"},
    {21, nullptr, "serial"},
    {22, nullptr, "parallel"},
    {23, nullptr, "usb"},
    {35, nullptr, "sound"},
};

// By device subtype; null where the subtype has no name.
constexpr const char* a_OVFSubtypes[14] = {
    "PIIX3", "PIIX4", "IC6",   "buslogic", "lsilogic", "lsilogicsas", "VirtualSCSI",
    "AHCI",  nullptr, nullptr, nullptr,    nullptr,    "PCNet32",     "E10000",
};

constexpr const char* a_OVFDiskTypes[2] = {
    "http://www.vmware.com/specifications/vmdk.html#sparse",
    "http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized",
};

constexpr const char* a_OVFNetworks[5] = {"Null", "Bridged", "Internal", "NAT", "VMNetwork"};

constexpr const char* a_OVFHardware[4] = {nullptr, "virtualbox-2.2", "vmx-07", "vmx-08"};

struct OvfOs {
    const char* description;
    const char* id;
    const char* osType;
};

constexpr OvfOs a_Oses[23] = {
    {"Other", "0", "otherGuest"},
    {"Windows2000", "58", "win2000AdvServGuest"},
    {"Windows2000", "58", "win2000AdvServGuest"},
    {"WindowsXP", "67", "winXPProGuest"},
    {"WindowsXP_64", "71", "winXPPro64Guest"},
    {"Windows2003", "69", "winNetEnterpriseGuest"},
    {"Windows2003_64", "70", "winNetEnterprise64Guest"},
    {"WindowsVista", "73", "winVistaGuest"},
    {"WindowsVista_64", "74", "winVista64Guest"},
    {"Windows2008", "76", "winLonghornGuest"},
    {"Windows2008_64", "77", "winLonghorn64Guest"},
    {"Windows7", "105", "windows7Guest"},
    {"Windows7", "105", "windows7_64Guest"},
    {"Windows7", "105", "windows7Server64Guest"},
    {"Other", "73", "windows8Guest"},
    {"Other", "74", "windows8_64Guest"},
    {"Other", "74", "windows8Server64Guest"},
    {"Other", "73", "windows8Guest"},
    {"Other", "74", "windows8_64Guest"},
    {"Other", "74", "windows8Server64Guest"},
    {"Other", "73", "windows8Guest"},
    {"Other", "74", "windows8_64Guest"},
    {"Other", "74", "windows8Server64Guest"},
};

// A prefix and a number as one NUL-terminated text; every digit is kept.
struct NumText {
    char text[96];
    NumText(const char* prefix, uint64_t value, const char* suffix = "") {
        uint32_t n = 0;
        for (const char* p = prefix; *p != 0 && n < 40; ++p) {
            text[n++] = *p;
        }
        n += Num2Str(value, text + n, 21, 0, 10, false);
        for (const char* p = suffix; *p != 0 && n < sizeof(text) - 1; ++p) {
            text[n++] = *p;
        }
        text[n] = 0;
    }
    operator const char*() const { return text; }
};

char* IdText(InternalID* id) {
    return reinterpret_cast<char*>(id);
}

void ClearId(InternalID* id) {
    char* out = IdText(id);
    for (int i = 0; i < 64; ++i) {
        out[i] = 0;
    }
}

void PutId(InternalID* id, const char* text) {
    uint32_t n = Strlen(text);
    if (n >= 64) {
        return;
    }
    char* out = IdText(id);
    for (uint32_t i = 0; i <= n; ++i) {
        out[i] = text[i];
    }
}

bool HasParent(OVF_item* item) {
    return (*item)[OVF_item::kParent].IsSpecified();
}

uint64_t Field(OVF_item* item, OVF_item::Field f) {
    return (*item)[f].GetNumber();
}

}  // namespace

VmOVFMachine::VmOVFMachine(api::ILog* log, api::IMemoryManager* mm, api::IFileIo* files)
    : VmXMLConfig(log, mm, files), m_envelope(log, mm) {}

VmOVFMachine::~VmOVFMachine() = default;

uint32_t VmOVFMachine::Report(uint32_t code, unsigned line) {
    if (code != 0 && m_log != nullptr) {
        m_log->Error(static_cast<int32_t>(code), kFile, line);
    }
    return code;
}

uint32_t VmOVFMachine::InternalCreate() {
    OVF_virtualSystem& vs = m_envelope.VirtualSystem();
    OVF_operatingSystemSection& os = vs.OperatingSystem();
    OVF_virtualHardwareSection& hw = vs.VirtualHardware();
    XMLBaseEntry* const entries[] = {
        &m_envelope.DiskSection().Info(),
        &m_envelope.NetworkSection().Info(),
        &vs.Info(),
        &os.Info(),
        &hw.Info(),
        &os.Id(),
        &hw.Config().Required(),
        &hw.Config().Key(),
        &hw.Config().Value(),
        &hw.System().InstanceID(),
    };
    static constexpr const char* kValues[] = {
        "List of the virtual disks used in the package",
        "Logical networks used in the package",
        "A virtual machine",
        "The kind of installed guest operating system",
        "Virtual hardware requirements for a virtual machine",
        "0",
        "false",
        "firmware",
        "bios",
        "0",
    };
    for (size_t i = 0; i < sizeof(kValues) / sizeof(kValues[0]); ++i) {
        if (uint32_t rc = entries[i]->SetText(kValues[i])) {
            return Report(rc, __LINE__);
        }
    }
    uint32_t rc = SetProcessorsNumber(1);
    if (rc == 0) {
        rc = SetMemorySize(32);
    }
    return Report(rc, __LINE__);
}

uint32_t VmOVFMachine::SetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    m_envelope.SetVersion(info->words[0]);
    m_envelope.SetVMware(info->words[1]);
    uint32_t family = info->words[2];
    if (family >= 1 && family <= 3) {
        OVF_system& system = m_envelope.VirtualSystem().VirtualHardware().System();
        return Report(system.VirtualSystemType().SetText(a_OVFHardware[family]), __LINE__);
    }
    return 0;
}

void VmOVFMachine::GetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return;
    }
    info->words[0] = m_envelope.GetVersion();
    info->words[2] = 0;
    OVF_system& system = m_envelope.VirtualSystem().VirtualHardware().System();
    for (uint32_t family = 1; family <= 3; ++family) {
        if (system.VirtualSystemType().Compare(a_OVFHardware[family])) {
            info->words[2] = family;
        }
    }
}

uint32_t VmOVFMachine::SetName(const char* name) {
    OVF_virtualSystem& vs = m_envelope.VirtualSystem();
    uint32_t rc = vs.Id().SetText(name);
    if (rc == 0) {
        rc = vs.VirtualHardware().System().VirtualSystemIdentifier().SetText(name);
    }
    return Report(rc, __LINE__);
}

const char* VmOVFMachine::GetName() {
    return m_envelope.VirtualSystem()
        .VirtualHardware()
        .System()
        .VirtualSystemIdentifier()
        .GetText();
}

uint32_t VmOVFMachine::SetOS(VMOS os) {
    m_os = os;
    OVF_operatingSystemSection& section = m_envelope.VirtualSystem().OperatingSystem();
    uint32_t value = static_cast<uint32_t>(os);
    const OvfOs* row = value < 23 ? &a_Oses[value] : nullptr;
    uint32_t rc = section.Description().SetText(row != nullptr ? row->description : nullptr);
    if (rc == 0) {
        rc = section.Id().SetText(row != nullptr ? row->id : nullptr);
    }
    if (rc == 0) {
        rc = section.OsType().SetText(row != nullptr ? row->osType : nullptr);
    }
    return Report(rc, __LINE__);
}

VMOS VmOVFMachine::GetOS() {
    // Rows repeat their values, so the value last set wins while the section
    // still holds its row; otherwise the first row that matches, else other.
    OVF_operatingSystemSection& section = m_envelope.VirtualSystem().OperatingSystem();
    auto matches = [&section](const OvfOs& row) {
        return section.Description().Compare(row.description) && section.Id().Compare(row.id) &&
               section.OsType().Compare(row.osType);
    };
    uint32_t stored = static_cast<uint32_t>(m_os);
    if (stored < 23 && matches(a_Oses[stored])) {
        return VMOS(m_os);
    }
    for (uint32_t i = 0; i < 23; ++i) {
        if (matches(a_Oses[i])) {
            return VMOS(i);
        }
    }
    return VMOS(0);
}

uint32_t VmOVFMachine::EnableEFI(bool efi) {
    OVF_vmwConfig& config = m_envelope.VirtualSystem().VirtualHardware().Config();
    return Report(config.Value().SetText(efi ? "efi" : "bios"), __LINE__);
}

OVF_item* VmOVFMachine::FindItem(const char* instanceId) {
    if (instanceId == nullptr || instanceId[0] == 0) {
        return nullptr;
    }
    return static_cast<OVF_item*>(
        m_envelope.VirtualSystem().VirtualHardware().Items().GetByID(instanceId));
}

OVF_item* VmOVFMachine::FindTopItem(uint32_t resourceType) {
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    for (OVF_item* item : items) {
        if (!HasParent(item) && Field(item, OVF_item::kResourceType) == resourceType) {
            return item;
        }
    }
    return nullptr;
}

uint32_t VmOVFMachine::GetProcessorsNumber() {
    OVF_item* item = FindTopItem(3);
    return item == nullptr ? 0 : static_cast<uint32_t>(Field(item, OVF_item::kVirtualQuantity));
}

uint32_t VmOVFMachine::GetMemorySize() {
    OVF_item* item = FindTopItem(4);
    return item == nullptr ? 0 : static_cast<uint32_t>(Field(item, OVF_item::kVirtualQuantity));
}

uint32_t VmOVFMachine::SetQuantityItem(uint32_t resourceType, uint32_t value) {
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    OVF_item* item = FindTopItem(resourceType);
    bool made = false;
    uint32_t rc = 0;
    if (item == nullptr) {
        XMLEntry* added = nullptr;
        rc = items.Add(&added);
        if (rc != 0) {
            return Report(rc, __LINE__);
        }
        item = static_cast<OVF_item*>(added);
        made = true;
        rc = (*item)[OVF_item::kInstanceID].SetNumber(items.GetCount());
        if (rc == 0) {
            rc = (*item)[OVF_item::kResourceType].SetNumber(resourceType);
        }
        if (rc == 0) {
            rc = (*item)[OVF_item::kDescription].SetText(
                resourceType == 3 ? "Number of virtual CPUs" : "Memory Size");
        }
        if (rc == 0 && resourceType == 4) {
            rc = (*item)[OVF_item::kAllocationUnits].SetText("MegaBytes");
        }
    }
    NumText name("", value, resourceType == 3 ? " virtual CPU(s)" : "MB");
    if (rc == 0) {
        rc = (*item)[OVF_item::kVirtualQuantity].SetNumber(value);
    }
    if (rc == 0) {
        rc = (*item)[OVF_item::kElementName].SetText(name);
    }
    if (rc == 0) {
        rc = (*item)[OVF_item::kCaption].SetText(name);
    }
    if (rc != 0 && made) {
        items.RemoveByPtr(item);
    }
    return Report(rc, __LINE__);
}

uint32_t VmOVFMachine::SetProcessorsNumber(uint32_t count) {
    return SetQuantityItem(3, count);
}

uint32_t VmOVFMachine::SetMemorySize(uint32_t mib) {
    return SetQuantityItem(4, mib);
}

uint32_t VmOVFMachine::GetNumberOfItems(uint32_t resourceType) {
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    uint32_t n = 0;
    for (OVF_item* item : items) {
        if (Field(item, OVF_item::kResourceType) == resourceType) {
            ++n;
        }
    }
    return n;
}

uint32_t VmOVFMachine::SetItem(uint32_t deviceType, OVF_item** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (deviceType < 1 || deviceType > 11) {
        return Report(kErrInvalidArg, __LINE__);
    }
    const OvfDevice& row = a_OVFDevices[deviceType - 1];
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    XMLEntry* added = nullptr;
    uint32_t rc = items.Add(&added);
    if (rc != 0) {
        return Report(rc, __LINE__);
    }
    auto* item = static_cast<OVF_item*>(added);
    rc = (*item)[OVF_item::kInstanceID].SetNumber(items.GetCount());
    if (rc == 0) {
        rc = (*item)[OVF_item::kResourceType].SetNumber(row.resourceType);
    }
    if (rc == 0 && row.description != nullptr) {
        rc = (*item)[OVF_item::kDescription].SetText(row.description);
    }
    if (rc == 0) {
        uint32_t same = GetNumberOfItems(row.resourceType);
        uint32_t k = deviceType == 4 || deviceType == 5 ? same : same - 1;
        NumText name(row.prefix, k);
        rc = (*item)[OVF_item::kElementName].SetText(name);
        if (rc == 0) {
            rc = (*item)[OVF_item::kCaption].SetText(name);
        }
    }
    if (rc != 0) {
        items.RemoveByPtr(item);
        return Report(rc, __LINE__);
    }
    if (out != nullptr) {
        *out = item;
    }
    return 0;
}

uint32_t VmOVFMachine::SetVirtualDisk(uint32_t diskType, const char* path, uint64_t capacity,
                                      OVF_item* item) {
    if (diskType > 1 || path == nullptr) {
        return Report(kErrInvalidArg, __LINE__);
    }
    OVF_file_list& files = m_envelope.References().Files();
    OVF_disk_list& disks = m_envelope.DiskSection().Disks();
    OVF_file* file = nullptr;
    for (OVF_file* f : files) {
        if (f->Href().Compare(path)) {
            file = f;
            break;
        }
    }
    OVF_disk* disk = nullptr;
    if (file != nullptr) {
        for (OVF_disk* d : disks) {
            if (d->FileRef().Compare(file->GetID())) {
                disk = d;
                break;
            }
        }
    }
    OVF_file* newFile = nullptr;
    OVF_disk* newDisk = nullptr;
    uint32_t rc = 0;
    if (file == nullptr) {
        XMLEntry* added = nullptr;
        rc = files.Add(&added);
        if (rc == 0) {
            newFile = file = static_cast<OVF_file*>(added);
            rc = file->Id().SetText(NumText("file", files.GetCount()));
        }
        if (rc == 0) {
            rc = file->Href().SetText(path);
        }
    }
    if (rc == 0 && disk == nullptr) {
        XMLEntry* added = nullptr;
        rc = disks.Add(&added);
        if (rc == 0) {
            newDisk = disk = static_cast<OVF_disk*>(added);
            rc = disk->DiskId().SetText(NumText("vmdisk", disks.GetCount()));
        }
        if (rc == 0) {
            rc = disk->FileRef().SetText(file->GetID());
        }
        if (rc == 0) {
            rc = disk->Format().SetText(a_OVFDiskTypes[diskType]);
        }
        if (rc == 0) {
            rc = disk->Capacity().SetNumber(capacity);
        }
    }
    if (rc == 0 && item != nullptr) {
        char resource[96];
        uint32_t n = 0;
        for (const char* p = "/disk/"; *p != 0; ++p) {
            resource[n++] = *p;
        }
        for (const char* p = disk->GetID(); *p != 0 && n < sizeof(resource) - 1; ++p) {
            resource[n++] = *p;
        }
        resource[n] = 0;
        rc = (*item)[OVF_item::kHostResource].SetText(resource);
    }
    if (rc != 0) {
        if (newDisk != nullptr) {
            disks.RemoveByPtr(newDisk);
        }
        if (newFile != nullptr) {
            files.RemoveByPtr(newFile);
        }
        return Report(rc, __LINE__);
    }
    return 0;
}

uint32_t VmOVFMachine::SetVirtualNetworkConnection(uint32_t connectionType, OVF_item* item) {
    if (connectionType > 4) {
        return Report(kErrInvalidArg, __LINE__);
    }
    const char* name = a_OVFNetworks[connectionType];
    OVF_network_list& networks = m_envelope.NetworkSection().Networks();
    OVF_network* network = nullptr;
    for (OVF_network* n : networks) {
        if (n->Name().Compare(name)) {
            network = n;
            break;
        }
    }
    OVF_network* made = nullptr;
    if (network == nullptr) {
        XMLEntry* added = nullptr;
        uint32_t rc = networks.Add(&added);
        if (rc == 0) {
            made = static_cast<OVF_network*>(added);
            rc = made->Name().SetText(name);
            if (rc == 0) {
                rc = made->Description().SetText("Logical network used by this appliance.");
            }
            if (rc != 0) {
                networks.RemoveByPtr(made);
            }
        }
        if (rc != 0) {
            return Report(rc, __LINE__);
        }
    }
    if (item == nullptr) {
        return 0;
    }
    char caption[64];
    uint32_t n = 0;
    for (const char* p = "Ethernet adapter on '"; *p != 0; ++p) {
        caption[n++] = *p;
    }
    for (const char* p = name; *p != 0; ++p) {
        caption[n++] = *p;
    }
    caption[n++] = '\'';
    caption[n] = 0;
    uint32_t rc = (*item)[OVF_item::kConnection].SetText(name);
    if (rc == 0) {
        rc = (*item)[OVF_item::kElementName].SetText(caption);
    }
    if (rc == 0) {
        rc = (*item)[OVF_item::kCaption].SetText(caption);
    }
    if (rc == 0) {
        rc = (*item)[OVF_item::kAutomaticAllocation].SetText("true");
    }
    if (rc != 0 && made != nullptr) {
        networks.RemoveByPtr(made);
    }
    return rc;
}

uint32_t VmOVFMachine::CountChildren(OVF_item* parent) {
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    uint64_t id = Field(parent, OVF_item::kInstanceID);
    uint32_t n = 0;
    for (OVF_item* item : items) {
        if (HasParent(item) && Field(item, OVF_item::kParent) == id) {
            ++n;
        }
    }
    return n;
}

uint32_t VmOVFMachine::CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* out) {
    if (out == nullptr) {
        return Report(kErrInvalidArg, __LINE__);
    }
    ClearId(out);
    if (info == nullptr) {
        return Report(kErrInvalidArg, __LINE__);
    }
    OVF_item* parentItem = nullptr;
    uint32_t n = 0;
    if (parent != nullptr) {
        parentItem = FindItem(IdText(parent));
        if (parentItem == nullptr) {
            return Report(kErrInvalidArg, __LINE__);
        }
        n = CountChildren(parentItem);
    }
    OVF_item* item = nullptr;
    uint32_t rc = SetItem(info->type, &item);
    if (rc != 0) {
        return rc;
    }
    uint32_t type = info->type;
    if (parentItem != nullptr) {
        rc = (*item)[OVF_item::kParent].SetText(parentItem->GetID());
        if (rc == 0) {
            rc = (*item)[OVF_item::kAddressOnParent].SetNumber(n);
        }
    } else if (type >= 1 && type <= 3) {
        rc = (*item)[OVF_item::kAddress].SetNumber(n);
    }
    if (rc == 0 && type == 7) {
        rc = SetVirtualNetworkConnection(info->connectionType, item);
    }
    if (rc == 0 && ((type >= 1 && type <= 3) || type == 7) && info->subType < 14 &&
        a_OVFSubtypes[info->subType] != nullptr) {
        rc = (*item)[OVF_item::kResourceSubType].SetText(a_OVFSubtypes[info->subType]);
    }
    if (rc == 0 && type == 4) {
        rc = SetVirtualDisk(info->diskType, info->path, info->capacity, item);
    }
    if (rc != 0) {
        m_envelope.VirtualSystem().VirtualHardware().Items().RemoveByPtr(item);
        return Report(rc, __LINE__);
    }
    PutId(out, item->GetID());
    return 0;
}

OVF_item* VmOVFMachine::GetNextItem(OVF_item* parent, XMLListCell** cursor) {
    if (cursor == nullptr) {
        return nullptr;
    }
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    uint64_t id = parent != nullptr ? Field(parent, OVF_item::kInstanceID) : 0;
    while (*cursor != nullptr) {
        auto* item = static_cast<OVF_item*>(items.GetNextItem(cursor));
        if (item == nullptr) {
            continue;
        }
        if (parent == nullptr ? !HasParent(item)
                              : HasParent(item) && Field(item, OVF_item::kParent) == id) {
            return item;
        }
    }
    return nullptr;
}

uint32_t VmOVFMachine::GetNumberOfDevicesInternal(InternalID* parent) {
    OVF_item* parentItem = nullptr;
    if (parent != nullptr) {
        parentItem = FindItem(IdText(parent));
        if (parentItem == nullptr) {
            return 0;
        }
        return CountChildren(parentItem);
    }
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    uint32_t n = 0;
    for (OVF_item* item : items) {
        if (!HasParent(item)) {
            ++n;
        }
    }
    return n;
}

void VmOVFMachine::GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) {
    if (out == nullptr) {
        return;
    }
    ClearId(out);
    OVF_item* parentItem = nullptr;
    if (parent != nullptr) {
        parentItem = FindItem(IdText(parent));
        if (parentItem == nullptr) {
            return;
        }
    }
    uint64_t id = parentItem != nullptr ? Field(parentItem, OVF_item::kInstanceID) : 0;
    OVF_item_list& items = m_envelope.VirtualSystem().VirtualHardware().Items();
    uint32_t seen = 0;
    for (OVF_item* item : items) {
        bool counted = parentItem == nullptr
                           ? !HasParent(item)
                           : HasParent(item) && Field(item, OVF_item::kParent) == id;
        if (counted && seen++ == index) {
            PutId(out, item->GetID());
            return;
        }
    }
}

bool VmOVFMachine::CompareInternalId(InternalID* a, InternalID* b) {
    return a != nullptr && b != nullptr && Strcmp(IdText(a), IdText(b)) == 0;
}

uint32_t VmOVFMachine::BuildConfigPath(const char* folder, char* buffer) {
    static constexpr char kExt[] = ".ovf";
    uint32_t n = BuildDefaultFileName(folder, buffer);
    if (buffer != nullptr) {
        for (uint32_t i = 0; i < sizeof(kExt); ++i) {
            buffer[n + i] = kExt[i];
        }
    }
    return n + sizeof(kExt) - 1;
}

uint32_t VmOVFMachine::AddToXML(VmXMLDoc* doc) {
    const char* root = m_envelope.GetVersion() == 1 ? "ovf:Envelope" : "Envelope";
    return Report(m_envelope.Export(root, 0, doc, nullptr, nullptr), __LINE__);
}

VMConfigBase* NewVmOVFMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files) {
    return VmNew<VmOVFMachine>(memory, log, memory, files);
}

}  // namespace VM
