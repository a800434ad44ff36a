#include "stub1/vhd/drive_address.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/interface.h"
#include "core/api/memory.h"
#include "core/connection_string.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/base_obj.h"
#include "stub1/model_root.h"

namespace {

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

bool Keyword(const char*& p, const char* word) {
    size_t n = std::strlen(word);
    if (std::strncmp(p, word, n) != 0) {
        return false;
    }
    p += n;
    return true;
}

// Up to 20 decimal digits; a missing number reads as 0.
uint64_t Number(const char*& p) {
    uint64_t v = 0;
    for (int i = 0; i < 20 && *p >= '0' && *p <= '9'; ++i, ++p) {
        v = v * 10 + uint64_t(*p - '0');
    }
    return v;
}

// Four 32-bit words, each optionally followed by ".", stored little-endian.
void Words(const char*& p, uint8_t* out) {
    for (int w = 0; w < 4; ++w) {
        uint32_t v = uint32_t(Number(p));
        rec::StoreLe32(out + 4 * w, v);
        if (*p == '.') {
            ++p;
        }
    }
}

}  // namespace

uint32_t CreateObjIDFromAddress(const char* text, ObjID_tag* id, const char** rest,
                                void* credentials) {
    if (CModelRoot::FromRootHandle(0) == nullptr) {
        return 0x11001;
    }
    if (text == nullptr) {
        return 0x10060;
    }
    ObjID_tag out{};
    char head[8] = {};
    for (int i = 0; i < 7 && text[i]; ++i) {
        head[i] = text[i] == '\\' ? '/' : text[i];
    }
    const char* p = text;
    if (std::strcmp(head, "vozd://") == 0) {
        // Without the disk model's finders the identifier is filled from
        // the text alone.
        p += 7;
        out.kind = kObjDisk;
        if (Keyword(p, "hard")) {
            out.diskNumber = uint32_t(Number(p));
        } else if (Keyword(p, "diskmbrid")) {
            out.mbrSignature = uint32_t(Number(p));
        } else if (Keyword(p, "diskgptguid")) {
            Words(p, out.diskGuid);
        } else if (Keyword(p, "diskldmguid")) {
            Words(p, out.dynGuid);
        } else if (Keyword(p, "disklvmuuid")) {
            size_t n = strnlen(p, 38);
            if (n < 38) {
                return 0x11009;
            }
            std::memcpy(out.dynUuid, p, 38);
            p += 38;
        } else {
            return 0x11009;
        }
        if (!IsSep(*p)) {
            return OrvError(0x10060, __FILE__, __LINE__);
        }
        ++p;
        out.kind = kObjBasicVolume;
        if (Keyword(p, "partstart")) {
            out.start64 = Number(p);
            out.flags |= kObjIdStart64;
        } else if (Keyword(p, "primary")) {
            out.partNumber = uint32_t(Number(p));
            out.flags |= kObjIdPrimary;
        } else if (Keyword(p, "logical")) {
            out.partNumber = uint32_t(Number(p));
        } else {
            return 0x10005;
        }
        if (!IsSep(*p)) {
            return OrvError(0x10060, __FILE__, __LINE__);
        }
    }
    _NetCredentials* found = nullptr;
    if (strncasecmp(head, "smb://", 6) == 0) {
        p = text + 6;
        const char* colon = std::strchr(p, ':');
        if (colon != nullptr) {
            // user ":" password "?" path; the password runs to the last "?".
            const char* question = std::strrchr(colon + 1, '?');
            const size_t userLen = size_t(colon - p);
            const char* pass = colon + 1;
            const size_t passLen = question != nullptr ? size_t(question - pass) : 0;
            if (userLen > 276 || passLen > 32) {
                return OrvError(0x10060, __FILE__, __LINE__);
            }
            if (credentials != nullptr) {
                found = static_cast<_NetCredentials*>(std::calloc(1, sizeof(_NetCredentials)));
                if (found == nullptr) {
                    return 0x1001A;
                }
                auto* raw = reinterpret_cast<uint8_t*>(found);
                raw[0] = 1;
                std::memcpy(raw + 1, p, userLen);
                if (char* slash = static_cast<char*>(std::memchr(raw + 1, '/', userLen))) {
                    *slash = '\\';
                }
                std::memcpy(raw + 278, pass, passLen);
            }
            p = question != nullptr ? question + 1 : colon + 1;
        }
    }
    if (id) {
        *id = out;
    }
    if (rest) {
        *rest = p;
    }
    if (credentials != nullptr) {
        *static_cast<_NetCredentials**>(credentials) = found;
    }
    return 0;
}

namespace {

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

void AppendWords(std::string& s, const uint8_t* guid) {
    for (int w = 0; w < 4; ++w) {
        if (w != 0) {
            s += '.';
        }
        s += std::to_string(rec::LoadLe32(guid + 4 * w));
    }
}

// Backslashes become slashes; a leading pair of separators stays as it is.
void AppendPath(std::string& s, const char* path) {
    size_t i = 0;
    const size_t n = std::strlen(path);
    if (n >= 3 && ((path[0] == '\\' && path[1] == '\\' && path[2] != '\\') ||
                   (path[0] == '/' && path[1] == '/' && path[2] != '/'))) {
        s.append(path, 2);
        i = 2;
    }
    for (; i < n; ++i) {
        s += path[i] == '\\' ? '/' : path[i];
    }
}

uint32_t Hand(const std::string& text, char** out) {
    char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (copy == nullptr) {
        return 0x1001A;
    }
    std::memcpy(copy, text.data(), text.size());
    *out = copy;
    return 0;
}

// ESX parameters inside a kind-2 locator (offsets from the locator's 4).
constexpr size_t kEsxServer = 0;
constexpr size_t kEsxPort = 128;
constexpr size_t kEsxVmx = 130;
constexpr size_t kEsxThumb = 258;
constexpr size_t kEsxCreds = 386;
constexpr size_t kEsxA = 390;
constexpr size_t kEsxB = 518;
constexpr size_t kEsxKey = 646;
constexpr size_t kEsxPath = 902;
constexpr size_t kEsxSnapshot = 1162;
constexpr size_t kEsxTransport = 1290;
constexpr size_t kEsxSize = 1418;

std::string Field(const uint8_t* esx, size_t at, size_t size) {
    return std::string(reinterpret_cast<const char*>(esx + at),
                       strnlen(reinterpret_cast<const char*>(esx + at), size - 1));
}

void Pair(std::string& s, const char* key, const std::string& value) {
    const uint32_t n = core::CreateArg(key, value.c_str(), nullptr);
    std::string piece(n, '\0');
    core::CreateArg(key, value.c_str(), piece.data());
    s += piece;
}

void PutField(uint8_t* esx, size_t at, size_t size, const char* value) {
    if (value != nullptr) {
        rec::PutText(esx + at, size, value);
    }
}

}  // namespace

namespace {

// The object part of an address: "vozd://" disk "/" partition.
void AppendObject(std::string& s, const ObjID_tag& id) {
    s = "vozd://";
    if (!AllZero(id.dynGuid, 16)) {
        s += "diskldmguid";
        AppendWords(s, id.dynGuid);
    } else if (!AllZero(id.diskGuid, 16)) {
        s += "diskgptguid";
        AppendWords(s, id.diskGuid);
    } else if (id.dynUuid[0] != 0) {
        s += "disklvmuuid";
        s.append(reinterpret_cast<const char*>(id.dynUuid),
                 strnlen(reinterpret_cast<const char*>(id.dynUuid), 38));
    } else if (id.mbrSignature != 0) {
        s += "diskmbrid" + std::to_string(id.mbrSignature);
    } else {
        s += "hard" + std::to_string(id.diskNumber);
    }
    s += '/';
    const bool start32 = (id.flags & kObjIdStart64) == 0 && id.start32 != 0;
    if (start32 || id.start64 != 0) {
        s += "partstart" + std::to_string(start32 ? uint64_t(id.start32) : id.start64);
    } else {
        s += (id.flags & kObjIdPrimary) != 0 ? "primary" : "logical";
        s += std::to_string(id.partNumber);
    }
}

std::string AddressText(const ObjID_tag* id, const char* path, size_t len,
                        const _NetCredentials* credentials) {
    std::string s;
    if (id != nullptr) {
        AppendObject(s, *id);
        for (size_t i = 0; i < len; ++i) {
            s += path[i] == '\\' ? '/' : path[i];
        }
        return s;
    }
    const bool network = len >= 3 && path[0] == '/' && path[1] == '/' && path[2] != '/';
    if (network) {
        const auto* creds = reinterpret_cast<const uint8_t*>(credentials);
        if (creds != nullptr && creds[0] == 1) {
            const char* user = reinterpret_cast<const char*>(creds + 1);
            const char* password = reinterpret_cast<const char*>(creds + 278);
            const size_t userLen = strnlen(user, 276);
            const size_t passLen = strnlen(password, 32);
            if (userLen != 0 || passLen != 0) {
                s += "smb://";
                s.append(user, userLen);
                s += ':';
                s.append(password, passLen);
                s += '?';
            }
        }
        s += "\\\\";
        for (size_t i = 2; i < len; ++i) {
            s += path[i] == '\\' ? '/' : path[i];
        }
        return s;
    }
    AppendPath(s, path);
    return s;
}

std::string EsxText(const uint8_t* esx, int connectionForm) {
    std::string s = connectionForm != 0 ? std::string() : std::string("esx://");
    if (connectionForm != 0) {
        Pair(s, "devtype", "vddk");
    }
    Pair(s, "server", Field(esx, kEsxServer, 128));
    Pair(s, "port", std::to_string(rec::LoadLe16(esx + kEsxPort)));
    if (esx[kEsxThumb] != 0) {
        Pair(s, "thumbprint", Field(esx, kEsxThumb, 128));
    }
    switch (rec::LoadLe32(esx + kEsxCreds)) {
        case 1:
            Pair(s, "creds", "uid");
            Pair(s, "user", Field(esx, kEsxA, 128));
            Pair(s, "password", Field(esx, kEsxB, 128));
            break;
        case 2:
            Pair(s, "creds", "sessionid");
            Pair(s, "cookie", Field(esx, kEsxA, 128));
            Pair(s, "user", Field(esx, kEsxB, 128));
            Pair(s, "key", Field(esx, kEsxKey, 256));
            break;
        case 3:
            Pair(s, "creds", "sspi");
            break;
        default:
            break;
    }
    if (esx[kEsxVmx] != 0) {
        Pair(s, "vmxspec", (connectionForm != 0 ? "moref=" : "") + Field(esx, kEsxVmx, 128));
    }
    Pair(s, "path", Field(esx, kEsxPath, 260));
    if (esx[kEsxSnapshot] != 0) {
        Pair(s, "snapshot", Field(esx, kEsxSnapshot, 128));
    }
    if (esx[kEsxTransport] != 0) {
        Pair(s, "transport", Field(esx, kEsxTransport, 128));
    }
    return s;
}

// Measures, or writes into a buffer that holds the text and a NUL.
uint32_t Give(const std::string& s, char* buffer, size_t* length) {
    if (length != nullptr) {
        *length = s.size();
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, s.c_str(), s.size() + 1);
    }
    return 0;
}

}  // namespace

uint32_t CreateAddressFromObjID(const ObjID_tag* id, const char* path, char* buffer, size_t* length,
                                const _NetCredentials* credentials) {
    if (path == nullptr) {
        return 0x10060;
    }
    return Give(AddressText(id, path, std::strlen(path), credentials), buffer, length);
}

uint32_t CreateAddressFromESX(const _ESX_PARAMS* esx, char* buffer, size_t* length,
                              int connectionForm) {
    if (esx == nullptr) {
        return 0x10060;
    }
    return Give(EsxText(reinterpret_cast<const uint8_t*>(esx), connectionForm), buffer, length);
}

uint32_t CreateAddressFromSFI(const _STUB_FILE_INFO* file, char** out) {
    if (file == nullptr || out == nullptr) {
        return 0x10060;
    }
    *out = nullptr;
    const size_t len = strnlen(file->path, sizeof file->path);
    if (len == sizeof file->path) {
        return 0x10060;
    }
    if (file->isVozdPath != 0) {
        ObjID_tag id = file->partID;
        if (file->partHandle != 0) {
            CModelRoot* root = CModelRoot::FromRootHandle(0);
            if (root == nullptr || root->GetObjID(file->partHandle, &id) != 0) {
                return 0x10060;
            }
        }
        return Hand(AddressText(&id, file->path, len, nullptr), out);
    }
    return Hand(AddressText(nullptr, file->path, len, &file->netCredentials), out);
}

uint32_t CreateAddressFromDriveLocator(const _VIRTUAL_DRIVE_LOCATOR* locator, char** out,
                                       int connectionForm) {
    if (locator == nullptr || out == nullptr) {
        return 0x10060;
    }
    *out = nullptr;
    const uint32_t kind = locator->u32(_VIRTUAL_DRIVE_LOCATOR::kOffType);
    if (kind == kLocatorPath) {
        _STUB_FILE_INFO file;
        std::memcpy(&file, locator->raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile, sizeof file);
        return CreateAddressFromSFI(&file, out);
    }
    if (kind != 2) {
        return 0x10060;
    }
    return Hand(EsxText(locator->raw + 4, connectionForm), out);
}

uint32_t CreateDriveLocatorFromAddress(const char* text, _VIRTUAL_DRIVE_LOCATOR* locator) {
    if (text == nullptr || locator == nullptr) {
        return 0x10060;
    }
    if (strncasecmp(text, "esx://", 6) == 0) {
        auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
        auto* mm =
            registry ? registry->Query<api::IMemoryManager>(api::kSvcMemoryManager) : nullptr;
        if (mm == nullptr) {
            return 0x11001;
        }
        core::IArgList* list = nullptr;
        uint32_t r = MapVozError(core::CreateArgList(nullptr, mm, text + 6, &list));
        if (r != 0) {
            return r;
        }
        uint8_t* esx = locator->raw + 4;
        std::memset(locator->raw, 0, sizeof locator->raw);
        locator->set_u32(_VIRTUAL_DRIVE_LOCATOR::kOffType, 2);
        PutField(esx, kEsxServer, 128, list->GetArg("server"));
        if (const char* port = list->GetArg("port"); port != nullptr) {
            uint32_t v = 0;
            for (; *port >= '0' && *port <= '9'; ++port) {
                v = (v * 10 + uint32_t(*port - '0')) & 0xFFFF;
            }
            rec::StoreLe16(esx + kEsxPort, uint16_t(v));
        }
        PutField(esx, kEsxVmx, 128, list->GetArg("vmxspec"));
        PutField(esx, kEsxThumb, 128, list->GetArg("thumbprint"));
        if (const char* creds = list->GetArg("creds"); creds != nullptr) {
            if (std::strcmp(creds, "uid") == 0) {
                rec::StoreLe32(esx + kEsxCreds, 1);
                PutField(esx, kEsxA, 128, list->GetArg("user"));
                PutField(esx, kEsxB, 128, list->GetArg("password"));
            } else if (std::strcmp(creds, "sessionid") == 0) {
                rec::StoreLe32(esx + kEsxCreds, 2);
                PutField(esx, kEsxA, 128, list->GetArg("cookie"));
                PutField(esx, kEsxB, 128, list->GetArg("user"));
                PutField(esx, kEsxKey, 256, list->GetArg("key"));
            } else if (std::strcmp(creds, "sspi") == 0) {
                rec::StoreLe32(esx + kEsxCreds, 3);
            }
        }
        PutField(esx, kEsxPath, 260, list->GetArg("path"));
        PutField(esx, kEsxSnapshot, 128, list->GetArg("snapshot"));
        PutField(esx, kEsxTransport, 128, list->GetArg("transport"));
        static_assert(4 + kEsxSize <= _VIRTUAL_DRIVE_LOCATOR::kOffDiskHandle);
        list->Release();
        return 0;
    }
    ObjID_tag id{};
    const char* rest = nullptr;
    _NetCredentials* credentials = nullptr;
    uint32_t r = CreateObjIDFromAddress(text, &id, &rest, &credentials);
    if (r != 0) {
        return r;
    }
    if (rest == nullptr || *rest == '\0') {
        if (credentials != nullptr) {
            explicit_bzero(credentials, sizeof *credentials);
            std::free(credentials);
        }
        return 0x10060;
    }
    std::memset(locator->raw, 0, sizeof locator->raw);
    locator->set_u32(_VIRTUAL_DRIVE_LOCATOR::kOffType, kLocatorPath);
    _STUB_FILE_INFO file{};
    file.isVozdPath = id.kind >= 6 && id.kind <= 8 ? 1 : 0;
    file.partID = id;
    std::string path;
    AppendPath(path, rest);
    rec::PutText(reinterpret_cast<uint8_t*>(file.path), sizeof file.path, path.c_str());
    if (credentials != nullptr) {
        file.netCredentials = *credentials;
        explicit_bzero(credentials, sizeof *credentials);
        std::free(credentials);
    }
    std::memcpy(locator->raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile, &file, sizeof file);
    explicit_bzero(&file.netCredentials, sizeof file.netCredentials);
    return 0;
}
