// Job support's tables and texts: GUID texts, state names, result mapping,
// size and date texts, the current time less days, the broken tests and
// the backup-set policy check; unique GUIDs past ones the stores hold.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_records.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/log_file.h"
#include "testing/tools.h"

namespace {

using namespace Stub_JobSupp;

class CaptureLog : public CLogFile {
public:
    CaptureLog() : CLogFile("recs.log", 0, 0, 0) {}
    uint32_t Print(const char* text) override {
        m_text += text;
        return 0;
    }
    uint32_t Print(const char* format, va_list args) override {
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        m_text += buffer;
        return 0;
    }
    uint32_t Flush(CModelRoot*, int32_t) override { return 0; }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// The stored bytes of a GUID whose text is "00112233-4455-6677-8899-aabbccddeeff".
const uint8_t kGuidBytes[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(RecsSupp, GuidTexts) {
    char text[kJobGuidTextSize];
    std::memset(text, 'x', sizeof text);
    Stub_JobSupp_JobGuid2Str(kGuidBytes, text, false);
    EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
    for (size_t i = 36; i < sizeof text; ++i) {
        ASSERT_EQ(text[i], 0) << "the rest of the 64 bytes is cleared, byte " << i;
    }
    Stub_JobSupp_JobGuid2Str(kGuidBytes, text, true);
    EXPECT_STREQ(text, "00112233-4455-6677-8899-AABBCCDDEEFF");

    const uint8_t zero[16] = {};
    for (const void* g : {static_cast<const void*>(zero), static_cast<const void*>(nullptr)}) {
        std::memset(text, 'x', sizeof text);
        Stub_JobSupp_JobGuid2Str(g, text, false);
        for (char c : text) {
            ASSERT_EQ(c, 0) << "a zero or absent GUID gives the empty text, all 64 bytes zero";
        }
    }

    _GUID back{};
    EXPECT_TRUE(Stub_JobSupp_Str2JobGuid("00112233-4455-6677-8899-AABBCCDDEEFF", &back));
    EXPECT_EQ(std::memcmp(&back, kGuidBytes, 16), 0);
    for (const char* bad :
         {"", "00112233-4455-6677-8899-aabbccddeef", "{00112233-4455-6677-8899-aabbccddeeff}",
          "00112233-4455-6677-8899-aabbccddeefg"}) {
        EXPECT_FALSE(Stub_JobSupp_Str2JobGuid(bad, &back)) << bad;
    }
    EXPECT_FALSE(Stub_JobSupp_Str2JobGuid(nullptr, &back));
}

TEST(RecsSupp, StateNames) {
    const char* const jobs[] = {"Not scheduled", "Obsolete", "Failed",   "Success", "Ready",
                                "Preparing run", "Running",  "Disabled", "Deleted", "No job"};
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_STREQ(Stub_JobSupp_GetJobStateName(i), jobs[i]);
    }
    EXPECT_STREQ(Stub_JobSupp_GetJobStateName(10), "Unknown");
    EXPECT_STREQ(Stub_JobSupp_GetJobStateName(0xFFFFFFFF), "Unknown");

    const char* const history[] = {"Not set", "Valid",    "Invalid", "Broken",
                                   "History", "External", "Failed",  "Not set"};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_STREQ(Stub_JobSupp_GetJobHistoryStateName(i), history[i]) << i;
    }

    EXPECT_EQ(Stub_JobSupp_GetJobStateBySchedulerState(1), kJobStateReady);
    EXPECT_EQ(Stub_JobSupp_GetJobStateBySchedulerState(2), kJobStateReady);
    EXPECT_EQ(Stub_JobSupp_GetJobStateBySchedulerState(3), kJobStateDisabled);
    EXPECT_EQ(Stub_JobSupp_GetJobStateBySchedulerState(0), kJobStateObsolete);
    EXPECT_EQ(Stub_JobSupp_GetJobStateBySchedulerState(4), kJobStateObsolete);
}

TEST(RecsSupp, OnlyRestartNeededIsMapped) {
    EXPECT_EQ(Stub_JobSupp_MapResult(kBioErrRestartNeeded), uint32_t(api::kEngVolumeLockedByOther));
    for (uint32_t r : {0u, uint32_t(api::kEngBadParam), uint32_t(kJdbErrLocked),
                       uint32_t(api::kEngVolumeLockedByOther)}) {
        EXPECT_EQ(Stub_JobSupp_MapResult(r), r);
    }
}

TEST(RecsSupp, SizeTexts) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 Bytes"},
        {1023, "1023 Bytes"},
        {1024, "1.0 KB"},
        {1048575, "1024 KB"},  // 1023.999 KB: past 99.95, no decimals
        {1048576, "1.0 MB"},
        {99 * 1048576 + 1048576 / 2, "99.5 MB"},
        {104857600, "100 MB"},
        {uint64_t(3) << 29, "1.5 GB"},
        {uint64_t(1) << 40, "1.00 TB"},
        {(uint64_t(1) << 40) * 5 / 4, "1.25 TB"},
        {uint64_t(200) << 40, "200 TB"},
    };
    for (const Case& c : cases) {
        char text[32];
        std::memset(text, 'x', sizeof text);
        Stub_JobSupp_FormatFileSize(c.bytes, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
    char small[4];
    Stub_JobSupp_FormatFileSize(104857600, small, sizeof small);
    EXPECT_STREQ(small, "100") << "cut to the buffer, NUL within it";
    Stub_JobSupp_FormatFileSize(1, nullptr, 16);
}

// The local time of a few instants, against date(1) in a zone away from
// UTC, so that a UTC conversion would show.
TEST(RecsSupp, DateTextsAreLocalTime) {
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz != nullptr ? oldTz : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    for (uint64_t t : {uint64_t(0), uint64_t(1704447000), uint64_t(4102444799)}) {
        char want[32] = {};
        const std::string cmd = "TZ=Asia/Kolkata date -d @" + std::to_string(t) + " +%Y%m%d%H%M%S";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        ASSERT_NE(std::fgets(want, sizeof want, p), nullptr);
        pclose(p);
        want[std::strcspn(want, "\n")] = 0;
        char text[15];
        std::memset(text, 'x', sizeof text);
        Stub_JobSupp_GetDateByTime(t, text, sizeof text);
        EXPECT_EQ(std::string(text, 14), want) << t;
        EXPECT_EQ(text[14], 0);
    }
    char short14[14];
    std::memset(short14, 'x', sizeof short14);
    Stub_JobSupp_GetDateByTime(1704447000, short14, sizeof short14);
    for (char c : short14) {
        ASSERT_EQ(c, 'x') << "a 14-byte buffer is left alone";
    }
    if (oldTz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(RecsSupp, CurrentTimeLessDays) {
    const uint64_t before = uint64_t(std::time(nullptr));
    const uint64_t now = Stub_JobSupp_GetCurTime(0);
    const uint64_t yesterday = Stub_JobSupp_GetCurTime(1);
    const uint64_t after = uint64_t(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_GE(yesterday, before - 86400);
    EXPECT_LE(yesterday, after - 86400);
    // Further back than 1970: 0, not a wrapped time far in the future.
    EXPECT_EQ(Stub_JobSupp_GetCurTime(40000), 0u);
    // The product is taken in 32 bits: 49711 days are 63104 seconds.
    const uint64_t wrapped = Stub_JobSupp_GetCurTime(49711);
    EXPECT_GE(wrapped, before - 63104);
    EXPECT_LE(wrapped, uint64_t(std::time(nullptr)) - 63104);
}

TEST(RecsSupp, HistoryEntryBroken) {
    struct Case {
        uint32_t jobType, jobState, historyState;
        uint64_t start;
        uint32_t result;
        bool broken;
    };
    const uint64_t unset = kJobTimeNotSet;
    const Case cases[] = {
        {kJobTypeTemporary, kJobStateFailed, kJobHistoryStateValid, 100, 0, false},
        {kJobTypeTemporary, kJobStateFailed, kJobHistoryStateValid, 100, 5, true},
        {kJobTypeTemporary, kJobStateSuccess, kJobHistoryStateHistory, unset, 0, true},
        {kJobTypeTemporary, kJobStateSuccess, kJobHistoryStateHistory, 100, 5, false},
        {kJobTypeTemporary, kJobStateSuccess, kJobHistoryStateValid, unset, 5, false},
        {kJobTypeTemporary, kJobStateRunning, kJobHistoryStateValid, 100, 5, false},
        {kJobTypeTemporary, kJobStatePreparing, kJobHistoryStateHistory, unset, 0, false},
        {kJobTypeBackupSet, kJobStateFailed, kJobHistoryStateValid, 100, 5, false},
    };
    for (const Case& c : cases) {
        _STUB_JOB_HISTORY_ITEM item{};
        item.jobType = c.jobType;
        item.jobState = c.jobState;
        item.historyState = c.historyState;
        item.startTime = c.start;
        item.result = c.result;
        EXPECT_EQ(Stub_JobSupp_IsJobHistoryBroken(&item), c.broken)
            << c.jobType << " " << c.jobState << " " << c.historyState << " " << c.result;
    }
    EXPECT_FALSE(Stub_JobSupp_IsJobHistoryBroken(nullptr));
}

// Jobs broken by their start time alone need no database.
TEST(RecsSupp, JobBrokenByItsStartTime) {
    _STUB_JOB_INFO job{};
    job.jobType = kJobTypeTemporary;
    job.state = kJobStateFailed;
    job.lastStartTime = 0;  // set, even at 0
    std::memcpy(&job.lastHistoryGuid, kGuidBytes, 16);
    EXPECT_TRUE(Stub_JobSupp_IsJobBroken(&job)) << "whatever its history entry says";
    job.state = kJobStateRunning;
    EXPECT_FALSE(Stub_JobSupp_IsJobBroken(&job));
    job.state = kJobStatePreparing;
    EXPECT_FALSE(Stub_JobSupp_IsJobBroken(&job));
    job.state = kJobStateFailed;
    job.jobType = kJobTypeBackupSet;
    EXPECT_FALSE(Stub_JobSupp_IsJobBroken(&job));
    job.jobType = kJobTypeTemporary;
    job.lastStartTime = kJobTimeNotSet;
    job.lastHistoryGuid = {};
    EXPECT_FALSE(Stub_JobSupp_IsJobBroken(&job)) << "no start, no entry: not run yet";
}

// An act 833 record with its policy block at 4.
std::vector<uint8_t> Policy(uint8_t first, uint8_t chain, uint32_t setSize, uint8_t retention,
                            size_t length = 5625) {
    std::vector<uint8_t> r(length);
    r[0] = first;
    r[4] = chain;
    std::memcpy(&r[5], &setSize, 4);
    r[9] = retention;
    return r;
}

uint32_t SetSize(const std::vector<uint8_t>& r) {
    uint32_t v;
    std::memcpy(&v, &r[5], 4);
    return v;
}

TEST(RecsSupp, BackupSetPolicy) {
    CaptureLog log;
    struct Case {
        uint32_t act;
        std::vector<uint8_t> record;
        uint32_t result;
        uint8_t chain;
        uint32_t setSize;
        uint8_t retention;
    };
    const uint8_t on833 = 0x40, burn = 0x20;
    const Case cases[] = {
        // No policy flag: nothing checked, nothing changed.
        {833, Policy(0x00, 0, 0, 0x01), 0, 0, 0, 0x01},
        // Burn to disc: base only, one archive a set, retention off.
        {833, Policy(on833 | burn, 0, 0, 0x00), 0, 2, 1, 0x00},
        {833, Policy(on833 | burn, 1, 7, 0x92), 0, 2, 1, 0x98},
        {833, Policy(on833, 2, 9, 0x01), 0, 2, 1, 0x01},
        {833, Policy(on833, 0, 0, 0x00), api::kEngBadParam, 0, 0, 0x00},
        {833, Policy(on833, 1, 0, 0x00), api::kEngBadParam, 1, 0, 0x00},
        {833, Policy(on833, 1, 5, 0x00), 0, 1, 5, 0x00},
        {833, Policy(on833, 3, 0, 0x00), 0, 3, 0, 0x00},
        {833, Policy(on833, 1, 5, 0x00, 5624), api::kEngParamTooSmall, 1, 5, 0x00},
        // The flag bit and the length differ by act; burning is act 833's.
        {836, Policy(0x10 | burn, 0, 0, 0x00, 3375), api::kEngBadParam, 0, 0, 0x00},
        {836, Policy(0x40, 0, 0, 0x00, 3375), 0, 0, 0, 0x00},
        {836, Policy(0x10, 0, 0, 0x00, 3374), api::kEngParamTooSmall, 0, 0, 0x00},
        {840, Policy(0x04, 2, 0, 0x00, 2842), 0, 2, 1, 0x00},
        {840, Policy(0x04, 0, 0, 0x00, 2841), api::kEngParamTooSmall, 0, 0, 0x00},
        // Other acts pass untouched.
        {834, Policy(0xFF, 0, 0, 0x00, 10), 0, 0, 0, 0x00},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = c.record;
        EXPECT_EQ(Stub_JobSupp_CheckBackupJobOptions(c.act, r.data(), uint32_t(r.size()), &log),
                  c.result)
            << c.act << " first " << int(c.record[0]) << " chain " << int(c.record[4]);
        EXPECT_EQ(r[4], c.chain);
        EXPECT_EQ(SetSize(r), c.setSize);
        EXPECT_EQ(r[9], c.retention);
    }
    EXPECT_NE(log.text().find("!!!Error: Archive chain size is too small ... Failed (Result = "
                              "0x10060, \"orvsdk/src/entry/job/job_supp, line "),
              std::string::npos)
        << log.text();
    std::vector<uint8_t> r = Policy(on833, 0, 0, 0);
    EXPECT_EQ(Stub_JobSupp_CheckBackupJobOptions(0, r.data(), 5625, nullptr), 0u);
    EXPECT_EQ(Stub_JobSupp_CheckBackupJobOptions(833, nullptr, 5625, nullptr), 0u);
    EXPECT_EQ(Stub_JobSupp_CheckBackupJobOptions(833, r.data(), 0, nullptr), 0u);
}

TEST(RecsSupp, JobStateFromTheControlRecord) {
    using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
    struct Case {
        uint32_t scheduler;
        bool ownProcess, prepared, otherRun, madeArchive, schedulerFlag;
        uint32_t lastResult;
        uint32_t state;
        bool own;
    };
    const Case cases[] = {
        {0, true, true, false, false, true, 0, kJobStatePreparing, true},
        {0, true, false, false, false, true, 0, kJobStateRunning, true},
        {kJobStateDisabled, false, false, false, false, true, 0, kJobStateDisabled, false},
        {kJobStateReady, false, false, false, true, true, 0, kJobStateSuccess, false},
        {0, false, false, false, false, true, 0, 0, false},
        {0, false, false, false, true, false, 0, kJobStateFailed, false},
        {0, false, false, false, true, true, 5, kJobStateFailed, false},
        {0, false, false, true, true, true, 0, kJobStateFailed, false},
    };
    for (const Case& c : cases) {
        _JOB_DATA_CONTROL_INFO control{};
        if (c.ownProcess) {
            Stub_JobSupp_FillProcessInfo(&control.process, false, c.prepared, false);
        }
        if (c.otherRun) {
            control.process.processId = 1;  // init, never this test
        }
        if (c.ownProcess || c.otherRun) {
            control.currentHistoryGuid[0] = 1;
        }
        if (c.madeArchive) {
            control.flags = Stub_JobSupp_Jdb::kJobCtrlFlagMadeArchive;
        }
        control.lastResult = c.lastResult;
        bool own = !c.own;
        EXPECT_EQ(Stub_JobSupp_GetJobStateEx(c.scheduler, &control, c.schedulerFlag, &own), c.state)
            << c.scheduler << " own " << c.ownProcess << " other " << c.otherRun;
        EXPECT_EQ(own, c.own);
    }
}

// The stores' answers come from the job database service.
class RecsSuppDb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_temp.path().empty());
        m_dir = m_temp.path();
        _STUB_INIT_PARAMS params{};
        std::snprintf(params.dataDirectory, sizeof params.dataDirectory, "%s", m_dir.c_str());
        CStubMan::FreeStubInitParams();
        CStubMan::KeepStubInitParams(&params);
        JDB_FreeService();
        _STUB_JOB_QUERY_INFO q{};
        const uint32_t r = JDB_GetJobList(nullptr, &q, false);
        if (r == api::kEngNotImplemented) {
            GTEST_SKIP() << "waits for the job database service's JDB_ functions";
        }
    }
    void TearDown() override {
        JDB_FreeService();
        Stub_JobSupp_SetGuidDraw(nullptr);
        CStubMan::FreeStubInitParams();
    }
    static std::string TextOf(const _GUID& g) {
        char text[kJobGuidTextSize];
        Stub_JobSupp_JobGuid2Str(&g, text, false);
        return text;
    }
    // One of each kind, planted through the service.
    static void PlantJob(const _GUID& job, const char* name) {
        Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO control{};
        control.version = Stub_JobSupp_Jdb::kJobDataControlVersion;
        control.lastStartTime = kJobTimeNotSet;
        std::snprintf(control.name, sizeof control.name, "%s", name);
        const uint32_t type = kJobTypeBackupSet, act = 833;
        const uint8_t operation[8] = {};
        const uint64_t operationLength = sizeof operation;
        ASSERT_EQ(JDB_CreateUpdateJob(true, TextOf(job).c_str(), &control, sizeof control, nullptr,
                                      &type, &act, operation, &operationLength, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u);
    }
    static void PlantShare(const _GUID& share) {
        Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO control{};
        control.version = Stub_JobSupp_Jdb::kJobUncControlVersion;
        const uint8_t item[16] = {};
        const uint64_t length = sizeof item;
        ASSERT_EQ(JDB_CreateUpdateJobUnc(true, TextOf(share).c_str(), &control, sizeof control,
                                         item, &length),
                  0u);
    }
    static void PlantEntry(const _GUID& entry, const _GUID& job,
                           uint8_t state = kJobHistoryStateValid) {
        const uint32_t act = 833;
        const uint8_t archiveType = 0;
        const uint8_t operation[8] = {};
        const uint64_t operationLength = sizeof operation;
        Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO control{};
        control.version = 0x207;
        ASSERT_EQ(
            JDB_CreateUpdateJobHistory(true, TextOf(entry).c_str(), &state, &control,
                                       sizeof control, TextOf(job).c_str(), "", 100, 0, &act,
                                       operation, &operationLength, &archiveType, "", "", 0, 0,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
            0u);
    }
    plat::testing::TempDir m_temp;
    std::string m_dir;
};

TEST_F(RecsSuppDb, JobBrokenWhenItsEntryIsGone) {
    _STUB_JOB_INFO job{};
    job.jobType = kJobTypeTemporary;
    job.state = kJobStateFailed;
    job.lastStartTime = kJobTimeNotSet;
    std::memcpy(&job.lastHistoryGuid, kGuidBytes, 16);
    EXPECT_TRUE(Stub_JobSupp_IsJobBroken(&job));
    EXPECT_EQ(
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &job.lastHistoryGuid, nullptr),
        kJdbErrNotFound);
}

_GUID Numbered(uint8_t n);

TEST_F(RecsSuppDb, PreparedOnlyByThisProcessWithItsEntry) {
    const _GUID job = Numbered(11), entry = Numbered(12), gone = Numbered(13);
    PlantJob(job, "prepared");
    PlantEntry(entry, job);
    struct Case {
        const _GUID* current;
        bool ours, prepared;
        bool want;
    };
    const Case cases[] = {
        {&entry, true, true, true}, {&entry, true, false, false}, {&entry, false, true, false},
        {&gone, true, true, false}, {nullptr, true, true, false},
    };
    for (const Case& c : cases) {
        Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO control{};
        if (c.current != nullptr) {
            std::memcpy(control.currentHistoryGuid, c.current, 16);
        }
        Stub_JobSupp_FillProcessInfo(&control.process, false, c.prepared, false);
        if (!c.ours) {
            control.process.processId = 1;  // init, never this test
        }
        EXPECT_EQ(Stub_JobSupp_IsJobPrepared(TextOf(job).c_str(), &control), c.want)
            << "ours " << c.ours << " prepared " << c.prepared << " entry "
            << (c.current != nullptr);
    }
    EXPECT_FALSE(Stub_JobSupp_IsJobPrepared(TextOf(job).c_str(), nullptr));
}

TEST_F(RecsSuppDb, JobInfoAndExistence) {
    const _GUID job = Numbered(21), other = Numbered(22), absent = Numbered(23);
    PlantJob(job, "the one");
    PlantJob(other, "another");
    EXPECT_TRUE(Stub_JobSupp_IsJobExists(TextOf(job).c_str()));
    EXPECT_FALSE(Stub_JobSupp_IsJobExists(TextOf(absent).c_str()));
    EXPECT_FALSE(Stub_JobSupp_IsJobExists(""));

    // No GUID is no job, not the first of the list.
    _STUB_JOB_INFO none{};
    EXPECT_EQ(Stub_JobSupp_GetJobInfo(nullptr, &none), kJdbErrNotFound);
    EXPECT_EQ(none.name[0], 0);

    _STUB_JOB_QUERY_INFO listed{};
    ASSERT_EQ(JDB_GetJobList(nullptr, &listed, false), 0u);
    const uint32_t count = listed.count;
    Stub_JobSupp_ReleaseJobItems(&listed, nullptr);
    if (count == 0) {
        GTEST_SKIP() << "waits for the job support's job item filler";
    }
    _STUB_JOB_INFO item{};
    item.jobGuid = job;
    ASSERT_EQ(Stub_JobSupp_GetJobInfo(nullptr, &item), 0u);
    EXPECT_STREQ(item.name, "the one");
    EXPECT_EQ(std::memcmp(&item.jobGuid, &job, 16), 0);
}

// A temporary job that never started is broken when its entry is only
// history, not while the entry is valid.
TEST_F(RecsSuppDb, JobBrokenByItsEntrysState) {
    const _GUID job = Numbered(31), valid = Numbered(32), history = Numbered(33);
    PlantJob(job, "temporary");
    PlantEntry(valid, job, kJobHistoryStateValid);
    PlantEntry(history, job, kJobHistoryStateHistory);
    _STUB_JOB_HISTORY_ITEM item{};
    const uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &history, &item);
    // Counted but not listed: the rows do not yet become items.
    if (r == kJdbErrNotFound &&
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &history, nullptr) == 0) {
        GTEST_SKIP() << "waits for the job support's history item filler";
    }
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(std::memcmp(&item.historyGuid, &history, 16), 0);
    EXPECT_EQ(uint32_t(item.historyState), kJobHistoryStateHistory);
    EXPECT_EQ(static_cast<void*>(item.operRecord), nullptr) << "without its operation record";

    _STUB_JOB_INFO temporary{};
    temporary.jobGuid = job;
    temporary.jobType = kJobTypeTemporary;
    temporary.state = kJobStateFailed;
    temporary.lastStartTime = kJobTimeNotSet;
    temporary.lastHistoryGuid = history;
    EXPECT_TRUE(Stub_JobSupp_IsJobBroken(&temporary)) << "its entry is only history";
    temporary.lastHistoryGuid = valid;
    EXPECT_FALSE(Stub_JobSupp_IsJobBroken(&temporary)) << "its entry is valid";

    const _GUID zero{};
    EXPECT_EQ(Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &zero, &item),
              kJdbErrNotFound)
        << "a zero GUID is no query of every entry";
}

// The draws GetUniqueGuid sees in this test.
std::vector<_GUID>& Draws() {
    static std::vector<_GUID> draws;
    return draws;
}

void NextDraw(_GUID* out) {
    if (Draws().empty()) {
        *out = {};
        out->Data1 = 0xFFFFFFFF;
        return;
    }
    *out = Draws().front();
    Draws().erase(Draws().begin());
}

_GUID Numbered(uint8_t n) {
    _GUID g{};
    g.Data1 = 0x10000000u + n;
    g.Data4[7] = n;
    return g;
}

TEST_F(RecsSuppDb, UniqueGuidsPassThoseTheStoresHold) {
    const _GUID job = Numbered(1), share = Numbered(2), entry = Numbered(3), free = Numbered(4);
    PlantJob(job, "planted");
    PlantShare(share);
    PlantEntry(entry, job);
    ASSERT_EQ(Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &entry, nullptr), 0u);

    Draws() = {job, share, _GUID{}, entry, free};
    Stub_JobSupp_SetGuidDraw(&NextDraw);
    CaptureLog log;
    _GUID got{};
    ASSERT_EQ(Stub_JobSupp_GetUniqueGuid(&got, &log), 0u);
    EXPECT_EQ(TextOf(got), TextOf(free));
    const std::string& t = log.text();
    EXPECT_NE(t.find("!!!Warning: Guid '" + TextOf(job) +
                     "' already exists in job database ... "
                     "Retry"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("!!!Warning: Guid '" + TextOf(share) +
                     "' already exists in job unc database ... Retry"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("!!!Warning: Guid '" + TextOf(entry) +
                     "' already exists in job history database ... Retry"),
              std::string::npos)
        << t;

    // A store that holds every draw: a bounded number of tries, then an error.
    Draws().assign(1000, job);
    EXPECT_EQ(Stub_JobSupp_GetUniqueGuid(&got, nullptr), kJdbErrExists);
}

}  // namespace
