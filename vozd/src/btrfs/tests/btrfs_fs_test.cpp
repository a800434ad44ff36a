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

// Attribute names and bytes through the folder and file objects equal the
// source's and those btrfs restore -x wrote; a short buffer gives the length
// it needs, a missing name is not found.
TEST_F(BtrfsVolumeTest, AttributesEqualTheSource) {
    Volume v(s_image);
    ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
    for (const auto& [path, expected] : SourceAttributes()) {
        VOZD::CFSObject* object = nullptr;
        ASSERT_EQ(v.Open(path, &object), api::kOk) << path;
        VOZD::FileInfo info{};
        ASSERT_EQ(object->GetObjectInfo(&info), api::kOk);
        EXPECT_NE(info.attributes & VOZD::kAttrHasEa, 0u) << path;
        uint32_t length = 0;
        ASSERT_EQ(object->ListEa(nullptr, 0, &length), api::kOk);
        std::string list(length, '\0');
        ASSERT_EQ(object->ListEa(list.data(), length, &length), api::kOk) << path;
        std::map<std::string, std::string> found;
        for (size_t at = 0; at < list.size();) {
            const std::string name = list.c_str() + at;
            at += name.size() + 1;
            uint32_t size = 0;
            ASSERT_EQ(object->GetEa(name.data(), uint32_t(name.size()), nullptr, 0, &size),
                      api::kOk);
            std::string value(size, '\0');
            ASSERT_EQ(object->GetEa(name.data(), uint32_t(name.size()), value.data(), size, &size),
                      api::kOk);
            found[name] = value;
            // btrfs restore -x gives the attributes of files only.
            for (const char* tree : {"src", "out"}) {
                if (!object->IsFile() && std::string(tree) == "out") {
                    continue;
                }
                std::string host;
                RunShellStdout("getfattr --only-values -n " + name + " " +
                                   Quote(*s_tmp / tree + path) + " 2>/dev/null",
                               &host);
                EXPECT_EQ(value, host) << tree << path << " " << name;
            }
        }
        EXPECT_EQ(found, expected) << path;
        if (list.size() > 1) {
            uint32_t need = 0;
            EXPECT_EQ(object->ListEa(list.data(), 1, &need), api::kErrMoreData);
            EXPECT_EQ(need, list.size());
        }
        const std::string& first = expected.begin()->first;
        uint32_t size = 0;
        char one = 0;
        EXPECT_EQ(object->GetEa(first.data(), uint32_t(first.size()), &one, 0, &size),
                  api::kErrMoreData);
        EXPECT_EQ(size, expected.begin()->second.size());
        EXPECT_EQ(object->GetEa("user.none", 9, &one, 1, &size), api::kErrNotFound);
        if (object != v.Root()) {
            object->Flush(true);
        }
    }
    VOZD::CFSObject* plain = nullptr;
    ASSERT_EQ(v.Open("/a/odd", &plain), api::kOk);
    VOZD::FileInfo info{};
    ASSERT_EQ(plain->GetObjectInfo(&info), api::kOk);
    EXPECT_EQ(info.attributes & VOZD::kAttrHasEa, 0u);
    uint32_t length = 7;
    EXPECT_EQ(plain->ListEa(nullptr, 0, &length), api::kOk);
    EXPECT_EQ(length, 0u);
    plain->Flush(true);
}

// The volume's facts: label, serial and sizes as dump-super gives them,
// the information record, the used-block bitmap by control code, and the
// lookups that are refused.
TEST_F(BtrfsVolumeTest, VolumeFactsAndControlCodes) {
    Volume v(s_image);
    ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
    std::string dump;
    RunShellStdout("btrfs inspect-internal dump-super " + Quote(s_image), &dump);
    auto field = [&](const std::string& name) {
        const size_t at = dump.find("\n" + name);
        return at == std::string::npos
                   ? std::string()
                   : dump.substr(at + 1 + name.size(),
                                 dump.find('\n', at + 1) - at - 1 - name.size());
    };
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        return s;
    };
    uint64_t freeClusters = 0, totalClusters = 0;
    uint32_t cluster = 0, serialLength = 0, sector = 0;
    uint8_t serial[16] = {};
    char label[300] = {};
    VOZD::VolumeState state{};
    ASSERT_EQ(
        v.fs->GetVolumeInfo(&freeClusters, &totalClusters, &cluster, serial, sizeof serial,
                            &serialLength, VOZD::kNameUtf8, label, sizeof label, &state, &sector),
        api::kOk);
    EXPECT_STREQ(label, "Restored");
    EXPECT_EQ(trim(field("label")), "Restored");
    ASSERT_EQ(serialLength, 16u);
    const uint8_t uuid[16] = {0x0b, 0x5e, 0x7a, 0x1c, 0x3d, 0x2f, 0x4e, 0x6a,
                              0x8b, 0x9c, 0x1d, 0x2e, 0x3f, 0x40, 0x51, 0x62};
    EXPECT_EQ(std::memcmp(serial, uuid, 16), 0);
    EXPECT_EQ(uint64_t(cluster), std::stoull(trim(field("sectorsize"))));
    EXPECT_EQ(totalClusters * cluster, std::stoull(trim(field("total_bytes"))));
    EXPECT_EQ(freeClusters * cluster,
              std::stoull(trim(field("total_bytes"))) - std::stoull(trim(field("bytes_used"))));
    EXPECT_STREQ(v.fs->GetFsName(), "Btrfs v4.10.2");

    uint8_t record[200];
    size_t returned = 0;
    ASSERT_EQ(v.fs->IoControl(21, nullptr, 0, record, sizeof record, &returned), api::kOk);
    EXPECT_EQ(returned, 200u);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), "Btrfs v4.10.2");
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 16), "Restored");
    EXPECT_EQ(std::memcmp(record + 144, uuid, 8), 0);
    uint32_t flags = 0;
    uint64_t inodes = 0;
    std::memcpy(&flags, record + 180, 4);
    std::memcpy(&inodes, record + 184, 8);
    EXPECT_NE(flags & 0x80000u, 0u);
    // Every entry has its inode, and the root folder has one too.
    EXPECT_EQ(inodes, 3012u + 1u);

    // The bitmap by control code is the superblock object's, bit for bit.
    std::vector<uint8_t> out(8 + totalClusters / 8 + 1);
    const uint32_t first = 0;
    ASSERT_EQ(v.fs->IoControl(10, &first, 4, out.data(), out.size(), &returned), api::kOk);
    uint32_t count = 0;
    std::memcpy(&count, out.data() + 4, 4);
    EXPECT_EQ(count, totalClusters);
    api::CSpBitmap* own = v.Btr()->BtrSuper()->Bitmap();
    ASSERT_EQ(own->m_nBits, totalClusters);
    uint64_t differ = 0, used = 0;
    for (uint64_t bit = 0; bit < totalClusters; ++bit) {
        const bool set = (out[8 + bit / 8] >> (bit % 8) & 1) != 0;
        differ += set != own->IsUsed(bit, 1);
        used += set;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(used, own->GetOnes());
    EXPECT_GT(used, 5242880u / cluster);
    // Dirty state, bad blocks and resizing are refused.
    for (const uint64_t code : {16u, 17u, 18u, 29u, 33u, 40u}) {
        uint8_t buffer[64] = {};
        EXPECT_EQ(v.fs->IoControl(code, buffer, 32, buffer, sizeof buffer, &returned),
                  api::kErrNotSupported)
            << code;
    }

    VOZD::CDir* root = v.Root();
    EXPECT_EQ(root->GetObjectID(), 256u);
    VOZD::FileInfo info{};
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "..", 2, &info), api::kErrBadValue);
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, ".", 1, &info), api::kErrBadValue);
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "bi", 2, &info), api::kErrNotFound);
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "bigger", 6, &info), api::kErrNotFound);
    ASSERT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "big", 3, &info), api::kOk);
    EXPECT_EQ(info.dataSize, 5242880u);
    const std::string longName(256, 'x');
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, longName.data(), 256, &info),
              api::kErrNameTooLong);
    // An object opened by its id is the same inode.
    VOZD::CFSObject* byId = nullptr;
    ASSERT_EQ(v.fs->OpenByID(info.objectId, &byId, false), api::kOk);
    uint64_t size = 0;
    ASSERT_TRUE(byId->IsFile());
    ASSERT_EQ(static_cast<VOZD::CFile*>(byId)->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, 5242880u);
    byId->Flush(true);
    ASSERT_EQ(v.fs->OpenByID(256, &byId, false), api::kOk);
    EXPECT_FALSE(byId->IsFile());
    EXPECT_EQ(byId->GetObjectID(), 256u);
    byId->Flush(true);
}

// Every writing entry answers not supported, and the image stays as it was.
TEST_F(BtrfsVolumeTest, WritesAreRefused) {
    const std::string image = *s_tmp / "write.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(s_image) + " " + Quote(image)), 0);
    const std::string before = Sha256(ReadFile(image));
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        VOZD::CDir* root = v.Root();
        VOZD::CDir* made = nullptr;
        EXPECT_EQ(root->CreateDir(VOZD::kNameUtf8, "new", 3, &made), api::kErrNotSupported);
        VOZD::CFile* file = nullptr;
        EXPECT_EQ(root->CreateFile(VOZD::kNameUtf8, "new", 3, &file), api::kErrNotSupported);
        EXPECT_EQ(root->CreateSymLink(VOZD::kNameUtf8, "ln", 2, "big", 3, nullptr),
                  api::kErrNotSupported);
        EXPECT_EQ(root->Unlink(VOZD::kNameUtf8, "big", 3, nullptr), api::kErrNotSupported);
        EXPECT_EQ(root->Rename(VOZD::kNameUtf8, "big", 3, nullptr, root, "small", 5),
                  api::kErrNotSupported);
        EXPECT_EQ(root->SetEa("user.x", 6, "v", 1, 0), api::kErrNotSupported);
        VOZD::FileInfo info{};
        EXPECT_EQ(root->SetObjectInfo(&info, ~0u), api::kErrNotSupported);
        EXPECT_EQ(root->SetFileInfo(VOZD::kNameUtf8, "big", 3, &info, ~0u), api::kErrNotSupported);
        ASSERT_EQ(root->OpenFile(VOZD::kNameUtf8, "big", 3, &file), api::kOk);
        size_t done = 1;
        EXPECT_EQ(file->Write(0, &done, "x", 1), api::kErrNotSupported);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(file->SetSize(10, nullptr, nullptr), api::kErrNotSupported);
        EXPECT_EQ(file->SetEa("user.x", 6, "v", 1, 0), api::kErrNotSupported);
        EXPECT_EQ(file->SetObjectInfo(&info, ~0u), api::kErrNotSupported);
        EXPECT_EQ(file->Allocate(0, 1, 1, nullptr), api::kErrNotSupported);
        file->Flush(true);
        EXPECT_EQ(v.fs->SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, "L", VOZD::kVolumeDirty),
                  api::kErrNotSupported);
        EXPECT_EQ(v.fs->Flush(true), api::kOk);
    }
    for (const std::string& command : {std::string("mkdir ") + Quote(image) + " /new",
                                       std::string("rm ") + Quote(image) + " /big",
                                       std::string("mv ") + Quote(image) + " /big /b2",
                                       std::string("setea ") + Quote(image) + " /big user.x v"}) {
        EXPECT_NE(Vozdfs(command), 0) << command;
    }
    EXPECT_EQ(Sha256(ReadFile(image)), before);
    RunShell("rm -f " + Quote(image));
}

}  // namespace
