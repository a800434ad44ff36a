// vozdfs's failures in words: the code with its meaning, and for a volume
// its driver knows but will not mount, what it refused; a refusal writes
// nothing. A file too short for any driver's structures is no volume of
// any of them (the probe goes on to its end), not a read error.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

struct Refusal {
    const char* what;
    const char* make;  // {} stands for the image
    const char* tool;
    const char* said;  // what the failure line names
};

const Refusal kRefusals[] = {
    {"text file", "printf 'twelve bytes' > {}", "printf", "): "},
    {"XFS with bigtime", "truncate -s 300M {} && mkfs.xfs -q {}", "mkfs.xfs", "bigtime"},
    {"Btrfs with xxhash", "truncate -s 128M {} && mkfs.btrfs -q --csum xxhash {}", "mkfs.btrfs",
     "xxhash64"},
    {"Btrfs with sha256", "truncate -s 128M {} && mkfs.btrfs -q --csum sha256 {}", "mkfs.btrfs",
     "sha256"},
    {"Btrfs with blake2", "truncate -s 128M {} && mkfs.btrfs -q --csum blake2 {}", "mkfs.btrfs",
     "blake2b"},
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.what;
}

class VozdfsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(VozdfsRefusal, InfoSaysWhatAndWritesNothing) {
    const Refusal& r = GetParam();
    ORV_REQUIRE_TOOL(r.tool);
    plat::testing::TempDir dir;
    const std::string img = dir / "v.img";
    std::string make = r.make;
    for (size_t at; (at = make.find("{}")) != std::string::npos;)
        make.replace(at, 2, Quote(img));
    std::string out;
    ASSERT_EQ(0, RunShell(make + " >/dev/null 2>&1", &out)) << out;
    const std::string before = plat::testing::SparseSha256Of(img);
    EXPECT_EQ(1, RunShell(Quote(VOZDFS_PATH) + " info " + Quote(img) + " 2>&1", &out)) << out;
    EXPECT_NE(out.find("error 0xA0001006 (volume not recognised by this driver)"),
              std::string::npos)
        << out;
    // A text file is nobody's volume: no driver has a refusal to add.
    if (std::string(r.said) == "): ")
        EXPECT_EQ(out.find(r.said), std::string::npos) << out;
    else
        EXPECT_NE(out.find(r.said), std::string::npos) << out;
    EXPECT_EQ(before, plat::testing::SparseSha256Of(img));
}

INSTANTIATE_TEST_SUITE_P(Vozdfs, VozdfsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                             std::string name;
                             for (const char* p = i.param.what; *p != 0; ++p)
                                 name += std::isalnum(uint8_t(*p)) != 0 ? *p : '_';
                             return name;
                         });

}  // namespace
