// Directories and their operations on mkfs.exfat images mounted through the
// facade; every scenario ends with fsck.exfat -n and sleuthkit's listing and
// contents of the image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf16.h"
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
    // An unpaired surrogate is replaced instead of failing the conversion, so a bad name can still
    // be printed in a test message.
    base::Utf16ToUtf8(units.data(), units.size(), &out, base::Unpaired::kReplace);
    return out;
}

// sleuthkit's view of the image: allocated paths (directories end with "/")
// and their inode numbers; its own "$" entries are left out.
std::map<std::string, std::string> SleuthList(const std::string& image) {
    std::string out;
    // fls -r walks into subdirectories and -p prints whole paths from the root, so one flat
    // listing covers the volume. If the tool fails, the output has no usable lines, the map stays
    // empty, and the caller's comparison shows the difference.
    Sh("fls -r -p -f exfat " + Quote(image) + " 2>/dev/null", &out);
    std::map<std::string, std::string> paths;
    std::vector<std::string> deletedDirs;  // fls walks into them too
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        // Every entry line has a tab between its metadata and its path. A line without one is not
        // an entry.
        if (tab == std::string::npos)
            continue;
        const std::string path = line.substr(tab + 1);
        // fls marks a deleted entry with a lone star before the inode. The search runs over the
        // whole line, but exFAT forbids a star in names, so a live name cannot match.
        if (line.find(" * ") != std::string::npos) {
            if (line.compare(0, 3, "d/d") == 0)
                deletedDirs.push_back(path + "/");
            continue;
        }
        // The stored prefixes end with a slash, so a deleted directory "d" hides "d/x" but not
        // "dx/y". This depends on fls printing a directory's line before the lines of its
        // contents.
        if (std::any_of(deletedDirs.begin(), deletedDirs.end(),
                        [&](const std::string& d) { return path.compare(0, d.size(), d) == 0; }))
            continue;
        // Only the last path component is tested for the leading "$", so names used in these tests
        // must not begin with that character.
        const std::string base =
            path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        if (base.empty() || base[0] == '$')
            continue;
        const size_t colon = line.find(':');
        const size_t space = line.rfind(' ', colon);
        // The inode is the text between the last space before the first colon and that colon. In
        // "r/r 12:" followed by a tab and a name, the colon is at 6 and the space at 3, so
        // substr(4, 2) gives "12". It stays a string because icat takes it back unchanged.
        const std::string inode = line.substr(space + 1, colon - space - 1);
        const bool dir = line.compare(0, 3, "d/d") == 0;
        paths[path + (dir ? "/" : "")] = inode;
    }
    return paths;
}

// Paths without their inode numbers, because a test knows which names to expect but not which
// inodes sleuthkit assigns.
std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
    std::set<std::string> keys;
    for (const auto& [k, v] : m)
        keys.insert(k);
    return keys;
}

std::string IcatSha(const std::string& image, const std::string& inode, const TempDir& tmp) {
    const std::string out = tmp / "icat.out";
    // The contents go to a file in the temporary directory, overwritten by each call. On failure
    // the returned text can never equal a SHA-256 digest, so the caller's comparison fails with a
    // readable message.
    if (Sh("icat -f exfat " + Quote(image) + " " + inode + " > " + Quote(out) + " 2>/dev/null") !=
        0)
        return "icat failed";
    return plat::testing::Sha256Of(out);
}

std::string ShaOf(const std::string& data, const TempDir& tmp) {
    // The expected data takes the same route as the extracted data, through a file and Sha256Of,
    // so the two digests compare directly.
    const std::string path = tmp / "expected.bin";
    exfat_test::WriteFile(path, data);
    return plat::testing::Sha256Of(path);
}

// Reads or writes `n` bytes of an image in place (images are sparse).
bool Patch(const std::string& image, uint64_t at, void* bytes, size_t n, bool write) {
    const int fd = ::open(image.c_str(), write ? O_RDWR : O_RDONLY);
    if (fd < 0)
        return false;
    const ssize_t done =
        write ? ::pwrite(fd, bytes, n, off_t(at)) : ::pread(fd, bytes, n, off_t(at));
    ::close(fd);
    // A short transfer counts as failure, for example when the range runs past the end of the
    // image. Neither open mode creates or truncates a file.
    return done == ssize_t(n);
}

// Changes the stream entry at `stream` (with `edit`) and computes its set's
// checksum again.
template <class Edit>
bool EditStream(const std::string& image, uint64_t stream, Edit edit) {
    // The largest set has 19 entries of 32 bytes: the file entry, the stream entry and 17 name
    // entries, since 255 units at 15 per entry need 17.
    uint8_t set[19 * 32];
    if (!Patch(image, stream - 32, set, 64, false))
        return false;
    // Byte 1 of the file entry, 32 bytes before the stream entry, counts the entries that follow
    // it. A one-letter name gives 2, so the set is 3 entries or 96 bytes. The first read of 64
    // bytes only serves to learn this; the second fetches the whole set.
    const uint32_t count = set[1] + 1u;
    if (count > 19 || !Patch(image, stream - 32, set, 32 * count, false))
        return false;
    edit(set + 32);
    // The checksum covers all entries, name entries included, and is stored in bytes 2 and 3 of
    // the file entry. Without the new sum the edited set would be rejected for its checksum and
    // the test would not reach the check it is after.
    const uint16_t sum = ExFatSetChecksum(set, 32 * count);
    std::memcpy(set + 2, &sum, 2);
    // Writing back two entries is enough: `edit` gets the stream entry, and the checksum lies in
    // the file entry before it.
    return Patch(image, stream - 32, set, 64, true);
}

bool SetStreamSize(const std::string& image, uint64_t stream, uint64_t size) {
    return EditStream(image, stream, [size](uint8_t* e) {
        // Offset 8 holds the valid data length and offset 24 the data length. A directory must
        // have both equal, so they are changed together. The image must be unmounted while this
        // runs, or the mounted volume could work from older data.
        std::memcpy(e + 8, &size, 8);
        std::memcpy(e + 24, &size, 8);
    });
}

// Every scenario runs with metadata written at flush time and with the
// ordered mount (FAT and bitmap first, directories zeroed at once).
class ExFatDirTest : public ::testing::TestWithParam<uint32_t> {
public:
    void SetUp() override { ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "fls", "icat"); }

    // A fresh image of `bytes` bytes, mounted.
    void Make(uint64_t bytes = 32ull << 20, const std::string& options = "-c 4K") {
        image = MakeImage(tmp, "vol.img", bytes, options);
        ASSERT_FALSE(image.empty());
        Remount();
    }
    void Remount() {
        // The old volume has to be gone before the new one is constructed. Assigning directly
        // would build the second Volume while the first still had the image mounted and possibly
        // unwritten metadata.
        vol.reset();
        vol = std::make_unique<Volume>(image);
        ASSERT_EQ(vol->Mount(GetParam()), api::kOk);
    }
    void Unmount() { vol.reset(); }

    // Looked up on each call, because Remount replaces the Volume and any root pointer taken
    // before it is stale.
    CDirExFat* Root() { return static_cast<CDirExFat*>(vol->Fs()->GetRoot()); }

    // Unmounts and checks the image with fsck.exfat and sleuthkit: the
    // listing is exactly `expected` (paths as our listing gives them), and
    // every file in `contents` has that data.
    void Verify(const std::set<std::string>& expected,
                const std::map<std::string, std::string>& contents = {}) {
        // The external tools read the image file itself, so the volume is unmounted first to get
        // all pending metadata into it. Afterwards `vol` is null, and a test that wants to go on
        // must call Remount.
        Unmount();
        std::string fsck;
        EXPECT_TRUE(FsckClean(image, &fsck)) << fsck;
        const auto listed = SleuthList(image);
        EXPECT_EQ(Keys(listed), expected);
        for (const auto& [path, data] : contents) {
            // Keys in `contents` have no leading slash, just as in `expected`. The lookup also
            // supplies the inode that icat needs.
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
            out.insert(k);
        return out;
    }

    // Members are destroyed in reverse order, so the volume is unmounted before the temporary
    // directory that holds its image goes away.
    TempDir tmp;
    std::string image;
    std::unique_ptr<Volume> vol;
};

// Names as UTF-16 units through the directory object.
Result CreateFile16(CDir* dir, const std::u16string& name, CFile** out) {
    // The length is counted in UTF-16 units and passed separately, so lengths of 0 and 256 reach
    // the directory object as they are.
    return dir->CreateFile(kNameUtf16, name.data(), uint32_t(name.size()), out);
}

void CloseObject(CDir* dir, CFSObject* object) {
    // An object whose open count is above zero still has a holder and is left alone. Null is
    // accepted, so the result of a create can be passed on directly.
    if (object != nullptr && object->GetOpenCount() <= 0)
        dir->Close(object);
}

std::set<std::string> Names(CDir* dir, uint32_t options, Volume* vol) {
    std::set<std::string> names;
    CEntryNumerator* numerator = nullptr;
    // Lists one directory without descending, handing `options` to StartFind unchanged. The
    // numerator is released with Destroy here, before the caller closes the directory it walks.
    EXPECT_EQ(dir->StartFind(&numerator, options), api::kOk);
    if (numerator == nullptr)
        return names;
    FileInfo info;
    Result r;
    while ((r = dir->FindNext(numerator, &info)) == api::kOk)
        names.insert(vol->ToUtf8(info));
    EXPECT_EQ(r, api::kErrNotFound);
    // The end keeps answering the same.
    EXPECT_EQ(dir->FindNext(numerator, &info), api::kErrNotFound);
    numerator->Destroy();
    return names;
}

TEST_P(ExFatDirTest, CreatesFilesAndDirectoriesSleuthkitLists) {
    Make();
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/docs", nullptr), api::kOk);
    ASSERT_EQ(vol->Write("/docs/a.txt", "hello"), api::kOk);
    ASSERT_EQ(vol->Write("/b.bin", Pattern(10000, 3)), api::kOk);
    // The first listing comes from the live mount; the one after Remount comes from what reached
    // the image. A change held only in memory would pass here and fail there.
    EXPECT_EQ(OurList(), (std::set<std::string>{"docs/", "docs/a.txt", "b.bin"}));
    Remount();
    EXPECT_EQ(OurList(), (std::set<std::string>{"docs/", "docs/a.txt", "b.bin"}));
    Verify({"docs/", "docs/a.txt", "b.bin"},
           {{"docs/a.txt", "hello"}, {"b.bin", Pattern(10000, 3)}});
}

// Names of 1, 15, 16 (one and two name entries) and 255 units, and names
// outside ASCII, as files with data and as directories.
TEST_P(ExFatDirTest, NameLengthsAndUnicodeNames) {
    Make();
    // One name entry holds 15 units, so 15 fits in one entry and 16 needs a second. The fourth
    // name is 254 + 1 = 255 units, the maximum. The emoji is a surrogate pair and counts as two
    // units.
    const std::vector<std::u16string> names = {
        u"a",
        std::u16string(15, u'b'),
        std::u16string(16, u'c'),
        std::u16string(254, u'd') + u"\u00e9",
        u"Gr\u00fc\u00dfe",
        u"\u65e5\u672c\u8a9e\u30d5\u30a1\u30a4\u30eb",
        u"\U0001F600 smile",
    };
    std::set<std::string> expected;
    std::map<std::string, std::string> contents;
    uint32_t seed = 1;
    for (const auto& name : names) {
        const std::string file = Utf8(name);
        // The "D" prefix keeps the directory's name apart from the file's in the same root. A
        // 255-unit name is cut to 254 first, so the result is 255 again. For the long name this
        // drops the accented letter, and the file and directory then differ, case aside, only in
        // their last unit.
        const std::string dir = Utf8(u"D" + name.substr(0, name.size() == 255 ? 254 : name.size()));
        // Each file gets its own length and pattern, 100 bytes with seed 1 up to 700 with seed 7,
        // so contents swapped between two names would be noticed.
        const std::string data = Pattern(100 * seed, seed);
        ASSERT_EQ(vol->Write("/" + file, data), api::kOk) << file;
        ASSERT_EQ(vol->facade.MkDir(kNameUtf8, ("/" + dir).c_str(), nullptr), api::kOk) << dir;
        expected.insert(file);
        expected.insert(dir + "/");
        contents[file] = data;
        ++seed;
    }
    // One unit over the limit. The out pointer must stay null on failure, so a caller has nothing
    // to close.
    CFile* file = nullptr;
    EXPECT_EQ(CreateFile16(Root(), std::u16string(256, u'e'), &file), api::kErrNameTooLong);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(OurList(), expected);
    Remount();
    EXPECT_EQ(OurList(), expected);
    for (const auto& [name, data] : contents) {
        std::string back;
        EXPECT_EQ(vol->Read("/" + name, &back), api::kOk);
        EXPECT_EQ(back, data) << name;
    }
    Verify(expected, contents);
}

TEST_P(ExFatDirTest, RefusesInvalidNames) {
    Make();
    // The names go straight to the root object instead of through a facade path, so "a/b" arrives
    // as a single name. The empty name has a different code from the rest. In "a\x01z" the z ends
    // the hex escape, because it is not a hex digit.
    const struct {
        std::u16string name;
        Result code;
    } cases[] = {
        {u"", api::kErrInvalid},        {u".", api::kErrBadValue},      {u"..", api::kErrBadValue},
        {u"a:b", api::kErrBadValue},    {u"a*b", api::kErrBadValue},    {u"a?b", api::kErrBadValue},
        {u"a<b", api::kErrBadValue},    {u"a>b", api::kErrBadValue},    {u"a|b", api::kErrBadValue},
        {u"a\\b", api::kErrBadValue},   {u"a\"b", api::kErrBadValue},   {u"a/b", api::kErrBadValue},
        {u"a\x01z", api::kErrBadValue}, {u"tab\tx", api::kErrBadValue},
    };
    for (const auto& c : cases) {
        CFile* file = nullptr;
        EXPECT_EQ(CreateFile16(Root(), c.name, &file), c.code) << Utf8(c.name);
        CDir* dir = nullptr;
        EXPECT_EQ(Root()->CreateDir(kNameUtf16, c.name.data(), uint32_t(c.name.size()), &dir),
                  c.code)
            << Utf8(c.name);
    }
    // After all the refusals the root must still be empty: a refused create may not leave a set
    // behind.
    EXPECT_TRUE(OurList().empty());
    Verify({});
}

// Names are unique up to case; a folded lookup finds the other case, an
// exact one does not; renaming to another case of the own name works in
// place and keeps the data.
TEST_P(ExFatDirTest, CaseVariantsAndRenameInPlace) {
    Make();
    const std::string data = Pattern(30000, 7);
    ASSERT_EQ(vol->Write("/README", data), api::kOk);
    // Files and directories share one set of names, so "readme" is refused for a directory
    // although the existing entry is a file.
    CFile* file = nullptr;
    EXPECT_EQ(Root()->CreateFile(kNameUtf8, "Readme", 6, &file), api::kErrExists);
    CDir* dir = nullptr;
    EXPECT_EQ(Root()->CreateDir(kNameUtf8, "readme", 6, &dir), api::kErrExists);

    // FindDirEntry returns kOk whether or not the name is there; `entry` tells the difference. The
    // exact search reuses the pointer set by the folded one, so it also shows that a miss resets
    // it to null.
    exFatDirEntry* entry = nullptr;
    uint32_t left = 0;
    uint32_t offset = 0;
    ASSERT_EQ(Root()->FindDirEntry(kNameUtf8, "readme", 6, &entry, &left, &offset, nullptr,
                                   CDirExFat::kCompareFolded),
              api::kOk);
    EXPECT_NE(entry, nullptr);
    ASSERT_EQ(Root()->FindDirEntry(kNameUtf8, "readme", 6, &entry, &left, &offset, nullptr,
                                   CDirExFat::kCompareExact),
              api::kOk);
    EXPECT_EQ(entry, nullptr);

    uint64_t freeBefore = 0;
    ASSERT_EQ(vol->facade.GetVolumeInfo(&freeBefore, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(vol->facade.Rename(kNameUtf8, "/README", "/Readme"), api::kOk);
    uint64_t freeAfter = 0;
    ASSERT_EQ(vol->facade.GetVolumeInfo(&freeAfter, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, nullptr),
              api::kOk);
    // The new name is as long as the old one, so the set keeps its size and the rename must
    // neither take nor release a cluster.
    EXPECT_EQ(freeAfter, freeBefore);
    EXPECT_EQ(OurList(), (std::set<std::string>{"Readme"}));
    Verify({"Readme"}, {{"Readme", data}});

    // The same name in the same directory: nothing is written.
    const std::string before = plat::testing::Sha256Of(image);
    // The hash was taken with nothing mounted, since Verify unmounts. It is compared after a full
    // mount, rename and unmount, so those steps too must leave an unchanged volume byte for byte
    // as it was.
    Remount();
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/Readme", "/Readme"), api::kOk);
    Unmount();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

TEST_P(ExFatDirTest, MovesAcrossDirectories) {
    Make();
    for (const char* d : {"/a", "/b", "/a/sub", "/a/sub/deep"})
        ASSERT_EQ(vol->facade.MkDir(kNameUtf8, d, nullptr), api::kOk) << d;
    std::string one = Pattern(5000, 11);
    const std::string two = Pattern(9000, 12);
    ASSERT_EQ(vol->Write("/a/f1", one), api::kOk);
    ASSERT_EQ(vol->Write("/a/sub/f2", two), api::kOk);
    ASSERT_EQ(vol->Write("/c.txt", "c"), api::kOk);

    // An open file moves with its handle: writes land in its new set.
    VOZDFileHandle* handle = nullptr;
    ASSERT_EQ(vol->facade.Open(&handle, kNameUtf8, "/a/f1", 0), api::kOk);
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/a/f1", "/b/f1"), api::kOk);  // move
    // The handle was opened under the old path. Seeking to 5000 and writing 4 bytes makes the file
    // 5004 bytes long, and that size has to be recorded in the set now in /b, not in the one left
    // behind in /a.
    ASSERT_EQ(vol->facade.Seek(handle, int64_t(one.size()), kSeekAbsolute), api::kOk);
    size_t done = 0;
    ASSERT_EQ(vol->facade.Write(&done, "tail", 4, handle), api::kOk);
    ASSERT_EQ(vol->facade.Close(handle), api::kOk);
    one += "tail";
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/b/f1", "/a/sub/g1"), api::kOk);  // rename+move
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/a/sub", "/b/sub"), api::kOk);    // a subtree
    // A directory into its own subtree, or into itself.
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/b", "/b/sub/deep/b"), api::kErrInvalid);
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/b/sub", "/b/sub/x"), api::kErrInvalid);
    // A case-only duplicate in the target directory.
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/b/sub/f2", "/C.TXT"), api::kErrExists);
    // The refused rename must have left f2 where it was, or this one would not find it. It changes
    // the directory and the letter case in one step.
    EXPECT_EQ(vol->facade.Rename(kNameUtf8, "/b/sub/f2", "/a/F2"), api::kOk);

    // f1 went from /a to /b, then to /a/sub as g1, and moved back under /b along with its parent
    // directory. The empty "deep" directory travelled with the same subtree.
    const std::set<std::string> expected = {"a/",       "a/F2",        "b/",   "b/sub/",
                                            "b/sub/g1", "b/sub/deep/", "c.txt"};
    EXPECT_EQ(OurList(), expected);
    Remount();
    EXPECT_EQ(OurList(), expected);
    Verify(expected, {{"b/sub/g1", one}, {"a/F2", two}, {"c.txt", "c"}});
}

TEST_P(ExFatDirTest, UnlinkOfANonEmptyDirectoryIsRefused) {
    Make();
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/d", nullptr), api::kOk);
    ASSERT_EQ(vol->Write("/d/x", "x"), api::kOk);
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "d", 1, nullptr), api::kErrDirNotEmpty);
    EXPECT_EQ(OurList(), (std::set<std::string>{"d/", "d/x"}));
    ASSERT_EQ(vol->facade.Unlink(kNameUtf8, "/d/x"), api::kOk);
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "d", 1, nullptr), api::kOk);
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "d", 1, nullptr), api::kErrNotFound);

    // A directory deleted while open keeps its clusters until it is closed.
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/e", nullptr), api::kOk);
    CDir* open = nullptr;
    // Unlink receives the open object here, where the earlier calls passed null. A second try
    // through that object therefore answers kErrNotConnected, while a name that is simply gone
    // gives kErrNotFound.
    ASSERT_EQ(Root()->OpenDir(kNameUtf8, "e", 1, &open), api::kOk);
    open->AddOpen();  // a holder
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "e", 1, open), api::kOk);
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "e", 1, open), api::kErrNotConnected);  // twice
    FileInfo info;
    EXPECT_EQ(open->GetObjectInfo(&info), api::kErrNotConnected);
    EXPECT_EQ(open->GetParent(), nullptr);
    // The order matters: the holder's count is dropped first, then Flush(true) carries out the
    // close. The object is not used after that.
    open->ReleaseOpen();
    EXPECT_EQ(open->Flush(true), api::kOk);  // the last close frees its cluster
    EXPECT_TRUE(OurList().empty());
    Verify({});
}

// With 512-byte clusters a directory grows in steps of 4096 bytes as its
// sets fill it; the free slots of deleted sets are used again.
TEST_P(ExFatDirTest, DirectoryGrowsPastOneCluster) {
    Make(32ull << 20, "-c 512");
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/big", nullptr), api::kOk);
    std::set<std::string> expected = {"big/"};
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "/big/file_%03d", i);
        // Each file contains its own path, so a set pointing at another file's data would show up
        // in the contents check. The listing key is the same path without the leading slash.
        ASSERT_EQ(vol->Write(name, std::string(name)), api::kOk) << name;
        expected.insert(name + 1);
        FileInfo info;
        ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, "/big", &info), api::kOk);
        // Three slots a set, 128 slots in 4096 bytes.
        const uint64_t slots = 3ull * (i + 1);
        // A set is a file, a stream and one name entry. With 42 files, 126 slots fit in 4096
        // bytes; the 43rd needs 129, and (129 + 127) / 128 gives 2 steps, or 8192 bytes. As 128 is
        // not a multiple of 3, that set also crosses the boundary between two steps.
        EXPECT_EQ(info.dataSize, 4096 * ((slots + 127) / 128)) << i;
    }
    // The root grows along its FAT chain.
    for (int i = 0; i < 60; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "/root_%02d", i);
        ASSERT_EQ(vol->Write(name, ""), api::kOk) << name;
        expected.insert(name + 1);
    }
    // Sixty sets of 96 bytes make 5760. This is a lower bound, because the root also holds the set
    // of /big and the volume's own entries.
    EXPECT_GE(Root()->Size(), 60u * 96);
    // Deleting a set in the middle frees its three slots for the next one.
    ASSERT_EQ(vol->facade.Unlink(kNameUtf8, "/big/file_050"), api::kOk);
    ASSERT_EQ(vol->Write("/big/again_01", "again"), api::kOk);
    expected.erase("big/file_050");
    expected.insert("big/again_01");
    FileInfo info;
    ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, "/big", &info), api::kOk);
    // Deleting one set and adding another leaves 100 sets, or 300 slots, which fit in the three
    // steps (384 slots) the directory already had.
    EXPECT_EQ(info.dataSize, 12288u);
    EXPECT_EQ(OurList(), expected);
    Remount();
    EXPECT_EQ(OurList(), expected);
    Verify(expected, {{"big/file_099", "/big/file_099"}, {"big/again_01", "again"}});
}

// A deleted file stays readable through the handle that had it open; its
// clusters come back at the last close.
TEST_P(ExFatDirTest, DeletedOpenFileReadableUntilLastClose) {
    Make();
    uint64_t freeEmpty = 0;
    ASSERT_EQ(vol->facade.GetVolumeInfo(&freeEmpty, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, nullptr),
              api::kOk);
    const std::string data = Pattern(40000, 5);
    ASSERT_EQ(vol->Write("/f", data), api::kOk);
    ASSERT_EQ(vol->Write("/keep", "keep"), api::kOk);
    VOZDFileHandle* handle = nullptr;
    ASSERT_EQ(vol->facade.Open(&handle, kNameUtf8, "/f", 0), api::kOk);
    ASSERT_EQ(vol->facade.Unlink(kNameUtf8, "/f"), api::kOk);
    EXPECT_EQ(OurList(), (std::set<std::string>{"keep"}));
    std::string back(data.size(), '\0');
    size_t done = 0;
    ASSERT_EQ(vol->facade.Read(&done, back.data(), back.size(), handle), api::kOk);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(back, data);
    // Taken after the unlink but with the handle still open, so the clusters of the deleted file
    // still count as used in this number.
    uint64_t freeOpen = 0;
    ASSERT_EQ(vol->facade.GetVolumeInfo(&freeOpen, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(vol->Write("/f", "new"), api::kOk);  // the name is free again
    ASSERT_EQ(vol->facade.Close(handle), api::kOk);
    uint64_t freeClosed = 0;
    ASSERT_EQ(vol->facade.GetVolumeInfo(&freeClosed, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, nullptr),
              api::kOk);
    // 40000 bytes in clusters of 4096 need ten, the last one partly filled.
    EXPECT_EQ(freeClosed, freeOpen - 1 + 10);  // "new" took one cluster, f gave back ten
    Verify({"keep", "f"}, {{"keep", "keep"}, {"f", "new"}});
}

TEST_P(ExFatDirTest, FindNextSkipsHiddenEntriesWhenAsked) {
    Make();
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/d", nullptr), api::kOk);
    for (const char* f : {"/d/a", "/d/b", "/d/c"})
        ASSERT_EQ(vol->Write(f, f), api::kOk);
    ASSERT_EQ(vol->facade.SetAttr(kNameUtf8, "/d/b", kExFatAttrHidden | kExFatAttrArchive),
              api::kOk);
    CDir* dir = nullptr;
    ASSERT_EQ(vol->facade.OpenDir(kNameUtf8, "/d", &dir), api::kOk);
    // With 0x4 the hidden entry is left out; with 0 it is listed.
    EXPECT_EQ(Names(dir, 0x4, vol.get()), (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(Names(dir, 0, vol.get()), (std::set<std::string>{"a", "b", "c"}));
    // A saved position lists its entry again and goes on from there.
    CEntryNumerator* numerator = nullptr;
    ASSERT_EQ(dir->StartFind(&numerator, 0), api::kOk);
    FileInfo info;
    ASSERT_EQ(dir->FindNext(numerator, &info), api::kOk);
    ASSERT_EQ(dir->FindNext(numerator, &info), api::kOk);
    const std::string second = vol->ToUtf8(info);
    // GetPosition refers to the entry just returned, not to the following one, which is why the
    // next FindNext after SetPosition gives `second` again. The names are taken from the listing
    // itself, so the test assumes no particular order.
    const uint64_t at = numerator->GetPosition();
    ASSERT_EQ(dir->FindNext(numerator, &info), api::kOk);
    const std::string third = vol->ToUtf8(info);
    numerator->SetPosition(at);
    ASSERT_EQ(dir->FindNext(numerator, &info), api::kOk);
    EXPECT_EQ(vol->ToUtf8(info), second);
    ASSERT_EQ(dir->FindNext(numerator, &info), api::kOk);
    EXPECT_EQ(vol->ToUtf8(info), third);
    EXPECT_EQ(dir->FindNext(numerator, &info), api::kErrNotFound);
    numerator->SetPosition(CExFatEnum::kEnd);
    EXPECT_EQ(dir->FindNext(numerator, &info), api::kErrNotFound);
    numerator->Destroy();
    vol->facade.CloseDir(dir);
    Verify({"d/", "d/a", "d/b", "d/c"});
}

// A set whose stream entry was overwritten is passed over, the sets after it
// are still listed, and the volume is left marked dirty.
TEST_P(ExFatDirTest, DamagedSetInTheMiddleIsPassedOver) {
    Make();
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/d", nullptr), api::kOk);
    for (const char* f : {"/d/a", "/d/b", "/d/c"})
        ASSERT_EQ(vol->Write(f, f), api::kOk);
    FileInfo info;
    ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, "/d/b", &info), api::kOk);
    // The high half of the object id is a cluster number and the low half a byte offset added to
    // that cluster's start. For a low half of 96 the set begins at 96 and its stream entry, the
    // second in the set, at 128. The id must be read before unmounting, as ClusterOffset needs the
    // mounted volume.
    const uint64_t at =
        vol->Fs()->ClusterOffset(uint32_t(info.objectId >> 32)) + uint32_t(info.objectId) + 32;
    Unmount();
    std::string bytes = exfat_test::ReadFile(image);
    ASSERT_GT(bytes.size(), at);
    // Confirms that the computed offset really hits a stream entry before it is overwritten;
    // otherwise the test would damage something else.
    ASSERT_EQ(uint8_t(bytes[at]), kExFatEntryStream);
    bytes[at] = char(0xA0);  // a benign primary where the stream belongs
    ASSERT_TRUE(exfat_test::WriteFile(image, bytes));
    Remount();
    CDir* dir = nullptr;
    ASSERT_EQ(vol->facade.OpenDir(kNameUtf8, "/d", &dir), api::kOk);
    EXPECT_EQ(Names(dir, 0, vol.get()), (std::set<std::string>{"a", "c"}));
    vol->facade.CloseDir(dir);
    Unmount();
    // Byte 106 of the boot sector is the low byte of the volume flags. It is read after the
    // unmount, which must not clear the dirty mark once damage was seen. Verify is not used,
    // because the damage is still in the image.
    const std::string after = exfat_test::ReadFile(image);
    EXPECT_NE(uint8_t(after[106]) & kExFatVolumeDirty, 0);
}

// Special files are plain files marked by their attributes and data.
TEST_P(ExFatDirTest, CreatesSpecialFiles) {
    Make();
    const uint16_t device = 0x0803;
    const char target[] = "dir/target";
    // A fifo and a socket have the same attributes, 0x24 (system and archive), and differ by size,
    // 0 against 1. The fifo created with mode 010444 gets the read-only bit, 0x25, yet reports
    // 010644. A link takes an 8-byte tag plus 11 UTF-16 units, ten for "dir/target" and a
    // terminator: 30 bytes.
    const struct {
        const char* name;
        uint16_t mode;
        const void* data;
        uint32_t length;
        uint16_t attributes;
        uint64_t size;
        uint16_t shownMode;
    } cases[] = {
        {"fifo", 010644, nullptr, 0, 0x24, 0, 010644},
        {"fifo-ro", 010444, nullptr, 0, 0x25, 0, 010644},
        {"socket", 0140644, nullptr, 0, 0x24, 1, 0140644},
        {"block", 060644, &device, 2, 0x60, 24, 060644},
        {"char", 020644, &device, 2, 0x60, 24, 020644},
        {"link", 0120777, target, sizeof(target) - 1, 0x24, 8 + 2 * 11, 0120777},
    };
    for (const auto& c : cases) {
        CFSObject* object = nullptr;
        ASSERT_EQ(Root()->Create(kNameUtf8, c.name, uint32_t(std::strlen(c.name)), c.mode, 0, 0,
                                 c.data, c.length, &object),
                  api::kOk)
            << c.name;
        CloseObject(Root(), object);
        FileInfo info;
        ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, (std::string("/") + c.name).c_str(), &info),
                  api::kOk);
        EXPECT_EQ(info.attributes2, c.attributes) << c.name;
        EXPECT_EQ(info.dataSize, c.size) << c.name;
        EXPECT_EQ(info.mode, c.shownMode) << c.name;
        EXPECT_NE(info.attributes & 0x8000000u, 0u) << c.name;
        if (c.length == 2) {
            EXPECT_EQ(info.device, 0x803u) << c.name;
        }
        if (c.mode == 0120777) {
            EXPECT_NE(info.attributes & kAttrSymLink, 0u);
        }
    }
    // Builds the expected link data by hand: the tag, each ASCII character as a little-endian
    // UTF-16 unit, and a two-byte terminator.
    std::string link = "IntxLNK\x01";
    for (const char* p = target; *p != 0; ++p) {
        link += *p;
        link += '\0';
    }
    link += std::string(2, '\0');
    // The length is given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    std::string block("IntxBLK\0\x03\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0", 24);
    Verify({"fifo", "fifo-ro", "socket", "block", "char", "link"},
           {{"link", link}, {"block", block}, {"socket", std::string(1, '\0')}});
}

// A directory of exactly 256 MiB opens; one cluster more is damage.
TEST_P(ExFatDirTest, DirectorySizeLimit) {
    Make(512ull << 20, "-c 128K");
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/d", nullptr), api::kOk);
    ASSERT_EQ(vol->Write("/d/x", "x"), api::kOk);
    FileInfo info;
    ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, "/d", &info), api::kOk);
    const uint64_t stream =
        vol->Fs()->ClusterOffset(uint32_t(info.objectId >> 32)) + uint32_t(info.objectId) + 32;
    Unmount();
    // 256 MiB is 2048 clusters of 128 KiB, and the 512 MiB image has room for that run, so the
    // size limit is what gets tested. The directory owns far fewer clusters than it now claims, so
    // this test ends without Verify.
    ASSERT_TRUE(SetStreamSize(image, stream, kExFatMaxDirSize));
    Remount();
    EXPECT_EQ(OurList(), (std::set<std::string>{"d/", "d/x"}));
    ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, "/d", &info), api::kOk);
    EXPECT_EQ(info.dataSize, kExFatMaxDirSize);
    std::string back;
    EXPECT_EQ(vol->Read("/d/x", &back), api::kOk);
    EXPECT_EQ(back, "x");
    Unmount();
    ASSERT_TRUE(SetStreamSize(image, stream, kExFatMaxDirSize + (128u << 10)));
    Remount();
    CDir* dir = nullptr;
    // The size is now 2049 clusters. The out pointer must stay null when the open is refused.
    EXPECT_EQ(vol->facade.OpenDir(kNameUtf8, "/d", &dir), api::kErrInconsistent);
    EXPECT_EQ(dir, nullptr);
}

// On a full volume a new directory, or a directory that must grow, is
// refused with the no-space code and leaves nothing half made.
TEST_P(ExFatDirTest, FullVolumeRefusesGrowth) {
    Make(8ull << 20, "-c 4K");
    uint64_t freeClusters = 0;
    ASSERT_EQ(vol->facade.GetVolumeInfo(&freeClusters, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, nullptr),
              api::kOk);
    const std::string fill = Pattern(size_t(freeClusters) * 4096, 9);
    ASSERT_EQ(vol->Write("/fill", fill), api::kOk);
    // A new directory needs a cluster of its own, and the fill file has taken every free one.
    EXPECT_EQ(vol->facade.MkDir(kNameUtf8, "/d", nullptr), api::kErrFormatLimit);
    std::set<std::string> expected = {"fill"};
    Result r = api::kOk;
    int made = 0;
    // An empty file needs only slots in the root, so creates succeed until the root itself must
    // grow. A 4096-byte cluster holds at most 42 sets of three slots, so the refusal comes well
    // before 200. If it never came, `r` would still be kOk and the check below would fail.
    for (; made < 200; ++made) {
        char name[16];
        std::snprintf(name, sizeof(name), "e%03d", made);
        CFile* file = nullptr;
        r = Root()->CreateFile(kNameUtf8, name, 4, &file);
        if (r != api::kOk)
            break;
        CloseObject(Root(), file);
        expected.insert(name);
    }
    EXPECT_EQ(r, api::kErrFormatLimit);
    EXPECT_GT(made, 10);
    EXPECT_EQ(OurList(), expected);
    Verify(expected, {{"fill", fill}});
}

// Times survive a remount to 10 ms (write, creation) and 2 s (access); a
// directory's own information and names come from its set in the parent.
TEST_P(ExFatDirTest, ObjectInformationAndTimes) {
    Make();
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/dir", nullptr), api::kOk);
    ASSERT_EQ(vol->Write("/dir/f", "data"), api::kOk);
    // 2024-05-06 07:08:09.37 UTC and an access time on an even second.
    const uint64_t t = 133594216893700000ull;
    // Times count in units of 100 ns. Taking off 3700000 removes the 0.37 s and adding 50000000
    // adds 5 s, so second 9.37 becomes 14.00, which a 2 s step can hold. The write time is stored
    // as 8 s plus 137 steps of 10 ms.
    const uint64_t access = t - 3700000 + 50000000;
    for (const char* path : {"/dir", "/dir/f"}) {
        ASSERT_EQ(vol->facade.SetTimes(kNameUtf8, path, &t, &access, &t), api::kOk) << path;
    }
    Remount();
    for (const char* path : {"/dir", "/dir/f"}) {
        FileInfo info;
        ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, path, &info), api::kOk) << path;
        EXPECT_EQ(info.creationTime, t) << path;
        EXPECT_EQ(info.writeTime, t) << path;
        // exFAT has no field for a change time. The value reported equals `t`, which here is both
        // the creation and the write time.
        EXPECT_EQ(info.changeTime, t) << path;
        EXPECT_EQ(info.accessTime, access) << path;
        EXPECT_EQ(info.links, 1u);
    }
    CDir* dir = nullptr;
    ASSERT_EQ(vol->facade.OpenDir(kNameUtf8, "/dir", &dir), api::kOk);
    FileInfo info;
    ASSERT_EQ(dir->GetObjectInfo(&info), api::kOk);
    EXPECT_EQ(vol->ToUtf8(info), "dir");
    EXPECT_EQ(info.attributes & 0xFFFF, uint32_t(kExFatAttrDirectory | kExFatAttrArchive));
    EXPECT_EQ(info.dataSize, 4096u);
    EXPECT_EQ(info.objectId, dir->GetObjectID());
    EXPECT_EQ(dir->GetParentID(0), Root()->GetObjectID());
    // An object has exactly one parent, as exFAT has no hard links. Any index after 0 answers with
    // all bits set, just as GetNameByPos gives null for a second name.
    EXPECT_EQ(dir->GetParentID(1), ~uint64_t{0});
    uint8_t kind = 0;
    uint32_t length = 0;
    const auto* name = static_cast<const char16_t*>(dir->GetNameByPos(0, &kind, &length));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(kind, kNameUtf16);
    EXPECT_EQ(std::u16string(name, length), u"dir");
    EXPECT_EQ(dir->GetNameByPos(1, &kind, &length), nullptr);
    EXPECT_EQ(dir->GetEa("x", 1, nullptr, 0, &length), api::kErrNotSupported);
    EXPECT_EQ(dir->ReadSymLink(nullptr, 0, &length), api::kErrInvalid);
    EXPECT_EQ(dir->Link(nullptr, kNameUtf8, "l", 1), api::kErrNotSupported);
    // The outputs start with wrong values, so a call that returned kOk without filling them in
    // would fail the checks.
    bool empty = true;
    uint64_t dirs = 9;
    uint64_t files = 9;
    EXPECT_EQ(dir->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_FALSE(empty);
    EXPECT_EQ(dirs, 0u);
    EXPECT_EQ(files, 1u);
    // Only direct children count: /dir/f is not among the root's files.
    EXPECT_EQ(Root()->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 0u);
    vol->facade.CloseDir(dir);
    // The root has no entry set of its own, so its id, attributes and name "." are fixed values
    // and are not read from the disk.
    ASSERT_EQ(Root()->GetObjectInfo(&info), api::kOk);
    EXPECT_EQ(info.objectId, 1u);
    EXPECT_EQ(info.attributes, 0x4000016u);
    EXPECT_EQ(static_cast<const char16_t*>(Root()->GetNameByPos(0, &kind, &length))[0], u'.');
    Verify({"dir/", "dir/f"}, {{"dir/f", "data"}});
}

// A subdirectory whose clusters are its parent's is a cycle: it is refused
// as damage and a walk of the volume ends.
TEST_P(ExFatDirTest, DirectoryCycleIsRefused) {
    Make();
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/d", nullptr), api::kOk);
    ASSERT_EQ(vol->facade.MkDir(kNameUtf8, "/d/e", nullptr), api::kOk);
    FileInfo info;
    ASSERT_EQ(vol->facade.GetFSObjInfo(kNameUtf8, "/d/e", &info), api::kOk);
    // The set of /d/e lies in /d, so the high half of its object id is the cluster of /d. Writing
    // that number to offset 20, the first-cluster field, makes /d/e show the contents of /d, and a
    // careless walk would go through d/e/e/e without end.
    const uint32_t parent = uint32_t(info.objectId >> 32);
    const uint64_t stream = vol->Fs()->ClusterOffset(parent) + uint32_t(info.objectId) + 32;
    Unmount();
    ASSERT_TRUE(
        EditStream(image, stream, [parent](uint8_t* e) { std::memcpy(e + 20, &parent, 4); }));
    Remount();
    CDir* dir = nullptr;
    EXPECT_EQ(vol->facade.OpenDir(kNameUtf8, "/d/e", &dir), api::kErrInconsistent);
    std::map<std::string, FileInfo> all;
    (void)vol->List(&all, 1000);
    // The result of the listing is ignored on purpose; what matters is that it returns with only a
    // few entries. The dirty flag is then read straight from the boot sector after the unmount.
    EXPECT_LT(all.size(), 10u);
    Unmount();
    uint8_t flags = 0;
    ASSERT_TRUE(Patch(image, 106, &flags, 1, false));
    EXPECT_NE(flags & kExFatVolumeDirty, 0);
}

// The parameter is the mount flag that Remount passes to Mount, so both values apply to every
// mount a test makes. The last argument gives each instance a readable suffix; gtest requires
// these to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(MountModes, ExFatDirTest,
                         ::testing::Values(uint32_t{0}, uint32_t(kExFatMountOrdered)),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 0 ? std::string("Lazy") : std::string("Ordered");
                         });

}  // namespace
}  // namespace VOZD
