// orv_copy file-sync and sync-state end to end: NTFS volumes made by mkntfs,
// changed by ntfscp and vozdfs, read back by ntfscat and sleuthkit's fls,
// checked by ntfsfix and ntfsresize; the sync cut at sampled writes and
// resumed must leave the target old or synced, never a mix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orv_copy_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::kVozdfs;
using orvcopytest::Outcome;
using orvcopytest::Sh;
using orvcopytest::Stdout;
using orvcopytest::Writes;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Path -> SHA-256 of every regular file (directories map to "dir"), as
// fls lists the volume and ntfscat reads it.
std::map<std::string, std::string> Contents(const std::string& image) {
    std::map<std::string, std::string> out;
    std::istringstream lines(Stdout("fls -r -p -f ntfs " + Quote(image) + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find('*') < tab)
            continue;  // deleted entries
        const std::string path = "/" + line.substr(tab + 1);
        if (path.rfind("/$", 0) == 0 || path.find(':') != std::string::npos)
            continue;
        if (line.rfind("d/d ", 0) == 0) {
            out[path] = "dir";
        } else if (line.rfind("r/r ", 0) == 0) {
            const std::string sha = Stdout("{ ntfscat " + Quote(image) + " " + Quote(path) +
                                           " || echo READ-FAILED; } | sha256sum");
            out[path] = sha.substr(0, sha.find(' '));
        }
    }
    return out;
}

bool Clean(const std::string& image, std::string* why) {
    for (const auto& c : {"ntfsfix -n " + Quote(image), "ntfsresize -f --info " + Quote(image)}) {
        const Outcome o = Sh(c);
        if (o.rc != 0) {
            *why = c + ": " + o.out;
            return false;
        }
    }
    return true;
}

class OrvCopySync : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "fls",
                         "sha256sum");
        host = dir / "host";
        src = dir / "src.img";
        target = dir / "target.img";
        temp = dir / "temp.bin";
        // The volume as the target holds it: files of one, several and many
        // clusters, resident ones, a directory to be renamed.
        ASSERT_EQ(Sh("mkdir -p " + Quote(host + "/old/inner") + " " + Quote(host + "/keep")).rc, 0);
        for (const auto& [path, size] : std::vector<std::pair<std::string, int>>{
                 {"/small.txt", 300},
                 {"/grow.bin", 9000},
                 {"/shrink.bin", 300000},
                 {"/gone.bin", 50000},
                 {"/rewrite.bin", 40000},
                 {"/old/a.bin", 70000},
                 {"/old/inner/b.txt", 1200},
                 {"/keep/same.bin", 123457},
             }) {
            ASSERT_EQ(
                Sh("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(host + path) +
                   " && touch -d '2024-03-04 05:06:07' " + Quote(host + path))
                    .rc,
                0);
        }
        Outcome o =
            Sh("truncate -s 48M " + Quote(src) + " && mkntfs -q -F -Q -c 4096 " + Quote(src) +
               " && " + kVozdfs + " put " + Quote(src) + " " + Quote(host) + " /");
        ASSERT_EQ(o.rc, 0) << o.out;
        original = dir / "target.orig";
        ASSERT_EQ(Sh("cp " + Quote(src) + " " + Quote(target) + " && cp " + Quote(src) + " " +
                     Quote(original))
                      .rc,
                  0);
        // The source moves on: new, grown, shrunk, deleted and rewritten
        // files, a renamed directory.
        ASSERT_EQ(Sh("head -c 25000 /dev/urandom > " + Quote(host + "/new.bin") +
                     " && head -c 60000 /dev/urandom >> " + Quote(host + "/grow.bin") +
                     " && head -c 40000 /dev/urandom > " + Quote(host + "/rewrite.bin"))
                      .rc,
                  0);
        for (const auto& c : {
                 "ntfscp -f " + Quote(src) + " " + Quote(host + "/new.bin") + " /new.bin",
                 "ntfscp -f " + Quote(src) + " " + Quote(host + "/grow.bin") + " /grow.bin",
                 // Saved anew (ntfscp -f in place would keep every time).
                 kVozdfs + " rm " + Quote(src) + " /rewrite.bin",
                 "ntfscp " + Quote(src) + " " + Quote(host + "/rewrite.bin") + " /rewrite.bin",
                 kVozdfs + " truncate " + Quote(src) + " /shrink.bin 4000",
                 kVozdfs + " rm " + Quote(src) + " /gone.bin",
                 kVozdfs + " mv " + Quote(src) + " /old /renamed",
             }) {
            o = Sh(c);
            ASSERT_EQ(o.rc, 0) << c << ": " << o.out;
        }
        ASSERT_EQ(Sh("truncate -s 16M " + Quote(temp)).rc, 0);
        std::string why;
        ASSERT_TRUE(Clean(src, &why)) << why;
        want = Contents(src);
        ASSERT_EQ(want.count("/renamed/inner/b.txt"), 1u);
        ASSERT_EQ(want.count("/gone.bin"), 0u);
        before = Contents(target);
        targetSha = plat::testing::Sha256Of(target);
    }

    Outcome Sync(const std::string& extra = "") {
        return Sh(kTool + " --stats file-sync " + Quote(src) + " " + Quote(target) + " --temp " +
                  Quote(temp) + " " + extra);
    }
    plat::testing::TempDir dir;
    std::string host, src, target, temp, original;
    std::map<std::string, std::string> want, before;
    std::string targetSha;
};

TEST_F(OrvCopySync, TargetFilesBecomeTheSourcesAndTheStateFollows) {
    const std::string srcSha = plat::testing::Sha256Of(src);
    const std::string index = dir / "target.idx";
    const Outcome o = Sync("--target-index " + Quote(index));
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_EQ(Contents(target), want);
    std::string why;
    EXPECT_TRUE(Clean(target, &why)) << why;
    EXPECT_EQ(plat::testing::Sha256Of(src), srcSha);

    // The target's tree as the sync left it: nothing changed since, on the
    // target nor on the source it now equals.
    for (const std::string& image : {target, src}) {
        SCOPED_TRACE(image);
        const Outcome state =
            Sh(kTool + " sync-state " + Quote(image) + " --prev-index " + Quote(index));
        ASSERT_EQ(state.rc, 0) << state.out;
        EXPECT_EQ(state.out, "0x0\n");
    }
    // A new file since: the state names a new object.
    ASSERT_EQ(Sh("ntfscp " + Quote(target) + " " + Quote(host + "/small.txt") + " /later.txt").rc,
              0);
    const Outcome state =
        Sh(kTool + " sync-state " + Quote(target) + " --prev-index " + Quote(index));
    ASSERT_EQ(state.rc, 0) << state.out;
    const unsigned long flags = std::strtoul(state.out.c_str(), nullptr, 16);
    EXPECT_EQ(flags & 0x440, 0x440u) << state.out;
}

// The previous state read from a tree saved of the target instead of
// scanned.
TEST_F(OrvCopySync, PreviousStateFromASavedTree) {
    const std::string index = dir / "before.idx";
    const Outcome saved = Sh(kTool + " tree-save " + Quote(target) + " " + Quote(index));
    ASSERT_EQ(saved.rc, 0) << saved.out;
    const Outcome o = Sync("--prev-index " + Quote(index));
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_EQ(Contents(target), want);
    std::string why;
    EXPECT_TRUE(Clean(target, &why)) << why;
}

TEST_F(OrvCopySync, Refusals) {
    struct Case {
        const char* name;
        std::string extra;
        bool withTemp;
        const char* code;
    };
    const Case cases[] = {
        {"method 1 (sectors) is no file sync", "--method 1", true, "0xA0001024"},
        {"method 5", "--method 5", true, "0xA0001024"},
        {"no temporary device for the restart record", "", false, "0xA0001023"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o =
            c.withTemp
                ? Sync(c.extra)
                : Sh(kTool + " file-sync " + Quote(src) + " " + Quote(target) + " " + c.extra);
        EXPECT_EQ(o.rc, 1) << o.out;
        EXPECT_NE(o.out.find(c.code), std::string::npos) << o.out;
        EXPECT_EQ(plat::testing::Sha256Of(target), targetSha);
    }
}

TEST_F(OrvCopySync, CutAnywhereResumesToOldOrSynced) {
    const Outcome full = Sync();
    ASSERT_EQ(full.rc, 0) << full.out;
    const uint64_t writes = Writes(full.out);
    ASSERT_GT(writes, 0u) << full.out;
    RecordProperty("writes", std::to_string(writes));
    // Every write for the first ones, then sparser; the last one too.
    std::set<uint64_t> cuts;
    for (uint64_t k = 1; k <= writes; k += k <= 40 ? 1 : k <= 200 ? 13 : 97)
        cuts.insert(k);
    cuts.insert(writes);
    int oldSeen = 0, newSeen = 0;
    for (uint64_t k : cuts) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        // Back to the old target and a fresh temporary file.
        ASSERT_EQ(Sh("cp " + Quote(original) + " " + Quote(target) + " && rm -f " + Quote(temp) +
                     " && truncate -s 16M " + Quote(temp))
                      .rc,
                  0);
        const Outcome cut = Sh(kTool + " --cut-after " + std::to_string(k) + " file-sync " +
                               Quote(src) + " " + Quote(target) + " --temp " + Quote(temp));
        ASSERT_TRUE(cut.rc == 99 || cut.rc == 0) << cut.out;
        const Outcome resumed = Sh(kTool + " resume " + Quote(target) + " --temp " + Quote(temp) +
                                   " --source " + Quote(src));
        ASSERT_EQ(resumed.rc, 0) << resumed.out;
        if (plat::testing::Sha256Of(target) == targetSha) {
            ++oldSeen;
            continue;
        }
        ++newSeen;
        EXPECT_EQ(Contents(target), want);
        std::string why;
        EXPECT_TRUE(Clean(target, &why)) << why;
        if (HasFailure())
            return;
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

}  // namespace
