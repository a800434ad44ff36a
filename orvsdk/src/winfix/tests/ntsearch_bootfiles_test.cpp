// The boot files of Windows partitions: the version of kernels built with
// the mingw binutils against what pefile reads, hostile and cut kernels,
// a 16-bit USER.EXE, the edition rules of the kernel probe, and lookups on
// the host's own files.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bcd_support.h"
#include "enginetest/file_device.h"
#include "ntsearch_support.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/ntsearch_bootfiles.h"

namespace {

using namespace nt_test;
using bcd_test::CapturedLog;
using bcd_test::Str;
using bcd_test::Vec;

// Builds two kernels once for the suite, one x86_64 and one i686, and keeps their bytes together
// with the file offsets and values pefile reports for them. A test copies those bytes, changes or
// cuts the copy, puts the results on a FAT volume with Volume() and then asks the code under test
// about paths on that volume. The static members are shared by the tests, so they must be treated
// as read-only after the suite is set up.
class BootFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaving early keeps suite_ null and the kernels empty. The tool checks are repeated in
        // SetUp, because a suite-level return does not by itself stop the tests from running.
        if (!plat::testing::MissingTool({"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld",
                                         "i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp",
                                         "/usr/bin/python3"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        // BuildKernel has to run before PefileFacts, which reads the executable that the build
        // leaves in the suite's folder.
        x64_ = Vec(plat::testing::ReadFile(BuildKernel(suite_->path(), "x86_64", "10,0,19041,1")));
        x64Facts_ = PefileFacts(suite_->path() + "/kernel_x86_64.exe");
        x86_ = Vec(plat::testing::ReadFile(BuildKernel(suite_->path(), "i686", "6,1,7601,17514")));
        x86Facts_ = PefileFacts(suite_->path() + "/kernel_i686.exe");
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }
    void SetUp() override {
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd");
        // Tests look facts up with at(), which throws on an absent key. Checking the bytes and one
        // late fact here turns a failed build or a failed pefile run into a plain assertion.
        ASSERT_FALSE(x64_.empty());
        ASSERT_EQ(x64Facts_.count("data_at"), 1u);
    }

    // A FAT16 volume holding the files (path on the volume, bytes).
    void Volume(const std::vector<std::pair<std::string, Bytes>>& files,
                const std::vector<std::string>& folders) {
        // The files are staged on the host as f0, f1 and so on, so paths on the volume may repeat
        // a file name in different folders. Callers list a parent folder before its sub-folder.
        // Call this once per test: a second call would replace m_device, and TearDown tells the
        // library only about the last one.
        FatContent c;
        c.folders = folders;
        int i = 0;
        for (const auto& [path, bytes] : files) {
            const std::string local = m_dir / ("f" + std::to_string(i++));
            plat::testing::WriteFile(local, Str(bytes));
            c.files.emplace_back(local, path);
        }
        m_image = m_dir / "vol.img";
        MakeFat(m_image, 16, 16, "BOOTFILES", c);
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, false);
    }
    void TearDown() override {
        // This runs while m_device still exists, since the fixture's members are destroyed only
        // after TearDown. The pointer is null when SetUp skipped or failed before a volume was
        // made.
        if (m_device != nullptr) {
            VOZDInformRWBlockDestroy(m_device.get());
        }
    }

    // 0 and the version, or 1.
    uint32_t Version(const std::string& path, uint32_t* high, uint32_t* low, uint16_t* machine) {
        // GetFileVersion takes the find data of the same path, so the lookup comes first. A path
        // that is not found returns 2, which is neither of the results the tests expect, so a
        // mistake in building the volume cannot pass as a kernel without a version.
        tbi_FindData info;
        if (!BI_EnumFiles(m_device.get(), nullptr, info, path.c_str(), nullptr, false, nullptr)) {
            ADD_FAILURE() << path << " not found";
            return 2;
        }
        return CBootIniMan::GetFileVersion(m_device.get(), path.c_str(), info, *high, *low,
                                           *machine);
    }

    static plat::testing::TempDir* suite_;
    static Bytes x64_;
    static Bytes x86_;
    static std::map<std::string, uint64_t> x64Facts_;
    static std::map<std::string, uint64_t> x86Facts_;
    plat::testing::TempDir m_dir;
    std::string m_image;
    std::unique_ptr<testing_dev::FileDevice> m_device;
};

plat::testing::TempDir* BootFilesTest::suite_ = nullptr;
Bytes BootFilesTest::x64_;
Bytes BootFilesTest::x86_;
std::map<std::string, uint64_t> BootFilesTest::x64Facts_;
std::map<std::string, uint64_t> BootFilesTest::x86Facts_;

// The high word pair holds major and minor, the low one build and revision: 10,0,19041,1 gives 10
// << 16 | 0 = 0xA0000 for the high part. The literal checks at the end pin pefile's own answers,
// so the comparison cannot succeed on two equal but meaningless values.
TEST_F(BootFilesTest, VersionOfKernelsEqualsPefile) {
    Volume({{"/X64.EXE", x64_}, {"/X86.EXE", x86_}}, {});
    for (const auto& [path, facts] : {std::pair{"/X64.EXE", x64Facts_}, {"/X86.EXE", x86Facts_}}) {
        SCOPED_TRACE(path);
        uint32_t high = 0;
        uint32_t low = 0;
        uint16_t machine = 0;
        ASSERT_EQ(Version(path, &high, &low, &machine), 0u);
        EXPECT_EQ(high, facts.at("ms"));
        EXPECT_EQ(low, facts.at("ls"));
        EXPECT_EQ(machine, facts.at("machine"));
    }
    EXPECT_EQ(x64Facts_.at("ms"), 0xA0000u);
    EXPECT_EQ(x64Facts_.at("machine"), 0x8664u);
    EXPECT_EQ(x86Facts_.at("machine"), 0x14Cu);
}

// Every mutation aims at one structure of the walk, at the file offset
// pefile gives for it.
TEST_F(BootFilesTest, HostileKernelsGiveNoVersion) {
    // The small offsets added below are fields of the PE format. In the DOS header, 8 is the
    // header size in 16-byte paragraphs and 60 the offset of the new header; in a section header,
    // 16 is the raw size and 20 the raw offset; in a resource directory, 12 and 14 count the named
    // and the numbered entries; in an entry, 4 is the target, whose top bit marks a subdirectory.
    const auto& f = x64Facts_;
    const auto put32 = [](Bytes& b, uint64_t at, uint32_t v) { base::StoreLe32(b.data() + at, v); };
    const auto put16 = [](Bytes& b, uint64_t at, uint16_t v) { base::StoreLe16(b.data() + at, v); };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    const uint64_t rsrc = f.at("rsrc_header");
    const std::vector<Case> cases = {
        {"no MZ", [](Bytes& b) { b[0] = 'X'; }},
        {"header of fewer than four paragraphs", [&](Bytes& b) { put16(b, 8, 3); }},
        {"new header past the end", [&](Bytes& b) { put32(b, 60, uint32_t(b.size()) + 16); }},
        {"new header that wraps", [&](Bytes& b) { put32(b, 60, 0xFFFFFFF0); }},
        {"new header in the last bytes", [&](Bytes& b) { put32(b, 60, uint32_t(b.size()) - 10); }},
        {"0xFFFF sections and no .rsrc",
         [&](Bytes& b) {
             // The section's name is spoiled as well, turning .rsrc into .rsrx. Otherwise the
             // search would find the real section early and never run on through the headers that
             // the count of 0xFFFF claims.
             put16(b, f.at("sections_count_at"), 0xFFFF);
             b[rsrc + 4] = 'x';
         }},
        {"optional header of 0xFFFF bytes",
         [&](Bytes& b) { put16(b, f.at("opt_size_at"), 0xFFFF); }},
        {"resource data past the end", [&](Bytes& b) { put32(b, rsrc + 20, 0xFFFFFFF0); }},
        {"resource section of 15 bytes", [&](Bytes& b) { put32(b, rsrc + 16, 15); }},
        {"0xFFFF named entries at the root",
         [&](Bytes& b) { put16(b, f.at("root_dir") + 12, 0xFFFF); }},
        {"version type that is no subdirectory",
         [&](Bytes& b) { put32(b, f.at("type_entry") + 4, 0x10); }},
        {"subdirectory past the end",
         [&](Bytes& b) { put32(b, f.at("type_entry") + 4, 0xFFFFFFFF); }},
        {"name 2 instead of 1", [&](Bytes& b) { put32(b, f.at("name_entry"), 2); }},
        {"no language entry", [&](Bytes& b) { put16(b, f.at("lang_dir") + 14, 0); }},
        {"language entry that is a subdirectory",
         [&](Bytes& b) { put32(b, f.at("lang_entry") + 4, 0x80000000u | 0x10); }},
        {"data address below the section", [&](Bytes& b) { put32(b, f.at("data_entry"), 0); }},
        {"data address that wraps", [&](Bytes& b) { put32(b, f.at("data_entry"), 0xFFFFFFFF); }},
        {"data of 91 bytes", [&](Bytes& b) { put32(b, f.at("data_entry") + 4, 91); }},
        {"block of 91 bytes", [&](Bytes& b) { put16(b, f.at("data_at"), 91); }},
        {"value of 51 bytes", [&](Bytes& b) { put16(b, f.at("data_at") + 2, 51); }},
        {"text block", [&](Bytes& b) { put16(b, f.at("data_at") + 4, 1); }},
        {"no fixed signature", [&](Bytes& b) { put32(b, f.at("data_at") + 40, 0xFEEF04BE); }},
    };
    // The sizes 91 and 51 in the last cases are each one below what is needed. The version block
    // has 6 bytes of header, a 32-byte UTF-16 key with its terminator and 2 bytes of padding, so
    // the fixed information starts at 40; with its 52 bytes the block needs 92.
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> folders;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case changes a fresh copy, so one case's damage neither adds to the next nor
        // reaches the suite's kernel. The folder's number is the index into cases, which the
        // second loop relies on.
        Bytes b = x64_;
        cases[i].change(b);
        const std::string dir = "/W" + std::to_string(i);
        folders.push_back(dir);
        folders.push_back(dir + "/SYSTEM32");
        files.emplace_back(dir + "/SYSTEM32/NTOSKRNL.EXE", b);
    }
    Volume(files, folders);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string dir = "/W" + std::to_string(i);
        // The value 7 is a marker: a refused kernel must leave all three outputs as the caller set
        // them, not half filled.
        uint32_t high = 7;
        uint32_t low = 7;
        uint16_t machine = 7;
        EXPECT_EQ(Version(dir + "/SYSTEM32/NTOSKRNL.EXE", &high, &low, &machine), 1u);
        EXPECT_EQ(high, 7u);
        EXPECT_EQ(low, 7u);
        EXPECT_EQ(machine, 7u);
        uint16_t version = 0;
        bool nine = false;
        // The probe must also reject the folder, since its only kernel file yields no version.
        EXPECT_FALSE(CBootIniMan::ProbeWindowsDir(m_device.get(), dir.c_str(), 0, 1, &version,
                                                  &machine, &nine));
    }
}

TEST_F(BootFilesTest, CutKernelsGiveNoVersion) {
    // The 92 bytes read around the fixed information are the last the walk
    // needs; a file cut anywhere before their end is no Windows kernel.
    const uint64_t needed = x64Facts_.at("data_at") + 92;
    // The vector constructors below take iterators up to needed, so a shorter kernel would be read
    // past its end.
    ASSERT_LE(needed, x64_.size());
    std::vector<uint64_t> cuts;
    // Stepping by 37 starts with an empty file and makes the cuts fall at varying alignments. The
    // cut at needed - 1 is added by hand because the step would reach it only by chance.
    for (uint64_t n = 0; n < needed; n += 37) {
        cuts.push_back(n);
    }
    cuts.push_back(needed - 1);
    std::vector<std::pair<std::string, Bytes>> files;
    for (size_t i = 0; i < cuts.size(); ++i) {
        files.emplace_back("/CUT" + std::to_string(i), Bytes(x64_.begin(), x64_.begin() + cuts[i]));
    }
    // The counterpart to the cuts: a file that ends exactly with the last needed byte is still
    // accepted, so the bound is tested from both sides.
    files.emplace_back("/WHOLE", Bytes(x64_.begin(), x64_.begin() + needed));
    Volume(files, {});
    for (size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE(cuts[i]);
        uint32_t high = 0;
        uint32_t low = 0;
        uint16_t machine = 0;
        EXPECT_EQ(Version("/CUT" + std::to_string(i), &high, &low, &machine), 1u);
    }
    uint32_t high = 0;
    uint32_t low = 0;
    uint16_t machine = 0;
    EXPECT_EQ(Version("/WHOLE", &high, &low, &machine), 0u);
    EXPECT_EQ(high, 0xA0000u);
}

// A 16-bit executable: DOS header, NE header whose resource table holds a
// bitmap type before the version type, and the version block.
Bytes NeUserExe(uint16_t shift, uint16_t versionCount, uint16_t versionOffset) {
    // The zero fill matters, because fields not set here, such as the end of the resource table,
    // count on being 0.
    Bytes b(512, 0);
    b[0] = 'M';
    b[1] = 'Z';
    base::StoreLe16(b.data() + 8, 4);
    base::StoreLe32(b.data() + 60, 0x40);
    b[0x40] = 'N';
    b[0x41] = 'E';
    base::StoreLe16(b.data() + 0x40 + 36, 0x40);  // resource table at 0x80
    uint8_t* t = b.data() + 0x80;
    // Resource offsets are stored shifted right by this amount: with shift 4, a versionOffset of
    // 0x10 means 0x10 << 4 = 0x100, where the version block is placed below.
    base::StoreLe16(t, shift);
    base::StoreLe16(t + 2, 0x8002);  // bitmaps: one name record
    base::StoreLe16(t + 4, 1);
    base::StoreLe16(t + 10, 0x1F);
    // The second type starts at 22: 2 bytes of shift, 8 of the first type's header and 12 for its
    // single name record. Its own name record therefore starts at 30. A reader that does not step
    // over the bitmap records misses the version type.
    base::StoreLe16(t + 22, 0x8010);
    base::StoreLe16(t + 24, versionCount);
    base::StoreLe16(t + 30, versionOffset);
    // type 0 ends the table after one version name record
    uint8_t* v = b.data() + 0x100;
    // The 16-bit block has no type word and a single-byte key. The 4 bytes of lengths and 16 of
    // key, terminator included, put the fixed information at 20, and its version fields at 28 and
    // 32.
    base::StoreLe16(v, 0xE0);
    base::StoreLe16(v + 2, 52);
    std::memcpy(v + 4, "VS_VERSION_INFO", 16);
    base::StoreLe32(v + 20, 0xFEEF04BD);
    base::StoreLe32(v + 28, 0x4000A);     // 4.10
    base::StoreLe32(v + 32, 0x07CE0000);  // build 1998
    return b;
}

// One sound file and two that must be refused: a shift of 31, which moves the offset far outside
// the 512 bytes, and a version type with no name records.
TEST_F(BootFilesTest, SixteenBitUserExe) {
    Volume({{"/W98/SYSTEM/USER.EXE", NeUserExe(4, 1, 0x10)},
            {"/BADSHIFT/SYSTEM/USER.EXE", NeUserExe(31, 1, 0x10)},
            {"/NOVER/SYSTEM/USER.EXE", NeUserExe(4, 0, 0x10)}},
           {"/W98", "/W98/SYSTEM", "/BADSHIFT", "/BADSHIFT/SYSTEM", "/NOVER", "/NOVER/SYSTEM"});
    uint32_t high = 0;
    uint32_t low = 0;
    uint16_t machine = 0x1234;
    ASSERT_EQ(Version("/W98/SYSTEM/USER.EXE", &high, &low, &machine), 0u);
    EXPECT_EQ(high, 0x4000Au);
    EXPECT_EQ(low, 0x07CE0000u);
    EXPECT_EQ(machine, 0x1234u) << "a 16-bit file names no machine";
    uint16_t version = 0;
    bool nine = false;
    ASSERT_TRUE(
        CBootIniMan::ProbeWindowsDir(m_device.get(), "/W98", 0, 1, &version, &machine, &nine));
    EXPECT_TRUE(nine);
    EXPECT_EQ(version, 0x41F1u) << "Windows 98, class 15, first level";
    // Unlike GetFileVersion, which left the marker 0x1234 in place, the probe sets the machine to
    // 0 for a 16-bit system.
    EXPECT_EQ(machine, 0u);
    EXPECT_EQ(Version("/BADSHIFT/SYSTEM/USER.EXE", &high, &low, &machine), 1u);
    EXPECT_EQ(Version("/NOVER/SYSTEM/USER.EXE", &high, &low, &machine), 1u);
}

// In the expected word the top two hex digits stand for the version, the third for the class and
// the last for the level. Version 10.0 is folded to 6.4, hence 0x6430, and 3.51 keeps only the 5
// of its minor number, hence 0x3525. Files beside the kernel can decide the class: the two XP rows
// get 2 with SECPOL.MSC and 1 without it.
TEST_F(BootFilesTest, EditionAndServicePackOfTheProbe) {
    struct Dir {
        const char* name;
        uint32_t high;
        uint32_t low;
        std::vector<const char*> tools;  // files beside the kernel in SYSTEM32
        uint16_t word;
        const char* logged;
    };
    const std::vector<Dir> dirs = {
        {"XPPRO", 5 << 16 | 1, 2600u << 16 | 5512, {"SECPOL.MSC"}, 0x5122, nullptr},
        {"XPHOME", 5 << 16 | 1, 2600u << 16 | 1106, {}, 0x5111, nullptr},
        {"SRV2003",
         5 << 16 | 2,
         3790u << 16 | 1830,
         {"LLSMGR.EXE"},
         0x5231,
         "/SYSTEM32/LLSMGR.EXE"},
        {"NT351", 3 << 16 | 51, 1057u << 16 | 6, {}, 0x3525, nullptr},
        {"SRV2016",
         10 << 16 | 0,
         14393u << 16 | 0,
         {"TSECIMP.EXE"},
         0x6430,
         "/SYSTEM32/TSECIMP.EXE"},
        {"WIN81", 6 << 16 | 3, 9600u << 16 | 16384, {}, 0x6320, nullptr},
        {"NT50", 5 << 16 | 0, 2195u << 16 | 6717, {}, 0x5024, nullptr},
    };
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> folders;
    for (const Dir& d : dirs) {
        const std::string root = std::string("/") + d.name;
        folders.push_back(root);
        folders.push_back(root + "/SYSTEM32");
        // The suite's kernel with the version of the row in its fixed
        // information (after the block header and its UTF-16 key).
        Bytes kernel = x86_;
        // The fixed information starts 40 bytes into the block and its file version 8 bytes
        // further, so the two halves are at 48 and 52. All rows use the i686 kernel, which is why
        // the machine is 0x14C throughout.
        base::StoreLe32(kernel.data() + x86Facts_.at("data_at") + 48, d.high);
        base::StoreLe32(kernel.data() + x86Facts_.at("data_at") + 52, d.low);
        files.emplace_back(root + "/SYSTEM32/NTOSKRNL.EXE", kernel);
        for (const char* tool : d.tools) {
            files.emplace_back(root + "/SYSTEM32/" + tool, Vec("tool"));
        }
    }
    Volume(files, folders);
    for (const Dir& d : dirs) {
        SCOPED_TRACE(d.name);
        // Declared inside the loop so that a row is judged on its own messages, not on those of an
        // earlier row.
        CapturedLog log;
        uint16_t version = 0;
        uint16_t machine = 0;
        // Starts as true so that the check below shows the probe really cleared it.
        bool nine = true;
        ASSERT_TRUE(CBootIniMan::ProbeWindowsDir(
            m_device.get(), (std::string("/") + d.name).c_str(), 2, 3, &version, &machine, &nine));
        EXPECT_EQ(version, d.word) << std::hex << version;
        EXPECT_EQ(machine, 0x14Cu);
        EXPECT_FALSE(nine);
        // A null entry leaves the log unchecked; it does not demand that nothing was logged. The
        // disk and partition numbers in the message are the 2 and 3 passed to the probe.
        if (d.logged != nullptr) {
            EXPECT_TRUE(log.Has(std::string("\nBI: Hard Disk 2, Partition 3, found file ") +
                                d.logged + "\n"))
                << log.Text();
        }
    }
}

// With a null device the same functions work on host paths, so this test needs neither the fixture
// nor a volume. Names match without regard to case even where the host's file system tells cases
// apart.
TEST(BootFilesHost, LookupsAndWalks) {
    plat::testing::TempDir dir;
    plat::testing::WriteFile(dir / "ntldr", "loader");
    plat::testing::WriteFile(dir / "boot.ini", "[boot loader]\n");
    ::mkdir((dir / "Windows").c_str(), 0755);
    tbi_FindData info;
    ASSERT_TRUE(
        BI_EnumFiles(nullptr, nullptr, info, (dir / "NTLDR").c_str(), nullptr, false, nullptr));
    EXPECT_STREQ(info.name, "ntldr") << "the name as the folder stores it";
    EXPECT_EQ(info.size, 6u);
    EXPECT_EQ(info.flags, 0);
    EXPECT_FALSE(
        BI_EnumFiles(nullptr, nullptr, info, (dir / "BOOTMGR").c_str(), nullptr, false, nullptr));
    ASSERT_TRUE(
        BI_EnumFiles(nullptr, nullptr, info, (dir / "WIN*").c_str(), nullptr, false, nullptr));
    EXPECT_STREQ(info.name, "Windows");
    EXPECT_EQ(info.flags, kBiDirectory);
    // A walk of the folder named as such sees every entry once.
    std::vector<std::string> seen;
    // Passing the address of a handle that starts as null makes the call a walk that continues on
    // each further call; passing null instead asks for a single lookup. The handle is closed after
    // the walk has ended.
    void* handle = nullptr;
    while (BI_EnumFiles(nullptr, &handle, info, dir.path().c_str(), nullptr, true, nullptr)) {
        seen.emplace_back(info.name);
    }
    EXPECT_EQ(BI_CloseEnumFiles(nullptr, handle), 0u);
    // The host returns entries in no fixed order, so they are sorted by byte value, which puts
    // capitals before small letters. The entries "." and ".." are part of the walk, and callers
    // have to expect them.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "Windows", "boot.ini", "ntldr"}));
    // The folder itself, without a walk.
    ASSERT_TRUE(BI_EnumFiles(nullptr, nullptr, info, dir.path().c_str(), nullptr, true, nullptr));
    EXPECT_EQ(info.flags, kBiDirectory);
    EXPECT_EQ(BI_CloseEnumFiles(nullptr, nullptr), 0u);
    EXPECT_FALSE(BI_EnumFiles(nullptr, nullptr, info, "", nullptr, false, nullptr));
}

}  // namespace
