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

// A mount of a copy of the volume (a writable mount may write): its exit
// status and errors, and whether a refused mount wrote; then the files
// vozdfs sums reads off the volume itself.
std::string MountAndSums(const std::string& image) {
    const std::string copy = image + ".mount";
    std::string out;
    std::string account;
    if (RunShell("cp --sparse=always " + Quote(image) + " " + Quote(copy), &out) != 0) {
        ADD_FAILURE() << out;
        return "mount: not run\n";
    }
    const std::string before = plat::testing::SparseSha256Of(copy);
    const int mounted = RunShell(Quote(VOZDFS_PATH) + " info " + Quote(copy) + " 2>&1", &out);
    const bool wrote = plat::testing::SparseSha256Of(copy) != before;
    account += "mount: exit " + std::to_string(mounted) + "\n" +
               corpus::Lines(out, copy, "error|vozdfs:", "");
    if (mounted != 0) {
        EXPECT_FALSE(wrote) << "a refused mount wrote";
        account += std::string("refused mount wrote: ") + (wrote ? "SOMETHING" : "nothing") + "\n";
    }
    std::remove(copy.c_str());
    const int summed = RunShell(Quote(VOZDFS_PATH) + " sums " + Quote(image) + " / 2>&1", &out);
    account += "vozdfs sums: exit " + std::to_string(summed) + "\n" + corpus::Lines(out, image);
    return account;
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
