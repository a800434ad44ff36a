// Where allocations look for space: the metadata, composed, unbounded and
// tiering search strategies. An allocator asks a strategy where to start
// (the hint), which window of clusters to search next, and tells it where
// the last allocation ended. Only the metadata strategy has a policy: a
// metadata band at the volume's start and a data band behind it.
#pragma once

#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// What the caller wants: Kind 0 anywhere, 1 the metadata band, 2 the data
// band; MediaType the storage tier (TIER_MEDIA_TYPE, 0 any).
struct SmsSearchStrategyParameters {
    uint32_t Kind;
    uint32_t MediaType;
};
static_assert(sizeof(SmsSearchStrategyParameters) == 8);

inline constexpr uint32_t kRefs3SearchAnywhere = 0;
inline constexpr uint32_t kRefs3SearchMetadata = 1;
inline constexpr uint32_t kRefs3SearchData = 2;
// Kinds and media types a strategy keeps a hint for.
inline constexpr uint32_t kRefs3SearchSlots = 3;

// The base: a lock block (16 bytes, never used as a lock: the engine runs
// one transaction at a time) and the operations every strategy answers.
class CmsSearchStrategy : public UMemBased {
public:
    explicit CmsSearchStrategy(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    virtual ~CmsSearchStrategy();
    CmsSearchStrategy(const CmsSearchStrategy&) = delete;
    CmsSearchStrategy& operator=(const CmsSearchStrategy&) = delete;
    // Through the memory manager it came from.
    void Destroy() { delete this; }

    // kErrNoMemory when the lock block cannot be had.
    virtual Result InitializeLock();
    // The next window to search for lcn: range receives it, lcn may move
    // (wrapping to wrapLcn at the volume's end). A strategy without a policy
    // leaves both as the caller set them. kNtDiskFull when no window of the
    // wanted kind exists (range then has length 0).
    virtual Result FindNextRange(CmsTrCtx* ctx, uint64_t& lcn, RANGE* range,
                                 const SmsSearchStrategyParameters& params, uint64_t wrapLcn);
    virtual void SetHintLcn(uint64_t lcn, const SmsSearchStrategyParameters& params);
    virtual uint64_t GetHintLcn(const SmsSearchStrategyParameters& params) const;
    virtual void ResetHinting();
    virtual void ResetLastFoundRange();

protected:
    // Two 64-bit words.
    uint64_t* m_lockBlock = nullptr;
};

// One hint; the lock block's two words hold its last found range.
class CmsThinProvisioningSearchStrategy : public CmsSearchStrategy {
public:
    explicit CmsThinProvisioningSearchStrategy(api::IBaseMemoryManager* mm)
        : CmsSearchStrategy(mm) {}

    void SetHintLcn(uint64_t lcn, const SmsSearchStrategyParameters& params) override;
    uint64_t GetHintLcn(const SmsSearchStrategyParameters& params) const override;
    void ResetHinting() override;
    void ResetLastFoundRange() override;

protected:
    uint64_t m_hintLcn = 0;
};

// Every allocator but the medium one on a volume of one tier: the window
// is everything there is (length all ones, not the volume's size).
class CmsUnboundedSearchStrategy : public CmsThinProvisioningSearchStrategy {
public:
    explicit CmsUnboundedSearchStrategy(api::IBaseMemoryManager* mm)
        : CmsThinProvisioningSearchStrategy(mm) {}

    Result FindNextRange(CmsTrCtx* ctx, uint64_t& lcn, RANGE* range,
                         const SmsSearchStrategyParameters& params, uint64_t wrapLcn) override;
    void ResetHinting() override;
    void ResetLastFoundRange() override {}
};

// The medium allocator's strategy: a metadata band (value 1) at the start
// of the span and a data band (value 2) behind it, in an equal-value range
// map the volume attaches; one hint and one last found range per kind.
class CmsMetadataSearchStrategy : public CmsSearchStrategy {
public:
    CmsMetadataSearchStrategy(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    ~CmsMetadataSearchStrategy() override;

    Result InitializeLock() override;
    Result FindNextRange(CmsTrCtx* ctx, uint64_t& lcn, RANGE* range,
                         const SmsSearchStrategyParameters& params, uint64_t wrapLcn) override;
    void SetHintLcn(uint64_t lcn, const SmsSearchStrategyParameters& params) override;
    uint64_t GetHintLcn(const SmsSearchStrategyParameters& params) const override;
    void ResetHinting() override;
    void ResetLastFoundRange() override;

    // The band always starts at cluster 0; nothing is read.
    Result LoadMetadataRegionFromSummary(CmsTrCtx* ctx, uint64_t* bandStart);
    // The two bands over [start, start + count): metadata 7 percent (at most
    // half with limitToHalf) in whole medium-allocator regions, else half the
    // count in whole metadata pages. kNtDiskFull (map untouched) when no
    // split fits; a failed insertion is returned as it is. The band is
    // recorded in the medium allocator's summary. countUnused is not read.
    Result SetupMetadataMap(CmsTrCtx* ctx, uint64_t start, const uint64_t& countUnused,
                            const uint64_t& count, bool limitToHalf);
    // Always false; nothing changes.
    bool IsMetadataRangeConsistentWithTiering(CmsTrCtx* ctx, const RANGE& range, uint64_t* lcn);

    // The band map (owned from attachment; freed with the strategy).
    void AttachMetadataMap(CmsRangeMap* map);
    CmsRangeMap* GetMetadataMap() const { return m_map; }
    CFileSystemRefs* GetVolume() const { return m_volume; }
    const RANGE& LastFoundRange(uint32_t kind) const { return m_lastFound[kind]; }
    // Band-map lookups made, for tests of the last-found shortcut.
    uint64_t MapLookups() const { return m_mapLookups; }

private:
    // The medium allocator's region size in clusters (64 MiB).
    uint64_t RegionClusters() const;

    CmsRangeMap* m_map = nullptr;
    CFileSystemRefs* m_volume;
    uint64_t m_hint[kRefs3SearchSlots] = {};
    RANGE m_lastFound[kRefs3SearchSlots] = {};
    uint64_t* m_secondLockBlock = nullptr;
    uint64_t m_mapLookups = 0;
};

// The medium allocator on a tiered volume: hints go to both strategies, and
// come from the primary.
class CmsComposedSearchStrategy : public CmsSearchStrategy {
public:
    explicit CmsComposedSearchStrategy(api::IBaseMemoryManager* mm) : CmsSearchStrategy(mm) {}

    void SetHintLcn(uint64_t lcn, const SmsSearchStrategyParameters& params) override;
    uint64_t GetHintLcn(const SmsSearchStrategyParameters& params) const override;
    void ResetHinting() override;
    void ResetLastFoundRange() override;

    // Neither is owned.
    void SetStrategies(CmsSearchStrategy* primary, CmsSearchStrategy* secondary) {
        m_primary = primary;
        m_secondary = secondary;
    }
    CmsSearchStrategy* GetPrimary() const { return m_primary; }
    CmsSearchStrategy* GetSecondary() const { return m_secondary; }

private:
    CmsSearchStrategy* m_primary = nullptr;
    CmsSearchStrategy* m_secondary = nullptr;
};

// Every allocator but the medium one on a tiered volume: one hint and one
// last found range per media type.
class CmsTieringSearchStrategy : public CmsSearchStrategy {
public:
    explicit CmsTieringSearchStrategy(api::IBaseMemoryManager* mm) : CmsSearchStrategy(mm) {}

    void SetHintLcn(uint64_t lcn, const SmsSearchStrategyParameters& params) override;
    uint64_t GetHintLcn(const SmsSearchStrategyParameters& params) const override;
    void ResetHinting() override;
    void ResetLastFoundRange() override;

    const RANGE& LastFoundRange(uint32_t media) const { return m_lastFound[media]; }

private:
    uint64_t m_hint[kRefs3SearchSlots] = {};
    RANGE m_lastFound[kRefs3SearchSlots] = {};
};

// The volume's four strategies (owned by whoever made them).
struct SmsSearchStrategies {
    CmsMetadataSearchStrategy* Metadata;
    CmsComposedSearchStrategy* Composed;
    CmsUnboundedSearchStrategy* Unbounded;
    CmsTieringSearchStrategy* Tiering;

    // The medium allocator's: the metadata strategy on a volume of one
    // tier, else the composed one; every other allocator's: unbounded or
    // tiering.
    CmsSearchStrategy* ForMedium(uint32_t tierCount) const {
        return tierCount >= 2 ? static_cast<CmsSearchStrategy*>(Composed) : Metadata;
    }
    CmsSearchStrategy* ForOthers(uint32_t tierCount) const {
        return tierCount >= 2 ? static_cast<CmsSearchStrategy*>(Tiering) : Unbounded;
    }
};

// Makes the metadata, composed and unbounded strategies, each lock made at
// once, then the metadata strategy's empty band map, then the tiering
// strategy with its hints reset; with two or more tiers the composed one
// runs the metadata one first and the tiering one second. kErrNoMemory
// with nothing left made (out zeroed).
Result CreateSearchStrategies(CFileSystemRefs* volume, api::IBaseMemoryManager* mm,
                              uint32_t tierCount, SmsSearchStrategies* out);
// Destroys what is there (the band map with its strategy) and zeroes out.
void DestroySearchStrategies(SmsSearchStrategies* strategies);

}  // namespace VOZD
