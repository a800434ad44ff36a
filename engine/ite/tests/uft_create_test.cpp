// Source trees created in real target volumes: NTFS made by mkntfs and our
// driver, copied to NTFS of another cluster size and to FAT32, and judged
// by sleuthkit, ntfs-3g and dosfstools; synchronisation of a target
// directory; the type checks before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "ite/ufile_tree.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

using namespace ite;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_dev::FileDevice;
using testing_dev::MessageSink;
using testing_services::EngineServices;

// Used for the source and for the target scan in SyncTest. Keeping small data in the tree is what
// lets small.txt be written complete while objects are created, which the test of the cut copy
// depends on.
constexpr uint64_t kScanFlags = kScanInfoMask | kScanKeepSmallData;

// A clock that stands still, so that no time taken from it varies between runs. The fixture holds
// it as a member, which is why Destroy releases nothing.
class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

std::string Sh(const std::string& command) {
    std::string out;
    const int rc = RunShell(command + " 2>&1", &out);
    // EXPECT is used because ASSERT can't return from a function with a result. A failing command
    // marks the test as failed with its output, and the caller goes on with whatever was printed.
    EXPECT_EQ(rc, 0) << command << "\n" << out;
    return out;
}

std::string Vozdfs() {
    return Quote(plat::testing::Vozdfs());
}

// The names a volume holds as sleuthkit lists them: "d path" or "r path",
// without the file system's own files and without deleted entries.
std::set<std::string> Names(const std::string& image) {
    std::set<std::string> names;
    // A line such as "r/r 66-128-1:", a tab and "docs/f4096" becomes "r docs/f4096". The type
    // letter stays in the entry, so a file turned into a directory would be noticed. A named
    // stream appears as an entry of its own with a colon in the path.
    std::istringstream in(Sh("fls -r -p " + Quote(image)));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        // Lines without a tab carry no name, and " * " is how fls marks a deleted entry.
        if (tab == std::string::npos || line.find(" * ") != std::string::npos)
            continue;
        const std::string path = line.substr(tab + 1);
        // Names beginning with a dollar sign are left out at the root and further down, because
        // NTFS keeps its own files under such names and they differ between volumes.
        if (path.empty() || path[0] == '$' || path.find("/$") != std::string::npos)
            continue;
        names.insert(std::string(1, line[0]) + " " + path);
    }
    return names;
}

// Path -> (modification time, SHA-256 of the data) for the regular files;
// fls -m gives the times, the reader the data.
struct FileSeen {
    std::string mtime;
    std::string sha;
};
std::map<std::string, FileSeen> Files(const std::string& image, bool ntfs) {
    std::map<std::string, FileSeen> files;
    std::istringstream in(Sh("fls -r -m / " + Quote(image)));
    for (std::string line; std::getline(in, line);) {
        // md5|name|inode|mode|uid|gid|size|atime|mtime|ctime|crtime
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string part; std::getline(ls, part, '|');)
            f.push_back(part);
        // The body format has 11 fields, and short lines are skipped before any field is read.
        // Only "r/r" is accepted: a regular file both in the name entry and in the metadata.
        if (f.size() < 11 || f[3].empty() || f[3][0] != 'r' || f[3].find("r/r") != 0)
            continue;
        std::string path = f[1];
        // Leaves out deleted names, the file system's own files, named streams and entries to
        // which fls adds a remark in brackets. The map thus has one entry per real path.
        if (path.find("(deleted") != std::string::npos || path.find("/$") != std::string::npos ||
            path.find(":") != std::string::npos || path.find(" (") != std::string::npos) {
            continue;
        }
        // On NTFS the file is read by its path, elsewhere by its number. For a number like
        // 66-128-1 only the part before the first hyphen is used. Without a hyphen, find gives
        // npos and substr keeps the whole number.
        const std::string reader =
            ntfs ? "ntfscat -f " + Quote(image) + " " + Quote(path)
                 : "icat " + Quote(image) + " " + f[2].substr(0, f[2].find('-'));
        std::string sha = Sh(reader + " | sha256sum");
        // Field 8 is the modification time, kept as text. Of the sha256sum output only the 64 hex
        // digits are kept, without the file name behind them.
        files[path] = {f[8], sha.substr(0, 64)};
    }
    return files;
}

std::string ImageSha(const std::string& image) {
    // Covers the whole image, so a single byte written anywhere in the volume changes it.
    return Sh("sha256sum " + Quote(image)).substr(0, 64);
}

// A source NTFS: directories, files of 4095 and 4096 bytes and a larger
// one, a resident file with a named stream, a hard link made by our driver.
void MakeSourceNtfs(const TempDir& dir, const std::string& image) {
    const std::string host = dir / "host";
    Sh("mkdir -p " + Quote(host + "/docs/deep") + " " + Quote(host + "/empty") + " " +
       Quote(host + "/keep"));
    // The sizes sit around the cluster size of 4096: one byte less, exactly one cluster, and
    // 300000 bytes, which need 74 clusters with the last one partly filled. Random contents make a
    // mix-up of files or clusters visible in the hashes.
    Sh("head -c 4095 /dev/urandom > " + Quote(host + "/docs/f4095"));
    Sh("head -c 4096 /dev/urandom > " + Quote(host + "/docs/f4096"));
    Sh("head -c 300000 /dev/urandom > " + Quote(host + "/docs/deep/big.bin"));
    Sh("echo small > " + Quote(host + "/small.txt"));
    Sh("echo kept > " + Quote(host + "/keep/k.txt"));
    // The image is made at its size first, as mkntfs formats the file in place. -F is needed
    // because the target is no block device.
    Sh("truncate -s 48M " + Quote(image) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(image));
    Sh(Vozdfs() + " put " + Quote(image) + " " + Quote(host) + " /");
    // The link is made after the upload, since the file it points to must already be in the
    // volume.
    Sh(Vozdfs() + " ln " + Quote(image) + " /docs/f4096 /docs/link4096");
    Sh("echo stream-data > " + Quote(dir / "sd"));
    // Writes the named stream "extra" next to the unnamed data of small.txt, which therefore has
    // to exist already.
    Sh("ntfscp -q -f -N extra " + Quote(image) + " " + Quote(dir / "sd") + " /small.txt");
}

// Path -> modification time of the directories, as fls -m gives them.
std::map<std::string, std::string> DirTimes(const std::string& image) {
    std::map<std::string, std::string> times;
    std::istringstream in(Sh("fls -r -m / " + Quote(image)));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string part; std::getline(ls, part, '|');)
            f.push_back(part);
        // rfind with position 0 tests whether the mode starts with "d/d", so only directories are
        // kept. The tests compare these times as text.
        if (f.size() >= 11 && f[3].rfind("d/d", 0) == 0 && f[1].find("/$") == std::string::npos)
            times[f[1]] = f[8];
    }
    return times;
}

class CreateTreeTest : public ::testing::Test {
public:
    void SetUp() override {
        // The clock is registered before any tree is created, so every tree made from this
        // registry finds it there.
        env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
        const std::string missing =
            plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "fls", "icat",
                                        "istat", "mkfs.fat", "fsck.fat", "sha256sum"});
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing);
        }
        src = dir / "src.img";
        // Each test gets a source volume of its own, so a test may write into it, as the paging
        // file test does.
        MakeSourceNtfs(dir, src);
    }
    // Scans the source; answers the tree or null.
    UFileTree* Scan(FileDevice* device) {
        UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
        // The null test follows the EXPECT because this function returns a value and can't use
        // ASSERT. Errors of Init or ScanFS are reported as test failures, but the tree is still
        // returned.
        EXPECT_NE(tree, nullptr);
        if (tree == nullptr)
            return nullptr;
        EXPECT_EQ(tree->Init(device, nullptr, false), api::kOk);
        EXPECT_EQ(tree->ScanFS(kScanFlags, 1, nullptr, nullptr), api::kOk);
        return tree;
    }
    // The three passes of a copy, then the times of files with late data.
    Result Copy(const std::string& target, uint64_t options, const char* include = nullptr,
                bool copyData = true) {
        // The devices are declared before the tree exists and close when the function ends, after
        // the tree has been destroyed. The tree holds a pointer to the source device throughout.
        FileDevice s(src, false), d(target, false);
        EXPECT_TRUE(s.ok() && d.ok());
        UFileTree* tree = Scan(&s);
        if (tree == nullptr)
            return api::kErrNoMemory;
        // Objects first, then their data, then the times of the files whose data came late. Each
        // pass runs only if the one before succeeded, so the first error is the one returned.
        Result r = tree->CreateFileTree(&d, options, 1, nullptr, nullptr, include);
        if (r == api::kOk && copyData && (options & 0x2000) == 0)
            r = tree->CopyData(&d, false);
        // The times go last because a file without its late data must not carry the source's time
        // yet. With copyData false both this and the data pass are left out, which imitates a copy
        // cut short.
        if (r == api::kOk && copyData)
            r = tree->SetDataTimes(&d);
        tree->Destroy();
        return r;
    }

    EngineServices env{false};
    FixedTime clock;
    TempDir dir;
    std::string src;
};

TEST_F(CreateTreeTest, NtfsToNtfsOfAnotherClusterSizeKeepsNamesDataTimesStreamsLinks) {
    const std::string dst = dir / "dst.img";
    // Clusters of 8192 bytes against 4096 in the source, so runs can't be carried over one to one
    // and the allocation has to be worked out anew.
    Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 8192 " + Quote(dst));
    ASSERT_EQ(Copy(dst, 0), api::kOk);
    // -n only looks and repairs nothing. Sh fails the test if the exit code isn't 0.
    Sh("ntfsfix -n " + Quote(dst));
    std::set<std::string> want = Names(src);
    EXPECT_EQ(Names(dst), want);
    const auto a = Files(src, true), b = Files(dst, true);
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [path, seen] : a) {
        // ASSERT stops the test at a missing path, because the at() calls below would throw on it.
        ASSERT_TRUE(b.count(path)) << path;
        EXPECT_EQ(b.at(path).sha, seen.sha) << path;
        EXPECT_EQ(b.at(path).mtime, seen.mtime) << path;
    }
    // The named stream, and one object behind both names of the hard link.
    EXPECT_EQ(Sh("ntfscat -f -a 0x80 -n extra " + Quote(dst) + " /small.txt"), "stream-data\n");
    const std::string listing = Sh("fls -r -p " + Quote(dst));
    // The tab and line end around the path make it match as a whole, not as the tail of a longer
    // one. From there the search goes back to the last space and reads up to the first hyphen:
    // "r/r 66-128-1:" gives "66".
    auto inodeOf = [&](const std::string& path) {
        const size_t at = listing.find("\t" + path + "\n");
        // For a missing name the answer contains the path itself, so two missing names never
        // compare as equal.
        if (at == std::string::npos)
            return std::string("?") + path;
        const size_t start = listing.rfind(' ', at) + 1;
        return listing.substr(start, listing.find('-', start) - start);
    };
    EXPECT_EQ(inodeOf("docs/f4096"), inodeOf("docs/link4096"));
    // Both listings are sorted, so only the names count and not the order in which ntfsls prints
    // them.
    EXPECT_EQ(Sh("ntfsls -f " + Quote(dst) + " -p /docs | sort"),
              Sh("ntfsls -f " + Quote(src) + " -p /docs | sort"));

    // A rerun finds everything in place and changes nothing a reader sees.
    ASSERT_EQ(Copy(dst, 0), api::kOk);
    Sh("ntfsfix -n " + Quote(dst));
    EXPECT_EQ(Names(dst), want);
    // The rerun is checked against the source again, not against the first result, so a shift that
    // built up over the two copies would show.
    const auto c = Files(dst, true);
    for (const auto& [path, seen] : a) {
        ASSERT_TRUE(c.count(path)) << path;
        EXPECT_EQ(c.at(path).sha, seen.sha) << path;
        EXPECT_EQ(c.at(path).mtime, seen.mtime) << path;
    }
}

TEST_F(CreateTreeTest, NtfsToFat32MakesPlainFilesEachNameItsOwn) {
    const std::string dst = dir / "fat.img";
    Sh("truncate -s 64M " + Quote(dst) + " && mkfs.fat -F 32 " + Quote(dst));
    ASSERT_EQ(Copy(dst, 0), api::kOk);
    // With -n fsck.fat changes nothing, and Sh turns a nonzero exit code into a test failure.
    Sh("fsck.fat -n " + Quote(dst));
    std::set<std::string> want;
    // Entries with a colon are named streams, for which FAT has no place, so they are taken out of
    // the expected set. Both names of the hard link stay in.
    for (const std::string& n : Names(src))
        if (n.find(':') == std::string::npos)
            want.insert(n);
    EXPECT_EQ(Names(dst), want);
    const auto a = Files(src, true), b = Files(dst, false);
    for (const auto& [path, seen] : a) {
        ASSERT_TRUE(b.count(path)) << path;
        EXPECT_EQ(b.at(path).sha, seen.sha) << path;
        // FAT keeps even seconds.
        const long long ta = std::stoll(seen.mtime), tb = std::stoll(b.at(path).mtime);
        // A time such as 1001 can't be stored and becomes 1000 or 1002, so the two volumes are
        // allowed to differ by up to two seconds.
        EXPECT_LE(std::llabs(ta - tb), 2) << path;
    }
    // mtools reads the same long names.
    const std::string mdir = Sh("mdir -/ -b -i " + Quote(dst) + " ::");
    // A second reader with its own code for long names, so the result doesn't rest on sleuthkit
    // alone.
    for (const char* name : {"::/docs/deep/big.bin", "::/docs/f4095", "::/docs/link4096",
                             "::/small.txt", "::/keep/k.txt"})
        EXPECT_NE(mdir.find(name), std::string::npos) << name << "\n" << mdir;
    // The two names of the hard link are two files on FAT.
    const std::string listing = Sh("fls -r -p " + Quote(dst));
    EXPECT_NE(listing.find("docs/link4096"), std::string::npos);
    EXPECT_NE(listing.find("docs/f4096"), std::string::npos);
}

// A copy cut after the object creation leaves the files whose data comes
// later with the earliest time NTFS keeps, so that a rerun never takes them
// for complete; the rerun then makes them equal.
TEST_F(CreateTreeTest, FilesWaitingForTheirDataNeverLookComplete) {
    const std::string dst = dir / "cut.img";
    Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(dst));
    // Option 0x2000 together with copyData false: the objects are created, but neither the data
    // pass nor the pass that sets the times is run.
    ASSERT_EQ(Copy(dst, 0x2000, nullptr, false), api::kOk);
    Sh("ntfsfix -n " + Quote(dst));
    const auto a = Files(src, true), cut = Files(dst, true);
    ASSERT_TRUE(cut.count("/docs/deep/big.bin"));
    // Only a modification time that differs from the source's tells a later copy that this file
    // still lacks its data.
    EXPECT_NE(cut.at("/docs/deep/big.bin").mtime, a.at("/docs/deep/big.bin").mtime);
    std::string inode = Sh("ifind -n /docs/deep/big.bin " + Quote(dst));
    // Strips the line end so that the number can be put into the next command. If there were
    // nothing but line ends, npos + 1 is 0 and the whole string would be erased.
    inode.erase(inode.find_last_not_of("\n") + 1);
    const std::string stat = Sh("istat " + Quote(dst) + " " + inode);
    // One tick past NTFS's epoch (sleuthkit prints it past its own wrap).
    const size_t line = stat.find("File Modified:\t");
    ASSERT_NE(line, std::string::npos) << stat;
    // Only the text from the label to the end of its line is searched. The fraction .000000100 is
    // 100 nanoseconds, one NTFS tick.
    EXPECT_NE(stat.substr(line, stat.find('\n', line) - line).find(".000000100 (UTC)"),
              std::string::npos)
        << stat;
    // Data kept in the tree is written at creation and keeps its time.
    EXPECT_EQ(cut.at("/small.txt").mtime, a.at("/small.txt").mtime);
    // A full copy over the cut one. It has to finish the waiting files and leave the complete ones
    // equal, both in data and in time.
    ASSERT_EQ(Copy(dst, 0), api::kOk);
    const auto done = Files(dst, true);
    for (const auto& [path, seen] : a) {
        ASSERT_TRUE(done.count(path)) << path;
        EXPECT_EQ(done.at(path).sha, seen.sha) << path;
        EXPECT_EQ(done.at(path).mtime, seen.mtime) << path;
    }
}

TEST_F(CreateTreeTest, AFileOf4GiBTowardFatIsRefusedBeforeAnythingIsWritten) {
    const std::string fat = dir / "fat.img";
    Sh("truncate -s 64M " + Quote(fat) + " && mkfs.fat -F 32 " + Quote(fat));
    const std::string ntfs = dir / "ntfs.img";
    Sh("truncate -s 64M " + Quote(ntfs) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(ntfs));
    // Taken before the attempt, so the comparison at the end proves that the refusal came before
    // the first write.
    const std::string before = ImageSha(fat);
    FileDevice s(src, false);
    UFileTree* tree = Scan(&s);
    ASSERT_NE(tree, nullptr);
    // The scanned big file made 4 GiB long in the tree (a sparse file of
    // that size on the source would say the same).
    NameNode* docs = tree->FindNameNode(&tree->rootNode, 1, "docs", false, true, false);
    ASSERT_NE(docs, nullptr);
    NameNode* deep = tree->FindNameNode(docs, 1, "deep", false, true, false);
    ASSERT_NE(deep, nullptr);
    NameNode* big = tree->FindNameNode(deep, 1, "big.bin", false, false, true);
    ASSERT_NE(big, nullptr);
    // 4 GiB is 4294967296 bytes, one more than a 32-bit file size can express. Only the size in
    // the tree is changed; the file in the image stays at 300000 bytes.
    big->info->size = 0x100000000ull;
    {
        // The inner block closes the target device before the image is hashed, so nothing written
        // late could escape the comparison.
        FileDevice d(fat, false);
        EXPECT_EQ(tree->CreateFileTree(&d, 0x2000, 1, nullptr, nullptr, nullptr),
                  api::kErrIncompatible);
    }
    EXPECT_EQ(ImageSha(fat), before);
    // Toward NTFS the same tree passes the check.
    EXPECT_EQ(tree->CanBeConverted(kFsNtfs, false), api::kOk);
    tree->Destroy();
}

TEST_F(CreateTreeTest, ConversionCheckCases) {
    FileDevice s(src, false);
    UFileTree* tree = Scan(&s);
    ASSERT_NE(tree, nullptr);
    NameNode* big = tree->FindNameNode(
        tree->FindNameNode(tree->FindNameNode(&tree->rootNode, 1, "docs", false, true, false), 1,
                           "deep", false, true, false),
        1, "big.bin", false, false, true);
    ASSERT_NE(big, nullptr);
    NameNode* small = tree->FindNameNode(&tree->rootNode, 1, "small.txt", false, false, true);
    ASSERT_NE(small, nullptr);
    MessageSink sink;
    // The sink is a local of this test, so the pointer to it is taken out of the tree again before
    // Destroy.
    tree->msg = &sink;
    struct Case {
        const char* what;
        uint64_t size;
        bool bigSelected;
        bool bigExcluded;
        bool encrypted;
        int answer;
        uint64_t target;
        bool wholeVolume;
        Result want;
    };
    // The border is tested from both sides: 0xFFFFFFFF passes and 0x100000000 doesn't. A file that
    // is unselected or excluded by name doesn't count. An encrypted file raises a question, where
    // 6 cancels and 7 goes on. With the same type and no whole volume, neither size nor encryption
    // is looked at.
    const Case cases[] = {
        {"4 GiB toward FAT32", 0x100000000ull, true, false, false, 0, kFsFat32, false,
         api::kErrIncompatible},
        {"4 GiB toward FAT16", 0x100000000ull, true, false, false, 0, kFsFat16, false,
         api::kErrIncompatible},
        {"4 GiB toward NTFS", 0x100000000ull, true, false, false, 0, kFsNtfs, true, api::kOk},
        {"4 GiB minus one toward FAT32", 0xFFFFFFFFull, true, false, false, 0, kFsFat32, false,
         api::kOk},
        {"4 GiB, not selected", 0x100000000ull, false, false, false, 0, kFsFat32, false, api::kOk},
        {"4 GiB, its name excluded", 0x100000000ull, true, true, false, 0, kFsFat32, false,
         api::kOk},
        {"own type, no whole volume: no check", 0x100000000ull, true, false, true, 6, kFsNtfs,
         false, api::kOk},
        {"encrypted, answer yes", 100, true, false, true, 6, kFsNtfs, true, api::kErrCancelled},
        {"encrypted, answer no", 100, true, false, true, 7, kFsFat32, false, api::kOk},
    };
    for (const Case& c : cases) {
        big->info->size = c.size;
        SFileName* fn = big->fileName;
        // Both selection bits are cleared before the case's own are set, because the tree is
        // shared by all cases and would keep the bits of the one before. The cast is needed since
        // the bit operations yield an int.
        fn->nameFlags = static_cast<uint16_t>((fn->nameFlags & ~(kNameSelected | kNameExcluded)) |
                                              (c.bigSelected ? kNameSelected : 0) |
                                              (c.bigExcluded ? kNameExcluded : 0));
        // Small.txt stays selected throughout, so its encryption counts in each case that checks
        // it, even where big.bin is left out.
        small->fileName->nameFlags |= kNameSelected;
        small->info->attr =
            (small->info->attr & ~kAttrEncrypted) | (c.encrypted ? kAttrEncrypted : 0);
        sink.answer = c.answer;
        EXPECT_EQ(tree->CanBeConverted(c.target, c.wholeVolume), c.want) << c.what;
    }
    tree->msg = nullptr;
    tree->Destroy();
}

TEST_F(CreateTreeTest, NtfsToHfsPlusKeepsNamesAndData) {
    if (!plat::testing::HaveTool("fsstat")) {
        ORV_TOOL_MISSING("fsstat is not installed");
    }
    const std::string dst = dir / "hfs.img";
    // The target volume is made by the project's own tool. It is then judged by fsstat as well as
    // by that tool's own check.
    Sh(Vozdfs() + " format " + Quote(dst) + " 64M");
    ASSERT_EQ(Copy(dst, 0), api::kOk);
    Sh("fsstat -f hfs " + Quote(dst));
    Sh(Vozdfs() + " check " + Quote(dst));
    // Streams are taken out of the expectation as in the FAT test. The sets are compared by name
    // and type, so both names of the hard link must still be there as files.
    std::set<std::string> want;
    for (const std::string& n : Names(src))
        if (n.find(':') == std::string::npos)
            want.insert(n);
    std::set<std::string> got;
    std::istringstream in(Sh("fls -f hfs -r -p " + Quote(dst)));
    for (std::string line; std::getline(in, line);) {
        // The same parsing as in Names, repeated because fls needs the file system type given here
        // and other private entries have to be passed over.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") != std::string::npos)
            continue;
        const std::string path = line.substr(tab + 1);
        // Hard links live in the volume's private directory.
        if (path.empty() || path[0] == '$' || path[0] == '.' ||
            path.find("HFS+ Private") != std::string::npos)
            continue;
        got.insert(std::string(1, line[0]) + " " + path);
    }
    EXPECT_EQ(got, want);
    for (const char* path : {"/docs/f4095", "/docs/f4096", "/docs/deep/big.bin", "/small.txt"}) {
        // Both hashes read from a pipe and so print the same name after the digits, which lets the
        // whole lines be compared.
        EXPECT_EQ(Sh(Vozdfs() + " cat " + Quote(dst) + " " + path + " | sha256sum"),
                  Sh("ntfscat -f " + Quote(src) + " " + path + " | sha256sum"))
            << path;
    }
}

// Existing target files under each update mode: a target file made newer
// and larger is kept by mode 0 and 2 and replaced by mode 1.
TEST_F(CreateTreeTest, UpdateModesDecideAboutAChangedTargetFile) {
    struct Case {
        uint64_t mode;
        bool replaced;
    };
    // Mode 3 replaces the file like mode 1. The target starts out equal to the source and is then
    // overwritten with 6000 other bytes, against 4095 in the source.
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, true}};
    const std::string want = Sh("ntfscat -f " + Quote(src) + " /docs/f4095 | sha256sum");
    Sh("head -c 6000 /dev/urandom > " + Quote(dir / "other"));
    // Read through standard input, so that the line ends in the same way as the hashes taken from
    // ntfscat through a pipe.
    const std::string other = Sh("sha256sum < " + Quote(dir / "other"));
    for (const Case& c : cases) {
        const std::string dst = dir / ("mode" + std::to_string(c.mode) + ".img");
        Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(dst));
        ASSERT_EQ(Copy(dst, 0), api::kOk);
        // Changes the file between the two copies. ntfscp writes it now, which gives it a later
        // modification time than the source file.
        Sh("ntfscp -q -f " + Quote(dst) + " " + Quote(dir / "other") + " /docs/f4095");
        // The second copy runs in the mode under test and must succeed in each of them, whether it
        // replaces the file or keeps it.
        ASSERT_EQ(Copy(dst, c.mode), api::kOk) << c.mode;
        Sh("ntfsfix -n " + Quote(dst));
        EXPECT_EQ(Sh("ntfscat -f " + Quote(dst) + " /docs/f4095 | sha256sum"),
                  c.replaced ? want : other)
            << c.mode;
        // The untouched files stay equal in every mode.
        EXPECT_EQ(Sh("ntfscat -f " + Quote(dst) + " /docs/f4096 | sha256sum"),
                  Sh("ntfscat -f " + Quote(src) + " /docs/f4096 | sha256sum"))
            << c.mode;
    }
}

// An include mask that selects nothing reaches the caller's callback, which
// may stop the copy before anything is created.
TEST_F(CreateTreeTest, AnUnmatchedMaskAsksTheCallback) {
    struct Answer {
        uint32_t answer;
        Result callbackResult;
        Result want;
        bool created;
    };
    // Answer 1 ends the copy with kErrNotFound. Answer 0 goes on with the mask that does match. An
    // error returned by the callback is passed to the caller as it is, even with answer 0. Only
    // the second case may create anything.
    const Answer cases[] = {
        {1, api::kOk, api::kErrNotFound, false},
        {0, api::kOk, api::kOk, true},
        {0, api::kErrNoMemory, api::kErrNoMemory, false},
    };
    struct Seen {
        uint32_t calls = 0;
        uint32_t answer = 0;
        Result result = api::kOk;
        std::string mask;
    };
    for (const Answer& a : cases) {
        const std::string dst = dir / "mask.img";
        // The same image path serves each case. The new format empties it, so a file created in an
        // earlier case can't be mistaken for one of this case.
        Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(dst));
        FileDevice s(src, false), d(dst, false);
        UFileTree* tree = Scan(&s);
        ASSERT_NE(tree, nullptr);
        Seen seen;
        seen.answer = a.answer;
        seen.result = a.callbackResult;
        IteStatus status{};
        // The callback captures nothing and gets its state through this integer. The object it
        // points to lives until the end of the loop round, longer than the tree.
        status.userData = reinterpret_cast<uint64_t>(&seen);
        status.maskCallback = [](uint64_t user, const uint16_t* mask, uint32_t* answer,
                                 IteStatus*) -> Result {
            auto* v = reinterpret_cast<Seen*>(user);
            ++v->calls;
            // The mask arrives in 16-bit characters ending in zero. Narrowing to char keeps it
            // intact because the masks used here are plain ASCII.
            for (; mask != nullptr && *mask != 0; ++mask)
                v->mask += static_cast<char>(*mask);
            *answer = v->answer;
            return v->result;
        };
        tree->iteStatus = &status;
        // The list has one zero after each mask and ends with an empty string. The written \0 at
        // the end and the literal's own terminator form that end together.
        const char include[] = "/nothing-here.txt\0/small.txt\0";
        EXPECT_EQ(tree->CreateFileTree(&d, 0x2000, 1, nullptr, nullptr, include), a.want);
        // The status is a local variable, so the tree must let go of it before it is destroyed.
        tree->iteStatus = nullptr;
        tree->Destroy();
        // One call for two masks: only the one that matches nothing is asked about. It reaches the
        // callback in upper case, which is why the search text is written that way.
        EXPECT_EQ(seen.calls, 1u);
        EXPECT_NE(seen.mask.find("NOTHING-HERE"), std::string::npos) << seen.mask;
        EXPECT_EQ(Names(dst).count("r small.txt"), a.created ? 1u : 0u) << a.answer;
        // The second mask names a file in the root, so /docs must be missing even in the case that
        // goes on.
        EXPECT_EQ(Names(dst).count("d docs"), 0u);
    }
}

// A first pass copies a selection, the inverted pass everything else: the
// names left below directories the first pass made must arrive too.
TEST_F(CreateTreeTest, InvertedPassCopiesWhatTheFirstPassLeft) {
    struct Case {
        const char* what;
        const char* include;
    } const cases[] = {
        {"one deep file", "/docs/deep/big.bin\0"},
        {"a directory and a root file", "/docs/deep\0/small.txt\0"},
        {"one name of the hard link", "/docs/f4096\0"},
    };
    const std::set<std::string> want = Names(src);
    const auto files = Files(src, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dst = dir / "invert.img";
        Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(dst));
        FileDevice s(src, false), d(dst, false);
        UFileTree* tree = Scan(&s);
        ASSERT_NE(tree, nullptr);
        // The same tree serves both passes, since the inverted one has to know what the first has
        // selected and created. Destroying or rescanning it in between would lose that.
        Result r = tree->CreateFileTree(&d, 0, 1, nullptr, nullptr, c.include);
        if (r == api::kOk)
            r = tree->CopyData(&d, false);
        if (r == api::kOk)
            r = tree->SetDataTimes(&d);
        EXPECT_EQ(r, api::kOk);
        if (r == api::kOk)
            r = tree->CreateFileTreeInvert(&d, 0);
        EXPECT_EQ(r, api::kOk);
        // The second argument is true for the data of the inverted pass and false for that of the
        // first. As before, the times are set only after the data.
        if (r == api::kOk)
            r = tree->CopyData(&d, true);
        if (r == api::kOk)
            r = tree->SetDataTimes(&d);
        EXPECT_EQ(r, api::kOk);
        tree->Destroy();
        Sh("ntfsfix -n " + Quote(dst));
        // Both passes together must give the full set of names, so a name that neither pass took
        // shows up as a difference.
        EXPECT_EQ(Names(dst), want);
        const auto got = Files(dst, true);
        for (const auto& [path, seen] : files) {
            ASSERT_TRUE(got.count(path)) << path;
            EXPECT_EQ(got.at(path).sha, seen.sha) << path;
            EXPECT_EQ(got.at(path).mtime, seen.mtime) << path;
        }
        // The names added below them leave the directories' times as the source's.
        EXPECT_EQ(DirTimes(dst), DirTimes(src));
        // Both names of the hard link stay one object, whichever pass made them.
        std::string a = Sh("ifind -n /docs/f4096 " + Quote(dst));
        // In the third case the first pass makes f4096 and the inverted one link4096. Equal
        // numbers show that the second name was tied to the existing file and not made as a copy.
        std::string b = Sh("ifind -n /docs/link4096 " + Quote(dst));
        EXPECT_EQ(a.substr(0, a.find('-')), b.substr(0, b.find('-')));
    }
}

// The paging file is created at its size but its data is never copied.
TEST_F(CreateTreeTest, PagingFileIsCreatedWithoutItsData) {
    Sh("head -c 65536 /dev/urandom > " + Quote(dir / "page"));
    // Added to the source after the fixture has built it. The data is random, so blank or leftover
    // contents in the target can't have the same hash by accident.
    Sh("ntfscp -q -f " + Quote(src) + " " + Quote(dir / "page") + " /pagefile.sys");
    const std::string dst = dir / "page.img";
    Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(dst));
    ASSERT_EQ(Copy(dst, 0), api::kOk);
    Sh("ntfsfix -n " + Quote(dst));
    // The size must be the full 65536 bytes while the hash must differ. A normal file is checked
    // as well, to show that data copying as such did take place.
    EXPECT_EQ(Sh("ntfscat -f " + Quote(dst) + " /pagefile.sys | wc -c"), "65536\n");
    EXPECT_NE(Sh("ntfscat -f " + Quote(dst) + " /pagefile.sys | sha256sum"),
              Sh("sha256sum < " + Quote(dir / "page")));
    EXPECT_EQ(Sh("ntfscat -f " + Quote(dst) + " /docs/f4096 | sha256sum"),
              Sh("ntfscat -f " + Quote(src) + " /docs/f4096 | sha256sum"));
}

// Descriptors the target refuses: an error, or where failures are allowed
// (library-only target) counted and warned of, never dropped silently.
TEST_F(CreateTreeTest, RefusedSecurityDescriptorsAreCountedAndWarnedOf) {
    struct Case {
        uint64_t options;
        Result want;
    };
    // Both cases create objects only. The added bit 0x4000000 is what turns the refusal from an
    // error into a count.
    const Case cases[] = {{0x2000, api::kErrInvalid}, {0x2000 | 0x4000000, api::kOk}};
    for (const Case& c : cases) {
        const std::string dst = dir / "sec.img";
        Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(dst));
        FileDevice s(src, false), d(dst, false);
        UFileTree* tree = Scan(&s);
        ASSERT_NE(tree, nullptr);
        ASSERT_NE(tree->volRec, nullptr);
        uint32_t spoilt = 0;
        // Spoils each descriptor in the volume's list by its first byte, the revision. As all of
        // them are bad, the outcome doesn't depend on which one an object uses.
        for (FAttrSecDesc* e = tree->volRec->secList; e != nullptr;
             e = reinterpret_cast<FAttrSecDesc*>(e->hdr.next)) {
            e->bytes[0] = 0x7F;  // no such revision
            ++spoilt;
        }
        // Without at least one descriptor to refuse, the test would prove nothing.
        ASSERT_GT(spoilt, 0u);
        EXPECT_EQ(tree->CreateFileTree(&d, c.options, 1, nullptr, nullptr, nullptr), c.want)
            << std::hex << c.options;
        if (c.want == api::kOk) {
            // The count must be above zero, and the warning must be there too, so the caller
            // learns that security was lost.
            EXPECT_GT(tree->securityFailures, 0u);
            EXPECT_EQ(tree->securityWarning, 1u);
        }
        tree->Destroy();
        // The volume has to be consistent after the aborted copy as well as after the tolerated
        // one.
        Sh("ntfsfix -n " + Quote(dst));
    }
}

TEST(CreateAttributes, PortableSetAndWindowsTypes) {
    struct Case {
        uint32_t attr;
        uint64_t from, to;
        uint32_t want;
    };
    // Between equal types all bits pass. Between different ones only the bits of 0x437 remain:
    // 0x10000837 loses 0x10000000 and 0x800 and becomes 0x37, while 0x400 lies within the set and
    // stays.
    const Case cases[] = {
        {0xFFFFFFFF, kFsNtfs, kFsNtfs, 0xFFFFFFFF},
        {0xFFFFFFFF, kFsNtfs, kFsFat32, 0x437},
        {0x10000837, kFsHfsPlus, kFsNtfs, 0x37},
        {0x400, kFsNtfs, kFsHfsPlus, 0x400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetAttributes(c.attr, c.from, c.to), c.want) << std::hex << c.attr;
    // ReFS appears on both sides: kFsRefs1 counts as a Windows file system, kFsRefs3 doesn't.
    for (uint64_t t : {kFsNtfs, kFsFat16, kFsFat32, kFsExfat, kFsFat12, kFsRefs1})
        EXPECT_TRUE(IsWindowsFs(t)) << t;
    for (uint64_t t : {kFsHfsPlus, kFsExt, kFsApfs, kFsRefs3, kFsXfs, kFsBtrfs})
        EXPECT_FALSE(IsWindowsFs(t)) << t;
}

// Sync of a target volume made by an earlier copy: target-only names go
// inside the selection, stay outside it and under a source directory the
// scan could not read whole.
class SyncTest : public CreateTreeTest {
public:
    void SetUp() override {
        CreateTreeTest::SetUp();
        // A return in the base SetUp ends only that function, so the skipped state has to be
        // tested here before the missing tools are used.
        if (IsSkipped())
            return;
        dst = dir / "sync.img";
        Sh("truncate -s 64M " + Quote(dst) + " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(dst));
        ASSERT_EQ(Copy(dst, 0), api::kOk);
        Sh("echo only > " + Quote(dir / "only"));
        // Three names that exist in the target only: one in /docs, one in /keep and one in the
        // root. Each test expects a different part of them to survive.
        for (const char* p : {"/docs/only.txt", "/keep/only.txt", "/only-root.txt"})
            Sh("ntfscp -q -f " + Quote(dst) + " " + Quote(dir / "only") + " " + p);
    }
    // Syncs the target with the source; `unread` marks that source
    // directory as not read whole.
    Result Sync(const char* include, const char* unread) {
        FileDevice s(src, false), d(dst, false);
        UFileTree* tree = Scan(&s);
        if (tree == nullptr)
            return api::kErrNoMemory;
        // The target is scanned into a tree of its own, with the same flags as the source, so that
        // the two can be set against each other.
        UFileTree* target = ITE_GetFileTree(env.mm, env.registry);
        EXPECT_EQ(target->Init(&d, nullptr, false), api::kOk);
        EXPECT_EQ(target->ScanFS(kScanFlags, 1, nullptr, nullptr), api::kOk);
        if (unread != nullptr) {
            NameNode* n = tree->FindNameNode(&tree->rootNode, 1, unread, false, true, false);
            EXPECT_NE(n, nullptr);
            if (n != nullptr)
                n->fileName->nameFlags |= kNameUnread;
        }
        IteStatus status{};
        tree->iteStatus = &status;
        Result r = tree->SyncSubdirs(target, 0, 1, nullptr, nullptr, include);
        // The target tree is closed only after a successful sync, and an error in closing becomes
        // the result.
        if (r == api::kOk)
            r = target->CloseVozd(true);
        // The counters are copied out while the tree and the status still exist, since both are
        // gone when the test checks them.
        kept = tree->syncKeptNames;
        deleted = status.toDelete;
        // The status is a local and the linked tree is the target destroyed next. Both pointers
        // are cleared first, so the source tree doesn't refer to either in its own Destroy.
        tree->iteStatus = nullptr;
        tree->linkedTree = nullptr;
        target->Destroy();
        tree->Destroy();
        return r;
    }

    std::string dst;
    uint32_t kept = 0;
    uint32_t deleted = 0;
};

TEST_F(SyncTest, DeletesTargetOnlyNamesAndKeepsLinkedOnes) {
    // Without an include list the whole volume is the selection, so all three added names have to
    // go. The count of 3 shows that nothing else was deleted.
    ASSERT_EQ(Sync(nullptr, nullptr), api::kOk);
    Sh("ntfsfix -n " + Quote(dst));
    EXPECT_EQ(Names(dst), Names(src));
    EXPECT_EQ(deleted, 3u);
}

TEST_F(SyncTest, KeepsNamesUnderADirectoryTheScanCouldNotRead) {
    // The source tree can't vouch for the contents of /keep, so a name missing there is no proof
    // of deletion. Only the other two added names may go.
    ASSERT_EQ(Sync(nullptr, "keep"), api::kOk);
    Sh("ntfsfix -n " + Quote(dst));
    const std::set<std::string> names = Names(dst);
    EXPECT_TRUE(names.count("r keep/only.txt"));
    EXPECT_FALSE(names.count("r docs/only.txt"));
    EXPECT_FALSE(names.count("r only-root.txt"));
}

TEST_F(SyncTest, DeletesOnlyInsideTheSelection) {
    // The mask covers the contents of /docs. Names outside it stay, both the added ones and k.txt,
    // which the source has too.
    ASSERT_EQ(Sync("/docs/*\0", nullptr), api::kOk);
    Sh("ntfsfix -n " + Quote(dst));
    const std::set<std::string> names = Names(dst);
    EXPECT_FALSE(names.count("r docs/only.txt"));
    EXPECT_TRUE(names.count("r keep/only.txt"));
    EXPECT_TRUE(names.count("r only-root.txt"));
    EXPECT_TRUE(names.count("r keep/k.txt"));
}

}  // namespace
