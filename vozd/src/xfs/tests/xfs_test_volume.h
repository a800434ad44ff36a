// The XFS test volumes: a source tree with short-form, block, leaf and
// node folders and links, the images mkfs.xfs fills from it, what xfs_db
// says of them, and the volume object mounted over an image file.
#pragma once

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
#include "vozd/src/xfs/tests/xfs_test_util.h"
#include "vozd/src/xfs/xfs_dir.h"
#include "vozd/src/xfs/xfs_fs.h"
#include "vozd/src/xfs/xfs_hash.h"
#include "vozd/src/xfs/xfs_super.h"

namespace {

using xfs_test::kSbin;
using xfs_test::Pattern;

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

// Builds one source tree, has mkfs.xfs turn it into an image per kind, and gives tests two views
// of the result: text parsed from xfs_db, and the volume itself through Mount or the vozdfs
// program. RegisterImages hands an Images environment to gtest, whose SetUp writes the tree and
// images before the first test; XfsDirTest then finds its image by the kind's name. The images are
// shared by the tests, so damage belongs in a Copy. Everything sits in an unnamed namespace, so
// each .cpp file that includes this has its own Registered pointer, null until that file
// registers.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db", "xfs_repair", "sha256sum")

const std::string kVozdfs = VOZDFS_PATH;

// Number(7, 3) gives "007". A number wider than `width` is kept whole, since the padding count
// stops at 0.
inline std::string Number(uint32_t i, int width) {
    std::string s = std::to_string(i);
    return std::string(size_t(std::max<int>(0, width - int(s.size()))), '0') + s;
}

// Two names of 16 bytes with one hash: the last two groups of four differ
// by bits the rotation lines up.
inline std::pair<std::string, std::string> HashPair(const std::string& prefix8) {
    // The hash takes four bytes at a time and rotates the old value left by 28 bits, that is right
    // by 4. 'd' and 't' differ by 0x10, which the rotation moves to 0x01, just the difference of
    // 'h' and 'i', so the two cancel. The prefix must keep a multiple of four bytes or the groups
    // no longer line up.
    return {prefix8 + "abcdefgh", prefix8 + "abctefgi"};
}

inline std::string Sha256(const std::string& path) {
    // Reading from standard input keeps the file name out of the output; the digest is its first
    // 64 characters.
    std::string out;
    RunShellStdout("sha256sum < " + Quote(path), &out);
    return out.substr(0, 64);
}

inline int Vozdfs(const std::string& args, std::string* out = nullptr) {
    // Standard error is merged into the text, so a failing test can show the message; callers that
    // parse the text must expect such lines.
    std::string ignored;
    return RunShellStdout(Quote(kVozdfs) + " " + args + " 2>&1", out != nullptr ? out : &ignored);
}

// The source tree, written once, and its prototype file.
struct Source {
    explicit Source(const TempDir& dir) : root(dir / "src") {
        // Writes a file and records it in `files` under the same path, so the map and the tree on
        // disk cannot drift apart.
        auto file = [&](const std::string& path, const std::string& data) {
            fs::create_directories(fs::path(root + path).parent_path());
            WriteFile(root + path, data);
            files[path] = data;
        };
        // Sizes run from 0 to 4 bytes: f0 is empty, f4 holds "eeee".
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
        // Both names of a pair share a hash but not their data, so a lookup that stops at the
        // first hash match returns bytes a test can tell apart.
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
        // The target is 604 bytes long, more than a 512-byte inode can hold, so it has to be
        // stored in a block of its own; the short link fits in the inode.
        links["/longlink"] = std::string(600, 'a') + "/end";
        for (const auto& [path, target] : links) {
            fs::create_symlink(target, root + path);
        }
        // Kept by hand: a folder added above must be added here too.
        dirs = {"/", "/sf", "/sf/deeper", "/block", "/leaf", "/node"};
        // The prototype starts with the boot file, the block and inode counts and the root
        // folder's mode and owner; the "$" added after Proto closes the root.
        std::string p = "/dev/null\n0 0\nd--755 0 0\n";
        Proto(root, &p);
        p += "$\n";
        // The prototype lies beside the root, not in it, so it does not become part of the image
        // or of Sums.
        proto = dir / "proto";
        WriteFile(proto, p);
    }

    void Proto(const std::string& dir, std::string* out) const {
        // Directory iteration has no fixed order; sorting gives the same prototype, and so the
        // same layout, for the same tree.
        std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
        std::sort(entries.begin(), entries.end());
        for (const auto& e : entries) {
            const std::string name = e.path().filename();
            // Links are tested first because is_directory follows them: a link to a folder would
            // otherwise be walked as a folder. Fields are split at blanks, so names in the tree
            // must not contain any.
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
                // A line is 64 digits, two separators and "./sf/f1". Position 66 is the dot, so
                // cutting at 67 leaves "/sf/f1", the form of the keys in `files`.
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

inline std::string MakeImage(const TempDir& dir, const Source& src, const std::string& name,
                             const std::string& options) {
    const std::string image = dir / name;
    std::string out;
    // Removing the file first drops old contents; truncate then makes a sparse file that takes
    // little room on disk.
    RunShell("rm -f " + Quote(image) + " && truncate -s 300M " + Quote(image));
    EXPECT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + options + " -p " + Quote(src.proto) + " " +
                           Quote(image) + " 2>&1",
                       &out),
              0)
        << out;
    // The path is returned even when mkfs.xfs failed; the failed expectation above carries its
    // output.
    return image;
}

inline std::string XfsDb(const std::string& image, const std::string& commands) {
    std::string out;
    // `commands` goes to the shell as it is, so callers quote each -c argument themselves. With -r
    // the image is opened for reading only.
    RunShellStdout(kSbin + "xfs_db -r " + commands + " " + Quote(image), &out);
    return out;
}

// Name -> inode number of a folder's entries but "." and "..", from xfs_db.
inline std::map<std::string, uint64_t> XfsDbList(const std::string& image, const std::string& dir) {
    std::map<std::string, uint64_t> names;
    std::istringstream lines(XfsDb(image, "-c " + Quote("ls " + dir)));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string offset, ino, type, hash, count, name;
        // Lines with fewer than six fields are skipped. The name ends at the first blank, which
        // suits the names Source makes.
        if (f >> offset >> ino >> type >> hash >> count >> name && name != "." && name != "..") {
            names[name] = std::stoull(ino);
        }
    }
    return names;
}

// The value of "KEY = VALUE" at the start of a line.
inline uint64_t Field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The match is tied to the start of the line, so a longer key that merely ends in `key` is
        // passed over. "agcount = 4" with key "agcount" gives 4; the first match wins.
        if (line.rfind(key + " = ", 0) == 0) {
            return std::stoull(line.substr(key.size() + 3));
        }
    }
    // All bits set stands for "not found", as in the other lookups below, so that 0 stays a usable
    // value.
    return ~uint64_t{0};
}

// vozdfs ls of one folder: name -> kind and id.
inline std::map<std::string, std::pair<char, uint64_t>> OurList(const std::string& image,
                                                                const std::string& dir, int* rc) {
    std::string out;
    *rc = Vozdfs("ls " + Quote(image) + " " + Quote(dir), &out);
    std::map<std::string, std::pair<char, uint64_t>> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string kind, id, size, path;
        // The size is read just to step over it. The last field takes the rest of the line, and
        // lines without three tabs, such as messages, drop out.
        if (std::getline(f, kind, '\t') && std::getline(f, id, '\t') &&
            std::getline(f, size, '\t') && std::getline(f, path)) {
            // Keeps what follows the last slash. With no slash, npos + 1 wraps to 0 and the whole
            // path is kept.
            names[path.substr(path.rfind('/') + 1)] = {kind[0], std::stoull(id)};
        }
    }
    return names;
}

// A number xfs_db prints as "0x.. (decimal)".
inline uint64_t Converted(const std::string& text) {
    const size_t open = text.find('(');
    // "0x1000 (4096)" gives 4096: stoull stops at the closing bracket.
    return open == std::string::npos ? ~uint64_t{0} : std::stoull(text.substr(open + 1));
}

// The byte offset of a directory's first data block, from xfs_db.
inline uint64_t FirstBlockByte(const std::string& image, uint64_t ino, uint64_t fileBlock = 0) {
    std::istringstream lines(XfsDb(image, "-c 'inode " + std::to_string(ino) + "' -c bmap"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string data, offset, startblock, start;
        uint64_t at = 0;
        // `fileBlock` must be the first block of an extent; one inside an extent matches no row
        // and gives the not-found value.
        if (f >> data >> offset >> at >> startblock >> start && at == fileBlock) {
            // A filesystem block number holds the group in its high bits, so it cannot just be
            // multiplied by the block size; xfs_db does the conversion.
            return Converted(XfsDb(image, "-c 'convert fsblock " + start + " byte'"));
        }
    }
    return ~uint64_t{0};
}

// Byte offsets of every block of a folder, from xfs_db's block map.
inline std::vector<uint64_t> DirBlocks(const std::string& image, uint64_t ino) {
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
                // Steps by filesystem blocks of 4 KiB, not directory blocks: an extent of 2 blocks
                // at byte 49152 gives 49152 and 53248, and an 8 KiB directory block fills two
                // entries.
                blocks.push_back(first + i * 4096);
            }
        }
    }
    return blocks;
}

inline uint64_t InodeByte(const std::string& image, uint64_t ino) {
    return Converted(XfsDb(image, "-c 'convert ino " + std::to_string(ino) + " byte'"));
}

inline void Poke(const std::string& image, uint64_t offset, const std::string& bytes) {
    // Opening for both reading and writing keeps the existing contents; writing alone would
    // truncate the image. The stream closes on return, so the bytes are in the file before the
    // caller mounts it.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string Peek(const std::string& image, uint64_t offset, size_t n) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(offset));
    // Bytes past the end of the file stay zero, and the string has `n` bytes in either case.
    std::string s(n, '\0');
    f.read(s.data(), std::streamsize(n));
    return s;
}

// Free runs (first, length) in AG blocks of one group, from xfs_db, with
// neighbouring extents joined as a bitmap shows them.
inline std::vector<std::pair<uint64_t, uint64_t>> XfsDbFree(const std::string& image, uint32_t ag) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::istringstream lines(XfsDb(image, "-c 'freesp -d -a " + std::to_string(ag) + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint64_t agno = 0, first = 0, length = 0;
        std::string rest;
        // A fourth field marks a line of freesp's summary table, not an extent.
        if (!(f >> agno >> first >> length) || (f >> rest) || agno != ag) {
            continue;
        }
        // Extents (10, 5) and (15, 3) become one run (10, 8). Just the run before is looked at, so
        // this joins extents printed one after the other.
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
        // A failed mount is left in `rc` for the test to check; `fs` is not null even then.
        rc = fs->Init(devices, 1, 0, &status);
    }
    // The volume goes first, while the device, clock and services it was given still exist;
    // members are destroyed after this body.
    ~Mount() { fs->Destroy(); }
    // A copy would hold the same `fs` and destroy it a second time.
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    VOZD::CUnixDir* Root() const { return static_cast<VOZD::CUnixDir*>(fs->GetRoot()); }

    // The used-block bitmap through control code 10: bit i = block i.
    std::vector<bool> Bitmap(Result* result) {
        const uint64_t blocks = fs->GetBlocksCount();
        // Eight bytes come before the bits, and the bits are rounded up to whole bytes: 10 blocks
        // need 8 + 2.
        std::vector<uint8_t> out(size_t(8 + (blocks + 7) / 8));
        uint8_t in[4] = {0, 0, 0, 0};
        size_t returned = 0;
        *result = fs->IoControl(10, in, sizeof(in), out.data(), out.size(), &returned);
        std::vector<bool> used(static_cast<size_t>(blocks), false);
        // Bits beyond the returned length stay false, so a short answer reads as free blocks.
        for (uint64_t b = 0; b < blocks && 8 + b / 8 < returned; ++b) {
            // The lowest bit comes first: block 10 is bit 2 of byte 9.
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

// The order matters, since Images takes kinds from the front: a count of 2 leaves out the 8 KiB
// directory blocks. The v5 label has 12 characters, the most XFS can store.
const Kind kKinds[] = {
    {"v5", "-m bigtime=0 -L twelve_chars"},
    {"v4", "-m crc=0"},
    {"v5_dirblocks_8k", "-m bigtime=0 -n size=8192"},
};

// The source tree and the images of the first `count` kinds, made once
// for every test of a program.
struct Images : ::testing::Environment {
    // `count` may be at most the number of entries in kKinds, which SetUp indexes without a check.
    explicit Images(size_t count) : kinds(count) {}

    void SetUp() override {
        if (!plat::testing::MissingTool({"mkfs.xfs", "xfs_db", "xfs_repair", "sha256sum"})
                 .empty()) {
            // Without the tools `images` stays empty and Image() gives an empty path, so tests
            // need NEED_TOOLS before they use it.
            return;
        }
        dir = new TempDir();
        src = new Source(*dir);
        for (size_t i = 0; i < kinds; ++i) {
            const Kind& k = kKinds[i];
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

    size_t kinds;
    TempDir* dir = nullptr;
    Source* src = nullptr;
    std::map<std::string, std::string> images;
};

// The program's images, registered by RegisterImages.
inline Images*& Registered() {
    // A local static exists from the first call on, so registering from another global's
    // initializer works too.
    static Images* images = nullptr;
    return images;
}

inline Images* RegisterImages(size_t kinds) {
    // gtest takes ownership of the environment and deletes it; it must be added before
    // RUN_ALL_TESTS.
    Registered() = static_cast<Images*>(::testing::AddGlobalTestEnvironment(new Images(kinds)));
    return Registered();
}

class XfsDirTest : public ::testing::TestWithParam<Kind> {
protected:
    const std::string& Image() const { return Registered()->images[GetParam().name]; }
    bool V5() const { return std::string(GetParam().name) != "v4"; }
    // A copy of the image the test may damage.
    std::string Copy(const TempDir& dir) const {
        const std::string copy = dir / "copy.img";
        // Keeps the holes of the image as holes. The name is fixed, so a second copy in the same
        // folder replaces the first.
        RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(copy));
        return copy;
    }
};

// The damage and write tests, on the 4 KiB directory blocks of v5 and v4.
class XfsDamageTest : public XfsDirTest {};

}  // namespace
