// What the allocator's sources share: the key of a region lookup, a private
// copy of a region row, and a walk over the region rows of a table.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {
namespace refs1_alloc {

// {cluster, length}: under the Range key rule it finds the region that
// holds the cluster.
struct RegionKey {
    uint64_t Start;
    uint64_t Length;
};
static_assert(sizeof(RegionKey) == SmsAllocatorRegion1::kKeySize);

inline CmsRow KeyRow(const RegionKey* key) {
    return CmsRow(key, sizeof(*key), key, sizeof(*key));
}

// A region row copied out of a table, checked before use.
struct RegionBuffer {
    explicit RegionBuffer(api::IBaseMemoryManager* mm) : Manager(mm) {}
    ~RegionBuffer();
    RegionBuffer(const RegionBuffer&) = delete;
    RegionBuffer& operator=(const RegionBuffer&) = delete;

    Result Reserve(uint32_t length);
    // Copies the row's value (the whole region row); api::kNtCorruptTable
    // for a malformed row.
    Result Take(const CmsRow& row);

    SmsAllocatorRegion1* Region() { return reinterpret_cast<SmsAllocatorRegion1*>(Bytes); }
    const SmsAllocatorRegion1* Region() const {
        return reinterpret_cast<const SmsAllocatorRegion1*>(Bytes);
    }
    // Key the first 16 bytes, value the whole row.
    CmsRow AsRow() const { return CmsRow(Bytes, SmsAllocatorRegion1::kKeySize, Bytes, Length); }

    api::IBaseMemoryManager* Manager;
    uint8_t* Bytes = nullptr;
    uint32_t Length = 0;
    uint32_t Capacity = 0;
};

// The region rows of a table in key order from a cluster, each checked and
// copied out. Pool cursor and row go back to the context at the end.
class ViewWalk {
public:
    ViewWalk(CmsTrCtx1* ctx, CmsTable1* table);
    ~ViewWalk();
    ViewWalk(const ViewWalk&) = delete;
    ViewWalk& operator=(const ViewWalk&) = delete;

    // From the region holding the cluster (or the next one).
    Result Start(uint64_t cluster);
    // The next row, valid until the next call; api::kNtNoMoreMatches at the
    // end.
    Result Next(const SmsAllocatorRegion1** region);
    uint32_t Length() const { return m_copy.Length; }

private:
    CmsTrCtx1* m_ctx;
    CmsTable1* m_table;
    CmsMatchAllCursor1* m_cursor = nullptr;
    CmsRowWithBuffer* m_row = nullptr;
    RegionKey m_key{};
    uint32_t m_flags = 0;
    RegionBuffer m_copy;
};

// The first row of the table at or after the cluster, copied.
Result FirstAtOrAfter(CmsTrCtx1* ctx, CmsTable1* table, uint64_t cluster, RegionBuffer* out);

}  // namespace refs1_alloc
}  // namespace VOZD
