// The BOOT.INI manager over disk images laid out with sfdisk (sgdisk for
// the GPT one), FAT32 volumes made by mkfs.fat and filled with mtools,
// Windows kernels built with the mingw binutils; the files read back with
// mtype and the volumes checked with fsck.fat.
#include <filesystem>
#include <string>
#include <vector>

#include "ntsearch_support.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "testing/sha256.h"
#include "winfix/bootini_man.h"
#include "winfix/ini_manager.h"

namespace {

using namespace nt_test;
using plat::testing::ReadFile;
using plat::testing::WriteFile;

// Device offsets handed to dd and mtools are in bytes, so a sector constant is multiplied by this
// first. kWinStart gives 83968 * 512 = 42991616 bytes, which is 41 MiB.
constexpr uint64_t kSector = 512;
// Partitions, in sectors: a FAT32 data volume, the Windows volume, and a
// second Windows volume or an unformatted one.
constexpr uint64_t kDataStart = 2048;
// 40 MiB, ending at sector 2048 + 81920 = 83968, exactly where the Windows volume begins. The
// images made with 40 MiB for this place fill the partition to its last sector.
constexpr uint64_t kDataSectors = 81920;
// The layout is written twice: here for dd, mtools and the model lookups, and as text in the
// sfdisk entries of SetUpTestSuite. A change to one must be made in the other, or the volumes land
// outside their partitions.
constexpr uint64_t kWinStart = 83968;
// 64 MiB, ending at sector 83968 + 131072 = 215040. The volumes written at kWinStart are made with
// the same 64 MiB.
constexpr uint64_t kWinSectors = 131072;
constexpr uint64_t kRawStart = 215040;
// 8 MiB, ending at sector 231424, or 113 MiB, so it fits in the 128 MiB images.
constexpr uint64_t kRawSectors = 16384;

// ASSERT_EQ returns from Sh alone. A command that fails marks the test as failed with its output,
// but the caller goes on with its next statement.
void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

// The last line gets its CR LF too. Results are compared with this text as whole strings, so a
// lost final line end or a bare LF in a rewritten file fails the comparison.
std::string Crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\r\n";
    }
    return text;
}

// The moved disk's file: its Windows was in slot 2, now in slot 1.
const std::vector<std::string> kMovedIni = {
    "[boot loader]",
    "timeout=30",
    "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS",
    "[operating systems]",
    "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\" "
    "/noexecute=optin /fastdetect",
    "multi(0)disk(0)rdisk(1)partition(1)\\WINNT=\"Windows 2000 on the next disk\" /fastdetect",
    "C:\\CMDCONS\\BOOTSECT.DAT=\"Microsoft Windows Recovery Console\" /cmdcons",
};

// The file beside Windows directories that it does not list.
const std::vector<std::string> kLostIni = {
    "[boot loader]",
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS",
    "[operating systems]",
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" "
    "/fastdetect",
    "multi(0)disk(0)rdisk(0)partition(4)\\WINDOWS=\"Gone\" /fastdetect",
    "multi(0)disk(0)rdisk(0)partition(2)\\OLDWIN=\"Removed\"",
    "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Unreadable\"",
};

// NTLDR on an NTFS volume in slot 1; the Windows it starts was in slot 3
// and is now in slot 2.
const std::vector<std::string> kNtfsIni = {
    "[boot loader]",
    "timeout=5",
    "default=multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS",
    "[operating systems]",
    "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Windows XP\" /fastdetect /noguiboot",
};

// The images are costly to build, so they are made once for the suite and never changed. A test
// copies the one it needs with Use and works on that copy. Show, CheckVolume and Table then look
// at the copy with outside tools, independently of the code under test.
class BootIniTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With a tool missing nothing is built and suite_ stays null. SetUp runs its own tool
        // checks before it touches suite_.
        if (!plat::testing::MissingTool(
                 {"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld", "i686-w64-mingw32-windres",
                  "i686-w64-mingw32-ld", "cpp", "sfdisk", "sgdisk", "mkfs.fat", "mcopy", "mtype",
                  "fsck.fat", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        // The four kernels differ in file version and architecture, and from these the expected
        // descriptions follow: 5,1 reads back as WinXP, 5,0 as Win2000, 5,2 on x86_64 as Win2003
        // x64. The 6,0 kernel stands for a Windows that must not be given an entry.
        const std::string xp = Kernel(d, "xp", "i686", "5,1,2600,5512");
        const std::string w2k = Kernel(d, "w2k", "i686", "5,0,2195,6717");
        const std::string x64 = Kernel(d, "x64", "x86_64", "5,2,3790,3959");
        const std::string vista = Kernel(d, "vista", "i686", "6,0,6002,18005");
        // Filler bytes with no version inside, so the loaders differ in length only. The 260000
        // byte one is expected to come out as family 0x5200, while the 200000 byte one must not be
        // offered Server 2003.
        WriteFile(d + "/ntldr", std::string(260000, 'N'));
        WriteFile(d + "/ntldr.old", std::string(200000, 'N'));
        WriteFile(d + "/ntdetect", std::string(47564, 'D'));
        WriteFile(d + "/moved.ini", Crlf(kMovedIni));
        WriteFile(d + "/lost.ini", Crlf(kLostIni));
        // The first four lines of the lost file: both sections, the default and the one XP entry,
        // which is right as it stands. There is no timeout line, and the file is still expected to
        // stay unwritten.
        WriteFile(d + "/xponly.ini", Crlf({kLostIni[0], kLostIni[1], kLostIni[2], kLostIni[3]}));
        WriteFile(d + "/readme", "the user's data\n");
        // Gives the three files that make a volume bootable by NTLDR, as pairs of host path and
        // path in the volume. Callers append the Windows kernels that the volume should hold.
        const auto loader = [&](const std::string& ntldr, const std::string& ini) {
            return std::vector<std::pair<std::string, std::string>>{
                {d + "/" + ntldr, "/NTLDR"},
                {d + "/ntdetect", "/NTDETECT.COM"},
                {d + "/" + ini, "/BOOT.INI"}};
        };
        // The size must equal that of the partition the volume is later copied to: 64 for the
        // place at kWinStart, 40 for the one at kDataStart.
        const auto fat = [&](const std::string& name, uint64_t mib, const std::string& label,
                             std::vector<std::pair<std::string, std::string>> files) {
            FatContent c;
            for (const auto& f : files) {
                c.files.push_back(f);
            }
            MakeFat(d + "/" + name, mib, 32, label, c);
        };
        auto xpFiles = loader("ntldr", "moved.ini");
        xpFiles.push_back({xp, "/WINDOWS/system32/ntoskrnl.exe"});
        fat("xp.fat", 64, "XP", xpFiles);
        // As Windows setup leaves it: read-only, hidden, system.
        Sh("mattrib -i " + Quote(d + "/xp.fat") + " +r +h +s ::/BOOT.INI");
        auto lostFiles = loader("ntldr", "lost.ini");
        lostFiles.push_back({xp, "/WINDOWS/system32/ntoskrnl.exe"});
        fat("lostxp.fat", 64, "XP", lostFiles);
        // Three Windows directories and no loader, so the file on the other volume is the only one
        // that could start them. Vista is among them to show that it is found and yet left out.
        fat("others.fat", 40, "OTHERS",
            {{w2k, "/WIN2K/system32/ntoskrnl.exe"},
             {x64, "/W2003X64/system32/ntoskrnl.exe"},
             {vista, "/VISTA/system32/ntoskrnl.exe"},
             {d + "/readme", "/readme.txt"}});
        fat("data.fat", 40, "DATA", {{d + "/readme", "/readme.txt"}});
        // The short NTLDR beside a correct file. Together with w2003.fat the only directory left
        // unlisted is one this loader cannot start, so there is nothing to correct.
        auto oldFiles = loader("ntldr.old", "xponly.ini");
        oldFiles.push_back({xp, "/WINDOWS/system32/ntoskrnl.exe"});
        fat("oldxp.fat", 64, "XP", oldFiles);
        fat("w2003.fat", 40, "SRV", {{x64, "/W2003/system32/ntoskrnl.exe"}});
        // The stale file of the moved disk, but the WINDOWS directory it could be pointed to holds
        // Vista. The name alone would match, and only the version speaks against it.
        auto vistaFiles = loader("ntldr", "moved.ini");
        vistaFiles.push_back({vista, "/WINDOWS/system32/ntoskrnl.exe"});
        fat("vista.fat", 64, "VISTA", vistaFiles);
        // Windows without NTLDR or BOOT.INI: the loader that starts it lives on the NTFS volume.
        fat("winonly.fat", 64, "XP", {{xp, "/WINDOWS/system32/ntoskrnl.exe"}});
        WriteFile(d + "/ntfs.ini", Crlf(kNtfsIni));
        const std::string ntfs = Quote(d + "/loader.ntfs");
        // The value 2048 after -p is the start sector of the partition, the same as kDataStart,
        // and 255 and 63 are the heads and sectors per track. They are given by hand because
        // mkntfs works on a plain file here and has no partition to read them from.
        Sh("truncate -s 40M " + ntfs +
           " && mkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63 -L LOADER " + ntfs + " && ntfscp -q " +
           ntfs + " " + Quote(d + "/ntldr") + " /NTLDR && ntfscp -q " + ntfs + " " +
           Quote(d + "/ntdetect") + " /NTDETECT.COM && ntfscp -q " + ntfs + " " +
           Quote(d + "/ntfs.ini") + " /BOOT.INI");

        // Writes the partition table first and then copies each volume to its start sector. sfdisk
        // numbers the entries in the order of the script and not by position, so the order of the
        // text in `table` decides which slot a volume gets.
        const auto disk = [&](const std::string& name, const std::string& table,
                              const std::vector<std::pair<std::string, uint64_t>>& volumes) {
            // The table holds a backslash and an n, which the shell's printf turns into line ends.
            std::string script = "truncate -s 128M " + Quote(d + "/" + name) + " && printf '" +
                                 table + "' | sfdisk -q " + Quote(d + "/" + name);
            for (const auto& [volume, start] : volumes) {
                // seek_bytes lets the offset be given in bytes while the copy still runs in 1 MiB
                // blocks. Without notrunc dd would cut the image at the start of the volume and
                // lose what was copied behind it; sparse leaves blocks of zeros as holes.
                script += " && dd if=" + Quote(d + "/" + volume) + " of=" + Quote(d + "/" + name) +
                          " bs=1M oflag=seek_bytes seek=" + std::to_string(start * kSector) +
                          " conv=notrunc,sparse status=none";
            }
            Sh(script);
        };
        const std::string dataEntry = "start=2048, size=81920, type=c\\n";
        const std::string winEntry = "start=83968, size=131072, type=c\\n";
        const std::string rawEntry = "start=215040, size=16384, type=7\\n";
        // The fixed label-id keeps the disk signature the same in each image that has an MBR
        // table.
        const std::string head = "label: dos\\nlabel-id: 0x1234abcd\\n";
        // Windows in slot 1 and the data volume in slot 2, though the data
        // volume lies first: the table after the slots were swapped.
        disk("moved.img", head + winEntry + dataEntry,
             {{"data.fat", kDataStart}, {"xp.fat", kWinStart}});
        // Slot 3 has a table entry but no file system is written to it. Slot 4 does not exist. The
        // entries of lost.ini for these two slots must be treated differently.
        disk("lost.img", head + winEntry + dataEntry + rawEntry,
             {{"others.fat", kDataStart}, {"lostxp.fat", kWinStart}});
        disk("old.img", head + winEntry + dataEntry,
             {{"w2003.fat", kDataStart}, {"oldxp.fat", kWinStart}});
        disk("vista.img", head + winEntry + dataEntry,
             {{"data.fat", kDataStart}, {"vista.fat", kWinStart}});
        // An MBR with no partitions, used as the first disk of the machine so that the disk under
        // test has index 1.
        disk("blank.img", head, {});
        // The loader volume comes first in the script and takes slot 1, so Windows is in slot 2,
        // while ntfs.ini still names slot 3.
        disk("ntfs.img", head + "start=2048, size=81920, type=7\\n" + winEntry,
             {{"loader.ntfs", kDataStart}, {"winonly.fat", kWinStart}});
        // The same XP volume with the same stale file as in moved.img, at the same place but under
        // a GPT. Whatever differs in the result is due to the partition table.
        Sh("truncate -s 128M " + Quote(d + "/gpt.img") + " && sgdisk -n 1:" +
           std::to_string(kWinStart) + ":+64M -t 1:0700 " + Quote(d + "/gpt.img") +
           " >/dev/null && dd if=" + Quote(d + "/xp.fat") + " of=" + Quote(d + "/gpt.img") +
           " bs=1M oflag=seek_bytes seek=" + std::to_string(kWinStart * kSector) +
           " conv=notrunc,sparse status=none");
    }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also holds for a suite that built no images.
        delete suite_;
        suite_ = nullptr;
    }
    static std::string Kernel(const std::string& d, const std::string& name,
                              const std::string& arch, const std::string& version) {
        // A directory for each kernel keeps the files of one build away from those of the next.
        const std::string dir = d + "/" + name;
        Sh("mkdir -p " + Quote(dir));
        return BuildKernel(dir, arch, version);
    }
    static std::string Fixture(const std::string& name) { return suite_->path() + "/" + name; }

    void SetUp() override {
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mcopy", "mtype", "mattrib", "fsck.fat",
                         "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize");
        ASSERT_NE(suite_, nullptr);
        m_image = m_dir / "disk.img";
        m_blank = m_dir / "blank.img";
        // The sparse copy keeps the holes of the 128 MiB image, which makes it cheap enough to
        // repeat for each test and, in the cut sweeps, for each write.
        Sh("cp --sparse=always " + Quote(Fixture("blank.img")) + " " + Quote(m_blank));
    }
    // Replaces the whole image, so whatever an earlier run in the same test wrote is gone. The cut
    // sweeps rely on this between two cuts.
    void Use(const std::string& name) {
        Sh("cp --sparse=always " + Quote(Fixture(name)) + " " + Quote(m_image));
    }

    // A file of the volume at `sector`, as mtype shows it; "" when absent.
    std::string Show(uint64_t sector, const std::string& path) {
        std::string out;
        // The form image@@offset makes mtools open a volume inside a disk image, with the offset
        // in bytes. An empty file gives "" just as an absent one does.
        if (RunShellStdout("mtype -i " + Quote(m_image + "@@" + std::to_string(sector * kSector)) +
                               " " + Quote("::" + path) + " 2>/dev/null",
                           &out) != 0) {
            return "";
        }
        return out;
    }
    // fsck.fat finds nothing; after a cut (`cut`), clusters of a file
    // whose entry was not written yet, a second FAT not yet updated and a
    // stale free count may be left, and nothing else.
    void CheckVolume(uint64_t sector, uint64_t sectors, bool cut = false) {
        const std::string part = m_dir / "volume.fat";
        Sh("dd if=" + Quote(m_image) + " of=" + Quote(part) +
           " bs=1M iflag=skip_bytes,count_bytes" + " skip=" + std::to_string(sector * kSector) +
           " count=" + std::to_string(sectors * kSector) + " status=none");
        std::string out;
        // With -n fsck.fat only reports and repairs nothing. It works on a copy of the partition,
        // as it expects the volume to begin at the first byte of its file.
        const int status = RunShell("fsck.fat -n " + Quote(part), &out);
        // A volume that must be whole passes with status 0 only. After a cut, status 0 is accepted
        // at once and the output is read only when something was found.
        if (!cut || status == 0) {
            EXPECT_EQ(status, 0) << out;
            return;
        }
        // Status 1 means that fsck.fat found errors it could recover from. Other codes, such as
        // the one for wrong usage, would leave the output below meaningless.
        EXPECT_EQ(status, 1) << out;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) {
                // A last line without a line end runs to the end of the text. `at` then becomes
                // size + 1, which ends the loop.
                end = out.size();
            }
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            // This is a list of what may appear, so a message not named here fails the test. rfind
            // with position 0 tests for a prefix, which keeps "Reclaimed" from matching in the
            // middle of another message.
            const bool tolerated = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                                   line.find("Free cluster summary wrong") != std::string::npos ||
                                   (line.rfind("Reclaimed ", 0) == 0 &&
                                    line.find("unused cluster") != std::string::npos) ||
                                   line.find("Auto-correcting.") != std::string::npos ||
                                   line == "FATs differ but appear to be intact." ||
                                   line.find("Using first FAT.") != std::string::npos ||
                                   line == "Leaving filesystem unchanged." ||
                                   line.find(" files, ") != std::string::npos;
            EXPECT_TRUE(tolerated) << line << "\n" << out;
        }
    }
    // The dump lists the slots with start, size and type as well as the label-id, so comparing two
    // dumps as text covers the whole table.
    std::string Table() {
        std::string out;
        EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(m_image), &out), 0);
        return out;
    }

    plat::testing::TempDir m_dir;
    std::string m_image;
    std::string m_blank;
    static plat::testing::TempDir* suite_;
};

// Null until SetUpTestSuite has found its tools, which is how SetUp can tell whether the images
// exist.
plat::testing::TempDir* BootIniTest::suite_ = nullptr;

std::vector<std::string> MovedExpected() {
    std::vector<std::string> lines = kMovedIni;
    lines[2] = "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";
    lines[4] =
        "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft WinXP (on Volume 1)\" "
        "/noexecute=optin /fastdetect";
    return lines;
}

TEST_F(BootIniTest, TheEntryDescriptionAndDefaultFollowThePartition) {
    Use("moved.img");
    const std::string table = Table();
    const std::string data = plat::testing::SparseSha256Of(Fixture("data.fat"));
    {
        // The second disk of the machine: entries of other disks are its
        // business, not this one's.
        Model model({m_blank, m_image});
        CDisk* disk = model.Disk(1);
        ASSERT_NE(disk, nullptr);
        // The value 0 selects planning mode. It is in force for the first Init and also for the
        // forced correction at the end of the block, which must write all the same.
        PhysicalMode planning(0);
        CBootIniMan manager;
        const std::string before = plat::testing::SparseSha256Of(m_image);
        ASSERT_EQ(manager.Init(disk), 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before) << "reading writes nothing";
        // Two ARC entries are recorded but only one is unresolved, since the one for rdisk(1)
        // counts as resolved. The disk under test has index 1 in the model, yet the file's
        // rdisk(0) entries are taken as its own.
        uint32_t unresolved = 0;
        EXPECT_EQ(manager.CountBootInis(unresolved), 1u);
        EXPECT_EQ(unresolved, 1u);
        EXPECT_EQ(manager.CountInstallDirs(), 1u);
        const tbi_BootIni* record = manager.GetNextBootIni(nullptr);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->partitionNumber, 1u);
        EXPECT_EQ(record->loaderFamily, 0x5200);
        EXPECT_EQ(record->timeout, 30u);
        ASSERT_EQ(record->EntryCount(), 2u) << "the recovery console is no ARC path";
        // The default flag alone, without kBeResolved: the entry names slot 2, which is now the
        // data volume and has no WINDOWS directory.
        EXPECT_EQ(record->entries[0]->flags, kBeDefault);
        EXPECT_EQ(record->entries[1]->flags, kBeResolved | kBeOtherDisk);
        // The forced correction of the disk model, from planning mode.
        EXPECT_EQ(disk->BootIni_CorrectErrors(1), 1u);
    }
    EXPECT_EQ(Show(kWinStart, "/BOOT.INI"), Crlf(MovedExpected()));
    EXPECT_EQ(Show(kWinStart, "/BOOT.BAK"), Crlf(kMovedIni)) << "the old file is kept";
    EXPECT_EQ(Show(kWinStart, "/BOOT.NEW"), "");
    CheckVolume(kWinStart, kWinSectors);
    EXPECT_EQ(Table(), table);
    const std::string dataNow = m_dir / "data.now";
    // The partition is exactly as long as data.fat, 40 MiB, so the hash of this piece can be
    // compared directly with the hash of the volume it was filled from.
    Sh("dd if=" + Quote(m_image) + " of=" + Quote(dataNow) + " bs=1M iflag=skip_bytes,count_bytes" +
       " skip=" + std::to_string(kDataStart * kSector) +
       " count=" + std::to_string(kDataSectors * kSector) + " conv=sparse status=none");
    EXPECT_EQ(plat::testing::SparseSha256Of(dataNow), data) << "the other volume is untouched";

    // mattrib prints the attribute letters in fixed columns and then the path, which starts with
    // "::". Cutting at the first colon leaves just the columns: A for archive, then S, H and R.
    const auto attributes = [&](const char* path) {
        std::string out;
        RunShellStdout("mattrib -i " + Quote(m_image + "@@" + std::to_string(kWinStart * kSector)) +
                           " ::/" + path,
                       &out);
        return out.substr(0, out.find(':'));
    };
    EXPECT_EQ(attributes("BOOT.INI"), "  A  SHR     ") << "the new file keeps the old attributes";
    EXPECT_EQ(attributes("BOOT.BAK"), "  A  SHR     ");

    // Corrected once, the file has nothing more to change.
    const std::string after = plat::testing::SparseSha256Of(m_image);
    {
        // A new model and a new manager, so the second look starts from the disk and not from
        // records already corrected in memory.
        Model model({m_blank, m_image});
        PhysicalMode physical;
        CBootIniMan manager;
        ASSERT_EQ(manager.Init(model.Disk(1)), 0u);
        EXPECT_EQ(manager.CorrectErrors(), 0u);
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(m_image), after);

    // The old file again: the read-only backup of the last run makes room.
    const std::string offset = Quote(m_image + "@@" + std::to_string(kWinStart * kSector));
    // The read-only bit is taken off before the copy, and the three bits are set again so that the
    // next run meets a protected file once more. BOOT.BAK is left read-only, as the first
    // correction made it.
    Sh("mattrib -i " + offset + " -r ::/BOOT.INI && mcopy -o -i " + offset + " " +
       Quote(Fixture("moved.ini")) + " ::/BOOT.INI && mattrib -i " + offset +
       " +r +h +s ::/BOOT.INI");
    {
        Model model({m_blank, m_image});
        PhysicalMode physical;
        CBootIniMan manager;
        ASSERT_EQ(manager.Init(model.Disk(1)), 0u);
        EXPECT_EQ(manager.CorrectErrors(), 1u);
        EXPECT_EQ(manager.LastError(), 0u);
    }
    EXPECT_EQ(Show(kWinStart, "/BOOT.INI"), Crlf(MovedExpected()));
    EXPECT_EQ(Show(kWinStart, "/BOOT.BAK"), Crlf(kMovedIni));
    CheckVolume(kWinStart, kWinSectors);
}

// A volume the system has mounted is edited through its mount path, with
// the same replacement of the file and the old one kept.
TEST_F(BootIniTest, AMountedVolumeIsEditedOnTheHost) {
    Use("moved.img");
    const std::string mounted = m_dir / "mnt";
    // An ordinary directory stands in for the mount point and holds BOOT.INI alone. The WINDOWS
    // directory that the expected text refers to is found in the image only.
    Sh("mkdir -p " + Quote(mounted) + " && cp " + Quote(Fixture("moved.ini")) + " " +
       Quote(mounted + "/BOOT.INI"));
    const std::string before = plat::testing::SparseSha256Of(m_image);
    {
        Model model({m_image});
        CPartition* xp = model.At(0, kWinStart);
        ASSERT_NE(xp, nullptr);
        {
            // The model takes the system's mount in planning mode.
            PhysicalMode planning(0);
            // Zeroed first, so only the path is set. snprintf is given the size of the path field,
            // which keeps a long path from running over what follows and always ends it with a
            // null.
            _MOUNT_PARAMS params{};
            std::snprintf(reinterpret_cast<char*>(params.raw + _MOUNT_PARAMS::kOffPath),
                          _MOUNT_PARAMS::kPathSize, "%s", mounted.c_str());
            ASSERT_EQ(xp->Mount(&params, 0), 0u);
        }
        // A precondition for the rest: if this fails, the correction would not take the way
        // through the host that the test is about.
        ASSERT_FALSE(xp->IsVozdRequired(1, 0));
        PhysicalMode physical;
        CBootIniMan manager;
        ASSERT_EQ(manager.Init(model.Disk(0)), 0u);
        EXPECT_EQ(manager.CorrectErrors(), 1u);
        EXPECT_EQ(manager.LastError(), 0u);
    }
    EXPECT_EQ(ReadFile(mounted + "/BOOT.INI"), Crlf(MovedExpected()));
    EXPECT_EQ(ReadFile(mounted + "/BOOT.BAK"), Crlf(kMovedIni));
    EXPECT_FALSE(std::filesystem::exists(mounted + "/BOOT.NEW"));
    // Equal hashes show that the correction went to the directory only, although the partition in
    // the image has a stale BOOT.INI of its own.
    EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before) << "the device is not written";
}

TEST_F(BootIniTest, LostDirectoriesAreAddedAndEntriesOfGonePartitionsDeleted) {
    Use("lost.img");
    {
        Model model({m_image});
        PhysicalMode physical;
        CBootIniMan manager;
        ASSERT_EQ(manager.Init(model.Disk(0)), 0u);
        // The three are XP in slot 1 and Windows 2000 and Server 2003 x64 in slot 2. The walk
        // below goes over the records themselves and finds Vista as the fourth.
        EXPECT_EQ(manager.CountInstallDirs(), 3u) << "Vista is recorded, not counted";
        uint32_t dirs = 0;
        // Null starts the walk and the last record passed in leads to the next, until null comes
        // back.
        for (tbi_InstallDir* d = manager.GetNextInstallDir(nullptr); d != nullptr;
             d = manager.GetNextInstallDir(d)) {
            ++dirs;
        }
        EXPECT_EQ(dirs, 4u);
        // The result counts files and not changes: two entries deleted, two added and a timeout
        // line inserted still give 1.
        EXPECT_EQ(manager.CorrectErrors(), 1u);
        EXPECT_EQ(manager.LastError(), 0u);
    }
    // partition(4) goes because the slot does not exist, and OLDWIN because slot 2 can be read and
    // has no such directory. The entry for slot 3 stays, since an unreadable volume proves nothing
    // about its directories. The missing timeout is filled in as 15 after the default, and Vista
    // gets no line.
    const std::vector<std::string> expected = {
        "[boot loader]",
        "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS",
        "timeout=15",
        "[operating systems]",
        kLostIni[3],
        kLostIni[6],
        "multi(0)disk(0)rdisk(0)partition(2)\\W2003X64=\"Microsoft Win2003 x64 (on Volume 2)\" "
        "/fastdetect",
        "multi(0)disk(0)rdisk(0)partition(2)\\WIN2K=\"Microsoft Win2000 (on Volume 2)\" "
        "/fastdetect",
    };
    EXPECT_EQ(Show(kWinStart, "/BOOT.INI"), Crlf(expected));
    CheckVolume(kWinStart, kWinSectors);
}

// The file on NTFS names the only Windows of the disk by its old slot: the
// one unresolved entry goes to the one directory no file starts.
TEST_F(BootIniTest, AnNtfsFileFollowsTheWindowsOfAnotherPartition) {
    Use("ntfs.img");
    {
        Model model({m_image});
        PhysicalMode physical;
        CBootIniMan manager;
        ASSERT_EQ(manager.Init(model.Disk(0)), 0u);
        EXPECT_EQ(manager.CorrectErrors(), 1u);
        EXPECT_EQ(manager.LastError(), 0u);
    }
    const std::string volume = m_dir / "loader.ntfs";
    Sh("dd if=" + Quote(m_image) + " of=" + Quote(volume) + " bs=1M iflag=skip_bytes,count_bytes" +
       " skip=" + std::to_string(kDataStart * kSector) +
       " count=" + std::to_string(kDataSectors * kSector) + " status=none");
    // A lambda that returns a value cannot use ASSERT_EQ, so a failed ntfscat is recorded and the
    // text comparison goes on with what was read.
    const auto cat = [&](const char* path) {
        std::string out;
        EXPECT_EQ(RunShellStdout("ntfscat " + Quote(volume) + " " + path, &out), 0) << path;
        return out;
    };
    // Slot 3 becomes 2 in the default and in the entry, and the description names Volume 2. The
    // timeout and both options are carried over unchanged.
    std::vector<std::string> expected = kNtfsIni;
    expected[2] = "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS";
    expected[4] =
        "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft WinXP (on Volume 2)\" "
        "/fastdetect /noguiboot";
    EXPECT_EQ(cat("/BOOT.INI"), Crlf(expected));
    EXPECT_EQ(cat("/BOOT.BAK"), Crlf(kNtfsIni));
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(volume), &out), 0) << out;
    // ntfsresize with --info changes nothing but checks the volume's consistency first, which goes
    // further than ntfsfix -n. Its output is searched as well as its status.
    EXPECT_EQ(RunShell("ntfsresize -f --info " + Quote(volume), &out), 0) << out;
    EXPECT_EQ(out.find("inconsistent"), std::string::npos) << out;
}

TEST_F(BootIniTest, NothingIsWrittenWhereNtldrHasNothingToStart) {
    // For the first two images Init succeeds and CorrectErrors finds nothing it may change. For
    // the GPT disk Init gives 1, and the later calls must cope with a manager that was not set up.
    struct Case {
        const char* image;
        const char* why;
        uint32_t init;
    } cases[] = {
        {"vista.img", "a Vista directory is never linked to or added", 0},
        {"old.img", "an NTLDR of 200000 bytes is given no Server 2003 entry", 0},
        {"gpt.img", "a plain GPT disk has no MBR slots", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Use(c.image);
        const std::string before = plat::testing::SparseSha256Of(m_image);
        {
            Model model({m_image});
            PhysicalMode physical;
            CBootIniMan manager;
            ASSERT_EQ(manager.Init(model.Disk(0)), c.init);
            EXPECT_EQ(manager.CorrectErrors(), 0u);
            // The way through the disk model is tried too, with the forced flag set. It may not
            // write where the manager itself would not.
            EXPECT_EQ(model.Disk(0)->BootIni_CorrectErrors(1), 0u);
        }
        // The entry for slot 2 in vista.img stays as it is, stale or not, and the missing timeout
        // in old.img is no reason to write either.
        EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before);
    }
}

TEST(BootIniRecords, DescriptionsOfEveryVersion) {
    struct Case {
        // The table shows the layout: the high byte is the version, 0x51 for XP and 0x61 for
        // Windows 7. In the next digit 3 adds "Srv" and F marks the 9x line. The last digit is the
        // service pack, so 0x4036 reads as NT 4.0, server, SP 6.
        uint16_t version;
        int is64;
        // With 0 the last digit is left out of the text: 0x5024 gives plain Win2000. For 9x it
        // governs the second edition instead, so 0x41F1 is "Win98 SE" with 1 and "Win98" with 0. A
        // last digit of 0 adds nothing either way.
        int servicePack;
        const char* text;
    } cases[] = {
        {0x40F1, 0, 1, "Microsoft Win95 OSR 2"},
        {0x40F0, 0, 1, "Microsoft Win95"},
        {0x41F1, 0, 1, "Microsoft Win98 SE"},
        {0x41F1, 0, 0, "Microsoft Win98"},
        {0x49F0, 0, 1, "Microsoft WinME"},
        {0x00F0, 0, 0, "Microsoft Win9x Unknown"},
        {0x3524, 0, 1, "Microsoft WinNT 3.51 (SP 4)"},
        {0x4036, 0, 1, "Microsoft WinNT 4.0 Srv (SP 6)"},
        {0x5024, 0, 0, "Microsoft Win2000"},
        {0x5112, 1, 1, "Microsoft WinXP x64 (SP 2)"},
        {0x5232, 1, 0, "Microsoft Win2003 x64 Srv"},
        {0x6020, 0, 1, "Microsoft WinVista"},
        {0x6131, 1, 1, "Microsoft Windows 7 x64 Srv (SP 1)"},
        {0x6220, 0, 0, "Microsoft Windows 8"},
        {0x6320, 0, 0, "Microsoft Windows 8.1"},
        {0x6420, 1, 0, "Microsoft Windows 10 x64"},
        {0x4020, 1, 0, "Microsoft WinNT 4.0"},  // no x64 before XP
        {0x0000, 1, 1, "Microsoft WinNT Unknown"},
        {0x7035, 1, 1, "Microsoft WinNT Unknown"},
    };
    for (const Case& c : cases) {
        char out[64] = {};
        // A version that is not known gives the bare "Unknown" text: 0x7035 with both flags set
        // shows neither x64 nor Srv nor a service pack.
        CBootIniMan::GetWinDescription(c.version, c.is64, out, sizeof out, c.servicePack);
        EXPECT_STREQ(out, c.text) << std::hex << c.version;
    }
    // One byte short of 64. Each text in the table would fit in 63 bytes, the longest having 34
    // characters, so the refusal goes by the size of the buffer and not by the length of the text.
    // The buffer must then be left as it was.
    char small[63] = "unchanged";
    CBootIniMan::GetWinDescription(0x5120, 0, small, sizeof small, 0);
    EXPECT_STREQ(small, "unchanged");
    CBootIniMan::GetWinDescription(0x5120, 0, nullptr, 64, 0);
}

// One budget covers records, entries and directories together. The test first runs into the limit
// on entries per file, then fills what is left with directories until the budget itself refuses.
TEST(BootIniRecords, TheRecordsKeepWithinTheirBudget) {
    CMemBufferMan buffer;
    buffer.Init();
    tbi_BootIni* record = buffer.AllocateBootIni();
    ASSERT_NE(record, nullptr);
    uint32_t entries = 0;
    while (entries < 255 && buffer.AddBootEntry(record) != nullptr) {
        ++entries;
    }
    EXPECT_EQ(entries, 255u) << "a file counts its entries in a byte";
    // Refused by the count and not for lack of room: 24 + 255 * 72 = 18384 bytes are used by then,
    // which leaves 14384 of the 32768.
    EXPECT_EQ(buffer.AddBootEntry(record), nullptr);
    EXPECT_EQ(buffer.AddBootEntry(nullptr), nullptr);
    std::vector<tbi_InstallDir*> dirs;
    while (tbi_InstallDir* d = buffer.AllocateInstallDir()) {
        dirs.push_back(d);
    }
    EXPECT_EQ(buffer.BytesUsed() + CMemBufferMan::kDirSize > CMemBufferMan::kCapacity, true);
    EXPECT_LE(buffer.BytesUsed(), CMemBufferMan::kCapacity);
    // 14384 / 48 gives 299 directories with 32 bytes left over, too few for another one.
    EXPECT_EQ(dirs.size(), (32768u - 24 - 255 * 72) / 48);
    buffer.DeleteBootEntry(record, record->entries[0].get());
    EXPECT_EQ(record->EntryCount(), 254u);
    EXPECT_TRUE(buffer.AddDirReference(dirs[0], record));
    // Adding the same record again succeeds without a second entry in the list, so a single delete
    // is enough to empty it.
    EXPECT_TRUE(buffer.AddDirReference(dirs[0], record)) << "once per record";
    EXPECT_EQ(dirs[0]->references.size(), 1u);
    buffer.DeleteDirReference(dirs[0], record);
    EXPECT_TRUE(dirs[0]->references.empty());
    EXPECT_EQ(buffer.GetNextBootIni(nullptr), record);
    EXPECT_EQ(buffer.GetNextBootIni(record), nullptr);
    EXPECT_EQ(buffer.GetNextInstallDir(dirs.back()), nullptr);
}

// For tests that build records by hand, without a disk. Only the slot and the directory are set;
// other fields stay as AddBootEntry leaves them. EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
tbi_BootEntry* Entry(CBootIniMan& m, tbi_BootIni* r, uint32_t partition, const char* dir) {
    tbi_BootEntry* e = m.AddBootEntry(r);
    EXPECT_NE(e, nullptr);
    e->partition = partition;
    std::snprintf(e->directory, sizeof e->directory, "%s", dir);
    return e;
}

// `version` has the same form that GetWinDescription takes, for example 0x5110 for XP and 0x5020
// for Windows 2000.
tbi_InstallDir* Dir(CBootIniMan& m, uint32_t partition, uint16_t version, const char* name) {
    tbi_InstallDir* d = m.AllocateInstallDir();
    EXPECT_NE(d, nullptr);
    d->partitionNumber = partition;
    d->version = version;
    std::snprintf(d->name, sizeof d->name, "%s", name);
    return d;
}

// Two Windows on one partition whose slot changed: each entry follows its
// own directory, twins count once and follow together.
TEST(BootIniRecords, EachEntryFollowsItsOwnDirectory) {
    CBootIniMan m;
    // The base class Init is named explicitly, since the manager's own Init takes a disk and reads
    // it. Here only the record store is needed.
    m.CMemBufferMan::Init();
    tbi_BootIni* r = m.AllocateBootIni();
    r->partitionNumber = 1;
    r->loaderFamily = 0x5200;
    tbi_BootEntry* xp = Entry(m, r, 2, "WINDOWS");
    // Differs from the entry before it in case alone. Directory names are compared without case,
    // so both mean the same Windows.
    tbi_BootEntry* twin = Entry(m, r, 2, "windows");
    tbi_BootEntry* w2k = Entry(m, r, 2, "WINNT");
    tbi_InstallDir* dxp = Dir(m, 1, 0x5110, "WINDOWS");
    tbi_InstallDir* d2k = Dir(m, 1, 0x5020, "WINNT");
    uint32_t unresolved = 0;
    EXPECT_EQ(m.CountBootInis(unresolved), 1u);
    EXPECT_EQ(unresolved, 2u) << "twins count once";
    // Bit 1 is clear in this value, so finding it set afterwards shows that CorrectPartitionOrder
    // reported a change and did not just leave the caller's bits.
    uint16_t change = 0x0FB1;
    EXPECT_EQ(m.CorrectPartitionOrder(change), 0u);
    EXPECT_TRUE(change & 2);
    for (tbi_BootEntry* e : {xp, twin, w2k}) {
        EXPECT_EQ(e->flags, kBeResolved | kBeRepointed);
        EXPECT_EQ(e->partition, 1u);
    }
    EXPECT_STREQ(xp->directory, "WINDOWS");
    // The twin also takes over the spelling of the directory it was linked to, so "windows" has
    // become "WINDOWS".
    EXPECT_STREQ(twin->directory, "WINDOWS");
    EXPECT_STREQ(w2k->directory, "WINNT") << "not taken by the other Windows";
    // Two entries of the record start this directory, yet the record is listed once: references
    // are kept per file and not per entry.
    EXPECT_EQ(dxp->references, std::vector<tbi_BootIni*>{r});
    EXPECT_EQ(d2k->references, std::vector<tbi_BootIni*>{r});
    EXPECT_EQ(m.FindBootEntryDir(r, w2k), d2k);
    EXPECT_EQ(m.FindBootIniPartition(d2k), r);
    m.CountBootInis(unresolved);
    EXPECT_EQ(unresolved, 0u);
}

// A lost directory that does not fit: 1, and the reference it was given
// is taken back.
TEST(BootIniRecords, ALostDirectoryOverTheBudget) {
    CBootIniMan m;
    m.CMemBufferMan::Init();
    // Allocated before the store is filled, as there would be no room for it afterwards. It lies
    // on partition 2, while each of the records is on partition 1 and none of their entries names
    // it.
    tbi_InstallDir* lost = Dir(m, 2, 0x5110, "WINDOWS");
    std::vector<tbi_BootIni*> records;
    // Fills the store with records of up to 255 entries. With the sizes from the test above, the
    // directory takes 48 bytes and the first full record 18384. The second record gets 198
    // entries, and 56 bytes remain.
    for (;;) {
        tbi_BootIni* r = m.AllocateBootIni();
        if (r == nullptr) {
            break;
        }
        r->partitionNumber = 1;
        r->loaderFamily = 0x5200;
        records.push_back(r);
        while (r->EntryCount() < 255 && m.AddBootEntry(r) != nullptr) {
        }
        // A record that stopped short of 255 was refused by the budget and not by the entry count,
        // so the store is full.
        if (r->EntryCount() < 255) {
            break;
        }
    }
    ASSERT_FALSE(records.empty());
    // Makes room only when what remains could not even hold a reference. The two assertions below
    // then check that the remainder is in the range the test needs.
    if (CMemBufferMan::kCapacity - m.BytesUsed() < CMemBufferMan::kReferenceSize) {
        m.DeleteBootEntry(records.back(), records.back()->entries.back().get());
        ASSERT_NE(m.AllocateInstallDir(), nullptr);
    }
    const uint32_t left = CMemBufferMan::kCapacity - m.BytesUsed();
    ASSERT_GE(left, CMemBufferMan::kReferenceSize);
    // The remainder has to hold a reference but not an entry. Only then does CorrectLostDirs get
    // through its first step and fail in the second, which is the case where it has something to
    // undo.
    ASSERT_LT(left, CMemBufferMan::kEntrySize);
    uint16_t change = 0;
    EXPECT_EQ(m.CorrectLostDirs(change), 1u);
    EXPECT_TRUE(lost->references.empty());
    // The bytes charged for the reference must come back as well, or each failed attempt would
    // shrink the budget.
    EXPECT_EQ(CMemBufferMan::kCapacity - m.BytesUsed(), left);
}

// The device cut after the k-th write of the commit: the volume checks
// clean and the file is the old one, the new one, or (between the two
// renames) the old one kept as BOOT.BAK beside the whole new text; a
// commit that did not finish says so.
TEST_F(BootIniTest, CutAfterTheKthWrite) {
    const std::string oldText = Crlf(kMovedIni);
    const std::string newText = Crlf(MovedExpected());
    // One whole correction on a device that accepts `budget` writes, or any number with -1. Init
    // writes nothing, so the budget is spent on the commit alone. The model is gone when the
    // lambda returns, and the checks then read the image from outside.
    const auto run = [&](int budget, uint32_t* saved, uint32_t* error) {
        Model model({m_blank, m_image});
        model.Device(1)->writeBudget = budget;
        PhysicalMode physical;
        CBootIniMan manager;
        EXPECT_EQ(manager.Init(model.Disk(1)), 0u);
        *saved = manager.CorrectErrors();
        *error = manager.LastError();
        return model.Device(1)->writes;
    };
    Use("moved.img");
    uint32_t saved = 0;
    uint32_t error = 0;
    // The uncut run gives the number of writes, which sets the range of the sweep. It has to
    // succeed, or the sweep would have nothing to cut.
    const int writes = run(-1, &saved, &error);
    ASSERT_EQ(saved, 1u);
    ASSERT_GT(writes, 0);
    // From 0, where nothing reaches the disk, to writes - 1, where only the last write is missing.
    for (int k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(writes));
        Use("moved.img");
        run(k, &saved, &error);
        CheckVolume(kWinStart, kWinSectors, true);
        const std::string ini = Show(kWinStart, "/BOOT.INI");
        // The new text can be in place before the last write is done, so neither the result nor
        // the error is checked in this case.
        if (ini == newText) {
            continue;
        }
        EXPECT_NE(error, 0u) << "an unfinished commit reported as done";
        EXPECT_EQ(saved, 0u);
        // The one state allowed besides old and new: BOOT.INI is absent, which Show gives as "".
        // Both texts must then be on the volume in full, so that either can be put back by hand.
        if (ini != oldText) {
            EXPECT_EQ(ini, "") << "neither old nor new";
            EXPECT_EQ(Show(kWinStart, "/BOOT.BAK"), oldText);
            EXPECT_EQ(Show(kWinStart, "/BOOT.NEW"), newText);
        }
    }
}

// The same cut sweep on the NTFS volume, checked with ntfsfix and
// ntfsresize.
TEST_F(BootIniTest, CutAfterTheKthWriteOnNtfs) {
    std::vector<std::string> expected = kNtfsIni;
    expected[2] = "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS";
    expected[4] =
        "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft WinXP (on Volume 2)\" "
        "/fastdetect /noguiboot";
    const std::string oldText = Crlf(kNtfsIni);
    const std::string newText = Crlf(expected);
    const std::string volume = m_dir / "loader.ntfs";
    // Same as in the FAT sweep, but the image is the only disk of the machine and has index 0.
    const auto run = [&](int budget, uint32_t* saved, uint32_t* error) {
        Model model({m_image});
        model.Device(0)->writeBudget = budget;
        PhysicalMode physical;
        CBootIniMan manager;
        EXPECT_EQ(manager.Init(model.Disk(0)), 0u);
        *saved = manager.CorrectErrors();
        *error = manager.LastError();
        return model.Device(0)->writes;
    };
    // BOOT.INI may be absent after a cut, so a failing ntfscat gives "" and is no error here.
    const auto cat = [&](const char* path) {
        std::string out;
        if (RunShellStdout("ntfscat " + Quote(volume) + " " + path + " 2>/dev/null", &out) != 0) {
            return std::string();
        }
        return out;
    };
    Use("ntfs.img");
    uint32_t saved = 0;
    uint32_t error = 0;
    const int writes = run(-1, &saved, &error);
    ASSERT_EQ(saved, 1u);
    ASSERT_GT(writes, 0);
    for (int k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(writes));
        Use("ntfs.img");
        run(k, &saved, &error);
        // The volume is copied out again after each cut. dd truncates its output file first, so
        // nothing of the previous round is left in it.
        Sh("dd if=" + Quote(m_image) + " of=" + Quote(volume) +
           " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kDataStart * kSector) +
           " count=" + std::to_string(kDataSectors * kSector) + " status=none");
        std::string out;
        // No leftovers are tolerated here as they are on FAT: both tools must pass after each cut,
        // wherever it falls.
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(volume), &out), 0) << out;
        EXPECT_EQ(RunShell("ntfsresize -f --info " + Quote(volume), &out), 0) << out;
        const std::string ini = cat("/BOOT.INI");
        if (ini == newText) {
            continue;
        }
        // An old or half-renamed file has to come with an error, so that the caller does not take
        // the commit as done.
        EXPECT_NE(error, 0u) << "an unfinished commit reported as done";
        if (ini != oldText) {
            EXPECT_EQ(ini, "") << "neither old nor new";
            EXPECT_EQ(cat("/BOOT.BAK"), oldText);
            EXPECT_EQ(cat("/BOOT.NEW"), newText);
        }
    }
}

}  // namespace
