// Volumes filled by wimapply from a generated tree (nested directories, a
// 10k-entry directory, hard links, symbolic links, names differing only in
// case, named streams), mounted through the exported calls and read whole:
// the listing equals ntfsls and fls, every file's bytes equal the source
// tree, lookups in the big directory stay logarithmic, and nothing is
// written. The trees are built once per test binary run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr int kBigEntries = 10000;
// Also sets the number of nested directories, one per 40 files: 10000 files give 250, and the 300
// files of the smaller tree give 7. The generator seeds its random numbers with fixed values, so a
// tree of given counts has the same shape and bytes each time.
constexpr int kNestedFiles = 10000;

// Writes the source tree: `big` holds kBigEntries files with long names
// (an index of three levels or more), the rest nested directories with
// files of every size class, hard links, symbolic links and names that
// differ only in case. Prints nothing.
const char* kGenerator = R"PY(
import os, sys, random
root, big, nested = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
def data(n, salt):
    r = random.Random(salt)
    return bytes(r.getrandbits(8) for _ in range(min(n, 64))) * (n // 64 + 1)
os.makedirs(root)
bd = os.path.join(root, 'big')
os.mkdir(bd)
for i in range(big):
    with open(os.path.join(bd, 'entry-%05d-of-the-big-directory.txt' % i), 'wb') as f:
        f.write(data(i % 97, i))
dirs = [root]
for d in range(nested // 40):
    p = os.path.join(random.choice(dirs[-30:]), 'dir%03d' % d)
    os.mkdir(p)
    dirs.append(p)
files = []
for i in range(nested):
    d = random.choice(dirs)
    u = random.random()
    n = random.randint(0, 600) if u < 0.75 else random.randint(601, 4000) if u < 0.98 else random.randint(16000, 70000)
    p = os.path.join(d, 'file%05d.bin' % i)
    with open(p, 'wb') as f:
        f.write(data(n, 100000 + i))
    files.append(p)
for i in range(40):
    src = random.choice(files)
    os.link(src, os.path.join(random.choice(dirs), 'link%02d.bin' % i))
for i in range(30):
    d = random.choice(dirs)
    os.symlink(os.path.relpath(random.choice(files), d), os.path.join(d, 'sym%02d' % i))
for i in range(5):
    d = random.choice(dirs)
    os.symlink(os.path.relpath(random.choice(dirs), d), os.path.join(d, 'dsym%02d' % i))
c = os.path.join(root, 'Case')
os.mkdir(c)
for n in ['MixedCase.txt', 'Names-\u00c4\u00d6\u00dc-\u0416.txt', 'plain.txt']:
    with open(os.path.join(c, n), 'wb') as f:
        f.write(n.encode() * 3)
)PY";

std::string Python() {
    // Prefers the system interpreter by its full path and falls back to whatever python3 the
    // search path offers.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// One entry of a listing: record number, size, kind.
struct Listed {
    uint32_t record;
    uint64_t size;
    // Filled in by Enumerate. NtfsLs leaves it false, so comparisons take the kind from the
    // driver's side.
    bool dir;
};
using Listing = std::map<std::string, Listed>;

// `ntfsls -R -a -l -i` without "." and "..", system files left out.
Listing NtfsLs(const std::string& image) {
    std::string out;
    RunShellStdout("ntfsls -R -a -l -i -f " + Quote(image) + " 2>/dev/null", &out);
    Listing list;
    std::istringstream in(out);
    // ntfsls prints a heading for each directory and then bare names, so the current directory has
    // to be carried from line to line.
    std::string line, dir = "/";
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // A heading such as "/big:" becomes the prefix "/big/". Entry lines start with a record
        // number, so they cannot be mistaken for one.
        if (line.back() == ':' && line[0] == '/') {
            dir = line.substr(0, line.size() - 1);
            if (dir != "/")
                dir += "/";
            continue;
        }
        std::istringstream f(line);
        std::string inode, size, mon, day, time, year;
        f >> inode >> size >> mon >> day >> time >> year;
        std::string name;
        // The name is read as the rest of the line because it may contain spaces. Only the one
        // separating space is removed, so a name that itself starts with a space keeps it.
        std::getline(f, name);
        if (!name.empty() && name[0] == ' ')
            name.erase(0, 1);
        if (name == "." || name == ".." || name.empty() || inode.empty())
            continue;
        const uint32_t record = uint32_t(std::stoul(inode));
        // The first 16 records belong to the file system. The test applies in the root alone, so a
        // '$' name deeper in the tree would stay listed.
        if (dir == "/" && (record < 16 || name[0] == '$'))
            continue;
        list[dir + name] = Listed{record, std::stoull(size), false};
    }
    return list;
}

// `fls -r -p`: path to record, streams, deleted entries and system files
// left out.
std::map<std::string, uint32_t> Fls(const std::string& image) {
    std::string out;
    RunShellStdout("fls -r -p " + Quote(image) + " 2>/dev/null", &out);
    std::map<std::string, uint32_t> list;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        // fls marks a deleted entry with a star before the tab. A star after the tab would be part
        // of a name and does not count.
        if (tab == std::string::npos || line.find('*') < tab)
            continue;
        const std::string path = "/" + line.substr(tab + 1);
        const size_t space = line.find(' ');
        // The address looks like "64-128-1:", and stoul stops at the first dash, which leaves the
        // record number 64.
        const uint32_t record = uint32_t(std::stoul(line.substr(space + 1)));
        // A colon in the path means a named stream, which fls lists as an entry of its own with
        // the record of its file.
        if (path.find(':') != std::string::npos || path.rfind("/$", 0) == 0 || record < 16)
            continue;
        list[path] = record;
    }
    return list;
}

std::string Utf8Name(const FileInfo& info) {
    // Here nameLength counts bytes. The searches made directly on a CDir further down fill the
    // same field with a count of two-byte units.
    return std::string(reinterpret_cast<const char*>(info.name), info.nameLength);
}

// The descriptor bytes of `ntfssecaudit -v`'s dump: lines of an offset and
// words whose hex digits give the bytes in order.
std::string AuditBytes(const std::string& out) {
    std::string bytes;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string offset;
        // Only lines that start with exactly six lowercase hex digits belong to the dump, which
        // skips the text ntfssecaudit prints around it.
        if (!(f >> offset) || offset.size() != 6 ||
            offset.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        std::string word;
        // Two digits make one byte, in the order printed: the word 01000480 gives 01 00 04 80. A
        // single digit left over at the end is ignored.
        while (f >> word)
            for (size_t i = 0; i + 1 < word.size(); i += 2)
                bytes.push_back(char(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Owner, group and DACL of a self-relative descriptor, wherever they lie.
std::vector<std::string> Parts(const std::string& d) {
    std::vector<std::string> parts;
    // The fixed header takes 20 bytes. Past this check the reads at offsets 4, 8 and 16 stay
    // inside the string.
    if (d.size() < 20)
        return parts;
    // Little endian, put together byte by byte so that alignment does not matter. The casts to
    // uint8_t keep a byte of 0x80 or more from being sign extended.
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 |
               uint32_t(uint8_t(d[at + 2])) << 16 | uint32_t(uint8_t(d[at + 3])) << 24;
    };
    // Offsets 4 and 8 point to the owner and group SIDs. A SID is 8 bytes plus 4 for each
    // subauthority, whose count is its second byte: two subauthorities make 16 bytes.
    for (size_t field : {size_t{4}, size_t{8}}) {
        const uint32_t at = u32(field);
        // An absent SID leaves an empty string rather than nothing, so owner and group keep their
        // places in the result and cannot be confused in a comparison.
        if (at == 0 || at + 8 > d.size())
            parts.push_back("");
        else
            parts.push_back(d.substr(at, 8 + 4 * uint8_t(d[at + 1])));
    }
    // The offset at 16 leads to the DACL, whose own size stands in its bytes 2 and 3. With no DACL
    // the result has two parts instead of three, which still compares unequal to one that has it.
    const uint32_t acl = u32(16);
    if (acl != 0 && acl + 4 <= d.size())
        parts.push_back(d.substr(acl, uint8_t(d[acl + 2]) | uint8_t(d[acl + 3]) << 8));
    return parts;
}

// Handed to VOZDInit as a callback that answers with all bits set for any device, so no type is
// ruled out in these tests.
uint64_t AllTypes(api::IDeviceRWBlock*) {
    return ~uint64_t{0};
}

// A tree image made once per binary run: the image, the source tree and
// what the tools list.
struct TreeImage {
    // Must stay the first member: the initialisers of image and source use it.
    plat::testing::TempDir dir;
    std::string image = dir / "tree.img";
    std::string source = dir / "src";
    std::string skip;  // why the tree is not there
    // Tells whether wimapply filled the volume. Tests lower their expected counts or skip when it
    // did not.
    bool wim = false;
    Listing listing;
    std::map<std::string, uint32_t> fls;
    std::vector<std::string> streams;  // files given a named stream "ads"
    // To be set before Build, which reads it once to copy the files in and again to move them to
    // the source tree.
    int compressedFiles = 0;

    void Build(const std::string& mkntfsOptions, bool withBig) {
        const std::string missing = plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfsls"});
        if (!missing.empty()) {
            skip = missing;
            return;
        }
        // The order of the steps below matters: format, copy the compressed files, apply the
        // captured tree, add the streams, and take the final listing last.
        const int big = withBig ? kBigEntries : 0;
        const int nested = withBig ? kNestedFiles : 300;
        const std::string gen = dir / "gen.py";
        ASSERT_TRUE(plat::testing::WriteFile(gen, kGenerator));
        std::string log;
        ASSERT_EQ(0, RunShell(Python() + " " + Quote(gen) + " " + Quote(source) + " " +
                                  std::to_string(big) + " " + std::to_string(nested),
                              &log))
            << log;
        const uint64_t mib = withBig ? 72 : 24;
        ASSERT_EQ(0, RunShell("truncate -s " + std::to_string(mib) + "M " + Quote(image) +
                                  " && mkntfs -q -F -f " + mkntfsOptions + " " + Quote(image),
                              &log))
            << log;
        // Files copied into the root of a volume made with -C are
        // compressed; wimapply later gives the root the source's attributes,
        // so they go in first.
        for (int i = 0; i < compressedFiles; ++i) {
            const std::string name = "/z" + std::to_string(i) + ".txt";
            std::string text;
            // The lengths grow by 37000 per file, from at least 20000 bytes for the first to at
            // least 205000 for the sixth, so the set runs from a few clusters to many.
            for (int k = 0; text.size() < size_t(20000 + 37000 * i); ++k)
                text += "line " + std::to_string(k * (i + 1)) + " of a compressible file\n";
            // Kept out of the tree wimapply writes, moved in afterwards.
            const std::string held = dir / ("z" + std::to_string(i));
            ASSERT_TRUE(plat::testing::WriteFile(held, text));
            ASSERT_EQ(0, RunShell("ntfscp -f " + Quote(image) + " " + Quote(held) + " " + name +
                                      " >/dev/null",
                                  &log))
                << log;
        }
        wim = plat::testing::MissingTool({"wimcapture", "wimapply"}).empty();
        if (wim) {
            const std::string w = dir / "tree.wim";
            // The capture is stored uncompressed and its first image is applied straight to the
            // volume image, without mounting it.
            ASSERT_EQ(0, RunShell("wimcapture " + Quote(source) + " " + Quote(w) +
                                      " --compress=none >/dev/null && wimapply " + Quote(w) +
                                      " 1 " + Quote(image) + " >/dev/null",
                                  &log))
                << log;
        } else {
            // Without wimtools only the flat part: a few files in the root.
            std::cerr << "wimtools missing: the tree holds only files copied by ntfscp\n";
            // File i holds i * 300 bytes of one letter, so file0 is empty and file19 has 5700
            // bytes.
            for (int i = 0; i < 20; ++i) {
                const std::string src = source + "/file" + std::to_string(i);
                ASSERT_TRUE(
                    plat::testing::WriteFile(src, std::string(size_t(i) * 300, char('a' + i))));
                ASSERT_EQ(0, RunShell("ntfscp -f " + Quote(image) + " " + Quote(src) + " /file" +
                                          std::to_string(i) + " >/dev/null",
                                      &log))
                    << log;
            }
        }
        // From here the source tree has the compressed files under the same names as the volume,
        // so the byte comparison covers them like the others.
        for (int i = 0; i < compressedFiles; ++i)
            ASSERT_EQ(0, std::rename((dir / ("z" + std::to_string(i))).c_str(),
                                     (source + "/z" + std::to_string(i) + ".txt").c_str()));
        // Named streams on a few files of the root.
        listing = NtfsLs(image);
        int n = 0;
        for (const auto& [path, l] : listing) {
            // Takes at most four entries that lie directly in the root and for which ntfsls shows
            // a size other than zero.
            if (n == 4 || path.find('/', 1) != std::string::npos || l.size == 0)
                continue;
            // The stream sizes are 7, 5007, 10007 and 15007 bytes, and each stream has its own
            // letter, so mixing up two files would show.
            const std::string src = dir / ("ads" + std::to_string(n));
            ASSERT_TRUE(
                plat::testing::WriteFile(src, std::string(size_t(5000 * n + 7), char('A' + n))));
            ASSERT_EQ(0, RunShell("ntfscp -f -N ads " + Quote(image) + " " + Quote(src) + " " +
                                      Quote(path) + " >/dev/null",
                                  &log))
                << log;
            streams.push_back(path);
            ++n;
        }
        // Listed again because the streams were added since, and the tests compare against the
        // image in its final state.
        listing = NtfsLs(image);
        // fls is optional. Without it the map stays empty and the comparison with it is left out.
        if (plat::testing::MissingTool({"fls"}).empty())
            fls = Fls(image);
    }
};

// Shared by the tests of the suite because building it is slow. They may rely on each other only
// in so far as each leaves the image unchanged, which several of them check by its hash.
TreeImage* g_tree = nullptr;
TreeImage* g_compressed = nullptr;

class TreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_tree == nullptr) {
            g_tree = new TreeImage();
            g_tree->Build("-c 4096", true);
        }
    }
    static void TearDownTestSuite() {
        delete g_tree;
        g_tree = nullptr;
    }
    void SetUp() override {
        if (HasFatalFailure())
            return;
        // A missing tool is noted by Build while the suite is set up and reported here, in each
        // test.
        if (!g_tree->skip.empty())
            ORV_TOOL_MISSING(g_tree->skip);
    }

    // The driver's own volume over the image.
    struct Mounted {
        explicit Mounted(testing_services::EngineServices& env, const std::string& image,
                         bool readOnly)
            : dev(image, 512, readOnly),
              fs(static_cast<CFileSystemNtfs*>(
                  CreateFsNtfs(env.mm, env.strings, nullptr, env.log))) {
            devices[0] = &dev;
            // The result is kept and not checked here, since a constructor cannot return it. Each
            // test looks at it before using fs.
            result = fs->Init(devices, 1, 0, nullptr);
        }
        // Destroy is called on whatever fs points to, so a test that destroys the file system
        // early has to put another one in its place.
        ~Mounted() { fs->Destroy(); }
        FileDevice dev;
        CFileSystemNtfs* fs;
        api::IDeviceRWBlock* devices[1];
        Result result;
    };

    testing_services::EngineServices m_env;
};

// Every directory through VOZDFindFirst/VOZDFindNext, recursively.
void Enumerate(api::IDeviceRWBlock* dev, const std::string& dir, Listing* out, int* errors) {
    FileInfo info{};
    VOZDFindHandle* h = nullptr;
    const std::string mask = (dir == "/" ? std::string("/") : dir + "/") + "*";
    api::Result r = VOZDFindFirst(dev, mask.c_str(), &info, &h);
    // An empty directory answers with not found at once, and there is no search to close.
    if (r == api::kErrNotFound)
        return;
    if (r != api::kOk) {
        ++*errors;
        ADD_FAILURE() << "find " << dir << ": " << std::hex << r;
        return;
    }
    // Subdirectories are gathered first and visited after the handle is closed, so there is one
    // open search at a time however deep the tree goes.
    std::vector<std::string> subdirs;
    do {
        const std::string name = Utf8Name(info);
        const std::string path = (dir == "/" ? "/" : dir + "/") + name;
        const bool isDir = (info.attributes & kAttrDirectory) != 0;
        (*out)[path] = Listed{uint32_t(info.objectId), info.dataSize, isDir};
        // The 0x400 bit is the reparse point bit of the Windows file attributes. A symbolic link
        // to a directory is listed but not entered; following it could list the target twice or
        // run in a circle.
        if (isDir && (info.attributes2 & 0x400) == 0)
            subdirs.push_back(path);
    } while ((r = VOZDFindNext(mask.c_str(), h, &info)) == api::kOk);
    // The loop ends on any error, so this tells the regular end of the directory from a read that
    // failed halfway.
    EXPECT_EQ(api::kErrNotFound, r) << dir;
    VOZDFindClose(h);
    for (const std::string& s : subdirs)
        Enumerate(dev, s, out, errors);
}

// Lists the tree through the exported calls, reads every file and checks
// the listing against the tools and the bytes against the source.
void ListAndRead(TreeImage* tree, size_t minimum);

TEST_F(TreeTest, ListingReadsAndLookupsEqualTheTools) {
    // The files alone make 20000, and the directories and links put the listing above that, as the
    // strict comparison in ListAndRead asks.
    ListAndRead(g_tree, g_tree->wim ? size_t(kBigEntries + kNestedFiles) : size_t(20));
}

// A volume made with -C: a smaller tree and compressed files in the root.
TEST_F(TreeTest, CompressedVolumeReadsAsTheSource) {
    if (g_compressed == nullptr) {
        g_compressed = new TreeImage();
        g_compressed->compressedFiles = 6;
        // The option -C makes the volume compress new files by default, which is what compresses
        // the files ntfscp copies into the root.
        g_compressed->Build("-c 4096 -C", false);
    }
    ListAndRead(g_compressed, 300);
    // The copied files are compressed on disk.
    FileDevice dev(g_compressed->image, 512, true);
    // ListAndRead shuts the manager down at its end, so it is started again for this check.
    VOZDDone(true);
    ASSERT_EQ(0u, VOZDInit(AllTypes));
    size_t compressed = 0;
    for (int i = 0; i < g_compressed->compressedFiles; ++i) {
        FileInfo info{};
        const std::string name = "/z" + std::to_string(i) + ".txt";
        ASSERT_EQ(0u, VOZDGetObjInfo(&dev, name.c_str(), &info)) << name;
        // The 0x800 bit is the compressed bit of the Windows file attributes.
        compressed += (info.attributes2 & 0x800) != 0;
    }
    VOZDDone(true);
    EXPECT_EQ(size_t(g_compressed->compressedFiles), compressed);
    // Clearing the pointer lets a repeated run of the test build the tree afresh.
    delete g_compressed;
    g_compressed = nullptr;
}

void ListAndRead(TreeImage* tree, size_t minimum) {
    // Hides the global of the same name, so the code below works on the tree it was given, be it
    // the big or the compressed one.
    TreeImage* g_tree = tree;
    const std::string before = plat::testing::SparseSha256Of(g_tree->image);
    // Opened for writing on purpose: a write call count of zero at the end then shows that the
    // driver did not try to write, not just that it was kept from it.
    FileDevice dev(g_tree->image, 512, false);
    VOZDDone(true);
    ASSERT_EQ(0u, VOZDInit(AllTypes));
    Listing ours;
    int errors = 0;
    Enumerate(&dev, "/", &ours, &errors);
    ASSERT_EQ(0, errors);

    // Names, record numbers and sizes as ntfsls lists them; reparse
    // points report their point's length, so only their records count.
    const Listing& theirs = g_tree->listing;
    ASSERT_GT(theirs.size(), minimum);
    // Equal counts together with each path of theirs being found in ours make the two listings the
    // same set.
    EXPECT_EQ(theirs.size(), ours.size());
    size_t compared = 0;
    for (const auto& [path, l] : theirs) {
        auto it = ours.find(path);
        if (it == ours.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        EXPECT_EQ(l.record, it->second.record) << path;
        // Directories are left out, and so are entries for which ntfsls prints 0, which covers the
        // reparse points.
        if (!it->second.dir && l.size != 0) {
            EXPECT_EQ(l.size, it->second.size) << path;
        }
        ++compared;
    }
    EXPECT_EQ(theirs.size(), compared);
    if (!g_tree->fls.empty()) {
        // This goes one way only: what fls lists must be in ours. Entries that ours has beyond
        // that were already matched with ntfsls.
        for (const auto& [path, record] : g_tree->fls) {
            auto it = ours.find(path);
            ASSERT_NE(it, ours.end()) << "fls lists " << path;
            EXPECT_EQ(record, it->second.record) << path;
        }
    }

    // Every regular file's bytes equal the source: one in 25 (and every
    // file of the root) through VOZDOpenFile and VOZDReadFile, whose path
    // walk opens each directory afresh, the rest through the file object
    // the volume opens by record.
    size_t read = 0, throughPaths = 0;
    // The buffer holds 65536 bytes and the generated files reach 70000, so the larger ones need
    // more than one read call.
    std::vector<char> buf(1 << 16);
    VOZD::CVOZD* held = nullptr;
    // Holding the volume open across the loop keeps fs valid while files are opened and closed
    // through it.
    ASSERT_EQ(0u, VOZDOpenVolume(&dev, &held));
    CFileSystem* fs = held->GetFileSystem();
    for (const auto& [path, l] : ours) {
        if (l.dir)
            continue;
        const std::string src = g_tree->source + path;
        struct stat st {};
        // lstat does not follow links, so symbolic links are passed over here and compared in a
        // test of their own.
        if (lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string data;
        // read counts the files compared so far, so the exported calls serve files 0, 25, 50 and
        // so on, and in addition any path with no second slash.
        if (read % 25 == 0 || path.find('/', 1) == std::string::npos) {
            CVOZDFile* f = VOZDOpenFile(&dev, path.c_str(), "rb");
            ASSERT_NE(nullptr, f) << path << " " << std::hex << VOZDGetLastError();
            size_t done = 0;
            // A successful read of zero bytes marks the end of the file.
            while (VOZDReadFile(f, buf.data(), buf.size(), &done) == api::kOk && done != 0)
                data.append(buf.data(), done);
            EXPECT_EQ(0u, VOZDCloseFile(f));
            ++throughPaths;
        } else {
            CFSObject* object = nullptr;
            ASSERT_EQ(0u, fs->OpenByID(l.record, &object, false)) << path;
            ASSERT_TRUE(object->IsFile()) << path;
            auto* file = static_cast<CFile*>(object);
            uint64_t size = 0;
            ASSERT_EQ(0u, file->GetSize(&size, nullptr, nullptr));
            // The size the object reports sets the length of the single read, which must then fill
            // it completely. A wrong size would show in the comparison with the source.
            data.resize(size);
            size_t done = 0;
            EXPECT_EQ(0u, file->Read(0, &done, data.data(), data.size()));
            EXPECT_EQ(size, done);
            object->Destroy();
        }
        EXPECT_EQ(plat::testing::ReadFile(src), data) << path;
        ++read;
    }
    VOZDCloseVolume(held);
    // For a minimum of 20000 this asks for more than 400 files through paths. One in 25 gives
    // about 800, which leaves room for links and directories among the entries.
    EXPECT_GT(throughPaths, minimum / 50);
    EXPECT_GT(read, minimum / 2);
    VOZDDone(true);
    EXPECT_EQ(0u, dev.writeCalls);
    EXPECT_EQ(before, plat::testing::SparseSha256Of(g_tree->image));
}

TEST_F(TreeTest, PathsLinksStreamsAndSecurityEqualTheTools) {
    const std::string before = plat::testing::SparseSha256Of(g_tree->image);
    Mounted m(m_env, g_tree->image, false);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    // GetFullPath of every name of every listed record is one of the paths
    // the tools give that record, and each path comes out of one name.
    std::map<uint32_t, std::set<std::string>> byRecord;
    for (const auto& [path, l] : g_tree->listing)
        byRecord[l.record].insert(path);
    size_t links = 0;
    for (const auto& [record, paths] : byRecord) {
        CAutoFileMFTRecord rec(m.fs->CreateFileMFTRecord(record));
        // The record may come back with its image already loaded, and Init is called only if it
        // does not.
        ASSERT_EQ(0u, rec->Image() == nullptr ? rec->Init(record) : 0u);
        std::set<std::string> built;
        // Names are asked for by position until there are no more.
        for (uint32_t i = 0;; ++i) {
            const uint8_t* fn = rec->GetNameByPos(i);
            if (fn == nullptr)
                break;
            char* path = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0u, m.fs->GetFullPath(nullptr, fn, &path, &length));
            built.insert(std::string(path, length));
            // GetFullPath hands over a buffer from the engine's memory manager, and the caller has
            // to give it back there.
            m_env.mm->Free(path);
        }
        EXPECT_EQ(paths, built) << record;
        FileInfo info{};
        ASSERT_EQ(0u, rec->GetFileInfo(&info));
        EXPECT_EQ(paths.size(), info.links) << record;
        // ntfsinfo starts a process for each record, so it is asked for the first three linked
        // records and no more.
        if (paths.size() > 1 && links < 3) {
            // As ntfsinfo counts them.
            std::string out;
            RunShellStdout("ntfsinfo -f -i " + std::to_string(record) + " " + Quote(g_tree->image) +
                               " 2>/dev/null",
                           &out);
            // The space after the number is part of the match. Without it a count of 2 would also
            // be found in 20.
            EXPECT_NE(std::string::npos,
                      out.find("Number of Hard Links:\t " + std::to_string(paths.size()) + " "))
                << record << "\n"
                << out;
        }
        links += paths.size() > 1;
    }
    // The generator makes 40 links, but two of them can pick the same file, so the number of
    // records with several names is lower than that in an unlucky draw.
    if (g_tree->wim) {
        EXPECT_GT(links, 10u);
    }

    // Link targets and reparse data as ntfsinfo shows them, for the links.
    size_t symlinks = 0;
    for (const auto& [path, l] : g_tree->listing) {
        const std::string src = g_tree->source + path;
        // The source tree tells which entries are symbolic links, independent of what the driver
        // reports.
        struct stat st {};
        if (lstat(src.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        CFSObject* object = nullptr;
        ASSERT_EQ(0u, m.fs->OpenByID(l.record, &object, false));
        char target[1024] = {};
        uint32_t length = 0;
        EXPECT_EQ(0u, object->ReadSymLink(target, sizeof(target), &length));
        char want[1024] = {};
        // readlink adds no terminator, so the length it returns is what counts.
        const ssize_t n = readlink(src.c_str(), want, sizeof(want) - 1);
        ASSERT_GT(n, 0);
        std::string expect(want, size_t(n));
        // The link target is stored in the volume with backslashes: ../dir001/a becomes
        // ..\dir001\a.
        std::replace(expect.begin(), expect.end(), '/', '\\');
        EXPECT_EQ(expect, std::string(target, length)) << path;
        object->Destroy();
        ++symlinks;
        if (symlinks <= 3) {
            std::string out;
            RunShellStdout("ntfsinfo -f -v -i " + std::to_string(l.record) + " " +
                               Quote(g_tree->image) + " 2>/dev/null",
                           &out);
            EXPECT_NE(std::string::npos, out.find("$REPARSE_POINT")) << path;
        }
    }
    // The generator makes 30 links to files and 5 to directories.
    if (g_tree->wim) {
        EXPECT_GT(symlinks, 20u);
    }

    // Named streams equal ntfscat's.
    for (const std::string& path : g_tree->streams) {
        CFSObject* object = nullptr;
        ASSERT_EQ(0u, m.fs->OpenByID(g_tree->listing.at(path).record, &object, false));
        // 64 KiB is more than the largest stream of 15007 bytes, so one read gets all of it.
        std::vector<uint8_t> data(64 << 10);
        uint32_t done = 0;
        EXPECT_EQ(0u, object->ReadStream(kNameUtf8, "ads", 3, 0, data.data(), uint32_t(data.size()),
                                         &done));
        uint32_t length = 0, count = 0;
        // The zeroed array ends the text, which the u16string comparison below depends on.
        char16_t names[64] = {};
        EXPECT_EQ(0u, object->ListStreams(names, sizeof(names), &length, &count));
        // The unnamed data of the file is not counted as a stream here.
        EXPECT_EQ(1u, count);
        EXPECT_EQ(u"ads", std::u16string(names));
        // The stream list names it with its size; the raw records hold the
        // base record as it was read.
        CFileMFTRecord* rec = static_cast<CFileNtfs*>(object)->Record();
        // The first call passes no buffer and asks for the size, the second fills a buffer of
        // exactly that size.
        uint32_t total = 0;
        EXPECT_EQ(0u, rec->GetStreams(nullptr, 0, &total));
        std::vector<uint8_t> list(total);
        EXPECT_EQ(0u, rec->GetStreams(list.data(), total, &total));
        bool named = false;
        for (uint32_t at = 0; at < total;) {
            const uint8_t* r = list.data() + at;
            // The name length is in bytes, and "ads" takes 6 in UTF-16. This separates the stream
            // from the unnamed data, which has the same type.
            if (NtfsLoad32(r, ntfs_stream_info::kType) == kAttrData &&
                NtfsLoad32(r, ntfs_stream_info::kNameLength) == 6) {
                named = true;
                EXPECT_EQ(done, NtfsLoad64(r, ntfs_stream_info::kDataSize)) << path;
                EXPECT_EQ(1u, NtfsLoad16(r, ntfs_stream_info::kKind));
            }
            // Each item gives the distance to the next one, and 0 marks the last.
            const uint32_t next = NtfsLoad32(r, ntfs_stream_info::kNext);
            if (next == 0)
                break;
            at += next;
        }
        EXPECT_TRUE(named) << path;
        // Room for the 12 byte header but not for a record: the call has to ask for more and still
        // report the 12 bytes it filled.
        uint8_t small[20];
        EXPECT_EQ(api::kErrMoreData, rec->GetRawRecords(small, sizeof(small), &length));
        EXPECT_EQ(12u, length);
        // One header and one record, which is enough because the file is expected to have its base
        // record alone.
        std::vector<uint8_t> raw(12 + m.fs->m_RecordSize);
        EXPECT_EQ(0u, rec->GetRawRecords(raw.data(), uint32_t(raw.size()), &length));
        EXPECT_EQ(raw.size(), length);
        EXPECT_EQ(1u, NtfsLoad32(raw.data(), ntfs_raw_records::kCount));
        EXPECT_EQ(0, std::memcmp(raw.data() + 12, rec->Image(), m.fs->m_RecordSize));
        object->Destroy();
        std::string theirs;
        RunShellStdout("ntfscat -f -a 0x80 -n ads " + Quote(g_tree->image) + " " + Quote(path) +
                           " 2>/dev/null",
                       &theirs);
        EXPECT_EQ(theirs, std::string(reinterpret_cast<char*>(data.data()), done)) << path;
    }

    // Security descriptors from $Secure as ntfssecaudit shows them: every
    // file of the root has one, and the store answers for its id.
    ASSERT_NE(nullptr, m.fs->m_Security);
    size_t descriptors = 0;
    for (const auto& [path, l] : g_tree->listing) {
        // Five files are enough here: the first five of the listing in path order.
        if (descriptors == 5)
            break;
        CAutoFileMFTRecord rec(m.fs->CreateFileMFTRecord(l.record));
        ASSERT_EQ(0u, rec->Image() == nullptr ? rec->Init(l.record) : 0u);
        uint8_t* sd = nullptr;
        uint32_t length = 0;
        // The descriptor is allocated for the caller and freed below through the same memory
        // manager.
        ASSERT_EQ(0u, rec->GetSecurity(&sd, &length)) << path;
        ASSERT_NE(nullptr, sd);
        EXPECT_TRUE(CheckValidSecurityDescriptor(sd, length)) << path;
        if (plat::testing::MissingTool({"ntfssecaudit"}).empty()) {
            std::string out;
            RunShellStdout(
                "ntfssecaudit -v " + Quote(g_tree->image) + " " + Quote(path) + " 2>/dev/null",
                &out);
            // ntfssecaudit shows the descriptor laid out its own way: the
            // owner, the group and the DACL must be the same.
            const std::string audit = AuditBytes(out);
            const std::string ours(reinterpret_cast<char*>(sd), length);
            EXPECT_EQ(Parts(audit), Parts(ours)) << path;
        }
        m_env.mm->Free(sd);
        ++descriptors;
    }
    EXPECT_EQ(0u, m.dev.writeCalls);
    // The file system is destroyed before the hash is taken, so anything written on closing would
    // be caught. A new one that is not mounted takes its place, because the destructor of Mounted
    // destroys fs once more.
    m.fs->Destroy();
    m.fs = static_cast<CFileSystemNtfs*>(CreateFsNtfs(m_env.mm, m_env.strings, nullptr, m_env.log));
    EXPECT_EQ(before, plat::testing::SparseSha256Of(g_tree->image));
}

TEST_F(TreeTest, BigDirectoryLookupsAreLogarithmicAndCaseBlind) {
    if (!g_tree->wim)
        GTEST_SKIP() << "the big directory needs wimtools";
    Mounted m(m_env, g_tree->image, true);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    CDir* root = m.fs->GetRoot();
    CDir* big = nullptr;
    ASSERT_EQ(0u, root->OpenDir(kNameUtf8, "big", 3, &big));
    auto* dir = static_cast<CDirNtfs*>(big);
    CIndex* index = dir->Index();
    ASSERT_NE(nullptr, index);
    // The names are looked up in shuffled order with a fixed seed, so the result does not rest on
    // neighbouring entries being asked for one after another.
    std::vector<int> order(kBigEntries);
    for (int i = 0; i < kBigEntries; ++i)
        order[i] = i;
    std::mt19937 rng(3);
    std::shuffle(order.begin(), order.end(), rng);
    uint64_t worst = 0;
    for (int i : order) {
        char name[64];
        std::snprintf(name, sizeof(name), "entry-%05d-of-the-big-directory.txt", i);
        // Every third name is asked for in capitals although the entry is in lower case, so it is
        // found only if the index compares without regard to case.
        std::string wanted = name;
        if (i % 3 == 0)
            std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::toupper);
        // The names are plain ASCII, so widening each character gives valid UTF-16.
        std::vector<uint16_t> w(wanted.begin(), wanted.end());
        // The index counts the nodes it fetches, and the difference across one lookup is the cost
        // of that lookup.
        const uint64_t gets = index->m_NodeGets;
        uint8_t* entry = nullptr;
        CFileMFTRecord* rec = nullptr;
        ASSERT_EQ(0u, dir->ReadDirEntryW(w.data(), uint32_t(w.size()), false, &entry, &rec))
            << wanted;
        worst = std::max(worst, index->m_NodeGets - gets);
        // The listing is searched with the name as it was created, since its keys do respect case.
        const auto it = g_tree->listing.find(std::string("/big/") + name);
        ASSERT_NE(it, g_tree->listing.end());
        EXPECT_EQ(it->second.record, rec->m_Number) << wanted;
        // The lookup hands out a reference to the record, which has to be given back in each of
        // the 10000 rounds.
        rec->Release();
    }
    // Three levels or more, and every lookup walks one path down.
    EXPECT_GE(worst, 2u);
    // A search through the entries one by one would need far more nodes for 10000 of them. The
    // lower bound makes sure the tree is deep enough for the upper one to mean something.
    EXPECT_LE(worst, 4u);
    bool empty = true;
    uint64_t dirs = 0, files = 0;
    EXPECT_EQ(0u, dir->GetSubDirAndFilesCount(&empty, &dirs, &files));
    EXPECT_FALSE(empty);
    EXPECT_EQ(uint64_t(kBigEntries), files);
    // Key order walks every entry once, ascending.
    uint8_t* e = nullptr;
    size_t n = 0;
    while (index->FindNextSorted(&e) == 0 && e != nullptr)
        ++n;
    EXPECT_EQ(size_t(kBigEntries), n);
    // A search resumed at a stored position returns that entry again,
    // across index buffers; a position past the end ends it.
    CEntryNumerator* cursor = nullptr;
    ASSERT_EQ(0u, big->StartFind(&cursor, 0));
    FileInfo info{};
    std::vector<std::pair<uint64_t, std::string>> seen;
    for (int i = 0; i < 700; ++i) {
        ASSERT_EQ(0u, big->FindNext(cursor, &info));
        // The position is taken after the entry was returned and belongs to that entry, not to the
        // one after it. The name is kept as raw bytes, two for each unit.
        seen.emplace_back(cursor->GetPosition(),
                          std::string(reinterpret_cast<char*>(info.name), 2u * info.nameLength));
    }
    for (size_t at : {size_t(0), size_t(17), size_t(350), size_t(699)}) {
        cursor->SetPosition(seen[at].first);
        ASSERT_EQ(0u, big->FindNext(cursor, &info));
        EXPECT_EQ(seen[at].second,
                  std::string(reinterpret_cast<char*>(info.name), 2u * info.nameLength));
        ASSERT_EQ(0u, big->FindNext(cursor, &info));
        // After the last stored entry the search must still go on, as the directory holds 10000,
        // but there is no stored name to compare with.
        if (at + 1 < seen.size()) {
            EXPECT_EQ(seen[at + 1].second,
                      std::string(reinterpret_cast<char*>(info.name), 2u * info.nameLength));
        }
    }
    cursor->SetPosition(0x7FFFFFF8);
    EXPECT_EQ(api::kErrNotFound, big->FindNext(cursor, &info));
    cursor->Destroy();
    big->Flush(true);
    EXPECT_EQ(0u, m.dev.writeCalls);
}

// The root's search hides the system files unless asked to show them.
TEST_F(TreeTest, RootSearchHidesSystemFilesUnlessAsked) {
    Mounted m(m_env, g_tree->image, true);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    CDir* root = m.fs->GetRoot();
    for (uint32_t options : {0u, 2u}) {
        CEntryNumerator* cursor = nullptr;
        ASSERT_EQ(0u, root->StartFind(&cursor, options));
        FileInfo info{};
        std::set<uint64_t> records;
        while (root->FindNext(cursor, &info) == 0)
            records.insert(info.objectId);
        cursor->Destroy();
        // Record 0 is $MFT and record 11 is $Extend, two system entries of the root that should
        // appear with option 2 and be absent with 0.
        EXPECT_EQ(options != 0, records.count(0) != 0) << options;
        EXPECT_EQ(options != 0, records.count(11) != 0) << options;
        // Without this an empty result would pass the round with option 0.
        EXPECT_NE(0u, records.size());
    }
}

// Ids at and past the used records and free records are not found.
TEST_F(TreeTest, OpenByIdRefusesFreeAndOutOfRangeRecords) {
    Mounted m(m_env, g_tree->image, true);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    CFSObject* object = nullptr;
    // Record numbers start at 0, so the used count is itself the first number out of range.
    EXPECT_EQ(api::kErrNotFound, m.fs->OpenByID(m.fs->m_UsedRecords, &object, false));
    EXPECT_EQ(api::kErrNotFound, m.fs->OpenByID(m.fs->m_UsedRecords + 5ull, &object, false));
    // Record 5 is the root directory, which shows that the refusals above do not come from
    // OpenByID failing for all ids.
    ASSERT_EQ(0u, m.fs->OpenByID(5, &object, false));
    EXPECT_TRUE(object->IsDir());
    object->Destroy();
    // A record past the last one ntfsls lists and below the used count is
    // free in a fresh volume.
    uint32_t highest = 0;
    for (const auto& [path, l] : g_tree->listing)
        highest = std::max(highest, l.record);
    // If the highest listed record is also the last used one there is no free record in between,
    // and nothing is tried. With a highest of 100 and 104 used records, number 103 is asked for.
    if (highest + 1 < m.fs->m_UsedRecords) {
        EXPECT_EQ(api::kErrNotFound, m.fs->OpenByID(m.fs->m_UsedRecords - 1, &object, false));
    }
}

#ifdef VOZDFS_PATH
// vozdfs lists what ntfsls lists and reads what ntfscat reads, also from
// a partition inside a disk image; a missing path fails with the error.
TEST_F(TreeTest, VozdfsListsAndReadsTheImage) {
    const std::string tool = VOZDFS_PATH;
    std::string out;
    ASSERT_EQ(0, RunShellStdout(Quote(tool) + " ls -R " + Quote(g_tree->image), &out));
    std::istringstream in(out);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, id, size, path;
        // The fields are separated by tabs and the path comes last, so spaces in it do no harm.
        std::getline(f, kind, '\t');
        std::getline(f, id, '\t');
        std::getline(f, size, '\t');
        std::getline(f, path);
        const auto it = g_tree->listing.find(path);
        ASSERT_NE(it, g_tree->listing.end()) << line;
        EXPECT_EQ(it->second.record, std::stoul(id)) << line;
        if (kind == "f" && it->second.size != 0) {
            EXPECT_EQ(it->second.size, std::stoull(size)) << line;
        }
        ++lines;
    }
    // Each line was found in the listing, so an equal count means that none is missing.
    EXPECT_EQ(g_tree->listing.size(), lines);
    // The same volume one MiB into a disk image.
    const std::string disk = g_tree->dir / "disk.img";
    const uint64_t bytes = plat::testing::ReadFile(g_tree->image).size();
    // Seeking one block of 1 MiB puts the volume at byte 1048576, the offset given to vozdfs
    // below. Blocks of zeros are left as holes.
    ASSERT_EQ(0, RunShell("dd if=" + Quote(g_tree->image) + " of=" + Quote(disk) +
                          " bs=1M seek=1 conv=sparse status=none"));
    std::string inner;
    ASSERT_EQ(0, RunShellStdout(Quote(tool) + " ls --offset 1048576 --length " +
                                    std::to_string(bytes) + " " + Quote(disk) + " /Case",
                                &inner));
    std::string direct;
    // The same directory read straight from the volume image, so a listing that ignores the offset
    // or shifts its paths would differ.
    ASSERT_EQ(0, RunShellStdout(Quote(tool) + " ls " + Quote(g_tree->image) + " /Case", &direct));
    EXPECT_EQ(direct, inner);
    EXPECT_NE(std::string::npos, inner.find("/Case/MixedCase.txt"));
    std::string data;
    ASSERT_EQ(0, RunShellStdout(
                     Quote(tool) + " cat --offset 1048576 " + Quote(disk) + " /Case/MixedCase.txt",
                     &data));
    EXPECT_EQ(plat::testing::ReadFile(g_tree->source + "/Case/MixedCase.txt"), data);
    // vozdfs takes a named stream as path:name, while ntfscat wants the attribute type and the
    // name apart.
    for (const std::string& path : g_tree->streams) {
        std::string ours, theirs;
        ASSERT_EQ(0, RunShellStdout(
                         Quote(tool) + " cat " + Quote(g_tree->image) + " " + Quote(path + ":ads"),
                         &ours));
        RunShellStdout("ntfscat -f -a 0x80 -n ads " + Quote(g_tree->image) + " " + Quote(path) +
                           " 2>/dev/null",
                       &theirs);
        EXPECT_EQ(theirs, ours) << path;
    }
    std::string err;
    EXPECT_NE(0, RunShell(Quote(tool) + " cat " + Quote(g_tree->image) + " /no/such/file", &err));
    char code[16];
    // The tool is expected to print the error code as eight capital hex digits after 0x, so the
    // number is formatted the same way before the search.
    std::snprintf(code, sizeof(code), "0x%08X", unsigned(api::kErrNotFound));
    EXPECT_NE(std::string::npos, err.find(code)) << err;
    // The directory of the shared tree lasts until the suite ends, so the large copy is removed
    // here.
    std::remove(disk.c_str());
}
#endif

}  // namespace
}  // namespace VOZD
