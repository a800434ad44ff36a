// The kernel and HAL switching of an XP installation on an sfdisk disk with
// a FAT32 volume made by mkfs.fat and filled with mtools: the kernels and
// HALs come from cabinets made by gcab (compared with cabextract), the
// SYSTEM hive is made and read back with hivex, BOOT.INI is read with mtype
// and the volume checked with fsck.fat.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/testing/cab_support.h"
#include "macxio/model_layers.h"
#include "ntsearch_support.h"
#include "stub1/base_obj.h"
#include "testing/sha256.h"
#include "winfix/p2_cab.h"
#include "winfix/p2p_hal.h"
#include "winfix/reg_file.h"

namespace {

using namespace nt_test;
using bcd_test::CapturedLog;
using bcd_test::RegText;
using cab_test::CabextractFile;
using cab_test::MakeCab;
using plat::testing::ReadFile;
using plat::testing::WriteFile;

namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 131072;
constexpr const char* kClassRef = "{4D36E966-E325-11CE-BFC1-08002BE10318}\\0000";
constexpr const char* kHivePath = "/WINDOWS/system32/config/system";
constexpr const char* kSys32 = "/WINDOWS/system32/";

void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

std::string Crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\r\n";
    }
    return text;
}

const std::string kEntry =
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" "
    "/fastdetect";

std::vector<std::string> IniLines(int otherDiskEntries) {
    std::vector<std::string> lines = {"[boot loader]", "timeout=30",
                                      "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS",
                                      "[operating systems]", kEntry};
    for (int i = 0; i < otherDiskEntries; ++i) {
        lines.push_back("multi(0)disk(0)rdisk(1)partition(" + std::to_string(i + 1) +
                        ")\\WINDOWS=\"Other " + std::to_string(i) + "\" /fastdetect");
    }
    return lines;
}

// The hive of the installation: the computer device bound to its class
// instance through a "Driver" value of the given text.
std::string SystemHive(const std::string& dir, const std::string& driver, bool acpiKey = true) {
    RegText t;
    t.Value("Select", "Current", bcd_test::Dword(1));
    if (acpiKey) {
        const std::string dev = "ControlSet001\\Enum\\Root\\ACPI_HAL\\0000";
        t.Value(dev, "Driver", bcd_test::Sz(driver));
        t.Value(dev, "HardwareID", bcd_test::MultiSz({"acpipic_up"}));
        t.Value(dev, "DeviceDesc",
                bcd_test::Sz("Advanced Configuration and Power Interface (ACPI) PC"));
    }
    const std::string cls = std::string("ControlSet001\\Control\\Class\\") + kClassRef;
    t.Value(cls, "InfSection", bcd_test::Sz("ACPIPIC_UP_HAL"));
    t.Value(cls, "MatchingDeviceId", bcd_test::Sz("acpipic_up"));
    t.Value(cls, "DriverDesc",
            bcd_test::Sz("Advanced Configuration and Power Interface (ACPI) PC"));
    t.Value(cls, "ProviderName", bcd_test::Sz("Microsoft"));
    const std::string hive = dir + "/system.hiv";
    const bcd_test::Bytes bytes = bcd_test::MakeStore(t, dir);
    WriteFile(hive, std::string(bytes.begin(), bytes.end()));
    return hive;
}

struct Layout {
    std::string name;
    bool halmacpi = true;  // in the cabinets
    int otherEntries = 0;  // entries of another disk in BOOT.INI
    bool loader = true;    // NTLDR and BOOT.INI on the volume
    std::string driver = kClassRef;
    bool acpiKey = true;
};

class HalSwitch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool({"i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp",
                                         "sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "gcab",
                                         "cabextract", "hivexregedit"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        Sh("mkdir -p " + Quote(d + "/k"));
        const std::string kernel = ReadFile(BuildKernel(d + "/k", "i686", "5,1,2600,5512"));
        // Every kernel is the XP one with its own tail, so that each copy
        // can be told apart and the installation is still found.
        const auto k = [&](const std::string& tag) { return kernel + "#" + tag; };
        files_ = {{"ntoskrnl.exe", k("installed up")},
                  {"ntkrnlpa.exe", k("installed pa")},
                  {"hal.dll", "installed hal"}};
        cabFiles_ = {{"ntoskrnl.exe", k("cab up")},       {"ntkrnlpa.exe", k("cab pa")},
                     {"ntkrnlmp.exe", k("cab mp")},       {"ntkrpamp.exe", k("cab pamp")},
                     {"hal.dll", "cab standard hal"},     {"halacpi.dll", "cab acpi pic hal"},
                     {"halaacpi.dll", "cab acpi apic up"}};
        const std::vector<Layout> layouts = {
            {"full"},
            {"nomp", false},
            {"eight", true, 7},
            {"noloader", true, 0, false},
            {"shortdriver", true, 0, true, std::string(kClassRef).substr(1)},
            {"noacpikey", true, 0, true, kClassRef, false},
        };
        for (const Layout& l : layouts) {
            const std::string at = d + "/" + l.name;
            fs::create_directories(at);
            auto cab = cabFiles_;
            MakeCab(at + "/sp2.cab", true, cab);
            if (l.halmacpi) {
                MakeCab(
                    at + "/driver.cab", false,
                    {{"halmacpi.dll", "cab acpi apic mp"}, {"ntkrnlmp.exe", k("driver.cab mp")}});
            } else {
                MakeCab(at + "/driver.cab", false, {{"other.sys", "x"}});
            }
            FatContent c;
            c.folders = {"/WINDOWS/system32/config", "/Documents"};
            for (const auto& [name, bytes] : files_) {
                WriteFile(at + "/" + name, bytes);
                c.files.push_back({at + "/" + name, std::string(kSys32) + name});
            }
            c.files.push_back({SystemHive(at, l.driver, l.acpiKey), kHivePath});
            c.files.push_back({at + "/sp2.cab", "/WINDOWS/Driver Cache/i386/sp2.cab"});
            c.files.push_back({at + "/driver.cab", "/WINDOWS/Driver Cache/i386/driver.cab"});
            WriteFile(at + "/readme", "the user's data\n");
            c.files.push_back({at + "/readme", "/Documents/readme.txt"});
            if (l.loader) {
                WriteFile(at + "/ntldr", std::string(260000, 'N'));
                WriteFile(at + "/ntdetect", std::string(47564, 'D'));
                WriteFile(at + "/boot.ini", Crlf(IniLines(l.otherEntries)));
                c.files.push_back({at + "/ntldr", "/NTLDR"});
                c.files.push_back({at + "/ntdetect", "/NTDETECT.COM"});
                c.files.push_back({at + "/boot.ini", "/BOOT.INI"});
            }
            MakeXpDisk(at, c);
        }
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }

    void SetUp() override {
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "gcab", "cabextract",
                         "hivexregedit");
        ASSERT_NE(suite_, nullptr);
        m_image = m_dir / "disk.img";
        m_saveAsk = g_bIgnoreAskWinCab;
        g_bIgnoreAskWinCab = 1;
    }
    void TearDown() override { g_bIgnoreAskWinCab = m_saveAsk; }
    void Use(const std::string& layout) {
        m_layout = suite_->path() + "/" + layout;
        Sh("cp --sparse=always " + Quote(m_layout + "/disk.img") + " " + Quote(m_image));
    }

    struct Outcome {
        uint32_t result = 0;
        std::string log;
    };
    // One run as the physical adjustment makes it, the hive open on the
    // mounted volume; `budget` cuts the device after that many writes.
    Outcome Run(const char* setting, int budget = -1, uint32_t writes = 1,
                IBreakPoll* breaks = nullptr, bool readOnlyHive = false) {
        Outcome o;
        Model model({m_image});
        PhysicalMode mode(writes);
        CPartition* p = model.At(0, kStart);
        EXPECT_NE(p, nullptr);
        if (p == nullptr) {
            return o;
        }
        model.Device(0)->writeBudget = budget;
        CapturedLog log;
        api::IDeviceRWBlock* block = p->GetVolumeRWBlock(0, 0);
        EXPECT_NE(block, nullptr);
        VOZD::CVOZD* mounted = nullptr;
        EXPECT_EQ(VOZDOpenVolume(block, &mounted), api::kOk);
        RegFile* holder = nullptr;
        reg::HREG hive = nullptr;
        const bool hiveOpen =
            Reg_RegInit(&holder, &hive, block, kHivePath, writes == 0 || readOnlyHive) == 0;
        if (hiveOpen) {
            holder->KeepCopyWhileWriting();
        }
        P2pHalRun run;
        run.partition = p;
        run.volume = block;
        run.windowsDir = "/WINDOWS";
        run.cabBase = "/WINDOWS/Driver Cache/";
        run.version = m_version;
        run.hive = hiveOpen ? hive : nullptr;
        run.controlSet = 1;
        run.halSetting = setting;
        run.log = &log;
        run.breaks = breaks;
        o.result = P2P_SwitchKernelAndHal(run);
        Reg_RegClose(&holder, &hive);
        if (mounted != nullptr) {
            VOZDCloseVolume(mounted);
        }
        p->ReleaseVolumeRWBlock();
        o.log = log.Text();
        return o;
    }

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
    std::string Sys(const std::string& name) { return Show(std::string(kSys32) + name); }
    std::string Cab(const std::string& cabinet, const std::string& name) {
        return CabextractFile(m_layout + "/" + cabinet, name);
    }
    std::string Original(const std::string& name) { return files_[name]; }
    // The hive's export, as hivexregedit gives it.
    std::string HiveExport() {
        const std::string local = m_dir / "system.now";
        fs::remove(local);
        Sh("mcopy -n -i " + Quote(m_image + "@@" + std::to_string(kStart * kSector)) + " " +
           Quote(std::string("::") + kHivePath) + " " + Quote(local));
        return ExportEach({local}, m_dir.path())[0];
    }
    std::string OriginalHiveExport() {
        return ExportEach({m_layout + "/system.hiv"}, m_dir.path())[0];
    }
    std::string Fsck(int* status) {
        const std::string part = m_dir / "volume.fat";
        Sh("dd if=" + Quote(m_image) + " of=" + Quote(part) +
           " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kStart * kSector) +
           " count=" + std::to_string(kSectors * kSector) + " status=none");
        std::string out;
        *status = RunShell("fsck.fat -n " + Quote(part), &out);
        return out;
    }
    void ExpectCleanVolume() {
        int status = 0;
        const std::string out = Fsck(&status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(Show("/Documents/readme.txt"), "the user's data\n");
    }
    // The lines of the export that differ from the original's.
    std::vector<std::string> HiveDiff() { return ExportDiff(OriginalHiveExport(), HiveExport()); }

    static std::string Entry(const std::string& description, const std::string& kernel,
                             const std::string& hal) {
        return "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"" + description +
               "\" /kernel=" + kernel + " /hal=" + hal;
    }
    // The entries the manager writes for a type name and its switches.
    static std::string TypeEntry(int type) {
        static const char* const kernels[] = {"ntkrnlup.exe", "ntkrnlup.exe", "ntkrnlmp.exe",
                                              "ntkrnlup.exe", "ntkrnold.exe"};
        static const char* const hals[] = {"halacpi.dll", "halaacpi.dll", "halmacpi.dll",
                                           "halstd.dll", "halold.dll"};
        return Entry(std::string("Microsoft WinXP ") + g_halTypeNames[type] + " (on Volume 1)",
                     kernels[type], hals[type]);
    }
    std::vector<std::string> IniNow() {
        std::vector<std::string> lines;
        const std::string text = Show("/BOOT.INI");
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find("\r\n", at);
            if (end == std::string::npos) {
                end = text.size();
            }
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }

    plat::testing::TempDir m_dir;
    std::string m_image;
    std::string m_layout;
    uint32_t m_saveAsk = 0;
    WINVER_FLAGS m_version = 5;
    static plat::testing::TempDir* suite_;
    static std::map<std::string, std::string> files_;
    static std::vector<std::pair<std::string, std::string>> cabFiles_;
};

plat::testing::TempDir* HalSwitch::suite_ = nullptr;
std::map<std::string, std::string> HalSwitch::files_;
std::vector<std::pair<std::string, std::string>> HalSwitch::cabFiles_;

TEST_F(HalSwitch, MultiprocessorSettingInstallsTheMpKernelAndHal) {
    Use("full");
    const Outcome o = Run("multi");
    EXPECT_EQ(o.result, 0u) << o.log;
    // The installed files kept as old copies.
    EXPECT_EQ(Sys("ntkrnold.exe"), Original("ntoskrnl.exe"));
    EXPECT_EQ(Sys("ntkpaold.exe"), Original("ntkrnlpa.exe"));
    EXPECT_EQ(Sys("halold.dll"), Original("hal.dll"));
    // The variants as cabextract takes them out; sp2 comes before driver.cab.
    EXPECT_EQ(Sys("ntkrnlup.exe"), Cab("sp2.cab", "ntoskrnl.exe"));
    EXPECT_EQ(Sys("ntkrpaup.exe"), Cab("sp2.cab", "ntkrnlpa.exe"));
    EXPECT_EQ(Sys("halstd.dll"), Cab("sp2.cab", "hal.dll"));
    EXPECT_EQ(Sys("halacpi.dll"), Cab("sp2.cab", "halacpi.dll"));
    EXPECT_EQ(Sys("halaacpi.dll"), Cab("sp2.cab", "halaacpi.dll"));
    EXPECT_EQ(Sys("halmacpi.dll"), Cab("driver.cab", "halmacpi.dll"));
    // The chosen type installed.
    EXPECT_EQ(Sys("ntoskrnl.exe"), Cab("sp2.cab", "ntkrnlmp.exe"));
    EXPECT_EQ(Sys("ntkrnlpa.exe"), Cab("sp2.cab", "ntkrpamp.exe"));
    EXPECT_EQ(Sys("hal.dll"), Cab("driver.cab", "halmacpi.dll"));
    EXPECT_NE(o.log.find("Default Kernel and HAL type selected: 'Multiprocessor PC'"),
              std::string::npos)
        << o.log;
    // One entry per type after the installation's own, which stays the default.
    std::vector<std::string> expected = IniLines(0);
    for (int type = 0; type < kHalTypeCount; ++type) {
        expected.push_back(TypeEntry(type));
    }
    EXPECT_EQ(IniNow(), expected);
    EXPECT_NE(o.log.find("Committing boot.ini changes ... Ok"), std::string::npos) << o.log;
    // The computer device follows the multiprocessor ACPI HAL, and nothing else.
    const std::string cls =
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\{4D36E966-E325-11CE-BFC1-"
        "08002BE10318}\\0000]";
    const std::string dev =
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Enum\\Root\\ACPI_HAL\\0000]";
    std::vector<std::string> diff = HiveDiff();
    std::sort(diff.begin(), diff.end());
    const auto sz = [](const std::string& text) {
        return "hex(1):" + bcd_test::HexList(bcd_test::Wide(text));
    };
    std::vector<std::string> want = {
        "+" + cls + " \"DriverDesc\"=" + sz("ACPI Multiprocessor PC"),
        "+" + cls + " \"InfSection\"=" + sz("ACPIAPIC_MP_HAL"),
        "+" + cls + " \"MatchingDeviceId\"=" + sz("acpiapic_mp"),
        "+" + dev + " \"DeviceDesc\"=" + sz("ACPI Multiprocessor PC"),
        "+" + dev + " \"HardwareID\"=" + bcd_test::MultiSz({"acpiapic_mp"}),
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(diff, want);
    ExpectCleanVolume();
}

// Without "halmacpi.dll" the multiprocessor type is out: the old kernel
// and HAL come back from their copies and the other types get entries.
TEST_F(HalSwitch, MissingMpHalFallsBackToTheOldKernelAndHal) {
    Use("nomp");
    const Outcome o = Run("Multi");
    EXPECT_EQ(o.result, 0u) << o.log;
    EXPECT_EQ(Sys("ntoskrnl.exe"), Original("ntoskrnl.exe"));
    EXPECT_EQ(Sys("ntkrnlpa.exe"), Original("ntkrnlpa.exe"));
    EXPECT_EQ(Sys("hal.dll"), Original("hal.dll"));
    bool present = true;
    Show(std::string(kSys32) + "halmacpi.dll", &present);
    EXPECT_FALSE(present);
    EXPECT_NE(o.log.find("!!!Warning: Extracting 'halmacpi.dll' to '/WINDOWS/system32/' ... File "
                         "not found"),
              std::string::npos)
        << o.log;
    std::vector<std::string> expected = IniLines(0);
    for (int type : {0, 1, 3, 4}) {
        expected.push_back(TypeEntry(type));
    }
    EXPECT_EQ(IniNow(), expected);
    EXPECT_TRUE(HiveDiff().empty()) << "the old HAL needs no registry change";
    ExpectCleanVolume();
}

TEST_F(HalSwitch, EightEntriesLeaveRoomForTwo) {
    Use("eight");
    const Outcome o = Run("acpi");
    EXPECT_EQ(o.result, 0u) << o.log;
    std::vector<std::string> expected = IniLines(7);
    expected.push_back(TypeEntry(0));
    expected.push_back(TypeEntry(1));
    EXPECT_EQ(IniNow(), expected);
    EXPECT_NE(o.log.find("!!!Warning: Adding item for 'Multiprocessor PC' ... No free slots"),
              std::string::npos)
        << o.log;
    EXPECT_EQ(Sys("hal.dll"), Cab("sp2.cab", "halacpi.dll"));
    EXPECT_EQ(Sys("ntoskrnl.exe"), Cab("sp2.cab", "ntoskrnl.exe"));
    ExpectCleanVolume();
}

// No BOOT.INI entry for the installation on its disk, writes disabled, or
// a version that binds no kernel and HAL so: not a byte changes.
TEST_F(HalSwitch, NothingWrittenWithoutAnEntryOrInVirtualMode) {
    struct Case {
        const char* layout;
        uint32_t writes;
        WINVER_FLAGS version;
    };
    // XP x64 and Vista: other versions are left alone.
    for (const Case& c : {Case{"noloader", 1, 5}, Case{"full", 0, 5}, Case{"full", 1, 5 | kWin64},
                          Case{"full", 1, 7}}) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.version));
        Use(c.layout);
        m_version = c.version;
        const std::string before = plat::testing::SparseSha256Of(m_image);
        const Outcome o = Run("multi", -1, c.writes);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before) << o.log;
    }
}

// A "Driver" value the update cannot follow is found before any file
// moves: the installed kernel and HAL stay, the result says the hive is
// unusable. A missing computer-device key is no error: files switch.
TEST_F(HalSwitch, RegistryPreconditionsComeBeforeTheFiles) {
    Use("shortdriver");
    Outcome o = Run("uni");
    EXPECT_EQ(o.result, 0x12017u) << o.log;
    EXPECT_EQ(Sys("ntoskrnl.exe"), Original("ntoskrnl.exe"));
    EXPECT_EQ(Sys("hal.dll"), Original("hal.dll"));
    EXPECT_TRUE(HiveDiff().empty());
    EXPECT_EQ(IniNow().size(), IniLines(0).size() + 5) << "the variants stay to pick at boot";
    ExpectCleanVolume();

    // A hive that cannot be written is found out the same way.
    Use("full");
    o = Run("acpi", -1, 1, nullptr, true);
    EXPECT_EQ(o.result, 0x12017u) << o.log;
    EXPECT_EQ(Sys("ntoskrnl.exe"), Original("ntoskrnl.exe"));
    EXPECT_EQ(Sys("hal.dll"), Original("hal.dll"));
    EXPECT_TRUE(HiveDiff().empty());
    ExpectCleanVolume();

    Use("noacpikey");
    o = Run("uni");
    EXPECT_EQ(o.result, 0u) << o.log;
    EXPECT_EQ(Sys("hal.dll"), Cab("sp2.cab", "halaacpi.dll"));
    EXPECT_NE(o.log.find("Can not open registry key"), std::string::npos) << o.log;
    EXPECT_TRUE(HiveDiff().empty());
}

// Breaks at the n-th percent point: each ends the run with the break's
// code; before the first file is touched the image is unchanged.
class BreakAt final : public IBreakPoll {
public:
    explicit BreakAt(int n) : m_n(n) {}
    uint8_t CheckBreak() override { return ++m_polls >= m_n ? 1 : 0; }
    BreakFunction CallerBreakFunction() override { return nullptr; }
    uint8_t TakeBreakFlags() override { return 0; }

private:
    int m_n;
    int m_polls = 0;
};

TEST_F(HalSwitch, BreaksEndTheRun) {
    for (int n : {1, 2, 3, 4, 9, 14, 15, 16}) {
        SCOPED_TRACE(n);
        Use("full");
        const std::string before = plat::testing::SparseSha256Of(m_image);
        BreakAt breaks(n);
        const Outcome o = Run("multi", -1, 1, &breaks);
        EXPECT_EQ(o.result, 0x10091u) << o.log;
        if (n <= 2) {
            EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before);
        }
        if (n <= 15) {
            EXPECT_EQ(IniNow(), IniLines(0)) << "no entries before the choice";
        }
        ExpectCleanVolume();
    }
}

TEST(HalTypes, FromTheSettingText) {
    const std::pair<const char*, int32_t> cases[] = {{"Old", kHalOld},
                                                     {"ACPI", kHalAcpi},
                                                     {"acpi", kHalAcpi},
                                                     {"UNI", kHalUniprocessor},
                                                     {"Multi", kHalMultiprocessor},
                                                     {"standard", kHalLegacy},
                                                     {"Multiprocessor", kHalOld},
                                                     {"", kHalOld},
                                                     {nullptr, kHalOld}};
    for (const auto& [text, type] : cases) {
        EXPECT_EQ(P2P_HalTypeFromSetting(text), type) << (text ? text : "null");
    }
}

// The device fails every write after the k-th: the volume stays one
// fsck.fat passes but for the leftovers of an interrupted allocation, the
// installed kernel and HAL are each the original or a whole variant, the
// hive is one hivex reads and BOOT.INI is the old file or the new one.

TEST_F(HalSwitch, CutAfterTheKthWrite) {
    Use("full");
    const std::string pristine = m_dir / "pristine.img";
    Sh("cp --sparse=always " + Quote(m_image) + " " + Quote(pristine));
    // The whole run's result, then the smallest write budget that reaches it.
    ASSERT_EQ(Run("multi").result, 0u);
    const std::string whole = Show("/BOOT.INI");
    int low = 0, high = 4096;
    while (low < high) {
        const int mid = (low + high) / 2;
        Sh("cp --sparse=always " + Quote(pristine) + " " + Quote(m_image));
        const Outcome o = Run("multi", mid);
        if (o.result == 0 && Show("/BOOT.INI") == whole && HiveDiff().size() == 5) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    const uint32_t needed = uint32_t(low);
    ASSERT_GT(needed, 0u);
    RecordProperty("writes", int(needed));
    const std::string oldIni = Crlf(IniLines(0));
    const std::vector<std::string> kernels = {
        Original("ntoskrnl.exe"), Cab("sp2.cab", "ntoskrnl.exe"), Cab("sp2.cab", "ntkrnlmp.exe")};
    const std::vector<std::string> hals = {Original("hal.dll"), Cab("sp2.cab", "hal.dll"),
                                           Cab("driver.cab", "halmacpi.dll")};
    const uint32_t step = needed > 200 ? needed / 200 : 1;
    for (uint32_t k = 0; k < needed; k += step) {
        SCOPED_TRACE(k);
        Sh("cp --sparse=always " + Quote(pristine) + " " + Quote(m_image));
        const Outcome o = Run("multi", int(k));
        int status = 0;
        const std::string report = Fsck(&status);
        EXPECT_EQ(HalCutDamage(report), "") << report;
        EXPECT_EQ(Show("/Documents/readme.txt"), "the user's data\n");
        bool present = false;
        const std::string kernel = Show(std::string(kSys32) + "ntoskrnl.exe", &present);
        if (present) {
            EXPECT_NE(std::find(kernels.begin(), kernels.end(), kernel), kernels.end());
        }
        const std::string hal = Show(std::string(kSys32) + "hal.dll", &present);
        if (present) {
            EXPECT_NE(std::find(hals.begin(), hals.end(), hal), hals.end());
        }
        const std::string old = Show(std::string(kSys32) + "ntkrnold.exe", &present);
        if (present && !old.empty()) {
            EXPECT_EQ(old, Original("ntoskrnl.exe").substr(0, old.size()));
        }
        const std::string ini = Show("/BOOT.INI");
        // A cut before the commit is no success; after it only the hive's
        // write-back, the caller's, is left.
        EXPECT_TRUE(o.result != 0 || ini == whole) << o.log;
        if (ini != oldIni && ini != whole) {
            // Cut between the renames of the save: both texts are kept.
            EXPECT_EQ(ini, "") << "neither old nor new";
            EXPECT_EQ(Show("/BOOT.BAK"), oldIni);
            EXPECT_EQ(Show("/BOOT.NEW"), whole);
        }
        if (HiveExport().empty()) {
            // A hive cut while written keeps its whole copy beside it.
            const std::string copy = m_dir / "system.bak";
            fs::remove(copy);
            Sh("mcopy -n -i " + Quote(m_image + "@@" + std::to_string(kStart * kSector)) + " " +
               Quote(std::string("::") + kHivePath + kHiveCopySuffix) + " " + Quote(copy));
            EXPECT_NE(ExportEach({copy}, m_dir.path())[0], "");
        }
    }
}

}  // namespace
