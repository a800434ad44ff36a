#include "entry/job/job_db_service.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_report.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_stored.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarccore_list.h"

namespace {

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO;

// The three service objects; the engine calls the service from the thread
// of the current act only.
std::unique_ptr<StubJobDb_Data> g_jobs;
std::unique_ptr<StubJobDb_History> g_history;
std::unique_ptr<StubJobDb_Report> g_reports;

StubJobDb_Data* Jobs(bool createFolder) {
    return static_cast<StubJobDb_Data*>(JDB_GetStubJobDb(kJdbKindJobs, nullptr, createFolder));
}
StubJobDb_History* History(bool createFolder) {
    return static_cast<StubJobDb_History*>(
        JDB_GetStubJobDb(kJdbKindHistory, nullptr, createFolder));
}
StubJobDb_Report* Reports(bool createFolder) {
    return static_cast<StubJobDb_Report*>(JDB_GetStubJobDb(kJdbKindReports, nullptr, createFolder));
}

// A list or delete by query on a file that is not there yet finds nothing.
uint32_t MissingIsEmpty(uint32_t r) {
    return r == kJdbErrCannotOpen ? 0 : r;
}

// The operations take texts as writable buffers of a GUID text's room; a
// caller's text is copied, bounded, into one. Null stays null.
struct GuidText {
    char text[64] = {};
    bool given = false;
    explicit GuidText(const char* in) {
        if (in != nullptr) {
            given = true;
            std::strncpy(text, in, sizeof text - 1);
        }
    }
    char* get() { return given ? text : nullptr; }
};

// An out text of the caller's (asked for by a first NUL) read into a
// local buffer and copied back within the GUID text's room.
struct GuidOut {
    char* out;
    char text[64] = {};
    explicit GuidOut(char* o) : out(o) {}
    char* get() { return out != nullptr && *out == 0 ? text : nullptr; }
    void Deliver() {
        if (out != nullptr && *out == 0) {
            std::memcpy(out, text, 37);
            out[36] = 0;
        }
    }
};

template <class T>
T* ControlCopy(uint8_t* blob) {
    if (blob == nullptr) {
        return nullptr;
    }
    T* copy = new T[1];
    std::memcpy(copy, blob, sizeof(T));
    delete[] blob;
    return copy;
}

// Zeroes a buffer that may hold credentials before it goes.
void Wipe(uint8_t* p, size_t n) {
    if (p != nullptr && n != 0) {
        explicit_bzero(p, n);
    }
}

}  // namespace

StubJobDb* JDB_GetStubJobDb(uint32_t kind, uint32_t* error, bool createFolder) {
    if (error != nullptr) {
        *error = 0;
    }
    // The archives reach the databases through the entry's calls from the
    // first use on.
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InstallArchiveCalls();
    StubJobDb* db = nullptr;
    bool made = false;
    switch (kind) {
        case kJdbKindJobs:
            if (!g_jobs) {
                g_jobs = std::make_unique<StubJobDb_Data>(createFolder);
                made = true;
                Stub_JobSupp_JdbSync_UpdateJobDbState();
            }
            db = g_jobs.get();
            break;
        case kJdbKindHistory:
            if (!g_history) {
                g_history = std::make_unique<StubJobDb_History>(createFolder);
                made = true;
            }
            db = g_history.get();
            break;
        case kJdbKindReports:
            if (!g_reports) {
                g_reports = std::make_unique<StubJobDb_Report>(createFolder);
                made = true;
            }
            db = g_reports.get();
            break;
        default:
            return nullptr;
    }
    if (!made && createFolder) {
        StubJobDb::CreateJobDir(db->Path(), true);
    }
    return db;
}

// --- jobs -------------------------------------------------------------------

uint32_t JDB_CreateUpdateJob(
    bool create, const char* jobGuid, const _JOB_DATA_CONTROL_INFO* control, uint32_t controlLength,
    const char* shareGuid, const uint32_t* jobType, const uint32_t* actCode, const void* operation,
    const uint64_t* operationLength, const void* add1, const uint64_t* add1Length, const void* add2,
    const uint64_t* add2Length, const void* add3, const uint64_t* add3Length, const void* add4,
    const uint64_t* add4Length) {
    StubJobDb_Data* db = Jobs(true);
    GuidText share(shareGuid);
    auto in = [](const void* p) { return const_cast<uint8_t*>(static_cast<const uint8_t*>(p)); };
    uint8_t* ctrl = in(control);
    uint8_t* oper = in(operation);
    uint8_t* b1 = in(add1);
    uint8_t* b2 = in(add2);
    uint8_t* b3 = in(add3);
    uint8_t* b4 = in(add4);
    uint32_t type = jobType != nullptr ? *jobType : 0;
    uint32_t act = actCode != nullptr ? *actCode : 0;
    uint32_t lengths[5] = {};
    const uint64_t* given[5] = {operationLength, add1Length, add2Length, add3Length, add4Length};
    for (int i = 0; i < 5; ++i) {
        if (given[i] != nullptr && *given[i] > UINT32_MAX) {
            return ORV_ERROR(api::kEngBadParam);
        }
        lengths[i] = given[i] != nullptr ? uint32_t(*given[i]) : 0;
    }
    auto len = [&](int i) { return given[i] != nullptr ? &lengths[i] : nullptr; };
    const uint32_t r = db->RwAction_Data(
        create ? StubJobDb_Data::kDataAdd : StubJobDb_Data::kDataUpdate, nullptr, jobGuid,
        share.get(), control != nullptr ? &ctrl : nullptr, controlLength,
        jobType != nullptr ? &type : nullptr, actCode != nullptr ? &act : nullptr,
        operation != nullptr ? &oper : nullptr, len(0), add1 != nullptr ? &b1 : nullptr, len(1),
        add2 != nullptr ? &b2 : nullptr, len(2), add3 != nullptr ? &b3 : nullptr, len(3),
        add4 != nullptr ? &b4 : nullptr, len(4));
    if (r == 0) {
        Stub_JobSupp_JdbSync_UpdateJobDbState();
    }
    return r;
}

uint32_t JDB_GetJob(const char* jobGuid, _JOB_DATA_CONTROL_INFO** control, uint32_t* jobType,
                    char* shareGuid, uint32_t* actCode, void** operation, uint64_t* operationLength,
                    void** add1, uint64_t* add1Length, void** add2, uint64_t* add2Length,
                    void** add3, uint64_t* add3Length, void** add4, uint64_t* add4Length) {
    StubJobDb_Data* db = Jobs(false);
    GuidOut share(shareGuid);
    uint8_t* ctrl = nullptr;
    uint8_t* bufs[5] = {};
    uint32_t lengths[5] = {};
    void** outs[5] = {operation, add1, add2, add3, add4};
    uint64_t* outLengths[5] = {operationLength, add1Length, add2Length, add3Length, add4Length};
    auto buf = [&](int i) { return outs[i] != nullptr ? &bufs[i] : nullptr; };
    auto len = [&](int i) { return outs[i] != nullptr ? &lengths[i] : nullptr; };
    const uint32_t r =
        db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, jobGuid, share.get(),
                          control != nullptr ? &ctrl : nullptr, 0, jobType, actCode, buf(0), len(0),
                          buf(1), len(1), buf(2), len(2), buf(3), len(3), buf(4), len(4));
    if (r != 0) {
        delete[] ctrl;
        for (int i = 0; i < 5; ++i) {
            Wipe(bufs[i], lengths[i]);
            delete[] bufs[i];
        }
        return r;
    }
    if (control != nullptr) {
        *control = ControlCopy<_JOB_DATA_CONTROL_INFO>(ctrl);
    }
    share.Deliver();
    for (int i = 0; i < 5; ++i) {
        if (outs[i] != nullptr) {
            *outs[i] = bufs[i];
        }
        if (outLengths[i] != nullptr) {
            *outLengths[i] = outs[i] != nullptr ? lengths[i] : 0;
        }
    }
    return 0;
}

uint32_t JDB_DeleteJob(const char* jobGuid, bool notify) {
    const uint32_t r = Jobs(false)->RwAction_Data(
        StubJobDb_Data::kDataDelete, nullptr, jobGuid, nullptr, nullptr, 0, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (r == 0 && notify) {
        Stub_JobSupp_JdbSync_UpdateJobDbState();
    }
    return r;
}

uint32_t JDB_GetJobList(CStubMan* manager, _STUB_JOB_QUERY_INFO* query, bool withPasswords) {
    return MissingIsEmpty(Jobs(false)->RwActionList_Data(StubJobDb_Data::kDataList, manager, query,
                                                         nullptr, 0, nullptr, withPasswords));
}

uint32_t JDB_ImportExportJobList(CStubMan* manager, _STUB_JOB_QUERY_INFO* query, bool import,
                                 CLogFile* log) {
    if (query == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // An export replaces only a database of ours, through a file of its own
    // renamed into place (the jobs database's export): the target is not
    // deleted beforehand, so a foreign file there is refused untouched.
    StubJobDb_Data* db = Jobs(import);
    std::vector<std::string> shares;
    const uint32_t r =
        db->RwActionList_Data(import ? StubJobDb_Data::kDataImport : StubJobDb_Data::kDataExport,
                              manager, query, &shares, 0, log, false);
    if (r != 0 && (!import || query->count == 0)) {
        return r;
    }
    uint32_t rs = 0;
    if (!shares.empty()) {
        _STUB_JOB_QUERY_UNC_INFO uncQuery{};
        rs = db->RwActionList_Unc(import ? StubJobDb_Data::kUncImport : StubJobDb_Data::kUncExport,
                                  manager, &uncQuery, &shares, &query->file, 0, log, false);
    }
    if (import && r != 0) {
        return rs != 0 ? rs : r;
    }
    return rs;
}

// --- shares and accounts ----------------------------------------------------

uint32_t JDB_CreateUpdateJobUnc(bool create, const char* shareGuid,
                                const _JOB_UNC_CONTROL_INFO* control, uint32_t controlLength,
                                const void* item, const uint64_t* itemLength) {
    if (itemLength != nullptr && *itemLength > UINT32_MAX) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint8_t* ctrl = reinterpret_cast<uint8_t*>(const_cast<_JOB_UNC_CONTROL_INFO*>(control));
    uint8_t* buf = const_cast<uint8_t*>(static_cast<const uint8_t*>(item));
    uint32_t length = itemLength != nullptr ? uint32_t(*itemLength) : 0;
    return Jobs(true)->RwAction_Unc(create ? StubJobDb_Data::kUncAdd : StubJobDb_Data::kUncUpdate,
                                    nullptr, shareGuid, control != nullptr ? &ctrl : nullptr,
                                    controlLength, item != nullptr ? &buf : nullptr,
                                    itemLength != nullptr ? &length : nullptr);
}

uint32_t JDB_GetJobUnc(const char* shareGuid, _JOB_UNC_CONTROL_INFO** control, void** item,
                       uint64_t* itemLength) {
    uint8_t* ctrl = nullptr;
    uint8_t* buf = nullptr;
    uint32_t length = 0;
    const uint32_t r = Jobs(false)->RwAction_Unc(StubJobDb_Data::kUncGet, nullptr, shareGuid,
                                                 control != nullptr ? &ctrl : nullptr, 0,
                                                 item != nullptr ? &buf : nullptr, &length);
    if (r != 0) {
        delete[] ctrl;
        Wipe(buf, length);
        delete[] buf;
        return r;
    }
    if (control != nullptr) {
        *control = ControlCopy<_JOB_UNC_CONTROL_INFO>(ctrl);
    }
    if (item != nullptr) {
        *item = buf;
    }
    if (itemLength != nullptr) {
        *itemLength = length;
    }
    return 0;
}

uint32_t JDB_DeleteJobUnc(const char* shareGuid) {
    return Jobs(false)->RwAction_Unc(StubJobDb_Data::kUncDelete, nullptr, shareGuid, nullptr, 0,
                                     nullptr, nullptr);
}

uint32_t JDB_GetJobUncList(CStubMan* manager, _STUB_JOB_QUERY_UNC_INFO* query, bool withPasswords) {
    return MissingIsEmpty(Jobs(false)->RwActionList_Unc(
        StubJobDb_Data::kUncList, manager, query, nullptr, nullptr, 0, nullptr, withPasswords));
}

uint32_t JDB_CreateUpdateJobZuv(bool create, const char* accountGuid,
                                const _JOB_ZUV_CONTROL_INFO* control, uint32_t controlLength,
                                const void* item, const uint64_t* itemLength) {
    if (itemLength != nullptr && *itemLength > UINT32_MAX) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint8_t* ctrl = reinterpret_cast<uint8_t*>(const_cast<_JOB_ZUV_CONTROL_INFO*>(control));
    uint8_t* buf = const_cast<uint8_t*>(static_cast<const uint8_t*>(item));
    uint32_t length = itemLength != nullptr ? uint32_t(*itemLength) : 0;
    return Jobs(true)->RwAction_Zuv(create ? StubJobDb_Data::kZuvAdd : StubJobDb_Data::kZuvUpdate,
                                    nullptr, accountGuid, control != nullptr ? &ctrl : nullptr,
                                    controlLength, item != nullptr ? &buf : nullptr,
                                    itemLength != nullptr ? &length : nullptr);
}

uint32_t JDB_GetJobZuv(const char* accountGuid, _JOB_ZUV_CONTROL_INFO** control, void** item,
                       uint64_t* itemLength) {
    uint8_t* ctrl = nullptr;
    uint8_t* buf = nullptr;
    uint32_t length = 0;
    const uint32_t r = Jobs(false)->RwAction_Zuv(StubJobDb_Data::kZuvGet, nullptr, accountGuid,
                                                 control != nullptr ? &ctrl : nullptr, 0,
                                                 item != nullptr ? &buf : nullptr, &length);
    if (r != 0) {
        delete[] ctrl;
        Wipe(buf, length);
        delete[] buf;
        return r;
    }
    if (control != nullptr) {
        *control = ControlCopy<_JOB_ZUV_CONTROL_INFO>(ctrl);
    }
    if (item != nullptr) {
        *item = buf;
    }
    if (itemLength != nullptr) {
        *itemLength = length;
    }
    return 0;
}

uint32_t JDB_GetJobZuvList(CStubMan* manager, Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO* query,
                           bool withPasswords) {
    return MissingIsEmpty(Jobs(false)->RwActionList_Zuv(StubJobDb_Data::kZuvList, manager, query,
                                                        nullptr, 0, nullptr, withPasswords));
}

// --- history ----------------------------------------------------------------

uint32_t JDB_CreateUpdateJobHistory(bool create, const char* historyGuid, const uint8_t* state,
                                    const _JOB_HISTORY_CONTROL_INFO* control,
                                    uint64_t controlLength, const char* jobGuid,
                                    const char* shareGuid, uint64_t startTime, uint32_t result,
                                    const uint32_t* actCode, const void* operation,
                                    const uint64_t* operationLength, const uint8_t* archiveType,
                                    const char* srcHistoryGuid, const char* baseHistoryGuid,
                                    uint64_t archiveId, uint32_t archiveIndex, const void* add1,
                                    const uint64_t* add1Length, const void* add2,
                                    const uint64_t* add2Length, const void* add3,
                                    const uint64_t* add3Length, uint32_t historyFilter) {
    // An update names its entry by GUID or archive: one with neither would
    // rewrite every entry the filter lets through.
    if (!create && (historyGuid == nullptr || *historyGuid == 0) && archiveId == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    StubJobDb_History* db = History(true);
    GuidText history(historyGuid), job(jobGuid), share(shareGuid), src(srcHistoryGuid),
        base(baseHistoryGuid);
    auto in = [](const void* p) { return const_cast<uint8_t*>(static_cast<const uint8_t*>(p)); };
    uint8_t* ctrl = in(control);
    uint8_t* oper = in(operation);
    uint8_t* b1 = in(add1);
    uint8_t* b2 = in(add2);
    uint8_t* b3 = in(add3);
    uint32_t act = actCode != nullptr ? *actCode : 0;
    uint8_t st = state != nullptr ? *state : 0;
    uint8_t type = archiveType != nullptr ? *archiveType : 0;
    uint64_t start = startTime;
    uint64_t arcId = archiveId;
    uint64_t lengths[4] = {};
    const uint64_t* given[4] = {operationLength, add1Length, add2Length, add3Length};
    for (int i = 0; i < 4; ++i) {
        lengths[i] = given[i] != nullptr ? *given[i] : 0;
    }
    auto len = [&](int i) { return given[i] != nullptr ? &lengths[i] : nullptr; };
    const uint32_t r = db->RwAction_History(
        create ? kJobHistoryInsert : kJobHistoryUpdate, nullptr, history.get(), job.get(),
        share.get(), &start, control != nullptr ? &ctrl : nullptr, controlLength, result,
        actCode != nullptr ? &act : nullptr, operation != nullptr ? &oper : nullptr, len(0),
        historyFilter, state != nullptr ? &st : nullptr, archiveType != nullptr ? &type : nullptr,
        src.get(), base.get(), &arcId, archiveIndex, add1 != nullptr ? &b1 : nullptr, len(1),
        add2 != nullptr ? &b2 : nullptr, len(2), add3 != nullptr ? &b3 : nullptr, len(3));
    if (r == 0) {
        VD_Arc::VD_Arc_VDArcList_SetItemRefsCache(false);
    }
    return r;
}

uint32_t JDB_GetJobHistory(const char* historyGuid, char* jobGuid, char* shareGuid,
                           uint64_t* startTime, void** add1, void** add2, void** add3,
                           _JOB_HISTORY_CONTROL_INFO** control, uint32_t* actCode, void** operation,
                           uint64_t* operationLength, uint8_t* archiveType, uint8_t* state,
                           char* srcHistoryGuid, char* baseHistoryGuid, uint32_t historyFilter,
                           uint64_t* archiveId) {
    GuidText history(historyGuid);
    return JDB_GetJobHistoryEx(history.get(), jobGuid, shareGuid, startTime, add1, nullptr, add2,
                               nullptr, add3, nullptr, control, actCode, operation, operationLength,
                               archiveType, state, srcHistoryGuid, baseHistoryGuid, historyFilter,
                               archiveId);
}

uint32_t JDB_GetJobHistoryEx(char* historyGuid, char* jobGuid, char* shareGuid, uint64_t* startTime,
                             void** add1, uint64_t* add1Length, void** add2, uint64_t* add2Length,
                             void** add3, uint64_t* add3Length, _JOB_HISTORY_CONTROL_INFO** control,
                             uint32_t* actCode, void** operation, uint64_t* operationLength,
                             uint8_t* archiveType, uint8_t* state, char* srcHistoryGuid,
                             char* baseHistoryGuid, uint32_t historyFilter, uint64_t* archiveId) {
    StubJobDb_History* db = History(false);
    GuidOut self(historyGuid);
    const bool byGuid = historyGuid != nullptr && *historyGuid != 0;
    GuidText key(byGuid ? historyGuid : nullptr);
    GuidOut job(jobGuid), share(shareGuid), src(srcHistoryGuid), base(baseHistoryGuid);
    uint8_t* ctrl = nullptr;
    uint8_t* oper = nullptr;
    uint8_t* bufs[3] = {};
    uint64_t sizes[3] = {};
    uint64_t operSize = 0;
    void** outs[3] = {add1, add2, add3};
    uint64_t* outSizes[3] = {add1Length, add2Length, add3Length};
    auto buf = [&](int i) { return outs[i] != nullptr ? &bufs[i] : nullptr; };
    auto size = [&](int i) { return outs[i] != nullptr ? &sizes[i] : nullptr; };
    const uint32_t r = db->RwAction_History(
        kJobHistoryRead, nullptr, byGuid ? key.get() : self.get(), job.get(), share.get(),
        startTime, control != nullptr ? &ctrl : nullptr, 0, kJdbNoValue, actCode,
        operation != nullptr ? &oper : nullptr, &operSize, historyFilter, state, archiveType,
        src.get(), base.get(), archiveId, kJdbNoValue, buf(0), size(0), buf(1), size(1), buf(2),
        size(2));
    if (r != 0) {
        delete[] ctrl;
        Wipe(oper, operSize);
        delete[] oper;
        for (int i = 0; i < 3; ++i) {
            delete[] bufs[i];
        }
        return r;
    }
    if (control != nullptr) {
        *control = ControlCopy<_JOB_HISTORY_CONTROL_INFO>(ctrl);
    }
    if (operation != nullptr) {
        *operation = oper;
    }
    if (operationLength != nullptr) {
        *operationLength = operSize;
    }
    for (int i = 0; i < 3; ++i) {
        if (outs[i] != nullptr) {
            *outs[i] = bufs[i];
        }
        if (outSizes[i] != nullptr) {
            *outSizes[i] = outs[i] != nullptr ? sizes[i] : 0;
        }
    }
    if (!byGuid) {
        self.Deliver();
    }
    job.Deliver();
    share.Deliver();
    src.Deliver();
    base.Deliver();
    return 0;
}

uint32_t JDB_DeleteJobHistory(CStubMan* manager, _STUB_JOB_QUERY_HISTORY_INFO* query) {
    return MissingIsEmpty(History(false)->RwActionList_History(kJobHistoryDelete, manager, query,
                                                               false, nullptr, nullptr));
}

uint32_t JDB_GetJobHistoryList(CStubMan* manager, _STUB_JOB_QUERY_HISTORY_INFO* query,
                               bool withPasswords, PtrsList<std::vector<uint8_t>>* refs,
                               PtrsList<_STUB_JOB_HISTORY_ITEM>* items) {
    return MissingIsEmpty(History(false)->RwActionList_History(kJobHistoryList, manager, query,
                                                               withPasswords, refs, items));
}

// --- reports ----------------------------------------------------------------

uint32_t JDB_CreateUpdateJobReport(bool create, const char* reportGuid, const char* historyGuid,
                                   uint64_t startTime, uint64_t endTime, uint32_t result,
                                   const uint32_t* actCode, const char* description,
                                   const void* report, const uint64_t* reportLength) {
    GuidText rep(reportGuid), history(historyGuid);
    std::string desc = description != nullptr ? description : "";
    if (desc.size() >= kJobReportDescSize) {
        desc.resize(kJobReportDescSize - 1);
    }
    uint32_t act = actCode != nullptr ? *actCode : 0;
    uint8_t* buf = const_cast<uint8_t*>(static_cast<const uint8_t*>(report));
    uint64_t length = reportLength != nullptr ? *reportLength : 0;
    return Reports(true)->RwAction_Report(
        create ? kJobReportInsert : kJobReportUpdate, nullptr, rep.get(), history.get(), startTime,
        endTime, result, actCode != nullptr ? &act : nullptr,
        description != nullptr ? desc.data() : nullptr, report != nullptr ? &buf : nullptr,
        reportLength != nullptr ? &length : nullptr);
}

uint32_t JDB_GetJobReport(const char* reportGuid, char* historyGuid, uint32_t* actCode,
                          char* description, void** report, uint64_t* reportLength) {
    GuidText rep(reportGuid);
    GuidOut history(historyGuid);
    std::vector<char> desc(kJobReportDescSize, 0);
    const bool wantDesc = description != nullptr && *description == 0;
    uint8_t* buf = nullptr;
    uint64_t length = 0;
    const uint32_t r = Reports(false)->RwAction_Report(
        kJobReportRead, nullptr, rep.get(), history.get(), kJdbNoTime, kJdbNoTime, kJdbNoValue,
        actCode, wantDesc ? desc.data() : nullptr, report != nullptr ? &buf : nullptr, &length);
    if (r != 0) {
        delete[] buf;
        return r;
    }
    history.Deliver();
    if (wantDesc) {
        // The caller's description room is the report item's.
        std::memcpy(description, desc.data(), kJobReportDescSize);
        description[kJobReportDescSize - 1] = 0;
    }
    if (report != nullptr) {
        *report = buf;
    }
    if (reportLength != nullptr) {
        *reportLength = length;
    }
    return 0;
}

uint32_t JDB_DeleteJobReport(CStubMan* manager, _STUB_JOB_QUERY_REPORT_INFO* query) {
    return MissingIsEmpty(
        Reports(false)->RwActionList_Report(kJobReportDelete, manager, query, 0, nullptr));
}

uint32_t JDB_GetJobReportList(CStubMan* manager, _STUB_JOB_QUERY_REPORT_INFO* query) {
    return MissingIsEmpty(
        Reports(false)->RwActionList_Report(kJobReportList, manager, query, 0, nullptr));
}

uint32_t JDB_ImportExportJobReportList(CStubMan* manager, _STUB_JOB_QUERY_REPORT_INFO* query,
                                       bool import, CLogFile* log) {
    // As for jobs, the export target is not deleted first: the report
    // database writes a file of its own and renames it over a database of
    // ours only.
    return Reports(import)->RwActionList_Report(import ? kJobReportImport : kJobReportExport,
                                                manager, query, 0, log);
}

// --- common -----------------------------------------------------------------

uint32_t JDB_GetDbDir(char* buffer, size_t size, bool create) {
    if (buffer == nullptr || size == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    StubJobDb::GetDbDir(buffer, size, create, false);
    return 0;
}

uint32_t JDB_LockUnlock(bool lock, bool internal) {
    uint32_t r = Jobs(false)->LockUnlock(lock, internal);
    if (r == 0) {
        r = History(false)->LockUnlock(lock, internal);
    }
    return r;
}

void JDB_FreeService() {
    g_jobs.reset();
    g_history.reset();
    g_reports.reset();
    Stub_JobSupp_JdbSync_CloseJobDbState();
    StubJobDb::ResetDbDir();
}
