// The name hash against known values and against the hashes xfs_db shows
// for the entries of a directory mkfs.xfs made.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/xfs/xfs_hash.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::Xfs::NameHash;

TEST(XfsHash, KnownValues) {
    EXPECT_EQ(NameHash("abc", 3), 0x00187163u);
    EXPECT_EQ(NameHash("abcd", 4), 0x0C38B1E4u);
    EXPECT_EQ(NameHash("", 0), 0u);
    // Bytes above 0x7F count unsigned.
    EXPECT_EQ(NameHash("\xff", 1), 0xFFu);
}

// Names of 1 to 40 bytes, some with bytes above 0x7F, as xfs_db hashes
// them in a real directory.
TEST(XfsHash, AgreesWithXfsDb) {
    ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db");
    const std::string sbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";
    TempDir dir;
    std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
    std::vector<std::string> names;
    for (size_t n = 1; n <= 40; ++n) {
        std::string name;
        for (size_t i = 0; i < n; ++i) {
            name += char('a' + (i * 7 + n) % 26);
        }
        if (n % 5 == 0) {
            name[n / 2] = char(0xC3);
            name.insert(n / 2 + 1, 1, char(0xA9));
        }
        names.push_back(name);
        proto += name + " ---644 0 0 /dev/null\n";
    }
    proto += "$\n";
    WriteFile(dir / "proto", proto);
    const std::string image = dir / "h.img";
    RunShell("truncate -s 600M " + Quote(image));
    ASSERT_EQ(RunShell(sbin + "mkfs.xfs -q -f -m bigtime=0 -p " + Quote(dir / "proto") + " " +
                       Quote(image) + " 2>&1"),
              0);
    std::string out;
    RunShell(sbin + "xfs_db -r -c 'ls /' " + Quote(image), &out);
    std::istringstream lines(out);
    std::string line;
    size_t checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string offset, ino, type, hash, count, name;
        if (!(f >> offset >> ino >> type >> hash >> count >> name) || name == "." || name == "..") {
            continue;
        }
        EXPECT_EQ(NameHash(name.data(), name.size()), std::stoul(hash, nullptr, 16)) << name;
        ++checked;
    }
    EXPECT_EQ(checked, names.size());
}

}  // namespace
