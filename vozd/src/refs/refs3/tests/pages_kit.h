// A B+ table over the kit's volume for page tests, whose page table the
// tests fill with hand-made page entries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace pages_test {

using VOZD::CmsBPlusTable;
using VOZD::CmsCowRootComposite;
using VOZD::LcnTuple;
using VOZD::SmsPage;

// A volume of 4 KiB or 64 KiB clusters.
inline refs3_test::VolumeOptions OptionsFor(uint32_t clusterSize) {
    refs3_test::VolumeOptions options;
    options.clusterSize = clusterSize;
    options.clusters = clusterSize == 4096 ? 2048 : 256;
    return options;
}

// A B+ table whose generation a test may move.
class TestTable : public CmsBPlusTable {
public:
    using CmsBPlusTable::CmsBPlusTable;
    void SetGeneration(uint32_t generation) { m_viewGeneration = generation; }
};

// A table of its own (its own master, page table and generation 2) with
// a copy-on-write root at cluster 100.
class TableKit {
public:
    explicit TableKit(refs3_test::Volume& volume, CmsBPlusTable* master = nullptr)
        : m_volume(volume) {
        EXPECT_EQ(CmsCowRootComposite::Create(volume.fs, nullptr, LcnTuple{{100, 101, 102, 103}}, 4,
                                              &composite),
                  api::kOk);
        if (master == nullptr) {
            info = VOZD::Refs3NewCacheInfo(mm());
            EXPECT_EQ(VOZD::Refs3InitPageTable(info, mm(), VOZD::SmsCacheInfo::kPageTableSize),
                      api::kOk);
        }
        table = new (mm()) TestTable(master, composite, nullptr, false, 0, info, nullptr);
        composite->Release();
    }
    ~TableKit() {
        // Pages still in the page table go with it.
        if (info != nullptr) {
            info->PageTable->DeleteAll(
                [](VOZD::SmsHashEntry* entry, void* context) {
                    auto* self = static_cast<TableKit*>(context);
                    auto* page = reinterpret_cast<SmsPage*>(entry);
                    self->mm()->Free(page->Buffer);
                    self->mm()->Free(page);
                },
                this);
        }
        table->Release();
        if (info != nullptr) {
            VOZD::Refs3FreeCacheInfo(mm(), info);
        }
    }
    TableKit(const TableKit&) = delete;
    TableKit& operator=(const TableKit&) = delete;

    api::IBaseMemoryManager* mm() { return m_volume.services.mm; }
    VOZD::CHashTable* PageTable() { return table->CacheInfo()->PageTable; }

    // A page entry of this table as the pin path makes it: one pin, level
    // 0xF8, a buffer of its clusters, in the page table (unless told not).
    SmsPage* MakePage(uint64_t lcn, bool inTable = true, uint32_t clusters = 4) {
        auto* page = static_cast<SmsPage*>(mm()->Malloc(sizeof(SmsPage), api::kMallocZero));
        page->Table = table;
        page->Tuple = LcnTuple{{lcn, clusters > 1 ? lcn + 1 : 0, clusters > 2 ? lcn + 2 : 0,
                                clusters > 3 ? lcn + 3 : 0}};
        page->RealTuple = page->Tuple;
        page->PageClusters = clusters;
        page->Pins = 1;
        page->Level = VOZD::kRefs3LevelUnknown;
        page->CreationGeneration = table->ViewGeneration();
        page->Buffer = static_cast<uint8_t*>(
            mm()->Malloc(size_t{clusters} << m_volume.fs->GetClusterShift(), api::kMallocZero));
        page->Flags = VOZD::kRefs3PageLoaded | VOZD::kRefs3PageValid;
        if (inTable) {
            EXPECT_TRUE(PageTable()->Add(reinterpret_cast<VOZD::SmsHashEntry*>(page)));
        } else {
            page->Flags |= VOZD::kRefs3PageOutOfTable;
        }
        return page;
    }
    // Whether the page is the entry under the key (the page itself is not
    // read: it may be gone).
    bool InTable(uint64_t key, const SmsPage* page) {
        return PageTable()->Find(key) == reinterpret_cast<const VOZD::SmsHashEntry*>(page);
    }
    bool InTable(const SmsPage* page) {
        VOZD::SmsHashQuickIndex position{};
        for (auto* e = PageTable()->Find(page->Tuple.Lcn[0], &position); e != nullptr;
             e = PageTable()->Next(&position)) {
            if (e == reinterpret_cast<const VOZD::SmsHashEntry*>(page)) {
                return true;
            }
        }
        return false;
    }
    // Frees a page the test made outside the page table.
    void FreeLoose(SmsPage* page) {
        mm()->Free(page->Buffer);
        mm()->Free(page);
    }

    CmsCowRootComposite* composite = nullptr;
    VOZD::SmsCacheInfo* info = nullptr;
    TestTable* table = nullptr;

private:
    refs3_test::Volume& m_volume;
};

// A full transaction context of the kit's volume.
struct Context {
    explicit Context(refs3_test::Volume& volume) : mm(volume.services.mm) {
        void* block = mm->Malloc(sizeof(VOZD::CmsTrCtx), api::kMallocZero);
        ctx = new (block) VOZD::CmsTrCtx(volume.fs, mm, volume.services.log);
        VOZD::Refs3InstallUndoHandlers();
        EXPECT_EQ(ctx->Init(), api::kOk);
    }
    ~Context() {
        ctx->~CmsTrCtx();
        mm->Free(ctx);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    VOZD::CmsTrCtx* operator->() const { return ctx; }
    operator VOZD::CmsTrCtx*() const { return ctx; }
    api::IBaseMemoryManager* mm;
    VOZD::CmsTrCtx* ctx = nullptr;
};

}  // namespace pages_test
