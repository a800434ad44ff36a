#include "libc/copyfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plat::libc {

namespace {

constexpr copyfile_flags_t kKnownFlags = COPYFILE_ALL | COPYFILE_RECURSIVE | COPYFILE_EXCL |
                                         COPYFILE_NOFOLLOW | COPYFILE_UNLINK | COPYFILE_CLONE |
                                         COPYFILE_CLONE_FORCE;
constexpr size_t kChunk = 1 << 20;

int Fail(int e) {
    errno = e;
    return -1;
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// pread/pwrite from the given offsets to the end of `from`; 0 or errno.
int CopyByReads(int from, off_t* in, int to, off_t* out) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        const ssize_t n = ::pread(from, buffer.get(), kChunk, *in);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        *in += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.get() + done, size_t(n - done), *out);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += w;
            *out += w;
        }
    }
}

// read/write from where each descriptor stands (pipes, devices).
int CopyStream(int from, int to) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        const ssize_t n = ::read(from, buffer.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.get() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += w;
        }
    }
}

int CopyData(int from, int to, copyfile_flags_t flags) {
    if (flags & (COPYFILE_CLONE | COPYFILE_CLONE_FORCE)) {
        if (::ioctl(to, FICLONE, from) == 0) {
            return 0;
        }
        if (flags & COPYFILE_CLONE_FORCE) {
            return errno;
        }
    }
    struct stat sf, st;
    if (::fstat(from, &sf) != 0 || ::fstat(to, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(sf.st_mode) || !S_ISREG(st.st_mode)) {
        return CopyStream(from, to);
    }
    off_t in = 0, out = 0;
    int e = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size_t(1) << 30, 0);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            break;
        }
        e = errno;
        if (e == EINTR) {
            continue;
        }
        if (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ETXTBSY) {
            e = CopyByReads(from, &in, to, &out);
        }
        break;
    }
    if (e != 0) {
        return e;
    }
    // The file's whole data, nothing left of what it held before.
    if (st.st_size > out && ::ftruncate(to, out) != 0) {
        return errno;
    }
    return 0;
}

// The host's list of names of `fd`, grown until it fits.
int ListNames(int fd, std::vector<char>* names) {
    for (;;) {
        const ssize_t need = ::flistxattr(fd, nullptr, 0);
        if (need < 0) {
            return errno;
        }
        names->resize(size_t(need));
        const ssize_t got = ::flistxattr(fd, names->data(), names->size());
        if (got >= 0) {
            names->resize(size_t(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
}

int ReadValue(int fd, const char* name, std::vector<char>* value) {
    for (;;) {
        const ssize_t need = ::fgetxattr(fd, name, nullptr, 0);
        if (need < 0) {
            return errno;
        }
        value->resize(size_t(need));
        const ssize_t got = ::fgetxattr(fd, name, value->data(), value->size());
        if (got >= 0) {
            value->resize(size_t(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
}

// Attributes of every namespace the flags take. A "user." one that cannot
// be copied fails the copy; the others (the kernel's and the security
// modules' namespaces) are copied where the process may.
int CopyAttributes(int from, int to, bool xattrs, bool acls) {
    std::vector<char> names;
    if (const int e = ListNames(from, &names); e != 0) {
        return e == ENOTSUP ? 0 : e;
    }
    std::vector<char> value;
    for (size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += strnlen(name, names.size() - at) + 1;
        const bool user = StartsWith(name, "user.");
        const bool acl = StartsWith(name, "system.posix_acl_");
        const bool other = StartsWith(name, "trusted.") || StartsWith(name, "security.");
        if (!((xattrs && (user || other)) || (acls && acl))) {
            continue;
        }
        int e = ReadValue(from, name, &value);
        if (e == 0 && ::fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
            e = errno;
        }
        if (e != 0 && e != ENODATA && user) {
            return e;
        }
    }
    return 0;
}

int CopyStatus(int from, int to) {
    struct stat sf;
    if (::fstat(from, &sf) != 0) {
        return errno;
    }
    mode_t mode = sf.st_mode & 07777;
    struct stat st;
    if (::fstat(to, &st) != 0) {
        return errno;
    }
    if ((st.st_uid != sf.st_uid || st.st_gid != sf.st_gid) &&
        ::fchown(to, sf.st_uid, sf.st_gid) != 0) {
        // Not the owner's: no set-id bits for someone else's program.
        mode &= ~mode_t(S_ISUID | S_ISGID);
    }
    if (::fchmod(to, mode) != 0) {
        return errno;
    }
    const struct timespec times[2] = {sf.st_atim, sf.st_mtim};
    if (::futimens(to, times) != 0) {
        return errno;
    }
    return 0;
}

int CopyOpen(int from, int to, copyfile_flags_t flags) {
    if (flags & COPYFILE_DATA) {
        if (const int e = CopyData(from, to, flags); e != 0) {
            return e;
        }
    }
    if (flags & (COPYFILE_XATTR | COPYFILE_ACL)) {
        const int e = CopyAttributes(from, to, flags & COPYFILE_XATTR, flags & COPYFILE_ACL);
        if (e != 0) {
            return e;
        }
    }
    // Last: writing data or attributes would move the times again.
    if (flags & COPYFILE_STAT) {
        return CopyStatus(from, to);
    }
    return 0;
}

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
    void Reset(int fd) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    // 0 or the errno of close.
    int Close() {
        const int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// One copy by path: what it made, to be taken back when it fails.
class TreeCopy {
public:
    explicit TreeCopy(copyfile_flags_t flags) : m_flags(flags) {}

    int Copy(const std::string& from, const std::string& to) {
        struct stat sf;
        const int got = (m_flags & COPYFILE_NOFOLLOW_SRC) ? ::lstat(from.c_str(), &sf)
                                                          : ::stat(from.c_str(), &sf);
        if (got != 0) {
            return errno;
        }
        if (S_ISLNK(sf.st_mode)) {
            return CopyLink(from, to, sf);
        }
        if (S_ISDIR(sf.st_mode)) {
            return CopyFolder(from, to);
        }
        if (S_ISREG(sf.st_mode)) {
            return CopyRegular(from, to, sf);
        }
        return ENOTSUP;
    }

    // Removes what the copy made, the deepest first.
    void Undo() {
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
            if (it->second) {
                ::rmdir(it->first.c_str());
            } else {
                ::unlink(it->first.c_str());
            }
        }
        m_made.clear();
    }

private:
    int OpenFlagsOfDestination() const {
        return O_WRONLY | O_CLOEXEC | ((m_flags & COPYFILE_NOFOLLOW_DST) ? O_NOFOLLOW : 0);
    }

    int CopyLink(const std::string& from, const std::string& to, const struct stat& sf) {
        std::string target(size_t(sf.st_size) + 1, '\0');
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) {
            return errno;
        }
        if (size_t(n) >= target.size()) {
            return EAGAIN;  // grew meanwhile
        }
        target.resize(size_t(n));
        if (m_flags & COPYFILE_UNLINK) {
            ::unlink(to.c_str());
        }
        if (::symlink(target.c_str(), to.c_str()) != 0) {
            return errno;
        }
        m_made.emplace_back(to, false);
        // Linux keeps no "user." attributes on links; owner and times it does.
        if (m_flags & COPYFILE_STAT) {
            ::lchown(to.c_str(), sf.st_uid, sf.st_gid);
            const struct timespec times[2] = {sf.st_atim, sf.st_mtim};
            if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
                return errno;
            }
        }
        return 0;
    }

    int CopyFolder(const std::string& from, const std::string& to) {
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode) || (m_flags & COPYFILE_EXCL)) {
                return EEXIST;
            }
        } else if (errno != ENOENT) {
            return errno;
        } else {
            if (::mkdir(to.c_str(), 0700) != 0) {
                return errno;
            }
            m_made.emplace_back(to, true);
        }
        const int nofollow = (m_flags & COPYFILE_NOFOLLOW_SRC) ? O_NOFOLLOW : 0;
        Fd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
        if (source.get() < 0) {
            return errno;
        }
        if (m_flags & COPYFILE_RECURSIVE) {
            if (const int e = CopyEntries(source.get(), from, to); e != 0) {
                return e;
            }
        }
        Fd destination(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (destination.get() < 0) {
            return errno;
        }
        // After the entries, so that the folder's times are the source's.
        return CopyOpen(source.get(), destination.get(), m_flags & ~COPYFILE_DATA);
    }

    int CopyEntries(int source, const std::string& from, const std::string& to) {
        const int walk = ::dup(source);
        if (walk < 0) {
            return errno;
        }
        DIR* stream = ::fdopendir(walk);
        if (!stream) {
            const int e = errno;
            ::close(walk);
            return e;
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (!entry) {
                const int e = errno;
                ::closedir(stream);
                if (e != 0) {
                    return e;
                }
                break;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        for (const std::string& name : names) {
            if (const int e = Copy(from + "/" + name, to + "/" + name); e != 0) {
                return e;
            }
        }
        return 0;
    }

    int CopyRegular(const std::string& from, const std::string& to, const struct stat& sf) {
        const int nofollow = (m_flags & COPYFILE_NOFOLLOW_SRC) ? O_NOFOLLOW : 0;
        Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | nofollow));
        if (source.get() < 0) {
            return errno;
        }
        if (m_flags & COPYFILE_UNLINK) {
            ::unlink(to.c_str());
        }
        const mode_t mode = sf.st_mode & 0777;
        Fd destination(::open(to.c_str(), OpenFlagsOfDestination() | O_CREAT | O_EXCL, mode));
        if (destination.get() >= 0) {
            m_made.emplace_back(to, false);
        } else if (errno == EEXIST && !(m_flags & COPYFILE_EXCL)) {
            destination.Reset(::open(to.c_str(), OpenFlagsOfDestination() | O_TRUNC));
        }
        if (destination.get() < 0) {
            return errno;
        }
        const int e = CopyOpen(source.get(), destination.get(),
                               m_flags & (COPYFILE_ALL | COPYFILE_CLONE | COPYFILE_CLONE_FORCE));
        const int closed = destination.Close();
        return e != 0 ? e : closed;
    }

    copyfile_flags_t m_flags;
    std::vector<std::pair<std::string, bool>> m_made;  // path, is a folder
};

}  // namespace

int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags) {
    if (!from || !to) {
        return Fail(EFAULT);
    }
    if (state || (flags & ~kKnownFlags) != 0) {
        return Fail(EINVAL);
    }
    TreeCopy copy(flags);
    if (const int e = copy.Copy(from, to); e != 0) {
        copy.Undo();
        return Fail(e);
    }
    return 0;
}

int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags) {
    if (state || (flags & ~kKnownFlags) != 0) {
        return Fail(EINVAL);
    }
    const int e = CopyOpen(from, to, flags);
    return e == 0 ? 0 : Fail(e);
}

}  // namespace plat::libc
