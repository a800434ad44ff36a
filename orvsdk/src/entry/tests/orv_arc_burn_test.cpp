// orv_arc create --burn: archives burnt through the disc sessions onto the
// emulator's pseudo burners (ISO files) and onto a stand-in burner of the
// simulated Mac, read back with isoinfo and xorriso and extracted by
// orv_arc to the source's checksum.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

const std::string kTool = ORV_ARC_TOOL;

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The "Volume size is: N" of isoinfo -d, in bytes; 0 when not there.
uint64_t VolumeBytes(const std::string& iso) {
    std::string out;
    RunShell("isoinfo -d -i " + Quote(iso), &out);
    const std::string key = "Volume size is: ";
    const size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size())) * 2048;
}

class OrvArcBurn : public ::testing::Test {
protected:
    int Arc(const std::string& args, std::string* out = nullptr) {
        std::string text;
        const int rc = RunShell(Tool() + " " + args, &text);
        if (out) {
            *out = text;
        }
        return rc;
    }
    std::string Here(const std::string& name) const { return m_dir / name; }
    // The tool, run in the test's folder: its logs ("cdb.log") go there.
    std::string Tool() const { return "cd " + Quote(m_dir.path()) + " && " + Quote(kTool); }
    // A FAT image of `mib` MiB holding random files.
    std::string MakeFatImage(const std::string& name, int mib) {
        const std::string img = Here(name);
        std::string out;
        EXPECT_EQ(
            RunShell("cd " + Quote(m_dir.path()) + " && mkfs.fat -C " + Quote(name) + " " +
                         std::to_string(mib * 1024) +
                         " >/dev/null && head -c 9000000 /dev/urandom > r1 && "
                         "head -c 700000 /dev/urandom > r2 && seq 1 200000 > t3 && mcopy -i " +
                         Quote(name) + " r1 r2 t3 ::/ && rm r1 r2 t3",
                     &out),
            0)
            << out;
        return img;
    }
    // Everything the ISO files hold, extracted by xorriso into `to`.
    void ExtractIsos(const std::vector<std::string>& isos, const std::string& to) {
        for (const std::string& iso : isos) {
            std::string out;
            ASSERT_EQ(RunShell("xorriso -osirrox on -indev " + Quote(iso) + " -extract / " +
                                   Quote(to) + " && chmod -R u+w " + Quote(to),
                               &out),
                      0)
                << out;
        }
    }
    void ExpectExtractsTo(const std::string& first, const std::string& sha) {
        const std::string back = Here("back.img");
        std::string out;
        ASSERT_EQ(Arc("extract " + Quote(first) + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sha256Of(back), sha);
        ::unlink(back.c_str());
    }

    plat::testing::TempDir m_dir;
};

TEST_F(OrvArcBurn, EmulatedCdHoldsTheArchiveAsAPoolFile) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "isoinfo", "xorriso");
    const std::string img = MakeFatImage("fat.img", 64);
    const std::string sha = Sha256Of(img);
    std::string out;
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(Here("arc/disk.vbf")) +
                      " --burn e --iso-dir " + Quote(Here("isos")),
                  &out),
              0)
        << out;
    const std::string iso = Here("isos/disk_0.iso");
    EXPECT_NE(out.find("iso " + iso), std::string::npos) << out;
    EXPECT_FALSE(Exists(Here("isos/disk_1.iso")));
    // Nothing but the ISO file is written.
    EXPECT_FALSE(Exists(Here("arc")));
    EXPECT_EQ(Sha256Of(img), sha);

    RunShell("isoinfo -d -i " + Quote(iso), &out);
    EXPECT_NE(out.find("Application id: VERIDAN_CD;"), std::string::npos) << out;
    EXPECT_NE(out.find("Rock Ridge signatures"), std::string::npos) << out;
    // The image file holds every block its descriptor counts.
    EXPECT_EQ(SizeOf(iso), VolumeBytes(iso));
    RunShell("isoinfo -R -f -i " + Quote(iso), &out);
    EXPECT_NE(out.find("/disk.VBF\n"), std::string::npos) << out;
    RunShell("xorriso -indev " + Quote(iso) + " -find / 2>/dev/null", &out);
    EXPECT_NE(out.find("'/disk.VBF'"), std::string::npos) << out;

    const std::string files = Here("files");
    ExtractIsos({iso}, files);
    // A CD's pool: one file of 500 MiB and the rest of the disc.
    EXPECT_EQ(SizeOf(files + "/disk.VBF"), 500u << 20);
    EXPECT_TRUE(Exists(files + "/disk.001"));
    ExpectExtractsTo(files + "/disk.VBF", sha);
}

// An enciphered, signed archive on the emulated DVD: nine pool files, the
// archive in the first; it extracts only with its password.
TEST_F(OrvArcBurn, EncipheredArchiveOnAnEmulatedDvd) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "isoinfo", "xorriso");
    const std::string img = MakeFatImage("fat.img", 16);
    const std::string sha = Sha256Of(img);
    std::string out;
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(Here("disk.vbf")) +
                      " --burn f --password secret --sign --level 10",
                  &out),
              0)
        << out;
    const std::string iso = Here("disk_0.iso");
    // The ISO went beside the archive's name.
    EXPECT_NE(out.find("iso " + iso), std::string::npos) << out;
    EXPECT_EQ(SizeOf(iso), VolumeBytes(iso));
    RunShell("isoinfo -R -f -i " + Quote(iso), &out);
    EXPECT_EQ(out,
              "/disk.001\n/disk.002\n/disk.003\n/disk.004\n/disk.005\n/disk.006\n/disk.007\n"
              "/disk.008\n/disk.VBF\n");
    const std::string part = Here("files/disk.VBF");
    ASSERT_EQ(
        RunShell("xorriso -osirrox on -indev " + Quote(iso) + " -extract /disk.VBF " + Quote(part),
                 &out),
        0)
        << out;
    EXPECT_EQ(Arc("check " + Quote(part) + " --password secret", &out), 0) << out;
    EXPECT_EQ(
        Arc("extract " + Quote(part) + " " + Quote(Here("wrong.img")) + " --password wrong", &out),
        1)
        << out;
    const std::string back = Here("back.img");
    ASSERT_EQ(Arc("extract " + Quote(part) + " " + Quote(back) + " --password secret", &out), 0)
        << out;
    EXPECT_EQ(Sha256Of(back), sha);
}

// Just over one CD of incompressible data: the archive goes on over two
// discs, its volumes named VBF, 001, 002 across them.
TEST_F(OrvArcBurn, AnArchiveLargerThanACdSpansTwoDiscs) {
    ORV_REQUIRE_TOOL("isoinfo", "xorriso");
    const std::string src = Here("big.bin");
    ASSERT_EQ(RunShell("head -c 734003200 /dev/urandom > " + Quote(src)), 0);
    const std::string sha = Sha256Of(src);
    std::string out;
    ASSERT_EQ(Arc("create " + Quote(src) + " " + Quote(Here("big.vbf")) +
                      " --level 0 --entire-disc --burn e --iso-dir " + Quote(Here("isos")),
                  &out),
              0)
        << out;
    const std::vector<std::string> isos = {Here("isos/big_0.iso"), Here("isos/big_1.iso")};
    EXPECT_FALSE(Exists(Here("isos/big_2.iso")));
    for (const std::string& iso : isos) {
        // The whole disc is written: 359847 blocks less the 20 MiB kept free.
        EXPECT_EQ(SizeOf(iso), uint64_t{359847 - 10240} * 2048) << iso;
    }
    RunShell("isoinfo -R -f -i " + Quote(isos[0]), &out);
    EXPECT_EQ(out, "/big.001\n/big.VBF\n");
    RunShell("isoinfo -R -f -i " + Quote(isos[1]), &out);
    EXPECT_EQ(out, "/big.002\n/big.003\n");
    ::unlink(Here("big.bin").c_str());
    const std::string files = Here("files");
    ExtractIsos(isos, files);
    for (const std::string& iso : isos) {
        ::unlink(iso.c_str());
    }
    ExpectExtractsTo(files + "/big.VBF", sha);
}

// A WinPE image for the first disc: the pool goes into its root beside its
// own files, and the image stays bootable.
TEST_F(OrvArcBurn, WinPeImageTakesThePoolFiles) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "isoinfo", "xorriso");
    const std::string tree = Here("pe");
    std::string out;
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(tree + "/SOURCES") + " && head -c 4096 /dev/urandom > " +
                     Quote(tree + "/BOOT.IMG") + " && echo winpe > " +
                     Quote(tree + "/SOURCES/BOOTMGR") + " && xorriso -as mkisofs -quiet " +
                     "-b BOOT.IMG -no-emul-boot -o " + Quote(Here("WinPE.iso")) + " " + Quote(tree),
                 &out),
        0)
        << out;
    const std::string img = MakeFatImage("fat.img", 16);
    const std::string sha = Sha256Of(img);
    const std::string pe = Sha256Of(Here("WinPE.iso"));
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(Here("disk.vbf")) + " --burn e --winpe " +
                      Quote(Here("WinPE.iso")) + " --iso-dir " + Quote(Here("isos")),
                  &out),
              0)
        << out;
    EXPECT_EQ(Sha256Of(Here("WinPE.iso")), pe);  // the image given is only read
    const std::string iso = Here("isos/disk_0.iso");
    RunShell("isoinfo -l -i " + Quote(iso), &out);
    for (const char* name : {"BOOT.IMG", "SOURCES", "BOOTMGR", "DISK.VBF", "DISK.001"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    }
    RunShell("xorriso -indev " + Quote(iso) + " -report_el_torito plain", &out);
    EXPECT_NE(out.find("El Torito boot img"), std::string::npos) << out;
    const std::string files = Here("files");
    for (const char* name : {"DISK.VBF", "SOURCES/BOOTMGR"}) {
        ASSERT_EQ(RunShell("xorriso -osirrox on -indev " + Quote(iso) + " -extract /" + name + " " +
                               Quote(files + "/" + name),
                           &out),
                  0)
            << out;
    }
    EXPECT_EQ(plat::testing::ReadFile(files + "/SOURCES/BOOTMGR"), "winpe\n");
    ExpectExtractsTo(files + "/DISK.VBF", sha);
}

// Wrong burn options are refused before anything is written.
TEST_F(OrvArcBurn, BadOptionsAreRefused) {
    const std::string src = Here("src.bin");
    ASSERT_EQ(RunShell("head -c 100000 /dev/urandom > " + Quote(src)), 0);
    const std::string isos = " --iso-dir " + Quote(Here("isos"));
    const struct {
        std::string args;
        const char* why;
    } cases[] = {
        {Quote(Here("a.vbf")) + " --burn x" + isos, "--burn takes"},
        {Quote(Here("a.vbf")) + " --burn 0" + isos, "--burn takes"},
        {Quote(Here("a.vbf")) + " --burn 100" + isos, "--burn takes"},
        {Quote(Here("a")) + " --burn e" + isos, "three-character extension"},
        {Quote(Here("a.vbff")) + " --burn e" + isos, "three-character extension"},
        {Quote(Here("x.y/a")) + " --burn e" + isos, "three-character extension"},
        {Quote(Here("a.vbf")) + isos, "go with --burn"},
        {Quote(Here("a.vbf")) + " --entire-disc", "go with --burn"},
        {Quote(Here("a.vbf")) + " --burn e --split 10485760" + isos, "--split does not go"},
        {Quote(Here("a.vbf")) + " --burn e --winpe " + Quote(Here("boot.iso")) + isos,
         "starts with winpe"},
        {Quote(Here("a.vbf")) + isos + " --burn", "option without its value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(Arc("create " + Quote(src) + " " + c.args, &out), 1) << out;
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
        EXPECT_FALSE(Exists(Here("isos")));
        EXPECT_FALSE(Exists(Here("a.vbf")));
    }
    // A WinPE image that is not there fails the first disc.
    std::string out;
    EXPECT_EQ(Arc("create " + Quote(src) + " " + Quote(Here("a.vbf")) + " --burn e --winpe " +
                      Quote(Here("winpe-missing.iso")) + isos,
                  &out),
              1)
        << out;
    EXPECT_NE(out.find("0x10023"), std::string::npos) << out;
    EXPECT_FALSE(Exists(Here("isos/a_0.iso")));
}

// The ISO file's writes fail past a file-size limit: in the image's head,
// in the archive's data and in the fill that closes the disc. Each fails
// the burn, leaves nothing of its own and keeps the disc an earlier burn
// made; without --iso-dir the ISO goes beside the archive's name.
TEST_F(OrvArcBurn, AFailedIsoWriteFailsTheBurn) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "isoinfo", "xorriso");
    const std::string img = MakeFatImage("fat.img", 16);
    const std::string sha = Sha256Of(img);
    const std::string iso = Here("out/disk_0.iso");
    const std::string create =
        Tool() + " create " + Quote(img) + " " + Quote(Here("out/disk.vbf")) + " --burn e";
    std::string out;
    ASSERT_EQ(RunShell(create, &out), 0) << out;
    EXPECT_EQ(SizeOf(iso), VolumeBytes(iso));
    const std::string disc = Sha256Of(iso);
    for (const uint64_t kib : {16u, 4096u, 100000u}) {
        SCOPED_TRACE(kib);
        // An ignored SIGXFSZ makes the writes past the limit fail with EFBIG.
        EXPECT_EQ(RunShell("trap '' XFSZ; ulimit -f " + std::to_string(kib) + "; " + create, &out),
                  1)
            << out;
        EXPECT_NE(out.find("orv_arc: 0x"), std::string::npos) << out;
        EXPECT_EQ(Sha256Of(iso), disc);
        EXPECT_FALSE(Exists(iso + ".part"));
        EXPECT_EQ(Sha256Of(img), sha);
    }
    const std::string files = Here("files");
    ExtractIsos({iso}, files);
    ExpectExtractsTo(files + "/disk.VBF", sha);
}

// A stand-in burner of the simulated Mac: the library's own drive calls
// burn the disc; a written CD-R is refused and left as it is.
TEST_F(OrvArcBurn, StandInBurnerOfTheSimulatedMac) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "isoinfo", "xorriso");
    const std::string mac = Here("mac");
    std::string out;
    ASSERT_EQ(RunShell(Quote(ORV_TEST_SRCDIR "/../../../scripts/insert-disc") + " " + Quote(mac) +
                           " 1 cd-r",
                       &out),
              0)
        << out;
    const std::string img = MakeFatImage("fat.img", 16);
    const std::string sha = Sha256Of(img);
    const std::string tool =
        "cd " + Quote(m_dir.path()) + " && SIMMAC_ROOT=" + Quote(mac) + " " + Quote(kTool) + " ";
    const std::string create = "create " + Quote(img) + " " + Quote(Here("disk.vbf"));
    ASSERT_EQ(RunShell(tool + create + " --burn 1", &out), 0) << out;
    const std::string disc = mac + "/optical/drive1.iso";
    RunShell("isoinfo -d -i " + Quote(disc), &out);
    EXPECT_NE(out.find("Application id: VERIDAN_CD;"), std::string::npos) << out;
    const std::string files = Here("files");
    ASSERT_EQ(RunShell("xorriso -osirrox on -indev " + Quote(disc) + " -extract /disk.VBF " +
                           Quote(files + "/disk.VBF"),
                       &out),
              0)
        << out;
    ExpectExtractsTo(files + "/disk.VBF", sha);

    const std::string before = Sha256Of(disc) + Sha256Of(mac + "/optical/drive1.state.json");
    EXPECT_EQ(RunShell(tool + create + " --burn 1", &out), 1) << out;
    EXPECT_NE(out.find("0x20091"), std::string::npos) << out;
    EXPECT_EQ(Sha256Of(disc) + Sha256Of(mac + "/optical/drive1.state.json"), before);
    // A drive the machine does not have.
    EXPECT_EQ(RunShell(tool + create + " --burn 2", &out), 1) << out;
    EXPECT_NE(out.find("no burner 2"), std::string::npos) << out;
}

// The burn cut after its k-th volume write, for every k: the source stays
// as it was and no ISO file of the disc's name is left, only the passing
// one, which is shorter than its volume and whose archive does not
// extract; a run without the cut then burns the disc whole.
TEST_F(OrvArcBurn, CutBurnsLeaveNoCompleteDisc) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "isoinfo", "xorriso");
    const std::string img = MakeFatImage("fat.img", 12);
    const std::string sha = Sha256Of(img);
    const std::string iso = Here("isos/disk_0.iso");
    const std::string part = iso + ".part";
    const std::string create = "create " + Quote(img) + " " + Quote(Here("disk.vbf")) +
                               " --burn e --iso-dir " + Quote(Here("isos"));
    int k = 1;
    for (; k < 400; ++k) {
        SCOPED_TRACE(k);
        ::unlink(part.c_str());
        std::string out;
        const int rc = Arc("--cut-after " + std::to_string(k) + " " + create, &out);
        if (rc == 0) {
            break;
        }
        ASSERT_EQ(rc, 99) << out;
        EXPECT_EQ(Sha256Of(img), sha);
        EXPECT_FALSE(Exists(iso));
        ASSERT_TRUE(Exists(part));
        EXPECT_LT(SizeOf(part), VolumeBytes(part));
        if (k % 5 == 0) {
            const std::string pool = Here("cut.VBF");
            ::unlink(pool.c_str());
            RunShell("xorriso -osirrox on -indev " + Quote(part) + " -extract /disk.VBF " +
                     Quote(pool));
            if (Exists(pool)) {
                EXPECT_NE(Arc("extract " + Quote(pool) + " " + Quote(Here("cut.img"))), 0);
            }
        }
    }
    EXPECT_GT(k, 5);
    ASSERT_LT(k, 400) << "the burn never finished";
    EXPECT_FALSE(Exists(part));
    EXPECT_EQ(SizeOf(iso), VolumeBytes(iso));
    const std::string files = Here("files");
    ExtractIsos({iso}, files);
    ExpectExtractsTo(files + "/disk.VBF", sha);
}

}  // namespace
