// The disk copy with layout options: its request check and its layout
// preparation, which the copy itself and the size estimates share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fdisk/copy_disk_plan.h"
#include "orv/acts.h"

class CComputer;
class CDisk;
class CModelRoot;
class CPartition;

// Request bits (the u16 at ACT_COPY_DISK_IOSTRUCT::kOffSelectiveOptions).
inline constexpr uint16_t kCopyExResizeProportionaly = 1u << 0;
inline constexpr uint16_t kCopyExSurfaceTest = 1u << 1;
inline constexpr uint16_t kCopyExVerify = 1u << 2;
inline constexpr uint16_t kCopyExDiskRawCopy = 1u << 3;
inline constexpr uint16_t kCopyExVSSCopy = 1u << 5;
inline constexpr uint16_t kCopyExKeepLayout = 1u << 6;
inline constexpr uint16_t kCopyExSelectiveCopyMode = 1u << 7;
inline constexpr uint16_t kCopyExUseSrcIndexFile = 1u << 8;
inline constexpr uint16_t kCopyExSaveDstIndexFile = 1u << 9;
inline constexpr uint16_t kCopyExCopyTestFile = 1u << 10;
inline constexpr uint16_t kCopyExAddCopyToEfiMenu = 1u << 11;
inline constexpr uint16_t kCopyExNoBootFixups = 1u << 12;
inline constexpr uint16_t kCopyExHddMetaIDCopy = 1u << 13;
inline constexpr uint16_t kCopyExCopyMetadataOnly = 1u << 14;

// Partition-entry bits (the u16 at kEntryPartOptions).
inline constexpr uint16_t kCopyExPartAutoresize = 1u << 0;
inline constexpr uint16_t kCopyExPartRawCopy = 1u << 3;
inline constexpr uint16_t kCopyExPartVSSCopy = 1u << 4;
inline constexpr uint16_t kCopyExPartFileLevel = 1u << 5;
inline constexpr uint16_t kCopyExPartCustomFsType = 1u << 13;
inline constexpr uint16_t kCopyExPartNoIncludeMasks = 1u << 15;

// The request over the caller's bytes: the fixed part and its partition
// entries after it. The caller vouches for the length of the entries.
class CopyExRequest {
public:
    static constexpr size_t kFixed = ACT_COPY_DISK_IOSTRUCT::kOffPartitions;
    static constexpr size_t kEntry = ACT_COPY_DISK_IOSTRUCT::kEntrySize;
    // Entry fields past the ones the record names.
    static constexpr size_t kEntryNewPartition = 164;
    static constexpr size_t kEntryRequestedSize = 172;
    static constexpr size_t kEntryMinSizeWithExcludes = 180;
    static constexpr size_t kEntryMoreOptions = 190;
    static constexpr size_t kEntrySrcIndexValue = 192;
    static constexpr size_t kEntryDstIndexValue = 200;
    static constexpr size_t kEntryIncludeMasks = 224;
    static constexpr size_t kEntryCustomFs = 232;
    // The second disk-wide exclude-mask list.
    static constexpr size_t kOffDiskExcludeMasks2 = 5903;
    static constexpr size_t kOffSrcIndex = 366;

    explicit CopyExRequest(void* bytes) : m_bytes(static_cast<uint8_t*>(bytes)) {}

    uint8_t* Bytes() const { return m_bytes; }
    uint16_t Flags() const { return Get<uint16_t>(ACT_COPY_DISK_IOSTRUCT::kOffSelectiveOptions); }
    bool Has(uint16_t bit) const { return (Flags() & bit) != 0; }
    uint32_t Count() const { return Get<uint32_t>(ACT_COPY_DISK_IOSTRUCT::kOffPartitionsNumber); }
    uint8_t* Entry(uint32_t i) const { return m_bytes + kFixed + size_t(i) * kEntry; }
    uint16_t EntryFlags(uint32_t i) const {
        return Load<uint16_t>(Entry(i) + ACT_COPY_DISK_IOSTRUCT::kEntryPartOptions);
    }

    template <class T>
    T Get(size_t off) const {
        return Load<T>(m_bytes + off);
    }
    template <class T>
    void Set(size_t off, T v) const {
        std::memcpy(m_bytes + off, &v, sizeof v);
    }
    template <class T>
    static T Load(const uint8_t* at) {
        T v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }

private:
    uint8_t* m_bytes;
};

// The object a handle and identifier at `at` name on the manager.
CDisk* CopyEx_LookUpDisk(CModelRoot* manager, const uint8_t* at, uint32_t* error);
CPartition* CopyEx_LookUpPartition(CModelRoot* manager, const uint8_t* at, uint32_t* error);
// The partition a request entry names, which must not be an extended one;
// null with the refusal's code in *error otherwise.
CPartition* CopyEx_EntryPartition(CModelRoot* manager, const uint8_t* entry, uint32_t* error);

// A registered mask list (0: none) as a well-formed multi-string, entries
// within the list's bytes and one empty entry at the end; empty for none.
std::string CopyEx_MaskList(CModelRoot* manager, uint64_t id);
// Two lists joined without the entries the first holds already (case
// aside); either alone when the other is empty.
std::string CopyEx_MergeMaskLists(const std::string& a, const std::string& b);

// Checks the request (sizes, modes, the entries and their options, which
// the partition flag check may correct): 0 with both disks, else the code.
uint32_t CopyDisk_CheckAndCorrectParams(CComputer* computer, ACT_COPY_DISK_IOSTRUCT* request,
                                        CDisk** source, CDisk** target);

// Fills the planner's options and a new source facet (new[] of bytes, the
// caller frees it with delete[]) for the request; the target area actually
// used goes back into NewStart and NewSize. *facet is null on failure.
uint32_t CopyDisk_PrepareParams(ACT_COPY_DISK_IOSTRUCT* request, CDisk* source, CDisk* target,
                                DISK_PARTITIONING_CALCULATE_OPTIONS* options,
                                fdisk::DISK_PARTITIONING_FACET** facet);

// Plans the request on a scratch copy of the target, emptied and given the
// source's style, with writes off: nothing changes. With both out pointers
// the target-size limits: from a proportional plan the planner's smallest
// and largest area (sectors from the area's start), else both the last
// sector the plan uses. Without them only whether the layout fits (0x10003
// when not all partitions do, 0x100A4 when the style cannot change).
uint32_t CopyDisk_PlanOnScratch(ACT_COPY_DISK_IOSTRUCT* request, CDisk* source, CDisk* target,
                                uint64_t* minimum, uint64_t* maximum);

// Frees a facet CopyDisk_PrepareParams made; null is ignored.
inline void CopyDisk_FreePreparedFacet(fdisk::DISK_PARTITIONING_FACET* facet) {
    delete[] reinterpret_cast<uint8_t*>(facet);
}

// The estimates the extended copy offers before it runs (acts 31 and 34).
// `record` is the act's record: for the limits the two sizes and the
// request after them; for the excludes the request itself.
uint32_t CopyDisk_GetMinMaxTargetSize(CComputer* computer, void* record, size_t length);
uint32_t CopyDisk_EstimateExclude(CComputer* computer, void* record, size_t length);
