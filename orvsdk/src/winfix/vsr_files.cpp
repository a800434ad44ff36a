#include "vsr_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "archive/arc_file.h"
#include "stub1/stub_file_info.h"
#include "vozd/src/manager/vozd_api.h"

bool VSR_IsFileExists(CModelRoot*, const _STUB_FILE_INFO* file, bool) {
    if (file == nullptr || file->isVozdPath != 0) {
        return false;
    }
    // The path must end inside its field.
    if (std::memchr(file->path, '\0', sizeof file->path) == nullptr) {
        return false;
    }
    struct stat st {};
    return ::stat(file->path, &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t Reg_PrepareBluescrn() {
    return 0;
}

namespace {

bool IsDotName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool IsDotName(const VOZD::FileInfo& info) {
    const uint8_t* n = info.name;
    if (info.nameKind == 1 || info.nameLength == 0) {
        return IsDotName(reinterpret_cast<const char*>(n));
    }
    // UTF-16LE names count their units.
    return (info.nameLength == 1 && n[0] == '.' && n[1] == 0) ||
           (info.nameLength == 2 && n[0] == '.' && n[1] == 0 && n[2] == '.' && n[3] == 0);
}

std::string Inside(const char* folder, const char* name) {
    std::string path = folder;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) {
        path += '/';
    }
    return path + name;
}

bool VolumeDirEmpty(api::IDeviceRWBlock* block, const char* path, bool onlyFolders) {
    uint32_t attributes = 0;
    uint32_t second = 0;
    if (VOZDGetFileAttributes(block, path, &attributes, &second) != api::kOk ||
        (attributes & kNaAttrDirectory) == 0) {
        return true;
    }
    VOZD::FileInfo info{};
    VOZDFindHandle* search = nullptr;
    const std::string mask = Inside(path, "*");
    if (VOZDFindFirst(block, mask.c_str(), &info, &search) != api::kOk) {
        return true;
    }
    bool empty = true;
    do {
        if (IsDotName(info)) {
            continue;
        }
        if (!onlyFolders || (info.attributes & kNaAttrDirectory) != 0) {
            empty = false;
            break;
        }
    } while (VOZDFindNext(mask.c_str(), search, &info) == api::kOk);
    VOZDFindClose(search);
    return empty;
}

}  // namespace

bool VSR_IsDirEmpty(api::IDeviceRWBlock* block, const char* path,
                    const _NetCredentials* credentials, bool onlyFolders) {
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    if (block != nullptr) {
        return VolumeDirEmpty(block, path, onlyFolders);
    }
    std::unique_ptr<CNAFile> file(CreateArcFile());
    if (file == nullptr) {
        return true;
    }
    if (credentials != nullptr && credentials->kind == 1) {
        // The caller's fields need not end inside themselves.
        const std::string user(credentials->smb.smbUser,
                               strnlen(credentials->smb.smbUser, sizeof credentials->smb.smbUser));
        const std::string password(
            credentials->smb.smbPassword,
            strnlen(credentials->smb.smbPassword, sizeof credentials->smb.smbPassword));
        file->SmbSetCredentials(user.c_str(), password.c_str());
    }
    const uint32_t attributes = file->GetFileAttributes(path);
    if (attributes == kNaFail || (attributes & kNaAttrDirectory) == 0) {
        return true;
    }
    void* dir = nullptr;
    if (file->OpenDir(path, &dir) != 0 || dir == nullptr) {
        return true;
    }
    bool empty = true;
    while (auto* entry = static_cast<struct dirent*>(file->ReadDir(dir))) {
        if (IsDotName(entry->d_name)) {
            continue;
        }
        if (!onlyFolders) {
            empty = false;
            break;
        }
        const uint32_t a = file->GetFileAttributes(Inside(path, entry->d_name).c_str());
        if (a != kNaFail && (a & kNaAttrDirectory) != 0) {
            empty = false;
            break;
        }
    }
    file->CloseDir(dir);
    return empty;
}
