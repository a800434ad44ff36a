// orv_vdarc's chain commands over a chain of three (a base and two
// increments of qemu-made VMDK drives): pin, unpin and label as info shows
// them, delete of the last increment, merge checked with qemu-img compare
// against the views taken before, refusals that write nothing, and a merge
// cut after each of its changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "entry/vdarc/tests/chain_kit.h"
#include "testing/tools.h"

namespace {

using chainkit::Chain;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

const std::string kTool = ORV_VDARC_TOOL;

// Whether the VHDX's parent locator (UTF-16 texts, Windows separators)
// names `parent`.
int ParentNames(const std::string& drive, const std::string& parent) {
    std::string windows = parent;
    for (char& c : windows) {
        c = c == '/' ? '\\' : c;
    }
    return RunShell("strings -e l " + Quote(drive) + " | grep -qF " + Quote(windows)) == 0 ? 1 : 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The chain of three is made once for the binary and kept aside; each case
// starts from that copy laid back at the same root.
class ChainTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_dir = new TempDir; }
    static void TearDownTestSuite() {
        delete s_made;
        s_made = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("qemu-img", "sfdisk", "sha256sum", "python3", "strings", "cmp");
        if (s_made == nullptr) {
            ASSERT_EQ(::mkdir(Root().c_str(), 0700), 0);
            ASSERT_EQ(::mkdir(Kept().c_str(), 0700), 0);
            Chain made(Root());
            ASSERT_TRUE(made.MakeThree(kTool));
            ASSERT_TRUE(made.Keep(Kept()));
            s_made = new Chain(made);
        }
        m_chain = *s_made;
        ASSERT_TRUE(m_chain.Restore(Kept()));
    }
    // What a case left below the root goes now, also when it failed.
    void TearDown() override {
        if (s_made != nullptr) {
            RunShell("find " + Quote(Root()) + " -mindepth 1 -delete");
        }
    }
    static std::string Root() { return *s_dir / "chain"; }
    static std::string Kept() { return *s_dir / "kept"; }
    int Tool(const std::string& args, std::string* out = nullptr) {
        return m_chain.Tool(kTool, args, out);
    }
    std::string Info(const std::string& index) {
        std::string out;
        EXPECT_EQ(Tool("info " + Quote(index), &out), 0) << out;
        return out;
    }
    std::string Base() { return Quote(m_chain.BaseIndex()); }
    // The task log of the acts, for a failure's message.
    std::string Log() {
        std::string out;
        RunShell("find " + Quote(m_chain.Mac()) + " -name super.log -exec tail -25 {} +", &out);
        return out;
    }

    static TempDir* s_dir;
    static Chain* s_made;
    Chain m_chain{""};
};

TempDir* ChainTool::s_dir = nullptr;
Chain* ChainTool::s_made = nullptr;

TEST_F(ChainTool, TheKitsChainReadsAsItsViews) {
    std::string out;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(m_chain.Same(m_chain.At(i).drive, m_chain.At(i).view, &out)) << i << out;
    }
    const std::string info = Info(m_chain.BaseIndex());
    EXPECT_EQ(Chain::TreeFlags(info), (std::map<uint32_t, uint32_t>{{0, 0}, {1, 1}, {2, 1}}))
        << info;
}

TEST_F(ChainTool, PinUnpinAndLabelShowInInfo) {
    std::string out;
    ASSERT_EQ(Tool("pin " + Base() + " --item 1", &out), 0) << out;
    auto flags = Chain::TreeFlags(Info(m_chain.BaseIndex()));
    EXPECT_EQ(flags[1] & 0x8, 0x8u) << "item 1 pinned";
    EXPECT_EQ(flags[2] & 0x8, 0u);
    // Pinning a pinned item writes nothing.
    const auto before = m_chain.Hashes();
    ASSERT_EQ(Tool("pin " + Base() + " --item 1", &out), 0) << out;
    EXPECT_EQ(m_chain.Hashes(), before);
    ASSERT_EQ(Tool("unpin " + Base() + " --item 1", &out), 0) << out;
    EXPECT_EQ(Chain::TreeFlags(Info(m_chain.BaseIndex()))[1] & 0x8, 0u) << "item 1 unpinned";

    ASSERT_EQ(Tool("label " + Base() + " --item 2 'weekly copy'", &out), 0) << out;
    EXPECT_NE(Info(m_chain.At(2).indexPath).find("\nlabel weekly copy\n"), std::string::npos);
    ASSERT_EQ(Tool("label " + Base() + " --item 0 first", &out), 0) << out;
    EXPECT_NE(Info(m_chain.BaseIndex()).find("\nlabel first\n"), std::string::npos);
    // The drives are untouched by any of it.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(m_chain.Same(m_chain.At(i).drive, m_chain.At(i).view, &out)) << i << out;
    }
}

TEST_F(ChainTool, DeletingTheLastIncrementKeepsTheOthers) {
    std::string out;
    ASSERT_EQ(Tool("delete " + Base() + " --item 2", &out), 0) << out;
    EXPECT_FALSE(Exists(m_chain.At(2).indexPath));
    EXPECT_FALSE(Exists(m_chain.At(2).drive));
    EXPECT_EQ(Chain::TreeFlags(Info(m_chain.BaseIndex())),
              (std::map<uint32_t, uint32_t>{{0, 0}, {1, 1}}));
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(m_chain.Same(m_chain.At(i).drive, m_chain.At(i).view, &out)) << i << out;
    }
    EXPECT_EQ(Tool("check " + Base(), &out), 0) << out;
    // The base's folder and the other increment stay.
    EXPECT_TRUE(Exists(m_chain.At(1).indexPath));
    EXPECT_TRUE(Exists(m_chain.BaseIndex()));
}

TEST_F(ChainTool, DeletingTheBaseTakesTheChainFromItsEnd) {
    std::string out;
    ASSERT_EQ(Tool("delete " + Base() + " --item 0", &out), 0) << out;
    EXPECT_FALSE(Exists(m_chain.At(0).folder));
    EXPECT_TRUE(Exists(Root() + "/views")) << "nothing beside the archive goes";
}

TEST_F(ChainTool, RefusalsWriteNothing) {
    std::string out;
    // A pinned item at the chain's end stops the delete that would take it.
    ASSERT_EQ(Tool("pin " + Base() + " --item 2", &out), 0) << out;
    auto before = m_chain.Hashes();
    EXPECT_EQ(Tool("delete " + Base() + " --item 2", &out), 1) << out;
    EXPECT_NE(out.find("0x11137"), std::string::npos) << out;
    EXPECT_EQ(m_chain.Hashes(), before);
    EXPECT_EQ(Tool("delete " + Base() + " --item 1", &out), 1) << out;
    EXPECT_NE(out.find("0x11137"), std::string::npos) << out;
    EXPECT_EQ(m_chain.Hashes(), before);
    // No such item.
    EXPECT_EQ(Tool("merge " + Base() + " --item 7", &out), 1) << out;
    EXPECT_EQ(m_chain.Hashes(), before);
    // The base is never merged.
    EXPECT_EQ(Tool("merge " + Base() + " --item 0", &out), 1) << out;
    EXPECT_NE(out.find("0x11138"), std::string::npos) << out;
    EXPECT_EQ(m_chain.Hashes(), before);
    // An archive that is not there.
    EXPECT_EQ(Tool("pin " + Quote(Root() + "/none.vfi") + " --item 0", &out), 1) << out;
    EXPECT_EQ(m_chain.Hashes(), before);
}

TEST_F(ChainTool, AMergeWhileAnotherProcessHoldsTheArchiveIsRefused) {
    std::string out;
    const std::string info = Info(m_chain.BaseIndex());
    const size_t at = info.find("\nlock ");
    ASSERT_NE(at, std::string::npos) << info;
    const std::string lock = info.substr(at + 6, info.find('\n', at + 6) - at - 6);
    const std::string ready = Root() + "/held";
    ASSERT_TRUE(plat::testing::WriteFile(
        Root() + "/hold.py",
        "import fcntl,sys,time\n"
        "f=open(sys.argv[1],'a'); fcntl.flock(f, fcntl.LOCK_EX)\n"
        "open(sys.argv[2],'w').close(); time.sleep(float(sys.argv[3]))\n"));
    const std::string pid = Root() + "/holder.pid";
    ASSERT_EQ(RunShell("python3 " + Quote(Root() + "/hold.py") + " " + Quote(lock) + " " +
                       Quote(ready) + " 30 >/dev/null 2>&1 & echo $! > " + Quote(pid) +
                       "; for i in $(seq 100); do [ -e " + Quote(ready) +
                       " ] && break; sleep 0.05; done; [ -e " + Quote(ready) + " ]"),
              0);
    const auto before = m_chain.Hashes();
    EXPECT_EQ(Tool("merge " + Base() + " --item 1", &out), 1) << out;
    EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
    EXPECT_EQ(Tool("delete " + Base() + " --item 2", &out), 1) << out;
    EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
    EXPECT_EQ(m_chain.Hashes(), before);
    RunShell("kill $(cat " + Quote(pid) + "); sleep 0.3");
    EXPECT_EQ(Tool("merge " + Base() + " --item 1", &out), 0) << out;
}

// After a merge of item 1 into the base: the base reads as point 1, item 2
// stands on the base and still reads as point 2.
void ExpectMergedOne(const Chain& c, const std::string& info) {
    EXPECT_FALSE(Chain::HasParent(c.At(0).drive));
    std::string out;
    EXPECT_EQ(Chain::TreeFlags(info), (std::map<uint32_t, uint32_t>{{0, 0}, {2, 1}})) << info;
    EXPECT_TRUE(c.Same(c.At(0).drive, c.At(1).view, &out)) << out;
    EXPECT_TRUE(c.Same(c.At(2).drive, c.At(2).view, &out)) << out;
    EXPECT_TRUE(Chain::Clean(c.At(0).drive, &out)) << out;
    EXPECT_FALSE(Exists(c.At(1).indexPath));
    EXPECT_FALSE(Exists(c.At(1).drive));
    EXPECT_EQ(ParentNames(c.At(2).drive, c.At(0).drive), 1) << "item 2 stands on the base";
    EXPECT_EQ(ParentNames(c.At(2).drive, c.At(1).drive), 0);
}

TEST_F(ChainTool, AMergedIncrementReadsAsTheViewBefore) {
    std::string out;
    ASSERT_EQ(Tool("merge " + Base() + " --item 1", &out), 0) << out << Log();
    ExpectMergedOne(m_chain, Info(m_chain.BaseIndex()));
    EXPECT_FALSE(Exists(m_chain.At(0).folder + "/$arc_tmp_dir"));
    EXPECT_FALSE(Exists(m_chain.At(0).folder + "/$arc_merge.rec"));
    // The last one into the base as well: one item is left, reading as 2.
    ASSERT_EQ(Tool("merge " + Base() + " --item 2", &out), 0) << out;
    EXPECT_EQ(Chain::TreeFlags(Info(m_chain.BaseIndex())), (std::map<uint32_t, uint32_t>{{0, 0}}));
    EXPECT_TRUE(m_chain.Same(m_chain.At(0).drive, m_chain.At(2).view, &out)) << out;
    EXPECT_TRUE(Chain::Clean(m_chain.At(0).drive, &out)) << out;
}

TEST_F(ChainTool, MergingTheLastIncrementIntoItsParent) {
    std::string out;
    ASSERT_EQ(Tool("merge " + Base() + " --item 2", &out), 0) << out;
    EXPECT_EQ(Chain::TreeFlags(Info(m_chain.BaseIndex())),
              (std::map<uint32_t, uint32_t>{{0, 0}, {1, 1}}));
    EXPECT_TRUE(m_chain.Same(m_chain.At(0).drive, m_chain.At(0).view, &out)) << out;
    EXPECT_TRUE(m_chain.Same(m_chain.At(1).drive, m_chain.At(2).view, &out)) << out;
    EXPECT_EQ(ParentNames(m_chain.At(1).drive, m_chain.At(0).drive), 1);
    EXPECT_FALSE(Chain::HasParent(m_chain.At(0).drive));
}

TEST_F(ChainTool, AWholeChainMergeCollapsesItIntoTheBase) {
    std::string out;
    ASSERT_EQ(Tool("merge " + Base() + " --item 2 --chain", &out), 0) << out;
    EXPECT_EQ(Chain::TreeFlags(Info(m_chain.BaseIndex())), (std::map<uint32_t, uint32_t>{{0, 0}}));
    EXPECT_TRUE(m_chain.Same(m_chain.At(0).drive, m_chain.At(2).view, &out)) << out;
    EXPECT_TRUE(Chain::Clean(m_chain.At(0).drive, &out)) << out;
    EXPECT_FALSE(Exists(m_chain.At(1).folder));
    EXPECT_FALSE(Exists(m_chain.At(2).folder));
}

// A merge cut after its k-th change reads, once the next chain operation
// ran, as before or as merged, and no drive is lost.
TEST(ChainToolCut, AMergeCutAtEachChangeReadsAsBeforeOrAsMerged) {
    ORV_REQUIRE_TOOL("qemu-img", "sfdisk", "sha256sum", "strings", "cmp");
    // The chain is made once and kept aside; every run below starts from
    // that copy laid back at the same root.
    TempDir dir;
    const std::string kept = dir / "kept";
    ASSERT_EQ(::mkdir((dir / "chain").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
    Chain c(dir / "chain");
    ASSERT_TRUE(c.MakeThree(kTool));
    ASSERT_TRUE(c.Keep(kept));
    // An uncut run tells how many changes the merge makes.
    uint64_t total = 0;
    {
        std::string out;
        ASSERT_EQ(
            c.Tool(kTool, "--cut-after 1000000 merge " + Quote(c.BaseIndex()) + " --item 1", &out),
            0)
            << out;
        const size_t at = out.find("changes ");
        ASSERT_NE(at, std::string::npos) << out;
        total = std::stoull(out.substr(at + 8));
        ASSERT_GT(total, 3u);
    }
    // The first cuts, some of the image writes, and every change of the
    // last part: the record, the swap, the re-links, the records and the
    // removals.
    std::vector<uint64_t> cuts;
    const uint64_t tail = total > 40 ? total - 40 : 1;
    for (uint64_t k = 1; k < tail; k += k < 5 ? 1 : (tail / 8 + 1)) {
        cuts.push_back(k);
    }
    for (uint64_t k = tail; k < total; ++k) {
        cuts.push_back(k);
    }
    int merged = 0;
    int before = 0;
    for (const uint64_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_TRUE(c.Restore(kept));
        std::string out;
        const int rc = c.Tool(
            kTool,
            "--cut-after " + std::to_string(k) + " merge " + Quote(c.BaseIndex()) + " --item 1",
            &out);
        ASSERT_EQ(rc, 99) << out;
        // The next chain operation on the archive finishes or drops it;
        // one on the merged item itself finds it gone, or there.
        const int item1 = c.Tool(kTool, "unpin " + Quote(c.BaseIndex()) + " --item 1", &out);
        ASSERT_TRUE(item1 == 0 || item1 == 1) << out;
        ASSERT_EQ(c.Tool(kTool, "unpin " + Quote(c.BaseIndex()) + " --item 0", &out), 0) << out;
        ASSERT_EQ(c.Tool(kTool, "info " + Quote(c.BaseIndex()), &out), 0) << out;
        const auto flags = Chain::TreeFlags(out);
        if (flags.count(1) != 0) {
            ++before;
            EXPECT_EQ(flags.size(), 3u) << out;
            for (uint32_t i = 0; i < 3; ++i) {
                EXPECT_TRUE(c.Same(c.At(i).drive, c.At(i).view, &out)) << i << out;
            }
        } else {
            ++merged;
            ExpectMergedOne(c, out);
        }
        EXPECT_FALSE(Exists(c.At(0).folder + "/$arc_merge.rec"));
        EXPECT_FALSE(Exists(c.At(0).folder + "/$arc_old_dir"));
        EXPECT_FALSE(Exists(c.At(0).folder + "/$arc_tmp_dir"));
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(before, 0);
    EXPECT_GT(merged, 0);
}

}  // namespace
