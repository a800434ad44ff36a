// The NTFS metadata cluster map against what ntfsclone copies in its
// metadata mode, and against the volume's own $Bitmap when every file's
// data is asked for too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dump.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace {

using ntfs_test::FileDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using Clusters = std::set<uint64_t>;

// What one call of the map function gave, with the bitmap unpacked into a sorted set so that two
// sources compare with a plain ==. The result starts as a failure, so a Map that was never filled
// cannot pass for a good one.
struct Map {
    api::Result result = api::kErrFailed;
    Clusters set;
    uint64_t bits = 0;
    uint32_t shift = 0;
    uint32_t errors = 0;
};

// Opens the image afresh for each call, so a test can damage the file in between and ask again.
// Its checks are EXPECT, since gtest's ASSERT forms need a function that returns void; callers
// must therefore test `result` before they rely on the set.
Map MetaMap(testing_services::EngineServices& env, const std::string& image, uint32_t flags,
            api::IMessage* sink = nullptr) {
    Map m;
    FileDevice dev(image, 512, true);
    EXPECT_TRUE(dev.ok());
    uint8_t* map = nullptr;
    m.result = VOZD::NtfsGetVolumeMetaBitmap(env.mm, &dev, sink, flags, &map, &m.bits, &m.shift,
                                             &m.errors);
    if (m.result == api::kOk) {
        // Cluster b is bit b & 7 of byte b >> 3, lowest bit first: cluster 10 is bit 2 of byte 1.
        for (uint64_t b = 0; b < m.bits; ++b)
            if ((map[b >> 3] >> (b & 7)) & 1)
                m.set.insert(b);
        // The caller owns the map on success and gives it back to the same memory manager that was
        // passed in.
        env.mm->Free(map);
    } else {
        // A failed call must leave the pointer null; nothing is freed on this path, so a map
        // handed out here would leak.
        EXPECT_EQ(map, nullptr);
    }
    return m;
}

// The clusters ntfsclone puts into a metadata image: its image format is a
// stream of "cluster follows" (1) and "skip n clusters" (0, signed 64-bit)
// commands after the header.
Clusters CloneMetadata(const std::string& image, const std::string& out) {
    Clusters used;
    std::string log;
    EXPECT_EQ(0,
              RunShell("ntfsclone -f --metadata --save-image -O " + Quote(out) + " " + Quote(image),
                       &log))
        << log;
    const std::string d = plat::testing::ReadFile(out);
    // The size check comes first because the fields below are copied from fixed offsets, the last
    // of them ending at 0x32. The name is compared from byte 1 on.
    if (d.size() < 0x38 || d.compare(1, 15, "ntfsclone-image") != 0) {
        ADD_FAILURE() << "not an ntfsclone image";
        return used;
    }
    uint32_t cluster = 0, offset = 0;
    std::memcpy(&cluster, d.data() + 0x12, 4);
    std::memcpy(&offset, d.data() + 0x2E, 4);
    // The cluster number the next command speaks of. The commands 1, 1, 0 with n = 3, 1 give
    // clusters 0, 1 and 5.
    int64_t at = 0;
    for (size_t pos = offset; pos < d.size();) {
        if (d[pos] == 1) {
            used.insert(uint64_t(at++));
            // Steps over the command byte and the cluster's content, which is not looked at.
            pos += 1 + cluster;
        } else if (d[pos] == 0 && pos + 9 <= d.size()) {
            // A skip is nine bytes, the command and its count. One cut short by the end of the
            // file fails the test above and lands in the bad command branch.
            int64_t n = 0;
            std::memcpy(&n, d.data() + pos + 1, 8);
            at += n;
            pos += 9;
        } else {
            ADD_FAILURE() << "bad command at " << pos;
            break;
        }
    }
    return used;
}

// The clusters of the runs of file `number` as ntfsinfo lists them.
Clusters RunsOf(const std::string& image, uint32_t number, uint32_t type = 0) {
    // Type 0 takes the runs of every attribute. A run with a negative lcn has no place on the
    // volume and is left out; lcn 100 with length 3 adds 100, 101 and 102.
    Clusters c;
    std::vector<ntfs_test::ToolAttr> attrs;
    EXPECT_TRUE(ntfs_test::NtfsInfoRuns(image, number, &attrs)) << number;
    for (const auto& a : attrs) {
        if (type != 0 && a.type != type)
            continue;
        for (const auto& r : a.runs)
            if (r.lcn >= 0)
                for (uint64_t i = 0; i < r.length; ++i)
                    c.insert(uint64_t(r.lcn) + i);
    }
    return c;
}

// The used bits of $Bitmap.
Clusters BitmapOf(const std::string& image, uint64_t clusters) {
    std::string bits;
    EXPECT_EQ(0, RunShellStdout("ntfscat -f " + Quote(image) + " '$Bitmap'", &bits));
    Clusters c;
    // $Bitmap is stored in whole bytes and may run on past the volume, so bits from `clusters` up
    // are not counted. The size check covers a short or empty tool output.
    for (uint64_t b = 0; b < clusters && (b >> 3) < bits.size(); ++b)
        if ((uint8_t(bits[b >> 3]) >> (b & 7)) & 1)
            c.insert(b);
    return c;
}

// gtest builds a new fixture for each test, so each one gets its own directory and image and may
// damage them freely.
class MetaMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsclone", "ntfsinfo", "ntfscat");
        m_image = m_dir / "v.img";
        ntfs_test::ImageSpec spec;
        // 96 MiB, which is 24576 clusters of 4096 bytes.
        spec.bytes = 96ull << 20;
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(m_image, spec));
        // Files of many sizes, one with a named stream.
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(ntfs_test::NtfsCopyIn(m_image, "f" + std::to_string(i), 5000 + 70000 * i,
                                              uint32_t(i + 1)));
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(m_image, "big", 9 << 20, 99));
        // f3 already holds 5000 + 70000 * 3 = 215000 bytes of unnamed data; this adds a second
        // stream to the same file.
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(m_image, "f3", 5000, 7, "side"));
    }

    plat::testing::TempDir m_dir;
    std::string m_image;
    testing_services::EngineServices m_env;
};

TEST_F(MetaMapTest, EqualsWhatNtfscloneCopiesAsMetadata) {
    const Map m = MetaMap(m_env, m_image, 0);
    ASSERT_EQ(m.result, api::kOk);
    EXPECT_EQ(m.errors, 0u);
    // 1 << 12 is 4096, the cluster size that other tests here write out as a number.
    EXPECT_EQ(m.shift, 12u);
    Clusters clone = CloneMetadata(m_image, m_dir / "meta.img");
    // ntfsclone keeps the backup boot sector past the last cluster and only
    // the log pages in use; the map holds all of $LogFile.
    for (auto it = clone.begin(); it != clone.end();)
        it = *it >= m.bits ? clone.erase(it) : std::next(it);
    const Clusters log = RunsOf(m_image, 2, 0x80);
    ASSERT_FALSE(log.empty());
    Clusters ours = m.set;
    for (uint64_t c : log) {
        // erase returns how many elements it removed, so 1 proves that the map held this log
        // cluster. The clone may lack it, hence no check on the next line.
        EXPECT_EQ(ours.erase(c), 1u) << "log cluster " << c;
        clone.erase(c);
    }
    EXPECT_EQ(ours, clone);
}

TEST_F(MetaMapTest, WithEveryFileItEqualsTheBitmap) {
    const Map m = MetaMap(m_env, m_image, 0x1);
    ASSERT_EQ(m.result, api::kOk);
    EXPECT_EQ(m.errors, 0u);
    EXPECT_EQ(m.set, BitmapOf(m_image, m.bits));
}

// Two files grown a cluster at a time in turn: their runs spread over
// extension records named by an attribute list.
TEST_F(MetaMapTest, FilesWithAttributeLists) {
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(m_image, "A", 1, 5));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(m_image, "B", 1, 6));
    {
        ntfs_write_kit::ApiVolume v(m_image);
        ASSERT_EQ(v.result, api::kOk);
        CVOZDFile* fa = VOZDOpenFile(&v.dev, "/A", "r+b");
        CVOZDFile* fb = VOZDOpenFile(&v.dev, "/B", "r+b");
        ASSERT_NE(fa, nullptr);
        ASSERT_NE(fb, nullptr);
        ASSERT_EQ(VOZDSetFilePointer(fa, 0, kVozdSeekEnd), api::kOk);
        ASSERT_EQ(VOZDSetFilePointer(fb, 0, kVozdSeekEnd), api::kOk);
        // Each file starts with one byte and is written from its end, so every 4096-byte write
        // ends one byte into a new cluster. Taking turns keeps either file from simply lengthening
        // its last run.
        const std::string chunk(4096, 'x');
        for (int i = 0; i < 450; ++i) {
            size_t done = 0;
            ASSERT_EQ(VOZDWriteFile(fa, chunk.data(), chunk.size(), &done), api::kOk);
            ASSERT_EQ(VOZDWriteFile(fb, chunk.data(), chunk.size(), &done), api::kOk);
        }
        EXPECT_EQ(VOZDCloseFile(fa), api::kOk);
        EXPECT_EQ(VOZDCloseFile(fb), api::kOk);
        ASSERT_EQ(v.Flush(), api::kOk);
    }
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -F /A " + Quote(m_image), &out));
    // Without an attribute list the comparisons below would pass without ever touching extension
    // records.
    ASSERT_NE(out.find("$ATTRIBUTE_LIST"), std::string::npos);
    const Map m = MetaMap(m_env, m_image, 0);
    ASSERT_EQ(m.result, api::kOk);
    EXPECT_EQ(m.errors, 0u);
    Clusters clone = CloneMetadata(m_image, m_dir / "meta.img");
    for (auto it = clone.begin(); it != clone.end();)
        it = *it >= m.bits ? clone.erase(it) : std::next(it);
    Clusters ours = m.set;
    for (uint64_t c : RunsOf(m_image, 2, 0x80)) {
        ours.erase(c);
        clone.erase(c);
    }
    EXPECT_EQ(ours, clone);
    const Map all = MetaMap(m_env, m_image, 0x1);
    ASSERT_EQ(all.result, api::kOk);
    EXPECT_EQ(all.set, BitmapOf(m_image, all.bits));
}

TEST_F(MetaMapTest, BackupBootSectorAndRefusals) {
    const Map good = MetaMap(m_env, m_image, 0);
    ASSERT_EQ(good.result, api::kOk);
    // On a writable device the map writes nothing.
    {
        FileDevice dev(m_image);
        uint8_t* map = nullptr;
        uint64_t bits = 0;
        uint32_t shift = 0, errors = 0;
        ASSERT_EQ(
            VOZD::NtfsGetVolumeMetaBitmap(m_env.mm, &dev, nullptr, 0, &map, &bits, &shift, &errors),
            api::kOk);
        m_env.mm->Free(map);
        EXPECT_EQ(dev.writeCalls, 0u);
    }
    // A record that cannot be read is reported and counted; the walk goes
    // on past it.
    {
        std::vector<ntfs_test::ToolAttr> mft;
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(m_image, 0, &mft));
        int64_t lcn = -1;
        // The lcn < 0 test keeps the first $DATA run found; later matches do not replace it.
        for (const auto& a : mft)
            if (a.type == 0x80 && !a.runs.empty() && lcn < 0)
                lcn = a.runs[0].lcn;
        ASSERT_GE(lcn, 0);
        // Record 0x40 is number 64, and at 1024 bytes a record it starts 65536 bytes, or 16
        // clusters, into $MFT.
        const uint64_t at = uint64_t(lcn) * 4096 + 64 * 1024;
        FileDevice dev(m_image);
        const char junk[4] = {'J', 'U', 'N', 'K'};
        ASSERT_EQ(dev.WriteBytes(at, junk, 4, 0), api::kOk);
    }
    {
        ntfs_test::ScriptedMessage sink;
        const Map torn = MetaMap(m_env, m_image, 0, &sink);
        ASSERT_EQ(torn.result, api::kOk);
        EXPECT_GE(torn.errors, 1u);
        EXPECT_TRUE(sink.Said("Failed to init record 0x40."));
        // The torn record's own cluster still counts through the runs of $MFT, so losing the
        // record's content takes nothing from the set.
        EXPECT_EQ(torn.set, good.set);
    }
    // A damaged primary boot sector: the backup serves, and says so.
    {
        FileDevice dev(m_image);
        std::string zeros(512, '\0');
        ASSERT_EQ(dev.WriteBytes(0, zeros.data(), zeros.size(), 0), api::kOk);
    }
    // A new sink, so that messages from the torn record's run cannot satisfy the check. The junk
    // in record 0x40 is still there for this run.
    ntfs_test::ScriptedMessage sink;
    const Map backup = MetaMap(m_env, m_image, 0, &sink);
    ASSERT_EQ(backup.result, api::kOk);
    EXPECT_TRUE(sink.Said("Reading second NTFS boot sector instead."));
    EXPECT_EQ(backup.set, good.set);
    // Not NTFS at all: refused, nothing handed out.
    ASSERT_EQ(0, RunShell("truncate -s 8M " + Quote(m_dir / "zero.img")));
    EXPECT_NE(MetaMap(m_env, m_dir / "zero.img", 0).result, api::kOk);
    ASSERT_EQ(0, RunShell("mkntfs -q -F -f " + Quote(m_dir / "zero.img") + " >/dev/null 2>&1"));
    // Cut inside $MFT: what cannot be read is refused or counted.
    ASSERT_EQ(0, RunShell("truncate -s 17K " + Quote(m_dir / "zero.img")));
    const Map cut = MetaMap(m_env, m_dir / "zero.img", 0);
    EXPECT_TRUE(cut.result != api::kOk || cut.errors > 0) << cut.result;
}

TEST_F(MetaMapTest, TheDumpDispatcherAndTheToolUseIt) {
    const Map m = MetaMap(m_env, m_image, 0);
    ASSERT_EQ(m.result, api::kOk);
    FileDevice dev(m_image, 512, true);
    uint8_t* map = nullptr;
    uint64_t bits = 0, count = 0, type = 0;
    uint32_t power = 0;
    ASSERT_EQ(VOZD::GetVolumeMetaBitmap(~uint64_t{0}, m_env.mm, &dev, nullptr, &map, &bits, &power,
                                        &count, &type, 0),
              api::kOk);
    EXPECT_EQ(type, 0x2u);
    EXPECT_EQ(bits, m.bits);
    Clusters got;
    for (uint64_t b = 0; b < bits; ++b)
        if ((map[b >> 3] >> (b & 7)) & 1)
            got.insert(b);
    m_env.mm->Free(map);
    EXPECT_EQ(got, m.set);
#ifdef VOZDFS_PATH
    std::string out;
    ASSERT_EQ(0, RunShellStdout(std::string(VOZDFS_PATH) + " metamap " + Quote(m_image), &out));
    Clusters listed;
    // The ranges start on the line after the one with "damaged".
    size_t pos = out.find('\n', out.find("damaged")) + 1;
    while (pos < out.size()) {
        unsigned long long a = 0, b = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + pos, "%llu-%llu", &a, &b), 2);
        // Both ends belong to the range: 5-7 is clusters 5, 6 and 7.
        for (unsigned long long c = a; c <= b; ++c)
            listed.insert(c);
        pos = out.find('\n', pos) + 1;
        // With no newline left, find gives npos and adding 1 wraps it to 0; going on would read
        // the output from its start again.
        if (pos == 0)
            break;
    }
    EXPECT_EQ(listed, m.set);
#endif
}

}  // namespace
