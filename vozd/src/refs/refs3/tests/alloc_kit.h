// A child allocator over a real allocator table on the kit's volume: the
// table's own pages come from the kit's bitmap allocator, the regions the
// child allocator owns are given to it by the tests (and marked used in the
// kit's bitmap, so the two never hand out the same cluster).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace alloc_test {

using namespace VOZD;

// One stored region as the tests compare them.
struct Row {
    uint64_t start;
    uint64_t length;
    uint16_t freeCount;
    uint16_t flags;
    uint16_t stamp;
    std::vector<uint8_t> bitmap;
    bool operator==(const Row&) const = default;
};

// Every row of a table (or view) in key order.
inline std::vector<Row> Rows(CmsTrCtx* ctx, CmsTable* table) {
    std::vector<Row> out;
    CmsRowWithBuffer row(ctx->MemoryManager());
    uint64_t at = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        if (alloc_detail::FindRowAfter(ctx, table, at, &row) != api::kOk) {
            break;
        }
        const auto* r = reinterpret_cast<const SmsAllocationRegion*>(row.Row.Value);
        Row x{r->Start, r->Length, r->FreeCount, r->Flags, r->Stamp, {}};
        if (r->IsBitmap()) {
            x.bitmap.assign(r->Bitmap(), r->Bitmap() + RegionBitmapBytes(r->Length));
        }
        out.push_back(x);
        at = r->Start + r->Length;
    }
    return out;
}

inline bool Bit(const Row& row, uint64_t cluster) {
    const uint64_t b = cluster - row.start;
    return (row.bitmap[b >> 3] & (1u << (b & 7))) != 0;
}

class ChildKit {
public:
    explicit ChildKit(uint32_t clusterSize = 4096, uint64_t clusters = 4096)
        : kit(clusterSize, refs3_test::Backing::Memory, clusters) {}
    ~ChildKit() { Drop(); }

    // The allocator (container or small, with an optional parent) and its
    // empty table, committed.
    // selfPages: the table's later pages come from the allocator itself (as
    // the volume's child allocators serve their own tables).
    void Make(bool container = false, CmsAllocatorBase* parent = nullptr,
              const SmsSchemaAndProperty* schema = nullptr, bool selfPages = false) {
        ASSERT_TRUE(kit.ok());
        ctx = kit.ctx;
        fs = kit.vol.fs;
        mm = &kit.vol.memory;
        LcnTuple tuple;
        ASSERT_EQ(kit.AllocateTuple(&tuple), api::kOk);
        ASSERT_EQ(
            CmsCowRootComposite::Create(fs, nullptr, tuple, kit.ClustersPerPage(), &composite),
            api::kOk);
        alloc = new (static_cast<api::IBaseMemoryManager*>(mm))
            CmsAllocatorBase(mm, parent, container, false, fs->GetRegionGranularity(),
                             fs->GetClustersPerMetadataPage());
        ASSERT_NE(alloc, nullptr);
        ASSERT_EQ(alloc->InitializeAllocator(ctx, composite, selfPages ? alloc : kit.vol.allocator,
                                             schema, kRefs3SmallAllocatorTable, nullptr, false,
                                             TierMediaAny),
                  api::kOk);
        ASSERT_EQ(Commit(), api::kOk);
    }
    // A wholly free bitmap region the allocator owns from now on; `used`
    // clusters of it (offsets) start allocated.
    void AddRegion(uint64_t start, uint64_t length, const std::vector<uint64_t>& used = {},
                   const uint16_t* stamp = nullptr) {
        kit.vol.allocator->MarkAllocated(start, length);
        ASSERT_EQ(CmsRegionFactory::CreateRegion(ctx, alloc->GetTable(), nullptr, alloc,
                                                 RANGE{start, length}, kRefs3RegionBitmap, 0,
                                                 nullptr, stamp, nullptr, nullptr),
                  api::kOk);
        for (uint64_t u : used) {
            RANGE one{start + u, 1};
            ASSERT_EQ(alloc->AllocateFreeSimple(ctx, &one, true, false, false, nullptr, nullptr,
                                                false, nullptr),
                      api::kOk);
        }
        ASSERT_EQ(Commit(), api::kOk);
    }
    api::Result Commit() { return kit.Commit(); }
    api::Result Abort() { return kit.Abort(); }
    std::vector<Row> TableRows() { return Rows(ctx, alloc->GetTable()); }
    api::Result Allocate(uint64_t length, RANGE runs[4], uint64_t hint = 0, uint32_t flags = 4) {
        return alloc->AllocateLcns(ctx, runs, RANGE{hint, length}, flags, TierMediaAny, nullptr);
    }
    void Drop() {
        if (alloc != nullptr) {
            alloc->Teardown();
            alloc->Release();
            alloc = nullptr;
        }
        if (composite != nullptr) {
            composite->Release();
            composite = nullptr;
        }
    }

    refs3_test::BPlusKit kit;
    CmsTrCtx* ctx = nullptr;
    CFileSystemRefs* fs = nullptr;
    refs3_test::GateMemory* mm = nullptr;
    CmsCowRootComposite* composite = nullptr;
    CmsAllocatorBase* alloc = nullptr;
};

inline uint64_t Total(const RANGE runs[4]) {
    uint64_t t = 0;
    for (int i = 0; i < 4; ++i) {
        t += runs[i].Length;
    }
    return t;
}

}  // namespace alloc_test
