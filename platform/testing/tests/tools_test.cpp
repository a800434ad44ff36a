#include "testing/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <climits>
#include <string>

#include "testing/sha256.h"

namespace {

using plat::testing::CopySparse;
using plat::testing::HaveTool;
using plat::testing::MissingTool;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::ReadFileRange;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

constexpr const char* kAbsent = "orv-no-such-tool-4711";

// Run only as a child of the tests below (disabled otherwise).
TEST(ToolsChild, DISABLED_NeedsAbsentTool) {
    ORV_REQUIRE_TOOL("sh", kAbsent);
    ADD_FAILURE() << "ran past the missing tool";
}

TEST(ToolsChild, DISABLED_NeedsPresentTools) {
    ORV_REQUIRE_TOOL("sh", "/bin/sh");
    std::puts("BODY RAN");
}

// Makes a folder under $ORV_TOOLS_TEST_BASE and is killed before it can
// remove it, as ctest kills a test that ran out of time.
TEST(ToolsChild, DISABLED_KilledWithAFolder) {
    TempDir dir(std::getenv("ORV_TOOLS_TEST_BASE"));
    ASSERT_TRUE(WriteFile(dir / "big", std::string(4096, 'x')));
    std::printf("FOLDER %s\n", dir.path().c_str());
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
}

// Makes a folder under $ORV_TOOLS_TEST_BASE and keeps it until the file
// $ORV_TOOLS_TEST_RELEASE appears.
TEST(ToolsChild, DISABLED_HoldsAFolder) {
    TempDir dir(std::getenv("ORV_TOOLS_TEST_BASE"));
    std::printf("FOLDER %s\n", dir.path().c_str());
    std::fflush(stdout);
    for (int i = 0; i < 3000 && ::access(std::getenv("ORV_TOOLS_TEST_RELEASE"), F_OK) != 0; ++i) {
        ::usleep(10000);
    }
}

// Runs one of the child tests in a process of its own with the given
// environment prefix ("env -u ORV_REQUIRE_TOOLS", "env ORV_REQUIRE_TOOLS=1").
int RunChild(const std::string& env, const char* test, std::string* output) {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return -1;
    }
    return RunShell(env + " " + Quote(self) + " --gtest_also_run_disabled_tests" +
                        " --gtest_filter=ToolsChild." + test,
                    output);
}

TEST(RequireTool, MissingToolSkipsOrFailsByTheVariable) {
    // With PATH emptied even sh is missing, and named first.
    const struct {
        const char* env;
        bool fails;
        const char* missing;
    } cases[] = {
        {"env -u ORV_REQUIRE_TOOLS", false, kAbsent},
        {"env ORV_REQUIRE_TOOLS=0", false, kAbsent},
        {"env ORV_REQUIRE_TOOLS=1", true, kAbsent},
        {"env -u ORV_REQUIRE_TOOLS PATH=", false, "sh"},
        {"env ORV_REQUIRE_TOOLS=1 PATH=", true, "sh"},
    };
    for (const auto& c : cases) {
        std::string out;
        const int status = RunChild(c.env, "DISABLED_NeedsAbsentTool", &out);
        EXPECT_EQ(status != 0, c.fails) << c.env << "\n" << out;
        EXPECT_NE(out.find(std::string(c.missing) + " is not installed"), std::string::npos)
            << c.env << "\n"
            << out;
        EXPECT_NE(out.find(c.fails ? "[  FAILED  ]" : "[  SKIPPED ]"), std::string::npos)
            << c.env << "\n"
            << out;
        EXPECT_EQ(out.find("ran past the missing tool"), std::string::npos) << c.env;
    }
}

TEST(RequireTool, PresentToolsRunTheBody) {
    for (const char* env : {"env -u ORV_REQUIRE_TOOLS", "env ORV_REQUIRE_TOOLS=1"}) {
        std::string out;
        EXPECT_EQ(RunChild(env, "DISABLED_NeedsPresentTools", &out), 0) << env << "\n" << out;
        EXPECT_NE(out.find("BODY RAN"), std::string::npos) << env << "\n" << out;
        EXPECT_EQ(out.find("SKIPPED ]"), std::string::npos) << env << "\n" << out;
    }
}

TEST(Tools, FindsToolsByNameOrPath) {
    EXPECT_TRUE(HaveTool("sh"));
    EXPECT_TRUE(HaveTool("/bin/sh"));
    EXPECT_FALSE(HaveTool(kAbsent));
    EXPECT_FALSE(HaveTool("/bin/" + std::string(kAbsent)));
    EXPECT_FALSE(HaveTool("/bin"));  // a folder is no tool
    EXPECT_FALSE(HaveTool(""));
    EXPECT_FALSE(HaveTool("sh; true"));  // the name is not run as a command
    EXPECT_EQ(MissingTool({"sh", kAbsent, "cat"}), kAbsent);
    EXPECT_EQ(MissingTool({"sh", "cat"}), "");
}

TEST(Tools, RunsCommandsAndKeepsTheirOutput) {
    std::string out;
    EXPECT_EQ(RunShell("sh -c 'echo out; echo err >&2; exit 3'", &out), 3);
    EXPECT_EQ(out, "out\nerr\n");
    EXPECT_EQ(RunShellStdout("echo out; echo err >&2", &out), 0);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(RunShell("echo " + Quote("it's $HOME"), &out), 0);
    EXPECT_EQ(out, "it's $HOME\n");
}

TEST(Tools, TempDirFilesAndCleanUp) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(WriteFile(dir / "a", std::string("x\0y", 3)));
        EXPECT_EQ(ReadFile(dir / "a"), std::string("x\0y", 3));
        EXPECT_EQ(ReadFile(dir / "missing"), "");
        EXPECT_FALSE(WriteFile(dir / "no/such/folder", "x"));
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "left behind: " << path;
    EXPECT_NE(::access((path + ".owner").c_str(), F_OK), 0) << "left behind: " << path << ".owner";
}

TEST(Tools, CopySparseCopiesTheDataAndLeavesTheRestAsDdSparseDoes) {
    TempDir dir;
    const std::string from = dir / "from", to = dir / "to";
    constexpr uint64_t kMiB = 1 << 20;
    ASSERT_TRUE(plat::testing::MakeSparseFile(from, 64 * kMiB));
    // Data at the start, across a MiB boundary and at the end of the range.
    ASSERT_TRUE(plat::testing::WriteFileRange(from, 3 * kMiB, {1, 2, 3}));
    ASSERT_TRUE(plat::testing::WriteFileRange(from, 9 * kMiB - 2, {4, 5, 6, 7}));
    ASSERT_TRUE(plat::testing::WriteFileRange(from, 19 * kMiB - 1, {8}));
    // A new file: the range's bytes, holes elsewhere, its size the range's.
    ASSERT_TRUE(CopySparse(from, 3 * kMiB, 16 * kMiB, to));
    EXPECT_EQ(ReadFileRange(to, 0, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ReadFileRange(to, 6 * kMiB - 2, 4), (std::vector<uint8_t>{4, 5, 6, 7}));
    EXPECT_EQ(ReadFileRange(to, 16 * kMiB - 1, 1), (std::vector<uint8_t>{8}));
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 16 * kMiB);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, 4 * kMiB) << "holes were written";
    // Into a file with bytes of its own: the source's zeros leave them.
    const std::string over = dir / "over";
    ASSERT_TRUE(plat::testing::WriteFile(over, std::string(8 * kMiB, 'x')));
    ASSERT_TRUE(CopySparse(from, 3 * kMiB, 4 * kMiB, over, 1 * kMiB));
    EXPECT_EQ(ReadFileRange(over, kMiB, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ReadFileRange(over, 2 * kMiB, 1), (std::vector<uint8_t>{'x'}));
    EXPECT_EQ(ReadFileRange(over, 0, 1), (std::vector<uint8_t>{'x'}));
    ASSERT_EQ(::stat(over.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 8 * kMiB);
    // A range past the source's end copies nothing.
    EXPECT_FALSE(CopySparse(from, 60 * kMiB, 8 * kMiB, dir / "past"));
}

// The digest of a range is that of the range copied out as a file of its
// own; it follows the range's bytes and nothing beside them.
TEST(Tools, ASparseDigestOfARangeFollowsItsBytesOnly) {
    using plat::testing::SparseSha256Of;
    TempDir dir;
    const std::string file = dir / "file", copy = dir / "copy";
    constexpr uint64_t kMiB = 1 << 20;
    ASSERT_TRUE(plat::testing::MakeSparseFile(file, 32 * kMiB));
    ASSERT_TRUE(plat::testing::WriteFileRange(file, 5 * kMiB - 1, {1, 2}));
    ASSERT_TRUE(plat::testing::WriteFileRange(file, 11 * kMiB + 7, {3}));
    // The range starts off a block boundary and ends inside data.
    const uint64_t at = 5 * kMiB - 4096, length = 6 * kMiB + 4096 + 8;
    const std::string digest = SparseSha256Of(file, at, length);
    ASSERT_FALSE(digest.empty());
    ASSERT_TRUE(CopySparse(file, at, length, copy));
    EXPECT_EQ(SparseSha256Of(copy), digest);
    EXPECT_EQ(SparseSha256Of(copy, 0, length), digest);
    // Bytes beside the range, and zeros written over a hole in it.
    ASSERT_TRUE(plat::testing::WriteFileRange(file, at - 1, {9}));
    ASSERT_TRUE(plat::testing::WriteFileRange(file, at + length, {9}));
    ASSERT_TRUE(plat::testing::WriteFileRange(file, 8 * kMiB, std::vector<uint8_t>(4096, 0)));
    EXPECT_EQ(SparseSha256Of(file, at, length), digest);
    // A byte in it, at either end.
    ASSERT_TRUE(plat::testing::WriteFileRange(file, at, {9}));
    EXPECT_NE(SparseSha256Of(file, at, length), digest);
    ASSERT_TRUE(plat::testing::WriteFileRange(file, at, {0}));
    EXPECT_EQ(SparseSha256Of(file, at, length), digest);
    ASSERT_TRUE(plat::testing::WriteFileRange(file, at + length - 1, {9}));
    EXPECT_NE(SparseSha256Of(file, at, length), digest);
    // A range not all in the file has none.
    EXPECT_EQ(SparseSha256Of(file, 30 * kMiB, 4 * kMiB), "");
}

TEST(Tools, AKilledTestsFolderGoesWithTheNextTempDirThere) {
    TempDir base;
    auto folderIn = [](const std::string& out) {
        const size_t at = out.find("FOLDER ");
        return at == std::string::npos ? std::string()
                                       : out.substr(at + 7, out.find('\n', at) - at - 7);
    };
    std::string out;
    RunChild("env ORV_TOOLS_TEST_BASE=" + Quote(base.path()), "DISABLED_KilledWithAFolder", &out);
    const std::string killed = folderIn(out);
    ASSERT_FALSE(killed.empty()) << out;
    ASSERT_EQ(::access(killed.c_str(), F_OK), 0) << "the child left nothing: " << out;

    // A running test's folder stays, and so does a folder with no owner file.
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string release = base / "release";
    FILE* holder = ::popen(("env ORV_TOOLS_TEST_BASE=" + Quote(base.path()) +
                            " ORV_TOOLS_TEST_RELEASE=" + Quote(release) + " " + Quote(self) +
                            " --gtest_also_run_disabled_tests"
                            " --gtest_filter=ToolsChild.DISABLED_HoldsAFolder")
                               .c_str(),
                           "r");
    ASSERT_NE(holder, nullptr);
    std::string held;
    char line[4096];
    while (held.empty() && std::fgets(line, sizeof line, holder)) {
        held = folderIn(line);
    }
    ASSERT_EQ(RunShell("mkdir " + Quote(base / "plat-test.unowned")), 0);
    {
        TempDir next(base.path().c_str());
        EXPECT_NE(::access(killed.c_str(), F_OK), 0) << "still there: " << killed;
        EXPECT_NE(::access((killed + ".owner").c_str(), F_OK), 0) << killed << ".owner";
        EXPECT_FALSE(held.empty());
        EXPECT_EQ(::access(held.c_str(), F_OK), 0) << "a running test's folder went: " << held;
        EXPECT_EQ(::access((base / "plat-test.unowned").c_str(), F_OK), 0);
    }
    ASSERT_TRUE(WriteFile(release, ""));
    while (std::fgets(line, sizeof line, holder)) {
    }
    EXPECT_EQ(::pclose(holder), 0);
    EXPECT_NE(::access(held.c_str(), F_OK), 0) << "left behind: " << held;
}

}  // namespace
