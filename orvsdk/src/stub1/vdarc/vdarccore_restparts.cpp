// Partitions restored from archive drives: one partition copy each, onto
// the named target or back where the partition came from.
#include "stub1/vdarc/vdarccore_restparts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_disk_ex.h"
#include "stub1/copy/copy_flags.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/partdyn.h"
#include "stub1/vdarc/vdarccore_copy.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsupp_restore.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace VD_ArcCore {

namespace {

using H = VD_Arc::_VDPartHandle;
using W = CCopyFlagsWrapper;

// Archive partition record flags read here.
constexpr uint16_t kRecRaw = 1u << 2;  // backed up sector by sector: raw is allowed
constexpr uint16_t kRecDedup = 1u << 4;

constexpr int32_t kKeyDedup = 128;
constexpr uint32_t kMessageRawQuestion = 45;
constexpr int32_t kQuestionYesNo = 273;
constexpr uint32_t kRawQuestionButtons = 0xD8000000u;
// An installed Windows in the source handle's version word.
constexpr uint32_t kWinFound = 0x10000;
constexpr uint32_t kWinKinds = 0xF8;
constexpr uint64_t kInfoBitLocker = 1ull << 20;

bool Physical() {
    return CBaseObj::m_writeEnable != 0;
}

uint8_t LiveMode(const _VDPartSelect* e) {
    return uint8_t((e->flags & kSelLiveMask) >> kSelLiveShift);
}

uint32_t ArcPartNumber(const _VDPartSelect* e) {
    uint32_t n = 0;
    std::memcpy(&n, e->itemSelector + 4, 4);
    return n;
}
uint32_t ArcDiskNumber(const _VDPartSelect* e) {
    uint32_t n = 0;
    std::memcpy(&n, e->itemSelector, 4);
    return n;
}

// The catalogue's text with its numeric conversions filled in order; any
// other conversion is shown as it stands.
std::string FillNumbers(const char* text, std::initializer_list<unsigned> values) {
    std::string out;
    auto v = values.begin();
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (c[0] == '%' && (c[1] == 'u' || c[1] == 'd' || c[1] == 'x' || c[1] == 'X') &&
            v != values.end()) {
            char number[16];
            std::snprintf(number, sizeof number,
                          c[1] == 'x'   ? "%x"
                          : c[1] == 'X' ? "%X"
                                        : "%u",
                          *v++);
            out += number;
            ++c;
        } else {
            out += *c;
        }
    }
    return out;
}

void PutRef(_COPY_INFO* info, size_t at, CBaseObj* obj) {
    const uint64_t handle = obj->GetHandle();
    std::memcpy(info->raw + at, &handle, sizeof handle);
    ObjID_tag id{};
    if (obj->GetID(&id) == 0) {
        std::memcpy(info->raw + at + 8, &id, sizeof id);
    }
}

// The target of an entry: the named one, or where the partition came
// from (its start into *start).
uint32_t TargetOf(const _VDPartSelect* e, _VDTargetRDesc* named, CComputer* computer,
                  CComputer* privateModel, PtrsList<CDisk>* sourceDisks, CPartition** out,
                  uint64_t* start) {
    *out = nullptr;
    if (named != nullptr) {
        if (!CPartition::Valid(named->target)) {
            return ORV_ERROR(api::kEngPartNotValid);
        }
        *out = static_cast<CPartition*>(named->target);
        return 0;
    }
    if (e->archivePart == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CComputer* where = privateModel != nullptr ? privateModel : computer;
    return VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefPart(
        where, privateModel != nullptr ? nullptr : sourceDisks, e->archivePart, out, start, false);
}

// Write locks of the targets, held from the check until each one's copy
// takes its own: nothing else may open a target in between.
class TargetLocks {
public:
    ~TargetLocks() { ReleaseAll(); }
    uint32_t Take(const std::vector<CPartition*>& targets) {
        std::map<CDisk*, std::vector<CPartition*>> byDisk;
        for (CPartition* p : targets) {
            auto& list = byDisk[p->GetDisk()];
            if (std::find(list.begin(), list.end(), p) == list.end()) {
                list.push_back(p);
            }
        }
        for (auto& [disk, list] : byDisk) {
            if (disk == nullptr || disk->CheckLockParts(2, list) != 0 ||
                disk->LockParts(2, list) != 0) {
                ReleaseAll();
                return kBioErrRestartNeeded;
            }
            m_held.emplace_back(disk, list);
        }
        return 0;
    }
    // Gives back the lock of one target before its copy, which may delete
    // and make the partition again.
    void Release(CPartition* p) {
        for (auto& [disk, list] : m_held) {
            auto it = std::find(list.begin(), list.end(), p);
            if (it != list.end()) {
                disk->UnLockParts({p});
                list.erase(it);
                return;
            }
        }
    }
    void ReleaseAll() {
        for (auto& [disk, list] : m_held) {
            if (!list.empty()) {
                disk->UnLockParts(list);
            }
        }
        m_held.clear();
    }

private:
    std::vector<std::pair<CDisk*, std::vector<CPartition*>>> m_held;
};

// What the raw decision gave for one partition.
enum class Raw { FileSystem, Raw, Skip };

Raw DecideRaw(const _VDPartSelect* e, CPartition* source, CPartition* target, uint8_t* policy) {
    if (e->flags & kSelNeedsRaw) {
        return Raw::Raw;
    }
    if (!Physical() || !source->IsProcessOneToOne(true)) {
        return Raw::FileSystem;
    }
    if (e->archivePart == nullptr || !(e->archivePart->flags & kRecRaw)) {
        // The partition was not backed up raw: its archive cannot give it so.
        return Raw::Skip;
    }
    if (*policy == 2) {
        return Raw::Skip;
    }
    if (*policy == 1) {
        return Raw::Raw;
    }
    const std::string text =
        FillNumbers(getMessage(kMessageRawQuestion),
                    {target->GetPartNumber(), target->GetDiskNumber(), target->GetPartType(false)});
    _CRIT_MESSAGE question{text.c_str(), kRawQuestionButtons};
    const int32_t answer =
        CritAns != nullptr ? CritAns(kQuestionYesNo, reinterpret_cast<int32_t*>(&question)) : 0;
    switch (answer) {
        case 0:
            return Raw::Skip;
        case 1:
            return Raw::Raw;
        case 2:
            *policy = 1;
            return Raw::Raw;
        case 3:
            *policy = 2;
            return Raw::Skip;
        default:
            *policy = 0;
            return Raw::FileSystem;
    }
}

struct Request {
    std::vector<uint8_t> bytes;
    _COPY_INFO* Info() { return reinterpret_cast<_COPY_INFO*>(bytes.data()); }
};

bool SameDiskGuid(CPartition* a, CPartition* b) {
    CDisk* da = a->GetDisk();
    CDisk* db = b->GetDisk();
    if (da == nullptr || db == nullptr) {
        return false;
    }
    static const uint8_t kZero[16] = {};
    return std::memcmp(da->GetDiskGptGUID(), kZero, 16) != 0 &&
           std::memcmp(da->GetDiskGptGUID(), db->GetDiskGptGUID(), 16) == 0;
}

}  // namespace

uint32_t VD_ArcCore_RestoreParts(CComputer* computer, CLogFile* log,
                                 PtrsList<_VDPartSelect>* selection, uint8_t rawPolicy,
                                 uint8_t priority, bool metadataOnly, bool jobDatabaseArchive,
                                 CComputer* privateModel, PtrsList<CDisk>* sourceDisks,
                                 _VDTargetRDesc* target, const _STUB_FILE_INFO* archiveLocation,
                                 bool* bitLockerNote) {
    (void)priority;
    if (computer == nullptr) {
        return ORV_ERROR(api::kEngBadComputer);
    }
    CModelRoot* manager = computer->GetStubMan();
    if (manager == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    const bool physical = Physical();
    TargetLocks locks;
    if (physical && selection != nullptr) {
        std::vector<CPartition*> targets;
        for (_VDPartSelect* e : *selection) {
            CPartition* t = nullptr;
            uint64_t start = 0;
            if (TargetOf(e, target, computer, privateModel, sourceDisks, &t, &start) != 0 ||
                t == nullptr) {
                continue;
            }
            if ((e->flags & kSelFileLevel) && LiveMode(e) != kLiveNever &&
                t->IsLiveFsAvailable(nullptr)) {
                continue;
            }
            // A free block is no volume: nothing can have it open.
            if (!t->IsFreeSpace()) {
                targets.push_back(t);
            }
        }
        if (locks.Take(targets) != 0) {
            const uint32_t r = ORV_ERROR(kBioErrRestartNeeded);
            VD_LOG_FAILED(log, r, "Check lock target partitions");
            return r;
        }
    }
    if (selection == nullptr || selection->IsEmpty()) {
        return 0;
    }
    const uint32_t n = uint32_t(selection->GetCount());
    const float share = 100.0f / float(n);
    float done = 0.0f;
    const bool single = n == 1 && target != nullptr;
    uint8_t policy = rawPolicy;
    uint32_t i = 0;
    for (_VDPartSelect* e : *selection) {
        ++i;
        CPartition* source = e->partition;
        const uint32_t arcPart = ArcPartNumber(e);
        const uint32_t arcDisk = ArcDiskNumber(e);
        if (!CPartition::Valid(source)) {
            const uint32_t r = ORV_ERROR(api::kEngPartNotValid);
            VD_LOG_FAILED(log, r, "Archive partition %u of disk %u is not valid", arcPart, arcDisk);
            return r;
        }
        CPartition* to = nullptr;
        uint64_t defaultStart = 0;
        if (uint32_t r =
                TargetOf(e, target, computer, privateModel, sourceDisks, &to, &defaultStart);
            r != 0 || to == nullptr) {
            if (r == 0) {
                r = ORV_ERROR(api::kEngPartNotValid);
            }
            if (target == nullptr) {
                VD_LOG_ERROR(log,
                             "Default location for partition %u of disk %u not found ... Failed",
                             arcPart, arcDisk);
            } else {
                VD_LOG_FAILED(log, r, "Target partition of partition %u of disk %u", arcPart,
                              arcDisk);
            }
            return r;
        }
        stub1PutStatPercentLimits(done, done);
        const Raw raw = DecideRaw(e, source, to, &policy);
        const char* kind = source != nullptr ? VD_ArcCore_VolumeKind(source) : "mbr";
        if (raw == Raw::Skip) {
            VD_ArcSuppOp::VD_ArcSuppOp_LogSkipped(log, "Raw process is required",
                                                  "Copy %s volume %u of disk %u (%u of %u)", kind,
                                                  arcPart, arcDisk, i, n);
            done += share;
            continue;
        }

        const VD_Arc::_VDArcPart* rec = e->archivePart;
        const bool fileLevel = (e->flags & kSelFileLevel) != 0;
        std::string masks;
        if (fileLevel) {
            masks = CopyEx_MaskList(manager, e->fileMasks);
            if (masks.empty() && target == nullptr && rec != nullptr) {
                uint32_t length = 0;
                const char* stored = VD_Arc::VD_Arc_GetVDArcPartMasks(rec, 3, &length);
                if (stored != nullptr && length > 1) {
                    masks.assign(stored, length);
                }
            }
        }
        Request req;
        req.bytes.assign(_COPY_INFO::kOffExcludeMasks + masks.size() + 1, 0);
        _COPY_INFO* info = req.Info();
        PutRef(info, _COPY_INFO::kOffSource, source);
        PutRef(info, _COPY_INFO::kOffTarget, to);
        std::memcpy(info->raw + _COPY_INFO::kOffExcludeMasks, masks.data(), masks.size());
        info->set_u32(_COPY_INFO::kOffCopyMasksLength, uint32_t(masks.size()));
        info->set_u8(_COPY_INFO::kOffCustomFs, 0xFF);

        uint64_t options = W::kCopyOverDynamicPart | W::kCopyOverBasicPart;
        if (raw == Raw::Raw) {
            options |= W::kPartRawCopy;
        }
        if (e->flags & kSelSkipData) {
            options |= W::kSkipRegistryFixups;
        }
        if (e->flags & kSelEsxiFix) {
            options |= W::kEsxiFixup;
        }
        bool defaultPlace = false;
        if (single) {
            info->set_u64(_COPY_INFO::kOffNewStart, target->newStart);
            if (target->flags & kTargetResize) {
                options |= W::kAutoresize;
                info->set_u64(_COPY_INFO::kOffNewSize, target->newSize);
            }
            if (target->flags & kTargetKeepIdentity) {
                options |= W::kHddMetaIDCopy;
            }
        } else if (target == nullptr) {
            info->set_u64(_COPY_INFO::kOffNewStart, defaultStart);
            defaultPlace = true;
        }
        if (!(options & W::kHddMetaIDCopy) && source->IsGPT() && to->IsGPT() &&
            SameDiskGuid(source, to) && to->IsGptGUIDUnique(source->GetVolumeGptGUID(), 1)) {
            options |= W::kHddMetaIDCopy;
        }
        uint32_t r = 0;
        if (fileLevel) {
            options |= W::kFileLevel;
            if (jobDatabaseArchive) {
                options |= W::kNoBootFixups | (uint64_t(kLiveAlways) << W::kDstLiveFsShift);
                options &= ~(W::kLeaveExisting | W::kWarnUnrestoredSecurity | W::kReplaceOnReboot);
            } else {
                if (e->flags & kSelLeaveExisting) {
                    options |= W::kLeaveExisting;
                }
                if (single && (e->flags & kSelSecurityMessages)) {
                    options |= W::kWarnUnrestoredSecurity;
                }
                options |= uint64_t(LiveMode(e)) << W::kDstLiveFsShift;
                if (e->flags & kSelReplaceOnReboot) {
                    options |= W::kReplaceOnReboot;
                }
            }
            if (rec != nullptr && rec->source.u8(H::kOffFsType) != rec->stored.u8(H::kOffFsType)) {
                options |= W::kCustomFsType;
                info->set_u8(_COPY_INFO::kOffCustomFs, rec->source.u8(H::kOffFsType));
            }
            if (target != nullptr) {
                std::memcpy(info->raw + _COPY_INFO::kOffCredentials, &target->credentials,
                            sizeof target->credentials);
                const size_t length = strnlen(target->path, sizeof target->path - 1);
                std::memcpy(info->raw + _COPY_INFO::kOffDstSubDir, target->path, length);
            }
        } else {
            if (bitLockerNote != nullptr && !*bitLockerNote && rec != nullptr) {
                auto part = std::make_unique<_PARTITION_INFO>();
                VD_Arc::VD_Arc_FillPartInfoFromVDArcPart(part.get(), rec, nullptr);
                if ((part->u64(_PARTITION_INFO::kOffPartFlags) & kInfoBitLocker) &&
                    !to->IsEncryptedByBitlocker()) {
                    *bitLockerNote = true;
                }
            }
            if (rec != nullptr && (rec->flags & kRecDedup)) {
                if (GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyDedup) != 0) {
                    options |= W::kDedupCopy | W::kDedupRestore;
                    if (archiveLocation != nullptr) {
                        options |= W::kUseSrcIndexFile;
                        std::memcpy(info->raw + _COPY_INFO::kOffTargetIndex, archiveLocation,
                                    _COPY_INFO::kFileInfoSize);
                    }
                } else {
                    r = ORV_ERROR(api::kEngDedupUnavailable);
                }
            } else if (metadataOnly) {
                options |= W::kCopyMetadataOnly | W::kNoBootFixups;
            }
        }
        SetCopyOptions(info, options);

        // A restored Windows must not take the job database of the target
        // with it: it is saved first and put back after the copy.
        void* saved = nullptr;
        bool jdbSaved = false;
        char jdbPath[1024] = {};
        if (physical && r == 0 && !fileLevel && rec != nullptr) {
            const uint32_t win = rec->source.u32(H::kOffWinVersion);
            if ((win & kWinFound) && (win & kWinKinds)) {
                jdbSaved = Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(
                               manager, true, &saved, jdbPath, to, source, nullptr) == 0;
            }
        }
        if (r == 0) {
            if (physical) {
                locks.Release(to);
            }
            CPartition* made = to;
            r = computer->CopyPartition(info, req.bytes.size(), &made, 1, 0, 0,
                                        defaultPlace ? 1 : 0, done, done + share);
            if (r == 0 && made != nullptr) {
                to = made;
            }
        }
        if (jdbSaved) {
            Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(manager, false, &saved, jdbPath, to,
                                                             source, nullptr);
        }
        if (r != 0) {
            VD_LOG_FAILED(log, r, "Copy %s volume %u of disk %u (%u of %u)", kind, arcPart, arcDisk,
                          i, n);
            return r;
        }
        VD_ArcSuppOp::VD_ArcSuppOp_LogOk(log, "Copy %s volume %u of disk %u (%u of %u)%s", kind,
                                         arcPart, arcDisk, i, n, raw == Raw::Raw ? " (raw)" : "");
        if (!physical && to->IsDynamic()) {
            // The model's copy must not keep the archive drive's file system.
            static_cast<CDynamicVolume*>(to)->SetPhysicalFileSystem(nullptr);
        }
        done += share;
    }
    return 0;
}

}  // namespace VD_ArcCore
