// The history acts: list, delete and verify history entries, and record
// archives made elsewhere as entries of the history.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/stub1man.h"
#include "orv/job_acts.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_paths.h"

namespace {

using job_acts::JobActLog;
using TreeItem = _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;

std::string GuidText(const void* guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

// Share records and selectors carry credentials.
void WipeSecret(void* bytes, size_t size) {
    explicit_bzero(bytes, size);
}

bool IsZero(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// The selector's path as a bounded text: the caller's record may fill the
// field without an end.
std::string PathOf(const _STUB_FILE_INFO& file) {
    return std::string(file.path, strnlen(file.path, sizeof file.path));
}

// The verified entries as one malloc'ed array handed to the caller; the
// list is emptied.
uint32_t TakeList(PtrsList<_STUB_JOB_HISTORY_ITEM>* list, _STUB_JOB_QUERY_HISTORY_INFO* query) {
    const size_t n = list->GetCount();
    if (n == 0) {
        return 0;
    }
    auto* items =
        static_cast<_STUB_JOB_HISTORY_ITEM*>(std::calloc(n, sizeof(_STUB_JOB_HISTORY_ITEM)));
    if (items == nullptr) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
            static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), list);
        return ORV_ERROR(api::kEngNoMemory);
    }
    for (size_t i = 0; i < n; ++i) {
        _STUB_JOB_HISTORY_ITEM* it = list->Get(i);
        std::memcpy(&items[i], it, sizeof *it);
        // The array now owns the operation record.
        it->operRecord = nullptr;
        it->operRecordLength = 0;
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
        static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), list);
    query->items = items;
    query->count = uint32_t(n);
    Stub_JobSupp::Stub_JobSupp_HandOutJobHistoryItems(query);
    return 0;
}

}  // namespace

uint32_t CStubMan::JOB_JobHistory_Query(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_HISTORY_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(record);
    FreeStubActMemory(906, query);
    r = JDB_GetJobHistoryList(this, query, false, nullptr, nullptr);
    Stub_JobSupp::Stub_JobSupp_HandOutJobHistoryItems(query);
    return r;
}

uint32_t CStubMan::JOB_JobHistory_DeleteQuery(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_HISTORY_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(record);
    // The count is written anew: an earlier list must not outlive it.
    FreeStubActMemory(907, query);
    JobActLog log("JOB_JobHistory_DeleteQuery");
    // A query without any condition deletes everything only with the
    // delete-all bit, which the database checks.
    r = JDB_DeleteJobHistory(this, query);
    if (r == 0 && !IsZero(&query->historyGuid, sizeof query->historyGuid)) {
        // Every list item the entry made goes, one per call.
        const auto* guid = reinterpret_cast<const uint8_t*>(&query->historyGuid);
        for (size_t n = VD_Arc::VD_Arc_VDArcList_GetCount();
             n > 0 && VD_Arc::VD_Arc_VDArcList_DeleteItemBy_JobHistoryGuid(guid); --n) {
        }
    }
    if (r != 0) {
        JOB_ACT_ERROR(log, r, "Delete job history items ... Failed");
    }
    log.Line("Total items deleted: %u\n", r == 0 ? query->count : 0u);
    log.Close(r);
    return r;
}

uint32_t CStubMan::JOB_JobHistory_VerifyQuery(void* record, size_t length, CLogFile* callerLog,
                                              uint64_t timeLimit) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_HISTORY_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(record);
    FreeStubActMemory(908, query);
    JobActLog log("JOB_JobHistory_VerifyQuery", callerLog);
    if (!log.own()) {
        log.Line("\n");
    }
    const bool noList = (query->flags & kJobHistoryQueryCountOnly) != 0;
    const bool update = (query->flags & kJobHistoryQueryUpdateState) != 0;

    // Base archives of entries still in use; their chains are verified
    // from the base.
    auto copy = std::make_unique<_STUB_JOB_QUERY_HISTORY_INFO>(*query);
    copy->historyFilter = kJobHistoryFilterNotHistory;
    copy->baseArchiveFilter = 1;
    copy->flags &= uint8_t(
        ~(kJobHistoryQueryCountOnly | kJobHistoryQueryFillOperation | kJobHistoryQueryByDate));
    copy->count = 0;
    copy->items = nullptr;
    r = JDB_GetJobHistoryList(this, copy.get(), true, nullptr, nullptr);

    PtrsList<_STUB_JOB_HISTORY_ITEM> verified;
    uint32_t firstFailure = 0;
    for (uint32_t i = 0; r == 0 && i < copy->count && copy->items != nullptr; ++i) {
        _STUB_JOB_HISTORY_ITEM& entry = copy->items[i];
        if ((entry.flags & kJobHistoryItemHasArchive) == 0) {
            continue;
        }
        const bool noLimit = timeLimit == 0 || timeLimit == kJobTimeNotSet;
        const bool noStart = entry.startTime == 0 || entry.startTime == kJobTimeNotSet;
        if (!noLimit && !noStart && entry.startTime >= timeLimit) {
            continue;
        }
        const uint32_t v = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_VerifyVDArc(
            this, &entry.archive, update, noList ? nullptr : &verified, log.log());
        // One chain that cannot be opened does not stop the others; the
        // caller still learns of it.
        if (v != 0 && firstFailure == 0) {
            firstFailure = v;
        }
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(copy.get(), nullptr);
    if (r == 0 && !noList) {
        r = TakeList(&verified, query);
        log.Line("Total items verified: %u\n", query->count);
    }
    if (r == 0) {
        r = firstFailure;
    }
    log.Close(r);
    return r;
}

namespace {

// The stored share whose path is the share part of `path`, compared
// without regard to case; false when there is none.
bool FindShareOfPath(CStubMan* man, const char* path, _STUB_JOB_UNC_ITEM* out) {
    char* share = nullptr;
    char* rest = nullptr;
    bool found = false;
    if (CStubMan::GetUncShareFromPath(path, &share, &rest) && share != nullptr) {
        _STUB_JOB_QUERY_UNC_INFO all{};
        if (JDB_GetJobUncList(man, &all, true) == 0) {
            for (uint32_t i = 0; i < all.count && all.items != nullptr; ++i) {
                const _STUB_JOB_UNC_ITEM& it = all.items[i];
                if (strncasecmp(it.path, share, sizeof it.path) == 0) {
                    std::memcpy(out, &it, sizeof *out);
                    found = true;
                    break;
                }
            }
        }
        Stub_JobSupp::Stub_JobSupp_ReleaseJobUncItems(&all);
    }
    std::free(share);
    std::free(rest);
    return found;
}

}  // namespace

uint32_t CStubMan::JOB_JobHistory_ImportArchives(void* record, size_t length, int wholeChain) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_HISTORY_ITEM));
    if (r != 0) {
        return r;
    }
    auto* rec = static_cast<_STUB_JOB_HISTORY_ITEM*>(record);
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR& sel = rec->archive;
    // The texts end inside their fields from here on.
    sel.location.path[sizeof sel.location.path - 1] = 0;
    sel.passwordEnd = 0;
    const std::string path = PathOf(sel.location);
    const std::string shown = job_keys::ScrubPathForLog(path.c_str());
    JobActLog log("JOB_JobHistory_ImportArchives");
    log.Line("Import chain: %s\n", job_acts::YesNo(wholeChain != 0));
    log.Line("Path        : '%s'\n", shown.c_str());

    const bool network = CModelRoot::IsUncPath(path.c_str());
    auto share = std::make_unique<_STUB_JOB_UNC_ITEM>();
    bool haveShare = false;
    if (network) {
        if (!IsZero(sel.jobGuid2, sizeof sel.jobGuid2)) {
            haveShare = JobSuppDirect::GetJobUnc(this, GuidText(sel.jobGuid2).c_str(), nullptr,
                                                 share.get(), false, log.log()) == 0;
            if (!haveShare) {
                std::memset(sel.jobGuid2, 0, sizeof sel.jobGuid2);
            }
        }
        if (!haveShare) {
            haveShare = FindShareOfPath(this, path.c_str(), share.get());
        }
    }

    // The archive must be readable; a network archive refused for its
    // credentials gets a share record with the given ones and one more try.
    VD_Arc::VDArcListItem* listed = nullptr;
    bool loadedNow = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t lookup = 0;
        loadedNow = false;
        listed = VD_Arc::VD_Arc_VDArcList_GetItem(this, nullptr, &sel, &lookup, &loadedNow, true,
                                                  false, true, false, false);
        r = listed != nullptr ? 0 : (lookup != 0 ? lookup : ORV_ERROR(api::kEngJdbNoArchive));
        const bool refused = r == kArcErrLogonFailure || r == api::kEngAccessDenied;
        if (!network || !(refused || (r == 0 && IsZero(sel.jobGuid2, sizeof sel.jobGuid2)))) {
            break;
        }
        auto unc = std::make_unique<_STUB_JOB_UNC_ITEM>();
        if (haveShare) {
            std::memcpy(unc.get(), share.get(), sizeof *unc);
            if (sel.location.netCredentials.kind == 1) {
                unc->credentials = sel.location.netCredentials;
            }
        } else {
            std::snprintf(unc->path, sizeof unc->path, "%s", path.c_str());
            unc->credentials = sel.location.netCredentials;
        }
        const uint32_t s = JOB_JobUnc_CreateUpdate(unc.get(), sizeof *unc, log.log());
        if (s != 0) {
            if (r == 0) {
                r = s;
            }
            break;
        }
        std::memcpy(sel.jobGuid2, &unc->guid, sizeof sel.jobGuid2);
        std::memcpy(share.get(), unc.get(), sizeof *share);
        haveShare = true;
        WipeSecret(unc.get(), sizeof *unc);
        if (r == 0) {
            break;
        }
    }
    WipeSecret(share.get(), sizeof *share);
    if (!IsZero(sel.jobGuid2, sizeof sel.jobGuid2)) {
        log.Line("Use job unc guid: '%s'\n", GuidText(sel.jobGuid2).c_str());
    }

    // The tree is read while the archive is listed.
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
    if (r == 0 && wholeChain != 0) {
        r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(this, listed, nullptr, nullptr, &tree, nullptr,
                                                log.log());
    }
    if (listed != nullptr && loadedNow && listed->descriptor != nullptr) {
        VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(listed->descriptor->self.guid);
    }
    listed = nullptr;
    if (r != 0) {
        JOB_ACT_ERROR(log, r, "Import archive path '%s' ... Failed", shown.c_str());
        std::free(tree);
        log.Close(r);
        return r;
    }

    auto addEntry = [&](_VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector, _GUID* made) {
        char history[Stub_JobSupp::kJobGuidTextSize] = {};
        const std::string at = job_keys::ScrubPathForLog(PathOf(selector->location).c_str());
        const uint32_t e =
            JobSuppDirect::JobHistory_Create(this, 0, 0, 0, 0, nullptr, history, nullptr, nullptr,
                                             nullptr, selector, nullptr, 0, kJobTimeNotSet);
        if (e != 0) {
            JOB_ACT_ERROR(log, e, "Import archive path '%s' ... Failed", at.c_str());
            return e;
        }
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(history, made);
        log.Line("Import archive path '%s' ... Ok\n", at.c_str());
        log.Line("Job history guid    : '%s'\n", history);
        return 0u;
    };

    if (wholeChain == 0) {
        _GUID made{};
        r = addEntry(&sel, &made);
        if (r == 0) {
            rec->historyGuid = made;
        }
        log.Close(r);
        return r;
    }

    // Every member once: the base alone, and each first increment with the
    // increments that follow it.
    const bool fillGuid = IsZero(&rec->historyGuid, sizeof rec->historyGuid);
    bool filled = false;
    const uint32_t count = tree != nullptr ? tree->count : 0;
    auto selector = std::make_unique<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR>();
    auto location = std::make_unique<_STUB_FILE_INFO>();
    for (uint32_t i = 0; r == 0 && i < count; ++i) {
        const TreeItem& start = tree->items[i];
        if (start.u32(TreeItem::kOffIndex) != 0 && start.u32(TreeItem::kOffLevel) != 1) {
            continue;
        }
        uint32_t p = i;
        for (uint32_t steps = 0; r == 0 && steps < count; ++steps) {
            const TreeItem& it = tree->items[p];
            std::memcpy(location.get(), it.raw + TreeItem::kOffLocation, sizeof *location);
            VD_ArcSupp::VD_ArcSupp_CreateArcSelector(
                selector.get(), location.get(), nullptr, nullptr, nullptr,
                IsZero(sel.jobGuid2, sizeof sel.jobGuid2) ? nullptr : sel.jobGuid2);
            std::memcpy(selector->password, sel.password,
                        sizeof selector->password + sizeof selector->passwordEnd);
            selector->passwordEnd = 0;
            _GUID made{};
            r = addEntry(selector.get(), &made);
            if (r == 0 && fillGuid && !filled) {
                rec->historyGuid = made;
                filled = true;
            }
            const uint32_t next = it.u32(TreeItem::kOffChildPosition);
            if (it.u32(TreeItem::kOffIndex) == 0 || next == 0xFFFFFFFFu || next >= count) {
                break;
            }
            p = next;
        }
    }
    WipeSecret(selector.get(), sizeof *selector);
    WipeSecret(location.get(), sizeof *location);
    std::free(tree);
    log.Close(r);
    return r;
}
