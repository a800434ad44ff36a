// The independent checker of ReFS 3.x images (refs3_check.py, python3 with
// crcmod) as the tests run it. Its path comes from REFS3_CHECK_PY, which
// the suite's build defines; the tool's from ORV_REFS_PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/tests/crcmod_kit.h"

#ifndef REFS3_CHECK_PY
#define REFS3_CHECK_PY ""
#endif
#ifndef ORV_REFS_PATH
#define ORV_REFS_PATH ""
#endif

namespace refs3_test {

inline bool HaveChecker() {
    return std::strlen(REFS3_CHECK_PY) != 0 && HaveCrcmod();
}

// Runs the checker over an image; its exit status, its JSON report in
// `report`.
inline int RunChecker(const std::string& image, uint32_t clusterSize, std::string* report) {
    return plat::testing::RunShellStdout(
        "/usr/bin/python3 " + plat::testing::Quote(REFS3_CHECK_PY) + " " +
            plat::testing::Quote(image) + " --cluster " + std::to_string(clusterSize),
        report);
}

// The checker finds the image clean. Without it the test skips, or fails
// under ORV_REQUIRE_TOOLS=1, after the checks it made before.
inline void ExpectCheckerClean(const std::string& image, uint32_t clusterSize) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    std::string report;
    EXPECT_EQ(RunChecker(image, clusterSize, &report), 0) << report;
}

}  // namespace refs3_test
