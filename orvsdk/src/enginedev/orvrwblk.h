// The engine's own block devices: a whole physical disk, windows over
// another device (fixed or with a movable start), a device over a file, a
// wrapper that runs its transfers with user breaks suspended, and a device
// of zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/direct_io_rwblock.h"
#include "core/api/rwblock.h"
#include "macxio/bio.h"
#include "macxio/model_layers.h"
#include "stub1/break_guard.h"

class CNAFile;
class CPartition;

// The direction of CDiskDeviceRWBlock::ReadWriteBlocks.
enum RW_FLAG : uint32_t {
    RW_READ = 1,
    RW_WRITE = 2,
};

// A whole physical disk, moved through the platform disk layer.
class CDiskDeviceRWBlock : public DirectIORWBlock {
public:
    CDiskDeviceRWBlock();

    // Disk n of "/dev/disk<n>", 0 to 126. The device is read-only when asked
    // or when the platform describes the disk as not writable.
    uint32_t InitDiskDeviceRWBlock(uint32_t n, bool readOnly);
    uint32_t SetDprmsAndCreateRwBlock(const dprms_* record);
    uint32_t ReInitDiskDeviceRWBlock() { return 0; }

    uint64_t GetNumberOfBytes() const override;
    // The drive's cache emptied onto the medium (nothing to do when read-only).
    api::Result Flush(uint32_t flags) override;
    // 9 cached (no), 512 a new GUID, 513 the disk information, 519 update
    // (nothing to do), 4096 the drive parameters.
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result Close() override { return 0; }
    // The platform layer keeps the disk open in its drive table.
    void Destroy() override { delete this; }
    api::Result CheckInvariant(api::_INSTANCE_STATE state) override;

    const dprms_& GetDprms() const { return m_dprms; }
    const api::DISK_INFORMATION& GetDiskInformation() const { return m_diskInfo; }

protected:
    ~CDiskDeviceRWBlock() override = default;

    api::Result ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                           uint32_t flags) override;
    api::Result WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                            uint32_t flags) override;
    api::Result VerifyBlocks(uint64_t sector, uint64_t count) override;
    uint32_t MinReadWriteSize() override { return m_sectorSize; }

    api::Result ReadWriteBlocks(uint64_t sector, void* buffer, uint64_t count, RW_FLAG direction,
                                uint32_t flag);
    // Reports a transfer to the bad-sector maps; the transfer's result.
    api::Result ReportTransfer(bool write, uint64_t first, uint32_t count, uint8_t* data,
                               api::Result result);

private:
    dprms_ m_dprms;
    api::DISK_INFORMATION m_diskInfo;
};

// A window (start, length in bytes) over a parent it does not own.
class CPartRWBlock : public api::CRWBlockA {
public:
    CPartRWBlock() = default;

    // Start and length in whole parent sectors, inside the parent; a
    // read-only parent needs allowReadOnly, which makes the window read-only.
    uint32_t InitPartRWBlock(api::IDeviceRWBlock* parent, uint64_t start, uint64_t length,
                             bool allowReadOnly);

    bool IsReadOnly() const override;
    uint64_t GetNumberOfBytes() const override { return m_length; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return 0; }
    // Only inside the window: offset + length beyond it is 0x10060.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    api::Result Close() override { return 0; }
    // Deletes the window, never its parent.
    void Destroy() override { delete this; }
    virtual api::Result CheckInvariant(api::_INSTANCE_STATE state);

    uint64_t GetStart() const { return m_start; }

protected:
    virtual ~CPartRWBlock() = default;

    api::Result CheckRange(uint64_t offset, size_t length) const;

    uint64_t m_start = 0;
    uint64_t m_length = 0;
    uint32_t m_readOnly = 0;
};

// A window whose start moves while a partition's data is shifted; its end
// stays where it is.
class CFloatRWBlock : public CPartRWBlock {
public:
    uint32_t ChangeStart(uint64_t sector);

protected:
    ~CFloatRWBlock() override = default;
};

// The base of the file devices: a sector shift and a read-only flag.
class BufferedIORWBlock : public api::IDeviceRWBlock {
public:
    // A power of two from 1 to 2^25.
    uint32_t InitBufferedIORWBlock(uint32_t sectorSize, bool readOnly);

    bool IsReadOnly() const override { return m_readOnly != 0; }
    uint32_t GetSectorSize() const override { return 1u << m_shift; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    virtual api::Result CheckInvariant(api::_INSTANCE_STATE state);

protected:
    virtual ~BufferedIORWBlock() = default;

    uint8_t m_shift = 0;
    uint32_t m_readOnly = 0;
};

// Credentials for a file on a network share (kind 1) or a remote host
// (kind 2).
struct RWBlockCredentials {
    uint32_t kind;
    const char* user;
    const char* password;
    const char* host;
    const char* keyFile;
    const char* passphrase;
};

// A device over a file: a local path, a file on a volume through the
// file-system library, or a file object the caller holds.
class CFileRWBlock : public BufferedIORWBlock {
public:
    enum FileTypes : uint32_t {
        kLocalFile = 0,
        kVolumeFile = 1,
        kRemoteFile = 2,
    };
    static constexpr size_t kPathSize = 1024;

    CFileRWBlock();

    uint64_t GetNumberOfBytes() const override;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    api::Result Flush(uint32_t flags) override;
    // 2: the room the file can still grow by.
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result Close() override;
    void Destroy() override { delete this; }
    api::Result CheckInvariant(api::_INSTANCE_STATE state) override;

    // A file (on the volume of `volumeDevice` when given), then the volume
    // inside it.
    virtual uint32_t Create(const char* path, api::IDeviceRWBlock* volumeDevice,
                            const RWBlockCredentials* credentials, bool openExisting, bool readOnly,
                            bool createIfMissing, bool temporary);
    // A file on a partition (its path taken below the partition's mount
    // path), or a local one without a partition.
    virtual uint32_t Create(const char* path, CPartition* partition,
                            const RWBlockCredentials* credentials, bool openExisting, bool readOnly,
                            bool createIfMissing, bool temporary);
    // Over the caller's file object, which the device borrows.
    virtual uint32_t Create(const char* path, CNAFile* file, FileTypes type, bool openExisting,
                            bool readOnly, bool createIfMissing, bool temporary);

    void SetTemporary(bool temporary) { m_temporary = temporary ? 1 : 0; }
    const char* GetPath() const { return m_path; }
    uint64_t GetMaxFileSize() const { return m_maxSize; }

protected:
    ~CFileRWBlock() override;

private:
    uint32_t Begin(bool readOnly, bool temporary);
    uint32_t ChooseFile(const RWBlockCredentials* credentials);
    uint32_t SetPath(const char* prefix, const char* path);
    uint32_t OpenOrCreate(bool openExisting, bool createIfMissing);
    api::Result WriteZeros(uint64_t offset, uint64_t length);

    char* m_path = nullptr;
    CNAFile* m_file = nullptr;
    void* m_volume = nullptr;
    uint32_t m_borrowed = 0;
    uint32_t m_temporary = 0;
    FileTypes m_type = kLocalFile;
    uint64_t m_maxSize = UINT64_MAX;
    uint32_t m_open = 0;
};

// A read-only device of a given size that reads zeros.
class CNilRWBlock final : public api::IDeviceRWBlock {
public:
    // 0x10060 for a null out, sector size 0 or a disk number above 128.
    static uint32_t CreateNilRWBlock(uint32_t diskNumber, uint64_t start, uint64_t size,
                                     uint32_t sectorSize, CNilRWBlock** out);

    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrReadOnly;
    }
    api::Result Flush(uint32_t) override { return api::kErrReadOnly; }
    // Only 513, the disk information.
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result Close() override { return 0; }
    void Destroy() override { delete this; }

private:
    CNilRWBlock() = default;
    ~CNilRWBlock() = default;

    uint32_t m_diskNumber = 0;
    uint32_t m_sectorSize = 0;
    uint64_t m_start = 0;
    uint64_t m_size = 0;
};

// The devices the disk model makes: its temporary file-backed devices (the
// file on a partition's volume, removed when the device goes) and the cached
// readers of its checks and dumps. The engine entry hands it to the model.
class EngineModelDevices final : public IModelDevices {
public:
    api::IDeviceRWBlock* CreateFileBlock(const char* name, CPartition* part,
                                         uint32_t* error) override;
    api::IDeviceRWBlock* CreateCachedBlock(api::IDeviceRWBlock* device) override;
    // A CDiskDeviceRWBlock over the disk, writable.
    uint32_t OpenDiskBlock(uint32_t index, api::IDeviceRWBlock** out) override;

    // The one object of the process.
    static EngineModelDevices& Get();
};
