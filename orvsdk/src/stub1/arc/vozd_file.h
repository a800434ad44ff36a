// Files inside volumes that the engine's own file-system drivers mount.
#pragma once

#include <cstdint>

#include "archive/na_file.h"
#include "archive/rwbuf.h"

namespace api {
class IDeviceRWBlock;
}

struct CVOZDFile;
class CPartition;

// A file on the volume of a block device, through the file-system
// library's exported calls, which mount the volume while the file is open.
// Paths are UTF-8 with "/" or "\\" between names. The library's codes pass
// through unchanged. The engine uses it only behind the write-back window
// (CreateVozdFile, CreateOrvVozdFile).
class CArcVozdFile : public CNAFile {
public:
    CArcVozdFile() = default;
    ~CArcVozdFile() override;

    // Binds the object to the volume's device; a read-only device refuses
    // every change. kErrInvalid for a null device.
    uint32_t Create(api::IDeviceRWBlock* device);

    // Mode 2 creates (truncating); mode 1 opens an existing file for
    // reading (access kNaRead exactly) or reading and writing (kNaWrite or
    // kNaReadWrite). Other modes and access words answer kNaFail.
    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override;
    // A close the library could not finish keeps the handle for another try.
    uint32_t CloseFile() override;
    uint32_t ReadFile(void* buffer, uint32_t n) override;
    // The handle's position stays after the data read.
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) override;
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override;
    uint32_t WriteFile(const void* buffer, uint32_t n) override;
    // The handle's position is where it was before.
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override;
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override;
    // Position, size and volume offset keep the library's status in
    // LastStatus(); a failed position or size query answers kNaBadSize, a
    // failed volume offset 0.
    uint64_t GetFilePointer() override;
    uint32_t SetFilePointer(uint64_t offset) override;
    uint64_t GetFileSize() override;
    uint32_t SetFileSize(uint64_t size) override;
    // Asked once per binding; kNaBadSize when the volume sets no limit.
    uint64_t GetMaxFileSize() override;
    uint32_t InternalMakeDir(const char* path, int isFilePath) override;
    uint32_t DeleteFile(const char* path) override;
    uint32_t Flush() override;
    // An existing folder counts as made; an existing file of that name
    // does not.
    uint32_t MakeDir(const char* path) override;
    uint32_t DeleteDir(const char* path) override;
    uint32_t Rename(const char* oldPath, const char* newPath) override;
    // The attribute words are masked with kVozdAttrMask.
    uint32_t GetFileAttributes(const char* path) override;
    uint32_t SetFileAttributes(const char* path, uint32_t attributes) override;
    // Creation, last access and last write of the open file's path, in
    // the library's order; kNaFail without an open file.
    uint32_t GetFileTimes(uint64_t* creation, uint64_t* access, uint64_t* write) override;
    // A null pointer keeps that time.
    uint32_t SetFileTimes(const uint64_t* creation, const uint64_t* access,
                          const uint64_t* write) override;
    // The handle is the library's VOZDDirHandle.
    uint32_t OpenDir(const char* path, void** handle) override;
    uint32_t CloseDir(void* handle) override;
    uint64_t GetFileVolumeOffset() override;
    // `record` is a VOZD::FileInfo.
    uint32_t GetFileObjInfo(void* record) override;

    // The volume device's sector size: the unit of the window.
    uint32_t get_ssize(const char* path);
    uint32_t RwbufUnit() { return get_ssize(nullptr); }

    // The status of the last position, size, volume-offset or information
    // query.
    uint32_t LastStatus() const { return m_lastStatus; }
    api::IDeviceRWBlock* Device() const { return m_device; }
    bool IsOpen() const { return m_file != nullptr; }

protected:
    void RefuseChanges() { m_readOnly = true; }
    // Forgets the handle even when the library cannot close it, before the
    // device goes away.
    void DropHandle();

private:
    uint32_t Read(void* buffer, uint32_t n, uint32_t* done);
    uint32_t Write(const void* buffer, uint32_t n, uint32_t* done);
    uint32_t Seek(uint64_t offset);

    api::IDeviceRWBlock* m_device = nullptr;
    CVOZDFile* m_file = nullptr;
    uint32_t m_lastStatus = 0;
    uint64_t m_maxFileSize = 0;
    char* m_path = nullptr;
    bool m_readOnly = false;
    bool m_canWrite = false;
};

// Attribute bits the volume file passes: read-only, hidden, system,
// directory, archive and the top bit.
inline constexpr uint32_t kVozdAttrMask = 0x80000037;

// The window over a volume file. Its unit is the volume's sector size, and
// an open with kNaPadToUnit opens again without it: files on volumes (the
// engine's logs among them) keep their exact length.
class CVozdWindowFile : public rwbuf<CArcVozdFile> {
public:
    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override;
};

// The window over a file on a partition's volume. It borrows the volume
// block of the physical partition and gives it back when it goes; the
// partition must outlive the file.
class OrvCArcVozdFile : public CVozdWindowFile {
public:
    OrvCArcVozdFile() = default;
    ~OrvCArcVozdFile() override;

    // kErrInvalid for a null partition; 0x11032 for a partition of a later
    // model step with no physical partition behind it; the partition's
    // error when it lends no volume block (kEngNotSupported when it tells
    // none).
    uint32_t Create(CPartition* partition, int readOnly);

private:
    CPartition* m_partition = nullptr;
};

// A buffered, unopened file object over the volume on a block device, or
// null for a null device.
CNAFile* CreateVozdFile(api::IDeviceRWBlock* device);

// A buffered, unopened file object on a partition's volume, or null; the
// partition's last error then tells why.
CNAFile* CreateOrvVozdFile(CPartition* partition, int readOnly);

// The directory search over a partition's volume. The record is filled
// from the library's file information; bytes of it not listed stay as the
// caller set them.
#pragma pack(push, 1)
struct VozdFindRecord {
    uint32_t attributes;  // 0x1 read-only, 0x10 directory, ...
    uint32_t flags;
    uint64_t creationTime;  // 100 ns since 1601-01-01 UTC
    uint64_t accessTime;
    uint64_t writeTime;
    uint64_t size;
    uint8_t name[514];  // as the library gives it (UTF-8 for kind 1)
    uint8_t reserved554[1534];
    uint8_t altName[24];
    uint8_t nameKind;
    uint8_t altNameKind;
};
#pragma pack(pop)
static_assert(sizeof(VozdFindRecord) == 2114);

inline constexpr uint32_t kVozdAttrDirectory = 0x10;

// Starts a search of `mask` (a path whose last component is the mask; "/*"
// lists the root). The partition's volume block stays borrowed until
// FindCloseVozd; on failure it is returned at once. 0 and the first entry,
// 0x10060 for a missing partition or record, else the partition's error
// or the library's mapped code.
uint32_t FindFirstVozd(CPartition* partition, const char* mask, VozdFindRecord* record,
                       void** handle);
uint32_t FindNextVozd(const char* mask, void* handle, VozdFindRecord* record);
// Ends the search and returns the partition's volume block.
uint32_t FindCloseVozd(CPartition* partition, void* handle);
