// Sector access to a partition's volume for the archive backup and restore:
// the reader sees the volume through a copy-on-write view and the copy
// engine's file tree (used clusters, index file); the writer puts sectors
// back onto the volume and can grow an NTFS to the volume's size.
#pragma once

#include <cstdint>

#include "orv/acts.h"

namespace api {
class IDeviceRWBlock;
class IMessage;
}  // namespace api
namespace ite {
class IFileTree;
}
class CArchive;
class CPartition;

// The shift that turns a sector count of a device into bytes: log2 of its
// sector size for powers of two from 1 to 32 MiB, 9 for any other size,
// 0 without a device.
class ToBytes {
public:
    explicit ToBytes(const api::IDeviceRWBlock* device);
    uint64_t operator()(uint64_t sectors) const { return sectors << m_shift; }
    uint8_t Shift() const { return m_shift; }

private:
    uint8_t m_shift;
};

// A stopwatch in the engine's whole seconds.
class CTimeStat {
public:
    CTimeStat();
    uint64_t get() const;

private:
    uint64_t m_start;
};

class CVolumeReader {
public:
    CVolumeReader() = default;
    CVolumeReader(const CVolumeReader&) = delete;
    CVolumeReader& operator=(const CVolumeReader&) = delete;
    virtual ~CVolumeReader();

    // Opens the partition's volume for reading (a snapshot when asked) and
    // the protected view over it; `masks` (not owned, may be null) are the
    // exclusions of the later file scan. 0x10060 without a partition.
    uint32_t InitVolumeReader(CPartition* partition, int snapshot, const char* masks,
                              const char* excludeWriters, void* context);
    // The protected view over a volume block device the caller got from
    // the partition (released through the partition at the end).
    uint32_t InitVolumeReaderFromRWBlock(api::IDeviceRWBlock* block, CPartition* partition);
    // Scans the file system on the view within the progress range
    // from..to; the archive's backup record (or the remembered archive's)
    // says whether an index file is wanted. 0x10025 for an archive without
    // a backup record.
    uint32_t InitFileTree(CArchive* archive, float from, float to);
    // The sectors in front of the cluster area, the used-cluster bitmap
    // (owned by the reader, valid until the next call or destruction) and
    // its bit count. 0x10060 before a scan.
    uint32_t GetBitmap(uint64_t* headSectors, uint8_t** bitmap, uint64_t* bits);
    // Frees the file tree and its progress sink before the data copy.
    void DestroyFileTree();
    uint32_t SaveIndexFile(CArchive* archive);
    // Sectors of the protected view; 0x10060 without one or for a null
    // buffer. Statistics may be null.
    uint32_t Read(uint64_t first, uint64_t count, void* buffer, _PROGRESS_RW_STATISTIC* stat);
    // Bytes of the protected view, 0 without one.
    uint64_t GetSize();

    api::IDeviceRWBlock* GetVolumeBlock() const { return m_pVolume; }
    api::IDeviceRWBlock* GetProtectedBlock() const { return m_pProtected; }
    uint32_t GetSectorSize() const { return m_sectorSize; }
    ite::IFileTree* GetFileTree() const { return m_pTree; }

protected:
    // Reports a failure where it arises and hands it back.
    static uint32_t Report(uint32_t code, const char* file, int line);
    void ReleaseAll();
    uint32_t WriteIndexFile(CArchive* archive, const _BACKUP_INFO* record);

    api::IDeviceRWBlock* m_pVolume = nullptr;  // the partition's, released through it
    CPartition* m_pPartition = nullptr;        // not owned
    CArchive* m_pArchive = nullptr;            // not owned
    const char* m_pMasks = nullptr;            // not owned
    api::IDeviceRWBlock* m_pProtected = nullptr;
    api::IDeviceRWBlock* m_pScratch = nullptr;
    ite::IFileTree* m_pTree = nullptr;
    // The scan's progress sink from the model's layers (the sink classes
    // sit above the model).
    api::IMessage* m_pSink = nullptr;
    void* m_pPreviousSink = nullptr;  // the library's sink before the scan
    bool m_sinkRegistered = false;
    uint8_t* m_pBitmap = nullptr;
    uint32_t m_reserved = 0;
    uint32_t m_sectorSize = 512;
    // The volume block came from the partition (else the caller's).
    bool m_volumeFromPartition = false;
    bool m_indexWanted = false;
};

class CVolumeWriter : public CVolumeReader {
public:
    // Opens the partition's volume for writing. 0x10060 without one.
    uint32_t InitVolumeWriter(CPartition* partition);
    // Sectors onto the volume itself (not the view). With statistics: the
    // write counters, and once past *lastReport the rates and the percent
    // of totalBytes (processed, kept up to date by the caller) against
    // secondCounter (to process), reported within from..to.
    uint32_t Write(uint64_t first, uint64_t count, const void* buffer, _PROGRESS_RW_STATISTIC* stat,
                   uint64_t* lastReport, uint64_t start, float from, float to);
    // Grows an NTFS that is smaller than the volume to the volume's size;
    // 0 without doing anything for any other volume.
    uint32_t ExtendFS();
};
