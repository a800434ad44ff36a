// orv_copy increment: a first image (a raw copy of a FAT partition and the
// index of a first run), changes by mtools, then the increment against that
// index. The target partition must then hold the current files (mtype,
// sha256sum) and pass fsck.fat -n, by each method; a power cut after any
// write leaves the source as it was and a rerun completes the increment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_copy_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvcopytest::Sh;
using orvcopytest::Stdout;
using plat::testing::Quote;

constexpr uint64_t kSourceStart = 2048;
constexpr uint64_t kTargetStart = 4096;
constexpr uint64_t kSectors = 65536;

class OrvCopyIncrement : public ::testing::Test {
protected:
    std::string P(const std::string& name) const { return m_dir / name; }
    void Ok(const std::string& command) {
        const auto o = Sh(command);
        ASSERT_EQ(o.rc, 0) << command << "\n" << o.out;
    }
    // The source with two files, and the target holding a raw copy of it.
    void MakeFirstImage() {
        Ok("truncate -s 40M " + Quote(P("source.img")) + " " + Quote(P("base.img")));
        Ok("printf 'label: dos\\n2048,65536,6\\n' | sfdisk -q " + Quote(P("source.img")));
        Ok("printf 'label: dos\\n4096,65536,6\\n' | sfdisk -q " + Quote(P("base.img")));
        Ok("mkfs.fat -F 16 --offset 2048 " + Quote(P("source.img")) + " 32768 >/dev/null");
        Ok("echo hello > " + Quote(P("a.txt")) + " && head -c 300000 /dev/urandom > " +
           Quote(P("b.bin")) + " && head -c 500000 /dev/urandom > " + Quote(P("c.bin")));
        Ok("mcopy -i " + Src() + " " + Quote(P("a.txt")) + " " + Quote(P("b.bin")) + " ::/");
        // The third disk, whose volume takes the engine's temporary file.
        Ok("truncate -s 64M " + Quote(P("scratch.img")));
        Ok("printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Quote(P("scratch.img")));
        Ok("mkfs.fat -F 32 --offset 2048 " + Quote(P("scratch.img")) + " >/dev/null");
        Ok("dd if=" + Quote(P("source.img")) + " of=" + Quote(P("base.img")) +
           " bs=512 skip=2048 seek=4096 count=65536 conv=notrunc status=none");
        Ok("cd " + Quote(m_dir.path()) + " && " + orvcopytest::kTool +
           " increment source.img 1 base.img 1 --index first.vfi >/dev/null");
        // What changes since the first image.
        Ok("sleep 2 && mcopy -i " + Src() + " " + Quote(P("c.bin")) + " ::/ && mdel -i " + Src() +
           " ::/a.txt && echo changed > " + Quote(P("b2.txt")) + " && mcopy -o -i " + Src() + " " +
           Quote(P("b2.txt")) + " ::/b.bin");
    }
    std::string Src() const {
        return Quote(P("source.img")) + "@@" + std::to_string(kSourceStart * 512);
    }
    std::string Dst(const std::string& image) const {
        return Quote(P(image)) + "@@" + std::to_string(kTargetStart * 512);
    }
    orvcopytest::Outcome Increment(const std::string& target, const std::string& method,
                                   const std::string& index, const std::string& env = "",
                                   const std::string& extra = "") {
        return Sh("cd " + Quote(m_dir.path()) + " && " + env + " " + orvcopytest::kTool +
                  " increment source.img 1 " + target + " 1 --prev-index first.vfi --index " +
                  index + " --method " + method + " " + extra + " 2>&1");
    }
    // The scratch volume fsck.fat finds sound.
    void ExpectScratchClean() {
        const std::string part = P("scratch-part.img");
        ASSERT_EQ(Sh("dd if=" + Quote(P("scratch.img")) + " of=" + Quote(part) +
                     " bs=512 skip=2048 status=none")
                      .rc,
                  0);
        const auto check = Sh("fsck.fat -n " + Quote(part));
        EXPECT_EQ(check.rc, 0) << check.out;
    }
    // The target partition holds the source's files, and fsck.fat finds
    // nothing wrong with it.
    void ExpectCurrent(const std::string& target) {
        const std::string listing = "mdir -b -i ";
        EXPECT_EQ(Stdout(listing + Dst(target) + " ::/ | sort"),
                  Stdout(listing + Src() + " ::/ | sort"));
        for (const char* name : {"b.bin", "c.bin"}) {
            EXPECT_EQ(orvcopytest::ShaOfOutput("mtype -i " + Dst(target) + " ::/" + name),
                      orvcopytest::ShaOfOutput("mtype -i " + Src() + " ::/" + name))
                << name;
        }
        const std::string part = P("part.img");
        ASSERT_EQ(Sh("dd if=" + Quote(P(target)) + " of=" + Quote(part) +
                     " bs=512 skip=" + std::to_string(kTargetStart) +
                     " count=" + std::to_string(kSectors) + " status=none")
                      .rc,
                  0);
        const auto check = Sh("fsck.fat -n " + Quote(part));
        EXPECT_EQ(check.rc, 0) << check.out;
    }
    plat::testing::TempDir m_dir;
};

TEST_F(OrvCopyIncrement, EachMethodGivesTheCurrentFiles) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
    MakeFirstImage();
    const std::string sourceSha = plat::testing::Sha256Of(P("source.img"));
    // The file synchronisation keeps its restart record in a temporary file
    // on a third volume: without one it is refused before the target is
    // written.
    const struct {
        const char* method;
        const char* extra;
        bool offered;
    } cases[] = {
        {"volume", "", true}, {"files", "", true},
        {"hash", "", true},   {"ite", "--scratch scratch.img", true},
        {"ite", "", false},
    };
    const std::string baseSha = plat::testing::Sha256Of(P("base.img"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.extra);
        Ok("cp " + Quote(P("base.img")) + " " + Quote(P("target.img")) + " && rm -f " +
           Quote(P("next.vfi")));
        const auto o = Increment("target.img", c.method, "next.vfi", "", c.extra);
        EXPECT_EQ(plat::testing::Sha256Of(P("source.img")), sourceSha);
        if (!c.offered) {
            EXPECT_EQ(o.rc, 1) << o.out;
            EXPECT_EQ(plat::testing::Sha256Of(P("target.img")), baseSha);
            continue;
        }
        ASSERT_EQ(o.rc, 0) << o.out;
        EXPECT_NE(o.out.find("increment: 0x00000000"), std::string::npos) << o.out;
        ExpectCurrent("target.img");
    }
    // The temporary file is gone again and left the volume sound.
    EXPECT_EQ(Stdout("mdir -a -b -i " + Quote(P("scratch.img")) + "@@1048576 ::/"), "");
    ExpectScratchClean();
}

// A power cut after the k-th write of a block-level increment: the source
// never changes and a rerun completes the increment.
TEST_F(OrvCopyIncrement, PowerCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
    MakeFirstImage();
    const std::string sourceSha = plat::testing::Sha256Of(P("source.img"));
    // The hash comparison writes the changed files' blocks in few large
    // writes.
    const struct {
        const char* method;
        int leastCuts;
    } cases[] = {{"volume", 4}, {"hash", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        bool done = false;
        int cuts = 0;
        for (int k = 1; k < 600 && !done; k += k < 40 ? 1 : 37) {
            SCOPED_TRACE(k);
            Ok("cp " + Quote(P("base.img")) + " " + Quote(P("target.img")) + " && rm -f " +
               Quote(P("cut.vfi")) + " " + Quote(P("again.vfi")));
            const auto o = Increment("target.img", c.method, "cut.vfi",
                                     "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
            done = o.rc == 0;
            if (!done) {
                ASSERT_EQ(o.rc, 86) << o.out;
                ++cuts;
                const auto again = Increment("target.img", c.method, "again.vfi");
                ASSERT_EQ(again.rc, 0) << again.out;
            }
            EXPECT_EQ(plat::testing::Sha256Of(P("source.img")), sourceSha);
            ExpectCurrent("target.img");
        }
        EXPECT_TRUE(done);
        EXPECT_GE(cuts, c.leastCuts);
    }
}

// The file synchronisation cut after the k-th write: the source never
// changes, and the rerun either completes the increment or says it cannot;
// it never takes a half-written target for a complete one, and an increment
// by sector difference then gives the current files. (Its restart record
// lives in a temporary file made anew by each run, so a rerun cannot finish
// a cut run: a cut in the target's allocation tables is refused by the
// next synchronisation.)
TEST_F(OrvCopyIncrement, FileSyncCutIsNeverTakenForSuccess) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
    MakeFirstImage();
    const std::string sourceSha = plat::testing::Sha256Of(P("source.img"));
    bool done = false;
    int cuts = 0;
    for (int k = 1; k < 600 && !done; ++k) {
        SCOPED_TRACE(k);
        Ok("cp " + Quote(P("base.img")) + " " + Quote(P("target.img")) + " && rm -f " +
           Quote(P("cut.vfi")) + " " + Quote(P("again.vfi")));
        const auto o = Increment("target.img", "ite", "cut.vfi",
                                 "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k),
                                 "--scratch scratch.img");
        done = o.rc == 0;
        EXPECT_EQ(plat::testing::Sha256Of(P("source.img")), sourceSha);
        if (done) {
            ExpectCurrent("target.img");
            break;
        }
        ASSERT_EQ(o.rc, 86) << o.out;
        ++cuts;
        const auto again = Increment("target.img", "ite", "again.vfi", "", "--scratch scratch.img");
        EXPECT_EQ(plat::testing::Sha256Of(P("source.img")), sourceSha);
        if (again.rc == 0) {
            ExpectCurrent("target.img");
        } else {
            EXPECT_EQ(again.rc, 1) << again.out;
            EXPECT_EQ(again.out.find("increment: 0x00000000"), std::string::npos) << again.out;
            // The sector difference writes the target back to the source.
            Ok("rm -f " + Quote(P("again.vfi")));
            const auto repaired = Increment("target.img", "volume", "again.vfi");
            ASSERT_EQ(repaired.rc, 0) << repaired.out;
            ExpectCurrent("target.img");
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(cuts, 3);
    ExpectScratchClean();
}

}  // namespace
