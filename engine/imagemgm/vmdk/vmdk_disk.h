// VMDK images: a text descriptor (its own file, or embedded in a monolithic
// sparse extent) naming flat and sparse extents. Sparse extents come in the
// hosted form (grain directory and tables preallocated after the header)
// and the stream-optimized form (compressed grains with metadata markers,
// the directory and a footer at the end of the file, written in one append
// pass).
//
// Everything read from the files is outside data: extent names and the
// parent hint must name files in the descriptor's folder; a directory or
// table entry pointing into metadata, past the end of the file or at a
// grain another entry names makes the image damaged (kErrDamaged) before
// anything is written. A child opens only the parent whose CID it recorded.
// A new grain reaches the file, flushed, before its table entry.
#pragma once

#include <cstdint>

#include "imagemgm/base/imdisk.h"
#include "imagemgm/vmdk/vmdk_desc.h"

namespace api {
class ICompress;
}

namespace imagemgm {

class ImDiskVmdk;

inline constexpr uint32_t kVmdkSparseMagic = 0x564D444B;  // "KDMV"
inline constexpr uint64_t kVmdkGdAtEnd = ~uint64_t{0};

enum VmdkSparseFlag : uint32_t {
    kVmdkValidEol = 0x1,
    kVmdkRedundant = 0x2,
    kVmdkZeroGrain = 0x4,
    kVmdkCompressed = 0x10000,
    kVmdkMarkers = 0x20000,
};

// The 512-byte hosted sparse extent header (also the footer's form).
struct VmdkSparseHeader {
    uint32_t magicNumber;
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;
    uint64_t grainSize;
    uint64_t descriptorOffset;
    uint64_t descriptorSize;
    uint32_t numGTEsPerGT;
    uint64_t rgdOffset;
    uint64_t gdOffset;
    uint64_t overHead;
    uint8_t uncleanShutdown;
    uint8_t eol[4];
    uint16_t compressAlgorithm;

    void Decode(const uint8_t* raw);
    // Into raw; the padding bytes are left as they are.
    void Encode(uint8_t* raw) const;
    uint32_t EolChars() const {
        return uint32_t{eol[0]} | uint32_t{eol[1]} << 8 | uint32_t{eol[2]} << 16 |
               uint32_t{eol[3]} << 24;
    }
};

// The format record of VMDK inside FormatInfo (kind is the create type).
struct VmdkFormatInfo {
    uint32_t createType;
    uint32_t adapterType;
    uint32_t hwVersion;
    uint32_t toolsVersion;
    uint32_t cid;
    uint32_t uuidKind;
    uint8_t uuid[68];          // kind 2: 16 bytes; kind 1: presence word, four GUIDs
    uint32_t presence;         // 0x2 CID, 0x8 create type, 0x10 adapter, 0x100 hw, 0x200 tools
    uint32_t streamOptimized;  // bit 0 on creation: a writable compressed image
};
static_assert(sizeof(VmdkFormatInfo) <= sizeof(FormatInfo));

// A table of fixed-size entries that can be served from a whole-table
// cache instead of the file.
class AllocTableCache : public ImAllocTable {
public:
    using ImAllocTable::ImAllocTable;
    using ImAllocTable::Write;

    void SetCache(uint8_t* cache) { m_pCache = cache; }
    Result Read(uint64_t index, void* entry) override;
    Result Write(uint64_t index, const void* entry) override;

protected:
    uint8_t* m_pCache = nullptr;
};

// The grain-table view of one sparse extent: the directory (and its
// redundant copy) held in memory, the current table through a window of
// 128 entries, and during an append pass the one table being filled.
class VMDKGrainTable : public AllocTableCache {
public:
    VMDKGrainTable(api::IMemoryManager* mm, api::ILog* log) : AllocTableCache(mm, log) {}
    ~VMDKGrainTable() override;

    using AllocTableCache::Init;
    // Loads the directories; entries are checked by Check.
    Result Init(IMultiPartFile* file, uint32_t sectorSize, const VmdkSparseHeader& header,
                bool redundant);
    uint32_t GetDirectoryEntries() const { return m_gdEntries; }
    uint32_t GetTableSectors() const { return m_gtSectors; }
    // entry of grain n; table index and directory entry may be null.
    Result ReadEx(uint64_t n, uint32_t* entry, uint32_t* table, uint32_t* gde);
    // Sets the table entries of grains n .. n + count - 1 to first, first +
    // step, ...; one write per table (and per redundant table).
    Result WriteRun(uint64_t n, uint32_t count, uint32_t first, uint32_t step);
    uint32_t GetGT(uint32_t t) const { return t < m_gdEntries ? m_pGD[t] : 0; }
    void SetGDE(uint32_t t, uint32_t entry) {
        if (t < m_gdEntries) {
            m_pGD[t] = entry;
        }
    }
    const uint32_t* GetGD() const { return m_pGD; }
    const uint32_t* GetRGD() const { return m_pRGD; }
    void SetGD(uint64_t gd, uint64_t rgd) {
        m_gdSector = gd;
        m_rgdSector = rgd;
    }
    // Drops what the window holds (after the file changed under it).
    void Forget() { Replace(0); }

private:
    Result SelectTable(uint32_t sector);

    IMultiPartFile* m_pMpFile = nullptr;
    uint32_t m_sectorSize = 512;
    uint32_t m_perTable = 0;
    uint32_t m_gdEntries = 0;
    uint32_t m_gtSectors = 0;
    uint64_t m_gdSector = 0;
    uint64_t m_rgdSector = 0;
    uint32_t* m_pGD = nullptr;
    uint32_t* m_pRGD = nullptr;  // null without a redundant directory
};

class ImExtentVmdk final : public ImExtent {
public:
    ImExtentVmdk(ImDiskVmdk* disk, api::IMemoryManager* mm, api::ILog* log);

    // Opens a sparse extent; `firstSector` is where it starts in the disk.
    // The header in use (the footer of a stream) goes to *header.
    Result Open(IMultiPartFile* file, uint64_t fileSize, uint64_t firstSector,
                VmdkSparseHeader* header);

    Result Close(bool closeFile) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    // mask bit 0 sets table entries, bit 1 writes data.
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override;
    uint32_t GetBlockSize() override;
    IMultiPartFile* GetFile() override { return m_pFile; }
    void TraceInfo() override;

    // The append pass of a stream-optimized extent: from OpenForCommit on,
    // grains are appended front to back; Commit writes the last table, the
    // directory and the footer. For other extents Commit writes the table
    // entries of new grains still pending.
    Result OpenForCommit();
    Result Commit();

    Result FastWriteBytes(uint64_t offset, size_t length, const uint8_t* data, uint32_t mask,
                          size_t& done, uint32_t flags);
    Result SimpleWriteBytes(uint64_t offset, size_t length, const uint8_t* data, uint32_t mask,
                            size_t& done, uint32_t flags);

    const VmdkSparseHeader& GetHeader() const { return m_header; }
    bool HasTail() const { return m_pTail != nullptr; }
    bool InPass() const { return m_inPass; }
    // Laid out in this session: a compressed hosted extent may then be
    // written without a pass.
    void SetFresh() { m_fresh = true; }
    bool IsWritable() const;
    uint64_t GetGrainBytes() const { return m_header.grainSize * 512; }

private:
    Result Check();
    Result Entry(uint64_t grain, uint32_t* entry);
    Result ReadGrain(uint64_t grain, uint32_t entry);
    // The whole grain n into the grain buffer from the parent, or zeros.
    Result FillFromParent(uint64_t grain);
    Result AllocateGT();
    Result Damaged(int line, const char* what);
    // New grains whose data is on the file but whose table entries are not
    // yet: written in one group, after a flush, at the bound, on Commit and
    // on close.
    Result CommitPending();

    ImDiskVmdk* m_pDisk;
    IMultiPartFile* m_pFile = nullptr;
    VmdkSparseHeader m_header = {};
    uint8_t m_raw[512] = {};  // the header in use, as on the file
    VMDKGrainTable m_grains;
    uint64_t m_nextFree = 0;  // sectors
    uint64_t m_fileSectors = 0;
    uint64_t m_firstSector = 0;
    uint8_t* m_pTail = nullptr;  // footer marker, footer, end marker
    api::ICompress* m_pCodec = nullptr;
    bool m_inPass = false;
    bool m_fresh = false;
    uint32_t m_passTable = 0;
    bool m_passDirty = false;
    uint32_t* m_pPassGD = nullptr;
    uint32_t* m_pPassGT = nullptr;
    struct Pending {
        uint64_t grain;
        uint32_t entry;
    };
    static constexpr uint32_t kPendingMax = 512;
    Pending* m_pPending = nullptr;
    uint32_t m_pending = 0;
    // Grain tables whose sound copy goes over the other before the first
    // write (an open writes nothing, whatever follows it).
    struct TableMend {
        uint32_t table;
        uint32_t from;  // the sound copy's sector, which reads use meanwhile
        uint32_t to;
        bool primary;  // `to` is the primary copy
    };
    Result MendTables();
    TableMend* m_pMends = nullptr;
    uint32_t m_mends = 0;
};

class ImDiskVmdk final : public ImDisk {
public:
    explicit ImDiskVmdk(const ImageParam& param);

    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatVmdk; }
    void GetFormatInfo(FormatInfo* info, bool forCreation) override;
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return 512; }
    void GetUuid(uint8_t uuid[16]) override;
    bool IsStreamOptimized() override;
    Result SetParentLink(const char* path, ImageDisk* parent) override;

    const VMDKDescParserResult* GetRecord() const { return m_pRecord; }
    uint8_t* GetGrainBuffer() const { return m_pGrain; }
    uint8_t* GetCompressBuffer() const { return m_pCompress; }
    api::ICompressFactory* GetCompressFactory() const { return m_param.compress; }
    // Rewrites the descriptor with `path` as the parent hint (null: none).
    Result UpdateDescriptor(const char* parentPath);

    // Sizes of a new image's extents; kErrInvalid outside the limits.
    static Result CalculateSizeAndCountOfExtents(const ImageCreationInfo* info,
                                                 uint64_t* extentSize, uint64_t* lastSize,
                                                 uint32_t* count);
    // The layouts of new sparse extents; *fileSize is the file's length.
    Result CreateEmptySparseHostedExtent(IMultiPartFile* file, uint64_t descriptorSectors,
                                         uint64_t capacity, uint32_t extraFlags,
                                         uint64_t* fileSize);
    Result CreateEmptySparseStreamOptimizedExtent(IMultiPartFile* file, uint64_t descriptorSectors,
                                                  uint64_t capacity, uint64_t* fileSize);

protected:
    Result CloseInternal(bool closeFiles) override;
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                          ImageCreationInfo* info) override;
    bool IsWriteDenied() override;
    Result InternalOpenForCommit() override;
    Result InternalCommit() override;
    uint32_t GetNumberOfFilesEx() override;
    IMultiPartFile* GetFileEx(uint32_t index) override;
    void TraceFormatInfo() override;
    void TraceFormatExtentInfo(uint32_t index) override;
    Result AcceptParent(ImageDisk* parent) override;

private:
    ~ImDiskVmdk() override;

    Result BuildDescriptorInfo(const char* path, ImDisk* parent, const char* parentPath,
                               ImageCreationInfo* info, uint32_t* count,
                               VMDKDescParserResult** out);
    Result AddVmdkParentPaths(const char* hint, const char* descriptorPath);
    // The full path of a name from the descriptor, or kErrDamaged when it
    // leads out of the descriptor's folder. out has `size` bytes.
    Result ResolveName(const char* name, const char* descriptorPath, char* out, uint32_t size);
    Result ResolveParentHint(const char* hint, const char* descriptorPath, char* out,
                             uint32_t size);
    Result AllocateBuffers();
    Result WriteDescriptor(const VMDKDescParserResult* record);
    // The inherited values: this record's, then each VMDK parent's.
    void RetrieveDescInfo(VMDKDescInfo* out);

    IMultiPartFile* m_pDescFile = nullptr;  // null when embedded
    VMDKDescParser m_parser;
    VMDKDescParserResult* m_pRecord = nullptr;
    uint8_t* m_pGrain = nullptr;
    uint8_t* m_pCompress = nullptr;
    uint64_t m_grainBytes = 0;
};

}  // namespace imagemgm
