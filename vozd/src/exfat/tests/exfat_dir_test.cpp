// Directories and their operations on mkfs.exfat images mounted through the
// facade; every scenario ends with fsck.exfat -n and sleuthkit's listing and
// contents of the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "testing/sha256.h"
#include "vozd/src/exfat/exfat_fs.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"

namespace VOZD {
namespace {

using exfat_test::FsckClean;
using exfat_test::MakeImage;
using exfat_test::Pattern;
using exfat_test::Quote;
using exfat_test::Sh;
using exfat_test::TempDir;
using exfat_test::Volume;

// UTF-16 units as UTF-8.
std::string Utf8(const std::u16string& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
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

// sleuthkit's view of the image: allocated paths (directories end with "/")
// and their inode numbers; its own "$" entries are left out.
std::map<std::string, std::string> SleuthList(const std::string& image) {
    std::string out;
    Sh("fls -r -p -f exfat " + Quote(image) + " 2>/dev/null", &out);
    std::map<std::string, std::string> paths;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") != std::string::npos)
            continue;
        const std::string path = line.substr(tab + 1);
        const std::string base = path.substr(path.rfind('/') == std::string::npos
                                                 ? 0
                                                 : path.rfind('/') + 1);
        if (base.empty() || base[0] == '$')
            continue;
        const size_t colon = line.find(':');
        const size_t space = line.rfind(' ', colon);
        const std::string inode = line.substr(space + 1, colon - space - 1);
        const bool dir = line.compare(0, 3, "d/d") == 0;
        paths[path + (dir ? "/" : "")] = inode;
    }
    return paths;
}

std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
    std::set<std::string> keys;
    for (const auto& [k, v] : m)
        keys.insert(k);
    return keys;
}

std::string IcatSha(const std::string& image, const std::string& inode, const TempDir& tmp) {
    const std::string out = tmp / "icat.out";
    if (Sh("icat -f exfat " + Quote(image) + " " + inode + " > " + Quote(out) + " 2>/dev/null") !=
        0)
        return "icat failed";
    return plat::testing::Sha256Of(out);
}

std::string ShaOf(const std::string& data, const TempDir& tmp) {
    const std::string path = tmp / "expected.bin";
    exfat_test::WriteFile(path, data);
    return plat::testing::Sha256Of(path);
}

class ExFatDirTest : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "fls", "icat");
    }

    // A fresh image of `bytes` bytes, mounted.
    void Make(uint64_t bytes = 32ull << 20, const std::string& options = "-c 4K") {
        image = MakeImage(tmp, "vol.img", bytes, options);
        ASSERT_FALSE(image.empty());
        Remount();
    }
    void Remount() {
        vol.reset();
        vol = std::make_unique<Volume>(image);
        ASSERT_EQ(vol->Mount(), api::kOk);
    }
    void Unmount() { vol.reset(); }

    CDirExFat* Root() { return static_cast<CDirExFat*>(vol->Fs()->GetRoot()); }

    // Unmounts and checks the image with fsck.exfat and sleuthkit: the
    // listing is exactly `expected` (paths as our listing gives them), and
    // every file in `contents` has that data.
    void Verify(const std::set<std::string>& expected,
                const std::map<std::string, std::string>& contents = {}) {
        Unmount();
        std::string fsck;
        EXPECT_TRUE(FsckClean(image, &fsck)) << fsck;
        const auto listed = SleuthList(image);
        EXPECT_EQ(Keys(listed), expected);
        for (const auto& [path, data] : contents) {
            const auto it = listed.find(path);
            ASSERT_NE(it, listed.end()) << path;
            EXPECT_EQ(IcatSha(image, it->second, tmp), ShaOf(data, tmp)) << path;
        }
    }

    // Our own listing, as paths.
    std::set<std::string> OurList() {
        std::map<std::string, FileInfo> all;
        EXPECT_EQ(vol->List(&all), api::kOk);
        std::set<std::string> out;
        for (const auto& [k, v] : all)
            out.insert(k.substr(1));  // without the leading "/"
        return out;
    }

    TempDir tmp;
    std::string image;
    std::unique_ptr<Volume> vol;
};

TEST_F(ExFatDirTest, CreatesFilesAndDirectoriesSleuthkitLists) {
    Make();
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/docs", nullptr), api::kOk);
    ASSERT_EQ(vol->Write("/docs/a.txt", "hello"), api::kOk);
    ASSERT_EQ(vol->Write("/b.bin", Pattern(10000, 3)), api::kOk);
    EXPECT_EQ(OurList(), (std::set<std::string>{"docs/", "docs/a.txt", "b.bin"}));
    Remount();
    EXPECT_EQ(OurList(), (std::set<std::string>{"docs/", "docs/a.txt", "b.bin"}));
    Verify({"docs/", "docs/a.txt", "b.bin"},
           {{"docs/a.txt", "hello"}, {"b.bin", Pattern(10000, 3)}});
}

}  // namespace
}  // namespace VOZD
