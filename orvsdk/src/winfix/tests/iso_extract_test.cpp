// Files out of ISO 9660 images made by xorriso, judged against osirrox's own
// extraction and isoinfo's Rock Ridge listing: single files, "*" folders with
// empty sub-folders, a file of several pieces, names in other case, plain
// ISO 9660 names; images whose names were patched to climb out of the
// target, or whose folders loop; images and targets on FAT volumes through
// the file-system library, checked with mtools and fsck.fat, with a cut
// after each write.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fat_support.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/iso_extract.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::WriteFile;

constexpr uint32_t kReadFailed = api::kEngRead;
constexpr uint32_t kWriteFailed = api::kEngWrite;
constexpr uint32_t kCannotOpen = api::kEngCannotOpen;
constexpr uint32_t kBadName = api::kEngPathNotValid;
constexpr size_t kBigSize = 5 * 1024 * 1024 + 123;

using fat_test::Sh;

std::string LongName() {
    return std::string(200, 'n') + " continued.txt";
}

// Every path below the folder ("/a", "/a/b" ...), folders and files.
std::set<std::string> TreeOf(const std::string& root) {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        paths.insert("/" + fs::relative(e.path(), root).string());
    }
    return paths;
}

// The paths isoinfo's Rock Ridge listing names.
std::set<std::string> IsoinfoPaths(const std::string& iso) {
    std::string out;
    EXPECT_EQ(RunShellStdout("isoinfo -R -l -i " + Quote(iso), &out), 0);
    std::set<std::string> paths;
    std::string dir;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end;
        std::string line = out.substr(at, end - at);
        at = end + 1;
        const std::string head = "Directory listing of ";
        if (line.rfind(head, 0) == 0) {
            dir = line.substr(head.size());
            continue;
        }
        const size_t bracket = line.find("]  ");
        if (bracket == std::string::npos) {
            continue;
        }
        std::string name = line.substr(bracket + 3);
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        if (name != "." && name != "..") {
            paths.insert(dir + name);
        }
    }
    return paths;
}

class IsoExtract : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool({"xorriso", "osirrox", "isoinfo"}).empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string t = suite_->path() + "/tree";
        for (const char* d :
             {"/Boot", "/deep/aaa_empty", "/deep/x/y", "/deep/zzz_empty", "/pair", "/loop/inner"}) {
            fs::create_directories(t + d);
        }
        WriteFile(t + "/a.txt", "hello\n");
        WriteFile(t + "/Boot/VmLinuz", "kernel\n");
        WriteFile(t + "/Boot/initrd.img", std::string(70000, 'i'));
        WriteFile(t + "/deep/x/y/z.bin", "zzz");
        WriteFile(t + "/deep/x/one.txt", "1");
        WriteFile(t + "/A long file name with spaces.txt", "long\n");
        WriteFile(t + "/README", "read me\n");
        // So long a name that its Rock Ridge entries go on in a continuation
        // area.
        WriteFile(t + "/" + LongName(), "spread\n");
        WriteFile(t + "/zero.bin", "");
        WriteFile(t + "/pair/xx", "crafted\n");
        WriteFile(t + "/pair/ok.txt", "fine\n");
        WriteFile(t + "/loop/inner/in.txt", "in\n");
        Sh("head -c " + std::to_string(kBigSize) + " /dev/urandom > " + Quote(t + "/big.bin"));
        iso_ = suite_->path() + "/rr.iso";
        plain_ = suite_->path() + "/plain.iso";
        Sh("xorriso -as mkisofs -R -o " + Quote(iso_) + " " + Quote(t) + " 2>&1 && " +
           "xorriso -as mkisofs -o " + Quote(plain_) + " " + Quote(t) + " 2>&1");
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("xorriso", "osirrox", "isoinfo");
        ASSERT_NE(suite_, nullptr);
    }

    // osirrox's copy of a path of the image.
    std::string Theirs(const std::string& iso, const std::string& path, const std::string& name) {
        const std::string out = m_dir / ("theirs_" + name);
        Sh("osirrox -indev " + Quote(iso) + " -extract " + Quote(path) + " " + Quote(out) +
           " 2>&1");
        return out;
    }

    static plat::testing::TempDir* suite_;
    static std::string iso_;
    static std::string plain_;
    plat::testing::TempDir m_dir;
};

plat::testing::TempDir* IsoExtract::suite_ = nullptr;
std::string IsoExtract::iso_;
std::string IsoExtract::plain_;

// One file at a time, each in the case the caller gives: the bytes osirrox
// extracts, the found flag set; the 5 MiB file ends at its exact size.
TEST_F(IsoExtract, FilesEqualOsirrox) {
    const struct {
        const char* wanted;
        const char* image;  // the name in the image
    } cases[] = {
        {"/a.txt", "/a.txt"},
        {"/BOOT/VMLINUZ", "/Boot/VmLinuz"},
        {"/boot/initrd.img", "/Boot/initrd.img"},
        {"/big.bin", "/big.bin"},
        {"/A long file name with spaces.txt", "/A long file name with spaces.txt"},
        {"/zero.bin", "/zero.bin"},
        {"/deep/x/y/z.bin", "/deep/x/y/z.bin"},
        {"/long", nullptr},  // LongName()
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        const std::string wanted = c.image != nullptr ? c.wanted : "/" + LongName();
        const std::string ours = m_dir / ("ours/" + std::to_string(i) + "/file");
        const std::string theirs =
            Theirs(iso_, c.image != nullptr ? c.image : wanted, std::to_string(i++));
        int found = 0;
        EXPECT_EQ(ExtractFileFromIso(nullptr, iso_.c_str(), nullptr, wanted.c_str(), ours.c_str(),
                                     &found, 0),
                  0u);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(RunShell("cmp " + Quote(ours) + " " + Quote(theirs)), 0);
    }
    EXPECT_EQ(fs::file_size(m_dir / "ours/3/file"), kBigSize);
}

// "*" recreates the tree below the folder under the target's parent, empty
// sub-folders first and last among their records included, as osirrox
// does; "/*" the whole image.
TEST_F(IsoExtract, FoldersEqualOsirrox) {
    for (const std::string& folder : {std::string("/deep"), std::string("/Boot"), std::string()}) {
        SCOPED_TRACE(folder);
        const std::string name = folder.empty() ? "root" : folder.substr(1);
        const std::string ours = m_dir / ("ours_" + name);
        int found = 0;
        EXPECT_EQ(ExtractFileFromIso(nullptr, iso_.c_str(), nullptr, (folder + "/*").c_str(),
                                     (ours + "/ignored").c_str(), &found, 0),
                  0u);
        EXPECT_EQ(found, 1);
        const std::string theirs = Theirs(iso_, folder.empty() ? "/" : folder, name);
        EXPECT_EQ(RunShell("diff -r " + Quote(ours) + " " + Quote(theirs)), 0)
            << Sh("diff -r " + Quote(ours) + " " + Quote(theirs) + " || true");
    }
    EXPECT_TRUE(fs::is_directory(m_dir / "ours_deep/aaa_empty"));
    EXPECT_TRUE(fs::is_directory(m_dir / "ours_deep/zzz_empty"));
}

// Every name isoinfo lists with its Rock Ridge names, and no other, comes
// out of a whole-image extraction.
TEST_F(IsoExtract, NamesAreThoseIsoinfoLists) {
    const std::string ours = m_dir / "all";
    ASSERT_EQ(
        ExtractFileFromIso(nullptr, iso_.c_str(), nullptr, "/*", (ours + "/x").c_str(), nullptr, 0),
        0u);
    const std::set<std::string> listed = IsoinfoPaths(iso_);
    EXPECT_EQ(TreeOf(ours), listed);
    EXPECT_EQ(listed.count("/A long file name with spaces.txt"), 1u);
    EXPECT_EQ(listed.count("/" + LongName()), 1u);
}

// Without Rock Ridge the identifiers lose their version and the dot before
// it; the match ignores case.
TEST_F(IsoExtract, PlainNamesLoseVersionAndDot) {
    std::string listing;
    RunShellStdout("isoinfo -l -i " + Quote(plain_), &listing);
    ASSERT_NE(listing.find("A.TXT;1"), std::string::npos) << listing;
    ASSERT_NE(listing.find("README.;1"), std::string::npos) << listing;
    for (const char* wanted : {"/a.txt", "/README", "/deep/x/y/z.bin"}) {
        SCOPED_TRACE(wanted);
        const std::string ours = m_dir / "plain";
        int found = 0;
        EXPECT_EQ(
            ExtractFileFromIso(nullptr, plain_.c_str(), nullptr, wanted, ours.c_str(), &found, 0),
            0u);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(ReadFile(ours), ReadFile(suite_->path() + "/tree" + wanted));
    }
}

// Nothing to take, or nothing to take it from: the codes, the found flag
// untouched, no file made. An empty target only looks.
TEST_F(IsoExtract, AbsentAndUnreadable) {
    const std::string target = m_dir / "t/none";
    const std::string junk = m_dir / "junk.iso";
    Sh("head -c 100000 /dev/urandom > " + Quote(junk));
    const std::string cut = m_dir / "cut.iso";
    Sh("head -c 40000 " + Quote(iso_) + " > " + Quote(cut));
    const struct {
        std::string image;
        const char* wanted;
        uint32_t result;
        int found;
    } cases[] = {
        {iso_, "/nope.txt", kReadFailed, 0},
        {iso_, "/Boot", kReadFailed, 0},  // a folder is no file
        {iso_, "/nope/*", kReadFailed, 0},
        {junk, "/a.txt", kReadFailed, 0},
        {cut, "/a.txt", kReadFailed, 1},  // listed, but its data is cut off
        {m_dir / "missing.iso", "/a.txt", kCannotOpen, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + " " + c.wanted);
        int found = 0;
        EXPECT_EQ(ExtractFileFromIso(nullptr, c.image.c_str(), nullptr, c.wanted, target.c_str(),
                                     &found, 0),
                  c.result);
        EXPECT_EQ(found, c.found);
        EXPECT_FALSE(fs::exists(m_dir / "t"));
    }
    int found = 0;
    EXPECT_EQ(ExtractFileFromIso(nullptr, iso_.c_str(), nullptr, "/boot/vmlinuz", "", &found, 0),
              0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(
        ExtractFileFromIso(nullptr, iso_.c_str(), nullptr, "/boot/vmlinuz", nullptr, nullptr, 0),
        0u);
}

// The Rock Ridge name "xx" patched into ones that would climb out of the
// target or name a folder: refused, and nothing lands outside the target
// folder. The sound file beside it still comes out.
TEST_F(IsoExtract, CraftedNamesAreRefused) {
    const std::string bytes = ReadFile(iso_);
    const std::string mark = std::string("NM\x07\x01\x00", 5) + "xx";
    const size_t at = bytes.find(mark);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(mark, at + 1), std::string::npos);
    for (const std::string& name :
         {std::string(".."), std::string("a/"), std::string("a\\"), std::string("a\0", 2)}) {
        SCOPED_TRACE(testing::PrintToString(name));
        std::string patched = bytes;
        patched.replace(at + 5, 2, name);
        const std::string iso = m_dir / "crafted.iso";
        ASSERT_TRUE(WriteFile(iso, patched));
        fs::remove_all(m_dir / "out");
        fs::create_directories(m_dir / "out/sub");
        EXPECT_EQ(ExtractFileFromIso(nullptr, iso.c_str(), nullptr, "/pair/*",
                                     (m_dir / "out/sub/t").c_str(), nullptr, 0),
                  kBadName);
        EXPECT_EQ(TreeOf(m_dir / "out"), (std::set<std::string>{"/sub", "/sub/ok.txt"}));
        // Asked for by that name, it is refused too.
        EXPECT_EQ(ExtractFileFromIso(nullptr, iso.c_str(), nullptr, ("/pair/" + name).c_str(),
                                     (m_dir / "out/sub/u").c_str(), nullptr, 0),
                  name.find('\0') != std::string::npos ? kReadFailed : kBadName);
        EXPECT_FALSE(fs::exists(m_dir / "out/sub/u"));
    }
}

// The record of BIG.BIN made two, as level 3 records a file past 4 GiB:
// its first 2 MiB flagged as continued, the rest right behind them. The
// records after it in its folder's block move up to make room.
std::string SplitInTwo(std::string bytes) {
    const std::string id(
        "\x09"
        "BIG.BIN;1",
        10);
    const size_t at = bytes.find(id);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t record = at - 32;
    const size_t length = uint8_t(bytes[record]);
    const size_t block = record / 2048 * 2048;
    size_t used = record;
    while (used < block + 2048 && bytes[used] != 0) {
        used += uint8_t(bytes[used]);
    }
    if (used + length > block + 2048) {
        return std::string();
    }
    std::string first = bytes.substr(record, length);
    std::string second = first;
    auto both = [](std::string& r, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            r[at + i] = char(v >> (8 * i));
            r[at + 7 - i] = char(v >> (8 * i));
        }
    };
    const uint32_t extent = uint8_t(first[2]) | uint8_t(first[3]) << 8 | uint8_t(first[4]) << 16 |
                            uint32_t(uint8_t(first[5])) << 24;
    const uint32_t whole = uint8_t(first[10]) | uint8_t(first[11]) << 8 | uint8_t(first[12]) << 16 |
                           uint32_t(uint8_t(first[13])) << 24;
    both(first, 10, 2 << 20);
    first[25] = char(uint8_t(first[25]) | 0x80);
    both(second, 2, extent + (2 << 20) / 2048);
    both(second, 10, whole - (2 << 20));
    bytes.replace(record, length, first + second);
    bytes.erase(block + 2048, length);  // the block's free tail, as much
    return bytes;
}

// A file in two extents comes out whole, as osirrox reads it; a record
// flagged as continued that another file follows is refused rather than
// written from its first part alone.
TEST_F(IsoExtract, FilesOfSeveralExtents) {
    const std::string split = SplitInTwo(ReadFile(iso_));
    ASSERT_FALSE(split.empty()) << "no room for a second record";
    const std::string iso = m_dir / "split.iso";
    ASSERT_TRUE(WriteFile(iso, split));
    const std::string theirs = Theirs(iso, "/big.bin", "split");
    EXPECT_EQ(fs::file_size(theirs), kBigSize);
    const std::string ours = m_dir / "ours.bin";
    int found = 0;
    ASSERT_EQ(
        ExtractFileFromIso(nullptr, iso.c_str(), nullptr, "/big.bin", ours.c_str(), &found, 0), 0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(RunShell("cmp " + Quote(ours) + " " + Quote(theirs)), 0);
    // Through "*" too.
    ASSERT_EQ(ExtractFileFromIso(nullptr, iso.c_str(), nullptr, "/*", (m_dir / "all/x").c_str(),
                                 nullptr, 0),
              0u);
    EXPECT_EQ(RunShell("cmp " + Quote(m_dir / "all/big.bin") + " " + Quote(theirs)), 0);

    std::string bytes = ReadFile(iso_);
    const size_t id =
        bytes.find(std::string("\x07"
                               "A.TXT;1",
                               8));
    ASSERT_NE(id, std::string::npos);
    bytes[id - 32 + 25] = char(uint8_t(bytes[id - 32 + 25]) | 0x80);
    const std::string broken = m_dir / "multi.iso";
    ASSERT_TRUE(WriteFile(broken, bytes));
    EXPECT_EQ(ExtractFileFromIso(nullptr, broken.c_str(), nullptr, "/a.txt",
                                 (m_dir / "out/a").c_str(), &found, 0),
              kReadFailed);
    EXPECT_FALSE(fs::exists(m_dir / "out"));
}

// A folder whose record points back at the root: the walk ends, and what
// it reached once comes out once.
TEST_F(IsoExtract, LoopingFoldersEnd) {
    std::string bytes = ReadFile(iso_);
    const uint32_t root =
        base::LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + 32768 + 156 + 2);
    // The record of /loop/inner: identifier "INNER" (ISO 9660 name).
    const size_t id = bytes.find(std::string("\x05INNER", 6));
    ASSERT_NE(id, std::string::npos);
    const size_t record = id - 32;
    ASSERT_EQ(uint8_t(bytes[record + 25]) & 2, 2);
    auto* p = reinterpret_cast<uint8_t*>(bytes.data()) + record;
    base::StoreLe32(p + 2, root);
    base::StoreBe32(p + 6, root);
    const std::string iso = m_dir / "loop.iso";
    ASSERT_TRUE(WriteFile(iso, bytes));
    const std::string ours = m_dir / "all";
    EXPECT_EQ(
        ExtractFileFromIso(nullptr, iso.c_str(), nullptr, "/*", (ours + "/x").c_str(), nullptr, 0),
        0u);
    EXPECT_TRUE(fs::exists(ours + "/a.txt"));
    EXPECT_TRUE(fs::is_directory(ours + "/loop/inner"));
    EXPECT_FALSE(fs::exists(ours + "/loop/inner/a.txt"));

    // A folder claiming the whole image from sector 0 overlaps every other:
    // more folder sectors than the image has end the walk as damaged.
    base::StoreLe32(p + 2, 0);
    base::StoreBe32(p + 6, 0);
    base::StoreLe32(p + 10, uint32_t(bytes.size()));
    base::StoreBe32(p + 14, uint32_t(bytes.size()));
    ASSERT_TRUE(WriteFile(iso, bytes));
    EXPECT_EQ(
        ExtractFileFromIso(nullptr, iso.c_str(), nullptr, "/*", (ours + "2/x").c_str(), nullptr, 0),
        kReadFailed);
}

// A file that cannot be made (a folder of its name is there) fails the
// extraction with the write code once its sector is done: the files beside
// it are written.
TEST_F(IsoExtract, UnwritableTargetFails) {
    const std::string ours = m_dir / "root";
    fs::create_directories(ours + "/README");
    int found = 0;
    EXPECT_EQ(
        ExtractFileFromIso(nullptr, iso_.c_str(), nullptr, "/*", (ours + "/x").c_str(), &found, 0),
        kWriteFailed);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(ReadFile(ours + "/a.txt"), "hello\n");
    EXPECT_EQ(ReadFile(ours + "/zero.bin"), "");
    EXPECT_TRUE(fs::is_directory(ours + "/README"));
}

// Images and targets on FAT volumes, through the file-system library.
class IsoOnFat : public IsoExtract {
protected:
    void SetUp() override {
        IsoExtract::SetUp();
        ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mtype", "mdir", "mattrib", "fsck.fat");
    }
    fat_test::FatVolume& Volume(const nt_test::FatContent& content = {}) {
        m_volume = std::make_unique<fat_test::FatVolume>(m_dir / "vol.img", content);
        return *m_volume;
    }
    std::unique_ptr<fat_test::FatVolume> m_volume;
};

// Onto the volume: the tree of "/deep/*" and the big file, as mtype reads
// them; hidden and system on the files and their folders; the volume whole.
TEST_F(IsoOnFat, TargetOnVolume) {
    fat_test::FatVolume& v = Volume();
    int found = 0;
    ASSERT_EQ(
        ExtractFileFromIso(nullptr, iso_.c_str(), v.device(), "/deep/*", "/DEST/x", &found, 1), 0u);
    ASSERT_EQ(
        ExtractFileFromIso(nullptr, iso_.c_str(), v.device(), "/big.bin", "/BIG.BIN", nullptr, 0),
        0u);
    v.Close();
    EXPECT_TRUE(v.Clean());
    EXPECT_EQ(v.Type("/DEST/x/y/z.bin"), "zzz");
    EXPECT_EQ(v.Type("/DEST/x/one.txt"), "1");
    EXPECT_EQ(v.Type("/BIG.BIN"), ReadFile(Theirs(iso_, "/big.bin", "big")));
    const std::string listed =
        Sh("MTOOLS_SKIP_CHECK=1 mdir -/ -a -b -i " + Quote(v.image()) + " ::/");
    for (const char* p : {"::/DEST/aaa_empty", "::/DEST/zzz_empty", "::/DEST/x/y/z.bin"}) {
        EXPECT_NE(listed.find(p), std::string::npos) << p << "\n" << listed;
    }
    const std::string attributes =
        Sh("MTOOLS_SKIP_CHECK=1 mattrib -/ -i " + Quote(v.image()) + " ::/DEST");
    for (const char* p : {"::/DEST/x/y/z.bin", "::/DEST/x/y"}) {
        const size_t line = attributes.find(p);
        ASSERT_NE(line, std::string::npos) << attributes;
        const size_t from = attributes.rfind('\n', line) + 1;
        const std::string flags = attributes.substr(from, line - from);
        EXPECT_NE(flags.find('H'), std::string::npos) << p << ": " << flags;
        EXPECT_NE(flags.find('S'), std::string::npos) << p << ": " << flags;
    }
    EXPECT_EQ(v.Type("/BIG.BIN").size(), kBigSize);
}

// The image on the volume, the target on the host; the volume is only read.
TEST_F(IsoOnFat, ImageOnVolume) {
    nt_test::FatContent content;
    content.files.emplace_back(iso_, "/IMG/RR.ISO");
    fat_test::FatVolume& v = Volume(content);
    const std::string before = plat::testing::Sha256Of(v.image());
    const std::string ours = m_dir / "out/vmlinuz";
    int found = 0;
    EXPECT_EQ(ExtractFileFromIso(v.device(), "/IMG/RR.ISO", nullptr, "/boot/vmlinuz", ours.c_str(),
                                 &found, 0),
              0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(ReadFile(ours), "kernel\n");
    EXPECT_EQ(ExtractFileFromIso(v.device(), "/IMG/NONE.ISO", nullptr, "/a.txt", ours.c_str(),
                                 nullptr, 0),
              kCannotOpen);
    v.Close();
    EXPECT_EQ(plat::testing::Sha256Of(v.image()), before);
}

// A refusal (nothing matches) writes nothing to the target volume.
TEST_F(IsoOnFat, RefusalWritesNothing) {
    fat_test::FatVolume& v = Volume();
    const std::string before = plat::testing::Sha256Of(v.image());
    EXPECT_EQ(
        ExtractFileFromIso(nullptr, iso_.c_str(), v.device(), "/nope.bin", "/NOPE.BIN", nullptr, 0),
        kReadFailed);
    v.Close();
    EXPECT_EQ(plat::testing::Sha256Of(v.image()), before);
}

// The device cut after each write of an extraction onto the volume: no
// damage but leaked clusters for fsck.fat, and an extraction that answered
// 0 left every file whole.
TEST_F(IsoOnFat, CutAfterEachWrite) {
    fat_test::FatVolume& v = Volume();
    const std::string fresh = m_dir / "fresh.img";
    fs::copy_file(v.image(), fresh);
    ASSERT_EQ(ExtractFileFromIso(nullptr, iso_.c_str(), v.device(), "/boot/*", "/B/x", nullptr, 0),
              0u);
    v.Close();
    const uint64_t total = v.device()->writes;
    ASSERT_GT(total, 3u);
    const std::string initrd = ReadFile(Theirs(iso_, "/Boot/initrd.img", "initrd"));
    for (uint64_t k = 0; k <= total; ++k) {
        SCOPED_TRACE(k);
        fs::copy_file(fresh, v.image(), fs::copy_options::overwrite_existing);
        v.Open();
        v.device()->writeLimit = k;
        const uint32_t r =
            ExtractFileFromIso(nullptr, iso_.c_str(), v.device(), "/boot/*", "/B/x", nullptr, 0);
        v.Close();
        EXPECT_EQ(r == 0, k >= total) << std::hex << r;
        const std::string damage = fat_test::FatDamage(v.image());
        EXPECT_EQ(damage, "");
        if (!damage.empty()) {
            break;
        }
        if (r == 0) {
            EXPECT_EQ(v.Type("/B/VmLinuz"), "kernel\n");
            EXPECT_EQ(v.Type("/B/initrd.img"), initrd);
        }
    }
}

}  // namespace
