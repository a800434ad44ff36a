// The engine's file service for the library and the services in its
// registry (id 0xFB08): paths are engine addresses (a file on a partition of
// the disk model, a local path, a network share), opened through the
// engine's file layer.
//
// OpenCreate, Exists, Delete, MkDir and Rename answer engine codes (the file
// layer's results mapped); the files answer the file layer's results as they
// come. Null arguments give api::kErrInvalid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"

class CNAFile;

namespace api {
class IDeviceRWBlock;
}

// A file opened by VOZD_FileIo, over a file-layer object it owns. Lives
// from OpenCreate to Close.
class VOZD_File final : public api::IFile {
public:
    // Wraps an opened file object, which the new file owns from then on;
    // null when out of memory (the object is then left to the caller).
    static VOZD_File* Create(CNAFile* file);

    api::Result Close() override;
    api::Result GetSize(uint64_t* size) override;
    api::Result SetSize(const uint64_t& size) override;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length) override;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t flags) override;
    api::Result Prefetch(const uint64_t& offset, size_t length, uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length) override;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override;
    api::Result Zero(const uint64_t& offset, size_t length) override;
    api::Result Flush(uint32_t flags) override;
    // The file layer's times in the order creation, modification, access.
    api::Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override;
    // Nothing is filled.
    api::Result GetFileInfo(api::FileInfo* info) override;

    // Closes the file object without looking at the result and frees the
    // file, for holders that give a file up without Close.
    void Discard();

private:
    explicit VOZD_File(CNAFile* file) : m_file(file) {}
    virtual ~VOZD_File();

    api::Result WriteData(uint64_t offset, const void* data, size_t length, size_t* done);
    api::Result WriteZeros(uint64_t offset, size_t length, size_t* done);

    CNAFile* m_file;
};

class VOZD_FileIo final : public api::IFileIo {
public:
    // A service object of its own, freed by its Destroy.
    static VOZD_FileIo* Create();
    // The process-wide service; its Destroy does nothing.
    static VOZD_FileIo& Instance();

    // Not supported by the engine's service.
    api::Result AddNetConnection(const char* share, const char* user, const char* password,
                                 uint32_t* connection) override;
    api::Result RemoveNetConnection(uint32_t connection, bool force) override;
    // Flags of file_io.h; the parameter text is not used.
    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override;
    // *exists is 1 when the file opens for reading, else 0; the result is
    // that of reading the address.
    api::Result Exists(const char* path, int* exists) override;
    api::Result Delete(const char* path) override;
    // Makes the folder and its missing parents.
    api::Result MkDir(const char* path) override;
    // Both paths must lie on the same object (the same partition, or both
    // local).
    api::Result Rename(const char* oldPath, const char* newPath) override;
    api::Result FindFirst(const char* pattern, void** handle, api::FileInfo* info) override;
    api::Result FindNext(void* handle, api::FileInfo* info) override;
    api::Result FindClose(void* handle) override;
    api::Result GetFileInfo(const char* path, api::FileInfo* info) override;
    api::Result GetVolumeInfo(const char* path, api::VolumeInfo* info) override;
    void Destroy() override;
    // The path inside the object an address names; the text itself when it
    // is no address or names no path.
    const char* GetPurePath(const char* path) override;
    api::Result SetParameters(const char* text) override;

private:
    VOZD_FileIo() = default;
    virtual ~VOZD_FileIo() = default;
};

// The process-wide engine file service, as the library's manager registers
// it under 0xFB08.
api::IFileIo* VOZD_GetFileIo();

// Makes VOZD_GetFileIo the engine's file service of the registry; the engine
// entry calls it before the library's first use (a manager that exists
// already keeps what it registered).
void VOZD_InstallEngineFileIo();

// A file object on the volume of the block device, reached through the
// library's exported calls; null for a null device or when out of memory.
// The caller deletes it.
CNAFile* VOZDCreateArcFileObject(api::IDeviceRWBlock* device);
