// One attribute of a file in memory: a copy of its header, its run list
// (loaded segment by segment) and the VCN ranges changed since the last
// write-back.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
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

// Helpers over the record layer's attribute header.
//
// Whether a header's name, value or mapping pairs lie inside its length,
// and a non-resident header is long enough for its form up to its pairs.
bool AttrSound(const Attribute& a);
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

    // The one order of attributes in a record: type, then name through
    // the volume's up-case table, then the exact name.
    static int32_t Compare(CFileSystemNtfs* volume, const Attribute* a, const Attribute* b);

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

private:
    // The run at vcn, loading its segment when the list does not map it.
    Result FindRun(RunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length, uint32_t* runVcn);
    Result ReadFrames(uint64_t offset, uint8_t* buffer, uint64_t count);
    bool IsBadData() const;
    bool IsSystemCompressedData() const;
};

}  // namespace VOZD
