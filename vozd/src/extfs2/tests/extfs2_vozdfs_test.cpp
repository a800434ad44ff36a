// The own ext volume end to end: images mke2fs fills from a source tree are
// listed, summed and mapped by vozdfs and the facade as the source and
// debugfs say; writes through vozdfs leave e2fsck clean, and a cut after
// any write is repaired by e2fsck -fy with the untouched files intact.
#include <gtest/gtest.h>

#include <sstream>

#include "vozd/src/extfs2/extfs2.h"
#include "vozd/src/extfs2/tests/ext_test_util.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using namespace ext_test;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mke2fs", "dumpe2fs", "debugfs", "e2fsck")

const std::string kVozdfs = VOZDFS_PATH;

// Returns the exit status, which the tests read as 0 for done and 99 for a run that was cut.
// Standard error is dropped, so a parser of the output sees only the program's records. The
// arguments reach the shell as they stand, so a caller quotes each path it puts in them.
int Vozdfs(const std::string& args, std::string* out = nullptr) {
    return RunShellStdout(
        Quote(kVozdfs) + " " + args + (out == nullptr ? " >/dev/null" : "") + " 2>/dev/null", out);
}

// One row of a tree, as the listings of the image and of the host folder both make it; a folder
// has size 0 in both.
struct Entry {
    char kind;
    uint64_t size;
    bool operator==(const Entry& o) const { return kind == o.kind && size == o.size; }
};

// GoogleTest prints the entries with this when two trees differ, so a file of 4097 bytes shows as
// f:4097.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.kind << ":" << e.size;
}

// `vozdfs ls -R` as path -> kind and size, lost+found left out.
std::map<std::string, Entry> Listing(const std::string& image) {
    std::string out;
    std::map<std::string, Entry> tree;
    // A failed run becomes an entry whose key has no leading slash, so it cannot match a path of
    // the host listing and the comparison shows the reason instead of a bare empty map.
    if (Vozdfs("ls -R " + Quote(image), &out) != 0) {
        tree["<ls failed>"] = {'?', 0};
        return tree;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, id, size, path;
        std::getline(fields, kind, '\t');
        std::getline(fields, id, '\t');
        std::getline(fields, size, '\t');
        // The path is read last and up to the end of the line, so a tab inside a name stays part
        // of it.
        std::getline(fields, path);
        // A prefix test: mke2fs makes this folder in the image and the source tree has none, so
        // leaving it in would make the two listings differ.
        if (path.rfind("/lost+found", 0) == 0) {
            continue;
        }
        // A folder's size depends on the file system that holds it, so it is set to 0 here and in
        // the host listing; only file and link sizes are compared.
        tree[path] = {kind[0], kind[0] == 'd' ? 0 : std::stoull(size)};
    }
    return tree;
}

// The same of a host folder (find's view).
std::map<std::string, Entry> HostListing(const std::string& root) {
    std::string out;
    // The doubled backslashes leave \t and \n for find itself to expand. %P is the path below the
    // starting folder without a leading slash, which is put in front when the row is stored, and
    // -mindepth 1 leaves out the root.
    RunShellStdout("cd " + Quote(root) + " && find . -mindepth 1 -printf '%y\\t%s\\t%P\\n'", &out);
    std::map<std::string, Entry> tree;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, size, path;
        std::getline(fields, kind, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, path);
        tree["/" + path] = {kind[0], kind[0] == 'd' ? 0 : std::stoull(size)};
    }
    return tree;
}

// `vozdfs sums` as path -> SHA-256.
std::map<std::string, std::string> Sums(const std::string& image, const std::string& path = "") {
    std::string out;
    std::map<std::string, std::string> sums;
    if (Vozdfs("sums " + Quote(image) + (path.empty() ? "" : " " + Quote(path)), &out) != 0) {
        // As with a failed listing, the key is no path, so the comparison with the expected sums
        // fails and names the cause.
        sums["<sums failed>"] = "";
        return sums;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The digest ends at the first tab and the rest of the line is the path. A line without a
        // tab is passed over.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            sums[line.substr(tab + 1)] = line.substr(0, tab);
        }
    }
    return sums;
}

// Gives the known contents the same form as Sums, so that comparing the two maps also finds a file
// that is missing or one too many.
std::map<std::string, std::string> HostSums(const std::map<std::string, std::string>& files,
                                            const std::string& prefix = "") {
    std::map<std::string, std::string> sums;
    for (const auto& [path, data] : files) {
        sums[prefix + path] = Sha256(data);
    }
    return sums;
}

std::string InfoField(const std::string& image, const std::string& name) {
    std::string out;
    Vozdfs("info " + Quote(image), &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + "\t", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "<none>";
}

// Each test gets its own temporary folder and a newly made image of the flavour, so a test may
// change the image without a later one seeing it.
class ExtVozdfsTest : public ::testing::TestWithParam<Flavour> {
protected:
    void SetUp() override {
        NEED_TOOLS();
        m_src = m_tmp / "src";
        m_files = MakeSource(m_src);
        m_image = MakeImage(m_tmp, "vol.img", GetParam(), m_src);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies can
        // rely on an image being there.
        ASSERT_FALSE(m_image.empty());
    }

    TempDir m_tmp;
    std::string m_src;
    std::map<std::string, std::string> m_files;
    std::string m_image;
};

TEST_P(ExtVozdfsTest, TreeAndSumsEqualTheSource) {
    // Taken before the first run of the program, so that the last check covers the listing, the
    // sums and the cat together.
    const std::string before = Sha256(ReadFile(m_image));
    EXPECT_EQ(Listing(m_image), HostListing(m_src));
    EXPECT_EQ(Sums(m_image), HostSums(m_files));
    std::string out;
    ASSERT_EQ(Vozdfs("cat " + Quote(m_image) + " /dir/sub/b.bin", &out), 0);
    // Compared inside EXPECT_TRUE, so a difference does not print the binary contents.
    EXPECT_TRUE(out == m_files["/dir/sub/b.bin"]);
    // Reading writes nothing.
    EXPECT_EQ(Sha256(ReadFile(m_image)), before);
}

TEST_P(ExtVozdfsTest, VolumeFactsEqualDumpe2fs) {
    EXPECT_EQ(InfoField(m_image, "type"), TypeOf(GetParam()));
    EXPECT_EQ(InfoField(m_image, "label"), DumpField(m_image, "Filesystem volume name"));
    std::string uuid = DumpField(m_image, "Filesystem UUID");
    // dumpe2fs writes the UUID in groups with dashes between them, while the serial is expected as
    // plain hex digits.
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    EXPECT_EQ(InfoField(m_image, "serial"), uuid);
    EXPECT_EQ(InfoField(m_image, "clusters"), DumpField(m_image, "Block count"));
    EXPECT_EQ(InfoField(m_image, "free clusters"), DumpField(m_image, "Free blocks"));
    EXPECT_EQ(InfoField(m_image, "cluster size"), DumpField(m_image, "Block size"));
    EXPECT_EQ(InfoField(m_image, "state"), "clean");
}

// Code 51 over every file: the runs are debugfs's blocks (holes left out).
TEST_P(ExtVozdfsTest, RetrievalPointersEqualDebugfsBlocks) {
    testing_dev::FileDevice device(m_image,
                                   testing_dev::FileDevice::Options{512, true, false, false, 0});
    // Declared after the device, so it is destroyed before the device it uses.
    testing_vol::MountedVolume v(&device, VOZD::kFsExt2);
    ASSERT_EQ(v.Mount(), api::kOk);
    uint32_t compared = 0;
    for (const auto& [path, data] : m_files) {
        // An empty file has no blocks to compare, and it does not count towards the total checked
        // at the end.
        if (data.empty()) {
            continue;
        }
        VOZD::VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(v.facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), 0), api::kOk) << path;
        // The request is laid out by hand: 8 + 8 + 2 + 2 + 4 + 4 + 4 bytes with 64-bit pointers,
        // which the assertion below holds at 32. It carries the file behind the facade's handle,
        // not that handle itself, and start 0 asks for the runs from the beginning of the file.
        struct {
            void* handle;
            uint64_t unused;
            uint16_t check;
            uint16_t unused2;
            uint32_t selector;
            uint32_t unused3;
            uint32_t start;
        } request = {handle->file, 0, 0, 0, 0, 0, 0};
        static_assert(sizeof(request) == 32);
        std::vector<uint8_t> out(64 * 1024);
        size_t got = 0;
        ASSERT_EQ(v.facade.FsIoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request),
                                       out.data(), out.size(), &got),
                  api::kOk)
            << path;
        std::vector<uint64_t> blocks;
        // The answer is a count, the first file block, then pairs of the file block where a run
        // ends and the volume block where it starts. From file block 0, the pairs (3, 1000), (5,
        // UINT32_MAX), (6, 2000) give 1000, 1001, 1002 and 2000.
        const uint32_t count = VOZD::ExtFS2::Le32(out.data(), 0);
        uint64_t vcn = VOZD::ExtFS2::Le32(out.data(), 4);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = VOZD::ExtFS2::Le32(out.data(), 8 + 8 * i);
            const uint32_t lcn = VOZD::ExtFS2::Le32(out.data(), 12 + 8 * i);
            for (uint64_t k = 0; lcn != UINT32_MAX && k < next - vcn; ++k) {
                blocks.push_back(lcn + k);
            }
            // Moves on for a hole too; otherwise the run after the hole would be counted too long.
            vcn = next;
        }
        EXPECT_EQ(blocks, BlocksOf(m_image, path)) << path;
        v.facade.Close(handle);
        ++compared;
    }
    // Keeps the test from passing when hardly any file was compared.
    EXPECT_GT(compared, 5u);
}

// put, mkdir, rm (a file and a folder tree), truncate and write: after
// each e2fsck -fn is clean, and the tree reads as the model.
TEST_P(ExtVozdfsTest, WritesLeaveE2fsckClean) {
    const std::string host = m_tmp / "host";
    std::map<std::string, std::string> put;
    RunShell("mkdir -p " + Quote(host + "/in/deep"));
    // Writes the host file and notes it under the same path, so the expected tree can be put
    // together from the same data.
    auto add = [&](const std::string& path, const std::string& data) {
        WriteFile(host + path, data);
        put[path] = data;
    };
    add("/in/one.bin", Pattern(123457, 21));
    add("/in/deep/two.txt", "two\n");
    add("/in/deep/three.bin", Pattern(1 << 20, 22));
    // An ext inode holds a short link target itself, while one of 100 characters needs a block, so
    // both ways of storing a link are written. The links are not noted in put, because the sums
    // are compared for files only.
    RunShell("ln -s one.bin " + Quote(host + "/in/short") + " && ln -s " + std::string(100, 'q') +
             " " + Quote(host + "/in/long"));
    std::string out;
    // Run after each step, so a failure names the command that caused it.
    auto clean = [&](const char* step) {
        EXPECT_EQ(Fsck(m_image, &out), 0) << step << ": " << out;
    };
    ASSERT_EQ(Vozdfs("mkdir " + Quote(m_image) + " /added"), 0);
    clean("mkdir");
    ASSERT_EQ(Vozdfs("put " + Quote(m_image) + " " + Quote(host) + " /added"), 0);
    clean("put");
    ASSERT_EQ(Vozdfs("rm " + Quote(m_image) + " /big.bin"), 0);
    clean("rm file");
    ASSERT_EQ(Vozdfs("rm " + Quote(m_image) + " /dir"), 0);
    clean("rm tree");
    ASSERT_EQ(Vozdfs("truncate " + Quote(m_image) + " /sparse.bin 1500000"), 0);
    clean("truncate");
    // Three bytes at 4094 land on 4094, 4095 and 4096, so the write crosses a block border at
    // block sizes of 1, 2 and 4 KiB.
    ASSERT_EQ(RunShell("printf 'abc' | " + Quote(kVozdfs) + " write " + Quote(m_image) +
                       " /odd.bin 4094 2>/dev/null"),
              0);
    clean("write");

    std::map<std::string, std::string> model = m_files;
    for (auto it = model.begin(); it != model.end();) {
        // Only one branch is evaluated: erase returns the iterator after the removed entry, so the
        // loop stays valid. The slash at the end of "/dir/" keeps a name that merely starts with
        // /dir.
        it = it->first == "/big.bin" || it->first.rfind("/dir/", 0) == 0 ? model.erase(it)
                                                                         : std::next(it);
    }
    // resize cuts the string or fills it up with zero bytes, which is what the file must read as
    // after truncate.
    model["/sparse.bin"].resize(1500000);
    model["/odd.bin"].replace(4094, 3, "abc");
    for (const auto& [path, data] : put) {
        model["/added" + path] = data;
    }
    EXPECT_EQ(Sums(m_image), HostSums(model));
    std::string target;
    ASSERT_EQ(Vozdfs("cat " + Quote(m_image) + " /added/in/long", &target), 0);
    EXPECT_EQ(target, std::string(100, 'q'));
    EXPECT_EQ(CatOf(m_image, "/added/in/long"), std::string(100, 'q'));
    // debugfs prints "Fast link dest" for a target kept in the inode, which shows that the short
    // link took no block.
    EXPECT_NE(Debugfs(m_image, "stat /added/in/short").find("Fast link dest: \"one.bin\""),
              std::string::npos);
    EXPECT_NE(Debugfs(m_image, "stat /added/in/long").find("Type: symlink"), std::string::npos);
    EXPECT_EQ(InfoField(m_image, "state"), "clean");
}

// Each change cut after its N-th write, for N over every write it makes:
// e2fsck -fy leaves no error behind, and the files the change does not
// touch keep their data.
TEST_P(ExtVozdfsTest, CutChangesAreRepairedAndOtherFilesKeepTheirData) {
    const std::string host = m_tmp / "host";
    RunShell("mkdir -p " + Quote(host + "/a/b"));
    WriteFile(host + "/a/one.bin", Pattern(200000, 31));
    WriteFile(host + "/a/b/two.bin", Pattern(9000, 32));
    WriteFile(host + "/a/b/three.txt", "three");
    // Kept in memory and written back before each run, so that no cut starts from the remains of
    // the one before.
    const std::string pristine = ReadFile(m_image);
    struct Change {
        std::string command;  // with IMAGE where the image goes
        std::vector<std::string> touched;
    };
    const std::vector<Change> changes = {
        {"put IMAGE " + Quote(host) + " /", {}},
        {"rm IMAGE /big.bin", {"/big.bin"}},
        {"rm IMAGE /dir", {"/dir/a.txt", "/dir/sub/b.bin", "/dir/sub/deeper/c.bin"}},
        {"truncate IMAGE /sparse.bin 5000", {"/sparse.bin"}},
        {"mkdir IMAGE /newdir", {}},
    };
    const std::map<std::string, std::string> oldSums = HostSums(m_files);
    for (const Change& change : changes) {
        // The command is split at its first space, because the option goes between the verb and
        // its arguments: "rm IMAGE /big.bin" becomes rm, --cut-after 3, the quoted image,
        // /big.bin.
        const std::string cmd = change.command.substr(0, change.command.find(' '));
        std::string rest = change.command.substr(change.command.find(' '));
        rest.replace(rest.find("IMAGE"), 5, Quote(m_image));
        auto run = [&](int64_t n) {
            return Vozdfs(cmd + " --cut-after " + std::to_string(n) + rest);
        };
        // The writes the whole change makes: the first N that lets it end.
        int64_t total = 0;
        // N doubles until the run is no longer cut. A change of 37 writes is cut at 32 and ends at
        // 64, so total is 64, an upper bound and not the exact count. If no N up to 2048 is
        // enough, total stays 0 and the assertion below fails.
        for (int64_t n = 1; n < 4096; n *= 2) {
            ASSERT_TRUE(WriteFile(m_image, pristine));
            if (run(n) != 99) {
                total = n;
                break;
            }
        }
        ASSERT_GT(total, 1) << cmd;
        uint32_t runs = 0;
        // Steps by one up to 12 and then by an eighth of the total: with 64 that is 1 to 12, then
        // 20, 28 and so on to 60.
        for (int64_t n = 1; n <= total; n += (n < 12 ? 1 : std::max<int64_t>(1, total / 8))) {
            ASSERT_TRUE(WriteFile(m_image, pristine));
            const int cut = run(n);
            EXPECT_TRUE(cut == 99 || cut == 0) << change.command << " " << n;
            std::string out;
            const int fixed = RunShell("e2fsck -fy " + Quote(m_image) + " 2>&1", &out);
            // e2fsck exits with 1 when it found errors and corrected them, which is expected after
            // a cut; higher codes mean that something was left. The read-only check that follows
            // must then find nothing.
            EXPECT_TRUE(fixed == 0 || fixed == 1)
                << change.command << " cut after " << n << ": " << out;
            EXPECT_EQ(Fsck(m_image, &out), 0)
                << change.command << " cut after " << n << ": " << out;
            std::map<std::string, std::string> sums = Sums(m_image);
            for (const auto& [path, sum] : oldSums) {
                if (std::find(change.touched.begin(), change.touched.end(), path) ==
                    change.touched.end()) {
                    // A file that is gone reads as an empty sum here and so fails the comparison
                    // as well.
                    EXPECT_EQ(sums[path], sum)
                        << change.command << " cut after " << n << " " << path;
                }
            }
            ++runs;
        }
        EXPECT_GT(runs, 2u) << change.command;
    }
}

// Debian's default ext4 at a size where mke2fs picks 4 KiB blocks and
// leaves groups uninitialised behind flex_bg: a file that fills past the
// first group, a folder and a removal keep e2fsck clean.
TEST(ExtVozdfsDefault, FilesGrowIntoUninitialisedGroups) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string src = tmp / "src";
    const std::map<std::string, std::string> files = MakeSource(src);
    const std::string image =
        MakeImage(tmp, "vol.img", Flavour{"default", "-t ext4", 1u << 30}, src);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(DumpField(image, "Block size"), "4096");
    std::string uninit;
    RunShellStdout("dumpe2fs " + Quote(image) + " 2>/dev/null | grep -c BLOCK_UNINIT", &uninit);
    // Without uninitialised groups the test would not reach the case it is for.
    ASSERT_GT(std::atoi(uninit.c_str()), 0);
    const std::string host = tmp / "host";
    RunShell("mkdir -p " + Quote(host + "/big"));
    // 150 MiB are 38400 blocks of 4 KiB, while a group with one block of bitmap covers 32768, so
    // the file cannot fit in one group.
    const std::string big = Pattern(150u << 20, 41);
    WriteFile(host + "/big/file.bin", big);
    std::string out;
    ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(host) + " /"), 0);
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    std::map<std::string, std::string> model = files;
    model["/big/file.bin"] = big;
    EXPECT_EQ(Sums(image), HostSums(model));
    ASSERT_EQ(Vozdfs("rm " + Quote(image) + " /big/file.bin"), 0);
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    EXPECT_EQ(InfoField(image, "free clusters"), DumpField(image, "Free blocks"));
}

INSTANTIATE_TEST_SUITE_P(Flavours, ExtVozdfsTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
