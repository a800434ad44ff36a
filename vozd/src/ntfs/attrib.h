// One attribute of a file in memory: a copy of its header, its run list
// (loaded segment by segment) and the VCN ranges changed since the last
// write-back.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "vozd/src/containers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

using api::Result;
class CFileSystemNtfs;
class CFileMFTRecord;
struct Attribute;

using RunList = CRunMapperT<uint32_t>;
inline constexpr uint32_t kLcnHole = RunList::kHole;

// Attribute types and flags the attribute layer tests.
inline constexpr uint16_t kAttrCompressed = 0x0001;
inline constexpr uint16_t kAttrEncrypted = 0x4000;
inline constexpr uint16_t kAttrSparse = 0x8000;

// Run lists of attribute objects, from the memory manager.
RunList* NewRunList(api::IBaseMemoryManager* mm);
void DeleteRunList(api::IBaseMemoryManager* mm, RunList*& runs);

class CAttribute;
// Attribute objects in the manager's memory; New answers null without it.
CAttribute* NewAttributeObject(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);
void DeleteAttributeObject(CAttribute*& attr);

// Helpers over the record layer's attribute header.
//
// Whether a header's name, value or mapping pairs lie inside its length,
// and a non-resident header is long enough for its form up to its pairs.
bool AttrSound(const Attribute& a);
// A first non-resident segment of a compressed or sparse attribute, which
// carries TotalAllocated.
bool HasTotalAllocated(const Attribute& a);
inline const uint16_t* AttrName(const Attribute& a) {
    return reinterpret_cast<const uint16_t*>(a.Bytes() + a.NameOffset());
}
inline const uint8_t* AttrValue(const Attribute& a) {
    return a.Bytes() + a.ValueOffset();
}

class CAttribute {
public:
    CAttribute(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);
    ~CAttribute();
    CAttribute(const CAttribute&) = delete;
    CAttribute& operator=(const CAttribute&) = delete;

    // Binds the object to the first segment `header` of an attribute of
    // `file` (null for a free-standing attribute); hint 0 is the default
    // run-list bound.
    Result Init(const Attribute* header, CFileMFTRecord* file, uint64_t hint);
    void Clear();
    void ClearAll();
    api::IBaseLog* GetLog() const;

    Result LoadRuns(RunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length, uint32_t* runVcn);
    Result LoadAllRuns();
    Result UnPackAndCheckRuns(RunList* runs, uint32_t from, uint64_t lowest, uint64_t highest,
                              const uint8_t* pairs, uint32_t count, api::IBaseLog* log,
                              uint32_t clusters, bool* badFragment);
    Result IsFrameCompressed(uint32_t frame, uint32_t clustersPerFrame, uint32_t* allocated,
                             bool* compressed);
    Result ReadWriteRaw(uint64_t offset, void* buffer, uint64_t count, bool write);
    Result Read(uint64_t offset, void* buffer, uint64_t count, uint64_t* read);
    Result ReadSystemCompressed(CAttribute* stream, uint64_t offset, void* buffer, uint64_t count);
    Result UnPackSystemCompressed();
    Result GetMap(uint64_t offset, uint64_t length, uint32_t flags, MapInfo* info);
    Result GetExtents(uint32_t start, RETRIEVAL_POINTERS_BUFFER* buffer, uint32_t capacity,
                      bool byAllocated, uint32_t* filled);
    using FragmentFn = Result (*)(uint32_t vcn, uint32_t lcn, uint32_t length, void* context);
    Result EnumerateFragments(FragmentFn callback, void* context);
    bool GetFirstLcn(uint32_t* lcn);
    bool GetLastLcn(uint32_t* lcn);
    bool IsBlockAllocated(uint32_t vcn, uint32_t count, uint32_t* lcn);

    // Sizes and allocation. RESIZE_OPT: -2 and -1 take the clusters in one
    // run (-2 may take the MFT zone), 0 in any runs, all or nothing; 1
    // keeps what was found when the volume runs out of space.
    //
    // Data size and valid size (null: kept), adjusting allocation and form;
    // *allocated gets the allocation (TotalAllocated when compressed or
    // sparse, 0 when resident). With keep the allocation does not shrink
    // and a non-resident value stays non-resident.
    Result SetSizeEx(uint64_t size, const uint64_t* valid, uint64_t* allocated, bool keep,
                     void* context);
    Result Resize(uint64_t size, int32_t option, bool keep);
    // Gives `count` clusters to the VCNs from `vcn`; *added tells how many
    // a partial allocation (option 1) kept.
    Result AllocateClusters(uint32_t vcn, uint32_t hint, uint32_t count, int32_t option,
                            uint32_t* added);
    // A hint LCN for allocating `vcn`, 0 to let the volume decide.
    uint32_t GetLcnToAllocateFrom(uint32_t vcn);
    // Frees the allocated clusters of [vcn, vcn + count); without truncate
    // the range becomes a hole. Clusters the bitmap already calls free mark
    // the volume dirty and are left alone.
    Result DeAllocateClusters(uint32_t vcn, uint32_t count, uint32_t* freed, bool truncate);
    // Appends count clusters at lcn (kLcnHole: a hole) after the allocation.
    bool AddBlock(uint32_t lcn, uint32_t count);
    // Records [vcn, vcn + count) as changed for the next write-back.
    bool UpdateChanged(uint32_t vcn, uint32_t count);
    // Writes `value` over a byte range; buffer size 0 means a cluster.
    Result Fill(uint64_t offset, uint64_t count, uint8_t value, uint32_t bufferSize);
    // Whether a value of `size` fits resident where the attribute stands.
    bool CanBeResident(uint64_t size, bool match);
    // Resident or non-resident as `size` requires.
    Result SelectValidForm(uint64_t size, bool match, bool isData, void* context);
    Result MakeNonresident(bool isData);
    Result MakeResident(uint64_t* size, void* context);

    // Header builders: the object takes a fresh header of that form.
    // The resident one answers its value (null without memory).
    uint8_t* CreateResidentAttribute(uint32_t type, const void* data, uint32_t length,
                                     uint32_t size, const uint16_t* name, uint32_t nameLength,
                                     uint16_t flags);
    Attribute* CreateNonResidentAttribute(uint32_t type, uint64_t size, const uint16_t* name,
                                          uint32_t nameLength, uint16_t flags);
    // root: the 16 bytes before the node header of an $INDEX_ROOT value.
    Result CreateIndexRoot(const uint8_t* root, const uint64_t* child, const uint16_t* name,
                           uint32_t nameLength, uint16_t flags);
    uint8_t* ReCreateIndexRoot(const uint64_t* child);

    // Write-back into the file record (null: the bound one).
    Result InsertIntoFile(CFileMFTRecord* file);
    // Puts the resident header into the file's records.
    Result PlaceResident(CFileMFTRecord* file);
    // A resident value too big for its record becomes non-resident
    // (indexed and always-resident types: kErrInvalid).
    Result LeaveRecord();
    Result UpdateInFile(CFileMFTRecord* file);
    Result RemoveFromFile(CFileMFTRecord* file);

    // Writing. A null data pointer writes zeros; writes past the size grow
    // the attribute. With bypass the write does not go through the driver
    // journal.
    Result Write(uint64_t offset, const void* data, uint64_t count, uint64_t* written, bool bypass);
    // Stores one frame: `bytes` of the buffer, compressed or as they are;
    // the rest of the frame's clusters become a hole.
    Result WriteFrame(uint32_t frame, uint32_t perFrame, uint8_t* buffer, uint32_t bytes,
                      bool compressed);
    // Makes a range read as zeros.
    Result ZeroRange(uint64_t offset, uint64_t count);
    // Turns the attribute sparse, freeing its clusters that hold only zeros.
    Result SetSparse(uint32_t* freed);
    // Fills this object with a copy of `source` whose compressed flag is
    // the opposite.
    Result ChangeCompressState(CAttribute* source);

    // Relocation (ntfs_reclaim.cpp). Move gives [vcn, vcn + count) the
    // clusters from lcn on, copying the data unless mapOnly; the bitmap
    // stays equal to the runs whatever fails. ReclaimAttribute moves every
    // cluster at or past the shrink's new end below it.
    Result Move(uint32_t vcn, uint32_t lcn, uint32_t count, api::IMessage* sink, uint8_t* buffer,
                uint32_t bufferClusters, bool mapOnly, uint32_t* moved);
    Result ReclaimAttribute(api::IMessage* sink, struct NtfsShrink* shrink, CFileMFTRecord* file);
    // Maps one allocated cluster to another; the caller takes the new
    // cluster and frees the old one.
    Result ReplaceVcn(uint32_t vcn, uint32_t lcn);
    // Installs runs given as retrieval pointers over a range that holds no
    // clusters yet; their clusters must be free and are taken.
    Result SetExtents(const RETRIEVAL_POINTERS_BUFFER* pointers);
    // $BadClus:$Bad for a volume of `clusters` clusters: added clusters
    // are a hole except the listed bad blocks, which map to themselves.
    Result ResizeBadBlocks(uint32_t clusters, const t_BadBlock* list);
    // Checks (record_check.cpp). Whether one header is sound, reporting
    // the first fault; record: the number for the messages.
    static bool Verify(const Attribute* header, CFileSystemNtfs* volume, api::IMessage* sink,
                       bool checkSizes, uint32_t record);
    // Order of two resident values: the first differing byte (signed),
    // else the shorter first.
    static int CompareResidentValues(const Attribute* a, const Attribute* b);
    // Overwrites the bytes between the valid size and the allocation (the
    // wipe function's pattern, or zeros); *wiped when any cluster was.
    Result WipeNonResidentTail(api::IMessage* sink, uint8_t* buffer, uint32_t size,
                               void (*wipe)(unsigned char*, unsigned long), bool* wiped);
    // A fresh $BadClus:$Bad header and runs in this object for the whole
    // volume: a hole except the listed bad blocks, which map to themselves
    // (and are taken in the cluster bitmap with markUsed). The header is
    // not yet in record 8.
    Result CreateBadClustersAttribute(const t_BadBlock* list, bool markUsed);
    // Marks the object changed and queues its file for the next flush.
    void MarkChanged();
    // Queues the file for the next flush.
    void MarkFileDirty();
    // Exchanges header, run lists and dirty state with `other`.
    void SwapContents(CAttribute& other);
    // Whether the attribute is the unnamed $DATA.
    bool IsUnnamedData() const { return Type() == kAttrData && Header().NameLength() == 0; }
    // Allocation as the file's names report it: TotalAllocated when
    // compressed or sparse, the value length rounded to 8 when resident.
    uint64_t ReportedAllocation() const;

    // The one order of attributes in a record: type, then name through
    // the volume's up-case table, then the exact name.
    static int32_t Compare(CFileSystemNtfs* volume, const Attribute* a, const Attribute* b);
    // The same with an up-case table (null: names compare binarily).
    static int32_t Compare(const Attribute* a, const Attribute* b, const uint16_t* upcase) {
        return CompareAttributes(a, b, upcase);
    }

    // Header queries of the copy.
    bool IsValid() const { return m_Header != nullptr; }
    const Attribute& Header() const { return *reinterpret_cast<const Attribute*>(m_Header); }
    uint32_t Type() const { return m_Header != nullptr ? Header().Type() : 0; }
    bool IsResident() const { return m_Header != nullptr && Header().NonResident() == 0; }
    uint16_t Flags() const { return m_Header != nullptr ? Header().Flags() : 0; }
    bool IsNamed(const uint16_t* name, uint32_t length) const;
    // Data size, or the value length when resident.
    uint64_t GetDataSize() const;
    uint64_t GetValidSize() const;
    uint64_t GetAllocatedSize() const;
    // Clusters of the allocation (rounded up).
    uint64_t AllocatedClusters() const;
    bool IsDirty() const { return m_Dirty != 0; }
    RunList* Runs() const { return m_Runs; }
    CFileMFTRecord* File() const { return m_File; }

    api::IBaseMemoryManager* m_Memory;
    CFileSystemNtfs* m_Volume;
    uint8_t* m_Header = nullptr;
    RunList* m_Runs = nullptr;
    CFileMFTRecord* m_File = nullptr;
    RunList* m_NewRuns = nullptr;
    uint32_t m_HeaderCapacity = 0;
    uint8_t m_Dirty = 0;

    // Mutable header of the copy.
    Attribute& MutableHeader() { return *reinterpret_cast<Attribute*>(m_Header); }
    bool IsCompressedOrSparse() const {
        return m_Header != nullptr && Header().IsCompressedOrSparse();
    }
    bool IsSystemCompressedData() const;

private:
    // Frame size in clusters of a compressed or sparse attribute.
    uint32_t FrameClusters() const;
    // Clusters for `size` bytes: whole frames when compressed or sparse.
    uint64_t ClustersFor(uint64_t size) const;
    // Allocated (not hole) clusters in [vcn, vcn + count).
    Result CountAllocated(uint32_t vcn, uint32_t count, uint32_t* allocated);
    // Takes `size` bytes of header buffer, zeroed.
    bool ReserveHeader(uint32_t size);
    // Frame writes and zeroing of compressed and sparse attributes.
    Result WriteFrames(uint64_t offset, const uint8_t* data, uint64_t count, bool zero,
                       uint64_t* written);
    Result PrepareFrameBuffers(uint32_t frameSize);
    // The frame's content into the cache's data buffer.
    Result LoadFrame(uint64_t frame, uint32_t perFrame, bool* hole);
    // Builds and stores a frame from the cache's data buffer; *clusters
    // gets the clusters it now holds.
    Result StoreFrame(uint64_t frame, uint32_t perFrame, uint32_t extent, uint32_t* clusters);
    // The instance of the first segment in the file goes to the copy.
    void SyncInstance(CFileMFTRecord* file);
    // The run at vcn, loading its segment when the list does not map it.
    Result FindRun(RunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length, uint32_t* runVcn);
    Result ReadFrames(uint64_t offset, uint8_t* buffer, uint64_t count);
    // Reads the compressed frame of `allocated` clusters and decodes it into
    // the cache's data buffer; what it does not fill is zeroed. A frame that
    // does not decode, or gives fewer than `limit` bytes, is refused.
    Result DecodeFrame(uint64_t frame, uint32_t frameSize, uint32_t allocated, uint32_t limit);
    bool IsBadData() const;
};

}  // namespace VOZD
