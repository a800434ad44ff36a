// orv_disk's retain, super-floppy and to-gpt commands over images that
// sfdisk, mkfs.fat and mkntfs made: the hybrid MBR sfdisk reads back, the
// GPT sgdisk checks, the volumes fsck.fat and ntfsfix check and whose files
// keep their checksums; dry runs and refusals write nothing, and a failure
// once the new tables are down leaves the old ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "orv_disk_kit.h"
#include "testing/tools.h"

namespace {

using namespace orv_disk_kit;

constexpr const char* kEfiGuid = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kHfsGuid = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char* kAppleBootGuid = "426F6F74-0000-11AA-AA11-00306543ECAC";
// The NTFS, plain data and Windows partitions all carry this one type, so a partition's GUID alone
// cannot tell which of them holds Windows. The retain cases depend on that.
constexpr const char* kDataGuid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// Counted in 512-byte sectors: 409600 * 512 bytes is 200 MiB.
constexpr uint64_t kEfiSectors = 409600;
const std::string kScripts = std::string(ORV_TEST_SRCDIR) + "/../../../scripts/";

// A minimal Windows kernel (a PE file with version 10.0) for the Windows
// search to find.
std::string BuildKernel(const TempDir& dir) {
    // The program is only a container for the version resource. It is linked from the compiled
    // resource alone with its entry point set to 0, since there is no code to start. The host's
    // cpp is named as the preprocessor, which is why the fixture also asks for that tool.
    const std::string rc = dir / "kernel.rc";
    plat::testing::WriteFile(rc,
                             "1 VERSIONINFO\nFILEVERSION 10,0,19041,1\nPRODUCTVERSION "
                             "10,0,19041,1\nFILEOS 0x40004\nFILETYPE 1\nBEGIN\n"
                             "  BLOCK \"VarFileInfo\"\n  BEGIN\n"
                             "    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n");
    Shell("x86_64-w64-mingw32-windres --preprocessor=cpp " + Quote(rc) + " -O coff -o " +
          Quote(dir / "kernel.o") + "; x86_64-w64-mingw32-ld --entry=0 -o " +
          Quote(dir / "kernel.exe") + " " + Quote(dir / "kernel.o"));
    return dir / "kernel.exe";
}

// --- retain -----------------------------------------------------------------

struct GptPart {
    // One row of the sfdisk script: the type GUID, the size in MiB and the content MakeGpt puts
    // into the partition. A partition whose fs is 0 matches neither branch there and is left
    // unformatted.
    const char* guid;
    uint64_t mib;
    char fs;  // 'w' FAT16 with a Windows folder, 'n' NTFS, 0 none
};

class RetainTest : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mmd", "mcopy", "mkntfs",
                         "x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld", "cpp");
    }

    // A GPT disk of the partitions, from sector 2048 on, each volume
    // made where its entry lies.
    std::string MakeGpt(const std::vector<GptPart>& parts) {
        // The doubled backslash leaves a literal \n in the string, and the shell's printf turns it
        // into a line break when it feeds the script to sfdisk.
        const std::string image = m_dir / "gpt.img";
        std::string script = "label: gpt\\n";
        // Spare room in MiB for the first 2048 sectors and the backup GPT at the end. Partitions
        // of 200, 40 and 60 MiB give an image of 304 MiB.
        uint64_t total = 4;
        for (const GptPart& p : parts) {
            script += "size=" + std::to_string(p.mib) + "M, type=" + p.guid + "\\n";
            total += p.mib;
        }
        // The cases of one test share this path. The old image is deleted first because truncate
        // alone would only change its length and keep the tables and volumes of the case before.
        Shell("rm -f " + Quote(image) + "; truncate -s " + std::to_string(total) + "M " +
              Quote(image) + "; printf '" + script + "' | sfdisk -q " + Quote(image));
        const std::vector<Entry> rows = Entries(image, false);
        EXPECT_EQ(rows.size(), parts.size());
        // The size check above does not stop the function, so the loop is bounded by both lists
        // and stays in range when sfdisk made fewer partitions than asked.
        for (size_t i = 0; i < parts.size() && i < rows.size(); ++i) {
            // The tools count in different units. The @@ suffix of mtools takes bytes, --offset of
            // mkfs.fat takes sectors, and its size argument takes 1024-byte blocks, hence size /
            // 2. A 60 MiB partition has 122880 sectors and so 61440 blocks.
            const std::string at = std::to_string(rows[i].start * 512);
            if (parts[i].fs == 'w') {
                const std::string kernel = BuildKernel(m_dir);
                Shell("mkfs.fat -F 16 --offset " + std::to_string(rows[i].start) + " " +
                      Quote(image) + " " + std::to_string(rows[i].size / 2) +
                      " >/dev/null; mmd -i " + Quote(image) + "@@" + at +
                      " ::/Windows ::/Windows/System32; mcopy -i " + Quote(image) + "@@" + at +
                      " " + Quote(kernel) + " ::/Windows/System32/ntoskrnl.exe");
            } else if (parts[i].fs == 'n') {
                // mkntfs has no option to format at an offset inside an image, so the volume is
                // made in a file of its own and copied to its place. Its -p argument records the
                // start sector the volume will have there, and conv=notrunc keeps dd from cutting
                // off the image behind it.
                const std::string vol = m_dir / "ntfs.img";
                Shell("truncate -s " + std::to_string(rows[i].size * 512) + " " + Quote(vol) +
                      "; mkntfs -q -F -Q -p " + std::to_string(rows[i].start) + " " + Quote(vol) +
                      " >/dev/null; dd if=" + Quote(vol) + " of=" + Quote(image) +
                      " bs=512 seek=" + std::to_string(rows[i].start) +
                      " conv=notrunc status=none; rm " + Quote(vol));
            }
        }
        // The rows as sfdisk reported them are what the hybrid MBR is later compared with. Each
        // call replaces them, so they describe the latest image only.
        m_gpt = rows;
        return image;
    }

    TempDir m_dir;
    std::vector<Entry> m_gpt;
};

// The hybrid MBR holds the chosen partitions in their slots with their
// types: the EFI system partition under the 0xEE slot, macOS, Apple Boot
// and Windows mirrored, Windows active; the GPT stays as it was.
TEST_F(RetainTest, MirrorsTheChosenPartitionsInTheirSlots) {
    struct Case {
        const char* what;
        std::vector<GptPart> parts;
        bool windows;
        std::vector<size_t> mirrored;  // GPT rows of MBR slots 1 to 3
        std::vector<std::string> types;
        int active;  // the GPT row made active, -1 none
    };
    // Row numbers count from 0, and row 0 is never listed because it lies under the 0xEE slot.
    // With three slots left, the third case has to pass over rows 3 and 4 to give Windows in row 5
    // the last one. Without --windows the same disk just mirrors rows 1, 2 and 3 and makes none
    // active.
    const std::vector<Case> cases = {
        {"EFI, macOS, Windows",
         {{kEfiGuid, 200, 0}, {kHfsGuid, 40, 0}, {kDataGuid, 60, 'w'}},
         true,
         {1, 2},
         {"af", "6"},
         2},
        {"EFI, macOS, Apple Boot, Windows",
         {{kEfiGuid, 200, 0}, {kHfsGuid, 40, 0}, {kAppleBootGuid, 20, 0}, {kDataGuid, 60, 'w'}},
         true,
         {1, 2, 3},
         {"af", "ab", "6"},
         3},
        {"six partitions, Windows last",
         {{kEfiGuid, 200, 0},
          {kHfsGuid, 40, 0},
          {kDataGuid, 40, 'n'},
          {kDataGuid, 20, 0},
          {kDataGuid, 20, 0},
          {kDataGuid, 60, 'w'}},
         true,
         {1, 2, 5},
         {"af", "7", "6"},
         5},
        {"six partitions, Windows not asked for",
         {{kEfiGuid, 200, 0},
          {kHfsGuid, 40, 0},
          {kDataGuid, 40, 'n'},
          {kDataGuid, 20, 0},
          {kDataGuid, 20, 0},
          {kDataGuid, 60, 'w'}},
         false,
         {1, 2, 3},
         {"af", "7", ""},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = MakeGpt(c.parts);
        std::string before;
        // The listing is compared from its eighth line on, which takes in the partition rows. It
        // is read before and after the command, so a moved, resized or retyped GPT entry shows up
        // as a difference.
        RunShellStdout("sgdisk -p " + Quote(image) + " | tail -n +8", &before);
        const ToolRun r = Tool({image}, std::string("retain 0") + (c.windows ? " --windows" : ""));
        ASSERT_EQ(r.status, 0) << r.output;
        std::string after;
        RunShellStdout("sgdisk -p " + Quote(image) + " | tail -n +8", &after);
        EXPECT_EQ(after, before);
        const std::vector<Entry> mbr = Entries(image, true);
        // One entry for the 0xEE slot plus the mirrored ones. This has to be an assertion that
        // stops the test, because the lines below index mbr by these counts.
        ASSERT_EQ(mbr.size(), 1 + c.mirrored.size());
        EXPECT_EQ(mbr[0].type, "ee");
        EXPECT_EQ(mbr[0].start, 1u);
        // The 0xEE entry runs from sector 1 to the end of the EFI system partition, so it covers
        // the primary GPT and that partition in a single slot. This is why the EFI system
        // partition needs no slot of its own.
        EXPECT_EQ(mbr[0].end(), m_gpt[0].end());
        for (size_t k = 0; k < c.mirrored.size(); ++k) {
            const Entry& want = m_gpt[c.mirrored[k]];
            EXPECT_EQ(mbr[k + 1].start, want.start) << "slot " << k + 1;
            EXPECT_EQ(mbr[k + 1].size, want.size) << "slot " << k + 1;
            // An empty expected type means that the case makes no claim about the type byte; the
            // slot's place and size are still checked.
            if (!c.types[k].empty()) {
                EXPECT_EQ(mbr[k + 1].type, c.types[k]) << "slot " << k + 1;
            }
            // The row number is cast to int so that it can be compared with -1. No row equals -1,
            // so in that case every mirrored slot must be inactive.
            EXPECT_EQ(mbr[k + 1].bootable, int(c.mirrored[k]) == c.active) << "slot " << k + 1;
        }
        std::string verify;
        RunShellStdout("sgdisk -v " + Quote(image), &verify);
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    }
}

// The image's checksum is taken on both sides of the command, so even one changed byte fails. The
// first case does contain an EFI system partition, only in second place: its position is what
// counts, not its presence.
TEST_F(RetainTest, RefusalsAndThePlanWriteNothing) {
    struct Case {
        const char* what;
        std::vector<GptPart> parts;
        bool plan;
        int status;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"first partition not the EFI system partition",
         {{kHfsGuid, 40, 0}, {kEfiGuid, 200, 0}, {kDataGuid, 40, 0}},
         false,
         1,
         "0x00011033"},
        {"only one partition", {{kEfiGuid, 200, 0}}, false, 1, "0x00011033"},
        {"planned", {{kEfiGuid, 200, 0}, {kHfsGuid, 40, 0}}, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = MakeGpt(c.parts);
        const std::string before = Sha(image);
        // Every case asks for the same command. Only the plan flag differs, and a planned run must
        // succeed with status 0 while leaving the image alone.
        const ToolRun r = Tool({image}, "retain 0 --windows", c.plan);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.code), std::string::npos) << r.output;
        EXPECT_EQ(Sha(image), before);
    }
}

// --- super-floppy -------------------------------------------------------------

TEST(SuperFloppy, OnlyAnEmptyPlainMbrDisk) {
    ORV_REQUIRE_TOOL("sfdisk");
    TempDir dir;
    struct Case {
        const char* what;
        const char* script;
        int status;
    };
    // The second case has no volume at all, yet the entry of type 5 already makes the disk count
    // as not empty. A GPT disk is refused even without partitions, so both the table's kind and
    // its being empty matter.
    const std::vector<Case> cases = {
        {"empty MBR disk", "label: dos\\n", 0},
        {"empty extended partition", "label: dos\\n2048,20M,5\\n", 1},
        {"a partition", "label: dos\\n2048,20M,7\\n", 1},
        {"GPT disk", "label: gpt\\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir / "disk.img";
        Shell("rm -f " + Quote(image) + "; truncate -s 64M " + Quote(image) + "; printf '" +
              c.script + "' | sfdisk -q " + Quote(image));
        const std::string before = Sha(image);
        const ToolRun r = Tool({image}, "super-floppy 0");
        EXPECT_EQ(r.status, c.status) << r.output;
        // The error code is looked for only in refusals; the accepted case has none to report.
        if (c.status != 0) {
            EXPECT_NE(r.output.find("0x00010060"), std::string::npos) << r.output;
        }
        // The layout is the model's: nothing is written.
        EXPECT_EQ(Sha(image), before);
    }
}

// --- to-gpt -------------------------------------------------------------------

class ToGptTest : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs",
                         "ntfscp", "ntfscat", "ntfsfix");
        // Random content of three different lengths makes each checksum distinct. A volume that
        // was swapped, shifted or zeroed cannot pass as the right one.
        Shell("head -c 300000 /dev/urandom > " + Quote(m_dir / "f1") +
              "; head -c 400000 /dev/urandom > " + Quote(m_dir / "f2") +
              "; head -c 200000 /dev/urandom > " + Quote(m_dir / "f3"));
        // Moves run at once, not after a restart.
        plat::testing::WriteFile(m_dir / "layout.ini", "Fail safe mode (On/Off/Powerloss) = Off\n");
    }

    // 1 GiB: a 300 MiB FAT16 at `first` (room to give up for the EFI
    // system partition), NTFS, a logical FAT16; one file on each.
    std::string MakeMbr(uint64_t first) {
        // With first at 2048 the 300 MiB partition has 614400 sectors and ends right before sector
        // 616448, where the NTFS partition starts. A smaller first leaves a gap between them. The
        // %s in the script becomes the image path, since sfdisk names partition 5, the logical
        // one, as the device followed by its number.
        const std::string image = m_dir / "mbr.img";
        const std::string img = Quote(image);
        Shell("rm -f " + img + "; truncate -s 1G " + img + "; printf 'label: dos\\n" +
              std::to_string(first) +
              ",300M,6\\n616448,40M,7\\n,60M,5\\n%s5 : size=24M, type=6\\n' " + img +
              " | sfdisk -q " + img);
        const std::vector<Entry> rows = Entries(image, false);
        EXPECT_EQ(rows.size(), 4u);
        if (rows.size() != 4) {
            return image;
        }
        // Row 2 is the extended partition, which holds no data itself and gets no GPT entry.
        // Leaving it out lets m_mbr[i] line up with the i-th data partition of the converted disk,
        // so the logical volume is row 3 in the MBR but index 2 here.
        m_mbr = {rows[0], rows[1], rows[3]};
        const std::string vol = m_dir / "ntfs.img";
        // The FAT volumes are formatted inside the image. The NTFS volume gets its file while it
        // is still a separate image, since ntfscp takes a whole volume, and is then copied in.
        Shell(FatAt(image, m_mbr[0], "f1") + "; " + FatAt(image, m_mbr[2], "f3") +
              "; truncate -s " + std::to_string(m_mbr[1].size * 512) + " " + Quote(vol) +
              "; mkntfs -q -F -Q -p " + std::to_string(m_mbr[1].start) + " " + Quote(vol) +
              " >/dev/null; ntfscp -q " + Quote(vol) + " " + Quote(m_dir / "f2") +
              " f2 >/dev/null; dd if=" + Quote(vol) + " of=" + img + " bs=512 seek=" +
              std::to_string(m_mbr[1].start) + " conv=notrunc status=none; rm " + Quote(vol));
        return image;
    }

    // Returns the shell commands without running them, so callers can join several into one call.
    // The start goes to mkfs.fat in sectors and to mcopy in bytes. The file lands in the volume's
    // root directory under its own name.
    std::string FatAt(const std::string& image, const Entry& e, const std::string& file) {
        return "mkfs.fat -F 16 --offset " + std::to_string(e.start) + " " + Quote(image) + " " +
               std::to_string(e.size / 2) + " >/dev/null; mcopy -i " + Quote(image) + "@@" +
               std::to_string(e.start * 512) + " " + Quote(m_dir / file) + " ::/" + file;
    }

    // Each volume, at the place the GPT now gives it, checks clean and
    // holds its file unchanged.
    void ExpectVolumes(const std::string& image, const std::vector<Entry>& gpt) {
        // The entries must come in the order FAT with f1, NTFS with f2, FAT with f3. A caller with
        // an EFI system partition or an extended partition in its list has to take that out first.
        ASSERT_GE(gpt.size(), 3u);
        const std::string part = Quote(m_dir / "part.img");
        // Cuts one volume out by the entry's start and size alone, so a wrong entry yields a
        // broken volume. Without conv=notrunc, dd shortens part.img as well, and nothing of a
        // larger volume extracted earlier stays behind.
        auto extract = [&](const Entry& e) {
            Shell("dd if=" + Quote(image) + " of=" + part + " bs=512 skip=" +
                  std::to_string(e.start) + " count=" + std::to_string(e.size) + " status=none");
        };
        // The file is read through a pipe, so sha256sum prints no path that would differ from one
        // file to the next.
        auto same = [&](const std::string& read, const std::string& name) {
            std::string got;
            RunShellStdout(read + " | sha256sum", &got);
            EXPECT_EQ(got, Sha(m_dir / name)) << name;
        };
        // Both checkers run with -n and repair nothing, so a damaged volume is reported rather
        // than mended before its file is read.
        for (size_t k : {size_t(0), size_t(2)}) {
            extract(gpt[k]);
            std::string out;
            EXPECT_EQ(RunShell("fsck.fat -n " + part, &out), 0) << out;
            same("mtype -i " + part + " ::/" + (k == 0 ? "f1" : "f3"), k == 0 ? "f1" : "f3");
        }
        extract(gpt[1]);
        std::string out;
        EXPECT_EQ(RunShell("ntfsfix -n " + part, &out), 0) << out;
        same("ntfscat " + part + " f2", "f2");
    }

    static void ExpectSound(const std::string& image) {
        std::string verify;
        RunShellStdout("sgdisk -v " + Quote(image), &verify);
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    }

    TempDir m_dir;
    std::vector<Entry> m_mbr;  // the three data partitions
};

// The first partition gives up the GPT's room (and the EFI system
// partition's) when it starts within it; otherwise nothing moves and the
// EFI system partition follows the last partition.
TEST_F(ToGptTest, PartitionsKeepTheirDataWhereThePlanPutsThem) {
    struct Case {
        uint64_t first;
        bool efi;
    };
    // Starts 1, 2 and 33 lie within the first 34 sectors, which the protective MBR, the GPT header
    // and its 32 sectors of entries take up. Starts 63 and 2048 lie behind them, so there nothing
    // may move even when an EFI system partition is asked for.
    const std::vector<Case> cases = {{1, false},  {1, true},     {2, true},
                                     {33, false}, {33, true},    {63, false},
                                     {63, true},  {2048, false}, {2048, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("first partition at " + std::to_string(c.first) + (c.efi ? " with EFI" : ""));
        const std::string image = MakeMbr(c.first);
        ASSERT_EQ(m_mbr.size(), 3u);
        const ToolRun r = Tool({image}, std::string("to-gpt 0") + (c.efi ? " --efi" : ""));
        ASSERT_EQ(r.status, 0) << r.output;
        ExpectSound(image);
        std::vector<Entry> gpt = Entries(image, false);
        ASSERT_EQ(gpt.size(), c.efi ? 4u : 3u);
        Entry efi;
        if (c.efi) {
            // The EFI system partition is the one of its type.
            for (size_t k = 0; k < gpt.size(); ++k) {
                // The entry is found by its type because it may lie before the first partition or
                // after the last. Erasing it leaves the three data partitions at the same indexes
                // as in m_mbr, and the loop must end there, as the erase shifts the rows behind
                // it.
                if (gpt[k].type == kEfiGuid) {
                    efi = gpt[k];
                    gpt.erase(gpt.begin() + long(k));
                    break;
                }
            }
            EXPECT_EQ(efi.size, kEfiSectors);
        }
        ASSERT_EQ(gpt.size(), 3u);
        // With the EFI system partition the room is 34 + 409600 = 409634 sectors, and the next
        // multiple of 2048 is 411648, well under the upper bound of 417826. Without it the room is
        // 34 and the first aligned start is 2048.
        const uint64_t room = 34 + (c.efi ? kEfiSectors : 0);
        if (c.first < 34) {
            EXPECT_GE(gpt[0].start, room);
            EXPECT_LT(gpt[0].start, room + 2 * 4096);  // aligned, a cylinder at most beyond
            EXPECT_EQ(gpt[0].start % 2048, 0u);
            // The partition is shortened from the front only: its start goes up while its last
            // sector stays, so its neighbour is not touched.
            EXPECT_EQ(gpt[0].end(), m_mbr[0].end());
            if (c.efi) {
                EXPECT_EQ(efi.start, 34u);
            }
        } else {
            EXPECT_EQ(gpt[0].start, m_mbr[0].start);
            EXPECT_EQ(gpt[0].size, m_mbr[0].size);
            if (c.efi) {
                EXPECT_EQ(efi.start, m_mbr[2].end() + 1);
            }
        }
        // The NTFS and the logical volume stay; the extended one is gone.
        for (size_t k : {size_t(1), size_t(2)}) {
            EXPECT_EQ(gpt[k].start, m_mbr[k].start) << k;
            EXPECT_EQ(gpt[k].size, m_mbr[k].size) << k;
        }
        ExpectVolumes(image, gpt);
    }
}

// The first partition starts at 2048, so no data has to move and the checksum of the whole image
// can be compared, even after the forced failure. The code passed to --fail-after-tables is also
// the one the output must report.
TEST_F(ToGptTest, TheCheckAndAFailureLeaveTheMbrDisk) {
    const std::string image = MakeMbr(2048);
    const std::string before = Sha(image);
    for (const char* efi : {"", " --efi"}) {
        const ToolRun r = Tool({image}, std::string("to-gpt 0 --check") + efi);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Sha(image), before);
    }
    // The new tables were written; the failure after them puts the old
    // sector 0 and the sectors both GPTs took back.
    const ToolRun r = Tool({image}, "to-gpt 0 --fail-after-tables 0x10022");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("0x00010022"), std::string::npos) << r.output;
    EXPECT_EQ(Sha(image), before);
    // Row 2 is the extended partition and is passed over, as ExpectVolumes wants the three data
    // volumes only.
    ExpectVolumes(image,
                  {Entries(image, false)[0], Entries(image, false)[1], Entries(image, false)[3]});
}

// A failure after a move of the first partition: the MBR that comes back
// describes the moved partition, whose volume checks clean there.
TEST_F(ToGptTest, AFailureAfterAMoveLeavesTheMovedMbrDisk) {
    // A start at sector 1 together with --efi forces the move. The data has then really changed
    // place, so the image cannot match its old checksum, and the test compares the partition rows
    // and the volumes instead.
    const std::string image = MakeMbr(1);
    const ToolRun r = Tool({image}, "to-gpt 0 --efi --fail-after-tables 0x10022");
    EXPECT_EQ(r.status, 1) << r.output;
    const std::vector<Entry> rows = Entries(image, false);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_GE(rows[0].start, 34 + kEfiSectors);
    EXPECT_EQ(rows[0].end(), m_mbr[0].end());
    EXPECT_EQ(rows[1].start, m_mbr[1].start);
    // The logical partition is row 3 of the MBR listing but index 2 of m_mbr, which leaves the
    // extended one out.
    EXPECT_EQ(rows[3].start, m_mbr[2].start);
    std::string label;
    RunShellStdout("sfdisk -d " + Quote(image) + " | grep '^label:'", &label);
    EXPECT_EQ(label, "label: dos\n");
    ExpectVolumes(image, {rows[0], rows[1], rows[3]});
}

// A cut after any write of the conversion, the drive's cache kept or
// lost: sfdisk and the engine both read the MBR disk until sector 0 is
// the protective MBR, and one rerun leaves the GPT disk sgdisk passes,
// every volume and file as it was.
TEST_F(ToGptTest, ACutAnywhereAndARerunLeaveTheGptDisk) {
    const std::string image = MakeMbr(2048);
    ASSERT_EQ(m_mbr.size(), 3u);
    // The copy is made before the counting run, so whatever that run does to the image has no
    // effect on the cases, each of which starts from this copy.
    const std::string clean = m_dir / "clean.img";
    Shell("cp --sparse=always " + Quote(image) + " " + Quote(clean));
    const int total = WritesOf({image}, "to-gpt 0");
    // With fewer than two writes the loop below would have no cut to try and the test would pass
    // without checking anything.
    ASSERT_GT(total, 1);
    ToolRun r{};
    for (const char* loss : {"", "SIMMAC_POWER_CUT_LOSES_UNFLUSHED=all "}) {
        // A total of 5 would give cuts after 1, 2, 3 and 4 writes. The label must still read dos
        // after the last of these, so the write that turns the disk into a GPT disk has to be the
        // final one.
        for (int k = 1; k < total; ++k) {
            SCOPED_TRACE(std::string(loss) + "cut after " + std::to_string(k) + " writes");
            Shell("cp --sparse=always " + Quote(clean) + " " + Quote(image));
            // The settings are put in front of the command as environment assignments, which is
            // why the loss string ends with a space. They hold for this run only; the later calls
            // on the same image run without a cut.
            r = Tool({image}, "to-gpt 0", false,
                     loss + std::string("SIMMAC_POWER_CUT_AFTER_WRITES=") + std::to_string(k));
            // The cut run is expected to end with this status, so a run that went through to the
            // end with 0 does not count as a cut.
            EXPECT_EQ(r.status, 86) << r.output;
            std::string label;
            // The label is read before the engine opens the disk again, so it shows what the cut
            // itself left behind.
            RunShellStdout("sfdisk -d " + Quote(image) + " | grep '^label:'", &label);
            r = Tool({image}, "list");
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(label, "label: dos\n");
            EXPECT_NE(r.output.find("logical"), std::string::npos) << r.output;
            r = Tool({image}, "to-gpt 0");
            ASSERT_EQ(r.status, 0) << r.output;
            ExpectSound(image);
            RunShellStdout("sfdisk -d " + Quote(image) + " | grep '^label:'", &label);
            EXPECT_EQ(label, "label: gpt\n");
            const std::vector<Entry> gpt = Entries(image, false);
            ASSERT_EQ(gpt.size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(gpt[i].start, m_mbr[i].start) << i;
                EXPECT_EQ(gpt[i].size, m_mbr[i].size) << i;
            }
            ExpectVolumes(image, gpt);
        }
    }
}

// A GPT disk with a hybrid MBR gives it up for the protective one; no
// partition moves.
TEST_F(ToGptTest, ARetainedDiskKeepsItsGpt) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = m_dir / "hybrid.img";
    // Start 0 lets sgdisk choose the next free place. The -h 2:3 option then mirrors partitions 2
    // and 3 into the MBR, which with the 0xEE entry makes the three entries asserted below. That
    // assertion proves the disk is a hybrid before the conversion is tried.
    Shell("truncate -s 300M " + Quote(image) + "; sgdisk -n 1:2048:+200M -t 1:EF00 -n " +
          "2:0:+40M -t 2:AF00 -n 3:0:+40M -t 3:0700 " + Quote(image) + " >/dev/null" +
          "; sgdisk -h 2:3 " + Quote(image) + " >/dev/null");
    ASSERT_EQ(Entries(image, true).size(), 3u);
    std::string before;
    RunShellStdout("sgdisk -p " + Quote(image) + " | tail -n +8", &before);
    const std::string sha = Sha(image);
    ToolRun r = Tool({image}, "to-gpt 0 --check");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Sha(image), sha);
    r = Tool({image}, "to-gpt 0");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Entry> mbr = Entries(image, true);
    // Only the 0xEE entry may remain; both mirrored entries must be gone while the GPT listing
    // stays the same.
    ASSERT_EQ(mbr.size(), 1u);
    EXPECT_EQ(mbr[0].type, "ee");
    EXPECT_EQ(mbr[0].start, 1u);
    std::string after;
    RunShellStdout("sgdisk -p " + Quote(image) + " | tail -n +8", &after);
    EXPECT_EQ(after, before);
    ExpectSound(image);
}

// Without --efi the command succeeds and adds nothing. With it the partition starts at sector 40,
// which is byte 20480 and a multiple of 4096, unlike the start at 34 when a first partition is
// moved to make room.
TEST_F(ToGptTest, AnEmptyGptDiskGetsItsEfiPartitionAtSector40) {
    const std::string image = m_dir / "empty.img";
    Shell("truncate -s 300M " + Quote(image) + "; sgdisk -o " + Quote(image) + " >/dev/null");
    ToolRun r = Tool({image}, "to-gpt 0");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Entries(image, false).empty());
    r = Tool({image}, "to-gpt 0 --efi");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Entry> gpt = Entries(image, false);
    ASSERT_EQ(gpt.size(), 1u);
    EXPECT_EQ(gpt[0].start, 40u);
    EXPECT_EQ(gpt[0].size, kEfiSectors);
    EXPECT_EQ(gpt[0].type, kEfiGuid);
    ExpectSound(image);
    // A disk with a partition is left as it is.
    const std::string sha = Sha(image);
    // The second request also returns 0, so repeating the command does no harm: it adds no second
    // EFI system partition and changes no byte.
    r = Tool({image}, "to-gpt 0 --efi");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Sha(image), sha);
}

// A GPT dynamic disk of one simple volume: the volume keeps its place and
// its bytes as a basic data partition, and the dynamic entries go.
TEST_F(ToGptTest, AGptDynamicDiskOfASimpleVolumeBecomesBasic) {
    ORV_REQUIRE_TOOL("python3");
    const std::string image = m_dir / "disk0.img";
    Shell("python3 " + Quote(kScripts + "make-ldm-disks") + " --out " + Quote(m_dir.path()) +
          " --layout simple --style gpt --disks 1 --size-mib 256 --volume-mib 40 >/dev/null");
    ToolRun r = Tool({image}, "list");
    ASSERT_EQ(r.status, 0) << r.output;
    Entry volume;
    std::istringstream lines(r.output);
    // Picks the volume out of the list output by its columns. Lines that do not have three words
    // followed by two numbers, such as a heading, fail the extraction and are skipped. The last
    // sector is inclusive, hence the + 1: 2048 to 83967 would be 81920 sectors, the 40 MiB
    // asserted below.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        std::string disk, part, kind;
        uint64_t first = 0, last = 0;
        if (row >> disk >> part >> kind >> first >> last && kind == "dynamic") {
            volume.start = first;
            volume.size = last - first + 1;
        }
    }
    ASSERT_EQ(volume.size, 40u * 2048) << r.output;
    // The volume is formatted in place before the checksum is taken, so the file system and f1 are
    // part of what --check must leave alone.
    Shell(FatAt(image, volume, "f1"));
    const std::string sha = Sha(image);
    r = Tool({image}, "to-gpt 0 --check");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Sha(image), sha);

    r = Tool({image}, "to-gpt 0");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Entry> gpt = Entries(image, false);
    ASSERT_EQ(gpt.size(), 1u);
    EXPECT_EQ(gpt[0].start, volume.start);
    EXPECT_EQ(gpt[0].size, volume.size);
    EXPECT_EQ(gpt[0].type, kDataGuid);
    ExpectSound(image);
    const std::string part = Quote(m_dir / "part.img");
    // The disk has a single volume, so it is extracted and checked here rather than through
    // ExpectVolumes, which needs three.
    Shell("dd if=" + Quote(image) + " of=" + part + " bs=512 skip=" + std::to_string(volume.start) +
          " count=" + std::to_string(volume.size) + " status=none");
    std::string out;
    EXPECT_EQ(RunShell("fsck.fat -n " + part, &out), 0) << out;
    std::string got;
    RunShellStdout("mtype -i " + part + " ::/f1 | sha256sum", &got);
    EXPECT_EQ(got, Sha(m_dir / "f1"));
    // The engine's own listing must agree with sfdisk: the partition now shows as primary and no
    // dynamic row is left.
    r = Tool({image}, "list");
    EXPECT_NE(r.output.find("primary"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("dynamic"), std::string::npos) << r.output;
}

}  // namespace
