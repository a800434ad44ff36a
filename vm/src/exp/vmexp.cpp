/*
 * Builds a Hyper-V export from a machine model and answers queries about that model. The model is
 * two element trees, one saved as config.xml and one as the .exp document, and the setters and
 * getters work directly on their values. InternalCreate fills in a fresh machine;
 * CreateDeviceInternal then attaches drives to IDE controllers through Parent references, which
 * DeviceAt follows back when devices are listed. The machine identifier is embedded in many of
 * these strings, so a change to it has to pass through UpdateId. PrepareStorage makes the folders
 * and writes config.xml, while AddToXML supplies the .exp content.
 */
#include "vm/src/exp/vmexp.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace VM {

namespace {

constexpr const char* kSource = "vm/src/exp/vmexp";
constexpr const char* default_machine_name = "Virtual Machine";

constexpr const char* kMicrosoft = "Microsoft:";
// Sixteen bytes make 32 hex digits, and four dashes bring that to 36. With the 10 characters of
// "Microsoft:" this gives the 46 below. Buffer sizes and offsets depend on both numbers, so they
// must match what MachinePrefix writes.
constexpr uint32_t kIdLength = 36;
// "Microsoft:" and the identifier.
constexpr uint32_t kPrefixLength = 46;
// Ends with the opening quote, so the parent's identifier starts right after it. The closing quote
// is added by SetParentID and checked by RefersTo.
constexpr const char kParentPrefix[] = "Msvm_ResourceAllocationSettingData.InstanceID=\"";
constexpr uint32_t kParentPrefixLength = sizeof(kParentPrefix) - 1;
constexpr const char* kIdeControllerName = "IDE Controller";

// Kinds are compared for equality with the rows of g_Resources. Although the values are separate
// bits, a combination of them matches no row.
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kMouse = 2;
constexpr uint32_t kDisplay = 4;
constexpr uint32_t kIdeController = 8;
constexpr uint32_t kHardDrive = 16;
constexpr uint32_t kDiskImage = 32;
constexpr uint32_t kDvdDrive = 64;

// The type reported when there is no device to report, so that a caller can tell a failed lookup
// from a real device.
constexpr uint32_t kNoDevice = 0xFFFF;

struct Resource {
    uint32_t kind;
    const char* allocationUnits;
    // An entry is recognized by comparing the start of its ElementName with this text, so no
    // caption may be the beginning of another one. "Hard Drive" and "Hard Disk Image" are distinct
    // under that rule.
    const char* caption;  // also the ElementName
    const char* description;
    // Follows the machine prefix in the InstanceID. The controller, both drives and the disk image
    // share one value, so numbers and a suffix have to tell their identifiers apart.
    const char* classId;
    uint32_t limit;
    const char* resourceSubType;
    uint32_t resourceType;
};

// The fixed part of each resource entry. AddResource copies a row into the new entry's properties,
// and the captions also serve to recognize entries later.
const Resource g_Resources[] = {
    {kKeyboard, "Keyboards", "Keyboard", "Settings for the Microsoft Virtual Keyboard.",
     "655BC5C5-A784-46B7-81BC-E26328F7EB0E", 1, "Microsoft Virtual Keyboard", 13},
    {kMouse, "Mice", "Mouse", "Settings for the Microsoft Synthetic Mouse.",
     "58F75A6D-D949-4320-99E1-A2A2576D581C", 1, "Microsoft Synthetic Mouse", 13},
    {kDisplay, "Controllers", "Display Controller",
     "Settings for the Microsoft Emulated Display Controller.",
     "7D80D3DB-61EE-4879-8879-5609F1100AD0", 1, "Microsoft S3 Display Controller", 20},
    {kIdeController, "Controllers", "IDE Controller",
     "Settings for the Microsoft Virtual IDE Controller.", "83F8638B-8DCA-4152-9EDA-2CA8B33039B4",
     2, "Microsoft Emulated IDE Controller", 5},
    {kHardDrive, "Hard Drives", "Hard Drive", "Settings for the Microsoft Virtual Hard Drive.",
     "83F8638B-8DCA-4152-9EDA-2CA8B33039B4", 1, "Microsoft Synthetic Disk Drive", 22},
    {kDiskImage, "Disks", "Hard Disk Image", "Settings for the Microsoft Hard Disk Image.",
     "83F8638B-8DCA-4152-9EDA-2CA8B33039B4", 1, "Microsoft Virtual Hard Disk", 21},
    {kDvdDrive, "DVD Drives", "DVD Drive", "Settings for the Microsoft Virtual DVD Drive.",
     "83F8638B-8DCA-4152-9EDA-2CA8B33039B4", 1, "Microsoft Synthetic DVD Drive", 16},
};

// Returns a pointer into the static table, so the result stays valid and is not freed. An unknown
// kind, including 0, gives null.
const Resource* SearchRes(uint32_t kind) {
    for (const Resource& row : g_Resources) {
        if (row.kind == kind) {
            return &row;
        }
    }
    return nullptr;
}

// The comparison is case-sensitive. A null text matches nothing, which lets callers pass GetText()
// of an unset property straight in.
bool StartsWith(const char* text, const char* head) {
    if (text == nullptr) {
        return false;
    }
    size_t n = std::strlen(head);
    return std::strncmp(text, head, n) == 0;
}

// The kind of an entry, told by its ElementName; a numbered IDE controller
// still matches its row.
uint32_t GetResourceType(EXP_Msvm_ResourceAllocationSettingData_CIM* entry) {
    if (entry == nullptr) {
        return 0;
    }
    const char* name = entry->Props().ElementName.GetText();
    // The first row whose caption starts the name wins: "IDE Controller 1" gives kIdeController.
    // No match gives 0, which is not the kind of any row.
    for (const Resource& row : g_Resources) {
        if (StartsWith(name, row.caption)) {
            return row.kind;
        }
    }
    return 0;
}

// Keyboard, mouse and display are not reported as devices. Neither is a disk image, since it
// belongs to its hard drive; counting it would report every disk twice.
bool IsDevice(uint32_t kind) {
    return kind == kIdeController || kind == kHardDrive || kind == kDvdDrive;
}

uint32_t DeviceTypeOf(uint32_t kind) {
    switch (kind) {
        case kIdeController:
            return kDevIDEController;
        case kHardDrive:
            return kDevHardDisk;
        case kDvdDrive:
            return kDevCDROM;
        default:
            return kNoDevice;
    }
}

// Empty text counts as no parent as well, because SetParentID stores "" when the parent has no
// InstanceID.
bool HasParent(EXP_Msvm_ResourceAllocationSettingData_CIM* entry) {
    const char* parent = entry->Props().Parent.GetText();
    return parent != nullptr && parent[0] != '\0';
}

// Word 0 holds the device type and word 1 its number. For a controller the number selects it
// through Controller(), so every function that fills an id has to use this layout.
void SetId(InternalID* id, uint32_t type, uint32_t index) {
    id->SetWord(0, type);
    id->SetWord(1, index);
}

// Appends the decimal text of `value`; returns the new end.
char* PutNumber(char* at, uint64_t value) {
    // A 64-bit value has at most 20 decimal digits, so 24 bytes are enough. The digits are copied
    // without a terminator, which the caller must add after the last piece.
    char digits[24];
    uint32_t n = Num2Str(value, digits, sizeof(digits), 1, 10, true);
    std::memcpy(at, digits, n);
    return at + n;
}

// Copies without the terminator and returns the new end, so calls can be chained. The caller must
// provide the room and finally write the '\0'.
char* PutText(char* at, const char* text) {
    size_t n = std::strlen(text);
    std::memcpy(at, text, n);
    return at + n;
}

}  // namespace

VmExpVMachine::VmExpVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files)
    : VmXMLConfig(log, memory, files),
      m_configuration(log, memory),
      m_declarations(log, memory),
      m_machineId{} {}

VmExpVMachine::~VmExpVMachine() = default;

uint32_t VmExpVMachine::GetType() {
    return 16;
}

// WriteConfigXml passes this, the standalone setting and the tab size to both of its ProcessDoc
// calls. The values must not change in between, or the measured size would no longer fit the
// written text.
XMLEncode VmExpVMachine::GetXMLEncode() {
    return kEncodeUTF16;
}

XMLStandalone VmExpVMachine::GetXMLStandalone() {
    return kStandaloneYes;
}

uint32_t VmExpVMachine::GetXMLTabSize() {
    return 2;
}

Result VmExpVMachine::SetName(const char* name) {
    // Only a null name is replaced by the default; an empty name is stored as given.
    const char* text = name != nullptr ? name : default_machine_name;
    EXP_Declgroup& group = m_declarations.group;
    Result rc = group.globalSettings.Props().ElementName.SetText(text);
    if (rc == 0) {
        rc = group.systemSettings.Props().ElementName.SetText(text);
    }
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

const char* VmExpVMachine::GetName() {
    return m_declarations.group.globalSettings.Props().ElementName.GetText();
}

Result VmExpVMachine::SetProcessorsNumber(uint32_t count) {
    if (count == 0) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    EXP_Msvm_ProcessorSettingData& cpu = m_declarations.group.processor.Props();
    // The count is expressed as that many sockets with one processor each, so 4 becomes 1 per
    // socket and 4 sockets, and GetProcessorsNumber multiplies it back to 4.
    Result rc = cpu.ProcessorsPerSocket.SetNumber(1);
    if (rc == 0) {
        rc = cpu.SocketCount.SetNumber(count);
    }
    if (rc == 0) {
        rc = cpu.VirtualQuantity.SetNumber(count);
    }
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

uint32_t VmExpVMachine::GetProcessorsNumber() {
    EXP_Msvm_ProcessorSettingData& cpu = m_declarations.group.processor.Props();
    return static_cast<uint32_t>(cpu.ProcessorsPerSocket.GetNumber() * cpu.SocketCount.GetNumber());
}

// The amount goes into limit, quantity and reservation alike. Zero is refused before any of them
// is touched.
Result VmExpVMachine::SetMemorySize(uint32_t megabytes) {
    if (megabytes == 0) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    EXP_Msvm_MemorySettingData& ram = m_declarations.group.memory.Props();
    Result rc = ram.Limit.SetNumber(megabytes);
    if (rc == 0) {
        rc = ram.VirtualQuantity.SetNumber(megabytes);
    }
    if (rc == 0) {
        rc = ram.Reservation.SetNumber(megabytes);
    }
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

uint32_t VmExpVMachine::GetMemorySize() {
    EXP_Msvm_MemorySettingData& ram = m_declarations.group.memory.Props();
    auto quantity = static_cast<uint32_t>(ram.VirtualQuantity.GetNumber());
    auto limit = static_cast<uint32_t>(ram.Limit.GetNumber());
    auto reservation = static_cast<uint32_t>(ram.Reservation.GetNumber());
    // Differing values are logged but are no error. With quantity 1024 and limit 2048 the warning
    // is written and 1024 is returned.
    if ((limit != quantity || reservation != quantity) && m_log != nullptr) {
        m_log->Trace(8, 4,
                     "vm: Warning in VmExpVMachine::GetMemorySize: RAM params virtualQuantity(%u), "
                     "limit(%u) and reservation(%u) are not equal",
                     quantity, limit, reservation);
    }
    return quantity;
}

// Accepts any system and stores nothing, so GetOS answers kOsOther whatever was set before.
Result VmExpVMachine::SetOS(VMOS) {
    return 0;
}

VMOS VmExpVMachine::GetOS() {
    return kOsOther;
}

// Null means that the caller has no identifier to impose: the current one stays and the call
// succeeds.
Result VmExpVMachine::SetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    std::memcpy(m_machineId, info, sizeof(m_machineId));
    // The file is named after the identifier: every InstanceID must name
    // the same machine.
    return UpdateId();
}

void VmExpVMachine::GetFormatInfo(VMFormatInfo* info) {
    if (info != nullptr) {
        std::memcpy(info, m_machineId, sizeof(m_machineId));
    }
}

// Bytes are printed in stored order, with no swapping of the leading groups, and dashes go before
// bytes 4, 6, 8 and 10. The bytes 00 to 0F give 00010203-0405-0607-0809-0A0B0C0D0E0F. The buffer
// needs 37 bytes with the terminator.
void VmExpVMachine::MachineIdText(char* out) const {
    static const char kHex[] = "0123456789ABCDEF";
    char* at = out;
    for (uint32_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *at++ = '-';
        }
        *at++ = kHex[m_machineId[i] >> 4];
        *at++ = kHex[m_machineId[i] & 15];
    }
    *at = '\0';
}

// Writes 46 characters and, through MachineIdText, the terminator, so the buffer needs at least 47
// bytes. Callers append their tail at kPrefixLength, over that terminator.
void VmExpVMachine::MachinePrefix(char* out) const {
    char* at = PutText(out, kMicrosoft);
    MachineIdText(at);
}

// Defaults come first and the specific values after them, so that the defaults cannot overwrite
// the processor count, the memory size or the identifiers.
Result VmExpVMachine::InternalCreate() {
    Result rc = m_configuration.SnapShotDataRoot.SetText("");
    if (rc == 0) {
        rc = m_configuration.ExternalDataRoot.SetText("");
    }
    if (rc == 0) {
        rc = m_configuration.VmStateCopied.SetText("true");
    }
    EXP_Declgroup& group = m_declarations.group;
    if (rc == 0) {
        rc = group.exportSettings.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.globalSettings.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.systemSettings.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.memory.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.processor.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.ethernetPort.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.switchPort.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.virtualSwitch.Props().SetDefaults();
    }
    if (rc == 0) {
        rc = group.vlanEndpoint.Props().SetDefaults();
    }
    if (rc != 0) {
        return VM_FAIL(m_log, rc);
    }
    rc = SetProcessorsNumber(1);
    if (rc == 0) {
        rc = SetMemorySize(128);
    }
    // These three entries belong to every fresh machine. IDE controllers are not among them and
    // are added through CreateDeviceInternal.
    for (uint32_t kind : {kKeyboard, kMouse, kDisplay}) {
        if (rc == 0) {
            rc = AddResource(kind, nullptr);
        }
    }
    if (rc != 0) {
        return VM_FAIL(m_log, rc);
    }
    // AddResource has already put an identifier into the new entries. Clearing it and running
    // UpdateId last makes those entries and the fixed objects all carry the same one.
    std::memset(m_machineId, 0, sizeof(m_machineId));
    rc = UpdateId();
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

Result VmExpVMachine::AddResource(uint32_t kind,
                                  EXP_Msvm_ResourceAllocationSettingData_CIM** entry) {
    if (entry != nullptr) {
        *entry = nullptr;
    }
    const Resource* row = SearchRes(kind);
    if (row == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    EXP_Msvm_ResourceAllocationSettingData_CIM_list& list = m_declarations.group.resources;
    // A new controller's number is the count of controllers already present, taken before the
    // entry is added: the first becomes "IDE Controller 0", the next "IDE Controller 1". The
    // number therefore equals its position among controllers, which Controller() relies on.
    uint32_t number = 0;
    if (kind == kIdeController) {
        for (uint32_t i = 0; i < list.GetCount(); ++i) {
            auto* e = static_cast<EXP_Msvm_ResourceAllocationSettingData_CIM*>(list.GetByNumber(i));
            if (StartsWith(e->Props().ElementName.GetText(), kIdeControllerName)) {
                ++number;
            }
        }
    }
    XMLEntry* added = nullptr;
    Result rc = list.Add(&added);
    if (rc != 0) {
        return VM_FAIL(m_log, rc);
    }
    auto* item = static_cast<EXP_Msvm_ResourceAllocationSettingData_CIM*>(added);
    EXP_Msvm_ResourceAllocationSettingData& p = item->Props();

    // Caption and ElementName of a controller carry its number.
    char caption[64];
    char* end = PutText(caption, row->caption);
    if (kind == kIdeController) {
        *end++ = ' ';
        end = PutNumber(end, number);
    }
    *end = '\0';

    // The longest result is a controller's: 46 for the prefix, 1 and 36 for the class, 1 and up to
    // 10 digits, which is 94 characters and a terminator.
    char id[128];
    std::memset(id, 0, sizeof(id));
    MachinePrefix(id);
    end = id + kPrefixLength;
    *end++ = '\\';
    end = PutText(end, row->classId);
    if (kind == kIdeController) {
        *end++ = '\\';
        end = PutNumber(end, number);
    } else if (kind == kKeyboard) {
        end = PutText(end, "\\Keyboard");
    }

    // Address is a string property that holds the number as text; CreateDeviceInternal reads it
    // back with GetNumber to build the device id.
    if (kind == kIdeController) {
        rc = p.Address.SetNumber(number);
    }
    if (rc == 0) {
        rc = p.AllocationUnits.SetText(row->allocationUnits);
    }
    if (rc == 0) {
        rc = p.AutomaticAllocation.SetText("TRUE");
    }
    if (rc == 0) {
        rc = p.AutomaticDeallocation.SetText("TRUE");
    }
    if (rc == 0) {
        rc = p.Caption.SetText(caption);
    }
    if (rc == 0) {
        rc = p.ConsumerVisibility.SetNumber(3);
    }
    if (rc == 0) {
        rc = p.Description.SetText(row->description);
    }
    if (rc == 0) {
        rc = p.ElementName.SetText(caption);
    }
    if (rc == 0) {
        rc = p.Limit.SetNumber(row->limit);
    }
    if (rc == 0) {
        rc = p.Reservation.SetNumber(1);
    }
    if (rc == 0) {
        rc = p.ResourceSubType.SetText(row->resourceSubType);
    }
    if (rc == 0) {
        rc = p.ResourceType.SetNumber(row->resourceType);
    }
    if (rc == 0) {
        rc = p.VirtualQuantity.SetNumber(1);
    }
    if (rc == 0) {
        rc = p.Weight.SetNumber(0);
    }
    if (rc == 0 && kind == kDisplay) {
        rc = p.Address.SetText("5353,00000000,00");
    }
    if (rc == 0) {
        // Provisional for drives and disk images: without a number, two of them would share this
        // text. CreateDeviceInternal replaces it through CreateDeviceInstanceID.
        rc = p.InstanceID.SetText(id);
    }
    // A half-filled entry must not stay in the list, where it could be exported or counted. The
    // caller's pointer was cleared at the start and is still null here.
    if (rc != 0) {
        list.RemoveByPtr(item);
        return VM_FAIL(m_log, rc);
    }
    if (entry != nullptr) {
        *entry = item;
    }
    return 0;
}

// Gives the entry the form prefix\class\a\b plus the suffix. For controller 0 and location 1, a
// drive's identifier ends in \0\1\D and its image's in \0\1\L, so the suffix alone separates the
// two.
Result VmExpVMachine::CreateDeviceInstanceID(EXP_Msvm_ResourceAllocationSettingData_CIM* entry,
                                             uint32_t kind, uint32_t a, uint32_t b,
                                             const char* suffix) {
    if (entry == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    // The kind chooses the class part of the text and need not be the entry's own: drives and
    // images are both given kIdeController.
    const Resource* row = SearchRes(kind);
    if (row == nullptr) {
        return VM_FAIL(m_log, kErrDeviceNotSupported);
    }
    size_t suffixLength = suffix != nullptr ? std::strlen(suffix) : 0;
    // Prefix, two separators, the class and two 32-bit numbers with theirs.
    size_t size = kPrefixLength + 1 + std::strlen(row->classId) + 2 * (1 + 10) + suffixLength + 1;
    auto* text = static_cast<char*>(m_memory->Malloc(size, uint32_t{0}));
    if (text == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    MachinePrefix(text);
    char* end = text + kPrefixLength;
    *end++ = '\\';
    end = PutText(end, row->classId);
    *end++ = '\\';
    end = PutNumber(end, a);
    *end++ = '\\';
    end = PutNumber(end, b);
    if (suffixLength != 0) {
        std::memcpy(end, suffix, suffixLength);
        end += suffixLength;
    }
    *end = '\0';
    Result rc = entry->Props().InstanceID.SetText(text);
    m_memory->Free(text);
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

// The child gets the parent's InstanceID as it is now, so the parent must already have its final
// one. Each backslash is doubled inside the quotes: an identifier ending in \0 appears as \\0
// followed by the closing quote.
Result VmExpVMachine::SetParentID(EXP_Msvm_ResourceAllocationSettingData_CIM* parent,
                                  EXP_Msvm_ResourceAllocationSettingData_CIM* child) {
    if (parent == nullptr || child == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    const char* id = parent->Props().InstanceID.GetText();
    if (id == nullptr) {
        Result rc = child->Props().Parent.SetText("");
        return rc == kOk ? kOk : VM_FAIL(m_log, rc);
    }
    // Sized for the worst case, in which every character is a backslash and doubles. The last 2
    // bytes are for the closing quote and the terminator.
    size_t length = std::strlen(id);
    auto* text =
        static_cast<char*>(m_memory->Malloc(kParentPrefixLength + 2 * length + 2, uint32_t{0}));
    if (text == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    char* end = PutText(text, kParentPrefix);
    for (const char* c = id; *c != '\0'; ++c) {
        if (*c == '\\') {
            *end++ = '\\';
        }
        *end++ = *c;
    }
    *end++ = '"';
    *end = '\0';
    Result rc = child->Props().Parent.SetText(text);
    m_memory->Free(text);
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

namespace {

// Puts the machine prefix over the 46 bytes at `at` of a copy of `text`.
Result Reprefix(api::IMemoryManager* memory, XMLBaseEntry& entry, size_t at, const char* prefix) {
    // The caller must make sure that the text is not null and has 46 bytes from `at` on. Old and
    // new prefix have equal length, so the rest of the text keeps its place and nothing needs to
    // move.
    const char* text = entry.GetText();
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(memory->Malloc(length + 1, uint32_t{0}));
    if (copy == nullptr) {
        return kErrNoMemory;
    }
    std::memcpy(copy, text, length + 1);
    std::memcpy(copy + at, prefix, kPrefixLength);
    Result rc = entry.SetText(copy);
    memory->Free(copy);
    return rc;
}

}  // namespace

// Rewrites the fixed objects completely, since their tails are known here, but replaces only the
// prefix in the resource list, where the tails hold class, controller and location. References in
// Parent change in the same pass; otherwise RefersTo would stop matching and drives would vanish
// from their controllers.
Result VmExpVMachine::UpdateId() {
    char text[128];
    std::memset(text, 0, sizeof(text));
    MachinePrefix(text);
    char id[kIdLength + 1];
    MachineIdText(id);

    EXP_Declgroup& group = m_declarations.group;
    Result rc = group.exportSettings.Props().InstanceID.SetText(text);
    if (rc == 0) {
        rc = group.systemSettings.Props().InstanceID.SetText(text);
    }
    if (rc == 0) {
        rc = group.globalSettings.Props().SystemName.SetText(id);
    }
    if (rc == 0) {
        rc = group.systemSettings.Props().SystemName.SetText(id);
    }
    if (rc == 0) {
        // Each tail is copied over the previous one at offset 46, so the prefix is built once. The
        // longest tail has 39 characters and stays well inside the 128 bytes.
        std::strcpy(text + kPrefixLength, "\\Global");
        rc = group.globalSettings.Props().InstanceID.SetText(text);
    }
    if (rc == 0) {
        std::strcpy(text + kPrefixLength, "\\B780D47E-FEFB-4C25-916A-062CA2E125A3");
        rc = group.ethernetPort.Props().InstanceID.SetText(text);
    }
    if (rc == 0) {
        std::strcpy(text + kPrefixLength, "\\b637f346-6a0e-4dec-af52-bd70cb80a21d\\0");
        rc = group.processor.Props().InstanceID.SetText(text);
    }
    if (rc == 0) {
        std::strcpy(text + kPrefixLength, "\\4764334d-e001-4176-82ee-5594ec9b530e");
        rc = group.memory.Props().InstanceID.SetText(text);
    }
    if (rc != 0) {
        return VM_FAIL(m_log, rc);
    }
    text[kPrefixLength] = '\0';

    EXP_Msvm_ResourceAllocationSettingData_CIM_list& list = group.resources;
    for (uint32_t i = 0; i < list.GetCount(); ++i) {
        auto* e = static_cast<EXP_Msvm_ResourceAllocationSettingData_CIM*>(list.GetByNumber(i));
        EXP_Msvm_ResourceAllocationSettingData& p = e->Props();
        const char* iid = p.InstanceID.GetText();
        // Requires the prefix, a separator and at least one more character. Texts of another shape
        // are left as they are.
        if (iid != nullptr && std::strlen(iid) >= kPrefixLength + 2 &&
            StartsWith(iid, kMicrosoft)) {
            rc = Reprefix(m_memory, p.InstanceID, 0, text);
            if (rc != 0) {
                return VM_FAIL(m_log, rc);
            }
        }
        // A reference holds at least the parent's machine prefix; entries
        // made before the identifier was set name the old one.
        const char* parent = p.Parent.GetText();
        const char* at = parent != nullptr ? std::strstr(parent, kParentPrefix) : nullptr;
        if (at != nullptr) {
            const char* old = at + kParentPrefixLength;
            // The prefix contains no backslash, so the doubling done by SetParentID has not
            // stretched it, and the same 46 bytes can be replaced as in an InstanceID.
            if (std::strlen(old) >= kPrefixLength && StartsWith(old, kMicrosoft)) {
                rc = Reprefix(m_memory, p.Parent, static_cast<size_t>(old - parent), text);
                if (rc != 0) {
                    return VM_FAIL(m_log, rc);
                }
            }
        }
    }
    return 0;
}

// Finds the entry number n, counted from 0, among the entries of one kind in list order. With
// keyboard, mouse, display and two controllers in the list, controller 1 is the fifth entry. On
// failure *entry is null.
bool VmExpVMachine::SearchResource(uint32_t kind, uint32_t n,
                                   EXP_Msvm_ResourceAllocationSettingData_CIM** entry) {
    if (entry != nullptr) {
        *entry = nullptr;
    }
    const Resource* row = SearchRes(kind);
    if (row == nullptr || entry == nullptr) {
        return false;
    }
    EXP_Msvm_ResourceAllocationSettingData_CIM_list& list = m_declarations.group.resources;
    for (uint32_t i = 0; i < list.GetCount(); ++i) {
        auto* e = static_cast<EXP_Msvm_ResourceAllocationSettingData_CIM*>(list.GetByNumber(i));
        if (StartsWith(e->Props().ElementName.GetText(), row->caption)) {
            if (n == 0) {
                *entry = e;
                return true;
            }
            --n;
        }
    }
    return false;
}

// Takes the position among controllers, which is the same as the number in Address because
// AddResource hands out numbers in list order.
EXP_Msvm_ResourceAllocationSettingData_CIM* VmExpVMachine::Controller(uint32_t number) {
    EXP_Msvm_ResourceAllocationSettingData_CIM* entry = nullptr;
    return SearchResource(kIdeController, number, &entry) ? entry : nullptr;
}

// Compares the reference with the parent's identifier while undoing the doubled backslashes, so no
// buffer is needed. A missing text on either side means no relation.
bool VmExpVMachine::RefersTo(EXP_Msvm_ResourceAllocationSettingData_CIM* child,
                             EXP_Msvm_ResourceAllocationSettingData_CIM* parent) {
    const char* ref = child->Props().Parent.GetText();
    const char* id = parent->Props().InstanceID.GetText();
    if (ref == nullptr || id == nullptr) {
        return false;
    }
    const char* at = std::strstr(ref, kParentPrefix);
    if (at == nullptr) {
        return false;
    }
    at += kParentPrefixLength;
    // The walk cannot pass the end of the reference: its terminator equals neither a backslash nor
    // any character of the identifier, so the comparison fails there first.
    for (const char* c = id; *c != '\0'; ++c) {
        if (*c == '\\') {
            if (*at++ != '\\') {
                return false;
            }
        }
        if (*at++ != *c) {
            return false;
        }
    }
    // The closing quote must follow at once. Without this check, a parent ending in \1 would also
    // match a reference to one ending in \10.
    return *at == '"';
}

// With a controller it walks that controller's drives, with null the devices that have no parent.
// The index counts matches in list order from 0, and null marks the end, which callers use to
// count.
EXP_Msvm_ResourceAllocationSettingData_CIM* VmExpVMachine::DeviceAt(
    EXP_Msvm_ResourceAllocationSettingData_CIM* controller, uint32_t index) {
    EXP_Msvm_ResourceAllocationSettingData_CIM_list& list = m_declarations.group.resources;
    for (uint32_t i = 0; i < list.GetCount(); ++i) {
        auto* e = static_cast<EXP_Msvm_ResourceAllocationSettingData_CIM*>(list.GetByNumber(i));
        if (!IsDevice(GetResourceType(e))) {
            continue;
        }
        bool match = controller == nullptr ? !HasParent(e) : RefersTo(e, controller);
        if (match) {
            if (index == 0) {
                return e;
            }
            --index;
        }
    }
    return nullptr;
}

// A null parent asks for the top level. Only IDE controllers have children, so another parent
// type, or a controller number that does not exist, gives 0 and no error.
uint32_t VmExpVMachine::GetNumberOfDevicesInternal(InternalID* parent) {
    EXP_Msvm_ResourceAllocationSettingData_CIM* controller = nullptr;
    if (parent != nullptr) {
        if (parent->Word(0) != kDevIDEController) {
            return 0;
        }
        controller = Controller(parent->Word(1));
        if (controller == nullptr) {
            return 0;
        }
    }
    uint32_t count = 0;
    while (DeviceAt(controller, count) != nullptr) {
        ++count;
    }
    // The adapter is not in the resource list and is added at the end. Two controllers and an
    // adapter make 3, with the adapter at index 2.
    if (parent == nullptr && m_declarations.group.hasNetworkAdapter) {
        ++count;
    }
    return count;
}

void VmExpVMachine::GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* id) {
    if (id == nullptr) {
        return;
    }
    // Written first, so each early return and an index past the end leave a recognizable "no
    // device" in the id.
    SetId(id, kNoDevice, 0);
    EXP_Msvm_ResourceAllocationSettingData_CIM* controller = nullptr;
    if (parent != nullptr) {
        if (parent->Word(0) != kDevIDEController) {
            return;
        }
        controller = Controller(parent->Word(1));
        if (controller == nullptr) {
            return;
        }
    }
    EXP_Msvm_ResourceAllocationSettingData_CIM* e = DeviceAt(controller, index);
    if (e != nullptr) {
        const char* address = e->Props().Address.GetText();
        // The number is the controller's number or the drive's location, reduced to its low 16
        // bits. An entry without an Address reports 0.
        uint32_t number =
            address != nullptr ? static_cast<uint32_t>(e->Props().Address.GetNumber()) & 0xFFFF : 0;
        SetId(id, DeviceTypeOf(GetResourceType(e)), number);
        return;
    }
    if (parent == nullptr && m_declarations.group.hasNetworkAdapter) {
        uint32_t top = 0;
        // Counts the top-level resources again, because the adapter's index is the one right after
        // them. This has to agree with GetNumberOfDevicesInternal.
        while (DeviceAt(nullptr, top) != nullptr) {
            ++top;
        }
        if (index == top) {
            SetId(id, kDevNetwork, 0);
        }
    }
}

// Ids are equal when both type and number match. A null on either side compares as unequal, even
// when both are null.
bool VmExpVMachine::CompareInternalId(InternalID* a, InternalID* b) {
    return a != nullptr && b != nullptr && a->Word(0) == b->Word(0) && a->Word(1) == b->Word(1);
}

// Without a parent it creates a network adapter or an IDE controller; with one it creates a drive
// on that controller. A hard disk needs three things, an entry in config.xml, a drive and an image
// below the drive, and either all of them remain or none.
Result VmExpVMachine::CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* id) {
    if (info == nullptr || id == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    EXP_Declgroup& group = m_declarations.group;
    if (parent == nullptr) {
        if (info->type == kDevNetwork) {
            if (group.hasNetworkAdapter) {
                return VM_FAIL(m_log, kErrDeviceLimit);
            }
            if (info->connectionType > 1) {
                return VM_FAIL(m_log, kErrInvalidArg);
            }
            Result rc = group.ethernetPort.Props().Connection.SetText(nullptr);
            if (rc != 0) {
                return VM_FAIL(m_log, rc);
            }
            // Raised after the last step that can fail, so an error leaves the machine without an
            // adapter.
            group.hasNetworkAdapter = true;
            SetId(id, kDevNetwork, 0);
            return 0;
        }
        if (info->type == kDevIDEController) {
            EXP_Msvm_ResourceAllocationSettingData_CIM* controller = nullptr;
            Result rc = AddResource(kIdeController, &controller);
            if (rc != 0) {
                return VM_FAIL(m_log, rc);
            }
            SetId(id, kDevIDEController,
                  static_cast<uint32_t>(controller->Props().Address.GetNumber()));
            return 0;
        }
        return VM_FAIL(m_log, kErrDeviceNotSupported);
    }

    if (parent->Word(0) != kDevIDEController) {
        return VM_FAIL(m_log, kErrBadParent);
    }
    EXP_Msvm_ResourceAllocationSettingData_CIM* controller = Controller(parent->Word(1));
    if (controller == nullptr) {
        return VM_FAIL(m_log, kErrDeviceNotSupported);
    }
    if (info->type != kDevCDROM && info->type != kDevHardDisk) {
        return VM_FAIL(m_log, kErrDeviceNotSupported);
    }
    // A disk needs an image file name: the importer finds it by that name.
    const char* imageName = nullptr;
    if (info->type == kDevHardDisk) {
        if (info->path != nullptr) {
            ParsePath(info->path, &imageName, nullptr);
        }
        if (imageName == nullptr || imageName[0] == '\0') {
            return VM_FAIL(m_log, kErrInvalidArg);
        }
    }
    // The first index without a drive is the number of drives already attached, so the first drive
    // gets location 0 and the next 1. Adding at the end of the list keeps location and index
    // equal.
    uint32_t location = 0;
    while (DeviceAt(controller, location) != nullptr) {
        ++location;
    }
    auto ctrlNumber = static_cast<uint32_t>(controller->Props().Address.GetNumber());

    EXP_Msvm_ResourceAllocationSettingData_CIM* drive = nullptr;
    EXP_Msvm_ResourceAllocationSettingData_CIM* image = nullptr;
    XMLEntry* vhd = nullptr;
    char* connection = nullptr;
    Result rc = 0;
    if (info->type == kDevCDROM) {
        rc = AddResource(kDvdDrive, &drive);
    } else {
        // One string serves both documents: it becomes the source in config.xml and the Connection
        // of the image entry.
        connection = AppendString(m_memory, imageName, ".\\", "");
        if (connection == nullptr) {
            rc = kErrNoMemory;
        }
        if (rc == 0) {
            rc = m_configuration.vhd.Add(&vhd);
        }
        if (rc == 0) {
            auto* disk = static_cast<VMC_vhd*>(vhd);
            rc = disk->source.SetText(connection);
            if (rc == 0) {
                rc = disk->target.SetText("");
            }
        }
        if (rc == 0) {
            rc = AddResource(kHardDrive, &drive);
        }
    }
    if (rc == 0) {
        // Has to come before the image is given its parent, because the image's reference quotes
        // this identifier.
        rc = CreateDeviceInstanceID(drive, kIdeController, ctrlNumber, location, "\\D");
    }
    if (rc == 0) {
        rc = drive->Props().Address.SetNumber(location);
    }
    if (rc == 0) {
        // Until this call the new drive has no Parent and would count as a top-level device.
        rc = SetParentID(controller, drive);
    }
    if (rc == 0 && info->type == kDevHardDisk) {
        rc = AddResource(kDiskImage, &image);
        if (rc == 0) {
            rc = SetParentID(drive, image);
        }
        // Controller and location, so images on two controllers differ.
        if (rc == 0) {
            rc = CreateDeviceInstanceID(image, kIdeController, ctrlNumber, location, "\\L");
        }
        if (rc == 0) {
            rc = image->Props().Connection.SetText(connection);
        }
    }
    FreeString(m_memory, connection);
    if (rc != 0) {
        // Undoes the steps in reverse order. Each pointer is still null if its entry was never
        // added, so this works for a failure at any point.
        if (image != nullptr) {
            group.resources.RemoveByPtr(image);
        }
        if (drive != nullptr) {
            group.resources.RemoveByPtr(drive);
        }
        if (vhd != nullptr) {
            m_configuration.vhd.RemoveByPtr(vhd);
        }
        return VM_FAIL(m_log, rc);
    }
    // Type and location match what GetDeviceInternal later derives from ElementName and Address,
    // so a new id equals the listed one.
    SetId(id, info->type, location);
    return 0;
}

// Returns the length without the terminator and writes only when a buffer is given, so a caller
// can measure first. The result has 17 + 36 + 4 = 57 characters and needs 58 bytes. It depends on
// the current identifier, so SetFormatInfo changes the file name.
uint32_t VmExpVMachine::BuildConfigPath(const char*, char* buffer) {
    constexpr const char kFolder[] = "Virtual Machines/";
    constexpr const char kExtension[] = ".exp";
    constexpr uint32_t kLength = sizeof(kFolder) - 1 + kIdLength + sizeof(kExtension) - 1;
    if (buffer != nullptr) {
        char* end = PutText(buffer, kFolder);
        MachineIdText(end);
        end += kIdLength;
        std::memcpy(end, kExtension, sizeof(kExtension));
    }
    return kLength;
}

// Follows the same convention: a null buffer yields the length alone. A normalized folder of 10
// characters gives 21, and the buffer needs one byte more for the terminator.
uint32_t VmExpVMachine::GetRootFilePath(const char* folder, char* buffer) {
    constexpr const char kName[] = "/config.xml";
    uint32_t length = NormalizePath(folder, buffer);
    if (buffer != nullptr) {
        std::memcpy(buffer + length, kName, sizeof(kName));
    }
    return length + static_cast<uint32_t>(sizeof(kName) - 1);
}

Result VmExpVMachine::AddToXML(VmXMLDoc* doc) {
    Result rc = m_declarations.Export("DECLARATIONS", 0, doc, nullptr, nullptr);
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

namespace {

// A failed query counts as a missing folder, which makes MakeFolder try to create it.
bool FolderExists(api::IFileIo* files, const char* path) {
    int exists = 0;
    return files->Exists(path, &exists) == kOk && exists != 0;
}

// The folder and the missing ones above it. Services differ: some make the
// parents and take an existing folder as made, others do neither.
Result MakeFolder(api::IFileIo* files, char* path) {
    if (FolderExists(files, path)) {
        return kOk;
    }
    // The result is checked against the file system because a service may report an error for a
    // folder that is there.
    Result rc = files->MkDir(path);
    if (rc == kOk || FolderExists(files, path)) {
        return kOk;
    }
    // The path is cut at its last slash for the recursion and restored afterwards, so it must be
    // writable. For /a/b/Snapshots with only /a present, /a/b is made first and then the whole
    // path. A path with no slash, or with only the leading one, has no parent to make and ends the
    // recursion.
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path) {
        return rc;
    }
    *slash = '\0';
    Result parent = MakeFolder(files, path);
    *slash = '/';
    // Reports the error of the folder that was asked for, not that of the parent.
    if (parent != kOk) {
        return rc;
    }
    rc = files->MkDir(path);
    return rc == kOk || FolderExists(files, path) ? kOk : rc;
}

}  // namespace

Result VmExpVMachine::PrepareStorage(const char* folder) {
    if (folder == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    size_t length = std::strlen(folder);
    // The extra 32 bytes cover the slash, the longest subfolder name of 18 characters and the
    // terminator.
    auto* path = static_cast<char*>(m_memory->Malloc(length + 32, uint32_t{0}));
    if (path == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    std::memcpy(path, folder, length);
    path[length] = '/';
    char* name = path + length + 1;
    Result rc = 0;
    // The first folder is the one BuildConfigPath names for the .exp file. Making any of them also
    // makes the export folder itself, which WriteConfigXml needs afterwards.
    for (const char* sub : {"Virtual Machines", "Virtual Hard Disks", "Snapshots"}) {
        std::strcpy(name, sub);
        rc = MakeFolder(m_files, path);
        if (rc != 0) {
            break;
        }
    }
    m_memory->Free(path);
    if (rc != 0) {
        return VM_FAIL(m_log, rc);
    }
    rc = WriteConfigXml(folder);
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

Result VmExpVMachine::WriteConfigXml(const char* folder) {
    // Written under a temporary name and renamed once complete, so that a
    // failed save leaves no partial config.xml.
    static const char kName[] = "/config.xml";
    static const char kTemp[] = ".tmp-";
    constexpr uint32_t kTempDigits = 8;
    size_t length = std::strlen(folder);
    size_t fullLength = length + sizeof(kName) - 1;
    // One allocation holds both names: the final one at the start and the temporary one at offset
    // `room`. For the folder /x the final name has 13 characters, and room is 13 + 5 + 8 + 1 = 27.
    size_t room = fullLength + sizeof(kTemp) - 1 + kTempDigits + 1;
    auto* full = static_cast<char*>(m_memory->Malloc(2 * room, uint32_t{0}));
    if (full == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    std::memcpy(full, folder, length);
    std::memcpy(full + length, kName, sizeof(kName));
    char* temp = full + room;
    std::memcpy(temp, full, fullLength);
    std::memcpy(temp + fullLength, kTemp, sizeof(kTemp) - 1);
    uint32_t salt = 0;
    // Retries when a signal interrupts the call. Another error ends the loop, and the name is
    // formed from whatever salt holds; it serves only to keep temporary names apart.
    while (getrandom(&salt, sizeof(salt), 0) != static_cast<ssize_t>(sizeof(salt)) &&
           errno == EINTR) {
    }
    // A 32-bit value needs at most 8 hex digits, which fills the space exactly; the terminator is
    // written separately on the next line.
    Num2Str(salt, temp + fullLength + sizeof(kTemp) - 1, kTempDigits, kTempDigits, 16, false);
    temp[room - 1] = '\0';

    VmXMLDoc* doc = nullptr;
    Result rc = m_xml.CreateXML(&doc);
    if (rc == kOk) {
        rc = m_configuration.Export("configuration", 0, doc, nullptr, nullptr);
    }
    uint32_t size = 0;
    if (rc == kOk) {
        // This first pass has no file and yields only the size. The file is set to that length
        // before the second pass writes the same document.
        rc = m_xml.ProcessDoc(nullptr, &size, doc, GetXMLTabSize(), GetXMLEncode(),
                              GetXMLStandalone());
    }
    api::IFile* file = nullptr;
    bool opened = false;
    if (rc == kOk) {
        rc = m_files->OpenCreate(temp, "", api::kFileCreate | api::kFileRead | api::kFileWrite,
                                 &file);
        if (rc == kOk && file == nullptr) {
            rc = kErrInvalidArg;
        }
        // Remembered apart from rc, because a later failure must still close the file and delete
        // it, while a failed open leaves nothing to clean up.
        opened = rc == kOk;
    }
    if (rc == kOk) {
        rc = file->SetSize(uint64_t{size});
    }
    if (rc == kOk) {
        rc =
            m_xml.ProcessDoc(file, &size, doc, GetXMLTabSize(), GetXMLEncode(), GetXMLStandalone());
    }
    if (opened) {
        // Closed on success and failure alike, and before the rename. A close error counts only if
        // nothing failed earlier, so the first error is the one reported.
        Result closed = file->Close();
        if (rc == kOk) {
            rc = closed;
        }
    }
    if (rc == kOk) {
        rc = m_files->Rename(temp, full);
        if (rc != kOk) {
            // A service whose rename does not replace a file.
            m_files->Delete(full);
            rc = m_files->Rename(temp, full);
        }
    }
    // Removes the temporary file if writing or both renames failed. After a successful rename that
    // name no longer exists, and this is skipped.
    if (rc != kOk && opened) {
        m_files->Delete(temp);
    }
    if (doc != nullptr) {
        doc->Release();
    }
    // Frees both names, since temp points into the same block.
    m_memory->Free(full);
    return rc == kOk ? kOk : VM_FAIL(m_log, rc);
}

// The caller sees the machine through its base class only. The log, memory and file services must
// outlive it, because saving still uses them long after construction.
VMConfigBase* NewVmExpVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files) {
    return VmNew<VmExpVMachine>(memory, log, memory, files);
}

}  // namespace VM
