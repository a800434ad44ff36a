// The engine's file service (registry id 0xFB08) and the files it opens.
// Whoever registers the service decides what a path means (local path,
// file on a partition's volume, network share); callers only pass paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result.h"

namespace api {

// Records of the service's enumeration and volume queries; their fields
// belong to the service that fills them.
struct FileInfo;
struct VolumeInfo;

// OpenCreate flags.
inline constexpr uint32_t kFileCreate = 0x1;        // create or truncate, parents too
inline constexpr uint32_t kFileOpenExisting = 0x4;  // wins over kFileCreate
inline constexpr uint32_t kFileRead = 0x100;
inline constexpr uint32_t kFileWrite = 0x200;
inline constexpr uint32_t kFileShareRead = 0x400;
inline constexpr uint32_t kFileShareOther = 0x800;
inline constexpr uint32_t kFileCached = 0x10000;

class IFile {
public:
    // Closes the file and frees the object.
    virtual Result Close() = 0;
    virtual Result GetSize(uint64_t* size) = 0;
    virtual Result SetSize(const uint64_t& size) = 0;
    virtual Result ReadBytes(const uint64_t& offset, void* buffer, size_t length) {
        size_t done = 0;
        return ReadBytes(offset, buffer, length, &done, 0);
    }
    // Reads what there is: *done may end short at the end of the file.
    // kRwPrefetch with a null buffer only warms a cache.
    virtual Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                             uint32_t flags) = 0;
    virtual Result Prefetch(const uint64_t& offset, size_t length, uint32_t flags) {
        size_t done = 0;
        return ReadBytes(offset, nullptr, length, &done, flags | 0x40000000);
    }
    virtual Result WriteBytes(const uint64_t& offset, const void* data, size_t length) {
        size_t done = 0;
        return WriteBytes(offset, data, length, &done, 0);
    }
    // With 0x80000000 and null data writes zeros; a write past the end
    // extends the file. done may be null.
    virtual Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                              uint32_t flags) = 0;
    virtual Result Zero(const uint64_t& offset, size_t length) {
        return WriteBytes(offset, nullptr, length, nullptr, 0x80000000);
    }
    virtual Result Flush(uint32_t flags) = 0;
    virtual Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) = 0;
    virtual Result GetFileInfo(FileInfo* info) = 0;

protected:
    ~IFile() = default;
};

class IFileIo {
public:
    virtual Result AddNetConnection(const char* share, const char* user, const char* password,
                                    uint32_t* connection) = 0;
    virtual Result RemoveNetConnection(uint32_t connection, bool force) = 0;
    // `parameters` is the caller's option text, passed on uninterpreted.
    virtual Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                              IFile** out) = 0;
    virtual Result Exists(const char* path, int* exists) = 0;
    virtual Result Delete(const char* path) = 0;
    virtual Result MkDir(const char* path) = 0;
    virtual Result Rename(const char* oldPath, const char* newPath) = 0;
    virtual Result FindFirst(const char* pattern, void** handle, FileInfo* info) = 0;
    virtual Result FindNext(void* handle, FileInfo* info) = 0;
    virtual Result FindClose(void* handle) = 0;
    virtual Result GetFileInfo(const char* path, FileInfo* info) = 0;
    virtual Result GetVolumeInfo(const char* path, VolumeInfo* info) = 0;
    virtual void Destroy() = 0;
    // The path without a leading volume address, for printing.
    virtual const char* GetPurePath(const char* path) = 0;
    virtual Result SetParameters(const char* text) = 0;

protected:
    ~IFileIo() = default;
};

}  // namespace api
