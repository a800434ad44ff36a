// The command line as a process: the program over the recording fake
// engine, its output, exit status and system-log lines.
#include <gtest/gtest.h>

#include <string>

#include "simmac/machine_root.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;

const char kUsage[] =
    "Usage: helper <command> [args]\n"
    " Commands: \n"
    "   list - list disks available for resize\n"
    "   resize <leftBSDName> <newSize> - resize partitions\n"
    "   fix <diskBSDName> - fix disk layout\n";

const char kSampleList[] =
    "* Found 1 Boot Camp disk:\n"
    "- APPLE SSD SM0256G: 68719476736\n"
    "  Left: Macintosh HD (disk0s2): 21474836480 <- 42949672960 -> 53687091200\n"
    "  Right: BOOTCAMP: 21474836480\n";

// The running text of the fake's apply, as trace lines.
const std::string kApplyLines = "(Restart enabled)\nMoving data\n(Restart disabled)\n";
// What a resize of the left side to `left` bytes prints (the fake gives
// the partner nothing).
std::string SampleResized(const std::string& left) {
    return "* Resized Boot Camp disk:\n"
           "- APPLE SSD SM0256G: 68719476736\n"
           "  Left: Macintosh HD (disk0s2): " +
           left +
           "\n"
           "  Right: BOOTCAMP: 21474836480\n";
}

struct Outcome {
    int status;
    std::string out, err, events;
};

class CommandLineTest : public ::testing::Test {
protected:
    Outcome Helper(const std::string& scenario, const std::string& arguments) {
        const std::string out = m_work / "out", err = m_work / "err", events = m_work / "events";
        std::remove(events.c_str());
        Outcome r;
        r.status = plat::testing::RunShell(
            "(cd " + Quote(m_work.path()) + " && FAKE_ENGINE_SCENARIO=" + Quote(scenario) +
            " FAKE_ENGINE_EVENTS=" + Quote(events) + " " + Quote(HELPER_FAKE_PROGRAM) + " " +
            arguments + " >" + Quote(out) + " 2>" + Quote(err) + ")");
        r.out = plat::testing::ReadFile(out);
        r.err = plat::testing::ReadFile(err);
        r.events = plat::testing::ReadFile(events);
        return r;
    }
    std::vector<std::string> Critical() { return plat::system_log::Messages("Critical"); }

    plat::testing::TestMachine m_machine;
    plat::testing::TempDir m_work;
};

TEST_F(CommandLineTest, UsageAndExitCodes) {
    const struct {
        const char* scenario;
        const char* arguments;
        int status;
        std::string err;
    } cases[] = {
        // A bare start is the service, which cannot register in a machine
        // without the installer service.
        {"bootcamp", "", 1, "failed to attach to installer: 0xface0001\n"},
        {"bootcamp", "help", 1, kUsage},
        {"bootcamp", "resize disk0s2", 1, kUsage},
        {"bootcamp", "resize disk0s2 1 2", 1, kUsage},
        {"bootcamp", "fix", 1, kUsage},
        {"bootcamp", "fix disk0 now", 1, kUsage},
        {"bootcamp", "LIST", 1, kUsage},
        // The size is read whole: no suffix, sign, blank or overflow.
        {"bootcamp", "resize disk0s2 10GB", 1,
         std::string("error: failed to parse new left partition size: '10GB'\n") + kUsage},
        {"bootcamp", "resize disk0s2 -1", 1,
         std::string("error: failed to parse new left partition size: '-1'\n") + kUsage},
        {"bootcamp", "resize disk0s2 ' 5'", 1,
         std::string("error: failed to parse new left partition size: ' 5'\n") + kUsage},
        {"bootcamp", "resize disk0s2 18446744073709551616", 1,
         std::string("error: failed to parse new left partition size: "
                     "'18446744073709551616'\n") +
             kUsage},
        {"bootcamp", "resize disk0s2 ''", 1,
         std::string("error: failed to parse new left partition size: ''\n") + kUsage},
        {"bootcamp", "list", 0, kSampleList},
        {"bootcamp", "list the disks please", 0, kSampleList},
        {"none", "list", 0, "* Found 0 Boot Camp disks:\n"},
        {"bad-layout", "list", 0,
         "* Found 1 Boot Camp disk:\n- APPLE SSD SM0256G (disk0): bad layout\n"},
        {"bootcamp", "resize disk0s2 32212254720", 0, kApplyLines + SampleResized("32212254720")},
        // Beyond the maximum: carried out to it, and that is success.
        {"bootcamp", "resize disk0s2 18446744073709551615", 0,
         kApplyLines + SampleResized("53687091200")},
        {"bad-layout", "fix disk0", 0, kApplyLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + ": helper " + c.arguments);
        Outcome r = Helper(c.scenario, c.arguments);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.events, "") << "a bad command line never starts the engine";
        }
    }
    for (const std::string& line : Critical()) {
        EXPECT_EQ(line.rfind("Redistribute error: ", 0), 0u) << line;
    }
}

TEST_F(CommandLineTest, FailuresAreLoggedWithTheCommandAndTheCode) {
    const struct {
        const char* scenario;
        const char* arguments;
        const char* logged;
    } cases[] = {
        {"init-fails", "list", "Failed to init stub engine: 0x000100a4"},
        {"bootcamp", "resize disk9s2 1000", "Failed to perform operation resize: 0x00010060"},
        {"resize-fails", "resize disk0s2 1000", "Failed to perform operation resize: 0x00010093"},
        {"bootcamp", "fix disk0", "Failed to perform operation fix: 0x00010060"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + ": helper " + c.arguments);
        m_machine.WriteFile("run/system.log", "");
        Outcome r = Helper(c.scenario, c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Critical(), std::vector<std::string>{c.logged});
        auto entries = plat::system_log::Entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().process, "helper_fake_cli");
    }
}

// Standard output is the progress lines alone, each percent once, rising,
// one 100 at the end; the engine's running text and the sizes given go to
// standard error.
TEST_F(CommandLineTest, AResizeShowsItsProgressAndRunsInTheDataFolder) {
    Outcome r = Helper("bootcamp", "resize disk0s2 32212254720");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "progress: 0%\nprogress: 33%\nprogress: 50%\nprogress: 66%\nprogress: 100%\n");
    EXPECT_EQ(r.err, kApplyLines + SampleResized("32212254720"));
    const std::string data = plat::simmac::HostPath(
        "/Library/Application Support/Veridan Software/"
        "com.veridan-software.larkspanx.helper-data");
    EXPECT_NE(r.events.find("init cwd=" + data + "\n"), std::string::npos) << r.events;
    EXPECT_EQ(r.events.find("init cwd=" + m_work.path()), std::string::npos);
    // After the apply: the size reached, read back for the check, then the
    // sizes given, for the text.
    EXPECT_NE(r.events.find("act 544\nact 526\nact 262\nact 302\nact 174\nact 302\nact "
                            "174\nact 543\nact 174\n"),
              std::string::npos)
        << r.events;
}

}  // namespace
