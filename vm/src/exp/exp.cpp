#include "vm/src/exp/exp.h"

#include <cstddef>
#include <iterator>

namespace VM {

namespace {

struct Property {
    const char* name;
    XMLEntry* entry;
};

struct Default {
    XMLBaseEntry* entry;
    const char* text;
};

// Creates the element of an entry (a root of doc, or a child of parent) and
// exports the members into it in order; the first failure ends the export.
Result ExportMembers(api::ILog* log, const char* name, uint32_t flags, VmXMLDoc* doc,
                     VmXMLNode* parent, VmXMLNode** out, const Property* members, size_t count) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (doc == nullptr && parent == nullptr) {
        return kOk;
    }
    if (name == nullptr) {
        return VM_FAIL(log, kErrInvalidArg);
    }
    VmXMLNode* node = nullptr;
    Result r =
        AddNodeTo(parent != nullptr ? nullptr : doc, parent, kNodeElement, name, nullptr, &node);
    if (r != kOk) {
        return VM_FAIL(log, r);
    }
    if (out != nullptr) {
        *out = node;
    }
    for (size_t i = 0; i < count; ++i) {
        r = members[i].entry->Export(members[i].name, flags, nullptr, node, nullptr);
        if (r != kOk) {
            return VM_FAIL(log, r);
        }
    }
    return kOk;
}

Result SetTexts(api::ILog* log, const Default* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        Result r = values[i].entry->SetText(values[i].text);
        if (r != kOk) {
            return VM_FAIL(log, r);
        }
    }
    return kOk;
}

}  // namespace

EXP_XML_string::EXP_XML_string(api::ILog* log, api::IMemoryManager* memory)
    : EXP_Value(log, memory, kDataString, kFormTyped) {}

EXP_XML_bool::EXP_XML_bool(api::ILog* log, api::IMemoryManager* memory)
    : EXP_Value(log, memory, kDataBool, kFormTyped) {}

VMC_vhd::VMC_vhd(api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory), source(log, memory), target(log, memory) {}

VMC_vhd::~VMC_vhd() = default;

Result VMC_vhd::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                       VmXMLNode** out) {
    const Property members[] = {{"source", &source}, {"target", &target}};
    return ExportMembers(m_log, name, flags, doc, parent, out, members, std::size(members));
}

EXP_configuration::EXP_configuration(api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      SnapShotDataRoot(log, memory),
      ExternalDataRoot(log, memory),
      vhd(log, memory),
      VmStateCopied(log, memory) {}

EXP_configuration::~EXP_configuration() = default;

Result EXP_configuration::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                                 VmXMLNode** out) {
    const Property members[] = {
        {"SnapShotDataRoot", &SnapShotDataRoot},
        {"ExternalDataRoot", &ExternalDataRoot},
        {"vhd", &vhd},
        {"VmStateCopied", &VmStateCopied},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, members, std::size(members));
}

#define VM_EXP_CIM_VALUE(NAME, TYPE, FORM)                                   \
    NAME::NAME(api::ILog* log, api::IMemoryManager* memory, bool propagated) \
        : EXP_Value(log, memory, TYPE, FORM) {                               \
        SetPropagated(propagated);                                           \
    }
VM_EXP_CIM_VALUE(EXP_CIM_string, kDataCimString, kFormProperty)
VM_EXP_CIM_VALUE(EXP_CIM_boolean, kDataCimBoolean, kFormProperty)
VM_EXP_CIM_VALUE(EXP_CIM_uint8, kDataUint8, kFormProperty)
VM_EXP_CIM_VALUE(EXP_CIM_uint16, kDataUint16, kFormProperty)
VM_EXP_CIM_VALUE(EXP_CIM_uint32, kDataUint32, kFormProperty)
VM_EXP_CIM_VALUE(EXP_CIM_uint64, kDataUint64, kFormProperty)
VM_EXP_CIM_VALUE(EXP_CIM_datetime, kDataDatetime, kFormProperty)
VM_EXP_CIM_VALUE(EXP_CIM_uint16_array, kDataUint16, kFormPropertyArray)
VM_EXP_CIM_VALUE(EXP_CIM_string_array, kDataCimString, kFormPropertyArray)
#undef VM_EXP_CIM_VALUE

EXP_Msvm_VirtualSystemExportSettingData::EXP_Msvm_VirtualSystemExportSettingData(
    api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      Caption(log, memory),
      CopySnapshotConfiguration(log, memory),
      CopyVmRuntimeInformation(log, memory),
      CopyVmStorage(log, memory),
      CreateVmExportSubdirectory(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      InstanceID(log, memory),
      SnapshotVirtualSystem(log, memory) {}

EXP_Msvm_VirtualSystemExportSettingData::~EXP_Msvm_VirtualSystemExportSettingData() = default;

Result EXP_Msvm_VirtualSystemExportSettingData::Export(const char* name, uint32_t flags,
                                                       VmXMLDoc* doc, VmXMLNode* parent,
                                                       VmXMLNode** out) {
    const Property props[] = {
        {"Caption", &Caption},
        {"CopySnapshotConfiguration", &CopySnapshotConfiguration},
        {"CopyVmRuntimeInformation", &CopyVmRuntimeInformation},
        {"CopyVmStorage", &CopyVmStorage},
        {"CreateVmExportSubdirectory", &CreateVmExportSubdirectory},
        {"Description", &Description},
        {"ElementName", &ElementName},
        {"InstanceID", &InstanceID},
        {"SnapshotVirtualSystem", &SnapshotVirtualSystem},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_VirtualSystemExportSettingData::SetDefaults() {
    const Default values[] = {
        {&Caption, "Virtual System Export Setting Data"},
        {&CopySnapshotConfiguration, "0"},
        {&CopyVmRuntimeInformation, "TRUE"},
        {&CopyVmStorage, "TRUE"},
        {&CreateVmExportSubdirectory, "TRUE"},
        {&Description, "Microsoft Virtual System Export Setting Data"},
        {&ElementName, "Microsoft Virtual System Export Setting Data"},
    };
    return SetTexts(m_log, values, std::size(values));
}

EXP_Msvm_VirtualSystemGlobalSettingData::EXP_Msvm_VirtualSystemGlobalSettingData(
    api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      AdditionalRecoveryInformation(log, memory),
      AllowFullSCSICommandSet(log, memory),
      AutoActivate(log, memory, true),
      AutomaticRecoveryAction(log, memory),
      AutomaticShutdownAction(log, memory),
      AutomaticStartupAction(log, memory),
      AutomaticStartupActionDelay(log, memory),
      Caption(log, memory),
      CreationTime(log, memory),
      DebugChannelId(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      ExternalDataRoot(log, memory),
      InstanceID(log, memory),
      OtherVirtualSystemType(log, memory, true),
      ScopeOfResidence(log, memory),
      SettingType(log, memory),
      SnapshotDataRoot(log, memory),
      SystemName(log, memory),
      Version(log, memory),
      VirtualSystemType(log, memory) {}

EXP_Msvm_VirtualSystemGlobalSettingData::~EXP_Msvm_VirtualSystemGlobalSettingData() = default;

Result EXP_Msvm_VirtualSystemGlobalSettingData::Export(const char* name, uint32_t flags,
                                                       VmXMLDoc* doc, VmXMLNode* parent,
                                                       VmXMLNode** out) {
    const Property props[] = {
        {"AdditionalRecoveryInformation", &AdditionalRecoveryInformation},
        {"AllowFullSCSICommandSet", &AllowFullSCSICommandSet},
        {"AutoActivate", &AutoActivate},
        {"AutomaticRecoveryAction", &AutomaticRecoveryAction},
        {"AutomaticShutdownAction", &AutomaticShutdownAction},
        {"AutomaticStartupAction", &AutomaticStartupAction},
        {"AutomaticStartupActionDelay", &AutomaticStartupActionDelay},
        {"Caption", &Caption},
        {"CreationTime", &CreationTime},
        {"DebugChannelId", &DebugChannelId},
        {"Description", &Description},
        {"ElementName", &ElementName},
        {"ExternalDataRoot", &ExternalDataRoot},
        {"InstanceID", &InstanceID},
        {"OtherVirtualSystemType", &OtherVirtualSystemType},
        {"ScopeOfResidence", &ScopeOfResidence},
        {"SettingType", &SettingType},
        {"SnapshotDataRoot", &SnapshotDataRoot},
        {"SystemName", &SystemName},
        {"Version", &Version},
        {"VirtualSystemType", &VirtualSystemType},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_VirtualSystemGlobalSettingData::SetDefaults() {
    const Default values[] = {
        {&AllowFullSCSICommandSet, "FALSE"},
        {&AutomaticRecoveryAction, "1"},
        {&AutomaticShutdownAction, "0"},
        {&AutomaticStartupAction, "0"},
        {&AutomaticStartupActionDelay, "00000000000000.000000:000"},
        {&Caption, "Global Virtual Machine Settings"},
        {&Description, "Global settings for the virtual machine"},
        {&ElementName, "Virtual Machine"},
        {&ExternalDataRoot, ""},
        {&ScopeOfResidence, ""},
        {&SettingType, "32768"},
        {&SnapshotDataRoot, ""},
        {&Version, "2.0"},
        {&VirtualSystemType, "301"},
    };
    return SetTexts(m_log, values, std::size(values));
}

EXP_Msvm_VirtualSystemSettingData::EXP_Msvm_VirtualSystemSettingData(api::ILog* log,
                                                                     api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      AutoActivate(log, memory, true),
      BaseBoardSerialNumber(log, memory),
      BIOSGUID(log, memory),
      BIOSNumLock(log, memory),
      BIOSSerialNumber(log, memory),
      BootOrder(log, memory),
      Caption(log, memory),
      ChassisAssetTag(log, memory),
      ChassisSerialNumber(log, memory),
      CreationTime(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      InstanceID(log, memory),
      Notes(log, memory),
      NumaNodeList(log, memory),
      NumaNodesAreRequired(log, memory),
      OtherVirtualSystemType(log, memory, true),
      Parent(log, memory),
      SettingType(log, memory),
      SystemName(log, memory),
      VirtualSystemType(log, memory) {}

EXP_Msvm_VirtualSystemSettingData::~EXP_Msvm_VirtualSystemSettingData() = default;

Result EXP_Msvm_VirtualSystemSettingData::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                                 VmXMLNode* parent, VmXMLNode** out) {
    const Property props[] = {
        {"AutoActivate", &AutoActivate},
        {"BaseBoardSerialNumber", &BaseBoardSerialNumber},
        {"BIOSGUID", &BIOSGUID},
        {"BIOSNumLock", &BIOSNumLock},
        {"BIOSSerialNumber", &BIOSSerialNumber},
        {"BootOrder", &BootOrder},
        {"Caption", &Caption},
        {"ChassisAssetTag", &ChassisAssetTag},
        {"ChassisSerialNumber", &ChassisSerialNumber},
        {"CreationTime", &CreationTime},
        {"Description", &Description},
        {"ElementName", &ElementName},
        {"InstanceID", &InstanceID},
        {"Notes", &Notes},
        {"NumaNodeList", &NumaNodeList},
        {"NumaNodesAreRequired", &NumaNodesAreRequired},
        {"OtherVirtualSystemType", &OtherVirtualSystemType},
        {"Parent", &Parent},
        {"SettingType", &SettingType},
        {"SystemName", &SystemName},
        {"VirtualSystemType", &VirtualSystemType},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_VirtualSystemSettingData::SetDefaults() {
    const Default values[] = {
        {&BIOSNumLock, "FALSE"},
        {&Caption, "Virtual Machine Settings"},
        {&Description, "Active settings for the virtual machine."},
        {&ElementName, "Virtual Machine"},
        {&Notes, ""},
        {&NumaNodesAreRequired, "FALSE"},
        {&SettingType, "3"},
        {&VirtualSystemType, "301"},
    };
    return SetTexts(m_log, values, std::size(values));
}

EXP_Msvm_ResourceAllocationSettingData::EXP_Msvm_ResourceAllocationSettingData(
    api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      Address(log, memory, true),
      AllocationUnits(log, memory),
      AutomaticAllocation(log, memory),
      AutomaticDeallocation(log, memory),
      Caption(log, memory),
      Connection(log, memory, true),
      ConsumerVisibility(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      HostResource(log, memory, true),
      InstanceID(log, memory),
      Limit(log, memory),
      MappingBehavior(log, memory),
      OtherResourceType(log, memory, true),
      Parent(log, memory, true),
      PoolID(log, memory, true),
      Reservation(log, memory),
      ResourceSubType(log, memory),
      ResourceType(log, memory),
      VirtualQuantity(log, memory),
      VirtualSystemIdentifiers(log, memory, true),
      Weight(log, memory) {}

EXP_Msvm_ResourceAllocationSettingData::~EXP_Msvm_ResourceAllocationSettingData() = default;

Result EXP_Msvm_ResourceAllocationSettingData::Export(const char* name, uint32_t flags,
                                                      VmXMLDoc* doc, VmXMLNode* parent,
                                                      VmXMLNode** out) {
    const Property props[] = {
        {"Address", &Address},
        {"AllocationUnits", &AllocationUnits},
        {"AutomaticAllocation", &AutomaticAllocation},
        {"AutomaticDeallocation", &AutomaticDeallocation},
        {"Caption", &Caption},
        {"Connection", &Connection},
        {"ConsumerVisibility", &ConsumerVisibility},
        {"Description", &Description},
        {"ElementName", &ElementName},
        {"HostResource", &HostResource},
        {"InstanceID", &InstanceID},
        {"Limit", &Limit},
        {"MappingBehavior", &MappingBehavior},
        {"OtherResourceType", &OtherResourceType},
        {"Parent", &Parent},
        {"PoolID", &PoolID},
        {"Reservation", &Reservation},
        {"ResourceSubType", &ResourceSubType},
        {"ResourceType", &ResourceType},
        {"VirtualQuantity", &VirtualQuantity},
        {"VirtualSystemIdentifiers", &VirtualSystemIdentifiers},
        {"Weight", &Weight},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

EXP_Msvm_SyntheticEthernetPortSettingData::EXP_Msvm_SyntheticEthernetPortSettingData(
    api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      Address(log, memory, true),
      AllocationUnits(log, memory),
      AutomaticAllocation(log, memory),
      AutomaticDeallocation(log, memory),
      Caption(log, memory),
      Connection(log, memory, true),
      ConsumerVisibility(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      HostResource(log, memory, true),
      InstanceID(log, memory),
      Limit(log, memory),
      MappingBehavior(log, memory),
      OtherResourceType(log, memory, true),
      Parent(log, memory, true),
      PoolID(log, memory),
      Reservation(log, memory),
      ResourceSubType(log, memory),
      ResourceType(log, memory),
      StaticMacAddress(log, memory),
      VirtualQuantity(log, memory),
      VirtualSystemIdentifiers(log, memory, true),
      Weight(log, memory) {}

EXP_Msvm_SyntheticEthernetPortSettingData::~EXP_Msvm_SyntheticEthernetPortSettingData() = default;

Result EXP_Msvm_SyntheticEthernetPortSettingData::Export(const char* name, uint32_t flags,
                                                         VmXMLDoc* doc, VmXMLNode* parent,
                                                         VmXMLNode** out) {
    const Property props[] = {
        {"Address", &Address},
        {"AllocationUnits", &AllocationUnits},
        {"AutomaticAllocation", &AutomaticAllocation},
        {"AutomaticDeallocation", &AutomaticDeallocation},
        {"Caption", &Caption},
        {"Connection", &Connection},
        {"ConsumerVisibility", &ConsumerVisibility},
        {"Description", &Description},
        {"ElementName", &ElementName},
        {"HostResource", &HostResource},
        {"InstanceID", &InstanceID},
        {"Limit", &Limit},
        {"MappingBehavior", &MappingBehavior},
        {"OtherResourceType", &OtherResourceType},
        {"Parent", &Parent},
        {"PoolID", &PoolID},
        {"Reservation", &Reservation},
        {"ResourceSubType", &ResourceSubType},
        {"ResourceType", &ResourceType},
        {"StaticMacAddress", &StaticMacAddress},
        {"VirtualQuantity", &VirtualQuantity},
        {"VirtualSystemIdentifiers", &VirtualSystemIdentifiers},
        {"Weight", &Weight},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_SyntheticEthernetPortSettingData::SetDefaults() {
    const Default values[] = {
        {&Address, "000000000000"},
        {&AllocationUnits, "Ports"},
        {&AutomaticAllocation, "TRUE"},
        {&AutomaticDeallocation, "TRUE"},
        {&Caption, "Ethernet Port"},
        {&Connection, ""},
        {&ConsumerVisibility, "3"},
        {&Description, "Settings for the Microsoft Synthetic Ethernet Port."},
        {&ElementName, "Network Adapter"},
        {&Limit, "1"},
        {&Reservation, "1"},
        {&ResourceSubType, "Microsoft Synthetic Ethernet Port"},
        {&ResourceType, "10"},
        {&StaticMacAddress, "FALSE"},
        {&VirtualQuantity, "1"},
        {&VirtualSystemIdentifiers, "{dc92235d-8ea0-446b-8a61-bc741371599e}"},
        {&Weight, "0"},
    };
    return SetTexts(m_log, values, std::size(values));
}

EXP_Msvm_SwitchPort::EXP_Msvm_SwitchPort(api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      AllowMacSpoofing(log, memory),
      BroadcastResetSupported(log, memory),
      Caption(log, memory),
      ChimneyOffloadLimit(log, memory),
      ChimneyOffloadUsage(log, memory),
      ChimneyOffloadWeight(log, memory),
      CreationClassName(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      EnabledDefault(log, memory),
      EnabledState(log, memory),
      HealthState(log, memory),
      InstallDate(log, memory),
      Name(log, memory),
      NameFormat(log, memory),
      OperationalStatus(log, memory),
      OtherEnabledState(log, memory),
      OtherTypeDescription(log, memory),
      PortNumber(log, memory),
      ProtocolIFType(log, memory),
      ProtocolType(log, memory),
      RequestedState(log, memory),
      ScopeOfResidence(log, memory),
      Status(log, memory),
      StatusDescriptions(log, memory),
      SystemCreationClassName(log, memory),
      SystemName(log, memory),
      TimeOfLastStateChange(log, memory),
      VMQOffloadLimit(log, memory),
      VMQOffloadUsage(log, memory),
      VMQOffloadWeight(log, memory) {}

EXP_Msvm_SwitchPort::~EXP_Msvm_SwitchPort() = default;

Result EXP_Msvm_SwitchPort::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                   VmXMLNode* parent, VmXMLNode** out) {
    const Property props[] = {
        {"AllowMacSpoofing", &AllowMacSpoofing},
        {"BroadcastResetSupported", &BroadcastResetSupported},
        {"Caption", &Caption},
        {"ChimneyOffloadLimit", &ChimneyOffloadLimit},
        {"ChimneyOffloadUsage", &ChimneyOffloadUsage},
        {"ChimneyOffloadWeight", &ChimneyOffloadWeight},
        {"CreationClassName", &CreationClassName},
        {"Description", &Description},
        {"ElementName", &ElementName},
        {"EnabledDefault", &EnabledDefault},
        {"EnabledState", &EnabledState},
        {"HealthState", &HealthState},
        {"InstallDate", &InstallDate},
        {"Name", &Name},
        {"NameFormat", &NameFormat},
        {"OperationalStatus", &OperationalStatus},
        {"OtherEnabledState", &OtherEnabledState},
        {"OtherTypeDescription", &OtherTypeDescription},
        {"PortNumber", &PortNumber},
        {"ProtocolIFType", &ProtocolIFType},
        {"ProtocolType", &ProtocolType},
        {"RequestedState", &RequestedState},
        {"ScopeOfResidence", &ScopeOfResidence},
        {"Status", &Status},
        {"StatusDescriptions", &StatusDescriptions},
        {"SystemCreationClassName", &SystemCreationClassName},
        {"SystemName", &SystemName},
        {"TimeOfLastStateChange", &TimeOfLastStateChange},
        {"VMQOffloadLimit", &VMQOffloadLimit},
        {"VMQOffloadUsage", &VMQOffloadUsage},
        {"VMQOffloadWeight", &VMQOffloadWeight},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_SwitchPort::SetDefaults() {
    const Default values[] = {
        {&AllowMacSpoofing, "FALSE"},
        {&BroadcastResetSupported, "FALSE"},
        {&Caption, "Switch Port"},
        {&ChimneyOffloadLimit, "0"},
        {&ChimneyOffloadUsage, "0"},
        {&ChimneyOffloadWeight, "100"},
        {&CreationClassName, "Msvm_SwitchPort"},
        {&Description, "Microsoft Virtual Switch Port"},
        {&ElementName, "f6b7440e-2432-4b8d-8f76-4a7a8bb752df"},
        {&EnabledDefault, "2"},
        {&EnabledState, "5"},
        {&HealthState, "5"},
        {&Name, "f6b7440e-2432-4b8d-8f76-4a7a8bb752df"},
        {&OperationalStatus, "2"},
        {&OtherTypeDescription, "Virtual Ethernet"},
        {&ProtocolIFType, "1"},
        {&RequestedState, "12"},
        {&ScopeOfResidence, ""},
        {&Status, "OK"},
        {&StatusDescriptions, "OK"},
        {&SystemCreationClassName, "Msvm_VirtualSwitch"},
        {&SystemName, "Switch-SM-3da6b35a-2ef3-45ee-bb10-bd00e5d6a5ae-0"},
        {&VMQOffloadLimit, "0"},
        {&VMQOffloadUsage, "0"},
        {&VMQOffloadWeight, "100"},
    };
    return SetTexts(m_log, values, std::size(values));
}

EXP_Msvm_VirtualSwitch::EXP_Msvm_VirtualSwitch(api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      Caption(log, memory),
      CreationClassName(log, memory),
      Dedicated(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      EnabledDefault(log, memory),
      EnabledState(log, memory),
      HealthState(log, memory),
      IdentifyingDescriptions(log, memory),
      InstallDate(log, memory),
      MaxChimneyOffloads(log, memory),
      MaxVMQOffloads(log, memory),
      Name(log, memory),
      NameFormat(log, memory),
      NumLearnableAddresses(log, memory),
      OperationalStatus(log, memory),
      OtherDedicatedDescriptions(log, memory),
      OtherEnabledState(log, memory),
      OtherIdentifyingInfo(log, memory),
      PowerManagementCapabilities(log, memory),
      PrimaryOwnerContact(log, memory),
      PrimaryOwnerName(log, memory),
      RequestedState(log, memory),
      ResetCapability(log, memory),
      Roles(log, memory),
      ScopeOfResidence(log, memory),
      StatusDescriptions(log, memory),
      Status(log, memory),
      TimeOfLastStateChange(log, memory) {}

EXP_Msvm_VirtualSwitch::~EXP_Msvm_VirtualSwitch() = default;

Result EXP_Msvm_VirtualSwitch::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                      VmXMLNode* parent, VmXMLNode** out) {
    const Property props[] = {
        {"Caption", &Caption},
        {"CreationClassName", &CreationClassName},
        {"Dedicated", &Dedicated},
        {"Description", &Description},
        {"ElementName", &ElementName},
        {"EnabledDefault", &EnabledDefault},
        {"EnabledState", &EnabledState},
        {"HealthState", &HealthState},
        {"IdentifyingDescriptions", &IdentifyingDescriptions},
        {"InstallDate", &InstallDate},
        {"MaxChimneyOffloads", &MaxChimneyOffloads},
        {"MaxVMQOffloads", &MaxVMQOffloads},
        {"Name", &Name},
        {"NameFormat", &NameFormat},
        {"NumLearnableAddresses", &NumLearnableAddresses},
        {"OperationalStatus", &OperationalStatus},
        {"OtherDedicatedDescriptions", &OtherDedicatedDescriptions},
        {"OtherEnabledState", &OtherEnabledState},
        {"OtherIdentifyingInfo", &OtherIdentifyingInfo},
        {"PowerManagementCapabilities", &PowerManagementCapabilities},
        {"PrimaryOwnerContact", &PrimaryOwnerContact},
        {"PrimaryOwnerName", &PrimaryOwnerName},
        {"RequestedState", &RequestedState},
        {"ResetCapability", &ResetCapability},
        {"Roles", &Roles},
        {"ScopeOfResidence", &ScopeOfResidence},
        {"StatusDescriptions", &StatusDescriptions},
        {"Status", &Status},
        {"TimeOfLastStateChange", &TimeOfLastStateChange},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_VirtualSwitch::SetDefaults() {
    const Default values[] = {
        {&Caption, "Virtual Switch"},
        {&CreationClassName, "Msvm_VirtualSwitch"},
        {&Description, "Microsoft Virtual Switch"},
        {&ElementName, "Local Area Connection 2 - Virtual Network"},
        {&EnabledDefault, "2"},
        {&EnabledState, "5"},
        {&HealthState, "5"},
        {&MaxChimneyOffloads, "0"},
        {&MaxVMQOffloads, "0"},
        {&Name, "Switch-SM-3da6b35a-2ef3-45ee-bb10-bd00e5d6a5ae-0"},
        {&NumLearnableAddresses, "1024"},
        {&OperationalStatus, "2"},
        {&RequestedState, "12"},
        {&ResetCapability, "5"},
        {&ScopeOfResidence, ""},
        {&StatusDescriptions, "OK"},
    };
    return SetTexts(m_log, values, std::size(values));
}

Exp_Msvm_VLANEndpointSettingData::Exp_Msvm_VLANEndpointSettingData(api::ILog* log,
                                                                   api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      AccessVLAN(log, memory),
      Caption(log, memory),
      DefaultVLAN(log, memory),
      Description(log, memory),
      ElementName(log, memory),
      InstanceID(log, memory),
      NativeVLAN(log, memory),
      PruneEligibleVLANList(log, memory),
      TrunkedVLANList(log, memory) {}

Exp_Msvm_VLANEndpointSettingData::~Exp_Msvm_VLANEndpointSettingData() = default;

Result Exp_Msvm_VLANEndpointSettingData::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                                VmXMLNode* parent, VmXMLNode** out) {
    const Property props[] = {
        {"AccessVLAN", &AccessVLAN},           {"Caption", &Caption},
        {"DefaultVLAN", &DefaultVLAN},         {"Description", &Description},
        {"ElementName", &ElementName},         {"InstanceID", &InstanceID},
        {"NativeVLAN", &NativeVLAN},           {"PruneEligibleVLANList", &PruneEligibleVLANList},
        {"TrunkedVLANList", &TrunkedVLANList},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result Exp_Msvm_VLANEndpointSettingData::SetDefaults() {
    const Default values[] = {
        {&AccessVLAN, "0"},
        {&Caption, "VLAN Endpoint"},
        {&DefaultVLAN, "0"},
        {&Description, "Settings for the Microsoft VLAN Endpoint."},
        {&ElementName, "f6b7440e-2432-4b8d-8f76-4a7a8bb752df"},
        {&InstanceID,
         "Microsoft:NetworkVSP:Switch-SM-3da6b35a-2ef3-45ee-bb10-bd00e5d6a5ae-0\\f6b7440e-2432-"
         "4b8d-8f76-4a7a8bb752df"},
        {&NativeVLAN, "0"},
    };
    return SetTexts(m_log, values, std::size(values));
}

EXP_Msvm_MemorySettingData::EXP_Msvm_MemorySettingData(api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      Address(log, memory, true),
      AllocationUnits(log, memory),
      AutomaticAllocation(log, memory),
      AutomaticDeallocation(log, memory),
      Caption(log, memory),
      Connection(log, memory, true),
      ConsumerVisibility(log, memory, true),
      Description(log, memory),
      DeviceID(log, memory),
      DeviceIDFormat(log, memory),
      DynamicMemoryEnabled(log, memory, true),
      ElementName(log, memory),
      HostResource(log, memory),
      InstanceID(log, memory),
      IsVirtualized(log, memory),
      Limit(log, memory),
      MappingBehavior(log, memory, true),
      OtherResourceType(log, memory),
      Parent(log, memory, true),
      PoolID(log, memory),
      Reservation(log, memory),
      ResourceSubType(log, memory),
      ResourceType(log, memory),
      VirtualQuantity(log, memory),
      Weight(log, memory) {}

EXP_Msvm_MemorySettingData::~EXP_Msvm_MemorySettingData() = default;

Result EXP_Msvm_MemorySettingData::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                          VmXMLNode* parent, VmXMLNode** out) {
    const Property props[] = {
        {"Address", &Address},
        {"AllocationUnits", &AllocationUnits},
        {"AutomaticAllocation", &AutomaticAllocation},
        {"AutomaticDeallocation", &AutomaticDeallocation},
        {"Caption", &Caption},
        {"Connection", &Connection},
        {"ConsumerVisibility", &ConsumerVisibility},
        {"Description", &Description},
        {"DeviceID", &DeviceID},
        {"DeviceIDFormat", &DeviceIDFormat},
        {"DynamicMemoryEnabled", &DynamicMemoryEnabled},
        {"ElementName", &ElementName},
        {"HostResource", &HostResource},
        {"InstanceID", &InstanceID},
        {"IsVirtualized", &IsVirtualized},
        {"Limit", &Limit},
        {"MappingBehavior", &MappingBehavior},
        {"OtherResourceType", &OtherResourceType},
        {"Parent", &Parent},
        {"PoolID", &PoolID},
        {"Reservation", &Reservation},
        {"ResourceSubType", &ResourceSubType},
        {"ResourceType", &ResourceType},
        {"VirtualQuantity", &VirtualQuantity},
        {"Weight", &Weight},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_MemorySettingData::SetDefaults() {
    const Default values[] = {
        {&AllocationUnits, "MB"},
        {&AutomaticAllocation, "TRUE"},
        {&AutomaticDeallocation, "TRUE"},
        {&Caption, "Memory"},
        {&Description, "Settings for Microsoft Virtual Machine Memory."},
        {&DynamicMemoryEnabled, "FALSE"},
        {&ElementName, "Memory"},
        {&IsVirtualized, "TRUE"},
        {&ResourceSubType, "Microsoft Virtual Machine Memory"},
        {&ResourceType, "4"},
        {&Weight, "0"},
    };
    return SetTexts(m_log, values, std::size(values));
}

EXP_Msvm_ProcessorSettingData::EXP_Msvm_ProcessorSettingData(api::ILog* log,
                                                             api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      Address(log, memory, true),
      AllocationUnits(log, memory),
      AutomaticAllocation(log, memory),
      AutomaticDeallocation(log, memory),
      Caption(log, memory),
      Connection(log, memory, true),
      ConsumerVisibility(log, memory, true),
      Description(log, memory),
      DeviceID(log, memory),
      DeviceIDFormat(log, memory),
      ElementName(log, memory),
      HostResource(log, memory),
      InstanceID(log, memory),
      IsVirtualized(log, memory),
      Limit(log, memory),
      LimitCPUID(log, memory),
      LimitProcessorFeatures(log, memory),
      MappingBehavior(log, memory, true),
      OtherResourceType(log, memory),
      Parent(log, memory, true),
      PoolID(log, memory),
      ProcessorsPerSocket(log, memory),
      Reservation(log, memory),
      ResourceSubType(log, memory),
      ResourceType(log, memory),
      SocketCount(log, memory),
      ThreadsEnabled(log, memory, true),
      VirtualQuantity(log, memory),
      Weight(log, memory) {}

EXP_Msvm_ProcessorSettingData::~EXP_Msvm_ProcessorSettingData() = default;

Result EXP_Msvm_ProcessorSettingData::Export(const char* name, uint32_t flags, VmXMLDoc* doc,
                                             VmXMLNode* parent, VmXMLNode** out) {
    const Property props[] = {
        {"Address", &Address},
        {"AllocationUnits", &AllocationUnits},
        {"AutomaticAllocation", &AutomaticAllocation},
        {"AutomaticDeallocation", &AutomaticDeallocation},
        {"Caption", &Caption},
        {"Connection", &Connection},
        {"ConsumerVisibility", &ConsumerVisibility},
        {"Description", &Description},
        {"DeviceID", &DeviceID},
        {"DeviceIDFormat", &DeviceIDFormat},
        {"ElementName", &ElementName},
        {"HostResource", &HostResource},
        {"InstanceID", &InstanceID},
        {"IsVirtualized", &IsVirtualized},
        {"Limit", &Limit},
        {"LimitCPUID", &LimitCPUID},
        {"LimitProcessorFeatures", &LimitProcessorFeatures},
        {"MappingBehavior", &MappingBehavior},
        {"OtherResourceType", &OtherResourceType},
        {"Parent", &Parent},
        {"PoolID", &PoolID},
        {"ProcessorsPerSocket", &ProcessorsPerSocket},
        {"Reservation", &Reservation},
        {"ResourceSubType", &ResourceSubType},
        {"ResourceType", &ResourceType},
        {"SocketCount", &SocketCount},
        {"ThreadsEnabled", &ThreadsEnabled},
        {"VirtualQuantity", &VirtualQuantity},
        {"Weight", &Weight},
    };
    return ExportMembers(m_log, name, flags, doc, parent, out, props, std::size(props));
}

Result EXP_Msvm_ProcessorSettingData::SetDefaults() {
    const Default values[] = {
        {&AllocationUnits, "Processor Cores"},
        {&AutomaticAllocation, "TRUE"},
        {&AutomaticDeallocation, "TRUE"},
        {&Caption, "Processor"},
        {&Description, "Settings for Microsoft Virtual Processor."},
        {&ElementName, "Processor"},
        {&IsVirtualized, "TRUE"},
        {&Limit, "100000"},
        {&LimitCPUID, "FALSE"},
        {&LimitProcessorFeatures, "FALSE"},
        {&Reservation, "0"},
        {&ResourceSubType, "Microsoft Processor"},
        {&ResourceType, "3"},
        {&Weight, "100"},
    };
    return SetTexts(m_log, values, std::size(values));
}
EXP_Declgroup::EXP_Declgroup(api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory),
      exportSettings(log, memory),
      globalSettings(log, memory),
      systemSettings(log, memory),
      resources(log, memory),
      ethernetPort(log, memory),
      switchPort(log, memory),
      virtualSwitch(log, memory),
      vlanEndpoint(log, memory),
      memory(log, memory),
      processor(log, memory) {}

EXP_Declgroup::~EXP_Declgroup() = default;

Result EXP_Declgroup::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                             VmXMLNode** out) {
    (void)flags;
    Property members[10];
    size_t count = 0;
    members[count++] = {"Msvm_VirtualSystemExportSettingData", &exportSettings};
    members[count++] = {"Msvm_VirtualSystemGlobalSettingData", &globalSettings};
    members[count++] = {"Msvm_VirtualSystemSettingData", &systemSettings};
    members[count++] = {"Msvm_ResourceAllocationSettingData", &resources};
    if (hasNetworkAdapter) {
        members[count++] = {"Msvm_SyntheticEthernetPortSettingData", &ethernetPort};
        // The switch follows the port only when the port is connected.
        if (ethernetPort.Props().Connection.IsSpecified()) {
            members[count++] = {"Msvm_SwitchPort", &switchPort};
            members[count++] = {"Msvm_VirtualSwitch", &virtualSwitch};
            members[count++] = {"Msvm_VLANEndpointSettingData", &vlanEndpoint};
        }
    }
    members[count++] = {"Msvm_MemorySettingData", &memory};
    members[count++] = {"Msvm_ProcessorSettingData", &processor};
    return ExportMembers(m_log, name, kNodeInline, doc, parent, out, members, count);
}

EXP_Declarations::EXP_Declarations(api::ILog* log, api::IMemoryManager* memory)
    : XMLEntry(log, memory), group(log, memory) {}

EXP_Declarations::~EXP_Declarations() = default;

Result EXP_Declarations::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                                VmXMLNode** out) {
    const Property members[] = {{"DECLGROUP", &group}};
    return ExportMembers(m_log, name, flags, doc, parent, out, members, std::size(members));
}

}  // namespace VM
