// The sends of the notification and report acts: a notification of how an
// operation ended, and the reports of stored report entries or of the
// current operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/api/result_codes.h"
#include "crypto/os_random.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/stub1man.h"
#include "entry/zuv/zuv_stub1.h"
#include "entry/zuv/zuv_stub1_kit.h"
#include "entry/zuv/zuv_supp.h"
#include "orv/job_acts.h"
#include "runtime/log_api.h"
#include "stub1/oper_statistic.h"
#include "stub1/ptrs_list.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

using zuv_acts::kZuvLog;

namespace {

// Bit of the settings' option word: mail goes through the mail server.
constexpr uint32_t kMailWaySmtp = 1u << 16;
constexpr size_t kSubjectSize = 1024;
// Where report files for mail are made: a folder of the engine's own, next
// to the jobs folder.
constexpr const char* kReportTempFolder = "zuv_reports";

struct WipedItem {
    _STUB_JOB_ZUV_ITEM v{};
    WipedItem() = default;
    WipedItem(const WipedItem&) = delete;
    WipedItem& operator=(const WipedItem&) = delete;
    ~WipedItem() { crypto::Wipe(&v, sizeof v); }
};

const char* StatusName(uint32_t status) {
    static const char* const kNames[] = {"Green", "Red", "Yellow"};
    return status < 3 ? kNames[status] : "?";
}

bool IsZero(const _GUID& guid) {
    static const _GUID kZero{};
    return std::memcmp(&guid, &kZero, sizeof guid) == 0;
}

std::string GuidText(const _GUID& guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

// A text field of a record, up to its terminator or its end.
std::string Field(const char* field, size_t size) {
    return std::string(field, ::strnlen(field, size));
}

// "txt", "html", "pdf"; empty for any other format (no extension).
const char* FormatName(uint8_t format) {
    static const char* const kFormats[] = {"txt", "html", "pdf"};
    return format < 3 ? kFormats[format] : "";
}

// "report[_wipe]__YYYY_MM_DD__hh_mm_ss__{guid}" of a stored report entry.
std::string ReportName(uint32_t act, uint64_t startTime, const std::string& guidText) {
    struct tm local {};
    const time_t t = static_cast<time_t>(startTime);
    if (startTime == ~uint64_t(0) || ::localtime_r(&t, &local) == nullptr) {
        local = tm{};
        local.tm_year = -1900;
        local.tm_mon = -1;
    }
    char name[160];
    std::snprintf(name, sizeof name, "report%s__%04d_%02d_%02d__%02d_%02d_%02d__{%s}",
                  act == 269 ? "_wipe" : "", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, guidText.c_str());
    return name;
}

// The engine's folder for report files on their way out by mail: made
// 0700, and refused when it is not a folder of this user's.
uint32_t ReportTempFolder(std::string* folder) {
    char jobs[1024] = {};
    if (JDB_GetDbDir(jobs, sizeof jobs, true) != 0 || jobs[0] == '\0') {
        return api::kEngFileIo;
    }
    std::string dir(jobs);
    const size_t slash = dir.find_last_of('/');
    dir = (slash == std::string::npos || slash == 0 ? dir : dir.substr(0, slash)) + "/" +
          kReportTempFolder;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return api::kEngFileIo;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return api::kEngFileIo;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return api::kEngFileIo;
    }
    *folder = dir;
    return 0;
}

// A report file of one stored entry for one mail recipient: a fresh file
// of a name nobody can foresee in the engine's folder, deleted when the
// recipient is done.
class TempReportFile {
public:
    TempReportFile() = default;
    TempReportFile(const TempReportFile&) = delete;
    TempReportFile& operator=(const TempReportFile&) = delete;
    ~TempReportFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    uint32_t Make(const std::string& name, const char* extension) {
        std::string folder;
        if (uint32_t r = ReportTempFolder(&folder); r != 0) {
            return r;
        }
        std::string suffix = extension[0] != '\0' ? std::string(".") + extension : "";
        std::string text = folder + "/" + name + "_XXXXXX" + suffix;
        m_fd = ::mkstemps(text.data(), int(suffix.size()));
        if (m_fd < 0) {
            return api::kEngFileIo;
        }
        m_path = text;
        return 0;
    }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

// Report files are not written in any format yet.
uint32_t WriteReportFile(int, uint8_t, const _STUB_JOB_REPORT_ITEM&) {
    return api::kEngBadOpCode;
}

// The progress of a report run: equal shares per report and, inside one,
// per recipient.
class ReportProgress {
public:
    ReportProgress(CStubMan* manager, bool on, uint32_t code, size_t reports, size_t recipients)
        : m_manager(manager), m_reports(reports), m_recipients(recipients) {
        if (on) {
            m_open = manager->OpenCloseProgress(true, &m_created, &m_enabled, &m_marked, &m_list, 0,
                                                code, false) == 0;
            m_code = code;
        }
    }
    ~ReportProgress() { Close(0); }
    ReportProgress(const ReportProgress&) = delete;
    ReportProgress& operator=(const ReportProgress&) = delete;

    void Step(size_t report, size_t recipient) {
        if (!m_open || m_reports == 0) {
            return;
        }
        const float share = 100.0f / float(m_reports);
        const float inner = m_recipients != 0 ? float(recipient) / float(m_recipients) : 1.0f;
        stub1SetOperPercent(share * (float(report) + inner), 0, 100);
    }
    void Close(uint32_t result) {
        if (m_open) {
            m_manager->OpenCloseProgress(false, &m_created, &m_enabled, &m_marked, &m_list, result,
                                         m_code, false);
        }
        m_open = false;
    }

private:
    CStubMan* m_manager;
    size_t m_reports;
    size_t m_recipients;
    bool m_open = false;
    bool m_created = false;
    bool m_enabled = false;
    bool m_marked = false;
    _PROGRESS_OPERATION_LIST* m_list = nullptr;
    uint32_t m_code = 0;
};

uint32_t SendToOne(const _NetCredentials* mail, const char* subject, const char* text,
                   const char* attachment, const char* address, CLogFile* log) {
    _STUB_NOTIFICATION_RECIPIENT to{};
    to.kind = 0;
    std::snprintf(to.address, sizeof to.address, "%s", address);
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> list;
    list.AddTail(new _STUB_NOTIFICATION_RECIPIENT(to));
    return Stub_ZuvSupp_SendMessage(nullptr, mail, subject, text, attachment, &list, log);
}

}  // namespace

namespace zuv_acts {

bool MailWayIsSmtp() {
    return (CStubMan::GetLayout()->u32(layout::kOffOptions32) & kMailWaySmtp) != 0;
}

}  // namespace zuv_acts

uint32_t CStubMan::ZUV_SendNotification(const void* settingsRecord, uint32_t status,
                                        const char* title, CLogFile* log) {
    const auto* settings = static_cast<const _STUB_NOTIFICATION_INFO*>(settingsRecord);
    if (settings == nullptr) {
        return 0;
    }
    job_acts::JobActLog act("ZUV_SendNotification", log, kZuvLog);
    act.Line("\n");
    act.Line("ZUV notification result status: '%s'\n", StatusName(status));
    if (status > 2) {
        const uint32_t r = ORV_ERROR(api::kEngBadParam);
        JOB_ACT_ERROR(act, r, "Notification result status %u is not valid ... Failed", status);
        act.Close(r);
        return r;
    }
    const _STUB_NOTIFICATION_ITEM& group = settings->status[status];
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> shortList;
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> detailedList;
    if (group.count != 0 && group.recipients != nullptr) {
        Stub_ZuvSupp_GetNotificationRecipients(&group, &shortList, &detailedList);
    }
    // A group whose recipients are all empty reaches nobody either.
    if (shortList.IsEmpty() && detailedList.IsEmpty()) {
        act.Line("!!!Warning: notification is not enabled for current result status.\n");
        act.Close(api::kEngBadParam);
        return api::kEngBadParam;
    }

    WipedItem account;
    void* handle = nullptr;
    const _NetCredentials* mail = nullptr;
    uint32_t r = 0;
    if (zuv_acts::MailWayIsSmtp()) {
        r = Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, kZuvAccountSmtp, &account.v, act.log(),
                                                     true);
        mail = &account.v.credentials;
    } else {
        r = Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, kZuvAccountBo, &account.v, act.log(),
                                                     true);
        if (r == 0) {
            r = Stub_ZuvSupp_Bo_Sign(&account.v.credentials, &handle, act.log());
        }
    }
    if (r != 0) {
        if (handle != nullptr) {
            Stub_ZuvSupp_Bo_SignOut(handle);
        }
        act.Close(r);
        return r;
    }

    char subject[kSubjectSize];
    std::snprintf(subject, sizeof subject, "%s: %s", title != nullptr ? title : "",
                  Stub_ZuvSupp_GetNotifyStatusString(status));
    struct Part {
        const char* name;
        bool shortText;
        const PtrsList<_STUB_NOTIFICATION_RECIPIENT>* list;
    };
    // A short message that reaches nobody (SMS numbers over mail) must not
    // keep the detailed one from the addresses that can be reached: both
    // are tried, the first failure is the result.
    uint32_t result = 0;
    for (const Part& part :
         {Part{"short", true, &shortList}, Part{"detailed", false, &detailedList}}) {
        if (part.list->IsEmpty()) {
            continue;
        }
        char* text = nullptr;
        r = Stub_ZuvSupp_GetNotificationText(&text, part.shortText, status,
                                             &m_ZuvNotificationObjList);
        if (r != 0) {
            JOB_ACT_ERROR(act, r, "Get notification text for %s message ... Failed", part.name);
        } else {
            act.Line("Sending notification for %s message ...\n", part.name);
            r = Stub_ZuvSupp_SendMessage(handle, mail, subject, text, nullptr, part.list,
                                         act.log());
            if (r != 0) {
                JOB_ACT_ERROR(act, r, "Sending notification for %s message ... Failed", part.name);
            }
        }
        delete[] text;
        if (result == 0) {
            result = r;
        }
    }
    r = result;
    if (handle != nullptr) {
        Stub_ZuvSupp_Bo_SignOut(handle);
    }
    act.Close(r);
    return r;
}

uint32_t CStubMan::ZUV_GenerateSendReports(const void* settingsRecord, PtrsList<_GUID>* reports,
                                           const char*, CLogFile* log, uint32_t* generated, int,
                                           bool progress) {
    // The title would head the message of a written report file; no report
    // file is written yet, so no such message is made.
    const auto* settings = static_cast<const _STUB_REPORTING_INFO*>(settingsRecord);
    if (generated != nullptr) {
        *generated = 0;
    }
    if (settings == nullptr || reports == nullptr || reports->IsEmpty()) {
        return 0;
    }
    job_acts::JobActLog act("ZUV_GenerateSendReports", log, kZuvLog);
    PtrsList<_STUB_REPORTING_PARAM> pairs;
    Stub_ZuvSupp_GetReportingParams(settings, &pairs);
    PtrsList<_STUB_REPORTING_RECIPIENT> recipients;
    bool hasMail = false;
    bool hasFolder = false;
    bool hasClient = false;
    Stub_ZuvSupp_GetReportingRecipients(settings, &recipients, &hasMail, &hasFolder, &hasClient);
    if (recipients.IsEmpty()) {
        const uint32_t r = ORV_ERROR(api::kEngBadParam);
        JOB_ACT_ERROR(act, r, "Recipients list is empty ... Failed");
        act.Close(r);
        return r;
    }
    // One all-zero GUID: the report of the operation that just ran, a file
    // the caller made, which only mail recipients get.
    const bool current =
        reports->GetCount() == 1 && reports->Get(0) != nullptr && IsZero(*reports->Get(0));
    if (current && !hasMail) {
        const uint32_t r = ORV_ERROR(api::kEngBadParam);
        JOB_ACT_ERROR(act, r, "Mail recipients list is empty ... Failed");
        act.Close(r);
        return r;
    }

    // Which kinds of recipient can be served, decided once.
    WipedItem mailAccount;
    uint32_t mailRefused = 0;
    uint32_t folderRefused = 0;
    uint32_t clientRefused = 0;
    if (hasMail) {
        mailRefused = Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, kZuvAccountSmtp,
                                                               &mailAccount.v, act.log(), true);
    }
    if (hasFolder) {
        // Report files are not written to folders.
        folderRefused = api::kEngBadOpCode;
    }
    if (hasClient) {
        WipedItem client;
        clientRefused = Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, kZuvAccountVta, &client.v,
                                                                 act.log(), false);
    }
    const _NetCredentials* mail = mailRefused == 0 ? &mailAccount.v.credentials : nullptr;

    ReportProgress bar(this, progress, current ? 937 : 923, reports->GetCount(),
                       recipients.GetCount());
    uint32_t result = 0;
    uint32_t delivered = 0;
    auto fail = [&result](uint32_t r) {
        if (r != 0 && result == 0) {
            result = r;
        }
    };
    size_t index = 0;
    for (const _GUID* guid : *reports) {
        const size_t at = index++;
        if (guid == nullptr || (!current && IsZero(*guid))) {
            bar.Step(at, recipients.GetCount());
            continue;
        }
        const std::string guidText = current ? std::string() : GuidText(*guid);
        _STUB_JOB_REPORT_ITEM entry{};
        if (!current) {
            const uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobReport_Get(this, guid, &entry);
            if (r != 0) {
                JOB_ACT_ERROR(act, r, "Get report item '%s' from db ... Failed", guidText.c_str());
                fail(r);
                std::free(entry.data);
                bar.Step(at, recipients.GetCount());
                continue;
            }
        }
        const std::string name = current ? ReportName(0, uint64_t(::time(nullptr)), guidText)
                                         : ReportName(entry.actCode, entry.startTime, guidText);
        bool reached = false;
        size_t step = 0;
        for (const _STUB_REPORTING_RECIPIENT* to : recipients) {
            uint32_t r = 0;
            if (to->kind == 2 && clientRefused == 0) {
                r = ORV_ERROR(api::kEngBadOpCode);
                JOB_ACT_ERROR(act, r, "Sending repclient report '%s' ... Failed", name.c_str());
            } else if (to->kind == 0 && mail != nullptr && current) {
                const std::string path = Field(to->mail.reportPath, sizeof to->mail.reportPath);
                if (path.empty()) {
                    r = ORV_ERROR(api::kEngBadParam);
                    JOB_ACT_ERROR(act, r, "Report path for reporting message ... Failed");
                } else {
                    std::string subject = Field(to->mail.subject, sizeof to->mail.subject);
                    if (subject.empty()) {
                        subject = GetFileNameFromPath(path.c_str());
                    }
                    act.Line("Sending notification for reporting message ...\n");
                    const std::string address = Field(to->mail.address, sizeof to->mail.address);
                    r = SendToOne(mail, subject.c_str(), "", path.c_str(), address.c_str(),
                                  act.log());
                    if (r != 0) {
                        JOB_ACT_ERROR(act, r, "Sending reporting message ... Failed");
                    }
                    reached = reached || r == 0;
                }
            } else if (to->kind == 0 && mail != nullptr) {
                const char* format = FormatName(to->format);
                TempReportFile file;
                r = file.Make(name, format);
                if (r == 0) {
                    r = WriteReportFile(file.fd(), to->format, entry);
                }
                if (r != 0) {
                    r = ORV_ERROR(r);
                    JOB_ACT_ERROR(act, r, "Generating '%s' report to file '%s' ... Failed", format,
                                  file.path().c_str());
                }
            }
            fail(r);
            bar.Step(at, ++step);
        }
        if (reached) {
            ++delivered;
        }
        std::free(entry.data);
    }
    bar.Close(result);
    if (result == 0) {
        result = mailRefused != 0     ? mailRefused
                 : folderRefused != 0 ? folderRefused
                                      : clientRefused;
    }
    if (generated != nullptr) {
        *generated = delivered;
    }
    act.Close(result);
    return result;
}

uint32_t CStubMan::ZUV_SendReport(void* record, size_t length) {
    if (record == nullptr) {
        return 0;
    }
    // The pairs and recipients follow the head in the record itself.
    const auto* settings = static_cast<const _STUB_REPORTING_INFO*>(record);
    if (length < sizeof(_STUB_REPORTING_INFO) ||
        length < ReportingInfoSize(settings->paramCount, settings->recipientCount)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    job_acts::JobActLog act("ZUV_SendReport", nullptr, kZuvLog);
    PtrsList<_GUID> current;
    current.AddTail(new _GUID{});
    const uint32_t r = ZUV_GenerateSendReports(record, &current, "", act.log(), nullptr, 0, true);
    act.Close(r);
    return r;
}
