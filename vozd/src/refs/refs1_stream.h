// The data streams of files and system objects: run tables of block ranges
// and the three sizes.
//
// A stream keeps its data as a small B+ table embedded in a row of its
// owner's table: each row maps a range of stream blocks (VCNs) to a range of
// volume blocks (LCNs). The allocated size, file size and valid data length
// live in that table's root data. Everything above reads, writes, grows,
// shrinks and maps data through these operations only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// One run row of a stream's run table; the key is its first 16 bytes (VCN,
// count), the value the whole record, 32 + blob entry bytes.
struct SmsStreamRun1 {
    uint64_t Vcn;
    uint64_t Count;  // blocks
    uint64_t Lcn;
    SmsChecksumBlob Blob;  // header; one entry per block follows

    const uint8_t* Entries() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(SmsStreamRun1) == 32);
static_assert(offsetof(SmsStreamRun1, Count) == 8);
static_assert(offsetof(SmsStreamRun1, Lcn) == 16);
static_assert(offsetof(SmsStreamRun1, Blob) == 24);

// Bit of the blob's first field: the run's checksum entries are valid.
inline constexpr uint16_t kRefs1RunChecksummed = 0x1;
// Key bytes of a run row.
inline constexpr uint32_t kRefs1RunKeyLength = 16;
// A checksummed run covers at most this many blocks (1024 entry bytes).
inline constexpr uint64_t kRefs1RunMaxChecksummedBlocks = 128;
inline constexpr uint32_t kRefs1RunMaxEntryBytes = 1024;

// The sizes record at byte 12 of the run table's root data.
struct SmsStreamSizes1 {
    uint64_t AllocatedSize;  // bytes, a multiple of 16384
    uint64_t FileSize;
    uint64_t ValidDataLength;  // bytes at or above it read as zeros
};
static_assert(sizeof(SmsStreamSizes1) == 24);
static_assert(offsetof(SmsStreamSizes1, FileSize) == 8);
static_assert(offsetof(SmsStreamSizes1, ValidDataLength) == 16);
inline constexpr uint32_t kRefs1StreamSizesOffset = 12;
// Root data shorter than this has no sizes record.
inline constexpr uint32_t kRefs1StreamRootDataMinimum = 36;

// Flags of MsCreateStream: the stream is new (its index is still to be
// made); the owner's row already exists (handed to the container).
inline constexpr uint32_t kRefs1StreamCreateNew = 0x1;
inline constexpr uint32_t kRefs1StreamCreateRowExists = 0x2;

// New-stream flags of the object, and the mark of a stream opened from disk.
inline constexpr uint32_t kRefs1StreamIndexPending = 0x1;
inline constexpr uint8_t kRefs1StreamOpened = 0x80;

// The owner id the allocator is given for data blocks.
inline constexpr uint64_t kRefs1StreamBlockOwner = 0xFFFD;
// The owner id of the volume's system streams.
inline constexpr uint64_t kRefs1SystemStreamOwner = 0x500;

// LookupAllocation's LCN of a hole, and the end of the VCN space.
inline constexpr uint64_t kRefs1HoleLcn = ~uint64_t{0};
inline constexpr uint64_t kRefs1VcnEnd = 0x7FFFFFFFFFFFFFFF;

// GetMapEx flags (bit 0: allocate up to the end of the range), and the
// MapInfo flags bit set when the map grew the file.
inline constexpr uint32_t kRefs1MapAllocate = 0x1;
inline constexpr uint64_t kRefs1MapGrew = 0x1;

// Context flags the stream sets around a call: the sizes update may draw on
// the spare-capacity reserve; a checksummed run's insert.
inline constexpr uint32_t kRefs1CtxSpareReserve = 0x100000;
inline constexpr uint32_t kRefs1CtxChecksumInsert = 0x200;

// Growing and shrinking step (clusters per committed step) and how often
// the owner's bound trees are written (clusters).
inline constexpr uint64_t kRefs1ResizeStepClusters = 128;
inline constexpr uint64_t kRefs1ResizeFlushClusters = 1024;

class CmsStream1 : public CmsReferenced {
public:
    // Reference count 1; the run table is owned (one reference taken over).
    CmsStream1(api::IBaseMemoryManager* mm, CmsBPlusTable1* runTable);
    // Unlinks the stream from its owner's list and releases the run table.
    ~CmsStream1() override;

    // Reads the sizes record; root data shorter than 36 bytes is kErrInvalid.
    Result InitFromDisk(CmsTrCtx1* ctx);
    // A new stream's index (create mode); any other stream: nothing, 0.
    Result InitializeEmptyStream(CmsTrCtx1* ctx);

    // Allocates volume blocks for the stream range and records them,
    // merging with physically adjacent unchecksummed neighbours. From a
    // cluster boundary the blocks come in whole clusters. The blocks come
    // from the owner's allocator, which the owner's delete queue gives
    // freed blocks back to.
    Result AddAllocation(CmsTrCtx1* ctx, const VRANGE& range);
    // Frees the whole clusters inside the stream range (they wait in the
    // delete queue until the checkpoint).
    Result DeleteAllocation(CmsTrCtx1* ctx, const VRANGE& range);
    // Maps one VCN: {LCN, blocks from it}; a hole has LCN kRefs1HoleLcn.
    // offset (may be null) receives vcn − the run's first VCN, and then no
    // neighbouring runs are joined.
    Result LookupAllocation(CmsTrCtx1* ctx, uint64_t vcn, RANGE* out, uint64_t* offset);
    // Moves bytes between buffer and the stream's blocks, sizes ignored but
    // for a write raising the valid data length. A null buffer on write
    // writes zeros. A hole or a run outside the volume is kErrInconsistent.
    Result ReadWriteRaw(CmsTrCtx1* ctx, uint64_t position, void* buffer, uint64_t length,
                        bool write);
    // Gives the runs under the range checksums of the data (kind 0: nothing).
    Result GenerateChecksum(CmsTrCtx1* ctx, uint64_t position, const void* data, uint64_t length);

    // File-level operations; record is the stream's owner (may be null for
    // a system stream). Resize commits the context after every step.
    Result Resize(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t size,
                  const uint64_t* validDataLength);
    Result GetMapEx(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t position, uint64_t length,
                    uint32_t flags, MapInfo* map);
    Result Read(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t position, void* buffer,
                uint64_t length, uint64_t* read);
    Result Write(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t position, const void* data,
                 uint64_t length, uint64_t* written);
    Result Fill(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t position, uint64_t length,
                uint8_t value, uint64_t chunk);

    // Writes the three sizes into the run table's root data.
    Result WriteSizes(CmsTrCtx1* ctx);

    uint64_t AllocatedSize() const { return m_sizes.AllocatedSize; }
    uint64_t FileSize() const { return m_sizes.FileSize; }
    uint64_t ValidDataLength() const { return m_sizes.ValidDataLength; }
    const SmsStreamSizes1& Sizes() const { return m_sizes; }
    CmsBPlusTable1* RunTable() const { return m_runTable; }
    bool IsNew() const { return (m_newFlags & kRefs1StreamIndexPending) != 0; }
    bool OpenedFromDisk() const { return (m_openedMark & kRefs1StreamOpened) != 0; }
    uint8_t ChecksumKind() const;

    // The owner's list of open streams: head is the owner's pointer to its
    // first stream; a stream is appended at the end.
    void LinkInto(CmsStream1** head);
    void Unlink();
    CmsStream1* NextInList() const { return m_next; }

    // Set by MsCreateStream.
    void MarkNew() { m_newFlags |= kRefs1StreamIndexPending; }
    void MarkOpened() { m_openedMark |= kRefs1StreamOpened; }

private:
    // Pieces of the operations (refs1_stream.cpp).
    Result SetSizes(CmsTrCtx1* ctx, const SmsStreamSizes1& sizes);
    Result ZeroRange(CmsTrCtx1* ctx, uint64_t position, uint64_t length);
    Result CommitStep(CmsTrCtx1* ctx, uint64_t* sinceFlush, uint64_t clusters);

    CmsBPlusTable1* m_runTable;
    uint32_t m_newFlags = 0;
    uint8_t m_openedMark = 0;
    SmsStreamSizes1 m_sizes = {};
    CmsStream1* m_next = nullptr;
    CmsStream1** m_prevLink = nullptr;  // the pointer that points at this one
};

}  // namespace VOZD
