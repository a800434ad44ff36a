// The Hyper-V writer's own model of a machine: a tree of devices addressed
// by slot numbers, the machine-wide attributes, and the factory of the three
// objects the writer keeps (device tree root, attributes, serializer).
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"
#include "vm/src/base/vmxml.h"

namespace VM {

// Selects machine generation and what the serializer declares; 1 to 3.
using HypervConfigVersion = uint32_t;

enum HyperVDeviceType : uint32_t {
    HVDEV_SYNTHETIC_ETHERNET = 0x1,
    HVDEV_SYNTHETIC_SCSI = 0x2,
    HVDEV_MOUSE = 0x4,
    HVDEV_KEYBOARD = 0x8,
    HVDEV_VIDEO = 0x10,
    HVDEV_ACTIVATION = 0x20,
    HVDEV_GUEST_INTERFACE = 0x40,
    HVDEV_HEARTBEAT = 0x80,
    HVDEV_KVP_EXCHANGE = 0x100,
    HVDEV_SHUTDOWN = 0x200,
    HVDEV_TIME_SYNC = 0x400,
    HVDEV_VSS = 0x800,
    HVDEV_RDV = 0x1000,
    HVDEV_IDE_CONTROLLER = 0x2000,
    HVDEV_DRIVE = 0x4000,
    HVDEV_FLOPPY_CONTROLLER = 0x10000,
};

enum DriveType : uint32_t {
    kDriveIso = 1,  // CD/DVD image
    kDriveVhd = 2,  // hard disk image
    kDriveVfd = 3,  // floppy image
};

struct DriveParams {
    DriveType type;
    const char* path;  // in a drive device: the device's own copy
};

struct HyperVDeviceCreateParameters {
    HyperVDeviceType type;
    DriveParams drive;  // read for HVDEV_DRIVE only
};

// Filled by a device; the path points into the device's own copy.
struct HyperVDeviceFormatInfo {
    HyperVDeviceType type;
    DriveParams drive;
};

inline constexpr uint64_t kHypervSlotsPerNode = 128;
// Mask of the types that belong directly under the root.
inline constexpr uint32_t kHypervRootDeviceMask = HVDEV_SYNTHETIC_ETHERNET | HVDEV_SYNTHETIC_SCSI |
                                                  HVDEV_IDE_CONTROLLER | HVDEV_FLOPPY_CONTROLLER;

// Frees the path and sets it to null.
uint32_t Release(api::IMemoryManager* memory, DriveParams& params);
// Replaces the target's path by a private copy of `path` (null stays null).
uint32_t DeepCopy(api::IMemoryManager* memory, DriveParams& target, DriveType type,
                  const char* path);
uint32_t DeepCopy(api::IMemoryManager* memory, DriveParams& target, const DriveParams& source);

class IHypervDeviceInt : public LogBased {
public:
    IHypervDeviceInt(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}
    virtual ~IHypervDeviceInt() = default;
    virtual HyperVDeviceType GetType() = 0;
    virtual void GetFormatInfo(HyperVDeviceFormatInfo& info) = 0;
};

class AbstractHypervDeviceInt : public IHypervDeviceInt {
public:
    AbstractHypervDeviceInt(const HyperVDeviceCreateParameters& params, api::ILog* log,
                            api::IMemoryManager* memory);
    ~AbstractHypervDeviceInt() override;
    HyperVDeviceType GetType() override { return m_type; }
    void GetFormatInfo(HyperVDeviceFormatInfo& info) override;

private:
    HyperVDeviceType m_type;
    DriveParams m_drive;
};

class IHypervDevicesTreeNode : public LogBased {
public:
    IHypervDevicesTreeNode(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}
    virtual ~IHypervDevicesTreeNode() = default;
    virtual uint64_t GetNumberOfSlots() = 0;
    // Children whose type T has T & mask == T.
    virtual uint32_t GetNumberOfConnectedDevices(uint32_t mask) = 0;
    virtual uint32_t CreateDevice(const HyperVDeviceCreateParameters& params, uint64_t* slot,
                                  IHypervDevicesTreeNode** node) = 0;
    virtual uint32_t GetDevice(uint64_t slot, IHypervDevicesTreeNode** node) = 0;
    virtual uint32_t GetChildSlotIdByPtr(IHypervDevicesTreeNode* child, uint64_t& slot) = 0;
    virtual uint32_t RemoveDevices(uint64_t slot) = 0;
    virtual IHypervDevicesTreeNode* GetParentDevice() = 0;
    virtual IHypervDeviceInt* GetDeviceManipulationInterface() = 0;
    // A new unlinked node with this node as parent; null when not made.
    virtual IHypervDevicesTreeNode* InstantiateDevice(
        const HyperVDeviceCreateParameters& params) = 0;
    virtual void ReleaseDevice(IHypervDevicesTreeNode* node) = 0;
};

class AbstractSetOfDevices : public IHypervDevicesTreeNode {
public:
    // Takes ownership of `device` (null for the root).
    AbstractSetOfDevices(api::ILog* log, api::IMemoryManager* memory,
                         IHypervDevicesTreeNode* parent, IHypervDeviceInt* device, uint64_t slots);
    ~AbstractSetOfDevices() override;

    uint64_t GetNumberOfSlots() override { return m_slots; }
    uint32_t GetNumberOfConnectedDevices(uint32_t mask) override;
    uint32_t CreateDevice(const HyperVDeviceCreateParameters& params, uint64_t* slot,
                          IHypervDevicesTreeNode** node) override;
    uint32_t GetDevice(uint64_t slot, IHypervDevicesTreeNode** node) override;
    uint32_t GetChildSlotIdByPtr(IHypervDevicesTreeNode* child, uint64_t& slot) override;
    uint32_t RemoveDevices(uint64_t slot) override;
    IHypervDevicesTreeNode* GetParentDevice() override { return m_parent; }
    IHypervDeviceInt* GetDeviceManipulationInterface() override { return m_device; }
    IHypervDevicesTreeNode* InstantiateDevice(const HyperVDeviceCreateParameters& params) override;
    void ReleaseDevice(IHypervDevicesTreeNode* node) override;

    struct Child {
        uint64_t slot;
        IHypervDevicesTreeNode* node;
        Child* next;
    };
    Child* LookupDeviceInInternalList(uint64_t slot);
    // The smallest slot no child uses; 0 when the node is full.
    uint64_t GetMinimalUnusedSlotId();
    bool AppendDeviceToList(IHypervDevicesTreeNode* node, uint64_t* slot);

private:
    Child* m_children = nullptr;  // ascending slot order
    uint64_t m_count = 0;
    uint64_t m_slots;
    IHypervDevicesTreeNode* m_parent;
    IHypervDeviceInt* m_device;
};

class IVmHyperAttributesInt : public LogBased {
public:
    IVmHyperAttributesInt(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}
    virtual ~IVmHyperAttributesInt() = default;
    virtual HypervConfigVersion GetVersion() = 0;
    virtual _GUID GetVmGuid() = 0;
    virtual uint32_t SetVmGuid(const _GUID& guid) = 0;
    virtual const char* GetName() = 0;
    virtual uint32_t SetName(const char* name) = 0;
    virtual uint32_t GetMemorySize() = 0;
    virtual uint32_t SetMemorySize(uint32_t megabytes) = 0;
    virtual uint32_t GetProcessorsNumber() = 0;
    virtual uint32_t SetProcessorsNumber(uint32_t count) = 0;
};

class VmHyperAttributesInt : public IVmHyperAttributesInt {
public:
    VmHyperAttributesInt(api::ILog* log, api::IMemoryManager* memory, HypervConfigVersion version);
    HypervConfigVersion GetVersion() override { return m_version; }
    _GUID GetVmGuid() override { return m_guid; }
    uint32_t SetVmGuid(const _GUID& guid) override;
    const char* GetName() override { return m_name; }
    uint32_t SetName(const char* name) override;
    uint32_t GetMemorySize() override { return m_memorySize; }
    uint32_t SetMemorySize(uint32_t megabytes) override;
    uint32_t GetProcessorsNumber() override { return m_processors; }
    uint32_t SetProcessorsNumber(uint32_t count) override;

private:
    char m_name[256];
    _GUID m_guid;
    HypervConfigVersion m_version;
    uint32_t m_memorySize = 512;
    uint32_t m_processors = 1;
};

// Device identifiers: in an InternalID, a 64-bit depth (0 to 2) and two
// 64-bit slot numbers; the rest is zero.
class HyperVDevicesExtracter {
public:
    static constexpr uint32_t kIdBytes = 24;
    static constexpr uint64_t kMaxDepth = 2;

    // A null identifier names the root.
    static uint32_t ExtractDevice(api::IMemoryManager* memory, IHypervDevicesTreeNode* root,
                                  const InternalID* id, IHypervDevicesTreeNode** node);
    static uint32_t ConstructDeviceId(api::IMemoryManager* memory, IHypervDevicesTreeNode* root,
                                      IHypervDevicesTreeNode* node, InternalID* id);
    static bool Compare(api::IMemoryManager* memory, const InternalID* a, const InternalID* b);
    // Steps from `node` up to `root`; false when `node` is not below it.
    static bool Depth(IHypervDevicesTreeNode* root, IHypervDevicesTreeNode* node, uint64_t& depth);
};

class IVmHyperVSerrializerInt;

// Where the writer's new identifiers (machine, instances, channels) come
// from: GenerateUuid unless a source is installed. Tests install a fixed
// sequence to compare whole documents; null restores GenerateUuid.
using HypervGuidSource = void (*)(void* context, _GUID& guid);
void SetHypervGuidSource(HypervGuidSource source, void* context);
void NewHypervGuid(_GUID& guid);

// Makes each object whose out-pointer is given; false, with nothing made,
// for a null memory manager or a version other than 1 to 3. An object that
// cannot be allocated is left null.
bool InstantiateHypervConfigManagementObjects(api::ILog* log, api::IMemoryManager* memory,
                                              HypervConfigVersion version,
                                              IHypervDevicesTreeNode** root,
                                              IVmHyperAttributesInt** attributes,
                                              IVmHyperVSerrializerInt** serializer);
void ReleaseHypervConfigManagementObjects(IHypervDevicesTreeNode* root,
                                          IVmHyperAttributesInt* attributes,
                                          IVmHyperVSerrializerInt* serializer);

}  // namespace VM
