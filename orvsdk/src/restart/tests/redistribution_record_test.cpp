// The record a redistribution keeps beside the disk while it runs: stored
// whole or not at all, read back only when intact and trusted.
#include "restart/redistribution_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/tools.h"

namespace {

using plat::testing::ReadFile;
using plat::testing::TempDir;

// Exercises storing, loading and clearing a redistribution record in a temporary directory. The
// helpers build a record with distinct values per slot and compare two records field by field. One
// test takes records through store, load and clear, and checks the element counts that are
// refused. The other stores one good record, then rewrites its bytes or mode and expects the load
// to fail.
RedistributionRecord Sample(uint32_t count) {
    RedistributionRecord r;
    r.count = count;
    std::memset(r.disk, 0xD1, 16);
    // Clamped so that a count of kMaxElements + 1 stays inside the arrays, while r.count keeps the
    // excessive value for Store to refuse.
    const uint32_t n = std::min<uint32_t>(count, RedistributionRecord::kMaxElements);
    for (uint32_t i = 0; i < n; ++i) {
        std::memset(r.elements[i], int(0x10 + i), 16);
    }
    // There is one gap fewer than elements: a count of 3 gives 262144 and 524289. Writing i + 1 <
    // n avoids the unsigned wrap of n - 1 at zero.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        r.gaps[i] = 262144u * (i + 1) + i;
    }
    r.partnerEnd = 5242839u + count;
    return r;
}

// Whole arrays are compared, so slots beyond count must match too.
bool Same(const RedistributionRecord& a, const RedistributionRecord& b) {
    return a.count == b.count && std::memcmp(a.disk, b.disk, 16) == 0 &&
           std::memcmp(a.elements, b.elements, sizeof a.elements) == 0 &&
           std::memcmp(a.gaps, b.gaps, sizeof a.gaps) == 0 && a.partnerEnd == b.partnerEnd;
}

TEST(RedistributionRecord, IsReadBackAsStoredAndGoesWithClear) {
    TempDir dir;
    const std::string path = restart_record::PathIn(dir.path() + "/");
    RedistributionRecord out;
    EXPECT_FALSE(restart_record::Load(path, &out)) << "none yet";
    // Each pass stores over the previous record at the same path.
    for (uint32_t count : {2u, 3u, uint32_t(RedistributionRecord::kMaxElements)}) {
        const RedistributionRecord in = Sample(count);
        ASSERT_EQ(restart_record::Store(path, in), 0u);
        ASSERT_TRUE(restart_record::Load(path, &out)) << count;
        EXPECT_TRUE(Same(in, out)) << count;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::stat((path + ".new").c_str(), &st), 0) << "no file of the store is left";
    EXPECT_EQ(restart_record::Clear(path), 0u);
    EXPECT_FALSE(restart_record::Load(path, &out));
    EXPECT_EQ(restart_record::Clear(path), 0u) << "clearing nothing is no failure";
    EXPECT_NE(restart_record::Store(path, Sample(1)), 0u);
    EXPECT_NE(restart_record::Store(path, Sample(RedistributionRecord::kMaxElements + 1)), 0u);
}

TEST(RedistributionRecord, AFileThatIsNotWholeOrNotTrustedIsNotRead) {
    TempDir dir;
    const std::string path = restart_record::PathIn(dir.path() + "/");
    ASSERT_EQ(restart_record::Store(path, Sample(3)), 0u);
    const std::string good = ReadFile(path);
    // The temporary stream closes at the end of its statement, so the bytes are on file before
    // chmod. Mode 0600 leaves the contents as the only reason for refusal.
    auto write = [&](const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(path.c_str(), 0600);
    };
    std::string flipped = good;
    flipped[40] ^= 1;
    std::string count = good;
    count[8] = 9;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"a byte changed", flipped},
        {"too many elements", count},
        {"longer", good + "x"},
        {"empty", ""},
    };
    RedistributionRecord out;
    for (const auto& c : cases) {
        write(c.bytes);
        EXPECT_FALSE(restart_record::Load(path, &out)) << c.what;
    }
    // The intact bytes load again, so the next refusal comes from the mode alone.
    write(good);
    ASSERT_TRUE(restart_record::Load(path, &out));
    ::chmod(path.c_str(), 0622);
    EXPECT_FALSE(restart_record::Load(path, &out)) << "others may write it";
}

}  // namespace
