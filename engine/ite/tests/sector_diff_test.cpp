// The sector diff against real volumes made and checked by ntfs-3g,
// dosfstools and sleuthkit: what it writes, laid over the previous state,
// gives the current volume's files; every changed sector of a used cluster
// is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/thread.h"
#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/std_threads.h"
#include "fixture_tree.h"
#include "ite/sector_diff.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"
#include "vozd/api/dedup_server.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using testing_dev::FileDevice;
using testing_services::EngineServices;
using testing_threads::StdThreadFactory;

// Images, outputs and flags share this unit: sector s lies at byte s * 512 of an image file and of
// SectorOutput::bytes, and its flag is written[s]. The devices are opened with the same size.
constexpr uint32_t kSector = 512;

// --- Test services -----------------------------------------------------------

// Block ids from a test hash: three FNV-1a lanes over the block's bytes
// fill bytes 8 to 31, as the service's contract asks.
class TestDedup final : public api::IFileBlockDedupServer {
public:
    // CalcBlocks steps through its data by this size, so the value also fixes the layout expected
    // of the caller's buffer.
    uint32_t GetBlockSize() override { return 4096; }
    uint32_t GetMinDedupSize() override { return 4096; }
    api::Result PutBlocks(api::BlockID*, uint32_t, const void*) override {
        return api::kErrNotSupported;
    }
    // Each id says through Length512 how many 512-byte units of its block are to be hashed. The
    // hash covers just that length, so two blocks of different length can get different ids even
    // if their leading bytes agree.
    api::Result CalcBlocks(api::BlockID* ids, uint32_t n, const void* data) override {
        const auto* p = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t length = ids[i].Length512() * 512;
            // An id of length zero has no block in the buffer: it is skipped without moving p, so
            // the next id with a length reads from the same place.
            if (length == 0)
                continue;
            // Starting at 1 leaves words[0] as the caller set it; the hash fills words 1 to 3.
            for (int lane = 1; lane < 4; ++lane) {
                // The lane number is mixed into the start value. Without it the three words would
                // be equal and the id would carry no more than 64 bits of hash.
                uint64_t h = 1469598103934665603ull ^ (uint64_t(lane) * 0x9E3779B97F4A7C15ull);
                for (uint32_t b = 0; b < length; ++b)
                    h = (h ^ p[b]) * 1099511628211ull;
                ids[i].words[lane] = h;
            }
            // The step is the full block even when the hashed length is shorter: after a last
            // piece of 904 bytes rounded to 1024, p still moves by 4096.
            p += GetBlockSize();
            ++calls;
        }
        return api::kOk;
    }
    api::Result GetBlocks(const api::BlockID*, uint32_t, void*) override {
        return api::kErrNotSupported;
    }
    api::Result QueryBlocks(const api::BlockID*, uint32_t) override {
        return api::kErrNotSupported;
    }
    // Counts hashed blocks, not calls of CalcBlocks. The hash test uses it to see that the file's
    // blocks were really hashed.
    uint64_t calls = 0;
};

// An output of the volume's size that keeps which sectors were written.
class SectorOutput final : public api::IDeviceRWBlock {
public:
    // Both vectors start as zeros, so a sector never written reads as zeros and has flag 0. The
    // flags decide what counts as output, since a written sector may itself be all zeros.
    explicit SectorOutput(uint64_t size) : bytes(size), written(size / kSector) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return kSector; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    // Accepts the discard but changes neither bytes nor flags, so a discarded range does not show
    // up as written.
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // The offset is compared first, so the subtraction cannot wrap; adding offset and length
        // instead could overflow and pass the test.
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrRead;
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    // Writes that are not whole sectors are refused, so a flag in written stands for 512 stored
    // bytes and Overlay may copy the sector as a unit.
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        // Counted before the checks, so a refused write counts too. A test that expects writes to
        // be 0 thereby shows that no write was even tried.
        ++writes;
        if (buffer == nullptr || offset % kSector != 0 || length % kSector != 0 ||
            offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrWrite;
        std::memcpy(bytes.data() + offset, buffer, length);
        for (uint64_t s = offset / kSector; s < (offset + length) / kSector; ++s)
            written[s] = 1;
        // With failWrites set the data and flags are already stored when the error is returned.
        // Tests of a failing output therefore look at the return code and at writes, not at the
        // flags.
        return failWrites ? api::kErrWrite : api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    // The flags are 0 or 1, so their sum is the number of distinct sectors written; a sector
    // written twice counts once.
    uint64_t WrittenSectors() const {
        uint64_t n = 0;
        for (uint8_t w : written)
            n += w;
        return n;
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> written;
    int writes = 0;
    bool failWrites = false;
};

// --- Volumes -----------------------------------------------------------------

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The state is derived from the seed alone, so a call with the same seed gives the same bytes,
    // and a longer call starts with the bytes of a shorter one. The tests rely on this to rebuild
    // a file's old content.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // One xorshift step per byte. The shifts and their order belong together as a generator; a
        // state of zero would stay zero, which the + 1 above prevents for seed 0.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

// Base of the volume tests. A test makes images in the temporary directory with the shell helpers,
// runs Diff into a SectorOutput, lays that over the previous image with Overlay and then lets
// outside tools judge the result.
class SectorDiffTest : public ::testing::Test {
public:
    // The clock is created and registered before a test body runs, so the engine finds the time
    // service from the first call on.
    void SetUp() override {
        ASSERT_EQ(core::TimeManager::Create(&clock), 0);
        env.registry->SaveInterface(api::kSvcTime, clock);
    }
    // Services registered by a test are locals of its body, and an ASSERT that leaves early skips
    // the test's own unregistering, so their entries are cleared here. The clock's entry is
    // cleared before the clock is destroyed, so the registry never holds a dead pointer to it.
    void TearDown() override {
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        env.registry->SaveInterface(api::kSvcDedupServer, nullptr);
        env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
        clock->Destroy();
    }

    std::string P(const std::string& name) const { return dir / name; }
    // A failed ASSERT returns from this helper alone. The test is marked as failed, but its caller
    // runs on unless it asks HasFatalFailure.
    void Sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell(command + " 2>&1", &out), 0) << command << "\n" << out;
    }
    void Host(const std::string& name, const std::string& data) {
        ASSERT_TRUE(plat::testing::WriteFile(P(name), data));
    }
    // NTFS through ntfs-3g's own tools.
    void MakeNtfs(const std::string& image, uint32_t cluster = 4096) {
        // truncate makes a 32 MiB file that reads as zeros, so the quick format (-Q) loses nothing
        // by not clearing it. -F makes mkntfs accept a plain file in place of a block device.
        Sh("truncate -s 32M " + Quote(P(image)) + " && mkntfs -q -F -Q -c " +
           std::to_string(cluster) + " " + Quote(P(image)) + " >/dev/null");
    }
    void NtfsPut(const std::string& image, const std::string& host, const std::string& path) {
        Sh("ntfscp -f " + Quote(P(image)) + " " + Quote(P(host)) + " " + Quote(path) +
           " >/dev/null");
    }
    // Files that differ after a change of second: the trees compare times.
    static void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

    // The previous image with the output's written sectors laid over it.
    void Overlay(const std::string& previous, const SectorOutput& out, const std::string& result) {
        std::string data = plat::testing::ReadFile(P(previous));
        // Equal sizes keep the loop below inside both buffers, and a volume of another size could
        // not be rebuilt sector by sector anyway.
        ASSERT_EQ(data.size(), out.bytes.size());
        // Unwritten sectors keep the previous state's content. A sector the diff failed to write
        // thus stays old in the result and shows up in the later file comparison.
        for (size_t s = 0; s < out.written.size(); ++s) {
            if (out.written[s] != 0)
                std::memcpy(&data[s * kSector], &out.bytes[s * kSector], kSector);
        }
        ASSERT_TRUE(plat::testing::WriteFile(P(result), data));
    }
    // Returns the file's SHA-256 line rather than its content, so a mismatch prints two short
    // texts and not binary data.
    std::string NtfsCat(const std::string& image, const std::string& path) {
        std::string out;
        EXPECT_EQ(plat::testing::RunShellStdout(
                      "ntfscat " + Quote(P(image)) + " " + Quote(path) + " | sha256sum", &out),
                  0);
        return out;
    }
    // Checks the rebuilt volume twice: ntfsfix with -n looks at its structures without changing
    // it, then each file must have the same digest as in the current image.
    void ExpectNtfsFiles(const std::string& image, const std::string& current,
                         const std::vector<std::string>& paths) {
        std::string out;
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P(image)) + " 2>&1", &out), 0) << out;
        for (const std::string& p : paths)
            EXPECT_EQ(NtfsCat(image, p), NtfsCat(current, p)) << p;
    }
    // Sectors of the clusters sleuthkit finds allocated in `image`.
    std::set<uint64_t> AllocatedSectors(const std::string& image) {
        std::string list, stat;
        EXPECT_EQ(plat::testing::RunShellStdout("blkls -l -a " + Quote(P(image)), &list), 0);
        EXPECT_EQ(plat::testing::RunShellStdout("fsstat " + Quote(P(image)), &stat), 0);
        // blkls numbers its rows in the file system's own units. Sectors are assumed unless the
        // listing names clusters, and then fsstat gives the cluster size.
        uint64_t unit = kSector;
        if (list.find("|Cluster") != std::string::npos) {
            const size_t at = stat.find("Cluster Size: ");
            EXPECT_NE(at, std::string::npos);
            // 14 is the length of the text "Cluster Size: ", so the number starts right after it;
            // stoull stops at the end of the line.
            unit = std::stoull(stat.substr(at + 14));
        }
        std::set<uint64_t> sectors;
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            // Data rows start with a digit and mark allocation after a bar. Header rows fail the
            // digit test, which also keeps stoull below from throwing on them.
            if (line.empty() || line[0] < '0' || line[0] > '9' ||
                line.find("|a") == std::string::npos)
                continue;
            const uint64_t u = std::stoull(line);
            // Turns a unit into its sectors. Cluster 5 of 4096 bytes gives 5 * 4096 / 512 = 40, so
            // sectors 40 to 47 are added.
            for (uint64_t s = 0; s < unit / kSector; ++s)
                sectors.insert(u * unit / kSector + s);
        }
        return sectors;
    }
    // Every sector that differs between the two states and lies in an
    // allocated cluster of the current one is written.
    void ExpectChangedUsedWritten(const std::string& previous, const std::string& current,
                                  const SectorOutput& out) {
        const std::string a = plat::testing::ReadFile(P(previous));
        const std::string b = plat::testing::ReadFile(P(current));
        ASSERT_EQ(a.size(), b.size());
        // Allocation is taken from the current image: a changed sector in space that is now free
        // need not be written.
        const std::set<uint64_t> used = AllocatedSectors(current);
        uint64_t changedUsed = 0, missed = 0;
        for (uint64_t s = 0; s < a.size() / kSector; ++s) {
            if (std::memcmp(&a[s * kSector], &b[s * kSector], kSector) == 0 || used.count(s) == 0)
                continue;
            ++changedUsed;
            // The increment stands behind the test of the flag, so missed counts all unwritten
            // sectors, while only the first five are printed.
            if (out.written[s] == 0 && ++missed <= 5)
                ADD_FAILURE() << "changed sector 0x" << std::hex << s << " not written";
        }
        // Guards against a check that passes for want of work: with no changed sector in use,
        // missed would be 0 whatever the diff did.
        EXPECT_GT(changedUsed, 0u);
        EXPECT_EQ(missed, 0u);
    }

    // A volume with a few files, its copy, then new, grown and rewritten
    // files (ntfscp rewrites in place and keeps the clusters).
    void MakeChangedNtfs() {
        MakeNtfs("cur.img");
        Host("keep", Pattern(300000, 1));
        Host("grow", Pattern(200000, 2));
        Host("rewrite", Pattern(150000, 3));
        Host("small", Pattern(700, 4));
        NtfsPut("cur.img", "keep", "/keep.bin");
        NtfsPut("cur.img", "grow", "/grow.bin");
        NtfsPut("cur.img", "rewrite", "/rewrite.bin");
        NtfsPut("cur.img", "small", "/small.txt");
        // The copy is taken between the two rounds of writes, which makes prev.img the earlier
        // state of the very same volume, with the same cluster numbers.
        Sh("cp " + Quote(P("cur.img")) + " " + Quote(P("prev.img")));
        NextSecond();
        // The first 200000 bytes repeat the old content and 90000 follow. The tree sees a changed
        // file of 290000 bytes, while a sector comparison can drop the unchanged front.
        Host("grow", Pattern(200000, 2) + Pattern(90000, 5));
        // ntfscp keeps a file's times: the trees see a rewrite by its size.
        Host("rewrite", Pattern(120000, 6));
        Host("new", Pattern(400000, 7));
        NtfsPut("cur.img", "grow", "/grow.bin");
        NtfsPut("cur.img", "rewrite", "/rewrite.bin");
        NtfsPut("cur.img", "new", "/new.bin");
    }
    // The files of the current state. /new.bin is missing from prev.img, so it can be read from a
    // result only if the diff wrote its data and its metadata.
    const std::vector<std::string> kFiles = {"/keep.bin", "/grow.bin", "/rewrite.bin", "/small.txt",
                                             "/new.bin"};

    // Runs the diff on freshly opened devices that are closed again on return. An empty previous
    // name passes a null device, and the previous state must then come from prevIndex; with
    // neither, the call gives kErrInvalid.
    api::Result Diff(const std::string& current, const std::string& previous, SectorOutput* out,
                     uint32_t method, api::IIndexFile* prevIndex = nullptr,
                     api::IIndexFile* outIndex = nullptr) {
        FileDevice cur(P(current), FileDevice::Options{kSector, true, false, false, 0});
        std::unique_ptr<FileDevice> prev;
        if (!previous.empty())
            prev = std::make_unique<FileDevice>(
                P(previous), FileDevice::Options{kSector, true, false, false, 0});
        return ite::ITE_SectorDiffFs(env.registry, &cur, prev.get(), prevIndex, out, outIndex, 1,
                                     nullptr, nullptr, method, 0);
    }
    uint64_t Size(const std::string& image) { return plat::testing::ReadFile(P(image)).size(); }

    plat::testing::TempDir dir;
    EngineServices env{false};
    api::ITime* clock = nullptr;
};

// --- The bitmap --------------------------------------------------------------

TEST(SectorDiffBitmap, ExcludeRangeReportsUsedRunsBeforeFreeingThem) {
    EngineServices env{false};
    ite::CIteBitmap bitmap;
    bitmap.Attach(env.mm, nullptr);
    ASSERT_EQ(bitmap.Init(100, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(bitmap.IncludeRange(10, 10), api::kOk);
    ASSERT_EQ(bitmap.IncludeRange(30, 5), api::kOk);
    struct Seen {
        uint64_t first, count;
        int32_t used;
        bool stillSet;
    };
    struct Ctx {
        ite::CIteBitmap* bitmap;
        std::vector<Seen> seen;
    } ctx{&bitmap, {}};
    // The callback has no captures, so it reaches its record through the context pointer.
    bitmap.SetChangeCallback(
        [](uint64_t first, uint64_t count, int32_t used, void* c) {
            auto* x = static_cast<Ctx*>(c);
            // IsUsed is asked inside the callback. A set bit at that moment shows that the report
            // comes before the range is cleared.
            x->seen.push_back({first, count, used, x->bitmap->IsUsed(first)});
        },
        &ctx);
    // Covers 5 to 44. In it lie the used runs 10 to 19 and 30 to 34; the free gaps around them
    // must not be reported, which leaves two calls.
    ASSERT_EQ(bitmap.ExcludeRange(5, 40), api::kOk);
    ASSERT_EQ(ctx.seen.size(), 2u);
    EXPECT_EQ(ctx.seen[0].first, 10u);
    EXPECT_EQ(ctx.seen[0].count, 10u);
    EXPECT_EQ(ctx.seen[1].first, 30u);
    EXPECT_EQ(ctx.seen[1].count, 5u);
    for (const Seen& s : ctx.seen) {
        // The flag gives the state the run is going to, not the one it still has.
        EXPECT_EQ(s.used, 0);
        EXPECT_TRUE(s.stillSet);
    }
    EXPECT_EQ(bitmap.Used(), 0u);
    // Free runs alone: nothing to report.
    ctx.seen.clear();
    ASSERT_EQ(bitmap.ExcludeRange(0, 100), api::kOk);
    EXPECT_TRUE(ctx.seen.empty());
}

// --- Arguments and geometry -------------------------------------------------

TEST_F(SectorDiffTest, RefusesBadArgumentsAndOtherClusterSizes) {
    ORV_REQUIRE_TOOL("mkntfs");
    MakeNtfs("a.img", 4096);
    MakeNtfs("b.img", 8192);
    SectorOutput out(Size("a.img"));
    FileDevice a(P("a.img"), FileDevice::Options{kSector, true, false, false, 0});
    struct Case {
        bool previous;
        uint32_t method;
        api::Result expect;
    } cases[] = {
        {false, 0, api::kErrInvalid},  // neither a previous volume nor an index
        {true, 5, api::kErrInvalid},   // no such method
        {true, 0, api::kErrIncompatible},
        {true, 2, api::kErrIncompatible},
    };
    for (const Case& c : cases) {
        // The second volume is opened anew for each case, so no case depends on what an earlier
        // one did with the device.
        FileDevice b(P("b.img"), FileDevice::Options{kSector, true, false, false, 0});
        EXPECT_EQ(ite::ITE_SectorDiffFs(env.registry, &a, c.previous ? &b : nullptr, nullptr, &out,
                                        nullptr, 1, nullptr, nullptr, c.method, 0),
                  c.expect)
            << "method " << c.method;
    }
    // The refusals must come before any output: even an attempted write would have raised the
    // counter.
    EXPECT_EQ(out.writes, 0);
    EXPECT_TRUE(env.Logged("Incompatible volumes"));
    EXPECT_EQ(
        ite::ITE_SectorDiffFs(nullptr, &a, &a, nullptr, &out, nullptr, 1, nullptr, nullptr, 0, 0),
        api::kErrInvalid);
}

// --- The methods -------------------------------------------------------------

TEST_F(SectorDiffTest, EveryMethodRebuildsTheCurrentFiles) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "blkls", "fsstat");
    MakeChangedNtfs();
    // The previous state as a saved tree only, as a later run has it.
    fixture::MemIndexFile index;
    {
        // The inner block closes the previous device once its tree is saved, so the index-only
        // cases really work from the index.
        FileDevice prev(P("prev.img"), FileDevice::Options{kSector, true, false, false, 0});
        ASSERT_EQ(ite::ITE_SaveIndexFile(env.registry, &prev, &index, 0, 1, nullptr, nullptr),
                  api::kOk);
    }
    // The order matters: the comparisons at the end of the test address the counts in written by
    // position.
    struct Case {
        const char* name;
        uint32_t method;
        bool indexOnly;
    } cases[] = {
        {"tree", ite::DiffByTree, false},
        {"sectors", ite::DiffBySectors, false},
        {"tree and sectors", ite::DiffByTreeAndSectors, false},
        {"tree, index only", ite::DiffByTree, true},
        {"sectors, index only", ite::DiffBySectors, true},
    };
    uint64_t written[5] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        SectorOutput out(Size("cur.img"));
        // The index-only cases give no previous device. The old sectors cannot be read there, so
        // the sector method has nothing to compare and writes more.
        ASSERT_EQ(Diff("cur.img", c.indexOnly ? "" : "prev.img", &out, c.method,
                       c.indexOnly ? &index : nullptr),
                  api::kOk)
            << env.Lines();
        written[i] = out.WrittenSectors();
        // The overlay uses prev.img in the index-only cases too: the diff did not see that image,
        // but its output must still fit on it.
        Overlay("prev.img", out, "result.img");
        ExpectNtfsFiles("result.img", "cur.img", kFiles);
        ExpectChangedUsedWritten("prev.img", "cur.img", out);
        // HasFailure covers the whole test so far, so after a first failing case the later cases
        // print their log lines as well.
        if (HasFailure()) {
            std::istringstream in(env.Lines());
            for (std::string line; std::getline(in, line);)
                if (line.find("Marked") != std::string::npos ||
                    line.find("Total") != std::string::npos)
                    std::printf("%s\n", line.c_str());
        }
    }
    // The kept file leaves the tree's output; sector comparison writes
    // only what differs; without a previous device it writes every used
    // sector.
    EXPECT_LT(written[0], written[4]);
    // The tree method writes a changed file as a whole, such as the 200000 unchanged bytes at the
    // front of /grow.bin; the sector method leaves out those that are equal.
    EXPECT_LT(written[1], written[0]);
    EXPECT_LE(written[2], written[1]);
    // The tree method compares trees and not sectors, so a saved tree must serve exactly as well
    // as the previous device.
    EXPECT_EQ(written[3], written[0]);
}

// The first run saves a tree with block ids. The file is then changed, and the diff by hash must
// find the unchanged blocks from those ids alone, since no previous device is given.
TEST_F(SectorDiffTest, HashMethodDropsUnchangedBlocksOfAChangedFile) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "blkls", "fsstat", "istat", "ifind");
    MakeNtfs("cur.img");
    const std::string big = Pattern(1 << 20, 11);
    Host("big", big);
    Host("other", Pattern(50000, 12));
    NtfsPut("cur.img", "big", "/big.bin");
    NtfsPut("cur.img", "other", "/other.bin");
    // Takes the output of runs whose sectors are of no interest: comparing the volume with itself
    // serves to test the missing service and to fill the index.
    SectorOutput scratch(Size("cur.img"));
    // Without a dedup service the hashes cannot be had.
    EXPECT_EQ(Diff("cur.img", "cur.img", &scratch, ite::DiffByHash), api::kErrNotSupported);
    TestDedup dedup;
    env.registry->SaveInterface(api::kSvcDedupServer,
                                static_cast<api::IFileBlockDedupServer*>(&dedup));
    // A first run keeps the current tree with every file's block ids.
    fixture::MemIndexFile first;
    ASSERT_EQ(Diff("cur.img", "cur.img", &scratch, ite::DiffByHash, nullptr, &first), api::kOk)
        << env.Lines();
    // The 1 MiB file alone has 1048576 / 4096 = 256 blocks. The second file adds more, so the
    // check is a lower bound.
    EXPECT_GE(dedup.calls, (1u << 20) / 4096);
    Sh("cp " + Quote(P("cur.img")) + " " + Quote(P("prev.img")));
    NextSecond();
    // One block rewritten, the file grown: the rest stays where it was.
    std::string changed = big;
    // Bytes 300000 to 301999 lie inside block 73, which spans 299008 to 303103, so exactly one old
    // block changes.
    std::memset(&changed[300000], 'x', 2000);
    // The old length is a whole number of blocks, so growth leaves the last old block alone and
    // adds two: one full and one with the other 904 bytes.
    changed += Pattern(5000, 13);
    Host("big", changed);
    NtfsPut("cur.img", "big", "/big.bin");
    SectorOutput byTree(Size("cur.img")), byHash(Size("cur.img"));
    ASSERT_EQ(Diff("cur.img", "", &byTree, ite::DiffByTree, &first), api::kOk);
    ASSERT_EQ(Diff("cur.img", "", &byHash, ite::DiffByHash, &first), api::kOk) << env.Lines();
    Overlay("prev.img", byHash, "result.img");
    ExpectNtfsFiles("result.img", "cur.img", {"/big.bin", "/other.bin"});
    ExpectChangedUsedWritten("prev.img", "cur.img", byHash);
    // Only a few blocks of the 1 MiB file are written again.
    EXPECT_GT(byTree.WrittenSectors(), byHash.WrittenSectors() + (900u << 10) / kSector);

    // Two cold volumes: both hashed now, the same blocks drop out.
    SectorOutput cold(Size("cur.img"));
    {
        FileDevice cur(P("cur.img"), FileDevice::Options{kSector, true, false, false, 0});
        FileDevice prev(P("prev.img"), FileDevice::Options{kSector, true, false, false, 0});
        // Neither side gets an index here, so the ids of both volumes have to be computed in this
        // call, through the dedup service still registered above.
        ASSERT_EQ(ite::ITE_SectorDiffCold(env.registry, &cur, nullptr, &prev, nullptr, &cold,
                                          nullptr, 1, nullptr, nullptr, 0),
                  api::kOk)
            << env.Lines();
    }
    Overlay("prev.img", cold, "cold.img");
    ExpectNtfsFiles("cold.img", "cur.img", {"/big.bin", "/other.bin"});
    ExpectChangedUsedWritten("prev.img", "cur.img", cold);
    EXPECT_GT(byTree.WrittenSectors(), cold.WrittenSectors() + (900u << 10) / kSector);
}

// The writer thread: the same sectors as on the caller's thread alone.
TEST_F(SectorDiffTest, WriterThreadsGiveTheSameOutput) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeChangedNtfs();
    for (uint32_t method : {ite::DiffByTree, ite::DiffByTreeAndSectors}) {
        SectorOutput alone(Size("cur.img")), threaded(Size("cur.img"));
        ASSERT_EQ(Diff("cur.img", "prev.img", &alone, method), api::kOk);
        // Registered just for the threaded run; the run before it had no factory and gives the
        // reference output.
        StdThreadFactory factory;
        env.registry->SaveInterface(api::kSvcThreadFactory,
                                    static_cast<api::IThreadFactory*>(&factory));
        ASSERT_EQ(Diff("cur.img", "prev.img", &threaded, method), api::kOk) << env.Lines();
        env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
        // One thread for the run shows that the factory was used. Without this check, a diff that
        // stayed on the caller's thread would pass the comparisons below.
        EXPECT_EQ(factory.threadsMade, 1);
        // Flags and bytes are both compared: the same sectors with other content, or the same
        // content in fewer sectors, would be a difference.
        EXPECT_EQ(threaded.written, alone.written);
        EXPECT_EQ(threaded.bytes, alone.bytes);
        // A failing output stops the writer and the step with its code.
        SectorOutput failing(Size("cur.img"));
        failing.failWrites = true;
        env.registry->SaveInterface(api::kSvcThreadFactory,
                                    static_cast<api::IThreadFactory*>(&factory));
        EXPECT_EQ(Diff("cur.img", "prev.img", &failing, method), api::kErrWrite);
        env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
        // The first failed write must be the last. Writes already queued behind it may not reach
        // the output.
        EXPECT_EQ(failing.writes, 1);
    }
    // A saved previous tree is read on the worker while the current volume
    // is scanned: the same output, and the worker then writes.
    fixture::MemIndexFile index;
    {
        FileDevice prev(P("prev.img"), FileDevice::Options{kSector, true, false, false, 0});
        ASSERT_EQ(ite::ITE_SaveIndexFile(env.registry, &prev, &index, 0, 1, nullptr, nullptr),
                  api::kOk);
    }
    SectorOutput alone(Size("cur.img")), threaded(Size("cur.img"));
    ASSERT_EQ(Diff("cur.img", "", &alone, ite::DiffByTree, &index), api::kOk);
    StdThreadFactory factory;
    env.registry->SaveInterface(api::kSvcThreadFactory,
                                static_cast<api::IThreadFactory*>(&factory));
    ASSERT_EQ(Diff("cur.img", "", &threaded, ite::DiffByTree, &index), api::kOk) << env.Lines();
    // A saved tree that cannot be read fails the scan on the worker.
    fixture::MemIndexFile empty;
    // The index was never filled, so reading the previous tree fails; the output must stay
    // untouched.
    SectorOutput none(Size("cur.img"));
    EXPECT_NE(Diff("cur.img", "", &none, ite::DiffByTree, &empty), api::kOk);
    env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
    // The count takes in both runs with this factory, the good one and the one that failed on the
    // empty index.
    EXPECT_EQ(factory.threadsMade, 3);
    EXPECT_EQ(threaded.written, alone.written);
    EXPECT_EQ(threaded.bytes, alone.bytes);
    EXPECT_EQ(none.writes, 0);
    EXPECT_TRUE(env.Logged("ScanPrevVolProc failed"));
}

// --- Changed-block trackers --------------------------------------------------

struct Tracker {
    // Start and length of each reported range. They need not lie on sector borders.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // bytes
    // Position of the next range to hand out. It is never reset, so a Tracker serves one run.
    size_t next = 0;
    // The context is the Tracker's address carried as an integer. Each call gives one range; a
    // length of 0 ends the list, so an empty range in the middle would cut it short.
    static api::Result Next(uint64_t context, uint64_t, uint64_t* start, uint64_t* length) {
        auto* t = reinterpret_cast<Tracker*>(context);
        if (t->next >= t->ranges.size()) {
            *length = 0;
            return api::kOk;
        }
        *start = t->ranges[t->next].first;
        *length = t->ranges[t->next].second;
        ++t->next;
        return api::kOk;
    }
};

// Adds a FAT32 image with one file whose sector numbers are known, so a test can aim tracked
// ranges at the boot area, at the file or at free space.
class SectorDiffFatTest : public SectorDiffTest {
public:
    // FAT32: sectors before cluster 0 hold the boot area and the FATs.
    void MakeFat() {
        // One sector per cluster lets single sectors be used or free. It also gives 64 MiB nearly
        // 131072 clusters, above the 65525 that FAT32 needs at the least.
        Sh("truncate -s 64M " + Quote(P("fat.img")) + " && mkfs.fat -F 32 -s 1 " +
           Quote(P("fat.img")) + " >/dev/null");
        Host("file", Pattern(64 * 1024, 21));
        Sh("mcopy -i " + Quote(P("fat.img")) + " " + Quote(P("file")) + " ::/file.bin");
        std::string inode, sectors;
        ASSERT_EQ(
            plat::testing::RunShellStdout("ifind -n /file.bin " + Quote(P("fat.img")), &inode), 0);
        // The tool ends its answer with a newline, which would break the istat command that the
        // number goes into.
        while (!inode.empty() && (inode.back() == '\n' || inode.back() == ' '))
            inode.pop_back();
        ASSERT_EQ(plat::testing::RunShellStdout(
                      "istat " + Quote(P("fat.img")) + " " + inode + " | sed -n '/^Sectors:/,$p'",
                      &sectors),
                  0);
        // Drops the "Sectors:" heading line; the numbers after it are read until the text ends or
        // something else than a number comes.
        std::istringstream in(sectors.substr(sectors.find('\n') + 1));
        uint64_t s = 0;
        while (in >> s)
            fileSectors.push_back(s);
        // 64 KiB in sectors of 512 bytes are 128. A change in the tools' output format would show
        // here and not as a puzzling failure later.
        ASSERT_EQ(fileSectors.size(), 128u);
        used = AllocatedSectors("fat.img");
    }
    std::vector<uint64_t> fileSectors;
    std::set<uint64_t> used;
};

TEST_F(SectorDiffFatTest, TrackedRangesWriteOnlyUsedAndLeadingSectors) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "ifind", "istat", "blkls", "fsstat");
    MakeFat();
    // An ASSERT in MakeFat returns from MakeFat only. Without this test the code below would index
    // an empty fileSectors.
    if (HasFatalFailure())
        return;
    const uint64_t size = Size("fat.img");
    // Begins 8 sectors before the end and walks down to a sector that sleuthkit does not list as
    // allocated.
    uint64_t freeSector = size / kSector - 8;
    while (used.count(freeSector) != 0)
        --freeSector;
    Tracker t;
    // One range for each treatment: before the clusters, in a used cluster, and in free space. The
    // first two are unaligned, so the rounding to whole sectors is tested as well.
    t.ranges = {
        {100, 600},                                    // inside the boot area, unaligned
        {fileSectors[10] * kSector + 7, 3 * kSector},  // a used cluster, unaligned
        {freeSector * kSector, kSector},               // free space
    };
    SectorOutput out(size);
    FileDevice cur(P("fat.img"), FileDevice::Options{kSector, true, false, false, 0});
    ASSERT_EQ(ite::ITE_WriteChangedBlocks(env.registry, reinterpret_cast<uint64_t>(&t), &cur, &out,
                                          nullptr, &Tracker::Next, nullptr, 1, nullptr),
              api::kOk)
        << env.Lines();
    std::set<uint64_t> expect = {0, 1};  // bytes 100..700 rounded to sectors
    // Three sectors' length shifted by 7 bytes touches four: it ends 1543 bytes after the start of
    // the first, in the fourth. The loop counts on the file lying in consecutive sectors.
    for (uint64_t s = fileSectors[10]; s <= fileSectors[10] + 3; ++s)
        expect.insert(s);
    std::set<uint64_t> got;
    for (uint64_t s = 0; s < out.written.size(); ++s)
        if (out.written[s] != 0)
            got.insert(s);
    // Comparing whole sets catches both a missing sector and one too many, such as the free sector
    // of the third range.
    EXPECT_EQ(got, expect);
    const std::string image = plat::testing::ReadFile(P("fat.img"));
    // The flags say where was written; this shows that the data came from the same place in the
    // image.
    for (uint64_t s : got)
        EXPECT_EQ(std::memcmp(&out.bytes[s * kSector], &image[s * kSector], kSector), 0) << s;
}

TEST_F(SectorDiffFatTest, TrackedRangesAgainstASavedTreeKeepOnlyReportedFileClusters) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "ifind", "istat", "blkls", "fsstat", "fsck.fat");
    MakeFat();
    if (HasFatalFailure())
        return;
    fixture::MemIndexFile index;
    {
        // The tree is saved from the very image that is compared later, so the trees do not differ
        // and the tracker's report alone speaks for the file's data.
        FileDevice prev(P("fat.img"), FileDevice::Options{kSector, true, false, false, 0});
        ASSERT_EQ(ite::ITE_SaveIndexFile(env.registry, &prev, &index, 0, 1, nullptr, nullptr),
                  api::kOk);
    }
    const uint64_t size = Size("fat.img");
    Tracker t;
    // The second range is entries 16 to 23 of fileSectors, which are the ones the loops below
    // expect to be written. This too needs the file in consecutive sectors.
    t.ranges = {
        {0, 4 * kSector},                          // before cluster 0: not the tracker's business
        {fileSectors[16] * kSector, 8 * kSector},  // one cluster of the file
    };
    SectorOutput out(size);
    FileDevice cur(P("fat.img"), FileDevice::Options{kSector, true, false, false, 0});
    ASSERT_EQ(ite::ITE_WriteChangedBlocksEx(env.registry, &cur, &index, &out, nullptr,
                                            reinterpret_cast<uint64_t>(&t), &Tracker::Next, nullptr,
                                            1, nullptr, 0),
              api::kOk)
        << env.Lines();
    // The leading sectors go as every sector before cluster 0 does, the
    // reported cluster goes, the file's other clusters do not.
    for (size_t i = 16; i < 24; ++i)
        EXPECT_EQ(out.written[fileSectors[i]], 1) << i;
    // Shows that the report narrows the output: the file's other 120 sectors must stay out of it.
    for (size_t i = 0; i < fileSectors.size(); ++i) {
        if (i < 16 || i >= 24) {
            EXPECT_EQ(out.written[fileSectors[i]], 0) << i;
        }
    }
    // Laid over the image itself, nothing changes: a clean volume.
    Overlay("fat.img", out, "result.img");
    std::string check;
    // -n makes fsck.fat check without repairing, so a damaged result cannot be mended and then
    // pass.
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(P("result.img")) + " 2>&1", &check), 0) << check;
}

}  // namespace

namespace {

// A file rewritten with its old modification time and size: its change
// time tells the trees apart, where both volumes keep one.
TEST(SectorDiffTrees, ChangeTimeMarksARewriteThatKeptTheOtherTimes) {
    // ownChange goes to tree a and theirChange to tree b. A file is marked when the types match,
    // both times are set and they differ; the value 0 stands for a time that is not kept.
    struct Case {
        const char* what;
        uint64_t ownChange, theirChange;
        uint64_t theirType;
        bool marked;
    } cases[] = {
        {"same change time", 3030, 3030, ite::kFsNtfs, false},
        {"change time moved", 3031, 3030, ite::kFsNtfs, true},
        {"no change time kept", 0, 3030, ite::kFsNtfs, false},
        {"other type", 3031, 3030, ite::kFsFat32, false},
    };
    for (const Case& c : cases) {
        EngineServices env{false};
        ite::UFileTree* a = ite::ITE_GetFileTree(env.mm, env.registry);
        ite::UFileTree* b = ite::ITE_GetFileTree(env.mm, env.registry);
        // Tree a takes the default type of Build, so theirType alone decides whether the two
        // volumes are of one kind.
        fixture::Build(a, {{"f", 30, 5, false, 10, 0}});
        fixture::Build(b, {{"f", 30, 5, false, 10, 0}}, c.theirType);
        // Both files get the same run, so that no difference in the clusters can mark the file in
        // place of the change time.
        fixture::AddRuns(a, 30, {{7, 1}});
        fixture::AddRuns(b, 30, {{7, 1}});
        a->GetFInfo(30)->chgTime = c.ownChange;
        b->GetFInfo(30)->chgTime = c.theirChange;
        ASSERT_EQ(a->CmpFileTree(b), api::kOk) << c.what;
        // The comparison leaves its result in the tree it is called on: selectedCount is the
        // number of files marked there, and there is just one file.
        EXPECT_EQ(a->selectedCount, c.marked ? 1u : 0u) << c.what;
        a->Destroy();
        b->Destroy();
    }
}

}  // namespace

namespace {

// Asks to break once the clusters are being written; answers the
// question with `answer`.
class BreakingSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    // Watches the progress messages for the start of the write step. The flag stays set once it
    // was seen, whatever messages follow.
    int32_t PutMessage(uint32_t, const char* format, ...) override {
        char text[256];
        va_list args;
        va_start(args, format);
        // Formats the message first, since the text to look for is the finished one; a longer
        // message is cut to fit and still ends in a zero.
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // The whole text must match. If the engine words this message differently, no break is
        // asked for and the check on questions fails.
        writing = writing || std::strcmp(text, "Write clusters...") == 0;
        return 0;
    }
    // Counts the questions, so the test can tell a diff that asked and went on from one that never
    // asked.
    int32_t MessageBox(uint32_t, const char*, ...) override {
        ++questions;
        return answer;
    }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    // False during the scan, then true on every call. After an answer to go on, the engine keeps
    // seeing the request and must still finish.
    bool IsBreak(bool) override { return writing; }
    void Destroy() override {}

    // Given back by MessageBox: in the test below 6 cancels the diff and 7 lets it go on.
    int32_t answer = 6;
    int questions = 0;
    bool writing = false;  // the write step has started
};

TEST_F(SectorDiffTest, BreakQuestionStopsOnlyOnYes) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeChangedNtfs();
    SectorOutput plain(Size("cur.img"));
    ASSERT_EQ(Diff("cur.img", "", &plain, ite::DiffBySectors, nullptr), api::kErrInvalid);
    // The run without a message service gives the full output that both answers are measured
    // against.
    ASSERT_EQ(Diff("cur.img", "prev.img", &plain, ite::DiffByTree), api::kOk);
    for (int32_t answer : {6, 7}) {
        BreakingSink sink;
        sink.answer = answer;
        // The sink lives for one turn of the loop, so it is taken out of the registry right after
        // the diff and before the checks.
        env.registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(&sink));
        SectorOutput out(Size("cur.img"));
        const api::Result r = Diff("cur.img", "prev.img", &out, ite::DiffByTree);
        env.registry->SaveInterface(api::kSvcMessage, nullptr);
        EXPECT_GT(sink.questions, 0) << answer;
        if (answer == 6) {
            EXPECT_EQ(r, api::kErrCancelled);
            // Sectors written before the break may remain; the output only has to be smaller than
            // the full one.
            EXPECT_LT(out.WrittenSectors(), plain.WrittenSectors());
        } else {
            EXPECT_EQ(r, api::kOk);
            // After the answer to go on, the same sectors must be written as without any break, so
            // asking may not skip or drop a cluster.
            EXPECT_EQ(out.written, plain.written);
        }
    }
}

}  // namespace
