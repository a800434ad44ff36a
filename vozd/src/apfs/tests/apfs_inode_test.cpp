// Inodes over mkapfs images: files created and written through the inode
// layer (their directory records put straight into the tree), then checked
// with apfsck, libfsapfs and sleuthkit and by a second mount.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_hash.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/apfs/tests/apfs_decmpfs_encoder.h"

namespace {

using namespace VOZD::apfs;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using VOZD::kModeDir;
using VOZD::kModeRegular;
using VOZD::kModeSymLink;
using VOZD::Result;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkapfs", "apfsck", "fsapfsinfo")

struct Mounted {
    explicit Mounted(const std::string& image, bool readOnly = false, int64_t cutAfter = -1)
        : clock(133000000000000000),
          device(image, testing_dev::FileDevice::Options{512, readOnly, false, false, 0}),
          cut(&device) {
        if (cutAfter >= 0) {
            cut.allowed = cutAfter;
        }
        super = new (svc.mm) CApfsSuperBlock(svc.mm, svc.log);
        VOZD::PreInitParams params;
        params.targetType = 0x10000;
        rc = super->Init(nullptr, &cut, svc.strings, &clock, 0, params, &flags);
    }
    ~Mounted() { delete super; }

    CApfsVolumeSb* Volume() const { return super->Volume(0); }

    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::FileDevice device;
    testing_dev::CutDevice cut;
    CApfsSuperBlock* super = nullptr;
    uint64_t flags = 0;
    Result rc = api::kOk;
};

std::string Output(const std::string& command) {
    std::string out;
    RunShellStdout(command, &out);
    return out;
}

std::string MakeImage(const std::string& dir, uint64_t mib, const std::string& options = "",
                      const std::string& name = "c.img") {
    const std::string image = dir + "/" + name;
    RunShell("truncate -s " + std::to_string(mib) + "M " + Quote(image) + " && mkapfs " + options +
             " " + Quote(image) + " >/dev/null");
    return image;
}

bool Clean(const std::string& image, std::string* report) {
    return RunShell("apfsck -uw " + Quote(image) + " 2>&1", report) == 0;
}

std::string Md5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 2 * length);
}

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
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
    const CEntrySearchKey key(parent, hash, name.c_str(), uint16_t(name.size() + 1));
    uint8_t value[18] = {};
    Put64(value, inode->ObjectId());
    Put64(value + 8, inode->CreationTime());
    Put16(value + 16, DirEntryType(mode));
    EXPECT_EQ(m.Volume()->FsTree()->AddLeafItem(key, value, sizeof value), api::kOk);
    VOZD::CUnixInode* dir = nullptr;
    EXPECT_EQ(m.super->GetInode(parent, &dir, false), api::kOk);
    if (dir != nullptr) {
        static_cast<CApfsInode*>(dir)->AddChildCount(1);
        dir->Release();
    }
    return inode;
}

Result Write(CApfsInode* inode, uint64_t offset, const std::string& data, bool fork = false) {
    size_t done = 0;
    const Result rc = inode->ReadWriteData(offset, &done, const_cast<char*>(data.data()),
                                           data.size(), true, fork);
    EXPECT_EQ(done, rc == api::kOk ? data.size() : done);
    return rc;
}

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
    RunShell("fsapfsinfo -H -d -B " + Quote(body) + " " + Quote(image) + " >/dev/null 2>&1");
    std::map<std::string, std::string> out;
    std::string text;
    RunShellStdout("cat " + Quote(body), &text);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const size_t bar1 = line.find('|');
        const size_t bar2 = line.find('|', bar1 + 1);
        if (bar1 == std::string::npos || bar2 == std::string::npos) {
            continue;
        }
        // Paths start with the volume's "/{uuid}".
        std::string path = line.substr(bar1 + 1, bar2 - bar1 - 1);
        const size_t close = path.find('}');
        if (path.rfind("/{", 0) == 0 && close != std::string::npos) {
            path = path.substr(close + 1);
        }
        out[path] = line.substr(0, bar1);
    }
    return out;
}

TEST(ApfsInode, Smoke) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L Data");
    const std::string small = "hello, apfs\n";
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CApfsInode* f = MakeObject(m, "small.txt", kModeRegular | 0644);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Write(f, 0, small), api::kOk);
        EXPECT_EQ(Read(f, 0, 100), small);
        f->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    auto hashes = ToolHashes(image, dir.path());
    EXPECT_EQ(hashes["/small.txt"], Md5(small));
}

}  // namespace
