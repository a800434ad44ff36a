// orv_copy sector-diff: a copy of a volume, changes by vozdfs, then the
// output's data extents laid over the copy must give the current files
// (ntfscat, mtype), clean checkers (ntfsfix, ntfsresize, fsck.fat) and
// every changed sector of an allocated cluster (sleuthkit's blkls).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orv_copy_testkit.h"
#include "testing/tools.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::kVozdfs;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Extents are in bytes and changes are in sectors, and this converts between them. The awk script
// in ExpectChangedUsedInExtents divides by a literal 512, so the two must stay equal.
constexpr uint64_t kSector = 512;

// Repeatable noise from a 32-bit xorshift. The same seed gives the same stream, so a shorter
// result is a prefix of a longer one, and the tests use that to grow a file without changing its
// start. A state of zero would stay zero, but the odd multiplier lets only one 32-bit seed reach
// it.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

// The data extents of a sparse file (SEEK_DATA / SEEK_HOLE), in bytes.
std::vector<std::pair<uint64_t, uint64_t>> DataExtents(const std::string& path) {
    // Half-open ranges [data, hole) in ascending order. A file that cannot be opened gives an
    // empty list, just like one that is a single hole. The file system decides the granularity, so
    // a range may be wider than what was written.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t pos = 0; pos < size;) {
        // With only a hole left before the end, SEEK_DATA fails with ENXIO, and that ends the
        // loop.
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;
        // The end of a file counts as a hole, so data reaching the end still gets an upper bound
        // and pos moves forward.
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        out.push_back({uint64_t(data), uint64_t(hole)});
        pos = hole;
    }
    ::close(fd);
    return out;
}

// Fixture for the cycle the tests share: build cur.img, copy it to prev.img, change cur.img, let
// the tool write out.img, overlay that on the copy and compare the result with cur.img. Images and
// host files are named relative to one temporary directory. The ASSERT macros in the void helpers
// leave only the helper, so a test goes on after such a failure.
class SectorDiffTool : public ::testing::Test {
public:
    std::string P(const std::string& name) const { return dir / name; }
    void Sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell(command + " 2>&1", &out), 0) << command << "\n" << out;
    }
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // Only standard output is returned, so warnings do not get into parsed text or hashes.
    std::string Out(const std::string& command) {
        std::string out;
        EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
        return out;
    }
    void Host(const std::string& name, const std::string& data) {
        ASSERT_TRUE(plat::testing::WriteFile(P(name), data));
    }
    // The path inside the volume goes to the shell unquoted, so it must hold no spaces or shell
    // characters.
    void Put(const std::string& image, const std::string& host, const std::string& path) {
        Sh(kVozdfs + " put " + Quote(P(image)) + " " + Quote(P(host)) + " " + path);
    }
    void Rm(const std::string& image, const std::string& path) {
        Sh(kVozdfs + " rm " + Quote(P(image)) + " " + path);
    }
    // The trees compare times kept to two seconds (FAT).
    static void NextTimes() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

    // Returns the exit status without judging it, since the refusal test expects 1. Standard error
    // is merged into the output, so an error code is found on either stream.
    int Diff(const std::string& args, std::string* output = nullptr) {
        std::string out;
        const int rc = RunShell(kTool + " sector-diff " + args + " 2>&1", &out);
        if (output != nullptr)
            *output = out;
        return rc;
    }
    // The copy with the output's data extents laid over it.
    void Overlay(const std::string& copy, const std::string& output, const std::string& result) {
        std::string data = plat::testing::ReadFile(P(copy));
        const std::string diff = plat::testing::ReadFile(P(output));
        // Extents of the output are used as offsets into the copy, so equal sizes keep the memcpy
        // below within both buffers.
        ASSERT_EQ(data.size(), diff.size());
        for (const auto& [from, to] : DataExtents(P(output)))
            std::memcpy(&data[from], &diff[from], to - from);
        ASSERT_TRUE(plat::testing::WriteFile(P(result), data));
    }
    // Sectors of the blocks sleuthkit finds allocated.
    std::set<uint64_t> Allocated(const std::string& image) {
        const std::string list = Out("blkls -l -a " + Quote(P(image)));
        // Addresses in the listing count sectors unless it names Cluster as its unit; then the
        // cluster size in bytes is taken from fsstat.
        uint64_t unit = kSector;
        if (list.find("|Cluster") != std::string::npos) {
            const std::string stat = Out("fsstat " + Quote(P(image)));
            const size_t at = stat.find("Cluster Size: ");
            EXPECT_NE(at, std::string::npos);
            // The 14 is the length of "Cluster Size: ", and stoull stops at the first character
            // after the digits.
            if (at != std::string::npos)
                unit = std::stoull(stat.substr(at + 14));
        }
        std::set<uint64_t> sectors;
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);) {
            // Skips header lines and keeps those that start with an address and are marked
            // allocated.
            if (line.empty() || line[0] < '0' || line[0] > '9' ||
                line.find("|a") == std::string::npos)
                continue;
            const uint64_t u = std::stoull(line);
            // One block becomes its sectors: with 4096-byte clusters, block 10 starts at 10 * 4096
            // / 512 = 80 and adds sectors 80 to 87.
            for (uint64_t s = 0; s < unit / kSector; ++s)
                sectors.insert(u * unit / kSector + s);
        }
        return sectors;
    }
    // Every sector cmp finds changed in an allocated block of the current
    // volume lies inside the output's data extents.
    void ExpectChangedUsedInExtents(const std::string& copy, const std::string& current,
                                    const std::string& output) {
        // Offsets become sector numbers: byte 513 gives (513 - 1) / 512 = 1. They come in
        // ascending order, so uniq is enough to leave one line per sector.
        std::string listing;
        // cmp -l: one line per differing byte, 1-based offsets.
        RunShellStdout("cmp -l " + Quote(P(copy)) + " " + Quote(P(current)) +
                           " | awk '{print int(($1-1)/512)}' | uniq",
                       &listing);
        // Allocation is taken from the current volume, so clusters freed since the copy may differ
        // without being in the output.
        const std::set<uint64_t> used = Allocated(current);
        const auto extents = DataExtents(P(output));
        uint64_t checked = 0, missed = 0;
        std::istringstream in(listing);
        for (uint64_t s; in >> s;) {
            if (used.count(s) == 0)
                continue;
            ++checked;
            bool inside = false;
            // A sector must lie wholly within one extent; partial cover counts as missed.
            for (const auto& [from, to] : extents)
                inside = inside || (s * kSector >= from && (s + 1) * kSector <= to);
            // Reports at most five sectors, while missed goes on counting for the check at the
            // end.
            if (!inside && ++missed <= 5)
                ADD_FAILURE() << "changed sector 0x" << std::hex << s << " outside the output";
        }
        // Without this, an empty listing, as from a failed cmp or two equal images, would pass
        // with nothing compared.
        EXPECT_GT(checked, 0u);
        EXPECT_EQ(missed, 0u);
    }
    std::string Sha(const std::string& command) { return Out(command + " | sha256sum"); }

    // NTFS by mkntfs, files by vozdfs, the copy, then new, grown, deleted
    // and rewritten files.
    void MakeNtfsPair() {
        Sh("truncate -s 32M " + Quote(P("cur.img")) + " && mkntfs -q -F -Q " + Quote(P("cur.img")) +
           " >/dev/null");
        // Sizes 100000, 160000, 220000 and 280000 with seeds 1 to 4; ChangeNtfs relies on these
        // numbers.
        for (int i = 0; i < 4; ++i)
            Host("f" + std::to_string(i), Pattern(100000 + 60000 * i, i + 1));
        Put("cur.img", "f0", "/keep.bin");
        Put("cur.img", "f1", "/grow.bin");
        Put("cur.img", "f2", "/delete.bin");
        Put("cur.img", "f3", "/rewrite.bin");
        Sh(kVozdfs + " mkdir " + Quote(P("cur.img")) + " /dir");
        Put("cur.img", "f0", "/dir/inner.bin");
        // The copy has to come after the first files and before any change, as it is the previous
        // state for both the tool and the overlay.
        Sh("cp " + Quote(P("cur.img")) + " " + Quote(P("prev.img")));
        NextTimes();
        ChangeNtfs("cur.img");
    }
    void ChangeNtfs(const std::string& image) {
        // The first part equals f1 (160000 bytes, seed 2), so this is the old file with 70000
        // bytes appended.
        Host("grown", Pattern(160000, 2) + Pattern(70000, 9));
        // As long as f3, with other bytes, so the size alone does not show the change.
        Host("rewritten", Pattern(280000, 10));
        Host("new", Pattern(330000, 11));
        Rm(image, "/delete.bin");
        Rm(image, "/grow.bin");
        Put(image, "grown", "/grow.bin");
        Rm(image, "/rewrite.bin");
        Put(image, "rewritten", "/rewrite.bin");
        Put(image, "new", "/dir/new.bin");
    }
    // What ChangeNtfs leaves in the volume. Keep the two in step; /delete.bin is checked
    // separately for being gone.
    const std::vector<std::string> kNtfsFiles = {"/keep.bin", "/grow.bin", "/rewrite.bin",
                                                 "/dir/inner.bin", "/dir/new.bin"};
    // Both checkers run in modes that only report, so the result image is not repaired before its
    // files are read.
    void ExpectNtfsLike(const std::string& result, const std::string& current) {
        std::string out;
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P(result)) + " 2>&1", &out), 0) << out;
        EXPECT_EQ(RunShell("ntfsresize -f --info " + Quote(P(result)) + " 2>&1", &out), 0) << out;
        for (const std::string& f : kNtfsFiles)
            EXPECT_EQ(Sha("ntfscat " + Quote(P(result)) + " " + f),
                      Sha("ntfscat " + Quote(P(current)) + " " + f))
                << f;
        EXPECT_NE(RunShell("ntfscat " + Quote(P(result)) + " /delete.bin >/dev/null 2>&1"), 0);
    }

    plat::testing::TempDir dir;
};

TEST_F(SectorDiffTool, NtfsEveryMethodRebuildsTheChangedVolume) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscat", "ntfsfix", "ntfsresize", "blkls", "fsstat", "cmp");
    MakeNtfsPair();
    // The pair is built once and left unchanged by the loop, while out.img from one method is
    // still there when the next one runs.
    for (const char* method : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("method ") + method);
        std::string out;
        ASSERT_EQ(Diff(Quote(P("cur.img")) + " " + Quote(P("prev.img")) + " " +
                           Quote(P("out.img")) + " --method " + method,
                       &out),
                  0)
            << out;
        // A new file of the volume's size.
        EXPECT_EQ(plat::testing::ReadFile(P("out.img")).size(),
                  plat::testing::ReadFile(P("cur.img")).size());
        Overlay("prev.img", "out.img", "result.img");
        ExpectNtfsLike("result.img", "cur.img");
        ExpectChangedUsedInExtents("prev.img", "cur.img", "out.img");
    }
}

// In-place writes that leave a file's times and size alone are found by
// the sector comparison alone.
TEST_F(SectorDiffTool, SectorMethodFindsInPlaceWrites) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscat", "ntfsfix", "blkls", "fsstat", "cmp");
    Sh("truncate -s 32M " + Quote(P("cur.img")) + " && mkntfs -q -F -Q " + Quote(P("cur.img")) +
       " >/dev/null");
    Host("big", Pattern(500000, 31));
    Put("cur.img", "big", "/big.bin");
    Sh("cp " + Quote(P("cur.img")) + " " + Quote(P("prev.img")));
    // The patch covers bytes 123457 to 126456, that is sectors 241 to 246, and starts and ends
    // inside a sector.
    Host("patch", Pattern(3000, 32));
    Sh(kVozdfs + " write " + Quote(P("cur.img")) + " /big.bin 123457 < " + Quote(P("patch")));
    ASSERT_EQ(Diff(Quote(P("cur.img")) + " " + Quote(P("prev.img")) + " " + Quote(P("out.img")) +
                   " --method 1"),
              0);
    Overlay("prev.img", "out.img", "result.img");
    EXPECT_EQ(Sha("ntfscat " + Quote(P("result.img")) + " /big.bin"),
              Sha("ntfscat " + Quote(P("cur.img")) + " /big.bin"));
    ExpectChangedUsedInExtents("prev.img", "cur.img", "out.img");
    // Only about the patch: a few pages, not the file.
    uint64_t bytes = 0;
    // Summing the extents checks the other direction: an output holding the whole 500000-byte file
    // would rebuild it correctly but fail this limit.
    for (const auto& [from, to] : DataExtents(P("out.img")))
        bytes += to - from;
    EXPECT_LT(bytes, 64u * 1024);
}

TEST_F(SectorDiffTool, Fat32RebuildsTheChangedVolume) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mtype", "blkls", "fsstat", "cmp");
    Sh("truncate -s 64M " + Quote(P("cur.img")) + " && mkfs.fat -F 32 " + Quote(P("cur.img")) +
       " >/dev/null");
    // F0 to F2 hold 90000, 130000 and 170000 bytes. Later F0 is deleted, F1 grows from the same
    // first 130000 bytes, and F2 stays as it is.
    for (int i = 0; i < 3; ++i) {
        Host("f" + std::to_string(i), Pattern(90000 + 40000 * i, 40 + i));
        Sh("mcopy -i " + Quote(P("cur.img")) + " " + Quote(P("f" + std::to_string(i))) + " ::/F" +
           std::to_string(i) + ".BIN");
    }
    Sh("cp " + Quote(P("cur.img")) + " " + Quote(P("prev.img")));
    NextTimes();
    Host("grown", Pattern(130000, 41) + Pattern(50000, 50));
    Host("new", Pattern(210000, 51));
    Rm("cur.img", "/F0.BIN");
    Rm("cur.img", "/F1.BIN");
    Put("cur.img", "grown", "/F1.BIN");
    Put("cur.img", "new", "/NEW.BIN");
    for (const char* method : {"0", "2"}) {
        SCOPED_TRACE(std::string("method ") + method);
        std::string out;
        ASSERT_EQ(Diff(Quote(P("cur.img")) + " " + Quote(P("prev.img")) + " " +
                           Quote(P("out.img")) + " --method " + method,
                       &out),
                  0)
            << out;
        Overlay("prev.img", "out.img", "result.img");
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(P("result.img")) + " 2>&1", &out), 0) << out;
        for (const char* f : {"::/F1.BIN", "::/F2.BIN", "::/NEW.BIN"})
            EXPECT_EQ(Sha("mtype -i " + Quote(P("result.img")) + " " + f),
                      Sha("mtype -i " + Quote(P("cur.img")) + " " + f))
                << f;
        // The deleted file must be gone from the rebuilt directory too, not just from the current
        // volume.
        EXPECT_NE(RunShell("mtype -i " + Quote(P("result.img")) + " ::/F0.BIN >/dev/null 2>&1"), 0);
        ExpectChangedUsedInExtents("prev.img", "cur.img", "out.img");
    }
}

// The previous state as a saved tree only, and the output's tree as the
// previous state of the next run.
TEST_F(SectorDiffTool, SavedTreesStandForThePreviousVolume) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscat", "ntfsfix", "ntfsresize", "blkls", "fsstat", "cmp");
    MakeNtfsPair();
    // Saved from the copy, so the tree describes the volume before the changes.
    Sh(kTool + " tree-save " + Quote(P("prev.img")) + " " + Quote(P("prev.idx")));
    std::string out;
    ASSERT_EQ(Diff(Quote(P("cur.img")) + " - " + Quote(P("out.img")) + " --prev-index " +
                       Quote(P("prev.idx")) + " --out-index " + Quote(P("cur.idx")),
                   &out),
              0)
        << out;
    // The tool was given "-" in place of prev.img; only the test reads the copy, as the base to
    // lay the extents on.
    Overlay("prev.img", "out.img", "result.img");
    ExpectNtfsLike("result.img", "cur.img");
    ExpectChangedUsedInExtents("prev.img", "cur.img", "out.img");
    // Next round: the tree the first run kept is the previous state.
    Sh("cp " + Quote(P("cur.img")) + " " + Quote(P("cur1.img")));
    // cur1.img, copied just above, is now the previous state and must match the tree in cur.idx,
    // so no change may come before that copy.
    NextTimes();
    Host("later", Pattern(120000, 60));
    // Replaces /keep.bin by writing a new file, deleting the old one and renaming, so the path
    // stays while the file behind it is another. The list in kNtfsFiles therefore still holds.
    Put("cur.img", "later", "/keep.bin.new");
    Rm("cur.img", "/keep.bin");
    Sh(kVozdfs + " mv " + Quote(P("cur.img")) + " /keep.bin.new /keep.bin");
    ASSERT_EQ(Diff(Quote(P("cur.img")) + " - " + Quote(P("out2.img")) + " --prev-index " +
                       Quote(P("cur.idx")),
                   &out),
              0)
        << out;
    Overlay("cur1.img", "out2.img", "result2.img");
    ExpectNtfsLike("result2.img", "cur.img");
    ExpectChangedUsedInExtents("cur1.img", "cur.img", "out2.img");
}

// Two volumes that differ in cluster size, then one volume given as both current and previous, so
// that only the method or the missing index can be the reason to refuse.
TEST_F(SectorDiffTool, RefusalsNameTheirCode) {
    ORV_REQUIRE_TOOL("mkntfs");
    Sh("truncate -s 32M " + Quote(P("a.img")) + " && mkntfs -q -F -Q -c 4096 " + Quote(P("a.img")) +
       " >/dev/null");
    Sh("truncate -s 32M " + Quote(P("b.img")) + " && mkntfs -q -F -Q -c 8192 " + Quote(P("b.img")) +
       " >/dev/null");
    const std::string a = Quote(P("a.img")), b = Quote(P("b.img")), o = Quote(P("out.img"));
    struct Case {
        std::string args;
        const char* code;
    } cases[] = {
        {a + " " + b + " " + o, "0xA0001031"},                  // other cluster size
        {a + " " + a + " " + o + " --method 3", "0xA0001024"},  // no dedup service here
        {a + " " + a + " " + o + " --method 5", "0xA0001001"},
        {a + " - " + o, "0xA0001001"},  // "-" wants an index
    };
    for (const Case& c : cases) {
        std::string out;
        // Status 1 is the tool's own refusal, and the code in the text shows which check refused.
        EXPECT_EQ(Diff(c.args, &out), 1) << c.args;
        EXPECT_NE(out.find(c.code), std::string::npos) << c.args << "\n" << out;
        // Nothing written into the output.
        EXPECT_TRUE(DataExtents(P("out.img")).empty()) << c.args;
    }
}

}  // namespace
