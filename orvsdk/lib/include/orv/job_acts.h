// The job acts' records: jobs, their queries, history and report items,
// network shares and notification accounts. Part of the published act
// interface (acts.h includes it); packed, little-endian, sizes fixed.
//
// The caller allocates every record at its size. A query ends with a count
// and the address of an array the engine allocates; the caller reads it and
// hands the record back with the act's code (act 348), which frees the array
// and every buffer its items point at and zeroes the count and the address.
// Texts are NUL-terminated UTF-8 within their field. GUIDs of all zeros mean
// "none". Times are seconds since 1970, all ones meaning "not set".
#pragma once

#include <cstddef>
#include <cstdint>

// The records below hold acts.h's shared records; acts.h includes this
// header at its end, so either may come first.
#include "orv/acts.h"

// The records hold the engine's addresses as 8 bytes.
static_assert(sizeof(void*) == 8);

#pragma pack(push, 1)

// A GUID as stored: the first three fields little-endian, the last eight
// bytes as they are (the text form reads the first three byte-reversed).
struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(_GUID) == 16);

inline constexpr uint64_t kJobTimeNotSet = ~uint64_t(0);

// The job's schedule as the task scheduler takes it, 357 bytes.
struct _SCHE_TASK_INFO {
    char account[277];  // stored enciphered over its first 276 bytes
    char password[33];  // stored enciphered over its first 32 bytes
    int16_t timeFields[12];
    uint32_t value334;  // the scheduler's own values
    uint32_t value338;
    uint8_t value342;
    uint32_t kind;  // kScheKind*
    union {
        uint16_t kind1;
        struct {
            uint32_t value;
            uint16_t extra;  // kinds 3 and 4 only
        } kind234;
        uint8_t kind7;
        uint8_t raw[6];
    } kindData;
    uint32_t taskFlags;  // kScheTask*
};
static_assert(sizeof(_SCHE_TASK_INFO) == 357);
static_assert(offsetof(_SCHE_TASK_INFO, password) == 277);
static_assert(offsetof(_SCHE_TASK_INFO, timeFields) == 310);
static_assert(offsetof(_SCHE_TASK_INFO, value334) == 334);
static_assert(offsetof(_SCHE_TASK_INFO, value338) == 338);
static_assert(offsetof(_SCHE_TASK_INFO, value342) == 342);
static_assert(offsetof(_SCHE_TASK_INFO, kind) == 343);
static_assert(offsetof(_SCHE_TASK_INFO, kindData) == 347);
static_assert(offsetof(_SCHE_TASK_INFO, kindData.kind234.extra) == 351);
static_assert(offsetof(_SCHE_TASK_INFO, taskFlags) == 353);
inline constexpr size_t kScheTaskAccountCipherSize = 276;
inline constexpr size_t kScheTaskPasswordCipherSize = 32;
// A schedule is present when any byte of this span is not zero.
inline constexpr size_t kScheTaskScheduleOffset = 310;
inline constexpr size_t kScheTaskScheduleSize = 43;
inline constexpr uint32_t kScheKindNoProgressWindows = 6;
inline constexpr uint32_t kScheTaskDeleteAfterWork = 1u << 0;
inline constexpr uint32_t kScheTaskRunMinimized = 1u << 1;
inline constexpr uint32_t kScheTaskDisabled = 1u << 2;
inline constexpr uint32_t kScheTaskShowProgress = 1u << 3;
inline constexpr uint32_t kScheTaskWakeUp = 1u << 4;
inline constexpr uint32_t kScheTaskNeedsAttention = 1u << 5;
inline constexpr uint32_t kScheTaskRunIfExpired = 1u << 6;

inline bool ScheTaskHasSchedule(const _SCHE_TASK_INFO& task) {
    const auto* p = reinterpret_cast<const uint8_t*>(&task) + kScheTaskScheduleOffset;
    for (size_t i = 0; i < kScheTaskScheduleSize; ++i) {
        if (p[i] != 0) {
            return true;
        }
    }
    return false;
}

// One e-mail address or SMS number of a notification, 258 bytes.
struct _STUB_NOTIFICATION_RECIPIENT {
    uint8_t kind;  // 0 e-mail, 1 SMS, others ignored
    char address[257];
};
static_assert(sizeof(_STUB_NOTIFICATION_RECIPIENT) == 258);

// The recipients of one result status, 16 bytes.
struct _STUB_NOTIFICATION_ITEM {
    uint32_t flags;  // bit 0: e-mail recipients get the detailed message
    uint32_t count;
    _STUB_NOTIFICATION_RECIPIENT* recipients;
};
static_assert(sizeof(_STUB_NOTIFICATION_ITEM) == 16);

// Notification settings (act 935 and a job's), 560 bytes.
struct _STUB_NOTIFICATION_INFO {
    char title[512];
    _STUB_NOTIFICATION_ITEM status[3];  // success, failure, with warnings
};
static_assert(sizeof(_STUB_NOTIFICATION_INFO) == 560);
static_assert(offsetof(_STUB_NOTIFICATION_INFO, status) == 512);

// A name and value text pair of the report settings, 16 bytes.
struct _STUB_REPORTING_PARAM {
    char* name;
    char* value;
};
static_assert(sizeof(_STUB_REPORTING_PARAM) == 16);

// One recipient of the reports, 2307 bytes.
struct _STUB_REPORTING_RECIPIENT {
    uint8_t kind;    // 0 mail, 1 folder or file, 2 report client
    uint8_t format;  // 0 txt, 1 html, 2 pdf
    union {
        struct {
            char path[1024];
            uint8_t isFile;  // 1: the path names the report file itself
        } folder;
        struct {
            char address[257];
            char reportPath[1024];
            char subject[1024];
        } mail;
    };
};
static_assert(sizeof(_STUB_REPORTING_RECIPIENT) == 2307);
static_assert(offsetof(_STUB_REPORTING_RECIPIENT, folder.isFile) == 1026);
static_assert(offsetof(_STUB_REPORTING_RECIPIENT, mail.reportPath) == 259);
static_assert(offsetof(_STUB_REPORTING_RECIPIENT, mail.subject) == 1283);

// Report settings (act 936 and a job's): this head, then `paramCount`
// pairs, then `recipientCount` recipients, in one buffer.
struct _STUB_REPORTING_INFO {
    char title[512];
    char text[1024];
    uint32_t paramCount;
    uint32_t recipientCount;
};
static_assert(sizeof(_STUB_REPORTING_INFO) == 1544);
static_assert(offsetof(_STUB_REPORTING_INFO, paramCount) == 1536);

// The bytes a report settings record of these counts takes.
inline constexpr size_t ReportingInfoSize(uint32_t params, uint32_t recipients) {
    return sizeof(_STUB_REPORTING_INFO) + size_t(params) * sizeof(_STUB_REPORTING_PARAM) +
           size_t(recipients) * sizeof(_STUB_REPORTING_RECIPIENT);
}

// One job, 1069 bytes: the record of acts 897 to 900 and the item of job
// lists.
struct _STUB_JOB_INFO {
    _GUID jobGuid;  // zero in act 897: a new job, its GUID written back
    _GUID uncGuid;  // the share whose credentials its locations use
    _GUID lastHistoryGuid;
    char name[80];
    char description[512];
    uint16_t flags;  // kJobFlag*
    uint8_t reserved642[2];
    _SCHE_TASK_INFO schedule;
    uint64_t lastStartTime;
    uint64_t nextRunTime;  // always all ones: no scheduler
    uint32_t state;        // kJobState*
    uint32_t jobType;      // kJobType*
    uint32_t lastResult;
    uint32_t operActCode;  // 833, 834, 836, 837, 840, 858, 869, 872
    uint32_t operRecordLength;
    void* operRecord;
    _STUB_NOTIFICATION_INFO* notification;
    _STUB_REPORTING_INFO* reporting;
    void* generateScript;  // a _STUB1_GENERATE_SCRIPT record (act 899)
};
static_assert(sizeof(_STUB_JOB_INFO) == 1069);
static_assert(offsetof(_STUB_JOB_INFO, uncGuid) == 16);
static_assert(offsetof(_STUB_JOB_INFO, lastHistoryGuid) == 32);
static_assert(offsetof(_STUB_JOB_INFO, name) == 48);
static_assert(offsetof(_STUB_JOB_INFO, description) == 128);
static_assert(offsetof(_STUB_JOB_INFO, flags) == 640);
static_assert(offsetof(_STUB_JOB_INFO, schedule) == 644);
static_assert(offsetof(_STUB_JOB_INFO, lastStartTime) == 1001);
static_assert(offsetof(_STUB_JOB_INFO, nextRunTime) == 1009);
static_assert(offsetof(_STUB_JOB_INFO, state) == 1017);
static_assert(offsetof(_STUB_JOB_INFO, jobType) == 1021);
static_assert(offsetof(_STUB_JOB_INFO, lastResult) == 1025);
static_assert(offsetof(_STUB_JOB_INFO, operActCode) == 1029);
static_assert(offsetof(_STUB_JOB_INFO, operRecordLength) == 1033);
static_assert(offsetof(_STUB_JOB_INFO, operRecord) == 1037);
static_assert(offsetof(_STUB_JOB_INFO, notification) == 1045);
static_assert(offsetof(_STUB_JOB_INFO, reporting) == 1053);
static_assert(offsetof(_STUB_JOB_INFO, generateScript) == 1061);

inline constexpr uint16_t kJobFlagHasSchedule = 1u << 0;
inline constexpr uint16_t kJobFlagHasArchives = 1u << 1;
inline constexpr uint16_t kJobFlagHasDirList = 1u << 2;
inline constexpr uint16_t kJobFlagShutdown = 1u << 3;
inline constexpr uint16_t kJobFlagPowerSaving = 1u << 4;
inline constexpr uint16_t kJobFlagRunNow = 1u << 5;
inline constexpr uint16_t kJobFlagResetChain = 1u << 6;
inline constexpr uint16_t kJobFlagShowWindow = 1u << 7;
inline constexpr uint16_t kJobFlagScheduleImportFailed = 1u << 8;
inline constexpr uint16_t kJobFlagScheduleNeedsAttention = 1u << 9;
inline constexpr uint16_t kJobFlagObjectsImportFailed = 1u << 10;
inline constexpr uint16_t kJobFlagCaller = 1u << 11;
inline constexpr uint16_t kJobFlagPinArchive = 1u << 12;

inline constexpr uint32_t kJobStateNotScheduled = 0;
inline constexpr uint32_t kJobStateObsolete = 1;
inline constexpr uint32_t kJobStateFailed = 2;
inline constexpr uint32_t kJobStateSuccess = 3;
inline constexpr uint32_t kJobStateReady = 4;
inline constexpr uint32_t kJobStatePreparing = 5;
inline constexpr uint32_t kJobStateRunning = 6;
inline constexpr uint32_t kJobStateDisabled = 7;
inline constexpr uint32_t kJobStateDeleted = 8;
inline constexpr uint32_t kJobStateNoJob = 9;

inline constexpr uint32_t kJobTypeNone = 0;
inline constexpr uint32_t kJobTypeBackupSet = 1;
inline constexpr uint32_t kJobTypeTemporary = 2;

// The operation act-code filter of the queries: any of them, ending at the
// first 0.
inline constexpr size_t kJobQueryActCodes = 10;

// Acts 901 to 905 and 915, 2123 bytes.
struct _STUB_JOB_QUERY_INFO {
    _GUID jobGuid;
    _GUID uncGuid;  // act 915: the share whose dependants are wanted
    uint32_t actCodes[kJobQueryActCodes];
    uint32_t jobType;   // 0 any
    _OBJ_REF object;    // act 833 jobs backing up this partition
    _GUID hyperVGuid;   // act 836 jobs of this machine
    uint32_t maxItems;  // 0 no limit
    uint32_t skipItems;
    uint8_t flags;  // kJobQuery*
    uint8_t reserved265[3];
    _STUB_FILE_INFO file;  // acts 903 and 904: the database to import or export
    uint32_t count;        // out
    _STUB_JOB_INFO* items;
};
static_assert(sizeof(_STUB_JOB_QUERY_INFO) == 2123);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, actCodes) == 32);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, jobType) == 72);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, object) == 76);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, hyperVGuid) == 240);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, maxItems) == 256);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, skipItems) == 260);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, flags) == 264);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, file) == 268);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, count) == 2111);
static_assert(offsetof(_STUB_JOB_QUERY_INFO, items) == 2115);

inline constexpr uint8_t kJobQueryCountOnly = 1u << 0;
inline constexpr uint8_t kJobQueryFillOperation = 1u << 1;
inline constexpr uint8_t kJobQueryDeleteArchives = 1u << 2;
inline constexpr uint8_t kJobQueryBrokenOnly = 1u << 3;
inline constexpr uint8_t kJobQueryTasksOnly = 1u << 4;
inline constexpr uint8_t kJobQueryDisableTasks = 1u << 5;
inline constexpr uint8_t kJobQueryFillNotification = 1u << 6;
inline constexpr uint8_t kJobQueryFillReporting = 1u << 7;

// The element of a list grouped by start date, 13 bytes.
struct _STUB_JOB_DATE_COUNT {
    char date[9];  // eight digits, year, month, day
    uint32_t count;
};
static_assert(sizeof(_STUB_JOB_DATE_COUNT) == 13);

// One history entry, 2319 bytes: the item of history lists and the record
// of acts 909 and 910. The archives' code reads it by offset too (`bytes`).
struct _STUB_JOB_HISTORY_ITEM {
    union {
        struct {
            _GUID historyGuid;
            _GUID jobGuid;
            _GUID uncGuid;
            uint8_t flags;  // kJobHistoryItem*
            uint8_t reserved49[3];
            uint64_t startTime;
            uint64_t endTime;
            uint32_t jobState;      // kJobState*
            uint32_t jobType;       // kJobType*
            uint32_t historyState;  // kJobHistoryState*
            uint32_t result;
            uint16_t archiveFlags;  // kJobHistoryArc*
            uint8_t reserved86[2];
            uint8_t archiveType;
            uint32_t retentionResult;
            uint32_t checkResult;
            uint64_t checkTime;  // all ones: never checked
            uint64_t archiveSize;
            uint64_t itemsSize;
            _GUID sourceHistoryGuid;
            _GUID baseHistoryGuid;
            uint8_t backupSetPolicy[10];  // with kJobHistoryArcPolicy
            // The archive: jobGuid1 is the chain's history GUID, jobGuid2
            // the share's.
            _VIRTUAL_DRIVES_ARCHIVE_SELECTOR archive;
            uint32_t operActCode;
            uint32_t operRecordLength;
            void* operRecord;
        };
        uint8_t bytes[2319];
    };
};
static_assert(sizeof(_STUB_JOB_HISTORY_ITEM) == 2319);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, jobGuid) == 16);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, uncGuid) == 32);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, flags) == 48);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, startTime) == 52);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, endTime) == 60);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, jobState) == 68);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, jobType) == 72);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, historyState) == 76);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, result) == 80);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archiveFlags) == 84);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archiveType) == 88);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, retentionResult) == 89);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, checkResult) == 93);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, checkTime) == 97);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archiveSize) == 105);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, itemsSize) == 113);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, sourceHistoryGuid) == 121);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, baseHistoryGuid) == 137);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, backupSetPolicy) == 153);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archive) == 163);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archive.jobGuid1) == 171);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archive.jobGuid2) == 187);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archive.location) == 203);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archive.location.path) == 368);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, archive.location.netCredentials) == 1392);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, operActCode) == 2303);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, operRecordLength) == 2307);
static_assert(offsetof(_STUB_JOB_HISTORY_ITEM, operRecord) == 2311);

inline constexpr uint8_t kJobHistoryItemCurrentRun = 1u << 0;
inline constexpr uint8_t kJobHistoryItemHasArchive = 1u << 1;
inline constexpr uint8_t kJobHistoryItemThisProcess = 1u << 2;
inline constexpr uint8_t kJobHistoryItemNotifyConfigured = 1u << 3;
inline constexpr uint8_t kJobHistoryItemNotifySent = 1u << 4;
inline constexpr uint8_t kJobHistoryItemReportConfigured = 1u << 5;
inline constexpr uint8_t kJobHistoryItemReportSent = 1u << 6;

inline constexpr uint16_t kJobHistoryArcPolicy = 1u << 14;

inline constexpr uint32_t kJobHistoryStateNotSet = 0;
inline constexpr uint32_t kJobHistoryStateValid = 1;
inline constexpr uint32_t kJobHistoryStateInvalid = 2;
inline constexpr uint32_t kJobHistoryStateBroken = 3;
inline constexpr uint32_t kJobHistoryStateHistory = 4;
inline constexpr uint32_t kJobHistoryStateExternal = 5;
inline constexpr uint32_t kJobHistoryStateFailed = 6;

// Acts 906 to 908 and 915, 198 bytes. A zero field applies no condition.
struct _STUB_JOB_QUERY_HISTORY_INFO {
    _GUID historyGuid;
    _GUID jobGuid;
    _GUID uncGuid;
    uint32_t actCodes[kJobQueryActCodes];
    uint32_t resultFilter;   // 0 none, 1 succeeded, 2 failed
    uint32_t historyFilter;  // kJobHistoryFilter*
    uint32_t archiveTypeFilter;
    uint32_t baseArchiveFilter;  // 1: only entries of archive index 0
    char startDateFrom[9];       // alone: an exact date
    char startDateTo[9];
    uint32_t startedWithinDays;
    _GUID sourceHistoryGuid;
    _GUID baseHistoryGuid;
    uint64_t archiveGuid;
    uint32_t order;  // 1 start time, 2 start date (grouping only)
    uint32_t descending;
    uint32_t maxItems;  // 0 no limit
    uint32_t skipItems;
    uint8_t flags;  // kJobHistoryQuery*
    uint8_t reserved183[3];
    uint32_t count;  // out
    // Or _STUB_JOB_DATE_COUNT elements with kJobHistoryQueryByDate.
    _STUB_JOB_HISTORY_ITEM* items;
};
static_assert(sizeof(_STUB_JOB_QUERY_HISTORY_INFO) == 198);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, actCodes) == 48);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, resultFilter) == 88);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, historyFilter) == 92);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, archiveTypeFilter) == 96);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, baseArchiveFilter) == 100);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, startDateFrom) == 104);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, startDateTo) == 113);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, startedWithinDays) == 122);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, sourceHistoryGuid) == 126);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, baseHistoryGuid) == 142);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, archiveGuid) == 158);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, order) == 166);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, descending) == 170);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, maxItems) == 174);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, skipItems) == 178);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, flags) == 182);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, count) == 186);
static_assert(offsetof(_STUB_JOB_QUERY_HISTORY_INFO, items) == 190);

inline constexpr uint32_t kJobHistoryFilterNone = 0;
inline constexpr uint32_t kJobHistoryFilterHistory = 1;
inline constexpr uint32_t kJobHistoryFilterNotHistory = 2;
inline constexpr uint32_t kJobHistoryFilterValid = 3;
inline constexpr uint32_t kJobHistoryFilterFailed = 4;

inline constexpr uint8_t kJobHistoryQueryCountOnly = 1u << 0;
inline constexpr uint8_t kJobHistoryQueryFillOperation = 1u << 1;
inline constexpr uint8_t kJobHistoryQueryByDate = 1u << 2;
inline constexpr uint8_t kJobHistoryQueryUpdateState = 1u << 3;

// One report entry, 2116 bytes.
struct _STUB_JOB_REPORT_ITEM {
    _GUID reportGuid;
    _GUID historyGuid;
    uint64_t startTime;
    uint64_t endTime;
    uint32_t result;
    char description[2048];
    uint32_t actCode;
    uint32_t dataLength;
    void* data;  // for a wipe, the wipe report record
};
static_assert(sizeof(_STUB_JOB_REPORT_ITEM) == 2116);
static_assert(offsetof(_STUB_JOB_REPORT_ITEM, startTime) == 32);
static_assert(offsetof(_STUB_JOB_REPORT_ITEM, endTime) == 40);
static_assert(offsetof(_STUB_JOB_REPORT_ITEM, result) == 48);
static_assert(offsetof(_STUB_JOB_REPORT_ITEM, description) == 52);
static_assert(offsetof(_STUB_JOB_REPORT_ITEM, actCode) == 2100);
static_assert(offsetof(_STUB_JOB_REPORT_ITEM, dataLength) == 2104);
static_assert(offsetof(_STUB_JOB_REPORT_ITEM, data) == 2108);

// Acts 919 to 923, 4043 bytes.
struct _STUB_JOB_QUERY_REPORT_INFO {
    _GUID reportGuid;
    _GUID historyGuid;
    uint32_t actCodes[kJobQueryActCodes];
    uint32_t resultFilter;
    char startDateFrom[9];
    char startDateTo[9];
    uint32_t startedWithinDays;
    char endDateFrom[9];
    char endDateTo[9];
    uint32_t endedWithinDays;
    char description[2048];  // an SQL LIKE pattern
    uint32_t order;          // 1 start time, 2 start date, 3 end time
    uint32_t descending;
    uint32_t maxItems;
    uint32_t skipItems;
    uint16_t flags;  // kJobReportQuery*
    uint8_t reserved2186[2];
    _STUB_FILE_INFO file;  // acts 921 and 922
    uint32_t count;        // out
    // Or _STUB_JOB_DATE_COUNT elements with kJobReportQueryByDate.
    _STUB_JOB_REPORT_ITEM* items;
};
static_assert(sizeof(_STUB_JOB_QUERY_REPORT_INFO) == 4043);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, actCodes) == 32);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, resultFilter) == 72);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, startDateFrom) == 76);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, startDateTo) == 85);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, startedWithinDays) == 94);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, endDateFrom) == 98);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, endDateTo) == 107);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, endedWithinDays) == 116);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, description) == 120);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, order) == 2168);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, descending) == 2172);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, maxItems) == 2176);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, skipItems) == 2180);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, flags) == 2184);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, file) == 2188);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, count) == 4031);
static_assert(offsetof(_STUB_JOB_QUERY_REPORT_INFO, items) == 4035);

inline constexpr uint16_t kJobReportQueryCountOnly = 1u << 0;
inline constexpr uint16_t kJobReportQueryFillData = 1u << 1;
inline constexpr uint16_t kJobReportQueryByDate = 1u << 2;
inline constexpr uint16_t kJobReportQueryGenerate = 1u << 3;

// One network share, 1774 bytes: the record of acts 911 and 914 and the
// item of share lists.
struct _STUB_JOB_UNC_ITEM {
    _GUID guid;  // zero in act 911: a new share
    char name[80];
    char path[1024];              // two slashes, server, slash, share
    _NetCredentials credentials;  // kind 1 when given
};
static_assert(sizeof(_STUB_JOB_UNC_ITEM) == 1774);
static_assert(offsetof(_STUB_JOB_UNC_ITEM, name) == 16);
static_assert(offsetof(_STUB_JOB_UNC_ITEM, path) == 96);
static_assert(offsetof(_STUB_JOB_UNC_ITEM, credentials) == 1120);

// Acts 912 and 913, 40 bytes.
struct _STUB_JOB_QUERY_UNC_INFO {
    _GUID guid;
    uint32_t maxItems;
    uint32_t skipItems;
    uint8_t flags;  // kJobUncQuery*
    uint8_t reserved25[3];
    uint32_t count;  // out
    _STUB_JOB_UNC_ITEM* items;
};
static_assert(sizeof(_STUB_JOB_QUERY_UNC_INFO) == 40);
static_assert(offsetof(_STUB_JOB_QUERY_UNC_INFO, flags) == 24);
static_assert(offsetof(_STUB_JOB_QUERY_UNC_INFO, count) == 28);
static_assert(offsetof(_STUB_JOB_QUERY_UNC_INFO, items) == 32);

inline constexpr uint8_t kJobUncQueryCountOnly = 1u << 0;
inline constexpr uint8_t kJobUncQueryCheckOnly = 1u << 1;

// One notification account, 670 bytes: the kind byte (at 16) selects the
// fields after it.
struct _STUB_JOB_ZUV_ITEM {
    _GUID guid;
    _NetCredentials credentials;
};
static_assert(sizeof(_STUB_JOB_ZUV_ITEM) == 670);
static_assert(offsetof(_STUB_JOB_ZUV_ITEM, credentials) == 16);

inline constexpr uint8_t kZuvAccountBo = 3;
inline constexpr uint8_t kZuvAccountSmtp = 4;
inline constexpr uint8_t kZuvAccountVta = 5;

#pragma pack(pop)
