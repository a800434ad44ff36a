// The redistribution of free space between a partition (the left side) and
// its partner to the right: a chain of single-partition steps, each a
// resize or a move that locks, checks, protects and commits by itself; a
// break is honoured between the steps only.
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
    // The left element grown up to `next`, the start of the element after
    // it, less the `gap` kept before that element.
    std::function<uint32_t(uint64_t next, uint64_t gap)> grow;
    // Failures logged with the step that failed.
    bool report = false;
};

// The chain (the left element first, the partner last, what lies between
// in order) changed so that the left element gets `size` sectors and the
// partner the difference; `exactEnd` is the disk's exact-end slot.
uint32_t RedistributeAlong(CDisk* disk, uint64_t* exactEnd, const std::vector<CPartition*>& chain,
                           uint64_t size, const LeftSteps& steps) {
    CPartition* left = chain.front();
    CPartition* partner = chain.back();
    const uint64_t cylinder = std::max<uint64_t>(disk->GetLogicalCylinderSize(), 1);

    if (size < left->GetSize()) {
        // Left shrinks: every element follows it left, keeping the gap that
        // lay before it, and the partner grows back to its old end.
        const uint64_t partnerEnd = partner->GetEnd();
        uint64_t gap = disk->FreeSizeAfter(steps.follower != nullptr ? steps.follower : left);
        const size_t firstMoved = steps.follower != nullptr ? 2 : 1;
        // Each step fills its own part of the operation's progress.
        const uint32_t count = uint32_t(1 + chain.size() - std::min(firstMoved, chain.size()));
        uint32_t step = 0;
        {
            const CProgressShare share(step++, count);
            if (uint32_t r = AfterStep(disk, steps.shrink(size)); r != 0) {
                return Reported(steps.report, r, "The physical volume did not shrink.");
            }
        }
        for (size_t i = firstMoved; i < chain.size(); ++i) {
            const CProgressShare share(step++, count);
            CPartition* p = chain[i];
            const uint64_t prevEnd = chain[i - 1]->GetEnd();
            uint64_t target = prevEnd + 1 + gap;
            if (p->CorrectNewStart(target) < prevEnd + 1 + gap) {
                target += cylinder;
            }
            gap = disk->FreeSizeAfter(p);
            // Nothing moves right while the left side shrinks. A left side
            // whose end aligned back to where it was (the request less than
            // the alignment below it, or a size left by an interrupted run)
            // would push an element whose start lies off the alignment up
            // to the next boundary, and the partner, its end kept, would lose
            // what it was pushed by.
            if (p->CorrectNewStart(target) > p->GetStart()) {
                if (p == partner) {
                    return 0;
                }
                continue;
            }
            if (p == partner) {
                // Moved and grown back to its old end in one operation, under
                // one restart record: a cut between the two never leaves it
                // short of its end.
                const ExactEnd keep(exactEnd, partnerEnd);
                return Reported(
                    steps.report,
                    AfterStep(disk, MoveElement(disk, p, target, partnerEnd - target + 1,
                                                kMoveAutoresize)),
                    "The partner did not take the space.");
            }
            if (uint32_t r = AfterStep(disk, MoveElement(disk, p, target, p->GetSize(), 0));
                r != 0) {
                return Reported(steps.report, r, "A partition in between did not move.");
            }
        }
        return 0;
    }

    // Left grows: from the partner back to the left element, each element
    // moves right by what the left one gains, keeping the gap after it.
    uint64_t gap = 0;
    CPartition* placed = nullptr;
    uint32_t count = 0;
    for (CPartition* p : chain) {
        count += p->IsFreeSpace() || p == steps.follower ? 0 : 1;
    }
    uint32_t step = 0;
    for (size_t i = chain.size(); i-- > 0;) {
        CPartition* p = chain[i];
        if (p->IsFreeSpace()) {
            gap = p->GetSize();
            continue;
        }
        if (p == steps.follower) {
            continue;
        }
        const CProgressShare share(step++, count);
        uint32_t r = 0;
        if (p == partner) {
            const uint64_t shift = size - left->GetSize();
            if (shift >= partner->GetSize()) {
                return Reported(steps.report, ORV_ERROR(api::kEngBadParam),
                                "The partner cannot give that much.");
            }
            gap = disk->FreeSizeBefore(partner);
            const ExactEnd keep(exactEnd, partner->GetEnd());
            r = MoveElement(disk, partner, partner->GetStart() + shift, partner->GetSize() - shift,
                            kMoveAutoresize);
        } else if (p != left) {
            const uint64_t next = placed->GetStart();
            const uint64_t length = p->GetSize();
            // Exactly the gap before the next element; an aligned start
            // that would narrow it goes one cylinder lower.
            uint64_t target = next - gap - length;
            if (p->CorrectNewStart(target) > target) {
                target -= cylinder;
            }
            gap = disk->FreeSizeBefore(p);
            r = MoveElement(disk, p, target, length, 0);
        } else {
            r = steps.grow(placed->GetStart(), gap);
        }
        if (uint32_t f = AfterStep(disk, r); f != 0) {
            return Reported(steps.report, f, "A redistribution step failed.");
        }
        placed = p;
    }
    return 0;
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
    if (partner == nullptr || size == left->GetSize()) {
        return 0;
    }

    // Lock probes before anything changes.
    const bool platform =
        left->IsResizeAvailableByAppleIOCTL(size) ||
        left->IsResizeAvailableByAppleDiskManagment(size) || left->IsResizeAvailableByIOCTL(size) ||
        left->IsResizeAvailableByAPFS(size) || left->IsResizeAvailableByVDS(size, false);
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
    if (BreakConfirmed(this)) {
        return ORV_ERROR(kBioErrAborted);
    }

    std::vector<CPartition*> chain;
    chain.push_back(left);
    chain.insert(chain.end(), between.begin(), between.end());
    chain.push_back(partner);
    LeftSteps steps;
    steps.shrink = [left](uint64_t to) { return left->Resize(to, 0, 1, 0); };
    steps.grow = [this, left](uint64_t next, uint64_t gap) {
        const uint64_t cylinder = std::max<uint64_t>(GetLogicalCylinderSize(), 1);
        uint64_t length = next - left->GetStart() - gap;
        // The end is start + length - 1: measured one past it, an end on a
        // cylinder's last sector looked like it narrowed the gap and the
        // left side lost a whole cylinder.
        if (next - left->CorrectNewEnd(left->GetStart() + length - 1) <= gap) {
            length -= cylinder;
        }
        return left->Resize(length, 0, 1, 0);
    };
    return RedistributeAlong(this, &m_exactEnd, chain, size, steps);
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
    if (partner == nullptr || size == pv->GetSize()) {
        return 0;
    }

    // Lock probes before anything changes.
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
    LeftSteps steps;
    steps.follower = boot;
    steps.shrink = [this, pv](uint64_t to) { return ResizeCoreStoragePhysicalVolume(pv, to); };
    // Growing, the volume takes all the space the others freed.
    steps.grow = [this, pv](uint64_t, uint64_t) { return ResizeCoreStoragePhysicalVolume(pv, 0); };
    steps.report = true;
    return RedistributeAlong(this, &m_exactEnd, chain, size, steps);
}
