// What the schema, object and trash table tests share: the kit's volume with
// a schema table registered in memory, and the child reference of a table's
// root as the device holds it after its dirty pages are written.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace schema_test {

// Room for a root reference: the tuple, the blob header and the checksums
// of one page.
struct RootReference {
    alignas(8) uint8_t bytes[VOZD::LcnWithChecksum::kHeadSize + 128] = {};
    VOZD::LcnWithChecksum* get() { return reinterpret_cast<VOZD::LcnWithChecksum*>(bytes); }
};

inline refs3_test::VolumeOptions Options(uint32_t clusterSize, uint64_t clusters = 0) {
    refs3_test::VolumeOptions o;
    o.clusterSize = clusterSize;
    o.clusters = clusters != 0 ? clusters : (clusterSize == 4096 ? 4096 : 512);
    return o;
}

// The kit's volume and a schema table made from its memory manager.
class SchemaVolume {
public:
    explicit SchemaVolume(uint32_t clusterSize, uint64_t clusters = 0)
        : vol(Options(clusterSize, clusters)) {
        if (!vol.ok()) {
            return;
        }
        schemas = std::make_unique<VOZD::CmsSchemaTable>(mm(), vol.fs);
        vol.fs->SetSchemaTable(schemas.get());
    }
    ~SchemaVolume() {
        if (vol.fs != nullptr) {
            vol.fs->SetSchemaTable(nullptr);
        }
        schemas.reset();
    }
    SchemaVolume(const SchemaVolume&) = delete;
    SchemaVolume& operator=(const SchemaVolume&) = delete;

    bool ok() const { return vol.ok() && schemas != nullptr; }
    api::IBaseMemoryManager* mm() { return &vol.memory; }
    VOZD::CmsTrCtx* ctx() { return vol.ctx; }

    // Writes the table's dirty pages and answers its root's reference: the
    // root page's tuple and the checksums of the page as now on the device.
    void ReferenceOf(VOZD::CmsBPlusTable* table, RootReference* out) {
        ASSERT_EQ(vol.WriteDirtyPages(table), api::kOk);
        const VOZD::LcnTuple tuple = table->GetComposite()->GetRootLcnTuple();
        const uint32_t perPage = vol.fs->GetClustersPerMetadataPage();
        std::vector<uint8_t> page;
        for (uint32_t i = 0; i < perPage; ++i) {
            auto part = vol.ReadClusters(tuple.Lcn[i], 1);
            page.insert(page.end(), part.begin(), part.end());
        }
        const std::vector<uint8_t> blob =
            vol.PageBlob(page.data(), uint32_t(page.size()), vol.fs->GetMetadataChecksumKind());
        ASSERT_FALSE(blob.empty());
        ASSERT_LE(blob.size() + sizeof(VOZD::LcnTuple), sizeof(out->bytes));
        std::memset(out->bytes, 0, sizeof(out->bytes));
        std::memcpy(out->bytes, &tuple, sizeof(tuple));
        std::memcpy(out->bytes + sizeof(tuple), blob.data(), blob.size());
    }

    refs3_test::Volume vol;
    std::unique_ptr<VOZD::CmsSchemaTable> schemas;
};

}  // namespace schema_test
