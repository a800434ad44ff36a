#include "entry/job/job_supp_history.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/log_host.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_info.h"

namespace {

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO;

// "Restart is needed" is recorded as "volume was locked by another
// application".
constexpr uint32_t kFromJobStored = api::kEngVolumeLockedByOther;
constexpr size_t kArcInfoSize = 9193;
constexpr size_t kArcInfoOffIndex = 9165;

uint32_t Recorded(uint32_t r) {
    return r == kBioErrRestartNeeded ? kFromJobStored : r;
}

std::string Text(const void* guid) {
    char text[Stub_JobSupp::kJobGuidTextSize] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

void ToGuid(const char* text, void* out) {
    _GUID g{};
    if (text != nullptr && *text != 0) {
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(text, &g);
    }
    std::memcpy(out, &g, sizeof g);
}

bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

void* MallocCopy(const void* p, size_t n) {
    if (p == nullptr || n == 0) {
        return nullptr;
    }
    void* copy = std::malloc(n);
    if (copy != nullptr) {
        std::memcpy(copy, p, n);
    }
    return copy;
}

struct Buffer {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    ~Buffer() { Reset(); }
    void Reset() {
        if (data != nullptr) {
            explicit_bzero(data, size_t(size));
        }
        delete[] data;
        data = nullptr;
        size = 0;
    }
    void Assign(const void* p, size_t n) {
        Reset();
        if (p != nullptr && n != 0) {
            data = new uint8_t[n];
            std::memcpy(data, p, n);
            size = n;
        }
    }
    void** out() { return reinterpret_cast<void**>(&data); }
};

// The history GUID of the entry of an archive (filter: not History); 0
// or the read's failure.
uint32_t EntryOfArchive(uint64_t archiveId, char* historyGuid, char* baseGuid) {
    uint64_t id = archiveId;
    return JDB_GetJobHistoryEx(historyGuid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, baseGuid, kJobHistoryFilterNotHistory,
                               &id);
}

}  // namespace

namespace JobSuppDirect {

uint32_t JobHistory_Create(CModelRoot* manager, uint64_t archiveGuid, uint32_t act, uint32_t result,
                           uint32_t secondResult, _JOB_HISTORY_CONTROL_INFO** control,
                           char* historyGuidOut, _JOB_DATA_CONTROL_INFO* jobControl,
                           const char* jobGuid, const char* shareGuid,
                           _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector, const void* operation,
                           uint64_t operationSize, uint64_t startTime) {
    _JOB_HISTORY_CONTROL_INFO ctrl{};
    if (control != nullptr && *control != nullptr) {
        ctrl = **control;
    }
    const bool backupSets =
        jobControl != nullptr && (jobControl->flags & Stub_JobSupp_Jdb::kJobCtrlFlagBackupSet) != 0;
    uint8_t arcType = jobControl != nullptr ? (backupSets ? 1 : 2) : 0;
    char history[Stub_JobSupp::kJobGuidTextSize] = {};
    char share[Stub_JobSupp::kJobGuidTextSize] = {};
    char src[Stub_JobSupp::kJobGuidTextSize] = {};
    char base[Stub_JobSupp::kJobGuidTextSize] = {};
    if (shareGuid != nullptr) {
        std::strncpy(share, shareGuid, sizeof share - 1);
    }
    Buffer add[3];
    bool giveAdd[3] = {false, false, false};
    bool create = false;
    bool prepared = false;
    uint64_t arcId = archiveGuid;
    uint32_t arcIndex = kJdbNoValue;
    uint32_t r = 0;
    const uint64_t now = CStubMan::GetCurTime();

    bool newRun = false;
    if (archiveGuid != 0) {
        // The entry of that archive, updated.
        const bool increment = act == 834 || act == 837;
        uint64_t id = archiveGuid;
        uint8_t type = 0;
        r = JDB_GetJobHistoryEx(history, nullptr, share[0] == 0 ? share : nullptr, nullptr,
                                add[0].out(), &add[0].size, add[1].out(), &add[1].size,
                                add[2].out(), &add[2].size, nullptr, nullptr, nullptr, nullptr,
                                &type, nullptr, nullptr, increment ? base : nullptr,
                                kJobHistoryFilterNotHistory, &id);
        if (r == kJdbErrNotFound && jobControl != nullptr && operation != nullptr) {
            r = 0;
            newRun = true;
            history[0] = 0;
        } else if (r == kJdbErrNotFound) {
            return ORV_ERROR(kJdbErrNotFound);
        } else if (r != 0) {
            return r;
        } else {
            if (type != 0) {
                arcType = type;
            }
            const auto* arc = reinterpret_cast<const VD_Arc::VDArc*>(add[0].data);
            const bool haveArc = arc != nullptr && add[0].size >= sizeof(VD_Arc::VDArc);
            if (increment && haveArc) {
                _GUID self{};
                Stub_JobSupp::Stub_JobSupp_Str2JobGuid(history, &self);
                VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(
                    reinterpret_cast<const uint8_t*>(&self));
                std::vector<uint8_t> info(kArcInfoSize, 0);
                if (item == nullptr ||
                    VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(
                        manager, item,
                        reinterpret_cast<_GET_VIRTUAL_DRIVES_ARCHIVE_INFO*>(info.data()), nullptr,
                        nullptr, nullptr, nullptr) != 0) {
                    return ORV_ERROR(kJdbErrNoParentArchive);
                }
                uint8_t ref[Stub_JobSupp_Jdb::kArcRefSize] = {};
                ref[Stub_JobSupp_Jdb::kArcRefOffFlags] = 2;
                std::memcpy(ref + Stub_JobSupp_Jdb::kArcRefOffIndex, info.data() + kArcInfoOffIndex,
                            4);
                std::memcpy(ref + Stub_JobSupp_Jdb::kArcRefOffParentIndex,
                            add[0].data + Stub_JobSupp_Jdb::kArcInfoOffParentIndex, 4);
                std::memcpy(ref + Stub_JobSupp_Jdb::kArcRefOffIdBlock,
                            add[0].data + Stub_JobSupp_Jdb::kArcRecOffArchiveId,
                            Stub_JobSupp_Jdb::kArcIdBlockSize);
                add[1].Assign(ref, sizeof ref);
                ctrl.flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive;
            } else if (haveArc) {
                ctrl.flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive;
            }
            // Records go back with their own sizes.
            for (int i : {0, 2}) {
                if (add[i].size >= 36) {
                    uint32_t own = 0;
                    std::memcpy(&own, add[i].data + 32, sizeof own);
                    if (own <= add[i].size) {
                        add[i].size = own;
                    }
                }
            }
            if (add[1].size > Stub_JobSupp_Jdb::kArcRefSize) {
                add[1].size = Stub_JobSupp_Jdb::kArcRefSize;
            }
            for (int i = 0; i < 3; ++i) {
                giveAdd[i] = add[i].data != nullptr;
            }
        }
    }
    if (archiveGuid == 0 || newRun) {
        if (jobControl == nullptr) {
            create = true;
        } else if (operation != nullptr) {
            prepared = Stub_JobSupp::Stub_JobSupp_IsJobPrepared(jobGuid, jobControl);
            if (prepared) {
                std::strncpy(history, Text(jobControl->currentHistoryGuid).c_str(),
                             sizeof history - 1);
            } else {
                create = true;
            }
        } else {
            std::strncpy(history, Text(jobControl->currentHistoryGuid).c_str(), sizeof history - 1);
            if (history[0] == 0) {
                return ORV_ERROR(kJdbErrNotFound);
            }
        }
        if (create) {
            _GUID g{};
            r = Stub_JobSupp::Stub_JobSupp_GetUniqueGuid(&g, nullptr);
            if (r != 0) {
                return r;
            }
            std::strncpy(history, Text(&g).c_str(), sizeof history - 1);
            if (jobControl != nullptr) {
                std::memcpy(jobControl->currentHistoryGuid, &g, sizeof g);
                if (!backupSets && archiveGuid == 0) {
                    VD_Arc::VD_Arc_GetNewGUID(&arcId);
                }
            }
        }
    }
    ctrl.version = Stub_JobSupp_Jdb::kJobHistoryCtrlVersion;
    ctrl.engineVersion = GetStubVersionValue();
    // The operation kept with the entry is the job's stored one, under the
    // job's key; without a job it is stored now, under the local key.
    job_keys::MarkLocalKeyed(
        job_keys::JobCtrl::kHistory, &ctrl, sizeof ctrl,
        jobControl == nullptr ||
            job_keys::IsLocalKeyed(job_keys::JobCtrl::kData, jobControl, sizeof *jobControl));
    if (ctrl.endTime == 0 || ctrl.endTime == kJdbNoTime) {
        if (!create) {
            ctrl.endTime = now;
        } else {
            ctrl.endTime = jobControl == nullptr ? startTime : kJdbNoTime;
        }
    }
    ctrl.retentionResult = Recorded(secondResult);
    if (ctrl.checkTime == 0) {
        ctrl.checkResult = 0;
        ctrl.checkTime = kJdbNoTime;
    }
    // A new entry without a start gets now; an update leaves its start, and
    // a prepared run keeps the one its preparation wrote.
    uint64_t start = startTime;
    if (start == kJdbNoTime && create && (jobControl == nullptr || backupSets)) {
        start = now;
    }
    if (prepared || !create) {
        start = startTime == kJdbNoTime || prepared ? kJdbNoTime : startTime;
    }
    uint8_t state = jobControl != nullptr && result != kBioErrAborted ? kJobHistoryStateFailed
                                                                      : kJobHistoryStateHistory;
    if (jobControl != nullptr && !backupSets && (act == 833 || act == 836 || act == 840)) {
        arcIndex = 0;
    }
    uint32_t code = act;

    VD_Arc::VDArcListItem* listed = nullptr;
    bool loadedNow = false;
    if (selector != nullptr && archiveGuid == 0 && r == 0) {
        uint32_t err = 0;
        listed = VD_Arc::VD_Arc_VDArcList_GetItem(manager, nullptr, selector, &err, &loadedNow,
                                                  true, false, true, false, false);
        if (listed == nullptr || listed->descriptor == nullptr) {
            return ORV_ERROR(err != 0 ? err : api::kEngJdbNoArchive);
        }
        const VD_Arc::VDArc* d = listed->descriptor;
        ctrl.flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive;
        const bool bare = act == 0 && jobControl == nullptr;
        if (bare) {
            ctrl.flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlExistingArchive;
            if (!IsZero(selector->jobGuid2, 16)) {
                std::strncpy(share, Text(selector->jobGuid2).c_str(), sizeof share - 1);
            }
            code = (d->flags & 0x800) != 0 ? 836 : (d->flags & 0x4000) != 0 ? 840 : 833;
        }
        if (jobGuid != nullptr && *jobGuid != 0) {
            arcType = 1;
        } else if (arcType == 0) {
            arcType = 2;
        }
        ctrl.arcSize = listed->size;
        ctrl.arcItemsSize = VD_Arc::VD_Arc_GetArcItemsSize(d);
        arcId = d->self.guid;
        arcIndex = d->chainNumber;
        if ((d->flags & VD_Arc::kVDArcIncrement) != 0) {
            char ignore[Stub_JobSupp::kJobGuidTextSize] = {};
            uint32_t e = EntryOfArchive(d->base.guid, base, ignore);
            if (e != 0 && bare) {
                r = ORV_ERROR(api::kEngJdbNoBaseArchive);
            }
            if (r == 0 && d->parent.guid != d->base.guid) {
                e = EntryOfArchive(d->parent.guid, src, ignore);
                if (e != 0 && bare) {
                    r = ORV_ERROR(kJdbErrNoParentArchive);
                }
            }
        }
        if (r == 0) {
            add[0].Assign(d, d->length);
            VD_Arc::VDArcRef ref{};
            if (VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, d->chainNumber,
                                                  &listed->selector.location, false,
                                                  nullptr) == 0) {
                add[1].Assign(&ref, sizeof ref);
            }
            giveAdd[0] = true;
            giveAdd[1] = add[1].data != nullptr;
            state = kJobHistoryStateValid;
            if (bare) {
                char existing[Stub_JobSupp::kJobGuidTextSize] = {};
                char existingBase[Stub_JobSupp::kJobGuidTextSize] = {};
                if (EntryOfArchive(arcId, existing, existingBase) == 0 && existing[0] != 0) {
                    std::memcpy(history, existing, sizeof history);
                    if (existingBase[0] != 0) {
                        std::memcpy(base, existingBase, sizeof base);
                    }
                    create = false;
                    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Validate(
                        static_cast<CStubMan*>(manager), nullptr, &listed->selector.location,
                        add[0].data, uint32_t(add[0].size), add[1].data, uint32_t(add[1].size),
                        nullptr, 0);
                }
            }
            if (base[0] == 0 && (d->flags & VD_Arc::kVDArcIncrement) == 0) {
                std::memcpy(base, history, sizeof base);
            }
        }
        if (loadedNow) {
            VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(d->self.guid);
        }
        if (r != 0) {
            return r;
        }
    }

    const uint64_t operLength = operationSize;
    uint64_t lengths[3] = {add[0].size, add[1].size, add[2].size};
    r = JDB_CreateUpdateJobHistory(
        create, history, &state, &ctrl, sizeof ctrl, jobGuid, share[0] != 0 ? share : nullptr,
        start, Recorded(result), code != 0 ? &code : nullptr, operation,
        operation != nullptr ? &operLength : nullptr, arcType != 0 ? &arcType : nullptr,
        src[0] != 0 ? src : nullptr, base[0] != 0 ? base : nullptr, arcId, arcIndex,
        giveAdd[0] ? add[0].data : nullptr, giveAdd[0] ? &lengths[0] : nullptr,
        giveAdd[1] ? add[1].data : nullptr, giveAdd[1] ? &lengths[1] : nullptr,
        giveAdd[2] ? add[2].data : nullptr, giveAdd[2] ? &lengths[2] : nullptr,
        kJobHistoryFilterNone);
    if (r != 0) {
        return r;
    }
    if (control != nullptr) {
        if (*control == nullptr) {
            *control = new _JOB_HISTORY_CONTROL_INFO[1];
        }
        **control = ctrl;
    }
    if (historyGuidOut != nullptr) {
        std::memcpy(historyGuidOut, history, Stub_JobSupp::kJobGuidTextSize);
    }
    if (selector != nullptr) {
        ToGuid(history, selector->jobGuid1);
    }
    return 0;
}

uint32_t JobHistory_ReadVDArc(const void* historyGuid, uint64_t archiveGuid, void** arc, void** ref,
                              void** hv, void* jobGuid, uint64_t* startTime, void* baseHistoryGuid,
                              uint64_t* size) {
    for (void** out : {arc, ref, hv}) {
        if (out != nullptr) {
            *out = nullptr;
        }
    }
    char history[Stub_JobSupp::kJobGuidTextSize] = {};
    uint64_t id = 0;
    if (historyGuid != nullptr && !IsZero(historyGuid, 16)) {
        std::strncpy(history, Text(historyGuid).c_str(), sizeof history - 1);
    } else if (archiveGuid != 0) {
        id = archiveGuid;
    } else {
        return ORV_ERROR(api::kEngBadParam);
    }
    char job[Stub_JobSupp::kJobGuidTextSize] = {};
    char base[Stub_JobSupp::kJobGuidTextSize] = {};
    uint64_t start = kJdbNoTime;
    Buffer add[3];
    _JOB_HISTORY_CONTROL_INFO* ctrl = nullptr;
    const uint32_t r = JDB_GetJobHistoryEx(
        history, jobGuid != nullptr ? job : nullptr, nullptr,
        startTime != nullptr ? &start : nullptr, arc != nullptr ? add[0].out() : nullptr,
        &add[0].size, ref != nullptr ? add[1].out() : nullptr, &add[1].size,
        hv != nullptr ? add[2].out() : nullptr, &add[2].size, &ctrl, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, baseHistoryGuid != nullptr ? base : nullptr,
        kJobHistoryFilterNone, &id);
    if (r == 0) {
        void** outs[3] = {arc, ref, hv};
        for (int i = 0; i < 3; ++i) {
            if (outs[i] != nullptr) {
                *outs[i] = MallocCopy(add[i].data, size_t(add[i].size));
            }
        }
        if (jobGuid != nullptr) {
            ToGuid(job, jobGuid);
        }
        if (baseHistoryGuid != nullptr) {
            ToGuid(base, baseHistoryGuid);
        }
        if (startTime != nullptr) {
            *startTime = start;
        }
        if (size != nullptr) {
            *size =
                ctrl != nullptr && (ctrl->flags & Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive) != 0
                    ? ctrl->arcSize
                    : 0;
        }
    } else if (size != nullptr) {
        *size = 0;
    }
    delete[] ctrl;
    return r;
}

}  // namespace JobSuppDirect

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateToSingle(CStubMan* manager, const char* jobGuid,
                                                    uint32_t historyFilter, uint8_t archiveType,
                                                    uint8_t state, CLogFile* log) {
    if (jobGuid == nullptr || *jobGuid == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    constexpr uint32_t kPage = 10;
    uint32_t total = 0;
    uint32_t r = 0;
    for (uint32_t offset = 0;; offset += kPage) {
        _STUB_JOB_QUERY_HISTORY_INFO query{};
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(jobGuid, &query.jobGuid);
        query.historyFilter = historyFilter;
        query.maxItems = kPage;
        query.skipItems = offset;
        r = JDB_GetJobHistoryList(manager, &query, false, nullptr, nullptr);
        if (r != 0) {
            break;
        }
        const uint32_t count = query.count;
        for (uint32_t i = 0; i < count && query.items != nullptr; ++i) {
            const _STUB_JOB_HISTORY_ITEM& it = query.items[i];
            if ((it.flags & kJobHistoryItemHasArchive) == 0) {
                continue;
            }
            const std::string guid = Text(&it.historyGuid);
            const uint32_t u = JDB_CreateUpdateJobHistory(
                false, guid.c_str(), state != 0 ? &state : nullptr, nullptr, 0, nullptr, nullptr,
                kJdbNoTime, kJdbNoValue, nullptr, nullptr, nullptr,
                archiveType != 0 ? &archiveType : nullptr, nullptr, nullptr, 0, kJdbNoValue,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kJobHistoryFilterNone);
            if (log != nullptr) {
                if (u == 0) {
                    LogPrintPid(log, "Updating job history '%s' ... Ok\n", guid.c_str());
                } else {
                    LogPrintPid(log,
                                "!!!Error: Updating job history '%s' ... Failed (Result = 0x%x, "
                                "\"%s\")\n",
                                guid.c_str(), u, JobSrcLine(__FILE__, __LINE__).c_str());
                }
            }
            if (u == 0) {
                ++total;
            }
        }
        Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(&query, nullptr);
        if (count < kPage) {
            break;
        }
    }
    if (log != nullptr) {
        LogPrintPid(log, "Total items updated: %u\n", total);
    }
    return r;
}

}  // namespace Stub_JobSupp_Jdb
