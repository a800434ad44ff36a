// The Virtual PC writer: the ".vmc" XML file of Virtual PC and Virtual
// Server, named after the machine.
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"
#include "vm/src/vmc/vmc.h"

namespace VM {

// One known product. SetFormatInfo copies name and version into the tree, and GetFormatInfo finds
// the row again by its name.
struct VMCVendor {
    uint32_t format;  // VMFormatInfo word 0
    const char* name;
    const char* version;
    bool scsi;  // whether the product has SCSI controllers
};
extern const VMCVendor a_VMCVendors[3];

// Device data lives only in the element tree. Identifiers hold numbers and no pointers, so each
// use of a parent looks it up again.
class VmVMCMachine : public VmXMLConfig {
public:
    VmVMCMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
    ~VmVMCMachine() override;

    Result SetName(const char* name) override;
    Result SetProcessorsNumber(uint32_t count) override;
    Result SetMemorySize(uint32_t mib) override;
    Result SetOS(VMOS os) override;
    Result SetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetType() override;
    const char* GetName() override;
    uint32_t GetProcessorsNumber() override;
    uint32_t GetMemorySize() override;
    VMOS GetOS() override;
    void GetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetNumberOfDevicesInternal(InternalID* parent) override;
    void GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) override;
    Result CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* out) override;
    Result InternalCreate() override;
    uint32_t BuildConfigPath(const char* folder, char* buffer) override;
    bool CompareInternalId(InternalID* a, InternalID* b) override;

    Result AddToXML(VmXMLDoc* doc) override;
    XMLEncode GetXMLEncode() override;
    uint32_t GetXMLTabSize() override;

    // Hands out the live tree and not a copy, so a change made through it shows up in the next
    // export.
    VMC_preferences& GetRoot() { return m_root; }

private:
    // For devices without a parent; CreateDrive handles those that hang under a controller.
    Result CreateTopLevel(DeviceInfo* info, InternalID* out);
    Result CreateDrive(InternalID* parent, DeviceInfo* info, InternalID* out);

    VMC_preferences m_root;
    // An owned copy, or null when no name is set. It serves to name the file and is not part of
    // the element tree.
    char* m_name = nullptr;
};

}  // namespace VM
