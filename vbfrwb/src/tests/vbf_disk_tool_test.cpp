// The disk a disk archive and its partition archives make, read whole with
// `orv_arc vbf` and through the block, against the source disk: sfdisk and
// sgdisk on its tables, every partition's sectors, fsck.fat on its volumes,
// templates saved and loaded again, links, and archives that are never
// written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "core/host_file_io.h"
#include "vbfrwb/src/tests/vbf_block_kit.h"
#include "vbfrwb/src/vbflnk.h"
#include "vbfrwb/src/vbfrwb.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using vbftest::DiskFields;
using vbftest::Memory;
using vbftest::PartitionFields;

// Path of the tool under test; the build has to define the macro.
const std::string kTool = ORV_ARC_TOOL;

// Always returns length bytes. If the file is missing or short the test is marked as failed, and
// the part that was not read stays zero, so a caller can go on comparing.
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> b(size_t(length), 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        EXPECT_EQ(fseeko(f, off_t(offset), SEEK_SET), 0);
        EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size()) << path;
        std::fclose(f);
    }
    return b;
}

// Any failure of stat counts as absent, not just a missing file.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Start and size count sectors of 512 bytes.
struct Source {
    std::string name;  // archive file name
    uint64_t start;
    uint64_t size;
    bool primary;
};

// A source disk, its partitions made with FAT volumes, and its archives.
class DiskSet {
public:
    // Only a reference to the directory is kept, so the TempDir must outlive this object.
    explicit DiskSet(const TempDir& dir) : m_dir(dir) {}

    std::string Path(const std::string& name) const { return m_dir / name; }

    // Partitions by sfdisk script (MBR) or sgdisk commands (GPT), then a
    // FAT volume in every data partition.
    void Make(bool gpt, uint64_t sectors, const std::vector<Source>& parts) {
        // Make has to run before Archive: it leaves the part list, the disk size, disk.img and one
        // partN.img for each part, and Archive and the later checks build on them.
        m_parts = parts;
        m_sectors = sectors;
        std::string out;
        ASSERT_EQ(
            RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(Path("disk.img")),
                     &out),
            0)
            << out;
        std::string cmd;
        if (gpt) {
            // Entries 1, 21, 41...: the source's entry array is not packed.
            cmd = "sgdisk -o";
            int n = 1;
            for (const Source& p : parts) {
                // sgdisk wants the last sector, not the size. A part at 2048 with 20480 sectors is
                // given as 2048:22527.
                cmd += " -n " + std::to_string(n) + ":" + std::to_string(p.start) + ":" +
                       std::to_string(p.start + p.size - 1) + " -t " + std::to_string(n) + ":0700";
                n += 20;
            }
            cmd += " " + Quote(Path("disk.img"));
        } else {
            std::string script = "label: dos\n";
            bool extended = false;
            for (const Source& p : parts) {
                // The extended partition is written once, just before the first logical one,
                // because sfdisk can place logical partitions only inside an extended one that
                // already exists.
                if (!p.primary && !extended) {
                    // The extended partition spans every logical one.
                    uint64_t end = 0;
                    for (const Source& q : parts) {
                        if (!q.primary) {
                            // The last logical part in the list sets the end, so the parts must be
                            // listed in ascending order.
                            end = q.start + q.size;
                        }
                    }
                    // Starting 2048 sectors early leaves room for the table in front of the first
                    // logical part. With kMbrParts the extended partition starts at 49152 - 2048 =
                    // 47104 and has 92160 - 47104 = 45056 sectors.
                    script += "start=" + std::to_string(p.start - 2048) +
                              ",size=" + std::to_string(end - (p.start - 2048)) + ",type=5\n";
                    extended = true;
                }
                script += "start=" + std::to_string(p.start) + ",size=" + std::to_string(p.size) +
                          ",type=6\n";
            }
            cmd = "printf '" + script + "' | sfdisk " + Quote(Path("disk.img"));
        }
        ASSERT_EQ(RunShell(cmd, &out), 0) << out;
        int n = 0;
        for (const Source& p : parts) {
            // The images are numbered by position in the list. Archive and CheckDisk form the same
            // names, so the order must stay the same everywhere.
            const std::string img = Path("part" + std::to_string(n) + ".img");
            // mkfs.fat counts blocks of 1024 bytes, hence the size in sectors divided by 2; part
            // sizes must be even. Each volume gets its own label and a file holding its number, so
            // mixed-up parts can be told apart. conv=notrunc keeps dd from cutting the disk image
            // off behind the part.
            ASSERT_EQ(RunShell("mkfs.fat -C -F 16 -i " + std::to_string(0x1234 + n) + " -n VOL" +
                                   std::to_string(n) + " " + Quote(img) + " " +
                                   std::to_string(p.size / 2) + " && printf 'file %d\\n' " +
                                   std::to_string(n) + " > " + Quote(Path("f.txt")) +
                                   " && mcopy -i " + Quote(img) + " " + Quote(Path("f.txt")) +
                                   " ::/F.TXT && dd if=" + Quote(img) +
                                   " of=" + Quote(Path("disk.img")) + " bs=512 seek=" +
                                   std::to_string(p.start) + " conv=notrunc status=none",
                               &out),
                      0)
                << out;
            ++n;
        }
    }

    // The partition archives and a disk archive of `kind` referring to them.
    void Archive(uint8_t kind, uint16_t styleBits) {
        // The names are collected in list order and stored in the disk archive, which finds its
        // partition archives through them. They are bare file names, as the archives lie in one
        // folder.
        std::vector<std::string> names;
        int n = 0;
        for (const Source& p : m_parts) {
            PartitionFields f;
            f.start = p.start;
            f.size = p.size;
            f.primary = p.primary;
            const std::string img = Path("part" + std::to_string(n) + ".img");
            const std::vector<uint8_t> data = ReadBytes(img, 0, p.size * 512);
            ASSERT_EQ(
                vbftest::WriteArchive(Path(p.name), vbftest::PartitionHeader(f, 0x100 + n), data),
                0u);
            names.push_back(p.name);
            ++n;
        }
        DiskFields d;
        d.kind = kind;
        d.totalSectors = m_sectors;
        d.heads = 255;
        d.sectors = 63;
        // Whole cylinders only, the rest is dropped: 131072 / 16065 gives 8.
        d.cylinders = m_sectors / (255 * 63);
        d.styleBits = styleBits;
        // Kind 7 carries the whole first track, 63 sectors; the other kinds are given just sector
        // 0.
        const uint64_t bootSectors = kind == 7 ? 63 : 1;
        ASSERT_EQ(vbftest::WriteArchive(Path("disk.vbf"), vbftest::DiskHeader(d, 0x200),
                                        ReadBytes(Path("disk.img"), 0, bootSectors * 512), names),
                  0u);
    }

    // Taken before and after a run, the two maps compare equal only if no archive has changed.
    std::map<std::string, std::string> Hashes() const {
        std::map<std::string, std::string> h;
        h["disk.vbf"] = vbftest::Sha256(Path("disk.vbf"));
        for (const Source& p : m_parts) {
            h[p.name] = vbftest::Sha256(Path(p.name));
        }
        return h;
    }

    const std::vector<Source>& parts() const { return m_parts; }

private:
    const TempDir& m_dir;
    std::vector<Source> m_parts;
    uint64_t m_sectors = 0;
};

// A part as the tool reports it: its place on the written disk, in sectors, which need not be its
// place on the source disk.
struct ToolPart {
    std::string name;
    uint64_t start;
    uint64_t size;
};

// Runs orv_arc vbf; the parts it reports.
int RunVbf(const std::string& args, std::vector<ToolPart>* parts, std::string* out) {
    // Returns the tool's exit code. Lines such as "part: p1.vbf 2048 20480" are picked out of the
    // output; the name may contain no blanks. out must be given, while parts may be null if the
    // caller does not need them.
    const int rc = RunShell(Quote(kTool) + " vbf " + args, out);
    const std::regex re(R"(part: (\S+) (\d+) (\d+))");
    if (parts != nullptr) {
        parts->clear();
        for (std::sregex_iterator it(out->begin(), out->end(), re), end; it != end; ++it) {
            parts->push_back({(*it)[1], std::stoull((*it)[2]), std::stoull((*it)[3])});
        }
    }
    return rc;
}

// The checks of a disk written by the tool against its sources.
void CheckDisk(const DiskSet& set, const TempDir& dir, const std::string& image,
               const std::vector<ToolPart>& parts, bool gpt) {
    std::string out;
    ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &out), 0) << out;
    // sfdisk names a partition by the image path and a number, as in "out.img1 : start= 2048,
    // size= 20480", so the image file's name has to end in "img".
    const std::regex re(R"(img(\d+) : start=\s*(\d+), size=\s*(\d+))");
    std::vector<std::pair<uint64_t, uint64_t>> table;
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
        table.push_back({std::stoull((*it)[2]), std::stoull((*it)[3])});
    }
    // An MBR disk is checked as sgdisk converts it in memory.
    std::string v;
    EXPECT_EQ(RunShell("sgdisk -v " + Quote(image), &v), 0) << v;
    EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
    // sgdisk mentions the MBR when it had to convert one, so the word must be missing on a GPT
    // disk and present on an MBR disk.
    EXPECT_EQ(v.find("MBR") == std::string::npos, gpt) << v;
    // Asserted rather than expected, because the loop below uses one index for both lists.
    ASSERT_EQ(parts.size(), set.parts().size());
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].name);
        EXPECT_EQ(parts[i].name, set.parts()[i].name);
        // The start is not compared with the source, since a part may be placed elsewhere. It only
        // has to be where the partition table says, which is checked next.
        EXPECT_EQ(parts[i].size, set.parts()[i].size);
        bool listed = false;
        for (const auto& t : table) {
            // The table is searched, not compared entry by entry, because on an MBR disk it also
            // lists the extended partition, which is no part of its own.
            listed = listed || (t.first == parts[i].start && t.second == parts[i].size);
        }
        EXPECT_TRUE(listed) << "the table names the part where it lies\n" << out;
        const std::string img = dir / ("part" + std::to_string(i) + ".img");
        const std::string got = dir / "check.img";
        // With a block size of 512, skip and count are the sector numbers the tool reported.
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(got) +
                               " bs=512 status=none skip=" + std::to_string(parts[i].start) +
                               " count=" + std::to_string(parts[i].size),
                           &out),
                  0);
        EXPECT_EQ(vbftest::Sha256(got), vbftest::Sha256(img)) << "the part's sectors";
        // The -n option makes fsck.fat check without repairing.
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(got), &out), 0) << out;
        EXPECT_EQ(RunShellStdout("mtype -i " + Quote(got) + " ::/F.TXT", &out), 0);
        EXPECT_EQ(out, "file " + std::to_string(i) + "\n");
    }
}

class VbfDiskToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "fsck.fat", "mcopy", "mtype");
    }
    TempDir m_dir;
};

// Two primary and two logical parts that end at sector 92160 of 131072. The gaps of 2048 sectors
// or more in front of the logical ones leave room for the tables that describe them.
const std::vector<Source> kMbrParts = {
    {"p1.vbf", 2048, 20480, true},
    {"p2.vbf", 24576, 20480, true},
    {"p3.vbf", 49152, 20480, false},
    {"p4.vbf", 71680, 20480, false},
};

TEST_F(VbfDiskToolTest, MbrDiskWithLogicalPartitionsReadsBackWhole) {
    DiskSet set(m_dir);
    // A failed ASSERT inside a helper only returns from that helper. This wrapper ends the test as
    // well, instead of going on without a disk.
    ASSERT_NO_FATAL_FAILURE(set.Make(false, 131072, kMbrParts));
    ASSERT_NO_FATAL_FAILURE(set.Archive(6, 0));
    const auto before = set.Hashes();

    std::vector<ToolPart> parts;
    std::string out;
    const std::string image = m_dir / "out.img";
    const std::string tmpl = m_dir / "disk.vbft";
    ASSERT_EQ(RunVbf(Quote(m_dir / "disk.vbf") + " " + Quote(image) + " --export " + Quote(tmpl),
                     &parts, &out),
              0)
        << out;
    ASSERT_NO_FATAL_FAILURE(CheckDisk(set, m_dir, image, parts, false));
    // The boot code of the archived MBR, under the new table.
    EXPECT_EQ(ReadBytes(image, 0, 446), ReadBytes(m_dir / "disk.img", 0, 446));
    EXPECT_EQ(ReadBytes(image, 510, 2), (std::vector<uint8_t>{0x55, 0xAA}));
    // The tool works under this temporary name; after a success no such file may remain.
    EXPECT_FALSE(Exists(image + ".orv_arc-part"));

    // The saved template places the parts the same way.
    const std::string again = m_dir / "again.img";
    std::vector<ToolPart> parts2;
    ASSERT_EQ(RunVbf(Quote(m_dir / "disk.vbf") + " " + Quote(again) + " --template " + Quote(tmpl),
                     &parts2, &out),
              0)
        << out;
    ASSERT_EQ(parts2.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts2[i].name, parts[i].name);
        EXPECT_EQ(parts2[i].start, parts[i].start);
        EXPECT_EQ(parts2[i].size, parts[i].size);
    }
    // The hashes can only match if nothing random or time-dependent goes into the disk, its
    // identifiers included.
    EXPECT_EQ(vbftest::Sha256(again), vbftest::Sha256(image));

    // A link names the archive and the template.
    Memory mem;
    vbftest::RecordingLog log;
    core::HostFileIo io;
    const std::string link = m_dir / "disk.lnk";
    ASSERT_EQ(VBF::CreateVbfLink(mem.get(), &log, &io, link.c_str(), tmpl.c_str(),
                                 (m_dir / "disk.vbf").c_str()),
              0u);
    const std::string viaLink = m_dir / "link.img";
    // No template option is given here, so the tool has to find the template through the link.
    ASSERT_EQ(RunVbf(Quote(link) + " " + Quote(viaLink), nullptr, &out), 0) << out;
    EXPECT_EQ(vbftest::Sha256(viaLink), vbftest::Sha256(image));

    EXPECT_EQ(set.Hashes(), before) << "reading never writes an archive";
}

TEST_F(VbfDiskToolTest, GptDiskReadsBackWhole) {
    DiskSet set(m_dir);
    // The second part starts 8192 sectors after the end of the first, so the source disk has a
    // real gap between them.
    const std::vector<Source> src = {
        {"g1.vbf", 2048, 20480, true},
        {"g2.vbf", 30720, 40960, true},
    };
    ASSERT_NO_FATAL_FAILURE(set.Make(true, 200000, src));
    // A plain disk archive, one with its MBR and one with its first track.
    for (uint8_t kind : {uint8_t{3}, uint8_t{6}, uint8_t{7}}) {
        SCOPED_TRACE(int(kind));
        // Each round writes the archives again under the same names, which is why the hashes are
        // taken after this call and not once before the loop.
        ASSERT_NO_FATAL_FAILURE(set.Archive(kind, 4));
        const auto before = set.Hashes();
        std::vector<ToolPart> parts;
        std::string out;
        const std::string image = m_dir / "out.img";
        ::unlink(image.c_str());
        ASSERT_EQ(RunVbf(Quote(m_dir / "disk.vbf") + " " + Quote(image), &parts, &out), 0) << out;
        ASSERT_NO_FATAL_FAILURE(CheckDisk(set, m_dir, image, parts, true));
        // The comparison stops at byte 440, where the boot code ends and the disk signature
        // begins. Kind 3 is left out because only the kinds 6 and 7 are meant to bring their boot
        // code along.
        if (kind != 3) {
            // The protective MBR's boot code is the archived one.
            EXPECT_EQ(ReadBytes(image, 0, 440), ReadBytes(m_dir / "disk.img", 0, 440));
        }
        EXPECT_EQ(set.Hashes(), before);
    }
}

TEST_F(VbfDiskToolTest, AFailureLeavesNoOutput) {
    DiskSet set(m_dir);
    ASSERT_NO_FATAL_FAILURE(set.Make(false, 131072, kMbrParts));
    ASSERT_NO_FATAL_FAILURE(set.Archive(6, 0));
    // The third of four parts goes missing, while the disk archive itself and the first two parts
    // can still be opened.
    ASSERT_EQ(::rename((m_dir / "p3.vbf").c_str(), (m_dir / "p3.moved").c_str()), 0);
    const std::string image = m_dir / "out.img";
    std::string out;
    EXPECT_EQ(RunVbf(Quote(m_dir / "disk.vbf") + " " + Quote(image) + " --export " +
                         Quote(m_dir / "t.vbft"),
                     nullptr, &out),
              1)
        << out;
    EXPECT_FALSE(Exists(image));
    EXPECT_FALSE(Exists(image + ".orv_arc-part"));
    EXPECT_FALSE(Exists(m_dir / "t.vbft"));
    // Without an output path the tool must fail with the same exit code.
    EXPECT_EQ(RunVbf(Quote(m_dir / "disk.vbf"), nullptr, &out), 1) << out;
}

TEST_F(VbfDiskToolTest, ACutAfterAnyWriteLeavesNoPartialOutputAndTheArchivesAsTheyWere) {
    DiskSet set(m_dir);
    ASSERT_NO_FATAL_FAILURE(set.Make(false, 131072, kMbrParts));
    ASSERT_NO_FATAL_FAILURE(set.Archive(6, 0));
    const auto before = set.Hashes();
    const std::string image = m_dir / "out.img";
    const std::string tmpl = m_dir / "t.vbft";
    std::string out;
    // An uncut run comes first; its hashes are the measure for whatever the cut runs leave behind.
    ASSERT_EQ(RunVbf(Quote(m_dir / "disk.vbf") + " " + Quote(image) + " --export " + Quote(tmpl),
                     nullptr, &out),
              0)
        << out;
    const std::string wholeImage = vbftest::Sha256(image);
    const std::string wholeTemplate = vbftest::Sha256(tmpl);
    bool finished = false;
    // k grows until a run gets through without being cut. The limit of 400 only keeps the loop
    // finite, and the check after it makes sure that a full run was reached.
    for (int k = 1; k < 400 && !finished; ++k) {
        SCOPED_TRACE(k);
        ::unlink(image.c_str());
        ::unlink(tmpl.c_str());
        const int rc = RunVbf(Quote(m_dir / "disk.vbf") + " " + Quote(image) + " --export " +
                                  Quote(tmpl) + " --cut-after " + std::to_string(k),
                              nullptr, &out);
        finished = rc == 0;
        // Exit code 99 marks a run stopped by the cut. An ordinary failure returns 1 and must not
        // pass for one.
        if (!finished) {
            ASSERT_EQ(rc, 99) << out;
        }
        // What is there is whole: the disk before its template.
        if (Exists(image)) {
            EXPECT_EQ(vbftest::Sha256(image), wholeImage);
        }
        if (Exists(tmpl)) {
            EXPECT_TRUE(Exists(image));
            EXPECT_EQ(vbftest::Sha256(tmpl), wholeTemplate);
        }
        // The template appears as the very last step, so it exists exactly when the run has
        // finished. A cut run may leave the whole disk without its template, but not the reverse.
        EXPECT_EQ(Exists(tmpl), finished);
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(set.Hashes(), before);
}

// The library's side over the same archives.
class VbfOpenTest : public VbfDiskToolTest {
protected:
    // Builds the disk and its archives once per test and takes their hashes. The write counter is
    // attached last, so it sees only what the test itself does through m_io.
    void SetUp() override {
        VbfDiskToolTest::SetUp();
        // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be
        // asked for here before the missing tools are used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(m_set.Make(false, 131072, kMbrParts));
        ASSERT_NO_FATAL_FAILURE(m_set.Archive(6, 0));
        m_before = m_set.Hashes();
        m_io.options().afterWrite = [this](uint64_t, size_t) { ++m_writes; };
    }
    void TearDown() override {
        // A skipped test never built the archives, so there would be nothing to hash.
        if (!IsSkipped()) {
            EXPECT_EQ(m_writes, 0) << "a reader never writes";
            EXPECT_EQ(m_set.Hashes(), m_before);
        }
    }
    // Without a template the layout is built from the archives; with one it is loaded from it.
    // Files are opened through m_io, so a write to any of them is counted.
    uint32_t Open(api::IFile* tmpl, VBF::VbfRWBlock** out, const std::string& name = "disk.vbf") {
        return VBF::OpenVbf(m_mem.get(), &m_log, &m_io, (m_dir / name).c_str(), tmpl, 0, nullptr,
                            nullptr, nullptr, out, nullptr);
    }
    // A template of the built layout with the part names replaced.
    vbftest::MemFile TemplateNamed(const std::vector<std::string>& names) {
        // Exports the built layout, loads it, puts a fake part with the wanted name into each slot
        // and saves it again. names needs one entry for each part of the layout.
        VBF::VbfRWBlock* b = nullptr;
        EXPECT_EQ(Open(nullptr, &b), 0u);
        vbftest::MemFile file;
        EXPECT_EQ(b->Export(&file), 0u);
        VBF::VbfRW* ov = nullptr;
        VBF::VbfLayout* l = nullptr;
        EXPECT_EQ(VBF::LoadTemplate(m_mem.get(), nullptr, &file, &ov, &l, nullptr), 0u);
        std::vector<vbftest::FakePart*> fakes;
        for (uint32_t i = 0; i < l->PartCount; ++i) {
            auto* p =
                new vbftest::FakePart(vbftest::PartitionHeader(PartitionFields{}), names[i], 1);
            l->Parts[i].part = p;
            fakes.push_back(p);
        }
        vbftest::MemFile renamed;
        EXPECT_EQ(VBF::SaveTemplate(m_mem.get(), nullptr, &renamed, ov, l), 0u);
        // The fakes are still needed while SaveTemplate runs, so they are destroyed only after it.
        // The layout is plain memory from m_mem and goes back there, while the overlay and the
        // block have their own Destroy.
        for (auto* p : fakes) {
            p->Destroy();
        }
        m_mem.get()->Free(l);
        ov->Destroy();
        b->Destroy();
        return renamed;
    }

    // Uses the base class's m_dir, which is constructed before this member and destroyed after it.
    DiskSet m_set{m_dir};
    std::map<std::string, std::string> m_before;
    Memory m_mem;
    vbftest::RecordingLog m_log;
    core::HostFileIo m_io;
    int m_writes = 0;
};

TEST_F(VbfOpenTest, BuiltAndLoadedBlocksReadTheSameSectors) {
    VBF::VbfRWBlock* built = nullptr;
    ASSERT_EQ(Open(nullptr, &built), 0u);
    ASSERT_EQ(built->GetNumberOfParts(), 4u);
    vbftest::MemFile file;
    ASSERT_EQ(built->Export(&file), 0u);
    VBF::VbfRWBlock* loaded = nullptr;
    ASSERT_EQ(Open(&file, &loaded), 0u);
    ASSERT_EQ(loaded->GetNumberOfBytes(), built->GetNumberOfBytes());
    // Reads across part boundaries and the tables between them.
    for (uint32_t i = 0; i < 4; ++i) {
        VBF::VbfArcLayout e{};
        built->GetPartLayout(i, &e);
        // Starts 3 sectors before the part, so a read of 64 sectors covers the end of whatever
        // lies in front and the first 61 sectors of the part.
        const uint64_t at = (e.start - 3) * 512;
        std::vector<uint8_t> a(64 * 512), b(64 * 512);
        ASSERT_EQ(built->ReadBytes(at, a.data(), a.size(), 0), 0u);
        ASSERT_EQ(loaded->ReadBytes(at, b.data(), b.size(), 0), 0u);
        EXPECT_EQ(a, b);
        const auto src = ReadBytes(m_dir / ("part" + std::to_string(i) + ".img"), 0, 61 * 512);
        // The part begins 3 * 512 = 1536 bytes into the buffer; from there on the bytes must be
        // those of the source volume.
        EXPECT_TRUE(std::equal(src.begin(), src.end(), a.begin() + 3 * 512));
    }
    uint8_t id1[16], id2[16];
    size_t n = 0;
    ASSERT_EQ(built->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, id1, 16, &n), 0u);
    ASSERT_EQ(loaded->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, id2, 16, &n), 0u);
    EXPECT_EQ(std::memcmp(id1, id2, 16), 0) << "one set of archive files, one identifier";
    built->Destroy();
    loaded->Destroy();
}

TEST_F(VbfOpenTest, TemplateNamesCountOnlyByTheirLastComponent) {
    // A name that climbs out of the archive's folder still names the file
    // beside the archive.
    vbftest::MemFile file = TemplateNamed({"../../etc/p1.vbf", "sub/p2.vbf", "p3.vbf", "p4.vbf"});
    VBF::VbfRWBlock* b = nullptr;
    ASSERT_EQ(Open(&file, &b), 0u);
    VBF::VbfArcLayout e{};
    b->GetPartLayout(0, &e);
    // Of "../../etc/p1.vbf" only "p1.vbf" is used, and it is looked up in the folder of the disk
    // archive.
    EXPECT_STREQ(e.part->GetName(), "p1.vbf");
    b->Destroy();

    // None of these leaves a usable file name: a parent folder, a path that ends in a slash, and
    // an empty name. The open must refuse them and hand out no block.
    for (const char* bad : {"..", "sub/", ""}) {
        SCOPED_TRACE(bad);
        vbftest::MemFile t = TemplateNamed({"p1.vbf", bad, "p3.vbf", "p4.vbf"});
        VBF::VbfRWBlock* none = nullptr;
        EXPECT_EQ(Open(&t, &none), kNaBadParam);
        EXPECT_EQ(none, nullptr);
    }
}

TEST_F(VbfOpenTest, AMissingPartFailsWithTheOpenersCodeAndLeavesNoBlock) {
    vbftest::MemFile file = TemplateNamed({"p1.vbf", "gone.vbf", "p3.vbf", "p4.vbf"});
    VBF::VbfRWBlock* b = nullptr;
    const uint32_t rc = Open(&file, &b);
    VBF::VbfPart* part = nullptr;
    const uint32_t opener =
        VBF::OpenVbfArc(m_mem.get(), nullptr, &m_io, (m_dir / "gone.vbf").c_str(), 0, nullptr,
                        nullptr, nullptr, &part, nullptr);
    EXPECT_NE(rc, 0u);
    // The expected code is taken from opening the missing file directly, so the test does not
    // depend on which number that is.
    EXPECT_EQ(rc, opener);
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(b, nullptr);
    // The direct open above was given no log, so these errors come from the failed open of the
    // disk.
    EXPECT_FALSE(m_log.errors.empty());
    // Not an archive at all.
    plat::testing::WriteFile(m_dir / "plain.bin", std::string(4096, 'x'));
    EXPECT_EQ(Open(nullptr, &b, "plain.bin"), kNaBadArchive);
    EXPECT_EQ(b, nullptr);
}

TEST_F(VbfOpenTest, OnlyATemplateOpenHandsOutTheArchivesKeys) {
    uint8_t key[VBF::kPasswordBytes];
    // A fill pattern that differs from the zeros expected later, so an untouched buffer and one
    // that was written with zeros can be told apart.
    std::memset(key, 0xEE, sizeof key);
    VBF::VbfRWBlock* b = nullptr;
    ASSERT_EQ(VBF::OpenVbf(m_mem.get(), &m_log, &m_io, (m_dir / "disk.vbf").c_str(), nullptr, 0,
                           nullptr, nullptr, nullptr, &b, key),
              0u);
    EXPECT_EQ(key[0], 0xEE) << "left as it was without a template";
    vbftest::MemFile file;
    ASSERT_EQ(b->Export(&file), 0u);
    b->Destroy();
    // The same archive and the same buffer, this time with the exported template; now the key
    // buffer has to be overwritten.
    ASSERT_EQ(VBF::OpenVbf(m_mem.get(), &m_log, &m_io, (m_dir / "disk.vbf").c_str(), &file, 0,
                           nullptr, nullptr, nullptr, &b, key),
              0u);
    // The archives carry no key: the bytes of the last one opened.
    EXPECT_EQ(std::vector<uint8_t>(key, key + sizeof key), std::vector<uint8_t>(sizeof key, 0));
    b->Destroy();
}

TEST_F(VbfOpenTest, AnExportCutAfterAnyWriteLoadsWholeOrIsRefused) {
    VBF::VbfRWBlock* b = nullptr;
    ASSERT_EQ(Open(nullptr, &b), 0u);
    vbftest::MemFile whole;
    ASSERT_EQ(b->Export(&whole), 0u);
    // changes counts what a full export does to the file, so for each k below it the export is cut
    // before its last change and must report a failure.
    for (uint64_t k = 0; k < whole.changes; ++k) {
        SCOPED_TRACE(k);
        vbftest::MemFile file;
        file.cutAfter = k;
        EXPECT_NE(b->Export(&file), 0u);
        VBF::VbfRW* ov = nullptr;
        VBF::VbfLayout* l = nullptr;
        const uint32_t rc = VBF::LoadTemplate(m_mem.get(), nullptr, &file, &ov, &l, nullptr);
        // Stricter than for the tagged data files: a cut template must never load, not even one
        // that lacks only its last change, and no layout may be handed out that the caller would
        // have to free.
        EXPECT_NE(rc, 0u) << "a cut template must be refused";
        EXPECT_EQ(l, nullptr);
    }
    b->Destroy();
}

}  // namespace
