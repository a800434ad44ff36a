// The FAT corpus: damaged mkfs.fat volumes in tests/cases (see
// enginetest/fs_corpus.h), each checked, repaired and checked again by
// vozdfs, with fsck.fat -n's verdict before and after.
#include <gtest/gtest.h>

#include "enginetest/fs_corpus.h"

namespace {

namespace corpus = enginetest::corpus;

const corpus::Driver& Fat() {
    static const corpus::Driver d{std::string(ORV_TEST_SRCDIR) + "/tests/cases",
                                  VOZDFS_PATH,
                                  // Its first line is its version.
                                  {{"fsck.fat -n", "fsck.fat -n {} 2>&1", "", "^fsck.fat "}},
                                  {"mkfs.fat", "fsck.fat", "mcopy", "python3"}};
    return d;
}

ORV_FS_CORPUS_TESTS(FatCorpus, Fat, 8)

}  // namespace
