// orv_copy dedup-rebuild and dedup-query over repositories made here with
// the dedup service: the rebuilt base read back by an independent reader,
// and a cut after every change of a rebuild.
#include <gtest/gtest.h>

#include <filesystem>

#include "orv_copy_testkit.h"
#include "stub1/testing/dedup_kit.h"

namespace {

using namespace orvcopytest;
using dedup_test::Blocks;
using dedup_test::Env;
using plat::testing::Quote;

const std::string kReader = std::string(ORV_DEDUP_SRCDIR) + "/tests/read_dedup_base.py";

size_t CountFiles(const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

class OrvCopyDedupSvc : public ::testing::Test {
protected:
    // Two data files holding the same six blocks; the base names the one a
    // rebuild deletes (the later name) and only that one.
    void TwoRepeatingFiles() {
        std::string names[2];
        for (int round = 0; round < 2; ++round) {
            VOZDFileBlockDedupServer s(true, nullptr, nullptr, nullptr);
            ASSERT_EQ(s.OpenBaseFile(true, nullptr), 0u);
            m_blocks = std::make_unique<Blocks>(s.GetBlockSize(), 6, 31);
            ASSERT_EQ(s.PutBlocks(m_blocks->ids.data(), 6, m_blocks->bytes.data()), api::kOk);
            ASSERT_EQ(s.SaveBaseFile(false), 0u);
            names[round] = s.DataFileNames().at(0);
            if (round == 0) {
                std::filesystem::rename(m_env.base(), m_env.dir / "first.bin");
            }
        }
        ASSERT_EQ(CountFiles(m_env.data()), 2u);
        if (names[1] < names[0]) {
            std::filesystem::rename(m_env.dir / "first.bin", m_env.base());
        }
    }
    std::string Rebuild(const std::string& extra = "") {
        return kTool + " " + extra + " dedup-rebuild --base " + Quote(m_env.base()) + " --data " +
               Quote(m_env.data());
    }
    // The base loads and every block it names reads back.
    void ExpectWholeBase() {
        VOZDFileBlockDedupServer s(false, nullptr, nullptr, nullptr);
        ASSERT_EQ(s.OpenBaseFile(false, nullptr), 0u);
        std::vector<api::BlockID> ids;
        for (const auto& [id, where] : s.Map()) {
            ids.push_back(id);
        }
        ASSERT_EQ(ids.size(), 6u);
        EXPECT_EQ(s.QueryBlocks(ids.data(), uint32_t(ids.size())), api::kOk);
        std::vector<uint8_t> out(m_blocks->bytes.size());
        ASSERT_EQ(s.GetBlocks(m_blocks->ids.data(), 6, out.data()), api::kOk);
        EXPECT_EQ(out, m_blocks->bytes);
    }
    Env m_env;
    std::unique_ptr<Blocks> m_blocks;
};

TEST_F(OrvCopyDedupSvc, RebuildKeepsOneOfTwoRepeatingFilesAndPrintsTheCounters) {
    ORV_REQUIRE_TOOL("python3");
    TwoRepeatingFiles();
    const Outcome o = Sh(Rebuild());
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_EQ(o.out, "processed 12\nadded 6\nread 0\ntotal 6\n");
    EXPECT_EQ(CountFiles(m_env.data()), 1u);
    EXPECT_FALSE(std::filesystem::exists("layout.ini")) << "the tool writes no settings file";
    const Outcome read = Sh("python3 " + Quote(kReader) + " " + Quote(m_env.base()));
    ASSERT_EQ(read.rc, 0) << read.out;
    EXPECT_EQ(read.out.substr(0, read.out.find('\n')), "version 0x20 count 6");
    ExpectWholeBase();

    // Another repository's folder imported: its file is copied in.
    const Outcome again = Sh(Rebuild() + " " + Quote(m_env.data()));
    ASSERT_EQ(again.rc, 0) << again.out;
    EXPECT_EQ(CountFiles(m_env.data()), 1u) << "a file already there is not copied over itself";
    ExpectWholeBase();
}

TEST_F(OrvCopyDedupSvc, ArgumentsAreChecked) {
    const struct {
        const char* args;
        int rc;
    } cases[] = {
        {"dedup-rebuild --data d", 1},
        {"dedup-rebuild --base b", 1},
        {"dedup-rebuild --base b --data d --level 4", 1},
        {"dedup-rebuild --base b --data d --bogus", 1},
        {"dedup-query --base b --data d", 1},
        {"dedup-query idx --base b", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sh(kTool + " " + c.args).rc, c.rc) << c.args;
    }
}

// A rebuild cut after each of its changes in turn: the base is always one
// that loads with every block it names; a run after the cut finishes it.
TEST_F(OrvCopyDedupSvc, ACutRebuildAlwaysLeavesAWholeBase) {
    TwoRepeatingFiles();
    const std::string snapshot = m_env.dir / "snapshot";
    std::filesystem::create_directories(snapshot);
    std::filesystem::copy(m_env.data(), snapshot + "/data",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(m_env.base(), snapshot + "/base.bin");
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        const Outcome o = Sh(Rebuild("--cut-after " + std::to_string(k)));
        ASSERT_TRUE(o.rc == 0 || o.rc == 99) << o.out;
        ExpectWholeBase();
        const Outcome rerun = Sh(Rebuild());
        ASSERT_EQ(rerun.rc, 0) << rerun.out;
        ExpectWholeBase();
        EXPECT_EQ(CountFiles(m_env.data()), 1u);
        if (o.rc == 0) {
            break;
        }
        ASSERT_LT(k, 100u);
        std::filesystem::remove_all(m_env.data());
        std::filesystem::copy(snapshot + "/data", m_env.data(),
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(snapshot + "/base.bin", m_env.base(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
