// The recovery environment's size (act 782), its detection (act 783), the
// saved first sectors ("oldmbrs.bin") and the removal functions, on disk
// images made by sfdisk, sgdisk and mkfs.fat, read back with mtools,
// sgdisk -v and cmp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/arc_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vsr_support.h"
#include "winfix/vsr_detect.h"

namespace {

using namespace vsr_test;
using nt_test::Model;
using nt_test::PhysicalMode;
using plat::testing::Sha256Of;

// This signature ties a saved-sector record to a disk. A record carrying it is expected to act on
// the test image, while one carrying 0x12345678 is expected to match no disk.
constexpr uint32_t kSignature = 0x5EC7A11D;

// The tests share one pattern: build an image with outside tools, open it through a Model while a
// PhysicalMode object is alive, then check the image from outside. The inner blocks end the
// lifetimes of both objects before the next step uses the image.
class VsrDetect : public ::testing::Test {
protected:
    void SetUp() override { VSR_REQUIRE_DISK_TOOLS(); }
    std::string Path(const std::string& name) { return m_dir / name; }

    // The standard disk with the files (volume path, bytes) on its FAT32
    // volume.
    std::string Disk(const std::map<std::string, std::string>& files,
                     const std::string& name = "disk.img") {
        const std::string image = Path(name);
        MakeStandardDisk(image);
        // Starting from "true" lets each later command be appended with " && ", and leaves a valid
        // script when the map is empty, as in Disk({}).
        std::string script = "true";
        // The set drops duplicate folders and sorts a parent before its children, so "/vsr_inst"
        // is created before "/vsr_inst/vsr". mmd needs that order.
        std::set<std::string> folders;
        for (const auto& [path, bytes] : files) {
            // The search starts at 1 to skip the leading slash. "/vsr_inst/vsr/boot.com" yields
            // "/vsr_inst" and "/vsr_inst/vsr"; "/DATA.TXT" yields no folder.
            for (size_t at = path.find('/', 1); at != std::string::npos;
                 at = path.find('/', at + 1)) {
                folders.insert(path.substr(0, at));
            }
        }
        for (const std::string& f : folders) {
            script += " && mmd -i " + At(image, kFatStart) + " " + Quote("::" + f);
        }
        // The script runs only after the loop, so all local copies must exist at once. Numbered
        // names keep them apart whatever the volume paths are.
        int n = 0;
        for (const auto& [path, bytes] : files) {
            const std::string local = Path("file" + std::to_string(n++));
            plat::testing::WriteFile(local, bytes);
            script += " && mcopy -i " + At(image, kFatStart) + " " + Quote(local) + " " +
                      Quote("::" + path);
        }
        std::string out;
        // gtest's ASSERT macros need a void function, so a failed script is recorded here and the
        // path is returned regardless.
        EXPECT_EQ(RunShell(script, &out), 0) << out;
        return image;
    }

    // A host file holding a saved-sector record.
    std::string SavedFile(uint32_t signature, const std::string& sectors,
                          const std::string& trailer = "") {
        // The record is the signature in four little-endian bytes, then the raw sectors, then the
        // optional trailer: 4 + 63 * 512 = 32260 bytes without one. Each call overwrites the
        // previous record, so a test can hold only one at a time.
        const std::string path = Path("oldmbrs.bin");
        std::string bytes(4, '\0');
        base::StoreLe32(reinterpret_cast<uint8_t*>(bytes.data()), signature);
        plat::testing::WriteFile(path, bytes + sectors + trailer);
        return path;
    }
    // Builds a 16-byte trailer: an eight-character tag, then the disk's sector count as a
    // little-endian 64-bit number.
    static std::string Trailer(uint64_t sectors) {
        std::string t = "ORVDSIZE" + std::string(8, '\0');
        base::StoreLe64(reinterpret_cast<uint8_t*>(t.data()) + 8, sectors);
        return t;
    }
    static uint32_t Restore(Model& m, const std::string& path) {
        CNAFile* file = CreateArcFile();
        if (file->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
            delete file;
            // A value that no test expects, so a record that cannot be opened shows up as a
            // mismatch and not as an answer of the restore.
            return 0xFFFFFFFF;
        }
        return VSR_StoreRestoreMBRs(file, false, nullptr, m.Computer());
    }

    plat::testing::TempDir m_dir;
};

TEST(VsrSize, NeededBytesByOsKind) {
    struct Case {
        uint32_t os;
        // The sizes are 30, 150, 180 and 1500 MiB; kind 3 equals kinds 1 and 2 added together.
        // Kinds 0 and 5 still return success, with a size of zero.
        uint64_t bytes;
    } cases[] = {{1, 31457280}, {2, 157286400}, {3, 188743680}, {4, 1572864000}, {5, 0}, {0, 0}};
    for (const Case& c : cases) {
        Record r;
        r.Os(c.os);
        EXPECT_EQ(VSR_GetEnvSize(nullptr, r.data(), Record::size()), 0u) << c.os;
        uint64_t got = 0;
        // Copied with memcpy because a 64-bit field inside a byte record need not be aligned for a
        // direct read.
        std::memcpy(&got, static_cast<uint8_t*>(r.data()) + vsr::kOffNeededSize, 8);
        EXPECT_EQ(got, c.bytes) << c.os;
    }
    EXPECT_EQ(VSR_GetEnvSize(nullptr, nullptr, Record::size()), api::kEngBadParam);
    Record r;
    EXPECT_EQ(VSR_GetEnvSize(nullptr, r.data(), Record::size() - 1), api::kEngParamTooSmall);
}

// Which files make an installation, and which OS kind act 783 reports.
TEST_F(VsrDetect, DetectionByTheFilesPresent) {
    const std::string x = Content("x", 100);
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        // The answer and the installed flag are separate results: "DOS without archives" returns 0
        // although nothing counts as installed, while the incomplete Linux rows return
        // kEngCannotOpen.
        uint32_t answer;
        uint32_t installed;
        // Compared only when the installed flag is set, so the zeros in the other rows are
        // placeholders.
        uint32_t os;
    } cases[] = {
        {"Linux", {{"/etc/vsrrd.gz", x}, {"/etc/vsrlin", x}, {"/vsr/oldmbrs.bin", x}}, 0, 1, 2},
        {"Windows PE", {{"/MININT/x", x}}, 0, 1, 4},
        {"nothing", {{"/DATA.TXT", x}}, api::kEngCannotOpen, 0, 0},
        {"DOS and Linux",
         {{"/etc/vsrrd.gz", x},
          {"/etc/vsrlin", x},
          {"/etc/vsr.img", x},
          {"/etc/vsrdisk", x},
          {"/vsr/oldmbrs.bin", x},
          {"/vsr_inst/vsr/dos/common.zip", x},
          {"/vsr_inst/vsr/dos/local.zip", x}},
         0,
         1,
         3},
        {"DOS without archives",
         {{"/etc/vsr.img", x}, {"/etc/vsrdisk", x}, {"/vsr/oldmbrs.bin", x}},
         0,
         0,
         0},
        {"Linux without its kernel",
         {{"/etc/vsrrd.gz", x}, {"/vsr/oldmbrs.bin", x}},
         api::kEngCannotOpen,
         0,
         0},
        {"no saved sectors", {{"/etc/vsrrd.gz", x}, {"/etc/vsrlin", x}}, api::kEngCannotOpen, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string image = Disk(c.files);
        Model m({image});
        Record r;
        // The OS kind goes in as 0, so a 2, 3 or 4 read afterwards must have been written by the
        // call.
        r.Scenario(vsr::kScenarioBoot).Os(0).Target(m.Manager(), m.At(0, kFatStart), "");
        // 7 is neither expected value, so the check below also proves that the call writes the
        // flag when it returns an error.
        r.U32(vsr::kOffInstalled, 7);
        EXPECT_EQ(VSR_IsEnvInstalled(m.Manager(), r.data(), Record::size()), c.answer) << c.what;
        EXPECT_EQ(r.u32(vsr::kOffInstalled), c.installed) << c.what;
        if (c.installed != 0) {
            EXPECT_EQ(r.u32(vsr::kOffOsKind), c.os) << c.what;
            EXPECT_EQ(r.u32(vsr::kOffUseAltParams), 0u) << "no boot manager on the disk";
        }
    }
}

// The saved sectors go back onto an MBR disk whose table changed after
// the save: the boot code and sectors 1 to 62 return, the current table
// stays. Files that do not fit the disk write nothing.
TEST_F(VsrDetect, RestoreKeepsTheCurrentTableAndRefusesWhatDoesNotFit) {
    const std::string image = Disk({});
    // Starting from the live sectors keeps bytes 440 to 511 equal to the disk's. The two loops
    // then change only the boot code and sectors 1 to 62.
    std::string old = Sectors(image, 0, 63);
    for (size_t i = 0; i < 440; ++i) {
        old[i] = char(i * 3 + 1);  // the old boot code
    }
    for (size_t i = 512; i < old.size(); ++i) {
        old[i] = char(i * 7);
    }
    std::string oldTable = old;
    // Fills the four 16-byte entries at 446 to 509 and leaves the two end bytes at 510. A restore
    // that wrote the saved table back would put 0x11 bytes on the disk.
    std::memset(oldTable.data() + 446, 0x11, 64);  // a table from before
    const std::string table = SfdiskDump(image);
    // 96 MiB at 2048 sectors each is 196608 sectors, the count a trailer must carry to fit this
    // image.
    const uint64_t size = 96 * 2048;
    struct Case {
        const char* what;
        uint32_t signature;
        std::string body;
        // Each row departs from a usable record in one respect: 62 sectors in place of 63, a
        // single sector, a trailer one sector too large, or a zero signature. A single sector is
        // accepted for the disguised GPT disk further down.
        uint32_t answer;
    } refused[] = {
        {"odd size", kSignature, old.substr(0, 62 * 512), 0x10022},
        {"one sector for an MBR disk", kSignature, old.substr(0, 512), 0x11009},
        {"another disk's size", kSignature, oldTable + Trailer(size + 1), 0x10022},
        {"no signature", 0, oldTable, 0x10022},
    };
    for (const Case& c : refused) {
        // Hashing the whole image around each attempt shows that a refusal comes before any write.
        const std::string hash = Sha256Of(image);
        Model m({image});
        PhysicalMode on;
        EXPECT_EQ(Restore(m, SavedFile(c.signature, c.body)), c.answer) << c.what;
        EXPECT_EQ(Sha256Of(image), hash) << c.what;
    }
    {
        Model m({image});
        PhysicalMode on;
        // A nonzero signature that matches no disk counts as success, unlike the zero signature
        // refused above.
        EXPECT_EQ(Restore(m, SavedFile(0x12345678, oldTable)), 0u) << "no disk of that signature";
    }
    // The trailer is optional: the restore must work without one and with one that matches. The
    // second pass runs on the already restored image and must give the same result.
    for (const std::string& trailer : {std::string(), Trailer(size)}) {
        Model m({image});
        PhysicalMode on;
        ASSERT_EQ(Restore(m, SavedFile(kSignature, oldTable, trailer)), 0u);
        std::string expected = old;
        // These 66 bytes, the table and the two end bytes, are read after the restore, so the
        // sector comparison cannot reveal a changed table. The sfdisk dump taken beforehand covers
        // that.
        std::memcpy(expected.data() + 446, Sectors(image, 0, 1).data() + 446, 66);
        EXPECT_EQ(Sectors(image, 0, 63), expected);
        EXPECT_EQ(SfdiskDump(image), table);
    }
}

// A partition that starts among the sectors the file would write back
// makes the restore refuse.
TEST_F(VsrDetect, RestoreRefusesAPartitionBelowTheSavedSectors) {
    const std::string image = Path("low.img");
    // The partition starts at sector 40, so writing back sectors 1 to 62 would overwrite its first
    // 23 sectors, 40 to 62.
    MakeMbrDisk(image, 64, {{40, 98304, "c", true, "fat32"}}, kSignature);
    const std::string hash = Sha256Of(image);
    Model m({image});
    PhysicalMode on;
    EXPECT_EQ(Restore(m, SavedFile(kSignature, std::string(63 * 512, 'x'))), 0x11009u);
    EXPECT_EQ(Sha256Of(image), hash);
}

// A GPT disk an older install disguised ("VRD PART" headers, a hybrid
// MBR): the restore gives back the protective MBR and the headers, and
// sgdisk -v finds the GPT whole again.
TEST_F(VsrDetect, DisguisedGptIsRestored) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Path("gpt.img");
    std::string out;
    // mkfs.fat takes the offset in sectors but the size in 1 KiB blocks: 49152 blocks are 48 MiB,
    // or 98304 sectors, the same as the partition.
    ASSERT_EQ(RunShell("truncate -s 96M " + Quote(image) + " && sgdisk -n 1:2048:+48M -t 1:0700 " +
                           Quote(image) + " >/dev/null && mkfs.fat -F 32 -s 1 --offset 2048 " +
                           Quote(image) + " 49152 >/dev/null",
                       &out),
              0)
        << out;
    std::string all = plat::testing::ReadFile(image);
    // The GPT checksums do not cover the MBR, so the signature can be added without upsetting
    // sgdisk -v. It must be in place before the good image and the protective sector are copied.
    base::StoreLe32(reinterpret_cast<uint8_t*>(all.data()) + 440, kSignature);
    plat::testing::WriteFile(image, all);
    ASSERT_EQ(RunShellStdout("sgdisk -v " + Quote(image), &out), 0);
    const std::string good = Path("good.img");
    plat::testing::WriteFile(good, all);
    const std::string protective = all.substr(0, 512);
    // The disguise: boot code over the protective MBR, a hybrid entry for
    // the partition, both headers renamed.
    for (size_t i = 0; i < 440; ++i) {
        all[i] = char(i * 5 + 3);
    }
    base::StoreLe32(reinterpret_cast<uint8_t*>(all.data()) + 440, kSignature);
    // The second table entry, at byte 462; the protective entry before it stays. It is marked
    // active, typed as FAT32 with LBA, and spans 98304 sectors from 2048.
    uint8_t* e = reinterpret_cast<uint8_t*>(all.data()) + 446 + 16;
    e[0] = 0x80;
    e[4] = 0x0C;
    base::StoreLe32(e + 8, 2048);
    base::StoreLe32(e + 12, 98304);
    // Only the eight-byte names change, in sector 1 and in the last sector. The stored checksums
    // still belong to the original headers, so putting the names back makes both valid again.
    std::memcpy(all.data() + 512, "VRD PART", 8);
    std::memcpy(all.data() + all.size() - 512, "VRD PART", 8);
    plat::testing::WriteFile(image, all);
    const std::string disguised = Path("disguised.img");
    plat::testing::WriteFile(disguised, all);
    {
        Model m({image});
        PhysicalMode on;
        // The record holds just the protective MBR, so the header names have to be repaired by the
        // restore itself.
        ASSERT_EQ(Restore(m, SavedFile(kSignature, protective)), 0u);
    }
    EXPECT_EQ(RunShell("cmp -s " + Quote(image) + " " + Quote(good)), 0);
    out.clear();
    EXPECT_EQ(RunShellStdout("sgdisk -v " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;

    // The same through act 778, the saved file on the partition's volume
    // as the older install left it.
    const std::string saved = SavedFile(kSignature, protective);
    ASSERT_EQ(RunShell("mmd -i " + At(disguised, kFatStart) + " ::/vsr && mcopy -i " +
                           At(disguised, kFatStart) + " " + Quote(saved) + " ::/vsr/oldmbrs.bin",
                       &out),
              0)
        << out;
    {
        Model m({disguised});
        PhysicalMode on;
        CPartition* part = m.At(0, kFatStart);
        ASSERT_NE(part, nullptr);
        Record r;
        r.Scenario(vsr::kScenarioBoot).Os(vsr::kOsDosLinux).Target(m.Manager(), part, "");
        ASSERT_EQ(VSR_RestoreFiles(m.Manager(), r.data(), Record::size()), 0u);
    }
    out.clear();
    EXPECT_EQ(RunShellStdout("sgdisk -v " + Quote(disguised), &out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    // The volume was written to in this pass, so the whole image cannot be compared with the good
    // one. The MBR and the primary header are compared directly, and sgdisk -v covers the rest of
    // the GPT.
    EXPECT_EQ(Sectors(disguised, 0, 1), Sectors(good, 0, 1));
    EXPECT_EQ(Sectors(disguised, 1, 1), Sectors(good, 1, 1));
    EXPECT_EQ(Mdir(disguised, kFatStart, "/vsr"), "");
}

// The removal functions touch only what this area made: a foreign loader
// configuration survives with its folder; parked plug-in files come back
// under their names.
TEST_F(VsrDetect, RemovalKeepsForeignFilesAndParkingRoundTrips) {
    const std::string x = Content("x", 100);
    const std::string image = Disk({{"/etc/lilo.conf", "image=/boot/vmlinuz\nlabel=linux\n"},
                                    {"/etc/vsrlin", x},
                                    {"/etc/vsrrd.gz", x},
                                    {"/VrdJBoot", x},
                                    {"/RI2005/plug_in.bin", Content("bin", 300)},
                                    {"/RI2005/plug_in.bmp", Content("bmp", 300)},
                                    {"/RI2005/plug_in.cfg", Content("cfg", 300)},
                                    {"/vsr/oldmbrs.bin", Content("saved", 4 + 63 * 512)},
                                    {"/vsr_inst/vsr/boot.com", x}});
    {
        const std::string hash = Sha256Of(image);
        Model m({image});
        PhysicalMode off(0);
        VSR_SaveBootManagerOptions(m.Computer(), true);
        VSR_KillVSROnAllParts(m.Computer(), false, true, false);
        // Both calls ran with physical mode off, so the image must stay identical byte for byte.
        EXPECT_EQ(Sha256Of(image), hash) << "virtual mode";
    }
    {
        Model m({image});
        PhysicalMode on;
        // With true the plug-in files are parked, with false they are brought back. The three
        // share the stem "plug_in", so the parked name takes in the extension: plug_in.bin becomes
        // plginbin.vsr.
        VSR_SaveBootManagerOptions(m.Computer(), true);
    }
    EXPECT_EQ(Mdir(image, kFatStart, "/RI2005"),
              "/RI2005/plginbin.vsr\n/RI2005/plginbmp.vsr\n/RI2005/plgincfg.vsr\n");
    {
        Model m({image});
        PhysicalMode on;
        VSR_SaveBootManagerOptions(m.Computer(), false);
    }
    EXPECT_EQ(VolumeFile(image, kFatStart, "/RI2005/plug_in.bin"), Content("bin", 300));
    EXPECT_EQ(VolumeFile(image, kFatStart, "/RI2005/plug_in.cfg"), Content("cfg", 300));
    {
        Model m({image});
        PhysicalMode on;
        VSR_KillVSROnAllParts(m.Computer(), false, true, false);
    }
    // The environment's own files are gone from /etc, but the folder has to stay because lilo.conf
    // is still in it.
    EXPECT_EQ(Mdir(image, kFatStart, "/etc"), "/etc/lilo.conf\n");
    EXPECT_EQ(VolumeFile(image, kFatStart, "/etc/lilo.conf"), "image=/boot/vmlinuz\nlabel=linux\n");
    EXPECT_EQ(Mdir(image, kFatStart, "/RI2005"), "");
    EXPECT_EQ(Mdir(image, kFatStart, "/vsr_inst"), "");
    // The saved sectors survive the removal under a new extension, .vsr in place of .bin.
    EXPECT_EQ(Mdir(image, kFatStart, "/vsr"), "/vsr/oldmbrs.vsr\n") << "the saved sectors stay";
    // Starts as true, so the check passes only if the lookup itself reports the file as absent.
    bool found = true;
    VolumeFile(image, kFatStart, "/VrdJBoot", &found);
    EXPECT_FALSE(found);
    // Empty output means the file system is still consistent after all the renames and deletions.
    EXPECT_EQ(FsckFat(image, kFatStart, kFatSectors), "");
}

}  // namespace
