// vozdfs put of sparse files: onto a volume that has sparse files (ext,
// APFS, NTFS) the source's holes and blocks of zeros stay holes, so that a
// file far larger than the volume fits when its data does; each volume's
// own checker finds it sound and the file reads back whole. exFAT has no
// holes: there the zeros are stored, and read back as zeros.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

int Vozdfs(const std::string& args, std::string* out = nullptr) {
    return RunShell(Quote(VOZDFS_PATH) + " " + args + " 2>&1", out);
}

// The "free clusters" line of vozdfs info.
uint64_t FreeClusters(const std::string& image) {
    std::string out;
    RunShellStdout(Quote(VOZDFS_PATH) + " info " + Quote(image), &out);
    const size_t at = out.find("free clusters\t");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 14));
}

struct Volume {
    const char* fs;
    const char* make;   // {} is the image
    const char* check;  // exits 0 on a sound volume
    const char* holes;  // a command whose output shows the file's holes, or null
    const char* shows;  // what that output holds
    uint64_t sparse;    // size of the sparse file
    bool keepsHoles;
};

const Volume kVolumes[] = {
    {"ext4", "truncate -s 256M {} && mkfs.ext4 -q -F {}", "e2fsck -fn {}",
     "debugfs -R 'stat /dir/sparse.bin' {}", "Blockcount: 8\n", 1ull << 30, true},
    {"apfs", "truncate -s 256M {} && mkapfs {}", "apfsck -cuw {}", nullptr, nullptr, 1ull << 30,
     true},
    {"ntfs", "truncate -s 256M {} && mkntfs -q -F -Q {}", "ntfsfix -n {}",
     "ntfsinfo -f -F /dir/sparse.bin {}", "SPARSE_FILE", 1ull << 30, true},
    {"exfat", "truncate -s 256M {} && mkfs.exfat {}", "fsck.exfat -n {}", nullptr, nullptr,
     64ull << 20, false},
};

std::string With(const char* pattern, const std::string& image) {
    std::string s = pattern;
    for (size_t at = s.find("{}"); at != std::string::npos; at = s.find("{}", at + 1)) {
        s.replace(at, 2, Quote(image));
    }
    return s;
}

TEST(VozdfsPut, SparseFilesKeepTheirHoles) {
    ORV_REQUIRE_TOOL("mkfs.ext4", "e2fsck", "debugfs", "mkapfs", "apfsck", "mkntfs", "ntfsfix",
                     "ntfsinfo", "mkfs.exfat", "fsck.exfat", "cmp", "truncate");
    TempDir dir;
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.fs);
        // 4 KiB of data deep inside a hole, and a file whose middle is
        // written zeros.
        const std::string src = dir / "src";
        const std::string sparse = src + "/sparse.bin";
        const std::string zeros = src + "/zeros.bin";
        ASSERT_EQ(RunShell("rm -rf " + Quote(src) + " && mkdir -p " + Quote(src) +
                           " && truncate -s " + std::to_string(v.sparse) + " " + Quote(sparse) +
                           " && head -c 4096 /dev/urandom | dd of=" + Quote(sparse) +
                           " bs=4096 seek=" + std::to_string(v.sparse / 8192) +
                           " conv=notrunc status=none && head -c 70000 /dev/urandom > " +
                           Quote(zeros) + " && head -c 1048576 /dev/zero >> " + Quote(zeros) +
                           " && head -c 5000 /dev/urandom >> " + Quote(zeros)),
                  0);
        const std::string image = dir / (std::string(v.fs) + ".img");
        std::string out;
        ASSERT_EQ(RunShell(With(v.make, image) + " >/dev/null 2>&1", &out), 0) << out;
        const uint64_t freeBefore = FreeClusters(image);
        ASSERT_EQ(RunShell(Quote(VOZDFS_PATH) + " mkdir " + Quote(image) + " /dir"), 0);
        ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(src) + " /dir", &out), 0) << out;
        // The single-file form too.
        ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(sparse) + " /one.bin", &out), 0)
            << out;
        EXPECT_EQ(RunShell(With(v.check, image) + " 2>&1", &out), 0) << out;
        for (const auto& [path, host] :
             {std::pair<std::string, std::string>{"/dir/sparse.bin", sparse},
              {"/dir/zeros.bin", zeros},
              {"/one.bin", sparse}}) {
            EXPECT_EQ(RunShell(Quote(VOZDFS_PATH) + " cat " + Quote(image) + " " + path +
                               " | cmp - " + Quote(host)),
                      0)
                << path;
        }
        if (v.holes != nullptr) {
            RunShellStdout(With(v.holes, image) + " 2>/dev/null", &out);
            EXPECT_NE(out.find(v.shows), std::string::npos) << out;
        }
        if (v.keepsHoles) {
            // Two copies of 4 KiB and the zeros file's data, in allocation
            // units of up to 64 KiB, and the volume's metadata: a few MiB at
            // most, where the holes filled would take 2 GiB.
            EXPECT_LT(freeBefore - FreeClusters(image), 1024u);
        }
        std::remove(image.c_str());
    }
}

}  // namespace
