// What the ReFS corpora share beside the framework's runner: the account
// of a mount of a copy of the damaged volume and of vozdfs sums.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "enginetest/fs_corpus.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"

namespace refs_corpus {

// A mount of a copy of the volume (a writable mount may write): its exit
// status and errors, and whether a refused mount wrote; then the files
// vozdfs sums reads off the volume itself.
inline std::string MountAndSums(const std::string& vozdfs, const std::string& image) {
    using plat::testing::Quote;
    using plat::testing::RunShell;
    const std::string copy = image + ".mount";
    std::string out;
    std::string account;
    if (RunShell("cp --sparse=always " + Quote(image) + " " + Quote(copy), &out) != 0) {
        ADD_FAILURE() << out;
        return "mount: not run\n";
    }
    const std::string before = plat::testing::SparseSha256Of(copy);
    const int mounted = RunShell(Quote(vozdfs) + " info " + Quote(copy) + " 2>&1", &out);
    const bool wrote = plat::testing::SparseSha256Of(copy) != before;
    account += "mount: exit " + std::to_string(mounted) + "\n" +
               enginetest::corpus::Lines(out, copy, "error|vozdfs:", "");
    if (mounted != 0) {
        EXPECT_FALSE(wrote) << "a refused mount wrote";
        account += std::string("refused mount wrote: ") + (wrote ? "SOMETHING" : "nothing") + "\n";
    }
    std::remove(copy.c_str());
    const int summed = RunShell(Quote(vozdfs) + " sums " + Quote(image) + " / 2>&1", &out);
    account += "vozdfs sums: exit " + std::to_string(summed) + "\n" +
               enginetest::corpus::Lines(out, image);
    return account;
}

}  // namespace refs_corpus
