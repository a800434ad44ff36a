// XFS directories and the volume object over images mkfs.xfs fills from a
// prototype file: short-form, block, leaf and node folders list and hash
// as the source through the facade and vozdfs, each folder as xfs_db lists
// it; names sharing a hash are told apart; a copy of only the blocks of
// our used-block bitmap passes xfs_repair and reads as the source; damaged
// volumes and blocks are refused and nothing is ever written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/xfs/xfs_dir.h"
#include "vozd/src/xfs/xfs_fs.h"
#include "vozd/src/xfs/xfs_hash.h"
#include "vozd/src/xfs/xfs_super.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::FileInfo;
using VOZD::Result;
using VOZD::Xfs::CXfsFileSystem;
using VOZD::Xfs::CXfsSuperBlock;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db", "xfs_repair", "sha256sum")

const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";
const std::string kVozdfs = VOZDFS_PATH;

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

std::string Number(uint32_t i, int width) {
    std::string s = std::to_string(i);
    return std::string(size_t(std::max<int>(0, width - int(s.size()))), '0') + s;
}

// Two names of 16 bytes with one hash: the last two groups of four differ
// by bits the rotation lines up.
std::pair<std::string, std::string> HashPair(const std::string& prefix8) {
    return {prefix8 + "abcdefgh", prefix8 + "abctefgi"};
}

std::string Sha256(const std::string& path) {
    std::string out;
    RunShellStdout("sha256sum < " + Quote(path), &out);
    return out.substr(0, 64);
}

int Vozdfs(const std::string& args, std::string* out = nullptr) {
    std::string ignored;
    return RunShellStdout(Quote(kVozdfs) + " " + args + " 2>&1", out != nullptr ? out : &ignored);
}

// The source tree, written once, and its prototype file.
struct Source {
    explicit Source(const TempDir& dir) : root(dir / "src") {
        auto file = [&](const std::string& path, const std::string& data) {
            fs::create_directories(fs::path(root + path).parent_path());
            WriteFile(root + path, data);
            files[path] = data;
        };
        for (uint32_t i = 0; i < 5; ++i) {
            file("/sf/f" + std::to_string(i), std::string(i, char('a' + i)));
        }
        file("/sf/deeper/x", "deep");
        for (uint32_t i = 0; i < 40; ++i) {
            file("/block/file_" + Number(i, 3), std::to_string(i));
        }
        for (uint32_t i = 0; i < 400; ++i) {
            file("/leaf/leaf_entry_name_" + Number(i, 5), std::to_string(i * 7));
        }
        for (uint32_t i = 0; i < 3; ++i) {
            const auto [a, b] = HashPair("p" + Number(i, 7));
            file("/block/" + a, "A" + a);
            file("/block/" + b, "B" + b);
            file("/leaf/" + a, "A" + a);
            file("/leaf/" + b, "B" + b);
        }
        // 4000 files in pairs of one hash, so that a pair may straddle two
        // leaves.
        for (uint32_t i = 0; i < 2000; ++i) {
            const auto [a, b] = HashPair("e" + Number(i, 7));
            file("/node/" + a, a + "\n");
            file("/node/" + b, b + "\n" + std::to_string(i));
        }
        file("/big", Pattern(300000, 5));
        file("/empty", "");
        links["/shortlink"] = "sf/f1";
        links["/longlink"] = std::string(600, 'a') + "/end";
        for (const auto& [path, target] : links) {
            fs::create_symlink(target, root + path);
        }
        dirs = {"/", "/sf", "/sf/deeper", "/block", "/leaf", "/node"};
        std::string p = "/dev/null\n0 0\nd--755 0 0\n";
        Proto(root, &p);
        p += "$\n";
        proto = dir / "proto";
        WriteFile(proto, p);
    }

    void Proto(const std::string& dir, std::string* out) const {
        std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
        std::sort(entries.begin(), entries.end());
        for (const auto& e : entries) {
            const std::string name = e.path().filename();
            if (e.is_symlink()) {
                *out += name + " l--777 0 0 " + fs::read_symlink(e.path()).string() + "\n";
            } else if (e.is_directory()) {
                *out += name + " d--755 0 0\n";
                Proto(e.path(), out);
                *out += "$\n";
            } else {
                *out += name + " ---644 0 0 " + e.path().string() + "\n";
            }
        }
    }

    // Path -> SHA-256 of every source file, from sha256sum.
    std::map<std::string, std::string> Sums() const {
        std::string out;
        RunShellStdout("cd " + Quote(root) + " && find . -type f -exec sha256sum {} +", &out);
        std::map<std::string, std::string> sums;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.size() > 67) {
                sums[line.substr(67)] = line.substr(0, 64);
            }
        }
        return sums;
    }

    std::string root;
    std::string proto;
    std::map<std::string, std::string> files;  // path below the root -> data
    std::map<std::string, std::string> links;
    std::vector<std::string> dirs;
};

std::string MakeImage(const TempDir& dir, const Source& src, const std::string& name,
                      const std::string& options) {
    const std::string image = dir / name;
    std::string out;
    RunShell("rm -f " + Quote(image) + " && truncate -s 300M " + Quote(image));
    EXPECT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + options + " -p " + Quote(src.proto) + " " +
                           Quote(image) + " 2>&1",
                       &out),
              0)
        << out;
    return image;
}

std::string XfsDb(const std::string& image, const std::string& commands) {
    std::string out;
    RunShellStdout(kSbin + "xfs_db -r " + commands + " " + Quote(image), &out);
    return out;
}

// Name -> inode number of a folder's entries but "." and "..", from xfs_db.
std::map<std::string, uint64_t> XfsDbList(const std::string& image, const std::string& dir) {
    std::map<std::string, uint64_t> names;
    std::istringstream lines(XfsDb(image, "-c " + Quote("ls " + dir)));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string offset, ino, type, hash, count, name;
        if (f >> offset >> ino >> type >> hash >> count >> name && name != "." && name != "..") {
            names[name] = std::stoull(ino);
        }
    }
    return names;
}

// The value of "KEY = VALUE" at the start of a line.
uint64_t Field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + " = ", 0) == 0) {
            return std::stoull(line.substr(key.size() + 3));
        }
    }
    return ~uint64_t{0};
}

// vozdfs ls of one folder: name -> kind and id.
std::map<std::string, std::pair<char, uint64_t>> OurList(const std::string& image,
                                                         const std::string& dir, int* rc) {
    std::string out;
    *rc = Vozdfs("ls " + Quote(image) + " " + Quote(dir), &out);
    std::map<std::string, std::pair<char, uint64_t>> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string kind, id, size, path;
        if (std::getline(f, kind, '\t') && std::getline(f, id, '\t') &&
            std::getline(f, size, '\t') && std::getline(f, path)) {
            names[path.substr(path.rfind('/') + 1)] = {kind[0], std::stoull(id)};
        }
    }
    return names;
}

// A number xfs_db prints as "0x.. (decimal)".
uint64_t Converted(const std::string& text) {
    const size_t open = text.find('(');
    return open == std::string::npos ? ~uint64_t{0} : std::stoull(text.substr(open + 1));
}

// The byte offset of a directory's first data block, from xfs_db.
uint64_t FirstBlockByte(const std::string& image, uint64_t ino, uint64_t fileBlock = 0) {
    std::istringstream lines(XfsDb(image, "-c 'inode " + std::to_string(ino) + "' -c bmap"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string data, offset, startblock, start;
        uint64_t at = 0;
        if (f >> data >> offset >> at >> startblock >> start && at == fileBlock) {
            return Converted(XfsDb(image, "-c 'convert fsblock " + start + " byte'"));
        }
    }
    return ~uint64_t{0};
}

// Byte offsets of every block of a folder, from xfs_db's block map.
std::vector<uint64_t> DirBlocks(const std::string& image, uint64_t ino) {
    std::vector<uint64_t> blocks;
    std::istringstream lines(XfsDb(image, "-c 'inode " + std::to_string(ino) + "' -c bmap"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string data, offset, at, startblock, start, in, count, flag;
        uint64_t n = 0;
        if (f >> data >> offset >> at >> startblock >> start >> in >> count >> n) {
            const uint64_t first =
                Converted(XfsDb(image, "-c 'convert fsblock " + start + " byte'"));
            for (uint64_t i = 0; i < n; ++i) {
                blocks.push_back(first + i * 4096);
            }
        }
    }
    return blocks;
}

uint64_t InodeByte(const std::string& image, uint64_t ino) {
    return Converted(XfsDb(image, "-c 'convert ino " + std::to_string(ino) + " byte'"));
}

void Poke(const std::string& image, uint64_t offset, const std::string& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string Peek(const std::string& image, uint64_t offset, size_t n) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string s(n, '\0');
    f.read(s.data(), std::streamsize(n));
    return s;
}

// Free runs (first, length) in AG blocks of one group, from xfs_db, with
// neighbouring extents joined as a bitmap shows them.
std::vector<std::pair<uint64_t, uint64_t>> XfsDbFree(const std::string& image, uint32_t ag) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::istringstream lines(XfsDb(image, "-c 'freesp -d -a " + std::to_string(ag) + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint64_t agno = 0, first = 0, length = 0;
        std::string rest;
        if (!(f >> agno >> first >> length) || (f >> rest) || agno != ag) {
            continue;
        }
        if (!runs.empty() && runs.back().first + runs.back().second == first) {
            runs.back().second += length;
        } else {
            runs.emplace_back(first, length);
        }
    }
    return runs;
}

// The volume object over an image file, as the facade mounts it.
struct Mount {
    explicit Mount(const std::string& image, bool readOnly = true)
        : clock(133000000000000000),
          device(image, testing_dev::FileDevice::Options{512, readOnly, false, false, 0}) {
        devices[0] = &device;
        fs = new (svc.mm) CXfsFileSystem(svc.mm, svc.strings, &clock, svc.log);
        rc = fs->Init(devices, 1, 0, &status);
    }
    ~Mount() { fs->Destroy(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    VOZD::CUnixDir* Root() const { return static_cast<VOZD::CUnixDir*>(fs->GetRoot()); }

    // The used-block bitmap through control code 10: bit i = block i.
    std::vector<bool> Bitmap(Result* result) {
        const uint64_t blocks = fs->GetBlocksCount();
        std::vector<uint8_t> out(size_t(8 + (blocks + 7) / 8));
        uint8_t in[4] = {0, 0, 0, 0};
        size_t returned = 0;
        *result = fs->IoControl(10, in, sizeof(in), out.data(), out.size(), &returned);
        std::vector<bool> used(static_cast<size_t>(blocks), false);
        for (uint64_t b = 0; b < blocks && 8 + b / 8 < returned; ++b) {
            used[size_t(b)] = (out[size_t(8 + b / 8)] >> (b % 8)) & 1;
        }
        return used;
    }

    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::FileDevice device;
    api::IDeviceRWBlock* devices[1] = {};
    CXfsFileSystem* fs = nullptr;
    uint64_t status = 0;
    Result rc = api::kOk;
};

struct Kind {
    const char* name;
    const char* options;
};

const Kind kKinds[] = {
    {"v5", "-m bigtime=0 -L twelve_chars"},
    {"v4", "-m crc=0"},
    {"v5_dirblocks_8k", "-m bigtime=0 -n size=8192"},
};

// The source tree and its images, made once for every test of the file.
struct Images : ::testing::Environment {
    void SetUp() override {
        if (!plat::testing::MissingTool({"mkfs.xfs", "xfs_db", "xfs_repair", "sha256sum"})
                 .empty()) {
            return;
        }
        dir = new TempDir();
        src = new Source(*dir);
        for (const Kind& k : kKinds) {
            images[k.name] = MakeImage(*dir, *src, std::string(k.name) + ".img", k.options);
        }
    }
    void TearDown() override {
        delete src;
        delete dir;
        src = nullptr;
        dir = nullptr;
        images.clear();
    }

    TempDir* dir = nullptr;
    Source* src = nullptr;
    std::map<std::string, std::string> images;
};

Images* const g_images = static_cast<Images*>(::testing::AddGlobalTestEnvironment(new Images));

class XfsDirTest : public ::testing::TestWithParam<Kind> {
protected:
    const std::string& Image() const { return g_images->images[GetParam().name]; }
    bool V5() const { return std::string(GetParam().name) != "v4"; }
    // A copy of the image the test may damage.
    std::string Copy(const TempDir& dir) const {
        const std::string copy = dir / "copy.img";
        RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(copy));
        return copy;
    }
};

// The damage and write tests, on the 4 KiB directory blocks of v5 and v4.
class XfsDamageTest : public XfsDirTest {};

// ls -R and sums through the facade equal the source; each folder lists
// the names and inode numbers xfs_db lists; the shapes are the ones meant.
TEST_P(XfsDirTest, ListingsAndSumsEqualTheSource) {
    NEED_TOOLS();
    const std::string& image = Image();
    const Source& src = *g_images->src;

    std::string out;
    ASSERT_EQ(Vozdfs("ls -R " + Quote(image) + " /", &out), 0) << out;
    std::map<std::string, char> listed;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t slash = line.find('/');
        ASSERT_NE(slash, std::string::npos) << line;
        listed[line.substr(slash)] = line[0];
    }
    std::map<std::string, char> expected;
    for (const auto& [path, data] : src.files) {
        expected[path] = 'f';
    }
    for (const auto& [path, target] : src.links) {
        expected[path] = 'l';
    }
    for (const std::string& d : src.dirs) {
        if (d != "/") {
            expected[d] = 'd';
        }
    }
    EXPECT_EQ(listed, expected);

    ASSERT_EQ(Vozdfs("sums " + Quote(image) + " /", &out), 0) << out.substr(0, 2000);
    std::map<std::string, std::string> sums;
    std::istringstream sumLines(out);
    while (std::getline(sumLines, line)) {
        const size_t tab = line.find('\t');
        sums[line.substr(tab + 1)] = line.substr(0, tab);
    }
    EXPECT_EQ(sums, src.Sums());

    for (const std::string& dir : src.dirs) {
        int rc = 0;
        const auto ours = OurList(image, dir, &rc);
        EXPECT_EQ(rc, 0) << dir;
        const auto theirs = XfsDbList(image, dir);
        std::map<std::string, uint64_t> ids;
        for (const auto& [name, entry] : ours) {
            ids[name] = entry.second;
        }
        EXPECT_EQ(ids, theirs) << dir;
    }

    // The node folder's own block map is a B+ tree on 4 KiB directory
    // blocks; the leaf and block folders have the shapes their names say.
    const auto root = XfsDbList(image, "/");
    const std::string node =
        XfsDb(image, "-c 'inode " + std::to_string(root.at("node")) + "' -c 'p core.format'");
    if (std::string(GetParam().name) != "v5_dirblocks_8k") {
        EXPECT_NE(node.find("btree"), std::string::npos) << node;
    }
    const std::string block = XfsDb(image, "-c 'inode " + std::to_string(root.at("block")) +
                                               "' -c 'p core.format' -c 'p core.size'");
    const std::string sf =
        XfsDb(image, "-c 'inode " + std::to_string(root.at("sf")) + "' -c 'p core.format'");
    EXPECT_NE(block.find("extents"), std::string::npos);
    EXPECT_EQ(Field(block, "core.size"),
              std::string(GetParam().name) == "v5_dirblocks_8k" ? 8192u : 4096u);
    EXPECT_NE(sf.find("local"), std::string::npos);
}

// The volume's facts through the facade are the superblock's as xfs_db
// prints them: label, UUID, block size, total and free blocks.
TEST_P(XfsDirTest, VolumeInfoIsTheSuperblocks) {
    NEED_TOOLS();
    std::string out;
    ASSERT_EQ(Vozdfs("info " + Quote(Image()), &out), 0) << out;
    std::map<std::string, std::string> info;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            info[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    const std::string sb = XfsDb(Image(), "-c 'sb 0' -c 'p fdblocks dblocks blocksize uuid fname'");
    std::string uuid = sb.substr(sb.find("uuid = ") + 7, 36);
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    EXPECT_EQ(info["type"], "xfs");
    EXPECT_EQ(info["serial"], uuid);
    EXPECT_EQ(info["cluster size"], std::to_string(Field(sb, "blocksize")));
    EXPECT_EQ(info["clusters"], std::to_string(Field(sb, "dblocks")));
    EXPECT_EQ(info["free clusters"], std::to_string(Field(sb, "fdblocks")));
    EXPECT_EQ(info["label"], std::string(GetParam().name) == "v5" ? "twelve_chars" : "");
}

// Lookups by name through the hash index: every name of every folder is
// found with xfs_db's inode number, each of a pair sharing a hash is the
// right one, and names that are not there are not found.
TEST_P(XfsDirTest, LookupsCompareTheStoredName) {
    NEED_TOOLS();
    const auto pair = HashPair("e0000000");
    ASSERT_EQ(VOZD::Xfs::NameHash(pair.first.data(), pair.first.size()),
              VOZD::Xfs::NameHash(pair.second.data(), pair.second.size()));
    Mount m(Image());
    ASSERT_EQ(m.rc, api::kOk);
    for (const std::string& dir : g_images->src->dirs) {
        VOZD::CUnixDir* d = m.Root();
        VOZD::CDir* opened = nullptr;
        // Each step of the path opens one folder below the last.
        std::vector<VOZD::CDir*> chain;
        std::istringstream steps(dir);
        std::string step;
        while (std::getline(steps, step, '/')) {
            if (step.empty()) {
                continue;
            }
            VOZD::CDir* parent = chain.empty() ? d : chain.back();
            VOZD::CDir* next = nullptr;
            ASSERT_EQ(parent->OpenDir(VOZD::kNameUtf8, step.data(), uint32_t(step.size()), &next),
                      api::kOk)
                << dir;
            chain.push_back(next);
        }
        opened = chain.empty() ? nullptr : chain.back();
        VOZD::CDir* target = opened != nullptr ? opened : d;
        const auto names = XfsDbList(Image(), dir);
        ASSERT_FALSE(names.empty()) << dir;
        for (const auto& [name, ino] : names) {
            FileInfo info{};
            ASSERT_EQ(
                target->GetFileInfo(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), &info),
                api::kOk)
                << dir << "/" << name;
            EXPECT_EQ(info.objectId, ino) << dir << "/" << name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), name);
        }
        for (const std::string missing : {"nothing", "leaf_entry_name_99999", "e9999999abcdefgh",
                                          "e0000000abcdefgi", "p0000000abctefgh"}) {
            FileInfo info{};
            EXPECT_EQ(target->GetFileInfo(VOZD::kNameUtf8, missing.data(), uint32_t(missing.size()),
                                          &info),
                      api::kErrNotFound)
                << dir << "/" << missing;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            (*it)->Destroy();
        }
    }
    // The data read by path is each twin's own.
    const auto [a, b] = HashPair("e0001234");
    for (const std::string& name : {a, b}) {
        std::string out;
        ASSERT_EQ(Vozdfs("cat " + Quote(Image()) + " " + Quote("/node/" + name), &out), 0);
        EXPECT_EQ(out, g_images->src->files.at("/node/" + name));
    }
}

// Names only: ids and the file types of the entries, no inode read.
TEST_P(XfsDirTest, NamesOnlyListingGivesTypesAndIds) {
    NEED_TOOLS();
    Mount m(Image());
    ASSERT_EQ(m.rc, api::kOk);
    const auto theirs = XfsDbList(Image(), "/");
    VOZD::CEntryNumerator* cursor = nullptr;
    ASSERT_EQ(m.Root()->StartFind(&cursor, uint32_t(VOZD::Xfs::kFindNamesOnly)), api::kOk);
    std::map<std::string, std::pair<uint64_t, uint32_t>> seen;
    FileInfo info{};
    Result rc;
    while ((rc = m.Root()->FindNext(cursor, &info)) == api::kOk) {
        seen[std::string(reinterpret_cast<const char*>(info.name), info.nameLength)] = {
            info.objectId, info.attributes};
    }
    cursor->Destroy();
    EXPECT_EQ(rc, api::kErrNotFound);
    ASSERT_EQ(seen.size(), theirs.size());
    for (const auto& [name, ino] : theirs) {
        EXPECT_EQ(seen[name].first, ino) << name;
    }
    EXPECT_EQ(seen["node"].second, VOZD::kAttrDirectory);
    EXPECT_EQ(seen["shortlink"].second, VOZD::kAttrSymLink);
    EXPECT_EQ(seen["big"].second, 0u);

    // Link targets by name, short and long.
    for (const auto& [path, target] : g_images->src->links) {
        std::vector<char> buffer(4096);
        uint32_t length = 0;
        ASSERT_EQ(
            m.Root()->ReadSymLink(VOZD::kNameUtf8, path.c_str() + 1, uint32_t(path.size() - 1),
                                  buffer.data(), uint32_t(buffer.size()), &length),
            api::kOk)
            << path;
        EXPECT_EQ(std::string(buffer.data(), length), target) << path;
    }
}

// Only the blocks our bitmap marks used, copied into a zeroed image of the
// same size, make a volume xfs_repair accepts and we read as the source;
// the free runs of each group are the ones xfs_db lists.
TEST_P(XfsDirTest, UsedBlocksCopyAndFreeRuns) {
    NEED_TOOLS();
    TempDir dir;
    std::vector<bool> used;
    uint32_t blockSize = 0;
    uint32_t agCount = 0;
    uint32_t agBlocks = 0;
    {
        Mount m(Image());
        ASSERT_EQ(m.rc, api::kOk);
        Result rc = api::kOk;
        used = m.Bitmap(&rc);
        ASSERT_EQ(rc, api::kOk);
        blockSize = m.fs->GetBlockSize();
        agCount = m.fs->XfsSuper()->AgCount();
        agBlocks = m.fs->XfsSuper()->AgBlocks();
        uint64_t free = 0;
        for (bool u : used) {
            free += u ? 0 : 1;
        }
        // The superblock's counter leaves out the blocks kept for the
        // free lists; the bitmap counts them free.
        EXPECT_GE(free, m.fs->GetFreeBlocksCount());
        EXPECT_LT(free, m.fs->GetFreeBlocksCount() + 64 * agCount);
    }
    ASSERT_EQ(used.size() * blockSize, 300u << 20);
    for (uint32_t ag = 0; ag < agCount; ++ag) {
        std::vector<std::pair<uint64_t, uint64_t>> ours;
        const uint64_t first = uint64_t(ag) * agBlocks;
        const uint64_t end = std::min<uint64_t>(first + agBlocks, used.size());
        for (uint64_t b = first; b < end; ++b) {
            if (used[size_t(b)]) {
                continue;
            }
            if (!ours.empty() && ours.back().first + ours.back().second == b - first) {
                ++ours.back().second;
            } else {
                ours.emplace_back(b - first, 1);
            }
        }
        EXPECT_EQ(ours, XfsDbFree(Image(), ag)) << "group " << ag;
    }

    // vozdfs bitmap prints the same bitmap as used runs.
    std::string printed;
    ASSERT_EQ(Vozdfs("bitmap " + Quote(Image()), &printed), 0) << printed;
    std::string runs;
    for (size_t b = 0; b < used.size();) {
        size_t e = b;
        while (e < used.size() && used[e] == used[b]) {
            ++e;
        }
        if (used[b]) {
            runs += std::to_string(b) + "\t" + std::to_string(e - b) + "\n";
        }
        b = e;
    }
    EXPECT_EQ(printed, runs);

    const std::string copy = dir / "copy.img";
    RunShell("truncate -s 300M " + Quote(copy));
    {
        std::ifstream in(Image(), std::ios::binary);
        std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> block(blockSize);
        for (size_t b = 0; b < used.size(); ++b) {
            if (used[b]) {
                in.seekg(std::streamoff(b * blockSize));
                in.read(block.data(), blockSize);
                out.seekp(std::streamoff(b * blockSize));
                out.write(block.data(), blockSize);
            }
        }
    }
    // mkfs.xfs 6.1 writes the block of a long link without the header v5
    // wants, and xfs_repair says so of the source too: the copy must draw
    // the same report as the source, and none on v4.
    auto repair = [](const std::string& image, std::string* report) {
        const int rc = RunShell(kSbin + "xfs_repair -n " + Quote(image) + " 2>&1", report);
        std::string masked;
        for (size_t i = 0; i < report->size(); ++i) {
            if (report->compare(i, 2, "0x") == 0) {
                masked += "0x?";
                i += 2;
                while (i < report->size() && std::isxdigit(uint8_t((*report)[i]))) {
                    ++i;
                }
                --i;
            } else {
                masked += (*report)[i];
            }
        }
        // Progress lines come in the order the threads run.
        std::istringstream lines(masked);
        std::string line;
        report->clear();
        while (std::getline(lines, line)) {
            if (line.rfind("        - ", 0) != 0) {
                *report += line + "\n";
            }
        }
        return rc;
    };
    std::string sourceReport;
    std::string report;
    const int sourceRc = repair(Image(), &sourceReport);
    EXPECT_EQ(repair(copy, &report), sourceRc) << report;
    EXPECT_EQ(report, sourceReport);
    if (std::string(GetParam().name) == "v4") {
        EXPECT_EQ(sourceRc, 0) << sourceReport;
    } else {
        EXPECT_EQ(sourceRc == 0, sourceReport.find("xfs_symlink") == std::string::npos)
            << sourceReport;
    }
    std::string out;
    ASSERT_EQ(Vozdfs("sums " + Quote(copy) + " /", &out), 0) << out.substr(0, 2000);
    std::map<std::string, std::string> sums;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        sums[line.substr(tab + 1)] = line.substr(0, tab);
    }
    EXPECT_EQ(sums, g_images->src->Sums());
}

// Damaged counts and offsets in directories fail with 0xA000101C, and
// only the damaged folder does; nothing is written (each change is put
// back after its case, and the image ends as it began).
TEST_P(XfsDamageTest, DamagedDirectoriesAreRefused) {
    NEED_TOOLS();
    const bool v5 = V5();
    const uint32_t header = v5 ? 64 : 16;
    const auto root = XfsDbList(Image(), "/");
    constexpr uint64_t kInode = ~uint64_t{0};
    constexpr uint64_t kIndex = 0x800000000ull / 4096;  // the node folder's index root
    constexpr uint64_t kEveryNodeEntry = ~uint64_t{0};  // the child of every entry
    const std::string twin = "/node/" + HashPair("e0000005").second;
    struct Case {
        const char* what;
        std::string dir;
        // Where and what to write: in the folder's inode, or in one of its
        // blocks by file block.
        uint64_t fileBlock;
        uint64_t offset;
        std::string bytes;
        // Which call must fail: a listing of the folder, or reading a file
        // looked up in it.
        std::string probe;
        bool v5Only;
    };
    const uint32_t core = v5 ? 176 : 100;
    const std::vector<Case> cases = {
        {"short-form count past the fork", "sf", kInode, core, std::string(1, char(200)), "ls /sf",
         false},
        {"8-byte count above the count", "sf", kInode, core + 1, std::string(1, char(9)), "ls /sf",
         false},
        {"leaf count of a single block past its start", "block", 0, 4096 - 8,
         std::string("\x00\x10\x00\x00", 4), "ls /block", false},
        {"free region of length 0", "block", 0, header, std::string("\xff\xff\x00\x00", 4),
         "ls /block", false},
        {"entry name running past the block", "leaf", 1, header + 8, "\xff", "ls /leaf", false},
        {"node entries pointing below the index", "node", kIndex, kEveryNodeEntry,
         std::string(4, '\0'), "cat " + twin, false},
        {"node entries pointing at their own node", "node", kIndex, kEveryNodeEntry,
         std::string("\x00\x80\x00\x00", 4), "cat " + twin, false},
        {"node count past the block", "node", kIndex, v5 ? 56 : 12, "\x7f\xff", "cat " + twin,
         false},
        {"data block bytes changed under its checksum", "block", 0, 200, "ZZ", "ls /block", true},
    };
    TempDir dir;
    const std::string image = Copy(dir);
    const std::string pristine = Sha256(image);
    for (const Case& c : cases) {
        if (c.v5Only && !v5) {
            continue;  // v4 blocks have no checksum
        }
        const uint64_t ino = root.at(c.dir);
        const uint64_t base =
            c.fileBlock == kInode ? InodeByte(image, ino) : FirstBlockByte(image, ino, c.fileBlock);
        ASSERT_NE(base, ~uint64_t{0}) << c.what;
        // What the case changes is put back after it.
        const uint32_t span = c.fileBlock == kInode ? 512 : 4096;
        const std::string saved = Peek(image, base, span);
        if (c.fileBlock == kIndex) {
            ASSERT_EQ(Peek(image, base + 8, 2), v5 ? "\x3e\xbe" : "\xfe\xbe") << c.what;
        }
        if (c.offset == kEveryNodeEntry) {
            const std::string count = Peek(image, base + (v5 ? 56 : 12), 2);
            const uint32_t n = uint32_t(uint8_t(count[0])) << 8 | uint8_t(count[1]);
            ASSERT_GT(n, 1u);
            for (uint32_t i = 0; i < n; ++i) {
                Poke(image, base + header + 8 * i + 4, c.bytes);
            }
        } else {
            Poke(image, base + c.offset, c.bytes);
        }
        if (v5 && !c.v5Only) {
            // Renew the checksum over the change, so that the structure is
            // what is judged.
            if (c.fileBlock == kInode) {
                std::string report;
                RunShell(kSbin + "xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'crc -r' " +
                             Quote(image) + " 2>&1",
                         &report);
                ASSERT_NE(report.find("(correct)"), std::string::npos) << c.what << ": " << report;
            } else {
                const size_t at = c.fileBlock == kIndex ? 12 : 4;
                std::string block = Peek(image, base, 4096);
                const uint32_t crc =
                    CXfsSuperBlock::CalculateCrc32c(block.data(), block.size(), at);
                const char le[4] = {char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
                Poke(image, base + at, std::string(le, 4));
            }
        }
        std::string out;
        std::string probe = c.probe;
        probe.insert(probe.find(' ') + 1, Quote(image) + " ");
        EXPECT_NE(Vozdfs(probe, &out), 0) << c.what;
        EXPECT_NE(out.find("0xA000101C"), std::string::npos) << c.what << ": " << out;
        const std::string other = c.dir == "block" ? "/sf/deeper" : "/block";
        EXPECT_EQ(Vozdfs("ls " + Quote(image) + " " + other, &out), 0) << c.what << ": " << out;
        Poke(image, base, saved);
    }
    EXPECT_EQ(Sha256(image), pristine);
}

// Random bytes written into the blocks of the block, leaf and node folders
// (on v5 with the block's checksum renewed, so that they reach the
// parsers): every listing and lookup ends, with an entry or an error code,
// without a bad access.
TEST_P(XfsDamageTest, RandomDamageEndsCleanly) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const auto root = XfsDbList(image, "/");
    std::vector<uint64_t> blocks;
    for (const char* d : {"block", "leaf", "node"}) {
        const auto b = DirBlocks(image, root.at(d));
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    ASSERT_GT(blocks.size(), 50u);
    std::vector<std::string> names;
    for (const char* d : {"leaf", "node"}) {
        for (const auto& [name, ino] : XfsDbList(image, std::string("/") + d)) {
            if (names.size() % 97 == 0 || names.size() < 30) {
                names.push_back(std::string(d) + "/" + name);
            }
        }
    }
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 150; ++round) {
        const uint64_t base = blocks[next() % blocks.size()];
        const std::string saved = Peek(image, base, 4096);
        std::string damaged = saved;
        const uint32_t changes = 1 + next() % 8;
        for (uint32_t i = 0; i < changes; ++i) {
            // Headers and tails hold the counts: hit them more often.
            const uint32_t where = next() % 3 == 0
                                       ? next() % 4096
                                       : (next() % 2 == 0 ? next() % 80 : 4096 - 1 - next() % 64);
            damaged[where] = char(next());
        }
        if (V5()) {
            // Data blocks keep their checksum at 4, index blocks at 12.
            const bool data = saved.compare(0, 2, "XD") == 0;
            const size_t at = data ? 4 : 12;
            const uint32_t crc =
                CXfsSuperBlock::CalculateCrc32c(damaged.data(), damaged.size(), at);
            for (int i = 0; i < 4; ++i) {
                damaged[at + size_t(i)] = char(crc >> (8 * i));
            }
        }
        Poke(image, base, damaged);
        {
            Mount m(image);
            ASSERT_EQ(m.rc, api::kOk);
            for (const char* d : {"block", "leaf", "node"}) {
                VOZD::CDir* folder = nullptr;
                if (m.Root()->OpenDir(VOZD::kNameUtf8, d, uint32_t(std::strlen(d)), &folder) !=
                    api::kOk) {
                    continue;
                }
                VOZD::CEntryNumerator* cursor = nullptr;
                if (folder->StartFind(&cursor, 0) == api::kOk) {
                    FileInfo info{};
                    uint32_t n = 0;
                    while (folder->FindNext(cursor, &info) == api::kOk && n < 100000) {
                        ++n;
                    }
                    EXPECT_LT(n, 100000u);
                    cursor->Destroy();
                }
                for (const std::string& path : names) {
                    const size_t slash = path.find('/');
                    if (path.compare(0, slash, d) != 0) {
                        continue;
                    }
                    FileInfo info{};
                    const std::string name = path.substr(slash + 1);
                    folder->GetFileInfo(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), &info);
                }
                folder->Destroy();
            }
        }
        Poke(image, base, saved);
    }
    // The short form: bytes of the folder's fork inside its inode.
    const uint64_t sf = InodeByte(image, root.at("sf"));
    const uint32_t core = V5() ? 176 : 100;
    for (int round = 0; round < 100; ++round) {
        const std::string saved = Peek(image, sf, 512);
        std::string damaged = saved;
        for (uint32_t i = 0, n = 1 + next() % 4; i < n; ++i) {
            damaged[core + next() % 80] = char(next());
        }
        if (V5()) {
            const uint32_t crc = CXfsSuperBlock::CalculateCrc32c(damaged.data(), 512, 100);
            for (int i = 0; i < 4; ++i) {
                damaged[100 + size_t(i)] = char(crc >> (8 * i));
            }
        }
        Poke(image, sf, damaged);
        {
            Mount m(image);
            ASSERT_EQ(m.rc, api::kOk);
            VOZD::CDir* folder = nullptr;
            if (m.Root()->OpenDir(VOZD::kNameUtf8, "sf", 2, &folder) == api::kOk) {
                VOZD::CEntryNumerator* cursor = nullptr;
                if (folder->StartFind(&cursor, 0) == api::kOk) {
                    FileInfo info{};
                    uint32_t listed = 0;
                    while (folder->FindNext(cursor, &info) == api::kOk && listed < 1000) {
                        ++listed;
                    }
                    EXPECT_LE(listed, 255u);
                    cursor->Destroy();
                }
                FileInfo info{};
                folder->GetFileInfo(VOZD::kNameUtf8, "f3", 2, &info);
                folder->Destroy();
            }
        }
        Poke(image, sf, saved);
    }
}

// A leaf folder whose data block 1 is cut out of its block map (a hole, as
// when a block's last entry is removed) lists the entries of the other
// blocks as xfs_db does; a name whose leaf entry points into the hole is
// damage.
TEST_P(XfsDamageTest, HoleInTheDataBlocks) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const uint64_t ino = XfsDbList(image, "/").at("leaf");
    const auto before = XfsDbList(image, "/leaf");
    const uint64_t at = InodeByte(image, ino);
    std::string inode = Peek(image, at, 512);
    const size_t fork = V5() ? 176 : 100;
    const uint8_t extents = uint8_t(inode[79]);
    ASSERT_GE(extents, 4);
    ASSERT_EQ(inode.substr(76, 3), std::string(3, '\0'));
    inode.erase(fork + 16, 16);
    inode.insert(fork + (extents - 1) * 16, std::string(16, '\0'));
    inode[79] = char(extents - 1);
    Poke(image, at, inode);
    if (V5()) {
        std::string report;
        RunShell(kSbin + "xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'crc -r' " +
                     Quote(image) + " 2>&1",
                 &report);
        ASSERT_NE(report.find("(correct)"), std::string::npos) << report;
    }
    const auto theirs = XfsDbList(image, "/leaf");
    ASSERT_LT(theirs.size(), before.size());
    ASSERT_GT(theirs.size(), 100u);
    int rc = 0;
    const auto ours = OurList(image, "/leaf", &rc);
    EXPECT_EQ(rc, 0);
    std::map<std::string, uint64_t> ids;
    for (const auto& [name, entry] : ours) {
        ids[name] = entry.second;
    }
    EXPECT_EQ(ids, theirs);
    std::string out;
    for (const auto& [name, number] : before) {
        if (theirs.count(name) == 0) {
            EXPECT_NE(Vozdfs("cat " + Quote(image) + " " + Quote("/leaf/" + name), &out), 0);
            EXPECT_NE(out.find("0xA000101C"), std::string::npos) << out;
            break;
        }
    }
    const std::string kept = theirs.rbegin()->first;
    EXPECT_EQ(Vozdfs("cat " + Quote(image) + " " + Quote("/leaf/" + kept), &out), 0) << out;
    EXPECT_EQ(out, g_images->src->files.at("/leaf/" + kept));

    // A size that claims 30 GiB of data blocks: the walk skips the hole
    // in one step and lists the same.
    inode[56 + 3] = 0x07;
    inode[56 + 4] = char(0x80);
    Poke(image, at, inode);
    if (V5()) {
        RunShell(kSbin + "xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'crc -r' " +
                 Quote(image) + " >/dev/null 2>&1");
    }
    const auto wide = OurList(image, "/leaf", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(wide, ours);
}

// The short form with 8-byte inode numbers (as folders holding inodes
// above 2^32 store it): the same folder rewritten so lists and looks up
// the same entries.
TEST_P(XfsDamageTest, ShortFormWithEightByteNumbers) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const uint64_t ino = XfsDbList(image, "/").at("sf");
    const auto expected = XfsDbList(image, "/sf");
    const uint64_t at = InodeByte(image, ino);
    std::string inode = Peek(image, at, 512);
    const size_t fork = V5() ? 176 : 100;
    const uint64_t size = uint8_t(inode[63]);
    const std::string old = inode.substr(fork, size_t(size));
    const uint32_t count = uint8_t(old[0]);
    ASSERT_EQ(old[1], 0);
    ASSERT_EQ(count, expected.size());
    // With or without the file-type byte: the one whose entries fill the
    // fork exactly.
    auto walk = [&](uint32_t type, std::string* rewritten) {
        size_t p = 6;
        *rewritten = std::string(1, char(count)) + std::string(1, char(count)) +
                     std::string(4, '\0') + old.substr(2, 4);
        for (uint32_t i = 0; i < count; ++i) {
            if (p + 3 > old.size()) {
                return false;
            }
            const uint32_t length = uint8_t(old[p]);
            const size_t entry = 3 + length + type;
            if (p + entry + 4 > old.size()) {
                return false;
            }
            *rewritten += old.substr(p, entry) + std::string(4, '\0') + old.substr(p + entry, 4);
            p += entry + 4;
        }
        return p == old.size();
    };
    std::string rewritten;
    ASSERT_TRUE(walk(1, &rewritten) || walk(0, &rewritten));
    inode.replace(fork, rewritten.size(), rewritten);
    inode[63] = char(rewritten.size());
    if (V5()) {
        const uint32_t crc = CXfsSuperBlock::CalculateCrc32c(inode.data(), 512, 100);
        for (int i = 0; i < 4; ++i) {
            inode[100 + size_t(i)] = char(crc >> (8 * i));
        }
    }
    Poke(image, at, inode);
    int rc = 0;
    const auto ours = OurList(image, "/sf", &rc);
    EXPECT_EQ(rc, 0);
    std::map<std::string, uint64_t> ids;
    for (const auto& [name, entry] : ours) {
        ids[name] = entry.second;
    }
    EXPECT_EQ(ids, expected);
    std::string out;
    EXPECT_EQ(Vozdfs("cat " + Quote(image) + " /sf/f4", &out), 0) << out;
    EXPECT_EQ(out, g_images->src->files.at("/sf/f4"));
    EXPECT_EQ(Vozdfs("ls " + Quote(image) + " /sf/deeper", &out), 0) << out;
}

// Writing entries answer not supported and the image stays as it was,
// through the facade and on a writable device.
TEST_P(XfsDamageTest, WritesAreNotSupported) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const std::string before = Sha256(image);
    {
        Mount m(image, false);
        ASSERT_EQ(m.rc, api::kOk);
        VOZD::CUnixDir* root = m.Root();
        VOZD::CDir* newDir = nullptr;
        VOZD::CFile* newFile = nullptr;
        uint64_t id = 0;
        EXPECT_EQ(root->CreateDir(VOZD::kNameUtf8, "new", 3, &newDir), api::kErrNotSupported);
        EXPECT_EQ(root->CreateFile(VOZD::kNameUtf8, "new", 3, &newFile), api::kErrNotSupported);
        EXPECT_EQ(root->CreateSymLink(VOZD::kNameUtf8, "new", 3, "big", 3, &id),
                  api::kErrNotSupported);
        EXPECT_EQ(root->Unlink(VOZD::kNameUtf8, "big", 3, nullptr), api::kErrNotSupported);
        EXPECT_EQ(root->Rename(VOZD::kNameUtf8, "big", 3, nullptr, root, "small", 5),
                  api::kErrNotSupported);
        FileInfo info{};
        EXPECT_EQ(root->SetFileInfo(VOZD::kNameUtf8, "big", 3, &info, ~0u), api::kErrNotSupported);
        EXPECT_EQ(root->SetObjectInfo(&info, ~0u), api::kErrNotSupported);
        EXPECT_EQ(root->SetEa("user.a", 6, "b", 1, 0), api::kErrNotSupported);
        VOZD::CFSObject* sub = nullptr;
        ASSERT_EQ(m.fs->OpenByID(m.Root()->GetObjectID(), &sub, false), api::kOk);
        EXPECT_EQ(sub->GetType(), VOZD::CFSObject::kDirectory);
        sub->Destroy();
    }
    for (const std::string args : {"mkdir IMG /new", "rm IMG /big", "write IMG /big 0",
                                   "mv IMG /big /b2", "ln IMG /big /b3", "label IMG x"}) {
        std::string cmd = args;
        cmd.replace(cmd.find("IMG"), 3, Quote(image));
        std::string out;
        EXPECT_NE(RunShellStdout("echo data | " + Quote(kVozdfs) + " " + cmd + " 2>&1", &out), 0)
            << args;
        EXPECT_TRUE(out.find("0xA0001024") != std::string::npos ||
                    out.find("0xA0001020") != std::string::npos)
            << args << ": " << out;
    }
    EXPECT_EQ(Sha256(image), before);
}

// A volume with Debian's defaults (bigtime) is refused with the feature
// named, and the image stays as it was.
TEST(XfsRefusals, DebianDefaultVolume) {
    NEED_TOOLS();
    TempDir dir;
    {
        const std::string image = dir / "default.img";
        RunShell("truncate -s 300M " + Quote(image));
        ASSERT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + Quote(image) + " 2>&1"), 0);
        ASSERT_NE(XfsDb(image, "-c 'version'").find("BIGTIME"), std::string::npos);
        const std::string before = Sha256(image);
        {
            Mount m(image, false);
            EXPECT_EQ(m.rc, api::kErrNotRecognised);
            EXPECT_TRUE(m.svc.Logged("Unsupported incompatible features: 0x8"));
        }
        std::string out;
        EXPECT_NE(Vozdfs("ls " + Quote(image) + " /", &out), 0);
        EXPECT_EQ(Sha256(image), before);
    }
}

// A superblock whose CRC no longer matches is refused (on v4, with no CRC,
// the changed label is read), and a hash-index block whose checksum is
// wrong fails the lookups through it; the image stays as it was.
TEST_P(XfsDamageTest, ChecksumsOfSuperblockAndIndex) {
    NEED_TOOLS();
    const auto root = XfsDbList(Image(), "/");
    {
        TempDir dir;
        const std::string copy = Copy(dir);
        Poke(copy, 108, "X");
        const std::string before = Sha256(copy);
        {
            Mount m(copy, false);
            if (V5()) {
                EXPECT_EQ(m.rc, api::kErrInconsistent);
            } else {
                ASSERT_EQ(m.rc, api::kOk);
                uint32_t length = 0;
                const char* label = m.fs->GetVolumeName(&length);
                EXPECT_EQ(std::string(label, length), "X");
            }
        }
        std::string out;
        EXPECT_EQ(Vozdfs("ls " + Quote(copy) + " /", &out) != 0, V5()) << out;
        EXPECT_EQ(Sha256(copy), before);
    }
    if (!V5()) {
        return;
    }
    // The single leaf of the leaf folder.
    TempDir dir;
    const std::string copy = Copy(dir);
    const uint64_t leaf = FirstBlockByte(copy, root.at("leaf"), 0x800000000ull / 4096);
    ASSERT_NE(leaf, ~uint64_t{0});
    ASSERT_EQ(Peek(copy, leaf + 8, 2), std::string("\x3d\xf1", 2));
    Poke(copy, leaf + 100, "\x55");
    const std::string before = Sha256(copy);
    std::string out;
    EXPECT_NE(Vozdfs("cat " + Quote(copy) + " /leaf/leaf_entry_name_00007", &out), 0);
    EXPECT_NE(out.find("0xA000101C"), std::string::npos) << out;
    // The listing reads the data blocks only.
    EXPECT_EQ(Vozdfs("ls " + Quote(copy) + " /leaf", &out), 0) << out.substr(0, 500);
    EXPECT_EQ(Vozdfs("cat " + Quote(copy) + " /sf/f3", &out), 0) << out;
    EXPECT_EQ(Sha256(copy), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, XfsDirTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(Kinds, XfsDamageTest, ::testing::ValuesIn(kKinds, kKinds + 2),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

}  // namespace
