#include "p2v_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "p2v_xml_deserializer.h"
#include "runtime/log_api.h"
#include "stub1/log_file.h"

// --- the database log ---------------------------------------------------------

namespace {

P2vDbLoggerPlaceholder* g_p2vLogger = nullptr;

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

// Deletes the log at process exit, which flushes the own log.
class P2vDbLoggerPlaceholderDestroyer {
public:
    ~P2vDbLoggerPlaceholderDestroyer() {
        delete g_p2vLogger;
        g_p2vLogger = nullptr;
    }
};

namespace {
P2vDbLoggerPlaceholderDestroyer g_p2vLoggerDestroyer;
}

P2vDbLoggerPlaceholder* P2vDbLoggerPlaceholder::GetInstance() {
    if (g_p2vLogger == nullptr) {
        g_p2vLogger = new (std::nothrow) P2vDbLoggerPlaceholder();
    }
    return g_p2vLogger;
}

void P2vDbLoggerPlaceholder::AttachCustumLog(CLogFile* log) {
    m_ownLog = false;
    m_attached = log;
}

void P2vDbLoggerPlaceholder::Put(const char* text) {
    if (m_attached != nullptr) {
        LogPrint(m_attached, "%s", text);
    } else if (m_ownLog) {
        // Destroying the log writes the line through.
        CLogFile* own = new (std::nothrow) CLogFile("p2vdb.log", 1, 0, 0);
        LogPrint(own, "%s", text);
        delete own;
    }
}

void P2vDbLoggerPlaceholder::Line(const char* format, ...) {
    P2vDbLoggerPlaceholder* self = GetInstance();
    if (self == nullptr) {
        return;
    }
    char text[kLogBlockSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    const size_t end = n < 0 ? 0 : std::min(size_t(n), sizeof text - 2);
    text[end] = '\n';
    text[end + 1] = '\0';
    self->Put(text);
}

void P2vDbLoggerPlaceholder::Error(const char* file, int line, const char* format, ...) {
    P2vDbLoggerPlaceholder* self = GetInstance();
    if (self == nullptr) {
        return;
    }
    char text[kLogBlockSize];
    const int head = std::snprintf(text, sizeof text, " [file: %s line:%d]", BaseName(file), line);
    const size_t start = head < 0 ? 0 : std::min(size_t(head), sizeof text - 2);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text + start, sizeof text - 1 - start, format, args);
    va_end(args);
    const size_t end = start + (n < 0 ? 0 : std::min(size_t(n), sizeof text - 2 - start));
    text[end] = '\n';
    text[end + 1] = '\0';
    self->Put(text);
}

// --- node helpers -------------------------------------------------------------

bool P2vNameEquals(const xmlChar* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    for (;; ++a, ++b) {
        unsigned char x = *a;
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
        if (x == 0) {
            return true;
        }
    }
}

bool P2vDeserializationFailed(const char* file, int line) {
    P2vDbLoggerPlaceholder::Error(file, line, "Error in p2v DB. Deserialization failed.");
    return false;
}

xmlNode* P2vFindChildElement(xmlNode* parent, const char* name) {
    if (parent == nullptr) {
        return nullptr;
    }
    for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && P2vNameEquals(c->name, name)) {
            return c;
        }
    }
    return nullptr;
}

xmlAttr* P2vFindAttribute(xmlNode* element, const char* name) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE) {
        return nullptr;
    }
    for (xmlAttr* a = element->properties; a != nullptr; a = a->next) {
        if (P2vNameEquals(a->name, name)) {
            return a;
        }
    }
    return nullptr;
}

xmlNode* LookupXmlNodeByName(xmlNode* node, const char* name, int depth) {
    if (node == nullptr || name == nullptr) {
        return nullptr;
    }
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (P2vNameEquals(c->name, name)) {
            return c;
        }
        if (depth != 0) {
            if (xmlNode* found = LookupXmlNodeByName(c, name, depth - 1)) {
                return found;
            }
        }
    }
    return nullptr;
}

xmlAttr* LookupXmlPropertyByName(xmlNode* node, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    return P2vFindAttribute(node, name);
}

// --- record readers -----------------------------------------------------------

namespace {

using U32Element = SimpleTypeDeserializer<uint32_t, xmlNode, FromStrExtractor<uint32_t>>;
using U64Element = SimpleTypeDeserializer<uint64_t, xmlNode, FromStrExtractor<uint64_t>>;
using U32Attribute = SimpleTypeDeserializer<uint32_t, xmlAttr, FromStrExtractor<uint32_t>>;
using BoolAttribute = SimpleTypeDeserializer<bool, xmlAttr, FromStrExtractor<bool>>;

template <class Extractor>
using EnumElement = SimpleTypeDeserializer<uint32_t, xmlNode, Extractor>;
template <class Extractor>
using EnumAttribute = SimpleTypeDeserializer<uint32_t, xmlAttr, Extractor>;

template <class Extractor>
using Mask = FlagsMaskDeserializer<uint32_t, EnumElement<Extractor>>;

template <class D>
D Named(const char* item) {
    D d;
    std::snprintf(d.itemName, sizeof d.itemName, "%s", item);
    d.matchByName = true;
    return d;
}

template <class Extractor>
bool ReadMask(xmlNode* element, const char* container, const char* item, uint32_t& out) {
    return Named<Mask<Extractor>>(item)(P2vFindChildElement(element, container), out);
}

template <class T>
bool ReadList(xmlNode* container, const char* item, PtrsList<T>& list) {
    return Named<ListDeserializer<T, ComplexTypeDeserializer<T>>>(item)(container, list);
}

template <class D, class T>
bool ReadElement(xmlNode* element, const char* name, T& out) {
    return D()(P2vFindChildElement(element, name), out);
}

template <class D, class T>
bool ReadElement(xmlNode* element, const char* name, T& out, T fallback) {
    D d;
    d.SetDefault(fallback);
    return d(P2vFindChildElement(element, name), out);
}

template <class D, class T>
bool ReadAttribute(xmlNode* element, const char* name, T& out) {
    return D()(P2vFindAttribute(element, name), out);
}

// An attribute written empty counts as absent: its default applies.
template <class D, class T>
bool ReadAttribute(xmlNode* element, const char* name, T& out, T fallback) {
    D d;
    d.SetDefault(fallback);
    xmlAttr* a = P2vFindAttribute(element, name);
    if (a != nullptr && a->children != nullptr && a->children->next == nullptr &&
        a->children->type == XML_TEXT_NODE && a->children->content != nullptr &&
        a->children->content[0] == '\0') {
        a = nullptr;
    }
    return d(a, out);
}

// Copies the first `chars` characters of a UTF-8 text into a buffer of
// chars * 4 + 1 bytes.
void CopyChars(char* out, size_t size, const char* text, size_t chars) {
    size_t n = 0;
    size_t seen = 0;
    while (text[n] != '\0' && n + 1 < size) {
        const bool lead = (static_cast<unsigned char>(text[n]) & 0xC0) != 0x80;
        if (lead && seen == chars) {
            break;
        }
        seen += lead ? 1 : 0;
        ++n;
    }
    // A sequence the buffer would cut (only in text that is not UTF-8) is
    // dropped whole.
    if (text[n] != '\0' && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// A text element: its first child must carry text.
bool ReadText(xmlNode* element, const char* name, char* out, size_t size, size_t chars) {
    xmlNode* e = P2vFindChildElement(element, name);
    if (e == nullptr || e->children == nullptr || e->children->content == nullptr) {
        return P2V_DESERIALIZATION_FAILED();
    }
    CopyChars(out, size, reinterpret_cast<const char*>(e->children->content), chars);
    return true;
}

struct DeviceDefaults {
    uint32_t slots, maximalSlots, mimimalQuantity, maximalQuantity;
};

DeviceDefaults DefaultsOf(uint32_t type) {
    switch (type) {
        case kP2vDeviceMemory:
            return {0, 0, 256, 1024};
        case kP2vDeviceIde:
            return {384, 2, 1, 2};
        case kP2vDeviceScsi:
            return {384, 16, 1, 1};
        case kP2vDeviceSata:
            return {384, 30, 1, 1};
        case kP2vDeviceNetwork:
            return {0, 0, 1, 3};
        case kP2vDeviceHardDisk:
        case kP2vDeviceCdrom:
            return {0, 0, 1, 128};
        default:
            return {0, 0, 1, 1};
    }
}

template <class Extractor>
bool ReadSubtypes(xmlNode* device, PtrsList<VmDeviceSubtype_xml_t>& list) {
    return Named<ListDeserializer<VmDeviceSubtype_xml_t, DeviceSubtypeDeserializator<Extractor>>>(
        "DeviceSubtype")(device, list);
}

}  // namespace

#define P2V_TRY(step)                            \
    do {                                         \
        if (!(step)) {                           \
            return P2V_DESERIALIZATION_FAILED(); \
        }                                        \
    } while (0)

bool ComplexTypeDeserializer<P2vOs_xml_t>::operator()(xmlNode* e, P2vOs_xml_t& r) const {
    P2V_TRY(e != nullptr);
    P2V_TRY(ReadAttribute<EnumAttribute<OsIdExtractorFromStr>>(e, "Id", r.Id));
    P2V_TRY(ReadElement<U32Element>(e, "minMemory", r.minMemory));
    P2V_TRY(ReadElement<U32Element>(e, "recMemory", r.recMemory));
    P2V_TRY(ReadElement<U32Element>(e, "maxMemory", r.maxMemory));
    return true;
}

bool ComplexTypeDeserializer<VirtualDiskTemplate_xml_t>::operator()(
    xmlNode* e, VirtualDiskTemplate_xml_t& r) const {
    P2V_TRY(e != nullptr);
    P2V_TRY(ReadAttribute<EnumAttribute<VirtualDiskTemplateIdExtractorFromStr>>(e, "Id", r.Id));
    P2V_TRY(
        ReadElement<EnumElement<VirtualDiskVendorIdExtractorFromStr>>(e, "VendorId", r.VendorId));
    P2V_TRY(ReadElement<U64Element>(e, "MinimalSize", r.MinimalSize));
    P2V_TRY(ReadElement<U64Element>(e, "MaximalSize", r.MaximalSize));
    P2V_TRY(ReadMask<WizzardDiskOptionExtractorFromStr>(e, "WizzardOptions", "Option",
                                                        r.WizzardOptions));
    P2V_TRY(
        ReadMask<VirtualDiskAttributeExtractorFromStr>(e, "Attributes", "Attribute", r.Attributes));
    P2V_TRY(ReadText(e, "Extention", r.Extention, sizeof r.Extention, kP2vExtentionChars));
    P2V_TRY(ReadElement<EnumElement<VirtualDiskVendorIdExtractorFromStr>>(
        e, "IntermediaryVendorId", r.IntermediaryVendorId, 0u));
    P2V_TRY(ReadMask<VirtualDiskAttributeExtractorFromStr>(e, "IntermediaryAttributes", "Attribute",
                                                           r.IntermediaryAttributes));
    return true;
}

bool ComplexTypeDeserializer<VmDeviceType_xml_t>::operator()(xmlNode* e,
                                                             VmDeviceType_xml_t& r) const {
    P2V_TRY(e != nullptr);
    P2V_TRY(ReadAttribute<EnumAttribute<VmDeviceTypeExtractorFromStr>>(e, "Type", r.Type));
    const DeviceDefaults d = DefaultsOf(r.Type);
    P2V_TRY(ReadAttribute<U32Attribute>(e, "Slots", r.Slots, d.slots));
    P2V_TRY(ReadAttribute<U32Attribute>(e, "MaximalSlots", r.MaximalSlots, d.maximalSlots));
    P2V_TRY(
        ReadAttribute<U32Attribute>(e, "MimimalQuantity", r.MimimalQuantity, d.mimimalQuantity));
    P2V_TRY(
        ReadAttribute<U32Attribute>(e, "MaximalQuantity", r.MaximalQuantity, d.maximalQuantity));
    P2V_TRY(ReadAttribute<BoolAttribute>(e, "Default", r.Default, false));
    switch (r.Type) {
        case kP2vDeviceProcessor:
            P2V_TRY(ReadSubtypes<VmProcessorDeviceSubtypeExtractorFromStr>(e, r.subtypes));
            break;
        case kP2vDeviceIde:
            P2V_TRY(ReadSubtypes<VmIdeDeviceSubtypeExtractorFromStr>(e, r.subtypes));
            break;
        case kP2vDeviceScsi:
            P2V_TRY(ReadSubtypes<VmScsiDeviceSubtypeExtractorFromStr>(e, r.subtypes));
            break;
        case kP2vDeviceSata:
            P2V_TRY(ReadSubtypes<VmSataDeviceSubtypeExtractorFromStr>(e, r.subtypes));
            break;
        case kP2vDeviceNetwork:
            P2V_TRY(ReadSubtypes<VmNetworkDeviceSubtypeExtractorFromStr>(e, r.subtypes));
            break;
        case kP2vDeviceFloppy:
            P2V_TRY(ReadSubtypes<VmFloppyDeviceSubtypeExtractorFromStr>(e, r.subtypes));
            break;
        default:
            // These types have no variants: not even white space inside.
            P2V_TRY(e->children == nullptr);
            break;
    }
    return true;
}

bool ComplexTypeDeserializer<OsDevices_xml_t>::operator()(xmlNode* e, OsDevices_xml_t& r) const {
    P2V_TRY(e != nullptr);
    P2V_TRY(ReadAttribute<EnumAttribute<OsIdExtractorFromStr>>(e, "OsId", r.OsId));
    P2V_TRY(ReadList(e, "Device", r.devices));
    return true;
}

bool ComplexTypeDeserializer<HypervisorVersionInfo_xml_t>::operator()(
    xmlNode* e, HypervisorVersionInfo_xml_t& r) const {
    P2V_TRY(e != nullptr);
    P2V_TRY(ReadText(e, "LogName", r.LogName, sizeof r.LogName, kP2vLogNameChars));
    P2V_TRY(ReadMask<VmConfigFormatIdExtractorFromStr>(e, "VmConfigFormats", "Format",
                                                       r.VmConfigFormats));
    P2V_TRY(ReadElement<EnumElement<VmConfigFormatIdExtractorFromStr>>(
        e, "RecomendedVmConfigFormat", r.RecomendedVmConfigFormat));
    P2V_TRY(ReadList(P2vFindChildElement(e, "OSes"), "OsDevices", r.OSes));
    P2V_TRY(
        ReadMask<VmFlagExtractorFromStr>(e, "VirtualMachineFlags", "Flag", r.VirtualMachineFlags));
    P2V_TRY(
        ReadMask<VmNetworkTypeExtractorFromStr>(e, "NetworkTypes", "NetworkType", r.NetworkTypes));
    P2V_TRY(ReadElement<EnumElement<VmNetworkTypeExtractorFromStr>>(e, "RecomendedNetworkType",
                                                                    r.RecomendedNetworkType, 0u));
    P2V_TRY(ReadElement<EnumElement<VirtualDiskTemplateIdExtractorFromStr>>(e, "DiskTemplate1",
                                                                            r.DiskTemplate1));
    P2V_TRY(ReadElement<EnumElement<VirtualDiskTemplateIdExtractorFromStr>>(e, "DiskTemplate2",
                                                                            r.DiskTemplate2));
    return true;
}

bool ComplexTypeDeserializer<HypervisorInfo_xml_t>::operator()(xmlNode* e,
                                                               HypervisorInfo_xml_t& r) const {
    P2V_TRY(e != nullptr);
    P2V_TRY(ReadAttribute<EnumAttribute<VmHypervisorIdExtractorFromStr>>(e, "HypervisorId",
                                                                         r.HypervisorId));
    P2V_TRY(ReadMask<WizzardTargetExtractorFromStr>(e, "WizzardTargets", "WizzardTarget",
                                                    r.WizzardTargets));
    P2V_TRY(ReadList(P2vFindChildElement(e, "Versions"), "Version", r.versions));
    P2V_TRY(ReadElement<U64Element>(e, "RecomendedVersion", r.RecomendedVersion, uint64_t{0}));
    return true;
}

bool ComplexTypeDeserializer<P2vParameters_xml_t>::operator()(xmlNode* e,
                                                              P2vParameters_xml_t& r) const {
    P2V_TRY(e != nullptr);
    P2V_TRY(ReadList(P2vFindChildElement(e, "P2vOses"), "P2vOs", r.OSes));
    P2V_TRY(ReadList(P2vFindChildElement(e, "VirtualDisksTemplates"), "VirtualDisksTemplate",
                     r.templates));
    P2V_TRY(ReadList(P2vFindChildElement(e, "Hypervisors"), "Hypervisor", r.hypervisors));
    return true;
}

// --- the reader -----------------------------------------------------------------

namespace {

// A database is a few hundred kilobytes; anything far larger is not one.
constexpr uint64_t kMaxDatabaseFile = 64u << 20;

bool ReadWholeFile(const char* path, std::vector<char>* out) {
    std::unique_ptr<CNAFile> file(CreateArcFile());
    if (file == nullptr || path[0] == '\0' ||
        file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
        return false;
    }
    const uint64_t size = file->GetFileSize();
    bool ok = size != kNaBadSize && size > 0 && size <= kMaxDatabaseFile;
    if (ok) {
        out->resize(size_t(size));
        uint32_t got = 0;
        ok = file->ReadFileEx(out->data(), uint32_t(size), 0, &got) == 0 && got == size;
    }
    file->CloseFile();
    return ok;
}

}  // namespace

uint32_t ReadXmlConfig(const char* path, P2vParameters_xml_t* params) {
    // The parser is initialised once and never cleaned up here: other parts
    // of the engine use libxml2 in the same process.
    xmlInitParser();
    if (path == nullptr) {
        P2V_ERROR("Error in p2v DB. Configuration file is not specified!");
        return api::kEngBadParam;
    }
    if (params == nullptr) {
        P2V_ERROR("Error in p2v DB. Bad parameters. Code = %x.", api::kEngBadParam);
        return api::kEngBadParam;
    }
    P2V_LOG("Load configuration file %s ...", path);
    // The file is read here as a plain local file: the parser never sees
    // a name it could take for a URL or a compressed file.
    std::vector<char> text;
    if (!ReadWholeFile(path, &text)) {
        P2V_ERROR("Error in p2v DB. Load configuration file '%s' failed!", path);
        return api::kEngRead;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        P2V_ERROR("Error in p2v DB. Load configuration file '%s' failed!", path);
        return api::kEngRead;
    }
    // No network, no DTD loading and no entity substitution, whatever the
    // process-wide defaults say: the file cannot make the parser fetch or
    // read anything else. Its reports come into this log, not stderr.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlCtxtUseOptions(ctxt, options);
    ctxt->loadsubset = 0;
    ctxt->replaceEntities = 0;
    ctxt->validate = 0;
    xmlDocPtr doc =
        xmlCtxtReadMemory(ctxt, text.data(), int(text.size()), nullptr, "UTF-8", options);
    if (doc == nullptr) {
        const xmlError* why = xmlCtxtGetLastError(ctxt);
        P2V_ERROR("Error in p2v DB. Load configuration file '%s' failed!", path);
        if (why != nullptr && why->message != nullptr) {
            P2V_LOG("%s: line %d: %.*s", path, why->line,
                    static_cast<int>(std::strcspn(why->message, "\n")), why->message);
        }
        xmlFreeParserCtxt(ctxt);
        return api::kEngRead;
    }
    xmlFreeParserCtxt(ctxt);
    P2V_LOG("Configuration file %s has been loaded.", path);
    uint32_t result = 0;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        P2V_ERROR("Error in p2v DB. Can not extract root node of xml file!");
        result = api::kEngBadParam;
    } else if (root->name == nullptr ||
               std::strcmp(reinterpret_cast<const char*>(root->name), "P2vParameters") != 0) {
        P2V_ERROR("Error in p2v DB. Unexpected name of root node of xml == %s!",
                  root->name != nullptr ? reinterpret_cast<const char*>(root->name) : "nullptr");
        result = api::kEngBadParam;
    } else if (!ComplexTypeDeserializer<P2vParameters_xml_t>()(root, *params)) {
        P2V_ERROR("Error in p2v DB. Root node deserializer failed!");
        result = api::kEngBadParam;
    }
    xmlFreeDoc(doc);
    return result;
}
