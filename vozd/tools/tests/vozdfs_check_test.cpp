// vozdfs check and repair exit as fsck does (0 clean, 1 all repaired, 4
// errors left, 8 the check could not run) over NTFS and FAT volumes made by
// mkntfs and mkfs.fat and HFS+ volumes made by vozdfs format: clean, damaged
// by one known write that an independent tool (or the volume header's own
// copy) shows, and unreadable; fresh mkntfs volumes of many sizes, as made
// and after an extend.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

constexpr int kClean = 0, kRepaired = 1, kLeft = 4, kNotRun = 8;

int Vozdfs(const std::string& args, std::string* out) {
    return RunShell(Quote(VOZDFS_PATH) + " " + args + " 2>&1", out);
}

// The "status: N" line of a check's output, -1 without one.
int StatusLine(const std::string& out) {
    const size_t at = out.rfind("status: ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

// How each volume is made, {} standing for the image, {vozdfs} for vozdfs.
struct Maker {
    const char* fs;
    const char* make;
};
const Maker kMakers[] = {
    {"ntfs", "truncate -s 64M {} && mkntfs -q -F -Q {}"},
    {"hfs", "{vozdfs} format {} 64M --journal >/dev/null"},
    {"fat32", "truncate -s 64M {} && mkfs.fat -F 32 -s 1 {} >/dev/null"},
    {"fat16", "truncate -s 32M {} && mkfs.fat -F 16 {} >/dev/null"},
};

std::string Fill(std::string command, const std::string& image) {
    for (size_t at; (at = command.find("{vozdfs}")) != std::string::npos;)
        command.replace(at, 8, Quote(VOZDFS_PATH));
    for (size_t at; (at = command.find("{}")) != std::string::npos;)
        command.replace(at, 2, Quote(image));
    return command;
}

// One bit of $Bitmap set for a cluster near the end, which a new volume
// leaves free: ntfsresize -f --info then calls the volume inconsistent.
const char kNtfsFreeClusterSet[] =
    "/usr/bin/python3 -c 'import struct,sys\n"
    "f=open(sys.argv[1],\"r+b\"); b=f.read(512)\n"
    "bps=struct.unpack_from(\"<H\",b,11)[0]; cl=bps*b[13]\n"
    "total=struct.unpack_from(\"<Q\",b,40)[0]; mft=struct.unpack_from(\"<Q\",b,48)[0]\n"
    "rs=struct.unpack_from(\"<b\",b,64)[0]; rec=cl*rs if rs>0 else 1<<-rs\n"
    "f.seek(mft*cl+6*rec); r=f.read(512); a=struct.unpack_from(\"<H\",r,20)[0]\n"
    "while struct.unpack_from(\"<I\",r,a)[0]!=0x80: a+=struct.unpack_from(\"<I\",r,a+4)[0]\n"
    "o=a+struct.unpack_from(\"<H\",r,a+32)[0]; h=r[o]\n"
    "lcn=int.from_bytes(r[o+1+(h&15):o+1+(h&15)+(h>>4)],\"little\",signed=True)\n"
    "c=total*bps//cl-100; at=lcn*cl+c//8; f.seek(at); x=f.read(1)[0]\n"
    "assert not x>>(c%8)&1\n"
    "f.seek(at); f.write(bytes([x|1<<(c%8)]))' {}";

// The volume header's free-block count one lower than the bitmap's; its
// alternate copy keeps the right one, which a repair must give back.
const char kHfsFreeBlocksOff[] =
    "/usr/bin/python3 -c 'import struct,sys\n"
    "f=open(sys.argv[1],\"r+b\"); f.seek(1024+48); n=struct.unpack(\">I\",f.read(4))[0]\n"
    "assert n>0\n"
    "f.seek(1024+48); f.write(struct.pack(\">I\",n-1))' {}";

// The catalog B-tree's header record counting five leaf records more than
// the leaves hold (the header node starts the catalog's first extent).
const char kHfsCatalogLeavesOff[] =
    "/usr/bin/python3 -c 'import struct,sys\n"
    "f=open(sys.argv[1],\"r+b\"); f.seek(1024+0x28); bs=struct.unpack(\">I\",f.read(4))[0]\n"
    "f.seek(1024+0x120); start=struct.unpack(\">I\",f.read(4))[0]\n"
    "at=start*bs+14+6; f.seek(at); n=struct.unpack(\">I\",f.read(4))[0]\n"
    "f.seek(at); f.write(struct.pack(\">I\",n+5))' {}";

// A free cluster marked as the end of a chain in every FAT: a chain no
// entry names, which fsck.fat -n reports.
const char kFatLostCluster[] =
    "/usr/bin/python3 -c 'import struct,sys\n"
    "f=open(sys.argv[1],\"r+b\"); b=f.read(512)\n"
    "bps,spc,res,nfat=struct.unpack_from(\"<HBHB\",b,11)\n"
    "fat32=struct.unpack_from(\"<H\",b,22)[0]==0\n"
    "size=struct.unpack_from(\"<I\",b,36)[0] if fat32 else struct.unpack_from(\"<H\",b,22)[0]\n"
    "w=4 if fat32 else 2; end=b\"\\xff\\xff\\xff\\x0f\" if fat32 else b\"\\xff\\xff\"\n"
    "for i in range(nfat):\n"
    "  at=(res+i*size)*bps+500*w; f.seek(at); assert f.read(w)==bytes(w)\n"
    "  f.seek(at); f.write(end)' {}";

struct Row {
    const char* what;
    const char* fs;      // a maker's name, or "zeros" for no file system
    std::string damage;  // a command over {}, empty for none
    const char* oracle;  // a tool that fails on the damage and passes after its repair
    int check;           // exit status of the check
    int status;          // its "status: N" line, -1 for none
    int repair;          // exit status of the repair
    int after;           // exit status of a check after the repair
};

const Row kRows[] = {
    {"clean NTFS", "ntfs", "", "", kClean, 0, kClean, kClean},
    {"NTFS with a free cluster set in $Bitmap", "ntfs", kNtfsFreeClusterSet,
     "ntfsresize -f --info {} >/dev/null", kLeft, 2, kRepaired, kClean},
    {"NTFS cut after its boot sectors", "ntfs", "truncate -s 4K {}", "", kNotRun, -1, kNotRun,
     kNotRun},
    // Its first MFT records are there: the check runs, finds the volume
    // larger than its device and repairs nothing.
    {"NTFS cut after its first 64 KiB", "ntfs", "truncate -s 64K {}", "", kLeft, 2, kLeft, kLeft},
    {"clean HFS+", "hfs", "", "", kClean, 0, kClean, kClean},
    {"HFS+ with a wrong free-block count", "hfs", kHfsFreeBlocksOff, "", kLeft, 2, kRepaired,
     kClean},
    {"HFS+ with a wrong leaf-record count in its catalog header", "hfs", kHfsCatalogLeavesOff, "",
     kLeft, 2, kRepaired, kClean},
    {"HFS+ cut after its first 64 KiB", "hfs", "truncate -s 64K {}", "", kNotRun, -1, kNotRun,
     kNotRun},
    {"clean FAT32", "fat32", "", "", kClean, 0, kClean, kClean},
    // The FAT checker repairs nothing: the repair leaves what it found.
    {"FAT32 with a lost cluster", "fat32", kFatLostCluster, "fsck.fat -n {} >/dev/null", kLeft, 2,
     kLeft, kLeft},
    {"FAT32 cut after its first 64 KiB", "fat32", "truncate -s 64K {}", "", kNotRun, -1, kNotRun,
     kNotRun},
    {"clean FAT16", "fat16", "", "", kClean, 0, kClean, kClean},
    {"FAT16 with a lost cluster", "fat16", kFatLostCluster, "fsck.fat -n {} >/dev/null", kLeft, 2,
     kLeft, kLeft},
    {"no file system", "zeros", "", "", kNotRun, -1, kNotRun, kNotRun},
};

class VozdfsCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        for (const Maker& m : kMakers) {
            const std::string image = *dir_ / (std::string(m.fs) + ".img");
            if (RunShell(Fill(m.make, image)) == 0)
                (*bases_)[m.fs] = image;
        }
        const std::string zeros = *dir_ / "zeros.img";
        if (RunShell("truncate -s 16M " + Quote(zeros)) == 0)
            (*bases_)["zeros"] = zeros;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        bases_->clear();
    }
    // A copy of the base volume `fs`, empty when it could not be made.
    static std::string Copy(const std::string& fs, const std::string& name) {
        const auto it = bases_->find(fs);
        const std::string image = *dir_ / name;
        if (it == bases_->end() ||
            RunShell("cp --sparse=always " + Quote(it->second) + " " + Quote(image)) != 0)
            return "";
        return image;
    }
    static plat::testing::TempDir* dir_;
    static std::map<std::string, std::string>* bases_;
};
plat::testing::TempDir* VozdfsCheck::dir_ = nullptr;
std::map<std::string, std::string>* VozdfsCheck::bases_ = new std::map<std::string, std::string>;

// Each row twice: repaired by `repair` and by `check --fix`, the same
// exits. A check never writes; a repair writes only where it repaired.
TEST_F(VozdfsCheck, ExitsAsFsckDoes) {
    ORV_REQUIRE_TOOL("mkntfs", "mkfs.fat", "fsck.fat", "ntfsresize", "/usr/bin/python3");
    for (const Row& row : kRows) {
        for (const char* repair : {"repair", "check --fix"}) {
            SCOPED_TRACE(std::string(row.what) + ", " + repair);
            const std::string image = Copy(row.fs, "row.img");
            ASSERT_NE(image, "") << "no base volume " << row.fs;
            if (!row.damage.empty()) {
                ASSERT_EQ(RunShell(Fill(row.damage, image)), 0);
            }
            if (row.oracle[0] != '\0') {
                EXPECT_NE(RunShell(Fill(row.oracle, image)), 0) << "the damage does not show";
            }
            const std::string before = Sha256Of(image);
            std::string out;
            EXPECT_EQ(Vozdfs("check " + Quote(image), &out), row.check) << out;
            EXPECT_EQ(StatusLine(out), row.status) << out;
            EXPECT_EQ(Sha256Of(image), before) << "a check wrote";
            EXPECT_EQ(Vozdfs(std::string(repair) + " " + Quote(image), &out), row.repair) << out;
            if (row.repair != kRepaired) {
                EXPECT_EQ(Sha256Of(image), before) << "a repair that mended nothing wrote";
            }
            EXPECT_EQ(Vozdfs("check " + Quote(image), &out), row.after) << out;
            if (row.repair == kRepaired && row.oracle[0] != '\0') {
                EXPECT_EQ(RunShell(Fill(row.oracle, image)), 0) << "the repair left the damage";
            }
            if (std::string(row.fs) == "hfs" && row.repair == kRepaired) {
                // The count the alternate header kept is back in the primary.
                std::string cmp;
                EXPECT_EQ(
                    RunShell("s=$(stat -c %s " + Quote(image) + "); cmp -n 4 -i 1072:$((s - " +
                                 "1024 + 48)) " + Quote(image) + " " + Quote(image),
                             &cmp),
                    0)
                    << cmp;
            }
        }
    }
}

// Fresh mkntfs volumes, whose $LogFile mkntfs sizes by the volume (from
// 1 MiB on volumes of 200 to 400 MiB): the check and the repair find each
// clean and write nothing, as ntfsfix does.
TEST_F(VozdfsCheck, FreshMkntfsVolumesAreClean) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfsfix");
    const char* sizes[] = {"8M", "64M", "201M", "256M", "400M", "1G", "1600M", "4G"};
    const char* clusters[] = {"", "-c 512", "-c 65536"};
    for (const char* size : sizes) {
        for (const char* cluster : clusters) {
            SCOPED_TRACE(std::string(size) + " " + cluster);
            const std::string image = *dir_ / "fresh.img";
            ASSERT_EQ(
                RunShell("rm -f " + Quote(image) + " && truncate -s " + size + " " + Quote(image) +
                         " && mkntfs -q -F -Q " + cluster + " " + Quote(image)),
                0);
            const std::string before = plat::testing::SparseSha256Of(image);
            std::string out;
            EXPECT_EQ(Vozdfs("check " + Quote(image), &out), kClean) << out;
            EXPECT_EQ(StatusLine(out), 0) << out;
            EXPECT_EQ(out.find("Resizing $LogFile."), std::string::npos) << out;
            EXPECT_EQ(Vozdfs("repair " + Quote(image), &out), kClean) << out;
            EXPECT_EQ(plat::testing::SparseSha256Of(image), before) << "the check wrote";
            EXPECT_EQ(RunShell("ntfsfix -n " + Quote(image), &out), 0) << out;
        }
    }
}

// vozdfs extend grows a small fresh volume, whose $Bitmap stays under a
// record's size, with and without --verify; the grown volume checks clean
// by vozdfs and ntfsfix.
TEST_F(VozdfsCheck, ExtendOfSmallFreshVolumesChecksClean) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfsfix");
    struct Case {
        const char* size;
        const char* cluster;
        const char* target;
        const char* verify;
    };
    const Case cases[] = {
        {"8M", "", "9M", ""},
        {"16M", "", "17M", "--verify"},
        {"16M", "-c 65536", "64M", ""},
        {"64M", "-c 65536", "128M", "--verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.cluster + " -> " + c.target + " " + c.verify);
        const std::string image = *dir_ / "grow.img";
        ASSERT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s " + c.size + " " +
                           Quote(image) + " && mkntfs -q -F -Q " + c.cluster + " " + Quote(image)),
                  0);
        std::string out;
        EXPECT_EQ(Vozdfs("extend " + Quote(image) + " " + c.target + " " + c.verify, &out), 0)
            << out;
        EXPECT_EQ(Vozdfs("check " + Quote(image), &out), kClean) << out;
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(image), &out), 0) << out;
    }
}

// Where the check cannot start: no image, a range past its end; a usage
// error keeps its own code and the usage text says what the codes mean.
TEST_F(VozdfsCheck, WhatCannotBeCheckedIsEight) {
    ORV_REQUIRE_TOOL("mkfs.fat");
    const std::string image = Copy("fat32", "range.img");
    ASSERT_NE(image, "");
    std::string out;
    EXPECT_EQ(Vozdfs("check " + Quote(*dir_ / "missing.img"), &out), kNotRun) << out;
    EXPECT_EQ(Vozdfs("repair " + Quote(*dir_ / "missing.img"), &out), kNotRun) << out;
    EXPECT_EQ(Vozdfs("check --offset 1M --length 64M " + Quote(image), &out), kNotRun) << out;
    EXPECT_EQ(Vozdfs("check --offset 1G " + Quote(image), &out), kNotRun) << out;
    EXPECT_EQ(Vozdfs("check " + Quote(image) + " " + Quote(image), &out), 2) << out;
    EXPECT_NE(out.find("4 errors left, 8 the check could not run"), std::string::npos) << out;
}

}  // namespace
