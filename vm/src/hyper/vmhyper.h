// The Hyper-V configuration writer: the folders "Virtual Machines",
// "Virtual Hard Disks" and "Snapshots", and the machine's XML file in the
// first of them.
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"
#include "vm/src/base/vmxml.h"
#include "vm/src/hyper/vmconfigimpl.h"
#include "vm/src/hyper/vmserializerimpl.h"

namespace VM {

class VmHyperVMachine : public VmXMLConfig {
public:
    static constexpr uint32_t kType = 8;

    VmHyperVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
    ~VmHyperVMachine() override;

    uint32_t SetName(const char* name) override;
    uint32_t SetProcessorsNumber(uint32_t count) override;
    uint32_t SetMemorySize(uint32_t megabytes) override;
    uint32_t SetOS(VMOS os) override;
    uint32_t EnableEFI(bool efi) override;
    uint32_t SetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetType() override { return kType; }
    const char* GetName() override;
    uint32_t GetProcessorsNumber() override;
    uint32_t GetMemorySize() override;
    VMOS GetOS() override;
    void GetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetNumberOfDevicesInternal(InternalID* parent) override;
    void GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* id) override;
    uint32_t CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* id) override;
    uint32_t InternalCreate() override;
    uint32_t PrepareStorage(const char* folder) override;
    uint32_t BuildConfigPath(const char* folder, char* buffer) override;
    bool CompareInternalId(InternalID* a, InternalID* b) override;

    uint32_t AddToXML(VmXMLDoc* document) override;
    XMLEncode GetXMLEncode() override;
    uint32_t GetXMLTabSize() override { return 2; }

private:
    // The node an identifier names (the root for none).
    uint32_t FindNode(InternalID* id, IHypervDevicesTreeNode** node);

    IHypervDevicesTreeNode* m_hypervRootDevice = nullptr;
    IVmHyperAttributesInt* m_attributes = nullptr;
    IVmHyperVSerrializerInt* m_serializer = nullptr;
};

}  // namespace VM
