/*
 * Drives CLogFile from Print, which collects text in memory blocks, to Flush, which carries it to
 * the file its path names. The tests read the files back to see what a flush wrote, held back or
 * refused. A refused flush keeps its text, so a later one can still deliver it. Flush counter, log
 * mode, freeze flag, shared log and start parameters belong to the process and not to one log, so
 * the order in which a test sets them and makes its logs matters.
 */
#include "stub1/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "entry/stub1man.h"
#include "runtime/log_api.h"
#include "stub1/testing/log_harness.h"
#include "sysvol/sysvol.h"

namespace {

// lstat looks at a link itself and not at its target. A path that is not there gives 0, which none
// of the expected modes equals.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using LogFileTest = LogHarness;

TEST_F(LogFileTest, GlobalLogHeadAndErrorLines) {
    BringUp();
    EXPECT_EQ(OrvError(0x10060, "orvsdk/src/stub1/stub1man", 10518), 0x10060u);
    EXPECT_EQ(ORV_ERROR(0x1101A), 0x1101Au);
    // errprintf takes a null text as well as a real one and returns 0 in both cases, unlike
    // OrvError, which returns the code.
    EXPECT_EQ(errprintf("orvsdk/src/stub1/wipe", 77, 0x12035, nullptr), 0);
    EXPECT_EQ(errprintf("orvsdk/src/stub1/wipe", 78, 0x12035, "trim is unsafe!"), 0);
    TearDownLogs();

    std::string text = ReadFile(LogPath("pwlog.txt"));
    // The macro names this very file and line.
    const std::string macro = "OrvError 0x0001101a, file: " __FILE__ ", line ";
    size_t at = text.find(macro);
    // Has to stop the test here: with npos the replacements below would throw.
    ASSERT_NE(at, std::string::npos) << text;
    size_t eol = text.find('\n', at);
    // The line number is replaced before the file name. The other order would change the length of
    // the text in front of it, and the offset worked out from at would no longer fit.
    text.replace(at + macro.size(), eol - at - macro.size(), "<LINE>");
    text.replace(at + std::strlen("OrvError 0x0001101a, file: "), std::strlen(__FILE__), "<FILE>");
    ExpectFile(Normalise(text), "pwlog.txt");
}

TEST_F(LogFileTest, FolderAndFilesAreTheEnginesOwn) {
    // None of a, b and logs exists yet, so the log has to create the parents too.
    SetLogsDir(m_dir.path() + "/a/b/logs");
    {
        CLogFile log("pwlog.txt", 0, 0, 0);
        log.Print("line\n");
        EXPECT_EQ(log.Flush(nullptr, 1), 0u);
        EXPECT_EQ(std::string(log.GetFullPath()), m_dir.path() + "/a/b/logs/pwlog.txt");
    }
    EXPECT_EQ(ModeOf(m_dir.path() + "/a/b/logs"), 0755u);
    EXPECT_EQ(ModeOf(m_dir.path() + "/a/b/logs/pwlog.txt"), 0644u);
    EXPECT_EQ(ReadFile(m_dir.path() + "/a/b/logs/pwlog.txt"), "line\n");
}

TEST_F(LogFileTest, OlderWorldWritableLogsAreTightened) {
    ::mkdir(Logs().c_str(), 0755);
    WriteFile(LogPath("old.log"), "old\n");
    ASSERT_EQ(::chmod(LogPath("old.log").c_str(), 0666), 0);
    // The three numbers after the name switch on, in this order, a write after every print, the
    // reporting of errors, and emptying the file at the first flush. With all at 0 the old text
    // stays and the new text is added.
    CLogFile log("old.log", 0, 0, 0);
    log.Print("new\n");
    log.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(LogPath("old.log")), "old\nnew\n");
    // The file had mode 0666; opening it for the log takes the write right from group and others.
    EXPECT_EQ(ModeOf(LogPath("old.log")), 0644u);
}

TEST_F(LogFileTest, AnotherUsersFileIsNotWritten) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    ::mkdir(Logs().c_str(), 0755);
    WriteFile(LogPath("pwlog.txt"), "theirs\n");
    ASSERT_EQ(::chown(LogPath("pwlog.txt").c_str(), 65534, 65534), 0);
    CLogFile log("pwlog.txt", 0, 1, 1);
    log.Print("ours\n");
    // Root could write to this file whoever owns it, so the refusal must come from the log's own
    // look at the owner. The truncate flag must not empty the file either.
    EXPECT_EQ(log.Flush(nullptr, 1), 0x10023u);
    EXPECT_EQ(ReadFile(LogPath("pwlog.txt")), "theirs\n");
    // The refused text is still in the buffer and is dropped before the log goes out of scope.
    log.PurgeBuffers();
}

TEST_F(LogFileTest, RelativeFolderIsResolvedOnce) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    SetLogsDir("rel/logs");
    CLogFile log("x.log", 0, 0, 0);
    log.Print("a\n");
    log.Flush(nullptr, 1);
    // The working directory belongs to the whole process. It is put back here both for the second
    // flush and for later tests.
    ASSERT_EQ(::chdir(cwd), 0);
    // The absolute form stays in use after the working directory moved.
    log.Print("b\n");
    log.Flush(nullptr, 1);
    EXPECT_EQ(std::string(log.GetFullPath()), m_dir.path() + "/rel/logs/x.log");
    EXPECT_EQ(ReadFile(m_dir.path() + "/rel/logs/x.log"), "a\nb\n");
}

TEST_F(LogFileTest, LinksAndForeignFilesAreNotWritten) {
    ::mkdir(Logs().c_str(), 0755);
    WriteFile(m_dir.path() + "/victim", "precious\n");
    ASSERT_EQ(::symlink((m_dir.path() + "/victim").c_str(), LogPath("pwlog.txt").c_str()), 0);
    // With the truncate flag set, following the link would empty the target even before the text
    // was written.
    CLogFile log("pwlog.txt", 0, 1, 1);  // reports errors, truncates first
    log.Print("text\n");
    EXPECT_EQ(log.Flush(nullptr, 1), 0x10023u);
    EXPECT_EQ(ReadFile(m_dir.path() + "/victim"), "precious\n");
    // The text stays buffered for a later flush.
    ASSERT_EQ(::unlink(LogPath("pwlog.txt").c_str()), 0);
    // With the link gone, the same log can create a real file, and the text refused before arrives
    // without being printed again.
    EXPECT_EQ(log.Flush(nullptr, 1), 0u);
    EXPECT_EQ(ReadFile(LogPath("pwlog.txt")), "text\n");
}

TEST_F(LogFileTest, HeldBackAndForcedFlushes) {
    Stub_DisableFlushLogs();
    // The calls are counted, so two of them need two calls of Stub_EnableFlushLogs before flushing
    // works again.
    Stub_DisableFlushLogs();
    EXPECT_EQ(Stub_IsFlushLogsEnabled(), 0);
    CLogFile log("pwlog.txt", 0, 0, 0);
    CLogFile bio("bioosx.txt", 1, 0, 0);  // written after every print
    log.Print("held\n");
    bio.Print("held too\n");
    // An ordinary flush, with 0 as its last argument, is held back by the counter; the one with 1
    // further down goes through.
    log.Flush(nullptr, 0);
    EXPECT_EQ(ReadFile(LogPath("pwlog.txt")), "<missing>");
    EXPECT_EQ(ReadFile(LogPath("bioosx.txt")), "<missing>");
    log.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(LogPath("pwlog.txt")), "held\n");

    Stub_EnableFlushLogs();
    EXPECT_EQ(Stub_IsFlushLogsEnabled(), 0);
    Stub_EnableFlushLogs();
    // One call more than was disabled. If the counter went to -1, the next Stub_DisableFlushLogs
    // would only bring it to 0 and hold nothing back.
    Stub_EnableFlushLogs();  // never below 0
    EXPECT_EQ(g_FlushDisabled, 0);
    bio.Print("now\n");
    // The print that finds flushing enabled also writes what was held before it, in the order of
    // printing.
    EXPECT_EQ(ReadFile(LogPath("bioosx.txt")), "held too\nnow\n");
}

TEST_F(LogFileTest, LogModes) {
    SetLogMode(kLogModeOff);
    EXPECT_EQ(Stub_IsLogsEnabled(), 0);
    {
        CLogFile log("off.log", 0, 0, 0);
        log.Print("gone\n");
        // While logs are off, a flush discards the text instead of keeping it, so switching the
        // mode afterwards brings nothing back.
        log.Flush(nullptr, 1);
        SetLogMode(3);
        log.Flush(nullptr, 1);  // the buffer was emptied
    }
    EXPECT_EQ(ReadFile(LogPath("off.log")), "<missing>");

    SetLogMode(kLogModeAlways);
    EXPECT_EQ(Stub_IsLogsEnabled(), 1);
    CLogFile log("always.log", 0, 0, 0);
    log.Print("one\n");
    // There was no Flush, and the log was made without the write after every print: this mode
    // alone makes Print write at once.
    EXPECT_EQ(ReadFile(LogPath("always.log")), "one\n");
}

TEST_F(LogFileTest, TextIsBufferedByteForByte) {
    CLogFile log("bytes.log", 0, 0, 0);
    // C3 28 is broken UTF-8, as C3 needs a continuation byte after it, and C3 A9 is a valid
    // character. Both must reach the file unchanged.
    const std::string text = "bad \xC3\x28 utf-8, good \xC3\xA9\n";
    log.Print(text.c_str());
    log.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(LogPath("bytes.log")), text);
}

// Opens the buffer for inspection.
class BufferProbe : public CLogFile {
public:
    using CLogFile::CLogFile;
    int32_t Index() const { return m_blockIndex; }
    int32_t Used() const { return m_blockUsed; }
    bool HasBlock(int32_t i) const {
        // A negative index turns into a huge size_t and fails the bounds test, so it gives false
        // like an index past the end.
        return size_t(i) < m_blocks.size() && m_blocks[size_t(i)] != nullptr;
    }
};

TEST_F(LogFileTest, BlocksFillExactlyAndTheBufferIsCapped) {
    const std::string block(kLogBlockSize, 'x');
    BufferProbe log("big.log", 0, 0, 0);
    log.Print(block.c_str());
    // A block that is exactly full remains the current one; the next is allocated only when
    // another byte arrives.
    EXPECT_EQ(log.Index(), 0);
    EXPECT_EQ(log.Used(), int32_t(kLogBlockSize));
    EXPECT_FALSE(log.HasBlock(1));
    log.Print("yz");
    EXPECT_EQ(log.Index(), 1);
    EXPECT_EQ(log.Used(), 2);
    // Empties the buffer, so that the loop below starts from nothing and can fill exactly
    // kLogBlockCount blocks.
    log.PurgeBuffers();

    for (size_t i = 0; i < kLogBlockCount; ++i) {
        log.Print(block.c_str());
    }
    // All blocks are full, so this text is lost without a sign; the file size below shows that no
    // byte of it was written.
    log.Print("dropped");
    log.Flush(nullptr, 1);
    struct stat st;
    ASSERT_EQ(::stat(LogPath("big.log").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(kLogBlockSize) * kLogBlockCount);
    EXPECT_EQ(log.Index(), 0);
    // After the flush the buffer takes text again.
    log.Print("after\n");
    log.Flush(nullptr, 1);
    ASSERT_EQ(::stat(LogPath("big.log").c_str(), &st), 0);
    // The 6 bytes are "after\n", added behind the full blocks of the first flush.
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(kLogBlockSize) * kLogBlockCount + 6);
}

TEST_F(LogFileTest, FrozenSystemVolumeHoldsItsLogsBack) {
    const std::string onSystem = MachineRoot() + "/root/Library/Logs";
    SetLogsDir(onSystem);
    CLogFile sys("frozen.log", 0, 0, 0);
    sys.Print("first\n");
    sys.Flush(nullptr, 1);  // finds out where the log lies
    bIsSystemFreezed = 1;
    sys.Print("while frozen\n");
    // Even a forced flush must not write to the frozen volume. The text waits in the buffer until
    // the flag is cleared.
    sys.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(onSystem + "/frozen.log"), "first\n");
    // A log elsewhere is still written.
    SetLogsDir(Logs());
    CLogFile other("other.log", 0, 0, 0);
    other.Print("written\n");
    other.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(LogPath("other.log")), "written\n");
    bIsSystemFreezed = 0;
    sys.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(onSystem + "/frozen.log"), "first\nwhile frozen\n");
    ::unlink((onSystem + "/frozen.log").c_str());
}

TEST_F(LogFileTest, SharedLogSplitsLinesAndLivesWithItsLogs) {
    SetAggregate(true);
    {
        CLogFile pw("pwlog.txt", 0, 0, 0);
        // The first log creates the shared one, and each further log raises its count by one.
        ASSERT_NE(CLogFile::m_superLog, nullptr);
        {
            CLogFile act("stubact.log", 0, 0, 0);
            EXPECT_EQ(CLogFile::m_superLog->m_refCount, 2);
            act.Print("one\r\ntwo\n");
        }
        EXPECT_EQ(CLogFile::m_superLog->m_refCount, 1);
        // Line ends are cut across prints: "b" has no newline of its own and is ended by the first
        // one of the next print.
        pw.Print("a\r\nb");
        pw.Print("\n\nlast\rpiece\n");
    }
    // The shared log goes with the last log that counts on it, and the static pointer is set back
    // to null.
    EXPECT_EQ(CLogFile::m_superLog, nullptr);
    ExpectFile(Normalise(ReadFile(LogPath("super.log"))), "super.log");
}

TEST_F(LogFileTest, TruncateFirstOnEachLogsFirstFlush) {
    ::mkdir(Logs().c_str(), 0755);
    WriteFile(LogPath("t.log"), "old\n");
    CLogFile a("t.log", 0, 0, 1);
    a.Print("a1\n");
    a.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(LogPath("t.log")), "a1\n");
    a.Print("a2\n");
    a.Flush(nullptr, 1);
    // The flag works once for each log object, not once for each file name: b empties the file at
    // its own first flush, although a has already done so and still exists.
    CLogFile b("t.log", 0, 0, 1);
    b.Print("b1\n");
    b.Flush(nullptr, 1);
    EXPECT_EQ(ReadFile(LogPath("t.log")), "b1\n");
}

TEST_F(LogFileTest, LogTagGoesIntoTheName) {
    // The tag goes in front of the extension, or at the end if there is none. It is joined by one
    // underscore, which is not doubled when the tag brings its own, and an empty tag changes
    // nothing.
    struct Case {
        const char* tag;
        const char* name;
        const char* file;
    } const cases[] = {
        {"run1", "pwlog.txt", "pwlog_run1.txt"},
        {"_run2", "pwlog.txt", "pwlog_run2.txt"},
        {"run3", "noext", "noext_run3"},
        {"", "pwlog.txt", "pwlog.txt"},
        // A tag cannot lead out of the logs folder.
        {"../../x", "pwlog.txt", "pwlog_.._.._x.txt"},
    };
    for (const Case& c : cases) {
        _STUB_INIT_PARAMS params{};
        params.logNameTag = c.tag;
        // Drops the parameters kept for the case before, so that each log is named by the tag of
        // its own case.
        CStubMan::FreeStubInitParams();
        CStubMan::KeepStubInitParams(&params);
        CLogFile log(c.name, 0, 0, 0);
        EXPECT_STREQ(log.GetFileName(), c.file) << c.tag;
    }
}

TEST_F(LogFileTest, StartParametersNameTheLogsFolder) {
    _STUB_INIT_PARAMS params{};
    const std::string data = m_dir.path() + "/data";
    std::strcpy(params.dataDirectory, data.c_str());
    CStubMan::KeepStubInitParams(&params);
    CLogFile log("p.log", 0, 0, 0);
    log.Print("x\n");
    log.Flush(nullptr, 1);
    // The data directory itself is the logs folder; no subfolder is added to it.
    EXPECT_EQ(ReadFile(data + "/p.log"), "x\n");
}

TEST_F(LogFileTest, LogsOnAPartitionFailCleanly) {
    SetLogsDir("vozd://hard0/primary1/logs");
    CLogFile noEngine("v.log", 0, 1, 0);
    noEngine.Print("x\n");
    EXPECT_EQ(noEngine.Flush(nullptr, 1), 0x11001u);

    uint32_t r = 1;
    auto man = std::make_unique<CStubMan>(0x40, &r);
    ASSERT_EQ(r, 0u);
    CLogFile log("v.log", 0, 1, 0);
    log.Print("x\n");
    // No such partition in the model: nothing is written anywhere.
    EXPECT_EQ(log.Flush(nullptr, 1), 0x10060u);
    // A failed flush must also give back its lock; a count left above 0 would outlive this log, as
    // the member is static.
    EXPECT_EQ(CLogFileBasic::m_FlushVOZD_Lock, 0);
    log.PurgeBuffers();
    man.reset();
    // The partition id is static too and is cleared so that later tests do not inherit it.
    CLogFileBasic::m_logsPartitionId = {};
}

TEST_F(LogFileTest, TruncateOnlyLogsInTheLogsFolder) {
    ::mkdir(Logs().c_str(), 0755);
    WriteFile(LogPath("x.log"), "content\n");
    WriteFile(m_dir.path() + "/outside", "keep\n");
    ASSERT_EQ(::symlink((m_dir.path() + "/outside").c_str(), LogPath("link.log").c_str()), 0);

    auto request = [](uint32_t truncate, const std::string& path) {
        TruncateLogInfo info{};
        info.truncate = truncate;
        // strncpy writes no terminator when the path fills the array or is longer, so an overlong
        // path arrives unterminated and TruncateLogFile has to cope with that.
        std::strncpy(info.path, path.c_str(), sizeof info.path);
        return TruncateLogFile(&info);
    };
    struct Case {
        // With 0 the request only asks whether the file is there: 0 means yes and 1 means no. With
        // 1 it truncates, and then 1 means done, 0 not done, and 0x10060 a path that is not
        // accepted.
        uint32_t truncate;
        std::string path;
        int32_t result;
    } const cases[] = {
        {0, LogPath("x.log"), 0},     // there: 0
        {0, LogPath("none.log"), 1},  // not there: 1
        {1, LogPath("x.log"), 1},     // truncated
        {1, "none2.log", 1},          // a name in the logs folder
        {1, m_dir.path() + "/outside", 0x10060},
        {1, LogPath("../outside"), 0x10060},
        {1, LogPath(".."), 0x10060},
        {1, "/etc/passwd", 0x10060},
        {1, LogPath("link.log"), 0},  // a link is not followed
        {1, "", 0x10060},
        {1, std::string(260, 'a'), 0x10060},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request(c.truncate, c.path), c.result) << c.path;
    }
    EXPECT_EQ(ReadFile(LogPath("x.log")), "");
    // The file did not exist before: a truncate request for a plain name creates it empty, with
    // the mode of any other log.
    EXPECT_EQ(ModeOf(LogPath("none2.log")), 0644u);
    EXPECT_EQ(ReadFile(m_dir.path() + "/outside"), "keep\n");
    EXPECT_EQ(TruncateLogFile(nullptr), 0x10060);
}

TEST_F(LogFileTest, TruncatingTheActionLogWritesANewHead) {
    BringUp();
    ::mkdir(Logs().c_str(), 0755);
    TruncateLogInfo info{};
    info.truncate = 1;
    std::strcpy(info.path, LogPath("stubact.log").c_str());
    EXPECT_EQ(TruncateLogFile(&info), 1);
    TearDownLogs();
    std::string text = ReadFile(LogPath("pwlog.txt"));
    size_t first = text.find("Log creation time");
    // Has to stop the test when nothing is found: npos + 1 is 0, and the search below would then
    // start from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Log creation time", first + 1), std::string::npos);
}

// A log's file stays open between flushes, yet every line goes to the file
// its path names at that flush: one truncated, removed, renamed or turned
// into a link meanwhile is not written through the file held.
TEST_F(LogFileTest, EachFlushWritesTheFileThePathNamesNow) {
    ::mkdir(Logs().c_str(), 0755);
    const std::string path = LogPath("bioosx.txt");
    CLogFile log("bioosx.txt", 1, 1, 0);  // written after every print
    log.Print("1\n");
    log.Print("2\n");
    EXPECT_EQ(ReadFile(path), "1\n2\n");

    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    log.Print("3\n");
    // The file was cut from 4 bytes to 0. Writing on at the old position would have put four zero
    // bytes in front of the text.
    EXPECT_EQ(ReadFile(path), "3\n");

    ASSERT_EQ(::unlink(path.c_str()), 0);
    log.Print("4\n");
    // The file held open has no name any more; text written to it would vanish, so the log has to
    // create a new one.
    EXPECT_EQ(ReadFile(path), "4\n");

    ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
    log.Print("5\n");
    EXPECT_EQ(ReadFile(path), "5\n");
    EXPECT_EQ(ReadFile(path + ".old"), "4\n");

    WriteFile(m_dir.path() + "/victim", "precious\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink((m_dir.path() + "/victim").c_str(), path.c_str()), 0);
    log.Print("6\n");
    // The print before this has already tried to write and was refused without telling the caller.
    // The explicit flush makes the result visible.
    EXPECT_EQ(log.Flush(nullptr, 1), 0x10023u) << "the line stays buffered";
    EXPECT_EQ(ReadFile(m_dir.path() + "/victim"), "precious\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    log.Print("7\n");
    // Both lines arrive, in the order of printing, once the link is out of the way.
    EXPECT_EQ(ReadFile(path), "6\n7\n");
}

TEST_F(LogFileTest, CEntries) {
    void* handle = nullptr;
    ASSERT_EQ(stubOpenLog("cdb.log", &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(stubPrintLog(handle, "burn\n"), 0);
    // Printing to a null handle and closing one do nothing and return 0, so C callers need no test
    // of their own. Opening without a place for the handle, however, fails with -1.
    EXPECT_EQ(stubPrintLog(nullptr, "nothing\n"), 0);
    EXPECT_EQ(stubCloseLog(handle), 0);
    EXPECT_EQ(stubCloseLog(nullptr), 0);
    EXPECT_EQ(ReadFile(LogPath("cdb.log")), "burn\n");
    EXPECT_EQ(stubOpenLog("x.log", nullptr), -1);
}

}  // namespace
