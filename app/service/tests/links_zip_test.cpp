// The support archive: read back with Debian's unzip, refusals that leave
// the destination as it was, and nothing left in the temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/service/support_links.h"
#include "libc/confstr.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;

struct ZipResult {
    bool completed = false;
    std::optional<std::string> destination;
    std::thread::id thread;
};

ZipResult Zip(const std::string& destination, const std::vector<std::string>& files) {
    std::mutex mutex;
    std::condition_variable done;
    ZipResult result;
    Zendesk::zipFiles(destination, files, [&](std::optional<std::string> answer) {
        std::lock_guard<std::mutex> lock(mutex);
        result.completed = true;
        result.destination = std::move(answer);
        result.thread = std::this_thread::get_id();
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait_for(lock, std::chrono::seconds(60), [&] { return result.completed; });
    return result;
}

bool Logged(const std::string& text) {
    for (const std::string& m : plat::system_log::Messages()) {
        if (m.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string TemporaryFolder() {
    char buffer[1024] = {};
    plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
    return buffer;
}

// The names in the user's temporary folder.
std::string TemporaryListing() {
    std::string out;
    RunShellStdout("ls -A " + Quote(TemporaryFolder()) + " 2>/dev/null", &out);
    return out;
}

class SupportZip : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = plat::testing::MissingTool({"unzip", "python3"});
        if (!missing.empty()) {
            if (plat::testing::ToolsRequired()) {
                FAIL() << missing << " is missing (ORV_REQUIRE_TOOLS=1)";
            }
            GTEST_SKIP() << missing << " is missing";
        }
        m_a = m_mac / "files/helper.log";
        m_b = m_mac / "files/report one.txt";
        m_mac.WriteFile("files/helper.log", std::string(200000, 'x') + "end of the log\n");
        m_mac.WriteFile("files/report one.txt", "a report\n");
    }

    plat::testing::TestMachine m_mac;
    std::string m_a;
    std::string m_b;
};

TEST_F(SupportZip, TwoFilesMakeOneArchiveThatUnzipReads) {
    const std::string before = TemporaryListing();
    const std::string destination = m_mac / "out/support.zip";
    m_mac.WriteFile("out/.keep", "");
    const ZipResult r = Zip(destination, {m_a, "file://" + m_mac / "files/report%20one.txt"});
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.destination, destination);
    EXPECT_NE(r.thread, std::this_thread::get_id());

    std::string listing;
    EXPECT_EQ(RunShellStdout("unzip -Z1 " + Quote(destination), &listing), 0);
    EXPECT_EQ(listing, "helper.log\nreport one.txt\n");
    std::string test;
    EXPECT_EQ(RunShellStdout("unzip -t " + Quote(destination), &test), 0) << test;
    std::string content;
    EXPECT_EQ(RunShellStdout("unzip -p " + Quote(destination) + " 'report one.txt'", &content), 0);
    EXPECT_EQ(content, "a report\n");
    EXPECT_EQ(RunShellStdout("unzip -p " + Quote(destination) + " helper.log", &content), 0);
    EXPECT_EQ(content, m_mac.ReadFile("files/helper.log"));
    // The staging folder and the archive made there are gone.
    EXPECT_EQ(TemporaryListing(), before);
    // Nothing beside the destination either.
    std::string beside;
    RunShellStdout("ls -A " + Quote(m_mac / "out"), &beside);
    EXPECT_EQ(beside, ".keep\nsupport.zip\n");
}

TEST_F(SupportZip, RefusalsAnswerNoneAndLeaveTheDestinationAsItWas) {
    m_mac.WriteFile("files/folder/inside.txt", "x");
    m_mac.WriteFile("other/helper.log", "the same name");
    ASSERT_EQ(::mkfifo((m_mac / "files/pipe").c_str(), 0600), 0);
    m_mac.WriteFile("out/existing.zip", "the old archive");
    const std::string before = TemporaryListing();
    const struct {
        const char* name;
        std::string destination;
        std::vector<std::string> files;
        std::string logged;
    } cases[] = {
        {"a folder",
         m_mac / "out/a.zip",
         {m_a, m_mac / "files/folder"},
         " is not a file or does not exist."},
        {"missing file",
         m_mac / "out/a.zip",
         {m_mac / "files/none"},
         " is not a file or does not exist."},
        {"a pipe",
         m_mac / "out/a.zip",
         {m_mac / "files/pipe"},
         " is not a file or does not exist."},
        {"not a file URL",
         m_mac / "out/a.zip",
         {"https://example.com/helper.log"},
         " is not a file or does not exist."},
        {"same name twice",
         m_mac / "out/a.zip",
         {m_a, m_mac / "other/helper.log"},
         " to the temp directory."},
        {"existing destination",
         m_mac / "out/existing.zip",
         {m_a, m_b},
         "Unable to copy the temporary zip archive "},
        {"destination folder missing",
         m_mac / "nowhere/a.zip",
         {m_a},
         "Unable to copy the temporary zip archive "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZipResult r = Zip(c.destination, c.files);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.destination, std::nullopt);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        EXPECT_FALSE(m_mac.Exists("out/a.zip"));
        EXPECT_EQ(TemporaryListing(), before);
    }
    EXPECT_EQ(m_mac.ReadFile("out/existing.zip"), "the old archive");
    std::string beside;
    RunShellStdout("ls -A " + Quote(m_mac / "out"), &beside);
    EXPECT_EQ(beside, "existing.zip\n");
}

TEST_F(SupportZip, RepeatedArchivesAreEachTheirOwn) {
    // Made one after the other within the same second: each destination
    // holds the files of its own call.
    m_mac.WriteFile("out/.keep", "");
    const ZipResult first = Zip(m_mac / "out/1.zip", {m_b});
    m_mac.WriteFile("files/report one.txt", "the second report\n");
    const ZipResult second = Zip(m_mac / "out/2.zip", {m_b});
    ASSERT_TRUE(first.destination && second.destination);
    std::string one, two;
    RunShellStdout("unzip -p " + Quote(*first.destination) + " 'report one.txt'", &one);
    RunShellStdout("unzip -p " + Quote(*second.destination) + " 'report one.txt'", &two);
    EXPECT_EQ(one, "a report\n");
    EXPECT_EQ(two, "the second report\n");
    // Two at once, of files with the same name: each its own staging.
    m_mac.WriteFile("left/report one.txt", "left\n");
    m_mac.WriteFile("right/report one.txt", "right\n");
    ZipResult left;
    std::thread other([&] { left = Zip(m_mac / "out/left.zip", {m_mac / "left/report one.txt"}); });
    const ZipResult right = Zip(m_mac / "out/right.zip", {m_mac / "right/report one.txt"});
    other.join();
    ASSERT_TRUE(left.destination && right.destination);
    RunShellStdout("unzip -p " + Quote(*left.destination) + " 'report one.txt'", &one);
    RunShellStdout("unzip -p " + Quote(*right.destination) + " 'report one.txt'", &two);
    EXPECT_EQ(one, "left\n");
    EXPECT_EQ(two, "right\n");
    // No files: an empty archive, as Python's zip reader sees it.
    const ZipResult empty = Zip(m_mac / "out/empty.zip", {});
    ASSERT_EQ(empty.destination, m_mac / "out/empty.zip");
    std::string count;
    EXPECT_EQ(RunShellStdout("python3 -c 'import sys, zipfile; "
                             "print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                                 Quote(*empty.destination),
                             &count),
              0);
    EXPECT_EQ(count, "0\n");
}

}  // namespace
}  // namespace app
