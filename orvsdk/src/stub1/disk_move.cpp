// A partition's move to a new start, its size change, or both, in one
// operation: the file system shrinks before the data moves and grows after
// it; while the data is shifted the entry is out of the table and a restart
// record on disk says where the partition is.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "break_guard.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "disk.h"
#include "engine_services.h"
#include "engine_sink.h"
#include "extended.h"
#include "ite/ite_rwblock.h"
#include "macxio/model_restart.h"
#include "model_root.h"
#include "move_rwblock.h"
#include "oper_statistic.h"
#include "orv/acts.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "teletype.h"

namespace {

// The caller's question after bad sectors were found in the target area.
constexpr int32_t kCritBadSectorsInTarget = 6;

// Registers a service for the length of a scope.
class ServiceScope {
public:
    ServiceScope(api::IInterface* registry, uint32_t id, void* service)
        : m_registry(registry), m_id(id) {
        if (m_registry != nullptr) {
            m_previous = m_registry->QueryInterface(id);
            m_registry->SaveInterface(id, service);
        }
    }
    ~ServiceScope() {
        if (m_registry != nullptr) {
            m_registry->SaveInterface(m_id, m_previous);
        }
    }
    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;

private:
    api::IInterface* m_registry;
    uint32_t m_id;
    void* m_previous = nullptr;
};

// The restart record of a partition whose entry is taken out of the table:
// where it is and what its entry holds.
OperationInfo SettledRecord(CPartition* part) {
    OperationInfo info{};
    info.kind = 2;
    info.oldStart = part->GetStart();
    info.oldEnd = part->GetEnd();
    info.oldRegistryFlags = uint8_t(part->GetLockedLetter());
    info.oldType = part->GetType();
    info.oldFlags = uint8_t((part->IsBootable() ? 2 : 0) | (part->IsHidden() ? 1 : 0));
    info.newStart = info.oldStart;
    info.newEnd = info.oldEnd;
    info.newRegistryFlags = info.oldRegistryFlags;
    info.newType = info.oldType;
    info.newFlags = info.oldFlags;
    return info;
}

}  // namespace

uint64_t CDisk::FreeSizeAfter(CPartition* part) {
    CPartition* next = part != nullptr ? GetNextPartition(part) : nullptr;
    return next != nullptr && next->IsFreeSpace() ? next->GetSize() : 0;
}

uint64_t CDisk::FreeSizeBefore(CPartition* part) {
    CPartition* prev = part != nullptr ? GetPrevPartition(part) : nullptr;
    return prev != nullptr && prev->IsFreeSpace() ? prev->GetSize() : 0;
}

uint32_t CDisk::MovePartition(_MOVE_PARTITION_INFO* request, int openProgress, int changeRegistry,
                              int ignoreSmallMove, int useHotPat) {
    if (request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CBaseObj* obj = CBaseObj::FromHandle(request->partition.handle);
    CPartition* part = CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
    if (part == nullptr || part->GetDisk() != this || part->IsError() || part->IsFreeSpace()) {
        return ORV_ERROR(api::kEngPartNotValid);
    }
    const uint16_t flags = request->moveFlags;
    if (part->IsExtended()) {
        const uint32_t mode = ((flags & 0x40) ? 1u : 2u) + ((flags & 0x100) ? 4u : 8u);
        const uint64_t size = request->NewSize;
        const uint64_t start = request->NewStart;
        return static_cast<CExtendedPartition*>(part)->ResizeExtended(size, start, mode);
    }
    const uint32_t sector = GetSectorSize() != 0 ? GetSectorSize() : 512;
    RWStat = _RWStat{};
    RWStat.sourceDisk = uint8_t(GetDiskNumber() ^ 0x80);
    RWStat.targetDisk = RWStat.sourceDisk;
    RWStat.flags = 1;
    RWStat.totalBytes = part->GetFSSize() * sector;
    RWStat.startTime = uint32_t(std::time(nullptr));
    struct StatReset {
        ~StatReset() { RWStat = _RWStat{}; }
    } statReset;

    const uint64_t oldStart = part->GetStart();
    const uint64_t oldSize = part->GetSize();

    // The extended partition beside the partition first gives room or
    // takes it.
    if (CExtendedPartition* ext = GetExtended();
        ext != nullptr && (flags & kMoveResizeExtended) &&
        (flags & (kMoveRight | kMoveLeft | kMoveAutoresize))) {
        CPartition* prev = GetPrevNotFreePartition(part);
        CPartition* next = GetNextNotFreePartition(part);
        uint32_t mode = 0;
        if (!part->IsPrimary()) {
            mode = 9;
        } else if (next == ext && (flags & kMoveRight)) {
            mode = (flags & kMoveLeft) && prev == ext ? 6 : 2;
        } else if ((flags & kMoveLeft) && prev == ext) {
            mode = 4;
        }
        if (mode != 0) {
            const uint32_t r = GetNotFreeLogicalPartitionsNumber() == 0
                                   ? DeleteExtended()
                                   : ext->ResizeExtended(0, 0, mode);
            if (r != 0) {
                return r;
            }
        }
    }

    // The target extent.
    const uint64_t requestedStart = request->NewStart;
    const uint64_t requestedSize = request->NewSize;
    const uint32_t exactStart = request->exactStart;
    const uint64_t wanted = (flags & kMoveAutoresize) ? requestedSize : oldSize;
    uint64_t start = requestedStart;
    uint64_t size = wanted;
    if (flags & (kMoveRight | kMoveLeft)) {
        const uint64_t spanStart = oldStart - FreeSizeBefore(part);
        const uint64_t spanEnd = part->GetEnd() + FreeSizeAfter(part);
        const uint64_t span = spanEnd - spanStart + 1;
        if (flags & kMoveLeft) {
            start = spanStart;
            size = (flags & kMoveRight) ? span : std::min(span, wanted);
        } else {
            size = std::min(span, wanted);
            start = spanEnd - size + 1;
        }
    }
    const uint64_t cylinder = std::max<uint64_t>(GetLogicalCylinderSize(), 1);
    bool moving = false;
    if (start != oldStart) {
        const uint64_t distance = start > oldStart ? start - oldStart : oldStart - start;
        if (ignoreSmallMove && exactStart == 0 && distance < cylinder) {
            start = oldStart;
        } else {
            start = part->CorrectNewStart(start);
            if (start != oldStart) {
                if (!part->IsMoveEnable()) {
                    return ORV_ERROR(api::kEngBadOpCode);
                }
                if (part->IsRestartRequiredForDynamic()) {
                    return ORV_ERROR(kBioErrRestartNeeded);
                }
                moving = true;
            }
        }
    }
    if (size == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A request that keeps the end (a partner that gives room on its left)
    // keeps it when its start is aligned.
    if ((flags & kMoveAutoresize) && requestedStart + size - 1 == part->GetEnd() &&
        start != requestedStart) {
        size = part->GetEnd() - start + 1;
    }
    uint64_t end = start + size - 1;
    if (useHotPat) {
        const uint64_t wantedEnd = end;
        end = part->CorrectNewEnd(wantedEnd);
        if (end > wantedEnd && wantedEnd > cylinder) {
            end = part->CorrectNewEnd(wantedEnd - cylinder);
        }
    } else if (size != oldSize && end != part->GetEnd()) {
        // A move keeping its size keeps it exactly (an aligned end would cut
        // the volume); an end that stays where it is, or that reaches the
        // next used partition or the end of the usable area, is not
        // realigned.
        if (!part->IsEndAtLimit(end)) {
            end = part->CorrectNewEnd(end);
        }
    }
    if (end <= start) {
        return ORV_ERROR(api::kEngBadParam);
    }
    size = end - start + 1;
    size = std::min(size, part->GetMaxFSSize(false));
    size = std::max(size, part->GetMinSize(nullptr, 0));
    if (size != oldSize && (!(flags & kMoveAutoresize) || !part->IsResizeEnable())) {
        logprintf(
            "Resize is not enabled for partition (Hard Disk %u, Partition %u, Offset "
            "0x%llx).\n",
            GetDiskNumber(), part->GetPartNumber(), static_cast<unsigned long long>(oldStart));
        size = oldSize;
    }
    if (size == oldSize && !moving) {
        return 0;
    }
    const int surface = (flags & kMoveSurfaceTest) ? 1 : 0;

    // A size change alone goes to the platform first.
    if (!moving) {
        const uint32_t r =
            part->ResizeCore(size, nullptr, surface, changeRegistry, openProgress, 2);
        if (r == 0) {
            return SyncMedium();
        }
        if (!part->IsResizeAvailableByVOZD(size)) {
            return r;
        }
    }

    if (useHotPat && m_writeEnable) {
        return ORV_ERROR(kBioErrRestartNeeded);
    }
    std::unique_ptr<IModelRestartSaver> saver;
    const bool canCommit = IsCommitSupported() != 0;
    if (m_writeEnable && canCommit) {
        // Byte 16 of the settings: 0 fail-safe off.
        const bool failSafe =
            CModelRoot::GetLayout() != nullptr && CModelRoot::GetLayout()->u8(16) != 0;
        if (failSafe) {
            IRestartSavers* savers = Layers().RestartSavers();
            if (IsRestartBufferEnable(part) && savers != nullptr) {
                saver = savers->Create();
            }
            if (saver == nullptr) {
                // The entry would leave the table with nothing on disk to
                // bring it back after a power cut.
                errprintf(__FILE__, __LINE__, kBioErrRestartNeeded,
                          "Failed to create restart buffer. Operation cannot continue without "
                          "restart protection.\n");
                return kBioErrRestartNeeded;
            }
            if (uint32_t r = saver->InitToLogOperation(this, part); r != 0) {
                return ORV_ERROR(MapVozError(int32_t(r)));
            }
            if (DiskType == kDiskGpt && part->IsGPT()) {
                static_assert(CPartition::kGptIdentitySize ==
                              IModelRestartSaver::kEntryIdentitySize);
                uint8_t identity[CPartition::kGptIdentitySize];
                part->GetGptIdentity(identity);
                saver->SetEntryIdentity(identity);
            }
            const OperationInfo first = SettledRecord(part);
            if (uint32_t r = saver->SetOperationInfo(&first); r != 0) {
                return ORV_ERROR(MapVozError(int32_t(r)));
            }
        }
    }
    if (uint32_t r = part->LockToWriteEx(0, 1); r != 0) {
        return r;
    }
    if (uint32_t r = part->CheckFS(); r != 0) {
        part->UnLockEx();
        return r;
    }
    bool entryOut = false;
    if (canCommit) {
        if (uint32_t r = DeletePartitionAndDisableCommit(part, saver.get()); r != 0) {
            // The commit that takes the entry out failed, perhaps half way:
            // the entry goes back into the table and the restart sector
            // off the disk.
            part->ExcludeFromCommit(0);
            DiskRetained = m_savedRetained;
            Commit(0, 1);
            if (saver != nullptr && saver->IsRunning()) {
                saver->Stop();
            }
            part->UnLockEx();
            return r;
        }
        part->UnLock();
        part->EmulateLock();
        entryOut = true;
    }
    // The shift left the entry out for the restart to finish.
    bool leftForRestart = false;

    int steps = (moving ? (surface ? 2 : 1) : 0) + (size != oldSize ? 1 : 0);
    steps = std::max(steps, 1);
    const float step = 100.0f / float(steps);
    uint32_t r = 0;
    int done = 0;

    if (size < oldSize) {
        stub1PutStatPercentLimits(0, step);
        r = part->ResizeCore(size, saver.get(), surface, 0, moving ? 0 : openProgress, 0);
        ++done;
    }
    if (r == 0 && moving) {
        if (surface && m_writeEnable) {
            stub1PutStatPercentLimits(step * float(done), step * float(done + 1));
            int bad = 0;
            const uint32_t t = TestSurface(start, part->GetSize(), &bad);
            if (t != 0 && t != kBioErrAborted) {
                bad = 1;
            }
            if (bad != 0) {
                int32_t parameter = 0;
                if (CritAns == nullptr || CritAns(kCritBadSectorsInTarget, &parameter) == 0) {
                    r = kBioErrAborted;
                }
            }
        }
        const int moveStep = done + (surface ? 1 : 0);
        stub1PutStatPercentLimits(step * float(moveStep), step * float(moveStep + 1));
        if (r == 0) {
            r = part->CheckFS();
        }
        const uint64_t currentSize = part->GetSize();
        uint64_t target = start;
        if (r == 0) {
            // A grow follows: the moved extent ends inside the final one,
            // whose end is settled already; aligned on its own it would
            // pull the partition below its target start.
            const uint64_t exactEnd = m_exactEnd;
            if (size > currentSize && start + currentSize - 1 < end) {
                m_exactEnd = start + currentSize - 1;
            }
            r = part->MoveFDisk(&target);
            m_exactEnd = exactEnd;
            if (r != 0 && start > oldStart && start - oldStart > cylinder) {
                target = start - cylinder;
                if (part->MoveFDisk(&target) == 0) {
                    r = 0;
                }
            }
        }
        auto putBack = [&] {
            const int correction = IsBoundariesCorrectionEnabled() ? 1 : 0;
            SetBoundariesCorrectionEnabled(0);
            uint64_t back = oldStart;
            part->MoveFDisk(&back);
            SetBoundariesCorrectionEnabled(correction);
        };
        if (r != 0) {
            putBack();
        } else if (m_writeEnable && part->GetStart() != oldStart) {
            const uint64_t newStart = part->GetStart();
            api::IDeviceRWBlock* device = GetDiskRWBlock();
            auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
            if (device == nullptr || registry == nullptr) {
                r = ORV_ERROR(kBioErrInternal);
                putBack();
            } else {
                EngineSink sink(Layers().Sinks(), 0, false, &RWStat);
                CMoveRWBlock window(device, oldStart, currentSize);
                {
                    BreakGuard guard(Layers().Disks());
                    if (saver != nullptr) {
                        OperationInfo info{};
                        saver->GetOperationInfo(&info);
                        info.kind = 0;
                        info.newStart = newStart;
                        info.newEnd = newStart + currentSize - 1;
                        r = saver->SetOperationInfo(&info);
                    }
                    int64_t shift = int64_t(newStart - oldStart);
                    const bool oneToOne = (flags & kMoveOneToOne) != 0 || !part->IsFormatted();
                    if (oneToOne) {
                        CStub1Teletype(0, 857);
                    }
                    if (r == 0) {
                        ServiceScope saverScope(registry, api::kSvcRestartSaver,
                                                saver != nullptr
                                                    ? static_cast<api::IRestartSaver*>(saver.get())
                                                    : nullptr);
                        ServiceScope sinkScope(registry, api::kSvcMessage, sink.sink);
                        const api::Result rc = ite::ITE_MoveFs(registry, &window, shift, oneToOne);
                        r = rc == api::kOk ? 0 : ORV_ERROR(MapVozError(int32_t(rc)));
                    }
                    if (saver != nullptr && r == 0) {
                        OperationInfo info{};
                        saver->GetOperationInfo(&info);
                        info.kind = 2;
                        info.oldEnd = info.oldEnd + newStart - info.oldStart;
                        info.oldStart = newStart;
                        if (size > oldSize) {
                            // A grow follows: from here on a cut finishes
                            // the resize in place, not just the entry.
                            info.kind = 1;
                            info.newStart = size;
                            info.newEnd = uint64_t(surface);
                        }
                        r = saver->SetOperationInfo(&info);
                    }
                }
                if (r != 0 && window.Writes() == 0) {
                    putBack();
                } else if (r != 0) {
                    // Part of the data already lies at the new place: the
                    // old entry would describe a half-moved volume. The
                    // entry and the move record stay out of the table for
                    // the restart to finish the shift.
                    errprintf(__FILE__, __LINE__, r,
                              "The partition's data is partly moved; the move is finished at "
                              "the next start.\n");
                    leftForRestart = true;
                    r = kBioErrRestartNeeded;
                }
            }
        }
        if (r == 0) {
            r = part->NotifyChanged();
        }
        ++done;
        if (surface) {
            ++done;
        }
    }
    if (r == 0 && size > oldSize) {
        stub1PutStatPercentLimits(step * float(done), step * float(done + 1));
        r = part->ResizeCore(size, saver.get(), surface, 0, moving ? 0 : openProgress, 0);
    }
    // The boot sector names the volume's place: once the data moved it is
    // corrected even when the grow after the shift failed, and a failed
    // correction is the result, since the volume would not start from there.
    if (m_writeEnable && !leftForRestart && (r == 0 || part->GetStart() != oldStart)) {
        const uint32_t corrected = part->CorrectBootRecord();
        if (r == 0) {
            r = corrected;
        }
        part->CorrectBootStatFile();
    }

    // Common exit.
    if (leftForRestart) {
        // The restart sector stays on disk (the saver is not stopped) and
        // commits stay off.
        part->EmulateUnLock();
        SyncMedium();
        return r;
    }
    if (entryOut) {
        const uint32_t closing = EnableCommitAndCommitEx(part, saver.get());
        part->EmulateUnLock();
        if (r == 0) {
            r = closing;
        }
    } else {
        if (saver != nullptr && saver->IsRunning()) {
            saver->Stop();
        }
        part->UnLockEx();
    }
    saver.reset();
    if (changeRegistry == 1 && (r == 0 || part->GetStart() != oldStart)) {
        part->CorrectWindowsAfterMoveResize(oldStart, oldSize, changeRegistry);
    }
    // The step ends on the medium: the next one may rely on it.
    const uint32_t synced = SyncMedium();
    return r != 0 ? r : synced;
}
