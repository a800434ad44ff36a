// Turns the Hyper-V model (device tree and attributes) into the element tree
// of the configuration document and exports it.
#pragma once

#include <cstdint>

#include "vm/src/base/vmxml.h"
#include "vm/src/hyper/hypervxmlstructures.h"
#include "vm/src/hyper/vmconfigimpl.h"

namespace VM {

class IVmHyperVSerrializerInt : public LogBased {
public:
    IVmHyperVSerrializerInt(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}
    virtual ~IVmHyperVSerrializerInt() = default;
    virtual uint32_t WriteToXml(VmXMLDoc* document, IVmHyperAttributesInt* attributes,
                                IHypervDevicesTreeNode* root) = 0;
};

// The write as a fixed sequence of steps.
class HypervVmSerrializationAlgorithm : public IVmHyperVSerrializerInt {
public:
    HypervVmSerrializationAlgorithm(api::ILog* log, api::IMemoryManager* memory)
        : IVmHyperVSerrializerInt(log, memory) {}
    uint32_t WriteToXml(VmXMLDoc* document, IVmHyperAttributesInt* attributes,
                        IHypervDevicesTreeNode* root) override;

protected:
    virtual uint32_t WriteTemplate() = 0;
    virtual uint32_t WriteVmAttributes(IVmHyperAttributesInt* attributes) = 0;
    virtual uint32_t WriteUnremovableDevices() = 0;
    virtual uint32_t WriteDevices(IHypervDevicesTreeNode* root) = 0;
    virtual uint32_t WriteVersions() = 0;
    virtual uint32_t WriteToXmlDoc(VmXMLDoc* document) = 0;
    virtual uint32_t ResetState() = 0;
};

class HyperV2012Vmserrializer : public HypervVmSerrializationAlgorithm {
public:
    HyperV2012Vmserrializer(api::ILog* log, api::IMemoryManager* memory,
                            HypervConfigVersion version);

    // The element tree of the latest write (kept until the next one).
    Hyper_Configuration& Configuration() { return m_configuration; }

protected:
    uint32_t WriteTemplate() override;
    uint32_t WriteVmAttributes(IVmHyperAttributesInt* attributes) override;
    uint32_t WriteUnremovableDevices() override;
    uint32_t WriteDevices(IHypervDevicesTreeNode* root) override;
    uint32_t WriteVersions() override;
    uint32_t WriteToXmlDoc(VmXMLDoc* document) override;
    uint32_t ResetState() override;

private:
    uint32_t WriteNetworkAdapter();
    // Appends the controller with its drives to its kind's group, made at
    // the first controller of the kind.
    uint32_t WriteController(IHypervDevicesTreeNode* node, HyperVDeviceType type,
                             Hyper_ControllersNode*& group);
    uint32_t WriteDrives(IHypervDevicesTreeNode* node, Hyper_Controller& controller);
    uint32_t AddGroup(const _GUID& id, Hyper_ControllersNode*& group);

    Hyper_Configuration m_configuration;
    HypervConfigVersion m_version;
};

// The integration components declared for a configuration version: bit i
// set declares type 1 << i; 0 for an unknown version.
uint32_t HypervIntegrationComponentMask(HypervConfigVersion version);

}  // namespace VM
