// The main job through the service, as the application drives it: lkctl
// lists, resizes and closes; the installer service starts the helper on
// demand and starts a new one after a crash, whose engine start completes
// the interrupted move. scripts/check-sample-mac reads the disk with
// Debian's tools after each change.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "helper/tests/service_test_support.h"
#include "testing/eventually.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using plat::testing::Quote;
using plat::testing::RunShell;

// Drives resizes through lkctl and compares what it prints with what the disk holds. One test
// shrinks the left partition by 256 MiB, grows it back and closes the helper; the other kills the
// helper during a shrink and lets the next list bring up a new one. Both read sizes with
// ParseList, pass the expected sizes to the checking script and follow the helpers through the
// installer's log. The installer must be running before the first Lkctl call.
constexpr uint64_t kMiB = 1024 * 1024;

// Sizes are in bytes. A disks value of -1 means that no "* Found" line was seen, which is distinct
// from a count of 0.
struct Left {
    uint64_t min = 0, size = 0, max = 0;
    int disks = -1;
};

Left ParseList(const std::string& text) {
    Left l;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long a = 0, b = 0, c = 0;
        const size_t at = line.find("(disk0s2): ");
        if (line.rfind("* Found ", 0) == 0) {
            // The 8 skips "* Found ", and atoi stops at the next space: "* Found 1 Boot Camp
            // disk:" gives 1.
            l.disks = std::atoi(line.c_str() + 8);
        } else if (at != std::string::npos &&
                   std::sscanf(line.c_str() + at + 11, "%llu <- %llu -> %llu", &a, &b, &c) == 3) {
            // "(disk0s2): 100 <- 300 -> 500" gives min 100, size 300 and max 500. All three
            // numbers must convert, or the fields stay as they were.
            l.min = a, l.size = b, l.max = c;
        }
    }
    return l;
}

class ServiceResize : public ServiceTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd",
                         "sha256sum", "ntfsfix", "ntfsresize", "ntfscat", "fsstat", "fshfsinfo",
                         "ifind", "icat", "7zz", "mtype", "/usr/bin/python3");
        // The base SetUp runs only when the tool check has neither skipped nor failed the test.
        if (!IsSkipped() && !HasFailure()) {
            ServiceTest::SetUp();
        }
    }
    void ExpectChecks(const std::string& args) const {
        std::string out;
        EXPECT_EQ(Check(args, &out), 0) << out;
    }
};

TEST_F(ServiceResize, ListResizeBackAndClose) {
    std::unique_ptr<Child> installer = StartInstaller();
    const Outcome listed = Lkctl("list");
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err << Read("helper.log");
    const Left first = ParseList(listed.err);
    ASSERT_EQ(first.disks, 1) << listed.err;
    // Room for the whole 256 MiB step: it keeps the target at or above the minimum and the
    // unsigned subtraction from wrapping.
    ASSERT_GE(first.size, first.min + 256 * kMiB) << listed.err;
    // The same text as the helper's own command line prints.
    Outcome cli;
    // The order of the redirections matters: standard error first takes over the captured output,
    // then standard output is thrown away, so only the error text is kept.
    cli.status = RunShell("(SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(Host(kInstalledHelper)) +
                              " list 2>&1 >/dev/null)",
                          &cli.err);
    EXPECT_EQ(cli.status, 0);
    // Less the engine's running text, which only the command line shows.
    EXPECT_EQ(listed.err, cli.err.substr(std::min(cli.err.find("* Found "), cli.err.size())));

    const uint64_t target = first.size - 256 * kMiB;
    const Outcome shrunk = Lkctl("resize disk0s2 " + std::to_string(target));
    ASSERT_EQ(shrunk.status, 0) << shrunk.out << shrunk.err << Read("helper.log");
    EXPECT_NE(shrunk.out.find("\nprogress: 100%\n"), std::string::npos) << shrunk.out;
    // The state the helper broadcasts when it goes idle may come in after the
    // reply: the result is the last line but for state lines.
    const std::vector<std::string> lines = Lines(shrunk.out);
    auto last = lines.rbegin();
    while (last != lines.rend() && last->rfind("state: ", 0) == 0)
        ++last;
    // If every line were a state line, last would equal rend and could not be read, so the test
    // stops here first.
    ASSERT_NE(last, lines.rend()) << shrunk.out;
    EXPECT_EQ(last->rfind("result: 0x00000000 ", 0), 0u) << shrunk.out;
    const Outcome relisted = Lkctl("list");
    ASSERT_EQ(relisted.status, 0) << relisted.out << relisted.err << Read("installer.log")
                                  << Read("helper.log");
    const Left after = ParseList(relisted.err);
    // The smaller is taken from the larger because the sizes are unsigned: 999 MiB against a
    // target of 1000 would otherwise wrap. Less than 2 MiB either way is accepted.
    EXPECT_LT(after.size > target ? after.size - target : target - after.size, 2 * kMiB)
        << relisted.err;
    ExpectChecks("--left-size " + std::to_string(target));

    const Outcome grown = Lkctl("resize disk0s2 " + std::to_string(first.size));
    ASSERT_EQ(grown.status, 0) << grown.out << grown.err << Read("helper.log");
    ExpectChecks("--left-size " + std::to_string(first.size));

    // Noted before the close, so that the log can then be searched for the end of this very pid.
    const std::vector<pid_t> started = StartedHelpers();
    ASSERT_FALSE(started.empty());
    const Outcome closed = Lkctl("close");
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    EXPECT_NE(closed.out.find("helper ended\n"), std::string::npos) << closed.out;
    char gone[64];
    std::snprintf(gone, sizeof gone, "helper pid %d gone", int(started.back()));
    EXPECT_TRUE(plat::testing::Eventually(
        [&] { return Read("installer.log").find(gone) != std::string::npos; }, 30s))
        << Read("installer.log");
}

// A crash in the middle of the move: the next application's start brings a
// new helper, whose engine finishes what the first began.
TEST_F(ServiceResize, AHelperKilledMidResizeIsReplacedAndTheMoveCompleted) {
    std::string why;
    const std::string filled = Machine(&why, "--fill-mib 384");
    ASSERT_FALSE(filled.empty()) << why;
    // The filled machine replaces the fixture's own before the installer starts, so no process is
    // using the folder yet. Sparse copying keeps the holes of the disk images from taking up
    // space.
    ASSERT_EQ(RunShell("rm -rf " + Quote(m_mac) + " && cp -a --sparse=always " + Quote(filled) +
                       " " + Quote(m_mac)),
              0);
    std::unique_ptr<Child> installer = StartInstaller();
    const Left first = ParseList(Lkctl("list").err);
    ASSERT_EQ(first.disks, 1);
    const uint64_t target = first.size - 256 * kMiB;
    ASSERT_GE(target, first.min);

    const std::string out = m_work / "resize.out";
    // Run as a child with its output in a file, because the test has to act while the resize is
    // still under way.
    auto resize = std::make_unique<Child>(
        m_mac, std::vector<std::string>{Host(kLkctl), "resize", "disk0s2", std::to_string(target)},
        out);
    auto moving = [&] {
        for (const std::string& line : Lines(plat::testing::ReadFile(out))) {
            // "progress: 0%" does not count: atoi must give more than 0 for the move to be taken
            // as begun.
            if (line.rfind("progress: ", 0) == 0 && std::atoi(line.c_str() + 10) > 0) {
                return true;
            }
        }
        return false;
    };
    // Also stops waiting when the resize ends early, so that a failure shows at once and not after
    // 180 s; the next assertion tells the two outcomes apart.
    ASSERT_TRUE(plat::testing::Eventually([&] { return moving() || !resize->Running(); }, 180s));
    ASSERT_TRUE(resize->Running()) << "the resize ended before it could be cut:\n"
                                   << plat::testing::ReadFile(out);
    const std::vector<pid_t> started = StartedHelpers();
    // With exactly one helper started, started[0] must be the one doing this move.
    ASSERT_EQ(started.size(), 1u) << Read("installer.log");
    // SIGKILL cannot be caught, so the helper gets no chance to finish or tidy up.
    ASSERT_EQ(::kill(started[0], SIGKILL), 0);
    resize->Stop(SIGKILL);
    // Read once both processes have been killed: a result line would mean that the move had
    // finished and nothing was interrupted.
    ASSERT_EQ(plat::testing::ReadFile(out).find("result:"), std::string::npos)
        << "the resize ended before the helper was killed";
    char gone[64];
    std::snprintf(gone, sizeof gone, "helper pid %d gone", int(started[0]));
    // The installer must have noticed the death before the next list, which is expected to bring a
    // second helper.
    EXPECT_TRUE(plat::testing::Eventually(
        [&] { return Read("installer.log").find(gone) != std::string::npos; }, 30s))
        << Read("installer.log");

    const Outcome next = Lkctl("list");
    ASSERT_EQ(next.status, 0) << next.out << next.err << Read("helper.log");
    EXPECT_EQ(StartedHelpers().size(), 2u) << Read("installer.log");
    const Left l = ParseList(next.err);
    // Only the disk count is checked here; the first size and the target both go to the script.
    EXPECT_EQ(l.disks, 1) << next.err;
    ExpectChecks("--cut --left-size " + std::to_string(first.size) + " --left-size " +
                 std::to_string(target));
}

}  // namespace
}  // namespace service_test
