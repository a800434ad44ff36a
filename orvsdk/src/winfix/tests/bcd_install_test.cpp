// The boot entries of Windows installations: the boot-type rule, and the add
// and delete passes of the BCD correction over two sfdisk disks whose FAT32
// volumes (mtools) hold Windows 10, Windows XP with its loader files, a
// Windows PE partition and stores grown with hivexregedit; read back with
// hivexregedit, mtools, cmp and fsck.fat.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bcd_support.h"
#include "core/api/result_codes.h"
#include "efi_support.h"
#include "ntsearch_support.h"
#include "testing/sha256.h"
#include "winfix/bcd_install.h"
#include "winfix/nt_searcher.h"
#include "winfix/ntsearch_bootfiles.h"
#include "winfix/reg_file.h"

namespace {

using namespace efi_test;
using bcd_test::Binary;
using bcd_test::CapturedLog;
using bcd_test::Dword;
using bcd_test::Element;
using bcd_test::ExportMap;
using bcd_test::MakeStore;
using bcd_test::MbrRecord;
using bcd_test::MultiSz;
using bcd_test::RegText;
using bcd_test::Str;
using bcd_test::Sz;
using nt_test::BuildKernel;
using nt_test::ExportEach;
using nt_test::Model;
using nt_test::PhysicalMode;
using plat::testing::ReadFile;
using plat::testing::Sha256Of;
using plat::testing::WriteFile;
using KeyMap = std::map<std::string, std::set<std::string>>;

// --- the boot-type rule ---

TEST(BcdBootType, FollowsVersionEditionAndFirmware) {
    const WINVER_FLAGS x64 = kWin64;
    const WINVER_FLAGS server = kWinServer;
    struct Case {
        WINVER_FLAGS flags;
        bool uefi;
        uint32_t correctObj;
        uint32_t copyFixup;
    };
    const Case cases[] = {
        {kWinMe, false, 0, 0},                   // no NT
        {kWinNt4, false, 11, 11},                // NTLDR
        {kWinXp, false, 11, 11},                 //
        {kWinXp | x64, true, 0, 0},              // no NTLDR from UEFI
        {kWin2003 | server, false, 11, 11},      //
        {kWinVista, false, 1, 1},                // workstation
        {kWinVista | server, false, 2, 2},       // server
        {kWin7, false, 3, 3},                    //
        {kWin7, true, 0, 0},                     // 32-bit 7 has no UEFI loader
        {kWin7 | x64 | server, true, 4, 4},      //
        {kWin8, true, 0, 5},                     // the copy rule trusts 8 on UEFI
        {kWin81 | server | x64, false, 8, 8},    //
        {kWin10, true, 0, 9},                    // 32-bit 10 on UEFI
        {kWin10 | x64, true, 9, 9},              //
        {kWin10 | server | x64, false, 10, 10},  //
        {kWinOtherNt, false, 11, 11},            // later NT, by the loader
        {kWinOtherNt | x64, true, 11, 11},       //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << (c.uefi ? " uefi" : " bios"));
        EXPECT_EQ(Bcd_BootTypeOf(c.flags, c.uefi, BcdBootRule::kCorrectObj), c.correctObj);
        EXPECT_EQ(Bcd_BootTypeOf(c.flags, c.uefi, BcdBootRule::kCopyFixup), c.copyFixup);
    }
}

TEST(BcdCommands, AreNotRun) {
    uint32_t result = 7;
    EXPECT_EQ(Reg_PerformCommand("bcdedit /set {default} bootmenupolicy legacy", &result, 1, 1),
              0u);
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(Reg_ReloadBcdedit(), 0u);
}

// --- the copy a hive file keeps while it is written ---

// A torn hive with a whole copy beside it comes back from the copy when it
// is opened for writing; a whole hive loses a stale copy; a read-only open
// touches neither; a change keeps the copy only while it is written.
TEST(HiveCopy, MendsAndCleansOnTheHost) {
    ORV_REQUIRE_TOOL("hivexregedit");
    plat::testing::TempDir dir;
    const std::string hive = dir / "SYSTEM";
    const std::string copy = hive + ".bak";
    RegText keys;
    keys.Value("Select", "Current", Dword(1));
    const std::string whole = Str(MakeStore(keys, dir.path()));
    std::string torn = whole;
    torn[4] = char(torn[4] + 1);  // the primary sequence ran ahead
    torn[5000] ^= 0x55;
    const auto exists = [](const std::string& p) { return std::filesystem::exists(p); };

    WriteFile(hive, torn);
    WriteFile(copy, whole);
    {
        RegFile* file = nullptr;
        reg::HREG h = nullptr;
        // The torn file may not even read as a hive; either way it stays.
        Reg_RegInit(&file, &h, nullptr, hive.c_str(), true);
        Reg_RegClose(&file, &h);
    }
    EXPECT_EQ(ReadFile(hive), torn) << "a reader wrote";
    EXPECT_TRUE(exists(copy));
    {
        RegFile* file = nullptr;
        reg::HREG h = nullptr;
        ASSERT_EQ(Reg_RegInit(&file, &h, nullptr, hive.c_str(), false), 0u);
        EXPECT_EQ(Reg_RegClose(&file, &h), 0u);
    }
    EXPECT_EQ(ReadFile(hive), whole);
    EXPECT_FALSE(exists(copy));

    WriteFile(copy, "left by a cut after the write");
    {
        RegFile* file = nullptr;
        reg::HREG h = nullptr;
        ASSERT_EQ(Reg_RegInit(&file, &h, nullptr, hive.c_str(), false), 0u);
        EXPECT_FALSE(exists(copy));
        reg::HKEY key = 0;
        ASSERT_EQ(reg::OpenRegKey(h, 0, "Select", false, 6, &key), 0u);
        const uint32_t two = 2;
        ASSERT_EQ(reg::SetValue(h, key, "Current", false, 7, reg::REG_DWORD, &two, 4), 0u);
        reg::SetRegDirty(h, true);
        EXPECT_EQ(Reg_RegClose(&file, &h), 0u);
    }
    EXPECT_FALSE(exists(copy)) << "the copy outlived a whole write";
    EXPECT_NE(ReadFile(hive), whole);
    EXPECT_NE(bcd_test::HivexGet(bcd_test::Vec(ReadFile(hive)), "Select", "Current", dir.path())
                  .find("2"),
              std::string::npos);
}

// --- the corrections ---

constexpr uint32_t kSig = 0x12345678;
constexpr uint32_t kOtherSig = 0xCAFEF00D;
constexpr uint32_t kAbsentSig = 0x0BADCAFE;
// Disk 0, in sectors: the active system partition with the store, Windows
// 10, Windows XP with its loader files, and a Windows PE partition with
// its own store. Disk 1 holds one Windows 10 at 1 MiB.
constexpr uint64_t kSysStart = 2048;
constexpr uint64_t kSysSectors = 81920;
constexpr uint64_t kWinStart = 83968;
constexpr uint64_t kWinSectors = 131072;
constexpr uint64_t kXpStart = 215040;
constexpr uint64_t kXpSectors = 81920;
constexpr uint64_t kPeStart = 296960;
constexpr uint64_t kPeSectors = 81920;
constexpr uint64_t kOtherWinStart = 2048;
constexpr uint64_t kOtherWinSectors = 131072;

constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kStale = "{1d9b9f8e-6a0e-4c3b-9c3e-3b1f2a7d5e01}";
constexpr const char* kAbsent = "{2e8c0a7f-5b1d-4d2c-8d2f-4a0e3b6c7f02}";
constexpr const char* kOtherDisk = "{3f9d1b80-6c2e-4e3d-9e30-5b1f4c7d8003}";
constexpr const char* kOtherGone = "{4a0e2c91-7d3f-4f4e-8f41-6c205d8e9104}";
constexpr const char* kStore = "/Boot/BCD";

void Loader(RegText& t, const char* id, const bcd_test::Bytes& record, const char* name) {
    const std::string o = std::string("Objects\\") + id;
    t.Value(o + "\\Description", "Type", Dword(0x10200003));
    t.Value(Element(id, "11000001"), "Element", Binary(record));
    t.Value(Element(id, "12000002"), "Element", Sz("\\Windows\\system32\\winload.exe"));
    t.Value(Element(id, "12000004"), "Element", Sz(name));
    t.Value(Element(id, "21000001"), "Element", Binary(record));
    t.Value(Element(id, "22000002"), "Element", Sz("\\Windows"));
}

// The system partition's store: the boot manager; loaders of a partition
// gone from disk 0, of a disk that is not here, of disk 1's Windows and of
// a partition gone from disk 1.
RegText SystemStore() {
    RegText t;
    t.Value("Description", "KeyName", Sz("BCD00000000"));
    const std::string bm = std::string("Objects\\") + kBootMgr;
    t.Value(bm + "\\Description", "Type", Dword(0x10100002));
    t.Value(Element(kBootMgr, "11000001"), "Element", Binary(MbrRecord(kSig, kSysStart * kSector)));
    t.Value(Element(kBootMgr, "12000004"), "Element", Sz("Windows Boot Manager"));
    t.Value(Element(kBootMgr, "24000001"), "Element",
            MultiSz({kStale, kAbsent, kOtherDisk, kOtherGone}));
    Loader(t, kStale, MbrRecord(kSig, 5ull << 30), "Windows 7 (gone)");
    Loader(t, kAbsent, MbrRecord(kAbsentSig, 1 << 20), "Windows on a disk not here");
    Loader(t, kOtherDisk, MbrRecord(kOtherSig, kOtherWinStart * kSector), "Windows on disk 1");
    Loader(t, kOtherGone, MbrRecord(kOtherSig, 7ull << 20), "Windows gone from disk 1");
    return t;
}

// The entries a pass added: the value lines of keys the original lacks.
std::set<std::string> Added(const KeyMap& before, const KeyMap& after) {
    std::set<std::string> lines;
    for (const auto& [key, values] : after) {
        if (!before.count(key)) {
            lines.insert(values.begin(), values.end());
        }
    }
    return lines;
}

// The keys of one object in an export map.
std::set<std::string> ObjectKeys(const KeyMap& map, const std::string& id) {
    std::set<std::string> keys;
    for (const auto& [key, values] : map) {
        if (key.find(id) != std::string::npos) {
            keys.insert(key);
        }
    }
    return keys;
}

// The objects of a store as their description and element lines, without
// their identifiers (new ones are made at each run), the lists that name
// them and the identifier cache.
std::multiset<std::string> Shape(const KeyMap& map) {
    std::map<std::string, std::string> objects;
    for (const auto& [key, values] : map) {
        const std::string prefix = "\\Objects\\{";
        if (key.rfind(prefix, 0) != 0 || key.size() < prefix.size() + 37) {
            continue;
        }
        const std::string id = key.substr(prefix.size() - 1, 38);
        const std::string rest = key.substr(prefix.size() + 37);
        if (rest.rfind("\\Elements\\23", 0) == 0 || rest.rfind("\\Elements\\24", 0) == 0) {
            continue;
        }
        for (const std::string& v : values) {
            objects[id] += rest + "|" + v + "\n";
        }
    }
    std::multiset<std::string> shape;
    for (const auto& [id, text] : objects) {
        shape.insert(text);
    }
    return shape;
}

std::string DeviceLine(uint32_t signature, uint64_t offset) {
    // hivexregedit names the binary type by its number.
    return "\"Element\"=hex(3):" + bcd_test::HexList(MbrRecord(signature, offset));
}

class BcdInstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool({"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld",
                                         "i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp",
                                         "sfdisk", "mkfs.fat", "mcopy", "mdir", "hivexregedit",
                                         "fsck.fat", "perl"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        std::filesystem::create_directories(d + "/x64");
        std::filesystem::create_directories(d + "/xp");
        const std::string win10 = BuildKernel(d + "/x64", "x86_64", "10,0,19041,1");
        const std::string xp = BuildKernel(d + "/xp", "i686", "5,1,2600,5512");
        RegText system;
        system.Value("Select", "Current", Dword(1));
        system.Value("ControlSet001\\Control\\ProductOptions", "ProductType", Sz("WinNT"));
        const std::string hive = d + "/system";
        WriteFile(hive, Str(MakeStore(system, d)));
        WriteFile(d + "/BOOT.INI",
                  "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(3)"
                  "\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(3)"
                  "\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n");
        Blob(d + "/NTDETECT.COM", 47564, 5);
        const std::string store = d + "/store";
        WriteFile(store, Str(MakeStore(SystemStore(), d)));
        RegText pe;
        pe.Value("Description", "KeyName", Sz("BCD00000000"));
        Loader(pe, kStale, MbrRecord(kSig, 5ull << 30), "Windows PE (gone)");
        WriteFile(d + "/pestore", Str(MakeStore(pe, d)));

        MakeFat(d + "/sys.fat", 40, 32, "SYSTEM", {{store, kStore}});
        MakeFat(
            d + "/win.fat", 64, 32, "WINDOWS",
            {{win10, "/Windows/System32/ntoskrnl.exe"}, {hive, "/Windows/System32/config/SYSTEM"}});
        MakeFat(d + "/xp.fat", 40, 32, "XP",
                {{xp, "/WINDOWS/system32/ntoskrnl.exe"},
                 {hive, "/WINDOWS/system32/config/system"},
                 {d + "/BOOT.INI", "/BOOT.INI"},
                 {d + "/NTDETECT.COM", "/NTDETECT.COM"}});
        MakeFat(d + "/pe.fat", 40, 32, "WINPE",
                {{hive, "/MININT/System32/config/SYSTEM"}, {d + "/pestore", kStore}});
        MakeFat(
            d + "/other.fat", 64, 32, "OTHER",
            {{win10, "/Windows/System32/ntoskrnl.exe"}, {hive, "/Windows/System32/config/SYSTEM"}});
        disk0_ = d + "/disk0.img";
        disk1_ = d + "/disk1.img";
        const auto part = [](uint64_t start, uint64_t sectors, const char* extra) {
            return "start=" + std::to_string(start) + ", size=" + std::to_string(sectors) +
                   ", type=c" + extra + "\n";
        };
        WriteFile(d + "/disk0.sfdisk", "label: dos\nlabel-id: 0x12345678\n" +
                                           part(kSysStart, kSysSectors, ", bootable") +
                                           part(kWinStart, kWinSectors, "") +
                                           part(kXpStart, kXpSectors, "") +
                                           part(kPeStart, kPeSectors, ""));
        WriteFile(d + "/disk1.sfdisk", "label: dos\nlabel-id: 0xCAFEF00D\n" +
                                           part(kOtherWinStart, kOtherWinSectors, ""));
        Sh("truncate -s 256M " + Quote(disk0_) + " && sfdisk -q " + Quote(disk0_) + " < " +
           Quote(d + "/disk0.sfdisk") + " && " + Place(d + "/sys.fat", disk0_, kSysStart) + " && " +
           Place(d + "/win.fat", disk0_, kWinStart) + " && " +
           Place(d + "/xp.fat", disk0_, kXpStart) + " && " +
           Place(d + "/pe.fat", disk0_, kPeStart) + " && truncate -s 128M " + Quote(disk1_) +
           " && sfdisk -q " + Quote(disk1_) + " < " + Quote(d + "/disk1.sfdisk") + " && " +
           Place(d + "/other.fat", disk1_, kOtherWinStart));
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }

    void SetUp() override {
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mdir", "hivexregedit", "fsck.fat", "perl");
        ASSERT_NE(suite_, nullptr);
        m_disk0 = m_dir / "disk0.img";
        m_disk1 = m_dir / "disk1.img";
        Sh("cp --sparse=always " + Quote(disk0_) + " " + Quote(m_disk0) +
           " && cp --sparse=always " + Quote(disk1_) + " " + Quote(m_disk1));
    }

    // One run of the correction over both disks: for the disk given (0 or
    // 1) or the computer (-1). The writes disk 0 took.
    struct Run {
        int32_t result = -1;
        int writes = 0;
        std::string log;
    };
    Run Correct(int disk, int add, int del, bool physical = true, int budget = -1,
                bool noBcd = false) {
        Run run;
        Settings settings(noBcd);
        Model model({m_disk0, m_disk1});
        model.Device(0)->writeBudget = budget;
        CapturedLog log;
        {
            PhysicalMode mode(physical ? 1 : 0);
            CDisk* d = disk < 0 ? nullptr : model.Disk(uint32_t(disk));
            run.result =
                Bcd_Correct_Obj(disk < 0 ? model.Computer() : nullptr, d, nullptr, add, del, 1);
        }
        run.writes = model.Device(0)->writes;
        run.log = log.Text();
        return run;
    }
    KeyMap StoreKeys(uint64_t sector) {
        const std::string local = m_dir / "store.hiv";
        const std::string data = FatFile(m_disk0, sector, kStore, local);
        EXPECT_FALSE(data.empty());
        return ExportMap(ExportEach({local}, m_dir.path())[0]);
    }
    static KeyMap Original() {
        const std::string path = suite_->path() + "/store";
        return ExportMap(ExportEach({path}, suite_->path())[0]);
    }

    static plat::testing::TempDir* suite_;
    static std::string disk0_;
    static std::string disk1_;
    plat::testing::TempDir m_dir;
    std::string m_disk0;
    std::string m_disk1;
};

plat::testing::TempDir* BcdInstallTest::suite_ = nullptr;
std::string BcdInstallTest::disk0_;
std::string BcdInstallTest::disk1_;

// The pass over disk 0: Windows 10 and XP get their entries, XP's loader
// files join the store, the entry of the partition gone goes; the entries
// of disk 1 and of the absent disk stay; the Windows PE store and every
// other file stay byte for byte.
TEST_F(BcdInstallTest, AddAndDeleteOverOneDisk) {
    const std::string peBefore = FatFile(m_disk0, kPeStart, kStore, m_dir / "pe0");
    const std::string xpLoader = FatFile(m_disk0, kXpStart, "/NTDETECT.COM", m_dir / "nt0");
    const std::string xpIni = FatFile(m_disk0, kXpStart, "/BOOT.INI", m_dir / "ini0");
    const std::string disk1 = Sha256Of(m_disk1);
    const Run run = Correct(0, 1, 1);
    EXPECT_EQ(run.result, 1) << run.log;

    const KeyMap before = Original();
    const KeyMap after = StoreKeys(kSysStart);
    // Removed: the stale loader's keys, nothing else.
    std::set<std::string> removed;
    for (const auto& [key, values] : before) {
        if (!after.count(key)) {
            removed.insert(key);
        }
    }
    EXPECT_EQ(removed, ObjectKeys(before, kStale));
    for (const char* kept : {kAbsent, kOtherDisk, kOtherGone}) {
        for (const std::string& key : ObjectKeys(before, kept)) {
            EXPECT_EQ(after.at(key), before.at(key)) << key;
        }
    }
    // Added: a loader for Windows 10 and one for XP on disk 0.
    const std::set<std::string> added = Added(before, after);
    EXPECT_TRUE(added.count(DeviceLine(kSig, kWinStart * kSector))) << "no Windows 10 entry";
    EXPECT_TRUE(added.count(DeviceLine(kSig, kXpStart * kSector))) << "no XP entry";
    for (const std::string& line : added) {
        EXPECT_NE(line, DeviceLine(kOtherSig, kOtherWinStart * kSector))
            << "a disk-0 pass adds disk 1's Windows";
    }
    // The loader files copied next to the store, as they were.
    EXPECT_EQ(FatFile(m_disk0, kSysStart, "/NTDETECT.COM", m_dir / "nt1"), xpLoader);
    EXPECT_EQ(FatFile(m_disk0, kSysStart, "/boot.ini", m_dir / "ini1"), xpIni);
    EXPECT_EQ(FatFile(m_disk0, kPeStart, kStore, m_dir / "pe1"), peBefore);
    EXPECT_EQ(Sha256Of(m_disk1), disk1);
    // No copy of the store is left behind.
    const std::string listing = Listing(m_disk0, kSysStart);
    EXPECT_EQ(listing.find("BCD.bak"), std::string::npos) << listing;
    EXPECT_NE(listing.find("::/Boot/BCD"), std::string::npos) << listing;
    ExpectCleanFat(m_disk0, kSysStart, kSysSectors, m_dir / "check.fat");

    // Run again: nothing more to add or remove.
    const KeyMap once = after;
    const Run again = Correct(0, 1, 1);
    EXPECT_EQ(StoreKeys(kSysStart), once);
}

// Over the computer, disk 1's entries are judged too: the one of its
// partition gone goes, its Windows gets an entry in disk 0's store.
TEST_F(BcdInstallTest, DeleteOverTheComputerJudgesEveryPresentDisk) {
    const Run run = Correct(-1, 1, 1);
    EXPECT_EQ(run.result, 1) << run.log;
    const KeyMap before = Original();
    const KeyMap after = StoreKeys(kSysStart);
    for (const char* gone : {kStale, kOtherGone}) {
        for (const std::string& key : ObjectKeys(before, gone)) {
            EXPECT_FALSE(after.count(key)) << key;
        }
    }
    for (const char* kept : {kAbsent, kOtherDisk}) {
        for (const std::string& key : ObjectKeys(before, kept)) {
            EXPECT_EQ(after.at(key), before.at(key)) << key;
        }
    }
    // Disk 1's Windows already had its entry: none is added twice.
    const std::set<std::string> added = Added(before, after);
    EXPECT_FALSE(added.count(DeviceLine(kOtherSig, kOtherWinStart * kSector)));
    EXPECT_TRUE(added.count(DeviceLine(kSig, kWinStart * kSector)));
    ExpectCleanFat(m_disk0, kSysStart, kSysSectors, m_dir / "check.fat");
}

// Virtual mode, the switch "Do not correct bcd files" for the search's
// other disks, and both flags clear: nothing is written.
TEST_F(BcdInstallTest, VirtualModeAndNoFlagsWriteNothing) {
    const std::string sum0 = Sha256Of(m_disk0);
    const std::string sum1 = Sha256Of(m_disk1);
    EXPECT_EQ(Correct(0, 1, 1, false).result, 0);
    EXPECT_EQ(Correct(-1, 1, 1, false).result, 0);
    EXPECT_EQ(Correct(0, 0, 0).result, 0);
    EXPECT_EQ(Correct(-1, 0, 0).result, 0);
    EXPECT_EQ(Sha256Of(m_disk0), sum0);
    EXPECT_EQ(Sha256Of(m_disk1), sum1);
}

// The loader files: the check, and the copy's refusals.
TEST_F(BcdInstallTest, LoaderFiles) {
    Settings settings;
    Model model({m_disk0, m_disk1});
    CPartition* sys = model.At(0, kSysStart);
    CPartition* xp = model.At(0, kXpStart);
    ASSERT_NE(sys, nullptr);
    ASSERT_NE(xp, nullptr);
    EXPECT_TRUE(ntldrFixFiles(true, xp, nullptr));
    EXPECT_FALSE(ntldrFixFiles(true, sys, nullptr));
    EXPECT_FALSE(ntldrFixFiles(true, nullptr, nullptr));
    const std::string sum = Sha256Of(m_disk0);
    // Virtual mode copies nothing; neither does a copy onto itself.
    EXPECT_FALSE(ntldrFixFiles(false, xp, sys));
    {
        PhysicalMode mode;
        EXPECT_FALSE(ntldrFixFiles(false, xp, xp));
        EXPECT_FALSE(ntldrFixFiles(false, xp, nullptr));
    }
    EXPECT_EQ(Sha256Of(m_disk0), sum);
    {
        PhysicalMode mode;
        EXPECT_TRUE(ntldrFixFiles(false, xp, sys));
    }
    EXPECT_TRUE(ntldrFixFiles(true, sys, nullptr));
}

// Cut the disk after the k-th write of the pass over disk 0 (three store
// write-backs and two file copies): the system volume loses nothing (fsck
// finds at most clusters no file holds), the store is whole or, torn, has
// a whole copy beside it; the next pass then ends as an uncut one does,
// with no copy left.
TEST_F(BcdInstallTest, CutAfterTheKthWrite) {
    const Run whole = Correct(0, 1, 1);
    ASSERT_EQ(whole.result, 1) << whole.log;
    ASSERT_GT(whole.writes, 0);
    const auto done = Shape(StoreKeys(kSysStart));
    std::vector<int> cuts;
    for (int k = 0; k < whole.writes; k += std::max(1, (whole.writes + 13) / 14)) {
        cuts.push_back(k);
    }
    cuts.push_back(whole.writes - 1);
    int torn = 0;
    for (const int k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(whole.writes));
        Sh("cp --sparse=always " + Quote(disk0_) + " " + Quote(m_disk0));
        Correct(0, 1, 1, true, k);
        ExpectCleanFat(m_disk0, kSysStart, kSysSectors, m_dir / "check.fat", true);
        const std::string now = FatFile(m_disk0, kSysStart, kStore, m_dir / "now.hiv");
        const bcd_test::Bytes bytes = bcd_test::Vec(now);
        ASSERT_GE(bytes.size(), 512u) << "the store is gone";
        std::string whole = now;
        if (bcd_test::PrimarySeq(bytes) != bcd_test::SecondarySeq(bytes)) {
            ++torn;
            whole = FatFile(m_disk0, kSysStart, "/Boot/BCD.bak", m_dir / "bak.hiv");
            const bcd_test::Bytes copy = bcd_test::Vec(whole);
            ASSERT_GE(copy.size(), 512u) << "a torn store without its copy";
            EXPECT_EQ(bcd_test::PrimarySeq(copy), bcd_test::SecondarySeq(copy));
            WriteFile(m_dir / "now.hiv", whole);
        }
        EXPECT_FALSE(ExportMap(ExportEach({m_dir / "now.hiv"}, m_dir.path())[0]).empty())
            << "hivex cannot read the store";
        Correct(0, 1, 1);
        EXPECT_EQ(Shape(StoreKeys(kSysStart)), done);
        EXPECT_EQ(Listing(m_disk0, kSysStart).find("BCD.bak"), std::string::npos);
        ExpectCleanFat(m_disk0, kSysStart, kSysSectors, m_dir / "check.fat", true);
    }
    EXPECT_GT(torn, 0) << "no cut fell inside a store's write-back";
}

}  // namespace
