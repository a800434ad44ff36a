// Inodes over mkapfs images: files created and written through the inode
// layer (their directory records put straight into the tree), then checked
// with apfsck, libfsapfs and sleuthkit and by a second mount.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/apfs/apfs_compress.h"
#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_hash.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/apfs/tests/apfs_decmpfs_encoder.h"
#include "vozd/src/apfs/tests/apfs_test_mount.h"

namespace {

using namespace VOZD::apfs;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using VOZD::kModeDir;
using VOZD::kModeRegular;
using VOZD::kModeSymLink;
constexpr uint32_t kAttrReadOnlyBit = VOZD::kAttrReadOnly;
constexpr uint32_t kAttrSymLinkBit = VOZD::kAttrSymLink;
constexpr uint32_t kAttrHasEaBit = VOZD::kAttrHasEa;
using VOZD::Result;

// The three programs that a test needs when it makes an image and checks it with apfsck and
// fsapfsinfo. The test that also runs sleuthkit names its own longer list instead.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkapfs", "apfsck", "fsapfsinfo")

using apfs_test::Mounted;

// The exit status is dropped. A command that fails gives whatever it printed, often nothing, so
// callers look for the text they need and treat its absence as the failure.
std::string Output(const std::string& command) {
    std::string out;
    RunShellStdout(command, &out);
    return out;
}

// `options` goes into the command unquoted so that one string can carry several words, such as "-L
// Data". The status is not checked here: an image that was not made shows up when the caller
// asserts the `rc` of its mount. `name` lets one directory hold several images.
std::string MakeImage(const std::string& dir, uint64_t mib, const std::string& options = "",
                      const std::string& name = "c.img") {
    const std::string image = dir + "/" + name;
    RunShell("truncate -s " + std::to_string(mib) + "M " + Quote(image) + " && mkapfs " + options +
             " " + Quote(image) + " >/dev/null");
    return image;
}

// `unsupported`: whether features apfsck does not know count (compressed
// files are among them).
bool Clean(const std::string& image, std::string* report, bool unsupported = true) {
    // The exit status alone is the verdict. With 2>&1 the messages of both streams land in
    // `report`, which the callers print when the expectation fails.
    return RunShell(std::string("apfsck -cw") + (unsupported ? "u " : " ") + Quote(image) + " 2>&1",
                    report) == 0;
}

// Gives lowercase hex, 32 characters for the 16 bytes of an MD5, so that it compares as a string
// with what md5sum and fsapfsinfo print.
std::string Md5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < length; ++i) {
        // The size 3 leaves room for two digits and the NUL. Each round overwrites the NUL of the
        // round before, and the last one fits because the buffer has one byte more than two per
        // digest byte.
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 2 * length);
}

// Repeatable bytes: the same `n` and `seed` always give the same string, so a test can build the
// expected content again instead of keeping it. A shorter pattern is the start of a longer one
// with the same seed.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step. The unsigned product wraps by definition, so the sequence is
        // the same on each platform. The byte is taken from bit 16 up because the low bits of such
        // a generator repeat after very few steps.
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// A new object in the root directory of volume 0: the inode, then its
// directory record and the root's child count, as the directory layer
// writes them.
CApfsInode* MakeObject(Mounted& m, const std::string& name, uint16_t mode,
                       uint64_t parent = kRootDirOid) {
    // The owner 99 and group 20 given here are what ObjectInformation later expects to read back.
    // The returned inode carries a reference that the caller must release, and it is null only
    // when the creation failed.
    CApfsInode* inode = nullptr;
    EXPECT_EQ(CApfsInode::Create(m.super, 0, parent, name.data(), uint16_t(name.size()), mode, 99,
                                 20, &inode),
              api::kOk);
    if (inode == nullptr) {
        return nullptr;
    }
    bool valid = false;
    const uint32_t hash =
        ApfsNameHash(name.data(), name.size(), !m.Volume()->CaseSensitive(), &valid) &
        kDrecHashMask;
    // The key length counts the terminating NUL, hence size() + 1. The hash must be made with the
    // volume's own case rule and masked, or a lookup by name would search at another place in the
    // tree. Remove() builds the very same key to find the record again.
    const CEntrySearchKey key(parent, hash, name.c_str(), uint16_t(name.size() + 1));
    // The record's value is 18 bytes: the object id at 0, the time at 8 and the two-byte entry
    // type at 16. The time is copied from the inode, so that both agree.
    uint8_t value[18] = {};
    Put64(value, inode->ObjectId());
    Put64(value + 8, inode->CreationTime());
    Put16(value + 16, DirEntryType(mode));
    EXPECT_EQ(m.Volume()->FsTree()->AddLeafItem(key, value, sizeof value), api::kOk);
    VOZD::CUnixInode* dir = nullptr;
    // The parent's count has to follow the records that name it as parent. It is raised on the
    // inode and not in the tree, so it reaches the image with the next flush. GetInode hands out a
    // reference, which is given back at once.
    EXPECT_EQ(m.super->GetInode(parent, &dir, false), api::kOk);
    if (dir != nullptr) {
        static_cast<CApfsInode*>(dir)->AddChildCount(1);
        dir->Release();
    }
    return inode;
}

// The const_cast is needed because ReadWriteData has one buffer parameter for both directions, and
// the fifth argument, true, selects writing. The result is returned and not asserted, so that a
// caller may expect an error.
Result Write(CApfsInode* inode, uint64_t offset, const std::string& data, bool fork = false) {
    size_t done = 0;
    const Result rc = inode->ReadWriteData(offset, &done, const_cast<char*>(data.data()),
                                           data.size(), true, fork);
    // The count is checked only for a write that succeeded, where it must be the whole length.
    // After an error `done` is compared with itself, which always holds.
    EXPECT_EQ(done, rc == api::kOk ? data.size() : done);
    return rc;
}

// The string is cut to the bytes really read, so a read over the end of the file gives a shorter
// one. With a file that ends 5 bytes after `offset`, a `length` of 10 returns 5 characters.
std::string Read(CApfsInode* inode, uint64_t offset, size_t length, bool fork = false) {
    std::string out(length, '\0');
    size_t done = 0;
    EXPECT_EQ(inode->ReadWriteData(offset, &done, out.data(), length, false, fork), api::kOk);
    out.resize(done);
    return out;
}

// The MD5 of every file by path, as fsapfsinfo's bodyfile gives it.
std::map<std::string, std::string> ToolHashes(const std::string& image, const std::string& dir) {
    const std::string body = dir + "/body.txt";
    // The tool's status and messages are dropped. If it fails, the map lacks the path, and the
    // caller's comparison with an MD5 fails there.
    RunShell("fsapfsinfo -H -d -B " + Quote(body) + " " + Quote(image) + " >/dev/null 2>&1");
    std::map<std::string, std::string> out;
    std::string text;
    RunShellStdout("cat " + Quote(body), &text);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // A last line without a newline is still taken: `end` is npos then, which as a length
        // means the rest of the text, and `at` moves to the end so that the loop stops.
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // The first field of a bodyfile line is the MD5 and the second is the path. Lines with
        // fewer than two bars carry neither and are passed over.
        const size_t bar1 = line.find('|');
        const size_t bar2 = line.find('|', bar1 + 1);
        if (bar1 == std::string::npos || bar2 == std::string::npos) {
            continue;
        }
        // Paths start with the volume's "/{uuid}".
        std::string path = line.substr(bar1 + 1, bar2 - bar1 - 1);
        const size_t close = path.find('}');
        // rfind with position 0 can match only at the very start, so this asks whether the path
        // begins with "/{". Cutting after the brace turns "/{uuid}/sub/inner" into "/sub/inner",
        // the form the tests use as map keys.
        if (path.rfind("/{", 0) == 0 && close != std::string::npos) {
            path = path.substr(close + 1);
        }
        out[path] = line.substr(0, bar1);
    }
    return out;
}

std::string ReadAll(CApfsInode* inode, bool fork = false) {
    return Read(inode, 0, size_t(inode->GetSize(fork)), fork);
}

// The inode comes with a reference that the caller releases. On failure the result is null after a
// recorded expectation, so callers that go on using it assert it first or rely on the object being
// there.
CApfsInode* Open(Mounted& m, uint64_t oid) {
    VOZD::CUnixInode* inode = nullptr;
    EXPECT_EQ(m.super->GetInode(oid, &inode, false), api::kOk) << oid;
    return static_cast<CApfsInode*>(inode);
}

// Removes the name from its directory, and the object with its last name,
// as the framework's unlink does.
void Remove(Mounted& m, CApfsInode* inode, const std::string& name, uint64_t parent = kRootDirOid) {
    bool valid = false;
    const uint32_t hash =
        ApfsNameHash(name.data(), name.size(), !m.Volume()->CaseSensitive(), &valid) &
        kDrecHashMask;
    // The steps undo MakeObject in the same order: the directory record goes first, then the
    // parent's child count, then the link.
    EXPECT_EQ(m.Volume()->FsTree()->RemoveLeafItem(
                  CEntrySearchKey(parent, hash, name.c_str(), uint16_t(name.size() + 1))),
              api::kOk);
    CApfsInode* dir = Open(m, parent);
    dir->AddChildCount(-1);
    dir->Release();
    inode->DecLinksCount(inode->IsDirectory() ? 1 : 1);
    // The object itself is given up only when no name is left. The caller still holds its
    // reference afterwards and must release it. The tests do so before they flush and look at the
    // freed blocks.
    if (inode->GetLinksCount() == 0) {
        EXPECT_EQ(m.super->UnlinkInode(inode), api::kOk);
    }
}

// The volume superblock's block, for sleuthkit.
std::string VolumeBlock(const std::string& image) {
    // The number stays text, since it is only passed on to the -B option of fls and icat. The
    // first match counts, which is the first volume pstat lists. An empty result means that the
    // label was not printed.
    const std::string text = Output("pstat " + Quote(image));
    const std::string label = "APSB Block Number: ";
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = text.find('\n', at);
    return text.substr(at + label.size(), end - at - label.size());
}

// `stream` is a private id, not an object id. Some tests pass the object id all the same, which
// works for a file that has its first stream, as the two numbers are equal there. After cloning,
// PrivateId() has to be used.
std::vector<ApfsFileExtent> ExtentsOf(Mounted& m, uint64_t stream) {
    CApfsExtents x(m.super, m.Volume());
    std::vector<ApfsFileExtent> list;
    EXPECT_EQ(x.List(stream, 0, &list), api::kOk);
    return list;
}

uint32_t RefsOf(Mounted& m, uint64_t block) {
    CApfsExtents x(m.super, m.Volume());
    ApfsPhysExtent p;
    bool found = false;
    EXPECT_EQ(x.PhysFind(block, &p, &found), api::kOk);
    // No record over the block counts as no references, so a freed block and one never used both
    // give 0.
    return found ? p.refs : 0;
}

std::string Ea(CApfsInode* inode, const char* name) {
    uint32_t size = 0;
    if (inode->GetEa(name, uint32_t(std::strlen(name)), nullptr, 0, &size) != api::kOk) {
        return "<none>";
    }
    std::string value(size, '\0');
    EXPECT_EQ(inode->GetEa(name, uint32_t(std::strlen(name)), value.data(), size, &size), api::kOk);
    return value;
}

// What a file should hold after the writes: data, fork and attributes.
struct Expected {
    // Kept because the object is opened by number again, in the same mount and in a later one, and
    // because icat takes this number as its inode.
    uint64_t oid = 0;
    std::string data;
    std::string fork;
    std::string target;  // a symbolic link's
    std::map<std::string, std::string> attributes;
};

// A varied set of objects written through the inode layer, with what each
// must read back.
std::map<std::string, Expected> WriteSampleTree(Mounted& m) {
    std::map<std::string, Expected> files;
    // Creates the object under the last part of `path` and notes its id under the full path. The
    // parent has to be given separately, since the path is not resolved. The entry in `files`
    // comes into being here, so an object without content, such as "/empty", is checked too.
    auto make = [&](const std::string& path, uint16_t mode, uint64_t parent = kRootDirOid) {
        const std::string name = path.substr(path.rfind('/') + 1);
        CApfsInode* inode = MakeObject(m, name, mode, parent);
        files[path].oid = inode->ObjectId();
        return inode;
    };
    {
        CApfsInode* f = make("/small.txt", kModeRegular | 0644);
        files["/small.txt"].data = "hello, apfs\n";
        EXPECT_EQ(Write(f, 0, files["/small.txt"].data), api::kOk);
        f->Release();
    }
    {
        // 5 MiB in 64 KiB writes.
        CApfsInode* f = make("/big.bin", kModeRegular | 0644);
        const std::string data = Pattern(5 << 20, 1);
        // 5 MiB in steps of 65536 bytes makes 80 writes, each beginning where the last one ended.
        for (size_t at = 0; at < data.size(); at += 65536) {
            EXPECT_EQ(Write(f, at, data.substr(at, 65536)), api::kOk);
        }
        files["/big.bin"].data = data;
        f->Release();
    }
    {
        // Holes before, between and after the data.
        CApfsInode* f = make("/sparse.bin", kModeRegular | 0644);
        // Starts as 3 MiB of zeros, and the same pieces are copied in that are written to the
        // file. What stays zero is what the holes must read as, including the 100 bytes before the
        // tail in its first block.
        std::string data(3 << 20, '\0');
        EXPECT_EQ(Write(f, 1 << 20, "0123456789"), api::kOk);
        std::memcpy(&data[1 << 20], "0123456789", 10);
        const std::string tail = Pattern(5000, 2);
        EXPECT_EQ(Write(f, (2 << 20) + 100, tail), api::kOk);
        std::memcpy(&data[(2 << 20) + 100], tail.data(), tail.size());
        // Growing the file adds the hole at the end. Without it the file would end with the tail,
        // 5100 bytes after the 2 MiB mark.
        EXPECT_EQ(f->SetSize(3 << 20, false), api::kOk);
        files["/sparse.bin"].data = data;
        f->Release();
    }
    {
        // Two files written in turns: each ends up in several extents.
        CApfsInode* a = make("/mixed_a", kModeRegular | 0644);
        CApfsInode* b = make("/mixed_b", kModeRegular | 0644);
        const std::string da = Pattern(600000, 7);
        const std::string db = Pattern(600000, 8);
        // 15 turns of 40000 bytes. That is not a multiple of the block size, so most turns also
        // begin inside the block where the file's last one ended and must keep its bytes.
        for (size_t at = 0; at < da.size(); at += 40000) {
            EXPECT_EQ(Write(a, at, da.substr(at, 40000)), api::kOk);
            EXPECT_EQ(Write(b, at, db.substr(at, 40000)), api::kOk);
        }
        // Makes sure that the turns really split the file. If the allocator had kept it in one
        // piece, the reads below would pass without crossing from one extent to the next.
        EXPECT_GT(ExtentsOf(m, a->PrivateId()).size(), 3u);
        files["/mixed_a"].data = da;
        files["/mixed_b"].data = db;
        a->Release();
        b->Release();
    }
    {
        CApfsInode* f = make("/empty", kModeRegular | 0644);
        f->Release();
    }
    {
        // Down inside a block, then up again: the cut-off bytes read as zeros.
        CApfsInode* f = make("/truncated", kModeRegular | 0644);
        std::string data = Pattern(300000, 4);
        EXPECT_EQ(Write(f, 0, data), api::kOk);
        // 100001 is 24 blocks and 1697 bytes, so the cut lies inside block 24. When the file grows
        // again, the rest of that block comes back into view and must hold zeros, not the old
        // pattern.
        EXPECT_EQ(f->SetSize(100001, false), api::kOk);
        EXPECT_EQ(f->SetSize(200000, false), api::kOk);
        files["/truncated"].data = data.substr(0, 100001) + std::string(200000 - 100001, '\0');
        f->Release();
    }
    {
        CApfsInode* d = make("/sub", kModeDir | 0755);
        // With the new directory's id as parent, MakeObject raises the child count of "/sub" to 1,
        // which the second mount is asked for at the end of the first test.
        CApfsInode* f = make("/sub/inner", kModeRegular | 0600, d->ObjectId());
        files["/sub/inner"].data = Pattern(10000, 3);
        EXPECT_EQ(Write(f, 0, files["/sub/inner"].data), api::kOk);
        f->Release();
        d->Release();
    }
    {
        CApfsInode* l = make("/link", kModeSymLink | 0777);
        files["/link"].target = "sub/inner";
        // A link's target is written like file data. It is noted in `target` and not in `data`, so
        // that the loops over `files` know the link from a regular file.
        EXPECT_EQ(Write(l, 0, files["/link"].target), api::kOk);
        l->Release();
    }
    {
        CApfsInode* f = make("/attributes", kModeRegular | 0644);
        auto& e = files["/attributes"];
        e.attributes["user.small"] = "abc";
        // 1023 bytes is the longest value the tests see kept inside its record. The 70000 bytes
        // need a stream of their own, 18 blocks long, so both ways of storing are covered.
        e.attributes["user.edge"] = Pattern(1023, 10);
        e.attributes["user.big"] = Pattern(70000, 9);
        for (const auto& [name, value] : e.attributes) {
            EXPECT_EQ(f->SetEa(name.c_str(), uint32_t(name.size()), value.data(),
                               uint32_t(value.size()), 0),
                      api::kOk);
        }
        e.data = "with attributes";
        EXPECT_EQ(Write(f, 0, e.data), api::kOk);
        f->Release();
    }
    {
        CApfsInode* f = make("/forked", kModeRegular | 0644);
        auto& e = files["/forked"];
        e.fork = Pattern(9000, 5);
        // The fork comes in two writes that meet at byte 4000, inside the first block, so the
        // second has to keep what the first put there. The data written afterwards must not touch
        // the fork, as the two are separate streams of one inode.
        EXPECT_EQ(Write(f, 0, e.fork.substr(0, 4000), true), api::kOk);
        EXPECT_EQ(Write(f, 4000, e.fork.substr(4000), true), api::kOk);
        e.data = "data beside a fork";
        EXPECT_EQ(Write(f, 0, e.data), api::kOk);
        f->Release();
    }
    return files;
}

void CheckSample(Mounted& m, const std::map<std::string, Expected>& files) {
    // Goes by the ids in `files`, so it serves the mount that wrote the objects as well as a later
    // one. A failed assertion leaves only this function, not the test that called it.
    for (const auto& [path, e] : files) {
        CApfsInode* inode = Open(m, e.oid);
        ASSERT_NE(inode, nullptr) << path;
        if (inode->IsSymLink()) {
            EXPECT_EQ(inode->GetSize(false), e.target.size()) << path;
            EXPECT_EQ(ReadAll(inode), e.target) << path;
        } else if (!inode->IsDirectory()) {
            EXPECT_EQ(inode->GetSize(false), e.data.size()) << path;
            // The comparison is made inside EXPECT_TRUE, so a mismatch prints the path and not
            // megabytes of binary data.
            EXPECT_TRUE(ReadAll(inode) == e.data) << path;
            EXPECT_TRUE(ReadAll(inode, true) == e.fork) << path;
        }
        for (const auto& [name, value] : e.attributes) {
            EXPECT_TRUE(Ea(inode, name.c_str()) == value) << path << " " << name;
        }
        inode->Release();
    }
}

TEST(ApfsInodeData, WrittenFilesAgreeWithTheTools) {
    ORV_REQUIRE_TOOL("mkapfs", "apfsck", "fsapfsinfo", "pstat", "fls", "icat");
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 256, "-L Data");
    std::map<std::string, Expected> files;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        files = WriteSampleTree(m);
        // Checked before the flush, when the changes exist only in this mount's transaction, and
        // again through a second mount after the tools have run.
        CheckSample(m, files);
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    const auto hashes = ToolHashes(image, dir.path());
    for (const auto& [path, e] : files) {
        // Only links and the directory are left out, since their content is not file data.
        // "/empty" stays in. A path the tool did not list gives an empty string, which never
        // equals a 32-digit sum.
        if (e.target.empty() && path != "/sub") {
            EXPECT_EQ(hashes.count(path) ? hashes.at(path) : "", Md5(e.data)) << path;
        }
    }
    // Sleuthkit walks the same tree and reads the same bytes.
    const std::string block = VolumeBlock(image);
    ASSERT_FALSE(block.empty());
    const std::string listing =
        Output("fls -P apfs -B " + block + " -r -p " + Quote(image) + " 2>&1");
    for (const auto& [path, e] : files) {
        // The tab before and the newline after the path pin the whole name: "sub" is not found
        // merely because "sub/inner" is listed. fls prints paths without the leading slash, so it
        // is cut off.
        EXPECT_NE(listing.find(":\t" + path.substr(1) + "\n"), std::string::npos) << path << "\n"
                                                                                  << listing;
        if (!e.data.empty()) {
            const std::string sum = Output("icat -P apfs -B " + block + " " + Quote(image) + " " +
                                           std::to_string(e.oid) + " | md5sum");
            // md5sum prints the sum and then a name for its input, so only the first 32 characters
            // are compared.
            EXPECT_EQ(sum.substr(0, 32), Md5(e.data)) << path;
        }
    }
    // A second mount reads what the first wrote.
    Mounted again(image, true);
    ASSERT_EQ(again.rc, api::kOk);
    CheckSample(again, files);
    CApfsInode* sub = Open(again, files["/sub"].oid);
    EXPECT_EQ(sub->ChildCount(), 1u);
    sub->Release();
}

// Where the file's data lie: the device block of each file block (0 for a
// hole).
std::vector<uint64_t> BlockMap(Mounted& m, uint64_t stream) {
    // The index into the result is the file's block number. That works because a hole has an
    // extent of its own and the list leaves no gap: a 1 MiB hole before one block of data gives
    // 256 zeros and then one block address.
    const uint8_t shift = m.super->GetBlockShift();
    std::vector<uint64_t> map;
    for (const ApfsFileExtent& e : ExtentsOf(m, stream)) {
        for (uint64_t i = 0; i < e.length >> shift; ++i) {
            map.push_back(e.IsHole() ? 0 : e.physical + i);
        }
    }
    return map;
}

TEST(ApfsInodeData, OverwritesGoToNewBlocksAndTheOldCheckpointKeepsTheOldBytes) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    const std::string before = Pattern(1 << 20, 11);
    uint64_t oid = 0;
    std::vector<uint64_t> oldMap;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = MakeObject(m, "f", kModeRegular | 0644);
        oid = f->ObjectId();
        EXPECT_EQ(Write(f, 0, before), api::kOk);
        f->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
        // Taken after the flush, so these are the blocks the first checkpoint holds. The second
        // mount has to leave each of them as it is on the device.
        oldMap = BlockMap(m, oid);
    }
    std::string after = before;
    const std::string middle = Pattern(200000, 12);
    // The expected content is built with the same three changes that are written below: 200000
    // bytes from 100000, 8 bytes over the edge between blocks 0 and 1 (4090 to 4097), and 4 bytes
    // at the end.
    after.replace(100000, middle.size(), middle);
    after.replace(4090, 8, "abcdefgh");
    after += "tail";
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = Open(m, oid);
        EXPECT_EQ(Write(f, 100000, middle), api::kOk);
        const std::vector<uint64_t> once = BlockMap(m, oid);
        // A second write of the same blocks in the same transaction stays
        // where the first put them.
        EXPECT_EQ(Write(f, 100000, middle), api::kOk);
        EXPECT_EQ(BlockMap(m, oid), once);
        EXPECT_EQ(Write(f, 4090, "abcdefgh"), api::kOk);
        EXPECT_EQ(Write(f, before.size(), "tail"), api::kOk);
        EXPECT_TRUE(ReadAll(f) == after);
        f->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
        const std::vector<uint64_t> newMap = BlockMap(m, oid);
        // The old 1 MiB fills exactly 256 blocks, so "tail" needs block 256 and the map grows by
        // one.
        ASSERT_EQ(newMap.size(), oldMap.size() + 1);
        const uint64_t bs = m.super->GetBlockSize();
        for (size_t b = 0; b < oldMap.size(); ++b) {
            // With 4096-byte blocks, bytes 100000 to 299999 lie in blocks 24 to 73, and the 8
            // bytes at 4090 in blocks 0 and 1. Just these must have moved. The others must keep
            // their place, since nothing was written to them.
            const bool written = (b >= 100000 / bs && b <= 299999 / bs) || b == 0 || b == 1;
            if (written) {
                EXPECT_NE(newMap[b], oldMap[b]) << b;
                // Given back: nothing else uses it.
                EXPECT_TRUE(m.super->Bitmap()->IsFree(oldMap[b], 1)) << b;
                EXPECT_EQ(RefsOf(m, oldMap[b]), 0u) << b;
            } else {
                EXPECT_EQ(newMap[b], oldMap[b]) << b;
            }
            // Moved or not, each block the file has now is counted once. A higher count would keep
            // it from being freed later, a lower one would free it too early.
            EXPECT_EQ(RefsOf(m, newMap[b]), 1u) << b;
        }
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    EXPECT_EQ(ToolHashes(image, dir.path())["/f"], Md5(after));
    {
        Mounted m(image, true);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = Open(m, oid);
        EXPECT_TRUE(ReadAll(f) == after);
        f->Release();
    }
    // The checkpoint before the change still reads the old bytes: nothing
    // it used was written over.
    Mounted older(image, false, -1, 1);
    ASSERT_EQ(older.rc, api::kOk);
    CApfsInode* f = Open(older, oid);
    EXPECT_TRUE(ReadAll(f) == before);
    f->Release();
}

// A change of an existing file, flushed: every write of it may be the last
// one to land.
void ChangeFile(Mounted& m, uint64_t oid, const std::string& middle) {
    // Results are ignored on purpose, for in most rounds the device stops taking writes somewhere
    // in between. The caller judges by what the next mount reads.
    CApfsInode* f = Open(m, oid);
    if (f == nullptr) {
        return;
    }
    // The overwrite, the append and the attribute all come before the one flush, so they belong to
    // one transaction. The test relies on that when it expects all three or none of them.
    Write(f, 50000, middle);
    Write(f, f->GetSize(false), "appended");
    f->SetEa("user.note", 9, "changed", 7, 0);
    f->Release();
    m.super->Flush();
}

TEST(ApfsInodeData, ACutWriteLeavesTheOldOrTheNewFile) {
    NEED_TOOLS();
    TempDir dir;
    // This image is written once and then only copied. Each round starts from a fresh copy, so no
    // round sees what an earlier cut left.
    const std::string pristine = MakeImage(dir.path(), 128, "-L Data", "pristine.img");
    const std::string before = Pattern(300000, 21);
    const std::string middle = Pattern(70000, 22);
    std::string after = before;
    after.replace(50000, middle.size(), middle);
    after += "appended";
    uint64_t oid = 0;
    {
        Mounted m(pristine);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = MakeObject(m, "f", kModeRegular | 0644);
        oid = f->ObjectId();
        EXPECT_EQ(Write(f, 0, before), api::kOk);
        f->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    int64_t total = 0;
    {
        const std::string image = dir.path() + "/count.img";
        RunShell("cp " + Quote(pristine) + " " + Quote(image));
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        ChangeFile(m, oid, middle);
        // A run without a cut counts the device writes of the whole change. The number is taken
        // while the mount is still open, so writes made on the way out do not count.
        total = m.cut.writes;
    }
    // Guards the loop below: with no writes, or hardly any, it would pass without having tested a
    // cut.
    ASSERT_GT(total, 3);
    // Both ends are included. With k = 0 none of the writes gets through, with k = total all of
    // them do.
    for (int64_t k = 0; k <= total; ++k) {
        const std::string image = dir.path() + "/cut.img";
        RunShell("cp " + Quote(pristine) + " " + Quote(image));
        {
            Mounted m(image, false, k);
            ASSERT_EQ(m.rc, api::kOk);
            ChangeFile(m, oid, middle);
            // What the cut left is not flushed again on the way out.
            m.cut.readOnly = true;
        }
        // The next mount finishes what the cut left (block 0).
        {
            Mounted next(image);
            ASSERT_EQ(next.rc, api::kOk) << k;
        }
        std::string report;
        EXPECT_TRUE(Clean(image, &report)) << "cut after " << k << " writes:\n" << report;
        {
            Mounted m(image, true);
            ASSERT_EQ(m.rc, api::kOk) << k;
            CApfsInode* f = Open(m, oid);
            ASSERT_NE(f, nullptr) << k;
            const std::string got = ReadAll(f);
            const bool changed = got == after;
            // Two contents are allowed, the full old one and the full new one, and never a
            // mixture. The old one is no longer good enough at k == total, since there the flush
            // had all its writes.
            EXPECT_TRUE(changed || (got == before && k < total)) << "cut after " << k;
            // The attribute has to match the data: the new bytes without the note, or the note
            // with the old bytes, would be half a transaction.
            EXPECT_EQ(Ea(f, "user.note"), changed ? "changed" : "<none>") << k;
            f->Release();
        }
        // And the file takes the change again.
        {
            Mounted next(image);
            ASSERT_EQ(next.rc, api::kOk) << k;
            CApfsInode* f = Open(next, oid);
            EXPECT_EQ(Write(f, 0, "again"), api::kOk) << k;
            f->Release();
            ASSERT_EQ(next.super->Flush(), api::kOk) << k;
        }
        EXPECT_TRUE(Clean(image, &report)) << "after the cut after " << k << ":\n" << report;
    }
}

TEST(ApfsInodeData, TruncateAndUnlinkGiveTheBlocksBack) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    // The file count is read from the volume superblock before anything is made, so the later
    // checks compare differences and do not depend on what mkapfs puts into a new volume.
    const uint64_t filesBefore = Le64(m.Volume()->SuperBlock() + kApsbFiles);
    CApfsInode* f = MakeObject(m, "f", kModeRegular | 0644);
    const uint64_t oid = f->ObjectId();
    const std::string data = Pattern(1 << 20, 31);
    EXPECT_EQ(Write(f, 0, data), api::kOk);
    const std::string attribute = Pattern(20000, 32);
    EXPECT_EQ(f->SetEa("user.big", 8, attribute.data(), uint32_t(attribute.size()), 0), api::kOk);
    EXPECT_EQ(Le64(m.Volume()->SuperBlock() + kApsbFiles), filesBefore + 1);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    std::vector<uint64_t> map = BlockMap(m, oid);
    ASSERT_EQ(map.size(), 256u);
    const uint64_t keep = 100000;
    // Rounded up to whole blocks: (100000 + 4095) / 4096 = 25. The last of them, block 24, holds
    // only 1696 bytes that belong to the file.
    const size_t kept = size_t((keep + 4095) / 4096);
    EXPECT_EQ(f->SetSize(keep, false), api::kOk);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    // The last block kept had its tail cleared, into a new block.
    const std::vector<uint64_t> cut = BlockMap(m, oid);
    ASSERT_EQ(cut.size(), kept);
    EXPECT_NE(cut[kept - 1], map[kept - 1]);
    for (size_t b = 0; b < map.size(); ++b) {
        // True for blocks 0 to 23. Block 24 is still part of the file but was copied, so its old
        // address is given back together with all those after it.
        const bool stays = b + 1 < kept;
        EXPECT_EQ(RefsOf(m, map[b]), stays ? 1u : 0u) << b;
        EXPECT_EQ(m.super->Bitmap()->IsFree(map[b], 1), !stays) << b;
    }
    // From here on `map` is what the file holds now, with the new address of block 24, so the loop
    // after the removal checks the blocks that go then.
    map = cut;
    EXPECT_EQ(f->GetAllocatedSize(false), kept * 4096);
    EXPECT_TRUE(ReadAll(f) == data.substr(0, keep));
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    // The last name goes: data, attribute stream and records with it.
    Remove(m, f, "f");
    f->Release();
    ASSERT_EQ(m.super->Flush(), api::kOk);
    for (size_t b = 0; b < kept; ++b) {
        EXPECT_EQ(RefsOf(m, map[b]), 0u) << b;
        EXPECT_TRUE(m.super->Bitmap()->IsFree(map[b], 1)) << b;
    }
    EXPECT_EQ(Le64(m.Volume()->SuperBlock() + kApsbFiles), filesBefore);
    VOZD::CUnixInode* gone = nullptr;
    // After the last name is gone the id must lead nowhere. An inode that could still be opened
    // would point at blocks that are free for others.
    EXPECT_EQ(m.super->GetInode(oid, &gone, false), api::kErrNothing);
    EXPECT_TRUE(Clean(image, &report)) << report;
}

// Makes `copy` a clone of `source`: its own stream with extents over the
// same blocks, each block counted twice.
void Clone(Mounted& m, CApfsInode* source, CApfsInode* copy) {
    // The copy must be a new file without data, since the extents are inserted as they are and
    // would meet those it already had. The counts have to follow the extents: a block used by two
    // streams but counted once would be freed with the first of them.
    CApfsExtents x(m.super, m.Volume());
    for (const ApfsFileExtent& e : ExtentsOf(m, source->PrivateId())) {
        EXPECT_EQ(x.Insert(copy->PrivateId(), e), api::kOk);
        // A hole has no blocks behind it, so there is nothing to count.
        if (!e.IsHole()) {
            EXPECT_EQ(x.PhysAdjust(e.physical, e.length >> m.super->GetBlockShift(), 1), api::kOk);
        }
    }
    // Each clone has its own stream, counted once, and it is the blocks that are shared.
    // AStreamTwoInodesShareIsCopiedBeforeAWrite sets up the other kind, one stream counted twice.
    EXPECT_EQ(x.SetStreamRefs(copy->PrivateId(), 1), api::kOk);
    EXPECT_EQ(copy->SetSizeValue(source->GetSize(false)), api::kOk);
    // The two flags differ in meaning. The copy is marked as a clone, a mark that goes away when
    // it gets its own blocks. The source is only marked as having been cloned at some time.
    copy->ChangeInternalFlags(kInodeWasCloned | kInodeWasEverCloned, 0);
    source->ChangeInternalFlags(kInodeWasEverCloned, 0);
}

TEST(ApfsInodeData, ClonedBlocksStayWhileAnotherStreamUsesThem) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    const std::string data = Pattern(700000, 41);
    // A hole at the end, so that the clones have one too.
    const std::string plain = data + std::string(200000, '\0');
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* a = MakeObject(m, "a", kModeRegular | 0644);
    EXPECT_EQ(Write(a, 0, data), api::kOk);
    EXPECT_EQ(a->SetSize(plain.size(), false), api::kOk);
    CApfsInode* b = MakeObject(m, "b", kModeRegular | 0644);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    Clone(m, a, b);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    const std::vector<uint64_t> shared = BlockMap(m, a->PrivateId());
    // The same addresses in the same order, holes included: 171 blocks of data for 700000 bytes,
    // then zeros up to block 219.
    EXPECT_EQ(BlockMap(m, b->PrivateId()), shared);
    EXPECT_EQ(RefsOf(m, shared[0]), 2u);
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    // A write to a clone copies it first: the shared blocks lose its count
    // and keep the other file's bytes.
    EXPECT_TRUE(b->IsCloned());
    EXPECT_EQ(Write(b, 10, "X"), api::kOk);
    EXPECT_FALSE(b->IsCloned());
    std::string changed = plain;
    changed[10] = 'X';
    EXPECT_TRUE(ReadAll(b) == changed);
    EXPECT_TRUE(ReadAll(a) == plain);
    const std::vector<uint64_t> own = BlockMap(m, b->PrivateId());
    ASSERT_EQ(own.size(), shared.size());
    for (size_t i = 0; i < own.size(); ++i) {
        // A hole must come out of the copying as a hole. Turning it into written zeros would read
        // the same but take up space.
        EXPECT_EQ(own[i] == 0, shared[i] == 0) << i;
        if (own[i] != 0) {
            // One byte was written, yet each block of data has to have a new address: the first
            // write separates the whole stream, not only the block it touches.
            EXPECT_NE(own[i], shared[i]) << i;
            EXPECT_EQ(RefsOf(m, shared[i]), 1u) << i;
        }
    }
    ASSERT_EQ(m.super->Flush(), api::kOk);
    EXPECT_TRUE(Clean(image, &report)) << report;
    auto hashes = ToolHashes(image, dir.path());
    EXPECT_EQ(hashes["/a"], Md5(plain));
    EXPECT_EQ(hashes["/b"], Md5(changed));
    // Another clone; then the original goes, and the clone keeps every byte.
    CApfsInode* c = MakeObject(m, "c", kModeRegular | 0644);
    Clone(m, a, c);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    // After the write to `b` the block was counted once. The new clone brings it back to 2, so the
    // removal of `a` takes away one user and leaves one.
    EXPECT_EQ(RefsOf(m, shared[0]), 2u);
    Remove(m, a, "a");
    a->Release();
    ASSERT_EQ(m.super->Flush(), api::kOk);
    for (size_t i = 0; i < shared.size(); ++i) {
        if (shared[i] != 0) {
            // Removing `a` must lower the count and not free the block, since `c` reads it. Both
            // the count and the bitmap are checked, because each could be wrong on its own.
            EXPECT_EQ(RefsOf(m, shared[i]), 1u) << i;
            EXPECT_TRUE(m.super->Bitmap()->IsUsed(shared[i], 1)) << i;
        }
    }
    EXPECT_TRUE(ReadAll(c) == plain);
    EXPECT_TRUE(Clean(image, &report)) << report;
    hashes = ToolHashes(image, dir.path());
    EXPECT_EQ(hashes.count("/a"), 0u);
    EXPECT_EQ(hashes["/c"], Md5(plain));
    b->Release();
    c->Release();
}

// Made of six words, so that a compressor finds repeats. Pattern() would hardly shrink. The last
// word is cut where needed to reach exactly `n` bytes.
std::string Text(size_t n, uint32_t seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 6];
    }
    s.resize(n);
    return s;
}

struct CompressedCase {
    // The decmpfs type number. Types 3 and 7 keep the packed bytes in the attribute, types 4 and 8
    // in the resource fork. It also serves as the seed for the text.
    uint32_t type;
    size_t size;
    apfs_test::Storage storage;
};

class ApfsCompressed : public ::testing::TestWithParam<CompressedCase> {};

// A compressed file as the system leaves it: the header attribute, the
// resource fork for the fork types, and the compressed flag.
CApfsInode* MakeCompressed(Mounted& m, const std::string& name, const std::string& plain,
                           uint32_t type, apfs_test::Storage storage) {
    const apfs_test::Bytes bytes(plain.begin(), plain.end());
    const apfs_test::DecmpfsFile file = apfs_test::EncodeDecmpfs(bytes, type, storage);
    CApfsInode* f = MakeObject(m, name, kModeRegular | 0644);
    EXPECT_EQ(f->SetEa(kDecmpfsAttrName, uint32_t(std::strlen(kDecmpfsAttrName)),
                       file.attribute.data(), uint32_t(file.attribute.size()), 0),
              api::kOk);
    // Inline types leave the fork empty, and then none is made.
    if (!file.fork.empty()) {
        EXPECT_EQ(Write(f, 0, std::string(file.fork.begin(), file.fork.end()), true), api::kOk);
    }
    // The flag goes on last, when the attribute and the fork it refers to are both there. From
    // then on sizes and reads are those of the plain bytes.
    f->SetFlags(f->GetFlags() | kBsdFlagCompressed);
    return f;
}

TEST_P(ApfsCompressed, ReadsThePlainBytesAndAWriteLeavesThemPlain) {
    NEED_TOOLS();
    const CompressedCase c = GetParam();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    const std::string plain = Text(c.size, c.type);
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* f = MakeCompressed(m, "packed", plain, c.type, c.storage);
    EXPECT_TRUE(f->IsCompressed());
    EXPECT_EQ(f->GetSize(false), plain.size());
    EXPECT_TRUE(ReadAll(f) == plain);
    // A read across a chunk boundary.
    if (plain.size() > 65540) {
        EXPECT_EQ(Read(f, 65530, 10), plain.substr(65530, 10));
    }
    VOZD::FileInfo info;
    EXPECT_EQ(f->GetObjectInfo(&info, true), api::kOk);
    EXPECT_NE(info.attributes & 0x800, 0u);
    // The size reported is that of the plain bytes, not of the packed ones that are stored.
    EXPECT_EQ(info.dataSize, plain.size());
    ASSERT_EQ(m.super->Flush(), api::kOk);
    std::string report;
    // apfsck counts compressed files among the features it does not know,
    // and refuses the block tables of these resource forks (libfsapfs reads
    // them): it checks the inline types here, every type once plain.
    if (c.type == 3 || c.type == 7) {
        EXPECT_TRUE(Clean(image, &report, false)) << report;
    }
    EXPECT_EQ(ToolHashes(image, dir.path())["/packed"], Md5(plain));
    // One byte written: the file becomes a plain one with the same bytes
    // around it.
    EXPECT_EQ(Write(f, 7, "#"), api::kOk);
    std::string changed = plain;
    changed[7] = '#';
    EXPECT_FALSE(f->IsCompressed());
    EXPECT_EQ(f->GetFlags() & kBsdFlagCompressed, 0u);
    EXPECT_NE(f->InternalFlags() & kInodeNoResourceFork, 0u);
    EXPECT_EQ(f->InternalFlags() & kInodeHasResourceFork, 0u);
    EXPECT_EQ(Ea(f, kDecmpfsAttrName), "<none>");
    EXPECT_EQ(f->GetSize(true), 0u);
    EXPECT_TRUE(ReadAll(f) == changed);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    EXPECT_TRUE(Clean(image, &report)) << report;
    EXPECT_EQ(ToolHashes(image, dir.path())["/packed"], Md5(changed));
    f->Release();
    Mounted again(image, true);
    ASSERT_EQ(again.rc, api::kOk);
}

// Sizes are chosen by chunks of 64 KiB: those up to 60000 bytes fit in one chunk, 140000 and
// 150000 need three, and 200000 needs four. Only the last three sizes reach the read across a
// chunk boundary.
INSTANTIATE_TEST_SUITE_P(
    Types, ApfsCompressed,
    ::testing::Values(CompressedCase{3, 3000, apfs_test::Storage::kCompressed},
                      CompressedCase{3, 60000, apfs_test::Storage::kStored},
                      CompressedCase{4, 200000, apfs_test::Storage::kCompressed},
                      CompressedCase{4, 150000, apfs_test::Storage::kAlternate},
                      CompressedCase{7, 2000, apfs_test::Storage::kCompressed},
                      CompressedCase{7, 900, apfs_test::Storage::kStored},
                      // Literal-only LZVN chunks of 64 KiB outgrow their stored
                      // form, which the system never writes: libfsapfs
                      // refuses them.
                      CompressedCase{8, 60000, apfs_test::Storage::kCompressed},
                      CompressedCase{8, 140000, apfs_test::Storage::kStored}));

TEST(ApfsInodeData, ASparseWriteMapsAHoleBeforeItsBlock) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* f = MakeObject(m, "f", kModeRegular | 0644);
    EXPECT_EQ(Write(f, 1 << 20, "0123456789"), api::kOk);
    const std::vector<ApfsFileExtent> list = ExtentsOf(m, f->PrivateId());
    // The file has exactly two extents: the hole over the first 1 MiB and one block of 4096 bytes,
    // although only 10 bytes were written. The hole needs a record too, as the file's blocks have
    // to be mapped without a gap.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].IsHole());
    EXPECT_EQ(list[0].logical, 0u);
    EXPECT_EQ(list[0].length, 1u << 20);
    EXPECT_FALSE(list[1].IsHole());
    EXPECT_EQ(list[1].logical, 1u << 20);
    EXPECT_EQ(list[1].length, 4096u);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    EXPECT_TRUE(f->IsSparsed());
    EXPECT_NE(f->InternalFlags() & kInodeIsSparse, 0u);
    VOZD::FileInfo info;
    EXPECT_EQ(f->GetObjectInfo(&info, true), api::kOk);
    EXPECT_NE(info.attributes & 0x200, 0u);
    EXPECT_EQ(info.dataSize, (1u << 20) + 10);
    // Across the boundary: zeros, then the data.
    EXPECT_EQ(Read(f, (1 << 20) - 3, 6), std::string(3, '\0') + "012");
    // Filled: no hole is left, and the sparse count with it.
    EXPECT_EQ(Write(f, 0, std::string(1 << 20, 'z')), api::kOk);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    EXPECT_FALSE(f->IsSparsed());
    f->Release();
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
}

// Replaces a record of the file-system tree with crafted bytes.
void Craft(Mounted& m, const CApfsKey& key, const std::vector<uint8_t>& value) {
    // The inode layer is bypassed, so its checks cannot stop the bytes. Callers release their
    // inode first, so that the next opening has to read the record from the tree. The new value
    // may also have another length.
    EXPECT_EQ(m.Volume()->FsTree()->UpdateLeafItemData(key, value.data(), uint16_t(value.size())),
              api::kOk);
}

std::vector<uint8_t> RecordOf(Mounted& m, const CApfsKey& key) {
    ApfsRecord r;
    EXPECT_EQ(m.Volume()->FsTree()->GetData(key, kSearchExact, &r), api::kOk);
    // A copy, which a case can change or shorten without touching the tree until Craft() puts it
    // back.
    return std::vector<uint8_t>(r.value, r.value + r.valueLength);
}

TEST(ApfsInodeRecords, CraftedRecordsAreRefused) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    // `what` is both the name of the file made for the case and the message of a failure. Names
    // must therefore differ, and the later loops put "a " and "e " in front.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>*)> change;
    };
    // The fixed part of an inode record ends at byte 92. Then come the number of extra fields at
    // 92 and their used bytes at 94. From 96 each field has a four-byte head with its type first
    // and its length at +2. Each case breaks one of these: 80 bytes is too short even for the
    // fixed part.
    const Case cases[] = {
        {"short record", [](std::vector<uint8_t>* v) { v->resize(80); }},
        {"more fields than bytes", [](std::vector<uint8_t>* v) { Put16(v->data() + 92, 60); }},
        {"used bytes past the end", [](std::vector<uint8_t>* v) { Put16(v->data() + 94, 4000); }},
        {"field past the used bytes",
         [](std::vector<uint8_t>* v) { Put16(v->data() + 96 + 2, 200); }},
        {"data stream field too short",
         [](std::vector<uint8_t>* v) {
             (*v)[96] = kFieldDataStream;
             // 8 bytes are fewer than a data stream description takes, so reading it whole would
             // run past the field.
             Put16(v->data() + 96 + 2, 8);
         }},
    };
    for (const Case& c : cases) {
        CApfsInode* f = MakeObject(m, c.what, kModeRegular | 0644);
        const uint64_t oid = f->ObjectId();
        f->Release();
        const CSimpleSearchKey key(oid, kRecInode);
        std::vector<uint8_t> v = RecordOf(m, key);
        c.change(&v);
        Craft(m, key, v);
        VOZD::CUnixInode* inode = nullptr;
        // The record is refused on opening, and the pointer must stay null, so that a caller never
        // gets an inode half read.
        EXPECT_EQ(m.super->GetInode(oid, &inode, false), api::kErrInconsistent) << c.what;
        EXPECT_EQ(inode, nullptr) << c.what;
    }
    // Attribute records.
    const Case attributes[] = {
        {"data longer than the value", [](std::vector<uint8_t>* v) { Put16(v->data() + 2, 500); }},
        {"stream value too short",
         [](std::vector<uint8_t>* v) {
             // The value of an attribute record begins with two bytes of flags and two of length.
             // Here it claims to describe a stream, but the three bytes that follow cannot hold a
             // stream's id and size.
             Put16(v->data(), kXattrDataStream);
             Put16(v->data() + 2, 3);
         }},
    };
    for (const Case& c : attributes) {
        CApfsInode* f = MakeObject(m, std::string("a ") + c.what, kModeRegular | 0644);
        const uint64_t oid = f->ObjectId();
        EXPECT_EQ(f->SetEa("user.x", 6, "abc", 3, 0), api::kOk);
        f->Release();
        // The 7 is "user.x" with its NUL, as in the keys of directory records. SetEa above takes
        // the length without it.
        const CSimpleSearchKey key(oid, kRecXattr, "user.x", 7);
        std::vector<uint8_t> v = RecordOf(m, key);
        c.change(&v);
        Craft(m, key, v);
        VOZD::CUnixInode* inode = nullptr;
        // The attributes are looked at when the object is opened, so one bad record already
        // refuses the whole object, without a GetEa.
        EXPECT_EQ(m.super->GetInode(oid, &inode, false), api::kErrInconsistent) << c.what;
    }
    // File extents: the read fails, and nothing beyond the record is used.
    const Case extents[] = {
        {"length 0", [](std::vector<uint8_t>* v) { Put64(v->data(), 0); }},
        {"part of a block", [](std::vector<uint8_t>* v) { Put64(v->data(), 4095); }},
        {"past the container",
         [](std::vector<uint8_t>* v) { Put64(v->data() + 8, uint64_t(1) << 40); }},
        {"value cut short", [](std::vector<uint8_t>* v) { v->resize(16); }},
    };
    // An extent's value starts with its length in bytes, followed by the first block at offset 8.
    // The address 1 << 40 is far past the 32768 blocks of this 128 MiB container. These files go
    // through a flush first, so the record is in the tree before it is changed.
    for (const Case& c : extents) {
        CApfsInode* f = MakeObject(m, std::string("e ") + c.what, kModeRegular | 0644);
        const uint64_t oid = f->ObjectId();
        EXPECT_EQ(Write(f, 0, Pattern(8192, 1)), api::kOk);
        ASSERT_EQ(m.super->Flush(), api::kOk);
        f->Release();
        const CExtentSearchKey key(oid, 0);
        std::vector<uint8_t> v = RecordOf(m, key);
        c.change(&v);
        Craft(m, key, v);
        f = Open(m, oid);
        // Unlike the cases before, the object still opens: extents are not looked at until data is
        // asked for, so the error has to come from the read and the write.
        ASSERT_NE(f, nullptr) << c.what;
        std::string out(8192, '\0');
        size_t done = 0;
        EXPECT_EQ(f->ReadWriteData(0, &done, out.data(), out.size(), false, false),
                  api::kErrInconsistent)
            << c.what;
        // A write of 10 bytes goes through the same extent, since the rest of its block has to be
        // kept. It must fail as well and not replace the broken record.
        EXPECT_EQ(f->ReadWriteData(0, &done, out.data(), 10, true, false), api::kErrInconsistent)
            << c.what;
        f->Release();
    }
}

TEST(ApfsInodeRecords, ObjectInformation) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    uint64_t fileId = 0;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        VOZD::FileInfo info;
        // A file without write bits is read-only on a writable volume.
        CApfsInode* f = MakeObject(m, "ro", kModeRegular | 0444);
        ASSERT_EQ(f->GetObjectInfo(&info, true), api::kOk);
        EXPECT_EQ(info.attributes & (kAttrReadOnlyBit | 0x88000000u),
                  kAttrReadOnlyBit | 0x88000000u);
        // An exact time can be expected only because the mount under test does not take it from
        // the running clock.
        EXPECT_EQ(info.creationTime, 133000000000000000ull);
        EXPECT_EQ(info.uid, 99u);
        EXPECT_EQ(info.gid, 20u);
        EXPECT_EQ(info.links, 1u);
        // Owner, mode bits, flags and times set, then read back.
        VOZD::FileInfo set = {};
        set.uid = 501;
        set.gid = 12;
        // Only permission bits are given. The second mount expects kModeRegular | 0640, so setting
        // the mode must not lose the file type.
        set.mode = 0640;
        set.attributes2 = 0x8000;
        set.creationTime = 132000000000000000ull;
        set.writeTime = 132100000000000000ull;
        set.changeTime = 132200000000000000ull;
        set.accessTime = 132300000000000000ull;
        // The mask selects which members of `set` are taken, and the rest of the zeroed structure
        // does not count. All values set above are read back after a new mount, so they must have
        // reached the image.
        EXPECT_EQ(f->SetObjectInfo(nullptr, &set, 0x200 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20), api::kOk);
        fileId = f->ObjectId();
        f->Release();
        // A character device: major 1, minor 3.
        CApfsInode* c = MakeObject(m, "null", uint16_t(0x2000 | 0666));
        uint8_t number[4];
        // A device number is written as four bytes of data, the major in the top byte and the
        // minor below: 0x01000003. The information gives it in the short form, major << 8 | minor,
        // which is 0x103.
        Put32(number, 1u << 24 | 3);
        size_t done = 0;
        EXPECT_EQ(c->ReadWriteData(0, &done, number, 4, true, false), api::kOk);
        ASSERT_EQ(c->GetObjectInfo(&info, true), api::kOk);
        EXPECT_EQ(info.device, 0x103u);
        EXPECT_EQ(info.attributes & 0x4, 0x4u);
        c->Release();
        // A symbolic link of three bytes.
        CApfsInode* l = MakeObject(m, "l", kModeSymLink | 0777);
        EXPECT_EQ(Write(l, 0, "abc"), api::kOk);
        ASSERT_EQ(l->GetObjectInfo(&info, true), api::kOk);
        EXPECT_EQ(info.dataSize, 3u);
        EXPECT_NE(info.attributes & kAttrSymLinkBit, 0u);
        // The target is no attribute of its own.
        EXPECT_EQ(info.attributes & kAttrHasEaBit, 0u);
        l->Release();
        // A directory counts its children.
        CApfsInode* d = MakeObject(m, "d", kModeDir | 0755);
        // The child is made only to be counted, so its reference is given back at once. The
        // directory's count then shows up in driverValue32[0].
        MakeObject(m, "x", kModeRegular | 0644, d->ObjectId())->Release();
        ASSERT_EQ(d->GetObjectInfo(&info, true), api::kOk);
        EXPECT_EQ(info.attributes & 0x1000010u, 0x1000010u);
        EXPECT_EQ(info.driverValue32[0], 1u);
        d->Release();
        // The pseudo directory has no record; an unknown volume is refused.
        VOZD::CUnixInode* pseudo = nullptr;
        ASSERT_EQ(m.super->GetInode(kVolumesDirId, &pseudo, false), api::kOk);
        // A marker: the call succeeds but has no record to read from, so the value must still be
        // 77 afterwards.
        info.objectId = 77;
        EXPECT_EQ(pseudo->GetObjectInfo(&info, false), api::kOk);
        EXPECT_EQ(info.objectId, 77u);
        pseudo->Release();
        VOZD::CUnixInode* unknown = nullptr;
        // Opening such an id succeeds and the refusal comes with each use. Asking for information
        // gives kErrInvalid and a write gives kErrReadOnly.
        ASSERT_EQ(m.super->GetInode(MakeId(5, 2), &unknown, false), api::kOk);
        EXPECT_EQ(unknown->GetObjectInfo(&info, true), api::kErrInvalid);
        size_t got = 0;
        char byte = 0;
        EXPECT_EQ(unknown->ReadWriteData(0, &got, &byte, 1, true, false), api::kErrReadOnly);
        unknown->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    Mounted m(image, true);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* f = Open(m, fileId);
    VOZD::FileInfo info;
    ASSERT_EQ(f->GetObjectInfo(&info, true), api::kOk);
    EXPECT_EQ(info.uid, 501u);
    EXPECT_EQ(info.gid, 12u);
    EXPECT_EQ(info.mode, kModeRegular | 0640);
    EXPECT_EQ(info.attributes2, 0x8000u);
    EXPECT_EQ(info.creationTime, 132000000000000000ull);
    EXPECT_EQ(info.writeTime, 132100000000000000ull);
    EXPECT_EQ(info.changeTime, 132200000000000000ull);
    EXPECT_EQ(info.accessTime, 132300000000000000ull);
    // A read-only mount makes every object read-only.
    EXPECT_NE(info.attributes & kAttrReadOnlyBit, 0u);
    f->Release();
}

TEST(ApfsInodeAttributes, EmbeddedStreamedReplacedAndRemoved) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    uint64_t oid = 0;
    // The two lengths lie on either side of the limit: a value of 1023 bytes stays in its record,
    // one of 1024 goes to a stream.
    const std::string edge = Pattern(1023, 51);
    const std::string large = Pattern(1024, 52);
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = MakeObject(m, "f", kModeRegular | 0644);
        oid = f->ObjectId();
        EXPECT_EQ(f->SetEa("user.edge", 9, edge.data(), 1023, 0), api::kOk);
        EXPECT_EQ(f->SetEa("user.large", 10, large.data(), 1024, 0), api::kOk);
        InodeXAttr* a = nullptr;
        ASSERT_EQ(f->GetXAttr("user.edge", 9, &a), api::kOk);
        EXPECT_FALSE(a->InStream());
        ASSERT_EQ(f->GetXAttr("user.large", 10, &a), api::kOk);
        EXPECT_TRUE(a->InStream());
        // The id is noted now, since after the replacement the attribute has no stream to ask for.
        // `a` is also fetched anew after the change and not used across it.
        const uint64_t stream = a->StreamId();
        ASSERT_EQ(m.super->Flush(), api::kOk);
        const std::vector<uint64_t> blocks = BlockMap(m, stream);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(RefsOf(m, blocks[0]), 1u);
        // Create-only on an existing one, replace-only on a missing one.
        EXPECT_EQ(f->SetEa("user.edge", 9, "x", 1, kSetEaCreate), api::kErrExists);
        EXPECT_TRUE(Ea(f, "user.edge") == edge);
        EXPECT_EQ(f->SetEa("user.none", 9, "x", 1, kSetEaReplace), api::kErrNotFound);
        EXPECT_EQ(f->SetEa(std::string(128, 'n').c_str(), 128, "x", 1, 0), api::kErrNameTooLong);
        // A short value in place of the streamed one gives its blocks back.
        EXPECT_EQ(f->SetEa("user.large", 10, "short", 5, kSetEaReplace), api::kOk);
        ASSERT_EQ(f->GetXAttr("user.large", 10, &a), api::kOk);
        EXPECT_FALSE(a->InStream());
        ASSERT_EQ(m.super->Flush(), api::kOk);
        EXPECT_EQ(RefsOf(m, blocks[0]), 0u);
        EXPECT_TRUE(m.super->Bitmap()->IsFree(blocks[0], 1));
        // Listing: hidden names stay out; a short buffer is refused.
        EXPECT_EQ(Write(f, 0, "fork", true), api::kOk);
        uint32_t length = 0;
        EXPECT_EQ(f->ListEa(nullptr, 0, &length), api::kOk);
        const std::string names = std::string("user.edge") + '\0' + "user.large" + '\0';
        // Each name is followed by a NUL, so the list takes 10 + 11 = 21 bytes. Without a buffer
        // the call gives just this length. A buffer of 12 bytes would hold the first name but not
        // the second, and is refused.
        EXPECT_EQ(length, names.size());
        std::string listed(64, '\0');
        EXPECT_EQ(f->ListEa(listed.data(), 64, &length), api::kOk);
        EXPECT_EQ(listed.substr(0, length), names);
        EXPECT_EQ(f->ListEa(listed.data(), 12, &length), api::kErrMoreData);
        uint32_t size = 0;
        char small[4];
        // The buffer is too small, but the call still reports the 1023 bytes needed, so a caller
        // can come back with enough room.
        EXPECT_EQ(f->GetEa("user.edge", 9, small, sizeof small, &size), api::kErrMoreData);
        EXPECT_EQ(size, 1023u);
        EXPECT_EQ(f->GetEa("user.none", 9, small, sizeof small, &size), api::kErrNotFound);
        // Finder information sets its inode flag; removing it clears it.
        EXPECT_EQ(f->SetEa(kFinderInfoAttrName, uint32_t(std::strlen(kFinderInfoAttrName)),
                           std::string(32, '\1').data(), 32, 0),
                  api::kOk);
        EXPECT_NE(f->InternalFlags() & kInodeHasFinderInfo, 0u);
        // A null value of size 0 removes the attribute. The second call finds nothing left to
        // remove and says so.
        EXPECT_EQ(f->SetEa("user.edge", 9, nullptr, 0, 0), api::kOk);
        EXPECT_EQ(f->SetEa("user.edge", 9, nullptr, 0, 0), api::kErrNotFound);
        f->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    Mounted m(image, true);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* f = Open(m, oid);
    EXPECT_EQ(Ea(f, "user.edge"), "<none>");
    EXPECT_EQ(Ea(f, "user.large"), "short");
    EXPECT_EQ(ReadAll(f, true), "fork");
    EXPECT_TRUE(f->HasEa());
    f->Release();
}

TEST(ApfsInodeAttributes, AWriteIntoAnEmbeddedForkKeepsItsOtherBytes) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    uint64_t oid = 0;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = MakeObject(m, "f", kModeRegular | 0644);
        oid = f->ObjectId();
        f->Release();
        // Another system's fork, kept in its record.
        uint8_t value[4 + 10];
        // The value is built by hand: flags, the length 10 and the ten bytes. It goes into the
        // tree while no inode is open, so that the next Open() reads it.
        Put16(value, kXattrDataEmbedded);
        Put16(value + 2, 10);
        std::memcpy(value + 4, "0123456789", 10);
        const char* name = kResourceForkAttrName;
        ASSERT_EQ(m.Volume()->FsTree()->AddLeafItem(
                      CSimpleSearchKey(oid, kRecXattr, name, uint16_t(std::strlen(name) + 1)),
                      value, sizeof value),
                  api::kOk);
        f = Open(m, oid);
        EXPECT_EQ(f->GetSize(true), 10u);
        // Two bytes in the middle are replaced. The fork must keep 0123 before them and 6789 after
        // them, whatever the layer does with its storage.
        EXPECT_EQ(Write(f, 4, "AB", true), api::kOk);
        EXPECT_EQ(ReadAll(f, true), "0123AB6789");
        EXPECT_EQ(Write(f, 12, "XY", true), api::kOk);
        // The write at 12 starts two bytes after the end at 10, so bytes 10 and 11 become zeros
        // and the length is 14. The expected string is given its length because it contains NULs.
        EXPECT_EQ(ReadAll(f, true), std::string("0123AB6789\0\0XY", 14));
        f->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    Mounted m(image, true);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* f = Open(m, oid);
    EXPECT_EQ(ReadAll(f, true), std::string("0123AB6789\0\0XY", 14));
    f->Release();
}

TEST(ApfsInodeData, BlocksMappedForWritingAreThisTransactionsOwn) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* f = MakeObject(m, "f", kModeRegular | 0644);
    const std::string data = Pattern(40000, 61);
    EXPECT_EQ(Write(f, 0, data), api::kOk);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    const std::vector<uint64_t> before = BlockMap(m, f->PrivateId());
    // Reading maps where the data lie.
    uint64_t physical = 0;
    uint64_t length = 0;
    bool unwritten = false;
    uint64_t base = 0;
    ASSERT_EQ(f->LoadBlocks(2, 3, &physical, &length, false, false, &unwritten, &base), api::kOk);
    EXPECT_EQ(physical, before[2]);
    // All three blocks come in one piece, so the file's blocks 2 to 4 have to lie next to each
    // other on the device. The file was written in one go, which makes that so.
    EXPECT_EQ(length, 3u);
    // Writing: the blocks of the mounted checkpoint are copied to new ones
    // first, with their bytes.
    ASSERT_EQ(f->LoadBlocks(2, 3, &physical, &length, false, true, &unwritten, &base), api::kOk);
    EXPECT_FALSE(unwritten);
    // The mapping may cover fewer blocks than asked for, so only the first is relied on here.
    ASSERT_GE(length, 1u);
    EXPECT_NE(physical, before[2]);
    std::string copied(4096, '\0');
    // Reads the device block directly and not through the file, which shows that the bytes were
    // copied before the block was handed out. A caller that fills only a part of it would
    // otherwise lose the rest.
    ASSERT_EQ(m.Volume()->ReadData(physical * 4096, copied.data(), 4096, 0, 0), api::kOk);
    EXPECT_TRUE(copied == data.substr(2 * 4096, 4096));
    // Asked again, the same blocks: they are this transaction's now.
    uint64_t again = 0;
    ASSERT_EQ(f->LoadBlocks(2, 1, &again, &length, false, true, &unwritten, &base), api::kOk);
    EXPECT_EQ(again, physical);
    // Past the end: new blocks with nothing in them yet.
    ASSERT_EQ(f->LoadBlocks(20, 2, &physical, &length, false, true, &unwritten, &base), api::kOk);
    EXPECT_TRUE(unwritten);
    EXPECT_EQ(f->SetSize(22 * 4096, false), api::kOk);
    // Only the first 40000 bytes are compared, since the content of the newly mapped blocks is not
    // defined.
    EXPECT_TRUE(ReadAll(f).substr(0, data.size()) == data);
    // A block handed in becomes the next one of the file; a used one is
    // refused.
    uint64_t start = 0;
    ASSERT_EQ(m.super->FindMaxFree(f->Id(), 1, 0, &start, &length), api::kOk);
    EXPECT_EQ(f->AddExtentToFileEnd(before[0]), api::kErrInvalid);
    // Given up in this transaction, but the mounted checkpoint still has it.
    EXPECT_TRUE(m.super->Bitmap()->IsFree(before[2], 1));
    // The bitmap alone is not enough to accept a block. The checkpoint on the device still reads
    // it, and writing there before the next flush would spoil the state to return to after a cut.
    EXPECT_EQ(f->AddExtentToFileEnd(before[2]), api::kErrInvalid);
    EXPECT_EQ(f->AddExtentToFileEnd(start), api::kOk);
    // The size goes up by one full block, from 22 to 23, and the block handed in is the last in
    // the map.
    EXPECT_EQ(f->GetSize(false), 23u * 4096);
    EXPECT_EQ(BlockMap(m, f->PrivateId()).back(), start);
    EXPECT_EQ(RefsOf(m, start), 1u);
    f->Release();
    ASSERT_EQ(m.super->Flush(), api::kOk);
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
}

TEST(ApfsInodeData, AFullVolumeStopsTheWriteAndLosesNothing) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    const std::string keep = Pattern(100000, 71);
    uint64_t keptId = 0;
    uint64_t fillId = 0;
    uint64_t written = 0;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* k = MakeObject(m, "keep", kModeRegular | 0644);
        keptId = k->ObjectId();
        EXPECT_EQ(Write(k, 0, keep), api::kOk);
        k->Release();
        // Flushed before the filling begins, so this file belongs to a finished checkpoint when
        // the space runs out.
        ASSERT_EQ(m.super->Flush(), api::kOk);
        CApfsInode* f = MakeObject(m, "fill", kModeRegular | 0644);
        fillId = f->ObjectId();
        const std::string chunk = Pattern(8 << 20, 72);
        Result rc = api::kOk;
        // The second condition only ends the loop if the write never fails: 1 GiB is far more than
        // the 128 MiB image can hold.
        while (rc == api::kOk && written < (1ull << 30)) {
            size_t done = 0;
            rc = f->ReadWriteData(written, &done, const_cast<char*>(chunk.data()), chunk.size(),
                                  true, false);
            // Added after a failed call too, because `done` then tells how much got in before the
            // space ran out. The file's size has to agree with this sum to the byte.
            written += done;
        }
        EXPECT_EQ(rc, api::kErrFormatLimit);
        EXPECT_EQ(f->GetSize(false), written);
        f->Release();
        // What was written stays readable, and the other file whole.
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    Mounted m(image, true);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* k = Open(m, keptId);
    EXPECT_TRUE(ReadAll(k) == keep);
    k->Release();
    CApfsInode* f = Open(m, fillId);
    EXPECT_EQ(f->GetSize(false), written);
    // Each write put the same 8 MiB chunk after the last, so the byte at position p is byte p % 8
    // MiB of the pattern. If 100 MiB had been written, the last ten bytes would be those that end
    // at 4 MiB in the chunk.
    EXPECT_TRUE(Read(f, written - 10, 10) ==
                Pattern(8 << 20, 72).substr((written - 10) % (8 << 20), 10));
    f->Release();
}

TEST(ApfsInodeData, AStreamTwoInodesShareIsCopiedBeforeAWrite) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    const std::string data = Pattern(200000, 81);
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* a = MakeObject(m, "a", kModeRegular | 0644);
    EXPECT_EQ(Write(a, 0, data), api::kOk);
    CApfsInode* c = MakeObject(m, "c", kModeRegular | 0644);
    const uint64_t cid = c->ObjectId();
    c->Release();
    ASSERT_EQ(m.super->Flush(), api::kOk);
    // The second inode takes the first one's stream, counted twice.
    std::vector<uint8_t> record(a->Record(), a->Record() + a->RecordLength());
    Put64(record.data() + kInoParent, kRootDirOid);
    Put64(record.data() + kInoInternalFlags, kInodeWasCloned | kInodeWasEverCloned);
    Craft(m, CSimpleSearchKey(cid, kRecInode), record);
    CApfsExtents x(m.super, m.Volume());
    // The count has to match the two inodes now using the stream. With 1, a write to either would
    // go straight into the data of the other.
    ASSERT_EQ(x.SetStreamRefs(a->PrivateId(), 2), api::kOk);
    c = Open(m, cid);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->PrivateId(), a->PrivateId());
    EXPECT_TRUE(ReadAll(c) == data);
    const std::vector<uint64_t> shared = BlockMap(m, a->PrivateId());
    // A write to it: its own stream with copies, the shared one counted once.
    EXPECT_EQ(Write(c, 5, "!"), api::kOk);
    EXPECT_NE(c->PrivateId(), a->PrivateId());
    uint32_t refs = 0;
    ASSERT_EQ(x.StreamRefs(a->PrivateId(), &refs), api::kOk);
    EXPECT_EQ(refs, 1u);
    std::string changed = data;
    changed[5] = '!';
    EXPECT_TRUE(ReadAll(c) == changed);
    EXPECT_TRUE(ReadAll(a) == data);
    EXPECT_EQ(BlockMap(m, a->PrivateId()), shared);
    for (uint64_t b : BlockMap(m, c->PrivateId())) {
        // No block of the new stream may be one of the old ones. All of the 200000 bytes were
        // copied, not only the block with the changed byte.
        EXPECT_EQ(std::count(shared.begin(), shared.end(), b), 0) << b;
    }
    // Removing it leaves the first file's stream alone.
    Remove(m, c, "c");
    c->Release();
    ASSERT_EQ(m.super->Flush(), api::kOk);
    EXPECT_TRUE(ReadAll(a) == data);
    EXPECT_EQ(RefsOf(m, shared[0]), 1u);
    a->Release();
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    EXPECT_EQ(ToolHashes(image, dir.path())["/a"], Md5(data));
}

TEST(ApfsInodeData, OffsetsPastFourGibibytes) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    // 5 GiB does not fit in 32 bits, so an offset or a size cut short anywhere on the way would
    // put the data elsewhere. The hole in front lets this work on an image of 128 MiB.
    const uint64_t far = (5ull << 30) + 123;
    uint64_t oid = 0;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = MakeObject(m, "far", kModeRegular | 0644);
        oid = f->ObjectId();
        EXPECT_EQ(Write(f, far, "end"), api::kOk);
        EXPECT_EQ(f->GetSize(false), far + 3);
        f->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    Mounted m(image, true);
    ASSERT_EQ(m.rc, api::kOk);
    CApfsInode* f = Open(m, oid);
    EXPECT_EQ(f->GetSize(false), far + 3);
    // Ten bytes are asked for, but the file ends after five. The two zeros come from the start of
    // the data block, which lies 123 bytes before `far`, and not from the hole.
    EXPECT_EQ(Read(f, far - 2, 10), std::string(2, '\0') + "end");
    VOZD::FileInfo info;
    ASSERT_EQ(f->GetObjectInfo(&info, true), api::kOk);
    EXPECT_EQ(info.dataSize, far + 3);
    // The hole counts as allocated here: the size is simply rounded up to whole blocks, from 5 GiB
    // + 126 to 5 GiB + 4096.
    EXPECT_EQ(info.allocatedSize, (far + 3 + 4095) / 4096 * 4096);
    f->Release();
}

}  // namespace
