// The network-share acts (the records through which jobs reach network
// locations) and the two folder acts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/stub1man.h"
#include "orv/job_acts.h"
#include "runtime/log_api.h"

namespace {

using job_acts::JobActLog;
using Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO;

// The text buffer is local and comes back as a std::string, so callers that need a C string must
// keep the result alive while they use its c_str().
std::string GuidText(const void* guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

// An all-zero GUID stands for "no GUID given" in the acts below: it turns an update into a create,
// a check by GUID into a check of the caller's own fields, and a dependency query into an empty
// answer.
bool IsZeroGuid(const _GUID& guid) {
    const auto* p = reinterpret_cast<const uint8_t*>(&guid);
    for (size_t i = 0; i < sizeof guid; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Share records carry credentials.
void WipeSecret(void* bytes, size_t size) {
    // explicit_bzero rather than memset, because a plain clear of memory that is about to be freed
    // may be dropped by the optimizer.
    explicit_bzero(bytes, size);
}

// A share item copied with its texts ended inside their fields.
void CopyItem(_STUB_JOB_UNC_ITEM* out, const _STUB_JOB_UNC_ITEM& in) {
    // The input need not be terminated. A name or path that fills its whole field loses its last
    // character to the terminator.
    std::memcpy(out, &in, sizeof *out);
    out->name[sizeof out->name - 1] = 0;
    out->path[sizeof out->path - 1] = 0;
}

// The path is put together for log lines; no file is opened through it here.
std::string DatabaseText() {
    char dir[1024] = {};
    JDB_GetDbDir(dir, sizeof dir, false);
    return std::string(dir) + "/jdb.db";
}

}  // namespace

// Creates a share record when the GUID is all zero, otherwise updates the stored one with that
// GUID. All work is done on private copies, and the caller's record is written only after the item
// has been stored. An update takes the credentials and a non-empty name from the caller; the path
// stays the stored one.
uint32_t CStubMan::JOB_JobUnc_CreateUpdate(void* record, size_t length, CLogFile* callerLog) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_UNC_ITEM));
    if (r != 0) {
        return r;
    }
    auto* rec = static_cast<_STUB_JOB_UNC_ITEM*>(record);
    auto item = std::make_unique<_STUB_JOB_UNC_ITEM>();
    CopyItem(item.get(), *rec);
    // Has to be decided before the create branch writes a new GUID into the same field.
    const bool create = IsZeroGuid(item->guid);
    JobActLog log("JOB_JobUnc_CreateUpdate", callerLog);
    log.Line("Create: %s\n", job_acts::YesNo(create));
    if (create) {
        log.Line("Network share: '%s'\n", job_keys::ScrubPathForLog(item->path).c_str());
    }

    _JOB_UNC_CONTROL_INFO ctrl{};
    auto target = std::make_unique<_STUB_JOB_UNC_ITEM>();
    std::string text;
    if (create) {
        r = Stub_JobSupp::Stub_JobSupp_GetUniqueGuid(&item->guid, log.log());
        if (r != 0) {
            JOB_ACT_ERROR(log, r, "Create unique job unc guid ... Failed");
            WipeSecret(item.get(), sizeof *item);
            log.Close(r);
            return r;
        }
        text = GuidText(&item->guid);
        log.Line("New job unc guid: '%s'\n", text.c_str());
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobUncControl(&ctrl);
        char* share = nullptr;
        char* rest = nullptr;
        // A new record keeps the share part of the path and drops the folders behind it. If no
        // share is found, the path stays as the caller gave it. With share "//srv/data" and a rest
        // of "a/b", the path becomes "//srv/data".
        if (GetUncShareFromPath(item->path, &share, &rest) && share != nullptr &&
            share[0] != '\0') {
            std::snprintf(item->path, sizeof item->path, "%s", share);
        }
        // Both strings are released whether or not a share was found; free accepts null.
        std::free(share);
        std::free(rest);
        // Copied last, so that the target has both the new GUID and the shortened path.
        CopyItem(target.get(), *item);
    } else {
        text = GuidText(&item->guid);
        log.Line("Job unc guid: '%s'\n", text.c_str());
        // Fills the control block and the target from the database, so fields the caller may not
        // change keep their stored values through the write below.
        r = JobSuppDirect::GetJobUnc(this, text.c_str(), &ctrl, target.get(), false, log.log());
        if (r == 0) {
            target->credentials = item->credentials;
        }
    }
    if (r == 0) {
        r = Stub_JobSupp::Stub_JobSupp_ValidateJobUncItem(this, text.c_str(), target.get(),
                                                          log.log(), !create);
    }
    if (r == 0) {
        // An empty name means "leave it": an update keeps the stored name and a create keeps what
        // the control block was initialised with.
        if (item->name[0] != '\0') {
            std::memcpy(ctrl.name, item->name, sizeof ctrl.name);
            ctrl.name[sizeof ctrl.name - 1] = 0;
        }
        r = Stub_JobSupp::Stub_JobSupp_CreateUpdateJobUncItem(this, create, text.c_str(), &ctrl,
                                                              target.get(), log.log());
    }
    if (r == 0) {
        rec->guid = item->guid;
        // The path goes back on a create because it may have been cut to the share.
        if (create) {
            std::memcpy(rec->path, item->path, sizeof rec->path);
        }
    }
    // A share that was not stored keeps no GUID in the caller's record, so
    // that a second try creates it rather than updating nothing.
    WipeSecret(item.get(), sizeof *item);
    WipeSecret(target.get(), sizeof *target);
    log.Close(r);
    return r;
}

uint32_t CStubMan::JOB_JobUnc_Query(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_UNC_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_UNC_INFO*>(record);
    // Has to come before the list is read, since reading it overwrites the items pointer.
    FreeStubActMemory(912, query);
    r = JDB_GetJobUncList(this, query, false);
    // Tested apart from the result, so an array that came with an error is registered too. The
    // size is multiplied as size_t, not in 32 bits.
    if (query->items != nullptr) {
        KeepStubActMemory(query->items, size_t(query->count) * sizeof(_STUB_JOB_UNC_ITEM));
    }
    return r;
}

// Deletes the shares the query selects, or with the check-only flag just tests whether they could
// go. The count returned is the number that passed. With three shares and the second in use,
// delete mode gives count 2 and the second's error, while check mode gives count 1 and the same
// error.
uint32_t CStubMan::JOB_JobUnc_DeleteQuery(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_UNC_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_UNC_INFO*>(record);
    FreeStubActMemory(913, query);
    const bool checkOnly = (query->flags & kJobUncQueryCheckOnly) != 0;
    JobActLog log("JOB_JobUnc_DeleteQuery");
    log.Line("Check we can delete items: %s\n", job_acts::YesNo(checkOnly));

    // The list is read into a copy, so its array never reaches the caller. Count-only is cleared
    // because the loop needs the items themselves.
    _STUB_JOB_QUERY_UNC_INFO listed = *query;
    listed.flags &= uint8_t(~kJobUncQueryCountOnly);
    listed.count = 0;
    listed.items = nullptr;
    r = JDB_GetJobUncList(this, &listed, false);
    query->count = 0;
    const std::string db = DatabaseText();
    // Delete mode goes on past a share in use or a failed delete; the first
    // failure stays the result. Check mode stops at the first share in use.
    const bool listedOk = r == 0;
    // The loop tests listedOk and not r, because r takes the first failure inside the loop and
    // would end delete mode early.
    for (uint32_t i = 0; listedOk && i < listed.count && listed.items != nullptr; ++i) {
        const std::string text = GuidText(&listed.items[i].guid);
        // With no output pointers the call just answers whether the share is in use; a nonzero
        // result keeps it from being deleted.
        uint32_t e = Stub_JobSupp::Stub_JobSupp_GetJobUncItemDependences(
            this, text.c_str(), nullptr, nullptr, nullptr, nullptr, true, log.log());
        if (e == 0 && !checkOnly) {
            e = JDB_DeleteJobUnc(text.c_str());
            if (e == 0) {
                log.Line("Delete job unc '%s' in database '%s' ... Ok\n", text.c_str(), db.c_str());
            } else {
                JOB_ACT_ERROR(log, e, "Delete job unc '%s' in database '%s' ... Failed",
                              text.c_str(), db.c_str());
            }
        }
        if (e == 0) {
            ++query->count;
            continue;
        }
        if (r == 0) {
            r = e;
        }
        if (checkOnly) {
            break;
        }
    }
    // Runs after a failed listing as well, and also after the early break of check mode.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobUncItems(&listed);
    if (!checkOnly) {
        log.Line("Total items deleted: %u\n", query->count);
    }
    log.Close(r);
    return r;
}

// With a GUID the stored share is checked and the caller's record stays untouched. Without one the
// caller's own fields are checked, and the credentials may be written back.
uint32_t CStubMan::JOB_JobUnc_Validate(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_UNC_ITEM));
    if (r != 0) {
        return r;
    }
    auto* rec = static_cast<_STUB_JOB_UNC_ITEM*>(record);
    JobActLog log("JOB_JobUnc_Validate");
    auto item = std::make_unique<_STUB_JOB_UNC_ITEM>();
    if (!IsZeroGuid(rec->guid)) {
        const std::string text = GuidText(&rec->guid);
        log.Line("Job unc guid: '%s'\n", text.c_str());
        r = JobSuppDirect::GetJobUnc(this, text.c_str(), nullptr, item.get(), false, log.log());
        if (r == 0) {
            r = Stub_JobSupp::Stub_JobSupp_ValidateJobUncItem(this, text.c_str(), item.get(),
                                                              log.log(), true);
        }
    } else {
        CopyItem(item.get(), *rec);
        // The empty text tells the check that there is no stored GUID behind this item.
        r = Stub_JobSupp::Stub_JobSupp_ValidateJobUncItem(this, "", item.get(), log.log(), true);
        if (r == 0) {
            // The check may have settled the credentials' kind or taken new
            // ones from the caller.
            rec->credentials = item->credentials;
        }
    }
    WipeSecret(item.get(), sizeof *item);
    log.Close(r);
    return r;
}

// One act answers two questions, and the record's length picks which: the history entries or the
// jobs that depend on a share. The two record types must therefore differ in size.
uint32_t CStubMan::JOB_JobUnc_GetDependences(void* record, size_t length) {
    if (record == nullptr) {
        return JOB_ACT_CHECK(record, length, 0);
    }
    if (length == sizeof(_STUB_JOB_QUERY_HISTORY_INFO)) {
        auto* query = static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(record);
        FreeStubActMemory(906, query);
        // No share is named, so there is nothing to look up and this counts as success.
        if (IsZeroGuid(query->uncGuid)) {
            return 0;
        }
        // The record's fields are packed: the count and array come back
        // through locals.
        uint32_t count = 0;
        _STUB_JOB_HISTORY_ITEM* items = nullptr;
        const uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJobUncItemDependences(
            this, GuidText(&query->uncGuid).c_str(), nullptr, nullptr, &count, &items, false,
            nullptr);
        // A count without an array becomes 0, so a caller that loops over the count does not touch
        // a null pointer.
        query->count = items != nullptr ? count : 0;
        query->items = items;
        Stub_JobSupp::Stub_JobSupp_HandOutJobHistoryItems(query);
        return r;
    }
    if (length == sizeof(_STUB_JOB_QUERY_INFO)) {
        auto* query = static_cast<_STUB_JOB_QUERY_INFO*>(record);
        FreeStubActMemory(901, query);
        if (IsZeroGuid(query->uncGuid)) {
            return 0;
        }
        uint32_t count = 0;
        _STUB_JOB_INFO* items = nullptr;
        const uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJobUncItemDependences(
            this, GuidText(&query->uncGuid).c_str(), &count, &items, nullptr, nullptr, false,
            nullptr);
        query->count = items != nullptr ? count : 0;
        query->items = items;
        Stub_JobSupp::Stub_JobSupp_HandOutJobItems(query);
        return r;
    }
    return ORV_ERROR(api::kEngBadParam);
}

// Needs room for the folder and its terminator: a folder of 10 characters takes a buffer of at
// least 11 bytes. On a smaller one nothing is written.
uint32_t CStubMan::JOB_Job_GetDbDir(void* buffer, size_t size) {
    if (buffer == nullptr) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    char dir[1024] = {};
    JDB_GetDbDir(dir, sizeof dir, true);
    const size_t n = strnlen(dir, sizeof dir - 1);
    if (size < n + 1) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    std::memcpy(buffer, dir, n);
    static_cast<char*>(buffer)[n] = 0;
    return 0;
}

// Checks a private copy with its path terminated. Only the result goes back, so whatever the check
// changes in the copy is lost to the caller.
uint32_t CStubMan::JOB_Job_ValidateDir(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_FILE_INFO));
    if (r != 0) {
        return r;
    }
    auto file = std::make_unique<_STUB_FILE_INFO>();
    std::memcpy(file.get(), record, sizeof *file);
    file->path[sizeof file->path - 1] = 0;
    // A folder that is not there is no folder for jobs: its 0x11047 goes
    // back to the caller as it is.
    r = SFI_ValidateDir(file.get(), true, true, true);
    WipeSecret(file.get(), sizeof *file);
    return r;
}
