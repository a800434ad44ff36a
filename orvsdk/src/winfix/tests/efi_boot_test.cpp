// The EFI boot migration and the firmware menu entry of a copied disk: an
// sgdisk GPT disk with a FAT32 EFI system partition and NTFS volumes (made
// by mkntfs, filled through ntfs-3g) holding a 32-bit Windows 7 and a
// Windows 10 with its boot files, and an sfdisk MBR disk after a
// conversion; read back with mdir, mcopy, cmp, hivexregedit and fsck.fat.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bcd_support.h"
#include "core/api/result_codes.h"
#include "efi_support.h"
#include "ntsearch_support.h"
#include "testing/sha256.h"
#include "winfix/efi_boot.h"

namespace {

using namespace efi_test;
using bcd_test::Binary;
using bcd_test::CapturedLog;
using bcd_test::Dword;
using bcd_test::Element;
using bcd_test::ExportMap;
using bcd_test::GptRecord;
using bcd_test::MakeStore;
using bcd_test::MbrRecord;
using bcd_test::RegText;
using bcd_test::Str;
using bcd_test::Sz;
using nt_test::BuildKernel;
using nt_test::ExportEach;
using nt_test::Model;
using nt_test::PhysicalMode;
using nt_test::StoredGuid;
using plat::testing::ReadFile;
using plat::testing::Sha256Of;
using plat::testing::WriteFile;
using KeyMap = std::map<std::string, std::set<std::string>>;

// The GPT disk, in sectors: ESP, 32-bit Windows 7, Windows 10.
constexpr uint64_t kEspStart = 2048;
constexpr uint64_t kEspSectors = 131072;
constexpr uint64_t kWin7Start = 133120;
constexpr uint64_t kWin7Sectors = 131072;
constexpr uint64_t kWin10Start = 264192;
constexpr uint64_t kWin10Sectors = 262144;
// The MBR disk: the active former ESP, Windows 10.
constexpr uint64_t kMbrSig = 0x5A5A1234;
constexpr uint64_t kActiveStart = 2048;
constexpr uint64_t kActiveSectors = 131072;
constexpr uint64_t kMbrWinStart = 133120;
constexpr uint64_t kMbrWinSectors = 262144;

constexpr const char* kDiskGuid = "8A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
constexpr const char* kEspGuid = "9B2C3D4E-5F60-4172-8384-A5B6C7D8E9FA";
constexpr const char* kWin7Guid = "AC3D4E5F-6071-4283-9495-B6C7D8E9FA0B";
constexpr const char* kWin10Guid = "BD4E5F60-7182-4394-A5A6-C7D8E9FA0B1C";
constexpr const char* kTargetDiskGuid = "CE5F6071-8293-44A5-B6B7-D8E9FA0B1C2D";
constexpr const char* kTargetEspGuid = "DF607182-93A4-45B6-87C8-E9FA0B1C2D3E";
constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kLoader = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
constexpr const char* kDvdLoader = "{5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d}";

const uint8_t kPlaceholderDisk[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kPlaceholderPart[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// A store: the boot manager on `bm`, one loader on `ld`.
RegText Store(const bcd_test::Bytes& bm, const bcd_test::Bytes& ld, const char* loader) {
    RegText t;
    t.Value("Description", "KeyName", Sz("BCD00000000"));
    const std::string b = std::string("Objects\\") + kBootMgr;
    t.Value(b + "\\Description", "Type", Dword(0x10100002));
    t.Value(Element(kBootMgr, "11000001"), "Element", Binary(bm));
    t.Value(Element(kBootMgr, "12000002"), "Element", Sz("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    t.Value(Element(kBootMgr, "23000003"), "Element", Sz(loader));
    const std::string o = std::string("Objects\\") + loader;
    t.Value(o + "\\Description", "Type", Dword(0x10200003));
    t.Value(Element(loader, "11000001"), "Element", Binary(ld));
    t.Value(Element(loader, "12000002"), "Element", Sz("\\Windows\\system32\\winload.efi"));
    t.Value(Element(loader, "21000001"), "Element", Binary(ld));
    return t;
}

std::string DeviceLine(const bcd_test::Bytes& record) {
    return "\"Element\"=hex(3):" + bcd_test::HexList(record);
}

bool HasLine(const KeyMap& map, const std::string& line) {
    for (const auto& [key, values] : map) {
        if (values.count(line)) {
            return true;
        }
    }
    return false;
}

// The boot files a Windows 10 volume carries, on the volume.
const std::vector<std::pair<std::string, std::string>> kBootFiles = {
    {"bootmgfw", "/Windows/Boot/EFI/bootmgfw.efi"},
    {"memtest", "/Windows/Boot/EFI/memtest.efi"},
    {"mui", "/Windows/Boot/EFI/en-US/bootmgfw.efi.mui"},
    {"bootstat", "/Windows/bootstat.dat"},
    {"font", "/Windows/Boot/Fonts/wgl4_boot.ttf"},
    {"bootmgr", "/bootmgr"},
};

class EfiBootTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool({"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld",
                                         "i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp",
                                         "sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mdir", "mkntfs",
                                         "ntfs-3g", "hivexregedit", "fsck.fat", "perl"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        std::filesystem::create_directories(d + "/x64");
        std::filesystem::create_directories(d + "/x86");
        const std::string win10 = BuildKernel(d + "/x64", "x86_64", "10,0,19041,1");
        const std::string win7 = BuildKernel(d + "/x86", "i686", "6,1,7601,17514");
        RegText system;
        system.Value("Select", "Current", Dword(1));
        system.Value("ControlSet001\\Control\\ProductOptions", "ProductType", Sz("WinNT"));
        const std::string hive = d + "/system";
        WriteFile(hive, Str(MakeStore(system, d)));
        uint32_t seed = 1;
        for (const auto& [name, path] : kBootFiles) {
            Blob(d + "/" + name, 3000 + 1000 * seed, seed);
            ++seed;
        }
        const auto disk = StoredGuid(kDiskGuid);
        const auto win = StoredGuid(kWin10Guid);
        WriteFile(d + "/dvd",
                  Str(MakeStore(Store(GptRecord(kPlaceholderDisk, kPlaceholderPart),
                                      GptRecord(kPlaceholderDisk, kPlaceholderPart), kDvdLoader),
                                d)));
        WriteFile(d + "/bcdefi",
                  Str(MakeStore(Store(GptRecord(kPlaceholderDisk, kPlaceholderPart),
                                      GptRecord(kPlaceholderDisk, kPlaceholderPart), kLoader),
                                d)));
        Files win10Files = {{win10, "/Windows/System32/ntoskrnl.exe"},
                            {hive, "/Windows/System32/config/SYSTEM"},
                            {d + "/dvd", "/Windows/Boot/DVD/EFI/BCD"}};
        for (const auto& [name, path] : kBootFiles) {
            win10Files.emplace_back(d + "/" + name, path);
        }
        if (!MakeNtfs(d + "/win10.ntfs", 128, kWin10Start, win10Files, &ntfsWhy_) ||
            !MakeNtfs(d + "/win7.ntfs", 64, kWin7Start,
                      {{win7, "/Windows/System32/ntoskrnl.exe"},
                       {hive, "/Windows/System32/config/SYSTEM"},
                       {d + "/bootmgr", "/Windows/Boot/EFI/bootmgfw.efi"}},
                      &ntfsWhy_) ||
            !MakeNtfs(d + "/mbrwin.ntfs", 128, kMbrWinStart, win10Files, &ntfsWhy_)) {
            return;
        }
        MakeFat(d + "/esp.fat", 64, 32, "ESP", {});
        gpt_ = d + "/gpt.img";
        Sh("truncate -s 300M " + Quote(gpt_) + " && sgdisk -U " + kDiskGuid +
           " -n 1:" + std::to_string(kEspStart) + ":+64M -t 1:ef00 -u 1:" + kEspGuid +
           " -n 2:" + std::to_string(kWin7Start) + ":+64M -t 2:0700 -u 2:" + kWin7Guid +
           " -n 3:" + std::to_string(kWin10Start) + ":+128M -t 3:0700 -u 3:" + kWin10Guid + " " +
           Quote(gpt_) + " >/dev/null && " + Place(d + "/esp.fat", gpt_, kEspStart) + " && " +
           Place(d + "/win7.ntfs", gpt_, kWin7Start) + " && " +
           Place(d + "/win10.ntfs", gpt_, kWin10Start));
        // The copy of the GPT disk for the firmware menu: new identities,
        // and a store on each ESP.
        const auto esp = StoredGuid(kEspGuid);
        WriteFile(d + "/espstore", Str(MakeStore(Store(GptRecord(disk.data(), esp.data()),
                                                       GptRecord(disk.data(), win.data()), kLoader),
                                                 d)));
        MakeFat(d + "/esp2.fat", 64, 32, "ESP", {{d + "/espstore", "/EFI/Microsoft/Boot/BCD"}});
        withStore_ = d + "/withstore.img";
        target_ = d + "/target.img";
        Sh("cp --sparse=always " + Quote(gpt_) + " " + Quote(withStore_) + " && " +
           Place(d + "/esp2.fat", withStore_, kEspStart) + " && cp --sparse=always " +
           Quote(withStore_) + " " + Quote(target_) + " && sgdisk -U " + kTargetDiskGuid +
           " -u 1:" + kTargetEspGuid + " " + Quote(target_) + " >/dev/null");

        // The MBR disk after a conversion: the former ESP, active, still
        // holds the EFI store; Windows 10 beside it.
        MakeFat(d + "/active.fat", 64, 32, "SYSTEM",
                {{d + "/espstore", "/EFI/Microsoft/Boot/BCD"},
                 {d + "/bootmgfw", "/EFI/Microsoft/Boot/bootmgfw.efi"},
                 {d + "/mui", "/EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui"}});
        mbr_ = d + "/mbr.img";
        WriteFile(d + "/mbr.sfdisk",
                  "label: dos\nlabel-id: 0x5A5A1234\nstart=" + std::to_string(kActiveStart) +
                      ", size=" + std::to_string(kActiveSectors) +
                      ", type=c, bootable\nstart=" + std::to_string(kMbrWinStart) +
                      ", size=" + std::to_string(kMbrWinSectors) + ", type=7\n");
        Sh("truncate -s 256M " + Quote(mbr_) + " && sfdisk -q " + Quote(mbr_) + " < " +
           Quote(d + "/mbr.sfdisk") + " && " + Place(d + "/active.fat", mbr_, kActiveStart) +
           " && " + Place(d + "/mbrwin.ntfs", mbr_, kMbrWinStart));
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
        ntfsWhy_.clear();
    }

    void SetUp() override {
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mdir", "mkntfs", "ntfs-3g",
                         "hivexregedit", "fsck.fat", "perl");
        ASSERT_NE(suite_, nullptr);
        if (!ntfsWhy_.empty()) {
            ORV_TOOL_MISSING(ntfsWhy_);
        }
        m_image = m_dir / "disk.img";
        Use(gpt_);
        Bcd_SetEfiTemplatePath("");
    }
    void TearDown() override { Bcd_SetEfiTemplatePath(""); }
    void Use(const std::string& image) {
        Sh("cp --sparse=always " + Quote(image) + " " + Quote(m_image));
    }
    std::string Source(const std::string& name) { return ReadFile(suite_->path() + "/" + name); }

    struct Run {
        uint32_t result = 0xFFFFFFFF;
        int writes = 0;
        std::string log;
    };
    // One migration of disk 0 of the image.
    Run Migrate(bool toGpt, bool physical = true, int budget = -1, bool noBcd = false) {
        Run run;
        Settings settings(noBcd);
        Model model({m_image});
        model.Device(0)->writeBudget = budget;
        CapturedLog log;
        {
            PhysicalMode mode(physical ? 1 : 0);
            CDisk* disk = model.Disk(0);
            run.result = toGpt ? Bcd_Correct_DiskGptEfiBootMigrateToGpt(disk)
                               : Bcd_Correct_DiskGptEfiBootMigrateToMbr(disk);
        }
        run.writes = model.Device(0)->writes;
        run.log = log.Text();
        return run;
    }
    KeyMap StoreKeys(uint64_t sector, const std::string& path) {
        const std::string local = m_dir / "store.hiv";
        EXPECT_FALSE(FatFile(m_image, sector, path, local).empty()) << path;
        return ExportMap(ExportEach({local}, m_dir.path())[0]);
    }
    // The ESP's boot files as the migration to GPT leaves them.
    void ExpectGptBootFiles() {
        const std::pair<const char*, const char*> copies[] = {
            {"bootmgfw", "/EFI/Boot/bootx64.efi"},
            {"bootmgfw", "/EFI/Microsoft/Boot/bootmgfw.efi"},
            {"memtest", "/EFI/Microsoft/Boot/memtest.efi"},
            {"mui", "/EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui"},
            {"bootstat", "/EFI/Microsoft/Boot/bootstat.dat"},
            {"font", "/EFI/Microsoft/Boot/Fonts/wgl4_boot.ttf"},
        };
        for (const auto& [name, path] : copies) {
            EXPECT_EQ(FatFile(m_image, kEspStart, path, m_dir / "taken"), Source(name)) << path;
        }
    }

    static plat::testing::TempDir* suite_;
    static std::string gpt_;
    static std::string withStore_;
    static std::string target_;
    static std::string mbr_;
    static std::string ntfsWhy_;
    plat::testing::TempDir m_dir;
    std::string m_image;
};

plat::testing::TempDir* EfiBootTest::suite_ = nullptr;
std::string EfiBootTest::gpt_;
std::string EfiBootTest::withStore_;
std::string EfiBootTest::target_;
std::string EfiBootTest::mbr_;
std::string EfiBootTest::ntfsWhy_;

// With the template: the store on the ESP is the template pointed at this
// disk and its ESP, with an entry for Windows 10 (not the 32-bit Windows 7),
// and the boot files of Windows 10 are beside it; the Windows volumes are
// only read.
TEST_F(EfiBootTest, MigrationToGptWithTheTemplate) {
    ASSERT_TRUE(Bcd_SetEfiTemplatePath((suite_->path() + "/bcdefi").c_str()));
    const std::string windows = Sha256Of(Take(m_image, kWin10Start, kWin10Sectors, m_dir / "w0"));
    const std::string win7 = Sha256Of(Take(m_image, kWin7Start, kWin7Sectors, m_dir / "w1"));
    const Run run = Migrate(true);
    EXPECT_EQ(run.result, 1u) << run.log;
    ExpectGptBootFiles();
    const auto disk = StoredGuid(kDiskGuid);
    const auto esp = StoredGuid(kEspGuid);
    const auto win10 = StoredGuid(kWin10Guid);
    const auto win7Guid = StoredGuid(kWin7Guid);
    const KeyMap store = StoreKeys(kEspStart, "/EFI/Microsoft/Boot/BCD");
    const std::string placeholder = DeviceLine(GptRecord(kPlaceholderDisk, kPlaceholderPart));
    EXPECT_FALSE(HasLine(store, placeholder)) << "a placeholder device is left";
    EXPECT_EQ(store.at("\\Objects\\" + std::string(kBootMgr) + "\\Elements\\11000001"),
              std::set<std::string>{DeviceLine(GptRecord(disk.data(), esp.data()))});
    EXPECT_TRUE(HasLine(store, DeviceLine(GptRecord(disk.data(), win10.data()))));
    EXPECT_FALSE(HasLine(store, DeviceLine(GptRecord(disk.data(), win7Guid.data()))));
    // Against the template's own export: its keys stay with the
    // placeholder devices renamed, and what is new is Windows 10's entry.
    const std::string espLine = DeviceLine(GptRecord(disk.data(), esp.data()));
    const std::string winLine = DeviceLine(GptRecord(disk.data(), win10.data()));
    const KeyMap tmpl = ExportMap(ExportEach({suite_->path() + "/bcdefi"}, m_dir.path())[0]);
    for (const auto& [key, values] : tmpl) {
        // The identifier cache moves on, and the boot manager's default and
        // order take the new entry.
        if (key == "\\Description" || key.find("\\Elements\\23") != std::string::npos ||
            key.find("\\Elements\\24") != std::string::npos) {
            continue;
        }
        std::set<std::string> expected;
        for (const std::string& v : values) {
            expected.insert(v == placeholder ? espLine : v);
        }
        ASSERT_TRUE(store.count(key)) << key;
        EXPECT_EQ(store.at(key), expected) << key;
    }
    for (const auto& [key, values] : store) {
        if (!tmpl.count(key) && key.size() > 8 &&
            (key.substr(key.size() - 8) == "11000001" ||
             key.substr(key.size() - 8) == "21000001")) {
            EXPECT_EQ(values, std::set<std::string>{winLine}) << key;
        }
    }
    EXPECT_EQ(Sha256Of(Take(m_image, kWin10Start, kWin10Sectors, m_dir / "w0")), windows);
    EXPECT_EQ(Sha256Of(Take(m_image, kWin7Start, kWin7Sectors, m_dir / "w1")), win7);
    ExpectCleanFat(m_image, kEspStart, kEspSectors, m_dir / "check.fat");
    EXPECT_EQ(Listing(m_image, kEspStart).find(".new"), std::string::npos);

    // Again: every file is there already and stays; nothing is pointed anew.
    EXPECT_EQ(Migrate(true).result, 0u);
    ExpectGptBootFiles();
    ExpectCleanFat(m_image, kEspStart, kEspSectors, m_dir / "check.fat");
    EXPECT_EQ(StoreKeys(kEspStart, "/EFI/Microsoft/Boot/BCD"), store);
}

// Without a template (none set, or one named by a relative path, which is
// refused even when such a file lies in the working folder), the
// installation's own DVD store is placed and gets the Windows 10 entry.
TEST_F(EfiBootTest, MigrationToGptWithoutTheTemplate) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(suite_->path());
    EXPECT_FALSE(Bcd_SetEfiTemplatePath("bcdefi"));
    EXPECT_STREQ(Bcd_GetEfiTemplatePath(), "");
    const Run run = Migrate(true);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(run.result, 0u) << run.log;
    ExpectGptBootFiles();
    const KeyMap store = StoreKeys(kEspStart, "/EFI/Microsoft/Boot/BCD");
    // The DVD store's own objects, and Windows 10.
    EXPECT_TRUE(store.count("\\Objects\\" + std::string(kDvdLoader)));
    const auto disk = StoredGuid(kDiskGuid);
    const auto win10 = StoredGuid(kWin10Guid);
    EXPECT_TRUE(HasLine(store, DeviceLine(GptRecord(disk.data(), win10.data()))));
    ExpectCleanFat(m_image, kEspStart, kEspSectors, m_dir / "check.fat");
}

// A template that is no sound hive is not placed.
TEST_F(EfiBootTest, DamagedTemplateIsNotPlaced) {
    const std::string bad = m_dir / "bcdefi";
    std::string bytes = Source("bcdefi");
    bytes[4096 + 40] ^= 0x5A;  // inside the first bin
    bytes.resize(bytes.size() - 4096);
    WriteFile(bad, bytes);
    ASSERT_TRUE(Bcd_SetEfiTemplatePath(bad.c_str()));
    const Run run = Migrate(true);
    EXPECT_EQ(run.result, 0u);
    EXPECT_EQ(FatFile(m_image, kEspStart, "/EFI/Microsoft/Boot/BCD", m_dir / "t"), "");
    EXPECT_NE(run.log.find("Cannot copy object"), std::string::npos) << run.log;
    ExpectCleanFat(m_image, kEspStart, kEspSectors, m_dir / "check.fat");
}

// Refusals: virtual mode, "Do not correct bcd files", an MBR disk for the
// GPT migration, a GPT disk for the MBR one, an MBR disk without an active
// partition. The images stay byte for byte.
TEST_F(EfiBootTest, RefusalsWriteNothing) {
    ASSERT_TRUE(Bcd_SetEfiTemplatePath((suite_->path() + "/bcdefi").c_str()));
    const std::string gpt = Sha256Of(m_image);
    EXPECT_EQ(Migrate(true, false).result, 0u);
    EXPECT_EQ(Migrate(true, true, -1, true).result, 0u);
    EXPECT_EQ(Migrate(false).result, 0u);
    EXPECT_EQ(Sha256Of(m_image), gpt);
    Use(mbr_);
    const std::string mbr = Sha256Of(m_image);
    EXPECT_EQ(Migrate(true).result, 0u);
    EXPECT_EQ(Migrate(false, false).result, 0u);
    EXPECT_EQ(Migrate(false, true, -1, true).result, 0u);
    EXPECT_EQ(Sha256Of(m_image), mbr);
    // sfdisk --activate with "-" clears every boot flag.
    Sh("sfdisk -q --activate " + Quote(m_image) + " - >/dev/null");
    const std::string inactive = Sha256Of(m_image);
    ASSERT_EQ(ShOut("sfdisk -d " + Quote(m_image)).find("bootable"), std::string::npos);
    EXPECT_EQ(Migrate(false).result, 0u);
    EXPECT_EQ(Sha256Of(m_image), inactive);
}

// A disk whose only Windows is a 32-bit Windows 7 has no UEFI boot files
// to give: nothing reaches its ESP.
TEST_F(EfiBootTest, ThirtyTwoBitWindows7MigratesNothing) {
    ASSERT_TRUE(Bcd_SetEfiTemplatePath((suite_->path() + "/bcdefi").c_str()));
    Sh("sgdisk -d 3 " + Quote(m_image) + " >/dev/null");
    const std::string sum = Sha256Of(m_image);
    const Run run = Migrate(true);
    EXPECT_EQ(run.result, 0u);
    EXPECT_EQ(Sha256Of(m_image), sum) << run.log;
}

// To MBR: "bootmgr" and the ESP store's folder reach the active partition
// as "bootmgr" and "Boot", hidden, and that store gets Windows 10's MBR
// entry.
TEST_F(EfiBootTest, MigrationToMbr) {
    Use(mbr_);
    const Run run = Migrate(false);
    EXPECT_EQ(run.result, 0u);
    EXPECT_EQ(FatFile(m_image, kActiveStart, "/bootmgr", m_dir / "t"), Source("bootmgr"));
    EXPECT_EQ(FatFile(m_image, kActiveStart, "/Boot/bootmgfw.efi", m_dir / "t"),
              Source("bootmgfw"));
    EXPECT_EQ(FatFile(m_image, kActiveStart, "/Boot/en-US/bootmgfw.efi.mui", m_dir / "t"),
              Source("mui"));
    for (const char* name : {"::/bootmgr", "::/Boot"}) {
        // mattrib prints the attribute letters before the name.
        const std::string line = ShOut("mattrib -i " + At(m_image, kActiveStart) + " " + name);
        const size_t at = line.find(name);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_NE(line.substr(0, at).find('H'), std::string::npos) << name << ": " << line;
    }
    const KeyMap store = StoreKeys(kActiveStart, "/Boot/BCD");
    EXPECT_TRUE(HasLine(store, DeviceLine(MbrRecord(kMbrSig, kMbrWinStart * kSector)))) << run.log;
    ExpectCleanFat(m_image, kActiveStart, kActiveSectors, m_dir / "check.fat");
}

// Cut the disk after the k-th write of the migration to GPT: the ESP loses
// nothing, no boot file is short under its own name, and a second run ends
// as an uncut one does.
TEST_F(EfiBootTest, CutAfterTheKthWrite) {
    ASSERT_TRUE(Bcd_SetEfiTemplatePath((suite_->path() + "/bcdefi").c_str()));
    const Run whole = Migrate(true);
    ASSERT_EQ(whole.result, 1u) << whole.log;
    ASSERT_GT(whole.writes, 0);
    const std::string listing = Listing(m_image, kEspStart);
    std::vector<int> cuts;
    for (int k = 0; k < whole.writes; k += std::max(1, (whole.writes + 9) / 10)) {
        cuts.push_back(k);
    }
    cuts.push_back(whole.writes - 1);
    for (const int k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(whole.writes));
        Use(gpt_);
        Migrate(true, true, k);
        ExpectCleanFat(m_image, kEspStart, kEspSectors, m_dir / "check.fat", true);
        for (const std::string& path : {std::string("/EFI/Boot/bootx64.efi"),
                                        std::string("/EFI/Microsoft/Boot/memtest.efi")}) {
            const std::string data = FatFile(m_image, kEspStart, path, m_dir / "t");
            EXPECT_TRUE(
                data.empty() ||
                data == Source(path.find("memtest") != std::string::npos ? "memtest" : "bootmgfw"))
                << path << " is short";
        }
        Migrate(true);
        ExpectGptBootFiles();
        std::string now = Listing(m_image, kEspStart);
        EXPECT_EQ(now, listing);
        ExpectCleanFat(m_image, kEspStart, kEspSectors, m_dir / "check.fat", true);
    }
}

// The firmware menu entry of a copied disk: both ESP stores get the entry
// of the target's ESP under one identifier; errors before any write.
TEST_F(EfiBootTest, CopiedDiskJoinsTheFirmwareMenu) {
    Use(withStore_);
    const std::string source = m_image;
    const std::string target = m_dir / "target.img";
    Sh("cp --sparse=always " + Quote(target_) + " " + Quote(target));
    const KeyMap before = StoreKeys(kEspStart, "/EFI/Microsoft/Boot/BCD");
    const std::string sums = Sha256Of(source) + Sha256Of(target);
    {
        Settings settings;
        Model model({source, target, gpt_});
        CapturedLog log;
        EXPECT_EQ(Bcd_Correct_DiskGptEfiNvramBootAdd(model.Disk(0), model.Disk(1)),
                  api::kEngBadParam)
            << "virtual mode";
        PhysicalMode mode;
        EXPECT_EQ(Bcd_Correct_DiskGptEfiNvramBootAdd(nullptr, model.Disk(1)), kBioErrUnsuitable);
        EXPECT_EQ(Bcd_Correct_DiskGptEfiNvramBootAdd(model.Disk(0), nullptr), kBioErrUnsuitable);
        EXPECT_EQ(Sha256Of(source) + Sha256Of(target), sums);
        EXPECT_EQ(Bcd_Correct_DiskGptEfiNvramBootAdd(model.Disk(0), model.Disk(1)), 0u);
        EXPECT_NE(log.Text().find("EfiNvramAdd, Ok"), std::string::npos) << log.Text();
        // The disk without a store on its ESP: logged, 0, nothing written.
        const std::string plain = Sha256Of(gpt_);
        EXPECT_EQ(Bcd_Correct_DiskGptEfiNvramBootAdd(model.Disk(2), model.Disk(2)), 0u);
        EXPECT_EQ(Sha256Of(gpt_), plain);
    }
    const auto disk = StoredGuid(kTargetDiskGuid);
    const auto esp = StoredGuid(kTargetEspGuid);
    const std::string entry = DeviceLine(GptRecord(disk.data(), esp.data()));
    std::set<std::string> objects[2];
    int i = 0;
    for (const std::string& image : {source, target}) {
        const std::string local = m_dir / ("s" + std::to_string(i) + ".hiv");
        ASSERT_FALSE(FatFile(image, kEspStart, "/EFI/Microsoft/Boot/BCD", local).empty());
        const KeyMap after = ExportMap(ExportEach({local}, m_dir.path())[0]);
        for (const auto& [key, values] : before) {
            if (key.find("GuidCache") == std::string::npos && key != "\\Description") {
                EXPECT_TRUE(after.count(key)) << key;
            }
        }
        for (const auto& [key, values] : after) {
            if (!before.count(key) && key.rfind("\\Objects\\{", 0) == 0) {
                objects[i].insert(key.substr(9, 38));
            }
        }
        EXPECT_TRUE(HasLine(after, entry)) << image;
        ExpectCleanFat(image, kEspStart, kEspSectors, m_dir / "check.fat");
        ++i;
    }
    EXPECT_FALSE(objects[0].empty());
    EXPECT_EQ(objects[0], objects[1]) << "the two stores name the entry apart";
}

// A copy onto the same disk: only that disk's ESP store takes the entry.
TEST_F(EfiBootTest, SameDiskFirmwareEntry) {
    Use(withStore_);
    const KeyMap before = StoreKeys(kEspStart, "/EFI/Microsoft/Boot/BCD");
    const std::string windows = Sha256Of(Take(m_image, kWin10Start, kWin10Sectors, m_dir / "w"));
    {
        Settings settings;
        Model model({m_image});
        PhysicalMode mode;
        EXPECT_EQ(Bcd_Correct_DiskGptEfiNvramBootAdd(model.Disk(0), model.Disk(0)), 0u);
    }
    const KeyMap after = StoreKeys(kEspStart, "/EFI/Microsoft/Boot/BCD");
    const auto disk = StoredGuid(kDiskGuid);
    const auto esp = StoredGuid(kEspGuid);
    EXPECT_GT(after.size(), before.size());
    EXPECT_TRUE(HasLine(after, DeviceLine(GptRecord(disk.data(), esp.data()))));
    EXPECT_EQ(Sha256Of(Take(m_image, kWin10Start, kWin10Sectors, m_dir / "w")), windows);
    ExpectCleanFat(m_image, kEspStart, kEspSectors, m_dir / "check.fat");
}

// The firmware order and the hidden partition's EFI boot write nothing.
TEST_F(EfiBootTest, NvramSetAndHaven) {
    Settings settings;
    Model model({m_image});
    const std::string sum = Sha256Of(m_image);
    EXPECT_EQ(Bcd_Correct_ObjGptEfiNvramBootSet(nullptr, nullptr, 0), api::kEngBadParam);
    EXPECT_EQ(Bcd_Correct_ObjGptEfiNvramBootSet(model.Computer(), model.Disk(0), 0),
              api::kEngBadParam)
        << "virtual mode";
    EXPECT_EQ(Bcd_Correct_ObjGptEfiNvramBootSet(model.Computer(), model.Disk(0), 1), 0u)
        << "the setting is off";
    {
        PhysicalMode mode;
        EXPECT_EQ(Bcd_Correct_ObjGptEfiNvramBootSet(model.Computer(), model.Disk(0), 0), 0u);
        EXPECT_EQ(Bcd_Correct_ObjGptEfiNvramBootSet(nullptr, model.Disk(0), 0), 0u);
        EXPECT_EQ(Bcd_Correct_DiskGptEfiBootHaven(model.At(0, kWin10Start), "menu", 5), 0u);
    }
    EXPECT_EQ(Sha256Of(m_image), sum);
}

}  // namespace
