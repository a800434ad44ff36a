// A test's own table on a started volume: 64-bit keys, its root named by a
// slot of the checkpoint record, so that checkpoints write it and a new
// start finds it again (the volume keeps it as one of its global tables),
// or by a row of the object table.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace refs3_test {

using SlotRows = std::map<uint64_t, std::string>;

class SlotTable {
public:
    SlotTable() = default;
    ~SlotTable() { Drop(); }
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;

    // A new, empty table in `slot`: its root page and later pages come from
    // `allocator`, its object id is `objectId`.
    VOZD::Result Create(VOZD::CFileSystemRefs* fs, VOZD::CmsTrCtx* ctx, uint32_t slot,
                        VOZD::CmsAllocatorBase* allocator, uint64_t objectId) {
        using namespace VOZD;
        m_slot = slot;
        RANGE runs[4] = {};
        uint64_t hint = 0;
        const uint32_t clusters = fs->GetClustersPerMetadataPage();
        Result st = allocator->AllocateLcns(ctx, runs, RANGE{0, clusters}, kRefs3AllocMetadata,
                                            TierMediaAny, &hint);
        if (st != api::kOk) {
            return st;
        }
        LcnTuple tuple{};
        uint32_t at = 0;
        for (const RANGE& r : runs) {
            for (uint64_t c = 0; c < r.Length && at < 4; ++c) {
                tuple.Lcn[at++] = r.Start + c;
            }
        }
        st = CmsCowRootComposite::Create(fs, nullptr, tuple, clusters, &m_composite);
        if (st == api::kOk) {
            const SmsBigIdentifier id{objectId, 0};
            st = MakeTable(fs, ctx, allocator, &id);
        }
        return st;
    }
    // A durable table of the object table instead, for volumes whose
    // record slots all hold tables of their own: object id `objectId`, a
    // schema of the volume's page size, pages from the small allocator
    // (the first root page from the medium one). Its changes write its
    // tree, so that the object table names its root for the checkpoint
    // that follows.
    VOZD::Result MakeDurable(VOZD::CFileSystemRefs* fs, VOZD::CmsTrCtx* ctx, uint64_t objectId,
                             bool open) {
        using namespace VOZD;
        CmsSchemaTable* schemas = fs->GetSchemaTable();
        if (schemas == nullptr) {
            return api::kNtNotSupported;
        }
        Result st = api::kOk;
        if (schemas->Find(kDurableSchema) == nullptr) {
            st = schemas->RegisterSchema(ctx, kDurableSchema, DurableSchema().Get());
            if (st != api::kOk && st != api::kNtObjectNameCollision) {
                return st;
            }
        }
        st = fs->CreateDurableTableObject(&m_table, ctx, objectId, kDurableSchema, open, false);
        if (st == api::kOk) {
            m_durable = true;
            st = ctx->Commit();
        }
        return st;
    }
    // The table over the reference the mounted record holds in `slot`.
    VOZD::Result Open(VOZD::CFileSystemRefs* fs, VOZD::CmsTrCtx* ctx, uint32_t slot,
                      VOZD::CmsAllocatorBase* allocator) {
        using namespace VOZD;
        m_slot = slot;
        const LcnWithChecksum* reference = fs->CheckpointReference(slot);
        if (reference == nullptr || reference->Tuple.Lcn[0] == 0) {
            return api::kNtNotFound;
        }
        Result st = CmsCowRootComposite::Create(fs, reference, reference->Tuple,
                                                fs->GetClustersPerMetadataPage(), &m_composite);
        if (st == api::kOk) {
            st = MakeTable(fs, ctx, allocator, nullptr);
        }
        return st;
    }
    // The volume keeps the table (one reference of its own); ours go.
    void Drop() {
        if (m_table != nullptr) {
            m_table->Release();
            m_table = nullptr;
        }
        if (m_composite != nullptr) {
            m_composite->Release();
            m_composite = nullptr;
        }
    }

    // New rows only (a key already there fails), committed.
    VOZD::Result Put(VOZD::CmsTrCtx* ctx, const SlotRows& rows) {
        return Write(ctx, rows, {}, false);
    }
    // Rows put (a key already there is updated), then keys deleted,
    // committed.
    VOZD::Result Apply(VOZD::CmsTrCtx* ctx, const SlotRows& changes,
                       const std::vector<uint64_t>& deletes) {
        return Write(ctx, changes, deletes, true);
    }

    // Every row, in key order.
    VOZD::Result Dump(VOZD::CmsTrCtx* ctx, SlotRows* out) {
        out->clear();
        std::vector<RowBytes> rows;
        const VOZD::Result st = ScanRows(ctx, m_table, std::vector<uint8_t>(8, 0),
                                         VOZD::kRefs3EnumForward, &rows, 100000);
        for (const RowBytes& r : rows) {
            uint64_t key = 0;
            std::memcpy(&key, r.key.data(), r.key.size() < 8 ? r.key.size() : 8);
            (*out)[key] = std::string(r.value.begin(), r.value.end());
        }
        return st == api::kNtNotFound ? api::kOk : st;
    }

    // The table's trees written outside a checkpoint (a flush's update).
    VOZD::Result WriteTrees(VOZD::CmsTrCtx* ctx) {
        VOZD::Result st = m_table->UpdateTree(ctx, nullptr, 1, nullptr, nullptr);
        if (st == api::kOk) {
            st = ctx->Commit();
        }
        return st;
    }

    uint32_t Slot() const { return m_slot; }
    // The clusters of the table's root page as the table holds it now.
    VOZD::LcnTuple Root() const { return m_table->GetComposite()->GetObjectRecord()->Tuple; }
    VOZD::CmsBPlusTable* Table() const { return m_table; }

private:
    VOZD::Result MakeTable(VOZD::CFileSystemRefs* fs, VOZD::CmsTrCtx* ctx,
                           VOZD::CmsAllocatorBase* allocator, const VOZD::SmsBigIdentifier* id) {
        using namespace VOZD;
        m_table = new (ctx->MemoryManager())
            CmsBPlusTable(nullptr, m_composite, Schema().Get(), false, 0, nullptr, nullptr);
        if (m_table == nullptr) {
            return api::kErrNoMemory;
        }
        const bool open = id == nullptr;
        Result st = m_table->CreateIndex(ctx, allocator, id, open, 0, nullptr, false, nullptr);
        if (st == api::kOk) {
            st = fs->SetGlobalTable(m_slot, m_table);
        }
        if (st == api::kOk) {
            st = ctx->Commit();
        }
        return st;
    }
    VOZD::Result Write(VOZD::CmsTrCtx* ctx, const SlotRows& changes,
                       const std::vector<uint64_t>& deletes, bool update) {
        using namespace VOZD;
        for (const auto& [key, value] : changes) {
            uint64_t k = key;
            const CmsRow row(&k, 8, value.data(), uint32_t(value.size()));
            Result st = m_table->AddToIndex(ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
            if (st == kNtRowExists && update) {
                st = m_table->UpdateInIndex(ctx, &row);
            }
            if (st != api::kOk) {
                return st;
            }
        }
        for (uint64_t key : deletes) {
            uint64_t k = key;
            const CmsKey cmsKey{8, reinterpret_cast<uint8_t*>(&k)};
            const Result st = m_table->DeleteFromIndex(ctx, &cmsKey, 0);
            if (st != api::kOk) {
                return st;
            }
        }
        Result st = ctx->Commit();
        if (st == api::kOk && m_durable) {
            st = m_table->UpdateTree(ctx, nullptr, 3, nullptr, nullptr);
            if (st == api::kOk) {
                st = ctx->Commit();
            }
        }
        return st;
    }
    // The volume keeps the table, and the table its schema: it outlives
    // every volume of the test.
    static const SchemaRecord& Schema() {
        static const SchemaRecord schema = MakeSchema(TableOptions());
        return schema;
    }

    static constexpr uint32_t kDurableSchema = 0x1E0;
    static const SchemaRecord& DurableSchema() {
        static const SchemaRecord schema = [] {
            TableOptions o;
            o.schemaId = kDurableSchema;
            SchemaRecord r = MakeSchema(o);
            r.Def()->PageSize = VOZD::kRefs3SchemaPageSizeDefault;
            r.Def()->MaxRowSize = VOZD::kRefs3SchemaMaxRowDefault;
            r.Def()->PropertyFlags |= VOZD::kRefs3SchemaSmallAllocator;
            return r;
        }();
        return schema;
    }

    VOZD::CmsCowRootComposite* m_composite = nullptr;
    VOZD::CmsBPlusTable* m_table = nullptr;
    uint32_t m_slot = 0;
    bool m_durable = false;
};

}  // namespace refs3_test
