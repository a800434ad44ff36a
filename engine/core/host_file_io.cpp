#include "host_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/os_error.h"

namespace core {

namespace {

constexpr uint32_t kWriteZeros = 0x80000000;
constexpr uint32_t kPrefetchOnly = 0x40000000;
constexpr size_t kZeroChunk = size_t{1} << 20;  // zeros are written this much at a time

void MakeParents(const std::string& path, uint32_t mode) {
    for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
        ::mkdir(path.substr(0, i).c_str(), static_cast<mode_t>(mode));
    }
}

}  // namespace

api::Result HostErrorResult(int error) {
    uint32_t r = MapUnixErrorToBaseError(static_cast<uint32_t>(error));
    return r == 0 ? api::kErrFailed : r;
}

HostFile::HostFile(int fd, WriteHook afterWrite, uint64_t writebackStep)
    : m_fd(fd), m_afterWrite(std::move(afterWrite)), m_writebackStep(writebackStep) {}

api::Result HostFile::Close() {
    int rc = ::close(m_fd);
    delete this;
    return rc == 0 ? api::kOk : api::kErrWrite;
}

api::Result HostFile::GetSize(uint64_t* size) {
    struct stat st;
    if (size == nullptr || ::fstat(m_fd, &st) != 0) {
        return api::kErrInvalid;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return api::kOk;
}

api::Result HostFile::SetSize(const uint64_t& size) {
    return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0 ? api::kOk : HostErrorResult(errno);
}

api::Result HostFile::ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                                uint32_t flags) {
    if (done != nullptr) {
        *done = 0;
    }
    if (buffer == nullptr) {
        return (flags & kPrefetchOnly) != 0 ? api::kOk : api::kErrInvalid;
    }
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(m_fd, p + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return api::kErrRead;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (done != nullptr) {
        *done = got;
    }
    return api::kOk;
}

api::Result HostFile::WriteAll(uint64_t offset, const char* data, size_t length) {
    size_t put = 0;
    while (put < length) {
        ssize_t n = ::pwrite(m_fd, data + put, length - put, static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return api::kErrWrite;
        }
        put += static_cast<size_t>(n);
    }
    return api::kOk;
}

api::Result HostFile::WriteBytes(const uint64_t& offset, const void* data, size_t length,
                                 size_t* done, uint32_t flags) {
    api::Result r = api::kOk;
    if (data != nullptr) {
        r = WriteAll(offset, static_cast<const char*>(data), length);
    } else if ((flags & kWriteZeros) == 0) {
        return api::kErrInvalid;
    } else {
        // A bounded buffer: a zeroed range may be far larger than memory.
        const std::vector<char> zeros(length < kZeroChunk ? length : kZeroChunk, 0);
        for (size_t put = 0; put < length && r == api::kOk; put += zeros.size()) {
            const size_t chunk = length - put < zeros.size() ? length - put : zeros.size();
            r = WriteAll(offset + put, zeros.data(), chunk);
        }
    }
    if (r != api::kOk) {
        return r;
    }
    if (done != nullptr) {
        *done = length;
    }
#if defined(__linux__)
    m_unsynced += length;
    if (m_writebackStep != 0 && m_unsynced >= m_writebackStep) {
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        m_unsynced = 0;
    }
#endif
    if (m_afterWrite) {
        m_afterWrite(offset, length);
    }
    return api::kOk;
}

api::Result HostFile::Flush(uint32_t) {
    return ::fsync(m_fd) == 0 ? api::kOk : api::kErrWrite;
}

api::Result HostFile::GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        return api::kErrRead;
    }
    if (creation != nullptr) {
        *creation = static_cast<uint64_t>(st.st_ctime);
    }
    if (modification != nullptr) {
        *modification = static_cast<uint64_t>(st.st_mtime);
    }
    if (access != nullptr) {
        *access = static_cast<uint64_t>(st.st_atime);
    }
    return api::kOk;
}

api::Result HostFile::GetFileInfo(api::FileInfo*) {
    return api::kErrNotSupported;
}

api::Result HostFileIo::OpenCreate(const char* path, const char*, uint32_t flags,
                                   api::IFile** out) {
    if (path == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    int mode = (flags & api::kFileWrite) != 0 ? ((flags & api::kFileRead) != 0 ? O_RDWR : O_WRONLY)
                                              : O_RDONLY;
    if ((flags & api::kFileOpenExisting) == 0 && (flags & api::kFileCreate) != 0) {
        if (m_options.createParents) {
            MakeParents(path, m_options.dirMode);
        }
        mode |= O_CREAT | O_TRUNC;
    }
    // Non-blocking until the type is known: opening a FIFO would wait for
    // a writer.
    if (m_options.regularOnly) {
        mode |= O_NONBLOCK;
    }
    int fd = ::open(path, mode | O_CLOEXEC, static_cast<mode_t>(m_options.fileMode));
    if (fd < 0) {
        return HostErrorResult(errno);
    }
    if (m_options.regularOnly) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return api::kErrCannotOpen;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    *out = new HostFile(fd, m_options.afterWrite, m_options.writebackStep);
    return api::kOk;
}

api::Result HostFileIo::Exists(const char* path, int* exists) {
    if (exists == nullptr) {
        return api::kErrInvalid;
    }
    struct stat st;
    *exists = path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
    return api::kOk;
}

api::Result HostFileIo::Delete(const char* path) {
    if (path == nullptr) {
        return api::kErrInvalid;
    }
    return ::unlink(path) == 0 ? api::kOk : HostErrorResult(errno);
}

api::Result HostFileIo::MkDir(const char* path) {
    if (path == nullptr) {
        return api::kErrInvalid;
    }
    return ::mkdir(path, static_cast<mode_t>(m_options.dirMode)) == 0 ? api::kOk
                                                                      : HostErrorResult(errno);
}

api::Result HostFileIo::Rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        return api::kErrInvalid;
    }
    return ::rename(from, to) == 0 ? api::kOk : HostErrorResult(errno);
}

}  // namespace core
