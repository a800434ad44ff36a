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
#include "enginetest/mem_device.h"
#include "testing/tools.h"
#include "vozd/src/btrfs/btrfs.h"
#include "vozd/src/btrfs/btrfs_dir.h"
#include "vozd/src/btrfs/btrfs_fs.h"
#include "vozd/src/btrfs/btrfs_super.h"
#include "vozd/src/btrfs/tests/btrfs_test_util.h"
#include "vozd/src/checksum.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using btrfs_test::MakeImage;
using btrfs_test::PutLe32;
using btrfs_test::PutLe64;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using namespace VOZD::Btrfs;
using VOZD::Result;

// Both attribute tools are on the list because MakeSource sets attributes with setfattr and
// AttributesEqualTheSource reads them back with getfattr.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.btrfs", "btrfs", "setfattr", "getfattr")

const std::string kVozdfs = VOZDFS_PATH;

// Returns the status RunShellStdout gives. Standard error is dropped, so messages can only be
// checked through a Volume's log. Without `out` the standard output goes to /dev/null as well;
// callers that pass no string want only the status.
int Vozdfs(const std::string& args, std::string* out = nullptr) {
    return RunShellStdout(
        Quote(kVozdfs) + " " + args + (out == nullptr ? " >/dev/null" : "") + " 2>/dev/null", out);
}

std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    // Two hex digits and the terminating NUL that snprintf writes, so 0x0b becomes "0b" and
    // leading zeros are kept. The result is 64 lower-case digits, the same form sha256sum prints.
    char two[3];
    for (unsigned char c : digest) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// The attributes the source's entries carry: path -> name -> value.
using Attributes = std::map<std::string, std::map<std::string, std::string>>;

// The one table behind both sides of the attribute tests: MakeSource writes these values to the
// source and the tests compare against them. Paths begin with a slash, so they can be appended to
// the source root and passed to vozdfs unchanged. It holds two names on one file, a 300-byte value
// and a folder.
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
    // mkdir -p also makes the root itself, so this has to run before any file is written. Nothing
    // is put into /empty, which leaves a folder without entries in every listing.
    RunShell("mkdir -p " + Quote(root + "/many") + " " + Quote(root + "/a/b/c") + " " +
             Quote(root + "/empty"));
    // Each file holds its own number, so file_1500 reads "1500\n".
    // DamagedTreeBlockFailsWithoutWrongData uses this to check a listed name against its source
    // file without a table.
    for (int i = 0; i < 3000; ++i) {
        WriteFile(root + "/many/file_" + std::to_string(i), std::to_string(i) + "\n");
    }
    // 5242880 bytes are 5 MiB. The data has to be random: PlacesOf finds a sector of it by
    // searching the whole image, which only works when no other sector holds the same bytes.
    RunShell("head -c 5242880 /dev/urandom > " + Quote(root + "/big"));
    WriteFile(root + "/a/b/c/small", "hello, btrfs\n");
    WriteFile(root + "/a/b/inline", std::string(2000, 'i'));
    WriteFile(root + "/zero", "");
    // 70001 is no multiple of the sector size: with 4096-byte sectors 17 of them hold 69632 bytes
    // and the last one holds 369, so reads have to stop inside a sector.
    RunShell("head -c 70001 /dev/urandom > " + Quote(root + "/a/odd"));
    const std::string sparse = Quote(root + "/a/sparse");
    // The size is 3 MiB + 10 = 3145738. The first dd fills 3000 bytes at the start, the second
    // puts ten digits at offset 3145728, and what lies between stays a hole that must read as
    // zeros. Without conv=notrunc the first dd would cut the file to 3000 bytes.
    RunShell("truncate -s 3145738 " + sparse + " && head -c 3000 /dev/urandom | dd of=" + sparse +
             " conv=notrunc status=none && printf 0123456789 | dd of=" + sparse +
             " bs=1 seek=3145728 conv=notrunc status=none");
    // The target is relative to /a, and it is this text, "b/c/small", that the link has to read
    // as.
    RunShell("ln -s b/c/small " + Quote(root + "/a/link"));
    for (const auto& [path, names] : SourceAttributes()) {
        for (const auto& [name, value] : names) {
            RunShell("setfattr -n " + name + " -v " + Quote(value) + " " + Quote(root + path));
        }
    }
}

// Kind, size (files) and path of every entry below `root`, as find sees it.
std::set<std::string> HostListing(const std::string& root) {
    // -mindepth 1 leaves out the root itself. The three branches are joined by -o, and -printf is
    // true, so an entry is printed by the first branch that fits: folder, link, then the rest as
    // files. Folders and links get "-" for a size, as their sizes differ between file systems.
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
    // A line of `ls -R` has four fields parted by tabs. Field 0 is the kind, field 2 the size and
    // field 3 the path; field 1 is the id, which the host side cannot match. A file of 13 bytes
    // becomes "f\t13\t/a/b/c/small".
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
        // Lines with another number of fields are dropped, so a failed run shows as missing
        // entries or through `status`, not as odd lines in the set.
        if (f.size() == 4) {
            lines.insert(f[0] + "\t" + (f[0] == "f" ? f[2] : "-") + "\t" + f[3]);
        }
    }
    return lines;
}

// Keys are paths from the root with a leading slash, the form OurSums gives too. Only regular
// files are summed, so links appear in neither map. -print0 with -0 keeps odd names whole, and -r
// stops sha256sum from running when there is no file.
std::map<std::string, std::string> HostSums(const std::string& root) {
    std::string out;
    RunShellStdout("cd " + Quote(root) + " && find . -type f -print0 | xargs -0 -r sha256sum",
                   &out);
    std::map<std::string, std::string> sums;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // "HASH  ./PATH"
        if (line.size() > 67 && line.compare(64, 3, "  .") == 0) {
            sums[line.substr(67)] = line.substr(0, 64);
        }
    }
    return sums;
}

// `sums` prints the hash, a tab and the path. The status is not handed on: a file that could not
// be summed shows as a missing or differing entry when the maps are compared.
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
        // The constructor cannot return a result, so it keeps one in `rc`. Each test checks `rc`
        // before it calls Root() or Btr(), since without a created object `fs` is null and both
        // would go through it.
        fs = VOZD::CreateFsBtrfs(svc.mm, svc.strings, nullptr, svc.log);
        api::IDeviceRWBlock* devices[] = {&device};
        rc = fs != nullptr ? fs->Init(devices, 1, 0, nullptr) : api::kErrNoMemory;
    }
    // Runs after a failed Init as well, since the object exists by then. The members are destroyed
    // only after this body, so the device, the allocator and the log are still there while the
    // volume closes.
    ~Volume() {
        if (fs != nullptr) {
            fs->Destroy();
        }
    }
    // An unchecked downcast. It holds because `fs` is only ever set from CreateFsBtrfs.
    CBtrFsFileSystem* Btr() const { return static_cast<CBtrFsFileSystem*>(fs); }
    VOZD::CDir* Root() const { return fs->GetRoot(); }

    // Opens every folder of a path below the root; the objects are the
    // root's to close.
    Result Open(const std::string& path, VOZD::CFSObject** out) {
        // Splits at slashes and drops empty parts, so "/a/b", "a/b" and "/a//b" lead to the same
        // object.
        VOZD::CDir* dir = Root();
        std::istringstream parts(path);
        std::string part;
        std::vector<std::string> names;
        while (std::getline(parts, part, '/')) {
            if (!part.empty()) {
                names.push_back(part);
            }
        }
        // A path of nothing but slashes is the root folder itself. No new object is opened for it,
        // so the caller must not close it.
        if (names.empty()) {
            *out = dir;
            return api::kOk;
        }
        // All parts but the last have to be folders and go through OpenDir; the last goes through
        // Open and may be either kind. For "/a/b/c/small" the loop opens a, b and c. If one of
        // them fails, that result is returned and this function leaves `*out` as it was.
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

    // The order matters: the services are built before the device and destroyed after it, and the
    // volume object is given pointers into both.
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
        // The length comes from nameLength, so the name need not end with a NUL.
        names->emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
    }
    // Reached after a clean end and after an error alike, so the cursor is given back either way.
    // FindNext marks the end of the folder with kErrNotFound, which is turned into success here;
    // any other result is passed on.
    cursor->Destroy();
    return rc == api::kErrNotFound ? api::kOk : rc;
}

// Changes the item under the tree's cursor in a copy of the image (its
// stripe-0 block) and seals the block's checksum again.
void PatchCursorItem(CBtrFsSuperBlock* super, CBtrFsTree* tree, std::string* bytes,
                     void (*change)(uint8_t* data, uint32_t size)) {
    const CSmartNodeItem* leaf = tree->CursorLeaf();
    ASSERT_NE(leaf, nullptr);
    uint64_t device = 0;
    // No copy number is passed, so this is the first copy. A second DUP copy keeps the old content
    // under a valid checksum, so the expectations of the tests that patch this way rest on the
    // first copy being the one read.
    ASSERT_EQ(super->Lbo2Vbo(leaf->Logical(), super->NodeSize(), &device), api::kOk);
    auto* block = reinterpret_cast<uint8_t*>(&(*bytes)[device]);
    const CLeafItem* item = leaf->LeafItem(uint32_t(tree->CursorIndex()));
    // Item data offsets in a leaf count from the end of the block header, so kHeaderSize has to be
    // added. `change` must keep within DataSize and may not alter the length, as the item's
    // offsets stay as they are.
    change(block + kHeaderSize + item->DataOffset(), item->DataSize());
    // A tree block starts with a 32-byte checksum field and the sum covers everything after it.
    // CRC-32C is seeded with all ones and inverted at the end, then stored little-endian in the
    // first four bytes. Without this the block would be refused as a whole and the changed item
    // would never be looked at.
    PutLe32(block, ~VOZD::crc32c(0xFFFFFFFF, block + 32, super->NodeSize() - 32));
}

// One source folder and one image serve all tests of the suite, because making 3000 files and an
// image for each would be slow. Tests may only read `s_image`; those that need damage write a
// changed copy under another name.
class BtrfsVolumeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With a tool missing nothing is made: `s_tmp` stays null and `s_image` empty. SetUp deals
        // with that case before a test body can use either.
        if (!plat::testing::MissingTool({"mkfs.btrfs", "btrfs", "setfattr", "getfattr"}).empty()) {
            return;
        }
        s_tmp = new TempDir();
        MakeSource(*s_tmp / "src");
        // The label and the UUID are fixed because VolumeFactsAndControlCodes compares both with
        // what the volume reports.
        s_image = MakeImage(*s_tmp, "vol.img", *s_tmp / "src",
                            "-L Restored -U 0b5e7a1c-3d2f-4e6a-8b9c-1d2e3f405162");
        if (!s_image.empty()) {
            // What btrfs restore extracts is a second reference that does not depend on the source
            // folder: -x brings the extended attributes along and -S the symbolic links.
            RunShell("mkdir -p " + Quote(*s_tmp / "out") + " && btrfs restore -x -S " +
                     Quote(s_image) + " " + Quote(*s_tmp / "out") + " >/dev/null 2>&1");
        }
    }
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }
    void SetUp() override {
        // Comes before the image check, so that a missing tool is handled as such and not reported
        // as an image that could not be made.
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
    // The 3012 entries below are 5 folders (many, a, a/b, a/b/c, empty), 3000 numbered files, 6
    // other files (big, small, inline, zero, odd, sparse) and 1 link. In /a/b there are three: c,
    // c/small and inline.
    const std::string src = *s_tmp / "src", out = *s_tmp / "out";
    const std::string before = Sha256(ReadFile(s_image));
    int status = -1;
    const std::set<std::string> ours = OurListing(s_image, "/", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ours.size(), 3012u);
    EXPECT_EQ(ours, HostListing(src));
    EXPECT_EQ(ours, HostListing(out));
    // The sums cover the bytes where the listing covers names and sizes; the hole in the sparse
    // file, the inline files and the empty one are compared this way.
    const auto sums = OurSums(s_image);
    EXPECT_EQ(sums, HostSums(src));
    EXPECT_EQ(sums, HostSums(out));
    // One folder alone, and a name of the large folder by lookup.
    EXPECT_EQ(OurListing(s_image, "/a/b").size(), 3u);
    std::string text;
    ASSERT_EQ(Vozdfs("cat " + Quote(s_image) + " /many/file_2999", &text), 0);
    EXPECT_EQ(text, "2999\n");
    // cat on a link gives the stored target and does not follow it: following would have printed
    // "hello, btrfs".
    ASSERT_EQ(Vozdfs("cat " + Quote(s_image) + " /a/link", &text), 0);
    EXPECT_EQ(text, "b/c/small");
    // The numbering ends at 2999, so this is the first name that was never made, asked for in the
    // folder with the most names.
    EXPECT_NE(Vozdfs("cat " + Quote(s_image) + " /many/file_3000"), 0);
    // Taken after all the commands, the failed one included, so the unchanged hash covers every
    // run above.
    EXPECT_EQ(Sha256(ReadFile(s_image)), before);
}

// vozdfs eas lists every attribute of the source with its length and
// SHA-256.
TEST_F(BtrfsVolumeTest, VozdfsEasListsTheSourceAttributes) {
    for (const auto& [path, expected] : SourceAttributes()) {
        std::set<std::string> want;
        for (const auto& [name, value] : expected) {
            // One line per attribute: name, length and hash parted by tabs, so user.beta gives
            // "user.beta\t300\t" and the hash of 300 letters b. Sets are compared because the
            // order on disk need not be that of the map.
            want.insert(name + "\t" + std::to_string(value.size()) + "\t" + Sha256(value));
        }
        std::string out;
        ASSERT_EQ(Vozdfs("eas " + Quote(s_image) + " " + Quote(path), &out), 0) << path;
        std::set<std::string> got;
        for (size_t at = 0; at < out.size();) {
            // When the last line has no newline, find gives npos and min takes the end of the text
            // instead; `at` then passes the size and the loop ends.
            const size_t end = std::min(out.find('\n', at), out.size());
            got.insert(out.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_EQ(got, want) << path;
    }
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
        // A null buffer asks for the length alone and counts as success. The second call then gets
        // a buffer of exactly that size, so a length that is too small would show as an error.
        ASSERT_EQ(object->ListEa(nullptr, 0, &length), api::kOk);
        std::string list(length, '\0');
        ASSERT_EQ(object->ListEa(list.data(), length, &length), api::kOk) << path;
        std::map<std::string, std::string> found;
        // The list is a run of names, each closed by a NUL that is part of the length. For
        // /a/b/c/small it takes 11 + 10 = 21 bytes: "user.alpha" and "user.beta" with their NULs.
        // Stepping by the name's size plus one lands on the next name.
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
                // For folders only the source is compared, since the restored folder carries no
                // attributes.
                if (!object->IsFile() && std::string(tree) == "out") {
                    continue;
                }
                std::string host;
                // --only-values prints the bare bytes with no name, quotes or newline, so the
                // output can be compared with the value directly.
                RunShellStdout("getfattr --only-values -n " + name + " " +
                                   Quote(*s_tmp / tree + path) + " 2>/dev/null",
                               &host);
                EXPECT_EQ(value, host) << tree << path << " " << name;
            }
        }
        EXPECT_EQ(found, expected) << path;
        // One byte cannot hold the list, and the call has to say how much would. `need` must be
        // the whole length, not what is left over.
        if (list.size() > 1) {
            uint32_t need = 0;
            EXPECT_EQ(object->ListEa(list.data(), 1, &need), api::kErrMoreData);
            EXPECT_EQ(need, list.size());
        }
        const std::string& first = expected.begin()->first;
        uint32_t size = 0;
        char one = 0;
        // A buffer that is given but has no room is an error, unlike the null buffer above, which
        // is a plain question for the size. Both report the value's full length, 5 for "hello".
        EXPECT_EQ(object->GetEa(first.data(), uint32_t(first.size()), &one, 0, &size),
                  api::kErrMoreData);
        EXPECT_EQ(size, expected.begin()->second.size());
        EXPECT_EQ(object->GetEa("user.none", 9, &one, 1, &size), api::kErrNotFound);
        if (object != v.Root()) {
            object->Flush(true);
        }
    }
    // The counterpart: a file without attributes, and too large at 70001 bytes to be kept inside a
    // tree block, must carry neither flag. The 2000-byte file next to it does carry the inline
    // flag.
    VOZD::CFSObject* plain = nullptr;
    ASSERT_EQ(v.Open("/a/odd", &plain), api::kOk);
    VOZD::FileInfo info{};
    ASSERT_EQ(plain->GetObjectInfo(&info), api::kOk);
    EXPECT_EQ(info.attributes & VOZD::kAttrHasEa, 0u);
    EXPECT_EQ(info.attributes & VOZD::kAttrInline, 0u);
    VOZD::CFSObject* inlined = nullptr;
    ASSERT_EQ(v.Open("/a/b/inline", &inlined), api::kOk);
    ASSERT_EQ(inlined->GetObjectInfo(&info), api::kOk);
    EXPECT_NE(info.attributes & VOZD::kAttrInline, 0u);
    inlined->Flush(true);
    // Starts at 7 so that the zero checked below has to be written by the call and cannot be left
    // over from the initial value.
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
    // The newline in front ties the name to the start of a line. Without it "total_bytes" could
    // also match inside "dev_item.total_bytes", which dump-super prints as well. The result is the
    // rest of the line with its leading tabs, which `trim` removes; a name that is not found gives
    // an empty string.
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
    // The bytes of the UUID given to mkfs.btrfs, in the order they are written in the text, with
    // no swapping of the leading groups.
    const uint8_t uuid[16] = {0x0b, 0x5e, 0x7a, 0x1c, 0x3d, 0x2f, 0x4e, 0x6a,
                              0x8b, 0x9c, 0x1d, 0x2e, 0x3f, 0x40, 0x51, 0x62};
    EXPECT_EQ(std::memcmp(serial, uuid, 16), 0);
    // A cluster here is a btrfs sector. Totals are compared in bytes, so clusters are multiplied
    // back, and free space is the total less the bytes the superblock counts as used.
    EXPECT_EQ(uint64_t(cluster), std::stoull(trim(field("sectorsize"))));
    EXPECT_EQ(totalClusters * cluster, std::stoull(trim(field("total_bytes"))));
    EXPECT_EQ(freeClusters * cluster,
              std::stoull(trim(field("total_bytes"))) - std::stoull(trim(field("bytes_used"))));
    EXPECT_STREQ(v.fs->GetFsName(), "Btrfs v4.10.2");

    uint8_t record[200];
    size_t returned = 0;
    // The record is a flat block of 200 bytes read by offset: the name at 0, the label at 16, the
    // first 8 bytes of the UUID at 144, a 32-bit flag word at 180 and the 64-bit inode count at
    // 184. "Btrfs v4.10.2" with its NUL takes 14 bytes and so ends before the label.
    ASSERT_EQ(v.fs->IoControl(21, nullptr, 0, record, sizeof record, &returned), api::kOk);
    EXPECT_EQ(returned, 200u);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), "Btrfs v4.10.2");
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 16), "Restored");
    EXPECT_EQ(std::memcmp(record + 144, uuid, 8), 0);
    uint32_t flags = 0;
    uint64_t inodes = 0;
    // Copied out with memcpy, as the byte array promises no alignment for wider types.
    std::memcpy(&flags, record + 180, 4);
    std::memcpy(&inodes, record + 184, 8);
    EXPECT_NE(flags & 0x80000u, 0u);
    // Every entry has its inode, and the root folder has one too.
    EXPECT_EQ(inodes, 3012u + 1u);

    // The bitmap by control code is the superblock object's, bit for bit.
    std::vector<uint8_t> out(8 + totalClusters / 8 + 1);
    // The input is the number of the first cluster wanted. In the answer the count of bits is at
    // byte 4 and the bits start at byte 8, which is why `out` has 8 bytes more than the bits need,
    // plus one for a last partial byte.
    const uint32_t first = 0;
    ASSERT_EQ(v.fs->IoControl(10, &first, 4, out.data(), out.size(), &returned), api::kOk);
    uint32_t count = 0;
    std::memcpy(&count, out.data() + 4, 4);
    EXPECT_EQ(count, totalClusters);
    api::CSpBitmap* own = v.Btr()->BtrSuper()->Bitmap();
    ASSERT_EQ(own->m_nBits, totalClusters);
    uint64_t differ = 0, used = 0;
    for (uint64_t bit = 0; bit < totalClusters; ++bit) {
        // Bits run from the lowest upwards in each byte: cluster 10 is bit 2 of byte 9, that is 8
        // + 10 / 8. The shift binds tighter than the mask, so no further brackets are needed.
        const bool set = (out[8 + bit / 8] >> (bit % 8) & 1) != 0;
        differ += set != own->IsUsed(bit, 1);
        used += set;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(used, own->GetOnes());
    // Guards against two bitmaps that agree because both are empty: /big alone fills 5 MiB, which
    // is 1280 clusters of 4 KiB.
    EXPECT_GT(used, 5242880u / cluster);
    // Dirty state, bad blocks and resizing are refused.
    for (const uint64_t code : {16u, 17u, 18u, 29u, 33u, 40u}) {
        uint8_t buffer[64] = {};
        EXPECT_EQ(v.fs->IoControl(code, buffer, 32, buffer, sizeof buffer, &returned),
                  api::kErrNotSupported)
            << code;
    }

    // Object ids: (tree << 48) | inode, tree 5 as 0, the root as 256; trees
    // beyond 16 bits and inodes beyond 48 have none.
    CBtrFsSuperBlock* super = v.Btr()->BtrSuper();
    const struct {
        uint64_t tree, inode;
        Result rc;
        uint64_t id;
    } ids[] = {
        {5, 256, api::kOk, 256},
        {5, 300, api::kOk, 300},
        {257, 256, api::kOk, (uint64_t{257} << 48) | 256},
        {0xFFFF, 7, api::kOk, (uint64_t{0xFFFF} << 48) | 7},
        {0x10000, 256, api::kErrNotSupported, 0},
        {5, uint64_t{1} << 48, api::kErrInconsistent, 0},
        {5, 0, api::kErrInconsistent, 0},
    };
    // The table stands on both sides of each limit: 0xFFFF is the last tree number that fits 16
    // bits and 0x10000 the first that does not, and inode 2^48 is the first that would run into
    // the tree's bits. The id is compared only on success.
    for (const auto& c : ids) {
        uint64_t id = 0;
        EXPECT_EQ(super->GenerateObjectId(c.tree, c.inode, &id), c.rc) << c.tree << " " << c.inode;
        if (c.rc == api::kOk) {
            EXPECT_EQ(id, c.id);
        }
    }
    EXPECT_FALSE(super->HasSubvolumes());
    EXPECT_EQ(super->DefaultTreeId(), kFsTreeId);

    VOZD::CDir* root = v.Root();
    EXPECT_EQ(root->GetObjectID(), 256u);
    VOZD::FileInfo info{};
    // "." and ".." are refused as bad names, which differs from a name that is merely absent.
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "..", 2, &info), api::kErrBadValue);
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, ".", 1, &info), api::kErrBadValue);
    // A beginning of an existing name and a longer name that starts with it must both miss, so the
    // whole name has to be compared, length included.
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "bi", 2, &info), api::kErrNotFound);
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "bigger", 6, &info), api::kErrNotFound);
    ASSERT_EQ(root->GetFileInfo(VOZD::kNameUtf8, "big", 3, &info), api::kOk);
    EXPECT_EQ(info.dataSize, 5242880u);
    // Btrfs names hold at most 255 bytes, so 256 is the first length that is refused for its size.
    const std::string longName(256, 'x');
    EXPECT_EQ(root->GetFileInfo(VOZD::kNameUtf8, longName.data(), 256, &info),
              api::kErrNameTooLong);
    // An object opened by its id is the same inode.
    VOZD::CFSObject* byId = nullptr;
    // `info` still describes "big" from the last lookup that succeeded; the over-long lookup in
    // between was given the same record and must not have changed the id.
    ASSERT_EQ(v.fs->OpenByID(info.objectId, &byId, false), api::kOk);
    uint64_t size = 0;
    // The check comes first because the cast to CFile on the next line is not verified at run
    // time.
    ASSERT_TRUE(byId->IsFile());
    ASSERT_EQ(static_cast<VOZD::CFile*>(byId)->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, 5242880u);
    byId->Flush(true);
    ASSERT_EQ(v.fs->OpenByID(256, &byId, false), api::kOk);
    EXPECT_FALSE(byId->IsFile());
    EXPECT_EQ(byId->GetObjectID(), 256u);
    byId->Flush(true);
    // A second mount of the same volume object reads as the first.
    ASSERT_EQ(v.fs->ReInit(0, nullptr), api::kOk) << v.svc.Lines();
    // After the second mount the root is fetched again through Root(), not kept from before. The
    // names are sorted because the folder gives them in its own order.
    std::vector<std::string> names;
    ASSERT_EQ(ListNames(v.Root(), &names), api::kOk);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "big", "empty", "many", "zero"}));
}

// Every writing entry answers not supported, and the image stays as it was.
TEST_F(BtrfsVolumeTest, WritesAreRefused) {
    const std::string image = *s_tmp / "write.img";
    // A copy of its own, so that a write that did get through would spoil only this test and not
    // the image the others share. --sparse=always keeps the empty parts of the image as holes.
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(s_image) + " " + Quote(image)), 0);
    const std::string before = Sha256(ReadFile(image));
    {
        // The block ends before the file is hashed, so anything written while the volume closes
        // would count too.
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
        // The target name "small" does not exist in the root, so the refusal cannot come from a
        // name that is already taken.
        EXPECT_EQ(root->Rename(VOZD::kNameUtf8, "big", 3, nullptr, root, "small", 5),
                  api::kErrNotSupported);
        EXPECT_EQ(root->SetEa("user.x", 6, "v", 1, 0), api::kErrNotSupported);
        VOZD::FileInfo info{};
        EXPECT_EQ(root->SetObjectInfo(&info, ~0u), api::kErrNotSupported);
        EXPECT_EQ(root->SetFileInfo(VOZD::kNameUtf8, "big", 3, &info, ~0u), api::kErrNotSupported);
        // Opening for reading works, so the refusals that follow come from the writing calls
        // themselves and not from a missing file.
        ASSERT_EQ(root->OpenFile(VOZD::kNameUtf8, "big", 3, &file), api::kOk);
        // Starts at 1 so that the zero checked below shows that Write itself set the count.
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
        // With nothing changed there is nothing to write back, so flushing the volume is no error
        // even though writing is refused.
        EXPECT_EQ(v.fs->Flush(true), api::kOk);
    }
    // The same through the program: a new folder, a removal, a rename and an attribute, each
    // expected to end with a status other than 0.
    for (const std::string& command : {std::string("mkdir ") + Quote(image) + " /new",
                                       std::string("rm ") + Quote(image) + " /big",
                                       std::string("mv ") + Quote(image) + " /big /b2",
                                       std::string("setea ") + Quote(image) + " /big user.x v"}) {
        EXPECT_NE(Vozdfs(command), 0) << command;
    }
    EXPECT_EQ(Sha256(ReadFile(image)), before);
    RunShell("rm -f " + Quote(image));
}

// A tree block with one byte changed fails its checksum: what lies below it
// is not listed (0xA000101C), what was listed before is right, and the
// image stays as it was.
TEST_F(BtrfsVolumeTest, DamagedTreeBlockFailsWithoutWrongData) {
    // The undamaged volume is mounted only to learn where the block lies; the change goes into
    // this copy in memory.
    std::string bytes = ReadFile(s_image);
    {
        Volume v(s_image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        VOZD::CFSObject* many = nullptr;
        ASSERT_EQ(v.Open("/many", &many), api::kOk);
        CBtrFsInode* dir = static_cast<CBtrFsDir*>(many)->DirInode();
        const CLeafItem* item = nullptr;
        // Index 1500 lies about halfway through the 3000 entries, so part of the folder is listed
        // before the damage is met. The item itself is not used: the lookup puts the tree's cursor
        // on the leaf, whose address is read next.
        ASSERT_EQ(dir->Tree()->GetLeafItemPtr(
                      CBtrFsTreeKey(dir->InodeNumber(), kTypeDirIndex, 1500, 0x0B), nullptr, &item),
                  api::kOk);
        // Every copy of the block (DUP keeps two), or the sound one is read.
        CBtrFsSuperBlock* super = v.Btr()->BtrSuper();
        // The address has to be taken while the cursor still stands on the leaf, before another
        // search moves it.
        const uint64_t logical = dir->Tree()->CursorLeaf()->Logical();
        for (uint32_t copy = 0; copy < super->Copies(logical); ++copy) {
            uint64_t device = 0;
            ASSERT_EQ(super->Lbo2Vbo(logical, super->NodeSize(), &device, copy), api::kOk);
            // An XOR with a value other than zero always changes the byte. The checksum is left
            // alone on purpose, in contrast to PatchCursorItem.
            bytes[device + super->NodeSize() / 2] ^= 0x20;
        }
        many->Flush(true);
    }
    const std::string image = *s_tmp / "flipped.img";
    ASSERT_TRUE(WriteFile(image, bytes));
    const std::string before = Sha256(bytes);
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        VOZD::CFSObject* many = nullptr;
        // The folder itself still opens; only the listing runs into the damaged block.
        ASSERT_EQ(v.Open("/many", &many), api::kOk);
        std::vector<std::string> names;
        EXPECT_EQ(ListNames(static_cast<VOZD::CDir*>(many), &names), api::kErrInconsistent);
        // Some names have to be missing. Each one that was given must belong to a source file
        // holding its own number: "file_42" without its first five characters is "42", and a
        // newline follows in the file.
        EXPECT_LT(names.size(), 3000u);
        for (const std::string& name : names) {
            ASSERT_EQ(ReadFile(*s_tmp / ("src/many/" + name)), name.substr(5) + "\n") << name;
        }
        EXPECT_NE(v.svc.Lines().find("checksum mismatch"), std::string::npos);
        many->Flush(true);
        // Elsewhere the volume reads on.
        VOZD::CFSObject* small = nullptr;
        EXPECT_EQ(v.Open("/a/b/c/small", &small), api::kOk);
        if (small != nullptr) {
            small->Flush(true);
        }
    }
    int status = 0;
    // vozdfs may print part of the folder, but its status must tell that the listing is
    // incomplete.
    OurListing(image, "/many", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(Sha256(ReadFile(image)), before);
    RunShell("rm -f " + Quote(image));
}

// Every place in the image that holds 4 KiB of `data` from `from` on (one
// per copy of its sector).
std::vector<size_t> PlacesOf(const std::string& image, const std::string& data, size_t from) {
    const std::string piece = data.substr(from, 4096);
    std::vector<size_t> places;
    // Goes on one byte after each match, so the search ends when find gives npos.
    for (size_t at = image.find(piece); at != std::string::npos; at = image.find(piece, at + 1)) {
        places.push_back(at);
    }
    return places;
}

// One bit flipped in a file's data: btrfs check --check-data-csum sees it,
// and the read of that file fails rather than hand out the wrong bytes;
// the other files read on, and the image stays as it was.
TEST_F(BtrfsVolumeTest, DataChecksumFailureIsAnError) {
    std::string bytes = ReadFile(s_image);
    const std::string big = ReadFile(*s_tmp / "src/big");
    // 3 * 65536 = 196608 is the start of sector 48 of the file with 4 KiB sectors, well behind the
    // first 64 KiB that are read below as sound.
    const std::vector<size_t> places = PlacesOf(bytes, big, 3 * 65536);
    // More than one place would mean a second copy to fall back on, and the read would then not
    // have to fail.
    ASSERT_EQ(places.size(), 1u) << "data in one copy";
    bytes[places[0] + 100] ^= 0x04;
    const std::string image = *s_tmp / "data-flipped.img";
    ASSERT_TRUE(WriteFile(image, bytes));
    const std::string before = Sha256(bytes);
    std::string out;
    // Shows by another program that the image really is damaged, so the failure expected from
    // vozdfs next has an outside witness.
    EXPECT_NE(RunShell("btrfs check --check-data-csum " + Quote(image) + " 2>&1", &out), 0) << out;
    EXPECT_NE(Vozdfs("cat " + Quote(image) + " /big"), 0);
    // A read that touches only the other sectors of the file still works.
    ASSERT_EQ(Vozdfs("cat " + Quote(image) + " /a/odd", &out), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70001 bytes of noise.
    EXPECT_TRUE(out == ReadFile(*s_tmp / "src/a/odd"));
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk);
        VOZD::CFSObject* file = nullptr;
        ASSERT_EQ(v.Open("/big", &file), api::kOk);
        std::string head(65536, '\0');
        uint64_t got = 0;
        // The same file has both outcomes: the first 64 KiB read right, and the 4096 bytes of the
        // damaged sector give kErrBadRecord. Tree damage gives kErrInconsistent instead.
        EXPECT_EQ(static_cast<VOZD::CFile*>(file)->Read(0, &got, head.data(), head.size()),
                  api::kOk);
        EXPECT_TRUE(head == big.substr(0, 65536)) << "sectors before the damage";
        EXPECT_EQ(static_cast<VOZD::CFile*>(file)->Read(3 * 65536, &got, head.data(), 4096),
                  api::kErrBadRecord);
        EXPECT_NE(v.svc.Lines().find("Data checksum mismatch"), std::string::npos);
        file->Flush(true);
    }
    EXPECT_EQ(Sha256(ReadFile(image)), before);
    RunShell("rm -f " + Quote(image));
}

// Data and metadata kept twice (-d dup -m dup): a sector damaged in one copy
// is read from the other, whole and right; damaged in both, the read fails.
TEST(BtrfsDupVolume, TheSoundCopyIsRead) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string src = tmp / "src";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(src) + " && head -c 1048576 /dev/urandom > " +
                       Quote(src + "/f.bin")),
              0);
    const std::string image = MakeImage(tmp, "dup.img", src, "-d dup -m dup");
    ASSERT_FALSE(image.empty());
    const std::string data = ReadFile(src + "/f.bin");
    std::string bytes = ReadFile(image);
    // Offset 8192 is the third 4 KiB sector of the file. Finding it exactly twice proves that
    // mkfs.btrfs did keep two copies, which the rest of the test relies on.
    const std::vector<size_t> places = PlacesOf(bytes, data, 8192);
    ASSERT_EQ(places.size(), 2u) << "data in two copies";
    // The damage adds up, since `bytes` is kept between rounds: the first round spoils the copy at
    // the lower offset, the second leaves that as it is and spoils the other too.
    for (size_t damaged = 1; damaged <= 2; ++damaged) {
        SCOPED_TRACE(damaged);
        bytes[places[damaged - 1] + 100] ^= 0x55;
        ASSERT_TRUE(WriteFile(image, bytes));
        std::string out;
        const int rc = Vozdfs("cat " + Quote(image) + " /f.bin", &out);
        if (damaged == 1) {
            EXPECT_EQ(rc, 0);
            // The whole file is compared, not just the sector, so the switch between copies may
            // not shift or repeat any data.
            EXPECT_TRUE(out == data);
        } else {
            EXPECT_NE(rc, 0);
        }
    }
}

// An entry whose location names no inode is damage, in a listing and by
// name; the folder's other names stay readable.
TEST_F(BtrfsVolumeTest, EntryWithoutInodeIsDamage) {
    std::string bytes = ReadFile(s_image);
    {
        Volume v(s_image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        VOZD::CFSObject* a = nullptr;
        ASSERT_EQ(v.Open("/a", &a), api::kOk);
        CBtrFsInode* dir = static_cast<CBtrFsDir*>(a)->DirInode();
        CBtrFsTree* tree = dir->Tree();
        CBtrFsSuperBlock* super = v.Btr()->BtrSuper();
        // An entry starts with the key of what it names, and the first eight bytes of that are the
        // inode number. 0xFFFF00 is 16776960, far above any number an image with some 3000 entries
        // uses.
        auto toNowhere = [](uint8_t* data, uint32_t) { PutLe64(data, 0xFFFF00); };
        BtrFsKey location;
        // A folder entry is stored twice: under the hash of its name, for lookups, and under a
        // running index, for listings. LookupName finds the first and leaves the cursor on it,
        // ready for the patch.
        ASSERT_EQ(LookupName(tree, dir->InodeNumber(), "odd", 3, &location, nullptr), api::kOk);
        PatchCursorItem(super, tree, &bytes, toNowhere);
        // The inode number is needed to find the second record, which is not reached by name. The
        // loop compares it with what the mounted image holds, where the first patch is not seen.
        const uint64_t odd = location.objectid;
        tree->StartEnum(kKeyObjectId | kKeyType, dir->InodeNumber(), kTypeDirIndex);
        const uint8_t* data = nullptr;
        const CLeafItem* item = nullptr;
        bool patched = false;
        while (!patched && tree->EnumNextPtr(&data, &item) == api::kOk) {
            if (Le64(data) == odd) {
                PatchCursorItem(super, tree, &bytes, toNowhere);
                patched = true;
            }
        }
        // If no index record matched, the listing below would succeed for the wrong reason, so the
        // test stops here.
        ASSERT_TRUE(patched);
        a->Flush(true);
    }
    const std::string image = *s_tmp / "nowhere.img";
    ASSERT_TRUE(WriteFile(image, bytes));
    Volume v(image);
    ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
    VOZD::CFSObject* a = nullptr;
    ASSERT_EQ(v.Open("/a", &a), api::kOk);
    auto* dir = static_cast<VOZD::CDir*>(a);
    VOZD::FileInfo info{};
    // The name is there but what it points to is not, and that must be told apart from a missing
    // name, which would be kErrNotFound.
    EXPECT_EQ(dir->GetFileInfo(VOZD::kNameUtf8, "odd", 3, &info), api::kErrInconsistent);
    EXPECT_EQ(dir->GetFileInfo(VOZD::kNameUtf8, "sparse", 6, &info), api::kOk);
    EXPECT_EQ(info.dataSize, 3145738u);
    std::vector<std::string> names;
    EXPECT_EQ(ListNames(dir, &names), api::kErrInconsistent);
    a->Flush(true);
    RunShell("rm -f " + Quote(image));
}

// Volumes the driver does not read are refused through the volume object
// and vozdfs, with a message, and stay as they were.
TEST(BtrfsVolumeRefusals, OtherChecksumsAndSeveralDevices) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string xx = MakeImage(tmp, "xx.img", "", "--csum xxhash");
    const std::string a = tmp / "a.img", b = tmp / "b.img";
    ASSERT_FALSE(xx.empty());
    // raid1 needs both files to make the volume, but only the first is handed to the driver later,
    // so the refusal has to come from what its own superblock says.
    ASSERT_EQ(
        RunShell("truncate -s 256M " + Quote(a) + " " + Quote(b) +
                 " && mkfs.btrfs -q -d raid1 -m raid1 " + Quote(a) + " " + Quote(b) + " 2>&1"),
        0);
    // The text is the part of the log line that names the reason, so a refusal for some other
    // cause does not pass.
    const struct {
        std::string image;
        const char* message;
    } cases[] = {{xx, "checksums of type xxhash64"}, {a, "a volume of 2 devices"}};
    for (const auto& c : cases) {
        const std::string before = Sha256(ReadFile(c.image));
        {
            // The block closes the volume before the image is hashed again.
            Volume v(c.image);
            EXPECT_EQ(v.rc, api::kErrNotRecognised) << c.message;
            EXPECT_NE(v.svc.Lines().find(c.message), std::string::npos) << v.svc.Lines();
        }
        EXPECT_NE(Vozdfs("ls " + Quote(c.image)), 0) << c.message;
        EXPECT_EQ(Sha256(ReadFile(c.image)), before) << c.message;
    }
}

// btrfs-convert of an ext4 volume: the saved image is the subvolume
// ext2_saved, a folder of its own tree beside the converted files, which
// read as the source; the saved image reads as the ext4 volume was. Made
// the default subvolume, it becomes the root.
TEST(BtrfsConvertedVolume, SubvolumeBesideTheConvertedFiles) {
    ORV_REQUIRE_TOOL("mkfs.ext4", "btrfs-convert", "btrfs", "mkfs.btrfs", "setfattr", "getfattr");
    TempDir tmp;
    const std::string src = tmp / "src", image = tmp / "conv.img";
    RunShell("mkdir -p " + Quote(src + "/d/e"));
    WriteFile(src + "/d/e/f", "hi\n");
    RunShell("head -c 300000 /dev/urandom > " + Quote(src + "/d/r") + " && ln -s d/e/f " +
             Quote(src + "/l"));
    ASSERT_EQ(RunShell("truncate -s 128M " + Quote(image) + " && mkfs.ext4 -q -b 4096 -d " +
                       Quote(src) + " " + Quote(image) + " 2>&1"),
              0);
    // Has to be taken before btrfs-convert changes the file in place: it is what the saved image
    // must still hash to afterwards.
    const std::string ext4 = Sha256(ReadFile(image));
    std::string out;
    ASSERT_EQ(RunShell("btrfs-convert " + Quote(image) + " 2>&1", &out), 0) << out;
    // The converted volume holds the source and three more entries: lost+found, which mkfs.ext4
    // makes, the subvolume, and the saved image of 128 * 1048576 = 134217728 bytes.
    std::set<std::string> expected = HostListing(src);
    expected.insert("d\t-\t/lost+found");
    expected.insert("d\t-\t/ext2_saved");
    expected.insert("f\t134217728\t/ext2_saved/image");
    int status = -1;
    EXPECT_EQ(OurListing(image, "/", &status), expected);
    EXPECT_EQ(status, 0);
    auto sums = OurSums(image);
    // If the path were missing, the index operator would add an empty hash, which fails the
    // comparison. The entry is then taken out, since the source has no such file.
    EXPECT_EQ(sums["/ext2_saved/image"], ext4);
    sums.erase("/ext2_saved/image");
    EXPECT_EQ(sums, HostSums(src));

    std::string bytes = ReadFile(image);
    // Two copies for two separate changes, so that neither image carries the other's.
    std::string unreferenced = bytes;
    uint64_t savedId = 0;
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        EXPECT_TRUE(v.Btr()->BtrSuper()->HasSubvolumes());
        VOZD::CFSObject* saved = nullptr;
        ASSERT_EQ(v.Open("/ext2_saved", &saved), api::kOk);
        savedId = saved->GetObjectID();
        // The top 16 bits of an object id are the tree number, and 256 is the first number a
        // subvolume can have.
        EXPECT_EQ(savedId >> 48, 256u);
        saved->Flush(true);
        CBtrFsSuperBlock* super = v.Btr()->BtrSuper();
        CBtrFsTree* root = super->RootTree();
        // The root-tree directory's "default" entry names the subvolume.
        ASSERT_EQ(LookupName(root, kRootTreeDirId, "default", 7, nullptr, nullptr), api::kOk);
        // The entry's location is the key of a tree, so writing 256 over its first eight bytes
        // makes tree 256 the default in place of the ordinary file tree.
        PatchCursorItem(super, root, &bytes, [](uint8_t* data, uint32_t) { PutLe64(data, 256); });
        // A back reference from another folder no longer leads to it.
        const CLeafItem* item = nullptr;
        // This record in the root tree says that tree 5 holds tree 256, and its data begins with
        // the inode of the folder the entry lies in. Writing 999 there makes it disagree with the
        // folder that does hold ext2_saved.
        ASSERT_EQ(
            root->GetLeafItemPtr(CBtrFsTreeKey(kFsTreeId, kTypeRootRef, 256, 0x13), nullptr, &item),
            api::kOk);
        PatchCursorItem(super, root, &unreferenced,
                        [](uint8_t* data, uint32_t) { PutLe64(data, 999); });
    }
    const std::string moved = tmp / "default.img";
    ASSERT_TRUE(WriteFile(moved, bytes));
    // With the subvolume as root only its own content is seen; the converted files belong to the
    // other tree and are gone from the listing.
    EXPECT_EQ(OurListing(moved), (std::set<std::string>{"f\t134217728\t/image"}));
    EXPECT_EQ(OurSums(moved), (std::map<std::string, std::string>{{"/image", ext4}}));
    {
        Volume v(moved);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        EXPECT_EQ(v.Btr()->BtrSuper()->DefaultTreeId(), 256u);
        // The root reports 256 whatever tree it belongs to, while entries below it keep their tree
        // number: the file is savedId + 1, the inode after the subvolume's top folder, with 256
        // still in the top bits.
        EXPECT_EQ(v.Root()->GetObjectID(), 256u);
        VOZD::FileInfo info{};
        ASSERT_EQ(v.Root()->GetFileInfo(VOZD::kNameUtf8, "image", 5, &info), api::kOk);
        EXPECT_EQ(info.objectId, savedId + 1);
    }
    const std::string broken = tmp / "unreferenced.img";
    ASSERT_TRUE(WriteFile(broken, unreferenced));
    Volume v(broken);
    ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
    VOZD::FileInfo info{};
    // The disagreement is reported as damage on that entry alone; the link "l" in the same folder
    // is still found.
    EXPECT_EQ(v.Root()->GetFileInfo(VOZD::kNameUtf8, "ext2_saved", 10, &info),
              api::kErrInconsistent);
    EXPECT_EQ(v.Root()->GetFileInfo(VOZD::kNameUtf8, "l", 1, &info), api::kOk);
}

// A lookup takes the name stored under the hash, not the hash alone; an
// entry that would lead back to a folder above it is refused, so that a
// recursive walk ends.
TEST_F(BtrfsVolumeTest, EntriesAreCheckedAgainstTheirItems) {
    std::string bytes = ReadFile(s_image);
    {
        Volume v(s_image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        CBtrFsSuperBlock* super = v.Btr()->BtrSuper();
        VOZD::CFSObject* a = nullptr;
        ASSERT_EQ(v.Open("/a", &a), api::kOk);
        CBtrFsInode* dirA = static_cast<CBtrFsDir*>(a)->DirInode();
        // The name under the hash of "sparse" now reads "sparsE".
        ASSERT_EQ(LookupName(dirA->Tree(), dirA->InodeNumber(), "sparse", 6, nullptr, nullptr),
                  api::kOk);
        // The name follows a fixed part of 30 bytes, so its sixth letter, the last "e" of
        // "sparse", is at 35. The length stays the same, and the item keeps its key, which holds
        // the hash of the old name.
        PatchCursorItem(super, dirA->Tree(), &bytes,
                        [](uint8_t* data, uint32_t) { data[35] = 'E'; });
        // Static because the lambda may not capture anything if it is to become a function
        // pointer. The value is assigned on its own line, since an initialiser would run only once
        // and keep an old number if the test were repeated in one process.
        static uint64_t s_a = 0;
        s_a = dirA->InodeNumber();
        VOZD::CFSObject* c = nullptr;
        ASSERT_EQ(v.Open("/a/b/c", &c), api::kOk);
        CBtrFsInode* dirC = static_cast<CBtrFsDir*>(c)->DirInode();
        CBtrFsTree* tree = dirC->Tree();
        tree->StartEnum(kKeyObjectId | kKeyType, dirC->InodeNumber(), kTypeDirIndex);
        const uint8_t* data = nullptr;
        const CLeafItem* item = nullptr;
        // /a/b/c holds a single entry, so the first index record is the one for "small" and no
        // search is needed.
        ASSERT_EQ(tree->EnumNextPtr(&data, &item), api::kOk);
        // "small" in /a/b/c names /a instead.
        PatchCursorItem(super, tree, &bytes, [](uint8_t* entry, uint32_t) { PutLe64(entry, s_a); });
        c->Flush(true);
        a->Flush(true);
    }
    const std::string image = *s_tmp / "checked.img";
    ASSERT_TRUE(WriteFile(image, bytes));
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        VOZD::CFSObject* a = nullptr;
        ASSERT_EQ(v.Open("/a", &a), api::kOk);
        VOZD::FileInfo info{};
        auto* dir = static_cast<VOZD::CDir*>(a);
        // "sparse" leads to the right hash but finds another name there; "sparsE" has another hash
        // and finds nothing. Both are plain misses and not damage.
        EXPECT_EQ(dir->GetFileInfo(VOZD::kNameUtf8, "sparse", 6, &info), api::kErrNotFound);
        EXPECT_EQ(dir->GetFileInfo(VOZD::kNameUtf8, "sparsE", 6, &info), api::kErrNotFound);
        std::vector<std::string> names;
        // Listing uses the index records, which were not touched, so the folder still reads to its
        // end and gives the old name.
        EXPECT_EQ(ListNames(dir, &names), api::kOk);
        EXPECT_NE(std::find(names.begin(), names.end(), "sparse"), names.end());
        a->Flush(true);
        VOZD::CFSObject* c = nullptr;
        ASSERT_EQ(v.Open("/a/b/c", &c), api::kOk);
        names.clear();
        // The entry now names /a, a folder that lies in the root and not in /a/b/c. Following it
        // would go round through b and c for ever.
        EXPECT_EQ(ListNames(static_cast<VOZD::CDir*>(c), &names), api::kErrInconsistent);
        EXPECT_NE(v.svc.Lines().find("has another parent"), std::string::npos);
        c->Flush(true);
    }
    int status = 0;
    // The recursive listing of the whole volume has to come back, and with an error status.
    OurListing(image, "/", &status);
    EXPECT_NE(status, 0);
    RunShell("rm -f " + Quote(image));
}

// Walks a folder down to a depth, opening and reading what it finds; the
// budget bounds the entries taken.
void Walk(VOZD::CDir* dir, int depth, int* budget, std::string* buffer) {
    VOZD::CEntryNumerator* cursor = nullptr;
    // The depth is tested first, so no cursor is opened that would have to be given back. Together
    // with the budget this bounds the walk even if damaged entries form a circle.
    if (depth > 16 || dir->StartFind(&cursor, 0) != api::kOk) {
        return;
    }
    // The names are copied and the cursor is closed before anything is opened, so the walk never
    // holds a cursor while it goes down, and `info` can be used again for each entry.
    std::vector<std::pair<std::string, bool>> entries;
    VOZD::FileInfo info{};
    // The budget is shared by the whole recursion through the pointer, so it limits all folders
    // together and not each one.
    while (*budget > 0 && dir->FindNext(cursor, &info) == api::kOk) {
        --*budget;
        entries.emplace_back(std::string(reinterpret_cast<const char*>(info.name), info.nameLength),
                             (info.attributes & VOZD::kAttrDirectory) != 0);
    }
    cursor->Destroy();
    for (const auto& [name, folder] : entries) {
        VOZD::CFSObject* object = nullptr;
        if (dir->Open(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), &object, nullptr) !=
            api::kOk) {
            continue;
        }
        uint32_t length = 0;
        // The results are ignored: on damaged data any answer will do as long as the call returns.
        // `buffer` must hold at least the 4096 bytes promised here.
        object->ListEa(buffer->data(), 4096, &length);
        object->GetEa("user.alpha", 10, buffer->data(), 4096, &length);
        if (object->IsFile()) {
            auto* file = static_cast<VOZD::CFile*>(object);
            uint64_t at = 0;
            size_t done = 0;
            // A damaged size can claim a huge file, so reading stops at 8 MiB, eight rounds with
            // the caller's 1 MiB buffer. The test for zero bytes ends the loop at the end of the
            // file, where `at` would no longer move.
            while (at < (8u << 20) &&
                   file->Read(at, &done, buffer->data(), buffer->size()) == api::kOk && done != 0) {
                at += done;
            }
        } else if (folder) {
            // Entered only when the listing calls it a folder and the opened object is not a file.
            // The cast needs both, as a damaged entry may say one thing and its inode another.
            Walk(static_cast<VOZD::CDir*>(object), depth + 1, budget, buffer);
        }
        object->Flush(true);
    }
}

// File-tree blocks with random bytes changed (and their checksums made
// right again, so that the changes reach the parsers): mounting, listing
// every folder, reading every file and its attributes end with some
// answer, never with a bad access (the sanitizers watch) or an endless
// walk.
TEST(BtrfsDamagedVolume, WalksEndWithoutBadAccess) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string src = tmp / "src";
    RunShell("mkdir -p " + Quote(src + "/d/e/f") + " " + Quote(src + "/names"));
    // Sizes go from 0 to 299 * 7 = 2093 bytes, which gives the leaves inline items of many
    // lengths, an empty file included.
    for (int i = 0; i < 300; ++i) {
        WriteFile(src + "/names/n" + std::to_string(i), std::string(size_t(i * 7), 'x'));
    }
    WriteFile(src + "/d/e/f/small", "hello");
    RunShell("head -c 200000 /dev/urandom > " + Quote(src + "/d/big") + " && ln -s e/f/small " +
             Quote(src + "/d/link") + " && setfattr -n user.alpha -v one " +
             Quote(src + "/d/e/f/small") + " && setfattr -n user.beta -v two " + Quote(src + "/d"));
    const std::string image = MakeImage(tmp, "walk.img", src);
    ASSERT_FALSE(image.empty());
    const std::string original = ReadFile(image);
    std::vector<uint64_t> blocks;
    uint32_t node = 0;
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        CBtrFsSuperBlock* super = v.Btr()->BtrSuper();
        node = super->NodeSize();
        CBtrFsTree* extents = super->ExtentTree();
        // With skinny metadata the extent tree has one such item per tree block: the object id is
        // the block's logical address and the offset its level, so offset 0 picks the leaves.
        extents->StartEnum(kKeyType, 0, kTypeMetadataItem);
        const CLeafItem* item = nullptr;
        while (extents->EnumNextPtr(nullptr, &item) == api::kOk) {
            // The file tree's blocks, where the entries lie.
            if (item->Key().offset == 0) {
                uint64_t device = 0;
                ASSERT_EQ(super->Lbo2Vbo(item->Key().objectid, node, &device), api::kOk);
                // Byte 88 of a block header is the owner, the number of the tree the block belongs
                // to. It follows the checksum (32), the volume id (16), the address (8), the flags
                // (8), the chunk tree id (16) and the generation (8).
                if (Le64(reinterpret_cast<const uint8_t*>(original.data()) + device + 88) ==
                    kFsTreeId) {
                    blocks.push_back(device);
                }
            }
        }
    }
    ASSERT_GE(blocks.size(), 2u);
    testing_services::EngineServices svc;
    // One device in memory serves all rounds, which spares writing an image file 120 times; each
    // round changes one block and puts it back.
    testing_dev::MemDevice device(original.size(), 512, true);
    std::memcpy(device.bytes.data(), original.data(), original.size());
    // A fixed seed, so the generator gives the same numbers on each run. The product wraps at 32
    // bits, which is defined for unsigned types.
    uint32_t x = 4242;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        // The lowest bits of such a generator repeat after a few steps, so they are dropped;
        // otherwise the remainders taken below would follow a short pattern.
        return x >> 8;
    };
    std::string buffer(1 << 20, '\0');
    int mounted = 0;
    for (int round = 0; round < 120; ++round) {
        const uint64_t at = blocks[next() % blocks.size()];
        uint8_t* block = device.bytes.data() + at;
        // One to four bytes are changed, all behind the header, so the block keeps its address,
        // owner and level and gets as far as the item parsers.
        for (uint32_t n = 1 + next() % 4; n != 0; --n) {
            block[kHeaderSize + next() % (node - kHeaderSize)] = uint8_t(next());
        }
        PutLe32(block, ~VOZD::crc32c(0xFFFFFFFF, block + 32, node - 32));
        // A new volume object for each round, so that nothing read in an earlier round can hide
        // the present damage.
        VOZD::CFileSystem* fs = VOZD::CreateFsBtrfs(svc.mm, svc.strings, nullptr, svc.log);
        ASSERT_NE(fs, nullptr);
        api::IDeviceRWBlock* devices[] = {&device};
        // A refused mount is a valid answer too and only skips the walk.
        if (fs->Init(devices, 1, 0, nullptr) == api::kOk) {
            ++mounted;
            int budget = 5000;
            Walk(fs->GetRoot(), 0, &budget, &buffer);
        }
        // The volume is closed before its block is restored, so the device does not change under a
        // mounted volume.
        fs->Destroy();
        std::memcpy(block, original.data() + at, node);
    }
    // More than half of the 120 rounds must mount, or the test would pass without walking much at
    // all.
    EXPECT_GT(mounted, 60);
    // Each round put its own block back, so any difference left here is something the driver wrote
    // elsewhere on the device.
    EXPECT_EQ(std::memcmp(device.bytes.data(), original.data(), original.size()), 0);
}

}  // namespace
