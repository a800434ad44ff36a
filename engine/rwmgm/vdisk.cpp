#include "vdisk.h"

#include <cstring>

#include "base/hex.h"
#include "core/api/file_io.h"
#include "core/base64.h"
#include "core/guid_text.h"
#include "key_values.h"
#include "log_error.h"
#include "rwblock_manager.h"

namespace rwmgm {
namespace {

constexpr char kSource[] = "vdisk";
constexpr uint32_t kMaxPassword = 999;

struct Name {
    const char* text;
    uint32_t value;
};

void Put32(imagemgm::ImageCreationInfo* info, size_t offset, uint32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(info) + offset, &value, 4);
}
void Put64(imagemgm::ImageCreationInfo* info, size_t offset, uint64_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(info) + offset, &value, 8);
}

class Keys {
public:
    Keys(api::ILog* log, api::IStringManager* strings, core::IArgList* list)
        : m_pLog(log), m_pStrings(strings), m_pList(list) {}

    const char* Get(const char* key) const { return m_pList->GetArg(key); }
    bool Is(const char* value, const char* text) const {
        return value != nullptr && m_pStrings->strcmp(api::kStrUtf8, value, text) == 0;
    }
    // The value of a named key from a table, traced; false (nothing set)
    // for an absent key or a value the table lacks.
    template <size_t N>
    bool Lookup(const char* key, const Name (&table)[N], const char* trace, uint32_t* out) const {
        const char* value = Get(key);
        if (value == nullptr) {
            return false;
        }
        Trace(trace, value);
        for (const Name& row : table) {
            if (Is(value, row.text)) {
                *out = row.value;
                return true;
            }
        }
        return false;
    }
    // A number key, traced; false for an absent key, an error for a value
    // that is no number.
    Result Number(const char* key, uint32_t base, uint32_t width, const char* trace, uint64_t* out,
                  bool* present) const {
        *present = false;
        const char* value = Get(key);
        if (value == nullptr) {
            return api::kOk;
        }
        Trace(trace, value);
        if (!ReadNumber(value, base, width, out)) {
            return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                            "Incorrect value of the key '%s': %s.", key, value);
        }
        *present = true;
        return api::kOk;
    }
    void Trace(const char* format, const char* value) const {
        if (m_pLog != nullptr && format != nullptr) {
            m_pLog->Trace(kTraceMask, kTraceIndent, format, value);
        }
    }

private:
    api::ILog* m_pLog;
    api::IStringManager* m_pStrings;
    core::IArgList* m_pList;
};

constexpr Name kVdiTypes[] = {{"dynamic", 0}, {"fixed", 1}, {"undo", 2}, {"diff", 3}};
constexpr Name kVmdkAdapters[] = {{"ide", 1}, {"buslogic", 2}, {"lsilogic", 3}, {"legacyESX", 4}};
constexpr Name kVmdkTypes[] = {{"monolithicSparse", 1},
                               {"vmfsSparse", 2},
                               {"monolithicFlat", 3},
                               {"vmfs", 4},
                               {"twoGbMaxExtentSparse", 5},
                               {"twoGbMaxExtentFlat", 6},
                               {"fullDevice", 7},
                               {"vmfsRaw", 8},
                               {"partitionedDevice", 9},
                               {"vmfsRawDeviceMap", 10},
                               {"vmfsPassthroughtRawDeviceMap", 11},
                               {"streamOptimized", 12},
                               {"dimensionlessFlat", 19},
                               {"dimensionlessSparse", 20}};
constexpr Name kVhdTypes[] = {{"fixed", 0}, {"dynamic", 1}, {"diff", 2}};
constexpr Name kVhdOs[] = {{"win", 0x5769326B}, {"mac", 0x4D616320}};
constexpr Name kHddTypes[] = {{"dynamic", 0}, {"plain", 1}};
constexpr uint32_t kVmdkStreamOptimized = 12;

Result FormatKeys(api::IMemoryManager* mm, const Keys& keys, uint32_t type, uint32_t sectorSize,
                  const char* policy, imagemgm::ImageCreationInfo* info) {
    uint64_t v = 0;
    bool present = false;
    Result r = api::kOk;
    uint32_t n = 0;
    switch (type) {
        case imagemgm::kFormatVdi:
            Put32(info, 8, 1);
            n = 0;
            keys.Lookup("vdi:type", kVdiTypes, "VDI type: %s", &n);
            Put32(info, 12, n);
            break;
        case imagemgm::kFormatVmdk: {
            n = 1;
            keys.Lookup("vmdk:type", kVmdkTypes, "VMDK type: %s", &n);
            Put32(info, 8, n);
            Put32(info, 104, n == kVmdkStreamOptimized ? 1 : 0);
            uint32_t adapter = 1;
            keys.Lookup("vmdk:adapter", kVmdkAdapters, "VMDK adapter: %s", &adapter);
            Put32(info, 12, adapter);
            uint32_t mask = 0x18;
            r = keys.Number("vmdk:hw", 10, 4, "VMWare hardware version: %s", &v, &present);
            if (r == api::kOk && present) {
                Put32(info, 16, static_cast<uint32_t>(v));
                mask |= 0x100;
            }
            if (r == api::kOk) {
                r = keys.Number("vmdk:tools", 10, 4, "VMWare tools version: %s", &v, &present);
            }
            if (r == api::kOk && present) {
                Put32(info, 20, static_cast<uint32_t>(v));
                mask |= 0x200;
            }
            Put32(info, 100, mask);
            break;
        }
        case imagemgm::kFormatVhd: {
            n = 1;
            keys.Lookup("vhd:type", kVhdTypes, "VHD type: %s", &n);
            Put32(info, 8, n);
            Put32(info, 12, 0x77737620);
            Put32(info, 20, 0x5769326B);
            if (const char* id = keys.Get("vhd:unique_id"); id != nullptr) {
                keys.Trace("Unique id: %s", id);
                uint8_t bytes[16];
                bool ok = std::strlen(id) >= 32;
                for (int i = 0; ok && i < 16; ++i) {
                    int hi = base::HexDigitValue(id[2 * i]);
                    int lo = base::HexDigitValue(id[2 * i + 1]);
                    ok = hi >= 0 && lo >= 0;
                    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
                }
                if (ok) {
                    std::memcpy(reinterpret_cast<uint8_t*>(info) + 24, bytes, 16);
                }
            }
            r = keys.Number("vhd:app", 16, 4, "Creator application: %s", &v, &present);
            if (r == api::kOk && present) {
                Put32(info, 12, static_cast<uint32_t>(v));
            }
            if (r == api::kOk) {
                r = keys.Number("vhd:ver", 16, 4, "Creator application version: %s", &v, &present);
            }
            if (r == api::kOk && present) {
                Put32(info, 16, static_cast<uint32_t>(v));
            }
            uint32_t os = 0;
            if (keys.Lookup("vhd:os", kVhdOs, "Creator OS: %s", &os)) {
                Put32(info, 20, os);
            }
            break;
        }
        case imagemgm::kFormatHdd:
            n = 0;
            keys.Lookup("hdd:type", kHddTypes, "HDD type: %s", &n);
            Put32(info, 8, n);
            break;
        case imagemgm::kFormatVhdx:
            Put32(info, 8, keys.Is(policy, "all") ? 1 : 2);
            if (const char* guid = keys.Get("vhdx:page83"); guid != nullptr) {
                keys.Trace("pPage83: %s", guid);
                core::GUID id = {};
                core::ConverASCIIToGuid(mm, guid, &id);
                std::memcpy(reinterpret_cast<uint8_t*>(info) + 12, &id, 16);
            }
            Put32(info, 28, sectorSize);
            Put32(info, 32, sectorSize);
            break;
        default: {  // VVHD, the engine's own format
            uint64_t maxPart = 0xFFFFFFFF;
            r = keys.Number("vvhd:maxpart", 16, 8, "VVHD MaxPartSize: %s", &v, &present);
            if (r == api::kOk && present) {
                maxPart = v;
            }
            Put64(info, 24, maxPart);
            Put32(info, 32, sectorSize);
            struct {
                const char* key;
                const char* trace;
                size_t offset;
                uint32_t add;
            } const fields[] = {
                {"vvhd:blocksize", "VVHD BlockSize: %s", 36, 0},
                {"vvhd:flags", "VVHD Flags: %s", 40, 0},
                {"vvhd:compress", "VVHD Compress: %s", 124, 0},
                {"vvhd:clevel", "VVHD CLevel: %s", 128, 0},
                {"vvhd:crypt", "VVHD Crypt: %s", 132, 0x10000},
            };
            for (const auto& f : fields) {
                if (r == api::kOk) {
                    r = keys.Number(f.key, 16, 4, f.trace, &v, &present);
                }
                if (r == api::kOk && present) {
                    Put32(info, f.offset, static_cast<uint32_t>(v) + f.add);
                }
            }
            if (const char* label = keys.Get("vvhd:label"); label != nullptr) {
                keys.Trace("VVHD Label: %s", label);
                size_t len = std::strlen(label);
                std::memcpy(reinterpret_cast<uint8_t*>(info) + 60, label, len < 64 ? len : 64);
            }
            break;
        }
    }
    return r;
}

}  // namespace

Result GetVendor(api::ILog* log, api::IStringManager* strings, core::IArgList* list,
                 uint32_t* type) {
    if (strings == nullptr || list == nullptr || type == nullptr) {
        return api::kErrInvalid;
    }
    static constexpr Name kFormats[] = {
        {"flat", imagemgm::kFormatFlat}, {"vmdk", imagemgm::kFormatVmdk},
        {"vhd", imagemgm::kFormatVhd},   {"vhdx", imagemgm::kFormatVhdx},
        {"hdd", imagemgm::kFormatHdd},   {"vdi", imagemgm::kFormatVdi},
    };
    const char* format = list->GetArg("format");
    *type = imagemgm::kFormatVvhd;
    for (const Name& row : kFormats) {
        if (format != nullptr && strings->strcmp(api::kStrUtf8, format, row.text) == 0) {
            *type = row.value;
            if (log != nullptr) {
                log->Trace(kTraceMask, kTraceIndent, "Disk vendor: %s (0x%08x)", format, *type);
            }
            return api::kOk;
        }
    }
    if (log != nullptr) {
        log->Trace(kTraceMask, kTraceIndent, "Disk vendor: default (0x%08x)", *type);
    }
    return api::kOk;
}

Result GetCreationInfo(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* strings,
                       core::IArgList* list, uint32_t* type, imagemgm::ImageCreationInfo* info,
                       bool sizeRequired) {
    if (mm == nullptr || strings == nullptr || list == nullptr || type == nullptr ||
        info == nullptr) {
        return api::kErrInvalid;
    }
    imagemgm::ImageCreationInfo record = {};
    Keys keys(log, strings, list);

    uint64_t sectorSize = 512;
    bool present = false;
    Result r = keys.Number("sector_size", 10, 4, "Disk sector size: %s", &sectorSize, &present);
    if (r != api::kOk) {
        return r;
    }
    // A size in bytes is divided by it: it must be a real sector size.
    if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0) {
        return LogError(log, api::kErrInvalid, kSource, __LINE__,
                        "Incorrect sector size: %llu bytes.",
                        static_cast<unsigned long long>(sectorSize));
    }
    const char* sectors = list->GetArg("size");
    const char* bytes = list->GetArg("size_in_bytes");
    if (sectors != nullptr && bytes != nullptr) {
        return LogError(log, api::kErrInvalid, kSource, __LINE__,
                        "Keys 'size' and 'size_in_bytes' can not be used together.");
    }
    if (sectors == nullptr && bytes == nullptr && sizeRequired) {
        return LogError(log, api::kErrInvalid, kSource, __LINE__,
                        "Cannot find the key 'size' or 'size_in_bytes' in ConnectionString.");
    }
    uint64_t size = 0;
    if (sectors != nullptr) {
        keys.Trace("Disk size: %s sectors.", sectors);
        if (!ReadNumber(sectors, 10, 8, &size)) {
            return LogError(log, api::kErrInvalid, kSource, __LINE__,
                            "Incorrect value of the key '%s': %s.", "size", sectors);
        }
    } else if (bytes != nullptr) {
        keys.Trace("Disk size: %s bytes.", bytes);
        if (!ReadNumber(bytes, 10, 8, &size) || size % sectorSize != 0) {
            return LogError(log, api::kErrInvalid, kSource, __LINE__,
                            "Incorrect container size: %s bytes. Sector size: %u bytes.", bytes,
                            static_cast<uint32_t>(sectorSize));
        }
        size /= sectorSize;
    }
    record.size = size;
    const char* policy = list->GetArg("allocation_policy");
    if (policy != nullptr) {
        keys.Trace("Allocation policy: %s", policy);
    }
    r = GetVendor(log, strings, list, type);
    if (r != api::kOk) {
        return r;
    }
    if (sectorSize != 512 && *type != imagemgm::kFormatVvhd && *type != imagemgm::kFormatVhdx) {
        return LogError(log, api::kErrInvalid, kSource, __LINE__,
                        "Sector size %u is not supported by this format.",
                        static_cast<uint32_t>(sectorSize));
    }
    r = FormatKeys(mm, keys, *type, static_cast<uint32_t>(sectorSize), policy, &record);
    if (r != api::kOk) {
        return r;
    }
    *info = record;
    return api::kOk;
}

Result CreateVirtualDisk(api::IInterface* registry, const char* text, imagemgm::ImageDisk* parent,
                         uint32_t options, imagemgm::ImageDisk** out) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    auto* strings = registry->Query<api::IStringManager>(api::kSvcStringManager);
    auto* files = registry->Query<api::IFileIo>(api::kSvcFileIo);
    if (mm == nullptr || strings == nullptr || files == nullptr || text == nullptr) {
        return LogError(log, api::kErrInvalid, kSource, __LINE__);
    }
    const bool create = (options & kOptCreate) != 0;

    core::IArgList* list = nullptr;
    Result r = static_cast<Result>(core::CreateArgList(log, mm, text, &list));
    if (r != api::kOk && (create || *text == '\0')) {
        return LogError(log, r, kSource, __LINE__);
    }
    const char* path = text;
    if (list != nullptr) {
        path = list->GetArg("path");
        if (path == nullptr) {
            if (create || *text == '\0') {
                list->Release();
                return LogError(log, api::kErrInvalid, kSource, __LINE__,
                                "Cannot find the key 'path' in ConnectionString.");
            }
            // A text without "path" names the image itself.
            list->Release();
            list = nullptr;
            path = text;
        }
    }
    {
        RedactedText shown(mm, path);
        if (log != nullptr) {
            log->Trace(kTraceMask, kTraceIndent, "Disk path: %s", shown.c_str());
        }
    }

    const void* password = nullptr;
    uint32_t passwordLength = 0;
    uint8_t* decoded = nullptr;
    uint32_t flags = 0;
    uint32_t type = 0;
    const char* format = nullptr;
    if (list != nullptr) {
        if (const char* plain = list->GetArg("password"); plain != nullptr) {
            password = plain;
            passwordLength = static_cast<uint32_t>(strings->strlen(api::kStrUtf8, plain));
        } else if (const char* text64 = list->GetArg("password64"); text64 != nullptr) {
            uint32_t n = core::ConvertFromBase64(mm, text64, nullptr);
            if (n > kMaxPassword) {
                list->Release();
                return LogError(log, api::kErrInvalid, kSource, __LINE__,
                                "Decoded base64 password is too long");
            }
            decoded = static_cast<uint8_t*>(mm->Malloc(n + 1, uint32_t{0}));
            if (decoded == nullptr) {
                list->Release();
                return LogError(log, api::kErrNoMemory, kSource, __LINE__);
            }
            passwordLength = core::ConvertFromBase64(mm, text64, decoded);
            password = decoded;
        }
        format = list->GetArg("format");
        if (const char* flagText = list->GetArg("flags"); flagText != nullptr) {
            if (log != nullptr) {
                log->Trace(kTraceMask, kTraceIndent, "Flags: %s", flagText);
            }
            uint64_t v = 0;
            if (!ReadNumber(flagText, 16, 4, &v)) {
                r = LogError(log, api::kErrInvalid, kSource, __LINE__,
                             "Incorrect value of the key 'flags': %s.", flagText);
            }
            flags = static_cast<uint32_t>(v);
        }
    }

    imagemgm::ImageParam param = {
        mm,
        log,
        files,
        registry->Query<api::ICompressFactory>(api::kSvcCompressFactory),
        registry->Query<api::ICryptFactory>(api::kSvcCryptFactory),
        registry,
    };
    imagemgm::ImageDisk* image = nullptr;
    imagemgm::ImageCreationInfo info = {};
    if (r == api::kOk && create) {
        if (parent != nullptr) {
            if (log != nullptr) {
                log->Trace(kTraceMask, kTraceIndent, "Creating differential disk ...");
            }
            imagemgm::ImageInfo parentInfo;
            parent->GetInfo(&parentInfo);
            type = parentInfo.vendor;
            imagemgm::ImageCreationInfo* record = nullptr;
            if (format != nullptr) {
                uint32_t wanted = 0;
                GetVendor(log, strings, list, &wanted);
                if (wanted != parentInfo.vendor) {
                    r = GetCreationInfo(mm, log, strings, list, &type, &info, false);
                    record = &info;
                }
            }
            if (r == api::kOk) {
                r = imagemgm::CreateImageDisk(&param, path, const_cast<void*>(password),
                                              passwordLength, type, flags, record, parent, &image);
            }
        } else {
            r = GetCreationInfo(mm, log, strings, list, &type, &info, true);
            if (r == api::kOk) {
                if (log != nullptr) {
                    log->Trace(kTraceMask, kTraceIndent, "Creating base disk...");
                }
                r = imagemgm::CreateImageDisk(&param, path, const_cast<void*>(password),
                                              passwordLength, type, flags, &info, nullptr, &image);
            }
        }
        if (r != api::kOk) {
            LogError(log, r, kSource, __LINE__);
        }
    } else if (r == api::kOk) {
        uint64_t level = 0;
        const char* levelText = list != nullptr ? list->GetArg("level") : nullptr;
        if (levelText != nullptr) {
            if (log != nullptr) {
                log->Trace(kTraceMask, kTraceIndent, "Parent level: %s", levelText);
            }
            if (!ReadNumber(levelText, 10, 4, &level)) {
                r = LogError(log, api::kErrInvalid, kSource, __LINE__,
                             "Incorrect value of the key 'level': %s.", levelText);
            }
        }
        if (r == api::kOk) {
            if (log != nullptr) {
                log->Trace(kTraceMask, kTraceIndent, "Opening virtual disk ...");
            }
            uint32_t openFlags = flags;
            if (level >= 1) {
                openFlags |= imagemgm::kOpenNoParents;
            }
            if ((options & kOptReadOnly) != 0) {
                openFlags |= imagemgm::kOpenReadOnly;
            }
            if (format != nullptr && strings->strcmp(api::kStrUtf8, format, "flat") == 0) {
                openFlags |= imagemgm::kOpenFlat;
            }
            r = imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, path, openFlags, password,
                                        passwordLength, &image);
            if (r != api::kOk) {
                image = nullptr;
                LogError(log, r, kSource, __LINE__);
            }
            imagemgm::ImageDisk* current = image;
            for (uint64_t i = 1; r == api::kOk && i < level; ++i) {
                const char* parentPath = current->GetParentPath(0);
                if (parentPath == nullptr) {
                    r = LogError(log, api::kErrInvalid, kSource, __LINE__,
                                 "Wrong 'level' parameter. The 'level' is %u, but virtual "
                                 "container has %u parents.",
                                 static_cast<uint32_t>(level), static_cast<uint32_t>(i - 1));
                    break;
                }
                imagemgm::ImageDisk* next = nullptr;
                r = imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, parentPath,
                                            openFlags | 0x101, password, passwordLength, &next);
                if (r != api::kOk) {
                    LogError(log, r, kSource, __LINE__);
                    break;
                }
                current->SetParent(next);
                current = next;
            }
            if (r != api::kOk && image != nullptr) {
                image->Close();
                image = nullptr;
            }
        }
    }
    if (decoded != nullptr) {
        std::memset(decoded, 0, passwordLength);  // no secret left in freed memory
        mm->Free(decoded);
    }
    if (list != nullptr) {
        list->Release();
    }
    if (r == api::kOk) {
        *out = image;
    }
    return r;
}

}  // namespace rwmgm
