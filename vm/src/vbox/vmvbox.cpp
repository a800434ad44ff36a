#include "vm/src/vbox/vmvbox.h"

#include <atomic>

namespace VM {

namespace {

constexpr const char kFile[] = "vm/src/vbox/vmvbox";
constexpr const char kZeroUuid[] = "{00000000-0000-0000-0000-000000000000}";

std::atomic<uint32_t> s_deviceCounter{0};

char* IdText(InternalID* id) {
    return reinterpret_cast<char*>(id);
}
const char* IdText(const InternalID* id) {
    return reinterpret_cast<const char*>(id);
}

// Copies a text of fewer than 64 bytes into an identifier.
void PutId(InternalID* id, const char* text) {
    char* out = IdText(id);
    uint32_t n = Strlen(text);
    if (n >= 64) {
        return;
    }
    for (uint32_t i = 0; i <= n; ++i) {
        out[i] = text[i];
    }
}

void ClearId(InternalID* id) {
    char* out = IdText(id);
    for (int i = 0; i < 64; ++i) {
        out[i] = 0;
    }
}

// A zero parent identifier means "none".
bool HasId(const InternalID* id) {
    return id != nullptr && IdText(id)[0] != 0;
}

}  // namespace

const VBoxOs a_VBox_Oses[23] = {
    {VMOS(0), "Other"},          {VMOS(1), "Windows2000"},     {VMOS(2), "Windows2000"},
    {VMOS(3), "WindowsXP"},      {VMOS(4), "WindowsXP_64"},    {VMOS(5), "Windows2003"},
    {VMOS(6), "Windows2003_64"}, {VMOS(7), "WindowsVista"},    {VMOS(8), "WindowsVista_64"},
    {VMOS(9), "Windows2008"},    {VMOS(10), "Windows2008_64"}, {VMOS(11), "Windows7"},
    {VMOS(12), "Windows7_64"},   {VMOS(13), "Windows2008_64"}, {VMOS(14), "Windows8"},
    {VMOS(15), "Windows8_64"},   {VMOS(16), "Windows2012_64"}, {VMOS(17), "Windows81"},
    {VMOS(18), "Windows81_64"},  {VMOS(19), "Windows2012_64"}, {VMOS(20), "Windows81"},
    {VMOS(21), "Windows81_64"},  {VMOS(22), "Windows2016_64"},
};

const VBoxSubType a_VBox_SubTypes[8] = {
    {DeviceSubType(0), "PIIX3"},    {DeviceSubType(1), "PIIX4"},
    {DeviceSubType(2), "ICH6"},     {DeviceSubType(3), "BusLogic"},
    {DeviceSubType(4), "LsiLogic"}, {DeviceSubType(5), "LsiLogicSas"},
    {DeviceSubType(7), "AHCI"},     {DeviceSubType(8), "I82078"},
};

bool OS2VBOX(VMOS os, const char** text) {
    if (text == nullptr || static_cast<uint32_t>(os) > 22) {
        return false;
    }
    *text = a_VBox_Oses[static_cast<uint32_t>(os)].text;
    return true;
}

bool VBOX2OS(const char* text, VMOS* os) {
    if (text == nullptr || os == nullptr) {
        return false;
    }
    for (const VBoxOs& row : a_VBox_Oses) {
        if (Strcmp(row.text, text) == 0) {
            *os = row.os;
            return true;
        }
    }
    return false;
}

bool DeviceSubType2VBOX(DeviceSubType subType, const char** text) {
    if (text == nullptr) {
        return false;
    }
    for (const VBoxSubType& row : a_VBox_SubTypes) {
        if (row.subType == subType) {
            *text = row.text;
            return true;
        }
    }
    return false;
}

bool VBOX2DeviceSubType(const char* text, DeviceSubType* subType) {
    if (text == nullptr || subType == nullptr) {
        return false;
    }
    for (const VBoxSubType& row : a_VBox_SubTypes) {
        if (Strcmp(row.text, text) == 0) {
            *subType = row.subType;
            return true;
        }
    }
    return false;
}

bool VBOXStorageController2InternalID(VBOX_StorageController* controller, InternalID* id) {
    if (controller == nullptr || controller->GetID() == nullptr) {
        return false;
    }
    if (id != nullptr) {
        PutId(id, controller->GetID());
    }
    return true;
}

bool VBOXInternalID2VBOXStorageController(VBOX_StorageController_list* controllers,
                                          const InternalID* id,
                                          VBOX_StorageController** controller) {
    if (controllers == nullptr || id == nullptr || controller == nullptr) {
        return false;
    }
    *controller = controllers->ById(IdText(id));
    return *controller != nullptr;
}

bool VBOXInternalID2XmlEntry(VBOX_VirtualBox* root, const InternalID* id, XMLEntry** entry,
                             EntryType* type) {
    if (type != nullptr) {
        *type = kEntryNone;
    }
    if (root == nullptr || id == nullptr || entry == nullptr) {
        return false;
    }
    *entry = nullptr;
    VBOX_StorageController_list& controllers = root->Machine().StorageControllers().List();
    if (VBOX_StorageController* c = controllers.ById(IdText(id))) {
        *entry = c;
        if (type != nullptr) {
            *type = kEntryStorageController;
        }
        return true;
    }
    for (VBOX_StorageController* c : controllers) {
        if (VBOX_AttachedDevice* d = c->Devices().ById(IdText(id))) {
            *entry = d;
            if (type != nullptr) {
                *type = kEntryAttachedDevice;
            }
            return true;
        }
    }
    return false;
}

uint32_t VBoxNextDeviceNumber() {
    return s_deviceCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

VmVBoxMachine::VmVBoxMachine(api::ILog* log, api::IMemoryManager* mm, api::IFileIo* files)
    : VmXMLConfig(log, mm, files), m_root(log, mm) {}

VmVBoxMachine::~VmVBoxMachine() = default;

uint32_t VmVBoxMachine::Report(uint32_t code, unsigned line) {
    if (m_log != nullptr) {
        m_log->Error(static_cast<int32_t>(code), kFile, line);
    }
    return code;
}

uint32_t VmVBoxMachine::SetName(const char* name) {
    return Report(m_root.Machine().Name().SetText(name), __LINE__);
}

const char* VmVBoxMachine::GetName() {
    return m_root.Machine().Name().GetText();
}

uint32_t VmVBoxMachine::SetProcessorsNumber(uint32_t count) {
    return Report(m_root.Machine().Hardware().CPU().Count().SetNumber(count), __LINE__);
}

uint32_t VmVBoxMachine::GetProcessorsNumber() {
    return static_cast<uint32_t>(m_root.Machine().Hardware().CPU().Count().GetNumber());
}

uint32_t VmVBoxMachine::SetMemorySize(uint32_t mib) {
    return Report(m_root.Machine().Hardware().Memory().RAMSize().SetNumber(mib), __LINE__);
}

uint32_t VmVBoxMachine::GetMemorySize() {
    return static_cast<uint32_t>(m_root.Machine().Hardware().Memory().RAMSize().GetNumber());
}

uint32_t VmVBoxMachine::SetOS(VMOS os) {
    m_os = os;
    const char* text = nullptr;
    OS2VBOX(os, &text);
    return Report(m_root.Machine().OSType().SetText(text), __LINE__);
}

VMOS VmVBoxMachine::GetOS() {
    return VMOS(m_os);
}

uint32_t VmVBoxMachine::SetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    VBOX_BIOS& bios = m_root.Machine().Hardware().BIOS();
    uint32_t word = info->words[0];
    uint32_t rc = bios.ACPI().Enabled().SetText((word & 1) != 0 ? "true" : "false");
    if (rc == 0) {
        rc = bios.IOAPIC().Enabled().SetText((word & 2) != 0 ? "true" : "false");
    }
    return rc == 0 ? 0 : Report(rc, __LINE__);
}

void VmVBoxMachine::GetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return;
    }
    VBOX_BIOS& bios = m_root.Machine().Hardware().BIOS();
    if (bios.ACPI().Enabled().Compare("true")) {
        info->words[0] |= 1;
    }
    if (bios.IOAPIC().Enabled().Compare("true")) {
        info->words[0] |= 2;
    }
}

uint32_t VmVBoxMachine::InternalCreate() {
    VBOX_Machine& machine = m_root.Machine();
    VBOX_Hardware& hw = machine.Hardware();
    uint32_t rc = SetName("");
    if (rc == 0) {
        rc = SetMemorySize(32);
    }
    if (rc == 0) {
        rc = SetOS(VMOS(0));
    }
    if (rc == 0) {
        _GUID uuid;
        GenerateUuid(&uuid);
        char text[39];
        text[Uuid2Str(&uuid, text)] = 0;
        rc = machine.Uuid().SetText(text);
    }
    if (rc == 0) {
        rc = SetProcessorsNumber(1);
    }
    VBOX_Display& display = hw.Display();
    if (rc == 0) {
        rc = display.Accelerate2DVideo().SetText("false");
    }
    if (rc == 0) {
        rc = display.Accelerate3D().SetText("false");
    }
    if (rc == 0) {
        rc = display.MonitorCount().SetNumber(1);
    }
    if (rc == 0) {
        rc = display.VRAMSize().SetNumber(28);
    }
    static constexpr const char* kBoot[] = {"Floppy", "DVD", "HardDisk", "Network"};
    for (uint32_t i = 0; rc == 0 && i < 4; ++i) {
        XMLEntry* added = nullptr;
        uint32_t add = hw.Boot().List().Add(&added);
        if (add != 0) {
            // Only the last member is one the machine cannot boot without.
            if (i == 3) {
                rc = add;
            }
            continue;
        }
        auto* order = static_cast<VBOX_Order*>(added);
        rc = order->Position().SetNumber(i + 1);
        if (rc == 0) {
            rc = order->Device().SetText(kBoot[i]);
        }
    }
    // The fixed values of the file.
    if (rc == 0) {
        rc = m_root.Xmlns().SetText("http://www.virtualbox.org/");
    }
    if (rc == 0) {
        rc = m_root.Version().SetText("1.11-windows");
    }
    if (rc == 0) {
        rc = hw.Version().SetText("2");
    }
    if (rc == 0) {
        rc = hw.CPU().Hotplug().SetText("false");
    }
    if (rc == 0) {
        rc = hw.Memory().PageFusion().SetText("false");
    }
    if (rc == 0) {
        rc = hw.RemoteDisplay().Enabled().SetText("false");
    }
    return rc == 0 ? 0 : Report(rc, __LINE__);
}

uint32_t VmVBoxMachine::AddToXML(VmXMLDoc* doc) {
    uint32_t rc = m_root.Export("VirtualBox", 0, doc, nullptr, nullptr);
    return rc == 0 ? 0 : Report(rc, __LINE__);
}

uint32_t VmVBoxMachine::BuildConfigPath(const char* folder, char* buffer) {
    static constexpr char kExt[] = ".vbox";
    uint32_t n = BuildDefaultFileName(folder, buffer);
    if (buffer != nullptr) {
        for (uint32_t i = 0; i < sizeof(kExt); ++i) {
            buffer[n + i] = kExt[i];
        }
    }
    // Like every other writer, the count leaves out the NUL.
    return n + sizeof(kExt) - 1;
}

bool VmVBoxMachine::CompareInternalId(InternalID* a, InternalID* b) {
    return a != nullptr && b != nullptr && Strcmp(IdText(a), IdText(b)) == 0;
}

uint32_t VmVBoxMachine::GetNumberOfDevicesInternal(InternalID* parent) {
    if (!HasId(parent)) {
        return 0;
    }
    VBOX_StorageController* c = m_root.Machine().StorageControllers().List().ById(IdText(parent));
    return c == nullptr ? 0 : c->Devices().GetCount();
}

void VmVBoxMachine::GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) {
    if (out == nullptr) {
        return;
    }
    ClearId(out);
    if (!HasId(parent)) {
        return;
    }
    VBOX_StorageController* c = m_root.Machine().StorageControllers().List().ById(IdText(parent));
    VBOX_AttachedDevice* d = c == nullptr ? nullptr : c->Devices().At(index);
    if (d != nullptr && d->GetID() != nullptr) {
        PutId(out, d->GetID());
    }
}

uint32_t VmVBoxMachine::CreateDeviceInternal(InternalID* parent, DeviceInfo* info,
                                             InternalID* out) {
    if (info == nullptr || out == nullptr) {
        return Report(kErrInvalidArg, __LINE__);
    }
    char id[16];
    id[Num2Str(VBoxNextDeviceNumber(), id, sizeof(id) - 1, 0, 10, false)] = 0;
    ClearId(out);

    uint32_t rc = 0;
    bool hasParent = HasId(parent);
    switch (info->type) {
        case 1:
        case 2:
        case 3:
            rc = CreateController(*info, id);
            break;
        case 4:
            rc = CreateHardDisk(hasParent ? parent : nullptr, *info, id);
            break;
        case 5:
            rc = CreateDrive(hasParent ? parent : nullptr, *info, id, false);
            break;
        case 6:
            rc = hasParent ? CreateDrive(parent, *info, id, true) : CreateController(*info, id);
            break;
        case 7:
            rc = CreateAdapter(*info);
            break;
        case 10:
            rc = m_root.Machine().Hardware().USBController().Enabled().SetText("true");
            break;
        case 11:
            rc = m_root.Machine().Hardware().AudioAdapter().Enabled().SetText("true");
            break;
        default:
            rc = kErrDeviceNotSupported;
            break;
    }
    if (rc == 0) {
        PutId(out, id);
    }
    return Report(rc, __LINE__);
}

uint32_t VmVBoxMachine::CreateController(const DeviceInfo& info, const char* id) {
    bool* present = nullptr;
    const char* name = nullptr;
    uint32_t ports = 0;
    switch (info.type) {
        case 1:
            present = &m_hasIde, name = "IDE controller", ports = 2;
            break;
        case 2:
            if (info.subType == 5) {
                present = &m_hasSas, name = "SAS controller", ports = 8;
            } else {
                present = &m_hasScsi, name = "SCSI controller", ports = 16;
            }
            break;
        case 3:
            present = &m_hasSata, name = "SATA controller", ports = 1;
            break;
        default:
            present = &m_hasFloppy, name = "Floppy controller", ports = 1;
            break;
    }
    if (*present) {
        return Report(kErrDeviceLimit, __LINE__);
    }
    VBOX_StorageController_list& list = m_root.Machine().StorageControllers().List();
    XMLEntry* added = nullptr;
    uint32_t rc = list.Add(&added);
    if (rc != 0) {
        return Report(rc, __LINE__);
    }
    auto* c = static_cast<VBOX_StorageController*>(added);
    c->SetSubType(info.subType);
    rc = c->SetID(id);
    const char* type = nullptr;
    if (rc == 0 && DeviceSubType2VBOX(DeviceSubType(info.subType), &type)) {
        rc = c->Type().SetText(type);
    }
    if (rc == 0) {
        rc = c->Name().SetText(name);
    }
    if (rc == 0) {
        rc = c->PortCount().SetNumber(ports);
    }
    if (rc != 0) {
        list.RemoveByPtr(c);
        return Report(rc, __LINE__);
    }
    *present = true;
    return 0;
}

uint32_t VmVBoxMachine::FindParent(InternalID* parent, VBOX_StorageController** controller) {
    *controller = nullptr;
    VBOX_StorageController_list& list = m_root.Machine().StorageControllers().List();
    if (list.GetCount() == 0) {
        return 0;
    }
    if (parent == nullptr || !VBOXInternalID2VBOXStorageController(&list, parent, controller)) {
        return Report(kErrInvalidArg, __LINE__);
    }
    return 0;
}

uint32_t VmVBoxMachine::Attach(VBOX_StorageController* c, const char* id, const char* type,
                               uint32_t port, uint32_t device, const char* imageUuid) {
    VBOX_AttachedDevice_list& devices = c->Devices();
    if (c->GetSubType() == 7) {
        uint32_t rc = c->PortCount().SetNumber(devices.GetCount() + 1);
        if (rc != 0) {
            return Report(rc, __LINE__);
        }
    }
    XMLEntry* added = nullptr;
    uint32_t rc = devices.Add(&added);
    if (rc != 0) {
        return Report(rc, __LINE__);
    }
    auto* d = static_cast<VBOX_AttachedDevice*>(added);
    rc = d->Port().SetNumber(port);
    if (rc == 0) {
        rc = d->Device().SetNumber(device);
    }
    if (rc == 0 && imageUuid != nullptr) {
        XMLEntry* image = nullptr;
        rc = d->Images().Add(&image);
        if (rc == 0) {
            rc = static_cast<VBOX_Image*>(image)->Uuid().SetText(imageUuid);
        }
    }
    if (rc == 0) {
        rc = d->Type().SetText(type);
    }
    if (rc == 0) {
        rc = d->SetID(id);
    }
    if (rc != 0) {
        devices.RemoveByPtr(d);
        return Report(rc, __LINE__);
    }
    return 0;
}

uint32_t VmVBoxMachine::CreateHardDisk(InternalID* parent, const DeviceInfo& info, const char* id) {
    const char* format = nullptr;
    switch (info.diskType) {
        case 0:
        case 1:
            format = "VMDK";
            break;
        case 3:
            format = "VDI";
            break;
        default:
            return Report(kErrInvalidArg, __LINE__);
    }
    char uuid[39];
    uuid[Uuid2Str(&info.diskId, uuid)] = 0;

    VBOX_HardDisk_List& disks = m_root.Machine().MediaRegistry().HardDisks().List();
    XMLEntry* added = nullptr;
    uint32_t rc = disks.Add(&added);
    if (rc != 0) {
        return Report(rc, __LINE__);
    }
    auto* disk = static_cast<VBOX_HardDisk*>(added);
    rc = disk->Uuid().SetText(uuid);
    if (rc == 0) {
        rc = disk->Location().SetText(info.path);
    }
    if (rc == 0) {
        rc = disk->Format().SetText(format);
    }
    if (rc == 0) {
        rc = disk->Type().SetText("Normal");
    }
    if (rc == 0) {
        rc = disk->SetID(id);
    }
    if (rc != 0) {
        disks.RemoveByPtr(disk);
        return Report(rc, __LINE__);
    }

    VBOX_StorageController* c = nullptr;
    rc = FindParent(parent, &c);
    if (rc != 0 || c == nullptr) {
        return rc;
    }
    uint32_t n = c->Devices().GetCount();
    uint32_t port = 0;
    uint32_t device = 0;
    uint32_t limit = 0;  // 0: no limit
    switch (c->GetSubType()) {
        case 0:
        case 1:
        case 2:
            port = n / 2, device = n % 2, limit = 4;
            break;
        case 3:
        case 4:
            port = n, limit = 16;
            break;
        case 5:
            port = n, limit = 8;
            break;
        case 7:
            port = n, limit = 30;
            break;
        default:
            break;
    }
    if (limit != 0 && n >= limit) {
        return Report(kErrDeviceLimit, __LINE__);
    }
    return Attach(c, id, "HardDisk", port, device, uuid);
}

uint32_t VmVBoxMachine::CreateDrive(InternalID* parent, const DeviceInfo& info, const char* id,
                                    bool floppy) {
    VBOX_MediaRegistry& media = m_root.Machine().MediaRegistry();
    if (info.path != nullptr) {
        VBOX_DVDImages_Image_list& images =
            floppy ? media.FloppyImages().List() : media.DVDImages().List();
        XMLEntry* added = nullptr;
        uint32_t rc = images.Add(&added);
        if (rc != 0) {
            return Report(rc, __LINE__);
        }
        auto* image = static_cast<VBOX_DVDImages_Image*>(added);
        rc = image->Uuid().SetText(kZeroUuid);
        if (rc == 0) {
            rc = image->Location().SetText(info.path);
        }
        if (rc == 0) {
            rc = image->SetID(id);
        }
        if (rc != 0) {
            images.RemoveByPtr(image);
            return Report(rc, __LINE__);
        }
    }
    VBOX_StorageController* c = nullptr;
    uint32_t rc = FindParent(parent, &c);
    if (rc != 0 || c == nullptr) {
        return rc;
    }
    uint32_t n = c->Devices().GetCount();
    const char* imageUuid = info.path != nullptr ? kZeroUuid : nullptr;
    if (floppy) {
        return Attach(c, id, "Floppy", 0, n, imageUuid);
    }
    uint32_t port = 0;
    uint32_t device = 0;
    uint32_t limit = 0;
    switch (c->GetSubType()) {
        case 0:
        case 1:
        case 2:
            port = n / 2, device = n % 2, limit = 4;
            break;
        case 7:
            port = n, limit = 30;
            break;
        default:
            break;
    }
    if (limit != 0 && n >= limit) {
        return Report(kErrDeviceLimit, __LINE__);
    }
    return Attach(c, id, "DVD", port, device, imageUuid);
}

uint32_t VmVBoxMachine::CreateAdapter(const DeviceInfo& info) {
    VBOX_Adapter_list& adapters = m_root.Machine().Hardware().Network().List();
    uint32_t slot = adapters.GetCount();
    XMLEntry* added = nullptr;
    uint32_t rc = adapters.Add(&added);
    if (rc != 0) {
        return Report(rc, __LINE__);
    }
    auto* a = static_cast<VBOX_Adapter*>(added);
    // Only a missing member fails the adapter; its texts are best effort.
    a->Slot().SetNumber(slot);
    a->Speed().SetNumber(0);
    uint32_t c = info.connectionType;
    a->Enabled().SetText(c == 0 ? "false" : "true");
    a->Cable().SetText("true");
    if (c == 3) {
        XMLEntry* nat = nullptr;
        rc = a->NAT().Add(&nat);
        if (rc != 0) {
            return Report(rc, __LINE__);
        }
        static_cast<VBOX_NAT*>(nat)->SetDefaults();
        return 0;
    }
    if (c == 2) {
        XMLEntry* host = nullptr;
        if (a->HostOnlyInterface().Add(&host) == 0) {
            static_cast<VBOX_HostOnlyInterface*>(host)->Name().SetText(
                "Host Only Interface Network Connection");
        }
    } else if (c == 4) {
        XMLEntry* internal = nullptr;
        if (a->InternalNetwork().Add(&internal) == 0) {
            static_cast<VBOX_InternalNetwork*>(internal)->Name().SetText(
                "Internal Network Connection");
        }
    }
    XMLEntry* modes = nullptr;
    rc = a->DisabledModes().Add(&modes);
    if (rc != 0) {
        return Report(rc, __LINE__);
    }
    static_cast<VBOX_DisabledModes*>(modes)->NAT().SetDefaults();
    return 0;
}

VMConfigBase* NewVmVBoxMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files) {
    return VmNew<VmVBoxMachine>(memory, log, memory, files);
}

}  // namespace VM
