#include "vm/src/hyper/vmhyper.h"

namespace VM {

namespace {

constexpr const char* kSource = "vm/src/hyper/vmhyper";
constexpr uint32_t kTraceWarning = 8;
constexpr uint32_t kTraceNotice = 2;
constexpr uint32_t kIdBytes = 64;  // what the base's scratch identifiers hold

uint32_t Report(api::ILog* log, uint32_t code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

#define HV_FAIL(code) Report(m_log, (code), __LINE__)

constexpr const char* kFolders[] = {"Virtual Machines", "Virtual Hard Disks", "Snapshots"};
constexpr char kConfigFolder[] = "Virtual Machines/";
constexpr char kConfigExtension[] = ".xml";

}  // namespace

VmHyperVMachine::VmHyperVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files)
    : VmXMLConfig(log, memory, files) {}

VmHyperVMachine::~VmHyperVMachine() {
    ReleaseHypervConfigManagementObjects(m_hypervRootDevice, m_attributes, m_serializer);
}

uint32_t VmHyperVMachine::SetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    if (m_hypervRootDevice != nullptr || m_attributes != nullptr || m_serializer != nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    uint32_t version = 0;
    m_memory->Memcpy(&version, info, sizeof(version));
    if (!InstantiateHypervConfigManagementObjects(m_log, m_memory, version, &m_hypervRootDevice,
                                                  &m_attributes, &m_serializer)) {
        return HV_FAIL(kErrInvalidArg);
    }
    if (m_hypervRootDevice == nullptr || m_attributes == nullptr || m_serializer == nullptr) {
        // All or nothing, so that a later call can try again.
        ReleaseHypervConfigManagementObjects(m_hypervRootDevice, m_attributes, m_serializer);
        m_hypervRootDevice = nullptr;
        m_attributes = nullptr;
        m_serializer = nullptr;
        return HV_FAIL(kErrInvalidArg);
    }
    return 0;
}

void VmHyperVMachine::GetFormatInfo(VMFormatInfo* info) {
    if (info == nullptr) {
        return;
    }
    m_memory->Memset(info, 0, sizeof(VMFormatInfo));
    const uint32_t version = m_attributes != nullptr ? m_attributes->GetVersion() : 0;
    m_memory->Memcpy(info, &version, sizeof(version));
}

uint32_t VmHyperVMachine::SetName(const char* name) {
    if (m_attributes == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t rc = m_attributes->SetName(name);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t VmHyperVMachine::SetProcessorsNumber(uint32_t count) {
    if (m_attributes == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    return m_attributes->SetProcessorsNumber(count);
}

uint32_t VmHyperVMachine::SetMemorySize(uint32_t megabytes) {
    if (m_attributes == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    return m_attributes->SetMemorySize(megabytes);
}

uint32_t VmHyperVMachine::SetOS(VMOS /*os*/) {
    return 0;
}

VMOS VmHyperVMachine::GetOS() {
    return kOsOther;
}

const char* VmHyperVMachine::GetName() {
    return m_attributes != nullptr ? m_attributes->GetName() : "";
}

uint32_t VmHyperVMachine::GetProcessorsNumber() {
    return m_attributes != nullptr ? m_attributes->GetProcessorsNumber() : 0;
}

uint32_t VmHyperVMachine::GetMemorySize() {
    return m_attributes != nullptr ? m_attributes->GetMemorySize() : 0;
}

uint32_t VmHyperVMachine::EnableEFI(bool efi) {
    if (m_attributes == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    // The firmware follows from the generation alone; a request for the
    // other one is only noted.
    const bool generation2 = m_attributes->GetVersion() == 3;
    if (m_log != nullptr && efi && !generation2) {
        m_log->Trace(kTraceWarning, 4,
                     "vm: User try to enable EFI for HyperV 2012 Generation 1 VM. This type of VM "
                     "supports only BIOS. Command will be ignored.\n");
    } else if (m_log != nullptr && !efi && generation2) {
        m_log->Trace(kTraceWarning, 4,
                     "vm: User try to enable BIOS for HyperV 2012 Generation 2 VM. This type of VM "
                     "supports only EFI. Command will be ignored.\n");
    }
    return 0;
}

uint32_t VmHyperVMachine::InternalCreate() {
    return 0;
}

uint32_t VmHyperVMachine::FindNode(InternalID* id, IHypervDevicesTreeNode** node) {
    return HyperVDevicesExtracter::ExtractDevice(m_memory, m_hypervRootDevice, id, node);
}

uint32_t VmHyperVMachine::CreateDeviceInternal(InternalID* parent, DeviceInfo* info,
                                               InternalID* id) {
    if (m_hypervRootDevice == nullptr || info == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    if (id != nullptr) {
        m_memory->Memset(id, 0, kIdBytes);
    }
    IHypervDevicesTreeNode* parentNode = nullptr;
    uint32_t rc = FindNode(parent, &parentNode);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    uint64_t depth = 0;
    HyperVDevicesExtracter::Depth(m_hypervRootDevice, parentNode, depth);
    // A child of a node two levels down could never be named again.
    if (depth >= HyperVDevicesExtracter::kMaxDepth) {
        return HV_FAIL(kErrDeviceNotSupported);
    }
    const char* path = info->path != nullptr ? info->path : "";
    HyperVDeviceCreateParameters params{};
    switch (info->type) {
        case 1:  // IDE controller
            params.type = HVDEV_IDE_CONTROLLER;
            break;
        case 2:  // SCSI controller
            params.type = HVDEV_SYNTHETIC_SCSI;
            break;
        case 4:  // hard disk
            params = {HVDEV_DRIVE, {kDriveVhd, path}};
            break;
        case 5:  // CD/DVD drive
            params = {HVDEV_DRIVE, {kDriveIso, path}};
            break;
        case 6:  // floppy: a controller holding one drive
            params.type = HVDEV_FLOPPY_CONTROLLER;
            break;
        case 7:  // network adapter
            params.type = HVDEV_SYNTHETIC_ETHERNET;
            break;
        default:
            return HV_FAIL(kErrDeviceNotSupported);
    }
    uint64_t slot = 0;
    IHypervDevicesTreeNode* created = nullptr;
    rc = parentNode->CreateDevice(params, &slot, &created);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    if (created == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    if (info->type == 6) {
        const HyperVDeviceCreateParameters drive{HVDEV_DRIVE, {kDriveVfd, path}};
        rc = created->CreateDevice(drive, nullptr, nullptr);
    }
    if (rc == 0 && id != nullptr) {
        rc = HyperVDevicesExtracter::ConstructDeviceId(m_memory, m_hypervRootDevice, created, id);
    }
    if (rc != 0) {
        // A refused device leaves nothing behind.
        parentNode->RemoveDevices(slot);
        if (id != nullptr) {
            m_memory->Memset(id, 0, kIdBytes);
        }
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t VmHyperVMachine::GetNumberOfDevicesInternal(InternalID* parent) {
    if (m_hypervRootDevice == nullptr) {
        if (m_log != nullptr) {
            m_log->Trace(kTraceNotice, 0,
                         "vm: VmHyperVMachine::GetNumberOfDevicesInternal called but "
                         "m_NativeHypervVmImpl.m_HypervRootDevice is empty.\n");
        }
        return 0;
    }
    IHypervDevicesTreeNode* node = nullptr;
    const uint32_t rc = FindNode(parent, &node);
    if (rc != 0) {
        HV_FAIL(rc);
        return 0;
    }
    return node->GetNumberOfConnectedDevices(0xFFFFFFFF);
}

void VmHyperVMachine::GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* id) {
    if (m_hypervRootDevice == nullptr || id == nullptr) {
        HV_FAIL(kErrInvalidArg);
        return;
    }
    m_memory->Memset(id, 0, kIdBytes);
    IHypervDevicesTreeNode* node = nullptr;
    uint32_t rc = FindNode(parent, &node);
    if (rc != 0) {
        HV_FAIL(rc);
        return;
    }
    IHypervDevicesTreeNode* child = nullptr;
    rc = node->GetDevice(index, &child);
    if (rc != 0) {
        HV_FAIL(rc);
        return;
    }
    rc = HyperVDevicesExtracter::ConstructDeviceId(m_memory, m_hypervRootDevice, child, id);
    if (rc != 0) {
        HV_FAIL(kErrInvalidArg);
    }
}

bool VmHyperVMachine::CompareInternalId(InternalID* a, InternalID* b) {
    return HyperVDevicesExtracter::Compare(m_memory, a, b);
}

uint32_t VmHyperVMachine::PrepareStorage(const char* folder) {
    if (folder == nullptr || m_serializer == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t length = Strlen(folder);
    const size_t bytes = static_cast<size_t>(length) + 32;
    auto* path = static_cast<char*>(m_memory->Malloc(bytes, uint32_t{0}));
    if (path == nullptr) {
        return HV_FAIL(kErrNoMemory);
    }
    m_memory->Memcpy(path, folder, length + 1);
    // The folder itself first (when named); a folder that exists counts as
    // made, whatever the file service says of it.
    uint32_t rc = length != 0 ? m_files->MkDir(path) : 0;
    if (rc == api::kErrExists) {
        rc = 0;
    }
    path[length] = '/';
    for (const char* name : kFolders) {
        if (rc != 0) {
            break;
        }
        const uint32_t nameLength = Strlen(name);
        m_memory->Memcpy(path + length + 1, name, nameLength + 1);
        rc = m_files->MkDir(path);
        if (rc == api::kErrExists) {
            rc = 0;
        }
    }
    m_memory->Free(path);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t VmHyperVMachine::BuildConfigPath(const char* /*folder*/, char* buffer) {
    if (m_attributes == nullptr) {
        HV_FAIL(kErrInvalidArg);
        return 0;
    }
    // Made without allocating: the caller sizes its buffer with one call and
    // fills it with another, and both must agree.
    const _GUID guid = m_attributes->GetVmGuid();
    char braced[38];
    if (Uuid2Str(&guid, braced) != sizeof(braced)) {
        HV_FAIL(kErrInvalidArg);
        return 0;
    }
    constexpr uint32_t kFolderLength = sizeof(kConfigFolder) - 1;
    constexpr uint32_t kIdLength = sizeof(braced) - 2;
    constexpr uint32_t kLength = kFolderLength + kIdLength + sizeof(kConfigExtension) - 1;
    if (buffer != nullptr) {
        m_memory->Memcpy(buffer, kConfigFolder, kFolderLength);
        m_memory->Memcpy(buffer + kFolderLength, braced + 1, kIdLength);
        m_memory->Memcpy(buffer + kFolderLength + kIdLength, kConfigExtension,
                         sizeof(kConfigExtension));
    }
    return kLength;
}

uint32_t VmHyperVMachine::AddToXML(VmXMLDoc* document) {
    if (m_serializer == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t rc = m_serializer->WriteToXml(document, m_attributes, m_hypervRootDevice);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

XMLEncode VmHyperVMachine::GetXMLEncode() {
    return kEncodeUTF16;
}

VMConfigBase* NewVmHyperVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files) {
    return VmNew<VmHyperVMachine>(memory, log, memory, files);
}

}  // namespace VM
