// The report acts (list, delete, import, export, generate) and the report a
// wipe leaves when it ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_db_report.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/name_tables.h"
#include "entry/stub1man.h"
#include "orv/job_acts.h"
#include "runtime/log_api.h"
#include "zodure/zodure.h"

namespace {

using job_acts::JobActLog;

std::string GuidText(const void* guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

std::string ReportDbText() {
    char dir[1024] = {};
    JDB_GetDbDir(dir, sizeof dir, false);
    return std::string(dir) + "/jdb_report.db";
}

// The wipe request's report GUID, which the wipe and the act log read.
constexpr size_t kWipeReportIdOffset = offsetof(_WIPE_PARAMETERS, ReportID);

}  // namespace

uint32_t CStubMan::JOB_JobReport_Query(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_REPORT_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(record);
    FreeStubActMemory(919, query);
    r = JDB_GetJobReportList(this, query);
    Stub_JobSupp::Stub_JobSupp_HandOutJobReportItems(query);
    return r;
}

uint32_t CStubMan::JOB_JobReport_DeleteQuery(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_REPORT_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(record);
    FreeStubActMemory(920, query);
    JobActLog log("JOB_JobReport_DeleteQuery");
    // A query without any condition deletes every report only with the
    // delete-all bit, which the database checks.
    r = JDB_DeleteJobReport(this, query);
    if (r != 0) {
        JOB_ACT_ERROR(log, r, "Delete job reports ... Failed");
    }
    log.Line("Total items deleted: %u\n", r == 0 ? query->count : 0u);
    log.Close(r);
    return r;
}

uint32_t CStubMan::JOB_JobReport_ImportExportQuery(void* record, size_t length, int import) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_REPORT_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(record);
    FreeStubActMemory(import != 0 ? 921 : 922, query);
    query->file.path[sizeof query->file.path - 1] = 0;
    JobActLog log("JOB_JobReport_ImportExportQuery");
    log.Line("Import: %s\n", job_acts::YesNo(import != 0));
    log.Line("Path  : '%s'\n", job_keys::ScrubPathForLog(query->file.path).c_str());
    r = JDB_ImportExportJobReportList(this, query, import != 0, log.log());
    Stub_JobSupp::Stub_JobSupp_HandOutJobReportItems(query);
    log.Line("Total reports %s: %u\n", import != 0 ? "imported" : "exported",
             r == 0 ? query->count : 0u);
    log.Close(r);
    return r;
}

uint32_t CStubMan::JOB_JobReport_GenerateQuery(void* record, size_t length) {
    uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_REPORT_INFO));
    if (r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(record);
    // The count is written anew: an earlier list must not outlive it.
    FreeStubActMemory(923, query);
    JobActLog log("JOB_JobReport_GenerateQuery");
    const auto* settings = static_cast<const _STUB_REPORTING_INFO*>(m_pZuvReporting);
    if (settings == nullptr) {
        r = ORV_ERROR(api::kEngBadParam);
        JOB_ACT_ERROR(log, r, "Reporting info is not set ... Failed");
        log.Close(r);
        return r;
    }
    auto copy = std::make_unique<_STUB_JOB_QUERY_REPORT_INFO>(*query);
    copy->maxItems = 0;
    copy->skipItems = 0;
    copy->flags &= uint16_t(~(kJobReportQueryCountOnly | kJobReportQueryByDate));
    copy->count = 0;
    copy->items = nullptr;
    r = JDB_GetJobReportList(this, copy.get());
    log.Line("Total reports queried: %u\n", r == 0 ? copy->count : 0u);
    log.Line("\n");
    query->count = 0;
    if (r == 0 && copy->count > 0 && copy->items != nullptr) {
        // The items stay the copy's; the list only points at them.
        PtrsList<_GUID> reports;
        reports.SetOwnsItems(false);
        for (uint32_t i = 0; i < copy->count; ++i) {
            reports.AddTail(&copy->items[i].reportGuid);
        }
        const std::string title(settings->title, strnlen(settings->title, sizeof settings->title));
        r = ZUV_GenerateSendReports(
            settings, &reports, title.empty() ? getMessage(204) : title.c_str(), log.log(),
            &query->count, (query->flags & kJobReportQueryGenerate) != 0 ? 1 : 0, false);
        log.Line("Total reports generated: %u\n", query->count);
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(copy.get(), nullptr);
    log.Close(r);
    return r;
}

uint32_t CStubMan::JOB_JobReport_Create(int32_t code, const void* request, uint64_t startTime,
                                        uint64_t endTime, uint32_t result, const void* report) {
    JobActLog log("JOB_JobReport_Create");
    const char* name = GetActCodeTextNonLocalized(uint32_t(code));
    log.Line("Operation                : '%s'\n", name != nullptr ? name : "");
    _GUID reportGuid{};
    uint32_t r = Stub_JobSupp::Stub_JobSupp_GetUniqueGuid(&reportGuid, log.log());
    if (r != 0) {
        JOB_ACT_ERROR(log, r, "Create unique job report guid ... Failed");
        log.Close(r);
        return r;
    }
    const std::string reportText = GuidText(&reportGuid);
    log.Line("New job report guid      : '%s'\n", reportText.c_str());
    if (code != 269) {
        r = ORV_ERROR(api::kEngNotImplemented);
        JOB_ACT_ERROR(log, r, "Job code %u is not implemented", uint32_t(code));
        log.Close(r);
        return r;
    }

    const auto* params = static_cast<const _WIPE_PARAMETERS*>(request);
    const auto* info = static_cast<const _WIPE_REPORT_INFO*>(report);
    uint8_t* storedParams = nullptr;
    uint8_t* storedReport = nullptr;
    if (params != nullptr) {
        r = Stub_JobSupp_JdbOp_Wipe_FillJobFromInfo(this, params, &storedParams,
                                                    reportText.c_str());
    }
    if (r == 0 && info != nullptr) {
        r = Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(this, info, &storedReport,
                                                          reportText.c_str());
    }
    if (r != 0) {
        JOB_ACT_ERROR(log, r, "Convert wipe records ... Failed");
        Stub_JobSupp_JdbOp_FreeJob(storedParams);
        Stub_JobSupp_JdbOp_FreeJob(storedReport);
        log.Close(r);
        return r;
    }

    // The history entry is a record of the wipe; the report is made
    // without it when it cannot be written.
    char history[Stub_JobSupp::kJobGuidTextSize] = {};
    if (storedParams != nullptr) {
        const uint64_t size = Stub_JobSupp_JdbOp_JobSize(storedParams, SIZE_MAX);
        const uint32_t h = JobSuppDirect::JobHistory_Create(this, 0, 269, result, 0, nullptr,
                                                            history, nullptr, nullptr, nullptr,
                                                            nullptr, storedParams, size, startTime);
        if (h == 0) {
            log.Line("New job history guid     : '%s'\n", history);
        } else {
            history[0] = 0;
            JOB_ACT_ERROR(log, h, "Create operation history ... Failed");
        }
    }

    char* description = nullptr;
    const size_t infoSize = info != nullptr ? Stub_JobSupp_JdbOp_WipeReport_InfoSize(info) : 0;
    if (Stub_JobSupp::Stub_JobSupp_GetReportOperDesc(this, &description, 269, info, infoSize) !=
        0) {
        delete[] description;
        description = nullptr;
    }
    const uint32_t act = 269;
    const uint64_t reportLength =
        storedReport != nullptr ? Stub_JobSupp_JdbOp_JobSize(storedReport, SIZE_MAX) : 0;
    r = JDB_CreateUpdateJobReport(true, reportText.c_str(), history[0] != 0 ? history : nullptr,
                                  startTime, endTime, result, &act,
                                  description != nullptr ? description : "", storedReport,
                                  storedReport != nullptr ? &reportLength : nullptr);
    const std::string db = ReportDbText();
    if (r == 0) {
        log.Line("Create job report '%s' in database '%s' ... Ok\n", reportText.c_str(),
                 db.c_str());
        if (params != nullptr) {
            // The wipe hands its own request, which it reads back.
            std::memcpy(reinterpret_cast<uint8_t*>(const_cast<_WIPE_PARAMETERS*>(params)) +
                            kWipeReportIdOffset,
                        &reportGuid, sizeof reportGuid);
        }
    } else {
        JOB_ACT_ERROR(log, r, "Create job report '%s' in database '%s' ... Failed",
                      reportText.c_str(), db.c_str());
    }
    delete[] description;
    Stub_JobSupp_JdbOp_FreeJob(storedParams);
    Stub_JobSupp_JdbOp_FreeJob(storedReport);
    log.Close(r);
    return r;
}
