// The log calls over a sink of the test's own: the texts each call hands
// the sink, and nothing at all without a sink or a log.
#include "runtime/log_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Each handle names a text of the sink; a handle is never dereferenced.
class MemorySink final : public ILogFileSink {
public:
    // Appends instead of replacing, so a test sees everything one handle received as a single
    // string in call order.
    uint32_t Print(CLogFile* log, const char* text) override {
        texts[log] += text;
        return 0;
    }
    // The formatted text is cut to 4095 characters plus the terminator, so one call in a test must
    // stay below that.
    uint32_t Print(CLogFile* log, const char* format, va_list args) override {
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        texts[log] += buffer;
        return 0;
    }
    // Counts forced flushes; an unforced one adds 0.
    uint32_t Flush(CLogFile* log, CStubMan*, int32_t force) override {
        flushes[log] += force ? 1 : 0;
        return 0;
    }
    CLogFile* Create(const char* fileName, int32_t) override {
        created = fileName;
        return Handle(9);
    }
    bool Physical() override { return physical; }
    const char* HostDescription() override { return "TestOS 1.0 64-bit"; }

    // Multiplying by 16 gives each number its own address: Handle(1) is 16 and Handle(9) is 144.
    static CLogFile* Handle(uintptr_t n) { return reinterpret_cast<CLogFile*>(n * 16); }

    std::map<CLogFile*, std::string> texts;
    std::map<CLogFile*, int> flushes;
    std::string created;
    bool physical = false;
};

class RuntimeLog : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFileSink(&m_sink);
        g_globalLog = MemorySink::Handle(1);
        g_mwLog = MemorySink::Handle(2);
        g_bioLog = MemorySink::Handle(3);
    }
    // The sink and the log globals outlive the fixture, so they are cleared before m_sink is
    // destroyed; otherwise a later call would go through a dangling pointer.
    void TearDown() override {
        g_globalLog = g_mwLog = g_bioLog = nullptr;
        SetLogFileSink(nullptr);
    }
    // The map makes an empty entry for a handle not seen yet, so a log that received nothing reads
    // as "".
    std::string& Text(uintptr_t n) { return m_sink.texts[MemorySink::Handle(n)]; }

    MemorySink m_sink;
};

TEST_F(RuntimeLog, EveryCallReachesItsLogThroughTheSink) {
    EXPECT_EQ(logprintf("global %d\n", 1), 0);
    // The code comes back unchanged, while its text is padded to eight hex digits: 0x10060 prints
    // as 0x00010060.
    EXPECT_EQ(OrvError(0x10060, "f.cpp", 7), 0x10060u);
    _FDiskTrace("layout %d\n", 2);
    vozd_trace(nullptr, 0, "mounted");
    vozd_error(nullptr, 5, "unixfs", 7, "cannot read");
    EXPECT_EQ(Text(1), "global 1\nOrvError 0x00010060, file: f.cpp, line 7\n");
    EXPECT_EQ(Text(2), "layout 2\nmounted\nVozdError cannot read\n");
    EXPECT_EQ(Text(3), "");

    // Physical mode is the sink's answer.
    logprintfp("virtual\n");
    // Changing the flag between two calls shows that the sink is asked again for the second one.
    m_sink.physical = true;
    logprintfp("physical\n");
    EXPECT_EQ(Text(1).find("virtual"), std::string::npos);
    EXPECT_NE(Text(1).find("physical\n"), std::string::npos);

    PrintLogHead(MemorySink::Handle(4));
    EXPECT_NE(Text(4).find("OS version:        TestOS 1.0 64-bit\n"), std::string::npos);

    // Raw data is flushed piece by piece.
    const std::string data(5000, 'r');
    EXPECT_EQ(LogPrintRaw(MemorySink::Handle(5), data.data(), data.size()), 0u);
    EXPECT_EQ(Text(5), data);
    // The 5000 bytes arrive whole yet cause two forced flushes, so the split may neither lose nor
    // repeat a byte at the boundary.
    EXPECT_EQ(m_sink.flushes[MemorySink::Handle(5)], 2);
}

TEST_F(RuntimeLog, OperationFrameMadeAndClosedByTheSink) {
    uint32_t ok = 0;
    // One function serves both ends: with a file name and 1 as the fifth argument it makes the
    // log; with 0 and that log it writes the result and returns null.
    CLogFile* log = Stub_OpenCloseLog("op.log", "OP", &ok, 1, 1, nullptr, nullptr, 0);
    ASSERT_EQ(log, MemorySink::Handle(9));
    EXPECT_EQ(m_sink.created, "op.log");
    EXPECT_NE(Text(9).find("[" + std::to_string(getpid()) + "]: OP started"), std::string::npos);
    EXPECT_EQ(Stub_OpenCloseLog(nullptr, "OP", &ok, 0, 0, nullptr, log, 0), nullptr);
    EXPECT_NE(Text(9).find("OP result: 0x0 (\""), std::string::npos);
    EXPECT_EQ(m_sink.flushes[log], 1);
}

TEST_F(RuntimeLog, NothingWithoutASink) {
    // The fixture's log handles stay set, so the silence below comes from the missing sink alone.
    SetLogFileSink(nullptr);
    EXPECT_EQ(logprintf("x"), 0);
    _FDiskTrace("x");
    uint32_t ok = 0;
    EXPECT_EQ(Stub_OpenCloseLog("op.log", "OP", &ok, 0, 1, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(LogPrintRaw(MemorySink::Handle(5), "abc", 3), 0u);
    // Looks at the map itself, because Text() would add an entry.
    EXPECT_TRUE(m_sink.texts.empty());
    SetLogFileSink(&m_sink);
    EXPECT_EQ(GetLogFileSink(), &m_sink);
}

// The switch is a count: two disables and one enable leave 1, so flushing is still off. The last
// enable finds 0 and must leave it there, or a later disable would have no effect.
TEST(RuntimeFlushSwitch, CountsAndNeverGoesBelowZero) {
    EXPECT_EQ(Stub_IsFlushLogsEnabled(), 1);
    Stub_DisableFlushLogs();
    Stub_DisableFlushLogs();
    Stub_EnableFlushLogs();
    EXPECT_EQ(Stub_IsFlushLogsEnabled(), 0);
    Stub_EnableFlushLogs();
    Stub_EnableFlushLogs();
    EXPECT_EQ(g_FlushDisabled, 0);
    EXPECT_EQ(Stub_IsFlushLogsEnabled(), 1);
}

}  // namespace
