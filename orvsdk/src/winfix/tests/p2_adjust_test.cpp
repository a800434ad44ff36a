// The hardware adjustment of an XP installation on an sfdisk disk with a
// FAT32 volume made by mkfs.fat and filled with mtools: drivers come from
// gcab cabinets, the SYSTEM hive is made and read back with hivex, BOOT.INI
// and the files are read with mtype and the volume is checked with
// fsck.fat.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/testing/cab_support.h"
#include "ntsearch_support.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/testing/log_harness.h"
#include "testing/sha256.h"
#include "winfix/nt_searcher.h"
#include "winfix/p2_adjust.h"
#include "winfix/p2_cab.h"
#include "zodure/layout_ini.h"

namespace {

using namespace nt_test;
using bcd_test::Dword;
using bcd_test::RegText;
using bcd_test::Sz;
using cab_test::MakeCab;

namespace fs = std::filesystem;

// Positions and lengths here count 512-byte sectors. The volume starts at byte 2048 * 512 =
// 1048576 and is 131072 * 512 = 67108864 bytes (64 MiB) long. The mtools and dd commands below
// work out their byte offsets from these same constants, so they must agree with the partition
// table of the generated disk.
constexpr uint64_t kSector = 512;
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 131072;
// Shifts bind tighter than `|`, so each constant is a set of OR-ed fields. These flags are handed
// to the adjustment as the installation's version. The disk itself is the same XP image in every
// test, so a test can act out Windows 7 or an x64 guest by passing other flags.
constexpr WINVER_FLAGS kXp32 = 5 | kWinChecked | 1u << kWinProcessorShift;
constexpr WINVER_FLAGS kWin7x86 = 8 | kWinChecked | 1u << kWinProcessorShift;
constexpr WINVER_FLAGS k2k3x64 = 6 | kWinChecked | kWin64 | 2u << kWinProcessorShift;
constexpr const char* kCpu = "{50127DC3-0F36-415E-A6CC-4CB3BE910B65}";
constexpr const char* kHivePath = "/WINDOWS/system32/config/system";
constexpr const char* kCs = "ControlSet001\\";

// An ASSERT macro returns from the function it stands in, so a failing command ends Sh() but not
// its caller. The failure is recorded, yet the caller's next statements still run and must cope
// with a missing result.
void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

// Builds a REG_EXPAND_SZ value in registry export notation: type 2 followed by the bytes of the
// UTF-16 text. The same string serves both to fill the hive and to be looked for in its export, so
// it must match the form hivexregedit prints.
std::string ExpandSz(const std::string& text) {
    return "hex(2):" + bcd_test::HexList(bcd_test::Wide(text));
}

// A REG_SZ value as hivexregedit exports it.
std::string HexSz(const std::string& text) {
    return "hex(1):" + bcd_test::HexList(bcd_test::Wide(text));
}

// Each vendor element maps to device IDs, and each `configuration` gives the actions for one ID on
// the listed systems. "VMwareESX" leads through PCI\VEN_15AD&DEV_0405 to the vmx_svga file and its
// Start value, while its `lsilogic` entry applies when a request asks for that extra device. The
// Virtual PC entry lists 2k3 alone, so the test that uses it passes 2003 flags. `&amp;` is XML for
// a plain `&` in the ID.
const char* kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<p2v>
  <VMwareESX>
    <lsilogic>PCI\VEN_1000&amp;DEV_0030</lsilogic>
    <DevID>PCI\VEN_15AD&amp;DEV_0405</DevID>
  </VMwareESX>
  <VirtualBox><DevID>PCI\VEN_80EE&amp;DEV_BEEF</DevID></VirtualBox>
  <VirtualPC><DevID>VPC_DEV</DevID></VirtualPC>
  <configurations>
    <configuration DeviceID="PCI\VEN_15AD&amp;DEV_0405" os="xp,2k3">
      <FileCopy source="%CABpath%\vmx_svga.sys" target="%windir%\system32\drivers\"/>
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\vmx_svga" value="Start" type="REG_DWORD" data="1"/>
    </configuration>
    <configuration DeviceID="PCI\VEN_1000&amp;DEV_0030" os="xp">
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\lsi_scsi" value="Start" type="REG_DWORD" data="0"/>
    </configuration>
    <configuration DeviceID="PCI\VEN_80EE&amp;DEV_BEEF" os="xp">
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\VBoxGuest" value="Start" type="REG_DWORD" data="2"/>
    </configuration>
    <configuration DeviceID="VPC_DEV" os="2k3">
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\vpc" value="Start" type="REG_DWORD" data="2"/>
    </configuration>
  </configurations>
</p2v>
)";

// A custom driver's action file of the physical adjustment.
const char* kCustom = R"(<?xml version="1.0" encoding="UTF-8"?>
<p2v>
  <configurations>
    <configuration DeviceID="PCI\VEN_8086&amp;DEV_2922" os="xp">
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\iaStor" value="Start" type="REG_DWORD" data="0"/>
    </configuration>
    <configuration DeviceID="PCI\VEN_10EC&amp;DEV_8168" os="xp">
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\RTL8168" value="Start" type="REG_DWORD" data="3"/>
    </configuration>
  </configurations>
</p2v>
)";

// The installation's hive: the processor class with two numbered
// instances and one other subkey, two ACPI processors and a keyboard, an
// existing USB root hub entry, and the port driver as `stale` says.
std::string SystemHive(const std::string& dir, bool stale) {
    // The values are picked so that each rule leaves a visible trace. The first ACPI instance
    // spells the class GUID in lower case and the second in upper case, and both have to be
    // recognised. `Properties` and the PNP0303 keyboard must survive. intelppm starts at 1 and has
    // to become 3, while processor is already at 3 and should cause no write.
    RegText t;
    const std::string cs = kCs;
    t.Value("Select", "Current", Dword(1));
    const std::string cls = cs + "Control\\Class\\" + kCpu;
    t.Value(cls, "Class", Sz("Processor"));
    t.Value(cls + "\\0000", "DriverDesc", Sz("Intel Processor"));
    t.Value(cls + "\\0001", "DriverDesc", Sz("Intel Processor"));
    t.Value(cls + "\\Properties", "Security", Sz("kept"));
    const std::string acpi = cs + "Enum\\ACPI\\";
    t.Value(acpi + "GenuineIntel_-_x86\\_0", "ClassGUID",
            Sz("{50127dc3-0f36-415e-a6cc-4cb3be910b65}"));
    t.Value(acpi + "GenuineIntel_-_x86\\_0", "Service", Sz("intelppm"));
    t.Value(acpi + "GenuineIntel_-_x86\\_1", "ClassGUID", Sz(kCpu));
    t.Value(acpi + "GenuineIntel_-_x86\\_1", "Service", Sz("processor"));
    t.Value(acpi + "PNP0303\\4&1", "ClassGUID", Sz("{4D36E96B-E325-11CE-BFC1-08002BE10318}"));
    t.Value(cs + "Services\\intelppm", "Start", Dword(1));
    t.Value(cs + "Services\\processor", "Start", Dword(3));
    const std::string cdd = cs + "Control\\CriticalDeviceDatabase\\";
    t.Value(cdd + "USB#ROOT_HUB", "Service", Sz("myhub"));
    const std::string port = cs + "Services\\i8042prt";
    // The stale service differs from the wanted setup in value and in type: PollingIterations is
    // 6000 where 12000 is expected, and ResendIterations is a string where a DWORD is expected.
    // The other branch already has Start 1 and an ImagePath to the right driver, differing just in
    // letter case, along with its own Group and DisplayName that must be left alone.
    if (stale) {
        t.Value(port, "Start", Dword(3));
        t.Value(port, "Group", Sz("Old Group"));
        t.Value(port, "ImagePath", ExpandSz("system32\\drivers\\other.sys"));
        t.Value(port + "\\Parameters", "PollingIterations", Dword(6000));
        t.Value(port + "\\Parameters", "ResendIterations", Sz("3"));
    } else {
        t.Value(port, "Start", Dword(1));
        t.Value(port, "Group", Sz("Mine"));
        t.Value(port, "DisplayName", Sz("My port driver"));
        t.Value(port, "ImagePath", ExpandSz("System32\\Drivers\\I8042PRT.SYS"));
    }
    // The host copy stays in the layout's directory after the disk is made. HiveDiff() and the cut
    // test export it as the state before the adjustment, so the name has to remain "system.hiv".
    const std::string hive = dir + "/system.hiv";
    const bcd_test::Bytes bytes = bcd_test::MakeStore(t, dir);
    plat::testing::WriteFile(hive, std::string(bytes.begin(), bytes.end()));
    return hive;
}

// The initialisers in SetUpTestSuite() are positional, so the order of the members matters. For
// example, {"hasport", true, false, true} is a stale service, a readable hive and a port driver
// file already on the volume.
struct Layout {
    std::string name;
    bool stale = true;     // the port driver's service needs rewriting
    bool badHive = false;  // the hive is not a hive
    bool portDriver = false;
};

// The costly disks are built once for the suite, one per layout, and each test works on its own
// copy in m_image. The usual course is Use() to copy a fresh disk, Run() to adjust it, then
// Show(), HiveDiff() and ExpectCleanVolume() to examine the image with outside tools.
class P2Adjust : public LogHarness {
protected:
    static void SetUpTestSuite() {
        // Without the tools no disks are built and suite_ stays null. SetUp() repeats the tool
        // check for each test before it asserts that suite_ is set, so the two tool lists should
        // be kept in step.
        if (!plat::testing::MissingTool({"i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp",
                                         "sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "gcab",
                                         "hivexregedit"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        Sh("mkdir -p " + Quote(d + "/k"));
        const std::string kernel =
            plat::testing::ReadFile(BuildKernel(d + "/k", "i686", "5,1,2600,5512"));
        const std::vector<Layout> layouts = {
            {"stale"}, {"current", false}, {"badhive", true, true}, {"hasport", true, false, true}};
        for (const Layout& l : layouts) {
            const std::string at = d + "/" + l.name;
            fs::create_directories(at);
            // A different tail is appended to the same kernel image for each name, so copies can
            // be told apart by content. The port driver is in this cabinet alone, while
            // halmacpi.dll and vmx_svga.sys are in driver.cab alone. A physical run therefore has
            // to find files in both cabinets.
            MakeCab(at + "/sp2.cab", true,
                    {{"ntoskrnl.exe", kernel + "#cab up"},
                     {"ntkrnlpa.exe", kernel + "#cab pa"},
                     {"ntkrnlmp.exe", kernel + "#cab mp"},
                     {"ntkrpamp.exe", kernel + "#cab pamp"},
                     {"hal.dll", "cab standard hal"},
                     {"halacpi.dll", "cab acpi pic hal"},
                     {"halaacpi.dll", "cab acpi apic up"},
                     {"i8042prt.sys", "cab port driver"}});
            MakeCab(at + "/driver.cab", false,
                    {{"halmacpi.dll", "cab acpi apic mp"},
                     {"vmx_svga.sys", cab_test::Noise(30000, 7)}});
            // Pairs of host path and volume path are collected here and go onto the volume in
            // MakeXpDisk(). The host files must be complete by then, which is why the bad hive is
            // written over the good one before its path is added.
            FatContent c;
            c.folders = {"/WINDOWS/system32/config", "/Documents"};
            const std::vector<std::pair<std::string, std::string>> files = {
                {"ntoskrnl.exe", kernel + "#installed up"},
                {"ntkrnlpa.exe", kernel + "#installed pa"},
                {"hal.dll", "installed hal"}};
            for (const auto& [name, bytes] : files) {
                plat::testing::WriteFile(at + "/" + name, bytes);
                c.files.push_back({at + "/" + name, "/WINDOWS/system32/" + name});
            }
            if (l.portDriver) {
                plat::testing::WriteFile(at + "/port", "the installed port driver");
                c.files.push_back({at + "/port", "/WINDOWS/system32/drivers/i8042prt.sys"});
            }
            const std::string hive = SystemHive(at, l.stale);
            if (l.badHive) {
                plat::testing::WriteFile(hive, std::string(8192, 'x'));
            }
            c.files.push_back({hive, kHivePath});
            c.files.push_back({at + "/sp2.cab", "/WINDOWS/Driver Cache/i386/sp2.cab"});
            c.files.push_back({at + "/driver.cab", "/WINDOWS/Driver Cache/i386/driver.cab"});
            plat::testing::WriteFile(at + "/readme", "the user's data\n");
            c.files.push_back({at + "/readme", "/Documents/readme.txt"});
            plat::testing::WriteFile(at + "/ntldr", std::string(26000, 'N'));
            // The file has one entry and no `/kernel=` or `/hal=` switch. Any such switch found
            // later must therefore come from the adjustment, and its absence shows that no kernel
            // or HAL variant was offered.
            plat::testing::WriteFile(
                at + "/boot.ini",
                "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)"
                "\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="
                "\"Microsoft Windows XP Professional\" /fastdetect\r\n");
            plat::testing::WriteFile(at + "/ntdetect", std::string(47564, 'D'));
            c.files.push_back({at + "/ntldr", "/NTLDR"});
            c.files.push_back({at + "/ntdetect", "/NTDETECT.COM"});
            c.files.push_back({at + "/boot.ini", "/BOOT.INI"});
            MakeXpDisk(at, c);
        }
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }

    void SetUp() override {
        LogHarness::SetUp();
        // The order counts: the base fixture and the tool checks come first, and the layout text
        // is set before any run. Runs that pass no `config` argument, such as those of
        // VirtualVendorLists, are given the file by no other route than this text.
        BringUp();
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "gcab",
                         "hivexregedit");
        ASSERT_NE(suite_, nullptr);
        m_image = m_dir.path() + "/disk.img";
        m_config = m_dir.path() + "/p2v.xml";
        plat::testing::WriteFile(m_config, kConfig);
        SetText(87, m_config);
        Use("stale");
    }
    // Replaces m_image with a fresh copy of the layout's disk, discarding whatever earlier runs
    // did. Calling it between two runs makes them independent; leaving it out lets the second run
    // continue from the state the first one left. m_layout also selects the hive that HiveDiff()
    // compares with.
    void Use(const std::string& layout) {
        m_layout = suite_->path() + "/" + layout;
        Sh("cp --sparse=always " + Quote(m_layout + "/disk.img") + " " + Quote(m_image));
    }
    static void SetText(int32_t key, const std::string& text) {
        const layout::KeyRow* row = layout::FindKey(key);
        ASSERT_NE(row, nullptr);
        // The text must be strictly shorter than its field. The whole field is zeroed first, so at
        // least one zero byte always follows the copied text and nothing of a longer previous
        // value remains.
        ASSERT_LT(text.size(), row->at.size);
        std::memset(CModelRoot::m_Layout.raw + row->at.off, 0, row->at.size);
        std::memcpy(CModelRoot::m_Layout.raw + row->at.off, text.data(), text.size());
    }

    // A request for the vendor, with room for a custom driver list.
    static std::vector<uint8_t> Request(int32_t vendor) {
        // Every field not set by a test is zero, which means no extra devices and no custom
        // drivers. The 1024 bytes past the structure hold the variable-length device list.
        std::vector<uint8_t> r(sizeof(_ADJUST_OS_INFO) + 1024, 0);
        base::StoreLe32(r.data() + _ADJUST_OS_INFO::kOffCode, uint32_t(vendor));
        return r;
    }
    // The result points into the vector's own storage. It must not be kept across an assignment
    // such as `request = Request(8)`, which can release that storage.
    static _ADJUST_OS_INFO* Info(std::vector<uint8_t>& request) {
        return reinterpret_cast<_ADJUST_OS_INFO*>(request.data());
    }

    struct Outcome {
        uint32_t result = 0;
        uint32_t status = 0;
        std::string log;
        int writes = 0;  // of the device
    };
    // One adjustment of the installation "\WINDOWS" as the partition's
    // operation runs it; `budget` cuts the device after that many writes.
    Outcome Run(bool physical, std::vector<uint8_t>* request, WINVER_FLAGS version = kXp32,
                const char* config = nullptr, int budget = -1, uint32_t writes = 1) {
        Outcome o;
        {
            // The inner block closes the model before the log is read and before the caller looks
            // at the image with mtools. The write count has to be fetched while the model still
            // exists.
            Model model({m_image});
            PhysicalMode mode(writes);
            // With no partition the outcome keeps its defaults, and a `result` of 0 then looks
            // like success. The EXPECT above it has already marked the test as failed.
            CPartition* p = model.At(0, kStart);
            EXPECT_NE(p, nullptr);
            if (p == nullptr) {
                return o;
            }
            // The default of -1 leaves the device uncut. A budget of 0 stops it before the first
            // write, and a budget of 5 lets five writes through. This is separate from `writes`,
            // which set to 0 disables writing through PhysicalMode.
            model.Device(0)->writeBudget = budget;
            _NT_SEARCH_ITEM item;
            item.partition = p;
            item.partVozdNumber = p->GetPartNumber();
            item.has_nt_root = 1;
            std::strcpy(item.nt_root_name, "WINDOWS");
            item.WinFlags = version;
            _ADJUST_OS_INFO* info = request != nullptr ? Info(*request) : nullptr;
            // The two operations log to different files and take different arguments. Just the
            // virtual one reports through `status`, so that member stays 0 after a physical run. A
            // null `config` makes the virtual operation fall back to the configured file.
            o.result = physical ? Reg_MakeP2PChanges_ForWinItem(model.Manager(), p, &item, info)
                                : Reg_MakeP2VChanges_ForWinItem(model.Manager(), p, &item, info,
                                                                &o.status, config);
            o.writes = model.Device(0)->writes;
        }
        // The log is removed after reading so that the next run in the same test cannot match
        // messages left by this one.
        o.log = ReadFile(LogPath(physical ? "p2p.log" : "p2v.log"));
        ::unlink(LogPath(physical ? "p2p.log" : "p2v.log").c_str());
        return o;
    }

    // Reads a file straight from the volume inside the disk image; `@@1048576` tells mtools where
    // the volume begins. A missing file and an empty one both give "", so a caller that needs the
    // difference passes `present` or uses Has().
    std::string Show(const std::string& path, bool* present = nullptr) {
        std::string out;
        const int r =
            RunShellStdout("mtype -i " + Quote(m_image + "@@" + std::to_string(kStart * kSector)) +
                               " " + Quote("::" + path) + " 2>/dev/null",
                           &out);
        if (present != nullptr) {
            *present = r == 0;
        }
        return r == 0 ? out : "";
    }
    bool Has(const std::string& path) {
        bool present = false;
        Show(path, &present);
        return present;
    }
    std::string HiveExport() {
        // The old local copy is deleted first. If mcopy then fails, Sh() merely records the
        // failure and this function goes on, and a leftover copy would be exported as though it
        // were the current hive.
        const std::string local = m_dir.path() + "/system.now";
        fs::remove(local);
        Sh("mcopy -n -i " + Quote(m_image + "@@" + std::to_string(kStart * kSector)) + " " +
           Quote(std::string("::") + kHivePath) + " " + Quote(local));
        return ExportEach({local}, m_dir.path())[0];
    }
    // The export's changes; a line that is gone is shown up to its "=".
    std::vector<std::string> HiveDiff() {
        // A changed value shows up as its new "+" line without a "-" line: intelppm's Start gives
        // `+...\"Start\"=dword:00000003` and nothing for the old 1. A removed value loses its
        // data, so `"DriverDesc"=hex(1):...` is reported as `"DriverDesc"`. The cut relies on
        // every removed line containing "=". Sorting lets tests compare whole lists without
        // depending on export order.
        std::vector<std::string> d =
            ExportDiff(ExportEach({m_layout + "/system.hiv"}, m_dir.path())[0], HiveExport());
        for (std::string& line : d) {
            if (line[0] == '-') {
                line.resize(line.find('='));
            }
        }
        std::sort(d.begin(), d.end());
        return d;
    }
    void ExpectCleanVolume() {
        // fsck.fat expects a volume at the start of its file, so 64 MiB are copied out from byte
        // 1048576. The skip_bytes and count_bytes flags make dd take both numbers as bytes despite
        // the 1M block size. With -n the check changes nothing, and exit status 0 is required.
        const std::string part = m_dir.path() + "/volume.fat";
        Sh("dd if=" + Quote(m_image) + " of=" + Quote(part) +
           " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kStart * kSector) +
           " count=" + std::to_string(kSectors * kSector) + " status=none");
        std::string out;
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(part), &out), 0) << out;
        EXPECT_EQ(Show("/Documents/readme.txt"), "the user's data\n");
    }
    // What fsck.fat finds beyond what a cut may leave.
    std::string VolumeDamage() {
        const std::string part = m_dir.path() + "/volume.fat";
        Sh("dd if=" + Quote(m_image) + " of=" + Quote(part) +
           " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kStart * kSector) +
           " count=" + std::to_string(kSectors * kSector) + " status=none");
        // Unlike ExpectCleanVolume(), the exit status is ignored, because an interrupted run may
        // leave findings that fsck.fat reports but that count as acceptable. HalCutDamage()
        // filters the output, and an empty result means nothing worse was found.
        std::string out;
        RunShell("fsck.fat -n " + Quote(part), &out);
        return HalCutDamage(out);
    }
    // The hash covers the whole disk image, so a write outside the partition would be noticed as
    // well.
    std::string ImageHash() { return plat::testing::SparseSha256Of(m_image); }

    // Shared by the suite's tests and treated as read-only by them: Use() copies from it, and
    // changes are made to the copy in each test's own directory.
    static plat::testing::TempDir* suite_;
    std::string m_image;
    std::string m_layout;
    std::string m_config;
};
plat::testing::TempDir* P2Adjust::suite_ = nullptr;

// The processor driver's removal, as hivexregedit shows it.
const std::string kSys = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\";
// These strings are built at start-up from one another, in the order they are written. kSys has to
// stay above the two key prefixes, and these above kCpuRemoved.
const std::string kCpuKey = kSys + "Control\\Class\\{50127DC3-0F36-415E-A6CC-4CB3BE910B65}\\";
const std::string kAcpiKey = kSys + "Enum\\ACPI\\GenuineIntel_-_x86\\";
// Seven lines: one changed Start, two numbered class instances and two values for each of the two
// ACPI processors. The class's own "Class" value and its `Properties` subkey are missing from the
// list because they are kept, and the processor service because it was already at 3.
const std::vector<std::string> kCpuRemoved = {
    "+" + kSys + "Services\\intelppm] \"Start\"=dword:00000003",
    "-" + kCpuKey + "0000] \"DriverDesc\"",
    "-" + kCpuKey + "0001] \"DriverDesc\"",
    "-" + kAcpiKey + "_0] \"ClassGUID\"",
    "-" + kAcpiKey + "_0] \"Service\"",
    "-" + kAcpiKey + "_1] \"ClassGUID\"",
    "-" + kAcpiKey + "_1] \"Service\"",
};

// HiveDiff() returns sorted lines, so an expected list has to be put through the same ordering
// before the two are compared.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(P2Request, VendorsAndExtraDevices) {
    // Codes are single bits, and some share a name: 2 and 4 both give "VMwareESX", 128 and 256
    // both give "VirtualBox". Zero, the unlisted bit 2048 and the combination 3 give null.
    const struct {
        int32_t code;
        const char* name;
    } vendors[] = {{1, "VMware"},        {2, "VMwareESX"},      {4, "VMwareESX"},
                   {8, "VirtualPC"},     {16, "VirtualServer"}, {32, "Hyper-V"},
                   {64, "Parallels"},    {128, "VirtualBox"},   {256, "VirtualBox"},
                   {512, "Hyper-V2012"}, {1024, "LinuxKVM"},    {3, nullptr},
                   {0, nullptr},         {2048, nullptr}};
    for (const auto& v : vendors) {
        const char* got = P2_VendorName(v.code);
        EXPECT_STREQ(got != nullptr ? got : "(none)", v.name != nullptr ? v.name : "(none)")
            << v.code;
    }
    // A device mask counts only when its bit in `groups` is set. In the first row 0x8 admits the
    // SCSI mask 0x2 (lsilogic) and 0x20 the network mask 0x4 (e1000). The second row fills the
    // SCSI and network masks too, but with 0x1 | 0x10 just the HAL and SATA names appear. The last
    // row sets every mask and yields nothing, as no group is chosen.
    const struct {
        uint32_t groups, hal, scsi, sata, net;
        std::vector<std::string> names;
    } requests[] = {
        {0x8 | 0x20, 0, 0x2, 0, 0x4, {"lsilogic", "e1000"}},
        {0x1 | 0x10, 0x7, 0xF, 0x1, 0xE, {"pichal", "apichalup", "apichalmp", "sata"}},
        {0x8 | 0x20, 0x7, 0x9, 0x1, 0xA, {"buslogic", "pvscsi", "vmxnet", "amdnet"}},
        {0, 0x7, 0xF, 0x1, 0xE, {}},
    };
    for (const auto& r : requests) {
        std::vector<uint8_t> raw(sizeof(_ADJUST_OS_INFO), 0);
        // The numbers are byte offsets into the packed request. They are not multiples of four, so
        // the values are stored bytewise through StoreLe32() and not through a uint32_t pointer.
        base::StoreLe32(raw.data() + 1357, r.groups);
        base::StoreLe32(raw.data() + 1361, r.hal);
        base::StoreLe32(raw.data() + 1373, r.scsi);
        base::StoreLe32(raw.data() + 1377, r.sata);
        base::StoreLe32(raw.data() + 1381, r.net);
        const char* names[kP2MaxExtraDevices];
        const size_t n = P2_ExtraDevices(raw.data(), names);
        EXPECT_EQ(std::vector<std::string>(names, names + n), r.names) << r.groups;
    }
}

// Vendors 4 and 256 take the device lists of "VMwareESX" and "VirtualBox";
// without a caller's file the previous processor driver goes first.
TEST_F(P2Adjust, VirtualVendorLists) {
    const struct {
        int32_t vendor;
        std::vector<std::string> added;
        bool driver;
    } cases[] = {
        {4,
         {"+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\vmx_svga] "
          "\"Start\"=dword:00000001"},
         true},
        {256,
         {"+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\VBoxGuest] "
          "\"Start\"=dword:00000002"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        Use("stale");
        std::vector<uint8_t> request = Request(c.vendor);
        const Outcome o = Run(false, &request);
        EXPECT_EQ(o.result, 0u) << o.log;
        EXPECT_EQ(o.status, 0u);
        // The comparison is for the exact set of changes. It thus also proves that configurations
        // of other vendors were not applied, nor the `lsilogic` device that this request did not
        // ask for.
        std::vector<std::string> want = kCpuRemoved;
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(HiveDiff(), Sorted(want)) << o.log;
        EXPECT_EQ(Has("/WINDOWS/system32/drivers/vmx_svga.sys"), c.driver);
        if (c.driver) {
            EXPECT_TRUE(cab_test::SameBytes(Show("/WINDOWS/system32/drivers/vmx_svga.sys"),
                                            cab_test::Noise(30000, 7)));
        }
        EXPECT_NE(o.log.find(std::string("'") + P2_VendorName(c.vendor) + "'\n"), std::string::npos)
            << o.log;
        EXPECT_NE(o.log.find("Uninstall CPU driver ... Ok"), std::string::npos) << o.log;
        // The processor service already on demand is not written.
        EXPECT_EQ(o.log.find("Services\\processor' to 3"), std::string::npos) << o.log;
        EXPECT_NE(o.log.find("P2V operation result: 0x0"), std::string::npos) << o.log;
        ExpectCleanVolume();
    }
}

// Extra devices of the request; a caller's file leaves the processor class
// alone; an x64 guest on Virtual PC is warned about and still adjusted.
TEST_F(P2Adjust, ExtraDevicesGivenFileAndX64Warning) {
    std::vector<uint8_t> request = Request(4);
    // Bit 0x8 opens the SCSI group and 0x2 selects lsilogic in it. The name leads to
    // PCI\VEN_1000&DEV_0030 in the configuration, whose action sets lsi_scsi to Start 0. The file
    // passed is the same one as the default, so the missing processor lines below result from
    // passing it explicitly.
    base::StoreLe32(request.data() + 1357, 0x8);
    base::StoreLe32(request.data() + 1373, 0x2);
    Outcome o = Run(false, &request, kXp32, m_config.c_str());
    EXPECT_EQ(o.result, 0u) << o.log;
    EXPECT_EQ(HiveDiff(), Sorted({"+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\lsi_scsi]"
                                  " \"Start\"=dword:00000000",
                                  "+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\vmx_svga]"
                                  " \"Start\"=dword:00000001"}));
    EXPECT_NE(o.log.find("List of additional devices to install:\nlsilogic\n"), std::string::npos)
        << o.log;

    Use("stale");
    // Vendor 8 is "VirtualPC", whose one configuration applies to 2k3. The 64-bit 2003 flags
    // therefore meet both conditions at once: the device's action is carried out and the warning
    // is logged.
    request = Request(8);
    o = Run(false, &request, k2k3x64, m_config.c_str());
    EXPECT_EQ(o.result, 0u) << o.log;
    EXPECT_NE(o.log.find("may not support x64 guest OS"), std::string::npos) << o.log;
    EXPECT_EQ(HiveDiff(), Sorted({"+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\vpc] "
                                  "\"Start\"=dword:00000002"}));
    ExpectCleanVolume();
}

// Refusals write nothing: an invalid vendor, a missing configuration
// file, and any run while writes are disabled.
TEST_F(P2Adjust, RefusalsWriteNothing) {
    const std::string before = ImageHash();
    std::vector<uint8_t> request = Request(3);
    Outcome o = Run(false, &request);
    EXPECT_EQ(o.result, 0x10060u);
    EXPECT_EQ(o.status, 0x10060u);
    EXPECT_NE(o.log.find("!!!Error: Virtual disk vendor is invalid"), std::string::npos) << o.log;
    EXPECT_EQ(ImageHash(), before);

    request = Request(4);
    const std::string missing = m_dir.path() + "/none.xml";
    o = Run(false, &request, kXp32, missing.c_str());
    EXPECT_NE(o.result, 0u);
    EXPECT_EQ(ImageHash(), before);

    // With writes disabled both operations still return 0. A zero result alone does not mean that
    // anything was changed, which is why the image hash is compared.
    for (bool physical : {false, true}) {
        request = Request(4);
        o = Run(physical, &request, kXp32, nullptr, -1, 0);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(ImageHash(), before);
    }
}

// The physical adjustment: USB input devices, kernel and HAL variants with
// their boot entries, the port driver from the cabinet and its registry.
TEST_F(P2Adjust, PhysicalHardware) {
    std::vector<uint8_t> request = Request(0);
    const Outcome o = Run(true, &request);
    EXPECT_EQ(o.result, 0u) << o.log;
    const std::vector<std::string> diff = HiveDiff();
    const auto has = [&](const std::string& line) {
        return std::find(diff.begin(), diff.end(), line) != diff.end();
    };
    for (const std::string& line : kCpuRemoved) {
        EXPECT_TRUE(has(line)) << line;
    }
    const std::string cdd =
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\CriticalDeviceDatabase\\";
    EXPECT_TRUE(has("+" + cdd + "GENERIC_HID_DEVICE] \"Service\"=" + HexSz("HidUsb")));
    EXPECT_TRUE(has("+" + cdd + "USB#ROOT_HUB20] \"Service\"=" + HexSz("usbhub")));
    EXPECT_TRUE(has("+" + cdd + "PS2_MOUSE] \"Service\"=" + HexSz("i8042prt")));
    EXPECT_TRUE(has("+" + cdd +
                    "*pnp0303] \"ClassGUID\"=" + HexSz("{4D36E96B-E325-11CE-BFC1-08002BE10318}")));
    // An existing entry keeps its service.
    EXPECT_FALSE(has("+" + cdd + "USB#ROOT_HUB] \"Service\"=" + HexSz("usbhub")));
    const std::string port = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\i8042prt";
    // These lines are the stale layout being corrected: Start goes from 3 to 1, "Old Group" and
    // other.sys are replaced, and PollingIterations goes from 6000 to 0x2ee0 = 12000.
    // ResendIterations changes from the string "3" to the DWORD 3.
    EXPECT_TRUE(has("+" + port + "] \"Start\"=dword:00000001"));
    EXPECT_TRUE(has("+" + port + "] \"Group\"=" + HexSz("Keyboard Port")));
    EXPECT_TRUE(has("+" + port + "] \"ImagePath\"=" + ExpandSz("system32\\DRIVERS\\i8042prt.sys")));
    EXPECT_TRUE(has("+" + port + "\\Parameters] \"PollingIterations\"=dword:00002ee0"));
    EXPECT_TRUE(has("+" + port + "\\Parameters] \"PollingIterationsMaximum\"=dword:00002ee0"));
    EXPECT_TRUE(has("+" + port + "\\Parameters] \"ResendIterations\"=dword:00000003"));
    // Nine new USB rows and four PS/2 rows of two values, five service
    // values written anew and the sixth (Start) changed, three parameters
    // and the processor driver's seven lines.
    EXPECT_EQ(diff.size(), 26u + 6u + 3u + kCpuRemoved.size()) << testing::PrintToString(diff);

    EXPECT_EQ(Show("/WINDOWS/system32/drivers/i8042prt.sys"), "cab port driver");
    // The installed kernel and HAL are kept and the variants are offered.
    EXPECT_EQ(Show("/WINDOWS/system32/halold.dll"), "installed hal") << o.log;
    EXPECT_EQ(Show("/WINDOWS/system32/halacpi.dll"), "cab acpi pic hal");
    const std::string ini = Show("/BOOT.INI");
    // The multiprocessor variants get an entry of their own, with ntkrnlmp.exe from sp2.cab and
    // halmacpi.dll from driver.cab. The second check looks for the entry that still starts the
    // previously installed kernel and HAL.
    EXPECT_NE(ini.find("/kernel=ntkrnlmp.exe /hal=halmacpi.dll"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Old kernel & HAL (on Volume 1)\" /kernel=ntkrnold.exe"), std::string::npos)
        << ini;
    EXPECT_NE(o.log.find("Move from PS/2 to USB HID devices ... Ok"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Setting up registry for mouse driver ... Ok"), std::string::npos);
    ExpectCleanVolume();
}

// A service already set up keeps its own texts; a driver file in place is
// not extracted again; Windows 7 gets no kernel and HAL switch.
TEST_F(P2Adjust, PhysicalKeepsWhatIsInPlace) {
    Use("current");
    std::vector<uint8_t> request = Request(0);
    Outcome o = Run(true, &request, kWin7x86);
    EXPECT_EQ(o.result, 0u) << o.log;
    const std::vector<std::string> diff = HiveDiff();
    // The closing bracket in the pattern limits the check to values of the service key itself.
    // Lines for `i8042prt\Parameters]` do not match and are allowed, since this layout's hive has
    // no such subkey to begin with.
    for (const std::string& line : diff) {
        EXPECT_EQ(line.find("ControlSet001\\Services\\i8042prt]"), std::string::npos) << line;
    }
    EXPECT_FALSE(Has("/WINDOWS/system32/halold.dll"));
    EXPECT_EQ(Show("/BOOT.INI").find("/kernel="), std::string::npos);

    // This layout pairs a stale registry with a driver file already on the volume. The file's text
    // differs from the cabinet's "cab port driver", so an overwrite would be seen.
    Use("hasport");
    request = Request(0);
    o = Run(true, &request);
    EXPECT_EQ(o.result, 0u) << o.log;
    EXPECT_EQ(Show("/WINDOWS/system32/drivers/i8042prt.sys"), "the installed port driver");
    EXPECT_NE(o.log.find("... File already exists"), std::string::npos) << o.log;
    ExpectCleanVolume();
}

// A hive that cannot be opened: files and boot entries still, no registry.
TEST_F(P2Adjust, PhysicalWithoutHive) {
    Use("badhive");
    std::vector<uint8_t> request = Request(0);
    const Outcome o = Run(true, &request);
    EXPECT_EQ(o.result, 0u) << o.log;
    EXPECT_NE(o.log.find("!!!Warning: All registry actions will be unavalable"), std::string::npos)
        << o.log;
    // The unreadable hive must come through byte for byte: a failed open may not lead to a partial
    // rewrite of the file.
    EXPECT_EQ(Show(kHivePath), std::string(8192, 'x'));
    EXPECT_EQ(Show("/WINDOWS/system32/drivers/i8042prt.sys"), "cab port driver");
    EXPECT_EQ(Show("/WINDOWS/system32/halold.dll"), "installed hal");
    EXPECT_NE(Show("/BOOT.INI").find("/kernel=ntkrnlmp.exe"), std::string::npos);
    ExpectCleanVolume();
}

// Custom drivers: each pair's file for its device; the caller's files stay.
TEST_F(P2Adjust, CustomDrivers) {
    const std::string file = m_dir.path() + "/custom.xml";
    plat::testing::WriteFile(file, kCustom);
    std::vector<uint8_t> request = Request(0);
    request[_ADJUST_OS_INFO::kOffHasDevices] = 1;
    std::string list;
    // The list is a run of zero-terminated strings, device then file for each pair, closed by one
    // more zero: `dev\0file\0dev\0file\0\0`. The second ID is in lower case although the file has
    // it in upper case, so matching has to ignore case. Both pairs name the same file, and each
    // must apply just its own device's action.
    for (const char* device : {"PCI\\VEN_8086&DEV_2922", "pci\\ven_10ec&dev_8168"}) {
        list += std::string(device) + '\0' + file + '\0';
    }
    list += '\0';
    // The length comes from size() because the list contains zero bytes; a string copy would stop
    // after the first device. The list must fit in the room that Request() leaves for it.
    std::memcpy(request.data() + _ADJUST_OS_INFO::kOffDevices, list.data(), list.size());
    const Outcome o = Run(true, &request);
    EXPECT_EQ(o.result, 0u) << o.log;
    const std::vector<std::string> diff = HiveDiff();
    EXPECT_NE(std::find(diff.begin(), diff.end(),
                        "+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\iaStor] "
                        "\"Start\"=dword:00000000"),
              diff.end());
    EXPECT_NE(std::find(diff.begin(), diff.end(),
                        "+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\RTL8168] "
                        "\"Start\"=dword:00000003"),
              diff.end());
    EXPECT_EQ(plat::testing::ReadFile(file), kCustom);
}

// The partition's operation finds the installation itself; with writes
// disabled it changes nothing.
TEST_F(P2Adjust, PartitionOperation) {
    const std::string before = ImageHash();
    // The disabled pass goes first, so the enabled one still starts from an untouched
    // installation. A new model is opened for each pass and is closed again before the image is
    // examined below.
    for (uint32_t writes : {0u, 1u}) {
        Model model({m_image});
        PhysicalMode mode(writes);
        CPartition* p = model.At(0, kStart);
        ASSERT_NE(p, nullptr);
        std::vector<uint8_t> request = Request(256);
        PtrsList<P2AdjustResult> results;
        int changed = 0;
        EXPECT_EQ(p->MakeP2Changes(0, Info(request), &results, &changed, m_config.c_str()), 0u);
        if (writes == 0) {
            EXPECT_EQ(changed, 0);
            EXPECT_EQ(results.GetCount(), 0u);
            continue;
        }
        EXPECT_EQ(changed, 1);
        ASSERT_EQ(results.GetCount(), 1u);
        EXPECT_EQ(results.Get(0)->virtualTarget, 1u);
        EXPECT_EQ(results.Get(0)->vendor, 256u);
        EXPECT_STREQ(results.Get(0)->logName, "p2v.log");
    }
    // The configuration file was passed explicitly, so the VirtualBox action is the sole hive
    // change expected and the processor driver's entries stay.
    EXPECT_NE(ImageHash(), before);
    EXPECT_EQ(HiveDiff(),
              Sorted({"+[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\VBoxGuest] "
                      "\"Start\"=dword:00000002"}));
}

// The device cut after each write of a physical adjustment: the volume is
// never damaged, the hive reads as before or after, the user's file stays,
// and a second run completes the adjustment.
// The device cut after each write of an adjustment, virtual and physical:
// the volume is never damaged, the hive reads as before or after, the
// user's file stays, and a second run completes the adjustment.
TEST_F(P2Adjust, CutAfterEachWrite) {
    for (bool physical : {false, true}) {
        SCOPED_TRACE(physical ? "physical" : "virtual");
        Use("stale");
        std::vector<uint8_t> request = Request(physical ? 0 : 4);
        // An uncut run supplies the reference: the finished hive and the number of writes to cut
        // at. The assertions after it keep the loop meaningful, because with equal hives the
        // before-or-after check could not tell the two states apart.
        Outcome o = Run(physical, &request);
        ASSERT_EQ(o.result, 0u) << o.log;
        const std::string after = HiveExport();
        const std::string before = ExportEach({m_layout + "/system.hiv"}, m_dir.path())[0];
        ASSERT_NE(after, before);
        const int total = o.writes;
        ASSERT_GT(total, 10);
        // Up to 150 writes every cut point is tried. Beyond that the step keeps the loop below 200
        // rounds: 1000 writes give a step of 10 and 100 rounds, and 399 give a step of 3 and 133
        // rounds.
        const int step = total > 150 ? total / 100 : 1;
        for (int k = 0; k < total; k += step) {
            SCOPED_TRACE(k);
            Use("stale");
            // The result is ignored, since a run whose device stops after k writes may well report
            // an error. What counts is the state left on the disk.
            Run(physical, &request, kXp32, nullptr, k);
            EXPECT_EQ(VolumeDamage(), "");
            const std::string hive = HiveExport();
            EXPECT_TRUE(hive == before || hive == after) << k;
            // Stops at the first failing cut, so one fault is not reported again for every later
            // cut point.
            if (::testing::Test::HasFailure()) {
                return;
            }
            // There is no Use() before this run: it has to start from the interrupted disk and
            // still reach the same hive as the uncut run.
            o = Run(physical, &request);
            EXPECT_EQ(o.result, 0u) << o.log;
            EXPECT_EQ(HiveExport(), after);
            EXPECT_EQ(VolumeDamage(), "");
            EXPECT_EQ(Show("/Documents/readme.txt"), "the user's data\n");
            // A cut can fall in the middle of copying the driver. Comparing the full 30000 bytes
            // shows that the second run did not accept a partly written file as already in place.
            if (!physical) {
                EXPECT_TRUE(cab_test::SameBytes(Show("/WINDOWS/system32/drivers/vmx_svga.sys"),
                                                cab_test::Noise(30000, 7)));
            }
        }
    }
}

}  // namespace
