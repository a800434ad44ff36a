// orv_refs run 3 end to end: each run is a new process, so every run after
// the first starts the volume from what the last one left on the image.
// Scripts of table changes give dumps equal to a model on both cluster
// sizes, and a power cut after any write of a run that commits and
// checkpoints leaves exactly the old or the new rows and an image the
// independent checker finds clean.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"

namespace {

using plat::testing::Quote;
using refs3_test::HaveChecker;
using refs3_test::RunChecker;
using Rows = std::map<uint64_t, std::string>;  // key -> value in hex

// The smallest image the volume's allocators lay out on both cluster sizes
// with room for several runs of copied-on-write pages.
constexpr const char* kImageSize = "1G";
constexpr int kCutStatus = 99;
constexpr uint32_t kMaxCuts = 2000;

// One tool run over the image with the script on its input; its output in
// `out`.
int RunTool(const std::string& image, uint32_t cluster, const std::string& script, std::string* out,
            const std::string& extra = "") {
    const std::string scriptPath = image + ".script";
    if (!plat::testing::WriteFile(scriptPath, script)) {
        return -1;
    }
    const int rc = plat::testing::RunShellStdout(
        std::string(ORV_REFS_PATH) + " run 3 " + Quote(image) + " --cluster " +
            std::to_string(cluster) + extra + " < " + Quote(scriptPath) + " 2>/dev/null",
        out);
    std::remove(scriptPath.c_str());
    return rc;
}

int Create(const std::string& image, uint32_t cluster) {
    if (plat::testing::RunShell("truncate -s " + std::string(kImageSize) + " " + Quote(image)) !=
        0) {
        return -1;
    }
    return plat::testing::RunShell(std::string(ORV_REFS_PATH) + " create 3 " + Quote(image) +
                                   " --cluster " + std::to_string(cluster));
}

std::string DumpOf(const Rows& rows) {
    std::string text;
    for (const auto& [key, value] : rows) {
        text += std::to_string(key) + "\t" + value + "\n";
    }
    return text;
}

std::string Hex(uint64_t key, uint32_t round, size_t bytes) {
    static const char* digits = "0123456789abcdef";
    std::string v;
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = uint8_t(key * 31 + round * 7 + i);
        v += digits[b >> 4];
        v += digits[b & 15];
    }
    return v;
}

// A script and the model it builds: what a commit keeps, an abort drops,
// and what the script leaves uncommitted is kept at its end.
class Script {
public:
    explicit Script(std::map<uint64_t, Rows>* tables) : m_tables(tables), m_pending(*tables) {}

    void Table(uint64_t id) {
        m_text += "table " + std::to_string(id) + "\n";
        m_table = id;
    }
    void Put(uint64_t key, const std::string& hex) {
        m_text += "put " + std::to_string(key) + " " + hex + "\n";
        m_pending[m_table][key] = hex;
    }
    bool Has(uint64_t key) const {
        const auto t = m_pending.find(m_table);
        return t != m_pending.end() && t->second.count(key) != 0;
    }
    void Del(uint64_t key) {
        m_text += "del " + std::to_string(key) + "\n";
        m_pending[m_table].erase(key);
    }
    void Commit() {
        m_text += "commit\n";
        *m_tables = m_pending;
    }
    void Abort() {
        m_text += "abort\n";
        m_pending = *m_tables;
    }
    void Checkpoint() { m_text += "checkpoint\n"; }
    // The dump shows the table as it stands, uncommitted rows included.
    void Dump() {
        m_text += "dump\n";
        m_expected += DumpOf(m_pending[m_table]);
    }
    // The script's text; the model takes what it left uncommitted.
    std::string Finish() {
        *m_tables = m_pending;
        return m_text;
    }
    const std::string& Expected() const { return m_expected; }

private:
    std::map<uint64_t, Rows>* m_tables;
    std::map<uint64_t, Rows> m_pending;
    uint64_t m_table = 0;
    std::string m_text;
    std::string m_expected;
};

class ToolRun : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_NE(std::strlen(ORV_REFS_PATH), 0u);
        m_image = m_dir / "refs3.img";
    }
    plat::testing::TempDir m_dir;
    std::string m_image;
};

// Rows over several runs: enough to split the table's pages, updates,
// deletes, an abort, a second table, rows left uncommitted; each run's
// dumps equal the model, and the checker is clean after each.
TEST_P(ToolRun, DumpsEqualTheModelAcrossRuns) {
    const uint32_t cluster = GetParam();
    ASSERT_EQ(Create(m_image, cluster), 0);
    std::map<uint64_t, Rows> model;
    const bool checker = HaveChecker();

    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Script s(&model);
        s.Table(1000);
        for (uint64_t k = 1; k <= 300; ++k) {
            if (round == 0 || k % (round + 2) == 0) {
                s.Put(k * 3 + round, Hex(k, round, 40 + k % 50));
            }
        }
        s.Commit();
        for (uint64_t k = 1; k <= 300; k += 7) {
            if (s.Has(k * 3)) {
                s.Del(k * 3);
            }
        }
        s.Put(5, Hex(5, round, 1));
        s.Abort();  // the deletes and the put go
        for (uint64_t k = 2; k <= 300; k += 11) {
            if (s.Has(k * 3)) {
                s.Del(k * 3);
            }
        }
        s.Checkpoint();
        s.Table(2000 + round);
        s.Put(round + 1, Hex(round, 9, 8));
        s.Commit();
        s.Table(1000);
        s.Put(7777, Hex(7777, round, 16));  // left uncommitted: kept
        s.Dump();
        const std::string text = s.Finish();
        std::string out;
        ASSERT_EQ(RunTool(m_image, cluster, text, &out), 0) << out;
        EXPECT_EQ(out, s.Expected());

        // A new start reads back every table the runs made.
        std::string readBack;
        std::string expected;
        for (const auto& [id, rows] : model) {
            readBack += "table " + std::to_string(id) + "\ndump\n";
            expected += DumpOf(rows);
        }
        ASSERT_EQ(RunTool(m_image, cluster, readBack, &out), 0) << out;
        EXPECT_EQ(out, expected);
        if (checker) {
            std::string report;
            EXPECT_EQ(RunChecker(m_image, cluster, &report), 0) << report;
        }
    }
    if (!checker) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
}

// Bad script lines are refused with status 2 and change nothing that a
// later run sees.
TEST_P(ToolRun, BadLinesAreRefused) {
    const uint32_t cluster = GetParam();
    ASSERT_EQ(Create(m_image, cluster), 0);
    std::string out;
    ASSERT_EQ(RunTool(m_image, cluster, "table 1000\nput 1 aa\ncommit\n", &out), 0) << out;
    const char* bad[] = {
        "put 1 aa\n",                // no table yet
        "table 1000\nput 2 abc\n",   // odd hex
        "table 1000\nput 2 zz\n",    // not hex
        "table 1000\nput x aa\n",    // not a key
        "table 1000\nfrobnicate\n",  // no such word
        "table 1000\ndel\n",         // no key
        "dump\n",                    // no table yet
    };
    for (const char* script : bad) {
        SCOPED_TRACE(script);
        EXPECT_EQ(RunTool(m_image, cluster, script, &out), 2) << out;
    }
    ASSERT_EQ(RunTool(m_image, cluster, "table 1000\ndump\n", &out), 0) << out;
    EXPECT_EQ(out, "1\taa\n");
}

// The cut sweep: a run that changes a table, commits and checkpoints is
// cut after its k-th device write, for every k until it completes. The
// next run dumps exactly the old or the new rows, and the image the cut
// left is clean to the checker.
TEST_P(ToolRun, ACutAfterAnyWriteLeavesTheOldOrTheNewRows) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    const uint32_t cluster = GetParam();
    ASSERT_EQ(Create(m_image, cluster), 0);
    std::map<uint64_t, Rows> model;
    {
        Script s(&model);
        s.Table(1000);
        for (uint64_t k = 1; k <= 12; ++k) {
            s.Put(k, Hex(k, 0, 24));
        }
        s.Commit();
        s.Checkpoint();
        std::string out;
        ASSERT_EQ(RunTool(m_image, cluster, s.Finish(), &out), 0) << out;
    }
    const std::string oldRows = DumpOf(model[1000]);
    Script change(&model);
    change.Table(1000);
    change.Put(2, Hex(2, 1, 300));
    change.Del(5);
    change.Put(40, Hex(40, 1, 24));
    change.Commit();
    change.Checkpoint();
    const std::string script = change.Finish();
    const std::string newRows = DumpOf(model[1000]);
    ASSERT_NE(oldRows, newRows);

    const std::string base = m_dir / "base.img";
    ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + Quote(m_image) + " " + Quote(base)),
              0);
    uint32_t olds = 0;
    uint32_t news = 0;
    bool completed = false;
    for (uint32_t k = 1; k <= kMaxCuts && !completed; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(
            plat::testing::RunShell("cp --sparse=always " + Quote(base) + " " + Quote(m_image)), 0);
        std::string out;
        const int rc = RunTool(m_image, cluster, script, &out, " --cut-after " + std::to_string(k));
        if (rc == 0) {
            completed = true;
        } else {
            ASSERT_EQ(rc, kCutStatus) << out;
        }
        std::string report;
        EXPECT_EQ(RunChecker(m_image, cluster, &report), 0) << report;
        ASSERT_EQ(RunTool(m_image, cluster, "table 1000\ndump\n", &out), 0) << out;
        if (out == oldRows) {
            ++olds;
        } else {
            ASSERT_EQ(out, newRows);
            ++news;
        }
        if (completed) {
            EXPECT_EQ(out, newRows);
        }
    }
    EXPECT_TRUE(completed);
    // The sweep crossed the commit point: both outcomes were seen.
    EXPECT_GT(olds, 0u);
    EXPECT_GT(news, 0u);
}

// A volume past the largest the start makes is refused before anything is
// written: the sparse image keeps no block.
TEST_P(ToolRun, AVolumeTooLargeIsRefusedAndNothingWritten) {
    const uint32_t cluster = GetParam();
    ASSERT_EQ(plat::testing::RunShell("truncate -s 1100G " + Quote(m_image)), 0);
    std::string out;
    const int rc =
        plat::testing::RunShellStdout(std::string(ORV_REFS_PATH) + " create 3 " + Quote(m_image) +
                                          " --cluster " + std::to_string(cluster) + " 2>/dev/null",
                                      &out);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("0xA0000139"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(::stat(m_image.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0) << "the refused image was written";
}

INSTANTIATE_TEST_SUITE_P(SmallClusters, ToolRun, ::testing::Values(4096u));
INSTANTIATE_TEST_SUITE_P(LargeClusters, ToolRun, ::testing::Values(65536u));

}  // namespace
