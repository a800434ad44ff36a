// B+ tables over the kit's volume: a schema record, a copy-on-write root
// composite and the table on it, made new (CreateIndex) or opened over a
// root already on the device; and a writer of hand-built pages with the
// checksums their parents hold, so lookups can be run over trees of any
// shape.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace refs3_test {

// The schema record a table is made with: the 24-byte head (length 80,
// the definition at 24) and the 56-byte property definition.
struct SchemaRecord {
    alignas(8) uint8_t bytes[80] = {};

    VOZD::SmsPropertyDef* Def() { return reinterpret_cast<VOZD::SmsPropertyDef*>(bytes + 24); }
    const VOZD::SmsSchemaAndProperty* Get() const {
        return reinterpret_cast<const VOZD::SmsSchemaAndProperty*>(bytes);
    }
};

struct TableOptions {
    uint32_t keyType = 1;  // 64-bit keys
    uint16_t rootId = 0;
    uint32_t schemaId = 0x1F4;
    uint32_t propertyFlags = 0;
    uint32_t rootDataSize = 0;
    uint32_t rootSize = 0;  // 0: the whole root bucket
    uint32_t maxRowSize = 0x1000;
};

inline SchemaRecord MakeSchema(const TableOptions& o) {
    SchemaRecord r;
    uint32_t length = 80;
    uint32_t offset = 24;
    std::memcpy(r.bytes, &length, 4);
    std::memcpy(r.bytes + 4, &offset, 4);
    VOZD::SmsPropertyDef* d = r.Def();
    d->DefinitionLength = 56;
    d->KeyType = o.keyType;
    d->RootId = o.rootId;
    d->RootCheckId = o.schemaId;
    d->SchemaId = o.schemaId;
    d->RootSize = o.rootSize;
    d->RootDataSize = o.rootDataSize;
    d->PageSize = 0;
    d->MaxRowSize = o.maxRowSize;
    d->PropertyFlags = o.propertyFlags;
    return r;
}

// A volume with its transaction context and one B+ table at a time.
class BPlusKit {
public:
    explicit BPlusKit(uint32_t clusterSize = 4096, Backing backing = Backing::Memory,
                      uint64_t clusters = 2048)
        : vol(MakeOptions(clusterSize, backing, clusters)) {
        if (!vol.ok()) {
            return;
        }
        ctx = vol.ctx;
        if (ctx == nullptr) {
            m_ownContext = std::make_unique<VOZD::CmsTrCtx>(vol.fs, mm(), vol.services.log);
            ctx = m_ownContext.get();
            if (ctx->Init() != api::kOk) {
                return;
            }
            vol.fs->SetVolumeContext(ctx);
        }
        m_ok = true;
    }
    ~BPlusKit() {
        DropTable();
        if (m_ownContext != nullptr) {
            ctx->Release();
            vol.fs->SetVolumeContext(nullptr);
            m_ownContext.reset();
        }
    }
    BPlusKit(const BPlusKit&) = delete;
    BPlusKit& operator=(const BPlusKit&) = delete;

    bool ok() const { return m_ok; }
    api::IBaseMemoryManager* mm() { return vol.services.mm; }
    uint32_t PageSize() const { return vol.fs->GetMetadataPageSize(); }
    uint32_t ClustersPerPage() const { return vol.fs->GetClustersPerMetadataPage(); }

    // Ends the context's transaction and gives back what it holds.
    api::Result Commit() {
        const api::Result st = ctx->Commit();
        ctx->Release();
        return st;
    }
    api::Result Abort() {
        const api::Result st = ctx->Abort();
        ctx->Release();
        return st;
    }

    // A page's place: clusters from the kit's allocator laid out into a tuple.
    api::Result AllocateTuple(VOZD::LcnTuple* tuple) {
        *tuple = VOZD::LcnTuple{};
        VOZD::RANGE runs[4];
        uint64_t hint = 0;
        api::Result st = vol.allocator->AllocateLcns(ctx, runs, VOZD::RANGE{0, ClustersPerPage()},
                                                     0x4, VOZD::TierMediaAny, &hint);
        if (st != api::kOk) {
            return st;
        }
        uint32_t at = 0;
        for (const VOZD::RANGE& r : runs) {
            for (uint64_t c = 0; c < r.Length && at < 4; ++c) {
                tuple->Lcn[at++] = r.Start + c;
            }
        }
        return api::kOk;
    }

    // A new, empty table: a fresh root place, its composite, the table and
    // CreateIndex (create).
    api::Result Create(const TableOptions& options) {
        DropTable();
        schema = MakeSchema(options);
        VOZD::LcnTuple tuple;
        api::Result st = AllocateTuple(&tuple);
        if (st != api::kOk) {
            return st;
        }
        rootTuple = tuple;
        st = VOZD::CmsCowRootComposite::Create(vol.fs, nullptr, tuple, ClustersPerPage(),
                                               &composite);
        if (st != api::kOk) {
            return st;
        }
        st = MakeTable();
        if (st != api::kOk) {
            return st;
        }
        VOZD::SmsBigIdentifier id{0x600, 0};
        return table->CreateIndex(ctx, vol.allocator, &id, false, 0, nullptr, false, nullptr);
    }

    // The table over a root already on the device, named by its reference
    // (tuple and the blob of the root page's checksums).
    api::Result Open(const TableOptions& options, const std::vector<uint8_t>& rootReference) {
        DropTable();
        schema = MakeSchema(options);
        auto* reference = reinterpret_cast<const VOZD::LcnWithChecksum*>(rootReference.data());
        rootTuple = reference->Tuple;
        api::Result st = VOZD::CmsCowRootComposite::Create(vol.fs, reference, reference->Tuple,
                                                           ClustersPerPage(), &composite);
        if (st != api::kOk) {
            return st;
        }
        st = MakeTable();
        if (st != api::kOk) {
            return st;
        }
        return table->CreateIndex(ctx, vol.allocator, nullptr, true, 0, nullptr, false, nullptr);
    }

    void DropTable() {
        if (table != nullptr) {
            table->Release();
            table = nullptr;
        }
        if (composite != nullptr) {
            composite->Release();
            composite = nullptr;
        }
    }

    // Writes a page to its clusters (each cluster where the tuple says) and
    // answers its child reference: the tuple and a blob of the volume's
    // metadata checksum kind computed over the whole page.
    std::vector<uint8_t> WritePage(const VOZD::LcnTuple& tuple, const std::vector<uint8_t>& page) {
        const uint32_t clusterSize = vol.options.clusterSize;
        for (uint32_t i = 0; i < ClustersPerPage(); ++i) {
            vol.WriteBytes(tuple.Lcn[i] * clusterSize, page.data() + size_t(i) * clusterSize,
                           clusterSize);
        }
        const VOZD::SmsChecksumFamily* family =
            VOZD::MetadataChecksumFamilyOf(vol.fs->GetMetadataChecksumKind());
        std::vector<uint8_t> reference(sizeof(VOZD::LcnWithChecksum) + 128, 0);
        auto* ref = reinterpret_cast<VOZD::LcnWithChecksum*>(reference.data());
        ref->Tuple = tuple;
        family->InitChecksumBlob(vol.fs, PageSize(), &ref->Blob);
        family->GenerateChecksumBlobe(vol.fs, page.data(), PageSize(), 0, &ref->Blob);
        reference.resize(ref->TotalLength());
        return reference;
    }

    Volume vol;
    VOZD::CmsTrCtx* ctx = nullptr;
    SchemaRecord schema;
    VOZD::CmsCowRootComposite* composite = nullptr;
    VOZD::CmsBPlusTable* table = nullptr;
    VOZD::LcnTuple rootTuple{};

private:
    static VolumeOptions MakeOptions(uint32_t clusterSize, Backing backing, uint64_t clusters) {
        VolumeOptions o;
        o.clusterSize = clusterSize;
        o.backing = backing;
        o.clusters = clusters;
        return o;
    }
    api::Result MakeTable() {
        table = new (mm())
            VOZD::CmsBPlusTable(nullptr, composite, schema.Get(), false, 0, nullptr, nullptr);
        return table != nullptr ? api::kOk : api::kErrNoMemory;
    }

    bool m_ok = false;
    std::unique_ptr<VOZD::CmsTrCtx> m_ownContext;
};

}  // namespace refs3_test
