// The Windows search over the disk model and the fix-ups after a partition
// moved or was resized: a Boot Camp disk (GPT with a hybrid MBR, FAT32
// Windows and data volumes filled with mtools, hives grown with
// hivexregedit) and a pure GPT disk, moved with dd and sgdisk, corrected,
// then read back with hivexregedit, hivexget, mtools and fsck.fat.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bcd_support.h"
#include "core/api/result_codes.h"
#include "ntsearch_support.h"
#include "stub1/oper_statistic.h"
#include "testing/sha256.h"
#include "winfix/nt_searcher.h"
#include "winfix/ntsearch_bootfiles.h"
#include "zodure/layout_ini.h"

namespace {

using namespace nt_test;
using bcd_test::Binary;
using bcd_test::CapturedLog;
using bcd_test::Dword;
using bcd_test::Element;
using bcd_test::Export;
using bcd_test::ExportMap;
using bcd_test::GptRecord;
using bcd_test::HivexGet;
using bcd_test::MakeStore;
using bcd_test::MbrRecord;
using bcd_test::MultiSz;
using bcd_test::RegText;
using bcd_test::Str;
using bcd_test::Sz;
using bcd_test::Vec;
using plat::testing::ReadFile;
using plat::testing::WriteFile;

using KeyMap = std::map<std::string, std::set<std::string>>;

// Signature() writes these same four bytes into the Boot Camp image, so the constant and the octal
// text there have to change together. kForeign stands for a disk that is not in the model, and
// values carrying it must come through every fix-up unchanged.
constexpr uint32_t kSig = 0x12345678;
constexpr uint32_t kForeign = 0xCAFEF00D;
constexpr uint64_t kSector = 512;
// The Boot Camp disk, in sectors: EFI, HFS+, Windows (FAT32), data (FAT32)
// and 2 MiB free after Windows; the moves are of 1 MiB.
constexpr uint64_t kWinStart = 591872;
// The sector counts must match the volumes MakeFat builds: 131072 * 512 is the 64 MiB of win.fat,
// and 81920 * 512 the 40 MiB of data.fat. Windows ends at 591872 + 131072 = 722944, 4096 sectors
// before the data partition, so both a shift and a growth by 2048 sectors fit in the gap.
constexpr uint64_t kWinSectors = 131072;
constexpr uint64_t kDataStart = 727040;
constexpr uint64_t kDataSectors = 81920;
constexpr uint64_t kWinMoved = kWinStart + 2048;
constexpr uint64_t kDataMoved = kDataStart + 2048;
// Directly behind the 32 MiB EFI partition: 2048 + 65536 = 67584.
constexpr uint64_t kGptWinStart = 67584;
constexpr uint64_t kGptWinMoved = kGptWinStart + 2048;
// A byte offset, unlike the sector constants above. At 5 GiB it lies beyond the 2 GiB image, so no
// partition of the model can match it.
constexpr uint64_t kStale = 5ull << 30;  // a partition this disk never had

constexpr const char* kLoader = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
constexpr const char* kStaleLoader = "{1d9b9f8e-6a0e-4c3b-9c3e-3b1f2a7d5e01}";
constexpr const char* kForeignLoader = "{2e8c0a7f-5b1d-4d2c-8d2f-4a0e3b6c7f02}";
constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kVolC = "\\??\\Volume{0e4d1a11-77a1-11ef-9a2b-806e6f6e6901}";
// The volume name that SystemKeys points at the place Windows is about to move to. A move has to
// drop it, otherwise two volume names would claim one location.
constexpr const char* kVolOld = "\\??\\Volume{0e4d1a11-77a1-11ef-9a2b-806e6f6e6902}";
constexpr const char* kVolD = "\\??\\Volume{0e4d1a11-77a1-11ef-9a2b-806e6f6e6903}";
// The prefix names ControlSet001 directly, which agrees with the Select\Current value of 1 in the
// hives below.
constexpr const char* kEnumBase = "ControlSet001\\Enum\\STORAGE\\Volume\\";
// Kept in upper case because the pure GPT test compares kWinGuid as plain text with what sgdisk
// prints.
constexpr const char* kWinDiskGuid = "5C9E2A1B-3D4F-4E6A-8B7C-9D0E1F2A3B4C";
constexpr const char* kEfiGuid = "6D0F3B2C-4E5A-4F7B-9C8D-0E1F2A3B4C5D";
constexpr const char* kWinGuid = "7E1A4C3D-5F6B-4A8C-8D9E-1F2A3B4C5D6E";

// Windows writes the second number in lower case, the fix-up in upper
// case (key names compare without case).
std::string EnumKey(uint64_t offset, uint64_t length, bool windows) {
    char name[128];
    // Offset and length are bytes in hexadecimal without padding. The original Windows partition
    // starts at 591872 * 512 = 0x12100000 and is 0x4000000 long, so its key ends in
    // Signature12345678Offset12100000Length4000000.
    std::snprintf(name, sizeof name,
                  windows ? "1&30a96598&0&Signature%XOffset%llXLength%llX"
                          : "1&30A96598&0&Signature%XOffset%llXLength%llX",
                  kSig, static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(length));
    return std::string(kEnumBase) + name;
}

// The ASSERT leaves only this function. A failed command marks the test as failed, but the caller
// goes on with its next line, so later failures in the same test can be consequences of the first
// one reported here.
void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

// --- the hives and stores of the fixtures, as .reg keys ---

struct SystemState {
    // The defaults describe the SYSTEM hive before any fix-up. A test changes just the fields its
    // fix-up should alter and feeds the result to SystemKeys again, which yields the expected
    // hive.
    uint64_t c = kWinStart * kSector;  // where C: and its volume name point
    uint64_t d = kDataStart * kSector;
    bool stale = true;  // a volume name already pointing at the moved place
    // Order matters: SystemKeys writes the first pair in the spelling of Windows and later pairs
    // in the spelling of the fix-up. Expected keys are therefore appended, never put in front.
    std::vector<std::pair<uint64_t, uint64_t>> enums = {
        {kWinStart * kSector, kWinSectors* kSector}};
    // The fix-up is expected to turn this into 0 and the timeout below into 120000, so both start
    // from other values to make the change visible.
    uint32_t noAutoMount = 1;
    uint32_t pipeTimeout = 30000;
};

RegText SystemKeys(const SystemState& s) {
    RegText t;
    t.Value("MountedDevices", "\\DosDevices\\C:", Binary(Mbr12(kSig, s.c)));
    t.Value("MountedDevices", kVolC, Binary(Mbr12(kSig, s.c)));
    // Left out of the expected hive after a move of Windows, but kept when Windows is resized in
    // place or only the data partition moves, since then the new place was not taken.
    if (s.stale) {
        t.Value("MountedDevices", kVolOld, Binary(Mbr12(kSig, kWinMoved * kSector)));
    }
    t.Value("MountedDevices", "\\DosDevices\\D:", Binary(Mbr12(kSig, s.d)));
    t.Value("MountedDevices", kVolD, Binary(Mbr12(kSig, s.d)));
    // Another disk's volume at the same offset: not ours to change.
    t.Value("MountedDevices", "\\DosDevices\\E:", Binary(Mbr12(kForeign, kWinStart * kSector)));
    t.Value("Select", "Current", Dword(1));
    for (size_t i = 0; i < s.enums.size(); ++i) {
        const std::string k = EnumKey(s.enums[i].first, s.enums[i].second, i == 0);
        t.Value(k, "Class", Sz("Volume"));
        t.Value(k, "ClassGUID",
                Sz(i == 0 ? "{71a27cdd-812a-11d0-bec7-08002be2092f}"
                          : "{71A27CDD-812A-11D0-BEC7-08002BE2092F}"));
        t.Value(k, "ConfigFlags", Dword(0));
        t.Value(k, "DeviceDesc", Sz("Generic volume"));
        t.Value(k, "Service", Sz("volsnap"));
    }
    t.Value("ControlSet001\\services\\mountmgr", "NoAutoMount", Dword(s.noAutoMount));
    t.Value("ControlSet001\\Control", "ServicesPipeTimeout", Dword(s.pipeTimeout));
    t.Value("ControlSet001\\Control\\ProductOptions", "ProductType", Sz("WinNT"));
    return t;
}

// The second installation: a server without enumeration keys or timeout.
RegText ServerKeys(uint64_t c, bool timeout) {
    // With timeout false this is the hive as installed, with true the hive after the fix-up. There
    // is no mountmgr key in either, so the comparison also shows that NoAutoMount is not created
    // where it was missing.
    RegText t;
    t.Value("MountedDevices", "\\DosDevices\\C:", Binary(Mbr12(kSig, c)));
    t.Value("Select", "Current", Dword(1));
    t.Key("ControlSet001\\Control");
    if (timeout) {
        t.Value("ControlSet001\\Control", "ServicesPipeTimeout", Dword(120000));
    }
    t.Value("ControlSet001\\Control\\ProductOptions", "ProductType", Sz("ServerNT"));
    return t;
}

RegText SoftwareKeys(bool reliability) {
    RegText t;
    t.Value("Microsoft\\Windows NT\\CurrentVersion", "SystemRoot", Sz("C:\\Windows"));
    // The one folder on a drive other than that of SystemRoot. The search test expects exactly
    // "Program Files" in the list of non-default folders, while the (x86) folder on C: must not
    // appear.
    t.Value("Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", Sz("D:\\Program Files"));
    t.Value("Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir (x86)",
            Sz("C:\\Program Files (x86)"));
    const std::string rel = "Microsoft\\Windows\\CurrentVersion\\Reliability";
    t.Value(rel, "TimeStampInterval", Dword(1));
    // The two values the fix-up removes from SOFTWARE; TimeStampInterval beside them has to
    // survive. Pass true for the fixture and false for the expected result.
    if (reliability) {
        t.Value(rel, "6005BT", Binary({1, 2, 3, 4, 5, 6, 7, 8}));
        t.Value(rel, "LastAliveStamp", Binary({8, 7, 6, 5, 4, 3, 2, 1}));
    }
    return t;
}

// A loader object whose two devices name the record.
void Loader(RegText& t, const char* id, const Bytes& record, const char* name) {
    const std::string o = std::string("Objects\\") + id;
    t.Value(o + "\\Description", "Type", Dword(0x10200003));
    // The same record goes into this element and into 21000001 below, so a fix-up that updated
    // only one of the two would fail the comparison of the whole store.
    t.Value(Element(id, "11000001"), "Element", Binary(record));
    t.Value(Element(id, "12000002"), "Element", Sz("\\Windows\\system32\\winload.exe"));
    t.Value(Element(id, "12000004"), "Element", Sz(name));
    t.Value(Element(id, "21000001"), "Element", Binary(record));
    t.Value(Element(id, "22000002"), "Element", Sz("\\Windows"));
}

// The Boot Camp store: the boot manager and Windows on the Windows
// partition, a loader of a partition gone from this disk, one of another
// disk.
RegText BootStoreKeys(uint64_t windows, bool stale = true) {
    // The argument is a byte offset. Called with the old offset this gives the fixture, with the
    // new one the store expected after a move; the stale and foreign records do not depend on it
    // and so must stay as they were.
    RegText t;
    t.Value("Description", "KeyName", Sz("BCD00000000"));
    const std::string bm = std::string("Objects\\") + kBootMgr;
    t.Value(bm + "\\Description", "Type", Dword(0x10100002));
    t.Value(Element(kBootMgr, "11000001"), "Element", Binary(MbrRecord(kSig, windows)));
    t.Value(Element(kBootMgr, "12000004"), "Element", Sz("Windows Boot Manager"));
    t.Value(Element(kBootMgr, "23000003"), "Element", Sz(kLoader));
    std::vector<std::string> order = {kLoader, kForeignLoader};
    if (stale) {
        // Puts the stale loader between the two others: kLoader, kStaleLoader, kForeignLoader. Its
        // removal then has to close a gap inside the list rather than cut off the end.
        order.insert(order.begin() + 1, kStaleLoader);
    }
    t.Value(Element(kBootMgr, "24000001"), "Element", MultiSz(order));
    Loader(t, kLoader, MbrRecord(kSig, windows), "Windows 10");
    if (stale) {
        Loader(t, kStaleLoader, MbrRecord(kSig, kStale), "Windows 7 (gone)");
    }
    Loader(t, kForeignLoader, MbrRecord(kForeign, kMiB), "Windows on another disk");
    return t;
}

RegText GptStoreKeys() {
    // Named locals, because GptRecord is given raw pointers into these vectors. The records hold
    // GUIDs and no offset, so moving the partition does not make them outdated.
    const auto disk = StoredGuid(kWinDiskGuid);
    const auto efi = StoredGuid(kEfiGuid);
    const auto win = StoredGuid(kWinGuid);
    RegText t;
    t.Value("Description", "KeyName", Sz("BCD00000000"));
    const std::string bm = std::string("Objects\\") + kBootMgr;
    t.Value(bm + "\\Description", "Type", Dword(0x10100002));
    t.Value(Element(kBootMgr, "11000001"), "Element", Binary(GptRecord(disk.data(), efi.data())));
    t.Value(Element(kBootMgr, "23000003"), "Element", Sz(kLoader));
    Loader(t, kLoader, GptRecord(disk.data(), win.data()), "Windows 11");
    return t;
}

RegText GptSystemKeys() {
    // The vector from StoredGuid is a temporary that lives until the end of this statement;
    // GuidForm copies its 16 bytes before that.
    const Bytes form = GuidForm(StoredGuid(kWinGuid).data());
    RegText t;
    t.Value("MountedDevices", "\\DosDevices\\C:", Binary(form));
    t.Value("MountedDevices", kVolC, Binary(form));
    t.Value("Select", "Current", Dword(1));
    // Already the value the fix-up would set, so the move of the GPT disk can be expected to leave
    // this hive's keys exactly equal.
    t.Value("ControlSet001\\Control", "ServicesPipeTimeout", Dword(120000));
    return t;
}

// --- what the test reads back ---

struct Outcome {
    // Text sent through the Teletype callback, one entry per call. The log below is a separate
    // channel, and some tests check that a message reached both.
    std::vector<std::string> lines;  // progress lines
    uint32_t warnings = 0;
    std::string log;
    // Taken from the image device. The cut test uses the count of a complete run as the upper
    // bound of its sweep.
    int writes = 0;
    // Stays 0 when Correct finds no partition. The expected messages are built from it instead of
    // from a fixed number.
    uint32_t number = 0;  // the engine's number of the partition
};

// Points at the lines of the Outcome being filled while Correct runs, and is null otherwise, in
// which case CaptureTeletype drops the text. As a plain global it serves one Correct call at a
// time.
std::vector<std::string>* g_lines = nullptr;
uint32_t CaptureTeletype(void*, uint32_t, uint32_t, const char* text, int) {
    if (g_lines != nullptr) {
        g_lines->emplace_back(text);
    }
    return 0;
}

// Compares whole lines, so the text must include the partition number and the ending; CountPrefix
// below is the one for beginnings.
bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The settings as loaded, with "Do not correct bcd files" as asked, for
// the life of the object.
class Settings {
public:
    // The initializer copies the complete layout before the body resets it, and the destructor
    // puts that copy back. Objects of this class may therefore be nested, as long as they end in
    // reverse order.
    explicit Settings(bool noBcdCorrection = false) : m_saved(CModelRoot::m_Layout) {
        t_Layout__& l = CModelRoot::m_Layout;
        SetLayoutDefaults(&l);
        const layout::KeyRow* row = layout::FindKey(96);
        EXPECT_NE(row, nullptr);
        uint64_t v = l.u64(layout::kOffOptions64) | (uint64_t{1} << layout::kLoadedMarkerBit);
        // EXPECT_NE does not stop the constructor, so the fallback bit avoids reading through a
        // null row. The test has failed by then anyway.
        const uint64_t bit = uint64_t{1} << (row != nullptr ? row->at.bit : 35);
        // The bit is cleared explicitly when the switch is off, so the outcome does not depend on
        // what SetLayoutDefaults chose for it.
        l.set_u64(layout::kOffOptions64, noBcdCorrection ? v | bit : v & ~bit);
    }
    ~Settings() { CModelRoot::m_Layout = m_saved; }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

private:
    t_Layout__ m_saved;
};

// Shell steps on disk images. Offsets are in sectors, copies in MiB
// blocks: dd of 512-byte blocks is slow.
std::string CopyBytes(const std::string& from, uint64_t skip, const std::string& to, uint64_t seek,
                      uint64_t sectors, bool sparse) {
    // The iflag and oflag settings make skip, seek and count bytes although blocks are 1 MiB.
    // Copying Windows out of the image gives skip=303038464 and count=67108864, which is 64 blocks
    // instead of 131072.
    return "dd if=" + Quote(from) + " of=" + Quote(to) + " bs=1M iflag=skip_bytes,count_bytes " +
           "oflag=seek_bytes skip=" + std::to_string(skip * kSector) +
           " seek=" + std::to_string(seek * kSector) +
           " count=" + std::to_string(sectors * kSector) +
           (sparse ? " conv=notrunc,sparse" : " conv=notrunc") + " status=none";
}
// The Boot Camp disk's MBR signature, little-endian (dash's printf has
// octal escapes only).
std::string Signature(const std::string& image) {
    // Octal 170, 126, 064, 022 are the bytes 78 56 34 12, which read little-endian as 0x12345678.
    // With bs=1 the seek counts bytes, so the signature lands at offset 440 of the first sector.
    return "printf '\\170\\126\\064\\022' | dd of=" + Quote(image) +
           " bs=1 seek=440 conv=notrunc status=none";
}
// The entry of partition `number` rewritten with its own unique GUID, and
// on the Boot Camp disk the hybrid MBR and signature made again. One
// sgdisk run: each waits a second for the kernel.
std::string Table(const std::string& image, int number, uint64_t start, uint64_t sectors,
                  const std::string& guid, bool hybrid) {
    // Deleting and recreating the entry would give it a new random GUID, hence -u with the former
    // one. The signature is written after sgdisk has finished because that run replaces the MBR it
    // sits in.
    const std::string n = std::to_string(number);
    return "sgdisk -d " + n + " -n " + n + ":" + std::to_string(start) + ":+" +
           std::to_string(sectors) + " -t " + n + ":0700 -u " + n + ":" + guid +
           (hybrid ? " -h 3:4 " : " ") + Quote(image) + " >/dev/null" +
           (hybrid ? " && " + Signature(image) : std::string());
}
// The data of a partition moved as a copy engine would, through a file
// since the ranges overlap, then its entry.
std::string Move(const std::string& image, int number, uint64_t from, uint64_t to, uint64_t sectors,
                 const std::string& guid, bool hybrid) {
    // The shift of 2048 sectors is far smaller than the partition, so a direct front-to-back copy
    // to the higher place would overwrite sectors it has yet to read. The name comes from the
    // image, which keeps moves running side by side from sharing a file.
    const std::string tmp = image + ".part";
    return CopyBytes(image, from, tmp, 0, sectors, false) + " && " +
           CopyBytes(tmp, 0, image, to, sectors, false) + " && rm " + Quote(tmp) + " && " +
           Table(image, number, to, sectors, guid, hybrid);
}
// Runs the scripts side by side; all must succeed.
void Parallel(const std::vector<std::string>& scripts) {
    // Two scripts become "(a) & P0=$!; (b) & P1=$!; wait $P0 && wait $P1". Waiting for a pid
    // returns that job's exit status, whereas a bare wait returns 0 and would hide a failure.
    std::string all;
    std::string waits;
    for (size_t i = 0; i < scripts.size(); ++i) {
        const std::string pid = "P" + std::to_string(i);
        all += "(" + scripts[i] + ") & " + pid + "=$!; ";
        waits += (i ? " && wait $" : "wait $") + pid;
    }
    Sh(all + waits);
}

// The images are built once per suite because that is the slow part, and are shared through the
// static paths. A test works on its own copy at m_image: Use picks the prepared disk, Correct runs
// the engine on it, and File, Keys and CheckVolume read the result back with outside tools. The
// shared images must not be written by a test.
class NtFixupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returns without building anything when a tool is missing. suite_ then stays null, and
        // SetUp, which asks for the tools first, checks it.
        if (!plat::testing::MissingTool({"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld",
                                         "i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp",
                                         "sgdisk", "mkfs.fat", "mcopy", "hivexregedit", "hivexget",
                                         "fsck.fat", "perl"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        // The search test derives its expected flags from these two kernels: 10.0.19041 for x86_64
        // is reported as 64-bit Windows 10, and 6.1.7601 for i686 as 32-bit Windows 7.
        const std::string x64 = BuildKernel(d, "x86_64", "10,0,19041,1");
        const std::string x86 = BuildKernel(d, "i686", "6,1,7601,17514");
        // Writes the hive under the given name in the suite directory and returns the path. Names
        // must be distinct, as a repeated one would replace a file that may still be needed for a
        // later volume.
        const auto hive = [&](const std::string& name, const RegText& keys) {
            const std::string path = d + "/" + name;
            WriteFile(path, Str(MakeStore(keys, d)));
            return path;
        };
        WriteFile(d + "/readme.txt", "data of the user\n");
        WriteFile(d + "/boot.ini", "[boot loader]\r\ntimeout=30\r\n");

        // The Boot Camp disk: EFI (not formatted), HFS+ (not formatted),
        // Windows with two installations and the store, data with a Windows
        // PE folder and BOOT.INI.
        FatContent win;
        win.folders = {"/Windows/System32/config", "/Win7x86/System32/config", "/Boot"};
        win.files = {{x64, "/Windows/System32/ntoskrnl.exe"},
                     {hive("system", SystemKeys({})), "/Windows/System32/config/SYSTEM"},
                     {hive("software", SoftwareKeys(true)), "/Windows/System32/config/SOFTWARE"},
                     {x86, "/Win7x86/System32/ntoskrnl.exe"},
                     {hive("server", ServerKeys(kWinStart * kSector, false)),
                      "/Win7x86/System32/config/SYSTEM"},
                     {hive("bcd", BootStoreKeys(kWinStart * kSector)), "/Boot/BCD"}};
        // Size here and kWinSectors belong together: the image copy below takes exactly 131072
        // sectors out of this 64 MiB file.
        MakeFat(d + "/win.fat", 64, 32, "BOOTCAMP", win);
        FatContent data;
        data.folders = {"/MININT/System32/config", "/Users"};
        // Reuses the file written for the Windows SYSTEM hive, so it must come after that call.
        // The copy names the moved partition just as the original does, yet has to stay unchanged,
        // because a folder without a kernel is not an installation.
        data.files = {{d + "/system", "/MININT/System32/config/SYSTEM"},
                      {d + "/boot.ini", "/BOOT.INI"},
                      {d + "/readme.txt", "/Users/readme.txt"}};
        // MakeFat uses clusters of one sector, so 40 MiB gives about 80000 of them, above the
        // 65525 that FAT32 needs. The 32 MiB EFI volume below stays under that limit and can be
        // FAT16.
        MakeFat(d + "/data.fat", 40, 32, "DATA", data);
        // The pure GPT disk: the EFI system partition with the store, Windows.
        FatContent efi;
        efi.folders = {"/EFI/Microsoft/Boot"};
        efi.files = {{hive("gptbcd", GptStoreKeys()), "/EFI/Microsoft/Boot/BCD"}};
        MakeFat(d + "/efi.fat", 32, 16, "EFI", efi);
        FatContent gwin;
        gwin.folders = {"/Windows/System32/config"};
        gwin.files = {{x64, "/Windows/System32/ntoskrnl.exe"},
                      {hive("gptsystem", GptSystemKeys()), "/Windows/System32/config/SYSTEM"}};
        MakeFat(d + "/gwin.fat", 64, 32, "WINDOWS", gwin);

        bootCamp_ = d + "/bootcamp.img";
        gpt_ = d + "/gpt.img";
        // Partition 2 starts at 67584 and takes 256 MiB, or 524288 sectors, so the next free
        // sector is 591872, which is kWinStart. The order inside each script matters: size the
        // file, write the table, then the signature, then the volumes. The two scripts touch
        // different images and can run together.
        Parallel(
            {"truncate -s 2G " + Quote(bootCamp_) +
                 " && sgdisk -n 1:2048:+32M -t 1:ef00 -n 2:67584:+256M -t 2:af00 -n 3:" +
                 std::to_string(kWinStart) + ":+64M -t 3:0700 -n 4:" + std::to_string(kDataStart) +
                 ":+40M -t 4:0700 -h 3:4 " + Quote(bootCamp_) + " >/dev/null && " +
                 Signature(bootCamp_) + " && " +
                 CopyBytes(d + "/win.fat", 0, bootCamp_, kWinStart, kWinSectors, true) + " && " +
                 CopyBytes(d + "/data.fat", 0, bootCamp_, kDataStart, kDataSectors, true),
             "truncate -s 1G " + Quote(gpt_) + " && sgdisk -U " + kWinDiskGuid +
                 " -n 1:2048:+32M -t 1:ef00 -u 1:" + kEfiGuid +
                 " -n 2:" + std::to_string(kGptWinStart) + ":+64M -t 2:0700 -u 2:" + kWinGuid +
                 " " + Quote(gpt_) + " >/dev/null && " +
                 CopyBytes(d + "/efi.fat", 0, gpt_, 2048, 65536, true) + " && " +
                 CopyBytes(d + "/gwin.fat", 0, gpt_, kGptWinStart, kWinSectors, true)});

        // The disks after the changes the tests correct.
        const std::string winGuid = SgdiskUniqueGuid(bootCamp_, 3);
        // sgdisk chose random GUIDs for the Boot Camp partitions, so they are read back here and
        // handed to Table, which keeps a moved partition's identity the same as before.
        const std::string dataGuid = SgdiskUniqueGuid(bootCamp_, 4);
        winMoved_ = d + "/win_moved.img";
        dataMoved_ = d + "/data_moved.img";
        winResized_ = d + "/win_resized.img";
        gptMoved_ = d + "/gpt_moved.img";
        // Returns a command that ends in "&&", ready to be followed by the change to the new copy.
        const auto derive = [](const std::string& from, const std::string& to) {
            return "cp --sparse=always " + Quote(from) + " " + Quote(to) + " && ";
        };
        // The resized disk needs no data copy: only the entry grows, from 131072 to 133120
        // sectors, and the file system inside keeps its old size. The other three move both data
        // and entry.
        Parallel({derive(bootCamp_, winMoved_) +
                      Move(winMoved_, 3, kWinStart, kWinMoved, kWinSectors, winGuid, true),
                  derive(bootCamp_, dataMoved_) +
                      Move(dataMoved_, 4, kDataStart, kDataMoved, kDataSectors, dataGuid, true),
                  derive(bootCamp_, winResized_) +
                      Table(winResized_, 3, kWinStart, kWinSectors + 2048, winGuid, true),
                  derive(gpt_, gptMoved_) + Move(gptMoved_, 2, kGptWinStart, kGptWinMoved,
                                                 kWinSectors, kWinGuid, false)});
    }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also works when the set-up returned early.
        delete suite_;
        suite_ = nullptr;
        expected_.clear();
    }

    void SetUp() override {
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "hivexregedit", "hivexget", "fsck.fat",
                         "perl");
        ASSERT_NE(suite_, nullptr);
        m_image = m_dir / "disk.img";
        // The unmoved Boot Camp disk is the default. A test that needs another state calls Use
        // again, which replaces the whole image and drops earlier changes.
        Use(bootCamp_);
    }
    void Use(const std::string& image) {
        Sh("cp --sparse=always " + Quote(image) + " " + Quote(m_image));
    }

    // The fix-up the engine runs after the partition now at `start` moved
    // from `oldStart` or was resized from `oldSectors`.
    Outcome Correct(uint64_t start, uint64_t oldStart, uint64_t oldSectors, bool physical = true,
                    int budget = -1, bool noBcd = false) {
        // Returns an Outcome with what was collected until then if no partition starts at the
        // sector; the failure is already recorded, so callers need not test for it.
        Outcome o;
        // Declared before the model, so the disks are read under these settings and the model is
        // gone before the settings are restored.
        Settings settings(noBcd);
        Model model({m_image});
        CPartition* p = model.At(0, start);
        if (p == nullptr) {
            ADD_FAILURE() << "no partition at " << start;
            return o;
        }
        o.number = p->GetPartNumber();
        // Set once the model has been built, so the limit applies to the fix-up. A budget of k
        // cuts the disk after k writes; -1 is used for runs that are to complete.
        model.Device(0)->writeBudget = budget;
        // A copy of the engine's table with just the Teletype entry replaced, so the global table
        // stays as it is.
        PROGRESS_FUNCTIONS functions = g_progressFuncs;
        functions.Teletype = &CaptureTeletype;
        CapturedLog log;
        g_lines = &o.lines;
        {
            // The inner scope ends the statistic and the write permission before the log and write
            // count are collected. The warnings have to be fetched inside it, while the statistic
            // still exists.
            COperStatistic stat(&functions, nullptr);
            PhysicalMode mode(physical ? 1 : 0);
            // The partition is looked up at its new place, and the former start and size are
            // passed in sectors. Equal starts mean a resize in place.
            p->CorrectWindowsAfterMoveResize(oldStart, oldSectors, 1);
            o.warnings = stat.GetWarnings();
        }
        // Reset before the function returns, because a later line would otherwise go through a
        // pointer into an Outcome that may no longer exist.
        g_lines = nullptr;
        o.log = log.Text();
        o.writes = model.Device(0)->writes;
        return o;
    }

    Bytes File(uint64_t sector, const std::string& path) {
        return Vec(ReadFile(TakeFile(m_image, sector * kSector, path, m_dir / "taken")));
    }
    // The hives of the volume at the sector, as hivexregedit exports them.
    std::vector<Bytes> Files(uint64_t sector, const std::vector<std::string>& paths) {
        // Gives the raw bytes in the order of the paths, for comparisons that must notice any
        // rewrite. KeysOf returns parsed exports, which ignore differences in how a hive is laid
        // out.
        std::vector<Bytes> files;
        for (const std::string& local : TakeFiles(m_image, sector * kSector, paths, m_dir.path())) {
            files.push_back(Vec(ReadFile(local)));
        }
        return files;
    }
    std::vector<KeyMap> KeysOf(uint64_t sector, const std::vector<std::string>& paths) {
        std::vector<KeyMap> maps;
        for (const std::string& text :
             ExportEach(TakeFiles(m_image, sector * kSector, paths, m_dir.path()), m_dir.path())) {
            maps.push_back(ExportMap(text));
        }
        return maps;
    }
    KeyMap Keys(uint64_t sector, const std::string& path) {
        // ExportEach returns one text per file even when hivex refuses it, so element 0 exists.
        return KeysOf(sector, std::vector<std::string>{path})[0];
    }
    // The export of a hive grown from the keys; the same keys give the same
    // map all suite long.
    static const KeyMap& Expected(const RegText& keys) {
        // Expected hives take the same way as real ones, through MakeStore and the export, so
        // formatting differences cannot cause a mismatch. The text of the keys is the cache key.
        const std::string text = keys.Text();
        auto it = expected_.find(text);
        if (it == expected_.end()) {
            const std::string path = suite_->path() + "/expected.hiv";
            WriteFile(path, Str(MakeStore(keys, suite_->path())));
            // The export is finished before the next call reuses expected.hiv. References into a
            // std::map stay valid when more entries are added, so a returned map can be held until
            // the suite is torn down.
            it = expected_.emplace(text, ExportMap(ExportEach({path}, suite_->path())[0])).first;
        }
        return it->second;
    }
    // fsck.fat over the volume at the sector; after a cut, what a cut
    // allocation leaves without losing data passes.
    void CheckVolume(uint64_t sector, uint64_t sectors, bool cut = false) {
        const std::string vol = m_dir / "check.fat";
        std::string out;
        // The old file is removed first because a sparse copy skips zero blocks, and data of an
        // earlier check would remain in those places.
        Sh("rm -f " + Quote(vol) + " && " + CopyBytes(m_image, sector, vol, 0, sectors, true));
        const int rc = RunShell("fsck.fat -n " + Quote(vol), &out);
        // A nonzero result passes only after a cut, and only if FatCutLeftovers finds nothing
        // beyond the known remains. A complete fix-up must make fsck.fat return 0.
        if (cut && rc != 0) {
            EXPECT_EQ(FatCutLeftovers(out), "") << out;
        } else {
            EXPECT_EQ(rc, 0) << out;
        }
    }

    static plat::testing::TempDir* suite_;
    static std::string bootCamp_;
    static std::string winMoved_;
    static std::string dataMoved_;
    static std::string winResized_;
    static std::string gpt_;
    static std::string gptMoved_;
    static std::map<std::string, KeyMap> expected_;
    plat::testing::TempDir m_dir;
    std::string m_image;
};

plat::testing::TempDir* NtFixupTest::suite_ = nullptr;
std::string NtFixupTest::bootCamp_;
std::string NtFixupTest::winMoved_;
std::string NtFixupTest::dataMoved_;
std::string NtFixupTest::winResized_;
std::string NtFixupTest::gpt_;
std::string NtFixupTest::gptMoved_;
std::map<std::string, KeyMap> NtFixupTest::expected_;

// The SYSTEM hive expected once Windows has moved by 1 MiB, from 0x12100000 to 0x12200000. The old
// enumeration key stays and one for the new offset with the same length joins it. The data
// partition's values keep their defaults.
SystemState Moved() {
    SystemState s;
    s.c = kWinMoved * kSector;
    s.stale = false;
    s.enums.emplace_back(kWinMoved * kSector, kWinSectors * kSector);
    s.noAutoMount = 0;
    s.pipeTimeout = 120000;
    return s;
}

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // line without searching the rest.
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

constexpr const char* kSystem = "/Windows/System32/config/SYSTEM";
constexpr const char* kServer = "/Win7x86/System32/config/SYSTEM";
constexpr const char* kSoftware = "/Windows/System32/config/SOFTWARE";
constexpr const char* kStore = "/Boot/BCD";

// The files of the fixture no fix-up may change.
const std::vector<std::pair<bool, const char*>> kOtherFiles = {
    {true, "/Windows/System32/ntoskrnl.exe"},
    {true, "/Win7x86/System32/ntoskrnl.exe"},
    {false, "/MININT/System32/config/SYSTEM"},
    {false, "/BOOT.INI"},
    {false, "/Users/readme.txt"},
};

TEST_F(NtFixupTest, MoveOfTheWindowsPartition) {
    // The sums are taken from the unmoved disk that SetUp put in place, before Use replaces it.
    // Comparing them later at the new offset covers both the copying and the fix-up.
    std::vector<std::string> sums;
    for (const auto& [onWindows, path] : kOtherFiles) {
        sums.push_back(plat::testing::Sha256Of(TakeFile(
            m_image, (onWindows ? kWinStart : kDataStart) * kSector, path, m_dir / "sum")));
    }
    Use(winMoved_);
    const Outcome o = Correct(kWinMoved, kWinStart, kWinSectors);
    EXPECT_EQ(o.warnings, 0u) << o.log;

    // Only the volume's own values changed; the name that already named
    // the new place went, another disk's volume stayed.
    const auto now = KeysOf(kWinMoved, {kSystem, kServer, kSoftware, kStore});
    // Whole hives are compared, so an extra, missing or altered value anywhere fails the test, not
    // only a wrong letter.
    EXPECT_EQ(now[0], Expected(SystemKeys(Moved())));
    EXPECT_EQ(now[1], Expected(ServerKeys(kWinMoved * kSector, true)));
    EXPECT_EQ(now[2], Expected(SoftwareKeys(false)));
    EXPECT_EQ(now[3], Expected(BootStoreKeys(kWinMoved * kSector)));
    // hivexget reads the values Windows looks at first.
    const Bytes system = File(kWinMoved, kSystem);
    for (const char* name : {"\\DosDevices\\C:", kVolC}) {
        EXPECT_EQ(Vec(HivexGet(system, "MountedDevices", name, m_dir.path())),
                  Mbr12(kSig, kWinMoved * kSector))
            << name;
    }

    EXPECT_TRUE(
        Has(o.lines, "Updating partitions letters in system hive on Hard Disk 0, Partition " +
                         std::to_string(o.number) + " ..."))
        << testing::PrintToString(o.lines);
    // One message is expected although two SYSTEM hives on this partition are corrected: progress
    // is reported per partition, not per hive.
    EXPECT_EQ(CountPrefix(o.lines, "Updating partitions letters"), 1u);
    EXPECT_TRUE(Has(o.lines,
                    "Updating Boot Configuration Data in BCD hive on Hard Disk 0, "
                    "Partition " +
                        std::to_string(o.number) + " ..."));
    EXPECT_EQ(CountPrefix(o.lines, "Updating Boot Configuration"), 1u);
    EXPECT_NE(o.log.find("Registry fix: Update NoAutoMount value, err = 0x0.\n"),
              std::string::npos);
    // Only the start of the message is checked; the number of updated entries is left open.
    EXPECT_NE(o.log.find("BCD_External_UpdateMbrPartitionInBcd: UpdatedEntries = "),
              std::string::npos);

    // Nothing else on the volumes changed (a Windows PE folder is no
    // installation), and both check clean.
    for (size_t i = 0; i < kOtherFiles.size(); ++i) {
        const auto& [onWindows, path] = kOtherFiles[i];
        EXPECT_EQ(
            plat::testing::Sha256Of(TakeFile(
                m_image, (onWindows ? kWinMoved : kDataStart) * kSector, path, m_dir / "sum")),
            sums[i])
            << path;
    }
    CheckVolume(kWinMoved, kWinSectors);
    CheckVolume(kDataStart, kDataSectors);
}

TEST_F(NtFixupTest, ResizeInPlaceOnlyAddsTheEnumerationKey) {
    Use(winResized_);
    // Read before the fix-up and compared byte for byte at the end, which a comparison of exports
    // could not replace: a rewrite with equal contents must fail too.
    const Bytes store = File(kWinStart, kStore);
    const Outcome o = Correct(kWinStart, kWinStart, kWinSectors);
    EXPECT_EQ(o.warnings, 0u) << o.log;
    SystemState s;
    // The start stays and the length becomes 133120 * 512 = 0x4100000, so Windows would look for a
    // key not there yet. The stale volume name remains in the expected state, as nothing moved to
    // the place it names.
    s.enums.emplace_back(kWinStart * kSector, (kWinSectors + 2048) * kSector);
    s.noAutoMount = 0;
    s.pipeTimeout = 120000;
    EXPECT_EQ(Keys(kWinStart, kSystem), Expected(SystemKeys(s)));
    EXPECT_NE(o.log.find("Exit Bcd_CorrectForPart: no need to correct for Mbr entry\n"),
              std::string::npos);
    EXPECT_EQ(File(kWinStart, kStore), store) << "the store is not even rewritten";
}

TEST_F(NtFixupTest, MoveOfTheDataPartitionTeachesWindowsItsLetter) {
    Use(dataMoved_);
    const Outcome o = Correct(kDataMoved, kDataStart, kDataSectors);
    EXPECT_EQ(o.warnings, 0u) << o.log;
    // Letter and volume name of D: change to 729088 * 512 = 0x16400000, in hives that lie on the
    // other partition. The list of enumeration keys is left at its default, so the fix-up must not
    // add one for the data partition.
    SystemState s;
    s.d = kDataMoved * kSector;
    s.noAutoMount = 0;
    s.pipeTimeout = 120000;
    const auto now = KeysOf(kWinStart, {kSystem, kStore});
    EXPECT_EQ(now[0], Expected(SystemKeys(s)));
    // The store names no data partition: its records stay.
    EXPECT_EQ(now[1], Expected(BootStoreKeys(kWinStart * kSector)));
    CheckVolume(kWinStart, kWinSectors);
    CheckVolume(kDataMoved, kDataSectors);
}

TEST_F(NtFixupTest, VirtualModeAndTheSwitchWriteNothing) {
    Use(winMoved_);
    const std::string before = plat::testing::SparseSha256Of(m_image);
    for (const bool noBcd : {false, true}) {
        SCOPED_TRACE(noBcd ? "Do not correct bcd files" : "virtual mode");
        // The flag is passed twice on purpose. When false, writes are disabled and the switch is
        // off; when true, writes are enabled and the switch alone must hold back the registry as
        // well as the store. The image is not copied again between the rounds, as the first must
        // leave it unchanged.
        const Outcome o = Correct(kWinMoved, kWinStart, kWinSectors, noBcd, -1, noBcd);
        EXPECT_EQ(o.writes, 0);
        EXPECT_TRUE(o.lines.empty()) << testing::PrintToString(o.lines);
        EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before);
    }
}

// Points the data of the store's first device element (an "Element" value
// of 88 bytes) past the end of the hive.
bool PoisonDeviceElement(Bytes& hive) {
    for (size_t i = 4096; i + 27 < hive.size(); ++i) {
        // Matches a hive value cell by its "vk" mark, name length 7, data length 88 and the name
        // at +20; the loop bound keeps those 27 bytes inside the buffer. The scan starts at 4096,
        // behind the hive's base block.
        if (std::memcmp(&hive[i], "vk", 2) == 0 && base::LoadLe16(&hive[i + 2]) == 7 &&
            base::LoadLe32(&hive[i + 4]) == 88 && std::memcmp(&hive[i + 20], "Element", 7) == 0) {
            // The field at +8 is the offset of the value's data. The header checksum covers just
            // the base block, so it still matches and the hive is not rejected for that reason.
            base::StoreLe32(&hive[i + 8], 0x7FFFFFF0);
            return true;
        }
    }
    return false;
}

// Hives and stores that cannot be corrected safely are left as they are,
// each with a warning of the operation, while the others are corrected.
TEST_F(NtFixupTest, DamagedHivesAreWarningsNotFailures) {
    // SYSTEM with a damaged bin, the server's SYSTEM torn by an unfinished
    // write (its sequence numbers differ), the store with a device element
    // whose data lies past the hive's end.
    struct Damage {
        const char* path;    // on the volume
        const char* logged;  // as the fix-up names it
        const char* what;
        uint32_t code;
        // Returns false if the bytes to damage were not found, which stops the test instead of
        // letting it run on an intact hive.
        std::function<bool(Bytes&)> change;
    };
    const std::vector<Damage> damages = {
        {kSystem, "/Windows/system32/config/system", "the registry", api::kEngFileIo,
         [](Bytes& b) {
             // Spoils the signature "hbin" of the first bin, directly behind the 4096-byte base
             // block.
             std::memcpy(b.data() + 4096, "hbix", 4);
             return true;
         }},
        {kServer, "/Win7x86/system32/config/system", "the registry", reg::kErrHiveReadOnly,
         [](Bytes& b) {
             // Raising the first sequence number alone makes the hive look like one whose write
             // never finished. The checksum is then recomputed, so the differing numbers are the
             // only thing wrong with it.
             base::StoreLe32(b.data() + 4, bcd_test::PrimarySeq(b) + 1);
             bcd_test::FixChecksum(b);
             return true;
         }},
        {kStore, "/Boot/BCD", "the boot configuration", reg::kErrHiveDamaged, PoisonDeviceElement},
    };
    // The indexes differ from those of damages: the store is entry 2 there and entry 3 here, with
    // SOFTWARE in between. That is why the damaged files are remembered by path.
    const std::vector<std::string> paths = {kSystem, kServer, kSoftware, kStore};
    const std::vector<KeyMap> corrected = {
        Expected(SystemKeys(Moved())), Expected(ServerKeys(kWinMoved * kSector, true)),
        Expected(SoftwareKeys(false)), Expected(BootStoreKeys(kWinMoved * kSector))};
    // All at once, and the registry or the store alone: what is damaged
    // stays as it was with a warning, the rest is corrected.
    for (const std::vector<size_t>& damaged :
         std::vector<std::vector<size_t>>{{0, 1, 2}, {1}, {0, 2}}) {
        SCOPED_TRACE(testing::PrintToString(damaged));
        Use(winMoved_);
        std::map<std::string, Bytes> left;
        for (const size_t i : damaged) {
            Bytes bytes = File(kWinMoved, damages[i].path);
            ASSERT_TRUE(damages[i].change(bytes));
            const std::string local = m_dir / "hive";
            WriteFile(local, Str(bytes));
            Sh("mcopy -o -i " + Quote(m_image + "@@" + std::to_string(kWinMoved * kSector)) + " " +
               Quote(local) + " " + Quote(std::string("::") + damages[i].path));
            left[damages[i].path] = bytes;
        }
        const std::string before = plat::testing::SparseSha256Of(m_image);
        const Outcome o = Correct(kWinMoved, kWinStart, kWinSectors);
        EXPECT_EQ(o.warnings, damaged.size()) << o.log;
        // With both SYSTEM hives and the store damaged there is nothing left to correct, so the
        // whole image must keep its sum. SOFTWARE is intact in this round but must not be written
        // either.
        if (damaged.size() == damages.size()) {
            EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before) << "nothing to correct";
        }
        // Each says which file, where and why, in the progress and the log.
        for (const size_t i : damaged) {
            const Damage& d = damages[i];
            SCOPED_TRACE(d.path);
            // The bytes are compared, not an export, because a damaged hive may not be readable at
            // all.
            EXPECT_EQ(File(kWinMoved, d.path), left[d.path]);
            char line[256];
            std::snprintf(line, sizeof line,
                          "Error: \"%s\" on Hard Disk 0, Partition %u was not corrected (%#x): "
                          "Windows may not start from it. Please see logs for more information.",
                          d.logged, o.number, d.code);
            EXPECT_TRUE(Has(o.lines, line)) << testing::PrintToString(o.lines);
            std::snprintf(line, sizeof line,
                          "!!!Warning: Hard Disk 0, Partition %u: %s \"%s\" was left uncorrected",
                          o.number, d.what, d.logged);
            EXPECT_NE(o.log.find(line), std::string::npos) << o.log;
        }
        // SOFTWARE is reached only through its installation's SYSTEM.
        const bool systemDamaged = std::count(damaged.begin(), damaged.end(), 0) != 0;
        for (size_t i = 0; i < paths.size(); ++i) {
            // For the set {0, 2} this leaves only the server's hive to check: SYSTEM and the store
            // are damaged, and SOFTWARE is skipped along with its SYSTEM. For {1} the other three
            // must all be corrected.
            if (!left.count(paths[i]) && !(i == 2 && systemDamaged)) {
                EXPECT_EQ(Keys(kWinMoved, paths[i]), corrected[i]) << paths[i];
            }
        }
        CheckVolume(kWinMoved, kWinSectors);
    }
}

TEST_F(NtFixupTest, PureGptMoveKeepsTheGuidNames) {
    Use(gpt_);
    const KeyMap before = Keys(kGptWinStart, "/Windows/System32/config/SYSTEM");
    const KeyMap store = Keys(2048, "/EFI/Microsoft/Boot/BCD");
    Use(gptMoved_);
    // Makes sure the prepared move kept the partition's GUID; with another one the comparisons
    // below would prove nothing.
    ASSERT_EQ(SgdiskUniqueGuid(m_image, 2), kWinGuid);
    const Outcome o = Correct(kGptWinMoved, kGptWinStart, kWinSectors);
    EXPECT_EQ(o.warnings, 0u) << o.log;
    EXPECT_EQ(Keys(kGptWinMoved, "/Windows/System32/config/SYSTEM"), before)
        << "the volume keeps its GUID: nothing to teach";
    // The store names the partitions by GUID: its records are rewritten as
    // they were.
    EXPECT_EQ(Keys(2048, "/EFI/Microsoft/Boot/BCD"), store);
    EXPECT_NE(o.log.find("Src: Gpt\nDst: Gpt\n"), std::string::npos) << o.log;

    // A letter for the volume: its former names go, the letter names it by
    // the GUID its entry stores.
    {
        // The block ends the model and its hold on the image before mtools reads the hives again.
        Settings settings;
        Model model({m_image});
        CPartition* p = model.At(0, kGptWinMoved);
        ASSERT_NE(p, nullptr);
        NTSearcher searcher(0);
        ASSERT_GT(searcher.SearchForNTs(model.Computer(), 0, nullptr, 0, 1, 0, 0, 0, 1), 0u);
        __ChangeRefItem r{};
        r.dstIsGpt = 1;
        std::memcpy(r.dstPartGuid, NTSearcher::GetPartGuid(p, 1), 16);
        // The value 5 has to come out as E: in the expected hive below, so letters are counted
        // from A as 1.
        r.dstLetter = 5;
        r.dstLetterCheck = 1;
        PhysicalMode mode;
        EXPECT_EQ(searcher.Reg_CorrectForPart(p, &r, 0, 1), 1);
    }
    // Neither C: nor the former volume name is listed, so both must be gone from MountedDevices
    // while the other keys stay.
    RegText t;
    t.Value("MountedDevices", "\\DosDevices\\E:", Binary(GuidForm(StoredGuid(kWinGuid).data())));
    t.Value("Select", "Current", Dword(1));
    t.Value("ControlSet001\\Control", "ServicesPipeTimeout", Dword(120000));
    EXPECT_EQ(Keys(kGptWinMoved, "/Windows/System32/config/SYSTEM"), Expected(t));
    CheckVolume(kGptWinMoved, kWinSectors);
}

// A conversion's list switches the volume's names between the GUID form
// and the signature-and-offset form, and back.
TEST_F(NtFixupTest, ListModeSwitchesTheForms) {
    Use(gpt_);
    const KeyMap original = Keys(kGptWinStart, kSystem);
    const Bytes guidForm = GuidForm(StoredGuid(kWinGuid).data());
    // The byte offset is 67584 * 512 = 0x2100000. kSig serves as a sample signature here; the
    // image itself has not been given it.
    const Bytes mbrForm = Mbr12(kSig, kGptWinStart * kSector);
    // The second round works on the hive the first one left, with no Use in between. That is what
    // makes the final comparison with the original a test of the whole round trip.
    for (const bool toMbr : {true, false}) {
        SCOPED_TRACE(toMbr ? "to signature and offset" : "back to the GUID");
        {
            Settings settings;
            Model model({m_image});
            CPartition* p = model.At(0, kGptWinStart);
            ASSERT_NE(p, nullptr);
            NTSearcher searcher(0);
            ASSERT_GT(searcher.SearchForNTs(p, 0, 0, 0, 1), 0u);
            PtrsList<__PartGuidOrMbrRef> list;
            auto* ref = new __PartGuidOrMbrRef{};
            // States the form the names have now, not the wanted one: 1 makes the fix-up replace
            // GUIDs by signature and offset, 0 the reverse. The entry carries both forms, so
            // either direction can be served.
            ref->isGpt = toMbr ? 1 : 0;
            ref->mbrId = kSig;
            ref->offset = kGptWinStart * kSector;
            std::memcpy(ref->partGuid, StoredGuid(kWinGuid).data(), 16);
            ref->length = kWinSectors * kSector;
            list.AddTail(ref);
            PhysicalMode mode;
            EXPECT_EQ(searcher.Reg_CorrectForPart(p, &list, 1, 0), 1);
        }
        const Bytes system = File(kGptWinStart, kSystem);
        for (const char* name : {"\\DosDevices\\C:", kVolC}) {
            EXPECT_EQ(Vec(HivexGet(system, "MountedDevices", name, m_dir.path())),
                      toMbr ? mbrForm : guidForm)
                << name;
        }
    }
    EXPECT_EQ(Keys(kGptWinStart, kSystem), original);
    CheckVolume(kGptWinStart, kWinSectors);
}

// Cut the disk after the k-th write of the fix-up: the volume checks
// clean, every hive and store is as it was, as corrected, or marked torn,
// and a fix-up that did not finish says so.
TEST_F(NtFixupTest, CutAfterTheKthWrite) {
    Use(winMoved_);
    const std::vector<std::string> paths = {kSystem, kServer, kSoftware, kStore,
                                            "/Windows/System32/ntoskrnl.exe"};
    // Read from the moved but uncorrected disk, with the kernel last so that back() finds it. The
    // list after has no entry for the kernel, which must never change.
    const std::vector<Bytes> original = Files(kWinMoved, paths);
    const std::vector<KeyMap> after = {
        Expected(SystemKeys(Moved())), Expected(ServerKeys(kWinMoved * kSector, true)),
        Expected(SoftwareKeys(false)), Expected(BootStoreKeys(kWinMoved * kSector))};
    const Outcome whole = Correct(kWinMoved, kWinStart, kWinSectors);
    ASSERT_EQ(whole.warnings, 0u) << whole.log;
    // Also guards the last cut below: with no writes it would be -1, which Correct takes as no
    // limit at all.
    ASSERT_GT(whole.writes, 0);
    std::vector<int> cuts;
    // About a dozen cuts spread over the writes keep the sweep short.
    for (int k = 0; k < whole.writes; k += (whole.writes + 11) / 12) {
        // The step is the count divided by 12, rounded up. With 50 writes it is 5, giving the cuts
        // 0, 5 and so on up to 45; the separate one after the loop adds 49, where only the final
        // write is lost.
        cuts.push_back(k);
    }
    cuts.push_back(whole.writes - 1);
    for (const int k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(whole.writes));
        Use(winMoved_);
        const Outcome o = Correct(kWinMoved, kWinStart, kWinSectors, true, k);
        CheckVolume(kWinMoved, kWinSectors, true);
        const std::vector<Bytes> now = Files(kWinMoved, paths);
        EXPECT_EQ(now.back(), original.back()) << "the kernel";
        std::vector<std::string> changed;
        for (size_t i = 0; i < after.size(); ++i) {
            // Unchanged files need no export. Just the others are written out, so that a single
            // hivexregedit run per cut handles them together.
            if (now[i] != original[i]) {
                changed.push_back(m_dir / ("cut" + std::to_string(i)));
                WriteFile(changed.back(), Str(now[i]));
            }
        }
        const std::vector<std::string> texts = ExportEach(changed, m_dir.path());
        bool done = true;
        // The texts follow the list of changed files, not paths, so c advances only for a changed
        // file. If SYSTEM is unchanged and the server's hive is not, the latter has index 1 in
        // paths but 0 in texts.
        for (size_t i = 0, c = 0; i < after.size(); ++i) {
            if (now[i] == original[i]) {
                done = false;
                continue;
            }
            // The two sequence numbers in the header differ while a write is under way. Such a
            // hive may hold any mixture of old and new, so its contents are not compared; its copy
            // is checked instead.
            const bool torn = bcd_test::PrimarySeq(now[i]) != bcd_test::SecondarySeq(now[i]);
            const KeyMap map = ExportMap(texts[c++]);
            EXPECT_TRUE(torn || map == after[i]) << paths[i] << " is neither old nor new";
            if (torn) {
                // A hive or store is written only over a whole copy kept
                // beside it.
                const Bytes copy = File(kWinMoved, std::string(paths[i]) + ".bak");
                ASSERT_GE(copy.size(), 512u) << paths[i] << " is torn without its copy";
                EXPECT_EQ(bcd_test::PrimarySeq(copy), bcd_test::SecondarySeq(copy)) << paths[i];
            }
            // True at the end only if each of the four files was changed, is whole and holds the
            // expected keys. Anything less must have raised a warning.
            done = done && !torn && map == after[i];
        }
        if (!done) {
            EXPECT_GT(o.warnings, 0u) << "an unfinished fix-up reported as done\n" << o.log;
        }
    }
}

// --- the search ---

TEST_F(NtFixupTest, SearchFindsInstallationsAndBootFiles) {
    Settings settings;
    Model model({m_image});
    CPartition* win = model.At(0, kWinStart);
    CPartition* data = model.At(0, kDataStart);
    ASSERT_NE(win, nullptr);
    ASSERT_NE(data, nullptr);
    CapturedLog log;
    NTSearcher searcher(0);
    const std::string before = plat::testing::SparseSha256Of(m_image);
    // Three items: the two installations on the Windows partition, and the data partition with its
    // boot files but no installation.
    ASSERT_EQ(searcher.SearchForNTs(model.Computer(), 0, nullptr, 0, 1, 1, 1, 1, 1), 3u);
    EXPECT_EQ(searcher.SearchForNTs(model.Computer(), 0, nullptr, 0, 1, 1, 1, 1, 1), 3u)
        << "a search replaces the last one's items";
    EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before) << "a search writes nothing";

    std::map<std::string, const _NT_SEARCH_ITEM*> roots;
    for (const _NT_SEARCH_ITEM* item : searcher.items) {
        if (item->has_nt_root) {
            roots[item->nt_root_name] = item;
        }
    }
    ASSERT_EQ(roots.size(), 2u);
    const _NT_SEARCH_ITEM* w10 = roots.at("Windows");
    const _NT_SEARCH_ITEM* w7 = roots.at("Win7x86");
    for (const _NT_SEARCH_ITEM* item : {w10, w7}) {
        EXPECT_EQ(item->partition, win);
        EXPECT_EQ(item->has_bcd, 1);
        EXPECT_STREQ(item->nt_bcd_path, "/Boot/BCD");
        EXPECT_EQ(item->has_boot_ini, 0);
    }
    // Shifts bind tighter than the bitwise or, so the processor number is moved into place first.
    // It is 2 for the x86_64 kernel and 1 for the i686 one.
    EXPECT_EQ(w10->WinFlags, kWin10 | kWinHasBcd | kWinChecked | kWin64 | 2u << kWinProcessorShift);
    EXPECT_EQ(w7->WinFlags, kWin7 | kWinHasBcd | kWinChecked | 1u << kWinProcessorShift);
    EXPECT_EQ(w10->bNTServer, 0);
    EXPECT_EQ(w7->bNTServer, 1) << "ProductType ServerNT";
    ASSERT_NE(w10->non_defaults, nullptr);
    EXPECT_STREQ(w10->non_defaults, "Program Files");
    // The list is a run of zero-terminated names closed by an empty one. "Program Files" has 13
    // characters, its terminator is at 13, and a zero at 14 means no second name follows.
    EXPECT_EQ(w10->non_defaults[std::strlen(w10->non_defaults) + 1], '\0') << "one folder moved";
    // This installation was given no SOFTWARE hive, so there are no folders to report.
    EXPECT_EQ(w7->non_defaults, nullptr);

    _NT_SEARCH_ITEM* item = nullptr;
    EXPECT_FALSE(searcher.HasNTRoot(data));
    ASSERT_TRUE(searcher.HasBootIni(data, &item));
    EXPECT_EQ(item->has_bcb, 1);
    EXPECT_EQ(item->has_nt_root, 0);
    EXPECT_TRUE(searcher.HasBcb(data));
    EXPECT_FALSE(searcher.HasBcd(data));
    EXPECT_TRUE(searcher.HasBcd(win));

    char block[640];
    // The block must appear in the log as one piece. It shows bNTServer = 2 although the finished
    // item holds 0, and partStart in sectors: 591872 is printed as 0x90800.
    std::snprintf(block, sizeof block,
                  "\nFound nt item:\n    diskNumber = 0\n    partNumber = %u\n"
                  "    partVozdNumber = %u\n    bPrimary = %d\n    has_bcd = 1\n    has_bcb = 0\n"
                  "    has_boot_ini = 0\n    has_nt_root = 1\n    nt_root_name = Windows\n"
                  "    nt_bcd_path = /Boot/BCD\n    bNTServer = 2\n"
                  "    WinFlags: bChecked = 1, winType = 11, bSrv = 0, bX64 = 1\n"
                  "    diskMbrID = 0x12345678\n    partStart = 0x%llx\n"
                  "\nItem non-defaults list:\nProgram Files\n",
                  w10->partNumber, w10->partVozdNumber, w10->bPrimary,
                  static_cast<unsigned long long>(kWinStart));
    EXPECT_TRUE(log.Has(block)) << log.Text();

    EXPECT_TRUE(Reg_CheckNTServer(model.Manager()));
    EXPECT_EQ(NTSearcher::GetNonDefaultList(win, "Win7x86"), nullptr);
    EXPECT_TRUE(NTSearcher::IsNTRootServer(win, "Win7x86"));
    EXPECT_FALSE(NTSearcher::IsNTRootServer(win, "Windows"));

    // The store names Windows, not the data partition; the query answers
    // in virtual mode and writes nothing.
    EXPECT_TRUE(searcher.IsPartInBcd(win, win)) << log.Text();
    EXPECT_FALSE(searcher.IsPartInBcd(win, data));
    EXPECT_EQ(plat::testing::SparseSha256Of(m_image), before) << "a presence query writes nothing";
}

TEST_F(NtFixupTest, DeleteInvalidDropsOnlyEntriesOfPartitionsGone) {
    // The same store built without the stale loader: its object is missing and so is its place in
    // the boot manager's list, hence a removal that forgot either would fail.
    const KeyMap kept = Expected(BootStoreKeys(kWinStart * kSector, false));
    for (const bool byDisk : {false, true}) {
        SCOPED_TRACE(byDisk ? "validated against the disk" : "against the computer");
        Use(bootCamp_);
        Settings settings;
        Model model({m_image});
        CPartition* win = model.At(0, kWinStart);
        ASSERT_NE(win, nullptr);
        NTSearcher searcher(0);
        ASSERT_GT(searcher.SearchForNTs(model.Computer(), 0, nullptr, 0, 1, 0, 0, 0, 1), 0u);
        // The callee takes an untyped pointer, so both kinds of object go through the same
        // parameter. The result must not depend on which one is used.
        void* against =
            byDisk ? static_cast<void*>(model.Disk(0)) : static_cast<void*>(model.Computer());
        {
            PhysicalMode mode;
            EXPECT_EQ(searcher.Bcd_CorrectForPart(win, against, 0, 0, 0, 1, 1, 0, 0, 0, 0, nullptr),
                      1);
        }
        // The loader of the partition gone is removed; the loader of the
        // disk that is not here, and Windows itself, stay.
        EXPECT_EQ(Keys(kWinStart, kStore), kept);
        // The list is global and outlives the call; an entry left in it would carry over into the
        // next round.
        EXPECT_EQ(g_Bcd_InvalidMbrEntriesList.GetCount(), 0u);
        CheckVolume(kWinStart, kWinSectors);
    }
}

// Logical partitions learn their file systems when the disk is read, as the
// primary ones do (the search finds Windows on them too).
TEST(ModelBuild, LogicalPartitionsKnowTheirFileSystems) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
    plat::testing::TempDir dir;
    const std::string image = dir / "disk.img";
    const std::string volume = dir / "vol.img";
    // One file serves both partitions: 20 MiB are 40960 sectors, the size each is given. At one
    // sector per cluster that is within the range of FAT16.
    MakeFat(volume, 20, 16, "VOL", {});
    // The first partition ends at 2048 + 40960 = 43008, where the extended one begins. The logical
    // partition starts 2048 sectors into it, which leaves room for its own table in front.
    ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image) +
                       " && printf 'label: dos\\nstart=2048, size=40960, type=6\\n"
                       "start=43008, type=5\\nstart=45056, size=40960, type=6\\n' | sfdisk -q " +
                       Quote(image) + " && for at in 2048 45056; do dd if=" + Quote(volume) +
                       " of=" + Quote(image) +
                       " bs=512 seek=$at conv=notrunc status=none || exit 1; done"),
              0);
    Model model({image});
    for (uint64_t start : {uint64_t{2048}, uint64_t{45056}}) {
        SCOPED_TRACE(start);
        CPartition* p = model.At(0, start);
        ASSERT_NE(p, nullptr);
        // Only the partition at 2048 is primary; the check shows that the one at 45056 was really
        // read as logical, so the file system checks below cover both kinds.
        EXPECT_EQ(p->IsPrimary(), start == 2048);
        EXPECT_TRUE(p->IsFormatted());
        EXPECT_EQ(p->GetFSType(), kFsFat16);
    }
}

}  // namespace
