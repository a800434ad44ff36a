// The engine's file service over the host's own files (POSIX calls); paths
// are host paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/api/file_io.h"
#include "core/file_io_stub.h"

namespace core {

// errno as a base result code (0xFFFFFFFF for a number the table lacks).
api::Result HostErrorResult(int error);

// Called after every write that succeeded, with what was written.
using WriteHook = std::function<void(uint64_t offset, size_t length)>;

// One open host file. Reads and writes retry on EINTR and loop over short
// transfers; a read ends short only at the end of the file.
class HostFile final : public api::IFile {
public:
    // Takes over `fd`; Close closes it. With a writeback step, writeback of
    // the file starts each time that many bytes were written, so that a
    // later flush finds little left (Linux only).
    explicit HostFile(int fd, WriteHook afterWrite = {}, uint64_t writebackStep = 0);

    api::Result Close() override;
    api::Result GetSize(uint64_t* size) override;
    api::Result SetSize(const uint64_t& size) override;
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t flags) override;
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override;
    // fsync: the data is on the disk when this returns.
    api::Result Flush(uint32_t flags) override;
    // st_ctime stands for the creation time, which POSIX does not keep.
    api::Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override;
    api::Result GetFileInfo(api::FileInfo* info) override;

private:
    ~HostFile() = default;
    api::Result WriteAll(uint64_t offset, const char* data, size_t length);

    int m_fd;
    WriteHook m_afterWrite;
    uint64_t m_writebackStep;
    uint64_t m_unsynced = 0;  // bytes written since writeback last started
};

struct HostFileIoOptions {
    // kFileCreate makes the missing folders of the path first.
    bool createParents = true;
    // Only regular files open: an image never reads a device or a pipe.
    bool regularOnly = false;
    uint32_t fileMode = 0644;    // of created files, before the umask
    uint32_t dirMode = 0755;     // of created folders, before the umask
    WriteHook afterWrite;        // handed to every file this service opens
    uint64_t writebackStep = 0;  // see HostFile; 0 never starts writeback early
};

// kFileRead/kFileWrite choose the access (write alone opens write-only),
// kFileCreate creates or truncates, kFileOpenExisting wins over it; files
// never pass to child processes. Enumeration, volume and network calls are
// not supported.
class HostFileIo : public FileIoStub {
public:
    HostFileIo() = default;
    explicit HostFileIo(HostFileIoOptions options) : m_options(std::move(options)) {}
    virtual ~HostFileIo() = default;

    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override;
    // A path that cannot be looked at does not exist.
    api::Result Exists(const char* path, int* exists) override;
    api::Result Delete(const char* path) override;
    api::Result MkDir(const char* path) override;
    api::Result Rename(const char* from, const char* to) override;

    HostFileIoOptions& options() { return m_options; }

private:
    HostFileIoOptions m_options;
};

}  // namespace core
