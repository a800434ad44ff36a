// The search strategies of the volume's allocators.
#include "vozd/src/refs/refs3/refs3_strategy.h"

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
// Room for exactly two 64-bit words, the two NewLockBlock clears; the size and those two stores
// have to change together.
constexpr uint32_t kLockBlockBytes = 16;
// The metadata band is this percentage of the span.
constexpr uint64_t kMetadataPercent = 7;

// A kind or media type outside the slots is read as "any".
uint32_t SlotOf(uint32_t value) {
    // The result is used directly as an index into the hint and last-found arrays, so every
    // out-of-range value shares slot 0.
    return value < kRefs3SearchSlots ? value : 0;
}

// Returns null when the allocation fails. The caller owns the block and must free it through the
// same memory manager.
uint64_t* NewLockBlock(api::IBaseMemoryManager* mm) {
    auto* block = static_cast<uint64_t*>(mm->Malloc(kLockBlockBytes, 0));
    if (block != nullptr) {
        block[0] = 0;
        block[1] = 0;
    }
    return block;
}

}  // namespace

// --- base ---------------------------------------------------------------------

CmsSearchStrategy::~CmsSearchStrategy() {
    // The pointer is still null here if InitializeLock never ran or could not allocate.
    if (m_lockBlock != nullptr) {
        m_pMM->Free(m_lockBlock);
    }
}

// Can be called again: a block that already exists is kept, so its two words survive a second
// call.
Result CmsSearchStrategy::InitializeLock() {
    if (m_lockBlock == nullptr) {
        m_lockBlock = NewLockBlock(m_pMM);
        if (m_lockBlock == nullptr) {
            return api::kErrNoMemory;
        }
    }
    return api::kOk;
}

// The default reports success without touching lcn or the range, so a caller must set both
// beforehand and cannot take kOk alone as proof that something was found.
Result CmsSearchStrategy::FindNextRange(CmsTrCtx*, uint64_t&, RANGE*,
                                        const SmsSearchStrategyParameters&, uint64_t) {
    return api::kOk;
}

void CmsSearchStrategy::SetHintLcn(uint64_t, const SmsSearchStrategyParameters&) {}

uint64_t CmsSearchStrategy::GetHintLcn(const SmsSearchStrategyParameters&) const {
    return 0;
}

void CmsSearchStrategy::ResetHinting() {}

void CmsSearchStrategy::ResetLastFoundRange() {}

// --- thin provisioning and unbounded --------------------------------------------

void CmsThinProvisioningSearchStrategy::SetHintLcn(uint64_t lcn,
                                                   const SmsSearchStrategyParameters&) {
    m_hintLcn = lcn;
}

uint64_t CmsThinProvisioningSearchStrategy::GetHintLcn(const SmsSearchStrategyParameters&) const {
    return m_hintLcn;
}

void CmsThinProvisioningSearchStrategy::ResetHinting() {
    m_hintLcn = 0;
    ResetLastFoundRange();
}

// Clears the two words of the lock block in place and keeps the block allocated. Before
// InitializeLock has run there is nothing to clear.
void CmsThinProvisioningSearchStrategy::ResetLastFoundRange() {
    if (m_lockBlock != nullptr) {
        m_lockBlock[0] = 0;
        m_lockBlock[1] = 0;
    }
}

// Ignores the position and the parameters: the answer is one range from cluster 0 with the largest
// 64-bit length, and volume size plays no part. A null range is accepted.
Result CmsUnboundedSearchStrategy::FindNextRange(CmsTrCtx*, uint64_t&, RANGE* range,
                                                 const SmsSearchStrategyParameters&, uint64_t) {
    if (range != nullptr) {
        *range = RANGE{0, ~uint64_t{0}};
    }
    return api::kOk;
}

// Clears the hint alone, since the search above remembers no range between calls.
void CmsUnboundedSearchStrategy::ResetHinting() {
    m_hintLcn = 0;
}

// --- metadata -------------------------------------------------------------------

CmsMetadataSearchStrategy::CmsMetadataSearchStrategy(api::IBaseMemoryManager* mm,
                                                     CFileSystemRefs* volume)
    : CmsSearchStrategy(mm), m_volume(volume) {}

// The strategy owns its map, so the entries go first and then the map itself. The first lock block
// is left to the base destructor, which runs afterwards.
CmsMetadataSearchStrategy::~CmsMetadataSearchStrategy() {
    if (m_secondLockBlock != nullptr) {
        m_pMM->Free(m_secondLockBlock);
    }
    if (m_map != nullptr) {
        m_map->DeleteAll();
        delete m_map;
    }
}

Result CmsMetadataSearchStrategy::InitializeLock() {
    const Result status = CmsSearchStrategy::InitializeLock();
    if (status != api::kOk) {
        return status;
    }
    // If this second allocation fails, the first block stays in place for the destructor, and a
    // repeated call only retries what is still missing.
    if (m_secondLockBlock == nullptr) {
        m_secondLockBlock = NewLockBlock(m_pMM);
        if (m_secondLockBlock == nullptr) {
            return api::kErrNoMemory;
        }
    }
    return api::kOk;
}

// Takes ownership of the map and destroys the one held before. Attaching the same map again
// changes nothing, and attaching null drops the current one.
void CmsMetadataSearchStrategy::AttachMetadataMap(CmsRangeMap* map) {
    if (m_map != nullptr && m_map != map) {
        m_map->DeleteAll();
        delete m_map;
    }
    m_map = map;
}

// Finds a band of the wanted kind at or after lcn, trying the last band found for that kind before
// the map. lcn is moved forward as bands are skipped, and back to wrapLcn at the volume's end, so
// the caller sees it changed even on failure. The range must not be null.
Result CmsMetadataSearchStrategy::FindNextRange(CmsTrCtx* ctx, uint64_t& lcn, RANGE* range,
                                                const SmsSearchStrategyParameters& params,
                                                uint64_t wrapLcn) {
    const uint32_t kind = SlotOf(params.Kind);
    RANGE& last = m_lastFound[kind];
    // Start is compared first so that the unsigned difference cannot wrap, and no end is computed
    // that could overflow. With a last band of start 100 and length 50, lcn 149 is a hit and 150
    // goes to the map. A length of 0 marks an empty slot.
    if (last.Length != 0 && last.Start <= lcn && lcn - last.Start < last.Length) {
        *range = last;
        return api::kOk;
    }
    // Without a volume the count is 0, so a search for a specific kind ends at the first bound
    // check with kNtDiskFull.
    const uint64_t clusters = m_volume != nullptr ? m_volume->GetClusterCount() : 0;
    if (kind == kRefs3SearchAnywhere) {
        last = RANGE{0, clusters};
        *range = last;
        return api::kOk;
    }
    // A band of the wanted kind may be missing (an empty map, a failed
    // set-up): one pass over the volume from lcn, then the search fails.
    const uint64_t wanted = kind;
    uint32_t ends = 0;
    for (;;) {
        if (lcn >= clusters) {
            // The first arrival at the end wraps, the second gives up. With 1000 clusters, lcn 600
            // and wrapLcn 0, the search covers 600 to 999, then 0 to 999, then fails. A wrapLcn
            // beyond the volume leaves nothing to wrap to.
            if (++ends > 1 || wrapLcn >= clusters) {
                break;
            }
            lcn = wrapLcn;
            continue;
        }
        if (m_map == nullptr) {
            break;
        }
        RANGE found{};
        ++m_mapLookups;
        const bool match = m_map->FindMappedValueInternal(ctx, RANGE{lcn, clusters - lcn}, &found,
                                                          false, nullptr, &wanted, nullptr, true);
        if (match) {
            // Remembered per kind, so later calls inside this band are answered without a map
            // lookup.
            last = found;
            *range = found;
            return api::kOk;
        }
        // After a miss, found is read as the stretch that did not match, and the search resumes
        // just past it.
        const uint64_t end = found.Start + found.Length;
        // Each step must move lcn forward. An empty stretch, or an end at or before lcn, would
        // otherwise repeat the same lookup forever.
        if (found.Length == 0 || end <= lcn) {
            break;
        }
        lcn = end;
    }
    *range = RANGE{lcn, 0};
    // The caller gets a zero-length range at the place where the search stopped, together with the
    // error.
    return api::kNtDiskFull;
}

void CmsMetadataSearchStrategy::SetHintLcn(uint64_t lcn,
                                           const SmsSearchStrategyParameters& params) {
    m_hint[SlotOf(params.Kind)] = lcn;
}

uint64_t CmsMetadataSearchStrategy::GetHintLcn(const SmsSearchStrategyParameters& params) const {
    return m_hint[SlotOf(params.Kind)];
}

void CmsMetadataSearchStrategy::ResetHinting() {
    for (uint64_t& hint : m_hint) {
        hint = 0;
    }
    ResetLastFoundRange();
}

void CmsMetadataSearchStrategy::ResetLastFoundRange() {
    for (RANGE& last : m_lastFound) {
        last = RANGE{0, 0};
    }
}

Result CmsMetadataSearchStrategy::LoadMetadataRegionFromSummary(CmsTrCtx*, uint64_t* bandStart) {
    if (bandStart != nullptr) {
        *bandStart = 0;
    }
    ResetHinting();
    return api::kOk;
}

// The allocator's region size wins when it is set; otherwise the volume's granularity is used. The
// result may be 0, which SetupMetadataMap takes as no rounding.
uint64_t CmsMetadataSearchStrategy::RegionClusters() const {
    if (m_volume == nullptr) {
        return 0;
    }
    const CmsGlobalAllocator* global = m_volume->GetGlobalAllocator();
    if (global != nullptr && global->GetRegionClusters() != 0) {
        return global->GetRegionClusters();
    }
    return m_volume->GetRegionGranularity();
}

// Splits the span of count clusters at start into a metadata band followed by a data band, and
// enters both in the map. A map must have been attached first.
Result CmsMetadataSearchStrategy::SetupMetadataMap(CmsTrCtx* ctx, uint64_t start, const uint64_t&,
                                                   const uint64_t& count, bool limitToHalf) {
    // Remembered ranges describe the earlier bands and would be returned by FindNextRange without
    // consulting the map, so they are dropped before the bands change.
    ResetHinting();
    if (m_map == nullptr || m_volume == nullptr) {
        return REFS_ERROR(m_volume != nullptr ? m_volume->GetLog() : nullptr,
                          api::kNtInvalidParameter, kSource);
    }
    api::IBaseLog* log = m_volume->GetLog();
    // Dividing before multiplying keeps a large count from overflowing, and the second term
    // restores what the division drops. For count 1050 this is 70 + 3 = 73.
    uint64_t size = count / 100 * kMetadataPercent + count % 100 * kMetadataPercent / 100;
    if (limitToHalf && size > count / 2) {
        size = count / 2;
    }
    const uint64_t region = RegionClusters();
    // Rounds up to whole regions: 73 clusters with a region of 64 become 128. The zero test also
    // guards the division.
    if (region != 0 && size % region != 0) {
        size += region - size % region;
    }
    // A span too small for a whole region's band gets half of it.
    if (size == 0 || size >= count) {
        const uint64_t page = m_volume->GetClustersPerMetadataPage();
        // For count 50 and region 64, 3 clusters round up to 64, which exceeds the span; half is
        // 25, and a page of 4 clusters cuts that to 24. This fallback is aligned to metadata
        // pages, not to regions.
        size = count / 2;
        if (page > 1) {
            size -= size % page;
        }
        // Reached when the span has fewer than two clusters or when half of it is smaller than one
        // metadata page.
        if (size >= count || size == 0) {
            return REFS_ERROR(log, api::kNtDiskFull, kSource);
        }
    }
    Result status = m_map->AddEntry(ctx, SmsRangeMapEntry{start, size, kRefs3SearchMetadata});
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    CmsGlobalAllocator* global = m_volume->GetGlobalAllocator();
    if (global != nullptr) {
        global->RecordMetadataRegion(RANGE{start, size});
    }
    // The checks above guarantee that size is below count, so the data band holds at least one
    // cluster.
    status = m_map->AddEntry(ctx, SmsRangeMapEntry{start + size, count - size, kRefs3SearchData});
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

bool CmsMetadataSearchStrategy::IsMetadataRangeConsistentWithTiering(CmsTrCtx*, const RANGE&,
                                                                     uint64_t*) {
    return false;
}

// --- composed ---------------------------------------------------------------------

void CmsComposedSearchStrategy::SetHintLcn(uint64_t lcn,
                                           const SmsSearchStrategyParameters& params) {
    // Hints and resets go to both strategies, and either may be absent.
    if (m_primary != nullptr) {
        m_primary->SetHintLcn(lcn, params);
    }
    if (m_secondary != nullptr) {
        m_secondary->SetHintLcn(lcn, params);
    }
}

uint64_t CmsComposedSearchStrategy::GetHintLcn(const SmsSearchStrategyParameters& params) const {
    // Only the primary is asked, although SetHintLcn writes to both; without a primary the hint is
    // 0.
    return m_primary != nullptr ? m_primary->GetHintLcn(params) : 0;
}

void CmsComposedSearchStrategy::ResetHinting() {
    if (m_primary != nullptr) {
        m_primary->ResetHinting();
    }
    if (m_secondary != nullptr) {
        m_secondary->ResetHinting();
    }
}

void CmsComposedSearchStrategy::ResetLastFoundRange() {
    if (m_primary != nullptr) {
        m_primary->ResetLastFoundRange();
    }
    if (m_secondary != nullptr) {
        m_secondary->ResetLastFoundRange();
    }
}

// --- tiering ------------------------------------------------------------------------

void CmsTieringSearchStrategy::SetHintLcn(uint64_t lcn, const SmsSearchStrategyParameters& params) {
    // Slots here are chosen by media type, whereas the metadata strategy chooses them by kind.
    m_hint[SlotOf(params.MediaType)] = lcn;
}

uint64_t CmsTieringSearchStrategy::GetHintLcn(const SmsSearchStrategyParameters& params) const {
    return m_hint[SlotOf(params.MediaType)];
}

void CmsTieringSearchStrategy::ResetHinting() {
    for (uint64_t& hint : m_hint) {
        hint = 0;
    }
    ResetLastFoundRange();
}

void CmsTieringSearchStrategy::ResetLastFoundRange() {
    for (RANGE& last : m_lastFound) {
        last = RANGE{0, 0};
    }
}

// --- the volume's set ------------------------------------------------------------

Result CreateSearchStrategies(CFileSystemRefs* volume, api::IBaseMemoryManager* mm,
                              uint32_t tierCount, SmsSearchStrategies* out) {
    if (out == nullptr || mm == nullptr) {
        return api::kNtInvalidParameter;
    }
    *out = SmsSearchStrategies{};
    api::IBaseLog* log = volume != nullptr ? volume->GetLog() : nullptr;
    // Can run at any stage because out starts empty and each strategy is stored there before it is
    // checked, so a half-built set is released whole.
    auto fail = [&](Result status) {
        DestroySearchStrategies(out);
        return REFS_ERROR(log, status, kSource);
    };
    out->Metadata = new (mm) CmsMetadataSearchStrategy(mm, volume);
    // Whatever InitializeLock returns, the caller is told kErrNoMemory.
    if (out->Metadata == nullptr || out->Metadata->InitializeLock() != api::kOk) {
        return fail(api::kErrNoMemory);
    }
    out->Composed = new (mm) CmsComposedSearchStrategy(mm);
    if (out->Composed == nullptr || out->Composed->InitializeLock() != api::kOk) {
        return fail(api::kErrNoMemory);
    }
    out->Unbounded = new (mm) CmsUnboundedSearchStrategy(mm);
    if (out->Unbounded == nullptr || out->Unbounded->InitializeLock() != api::kOk) {
        return fail(api::kErrNoMemory);
    }
    auto* map = new (mm) CmsRangeMap(mm, CmsRangeMap::kEqualValue);
    if (map == nullptr) {
        return fail(api::kErrNoMemory);
    }
    // From here the metadata strategy owns the map, so a later failure frees it along with that
    // strategy.
    out->Metadata->AttachMetadataMap(map);
    out->Tiering = new (mm) CmsTieringSearchStrategy(mm);
    if (out->Tiering == nullptr || out->Tiering->InitializeLock() != api::kOk) {
        return fail(api::kErrNoMemory);
    }
    out->Tiering->ResetHinting();
    // With fewer than two tiers the composed strategy is given no parts here.
    if (tierCount >= 2) {
        out->Composed->SetStrategies(out->Metadata, out->Tiering);
    }
    return api::kOk;
}

// Accepts a partly filled set. The struct is emptied at the end, so a second call finds nothing to
// destroy.
void DestroySearchStrategies(SmsSearchStrategies* strategies) {
    if (strategies == nullptr) {
        return;
    }
    if (strategies->Tiering != nullptr) {
        strategies->Tiering->Destroy();
    }
    if (strategies->Unbounded != nullptr) {
        strategies->Unbounded->Destroy();
    }
    if (strategies->Composed != nullptr) {
        strategies->Composed->Destroy();
    }
    if (strategies->Metadata != nullptr) {
        strategies->Metadata->Destroy();
    }
    *strategies = SmsSearchStrategies{};
}

}  // namespace VOZD
