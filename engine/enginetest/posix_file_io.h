// A file service over the host's POSIX calls for tests of the code that
// opens files through api::IFileIo. It remembers what it was asked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/file_io.h"
#include "core/os_error.h"

namespace testing_fileio {

inline api::Result ErrnoResult() {
    uint32_t r = core::MapUnixErrorToBaseError(static_cast<uint32_t>(errno));
    return r == 0 ? api::kErrFailed : r;
}

class PosixFile final : public api::IFile {
public:
    explicit PosixFile(int fd) : m_fd(fd) {}

    api::Result Close() override {
        int rc = ::close(m_fd);
        delete this;
        return rc == 0 ? api::kOk : api::kErrWrite;
    }
    api::Result GetSize(uint64_t* size) override {
        struct stat st;
        if (size == nullptr || ::fstat(m_fd, &st) != 0) {
            return api::kErrInvalid;
        }
        *size = static_cast<uint64_t>(st.st_size);
        return api::kOk;
    }
    api::Result SetSize(const uint64_t& size) override {
        return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0 ? api::kOk : ErrnoResult();
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t flags) override {
        *done = 0;
        if (buffer == nullptr) {
            return (flags & 0x40000000) != 0 ? api::kOk : api::kErrInvalid;
        }
        auto* p = static_cast<char*>(buffer);
        while (*done < length) {
            ssize_t n =
                ::pread(m_fd, p + *done, length - *done, static_cast<off_t>(offset + *done));
            if (n < 0) {
                return api::kErrRead;
            }
            if (n == 0) {
                break;
            }
            *done += static_cast<size_t>(n);
        }
        return api::kOk;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override {
        size_t put = 0;
        std::vector<char> zeros;
        const char* p = static_cast<const char*>(data);
        if (p == nullptr) {
            if ((flags & 0x80000000) == 0) {
                return api::kErrInvalid;
            }
            zeros.assign(length < (1u << 20) ? length : (1u << 20), 0);
        }
        while (put < length) {
            size_t chunk = length - put;
            const char* src = p != nullptr ? p + put : zeros.data();
            if (p == nullptr && chunk > zeros.size()) {
                chunk = zeros.size();
            }
            ssize_t n = ::pwrite(m_fd, src, chunk, static_cast<off_t>(offset + put));
            if (n <= 0) {
                return api::kErrWrite;
            }
            put += static_cast<size_t>(n);
        }
        if (done != nullptr) {
            *done = put;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return ::fsync(m_fd) == 0 ? api::kOk : api::kErrWrite; }
    api::Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override {
        struct stat st;
        if (::fstat(m_fd, &st) != 0) {
            return api::kErrRead;
        }
        *creation = static_cast<uint64_t>(st.st_ctime);
        *modification = static_cast<uint64_t>(st.st_mtime);
        *access = static_cast<uint64_t>(st.st_atime);
        return api::kOk;
    }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }

private:
    ~PosixFile() = default;
    int m_fd;
};

class PosixFileIo final : public api::IFileIo {
public:
    struct Open {
        std::string path;
        std::string parameters;
        uint32_t flags;
    };

    api::Result AddNetConnection(const char* share, const char* user, const char* password,
                                 uint32_t* connection) override {
        netShare = share;
        netUser = user;
        netPassword = password;
        *connection = 7;
        return netResult;
    }
    api::Result RemoveNetConnection(uint32_t connection, bool force) override {
        removed.push_back({connection, force});
        return removeResult;
    }
    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        if (path == nullptr || out == nullptr) {
            return api::kErrInvalid;
        }
        opens.push_back({path, parameters != nullptr ? parameters : "", flags});
        int mode = (flags & api::kFileWrite) != 0
                       ? ((flags & api::kFileRead) != 0 ? O_RDWR : O_WRONLY)
                       : O_RDONLY;
        if ((flags & api::kFileOpenExisting) == 0 && (flags & api::kFileCreate) != 0) {
            MakeParents(path);
            mode |= O_CREAT | O_TRUNC;
        }
        int fd = ::open(path, mode | O_CLOEXEC, 0600);
        if (fd < 0) {
            return ErrnoResult();
        }
        *out = new PosixFile(fd);
        return api::kOk;
    }
    api::Result Exists(const char* path, int* exists) override {
        struct stat st;
        *exists = ::stat(path, &st) == 0 ? 1 : 0;
        return api::kOk;
    }
    api::Result Delete(const char* path) override {
        deleted.push_back(path);
        return ::unlink(path) == 0 ? api::kOk : ErrnoResult();
    }
    api::Result MkDir(const char* path) override {
        return ::mkdir(path, 0700) == 0 ? api::kOk : ErrnoResult();
    }
    api::Result Rename(const char* from, const char* to) override {
        return ::rename(from, to) == 0 ? api::kOk : ErrnoResult();
    }
    api::Result FindFirst(const char*, void**, api::FileInfo*) override {
        return api::kErrNotSupported;
    }
    api::Result FindNext(void*, api::FileInfo*) override { return api::kErrNotSupported; }
    api::Result FindClose(void*) override { return api::kErrNotSupported; }
    api::Result GetFileInfo(const char*, api::FileInfo*) override { return api::kErrNotSupported; }
    api::Result GetVolumeInfo(const char*, api::VolumeInfo*) override {
        return api::kErrNotSupported;
    }
    void Destroy() override {}
    const char* GetPurePath(const char* path) override { return path; }
    api::Result SetParameters(const char*) override { return api::kErrNotSupported; }

    std::vector<Open> opens;
    std::vector<std::string> deleted;
    std::string netShare, netUser, netPassword;
    api::Result netResult = api::kOk;
    std::vector<std::pair<uint32_t, bool>> removed;
    api::Result removeResult = api::kOk;

private:
    static void MakeParents(const std::string& path) {
        for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
            ::mkdir(path.substr(0, i).c_str(), 0700);
        }
    }
};

}  // namespace testing_fileio
