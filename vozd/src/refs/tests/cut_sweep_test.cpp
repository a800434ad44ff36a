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

// Builds a base image once, then repeats one scripted change on fresh copies of it, letting the
// driver stop one write later each time. A second, uncut driver run dumps the table, and the dump
// is compared with row maps filled alongside the scripts. The sweep ends when the change completes
// without reaching its cut. The walker also checks each image, but only when it is available.
constexpr uint64_t kImageBytes = uint64_t{256} << 20;

// Gives 2 * bytes hex digits that depend only on key and position, so maps and scripts agree.
// Hex(1, 2) takes the bytes 31 and 38 and gives "1f26".
std::string Hex(uint64_t key, size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = uint8_t(key * 31 + i * 7);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The table before: rows [0, rows) of `size` bytes. The change replaces
// every third, deletes every fifth from 1, and adds `added` rows of
// `addedSize` bytes from key 1000.
struct Scenario {
    const char* name;
    uint64_t rows;
    size_t size;
    uint64_t added;
    size_t addedSize;
};

void Sweep(const Scenario& s, const std::string& walker) {
    TempDir dir;
    const std::string base = dir / "base.img";
    const std::string image = dir / "cut.img";
    ASSERT_TRUE(MakeImage(base, kImageBytes));
    std::string out;
    ASSERT_EQ(RunDriver("create 1 " + Quote(base), "", &out, dir), 0) << out;

    std::map<uint64_t, std::string> before;
    std::string first = "table 1000\n";
    for (uint64_t key = 0; key < s.rows; ++key) {
        before[key] = Hex(key, s.size);
        first += "put " + std::to_string(key) + " " + before[key] + "\n";
    }
    first += "commit\ncheckpoint\n";
    ASSERT_EQ(RunDriver("run 1 " + Quote(base), first, &out, dir), 0) << out;

    std::map<uint64_t, std::string> after = before;
    std::string change = "table 1000\n";
    for (uint64_t key = 0; key < s.rows; key += 3) {
        // Adding 500 to the key shifts each byte by 140 modulo 256, and the row grows by 20 bytes,
        // so old and new values cannot be confused.
        after[key] = Hex(key + 500, s.size + 20);
        change += "put " + std::to_string(key) + " " + after[key] + "\n";
    }
    // Runs after the puts, in the map as in the script, because a key can be in both sets: with 30
    // rows, keys 6 and 21 are replaced and then deleted. Six deletes and 20 added rows leave 44.
    for (uint64_t key = 1; key < s.rows; key += 5) {
        after.erase(key);
        change += "del " + std::to_string(key) + "\n";
    }
    for (uint64_t key = 1000; key < 1000 + s.added; ++key) {
        after[key] = Hex(key, s.addedSize);
        change += "put " + std::to_string(key) + " " + after[key] + "\n";
    }
    change += "commit\ncheckpoint\n";

    Snapshot snapshot;
    ASSERT_TRUE(snapshot.Take(base));
    bool completed = false;
    int cuts = 0;
    for (int k = 1; k < 5000 && !completed; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        // Each round starts from the base image again, so the effects of earlier cuts do not add
        // up.
        ASSERT_TRUE(snapshot.Put(image));
        const int status = RunDriver("run 1 " + Quote(image) + " --cut-after " + std::to_string(k),
                                     change, &out, dir);
        // 99 is the status of a run that was cut; 0 means the change finished before its cut.
        ASSERT_TRUE(status == 99 || status == 0) << status << " " << out;
        completed = status == 0;
        cuts += completed ? 0 : 1;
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
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_TRUE(completed);
    // Without a real cut, only the complete run would have been tested.
    EXPECT_GT(cuts, 0);
}

TEST(Refs1Cut, EveryCutLeavesTheOldOrTheNewRows) {
    const Scenario scenarios[] = {
        {"a table in its root page", 30, 100, 20, 100},
        {"a table that splits into a tree", 60, 200, 60, 700},
    };
    const std::string walker = WalkerMissing();
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        Sweep(s, walker);
        if (HasFailure()) {
            break;
        }
    }
    if (!walker.empty()) {
        ORV_TOOL_MISSING(walker);
    }
}

}  // namespace
