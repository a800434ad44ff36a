#include "vm/src/hyper/hypervxmlstructures.h"

namespace VM {

namespace {

constexpr const char* kSource = "vm/src/hyper/hypervxmlstructures";

uint32_t Report(api::ILog* log, uint32_t code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

#define HV_FAIL(code) Report(m_log, (code), __LINE__)

// An element class whose element holds exactly the listed members.
#define HV_ELEMENT_EXPORT(Class, ...)                                                              \
    uint32_t Class::Export(const char* name, uint32_t flags, VmXMLDoc* document,                   \
                           VmXMLNode* parent, VmXMLNode** node) {                                  \
        VmXMLNode* element = nullptr;                                                              \
        const uint32_t rc = CreateHypervElement(m_log, kSource, name, document, parent, &element); \
        if (node != nullptr) {                                                                     \
            *node = element;                                                                       \
        }                                                                                          \
        if (rc != 0 || element == nullptr) {                                                       \
            return rc;                                                                             \
        }                                                                                          \
        return ExportHypervMembers(m_log, kSource, flags, element, {__VA_ARGS__});                 \
    }

}  // namespace

HV_ELEMENT_EXPORT(Hyper_Device,
                  {"storage_allow_full_scsi_command_set", &storageAllowFullScsiCommandSet})
HV_ELEMENT_EXPORT(Hyper_Owner, {"sid", &sid})
HV_ELEMENT_EXPORT(Hyper_HostShutdown, {"action", &action})
HV_ELEMENT_EXPORT(Hyper_HostStartup, {"action", &action}, {"delay", &delay})
HV_ELEMENT_EXPORT(Hyper_Power, {"host_shutdown", &hostShutdown}, {"host_startup", &hostStartup})
HV_ELEMENT_EXPORT(Hyper_UnexpectedTermination, {"action", &action})
HV_ELEMENT_EXPORT(Hyper_List, {"size", &size})
HV_ELEMENT_EXPORT(Hyper_Snapshots, {"list", &list})
HV_ELEMENT_EXPORT(Hyper_GlobalSettings, {"disk_merge_pending", &diskMergePending},
                  {"snapshots", &snapshots}, {"vhd_path_acled", &vhdPathAcled})
HV_ELEMENT_EXPORT(Hyper_Vdev, {"device", &device}, {"flags", &this->flags}, {"instance", &instance},
                  {"name", &this->name})
HV_ELEMENT_EXPORT(Hyper_Manifest, {"size", &size}, {"vdev", &vdev}, {"version", &version})
HV_ELEMENT_EXPORT(Hyper_Savedstate)
HV_ELEMENT_EXPORT(Hyper_Properties, {"global_id", &globalId},
                  {"last_powered_off_time", &lastPoweredOffTime},
                  {"last_powered_on_time", &lastPoweredOnTime},
                  {"last_state_change_time", &lastStateChangeTime}, {"name", &this->name},
                  {"notes", &notes}, {"parent_instance_id", &parentInstanceId},
                  {"subtype", &subtype}, {"type_id", &typeId}, {"version", &version})
HV_ELEMENT_EXPORT(Hyper_Global, {"logical_id", &logicalId})
HV_ELEMENT_EXPORT(Hyper_Bank, {"size", &size})
HV_ELEMENT_EXPORT(Hyper_Memory, {"bank", &bank})
HV_ELEMENT_EXPORT(Hyper_Processors, {"count", &count}, {"limit", &limit},
                  {"reservation", &reservation}, {"weight", &weight})
HV_ELEMENT_EXPORT(Hyper_Topology, {"low_mmio_gap_mb", &lowMmioGapMb})
HV_ELEMENT_EXPORT(Hyper_Settings, {"global", &global}, {"memory", &memory},
                  {"processors", &processors}, {"topology", &topology},
                  {"stopped_at_host_shutdown", &stoppedAtHostShutdown})
HV_ELEMENT_EXPORT(Hyper_DeviceType, {"VDEVVersion", &vdevVersion})
HV_ELEMENT_EXPORT(Hyper_Drive, {"pathname", &pathname}, {"type", &type})
HV_ELEMENT_EXPORT(Hyper_Controller, {"drive", &drive})
HV_ELEMENT_EXPORT(Hyper_Connection, {"AltPortName", &altPortName},
                  {"AltSwitchName", &altSwitchName}, {"AuthorizationScope", &authorizationScope},
                  {"ChimneyOffloadWeight", &chimneyOffloadWeight}, {"PoolId", &poolId},
                  {"PreventIPSpoofing", &preventIpSpoofing},
                  {"TestReplicaPoolId", &testReplicaPoolId},
                  {"TestReplicaSwitchName", &testReplicaSwitchName})
HV_ELEMENT_EXPORT(Hyper_SyntheticEthernetController, {"VDEVVersion", &vdevVersion},
                  {"ChannelInstanceGuid", &channelInstanceGuid},
                  {"ClusterMonitored", &clusterMonitored}, {"Connection", &connection},
                  {"FriendlyName", &friendlyName}, {"IsConnected", &isConnected},
                  {"MacAddress", &macAddress}, {"MacAddressIsStatic", &macAddressIsStatic},
                  {"PortName", &portName}, {"SwitchName", &switchName},
                  {"VpciInstanceGuid", &vpciInstanceGuid})

uint32_t Hyper_ControllersNode::ExportBaseMembers(uint32_t flags, VmXMLNode* element) {
    return ExportHypervMembers(
        m_log, kSource, flags, element,
        {{"VDEVVersion", &vdevVersion}, {"version", &version}, {"controller", &controller}});
}

uint32_t Hyper_ControllersNode::Export(const char* name, uint32_t flags, VmXMLDoc* document,
                                       VmXMLNode* parent, VmXMLNode** node) {
    VmXMLNode* element = nullptr;
    const uint32_t rc = CreateHypervElement(m_log, kSource, name, document, parent, &element);
    if (node != nullptr) {
        *node = element;
    }
    if (rc != 0 || element == nullptr) {
        return rc;
    }
    return ExportBaseMembers(flags, element);
}

uint32_t Hyper_ScsiControllersNode::Export(const char* name, uint32_t flags, VmXMLDoc* document,
                                           VmXMLNode* parent, VmXMLNode** node) {
    VmXMLNode* element = nullptr;
    uint32_t rc = CreateHypervElement(m_log, kSource, name, document, parent, &element);
    if (node != nullptr) {
        *node = element;
    }
    if (rc != 0 || element == nullptr) {
        return rc;
    }
    rc = ExportBaseMembers(flags, element);
    if (rc != 0) {
        return rc;
    }
    return ExportHypervMembers(m_log, kSource, flags, element,
                               {{"ChannelInstanceGuid", &channelInstanceGuid}});
}

uint32_t Hyper_Configuration::Export(const char* name, uint32_t flags, VmXMLDoc* document,
                                     VmXMLNode* parent, VmXMLNode** node) {
    VmXMLNode* element = nullptr;
    uint32_t rc = CreateHypervElement(m_log, kSource, name, document, parent, &element);
    if (node != nullptr) {
        *node = element;
    }
    if (rc != 0 || element == nullptr) {
        return rc;
    }
    rc = dynamic.Export(flags, nullptr, element);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return ExportHypervMembers(m_log, kSource, flags, element,
                               {{"global_settings", &globalSettings},
                                {"manifest", &manifest},
                                {"savedstate", &savedstate},
                                {"properties", &properties},
                                {"settings", &settings}});
}

XMLEntry* Hyper_Vdev_List::CreateData() {
    return VmNew<Hyper_Vdev>(m_memory, m_log, m_memory);
}

XMLEntry* Hyper_Drive_List::CreateData() {
    return VmNew<Hyper_Drive>(m_memory, m_log, m_memory);
}

XMLEntry* Hyper_Controller_List::CreateData() {
    return VmNew<Hyper_Controller>(m_memory, m_log, m_memory);
}

const HypervDeviceDeclTemplate s_DeviceDeclTemplates[13] = {
    {HVDEV_SYNTHETIC_ETHERNET,
     1,
     {0x2fc216b0, 0xd2e2, 0x4967, {0x9b, 0x6d, 0xb8, 0xa5, 0xc9, 0xca, 0x27, 0x78}},
     "Synthetic Ethernet Port"},
    {HVDEV_SYNTHETIC_SCSI,
     1,
     {0xd422512d, 0x2bf2, 0x4752, {0x80, 0x9d, 0x7b, 0x82, 0xb5, 0xfc, 0xb1, 0xb4}},
     "Synthetic SCSI Controller"},
    {HVDEV_MOUSE,
     1,
     {0x58f75a6d, 0xd949, 0x4320, {0x99, 0xe1, 0xa2, 0xa2, 0x57, 0x6d, 0x58, 0x1c}},
     "Microsoft Synthetic Mouse"},
    {HVDEV_KEYBOARD,
     1,
     {0x197f74e3, 0xb84b, 0x46de, {0x8a, 0xe6, 0x82, 0xf1, 0xcd, 0x18, 0x1c, 0xdc}},
     "Microsoft Synthetic Keyboard"},
    {HVDEV_VIDEO,
     1,
     {0xf3cf6965, 0xe8d3, 0x44a9, {0x9b, 0x7d, 0xa0, 0x42, 0x45, 0xea, 0x75, 0x25}},
     "Microsoft Synthetic Video"},
    {HVDEV_ACTIVATION,
     1,
     {0xbc12c717, 0x8898, 0x4688, {0x8e, 0xe4, 0x2c, 0xd1, 0x48, 0x94, 0xf8, 0xea}},
     "Microsoft Hyper-V Activation Component"},
    {HVDEV_GUEST_INTERFACE,
     1,
     {0x6c09bb55, 0xd683, 0x4da0, {0x89, 0x31, 0xc9, 0xbf, 0x70, 0x5f, 0x64, 0x80}},
     "Microsoft Guest Interface Component"},
    {HVDEV_HEARTBEAT,
     1,
     {0x84eaae65, 0x2f2e, 0x45f5, {0x9b, 0xb5, 0x0e, 0x85, 0x7d, 0xc8, 0xeb, 0x47}},
     "Microsoft Heartbeat Component"},
    {HVDEV_KVP_EXCHANGE,
     1,
     {0x2a34b1c2, 0xfd73, 0x4043, {0x8a, 0x5b, 0xdd, 0x21, 0x59, 0xbc, 0x74, 0x3f}},
     "Microsoft Key-Value Pair Exchange Component"},
    {HVDEV_SHUTDOWN,
     1,
     {0x9f8233ac, 0xbe49, 0x4c79, {0x8e, 0xe3, 0xe7, 0xe1, 0x98, 0x5b, 0x20, 0x77}},
     "Microsoft Shutdown Component"},
    {HVDEV_TIME_SYNC,
     1,
     {0x2497f4de, 0xe9fa, 0x4204, {0x80, 0xe4, 0x4b, 0x75, 0xc4, 0x64, 0x19, 0xc0}},
     "Microsoft Time Synchronization Component"},
    {HVDEV_VSS,
     1,
     {0x5ced1297, 0x4598, 0x4915, {0xa5, 0xfc, 0xad, 0x21, 0xbb, 0x4d, 0x02, 0xa4}},
     "Microsoft VSS Component"},
    {HVDEV_RDV,
     1,
     {0x6c5addb9, 0xa11a, 0x4e8e, {0x84, 0xcb, 0xe6, 0x20, 0x82, 0x01, 0xdb, 0x63}},
     "Microsoft RDV Component"},
};

const HypervVdevVersion s_VdevsVersions[15] = {
    {HVDEV_SYNTHETIC_ETHERNET, 256},
    {HVDEV_SYNTHETIC_SCSI, 256},
    {HVDEV_MOUSE, 512},
    {HVDEV_KEYBOARD, 256},
    {HVDEV_VIDEO, 256},
    {HVDEV_ACTIVATION, 256},
    {HVDEV_GUEST_INTERFACE, 256},
    {HVDEV_HEARTBEAT, 256},
    {HVDEV_KVP_EXCHANGE, 256},
    {HVDEV_SHUTDOWN, 256},
    {HVDEV_TIME_SYNC, 256},
    {HVDEV_VSS, 256},
    {HVDEV_RDV, 512},
    {HVDEV_IDE_CONTROLLER, 1280},
    {HVDEV_FLOPPY_CONTROLLER, 256},
};

const _GUID kHypervIdeControllerGuid = {
    0x83f8638b, 0x8dca, 0x4152, {0x9e, 0xda, 0x2c, 0xa8, 0xb3, 0x30, 0x39, 0xb4}};
const _GUID kHypervFloppyControllerGuid = {
    0x8f0d2762, 0x0b00, 0x4e04, {0xaf, 0x4f, 0x19, 0x01, 0x05, 0x27, 0xcb, 0x93}};

namespace {

// Sets the entry to the GUID's text without affixes.
uint32_t SetGuidText(api::IMemoryManager* memory, XMLBaseEntry& entry, const _GUID& guid) {
    char* text = GuidToStr(memory, &guid, nullptr, nullptr);
    if (text == nullptr) {
        return kErrInvalidArg;
    }
    const uint32_t rc = entry.SetText(text);
    FreeString(memory, text);
    return rc;
}

}  // namespace

uint32_t AssignDeviceDeclaration(api::IMemoryManager* memory, HyperVDeviceType type,
                                 Hyper_Vdev& entry, _GUID& instance) {
    if (memory == nullptr) {
        return kErrInvalidArg;
    }
    const HypervDeviceDeclTemplate* row = nullptr;
    for (const HypervDeviceDeclTemplate& t : s_DeviceDeclTemplates) {
        if (t.type == type) {
            row = &t;
            break;
        }
    }
    if (row == nullptr) {
        return kErrNoSuchDevice;
    }
    uint32_t rc = entry.name.SetText(row->name);
    if (rc != 0) {
        return rc;
    }
    rc = SetGuidText(memory, entry.device, row->device);
    if (rc != 0) {
        return rc;
    }
    rc = entry.flags.SetNumber(row->flags);
    if (rc != 0) {
        return rc;
    }
    NewHypervGuid(instance);
    return SetGuidText(memory, entry.instance, instance);
}

uint32_t AddDeviceDeclForManifest(api::IMemoryManager* memory, HyperVDeviceType type,
                                  Hyper_Vdev_List& list, _GUID& instance) {
    XMLEntry* added = nullptr;
    const uint32_t rc = list.Add(&added);
    if (rc != 0) {
        return rc;
    }
    if (added == nullptr) {
        return kErrInvalidArg;
    }
    if (AssignDeviceDeclaration(memory, type, *static_cast<Hyper_Vdev*>(added), instance) != 0) {
        // A half-filled declaration would reach the manifest.
        list.RemoveByPtr(added);
        return kErrInvalidArg;
    }
    return 0;
}

uint32_t GetVdevVersion(HypervConfigVersion /*config*/, HyperVDeviceType type, int& version) {
    for (const HypervVdevVersion& row : s_VdevsVersions) {
        if (row.type == type) {
            version = row.version;
            return 0;
        }
    }
    return kErrNoSuchDevice;
}

}  // namespace VM
