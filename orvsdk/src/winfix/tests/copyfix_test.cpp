// The fix-ups after a partition copy, a mount letter, a disk copy and the
// MBR/GPT conversions: MBR disks laid out with sfdisk, FAT32 Windows
// volumes filled with mtools, hives grown with hivexregedit, converted with
// sgdisk, then read back with hivexregedit and fsck.fat.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bcd_support.h"
#include "ntsearch_support.h"
#include "stub1/oper_statistic.h"
#include "stub1/testing/fake_layers.h"
#include "stub1/windows_fixups.h"
#include "testing/sha256.h"
#include "winfix/nt_searcher.h"

namespace {

using namespace nt_test;
using bcd_test::Binary;
using bcd_test::CapturedLog;
using bcd_test::Dword;
using bcd_test::ExportMap;
using bcd_test::MakeStore;
using bcd_test::RegText;
using bcd_test::Str;
using bcd_test::Sz;
using bcd_test::Vec;
using plat::testing::ReadFile;
using plat::testing::WriteFile;

using KeyMap = std::map<std::string, std::set<std::string>>;

// The two signatures differ so that a registry or boot record shows which disk it names. Disk A
// carries kSigA and disk B kSigB.
constexpr uint32_t kSigA = 0x11112222;
constexpr uint32_t kSigB = 0x33334444;
constexpr uint64_t kSector = 512;
constexpr uint64_t kWin = 2048;  // sectors
constexpr uint64_t kWinSectors = 131072;
// Data starts right where Windows ends: 2048 + 131072 = 133120. On disk B both starts differ from
// those on disk A, so a copied record is wrong in its offset as well as its signature.
constexpr uint64_t kData = 133120;
constexpr uint64_t kDataSectors = 81920;
constexpr uint64_t kCopyAt = 8192;  // the copies' start on disk B
constexpr uint64_t kDataCopyAt = 147456;
constexpr const char* kSystem = "/Windows/System32/config/SYSTEM";
constexpr const char* kVolC = "\\??\\Volume{0e4d1a11-77a1-11ef-9a2b-806e6f6e6901}";
constexpr const char* kVolD = "\\??\\Volume{0e4d1a11-77a1-11ef-9a2b-806e6f6e6903}";

// The ASSERT leaves only this helper when a command fails. The calling test goes on, with the
// failure recorded along with the command and its output.
void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

// Callers count in sectors, dd here in bytes: skip 2048 becomes 1048576, while bs=1M only sets the
// block size. conv=notrunc keeps the rest of the image. conv=sparse seeks over zero blocks instead
// of writing them, so the target range must already read as zeros, or old bytes would show
// through.
std::string Dd(const std::string& from, uint64_t skip, const std::string& to, uint64_t seek,
               uint64_t sectors) {
    return "dd if=" + Quote(from) + " of=" + Quote(to) +
           " bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" +
           std::to_string(skip * kSector) + " seek=" + std::to_string(seek * kSector) +
           " count=" + std::to_string(sectors * kSector) + " conv=notrunc,sparse status=none";
}

// Builds a command that makes a 256 MiB image and feeds sfdisk one "start,size,c" line per
// partition, such as "2048,131072,c". The doubled backslashes leave \n for the shell's printf to
// expand.
std::string Sfdisk(const std::string& image, uint32_t sig,
                   const std::vector<std::pair<uint64_t, uint64_t>>& parts) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", sig);
    std::string table = std::string("label: dos\\nlabel-id: ") + id + "\\n";
    for (const auto& [start, size] : parts) {
        table += std::to_string(start) + "," + std::to_string(size) + ",c\\n";
    }
    return "truncate -s 256M " + Quote(image) + " && printf '" + table + "' | sfdisk -q " +
           Quote(image) + " >/dev/null";
}

// The volume table as Windows left it: C: the Windows volume, D: the data
// volume, both by signature and offset or by GUID form.
struct Names {
    Bytes c;
    Bytes d;
    std::vector<std::pair<std::string, Bytes>> extra;
    // False leaves out both the D: letter and its volume name, as expected once the data volume
    // has moved to another letter.
    bool hasD = true;
};

// Serves both to seed the images and to describe the expected result. A comparison therefore
// covers the whole hive and also catches a change to a key that should have stayed as it was.
RegText SystemKeys(const Names& n) {
    RegText t;
    t.Value("MountedDevices", "\\DosDevices\\C:", Binary(n.c));
    t.Value("MountedDevices", kVolC, Binary(n.c));
    if (n.hasD) {
        t.Value("MountedDevices", "\\DosDevices\\D:", Binary(n.d));
        t.Value("MountedDevices", kVolD, Binary(n.d));
    }
    for (const auto& [name, data] : n.extra) {
        t.Value("MountedDevices", name, Binary(data));
    }
    t.Value("Select", "Current", Dword(1));
    t.Value("ControlSet001\\Control", "ServicesPipeTimeout", Dword(120000));
    t.Value("ControlSet001\\Control\\ProductOptions", "ProductType", Sz("WinNT"));
    return t;
}

constexpr const char* kStore = "/Boot/BCD";
constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kLoader = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
constexpr const char* kDataLoader = "{2e8c0a7f-5b1d-4d2c-8d2f-4a0e3b6c7f02}";

// The same device record goes under elements 11000001 and 21000001. An expected store matches only
// when both have been rewritten.
void Loader(RegText& t, const char* id, const Bytes& record, const char* name) {
    const std::string o = std::string("Objects\\") + id;
    t.Value(o + "\\Description", "Type", Dword(0x10200003));
    t.Value(bcd_test::Element(id, "11000001"), "Element", Binary(record));
    t.Value(bcd_test::Element(id, "12000002"), "Element", Sz("\\Windows\\system32\\winload.exe"));
    t.Value(bcd_test::Element(id, "12000004"), "Element", Sz(name));
    t.Value(bcd_test::Element(id, "21000001"), "Element", Binary(record));
    t.Value(bcd_test::Element(id, "22000002"), "Element", Sz("\\Windows"));
}

// The store on the Windows volume: the boot manager and Windows there, and a
// loader of a Windows once on the data partition.
RegText StoreKeys(uint32_t sig, uint64_t windows, bool dataLoader = true) {
    RegText t;
    t.Value("Description", "KeyName", Sz("BCD00000000"));
    const std::string bm = std::string("Objects\\") + kBootMgr;
    t.Value(bm + "\\Description", "Type", Dword(0x10100002));
    t.Value(bcd_test::Element(kBootMgr, "11000001"), "Element",
            Binary(bcd_test::MbrRecord(sig, windows)));
    t.Value(bcd_test::Element(kBootMgr, "12000004"), "Element", Sz("Windows Boot Manager"));
    t.Value(bcd_test::Element(kBootMgr, "23000003"), "Element", Sz(kLoader));
    Loader(t, kLoader, bcd_test::MbrRecord(sig, windows), "Windows 10");
    if (dataLoader) {
        // This record keeps disk A's signature and the data partition's first offset whatever sig
        // and windows say. It shows that only references to the partition in question are changed.
        Loader(t, kDataLoader, bcd_test::MbrRecord(kSigA, kData * kSector), "Windows (data)");
    }
    return t;
}

// Both images are filled from the same volume files, so this is also what the hive on disk B says
// before a call: its C: still points at disk A.
Names Original() {
    return {Mbr12(kSigA, kWin * kSector), Mbr12(kSigA, kData * kSector), {}};
}

// The teletype callback finds its destination through this global. Run points it at its own result
// and clears it before returning; while it is null, text is dropped.
std::vector<std::string>* g_lines = nullptr;
uint32_t CaptureTeletype(void*, uint32_t, uint32_t, const char* text, int) {
    if (g_lines != nullptr) {
        g_lines->emplace_back(text);
    }
    return 0;
}

struct Outcome {
    std::vector<std::string> lines;
    uint32_t warnings = 0;
    std::string log;
    int writes = 0;
};

// The two disk images are built once for the suite and kept as masters. Each test works on private
// copies, so it may write to them freely.
class CopyFixTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool({"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld",
                                         "cpp", "sfdisk", "sgdisk", "mkfs.fat", "mcopy",
                                         "hivexregedit", "fsck.fat", "perl"})
                 .empty()) {
            // Leaves suite_ null when a tool is missing. SetUp repeats the tool checks before it
            // asserts on that pointer.
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        const std::string x64 = BuildKernel(d, "x86_64", "10,0,19041,1");
        WriteFile(d + "/system", Str(MakeStore(SystemKeys(Original()), d)));
        RegText soft;
        soft.Value("Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
                   Sz("C:\\Program Files"));
        WriteFile(d + "/software", Str(MakeStore(soft, d)));
        WriteFile(d + "/readme.txt", "data of the user\n");
        WriteFile(d + "/bcd", Str(MakeStore(StoreKeys(kSigA, kWin * kSector), d)));
        FatContent win;
        win.folders = {"/Windows/System32/config", "/Boot"};
        win.files = {{x64, "/Windows/System32/ntoskrnl.exe"},
                     {d + "/system", kSystem},
                     {d + "/software", "/Windows/System32/config/SOFTWARE"},
                     {d + "/bcd", kStore}};
        // The sizes have to agree with the partition table: 64 MiB is 131072 sectors
        // (kWinSectors), and the 40 MiB of the data volume are 81920 (kDataSectors).
        MakeFat(d + "/win.fat", 64, 32, "WINDOWS", win);
        FatContent data;
        data.folders = {"/Users"};
        data.files = {{d + "/readme.txt", "/Users/readme.txt"}};
        MakeFat(d + "/data.fat", 40, 32, "DATA", data);
        source_ = d + "/a.img";
        target_ = d + "/b.img";
        // Each image must exist and be partitioned before dd places the volumes in it, and the &&
        // chain stops at the first failure. Disk B ends up as a raw copy of both volumes at other
        // offsets, with its registry and boot store still naming disk A.
        Sh(Sfdisk(source_, kSigA, {{kWin, kWinSectors}, {kData, kDataSectors}}) + " && " +
           Dd(d + "/win.fat", 0, source_, kWin, kWinSectors) + " && " +
           Dd(d + "/data.fat", 0, source_, kData, kDataSectors) + " && " +
           Sfdisk(target_, kSigB, {{kCopyAt, kWinSectors}, {kDataCopyAt, kDataSectors}}) + " && " +
           Dd(d + "/win.fat", 0, target_, kCopyAt, kWinSectors) + " && " +
           Dd(d + "/data.fat", 0, target_, kDataCopyAt, kDataSectors));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer is harmless, so this also works when the setup returned early.
        delete suite_;
        suite_ = nullptr;
    }
    // Tests also call this directly, between loop passes or steps, to get fresh images and an
    // empty list of pending references. Without that, a pass would start from the result of the
    // one before.
    void SetUp() override {
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mcopy", "hivexregedit", "fsck.fat",
                         "perl");
        ASSERT_NE(suite_, nullptr);
        m_a = m_dir / "a.img";
        m_b = m_dir / "b.img";
        Sh("cp --sparse=always " + Quote(source_) + " " + Quote(m_a) + " && cp --sparse=always " +
           Quote(target_) + " " + Quote(m_b));
        // The list is global to the process, so entries left by an earlier test would spoil the
        // counts.
        Reg_ClearPostChRefItems();
    }
    void TearDown() override { Reg_ClearPostChRefItems(); }

    // Runs `fix` over the model of both images with writes as asked.
    template <class F>
    Outcome Run(F&& fix, bool physical = true, int budget = -1) {
        Outcome o;
        Model model({m_a, m_b});
        // The budget is set for each device separately, not shared between the two. The default of
        // -1 leaves the run uncut, while 0 already stops the first write.
        model.Device(0)->writeBudget = budget;
        model.Device(1)->writeBudget = budget;
        // Works on a copy of the global callback table, so that table itself is unchanged and only
        // the text output is redirected.
        PROGRESS_FUNCTIONS functions = g_progressFuncs;
        functions.Teletype = &CaptureTeletype;
        CapturedLog log;
        g_lines = &o.lines;
        {
            // The inner block limits the statistics object and the chosen mode to the call.
            // Warnings have to be read before the block ends, while stat still exists.
            COperStatistic stat(&functions, nullptr);
            PhysicalMode mode(physical ? 1 : 0);
            fix(model);
            o.warnings = stat.GetWarnings();
        }
        // The pointer refers to a local of this function and must not outlive it.
        g_lines = nullptr;
        o.log = log.Text();
        // Counts writes to both images together, so a stray write to the source disk shows up here
        // too.
        o.writes = model.Device(0)->writes + model.Device(1)->writes;
        return o;
    }

    // Takes the hive out of the FAT volume that starts at the given sector and exports it as a map
    // of keys to sets of values. The order in which values are stored therefore plays no part in
    // comparisons.
    KeyMap Keys(const std::string& image, uint64_t sector) {
        return ExportMap(ExportEach({TakeFile(image, sector * kSector, kSystem, m_dir / "taken")},
                                    m_dir.path())[0]);
    }
    KeyMap StoreNow(const std::string& image, uint64_t sector) {
        return ExportMap(ExportEach({TakeFile(image, sector * kSector, kStore, m_dir / "store")},
                                    m_dir.path())[0]);
    }
    // The expected keys go through a real hive and the same export as the actual ones, so both
    // sides have the same text form and differ only in content.
    KeyMap ExpectedStore(const RegText& keys) {
        const std::string path = m_dir / "expected_store.hiv";
        WriteFile(path, Str(MakeStore(keys, m_dir.path())));
        return ExportMap(ExportEach({path}, m_dir.path())[0]);
    }
    KeyMap Expected(const Names& n) {
        const std::string path = m_dir / "expected.hiv";
        WriteFile(path, Str(MakeStore(SystemKeys(n), m_dir.path())));
        return ExportMap(ExportEach({path}, m_dir.path())[0]);
    }
    std::string Sum(const std::string& image, uint64_t sector, const char* path) {
        return plat::testing::Sha256Of(TakeFile(image, sector * kSector, path, m_dir / "sum"));
    }
    // Cuts the volume out into a file of its own, because fsck.fat expects the file system to
    // start at offset 0.
    void CheckVolume(const std::string& image, uint64_t sector, uint64_t sectors) {
        const std::string vol = m_dir / "check.fat";
        std::string out;
        // The old file has to go first. Dd neither truncates its target nor writes zero blocks, so
        // data from an earlier check would remain in the new cut.
        Sh("rm -f " + Quote(vol) + " && " + Dd(image, sector, vol, 0, sectors));
        // With -n nothing is repaired. A nonzero exit code alone is not a failure: FatCutLeftovers
        // goes through the report, and the check fails only if it returns some text. This lets
        // CutAfterTheKthWrite use the same check on interrupted writes.
        const int rc = RunShell("fsck.fat -n " + Quote(vol), &out);
        if (rc != 0) {
            EXPECT_EQ(FatCutLeftovers(out), "") << out;
        }
    }

    static plat::testing::TempDir* suite_;
    static std::string source_;
    static std::string target_;
    plat::testing::TempDir m_dir;
    std::string m_a;
    std::string m_b;
};

plat::testing::TempDir* CopyFixTest::suite_ = nullptr;
std::string CopyFixTest::source_;
std::string CopyFixTest::target_;

// Only the Windows partition counts as copied here. C: must move from offset 1048576 on disk A to
// 4194304 on disk B, while D: keeps naming the data volume on disk A.
TEST_F(CopyFixTest, CopyToAnotherDiskTeachesTheCopyItsPlace) {
    const std::string sourceBefore = plat::testing::SparseSha256Of(m_a);
    // The kernel's hash is taken before the run, to show that writing the hive and the store
    // leaves other files on the volume intact.
    const std::string kernel = Sum(m_b, kCopyAt, "/Windows/System32/ntoskrnl.exe");
    const Outcome o = Run([](Model& m) {
        Reg_Correct_PartCop(m.At(0, kWin), m.At(1, kCopyAt), 0);
        // The same copy once more: its reference waits only once.
        Reg_Correct_PartCop(m.At(0, kWin), m.At(1, kCopyAt), 0);
    });
    EXPECT_EQ(o.warnings, 0u) << o.log;
    Names n = Original();
    n.c = Mbr12(kSigB, kCopyAt * kSector);
    EXPECT_EQ(Keys(m_b, kCopyAt), Expected(n));
    // The copied store starts the copy; the other disk's loader stays.
    EXPECT_EQ(StoreNow(m_b, kCopyAt), ExpectedStore(StoreKeys(kSigB, kCopyAt * kSector)));
    EXPECT_EQ(plat::testing::SparseSha256Of(m_a), sourceBefore) << "the source is only read";
    EXPECT_EQ(Sum(m_b, kCopyAt, "/Windows/System32/ntoskrnl.exe"), kernel);
    CheckVolume(m_b, kCopyAt, kWinSectors);
    // No store on the target disk took the copy: its reference waits.
    ASSERT_EQ(g_postChRefItemList.GetCount(), 1u);
    const __ChangeRefItem* r = g_postChRefItemList.Get(0);
    const uint32_t srcMbrId = r->srcMbrId;
    const uint64_t srcOffset = r->srcOffset;
    const uint32_t dstMbrId = r->dstMbrId;
    const uint64_t dstOffset = r->dstOffset;
    EXPECT_EQ(srcMbrId, kSigA);
    EXPECT_EQ(srcOffset, kWin * kSector);
    EXPECT_EQ(dstMbrId, kSigB);
    EXPECT_EQ(dstOffset, kCopyAt * kSector);
}

TEST(PendingReferences, EqualRecordsWaitOnce) {
    Reg_ClearPostChRefItems();
    __ChangeRefItem a{};
    a.dstMbrId = 1;
    __ChangeRefItem b = a;
    // One differing field is enough to make a separate record, so a and b both stay in the list.
    b.dstOffset = 512;
    EXPECT_TRUE(Reg_AddPostChRefItem(a));
    EXPECT_FALSE(Reg_AddPostChRefItem(a));
    EXPECT_TRUE(Reg_AddPostChRefItem(b));
    EXPECT_EQ(g_postChRefItemList.GetCount(), 2u);
    Reg_ClearPostChRefItems();
    EXPECT_TRUE(g_postChRefItemList.IsEmpty());
}

// Three different calls run in one go with physical mode off. The write counter would catch even a
// write that puts back the same bytes, which the hashes cannot see.
TEST_F(CopyFixTest, VirtualModeWritesNothing) {
    const std::string a = plat::testing::SparseSha256Of(m_a);
    const std::string b = plat::testing::SparseSha256Of(m_b);
    const Outcome o = Run(
        [](Model& m) {
            Reg_Correct_PartCop(m.At(0, kWin), m.At(1, kCopyAt), 0);
            Reg_Correct_PartMnt(5, m.At(0, kData), m.At(0, kWin));
            Reg_Correct_DiskCop(m.Disk(0), m.Disk(1), nullptr);
        },
        false);
    EXPECT_EQ(o.writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(m_a), a);
    EXPECT_EQ(plat::testing::SparseSha256Of(m_b), b);
    EXPECT_TRUE(g_postChRefItemList.IsEmpty());
}

TEST_F(CopyFixTest, MountLetters) {
    struct Case {
        uint16_t letter;
        bool changes;
    };
    // Letters count from 1 for A:, so 5 is E:. The values 0 and 27 lie just outside 1 to 26 and
    // must change nothing, without raising a warning.
    for (const Case c : {Case{0, false}, Case{5, true}, Case{27, false}}) {
        SCOPED_TRACE(c.letter);
        SetUp();
        const std::string before = plat::testing::SparseSha256Of(m_a);
        const Outcome o =
            Run([&](Model& m) { Reg_Correct_PartMnt(c.letter, m.At(0, kData), m.At(0, kWin)); });
        EXPECT_EQ(o.warnings, 0u) << o.log;
        if (!c.changes) {
            EXPECT_EQ(plat::testing::SparseSha256Of(m_a), before);
            continue;
        }
        // The data volume's letter and volume name give way to E:.
        Names n = Original();
        // The data volume's bytes move to the extra E: entry. The final false keeps the D: letter
        // and the old volume name out, although n.d is still passed.
        const KeyMap want = Expected({n.c, n.d, {{"\\DosDevices\\E:", n.d}}, false});
        EXPECT_EQ(Keys(m_a, kWin), want);
        EXPECT_EQ(Sum(m_a, kData, "/Users/readme.txt"),
                  plat::testing::Sha256Of(suite_->path() + "/readme.txt"));
        CheckVolume(m_a, kWin, kWinSectors);
    }
}

TEST_F(CopyFixTest, DiskCopyPairsByPositionOrByTheCopysMapping) {
    // By position: Windows to the first copy, data to the second.
    Outcome o = Run([](Model& m) { Reg_Correct_DiskCop(m.Disk(0), m.Disk(1), nullptr); });
    EXPECT_EQ(o.warnings, 0u) << o.log;
    Names n = {Mbr12(kSigB, kCopyAt * kSector), Mbr12(kSigB, kDataCopyAt * kSector), {}};
    EXPECT_EQ(Keys(m_b, kCopyAt), Expected(n));
    CheckVolume(m_b, kCopyAt, kWinSectors);

    // The copy's own mapping holds over the order: here only the data
    // partition was copied, to the second place.
    SetUp();
    o = Run([](Model& m) {
        // Each pair holds the source partition first and its copy second.
        std::vector<std::pair<CPartition*, CPartition*>> mapping = {
            {m.At(0, kData), m.At(1, kDataCopyAt)}};
        Reg_Correct_DiskCop(m.Disk(0), m.Disk(1), nullptr, &mapping);
    });
    EXPECT_EQ(o.warnings, 0u) << o.log;
    // Windows is not in the mapping, so C: keeps its old place on disk A even though a partition
    // sits at the first position of disk B.
    n = Original();
    n.d = Mbr12(kSigB, kDataCopyAt * kSector);
    EXPECT_EQ(Keys(m_b, kCopyAt), Expected(n));
}

// sgdisk -g turns the source into a pure GPT disk: the Windows names its
// volumes by GUID; sgdisk -m and the other conversion bring the MBR form.
TEST_F(CopyFixTest, ConversionsSwitchTheForms) {
    // Converts the image before Run opens the model, so the model sees a disk that is already GPT
    // and the registry is all that lags behind.
    Sh("sgdisk -g " + Quote(m_a) + " >/dev/null");
    // Partition numbers follow the order given to sfdisk: 1 is Windows, 2 is data.
    const auto winGuid = StoredGuid(SgdiskUniqueGuid(m_a, 1));
    const auto dataGuid = StoredGuid(SgdiskUniqueGuid(m_a, 2));
    const std::string kernel = Sum(m_a, kWin, "/Windows/System32/ntoskrnl.exe");
    // What the model collected before the conversion.
    const auto collected = [&](bool gpt) {
        auto* list = new PtrsList<__PartGuidOrMbrRef>();
        for (const auto& [start, guid] :
             {std::pair{kWin, winGuid.data()}, std::pair{kData, dataGuid.data()}}) {
            auto* r = new __PartGuidOrMbrRef{};
            // The entry describes the state before the conversion: coming from MBR it carries the
            // disk's signature, coming from GPT it has none and stays 0.
            r->mbrId = gpt ? 0 : kSigA;
            r->offset = start * kSector;
            std::memcpy(r->partGuid, guid, 16);
            list->AddTail(r);
        }
        return list;
    };
    Outcome o = Run([&](Model& m) {
        std::unique_ptr<PtrsList<__PartGuidOrMbrRef>> list(collected(false));
        Reg_Correct_DiskCvtMbrToGuid(m.Disk(0), list.get());
    });
    EXPECT_EQ(o.warnings, 0u) << o.log;
    Names n = {GuidForm(winGuid.data()), GuidForm(dataGuid.data()), {}};
    EXPECT_EQ(Keys(m_a, kWin), Expected(n));
    EXPECT_EQ(Sum(m_a, kWin, "/Windows/System32/ntoskrnl.exe"), kernel);
    CheckVolume(m_a, kWin, kWinSectors);

    // Goes on from the result of the first half, with no SetUp between: the hive now holds GUID
    // names, and these are what the second call must find and replace. The 1:2 puts both
    // partitions into the new MBR.
    Sh("sgdisk -m 1:2 " + Quote(m_a) + " >/dev/null");
    uint32_t signature = 0;
    o = Run([&](Model& m) {
        // The test does not choose the signature of the new MBR, so it is read from the model and
        // used for the expected names.
        signature = m.Disk(0)->GetMbrID();
        std::unique_ptr<PtrsList<__PartGuidOrMbrRef>> list(collected(true));
        Reg_Correct_DiskCvtGuidToMbr(m.Disk(0), list.get(), 0);
    });
    EXPECT_EQ(o.warnings, 0u) << o.log;
    n = {Mbr12(signature, kWin * kSector), Mbr12(signature, kData * kSector), {}};
    EXPECT_EQ(Keys(m_a, kWin), Expected(n));
    CheckVolume(m_a, kWin, kWinSectors);
}

// Counts the writes of a complete run, then repeats the copy with the budget cut at several
// points. After each cut the volume must pass its check, and the hive must be old, new or visibly
// unfinished.
TEST_F(CopyFixTest, CutAfterTheKthWrite) {
    const Outcome whole =
        Run([](Model& m) { Reg_Correct_PartCop(m.At(0, kWin), m.At(1, kCopyAt), 0); });
    ASSERT_EQ(whole.warnings, 0u) << whole.log;
    // With no writes the loop below would have a step of 0 and test nothing.
    ASSERT_GT(whole.writes, 0);
    const KeyMap before = Expected(Original());
    Names n = Original();
    n.c = Mbr12(kSigB, kCopyAt * kSector);
    const KeyMap after = Expected(n);
    // The step is a rounded-up eighth, which gives at most eight cuts. For 20 writes it is 27 / 8
    // = 3, so k runs 0, 3, 6 up to 18.
    for (int k = 0; k < whole.writes; k += (whole.writes + 7) / 8) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(whole.writes));
        SetUp();
        const Outcome o =
            Run([](Model& m) { Reg_Correct_PartCop(m.At(0, kWin), m.At(1, kCopyAt), 0); }, true, k);
        CheckVolume(m_b, kCopyAt, kWinSectors);
        const Bytes hive = Vec(ReadFile(TakeFile(m_b, kCopyAt * kSector, kSystem, m_dir / "cut")));
        // A hive's two sequence numbers differ while a write to it is under way. Such a hive is
        // marked as incomplete, so its mixed content is accepted here.
        const bool torn = bcd_test::PrimarySeq(hive) != bcd_test::SecondarySeq(hive);
        const KeyMap now = Keys(m_b, kCopyAt);
        EXPECT_TRUE(torn || now == before || now == after) << "neither old nor new";
        // Whatever the hive looks like, anything short of the full result must have raised a
        // warning.
        if (now != after) {
            EXPECT_GT(o.warnings, 0u) << "an unfinished fix-up reported as done\n" << o.log;
        }
    }
}

}  // namespace

namespace {

// The model's own conversion to GPT: the commit gives every partition its
// GUID, which the model keeps, so the registry names the volumes by the
// GUIDs sgdisk reads at once, with no warning.
TEST_F(CopyFixTest, ModelConversionToGptTeachesWindows) {
    const std::string kernel = Sum(m_a, kWin, "/Windows/System32/ntoskrnl.exe");
    const Outcome o = Run([&](Model& m) {
        // The images are nobody else's: the whole-disk claim is granted.
        FakeLayers layers;
        // Keeps the real layers reachable behind the fake, which replaces only the locking and
        // unlocking of the whole disk.
        layers.real = &m.Manager()->Layers();
        layers.lockFullDisk = [](uint32_t, int) { return 1; };
        layers.unlockFullDisk = [](uint32_t, int) {};
        m.Manager()->SetLayers(&layers);
        // EXPECT rather than ASSERT, because an early return from the lambda would skip the next
        // line and leave the manager pointing at a local that is gone.
        EXPECT_EQ(m.Disk(0)->ConvertToBasicGpt(1, 0, 0), 0u);
        m.Manager()->SetLayers(layers.real);
    });
    std::string out;
    ASSERT_EQ(RunShell("sgdisk -v " + Quote(m_a), &out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    EXPECT_EQ(o.warnings, 0u) << o.log;
    // The GUIDs come from the image as sgdisk reads it, not from the model, so the registry is
    // compared with what is really on the disk.
    const auto winGuid = StoredGuid(SgdiskUniqueGuid(m_a, 1));
    const auto dataGuid = StoredGuid(SgdiskUniqueGuid(m_a, 2));
    EXPECT_EQ(Keys(m_a, kWin), Expected({GuidForm(winGuid.data()), GuidForm(dataGuid.data()), {}}));
    EXPECT_EQ(Sum(m_a, kWin, "/Windows/System32/ntoskrnl.exe"), kernel);
    CheckVolume(m_a, kWin, kWinSectors);
}

}  // namespace

namespace {

// A deleted, formatted or wiped partition leaves every store of the
// computer; the other entries stay.
TEST_F(CopyFixTest, DeletedPartitionLeavesTheStores) {
    const std::string system = Sum(m_a, kWin, kSystem);
    const Outcome o = Run([](Model& m) {
        // The partition is not removed from the image; only the clean-up after a removal is run.
        // It is identified by signature and byte offset, 133120 * 512 = 68157440, which is the
        // record the data loader holds.
        Reg_Correct_PartDel(m.Computer(), kSigA, kData * kSector, 0, nullptr, nullptr);
    });
    EXPECT_EQ(o.warnings, 0u) << o.log;
    // The false leaves out the data loader, while the boot manager and the Windows loader must
    // remain unchanged.
    EXPECT_EQ(StoreNow(m_a, kWin), ExpectedStore(StoreKeys(kSigA, kWin * kSector, false)));
    EXPECT_EQ(Sum(m_a, kWin, kSystem), system) << "no registry is touched";
    CheckVolume(m_a, kWin, kWinSectors);
}

}  // namespace

namespace {

// A restore whose old signature is unknown learns the old identity from the
// volume name its archive's file name opens with, else from C:.
TEST_F(CopyFixTest, RestoreByTheArchivesVolumeName) {
    struct Case {
        const char* archive;
        bool dataVolume;  // the name is the data volume's
    };
    // The first name ends in 03, the volume listed as D:. The second ends in 01, which is C:, and
    // also has capitals and backslashes, so neither case nor the kind of separator may matter. The
    // third holds no volume name and falls back to C:.
    for (const Case c : {Case{"/backups/0e4d1a11-77a1-11ef-9a2b-806e6f6e6903_full.arc", true},
                         Case{"C:\\backups\\0E4D1A11-77A1-11EF-9A2B-806E6F6E6901.arc", false},
                         Case{"/backups/not-a-volume-name.arc", false}}) {
        SCOPED_TRACE(c.archive);
        SetUp();
        const Outcome o = Run([&](Model& m) {
            Reg_Correct_PartRst(m.At(1, kCopyAt), 0, 0, 0, 0, 0, nullptr, nullptr, 1, c.archive, 1);
        });
        EXPECT_EQ(o.warnings, 0u) << o.log;
        Names n = Original();
        (c.dataVolume ? n.d : n.c) = Mbr12(kSigB, kCopyAt * kSector);
        EXPECT_EQ(Keys(m_b, kCopyAt), Expected(n));
        CheckVolume(m_b, kCopyAt, kWinSectors);
    }
}

}  // namespace

namespace {

// A disk restore: each reference gets the length of the partition at its
// new start; one that matches no partition keeps its own.
TEST_F(CopyFixTest, DiskRestoreFillsLengthsAndTeachesWindows) {
    PtrsList<__ChangeRefItem> refs;
    // Both signatures in the reference stay 0. The old one is passed to the call as kSigA, and the
    // new one can only come from disk B.
    auto* win = new __ChangeRefItem{};
    win->srcOffset = kWin * kSector;
    win->srcLength = kWinSectors * kSector;
    win->dstOffset = kCopyAt * kSector;
    auto* stray = new __ChangeRefItem{};
    stray->srcOffset = 300000 * kSector;
    // Sector 400000 lies inside the 524288 sectors of the image but past the last partition of
    // disk B, which ends at 147456 + 81920 = 229376.
    stray->dstOffset = 400000 * kSector;
    // A value that no partition length here equals, so an overwrite would be noticed.
    stray->dstLength = 7;
    refs.AddTail(win);
    refs.AddTail(stray);
    const Outcome o = Run([&](Model& m) { Reg_Correct_DiskRst(m.Disk(1), &refs, kSigA); });
    EXPECT_EQ(o.warnings, 0u) << o.log;
    const uint64_t winLength = win->dstLength;
    const uint64_t strayLength = stray->dstLength;
    // The length started at 0 and must now be 131072 * 512 = 67108864 bytes, taken from the
    // partition that starts at kCopyAt.
    EXPECT_EQ(winLength, kWinSectors * kSector);
    EXPECT_EQ(strayLength, 7u);
    Names n = Original();
    n.c = Mbr12(kSigB, kCopyAt * kSector);
    EXPECT_EQ(Keys(m_b, kCopyAt), Expected(n));
    EXPECT_EQ(StoreNow(m_b, kCopyAt), ExpectedStore(StoreKeys(kSigB, kCopyAt * kSector)));
    CheckVolume(m_b, kCopyAt, kWinSectors);
}

}  // namespace
