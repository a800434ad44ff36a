// The main job end to end: the helper program, linked with the engine, on
// copies of a sample Boot Camp Mac that started from an external disk,
// checked after every change by scripts/check-sample-mac, which reads the
// disk with Debian's tools (sgdisk, ntfs-3g, sleuthkit, libfshfs, 7-Zip,
// mtools) and the file checksums of the machine's manifests.
//
// While the engine cannot yet move or resize the Boot Camp volumes it
// answers a resize with "not implemented", and while its layout repair
// cannot mend a layout it answers "could not be fixed": the tests that need
// those skip then, naming the answer, unless ORV_REQUIRE_MAIN_JOB=1 makes
// that a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

#ifndef HELPER_PROGRAM
#error "HELPER_PROGRAM must name larkspanx-helper"
#endif
#ifndef HELPER_CHECK_SCRIPT
#error "HELPER_CHECK_SCRIPT must name scripts/check-sample-mac"
#endif
#ifndef HELPER_VOZDFS
#error "HELPER_VOZDFS must name vozdfs"
#endif

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kPowerCutStatus = 86;
// The engine's answers while a part of the main job is not built yet.
// A resized end lies on a 2 MiB cylinder end: a size lands within one
// cylinder of the request.
constexpr double kAlignment = 2.0 * 1024 * 1024;
constexpr const char* kResizeNotImplemented = "0x000100a4";
constexpr const char* kLayoutNotFixed = "0x0001114d";

bool MainJobRequired() {
    const char* v = std::getenv("ORV_REQUIRE_MAIN_JOB");
    return v != nullptr && std::string(v) == "1";
}

#define SKIP_WHILE_NOT_BUILT(reason)                                 \
    do {                                                             \
        if (MainJobRequired()) {                                     \
            GTEST_FAIL() << (reason) << " (ORV_REQUIRE_MAIN_JOB=1)"; \
        } else {                                                     \
            GTEST_SKIP() << (reason);                                \
        }                                                            \
    } while (0)

struct HelperRun {
    int status = -1;
    std::string out;
    std::string err;
};

// What `list` printed about disk0.
struct Listing {
    int disks = -1;
    bool badLayout = false;
    uint64_t min = 0, size = 0, max = 0;
};

Listing ParseListing(const std::string& text) {
    Listing l;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long a = 0, b = 0, c = 0;
        if (line.rfind("* Found ", 0) == 0) {
            l.disks = std::atoi(line.c_str() + 8);
        } else if (line.find("(disk0): bad layout") != std::string::npos) {
            l.badLayout = true;
        } else if (line.find("(disk0s2): ") != std::string::npos &&
                   std::sscanf(line.c_str() + line.find("(disk0s2): ") + 11, "%llu <- %llu -> %llu",
                               &a, &b, &c) == 3) {
            l.min = a, l.size = b, l.max = c;
        }
    }
    return l;
}

class MainJob : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool(plat::testing::SampleMacTools()).empty()) {
            return;
        }
        pristineDir_ = new TempDir;
        std::string out;
        if (!plat::testing::MakeSampleMac(*pristineDir_ / "mac", &out, "disk2s1")) {
            makeError_ = new std::string("make-sample-mac failed: " + out);
        }
    }
    static void TearDownTestSuite() {
        delete pristineDir_;
        pristineDir_ = nullptr;
        delete makeError_;
        makeError_ = nullptr;
    }

    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd",
                         "sha256sum", "ntfsfix", "ntfsresize", "ntfscat", "fsstat", "fshfsinfo",
                         "ifind", "icat", "7zz", "mtype", "/usr/bin/python3");
        ASSERT_NE(pristineDir_, nullptr);
        ASSERT_EQ(makeError_, nullptr) << *makeError_;
        Fresh();
    }

    // A fresh copy of the sample machine (or of the machine in `from`) in
    // mac_.
    void Fresh(const std::string& from = "") {
        ++copies_;
        const std::string source = from.empty() ? std::string(*pristineDir_ / "mac") : from;
        mac_ = work_ / ("mac" + std::to_string(copies_));
        ASSERT_EQ(RunShell("cp -a --sparse=always " + Quote(source) + " " + Quote(mac_)), 0);
    }
    std::string Image() const { return mac_ + "/disks/disk0.img"; }

    // Runs the helper on mac_ from a folder of its own.
    HelperRun Helper(const std::string& args, const std::string& env = "") {
        HelperRun r;
        const std::string out = work_ / "helper.out", err = work_ / "helper.err";
        r.status = RunShell("(cd " + Quote(work_.path()) + " && SIMMAC_ROOT=" + Quote(mac_) + " " +
                            env + " " + Quote(HELPER_PROGRAM) + " " + args + " >" + Quote(out) +
                            " 2>" + Quote(err) + ")");
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }
    Listing List() {
        HelperRun r = Helper("list");
        EXPECT_EQ(r.status, 0) << r.err;
        return ParseListing(r.err);
    }
    // The last critical message of the machine's system log.
    std::string Critical() const {
        std::istringstream in(ReadFile(mac_ + "/run/system.log"));
        std::string line, last;
        const std::string mark = "<Critical>: ";
        while (std::getline(in, line)) {
            if (line.find(mark) != std::string::npos) {
                last = line.substr(line.find(mark) + mark.size());
            }
        }
        return last;
    }
    // scripts/check-sample-mac on mac_; its exit status.
    int Check(const std::string& args, std::string* out) const {
        return RunShell("VOZDFS=" + Quote(HELPER_VOZDFS) + " PATH=\"$PATH:/sbin:/usr/sbin\" " +
                            Quote(HELPER_CHECK_SCRIPT) + " " + args + " " + Quote(mac_),
                        out);
    }
    void ExpectChecksPass(const std::string& args) const {
        std::string out;
        EXPECT_EQ(Check(args, &out), 0) << out;
    }
    // The contents of every disk image of mac_.
    std::string Digests() const {
        std::string all;
        for (const char* disk : {"disk0", "disk1", "disk2"}) {
            const std::string sum = plat::testing::SparseSha256Of(mac_ + "/disks/" + disk + ".img");
            EXPECT_FALSE(sum.empty()) << disk;
            all += std::string(disk) + " " + sum + "\n";
        }
        return all;
    }
    // The GPT extent of disk0's partition n: first and last sector.
    std::pair<uint64_t, uint64_t> Extent(int n) const {
        std::string out;
        EXPECT_EQ(RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" sgdisk -i " + std::to_string(n) + " " +
                               Quote(Image()),
                           &out),
                  0);
        auto field = [&](const std::string& name) -> uint64_t {
            size_t at = out.find(name);
            return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size()));
        };
        return {field("First sector: "), field("Last sector: ")};
    }
    void Shell(const std::string& command) const {
        std::string out;
        ASSERT_EQ(RunShell("cd " + Quote(mac_ + "/disks") + " && PATH=\"$PATH:/sbin:/usr/sbin\" " +
                               command,
                           &out),
                  0)
            << command << "\n"
            << out;
    }
    // The resize of disk0s2 to `bytes`; false (the test then skips) while the
    // engine answers that it cannot resize yet.
    bool Resize(uint64_t bytes, HelperRun* run) {
        *run = Helper("resize disk0s2 " + std::to_string(bytes));
        return !(run->status == 1 && Critical().find(kResizeNotImplemented) != std::string::npos);
    }

    void CutSweep(const std::string& from, const std::string& resize, const std::string& sizes,
                  size_t points, uint64_t seed);

    TempDir work_;
    std::string mac_;
    int copies_ = 0;
    static TempDir* pristineDir_;
    static std::string* makeError_;
};

TempDir* MainJob::pristineDir_ = nullptr;
std::string* MainJob::makeError_ = nullptr;

TEST_F(MainJob, TheSampleMacStartsFromItsExternalDiskAndPassesEveryCheck) {
    EXPECT_NE(ReadFile(mac_ + "/system.json").find("\"root_volume\": \"disk2s1\""),
              std::string::npos);
    std::string out;
    ASSERT_EQ(Check("", &out), 0) << out;
    for (const char* check : {"gpt", "layout", "hybrid-mbr", "ntfs", "hfs", "files"}) {
        EXPECT_NE(out.find(std::string("ok: ") + check), std::string::npos) << check << "\n" << out;
    }
    Listing l = List();
    EXPECT_EQ(l.disks, 1);
    EXPECT_FALSE(l.badLayout);
    EXPECT_EQ(l.size, 1024 * kMiB);
    EXPECT_LE(l.min, l.size);
    EXPECT_LE(l.size, l.max);
}

// The checks are the oracle of every test below: each must see its fault.
TEST_F(MainJob, TheChecksNameWhatIsWrong) {
    const auto [macFirst, macLast] = Extent(2);
    const auto [bcFirst, bcLast] = Extent(3);
    ASSERT_GT(macLast, macFirst);
    struct Case {
        const char* damage;
        std::string command;  // run in disks/, empty: none
        std::string args;
        const char* check;  // the check that must fail; the others are skipped
    };
    const Case cases[] = {
        {"the Windows slot no longer active",
         "printf '\\000' | dd of=disk0.img bs=1 seek=478 conv=notrunc status=none", "",
         "hybrid-mbr"},
        {"the alternate volume header of Macintosh HD wiped",
         "dd if=/dev/zero of=disk0.img bs=512 count=2 conv=notrunc status=none seek=" +
             std::to_string(macLast - 1),
         "", "hfs"},
        {"the NTFS boot sector wiped",
         "dd if=/dev/zero of=disk0.img bs=512 count=1 conv=notrunc status=none seek=" +
             std::to_string(bcFirst),
         "", "ntfs"},
        {"a file of the EFI partition changed",
         "printf 'changed' >changed && mcopy -o -i disk0.img@@20480 changed "
         "::/EFI/BOOT/BOOTX64.EFI",
         "", "files"},
        {"Macintosh HD not of the size asked", "", "--left-size " + std::to_string(900 * kMiB),
         "layout"},
        {"Macintosh HD with a new GUID and no name",
         "sgdisk -u 2:R -c 2:'' disk0.img >/dev/null", "", "layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        Fresh();
        if (!c.command.empty()) {
            Shell("MTOOLS_SKIP_CHECK=1 " + c.command);
        }
        std::string args = c.args;
        for (const char* other : {"gpt", "layout", "hybrid-mbr", "ntfs", "hfs", "files"}) {
            if (std::string(other) != c.check) {
                args += std::string(" --skip ") + other;
            }
        }
        std::string out;
        EXPECT_EQ(Check(args, &out), 1) << out;
        EXPECT_NE(out.find(std::string("FAILED: ") + c.check + ":"), std::string::npos) << out;
    }
}

TEST_F(MainJob, AnUnknownNameFailsWithBadParameterAndChangesNoImage) {
    const std::string before = Digests();
    HelperRun r = Helper("resize disk0s9 " + std::to_string(512 * kMiB));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Critical(), "Failed to perform operation resize: 0x00010060");
    EXPECT_EQ(Digests(), before);
}

TEST_F(MainJob, ResizeGivesWindows256MiBAndTakesItBack) {
    const Listing first = List();
    ASSERT_EQ(first.disks, 1);
    const uint64_t target = first.size - 256 * kMiB;
    ASSERT_GE(target, first.min);

    HelperRun r;
    if (!Resize(target, &r)) {
        SKIP_WHILE_NOT_BUILT("a part of the resize is not built in the engine yet (" + Critical() +
                             ")");
    }
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    EXPECT_NE(r.out.find("progress: 100%"), std::string::npos) << r.out;
    Listing after = List();
    EXPECT_FALSE(after.badLayout);
    EXPECT_NEAR(double(after.size), double(target), kAlignment);
    EXPECT_LE(after.min, after.size);
    EXPECT_LE(after.size, after.max);
    ExpectChecksPass("--left-size " + std::to_string(target));

    ASSERT_TRUE(Resize(first.size, &r));
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    EXPECT_NE(r.out.find("progress: 100%"), std::string::npos) << r.out;
    EXPECT_NEAR(double(List().size), double(first.size), kAlignment);
    ExpectChecksPass("--left-size " + std::to_string(first.size));
}

TEST_F(MainJob, ASizeBelowTheMinimumEndsAtTheMinimum) {
    const Listing first = List();
    HelperRun r;
    if (!Resize(512, &r)) {
        SKIP_WHILE_NOT_BUILT("a part of the resize is not built in the engine yet (" + Critical() +
                             ")");
    }
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    const Listing after = List();
    EXPECT_NEAR(double(after.size), double(first.min), kAlignment);
    ExpectChecksPass("--left-size " + std::to_string(first.min));
}

// Little-endian start and count of the MBR's Windows slot (slot 3).
void SetWindowsSlot(const std::string& image, uint32_t start, uint32_t count) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = uint8_t(start >> (8 * i));
        bytes[4 + i] = uint8_t(count >> (8 * i));
    }
    f.seekp(446 + 2 * 16 + 8);
    f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    ASSERT_TRUE(f.good());
}

TEST_F(MainJob, DamagedLayoutsAreListedAsBadAndFixedOrLeftAlone) {
    enum Shape { kGptEntryDeleted, kVolumeAndSlotShrunk, kGptEntryMoved };
    struct Case {
        const char* name;
        Shape shape;
        bool mustFix;        // else a refusal that writes nothing passes too
        const char* checks;  // check-sample-mac's arguments after the fix
    };
    const Case cases[] = {
        // The deleted entry's GUID and name are gone with it.
        {"the Windows GPT entry deleted, its MBR slot kept", kGptEntryDeleted, true,
         "--new-ids"},
        // Which of the tables gives way is the repair's choice: disk0s3 may
        // end where the volume does.
        {"Windows' volume and slot shrunk, its GPT entry not", kVolumeAndSlotShrunk, true,
         "--skip layout"},
        // The MBR slot still holds the volume: a repair may adopt it.
        {"the Windows entry moved in the GPT only", kGptEntryMoved, false, ""},
    };
    std::vector<std::string> notYet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        const auto [first, last] = Extent(3);
        const uint64_t sectors = last - first + 1;
        const std::string mbr = work_ / "mbr.bin";
        switch (c.shape) {
            case kGptEntryDeleted:
                // sgdisk rewrites the hybrid MBR; sector 0 goes back.
                Shell("dd if=disk0.img of=" + Quote(mbr) + " bs=512 count=1 status=none && " +
                      "sgdisk -d 3 disk0.img >/dev/null && dd if=" + Quote(mbr) +
                      " of=disk0.img bs=512 count=1 conv=notrunc status=none");
                break;
            case kVolumeAndSlotShrunk: {
                const std::string ntfs = work_ / "ntfs.img";
                ASSERT_TRUE(plat::testing::Extract(Image(), first * 512, sectors * 512, ntfs));
                Shell("ntfsresize -f -f -s " + std::to_string((sectors - 8192) * 512) + " " +
                      Quote(ntfs) + " >/dev/null && dd if=" + Quote(ntfs) +
                      " of=disk0.img bs=1M seek=" + std::to_string(first * 512) +
                      " oflag=seek_bytes conv=notrunc,sparse status=none && rm " + Quote(ntfs));
                SetWindowsSlot(Image(), uint32_t(first), uint32_t(sectors - 8192));
                break;
            }
            case kGptEntryMoved: {
                std::string info;
                ASSERT_EQ(RunShell("PATH=\"$PATH:/usr/sbin\" sgdisk -i 3 " + Quote(Image()), &info),
                          0);
                const std::string key = "Partition unique GUID: ";
                const std::string guid = info.substr(info.find(key) + key.size(), 36);
                Shell("dd if=disk0.img of=" + Quote(mbr) + " bs=512 count=1 status=none && " +
                      "sgdisk -d 3 -n 3:" + std::to_string(first + 2048) + ":" +
                      std::to_string(last) + " -t 3:0700 -c 3:BOOTCAMP -u 3:" + guid +
                      " disk0.img >/dev/null && dd if=" + Quote(mbr) +
                      " of=disk0.img bs=512 count=1 conv=notrunc status=none");
                break;
            }
        }
        const Listing bad = List();
        EXPECT_TRUE(bad.badLayout);
        const std::string before = Digests();

        HelperRun r = Helper("fix disk0");
        if (r.status == 1 && Critical().find(kLayoutNotFixed) != std::string::npos) {
            EXPECT_EQ(Digests(), before) << "a refused repair writes nothing";
            if (c.mustFix) {
                notYet.push_back(c.name);
            }
            continue;
        }
        EXPECT_EQ(r.status, 0) << Critical() << "\n" << r.err;
        const Listing fixed = List();
        EXPECT_FALSE(fixed.badLayout);
        EXPECT_EQ(fixed.disks, 1);
        ExpectChecksPass(c.checks);
    }
    if (!notYet.empty()) {
        std::string names;
        for (const std::string& n : notYet) {
            names += (names.empty() ? "" : "; ") + n;
        }
        SKIP_WHILE_NOT_BUILT("the engine's layout repair cannot mend these yet (" +
                             std::string(kLayoutNotFixed) + "): " + names);
    }
}

// The power goes after the k-th write of `resize` run on the machine in
// `from`, for `points` seeded k over the writes the resize makes; the next
// start (list) completes or stops the interrupted step, and the disk passes
// every check at the old or the new size. The helper answers the restart's
// question with "stop": a cut while BOOTCAMP grows into the room it was
// given leaves it moved at its old size, one while it shrinks leaves it
// shrunk where it was, free space after it either way (--cut).
void MainJob::CutSweep(const std::string& from, const std::string& resize,
                       const std::string& sizes, size_t points, uint64_t seed) {
    const auto cutAfter = [](uint64_t k) {
        return "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k);
    };
    // How many writes the resize makes: a cut after k writes ends it at
    // every k up to that number. Doubling, then halving between to within
    // 1/64 of it (each probe is a whole resize).
    const auto cutsAt = [&](uint64_t k) {
        Fresh(from);
        const int status = Helper(resize, cutAfter(k)).status;
        EXPECT_TRUE(status == 0 || status == kPowerCutStatus) << status << " " << Critical();
        return status == kPowerCutStatus;
    };
    uint64_t lo = 0, hi = 1;
    while (cutsAt(hi)) {
        lo = hi;
        hi *= 2;
        ASSERT_LT(hi, uint64_t(1) << 30);
    }
    while (hi - lo > std::max<uint64_t>(1, hi / 64)) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (cutsAt(mid) ? lo : hi) = mid;
    }
    const uint64_t writes = lo;  // a cut here ends the resize; at hi it does not
    ASSERT_GT(writes, 0u);
    std::mt19937_64 seeded(seed);
    std::set<uint64_t> counts = {1, writes};
    while (counts.size() < std::min<uint64_t>(points, writes)) {
        counts.insert(1 + seeded() % writes);
    }
    for (uint64_t k : counts) {
        SCOPED_TRACE(resize + ": power cut after " + std::to_string(k) + " of at least " +
                     std::to_string(writes) + " writes");
        Fresh(from);
        ASSERT_EQ(Helper(resize, cutAfter(k)).status, kPowerCutStatus) << Critical();
        const Listing next = List();
        EXPECT_EQ(next.disks, 1);
        EXPECT_FALSE(next.badLayout);
        ExpectChecksPass("--cut " + sizes);
        if (HasFailure()) {
            break;
        }
    }
}

TEST_F(MainJob, AResizeCutAfterAnyWriteEndsWholeAtTheNextStart) {
    const Listing first = List();
    const uint64_t target = first.size - 256 * kMiB;
    HelperRun r;
    if (!Resize(target, &r)) {
        SKIP_WHILE_NOT_BUILT("a part of the resize is not built in the engine yet (" + Critical() +
                             ")");
    }
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    // The machine after the resize: where the resize back starts.
    const std::string small = work_ / "small";
    ASSERT_EQ(RunShell("cp -a --sparse=always " + Quote(mac_) + " " + Quote(small)), 0);
    const std::string sizes =
        "--left-size " + std::to_string(first.size) + " --left-size " + std::to_string(target);
    CutSweep(*pristineDir_ / "mac", "resize disk0s2 " + std::to_string(target), sizes, 30, 51);
    if (HasFailure()) {
        return;
    }
    // Macintosh HD takes the room back: BOOTCAMP shrinks, then moves.
    CutSweep(small, "resize disk0s2 " + std::to_string(first.size), sizes, 12, 52);
}

// Macintosh HD with the hostile HFS+ tree (make-sample-mac --hostile): it
// lies past 768 MiB, so the resize to 768 MiB moves all of it. After that
// resize and after the one back, check-sample-mac finds every entry by its
// identifier (fls: r/r, d/d, l/l) and every manifest file's checksum by it
// (icat).
TEST_F(MainJob, AHostileMacintoshHdShrinksAndGrowsBackWhole) {
    ORV_REQUIRE_TOOL("fallocate", "fls");
    mac_ = work_ / "hostile";
    std::string out;
    ASSERT_TRUE(plat::testing::MakeSampleMac(mac_, &out, "disk2s1", "--hostile")) << out;
    const Listing first = List();
    const uint64_t target = 768 * kMiB;
    ASSERT_GE(target, first.min);
    HelperRun r;
    if (!Resize(target, &r)) {
        SKIP_WHILE_NOT_BUILT("a part of the resize is not built in the engine yet (" + Critical() +
                             ")");
    }
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    ExpectChecksPass("--left-size " + std::to_string(target));
    ASSERT_TRUE(Resize(first.size, &r));
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    ExpectChecksPass("--left-size " + std::to_string(first.size));
}

}  // namespace
