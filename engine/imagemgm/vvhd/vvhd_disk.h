// A vvhd image: a main file that describes the disk ("Vdi:"), carries a
// comment ("Vdc:"), one extent info record ("Vei:") per stored extent with
// its block index (a BAT of "Vea:" index pages), the parts info records
// ("Vpi:") and, after a clean close, an end record ("Vae:"); and one extent
// file per stored extent (possibly split into parts) holding the block
// records ("Vbd:"). A gap between stored extents stores nothing and reads
// from the parent. A differencing child links to its parent by a relative
// path and records the parent's identifier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/base/imdisk.h"
// Also declares the codec interfaces and the block helpers both formats use.
#include "imagemgm/zove/zove_disk.h"

namespace imagemgm {

class ExtentFile;
class ImDiskVvhd;

// The key text an image is enciphered under when the caller gives none.
void GetDefaultVvhdKey(const void** key, uint32_t* length);

// Control codes.
inline constexpr uint32_t kVvhdQuery = 0x800001;
inline constexpr uint32_t kVvhdCheckBlock = 0x800002;
inline constexpr uint32_t kVvhdAllocRange = 0x800003;
inline constexpr uint32_t kVvhdGetRawBlock = 0x800004;
inline constexpr uint32_t kVvhdSaveRawBlock = 0x800005;

// Image flags.
inline constexpr uint32_t kVvhdBigCache = 0x1000;
inline constexpr uint32_t kVvhdRawAccess = 0x10000;

inline constexpr uint32_t kVvhdDiskMagic = 0x3A696456;     // "Vdi:"
inline constexpr uint32_t kVvhdCommentMagic = 0x3A636456;  // "Vdc:"
inline constexpr uint32_t kVvhdExtentMagic = 0x3A696556;   // "Vei:"
inline constexpr uint32_t kVvhdPageMagic = 0x3A616556;     // "Vea:"
inline constexpr uint32_t kVvhdEndMagic = 0x3A656156;      // "Vae:"

inline constexpr uint32_t kVvhdEntriesPerPage = 1024;
inline constexpr uint32_t kVvhdPageAllocated = 0x7000;
inline constexpr uint32_t kVvhdPageRecord = 0x6034;
inline constexpr uint32_t kVvhdPageWrite = 0x6200;
inline constexpr uint32_t kVvhdCachedPages = 8;
inline constexpr uint32_t kVvhdExtentInfoSize = 144;

// The FormatInfo of a vvhd image.
struct VvhdFormatInfo {
    uint8_t id[16];
    uint64_t maxPartSize;  // 0: no limit
    uint32_t sectorSize;   // 0: 512
    uint32_t blockSize;    // 0: 524288
    uint32_t diskFlags;
    uint32_t mediaType;
    uint64_t appValue;
    uint32_t appVersion;
    char label[64];
    uint32_t compressId;
    uint32_t compressLevel;
    uint32_t cipherWord;
    uint32_t extentCount;
    uint32_t reserved;
    const uint64_t* extents;  // per extent: first sector, sector count
};
static_assert(sizeof(VvhdFormatInfo) == sizeof(FormatInfo));
static_assert(offsetof(VvhdFormatInfo, label) == 52);
static_assert(offsetof(VvhdFormatInfo, compressId) == 116);
static_assert(offsetof(VvhdFormatInfo, extents) == 136);

// A block's place in its extent file.
struct VvhdBlockAddress {
    uint64_t offset;  // ~0: not allocated
    uint64_t reserved;
    uint32_t allocated;  // ~0: read the record's frame first
    uint32_t reserved2;
};
static_assert(sizeof(VvhdBlockAddress) == 24);

// The two-level block index of an extent: the BAT (page offsets, kept in
// the extent info record) and the index pages appended to the main file.
// Pages are cached and written back on eviction and Flush; before any page
// or BAT entry is written the extent file is flushed, so that no entry ever
// names a record that is not on the disk.
class ImAllocTableIndex final : public ImBase {
public:
    using ImBase::ImBase;
    ~ImAllocTableIndex() override;

    Result Init(api::IFile* mainFile, api::IFile* dataFile, api::IHash* hash, uint64_t batOffset,
                uint64_t totalBlocks, uint32_t extent, uint32_t entriesPerPage,
                uint64_t* endOfData);
    void SetDataFile(api::IFile* dataFile) { m_pDataFile = dataFile; }
    Result Read(uint64_t block, VvhdBlockAddress* address);
    Result Write(uint64_t block, const VvhdBlockAddress& address);
    // Every dirty page, then the BAT window.
    Result Flush();
    // The whole BAT as "no page".
    Result ZeroInit();
    uint64_t GetBATSize() const { return m_pages * 8; }
    uint64_t GetTotalBlocks() const { return m_totalBlocks; }

private:
    struct Page {
        uint8_t* record;
        uint64_t offset;  // ~0: empty
        uint64_t number;
        uint64_t lastUse;
        bool dirty;
    };

    Result Fail(Result code, int line) const;
    Result GetPage(uint64_t page, bool create, Page** out);
    Result WritePage(Page* page);
    Result FlushData();

    api::IFile* m_pFile = nullptr;
    api::IFile* m_pDataFile = nullptr;
    api::IHash* m_pHash = nullptr;
    ImAllocTableD* m_pBat = nullptr;
    Page m_cache[kVvhdCachedPages] = {};
    uint64_t m_totalBlocks = 0;
    uint64_t m_pages = 0;
    uint32_t m_extent = 0;
    uint32_t m_perPage = 0;
    uint64_t* m_pEndOfData = nullptr;
    uint64_t m_clock = 0;
};

// A stored extent: its blocks in its extent file, found through its index,
// cached as VvhdBlock objects.
class ImExtentVvhd final : public ImExtent {
public:
    ImExtentVvhd(ImDiskVvhd* disk, api::IMemoryManager* mm, api::ILog* log);

    Result Create(IMultiPartFile* mainFile, uint64_t* endOfData, const uint8_t* info,
                  uint8_t* diskInfo, uint32_t imageFlags);
    Result Open(IMultiPartFile* mainFile, uint64_t* endOfData, uint32_t extent, uint32_t mode,
                uint8_t* diskInfo, uint32_t imageFlags);
    Result Flush(bool withInfos);

    // Destroys the extent, saving its blocks and infos first with flush.
    Result Close(bool flush) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override;
    uint32_t GetBlockSize() override { return m_sectorSize != 0 ? m_blockSize / m_sectorSize : 0; }
    IMultiPartFile* GetFile() override;
    void TraceInfo() override;
    Result PrefetchBytes(uint64_t offset, size_t length);
    Result FastGetBlockAllocRange(uint64_t block, uint32_t sector, uint32_t* count, bool* present);

    Result GetRawBlock(uint64_t block, void* output, uint32_t outputSize, uint32_t* length);
    // 0 valid, 1 not allocated, 2 damaged.
    Result CheckBlockCRC(uint64_t block, uint32_t* state);
    Result SaveRawBlock(const void* record, uint32_t length, uint32_t* allocation);

    uint64_t GetFirstSector() const;
    uint32_t GetNumber() const;
    uint32_t GetLostBlocks() const { return m_lostBlocks; }
    uint64_t GetLostBytes() const { return m_lostBytes; }
    uint64_t GetTotalBlocks() const { return m_pIndex != nullptr ? m_pIndex->GetTotalBlocks() : 0; }

private:
    struct Slot {
        VvhdBlock* block;
        uint64_t number;  // ~0: empty
        uint64_t lastUse;
    };

    ~ImExtentVvhd() override;
    Result Fail(Result code, int line) const;
    Result Setup(uint32_t imageFlags, uint8_t* diskInfo);
    Result MakePath(const char* name);
    Result WriteExtentInfo();
    Result WriteExtentDescriptor();
    Result SetBlocksNumber(uint32_t count);
    Result GetBlock(uint64_t block, bool create, VvhdBlock** out);
    Result LoadBlock(VvhdBlock* block, uint64_t number, const VvhdBlockAddress& address);
    Result ReadRecord(uint64_t number, const VvhdBlockAddress& address, uint8_t** record,
                      uint32_t* length);
    Result SaveBlock(Slot* slot);
    Result SaveRecord(VvhdBlock* block, uint64_t number, uint8_t* record, uint32_t allocation);
    Result ReadParent(uint64_t extentOffset, void* buffer, size_t length, uint32_t flags);
    uint32_t BlockSectors(uint64_t block) const;

    ImDiskVvhd* m_pDisk;
    IMultiPartFile* m_pMainFile = nullptr;
    ExtentFile* m_pFile = nullptr;
    api::IHash* m_pHash = nullptr;
    api::ICompress* m_pCompress = nullptr;
    api::ICrypt* m_pCrypt = nullptr;
    uint8_t* m_pDiskInfo = nullptr;
    uint64_t* m_pEndOfData = nullptr;
    uint32_t m_mode = 0;
    bool m_raw = false;
    ImAllocTableIndex* m_pIndex = nullptr;
    uint8_t m_info[kVvhdExtentInfoSize] = {};
    uint64_t m_infoOffset = 0;
    char* m_pPath = nullptr;
    uint8_t* m_pDescriptor = nullptr;
    uint32_t m_descriptorSize = 0;
    bool m_dirty = false;
    uint32_t m_sectorSize = 512;
    uint32_t m_blockSize = 0;
    uint64_t m_appendOffset = 0;
    Slot* m_pSlots = nullptr;
    uint32_t m_wanted = 0;
    uint32_t m_slots = 0;
    uint64_t m_clock = 0;
    uint32_t m_lostBlocks = 0;
    uint64_t m_lostBytes = 0;
};

// A gap between stored extents.
class ImExtentDummy final : public ImExtent {
public:
    ImExtentDummy(ImDiskVvhd* disk, api::IMemoryManager* mm, api::ILog* log, uint64_t firstSector,
                  uint64_t capacity)
        : ImExtent(mm, log), m_pDisk(disk), m_firstSector(firstSector), m_capacity(capacity) {}

    Result Close(bool) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t, const void*, size_t, uint32_t, size_t& done, uint32_t) override;
    Result GetBlockAllocRange(uint64_t, uint32_t, uint32_t* run, bool* allocated) override;
    uint64_t GetCapacity() override { return m_capacity; }
    uint32_t GetBlockSize() override { return 0; }
    IMultiPartFile* GetFile() override { return nullptr; }
    void TraceInfo() override;
    uint64_t GetFirstSector() const { return m_firstSector; }

private:
    ~ImExtentDummy() override = default;

    ImDiskVvhd* m_pDisk;
    uint64_t m_firstSector;
    uint64_t m_capacity;
};

class ImDiskVvhd final : public ImDisk {
public:
    explicit ImDiskVvhd(const ImageParam& param);

    Result SetParentLink(const char* path, ImageDisk* parent) override;
    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatVvhd; }
    void GetFormatInfo(FormatInfo* info, bool forCreation) override;
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override;
    void GetUuid(uint8_t uuid[16]) override;
    // Unlike the base, a refused parent is not attached (kErrDamaged, the
    // current one kept), and the parent it replaces is closed.
    Result AttachParent(ImageDisk* parent, bool force) override;
    Result FastGetAllocRange(uint64_t sector, uint64_t count, uint32_t depth, uint64_t* length,
                             bool* allocated);
    Result GetRawBlock(uint32_t extent, uint64_t block, void* output, uint32_t outputSize,
                       uint32_t* length);

    const uint8_t* GetDiskInfo() const { return m_pInfo; }
    const void* GetKey() const { return m_pKey; }
    uint32_t GetKeyLength() const { return m_keyLength; }
    api::ICompress* GetCompress() const { return m_pCompress; }
    api::ICrypt* GetCrypt() const { return m_pCrypt; }
    api::IHash* GetHash() const { return m_pHash; }
    uint32_t GetMode() const { return m_mode; }

protected:
    Result IoControlInternal(uint32_t code, const void* in, uint32_t inLength, void* out,
                             uint32_t outLength, size_t* returned) override;
    Result CloseInternal(bool closeFiles) override;
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                          ImageCreationInfo* info) override;
    Result InternalCommit() override;
    uint32_t GetNumberOfFilesEx() override;
    IMultiPartFile* GetFileEx(uint32_t index) override;
    void TraceFormatInfo() override;
    void TraceFormatExtentInfo(uint32_t) override {}
    Result AcceptParent(ImageDisk* parent) override;

private:
    ~ImDiskVvhd() override;

    Result Fail(Result code, int line) const;
    Result CopyKey(const void* password, uint32_t passwordLength);
    Result MakeLink(const char* parentPath, const char* childPath);
    Result ReadDiskInfo(IMultiPartFile* file);
    Result WriteDiskInfo();
    Result WriteDiskComment();
    Result WriteEndRecord();
    // The end record's length at the current end of data.
    uint64_t EndLength() const;
    Result CommitExtents(bool withInfos);
    Result AddDummy(uint64_t first, uint64_t capacity);

    api::ICompressFactory* m_pCompressFactory = nullptr;
    api::ICryptFactory* m_pCryptFactory = nullptr;
    api::IHashFactory* m_pHashFactory = nullptr;
    api::ICompress* m_pCompress = nullptr;
    api::ICrypt* m_pCrypt = nullptr;
    api::IHash* m_pHash = nullptr;
    uint8_t* m_pKey = nullptr;
    uint32_t m_keyLength = 0;
    uint64_t* m_pDefaultExtents = nullptr;
    uint8_t* m_pInfo = nullptr;
    IMultiPartFile* m_pFile = nullptr;
    uint64_t m_endOfData = 0;
    uint32_t m_mode = 0;
    uint32_t m_flags = 0;
    bool m_dirty = false;
    bool m_created = false;  // the main file is this object's
};

// The geometry function of the vvhd row.
void GetVVHDGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack);
// "YYYY.MM.DD hh:mm" of a time in 100-ns units since 1601 (17 bytes).
void AsciiTime(uint64_t time, char* out);
// "N GB, M MB" of a byte count; returns its length (out takes 48 bytes).
uint32_t AsciiNumber(uint64_t bytes, char* out);

}  // namespace imagemgm
