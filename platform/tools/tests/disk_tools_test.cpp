// diskutil, bless, gpt and fdisk over the sample machine's disks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "diskarb/diskarb.h"
#include "simmac/json.h"
#include "testing/test_machine.h"
#include "tool_run.h"
#include "tools/boot_record.h"
#include "volumes/volumes.h"

namespace plat {
namespace {

using testing::RunTool;
using testing::TestMachine;
using testing::ToolRun;

// Gives each test a fresh fixture object with the sample disks in place. Tests that need other
// disks use plain TEST with a TestMachine of their own.
class DiskTools : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_machine.UseSampleDisks(&why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    TestMachine m_machine;
};

// One tool run and what to expect of it. An empty out or err list checks nothing; it does not
// demand that the stream be empty.
struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::vector<std::string> out;  // texts the output holds
    std::vector<std::string> err;  // texts standard error holds
};

// Runs the command once and looks for each text as a substring, so neither order nor surrounding
// text matters. The EXPECT macros let the remaining texts and cases run after a mismatch, and the
// joined command line in the message tells which case failed.
void Check(const Case& c) {
    std::string what;
    for (auto& a : c.argv) {
        what += a + " ";
    }
    ToolRun r = RunTool(c.argv);
    EXPECT_EQ(r.exit_code(), c.exit_code) << what << "\n" << r.out << r.err;
    for (auto& t : c.out) {
        EXPECT_NE(r.out.find(t), std::string::npos) << what << ": no \"" << t << "\" in\n" << r.out;
    }
    for (auto& t : c.err) {
        EXPECT_NE(r.err.find(t), std::string::npos) << what << ": no \"" << t << "\" in\n" << r.err;
    }
}

TEST_F(DiskTools, DiskutilListsTheDisks) {
    // The sizes follow the tools' steps of 1000: the disk's 2560 MiB are 2684354560 bytes, shown
    // as 2.7 GB, and the EFI partition's 409600 sectors of 512 bytes are 209715200 bytes, shown as
    // 209.7 MB.
    const std::vector<Case> cases = {
        {{"/usr/sbin/diskutil", "list"},
         0,
         {"/dev/disk0 (internal, physical):", "GUID_partition_scheme", "*2.7 GB",
          "EFI EFI                     209.7 MB   disk0s1",
          "Apple_HFS Macintosh HD            1.1 GB     disk0s2", "Microsoft Basic Data BOOTCAMP",
          "disk0s3", "/dev/disk1 (external, physical):", "FDisk_partition_scheme",
          "DOS_FAT_32 USBDISK", "disk1s1"},
         {}},
        {{"/usr/sbin/diskutil", "list", "/dev/disk1"}, 0, {"DOS_FAT_32 USBDISK"}, {}},
        {{"/usr/sbin/diskutil", "list", "disk9"}, 1, {}, {"Could not find disk: disk9"}},
        {{"/usr/sbin/diskutil", "cs", "list"},
         0,
         {"No CoreStorage logical volume groups found"},
         {}},
        {{"/usr/sbin/diskutil", "apfs", "list"}, 0, {"No APFS Containers found"}, {}},
        {{"/usr/sbin/diskutil"}, 1, {}, {"Usage:"}},
        {{"/usr/sbin/diskutil", "eraseDisk", "disk0"}, 1, {}, {"Usage:"}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
    // Check can only prove that a text is present, so the absence of the other disk is tested on
    // the output itself.
    ToolRun one = RunTool({"/usr/sbin/diskutil", "list", "disk1"});
    EXPECT_EQ(one.out.find("disk0"), std::string::npos) << one.out;
}

TEST(DiskutilContainers, ApfsContainersAndCoreStorageGroupsAsTheMachineHasThem) {
    TestMachine machine;
    std::string why;
    if (!machine.AddGptDisk(0, 96, {{"AF0A", 48, ""}, {"AF05", 0, "cs"}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    // Declares the container disk1 over the store disk0s1. The test adds no image for disk1, and
    // diskutil list is expected to show it as synthesized.
    machine.WriteFile("disks/apfs.json", R"({"containers": [
        {"bsd_name": "disk1", "uuid": "C0C0C0C0-0000-4000-8000-000000000001", "used": 1000000,
         "stores": [{"bsd_name": "disk0s1"}],
         "volumes": [{"bsd_name": "disk1s1", "name": "Macintosh HD", "role": "System"}]}]})");
    // The key "2" is the partition number on disk0, which is why the group's physical volume is
    // expected as disk0s2.
    machine.WriteFile("disks/disk0.json", R"({"partitions": {"2": {
        "com.apple.corestorage.pv.uuid": "PV-0001",
        "com.apple.corestorage.lvg.uuid": "LVG-0001",
        "com.apple.corestorage.lvg.name": "Fusion Group"}}})");
    Check({{"/usr/sbin/diskutil", "apfs", "list"},
           0,
           {"APFS Containers (1 found)", "+-- Container disk1 C0C0C0C0-0000-4000-8000-000000000001",
            "+-< Physical Store disk0s1", "+-> Volume disk1s1",
            "APFS Volume Disk (Role):   disk1s1 (System)",
            "Name:                      Macintosh HD", "Capacity In Use By Volumes:   1000000 B"},
           {}});
    Check({{"/usr/sbin/diskutil", "cs", "list"},
           0,
           {"CoreStorage logical volume groups (1 found)", "+-- Logical Volume Group LVG-0001",
            "Name:         Fusion Group", "+-< Physical Volume PV-0001", "Disk:     disk0s2"},
           {}});
    Check({{"/usr/sbin/diskutil", "list"},
           0,
           {"/dev/disk1 (synthesized):", "APFS Container Scheme", "Physical Store disk0s1",
            "APFS Volume Macintosh HD", "Apple_APFS Container disk1", "Apple_CoreStorage"},
           {}});
}

TEST_F(DiskTools, DiskutilMountsWhereDiskArbitrationSeesIt) {
    // Without this precondition the mount checks below would also pass if diskutil did nothing.
    ASSERT_FALSE(volumes::MountPoint("disk0s1")) << "EFI is not mounted as the Mac starts";
    // The second round uses the /dev form on a volume that is already mounted: it must succeed
    // with the same output and leave the one mount point /Volumes/EFI.
    for (const char* dev : {"disk0s1", "/dev/disk0s1"}) {
        ToolRun r = RunTool({"/usr/sbin/diskutil", "mount", dev});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, "Volume EFI on disk0s1 mounted\n");
    }
    EXPECT_EQ(volumes::MountPoint("disk0s1"), "/Volumes/EFI") << "mounted once, not twice";

    // The tool made the mount; this reads it back through the DiskArbitration calls, so both have
    // to work from the same mount state.
    DASessionRef session = DASessionCreate(nullptr);
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, session, "disk0s1");
    ASSERT_NE(disk, nullptr);
    CFDictionaryRef d = DADiskCopyDescription(disk);
    ASSERT_NE(d, nullptr);
    // The URL is borrowed from d and must not be released here, and d has to live until the path
    // has been copied out of it. The copied path is owned and released on its own.
    auto url = static_cast<CFURLRef>(CFDictionaryGetValue(d, kDADiskDescriptionVolumePathKey));
    ASSERT_NE(url, nullptr) << "DiskArbitration sees the mount";
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    EXPECT_STREQ(CFStringGetCStringPtr(path, kCFStringEncodingUTF8), "/Volumes/EFI");
    CFRelease(path);
    CFRelease(d);
    CFRelease(disk);
    CFRelease(session);

    ToolRun mounts = RunTool({"/sbin/mount"});
    EXPECT_TRUE(mounts.Has("/dev/disk0s2 on / (hfs, local, journaled)\n")) << mounts.out;
    EXPECT_TRUE(
        mounts.Has("/dev/disk0s1 on /Volumes/EFI (msdos, local, nodev, nosuid, noowners)\n"))
        << mounts.out;
    EXPECT_TRUE(mounts.Has("/dev/disk0s3 on /Volumes/BOOTCAMP (ntfs, local, read-only"))
        << mounts.out;

    // Taken before the refusals and compared after them, so a refused mount that still rewrites
    // the mount state is caught.
    std::string before = m_machine.ReadFile("run/mounts.json");
    // The refusals tell apart a disk that does not exist, a partition that does not exist on a
    // real disk, a whole disk, and a volume's name given where a device name is wanted.
    const std::vector<Case> refused = {
        {{"/usr/sbin/diskutil", "mount", "disk7s1"}, 1, {}, {"Unable to find disk for disk7s1"}},
        {{"/usr/sbin/diskutil", "mount", "disk0s9"}, 1, {}, {"Unable to find disk"}},
        {{"/usr/sbin/diskutil", "mount", "disk0"}, 1, {}, {"not a volume"}},
        {{"/usr/sbin/diskutil", "mount", "Macintosh HD"}, 1, {}, {"Unable to find disk"}},
        {{"/usr/sbin/diskutil", "mount"}, 1, {}, {"Usage:"}},
    };
    for (const Case& c : refused) {
        Check(c);
    }
    EXPECT_EQ(m_machine.ReadFile("run/mounts.json"), before);
}

// Gives a default Value when the file is absent or does not parse, so the caller's IsObject
// assertion fails with a message instead of an empty result being dereferenced.
json::Value BootJson(const TestMachine& m) {
    auto doc = json::Parse(m.ReadFile("run/boot.json"), nullptr);
    return doc ? *doc : json::Value();
}

TEST_F(DiskTools, BlessFailsAsScriptedThenRecordsTheNextStartUp) {
    const std::string folder = "/Volumes/USBDISK/System/Library/CoreServices";
    // Scripts a failure for run number 1 alone. The run count is kept in the same file, so writing
    // the file anew also starts the count again.
    m_machine.WriteFile("run/bless.json", R"({"fail": [1]})");
    ToolRun first = RunTool({"/usr/sbin/bless", "--folder", folder, "--bootefi"});
    EXPECT_EQ(first.exit_code(), 3);
    EXPECT_NE(first.err.find("Could not set the boot device"), std::string::npos) << first.err;
    EXPECT_FALSE(m_machine.Exists("run/boot.json")) << "a failed run selects nothing";

    // The same options with single dashes and in another order, to show that both spellings are
    // accepted and that order does not matter.
    ToolRun second =
        RunTool({"/usr/sbin/bless", "-bootefi", "-folder", folder, "-setBoot", "-nextonly"});
    EXPECT_EQ(second.exit_code(), 0) << second.err;
    json::Value boot = BootJson(m_machine);
    ASSERT_TRUE(boot.IsObject()) << m_machine.ReadFile("run/boot.json");
    EXPECT_EQ(boot.Find("folder")->AsString(), folder);
    EXPECT_EQ(boot.Find("device")->AsString(), "disk1s1");
    EXPECT_EQ(boot.Find("volume")->AsString(), "USBDISK");
    EXPECT_TRUE(boot.Find("bootefi")->AsBool());
    EXPECT_TRUE(boot.Find("setBoot")->AsBool());
    EXPECT_TRUE(boot.Find("nextonly")->AsBool());
    EXPECT_EQ(boot.Find("label")->AsString(), "");
    EXPECT_EQ(boot.Find("by")->AsString(), "bless");
    // The scripted failure counts as a run too, hence 2 after one failure and one success.
    EXPECT_EQ(json::Parse(m_machine.ReadFile("run/bless.json"), nullptr)->Find("runs")->AsInteger(),
              2);

    // The first form alone blesses the folder without choosing the disk.
    ToolRun folder_only = RunTool({"/usr/sbin/bless", "--folder", "/System/Library/CoreServices",
                                   "--bootefi", "--label", "Mac"});
    EXPECT_EQ(folder_only.exit_code(), 0) << folder_only.err;
    auto record = tools::ReadBootRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->device, "disk0s2");
    EXPECT_EQ(record->label, "Mac");
    EXPECT_FALSE(record->set_boot);

    // The log holds three entries, the failed run included, and keeps the arguments as they were
    // typed: the single dashes of the second run are not rewritten.
    auto runs = tools::Runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1], (std::vector<std::string>{"/usr/sbin/bless", "-bootefi", "-folder", folder,
                                                 "-setBoot", "-nextonly"}));
}

TEST_F(DiskTools, BlessRefusesWhatItCannotSelect) {
    const std::vector<Case> refused = {
        {{"/usr/sbin/bless", "--folder", "/Volumes/Nothing/System/Library/CoreServices",
          "--bootefi"},
         1,
         {},
         {"on no mounted volume"}},
        // Lexically outside USBDISK, on no volume either.
        {{"/usr/sbin/bless", "--folder", "/Volumes/USBDISK/../Nothing/System", "--bootefi"},
         1,
         {},
         {"on no mounted volume"}},
        {{"/usr/sbin/bless", "--folder", "/System/Library/Missing", "--bootefi"},
         1,
         {},
         {"on no mounted volume"}},
        {{"/usr/sbin/bless", "--bootefi", "--setBoot"}, 1, {}, {"give one of --folder"}},
        {{"/usr/sbin/bless", "--folder"}, 1, {}, {"--folder needs a folder"}},
        {{"/usr/sbin/bless", "--folder", "/System/Library/CoreServices", "--nextonly"},
         1,
         {},
         {"--nextonly goes with --setBoot"}},
        {{"/usr/sbin/bless", "--folder", "/System/Library/CoreServices", "--frob"},
         1,
         {},
         {"unknown argument --frob"}},
        {{"/usr/sbin/bless", "--mount", "/Volumes/USB", "--setBoot"}, 1, {}, {"not a mount point"}},
    };
    for (const Case& c : refused) {
        Check(c);
    }
    // Checked once after the whole list: if any refused command had recorded a choice, the file
    // would exist now.
    EXPECT_FALSE(m_machine.Exists("run/boot.json"));

    // "*" fails every run, where a number fails just that one; two rounds show that it does not
    // wear off. The empty object then lifts the script, and the same command succeeds.
    m_machine.WriteFile("run/bless.json", R"({"fail": ["*"]})");
    for (int i = 0; i < 2; ++i) {
        Check({{"/usr/sbin/bless", "--mount", "/Volumes/USBDISK", "--setBoot"}, 3, {}, {}});
    }
    m_machine.WriteFile("run/bless.json", "{}");
    Check({{"/usr/sbin/bless", "--mount", "/Volumes/USBDISK", "--setBoot"}, 0, {}, {}});
    EXPECT_EQ(tools::ReadBootRecord()->device, "disk1s1");
}

// "disk0s1 40 409600" lines: where the sample machine's script put disk0's
// partitions.
std::map<std::string, std::pair<uint64_t, uint64_t>> Layout() {
    std::string why;
    // If the file cannot be opened, the loop ends at once and the map is empty. The gpt test
    // therefore checks for three entries before it compares the maps.
    std::ifstream in(testing::SharedSampleMac(&why) + "/disks/disk0.layout");
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    std::string bsd;
    uint64_t start, size;
    while (in >> bsd >> start >> size) {
        out[bsd] = {start, size};
    }
    return out;
}

TEST_F(DiskTools, GptShowTilesTheDiskWithItsTablesAndPartitions) {
    ToolRun r = RunTool({"/usr/sbin/gpt", "-r", "show", "/dev/rdisk0"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_NE(line.find("start"), std::string::npos);
    EXPECT_NE(line.find("contents"), std::string::npos);
    // The sector at which the next row has to start. Each row moves it on by its size, so a gap or
    // an overlap shows at the first wrong row, and its final value is the disk's length.
    uint64_t at = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> parts;
    std::vector<std::string> contents;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint64_t start = 0, size = 0;
        ASSERT_TRUE(f >> start >> size) << line;
        EXPECT_EQ(start, at) << "rows follow each other: " << line;
        at = start + size;
        std::string rest;
        std::getline(f, rest);
        // A row with no contents leaves only spaces: find_first_not_of gives npos, erase then
        // empties the string, and the digit test below is skipped.
        rest.erase(0, rest.find_first_not_of(' '));
        // Partition rows have their index before the contents. "1  GPT part - ..." yields the key
        // disk0s1, which matches the names in Layout, and is then cut down to start at "GPT part".
        if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
            std::string index = rest.substr(0, rest.find(' '));
            parts["disk0s" + index] = {start, size};
            rest = rest.substr(rest.find("GPT part"));
        }
        contents.push_back(rest);
    }
    // 2560 MiB of 2048 sectors each are 5242880 sectors, the same total that fdisk prints for this
    // disk.
    EXPECT_EQ(at, 2560ull * 2048) << "the rows cover the disk";
    ASSERT_EQ(Layout().size(), 3u);
    EXPECT_EQ(parts, Layout());
    EXPECT_EQ(contents[0], "MBR") << "the hybrid MBR";
    EXPECT_EQ(contents[1], "Pri GPT header");
    EXPECT_EQ(contents[2], "Pri GPT table");
    EXPECT_EQ(contents.back(), "Sec GPT header");
    EXPECT_TRUE(r.Has("GPT part - 48465300-0000-11AA-AA11-00306543ECAC"));

    // gpt prints the MBR type in decimal and fdisk in hexadecimal: 12 here is the 0C expected from
    // fdisk for the same disk.
    ToolRun mbr = RunTool({"/usr/sbin/gpt", "-r", "show", "/dev/rdisk1"});
    EXPECT_EQ(mbr.exit_code(), 0);
    EXPECT_TRUE(mbr.Has("2048       522240      1  MBR part 12")) << mbr.out;

    const std::vector<Case> refused = {
        {{"/usr/sbin/gpt", "-r", "show", "/dev/rdisk0s2"}, 1, {}, {"not a whole disk"}},
        {{"/usr/sbin/gpt", "-r", "show", "/dev/rdisk9"}, 1, {}, {"unable to open device"}},
        {{"/usr/sbin/gpt", "-r", "show", "disk0"}, 1, {}, {"unable to open device"}},
        {{"/usr/sbin/gpt", "add", "/dev/rdisk0"}, 1, {}, {"usage"}},
    };
    for (const Case& c : refused) {
        Check(c);
    }
}

TEST_F(DiskTools, FdiskShowsTheHybridMbr) {
    auto layout = Layout();
    // Builds the bracketed pair as fdisk prints it: start and size, not start and end, each padded
    // to ten columns. disk1's entry reads 2048 and 522240.
    auto entry = [&](const char* bsd) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "[%10llu - %10llu]",
                      static_cast<unsigned long long>(layout[bsd].first),
                      static_cast<unsigned long long>(layout[bsd].second));
        return std::string(buf);
    };
    // 5242880 sectors divided by 255 * 63 = 16065 give 326 whole cylinders. The EE entry starts at
    // sector 1 and has 409639 sectors, so it ends just before sector 409640, where disk0s1 (40 +
    // 409600) ends too. The star marks the active entry.
    Check({{"/usr/sbin/fdisk", "/dev/rdisk0"},
           0,
           {"Disk: /dev/rdisk0\tgeometry: 326/255/63 [5242880 sectors]\n", "Signature: 0xAA55\n",
            " 1: EE ", "[         1 -     409639]", " 2: AF ", entry("disk0s2"), "*3: 07 ",
            entry("disk0s3"), " 4: 00 "},
           {}});
    Check({{"/usr/sbin/fdisk", "/dev/rdisk1"}, 0, {" 1: 0C", "[      2048 -     522240]"}, {}});
    Check({{"/usr/sbin/fdisk", "/dev/rdisk5"}, 1, {}, {"unable to open device"}});
    Check({{"/usr/sbin/fdisk", "-e", "/dev/rdisk0"}, 1, {}, {"usage"}});
}

// Disks the machine cannot read, or that hold no sector: every tool still
// answers, and names the fault where it reads the disk.
TEST(ToolsOnBrokenDisks, SayWhyAndNeverCrash) {
    TestMachine machine;
    // Two different faults: disk0 has an image of eight zeroed sectors but a description cut off
    // in mid-object, while disk1's ten bytes do not fill one sector.
    machine.WriteFile("disks/disk0.img", std::string(4096, '\0'));
    machine.WriteFile("disks/disk0.json", "{\"internal\": ");
    machine.WriteFile("disks/disk1.img", "not a disk");
    // Listing tools still succeed: diskutil shows disk1 as 0 B and names disk0.json on standard
    // error. gpt accepts the disk without sectors and prints its heading, while fdisk refuses both
    // disks.
    const std::vector<Case> cases = {
        {{"/usr/sbin/diskutil", "list"}, 0, {"*0 B       disk1"}, {"disk0.json"}},
        {{"/usr/sbin/diskutil", "mount", "disk0s1"}, 1, {}, {"Unable to find disk"}},
        {{"/usr/sbin/gpt", "-r", "show", "/dev/rdisk0"}, 1, {}, {"gpt: "}},
        {{"/usr/sbin/gpt", "-r", "show", "/dev/rdisk1"}, 0, {"start"}, {}},
        {{"/usr/sbin/fdisk", "/dev/rdisk0"}, 1, {}, {"fdisk: "}},
        {{"/usr/sbin/fdisk", "/dev/rdisk1"}, 1, {}, {"fdisk: "}},
        {{"/sbin/dmesg"}, 0, {"disk not attached", "disk1: Simulated Disk, 0 bytes"}, {}},
        {{"/usr/sbin/ioreg", "-l"}, 0, {"+-o "}, {}},
        {{"/sbin/mount"}, 0, {}, {}},
        {{"/usr/sbin/bless", "--folder", "/Volumes/X/System", "--setBoot"}, 1, {}, {}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

}  // namespace
}  // namespace plat
