#include "vm/src/hyper/vmconfigimpl.h"

#include "vm/src/hyper/vmserializerimpl.h"

namespace VM {

namespace {

constexpr const char* kSource = "vm/src/hyper/vmconfigimpl";

uint32_t Report(api::ILog* log, uint32_t code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

#define HV_FAIL(code) Report(m_log, (code), __LINE__)

void PutWord(InternalID* id, uint32_t index, uint64_t value) {
    auto* bytes = reinterpret_cast<uint8_t*>(id);
    for (uint32_t i = 0; i < 8; ++i) {
        bytes[index * 8 + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t GetWord(const InternalID* id, uint32_t index) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(id);
    uint64_t value = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        value |= static_cast<uint64_t>(bytes[index * 8 + i]) << (8 * i);
    }
    return value;
}

HypervGuidSource g_guidSource = nullptr;
void* g_guidContext = nullptr;

}  // namespace

void SetHypervGuidSource(HypervGuidSource source, void* context) {
    g_guidSource = source;
    g_guidContext = context;
}

void NewHypervGuid(_GUID& guid) {
    if (g_guidSource != nullptr) {
        g_guidSource(g_guidContext, guid);
    } else {
        GenerateUuid(&guid);
    }
}

uint32_t Release(api::IMemoryManager* memory, DriveParams& params) {
    if (memory == nullptr) {
        return kErrInvalidArg;
    }
    memory->Free(const_cast<char*>(params.path));
    params.path = nullptr;
    return 0;
}

uint32_t DeepCopy(api::IMemoryManager* memory, DriveParams& target, DriveType type,
                  const char* path) {
    if (memory == nullptr) {
        return kErrInvalidArg;
    }
    memory->Free(const_cast<char*>(target.path));
    target.path = nullptr;
    target.type = type;
    if (path == nullptr) {
        return 0;
    }
    const size_t length = Strlen(path) + 1;
    auto* copy = static_cast<char*>(memory->Malloc(length, uint32_t{0}));
    if (copy == nullptr) {
        return kErrNoMemory;
    }
    memory->Memcpy(copy, path, length);
    target.path = copy;
    return 0;
}

uint32_t DeepCopy(api::IMemoryManager* memory, DriveParams& target, const DriveParams& source) {
    if (&target == &source) {
        return 0;
    }
    return DeepCopy(memory, target, source.type, source.path);
}

AbstractHypervDeviceInt::AbstractHypervDeviceInt(const HyperVDeviceCreateParameters& params,
                                                 api::ILog* log, api::IMemoryManager* memory)
    : IHypervDeviceInt(log, memory), m_type(params.type), m_drive{params.drive.type, nullptr} {
    if (m_type == HVDEV_DRIVE) {
        const uint32_t rc = DeepCopy(m_memory, m_drive, params.drive);
        if (rc != 0) {
            HV_FAIL(rc);
        }
    } else {
        // Not owned and never read for other types.
        m_drive = params.drive;
    }
}

AbstractHypervDeviceInt::~AbstractHypervDeviceInt() {
    if (m_type == HVDEV_DRIVE) {
        const uint32_t rc = Release(m_memory, m_drive);
        if (rc != 0) {
            HV_FAIL(rc);
        }
    }
}

void AbstractHypervDeviceInt::GetFormatInfo(HyperVDeviceFormatInfo& info) {
    info.type = m_type;
    info.drive = m_drive;
}

AbstractSetOfDevices::AbstractSetOfDevices(api::ILog* log, api::IMemoryManager* memory,
                                           IHypervDevicesTreeNode* parent, IHypervDeviceInt* device,
                                           uint64_t slots)
    : IHypervDevicesTreeNode(log, memory), m_slots(slots), m_parent(parent), m_device(device) {}

AbstractSetOfDevices::~AbstractSetOfDevices() {
    while (m_children != nullptr) {
        Child* child = m_children;
        m_children = child->next;
        --m_count;
        IHypervDevicesTreeNode* node = child->node;
        m_memory->Free(child);
        ReleaseDevice(node);
    }
    VmDelete(m_memory, m_device);
}

uint32_t AbstractSetOfDevices::GetNumberOfConnectedDevices(uint32_t mask) {
    uint32_t count = 0;
    for (Child* c = m_children; c != nullptr; c = c->next) {
        IHypervDeviceInt* device = c->node->GetDeviceManipulationInterface();
        const uint32_t type = device != nullptr ? static_cast<uint32_t>(device->GetType()) : 0u;
        if ((type & mask) == type) {
            ++count;
        }
    }
    return count;
}

uint32_t AbstractSetOfDevices::CreateDevice(const HyperVDeviceCreateParameters& params,
                                            uint64_t* slot, IHypervDevicesTreeNode** node) {
    if (slot != nullptr) {
        *slot = 0;
    }
    if (node != nullptr) {
        *node = nullptr;
    }
    if (m_count >= m_slots) {
        return HV_FAIL(kErrInvalidArg);
    }
    IHypervDevicesTreeNode* created = InstantiateDevice(params);
    if (created == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    uint64_t chosen = 0;
    if (!AppendDeviceToList(created, &chosen)) {
        ReleaseDevice(created);
        return HV_FAIL(kErrInvalidArg);
    }
    if (slot != nullptr) {
        *slot = chosen;
    }
    if (node != nullptr) {
        *node = created;
    }
    return 0;
}

uint32_t AbstractSetOfDevices::GetDevice(uint64_t slot, IHypervDevicesTreeNode** node) {
    Child* child = LookupDeviceInInternalList(slot);
    if (node != nullptr) {
        *node = child != nullptr ? child->node : nullptr;
    }
    if (child == nullptr) {
        return HV_FAIL(kErrNoSuchDevice);
    }
    return 0;
}

uint32_t AbstractSetOfDevices::GetChildSlotIdByPtr(IHypervDevicesTreeNode* child, uint64_t& slot) {
    for (Child* c = m_children; c != nullptr; c = c->next) {
        if (c->node == child && child != nullptr) {
            slot = c->slot;
            return 0;
        }
    }
    return HV_FAIL(kErrNoSuchDevice);
}

uint32_t AbstractSetOfDevices::RemoveDevices(uint64_t slot) {
    for (Child** link = &m_children; *link != nullptr; link = &(*link)->next) {
        if ((*link)->slot == slot) {
            Child* child = *link;
            *link = child->next;
            --m_count;
            IHypervDevicesTreeNode* node = child->node;
            m_memory->Free(child);
            ReleaseDevice(node);
            return 0;
        }
    }
    return HV_FAIL(kErrNoSuchDevice);
}

IHypervDevicesTreeNode* AbstractSetOfDevices::InstantiateDevice(
    const HyperVDeviceCreateParameters& params) {
    auto* device = VmNew<AbstractHypervDeviceInt>(m_memory, params, m_log, m_memory);
    if (device == nullptr) {
        return nullptr;
    }
    // A drive whose path could not be copied would lose its path silently.
    if (params.type == HVDEV_DRIVE && params.drive.path != nullptr) {
        HyperVDeviceFormatInfo info{};
        device->GetFormatInfo(info);
        if (info.drive.path == nullptr) {
            VmDelete(m_memory, device);
            return nullptr;
        }
    }
    auto* node =
        VmNew<AbstractSetOfDevices>(m_memory, m_log, m_memory, this, device, kHypervSlotsPerNode);
    if (node == nullptr) {
        VmDelete(m_memory, device);
        return nullptr;
    }
    return node;
}

void AbstractSetOfDevices::ReleaseDevice(IHypervDevicesTreeNode* node) {
    VmDelete(m_memory, node);
}

AbstractSetOfDevices::Child* AbstractSetOfDevices::LookupDeviceInInternalList(uint64_t slot) {
    for (Child* c = m_children; c != nullptr; c = c->next) {
        if (c->slot == slot) {
            return c;
        }
    }
    return nullptr;
}

uint64_t AbstractSetOfDevices::GetMinimalUnusedSlotId() {
    uint64_t candidate = 0;
    for (Child* c = m_children; c != nullptr && c->slot == candidate; c = c->next) {
        ++candidate;
    }
    return candidate < m_slots ? candidate : 0;
}

bool AbstractSetOfDevices::AppendDeviceToList(IHypervDevicesTreeNode* node, uint64_t* slot) {
    if (node == nullptr || m_count >= m_slots) {
        return false;
    }
    auto* cell = static_cast<Child*>(m_memory->Malloc(sizeof(Child), uint32_t{0}));
    if (cell == nullptr) {
        return false;
    }
    cell->slot = GetMinimalUnusedSlotId();
    cell->node = node;
    Child** link = &m_children;
    while (*link != nullptr && (*link)->slot < cell->slot) {
        link = &(*link)->next;
    }
    cell->next = *link;
    *link = cell;
    ++m_count;
    if (slot != nullptr) {
        *slot = cell->slot;
    }
    return true;
}

VmHyperAttributesInt::VmHyperAttributesInt(api::ILog* log, api::IMemoryManager* memory,
                                           HypervConfigVersion version)
    : IVmHyperAttributesInt(log, memory), m_version(version) {
    static constexpr char kDefaultName[] = "Virtual Machine";
    m_memory->Memset(m_name, 0, sizeof(m_name));
    m_memory->Memcpy(m_name, kDefaultName, sizeof(kDefaultName));
    NewHypervGuid(m_guid);
}

uint32_t VmHyperAttributesInt::SetVmGuid(const _GUID& guid) {
    m_guid = guid;
    return 0;
}

uint32_t VmHyperAttributesInt::SetName(const char* name) {
    if (name == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t length = Strlen(name);
    if (length >= sizeof(m_name)) {
        return HV_FAIL(kErrInvalidArg);
    }
    m_memory->Memcpy(m_name, name, length + 1);
    return 0;
}

uint32_t VmHyperAttributesInt::SetMemorySize(uint32_t megabytes) {
    m_memorySize = megabytes;
    return 0;
}

uint32_t VmHyperAttributesInt::SetProcessorsNumber(uint32_t count) {
    m_processors = count;
    return 0;
}

bool HyperVDevicesExtracter::Depth(IHypervDevicesTreeNode* root, IHypervDevicesTreeNode* node,
                                   uint64_t& depth) {
    depth = 0;
    for (IHypervDevicesTreeNode* n = node; n != nullptr; n = n->GetParentDevice()) {
        if (n == root) {
            return true;
        }
        ++depth;
    }
    return false;
}

uint32_t HyperVDevicesExtracter::ExtractDevice(api::IMemoryManager* memory,
                                               IHypervDevicesTreeNode* root, const InternalID* id,
                                               IHypervDevicesTreeNode** node) {
    if (memory == nullptr || root == nullptr || node == nullptr) {
        return kErrInvalidArg;
    }
    *node = nullptr;
    IHypervDevicesTreeNode* current = root;
    if (id != nullptr) {
        const uint64_t depth = GetWord(id, 0);
        if (depth > kMaxDepth) {
            return kErrInvalidArg;
        }
        for (uint32_t level = 1; level <= depth; ++level) {
            IHypervDevicesTreeNode* child = nullptr;
            const uint32_t rc = current->GetDevice(GetWord(id, level), &child);
            if (rc != 0) {
                return rc;
            }
            current = child;
        }
    }
    *node = current;
    return 0;
}

uint32_t HyperVDevicesExtracter::ConstructDeviceId(api::IMemoryManager* memory,
                                                   IHypervDevicesTreeNode* root,
                                                   IHypervDevicesTreeNode* node, InternalID* id) {
    if (memory == nullptr || root == nullptr || node == nullptr || id == nullptr) {
        return kErrInvalidArg;
    }
    memory->Memset(id, 0, kIdBytes);
    uint64_t depth = 0;
    if (!Depth(root, node, depth) || depth > kMaxDepth) {
        return kErrInvalidArg;
    }
    uint64_t slots[kMaxDepth + 1] = {};
    IHypervDevicesTreeNode* current = node;
    for (uint64_t level = depth; level >= 1; --level) {
        IHypervDevicesTreeNode* parent = current->GetParentDevice();
        const uint32_t rc = parent->GetChildSlotIdByPtr(current, slots[level]);
        if (rc != 0) {
            memory->Memset(id, 0, kIdBytes);
            return rc;
        }
        current = parent;
    }
    PutWord(id, 0, depth);
    PutWord(id, 1, slots[1]);
    PutWord(id, 2, slots[2]);
    return 0;
}

bool HyperVDevicesExtracter::Compare(api::IMemoryManager* memory, const InternalID* a,
                                     const InternalID* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    if (memory == nullptr) {
        return false;
    }
    return memory->Memcmp(a, b, kIdBytes) == 0;
}

bool InstantiateHypervConfigManagementObjects(api::ILog* log, api::IMemoryManager* memory,
                                              HypervConfigVersion version,
                                              IHypervDevicesTreeNode** root,
                                              IVmHyperAttributesInt** attributes,
                                              IVmHyperVSerrializerInt** serializer) {
    if (memory == nullptr || version < 1 || version > 3) {
        return false;
    }
    if (root != nullptr) {
        *root =
            VmNew<AbstractSetOfDevices>(memory, log, memory, nullptr, nullptr, kHypervSlotsPerNode);
    }
    if (attributes != nullptr) {
        *attributes = VmNew<VmHyperAttributesInt>(memory, log, memory, version);
    }
    if (serializer != nullptr) {
        *serializer = VmNew<HyperV2012Vmserrializer>(memory, log, memory, version);
    }
    return true;
}

void ReleaseHypervConfigManagementObjects(IHypervDevicesTreeNode* root,
                                          IVmHyperAttributesInt* attributes,
                                          IVmHyperVSerrializerInt* serializer) {
    if (root != nullptr) {
        VmDelete(root->GetMemory(), root);
    }
    if (attributes != nullptr) {
        VmDelete(attributes->GetMemory(), attributes);
    }
    if (serializer != nullptr) {
        VmDelete(serializer->GetMemory(), serializer);
    }
}

}  // namespace VM
