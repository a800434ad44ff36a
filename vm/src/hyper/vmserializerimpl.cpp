#include "vm/src/hyper/vmserializerimpl.h"

namespace VM {

namespace {

constexpr const char* kSource = "vm/src/hyper/vmserializerimpl";
constexpr uint32_t kTraceWarning = 8;
constexpr int32_t kTraceIndent = 4;

uint32_t Report(api::ILog* log, uint32_t code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

#define HV_FAIL(code) Report(m_log, (code), __LINE__)

bool KnownVersion(HypervConfigVersion version) {
    return version >= 1 && version <= 3;
}

uint32_t SetGuid(api::IMemoryManager* memory, XMLBaseEntry& entry, const _GUID& guid,
                 const char* prefix, const char* suffix) {
    char* text = GuidToStr(memory, &guid, prefix, suffix);
    if (text == nullptr) {
        return kErrNoMemory;
    }
    const uint32_t rc = entry.SetText(text);
    FreeString(memory, text);
    return rc;
}

uint32_t SetVersion(XMLBaseEntry& entry, HyperVDeviceType type) {
    int version = 0;
    const uint32_t rc = GetVdevVersion(0, type, version);
    if (rc != 0) {
        return rc;
    }
    return entry.SetNumber(static_cast<uint64_t>(version));
}

uint32_t CountItems(XMLList& list) {
    uint32_t count = 0;
    while (list.GetByNumber(count) != nullptr) {
        ++count;
    }
    return count;
}

// Runs the steps of a setter chain, stopping at the first failure.
uint32_t First(std::initializer_list<uint32_t> results) {
    for (uint32_t rc : results) {
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// The element name "_" + GUID text + "_" under which a dynamic element goes.
uint32_t AddDynamic(api::IMemoryManager* memory, DynamicXmlNode& dynamic, const _GUID& id,
                    XMLEntry* entry) {
    char* name = GuidToStr(memory, &id, "_", "_");
    if (name == nullptr) {
        return kErrNoMemory;
    }
    const uint32_t rc = dynamic.AddEntry(name, entry);
    FreeString(memory, name);
    return rc;
}

}  // namespace

uint32_t HypervIntegrationComponentMask(HypervConfigVersion version) {
    switch (version) {
        case 1:
            return 0x1F9C;
        case 2:
        case 3:
            return 0x1FFC;
        default:
            return 0;
    }
}

uint32_t HypervVmSerrializationAlgorithm::WriteToXml(VmXMLDoc* document,
                                                     IVmHyperAttributesInt* attributes,
                                                     IHypervDevicesTreeNode* root) {
    uint32_t rc = ResetState();
    if (rc != 0) {
        HV_FAIL(rc);
    }
    rc = WriteTemplate();
    if (rc == 0) {
        rc = WriteVmAttributes(attributes);
    }
    if (rc == 0) {
        rc = WriteUnremovableDevices();
    }
    if (rc == 0) {
        rc = WriteDevices(root);
    }
    if (rc == 0) {
        rc = WriteVersions();
    }
    if (rc == 0) {
        rc = WriteToXmlDoc(document);
    }
    if (rc != 0) {
        const uint32_t reset = ResetState();
        if (reset != 0) {
            HV_FAIL(reset);
        }
        return HV_FAIL(rc);
    }
    return 0;
}

HyperV2012Vmserrializer::HyperV2012Vmserrializer(api::ILog* log, api::IMemoryManager* memory,
                                                 HypervConfigVersion version)
    : HypervVmSerrializationAlgorithm(log, memory),
      m_configuration(log, memory),
      m_version(version) {}

uint32_t HyperV2012Vmserrializer::WriteTemplate() {
    Hyper_Properties& p = m_configuration.properties;
    Hyper_GlobalSettings& g = m_configuration.globalSettings;
    Hyper_Settings& s = m_configuration.settings;
    const uint32_t rc = First({
        p.globalId.SetText("00000000-0000-0000-0000-000000000000"),
        p.lastPoweredOffTime.SetText("0"),
        p.lastPoweredOnTime.SetText("0"),
        p.lastStateChangeTime.SetText("0"),
        p.name.SetText("Default VM name"),
        p.notes.SetText(""),
        p.subtype.SetText("0"),
        p.typeId.SetText("Virtual Machines"),
        p.version.SetText("512"),
        m_configuration.manifest.size.SetText("0"),
        g.devices.storageAllowFullScsiCommandSet.SetBool(false),
        g.diskMergePending.SetBool(false),
        g.owner.sid.SetText(nullptr),
        g.snapshots.list.size.SetText("0"),
        s.global.logicalId.SetText("00000000-0000-0000-0000-000000000000"),
        s.memory.bank.size.SetText("0"),
        s.processors.count.SetText("1"),
        s.processors.limit.SetText("100000"),
        s.processors.reservation.SetText("0"),
        s.processors.weight.SetText("100"),
        s.topology.lowMmioGapMb.SetText("128"),
        s.stoppedAtHostShutdown.SetText(nullptr),
    });
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteVmAttributes(IVmHyperAttributesInt* attributes) {
    if (attributes == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const _GUID id = attributes->GetVmGuid();
    uint32_t rc = SetGuid(m_memory, m_configuration.properties.globalId, id, nullptr, nullptr);
    if (rc == 0) {
        rc = SetGuid(m_memory, m_configuration.settings.global.logicalId, id, nullptr, nullptr);
    }
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    if (!KnownVersion(m_version)) {
        return HV_FAIL(kErrInvalidArg);
    }
    rc = First({
        m_configuration.properties.subtype.SetNumber(m_version == 3 ? 1 : 0),
        m_configuration.settings.memory.bank.size.SetNumber(attributes->GetMemorySize()),
        m_configuration.settings.processors.count.SetNumber(attributes->GetProcessorsNumber()),
        m_configuration.properties.name.SetText(attributes->GetName()),
    });
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteUnremovableDevices() {
    const uint32_t mask = HypervIntegrationComponentMask(m_version);
    if (mask == 0) {
        return HV_FAIL(kErrInvalidArg);
    }
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if ((mask & (1u << bit)) == 0) {
            continue;
        }
        const auto type = static_cast<HyperVDeviceType>(1u << bit);
        auto* element = VmNew<Hyper_DeviceType>(m_memory, m_log, m_memory);
        if (element == nullptr) {
            return HV_FAIL(kErrNoMemory);
        }
        _GUID instance{};
        uint32_t rc = SetVersion(element->vdevVersion, type);
        if (rc == 0) {
            rc = AddDeviceDeclForManifest(m_memory, type, m_configuration.manifest.vdev, instance);
        }
        if (rc == 0) {
            rc = AddDynamic(m_memory, m_configuration.dynamic, instance, element);
        }
        if (rc != 0) {
            VmDelete(m_memory, element);
            return HV_FAIL(rc);
        }
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteNetworkAdapter() {
    auto* e = VmNew<Hyper_SyntheticEthernetController>(m_memory, m_log, m_memory);
    if (e == nullptr) {
        return HV_FAIL(kErrNoMemory);
    }
    _GUID channel{};
    _GUID vpci{};
    NewHypervGuid(channel);
    NewHypervGuid(vpci);
    _GUID instance{};
    uint32_t rc = First({
        SetVersion(e->vdevVersion, HVDEV_SYNTHETIC_ETHERNET),
        SetGuid(m_memory, e->channelInstanceGuid, channel, "{", "}"),
        SetGuid(m_memory, e->vpciInstanceGuid, vpci, "{", "}"),
        e->clusterMonitored.SetBool(true),
        e->connection.altPortName.SetText("Dynamic Ethernet Switch Port"),
        e->connection.chimneyOffloadWeight.SetText("0"),
        e->connection.preventIpSpoofing.SetBool(false),
        e->friendlyName.SetText("Network Adapter"),
        e->isConnected.SetBool(false),
        e->macAddress.SetText("00-00-00-00-00-00"),
        e->macAddressIsStatic.SetBool(false),
    });
    if (rc == 0) {
        rc = AddDeviceDeclForManifest(m_memory, HVDEV_SYNTHETIC_ETHERNET,
                                      m_configuration.manifest.vdev, instance);
    }
    if (rc == 0) {
        rc = AddDynamic(m_memory, m_configuration.dynamic, instance, e);
    }
    if (rc != 0) {
        VmDelete(m_memory, e);
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteDrives(IHypervDevicesTreeNode* node,
                                              Hyper_Controller& controller) {
    // Every child is looked at, so a device that does not belong under a
    // controller makes the write fail rather than vanish from the document.
    const uint32_t children = node->GetNumberOfConnectedDevices(0xFFFFFFFF);
    const uint64_t slots = node->GetNumberOfSlots();
    uint32_t seen = 0;
    for (uint64_t j = 0; j < slots && seen < children; ++j) {
        IHypervDevicesTreeNode* child = nullptr;
        uint32_t rc = node->GetDevice(j, &child);
        if (rc == kErrNoSuchDevice) {
            continue;
        }
        if (rc != 0) {
            return HV_FAIL(rc);
        }
        ++seen;
        IHypervDeviceInt* device = child->GetDeviceManipulationInterface();
        if (device == nullptr || device->GetType() != HVDEV_DRIVE) {
            return HV_FAIL(kErrInvalidArg);
        }
        XMLEntry* added = nullptr;
        rc = controller.drive.Add(&added);
        if (rc == 0 && added == nullptr) {
            rc = kErrInvalidArg;
        }
        if (rc != 0) {
            return HV_FAIL(rc);
        }
        auto* drive = static_cast<Hyper_Drive*>(added);
        HyperVDeviceFormatInfo info{};
        device->GetFormatInfo(info);
        const char* type = nullptr;
        switch (info.drive.type) {
            case kDriveIso:
                type = "ISO";
                break;
            case kDriveVhd:
                type = "VHD";
                break;
            case kDriveVfd:
                type = "VFD";
                break;
        }
        rc = type != nullptr ? drive->type.SetText(type) : kErrInvalidArg;
        if (rc == 0 && info.drive.path != nullptr) {
            rc = drive->pathname.SetText(info.drive.path);
        }
        if (rc != 0) {
            controller.drive.RemoveByPtr(drive);
            return HV_FAIL(rc);
        }
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteController(IHypervDevicesTreeNode* node,
                                                  HyperVDeviceType type,
                                                  Hyper_ControllersNode*& group) {
    if (group == nullptr) {
        group = type == HVDEV_SYNTHETIC_SCSI
                    ? VmNew<Hyper_ScsiControllersNode>(m_memory, m_log, m_memory)
                    : VmNew<Hyper_ControllersNode>(m_memory, m_log, m_memory);
        if (group == nullptr) {
            return HV_FAIL(kErrNoMemory);
        }
    }
    uint32_t rc = 0;
    if (type == HVDEV_SYNTHETIC_SCSI) {
        _GUID channel{};
        NewHypervGuid(channel);
        rc = SetGuid(m_memory, static_cast<Hyper_ScsiControllersNode*>(group)->channelInstanceGuid,
                     channel, "{", "}");
        if (rc != 0) {
            return HV_FAIL(rc);
        }
    }
    if (m_version == 2 || m_version == 3) {
        rc = SetVersion(group->vdevVersion, type);
    } else if (type == HVDEV_IDE_CONTROLLER) {
        rc = group->version.SetNumber(5);
    } else if (type == HVDEV_FLOPPY_CONTROLLER) {
        rc = group->version.SetNumber(1);
    } else if (m_log != nullptr) {
        m_log->Trace(kTraceWarning, kTraceIndent,
                     "vm: Version attribute for device 0x%x has not been set.",
                     static_cast<unsigned>(type));
    }
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    XMLEntry* added = nullptr;
    rc = group->controller.Add(&added);
    if (rc == 0 && added == nullptr) {
        rc = kErrInvalidArg;
    }
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    rc = WriteDrives(node, *static_cast<Hyper_Controller*>(added));
    if (rc != 0) {
        group->controller.RemoveByPtr(added);
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::AddGroup(const _GUID& id, Hyper_ControllersNode*& group) {
    if (group == nullptr) {
        return 0;
    }
    const uint32_t rc = AddDynamic(m_memory, m_configuration.dynamic, id, group);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    group = nullptr;  // the dynamic elements own it now
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteDevices(IHypervDevicesTreeNode* root) {
    if (root == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    Hyper_ControllersNode* ide = nullptr;
    Hyper_ControllersNode* floppy = nullptr;
    Hyper_ControllersNode* scsi = nullptr;
    uint32_t rc = 0;
    // Every child is looked at (not only as many slots as there are devices
    // of the root's kinds), so a misplaced device cannot be skipped silently.
    const uint32_t children = root->GetNumberOfConnectedDevices(0xFFFFFFFF);
    const uint64_t slots = root->GetNumberOfSlots();
    uint32_t seen = 0;
    for (uint64_t i = 0; rc == 0 && i < slots && seen < children; ++i) {
        IHypervDevicesTreeNode* child = nullptr;
        rc = root->GetDevice(i, &child);
        if (rc == kErrNoSuchDevice) {
            rc = 0;
            continue;
        }
        if (rc != 0) {
            break;
        }
        ++seen;
        IHypervDeviceInt* device = child->GetDeviceManipulationInterface();
        if (device == nullptr) {
            rc = kErrInvalidArg;
            break;
        }
        const HyperVDeviceType type = device->GetType();
        switch (type) {
            case HVDEV_SYNTHETIC_ETHERNET:
                rc = WriteNetworkAdapter();
                break;
            case HVDEV_IDE_CONTROLLER:
                rc = WriteController(child, type, ide);
                break;
            case HVDEV_FLOPPY_CONTROLLER:
                rc = WriteController(child, type, floppy);
                break;
            case HVDEV_SYNTHETIC_SCSI:
                rc = WriteController(child, type, scsi);
                break;
            default:
                if (m_log != nullptr) {
                    m_log->Trace(kTraceWarning, kTraceIndent, "vm: Unexpected device type %x",
                                 static_cast<unsigned>(type));
                }
                rc = kErrInvalidArg;
                break;
        }
    }
    if (rc == 0) {
        rc = AddGroup(kHypervIdeControllerGuid, ide);
    }
    if (rc == 0) {
        rc = AddGroup(kHypervFloppyControllerGuid, floppy);
    }
    if (rc == 0 && scsi != nullptr) {
        _GUID instance{};
        rc = AddDeviceDeclForManifest(m_memory, HVDEV_SYNTHETIC_SCSI, m_configuration.manifest.vdev,
                                      instance);
        if (rc == 0) {
            rc = AddGroup(instance, scsi);
        }
    }
    VmDelete(m_memory, ide);
    VmDelete(m_memory, floppy);
    VmDelete(m_memory, scsi);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    rc = m_configuration.manifest.size.SetNumber(CountItems(m_configuration.manifest.vdev));
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteVersions() {
    if (!KnownVersion(m_version)) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t rc = First({
        m_configuration.properties.version.SetText(m_version == 1 ? "1024" : "1280"),
        m_configuration.manifest.version.SetText("260"),
    });
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::WriteToXmlDoc(VmXMLDoc* document) {
    if (document == nullptr) {
        return HV_FAIL(kErrInvalidArg);
    }
    const uint32_t rc = m_configuration.Export("configuration", 0, document, nullptr, nullptr);
    if (rc != 0) {
        return HV_FAIL(rc);
    }
    return 0;
}

uint32_t HyperV2012Vmserrializer::ResetState() {
    m_configuration.dynamic.Clear();
    m_configuration.manifest.vdev.Clear();
    return 0;
}

}  // namespace VM
