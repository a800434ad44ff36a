// Recovery media made through the service as the application asks for them,
// on a sample Mac that started from its external system disk (disk2s1)
// with a recovery volume: the real engine prepares the target, the stand-ins
// of the Mac's tools lay down the recovery system, and Debian's tools read
// the result.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "helper/tests/service_test_support.h"
#include "testing/eventually.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

// In bytes, while sgdisk counts sectors of 512: 2,400,000,000 / 512 is exactly 4,687,500 sectors.
constexpr uint64_t kRoom = 2'400'000'000;
constexpr char kMedia[] = "Veridan LarkSpan";
constexpr char kAppKey[] = "LARKSPAN_RECOVERY_DESCRIPTION";

// The error output is merged into the text and the exit status is dropped, so a tool that fails
// shows up as text that lacks what the caller looks for. Steps that must succeed go through
// RunShell and its status instead.
std::string Shell(const std::string& command) {
    std::string out;
    RunShell(command + " 2>&1", &out);
    return out;
}

// "result: 0x0001006 TEXT" of lkctl's output, or empty.
std::string ResultCode(const std::string& out) {
    return WordAfter(LineWith(out, "result: "), "result:");
}

// Keeps the order of the lines, which ExpectMade relies on. "progress: " is 10 characters long, so
// "progress: 42" is read from its "42".
std::vector<int> Progress(const std::string& out) {
    std::vector<int> p;
    for (const std::string& line : Lines(out)) {
        if (line.rfind("progress: ", 0) == 0) {
            p.push_back(std::atoi(line.c_str() + 10));
        }
    }
    return p;
}

// The string under `key` in an XML property list's text.
std::string StringFor(const std::string& xml, const std::string& key) {
    // Works on the text and parses nothing: it takes the first string element behind the key, so
    // the key must be one whose value is a string. A missing key gives an empty result, and XML
    // entities stay as they are written.
    const size_t at = xml.find("<key>" + key + "</key>");
    if (at == std::string::npos) {
        return "";
    }
    const size_t open = xml.find("<string>", at);
    const size_t close = xml.find("</string>", open);
    // 8 is the length of "<string>", so the result starts right behind the opening tag and ends
    // before the closing one.
    return open == std::string::npos || close == std::string::npos
               ? ""
               : xml.substr(open + 8, close - open - 8);
}

// Sector numbers as sgdisk prints them, in units of 512 bytes. `last` belongs to the partition, so
// its length is last - first + 1.
struct Row {
    int number = 0;
    uint64_t first = 0, last = 0;
    std::string code;
};

// The partitions sgdisk -p lists, and the last usable sector.
std::vector<Row> Rows(const std::string& image, uint64_t* lastUsable) {
    std::vector<Row> rows;
    std::istringstream in(Shell("sgdisk -p " + Quote(image)));
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("last usable sector is ");
        // The text searched for is 22 characters long, so the number starts at + 22; stoull stops
        // at the first character that is no digit. Callers that do not need the value may pass
        // null.
        if (at != std::string::npos && lastUsable) {
            *lastUsable = std::stoull(line.substr(at + 22));
        }
        Row r;
        char size[32], unit[16], code[16];
        unsigned long long first = 0, last = 0;
        // A partition line such as "1 40 409639 200.0 MiB EF00 EFI" fills the six fields, and the
        // name behind the code is ignored. Headings fail at the first number and are passed over.
        // The widths keep each word, with its terminator, inside its buffer.
        if (std::sscanf(line.c_str(), " %d %llu %llu %31s %15s %15s", &r.number, &first, &last,
                        size, unit, code) == 6) {
            r.first = first, r.last = last, r.code = code;
            rows.push_back(r);
        }
    }
    return rows;
}

class RecoveryE2E : public ServiceTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "fshfsinfo", "tar", "gzip", "plistutil", "cmp", "dd",
                         "/usr/bin/python3");
        const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
        std::string why;
        const std::string pristine = Machine(&why, "--recovery");
        ASSERT_FALSE(pristine.empty()) << why;
        m_mac = m_work / "mac";
        // The pristine Mac is copied and left untouched. m_mac must not exist yet, or cp would put
        // the copy inside it. Keeping the holes of the sparse images saves the space and time of
        // writing out their empty parts.
        ASSERT_EQ(RunShell("cp -a --sparse=always " + Quote(pristine) + " " + Quote(m_mac)), 0);
    }
    std::string Image(const std::string& disk) const { return m_mac + "/disks/" + disk + ".img"; }
    // A partition of a disk image copied out; its path.
    std::string CopyOut(const std::string& disk, const Row& row, const std::string& name) const {
        const std::string out = m_work / name;
        // Sectors become bytes here. With first 40 and last 409639 the copy starts at byte 20,480
        // and is 409,600 * 512 = 209,715,200 bytes long; without the + 1 the last sector would be
        // lost.
        EXPECT_TRUE(plat::testing::CopySparse(Image(disk), row.first * 512,
                                              (row.last - row.first + 1) * 512, out));
        return out;
    }
    // The files of a volume the stand-ins keep, by BSD name.
    std::string Files(const std::string& bsd) const { return m_mac + "/volumes/" + bsd; }
    // Unpacks a disk image (a tar archive) into a fresh folder; its path.
    std::string Unpack(const std::string& image, const std::string& name) const {
        const std::string to = m_work / name;
        std::filesystem::create_directories(to);
        // No compression is named: tar recognises gzip by itself when it reads from a file.
        EXPECT_EQ(RunShell("tar xf " + Quote(image) + " -C " + Quote(to)), 0) << image;
        return to;
    }
    std::string Digest(const std::string& disk) const {
        return plat::testing::SparseSha256Of(Image(disk));
    }
    void SetSystemMember(const std::string& key, const std::string& json) const {
        // The value is parsed as JSON, so "true" becomes a boolean and a string would need its own
        // quotes. The key goes to the shell unquoted and has to be a plain word. A failed ASSERT
        // leaves only this helper, and the calling test goes on.
        ASSERT_EQ(RunShell("python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); "
                           "d[sys.argv[2]]=json.loads(sys.argv[3]); json.dump(d,open(p,\"w\"))' " +
                           Quote(m_mac + "/system.json") + " " + key + " " + Quote(json)),
                  0);
    }
    // The checks every made media passes: the result, the progress, the
    // table and the volume.
    void ExpectMade(const Outcome& made) {
        // This looks at lkctl's exit status and output alone; the helper's log is added to the
        // message because the cause of a failure is more likely to be found there.
        EXPECT_EQ(made.status, 0) << made.out << made.err << Read("helper.log");
        EXPECT_EQ(ResultCode(made.out), "0x00000000") << made.out << Read("helper.log");
        const std::vector<int> progress = Progress(made.out);
        ASSERT_FALSE(progress.empty()) << made.out;
        // Equal neighbours pass, so 10, 10, 11, 100 is accepted and 10, 5, 100 is not. The last
        // report has to be 100, not merely a high value.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << made.out;
        EXPECT_EQ(progress.back(), 100) << made.out;
    }
};

TEST_F(RecoveryE2E, AnErasedExternalDiskBecomesBootableRecoveryMedia) {
    // Taken before the service starts, so that a write by any later step shows in the comparison
    // at the end.
    const std::string disk0 = Digest("disk0"), disk2 = Digest("disk2");
    std::unique_ptr<Child> installer = StartInstaller();
    const Outcome made = Lkctl("create-recovery disk1 --erase");
    ExpectMade(made);

    // GPT: the EFI system partition at sector 40, 200 MiB, then the media
    // to the last usable sector.
    EXPECT_NE(Shell("sgdisk -v " + Quote(Image("disk1"))).find("No problems found"),
              std::string::npos)
        << Shell("sgdisk -v " + Quote(Image("disk1")));
    uint64_t lastUsable = 0;
    const std::vector<Row> rows = Rows(Image("disk1"), &lastUsable);
    // An ASSERT, since the lines below index both rows.
    ASSERT_EQ(rows.size(), 2u) << Shell("sgdisk -p " + Quote(Image("disk1")));
    EXPECT_EQ(rows[0].code, "EF00");
    EXPECT_EQ(rows[0].first, 40u);
    // 409,600 sectors are 200 MiB, so the partition ends at 409639 and the next one starts right
    // behind it at 409640, a multiple of 8 and so on a 4 KiB boundary.
    EXPECT_EQ(rows[0].last, 40u + 409600 - 1);
    EXPECT_EQ(rows[1].code, "AF00");
    EXPECT_EQ(rows[1].first, 409640u);
    EXPECT_EQ(rows[1].last, lastUsable);
    // Copied out so that the volume starts at byte 0 of a file, where fshfsinfo looks for it.
    const std::string hfs = CopyOut("disk1", rows[1], "media.img");
    EXPECT_NE(Shell("fshfsinfo " + Quote(hfs)).find(kMedia), std::string::npos)
        << Shell("fshfsinfo " + Quote(hfs));

    // The boot files equal those of the system's recovery image.
    const std::string media = Files("disk1s2");
    const std::string base =
        Unpack(Files("disk2s2") + "/com.apple.recovery.boot/BaseSystem.dmg", "base");
    EXPECT_EQ(RunShell("cmp " + Quote(base + "/System/Library/PrelinkedKernels/prelinkedkernel") +
                       " " + Quote(media + "/System/Library/PrelinkedKernels/prelinkedkernel")),
              0);
    for (const char* file : {"boot.efi", "PlatformSupport.plist", "SystemVersion.plist"}) {
        const std::string below = std::string("/System/Library/CoreServices/") + file;
        EXPECT_EQ(RunShell("cmp " + Quote(base + below) + " " + Quote(media + below)), 0) << file;
    }
    // Converting to XML first lets the text searches below work whether the property list is
    // stored as binary or as XML.
    const std::string boot =
        Shell("plistutil -f xml -o - -i " +
              Quote(media + "/Library/Preferences/SystemConfiguration/com.apple.Boot.plist"));
    EXPECT_NE(boot.find("<key>Kernel Flags</key>"), std::string::npos) << boot;
    // This flag must name the place where the recovery system really lies on the media; the same
    // path is opened below as `dmg`.
    EXPECT_NE(boot.find("rp=file:///com.veridan-software.recovery/BaseSystem.dmg"),
              std::string::npos)
        << boot;
    EXPECT_NE(boot.find("<key>Kernel Cache</key>"), std::string::npos) << boot;
    // The path is written with single backslashes in the property list. It names the kernel file
    // compared above.
    EXPECT_NE(boot.find("\\System\\Library\\PrelinkedKernels\\prelinkedkernel"), std::string::npos)
        << boot;

    // The recovery system the media boot: the two applications, the
    // installer service as a launch daemon, the helper and its data link.
    const std::string dmg = media + "/com.veridan-software.recovery/BaseSystem.dmg";
    const std::string listing = Shell("tar tzf " + Quote(dmg));
    for (const char* member :
         {"Applications/Veridan LarkSpan.app/", "Applications/Veridan SIP Management Utility.app/",
          "Library/LaunchDaemons/com.veridan-software.installer.plist",
          "Library/PrivilegedHelperTools/com.veridan-software.installer",
          "Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper",
          "Library/Application Support/Veridan Software/"
          "com.veridan-software.larkspanx.helper-data"}) {
        // A search for part of the text, so a leading "./" in the archive's member names makes no
        // difference.
        EXPECT_NE(listing.find(member), std::string::npos) << member << "\n" << listing;
    }
    const std::string system = Unpack(dmg, "system");
    const std::string daemon =
        Shell("plistutil -f xml -o - -i " +
              Quote(system + "/Library/LaunchDaemons/com.veridan-software.installer.plist"));
    for (const char* text :
         {"<key>Label</key>", "<string>com.veridan-software.installer</string>",
          "<key>Program</key>",
          "<string>/Library/PrivilegedHelperTools/com.veridan-software.installer</string>",
          "<key>MachServices</key>"}) {
        EXPECT_NE(daemon.find(text), std::string::npos) << text << "\n" << daemon;
    }
    EXPECT_EQ(
        RunShell("cmp " + Quote(Host(kInstalledHelper)) + " " + Quote(system + kInstalledHelper)),
        0);
    char target[4096] = {};
    const std::string link = system + kInstalledHelper + "-data";
    // readlink adds no terminator and returns -1 on failure; a failure gives an empty string,
    // which fails the comparison. The link is read and not followed, because its target is a path
    // of the started Mac and need not exist on the host.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? size_t(n) : 0),
              std::string("/Volumes/macOS External/") + kInstalledHelper + "-data");

    // The Utilities list starts with the application; its German strings
    // come from the application's "de".
    std::string utilities = system + "/System/Installation/CDIS/OS X Utilities.app";
    // The utilities application bears one of two names, so the second is taken when the first is
    // not there.
    if (!std::filesystem::exists(utilities)) {
        utilities = system + "/System/Installation/CDIS/macOS Utilities.app";
    }
    const std::string buttons = Shell("plistutil -f xml -o - -i " +
                                      Quote(utilities + "/Contents/Resources/Utilities.plist"));
    const size_t first = buttons.find("<key>BundlePath</key>");
    ASSERT_NE(first, std::string::npos) << buttons;
    // Both searches start at the first BundlePath. They meet at the same position only if the
    // first string behind it is the application's path; with another entry in front, the left one
    // would lie further on or be missing.
    EXPECT_EQ(buttons.find("<string>/Applications/Veridan LarkSpan.app</string>", first),
              buttons.find("<string>", first))
        << buttons;
    const std::string german =
        Shell("plistutil -f xml -o - -i " +
              Quote(utilities + "/Contents/Resources/German.lproj/Localizable.strings"));
    const std::string de = Shell("plistutil -f xml -o - -i " +
                                 Quote(Host(std::string(kApplication) +
                                            "/Contents/Resources/de.lproj/Localizable.strings")));
    // Needed before the comparison: StringFor returns an empty string for a missing key, so two
    // files without the key would compare equal.
    EXPECT_FALSE(StringFor(de, kAppKey).empty()) << de;
    EXPECT_EQ(StringFor(german, kAppKey), StringFor(de, kAppKey)) << german;

    // Only the erased disk changed.
    EXPECT_EQ(Digest("disk0"), disk0);
    EXPECT_EQ(Digest("disk2"), disk2);
}

TEST_F(RecoveryE2E, WithAT2ControllerTheImageIsRestoredAndTheContentAdded) {
    SetSystemMember("t2_controller", "true");
    std::unique_ptr<Child> installer = StartInstaller();
    const Outcome made = Lkctl("create-recovery disk1 --erase");
    ExpectMade(made);
    const std::string media = Files("disk1s2");
    for (const char* item :
         {"/Applications/Veridan LarkSpan.app", "/Applications/Veridan SIP Management Utility.app",
          "/Library/LaunchDaemons/com.veridan-software.installer.plist",
          "/Library/PrivilegedHelperTools/com.veridan-software.installer"}) {
        // Here the items lie in the volume's own folders. On the Mac without this setting they are
        // looked for inside BaseSystem.dmg.
        EXPECT_TRUE(std::filesystem::exists(media + item)) << item;
    }
    EXPECT_TRUE(std::filesystem::exists(media + kInstalledHelper));
    // Restored, not converted: no image of the system on the media.
    EXPECT_FALSE(std::filesystem::exists(media + "/com.veridan-software.recovery/BaseSystem.dmg"));
}

TEST_F(RecoveryE2E, TheSystemsDisksAreRefusedAndLeftAsTheyWere) {
    const std::string before = Digests();
    std::unique_ptr<Child> installer = StartInstaller();
    // disk2 holds the volume the Mac started from. The last request has no --erase, so it asks for
    // a partition beside what is on disk0; it has to be refused with the same code.
    for (const char* args : {"create-recovery disk0 --erase", "create-recovery disk2 --erase",
                             "create-recovery disk0"}) {
        const Outcome refused = Lkctl(args);
        EXPECT_EQ(ResultCode(refused.out), "0x00010060")
            << args << " (status " << refused.status << ")\n"
            << refused.out << refused.err << Read("helper.log") << Read("installer.out");
    }
    EXPECT_EQ(Digests(), before);
}

// A build that cannot finish reports 0x11117, and the media carry no
// application: a SIP utility whose code was changed after signing, and a
// recovery image that holds launch daemons of its own.
TEST_F(RecoveryE2E, AFailedBuildIsReportedAndCarriesNoApplication) {
    const std::string utility = Host(std::string(kApplication) +
                                     "/Contents/Resources/Veridan SIP Management Utility.app/"
                                     "Contents/MacOS/Veridan SIP Management Utility");
    ASSERT_TRUE(std::filesystem::exists(utility)) << utility;
    const std::string signedCopy = m_work / "utility";
    // Kept so that the second half of the test can start from an intact utility.
    ASSERT_EQ(RunShell("cp -p " + Quote(utility) + " " + Quote(signedCopy)), 0);
    // One byte of the code changed in place.
    ASSERT_EQ(RunShell("python3 -c 'import sys; f=open(sys.argv[1],\"r+b\"); f.seek(4096); "
                       "b=f.read(1); f.seek(4096); f.write(bytes([b[0]^1]))' " +
                       Quote(utility)),
              0);
    // The application sealed again around it: only the utility's own
    // signature is broken.
    Sign(Host(kApplication), "com.veridan-software.larkspanx");
    std::unique_ptr<Child> installer = StartInstaller();
    const Outcome changed = Lkctl("create-recovery disk1 --erase");
    EXPECT_EQ(ResultCode(changed.out), "0x00011117")
        << changed.out << changed.err << Read("helper.log");
    const std::string dmg = Files("disk1s2") + "/com.veridan-software.recovery/BaseSystem.dmg";
    // A build may stop before the image is written, so a missing image is accepted. If there is
    // one, the prefix "Applications/Veridan" covers both applications.
    if (std::filesystem::exists(dmg)) {
        EXPECT_EQ(Shell("tar tzf " + Quote(dmg)).find("Applications/Veridan"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(Files("disk1s2") + "/Applications/Veridan LarkSpan.app"));
    // Puts the utility back, so that the next failure cannot come from its signature.
    ASSERT_EQ(RunShell("cp -p " + Quote(signedCopy) + " " + Quote(utility)), 0);
    Sign(Host(kApplication), "com.veridan-software.larkspanx");

    // The system's recovery image with a Library/LaunchDaemons folder.
    const std::string image = Files("disk2s2") + "/com.apple.recovery.boot/BaseSystem.dmg";
    const std::string base = Unpack(image, "base");
    std::filesystem::create_directories(base + "/Library/LaunchDaemons");
    // Packs from inside the folder, so member names stay relative. The marker .simmac-volume is
    // named first and then filtered from the listing, so it goes in once; ls -A brings the other
    // hidden names along. The listing is split at white space, so names at the top must hold none.
    ASSERT_EQ(RunShell("cd " + Quote(base) + " && tar czf " + Quote(image) +
                       " .simmac-volume $(ls -A | grep -vx .simmac-volume)"),
              0);
    const Outcome taken = Lkctl("create-recovery disk1 --erase");
    EXPECT_EQ(ResultCode(taken.out), "0x00011117") << taken.out << taken.err << Read("helper.log");
    if (std::filesystem::exists(dmg)) {
        EXPECT_EQ(Shell("tar tzf " + Quote(dmg)).find("Applications/Veridan LarkSpan"),
                  std::string::npos);
    }
}

// The partition beside the system on a 32 GiB external GPT disk whose last
// partition is NTFS: the NTFS volume gives the room and keeps its files,
// also when the power goes at a write and the helper is started again.
class RecoveryBeside : public RecoveryE2E {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "mkfs.fat",
                         "sha256sum", "truncate");
        if (IsSkipped() || HasFailure()) {
            return;
        }
        RecoveryE2E::SetUp();
        // A failed ASSERT in the base's SetUp returns from that function only, so it is asked for
        // here before the disk image is replaced.
        if (HasFailure()) {
            return;
        }
        // disk1 becomes the GPT disk: EFI, then NTFS to the end.
        const std::string image = Image("disk1");
        // With -a 8 sgdisk keeps the starts 40 and 409640, which its usual 2048-sector alignment
        // would move. The end 0 of partition 2 means the last sector available. truncate makes the
        // 32 GiB a sparse file.
        ASSERT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s 32G " + Quote(image) +
                           " && sgdisk -a 8 -n 1:40:409639 -t 1:EF00 -n 2:409640:0 -t 2:0700 " +
                           Quote(image) + " >/dev/null"),
                  0);
        uint64_t lastUsable = 0;
        const std::vector<Row> rows = Rows(image, &lastUsable);
        ASSERT_EQ(rows.size(), 2u);
        // The place and size before anything is moved; the checks later measure against it.
        m_ntfs = rows[1];
        // The EFI system partition holds FAT32, as the engine's restart area
        // for the move needs.
        const std::string efi = m_work / "efi.img";
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(409600 * 512) + " " + Quote(efi) +
                           " && mkfs.fat -F 32 -n EFI " + Quote(efi) + " >/dev/null"),
                  0);
        // The file system is built in a file of the partition's exact size and laid at byte 40 *
        // 512 = 20,480, inside partition 1.
        ASSERT_TRUE(plat::testing::CopySparse(efi, 0, 409600 * 512, image, 40 * 512));
        ::unlink(efi.c_str());
        const std::string part = m_work / "ntfs.img";
        std::string out;
        ASSERT_EQ(
            RunShell("truncate -s " + std::to_string((m_ntfs.last - m_ntfs.first + 1) * 512) + " " +
                         Quote(part) + " && mkntfs -q -F -f -L DATA " + Quote(part) + " 2>&1",
                     &out),
            0)
            << out;
        // A fixed seed gives the same sizes and contents on each run, so a failure can be
        // repeated.
        std::mt19937 random(72);
        for (int i = 0; i < 6; ++i) {
            const std::string file = m_work / ("file" + std::to_string(i));
            // From 1 byte to 3 MiB: the remainder lies between 0 and 3,145,727, and the 1 added
            // keeps a file from being empty.
            std::string bytes(size_t(1 + random() % (3 << 20)), '\0');
            for (char& c : bytes) {
                c = char(random());
            }
            ASSERT_TRUE(plat::testing::WriteFile(file, bytes));
            const std::string name = "/f" + std::to_string(i) + ".bin";
            ASSERT_EQ(RunShell("ntfscp -q " + Quote(part) + " " + Quote(file) + " " + name), 0);
            // The digest comes from the source file, not from the volume, so a faulty copy into
            // the volume would show as well.
            m_files.push_back({name, plat::testing::Sha256Of(file)});
        }
        ASSERT_TRUE(plat::testing::CopySparse(part, 0, (m_ntfs.last - m_ntfs.first + 1) * 512,
                                              image, m_ntfs.first * 512));
        ::unlink(part.c_str());
    }
    // The NTFS volume checks clean and keeps every file.
    void ExpectNtfsKept(const std::string& when) {
        uint64_t lastUsable = 0;
        const std::vector<Row> rows = Rows(Image("disk1"), &lastUsable);
        // Two or three partitions are fine here: after a power cut the media's partition may or
        // may not be there.
        ASSERT_GE(rows.size(), 2u) << when;
        // The volume may lose sectors at its end, but its start has to stay. CopyOut then uses the
        // size in the present table, so a volume larger than its shrunken partition would be cut
        // off and fail the checks.
        EXPECT_EQ(rows[1].first, m_ntfs.first) << when;
        const std::string part = CopyOut("disk1", rows[1], "ntfs-now.img");
        std::string out;
        EXPECT_EQ(RunShell("ntfsresize --check " + Quote(part), &out), 0) << when << out;
        // -n only reports and writes nothing, so the files read next are those the engine left.
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(part), &out), 0) << when << out;
        for (const auto& [name, digest] : m_files) {
            std::string sum;
            // The status of the pipe is that of cut and says nothing about ntfscat. A file that
            // cannot be read shows as a digest that does not match; the loop below removes the
            // line end before the comparison.
            RunShell("ntfscat " + Quote(part) + " " + name + " | sha256sum | cut -d' ' -f1", &sum);
            while (!sum.empty() && (sum.back() == '\n' || sum.back() == ' ')) {
                sum.pop_back();
            }
            EXPECT_EQ(sum, digest) << when << " " << name;
        }
        ::unlink(part.c_str());
    }
    Row m_ntfs;
    // Path inside the NTFS volume and the SHA-256 of the content put there.
    std::vector<std::pair<std::string, std::string>> m_files;
};

TEST_F(RecoveryBeside, TheLastNtfsPartitionGivesTheRoomForTheMedia) {
    std::unique_ptr<Child> installer = StartInstaller();
    const Outcome made = Lkctl("create-recovery disk1");
    ExpectMade(made);
    uint64_t lastUsable = 0;
    const std::vector<Row> rows = Rows(Image("disk1"), &lastUsable);
    ASSERT_EQ(rows.size(), 3u) << Shell("sgdisk -p " + Quote(Image("disk1")));
    EXPECT_EQ(rows[2].code, "AF00");
    // The first check measures what the NTFS partition gave up at its end, the second what the
    // media received; each must reach 4,687,500 sectors.
    EXPECT_GE((m_ntfs.last - rows[1].last) * 512, kRoom);
    EXPECT_GE((rows[2].last - rows[2].first + 1) * 512, kRoom);
    const std::string hfs = CopyOut("disk1", rows[2], "media.img");
    EXPECT_NE(Shell("fshfsinfo " + Quote(hfs)).find(kMedia), std::string::npos);
    ::unlink(hfs.c_str());
    ExpectNtfsKept("after the media were made");
}

TEST_F(RecoveryBeside, APowerCutAtAnyWriteLeavesTheNtfsVolumeWhole) {
    // The preparation writes some 4,000 to 5,000 times to the disks.
    std::mt19937 seeds(108);
    std::vector<uint64_t> cuts;
    for (int i = 0; i < 10; ++i) {
        // Between 1 and 4500, the same numbers on each run. A number drawn twice only repeats a
        // case.
        cuts.push_back(1 + seeds() % 4500);
    }
    int ended = 0;
    std::sort(cuts.begin(), cuts.end());
    // Each round starts from this copy of disk1, so a cut is tried on an unshrunk volume and not
    // on what the round before left.
    const std::string pristine = m_work / "pristine.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image("disk1")) + " " + Quote(pristine)), 0);
    for (uint64_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(Image("disk1"))),
                  0);
        {
            // Started directly instead of through StartInstaller, to hand over the number of
            // writes in the environment.
            auto cut = std::make_unique<Child>(
                m_mac, std::vector<std::string>{Host(kInstalledInstaller)},
                RunFile("installer.out"),
                std::vector<std::string>{"SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k)});
            // The process may exist before it can be reached, so the request waits until the
            // service's name appears.
            ASSERT_TRUE(plat::testing::Eventually([&] {
                return std::filesystem::exists(RunFile("mach/com.veridan-software.installer"));
            }));
            const Outcome cutShort = Lkctl("create-recovery disk1");
            // Counts the rounds in which the cut really ended the helper. A cut beyond the last
            // write lets the preparation finish and is not counted.
            if (cutShort.err.find("the helper ended") != std::string::npos) {
                ++ended;
            }
            // Signal 15 is SIGTERM. The service with the cut has to be gone before the fresh one
            // starts.
            cut->Stop(15);
        }
        // A fresh start finishes or undoes what the engine had begun.
        std::unique_ptr<Child> installer = StartInstaller();
        const Outcome listed = Lkctl("list");
        EXPECT_EQ(listed.status, 0) << listed.out << listed.err << Read("helper.log");
        // Stopped before the image is examined, so that the service is not at work on the disk
        // while it is read.
        installer->Stop(15);
        EXPECT_NE(Shell("sgdisk -v " + Quote(Image("disk1"))).find("No problems found"),
                  std::string::npos);
        ExpectNtfsKept("after the restart");
    }
    // Two of the ten may miss: if a run needed 4,100 writes, a cut set at 4,400 would come too
    // late. Without this floor the test could pass with hardly a cut taking effect.
    EXPECT_GE(ended, 8) << "most cuts come while the helper writes";
}

}  // namespace
}  // namespace service_test
