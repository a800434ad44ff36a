// The payload layer of VHDX images: the block allocation table (BAT), the
// sector bitmaps of differencing images and the payload blocks, read and
// written by the state their BAT entry gives, with new payload and bitmap
// blocks placed at the end of the file through an allocator.
//
// Entries read from the file are outside input: an entry that would send a
// read or write outside the file, into the header area or into a region the
// disk registered as reserved is refused (kErrDamaged) rather than
// followed. An allocating write orders its file writes so that a cut after
// any of them leaves every sector reading as before or after the write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/vhdx/vhdx_base.h"
#include "imagemgm/vhdx/vhdx_format.h"

namespace imagemgm {

class ImDisk;

// The table of 8-byte entries, 2048 of them in the window.
class ImUint64AllocTable : public ImAllocTable {
public:
    static constexpr uint32_t kWindowEntries = 2048;

    using ImAllocTable::ImAllocTable;
    using ImAllocTable::Init;

    virtual Result Init(api::IFile* file, uint64_t offset, uint64_t totalEntries);
};

namespace VHDX {

inline constexpr uint64_t kBlockUnit = uint64_t{1} << 20;  // BAT offsets count MiB
inline constexpr uint64_t kSectorsPerBitmapBlock = uint64_t{1} << 23;
inline constexpr uint32_t kBitmapWindowBytes = 4096;

// Payload block states of a BAT entry (the low three bits).
enum BatBlockState : uint32_t {
    kBatNotPresent = 0,
    kBatUndefined = 1,
    kBatZero = 2,
    kBatUnmapped = 3,
    kBatFullyPresent = 6,
    kBatPartiallyPresent = 7,
};

inline uint32_t BatState(uint64_t entry) {
    return static_cast<uint32_t>(entry & 7);
}
inline uint64_t BatOffset(uint64_t entry) {
    return entry & ~(kBlockUnit - 1);
}

class VhdxBat : public ImUint64AllocTable {
public:
    using ImUint64AllocTable::ImUint64AllocTable;
    using ImUint64AllocTable::Init;

    // The table's geometry; any out pointer may be null. False for a zero
    // size, block size or sector size, or a chunk ratio of 0.
    static bool CalculateBatMetric(uint64_t diskSize, uint32_t blockSize,
                                   uint32_t logicalSectorSize, bool hasParent,
                                   uint64_t* totalEntries, uint64_t* dataBlocks,
                                   uint64_t* sectorBitmapBlocks, uint64_t* chunkRatio);

    // The BAT region [batOffset, batOffset + batLength) of `file`. The block
    // size must be a power of two from 1 MiB to 256 MiB and the sector size
    // 512 or 4096.
    virtual Result Init(IMultiPartFile* file, uint64_t batOffset, uint64_t batLength,
                        uint64_t diskSize, uint32_t blockSize, uint32_t logicalSectorSize,
                        bool hasParent);

    // A range of the file no payload or bitmap block may overlap (the
    // metadata and log regions); the header area and the BAT itself are
    // known without it.
    Result AddReservedRange(uint64_t offset, uint64_t length);
    // The file whose size bounds the blocks, when the BAT is written through
    // another one (the log's); by default, and again after Init, the BAT's
    // own file.
    void SetPayloadFile(IMultiPartFile* file) { m_pPayloadFile = file; }

    // Entries of states 6 and 7 are checked against the file before they
    // are handed out; so are present sector-bitmap entries.
    Result GetEntryForDataBlock(uint64_t i, BatTableEntry& entry);
    Result SetEntryForDataBlock(uint64_t i, const BatTableEntry& entry);
    Result GetEntryForSBBlock(uint64_t k, BatTableEntry& entry);
    Result SetEntryForSBBlock(uint64_t k, const BatTableEntry& entry);
    // The raw entry at a table index, unchecked.
    Result GetEntryHelper(uint64_t index, BatTableEntry& entry);
    Result SetEntryHelper(uint64_t index, const BatTableEntry& entry);

    uint64_t GetDataBlockCount() const { return m_dataBlocks; }
    uint64_t GetSBBlockCount() const { return m_sbBlocks; }
    uint64_t GetChunkRatio() const { return m_chunkRatio; }
    bool HasParent() const { return m_hasParent; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint64_t GetDiskSize() const { return m_diskSize; }

    // Whether a block of `length` bytes at `offset` may be read or written:
    // inside the file, past the header area, clear of the BAT and of every
    // reserved range (kErrDamaged otherwise).
    Result CheckFileRange(uint64_t offset, uint64_t length);

private:
    static constexpr uint32_t kMaxReserved = 8;
    struct Range {
        uint64_t offset;
        uint64_t length;
    };

    void Clear();

    IMultiPartFile* m_pBatFile = nullptr;
    IMultiPartFile* m_pPayloadFile = nullptr;
    uint64_t m_batLength = 0;
    uint64_t m_diskSize = 0;
    uint32_t m_blockSize = 0;
    uint64_t m_dataBlocks = 0;
    uint64_t m_sbBlocks = 0;
    uint64_t m_chunkRatio = 0;
    bool m_hasParent = false;
    Range m_reserved[kMaxReserved] = {};
    uint32_t m_reservedCount = 0;
};

class IBitmap : public ImBase {
public:
    using ImBase::ImBase;

    virtual Result GetBitState(uint64_t bit, bool& state) = 0;
    // distance: how many bits from `first` do not have the wanted value
    // (count when none has it).
    virtual Result LookupBit(uint64_t first, uint64_t count, bool lookForSet,
                             uint64_t& distance) = 0;
    virtual Result SetBitSequence(uint64_t first, uint64_t count, bool value) = 0;
    virtual uint64_t GetCapacity() = 0;  // bits
    virtual Result FlushCache() = 0;
};

// One window of an on-disk bitmap, written back when it moves, on
// FlushCache and when the proxy is destroyed.
class BitmapProxy : public IBitmap {
public:
    using IBitmap::IBitmap;
    // A failed write-back is logged; the bits are then lost.
    ~BitmapProxy() override;

    // Writes back the window of the bitmap it covered before.
    Result Init(IMultiPartFile* file, uint64_t offset, uint64_t length, uint32_t windowSize);

    Result GetBitState(uint64_t bit, bool& state) override;
    Result LookupBit(uint64_t first, uint64_t count, bool lookForSet, uint64_t& distance) override;
    Result SetBitSequence(uint64_t first, uint64_t count, bool value) override;
    uint64_t GetCapacity() override { return m_length * 8; }
    Result FlushCache() override;

    // Loads the window holding bitmap byte `byteIndex`.
    Result ReplaceWindow(uint64_t byteIndex);

    bool IsWindowValid() const { return m_valid; }
    bool IsWindowDirty() const { return m_dirty; }

protected:
    // Forgets the window without writing it back (its bits belong to space
    // given back).
    void DropWindow();

private:
    bool Covers(uint64_t byteIndex) const {
        return m_valid && byteIndex >= m_windowStart && byteIndex - m_windowStart < m_windowSize;
    }

    IMultiPartFile* m_pFile = nullptr;
    uint64_t m_offset = 0;
    uint64_t m_length = 0;  // bytes
    uint8_t* m_pWindow = nullptr;
    uint32_t m_windowSize = 0;
    uint64_t m_windowStart = 0;  // byte index in the bitmap
    bool m_valid = false;
    bool m_dirty = false;
};

// The bitmap of one sector-bitmap block: bits below 2^23. A block that is
// not present has every bit clear, and is allocated when bits are set.
class SectorBitmap : public BitmapProxy {
public:
    using BitmapProxy::BitmapProxy;

    Result Init(IMultiPartFile* file, VhdxBat* bat, IAllocater* allocator, uint64_t block);
    Result SwitchToAnotherPart(uint64_t block, bool force);
    Result Allocate();
    Result Unallocate();

    Result GetBitState(uint64_t bit, bool& state) override;
    Result LookupBit(uint64_t first, uint64_t count, bool lookForSet, uint64_t& distance) override;
    Result SetBitSequence(uint64_t first, uint64_t count, bool value) override;
    uint64_t GetCapacity() override { return kSectorsPerBitmapBlock; }

    uint64_t GetCurrentBlock() const { return m_block; }
    uint32_t GetCurrentState() const { return m_state; }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};

    IMultiPartFile* m_pSbFile = nullptr;
    VhdxBat* m_pBat = nullptr;
    IAllocater* m_pAllocator = nullptr;
    uint32_t m_state = kBatNotPresent;
    uint64_t m_block = kNone;
};

// All sector-bitmap blocks as one bitmap of one bit per virtual sector.
class ConcatenatedSectorBitmap : public IBitmap {
public:
    ConcatenatedSectorBitmap(api::IMemoryManager* mm, api::ILog* log)
        : IBitmap(mm, log), m_part(mm, log) {}

    Result Init(VhdxBat* bat, IMultiPartFile* file, IAllocater* allocator, uint64_t capacity);

    Result GetBitState(uint64_t sector, bool& state) override;
    Result LookupBit(uint64_t first, uint64_t count, bool lookForSet, uint64_t& distance) override;
    Result SetBitSequence(uint64_t first, uint64_t count, bool value) override;
    uint64_t GetCapacity() override { return m_capacity; }
    Result FlushCache() override { return m_part.FlushCache(); }

private:
    SectorBitmap m_part;
    VhdxBat* m_pBat = nullptr;
    uint64_t m_capacity = 0;  // sectors
};

class IDataBlock : public ImBase {
public:
    using ImBase::ImBase;

    virtual uint32_t GetLogicalSectorSize() = 0;
    virtual uint64_t GetCapacity() = 0;  // sectors
    // With flag 0x40000000 (api::kRwPrefetch) nothing is written to the
    // buffer, which may then be null.
    virtual Result ReadBytes(uint64_t offset, size_t length, void* buffer, size_t& read,
                             uint32_t flags) = 0;
    virtual Result WriteBytes(uint64_t offset, size_t length, const void* buffer) = 0;
};

// Bytes of one block at a file offset.
class DataBlock : public IDataBlock {
public:
    using IDataBlock::IDataBlock;

    // capacity × sectorSize must stay below 2^32.
    Result Init(IMultiPartFile* file, uint64_t offset, uint32_t capacity, uint32_t sectorSize);

    uint32_t GetLogicalSectorSize() override { return m_sectorSize; }
    uint64_t GetCapacity() override { return m_capacity; }
    Result ReadBytes(uint64_t offset, size_t length, void* buffer, size_t& read,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, size_t length, const void* buffer) override;

    uint32_t GetBlockLength() const { return m_blockLength; }
    uint64_t GetFileOffset() const { return m_offset; }

protected:
    bool InBlock(uint64_t offset, size_t length) const {
        return length <= m_blockLength && offset <= m_blockLength - length;
    }

    IMultiPartFile* m_pFile = nullptr;
    uint64_t m_offset = 0;
    uint32_t m_capacity = 0;  // sectors
    uint32_t m_sectorSize = 0;
    uint32_t m_blockLength = 0;
};

// One payload block of the image, chosen by its index.
class VhdxDataBlock : public DataBlock {
public:
    // `disk` is the owning disk, used only for its parent.
    VhdxDataBlock(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk)
        : DataBlock(mm, log), m_pDisk(disk) {}
    ~VhdxDataBlock() override;

    // A bitmap is needed when there is a parent, and unused otherwise.
    Result Init(IMultiPartFile* file, IAllocater* allocator, VhdxBat* bat,
                ConcatenatedSectorBitmap* bitmap, uint32_t sectorsPerBlock, uint32_t sectorSize,
                bool hasParent, uint64_t firstBlock);
    Result SwitchToAnotherBlock(uint64_t block, bool force);
    // Gives the current block space and a BAT entry: fully present, or
    // partially present with no sector stored when the image has a parent
    // and the caller will not write it whole.
    Result Allocate(bool wholeBlock);
    Result Unallocate();

    // A short read (not present in a differencing image, or the end of a
    // run of stored sectors) tells the caller where the parent takes over.
    Result ReadBytes(uint64_t offset, size_t length, void* buffer, size_t& read,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, size_t length, const void* buffer) override;

    uint64_t GetCurrentBlock() const { return m_block; }
    uint32_t GetCurrentState() const { return m_state; }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};

    // Space for the current block; its offset, 1 MiB aligned.
    Result Reserve(uint64_t& offset);
    // Clears the bits of the current block's sectors and writes them back.
    Result ClearBlockBits();
    Result PublishEntry(uint64_t offset, uint32_t state);
    // Completes the sector holding block byte `at` from the parent unless
    // its bit says it is stored here.
    Result MergeSectorFromParent(uint64_t at);
    uint64_t FirstSector() const { return m_block * m_sectorsPerBlock; }

    IAllocater* m_pAllocator = nullptr;
    VhdxBat* m_pBat = nullptr;
    ConcatenatedSectorBitmap* m_pBitmap = nullptr;
    bool m_hasParent = false;
    uint64_t m_block = kNone;
    uint32_t m_state = kBatNotPresent;
    ImDisk* m_pDisk = nullptr;
    uint8_t* m_pSector = nullptr;
    uint32_t m_sectorsPerBlock = 0;
};

// The whole disk as a run of payload blocks.
class ConcatenatedDataBlock : public IDataBlock {
public:
    ConcatenatedDataBlock(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk)
        : IDataBlock(mm, log), m_block(mm, log, disk), m_pDisk(disk) {}

    Result Init(IMultiPartFile* file, IAllocater* allocator, VhdxBat* bat,
                ConcatenatedSectorBitmap* bitmap, uint32_t sectorsPerBlock, uint32_t sectorSize,
                uint64_t capacity, bool hasParent, uint64_t firstBlock);

    uint32_t GetLogicalSectorSize() override { return m_sectorSize; }
    uint64_t GetCapacity() override { return m_capacity; }
    // Stops at the first block that gives fewer bytes than asked; `read`
    // tells how far the data stored here reaches.
    Result ReadBytes(uint64_t offset, size_t length, void* buffer, size_t& read,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, size_t length, const void* buffer) override;

    uint32_t GetCapacityOfNativeBlock() const { return m_sectorsPerBlock; }
    uint64_t GetNumberOfBlocks() const;

private:
    bool InDisk(uint64_t offset, size_t length) const {
        const uint64_t bytes = m_capacity * m_sectorSize;
        return length <= bytes && offset <= bytes - length;
    }

    VhdxDataBlock m_block;
    ImDisk* m_pDisk = nullptr;
    uint32_t m_sectorsPerBlock = 0;
    uint32_t m_sectorSize = 0;
    uint64_t m_capacity = 0;  // sectors
};

}  // namespace VHDX
}  // namespace imagemgm
