// The volume analyzer: fill bands per slot and the choice of containers to
// destage from a too-full tier.
#include "vozd/src/refs/refs3/refs3_analyzer.h"

#include "vozd/src/refs/refs3/refs3_cachedruns.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Sorts a volume's slots into ten fill bands, one bitmap per band, then uses those bitmaps to pick
// slots whose containers could leave an SSD or HDD tier. Control enters at PostVolumeAnalysis,
// which runs passes of AnalysisWorkItemMethod: the first successful one builds the bitmaps from
// the source's region walk, and later steps measure how full a tier is and search the bands for
// candidates. Init and SetSource have to come first, since the build refuses to run without
// bitmaps or a source. The state flags carry the progress between steps and calls, and the
// per-band cursors let a search resume where the last one found something.
constexpr const char* kSource = "fsrefs";
// Volume option: container moves allowed (only with two or more tiers).
constexpr uint32_t kOptionContainerMoves = 0x80000;
constexpr uint32_t kMaxCandidatesPerRound = 10;
// A pass that keeps finding the same unmoved candidate asks for another
// pass every time; one call runs at most this many.
constexpr uint32_t kMaxPassesPerCall = 4;
constexpr uint32_t kSlotShiftSmall = 14;  // 64 MiB of 4 KiB clusters
constexpr uint32_t kSlotShiftLarge = 10;  // 64 MiB of 64 KiB clusters

// Bit i sits in byte i / 8, lowest bit first: slot 19 is bit 3 of byte 2. There is no bounds
// check, so callers must keep i below the slot count the bitmap was sized for.
bool TestBit(const uint8_t* bits, uint64_t i) {
    return (bits[i >> 3] >> (i & 7) & 1) != 0;
}

void PutBit(uint8_t* bits, uint64_t i, bool set) {
    const auto mask = static_cast<uint8_t>(1u << (i & 7));
    if (set) {
        bits[i >> 3] |= mask;
    } else {
        bits[i >> 3] &= static_cast<uint8_t>(~mask);
    }
}

// Folds the media value to an index from 0 to 2 for the three-row cursor and reserved-container
// arrays. The header's accessors use the same % 3, so both sides must change together.
uint32_t MediaSlot(TIER_MEDIA_TYPE media) {
    return static_cast<uint32_t>(media) % 3;
}

// Containers that never move: stationary, global table data, no destage.
constexpr uint32_t kContainerStays = 0x301;
// Regions a walk looks at, and corrupt rows it triages, before it gives up.
constexpr uint64_t kMaxRegions = uint64_t{1} << 24;
constexpr uint32_t kMaxTriages = 8;

}  // namespace

// --- the volume's source ----------------------------------------------------------

Result CmsVolumeAnalyzer::VolumeSource::EnumerateRegions(CmsTrCtx* ctx,
                                                         CmsVolumeAnalyzer* analyzer) {
    // Without an allocator the walk reports no regions and succeeds; m_walkEnd then stays 0 and
    // InitializeBitmaps files the volume's whole slots as full.
    if (m_global == nullptr) {
        return api::kOk;
    }
    uint64_t pos = 0;
    uint32_t triages = 0;
    // Retries after a triage use up iterations too, so the loop ends even if the table never
    // settles.
    for (uint64_t n = 0; n < kMaxRegions; ++n) {
        RANGE region{};
        uint64_t free = 0;
        uint16_t flags = 0;
        Result st = m_global->RegionAtOrAfter(ctx, pos, &region, &free, &flags);
        if (st == api::kNtNoMoreMatches) {
            return api::kOk;
        }
        // A triaged row is followed by another lookup at the same pos, which has not moved. After
        // eight triages in one walk the next corrupt status falls through and is returned.
        if (st == api::kNtCorruptTable && triages < kMaxTriages) {
            ++triages;
            // The table lock is held just for the triage and is released whatever the triage
            // answers. If taking the lock fails, that status is returned and there is nothing to
            // unlock.
            st = m_global->LockTableAllocator(ctx);
            if (st == api::kOk) {
                st = m_global->TriageCorruptChildMAA(ctx);
                m_global->UnlockTableAllocator(ctx);
            }
            if (st != api::kOk) {
                return st;
            }
            continue;
        }
        if (st != api::kOk) {
            return st;
        }
        // Each region must end beyond pos, or the walk would not advance. This rejects a
        // zero-length region at pos, and a Start + Length that wraps round to pos or below.
        if (region.Start + region.Length <= pos) {
            return api::kNtCorruptTable;
        }
        st = analyzer->VisitRegion(ctx, region, free, (flags & kRefs3RegionReserved) != 0);
        if (st != api::kOk) {
            return st;
        }
        pos = region.Start + region.Length;
    }
    return api::kNtCorruptTable;
}

bool CmsVolumeAnalyzer::VolumeSource::NextRun(uint64_t& position, TIER_MEDIA_TYPE allocationMedia,
                                              TIER_MEDIA_TYPE tierMedia, RANGE* run) {
    // The position is 64 bits wide but the cached runs take a 32-bit index, so a larger value ends
    // the enumeration instead of being cut to a wrong index. The position is written back only
    // when a run was found.
    if (m_runs == nullptr || m_volume == nullptr || position > 0xFFFFFFFF) {
        return false;
    }
    auto index = static_cast<uint32_t>(position);
    const RANGE volume{0, m_volume->GetClusterCount()};
    if (!m_runs->GetRange(&index, volume, allocationMedia, tierMedia, run)) {
        return false;
    }
    position = index;
    return true;
}

Result CmsVolumeAnalyzer::VolumeSource::CanMoveSlot(CmsTrCtx* ctx, uint64_t slot,
                                                    SlotVerdict* verdict) {
    *verdict = SlotVerdict::Skip;
    // With no container table the verdict stays Skip and the call succeeds, so a search finds no
    // candidate rather than failing.
    if (m_container == nullptr) {
        return api::kOk;
    }
    const uint32_t shift = m_container->GetContainerShift();
    // The slot number becomes a cluster range: with shift 14, slot 3 starts at cluster 49152 and
    // is 16384 long. Init takes a nonzero container shift as the analyzer's slot shift, which
    // keeps both numberings the same.
    const RANGE real{slot << shift, uint64_t{1} << shift};
    RANGE translated{};
    // A failed translation is a verdict, not an error: DestageContainers gives up the rest of this
    // run and goes on with the next, where an error status would end its whole search.
    if (m_container->RealRangeToContainerRange(ctx, real, &translated, true, nullptr) != api::kOk) {
        *verdict = SlotVerdict::NextRun;
        return api::kOk;
    }
    SmsContainer* entry = nullptr;
    const Result st = m_container->GetContainerReference(
        ctx, m_container->ContainerNumberOf(translated.Start), &entry);
    if (st != api::kOk) {
        return st;
    }
    // Holds are counted on the entry while the flags are in its row; either one alone keeps the
    // container in place. Both are read before the reference is given back, because entry must not
    // be used after that.
    const bool stays = entry->StationaryHolds != 0 || (entry->Row()->Flags & kContainerStays) != 0;
    m_container->ReleaseContainerReference(entry);
    *verdict = stays ? SlotVerdict::Skip : SlotVerdict::Move;
    return api::kOk;
}

Result CmsVolumeAnalyzer::VolumeSource::ForEachExcluded(CmsTrCtx* ctx,
                                                        CmsVolumeAnalyzer* analyzer) {
    if (m_container == nullptr || !m_container->IsTranslating()) {
        return api::kOk;
    }
    const uint32_t shift = m_container->GetContainerShift();
    for (uint64_t slot = 0; slot < m_container->RealSlotCount(); ++slot) {
        const uint64_t number = m_container->SlotContainer(slot);
        // Container number 0 is taken as an unmapped slot, so no reference is asked for.
        if (number == 0) {
            continue;
        }
        SmsContainer* entry = nullptr;
        const Result st = m_container->GetContainerReference(ctx, number, &entry);
        if (st != api::kOk) {
            return st;
        }
        const bool excluded = (entry->Row()->Flags & kRefs3ContainerIntegrityFree) != 0;
        m_container->ReleaseContainerReference(entry);
        if (excluded) {
            analyzer->ExcludeSlots(RANGE{slot << shift, uint64_t{1} << shift});
        }
    }
    return api::kOk;
}

CmsVolumeAnalyzer::CmsVolumeAnalyzer(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : UMemBased(mm), m_volume(volume) {}

CmsVolumeAnalyzer::~CmsVolumeAnalyzer() {
    FreeBitmaps();
}

// Pointers are set to null after freeing, so Init, its failure paths and the destructor can all
// call this in any order. A null m_fill[0] is also how FileSlots and InitializeBitmaps tell that
// there are no bitmaps.
void CmsVolumeAnalyzer::FreeBitmaps() {
    for (uint8_t*& bits : m_fill) {
        if (bits != nullptr) {
            m_pMM->Free(bits);
            bits = nullptr;
        }
    }
    if (m_excluded != nullptr) {
        m_pMM->Free(m_excluded);
        m_excluded = nullptr;
    }
}

// The order matters: the slot shift fixes the band limits and the slot count, and the slot count
// fixes the bitmap size. A second call frees the old bitmaps before it allocates new ones.
Result CmsVolumeAnalyzer::Init(CFileSystemRefs* volume) {
    m_volume = volume;
    if (volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    const CmsVolumeContainer* container = volume->GetVolumeContainer();
    // With containers, one slot is exactly one container, so a slot found in a bitmap can be
    // looked up directly as a container's real range.
    if (container != nullptr && container->GetContainerShift() != 0) {
        m_slotShift = container->GetContainerShift();
    } else {
        m_slotShift = volume->GetClusterShift() == 12 ? kSlotShiftSmall : kSlotShiftLarge;
    }
    // Upper limits in used clusters: the outer bands are a tenth of a slot wide and the middle is
    // cut in six. For shift 14, b is 16384, t 1638 and s 2184, giving limits 0, 1638, 3822, 6006,
    // 8190, 10374, 12558, 14746, 16383 and 16384. Band 0 is thus wholly empty and band 9 wholly
    // full.
    const uint32_t b = 1u << m_slotShift;
    const uint32_t t = b / 10;
    const uint32_t s = (b - 2 * t) / 6;
    m_bandLimits[0] = 0;
    m_bandLimits[1] = t;
    for (uint32_t k = 2; k <= 6; ++k) {
        m_bandLimits[k] = t + (k - 1) * s;
    }
    m_bandLimits[7] = b - t;
    m_bandLimits[8] = b - 1;
    m_bandLimits[9] = b;
    m_stateFlags |= kRefs3AnalyzerUnbuilt;
    m_hddThreshold[0] = 100;
    m_hddThreshold[1] = 100;
    // Rounds down, so clusters past the last whole slot belong to no slot and are never
    // candidates.
    m_slotCount = volume->GetClusterCount() >> m_slotShift;
    FreeBitmaps();
    // One bit per slot rounded up to bytes, plus one more byte, so the size is never zero even for
    // a volume smaller than one slot.
    const size_t bytes = static_cast<size_t>((m_slotCount + 7) / 8) + 1;
    for (uint8_t*& bits : m_fill) {
        bits = static_cast<uint8_t*>(m_pMM->Malloc(bytes, api::kMallocZero));
        // One failed allocation frees the ones already made, so the bitmaps exist either all
        // together or not at all.
        if (bits == nullptr) {
            FreeBitmaps();
            return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, kSource);
        }
    }
    m_excluded = static_cast<uint8_t*>(m_pMM->Malloc(bytes, api::kMallocZero));
    if (m_excluded == nullptr) {
        FreeBitmaps();
        return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, kSource);
    }
    return api::kOk;
}

// Limits are inclusive upper bounds: with shift 14, 1638 used clusters give band 1, 1639 give band
// 2 and 16383 give band 8. Anything of a full slot or more is band 9. After Init limit 8 is one
// below limit 9, so the loop finds a band for every value that reaches it.
uint32_t CmsVolumeAnalyzer::BandOf(uint64_t used) const {
    if (used == 0) {
        return 0;
    }
    if (used >= m_bandLimits[9]) {
        return 9;
    }
    for (uint32_t k = 1; k <= 8; ++k) {
        if (used <= m_bandLimits[k]) {
            return k;
        }
    }
    return 9;
}

// A band or slot out of range, or a missing bitmap, answers false instead of reading outside the
// arrays.
bool CmsVolumeAnalyzer::SlotInBand(uint64_t slot, uint32_t band) const {
    return band < kRefs3FillBands && slot < m_slotCount && m_fill[band] != nullptr &&
           TestBit(m_fill[band], slot);
}

bool CmsVolumeAnalyzer::SlotExcluded(uint64_t slot) const {
    return slot < m_slotCount && m_excluded != nullptr && TestBit(m_excluded, slot);
}

// Takes a range in clusters and marks the slots it covers, stopping at the slot count. Bits are
// only ever set here; they start as zero when Init allocates the bitmap. Comparing i - first with
// count avoids a sum that could overflow.
void CmsVolumeAnalyzer::ExcludeSlots(const RANGE& real) {
    if (m_excluded == nullptr) {
        return;
    }
    const uint64_t first = real.Start >> m_slotShift;
    const uint64_t count = real.Length >> m_slotShift;
    for (uint64_t i = first; i < m_slotCount && i - first < count; ++i) {
        PutBit(m_excluded, i, true);
    }
}

// Keeps the rule that a slot is in at most one band. With onlyUnclassified the whole range is
// checked before anything is written, and a single slot already filed leaves the entire range
// untouched.
void CmsVolumeAnalyzer::FileSlots(uint64_t first, uint64_t count, uint32_t band,
                                  bool onlyUnclassified) {
    if (m_fill[0] == nullptr || first >= m_slotCount) {
        return;
    }
    // The count is compared with the slots left rather than added first, so a huge count cannot
    // overflow. The check above guarantees first < m_slotCount, so the subtraction cannot wrap.
    const uint64_t end = count > m_slotCount - first ? m_slotCount : first + count;
    if (onlyUnclassified) {
        for (uint64_t i = first; i < end; ++i) {
            for (uint32_t k = 0; k < kRefs3FillBands; ++k) {
                if (TestBit(m_fill[k], i)) {
                    return;
                }
            }
        }
    }
    for (uint64_t i = first; i < end; ++i) {
        for (uint32_t k = 0; k < kRefs3FillBands; ++k) {
            // Writes the bit in all ten bitmaps, setting one and clearing the others, which
            // removes the slot from its former band.
            PutBit(m_fill[k], i, k == band);
        }
    }
}

void CmsVolumeAnalyzer::UpdateFillPrecentageBitmaps(const RANGE& region, uint64_t freeClusters,
                                                    bool onlyUnclassified) {
    // Free clusters are capped at the region's length; otherwise the used count, an unsigned
    // difference, would wrap to a huge number and the region would be filed as full.
    const uint64_t free = freeClusters < region.Length ? freeClusters : region.Length;
    FileSlots(region.Start >> m_slotShift, region.Length >> m_slotShift,
              BandOf(region.Length - free), onlyUnclassified);
}

// The two bits last differently. The plain cancel stops the running pass and is cleared before the
// next one starts; the one set by flag also blocks PostVolumeAnalysis and further passes until
// ClearStateFlags removes it.
void CmsVolumeAnalyzer::CancelVolumeAnalysis(bool flag) {
    m_stateFlags |= kRefs3AnalyzerCancel;
    if (flag) {
        m_stateFlags |= kRefs3AnalyzerCancelFlag;
    }
}

uint32_t CmsVolumeAnalyzer::PostVolumeAnalysis(CmsTrCtx* ctx) {
    const uint32_t f = m_stateFlags;
    // A pass needs permission, no other pass running, no lasting cancel, and something to do:
    // bitmaps to build or moves to look for. Init sets 0x20 but not 0x10, so flags of 0x20 return
    // at once, while 0x30 starts a pass.
    if ((f & kRefs3AnalyzerAllowed) == 0 ||
        (f & (kRefs3AnalyzerRunning | kRefs3AnalyzerCancelFlag)) != 0 ||
        (f & (kRefs3AnalyzerUnbuilt | kRefs3AnalyzerMoves)) == 0) {
        return f;
    }
    m_stateFlags &= ~kRefs3AnalyzerCancel;
    m_stateFlags |= kRefs3AnalyzerRunning;
    return AnalysisWorkItemMethod(ctx);
}

uint32_t CmsVolumeAnalyzer::AnalysisWorkItemMethod(CmsTrCtx* ctx) {
    for (uint32_t pass = 0; pass < kMaxPassesPerCall; ++pass) {
        m_stateFlags &= ~kRefs3AnalyzerAgain;
        if ((m_stateFlags & kRefs3AnalyzerUnbuilt) != 0) {
            // A failed build leaves the unbuilt flag set, so a later post tries again; moves are
            // not enabled until a build has succeeded.
            if (InitializeBitmaps(ctx) != api::kOk) {
                ctx->Abort();
            } else {
                m_stateFlags &= ~kRefs3AnalyzerUnbuilt;
                ctx->Commit();
                // Moves need two tiers and the volume option. Otherwise neither work flag remains
                // after the build, and further posts return early.
                if (m_volume != nullptr && m_volume->GetTierCount() >= 2 &&
                    (m_volume->GetVolumeOptions() & kOptionContainerMoves) != 0) {
                    m_stateFlags |= kRefs3AnalyzerMoves;
                }
            }
        }
        if ((m_stateFlags & kRefs3AnalyzerMoves) != 0) {
            if (AnalyzeAndProcessContainerMoves(ctx) != api::kOk) {
                ctx->Abort();
            } else {
                ctx->Commit();
            }
        }
        // Running is cleared before the tests, so no return from the loop leaves it set. Another
        // pass follows only if a search raised the again flag during this one.
        m_stateFlags &= ~kRefs3AnalyzerRunning;
        const uint32_t f = m_stateFlags;
        if ((f & kRefs3AnalyzerAgain) == 0 || (f & kRefs3AnalyzerAllowed) == 0 ||
            (f & kRefs3AnalyzerCancelFlag) != 0 ||
            (f & (kRefs3AnalyzerUnbuilt | kRefs3AnalyzerMoves)) == 0) {
            return f;
        }
        m_stateFlags &= ~kRefs3AnalyzerCancel;
        m_stateFlags |= kRefs3AnalyzerRunning;
    }
    // Reached when the last allowed pass still asked for more. The loop has just set running
    // again, and leaving it would make every later post return early. The again flag stays in the
    // answer.
    m_stateFlags &= ~kRefs3AnalyzerRunning;
    return m_stateFlags;
}

Result CmsVolumeAnalyzer::VisitRegion(CmsTrCtx* ctx, const RANGE& region, uint64_t freeClusters,
                                      bool reserved) {
    if (Cancelled()) {
        return api::kNtTooLate;
    }
    // Clusters that no region describes count as full. With shift 14, a walk end of 16384 and a
    // region starting at 49152, slots 1 and 2 go into band 9.
    if (region.Start > m_walkEnd) {
        UpdateFillPrecentageBitmaps(RANGE{m_walkEnd, region.Start - m_walkEnd}, 0, true);
    }
    UpdateFillPrecentageBitmaps(region, freeClusters, true);
    // Reserved regions are filed into bands like the others; the flag only adds to the counter of
    // their tier.
    if (reserved && m_volume != nullptr) {
        const TIER_MEDIA_TYPE tier = m_volume->GetStorageTierForRange(ctx, region);
        ++m_reservedContainers[MediaSlot(tier)];
    }
    const uint64_t end = region.Start + region.Length;
    // The end only moves forward, so a region inside an earlier one cannot make the next gap start
    // too low.
    if (end > m_walkEnd) {
        m_walkEnd = end;
    }
    return api::kOk;
}

// The counters and m_walkEnd are reset first because VisitRegion builds on them. After the walk,
// the space behind the last region is filed as full in the same way as the gaps, and then the
// excluded slots are marked.
Result CmsVolumeAnalyzer::InitializeBitmaps(CmsTrCtx* ctx) {
    if (m_source == nullptr || m_fill[0] == nullptr) {
        return api::kNtInvalidParameter;
    }
    for (uint32_t& count : m_reservedContainers) {
        count = 0;
    }
    m_walkEnd = 0;
    Result status = m_source->EnumerateRegions(ctx, this);
    if (status != api::kOk) {
        return status;
    }
    const uint64_t clusters = m_volume != nullptr ? m_volume->GetClusterCount() : 0;
    if (clusters > m_walkEnd) {
        UpdateFillPrecentageBitmaps(RANGE{m_walkEnd, clusters - m_walkEnd}, 0, true);
    }
    status = m_source->ForEachExcluded(ctx, this);
    if (status != api::kOk) {
        return status;
    }
    return api::kOk;
}

// Tests bit by bit and writes found only when it answers true. The limit is cut to the slot count,
// which keeps the reads inside the bitmap.
bool CmsVolumeAnalyzer::NextSetSlot(uint32_t band, uint64_t slot, uint64_t limit,
                                    uint64_t* found) const {
    const uint8_t* bits = m_fill[band];
    if (limit > m_slotCount) {
        limit = m_slotCount;
    }
    for (uint64_t i = slot; i < limit; ++i) {
        if (TestBit(bits, i)) {
            *found = i;
            return true;
        }
    }
    return false;
}

// Measures the share of slots in bands 8 and 9, with excluded slots taken off both sides. For 200
// slots, 110 of them full and 20 excluded, d is 180, the count 18 and the percentage 90 * 100 /
// 180 = 50. The count is filled in even when the answer is false, and the caller uses it then too.
bool CmsVolumeAnalyzer::ShouldDestageContainersFromSsd(TIER_MEDIA_TYPE media, uint32_t* count) {
    uint64_t n = 0;
    uint64_t f = 0;
    uint64_t x = 0;
    uint64_t position = 0;
    RANGE run{};
    while (m_source != nullptr && m_source->NextRun(position, media, TierMediaSsd, &run)) {
        const uint64_t first = run.Start >> m_slotShift;
        const uint64_t slots = run.Length >> m_slotShift;
        for (uint64_t i = first; i < m_slotCount && i - first < slots; ++i) {
            ++n;
            if (SlotInBand(i, 8) || SlotInBand(i, 9)) {
                ++f;
            }
            if (SlotExcluded(i)) {
                ++x;
            }
        }
    }
    // At least 1, so the divisions below hold when there are no slots or all are excluded. With no
    // slots the percentage is 0 and the count 1.
    const uint64_t d = n > x ? n - x : 1;
    const uint64_t answer = d / 10;
    if (count != nullptr) {
        *count = answer == 0 ? 1 : static_cast<uint32_t>(answer > 0xFFFFFFFF ? 0xFFFFFFFF : answer);
    }
    // Excluded slots need not be full, so f can be smaller than x; the test keeps the unsigned
    // difference from wrapping.
    const auto p = static_cast<uint32_t>(f < x ? 0 : (f - x) * 100 / d);
    const uint32_t i = media == TierMediaHdd ? 1 : 0;
    m_lastPercent[i] = p;
    return p >= m_ssdThreshold[i];
}

// Counts every slot outside band 0 as used, however little it holds. For 50 slots with 10 empty,
// the count is 6 and the percentage 80. Division rounds down, so at Init's threshold of 100 a
// single empty slot is enough to answer false: 999 of 1000 gives 99.
bool CmsVolumeAnalyzer::ShouldDestageContainersFromHdd(TIER_MEDIA_TYPE media, uint32_t* count) {
    uint64_t n = 0;
    uint64_t e = 0;
    uint64_t position = 0;
    RANGE run{};
    while (m_source != nullptr && m_source->NextRun(position, media, TierMediaHdd, &run)) {
        const uint64_t first = run.Start >> m_slotShift;
        const uint64_t slots = run.Length >> m_slotShift;
        for (uint64_t i = first; i < m_slotCount && i - first < slots; ++i) {
            ++n;
            if (SlotInBand(i, 0)) {
                ++e;
            }
        }
    }
    const uint32_t i = media == TierMediaHdd ? 3 : 2;
    if (n == 0) {
        // No HDD slot: nothing to destage.
        if (count != nullptr) {
            *count = 0;
        }
        m_lastPercent[i] = 0;
        return false;
    }
    const uint64_t answer = n / 10 + 1;
    if (count != nullptr) {
        *count = static_cast<uint32_t>(answer > kMaxCandidatesPerRound ? kMaxCandidatesPerRound
                                                                       : answer);
    }
    const auto p = static_cast<uint32_t>((n - e) * 100 / n);
    m_lastPercent[i] = p;
    return p >= m_hddThreshold[media == TierMediaHdd ? 1 : 0];
}

// Looks for one candidate in one band of a tier. Apart from the parameter check, every return has
// ended the transaction: commit on a find or an early cancel, abort on an error or when nothing
// was found.
Result CmsVolumeAnalyzer::DestageContainers(CmsTrCtx* ctx, TIER_MEDIA_TYPE tier, TIER_MEDIA_TYPE,
                                            uint32_t band, uint64_t slotCount, uint64_t* cursor,
                                            TIER_MEDIA_TYPE media) {
    if (Cancelled()) {
        ctx->Commit();
        return api::kNtTooLate;
    }
    if (band >= kRefs3FillBands || m_source == nullptr || cursor == nullptr) {
        return api::kNtInvalidParameter;
    }
    uint64_t position = 0;
    RANGE run{};
    while (m_source->NextRun(position, media, tier, &run)) {
        const uint64_t first = run.Start >> m_slotShift;
        uint64_t end = first + (run.Length >> m_slotShift);
        if (end > slotCount) {
            end = slotCount;
        }
        const uint64_t from = *cursor > first ? *cursor : first;
        // From the cursor to the run's end, then the part before the cursor.
        const RANGE passes[2] = {{from, end > from ? end - from : 0},
                                 {first, from > first ? from - first : 0}};
        bool nextRun = false;
        for (const RANGE& pass : passes) {
            uint64_t at = pass.Start;
            const uint64_t limit = pass.Start + pass.Length;
            uint64_t slot = 0;
            while (!nextRun && at < limit && NextSetSlot(band, at, limit, &slot)) {
                // Moves past the slot before judging it, so an excluded or skipped slot is not
                // found again in this stretch.
                at = slot + 1;
                if (SlotExcluded(slot)) {
                    continue;
                }
                SlotVerdict verdict = SlotVerdict::Skip;
                const Result status = m_source->CanMoveSlot(ctx, slot, &verdict);
                if (status != api::kOk) {
                    ctx->Abort();
                    return status;
                }
                if (verdict == SlotVerdict::NextRun) {
                    nextRun = true;
                } else if (verdict == SlotVerdict::Move) {
                    // Finding a candidate is what asks for another pass. The cursor is left on the
                    // slot itself, not behind it, so the next search of this band and media looks
                    // at that slot again.
                    m_stateFlags |= kRefs3AnalyzerAgain;
                    *cursor = slot;
                    m_lastCandidate = slot;
                    ctx->Commit();
                    return Cancelled() ? api::kNtTooLate : api::kOk;
                }
            }
            if (nextRun) {
                break;
            }
        }
    }
    // No run had a candidate. kNtRetry is the signal for the phases to go on to the next band,
    // unlike other errors, which end them.
    ctx->Abort();
    return Cancelled() ? api::kNtTooLate : api::kNtRetry;
}

// Each of the count searches starts again at band 9 and goes down, fullest slots first. lowestBand
// must be above 0, since the unsigned band would wrap below zero; the callers here pass 7 or 8.
Result CmsVolumeAnalyzer::SsdPhase(CmsTrCtx* ctx, uint32_t count, TIER_MEDIA_TYPE media,
                                   uint32_t lowestBand) {
    const uint32_t m = MediaSlot(media);
    for (uint32_t i = 0; i < count; ++i) {
        Result status = api::kNtRetry;
        for (uint32_t band = 9; band >= lowestBand && status == api::kNtRetry; --band) {
            status = DestageContainers(ctx, TierMediaSsd, TierMediaHdd, band, m_slotCount,
                                       &m_ssdCursors[m][band], media);
        }
        // Every band was tried without a candidate, so further searches are pointless. That is
        // success, but the flag is kept because HddPhase picks its band range by it.
        if (status == api::kNtRetry) {
            m_ssdExhausted = true;
            return api::kOk;
        }
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Goes up from band 1, so the least filled slots come first; bands 0 and 9 are never searched.
// Normally it stops at band 4, about half full, and goes on to band 8 only while m_ssdExhausted is
// set.
Result CmsVolumeAnalyzer::HddPhase(CmsTrCtx* ctx, uint32_t count, TIER_MEDIA_TYPE media) {
    const uint32_t m = MediaSlot(media);
    const uint32_t lastBand = m_ssdExhausted ? 8 : 4;
    for (uint32_t i = 0; i < count; ++i) {
        Result status = api::kNtRetry;
        for (uint32_t band = 1; band <= lastBand && status == api::kNtRetry; ++band) {
            status = DestageContainers(ctx, TierMediaHdd, TierMediaSsd, band, m_slotCount,
                                       &m_hddCursors[m][band], media);
        }
        if (status == api::kNtRetry) {
            return api::kOk;
        }
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Uses the same lowest bands as the full analysis, but does not clear m_ssdExhausted beforehand.
Result CmsVolumeAnalyzer::DestageContainersFromSsd(CmsTrCtx* ctx, uint32_t count,
                                                   TIER_MEDIA_TYPE media) {
    return SsdPhase(ctx, count, media, media == TierMediaHdd ? 7 : 8);
}

Result CmsVolumeAnalyzer::DestageContainersFromHdd(CmsTrCtx* ctx, uint32_t count,
                                                   TIER_MEDIA_TYPE media) {
    return HddPhase(ctx, count, media);
}

// Runs four tests in a fixed order, SSD before HDD for each allocation media, since the HDD phase
// depends on the SSD count and on m_ssdExhausted. That flag is shared by both media: if the second
// SSD test is false, the last HDD phase sees the value left earlier.
Result CmsVolumeAnalyzer::AnalyzeAndProcessContainerMoves(CmsTrCtx* ctx) {
    for (uint32_t round = 0; round < kRefs3AnalyzerMaxRounds; ++round) {
        bool another = false;
        // SSD, allocation media 2.
        uint32_t c = 0;
        const bool ssdFull = ShouldDestageContainersFromSsd(TierMediaSsd, &c);
        // The HDD phase takes at least as many as the SSD test asked for.
        uint32_t ssdCount = c;
        if (ssdFull) {
            // Only this step asks for another round. A count of 18 takes 10 now and measures again
            // in the next round, up to kRefs3AnalyzerMaxRounds.
            if (c > kMaxCandidatesPerRound) {
                another = true;
                c = kMaxCandidatesPerRound;
            }
            ssdCount = c;
            m_ssdExhausted = false;
            const Result status = SsdPhase(ctx, c, TierMediaSsd, 8);
            // A failed phase counts as exhausted, which widens the HDD search that follows. Errors
            // other than a cancel are dropped here, and the analysis goes on with the HDD test.
            if (status != api::kOk) {
                m_ssdExhausted = true;
                ctx->Abort();
                another = false;
                if (status == api::kNtTooLate) {
                    return status;
                }
            }
        }
        // HDD, allocation media 2.
        uint32_t h = 0;
        if (ShouldDestageContainersFromHdd(TierMediaSsd, &h)) {
            uint32_t n = h > ssdCount ? h : ssdCount;
            if (n > kMaxCandidatesPerRound) {
                n = kMaxCandidatesPerRound;
            }
            const Result status = HddPhase(ctx, n, TierMediaSsd);
            if (status != api::kOk) {
                ctx->Abort();
                if (status == api::kNtTooLate) {
                    return status;
                }
            }
        }
        // SSD, allocation media 1.
        uint32_t c1 = 0;
        if (ShouldDestageContainersFromSsd(TierMediaHdd, &c1)) {
            m_ssdExhausted = false;
            const Result status = SsdPhase(ctx, c1, TierMediaHdd, 7);
            if (status != api::kOk) {
                m_ssdExhausted = true;
                ctx->Abort();
                if (status == api::kNtTooLate) {
                    return status;
                }
            }
        }
        // HDD, allocation media 1.
        uint32_t h1 = 0;
        if (ShouldDestageContainersFromHdd(TierMediaHdd, &h1)) {
            // Here any error is returned, not just a cancel, so AnalysisWorkItemMethod aborts
            // instead of committing.
            const Result status = HddPhase(ctx, h1 > c1 ? h1 : c1, TierMediaHdd);
            if (status != api::kOk) {
                ctx->Abort();
                return status;
            }
        }
        if (!another) {
            break;
        }
    }
    // A cancel that came in after the last search is still reported.
    return Cancelled() ? api::kNtTooLate : api::kOk;
}

}  // namespace VOZD
