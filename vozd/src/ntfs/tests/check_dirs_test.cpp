// The NTFS check's directory, orphan and cycle passes on wimapply-filled
// volumes damaged in place: wrong link counts and duplicated information
// (minor), removed entries (re-linked where the names say), freed
// directories and orphans whose parent is gone (named in found.NNN), a
// directory cycle, deletion of lost files on request, and repairs cut
// after every write. The tools of ntfs-3g and sleuthkit judge the result.
//
// The record pass is not part of this binary: a small walk over the
// records through the driver's read API fills the tables it would leave
// (names and links per record, indexed records, unlinked records, object
// ids), so that the passes here run on the state they expect.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"

namespace {

using namespace chk_kit;
using VOZD::CCheckNtfs;
using VOZD::CFileMFTRecord;

// Directories of the tree as wimapply lays it out (messages name them).
constexpr uint32_t kCa = 64, kCb = 65, kD1 = 66, kD2 = 67;

// The record of `name` in directory `dir` as ntfsls tells it; 0 if none.
uint32_t Num(const std::string& img, const std::string& dir, const std::string& name) {
    // ntfsls prints one line per name, the record number padded with spaces in front of it. A
    // failing tool run gives 0 just as an absent name does, so callers that need a real record
    // assert that the result is not 0.
    std::string out;
    if (RunShellStdout("ntfsls -i -f -p " + Quote(dir) + " " + Quote(img) + " 2>/dev/null", &out) !=
        0)
        return 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        // Only the first gap after the number splits the line and the rest is compared whole, so a
        // name with spaces in it still matches. On a blank line both searches end in npos and the
        // line is skipped.
        const size_t space = line.find_first_not_of(' ');
        const size_t gap = line.find(' ', space);
        if (gap != std::string::npos && line.substr(gap + 1) == name)
            return uint32_t(std::stoul(line.substr(space, gap - space)));
        at = end + 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Raw edits with the update sequence taken out and put back.

struct Fixed {
    // Path of the image; it is opened anew for the read and for the write, so two objects on the
    // same record do not see each other's edits until one has saved and the other is built after
    // that.
    std::string image;
    uint64_t offset;
    // The block with its real sector ends. Edits may shift bytes inside it but must bring it back
    // to the size it was read with, since Save() writes the whole string at `offset`.
    std::string b;

    Fixed(const std::string& img, uint64_t at, size_t size)
        : image(img), offset(at), b(ReadAt(img, at, size)) {
        // The count at byte 6 includes the sequence number itself, so the saved sector ends start
        // at index 1. With a count of 3, bytes 510 and 511 come from usa + 2, and bytes 1022 and
        // 1023 from usa + 4.
        const size_t usa = Le(b, 4, 2), count = Le(b, 6, 2);
        for (size_t i = 1; i < count && i * 512 <= b.size(); ++i) {
            b[i * 512 - 2] = b[usa + 2 * i];
            b[i * 512 - 1] = b[usa + 2 * i + 1];
        }
    }
    // Works on a copy, so `b` stays in its edited, readable form and can be changed and saved
    // again. The update sequence number is reused as it stands: the new sector ends go into the
    // array, and the number goes to the end of each sector, which keeps the block valid for a
    // reader that compares them.
    bool Save() {
        std::string out = b;
        const size_t usa = Le(b, 4, 2), count = Le(b, 6, 2);
        for (size_t i = 1; i < count && i * 512 <= b.size(); ++i) {
            out[usa + 2 * i] = b[i * 512 - 2];
            out[usa + 2 * i + 1] = b[i * 512 - 1];
            out[i * 512 - 2] = b[usa];
            out[i * 512 - 1] = b[usa + 1];
        }
        return WriteAt(image, offset, out);
    }
    // Offset of the first attribute of this type, or 0 when there is none; 0 cannot be a real hit
    // because the record header lies there. Without `name` only an unnamed attribute matches, so a
    // named one of the same type is passed over. Attributes kept in other records are not looked
    // at.
    size_t Find(uint32_t type, const char* name = nullptr) const {
        size_t at = Le(b, 20, 2);
        while (at + 16 <= b.size()) {
            const uint32_t t = uint32_t(Le(b, at, 4)), len = uint32_t(Le(b, at + 4, 4));
            // The end marker stops the walk, and so does a zero length, which would otherwise keep
            // the loop at the same offset for ever.
            if (t == 0xFFFFFFFF || len == 0)
                return 0;
            if (t == type) {
                std::string n;
                // Takes the low byte of each UTF-16 unit, which is enough for ASCII names such as
                // "$I30".
                for (uint8_t i = 0; i < uint8_t(b[at + 9]); ++i)
                    n += b[at + Le(b, at + 10, 2) + 2 * i];
                if ((name == nullptr && n.empty()) || (name != nullptr && n == name))
                    return at;
            }
            at += len;
        }
        return 0;
    }
    // Valid for resident attributes only: byte 20 holds the value's offset there, while a
    // nonresident attribute keeps other data in that place.
    size_t Value(size_t attr) const { return attr + Le(b, attr + 20, 2); }
};

std::string Utf16(const std::string& s) {
    // Each byte becomes one little-endian unit with a zero high byte, so this holds for ASCII
    // only. "ca" gives the four bytes 63 00 61 00.
    std::string w;
    for (char c : s) {
        w += c;
        w += '\0';
    }
    return w;
}

// The entry for `name` in the resident $I30 root of a record: its offset
// in the record, 0 when absent.
size_t RootEntry(const Fixed& r, const std::string& name) {
    // Sees only entries in the resident root; an entry that was moved out to an index buffer
    // counts as absent. The small directories d1, d2, ca and cb are the ones meant for this.
    const size_t root = r.Find(0x90, "$I30");
    if (root == 0)
        return 0;
    // The index header follows the 16 fixed bytes of the root's value. Its offsets, the first
    // entry at +0 and the end of the used part at +4, count from the header itself and not from
    // the value.
    const size_t header = r.Value(root) + 16;
    size_t e = header + Le(r.b, header, 4);
    const size_t end = header + Le(r.b, header + 4, 4);
    while (e + 16 <= end) {
        const size_t len = Le(r.b, e + 8, 2);
        // Flag 2 marks the closing entry, which carries no name, so the search must end before
        // reading one from it.
        if ((Le(r.b, e + 12, 2) & 2) != 0 || len == 0)
            return 0;
        // The key, a file name value, starts 16 bytes into the entry; its length in characters is
        // at byte 64 and the name at byte 66. The compare is exact, with no folding of case.
        if (size_t(uint8_t(r.b[e + 16 + 64])) == name.size() &&
            r.b.compare(e + 16 + 66, 2 * name.size(), Utf16(name)) == 0)
            return e;
        e += len;
    }
    return 0;
}

// Takes the entry of `name` out of record `dir`'s resident root, closing up
// the record behind it.
void RemoveEntry(const std::string& img, const Geometry& g, uint32_t dir, const std::string& name) {
    Fixed r(img, g.RecordOffset(dir), g.record);
    // A failed ASSERT here leaves this helper only; the calling damage function goes on, and the
    // test is marked as failed.
    const size_t e = RootEntry(r, name);
    ASSERT_NE(e, 0u) << name;
    const size_t len = Le(r.b, e + 8, 2);
    const size_t root = r.Find(0x90, "$I30");
    const size_t header = r.Value(root) + 16;
    // Bytes in use in the record, taken before the erase, as the zeros go in relative to the old
    // end.
    const size_t used = Le(r.b, 24, 4);
    r.b.erase(e, len);
    // Zeros behind the new end restore the record's size, so the last sector end stays where
    // Save() expects it.
    r.b.insert(used - len, std::string(len, '\0'));
    // Five sizes enclose the entry and must shrink together: the used and allocated sizes of the
    // index header, the length of the root's value, the length of the attribute, and the used
    // bytes of the record. If one kept its old value the damage would be a broken record instead
    // of a merely missing entry.
    PutLe(r.b, header + 4, 4, Le(r.b, header + 4, 4) - len);
    PutLe(r.b, header + 8, 4, Le(r.b, header + 8, 4) - len);
    PutLe(r.b, root + 16, 4, Le(r.b, root + 16, 4) - len);
    PutLe(r.b, root + 4, 4, Le(r.b, root + 4, 4) - len);
    PutLe(r.b, 24, 4, used - len);
    ASSERT_TRUE(r.Save());
}

// Rewrites the parent reference, the first 8 bytes of the first file name in the record. No
// directory index is touched, so the name and the entry that lists the file may disagree
// afterwards, which is what the damage functions want.
void SetParent(const std::string& img, const Geometry& g, uint32_t file, uint64_t ref) {
    Fixed r(img, g.RecordOffset(file), g.record);
    const size_t fn = r.Find(0x30);
    ASSERT_NE(fn, 0u);
    PutLe(r.b, r.Value(fn), 8, ref);
    ASSERT_TRUE(r.Save());
}

// A file reference holds the record number in the low 48 bits and the record's sequence number in
// the top 16. Record 64 with sequence 1 gives 0x0001000000000040.
uint64_t RefOf(const std::string& img, const Geometry& g, uint32_t n) {
    Fixed r(img, g.RecordOffset(n), g.record);
    return uint64_t{n} | Le(r.b, 16, 2) << 48;
}

// First cluster of the $MFT's own bitmap, attribute 0xB0 of record 0. Only the first run is used,
// which serves for low record numbers such as 66, whose bit is in byte 8.
uint64_t MftBitmapLcn(const std::string& img) {
    std::vector<ntfs_test::ToolAttr> attrs;
    EXPECT_TRUE(ntfs_test::NtfsInfoRuns(img, 0, &attrs));
    for (const auto& a : attrs)
        if (a.type == 0xB0 && !a.runs.empty())
            return uint64_t(a.runs[0].lcn);
    ADD_FAILURE() << "no $MFT bitmap runs";
    return 0;
}

// ---------------------------------------------------------------------------
// Damage

void LinkCountOff(const std::string& img, const Geometry& g) {
    // Byte 18 of the record is the link count. It goes from 1 to 2 while the file still has one
    // name and one entry, hence the expected "Should be 1 instead of 2".
    Fixed r(img, g.RecordOffset(Num(img, "/", "keep.bin")), g.record);
    PutLe(r.b, 18, 2, Le(r.b, 18, 2) + 1);
    ASSERT_TRUE(r.Save());
}

// keep.bin's record holds its name twice.
void DuplicatedName(const std::string& img, const Geometry& g) {
    Fixed r(img, g.RecordOffset(Num(img, "/", "keep.bin")), g.record);
    const size_t fn = r.Find(0x30);
    ASSERT_NE(fn, 0u);
    const size_t len = Le(r.b, fn + 4, 4);
    const size_t used = Le(r.b, 24, 4);
    // The copy must fit in the allocated size of the record, because the resize below cuts off
    // whatever the insert pushed past its end.
    ASSERT_LE(used + len, Le(r.b, 28, 4));
    std::string copy = r.b.substr(fn, len);
    // Attribute instance numbers must be unique in a record. The copy takes the next free number
    // from byte 40, and that counter moves on, so the repeated name is the only thing wrong here.
    const uint64_t instance = Le(r.b, 40, 2);
    PutLe(copy, 14, 2, instance);
    PutLe(r.b, 40, 2, instance + 1);
    r.b.insert(fn + len, copy);
    r.b.resize(g.record);
    PutLe(r.b, 24, 4, used + len);
    ASSERT_TRUE(r.Save());
}

// The root's entry for keep.bin tells another data size.
void StaleDuplicate(const std::string& img, const Geometry& g) {
    std::vector<ntfs_test::ToolAttr> attrs;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(img, 5, &attrs));
    // Type 0xA0 is the index allocation; its first run locates the root directory's index buffer.
    // Still 0 after the loop means the tool told of none, and the damage stops there.
    uint64_t lcn = 0;
    for (const auto& a : attrs)
        if (a.type == 0xA0 && !a.runs.empty())
            lcn = uint64_t(a.runs[0].lcn);
    ASSERT_NE(lcn, 0u);
    Fixed x(img, lcn * g.cluster, 4096);
    ASSERT_EQ(x.b.compare(0, 4, "INDX"), 0);
    const size_t at = x.b.find(Utf16("keep.bin"));
    ASSERT_NE(at, std::string::npos);
    // The name lies 66 bytes into the key, so this is the start of the duplicated file name; its
    // data size is at +48. For keep.bin the entry then tells 204096 bytes instead of 200000, while
    // the file's own record stays right.
    const size_t k = at - 66;
    PutLe(x.b, k + 48, 8, Le(x.b, k + 48, 8) + 4096);
    ASSERT_TRUE(x.Save());
}

void RemovedEntry(const std::string& img, const Geometry& g) {
    // d2's record still lists its other file, and other.txt still names d2 as its parent; that
    // name is what lets the check put the entry back in the same place.
    RemoveEntry(img, g, kD2, "other.txt");
}

void FreedDirectory(const std::string& img, const Geometry& g) {
    Fixed r(img, g.RecordOffset(kD1), g.record);
    // Clears only the in-use bit and leaves the directory bit beside it alone. The root still
    // lists d1, and f1 to f3 still name it as their parent.
    PutLe(r.b, 22, 2, Le(r.b, 22, 2) & ~uint64_t{1});
    ASSERT_TRUE(r.Save());
    // The bitmap has to agree with the record's flag, or the volume would carry a second kind of
    // damage. Record 66 is bit 2 of byte 8.
    const uint64_t at = MftBitmapLcn(img) * g.cluster + kD1 / 8;
    std::string bit = ReadAt(img, at, 1);
    bit[0] = char(uint8_t(bit[0]) & ~(1u << (kD1 % 8)));
    ASSERT_TRUE(WriteAt(img, at, bit));
}

// ca and cb list each other: cb's entry for cf names ca, whose name says
// it lives in cb.
void DirectoryCycle(const std::string& img, const Geometry& g) {
    // Both references are read before any edit. Neither record's sequence number changes below, so
    // they stay valid.
    const uint64_t ca = RefOf(img, g, kCa), cb = RefOf(img, g, kCb);
    Fixed r(img, g.RecordOffset(kCb), g.record);
    const size_t e = RootEntry(r, "cf");
    ASSERT_NE(e, 0u);
    PutLe(r.b, e, 8, ca);
    // "cf" and "ca" are equally long, so the name is replaced in place and no size in the index
    // changes. The entry was the only one for cf, which becomes an orphan as well.
    r.b.replace(e + 16 + 66, 4, Utf16("ca"));
    // The bit in the duplicated attributes that says the entry names a directory; cf was a plain
    // file and lacks it.
    PutLe(r.b, e + 16 + 56, 4, Le(r.b, e + 16 + 56, 4) | 0x10000000);
    ASSERT_TRUE(r.Save());
    // Now ca's only name says it lives in cb, so the entry for ca in the root no longer matches
    // and the pair is cut off from the root once that entry goes.
    SetParent(img, g, kCa, cb);
}

// d2's root tells a buffer size no index can have.
void CorruptIndexRoot(const std::string& img, const Geometry& g) {
    Fixed r(img, g.RecordOffset(kD2), g.record);
    const size_t root = r.Find(0x90, "$I30");
    ASSERT_NE(root, 0u);
    // The buffer size is at byte 8 of the root's value. The entries behind it are left as they
    // were.
    PutLe(r.b, r.Value(root) + 8, 4, 0);
    ASSERT_TRUE(r.Save());
}

// The last entry of zz's only index buffer points down at that buffer.
void IndexLoop(const std::string& img, const Geometry& g) {
    const uint32_t zz = Num(img, "/", "zz");
    ASSERT_NE(zz, 0u);
    std::vector<ntfs_test::ToolAttr> attrs;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(img, zz, &attrs));
    uint64_t lcn = 0;
    for (const auto& a : attrs)
        if (a.type == 0xA0 && !a.runs.empty())
            lcn = uint64_t(a.runs[0].lcn);
    ASSERT_NE(lcn, 0u);
    Fixed x(img, lcn * g.cluster, 4096);
    ASSERT_EQ(x.b.compare(0, 4, "INDX"), 0);
    // In an index buffer the index header starts at byte 24, behind the block's own header; the
    // entry offsets count from there.
    const size_t header = 24;
    size_t e = header + Le(x.b, header, 4);
    const size_t used = Le(x.b, header + 4, 4);
    while ((Le(x.b, e + 12, 2) & 2) == 0) {
        ASSERT_NE(Le(x.b, e + 8, 2), 0u);
        e += Le(x.b, e + 8, 2);
    }
    // The closing entry has no key, so it is 16 bytes long. A child pointer takes the last 8 bytes
    // of an entry, which makes it 24 bytes with the pointer at +16; the used size grows by the
    // same 8.
    ASSERT_EQ(Le(x.b, e + 8, 2), 16u);
    ASSERT_LE(used + 8, Le(x.b, header + 8, 4));
    PutLe(x.b, e + 12, 2, Le(x.b, e + 12, 2) | 1);
    PutLe(x.b, e + 8, 2, 24);
    // Flag 1 says that a child follows, and cluster 0 of the allocation is the start of this very
    // buffer. A walk that does not remember where it has been would never come back from it.
    PutLe(x.b, e + 16, 8, 0);
    PutLe(x.b, header + 4, 4, used + 8);
    ASSERT_TRUE(x.Save());
}

// Declared ahead because EverythingLost() calls it before its definition.
void OrphanWithoutParent(const std::string& img, const Geometry& g);

// The root's index buffer loses the root's own entry ".".
void RootSelfEntryGone(const std::string& img, const Geometry& g) {
    std::vector<ntfs_test::ToolAttr> attrs;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(img, 5, &attrs));
    uint64_t lcn = 0;
    for (const auto& a : attrs)
        if (a.type == 0xA0 && !a.runs.empty())
            lcn = uint64_t(a.runs[0].lcn);
    ASSERT_NE(lcn, 0u);
    Fixed x(img, lcn * g.cluster, 4096);
    const size_t header = 24;
    size_t e = header + Le(x.b, header, 4);
    const size_t used = Le(x.b, header + 4, 4);
    while ((Le(x.b, e + 12, 2) & 2) == 0) {
        // The low half of the reference is record 5 and the name is the single character ".". If
        // the loop runs to the closing entry instead, the assertion on the record number below
        // reports it.
        if (Le(x.b, e, 4) == 5 && uint8_t(x.b[e + 16 + 64]) == 1 && x.b[e + 16 + 66] == '.')
            break;
        e += Le(x.b, e + 8, 2);
    }
    ASSERT_EQ(Le(x.b, e, 4), 5u) << "no entry for the root";
    // An entry that points to a child buffer cannot just be cut out, since the names below it
    // would go too.
    ASSERT_EQ(Le(x.b, e + 12, 2) & 1, 0u) << "a node entry";
    const size_t len = Le(x.b, e + 8, 2);
    x.b.erase(e, len);
    // The zeros keep the buffer at 4096 bytes. Unlike RemoveEntry(), only the used size shrinks:
    // the allocated size describes the buffer, which stays as large as it was.
    x.b.insert(header + used - len, std::string(len, '\0'));
    PutLe(x.b, header + 4, 4, used - len);
    ASSERT_TRUE(x.Save());
}

// Three lost files of one gone folder, a lost folder and a lone orphan.
void EverythingLost(const std::string& img, const Geometry& g) {
    // The three touch different records: d1; ca and cb; d2 and solo.bin. Each damage therefore
    // finds its directory as wimapply left it.
    FreedDirectory(img, g);
    DirectoryCycle(img, g);
    OrphanWithoutParent(img, g);
}

void OrphanWithoutParent(const std::string& img, const Geometry& g) {
    // The number has to be looked up by path first, since the entry is gone after the next step.
    const uint32_t solo = Num(img, "/d2", "solo.bin");
    ASSERT_NE(solo, 0u);
    RemoveEntry(img, g, kD2, "solo.bin");
    SetParent(img, g, solo, 200);  // a record never used
}

// ---------------------------------------------------------------------------
// Volumes

// What CatSha gives for a path that is not there (the hash of nothing).
const std::string kNoFile = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Files whose content is compared before and after a repair. Some cases move one of them, such as
// /d1/f1.txt when d1 is freed; it then has no content under its old path and is left out of the
// comparison.
const std::vector<std::string> kKept = {"/keep.bin", "/two.bin", "/d2/other.txt", "/d1/f1.txt",
                                        "/ca/cb/cf"};

// A 64 MiB volume with a small tree (found.000 already in the root when
// asked), made once per kind.
const std::string& Pristine(bool withFound) {
    // Both statics live until the program ends, so the images outlast the test that first asked
    // for them. The returned path stays valid when the second kind is added, because a map does
    // not move its elements. The image is shared: tests work on a CopyOf() it.
    static std::map<bool, std::string> made;
    static plat::testing::TempDir dir;
    auto it = made.find(withFound);
    if (it != made.end())
        return it->second;
    const std::string src = dir / (withFound ? "srcf" : "src");
    const std::string img = dir / (withFound ? "basef.img" : "base.img");
    // The plain kind gets a found.x in place of found.000, so both trees have the same number of
    // folders. The contents are random, so tests compare with hashes taken from this image. Each
    // name in zz has 41 characters and needs an entry of 168 bytes (16 + 66 + 82, rounded up to
    // 8); twenty take 3360, too many for a 1024-byte record but within one 4096-byte buffer, which
    // IndexLoop() relies on.
    std::string cmd = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                      " && mkdir -p d1 d2 ca/cb" + (withFound ? " found.000" : " found.x") +
                      " && head -c 200000 /dev/urandom > keep.bin && head -c 5000 /dev/urandom "
                      "> two.bin && for f in f1 f2 f3; do head -c 3000 /dev/urandom > d1/$f.txt; "
                      "done && head -c 7000 /dev/urandom > d2/solo.bin && echo x > d2/other.txt "
                      "&& echo y > ca/cb/cf && mkdir zz && for i in $(seq -w 1 20); do echo $i > "
                      "zz/entry-$i-with-a-longer-name-for-the-index; done";
    std::string log;
    EXPECT_EQ(RunShell(cmd, &log), 0) << log;
    ntfs_test::ImageSpec spec;
    spec.bytes = 64ull << 20;
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    EXPECT_EQ(RunShell("wimcapture " + Quote(src) + " " + Quote(dir / "t.wim") +
                           " >/dev/null && wimapply " + Quote(dir / "t.wim") + " 1 " + Quote(img) +
                           " >/dev/null",
                       &log),
              0)
        << log;
    // The damage functions and the expected messages use these record numbers as constants. If the
    // tree or the order of the tool changes, it shows here and not as a puzzling failure in some
    // repair.
    EXPECT_EQ(Num(img, "/", "ca"), kCa);
    EXPECT_EQ(Num(img, "/ca", "cb"), kCb);
    EXPECT_EQ(Num(img, "/", "d1"), kD1);
    EXPECT_EQ(Num(img, "/", "d2"), kD2);
    return made[withFound] = img;
}

std::string CopyOf(const plat::testing::TempDir& dir, const std::string& from,
                   const std::string& name) {
    // An existing file of that name is overwritten, which lets the power cut test start each round
    // from fresh damage under one name.
    const std::string to = dir / name;
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(from) + " " + Quote(to)), 0);
    return to;
}

std::string ImageSha(const std::string& img) {
    std::string out;
    EXPECT_EQ(RunShellStdout("sha256sum " + Quote(img), &out), 0);
    // The output is the hash of 64 hex digits followed by the path, and the path differs between
    // copies.
    return out.substr(0, 64);
}

// The names of a directory as ntfsls gives them.
std::vector<std::string> Listing(const std::string& img, const std::string& path) {
    std::string out;
    std::vector<std::string> names;
    // A directory that cannot be listed gives one impossible name, so it differs from an empty one
    // when whole listings are compared.
    if (RunShellStdout("ntfsls -f -p " + Quote(path) + " " + Quote(img) + " 2>/dev/null", &out) !=
        0)
        return {"<no such directory>"};
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        if (!line.empty() && line != "." && line != "..")
            names.push_back(line);
        at = end + 1;
    }
    return names;
}

// Also false when the directory itself is missing, so a negative expectation does not tell which
// of the two is gone.
bool Lists(const std::string& img, const std::string& path, const std::string& name) {
    for (const auto& n : Listing(img, path))
        if (n == name)
            return true;
    return false;
}

// What the record pass leaves for the passes here, by a walk over the
// records through the driver.
Result FillTables(CCheckNtfs* c, bool* changed) {
    *changed = false;
    // Both limits hold: IndexedRecords has only IndexedBits bits, and records past m_UsedRecords
    // were never used.
    for (uint32_t i = 0; i < c->IndexedBits && i < c->m_UsedRecords; ++i) {
        std::vector<uint8_t> raw(c->m_RecordSize);
        bool damaged = false;
        // A record that cannot be read leaves its table entries untouched and the walk goes on;
        // the tables then say nothing about it.
        if (c->ReadWriteRecord(i, raw.data(), VOZD::RW_READ, &damaged) != api::kOk)
            continue;
        const uint16_t flags = uint16_t(raw[22] | raw[23] << 8);
        // The reference to the base record, 8 little-endian bytes at 32. It is 0 in a base record;
        // any other value marks an extension record, whose attributes are met through its base
        // below and would be counted twice if it were walked on its own.
        uint64_t base = 0;
        for (int k = 7; k >= 0; --k)
            base = base << 8 | raw[32 + k];
        if ((flags & 1) == 0 || base != 0)
            continue;
        CFileMFTRecord* rec = c->CreateFileMFTRecord(i);
        if (rec == nullptr)
            return api::kErrNoMemory;
        VOZD::CAutoFileMFTRecord hold(rec);
        // A record that already has its image is used as it is; only a new one is read.
        if (rec->Image() == nullptr && rec->Init(i) != api::kOk)
            continue;
        // The count as stored, not as found, so a wrong one reaches the passes here; pNamesLeft
        // below gets the number of names really present. For the duplicated name these are 1 and
        // 2.
        c->pLinksLeft[i] = rec->LinkCount();
        if (rec->LinkCount() == 0)
            c->UnlinkedRecords.Add(i, 1);
        const VOZD::AttributeListEntry* cursor = nullptr;
        // The cursor follows the attribute list, so names and indexes that were moved to extension
        // records are met too.
        for (const VOZD::Attribute* a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
             a = rec->EnumAttributesEx(a, &cursor)) {
            if (a->Type() == VOZD::kAttrFileName)
                ++c->pNamesLeft[i];
            // One bit per record: record 67 is bit 3 of byte 8. Either index attribute is enough,
            // so a folder that has lost its root but kept its allocation is still visited.
            if (a->Type() == VOZD::kAttrIndexRoot || a->Type() == VOZD::kAttrIndexAllocation)
                c->IndexedRecords[i / 8] |= uint8_t(1u << (i % 8));
            if (a->Type() == VOZD::kAttrObjectId)
                c->ObjIdRecords.Add(i, 1);
        }
    }
    return api::kOk;
}

// The order matters: the directory pass needs the filled tables, and the orphan pass works on what
// the directory pass found. The root is opened just before the orphans, and an error there is
// returned without trying to recover any.
std::vector<Pass> DirPasses() {
    return {
        FillTables,
        [](CCheckNtfs* c, bool* ch) { return c->VerifyDirs(ch); },
        [](CCheckNtfs* c, bool* ch) {
            const Result r = c->OpenRoot();
            return r != api::kOk ? r : c->RecoverOrphans(ch);
        },
    };
}

// The passes with the check's closing status rules.
Result Check(Prepared& p) {
    // Something left undone outweighs whatever status the passes ended with, so a partly repaired
    // volume is not reported as repaired. An error from a pass is returned with the status as it
    // was.
    Result r = RunPasses(p.check, DirPasses());
    if (r == api::kOk && p.check->bLeftUnrepaired)
        p.check->Info.Status = VOZD::kCheckErrorsLeft;
    return r;
}

// ---------------------------------------------------------------------------
// Damage found without fix, repaired with it

struct Case {
    // Also the key for CaseNamed() and the source of the test's name, where each character that is
    // no letter or digit becomes '_'. Two cases must still differ after that.
    const char* what;
    void (*apply)(const std::string&, const Geometry&);
    bool withFound;
    uint32_t foundStatus;  // without fix
    // Text the check without fix must have said; an empty string means that no message is looked
    // for.
    const char* said;
    // What the tools show after the repair: a directory and a name in it.
    const char* dir;
    const char* name;
    // Given to the run without fix and to the repairing run, but not to the run that confirms the
    // result.
    uint64_t options = 0;
    // A file that moved, with its old and new path.
    const char* from = nullptr;
    // Equal paths mean that the file must stay where it is and keep its content through a rebuilt
    // index. With a null `from` no content is followed.
    const char* to = nullptr;
};

// The numbers in the texts are record numbers: 0x40 is ca (64), 0x43 is d2 (67). The expected
// folders follow the order of naming: with only the cycle, ca becomes dir000.chk, but when
// everything is lost the files of d1 take dir000.chk first and ca becomes dir001.chk. With
// found.000 already in the root, the next number is used.
const Case kCases[] = {
    {"link count off by one", LinkCountOff, false, VOZD::kCheckMinorErrors,
     "\"keep.bin\" has incorrect hardlinks count. Should be 1 instead of 2.", "/", "keep.bin",
     VOZD::kChkReportMinor},
    {"stale duplicated information", StaleDuplicate, false, VOZD::kCheckMinorErrors, "", "/",
     "keep.bin"},
    {"duplicated name", DuplicatedName, false, VOZD::kCheckErrorsLeft,
     "Deleting duplicated file name \"keep.bin\" in file 0x", "/", "keep.bin"},
    {"removed entry", RemovedEntry, false, VOZD::kCheckErrorsLeft,
     "Recovering orphaned file \"other.txt\"", "/d2", "other.txt"},
    {"freed directory", FreedDirectory, false, VOZD::kCheckErrorsLeft, "(MFT record is free)",
     "/found.000/dir000.chk", "f2.txt", 0, "/d1/f2.txt", "/found.000/dir000.chk/f2.txt"},
    {"freed directory with found.000 taken", FreedDirectory, true, VOZD::kCheckErrorsLeft,
     "(MFT record is free)", "/found.001/dir000.chk", "f3.txt", 0, "/d1/f3.txt",
     "/found.001/dir000.chk/f3.txt"},
    {"directory cycle", DirectoryCycle, false, VOZD::kCheckErrorsLeft, "Deleting entry 0x40 \"ca\"",
     "/found.000/dir000.chk/cb", "cf", 0, "/ca/cb/cf", "/found.000/dir000.chk/cb/cf"},
    {"corrupt index root", CorruptIndexRoot, false, VOZD::kCheckErrorsLeft,
     "Removing corrupt index \"$I30\" in file 0x43", "/d2", "solo.bin", 0, "/d2/other.txt",
     "/d2/other.txt"},
    {"index buffer looping to itself", IndexLoop, false, VOZD::kCheckErrorsLeft, "", "/zz",
     "entry-07-with-a-longer-name-for-the-index", 0,
     "/zz/entry-13-with-a-longer-name-for-the-index",
     "/zz/entry-13-with-a-longer-name-for-the-index"},
    {"lost files grouped and named", EverythingLost, false, VOZD::kCheckErrorsLeft, "",
     "/found.000/dir001.chk/cb", "cf", 0, "/d2/solo.bin", "/found.000/fil000.chk"},
    {"root's own entry gone", RootSelfEntryGone, false, VOZD::kCheckErrorsLeft,
     "Recovering orphaned file \".\" (0x5)", "/", "keep.bin"},
    {"orphan whose parent is gone", OrphanWithoutParent, false, VOZD::kCheckErrorsLeft,
     "Recovering 1 lost files/directories...", "/found.000", "fil000.chk", 0, "/d2/solo.bin",
     "/found.000/fil000.chk"},
};

class DirDamage : public ::testing::TestWithParam<Case> {};

// Three runs on one image: the first must report the damage and write nothing, the second must
// repair it, and the third must find nothing more. Only then do the outside tools judge the
// volume, so a repair that merely satisfies the check itself is not enough.
TEST_P(DirDamage, FoundWithoutFixRepairedWithFix) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsls", "ntfscat", "ntfsinfo", "ntfsfix",
                     "ntfsresize", "fls");
    const Case& c = GetParam();
    plat::testing::TempDir dir;
    // The undamaged image is the reference. Its hashes are taken by path here, because after the
    // damage some of these paths no longer lead to their files.
    const std::string& base = Pristine(c.withFound);
    std::map<std::string, std::string> sums;
    for (const auto& f : kKept)
        sums[f] = CatSha(base, f);
    const std::string moved = c.from != nullptr ? CatSha(base, c.from) : "";
    const std::string img = CopyOf(dir, base, "case.img");
    c.apply(img, ReadGeometry(img));
    testing_services::EngineServices env;
    {
        // Taken after the damage and before the check, so that the comparison below covers the
        // whole run, the preparation included.
        const std::string before = ImageSha(img);
        Prepared p(env, img, false, c.options);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(Check(p), api::kOk);
        EXPECT_EQ(p.check->Info.Status, c.foundStatus);
        if (*c.said != 0) {
            EXPECT_TRUE(p.sink.Said(c.said)) << c.said;
        }
        EXPECT_EQ(p.dev.writes, 0u);
        EXPECT_EQ(ImageSha(img), before);
    }
    {
        Prepared p(env, img, true, c.options);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(Check(p), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckRepaired);
        EXPECT_FALSE(p.check->bLeftUnrepaired);
    }
    {
        // A new check on the repaired image, with no state carried over from the repair.
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(Check(p), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckClean);
        // On failure, the messages of the check tell what it still objects to.
        if (p.check->Info.Status != VOZD::kCheckClean)
            for (const auto& m : p.sink.messages)
                ADD_FAILURE() << m.second;
    }
    std::string out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
    EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
    EXPECT_EQ(RunShellStdout("fls -r -p " + Quote(img), &out), 0) << out;
    EXPECT_TRUE(Lists(img, c.dir, c.name)) << c.dir << "/" << c.name;
    for (const auto& f : kKept) {
        const std::string now = CatSha(img, f);
        // A path that is gone is no fault here, as the file may have been moved; the case's own
        // `to` path covers that. Content that is still there must be the same.
        if (now != kNoFile) {
            EXPECT_EQ(now, sums[f]) << f;
        }
    }
    if (c.from != nullptr) {
        EXPECT_FALSE(moved.empty());
        EXPECT_EQ(CatSha(img, c.to), moved) << c.to;
    }
}

INSTANTIATE_TEST_SUITE_P(Check, DirDamage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // Test names may hold only letters, digits and '_'. The cast keeps
                             // isalnum away from negative values, for which it is not defined.
                             std::string n;
                             for (const char* s = i.param.what; *s != 0; ++s)
                                 n += std::isalnum(uint8_t(*s)) ? *s : '_';
                             return n;
                         });

// ---------------------------------------------------------------------------
// The lost-file pass without fix, and on request deleting

// The three passes without the stop of a finding, as a check would reach
// the lost files.
Result AllPasses(CCheckNtfs* c) {
    for (const Pass& pass : DirPasses()) {
        // Only an error stops the loop. What a pass reports through `changed` is dropped, so the
        // orphan pass runs even when the directory pass has found damage.
        bool changed = false;
        const Result r = pass(c, &changed);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

TEST(CheckLostFiles, WithoutFixNothingIsMadeAndTheFolderNamedIsTheFirstFree) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    struct Row {
        bool withFound;
        void (*apply)(const std::string&, const Geometry&);
        uint64_t options;
        // The rows differ in what the report must name: found.000, or found.001 when the first is
        // taken; with deletion asked for, a count of 3 although nothing is freed; and for the
        // cycle both the loop and cf, the file whose entry was overwritten.
        std::vector<std::string> said;
    } const rows[] = {
        {false,
         FreedDirectory,
         0,
         {"Recovering 3 lost files/directories...",
          "Can't create \"found.000\" to restore lost files."}},
        {true, FreedDirectory, 0, {"Can't create \"found.001\" to restore lost files."}},
        {false, FreedDirectory, VOZD::kChkDeleteLost, {"Deleted 3 orphans."}},
        {false,
         DirectoryCycle,
         0,
         {"Detected 1 cycle(s) in directories tree.", "Recovering orphaned file \"cf\""}},
    };
    testing_services::EngineServices env;
    for (const Row& row : rows) {
        plat::testing::TempDir dir;
        const std::string img = CopyOf(dir, Pristine(row.withFound), "case.img");
        row.apply(img, ReadGeometry(img));
        const std::string before = ImageSha(img);
        Prepared p(env, img, false, row.options);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(AllPasses(p.check), api::kOk);
        for (const auto& text : row.said)
            EXPECT_TRUE(p.sink.Said(text)) << text;
        // The text ends in an open quote, so it covers folders of every name: a run without fix
        // may say what it could not create, but not that it created it.
        EXPECT_FALSE(p.sink.Said("Created \""));
        EXPECT_EQ(p.dev.writeCalls, 0u);
        EXPECT_EQ(ImageSha(img), before);
    }
}

bool RecordInUse(const std::string& img, const Geometry& g, uint32_t n) {
    // Reads the flag in the record itself; the $MFT's bitmap is not consulted.
    Fixed r(img, g.RecordOffset(n), g.record);
    return (Le(r.b, 22, 2) & 1) != 0;
}

TEST(CheckLostFiles, DeletingOnRequestFreesTheLostFilesAndKeepsTheRest) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    ORV_REQUIRE_TOOL("ntfsls");
    struct Row {
        void (*apply)(const std::string&, const Geometry&);
        // The count is of lost items, not of freed records: for the cycle it is 1, for ca, though
        // the records of ca, cb and cf all go.
        const char* said;
        // Files (directory, name) that go, and a directory that goes.
        std::vector<std::pair<std::string, std::string>> gone;
        const char* goneDir;
    } const rows[] = {
        {FreedDirectory,
         "Deleted 3 orphans.",
         {{"/d1", "f1.txt"}, {"/d1", "f2.txt"}, {"/d1", "f3.txt"}},
         "d1"},
        // The lost folder is emptied level by level, then goes itself.
        {DirectoryCycle,
         "Deleted 1 orphans.",
         {{"/", "ca"}, {"/ca", "cb"}, {"/ca/cb", "cf"}},
         "ca"},
    };
    testing_services::EngineServices env;
    for (const Row& row : rows) {
        plat::testing::TempDir dir;
        const std::string& base = Pristine(false);
        const std::string img = CopyOf(dir, base, "case.img");
        const Geometry g = ReadGeometry(img);
        row.apply(img, g);
        {
            Prepared p(env, img, true, VOZD::kChkDeleteLost);
            ASSERT_EQ(p.result, api::kOk);
            EXPECT_EQ(Check(p), api::kOk);
            EXPECT_EQ(p.check->Info.Status, VOZD::kCheckRepaired);
            EXPECT_TRUE(p.sink.Said(row.said)) << row.said;
        }
        for (const auto& [d, f] : row.gone) {
            // The numbers come from the undamaged image, where the paths still exist. The copy has
            // the same records, so they hold there as well.
            const uint32_t n = Num(base, d, f);
            ASSERT_NE(n, 0u);
            EXPECT_FALSE(RecordInUse(img, g, n)) << d << "/" << f;
        }
        EXPECT_TRUE(RecordInUse(img, g, Num(base, "/", "keep.bin")));
        // Deleting must take the place of naming: no folder for lost files may appear, and the
        // entry that led to the lost folder must be gone from the root.
        EXPECT_FALSE(Lists(img, "/", "found.000"));
        EXPECT_FALSE(Lists(img, "/", row.goneDir));
        {
            // The same request again must find nothing more to delete, which shows that the first
            // run did not leave lost files behind.
            Prepared p(env, img, true, VOZD::kChkDeleteLost);
            ASSERT_EQ(p.result, api::kOk);
            EXPECT_EQ(Check(p), api::kOk);
            EXPECT_EQ(p.check->Info.Status, VOZD::kCheckClean);
        }
        std::string out;
        EXPECT_TRUE(FixDryClean(img, &out)) << out;
        EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
        EXPECT_EQ(CatSha(img, "/keep.bin"), CatSha(base, "/keep.bin"));
        EXPECT_EQ(CatSha(img, "/d2/other.txt"), CatSha(base, "/d2/other.txt"));
    }
}

// $Quota's name points at a record that is not there and $Extend lists it
// no more: the check reports it and leaves it named and in use.
TEST(CheckLostFiles, SystemFilesAreNeverMadeLost) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(false), "case.img");
    const Geometry g = ReadGeometry(img);
    const uint32_t quota = FindRecordByName(img, g, "$Quota");
    ASSERT_NE(quota, 0u);
    // Record 11 is $Extend. Together with the changed parent this is the damage of
    // OrphanWithoutParent(), done to a system file, so only the kind of file can explain a
    // different outcome.
    RemoveEntry(img, g, 11, "$Quota");
    SetParent(img, g, quota, 200);
    testing_services::EngineServices env;
    Prepared p(env, img, true);
    ASSERT_EQ(p.result, api::kOk);
    EXPECT_EQ(Check(p), api::kOk);
    // Errors remain even though the run was allowed to fix, because the file is deliberately not
    // linked anywhere.
    EXPECT_EQ(p.check->Info.Status, VOZD::kCheckErrorsLeft);
    EXPECT_TRUE(p.sink.Said("is not linked and stays as it is."));
    EXPECT_FALSE(p.sink.Said("Created \"found"));
    EXPECT_TRUE(RecordInUse(img, g, quota));
    Fixed r(img, g.RecordOffset(quota), g.record);
    // The record being in use is not enough: its file name attribute must have survived too.
    EXPECT_NE(r.Find(0x30), 0u);
}

TEST(CheckLostFiles, GroupFoldersComeFirstThenLostFoldersThenFiles) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    ORV_REQUIRE_TOOL("ntfsls");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(false), "case.img");
    EverythingLost(img, ReadGeometry(img));
    testing_services::EngineServices env;
    Prepared p(env, img, true);
    ASSERT_EQ(p.result, api::kOk);
    EXPECT_EQ(Check(p), api::kOk);
    EXPECT_TRUE(p.sink.Said("Created \"dir000.chk\" subfolder for lost files."));
    // The five are f1, f2 and f3 of d1, the folder ca and solo.bin. The file cf is not among them,
    // since its own name still leads it back into cb.
    EXPECT_TRUE(p.sink.Said("Recovered 5 files."));
    const std::vector<std::string> want = {"dir000.chk", "dir001.chk", "fil000.chk"};
    // The files of d1 share the first folder, ca gets the next number, and solo.bin, which has no
    // companions, is numbered as a file. The whole listing is compared, so an extra folder would
    // fail as well.
    EXPECT_EQ(Listing(img, "/found.000"), want);
    const std::vector<std::string> group = {"f1.txt", "f2.txt", "f3.txt"};
    EXPECT_EQ(Listing(img, "/found.000/dir000.chk"), group);
}

// Past 4096 folders the rest stay lost, and the check says the volume is
// not repaired; the next check names them in a folder of its own.
TEST(CheckLostFiles, PastTheLastNumberTheRestStayLost) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    ORV_REQUIRE_TOOL("ntfsls");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(false), "case.img");
    EverythingLost(img, ReadGeometry(img));
    testing_services::EngineServices env;
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        // 4095 is 0xFFF, the last number to give out. The group folder for d1 becomes dirFFF.chk
        // and brings the count to 4096, so neither ca nor solo.bin gets a name in this run.
        p.check->LostFolders = 4095;
        EXPECT_EQ(Check(p), api::kOk);
        EXPECT_TRUE(p.sink.Said("Created \"dirFFF.chk\" subfolder for lost files."));
        EXPECT_TRUE(p.sink.Said("To many losts: 0 files and 4096 dirs (more than 4096)."));
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckErrorsLeft);
    }
    // The files whose folder still got a number are in place; stopping later must not undo them.
    EXPECT_TRUE(Lists(img, "/found.000/dirFFF.chk", "f1.txt"));
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(Check(p), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckRepaired);
    }
    // The second check counts from 0 again, but found.000 exists by now, so the two that were left
    // over start a new folder, found.001.
    EXPECT_TRUE(Lists(img, "/found.001", "dir000.chk"));
    EXPECT_TRUE(Lists(img, "/found.001", "fil000.chk"));
}

// Edges as the directory pass would leave them: a cycle between ca and cb,
// a folder naming itself, the root's own entry, and the root listed by a
// folder it does not reach.
TEST(CheckCycles, CutEdgesOfChildrenWithOtherNamesLeaveNothingLost) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    testing_services::EngineServices env;
    for (bool fix : {false, true}) {
        plat::testing::TempDir dir;
        const std::string img = CopyOf(dir, Pristine(false), "case.img");
        Prepared p(env, img, fix);
        ASSERT_EQ(p.result, api::kOk);
        // The passes are not run here, so the root is opened by hand before the cycles are looked
        // at.
        ASSERT_EQ(p.check->OpenRoot(), api::kOk);
        // The edges exist in memory only; the directories in the image are sound.
        for (auto [from, to] : std::vector<std::pair<uint32_t, uint32_t>>{
                 {5, 5}, {5, kCa}, {kCa, kCb}, {kCb, kCa}, {kD1, 5}, {kD2, kD2}})
            ASSERT_EQ(p.check->AddDirEdge(from, to), api::kOk);
        bool changed = false;
        EXPECT_EQ(p.check->BreakCycles(&changed), api::kOk);
        // True without fix as well: it tells of a finding, not of a write.
        EXPECT_TRUE(changed);
        // The two are ca with cb, and d2 naming itself. The root's own entry does not count as a
        // cycle, nor does the edge from d1, because no edge leads from the root to d1 here.
        EXPECT_TRUE(p.sink.Said("Detected 2 cycle(s) in directories tree."));
        EXPECT_TRUE(p.sink.Said("Removing the root folder's entry in folder 0x42."));
        EXPECT_TRUE(p.check->RootParents.Lookup(kD1));
        // Only d1 (0x42) is remembered as listing the root; the root's entry for itself is normal.
        EXPECT_EQ(p.check->RootParents.GetTotalNums(), 1u);
        // Every child keeps its name in the tree: none is lost.
        EXPECT_EQ(p.check->LostRecords.GetTotalNums(), 0u);
        // Of the two edges in the loop the one leading back is cut. The edge from ca to cb stays,
        // as cb is reached from the root through it.
        EXPECT_FALSE(p.check->DirGraph.HasEdge(kCb, kCa));
        EXPECT_FALSE(p.check->DirGraph.HasEdge(kD1, 5));
        EXPECT_TRUE(p.check->DirGraph.HasEdge(kCa, kCb));
        // Brings out what is still held back before the tools read the image.
        EXPECT_EQ(p.check->Flush(false), api::kOk);
        std::string out;
        // The tree on disk must have kept the children whose edges were cut in memory.
        EXPECT_TRUE(Lists(img, "/ca", "cb"));
        EXPECT_TRUE(Lists(img, "/", "d2"));
        EXPECT_TRUE(FixDryClean(img, &out)) << out;
    }
}

// ---------------------------------------------------------------------------
// Repairs cut after every write

class DirPowerCut : public ::testing::TestWithParam<Case> {};

// A first full repair counts the writes. Then one round per write starts again from the same
// damage, lets only the first k through, and asks the next check to finish the work. The check
// after that must find the volume clean.
TEST_P(DirPowerCut, TheNextCheckFinishesARepairCutAtEveryWrite) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    const Case& c = GetParam();
    plat::testing::TempDir dir;
    const std::string& base = Pristine(c.withFound);
    const std::string damaged = CopyOf(dir, base, "damaged.img");
    c.apply(damaged, ReadGeometry(damaged));
    testing_services::EngineServices env;
    uint64_t writes = 0;
    {
        const std::string img = CopyOf(dir, damaged, "full.img");
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        // Writes made while preparing are taken off, so `writes` counts only those of the passes.
        const uint64_t before = p.dev.writes;
        ASSERT_EQ(Check(p), api::kOk);
        writes = p.dev.writes - before;
    }
    // With no writes the loop below would test nothing and still pass.
    ASSERT_GT(writes, 0u);
    const std::string keep = CatSha(base, "/keep.bin");
    // At k = 0 no write of the passes gets through, and at the last k only the final one is
    // missing.
    for (uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = CopyOf(dir, damaged, "cut.img");
        {
            Prepared p(env, img, true);
            ASSERT_EQ(p.result, api::kOk);
            // The limit is an absolute count, so the writes of the preparation are added to k. How
            // this check ends does not matter; only the image it leaves does.
            p.dev.writeLimit = p.dev.writes + k;
            (void)Check(p);
        }
        {
            Prepared p(env, img, true);
            ASSERT_EQ(p.result, api::kOk);
            EXPECT_EQ(Check(p), api::kOk);
            // Clean is allowed because a late cut can leave nothing to repair; errors that stay
            // are not.
            EXPECT_TRUE(p.check->Info.Status == VOZD::kCheckRepaired ||
                        p.check->Info.Status == VOZD::kCheckClean)
                << p.check->Info.Status;
        }
        {
            Prepared p(env, img, true);
            ASSERT_EQ(p.result, api::kOk);
            EXPECT_EQ(Check(p), api::kOk);
            // One check must have been enough to finish the repair, so this one may not find any
            // more.
            EXPECT_EQ(p.check->Info.Status, VOZD::kCheckClean);
        }
        EXPECT_EQ(CatSha(img, "/keep.bin"), keep);
        // A file that moved is found in one of the lost-files folders (a
        // cut may leave an empty one behind).
        if (c.from != nullptr && CatSha(img, c.from) == kNoFile) {
            // The path below the folder, as "/dir000.chk/f2.txt".
            const std::string below = std::string(c.to).substr(std::string("/found.000").size());
            // Removing the first 10 characters of "/found.000/dir000.chk/f2.txt" leaves the part
            // below the folder, which is tried under each of the three folders. If none has the
            // file, the hash of nothing remains and the comparison fails.
            std::string sha;
            for (const char* folder : {"/found.000", "/found.001", "/found.002"})
                if ((sha = CatSha(img, folder + below)) != kNoFile)
                    break;
            EXPECT_EQ(sha, CatSha(base, c.from));
        }
    }
}

const Case& CaseNamed(const std::string& what) {
    // Returns the row itself, not a copy. A text that matches no row yields the first one, so the
    // names given at the instantiation must be spelled exactly as in `what`.
    for (const Case& c : kCases)
        if (what == c.what)
            return c;
    return kCases[0];
}

INSTANTIATE_TEST_SUITE_P(Check, DirPowerCut,
                         ::testing::Values(CaseNamed("removed entry"), CaseNamed("freed directory"),
                                           CaseNamed("directory cycle"),
                                           CaseNamed("orphan whose parent is gone")),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // The same naming rule as for DirDamage: what a test name cannot hold
                             // becomes '_'.
                             std::string n;
                             for (const char* t = i.param.what; *t != 0; ++t)
                                 n += std::isalnum(uint8_t(*t)) ? *t : '_';
                             return n;
                         });

// ---------------------------------------------------------------------------
// Sound volumes, and a directory that cannot be read

TEST(CheckDirs, SoundVolumesAreCleanAndUntouched) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    testing_services::EngineServices env;
    for (bool withFound : {false, true})
        for (bool fix : {false, true}) {
            plat::testing::TempDir dir;
            const std::string img = CopyOf(dir, Pristine(withFound), "case.img");
            const std::string before = ImageSha(img);
            // Minor findings are asked for too, so that even a harmless complaint about a sound
            // volume would show up in the messages.
            Prepared p(env, img, fix, VOZD::kChkReportMinor);
            ASSERT_EQ(p.result, api::kOk);
            // Counted from here because preparing with fix may write by itself; for the same
            // reason the hash of the image is compared only without fix.
            const uint64_t writes = p.dev.writes;
            EXPECT_EQ(AllPasses(p.check), api::kOk);
            // AllPasses() does not apply the closing rules of Check(), so the status still has its
            // starting value unless a pass found something.
            EXPECT_EQ(p.check->Info.Status, VOZD::kCheckNotSupported) << "status untouched";
            EXPECT_FALSE(p.check->bLeftUnrepaired);
            EXPECT_EQ(p.dev.writes, writes) << "fix " << fix;
            // Guards against passing for the wrong reason: the directories must really have been
            // visited.
            EXPECT_GT(p.check->Info.Directories, 0u);
            EXPECT_FALSE(p.sink.Said("orphan"));
            EXPECT_FALSE(p.sink.Said("incorrect"));
            if (!fix) {
                EXPECT_EQ(ImageSha(img), before);
            }
        }
}

// A folder whose record cannot be read ends the check with the error: its
// files are not taken for lost ones.
TEST(CheckDirs, AnUnreadableFolderEndsTheCheck) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(false), "case.img");
    const Geometry g = ReadGeometry(img);
    testing_services::EngineServices env;
    Prepared p(env, img, true);
    ASSERT_EQ(p.result, api::kOk);
    bool changed = false;
    // The tables are filled while the folder can still be read; otherwise the walk would skip it
    // and the directory pass would not know of it.
    ASSERT_EQ(FillTables(p.check, &changed), api::kOk);
    // The walk let go of every record it read: the folder's is read again.
    p.dev.failReads.push_back({g.RecordOffset(kD2), g.record});
    // Going on would be harmful: with d2 unread, its two files would look as if no directory
    // listed them. Record 0x43 is 67, d2.
    EXPECT_NE(p.check->VerifyDirs(&changed), api::kOk);
    EXPECT_TRUE(p.sink.Said("Can't read folder 0x43."));
    // The folders before it were checked as usual.
    EXPECT_GT(p.check->Info.Directories, 0u);
}

// zz's $INDEX_ROOT is gone: its allocation and bitmap go, and its files
// come back as lost files of one folder.
TEST(CheckDirs, AnAllocationWithoutItsRootIsRemoved) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    ORV_REQUIRE_TOOL("ntfsls");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(false), "case.img");
    const Geometry g = ReadGeometry(img);
    const uint32_t zz = Num(img, "/", "zz");
    ASSERT_NE(zz, 0u);
    {
        Fixed r(img, g.RecordOffset(zz), g.record);
        const size_t root = r.Find(0x90, "$I30");
        ASSERT_NE(root, 0u);
        const size_t len = Le(r.b, root + 4, 4);
        const size_t used = Le(r.b, 24, 4);
        // The attributes behind the root move up, and the resize fills the end with zeros again.
        // The allocation and the bitmap of "$I30" stay in the record without the root they belong
        // to.
        r.b.erase(root, len);
        r.b.resize(g.record);
        PutLe(r.b, 24, 4, used - len);
        ASSERT_TRUE(r.Save());
    }
    testing_services::EngineServices env;
    // The state after the damage, which the run without fix must leave as it is.
    const std::string before = ImageSha(img);
    {
        Prepared p(env, img, false);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(Check(p), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckErrorsLeft);
        EXPECT_TRUE(p.sink.Said("Removing corrupt index \"$I30\"."));
        EXPECT_EQ(ImageSha(img), before);
    }
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(Check(p), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckRepaired);
    }
    // Read after the repair, directly from the record: neither leftover of the index may remain.
    Fixed r(img, g.RecordOffset(zz), g.record);
    EXPECT_EQ(r.Find(0xA0, "$I30"), 0u);
    EXPECT_EQ(r.Find(0xB0, "$I30"), 0u);
    EXPECT_TRUE(Lists(img, "/found.000/dir000.chk", "entry-01-with-a-longer-name-for-the-index"));
    std::string out;
    EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
}

// A break before anything was written cancels at once; after a write the
// user is asked, and "no" goes on to the end.
TEST(CheckDirs, BreakCancelsBeforeAWriteAndAsksAfterOne) {
    ORV_REQUIRE_TOOL("mkntfs", "wimcapture", "wimapply", "ntfsinfo");
    testing_services::EngineServices env;
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(false), "case.img");
    // One image serves both parts: the first is cancelled before it changes anything, so the
    // second still meets the full damage.
    FreedDirectory(img, ReadGeometry(img));
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        bool changed = false;
        ASSERT_EQ(FillTables(p.check, &changed), api::kOk);
        const uint64_t writes = p.dev.writes;
        // The break comes at the first chance. It is set only after the tables are filled, so it
        // falls into the directory pass.
        p.sink.breakAfter = 0;
        EXPECT_EQ(p.check->VerifyDirs(&changed), api::kErrCancelled);
        EXPECT_EQ(p.dev.writes, writes);
        // With nothing written there is nothing to warn about, so no question is asked.
        EXPECT_TRUE(p.sink.boxes.empty());
    }
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        bool changed = false;
        ASSERT_EQ(FillTables(p.check, &changed), api::kOk);
        ASSERT_EQ(p.check->VerifyDirs(&changed), api::kOk);
        // The precondition of this part: the directory pass must have written, or the break would
        // cancel as above.
        ASSERT_NE(p.check->bWritten, 0);
        ASSERT_EQ(p.check->OpenRoot(), api::kOk);
        // Set between the two passes, so that the break meets the orphan pass with writes already
        // made.
        p.sink.breakAfter = 0;
        p.sink.answers.push_back(7);  // no
        EXPECT_EQ(p.check->RecoverOrphans(&changed), api::kOk);
        // Asked just once: after "no" the pass runs to its end and names all three files of d1.
        EXPECT_EQ(p.sink.boxes.size(), 1u);
        EXPECT_TRUE(p.sink.Said("Lost files recovering is completed. Recovered 3 files."));
    }
}

// ---------------------------------------------------------------------------
// The order of attributes

struct AttrBytes {
    // A bare resident attribute header, aligned so that it can be viewed as the driver's type. The
    // object must outlive the pointer that Get() returns.
    alignas(8) uint8_t raw[64] = {};
    // Fills only the type, the length of 64, the name's length and offset, and the name itself.
    // The name starts at byte 24, so at most 20 characters fit.
    AttrBytes(uint32_t type, const char* name) {
        for (int i = 0; i < 4; ++i)
            raw[i] = uint8_t(type >> (8 * i));
        raw[4] = 64;
        uint8_t n = 0;
        for (; name[n] != 0; ++n)
            raw[24 + 2 * n] = uint8_t(name[n]);
        raw[9] = n;
        raw[10] = 24;
    }
    const VOZD::Attribute* Get() const { return reinterpret_cast<const VOZD::Attribute*>(raw); }
};

TEST(CheckAttributeOrder, TypeThenNameWithoutCaseThenExactName) {
    std::vector<uint16_t> upcase(65536);
    // Folds ASCII letters only ('a', 97, becomes 65) and maps every other unit to itself, which is
    // enough for the names below.
    for (uint32_t c = 0; c < 65536; ++c)
        upcase[c] = uint16_t(c >= 'a' && c <= 'z' ? c - 32 : c);
    struct Row {
        uint32_t ta;
        const char* na;
        uint32_t tb;
        const char* nb;
        int sign;
    } const rows[] = {
        {0x10, "", 0x30, "", -1},
        {0x80, "", 0x80, "", 0},
        {0x80, "", 0x80, "a", -1},
        {0x80, "abc", 0x80, "ABD", -1},
        {0x80, "abc", 0x80, "ABC", 1},  // equal without case: 'a' after 'A'
        {0x90, "$SDH", 0x90, "$SII", -1},
        // The end marker sorts after every type.
        {0xFFFFFFFF, "", 0x10, "", 1},
        {0x100, "", 0xFFFFFF00, "", -1},
    };
    testing_services::EngineServices env;
    // The compare needs only the upcase table from the check, so no volume is opened and the table
    // is set by hand.
    CCheckNtfs* check = new (env.mm) CCheckNtfs(env.mm, env.strings, nullptr, nullptr);
    check->m_Upcase = upcase.data();
    for (const Row& r : rows) {
        const AttrBytes a(r.ta, r.na), b(r.tb, r.nb);
        const int32_t ab = VOZD::CAttribute::Compare(check, a.Get(), b.Get());
        // Both directions are tried: a sort needs the swapped arguments to give the opposite sign,
        // and equal ones to give 0 twice.
        const int32_t ba = VOZD::CAttribute::Compare(check, b.Get(), a.Get());
        EXPECT_EQ((ab > 0) - (ab < 0), r.sign) << r.na << " " << r.nb;
        EXPECT_EQ((ba > 0) - (ba < 0), -r.sign) << r.na << " " << r.nb;
        // The form that takes the table directly must agree with the one that takes it from the
        // check.
        const int32_t direct = VOZD::CAttribute::Compare(a.Get(), b.Get(), upcase.data());
        EXPECT_EQ((direct > 0) - (direct < 0), r.sign) << r.na << " " << r.nb;
    }
    // The table belongs to the vector in this test, so the check must not hold it any more when it
    // is destroyed.
    check->m_Upcase = nullptr;
    check->Destroy();
}

}  // namespace
