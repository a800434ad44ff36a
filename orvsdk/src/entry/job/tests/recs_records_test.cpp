// The job act records' layout as callers outside the engine see it, and
// the release of the lists the job acts hand out: every buffer freed once,
// none a caller made up, nothing read past an array.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "entry/job/job_supp_records.h"
#include "entry/stub1man.h"
#include "orv/acts.h"

namespace {

using namespace Stub_JobSupp;

template <class T>
T* Malloced(size_t count = 1) {
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

char* Text(const char* s) {
    char* t = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(t, s);
    return t;
}

_STUB_NOTIFICATION_INFO* Notification() {
    auto* n = Malloced<_STUB_NOTIFICATION_INFO>();
    std::strcpy(n->title, "nightly");
    n->status[1].count = 2;
    n->status[1].recipients = Malloced<_STUB_NOTIFICATION_RECIPIENT>(2);
    std::strcpy(n->status[1].recipients[0].address, "ops@example.org");
    return n;
}

_STUB_REPORTING_INFO* Reporting() {
    const size_t size = ReportingInfoSize(2, 1);
    auto* r = static_cast<_STUB_REPORTING_INFO*>(std::calloc(1, size));
    r->paramCount = 2;
    r->recipientCount = 1;
    auto* pairs = reinterpret_cast<_STUB_REPORTING_PARAM*>(r + 1);
    for (int i = 0; i < 2; ++i) {
        pairs[i].name = Text("name");
        pairs[i].value = Text("value");
    }
    return r;
}

// A job list as a list act leaves it: every item with an operation record,
// notification and report settings.
void FillJobs(_STUB_JOB_QUERY_INFO* q, uint32_t n) {
    q->count = n;
    q->items = Malloced<_STUB_JOB_INFO>(n);
    for (uint32_t i = 0; i < n; ++i) {
        _STUB_JOB_INFO& it = q->items[i];
        it.operRecordLength = 5625;
        it.operRecord = std::calloc(1, it.operRecordLength);
        it.notification = Notification();
        it.reporting = Reporting();
    }
}

void FillHistory(_STUB_JOB_QUERY_HISTORY_INFO* q, uint32_t n) {
    q->count = n;
    q->items = Malloced<_STUB_JOB_HISTORY_ITEM>(n);
    for (uint32_t i = 0; i < n; ++i) {
        q->items[i].operRecordLength = 100;
        q->items[i].operRecord = std::calloc(1, 100);
    }
}

void FillReports(_STUB_JOB_QUERY_REPORT_INFO* q, uint32_t n) {
    q->count = n;
    q->items = Malloced<_STUB_JOB_REPORT_ITEM>(n);
    for (uint32_t i = 0; i < n; ++i) {
        q->items[i].dataLength = 64;
        q->items[i].data = std::calloc(1, 64);
    }
}

// The layout fixed by the act interface, as a caller reads it byte by byte.
TEST(RecsRecords, FieldsLieWhereCallersReadThem) {
    _STUB_JOB_INFO job{};
    job.state = kJobStateRunning;
    job.schedule.kind = 3;
    job.schedule.kindData.kind234.extra = 0xBEEF;
    const auto* b = reinterpret_cast<const uint8_t*>(&job);
    EXPECT_EQ(b[1017], kJobStateRunning);
    EXPECT_EQ(b[644 + 343], 3);
    EXPECT_EQ(b[644 + 351], 0xEF);
    EXPECT_EQ(b[644 + 352], 0xBE);

    _STUB_JOB_HISTORY_ITEM h{};
    h.historyState = kJobHistoryStateHistory;
    h.archive.imageId = 0x1122334455667788ull;
    EXPECT_EQ(h.bytes[76], kJobHistoryStateHistory) << "the archives read the state at 76";
    EXPECT_EQ(h.bytes[163], 0x88);
    EXPECT_EQ(h.bytes[170], 0x11);
}

TEST(RecsRecords, AScheduleIsPresentWhenAnyOfItsFieldsIsSet) {
    struct Case {
        size_t offset;  // within the task record; SIZE_MAX: all zero
        bool present;
    };
    const Case cases[] = {
        {SIZE_MAX, false}, {0, false},  {276, false}, {309, false},
        {310, true},       {342, true}, {352, true},  {353, false},
    };
    for (const Case& c : cases) {
        _SCHE_TASK_INFO task{};
        if (c.offset != SIZE_MAX) {
            reinterpret_cast<uint8_t*>(&task)[c.offset] = 1;
        }
        EXPECT_EQ(ScheTaskHasSchedule(task), c.present) << "byte " << c.offset;
    }
}

// Leaks show under LeakSanitizer, double frees and overruns under ASan.
TEST(RecsRecords, FilledListsAreReleasedWhole) {
    _STUB_JOB_QUERY_INFO jobs{};
    FillJobs(&jobs, 3);
    Stub_JobSupp_ReleaseJobItems(&jobs, nullptr);
    EXPECT_EQ(uint32_t(jobs.count), 0u);
    EXPECT_EQ(static_cast<void*>(jobs.items), nullptr);
    Stub_JobSupp_ReleaseJobItems(&jobs, nullptr);  // again: nothing left to free

    _STUB_JOB_QUERY_HISTORY_INFO history{};
    FillHistory(&history, 4);
    Stub_JobSupp_ReleaseJobHistoryItems(&history, nullptr);
    EXPECT_EQ(uint32_t(history.count), 0u);
    EXPECT_EQ(static_cast<void*>(history.items), nullptr);

    _STUB_JOB_QUERY_REPORT_INFO reports{};
    FillReports(&reports, 2);
    Stub_JobSupp_ReleaseJobReportItems(&reports, nullptr);
    EXPECT_EQ(uint32_t(reports.count), 0u);
    EXPECT_EQ(static_cast<void*>(reports.items), nullptr);

    _STUB_JOB_QUERY_UNC_INFO shares{};
    shares.count = 2;
    shares.items = Malloced<_STUB_JOB_UNC_ITEM>(2);
    Stub_JobSupp_ReleaseJobUncItems(&shares);
    EXPECT_EQ(static_cast<void*>(shares.items), nullptr);

    Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO accounts{};
    accounts.count = 3;
    accounts.items = Malloced<_STUB_JOB_ZUV_ITEM>(3);
    Stub_JobSupp_ReleaseJobZuvItems(&accounts);
    EXPECT_EQ(uint32_t(accounts.count), 0u);
}

TEST(RecsRecords, ACountWithoutAnArrayIsZeroed) {
    _STUB_JOB_QUERY_INFO jobs{};
    jobs.count = 7;  // a count-only query
    Stub_JobSupp_ReleaseJobItems(&jobs, nullptr);
    EXPECT_EQ(uint32_t(jobs.count), 0u);
}

// Grouped by date, the array holds 13-byte elements: releasing them as
// history items would read far past the array.
TEST(RecsRecords, DateGroupsFreeOnlyTheirArray) {
    _STUB_JOB_QUERY_HISTORY_INFO history{};
    history.flags = kJobHistoryQueryByDate;
    history.count = 3;
    history.items = reinterpret_cast<_STUB_JOB_HISTORY_ITEM*>(Malloced<_STUB_JOB_DATE_COUNT>(3));
    std::memset(history.items, 0xFF, 3 * sizeof(_STUB_JOB_DATE_COUNT));
    Stub_JobSupp_ReleaseJobHistoryItems(&history, nullptr);
    EXPECT_EQ(static_cast<void*>(history.items), nullptr);
    EXPECT_EQ(uint32_t(history.count), 0u);

    _STUB_JOB_QUERY_REPORT_INFO reports{};
    reports.flags = kJobReportQueryByDate;
    reports.count = 2;
    reports.items = reinterpret_cast<_STUB_JOB_REPORT_ITEM*>(Malloced<_STUB_JOB_DATE_COUNT>(2));
    std::memset(reports.items, 0xFF, 2 * sizeof(_STUB_JOB_DATE_COUNT));
    Stub_JobSupp_ReleaseJobReportItems(&reports, nullptr);
    EXPECT_EQ(static_cast<void*>(reports.items), nullptr);
}

TEST(RecsRecords, ListItemsAreReleasedAndTheListEmptied) {
    PtrsList<_STUB_JOB_INFO> jobs;
    for (int i = 0; i < 2; ++i) {
        auto* item = new _STUB_JOB_INFO{};
        item->operRecordLength = 16;
        item->operRecord = std::calloc(1, 16);
        item->notification = Notification();
        jobs.AddTail(item);
    }
    Stub_JobSupp_ReleaseJobItems(nullptr, &jobs);
    EXPECT_TRUE(jobs.IsEmpty());

    // A list that only points at items others own frees nothing.
    _STUB_JOB_HISTORY_ITEM kept{};
    kept.operRecordLength = 8;
    kept.operRecord = std::calloc(1, 8);
    PtrsList<_STUB_JOB_HISTORY_ITEM> borrowed;
    borrowed.SetOwnsItems(false);
    borrowed.AddTail(&kept);
    Stub_JobSupp_ReleaseJobHistoryItems(nullptr, &borrowed);
    EXPECT_TRUE(borrowed.IsEmpty());
    ASSERT_NE(static_cast<void*>(kept.operRecord), nullptr);
    std::free(kept.operRecord);
}

// What a caller hands back through act 348 frees exactly what the act
// handed out.
TEST(RecsRecords, TheCallersReleaseFreesWhatWasHandedOut) {
    _STUB_JOB_QUERY_INFO jobs{};
    FillJobs(&jobs, 2);
    Stub_JobSupp_HandOutJobItems(&jobs);
    EXPECT_EQ(CStubMan::FreeStubActMemory(901, &jobs), 0u);
    EXPECT_EQ(static_cast<void*>(jobs.items), nullptr);
    EXPECT_EQ(uint32_t(jobs.count), 0u);

    _STUB_JOB_QUERY_HISTORY_INFO history{};
    FillHistory(&history, 2);
    Stub_JobSupp_HandOutJobHistoryItems(&history);
    EXPECT_EQ(CStubMan::FreeStubActMemory(906, &history), 0u);
    EXPECT_EQ(static_cast<void*>(history.items), nullptr);

    _STUB_JOB_QUERY_REPORT_INFO reports{};
    FillReports(&reports, 2);
    Stub_JobSupp_HandOutJobReportItems(&reports);
    EXPECT_EQ(CStubMan::FreeStubActMemory(919, &reports), 0u);
    EXPECT_EQ(static_cast<void*>(reports.items), nullptr);
}

TEST(RecsRecords, AForgedArrayOrCountIsNotTrusted) {
    // An array the engine never handed out: left as it is.
    _STUB_JOB_INFO onStack[2] = {};
    _STUB_JOB_QUERY_INFO forged{};
    forged.items = onStack;
    forged.count = 2;
    EXPECT_EQ(CStubMan::FreeStubActMemory(903, &forged), 0u);
    EXPECT_EQ(static_cast<void*>(forged.items), static_cast<void*>(onStack));
    EXPECT_EQ(uint32_t(forged.count), 2u);

    // A handed-out array whose count was raised: only its own items.
    _STUB_JOB_QUERY_HISTORY_INFO history{};
    FillHistory(&history, 2);
    Stub_JobSupp_HandOutJobHistoryItems(&history);
    history.count = 1000;
    EXPECT_EQ(CStubMan::FreeStubActMemory(907, &history), 0u);
    EXPECT_EQ(static_cast<void*>(history.items), nullptr);

    // An item buffer the caller put in: not freed, its pointer kept.
    _STUB_JOB_QUERY_INFO jobs{};
    FillJobs(&jobs, 1);
    void* original = jobs.items[0].operRecord;
    jobs.items[0].operRecord = nullptr;
    Stub_JobSupp_HandOutJobItems(&jobs);
    std::free(original);
    char own[16] = {};
    jobs.items[0].operRecord = own;
    EXPECT_EQ(CStubMan::FreeStubActMemory(904, &jobs), 0u);
    EXPECT_EQ(static_cast<void*>(jobs.items), nullptr);

    // The same list handed back twice: the second time finds nothing.
    _STUB_JOB_QUERY_REPORT_INFO reports{};
    FillReports(&reports, 1);
    Stub_JobSupp_HandOutJobReportItems(&reports);
    _STUB_JOB_QUERY_REPORT_INFO copy = reports;
    EXPECT_EQ(CStubMan::FreeStubActMemory(920, &reports), 0u);
    EXPECT_EQ(CStubMan::FreeStubActMemory(920, &copy), 0u);
    EXPECT_NE(static_cast<void*>(copy.items), nullptr) << "a stale copy is not freed again";
}

}  // namespace
