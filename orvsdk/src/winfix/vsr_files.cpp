#include "vsr_files.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/stub_file_info.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr uint32_t kCopyPiece = 0x200000;
// Deeper trees than this are not walked: a host folder linked into itself
// would otherwise never end.
constexpr int kMaxDepth = 128;
// The copy that replaces an existing target is made under this name beside
// it first, so that a failed copy leaves the old target as it was.
constexpr const char* kNewSuffix = ".~vsrnew";

using FilePtr = std::unique_ptr<CNAFile>;

FilePtr MakeFile(api::IDeviceRWBlock* block) {
    return FilePtr(block != nullptr ? CreateVozdFile(block) : CreateArcFile());
}

void ApplyCredentials(CNAFile* file, const _NetCredentials* credentials) {
    if (file == nullptr || credentials == nullptr || credentials->kind != kNetCredentialsSmb) {
        return;
    }
    // The caller's fields need not end inside themselves.
    const std::string user(credentials->smb.smbUser,
                           strnlen(credentials->smb.smbUser, sizeof credentials->smb.smbUser));
    const std::string password(
        credentials->smb.smbPassword,
        strnlen(credentials->smb.smbPassword, sizeof credentials->smb.smbPassword));
    file->SmbSetCredentials(user.c_str(), password.c_str());
}

void Store(uint32_t* error, uint32_t code) {
    if (error != nullptr) {
        *error = code;
    }
}

void StoreFirst(uint32_t* error, uint32_t code) {
    if (error != nullptr && *error == 0) {
        *error = code;
    }
}

// A library or host code as an engine code; a failure without detail
// becomes `plain`.
uint32_t Mapped(uint32_t code, uint32_t plain) {
    if (code == 0) {
        return 0;
    }
    return code == kNaFail ? plain : MapVozError(int32_t(code));
}

bool IsFolderAt(CNAFile* file, const char* path) {
    const uint32_t a = file->GetFileAttributes(path);
    return a != kNaFail && (a & kNaAttrDirectory) != 0;
}

// The family's existence test for a file: an open for reading with an
// object of its own, closed at once. A folder is no file, although the host
// opens one for reading.
bool FileExists(api::IDeviceRWBlock* block, const char* path, const _NetCredentials* credentials) {
    FilePtr file = MakeFile(block);
    if (file == nullptr || path == nullptr || path[0] == '\0') {
        return false;
    }
    ApplyCredentials(file.get(), credentials);
    if (file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
        return false;
    }
    file->CloseFile();
    return !IsFolderAt(file.get(), path);
}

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

// The path with "/" separators and no trailing one, for comparisons.
std::string Plain(const char* path) {
    std::string p = path;
    for (char& c : p) {
        c = c == '\\' ? '/' : c;
    }
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

// Both paths name one file: the same object of one volume, or the same
// host file.
bool SameFile(api::IDeviceRWBlock* sourceBlock, const char* source,
              api::IDeviceRWBlock* targetBlock, const char* target) {
    if (sourceBlock != targetBlock) {
        return false;
    }
    if (sourceBlock == nullptr) {
        struct stat a {};
        struct stat b {};
        return ::stat(source, &a) == 0 && ::stat(target, &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }
    tbi_FindData a;
    tbi_FindData b;
    return BI_EnumFiles(sourceBlock, nullptr, a, source, nullptr, false, nullptr) &&
           BI_EnumFiles(sourceBlock, nullptr, b, target, nullptr, false, nullptr) &&
           a.objectId != 0 && a.objectId == b.objectId;
}

// The names of a folder's entries but . and .., with their find data; false
// when the folder cannot be walked.
bool ListFolder(api::IDeviceRWBlock* block, const char* folder, std::vector<tbi_FindData>* out) {
    void* handle = nullptr;
    tbi_FindData entry;
    bool any = false;
    while (BI_EnumFiles(block, &handle, entry, folder, nullptr, true, nullptr)) {
        any = true;
        if (!IsDotName(entry.name)) {
            out->push_back(entry);
        }
    }
    BI_CloseEnumFiles(block, handle);
    return any || handle != nullptr;
}

bool CopyDir(api::IDeviceRWBlock* sourceBlock, const char* sourceFolder,
             const _NetCredentials* sourceCredentials, api::IDeviceRWBlock* targetBlock,
             const char* targetFolder, const _NetCredentials* targetCredentials, bool overwrite,
             uint32_t* error, int depth) {
    if (sourceFolder == nullptr || targetFolder == nullptr) {
        return false;
    }
    if (depth > kMaxDepth) {
        StoreFirst(error, api::kEngCannotOpen);
        return false;
    }
    FilePtr target = MakeFile(targetBlock);
    if (target == nullptr) {
        return false;
    }
    ApplyCredentials(target.get(), targetCredentials);
    if (target->InternalMakeDir(targetFolder, 0) != 0) {
        Store(error, api::kEngCannotOpen);
        return false;
    }
    void* handle = nullptr;
    tbi_FindData entry;
    bool ok = true;
    while (ok && BI_EnumFiles(sourceBlock, &handle, entry, sourceFolder, nullptr, true, nullptr)) {
        if (IsDotName(entry.name)) {
            continue;
        }
        const std::string from = Inside(sourceFolder, entry.name);
        const std::string to = Inside(targetFolder, entry.name);
        if ((entry.flags & kBiDirectory) != 0) {
            ok = CopyDir(sourceBlock, from.c_str(), sourceCredentials, targetBlock, to.c_str(),
                         targetCredentials, overwrite, error, depth + 1);
        } else {
            ok = VSR_CopyFile(sourceBlock, from.c_str(), sourceCredentials, targetBlock, to.c_str(),
                              targetCredentials, overwrite, error, false);
        }
    }
    BI_CloseEnumFiles(sourceBlock, handle);
    return ok;
}

bool DeleteTree(CNAFile* file, api::IDeviceRWBlock* block, const char* path,
                const _NetCredentials* credentials, uint32_t* error, int depth) {
    if (depth > kMaxDepth) {
        StoreFirst(error, api::kEngWrite);
        return false;
    }
    // The entries are read before any goes: a walk does not see its folder
    // change under it.
    std::vector<tbi_FindData> entries;
    ListFolder(block, path, &entries);
    for (const tbi_FindData& entry : entries) {
        const std::string child = Inside(path, entry.name);
        // A link to a folder goes as the link: what it points at is not
        // this folder's to delete.
        if ((entry.flags & kBiDirectory) != 0 && (entry.flags & kBiReparse) == 0) {
            if (!DeleteTree(file, block, child.c_str(), credentials, error, depth + 1)) {
                return false;
            }
        } else if (uint32_t r = file->DeleteFile(child.c_str()); r != 0) {
            StoreFirst(error, Mapped(r, api::kEngWrite));
            return false;
        }
    }
    if (file->DeleteDir(path) != 0) {
        if (uint32_t r = file->DeleteDir(path); r != 0) {
            StoreFirst(error, Mapped(r, api::kEngWrite));
            return false;
        }
    }
    return true;
}

// An act record's place in block form: the partition's volume when only
// the library reaches it (given back when the object goes), else the host.
class StubPlace {
public:
    StubPlace(CModelRoot* manager, const _STUB_FILE_INFO* file, bool write) {
        if (file == nullptr) {
            return;
        }
        const size_t n = strnlen(file->path, sizeof file->path);
        if (n == 0 || n == sizeof file->path) {
            return;  // empty, or not ended inside its field
        }
        std::memcpy(m_path, file->path, n);
        m_credentials = &file->netCredentials;
        CPartition* partition = SFI_GetPart(file, nullptr);
        if (partition != nullptr && partition->IsVozdRequired(0, 1)) {
            api::IDeviceRWBlock* block =
                write ? partition->GetVolumeRWBlock(0, 1) : partition->GetVolumeRWBlock(1, 0);
            if (block != nullptr) {
                m_partition = partition;
                m_block = block;
                if (VOZDOpenVolume(block, &m_volume) != api::kOk) {
                    m_volume = nullptr;
                }
                Change_ObjID_To_VOZD(manager, nullptr, m_path, false);
                m_ok = true;
                return;
            }
        }
        if (file->isVozdPath != 0) {
            // A path inside a volume is no host path: it is used on the
            // host only below the partition's mount path.
            char mount[kStubPathSize] = {};
            if (partition == nullptr || !partition->GetMountPathByPart(mount, 2) ||
                mount[0] == '\0') {
                return;
            }
            std::string joined = std::string(mount) + Plain(m_path);
            if (joined.size() >= sizeof m_path) {
                return;
            }
            std::memcpy(m_path, joined.c_str(), joined.size() + 1);
        }
        m_ok = true;
    }
    ~StubPlace() {
        if (m_volume != nullptr) {
            VOZDCloseVolume(m_volume);
        }
        if (m_partition != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
        }
    }
    StubPlace(const StubPlace&) = delete;
    StubPlace& operator=(const StubPlace&) = delete;

    bool ok() const { return m_ok; }
    api::IDeviceRWBlock* block() const { return m_block; }
    const char* path() const { return m_path; }
    const _NetCredentials* credentials() const { return m_credentials; }

private:
    bool m_ok = false;
    char m_path[kStubPathSize] = {};
    const _NetCredentials* m_credentials = nullptr;
    CPartition* m_partition = nullptr;
    api::IDeviceRWBlock* m_block = nullptr;
    VOZD::CVOZD* m_volume = nullptr;
};

}  // namespace

uint32_t VSR_CopyFile(CNAFile* source, CNAFile* target, bool withProgress) {
    if (source == nullptr || target == nullptr) {
        return api::kEngBadParam;
    }
    uint32_t result = 0;
    const uint64_t size = source->GetFileSize();
    std::unique_ptr<uint8_t[]> buffer;
    if (size == kNaBadSize) {
        result = api::kEngRead;
    } else {
        buffer.reset(new (std::nothrow) uint8_t[kCopyPiece]);
        if (buffer == nullptr) {
            result = api::kEngNoMemory;
        }
    }
    if (withProgress) {
        stub1PutStatPercentLimits(0, 100);
    }
    uint64_t done = 0;
    uint32_t piece = kCopyPiece;
    while (result == 0 && done < size) {
        if (size - done < piece) {
            piece = uint32_t(size - done);
        }
        if (uint32_t r = source->ReadFile(buffer.get(), piece); r != 0) {
            result = Mapped(r, api::kEngRead);
        } else if (uint32_t w = target->WriteFile(buffer.get(), piece); w != 0) {
            result = Mapped(w, api::kEngWrite);
        } else if (withProgress) {
            stub1SetOperStatistic(nullptr, float(100.0 * double(done) / double(size)), 0, 100);
        }
        done += piece;
    }
    source->CloseFile();
    // The close writes what a buffered file still holds: its failure is
    // the copy's.
    if (uint32_t r = target->CloseFile(); r != 0 && result == 0) {
        result = Mapped(r, api::kEngWrite);
    }
    if (withProgress) {
        stub1PutStatPercentLimits(100, 100);
        stub1SetOperStatistic(nullptr, 100, 0, 100);
    }
    return result;
}

bool VSR_CopyFile(api::IDeviceRWBlock* sourceBlock, const char* sourcePath,
                  const _NetCredentials* sourceCredentials, api::IDeviceRWBlock* targetBlock,
                  const char* targetPath, const _NetCredentials* targetCredentials, bool overwrite,
                  uint32_t* error, bool withProgress) {
    if (sourcePath == nullptr || targetPath == nullptr) {
        return false;
    }
    Store(error, 0);
    FilePtr source = MakeFile(sourceBlock);
    if (source == nullptr) {
        return false;
    }
    ApplyCredentials(source.get(), sourceCredentials);
    if (sourcePath[0] == '\0' || !FileExists(sourceBlock, sourcePath, sourceCredentials)) {
        Store(error, api::kEngCannotOpen);
        return false;
    }
    FilePtr target = MakeFile(targetBlock);
    if (target == nullptr) {
        return false;
    }
    ApplyCredentials(target.get(), targetCredentials);
    bool existed = false;
    if (targetPath[0] != '\0' && FileExists(targetBlock, targetPath, targetCredentials)) {
        if (!overwrite) {
            return false;  // no copy and no error: the caller's file stays
        }
        if (SameFile(sourceBlock, sourcePath, targetBlock, targetPath)) {
            return true;
        }
        existed = true;
    }
    if (source->OpenCreateFile(sourcePath, kNaOpenExisting, kNaRead, 0) != 0) {
        Store(error, api::kEngCannotOpen);
        return false;
    }
    if (!existed) {
        target->InternalMakeDir(targetPath, 1);
    }
    const std::string written = existed ? std::string(targetPath) + kNewSuffix : targetPath;
    if (target->OpenCreateFile(written.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        source->CloseFile();
        Store(error, api::kEngCannotOpen);
        target->DeleteFile(written.c_str());
        return false;
    }
    if (uint32_t r = VSR_CopyFile(source.get(), target.get(), withProgress); r != 0) {
        Store(error, r);
        target->DeleteFile(written.c_str());
        return false;
    }
    if (existed && target->Rename(written.c_str(), targetPath) != 0) {
        // The old target goes only once the new content is complete; the
        // host replaces it in one step, a volume may need it gone first.
        uint32_t r = target->DeleteFile(targetPath);
        if (r == 0) {
            r = target->Rename(written.c_str(), targetPath);
        }
        if (r != 0) {
            Store(error, Mapped(r, api::kEngWrite));
            target->DeleteFile(written.c_str());
            return false;
        }
    }
    return true;
}

bool VSR_CopyFile(CModelRoot* manager, const _STUB_FILE_INFO* source, const _STUB_FILE_INFO* target,
                  bool overwrite, uint32_t* error, bool withProgress) {
    StubPlace from(manager, source, false);
    StubPlace to(manager, target, true);
    if (!from.ok() || !to.ok()) {
        return false;
    }
    return VSR_CopyFile(from.block(), from.path(), from.credentials(), to.block(), to.path(),
                        to.credentials(), overwrite, error, withProgress);
}

bool VSR_CopyDir(api::IDeviceRWBlock* sourceBlock, const char* sourceFolder,
                 const _NetCredentials* sourceCredentials, api::IDeviceRWBlock* targetBlock,
                 const char* targetFolder, const _NetCredentials* targetCredentials, bool overwrite,
                 uint32_t* error) {
    if (sourceFolder == nullptr || targetFolder == nullptr) {
        return false;
    }
    // A copy into the folder itself or below it would copy its own copies.
    if (sourceBlock == targetBlock) {
        const std::string from = Plain(sourceFolder);
        const std::string to = Plain(targetFolder);
        const bool caseless = sourceBlock != nullptr;
        const auto same = [caseless](const std::string& a, const std::string& b, size_t n) {
            return caseless ? strncasecmp(a.c_str(), b.c_str(), n) == 0
                            : std::strncmp(a.c_str(), b.c_str(), n) == 0;
        };
        if (to.size() >= from.size() && same(from, to, from.size()) &&
            (to.size() == from.size() || to[from.size()] == '/' || from == "/")) {
            StoreFirst(error, api::kEngBadParam);
            return false;
        }
    }
    return CopyDir(sourceBlock, sourceFolder, sourceCredentials, targetBlock, targetFolder,
                   targetCredentials, overwrite, error, 0);
}

bool VSR_CopyDir(CModelRoot* manager, const _STUB_FILE_INFO* source, const _STUB_FILE_INFO* target,
                 bool overwrite, uint32_t* error) {
    StubPlace from(manager, source, false);
    StubPlace to(manager, target, true);
    if (!from.ok() || !to.ok()) {
        return false;
    }
    return VSR_CopyDir(from.block(), from.path(), from.credentials(), to.block(), to.path(),
                       to.credentials(), overwrite, error);
}

bool VSR_IsFileExists(api::IDeviceRWBlock* block, const char* path,
                      const _NetCredentials* credentials, bool isFolder) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    if (!isFolder) {
        return FileExists(block, path, block == nullptr ? credentials : nullptr);
    }
    FilePtr file = MakeFile(block);
    if (file == nullptr) {
        return false;
    }
    if (block != nullptr) {
        return IsFolderAt(file.get(), path);
    }
    ApplyCredentials(file.get(), credentials);
    void* dir = nullptr;
    if (file->OpenDir(path, &dir) != 0 || dir == nullptr) {
        return false;
    }
    file->CloseDir(dir);
    return true;
}

bool VSR_IsFileExists(CModelRoot* manager, const _STUB_FILE_INFO* file, bool isFolder) {
    StubPlace place(manager, file, false);
    return place.ok() &&
           VSR_IsFileExists(place.block(), place.path(), place.credentials(), isFolder);
}

bool VSR_GetFileInfo(api::IDeviceRWBlock* block, const char* path, const _NetCredentials*,
                     bool flag, tbi_FindData* info) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    tbi_FindData found;
    if (!BI_EnumFiles(block, nullptr, found, path, nullptr, flag, nullptr)) {
        return false;
    }
    if (info != nullptr) {
        *info = found;
    }
    return true;
}

bool VSR_GetFileInfo(CModelRoot* manager, const _STUB_FILE_INFO* file, bool flag,
                     tbi_FindData* info) {
    StubPlace place(manager, file, false);
    return place.ok() &&
           VSR_GetFileInfo(place.block(), place.path(), place.credentials(), flag, info);
}

namespace {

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
    FilePtr file = MakeFile(nullptr);
    if (file == nullptr) {
        return true;
    }
    ApplyCredentials(file.get(), credentials);
    if (!IsFolderAt(file.get(), path)) {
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
        if (!onlyFolders || IsFolderAt(file.get(), Inside(path, entry->d_name).c_str())) {
            empty = false;
            break;
        }
    }
    file->CloseDir(dir);
    return empty;
}

bool VSR_IsDirEmpty(CModelRoot* manager, const _STUB_FILE_INFO* file, bool onlyFolders) {
    StubPlace place(manager, file, false);
    return place.ok() &&
           VSR_IsDirEmpty(place.block(), place.path(), place.credentials(), onlyFolders);
}

bool VSR_DeleteFile(api::IDeviceRWBlock* block, const char* path,
                    const _NetCredentials* credentials, bool recursive, uint32_t* error) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    FilePtr file = MakeFile(block);
    if (file == nullptr) {
        return false;
    }
    if (block == nullptr) {
        ApplyCredentials(file.get(), credentials);
    }
    if (!recursive) {
        if (uint32_t r = file->DeleteFile(path); r != 0) {
            StoreFirst(error, Mapped(r, api::kEngWrite));
            return false;
        }
        return true;
    }
    return DeleteTree(file.get(), block, path, credentials, error, 0);
}

bool VSR_DeleteFile(CModelRoot* manager, const _STUB_FILE_INFO* file, bool recursive,
                    uint32_t* error) {
    StubPlace place(manager, file, true);
    return place.ok() &&
           VSR_DeleteFile(place.block(), place.path(), place.credentials(), recursive, error);
}

uint32_t VSR_SetFileAttributes(CModelRoot* manager, const _STUB_FILE_INFO* file,
                               uint32_t attributes) {
    StubPlace place(manager, file, true);
    if (!place.ok()) {
        return 0;
    }
    FilePtr object = MakeFile(place.block());
    if (object != nullptr) {
        if (place.block() == nullptr) {
            ApplyCredentials(object.get(), place.credentials());
        }
        object->SetFileAttributes(place.path(), attributes);
    }
    return 0;
}

bool Change_ObjID_To_VOZD(CModelRoot* manager, ObjID_tag* id, char* path, bool several) {
    if (path == nullptr) {
        return false;
    }
    auto toVolume = [](std::string p) {
        for (char& c : p) {
            c = c == '\\' ? '/' : c;
        }
        if (p.size() >= 2 && CModelRoot::IsWin32Letter(uint8_t(p[0])) && p[1] == ':') {
            p.erase(0, 2);
            if (!p.empty()) {
                p[0] = '/';
            }
        }
        return p;
    };
    if (CModelRoot::IsWin32LocalPath(path)) {
        if (id != nullptr) {
            if (manager == nullptr) {
                return false;
            }
            CPartition* part = manager->GetPartByPath(path, 0);
            if (CPartition::Valid(part)) {
                part->GetID(id);
            } else if (!CPartition::Valid(manager->GetObjByID(id, 0, 0, nullptr))) {
                return false;
            }
        }
        if (!several) {
            const std::string v = toVolume(path);
            std::memcpy(path, v.c_str(), v.size() + 1);
            return true;
        }
        // A run of paths, each converted and packed after the one before;
        // the room freed at the end is zeroed.
        std::string packed;
        size_t read = 0;
        for (;;) {
            const char* one = path + read;
            const size_t n = std::strlen(one);
            read += n + 1;
            if (n < 2) {
                packed.append(one, n);
                packed += '\0';
                break;
            }
            packed += toVolume(one);
            packed += '\0';
        }
        std::memcpy(path, packed.data(), packed.size());
        std::memset(path + packed.size(), 0, read - packed.size());
        return true;
    }
    if (path[0] == '/' && path[1] != '/' && path[1] != '\\') {
        CModelRoot::ConvertSlashes(path, true);
        return true;
    }
    return false;
}

uint32_t Reg_PrepareBluescrn() {
    return 0;
}
