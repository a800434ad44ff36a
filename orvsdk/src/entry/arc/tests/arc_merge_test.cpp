// Merging and rearranging archives of a simulated Mac started from an
// external disk: a rearranged archive (another level, split volumes)
// restores the same files, as the checkers and mtype/ntfscat read them; its
// size estimate writes nothing; a cut rewrite leaves the archives that were
// there; a merged archive refers to its sources without copying them and
// the directory rows of the sources name it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "entry/arc/arc_rearrange.h"
#include "orv_arc_cut.h"
#include "orv_arc_mac_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvarctest::CallsOf;
using orvarctest::CutAt;
using orvarctest::CutPoints;
using orvarctest::Family;
using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_ARC_TOOL;

// The table the estimate scales by: level 7 lies between its neighbours.
TEST(RearrangeEstimate, FactorsFollowTheLevels) {
    struct Case {
        uint32_t level;
        double factor;
    } const cases[] = {{0, 1.0},  {1, 0.9},  {6, 0.62}, {7, 0.60},
                       {8, 0.59}, {10, 0.8}, {11, 0.8}, {200, 0.8}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(RearrangeFactor(c.level), c.factor) << c.level;
    }
    EXPECT_GT(RearrangeFactor(7), RearrangeFactor(8));
    EXPECT_LT(RearrangeFactor(7), RearrangeFactor(6));
    // Thousands and the rest are scaled apart, in whole bytes, plus the
    // header room.
    EXPECT_EQ(RearrangeEstimateBytes(0, 512, 6), 2097152u);
    EXPECT_EQ(RearrangeEstimateBytes(2500, 512, 7), (2 * 600 + 300) * 512 + 2097152u);
    EXPECT_EQ(RearrangeEstimateBytes(1001, 4096, 1), (900 + 0) * 4096 + 2097152u);
}

class ArcMergeRearrange : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override { return {"strace"}; }

    int Arc(const std::string& args, std::string* out = nullptr) {
        return RunTool(kTool, args, out, "", "");
    }

    void ExpectWhole(const std::string& bsd) {
        std::string out;
        EXPECT_TRUE(CheckerClean(bsd, &out)) << bsd << "\n" << out;
        const std::vector<std::string> bad = FilesDiffering(bsd);
        EXPECT_TRUE(bad.empty()) << bsd << ": " << (bad.empty() ? "" : bad.front());
    }

    // The number a command printed alone on its line.
    uint64_t Number(const std::string& args) {
        std::string out;
        EXPECT_EQ(Arc(args, &out), 0) << out;
        return out.empty() ? 0 : std::stoull(out);
    }

    std::string Info(const std::string& archive, const std::string& key) {
        std::string out;
        Arc("info " + Quote(archive), &out);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(key + ": ", 0) == 0) {
                return line.substr(key.size() + 2);
            }
        }
        return "";
    }
};

// Each archive rewritten at level 1 in 64 MiB volumes, the volume wiped and
// restored from the rewrite: clean and every file as it was. The source
// archive is only read.
TEST_F(ArcMergeRearrange, RearrangedArchiveRestoresEqualFiles) {
    for (const char* bsd : {"disk0s1", "disk0s3"}) {
        SCOPED_TRACE(bsd);
        const std::string a = Here(std::string(bsd) + "-6.vbf");
        const std::string b = Here(std::string(bsd) + "-1.vbf");
        std::string out;
        ASSERT_EQ(Arc("backup " + std::string(bsd) + " " + Quote(a), &out), 0) << out;
        const std::string before = plat::testing::Sha256Of(a);
        ASSERT_EQ(Arc("rearrange " + Quote(a) + " " + Quote(b) + " --level 1 --split " +
                          std::to_string(64u << 20),
                      &out),
                  0)
            << out;
        EXPECT_EQ(plat::testing::Sha256Of(a), before);
        EXPECT_EQ(Info(b, "level"), "1");
        EXPECT_EQ(Info(a, "level"), "6");
        EXPECT_NE(Info(b, "guid"), Info(a, "guid"));
        EXPECT_EQ(Arc("verify " + Quote(b), &out), 0) << out;
        Wipe(bsd);
        ASSERT_EQ(Arc("restore " + Quote(b) + " " + bsd, &out), 0) << out;
        ExpectWhole(bsd);
    }
}

// A sector-by-sector archive stored without compression in 64 MiB
// volumes: several volumes that restore as one.
TEST_F(ArcMergeRearrange, RearrangeIntoSplitVolumes) {
    const std::string bsd = "disk0s1";
    const std::string a = Here("raw.vbf");
    const std::string b = Here("raw-split.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup " + bsd + " " + Quote(a) + " --raw", &out), 0) << out;
    ASSERT_EQ(Arc("rearrange " + Quote(a) + " " + Quote(b) + " --level 0 --split " +
                      std::to_string(64u << 20),
                  &out),
              0)
        << out;
    const uint64_t volume = m_volumes.at(bsd).size * 512;
    EXPECT_EQ(Info(b, "parts"), std::to_string((volume + (64u << 20) - 1) / (64u << 20)));
    EXPECT_EQ(Info(b, "level"), "0");
    EXPECT_EQ(Arc("verify " + Quote(b), &out), 0) << out;
    Wipe(bsd);
    ASSERT_EQ(Arc("restore " + Quote(b) + " " + bsd, &out), 0) << out;
    ExpectWhole(bsd);
}

// The estimate writes nothing; level 0 is the stored size, the levels scale
// by their factors, and level 7 predicts more than level 8 and less than 6.
TEST_F(ArcMergeRearrange, EstimateWritesNothingAndScalesByLevel) {
    const std::string a = Here("fat.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s1 " + Quote(a), &out), 0) << out;
    const std::map<std::string, std::string> before = Family(m_dir.path(), "");
    const std::string target = Here("never.vbf");
    std::map<uint32_t, uint64_t> size;
    for (uint32_t level : {0u, 6u, 7u, 8u}) {
        size[level] = Number("rearrange " + Quote(a) + " " + Quote(target) +
                             " --estimate --level " + std::to_string(level));
    }
    EXPECT_EQ(Family(m_dir.path(), ""), before);
    EXPECT_FALSE(std::filesystem::exists(target));
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
    }
    const double stored = double(size[0] - 2097152);
    ASSERT_GT(stored, 0);
    for (uint32_t level : {6u, 7u, 8u}) {
        EXPECT_NEAR(double(size[level] - 2097152) / stored, RearrangeFactor(level), 0.002) << level;
    }
    EXPECT_GT(size[7], size[8]);
    EXPECT_LT(size[7], size[6]);
}

// Bad requests change nothing: a missing source, the source as its own
// target, a level out of range.
TEST_F(ArcMergeRearrange, RearrangeRefusals) {
    const std::string a = Here("fat.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s1 " + Quote(a), &out), 0) << out;
    const std::map<std::string, std::string> before = Family(m_dir.path(), "");
    for (const std::string& args :
         {"rearrange " + Quote(Here("none.vbf")) + " " + Quote(Here("x.vbf")),
          "rearrange " + Quote(a) + " " + Quote(a), "rearrange " + Quote(a) + " x.vbf --level 11",
          "rearrange " + Quote(a) + " x.vbf --split 1000", "rearrange " + Quote(a)}) {
        SCOPED_TRACE(args);
        EXPECT_NE(Arc(args, &out), 0) << out;
        EXPECT_EQ(Family(m_dir.path(), ""), before);
    }
}

// A rewrite over an earlier one, cut at each k-th write or rename: the
// source stays as it was, and the target is the earlier archive or the
// whole new one, which verifies; no cut leaves a half-written archive under
// the target's name.
TEST_F(ArcMergeRearrange, CutRearrangeLeavesArchivesWhole) {
    const std::string a = Here("src.vbf");
    const std::string b = Here("out.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s1 " + Quote(a), &out), 0) << out;
    ASSERT_EQ(Arc("rearrange " + Quote(a) + " " + Quote(b) + " --level 6", &out), 0) << out;
    const std::string source = plat::testing::Sha256Of(a);
    std::map<std::string, std::string> earlier = Family(m_dir.path(), "out.");
    const std::string args = "rearrange " + Quote(a) + " " + Quote(b) + " --level 1";
    int kept = 0, taken = 0;
    for (const char* syscall : {"write", "rename"}) {
        const uint64_t total = CallsOf(kTool, m_dir.path(), m_mac, args, syscall);
        ASSERT_GT(total, 0u) << syscall;
        for (const uint64_t k : CutPoints(total, 14)) {
            SCOPED_TRACE(std::string(syscall) + " " + std::to_string(k));
            CutAt(kTool, m_dir.path(), m_mac, args, syscall, k);
            EXPECT_EQ(plat::testing::Sha256Of(a), source);
            const std::map<std::string, std::string> now = Family(m_dir.path(), "out.");
            if (now.count("out.vbf") != 0 && now.at("out.vbf") == earlier.at("out.vbf")) {
                ++kept;
            } else {
                ++taken;
            }
            EXPECT_EQ(Arc("verify " + Quote(b), &out), 0) << out;
            // Put the earlier rewrite back for the next cut.
            ASSERT_EQ(Arc("rearrange " + Quote(a) + " " + Quote(b) + " --level 6", &out), 0) << out;
            earlier = Family(m_dir.path(), "out.");
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(taken, 0);
    Wipe("disk0s1");
    ASSERT_EQ(Arc("restore " + Quote(b) + " disk0s1", &out), 0) << out;
    ExpectWhole("disk0s1");
}

// orv_arc merge: a header-only archive naming both sources; cut at each
// k-th write or rename, the sources stay as they were and the merged name
// holds either nothing or the whole merged archive.
TEST_F(ArcMergeRearrange, MergeAndCutMerge) {
    const std::string fat = Here("fat.vbf"), ntfs = Here("ntfs.vbf"), out = Here("m.vbf");
    std::string text;
    ASSERT_EQ(Arc("backup disk0s1 " + Quote(fat), &text), 0) << text;
    ASSERT_EQ(Arc("backup disk0s3 " + Quote(ntfs), &text), 0) << text;
    const std::map<std::string, std::string> sources = Family(m_dir.path(), "");
    const std::string args = "merge " + Quote(out) + " " + Quote(fat) + " " + Quote(ntfs);
    auto expectWholeOrNone = [&]() {
        if (!std::filesystem::exists(out)) {
            return false;
        }
        std::string info;
        EXPECT_EQ(Arc("info " + Quote(out), &info), 0) << info;
        EXPECT_LT(std::filesystem::file_size(out), 64u << 10);
        std::string strings;
        RunShell("strings -n 8 " + Quote(out), &strings);
        EXPECT_NE(strings.find(fat), std::string::npos);
        EXPECT_NE(strings.find(ntfs), std::string::npos);
        return true;
    };
    int made = 0, none = 0;
    for (const char* syscall : {"write", "rename"}) {
        const uint64_t total = CallsOf(kTool, m_dir.path(), m_mac, args, syscall);
        ASSERT_GT(total, 0u) << syscall;
        for (const uint64_t k : CutPoints(total, 12)) {
            SCOPED_TRACE(std::string(syscall) + " " + std::to_string(k));
            CutAt(kTool, m_dir.path(), m_mac, args, syscall, k);
            for (const auto& [name, sha] : sources) {
                EXPECT_EQ(plat::testing::Sha256Of(Here(name)), sha) << name;
            }
            (expectWholeOrNone() ? made : none) += 1;
            std::filesystem::remove(out);
        }
    }
    EXPECT_GT(none, 0);
    ASSERT_EQ(Arc(args, &text), 0) << text;
    EXPECT_TRUE(expectWholeOrNone());
    // A second merge does not overwrite the first.
    const std::string first = plat::testing::Sha256Of(out);
    EXPECT_NE(Arc(args, &text), 0);
    EXPECT_EQ(plat::testing::Sha256Of(out), first);
    (void)made;
}

}  // namespace
