// Power cut after every write of a run that changes a table, commits and
// checkpoints: the next start finds exactly the rows before or the rows
// after, and the walker finds the image clean.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace volume_test;
using plat::testing::TempDir;

constexpr uint64_t kImageBytes = uint64_t{256} << 20;

std::string Hex(uint64_t key, size_t bytes) {
    std::string hex;
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = uint8_t(key * 31 + i * 7);
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

TEST(Refs1Cut, EveryCutLeavesTheOldOrTheNewRows) {
    TempDir dir;
    const std::string base = dir / "base.img";
    const std::string image = dir / "cut.img";
    ASSERT_TRUE(MakeImage(base, kImageBytes));
    std::string out;
    ASSERT_EQ(RunDriver("create 1 " + Quote(base), "", &out, dir), 0) << out;

    std::map<uint64_t, std::string> before;
    std::string first = "table 1000\n";
    for (uint64_t key = 0; key < 30; ++key) {
        before[key] = Hex(key, 100);
        first += "put " + std::to_string(key) + " " + before[key] + "\n";
    }
    first += "commit\ncheckpoint\n";
    ASSERT_EQ(RunDriver("run 1 " + Quote(base), first, &out, dir), 0) << out;

    // Replaces some rows, deletes some, adds some.
    std::map<uint64_t, std::string> after = before;
    std::string change = "table 1000\n";
    for (uint64_t key = 0; key < 30; key += 3) {
        after[key] = Hex(key + 1000, 120);
        change += "put " + std::to_string(key) + " " + after[key] + "\n";
    }
    for (uint64_t key = 1; key < 30; key += 5) {
        after.erase(key);
        change += "del " + std::to_string(key) + "\n";
    }
    for (uint64_t key = 100; key < 120; ++key) {
        after[key] = Hex(key, 100);
        change += "put " + std::to_string(key) + " " + after[key] + "\n";
    }
    change += "commit\ncheckpoint\n";

    Snapshot snapshot;
    ASSERT_TRUE(snapshot.Take(base));
    const std::string walker = WalkerMissing();
    bool completed = false;
    for (int k = 1; k < 5000 && !completed; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_TRUE(snapshot.Put(image));
        const int status = RunDriver("run 1 " + Quote(image) + " --cut-after " + std::to_string(k),
                                     change, &out, dir);
        ASSERT_TRUE(status == 99 || status == 0) << status << " " << out;
        completed = status == 0;
        ASSERT_EQ(RunDriver("run 1 " + Quote(image), "table 1000\ndump\n", &out, dir), 0) << out;
        if (completed) {
            EXPECT_EQ(out, DumpOf(after));
        } else {
            EXPECT_TRUE(out == DumpOf(before) || out == DumpOf(after)) << out;
        }
        if (walker.empty()) {
            std::string faults;
            EXPECT_EQ(RunWalker(image, &faults), 0) << faults;
        }
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_TRUE(completed);
    if (!walker.empty()) {
        ORV_TOOL_MISSING(walker);
    }
}

}  // namespace
