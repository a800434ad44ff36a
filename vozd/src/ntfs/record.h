// One MFT record in memory and the primitives that edit the attribute
// headers inside its image; the mapping-pairs codec of non-resident
// attributes; the order of attributes in a record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "vozd/src/containers.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

// An attribute header inside a record image. Never built: a pointer into
// the image, read and written only through these accessors.
struct Attribute {
    uint8_t raw[ntfs_attr::kCommonSize];

    // The header runs on past the 16 bytes `raw` names: every access at
    // an offset goes through these, never through `raw[...]`, so that a
    // bounds-checking build sees no index past the array.
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this); }

    uint32_t Type() const { return NtfsLoad32(raw, ntfs_attr::kType); }
    uint32_t Length() const { return NtfsLoad32(raw, ntfs_attr::kLength); }
    uint8_t NonResident() const { return Bytes()[ntfs_attr::kNonResident]; }
    uint8_t NameLength() const { return Bytes()[ntfs_attr::kNameLength]; }
    uint16_t NameOffset() const { return NtfsLoad16(raw, ntfs_attr::kNameOffset); }
    uint16_t Flags() const { return NtfsLoad16(raw, ntfs_attr::kFlags); }
    uint16_t Instance() const { return NtfsLoad16(raw, ntfs_attr::kInstance); }
    bool IsCompressedOrSparse() const {
        return (Flags() & (ntfs_attr::kFlagCompressionMask | ntfs_attr::kFlagSparse)) != 0;
    }
    // Resident form.
    uint32_t ValueLength() const { return NtfsLoad32(raw, ntfs_attr::kValueLength); }
    uint16_t ValueOffset() const { return NtfsLoad16(raw, ntfs_attr::kValueOffset); }
    uint8_t ResidentFlags() const { return Bytes()[ntfs_attr::kResidentFlags]; }
    bool IsIndexed() const {
        return NonResident() == 0 && (ResidentFlags() & ntfs_attr::kResidentIndexed) != 0;
    }
    // Non-resident form.
    uint64_t LowestVcn() const { return NtfsLoad64(raw, ntfs_attr::kLowestVcn); }
    uint64_t HighestVcn() const { return NtfsLoad64(raw, ntfs_attr::kHighestVcn); }
    uint16_t PairsOffset() const { return NtfsLoad16(raw, ntfs_attr::kPairsOffset); }
    uint8_t CompressionUnit() const { return Bytes()[ntfs_attr::kCompressionUnit]; }
    uint64_t AllocatedSize() const { return NtfsLoad64(raw, ntfs_attr::kAllocatedSize); }
    uint64_t DataSize() const { return NtfsLoad64(raw, ntfs_attr::kDataSize); }
    uint64_t ValidSize() const { return NtfsLoad64(raw, ntfs_attr::kValidSize); }
    uint64_t TotalAllocated() const { return NtfsLoad64(raw, ntfs_attr::kTotalAllocated); }

    void SetType(uint32_t v) { NtfsStore32(raw, ntfs_attr::kType, v); }
    void SetLength(uint32_t v) { NtfsStore32(raw, ntfs_attr::kLength, v); }
    void SetInstance(uint16_t v) { NtfsStore16(raw, ntfs_attr::kInstance, v); }
    void SetLowestVcn(uint64_t v) { NtfsStore64(raw, ntfs_attr::kLowestVcn, v); }
    void SetHighestVcn(uint64_t v) { NtfsStore64(raw, ntfs_attr::kHighestVcn, v); }
    void SetAllocatedSize(uint64_t v) { NtfsStore64(raw, ntfs_attr::kAllocatedSize, v); }
    void SetDataSize(uint64_t v) { NtfsStore64(raw, ntfs_attr::kDataSize, v); }
    void SetValidSize(uint64_t v) { NtfsStore64(raw, ntfs_attr::kValidSize, v); }
    void SetTotalAllocated(uint64_t v) { NtfsStore64(raw, ntfs_attr::kTotalAllocated, v); }

    // The smallest length a header of this form may have.
    uint32_t MinimumLength() const;
    // Whether the name, the value (resident) or the mapping pairs offset
    // (non-resident) lie inside the attribute's own length.
    bool IsBounded() const;
    // Copies the name (NameLength() units) into out, which holds 255.
    void CopyName(uint16_t* out) const;
    // Mapping pairs and their byte count (to the end of the attribute).
    const uint8_t* Pairs() const { return Bytes() + PairsOffset(); }
    uint32_t PairsBytes() const { return Length() - PairsOffset(); }
};

// The order of attributes in a record: by type, then by name through the
// up-case table, then by the exact name. Negative, 0 or positive.
int32_t CompareAttributes(const Attribute* a, const Attribute* b, const uint16_t* upcase);
// The same order on bare keys (type, name, length), for the entries of
// attribute lists.
int32_t CompareAttributeKeys(uint32_t typeA, const uint16_t* nameA, uint32_t lengthA,
                             uint32_t typeB, const uint16_t* nameB, uint32_t lengthB,
                             const uint16_t* upcase);

// Whether the name of `attr` equals `name` through the up-case table;
// different lengths never match.
bool AttributeNameEquals(const Attribute* attr, const uint16_t* name, uint32_t nameLength,
                         const uint16_t* upcase);

// One node of the list TryMerge fills: where an attribute of the other
// record went in this one.
class CAttributeList;

struct MergeMove {
    MergeMove* next;
    MergeMove* prev;
    uint64_t fromOffset;  // in the other record's image
    uint64_t toOffset;    // in this record's image
    uint8_t joined;       // joined to an existing segment
};

class CMFTRecord {
public:
    CMFTRecord(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
        : m_Memory(mm), m_Volume(volume) {}
    ~CMFTRecord() { Release(); }
    CMFTRecord(const CMFTRecord&) = delete;
    CMFTRecord& operator=(const CMFTRecord&) = delete;

    // Frees the image.
    void Release();

    Result Init(uint32_t number);
    // Init from an image the caller has just read of the record (read
    // sound, update sequence removed): the same state without a second read.
    Result InitFromImage(uint32_t number, const uint8_t* image);
    Result Flush();
    bool Create(uint32_t number, uint16_t flags, const MFTReference* base);
    void Free();

    // Header and attribute chain bounded: every attribute inside the used
    // area with its name, value or pairs inside itself, ending at the end
    // marker. kErrInconsistent otherwise.
    Result Verify() const;

    Attribute* EnumAttributes(const Attribute* previous) const;
    Attribute* FindAttribute(const Attribute* previous, uint32_t type, const uint16_t* name,
                             uint32_t nameLength, const uint16_t* instance) const;
    void GetThreeBiggestAttribute(Attribute* out[3]) const;
    Attribute* InsertAttributeNew(Attribute* before, const Attribute* source, CMFTRecord* base);
    uint16_t GetFreeAttributeId();
    Attribute* AppendResidentAttribute(uint32_t valueLength, const uint16_t* name,
                                       uint32_t nameLength);
    Attribute* CreateNonResidentInPlace(const Attribute* source, const CRunMapperT<uint32_t>* runs,
                                        uint32_t lowestVcn, uint32_t count);
    bool DeleteAttribute(Attribute* attr, CMFTRecord* base);
    bool ReplaceAttribute(Attribute* old, const Attribute* replacement);
    bool SwapAttribute(Attribute* attr);
    // Rewrites the pairs of one segment of this record so that it maps
    // count clusters of runs from its lowest VCN; a first segment also takes
    // source's sizes. newRuns holds changed VCN ranges (VCN, VCN, length);
    // runs a longer segment cannot hold are added to it. *packed: clusters
    // the segment now maps. The image is restored on any failure.
    Result UpdateAttribute(Attribute* segment, const Attribute* source, uint32_t count,
                           CRunMapperT<uint32_t>* runs, CRunMapperT<uint32_t>* newRuns,
                           uint32_t* packed);
    // Moves every attribute of other into this record when all fit,
    // joining segments that continue each other. *list receives one node
    // (memory manager) per attribute moved, in order; the caller frees them.
    // False, with this record as it was and *list empty, when they do not.
    bool TryMerge(const CMFTRecord* other, MergeMove** list);
    uint32_t GetMaximumResidentSize(uint32_t type, const uint16_t* name, uint32_t nameLength) const;

    api::IBaseLog* GetLog() const;

    // Checks and repairs of one record (record_check.cpp). Each reports to
    // the sink at level 1 and sets *changed when it found something; only
    // with fix does anything reach the disk.
    //
    // The header and every attribute; a corrupt header frees the record.
    Result Check(bool fix, api::IMessage* sink, CMFTRecord* base, bool* changed);
    // EnumAttributes that corrects the first free byte offset and cuts a
    // badly linked chain at the first bad attribute.
    Attribute* EnumAndFixAttributes(Attribute* previous, api::IMessage* sink, bool* changed);
    // Puts the attributes into their order, deleting duplicates; true when
    // it moved or deleted attributes (silent value swaps do not count).
    bool Sort(api::IMessage* sink, CMFTRecord* base, bool* deleted);
    // Non-resident headers against their runs, their clusters offered to
    // the volume's hook; the record's totals go to the hook at the end.
    // An attribute whose clusters the hook says are taken already is kept
    // and reported (the caller copies its clusters): *crossLinked counts
    // those when given.
    Result CheckRecord(bool fix, api::IMessage* sink, CMFTRecord* base, bool* changed,
                       uint32_t* crossLinked = nullptr);
    // The per-attribute part of CheckRecord, adding into *totals: the
    // records of a file with an attribute list go through it one by one
    // (segments after the first allowed) before one totals call.
    Result CheckRecordRuns(bool fix, api::IMessage* sink, CMFTRecord* base, bool* changed,
                           uint32_t* crossLinked, NtfsHookRecordTotals* totals, bool segments);
    // Renumbers instance tags before they run out (list: the file's).
    Result CheckInstanceTags(CAttributeList* list, bool fix, api::IMessage* sink);
    // Deletes the attributes the list has no entry for.
    Result RemoveNotListedAttrs(CAttributeList* list, bool fix, api::IMessage* sink,
                                CMFTRecord* base, bool* changed);
    // Clears (or fills through wipe) the bytes after the used area; false
    // for a record whose size field is wrong.
    using WipeFn = void (*)(unsigned char*, unsigned long);
    bool WipeTail(WipeFn wipe, bool* changed);

    // Header fields.
    uint8_t* Image() const { return m_Buffer; }
    uint16_t Sequence() const { return NtfsLoad16(m_Buffer, ntfs_rec::kSequence); }
    uint16_t LinkCount() const { return NtfsLoad16(m_Buffer, ntfs_rec::kLinkCount); }
    uint16_t RecordFlags() const { return NtfsLoad16(m_Buffer, ntfs_rec::kFlags); }
    uint32_t BytesInUse() const { return NtfsLoad32(m_Buffer, ntfs_rec::kBytesInUse); }
    uint32_t BytesAllocated() const { return NtfsLoad32(m_Buffer, ntfs_rec::kBytesAllocated); }
    uint16_t FirstAttributeOffset() const { return NtfsLoad16(m_Buffer, ntfs_rec::kAttrOffset); }
    uint16_t NextInstance() const { return NtfsLoad16(m_Buffer, ntfs_rec::kNextInstance); }
    MFTReference BaseReference() const { return MFTReference::Load(m_Buffer + ntfs_rec::kBaseRef); }
    // A base record names no base. The record number alone does not tell:
    // $MFT's own extension records name record 0 (with its sequence).
    bool IsBaseRecord() const { return BaseReference().ToU64() == 0; }
    bool NeedsWrite() const { return m_Dirty || m_Rewrite; }
    void SetDirty() { m_Dirty = 1; }
    size_t OffsetOf(const Attribute* attr) const { return size_t(attr->Bytes() - m_Buffer); }

    api::IBaseMemoryManager* m_Memory;
    CFileSystemNtfs* m_Volume;
    rb_node m_Node{};
    uint32_t m_Number = 0;
    uint8_t* m_Buffer = nullptr;
    uint8_t m_Dirty = 0;
    uint8_t m_Rewrite = 0;

private:
    bool AllocBuffer();
    // Whether the header allows walking the attributes.
    bool HeaderSound() const;
    Attribute* At(size_t offset) const { return reinterpret_cast<Attribute*>(m_Buffer + offset); }
    size_t EndMarkerOffset() const { return BytesInUse() - 8; }
    void SetBytesInUse(uint32_t v) { NtfsStore32(m_Buffer, ntfs_rec::kBytesInUse, v); }
    // Where an attribute that sorts like `source` goes.
    size_t InsertionPoint(const Attribute* source) const;
};

// Mapping pairs of a non-resident segment.
//
// Encodes the runs covering [first, last] into buffer (null: only measures),
// as many as fit in size bytes including the terminating zero. 0 or
// kErrNotSupported when the list does not map the range contiguously.
Result PackRuns(const CRunMapperT<uint32_t>* runs, uint32_t first, uint32_t last, uint8_t* buffer,
                uint64_t size, uint32_t* packedClusters, uint64_t* packedBytes);

// Decodes count bytes of pairs that must map exactly [first, last] and adds
// the runs ending after `from` where the list maps nothing yet. A run past
// volumeClusters sets *outOfVolume and is reported to the sink; that is not
// an error. kErrInconsistent for corrupt pairs, kErrNoMemory when the list
// cannot grow.
Result UnPackRuns(CRunMapperT<uint32_t>* runs, uint64_t from, uint64_t first, uint64_t last,
                  const uint8_t* pairs, size_t count, api::IBaseLog* log,
                  const uint32_t* volumeClusters, bool* outOfVolume, api::IMessage* sink);

// first + the sum of the pairs' lengths - 1. The walk never reads past
// count bytes: pairs that do not end inside them are corrupt.
Result GetHighestRunVcn(uint64_t first, const uint8_t* pairs, size_t count, uint64_t* highest,
                        api::IBaseLog* log);

// Turns `image` into an empty record not in use, with a sound header and
// the next sequence number: for a record whose header cannot be trusted.
void ResetFreeRecord(uint8_t* image, uint32_t size);

}  // namespace VOZD
