#include "mcom/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "libc/confstr.h"
#include "libc/copyfile.h"
#include "libc/getpath.h"
#include "libc/removefile.h"
#include "simmac/owned_temp_dir.h"
#include "simmac/privacy.h"
#include "syslog/os_log.h"

namespace mcom {

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr uint64_t kNewCopy =
    (uint64_t(0644) << 32) | OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive;

std::error_code Generic(int e) {
    return {e, std::generic_category()};
}

std::error_code System(int e) {
    return {e, std::system_category()};
}

std::error_code GenericIfFailed(int result) {
    return result == 0 ? std::error_code() : Generic(errno);
}

bool Logs(plat::os_log_type_t type) {
    return plat::os_log_type_enabled(OS_LOG_DEFAULT, type);
}

}  // namespace

Directory::Directory(Directory&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_stream(std::exchange(other.m_stream, nullptr)),
      m_removeOnClose(other.m_removeOnClose) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        m_stream = std::exchange(other.m_stream, nullptr);
        m_removeOnClose = other.m_removeOnClose;
    }
    return *this;
}

Directory::~Directory() {
    Close();
}

Result<FilePath> Directory::Path() const {
    char path[plat::libc::MAXPATHLEN];
    if (plat::libc::fcntl(m_fd, plat::libc::F_GETPATH, path) != 0) {
        return Generic(errno);
    }
    return FilePath(path);
}

std::error_code Directory::Close() noexcept {
    if (m_removeOnClose && m_fd >= 0) {
        if (auto path = Path()) {
            RemoveTree(*path);
        }
    }
    int result = 0;
    if (m_stream) {
        // The stream owns the descriptor.
        result = ::closedir(std::exchange(m_stream, nullptr));
        m_fd = -1;
    } else if (m_fd >= 0) {
        result = ::close(std::exchange(m_fd, -1));
    }
    return result == 0 ? std::error_code() : System(errno);
}

Result<std::vector<FilePath>> Directory::List() {
    if (!m_stream) {
        m_stream = ::fdopendir(m_fd);
        if (!m_stream) {
            return Generic(errno);
        }
    } else {
        ::rewinddir(m_stream);
    }
    std::vector<FilePath> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(m_stream);
        if (!entry) {
            if (errno != 0) {
                return Generic(errno);
            }
            return names;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(std::string(entry->d_name));
        }
    }
}

Result<File> Directory::OpenFileAt(const FilePath& path, uint64_t options) const {
    return OpenAt(m_fd, path, options);
}

Result<Directory> Directory::OpenDirectoryAt(const FilePath& path) const {
    const int fd = ::openat(m_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Generic(errno);
    }
    return Directory(fd);
}

bool Directory::ExistsAt(const FilePath& path) const {
    return ::faccessat(m_fd, path.c_str(), F_OK, 0) == 0;
}

std::error_code Directory::RenameAt(const FilePath& from, const FilePath& to) const {
    return GenericIfFailed(::renameat(m_fd, from.c_str(), m_fd, to.c_str()));
}

std::error_code Directory::UnlinkAt(const FilePath& path) const {
    return GenericIfFailed(::unlinkat(m_fd, path.c_str(), 0));
}

std::error_code Directory::RemoveDirectoryAt(const FilePath& path) const {
    return GenericIfFailed(::unlinkat(m_fd, path.c_str(), AT_REMOVEDIR));
}

std::error_code Directory::MakeDirectoryAt(const FilePath& path) const {
    return GenericIfFailed(::mkdirat(m_fd, path.c_str(), 0755));
}

std::error_code Directory::CopyFileTo(const FilePath& source, const FilePath& name) const {
    Result<File> from = Open(source, OpenFlags::Read);
    if (!from) {
        return from.error();
    }
    Result<File> to = OpenAt(m_fd, name, kNewCopy);
    if (!to) {
        return to.error();
    }
    if (plat::libc::fcopyfile(from->fd(), to->fd(), nullptr, plat::libc::COPYFILE_ALL) != 0) {
        const int e = errno;
        // Take back the entry made above, if it is still the one we hold.
        struct stat held, named;
        if (::fstat(to->fd(), &held) == 0 &&
            ::fstatat(m_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            ::unlinkat(m_fd, name.c_str(), 0);
        }
        return System(e);
    }
    return {};
}

std::error_code Directory::CopyFileInto(const FilePath& source) const {
    return CopyFileTo(source, source.LastComponent());
}

std::error_code MakeDirectory(const FilePath& path) {
    return GenericIfFailed(::mkdir(path.c_str(), 0755));
}

std::error_code MakePath(const FilePath& path) {
    const int e = plat::libc::mkpath_np(path.c_str(), 0755);
    return e == 0 ? std::error_code() : Generic(e);
}

Result<Directory> OpenDirectory(const FilePath& path) {
    if (plat::simmac::PrivacyDenies(path.string())) {
        return Generic(EPERM);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Generic(errno);
    }
    return Directory(fd);
}

Result<FilePath> TemporaryDirectoryPath() {
    char path[kPathBuffer];
    if (plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, path, sizeof path) != 0) {
        const size_t used = std::strlen(path);
        std::strncat(path, "/.XXXXXX", sizeof path - used - 1);
    } else {
        std::snprintf(path, sizeof path, "%s/.XXXXXX", plat::TempBase().c_str());
    }
    if (!::mkdtemp(path)) {
        return Generic(errno);
    }
    return FilePath(path);
}

Result<Directory> TemporaryDirectory() {
    Result<FilePath> path = TemporaryDirectoryPath();
    if (!path) {
        return path.error();
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        RemoveEmptyDirectory(*path);
        return Generic(e);
    }
    return Directory(fd, true);
}

std::error_code RemoveEmptyDirectory(const FilePath& path) {
    if (::rmdir(path.c_str()) != 0) {
        const int e = errno;
        if (Logs(plat::OS_LOG_TYPE_ERROR)) {
            os_log_error(OS_LOG_DEFAULT, "failed to remove directory %s: %{darwin.errno}d",
                         path.c_str(), e);
        }
        return System(e);
    }
    if (Logs(plat::OS_LOG_TYPE_DEBUG)) {
        os_log_debug(OS_LOG_DEFAULT, "did remove directory %s", path.c_str());
    }
    return {};
}

std::error_code RemoveTree(const FilePath& path) {
    if (plat::libc::removefile(path.c_str(), nullptr, plat::libc::REMOVEFILE_RECURSIVE) != 0) {
        const int e = errno;
        if (Logs(plat::OS_LOG_TYPE_ERROR)) {
            os_log_error(OS_LOG_DEFAULT, "removefile recursive failed for %s: %{darwin.errno}d",
                         path.c_str(), e);
        }
        return System(e);
    }
    if (Logs(plat::OS_LOG_TYPE_DEBUG)) {
        os_log_debug(OS_LOG_DEFAULT, "did recursively remove %s", path.c_str());
    }
    return {};
}

}  // namespace mcom
