// The element classes of the Hyper-V export folder: the "configuration"
// element of config.xml and the CIM declaration document of the machine's
// .exp file, with one value class per CIM property type.
#pragma once

#include <cstdint>

#include "vm/src/base/vmxml.h"

namespace VM {

// A value entry of the export's documents.
class EXP_Value : public XMLBaseEntry {
public:
    using XMLBaseEntry::XMLBaseEntry;
};

// config.xml values: an element with a "type" attribute and the text.
class EXP_XML_string : public EXP_Value {
public:
    EXP_XML_string(api::ILog* log, api::IMemoryManager* memory);
};

// Values are kept as text, so the caller chooses the case of the word: InternalCreate writes
// "true" here, while AddResource writes "TRUE" into the CIM booleans of the .exp document.
class EXP_XML_bool : public EXP_Value {
public:
    EXP_XML_bool(api::ILog* log, api::IMemoryManager* memory);
};

// One disk of config.xml: where the importer finds the image.
class VMC_vhd : public XMLEntry {
public:
    // CreateDeviceInternal adds one of these for each hard disk it creates; controllers and CD-ROM
    // drives add none. The entry is made before the matching resources and is taken out again if a
    // later step fails, so that both documents list the same disks.
    VMC_vhd(api::ILog* log, api::IMemoryManager* memory);
    ~VMC_vhd() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;

    // Built from the image's file name, without its folder. The same string goes into Connection
    // of the disk image resource, and the two must stay equal for both documents to name one file.
    EXP_XML_string source;
    // CreateDeviceInternal stores an empty text here rather than leaving the value untouched.
    EXP_XML_string target;
};

class VMC_vhd_list : public XMLTypedList<VMC_vhd> {
public:
    using XMLTypedList<VMC_vhd>::XMLTypedList;
};

// The root of config.xml.
class EXP_configuration : public XMLEntry {
public:
    EXP_configuration(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_configuration() override;
    // WriteConfigXml calls this with the name "configuration", flags 0 and a null parent, which
    // makes the element the root of its document.
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;

    // InternalCreate gives both data roots an empty text before anything else is filled in.
    EXP_XML_string SnapShotDataRoot;
    EXP_XML_string ExternalDataRoot;
    // Filled by CreateDeviceInternal, one entry per hard disk in order of creation. A failed
    // creation removes its entry by pointer, so the position of an entry is not used to find it.
    VMC_vhd_list vhd;
    EXP_XML_bool VmStateCopied;
};

// CIM properties. The propagated flag is fixed per property by its class;
// it is written only while the property has no value.
#define VM_EXP_CIM_VALUE_CLASS(NAME)                                                \
    class NAME : public EXP_Value {                                                 \
    public:                                                                         \
        NAME(api::ILog* log, api::IMemoryManager* memory, bool propagated = false); \
    };
// These classes add nothing to EXP_Value but a constructor, so the C++ type of a property does not
// restrict which setter is called on it. SetMemorySize uses SetNumber on a uint64, AddResource
// uses SetText("TRUE") on a boolean, and the string property Address takes SetNumber(1) and is
// read back with GetNumber.
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_string)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_boolean)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_uint8)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_uint16)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_uint32)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_uint64)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_datetime)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_uint16_array)
VM_EXP_CIM_VALUE_CLASS(EXP_CIM_string_array)
#undef VM_EXP_CIM_VALUE_CLASS

// Msvm_VirtualSystemExportSettingData: properties in writing order.
class EXP_Msvm_VirtualSystemExportSettingData : public XMLEntry {
public:
    EXP_Msvm_VirtualSystemExportSettingData(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_VirtualSystemExportSettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_string Caption;
    EXP_CIM_uint8 CopySnapshotConfiguration;
    EXP_CIM_boolean CopyVmRuntimeInformation;
    EXP_CIM_boolean CopyVmStorage;
    EXP_CIM_boolean CreateVmExportSubdirectory;
    EXP_CIM_string Description;
    EXP_CIM_string ElementName;
    // The bare machine prefix, "Microsoft:" and the 36-character identifier, with no tail.
    // UpdateId writes the same text into InstanceID of the system settings.
    EXP_CIM_string InstanceID;
    EXP_CIM_string SnapshotVirtualSystem;
};

// Msvm_VirtualSystemGlobalSettingData: properties in writing order.
class EXP_Msvm_VirtualSystemGlobalSettingData : public XMLEntry {
public:
    EXP_Msvm_VirtualSystemGlobalSettingData(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_VirtualSystemGlobalSettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_string AdditionalRecoveryInformation;
    EXP_CIM_boolean AllowFullSCSICommandSet;
    EXP_CIM_boolean AutoActivate;
    EXP_CIM_uint16 AutomaticRecoveryAction;
    EXP_CIM_uint16 AutomaticShutdownAction;
    EXP_CIM_uint16 AutomaticStartupAction;
    EXP_CIM_datetime AutomaticStartupActionDelay;
    EXP_CIM_string Caption;
    EXP_CIM_datetime CreationTime;
    EXP_CIM_uint32 DebugChannelId;
    EXP_CIM_string Description;
    // The machine's name. SetName stores it here and in the system settings, but GetName reads
    // this copy alone, so code that changes a name must write both.
    EXP_CIM_string ElementName;
    EXP_CIM_string ExternalDataRoot;
    // The machine prefix followed by \Global; UpdateId rewrites the whole text when the identifier
    // changes.
    EXP_CIM_string InstanceID;
    EXP_CIM_string OtherVirtualSystemType;
    EXP_CIM_string ScopeOfResidence;
    EXP_CIM_uint16 SettingType;
    EXP_CIM_string SnapshotDataRoot;
    // The identifier alone, without "Microsoft:" in front, unlike the InstanceID values. The
    // system settings carry the same text in their own SystemName.
    EXP_CIM_string SystemName;
    EXP_CIM_string Version;
    EXP_CIM_uint16 VirtualSystemType;
};

// Msvm_VirtualSystemSettingData: properties in writing order.
class EXP_Msvm_VirtualSystemSettingData : public XMLEntry {
public:
    EXP_Msvm_VirtualSystemSettingData(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_VirtualSystemSettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_boolean AutoActivate;
    EXP_CIM_string BaseBoardSerialNumber;
    EXP_CIM_string BIOSGUID;
    EXP_CIM_boolean BIOSNumLock;
    EXP_CIM_string BIOSSerialNumber;
    EXP_CIM_uint16_array BootOrder;
    EXP_CIM_string Caption;
    EXP_CIM_string ChassisAssetTag;
    EXP_CIM_string ChassisSerialNumber;
    EXP_CIM_datetime CreationTime;
    EXP_CIM_string Description;
    // The second copy of the machine's name, kept equal to the one in the global settings by
    // SetName.
    EXP_CIM_string ElementName;
    EXP_CIM_string InstanceID;
    EXP_CIM_string Notes;
    EXP_CIM_uint16_array NumaNodeList;
    EXP_CIM_boolean NumaNodesAreRequired;
    EXP_CIM_string OtherVirtualSystemType;
    EXP_CIM_string Parent;
    EXP_CIM_uint16 SettingType;
    EXP_CIM_string SystemName;
    EXP_CIM_uint16 VirtualSystemType;
};

// Msvm_ResourceAllocationSettingData: properties in writing order.
class EXP_Msvm_ResourceAllocationSettingData : public XMLEntry {
public:
    // This class has no SetDefaults: AddResource fills a new entry from the g_Resources row of its
    // kind, and CreateDeviceInternal then completes drives and disk images.
    EXP_Msvm_ResourceAllocationSettingData(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_ResourceAllocationSettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;

    // The meaning depends on the kind of entry. An IDE controller holds its number, a drive holds
    // its location on the controller, and the display holds a fixed text. Keyboard, mouse and disk
    // image entries are created without one, so readers check for a null text first.
    EXP_CIM_string Address;
    EXP_CIM_string AllocationUnits;
    EXP_CIM_boolean AutomaticAllocation;
    EXP_CIM_boolean AutomaticDeallocation;
    EXP_CIM_string Caption;
    // Set for disk image entries, to the same string as source in config.xml.
    EXP_CIM_string_array Connection;
    EXP_CIM_uint16 ConsumerVisibility;
    EXP_CIM_string Description;
    // More than a label: GetResourceType and SearchResource recognize an entry by the start of
    // this text. An entry renamed to something that begins with no caption of g_Resources is no
    // longer counted as a device.
    EXP_CIM_string ElementName;
    EXP_CIM_string_array HostResource;
    // Children name their parent by this text, so it must be final before SetParentID copies it
    // into a child. If it changes later, the Parent values that quote it must change too, as
    // UpdateId does for the machine prefix.
    EXP_CIM_string InstanceID;
    EXP_CIM_uint64 Limit;
    EXP_CIM_uint16 MappingBehavior;
    EXP_CIM_string OtherResourceType;
    // A reference that quotes the parent's InstanceID with its backslashes doubled. Null or empty
    // text marks a top-level entry; see SetParentID for the format and RefersTo for the
    // comparison.
    EXP_CIM_string Parent;
    EXP_CIM_string PoolID;
    EXP_CIM_uint64 Reservation;
    EXP_CIM_string ResourceSubType;
    // Not enough to tell entries apart, because keyboard and mouse both use 13. That is why the
    // kind is taken from ElementName.
    EXP_CIM_uint16 ResourceType;
    EXP_CIM_uint64 VirtualQuantity;
    EXP_CIM_string_array VirtualSystemIdentifiers;
    EXP_CIM_uint32 Weight;
};

// Msvm_SyntheticEthernetPortSettingData: properties in writing order.
class EXP_Msvm_SyntheticEthernetPortSettingData : public XMLEntry {
public:
    // Has the properties of the resource class plus StaticMacAddress, but is a single member of
    // the group instead of a list entry. It therefore never shows up in scans of the resource
    // list, and the device methods handle it separately.
    EXP_Msvm_SyntheticEthernetPortSettingData(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_SyntheticEthernetPortSettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_string Address;
    EXP_CIM_string AllocationUnits;
    EXP_CIM_boolean AutomaticAllocation;
    EXP_CIM_boolean AutomaticDeallocation;
    EXP_CIM_string Caption;
    EXP_CIM_string_array Connection;
    EXP_CIM_uint16 ConsumerVisibility;
    EXP_CIM_string Description;
    EXP_CIM_string ElementName;
    EXP_CIM_string_array HostResource;
    // Machine prefix plus a fixed tail. With one port per machine, no number is needed to keep it
    // distinct.
    EXP_CIM_string InstanceID;
    EXP_CIM_uint64 Limit;
    EXP_CIM_uint16 MappingBehavior;
    EXP_CIM_string OtherResourceType;
    EXP_CIM_string Parent;
    EXP_CIM_string PoolID;
    EXP_CIM_uint64 Reservation;
    EXP_CIM_string ResourceSubType;
    EXP_CIM_uint16 ResourceType;
    EXP_CIM_boolean StaticMacAddress;
    EXP_CIM_uint64 VirtualQuantity;
    EXP_CIM_string_array VirtualSystemIdentifiers;
    EXP_CIM_uint32 Weight;
};

// Msvm_SwitchPort: properties in writing order.
class EXP_Msvm_SwitchPort : public XMLEntry {
public:
    // Has no InstanceID, so a change of the machine identifier in UpdateId does not touch this
    // object. The same holds for EXP_Msvm_VirtualSwitch.
    EXP_Msvm_SwitchPort(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_SwitchPort() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_boolean AllowMacSpoofing;
    EXP_CIM_boolean BroadcastResetSupported;
    EXP_CIM_string Caption;
    EXP_CIM_uint32 ChimneyOffloadLimit;
    EXP_CIM_uint32 ChimneyOffloadUsage;
    EXP_CIM_uint32 ChimneyOffloadWeight;
    EXP_CIM_string CreationClassName;
    EXP_CIM_string Description;
    EXP_CIM_string ElementName;
    EXP_CIM_uint16 EnabledDefault;
    EXP_CIM_uint16 EnabledState;
    EXP_CIM_uint16 HealthState;
    EXP_CIM_datetime InstallDate;
    EXP_CIM_string Name;
    EXP_CIM_string NameFormat;
    EXP_CIM_uint16_array OperationalStatus;
    EXP_CIM_string OtherEnabledState;
    EXP_CIM_string OtherTypeDescription;
    EXP_CIM_uint16 PortNumber;
    EXP_CIM_uint16 ProtocolIFType;
    EXP_CIM_uint16 ProtocolType;
    EXP_CIM_uint16 RequestedState;
    EXP_CIM_string ScopeOfResidence;
    EXP_CIM_string Status;
    EXP_CIM_string_array StatusDescriptions;
    EXP_CIM_string SystemCreationClassName;
    EXP_CIM_string SystemName;
    EXP_CIM_datetime TimeOfLastStateChange;
    EXP_CIM_uint32 VMQOffloadLimit;
    EXP_CIM_uint32 VMQOffloadUsage;
    EXP_CIM_uint32 VMQOffloadWeight;
};

// Msvm_VirtualSwitch: properties in writing order.
class EXP_Msvm_VirtualSwitch : public XMLEntry {
public:
    EXP_Msvm_VirtualSwitch(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_VirtualSwitch() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_string Caption;
    EXP_CIM_string CreationClassName;
    EXP_CIM_uint16_array Dedicated;
    EXP_CIM_string Description;
    EXP_CIM_string ElementName;
    EXP_CIM_uint16 EnabledDefault;
    EXP_CIM_uint16 EnabledState;
    EXP_CIM_uint16 HealthState;
    EXP_CIM_string_array IdentifyingDescriptions;
    EXP_CIM_datetime InstallDate;
    EXP_CIM_uint32 MaxChimneyOffloads;
    EXP_CIM_uint32 MaxVMQOffloads;
    EXP_CIM_string Name;
    EXP_CIM_string NameFormat;
    EXP_CIM_uint32 NumLearnableAddresses;
    EXP_CIM_uint16_array OperationalStatus;
    EXP_CIM_string_array OtherDedicatedDescriptions;
    EXP_CIM_string OtherEnabledState;
    EXP_CIM_string_array OtherIdentifyingInfo;
    EXP_CIM_uint16_array PowerManagementCapabilities;
    EXP_CIM_string PrimaryOwnerContact;
    EXP_CIM_string PrimaryOwnerName;
    EXP_CIM_uint16 RequestedState;
    EXP_CIM_uint16 ResetCapability;
    EXP_CIM_string_array Roles;
    EXP_CIM_string ScopeOfResidence;
    // StatusDescriptions stands before Status here, while EXP_Msvm_SwitchPort has Status first.
    // Each class has its own order, so do not copy the order of one into another.
    EXP_CIM_string_array StatusDescriptions;
    EXP_CIM_string Status;
    EXP_CIM_datetime TimeOfLastStateChange;
};

// Msvm_VLANEndpointSettingData: properties in writing order.
class Exp_Msvm_VLANEndpointSettingData : public XMLEntry {
public:
    // The name begins with Exp_, not EXP_, and the instance class made from it by the macro below
    // keeps that spelling.
    Exp_Msvm_VLANEndpointSettingData(api::ILog* log, api::IMemoryManager* memory);
    ~Exp_Msvm_VLANEndpointSettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_uint16 AccessVLAN;
    EXP_CIM_string Caption;
    EXP_CIM_uint16 DefaultVLAN;
    EXP_CIM_string Description;
    EXP_CIM_string ElementName;
    EXP_CIM_string InstanceID;
    EXP_CIM_uint16 NativeVLAN;
    EXP_CIM_uint16_array PruneEligibleVLANList;
    EXP_CIM_uint16_array TrunkedVLANList;
};

// Msvm_MemorySettingData: properties in writing order.
class EXP_Msvm_MemorySettingData : public XMLEntry {
public:
    EXP_Msvm_MemorySettingData(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_MemorySettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_string Address;
    EXP_CIM_string AllocationUnits;
    EXP_CIM_boolean AutomaticAllocation;
    EXP_CIM_boolean AutomaticDeallocation;
    EXP_CIM_string Caption;
    EXP_CIM_string_array Connection;
    EXP_CIM_uint16 ConsumerVisibility;
    EXP_CIM_string Description;
    EXP_CIM_string DeviceID;
    EXP_CIM_string DeviceIDFormat;
    EXP_CIM_boolean DynamicMemoryEnabled;
    EXP_CIM_string ElementName;
    EXP_CIM_string_array HostResource;
    EXP_CIM_string InstanceID;
    EXP_CIM_boolean IsVirtualized;
    // In megabytes, like Reservation and VirtualQuantity. SetMemorySize writes one number to all
    // three, and GetMemorySize logs a warning when they differ.
    EXP_CIM_uint64 Limit;
    EXP_CIM_uint16 MappingBehavior;
    EXP_CIM_string OtherResourceType;
    EXP_CIM_string Parent;
    EXP_CIM_string PoolID;
    EXP_CIM_uint64 Reservation;
    EXP_CIM_string ResourceSubType;
    EXP_CIM_uint16 ResourceType;
    // The value that GetMemorySize returns, even when the other two disagree with it.
    EXP_CIM_uint64 VirtualQuantity;
    EXP_CIM_uint32 Weight;
};

// Msvm_ProcessorSettingData: properties in writing order.
class EXP_Msvm_ProcessorSettingData : public XMLEntry {
public:
    EXP_Msvm_ProcessorSettingData(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Msvm_ProcessorSettingData() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // The values a fresh machine writes.
    Result SetDefaults();

    EXP_CIM_string Address;
    EXP_CIM_string AllocationUnits;
    EXP_CIM_boolean AutomaticAllocation;
    EXP_CIM_boolean AutomaticDeallocation;
    EXP_CIM_string Caption;
    EXP_CIM_string_array Connection;
    EXP_CIM_uint16 ConsumerVisibility;
    EXP_CIM_string Description;
    EXP_CIM_string DeviceID;
    EXP_CIM_string DeviceIDFormat;
    EXP_CIM_string ElementName;
    EXP_CIM_string_array HostResource;
    EXP_CIM_string InstanceID;
    EXP_CIM_boolean IsVirtualized;
    EXP_CIM_uint64 Limit;
    EXP_CIM_boolean LimitCPUID;
    EXP_CIM_boolean LimitProcessorFeatures;
    EXP_CIM_uint16 MappingBehavior;
    EXP_CIM_string OtherResourceType;
    EXP_CIM_string Parent;
    EXP_CIM_string PoolID;
    // Multiplied by SocketCount to give the processor count, so 2 per socket on 3 sockets reads as
    // 6. SetProcessorsNumber always stores 1 here and puts the count into SocketCount.
    EXP_CIM_uint16 ProcessorsPerSocket;
    EXP_CIM_uint64 Reservation;
    EXP_CIM_string ResourceSubType;
    EXP_CIM_uint16 ResourceType;
    EXP_CIM_uint16 SocketCount;
    EXP_CIM_boolean ThreadsEnabled;
    // SetProcessorsNumber keeps this equal to the count it was given, but GetProcessorsNumber does
    // not read it.
    EXP_CIM_uint64 VirtualQuantity;
    EXP_CIM_uint32 Weight;
};
// A CIM instance: the "VALUE.OBJECT" wrapper around its own property object.
template <class Properties>
class EXP_CIMInstanceOf : public XMLCIMInstance {
public:
    // The base is constructed before m_properties, so it receives the address of an object that
    // does not exist yet. The XMLCIMInstance constructor may keep that pointer but must not use
    // what it points to.
    EXP_CIMInstanceOf(api::ILog* log, api::IMemoryManager* memory)
        : XMLCIMInstance(log, memory, &m_properties), m_properties(log, memory) {}
    // Destruction runs the other way round: m_properties is gone by the time the base destructor
    // runs, so that destructor must not reach through its pointer.
    ~EXP_CIMInstanceOf() override = default;

    // The way to the typed properties; the wrapper itself holds no values. Callers chain it, as in
    // processor.Props().SocketCount.
    Properties& Props() { return m_properties; }
    const Properties& Props() const { return m_properties; }

private:
    // Held by value, so the base's pointer stays good exactly as long as this object stays where
    // it was constructed.
    Properties m_properties;
};

// Makes a real class for each property class, not an alias, by pasting _CIM to its name. The
// classes add only the constructor that takes log and memory, which passes both on.
#define VM_EXP_CIM_INSTANCE_CLASS(NAME)                         \
    class NAME##_CIM : public EXP_CIMInstanceOf<NAME> {         \
    public:                                                     \
        NAME##_CIM(api::ILog* log, api::IMemoryManager* memory) \
            : EXP_CIMInstanceOf<NAME>(log, memory) {}           \
    };
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_VirtualSystemExportSettingData)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_VirtualSystemGlobalSettingData)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_VirtualSystemSettingData)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_ResourceAllocationSettingData)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_SyntheticEthernetPortSettingData)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_SwitchPort)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_VirtualSwitch)
VM_EXP_CIM_INSTANCE_CLASS(Exp_Msvm_VLANEndpointSettingData)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_MemorySettingData)
VM_EXP_CIM_INSTANCE_CLASS(EXP_Msvm_ProcessorSettingData)
#undef VM_EXP_CIM_INSTANCE_CLASS

// The resource entries of the machine, in the order they were added.
// Exported under the class name, every entry in list order.
class EXP_Msvm_ResourceAllocationSettingData_CIM_list
    : public XMLTypedList<EXP_Msvm_ResourceAllocationSettingData_CIM> {
public:
    using XMLTypedList<EXP_Msvm_ResourceAllocationSettingData_CIM>::XMLTypedList;
};

// The content of the .exp document below its root: one fixed object for each singleton of the
// machine and a list for the resources that can occur many times. VmExpVMachine uses these members
// directly as its model, so there is no separate state to synchronize before a save.
class EXP_Declgroup : public XMLEntry {
public:
    EXP_Declgroup(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Declgroup() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;

    EXP_Msvm_VirtualSystemExportSettingData_CIM exportSettings;
    EXP_Msvm_VirtualSystemGlobalSettingData_CIM globalSettings;
    EXP_Msvm_VirtualSystemSettingData_CIM systemSettings;
    // List order carries meaning. Controllers are found by their position among controllers, and
    // drives are indexed by their position among the drives of one controller, so reordering
    // entries would renumber devices.
    EXP_Msvm_ResourceAllocationSettingData_CIM_list resources;
    // There is room for one adapter, which is why CreateDeviceInternal refuses a second one with
    // kErrDeviceLimit. The object exists and has its defaults even while the machine has no
    // adapter.
    EXP_Msvm_SyntheticEthernetPortSettingData_CIM ethernetPort;
    EXP_Msvm_SwitchPort_CIM switchPort;
    EXP_Msvm_VirtualSwitch_CIM virtualSwitch;
    Exp_Msvm_VLANEndpointSettingData_CIM vlanEndpoint;
    EXP_Msvm_MemorySettingData_CIM memory;
    EXP_Msvm_ProcessorSettingData_CIM processor;
    // Tells whether ethernetPort counts as a device. It starts false and is raised by
    // CreateDeviceInternal; the adapter then takes the index after the last top-level resource.
    bool hasNetworkAdapter = false;
};

// The root of the .exp document. AddToXML exports it under the name "DECLARATIONS" with a null
// parent.
class EXP_Declarations : public XMLEntry {
public:
    EXP_Declarations(api::ILog* log, api::IMemoryManager* memory);
    ~EXP_Declarations() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;

    EXP_Declgroup group;
};

}  // namespace VM
