// VHD images: fixed ones (the disk's bytes, then a 512-byte footer), and
// dynamic and differencing ones (a copy of the footer at offset 0, the
// dynamic header, a block allocation table and blocks of a sector bitmap
// followed by the data, the footer at the end). All numbers on disk are
// big-endian.
//
// The table is outside data: an entry that points into the metadata, past
// the footer or at a block another entry names makes the image damaged
// (kErrDamaged) and it is not opened. New blocks go where the footer was:
// the blocks are written and flushed before their table entries, and the
// footer moves behind them last, so a cut anywhere leaves every sector as
// it was or as written. New blocks are named in groups (up to 1024 of them,
// and on Commit and Close), so that a run of writes costs two flushes per
// group, not per block. A file whose tail footer is gone opens from the
// copy at offset 0.
//
// A differencing image names its parent by the parent's unique id and time
// stamp; a parent that does not carry them is refused (kErrDamaged) unless
// forced through AttachParent.
#pragma once

#include <cstdint>

#include "imagemgm/base/imdisk.h"
#include "imagemgm/base/imutil.h"

namespace imagemgm {

struct VHDDiskFooter {
    char cookie[8];  // "conectix"
    uint8_t features[4];
    uint8_t version[4];
    uint8_t dataOffset[8];  // the dynamic header; all ones for a fixed image
    uint8_t timeStamp[4];   // seconds since 2000-01-01 00:00:00 UTC
    uint8_t creatorApp[4];
    uint8_t creatorVersion[4];
    uint8_t creatorHostOs[4];
    uint8_t originalSize[8];  // bytes
    uint8_t currentSize[8];   // bytes
    uint8_t geometry[4];      // cylinders (16 bits), heads, sectors per track
    uint8_t diskType[4];      // 2 fixed, 3 dynamic, 4 differencing
    uint8_t checksum[4];
    uint8_t uniqueId[16];
    uint8_t savedState;
    uint8_t reserved[427];
};
static_assert(sizeof(VHDDiskFooter) == 512);

struct VHDParentLocator {
    uint8_t code[4];  // "W2ku", "W2ru", "Wi2k", "Wi2r"
    uint8_t dataSpace[4];
    uint8_t dataLength[4];
    uint8_t reserved[4];
    uint8_t dataOffset[8];
};
static_assert(sizeof(VHDParentLocator) == 24);

struct VHDDynamicDiskHeader {
    char cookie[8];  // "cxsparse"
    uint8_t dataOffset[8];
    uint8_t tableOffset[8];
    uint8_t version[4];
    uint8_t maxTableEntries[4];
    uint8_t blockSize[4];  // bytes
    uint8_t checksum[4];
    uint8_t parentUniqueId[16];
    uint8_t parentTimeStamp[4];
    uint8_t reserved1[4];
    uint8_t parentUnicodeName[512];  // UTF-16 big-endian, no terminator
    VHDParentLocator locators[8];
    uint8_t reserved2[256];
};
static_assert(sizeof(VHDDynamicDiskHeader) == 1024);

// The format's share of FormatInfo.
struct VhdFormatInfo {
    uint32_t kind;  // 0 fixed, 1 dynamic, 2 differencing
    uint32_t creatorApp;
    uint32_t creatorVersion;
    uint32_t creatorHostOs;
    uint8_t uniqueId[16];  // all zeros: a fresh one is drawn
    uint8_t unused[112];
};
static_assert(sizeof(VhdFormatInfo) == sizeof(FormatInfo));

// Block size and extra zero sectors after the table, by creator.
struct VhdCreatorApp {
    uint32_t app;
    uint32_t blockSize;
    uint32_t extraSectors;
};
extern const VhdCreatorApp a_creatorApps[6];
inline constexpr uint32_t kVhdCreatorOwn = 0x76726420;  // "vrd "
// Creation flag: the size as given, not grown to a whole geometry, for an
// image that is to read through a parent of that size.
inline constexpr uint32_t kVhdCreateExactSize = 0x1;
inline constexpr uint32_t kVhdDefaultBlockSize = 0x80000;

class ImDiskVhd;

class ImExtentVhd final : public ImExtent {
public:
    ImExtentVhd(ImDiskVhd* disk, api::IMemoryManager* mm, api::ILog* log)
        : ImExtent(mm, log), m_pDisk(disk), m_bat(mm, log) {}

    // Checks every table entry against the file: a block lies between the
    // metadata and the footer, clear of `reserved` (pairs of start, end in
    // bytes) and of every other block.
    Result Open(IMultiPartFile* file, uint64_t tableOffset, uint32_t maxTableEntries,
                uint32_t blockSize, const uint64_t (*reserved)[2], uint32_t reservedCount);

    Result Close(bool closeFile) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override { return uint64_t{m_entries} * (m_blockSize / 512); }
    uint32_t GetBlockSize() override { return m_blockSize / 512; }
    IMultiPartFile* GetFile() override { return m_pFile; }
    void TraceInfo() override;

    uint32_t GetBitmapBytes() const { return m_bitmapBytes; }
    // Names the blocks written since the last commit in the table and moves
    // the footer behind them; the disk calls it on commit and close.
    Result Commit();

private:
    static constexpr uint32_t kFree = 0xFFFFFFFF;
    static constexpr uint32_t kBatch = 1024;  // new blocks committed together

    Result Entry(uint64_t block, uint32_t* entry);
    Result CheckTable(const uint64_t (*reserved)[2], uint32_t reservedCount);
    Result LoadBitmap(uint64_t block, uint32_t entry);
    bool Bit(uint32_t sector) const {
        return (m_pBitmap[sector / 8] & (0x80u >> (sector % 8))) != 0;
    }
    // The bytes a sector held before it was stored here: the parent's, or
    // zeros.
    Result OldBytes(ImageDisk* parent, uint64_t diskOffset, uint8_t* out, size_t length);
    // A block written but not yet named in the table.
    bool PendingEntry(uint64_t block, uint32_t* entry) const;
    Result WriteStored(ImageDisk* parent, uint64_t block, uint32_t entry, bool named,
                       uint64_t inBlock, const uint8_t* data, size_t piece);
    Result WriteNew(ImageDisk* parent, uint64_t block, uint64_t inBlock, const uint8_t* data,
                    size_t piece);

    ImDiskVhd* m_pDisk;
    IMultiPartFile* m_pFile = nullptr;
    ImDWORDAllocTable m_bat;
    uint64_t m_tableOffset = 0;
    uint32_t m_entries = 0;
    uint32_t m_blockSize = 0;  // bytes
    uint32_t m_bitmapBytes = 0;
    uint8_t* m_pBitmap = nullptr;
    uint32_t m_bitmapBlock = 0;  // == m_entries: none loaded
    uint8_t* m_pSector = nullptr;
    // Blocks on the file that the table does not name yet, committed
    // together when there are kBatch of them, on commit and on close.
    uint32_t* m_pPending = nullptr;  // pairs of block, entry
    uint32_t m_pendingCount = 0;
    uint64_t m_append = 0;  // where the next new block goes while some are pending
};

class ImDiskVhd final : public ImDisk {
public:
    static constexpr uint32_t kFooterSize = 512;
    static constexpr uint32_t kHeaderSize = 1024;
    // Larger blocks are refused; the writers known use 2 MiB at most.
    static constexpr uint32_t kMaxBlockBytes = 0x10000000;

    enum DiskType : uint32_t { kFixed = 2, kDynamic = 3, kDifferencing = 4 };

    explicit ImDiskVhd(const ImageParam& param) : ImDisk(param) {}

    Result SetParentLink(const char* path, ImageDisk* parent) override;
    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatVhd; }
    void GetFormatInfo(FormatInfo* info, bool forChild) override;
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return 512; }
    void GetUuid(uint8_t uuid[16]) override;

    const VHDDiskFooter* GetFooter() const { return m_pFooter; }
    const VHDDynamicDiskHeader* GetHeader() const { return m_pHeader; }
    uint64_t GetFooterPosition() const { return m_footerPosition; }
    uint32_t GetFooterLength() const { return m_footerLength; }
    // The footer now lies at `position`, `length` bytes long.
    void MoveFooter(uint64_t position, uint32_t length) {
        m_footerPosition = position;
        m_footerLength = length;
    }

    // The two locator texts of `parentPath` as seen from `childPath`: the
    // absolute one at the area's start, the relative one after it, each
    // padded to whole sectors. With a null buffer only the sizes.
    static Result CreateLocator(api::IMemoryManager* mm, const char* parentPath,
                                const char* childPath, void* buffer, uint32_t* areaSize,
                                uint32_t* absoluteLength, uint32_t* relativeLength);

protected:
    // Names the blocks written since the last commit.
    Result CloseInternal(bool opened) override;
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                          ImageCreationInfo* info) override;
    Result InternalCommit() override;
    void TraceFormatInfo() override;
    void TraceFormatExtentInfo(uint32_t) override {}
    Result AcceptParent(ImageDisk* parent) override;

private:
    ~ImDiskVhd() override;

    Result AddVhdParentPaths(VHDDynamicDiskHeader* header, IMultiPartFile* file, uint64_t fileSize,
                             const char* imagePath);
    Result OpenLocators(VHDDynamicDiskHeader* header, IMultiPartFile* file, uint64_t fileSize,
                        const char* imagePath);
    Result CreateEmptySparseExtent(IMultiPartFile* file, VHDDiskFooter* footer,
                                   VHDDynamicDiskHeader* header, const void* locatorData,
                                   uint64_t locatorOffset, uint32_t locatorSize,
                                   uint64_t* fileSize);
    // Reads a footer at `offset` (`length` bytes, 511 or 512) and checks it.
    Result ReadFooter(IMultiPartFile* file, uint64_t offset, uint32_t length, VHDDiskFooter* footer,
                      bool* valid);
    Result Fail(Result code, int line);

    VHDDiskFooter* m_pFooter = nullptr;
    VHDDynamicDiskHeader* m_pHeader = nullptr;  // none for a fixed image
    uint64_t m_footerPosition = 0;
    uint32_t m_footerLength = kFooterSize;
};

// The geometry function of the VHD row. Past 65535 x 16 x 255 sectors it
// answers that largest geometry, which readers take as "size by the
// footer's current size".
void GetVHDGeometry(uint64_t sectors, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                    uint32_t& sectorsPerTrack);

// The size a new image of `sectors` gets: the least whole geometry that
// holds them, since readers that do not know the creator size a VHD by its
// cylinders, heads and sectors; above the geometry's reach, `sectors`.
uint64_t VhdGeometrySectors(uint64_t sectors);

// Names part `part` of a split image: disk.vhd gives disk.v01 ... disk.v99,
// then disk.100.
uint32_t create_next_vhd_name(const char* basePath, uint32_t part, char* out);

// The checksum of a footer or header: the one's complement of the byte sum,
// the 4 bytes at `skip` left out.
uint32_t VhdChecksum(const void* data, uint32_t length, uint32_t skip);

}  // namespace imagemgm
