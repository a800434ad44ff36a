// What the container tests share: a container table (and an index table)
// as B+ tables on the kit's volume, container objects over them, rows built
// byte by byte, and a way to give the volume a storage-tier map.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace container_test {

using namespace VOZD;
using refs3_test::Backing;
using refs3_test::BPlusKit;
using refs3_test::TableOptions;

// The volume's tier fields, reached through a derived class as tests of
// tiered volumes need (our formatter makes no tiered volume).
struct TierAccess : CFileSystemRefs {
    static void Set(CFileSystemRefs* fs, uint32_t count, TIER_MEDIA_TYPE defaultTier,
                    CmsRangeMap* map) {
        fs->*(&TierAccess::m_tierCount) = count;
        fs->*(&TierAccess::m_defaultTier) = defaultTier;
        fs->*(&TierAccess::m_tierMap) = map;
    }
    static CmsRangeMap* Map(CFileSystemRefs* fs) { return fs->*(&TierAccess::m_tierMap); }
    static uint32_t Count(CFileSystemRefs* fs) { return fs->*(&TierAccess::m_tierCount); }
    static TIER_MEDIA_TYPE Default(CFileSystemRefs* fs) {
        return fs->*(&TierAccess::m_defaultTier);
    }
};

// A container table (and, when asked, an index table) on the kit's volume,
// and a container object translating through it.
class ContainerKit {
public:
    ContainerKit(uint32_t clusterSize, uint64_t clusters, bool withIndex = false)
        : kit(clusterSize,
              uint64_t{clusterSize} * clusters > (16u << 20) ? Backing::File : Backing::Memory,
              clusters) {
        if (!kit.ok()) {
            return;
        }
        Refs3InstallUndoHandlers();
        Refs3InstallContainerUndoHandlers();
        if (MakeTable(kRefs3ContainerTableSchema, 32, &table) != api::kOk) {
            return;
        }
        if (withIndex && MakeTable(kRefs3ContainerIndexSchema, 0, &index) != api::kOk) {
            return;
        }
        m_ok = true;
    }
    ~ContainerKit() {
        // The tests' changes stay in the one transaction; roll them back
        // while the tables and their schemas are still there.
        if (ctx() != nullptr) {
            (void)ctx()->Abort();
        }
        DropContainers();
        for (CmsBPlusTable* t : {table, index}) {
            if (t != nullptr) {
                t->Release();
            }
        }
        for (CmsCowRootComposite* c : composites) {
            c->Release();
        }
    }

    bool ok() const { return m_ok; }
    CmsTrCtx* ctx() { return kit.ctx; }
    // The volume's gated manager: tests refuse allocations through it.
    api::IBaseMemoryManager* mm() { return &kit.vol.memory; }
    CFileSystemRefs* fs() { return kit.vol.fs; }

    // A container object over the tables (new or existing volume).
    template <class C = CmsVolumeContainer>
    C* Attach(bool existing, Result* status = nullptr) {
        auto* c = new (mm()) C(mm(), fs(), fs()->GetRegionGranularity(), 0, false);
        const Result st = c->AttachTables(ctx(), existing, table);
        if (status != nullptr) {
            *status = st;
        }
        if (index != nullptr) {
            c->AttachIndexTable(index);
        }
        containers.push_back(c);
        return c;
    }
    void DropContainers() {
        for (CmsVolumeContainer* c : containers) {
            c->Destroy();
        }
        containers.clear();
    }

    // A row as the table holds it, built byte by byte.
    std::vector<uint8_t> Row(uint64_t number, uint32_t flags, uint64_t length,
                             const std::vector<SmsContainerExtent>& extents, uint32_t slotBytes,
                             uint32_t extentCount = UINT32_MAX) {
        std::vector<uint8_t> row(80 + 16 * slotBytes + 16 * extents.size(), 0);
        auto put64 = [&](size_t at, uint64_t v) { std::memcpy(row.data() + at, &v, 8); };
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(row.data() + at, &v, 4); };
        put64(0, number);
        put32(12, kRefs3ContainerKindRow);
        row[16] = 1;
        put32(20, flags);
        put64(24, length);
        put32(76, extentCount == UINT32_MAX ? uint32_t(extents.size()) : extentCount);
        for (size_t i = 0; i < extents.size(); ++i) {
            put64(80 + 16 * slotBytes + 16 * i, extents[i].Start);
            put64(80 + 16 * slotBytes + 16 * i + 8, extents[i].Length);
        }
        return row;
    }
    Result InsertRow(CmsTable* into, const std::vector<uint8_t>& row) {
        const CmsRow r(row.data(), 16, row.data(), uint32_t(row.size()));
        return into->AddToIndex(ctx(), &r, 100, 0, nullptr, nullptr, nullptr, 0);
    }
    // The row with the key, empty when missing.
    std::vector<uint8_t> FindRow(CmsTable* in, uint64_t number, uint32_t index, uint32_t kind) {
        const SmsContainerKey key{number, index, kind};
        const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
        CmsRowWithBuffer out(mm());
        if (in->FindRow(ctx(), &k, &out, 0) != api::kOk) {
            return {};
        }
        const auto* v = static_cast<const uint8_t*>(out.Row.Value);
        return std::vector<uint8_t>(v, v + out.Row.ValueLength);
    }

    BPlusKit kit;
    CmsBPlusTable* table = nullptr;
    CmsBPlusTable* index = nullptr;
    std::vector<CmsCowRootComposite*> composites;
    std::vector<CmsVolumeContainer*> containers;

protected:
    Result MakeTable(uint32_t schema, uint32_t rootData, CmsBPlusTable** out) {
        return MakeTable(schema, rootData, MS_KEY_CONTAINER, out);
    }
    Result MakeTable(uint32_t schema, uint32_t rootData, uint32_t keyType, CmsBPlusTable** out) {
        TableOptions o;
        o.keyType = keyType;
        o.schemaId = schema;
        o.rootDataSize = rootData;
        m_schemas.push_back(std::make_unique<refs3_test::SchemaRecord>(refs3_test::MakeSchema(o)));
        LcnTuple tuple;
        Result st = kit.AllocateTuple(&tuple);
        if (st != api::kOk) {
            return st;
        }
        CmsCowRootComposite* composite = nullptr;
        st = CmsCowRootComposite::Create(fs(), nullptr, tuple, kit.ClustersPerPage(), &composite);
        if (st != api::kOk) {
            return st;
        }
        composites.push_back(composite);
        *out = new (mm())
            CmsBPlusTable(nullptr, composite, m_schemas.back()->Get(), false, 0, nullptr, nullptr);
        if (*out == nullptr) {
            return api::kErrNoMemory;
        }
        SmsBigIdentifier id{schema, 0};
        return (*out)->CreateIndex(ctx(), kit.vol.allocator, &id, false, 0, nullptr, false,
                                   nullptr);
    }

private:
    bool m_ok = false;
    std::vector<std::unique_ptr<refs3_test::SchemaRecord>> m_schemas;
};

}  // namespace container_test
