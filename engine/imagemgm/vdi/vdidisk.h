// VDI images: a 512-byte header, a map of 32-bit block indices and the data
// blocks, in the older (major version 0) or the 1.x header layout. Dynamic
// images append blocks on first write, fixed ones have all of them from the
// start, and differencing ones (undo, diff) read the blocks they never
// wrote from the parent the caller attached.
//
// The map is outside data: an entry that points past the file's end, or at
// a block another entry names, makes the image damaged (kErrDamaged) and it
// is not opened. Allocating writes append their blocks and keep the new
// map entries in memory (reads see them at once); at a commit point (Commit,
// close, or enough pending blocks) the appended data is flushed, then the
// pending entries go on the file and are flushed, then the header's block
// count, so a cut anywhere leaves either the old or the new block mapped,
// and unmapped appended blocks are only leaks.
#pragma once

#include <cstdint>

#include "imagemgm/base/imdisk.h"
#include "imagemgm/base/imutil.h"

namespace imagemgm {

class ImDiskVdi;

class ImExtentVdi final : public ImExtent {
public:
    // New blocks waiting for a commit point: at most this many, and at most
    // kPendingBytes of their data. Each commit point costs three flushes of
    // the file, so batches are large; a cut leaks at most this much space
    // and loses only writes that no commit had made durable.
    static constexpr uint32_t kPendingBlocks = 1024;
    static constexpr uint64_t kPendingBytes = uint64_t{1} << 30;

    ImExtentVdi(ImDiskVdi* disk, api::IMemoryManager* mm, api::ILog* log)
        : ImExtent(mm, log), m_pDisk(disk), m_map(mm, log) {}
    ~ImExtentVdi() override;

    // Checks the layout and every map entry against the file. `fileSize` is
    // in sectors of `sectorSize`.
    Result Open(IMultiPartFile* file, uint64_t fileSize, uint32_t sectorSize, uint32_t cbBlock,
                uint32_t cbBlockExtra, uint64_t offBlocks, uint32_t cBlocks, uint64_t offData,
                uint32_t cBlocksAllocated);

    Result Close(bool closeFile) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    // mask bit 0 maps new blocks, bit 1 writes the data.
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override;
    uint32_t GetBlockSize() override;
    IMultiPartFile* GetFile() override { return m_pFile; }
    void TraceInfo() override;

    // Blocks mapped on the file (the header's count may lag behind after a
    // cut); pending ones are not counted until committed.
    uint32_t GetAllocatedBlocks() const { return m_allocated; }
    // Flushes the appended data, then writes the pending map entries and
    // flushes them. The header's count is the disk's to write after this.
    Result CommitMap();
    bool IsPendingFull() const { return m_pendingCount >= m_pendingLimit; }
    bool HasPending() const { return m_pendingCount != 0; }

private:
    static constexpr uint32_t kFree = 0xFFFFFFFF;
    static constexpr uint32_t kDiscarded = 0xFFFFFFFE;  // VirtualBox's "zero block"

    // Pending entries closer than this are written together with the
    // on-file entries between them.
    static constexpr uint32_t kMapGap = 128;

    struct Pending {
        uint32_t block;
        uint32_t index;
    };

    static bool IsMapped(uint32_t entry) { return entry < kDiscarded; }
    uint64_t BlockPosition(uint32_t index) const {
        return m_offData + uint64_t{index} * m_cbBlock + (uint64_t{index} + 1) * m_cbBlockExtra;
    }
    Result Entry(uint64_t block, uint32_t* entry);
    Result CheckMap();
    // Maps disk blocks block … block + n - 1 to data blocks first … in
    // memory, until the next commit point.
    Result MapRun(uint64_t block, uint64_t n, uint32_t first);
    // The pending entry of `block`, or null.
    const Pending* FindPending(uint64_t block) const;
    // Fills [at, at + length) of the new blocks' file area from the parent's
    // bytes at disk offset `diskOffset`.
    Result CopyFromParent(ImageDisk* parent, uint64_t diskOffset, uint64_t at, uint64_t length);
    Result ReportParentRead(Result r);

    ImDiskVdi* m_pDisk;
    IMultiPartFile* m_pFile = nullptr;
    ImDWORDAllocTable m_map;
    uint32_t m_sectorSize = 512;
    uint32_t m_cbBlock = 0;
    uint32_t m_cbBlockExtra = 0;
    uint64_t m_offBlocks = 0;
    uint32_t m_cBlocks = 0;
    uint64_t m_offData = 0;
    uint64_t m_fileBytes = 0;
    uint64_t m_append = 0;  // file offset of the next new block
    uint32_t m_allocated = 0;
    Pending* m_pPending = nullptr;  // sorted by block
    uint32_t m_pendingCount = 0;
    uint32_t m_pendingLimit = 1;
};

class ImDiskVdi final : public ImDisk {
public:
    static constexpr uint32_t kHeaderSize = 512;
    static constexpr uint32_t kSignature = 0xBEDA107F;
    static constexpr uint32_t kBlockBytes = 0x100000;  // created images
    // Larger blocks are refused; VirtualBox and qemu write 1 MiB.
    static constexpr uint32_t kMaxBlockBytes = 0x10000000;

    enum Type : uint32_t { kNormal = 1, kFixed = 2, kUndo = 3, kDiff = 4 };

    explicit ImDiskVdi(const ImageParam& param) : ImDisk(param) {}

    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatVdi; }
    void GetFormatInfo(FormatInfo* info, bool forCreation) override;
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override;
    void GetUuid(uint8_t uuid[16]) override;

    // uuidCreate and uuidModify; either may be null; zero without a header.
    void GetUuids(GUID* creation, GUID* modification);
    // Rewrites the header when the block count changed.
    Result UpdateHeader();
    // A commit point: the pending map entries, then the header's count.
    Result CommitAllocations();

    uint8_t* GetBlockBuffer();
    uint32_t GetBlockBufferSize() const { return m_blockBufferSize; }

protected:
    Result CloseInternal(bool opened) override;
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                          ImageCreationInfo* info) override;
    Result FinalizeWrite() override;
    Result InternalCommit() override { return CommitAllocations(); }
    void TraceFormatInfo() override;
    void TraceFormatExtentInfo(uint32_t) override {}
    Result AcceptParent(ImageDisk* parent) override;

private:
    ~ImDiskVdi() override;

    bool IsNewLayout() const;
    uint32_t Get32(uint32_t offset) const;
    void Put32(uint32_t offset, uint32_t value);
    uint32_t Field(uint32_t newOffset, uint32_t oldOffset) const {
        return Get32(IsNewLayout() ? newOffset : oldOffset);
    }
    uint64_t DiskBytes() const;
    uint32_t BlockCountOffset() const { return IsNewLayout() ? 388 : 368; }
    const uint8_t* Linkage() const { return m_pHeader + (IsNewLayout() ? 424 : 404); }
    Result AddVdiParentPaths();
    Result CreateEmptySparseExtent(IMultiPartFile* file, uint64_t* fileSize);
    static constexpr uint32_t kScratch = 270;  // trace line buffer
    void TraceBytes(char* scratch, const char* label, uint32_t at, uint32_t n, bool asText,
                    bool shortZero);
    void TraceGeometry(const char* name, uint32_t at);
    void TraceId(char* scratch, const char* label, uint32_t at);

    uint8_t* m_pHeader = nullptr;  // kHeaderSize bytes
    uint8_t* m_pBlockBuffer = nullptr;
    uint32_t m_blockBufferSize = 0;
    bool m_commitOwed = false;  // a commit point failed part of the way
};

// The geometry function of the VDI row: size / 1008 cylinders, 16 heads,
// 63 sectors.
void GetVDIGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                    uint32_t& sectorsPerTrack);

}  // namespace imagemgm
