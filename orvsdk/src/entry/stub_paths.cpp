// File locators and the path helpers that go with them: the path forms the
// engine accepts, their conversions and comparisons, and the small helpers
// beside them (identifiers, file-system codes, the vendor check, the name
// of a file-system dump).
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "crypto/stub_random.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "sysvol/sysvol.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/vsr_files.h"
#include "zodure/zodure.h"

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool IsEitherNetworkPath(const char* path) {
    return CModelRoot::IsNetworkPath(path, '/') || CModelRoot::IsNetworkPath(path, '\\');
}

constexpr size_t kUuidSize = 40;

// The path's text within the locator's field.
std::string PathOf(const _STUB_FILE_INFO& file) {
    return std::string(file.path, strnlen(file.path, sizeof file.path));
}

}  // namespace

bool CStubMan::IsWin32UncPath(const char* path) {
    return IsNetworkPath(path, '\\');
}

bool CStubMan::IsUnixUncPath(const char* path) {
    return IsNetworkPath(path, '/');
}

bool CStubMan::IsUnixLocalPath(const char* path) {
    return path != nullptr && path[0] == '/' && !IsSeparator(path[1]);
}

bool CStubMan::IsLocalPath(const char* path) {
    return IsUnixLocalPath(path);
}

bool CStubMan::IsVozdPath(const char* path) {
    return IsUnixLocalPath(path);
}

bool CStubMan::IsWin32Letter(uint16_t c) {
    const uint16_t up = uint16_t(c & ~0x20u);
    return up >= 'A' && up <= 'Z';
}

bool CStubMan::NormalizeSlashes(char* path, bool toSlash) {
    if (path == nullptr) {
        return false;
    }
    const char sep = toSlash ? '/' : '\\';
    const size_t head = IsEitherNetworkPath(path) ? 2 : 0;
    std::string out(path, head);
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = path + head;; ++c) {
        if (*c == '\0' || IsSeparator(*c)) {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            part += *c;
        }
    }
    if (parts.empty()) {
        out += sep;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        // The components of a network path follow its two leading
        // characters directly; a local path keeps its leading separator.
        if (i > 0 || head == 0) {
            if (!(i == 0 && head == 0 && !IsSeparator(path[0]))) {
                out += sep;
            }
        }
        out += parts[i];
    }
    // The result is never longer than the text it came from, except for an
    // empty text, whose single separator needs two bytes of the buffer.
    std::memcpy(path, out.c_str(), out.size() + 1);
    return true;
}

bool CStubMan::GetUncShareFromPath(const char* path, char** share, char** rest) {
    if (share != nullptr) {
        *share = nullptr;
    }
    std::string restText;
    bool found = false;
    if (path != nullptr && IsEitherNetworkPath(path)) {
        const char* server = path + 2;
        const char* afterServer = server;
        while (*afterServer != '\0' && !IsSeparator(*afterServer)) {
            ++afterServer;
        }
        if (*afterServer != '\0') {
            const char* end = afterServer + 1;
            while (*end != '\0' && !IsSeparator(*end)) {
                ++end;
            }
            if (share != nullptr) {
                std::string s(path, size_t(end - path));
                *share = strdup(s.c_str());
                if (*share != nullptr) {
                    ConvertSlashes(*share, true);
                }
            }
            restText = end;
            found = true;
        }
    } else if (IsWin32LocalPath(path)) {
        restText = path + 2;
    } else if (path != nullptr) {
        restText = path;
    }
    if (rest != nullptr) {
        if (!restText.empty() && !IsSeparator(restText[0])) {
            restText.insert(restText.begin(), '/');
        }
        *rest = strdup(restText.c_str());
        if (*rest != nullptr) {
            ConvertSlashes(*rest, true);
        }
    }
    return found;
}

bool CStubMan::IsEqualPathOrSubDir(const char* a, const char* b, bool exact, bool appendSlash,
                                   bool notSame) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    char x[kStubPathSize];
    char y[kStubPathSize];
    // Paths of the buffer's size and more are not compared cut.
    if (std::strlen(a) >= sizeof x - 1 || std::strlen(b) >= sizeof y - 1) {
        return false;
    }
    std::strcpy(x, a);
    std::strcpy(y, b);
    ConvertSlashes(x, true);
    ConvertSlashes(y, true);
    for (char* p : {x, y}) {
        const size_t n = std::strlen(p);
        if (appendSlash && (n == 0 || !IsSeparator(p[n - 1]))) {
            p[n] = '/';
            p[n + 1] = '\0';
        }
    }
    const size_t nx = std::strlen(x);
    const size_t ny = std::strlen(y);
    if (nx == 0 || ny == 0) {
        return false;
    }
    if (exact) {
        return strcasecmp(x, y) == 0;
    }
    if (notSame && nx == ny) {
        return false;
    }
    return strncasecmp(x, y, nx < ny ? nx : ny) == 0;
}

bool CStubMan::Change_RelativePath_To_Absolute(char* out, size_t size, const char* path,
                                               const char* base, bool hasDrive) {
    if (out == nullptr || path == nullptr || size == 0) {
        return false;
    }
    std::string result;
    if (path[0] == '.') {
        if (base == nullptr) {
            return false;
        }
        result = "/";
        if (!hasDrive) {
            result = base;
        } else if (std::strlen(base) > 2) {
            result = base + 2;
        }
        for (char& c : result) {
            c = c == '\\' ? '/' : c;
        }
        if (!result.empty() && result.back() == '/') {
            result.pop_back();
        }
        std::string part;
        for (const char* c = path;; ++c) {
            if (*c != '\0' && !IsSeparator(*c)) {
                part += *c;
                if (part.size() > 1023) {
                    return false;
                }
                continue;
            }
            if (part == "..") {
                const size_t slash = result.rfind('/');
                if (slash != std::string::npos) {
                    result.erase(slash);
                }
            } else if (!part.empty() && part != ".") {
                result += '/';
                result += part;
            }
            part.clear();
            if (*c == '\0') {
                break;
            }
        }
    } else {
        if (!hasDrive || std::strlen(path) < 2) {
            return false;
        }
        result = path + 2;
        for (char& c : result) {
            c = c == '\\' ? '/' : c;
        }
    }
    // A path that does not fit, or would reach the engine's path limit, is
    // refused rather than cut.
    if (result.size() >= size || result.size() >= kStubPathSize) {
        return false;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return true;
}

const char* CStubMan::GetFileNameFromPath(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* sep = GetSlashBeforeFileName(path);
    return sep != nullptr ? sep + 1 : path;
}

const char* CStubMan::GetSlashBeforeFileName(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    return slash > back ? slash : back;
}

bool CStubMan::FormatPathWithNewExtention(const char* path, const char* extension, char* out,
                                          size_t size) {
    if (path == nullptr || out == nullptr) {
        return false;
    }
    std::string result(path);
    const size_t name = size_t(GetFileNameFromPath(path) - path);
    const size_t dot = result.rfind('.');
    if (dot != std::string::npos && dot >= name) {
        result.erase(dot);
    }
    if (extension != nullptr) {
        result += extension;
    }
    if (result.size() >= size) {
        return false;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return true;
}

bool CStubMan::IsWin32ValidFileName(const char* name, bool allowSeparators) {
    // Names become folders that are later deleted with their contents: an
    // empty name, "." or ".." would name the chosen folder or its parent.
    if (name == nullptr || *name == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (std::strchr("\"*<>?|", *c) != nullptr || uint8_t(*c) < 0x20 || *c == 0x7F) {
            return false;
        }
        if (!allowSeparators && std::strchr("/:\\", *c) != nullptr) {
            return false;
        }
    }
    return true;
}

bool CStubMan::CutStrEndSpaces(char* text) {
    if (text == nullptr) {
        return false;
    }
    size_t n = std::strlen(text);
    const size_t was = n;
    while (n > 0 && std::strchr("\t\n\r ", text[n - 1]) != nullptr) {
        text[--n] = '\0';
    }
    return n != was;
}

void CStubMan::UpCaseStr(char* text) {
    for (char* c = text; c != nullptr && *c != '\0'; ++c) {
        *c = char(std::toupper(uint8_t(*c)));
    }
}

bool CStubMan::AreGUIDsEqual(const uint8_t* a, const uint8_t* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, 16) == 0;
}

bool CStubMan::IsEmptyUUID(const uint8_t* uuid) {
    if (uuid == nullptr) {
        return false;
    }
    for (size_t i = 0; i < kUuidSize; ++i) {
        if (uuid[i] != 0) {
            return false;
        }
    }
    return true;
}

bool CStubMan::AreUUIDsEqual(const uint8_t* a, const uint8_t* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, kUuidSize) == 0;
}

bool CStubMan::IsNetCredentialsEmpty(const _NetCredentials* c) {
    if (c == nullptr) {
        return true;
    }
    if (c->kind == kNetCredentialsSmb) {
        return c->smb.smbUser[0] == '\0' && c->smb.smbPassword[0] == '\0';
    }
    if (c->kind == kNetCredentialsFtp) {
        return c->ftp.ftpUser[0] == '\0' && c->ftp.ftpPassword[0] == '\0' &&
               c->ftp.sftpPrivateKeyPath[0] == '\0' && c->ftp.sftpPublicKeyPath[0] == '\0' &&
               c->ftp.sftpPassphrase[0] == '\0';
    }
    return true;
}

uint32_t CStubMan::GetWipeSystemID(char*, size_t) {
    return 0;
}

uint32_t CStubMan::GetWipeReportID(uint8_t* guid) {
    if (guid == nullptr) {
        return 0;
    }
    CStubRandom random;
    random.GetRandomBuf(guid, 16);
    // Version 4; the variant bits stay as drawn.
    uint16_t word = uint16_t(guid[6] | guid[7] << 8);
    word = uint16_t((word & 0x0FFF) | 0x4000);
    guid[6] = uint8_t(word);
    guid[7] = uint8_t(word >> 8);
    return 0;
}

uint32_t CStubMan::GetVozdFsType(const char* driverName, uint64_t typeBit) {
    const auto code = uint32_t(ConvertVozdFsType(typeBit, 1));
    if (driverName == nullptr || driverName[0] == '\0') {
        return code;
    }
    auto has = [driverName](const char* pattern) {
        return std::strstr(driverName, pattern) != nullptr;
    };
    if (typeBit == 128) {
        if (has("lswap2")) {
            return kFsSwap2;
        }
        if (has("lswap")) {
            return kFsSwap;
        }
    } else if (typeBit == 64) {
        if (has("ext2")) {
            return kFsExt2;
        }
        if (has("ext3")) {
            return kFsExt3;
        }
        if (has("ext4")) {
            return kFsExt4;
        }
    }
    return code;
}

uint32_t CStubMan::GetVozdFsVersion(uint8_t version) {
    if (version <= 2) {
        return 0;
    }
    if (version <= 6) {
        return 1;
    }
    return version == 7 ? 2 : 3;
}

bool CStubMan::CheckLayoutVendorID(const char* list) {
    if (list == nullptr || list[0] == '\0') {
        return false;
    }
    const char* vendor = getMessage(61);
    if (vendor == nullptr) {
        return false;
    }
    const std::string text(list, strnlen(list, 511));
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(", ", at);
        const std::string token = text.substr(at, end == std::string::npos ? end : end - at);
        if (!token.empty() && strcasecmp(token.c_str(), vendor) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return false;
}

bool CStubMan::SFI_ChangePathToUnc(_STUB_FILE_INFO* file, const char* uncPath,
                                   const _NetCredentials* credentials) {
    if (file == nullptr || uncPath == nullptr) {
        return false;
    }
    char* share = nullptr;
    if (!GetUncShareFromPath(uncPath, &share, nullptr) || share == nullptr) {
        std::free(share);
        return false;
    }
    const std::string old = PathOf(*file);
    char* rest = nullptr;
    GetUncShareFromPath(old.c_str(), nullptr, &rest);
    const std::string joined = std::string(share) + (rest != nullptr ? rest : "");
    std::free(share);
    std::free(rest);
    if (joined.size() >= sizeof file->path) {
        return false;
    }
    std::memcpy(file->path, joined.c_str(), joined.size() + 1);
    std::memset(file->path + joined.size(), 0, sizeof file->path - joined.size());
    file->isVozdPath = 0;
    file->partHandle = 0;
    std::memset(&file->partID, 0, sizeof file->partID);
    if (credentials != nullptr) {
        file->netCredentials = *credentials;
    } else {
        std::memset(&file->netCredentials, 0, sizeof file->netCredentials);
    }
    return true;
}

bool CStubMan::Change_ObjID_To_NonVOZD(CPartition* partition, char* path, size_t size) {
    if (path == nullptr || !CPartition::Valid(partition) || partition->IsBackupHaven()) {
        return false;
    }
    char mount[kStubPathSize] = {};
    if (!partition->GetMountPathByPart(mount, 2) || mount[0] == '\0') {
        return false;
    }
    const size_t m = strnlen(mount, sizeof mount);
    const size_t n = std::strlen(path);
    if (m + n + 1 > size) {
        return false;
    }
    std::memmove(path + m, path, n + 1);
    std::memcpy(path, mount, m);
    return true;
}

bool CStubMan::Change_ObjID_To_VOZD(ObjID_tag* id, char* path, bool several) {
    return ::Change_ObjID_To_VOZD(this, id, path, several);
}

namespace {

bool SamePlace(CPartition* a, CPartition* b) {
    return a->GetDiskNumber() == b->GetDiskNumber() && a->GetStart() == b->GetStart();
}

}  // namespace

bool CStubMan::SFI_IsEqualDevice(const _STUB_FILE_INFO* a, const _STUB_FILE_INFO* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    CPartition* pa = SFI_GetVozdPart(a, nullptr, nullptr);
    CPartition* pb = SFI_GetVozdPart(b, nullptr, nullptr);
    if (pa != nullptr || pb != nullptr) {
        return pa != nullptr && pb != nullptr && SamePlace(pa, pb);
    }
    std::string x = PathOf(*a);
    std::string y = PathOf(*b);
    if (a->isVozdPath == 0 && b->isVozdPath == 0) {
        pa = GetPartByPath(x.data(), 0);
        pb = GetPartByPath(y.data(), 0);
        if (pa != nullptr || pb != nullptr) {
            return pa != nullptr && pb != nullptr && SamePlace(pa, pb);
        }
    }
    if (IsWin32LocalPath(x.c_str()) && IsWin32LocalPath(y.c_str())) {
        return std::toupper(uint8_t(x[0])) == std::toupper(uint8_t(y[0]));
    }
    if (x.size() <= 2 || !IsSeparator(x[0])) {
        return false;
    }
    const char sep = x[0];
    if (!IsNetworkPath(x.c_str(), sep) || !IsNetworkPath(y.c_str(), sep)) {
        return false;
    }
    char* sx = nullptr;
    char* sy = nullptr;
    const bool both = GetUncShareFromPath(x.c_str(), &sx, nullptr) &&
                      GetUncShareFromPath(y.c_str(), &sy, nullptr) && sx != nullptr &&
                      sy != nullptr;
    const bool equal = both && strcasecmp(sx, sy) == 0;
    std::free(sx);
    std::free(sy);
    return equal;
}

bool CStubMan::SFI_IsEqualPathOrSubDir(const _STUB_FILE_INFO* a, const _STUB_FILE_INFO* b,
                                       bool exact, bool appendSlash, bool notSame) {
    if (!SFI_IsEqualDevice(a, b)) {
        return false;
    }
    const std::string x = PathOf(*a);
    const std::string y = PathOf(*b);
    return IsEqualPathOrSubDir(x.c_str(), y.c_str(), exact, appendSlash, notSame);
}

bool CStubMan::SFI_CheckPath(_STUB_FILE_INFO* file, bool allowVolume) {
    if (file == nullptr) {
        return false;
    }
    std::string path = PathOf(*file);
    CPartition* ofPath = nullptr;
    if (file->isVozdPath == 1) {
        ofPath = SFI_GetVozdPart(file, nullptr, nullptr);
    } else {
        ofPath = GetPartByPath(path.data(), 0);
    }
    CPartition* chosen = ofPath;
    bool byId = false;
    if (file->isVozdPath == 0 && CBaseObj::IsPartObj(file->partID.kind)) {
        ObjID_tag id = file->partID;
        CBaseObj* found = GetObjByID(&id, 1, 0, nullptr);
        if (found != nullptr) {
            chosen = CPartition::Valid(found) ? static_cast<CPartition*>(found) : nullptr;
            byId = true;
        }
    }
    if (!CPartition::Valid(chosen) || chosen->IsFreeSpace()) {
        return false;
    }
    // The rewritten path must fit the locator's field; the old one stays
    // otherwise.
    auto store = [file](const char* text) {
        const size_t n = strnlen(text, kStubPathSize);
        if (n >= sizeof file->path) {
            return false;
        }
        std::memcpy(file->path, text, n);
        std::memset(file->path + n, 0, sizeof file->path - n);
        return true;
    };
    char buffer[kStubPathSize] = {};
    std::snprintf(buffer, sizeof buffer, "%s", path.c_str());
    if (file->isVozdPath == 1) {
        if (chosen->IsVozdRequired(0, 1)) {
            return false;
        }
        if (!Change_ObjID_To_NonVOZD(chosen, buffer, sizeof buffer) || !store(buffer)) {
            return false;
        }
        file->isVozdPath = 0;
        file->partHandle = 0;
        return true;
    }
    if (byId) {
        if (chosen == ofPath) {
            return false;
        }
        if (chosen->IsVozdRequired(0, 1)) {
            if (!allowVolume || !Change_ObjID_To_VOZD(nullptr, buffer, false) || !store(buffer)) {
                return false;
            }
            file->isVozdPath = 1;
            return true;
        }
        if (!Change_ObjID_To_VOZD(nullptr, buffer, false) ||
            !Change_ObjID_To_NonVOZD(chosen, buffer, sizeof buffer)) {
            return false;
        }
        return store(buffer);
    }
    if (allowVolume && chosen->IsVozdRequired(0, 1)) {
        ObjID_tag id = file->partID;
        if (Change_ObjID_To_VOZD(&id, buffer, false) && store(buffer)) {
            file->partID = id;
            file->isVozdPath = 1;
            return true;
        }
    }
    return false;
}

uint32_t CStubMan::SFI_ValidateDir(const _STUB_FILE_INFO* file, bool checkWritable,
                                   bool mustBeEmpty, bool onlyFolders) {
    if (file == nullptr) {
        return api::kEngBadParam;
    }
    const std::string path = PathOf(*file);
    if (path.find_first_of("\"*<>?|") != std::string::npos) {
        return 0x11142;
    }
    CPartition* partition = nullptr;
    api::IDeviceRWBlock* block = nullptr;
    VOZD::CVOZD* volume = nullptr;
    std::unique_ptr<CNAFile> object;
    if (file->isVozdPath == 1) {
        partition = SFI_GetVozdPart(file, nullptr, nullptr);
        if (partition != nullptr && !partition->IsVozdRequired(0, 1)) {
            partition = nullptr;
        }
    }
    if (partition != nullptr) {
        block = partition->GetVolumeRWBlock(0, 1);
        if (block == nullptr) {
            const uint32_t e = partition->GetLastError();
            return e != 0 ? e : 0x1001A;
        }
        if (VOZDOpenVolume(block, &volume) != api::kOk) {
            volume = nullptr;
        }
        object.reset(CreateVozdFile(block));
    } else {
        object.reset(CreateArcFile());
        if (object != nullptr && file->netCredentials.kind == 1 &&
            IsNetworkPath(path.c_str(), '/')) {
            const _NetCredentials& c = file->netCredentials;
            const std::string user(c.smb.smbUser, strnlen(c.smb.smbUser, sizeof c.smb.smbUser));
            const std::string password(c.smb.smbPassword,
                                       strnlen(c.smb.smbPassword, sizeof c.smb.smbPassword));
            object->SmbSetCredentials(user.c_str(), password.c_str());
        }
    }
    // Whatever was opened goes on every way out.
    auto finish = [&](uint32_t result) {
        object.reset();
        if (volume != nullptr) {
            VOZDCloseVolume(volume);
        }
        if (block != nullptr) {
            partition->ReleaseVolumeRWBlock();
        }
        return result;
    };
    if (object == nullptr) {
        return finish(0x1001A);
    }
    if (object->GetFileAttributes(path.c_str()) == kNaFail) {
        return finish(0x11047);
    }
    uint32_t result = 0;
    if (checkWritable) {
        std::string probe = path;
        if (probe.empty() || !IsSeparator(probe.back())) {
            probe += '/';
        }
        probe += "$access_tmp";
        const uint32_t r =
            MapVozError(int32_t(object->OpenCreateFile(probe.c_str(), kNaCreate, kNaReadWrite, 0)));
        if (r == 0) {
            object->CloseFile();
            object->DeleteFile(probe.c_str());
        } else {
            result = r == 0x11047 || r == 0x10058 ? r : 0x1104C;
        }
    }
    if (result == 0 && mustBeEmpty &&
        !VSR_IsDirEmpty(block, path.c_str(), block != nullptr ? nullptr : &file->netCredentials,
                        onlyFolders)) {
        result = 0x1104B;
    }
    return finish(result);
}

int CStubMan::SFI_Create(CPartition* partition, const char* path,
                         const _NetCredentials* credentials, _STUB_FILE_INFO* out) {
    if (out == nullptr) {
        return 0;
    }
    std::memset(out, 0, sizeof *out);
    if (path != nullptr) {
        std::snprintf(out->path, sizeof out->path, "%s", path);
    }
    if (partition == nullptr) {
        if (credentials != nullptr) {
            out->netCredentials = *credentials;
        }
        return 1;
    }
    auto* man = static_cast<CStubMan*>(partition->GetStubMan());
    if (partition->IsVozdRequired(0, 1)) {
        out->isVozdPath = 1;
        out->partHandle = partition->GetHandle();
        return man != nullptr ? man->Change_ObjID_To_VOZD(nullptr, out->path, false) : 1;
    }
    if (man != nullptr && man->Change_ObjID_To_VOZD(nullptr, out->path, false)) {
        return Change_ObjID_To_NonVOZD(partition, out->path, sizeof out->path);
    }
    return 0;
}

bool CStubMan::IsArchiveType(StubArchiveType kind, CPartition* partition, const char* path,
                             const _NetCredentials* credentials) {
    if (path == nullptr) {
        return false;
    }
    uint32_t r = 0;
    switch (kind) {
        case kArchiveVirtualDrives: {
            std::vector<uint8_t> record(9193);
            _STUB_FILE_INFO file{};
            if (partition != nullptr) {
                file.isVozdPath = 1;
                file.partHandle = partition->GetHandle();
            }
            std::snprintf(file.path, sizeof file.path, "%s", path);
            if (credentials != nullptr) {
                file.netCredentials = *credentials;
            }
            std::memcpy(record.data() + 40, &file, sizeof file);
            const uint32_t one = 1;
            std::memcpy(record.data() + 2144, &one, sizeof one);
            r = ActCodes(852, record.data(), record.size());
            break;
        }
        case kArchiveSector: {
            const size_t n = std::strlen(path);
            std::vector<uint8_t> record(n + 1097);
            const auto length = uint32_t(record.size());
            std::memcpy(record.data(), &length, sizeof length);
            if (credentials != nullptr) {
                std::memcpy(record.data() + 269, credentials, sizeof *credentials);
            }
            if (partition != nullptr) {
                const uint64_t handle = partition->GetHandle();
                std::memcpy(record.data() + 923, &handle, sizeof handle);
            }
            std::memcpy(record.data() + 1095, path, n + 1);
            r = ActCodes(278, record.data(), record.size());
            break;
        }
        case kArchiveFileBackup: {
            // The library's address of a partition is not built yet: a path
            // on a partition is not probed.
            if (partition != nullptr) {
                return false;
            }
            const std::string text = path;
            uint8_t record[20] = {};
            const uint32_t two = 2;
            const uint64_t pointer = uint64_t(uintptr_t(text.c_str()));
            std::memcpy(record, &two, sizeof two);
            std::memcpy(record + 4, &pointer, sizeof pointer);
            r = ActCodes(563, record, sizeof record);
            ActCodes(564, record, sizeof record);
            break;
        }
        default:
            return false;
    }
    return r == 0 || r == 0x10036;
}

uint32_t CStubMan::GetDumpAutoNameForPart(CPartition* partition, const char* prefix, char* out,
                                          size_t size, CPartition** logsPartition) {
    if (partition == nullptr || prefix == nullptr || out == nullptr || logsPartition == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (!Stub_IsLogsEnabled()) {
        return 0x10022;
    }
    char folder[kStubPathSize] = {};
    ObjID_tag id{};
    if (uint32_t r = CLogFileBasic::GetLogsLocation(this, &id, folder); r != 0) {
        return r;
    }
    CPartition* logs = nullptr;
    if (id.kind != 0) {
        uint32_t e = 0;
        logs = GetStubObj<CPartition>(this, 0, &id, &e, 0, nullptr);
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[kStubPathSize];
    const int n = std::snprintf(name, sizeof name, "%s_%02d%02d%02d_%02d%02d_%u_0x%llx.bin", prefix,
                                local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                local.tm_min, partition->GetDiskNumber(),
                                static_cast<unsigned long long>(partition->GetStart()));
    if (n < 0) {
        return 0x12004;
    }
    const size_t used = strnlen(folder, sizeof folder);
    std::string full = std::string(folder, used);
    if (!full.empty() && !IsSeparator(full.back())) {
        full += '/';
    }
    full += name;
    if (full.size() >= sizeof folder) {
        return 0x12004;
    }
    if (logs == nullptr) {
        int32_t onSystem = 0;
        if (BIO_IsPathOnSystemVolume(folder, &onSystem) == 0 && onSystem != 0) {
            return 0x1002F;
        }
    }
    if (full.size() + 1 > size) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    std::memcpy(out, full.c_str(), full.size() + 1);
    *logsPartition = logs;
    return 0;
}
