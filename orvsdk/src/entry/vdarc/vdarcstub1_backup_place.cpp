#include "entry/vdarc/vdarcstub1_backup_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_chain.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

namespace vdbackup {

namespace {

// The work folder's mark: nothing else carries this name.
constexpr const char kMarker[] = ".orv-backup-work";

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Everything below `fd`'s folder but an entry named `keep`, links
// removed as links.
bool EmptyFolder(int fd, const char* keep = nullptr) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    for (dirent* e = ::readdir(dir); e != nullptr; e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            (keep != nullptr && std::strcmp(e->d_name, keep) == 0)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !EmptyFolder(sub) ||
                ::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) {
                ok = false;
            }
        } else if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) {
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

bool RemoveTree(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    // The mark goes last: a cut meanwhile leaves a folder still known as
    // ours, or an empty one.
    const bool emptied = EmptyFolder(fd, kMarker);
    if (!emptied) {
        return false;
    }
    const std::string mark = folder + "/" + kMarker;
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    return ::rmdir(folder.c_str()) == 0;
}

// Exchanges two folder entries in one step where the file system can;
// false when it cannot (then nothing changed).
bool Exchange(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    errno = EINVAL;
    return false;
#endif
}

// The old archive, moved aside, goes through the chain's removal, which
// knows the archive's registrations too.
uint32_t RemoveOld(CStubMan* manager, const std::string& aside, const std::string& indexName,
                   CLogFile* log) {
    const std::string index = aside + "/" + indexName;
    uint32_t r = 0;
    if (Exists(index)) {
        _STUB_FILE_INFO file{};
        if (index.size() >= sizeof file.path) {
            return ORV_ERROR(api::kEngArcNameInvalid);
        }
        std::memcpy(file.path, index.c_str(), index.size());
        // The chain's removal drops the archive's registrations and items;
        // what it leaves of the folder goes after it.
        if (manager != nullptr) {
            r = VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArcIfExists(manager, &file);
        }
    }
    // Only a folder that holds the archive's index file or our mark goes.
    if (Exists(aside) && !RemoveOwnedTree(ParentOf(aside), aside, indexName) && r == 0) {
        r = ORV_ERROR(api::kEngOperationDenied);
    }
    if (!Exists(aside)) {
        r = 0;
    }
    if (r != 0) {
        VD_LOG_FAILED(log, r, "Remove replaced archive '%s'",
                      VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(aside.c_str()).c_str());
    } else {
        VD_ArcSuppOp::VD_ArcSuppOp_LogOk(
            log, "Remove replaced archive '%s'",
            VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(aside.c_str()).c_str());
    }
    return r;
}

}  // namespace

bool RemoveOwnedTree(const std::string& parent, const std::string& folder,
                     const std::string& indexName) {
    if (parent.empty() || folder.size() <= parent.size() + 1 ||
        folder.compare(0, parent.size(), parent) != 0 || folder[parent.size()] != '/' ||
        folder.find('/', parent.size() + 1) != std::string::npos) {
        return false;  // only a direct child of the chosen folder
    }
    const std::string name = NameOf(folder);
    if (name.empty() || name == "." || name == ".." || !IsDir(folder)) {
        return !Exists(folder);
    }
    if (!Exists(folder + "/" + kMarker) &&
        (indexName.empty() || !Exists(folder + "/" + indexName))) {
        return false;  // not made by a backup
    }
    return RemoveTree(folder);
}

std::string ArchivePlace::WorkName(const std::string& folder) {
    return ParentOf(folder) + "/." + NameOf(folder) + ".new";
}

std::string ArchivePlace::AsideName(const std::string& folder) {
    return ParentOf(folder) + "/." + NameOf(folder) + ".old";
}

ArchivePlace::ArchivePlace(std::string folder)
    : m_folder(std::move(folder)), m_work(WorkName(m_folder)) {}

ArchivePlace::~ArchivePlace() {
    if (!m_committed) {
        Discard();
    }
}

void ArchivePlace::Discard() {
    if (m_made) {
        RemoveOwnedTree(ParentOf(m_folder), m_work, "");
        m_made = false;
    }
}

uint32_t ArchivePlace::Prepare(CStubMan* manager, CLogFile* log) {
    const std::string parent = ParentOf(m_folder);
    const std::string indexName = NameOf(m_folder) + ".vfi";
    const std::string aside = AsideName(m_folder);
    // A cut between the two renames of a file system without exchange:
    // the old archive goes back to its place.
    // An empty hidden folder is what a cut leaves between making a folder
    // and marking it, or after emptying it: it goes (rmdir takes only an
    // empty one).
    ::rmdir(m_work.c_str());
    ::rmdir(aside.c_str());
    if (!Exists(m_folder) && Exists(aside + "/" + indexName)) {
        if (::rename(aside.c_str(), m_folder.c_str()) != 0) {
            return ORV_ERROR(api::kEngFileIo);
        }
        SyncFolder(parent);
    }
    // A work folder of an earlier cut, or an old archive exchanged out and
    // not yet removed.
    if (Exists(m_work)) {
        if (Exists(m_work + "/" + kMarker)) {
            if (!RemoveOwnedTree(parent, m_work, "")) {
                return ORV_ERROR(api::kEngFileIo);
            }
        } else if (uint32_t r = RemoveOld(manager, m_work, indexName, log); r != 0) {
            return r;
        }
    }
    if (Exists(aside) && Exists(m_folder)) {
        if (uint32_t r = RemoveOld(manager, aside, indexName, log); r != 0) {
            return r;
        }
    }
    m_replaces = Exists(m_folder);
    if (::mkdir(m_work.c_str(), 0755) != 0) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    m_made = true;
    const int fd = ::open((m_work + "/" + kMarker).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    SyncFolder(parent);
    return synced ? 0 : ORV_ERROR(api::kEngFileIo);
}

uint32_t ArchivePlace::Commit(CStubMan* manager, const std::string& indexName, CLogFile* log,
                              const std::function<void()>& swapped) {
    if (!m_made) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const std::string parent = ParentOf(m_folder);
    SyncFolder(m_work);
    // The mark goes first: from here the folder is an archive, kept by its
    // index file.
    if (::unlink((m_work + "/" + kMarker).c_str()) != 0) {
        return ORV_ERROR(api::kEngFileIo);
    }
    SyncFolder(m_work);
    if (!Exists(m_folder)) {
        if (::rename(m_work.c_str(), m_folder.c_str()) != 0) {
            return ORV_ERROR(api::kEngFileIo);
        }
        SyncFolder(parent);
        m_committed = true;
        return 0;
    }
    std::string old;
    if (Exchange(m_work, m_folder)) {
        old = m_work;
    } else {
        // Two renames: a cut between them is put back by the next Prepare.
        const std::string aside = AsideName(m_folder);
        if (::rename(m_folder.c_str(), aside.c_str()) != 0) {
            return ORV_ERROR(api::kEngFileIo);
        }
        if (::rename(m_work.c_str(), m_folder.c_str()) != 0) {
            const uint32_t r = ORV_ERROR(api::kEngFileIo);
            ::rename(aside.c_str(), m_folder.c_str());
            return r;
        }
        old = aside;
    }
    SyncFolder(parent);
    m_committed = true;
    m_made = false;
    if (swapped) {
        swapped();
    }
    // The old archive, out of its place, is marked for removal: a cut from
    // here on leaves a folder the next backup removes.
    const int mark =
        ::open((old + "/" + kMarker).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (mark >= 0) {
        ::close(mark);
    }
    // The new archive stands; a failure to remove the old one is logged and
    // the next backup at this place tries again.
    RemoveOld(manager, old, indexName, log);
    return 0;
}

}  // namespace vdbackup
