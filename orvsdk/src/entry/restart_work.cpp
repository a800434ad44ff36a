// The completion at start-up of a move or resize that a crash or power loss
// interrupted: the disk's restart sector names the operation, the caller
// chooses to finish or stop it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/byte_order.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "fsprogress/progress_bridge.h"
#include "ite/ite_rwblock.h"
#include "macxio/bio.h"
#include "restart/restart_saver.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/move_rwblock.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/part_guids.h"
#include "stub1/teletype.h"
#include "stub1man.h"
#include "stub_entry.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_type_bits.h"
#include "winfix/nt_searcher.h"

namespace {

constexpr int32_t kQuestionInterrupted = 4;
constexpr uint32_t kActContinueOperation = 547;
constexpr uint32_t kMsgAllFinished = 101;
constexpr uint32_t kMsgInterrupted = 869;
constexpr uint32_t kMsgSomeError = 1154;
constexpr uint32_t kMsgRebuilding = 770;

enum Kind : uint32_t { kMove = 0, kResize = 1, kEntryUpdate = 2, kVolumeRecord = 3 };

// What the restart sector kept of the disk before the operation: sector 0,
// and the subject's GPT identity.
struct Kept {
    std::vector<uint8_t> sector0;
    std::vector<uint8_t> identity;
};

uint64_t Length(uint64_t start, uint64_t end) {
    return end >= start ? end - start + 1 : 0;
}

// A GPT disk's hybrid MBR drops the slot of the partition that leaves the
// table while it moves; the sector 0 saved before the operation still has
// it. The partition the restart puts back gets its slot again, by type.
void RestoreHybridSlot(CDisk* disk, CPartition* p, const OperationInfo& op, const Kept& saved) {
    if (saved.sector0.size() < 512 || disk->DiskType != kDiskGpt || disk->DiskRetained == 0 ||
        p->IsRetained()) {
        return;
    }
    // The slot that held the partition: at its start (it did not move), or
    // of its recorded type.
    int found = -1;
    for (int pass = 0; pass < 2 && found < 0; ++pass) {
        for (int k = 0; k < 4 && found < 0; ++k) {
            const uint8_t* slot = saved.sector0.data() + restart_sector::kPartitionTable + 16 * k;
            const uint8_t type = slot[4];
            if (type == 0 || type == 0xEE) {
                continue;
            }
            const bool hit = pass == 0 ? base::LoadLe32(slot + 8) == p->GetStart()
                                       : type == op.oldType || type == op.newType;
            if (hit) {
                found = k;
            }
        }
    }
    if (found < 0) {
        return;
    }
    const uint8_t* slot = saved.sector0.data() + restart_sector::kPartitionTable + 16 * found;
    p->SetType(slot[4]);
    p->SetSlotNumber(uint8_t(found));
    disk->AddPartitionSlot(p);
}

// Puts the partition now standing in the range in order: its file-system
// record afresh, its flags, the table on disk, its boot record and the
// registry of a Windows installation on it.
uint32_t Finish(CDisk* disk, CPartition* p, const OperationInfo& op, uint8_t flags, bool registry,
                bool bootRecord, const Kept& saved = {}) {
    // The entry the restart recreated gets its GUIDs, name and number back.
    if (saved.identity.size() == CPartition::kGptIdentitySize && disk->DiskType == kDiskGpt &&
        p->IsGPT()) {
        p->SetGptIdentity(saved.identity.data());
    }
    RestoreHybridSlot(disk, p, op, saved);
    if (CFileSystem* fs = p->GetFileSystem()) {
        _PARTITION_INFO info{};
        if (p->GetInfo(&info, 0, 0, 0) == 0) {
            fs->Create(&info, nullptr);
        }
    }
    if (flags & 2) {
        p->MakeBootable(0);
    }
    if (flags & 1) {
        p->HidePartition(0);
    }
    if (uint32_t r = disk->Commit(0, 1); r != 0) {
        return r;
    }
    if (bootRecord) {
        p->CorrectBootRecord();
    }
    if (registry) {
        const uint64_t sector = disk->GetSectorSize();
        Reg_Correct_PartMovRsz(p, op.oldStart * sector, Length(op.oldStart, op.oldEnd) * sector,
                               nullptr, 0);
    }
    return 0;
}

// The entry of the range from `start` with `sectors` sectors, typed `type`:
// the used partition found there moved or resized, or a partition created in
// the free space there.
uint32_t PlaceEntry(CDisk* disk, CPartition* at, uint64_t start, uint64_t sectors, uint8_t type,
                    CPartition** placed) {
    *placed = nullptr;
    if (!CPartition::Valid(at)) {
        return api::kEngBadParam;
    }
    if (at->IsError() && at->IsRetained() && disk->DiskType == kDiskGpt &&
        gpt_type::IsEmpty(at->GetVolumeGptTypeGUID()) && at->GetStart() == start) {
        // A hybrid slot whose GPT entry the cut commit had already taken
        // out: the range is the entry's own, recreated below.
        disk->DeletePartition(at, 0, 0, 0);
        at = disk->GetPartByAddress(start);
        if (!CPartition::Valid(at)) {
            return api::kEngBadParam;
        }
    }
    if (at->IsFreeSpace()) {
        if (disk->IsDynamic()) {
            return api::kEngBadParam;
        }
        return disk->CreatePartition1(type, start, sectors, placed, 0);
    }
    at->Dismount();
    uint64_t s = start;
    uint64_t n = sectors;
    if (uint32_t r = at->MoveResizeFDisk(&s, &n); r != 0) {
        return r;
    }
    at->GetCorrectedTypeByType(type);
    *placed = at;
    return 0;
}

// The resumed data move: the copy engine finishes it from its record in
// the saver's data area, over a window positioned as the interrupted move's.
uint32_t ResumeMove(CDisk* disk, COrvRestartSaver* saver, const OperationInfo& op,
                    bool* nothingMoved) {
    BreakGuard noBreak(disk->Layers().Disks());
    CMoveRWBlock window(disk->GetDiskRWBlock(), op.oldStart, Length(op.oldStart, op.oldEnd));
    if (!window.IsValid()) {
        return api::kEngBadParam;
    }
    auto* handler = new (std::nothrow) VOZDBasicMessagesHandler(0, false, 0, 100);
    if (handler == nullptr) {
        return api::kEngNoMemory;
    }
    handler->Init(nullptr, true, nullptr, nullptr);
    auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    uint32_t d = 0;
    if (registry == nullptr) {
        d = kBioErrInternal;
    } else {
        registry->SaveInterface(api::kSvcRestartSaver, static_cast<api::IRestartSaver*>(saver));
        registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(handler));
        const api::Result moved = ite::ITE_RestartMoveFs(registry, &window);
        *nothingMoved = moved == api::kErrNoRestartRecord;
        d = MapVozError(int32_t(moved));
        registry->SaveInterface(api::kSvcRestartSaver, nullptr);
        registry->SaveInterface(api::kSvcMessage, nullptr);
    }
    handler->Destroy();
    return d;
}

// A move that had not begun: the entry back at range 1, as it was.
uint32_t RestoreEntry(CDisk* disk, const OperationInfo& op, const Kept& saved) {
    CPartition* at = disk->GetPartByAddress(op.oldStart);
    if (!CPartition::Valid(at)) {
        return 0;
    }
    CPartition* placed = nullptr;
    uint32_t r =
        PlaceEntry(disk, at, op.oldStart, Length(op.oldStart, op.oldEnd), op.oldType, &placed);
    if (r == 0 && placed != nullptr) {
        r = Finish(disk, placed, op, op.oldFlags, false, false, saved);
    }
    return r;
}

// Kind 0 and kind 2: the entry follows the data to range 2.
uint32_t CompleteMove(CDisk* disk, const OperationInfo& op, uint8_t registryFlags,
                      const Kept& saved) {
    CPartition* old = disk->GetPartByAddress(op.oldStart);
    CPartition* at = old;
    if (!CPartition::Valid(old)) {
        return 0;
    }
    if (old->IsFreeSpace()) {
        // The entry may already have moved before the crash.
        CPartition* target = disk->GetPartByAddress(op.newStart);
        if (CPartition::Valid(target)) {
            at = target;
        }
    }
    CPartition* placed = nullptr;
    uint32_t r =
        PlaceEntry(disk, at, op.newStart, Length(op.newStart, op.newEnd), op.newType, &placed);
    if (r == 0 && placed != nullptr) {
        r = Finish(disk, placed, op, op.newFlags, registryFlags != 0, true, saved);
    }
    return r;
}

// Kind 3: the record in the data area is the volume driver's own, written
// over the partition's range.
uint32_t FinishVolumeRecord(CDisk* disk, COrvRestartSaver* saver, const OperationInfo& op) {
    BreakGuard noBreak(disk->Layers().Disks());
    CMoveRWBlock window(disk->GetDiskRWBlock(), op.oldStart, Length(op.oldStart, op.oldEnd));
    if (!window.IsValid()) {
        return api::kEngBadParam;
    }
    CPartition* p = disk->GetPartByAddress(op.oldStart);
    uint64_t type = CPartition::Valid(p) && !p->IsFreeSpace() ? FsTypeBitOfCode(p->GetFSType()) : 0;
    auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(api::kSvcLog));
    api::Result rc = VOZD::FinishFsRestart(type, saver, &window, log);
    if (rc == api::kErrNotSupported) {
        // The volume is not told apart while its change is half done: the
        // drivers whose record it may be are asked in turn.
        for (const uint64_t bit :
             {uint64_t(VOZD::kFsFat32), uint64_t(VOZD::kFsFat16), uint64_t(VOZD::kFsFat12)}) {
            rc = VOZD::FinishFsRestart(bit, saver, &window, log);
            if (rc != api::kErrBadData) {
                break;
            }
        }
    }
    if (rc == api::kErrNoRestartRecord) {
        logprintf("DoRestartWork: the volume's record was released; nothing to finish\n");
        rc = api::kOk;
    }
    if (rc == api::kOk && CPartition::Valid(p)) {
        p->InitFileSystemData();
    }
    return rc == api::kOk ? 0 : MapVozError(int32_t(rc));
}

}  // namespace

bool CStubMan::DoRestartWork(CDisk* only) {
    if (m_NoRestartWork != 0) {
        return false;
    }
    std::vector<CDisk*> disks;
    if (only != nullptr) {
        disks.push_back(only);
    } else if (m_pComputer != nullptr) {
        for (CBaseObj* o = m_pComputer->GetHead(); o != nullptr; o = m_pComputer->GetNextObj(o)) {
            if (CDisk::Valid(o)) {
                disks.push_back(static_cast<CDisk*>(o));
            }
        }
    }
    bool worked = false;
    for (CDisk* disk : disks) {
        const int32_t adding = m_bAddingVHD;
        if (!IsPhysical()) {
            m_bAddingVHD = 1;
        }
        COrvRestartSaver::UndoEfiChange(disk);
        auto saver = std::make_unique<COrvRestartSaver>();
        OperationInfo op{};
        if (saver->InitToContinue(disk) != 0 || saver->GetOperationInfo(&op) != 0 ||
            !saver->IsRunning()) {
            if (!saver->IsRunning()) {
                saver.reset();
                CBaseObj::m_writeEnable = 1;
                ++CBaseObj::m_lockEnable;
                COrvRestartSaver::RemoveStaleEfiFile(disk);
                CBaseObj::m_writeEnable = 0;
                --CBaseObj::m_lockEnable;
            }
            m_bAddingVHD = adding;
            continue;
        }
        CBaseObj::m_writeEnable = 1;
        ++CBaseObj::m_lockEnable;
        const int32_t answer = CritAns != nullptr ? CritAns(kQuestionInterrupted, nullptr) : 2;
        // Data that has moved has nowhere to go back to: only the entry is
        // left to follow it, so a stop completes a move as well.
        const bool moved = op.kind == kMove || op.kind == kEntryUpdate;
        Kept saved;
        saved.sector0.resize(std::max<uint32_t>(disk->GetSectorSize(), 512));
        if (saver->ReadSavedSector0(saved.sector0.data()) != 0) {
            saved.sector0.clear();
        }
        saved.identity.resize(CPartition::kGptIdentitySize);
        if (!saver->GetEntryIdentity(saved.identity.data())) {
            saved.identity.clear();
        }
        // Each road puts the entry in order first and restores sector 0
        // last: a cut in between finds the record again, never a table
        // without the entry and nothing that names it. The table commits
        // then also find the restart sector's code in place, not a sector
        // 0 without boot code to fill in.
        if (answer == 0 && !moved && op.kind != kVolumeRecord) {
            logprintf("DoRestartWork: Stop interrupted operation\n");
            // A stopped grow may have found its file system grown already:
            // the entry then takes the recorded length, never less than the
            // volume it holds.
            const uint64_t oldLength = Length(op.oldStart, op.oldEnd);
            const uint64_t wide =
                op.kind == kResize ? std::max<uint64_t>(oldLength, op.newStart) : oldLength;
            CPartition* old = disk->GetPartByAddress(op.oldStart);
            CPartition* placed = nullptr;
            if (CPartition::Valid(old) && old->IsFreeSpace() && !disk->IsDynamic()) {
                if (disk->CreatePartition1(op.oldType, op.oldStart, wide, &placed, 0) != 0) {
                    placed = nullptr;
                }
            } else if (CPartition::Valid(old) && wide > oldLength && old->GetSize() < wide &&
                       PlaceEntry(disk, old, op.oldStart, wide, op.oldType, &placed) != 0) {
                placed = nullptr;
            }
            if (placed == nullptr && op.kind == kResize && CPartition::Valid(old) &&
                !old->IsFreeSpace() && old->GetStart() == op.oldStart) {
                // The entry stood where it was: its volume may have changed.
                placed = old;
            }
            if (placed != nullptr) {
                Finish(disk, placed, op, op.oldFlags, false, false, saved);
                if (op.kind == kResize && placed->ReplayVolumeJournal()) {
                    Finish(disk, placed, op, op.oldFlags, false, false, saved);
                }
                // The entry follows the volume: back to its old length
                // when a grow had not reached the volume, or to the new one
                // when a shrink had (shrunk where it was, free space after
                // it), as the volume's own driver tells its size.
                uint64_t length = 0;
                if (placed->GetSize() > oldLength && placed->VolumeFitsIn(oldLength)) {
                    length = oldLength;
                } else if (op.kind == kResize && op.newStart != 0 &&
                           op.newStart < placed->GetSize() &&
                           (placed->IsNTFS() || placed->IsHFS() || placed->IsFAT()) &&
                           placed->VolumeFitsIn(op.newStart)) {
                    length = op.newStart;
                }
                if (length != 0) {
                    CPartition* back = nullptr;
                    if (PlaceEntry(disk, placed, op.oldStart, length, op.oldType, &back) == 0 &&
                        back != nullptr) {
                        Finish(disk, back, op, op.oldFlags, false, false, saved);
                        placed = back;
                    }
                }
                // The grow the cut stopped may have followed a move whose
                // boot sector correction had not run yet.
                if (op.kind == kResize) {
                    placed->CorrectBootRecord();
                }
            }
            saver->Stop();
            worked = true;
        } else if (answer == 0 || answer == 1) {
            logprintf("DoRestartWork: Continue interrupted operation\n");
            delete g_pOperStat;
            const _PROGRESS_OPERATION_LIST list{16, 1, {kActContinueOperation, 0}};
            auto* stat =
                new (std::nothrow) COperStatistic(&g_progressFuncs, nullptr, &disk->Layers());
            if (stat != nullptr) {
                stat->Create(&g_progressFuncs);
                stat->SetOperations(&list);
                stat->Open();
            }
            uint32_t d = 0;
            if (op.kind == kMove) {
                // A released journal: the data has moved, only the entry
                // is left. No record at all: nothing was moved yet, and the
                // volume stays where it is.
                bool nothingMoved = false;
                if (!saver->IsJournalReleased()) {
                    d = ResumeMove(disk, saver.get(), op, &nothingMoved);
                }
                if (nothingMoved) {
                    logprintf("DoRestartWork: the move had not begun; the volume stays\n");
                    // Its entry left the table for the move: it comes back
                    // where the volume still is.
                    d = RestoreEntry(disk, op, saved);
                } else if (d == 0) {
                    d = CompleteMove(disk, op, op.newRegistryFlags, saved);
                }
            } else if (op.kind == kResize) {
                // The file system is at its old size or at the new one (its
                // driver's journal sees to that): the larger extent holds
                // either, so the entry goes there first. The resize is then
                // done again to the recorded length, under the same record.
                const uint64_t length = op.newStart;
                const uint64_t wide = std::max<uint64_t>(Length(op.oldStart, op.oldEnd), length);
                CPartition* p = disk->GetPartByAddress(op.oldStart);
                CPartition* placed = nullptr;
                d = CPartition::Valid(p)
                        ? PlaceEntry(disk, p, op.oldStart, wide, op.oldType, &placed)
                        : uint32_t(api::kEngBadParam);
                if (d == 0 && placed != nullptr) {
                    d = Finish(disk, placed, op, op.oldFlags, false, false, saved);
                }
                if (d == 0 && placed != nullptr && length != 0) {
                    d = placed->ResizeCore(length, saver.get(), op.newEnd == 1 ? 1 : 0, 0, 0, 0);
                    // A refused redo leaves the wide entry: it holds the volume.
                    const uint32_t f = Finish(disk, placed, op, op.oldFlags,
                                              op.oldRegistryFlags != 0, true, saved);
                    if (d == 0) {
                        d = f;
                    }
                }
            } else if (op.kind == kEntryUpdate) {
                d = CompleteMove(disk, op, op.newRegistryFlags, saved);
            } else if (op.kind == kVolumeRecord) {
                // The volume's driver finishes what it had put in the
                // record; a stop cannot take a half-written change back.
                d = FinishVolumeRecord(disk, saver.get(), op);
            }
            if (saver->IsRunning()) {
                if (const uint32_t s = saver->Stop(); s != 0 && d == 0) {
                    d = s;
                }
            }
            if (stat != nullptr && g_pOperStat == stat) {
                stat->SetSubOperPercent(100);
                stat->SetOperPercent(100, nullptr);
                stat->SetMainPercent(100);
                if (d != 0) {
                    stat->SetOperError(d);
                }
            }
            if (d == kBioErrAborted) {
                CStub1Teletype(0, kMsgInterrupted);
            } else if (d != 0) {
                logprintf("DoRestartWork: the operation ended with 0x%X\n", d);
                CStub1Teletype(0, kMsgSomeError, getErrorDescription(int32_t(d)));
            } else {
                CStub1Teletype(0, kMsgAllFinished);
            }
            if (stat != nullptr && g_pOperStat == stat) {
                stat->Close();
                delete stat;
            }
            worked = true;
        }
        // Any other answer leaves the area for the next start to ask again.
        // The saver ends while writes are still on: with the area removed
        // it takes its file off the EFI partition, which a read-only volume
        // would refuse.
        saver.reset();
        CBaseObj::m_writeEnable = 0;
        --CBaseObj::m_lockEnable;
        m_bAddingVHD = adding;
    }
    if (only == nullptr && worked) {
        CStub1Teletype(0, kMsgRebuilding);
        stubInit(kStubInitReinit, nullptr);
    }
    return worked;
}
