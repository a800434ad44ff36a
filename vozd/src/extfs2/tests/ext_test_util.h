// Helpers of the ext driver's tests: images made by mke2fs from a source
// tree, what dumpe2fs, debugfs and e2fsck say of them, and the superblock
// object mounted straight over an image file.
#pragma once

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/extfs2/extinode.h"
#include "vozd/src/extfs2/extsuper.h"

namespace ext_test {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::Result;

inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

inline std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 2 * SHA256_DIGEST_LENGTH);
}

// A volume kind as mke2fs makes it.
struct Flavour {
    const char* name;
    const char* options;  // mke2fs options
    uint64_t bytes;
};

// Debian's default ext4 (small, and with 4 KiB blocks), an ext3 and a
// 1 KiB-block ext2.
inline const Flavour kFlavours[] = {
    {"ext4", "-t ext4", 64u << 20},
    {"ext4_4k", "-t ext4 -b 4096", 256u << 20},
    {"ext3", "-t ext3", 48u << 20},
    {"ext2_1k", "-t ext2 -b 1024", 32u << 20},
};

// The source tree every flavour is filled from: files of several sizes (one
// crossing the double-indirect level of 1 KiB blocks), a sparse file, an
// empty one, nested folders, a fast and a slow symbolic link. The values
// are the files' contents by path.
inline std::map<std::string, std::string> MakeSource(const std::string& root) {
    std::map<std::string, std::string> files;
    RunShell("mkdir -p " + Quote(root + "/dir/sub/deeper") + " " + Quote(root + "/empty_dir"));
    auto put = [&](const std::string& path, const std::string& data) {
        WriteFile(root + path, data);
        files[path] = data;
    };
    put("/small.txt", "hello, ext\n");
    put("/block.bin", Pattern(4096, 1));
    put("/odd.bin", Pattern(5000, 2));
    put("/big.bin", Pattern(700 * 1024 + 123, 3));
    put("/empty", "");
    put("/dir/a.txt", Pattern(100, 4));
    put("/dir/sub/b.bin", Pattern(70000, 5));
    put("/dir/sub/deeper/c.bin", Pattern(12 * 1024, 6));
    // Sparse: data at the start, after a hole of 1 MiB, and at the end.
    std::string sparse(3 * 1024 * 1024 + 10, '\0');
    const std::string a = Pattern(3000, 7), b = Pattern(5000, 8), c = Pattern(10, 9);
    sparse.replace(0, a.size(), a);
    sparse.replace(1024 * 1024 + 17, b.size(), b);
    sparse.replace(sparse.size() - c.size(), c.size(), c);
    const std::string sp = root + "/sparse.bin";
    RunShell("truncate -s " + std::to_string(sparse.size()) + " " + Quote(sp));
    FILE* f = std::fopen(sp.c_str(), "r+b");
    if (f != nullptr) {
        std::fwrite(a.data(), 1, a.size(), f);
        std::fseek(f, 1024 * 1024 + 17, SEEK_SET);
        std::fwrite(b.data(), 1, b.size(), f);
        std::fseek(f, long(sparse.size() - c.size()), SEEK_SET);
        std::fwrite(c.data(), 1, c.size(), f);
        std::fclose(f);
    }
    files["/sparse.bin"] = sparse;
    RunShell("ln -s small.txt " + Quote(root + "/fast_link"));
    RunShell("ln -s " + std::string(90, 'x') + "/target/of/a/slow/link " +
             Quote(root + "/slow_link"));
    return files;
}

// The name the volume object gives the flavour's volumes.
inline std::string TypeOf(const Flavour& flavour) {
    return std::string(flavour.name).substr(0, 4);
}

// A sparse image of the flavour filled from `source` (mke2fs -d); empty
// on failure.
inline std::string MakeImage(const TempDir& tmp, const std::string& name, const Flavour& flavour,
                             const std::string& source, const std::string& extra = "") {
    const std::string image = tmp / name;
    std::string out;
    const std::string cmd =
        "rm -f " + Quote(image) + " && truncate -s " + std::to_string(flavour.bytes) + " " +
        Quote(image) + " && mke2fs -q -F " + flavour.options + " " + extra +
        " -L vozdtest -U 0b6a2f4e-7d1c-4a55-9e61-2c3d4e5f6071" +
        (source.empty() ? std::string() : " -d " + Quote(source)) + " " + Quote(image) + " 2>&1";
    return RunShell(cmd, &out) == 0 ? image : std::string();
}

// e2fsck -fn: 0 when clean; the output in `out`.
inline int Fsck(const std::string& image, std::string* out) {
    return RunShell("e2fsck -fn " + Quote(image) + " 2>&1", out);
}

// The value after "KEY:" in dumpe2fs -h, trimmed.
inline std::string DumpField(const std::string& image, const std::string& key) {
    std::string out;
    RunShellStdout("dumpe2fs -h " + Quote(image) + " 2>/dev/null", &out);
    out = "\n" + out;
    const size_t at = out.find("\n" + key + ":");
    if (at == std::string::npos) {
        return std::string();
    }
    size_t p = at + key.size() + 2;
    while (p < out.size() && (out[p] == ' ' || out[p] == '\t')) {
        ++p;
    }
    const size_t end = out.find('\n', p);
    return out.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

// debugfs -R "REQUEST" on the image, stdout only.
inline std::string Debugfs(const std::string& image, const std::string& request) {
    std::string out;
    RunShellStdout("debugfs -R " + Quote(request) + " " + Quote(image) + " 2>/dev/null", &out);
    return out;
}

// The inode number of a path, 0 when debugfs does not find it.
inline uint64_t InodeOf(const std::string& image, const std::string& path) {
    const std::string out = Debugfs(image, "stat " + path);
    const size_t at = out.find("Inode: ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 7));
}

// The numbers in `text`, in order.
inline std::vector<uint64_t> Numbers(const std::string& text) {
    std::vector<uint64_t> numbers;
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && (text[p] < '0' || text[p] > '9')) {
            ++p;
        }
        size_t end = p;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        if (end > p) {
            numbers.push_back(std::stoull(text.substr(p, end - p)));
        }
        p = end;
    }
    return numbers;
}

// The data blocks debugfs lists for a path, in file order, without the
// indirect blocks of a block map (stat names those "(IND)", "(DIND)" and
// "(TIND)").
inline std::vector<uint64_t> BlocksOf(const std::string& image, const std::string& path) {
    std::vector<uint64_t> blocks = Numbers(Debugfs(image, "blocks " + path));
    const std::string stat = Debugfs(image, "stat " + path);
    std::vector<uint64_t> indirect;
    for (size_t at = stat.find("IND):"); at != std::string::npos; at = stat.find("IND):", at + 1)) {
        indirect.push_back(std::stoull(stat.substr(at + 5)));
    }
    std::vector<uint64_t> data;
    for (uint64_t b : blocks) {
        if (std::find(indirect.begin(), indirect.end(), b) == indirect.end()) {
            data.push_back(b);
        }
    }
    return data;
}

// The file as debugfs reads it.
inline std::string CatOf(const std::string& image, const std::string& path) {
    const std::string tmp = image + ".cat";
    RunShell("debugfs -R " + Quote("dump " + path + " " + tmp) + " " + Quote(image) +
             " >/dev/null 2>&1");
    std::string data = ReadFile(tmp);
    std::remove(tmp.c_str());
    return data;
}

// The superblock object mounted over an image file, with the services
// and clock it uses.
struct Mounted {
    // `cutAfter` >= 0: writes after that many fail, as at a power cut.
    explicit Mounted(const std::string& image, bool readOnly = false, bool replay = true,
                     int64_t now = 133000000000000000, int64_t cutAfter = -1)
        : clock(now),
          device(image, testing_dev::FileDevice::Options{512, readOnly, false, false, 0}),
          cut(&device) {
        if (cutAfter >= 0) {
            cut.allowed = cutAfter;
        }
        super = new (svc.mm) VOZD::ExtFS2::CExtSuperBlock(svc.mm, svc.log);
        rc = super->Init(&cut, svc.strings, &clock, &flags, replay);
    }
    ~Mounted() { Close(); }
    void Close() {
        if (super != nullptr) {
            delete super;
            super = nullptr;
        }
    }
    // An inode with one reference (null on failure).
    VOZD::ExtFS2::CExtFsInode* Inode(uint64_t number) {
        VOZD::CUnixInode* inode = nullptr;
        if (super->GetInode(number, &inode, false) != api::kOk) {
            return nullptr;
        }
        return static_cast<VOZD::ExtFS2::CExtFsInode*>(inode);
    }
    std::string Read(uint64_t number) {
        auto* inode = Inode(number);
        if (inode == nullptr) {
            return "<no inode>";
        }
        std::string data(size_t(inode->GetSize(false)), '\0');
        size_t done = 0;
        const Result r =
            data.empty() ? api::kOk
                         : inode->ReadWriteData(0, &done, data.data(), data.size(), false, false);
        inode->Release();
        return r == api::kOk && done == data.size() ? data : "<read failed>";
    }

    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::FileDevice device;
    testing_dev::CutDevice cut;
    VOZD::ExtFS2::CExtSuperBlock* super = nullptr;
    uint64_t flags = 0;
    Result rc = api::kOk;
};

}  // namespace ext_test
