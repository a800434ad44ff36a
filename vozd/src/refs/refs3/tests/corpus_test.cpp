// The ReFS 3.x corpus: damaged volumes of our own formatter in
// refs3/tests/cases (see enginetest/fs_corpus.h), each checked, "repaired"
// and checked again by vozdfs, with what the test-only checker, blkid, a
// mount and vozdfs sums make of the volume. Whatever the account says: the
// check never writes, a refused mount never writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "enginetest/fs_corpus.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/tests/refs_corpus_kit.h"

#ifndef VOZDFS_PATH
#define VOZDFS_PATH ""
#endif
#ifndef REFS3_CHECK_PY
#define REFS3_CHECK_PY ""
#endif

namespace {

namespace corpus = enginetest::corpus;
using plat::testing::Quote;
using plat::testing::RunShell;

std::string MountAndSums(const std::string& image) {
    return refs_corpus::MountAndSums(VOZDFS_PATH, image);
}

const corpus::Driver& Refs3() {
    static const std::string checker =
        "/usr/bin/python3 " + Quote(REFS3_CHECK_PY) + " {} --cluster 4096 --errors 2>&1";
    static const corpus::Driver d{
        std::string(ORV_TEST_SRCDIR) + "/refs3/tests/cases",
        VOZDFS_PATH,
        {{"checker", checker.c_str(), "", ""},
         {"blkid -p", "blkid -p -o export {} 2>&1", "^TYPE=|^VERSION=", ""}},
        {"/usr/bin/python3", "blkid", "cp", "sha256sum"},
        MountAndSums};
    return d;
}

ORV_FS_CORPUS_TESTS(Refs3Corpus, Refs3, 7)

}  // namespace
