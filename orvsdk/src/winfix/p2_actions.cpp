#include "p2_actions.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "archive/ve_block.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/break_guard.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/log_host.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/iso_extract.h"
#include "winfix/p2_cab.h"
#include "winfix/reg_file.h"
#include "winfix/vsr_files.h"
#include "zodure/zodure.h"

uint32_t g_bIgnoreAskVmIso = 0;
uint32_t g_bIgnoreAskFile = 0;

namespace {

constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kCannotOpen = api::kEngCannotOpen;
constexpr uint32_t kWriteFailed = api::kEngWrite;
constexpr uint32_t kReadFailed = api::kEngRead;
constexpr uint32_t kNoMemory = api::kEngNoMemory;
constexpr uint32_t kNotImplemented = api::kEngNotImplemented;
constexpr uint32_t kAborted = kBioErrAborted;
constexpr uint32_t kNoRegistry = api::kEngNotInitialised;
constexpr uint32_t kNoDriver = 0x1111D;
constexpr uint32_t kKeyNotFound = reg::kErrKeyNotFound;
constexpr uint32_t kNoMoreItems = reg::kErrNoMoreItems;
constexpr uint32_t kValueNotFound = reg::kErrValueNotFound;
constexpr uint32_t kMsgVmDriverMissing = 41;
constexpr uint32_t kMsgFileNotFound = 42;
constexpr int kXmlOptions = XML_PARSE_RECOVER | XML_PARSE_NONET;  // 0x801

void Log(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->Print(format, args);
    va_end(args);
}

const char* Name(const xmlNode* node) {
    return node != nullptr && node->name != nullptr ? reinterpret_cast<const char*>(node->name)
                                                    : "";
}

bool NameIs(const xmlNode* node, const char* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && strcasecmp(Name(node), name) == 0;
}

// The attribute's text (empty for an attribute without text), or null.
const char* Attribute(const xmlNode* node, const char* name) {
    if (node == nullptr || node->type != XML_ELEMENT_NODE) {
        return nullptr;
    }
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        if (a->name != nullptr && strcasecmp(reinterpret_cast<const char*>(a->name), name) == 0) {
            const xmlNode* text = a->children;
            if (text != nullptr && text->content != nullptr) {
                return reinterpret_cast<const char*>(text->content);
            }
            return "";
        }
    }
    return nullptr;
}

bool IsConfigurationName(const xmlNode* node) {
    return NameIs(node, "configurations") || NameIs(node, "configuration");
}

// Iterative depth-first walk; a recursive one would let a deep document
// exhaust the stack.
xmlNode* FindByName(xmlNode* start, const char* name) {
    const bool input = strcasecmp(name, "inputfile") == 0;
    std::vector<xmlNode*> pending;  // siblings still to visit, innermost last
    xmlNode* node = start;
    while (node != nullptr || !pending.empty()) {
        if (node == nullptr) {
            node = pending.back();
            pending.pop_back();
            if (input && IsConfigurationName(node)) {
                node = nullptr;
                continue;
            }
        }
        if (NameIs(node, name)) {
            return node;
        }
        if (node->next != nullptr) {
            pending.push_back(node->next);
        }
        node = node->children;
    }
    return nullptr;
}

std::string Lower(const char* s) {
    std::string out = s != nullptr ? s : "";
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

// The version code of a name, 0 for none, -1 for an unknown name.
int VersionOfName(const std::string& name) {
    static const struct {
        const char* name;
        int code;
    } kNames[] = {{"2k", 4},   {"xp", 5},     {"2k3", 6},  {"vista", 7}, {"vs", 7},
                  {"win7", 8}, {"w7", 8},     {"win8", 9}, {"w8", 9},    {"win81", 10},
                  {"w81", 10}, {"win10", 11}, {"w10", 11}};
    if (name.empty()) {
        return 0;
    }
    const std::string l = Lower(name.c_str());
    for (const auto& n : kNames) {
        if (l == n.name) {
            return n.code;
        }
    }
    return -1;
}

std::string Slashes(const char* s) {
    std::string out = s != nullptr ? s : "";
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

bool StartsWithNoCase(const char* s, const char* prefix) {
    return s != nullptr && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// What follows "%windir%" must stay inside the Windows folder: it begins
// with a separator and holds no "..", no drive or stream name.
bool ConfinedRest(const std::string& rest) {
    if (rest.empty() || rest[0] != '/') {
        return false;
    }
    size_t from = 1;
    while (from <= rest.size()) {
        size_t cut = rest.find('/', from);
        std::string part =
            rest.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        if (part == ".." || part.find(':') != std::string::npos) {
            return false;
        }
        if (cut == std::string::npos) {
            break;
        }
        from = cut + 1;
    }
    return true;
}

// A plain file name: no separator, no "..", no drive.
bool PlainName(const char* name) {
    if (name == nullptr || *name == 0) {
        return false;
    }
    return strcmp(name, "..") != 0 && strcmp(name, ".") != 0 && strpbrk(name, "/\\:") == nullptr;
}

// "%windir%" and at least two more characters, kept inside the folder:
// the rest with slashes, or false.
bool WindirRest(const char* path, std::string* rest) {
    static const char kWindir[] = "%windir%";
    if (!StartsWithNoCase(path, kWindir) || strlen(path) < sizeof kWindir - 1 + 2) {
        return false;
    }
    *rest = Slashes(path + sizeof kWindir - 1);
    return ConfinedRest(*rest);
}

using FilePtr = std::unique_ptr<CNAFile>;

FilePtr MakeFile(api::IDeviceRWBlock* volume) {
    return FilePtr(volume != nullptr ? CreateVozdFile(volume) : CreateArcFile());
}

bool Exists(api::IDeviceRWBlock* volume, const std::string& path) {
    return VSR_IsFileExists(volume, path.c_str(), nullptr, false);
}

std::string FileNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Outcome {
    uint32_t code = 0;
    const char* text = nullptr;
};

Outcome Fail(uint32_t code, const char* text) {
    return Outcome{code, text};
}

// --- file actions -----------------------------------------------------------

Outcome FileRename(const _P2_ACTION* a, P2ActionContext* c) {
    Log(c->log, "source: '%s'\n", a->operand1 != nullptr ? a->operand1 : "");
    Log(c->log, "target: '%s'\n", a->operand2 != nullptr ? a->operand2 : "");
    Log(c->log, "dir   : '%s'\n", a->operand3 != nullptr ? a->operand3 : "");
    if (a->operand1 == nullptr || *a->operand1 == 0 || !PlainName(a->operand1)) {
        return Fail(kBadParam, "Source filename is invalid");
    }
    if (a->operand2 == nullptr || *a->operand2 == 0 || !PlainName(a->operand2)) {
        return Fail(kBadParam, "Target filename is invalid");
    }
    std::string rest;
    if (!WindirRest(a->operand3, &rest)) {
        return Fail(kBadParam, "Source path is invalid");
    }
    std::string folder = c->windowsDir + rest;
    if (folder.back() != '/') {
        folder += '/';
    }
    FilePtr file = MakeFile(c->volume);
    if (file == nullptr ||
        file->Rename((folder + a->operand1).c_str(), (folder + a->operand2).c_str()) != 0) {
        return Fail(kCannotOpen, "Can not rename source file");
    }
    return {};
}

Outcome FileDelete(const _P2_ACTION* a, P2ActionContext* c) {
    Log(c->log, "source: '%s'\n", a->operand1 != nullptr ? a->operand1 : "");
    std::string rest;
    if (!WindirRest(a->operand1, &rest)) {
        return Fail(kBadParam, "Source path is invalid");
    }
    const std::string path = c->windowsDir + rest;
    if (!Exists(c->volume, path)) {
        return Fail(0, "Source file have not been found");
    }
    FilePtr file = MakeFile(c->volume);
    if (file == nullptr || file->DeleteFile(path.c_str()) != 0) {
        return Fail(kCannotOpen, "Can not delete source file");
    }
    return {};
}

// A "*"-ended folder of a Windows-folder source: the candidate folder whose
// file of that name was written last.
std::string NewestCandidate(api::IDeviceRWBlock* volume, const std::string& source) {
    const std::string name = FileNameOf(source);
    std::string folder = FolderOf(source);
    if (folder.size() < 2 || folder[folder.size() - 2] != '*') {
        return source;
    }
    folder.pop_back();  // the slash
    folder.pop_back();  // the star
    const std::string parent = FolderOf(folder);
    const std::string prefix = Lower(FileNameOf(folder).c_str());
    std::vector<std::string> names;
    void* handle = nullptr;
    tbi_FindData entry{};
    while (BI_EnumFiles(volume, &handle, entry, parent.c_str(), nullptr, true, nullptr)) {
        const char* n = entry.name;
        if ((entry.flags & kBiDirectory) != 0 && strcmp(n, ".") != 0 && strcmp(n, "..") != 0 &&
            Lower(n).compare(0, prefix.size(), prefix) == 0) {
            names.push_back(n);
        }
    }
    BI_CloseEnumFiles(volume, handle);
    std::string best = source;
    uint64_t bestTime = 0;
    bool found = false;
    for (const std::string& n : names) {
        const std::string candidate = parent + n + "/" + name;
        tbi_FindData info{};
        if (VSR_GetFileInfo(volume, candidate.c_str(), nullptr, false, &info)) {
            uint64_t t = info.writeTime;
            if (!found || t > bestTime) {
                best = candidate;
                bestTime = t;
                found = true;
            }
        }
    }
    return best;
}

// The partition a "vozd://diskN/partitionM/..." input path names, or the
// one holding the driver image, opened read-only for the time of one action.
class InfPartition {
public:
    InfPartition() = default;
    InfPartition(const InfPartition&) = delete;
    InfPartition& operator=(const InfPartition&) = delete;
    ~InfPartition() {
        if (m_volume != nullptr) {
            VOZDCloseVolume(m_volume);
        }
        if (m_block != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
        }
    }
    // False when the address is malformed or its partition cannot be read.
    bool Open(P2ActionContext* c, const std::string& address) {
        unsigned disk = 0;
        unsigned number = 0;
        int used = 0;
        const char* text = address.c_str() + 7;
        const bool diskOk = sscanf(text, "disk%u", &disk) == 1 && text[4] >= '0' && text[4] <= '9';
        // Plain decimal numbers only: no blanks or signs.
        const char* part = diskOk ? strchr(text, '/') : nullptr;
        const bool partOk = part != nullptr && strncmp(part, "/partition", 10) == 0 &&
                            part[10] >= '0' && part[10] <= '9' &&
                            sscanf(text, "disk%u/partition%u/%n", &disk, &number, &used) == 2 &&
                            used > 0 && text[used - 1] == '/';
        CDisk* d = diskOk && c->manager != nullptr ? c->manager->GetDiskByNumber(disk) : nullptr;
        m_partition = d != nullptr && partOk ? d->GetPartByNumber(number) : nullptr;
        Log(c->log, "Vozd partition %s ", m_partition != nullptr ? "found" : "not found");
        if (diskOk) {
            Log(c->log, "(disk %u, ", disk);
        } else {
            Log(c->log, "(disk ?, ");
        }
        if (partOk) {
            Log(c->log, "partition %u).\n", number);
        } else {
            Log(c->log, "partition ?).\n");
        }
        if (m_partition == nullptr) {
            return false;
        }
        return OpenPartition(m_partition, text + used - 1);  // from the last slash on
    }
    // The partition's volume through the library, or its host mount path;
    // `rest` is the path on it.
    bool OpenPartition(CPartition* partition, const std::string& rest) {
        m_partition = partition;
        if (m_partition->IsVozdRequired(1, 0)) {
            m_block = m_partition->GetVolumeRWBlock(1, 0);
            if (m_block == nullptr || VOZDOpenVolume(m_block, &m_volume) != api::kOk) {
                m_volume = nullptr;
                return false;
            }
            m_base = rest;
            return true;
        }
        char mount[1024] = {};
        if (!m_partition->GetMountPathByPart(mount, 1) || mount[0] == 0) {
            return false;
        }
        m_base = Slashes(mount);
        if (!m_base.empty() && m_base.back() == '/') {
            m_base.pop_back();
        }
        m_base += rest;
        return true;
    }
    api::IDeviceRWBlock* Block() const { return m_block; }
    const std::string& Base() const { return m_base; }

private:
    CPartition* m_partition = nullptr;
    api::IDeviceRWBlock* m_block = nullptr;
    VOZD::CVOZD* m_volume = nullptr;
    std::string m_base;
};

IBreakPoll* Breaks(P2ActionContext* c) {
    return c->layers != nullptr ? c->layers->Breaks() : nullptr;
}

// A driver of the virtual machine's tools from the driver image (an ISO
// image on the host): the path as given, then the tools' SCSI folders.
Outcome FromDriverImage(const _P2_ACTION* a, P2ActionContext* c, const std::string& inside,
                        const std::string& target, bool targetExists) {
    const std::string folder = FolderOf(inside);
    const std::string name = FileNameOf(inside);
    const std::string tools = "/Program Files/VMware/VMware Tools/Drivers/";
    const std::string wanted[] = {
        folder.empty() ? "/" + name : "/" + folder + name,
        tools + "scsi/" + name,
        tools + "scsi/win2k/" + name,
    };
    while (true) {
        std::string image = Slashes(c->driverImagePath);
        // The image on the chosen partition, when there is one.
        InfPartition place;
        api::IDeviceRWBlock* imageVolume = nullptr;
        CPartition* partition = c->driverPartition != nullptr ? *c->driverPartition : nullptr;
        if (partition != nullptr && !image.empty()) {
            if (!place.OpenPartition(partition, image)) {
                image.clear();
            } else {
                imageVolume = place.Block();
                image = place.Base();
            }
        }
        const bool imageExists = !image.empty() && Exists(imageVolume, image);
        bool matched = false;
        uint32_t error = 0;
        for (const std::string& w : wanted) {
            if (!imageExists || !PlainName(name.c_str())) {
                break;
            }
            int found = 0;
            const uint32_t r = ExtractFileFromIso(imageVolume, image.c_str(), c->volume, w.c_str(),
                                                  target.c_str(), &found, 0);
            if (r == 0) {
                Log(c->log, "found : '%s' in '%s'\n", w.c_str(), image.c_str());
                return {};
            }
            if (found != 0) {
                matched = true;
                error = r;
                break;
            }
        }
        Outcome out;
        if (targetExists && (a->flags & (COPYFLG_NO_OVERWRITE | COPYFLG_REPLACEONLY)) == 0) {
            out = Fail(0, "File have not been extracted but destination file exists");
        } else if (imageExists && matched) {
            out = Fail(error != 0 ? error : kReadFailed,
                       "Source file have not been extracted from archive but found");
        } else if (imageExists) {
            out = Fail(kNoDriver, "Source file have not been found inside image");
        } else {
            out = Fail(kNoDriver, "Source path have not been found");
        }
        if (out.code == 0 || g_bIgnoreAskVmIso != 0) {
            return out;
        }
        const char* text = getMessage(int32_t(kMsgVmDriverMissing));
        const int32_t answer =
            P2_GetDriverCritAns(text != nullptr ? text : "VMware driver is missing.",
                                c->driverImagePath, c->manager, c->driverPartition, Breaks(c));
        if (answer == 2) {
            g_bIgnoreAskVmIso = 1;
            return Fail(kNoDriver, out.text);
        }
        if (answer != 1) {
            return Fail(kNoDriver, out.text);
        }
    }
}

Outcome FileCopy(const _P2_ACTION* a, P2ActionContext* c) {
    const char* source = a->operand1;
    Log(c->log, "source: '%s'\n", source != nullptr ? source : "");
    Log(c->log, "target: '%s'\n", a->operand2 != nullptr ? a->operand2 : "");
    Log(c->log, "flags : '0x%x'\n", a->flags);
    if (StartsWithNoCase(source, "%VMdriver%") && c->driverImagePath == nullptr) {
        return Fail(kBadParam, "Additional driver path is not set");
    }
    std::string targetRest;
    if (!WindirRest(a->operand2, &targetRest)) {
        return Fail(kBadParam, "Target path is invalid");
    }
    enum { kCab, kWindir, kInf, kVm, kHost } kind = kHost;
    size_t prefix = 0;
    if (StartsWithNoCase(source, "%VMdriver%")) {
        kind = kVm;
        prefix = 10;
    } else if (StartsWithNoCase(source, "%CABpath%")) {
        kind = kCab;
        prefix = 9;
    } else if (StartsWithNoCase(source, "%windir%")) {
        kind = kWindir;
        prefix = 8;
    } else if (StartsWithNoCase(source, "%INFpath%")) {
        kind = kInf;
        prefix = 9;
    }
    if (source == nullptr || strlen(source) < prefix + 2) {
        return Fail(kBadParam, "Source path is invalid");
    }
    std::string rest = kind == kHost     ? Slashes(source)
                       : kind == kWindir ? Slashes(source + prefix)
                                         : Slashes(source + prefix + 1);
    api::IDeviceRWBlock* sourceVolume = nullptr;
    std::string sourcePath;
    InfPartition place;
    switch (kind) {
        case kCab:
            sourcePath = FileNameOf(rest);
            break;
        case kVm:
            sourcePath = rest;
            break;
        case kWindir:
            if (!ConfinedRest(rest)) {
                return Fail(kBadParam, "Source path is invalid");
            }
            sourceVolume = c->volume;
            sourcePath = NewestCandidate(c->volume, c->windowsDir + rest);
            break;
        case kInf: {
            std::string base = Slashes(a->inputPath);
            if (StartsWithNoCase(base.c_str(), "vozd://")) {
                if (!place.Open(c, base)) {
                    return Fail(kNoDriver, "Source file have not been found");
                }
                sourceVolume = place.Block();
                base = place.Base();
            }
            if (!base.empty() && base.back() != '/') {
                base += '/';
            }
            sourcePath = base + rest;
            break;
        }
        case kHost:
            sourcePath = rest;
            break;
    }
    std::string target = c->windowsDir + targetRest;
    if (target.back() == '/') {
        target += FileNameOf(sourcePath);
    }
    const bool targetExists = Exists(c->volume, target);
    const bool noOverwrite = (a->flags & COPYFLG_NO_OVERWRITE) != 0;
    const bool replaceOnly = (a->flags & COPYFLG_REPLACEONLY) != 0;
    const bool go = (replaceOnly && targetExists) || (!replaceOnly && !noOverwrite) ||
                    (noOverwrite && !targetExists);
    if (!go) {
        return Fail(0, noOverwrite ? "File have not been copied because COPYFLG_NO_OVERWRITE "
                                     "flag is set and destination file exists"
                                   : "File have not been copied because COPYFLG_REPLACEONLY "
                                     "flag is set and destination file does not exist");
    }
    if (!targetExists) {
        FilePtr file = MakeFile(c->volume);
        if (file != nullptr) {
            file->InternalMakeDir(target.c_str(), 1);
        }
    }
    if (kind == kCab) {
        char cabinet[kP2CabPathSize] = {};
        uint32_t seen = 0;
        uint32_t found = 0;
        uint32_t error = 0;
        const std::string folder = FolderOf(target);
        const std::string name = FileNameOf(target);
        if (P2_ExtractFileFromCab(c->volume, c->cabBase, c->altCabBase, c->version, c->volume,
                                  folder.c_str(), sourcePath.c_str(), name.c_str(), &seen, cabinet,
                                  &found, &error, c->layers) != 0) {
            Log(c->log, "found : '%s'\n", cabinet);
            return {};
        }
        if (targetExists && (a->flags & (COPYFLG_NO_OVERWRITE | COPYFLG_REPLACEONLY)) == 0) {
            return Fail(0, "File have not been extracted but destination file exists");
        }
        if (seen == 0) {
            return Fail(kNoDriver, "Source path have not been found");
        }
        if (found != 0) {
            return Fail(error != 0 ? error : kReadFailed,
                        "Source file have not been extracted from archive but found");
        }
        return Fail(kNoDriver, "Source file have not been found inside image");
    }
    if (kind == kVm) {
        return FromDriverImage(a, c, sourcePath, target, targetExists);
    }
    std::string from = sourcePath;
    while (true) {
        uint32_t error = 0;
        if (VSR_CopyFile(sourceVolume, from.c_str(), nullptr, c->volume, target.c_str(), nullptr,
                         true, &error, false)) {
            Log(c->log, "found : '%s'\n", from.c_str());
            return {};
        }
        const bool present = Exists(sourceVolume, from);
        Outcome out;
        if (targetExists && (a->flags & (COPYFLG_NO_OVERWRITE | COPYFLG_REPLACEONLY)) == 0 &&
            !present) {
            out = Fail(0, "File have not been copied but destination file exists");
        } else if (!present) {
            out = Fail(kNoDriver, "Source file have not been found");
        } else {
            out = Fail(kWriteFailed, "Can not copy source file");
        }
        // Only a file of the configuration's own folder is asked for.
        if (kind != kInf || present || out.code == 0 || g_bIgnoreAskFile != 0) {
            return out;
        }
        char text[1024];
        const char* format = getMessage(int32_t(kMsgFileNotFound));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        snprintf(text, sizeof text, format != nullptr ? format : "%s", from.c_str());
#pragma GCC diagnostic pop
        char chosen[kP2CabPathSize] = {};
        snprintf(chosen, sizeof chosen, "%s", from.c_str());
        const int32_t answer = P2_GetDriverCritAns(text, chosen, c->manager, nullptr, Breaks(c));
        if (answer == 2) {
            g_bIgnoreAskFile = 1;
        }
        if (answer != 1 || chosen[0] == 0 || Slashes(chosen) == from) {
            return out;
        }
        from = Slashes(chosen);
        sourceVolume = nullptr;
    }
}

// --- registry actions --------------------------------------------------------

const char* TypeName(uint32_t type) {
    static const char* const kTypes[] = {"REG_NONE",
                                         "REG_SZ",
                                         "REG_EXPAND_SZ",
                                         "REG_BINARY",
                                         "REG_DWORD",
                                         "REG_DWORD_BIG_ENDIAN",
                                         "REG_LINK",
                                         "REG_MULTI_SZ",
                                         "REG_RESOURCE_LIST",
                                         "REG_FULL_RESOURCE_DESCRIPTOR",
                                         "REG_RESOURCE_REQUIREMENTS_LIST",
                                         "REG_QWORD"};
    return type < std::size(kTypes) ? kTypes[type] : "REG_UNKNOWN";
}

void LogRegAction(const _P2_ACTION* a, CLogFile* log) {
    Log(log, "key   : '%s'\n", a->operand1 != nullptr ? a->operand1 : "");
    if (a->operand2 != nullptr) {
        Log(log, "value : '%s'\n", a->operand2);
        Log(log, "type  : '%s'\n", TypeName(a->valueType));
        Log(log, "data  : '%s'\n", a->operand3 != nullptr ? a->operand3 : "");
    }
    Log(log, "flags : '0x%x'\n", a->flags);
}

// The hive path of the key, or an outcome that ends the action.
bool HivePath(const _P2_ACTION* a, P2ActionContext* c, std::string* path, Outcome* out) {
    if (c->hive == nullptr) {
        *out = Fail(kNoRegistry, "Registry operations are unavailable");
        return false;
    }
    if (a->operand1 == nullptr) {
        *out = Fail(0, "Registry key is invalid. Ignore this item");
        return false;
    }
    if (!StartsWithNoCase(a->operand1, "HKLM\\SYSTEM\\")) {
        *out = Fail(0, "Registry key is unsupported. Ignore this item");
        return false;
    }
    const char* rest = a->operand1 + 12;
    char buffer[1024];
    if (StartsWithNoCase(rest, "CurrentControlSet\\")) {
        if (c->currentControlSet == 0) {
            *out = Fail(kBadParam, "CurrentControlSet key is unavailable");
            return false;
        }
        snprintf(buffer, sizeof buffer, "\\ControlSet%03u\\%s", c->currentControlSet, rest + 18);
    } else {
        snprintf(buffer, sizeof buffer, "\\%s", rest);
    }
    *path = buffer;
    return true;
}

uint32_t OpenOrCreateKey(reg::HREG hive, const std::string& path, reg::HKEY* key) {
    uint32_t r = reg::OpenRegKey(hive, 0, path.c_str(), false, uint32_t(path.size()), key);
    if (r != kKeyNotFound) {
        return r;
    }
    reg::HKEY parent = 0;
    size_t from = 0;
    while (from < path.size()) {
        size_t cut = path.find('\\', from);
        if (cut == std::string::npos) {
            cut = path.size();
        }
        if (cut > from) {
            const std::string part = path.substr(from, cut - from);
            reg::HKEY child = 0;
            r = reg::OpenRegKey(hive, parent, part.c_str(), false, uint32_t(part.size()), &child);
            if (r != 0) {
                r = reg::AddRegKey(hive, parent, part.c_str(), false, uint32_t(part.size()),
                                   &child);
                if (r != 0) {
                    return r;
                }
            }
            parent = child;
        }
        from = cut + 1;
    }
    *key = parent;
    return 0;
}

std::vector<uint8_t> Utf16(const std::string& text) {
    std::vector<uint8_t> out((text.size() + 1) * 2, 0);
    uint32_t length = 0;
    Reg_Convert(0, text.data(), uint32_t(text.size()), out.data(), uint32_t(text.size() + 1),
                &length, 0);
    out.resize((text.size() + 1) * 2);
    out[out.size() - 1] = 0;
    out[out.size() - 2] = 0;
    return out;
}

// The strings of a REG_MULTI_SZ value as 8-bit texts.
std::vector<std::string> MultiStrings(const uint8_t* data, uint32_t size) {
    std::vector<std::string> out;
    std::string current;
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        const uint16_t unit = uint16_t(data[i] | data[i + 1] << 8);
        if (unit == 0) {
            if (current.empty()) {
                break;
            }
            out.push_back(current);
            current.clear();
        } else {
            current += char(unit & 0xFF);
        }
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

std::vector<uint8_t> MultiData(const std::vector<std::string>& strings) {
    std::vector<uint8_t> out;
    for (const std::string& s : strings) {
        std::vector<uint8_t> w = Utf16(s);
        out.insert(out.end(), w.begin(), w.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

uint64_t Number(const char* text) {
    if (StartsWithNoCase(text, "0x")) {
        return strtoull(text + 2, nullptr, 16);
    }
    return strtoull(text, nullptr, 10);
}

Outcome AddReg(const _P2_ACTION* a, P2ActionContext* c) {
    LogRegAction(a, c->log);
    Outcome out;
    std::string path;
    if (!HivePath(a, c, &path, &out)) {
        return out;
    }
    const char* value = a->operand2;
    const char* data = a->operand3;
    if (value != nullptr && data == nullptr) {
        return Fail(kBadParam, "Registry value data is invalid");
    }
    if ((a->flags & FLG_ADDREG_APPEND) != 0 && (data == nullptr || *data == 0)) {
        return Fail(kBadParam, "FLG_ADDREG_APPEND flag is set but data is invalid");
    }
    reg::HKEY key = 0;
    uint32_t r = OpenOrCreateKey(c->hive, path, &key);
    if (r != 0) {
        return Fail(r, "Can not create new registry key");
    }
    if (value == nullptr) {
        return {};
    }
    const uint32_t nameLength = uint32_t(strlen(value));
    const uint8_t* old = nullptr;
    uint32_t oldSize = 0;
    reg::t_RegType oldType = reg::REG_NONE;
    r = reg::QueryRegValue(c->hive, key, value, false, nameLength, &old, &oldSize, &oldType);
    const bool exists = r == 0;
    if (r != 0 && r != kKeyNotFound && r != kValueNotFound) {
        return Fail(r, "Can not query registry value");
    }
    const bool noClobber = (a->flags & FLG_ADDREG_NOCLOBBER) != 0;
    const bool overwriteOnly = (a->flags & FLG_ADDREG_OVERWRITEONLY) != 0;
    const bool go =
        (overwriteOnly && exists) || (!noClobber && !overwriteOnly) || (noClobber && !exists);
    if (!go) {
        return Fail(0, noClobber ? "Registry value have not been created because "
                                   "FLG_ADDREG_NOCLOBBER flag is set and destination value exists"
                                 : "Registry value have not been created because "
                                   "FLG_ADDREG_OVERWRITEONLY flag is set and destination value "
                                   "does not exist");
    }
    Outcome result;
    std::vector<uint8_t> bytes;
    switch (a->valueType) {
        case reg::REG_SZ:
        case reg::REG_EXPAND_SZ:
            bytes = Utf16(data);
            break;
        case reg::REG_BINARY:
        case 8:
        case 9:
        case 10: {
            std::string text = data;
            char* save = nullptr;
            for (char* t = strtok_r(text.data(), ", \t", &save); t != nullptr;
                 t = strtok_r(nullptr, ", \t", &save)) {
                bytes.push_back(uint8_t(strtoul(t, nullptr, 16) & 0xFF));
            }
            break;
        }
        case reg::REG_DWORD: {
            const uint32_t v = uint32_t(Number(data));
            bytes = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            break;
        }
        case reg::REG_QWORD: {
            const uint64_t v = Number(data);
            for (int i = 0; i < 8; ++i) {
                bytes.push_back(uint8_t(v >> (8 * i)));
            }
            break;
        }
        case reg::REG_MULTI_SZ: {
            std::vector<std::string> strings;
            bool built = false;
            if ((a->flags & FLG_ADDREG_APPEND) != 0 && exists) {
                if (oldType == reg::REG_MULTI_SZ) {
                    strings = MultiStrings(old, oldSize);
                    for (const std::string& s : strings) {
                        if (strcasecmp(s.c_str(), data) == 0) {
                            return Fail(0,
                                        "FLG_ADDREG_APPEND flag is set but input data already "
                                        "exists inside value. Do nothing");
                        }
                    }
                    strings.push_back(data);
                    built = true;
                } else {
                    result.text =
                        "FLG_ADDREG_APPEND flag is set but value does not have "
                        "REG_MULTI_SZ type. Will be replaced";
                }
            }
            if (!built) {
                std::string text = data;
                size_t from = 0;
                while (from <= text.size()) {
                    size_t cut = text.find_first_of("\r\n", from);
                    std::string part = text.substr(
                        from, cut == std::string::npos ? std::string::npos : cut - from);
                    if (!part.empty()) {
                        strings.push_back(part);
                    }
                    if (cut == std::string::npos) {
                        break;
                    }
                    from = cut + 1;
                }
            }
            bytes = MultiData(strings);
            break;
        }
        default:
            return Fail(kNotImplemented, "Adding of this registry value type is not implemented");
    }
    r = reg::SetValue(c->hive, key, value, false, nameLength, reg::t_RegType(a->valueType),
                      bytes.data(), uint32_t(bytes.size()));
    if (r != 0) {
        return Fail(r, "Can not set registry value data");
    }
    return result;
}

Outcome DeleteValue(reg::HREG hive, reg::HKEY key, const char* value, const char* warning) {
    const uint32_t r = reg::DelRegValue(hive, key, value, false, uint32_t(strlen(value)));
    if (r == kKeyNotFound || r == kValueNotFound) {
        return Fail(0, "Registry value have not been found");
    }
    if (r != 0) {
        return Fail(r, "Can not delete registry value");
    }
    return Fail(0, warning);
}

Outcome DelReg(const _P2_ACTION* a, P2ActionContext* c) {
    LogRegAction(a, c->log);
    Outcome out;
    std::string path;
    if (!HivePath(a, c, &path, &out)) {
        return out;
    }
    const bool delString = (a->flags & FLG_DELREG_MULTI_SZ_DELSTRING) != 0;
    const char* value = a->operand2;
    const char* data = a->operand3;
    if (delString && (data == nullptr || *data == 0)) {
        return Fail(kBadParam, "FLG_DELREG_MULTI_SZ_DELSTRING flag is set but data is invalid");
    }
    reg::HKEY key = 0;
    uint32_t r = reg::OpenRegKey(c->hive, 0, path.c_str(), false, uint32_t(path.size()), &key);
    if (r == kKeyNotFound) {
        return Fail(0, "Registry key have not been found");
    }
    if (r != 0) {
        return Fail(r, "Can not open registry key");
    }
    if (value == nullptr) {
        r = DelRegKeyEx(c->hive, key);
        return r != 0 ? Fail(r, "Can not delete registry key") : Outcome{};
    }
    if (!delString || a->valueType != reg::REG_MULTI_SZ) {
        return DeleteValue(c->hive, key, value, nullptr);
    }
    const uint8_t* old = nullptr;
    uint32_t oldSize = 0;
    reg::t_RegType oldType = reg::REG_NONE;
    r = reg::QueryRegValue(c->hive, key, value, false, uint32_t(strlen(value)), &old, &oldSize,
                           &oldType);
    if (r == kKeyNotFound || r == kValueNotFound) {
        return Fail(0, "Registry value have not been found");
    }
    if (r != 0) {
        return Fail(r, "Can not query registry value");
    }
    if (oldType != reg::REG_MULTI_SZ) {
        return DeleteValue(c->hive, key, value,
                           "FLG_DELREG_MULTI_SZ_DELSTRING flag is set but value does not have "
                           "REG_MULTI_SZ type. Will be deleted");
    }
    std::vector<std::string> kept;
    bool removed = false;
    for (const std::string& s : MultiStrings(old, oldSize)) {
        if (strcasecmp(s.c_str(), data) == 0) {
            removed = true;
        } else {
            kept.push_back(s);
        }
    }
    if (!removed) {
        return Fail(0,
                    "FLG_DELREG_MULTI_SZ_DELSTRING flag is set but input data have not been "
                    "found inside value. Do nothing");
    }
    const std::vector<uint8_t> bytes = MultiData(kept);
    r = reg::SetValue(c->hive, key, value, false, uint32_t(strlen(value)), oldType, bytes.data(),
                      uint32_t(bytes.size()));
    return r != 0 ? Fail(r, "Can not set registry value data") : Outcome{};
}

const char* KindName(uint32_t kind) {
    switch (kind) {
        case kP2FileCopy:
            return "FileCopy";
        case kP2FileRename:
            return "FileRename";
        case kP2FileDelete:
            return "FileDelete";
        case kP2AddReg:
            return "AddReg";
        case kP2DelReg:
            return "DelReg";
        default:
            return "Unknown";
    }
}

uint32_t ActionKind(const xmlNode* node) {
    static const char* const kNames[] = {"FileCopy", "FileRename", "FileDelete", "AddReg",
                                         "DelReg"};
    for (uint32_t i = 0; i < std::size(kNames); ++i) {
        if (NameIs(node, kNames[i])) {
            return i + 1;
        }
    }
    return 0;
}

void TrimEnd(std::string* s) {
    while (!s->empty() && strchr(" \t\r\n", s->back()) != nullptr) {
        s->pop_back();
    }
}

// The key of an enciphered configuration: the engine's version text,
// enciphered under itself.
void ConfigKey(uint8_t key[64]) {
    std::memset(key, 0, 64);
    _StubVersion version{};
    GetStubVersion(&version, 0);
    snprintf(reinterpret_cast<char*>(key), 64, "%u.%u.%u", version.major, version.minor,
             version.build);
    veEncryptBlock(key, 64, key, 0);
}

// Reads the enciphered form: each piece of at most 2 MiB is deciphered on
// its own from the keystream's start.
xmlDoc* ReadEnciphered(const std::string& path, uint32_t* error) {
    *error = kReadFailed;
    FilePtr file(CreateArcFile());
    if (file == nullptr || file->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        return nullptr;
    }
    const uint64_t size = file->GetFileSize();
    // xmlReadMemory takes an int length.
    if (size == kNaBadSize || size >= 0x7FFFFFFF) {
        file->CloseFile();
        return nullptr;
    }
    std::vector<uint8_t> buffer(size_t(size) + 1, 0);
    uint8_t key[64];
    ConfigKey(key);
    constexpr uint64_t kPiece = 0x200000;
    for (uint64_t at = 0; at < size; at += kPiece) {
        const uint32_t n = uint32_t(size - at < kPiece ? size - at : kPiece);
        if (file->ReadFileEx(buffer.data() + at, n, at) != 0) {
            file->CloseFile();
            std::memset(key, 0, sizeof key);
            return nullptr;
        }
        veDecryptBlock(buffer.data() + at, n, key, 0, nullptr);
    }
    file->CloseFile();
    std::memset(key, 0, sizeof key);
    xmlDoc* doc = xmlReadMemory(reinterpret_cast<const char*>(buffer.data()), int(size), nullptr,
                                "UTF-8", kXmlOptions);
    if (doc != nullptr && xmlDocGetRootElement(doc) == nullptr) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    return doc;
}

}  // namespace

xmlNode* getXmlNodeByName(xmlNode* start, const char* name) {
    if (start == nullptr || name == nullptr) {
        return nullptr;
    }
    return FindByName(start, name);
}

bool getP2VDeviceList(xmlNode* start, const char* elementName, const char* const* extraDevices,
                      PtrsList<char>* ids) {
    if (ids == nullptr) {
        return false;
    }
    ids->SetOwnsItems(false);
    ids->Clear();
    xmlNode* element = getXmlNodeByName(start, elementName != nullptr ? elementName : "");
    if (element == nullptr || element->children == nullptr) {
        return false;
    }
    std::vector<const char*> names;
    for (const char* const* n = extraDevices; n != nullptr && *n != nullptr; ++n) {
        names.push_back(*n);
    }
    names.push_back("DevID");
    bool added = false;
    for (const char* name : names) {
        xmlNode* at = element->children;
        while (at != nullptr) {
            xmlNode* found = FindByName(at, name);
            if (found == nullptr) {
                break;
            }
            const xmlNode* text = found->children;
            if (text != nullptr && text->content != nullptr) {
                ids->AddTail(reinterpret_cast<char*>(text->content));
                added = true;
            }
            at = found->next;
        }
    }
    return added;
}

uint32_t getRegTypeByDescription(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    for (uint32_t i = 1; i <= 11; ++i) {
        if (strcasecmp(text, TypeName(i)) == 0) {
            return i;
        }
    }
    return uint32_t(strtoul(text, nullptr, 10));
}

bool P2_IsOsMatching(const char* osText, WINVER_FLAGS version, CLogFile* log) {
    if (osText == nullptr) {
        return false;
    }
    const int v = int(version & 0xFF);
    const int p = int((version >> 24) & 0xF);
    std::string all = osText;
    size_t from = 0;
    while (from < all.size()) {
        size_t start = all.find_first_not_of(", \t\r\n", from);
        if (start == std::string::npos) {
            break;
        }
        size_t end = all.find_first_of(", \t\r\n", start);
        std::string token =
            all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        from = end == std::string::npos ? all.size() : end;
        int platform = 0;
        const size_t dot = token.find('.');
        if (dot != std::string::npos) {
            const std::string ptext = token.substr(dot + 1);
            token.resize(dot);
            if (ptext.size() >= 2) {
                const std::string two = Lower(ptext.substr(0, 2).c_str());
                platform = two == "32" ? 1 : two == "64" ? 2 : two == "ia" ? 3 : -1;
                if (platform < 0) {
                    Log(log, "\n!!!Error: invalid platform format - '%s' (full text - '%s')\n",
                        ptext.c_str(), osText);
                    return false;
                }
            }
        }
        char suffix = 0;
        if (!token.empty() && (token.back() == '+' || token.back() == '-')) {
            suffix = token.back();
            token.pop_back();
        }
        const int code = VersionOfName(token);
        if (code < 0) {
            Log(log, "\n!!!Error: invalid os format - '%s' (full text - '%s')\n", token.c_str(),
                osText);
            return false;
        }
        auto byVersion = [&] {
            return suffix == '+' ? v >= code : suffix == '-' ? v <= code : v == code;
        };
        if (platform != 0) {
            if (p == platform && (code == 0 || byVersion())) {
                return true;
            }
        } else if (code != 0 && byVersion()) {
            return true;
        }
    }
    return false;
}

uint32_t P2_ParseXmlConfigFile(const char* path, CLogFile* log, xmlDoc** document,
                               const char* deviceId, PtrsList<_P2_ACTION>* actions,
                               const WINVER_FLAGS* version, const char* vendor,
                               const char* const* extraDevices, bool allowEnciphered) {
    if (path == nullptr || document == nullptr || actions == nullptr || version == nullptr) {
        return kBadParam;
    }
    *document = nullptr;
    const std::string file = Slashes(path);
    Log(log, "\n\nXML configuration file path is given: '%s'\n", file.c_str());
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        CStub1Teletype(0, 815u, file.c_str());
        Log(log, "!!!Error: Configuration file opening ... Failed\n");
        return kCannotOpen;
    }
    Log(log, "Configuration file opening ... Ok\n");
    xmlDoc* doc = xmlReadFile(file.c_str(), "UTF-8", kXmlOptions);
    uint32_t error = kReadFailed;
    // An enciphered file may give no document at all, or one without a
    // root, depending on its bytes: both are tried as enciphered. The
    // parser is not cleaned up here, since other readers of the process may
    // be using it.
    if (doc != nullptr && xmlDocGetRootElement(doc) == nullptr) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    if (doc == nullptr && allowEnciphered) {
        doc = ReadEnciphered(file, &error);
    }
    if (doc == nullptr) {
        Log(log, "!!!Error: Configuration file parsing ... Failed\n");
        return error;
    }
    Log(log, "Configuration file parsing ... Ok\n");
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root->children == nullptr) {
        Log(log, "!!!Error: Getting xml root entity    ... Failed\n");
        xmlFreeDoc(doc);
        return kReadFailed;
    }
    Log(log, "Getting xml root entity    ... Ok\n");

    PtrsList<char> ids;
    ids.SetOwnsItems(false);
    std::string single;
    if (deviceId != nullptr && *deviceId != 0) {
        single = deviceId;
        TrimEnd(&single);
        ids.AddTail(single.data());
    } else if (vendor != nullptr) {
        if (*vendor == 0 || !getP2VDeviceList(root->children, vendor, extraDevices, &ids)) {
            getP2VDeviceList(root->children, "General", extraDevices, &ids);
        }
    }
    *document = doc;
    if (ids.IsEmpty()) {
        Log(log, "\n!!!Warning: List of actual DeviceID's is empty\n");
        return 0;
    }
    Log(log, "\nList of actual DeviceID's:\n");
    for (const char* id : ids) {
        Log(log, "'%s'\n", id);
    }
    CStub1Teletype(0, 816u);
    actions->Clear();
    const xmlNode* input = getXmlNodeByName(root->children, "inputfile");
    const char* inputPath = Attribute(input, "path");

    int32_t number = 1;
    xmlNode* at = root->children;
    while (at != nullptr) {
        xmlNode* config = FindByName(at, "configuration");
        if (config == nullptr) {
            break;
        }
        at = config->next;
        const char* id = Attribute(config, "DeviceID");
        const char* os = Attribute(config, "os");
        if (config->children == nullptr || id == nullptr || os == nullptr) {
            continue;
        }
        bool known = false;
        for (const char* want : ids) {
            if (strcasecmp(want, id) == 0) {
                known = true;
                break;
            }
        }
        if (!known || !P2_IsOsMatching(os, *version, log)) {
            continue;
        }
        bool added = false;
        for (xmlNode* child = config->children; child != nullptr; child = child->next) {
            const uint32_t kind = ActionKind(child);
            if (kind == 0 || child->properties == nullptr) {
                continue;
            }
            auto* a = new (std::nothrow) _P2_ACTION;
            if (a == nullptr) {
                actions->Clear();
                *document = nullptr;
                xmlFreeDoc(doc);
                return kNoMemory;
            }
            a->model = Attribute(config, "model.name");
            a->deviceId = id;
            a->osText = os;
            a->inputPath = inputPath;
            a->configuration = number;
            a->kind = kind;
            const bool file = kind <= kP2FileDelete;
            if (kind == kP2FileCopy || kind == kP2AddReg || kind == kP2DelReg) {
                const char* flags = Attribute(child, "flags");
                a->flags = flags != nullptr ? uint32_t(strtoul(flags, nullptr, 16)) : 0;
            }
            a->operand1 = Attribute(child, file ? "source" : "key");
            if (kind != kP2FileDelete) {
                a->operand2 = Attribute(child, file ? "target" : "value");
            }
            if (kind == kP2FileRename) {
                a->operand3 = Attribute(child, "dir");
            } else if (!file) {
                a->operand3 = Attribute(child, "data");
                a->valueType = getRegTypeByDescription(Attribute(child, "type"));
            }
            actions->AddTail(a);
            added = true;
        }
        if (added) {
            ++number;
        }
    }
    return 0;
}

uint32_t makeP2Action(const _P2_ACTION* action, P2ActionContext* context) {
    if (action == nullptr || context == nullptr || context->windowsDir == nullptr) {
        return kBadParam;
    }
    Log(context->log, "\n%s\n", KindName(action->kind));
    Outcome out;
    switch (action->kind) {
        case kP2FileCopy:
            out = FileCopy(action, context);
            break;
        case kP2FileRename:
            out = FileRename(action, context);
            break;
        case kP2FileDelete:
            out = FileDelete(action, context);
            break;
        case kP2AddReg:
            out = AddReg(action, context);
            break;
        case kP2DelReg:
            out = DelReg(action, context);
            break;
        default:
            out = Fail(kNotImplemented, "This operation is not implemented");
            break;
    }
    Log(context->log, "result: 0x%x (%s\"%s\")\n", out.code,
        out.code != 0         ? "!!!Error: "
        : out.text != nullptr ? "!!!Warning: "
                              : "",
        out.text != nullptr ? out.text : "");
    return out.code;
}

uint32_t P2_MakeActions(P2ActionContext* context, const PtrsList<_P2_ACTION>* actions) {
    if (context == nullptr || actions == nullptr) {
        return kBadParam;
    }
    Log(context->log, "\nList of founded actions:\n");
    if (actions->IsEmpty()) {
        Log(context->log, "!!!Warning: List of founded actions is empty\n");
        return 0;
    }
    CStub1Teletype(0, 817u);
    const size_t count = actions->GetCount();
    int32_t previous = 0;
    bool failed = false;
    size_t handled = 0;
    for (const _P2_ACTION* a : *actions) {
        if (handled == 0 || a->configuration != previous) {
            Log(context->log, "\n\nDevice model: '%s'\n", a->model != nullptr ? a->model : "");
            Log(context->log, "Device name : '%s'\n", a->deviceId != nullptr ? a->deviceId : "");
            Log(context->log, "OS's string : '%s'\n", a->osText != nullptr ? a->osText : "");
            if (a->inputPath != nullptr) {
                Log(context->log, "%%INFpath%% is: '%s'\n", a->inputPath);
            }
            Log(context->log, "\nActions:\n");
            failed = false;
            previous = a->configuration;
        }
        if (!failed) {
            const uint32_t r = makeP2Action(a, context);
            if (r != 0) {
                failed = true;
                if (context->firstError != nullptr && *context->firstError == 0) {
                    *context->firstError = r;
                }
            }
        }
        ++handled;
        stub1SetOperPercent(float(100 * handled / count), 0, 100);
        IBreakPoll* breaks = Breaks(context);
        if (breaks != nullptr && breaks->CheckBreak() != 0) {
            return kAborted;
        }
    }
    return 0;
}

uint32_t DelRegKeyEx(reg::HREG hive, reg::HKEY key) {
    while (true) {
        const uint8_t* name = nullptr;
        bool wide = false;
        uint32_t length = 0;
        reg::HKEY sub = 0;
        uint32_t r = reg::EnumRegKey(hive, key, 0, &name, &wide, &length, &sub);
        if (r == kNoMoreItems) {
            return reg::DelRegKey(hive, key);
        }
        if (r != 0) {
            return r;
        }
        r = DelRegKeyEx(hive, sub);
        if (r != 0) {
            return r;
        }
    }
}
