// The FAT corpus: damaged mkfs.fat volumes in tests/cases (see
// enginetest/fs_corpus.h), each checked, repaired and checked again by
// vozdfs, with fsck.fat -n's verdict before and after.
#include <gtest/gtest.h>

#include "enginetest/fs_corpus.h"

namespace {

namespace corpus = enginetest::corpus;

const corpus::Driver& Fat() {
    static const corpus::Driver d{
        std::string(ORV_TEST_SRCDIR) + "/tests/cases",
        VOZDFS_PATH,
        // Its first line is its version.
        {{"fsck.fat -n", "fsck.fat -n {} 2>&1", "", "^fsck.fat "}},
        {"mkfs.fat", "fsck.fat", "mcopy", "python3"}};
    return d;
}

class FatCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FatCorpus, OutcomeIsAsRecorded) {
    corpus::RunCase(Fat(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCorpus,
                         ::testing::ValuesIn(corpus::CaseNames(Fat().casesDir)),
                         corpus::TestName);

TEST(FatCorpusFolders, EveryCaseHasItsScriptAndItsOutcome) {
    corpus::CheckFolders(Fat().casesDir, 8);
}

}  // namespace
