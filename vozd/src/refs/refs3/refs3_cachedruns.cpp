// The volume's runs of one media and tier, each with a cache of free ranges.
#include "vozd/src/refs/refs3/refs3_cachedruns.h"

#include <new>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "cntrrefs";
// Entries a map walk reads at most.
constexpr uint32_t kMaxMapEntries = 1u << 20;

api::IBaseLog* LogOf(CmsTrCtx* ctx) {
    return ctx != nullptr ? ctx->Log() : nullptr;
}

}  // namespace

CmsCachedRuns::~CmsCachedRuns() {
    Free();
}

// The caches go first, while m_runCount still says how many there are. Entries can be null when
// InitFromMaps stopped partway. InitFromMaps also calls this at its start, so a second
// initialization replaces the first; the change count is not reset.
void CmsCachedRuns::Free() {
    if (m_caches != nullptr) {
        for (uint32_t i = 0; i < m_runCount; ++i) {
            if (m_caches[i] != nullptr) {
                delete m_caches[i];
            }
        }
        m_pMM->Free(m_caches);
        m_caches = nullptr;
    }
    if (m_runs != nullptr) {
        m_pMM->Free(m_runs);
        m_runs = nullptr;
    }
    m_runCount = 0;
}

Result CmsCachedRuns::Init(CmsTrCtx* ctx, api::IBaseMemoryManager*) {
    api::IBaseLog* log = LogOf(ctx);
    CFileSystemRefs* volume = ctx != nullptr ? ctx->Volume : nullptr;
    CmsGlobalAllocator* global = volume != nullptr ? volume->GetGlobalAllocator() : nullptr;
    // Each step passes a null on, so a missing context, volume, allocator or strategy ends in the
    // one test below and gives the same error.
    CmsSearchStrategy* strategy = global != nullptr ? global->GetSearchStrategy() : nullptr;
    // The metadata strategy, alone or the first of a composed one.
    auto* metadata = dynamic_cast<CmsMetadataSearchStrategy*>(strategy);
    if (metadata == nullptr) {
        if (auto* composed = dynamic_cast<CmsComposedSearchStrategy*>(strategy)) {
            metadata = dynamic_cast<CmsMetadataSearchStrategy*>(composed->GetPrimary());
        }
    }
    if (metadata == nullptr || metadata->GetMetadataMap() == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    return InitFromMaps(ctx, metadata->GetMetadataMap(), volume->GetTierMap(),
                        volume->GetTierCount(), volume->GetDefaultTier());
}

Result CmsCachedRuns::InitFromMaps(CmsTrCtx* ctx, CmsRangeMap* metadataMap, CmsRangeMap* tierMap,
                                   uint32_t tierCount, TIER_MEDIA_TYPE defaultTier) {
    api::IBaseLog* log = LogOf(ctx);
    Free();
    if (metadataMap == nullptr || (tierCount >= 2 && tierMap == nullptr)) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    // Two passes over the maps: count, then fill.
    for (int pass = 0; pass < 2; ++pass) {
        // The count starts at 0 in both passes and doubles as the run's index in the second. The
        // arrays are sized by the first pass, so the maps must yield the same ranges both times.
        uint32_t count = 0;
        auto emit = [&](uint64_t start, uint64_t length, uint64_t media, uint64_t tier) {
            if (pass == 1) {
                m_runs[count] = SmsCachedRun{start, length, count, TIER_MEDIA_TYPE(media),
                                             TIER_MEDIA_TYPE(tier)};
            }
            ++count;
        };
        SmsRangeMapEntry meta;
        uint64_t at = 0;
        // The walk continues at the end of the range just read. The guard and the test for a zero
        // length end it even if the map stops advancing.
        for (uint32_t guard = 0; guard < kMaxMapEntries &&
                                 metadataMap->FirstAtOrAfter(ctx, at, &meta) && meta.Length != 0;
             ++guard) {
            if (tierCount < 2) {
                emit(meta.Start, meta.Length, meta.Value, defaultTier);
            }
            at = meta.Start + meta.Length;
        }
        if (tierCount >= 2) {
            SmsRangeMapEntry tier;
            uint64_t tierAt = 0;
            for (uint32_t guard = 0;
                 guard < kMaxMapEntries && tierMap->FirstAtOrAfter(ctx, tierAt, &tier) &&
                 tier.Length != 0;
                 ++guard) {
                const uint64_t tierEnd = tier.Start + tier.Length;
                // The metadata walk starts again from 0 for each tier range. With tiers [0,100)
                // and [100,200) and metadata [0,60) and [60,200), the runs are [0,60), [60,100)
                // and [100,200); the pair [100,200) and [0,60) gives start 100 and end 60 and is
                // dropped.
                uint64_t metaAt = 0;
                for (uint32_t inner = 0;
                     inner < kMaxMapEntries && metadataMap->FirstAtOrAfter(ctx, metaAt, &meta) &&
                     meta.Length != 0 && meta.Start < tierEnd;
                     ++inner) {
                    const uint64_t start = meta.Start > tier.Start ? meta.Start : tier.Start;
                    const uint64_t metaEnd = meta.Start + meta.Length;
                    const uint64_t end = metaEnd < tierEnd ? metaEnd : tierEnd;
                    if (start < end) {
                        emit(start, end - start, meta.Value, tier.Value);
                    }
                    metaAt = metaEnd;
                }
                tierAt = tierEnd;
            }
        }
        if (pass == 0) {
            if (count == 0) {
                return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
            }
            m_runs = static_cast<SmsCachedRun*>(
                m_pMM->Malloc(sizeof(SmsCachedRun) * count, api::kMallocZero));
            m_caches = static_cast<CmsRangeAndCountMap**>(
                m_pMM->Malloc(sizeof(CmsRangeAndCountMap*) * count, api::kMallocZero));
            // m_runCount is still 0 here, so Free releases the arrays without looking for caches
            // in them.
            if (m_runs == nullptr || m_caches == nullptr) {
                Free();
                return REFS_ERROR(log, api::kErrNoMemory, kSource);
            }
            m_runCount = count;
        }
    }
    for (uint32_t i = 0; i < m_runCount; ++i) {
        m_caches[i] = new (m_pMM) CmsRangeAndCountMap(m_pMM);
        // A failure drops the runs as well, so the object ends up either complete or empty.
        if (m_caches[i] == nullptr || m_caches[i]->Init(m_pMM) != api::kOk) {
            Free();
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
    }
    return api::kOk;
}

// Callers start with *position at 0 and repeat until the answer is false. With runs [0,60) and
// [60,100) and the range of 30 clusters from 50, the first call gives 10 clusters from 50 and sets
// *position to 1, the second gives 20 from 60 and sets it to 2.
bool CmsCachedRuns::GetRange(uint32_t* position, const RANGE& range,
                             TIER_MEDIA_TYPE allocationMedia, TIER_MEDIA_TYPE tierMedia,
                             RANGE* out) const {
    if (position == nullptr || out == nullptr) {
        return false;
    }
    const uint64_t end = range.Start + range.Length;
    for (uint32_t i = *position; i < m_runCount; ++i) {
        const SmsCachedRun& run = m_runs[i];
        if ((allocationMedia != TierMediaAny && run.AllocationMedia != allocationMedia) ||
            (tierMedia != TierMediaAny && run.TierMedia != tierMedia)) {
            continue;
        }
        const uint64_t runEnd = run.Start + run.Length;
        const uint64_t start = run.Start > range.Start ? run.Start : range.Start;
        const uint64_t stop = runEnd < end ? runEnd : end;
        if (start < stop) {
            *out = RANGE{start, stop - start};
            *position = i + 1;
            return true;
        }
    }
    *position = m_runCount;
    return false;
}

uint32_t CmsCachedRuns::RunOf(uint64_t cluster) const {
    for (uint32_t i = 0; i < m_runCount; ++i) {
        // Comparing the distance from the start avoids adding Start and Length, which could wrap.
        // The answer 0 is ambiguous, the first run or no run, so Cut tests the run's bounds again.
        if (cluster >= m_runs[i].Start && cluster - m_runs[i].Start < m_runs[i].Length) {
            return i;
        }
    }
    return 0;
}

void CmsCachedRuns::AddRange(CmsTrCtx* ctx, const RANGE& range) {
    Cut(ctx, range, true, nullptr);
}

void CmsCachedRuns::DeleteRange(CmsTrCtx* ctx, const RANGE& range, SmsQuickIndex* quick) {
    Cut(ctx, range, false, quick);
}

void CmsCachedRuns::Cut(CmsTrCtx* ctx, RANGE range, bool add, SmsQuickIndex* quick) {
    // Without runs RunOf would still answer 0, and m_runs[0] would be read through a null pointer.
    if (m_runCount == 0) {
        return;
    }
    // Counts calls, not chunks: a range cut into several pieces raises it by one.
    ++m_changes;
    while (range.Length != 0) {
        const uint32_t i = RunOf(range.Start);
        const SmsCachedRun& run = m_runs[i];
        uint64_t chunk = range.Length;
        if (range.Start >= run.Start && range.Start - run.Start < run.Length) {
            // With runs [0,60) and [60,100), 30 clusters from 50 become a chunk of 10 for the
            // first cache and one of 20 for the second. Both branches leave a chunk of at least
            // one cluster, so the loop always advances.
            const uint64_t left = run.Start + run.Length - range.Start;
            chunk = chunk < left ? chunk : left;
        } else {
            // Outside every run: up to the next run's start.
            for (uint32_t j = 0; j < m_runCount; ++j) {
                if (m_runs[j].Start > range.Start && m_runs[j].Start - range.Start < chunk) {
                    chunk = m_runs[j].Start - range.Start;
                }
            }
        }
        // A chunk on the SSD tier is passed over, yet the range still moves on past it.
        if (run.TierMedia != TierMediaSsd) {
            const RANGE part{range.Start, chunk};
            if (add) {
                m_caches[i]->AddEntry(ctx, part, m_pMM);
            } else {
                m_caches[i]->DeleteEntry(ctx, part, quick);
            }
        }
        range.Start += chunk;
        range.Length -= chunk;
    }
}

}  // namespace VOZD
