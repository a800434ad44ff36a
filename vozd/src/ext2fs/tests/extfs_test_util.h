// Helpers of the ext library tests: images made by mke2fs -d from a known
// source tree, a volume object over a file device, and the answers of
// dumpe2fs, e2fsck and debugfs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/ext2fs/ext_icache.h"
#include "vozd/src/ext2fs/ext_io.h"
#include "vozd/src/ext2fs/extfs.h"
#include "vozd/src/ext2fs/extfs_dir.h"
#include "vozd/src/fs_ioctl.h"

namespace extfs_test {

using namespace VOZD::ExtFS;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using testing_dev::FileDevice;
using VOZD::CDir;
using VOZD::CEntryNumerator;
using VOZD::CFile;
using VOZD::CFSObject;
using VOZD::FileInfo;
using VOZD::kNameUtf16;
using VOZD::kNameUtf8;

// Hands back the exit status of RunShell; with out left null the caller asks for no output.
inline int Sh(const std::string& command, std::string* out = nullptr) {
    return RunShell(command, out);
}

// Fills n bytes from a linear congruential generator, so the same n and seed give the same content
// in every run. Each byte takes bits 16 to 23 of the state, because the low bits of such a
// generator repeat after a short period. With one seed, a shorter pattern is a prefix of a longer
// one, so files that must differ need different seeds.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// units counts 16-bit units, not bytes. The result is compared with the UTF-8 paths that
// MakeSource records.
inline std::string Utf8(const uint8_t* name, uint32_t units) {
    // The listed names are UTF-16; turn them back for comparison.
    std::string out;
    const auto* u = reinterpret_cast<const uint16_t*>(name);
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t c = u[i];
        // A surrogate pair uses up two units: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. A high surrogate in the last place has no partner to read and falls through to
        // the three-byte form.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // U+00E9 shows the split: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9, the bytes used in a
            // name of the source tree.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The source tree every image is made from: what the tests compare with.
struct Source {
    // Keys are relative to the root of the tree, without a leading slash.
    std::map<std::string, std::string> files;  // path -> content
    std::map<std::string, std::string> links;  // path -> target
    std::set<std::string> dirs;                // every directory path, "" the root
};

// Every entry is made on disk and recorded in the returned Source side by side. An entry added to
// only one of the two makes the comparisons with the image fail.
inline Source MakeSource(const std::string& root) {
    Source s;
    s.dirs.insert("");
    auto dir = [&](const std::string& p) {
        Sh("mkdir -p " + Quote(root + "/" + p));
        s.dirs.insert(p);
    };
    auto file = [&](const std::string& p, const std::string& data) {
        WriteFile(root + "/" + p, data);
        s.files[p] = data;
    };
    dir("docs");
    dir("docs/deep");
    dir("docs/deep/er");
    dir("many");
    file("empty", "");
    file("one", "x");
    // Exactly one 1 KiB block; the 4097 bytes of the next file take four blocks and one byte more,
    // so its last block is nearly empty.
    file("docs/block", Pattern(1024, 1));
    file("docs/odd", Pattern(4097, 2));
    // 70000 bytes take 69 blocks: in a block-mapped inode 12 are direct and 57 hang on the single
    // indirect block.
    file("docs/deep/indirect", Pattern(70000, 3));  // past the 12 direct 1 KiB blocks
    // 600000 bytes take 586 blocks. The direct and single indirect pointers reach 12 + 256 = 268,
    // which leaves 318 for the double indirect block, enough to need two blocks below it.
    file("docs/deep/er/big", Pattern(600000, 4));   // through the double indirect block
    // Five bytes in UTF-8 but three UTF-16 units, so a mix-up of the two lengths shows.
    file("\xc3\xa9t\xc3\xa9", "two 2-byte characters");
    // The names are 24 to 26 bytes long and their records 32 or 36, about 5360 bytes together, so
    // the directory cannot fit in fewer than six blocks.
    for (int i = 0; i < 150; ++i) {  // a hashed directory at 1 KiB blocks
        file("many/entry-with-a-long-name-" + std::to_string(i), std::to_string(i));
    }
    // The two lengths straddle the limit of 59 bytes up to which ext keeps a target inside the
    // inode; the 60-byte one needs a data block. Neither target exists, and ln -s does not mind.
    const std::string shortTarget(59, 's');
    const std::string longTarget(60, 'l');
    Sh("ln -s " + Quote(shortTarget) + " " + Quote(root + "/fast"));
    Sh("ln -s " + Quote(longTarget) + " " + Quote(root + "/slow"));
    Sh("ln -s docs/odd " + Quote(root + "/tolink"));
    s.links["fast"] = shortTarget;
    s.links["slow"] = longTarget;
    s.links["tolink"] = "docs/odd";
    return s;
}

// One image per type, made by mke2fs -d from the source.
struct Image {
    TempDir tmp;
    std::string path;
    Source source;

    // extra goes into the command unquoted, so it can carry several mke2fs options. type serves
    // both as the file system type and as part of the label, such as vol-ext4.
    explicit Image(const std::string& type, const std::string& extra = "") {
        const std::string src = tmp / "src";
        Sh("mkdir -p " + Quote(src));
        source = MakeSource(src);
        path = tmp / "fs.img";
        const std::string cmd = "truncate -s 16M " + Quote(path) + " && mke2fs -q -F -t " + type +
                                " -b 1024 -L vol-" + type + " " + extra + " -d " + Quote(src) +
                                " " + Quote(path) + " >/dev/null 2>&1";
        // A constructor has no result to return, so an empty path is the sign that the image could
        // not be made.
        if (Sh(cmd) != 0) {
            path.clear();
        }
    }
};

// The value after "KEY:" in dumpe2fs -h's output.
inline std::string DumpField(const std::string& image, const std::string& key) {
    std::string out;
    Sh("dumpe2fs -h " + Quote(image) + " 2>/dev/null", &out);
    // The newline in front ties the key to the start of a line, so it does not match the tail of a
    // longer label. No output at all also ends here, with an empty string.
    const size_t at = out.find("\n" + key + ":");
    if (at == std::string::npos) {
        return std::string();
    }
    // The 2 steps over the newline and the colon around the key.
    size_t p = at + key.size() + 2;
    while (p < out.size() && (out[p] == ' ' || out[p] == '\t')) {
        ++p;
    }
    const size_t end = out.find('\n', p);
    return out.substr(p, end - p);
}

// -f checks even a volume marked clean and -n keeps e2fsck from writing. Any exit status but 0
// counts as not clean.
inline bool FsckClean(const std::string& image, std::string* out) {
    return Sh("e2fsck -fn " + Quote(image) + " 2>&1", out) == 0;
}

// Takes standard output alone, since debugfs prints its version banner on standard error and that
// would end up in the content. path has no leading slash, like the keys of Source.
inline std::string DebugfsCat(const std::string& image, const std::string& path) {
    std::string out;
    plat::testing::RunShellStdout(
        "debugfs -R " + Quote("cat \"/" + path + "\"") + " " + Quote(image), &out);
    return out;
}

// The cut drops the file name that md5sum prints, so sums of different files can be compared.
inline std::string Md5(const std::string& file) {
    std::string out;
    Sh("md5sum " + Quote(file) + " | cut -c1-32", &out);
    return out;
}

// A volume object on an image through a file device.
struct Volume {
    testing_services::EngineServices services{false};
    testing_vol::FixedTime clock{133500000000000000};
    std::unique_ptr<FileDevice> device;
    api::IDeviceRWBlock* devices[1] = {};
    // Released through Destroy, not delete. The destructor calls it before the members go, so the
    // services, clock and device still exist at that moment.
    CExtFileSystem* fs = nullptr;

    // Opens an existing image and creates the file system object, but does not mount it; Mount
    // must succeed before Root is of use.
    explicit Volume(const std::string& image, bool readOnly = false, uint32_t sector = 512) {
        FileDevice::Options options;
        options.sector = sector;
        options.readOnly = readOnly;
        options.create = false;
        device = std::make_unique<FileDevice>(image, options);
        devices[0] = device.get();
        fs = static_cast<CExtFileSystem*>(
            CreateFsExt(services.mm, services.strings, &clock, services.log));
    }
    ~Volume() { Destroy(); }
    // Clearing the pointer lets a test call this early; the destructor then does nothing.
    void Destroy() {
        if (fs != nullptr) {
            fs->Destroy();
            fs = nullptr;
        }
    }
    Result Mount() { return fs->Init(devices, 1, 0, nullptr); }
    CExtDir* Root() const { return static_cast<CExtDir*>(fs->GetRoot()); }
};

// Opens one component at a time from root: "docs/deep" opens docs, then deep. An empty path gives
// root itself. After a failure *out holds the last directory reached, so the result has to be
// looked at first.
inline Result OpenPath(CExtDir* root, const std::string& path, CDir** out) {
    *out = root;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        const std::string part = path.substr(start, slash - start);
        CDir* next = nullptr;
        const Result r = (*out)->OpenDir(kNameUtf8, part.data(), uint32_t(part.size()), &next);
        if (r != api::kOk) {
            return r;
        }
        *out = next;
        // After the last component this lies past the end of path, which ends the loop.
        start = slash + 1;
    }
    return api::kOk;
}

inline std::vector<std::pair<std::string, FileInfo>> List(CDir* dir, uint32_t options = 0) {
    std::vector<std::pair<std::string, FileInfo>> out;
    CEntryNumerator* cursor = nullptr;
    EXPECT_EQ(dir->StartFind(&cursor, options), api::kOk);
    // EXPECT_EQ does not stop the function, so a failed start has to leave before the cursor is
    // used.
    if (cursor == nullptr) {
        return out;
    }
    FileInfo info;
    Result r;
    while ((r = dir->FindNext(cursor, &info)) == api::kOk) {
        EXPECT_EQ(info.nameKind, kNameUtf16);
        out.emplace_back(Utf8(info.name, info.nameLength), info);
    }
    // Any failure ends the loop above; only kErrNotFound is the regular end, so a read error does
    // not pass for a short listing.
    EXPECT_EQ(r, api::kErrNotFound);
    cursor->Destroy();
    return out;
}

// Reads the whole file in one call and expects all of it; a short read fails the test. An empty
// file must accept a read of zero bytes.
inline std::string ReadAll(CFile* file) {
    uint64_t size = 0;
    EXPECT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
    std::string data(size, '\0');
    size_t done = 0;
    EXPECT_EQ(file->Read(0, &done, data.data(), data.size()), api::kOk);
    EXPECT_EQ(done, size);
    return data;
}

}  // namespace extfs_test
