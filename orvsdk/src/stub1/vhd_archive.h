// A virtual disk image seen as an archive: CVhdArchive shows one partition
// of the image as a partition archive (its volume mounted for browsing, a
// stream of its used clusters for a restore); CVhdXArchive shows the whole
// image as a complex archive header without data. Both read the image
// through the local image block and never write it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc_list.h"
#include "core/api/rwblock.h"

namespace VOZD {
class CVOZD;
}
namespace fdisk {
class IFDiskItem;
class IFDiskManager;
}  // namespace fdisk
class CLogFile;
class ImageRWBlock;
class IWipeBitmap;

// The archived volume's section of the archive's information record, in
// sectors unless named otherwise.
struct ArchiveVolumeSection {
    uint32_t flags = 0;  // kArchiveVolumeHasClusterMap ...
    uint32_t clusterSize = 0;
    uint32_t firstClusterSector = 0;
    uint64_t length = 0;  // the volume's length the map is sized from
    uint64_t usedSize = 0;
    uint64_t volumeSize = 0;
    uint64_t clusterAreaEnd = 0;
};
// The archive keeps the volume's used-cluster map.
inline constexpr uint32_t kArchiveVolumeHasClusterMap = 0x10;

// Header kinds of image archives (byte 28 of the header).
inline constexpr uint8_t kHdrKindVhdPartition = 12;
inline constexpr uint8_t kHdrKindVhdComplex = 13;
// Header sizes: the fixed part and one partition descriptor area.
inline constexpr uint32_t kVhdArcDescriptorArea = 23726;
inline constexpr uint32_t kVhdArcHeaderSize = 1240 + kVhdArcDescriptorArea;
// Largest block of the cluster stream, in sectors.
inline constexpr uint32_t kVhdArcBlockSectors = 4096;

// Offsets inside the partition descriptor (from header offset 1240).
struct VhdArcDescriptor {
    static constexpr size_t kOffFsType = 4;
    static constexpr size_t kOffFirst = 5;
    static constexpr size_t kOffFirst2 = 13;
    static constexpr size_t kOffVolumeSectors = 21;
    static constexpr size_t kOffLength = 37;
    static constexpr size_t kOffLast = 45;
    static constexpr size_t kOffSectorSize = 85;
    static constexpr size_t kOff89 = 89;
    static constexpr size_t kOffDataStart = 611;
    static constexpr size_t kOffSectorsPerCluster = 619;
    static constexpr size_t kOffUsedSectors = 628;
    static constexpr size_t kOffVolumeSectors2 = 636;
    static constexpr size_t kOffDiskSignature = 960;
    static constexpr size_t kOffFlags = 1088;
    static constexpr size_t kOffTypeByte = 5196;
};
// Flags of the descriptor's 64-bit word at kOffFlags.
inline constexpr uint64_t kVhdArcFlagAlways = 0x1;
inline constexpr uint64_t kVhdArcFlagActive = 0x8;
inline constexpr uint64_t kVhdArcFlagMounted = 0x10;
inline constexpr uint64_t kVhdArcFlagSupported = 0x20;
inline constexpr uint64_t kVhdArcFlagTypeZero = 0x40;

// What both image archives share: the image block, the partitioning
// manager over it, the header, the log and the cached base reference.
class CImageArchive : public CArchive {
public:
    CImageArchive(CModelRoot* manager, CBackupIndexBlock* index, uint32_t kind);
    ~CImageArchive() override;

    IMGHDR* ReadHeader() override { return m_openCount != 0 ? m_pHeader : nullptr; }
    uint32_t CheckIntegrity() override { return 0; }
    uint32_t SequenceWriteBlock(imgblk_* block, void* data, uint8_t* extra,
                                _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) override;
    uint64_t GetOverallSize(int mode) override;
    uint32_t GetOverallFiles() override;
    const imgref_* GetBaseArchiveRef() override;
    // Marks the image for deletion and closes; then deletes the index file
    // the reference names.
    uint32_t DeleteArchive(int mode) override;

    // The partition a partition archive shows when there is no index block
    // to name it (from 0, as the image's partitions are counted); -1 (the
    // default) takes the index block's number, or 0.
    void SetPartNumber(int32_t number) { m_partNumber = number; }
    int32_t GetPartNumber() const { return m_partNumber; }

    // A block device over the image archive's data: the chosen partition
    // for a partition archive, a block of no data for a complex one. The
    // caller destroys it; the archive must stay while it lives.
    virtual uint32_t CreateVolumeRWBlock(api::IDeviceRWBlock** out) = 0;
    // The whole image, while open; null when closed.
    api::IDeviceRWBlock* GetImageDevice() const { return m_pImageDevice; }
    fdisk::IFDiskManager* GetFDisk() const { return m_pFDisk; }

protected:
    // Steps shared by both opens: the image block, sector 0 (the disk
    // signature), the partitioning manager. `refresh` is the index-file
    // refresh mask; `what` names the archive kind in the log.
    uint32_t OpenImage(uint32_t refresh, const char* what);
    // The disk item of the partitioning tree, or null.
    fdisk::IFDiskItem* DiskItem();
    // Allocates the zeroed header of `size` bytes and fills the fixed part.
    uint32_t MakeHeader(uint32_t size, uint8_t kind, uint32_t varLength);
    // Releases the image, the manager and the header (no log line).
    void ReleaseImage();
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The archive file name as logs may show it.
    const char* LogName();

    ImageRWBlock* m_pImage = nullptr;
    api::IDeviceRWBlock* m_pImageDevice = nullptr;
    fdisk::IFDiskManager* m_pFDisk = nullptr;
    CLogFile* m_pLog = nullptr;
    imgref_* m_pBaseArcRef = nullptr;
    bool m_baseRefTried = false;
    uint32_t m_diskSignature = 0;
    int32_t m_partNumber = -1;
};

class CVhdArchive : public CImageArchive {
public:
    explicit CVhdArchive(CModelRoot* manager = nullptr, CBackupIndexBlock* index = nullptr);
    ~CVhdArchive() override;

    // A valid archive object of the volume-archive kind.
    static bool Valid(CVhdArchive* archive) { return archive != nullptr && archive->Valid(); }
    bool Valid() const override;

    uint32_t Open(int mode, uint32_t flags) override;
    uint32_t Close(int force = 0) override;
    // Not the sector archive's block: a partition archive of an image
    // answers its block through CreateVolumeRWBlock.
    uint32_t CreateRWBlock(CArcRWBlock** out) override;
    uint32_t CreateVolumeRWBlock(api::IDeviceRWBlock** out) override;
    // The partition's used clusters, block by block of at most 4096
    // sectors, then the sectors behind the last cluster; 0x210A3 after
    // that.
    uint32_t SequenceReadBlock(imgblk_* block, uint8_t** data, void* buffer,
                               _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) override;
    uint32_t ResetSequenceReadWrite() override;

    // The mounted file-system object of the archived volume, or null.
    virtual VOZD::CVOZD* GetVolumeVozd();
    // The volume section of the information record: 0 or a code.
    virtual uint32_t GetVolumeSection(ArchiveVolumeSection* section);
    // The used-space bitmap of the archived partition (CreateWipeBitmap
    // over this archive).
    uint32_t CreateWipeBitmap(int flags, IWipeBitmap** out);

    // The chosen partition's block device while open, else null.
    api::IDeviceRWBlock* GetPartitionBlock() const { return m_pPartBlock; }
    uint32_t GetClusterShift() const { return m_clusterShift; }

private:
    void ReleaseAll();
    uint32_t ChoosePartition(int32_t number);
    uint32_t FillDescriptor(bool mounted, uint32_t bytesPerCluster, uint64_t totalClusters,
                            uint64_t freeClusters, uint64_t dataStart, uint64_t fsType);

    fdisk::IFDiskItem* m_pPartItem = nullptr;
    api::IDeviceRWBlock* m_pPartBlock = nullptr;
    VOZD::CVOZD* m_pVolume = nullptr;
    uint32_t m_clusterShift = 0;
    IWipeBitmap* m_pBitmap = nullptr;
    uint8_t m_blockTemplate[95] = {};
    uint64_t m_position = 0;
    uint64_t m_runStart = 0;
    uint64_t m_runLength = 0;
    uint64_t m_partFirst = 0;
    uint64_t m_partLength = 0;
    uint64_t m_dataStart = 0;
    uint64_t m_volumeSectors = 0;
    bool m_tailDone = false;
};

class CVhdXArchive : public CImageArchive {
public:
    explicit CVhdXArchive(CModelRoot* manager = nullptr, CBackupIndexBlock* index = nullptr);
    ~CVhdXArchive() override;

    bool Valid() const override;
    uint32_t Open(int mode, uint32_t flags) override;
    uint32_t Close(int force = 0) override;
    uint32_t CreateRWBlock(CArcRWBlock** out) override;
    // A CArcXRWBlock over this archive.
    uint32_t CreateVolumeRWBlock(api::IDeviceRWBlock** out) override;
    // No data stream: 0x210A3 at once.
    uint32_t SequenceReadBlock(imgblk_* block, uint8_t** data, void* buffer,
                               _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) override;
    uint32_t GetOverallFiles() override;
};

// The block device of a complex image archive, read-only with the header's
// sector size. It has no data: a transfer answers 0xA0001024 rather than
// pretend success over an untouched buffer.
class CArcXRWBlock final : public api::IDeviceRWBlock {
public:
    CArcXRWBlock();

    // Opens `archive` (kind 14); 0x10060 for another object, 0x10025 for
    // one without header, or the open's error.
    uint32_t InitArcXRWBlock(CArchive* archive);

    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return m_bytes; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    api::Result Flush(uint32_t flags) override;
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;
    api::Result Close() override;
    void Destroy() override;
    uint32_t GetDriveNumber() const { return 0; }

protected:
    ~CArcXRWBlock();

private:
    CArchive* m_pArchive = nullptr;
    bool m_opened = false;
    uint64_t m_bytes = 0;
    uint32_t m_sectorSize = 512;
    uint32_t m_bufferBytes = 0;
    uint32_t m_blocksPerBuffer = 0;
};
