// The ReFS 1.x corpus: damaged volumes of our own formatter in
// tests/cases (see enginetest/fs_corpus.h), each checked, "repaired" (this
// check repairs nothing) and checked again by vozdfs, with what the page
// walker, blkid, a mount and vozdfs sums make of the volume. Whatever the
// account says: the check never writes, a refused mount never writes, and
// a check that calls a volume clean is one the walker finds clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "enginetest/fs_corpus.h"
#include "vozd/src/refs/tests/refs1_kit.h"
#include "vozd/src/refs/tests/refs_corpus_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

#ifndef VOZDFS_PATH
#define VOZDFS_PATH ""
#endif

namespace {

namespace corpus = enginetest::corpus;
using plat::testing::Quote;
using plat::testing::RunShell;

std::string MountAndSums(const std::string& image) {
    return refs_corpus::MountAndSums(VOZDFS_PATH, image);
}

std::string WalkCommand() {
    return "/usr/bin/python3 " + Quote(refs1_test::WalkerPath()) + " {} 2>&1";
}

const corpus::Driver& Refs1() {
    static const std::string walk = WalkCommand();
    static const corpus::Driver d{
        std::string(ORV_TEST_SRCDIR) + "/tests/cases",
        VOZDFS_PATH,
        {{"walker", walk.c_str(), "", ""},
         {"blkid -p", "blkid -p -o export {} 2>&1", "^TYPE=|^VERSION=", ""}},
        {"/usr/bin/python3", "blkid", "cp", "sha256sum"},
        MountAndSums};
    return d;
}

ORV_FS_CORPUS_TESTS(Refs1Corpus, Refs1, 12)

// Whatever a case's account records: a check that says clean (exit 0)
// speaks of a volume the walker finds clean. Damage the walker sees and
// the check passes over would be the check calling a damaged volume sound.
class Refs1CleanMeansClean : public ::testing::TestWithParam<std::string> {};

TEST_P(Refs1CleanMeansClean, WalkerAgreesWithACleanCheck) {
    if (const std::string missing = volume_test::WalkerMissing(); !missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
    const std::string dir = Refs1().casesDir + "/" + GetParam();
    plat::testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string image = tmp / "disk.img";
    std::string out;
    ASSERT_EQ(RunShell("VOZDFS=" + Quote(VOZDFS_PATH) + " sh " + Quote(dir + "/make.sh") + " " +
                           Quote(image) + " 2>&1",
                       &out),
              0)
        << out;
    const int check = RunShell(Quote(VOZDFS_PATH) + " check " + Quote(image) + " 2>&1", &out);
    if (check != 0) {
        // Not clean: it must say so as the framework does, never as success.
        EXPECT_TRUE(check == 4 || check == 8) << out;
        return;
    }
    EXPECT_NE(out.find("status: 0"), std::string::npos) << out;
    std::string walked;
    EXPECT_EQ(volume_test::RunWalker(image, &walked), 0) << "check was clean:\n"
                                                         << out << "walker:\n"
                                                         << walked;
}

INSTANTIATE_TEST_SUITE_P(Cases, Refs1CleanMeansClean,
                         ::testing::ValuesIn(corpus::CaseNames(Refs1().casesDir)),
                         corpus::TestName);

}  // namespace
