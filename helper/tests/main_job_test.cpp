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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
// The helper under test passes its fixed pauses (a second after each table
// write, as macOS takes to read it) without spending them.
constexpr const char* kFastClock = "ORV_TEST_CLOCK=skip-sleeps";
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

// One point of a cut sweep: the resize run on a copy of the machine in
// `from` with `env` (the cut), or killed `killAfterMs` in; then the next
// start (list) and the checks; then, with `second`, the resize to the other
// size and the checks again. Run on a worker thread: it only gathers what
// failed, each with the output that shows it.
struct CutPoint {
    std::string from;
    std::string resize;
    std::string env;
    int killAfterMs = -1;
    std::string sizes;  // check-sample-mac's --left-size arguments
    std::string second;
    uint64_t otherSize = 0;
};

// The first `n` bytes of a file (the images are sparse and gigabytes long).
std::string Head(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), std::streamsize(n));
    bytes.resize(size_t(std::max<std::streamsize>(0, in.gcount())));
    return bytes;
}

struct Machine {
    std::string sector0;  // bytes 0-445 of disk0 as made
    uint64_t efiStart = 0, efiSectors = 0;
};

// The checks after a cut or a resize, on the machine in `mac`: every
// check of check-sample-mac with `args`, sector 0 as made, no "KZNRST00"
// left and fsck.fat finding the EFI partition clean. What failed, each
// with its output, said `when`.
std::vector<std::string> CheckMachine(const std::string& mac, const Machine& m,
                                      const std::string& args, const char* when) {
    std::vector<std::string> failed;
    std::string out;
    auto shell = [&](const std::string& command) {
        return RunShell("cd " + Quote(mac + "/disks") +
                            " && PATH=\"$PATH:/sbin:/usr/sbin\" MTOOLS_SKIP_CHECK=1 " + command,
                        &out);
    };
    if (RunShell("VOZDFS=" + Quote(HELPER_VOZDFS) + " PATH=\"$PATH:/sbin:/usr/sbin\" " +
                     Quote(HELPER_CHECK_SCRIPT) + " " + args + " " + Quote(mac),
                 &out) != 0) {
        failed.push_back(std::string("check-sample-mac ") + when + ":\n" + out);
    }
    if (Head(mac + "/disks/disk0.img", 446) != m.sector0) {
        failed.push_back(std::string("sector 0 bytes 0-445 are not the original's ") + when);
    }
    if (shell("mdir -b -i disk0.img@@" + std::to_string(m.efiStart * 512) + " ::/KZNRST00") == 0) {
        failed.push_back(std::string("KZNRST00 is left on the EFI partition ") + when);
    }
    if (shell("dd if=disk0.img of=efi.img bs=1M iflag=skip_bytes,count_bytes skip=" +
              std::to_string(m.efiStart * 512) + " count=" + std::to_string(m.efiSectors * 512) +
              " conv=sparse status=none && fsck.fat -n efi.img; s=$?; rm -f efi.img; exit $s") !=
        0) {
        failed.push_back(std::string("fsck.fat -n on the EFI partition ") + when + ":\n" + out);
    }
    return failed;
}

// With ORV_KEEP_FAILED_CUTS naming a folder, the machine of a failed point
// is kept there with its write trace and what was run, for the next look.
std::string KeepFailedMachine(const std::string& mac, const std::string& trace,
                              const std::string& what) {
    const char* keep = std::getenv("ORV_KEEP_FAILED_CUTS");
    if (keep == nullptr || *keep == '\0') {
        return "";
    }
    static std::atomic<int> kept{0};
    const std::string to =
        std::string(keep) + "/" + std::to_string(::getpid()) + "-" + std::to_string(kept++);
    RunShell("mkdir -p " + Quote(to) + " && cp -a --sparse=always " + Quote(mac) + " " + Quote(to) +
             "/ && { cp " + Quote(trace) + " " + Quote(to) +
             "/ 2>/dev/null; true; } && printf '%s\\n' " + Quote(what) + " >" +
             Quote(to + "/what"));
    return to;
}

std::vector<std::string> RunCutPoint(const CutPoint& p, const Machine& m, const std::string& dir) {
    std::vector<std::string> failed;
    const std::string mac = dir + "/mac";
    // The cut run's writes and synchronizes, kept with a failed point.
    const std::string trace = dir + "/cut.trace";
    if (RunShell("mkdir -p " + Quote(dir + "/run") + " && rm -f " + Quote(trace) +
                 " && cp -a --sparse=always " + Quote(p.from) + " " + Quote(mac)) != 0) {
        return {"could not copy the machine"};
    }
    auto helper = [&](const std::string& args, const std::string& env, std::string* err) {
        const std::string e = dir + "/helper.err";
        const int status = RunShell("(cd " + Quote(dir + "/run") + " && SIMMAC_ROOT=" + Quote(mac) +
                                    " " + kFastClock + " " + env + " " + Quote(HELPER_PROGRAM) +
                                    " " + args + " >/dev/null 2>" + Quote(e) + ")");
        *err = ReadFile(e);
        return status;
    };
    auto check = [&](const std::string& args, const char* when) {
        for (std::string& f : CheckMachine(mac, m, args, when)) {
            failed.push_back(std::move(f));
        }
    };

    std::string err;
    const std::string traced = "SIMMAC_WRITE_TRACE=" + Quote(trace);
    if (p.killAfterMs >= 0) {
        // A crash: every write that went through stays.
        const int status =
            RunShell("cd " + Quote(dir + "/run") + " && { SIMMAC_ROOT=" + Quote(mac) + " " +
                     kFastClock + " " + traced + " " + Quote(HELPER_PROGRAM) + " " + p.resize +
                     " >/dev/null 2>&1 & h=$!; sleep " + std::to_string(p.killAfterMs / 1000.0) +
                     "; kill -9 $h 2>/dev/null; wait $h; }");
        if (status != 137 && status != 0) {
            failed.push_back("the killed resize ended with " + std::to_string(status));
        }
    } else if (int status = helper(p.resize, p.env + " " + traced, &err);
               status != kPowerCutStatus) {
        // The helper says why it stopped in the machine's system log.
        failed.push_back("the cut resize ended with " + std::to_string(status) + ":\n" + err +
                         "system log:\n" + ReadFile(mac + "/run/system.log"));
    }
    const int listed = helper("list", "", &err);
    const Listing next = ParseListing(err);
    if (listed != 0 || next.disks != 1 || next.badLayout) {
        failed.push_back("the next start's list (" + std::to_string(listed) + "):\n" + err);
    }
    check("--cut " + p.sizes, "after the next start");
    if (!p.second.empty() && failed.empty()) {
        if (int status = helper(p.second, "", &err); status != 0) {
            failed.push_back("the second resize ended with " + std::to_string(status) + ":\n" +
                             ReadFile(mac + "/run/system.log"));
        } else {
            // The second resize plans from the layout the cut left, and
            // reaches the size it was asked for.
            check("--left-size " + std::to_string(p.otherSize), "after the second resize");
        }
    }
    if (!failed.empty()) {
        const std::string kept = KeepFailedMachine(
            mac, trace, p.resize + " " + p.env + " killed after " + std::to_string(p.killAfterMs));
        if (!kept.empty()) {
            failed.push_back("the machine is kept in " + kept);
        }
    }
    RunShell("rm -rf " + Quote(mac) + " " + Quote(trace));
    return failed;
}

// The counts of writes at which the resize synchronizes the disk, and the
// number it makes, from an uncut run of `resize` on a copy of `from`; its
// time in ms. A cut after k writes ends the resize for k below `writes`.
struct WriteTrace {
    std::vector<uint64_t> syncs;
    uint64_t writes = 0;
    int ms = 0;
    uint64_t LastCut() const { return writes - 1; }
};

WriteTrace TraceResize(const std::string& from, const std::string& resize, const std::string& dir) {
    WriteTrace t;
    const std::string mac = dir + "/mac";
    const std::string trace = dir + "/trace.txt";
    RunShell("mkdir -p " + Quote(dir + "/run") + " && rm -rf " + Quote(mac) + " " + Quote(trace) +
             " && cp -a --sparse=always " + Quote(from) + " " + Quote(mac));
    const auto began = std::chrono::steady_clock::now();
    const int status = RunShell("cd " + Quote(dir + "/run") + " && SIMMAC_ROOT=" + Quote(mac) +
                                " " + kFastClock + " SIMMAC_WRITE_TRACE=" + Quote(trace) + " " +
                                Quote(HELPER_PROGRAM) + " " + resize + " >/dev/null 2>&1");
    t.ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count());
    std::istringstream in(ReadFile(trace));
    std::string what;
    uint64_t n = 0;
    while (status == 0 && in >> what >> n) {
        if (what == "sync" && (t.syncs.empty() || t.syncs.back() != n)) {
            t.syncs.push_back(n);
        } else if (what == "end") {
            t.writes = n;
        }
    }
    RunShell("rm -rf " + Quote(mac));
    return t;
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
        m_machine.sector0 = Head(Image(), 446);
        std::istringstream layout(ReadFile(m_mac + "/disks/disk0.layout"));
        std::string name;
        uint64_t start = 0, sectors = 0;
        while (layout >> name >> start >> sectors) {
            if (name == "disk0s1") {
                m_machine.efiStart = start;
                m_machine.efiSectors = sectors;
            }
        }
        ASSERT_GT(m_machine.efiSectors, 0u) << "the EFI partition in disk0.layout";
    }

    // A fresh copy of the sample machine (or of the machine in `from`) in
    // m_mac.
    void Fresh(const std::string& from = "") {
        ++m_copies;
        const std::string source = from.empty() ? std::string(*pristineDir_ / "mac") : from;
        m_mac = m_work / ("mac" + std::to_string(m_copies));
        ASSERT_EQ(RunShell("cp -a --sparse=always " + Quote(source) + " " + Quote(m_mac)), 0);
    }
    std::string Image() const { return m_mac + "/disks/disk0.img"; }

    // Runs the helper on m_mac from a folder of its own.
    HelperRun Helper(const std::string& args, const std::string& env = "") {
        HelperRun r;
        const std::string out = m_work / "helper.out", err = m_work / "helper.err";
        r.status = RunShell("(cd " + Quote(m_work.path()) + " && SIMMAC_ROOT=" + Quote(m_mac) +
                            " " + kFastClock + " " + env + " " + Quote(HELPER_PROGRAM) + " " +
                            args + " >" + Quote(out) + " 2>" + Quote(err) + ")");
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
        std::istringstream in(ReadFile(m_mac + "/run/system.log"));
        std::string line, last;
        const std::string mark = "<Critical>: ";
        while (std::getline(in, line)) {
            if (line.find(mark) != std::string::npos) {
                last = line.substr(line.find(mark) + mark.size());
            }
        }
        return last;
    }
    // scripts/check-sample-mac on m_mac; its exit status.
    int Check(const std::string& args, std::string* out) const {
        return RunShell("VOZDFS=" + Quote(HELPER_VOZDFS) + " PATH=\"$PATH:/sbin:/usr/sbin\" " +
                            Quote(HELPER_CHECK_SCRIPT) + " " + args + " " + Quote(m_mac),
                        out);
    }
    void ExpectChecksPass(const std::string& args) const {
        std::string out;
        EXPECT_EQ(Check(args, &out), 0) << out;
    }
    // The contents of every disk image of m_mac.
    std::string Digests() const {
        std::string all;
        for (const char* disk : {"disk0", "disk1", "disk2"}) {
            const std::string sum =
                plat::testing::SparseSha256Of(m_mac + "/disks/" + disk + ".img");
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
        ASSERT_EQ(RunShell("cd " + Quote(m_mac + "/disks") + " && PATH=\"$PATH:/sbin:/usr/sbin\" " +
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

    void CutSweep(const std::string& from, const std::string& resize, const std::string& second,
                  uint64_t otherSize, const std::string& sizes, size_t points, size_t secondEvery,
                  uint64_t seed);
    void CacheCutSweep(const std::string& from, const std::string& resize, const std::string& sizes,
                       uint64_t seed);
    void RunPoints(const std::vector<std::pair<std::string, CutPoint>>& points);
    struct Directions {
        uint64_t size = 0, target = 0;
        std::string small, sizes, shrink, grow;
    };
    void SetUpDirections(Directions* d);

    TempDir m_work;
    std::string m_mac;
    int m_copies = 0;
    Machine m_machine;
    static TempDir* pristineDir_;
    static std::string* makeError_;
};

TempDir* MainJob::pristineDir_ = nullptr;
std::string* MainJob::makeError_ = nullptr;

TEST_F(MainJob, TheSampleMacStartsFromItsExternalDiskAndPassesEveryCheck) {
    EXPECT_NE(ReadFile(m_mac + "/system.json").find("\"root_volume\": \"disk2s1\""),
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
        const char* check;           // the check that must fail; the others are skipped
        const char* says = nullptr;  // a text its failure must hold, when given
    };
    const Case cases[] = {
        {"the Windows slot no longer active",
         "printf '\\000' | dd of=disk0.img bs=1 seek=478 conv=notrunc status=none", "",
         "hybrid-mbr"},
        {"the alternate volume header of Macintosh HD wiped",
         "dd if=/dev/zero of=disk0.img bs=512 count=2 conv=notrunc status=none seek=" +
             std::to_string(macLast - 1),
         "", "hfs"},
        {"the free-block count of Macintosh HD one too low",
         "python3 -c 'import struct; f = open(\"disk0.img\", \"r+b\"); f.seek(" +
             std::to_string(macFirst * 512 + 1024 + 48) +
             "); n = struct.unpack(\">I\", f.read(4))[0]; f.seek(-4, 1); "
             "f.write(struct.pack(\">I\", n - 1))'",
         "", "hfs"},
        // Only our check reads the count: the failure is its exit status.
        {"the catalog header of Macintosh HD counting five leaf records too many",
         "python3 -c 'import struct; f = open(\"disk0.img\", \"r+b\"); base = " +
             std::to_string(macFirst * 512) +
             "; f.seek(base + 1024 + 0x28); bs = struct.unpack(\">I\", f.read(4))[0]; "
             "f.seek(base + 1024 + 0x120); start = struct.unpack(\">I\", f.read(4))[0]; "
             "at = base + start * bs + 14 + 6; f.seek(at); "
             "n = struct.unpack(\">I\", f.read(4))[0]; f.seek(at); "
             "f.write(struct.pack(\">I\", n + 5))'",
         "", "hfs", "vozdfs check exited 4 (errors left)"},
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
        {"Macintosh HD with a new GUID and no name", "sgdisk -u 2:R -c 2:'' disk0.img >/dev/null",
         "", "layout"},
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
        if (c.says != nullptr) {
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
        }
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

// A size below the minimum is carried out to the minimum, which is what
// the resize then has to reach: it succeeds.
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
        {"the Windows GPT entry deleted, its MBR slot kept", kGptEntryDeleted, true, "--new-ids"},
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
        const std::string mbr = m_work / "mbr.bin";
        switch (c.shape) {
            case kGptEntryDeleted:
                // sgdisk rewrites the hybrid MBR; sector 0 goes back.
                Shell("dd if=disk0.img of=" + Quote(mbr) + " bs=512 count=1 status=none && " +
                      "sgdisk -d 3 disk0.img >/dev/null && dd if=" + Quote(mbr) +
                      " of=disk0.img bs=512 count=1 conv=notrunc status=none");
                break;
            case kVolumeAndSlotShrunk: {
                const std::string ntfs = m_work / "ntfs.img";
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

// Runs the points on a few workers (the machines are copies of their own)
// and fails the test for each point that failed, naming what.
void MainJob::RunPoints(const std::vector<std::pair<std::string, CutPoint>>& points) {
    const Machine m = m_machine;
    std::vector<std::vector<std::string>> results(points.size());
    std::atomic<size_t> next{0};
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers =
        std::min<unsigned>({4u, std::max(1u, hardware / 2), unsigned(points.size())});
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            for (size_t i; (i = next.fetch_add(1)) < points.size();) {
                results[i] =
                    RunCutPoint(points[i].second, m, m_work / ("point" + std::to_string(w)));
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    size_t bad = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        for (const std::string& f : results[i]) {
            ADD_FAILURE() << points[i].first << ": " << f;
        }
        bad += results[i].empty() ? 0 : 1;
    }
    EXPECT_EQ(bad, 0u) << "of " << points.size() << " points";
}

// The power goes after the k-th write of `resize` run on the machine in
// `from` (`points` values of k: the first, the last and seeded ones between), and once
// the process is killed at a seeded time; the next start (list) completes
// or stops the interrupted step: sector 0 is what it was, no "KZNRST00" is
// left and fsck.fat finds the EFI partition clean, and the disk passes
// every check at the old or the new size. The helper answers the restart's
// question with "stop": a cut while BOOTCAMP grows into the room it was
// given leaves it moved at its old size, one while it shrinks leaves it
// shrunk where it was, free space after it either way (--cut). After every
// `secondEvery`-th point the resize to the other size (`second`) must pass
// the checks too.
// The write counts at which the resize synchronizes the disk after more
// than one write: the end of a step whose writes the next one relies on.
std::vector<uint64_t> StepEnds(const WriteTrace& trace) {
    std::vector<uint64_t> ends;
    uint64_t previous = 0;
    for (uint64_t k : trace.syncs) {
        if (k - previous > 1 && k <= trace.LastCut()) {
            ends.push_back(k);
        }
        previous = k;
    }
    return ends;
}

void MainJob::CutSweep(const std::string& from, const std::string& resize,
                       const std::string& second, uint64_t otherSize, const std::string& sizes,
                       size_t points, size_t secondEvery, uint64_t seed) {
    const WriteTrace trace = TraceResize(from, resize, m_work / "trace");
    ASSERT_GT(trace.writes, 1u) << "the uncut resize";
    std::mt19937_64 seeded(seed);
    std::set<uint64_t> counts = {1, trace.LastCut()};
    // Half of the points at the ends of steps (where a step's record
    // changes), the rest seeded over all the writes.
    const std::vector<uint64_t> ends = StepEnds(trace);
    const size_t stride = std::max<size_t>(1, 2 * ends.size() / points);
    for (size_t i = 0; i < ends.size() && counts.size() < points / 2; i += stride) {
        counts.insert(ends[i]);
    }
    while (counts.size() < std::min<uint64_t>(points, trace.LastCut())) {
        counts.insert(1 + seeded() % trace.LastCut());
    }
    std::vector<std::pair<std::string, CutPoint>> list;
    size_t n = 0;
    for (uint64_t k : counts) {
        CutPoint p{from,     resize, "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k),
                   -1,       sizes,  n++ % secondEvery == 0 ? second : "",
                   otherSize};
        list.push_back({resize + ": power cut after " + std::to_string(k) + " of " +
                            std::to_string(trace.writes) + " writes",
                        p});
    }
    const int ms = int(seeded() % uint64_t(std::max(1, trace.ms)));
    list.push_back(
        {resize + ": killed after " + std::to_string(ms) + " ms of " + std::to_string(trace.ms),
         CutPoint{from, resize, "", ms, sizes, second, otherSize}});
    RunPoints(list);
}

// As CutSweep with the drive's cache lost at the cut (a seeded part of the
// writes not yet synchronized): cut at the first and the last write, at
// the end of every step, all its writes still unflushed (a step of one
// write lost is a cut before it, which the main sweep covers), and at a
// few seeded writes.
void MainJob::CacheCutSweep(const std::string& from, const std::string& resize,
                            const std::string& sizes, uint64_t seed) {
    const WriteTrace trace = TraceResize(from, resize, m_work / "trace");
    ASSERT_GT(trace.writes, 1u) << "the uncut resize";
    std::set<uint64_t> counts = {1, trace.LastCut()};
    for (uint64_t k : StepEnds(trace)) {
        counts.insert(k);
    }
    // And some anywhere: a resize that never synchronizes has no steps.
    std::mt19937_64 seeded(seed);
    for (size_t added = 0; added < 8 && counts.size() < trace.LastCut(); ++added) {
        counts.insert(1 + seeded() % trace.LastCut());
    }
    std::vector<std::pair<std::string, CutPoint>> list;
    for (uint64_t k : counts) {
        // The first and the last lose all that is unflushed; the others a
        // seeded part, which shows a write order that no flush holds.
        const std::string loss =
            "SIMMAC_POWER_CUT_LOSES_UNFLUSHED=" +
            (k == 1 || k == trace.LastCut() ? "all" : std::to_string(seed + k));
        list.push_back({resize + ": power cut after " + std::to_string(k) + " of " +
                            std::to_string(trace.writes) + " writes, " + loss,
                        CutPoint{from, resize,
                                 "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k) + " " + loss,
                                 -1, sizes, "", 0}});
    }
    RunPoints(list);
}

// Both directions of the sweeps: Windows given 256 MiB and Macintosh HD
// taking it back, from the machine after the first resize (in d->small).
void MainJob::SetUpDirections(Directions* d) {
    d->size = List().size;
    d->target = d->size - 256 * kMiB;
    // Made once for the binary, beside the pristine machine.
    d->small = *pristineDir_ / "small";
    d->sizes =
        "--left-size " + std::to_string(d->size) + " --left-size " + std::to_string(d->target);
    d->shrink = "resize disk0s2 " + std::to_string(d->target);
    d->grow = "resize disk0s2 " + std::to_string(d->size);
    if (RunShell("test -d " + Quote(d->small)) == 0) {
        return;
    }
    HelperRun r;
    if (!Resize(d->target, &r)) {
        SKIP_WHILE_NOT_BUILT("a part of the resize is not built in the engine yet (" + Critical() +
                             ")");
    }
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    ASSERT_EQ(RunShell("cp -a --sparse=always " + Quote(m_mac) + " " + Quote(d->small)), 0);
}

TEST_F(MainJob, AResizeCutAfterAnyWriteEndsWholeAtTheNextStart) {
    Directions d;
    SetUpDirections(&d);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    // Windows gets the room: BOOTCAMP moves, then grows. Every point is
    // resized back.
    CutSweep(*pristineDir_ / "mac", d.shrink, d.grow, d.size, d.sizes, 32, 1, 51);
    // Macintosh HD takes the room back: BOOTCAMP shrinks, then moves; a
    // spread of the points is resized again.
    CutSweep(d.small, d.grow, d.shrink, d.target, d.sizes, 32, 4, 52);
}

TEST_F(MainJob, AResizeCutWithTheDrivesCacheLostEndsWholeToo) {
    Directions d;
    SetUpDirections(&d);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    CacheCutSweep(*pristineDir_ / "mac", d.shrink, d.sizes, 5100);
    CacheCutSweep(d.small, d.grow, d.sizes, 5200);
}

// The main job as a user meets it after interruptions, on a Boot Camp
// disk with many files on both sides (make-sample-mac --files 320,60):
// Windows is given 256 MiB and Macintosh HD takes them back; then ten
// resizes alternating between the two sizes are interrupted in turn, half
// killed at a seeded moment, half cut by the power after a seeded write
// (some with the drive's cache lost), each followed by the next start
// (list). After each, nothing is lost: the limits list offers stay within
// a cylinder and 16 MiB of the first ones, and the disk passes every check
// at either size. Then one whole resize to the original size gives the
// original layout back (EFI, Macintosh HD's start and size, BOOTCAMP's
// start and end, within the alignment) and exits 0.
TEST_F(MainJob, InterruptedResizesLoseNoSpaceAndTheFirstSizeGivesTheFirstLayout) {
    ORV_REQUIRE_TOOL("fls");
    m_mac = m_work / "many";
    std::string out;
    ASSERT_TRUE(plat::testing::MakeSampleMac(m_mac, &out, "disk2s1", "--files 320,60")) << out;
    Machine machine = m_machine;
    machine.sector0 = Head(Image(), 446);
    const auto efi = Extent(1);
    const auto mac = Extent(2);
    const auto bootcamp = Extent(3);
    const Listing first = List();
    ASSERT_EQ(first.disks, 1);
    const uint64_t big = first.size;
    const uint64_t small = big - 256 * kMiB;
    HelperRun r;
    if (!Resize(small, &r)) {
        SKIP_WHILE_NOT_BUILT("a part of the resize is not built in the engine yet (" + Critical() +
                             ")");
    }
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    ASSERT_TRUE(Resize(big, &r));
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;

    enum Kind { kKill, kCut, kCutCacheLost };
    const Kind kinds[10] = {kKill,         kCut,  kCutCacheLost, kKill,         kCut,
                            kCutCacheLost, kKill, kKill,         kCutCacheLost, kKill};
    const std::string sizes =
        "--left-size " + std::to_string(big) + " --left-size " + std::to_string(small);
    const double slack = kAlignment + 16.0 * kMiB;
    std::mt19937_64 seeded(4021);
    for (int i = 0; i < 10; ++i) {
        const std::string resize = "resize disk0s2 " + std::to_string(i % 2 == 0 ? small : big);
        SCOPED_TRACE(std::to_string(i) + ": " + resize);
        // The resize's writes and time, uncut, on a copy.
        const WriteTrace trace = TraceResize(m_mac, resize, m_work / "trace");
        ASSERT_GT(trace.writes, 1u);
        if (kinds[i] == kKill) {
            const int ms = int(seeded() % uint64_t(std::max(1, trace.ms)));
            const int status =
                RunShell("cd " + Quote(m_work.path()) + " && { SIMMAC_ROOT=" + Quote(m_mac) + " " +
                         kFastClock + " " + Quote(HELPER_PROGRAM) + " " + resize +
                         " >/dev/null 2>&1 & h=$!; sleep " + std::to_string(ms / 1000.0) +
                         "; kill -9 $h 2>/dev/null; wait $h; }");
            EXPECT_TRUE(status == 137 || status == 0) << "killed after " << ms << " ms: " << status;
        } else {
            const uint64_t k = 1 + seeded() % trace.LastCut();
            std::string env = "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k);
            if (kinds[i] == kCutCacheLost) {
                env += " SIMMAC_POWER_CUT_LOSES_UNFLUSHED=" + std::to_string(seeded() % 1000);
            }
            r = Helper(resize, env);
            EXPECT_EQ(r.status, kPowerCutStatus) << env << "\n" << r.err;
        }
        const Listing next = List();
        EXPECT_EQ(next.disks, 1);
        EXPECT_FALSE(next.badLayout);
        EXPECT_NEAR(double(next.max), double(first.max), slack) << "the space offered";
        EXPECT_NEAR(double(next.min), double(first.min), slack);
        for (const std::string& f : CheckMachine(m_mac, machine, "--cut " + sizes, "after it")) {
            ADD_FAILURE() << f;
        }
        if (HasFailure()) {
            return;
        }
    }

    r = Helper("resize disk0s2 " + std::to_string(big));
    ASSERT_EQ(r.status, 0) << Critical() << "\n" << r.err;
    EXPECT_EQ(Extent(1), efi);
    const auto macNow = Extent(2);
    const auto bootcampNow = Extent(3);
    EXPECT_EQ(macNow.first, mac.first);
    EXPECT_NEAR(double(macNow.second), double(mac.second), kAlignment / 512);
    EXPECT_NEAR(double(bootcampNow.first), double(bootcamp.first), kAlignment / 512);
    EXPECT_EQ(bootcampNow.second, bootcamp.second);
    for (const std::string& f :
         CheckMachine(m_mac, machine, "--left-size " + std::to_string(big), "at the end")) {
        ADD_FAILURE() << f;
    }
}

// Macintosh HD with the hostile HFS+ tree (make-sample-mac --hostile): it
// lies past 768 MiB, so the resize to 768 MiB moves all of it. After that
// resize and after the one back, check-sample-mac finds every entry by its
// identifier (fls: r/r, d/d, l/l) and every manifest file's checksum by it
// (icat).
TEST_F(MainJob, AHostileMacintoshHdShrinksAndGrowsBackWhole) {
    ORV_REQUIRE_TOOL("fallocate", "fls");
    m_mac = m_work / "hostile";
    std::string out;
    ASSERT_TRUE(plat::testing::MakeSampleMac(m_mac, &out, "disk2s1", "--hostile")) << out;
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
