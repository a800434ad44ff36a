// The Hyper-V export writer: a folder that Hyper-V imports, with config.xml,
// the machine's CIM declarations in "Virtual Machines/<id>.exp" and empty
// "Virtual Hard Disks" and "Snapshots" folders for the caller to fill.
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"
#include "vm/src/exp/exp.h"

namespace VM {

class VmExpVMachine : public VmXMLConfig {
public:
    VmExpVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
    ~VmExpVMachine() override;

    Result SetName(const char* name) override;
    Result SetProcessorsNumber(uint32_t count) override;
    Result SetMemorySize(uint32_t megabytes) override;
    Result SetOS(VMOS os) override;
    Result SetFormatInfo(VMFormatInfo* info) override;
    uint32_t GetRootFilePath(const char* folder, char* buffer) override;

    uint32_t GetType() override;
    const char* GetName() override;
    uint32_t GetProcessorsNumber() override;
    uint32_t GetMemorySize() override;
    VMOS GetOS() override;
    void GetFormatInfo(VMFormatInfo* info) override;

    // Identifier words: 0 the device type, 1 the controller number or the
    // location on the controller.
    uint32_t GetNumberOfDevicesInternal(InternalID* parent) override;
    void GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* id) override;
    Result CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* id) override;
    Result InternalCreate() override;
    Result PrepareStorage(const char* folder) override;
    uint32_t BuildConfigPath(const char* folder, char* buffer) override;
    bool CompareInternalId(InternalID* a, InternalID* b) override;

    Result AddToXML(VmXMLDoc* doc) override;
    XMLEncode GetXMLEncode() override;
    XMLStandalone GetXMLStandalone() override;
    uint32_t GetXMLTabSize() override;

    // One resource entry of a g_Resources kind (1, 2, 4, ... 64).
    Result AddResource(uint32_t kind, EXP_Msvm_ResourceAllocationSettingData_CIM** entry);
    Result CreateDeviceInstanceID(EXP_Msvm_ResourceAllocationSettingData_CIM* entry, uint32_t kind,
                                  uint32_t a, uint32_t b, const char* suffix);
    Result SetParentID(EXP_Msvm_ResourceAllocationSettingData_CIM* parent,
                       EXP_Msvm_ResourceAllocationSettingData_CIM* child);
    // Rewrites every identifier from the machine identifier.
    Result UpdateId();
    // The n-th entry (from 0) of a kind.
    bool SearchResource(uint32_t kind, uint32_t n,
                        EXP_Msvm_ResourceAllocationSettingData_CIM** entry);

private:
    // "Microsoft:" and the identifier text, NUL-terminated (47 bytes).
    void MachinePrefix(char* buffer) const;
    // The 36-character identifier text, NUL-terminated.
    void MachineIdText(char* buffer) const;
    EXP_Msvm_ResourceAllocationSettingData_CIM* Controller(uint32_t number);
    bool RefersTo(EXP_Msvm_ResourceAllocationSettingData_CIM* child,
                  EXP_Msvm_ResourceAllocationSettingData_CIM* parent);
    EXP_Msvm_ResourceAllocationSettingData_CIM* DeviceAt(
        EXP_Msvm_ResourceAllocationSettingData_CIM* controller, uint32_t index);
    Result WriteConfigXml(const char* folder);

    EXP_configuration m_configuration;
    EXP_Declarations m_declarations;
    uint8_t m_machineId[16];
};

}  // namespace VM
