// The redistribution of free space between a partition (the left side) and
// its partner to the right: a chain of single-partition steps, each a
// resize or a move that locks, checks, protects and commits by itself; a
// break is honoured between the steps only.
#include <algorithm>
#include <vector>

#include "core/api/result_codes.h"
#include "disk.h"
#include "disk_act_records.h"
#include "log_api.h"
#include "part.h"

namespace {

constexpr uint64_t kRedistributeAllowed = uint64_t(1) << 51;

bool BreakConfirmed() {
    return g_diskLayerHooks.checkBreak != nullptr && g_diskLayerHooks.checkBreak() != 0;
}

// A move of one element of the chain keeping its size (or, with
// autoresize, to the given size), small moves ignored.
uint32_t MoveElement(CDisk* disk, CPartition* part, uint64_t start, uint64_t size,
                     uint16_t flags) {
    _MOVE_PARTITION_INFO request{};
    request.moveFlags = flags;
    request.NewStart = start;
    request.NewSize = size;
    request.partition.handle = part->GetHandle();
    return disk->MovePartition(&request, 1, 1, 1, 0);
}

// The partner keeps the end it had exactly, for one step: that end was
// valid, and aligning it again (below the last usable sector's cylinder)
// would cut the partner short of it.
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
uint32_t AfterStep(uint32_t r) {
    if (r != 0) {
        return r;
    }
    return BreakConfirmed() ? ORV_ERROR(kBioErrAborted) : 0;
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
    CPartition* right = GetRedistributePart(nullptr);
    if (right == nullptr) {
        return kBioErrInternal;
    }
    if (partner != nullptr) {
        *partner = right;
    }
    const uint64_t s = GetSize();
    const uint64_t p = right->GetSize();
    const uint64_t m = GetMinSize(nullptr, 1);
    const uint64_t q = right->GetMinSize(nullptr, 1);
    const uint64_t mMax = GetMaxFSSize(false);
    const uint64_t qMax = right->GetMaxFSSize(false);
    uint64_t high = s + p - q;
    if (high > mMax) {
        high = mMax;
    }
    uint64_t low = m;
    if (s + p - m > qMax) {
        low = s + p - qMax;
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
    if (BreakConfirmed()) {
        return ORV_ERROR(kBioErrAborted);
    }
    const uint64_t size = ClampRedistributeSize(newSize, low, high, left->GetSectorSize());
    if (size == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    logprintf("RedistributePartitions: partition at 0x%llx from 0x%llx to 0x%llx sectors "
              "(asked 0x%llx)\n",
              static_cast<unsigned long long>(left->GetStart()),
              static_cast<unsigned long long>(left->GetSize()),
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(newSize));
    if (onlyLeft != 0) {
        return size == left->GetSize() ? 0 : left->Resize(size, 1, 1, 0);
    }
    std::vector<CPartition*> between;
    CPartition* partner = left->GetRedistributePart(&between);
    if (partner == nullptr || size == left->GetSize()) {
        return 0;
    }

    // Lock probes before anything changes.
    const bool platform = left->IsResizeAvailableByAppleIOCTL(size) ||
                          left->IsResizeAvailableByAppleDiskManagment(size) ||
                          left->IsResizeAvailableByIOCTL(size) ||
                          left->IsResizeAvailableByAPFS(size) ||
                          left->IsResizeAvailableByVDS(size, false);
    if (!platform) {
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
    if (BreakConfirmed()) {
        return ORV_ERROR(kBioErrAborted);
    }

    std::vector<CPartition*> chain;
    chain.push_back(left);
    chain.insert(chain.end(), between.begin(), between.end());
    chain.push_back(partner);
    const uint64_t cylinder = std::max<uint64_t>(GetLogicalCylinderSize(), 1);

    if (size < left->GetSize()) {
        // Left shrinks: every element follows it left, keeping the gap that
        // lay before it, and the partner grows back to its old end.
        const uint64_t partnerEnd = partner->GetEnd();
        uint64_t gap = FreeSizeAfter(left);
        if (uint32_t r = AfterStep(left->Resize(size, 0, 1, 0)); r != 0) {
            return r;
        }
        for (size_t i = 1; i < chain.size(); ++i) {
            CPartition* p = chain[i];
            const uint64_t prevEnd = chain[i - 1]->GetEnd();
            uint64_t target = prevEnd + 1 + gap;
            if (p->CorrectNewStart(target) < prevEnd + 1 + gap) {
                target += cylinder;
            }
            gap = FreeSizeAfter(p);
            if (p == partner) {
                // Moved and grown back to its old end in one operation, under
                // one restart record: a cut between the two never leaves it
                // short of its end.
                const ExactEnd keep(&m_exactEnd, partnerEnd);
                return AfterStep(MoveElement(this, p, target, partnerEnd - target + 1,
                                             kMoveAutoresize));
            }
            if (uint32_t r = AfterStep(MoveElement(this, p, target, p->GetSize(), 0)); r != 0) {
                return r;
            }
        }
        return 0;
    }

    // Left grows: from the partner back to the left partition, each
    // element moves right by what the left one gains, keeping the gap after
    // it.
    uint64_t gap = 0;
    CPartition* placed = nullptr;
    for (size_t i = chain.size(); i-- > 0;) {
        CPartition* p = chain[i];
        if (p->IsFreeSpace()) {
            gap = p->GetSize();
            continue;
        }
        uint32_t r = 0;
        if (p == partner) {
            const uint64_t shift = size - left->GetSize();
            if (shift >= partner->GetSize()) {
                return ORV_ERROR(api::kEngBadParam);
            }
            gap = FreeSizeBefore(partner);
            const ExactEnd keep(&m_exactEnd, partner->GetEnd());
            r = MoveElement(this, partner, partner->GetStart() + shift,
                            partner->GetSize() - shift, kMoveAutoresize);
        } else if (p != left) {
            const uint64_t next = placed->GetStart();
            const uint64_t length = p->GetSize();
            // Exactly the gap before the next element; an aligned start
            // that would narrow it goes one cylinder lower.
            uint64_t target = next - gap - length;
            if (p->CorrectNewStart(target) > target) {
                target -= cylinder;
            }
            gap = FreeSizeBefore(p);
            r = MoveElement(this, p, target, length, 0);
        } else {
            const uint64_t next = placed->GetStart();
            uint64_t length = next - left->GetStart() - gap;
            // The end is start + length - 1: measured one past it, an end
            // on a cylinder's last sector looked like it narrowed the gap
            // and the left side lost a whole cylinder.
            if (next - left->CorrectNewEnd(left->GetStart() + length - 1) <= gap) {
                length -= cylinder;
            }
            r = left->Resize(length, 0, 1, 0);
        }
        if (uint32_t s = AfterStep(r); s != 0) {
            return s;
        }
        placed = p;
    }
    return 0;
}

uint32_t CDisk::ResizeCoreStoragePhysicalVolume(CPartition* pv, uint64_t) {
    if (!CPartition::Valid(pv) || !pv->IsCoreStoragePhysicalVolume()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The model keeps no CoreStorage group descriptions, so it cannot tell
    // that the group holds exactly one logical volume: refused.
    return ORV_ERROR(api::kEngBadOpCode);
}
