// VHDX images: fixed, dynamic and differencing. The structures of the first
// megabyte, the metadata, the BAT, the payload blocks and the log are the
// layers of vhdx_base.h, vhdx_blocks.h and vhdx_log.h; this is the disk
// over them: what is read, checked, written and accepted.
//
// Everything the file says is checked before it is used: the regions lie
// inside the file, clear of the first megabyte and of each other, the BAT
// is large enough for the geometry, and every BAT entry names a block
// inside the file and outside the regions. A pending log is replayed by a
// writable open before anything else is read; a read-only open, or one
// with kOpenNoReplay, refuses it and leaves the file untouched.
//
// A writable open renews only the header's file write GUID. The data write
// GUID, which children record as their parent linkage, is renewed before
// the first data write after an open (and after a child took the current
// one), so a parent opened for writing but not written keeps its children.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imdisk.h"
#include "imagemgm/base/imutil.h"

namespace imagemgm {

namespace VHDX {
class FileAllocator;
class FileIdentifierManager;
class HeaderManager;
class VhdxTransactionLog;
class VhdxSecureFile;
class RegionTableComposite;
class MetadataManager;
class VhdxBat;
class ConcatenatedDataBlock;
class ConcatenatedSectorBitmap;
}  // namespace VHDX

// The format's share of FormatInfo (the creation record puts the kind at
// byte 8, the identifier at 12).
struct VhdxFormatInfo {
    uint32_t kind;       // 1 fixed, 2 dynamic, 3 differencing; 0: an open non-differencing image
    uint8_t page83[16];  // the disk identifier; all zeros: a fresh one
    uint32_t logicalSectorSize;   // 512 or 4096; 0: 512
    uint32_t physicalSectorSize;  // 512 or 4096; 0: 512
    uint32_t blockSize;           // bytes; 0: 32 MiB, 1 MiB for a child
    uint8_t unused[112];
};
static_assert(sizeof(VhdxFormatInfo) == sizeof(FormatInfo));
static_assert(offsetof(VhdxFormatInfo, page83) + 8 == 12);
static_assert(offsetof(VhdxFormatInfo, logicalSectorSize) + 8 == 28);
static_assert(offsetof(VhdxFormatInfo, physicalSectorSize) + 8 == 32);

// Open flags of this format.
inline constexpr uint32_t kOpenVhdxLogged = 0x200;  // metadata writes go through the log
inline constexpr uint32_t kOpenNoReplay = 0x400;    // a pending log is refused, not replayed

class ImDiskVhdx;

class ImExtentVhdx final : public ImExtent {
public:
    ImExtentVhdx(ImDiskVhdx* disk, api::IMemoryManager* mm, api::ILog* log)
        : ImExtent(mm, log), m_pDisk(disk) {}

    Result Open(IMultiPartFile* file, VHDX::ConcatenatedDataBlock* dataBlock,
                VHDX::ConcatenatedSectorBitmap* sectorBitmap, VHDX::VhdxBat* bat, bool hasParent);

    Result Close(bool closeFile) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    // Zero, undefined and unmapped blocks count as not stored.
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override;   // sectors
    uint32_t GetBlockSize() override;  // sectors
    IMultiPartFile* GetFile() override { return m_pFile; }
    void TraceInfo() override {}
    uint32_t GetSectorSize();

    Result GetBlockAllocRangeInternal(uint64_t block, uint32_t sectorInBlock, bool zeroIsStored,
                                      uint32_t* run, bool* stored);
    Result GetExtentAllocationRangeInternal(uint64_t first, uint64_t count, bool zeroIsStored,
                                            uint64_t* run, bool* stored);

private:
    ImDiskVhdx* m_pDisk;
    IMultiPartFile* m_pFile = nullptr;
    bool m_hasParent = false;
    VHDX::ConcatenatedDataBlock* m_pDataBlock = nullptr;        // the disk's
    VHDX::ConcatenatedSectorBitmap* m_pSectorBitmap = nullptr;  // the disk's
    VHDX::VhdxBat* m_pBat = nullptr;                            // the disk's
};

class ImDiskVhdx final : public ImDisk {
public:
    explicit ImDiskVhdx(const ImageParam& param) : ImDisk(param) {}

    Result Close() override;
    Result Open(IMultiPartFile* file, uint32_t flags, const void* password,
                uint32_t passwordLength) override;
    void SetParent(ImageDisk* parent) override;
    Result OpenParent(uint32_t flags, ImageDisk** out, const void* password,
                      uint32_t passwordLength) override;
    Result SetParentLink(const char* path, ImageDisk* parent) override;
    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatVhdx; }
    void GetFormatInfo(FormatInfo* info, bool forChild) override;
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return m_sectorSize; }
    void GetUuid(uint8_t uuid[16]) override;

    // Fills what the caller left 0: the kind, the sector sizes, the block
    // size and a fresh identifier.
    Result AppendFormatInfo(VhdxFormatInfo* info, bool hasParent);
    // The active header's data write GUID; the next data write renews it,
    // so an image handed this one is refused once this disk changes.
    Result GetDataModificationId(GUID* id);
    // Whether the parent locator's linkage is `parent`'s data write GUID.
    Result ValidateParentDiskModifId(ImageDisk* parent, bool* match);
    // Whether `parent` has this image's size, identifier and sector sizes.
    Result ValidateCompatibilityOfMetadataOfParentToConnect(ImageDisk* parent, bool* compatible);

    // Renews the data write GUID before the first data write after an open.
    Result BeforeDataWrite();
    uint64_t GetDiskBytes() const { return m_diskSize; }
    uint32_t GetBlockBytes() const { return m_blockSize; }
    // The raw BAT entry of data block `block`.
    Result GetBatEntry(uint64_t block, uint64_t* entry);
    Result SetBatEntry(uint64_t block, uint64_t entry);

protected:
    Result CloseInternal(bool closeFile) override;
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                          ImageCreationInfo* info) override;
    void TraceFormatInfo() override;
    void TraceFormatExtentInfo(uint32_t) override {}
    // A VHDX parent must carry the linkage this image recorded and match
    // its geometry; another format is taken with a warning.
    Result AcceptParent(ImageDisk* parent) override;

private:
    ~ImDiskVhdx() override;

    Result Fail(Result code, int line) const;
    Result MakeManagers(IMultiPartFile* file);
    // The file the metadata, the BAT and the bitmaps go through.
    IMultiPartFile* MetaFile();
    Result CheckRegions(uint64_t fileSize, uint64_t batOffset, uint64_t batLength,
                        uint64_t metaOffset, uint64_t metaLength, uint64_t logOffset,
                        uint64_t logLength);
    Result CheckBatEntries(uint64_t fileSize, const uint64_t (*regions)[2], uint32_t regionCount);
    Result ReadItems(bool* hasParent);
    Result ReadParentLocator(uint8_t** item, uint32_t* length);
    Result AddLocatorParentPath();
    Result WriteParentLocator(const char* parentPath, const GUID& linkage);
    Result SetHasParentBit(bool hasParent);
    Result SetUpPayload(IMultiPartFile* file, uint64_t batOffset, uint64_t batLength);
    Result FillPartialBlocks(ImageDisk* parent);
    Result NewHeaderGuids(bool fileGuid, bool dataGuid);
    Result MakeSecureFile(IMultiPartFile* file);

    VHDX::FileAllocator* m_pAllocator = nullptr;
    VHDX::FileIdentifierManager* m_pIdentifier = nullptr;
    VHDX::HeaderManager* m_pHeaders = nullptr;
    VHDX::VhdxTransactionLog* m_pTransactionLog = nullptr;
    VHDX::VhdxSecureFile* m_pSecureFile = nullptr;
    bool m_logged = false;
    VHDX::RegionTableComposite* m_pRegions = nullptr;
    VHDX::MetadataManager* m_pMetadata = nullptr;
    VHDX::VhdxBat* m_pBat = nullptr;
    VHDX::ConcatenatedDataBlock* m_pDataBlock = nullptr;
    VHDX::ConcatenatedSectorBitmap* m_pSectorBitmap = nullptr;
    IMultiPartFile* m_pFile = nullptr;
    uint32_t m_sectorSize = 512;
    uint32_t m_physicalSectorSize = 512;
    uint32_t m_blockSize = 0;
    uint64_t m_diskSize = 0;  // bytes
    uint64_t m_metaOffset = 0;
    uint64_t m_metaLength = 0;
    uint64_t m_logOffset = 0;
    uint64_t m_logLength = 0;
    bool m_hasParent = false;
    bool m_readOnly = false;
    bool m_createdFile = false;    // the file is ours to close even when creating failed
    bool m_dataGuidFresh = false;  // renewed since the open or since a child took it
    uint8_t m_page83[16] = {};
    Result m_parentRefusal = api::kOk;       // why AcceptParent last refused
    ImageDisk* m_pAcceptedParent = nullptr;  // what AcceptParent last let through
};

// The geometry function of the VHDX row.
void GetVHDXGeometry(uint64_t sectors, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack);

}  // namespace imagemgm
