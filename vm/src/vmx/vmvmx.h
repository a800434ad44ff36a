// The VMware writer: a ".vmx" file of key = "value" lines, made from the
// machine's settings and a tree of device records kept in the object.
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"

namespace VM {

enum VMX_device_ID : uint32_t {
    VMX_FLOPPY = 1,
    VMX_ETHERNET = 2,
    VMX_SOUND = 3,
    VMX_USB = 4,
    VMX_SERIAL = 6,
    VMX_PARALLEL = 7,
    VMX_IDE = 8,
    VMX_SCSI = 9,
    VMX_DRIVE = 10,
};

// One device. Which of the settings mean something depends on the kind;
// the others stay 0.
struct VMX_Device {
    VMX_device_ID kind;
    uint32_t number;  // N of "floppy" N, "ide" N ...; the unit of a drive
    VMX_Device* next;
    VMX_Device* prev;
    VMX_Device* children;
    char* fileName;           // owned copy, or null
    uint32_t fileType;        // 1 device, 2 file, 3 pipe, 0 none
    uint32_t connectionType;  // 1 bridged, 2 hostonly, 3 nat, 0 none
    uint32_t adapterModel;    // "virtualDev" code
    uint32_t deviceType;      // drive device type code
    bool autodetect;
    bool noAutoconnect;
};

struct VMX_GuestOS {
    uint32_t id;
    const char* name;
    uint32_t os;  // VMOS value, 0 when the row has none
};

inline constexpr uint32_t kVmxGuestOSCount = 69;
extern const VMX_GuestOS a_guestOS[kVmxGuestOSCount];

class VmVMXMachine : public VMConfigBase {
public:
    VmVMXMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
    ~VmVMXMachine() override;

    uint32_t SetName(const char* name) override;
    uint32_t SetProcessorsNumber(uint32_t count) override;
    uint32_t SetMemorySize(uint32_t mib) override;
    uint32_t SetOS(VMOS os) override;
    uint32_t EnableEFI(bool enable) override;
    uint32_t SetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetType() override;
    const char* GetName() override;
    uint32_t GetProcessorsNumber() override;
    uint32_t GetMemorySize() override;
    VMOS GetOS() override;
    void GetFormatInfo(VMFormatInfo* info) override;

    // Sizes (sizeOnly, *size receives the byte count) or writes the text into
    // file with *size as its bound; both make the same decisions.
    virtual uint32_t InternalCalcSizeWrite(bool sizeOnly, api::IFile* file, uint64_t* size);

    void internal_init();
    uint32_t CreateVMXDevice(VMX_Device* parent, VMX_device_ID kind, const DeviceInfo* info,
                             uint32_t number, VMX_Device** out, bool link);
    void InsertVMXDevice(VMX_Device* parent, VMX_Device* device);
    VMX_Device* FindDevice(VMX_device_ID kind, uint32_t number, uint32_t unit);
    VMX_Device* GetDeviceByInternalId(const InternalID* id);

    uint32_t GetNumberOfDevicesInternal(InternalID* parent) override;
    void GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) override;
    uint32_t CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* out) override;
    uint32_t InternalCreate() override;
    uint32_t BuildConfigPath(const char* folder, char* buffer) override;
    bool CompareInternalId(InternalID* a, InternalID* b) override;
    uint32_t InternalCalcSize(uint64_t& size) override;
    uint32_t InternalWrite(api::IFile* file, uint64_t size) override;

private:
    VMX_Device** ListOf(VMX_Device* parent) { return parent ? &parent->children : &m_devices; }
    void FreeDevices();

    uint32_t m_configVersion = 0;
    uint32_t m_hwVersion = 0;
    uint32_t m_productCompat = 0;
    uint32_t m_cpus = 0;
    uint32_t m_memSize = 0;
    char* m_displayName = nullptr;
    uint32_t m_guestOS = 0;
    bool m_efi = false;
    VMX_Device* m_devices = nullptr;
};

}  // namespace VM
