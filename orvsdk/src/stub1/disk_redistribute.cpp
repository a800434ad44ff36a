// The redistribution of free space between a partition (the left side) and
// its partner to the right: a chain of single-partition steps, each a
// resize or a move that locks, checks, protects and commits by itself; a
// break is honoured between the steps only.
//
// A run plans the whole layout first, from the disk as it is: the left
// side at the size asked, the partitions in between moved along unresized,
// the gaps between the elements kept, and the partner from there to the
// end of the free space after it. A run that an interruption or a failure
// stopped leaves free space beside the partner or in a gap; the next run
// counts it, and takes the gaps the stopped one kept from its record
// (RedistributionRecord), so that it ends where that one aimed.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "comp.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "engine_sink.h"
#include "fdisk/fdisk.h"
#include "macxio/model_restart.h"
#include "oper_statistic.h"
#include "orv/acts.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"

namespace {

constexpr uint64_t kRedistributeAllowed = uint64_t(1) << 51;

bool BreakConfirmed(CDisk* disk) {
    IBreakPoll* breaks = disk->Layers().Breaks();
    return breaks != nullptr && breaks->CheckBreak() != 0;
}

// A move of one element of the chain keeping its size (or, with
// autoresize, to the given size), small moves ignored.
uint32_t MoveElement(CDisk* disk, CPartition* part, uint64_t start, uint64_t size, uint16_t flags) {
    _MOVE_PARTITION_INFO request{};
    request.moveFlags = flags;
    request.NewStart = start;
    request.NewSize = size;
    request.partition.handle = part->GetHandle();
    return disk->MovePartition(&request, 1, 1, 1, 0);
}

// The partner gets the end it is planned to have exactly, for one step:
// that end was valid (its own, or the end of the free space after it), and
// aligning it again (below the last usable sector's cylinder) would cut
// the partner short of it.
class ExactEnd {
public:
    ExactEnd(uint64_t* slot, uint64_t end) : m_slot(slot) { *m_slot = end; }
    ~ExactEnd() { *m_slot = 0; }
    ExactEnd(const ExactEnd&) = delete;
    ExactEnd& operator=(const ExactEnd&) = delete;

private:
    uint64_t* m_slot;
};

// The step's own failure, or a break confirmed after it.
uint32_t AfterStep(CDisk* disk, uint32_t r) {
    if (r != 0) {
        return r;
    }
    return BreakConfirmed(disk) ? ORV_ERROR(kBioErrAborted) : 0;
}

// The failure with its code in the log when `report` is set, passed on.
uint32_t Reported(bool report, uint32_t r, const char* what) {
    if (report && r != 0) {
        errprintf(__FILE__, __LINE__, r, what);
    }
    return r;
}

// What a redistribution does with its left element itself; the walks
// along the chain are the same for a partition and a CoreStorage
// physical volume.
struct LeftSteps {
    // Stands right after the left element and moves with it by the
    // system's hand: in the chain, never moved here.
    CPartition* follower = nullptr;
    // The left element to `size` sectors.
    std::function<uint32_t(uint64_t size)> shrink;
    // The left element grown to `size` sectors, or up to `next`, the start
    // of the element after it, less the `gap` kept before that element,
    // when that is less.
    std::function<uint32_t(uint64_t size, uint64_t next, uint64_t gap)> grow;
    // Failures logged with the step that failed.
    bool report = false;
};

struct Extent {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t Size() const { return end - start + 1; }
};

// The first sector at or after `at` where `p` may start.
uint64_t AlignedStart(CDisk* disk, CPartition* p, uint64_t at) {
    const uint64_t cylinder = std::max<uint64_t>(disk->GetLogicalCylinderSize(), 1);
    uint64_t s = p->IsPrimary() ? disk->CorrectPrimaryStart(at) : disk->CorrectLogicalStart(at);
    for (int i = 0; s < at && i < 4; ++i) {
        s += cylinder;
    }
    return std::max(s, at);
}

// Where a partition's end at `at` lands once aligned, as a resize places
// it, wherever the partitions around lie now.
uint64_t AlignedEnd(CDisk* disk, uint64_t at) {
    const bool correction = disk->IsBoundariesCorrectionEnabled();
    uint64_t e = correction ? disk->GetCylinderEnd(at) : at;
    const uint64_t last = disk->GetLastUsableSector();
    if (e > last) {
        e = last;
        if (correction && disk->GetCylinderEnd(last) != last) {
            e = disk->GetPrevCylinderEnd(last);
        }
    }
    return e;
}

// The end of the free space after the partner: what it may reach.
uint64_t SpanEnd(CDisk* disk, CPartition* partner) {
    return partner->GetEnd() + disk->FreeSizeAfter(partner);
}

// The gaps between the elements of the chain as they lie now.
std::vector<uint64_t> GapsNow(const std::vector<CPartition*>& chain) {
    std::vector<uint64_t> gaps;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const uint64_t end = chain[i]->GetEnd();
        const uint64_t next = chain[i + 1]->GetStart();
        gaps.push_back(next > end ? next - end - 1 : 0);
    }
    return gaps;
}

enum class Move { kNone, kLeftward, kRightward };

// A run planned over the chain: where each element goes, the gaps kept
// before each one after the first, and which way each moves.
struct ChainPlan {
    std::vector<Extent> targets;
    std::vector<uint64_t> gaps;
    std::vector<Move> moves;
    uint32_t Steps() const {
        return uint32_t(
            std::count_if(moves.begin(), moves.end(), [](Move m) { return m != Move::kNone; }));
    }
};

// Where each element of the chain goes when the left one gets `size`
// sectors and `gaps` are kept: the left element's start stays, each other
// one starts aligned past the gap before it (a move of less than a
// cylinder is not made), the follower at the gap it has after the left
// element, and the partner ends at `spanEnd`. Gaps give way, the last first, when the
// partner would be left less than `partnerMin`; false when even without
// them it would (the plan then is the one without gaps).
bool PlanChain(CDisk* disk, const std::vector<CPartition*>& chain, const CPartition* follower,
               uint64_t size, std::vector<uint64_t> gaps, uint64_t spanEnd, uint64_t partnerMin,
               ChainPlan* plan) {
    const uint64_t cylinder = std::max<uint64_t>(disk->GetLogicalCylinderSize(), 1);
    CPartition* left = chain.front();
    gaps.resize(chain.size() - 1, 0);
    for (size_t giving = gaps.size() + 1; giving-- > 0;) {
        std::vector<Extent> t(chain.size());
        t[0].start = left->GetStart();
        // The system sizes a CoreStorage volume itself, to the sector.
        t[0].end = size == left->GetSize() || left->IsCoreStoragePhysicalVolume()
                       ? left->GetStart() + size - 1
                       : AlignedEnd(disk, left->GetStart() + size - 1);
        bool fits = true;
        for (size_t i = 1; i < chain.size() && fits; ++i) {
            CPartition* p = chain[i];
            const uint64_t after = t[i - 1].end + 1;
            // The follower keeps the gap it has to the volume, as the
            // system moves the two.
            uint64_t start = after + gaps[i - 1];
            if (p != follower) {
                const uint64_t want = after + gaps[i - 1];
                start = AlignedStart(disk, p, want);
                const uint64_t now = p->GetStart();
                // Moving right, an element stops at the boundary below: the
                // gap narrows by less than a cylinder rather than the
                // element giving more than asked.
                if (start > want && start - cylinder >= after && start - cylinder > now) {
                    start -= cylinder;
                }
                const uint64_t distance = now > start ? now - start : start - now;
                if (distance < cylinder && now >= after) {
                    start = now;
                }
            }
            t[i].start = start;
            t[i].end = i + 1 == chain.size() ? spanEnd : start + p->GetSize() - 1;
            fits = t[i].end >= t[i].start && t[i].end <= spanEnd;
            if (i == 1 && p != follower && start == p->GetStart() &&
                start < t[0].end + 1 + gaps[0] && t[0].end > left->GetEnd() &&
                t[0].end >= t[0].start + cylinder && !left->IsCoreStoragePhysicalVolume()) {
                // The next element stays where it is, off the boundary: the
                // growing left side ends a cylinder lower rather than narrow
                // the gap before it.
                t[0].end -= cylinder;
            }
        }
        plan->targets = std::move(t);
        plan->gaps = gaps;
        if (fits && plan->targets.back().Size() >= partnerMin) {
            break;
        }
        if (giving == 0) {
            return false;
        }
        // The next gap from the end gives way.
        gaps[giving - 1] = 0;
    }
    plan->moves.assign(chain.size(), Move::kNone);
    for (size_t i = 0; i < chain.size(); ++i) {
        const Extent now{chain[i]->GetStart(), chain[i]->GetEnd()};
        const Extent& t = plan->targets[i];
        if (chain[i] == follower || (t.start == now.start && t.end == now.end)) {
            continue;
        }
        // A partner that keeps its start only grows, into the free space
        // after it.
        const bool leftward = t.start < now.start || (t.start == now.start && t.end < now.end) ||
                              (t.start == now.start && i + 1 == chain.size());
        plan->moves[i] = leftward ? Move::kLeftward : Move::kRightward;
    }
    return true;
}

// The chain (the left element first, the partner last, what lies between
// in order) changed as `plan` says; the left element to `size` sectors.
// `exactEnd` is the disk's exact-end slot. Each element's step comes in
// the order that always finds its target free: first those that shrink or
// move left, from left to right; then those that grow or move right, from
// right to left.
uint32_t RunPlan(CDisk* disk, uint64_t* exactEnd, const std::vector<CPartition*>& chain,
                 ChainPlan plan, uint64_t size, const LeftSteps& steps) {
    CPartition* left = chain.front();
    CPartition* partner = chain.back();
    const uint32_t count = plan.Steps();
    logprintf(
        "RedistributePartitions: %u steps; the left side to 0x%llx-0x%llx, the partner to "
        "0x%llx-0x%llx\n",
        count, static_cast<unsigned long long>(plan.targets.front().start),
        static_cast<unsigned long long>(plan.targets.front().end),
        static_cast<unsigned long long>(plan.targets.back().start),
        static_cast<unsigned long long>(plan.targets.back().end));
    uint32_t step = 0;
    auto run = [&](size_t i) -> uint32_t {
        const CProgressShare share(step++, count);
        CPartition* p = chain[i];
        const Extent& t = plan.targets[i];
        if (p == left) {
            if (t.end < p->GetEnd()) {
                return Reported(steps.report, AfterStep(disk, steps.shrink(size)),
                                "The left side did not shrink.");
            }
            // The gap as planned: an element that moved right may have
            // narrowed it to the boundary below.
            const Extent& next = plan.targets[1];
            const uint64_t gap = next.start > t.end ? next.start - t.end - 1 : 0;
            return Reported(steps.report,
                            AfterStep(disk, steps.grow(size, chain[1]->GetStart(), gap)),
                            "The left side did not grow.");
        }
        if (p == partner) {
            // Moved and resized in one operation, under one restart record:
            // a cut between the two never leaves it short of its end.
            const ExactEnd keep(exactEnd, t.end);
            return Reported(
                steps.report,
                AfterStep(disk, MoveElement(disk, p, t.start, t.Size(), kMoveAutoresize)),
                "The partner did not take its place.");
        }
        return Reported(steps.report, AfterStep(disk, MoveElement(disk, p, t.start, t.Size(), 0)),
                        "A partition in between did not move.");
    };
    for (size_t i = 0; i < chain.size(); ++i) {
        if (plan.moves[i] != Move::kLeftward) {
            continue;
        }
        if (i > 0) {
            // Past the element before it as that one really ended, never
            // right of where it is.
            const uint64_t after = chain[i - 1]->GetEnd() + 1 + plan.gaps[i - 1];
            Extent& t = plan.targets[i];
            if (t.start < after) {
                t.start = std::min(chain[i]->GetStart(), AlignedStart(disk, chain[i], after));
                if (chain[i] != partner) {
                    t.end = t.start + chain[i]->GetSize() - 1;
                }
            }
        }
        if (uint32_t r = run(i); r != 0) {
            return r;
        }
    }
    for (size_t i = chain.size(); i-- > 0;) {
        if (plan.moves[i] == Move::kRightward) {
            if (uint32_t r = run(i); r != 0) {
                return r;
            }
        }
    }
    return 0;
}

// The chain's identities: the disk's and each element's GPT identifier;
// false when one of them has none (the record is for GPT disks only).
bool ChainKey(CDisk* disk, const std::vector<CPartition*>& chain, RedistributionRecord* key) {
    auto empty = [](const uint8_t* g) {
        return std::all_of(g, g + 16, [](uint8_t b) { return b == 0; });
    };
    if (disk->DiskType != kDiskGpt || chain.size() < 2 ||
        chain.size() > RedistributionRecord::kMaxElements || empty(disk->GetDiskGptGUID())) {
        return false;
    }
    *key = RedistributionRecord{};
    std::memcpy(key->disk, disk->GetDiskGptGUID(), 16);
    key->count = uint32_t(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        const uint8_t* g = chain[i]->GetVolumeGptGUID();
        if (g == nullptr || empty(g)) {
            return false;
        }
        std::memcpy(key->elements[i], g, 16);
    }
    return true;
}

// What a run keeps of the layout: the gaps and the partner's end of a
// stopped run over the same chain, else the gaps the chain has now and
// the end of the free space after the partner. `*key` names the chain
// (count 0: none) and holds what is kept.
void LayoutToKeep(CDisk* disk, const std::vector<CPartition*>& chain, RedistributionRecord* key) {
    const std::vector<uint64_t> now = GapsNow(chain);
    CPartition* partner = chain.back();
    const uint64_t spanEnd = SpanEnd(disk, partner);
    const bool named = ChainKey(disk, chain, key);
    if (!named) {
        *key = RedistributionRecord{};
        key->count = uint32_t(std::min(chain.size(), RedistributionRecord::kMaxElements));
    }
    std::copy(now.begin(), now.begin() + (key->count - 1), key->gaps);
    key->partnerEnd = spanEnd;
    IRestartSavers* savers = disk->Layers().RestartSavers();
    RedistributionRecord kept;
    // The partner's end of that run lies where the partner may reach now.
    if (named && savers != nullptr && savers->LoadRedistribution(&kept) &&
        kept.count == key->count && std::memcmp(kept.disk, key->disk, 16) == 0 &&
        std::memcmp(kept.elements, key->elements, sizeof kept.elements) == 0 &&
        kept.partnerEnd >= partner->GetEnd() && kept.partnerEnd <= spanEnd) {
        std::copy(kept.gaps, kept.gaps + kept.count - 1, key->gaps);
        key->partnerEnd = kept.partnerEnd;
        logprintf("RedistributePartitions: the layout of a run that has not ended is kept\n");
    }
    if (!named) {
        key->count = 0;
    }
}

// A run over the chain, planned from the disk as it is: nothing to do
// (`*plan` has no steps), the plan, or 0x10060 when the partner cannot be
// left its minimum. `*key` names the chain for its record.
uint32_t PlanRun(CDisk* disk, const std::vector<CPartition*>& chain, const CPartition* follower,
                 uint64_t size, RedistributionRecord* key, ChainPlan* plan) {
    if (chain.size() > RedistributionRecord::kMaxElements) {
        return ORV_ERROR(api::kEngBadParam);
    }
    LayoutToKeep(disk, chain, key);
    const std::vector<uint64_t> gaps(key->gaps, key->gaps + chain.size() - 1);
    CPartition* partner = chain.back();
    const uint64_t minimum = partner->GetMinSize(nullptr, 0);
    // Up to the end kept, or, when the size asked needs them, the last
    // sectors of the free space too.
    if (PlanChain(disk, chain, follower, size, gaps, key->partnerEnd, minimum, plan) ||
        PlanChain(disk, chain, follower, size, gaps, SpanEnd(disk, partner), minimum, plan)) {
        return 0;
    }
    return ORV_ERROR(api::kEngBadParam);
}

// The planned run with its record around it: kept on the medium before
// the first step writes, cleared once the last one has. A run with
// nothing to do clears a record left for the chain: its layout is the one
// that run aimed at.
uint32_t RunRecorded(CDisk* disk, uint64_t* exactEnd, const std::vector<CPartition*>& chain,
                     const ChainPlan& plan, uint64_t size, const RedistributionRecord& key,
                     const LeftSteps& steps) {
    IRestartSavers* savers =
        CBaseObj::m_writeEnable && key.count != 0 ? disk->Layers().RestartSavers() : nullptr;
    if (plan.Steps() == 0) {
        return savers != nullptr ? savers->ClearRedistribution() : 0;
    }
    if (savers != nullptr) {
        if (uint32_t r = savers->StoreRedistribution(key); r != 0) {
            // The run is still safe; a cut in it would only leave the gaps
            // for the next run to take as they are.
            errprintf(__FILE__, __LINE__, r, "The redistribution's record could not be kept.\n");
        }
    }
    const uint32_t r = RunPlan(disk, exactEnd, chain, plan, size, steps);
    if (r == 0 && savers != nullptr) {
        savers->ClearRedistribution();
    }
    return r;
}

// The room the left element and the partner share: from the left
// element's start to the end of the free space after the partner, less
// what lies between them.
uint64_t SharedRoom(CDisk* disk, const std::vector<CPartition*>& chain) {
    uint64_t between = 0;
    for (size_t i = 1; i + 1 < chain.size(); ++i) {
        between += chain[i]->GetSize();
    }
    return SpanEnd(disk, chain.back()) - chain.front()->GetStart() + 1 - between;
}

}  // namespace

uint32_t CPartition::GetRedistributeSizes(uint64_t* minSize, uint64_t* maxSize,
                                          CPartition** partner) {
    if (minSize == nullptr && maxSize == nullptr && partner == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (partner != nullptr) {
        *partner = nullptr;
    }
    ACT_FLAGS flags{};
    if (uint32_t r = GetActionFlags(&flags, 1, nullptr); r != 0) {
        return r;
    }
    if ((flags.W & kRedistributeAllowed) == 0) {
        return api::kEngBadParam;
    }
    std::vector<CPartition*> between;
    CPartition* right = GetRedistributePart(&between);
    if (right == nullptr) {
        return kBioErrInternal;
    }
    if (partner != nullptr) {
        *partner = right;
    }
    CDisk* disk = GetDisk();
    std::vector<CPartition*> chain{this};
    chain.insert(chain.end(), between.begin(), between.end());
    chain.push_back(right);
    CPartition* follower = nullptr;
    if (IsCoreStoragePhysicalVolume()) {
        CPartition* next = disk->GetNextNotFreePartition(this);
        if (next != nullptr && next != right && next->IsGPT() && next->IsAppleBoot()) {
            follower = next;
            chain.insert(chain.begin() + 1, next);
        }
    }
    // Every free sector between and around the two counts but the gaps a
    // run keeps (those of a stopped run over the chain, else those it has
    // now): what the partner gives or takes is then exactly what the left
    // side takes or gives, so that the two sides' sizes and the limits
    // hold together as one span.
    std::vector<uint64_t> kept = GapsNow(chain);
    if (chain.size() <= RedistributionRecord::kMaxElements) {
        RedistributionRecord key;
        LayoutToKeep(disk, chain, &key);
        kept.assign(key.gaps, key.gaps + chain.size() - 1);
    }
    uint64_t keptSum = 0;
    for (uint64_t g : kept) {
        keptSum += g;
    }
    const uint64_t shared = SharedRoom(disk, chain);
    const uint64_t room = shared > keptSum ? shared - keptSum : 0;
    const uint64_t m = GetMinSize(nullptr, 1);
    const uint64_t q = right->GetMinSize(nullptr, 1);
    const uint64_t mMax = GetMaxFSSize(false);
    const uint64_t qMax = right->GetMaxFSSize(false);
    uint64_t high = room > q ? room - q : 0;
    // Less what the alignment of the starts after the left side costs.
    const uint64_t spanEnd = SpanEnd(disk, right);
    const uint64_t cylinder = std::max<uint64_t>(disk->GetLogicalCylinderSize(), 1);
    for (int i = 0; i < 16 && high > m; ++i) {
        ChainPlan plan;
        // Planned with no minimum, so that no gap gives way.
        const bool planned = PlanChain(disk, chain, follower, high, kept, spanEnd, 0, &plan);
        const Extent& last = plan.targets.back();
        const uint64_t partnerSize = last.end >= last.start ? last.Size() : 0;
        if (planned && plan.gaps == kept && partnerSize >= q) {
            break;
        }
        const uint64_t short_ = partnerSize < q ? q - partnerSize : 0;
        high = high > std::max(short_, cylinder) ? high - std::max(short_, cylinder) : 0;
    }
    high = std::min(high, mMax);
    uint64_t low = m;
    if (room > qMax && room - qMax > low) {
        low = room - qMax;
    }
    if (minSize != nullptr) {
        *minSize = low;
    }
    if (maxSize != nullptr) {
        *maxSize = high;
    }
    return 0;
}

uint64_t CDisk::ClampRedistributeSize(uint64_t size, uint64_t minSize, uint64_t maxSize,
                                      uint32_t sectorSize) {
    // Whole 4 KiB units: the maximum rounded down and the minimum up before
    // the clamp, so that the result never passes either limit.
    const uint64_t unit = sectorSize != 0 && sectorSize < 4096 ? 4096 / sectorSize : 1;
    const uint64_t high = maxSize / unit * unit;
    const uint64_t low = (minSize + unit - 1) / unit * unit;
    if (low > high) {
        return 0;
    }
    size = (size + unit - 1) / unit * unit;
    return std::clamp(size, low, high);
}

uint32_t CDisk::RedistributePartitions(CPartition* left, uint64_t newSize, uint32_t onlyLeft) {
    if (!CPartition::Valid(left) || left->GetDisk() != this) {
        return ORV_ERROR(api::kEngBadParam);
    }
    ACT_FLAGS flags{};
    if (uint32_t r = left->GetActionFlags(&flags, 1, nullptr); r != 0) {
        return r;
    }
    if (onlyLeft == 0 && (flags.W & kRedistributeAllowed) == 0) {
        return ORV_ERROR(api::kEngBadOpCode);
    }
    uint64_t low = 0;
    uint64_t high = 0;
    if (onlyLeft == 0) {
        if (uint32_t r = left->GetRedistributeSizes(&low, &high, nullptr); r != 0) {
            return r;
        }
    } else {
        low = left->GetMinSize(nullptr, 1);
        high = std::max(left->GetMaxFSSize(false), low);
    }
    if (BreakConfirmed(this)) {
        return ORV_ERROR(kBioErrAborted);
    }
    const uint64_t size = ClampRedistributeSize(newSize, low, high, left->GetSectorSize());
    if (size == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    logprintf(
        "RedistributePartitions: partition at 0x%llx from 0x%llx to 0x%llx sectors "
        "(asked 0x%llx)\n",
        static_cast<unsigned long long>(left->GetStart()),
        static_cast<unsigned long long>(left->GetSize()), static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(newSize));
    if (onlyLeft != 0) {
        return size == left->GetSize() ? 0 : left->Resize(size, 1, 1, 0);
    }
    std::vector<CPartition*> between;
    CPartition* partner = left->GetRedistributePart(&between);
    if (partner == nullptr) {
        return 0;
    }
    std::vector<CPartition*> chain;
    chain.push_back(left);
    chain.insert(chain.end(), between.begin(), between.end());
    chain.push_back(partner);
    RedistributionRecord key;
    ChainPlan plan;
    if (uint32_t r = PlanRun(this, chain, nullptr, size, &key, &plan); r != 0) {
        return r;
    }

    // Lock probes before anything changes.
    if (plan.Steps() != 0) {
        const bool platform = left->IsResizeAvailableByAppleIOCTL(size) ||
                              left->IsResizeAvailableByAppleDiskManagment(size) ||
                              left->IsResizeAvailableByIOCTL(size) ||
                              left->IsResizeAvailableByAPFS(size) ||
                              left->IsResizeAvailableByVDS(size, false);
        if (!platform && size != left->GetSize()) {
            if (uint32_t r = left->LockToWriteEx(0, 1); r != 0) {
                return r;
            }
            left->UnLockEx();
        }
        for (CPartition* p : between) {
            if (p->CheckLock(2) != 0) {
                return ORV_ERROR(kBioErrRestartNeeded);
            }
        }
        if (uint32_t r = partner->LockToWriteEx(0, 1); r != 0) {
            return r;
        }
        partner->UnLockEx();
        if (BreakConfirmed(this)) {
            return ORV_ERROR(kBioErrAborted);
        }
    }

    LeftSteps steps;
    steps.shrink = [left](uint64_t to) { return left->Resize(to, 0, 1, 0); };
    steps.grow = [this, left](uint64_t to, uint64_t next, uint64_t gap) {
        const uint64_t cylinder = std::max<uint64_t>(GetLogicalCylinderSize(), 1);
        uint64_t length = std::min(to, next - left->GetStart() - gap);
        // The end is start + length - 1: measured one past it, an end on a
        // cylinder's last sector looked like it narrowed the gap and the
        // left side lost a whole cylinder.
        if (length < to && next - left->CorrectNewEnd(left->GetStart() + length - 1) <= gap) {
            length -= cylinder;
        }
        return left->Resize(length, 0, 1, 0);
    };
    return RunRecorded(this, &m_exactEnd, chain, plan, size, key, steps);
}

namespace {

api::IMemoryManager* MemoryService() {
    return static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

api::ILog* LogService() {
    return static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
}

// The failure with its code in the log, passed on.
uint32_t Logged(uint32_t r, const char* what) {
    if (r != 0) {
        errprintf(__FILE__, __LINE__, r, what);
    }
    return r;
}

bool SameGuid(const core::GUID& g, const uint8_t* bytes) {
    return std::memcmp(&g, bytes, 16) == 0;
}

// Gives the partition's table entry the extent of a layout entry.
uint32_t TakeExtent(CPartition* part, const api::PARTITION_INFORMATION_EX& e, uint32_t sector) {
    if (e.StartingOffset < 0 || e.PartitionLength < int64_t(sector)) {
        return ORV_ERROR(kBioErrInternal);
    }
    tag_Partition entry{};
    if (uint32_t r = part->GetParams(&entry); r != 0) {
        return r;
    }
    entry.firstSector = uint64_t(e.StartingOffset) / sector;
    entry.lastSector = entry.firstSector + uint64_t(e.PartitionLength) / sector - 1;
    return part->SetParams(&entry);
}

}  // namespace

uint32_t CDisk::ResizeCoreStoragePhysicalVolume(CPartition* pv, uint64_t newSize) {
    if (!CPartition::Valid(pv) || !pv->IsCoreStoragePhysicalVolume() || pv->GetDisk() != this) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CComputer* comp = GetComputer();
    CPartition* lv = nullptr;
    if (comp == nullptr || !comp->CheckCoreStoragePhysicalVolumeHostsSimpleGroup(pv, &lv) ||
        lv->GetCoreStorage().volumeUuid[0] == '\0') {
        return Logged(ORV_ERROR(api::kEngBadOpCode),
                      "The CoreStorage group has not exactly one logical volume.");
    }
    CPartition* boot = GetNextNotFreePartition(pv);
    if (boot != nullptr && !boot->IsAppleBoot()) {
        boot = nullptr;
    }
    const uint32_t sector = GetSectorSize();
    if (sector == 0) {
        return ORV_ERROR(kBioErrInternal);
    }

    if (CBaseObj::m_writeEnable) {
        EngineSink sink(Layers().Sinks(), 0, false, nullptr);
        if (sink.sink != nullptr) {
            const uint64_t units = 100;
            const char* title = "Resize CoreStorage Logical Volume...";
            if (sink.sink->NewProgress(api::kProgressMain, units, "%s", title) != 0) {
                return Logged(ORV_ERROR(kBioErrInternal), "No progress bar for the resize.");
            }
        }
        // The logical volume keeps the difference it has to its physical
        // volume.
        uint64_t bytes = 0;
        if (newSize != 0) {
            const uint64_t lvBytes = lv->GetSize() * lv->GetSectorSize();
            const uint64_t pvBytes = pv->GetSize() * sector;
            if (newSize * sector + lvBytes <= pvBytes) {
                return Logged(ORV_ERROR(api::kEngBadParam), "No room for the logical volume.");
            }
            bytes = newSize * sector + lvBytes - pvBytes;
        }
        logprintf(
            "ResizeCoreStoragePhysicalVolume: physical volume at 0x%llx, 0x%llx sectors, "
            "logical volume to 0x%llx bytes\n",
            static_cast<unsigned long long>(pv->GetStart()),
            static_cast<unsigned long long>(pv->GetSize()), static_cast<unsigned long long>(bytes));
        ISystemVolumes* system = Layers().SystemVolumes();
        uint32_t r =
            system == nullptr
                ? uint32_t(api::kEngNotSupported)
                : system->ResizeCoreStorage(lv->GetCoreStorage().volumeUuid,
                                            pv->GetCoreStorage().volumeUuid, GetDiskNumber(), bytes,
                                            &EngineSinkPercent, &EngineSinkMessage, sink.Context());
        if (r != 0) {
            return Logged(r, "DiskManagement did not resize the CoreStorage volume.");
        }
        // The system moved the physical volume's end and the Apple boot
        // partition: the model takes their extents from the table as it is
        // now.
        api::IMemoryManager* mm = MemoryService();
        api::IDeviceRWBlock* block = GetDiskRWBlock();
        if (mm == nullptr || block == nullptr) {
            return Logged(ORV_ERROR(kBioErrInternal), "No layout reader.");
        }
        api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
        uint64_t layoutSize = 0;
        const api::Result rc = GetDriveLayoutEx(block, mm, LogService(), &layout, &layoutSize);
        if (rc != api::kOk || layout == nullptr) {
            if (layout != nullptr) {
                mm->Free(layout);
            }
            return Logged(MapVozError(int32_t(rc != api::kOk ? rc : api::kErrInvalid)),
                          "The layout after the resize could not be read.");
        }
        // Both found by partition GUID, whatever order the table keeps; an
        // Apple boot partition is matched by its type only when its own
        // GUID is not in the table (a system that gave it a new one).
        const api::PARTITION_INFORMATION_EX* pvEntry = nullptr;
        const api::PARTITION_INFORMATION_EX* bootEntry = nullptr;
        const api::PARTITION_INFORMATION_EX* bootByType = nullptr;
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const api::PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
            if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
                continue;
            }
            if (pvEntry == nullptr && SameGuid(e.Gpt.PartitionId, pv->GetVolumeGptGUID())) {
                pvEntry = &e;
            } else if (boot != nullptr) {
                if (bootEntry == nullptr && SameGuid(e.Gpt.PartitionId, boot->GetVolumeGptGUID())) {
                    bootEntry = &e;
                } else if (bootByType == nullptr &&
                           SameGuid(e.Gpt.PartitionType, boot->GetVolumeGptTypeGUID())) {
                    bootByType = &e;
                }
            }
        }
        if (bootEntry == nullptr) {
            bootEntry = bootByType;
        }
        r = pvEntry == nullptr ? ORV_ERROR(kBioErrInternal) : TakeExtent(pv, *pvEntry, sector);
        if (r == 0 && boot != nullptr && bootEntry != nullptr) {
            r = TakeExtent(boot, *bootEntry, sector);
        }
        mm->Free(layout);
        if (r != 0) {
            return Logged(r, "The resized CoreStorage volume is not in the layout.");
        }
        if (uint32_t c = CorrectPartitionsList(); c != 0) {
            return Logged(c, "The partition list could not be corrected.");
        }
    } else if (newSize != 0) {
        // Planning: the model as the system would leave it, the Apple boot
        // partition right after the physical volume's new end. Growing, it
        // moves out of the way first.
        uint64_t size = newSize;
        if (boot != nullptr && newSize > pv->GetSize()) {
            boot->MarkError(0);
            uint64_t start = pv->GetStart() + newSize;
            uint64_t length = boot->GetSize();
            if (uint32_t r = boot->MoveResizeFDisk(&start, &length); r != 0) {
                return Logged(r, "The Apple boot partition could not be moved.");
            }
            boot = nullptr;
        }
        if (uint32_t r = pv->PrepareResizeFDisk(size, 0); r != 0) {
            return Logged(r, "The physical volume could not be resized.");
        }
        if (boot != nullptr) {
            boot->MarkError(0);
            uint64_t start = pv->GetEnd() + 1;
            uint64_t length = boot->GetSize();
            if (uint32_t r = boot->MoveResizeFDisk(&start, &length); r != 0) {
                return Logged(r, "The Apple boot partition could not be moved.");
            }
        }
    } else {
        // Planning a grow over all the free space: the Apple boot partition
        // to the end of it, the physical volume up to that.
        if (boot != nullptr) {
            CPartition* next = GetNextNotFreePartitionEx(boot);
            const uint64_t end = next != nullptr ? next->GetStart() - 1 : GetLastUsableSector();
            uint64_t length = boot->GetSize();
            uint64_t start = end + 1 - length;
            if (boot->CorrectNewStart(start) > start) {
                start -= std::max<uint64_t>(GetLogicalCylinderSize(), 1);
            }
            if (start > boot->GetStart()) {
                boot->MarkError(0);
                if (uint32_t r = boot->MoveResizeFDisk(&start, &length); r != 0) {
                    return Logged(r, "The Apple boot partition could not be moved.");
                }
            }
        }
        CPartition* next = GetNextNotFreePartitionEx(pv);
        const uint64_t end = next != nullptr ? next->GetStart() - 1 : GetLastUsableSector();
        uint64_t size = end - pv->GetStart() + 1;
        if (uint32_t r = pv->PrepareResizeFDisk(size, 0); r != 0) {
            return Logged(r, "The physical volume could not be resized.");
        }
    }

    if (DiskType == kDiskGpt && DiskRetained) {
        // The hybrid MBR still mirrors the old extents: the engine writes it.
        return Logged(Commit(0, 1), "The disk could not be committed.");
    }
    uint32_t r = pv->NotifyChanged();
    if (boot != nullptr) {
        const uint32_t b = boot->NotifyChanged();
        if (r == 0) {
            r = b;
        }
    }
    return Logged(r, "The resized partitions could not be refreshed.");
}

uint32_t CDisk::RedistributePartitionsCoreStorage(CPartition* pv, uint64_t newSize,
                                                  uint32_t onlyLeft) {
    if (!CPartition::Valid(pv) || pv->GetDisk() != this) {
        return api::kEngBadParam;
    }
    ACT_FLAGS flags{};
    if (uint32_t r = pv->GetActionFlags(&flags, 1, nullptr); r != 0) {
        return Logged(r, "No action flags.");
    }
    if (onlyLeft == 0 && (flags.W & kRedistributeAllowed) == 0) {
        return Logged(ORV_ERROR(api::kEngBadOpCode), "Redistribution is not allowed.");
    }
    uint64_t low = 0;
    uint64_t high = 0;
    if (onlyLeft == 0) {
        if (uint32_t r = pv->GetRedistributeSizes(&low, &high, nullptr); r != 0) {
            return Logged(r, "No redistribution limits.");
        }
    } else {
        low = pv->GetMinSize(nullptr, 1);
        high = std::max(pv->GetMaxFSSize(false), low);
    }
    const uint64_t size = ClampRedistributeSize(newSize, low, high, pv->GetSectorSize());
    if (size == 0) {
        return Logged(ORV_ERROR(api::kEngBadParam), "No size fits the limits.");
    }
    if (BreakConfirmed(this)) {
        return Logged(ORV_ERROR(kBioErrAborted), "Break.");
    }
    logprintf(
        "RedistributePartitionsCoreStorage: physical volume at 0x%llx from 0x%llx to "
        "0x%llx sectors (asked 0x%llx)\n",
        static_cast<unsigned long long>(pv->GetStart()),
        static_cast<unsigned long long>(pv->GetSize()), static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(newSize));
    if (onlyLeft != 0) {
        return size == pv->GetSize() ? 0 : Logged(pv->Resize(size, 1, 1, 0), "Resize failed.");
    }
    std::vector<CPartition*> between;
    CPartition* partner = pv->GetRedistributePart(&between);
    if (partner == nullptr) {
        return 0;
    }
    // The Apple boot partition right after the volume moves with it, by the
    // system's hand: it stands in the chain but is never moved here.
    CPartition* boot = GetNextNotFreePartition(pv);
    if (boot == nullptr || !boot->IsGPT() || !boot->IsAppleBoot() || boot == partner) {
        boot = nullptr;
    }
    std::vector<CPartition*> chain;
    chain.push_back(pv);
    if (boot != nullptr) {
        chain.push_back(boot);
    }
    chain.insert(chain.end(), between.begin(), between.end());
    chain.push_back(partner);
    RedistributionRecord key;
    ChainPlan plan;
    if (uint32_t r = PlanRun(this, chain, boot, size, &key, &plan); r != 0) {
        return Logged(r, "The partner cannot give that much.");
    }

    // Lock probes before anything changes.
    if (plan.Steps() != 0) {
        const bool platform = pv->IsResizeAvailableByAppleIOCTL(size) ||
                              pv->IsResizeAvailableByAppleDiskManagment(size) ||
                              pv->IsResizeAvailableByIOCTL(size) ||
                              pv->IsResizeAvailableByVDS(size, false);
        if (!platform) {
            if (uint32_t r = pv->LockToWriteEx(0, 1); r != 0) {
                return Logged(r, "The physical volume cannot be locked.");
            }
            pv->UnLockEx();
        }
        for (CPartition* p : between) {
            if (p->CheckLock(2) != 0) {
                return Logged(ORV_ERROR(kBioErrRestartNeeded), "A partition in between is locked.");
            }
        }
        if (uint32_t r = partner->LockToWriteEx(0, 1); r != 0) {
            return Logged(r, "The partner cannot be locked.");
        }
        partner->UnLockEx();
        if (BreakConfirmed(this)) {
            return Logged(ORV_ERROR(kBioErrAborted), "Break.");
        }
    }

    LeftSteps steps;
    steps.follower = boot;
    steps.shrink = [this, pv](uint64_t to) { return ResizeCoreStoragePhysicalVolume(pv, to); };
    // Growing, the volume takes all the space the others freed.
    steps.grow = [this, pv](uint64_t, uint64_t, uint64_t) {
        return ResizeCoreStoragePhysicalVolume(pv, 0);
    };
    steps.report = true;
    return RunRecorded(this, &m_exactEnd, chain, plan, size, key, steps);
}
