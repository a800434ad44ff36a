// orv_copy volume end to end: NTFS (mkntfs, ntfscp), FAT32 (mkfs.fat,
// mcopy) and HFS+ (vozdfs) volumes copied by their used blocks into
// targets of the same size, larger ones (grown) and smaller ones (shrunk,
// with a file whose data lies past the target's end), every file compared
// by the tools people trust, the checkers run on the copy and the source
// image's digest unchanged on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "orv_copy_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::kVozdfs;
using orvcopytest::Outcome;
using orvcopytest::Sh;
using orvcopytest::Stdout;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;

constexpr uint64_t kMiB = 1 << 20;

enum class Kind { kNtfs, kFat, kHfs };

const char* Name(Kind k) {
    return k == Kind::kNtfs ? "NTFS" : k == Kind::kFat ? "FAT32" : "HFS+";
}

// The number after `key` in the output of a command, or 0.
uint64_t NumberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

class OrvCopyVolume : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "mkfs.fat",
                         "mcopy", "mdel", "mtype", "fsck.fat", "fsstat", "sha256sum");
    }

    std::string Host(const std::string& name, uint64_t bytes) {
        const std::string path = dir / name;
        EXPECT_EQ(Sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + Quote(path)).rc, 0);
        return path;
    }

    // A volume of `bytes` with three files; "high.bin" is written after a
    // filler that is then deleted, so that its data lie far from the start.
    std::string MakeSource(Kind kind, uint64_t bytes) {
        const std::string image = dir / (std::string("src-") + Name(kind) + ".img");
        const std::string size = std::to_string(bytes);
        const std::string filler = Host("filler", bytes / 2), high = Host("high.bin", 3 * kMiB);
        const std::string small = Host("small.bin", 5000), mid = Host("mid.bin", 300000);
        const std::string highBytes = plat::testing::ReadFile(high);
        m_highTail = highBytes.substr(highBytes.size() - 4096);
        m_files = {{"/small.bin", Sha256Of(small)},
                   {"/mid.bin", Sha256Of(mid)},
                   {"/high.bin", Sha256Of(high)}};
        std::vector<std::string> steps;
        switch (kind) {
            case Kind::kNtfs:
                steps = {"truncate -s " + size + " " + Quote(image) + " && mkntfs -q -F -Q " +
                             Quote(image),
                         "ntfscp -q " + Quote(image) + " " + Quote(small) + " /small.bin",
                         "ntfscp -q " + Quote(image) + " " + Quote(filler) + " /filler",
                         "ntfscp -q " + Quote(image) + " " + Quote(mid) + " /mid.bin",
                         "ntfscp -q " + Quote(image) + " " + Quote(high) + " /high.bin",
                         kVozdfs + " rm " + Quote(image) + " /filler"};
                break;
            case Kind::kFat:
                steps = {"truncate -s " + size + " " + Quote(image) + " && mkfs.fat -F 32 " +
                             Quote(image),
                         "mcopy -i " + Quote(image) + " " + Quote(small) + " " + Quote(filler) +
                             " " + Quote(mid) + " " + Quote(high) + " ::/",
                         "mdel -i " + Quote(image) + " ::/filler"};
                break;
            case Kind::kHfs:
                steps = {kVozdfs + " format " + Quote(image) + " " + size,
                         kVozdfs + " put " + Quote(image) + " " + Quote(small) + " /small.bin",
                         kVozdfs + " put " + Quote(image) + " " + Quote(filler) + " /filler",
                         kVozdfs + " put " + Quote(image) + " " + Quote(mid) + " /mid.bin",
                         kVozdfs + " put " + Quote(image) + " " + Quote(high) + " /high.bin",
                         kVozdfs + " rm " + Quote(image) + " /filler"};
                break;
        }
        for (const std::string& s : steps) {
            const Outcome o = Sh(s);
            EXPECT_EQ(o.rc, 0) << s << "\n" << o.out;
        }
        return image;
    }

    std::string ShaOf(Kind kind, const std::string& image, const std::string& path) {
        std::string command;
        switch (kind) {
            case Kind::kNtfs:
                command = "ntfscat " + Quote(image) + " " + Quote(path);
                break;
            case Kind::kFat:
                command = "mtype -i " + Quote(image) + " " + Quote("::" + path);
                break;
            case Kind::kHfs: {
                // Our reader: sleuthkit cannot be asked by path.
                std::istringstream lines(Stdout(kVozdfs + " sums " + Quote(image)));
                for (std::string line; std::getline(lines, line);) {
                    const size_t tab = line.find('\t');
                    if (tab != std::string::npos && line.substr(tab + 1) == path)
                        return line.substr(0, tab);
                }
                return "missing";
            }
        }
        const std::string out = Stdout("{ " + command + " || echo READ-FAILED; } | sha256sum");
        return out.substr(0, out.find(' '));
    }

    void ExpectFiles(Kind kind, const std::string& image) {
        for (const auto& [path, sha] : m_files)
            EXPECT_EQ(ShaOf(kind, image, path), sha) << path;
    }

    void ExpectClean(Kind kind, const std::string& image) {
        std::vector<std::string> checks;
        switch (kind) {
            case Kind::kNtfs:
                checks = {"ntfsfix -n " + Quote(image), "ntfsresize -f --info " + Quote(image)};
                break;
            case Kind::kFat:
                checks = {"fsck.fat -n " + Quote(image)};
                break;
            case Kind::kHfs:
                checks = {"fsstat -f hfs " + Quote(image), kVozdfs + " check " + Quote(image)};
                break;
        }
        for (const std::string& c : checks) {
            const Outcome o = Sh(c);
            EXPECT_EQ(o.rc, 0) << c << "\n" << o.out;
        }
    }

    // The size in bytes the file system on the image says it has.
    uint64_t FsBytes(Kind kind, const std::string& image) {
        switch (kind) {
            case Kind::kNtfs:
                return NumberAfter(Stdout("ntfsresize -f --info " + Quote(image)),
                                   "Current volume size: ");
            case Kind::kFat: {
                const std::string out = Stdout("fsstat -f fat " + Quote(image));
                return (NumberAfter(out, "Total Range: 0 - ") + 1) * 512;
            }
            case Kind::kHfs: {
                const std::string out = Stdout("fsstat -f hfs " + Quote(image));
                return (NumberAfter(out, "Block Range: 0 - ") + 1) *
                       NumberAfter(out, "Allocation Block Size: ");
            }
        }
        return 0;
    }

    Outcome Copy(const std::string& from, const std::string& to, const std::string& extra = "") {
        return Sh(kTool + " volume " + Quote(from) + " " + Quote(to) + " " + extra);
    }

    std::string Target(const std::string& name, uint64_t bytes) {
        const std::string image = dir / name;
        EXPECT_EQ(Sh("rm -f " + Quote(image) + " && truncate -s " + std::to_string(bytes) + " " +
                     Quote(image))
                      .rc,
                  0);
        return image;
    }

    plat::testing::TempDir dir;
    std::map<std::string, std::string> m_files;
    std::string m_highTail;  // the last 4 KiB of /high.bin
};

// Equal, larger (grown with --fit) and smaller (shrunk) targets, and one
// below the file system's minimum, which is refused before any write.
TEST_F(OrvCopyVolume, CopiesToEqualLargerAndSmallerTargets) {
    constexpr uint64_t kSource = 64 * kMiB;
    // A smaller target (bytes 0) ends `below` bytes before the end of
    // /high.bin's data, but no lower than the driver can shrink to.
    struct Case {
        const char* what;
        uint64_t bytes;
        uint64_t below;
        const char* options;
        bool refused;
    };
    const Case cases[] = {
        {"equal", kSource, 0, "", false},
        {"equal, no performance test", kSource, 0, "--no-perf", false},
        {"larger, fit", 96 * kMiB, 0, "--fit", false},
        {"smaller", 0, 2 * kMiB, "", false},
        {"smaller, fit", 0, kMiB, "--fit", false},
        {"below the minimum", 4 * kMiB, 0, "--fit", true},
    };
    for (Kind kind : {Kind::kNtfs, Kind::kFat, Kind::kHfs}) {
        SCOPED_TRACE(Name(kind));
        const std::string source = MakeSource(kind, kSource);
        const std::string sourceSha = Sha256Of(source);
        ExpectFiles(kind, source);
        const uint64_t least =
            std::strtoull(Stdout(kVozdfs + " query-shrink " + Quote(source)).c_str(), nullptr, 10);
        const uint64_t floor = (least + kMiB - 1) / kMiB * kMiB + kMiB;
        const std::string sourceBytes = plat::testing::ReadFile(source);
        const size_t tail = sourceBytes.find(m_highTail);
        ASSERT_NE(tail, std::string::npos);
        const uint64_t highEnd = (tail + m_highTail.size()) / kMiB * kMiB;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const uint64_t bytes = c.bytes != 0 ? c.bytes : std::max(highEnd - c.below, floor);
            SCOPED_TRACE(bytes);
            if (c.bytes == 0) {
                // Data the shrink has to bring inside the target.
                EXPECT_NE(sourceBytes.find(m_highTail, bytes), std::string::npos)
                    << "no file data past the target's end";
            }
            const std::string target = Target("dst.img", bytes);
            const std::string before = Sha256Of(target);
            const Outcome o = Copy(source, target, c.options);
            EXPECT_EQ(Sha256Of(source), sourceSha) << "the source changed";
            if (c.refused) {
                EXPECT_EQ(o.rc, 1);
                EXPECT_NE(o.out.find("0xA0001023"), std::string::npos) << o.out;
                EXPECT_EQ(Sha256Of(target), before) << "a refused copy wrote";
                continue;
            }
            ASSERT_EQ(o.rc, 0) << o.out;
            ExpectFiles(kind, target);
            ExpectClean(kind, target);
            const uint64_t fs = FsBytes(kind, target);
            // The whole target, up to the part of a cluster (and the NTFS
            // backup boot sector) a file system leaves at its end.
            EXPECT_LE(fs, bytes);
            EXPECT_GE(fs + 4096, bytes) << "file system of " << fs << " bytes";
        }
    }
}

TEST_F(OrvCopyVolume, SectorCopyIsExact) {
    const std::string source = MakeSource(Kind::kNtfs, 32 * kMiB);
    const std::string sha = Sha256Of(source);
    const std::string target = Target("dst.img", 32 * kMiB);
    ASSERT_EQ(Copy(source, target, "--sector").rc, 0);
    EXPECT_EQ(Sha256Of(target), sha);
    // A larger target without --fit holds the volume as it is.
    const std::string larger = Target("larger.img", 40 * kMiB);
    ASSERT_EQ(Copy(source, larger, "--sector --fit").rc, 0);
    EXPECT_EQ(Sha256Of(source), sha);
    EXPECT_EQ(Stdout("head -c " + std::to_string(32 * kMiB) + " " + Quote(larger) + " | sha256sum")
                  .substr(0, 64),
              sha);
    // Smaller than a volume no driver was asked about: nothing is written.
    const std::string smaller = Target("smaller.img", 31 * kMiB);
    const std::string before = Sha256Of(smaller);
    const Outcome o = Copy(source, smaller, "--sector");
    EXPECT_NE(o.out.find("0xA0001023"), std::string::npos) << o.out;
    EXPECT_EQ(Sha256Of(smaller), before);
}

// What no driver recognises is copied sector by sector, or refused when
// the target is smaller.
TEST_F(OrvCopyVolume, UnrecognisedVolume) {
    const std::string source = Host("noise.img", 8 * kMiB);
    const std::string sha = Sha256Of(source);
    const std::string target = Target("dst.img", 8 * kMiB);
    ASSERT_EQ(Copy(source, target).rc, 0);
    EXPECT_EQ(Sha256Of(target), sha);
    const std::string smaller = Target("smaller.img", 8 * kMiB - 4096);
    const std::string before = Sha256Of(smaller);
    const Outcome o = Copy(source, smaller, "--fit");
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.out.find("0xA0001023"), std::string::npos) << o.out;
    EXPECT_EQ(Sha256Of(smaller), before);
    EXPECT_EQ(Sha256Of(source), sha);
}

// Sets the volume's dirty flag by the driver's own control code.
void SetDirty(const std::string& image) {
    testing_services::EngineServices services(false);
    api::ITime* clock = nullptr;
    ASSERT_EQ(core::TimeManager::Create(&clock), 0);
    services.registry->SaveInterface(api::kSvcTime, clock);
    struct Release {
        api::ITime* clock;
        ~Release() { clock->Destroy(); }
    } release{clock};
    testing_dev::FileDevice device(image, false);
    VOZD::CVOZD volume(services.mm, services.registry);
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t type = 0, status = 0;
    ASSERT_EQ(volume.Init(devices, 1, 0x1F2FE, &type, 0, &status), api::kOk);
    size_t returned = 0;
    EXPECT_EQ(volume.FsIoControl(VOZD::kIoSetDirty, nullptr, 0, nullptr, 0, &returned), api::kOk);
    volume.FlushAll();
    volume.Dtor();
}

// A volume left dirty arrives repaired with --check; the source keeps its
// state and its bytes.
TEST_F(OrvCopyVolume, CheckRepairsInTheCopyOnly) {
    const std::string source = MakeSource(Kind::kNtfs, 48 * kMiB);
    SetDirty(source);
    const std::string state = "state\tdirty";
    ASSERT_NE(Stdout(kVozdfs + " info " + Quote(source)).find(state), std::string::npos);
    const std::string sha = Sha256Of(source);
    for (uint64_t bytes : {48 * kMiB, 40 * kMiB}) {
        SCOPED_TRACE(bytes);
        const std::string target = Target("dst.img", bytes);
        const Outcome o = Copy(source, target, "--check");
        ASSERT_EQ(o.rc, 0) << o.out;
        EXPECT_EQ(Sha256Of(source), sha);
        EXPECT_EQ(Stdout(kVozdfs + " info " + Quote(target)).find(state), std::string::npos);
        ExpectFiles(Kind::kNtfs, target);
        ExpectClean(Kind::kNtfs, target);
    }
    // Without the check the copy keeps the flag, as the source has it.
    const std::string plain = Target("plain.img", 48 * kMiB);
    ASSERT_EQ(Copy(source, plain).rc, 0);
    EXPECT_NE(Stdout(kVozdfs + " info " + Quote(plain)).find(state), std::string::npos);
    EXPECT_EQ(Sha256Of(source), sha);
}

// The ranges `vozdfs metabitmap` lists, in sectors [first, end).
std::vector<std::pair<uint64_t, uint64_t>> MetaRanges(const std::string& image, uint64_t* end) {
    const std::string out = Stdout(kVozdfs + " metabitmap " + Quote(image));
    const uint64_t blocks = NumberAfter(out, "blocks\t");
    const uint64_t size = NumberAfter(out, "block size\t");
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.find('\t') != std::string::npos)
            continue;
        unsigned long long a = 0, b = 0;
        const int n = std::sscanf(line.c_str(), "%llu-%llu", &a, &b);
        if (n < 1)
            continue;
        if (n == 1)
            b = a;
        ranges.push_back({a * size / 512, (b + 1) * size / 512});
    }
    *end = blocks * size / 512;
    return ranges;
}

// --metadata writes the metadata only: every sector it changed lies in a
// range vozdfs metabitmap lists (or in the volume's last 1024 bytes where
// the bitmap stops short of the end, which a metadata dump keeps too), and
// holds the source's bytes.
TEST_F(OrvCopyVolume, MetadataCopyWritesOnlyTheListedBlocks) {
    constexpr uint64_t kSize = 48 * kMiB;
    for (Kind kind : {Kind::kNtfs, Kind::kFat, Kind::kHfs}) {
        SCOPED_TRACE(Name(kind));
        const std::string source = MakeSource(kind, kSize);
        const std::string sha = Sha256Of(source);
        const std::string target = dir / "meta.img";
        ASSERT_EQ(Sh("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' '\\245' > " +
                     Quote(target))
                      .rc,
                  0);
        const Outcome o = Copy(source, target, "--metadata");
        ASSERT_EQ(o.rc, 0) << o.out;
        EXPECT_EQ(Sha256Of(source), sha);
        uint64_t listedEnd = 0;
        const auto ranges = MetaRanges(source, &listedEnd);
        ASSERT_FALSE(ranges.empty());
        const std::string src = plat::testing::ReadFile(source);
        const std::string dst = plat::testing::ReadFile(target);
        ASSERT_EQ(src.size(), dst.size());
        const std::string pattern(512, '\xA5');
        uint64_t written = 0, outside = 0, wrong = 0;
        const uint64_t sectors = kSize / 512;
        for (uint64_t s = 0; s < sectors; ++s) {
            if (dst.compare(s * 512, 512, pattern) == 0)
                continue;
            ++written;
            bool listed = listedEnd < sectors && s >= sectors - 2;
            for (const auto& [a, b] : ranges)
                listed = listed || (s >= a && s < b);
            outside += listed ? 0 : 1;
            wrong += dst.compare(s * 512, 512, src, s * 512, 512) == 0 ? 0 : 1;
        }
        EXPECT_GT(written, 0u);
        EXPECT_EQ(outside, 0u);
        EXPECT_EQ(wrong, 0u);
        // No file's data: the big file's clusters still hold the pattern.
        EXPECT_LT(written * 512, 3 * kMiB);
    }
    // The metadata copy keeps the geometry.
    const Outcome o =
        Copy(dir / std::string("src-NTFS.img"), Target("other.img", 40 * kMiB), "--metadata");
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.out.find("0xA0001001"), std::string::npos) << o.out;
}

// --index keeps the source's tree in a new index file, as tree-save does.
TEST_F(OrvCopyVolume, IndexKeepsTheTree) {
    const std::string source = MakeSource(Kind::kNtfs, 32 * kMiB);
    const std::string target = Target("dst.img", 32 * kMiB);
    const std::string index = dir / "tree.idx";
    const Outcome o = Copy(source, target, "--index " + Quote(index));
    ASSERT_EQ(o.rc, 0) << o.out;
    ExpectFiles(Kind::kNtfs, target);
    const std::string listing = Stdout(kTool + " tree-list " + Quote(index));
    for (const auto& [path, sha] : m_files)
        EXPECT_NE(listing.find(path + "\t"), std::string::npos) << path << "\n" << listing;
}

// --exclude leaves the data of what it names behind; the rest comes whole.
TEST_F(OrvCopyVolume, ExcludedFileDataStayBehind) {
    const std::string source = MakeSource(Kind::kNtfs, 32 * kMiB);
    const std::string target = Target("dst.img", 32 * kMiB);
    const Outcome o = Copy(source, target, "--exclude /high.bin");
    ASSERT_EQ(o.rc, 0) << o.out;
    for (const char* path : {"/small.bin", "/mid.bin"})
        EXPECT_EQ(ShaOf(Kind::kNtfs, target, path), m_files[path]) << path;
    EXPECT_EQ(plat::testing::ReadFile(target).find(m_highTail), std::string::npos)
        << "the excluded file's data were copied";
}

}  // namespace
