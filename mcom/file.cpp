/*
 * Wraps descriptor, stat, copy and extended-attribute calls so that a failure comes back as an
 * error_code and an open descriptor has one owner. Open, OpenAt and Pipe hand out File objects;
 * Read, ReadAll, WriteAll and Stat borrow one, and IOStream takes its descriptor over. Plain file
 * calls report errno in the generic category, copying and attributes in the system category, so a
 * caller that compares codes must know which family answered.
 */
#include "mcom/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libc/copyfile.h"
#include "libc/xattr.h"
#include "simmac/machine_root.h"
#include "simmac/privacy.h"

namespace mcom {

namespace {

constexpr size_t kReadAllChunk = 1 << 20;

std::error_code Generic(int e) {
    return {e, std::generic_category()};
}

std::error_code System(int e) {
    return {e, std::system_category()};
}

// open(2) flags of the option word's low half.
int HostFlags(uint64_t options) {
    // Write | Create | Exclusive is 0x0E and gives O_WRONLY | O_CREAT | O_EXCL, with close-on-exec
    // added at the end. Exclusive without Create is dropped, because open(2) leaves O_EXCL without
    // O_CREAT undefined.
    const bool read = options & OpenFlags::Read;
    const bool write = options & OpenFlags::Write;
    int flags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (options & OpenFlags::Create) {
        flags |= O_CREAT;
        if (options & OpenFlags::Exclusive) {
            flags |= O_EXCL;
        }
    }
    if (options & OpenFlags::Truncate) {
        flags |= O_TRUNC;
    }
    if (options & OpenFlags::Append) {
        flags |= O_APPEND;
    }
    return flags | O_CLOEXEC;
}

// The mask keeps the nine permission bits and the setuid, setgid and sticky bits: an option word
// made with 0644ull << 32 gives 0644, which the process umask then narrows.
mode_t Permission(uint64_t options) {
    return mode_t((options >> 32) & 07777);
}

FileInfo InfoOf(const struct stat& st) {
    FileInfo info;
    info.size = int64_t(st.st_size);
    switch (st.st_mode & S_IFMT) {
        case S_IFDIR:
            info.kind = FileKind::Directory;
            break;
        case S_IFREG:
            info.kind = FileKind::Regular;
            break;
        default:
            info.kind = FileKind::Other;
            break;
    }
    return info;
}

// Asks `call(buffer, size)` for the size, then the bytes, again when they
// grew between the two.
template <class Call>
Result<Bytes> ReadSized(Call call) {
    // Each turn needs a fresh size: if 10 bytes were announced and the value has grown to 12, the
    // second call fails with ERANGE and the loop asks again. A value that shrank to 7 is cut to
    // the 7 bytes received.
    for (;;) {
        const ssize_t need = call(nullptr, 0);
        if (need < 0) {
            return System(errno);
        }
        Bytes bytes(static_cast<size_t>(need));
        const ssize_t got = call(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(size_t(got));
            return bytes;
        }
        if (errno != ERANGE) {
            return System(errno);
        }
    }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

File::~File() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::error_code File::Close() noexcept {
    if (m_fd < 0) {
        return {};
    }
    // The member is emptied first, so neither a second Close nor the destructor can close a number
    // that may by then belong to another open file.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        return Generic(errno);
    }
    return {};
}

Result<File> Open(const FilePath& path, uint64_t options) {
    if (plat::simmac::PrivacyDenies(path.string())) {
        return Generic(EPERM);
    }
    const int fd = ::open(path.c_str(), HostFlags(options), Permission(options));
    if (fd < 0) {
        return Generic(errno);
    }
    return File(fd);
}

Result<File> OpenAt(int directory, const FilePath& path, uint64_t options) {
    // openat ignores the directory for an absolute path, so such a path is put to the same privacy
    // check as in Open.
    if (!path.string().empty() && path.string().front() == '/' &&
        plat::simmac::PrivacyDenies(path.string())) {
        return Generic(EPERM);
    }
    const int fd = ::openat(directory, path.c_str(), HostFlags(options), Permission(options));
    if (fd < 0) {
        return Generic(errno);
    }
    return File(fd);
}

Result<size_t> Read(const File& file, void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, size);
        if (n >= 0) {
            return size_t(n);
        }
        if (errno != EINTR) {
            return Generic(errno);
        }
    }
}

Result<Bytes> ReadAll(const File& file) {
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadAllChunk]);
    Bytes bytes;
    for (;;) {
        const ssize_t n = ::read(file.fd(), chunk.get(), kReadAllChunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Generic(errno);
        }
        if (n == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk.get(), chunk.get() + n);
    }
}

std::error_code WriteAll(const File& file, const void* bytes, size_t length) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    size_t offset = 0;
    // With 10 bytes to write and 4 taken by the first call, the next one starts at byte 4 with 6
    // left. A length of 0 makes no call at all.
    while (offset < length) {
        const ssize_t n = ::write(file.fd(), at + offset, length - offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Generic(errno);
        }
        // A write that takes nothing could otherwise repeat for ever.
        if (n == 0) {
            return Generic(EIO);
        }
        offset += size_t(n);
    }
    return {};
}

Result<FileInfo> Stat(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) {
        return Generic(errno);
    }
    return InfoOf(st);
}

Result<FileInfo> LinkStat(const FilePath& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return Generic(errno);
    }
    return InfoOf(st);
}

std::error_code Unlink(const FilePath& path) {
    if (::unlink(path.c_str()) != 0) {
        return Generic(errno);
    }
    return {};
}

Result<std::pair<File, File>> Pipe() {
    int fds[2];
    // pipe2 sets close-on-exec as the descriptors are made, leaving no moment in which a
    // concurrent fork and exec could inherit them.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Generic(errno);
    }
    return std::pair<File, File>(File(fds[0]), File(fds[1]));
}

std::error_code CopyFile(const FilePath& from, const FilePath& to) {
    using namespace plat::libc;
    if (copyfile(from.c_str(), to.c_str(), nullptr,
                 COPYFILE_CLONE | COPYFILE_NOFOLLOW | COPYFILE_RECURSIVE | COPYFILE_ALL) != 0) {
        return System(errno);
    }
    return {};
}

Result<Bytes> GetExtendedAttribute(const FilePath& path, const std::string& name) {
    return ReadSized([&](void* buffer, size_t size) {
        return plat::libc::getxattr(path.c_str(), name.c_str(), buffer, size, 0,
                                    plat::libc::XATTR_NOFOLLOW);
    });
}

Result<ExtendedAttributes> GetExtendedAttributes(const FilePath& path) {
    Result<Bytes> list = ReadSized([&](void* buffer, size_t size) {
        return plat::libc::listxattr(path.c_str(), static_cast<char*>(buffer), size,
                                     plat::libc::XATTR_NOFOLLOW);
    });
    if (!list) {
        return list.error();
    }
    const Bytes& names = *list;
    ExtendedAttributes attributes;
    // The list is a run of NUL-terminated names: in the 5 bytes of "a", NUL, "bc", NUL, the names
    // start at 0 and 2 and the walk ends at 5. strnlen stays inside the buffer even when the last
    // NUL is missing.
    for (size_t at = 0; at < names.size();) {
        const auto* start = reinterpret_cast<const char*>(names.data() + at);
        const size_t len = strnlen(start, names.size() - at);
        if (at + len == names.size()) {
            break;  // no NUL before the end
        }
        std::string name(start, len);
        // Advanced before the duplicate test, whose continue would otherwise loop on the same
        // name.
        at += len + 1;
        if (attributes.count(name) != 0) {
            continue;
        }
        Result<Bytes> value = GetExtendedAttribute(path, name);
        if (!value) {
            return value.error();
        }
        attributes.emplace(std::move(name), std::move(*value));
    }
    return attributes;
}

bool HasFullDiskAccess() {
    const std::string tcc = plat::simmac::HostPath("/Library/Application Support/com.apple.TCC");
    return GetExtendedAttribute(tcc, "com.apple.rootless").has_value();
}

namespace file_details {

FileBuffer::FileBuffer(int fd) : m_fd(fd), m_buffer(new char[kSize]) {}

FileBuffer::~FileBuffer() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

FileBuffer::int_type FileBuffer::underflow() {
    const ssize_t n = ::read(m_fd, m_buffer.get(), kSize);
    if (n <= 0) {
        return traits_type::eof();
    }
    setg(m_buffer.get(), m_buffer.get(), m_buffer.get() + n);
    // to_int_type maps a 0xFF byte to 255, which stays apart from eof.
    return traits_type::to_int_type(m_buffer[0]);
}

}  // namespace file_details

// FileBuffer is the first base, so it is built before std::iostream is handed this as its buffer.
IOStream::IOStream(int fd) : file_details::FileBuffer(fd), std::iostream(this) {}

// Release empties the File, so the stream alone closes the descriptor.
IOStream::IOStream(File file) : IOStream(file.Release()) {}

IOStream::~IOStream() = default;

}  // namespace mcom
