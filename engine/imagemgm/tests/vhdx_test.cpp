// VHDX images through orvimg, judged by the tools people already trust:
// what we make passes qemu-img and libvhdi; what qemu makes and writes reads
// byte for byte; a write cut after each of its file writes, logged or not,
// leaves an image qemu-img accepts and that reads old or new, with qemu's
// replay and ours agreeing; differencing children read as parent plus their
// writes and name their parent to libvhdi; a pending log or a changed parent
// is refused without touching the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "image_test_kit.h"
#include "testing/tools.h"
#include "vhdx_log_writer.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;

using imtest::kMiB;
using imtest::Orvimg;
using imtest::Pattern;
using imtest::Sha;

// The code of an open refused for a pending log or a parent that changed.
const char* const kRefused = "0xA0000E09";

class VhdxTest : public ::testing::Test {
public:
    std::string Path(const std::string& name) { return m_dir / name; }

    // The whole disk as orvimg reads it, into `file`; "" when the read fails.
    std::string ReadAll(const std::string& image, uint64_t bytes, const std::string& file) {
        if (RunShell(Quote(ORVIMG_PATH) + " read " + Quote(image) + " 0 " + std::to_string(bytes) +
                     " > " + Quote(file)) != 0) {
            return "";
        }
        return ReadFile(file);
    }

    // The disk as qemu reads it.
    std::string QemuRaw(const std::string& image) {
        const std::string raw = Path("qemu.raw");
        std::remove(raw.c_str());
        std::string out;
        EXPECT_EQ(
            RunShell("qemu-img convert -f vhdx -O raw " + Quote(image) + " " + Quote(raw), &out), 0)
            << out;
        std::string bytes = ReadFile(raw);
        std::remove(raw.c_str());
        return bytes;
    }

    void TearDown() override { Unmount(); }
    void Unmount() {
        if (!m_mount.empty()) {
            RunShell("umount " + Quote(m_mount) + " 2>/dev/null");
            m_mount.clear();
        }
    }

    void ExpectQemuCheckClean(const std::string& image, const std::string& what) {
        std::string out;
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(image), &out), 0) << what << out;
    }

    TempDir m_dir;
    std::string m_mount;  // a FUSE mount to undo
};

// A sparse source: data at the start, across the first 32 MiB block
// boundary, and in the last, partial block of a 70 MiB disk.
std::string SourceDisk() {
    std::string s(70 * kMiB, '\0');
    const std::string a = Pattern(3 * kMiB + 700, 1);
    s.replace(kMiB / 2, a.size(), a);
    s.replace(32 * kMiB - 2500, 5000, Pattern(5000, 2));
    s.replace(69 * kMiB + 4096, 5000, Pattern(5000, 3));
    return s;
}

// Fixed and dynamic images we convert from a raw source, in both sector
// sizes, logged or not: qemu-img finds them clean and equal to the source,
// libvhdi sees their type, size and sector size; writes into stored and
// new blocks are what qemu then reads. qemu opens only 512-byte logical
// sectors: 4 KiB images are read back by orvimg instead.
TEST_F(VhdxTest, OursPassQemuAndLibvhdi) {
    ORV_REQUIRE_TOOL("qemu-img", "vhdiinfo");
    const std::string raw = Path("s.raw");
    std::string source = SourceDisk();
    ASSERT_TRUE(WriteFile(raw, source));
    const std::string page83 = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    // The same identifier as stored: its first three fields little-endian.
    const std::string page83Bytes(
        "\xe0\x04\x25\x3f\x89\x4f\xd3\x11\x9a\x0c\x03\x05\xe8\x2c\x33\x01", 16);
    struct Case {
        const char* options;
        const char* mode;
        const char* type;
        uint32_t sector;
    } const cases[] = {
        {"", "", "Dynamic", 512},
        {"allocation_policy=all", "", "Fixed", 512},
        {"allocation_policy=none,sector_size=4096", "", "Dynamic", 4096},
        {"vhdx:page83=3f2504e0-4f89-11d3-9a0c-0305e82c3301", "--logged ", "Dynamic", 512},
        {"allocation_policy=all,sector_size=4096", "--logged ", "Fixed", 4096},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.mode) + c.options;
        const std::string img = Path("o.vhdx");
        std::remove(img.c_str());
        std::string out;
        const std::string options = c.options[0] != '\0' ? std::string("-o ") + c.options : "";
        ASSERT_EQ(Orvimg(std::string(c.mode) + "convert " + options + " vhdx raw:" + Quote(raw) +
                             " " + Quote(img),
                         &out),
                  0)
            << what << out;
        const bool qemu = c.sector == 512;
        if (qemu) {
            ExpectQemuCheckClean(img, what);
            EXPECT_EQ(
                RunShell("qemu-img compare -f raw -F vhdx " + Quote(raw) + " " + Quote(img), &out),
                0)
                << what << out;
        } else {
            EXPECT_TRUE(ReadAll(img, source.size(), Path("back.raw")) == source) << what;
        }
        ASSERT_EQ(RunShell("vhdiinfo " + Quote(img), &out), 0) << out;
        // Fixed images: see FixedImagesAreFixedForLibvhdi.
        if (std::string(c.type) == "Dynamic") {
            EXPECT_NE(out.find("Disk type\t\t: Dynamic"), std::string::npos) << what << out;
        }
        EXPECT_NE(out.find("(73400320 bytes)"), std::string::npos) << what << out;
        EXPECT_NE(out.find("Bytes per sector\t: " + std::to_string(c.sector) + " bytes"),
                  std::string::npos)
            << what << out;
        const std::string file = ReadFile(img);
        EXPECT_EQ(file.find(page83Bytes) != std::string::npos,
                  what.find(page83) != std::string::npos)
            << what << ": the disk identifier as given";
        ASSERT_EQ(Orvimg("info " + Quote(img), &out), 0) << out;
        EXPECT_NE(out.find("format: vhdx"), std::string::npos) << out;
        EXPECT_NE(out.find("size: 73400320\n"), std::string::npos) << out;
        EXPECT_NE(out.find("sector size: " + std::to_string(c.sector) + "\n"), std::string::npos)
            << out;

        // Into a stored block, across a block boundary and into the empty
        // block between.
        ASSERT_TRUE(WriteFile(Path("p.bin"), Pattern(70000, 4)));
        std::string changed = source;
        for (uint64_t at : {uint64_t{6000000}, 64 * kMiB - 8192, 40 * kMiB + 512}) {
            ASSERT_EQ(Orvimg(std::string(c.mode) + "write " + Quote(img) + " " +
                                 std::to_string(at) + " " + Quote(Path("p.bin")),
                             &out),
                      0)
                << what << out;
            changed.replace(at, 70000, Pattern(70000, 4));
        }
        ASSERT_TRUE(WriteFile(Path("c.raw"), changed));
        if (qemu) {
            ExpectQemuCheckClean(img, what + " written");
            EXPECT_EQ(RunShell("qemu-img compare -f raw -F vhdx " + Quote(Path("c.raw")) + " " +
                                   Quote(img),
                               &out),
                      0)
                << what << out;
        } else {
            EXPECT_TRUE(ReadAll(img, source.size(), Path("back.raw")) == changed) << what;
        }
    }
    // Keys VHDX does not take, and values out of range, are refused.
    for (const char* bad :
         {"vhd:type=fixed", "sector_size=1024", "vhdx:page83=3f2504e0", "allocation_policy"}) {
        std::string out;
        EXPECT_EQ(Orvimg(std::string("create -o ") + bad + " vhdx " + Quote(Path("x.vhdx")) + " 8M",
                         &out),
                  1)
            << bad;
        EXPECT_NE(out.find(std::string("unknown key ") + bad), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(Orvimg("create -o sector_size=4096 vhdx " + Quote(Path("x.vhdx")) + " 8390144", &out),
              1)
        << "not a multiple of the sector";
    EXPECT_NE(RunShell("test -e " + Quote(Path("x.vhdx"))), 0) << "nothing left by the refusals";
}

// libvhdi, like qemu, knows a fixed image by the file parameters' "leave
// blocks allocated" bit.
TEST_F(VhdxTest, FixedImagesAreFixedForLibvhdi) {
    ORV_REQUIRE_TOOL("vhdiinfo");
    for (const char* mode : {"", "--logged "}) {
        const std::string img = Path(std::string("f") + (mode[0] != '\0' ? "l" : "") + ".vhdx");
        std::string out;
        ASSERT_EQ(Orvimg(std::string(mode) + "create -o allocation_policy=all vhdx " + Quote(img) +
                             " 40M",
                         &out),
                  0)
            << out;
        ASSERT_EQ(RunShell("vhdiinfo " + Quote(img), &out), 0) << out;
        EXPECT_NE(out.find("Disk type\t\t: Fixed"), std::string::npos) << mode << out;
    }
}

// Images qemu makes, fixed and dynamic with its block, zero-state and log
// options, filled by qemu-io (zero writes among them): orvimg reads and
// converts them byte for byte, and what orvimg writes into them qemu then
// reads, the image still clean.
TEST_F(VhdxTest, QemuImagesReadByteEqual) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "cmp");
    struct Case {
        const char* options;
        const char* mode;  // how orvimg writes into it
    } const cases[] = {
        {"-o subformat=fixed", ""},           {"", ""},
        {"-o block_state_zero=on", ""},       {"-o block_state_zero=off", "--logged "},
        {"-o block_size=1M", "--logged "},    {"-o log_size=4M", "--logged "},
        {"-o block_size=1M,log_size=4M", ""},
    };
    const uint64_t size = 72 * kMiB;
    for (const Case& c : cases) {
        const std::string img = Path("q.vhdx");
        std::string out;
        ASSERT_EQ(RunShell("rm -f " + Quote(img) + " && qemu-img create -q -f vhdx " + c.options +
                               " " + Quote(img) + " 72M",
                           &out),
                  0)
            << out;
        // Data, zeros inside it, a write across the first 32 MiB boundary,
        // a whole block's worth written and then zeroed, and the last MiB.
        ASSERT_EQ(RunShell("qemu-io -f vhdx -c 'write -P 0x5a 1536 4096' "
                           "-c 'write -P 0xa5 3M 1500k' -c 'write -z 3200k 200k' "
                           "-c 'write -P 0x33 33554000 10000' -c 'write -P 0x44 40M 8M' "
                           "-c 'write -z 32M 32M' -c 'write -P 0x77 71M 1M' " +
                               Quote(img) + " >/dev/null",
                           &out),
                  0)
            << out;
        const std::string expect = QemuRaw(img);
        ASSERT_EQ(expect.size(), size);
        EXPECT_EQ(ReadAll(img, size, Path("o.raw")), expect) << c.options;
        std::remove(Path("o.raw").c_str());
        ASSERT_EQ(Orvimg("convert raw " + Quote(img) + " " + Quote(Path("back.raw")), &out), 0)
            << out;
        EXPECT_EQ(ReadFile(Path("back.raw")), expect) << c.options << ": converted";
        std::remove(Path("back.raw").c_str());

        ASSERT_TRUE(WriteFile(Path("w.bin"), Pattern(kMiB + 3000, 5)));
        std::string changed = expect;
        for (uint64_t at : {uint64_t{4100}, 50 * kMiB + 7, 65 * kMiB}) {
            ASSERT_EQ(Orvimg(std::string(c.mode) + "write " + Quote(img) + " " +
                                 std::to_string(at) + " " + Quote(Path("w.bin")),
                             &out),
                      0)
                << c.options << out;
            changed.replace(at, kMiB + 3000, Pattern(kMiB + 3000, 5));
        }
        ExpectQemuCheckClean(img, c.options);
        EXPECT_TRUE(QemuRaw(img) == changed) << c.options << ": our writes as qemu reads them";
    }
}

// A 40 MiB dynamic image of ours (32 MiB blocks, the second one partial)
// with 1 MiB of data in its first block; 1.5 MiB then goes into the second,
// which has no block yet.
void BlockAllocatingSweep(const std::string& dir, imtest::CutSweep* c) {
    const std::string base = dir + "/base.vhdx";
    c->image = dir + "/cut.vhdx";
    c->fresh = "cp " + Quote(base) + " " + Quote(c->image);
    c->dataFile = dir + "/b.bin";
    c->readBytes = "40M";
    c->readFile = dir + "/r.raw";
    c->at = 32 * kMiB + 4096;
    c->maxCuts = 200;
    std::string out;
    ASSERT_EQ(Orvimg("create vhdx " + Quote(base) + " 40M", &out), 0) << out;
    ASSERT_TRUE(WriteFile(dir + "/a.bin", Pattern(kMiB, 10)));
    ASSERT_EQ(Orvimg("write " + Quote(base) + " 0 " + Quote(dir + "/a.bin"), &out), 0) << out;
    const std::string blob = Pattern(kMiB + kMiB / 2, 11);
    ASSERT_TRUE(WriteFile(c->dataFile, blob));
    c->before.assign(40 * kMiB, '\0');
    c->before.replace(0, kMiB, Pattern(kMiB, 10));
    c->after = c->before;
    c->after.replace(c->at, blob.size(), blob);
}

// A log another writer left pending in qemu's image (an entry across the
// region's end, with data and zero descriptors): orvimg refuses to read the
// image and leaves the file as it was; orvimg replay then gives the disk
// qemu-img check -r all gives, clean afterwards.
TEST_F(VhdxTest, ForeignPendingLogRefusedThenReplayed) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "cp");
    namespace lw = vhdx_log_writer;
    const std::string a = Path("a.vhdx");
    const std::string b = Path("b.vhdx");
    std::string out;
    ASSERT_EQ(
        RunShell("qemu-img create -q -f vhdx -o block_size=1M,log_size=1M " + Quote(b) +
                     " 8M && qemu-io -f vhdx -c 'write -P 0x11 0 2M' " + Quote(b) + " >/dev/null",
                 &out),
        0)
        << out;
    // The first payload block: the first MiB past the regions that holds
    // qemu's bytes.
    const std::string file = ReadFile(b);
    const std::string filled(lw::kSector, '\x11');
    uint64_t payload = 0;
    for (uint64_t at = 2 * kMiB; at + lw::kSector <= file.size() && payload == 0; at += kMiB) {
        payload = file.compare(at, lw::kSector, filled) == 0 ? at : 0;
    }
    ASSERT_NE(payload, 0u);
    lw::LogRegion region;
    ASSERT_TRUE(lw::LogRegionOf(b, &region));
    lw::Entry e;
    e.sequence = 9;
    e.tail = region.length - lw::kSector;
    e.logGuid.fill(0x6B);
    e.flushedFileOffset = file.size();
    e.lastFileOffset = file.size();
    e.descriptors = {{payload, 0, Pattern(lw::kSector, 40)},
                     {payload + 2 * lw::kSector, 3 * lw::kSector, ""}};
    ASSERT_NE(lw::WriteEntry(b, region, e.tail, e), ~0u);
    ASSERT_TRUE(lw::SetLogGuid(b, e.logGuid));

    const std::string sha = Sha(b);
    EXPECT_EQ(Orvimg("info " + Quote(b), &out), 1);
    EXPECT_NE(out.find(kRefused), std::string::npos) << out;
    EXPECT_EQ(Orvimg("read " + Quote(b) + " 0 4096", &out), 1);
    EXPECT_EQ(Sha(b), sha) << "a refused open leaves the file";

    ASSERT_EQ(RunShell("cp " + Quote(b) + " " + Quote(a)), 0);
    EXPECT_EQ(RunShell("qemu-img check -q -r all -f vhdx " + Quote(a), &out), 0) << out;
    ASSERT_EQ(Orvimg("replay " + Quote(b), &out), 0) << out;
    EXPECT_NE(out.find("replayed the pending log"), std::string::npos) << out;
    EXPECT_EQ(RunShell("qemu-img compare -q -f vhdx -F vhdx " + Quote(a) + " " + Quote(b), &out), 0)
        << out;
    ExpectQemuCheckClean(b, "replayed");
    std::string expect(2 * kMiB, '\x11');
    expect.replace(0, lw::kSector, Pattern(lw::kSector, 40));
    expect.replace(2 * lw::kSector, 3 * lw::kSector, std::string(3 * lw::kSector, '\0'));
    EXPECT_TRUE(ReadAll(b, 2 * kMiB, Path("b.raw")) == expect);
}

// Without the log: after a cut at every write, qemu-img finds no BAT entry
// past the file and the disk reads old or new, in orvimg and in qemu.
TEST_F(VhdxTest, CutWriteLeavesAValidImage) {
    ORV_REQUIRE_TOOL("qemu-img", "cp");
    imtest::CutSweep c;
    BlockAllocatingSweep(m_dir.path(), &c);
    ASSERT_FALSE(HasFatalFailure());
    int finished = 0;
    imtest::RunCutSweep(c, &finished, [&](int k, bool done, const std::string& got) {
        const std::string what = "cut after " + std::to_string(k);
        ExpectQemuCheckClean(c.image, what);
        const std::string qemu = QemuRaw(c.image);
        ASSERT_EQ(qemu.size(), c.before.size()) << what;
        imtest::ExpectSectorsOldOrNew(qemu, c.before, c.after, "qemu, " + what);
        if (done) {
            EXPECT_TRUE(got == c.after) << what;
            EXPECT_TRUE(qemu == c.after) << what;
        }
    });
    EXPECT_GT(finished, 1) << "the write finishes, after more than one file write";
}

// In logged mode: after a cut at every write, copy A replayed by qemu-img
// and copy B by orvimg replay are the same disk, every sector old or new,
// and both are clean afterwards. While a log is pending a read-only open is
// refused and leaves the file as it was; the replay clears it.
TEST_F(VhdxTest, LoggedCutWriteReplaysAsQemuDoes) {
    ORV_REQUIRE_TOOL("qemu-img", "cp");
    imtest::CutSweep c;
    BlockAllocatingSweep(m_dir.path(), &c);
    ASSERT_FALSE(HasFatalFailure());
    const std::string a = Path("a.vhdx");
    const std::string b = Path("b.vhdx");
    int pending = 0;
    int finished = 0;
    for (int k = 1; k < c.maxCuts && finished == 0; ++k) {
        const std::string what = "cut after " + std::to_string(k);
        ASSERT_EQ(RunShell(c.fresh), 0);
        std::string out;
        const int rc =
            Orvimg("--logged --cut-after " + std::to_string(k) + " write " + Quote(c.image) + " " +
                       std::to_string(c.at) + " " + Quote(c.dataFile),
                   &out);
        ASSERT_TRUE(rc == 99 || rc == 0) << what << out;
        finished = rc == 0 ? k : 0;

        const std::string sha = Sha(c.image);
        const int info = Orvimg("info " + Quote(c.image), &out);
        const bool logPending = info != 0;
        if (logPending) {
            EXPECT_NE(out.find(kRefused), std::string::npos) << what << out;
            EXPECT_NE(Orvimg("read " + Quote(c.image) + " 0 512", &out), 0) << what;
            EXPECT_EQ(Sha(c.image), sha) << what << ": a refused open leaves the file";
            ++pending;
        }
        ASSERT_EQ(RunShell("cp " + Quote(c.image) + " " + Quote(a) + " && cp " + Quote(c.image) +
                           " " + Quote(b)),
                  0);
        EXPECT_EQ(RunShell("qemu-img check -q -r all -f vhdx " + Quote(a), &out), 0) << what << out;
        ASSERT_EQ(Orvimg("replay " + Quote(b), &out), 0) << what << out;
        EXPECT_NE(out.find(logPending ? "replayed the pending log" : "nothing to replay"),
                  std::string::npos)
            << what << out;
        EXPECT_EQ(
            RunShell("qemu-img compare -q -f vhdx -F vhdx " + Quote(a) + " " + Quote(b), &out), 0)
            << what << ": qemu's replay and ours " << out;
        const std::string got = ReadAll(b, c.before.size(), c.readFile);
        ASSERT_EQ(got.size(), c.before.size()) << what;
        imtest::ExpectSectorsOldOrNew(got, c.before, c.after, what);
        if (HasFatalFailure()) {
            return;
        }
        if (finished != 0) {
            EXPECT_TRUE(got == c.after) << what;
        }
        ExpectQemuCheckClean(a, what + ", qemu's replay");
        ExpectQemuCheckClean(b, what + ", our replay");
        ASSERT_EQ(Orvimg("replay " + Quote(b), &out), 0) << out;
        EXPECT_NE(out.find("nothing to replay"), std::string::npos) << what << out;
    }
    EXPECT_GT(finished, 1);
    EXPECT_GT(pending, 0) << "some cut leaves the log pending";
}

// A parent of 40 MiB with data in both its blocks, made and filled by
// orvimg or by qemu, and its child made by orvimg create -b; the child then
// gets writes of whole sectors, part of a sector, across a block boundary of
// the child (1 MiB) and the parent (32 MiB), and where the parent has
// nothing. The child of qemu's parent is made and written in logged mode.
// Returns the parent's disk and what the child should read.
struct Family {
    std::string parent;
    std::string child;
    std::string parentDisk;
    std::string childDisk;
};
constexpr uint64_t kFamilySize = 40 * kMiB;

void MakeFamily(VhdxTest* t, bool qemuParent, Family* f) {
    f->parent = t->Path("p.vhdx");
    f->child = t->Path("c.vhdx");
    RunShell("rm -f " + Quote(f->parent) + " " + Quote(f->child));
    std::string out;
    if (qemuParent) {
        ASSERT_EQ(RunShell("qemu-img create -q -f vhdx " + Quote(f->parent) +
                               " 40M && qemu-io -f vhdx -c 'write -P 0x5a 0 3M' "
                               "-c 'write -P 0x6b 33M 2M' " +
                               Quote(f->parent) + " >/dev/null",
                           &out),
                  0)
            << out;
    } else {
        ASSERT_EQ(Orvimg("create vhdx " + Quote(f->parent) + " 40M", &out), 0) << out;
        ASSERT_TRUE(WriteFile(t->Path("a.bin"), Pattern(3 * kMiB, 20)));
        for (const char* at : {"0", "34603008"}) {
            ASSERT_EQ(Orvimg("write " + Quote(f->parent) + " " + at + " " + Quote(t->Path("a.bin")),
                             &out),
                      0)
                << out;
        }
    }
    f->parentDisk = t->QemuRaw(f->parent);
    ASSERT_EQ(f->parentDisk.size(), kFamilySize);
    const std::string mode = qemuParent ? "--logged " : "";
    ASSERT_EQ(Orvimg(mode + "create -b " + Quote(f->parent) + " vhdx " + Quote(f->child), &out), 0)
        << out;
    ASSERT_TRUE(t->ReadAll(f->child, kFamilySize, t->Path("r.raw")) == f->parentDisk)
        << "a new child reads as its parent";
    f->childDisk = f->parentDisk;
    struct Piece {
        uint64_t at;
        size_t length;
    } const pieces[] = {
        {4096, 8192}, {kMiB + 700, 100}, {32 * kMiB - 3000, 9000}, {38 * kMiB, 1536}};
    uint32_t seed = 30;
    for (const Piece& p : pieces) {
        const std::string data = Pattern(p.length, seed++);
        ASSERT_TRUE(WriteFile(t->Path("w.bin"), data));
        ASSERT_EQ(Orvimg(mode + "write " + Quote(f->child) + " " + std::to_string(p.at) + " " +
                             Quote(t->Path("w.bin")),
                         &out),
                  0)
            << out;
        f->childDisk.replace(p.at, p.length, data);
    }
}

// Children of our parent and of qemu's read as the parent plus their
// writes, leave the parent as it was, and libvhdi sees them differential,
// naming the parent by its identifier; a parent written after the child
// was made is refused, the child's file as it was.
TEST_F(VhdxTest, DifferencingChildren) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "vhdiinfo");
    for (bool qemuParent : {false, true}) {
        const char* name = qemuParent ? "qemu's parent" : "our parent";
        Family f;
        MakeFamily(this, qemuParent, &f);
        ASSERT_FALSE(HasFatalFailure()) << name;
        std::string out;
        ASSERT_EQ(Orvimg("info " + Quote(f.child), &out), 0) << name << out;
        EXPECT_NE(out.find("size: " + std::to_string(kFamilySize) + "\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("parent: "), std::string::npos) << out;
        EXPECT_TRUE(ReadAll(f.child, kFamilySize, Path("r.raw")) == f.childDisk)
            << name << ": parent plus the child's writes";
        EXPECT_TRUE(QemuRaw(f.parent) == f.parentDisk) << name << ": the parent is untouched";

        ASSERT_EQ(RunShell("vhdiinfo " + Quote(f.parent), &out), 0) << out;
        const std::string label = "\tIdentifier\t\t: ";
        const size_t id = out.find(label);
        ASSERT_NE(id, std::string::npos) << out;
        const std::string parentId = out.substr(id + label.size(), 36);
        ASSERT_EQ(RunShell("vhdiinfo " + Quote(f.child), &out), 0) << out;
        EXPECT_NE(out.find("Disk type\t\t: Differential"), std::string::npos) << name << out;
        EXPECT_NE(out.find("Parent identifier\t: " + parentId), std::string::npos) << name << out;

        ASSERT_TRUE(WriteFile(Path("x.bin"), "x"));
        ASSERT_EQ(Orvimg("write " + Quote(f.parent) + " 5000000 " + Quote(Path("x.bin")), &out), 0)
            << out;
        const std::string sha = Sha(f.child);
        EXPECT_EQ(Orvimg("info " + Quote(f.child), &out), 1) << name;
        EXPECT_NE(out.find(kRefused), std::string::npos) << name << out;
        EXPECT_NE(Orvimg("write " + Quote(f.child) + " 0 " + Quote(Path("x.bin")), &out), 0)
            << name;
        EXPECT_EQ(Sha(f.child), sha) << name;
    }
}

// vhdimount, where FUSE mounts are allowed (a mount of the parent alone
// shows it), reads each child through its parent as we do; it finds a VHDX
// parent by "absolute_win32_path" alone.
TEST_F(VhdxTest, VhdimountReadsChildren) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "vhdimount", "cmp");
    if (RunShell("test -c /dev/fuse") != 0) {
        GTEST_SKIP() << "vhdimount: no FUSE device (/dev/fuse) here";
    }
    const std::string mount = Path("mnt");
    ASSERT_EQ(RunShell("mkdir -p " + Quote(mount)), 0);
    for (bool qemuParent : {false, true}) {
        const char* name = qemuParent ? "qemu's parent" : "our parent";
        Family f;
        MakeFamily(this, qemuParent, &f);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(WriteFile(Path("ours.raw"), f.childDisk));
        std::string out;
        m_mount = mount;
        if (RunShell("vhdimount " + Quote(f.parent) + " " + Quote(mount) + " >/dev/null 2>&1") !=
                0 ||
            RunShell("test -e " + Quote(mount + "/vhdi1")) != 0) {
            GTEST_SKIP() << "vhdimount: FUSE mounts are not allowed here";
        }
        Unmount();
        m_mount = mount;
        ASSERT_EQ(RunShell("vhdimount " + Quote(f.child) + " " + Quote(mount) + " 2>&1", &out), 0)
            << name << ": libvhdi finds no parent\n"
            << out;
        ASSERT_EQ(RunShell("test -e " + Quote(mount + "/vhdi2")), 0) << name;
        EXPECT_EQ(RunShell("cmp " + Quote(mount + "/vhdi2") + " " + Quote(Path("ours.raw")), &out),
                  0)
            << name << ": vhdimount " << out;
        Unmount();
    }
}

}  // namespace
