// The elements of a Hyper-V machine configuration document, the device
// declarations of its manifest and the device versions.
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"
#include "vm/src/base/vmxml.h"
#include "vm/src/hyper/extensiblexmlnode.h"
#include "vm/src/hyper/vmconfigimpl.h"

namespace VM {

// Value entries: an element with a "type" attribute and the value as text,
// written also without a value.
class HYPERV_XML_integer : public XMLBaseEntry {
public:
    HYPERV_XML_integer(api::ILog* log, api::IMemoryManager* memory)
        : XMLBaseEntry(log, memory, 1, 2) {}
};

class HYPERV_XML_string : public XMLBaseEntry {
public:
    HYPERV_XML_string(api::ILog* log, api::IMemoryManager* memory)
        : XMLBaseEntry(log, memory, 2, 2) {}
};

class HYPERV_XML_bool : public XMLBaseEntry {
public:
    HYPERV_XML_bool(api::ILog* log, api::IMemoryManager* memory)
        : XMLBaseEntry(log, memory, 4, 2) {}
    uint32_t SetBool(bool value) { return SetText(value ? "True" : "False"); }
};

// Element classes hold their members as public fields; the owner fills them
// and `Export` writes them in a fixed order under fixed names.
class HypervElement : public XMLEntry {
public:
    HypervElement(api::ILog* log, api::IMemoryManager* memory) : XMLEntry(log, memory) {}
};

class Hyper_Device : public HypervElement {
public:
    Hyper_Device(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), storageAllowFullScsiCommandSet(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_bool storageAllowFullScsiCommandSet;
};

class Hyper_Owner : public HypervElement {
public:
    Hyper_Owner(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), sid(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_string sid;
};

class Hyper_HostShutdown : public HypervElement {
public:
    Hyper_HostShutdown(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), action(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer action;
};

class Hyper_HostStartup : public HypervElement {
public:
    Hyper_HostStartup(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), action(log, memory), delay(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer action;
    HYPERV_XML_integer delay;
};

class Hyper_Power : public HypervElement {
public:
    Hyper_Power(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), hostShutdown(log, memory), hostStartup(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    Hyper_HostShutdown hostShutdown;
    Hyper_HostStartup hostStartup;
};

class Hyper_UnexpectedTermination : public HypervElement {
public:
    Hyper_UnexpectedTermination(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), action(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer action;
};

class Hyper_List : public HypervElement {
public:
    Hyper_List(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), size(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer size;
};

class Hyper_Snapshots : public HypervElement {
public:
    Hyper_Snapshots(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), list(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    Hyper_List list;
};

class Hyper_GlobalSettings : public HypervElement {
public:
    Hyper_GlobalSettings(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          devices(log, memory),
          diskMergePending(log, memory),
          owner(log, memory),
          power(log, memory),
          snapshots(log, memory),
          unexpectedTermination(log, memory),
          vhdPathAcled(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    // Kept but not written: devices, owner, power, unexpectedTermination.
    Hyper_Device devices;
    HYPERV_XML_bool diskMergePending;
    Hyper_Owner owner;
    Hyper_Power power;
    Hyper_Snapshots snapshots;
    Hyper_UnexpectedTermination unexpectedTermination;
    HYPERV_XML_bool vhdPathAcled;
};

class Hyper_Vdev : public HypervElement {
public:
    Hyper_Vdev(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          device(log, memory),
          flags(log, memory),
          instance(log, memory),
          name(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_string device;
    HYPERV_XML_integer flags;
    HYPERV_XML_string instance;
    HYPERV_XML_string name;
};

class Hyper_Vdev_List : public XmlListWithIndexes {
public:
    Hyper_Vdev_List(api::ILog* log, api::IMemoryManager* memory)
        : XmlListWithIndexes(log, memory, 3, 10, 0, 1) {}
    ~Hyper_Vdev_List() override { Clear(); }
    XMLEntry* CreateData() override;
};

class Hyper_Manifest : public HypervElement {
public:
    Hyper_Manifest(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), size(log, memory), vdev(log, memory), version(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer size;
    Hyper_Vdev_List vdev;
    HYPERV_XML_integer version;
};

class Hyper_Savedstate : public HypervElement {
public:
    Hyper_Savedstate(api::ILog* log, api::IMemoryManager* memory) : HypervElement(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
};

class Hyper_Properties : public HypervElement {
public:
    Hyper_Properties(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          globalId(log, memory),
          lastPoweredOffTime(log, memory),
          lastPoweredOnTime(log, memory),
          lastStateChangeTime(log, memory),
          name(log, memory),
          notes(log, memory),
          parentInstanceId(log, memory),
          subtype(log, memory),
          typeId(log, memory),
          version(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_string globalId;
    HYPERV_XML_integer lastPoweredOffTime;
    HYPERV_XML_integer lastPoweredOnTime;
    HYPERV_XML_integer lastStateChangeTime;
    HYPERV_XML_string name;
    HYPERV_XML_string notes;
    HYPERV_XML_string parentInstanceId;
    HYPERV_XML_integer subtype;
    HYPERV_XML_string typeId;
    HYPERV_XML_integer version;
};

class Hyper_Global : public HypervElement {
public:
    Hyper_Global(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), logicalId(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_string logicalId;
};

class Hyper_Bank : public HypervElement {
public:
    Hyper_Bank(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), size(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer size;
};

class Hyper_Memory : public HypervElement {
public:
    Hyper_Memory(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), bank(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    Hyper_Bank bank;
};

class Hyper_Processors : public HypervElement {
public:
    Hyper_Processors(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          count(log, memory),
          limit(log, memory),
          reservation(log, memory),
          weight(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer count;
    HYPERV_XML_integer limit;
    HYPERV_XML_integer reservation;
    HYPERV_XML_integer weight;
};

class Hyper_Topology : public HypervElement {
public:
    Hyper_Topology(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), lowMmioGapMb(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer lowMmioGapMb;
};

class Hyper_Settings : public HypervElement {
public:
    Hyper_Settings(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          global(log, memory),
          memory(log, memory),
          processors(log, memory),
          topology(log, memory),
          stoppedAtHostShutdown(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    Hyper_Global global;
    Hyper_Memory memory;
    Hyper_Processors processors;
    Hyper_Topology topology;
    HYPERV_XML_bool stoppedAtHostShutdown;
};

class Hyper_DeviceType : public HypervElement {
public:
    Hyper_DeviceType(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), vdevVersion(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer vdevVersion;
};

class Hyper_Drive : public HypervElement {
public:
    Hyper_Drive(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), pathname(log, memory), type(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_string pathname;
    HYPERV_XML_string type;
};

class Hyper_Drive_List : public XmlListWithIndexes {
public:
    Hyper_Drive_List(api::ILog* log, api::IMemoryManager* memory)
        : XmlListWithIndexes(log, memory, 1, 10, 0, 0) {}
    ~Hyper_Drive_List() override { Clear(); }
    XMLEntry* CreateData() override;
};

class Hyper_Controller : public HypervElement {
public:
    Hyper_Controller(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory), drive(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    Hyper_Drive_List drive;
};

class Hyper_Controller_List : public XmlListWithIndexes {
public:
    Hyper_Controller_List(api::ILog* log, api::IMemoryManager* memory)
        : XmlListWithIndexes(log, memory, 1, 10, 0, 0) {}
    ~Hyper_Controller_List() override { Clear(); }
    XMLEntry* CreateData() override;
};

class Hyper_ControllersNode : public HypervElement {
public:
    Hyper_ControllersNode(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          vdevVersion(log, memory),
          version(log, memory),
          controller(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer vdevVersion;
    HYPERV_XML_integer version;
    Hyper_Controller_List controller;

protected:
    uint32_t ExportBaseMembers(uint32_t flags, VmXMLNode* element);
};

class Hyper_ScsiControllersNode : public Hyper_ControllersNode {
public:
    Hyper_ScsiControllersNode(api::ILog* log, api::IMemoryManager* memory)
        : Hyper_ControllersNode(log, memory), channelInstanceGuid(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_string channelInstanceGuid;
};

class Hyper_Connection : public HypervElement {
public:
    Hyper_Connection(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          altPortName(log, memory),
          altSwitchName(log, memory),
          authorizationScope(log, memory),
          chimneyOffloadWeight(log, memory),
          poolId(log, memory),
          preventIpSpoofing(log, memory),
          testReplicaPoolId(log, memory),
          testReplicaSwitchName(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_string altPortName;
    HYPERV_XML_string altSwitchName;
    HYPERV_XML_string authorizationScope;
    HYPERV_XML_integer chimneyOffloadWeight;
    HYPERV_XML_string poolId;
    HYPERV_XML_bool preventIpSpoofing;
    HYPERV_XML_string testReplicaPoolId;
    HYPERV_XML_string testReplicaSwitchName;
};

class Hyper_SyntheticEthernetController : public HypervElement {
public:
    Hyper_SyntheticEthernetController(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          vdevVersion(log, memory),
          channelInstanceGuid(log, memory),
          clusterMonitored(log, memory),
          connection(log, memory),
          friendlyName(log, memory),
          isConnected(log, memory),
          macAddress(log, memory),
          macAddressIsStatic(log, memory),
          portName(log, memory),
          switchName(log, memory),
          vpciInstanceGuid(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    HYPERV_XML_integer vdevVersion;
    HYPERV_XML_string channelInstanceGuid;
    HYPERV_XML_bool clusterMonitored;
    Hyper_Connection connection;
    HYPERV_XML_string friendlyName;
    HYPERV_XML_bool isConnected;
    HYPERV_XML_string macAddress;
    HYPERV_XML_bool macAddressIsStatic;
    HYPERV_XML_string portName;
    HYPERV_XML_string switchName;
    HYPERV_XML_string vpciInstanceGuid;
};

class Hyper_Configuration : public HypervElement {
public:
    Hyper_Configuration(api::ILog* log, api::IMemoryManager* memory)
        : HypervElement(log, memory),
          dynamic(log, memory),
          globalSettings(log, memory),
          manifest(log, memory),
          savedstate(log, memory),
          properties(log, memory),
          settings(log, memory) {}
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* document, VmXMLNode* parent,
                    VmXMLNode** node) override;
    DynamicXmlNode dynamic;
    Hyper_GlobalSettings globalSettings;
    Hyper_Manifest manifest;
    Hyper_Savedstate savedstate;
    Hyper_Properties properties;
    Hyper_Settings settings;
};

// One row of the manifest's device declarations.
struct HypervDeviceDeclTemplate {
    HyperVDeviceType type;
    uint32_t flags;
    _GUID device;
    const char* name;
};
extern const HypervDeviceDeclTemplate s_DeviceDeclTemplates[13];

struct HypervVdevVersion {
    HyperVDeviceType type;
    int version;
};
extern const HypervVdevVersion s_VdevsVersions[15];

// The built-in controllers whose groups are named after them.
extern const _GUID kHypervIdeControllerGuid;
extern const _GUID kHypervFloppyControllerGuid;

// Fills a manifest entry from the type's template with a new instance
// identifier, handed back in `instance`.
uint32_t AssignDeviceDeclaration(api::IMemoryManager* memory, HyperVDeviceType type,
                                 Hyper_Vdev& entry, _GUID& instance);
uint32_t AddDeviceDeclForManifest(api::IMemoryManager* memory, HyperVDeviceType type,
                                  Hyper_Vdev_List& list, _GUID& instance);
uint32_t GetVdevVersion(HypervConfigVersion config, HyperVDeviceType type, int& version);

}  // namespace VM
