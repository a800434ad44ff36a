// orvcdb append with the drive's file writes cut after the k-th, swept over
// k: a cut append fails, the session before it reads back whole by xorriso,
// and a later append over the same disc gives both sessions' files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cdb/tools/orvcdb_commands.h"
#include "inspect_support.h"
#include "optical/optical.h"
#include "testing/tools.h"

namespace {

using inspect::Digests;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::WriteFile;

int Append(const std::string& drive, const std::string& dir) {
    std::vector<std::string> args = {drive, dir};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    return orvcdb::Append(static_cast<int>(argv.size()), argv.data());
}

// The digests of the files of the session at a block.
std::string SessionDigests(const std::string& disc, int block, const std::string& out) {
    std::string log;
    RunShell("rm -rf " + Quote(out) + " && osirrox -load sbsector " + std::to_string(block) +
                 " -indev " + Quote(disc) + " -extract / " + Quote(out),
             &log);
    return Digests(out);
}

class AppendCut : public ::testing::Test {
protected:
    void TearDown() override { plat::optical::FailFileWritesAfter(-1); }

    // The drive's files by their SHA-256 (its lock file comes and goes).
    std::string DriveFiles() {
        std::string out;
        RunShellStdout(
            "cd " + Quote(m_dir / "optical") + " && sha256sum $(ls | grep -v '[.]lock$')", &out);
        return out;
    }

    plat::testing::TempDir m_dir;
    plat::testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

TEST_F(AppendCut, CutAppendKeepsTheSessionBefore) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    const std::string one = m_dir / "one";
    const std::string two = m_dir / "two";
    RunShell("mkdir -p " + Quote(one + "/docs") + " " + Quote(two + "/more"));
    ASSERT_TRUE(WriteFile(one + "/a.txt", "first session\n"));
    ASSERT_TRUE(WriteFile(one + "/docs/b.bin", inspect::Bytes(5000, 5)));
    ASSERT_TRUE(WriteFile(two + "/c.txt", "second session\n"));
    ASSERT_TRUE(WriteFile(two + "/more/d.bin", inspect::Bytes(70000, 6)));
    RunShell("mkdir -p " + Quote(m_dir / "both") + " && cp -r " + Quote(one) + "/. " + Quote(two) +
             "/. " + Quote(m_dir / "both"));
    const std::string disc = m_dir / "optical/drive1.iso";
    const std::string first = Digests(one);
    const std::string both = Digests(m_dir / "both");

    // The disc with its first session, put back before every cut.
    inspect::Insert(m_dir.path(), 1, "cd-r");
    ASSERT_EQ(Append("1", one), 0);
    const std::filesystem::path drives = m_dir / "optical";
    const std::filesystem::path saved = m_dir / "saved";
    std::filesystem::copy(drives, saved);
    bool finished = false;
    for (int k = 0; k < 200 && !finished; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        std::filesystem::remove_all(drives);
        std::filesystem::copy(saved, drives);
        plat::optical::FailFileWritesAfter(k);
        const int status = Append("1", two);
        plat::optical::FailFileWritesAfter(-1);
        finished = status == 0;
        if (!finished) {
            EXPECT_EQ(status, 1);
            // The first session is whole.
            EXPECT_EQ(SessionDigests(disc, 0, m_dir / "back"), first);
            // Appended over again: a session after what the cut left, or
            // (an unfinished track in the way) a refusal that writes
            // nothing.
            const std::string before = DriveFiles();
            if (Append("1", two) != 0) {
                EXPECT_EQ(DriveFiles(), before);
                continue;
            }
        }
        // The last session holds both sessions' files.
        std::string state;
        RunShellStdout(
            "python3 -c \"import json,sys; t=json.load(open(sys.argv[1]))['tracks']; "
            "print(t[-1]['start'])\" " +
                Quote(m_dir / "optical/drive1.state.json"),
            &state);
        ASSERT_FALSE(state.empty());
        EXPECT_EQ(SessionDigests(disc, std::stoi(state), m_dir / "back"), both);
    }
    EXPECT_TRUE(finished);
}

}  // namespace
