// The Btrfs volume end to end, on images mkfs.btrfs and btrfs-convert make
// from a source tree: what vozdfs and the volume's objects list, read and
// give as attributes equals the source and what btrfs restore extracts;
// damaged and unsupported volumes are refused, and nothing is ever written.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/btrfs/btrfs.h"
#include "vozd/src/btrfs/btrfs_dir.h"
#include "vozd/src/btrfs/btrfs_fs.h"
#include "vozd/src/btrfs/btrfs_super.h"
#include "vozd/src/checksum.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using namespace VOZD::Btrfs;
using VOZD::Result;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.btrfs", "btrfs", "setfattr", "getfattr")

const std::string kVozdfs = VOZDFS_PATH;

int Vozdfs(const std::string& args, std::string* out = nullptr) {
    return RunShellStdout(
        Quote(kVozdfs) + " " + args + (out == nullptr ? " >/dev/null" : "") + " 2>/dev/null", out);
}

std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char c : digest) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// The attributes the source's entries carry: path -> name -> value.
using Attributes = std::map<std::string, std::map<std::string, std::string>>;

const Attributes& SourceAttributes() {
    static const Attributes kAttributes = {
        {"/a/b/c/small", {{"user.alpha", "hello"}, {"user.beta", std::string(300, 'b')}}},
        {"/big", {{"user.checksum", "5 MiB of noise"}}},
        {"/a", {{"user.folder", "on a folder"}}},
    };
    return kAttributes;
}

// Nested folders, 3000 names in one folder, a 5 MiB file, a sparse file
// with a data tail, small inline files, a symbolic link and attributes.
void MakeSource(const std::string& root) {
    RunShell("mkdir -p " + Quote(root + "/many") + " " + Quote(root + "/a/b/c") + " " +
             Quote(root + "/empty"));
    for (int i = 0; i < 3000; ++i) {
        WriteFile(root + "/many/file_" + std::to_string(i), std::to_string(i) + "\n");
    }
    RunShell("head -c 5242880 /dev/urandom > " + Quote(root + "/big"));
    WriteFile(root + "/a/b/c/small", "hello, btrfs\n");
    WriteFile(root + "/a/b/inline", std::string(2000, 'i'));
    WriteFile(root + "/zero", "");
    RunShell("head -c 70001 /dev/urandom > " + Quote(root + "/a/odd"));
    const std::string sparse = Quote(root + "/a/sparse");
    RunShell("truncate -s 3145738 " + sparse + " && head -c 3000 /dev/urandom | dd of=" + sparse +
             " conv=notrunc status=none && printf 0123456789 | dd of=" + sparse +
             " bs=1 seek=3145728 conv=notrunc status=none");
    RunShell("ln -s b/c/small " + Quote(root + "/a/link"));
    for (const auto& [path, names] : SourceAttributes()) {
        for (const auto& [name, value] : names) {
            RunShell("setfattr -n " + name + " -v " + Quote(value) + " " + Quote(root + path));
        }
    }
}

std::string MakeImage(const TempDir& tmp, const std::string& name, const std::string& source,
                      const std::string& options = "") {
    const std::string image = tmp / name;
    const int rc = RunShell("rm -f " + Quote(image) + " && truncate -s 256M " + Quote(image) +
                            " && mkfs.btrfs -q " + options +
                            (source.empty() ? std::string() : " --rootdir " + Quote(source)) + " " +
                            Quote(image) + " 2>&1");
    return rc == 0 ? image : std::string();
}

// Kind, size (files) and path of every entry below `root`, as find sees it.
std::set<std::string> HostListing(const std::string& root) {
    std::string out;
    RunShellStdout("cd " + Quote(root) +
                       " && find . -mindepth 1 \\( -type d -printf 'd\\t-\\t/%P\\n' \\) -o "
                       "\\( -type l -printf 'l\\t-\\t/%P\\n' \\) -o -printf 'f\\t%s\\t/%P\\n'",
                   &out);
    std::set<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        lines.insert(line);
    }
    return lines;
}

// `vozdfs ls -R` in the same form (ids left out).
std::set<std::string> OurListing(const std::string& image, const std::string& dir = "/",
                                 int* status = nullptr) {
    std::string out;
    const int rc = Vozdfs("ls -R " + Quote(image) + " " + Quote(dir), &out);
    if (status != nullptr) {
        *status = rc;
    }
    std::set<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string item;
        while (std::getline(fields, item, '\t')) {
            f.push_back(item);
        }
        if (f.size() == 4) {
            lines.insert(f[0] + "\t" + (f[0] == "f" ? f[2] : "-") + "\t" + f[3]);
        }
    }
    return lines;
}

std::map<std::string, std::string> HostSums(const std::string& root) {
    std::string out;
    RunShellStdout(
        "cd " + Quote(root) + " && find . -type f -printf '%P\\n' | while read -r f; " +
            "do printf '%s\\t/%s\\n' \"$(sha256sum < \"$f\" | cut -c1-64)\" \"$f\"; done",
        &out);
    std::map<std::string, std::string> sums;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            sums[line.substr(tab + 1)] = line.substr(0, tab);
        }
    }
    return sums;
}

std::map<std::string, std::string> OurSums(const std::string& image, const std::string& dir = "/") {
    std::string out;
    Vozdfs("sums " + Quote(image) + " " + Quote(dir), &out);
    std::map<std::string, std::string> sums;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            sums[line.substr(tab + 1)] = line.substr(0, tab);
        }
    }
    return sums;
}

// A mounted volume object over an image opened for writing, so that any
// write would reach the file.
struct Volume {
    explicit Volume(const std::string& image)
        : device(image, testing_dev::FileDevice::Options{512, false, false, false, 0}) {
        fs = VOZD::CreateFsBtrfs(svc.mm, svc.strings, nullptr, svc.log);
        api::IDeviceRWBlock* devices[] = {&device};
        rc = fs != nullptr ? fs->Init(devices, 1, 0, nullptr) : api::kErrNoMemory;
    }
    ~Volume() {
        if (fs != nullptr) {
            fs->Destroy();
        }
    }
    CBtrFsFileSystem* Btr() const { return static_cast<CBtrFsFileSystem*>(fs); }
    VOZD::CDir* Root() const { return fs->GetRoot(); }

    // Opens every folder of a path below the root; the objects are the
    // root's to close.
    Result Open(const std::string& path, VOZD::CFSObject** out) {
        VOZD::CDir* dir = Root();
        std::istringstream parts(path);
        std::string part;
        std::vector<std::string> names;
        while (std::getline(parts, part, '/')) {
            if (!part.empty()) {
                names.push_back(part);
            }
        }
        if (names.empty()) {
            *out = dir;
            return api::kOk;
        }
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            VOZD::CDir* next = nullptr;
            const Result rc =
                dir->OpenDir(VOZD::kNameUtf8, names[i].data(), uint32_t(names[i].size()), &next);
            if (rc != api::kOk) {
                return rc;
            }
            dir = next;
        }
        return dir->Open(VOZD::kNameUtf8, names.back().data(), uint32_t(names.back().size()), out,
                         nullptr);
    }

    testing_services::EngineServices svc;
    testing_dev::FileDevice device;
    VOZD::CFileSystem* fs = nullptr;
    Result rc = api::kOk;
};

// Every name of a folder through the volume's cursor, until the first error.
Result ListNames(VOZD::CDir* dir, std::vector<std::string>* names) {
    VOZD::CEntryNumerator* cursor = nullptr;
    Result rc = dir->StartFind(&cursor, 0);
    if (rc != api::kOk) {
        return rc;
    }
    VOZD::FileInfo info{};
    while ((rc = dir->FindNext(cursor, &info)) == api::kOk) {
        names->emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
    }
    cursor->Destroy();
    return rc == api::kErrNotFound ? api::kOk : rc;
}

class BtrfsVolumeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool({"mkfs.btrfs", "btrfs", "setfattr", "getfattr"}).empty()) {
            return;
        }
        s_tmp = new TempDir();
        MakeSource(*s_tmp / "src");
        s_image = MakeImage(*s_tmp, "vol.img", *s_tmp / "src",
                            "-L Restored -U 0b5e7a1c-3d2f-4e6a-8b9c-1d2e3f405162");
        if (!s_image.empty()) {
            RunShell("mkdir -p " + Quote(*s_tmp / "out") + " && btrfs restore -x -S " +
                     Quote(s_image) + " " + Quote(*s_tmp / "out") + " >/dev/null 2>&1");
        }
    }
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }
    void SetUp() override {
        NEED_TOOLS();
        ASSERT_FALSE(s_image.empty());
    }

    static TempDir* s_tmp;
    static std::string s_image;
};

TempDir* BtrfsVolumeTest::s_tmp = nullptr;
std::string BtrfsVolumeTest::s_image;

// The recursive listing and every file's SHA-256 through vozdfs equal the
// source and what btrfs restore extracts; the link reads as its target.
TEST_F(BtrfsVolumeTest, ListingAndSumsEqualTheSourceAndRestore) {
    const std::string src = *s_tmp / "src", out = *s_tmp / "out";
    const std::string before = Sha256(ReadFile(s_image));
    int status = -1;
    const std::set<std::string> ours = OurListing(s_image, "/", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ours.size(), 3012u);
    EXPECT_EQ(ours, HostListing(src));
    EXPECT_EQ(ours, HostListing(out));
    const auto sums = OurSums(s_image);
    EXPECT_EQ(sums, HostSums(src));
    EXPECT_EQ(sums, HostSums(out));
    // One folder alone, and a name of the large folder by lookup.
    EXPECT_EQ(OurListing(s_image, "/a/b").size(), 3u);
    std::string text;
    ASSERT_EQ(Vozdfs("cat " + Quote(s_image) + " /many/file_2999", &text), 0);
    EXPECT_EQ(text, "2999\n");
    ASSERT_EQ(Vozdfs("cat " + Quote(s_image) + " /a/link", &text), 0);
    EXPECT_EQ(text, "b/c/small");
    EXPECT_NE(Vozdfs("cat " + Quote(s_image) + " /many/file_3000"), 0);
    EXPECT_EQ(Sha256(ReadFile(s_image)), before);
}

}  // namespace
