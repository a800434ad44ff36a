// The records that say where a volume's data lie: file extents of a data
// stream (file-system tree, type 8), the stream's id record with its
// reference count (type 6), and the physical extents of the extent-reference
// tree, whose reference counts say how many streams use each block.
//
// A block goes back to the space manager only when the last stream using it
// lets go; until then a release only lowers its count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/api/result.h"

namespace VOZD::apfs {

using Result = api::Result;

class CApfsSuperBlock;
class CApfsVolumeSb;
class CApfsTree;
struct ApfsRecord;

// File-extent value: length and flags, physical block, crypto id.
inline constexpr size_t kFextLengthFlags = 0;
inline constexpr size_t kFextPhysical = 8;
inline constexpr size_t kFextCryptoId = 16;
inline constexpr uint16_t kFextValueSize = 24;
inline constexpr uint16_t kFextKeySize = 16;
inline constexpr uint64_t kFextLengthMask = 0x00FFFFFFFFFFFFFFull;
inline constexpr int kFextFlagsShift = 56;
inline constexpr uint8_t kFextCryptoIdIsTweak = 1;

// Physical-extent value: length (blocks) and kind, owner, reference count.
inline constexpr size_t kPextLengthKind = 0;
inline constexpr size_t kPextOwner = 8;
inline constexpr size_t kPextRefCount = 16;
inline constexpr uint16_t kPextValueSize = 20;
inline constexpr uint64_t kPextLengthMask = 0x0FFFFFFFFFFFFFFFull;
inline constexpr int kPextKindShift = 60;
inline constexpr uint8_t kPextKindNew = 1;

// Data-stream id value: the reference count.
inline constexpr uint16_t kDstreamIdValueSize = 4;

// One file extent, in bytes; physical 0 is a hole.
struct ApfsFileExtent {
    uint64_t logical = 0;
    uint64_t length = 0;
    uint64_t physical = 0;
    uint64_t cryptoId = 0;
    uint8_t flags = 0;

    bool IsHole() const { return physical == 0; }
    uint64_t End() const { return logical + length; }
};

// One physical extent, in blocks.
struct ApfsPhysExtent {
    uint64_t start = 0;
    uint64_t count = 0;
    uint64_t owner = 0;
    uint32_t refs = 0;
    uint8_t kind = 0;

    uint64_t End() const { return start + count; }
};

// Reads a file-extent record of `stream`: kErrInconsistent when its key or
// value is too short, its length is 0 or not whole blocks, or its blocks lie
// outside the container.
Result ParseFileExtent(const ApfsRecord& record, uint32_t blockSize, uint64_t blockCount,
                       ApfsFileExtent* out);

// The extent records of one volume.
class CApfsExtents {
public:
    CApfsExtents(CApfsSuperBlock* super, CApfsVolumeSb* volume);

    // The extent of `stream` holding byte `offset`, or else the last one
    // before it; kErrNothing when the stream has none at or before it.
    Result Find(uint64_t stream, uint64_t offset, ApfsFileExtent* out);
    // The extent holding `offset` (false in `found` for a gap or the end).
    Result FindAt(uint64_t stream, uint64_t offset, ApfsFileExtent* out, bool* found);
    // The last extent; `found` false when the stream has none.
    Result Last(uint64_t stream, ApfsFileExtent* out, bool* found);
    // Every extent of `stream` ending after `from`, in order.
    Result List(uint64_t stream, uint64_t from, std::vector<ApfsFileExtent>* out);
    Result Insert(uint64_t stream, const ApfsFileExtent& extent);
    // The record keyed by extent.logical takes the new value.
    Result Update(uint64_t stream, const ApfsFileExtent& extent);
    Result Remove(uint64_t stream, uint64_t logical);

    // The stream's id record: 0 references when there is none.
    Result StreamRefs(uint64_t stream, uint32_t* refs);
    // 0 removes the record.
    Result SetStreamRefs(uint64_t stream, uint32_t refs);

    // The physical extent holding `block`; `found` false when none does.
    Result PhysFind(uint64_t block, ApfsPhysExtent* out, bool* found);
    // New blocks of `owner`, one reference; joined to the record that ends
    // where they start when it has the same owner and one reference
    // (`joined` tells).
    Result PhysAdd(uint64_t owner, uint64_t start, uint64_t count, bool* joined);
    // Every block of the range gains `delta` references (records split at
    // the range's ends). A count reaching 0 removes the record and frees
    // the blocks in the new checkpoint. Blocks without a record are left
    // alone and traced: freeing what no record accounts for could free
    // another stream's data.
    Result PhysAdjust(uint64_t start, uint64_t count, int32_t delta);

    CApfsTree* FsTree() const { return m_pFsTree; }
    CApfsTree* ExtentTree() const { return m_pExtentTree; }

private:
    Result LogError(Result code, int line) const;
    Result PutPhys(const ApfsPhysExtent& extent, bool update);

    CApfsSuperBlock* m_pSuper;
    CApfsVolumeSb* m_pVolume;
    CApfsTree* m_pFsTree;
    CApfsTree* m_pExtentTree;
    uint32_t m_blockSize;
    uint64_t m_blockCount;
};

}  // namespace VOZD::apfs
