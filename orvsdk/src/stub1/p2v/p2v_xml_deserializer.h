// What the database reader is built from: the enumerations with their
// texts, the text-to-value extractors and the deserializers of values, flag
// masks, lists and records over libxml2's document tree.
#pragma once

#include <libxml/tree.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include "p2v_xml.h"

struct P2vNamedValue {
    const char* name;
    uint32_t value;
};

inline constexpr P2vNamedValue kOsIdNames[] = {
    {"VIRTUAL_MACHINE_OS_NONE", 0},
    {"VIRTUAL_MACHINE_OS_WIN2000", 0x1},
    {"VIRTUAL_MACHINE_OS_WIN2000SRV", 0x2},
    {"VIRTUAL_MACHINE_OS_WINXP", 0x4},
    {"VIRTUAL_MACHINE_OS_WINXP_64", 0x8},
    {"VIRTUAL_MACHINE_OS_WIN2003", 0x10},
    {"VIRTUAL_MACHINE_OS_WIN2003_64", 0x20},
    {"VIRTUAL_MACHINE_OS_WINVISTA", 0x40},
    {"VIRTUAL_MACHINE_OS_WINVISTA_64", 0x80},
    {"VIRTUAL_MACHINE_OS_WIN2008", 0x100},
    {"VIRTUAL_MACHINE_OS_WIN2008_64", 0x200},
    {"VIRTUAL_MACHINE_OS_WIN7", 0x400},
    {"VIRTUAL_MACHINE_OS_WIN7_64", 0x800},
    {"VIRTUAL_MACHINE_OS_WIN2008R2_64", 0x1000},
    {"VIRTUAL_MACHINE_OS_WIN8", 0x2000},
    {"VIRTUAL_MACHINE_OS_WIN8_64", 0x4000},
    {"VIRTUAL_MACHINE_OS_WIN2012_64", 0x8000},
    {"VIRTUAL_MACHINE_OS_WIN81", 0x10000},
    {"VIRTUAL_MACHINE_OS_WIN81_64", 0x20000},
    {"VIRTUAL_MACHINE_OS_WIN2012R2_64", 0x40000},
    {"VIRTUAL_MACHINE_OS_WIN10", 0x80000},
    {"VIRTUAL_MACHINE_OS_WIN10_64", 0x100000},
    {"VIRTUAL_MACHINE_OS_WIN2016_64", 0x200000},
};

inline constexpr P2vNamedValue kVmHypervisorIdNames[] = {
    {"VIRTUAL_MACHINE_TARGET_VMWARE", 1},     {"VIRTUAL_MACHINE_TARGET_ESX", 2},
    {"VIRTUAL_MACHINE_TARGET_ESX_OVF", 4},    {"VIRTUAL_MACHINE_TARGET_VPC", 8},
    {"VIRTUAL_MACHINE_TARGET_VS", 16},        {"VIRTUAL_MACHINE_TARGET_HYPERV", 32},
    {"VIRTUAL_MACHINE_TARGET_PARALLELS", 64}, {"VIRTUAL_MACHINE_TARGET_VBOX", 128},
    {"VIRTUAL_MACHINE_TARGET_VBOX_OVF", 256}, {"VIRTUAL_MACHINE_TARGET_HYPERV_2012", 512},
};

inline constexpr P2vNamedValue kWizzardTargetNames[] = {
    {"VIRTUAL_MACHINE_TARGETS_CREATEVD", 1},
    {"VIRTUAL_MACHINE_TARGETS_P2VCOPY", 2},
    {"VIRTUAL_MACHINE_TARGETS_P2VRESTORE", 4},
    {"VIRTUAL_MACHINE_TARGETS_P2VADJUST", 8},
};

inline constexpr P2vNamedValue kVmConfigFormatIdNames[] = {
    {"VIRTUAL_MACHINE_VMX", 1},     {"VIRTUAL_MACHINE_VMC", 2},  {"VIRTUAL_MACHINE_OVF_09", 4},
    {"VIRTUAL_MACHINE_OVF_10", 8},  {"VIRTUAL_MACHINE_EXP", 16}, {"VIRTUAL_MACHINE_VBOX", 32},
    {"VIRTUAL_MACHINE_HYPERV", 64},
};

inline constexpr P2vNamedValue kVmFlagNames[] = {
    {"VIRTUAL_MACHINE_FLAG_EFI", 1},
    {"VIRTUAL_MACHINE_FLAG_BIOS", 2},
};

inline constexpr P2vNamedValue kVmNetworkTypeNames[] = {
    {"VIRTUAL_MACHINE_NETWORK_NONE", 0},
    {"VIRTUAL_MACHINE_NETWORK_BRIDGED", 1},
    {"VIRTUAL_MACHINE_NETWORK_HOSTONLY", 2},
    {"VIRTUAL_MACHINE_NETWORK_NAT", 4},
};

inline constexpr P2vNamedValue kVirtualDiskTemplateIdNames[] = {
    {"VIRTUAL_MACHINE_TARGET_VENDOR_FLAT", 1},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK", 2},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_ESX_VMFS", 4},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_ESX_OVF", 8},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_VPC_VHD", 16},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_VS_VHD", 32},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_HYPERV_VHD", 64},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_PARALLEL_HDD", 128},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_VBOX_VDI", 256},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_VBOX_OVF", 512},
    {"VIRTUAL_MACHINE_TARGET_VENDOR_HYPERV_VHDX", 1024},
};

// Numbers, not bits.
inline constexpr P2vNamedValue kVirtualDiskVendorIdNames[] = {
    {"VIRTUAL_DRIVE_VENDOR_INVALID", 0}, {"VIRTUAL_DRIVE_VENDOR_PARTIAL", 1},
    {"VIRTUAL_DRIVE_VENDOR_FLAT", 2},    {"VIRTUAL_DRIVE_VENDOR_VMDK", 3},
    {"VIRTUAL_DRIVE_VENDOR_VHD", 4},     {"VIRTUAL_DRIVE_VENDOR_HDD", 5},
    {"VIRTUAL_DRIVE_VENDOR_VDI", 6},     {"VIRTUAL_DRIVE_VENDOR_VVHD", 7},
    {"VIRTUAL_DRIVE_VENDOR_VHDX", 8},    {"VIRTUAL_DRIVE_VENDOR_VBF", 33},
    {"VIRTUAL_DRIVE_VENDOR_ESX", 34},
};

inline constexpr P2vNamedValue kWizzardDiskOptionNames[] = {
    {"P2V_FLAG_FLAT", 1},
    {"P2V_FLAG_SPLIT", 2},
    {"P2V_FLAG_ADAPTER", 4},
    {"P2V_FLAG_NEED_DRIVER", 8},
};

inline constexpr P2vNamedValue kVirtualDiskAttributeNames[] = {
    {"VIRTUAL_DRIVE_ATTRIB_FLAT", 1},
    {"VIRTUAL_DRIVE_ATTRIB_SPLIT", 2},
    {"VIRTUAL_DRIVE_ATTRIB_READONLY", 4},
    {"VIRTUAL_DRIVE_ATTRIB_ESX", 8},
    {"VIRTUAL_DRIVE_ATTRIB_OVF", 16},
    {"VIRTUAL_DRIVE_ATTRIB_MSVISTA", 32},
    {"VIRTUAL_DRIVE_ATTRIB_MSVPC", 64},
    {"VIRTUAL_DRIVE_ATTRIB_MSVS", 128},
    {"VIRTUAL_DRIVE_ATTRIB_MSHYPERV", 256},
    {"VIRTUAL_DRIVE_ATTRIB_NON_DESTRUCTIVE", 512},
    {"VIRTUAL_DRIVE_ATTRIB_DIMENSIONLESS", 1024},
};

inline constexpr P2vNamedValue kVmDeviceTypeNames[] = {
    {"VIRTUAL_MACHINE_DEVICE_OTHER", 0},      {"VIRTUAL_MACHINE_DEVICE_PROCESSOR", 1},
    {"VIRTUAL_MACHINE_DEVICE_MEMORY", 2},     {"VIRTUAL_MACHINE_DEVICE_IDE", 4},
    {"VIRTUAL_MACHINE_DEVICE_SCSI", 8},       {"VIRTUAL_MACHINE_DEVICE_SATA", 16},
    {"VIRTUAL_MACHINE_DEVICE_NETWORK", 32},   {"VIRTUAL_MACHINE_DEVICE_FLOPPY", 64},
    {"VIRTUAL_MACHINE_DEVICE_HARDDISK", 128}, {"VIRTUAL_MACHINE_DEVICE_CDROM", 256},
};

inline constexpr P2vNamedValue kVmProcessorDeviceSubtypeNames[] = {
    {"VIRTUAL_MACHINE_DEVICE_PROCESSOR_PICHAL", 1},
    {"VIRTUAL_MACHINE_DEVICE_PROCESSOR_APICHALUP", 2},
    {"VIRTUAL_MACHINE_DEVICE_PROCESSOR_APICHALMP", 4},
};
inline constexpr P2vNamedValue kVmIdeDeviceSubtypeNames[] = {
    {"VIRTUAL_MACHINE_DEVICE_IDE_PIIX3", 1},
    {"VIRTUAL_MACHINE_DEVICE_IDE_PIIX4", 2},
    {"VIRTUAL_MACHINE_DEVICE_IDE_IC6", 4},
};
inline constexpr P2vNamedValue kVmScsiDeviceSubtypeNames[] = {
    {"VIRTUAL_MACHINE_DEVICE_SCSI_BUSLOGIC", 1},
    {"VIRTUAL_MACHINE_DEVICE_SCSI_LSILOGIC", 2},
    {"VIRTUAL_MACHINE_DEVICE_SCSI_LSILOGICSAS", 4},
    {"VIRTUAL_MACHINE_DEVICE_SCSI_PARAVIRTUAL", 8},
};
inline constexpr P2vNamedValue kVmSataDeviceSubtypeNames[] = {
    {"VIRTUAL_MACHINE_DEVICE_SATA_AHCI", 1},
};
inline constexpr P2vNamedValue kVmNetworkDeviceSubtypeNames[] = {
    {"VIRTUAL_MACHINE_DEVICE_NETWORK_VLANCE", 1},  {"VIRTUAL_MACHINE_DEVICE_NETWORK_VMXNET", 2},
    {"VIRTUAL_MACHINE_DEVICE_NETWORK_E1000", 4},   {"VIRTUAL_MACHINE_DEVICE_NETWORK_PCNET32", 8},
    {"VIRTUAL_MACHINE_DEVICE_NETWORK_E10000", 16},
};
inline constexpr P2vNamedValue kVmFloppyDeviceSubtypeNames[] = {
    {"VIRTUAL_MACHINE_DEVICE_FLOPPY_I82078", 1},
};

// Device types the reader knows by value.
inline constexpr uint32_t kP2vDeviceOther = 0;
inline constexpr uint32_t kP2vDeviceProcessor = 1;
inline constexpr uint32_t kP2vDeviceMemory = 2;
inline constexpr uint32_t kP2vDeviceIde = 4;
inline constexpr uint32_t kP2vDeviceScsi = 8;
inline constexpr uint32_t kP2vDeviceSata = 16;
inline constexpr uint32_t kP2vDeviceNetwork = 32;
inline constexpr uint32_t kP2vDeviceFloppy = 64;
inline constexpr uint32_t kP2vDeviceHardDisk = 128;
inline constexpr uint32_t kP2vDeviceCdrom = 256;

// ASCII letters compared without case; anything else byte for byte.
bool P2vNameEquals(const xmlChar* a, const char* b);
// Logs the failure of one step and answers false.
bool P2vDeserializationFailed(const char* file, int line);
#define P2V_DESERIALIZATION_FAILED() P2vDeserializationFailed(__FILE__, __LINE__)

// The first element directly inside `parent` of that name; null for none.
xmlNode* P2vFindChildElement(xmlNode* parent, const char* name);
// The first attribute of the element of that name; null for none.
xmlAttr* P2vFindAttribute(xmlNode* element, const char* name);

// General lookups: the first element below `node` named `name` (a child's
// subtree is searched, depth - 1 deep, before the next sibling).
xmlNode* LookupXmlNodeByName(xmlNode* node, const char* name, int depth);
xmlAttr* LookupXmlPropertyByName(xmlNode* node, const char* name);

// Numbers as C's sscanf reads them ("%i" and its wider forms: white space,
// a sign, 0x hexadecimal, 0 octal, the digits up to the first other
// character, 0 for text without a number); unsigned types refuse what reads
// negative. Values beyond the type are refused rather than cut.
template <class T>
struct FromStrExtractor {
    static_assert(std::is_integral_v<T>);
    bool operator()(const char* text, T& out) const {
        if (text == nullptr) {
            return P2V_DESERIALIZATION_FAILED();
        }
        if constexpr (std::is_same_v<T, bool>) {
            if (P2vNameEquals(reinterpret_cast<const xmlChar*>(text), "true")) {
                out = true;
                return true;
            }
            if (P2vNameEquals(reinterpret_cast<const xmlChar*>(text), "false")) {
                out = false;
                return true;
            }
            return P2V_DESERIALIZATION_FAILED();
        } else {
            using S = std::make_signed_t<T>;
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(text, &end, 0);
            if (errno == ERANGE || v < static_cast<long long>(std::numeric_limits<S>::min()) ||
                v > static_cast<long long>(std::numeric_limits<S>::max())) {
                return P2V_DESERIALIZATION_FAILED();
            }
            if (std::is_unsigned_v<T> && v < 0) {
                return P2V_DESERIALIZATION_FAILED();
            }
            out = static_cast<T>(v);
            return true;
        }
    }
};

// One of an enumeration's texts, compared without case and with nothing
// around it.
template <const P2vNamedValue* Table, size_t N>
struct EnumExtractorFromStr {
    bool operator()(const char* text, uint32_t& out) const {
        if (text != nullptr) {
            for (size_t i = 0; i < N; ++i) {
                if (P2vNameEquals(reinterpret_cast<const xmlChar*>(text), Table[i].name)) {
                    out = Table[i].value;
                    return true;
                }
            }
        }
        return P2V_DESERIALIZATION_FAILED();
    }
};

#define P2V_ENUM_EXTRACTOR(Name, table) using Name = EnumExtractorFromStr<table, std::size(table)>
P2V_ENUM_EXTRACTOR(OsIdExtractorFromStr, kOsIdNames);
P2V_ENUM_EXTRACTOR(VmHypervisorIdExtractorFromStr, kVmHypervisorIdNames);
P2V_ENUM_EXTRACTOR(WizzardTargetExtractorFromStr, kWizzardTargetNames);
P2V_ENUM_EXTRACTOR(VmConfigFormatIdExtractorFromStr, kVmConfigFormatIdNames);
P2V_ENUM_EXTRACTOR(VmFlagExtractorFromStr, kVmFlagNames);
P2V_ENUM_EXTRACTOR(VmNetworkTypeExtractorFromStr, kVmNetworkTypeNames);
P2V_ENUM_EXTRACTOR(VirtualDiskTemplateIdExtractorFromStr, kVirtualDiskTemplateIdNames);
P2V_ENUM_EXTRACTOR(VirtualDiskVendorIdExtractorFromStr, kVirtualDiskVendorIdNames);
P2V_ENUM_EXTRACTOR(WizzardDiskOptionExtractorFromStr, kWizzardDiskOptionNames);
P2V_ENUM_EXTRACTOR(VirtualDiskAttributeExtractorFromStr, kVirtualDiskAttributeNames);
P2V_ENUM_EXTRACTOR(VmDeviceTypeExtractorFromStr, kVmDeviceTypeNames);
P2V_ENUM_EXTRACTOR(VmProcessorDeviceSubtypeExtractorFromStr, kVmProcessorDeviceSubtypeNames);
P2V_ENUM_EXTRACTOR(VmIdeDeviceSubtypeExtractorFromStr, kVmIdeDeviceSubtypeNames);
P2V_ENUM_EXTRACTOR(VmScsiDeviceSubtypeExtractorFromStr, kVmScsiDeviceSubtypeNames);
P2V_ENUM_EXTRACTOR(VmSataDeviceSubtypeExtractorFromStr, kVmSataDeviceSubtypeNames);
P2V_ENUM_EXTRACTOR(VmNetworkDeviceSubtypeExtractorFromStr, kVmNetworkDeviceSubtypeNames);
P2V_ENUM_EXTRACTOR(VmFloppyDeviceSubtypeExtractorFromStr, kVmFloppyDeviceSubtypeNames);
#undef P2V_ENUM_EXTRACTOR

// The text of a node: the content of its first child, whatever that child
// is (a leading comment gives the comment's text).
template <class Node>
const xmlNode* P2vFirstChild(const Node* node) {
    return node != nullptr ? node->children : nullptr;
}

// One attribute (Node xmlAttr) or element (xmlNode) read into a value, the
// default taken for an absent node or one without a child.
template <class T, class Node, class Extractor>
struct SimpleTypeDeserializer {
    T defaultValue{};
    bool hasDefault = false;

    void SetDefault(T value) {
        defaultValue = value;
        hasDefault = true;
    }
    void ClearDefault() { hasDefault = false; }

    bool operator()(const Node* node, T& out) const {
        const xmlNode* first = P2vFirstChild(node);
        if (first == nullptr) {
            if (hasDefault) {
                out = defaultValue;
                return true;
            }
            return P2V_DESERIALIZATION_FAILED();
        }
        if (first->content == nullptr) {
            return P2V_DESERIALIZATION_FAILED();
        }
        if (!Extractor()(reinterpret_cast<const char*>(first->content), out)) {
            return P2V_DESERIALIZATION_FAILED();
        }
        return true;
    }
};

inline constexpr size_t kP2vItemNameSize = 256;

// The OR of every item of that name directly inside the container; the
// container itself must exist.
template <class Mask, class ItemDeserializer>
struct FlagsMaskDeserializer {
    char itemName[kP2vItemNameSize + 1] = {};
    bool matchByName = true;
    ItemDeserializer item;

    bool operator()(xmlNode* container, Mask& out) const {
        if (container == nullptr) {
            return P2V_DESERIALIZATION_FAILED();
        }
        Mask mask = 0;
        for (xmlNode* c = container->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || (matchByName && !P2vNameEquals(c->name, itemName))) {
                continue;
            }
            uint32_t value = 0;
            if (!item(c, value)) {
                return P2V_DESERIALIZATION_FAILED();
            }
            mask |= static_cast<Mask>(value);
        }
        out = mask;
        return true;
    }
};

// Every item of that name directly inside the container, read in document
// order; the first item that fails fails the list.
template <class T, class Reader>
struct ListDeserializer {
    char itemName[kP2vItemNameSize + 1] = {};
    bool matchByName = true;
    Reader reader;

    bool operator()(xmlNode* container, PtrsList<T>& list) const {
        if (container == nullptr) {
            return P2V_DESERIALIZATION_FAILED();
        }
        list.Clear();
        for (xmlNode* c = container->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || (matchByName && !P2vNameEquals(c->name, itemName))) {
                continue;
            }
            T* item = new (std::nothrow) T();
            if (item == nullptr) {
                return P2V_DESERIALIZATION_FAILED();
            }
            if (!reader(c, *item)) {
                delete item;
                return P2V_DESERIALIZATION_FAILED();
            }
            list.AddTail(item);
        }
        return true;
    }
};

// One record from its element.
template <class T>
struct ComplexTypeDeserializer {
    bool operator()(xmlNode* element, T& record) const;
};

// One "DeviceSubtype": its own text in the enumeration of its device's
// type, then "Supported" (default true) and "Default" (default false).
template <class SubtypeExtractor>
struct DeviceSubtypeDeserializator {
    bool operator()(xmlNode* element, VmDeviceSubtype_xml_t& record) const {
        SimpleTypeDeserializer<uint32_t, xmlNode, SubtypeExtractor> subtype;
        if (!subtype(element, record.subtype)) {
            return P2V_DESERIALIZATION_FAILED();
        }
        SimpleTypeDeserializer<bool, xmlAttr, FromStrExtractor<bool>> flag;
        flag.SetDefault(true);
        if (!flag(P2vFindAttribute(element, "Supported"), record.Supported)) {
            return P2V_DESERIALIZATION_FAILED();
        }
        flag.SetDefault(false);
        if (!flag(P2vFindAttribute(element, "Default"), record.Default)) {
            return P2V_DESERIALIZATION_FAILED();
        }
        return true;
    }
};

template <>
struct ComplexTypeDeserializer<P2vOs_xml_t> {
    bool operator()(xmlNode* element, P2vOs_xml_t& record) const;
};
template <>
struct ComplexTypeDeserializer<VirtualDiskTemplate_xml_t> {
    bool operator()(xmlNode* element, VirtualDiskTemplate_xml_t& record) const;
};
template <>
struct ComplexTypeDeserializer<VmDeviceType_xml_t> {
    bool operator()(xmlNode* element, VmDeviceType_xml_t& record) const;
};
template <>
struct ComplexTypeDeserializer<OsDevices_xml_t> {
    bool operator()(xmlNode* element, OsDevices_xml_t& record) const;
};
template <>
struct ComplexTypeDeserializer<HypervisorVersionInfo_xml_t> {
    bool operator()(xmlNode* element, HypervisorVersionInfo_xml_t& record) const;
};
template <>
struct ComplexTypeDeserializer<HypervisorInfo_xml_t> {
    bool operator()(xmlNode* element, HypervisorInfo_xml_t& record) const;
};
template <>
struct ComplexTypeDeserializer<P2vParameters_xml_t> {
    bool operator()(xmlNode* element, P2vParameters_xml_t& record) const;
};
