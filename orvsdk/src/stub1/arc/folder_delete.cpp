#include "stub1/arc/folder_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "simmac/machine_root.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr size_t kFolderPathMost = 2047;
// Each level of a host walk holds a descriptor.
constexpr size_t kDepthMost = 256;
// A library entry that is a reparse point (a junction or a link) is
// removed as it is, never walked into.
constexpr uint32_t kAttrReparse = 0x400;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

std::vector<std::string> Components(const char* path) {
    std::vector<std::string> out;
    std::string name;
    for (const char* p = path;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            if (!name.empty()) {
                out.push_back(name);
            }
            name.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            name.push_back(*p);
        }
    }
    return out;
}

// The names of a folder path below its volume's root: a drive letter in
// front names that root.
std::vector<std::string> FolderComponents(const char* path) {
    std::vector<std::string> parts = Components(path);
    if (!parts.empty() && parts.front().size() == 2 && parts.front()[1] == ':') {
        parts.erase(parts.begin());
    }
    return parts;
}

bool IsDots(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The first failure of a walk; the walk goes on past it.
struct FirstError {
    uint32_t code = 0;
    void Note(uint32_t c) {
        if (code == 0 && c != 0) {
            code = c;
            ORV_ERROR(c);
        }
    }
    void NoteErrno(int e) { Note(STUB_MapUnixError(uint32_t(e))); }
};

struct Entry {
    std::string name;
    bool folder;
    bool otherDevice;
};

}  // namespace

bool HasUnsafeFolderComponent(const char* path) {
    if (path == nullptr) {
        return true;
    }
    for (const char* p = path; *p != '\0'; ++p) {
        if (uint8_t(*p) < 0x20 || *p == 0x7F) {
            return true;
        }
    }
    for (const std::string& c : Components(path)) {
        if (c == "." || c == "..") {
            return true;
        }
    }
    return false;
}

bool IsVolumeRootFolder(const char* path) {
    if (path == nullptr) {
        return true;
    }
    size_t depth = 0;
    for (const std::string& c : FolderComponents(path)) {
        if (c == "..") {
            depth = depth > 0 ? depth - 1 : 0;
        } else if (c != ".") {
            ++depth;
        }
    }
    return depth == 0;
}

CFolderSearcher::~CFolderSearcher() {
    find_close();
    if (m_dirFd >= 0) {
        close(m_dirFd);
    }
}

bool CFolderSearcher::setPath(const char* path) {
    if (path == nullptr) {
        return false;
    }
    // Host texts are UTF-8 here: the path goes as it is.
    std::string folder = path;
    for (char& c : folder) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    if (folder.size() > kFolderPathMost) {
        m_error = api::kErrNameTooLong;
        return false;
    }
    m_folder = folder;
    m_entry = folder;
    m_separators = 0;
    for (char c : m_folder) {
        m_separators += c == '/' ? 1 : 0;
    }
    return true;
}

void CFolderSearcher::setHostDir(int fd) {
    if (m_dirFd >= 0 && m_dir == nullptr) {
        close(m_dirFd);
    }
    m_dirFd = fd;
}

bool CFolderSearcher::TakeVozd(const VOZD::FileInfo& info) {
    const size_t n = strnlen(reinterpret_cast<const char*>(info.name), sizeof info.name);
    m_name.assign(reinterpret_cast<const char*>(info.name), n);
    m_isFolder = (info.attributes & 0x10) != 0;
    m_isLink = (info.attributes & kAttrReparse) != 0;
    m_otherDevice = false;
    m_entry = m_folder + m_name;
    return !(m_isFolder && IsDots(m_name.c_str()));
}

bool CFolderSearcher::vozd_find_first() {
    m_error = 0;
    const std::string mask = m_folder + "*";
    VOZD::FileInfo info{};
    uint32_t r = VOZDFindFirst(m_block, mask.c_str(), &info, &m_search);
    while (r == 0) {
        if (TakeVozd(info)) {
            return true;
        }
        r = VOZDFindNext(mask.c_str(), m_search, &info);
    }
    // The library ends a search with "not found".
    m_error = r == api::kErrNotFound ? 0 : r;
    return false;
}

bool CFolderSearcher::NextHost() {
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(static_cast<DIR*>(m_dir));
        if (d == nullptr) {
            m_error = errno != 0 ? STUB_MapUnixError(uint32_t(errno)) : 0;
            return false;
        }
        if (IsDots(d->d_name)) {
            continue;
        }
        struct stat st {};
        // Never through a link: the entry itself is what is looked at.
        if (fstatat(m_dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile
            }
            m_error = STUB_MapUnixError(uint32_t(errno));
            return false;
        }
        m_name = d->d_name;
        m_entry = m_folder + m_name;
        m_isLink = S_ISLNK(st.st_mode);
        m_isFolder = S_ISDIR(st.st_mode);
        m_otherDevice = uint64_t(st.st_dev) != m_dirDevice;
        return true;
    }
}

bool CFolderSearcher::find_first() {
    if (m_block != nullptr) {
        find_close();
        return vozd_find_first();
    }
    m_error = 0;
    if (m_dir == nullptr) {
        if (m_dirFd < 0) {
            // Without the trailing "/", which would follow a link.
            const std::string folder =
                m_folder.size() > 1 ? m_folder.substr(0, m_folder.size() - 1) : m_folder;
            m_dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (m_dirFd < 0) {
                m_error = STUB_MapUnixError(uint32_t(errno));
                return false;
            }
        }
        struct stat st {};
        if (fstat(m_dirFd, &st) != 0) {
            m_error = STUB_MapUnixError(uint32_t(errno));
            return false;
        }
        m_dirDevice = uint64_t(st.st_dev);
        m_dir = fdopendir(m_dirFd);
        if (m_dir == nullptr) {
            m_error = STUB_MapUnixError(uint32_t(errno));
            return false;
        }
    } else {
        rewinddir(static_cast<DIR*>(m_dir));
    }
    return NextHost();
}

bool CFolderSearcher::find_next() {
    if (m_block != nullptr) {
        if (m_search == nullptr) {
            return false;
        }
        const std::string mask = m_folder + "*";
        VOZD::FileInfo info{};
        uint32_t r;
        while ((r = VOZDFindNext(mask.c_str(), m_search, &info)) == 0) {
            if (TakeVozd(info)) {
                return true;
            }
        }
        m_error = r == api::kErrNotFound ? 0 : r;
        return false;
    }
    return m_dir != nullptr && NextHost();
}

void CFolderSearcher::find_close() {
    if (!m_folder.empty()) {
        m_entry = m_folder.substr(0, m_folder.size() - 1);
    }
    if (m_search != nullptr) {
        VOZDFindClose(m_search);
        m_search = nullptr;
    }
    if (m_dir != nullptr) {
        closedir(static_cast<DIR*>(m_dir));  // closes the descriptor too
        m_dir = nullptr;
        m_dirFd = -1;
    }
}

namespace {

// The entries of one folder, read whole before anything in it is removed:
// a search is never left open over a folder that changes.
std::vector<Entry> ReadVozdFolder(api::IDeviceRWBlock* block, const std::string& path,
                                  FirstError* errors) {
    std::vector<Entry> out;
    CFolderSearcher s(block);
    if (!s.setPath(path.c_str())) {
        errors->Note(MapVozError(int32_t(s.LastError())));
        return out;
    }
    for (bool ok = s.find_first(); ok; ok = s.find_next()) {
        out.push_back({s.EntryName(), s.EntryIsFolder() && !s.EntryIsLink(), false});
    }
    errors->Note(MapVozError(int32_t(s.LastError())));
    s.find_close();
    return out;
}

std::vector<Entry> ReadHostFolder(int fd, FirstError* errors) {
    std::vector<Entry> out;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        errors->NoteErrno(errno);
        return out;
    }
    CFolderSearcher s;
    s.setPath("./");
    s.setHostDir(copy);
    for (bool ok = s.find_first(); ok; ok = s.find_next()) {
        out.push_back(
            {s.EntryName(), s.EntryIsFolder() && !s.EntryIsLink(), s.EntryCrossesMount()});
    }
    errors->Note(s.LastError());
    return out;
}

uint32_t DeleteVozdFolder(api::IDeviceRWBlock* block, const std::string& folder) {
    FirstError errors;
    struct Frame {
        std::string path;
        std::vector<Entry> entries;
        size_t next;
    };
    uint32_t attributes = 0;
    uint32_t second = 0;
    if (uint32_t r = VOZDGetFileAttributes(block, folder.c_str(), &attributes, &second)) {
        return MapVozError(int32_t(r));
    }
    if ((attributes & 0x10) == 0) {
        return api::kEngBadParam;  // a file is no folder to delete
    }
    std::vector<Frame> stack;
    stack.push_back({folder, ReadVozdFolder(block, folder, &errors), 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.entries.size()) {
            const Entry e = top.entries[top.next++];
            const std::string path = top.path + "/" + e.name;
            if (e.folder) {
                if (stack.size() >= kDepthMost) {
                    errors.Note(MapVozError(int32_t(api::kErrNameTooLong)));
                    continue;
                }
                std::vector<Entry> inner = ReadVozdFolder(block, path, &errors);
                stack.push_back({path, std::move(inner), 0});
                continue;
            }
            errors.Note(MapVozError(int32_t(VOZDDeleteFile(block, path.c_str()))));
            continue;
        }
        errors.Note(MapVozError(int32_t(VOZDDeleteDir(block, top.path.c_str()))));
        stack.pop_back();
    }
    return errors.code;
}

// Whether the folder is one of the engine's own folders, or holds one.
bool HoldsEngineFolder(const struct stat& folder) {
    std::vector<std::string> own = {CModelRoot::DataFolder()};
    if (const char* logs = CModelRoot::GetLayoutLogsDir(); logs != nullptr && logs[0] != '\0') {
        own.emplace_back(logs);
    }
    for (const std::string& path : own) {
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            continue;
        }
        std::string p = real;
        std::free(real);
        for (;;) {
            struct stat st {};
            if (stat(p.c_str(), &st) == 0 && st.st_dev == folder.st_dev &&
                st.st_ino == folder.st_ino) {
                return true;
            }
            if (p == "/" || p.empty()) {
                break;
            }
            const size_t cut = p.find_last_of('/');
            p = cut == 0 || cut == std::string::npos ? std::string("/") : p.substr(0, cut);
        }
    }
    return false;
}

uint32_t DeleteHostFolder(const char* mount, const char* folder) {
    const std::vector<std::string> parts = FolderComponents(folder);
    if (parts.empty()) {
        return api::kEngOperationDenied;
    }
    // The mount's own folder is the system's to name; below it no
    // component may be a link or lie on another file system.
    const std::string host = plat::simmac::HostPath(mount);
    int parent = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        return STUB_MapUnixError(uint32_t(errno));
    }
    struct stat rootStat {};
    if (fstat(parent, &rootStat) != 0) {
        const int e = errno;
        close(parent);
        return STUB_MapUnixError(uint32_t(e));
    }
    auto openBelow = [&](int at, const std::string& name, int* out) -> uint32_t {
        const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            struct stat st {};
            if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // A link where a folder should be is refused, never
                // followed; a file is no folder.
                if (S_ISLNK(st.st_mode)) {
                    return api::kEngOperationDenied;
                }
                if (!S_ISDIR(st.st_mode)) {
                    return api::kEngBadParam;
                }
            }
            return STUB_MapUnixError(uint32_t(e));
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_dev != rootStat.st_dev) {
            close(fd);
            return api::kEngOperationDenied;
        }
        *out = fd;
        return 0;
    };
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = -1;
        const uint32_t r = openBelow(parent, parts[i], &next);
        close(parent);
        if (r != 0) {
            return r;
        }
        parent = next;
    }
    int target = -1;
    if (uint32_t r = openBelow(parent, parts.back(), &target)) {
        close(parent);
        return r;
    }
    struct stat targetStat {};
    if (fstat(target, &targetStat) != 0 || HoldsEngineFolder(targetStat)) {
        close(target);
        close(parent);
        return api::kEngOperationDenied;
    }

    FirstError errors;
    struct Frame {
        int fd;
        std::string name;
        std::vector<Entry> entries;
        size_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({target, parts.back(), ReadHostFolder(target, &errors), 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.entries.size()) {
            const Entry e = top.entries[top.next++];
            if (e.otherDevice) {
                // Another file system is mounted here: it stays, and so
                // does every folder above it.
                errors.Note(api::kEngOperationDenied);
                continue;
            }
            if (e.folder) {
                if (stack.size() >= kDepthMost) {
                    errors.Note(MapVozError(int32_t(api::kErrNameTooLong)));
                    continue;
                }
                int fd = -1;
                if (uint32_t r = openBelow(top.fd, e.name, &fd)) {
                    errors.Note(r);
                    continue;
                }
                std::vector<Entry> inner = ReadHostFolder(fd, &errors);
                stack.push_back({fd, e.name, std::move(inner), 0});
                continue;
            }
            if (unlinkat(top.fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
                errors.NoteErrno(errno);
            }
            continue;
        }
        const std::string name = top.name;
        close(top.fd);
        stack.pop_back();
        const int at = stack.empty() ? parent : stack.back().fd;
        if (unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) {
            errors.NoteErrno(errno);
        }
    }
    close(parent);
    return errors.code;
}

}  // namespace

uint32_t CPartition::Vbf_ArcDeleteFolder(const _DELETE_FOLDER* request) {
    if (request == nullptr) {
        return ORV_ERROR(api::kEngBadParam), api::kEngBadParam;
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    const char* path = request->folder.path;
    if (strnlen(path, kStubPathSize) == kStubPathSize || HasUnsafeFolderComponent(path)) {
        return ORV_ERROR(api::kEngBadParam), api::kEngBadParam;
    }
    if (IsVolumeRootFolder(path)) {
        return ORV_ERROR(api::kEngOperationDenied), api::kEngOperationDenied;
    }
    if (IsMounted(0)) {
        return DeleteHostFolder(GetMountPath(), path);
    }
    EnableLock();
    api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 1);
    if (block == nullptr) {
        uint32_t error = GetLastError();
        DisableLock();
        return error != 0 ? error : api::kEngNotSupported;
    }
    // The library's paths start at the volume's root.
    std::string folder;
    for (const std::string& c : FolderComponents(path)) {
        folder += "/" + c;
    }
    const uint32_t r = DeleteVozdFolder(block, folder);
    ReleaseVolumeRWBlock();
    DisableLock();
    return r;
}
