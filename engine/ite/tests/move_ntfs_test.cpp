// Moves of an NTFS volume by its used clusters: a half-full volume with
// fragmented files, a named stream and a resident file, shifted left and
// right inside a larger image and judged at its new place by ntfs-3g's and
// sleuthkit's tools; and one move cut after sampled writes, finished from
// its restart record.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "file_device.h"
#include "ite/ite_rwblock.h"
#include "move_devices.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"

namespace {

using move_test::AreaSaver;
using move_test::DiskImage;
using move_test::FixedTime;
using move_test::Window;
using plat::testing::Quote;
using plat::testing::RunShell;
using testing_services::EngineServices;

constexpr uint64_t kSector = 512;
constexpr uint64_t kMiB = 2048;  // sectors
// The restart record's area is the first 256 KiB of the disk image, 512 sectors of 512 bytes. The
// moves below keep the volume clear of it: the lowest place used is sector 4088, in the cut test.
constexpr uint64_t kSaverSectors = 512;

// A command that fails adds a test failure with its output but does not stop the test, so callers
// that cannot go on ask HasFailure() afterwards. `out` is filled even when the command failed.
int Sh(const std::string& command, std::string* out = nullptr) {
    std::string text;
    const int rc = RunShell(command, &text);
    if (out != nullptr)
        *out = text;
    if (rc != 0)
        ADD_FAILURE() << command << "\n" << text;
    return rc;
}

// Builds the command without running it. skip, seek and count are in sectors; the *_bytes flags
// let dd take the products as bytes while it copies in 1 MiB blocks, so a place like 40 MiB + 8
// sectors needs no rounding. notrunc keeps the rest of the target. sparse skips blocks of zeros
// instead of writing them, so the target must already read as zeros there; both callers hand it a
// new file.
std::string Dd(const std::string& from, const std::string& to, uint64_t skip, uint64_t seek,
               uint64_t count) {
    return "dd if=" + Quote(from) + " of=" + Quote(to) + " bs=1M iflag=skip_bytes,count_bytes" +
           " oflag=seek_bytes skip=" + std::to_string(skip * kSector) +
           " seek=" + std::to_string(seek * kSector) + " count=" + std::to_string(count * kSector) +
           " conv=notrunc,sparse status=none";
}

// Counts the bytes written through it.
class CountingDevice final : public api::IDeviceRWBlock {
public:
    explicit CountingDevice(api::IDeviceRWBlock* device) : inner(device) {}
    bool IsReadOnly() const override { return inner->IsReadOnly(); }
    uint32_t GetSectorSize() const override { return inner->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return inner->GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t& o, const uint64_t& l) override {
        return inner->DiscardRange(o, l);
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return inner->ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        // Counted before the write is tried, so a failed write counts with its full length.
        // Discards are not counted.
        written += length;
        return inner->WriteBytes(offset, buffer, length, flags);
    }
    api::Result Flush(uint32_t flags) override { return inner->Flush(flags); }
    // Controls are refused here, so nothing can reach the inner device this way without being
    // counted.
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    // Neither call reaches the inner device, which is borrowed from the test.
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    api::IDeviceRWBlock* inner;
    uint64_t written = 0;
};

// A volume's files as the independent tools see them: every path with
// its data stream's and named streams' SHA-256, and the checkers' verdicts.
struct Seen {
    std::string listing;  // fls -r -p
    std::string sums;     // path, stream, sha per line
    // Taken only to bound how much a move may write; it is not compared after the move.
    uint64_t usedBytes = 0;
};

// The names of the volume's files and streams, made by the builder.
struct Content {
    std::vector<std::string> files;                            // paths
    std::vector<std::pair<std::string, std::string>> streams;  // path, stream
};

// Expects a bare volume image, with the volume's first sector at offset 0; a volume inside a disk
// image has to be extracted first. ntfsfix runs with -n and changes nothing, so the image can
// still be moved afterwards. Trouble in any of the tools shows only as a failure added by Sh.
Seen Look(const std::string& image, const Content& content) {
    Seen s;
    Sh("ntfsfix -n " + Quote(image) + " 2>&1");
    Sh("ntfsresize -f --info " + Quote(image) + " >/dev/null");
    Sh("fls -r -p " + Quote(image) + " | sort", &s.listing);
    // "true" gives the chain a first command, so each part can begin with && and the first one
    // that fails ends it.
    std::string cmd = "true";
    for (const std::string& f : content.files)
        cmd += " && printf '%s ' " + Quote(f) + " && ntfscat -f " + Quote(image) + " " + Quote(f) +
               " | sha256sum";
    for (const auto& [f, stream] : content.streams)
        cmd += " && printf '%s:%s ' " + Quote(f) + " " + Quote(stream) +
               " && ntfscat -f -a 0x80 -n " + Quote(stream) + " " + Quote(image) + " " + Quote(f) +
               " | sha256sum";
    Sh(cmd, &s.sums);
    // Used clusters: the set bits of $Bitmap, times the cluster size.
    std::string bitmap;
    // The single quotes keep the shell from expanding $Bitmap as a variable.
    Sh("ntfscat -f " + Quote(image) + " '$Bitmap'", &bitmap);
    uint64_t bits = 0;
    for (unsigned char c : bitmap)
        bits += std::popcount(c);
    std::string info;
    Sh("ntfsinfo -f -m " + Quote(image) + " | grep -i 'Cluster Size' | head -1 | tr -dc 0-9",
       &info);
    // When no number was found, the cluster size MakeVolume gives to mkntfs stands in, as
    // std::stoull throws on an empty string. 35,000 set bits, for example, make 143,360,000 bytes.
    s.usedBytes = bits * (info.empty() ? 4096 : std::stoull(info));
    return s;
}

// A fresh volume of `bytes` with fragmented files filling about `fill` of
// it, a named stream and a small resident file.
Content MakeVolume(const std::string& dir, const std::string& image, uint64_t bytes,
                   uint64_t fill) {
    // The file contents come from /dev/urandom and differ from run to run, so a test compares with
    // what Look saw before the move and not with fixed hashes.
    Content c;
    Sh("rm -f " + Quote(image) + " && truncate -s " + std::to_string(bytes) + " " + Quote(image) +
       " && mkntfs -q -F -Q -c 4096 " + Quote(image) + " >/dev/null 2>&1");
    const std::string src = dir + "/src";
    Sh("mkdir -p " + Quote(src));
    // Fragmented files: grown in turn, then written whole over their runs.
    const uint64_t chunk = 256 * 1024;
    const int fragmented = 4;
    // Half of `fill` is shared by the four files in whole chunks. 128 MiB gives 64 chunks, 16 MiB
    // a file; 10 MiB gives 5 chunks, 1.25 MiB a file. The floor of two chunks leaves at least one
    // growth step per file for the loop below, without which nothing would be fragmented.
    const uint64_t each = std::max<uint64_t>(fill / 2 / fragmented / chunk, 2) * chunk;
    std::string cmd = "true";
    for (int i = 0; i < fragmented; ++i) {
        const std::string f = "frag" + std::to_string(i);
        cmd += " && head -c " + std::to_string(chunk) + " /dev/urandom > " + Quote(src + "/" + f) +
               " && ntfscp -q -f " + Quote(image) + " " + Quote(src + "/" + f) + " /" + f;
        c.files.push_back("/" + f);
    }
    // Run before the next chain is built up, because ntfsfallocate extends files that are already
    // there.
    Sh(cmd);
    cmd = "true";
    // The offset is the outer loop and the file the inner one, so the space behind a file's new
    // chunk can go to the next file before this one grows again. With the loops swapped, each file
    // could grow in one piece.
    for (uint64_t at = chunk; at < each; at += chunk)
        for (int i = 0; i < fragmented; ++i)
            cmd += " && ntfsfallocate -f -o " + std::to_string(at) + " -l " +
                   std::to_string(chunk) + " " + Quote(image) + " /frag" + std::to_string(i) +
                   " >/dev/null 2>&1";
    Sh(cmd);
    cmd = "true";
    for (int i = 0; i < fragmented; ++i) {
        const std::string f = src + "/frag" + std::to_string(i);
        cmd += " && head -c " + std::to_string(each) + " /dev/urandom > " + Quote(f) +
               " && ntfscp -q -f " + Quote(image) + " " + Quote(f) + " /frag" + std::to_string(i);
    }
    // Contiguous bulk, a small resident file, one with a named stream.
    const uint64_t bulk = fill > fragmented * each ? (fill - fragmented * each) / 2 : 0;
    // For a fill of 128 MiB each bulk file has (128 - 4 * 16) / 2 = 32 MiB. `bulk` is 0 when the
    // fragmented files already use up the fill: at 1 MiB the two-chunk floor alone takes 2 MiB.
    // Comparing before subtracting keeps the unsigned difference from wrapping.
    for (int i = 0; i < 2 && bulk != 0; ++i) {
        const std::string f = "bulk" + std::to_string(i);
        cmd += " && head -c " + std::to_string(bulk) + " /dev/urandom > " + Quote(src + "/" + f) +
               " && ntfscp -q -f " + Quote(image) + " " + Quote(src + "/" + f) + " /" + f;
        c.files.push_back("/" + f);
    }
    cmd += " && head -c 300 /dev/urandom > " + Quote(src + "/tiny") + " && ntfscp -q -f " +
           Quote(image) + " " + Quote(src + "/tiny") + " /tiny";
    c.files.push_back("/tiny");
    // /withstream has the same 300 bytes as /tiny in its unnamed stream. `extra`, with 70000
    // bytes, is too big to be resident and takes 18 clusters of 4096 bytes.
    cmd += " && head -c 70000 /dev/urandom > " + Quote(src + "/ads") + " && ntfscp -q -f " +
           Quote(image) + " " + Quote(src + "/tiny") + " /withstream && ntfscp -q -f -N extra " +
           Quote(image) + " " + Quote(src + "/ads") + " /withstream";
    // A small named stream, resident: the scan reads it.
    cmd += " && head -c 100 /dev/urandom > " + Quote(src + "/note") + " && ntfscp -q -f -N note " +
           Quote(image) + " " + Quote(src + "/note") + " /withstream";
    c.files.push_back("/withstream");
    c.streams.emplace_back("/withstream", "extra");
    c.streams.emplace_back("/withstream", "note");
    Sh(cmd);
    return c;
}

// The engine finds the clock and the restart saver through the registry in m_env, so a test
// chooses whether a move keeps a restart record by what it registers there.
class NtfsMove : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing =
                plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize",
                                            "ntfsinfo", "ntfsfallocate", "fls", "sha256sum", "dd"});
            !missing.empty()) {
            ORV_TOOL_MISSING("needs " + missing);
        }
        m_env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&m_clock));
    }
    // gtest runs this even when SetUp or the test body stopped early, so a saver that a failed
    // ASSERT left registered is withdrawn too. The clock is withdrawn while m_clock still exists,
    // since members are destroyed later.
    void TearDown() override {
        m_env.registry->SaveInterface(api::kSvcTime, nullptr);
        m_env.registry->SaveInterface(api::kSvcRestartSaver, nullptr);
    }

    EngineServices m_env{false};
    FixedTime m_clock;
    plat::testing::TempDir m_tmp;
    // Has to stay below m_tmp: members are initialised in the order they are declared, and this
    // one reads m_tmp.
    std::string m_dir = m_tmp.path();
};

// The volume starts at 40 MiB of a 336 MiB image and each step goes on from where the last one
// left it: to 37 MiB, to 44 MiB and to 40 MiB + 8 sectors. The shifts are far smaller than the 256
// MiB volume, so the old and the new place overlap in every step.
TEST_F(NtfsMove, HalfFullFragmentedVolumeMovesLeftAndRightByItsUsedClusters) {
    const uint64_t volume = 256 * kMiB;
    const std::string vol = m_dir + "/vol.img";
    const Content content = MakeVolume(m_dir, vol, volume * kSector, 128ull << 20);
    // Sh only records failures; this stops the test before a half-built volume becomes the
    // reference.
    ASSERT_FALSE(HasFailure());
    const Seen before = Look(vol, content);
    ASSERT_FALSE(HasFailure());
    // Shows that the fill really arrived; on a nearly empty volume the bounds on written bytes
    // below would say little.
    ASSERT_GT(before.usedBytes, 100ull << 20);

    const std::string disk = m_dir + "/disk.img";
    uint64_t start = 40 * kMiB;
    Sh("truncate -s " + std::to_string((volume + 80 * kMiB) * kSector) + " " + Quote(disk) +
       " && " + Dd(vol, disk, 0, start, volume));
    struct Step {
        const char* name;
        int64_t shift;
        bool saver;
    };
    // Only the first step runs with a restart saver. The 8 sectors of the last one are 4096 bytes,
    // one cluster, so that shift is not a whole number of MiB.
    const Step steps[] = {
        {"-3 MiB, restart record", -3 * static_cast<int64_t>(kMiB), true},
        {"+7 MiB", 7 * static_cast<int64_t>(kMiB), false},
        {"-4 MiB + 8 sectors", -4 * static_cast<int64_t>(kMiB) + 8, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        uint64_t written = 0;
        {
            // The device lives in a scope of its own and is gone before dd reads the image.
            ite_test::FileDevice file(disk);
            ASSERT_TRUE(file.ok());
            // The window and the saver's area both sit on the counter, so `written` includes the
            // restart record.
            CountingDevice counted(&file);
            Window w(&counted, start, volume);
            AreaSaver area(&counted, 0, kSaverSectors * kSector);
            m_env.registry->SaveInterface(
                api::kSvcRestartSaver,
                step.saver ? static_cast<api::IRestartSaver*>(&area) : nullptr);
            int64_t shift = step.shift;
            ASSERT_EQ(ite::ITE_MoveFs(m_env.registry, &w, shift, false), api::kOk);
            m_env.registry->SaveInterface(api::kSvcRestartSaver, nullptr);
            written = counted.written;
        }
        // Summed as signed numbers because the shift may be negative: 81920 - 6144 = 75776
        // sectors, which is 37 MiB.
        start = static_cast<uint64_t>(static_cast<int64_t>(start) + step.shift);
        const std::string x = m_dir + "/extract.img";
        Sh("rm -f " + Quote(x) + " && " + Dd(disk, x, start, 0, volume));
        const Seen now = Look(x, content);
        EXPECT_EQ(now.listing, before.listing);
        EXPECT_EQ(now.sums, before.sums);
        // Free clusters stay where they are: the move writes the used ones
        // (and the restart record's few), not the whole volume.
        const std::string counts = std::to_string(written) + " bytes written, " +
                                   std::to_string(before.usedBytes) + " used";
        // With 140 MiB in use the ceiling is 140 + 7 + 4 = 151 MiB. The floor of one half shows
        // that the data was really written, and the last bound, 192 MiB, holds whatever usedBytes
        // came out as.
        EXPECT_LE(written, before.usedBytes + before.usedBytes / 20 + (4ull << 20)) << counts;
        EXPECT_GE(written, before.usedBytes / 2) << counts;
        EXPECT_LT(written, volume * kSector * 3 / 4) << counts;
    }
}

// One move of a small volume cut after each write (sampled when there
// are many); the restart
// finishes it and the volume at its new place is whole.
TEST_F(NtfsMove, CutAfterSampledWritesFinishesFromTheRestartRecord) {
    const uint64_t volume = 24 * kMiB;
    const std::string vol = m_dir + "/vol.img";
    const Content content = MakeVolume(m_dir, vol, volume * kSector, 10ull << 20);
    ASSERT_FALSE(HasFailure());
    const Seen before = Look(vol, content);
    ASSERT_FALSE(HasFailure());
    const uint64_t base = 4 * kMiB;
    const uint64_t diskSectors = base + volume + 4 * kMiB;
    // -4096 - 8 = -4104 sectors, from sector 8192 to 4088. The new place overlaps the old one and
    // still lies behind the restart record's 512 sectors.
    const int64_t shift = -2 * static_cast<int64_t>(kMiB) - 8;
    // Zeros around the volume, 32 MiB in all. Every trial starts again from this image.
    std::vector<uint8_t> fresh(diskSectors * kSector);
    {
        const std::string bytes = plat::testing::ReadFile(vol);
        // Also keeps the copy below inside `fresh`.
        ASSERT_EQ(bytes.size(), volume * kSector);
        std::memcpy(fresh.data() + base * kSector, bytes.data(), bytes.size());
    }
    // Runs the move on `d` to its end or to its cut. The saver is withdrawn before returning
    // because `area` lives only as long as this call.
    auto move = [&](DiskImage& d) {
        Window w(&d, base, volume);
        AreaSaver area(&d, 0, kSaverSectors * kSector);
        m_env.registry->SaveInterface(api::kSvcRestartSaver,
                                      static_cast<api::IRestartSaver*>(&area));
        int64_t s = shift;
        const api::Result r = ite::ITE_MoveFs(m_env.registry, &w, s, false);
        m_env.registry->SaveInterface(api::kSvcRestartSaver, nullptr);
        return r;
    };
    int64_t total = 0;
    {
        // The uncut run shows that the move works at all and counts its writes, the restart
        // record's included; the cut points are taken from that count.
        DiskImage d(0);
        d.Load(fresh);
        ASSERT_EQ(move(d), api::kOk);
        total = d.writes;
    }
    ASSERT_GT(total, 4);
    const std::string x = m_dir + "/extract.img";
    auto judge = [&](const std::vector<uint8_t>& bytes, uint64_t at) {
        std::string slice(reinterpret_cast<const char*>(bytes.data()) + at * kSector,
                          volume * kSector);
        ASSERT_TRUE(plat::testing::WriteFile(x, slice));
        const Seen now = Look(x, content);
        EXPECT_EQ(now.listing, before.listing);
        EXPECT_EQ(now.sums, before.sums);
    };
    // Every write while the move is short; spread cut points beyond.
    std::vector<int64_t> cuts;
    // With 400 writes the stride is 10 and the cuts are 1, 11, ... 391, then 400. With 30 writes
    // it is 1 and every write is a cut.
    const int64_t stride = std::max<int64_t>(1, total / 40);
    for (int64_t n = 1; n <= total; n += stride)
        cuts.push_back(n);
    // The last write is a cut point even when the stride jumps over it. If the loop already
    // reached it, the two equal entries are neighbours and std::unique drops one.
    cuts.push_back(total);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    DiskImage cut(0), restart(0);
    int restarted = 0;
    for (const int64_t n : cuts) {
        // Each cut is tried with two seeds. Deriving the second from n gives a cut point the same
        // seed in every run.
        for (const uint32_t seed : {0u, static_cast<uint32_t>(n * 7919)}) {
            SCOPED_TRACE("cut at write " + std::to_string(n) + " of " + std::to_string(total) +
                         (seed != 0 ? ", some unflushed writes kept" : ""));
            cut.Load(fresh);
            // The result of the cut move is dropped, as it may well be an error; only the bytes
            // left on the disk count.
            cut.crashAt = n;
            (void)move(cut);
            // The restart gets a second device holding just what survived, so no state in memory
            // from the cut run can help it.
            cut.SurvivorInto(seed, &restart.bytes);
            restart.Reset();
            Window w(&restart, base, volume);
            AreaSaver area(&restart, 0, kSaverSectors * kSector);
            m_env.registry->SaveInterface(api::kSvcRestartSaver,
                                          static_cast<api::IRestartSaver*>(&area));
            // No shift is passed, so it has to come from the restart record. The window is at the
            // old place, as it was for the move.
            const api::Result r = ite::ITE_RestartMoveFs(m_env.registry, &w);
            m_env.registry->SaveInterface(api::kSvcRestartSaver, nullptr);
            if (r == api::kErrNoRestartRecord) {
                // Not begun, or done and released: one of the two places
                // holds the whole volume.
                const bool old = std::memcmp(restart.bytes.data() + base * kSector,
                                             fresh.data() + base * kSector, volume * kSector) == 0;
                // `base` is unsigned and `shift` negative; the sum wraps round to the right value,
                // 8192 - 4104 = 4088.
                judge(restart.bytes, old ? base : base + shift);
                continue;
            }
            ASSERT_EQ(r, api::kOk);
            ++restarted;
            judge(restart.bytes, base + shift);
            // An ASSERT inside `judge` leaves only the lambda, so the test has to be ended here.
            if (HasFatalFailure())
                return;
        }
    }
    // Without this the test would pass even if every cut fell into the branch without a record and
    // no restart did any work.
    EXPECT_GT(restarted, 0);
}

}  // namespace
