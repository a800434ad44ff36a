// Disk images of one partition at 1 MiB, formatted and filled by the
// Debian tools (sfdisk, mkntfs and ntfscp, mkfs.fat and mtools), for the
// tests of the volume file calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/tools.h"

namespace volimg {

struct Image {
    std::string path;
    uint64_t start = 2048;  // sectors
    uint64_t sectors = 0;
};

// A disk of `mib` MiB with one MBR partition of `type` filled by the
// volume that `format` makes in the file named by $1.
inline Image Make(const std::string& dir, const std::string& name, uint64_t mib, uint64_t sectors,
                  const char* type, const std::string& format) {
    using plat::testing::Quote;
    Image image{dir + "/" + name, 2048, sectors};
    const std::string fs = Quote(dir + "/" + name + ".fs");
    const std::string img = Quote(image.path);
    EXPECT_EQ(plat::testing::RunShell(
                  "set -e; cd " + Quote(dir) + "; truncate -s " + std::to_string(mib) + "M " + img +
                  "; printf 'label: dos\\nstart=2048, size=" + std::to_string(sectors) +
                  ", type=" + type + "\\n' | sfdisk -q " + img + "; truncate -s " +
                  std::to_string(sectors * 512) + " " + fs + "; set -- " + fs + "; " + format +
                  "; dd if=" + fs + " of=" + img +
                  " bs=512 seek=2048 conv=notrunc status=none; rm " + fs),
              0);
    return image;
}

// NTFS holding a.bin (200000 random bytes), big.bin (900000) and
// small.txt ("hello\n"); the files stay in `dir` too.
inline Image Ntfs(const std::string& dir) {
    return Make(dir, "ntfs.img", 64, 120831, "7",
                "mkntfs -q -F -Q -c 4096 -p 2048 -H 255 -S 63 \"$1\"; "
                "head -c 200000 /dev/urandom > a.bin; head -c 900000 /dev/urandom > big.bin; "
                "echo hello > small.txt; "
                "for f in a.bin big.bin small.txt; do ntfscp -q \"$1\" $f $f; done");
}

// FAT32 of one sector a cluster holding a.bin (100000 random bytes) and
// dir/b.bin (300000); the files stay in `dir` too.
inline Image Fat32(const std::string& dir) {
    return Make(dir, "fat32.img", 80, 131072, "c",
                "mkfs.fat -F 32 -s 1 -h 2048 \"$1\" >/dev/null; "
                "head -c 100000 /dev/urandom > a.bin; head -c 300000 /dev/urandom > b.bin; "
                "export MTOOLS_SKIP_CHECK=1; mcopy -i \"$1\" a.bin ::a.bin; mmd -i \"$1\" ::dir; "
                "mcopy -i \"$1\" b.bin ::dir/b.bin");
}

}  // namespace volimg
