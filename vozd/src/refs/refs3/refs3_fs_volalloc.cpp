// The volume's allocators, made at start: the container allocator (its
// pages from itself, real clusters), the global allocator (every cluster of
// the volume; its pages from the small allocator) and the small allocator
// (metadata pages, its regions taken from the global allocator), with the
// volume container and the integrity state beside them. A new volume's
// allocators are filled here; a mount opens their tables from the record.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_integrity.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
// The clusters a new volume keeps from its start: the boot sector and the
// first superblock.
constexpr uint64_t kReservedHead = 36;
// The superblock copies at the volume's end.
constexpr uint64_t kReservedTail = 4;
// Pages the template record names from cluster 36 (container allocator,
// both container tables), then the roots of the global and small
// allocators' tables.
constexpr uint64_t kTemplatePages = 3;
constexpr uint64_t kFixedPages = kTemplatePages + 2;

// Releases a composite reference when the scope ends.
struct CompositeHold {
    CmsCowRootComposite* composite = nullptr;
    ~CompositeHold() {
        if (composite != nullptr) {
            composite->Release();
        }
    }
};

void TupleOfRun(uint64_t first, uint32_t clusters, LcnTuple* tuple) {
    *tuple = LcnTuple{};
    for (uint32_t i = 0; i < clusters && i < 4; ++i) {
        tuple->Lcn[i] = first + i;
    }
}

// The small allocator's share of a new volume: about 1/500 of the volume
// plus a page, in whole pages.
uint64_t SmallAllocatorTarget(uint64_t total, uint32_t perPage) {
    const uint64_t t = perPage > 1 ? total * 5 : total;
    const uint64_t part = 3 * t / 125;
    uint64_t target = ((part + (t - part) / 2) >> 9) + perPage + 63;
    target -= target % perPage;
    return uint32_t(target);
}

// The container allocator's share: room for the container table's rows.
uint64_t ContainerAllocatorTarget(uint64_t clusterCount, uint8_t clusterShift, uint32_t rowBytes,
                                  uint32_t containerShift, uint32_t perPage) {
    const uint64_t mib = uint64_t{1} << (20 - clusterShift);
    const uint64_t containers = clusterCount >> containerShift;
    const uint64_t rows = (uint64_t{rowBytes} * containers * 2) >> clusterShift;
    uint64_t target = (mib > rows ? mib : rows) * 40 + 64;
    target = (target + perPage - 1) / perPage * perPage;
    return target;
}

constexpr uint32_t kFixedRanges = 6;

// Clusters for the container table's pages while a new volume's containers
// are made, before the container allocator has regions of its own: after
// the template's pages, inside the first container, before the first
// checkpoint location. Both copies, pages about half full after the splits
// of ordered inserts, and room for their index pages. Empty when the volume
// is small enough for the template's pages, or when there is no room.
RANGE ContainerTableBootstrap(CFileSystemRefs* fs, uint64_t granule) {
    const CmsVolumeContainer* container = fs->GetVolumeContainer();
    const uint32_t perPage = fs->GetClustersPerMetadataPage();
    const uint64_t pageBytes = uint64_t{perPage} << fs->GetClusterShift();
    const uint64_t rowBytes = (container != nullptr ? container->NewRowLength() : 224) + 48;
    const uint64_t rowsPerPage = pageBytes > 512 + rowBytes ? (pageBytes - 512) / rowBytes : 1;
    const uint64_t containers = granule != 0 ? fs->GetClusterCount() / granule + 1 : 0;
    if (containers <= rowsPerPage / 2) {
        return RANGE{0, 0};
    }
    const uint64_t pages = 2 * (2 * ((containers + rowsPerPage - 1) / rowsPerPage) + 4);
    const uint64_t start = kReservedHead + kFixedPages * perPage;
    uint64_t end = start + pages * perPage;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint64_t location = fs->GetCheckpointLocationCluster(i);
        if (location >= start && location < end) {
            end = location / perPage * perPage;
        }
    }
    end = std::min(end, std::min(granule, fs->GetClusterCount()));
    return end > start + perPage ? RANGE{start, (end - start) / perPage * perPage} : RANGE{0, 0};
}

// What a new volume uses before any allocation: the boot area with the
// first superblock, the template's pages, both checkpoint locations, the
// superblock copies at the end and the container table's first room.
void FixedRanges(CFileSystemRefs* fs, RANGE out[kFixedRanges]) {
    const uint64_t n = fs->GetClusterCount();
    out[0] = RANGE{0, kReservedHead};
    out[1] = RANGE{kReservedHead, kFixedPages * fs->GetClustersPerMetadataPage()};
    out[2] = RANGE{fs->GetCheckpointLocationCluster(0), fs->GetCheckpointLocationClusters(0)};
    out[3] = RANGE{fs->GetCheckpointLocationCluster(1), fs->GetCheckpointLocationClusters(1)};
    out[4] = n >= kReservedTail ? RANGE{n - kReservedTail, kReservedTail} : RANGE{0, 0};
    out[5] = ContainerTableBootstrap(fs, fs->GetRegionGranularity());
}

// The container allocator's first regions: the template's pages (in use)
// and the room for the container table's first pages (free).
Result SeedContainerAllocator(CmsTrCtx* ctx, CFileSystemRefs* fs) {
    CmsAllocatorBase* allocator = fs->GetContainerAllocator();
    const uint32_t perPage = fs->GetClustersPerMetadataPage();
    Result status = CmsRegionFactory::CreateRegion(
        ctx, allocator->GetTable(), nullptr, allocator,
        RANGE{kReservedHead, kTemplatePages * perPage}, kRefs3RegionBitmap,
        CmsRegionFactory::kCreateAllocated, nullptr, nullptr, nullptr, nullptr);
    const RANGE room = ContainerTableBootstrap(fs, fs->GetRegionGranularity());
    if (status == api::kOk && room.Length != 0) {
        status = CmsRegionFactory::CreateRegion(ctx, allocator->GetTable(), nullptr, allocator,
                                                room, kRefs3RegionBitmap, 0, nullptr, nullptr,
                                                nullptr, nullptr);
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        return REFS_ERROR(fs->GetLog(), status, kSource);
    }
    return api::kOk;
}

// Real clusters of a tuple to the container clusters that name them.
Result TranslateTuple(CmsTrCtx* ctx, CmsVolumeContainer* container, LcnTuple* tuple) {
    for (uint64_t& lcn : tuple->Lcn) {
        if (lcn == 0) {
            continue;
        }
        RANGE out;
        const Result status =
            container->RealRangeToContainerRange(ctx, RANGE{lcn, 1}, &out, false, nullptr);
        if (status != api::kOk) {
            return status;
        }
        lcn = out.Start;
    }
    return api::kOk;
}

// Nothing moves or reserves the containers of the fixed structures.
Result MarkFixedContainersStationary(CmsTrCtx* ctx, CFileSystemRefs* fs) {
    CmsVolumeContainer* container = fs->GetVolumeContainer();
    RANGE ranges[kFixedRanges];
    FixedRanges(fs, ranges);
    for (const RANGE& range : ranges) {
        if (range.Length == 0 || range.Start + range.Length > fs->GetClusterCount()) {
            continue;
        }
        const Result status = container->SetContainersInRealRangeStationary(ctx, range);
        if (status != api::kOk) {
            return REFS_ERROR(fs->GetLog(), status, kSource);
        }
    }
    return api::kOk;
}

// The container's tables among the tables every checkpoint writes.
const uint32_t kContainerSlots[] = {kRefs3SlotContainerTable, kRefs3SlotContainerTable2,
                                    kRefs3SlotContainerIndex};

void ContainerTablesOf(CmsVolumeContainer* container, CmsBPlusTable* out[3]) {
    auto* pair = dynamic_cast<CmsFailoverBPlusTable*>(container->ContainerTable());
    out[0] = pair != nullptr ? pair->FirstCopy() : nullptr;
    out[1] = pair != nullptr ? pair->SecondCopy() : nullptr;
    out[2] = dynamic_cast<CmsBPlusTable*>(container->IndexTable());
}

Result RegisterContainerTables(CFileSystemRefs* fs, CmsVolumeContainer* container) {
    CmsBPlusTable* tables[3];
    ContainerTablesOf(container, tables);
    for (uint32_t i = 0; i < 3; ++i) {
        if (tables[i] == nullptr) {
            return REFS_ERROR(fs->GetLog(), api::kNtInvalidParameter, kSource);
        }
        const Result status = fs->SetGlobalTable(kContainerSlots[i], tables[i]);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

}  // namespace

namespace {

// Gives the child allocator regions taken from the global allocator until
// it holds target clusters.
Result GrowChildAllocator(CmsTrCtx* ctx, CFileSystemRefs* fs, CmsAllocatorBase* child,
                          uint64_t target, TIER_MEDIA_TYPE media) {
    api::IBaseLog* log = fs->GetLog();
    CmsAllocatorBase* global = fs->GetGlobalAllocator();
    if (global == nullptr || child == nullptr || child->GetTable() == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint64_t granule = fs->GetRegionGranularity();
    uint64_t hint = 0;
    // Every round adds at least one cluster or fails, and the rounds are
    // bounded besides.
    for (uint32_t round = 0; child->Summary().TotalClusters < target; ++round) {
        if (round >= 64) {
            return REFS_ERROR(log, api::kNtDiskFull, kSource);
        }
        RANGE runs[kRefs3MaxAllocationRuns] = {};
        const uint64_t missing = target - child->Summary().TotalClusters;
        Result status = global->AllocateLcns(ctx, runs, RANGE{hint, missing},
                                             kRefs3AllocNoTranslate, media, &hint);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        uint64_t got = 0;
        for (const RANGE& run : runs) {
            got += run.Length;
        }
        if (got == 0) {
            return REFS_ERROR(log, api::kNtDiskFull, kSource);
        }
        CmsVolumeContainer* containers = fs->GetVolumeContainer();
        for (const RANGE& run : runs) {
            // The child's regions stay where they are.
            if (run.Length != 0 && containers != nullptr) {
                status = containers->SetContainersInRealRangeStationary(ctx, run);
                if (status != api::kOk) {
                    return REFS_ERROR(log, status, kSource);
                }
            }
            // Regions never cross a granule.
            for (uint64_t at = run.Start; at < run.Start + run.Length;) {
                const uint64_t granuleEnd = (at / granule + 1) * granule;
                const uint64_t end =
                    granuleEnd < run.Start + run.Length ? granuleEnd : run.Start + run.Length;
                status = CmsRegionFactory::CreateRegion(ctx, child->GetTable(), nullptr, child,
                                                        RANGE{at, end - at}, kRefs3RegionBitmap, 0,
                                                        nullptr, nullptr, nullptr, nullptr);
                if (status != api::kOk) {
                    return REFS_ERROR(log, status, kSource);
                }
                at = end;
            }
        }
        status = ctx->Commit();
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    return api::kOk;
}

uint32_t Log2(uint64_t v) {
    uint32_t shift = 0;
    while (shift < 63 && (uint64_t{1} << shift) < v) {
        ++shift;
    }
    return shift;
}

// A new volume: the global allocator gets every cluster with what the
// volume already uses marked, the container allocator its template pages,
// then both child allocators their first regions.
Result PopulateNewVolumeAllocators(CmsTrCtx* ctx, CFileSystemRefs* fs, TIER_MEDIA_TYPE media) {
    api::IBaseLog* log = fs->GetLog();
    CmsAllocatorBase* global = fs->GetGlobalAllocator();
    CmsAllocatorBase* containerAllocator = fs->GetContainerAllocator();
    const uint64_t n = fs->GetClusterCount();
    const uint32_t perPage = fs->GetClustersPerMetadataPage();
    Result status =
        CmsRegionFactory::CreateRegion(ctx, global->GetTable(), nullptr, global, RANGE{0, n},
                                       kRefs3RegionRange, 0, nullptr, nullptr, nullptr, nullptr);
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    RANGE used[kFixedRanges];
    FixedRanges(fs, used);
    for (const RANGE& range : used) {
        if (range.Length == 0 || range.Start + range.Length > n) {
            continue;
        }
        status = global->AllocateRange(ctx, range, 0);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    const CmsVolumeContainer* container = fs->GetVolumeContainer();
    const uint32_t rowBytes = container != nullptr ? container->NewRowLength() : 160;
    const uint32_t containerShift = Log2(fs->GetRegionGranularity());
    status = GrowChildAllocator(
        ctx, fs, containerAllocator,
        containerAllocator->Summary().TotalClusters +
            ContainerAllocatorTarget(n, fs->GetClusterShift(), rowBytes, containerShift, perPage),
        media);
    if (status != api::kOk) {
        return status;
    }
    return GrowChildAllocator(ctx, fs, fs->GetSmallAllocator(),
                              SmallAllocatorTarget(global->Summary().TotalClusters, perPage),
                              media);
}

}  // namespace

Result CFileSystemRefs::InitializeVolumeAllocator(CmsTrCtx* ctx, bool open) {
    if (ctx == nullptr || m_clusterCount == 0 || m_clustersPerMetadataPage == 0 ||
        m_regionGranularity == 0) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (m_mediumAllocator != nullptr && m_globalAllocator == nullptr) {
        // Allocators set from outside (test doubles) stay as they are.
        return api::kOk;
    }
    if (m_globalAllocator != nullptr || m_container != nullptr) {
        // Built already, or a container given without its allocators.
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    const TIER_MEDIA_TYPE media = m_metadataTier;
    const uint32_t perPage = m_clustersPerMetadataPage;
    const bool create = !open;
    if (create) {
        ctx->CoreFlags |= kRefs3CoreInitAllocators;
    }
    LcnWithChecksum* refs[3] = {CheckpointReference(kRefs3SlotContainerAllocator),
                                CheckpointReference(kRefs3SlotMediumAllocator),
                                CheckpointReference(kRefs3SlotSmallAllocator)};
    Result status = api::kOk;
    for (LcnWithChecksum* ref : refs) {
        if (ref == nullptr) {
            status = api::kNtDiskCorrupt;
        } else if (open) {
            const Result checked = Refs3CheckRootReference(ref);
            if (checked != api::kOk) {
                status = checked;
            }
        }
    }
    if (status == api::kOk && create) {
        // A new volume's global and small allocator roots follow the
        // template's pages.
        TupleOfRun(kReservedHead + kTemplatePages * perPage, perPage, &refs[1]->Tuple);
        TupleOfRun(kReservedHead + (kTemplatePages + 1) * perPage, perPage, &refs[2]->Tuple);
    }
    if (status != api::kOk) {
        ctx->CoreFlags &= uint8_t(~kRefs3CoreInitAllocators);
        return REFS_ERROR(m_pLog, status, kSource);
    }

    auto* container =
        new (m_pMM) CmsAllocatorBase(m_pMM, nullptr, true, false, m_regionGranularity, perPage);
    auto* global = new (m_pMM) CmsGlobalAllocator(m_pMM, this, m_regionGranularity, perPage);
    auto* small = global != nullptr ? new (m_pMM) CmsAllocatorBase(m_pMM, global, false, false,
                                                                   m_regionGranularity, perPage)
                                    : nullptr;
    auto* integrity = new (m_pMM) CmsIntegrityState(m_pMM, this);
    auto* volumeContainer =
        new (m_pMM) CmsVolumeContainer(m_pMM, this, m_regionGranularity, 0, false);
    if (global == nullptr) {
        // Without the global allocator nothing below marks the parts as the
        // volume's: they go here.
        if (container != nullptr) {
            container->Release();
        }
        delete integrity;
        if (volumeContainer != nullptr) {
            volumeContainer->Destroy();
        }
        ctx->CoreFlags &= uint8_t(~kRefs3CoreInitAllocators);
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    m_containerAllocator = container;
    m_mediumAllocator = global;
    m_smallAllocator = small;
    m_globalAllocator = global;
    m_container = volumeContainer;
    if (volumeContainer != nullptr) {
        // The container holds the integrity state for the volume.
        volumeContainer->SetIntegrityState(integrity);
    } else if (integrity != nullptr) {
        delete integrity;
        integrity = nullptr;
    }
    if (container == nullptr || global == nullptr || small == nullptr || integrity == nullptr ||
        volumeContainer == nullptr) {
        status = api::kErrNoMemory;
    }
    if (status == api::kOk) {
        global->SetAllocatorFlags(global->GetAllocatorFlags() & ~uint32_t{0x20});
        global->SetClusterCount(m_clusterCount);
        const SmsSearchStrategies strategies{m_metadataStrategy, m_composedStrategy,
                                             m_unboundedStrategy, m_tieringStrategy};
        global->SetSearchStrategy(strategies.ForMedium(m_tierCount));
        status = InitCheckpointState();
    }
    if (status == api::kOk) {
        // The clusters freed since the last durable checkpoint: both
        // contexts and both locations. What waits in the trim queue is not
        // free yet either: a start's checkpoints queue their frees there
        // until the mount ends, and the discard would hit a page made on
        // them in the meantime.
        CmsContainerRangeMap* freed[CmsAllocatorBase::kRecentlyFreedMaps] = {
            m_checkpointContexts[0].FreedClusters, m_checkpointContexts[1].FreedClusters,
            m_checkpointLocations[0].State.FreedClusters,
            m_checkpointLocations[1].State.FreedClusters, GetTrimQueue()};
        // A child's own frees wait in the released pages: the medium
        // allocator writes what its maps hold as free in its own rows.
        CmsContainerRangeMap* released[CmsAllocatorBase::kRecentlyFreedMaps] = {
            m_checkpointContexts[0].ReleasedPages, m_checkpointContexts[1].ReleasedPages,
            m_checkpointLocations[0].State.ReleasedPages,
            m_checkpointLocations[1].State.ReleasedPages};
        for (uint32_t i = 0; i < CmsAllocatorBase::kRecentlyFreedMaps; ++i) {
            global->SetRecentlyFreedMap(i, freed[i]);
            container->SetRecentlyFreedMap(i, released[i]);
            small->SetRecentlyFreedMap(i, released[i]);
        }
    }
    // Each allocator's table over its record reference.
    struct Table {
        CmsAllocatorBase* allocator;
        CmsAllocatorBase* pages;
        uint32_t number;
        LcnWithChecksum* ref;
    };
    const Table tables[] = {
        {container, container, kRefs3ContainerAllocatorTable, refs[0]},
        {global, small, kRefs3GlobalAllocatorTable, refs[1]},
        {small, small, kRefs3SmallAllocatorTable, refs[2]},
    };
    auto initializeTable = [&](const Table& t) {
        CompositeHold hold;
        Result st = CmsCowRootComposite::Create(this, open ? t.ref : nullptr, t.ref->Tuple, perPage,
                                                &hold.composite);
        if (st == api::kOk) {
            const SmsBigIdentifier id{0, t.number};
            st = t.allocator->InitializeAllocator(ctx, hold.composite, t.pages, nullptr, t.number,
                                                  &id, open, media);
        }
        return st;
    };
    // The container allocator and the container table name real clusters;
    // every other table names container clusters, so the container table
    // is ready before those tables are made or read.
    if (status == api::kOk) {
        status = initializeTable(tables[0]);
    }
    if (status == api::kOk && create) {
        status = SeedContainerAllocator(ctx, this);
    }
    if (status == api::kOk) {
        status = volumeContainer->Init(ctx, open, CheckpointReference(kRefs3SlotContainerTable),
                                       CheckpointReference(kRefs3SlotContainerTable2));
    }
    if (status == api::kOk && create) {
        // Every slot gets its container now, in slot order, before anything
        // is allocated through the container.
        status = volumeContainer->PrePopulateContainers(ctx);
        // The template's roots of the global and small allocators' tables
        // become container clusters.
        for (uint32_t i = 1; i < 3 && status == api::kOk; ++i) {
            status = TranslateTuple(ctx, volumeContainer, &refs[i]->Tuple);
        }
    }
    for (uint32_t i = 1; i < 3 && status == api::kOk; ++i) {
        status = initializeTable(tables[i]);
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status == api::kOk && create) {
        status = PopulateNewVolumeAllocators(ctx, this, media);
        if (status == api::kOk) {
            status = PrePopulateLog(ctx, m_clusterCount, m_alternateTier);
        }
        if (status == api::kOk) {
            status = MarkFixedContainersStationary(ctx, this);
        }
        if (status == api::kOk) {
            status = ctx->Commit();
        }
    }
    if (status == api::kOk) {
        status = integrity->Init(ctx, open, CheckpointReference(kRefs3SlotIntegrityState));
    }
    if (status == api::kOk) {
        auto* table = dynamic_cast<CmsBPlusTable*>(integrity->Table());
        if (table != nullptr) {
            status = SetGlobalTable(kRefs3SlotIntegrityState, table);
        }
    }
    if (status == api::kOk && m_metadataStrategy != nullptr) {
        if (m_metadataStrategy->GetMetadataMap() == nullptr) {
            auto* map = new (m_pMM) CmsRangeMap(m_pMM, CmsRangeMap::kEqualValue);
            if (map == nullptr) {
                status = api::kErrNoMemory;
            } else {
                m_metadataStrategy->AttachMetadataMap(map);
            }
        }
        uint64_t end = 0;
        if (status == api::kOk) {
            status = m_metadataStrategy->LoadMetadataRegionFromSummary(ctx, &end);
        }
        if (status == api::kOk && end < m_clusterCount && m_tierCount == 1) {
            const uint64_t count = m_clusterCount - end;
            status = m_metadataStrategy->SetupMetadataMap(ctx, end, count, count, false);
        }
    }
    if (status == api::kOk && create) {
        // The new volume's rows and summaries go into the tables now, so
        // the first checkpoint writes them.
        status = global->PersistFilteredView(ctx);
        for (CmsAllocatorBase* a : {container, static_cast<CmsAllocatorBase*>(global), small}) {
            if (status == api::kOk) {
                status = a->CommitAllocatorSummary(ctx);
            }
        }
    }
    if (status == api::kOk) {
        status = volumeContainer->InitializeIndex(
            ctx, open, CheckpointReference(kRefs3SlotContainerIndex), media);
    }
    if (status == api::kOk) {
        status = RegisterContainerTables(this, volumeContainer);
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    ctx->CoreFlags &= uint8_t(~kRefs3CoreInitAllocators);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
        ctx->Abort();
        ReleaseVolumeAllocator();
        return status;
    }
    return api::kOk;
}

void CFileSystemRefs::ReleaseVolumeAllocator() {
    if (m_globalAllocator == nullptr) {
        // Not made here (none, or lent from outside).
        return;
    }
    // Changes a failed start left uncommitted name the allocators: they
    // are rolled back while the allocators are still there.
    if (m_trctx != nullptr) {
        (void)m_trctx->Abort();
    }
    if (GetGlobalTable(kRefs3SlotIntegrityState) != nullptr) {
        SetGlobalTable(kRefs3SlotIntegrityState, nullptr);
    }
    if (m_container != nullptr) {
        CmsBPlusTable* tables[3];
        ContainerTablesOf(m_container, tables);
        for (uint32_t i = 0; i < 3; ++i) {
            if (tables[i] != nullptr && GetGlobalTable(kContainerSlots[i]) == tables[i]) {
                SetGlobalTable(kContainerSlots[i], nullptr);
            }
        }
        CmsIntegrityState* integrity = m_container->GetIntegrityState();
        m_container->SetIntegrityState(nullptr);
        m_container->Destroy();
        m_container = nullptr;
        if (integrity != nullptr) {
            delete integrity;
        }
    }
    // Each table holds its page allocator: the holds are broken first,
    // then the last references go.
    CmsAllocatorBase* made[] = {m_containerAllocator, m_smallAllocator, m_mediumAllocator};
    for (CmsAllocatorBase* a : made) {
        if (a != nullptr) {
            a->Teardown();
        }
    }
    for (CmsAllocatorBase* a : made) {
        if (a != nullptr) {
            a->Release();
        }
    }
    m_containerAllocator = nullptr;
    m_smallAllocator = nullptr;
    m_mediumAllocator = nullptr;
    m_globalAllocator = nullptr;
}

}  // namespace VOZD
