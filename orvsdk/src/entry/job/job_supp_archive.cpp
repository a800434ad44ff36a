// The job calls the virtual-drive archives make, over the job databases,
// and their installation under the archives.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_fixjdb.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_history.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "winfix/vsr_files.h"

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO;

namespace {

// The text is in lower case and is empty for a null or zero GUID. Callers test for that empty text
// and compare it byte for byte, so the case matters.
std::string Text(const void* guid) {
    char text[Stub_JobSupp::kJobGuidTextSize] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

// Used on 16-byte GUIDs to tell an unset one from a real one. A length of 0 also counts as zero,
// since the loop then finds nothing to object to.
bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// Uses explicit_bzero because a plain memset just before a free may be dropped by the optimiser.
// Null and zero length are accepted, so cleanup code can pass buffers that were not filled.
void Wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) {
        explicit_bzero(p, n);
    }
}

// Every stored job, listed with its state; the caller releases the query.
uint32_t ListJobs(CModelRoot* manager, _STUB_JOB_QUERY_INFO* query) {
    // Callers declare the query without initialising it and release it even when the listing
    // fails, so it has to be cleared before anything else can go wrong.
    std::memset(query, 0, sizeof *query);
    return JDB_GetJobList(static_cast<CStubMan*>(manager), query, false);
}

}  // namespace

namespace JobSuppDirect {

// Gives the first job found preparing or running, other than `ignoreGuid`. A listing that fails
// gives false, the same answer as no running job. `guidOut` is emptied first, so it holds a GUID
// exactly when the result is true.
bool IsAnyJobRunning(CModelRoot* manager, char* guidOut, const char* ignoreGuid) {
    if (guidOut != nullptr) {
        *guidOut = 0;
    }
    _STUB_JOB_QUERY_INFO query;
    bool found = false;
    if (ListJobs(manager, &query) == 0) {
        for (uint32_t i = 0; i < query.count && query.items != nullptr && !found; ++i) {
            const _STUB_JOB_INFO& job = query.items[i];
            // A job still preparing counts as running, so callers are held off before its real
            // work starts.
            if (job.state != kJobStatePreparing && job.state != kJobStateRunning) {
                continue;
            }
            const std::string text = Text(&job.jobGuid);
            // An exact text compare against the lower-case form: an `ignoreGuid` in upper case
            // would not match its own job. Null or empty ignores nothing.
            if (ignoreGuid != nullptr && *ignoreGuid != 0 && text == ignoreGuid) {
                continue;
            }
            found = true;
            if (guidOut != nullptr) {
                // Copies 37 bytes for a GUID, 36 characters and the terminator, with no size
                // check; the caller's buffer must have that room.
                std::memcpy(guidOut, text.c_str(), text.size() + 1);
            }
        }
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&query, nullptr);
    return found;
}

// Works in two passes: it first notes the GUID texts and releases the query, then loads the jobs
// one by one by GUID. It is a best effort: only a null `out` is an error, while a failed listing
// or a job that cannot be loaded just adds nothing and the result stays 0.
uint32_t GetAllJobDirs(CModelRoot* manager, PtrsList<_STUB_FILE_INFO>* out, CLogFile* log) {
    if (out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _STUB_JOB_QUERY_INFO query;
    std::vector<std::string> jobs;
    if (ListJobs(manager, &query) == 0) {
        for (uint32_t i = 0; i < query.count && query.items != nullptr; ++i) {
            jobs.push_back(Text(&query.items[i].jobGuid));
        }
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&query, nullptr);
    for (const std::string& job : jobs) {
        PtrsList<_STUB_FILE_INFO> dirs;
        if (Stub_JobSupp::Stub_JobSupp_GetJob(manager, job.c_str(), log, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, &dirs,
                                              static_cast<PtrsList<std::string>*>(nullptr), nullptr,
                                              nullptr, nullptr) != 0) {
            continue;
        }
        // Each entry is taken off `dirs` before it goes to `out`, so one list at a time holds the
        // pointer and `out` ends up with it when `dirs` goes out of scope.
        while (!dirs.IsEmpty()) {
            _STUB_FILE_INFO* f = dirs.Get(0);
            dirs.Detach(f);
            // Callers get the locations only; the network credentials that came with the job are
            // erased before the entry is passed on.
            Wipe(&f->netCredentials, sizeof f->netCredentials);
            out->AddTail(f);
        }
    }
    return 0;
}

// Goes in two steps: the history entry gives the job and share GUIDs, the act code and the stored
// operation bytes, and GetJobOperInfo turns these into a usable record and a target location.
// `location`, `archiveId`, `act`, `operation` and `operationSize` are written only on success;
// `text` goes straight to GetJobOperInfo. On success `*operation` belongs to the caller, who wipes
// it and releases it with std::free.
uint32_t JobHistory_ReadVDArcInfo(CModelRoot* manager, const void* historyGuid,
                                  _STUB_FILE_INFO* location, uint64_t* archiveId, uint32_t* act,
                                  void** operation, uint32_t* operationSize, bool flag,
                                  char* text) {
    // At least one output must be asked for; `flag` does not count as one.
    if (location == nullptr && archiveId == nullptr && act == nullptr && operation == nullptr &&
        operationSize == nullptr && text == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (historyGuid == nullptr || IsZero(historyGuid, 16)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const std::string history = Text(historyGuid);
    char job[Stub_JobSupp::kJobGuidTextSize] = {};
    char share[Stub_JobSupp::kJobGuidTextSize] = {};
    uint32_t code = 0;
    void* stored = nullptr;
    uint64_t storedLength = 0;
    uint64_t id = 0;
    uint32_t r = JDB_GetJobHistory(history.c_str(), job, share, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &code, &stored, &storedLength, nullptr, nullptr,
                                   nullptr, nullptr, kJobHistoryFilterNotHistory, &id);
    void* record = nullptr;
    uint32_t recordLength = 0;
    _STUB_FILE_INFO* target = nullptr;
    if (r == 0) {
        r = Stub_JobSupp::Stub_JobSupp_GetJobOperInfo(manager, job, share, code, stored, &record,
                                                      &recordLength, nullptr, flag, false, text,
                                                      false, &target, nullptr);
    }
    if (r == 0) {
        // The call can succeed without a target, and `location` is then left as it was. Callers
        // therefore clear it beforehand and test the path, as JobHistory_DeleteVDArc does.
        if (location != nullptr && target != nullptr) {
            *location = *target;
        }
        if (archiveId != nullptr) {
            *archiveId = id;
        }
        if (operation != nullptr) {
            *operation = record;
            // Ownership has passed to the caller. Without this the cleanup below would wipe and
            // free the record just handed out.
            record = nullptr;
        }
        if (operationSize != nullptr) {
            *operationSize = recordLength;
        }
        if (act != nullptr) {
            *act = code;
        }
    }
    // Reached with a record when the caller did not ask for it or when a later step failed after
    // it was made.
    if (record != nullptr) {
        Wipe(record, recordLength);
        std::free(record);
    }
    if (target != nullptr) {
        Wipe(target, sizeof *target);
        delete target;
    }
    // The stored bytes come from new[] and the converted record above from malloc, so each needs
    // its own release; do not merge the two cleanups.
    Wipe(stored, size_t(storedLength));
    delete[] static_cast<uint8_t*>(stored);
    return r;
}

// Lists the entries whose base is the given GUID. The results arrive in `refs` and `items`, either
// of which may be null, and the query itself is released whatever the outcome. The caller releases
// `items` with Stub_JobSupp_ReleaseJobHistoryItems.
uint32_t JobHistory_ReadVDArcRefs(CModelRoot* manager, const void* baseHistoryGuid,
                                  PtrsList<std::vector<uint8_t>>* refs,
                                  PtrsList<_STUB_JOB_HISTORY_ITEM>* items, bool withPasswords) {
    if (baseHistoryGuid == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _STUB_JOB_QUERY_HISTORY_INFO query{};
    std::memcpy(&query.baseHistoryGuid, baseHistoryGuid, sizeof query.baseHistoryGuid);
    query.historyFilter = kJobHistoryFilterNotHistory;
    const uint32_t r =
        JDB_GetJobHistoryList(static_cast<CStubMan*>(manager), &query, withPasswords, refs, items);
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(&query, nullptr);
    return r;
}

// Finds the entry by `historyGuid` or, when that is null or zero, by `archiveId`; one of the two
// is required. The three marks exclude one another in the order integrity result, history, flags.
// For example, a call with both `integrityResult` and `markHistory` records the check result and
// its time but leaves the state alone.
uint32_t JobHistory_UpdateVDArc(uint64_t archiveId, const void* arc, uint32_t arcLength,
                                const void* ref, uint32_t refLength, const void* hv,
                                uint32_t hvLength, const void* historyGuid,
                                unsigned* integrityResult, bool markHistory, bool markFlags,
                                bool flagValue) {
    char history[Stub_JobSupp::kJobGuidTextSize] = {};
    if (historyGuid != nullptr && !IsZero(historyGuid, 16)) {
        // The buffer starts zeroed and the copy stops one byte short of its end, so the text stays
        // terminated; a GUID's 36 characters fit well within the 64.
        std::strncpy(history, Text(historyGuid).c_str(), sizeof history - 1);
    }
    if (history[0] == 0 && archiveId == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _JOB_HISTORY_CONTROL_INFO* ctrl = nullptr;
    uint8_t state = 0;
    bool setState = false;
    // The control record is changed by reading it, editing it and writing it back whole, so its
    // other fields survive. Without a mark it is not read, and the update below gets a null record
    // of size 0.
    if (integrityResult != nullptr || markHistory || markFlags) {
        // A copy, because the lookup takes the id by address. With an empty `history` the entry is
        // looked up by this id, and the lookup may write the GUID it found into `history`, as
        // JobHistory_UpdateVDArcRef relies on. The update below then uses that GUID.
        uint64_t id = archiveId;
        const uint32_t r = JDB_GetJobHistoryEx(history, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, &ctrl, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               kJobHistoryFilterNotHistory, &id);
        if (r != 0) {
            delete[] ctrl;
            return r;
        }
        // An entry without a control record cannot take a mark, so this is reported before
        // anything is written.
        if (ctrl == nullptr) {
            return ORV_ERROR(kJdbErrDataVersion);
        }
        if (integrityResult != nullptr) {
            ctrl->checkResult = *integrityResult;
            ctrl->checkTime = CStubMan::GetCurTime();
        } else if (markHistory) {
            state = kJobHistoryStateHistory;
            setState = true;
            ctrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlMarkedHistory;
        } else {
            state = kJobHistoryStateHistory;
            setState = true;
            // Two bits work together: one says the flag was set by this call, the other holds its
            // value. With `flagValue` false the first is set and the second cleared, which differs
            // from an entry that was not marked at all.
            ctrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlFlagsMarked;
            if (flagValue) {
                ctrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlMarkedValue;
            } else {
                // The complement is computed as an int; the cast brings the mask back to 16 bits.
                ctrl->flags &= uint16_t(~Stub_JobSupp_Jdb::kJobHistoryCtrlMarkedValue);
            }
        }
    }
    // The update takes pointers to 64-bit lengths, so the 32-bit arguments are widened here. The
    // array must live until the call returns.
    const uint64_t lengths[3] = {arcLength, refLength, hvLength};
    // A part that is null goes with a null length pointer rather than a length of 0. An empty
    // `history` is passed as null, which leaves `archiveId` to name the entry, and `state` is
    // passed only when a mark chose one.
    const uint32_t r = JDB_CreateUpdateJobHistory(
        false, history[0] != 0 ? history : nullptr, setState ? &state : nullptr, ctrl,
        ctrl != nullptr ? sizeof *ctrl : 0, nullptr, nullptr, kJdbNoTime, kJdbNoValue, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, archiveId, kJdbNoValue, arc,
        arc != nullptr ? &lengths[0] : nullptr, ref, ref != nullptr ? &lengths[1] : nullptr, hv,
        hv != nullptr ? &lengths[2] : nullptr, kJobHistoryFilterNotHistory);
    delete[] ctrl;
    return r;
}

// Builds a fresh chain reference for the entry and stores it together with the updated control
// record. With `info`, the parent index and id block come from there and the source and base
// entries are looked up by archive id; without it, the entry starts a chain of its own. A null or
// empty GUID means there is nothing to update and gives 0.
uint32_t JobHistory_UpdateVDArcRef(const char* historyGuid, uint32_t index, const void* info) {
    if (historyGuid == nullptr || *historyGuid == 0) {
        return 0;
    }
    _JOB_HISTORY_CONTROL_INFO* ctrl = nullptr;
    uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_GetCtrl(historyGuid, &ctrl);
    // A successful read that gives no control record becomes "not found", so the code below can
    // use `ctrl` without a further test.
    if (r != 0 || ctrl == nullptr) {
        delete[] ctrl;
        return r != 0 ? r : ORV_ERROR(kJdbErrNotFound);
    }
    // The record starts zeroed and its fields are put in by byte offset with memcpy, which avoids
    // unaligned access and leaves the unset fields zero.
    uint8_t ref[Stub_JobSupp_Jdb::kArcRefSize] = {};
    ref[Stub_JobSupp_Jdb::kArcRefOffFlags] = 2;
    std::memcpy(ref + Stub_JobSupp_Jdb::kArcRefOffIndex, &index, sizeof index);
    // The parent index starts as "no value", because 0 could be taken for a real index. It stays
    // that way when `info` is null.
    const uint32_t none = kJdbNoValue;
    std::memcpy(ref + Stub_JobSupp_Jdb::kArcRefOffParentIndex, &none, sizeof none);
    char src[Stub_JobSupp::kJobGuidTextSize] = {};
    char base[Stub_JobSupp::kJobGuidTextSize] = {};
    if (info != nullptr) {
        const auto* b = static_cast<const uint8_t*>(info);
        std::memcpy(ref + Stub_JobSupp_Jdb::kArcRefOffParentIndex,
                    b + Stub_JobSupp_Jdb::kArcInfoOffParentIndex, 4);
        std::memcpy(ref + Stub_JobSupp_Jdb::kArcRefOffIdBlock,
                    b + Stub_JobSupp_Jdb::kArcInfoOffIdBlock, Stub_JobSupp_Jdb::kArcIdBlockSize);
        // Turns two archive ids into history GUID texts: the first 8 bytes of the id block into
        // `src`, the base id into `base`. An id of 0 is not looked up and a failed lookup is
        // ignored; a text left empty is passed on as null below.
        for (auto [at, out] : {std::pair<size_t, char*>{Stub_JobSupp_Jdb::kArcInfoOffIdBlock, src},
                               {Stub_JobSupp_Jdb::kArcInfoOffBaseId, base}}) {
            uint64_t id = 0;
            std::memcpy(&id, b + at, sizeof id);
            if (id != 0) {
                (void)JDB_GetJobHistoryEx(out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr,
                                          kJobHistoryFilterNotHistory, &id);
            }
        }
    } else {
        // Without `info` the entry is its own base: `base` is its own GUID, `src` stays empty and
        // the parent index stays "no value".
        std::strncpy(base, historyGuid, sizeof base - 1);
    }
    ctrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive;
    const uint64_t refLength = sizeof ref;
    // The control record goes back whole with the archive bit added, in the same call as the
    // reference. The archive id is passed as 0 because `historyGuid` already names the entry.
    r = JDB_CreateUpdateJobHistory(false, historyGuid, nullptr, ctrl, sizeof *ctrl, nullptr,
                                   nullptr, kJdbNoTime, kJdbNoValue, nullptr, nullptr, nullptr,
                                   nullptr, src[0] != 0 ? src : nullptr,
                                   base[0] != 0 ? base : nullptr, 0, index, nullptr, nullptr, ref,
                                   &refLength, nullptr, nullptr, kJobHistoryFilterNone);
    delete[] ctrl;
    return r;
}

// Reads the descriptor and reference of the entry and hands them to the validation with
// `location`. The result is that of the read alone; the validation's own result is dropped. With
// no location, or with neither part stored, the validation is skipped and the read's result still
// returned.
uint32_t JobHistory_ValidateVDArc(CModelRoot* manager, const void* historyGuid,
                                  const _STUB_FILE_INFO* location) {
    void* arc = nullptr;
    void* ref = nullptr;
    const uint32_t r = JobHistory_ReadVDArc(historyGuid, 0, &arc, &ref, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    if (r == 0 && (arc != nullptr || ref != nullptr) && location != nullptr) {
        // The descriptor carries its own length, while a reference has a fixed size; a missing
        // part is passed with size 0.
        const uint32_t arcSize =
            arc != nullptr ? static_cast<const VD_Arc::VDArc*>(arc)->length : 0;
        (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Validate(
            static_cast<CStubMan*>(manager), Text(historyGuid).c_str(), location, arc, arcSize, ref,
            ref != nullptr ? uint32_t(Stub_JobSupp_Jdb::kArcRefSize) : 0, nullptr, 0);
    }
    std::free(arc);
    std::free(ref);
    return r;
}

// The order matters: the running test comes first, so nothing is touched while the entry's job is
// at work; then the folder is removed if possible; last the entry is marked. The location has to
// be read before the mark, since that read filters on entries not yet turned into history.
uint32_t JobHistory_DeleteVDArc(CModelRoot* manager, const void* historyGuid) {
    if (historyGuid == nullptr || IsZero(historyGuid, 16)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _STUB_JOB_QUERY_HISTORY_INFO query{};
    std::memcpy(&query.historyGuid, historyGuid, sizeof query.historyGuid);
    PtrsList<_STUB_JOB_HISTORY_ITEM> items;
    uint32_t r =
        JDB_GetJobHistoryList(static_cast<CStubMan*>(manager), &query, false, nullptr, &items);
    bool running = false;
    for (const _STUB_JOB_HISTORY_ITEM* it : items) {
        // Both conditions are needed: the entry must be the current run and its job must be
        // preparing or running. An older entry of a job that is running now does not block the
        // delete.
        running =
            running || ((it->flags & kJobHistoryItemCurrentRun) != 0 &&
                        (it->jobState == kJobStatePreparing || it->jobState == kJobStateRunning));
    }
    // The items are released before the error and running returns, so neither path has to do it;
    // `running` has to be worked out before this.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
        static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), &items);
    if (r != 0) {
        return r;
    }
    if (running) {
        return ORV_ERROR(kVdArcErrJobRunning);
    }
    _STUB_FILE_INFO where{};
    // The tests run from left to right and each relies on the one before: the location was read,
    // it has a path, it exists, and it is empty. A folder that still holds files is left in place.
    if (JobHistory_ReadVDArcInfo(manager, historyGuid, &where, nullptr, nullptr, nullptr, nullptr,
                                 false, nullptr) == 0 &&
        where.path[0] != 0 && VSR_IsFileExists(manager, &where, true) &&
        VSR_IsDirEmpty(manager, &where, false)) {
        // The delete's error is taken but not used; a folder that cannot be removed does not stop
        // the entry from being marked.
        uint32_t e = 0;
        VSR_DeleteFile(manager, &where, false, &e);
    }
    Wipe(&where, sizeof where);
    (void)JobHistory_UpdateVDArc(0, nullptr, 0, nullptr, 0, nullptr, 0, historyGuid, nullptr, false,
                                 true, false);
    // The mark above is a flags mark with value false: the entry's state becomes history, the
    // "marked" bit is set and the value bit cleared. From here the result is 0 whatever became of
    // the folder or the mark.
    return 0;
}

uint32_t LockUnlock(bool lock, bool internal) {
    return JDB_LockUnlock(lock, internal);
}

}  // namespace JobSuppDirect

namespace {

// Forwards the archives' calls to the functions in JobSuppDirect and keeps no state. The
// qualification is essential: most methods share their function's name, and an unqualified call
// would find the method itself and recurse without end.
class EntryJobSupport final : public IVDArcJobSupport {
public:
    uint32_t FixJdb_RewriteProtect(CModelRoot* manager, bool save, void** slot, const char* folder,
                                   CPartition* folderPart, CPartition* sourcePart,
                                   CDisk* targetDisk) override {
        return JobSuppDirect::FixJdb_RewriteProtect(manager, save, slot, folder, folderPart,
                                                    sourcePart, targetDisk);
    }
    uint32_t GetJobDirsList(CModelRoot* manager, PtrsList<_STUB_FILE_INFO>* out,
                            CLogFile* log) override {
        return JobSuppDirect::GetAllJobDirs(manager, out, log);
    }
    uint32_t GetJobUnc(CModelRoot* manager, const char* shareGuid, _JOB_UNC_CONTROL_INFO* control,
                       _STUB_JOB_UNC_ITEM* item, bool validate, CLogFile* log) override {
        return JobSuppDirect::GetJobUnc(manager, shareGuid, control, item, validate, log);
    }
    bool IsAnyJobRunning(CModelRoot* manager, char* guidOut, const char* ignoreGuid) override {
        return JobSuppDirect::IsAnyJobRunning(manager, guidOut, ignoreGuid);
    }
    uint32_t JobHistory_Create(CModelRoot* manager, uint64_t archiveGuid, uint32_t act,
                               uint32_t result, uint32_t secondResult,
                               _JOB_HISTORY_CONTROL_INFO** control, char* historyGuidOut,
                               _JOB_DATA_CONTROL_INFO* jobControl, const char* jobGuid,
                               const char* shareGuid, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                               const void* operation, uint64_t operationSize,
                               uint64_t startTime) override {
        return JobSuppDirect::JobHistory_Create(
            manager, archiveGuid, act, result, secondResult, control, historyGuidOut, jobControl,
            jobGuid, shareGuid, selector, operation, operationSize, startTime);
    }
    uint32_t JobHistory_DeleteVDArc(CModelRoot* manager, const void* historyGuid) override {
        return JobSuppDirect::JobHistory_DeleteVDArc(manager, historyGuid);
    }
    uint32_t JobHistory_ReadVDArc(const void* historyGuid, uint64_t archiveGuid, void** arc,
                                  void** ref, void** hv, void* jobGuid, uint64_t* startTime,
                                  void* baseHistoryGuid, uint64_t* size) override {
        return JobSuppDirect::JobHistory_ReadVDArc(historyGuid, archiveGuid, arc, ref, hv, jobGuid,
                                                   startTime, baseHistoryGuid, size);
    }
    uint32_t JobHistory_ReadVDArcInfo(CModelRoot* manager, const void* historyGuid,
                                      _STUB_FILE_INFO* location, uint64_t* archiveId, uint32_t* act,
                                      void** operation, uint32_t* operationSize, bool flag,
                                      char* text) override {
        return JobSuppDirect::JobHistory_ReadVDArcInfo(manager, historyGuid, location, archiveId,
                                                       act, operation, operationSize, flag, text);
    }
    uint32_t JobHistory_ReadVDArcRefs(CModelRoot* manager, const void* baseHistoryGuid,
                                      PtrsList<std::vector<uint8_t>>* refs,
                                      PtrsList<_STUB_JOB_HISTORY_ITEM>* items,
                                      bool withPasswords) override {
        return JobSuppDirect::JobHistory_ReadVDArcRefs(manager, baseHistoryGuid, refs, items,
                                                       withPasswords);
    }
    uint32_t JobHistory_UpdateVDArc(uint64_t archiveId, const void* arc, uint32_t arcLength,
                                    const void* ref, uint32_t refLength, const void* hv,
                                    uint32_t hvLength, const void* historyGuid,
                                    unsigned* integrityResult, bool markHistory, bool markFlags,
                                    bool flagValue) override {
        return JobSuppDirect::JobHistory_UpdateVDArc(archiveId, arc, arcLength, ref, refLength, hv,
                                                     hvLength, historyGuid, integrityResult,
                                                     markHistory, markFlags, flagValue);
    }
    uint32_t JobHistory_UpdateVDArcRef(const char* historyGuid, uint32_t index,
                                       const void* info) override {
        return JobSuppDirect::JobHistory_UpdateVDArcRef(historyGuid, index, info);
    }
    uint32_t JobHistory_ValidateVDArc(CModelRoot* manager, const void* historyGuid,
                                      const _STUB_FILE_INFO* location) override {
        return JobSuppDirect::JobHistory_ValidateVDArc(manager, historyGuid, location);
    }
    uint32_t LockUnlock(bool lock, bool internal) override {
        return JobSuppDirect::LockUnlock(lock, internal);
    }
};

// The archive list's view of the history: descriptors, chain references,
// the credentials of a job's share.
class EntryJobHistory final : public VD_Arc::IVDArcJobHistory {
public:
    // On success the caller owns `*descriptor`, which comes from malloc. It is written only then;
    // an entry without a descriptor gives its own error instead of a null pointer.
    uint32_t ReadVDArc(const uint8_t* historyGuid, VD_Arc::VDArc** descriptor,
                       uint64_t* size) override {
        void* arc = nullptr;
        const uint32_t r = JobSuppDirect::JobHistory_ReadVDArc(
            historyGuid, 0, &arc, nullptr, nullptr, nullptr, nullptr, nullptr, size);
        if (r != 0) {
            std::free(arc);
            return r;
        }
        auto* d = static_cast<VD_Arc::VDArc*>(arc);
        if (d == nullptr) {
            return ORV_ERROR(api::kEngJdbNoArchive);
        }
        *descriptor = d;
        return 0;
    }
    uint32_t ReadVDArcInfo(const uint8_t* historyGuid, VD_Arc::JobArchiveInfo* info) override {
        _STUB_FILE_INFO location{};
        uint64_t id = 0;
        uint32_t act = 0;
        void* operation = nullptr;
        uint32_t operationSize = 0;
        // The password buffer is passed straight down as `text`, so it may be written even when
        // the call fails, while the other fields of `info` are filled only on success.
        const uint32_t r = JobSuppDirect::JobHistory_ReadVDArcInfo(
            nullptr, historyGuid, &location, &id, &act, &operation, &operationSize, true,
            info->password);
        if (r == 0) {
            info->vdGuid = id;
            info->act = act;
            info->credentials = location.netCredentials;
            if (operation != nullptr) {
                const auto* bytes = static_cast<const uint8_t*>(operation);
                // The request gets its own copy of the bytes, so the original can be wiped and
                // freed below.
                info->request.assign(bytes, bytes + operationSize);
            }
        }
        if (operation != nullptr) {
            Wipe(operation, operationSize);
            std::free(operation);
        }
        Wipe(&location, sizeof location);
        return r;
    }
    // Fills two parallel lists: (*refs)[i] belongs to (*items)[i] for the pairs added here. An
    // entry whose reference is missing or cannot be read is left out of both, so three entries of
    // which the second has none give two of each. When the listing fails, nothing is added.
    uint32_t ReadVDArcRefs(const uint8_t* historyGuid, std::vector<VD_Arc::VDArcRef>* refs,
                           std::vector<_STUB_JOB_HISTORY_ITEM>* items) override {
        PtrsList<_STUB_JOB_HISTORY_ITEM> list;
        const uint32_t r =
            JobSuppDirect::JobHistory_ReadVDArcRefs(nullptr, historyGuid, nullptr, &list, false);
        if (r == 0) {
            // One reference per item, in the list's order.
            for (_STUB_JOB_HISTORY_ITEM* it : list) {
                void* ref = nullptr;
                if (JobSuppDirect::JobHistory_ReadVDArc(&it->historyGuid, 0, nullptr, &ref, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr) == 0 &&
                    ref != nullptr) {
                    VD_Arc::VDArcRef copy;
                    // Takes a full VDArcRef from the buffer, so the stored reference must be at
                    // least that long.
                    std::memcpy(&copy, ref, sizeof copy);
                    refs->push_back(copy);
                    _STUB_JOB_HISTORY_ITEM item = *it;
                    // The copy is shallow and the operation record still belongs to `list`, which
                    // is released below; clearing pointer and length keeps the caller from using
                    // freed memory.
                    item.operRecord = nullptr;
                    item.operRecordLength = 0;
                    items->push_back(item);
                }
                // Outside the test on purpose: it also covers a failed read, and freeing null does
                // nothing.
                std::free(ref);
            }
        }
        Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
            static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), &list);
        return r;
    }
    uint32_t ValidateVDArc(const uint8_t* historyGuid, const _STUB_FILE_INFO* file) override {
        return JobSuppDirect::JobHistory_ValidateVDArc(nullptr, historyGuid, file);
    }
    // Goes from the job to its share in two lookups: the job record gives the share's GUID text,
    // and that gives the path and credentials. A job without a share is "not found". `share` and
    // `credentials` are both optional and written only on success.
    uint32_t GetJobUnc(const uint8_t* jobGuid, char* share, size_t shareSize,
                       _NetCredentials* credentials) override {
        char shareText[Stub_JobSupp::kJobGuidTextSize] = {};
        const std::string job = Text(jobGuid);
        uint32_t r =
            JDB_GetJob(job.c_str(), nullptr, nullptr, shareText, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (r != 0) {
            return r;
        }
        if (shareText[0] == 0) {
            return ORV_ERROR(kJdbErrNotFound);
        }
        _STUB_JOB_UNC_ITEM item{};
        r = JobSuppDirect::GetJobUnc(nullptr, shareText, nullptr, &item, false, nullptr);
        if (r == 0) {
            if (share != nullptr && shareSize != 0) {
                std::strncpy(share, item.path, shareSize - 1);
                // strncpy adds no terminator when the path fills the space, so the last byte is
                // set here. A `shareSize` of 8 keeps at most 7 characters; a longer path is cut
                // without an error.
                share[shareSize - 1] = 0;
            }
            if (credentials != nullptr) {
                *credentials = item.credentials;
            }
        }
        // The item holds the share's credentials, so it is erased on failure as well as on
        // success.
        Wipe(&item, sizeof item);
        return r;
    }
};

// Both objects have static storage, so the addresses handed out below stay valid while the program
// runs, and one of each can serve all callers because they have no data members.
EntryJobSupport g_support;
EntryJobHistory g_history;

}  // namespace

namespace Stub_JobSupp_Jdb {

// Has to run before the archives make job or history calls that depend on these objects. Running
// it again only sets the same two pointers.
void Stub_JobSupp_Jdb_InstallArchiveCalls() {
    VD_Arc_SetJobSupport(&g_support);
    VD_Arc::VD_Arc_SetJobHistory(&g_history);
}

}  // namespace Stub_JobSupp_Jdb
