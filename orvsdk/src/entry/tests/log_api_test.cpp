/*
 * Calls the logging entry points and compares the text that reaches the log files, then checks the
 * helpers for times, versions and the host. LogHarness gives each test its logs folder, and the
 * sinks without a log argument are used between BringUp and TearDownLogs. Writers that take a log
 * get a CLogFile made by the test. Longer outputs are normalised and compared with expected files,
 * as they hold values that change from run to run.
 */
#include "runtime/log_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/time.h"
#include "entry/stub1man.h"
#include "runtime/services.h"
#include "stub1/base_obj.h"
#include "stub1/log_file.h"
#include "stub1/log_host.h"
#include "stub1/testing/log_harness.h"

namespace {

// The disk layer's variadic form of the trace sinks.
void Trace(const char* level, int32_t depth, const char* file, int32_t line, const char* format,
           ...) __attribute__((format(printf, 5, 6)));
// The definition stands apart from the declaration because GCC accepts the format attribute after
// the parameters only on a declaration. With it the compiler checks the arguments against the
// format.
void Trace(const char* level, int32_t depth, const char* file, int32_t line, const char* format,
           ...) {
    va_list args;
    va_start(args, format);
    // BIOTrace takes a va_list, which is used up by reading it, so each call gets its own va_start
    // and va_end.
    BIOTrace(level, depth, file, line, format, args);
    va_end(args);
}

// Serves BIOError as Trace serves BIOTrace; the format is the fourth parameter here, and its
// arguments start at the fifth.
void Error(const char* file, int32_t line, int32_t code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Error(const char* file, int32_t line, int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    BIOError(file, line, code, format, args);
    va_end(args);
}

using LogApiTest = LogHarness;

TEST_F(LogApiTest, DiskTraceIndentsByDepth) {
    BringUp();
    Trace(kTraceInfo, 0, "bio", 10, "open disk %d", 0);
    Trace(kTraceInfo, 3, "bio", 11, "read %u sectors", 8u);
    Trace(kTraceWarning, 12, "bio", 12, "deep: no indent");
    Trace(kTraceDebug, 1, "bio", 13, "never written");
    // Only this text brings its own newline. The null file here and the null format below are
    // input the sink has to bear.
    Trace(kTraceInfo, 1, nullptr, 0, "no file\n");
    Trace(kTraceInfo, 1, "bio", 14, nullptr);
    Error("dmfuncs", 99, 0x10022, "resize failed (%s)", "busy");
    // The log writes each line as it comes.
    ExpectFile(Normalise(ReadFile(LogPath("bioosx.txt"))), "bioosx.txt");
}

TEST_F(LogApiTest, PartitioningTraceSinks) {
    BringUp();
    _FDiskTrace("layout of disk %d\n", 2);
    vozd_trace(nullptr, 0x10, "mounted");
    vozd_error(nullptr, 5, "unixfs", 7, "E: cannot read inode\n");
    TearDownLogs();
    // The three sinks share one file. "mounted" gains the newline it lacks, while the error text,
    // which has one, gets no second. The error's code, file and line do not appear.
    EXPECT_EQ(ReadFile(LogPath("fdisk.txt")),
              "layout of disk 2\nmounted\nVozdError E: cannot read inode\n");
}

TEST_F(LogApiTest, WritersIntoAGivenLog) {
    // Without a log, each of the three writers returns 0x10060 and does not crash.
    EXPECT_EQ(LogPrint(nullptr, "x"), 0x10060u);
    EXPECT_EQ(LogPrintPid(nullptr, "x"), 0x10060u);
    EXPECT_EQ(LogPrintRaw(nullptr, "x", 1), 0x10060u);

    CLogFile log("w.log", 0, 0, 0);
    const std::string longText(5000, 'L');
    // One call writes at most 4095 characters: of the 5000 given, 905 are dropped, and the result
    // is still 0.
    EXPECT_EQ(LogPrint(&log, "%s", longText.c_str()), 0u);
    LogPrint(&log, "\n");
    LogPrintPid(&log, "pid line %d\n", 1);
    log.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(LogPath("w.log")),
              std::string(4095, 'L') + "\n[" + std::to_string(getpid()) + "]: pid line 1\n");

    // Raw data of any length reaches the file, each piece flushed.
    CLogFile raw("raw.log", 0, 0, 0);
    std::string data;
    for (int i = 0; i < 10000; ++i) {
        data += char('a' + i % 26);
    }
    EXPECT_EQ(LogPrintRaw(&raw, data.data(), data.size()), 0u);
    EXPECT_EQ(ReadFile(LogPath("raw.log")), data);
    // A NUL ends raw data before its length does: of the 8 bytes given, the 3 before it are
    // written, and the result is 0.
    EXPECT_EQ(LogPrintRaw(&raw, "cut\0lost", 8), 0u);
    EXPECT_EQ(ReadFile(LogPath("raw.log")), data + "cut");
    EXPECT_EQ(LogPrintRaw(&raw, "", 0), 0u);
}

TEST_F(LogApiTest, GlobalWritersNeedTheGlobalLog) {
    EXPECT_EQ(logprintf("nothing %d", 1), 0);
    // OrvError hands back the code it was given even while there is no global log, so callers can
    // return its value directly.
    EXPECT_EQ(OrvError(0x10060, "f", 1), 0x10060u);
    BringUp();
    // logprintfp writes only when a CStubMan exists and m_writeEnable is set. The first call has
    // neither, the next only the object, the third both.
    EXPECT_EQ(logprintfp("virtual: not written\n"), 0);
    uint32_t r = 1;
    auto man = std::make_unique<CStubMan>(0x40, &r);
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(logprintfp("still virtual\n"), 0);
    CBaseObj::m_writeEnable = 1;
    logprintfp("physical %s\n", "100%");
    // The flag is static and would otherwise stay set for the tests that follow.
    CBaseObj::m_writeEnable = 0;
    man.reset();
    TearDownLogs();
    std::string text = ReadFile(LogPath("pwlog.txt"));
    EXPECT_EQ(text.find("virtual"), std::string::npos);
    // The percent sign comes from an argument and must arrive as it is, so the finished text is
    // not used as a format again.
    EXPECT_NE(text.find("physical 100%\n"), std::string::npos);
}

TEST_F(LogApiTest, OperationFrame) {
    uint32_t failed = 0x10060;
    // Opening with an error code already set gives no log and creates no file.
    EXPECT_EQ(Stub_OpenCloseLog("p2v.log", "P2V", &failed, 0, 1, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ReadFile(LogPath("p2v.log")), "<missing>");

    uint32_t ok = 0;
    CLogFile* log = Stub_OpenCloseLog("p2p.log", "P2P", &ok, 0, 1, nullptr, nullptr, 0);
    ASSERT_NE(log, nullptr);
    LogPrint(log, "working\n");
    // The closing call returns null but does not delete the log: the test goes on printing to it
    // and deletes it itself.
    EXPECT_EQ(Stub_OpenCloseLog(nullptr, "P2P", &ok, 0, 0, nullptr, log, 0), nullptr);
    LogPrint(log, "second run\n");
    EXPECT_EQ(Stub_OpenCloseLog(nullptr, "P2P", &failed, 1, 0, nullptr, log, 0), nullptr);
    delete log;
    ExpectFile(Normalise(ReadFile(LogPath("p2p.log"))), "p2p.log");
}

TEST_F(LogApiTest, TimeTexts) {
    char text[64];
    std::strcpy(text, "unchanged");
    GetStrTime(text);
    EXPECT_EQ(Normalise(text), "<TIME>");
    GetStrTime(nullptr);
    // The text is the local time's fields as "%02u.%02u.%u %02u:%02u:%02u".
    for (int attempt = 0; attempt < 5; ++attempt) {
        int64_t now = int64_t(std::time(nullptr));
        if (auto* clock = static_cast<api::ITime*>(VOZD_GetInterface(api::kSvcTime))) {
            // The bias is in minutes and is subtracted to get local time: a bias of 300 takes off
            // 18000 seconds. Without the time service the value stays UTC.
            now -= int64_t(clock->GetBias()) * 60;
        }
        const struct tm* t = ConvertTime(&now);
        ASSERT_NE(t, nullptr);
        char want[32];
        std::snprintf(want, sizeof want, "%02u.%02u.%u %02u:%02u:%02u", unsigned(t->tm_mday),
                      unsigned(t->tm_mon + 1), unsigned(t->tm_year + 1900), unsigned(t->tm_hour),
                      unsigned(t->tm_min), unsigned(t->tm_sec));
        GetStrTime(text);
        // The second may change between the two readings of the clock, so a mismatch is tried
        // again. The fifth attempt is checked in any case, so that a real difference is reported.
        if (std::string(text) == want || attempt == 4) {
            EXPECT_STREQ(text, want);
            break;
        }
    }

    struct Case {
        int64_t seconds;
        // Month and day count from 1 here, while weekday counts from Sunday as 0 and yearDay from
        // 0. The last case is 1 March 2100: 31 + 28 days precede it, so yearDay is 59; in a leap
        // year it would be 60.
        int year, month, day, hour, minute, second, weekday, yearDay;
    } const cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {2147483647, 2038, 1, 19, 3, 14, 7, 2, 18},
        // Past the signed 32-bit range, and past a century that is no leap
        // year.
        {2147483648, 2038, 1, 19, 3, 14, 8, 2, 18},
        {4107542400, 2100, 3, 1, 0, 0, 0, 1, 59},
    };
    for (const Case& c : cases) {
        struct tm* t = ConvertTime(&c.seconds);
        ASSERT_NE(t, nullptr) << c.seconds;
        EXPECT_EQ(t->tm_year + 1900, c.year) << c.seconds;
        EXPECT_EQ(t->tm_mon + 1, c.month) << c.seconds;
        EXPECT_EQ(t->tm_mday, c.day) << c.seconds;
        EXPECT_EQ(t->tm_hour, c.hour) << c.seconds;
        EXPECT_EQ(t->tm_min, c.minute) << c.seconds;
        EXPECT_EQ(t->tm_sec, c.second) << c.seconds;
        EXPECT_EQ(t->tm_wday, c.weekday) << c.seconds;
        EXPECT_EQ(t->tm_yday, c.yearDay) << c.seconds;
    }
    // Times before 1970 are not converted; the result is null, which callers have to test for.
    const int64_t before = -1;
    EXPECT_EQ(ConvertTime(&before), nullptr);

    uint32_t eh, em, es, rh, rm, rs;
    // From 1000 to 1600 are 600 seconds, or 10 minutes, elapsed. If that is 25 percent, the other
    // 75 take 600 * 75 / 25 = 1800 seconds, or 30 minutes.
    GetEstimatedTime(1000, 1600, 25.0f, eh, em, es, rh, rm, rs);
    EXPECT_EQ((std::vector<uint32_t>{eh, em, es, rh, rm, rs}),
              (std::vector<uint32_t>{0, 10, 0, 0, 30, 0}));
    // At 0 percent no estimate is possible, and all six values become 0, the elapsed time
    // included.
    GetEstimatedTime(1000, 1600, 0.0f, eh, em, es, rh, rm, rs);
    EXPECT_EQ((std::vector<uint32_t>{eh, em, es, rh, rm, rs}),
              (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));

    uint32_t date = GetDate();
    // The year is in the upper 16 bits and the month in bits 8 to 15. The lower bound depends on
    // the clock of the machine running the test.
    EXPECT_GE(date >> 16, 2024u);
    EXPECT_GE((date >> 8) & 0xFF, 1u);
    EXPECT_LE((date >> 8) & 0xFF, 12u);
}

TEST_F(LogApiTest, VersionAndHost) {
    _StubVersion v;
    // The top byte is the major number, the middle 16 bits the minor and the low byte the build:
    // 0x15 is 21, 0x0500 is 1280 and 0x0A is 10.
    GetStubVersion(&v, 0x1505000A);
    EXPECT_EQ(v.major, 21u);
    EXPECT_EQ(v.minor, 0x0500u);
    EXPECT_EQ(v.build, 10u);
    EXPECT_STREQ(v.text, "21.1280.10");
    // A value of 0 asks for the library's own version, 0x1500050A, and only then does the text end
    // in "-alpha".
    GetStubVersion(&v, 0);
    EXPECT_EQ(v.major, 21u);
    EXPECT_EQ(v.minor, 5u);
    EXPECT_EQ(v.build, 10u);
    EXPECT_STREQ(v.text, "21.5.10-alpha");
    GetStubVersion(nullptr, 0);
    EXPECT_EQ(GetStubVersionValue(), 0x1500050Au);

    EXPECT_STREQ(LogGetOsDescription(), "MacOS 13.6.9 64-bit");
    EXPECT_EQ(LogGetCurrentProcessId(), uint32_t(getpid()));
}

}  // namespace
