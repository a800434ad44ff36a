#include "app/shell/helper_log_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "simmac/machine_root.h"

namespace app {

namespace {

std::string Failure(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Empties the folder (what is in it the helper made; no link is followed)
// so that it can go. Deeper than any archive needs is left.
void EmptyFolder(int fd, int depth = 0) {
    const int listing = ::dup(fd);
    if (listing < 0) {
        return;
    }
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            if (depth < 8) {
                const int sub =
                    ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    EmptyFolder(sub, depth + 1);
                    ::close(sub);
                }
            }
            ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, e->d_name, 0);
        }
    }
    ::closedir(d);
}

}  // namespace

std::optional<std::string> saveHelperLogArchive(const std::string& destination,
                                                const LogArchiveWriter& write) {
    if (!write) {
        return std::string("no connection to the helper");
    }
    const size_t slash = destination.rfind('/');
    if (destination.empty() || destination[0] != '/' || slash == std::string::npos) {
        return "not an absolute path: " + destination;
    }
    const std::string name = destination.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return "no file name in " + destination;
    }
    std::string macFolder = destination.substr(0, slash);
    while (!macFolder.empty() && macFolder.back() == '/') {
        macFolder.pop_back();
    }
    const std::string hostFolder = plat::simmac::HostPath(macFolder.empty() ? "/" : macFolder);

    const Fd folder(::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return Failure("cannot open " + macFolder, errno);
    }
    // A folder of our own for this one archive: nobody else may enter it,
    // so what the helper leaves there is what we move.
    std::string made = hostFolder + "/.larkspan-logs.XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
        return Failure("cannot make a private folder in " + macFolder, errno);
    }
    const std::string privateName = made.substr(made.rfind('/') + 1);
    const Fd own(::openat(folder.get(), privateName.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto removeOwn = [&] {
        if (own.get() >= 0) {
            EmptyFolder(own.get());
        }
        ::unlinkat(folder.get(), privateName.c_str(), AT_REMOVEDIR);
    };
    struct stat st {};
    if (own.get() < 0 || ::fstat(own.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 0777) != 0700) {
        const int saved = errno != 0 ? errno : EPERM;
        removeOwn();
        return Failure("the private folder is not ours", saved);
    }

    const std::string sent = macFolder + "/" + privateName + "/" + name;
    const int32_t code = write(sent);
    if (code != 0) {
        removeOwn();
        char text[96];
        std::snprintf(text, sizeof text, "the helper could not save its logs (0x%x)",
                      uint32_t(code));
        return std::string(text);
    }
    if (::fstatat(own.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int saved = errno;
        removeOwn();
        return Failure("the helper left no archive", saved);
    }
    if (!S_ISREG(st.st_mode)) {
        removeOwn();
        return std::string("the helper left something other than a file");
    }
    // The helper hands the file to the user who asked; one the user could
    // not read is no archive for them.
    if (st.st_uid != ::geteuid()) {
        removeOwn();
        return std::string("the helper left an archive that is not the user's");
    }
    const dev_t device = st.st_dev;
    const ino_t inode = st.st_ino;
    // One step: the destination is either as it was or the new archive. A
    // link there is itself replaced.
    if (::renameat(own.get(), name.c_str(), folder.get(), name.c_str()) != 0) {
        const int saved = errno;
        removeOwn();
        return Failure("cannot move the archive to " + destination, saved);
    }
    removeOwn();
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) {
        return "the archive is not in place at " + destination;
    }
    return std::nullopt;
}

}  // namespace app
