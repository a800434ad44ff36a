// APFS directories over mkapfs images: entries made, renamed, linked and
// removed through the directory objects, then read back by apfsck,
// sleuthkit and libfsapfs; lookups that compare folded names; listings
// that hold while other folders change; and directory records crafted to
// lie about their lengths.
#include <gtest/gtest.h>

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
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/apfs/apfs_dir.h"
#include "vozd/src/apfs/apfs_fs.h"
#include "vozd/src/apfs/apfs_hash.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/apfs/tests/apfs_test_mount.h"

namespace {

using apfs_test::Mount;

using namespace VOZD::apfs;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using VOZD::CDir;
using VOZD::CEntryNumerator;
using VOZD::CFile;
using VOZD::CFSObject;
using VOZD::FileInfo;
using VOZD::kNameUtf8;
using VOZD::Result;

// Stands first in each test that builds an image. The helpers below ignore exit codes, so without
// this check a missing program would show up later as a failed mount or an empty listing.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkapfs", "apfsck", "fsapfsinfo", "pstat", "fls")

// The id that records directly below the root carry as their parent; the crafted-record test
// builds its keys with it.
constexpr uint64_t kRootId = 2;

// Drops the exit code: a command that fails yields whatever it printed, possibly nothing. The
// parsers below then return an empty or partial set, which differs from the expected paths.
std::string Output(const std::string& command) {
    std::string out;
    RunShellStdout(command, &out);
    return out;
}

// `options` goes to the shell unquoted because it holds several words, such as "-L Cased -s"; the
// path is quoted. The result of the command is not looked at here, so callers assert on the mount
// that follows.
std::string MakeImage(const TempDir& dir, const std::string& options,
                      const std::string& name = "c.img") {
    const std::string image = dir / name;
    RunShell("truncate -s 256M " + Quote(image) + " && mkapfs " + options + " " + Quote(image) +
             " >/dev/null");
    return image;
}

// Standard error is joined to the output so that `report` can explain a failed expectation. The
// image has to be unmounted first, or the checker reads a state that is still being written.
bool Clean(const std::string& image, std::string* report) {
    return RunShell("apfsck -cuw " + Quote(image) + " 2>&1", report) == 0;
}

// The block of volume 0's superblock as pstat gives it.
std::string VolumeBlock(const std::string& image) {
    // The label searched for below is 18 characters long, so `at + 18` is the first character
    // behind its colon, and the stream extraction skips the blanks before the number. Without the
    // label the result is an empty string.
    const std::string out = Output("pstat " + Quote(image));
    const size_t at = out.find("APSB Block Number:");
    if (at == std::string::npos) {
        return "";
    }
    std::istringstream in(out.substr(at + 18));
    std::string block;
    in >> block;
    return block;
}

// Every path sleuthkit lists below the root.
std::set<std::string> FlsPaths(const std::string& image) {
    // With -r and -p the tool walks the whole tree and prints full paths such as "docs/c.txt", the
    // same form the tests keep in their expected sets. A set also makes the order of the output
    // irrelevant.
    std::set<std::string> paths;
    std::istringstream in(
        Output("fls -P apfs -B " + VolumeBlock(image) + " -r -p " + Quote(image)));
    std::string line;
    while (std::getline(in, line)) {
        // The entry's type and inode number stand before the first tab, the path behind it. Lines
        // without a tab are not entries and are passed over.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            paths.insert(line.substr(tab + 1));
        }
    }
    return paths;
}

// Every path libfsapfs shows in the hierarchy of volume 0, without the
// volume's prefix.
std::set<std::string> FsapfsinfoPaths(const std::string& image) {
    std::set<std::string> paths;
    std::istringstream in(Output("fsapfsinfo -H " + Quote(image)));
    std::string line;
    while (std::getline(in, line)) {
        // Paths come as "/{volume id}/docs/a.txt", and other output lines are skipped. The length
        // test comes first because the two index accesses rely on it.
        if (line.size() < 3 || line[0] != '/' || line[1] != '{') {
            continue;
        }
        const size_t close = line.find("}/");
        // The root is printed as the bare prefix, with nothing behind "}/". Requiring at least one
        // more character keeps an empty path out of the set, as the expected sets do not name the
        // root.
        if (close != std::string::npos && close + 2 < line.size()) {
            paths.insert(line.substr(close + 2));
        }
    }
    return paths;
}

// Adds volumes to a fresh mkapfs container: each a copy of volume 0's
// superblock under a new object id, index and name, sharing volume 0's
// trees (so only for read-only mounts). False when the image is not laid
// out as expected.
bool AddVolumeCopies(const std::string& image, const std::vector<std::string>& names) {
    FILE* f = std::fopen(image.c_str(), "r+b");
    if (f == nullptr) {
        return false;
    }
    constexpr uint32_t bs = 4096;
    // Moves one whole block. The seek before each transfer is needed for more than the position: C
    // demands a repositioning when a stream opened for update turns from reading to writing.
    auto io = [&](uint64_t block, uint8_t* data, bool write) {
        if (std::fseek(f, long(block * bs), SEEK_SET) != 0) {
            return false;
        }
        return write ? std::fwrite(data, 1, bs, f) == bs : std::fread(data, 1, bs, f) == bs;
    };
    std::vector<uint8_t> nx(bs), cp(bs), omap(bs), node(bs), vsb(bs);
    // `ok` chains all the steps: once one fails, the later reads and writes are skipped. The
    // zero-filled buffers keep the arithmetic between them defined in that case. The block size is
    // compared first because the fixed offsets below assume 4096.
    bool ok = io(0, nx.data(), false) && Le32(nx.data() + kNxBlockSize) == bs;
    // Finds the container superblock of the latest checkpoint, which is the last block of that
    // checkpoint in a ring of descriptor blocks. With index 6, length 4 and a ring of 8, (6 + 4 -
    // 1) % 8 = 1, so the block after the base is taken. The lower bound of 1 prevents a division
    // by zero when block 0 gave no ring size.
    const uint64_t cpBlock = Le64(nx.data() + kNxDescBase) +
                             (Le32(nx.data() + kNxDescIndex) + Le32(nx.data() + kNxDescLen) - 1) %
                                 std::max<uint32_t>(1, Le32(nx.data() + kNxDescBlocks));
    ok = ok && io(cpBlock, cp.data(), false) && io(Le64(cp.data() + kNxOmap), omap.data(), false);
    const uint64_t rootBlock = Le64(omap.data() + kOmapTree);
    // Offset 34 holds the node's level. Level 0 means that the root is also the leaf, so all
    // mappings sit in this one node and new ones can be added without walking or splitting a tree.
    ok = ok && io(rootBlock, node.data(), false) && Le16(node.data() + 34) == 0;
    const uint32_t count = ok ? Le32(node.data() + 36) : 0;
    // Key offsets count upwards from the end of the table of contents, which begins at byte 56 and
    // whose length is at 42. Value offsets count backwards from the 40-byte tree information that
    // closes a root node.
    const size_t keyStart = 56 + Le16(node.data() + 42);
    const size_t valueEnd = bs - 40;
    uint64_t volumeBlock = 0;
    // Looks for the mapping of the first volume's object id. Each 4-byte table entry is a key
    // offset and a value offset, and the block address lies 8 bytes into the value, behind flags
    // and size. If an id occurs more than once, the last entry stands, which is the newest because
    // keys sort by id and then by transaction.
    for (uint32_t i = 0; ok && i < count; ++i) {
        const uint8_t* toc = node.data() + 56 + 4 * i;
        if (Le64(node.data() + keyStart + Le16(toc)) == Le64(cp.data() + kNxVolumes)) {
            volumeBlock = Le64(node.data() + valueEnd - Le16(toc + 2) + 8);
        }
    }
    ok = ok && volumeBlock != 0 && io(volumeBlock, vsb.data(), false);
    const uint64_t blocks = Le64(nx.data() + kNxBlockCount);
    // Counts from 1 because `k` is also the new volume's index, and index 0 is the volume being
    // copied; its name is therefore `names[k - 1]`.
    for (size_t k = 1; ok && k <= names.size(); ++k) {
        const uint64_t oid = 0x100000 + k;
        // Takes blocks from the end of the container, leaving the very last one alone. A 256 MiB
        // image has 65536 blocks, so the copies land in 65534 and 65533. The space manager is not
        // told about them, another reason to mount the result read-only.
        const uint64_t block = blocks - 1 - k;
        std::vector<uint8_t> copy = vsb;
        Put64(copy.data() + kObjId, oid);
        Put32(copy.data() + kApsbIndex, uint32_t(k));
        std::memset(copy.data() + kApsbName, 0, 256);
        std::memcpy(copy.data() + kApsbName, names[k - 1].data(), names[k - 1].size());
        // `k` is not 0, so the last byte changes and the copies have ids that differ from volume
        // 0's and from one another.
        copy[kApsbUuid + 15] ^= uint8_t(k);
        // The checksum covers the fields changed above, so it has to be made after the last of
        // them and before the block is written.
        CreateFSum(copy.data(), bs);
        ok = io(block, copy.data(), true);
        // The mapping goes after every other: its id is the highest.
        const uint32_t n = Le32(node.data() + 36);
        const uint16_t freeOffset = Le16(node.data() + 44);
        const uint16_t freeLength = Le16(node.data() + 46);
        // A mapping takes 16 bytes of key and 16 of value from the free area, and one more 4-byte
        // entry in the table of contents. The table cannot grow, since the keys begin directly
        // behind it. With no room for either, the image is given up.
        ok = ok && freeLength >= 32 && (n + 1) * 4 <= Le16(node.data() + 42);
        if (!ok) {
            break;
        }
        const uint16_t keyOffset = freeOffset;
        // The key goes to the front of the free area and the value to its back. For a free area at
        // 16 with 1000 bytes, the key is put at offset 16 and the value at 1000, and 968 bytes
        // starting at 32 remain.
        const size_t valueAt = keyStart + freeOffset + freeLength - 16;
        Put16(node.data() + 56 + 4 * n, keyOffset);
        Put16(node.data() + 56 + 4 * n + 2, uint16_t(valueEnd - valueAt));
        Put64(node.data() + keyStart + keyOffset, oid);
        // The second half of the key is a transaction id. The copied superblock still carries
        // volume 0's, so the mapping uses the same one and agrees with the block it points to.
        Put64(node.data() + keyStart + keyOffset + 8, ObjectXid(vsb.data()));
        Put32(node.data() + valueAt, 0);
        Put32(node.data() + valueAt + 4, bs);
        Put64(node.data() + valueAt + 8, block);
        Put32(node.data() + 36, n + 1);
        Put16(node.data() + 44, uint16_t(freeOffset + 16));
        Put16(node.data() + 46, uint16_t(freeLength - 32));
        // The tree information keeps its own count of keys, separate from the node's count at
        // offset 36. Both have to rise together or the tree contradicts itself.
        Put64(node.data() + valueEnd + 24, Le64(node.data() + valueEnd + 24) + 1);
        // The list of volumes exists in block 0 and in the checkpoint's superblock. Both get the
        // new id in slot `k`, so a reader sees the same volumes whichever of the two it takes them
        // from.
        Put64(nx.data() + kNxVolumes + 8 * k, oid);
        Put64(cp.data() + kNxVolumes + 8 * k, oid);
    }
    // A small container is made for one volume only.
    const uint32_t wanted = uint32_t(names.size() + 1);
    if (Le32(cp.data() + kNxMaxVolumes) < wanted) {
        Put32(nx.data() + kNxMaxVolumes, wanted);
        Put32(cp.data() + kNxMaxVolumes, wanted);
    }
    // Up to here only the superblock copies have reached the image, so a failure in the loop
    // leaves the object map and both container superblocks as they were. The checksums come last
    // because every earlier step changed these buffers.
    if (ok) {
        CreateFSum(node.data(), bs);
        CreateFSum(nx.data(), bs);
        CreateFSum(cp.data(), bs);
        ok = io(rootBlock, node.data(), true) && io(0, nx.data(), true) &&
             io(cpBlock, cp.data(), true);
    }
    std::fclose(f);
    return ok;
}

// With `out` the caller receives the folder open; without it the folder is closed at once through
// the parent that made it. On failure `*out` is left untouched, so callers test the result before
// using it.
Result MakeDir(CDir* parent, const std::string& name, CDir** out = nullptr) {
    CDir* dir = nullptr;
    const Result rc = parent->CreateDir(kNameUtf8, name.data(), uint32_t(name.size()), &dir);
    if (rc == api::kOk && dir != nullptr) {
        if (out != nullptr) {
            *out = dir;
        } else {
            parent->CloseDir(dir);
        }
    }
    return rc;
}

// An empty `data` skips the write, leaving a file with no content. Success without an object is
// turned into an error, because the code below could not go on with a null file.
Result MakeFile(CDir* parent, const std::string& name, const std::string& data = "") {
    CFile* file = nullptr;
    Result rc = parent->CreateFile(kNameUtf8, name.data(), uint32_t(name.size()), &file);
    if (rc != api::kOk) {
        return rc;
    }
    if (file == nullptr) {
        return api::kErrInconsistent;
    }
    if (!data.empty()) {
        size_t done = 0;
        rc = file->Write(0, &done, data.data(), data.size());
    }
    const Result closed = parent->CloseFile(file);
    // The file is closed even after a failed write, and the write's error is the one reported,
    // since a result from closing would hide the first cause.
    return rc != api::kOk ? rc : closed;
}

// The tests reuse one `FileInfo` for many calls. Clearing it here means an expectation can't be
// met by what an earlier lookup left behind.
Result Lookup(CDir* dir, const std::string& name, FileInfo* info) {
    std::memset(info, 0, sizeof(*info));
    return dir->GetFileInfo(kNameUtf8, name.data(), uint32_t(name.size()), info);
}

std::string NameOf(const FileInfo& info) {
    return std::string(reinterpret_cast<const char*>(info.name), info.nameLength);
}

// Folds every error into a null pointer. The callers assert on the pointer, and the folder they
// get is theirs to close through `parent`.
CDir* OpenDir(CDir* parent, const std::string& name) {
    CDir* dir = nullptr;
    return parent->OpenDir(kNameUtf8, name.data(), uint32_t(name.size()), &dir) == api::kOk
               ? dir
               : nullptr;
}

// The names of a listing in its order; `end` gets the code that ended it.
std::vector<std::string> List(CDir* dir, uint32_t options = 0, Result* end = nullptr) {
    std::vector<std::string> names;
    CEntryNumerator* e = nullptr;
    Result rc = dir->StartFind(&e, options);
    // Any code other than success ends the loop, and the names read so far are still returned. The
    // normal end of a listing is the not-found code, so a caller that cares about a listing broken
    // off by an error has to ask for `end`.
    while (rc == api::kOk) {
        FileInfo info{};
        rc = dir->FindNext(e, &info);
        if (rc == api::kOk) {
            names.push_back(NameOf(info));
        }
    }
    // A failed `StartFind` may have made no enumerator, so the pointer is tested before it is
    // given back.
    if (e != nullptr) {
        e->Destroy();
    }
    if (end != nullptr) {
        *end = rc;
    }
    return names;
}

// Names are five characters long for the range used here: 7 becomes "f0007". Some tests pass such
// names with a literal length of 5.
std::string FileName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d", i);
    return name;
}

// --- Records ------------------------------------------------------------------

std::vector<uint8_t> DrecKey(uint64_t parent, uint32_t hash, const std::string& name,
                             int lengthDelta = 0) {
    // The key is the parent id and record type in 8 bytes, then 4 bytes with hash and name length,
    // then the name. The vector starts out zeroed, which supplies the closing NUL. `lengthDelta`
    // falsifies the stored length alone; the real size of the key stays right.
    std::vector<uint8_t> key(12 + name.size() + 1);
    Put64(key.data(), KeyWord(parent, kRecDirRecord));
    // The stored length counts the NUL. "abc" gives 4, a delta of -1 gives 3, and 1019 gives 1023,
    // the largest value the 10 bits below the hash can hold. The mask keeps the length from
    // running into the hash.
    const uint32_t length = uint32_t(int(name.size() + 1) + lengthDelta) & kDrecLengthMask;
    Put32(key.data() + 8, hash << 10 | length);
    std::memcpy(key.data() + 12, name.data(), name.size());
    return key;
}

// 18 bytes: the file id, a time stamp and the type. The extended fields, where a test adds them,
// begin directly behind at offset 18.
std::vector<uint8_t> DrecValue(uint64_t fileId, uint16_t type) {
    std::vector<uint8_t> value(kDrecValueLength);
    Put64(value.data(), fileId);
    Put64(value.data() + 8, 1700000000000000000ull);
    Put16(value.data() + 16, type);
    return value;
}

// A value with extended fields: `count` descriptors of `size` bytes each
// (type 1 when `sibling`), and `used` bytes of data.
std::vector<uint8_t> DrecValueFields(uint16_t count, uint16_t used, uint16_t size, bool sibling,
                                     size_t data) {
    std::vector<uint8_t> value = DrecValue(77, kDtRegular);
    // Behind the 18 fixed bytes come 4 bytes with the count and the used size, 4 bytes per
    // descriptor, then the data. One descriptor with 8 bytes of data makes 18 + 4 + 4 + 8 = 34.
    // `data` is what is really present and `used` what the header claims, so a case can make them
    // disagree.
    value.resize(kDrecValueLength + 4 + size_t(count) * 4 + data);
    Put16(value.data() + 18, count);
    Put16(value.data() + 20, used);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t* d = value.data() + 22 + size_t(i) * 4;
        d[0] = sibling ? kDrecFieldSiblingId : 3;
        Put16(d + 2, size);
    }
    // The id is stored only where its 8 bytes fit, which keeps this helper within the vector for
    // cases that deliberately have too little data.
    if (sibling && data >= 8) {
        Put64(value.data() + 22 + size_t(count) * 4, 0x1234);
    }
    return value;
}

// Runs the parser on byte vectors alone, so it needs neither tools nor an image. The bad records
// are small changes to a good one, so that a refusal can be traced to the rule the case names.
TEST(ApfsDirRecords, EveryLengthIsCheckedAgainstTheRecord) {
    struct Case {
        const char* what;
        std::vector<uint8_t> key;
        std::vector<uint8_t> value;
        Result expected;
    };
    // The stored length still counts the last byte, but that byte is now a letter. A reader that
    // trusted the NUL would run past the key.
    std::vector<uint8_t> noNul = DrecKey(2, 5, "abc");
    noNul.back() = 'x';
    std::vector<uint8_t> inner = DrecKey(2, 5, "abc");
    // Byte 12 is the first letter, so this replaces the "b". The length would say "abc" while a
    // reader stopping at the NUL would see just "a", and the two would disagree about the name.
    inner[13] = 0;
    std::vector<uint8_t> wrongType = DrecKey(2, 5, "abc");
    Put64(wrongType.data(), KeyWord(2, kRecInode));
    std::vector<uint8_t> shortValue = DrecValue(77, kDtRegular);
    shortValue.pop_back();
    std::vector<uint8_t> halfFields = DrecValue(77, kDtRegular);
    // 20 bytes: the count at 18 is there, the used size at 20 is not.
    halfFields.resize(kDrecValueLength + 2);
    // Three descriptors claimed, room for one.
    std::vector<uint8_t> moreDescriptors = DrecValueFields(1, 8, 8, true, 8);
    // The value is 34 bytes long. Three descriptors would end at 22 + 12 = 34, so the 8 bytes of
    // data the header announces have no place left.
    Put16(moreDescriptors.data() + 18, 3);
    // Among the field cases, "data beyond the value" claims 16 bytes where 8 exist, and "a field
    // beyond the data" has two fields of 8 bytes sharing 8, so the second would end at 16. The
    // last case shows that a high count is no error in itself: its 16022 bytes hold all 4000
    // descriptors, each of size 0.
    const Case cases[] = {
        {"a plain record", DrecKey(2, 5, "abc"), DrecValue(77, kDtRegular), api::kOk},
        {"a name longer than the key", DrecKey(2, 5, "abc", 1), DrecValue(77, 8),
         api::kErrInconsistent},
        {"a name shorter than the key", DrecKey(2, 5, "abc", -1), DrecValue(77, 8),
         api::kErrInconsistent},
        {"a name length of 1023", DrecKey(2, 5, "abc", 1019), DrecValue(77, 8),
         api::kErrInconsistent},
        {"an empty name", DrecKey(2, 5, ""), DrecValue(77, 8), api::kErrInconsistent},
        {"no NUL", noNul, DrecValue(77, 8), api::kErrInconsistent},
        {"a NUL inside", inner, DrecValue(77, 8), api::kErrInconsistent},
        {"another record type", wrongType, DrecValue(77, 8), api::kErrInconsistent},
        {"a key cut after its first word", std::vector<uint8_t>(8, 0), DrecValue(77, 8),
         api::kErrInconsistent},
        {"a value cut short", DrecKey(2, 5, "abc"), shortValue, api::kErrInconsistent},
        {"file id 0", DrecKey(2, 5, "abc"), DrecValue(0, 8), api::kErrInconsistent},
        {"a file id of another volume", DrecKey(2, 5, "abc"), DrecValue(1ull << 56, 8),
         api::kErrInconsistent},
        {"fields cut inside their header", DrecKey(2, 5, "abc"), halfFields, api::kErrInconsistent},
        {"a sibling id field", DrecKey(2, 5, "abc"), DrecValueFields(1, 8, 8, true, 8), api::kOk},
        {"more descriptors than the value holds", DrecKey(2, 5, "abc"), moreDescriptors,
         api::kErrInconsistent},
        {"data beyond the value", DrecKey(2, 5, "abc"), DrecValueFields(1, 16, 8, true, 8),
         api::kErrInconsistent},
        {"a field beyond the data", DrecKey(2, 5, "abc"), DrecValueFields(2, 8, 8, false, 8),
         api::kErrInconsistent},
        {"a sibling id of 4 bytes", DrecKey(2, 5, "abc"), DrecValueFields(1, 8, 4, true, 8),
         api::kErrInconsistent},
        {"4000 descriptors", DrecKey(2, 5, "abc"), DrecValueFields(4000, 0, 0, false, 0), api::kOk},
    };
    // Each case gets a fresh `DirRecord`, and the text streamed in names the case that failed.
    for (const Case& c : cases) {
        DirRecord r;
        EXPECT_EQ(ParseDirRecord(c.key.data(), uint16_t(c.key.size()), c.value.data(),
                                 uint16_t(c.value.size()), &r),
                  c.expected)
            << c.what;
    }
    DirRecord r;
    // A hash of 22 bits whose highest bit is set: shifted by 10 it reaches bit 31 of the word, so
    // the comparison below would notice a lost or sign-extended bit. The name has to come back as
    // four characters although the key stores a length of 5.
    const std::vector<uint8_t> key = DrecKey(0x1234, 0x2D9C79, "root");
    const std::vector<uint8_t> value = DrecValueFields(1, 8, 8, true, 8);
    ASSERT_EQ(
        ParseDirRecord(key.data(), uint16_t(key.size()), value.data(), uint16_t(value.size()), &r),
        api::kOk);
    EXPECT_EQ(r.parentId, 0x1234u);
    EXPECT_EQ(r.hash, 0x2D9C79u);
    EXPECT_EQ(std::string(r.name, r.nameLength), "root");
    EXPECT_EQ(r.fileId, 77u);
    EXPECT_EQ(r.Type(), kDtRegular);
    EXPECT_EQ(r.siblingId, 0x1234u);
}

TEST(ApfsDirRecords, SiblingRecordsAreCheckedToo) {
    // The value is the parent id, a 2-byte name length that counts the NUL, and the name from
    // offset 10. The length is a separate argument so that a case can state a wrong one for an
    // otherwise good value.
    auto link = [](uint16_t nameLength, const std::string& name, size_t extra) {
        std::vector<uint8_t> v(kSiblingValueName + name.size() + 1 + extra);
        Put64(v.data(), 2);
        Put16(v.data() + 8, nameLength);
        std::memcpy(v.data() + 10, name.data(), name.size());
        return v;
    };
    // The first word names the inode and the second the sibling, here 30 and 31. Different numbers
    // make a parser that swapped them fail.
    std::vector<uint8_t> key(kSiblingKeyLength);
    Put64(key.data(), KeyWord(30, kRecSiblingLink));
    Put64(key.data() + 8, 31);
    SiblingLink s;
    std::vector<uint8_t> good = link(4, "abc", 0);
    ASSERT_EQ(
        ParseSiblingLink(key.data(), uint16_t(key.size()), good.data(), uint16_t(good.size()), &s),
        api::kOk);
    EXPECT_EQ(s.inodeId, 30u);
    EXPECT_EQ(s.siblingId, 31u);
    EXPECT_EQ(s.parentId, 2u);
    EXPECT_EQ(std::string(s.name, s.nameLength), "abc");
    // The good value has 10 + 4 = 14 bytes. A stated length of 9 would end at 19; a length of 3
    // ends on the "c" where the NUL belongs. The 8-byte key lacks its second word, and the 9-byte
    // value stops within the 10-byte header.
    const struct {
        const char* what;
        std::vector<uint8_t> value;
        size_t keyLength;
    } bad[] = {
        {"a name past the value", link(9, "abc", 0), key.size()},
        {"a name length of 0", link(0, "abc", 0), key.size()},
        {"a name without its NUL", link(3, "abc", 0), key.size()},
        {"a key without its sibling id", good, 8},
        {"a value cut inside its header", std::vector<uint8_t>(9, 0), key.size()},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(ParseSiblingLink(key.data(), uint16_t(c.keyLength), c.value.data(),
                                   uint16_t(c.value.size()), &s),
                  api::kErrInconsistent)
            << c.what;
    }
    // The map record goes the other way: its key holds the sibling id and its value the inode. The
    // same pair, 31 and 30, is used as above.
    std::vector<uint8_t> mapKey(8);
    Put64(mapKey.data(), KeyWord(31, kRecSiblingMap));
    std::vector<uint8_t> map(8);
    Put64(map.data(), 30);
    uint64_t sibling = 0;
    uint64_t inode = 0;
    ASSERT_EQ(ParseSiblingMap(mapKey.data(), 8, map.data(), 8, &sibling, &inode), api::kOk);
    EXPECT_EQ(sibling, 31u);
    EXPECT_EQ(inode, 30u);
    // One byte short of an id, then a full value with the id 0, which names no inode. Both have to
    // be refused.
    EXPECT_EQ(ParseSiblingMap(mapKey.data(), 8, map.data(), 7, &sibling, &inode),
              api::kErrInconsistent);
    Put64(map.data(), 0);
    EXPECT_EQ(ParseSiblingMap(mapKey.data(), 8, map.data(), 8, &sibling, &inode),
              api::kErrInconsistent);
}

// --- Volumes made by mkapfs -----------------------------------------------------

struct Kind {
    // `options` decides how the image is made, and `caseSensitive` what the tests expect of it.
    // The two have to be changed together.
    const char* options;
    bool caseSensitive;
};

// gtest finds this overload through the parameter's type and prints it on failure; without it the
// message would show the raw bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* out) {
    *out << "mkapfs " << kind.options;
}

class ApfsDirVolume : public ::testing::TestWithParam<Kind> {};

// The tree the scenario builds: every path below the root.
TEST_P(ApfsDirVolume, ToolsListExactlyTheEntriesWeMade) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, GetParam().options);
    // The model of the tree: each change below is repeated on this set, and afterwards the tools'
    // listings and our own have to equal it exactly, so neither a missing nor a surplus entry
    // passes.
    std::set<std::string> expected;
    {
        Mount m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CDir* root = m.Root();
        CDir* big = nullptr;
        ASSERT_EQ(MakeDir(root, "big", &big), api::kOk);
        expected.insert("big");
        // Enough records to spread the tree over many nodes: one takes 18 bytes of key and 18 of
        // value, about 72000 bytes in all, against nodes of 4096. The later steps then work across
        // node boundaries.
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(MakeFile(big, FileName(i)), api::kOk) << i;
            expected.insert("big/" + FileName(i));
        }
        // Names of several scripts, one decomposed on the way in.
        for (const std::string name : {"Ärger.txt", "日本語", "Привет", "e\xCC\x81t\xC3\xA9"}) {
            ASSERT_EQ(MakeFile(big, name, "x"), api::kOk) << name;
            // The bytes are expected back exactly as passed in. The decomposed name must not be
            // stored in its composed form; normal forms matter when names are compared, not when
            // they are kept.
            expected.insert("big/" + name);
        }
        // Removes the 21 names from f0000 to f1940, spread over the folder so that different nodes
        // lose records.
        for (int i = 0; i < 2000; i += 97) {
            const std::string name = FileName(i);
            ASSERT_EQ(big->Unlink(kNameUtf8, name.data(), uint32_t(name.size()), nullptr), api::kOk)
                << name;
            expected.erase("big/" + name);
        }
        CDir* docs = nullptr;
        ASSERT_EQ(MakeDir(root, "docs", &docs), api::kOk);
        ASSERT_EQ(MakeFile(docs, "a.txt", "the first file"), api::kOk);
        ASSERT_EQ(MakeFile(docs, "b.txt", "the second file"), api::kOk);
        ASSERT_EQ(MakeDir(docs, "sub"), api::kOk);
        // Renames in one folder and across folders, of a file and a folder.
        ASSERT_EQ(docs->Rename(kNameUtf8, "b.txt", 5, nullptr, docs, "c.txt", 5), api::kOk);
        ASSERT_EQ(docs->Rename(kNameUtf8, "a.txt", 5, nullptr, root, "moved.txt", 9), api::kOk);
        ASSERT_EQ(docs->Rename(kNameUtf8, "sub", 3, nullptr, root, "sub2", 4), api::kOk);
        expected.insert({"docs", "docs/c.txt", "moved.txt", "sub2"});
        CDir* sub2 = OpenDir(root, "sub2");
        ASSERT_NE(sub2, nullptr);
        ASSERT_EQ(MakeFile(sub2, "inner", "in a moved folder"), api::kOk);
        expected.insert("sub2/inner");
        root->CloseDir(sub2);
        // Hard links in two folders, one of them taken away again.
        CFile* target = nullptr;
        ASSERT_EQ(docs->OpenFile(kNameUtf8, "c.txt", 5, &target), api::kOk);
        ASSERT_EQ(big->Link(target, kNameUtf8, "link1", 5), api::kOk);
        ASSERT_EQ(root->Link(target, kNameUtf8, "link2", 5), api::kOk);
        ASSERT_EQ(root->Link(target, kNameUtf8, "link3", 5), api::kOk);
        docs->CloseFile(target);
        ASSERT_EQ(root->Unlink(kNameUtf8, "link3", 5, nullptr), api::kOk);
        FileInfo info{};
        ASSERT_EQ(Lookup(big, "link1", &info), api::kOk);
        // One original name and three links, less the one removed: 1 + 3 - 1 = 3.
        EXPECT_EQ(info.links, 3);
        ASSERT_EQ(Lookup(docs, "c.txt", &info), api::kOk);
        const uint64_t linked = info.objectId;
        ASSERT_EQ(Lookup(root, "link2", &info), api::kOk);
        // Hard links are entries for one inode, so every name has to give the same object id. This
        // id is compared again after the renames.
        EXPECT_EQ(info.objectId, linked);
        // Links renamed in place and across folders; the name the file was
        // made with goes, and the others keep it.
        ASSERT_EQ(root->Rename(kNameUtf8, "link2", 5, nullptr, root, "link2b", 6), api::kOk);
        ASSERT_EQ(big->Rename(kNameUtf8, "link1", 5, nullptr, docs, "link1", 5), api::kOk);
        ASSERT_EQ(docs->Unlink(kNameUtf8, "c.txt", 5, nullptr), api::kOk);
        expected.erase("docs/c.txt");
        expected.insert({"docs/link1", "link2b"});
        ASSERT_EQ(Lookup(root, "link2b", &info), api::kOk);
        EXPECT_EQ(info.objectId, linked);
        // Of the three names, "c.txt" is gone and two remain, "docs/link1" and "link2b". The 15
        // bytes are the text "the second file", written when the file was still called "b.txt", so
        // the content outlived its first name.
        EXPECT_EQ(info.links, 2);
        EXPECT_EQ(info.dataSize, 15u);
        // A pair of links that both stay.
        ASSERT_EQ(MakeFile(docs, "keep", "kept"), api::kOk);
        ASSERT_EQ(docs->OpenFile(kNameUtf8, "keep", 4, &target), api::kOk);
        ASSERT_EQ(big->Link(target, kNameUtf8, "keep2", 5), api::kOk);
        docs->CloseFile(target);
        expected.insert({"docs/keep", "big/keep2"});
        // Symbolic links.
        uint64_t id = 0;
        // "docs/c.txt" was unlinked above, so this link points at nothing. That is allowed:
        // neither making nor looking up a symbolic link depends on its target.
        ASSERT_EQ(root->CreateSymLink(kNameUtf8, "sl", 2, "docs/c.txt", 10, &id), api::kOk);
        ASSERT_EQ(docs->CreateSymLink(kNameUtf8, "up", 2, "../moved.txt", 12, &id), api::kOk);
        expected.insert({"sl", "docs/up"});
        ASSERT_EQ(Lookup(root, "sl", &info), api::kOk);
        EXPECT_EQ(info.attributes & VOZD::kAttrSymLink, VOZD::kAttrSymLink);
        // An empty folder made and removed.
        ASSERT_EQ(MakeDir(root, "gone"), api::kOk);
        ASSERT_EQ(root->Unlink(kNameUtf8, "gone", 4, nullptr), api::kOk);

        // Our own listing agrees before anything is written.
        std::vector<std::string> names = List(big);
        // "big" holds 2000 files and 4 names in other scripts, less the 21 removed, plus "keep2":
        // 1984. "link1" was moved to "docs". The prefix test leaves out the entry "big" itself.
        EXPECT_EQ(names.size(),
                  size_t(std::count_if(expected.begin(), expected.end(), [](const std::string& p) {
                      return p.rfind("big/", 0) == 0;
                  })));
        big->Flush(true);
        docs->Flush(true);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    EXPECT_EQ(FlsPaths(image), expected);
    EXPECT_EQ(FsapfsinfoPaths(image), expected);

    // Mounted again: every name found by lookup and by listing.
    Mount again(image, 0, true);
    ASSERT_EQ(again.rc, api::kOk);
    std::set<std::string> listed;
    // A walk with its own stack instead of recursion. The prefix ends in a slash, except for the
    // empty one of the root, so that prefix and name join to the form used in `expected`.
    std::vector<std::pair<CDir*, std::string>> pending{{again.Root(), ""}};
    while (!pending.empty()) {
        auto [dir, prefix] = pending.back();
        pending.pop_back();
        for (const std::string& name : List(dir)) {
            const std::string path = prefix + name;
            listed.insert(path);
            FileInfo info{};
            ASSERT_EQ(Lookup(dir, name, &info), api::kOk) << path;
            EXPECT_EQ(NameOf(info), name);
            if ((info.attributes & VOZD::kAttrDirectory) != 0) {
                CDir* child = OpenDir(dir, name);
                ASSERT_NE(child, nullptr) << path;
                pending.push_back({child, path + "/"});
            }
        }
    }
    EXPECT_EQ(listed, expected);
}

TEST_P(ApfsDirVolume, NamesThatFoldAlikeAreOneName) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, GetParam().options);
    const bool sensitive = GetParam().caseSensitive;
    {
        Mount m(image);
        ASSERT_EQ(m.rc, api::kOk);
        // Makes sure that the mount read the volume's kind correctly before anything is expected
        // of it; otherwise every later difference would look like a fault in the lookup.
        ASSERT_EQ(m.Volume0()->CaseSensitive(), sensitive);
        CDir* root = m.Root();
        ASSERT_EQ(MakeFile(root, "README", "text"), api::kOk);
        ASSERT_EQ(MakeFile(root, "caf\xC3\xA9"), api::kOk);  // composed
        FileInfo info{};
        // Another case: one name only where case folds.
        const Result lower = Lookup(root, "readme", &info);
        if (sensitive) {
            EXPECT_EQ(lower, api::kErrNotFound);
        } else {
            ASSERT_EQ(lower, api::kOk);
            EXPECT_EQ(NameOf(info), "README");
        }
        // On a case-sensitive volume these two calls really create entries, so "README", "readme"
        // and the folder "ReadMe" stand side by side. On the other kind both names fold to the
        // existing file and are refused, whether a file or a folder is asked for.
        EXPECT_EQ(MakeFile(root, "readme"), sensitive ? api::kOk : api::kErrExists);
        EXPECT_EQ(MakeDir(root, "ReadMe"), sensitive ? api::kOk : api::kErrExists);
        // Another normal form is the same name on both kinds of volume.
        ASSERT_EQ(Lookup(root, "cafe\xCC\x81", &info), api::kOk);
        EXPECT_EQ(NameOf(info), "caf\xC3\xA9");
        EXPECT_EQ(MakeFile(root, "cafe\xCC\x81"), api::kErrExists);
        // The stored bytes win over a name that only folds alike.
        ASSERT_EQ(Lookup(root, "README", &info), api::kOk);
        EXPECT_EQ(NameOf(info), "README");
        if (!sensitive) {
            // A rename that changes only the case keeps one entry.
            ASSERT_EQ(root->Rename(kNameUtf8, "readme", 6, nullptr, root, "ReadMe", 6), api::kOk);
            // The old and the new name fold to the same entry. The rename must not take the entry
            // it is moving for an obstacle, and it has to replace the stored bytes, which this
            // lookup by a third spelling confirms.
            ASSERT_EQ(Lookup(root, "README", &info), api::kOk);
            EXPECT_EQ(NameOf(info), "ReadMe");
            // A rename onto a name that folds to another entry's is refused.
            EXPECT_EQ(root->Rename(kNameUtf8, "ReadMe", 6, nullptr, root, "CAF\xC3\x89", 5),
                      api::kErrExists);
            // Unlinked by another case, and gone.
            ASSERT_EQ(root->Unlink(kNameUtf8, "CAFE\xCC\x81", 6, nullptr), api::kOk);
            EXPECT_EQ(Lookup(root, "caf\xC3\xA9", &info), api::kErrNotFound);
        } else {
            ASSERT_EQ(Lookup(root, "readme", &info), api::kOk);
            EXPECT_EQ(NameOf(info), "readme");
        }
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    const std::set<std::string> expected =
        sensitive ? std::set<std::string>{"README", "readme", "ReadMe", "caf\xC3\xA9"}
                  : std::set<std::string>{"ReadMe"};
    EXPECT_EQ(FlsPaths(image), expected);
}

TEST_P(ApfsDirVolume, AListingHoldsWhileOtherFoldersChange) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, GetParam().options);
    Mount m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CDir* root = m.Root();
    CDir* big = nullptr;
    CDir* other = nullptr;
    ASSERT_EQ(MakeDir(root, "big", &big), api::kOk);
    ASSERT_EQ(MakeDir(root, "other", &other), api::kOk);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(MakeFile(big, FileName(i)), api::kOk);
    }
    // Records before and after the folder's in the tree both move.
    CEntryNumerator* e = nullptr;
    // The enumerator stays open across all the insertions and removals below, so it cannot rely on
    // a fixed place in a node; it has to find its way back after the records have shifted.
    ASSERT_EQ(big->StartFind(&e, 0), api::kOk);
    std::map<std::string, int> seen;
    std::set<std::string> inOther;
    Result rc = api::kOk;
    int step = 0;
    while (rc == api::kOk) {
        FileInfo info{};
        rc = big->FindNext(e, &info);
        if (rc != api::kOk) {
            break;
        }
        ++seen[NameOf(info)];
        // Every third step adds a record to "other" and one to the root, and every seventh takes
        // one from "other", so nodes split and records shift on both sides of the listed folder.
        if (++step % 3 == 0) {
            ASSERT_EQ(MakeFile(other, "o" + std::to_string(step)), api::kOk);
            ASSERT_EQ(MakeFile(root, "r" + std::to_string(step)), api::kOk);
            inOther.insert("o" + std::to_string(step));
        }
        if (step % 7 == 0 && !inOther.empty()) {
            const std::string name = *inOther.begin();
            ASSERT_EQ(other->Unlink(kNameUtf8, name.data(), uint32_t(name.size()), nullptr),
                      api::kOk);
            inOther.erase(name);
        }
    }
    e->Destroy();
    // The loop has to end with the regular end code, not another error. The size and the counts
    // together show that no name was missed and none came twice.
    EXPECT_EQ(rc, api::kErrNotFound);
    EXPECT_EQ(seen.size(), 2000u);
    for (const auto& [name, count] : seen) {
        EXPECT_EQ(count, 1) << name;
    }
    // 666 names were added and 285 removed, so 381 should be left. This checks that the changes
    // themselves arrived, not just that the listing survived them.
    const std::vector<std::string> others = List(other);
    EXPECT_EQ(std::set<std::string>(others.begin(), others.end()), inOther);
}

TEST_P(ApfsDirVolume, PositionsAndErrors) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, GetParam().options);
    Mount m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CDir* root = m.Root();
    CDir* d = nullptr;
    ASSERT_EQ(MakeDir(root, "d", &d), api::kOk);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(MakeFile(d, FileName(i)), api::kOk);
    }
    // The order of this listing is the reference for the positions tested next: `all[5]` is
    // whatever comes sixth, not necessarily "f0005", because records sort by their name's hash.
    const std::vector<std::string> all = List(d);
    ASSERT_EQ(all.size(), 10u);
    // Resuming at position 5 skips the first five records.
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(d->StartFind(&e, 0), api::kOk);
    e->SetPosition(5);
    FileInfo info{};
    ASSERT_EQ(d->FindNext(e, &info), api::kOk);
    EXPECT_EQ(NameOf(info), all[5]);
    // The position counts the entries already passed, so returning the entry at 5 moves it to 6.
    EXPECT_EQ(e->GetPosition(), 6u);
    // Back to the start.
    e->SetPosition(0);
    ASSERT_EQ(d->FindNext(e, &info), api::kOk);
    EXPECT_EQ(NameOf(info), all[0]);
    // A finished listing stays finished.
    e->SetPosition(~uint64_t{0});
    // The largest position marks the end. The call has to report the regular end again instead of
    // starting over.
    EXPECT_EQ(d->FindNext(e, &info), api::kErrNotFound);
    e->Destroy();
    // Names only: no inode is read, the entry's type stands.
    ASSERT_EQ(d->StartFind(&e, uint32_t(kFindNamesOnly)), api::kOk);
    ASSERT_EQ(d->FindNext(e, &info), api::kOk);
    // The test does not clear `info` between calls, and the entry is a file with one name. A count
    // of 0 therefore has to be set by the listing itself, which in this mode knows the name, id
    // and type from the record alone.
    EXPECT_EQ(info.links, 0);
    EXPECT_EQ(info.attributes & VOZD::kAttrDirectory, 0u);
    e->Destroy();

    bool empty = true;
    uint64_t dirs = 0;
    uint64_t files = 0;
    ASSERT_EQ(d->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_FALSE(empty);
    // The folder holds ten files and no subfolder, and the 10 is expected in the second output:
    // that counter covers all entries, whatever their kind.
    EXPECT_EQ(dirs, 10u);

    // Names are checked before any search: "." and ".." are no entries of their own, and 256 bytes
    // are one above the limit of 255. A well-formed name that isn't there gets a different code.
    EXPECT_EQ(Lookup(d, ".", &info), api::kErrBadValue);
    EXPECT_EQ(Lookup(d, "..", &info), api::kErrBadValue);
    EXPECT_EQ(Lookup(d, std::string(256, 'n'), &info), api::kErrNameTooLong);
    EXPECT_EQ(Lookup(d, "missing", &info), api::kErrNotFound);
    // A byte 0xFF never occurs in UTF-8, and a slash separates path components, so neither name
    // may be stored.
    EXPECT_EQ(MakeFile(d, "bad\xFF"), api::kErrBadValue);
    EXPECT_EQ(MakeFile(d, "a/b"), api::kErrBadValue);
    EXPECT_EQ(MakeFile(d, FileName(3)), api::kErrExists);
    EXPECT_EQ(d->Rename(kNameUtf8, "nothing", 7, nullptr, d, "else", 4), api::kErrNotFound);
    EXPECT_EQ(d->Rename(kNameUtf8, "f0001", 5, nullptr, d, "f0002", 5), api::kErrExists);
    // Renaming an entry to its own name succeeds and changes nothing, unlike the line above it,
    // where the target is another entry. A null target folder is refused as a bad argument.
    EXPECT_EQ(d->Rename(kNameUtf8, "f0001", 5, nullptr, d, "f0001", 5), api::kOk);
    EXPECT_EQ(d->Rename(kNameUtf8, "f0001", 5, nullptr, nullptr, "x", 1), api::kErrInvalid);
    // A folder cannot move below itself.
    CDir* inner = nullptr;
    ASSERT_EQ(MakeDir(d, "inner", &inner), api::kOk);
    // Moving "d" into its own subfolder would cut both off from the root and leave a loop. The
    // refusal must also leave "d" in place, which the next line depends on: it is still found, and
    // not empty.
    EXPECT_EQ(root->Rename(kNameUtf8, "d", 1, nullptr, inner, "d", 1), api::kErrInvalid);
    EXPECT_EQ(root->Unlink(kNameUtf8, "d", 1, nullptr), api::kErrDirNotEmpty);
    // A hard link to a folder is refused.
    EXPECT_EQ(root->Link(inner, kNameUtf8, "dirlink", 7), api::kErrWrongKind);
    d->CloseDir(inner);
    root->CloseDir(d);
    ASSERT_EQ(m.fs->Flush(true), api::kOk);
    // `m` lives until the end of the test, so the mount is ended by hand. The checker and the
    // second mount need the finished image.
    m.Unmount();
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;

    // Nothing changes on a read-only mount.
    Mount ro(image, 0, true);
    ASSERT_EQ(ro.rc, api::kOk);
    // "d" is a folder with entries, so a writable mount would answer that it is not empty. The
    // read-only code shows that this check comes first.
    EXPECT_EQ(MakeFile(ro.Root(), "new"), api::kErrReadOnly);
    EXPECT_EQ(ro.Root()->Unlink(kNameUtf8, "d", 1, nullptr), api::kErrReadOnly);
}

TEST_P(ApfsDirVolume, SpecialFilesLongNamesAndOpenObjects) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, GetParam().options);
    std::set<std::string> expected;
    {
        Mount m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CDir* root = m.Root();
        // A pointer into the mounted volume's superblock. The counter is read through it again
        // after each change, so the comparisons see the live value without a new mount.
        const uint8_t* sb = m.Volume0()->SuperBlock();
        const uint64_t others = Le64(sb + kApsbOthers);
        // major 1, minor 3, as the device field stores it.
        uint8_t device[4];
        // The stored form has the major number in the top 8 bits and the minor in the low 24, here
        // 0x01000003. The lookup below returns it packed differently, as major << 8 | minor, which
        // is 0x103.
        Put32(device, 1u << 24 | 3);
        const struct {
            const char* name;
            uint16_t mode;
        } specials[] = {{"chr", 0x2000 | 0644},
                        {"blk", 0x6000 | 0644},
                        {"fifo", 0x1000 | 0644},
                        {"sock", 0xC000 | 0644}};
        for (const auto& special : specials) {
            // The top four bits of the mode are the file type. Character and block devices carry
            // the device number; the fifo and the socket are created without one.
            const bool isDevice =
                (special.mode & 0xF000) == 0x2000 || (special.mode & 0xF000) == 0x6000;
            CFSObject* made = nullptr;
            ASSERT_EQ(root->Create(kNameUtf8, special.name, uint32_t(std::strlen(special.name)),
                                   special.mode, 0, 0, isDevice ? device : nullptr,
                                   isDevice ? 4 : 0, &made),
                      api::kOk)
                << special.name;
            ASSERT_NE(made, nullptr);
            made->Flush(true);
            expected.insert(special.name);
        }
        // The superblock counts files that are neither regular files, folders nor symbolic links.
        // Four were made, and unlinking the socket below has to bring the count down by one.
        EXPECT_EQ(Le64(sb + kApsbOthers), others + 4);
        FileInfo info{};
        ASSERT_EQ(Lookup(root, "chr", &info), api::kOk);
        EXPECT_EQ(info.attributes & 0x4, 0x4u);
        EXPECT_EQ(info.device, 0x103u);
        // The entry's own type, with no inode read.
        CEntryNumerator* e = nullptr;
        ASSERT_EQ(root->StartFind(&e, uint32_t(kFindNamesOnly)), api::kOk);
        while (root->FindNext(e, &info) == api::kOk) {
            // The root holds just the four special files at this point, so one expected value fits
            // every entry. This loop has to stay ahead of the files and folders made further down.
            EXPECT_EQ(info.attributes, 0x4u) << NameOf(info);
        }
        e->Destroy();
        ASSERT_EQ(root->Unlink(kNameUtf8, "sock", 4, nullptr), api::kOk);
        expected.erase("sock");
        EXPECT_EQ(Le64(sb + kApsbOthers), others + 3);

        // The longest names, in one and in several bytes a character.
        const std::string ascii(255, 'n');
        std::string wide;
        // Adds a three-byte character 85 times, which gives exactly 255 bytes. The limit is thus
        // reached by 255 characters in one name and by 85 in the other.
        while (wide.size() + 3 <= 255) {
            wide += "\xE6\x97\xA5";
        }
        ASSERT_EQ(MakeFile(root, ascii, "a"), api::kOk);
        ASSERT_EQ(MakeDir(root, wide), api::kOk);
        expected.insert({ascii, wide});
        ASSERT_EQ(Lookup(root, ascii, &info), api::kOk);
        EXPECT_EQ(NameOf(info), ascii);
        EXPECT_EQ(MakeFile(root, ascii + "n"), api::kErrNameTooLong);

        // An open file renamed into another folder goes with its name.
        CDir* dir = nullptr;
        ASSERT_EQ(MakeDir(root, "dir", &dir), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(root->CreateFile(kNameUtf8, "open", 4, &file), api::kOk);
        // The open object is passed along so that the rename can update it as well. The checks
        // below read the parent and the name from this object and not from the volume.
        ASSERT_EQ(root->Rename(kNameUtf8, "open", 4, file, dir, "opened", 6), api::kOk);
        EXPECT_EQ(file->GetParent(), dir);
        uint8_t kind = 0;
        uint32_t length = 0;
        const void* name = file->GetName(&kind, false, &length);
        EXPECT_EQ(std::string(static_cast<const char*>(name), length), "opened");
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, "still writable", 14), api::kOk);
        // Closed through "dir", not through the root that created it, because the rename made
        // "dir" its parent.
        dir->CloseFile(file);
        root->CloseDir(dir);
        expected.insert({"dir", "dir/opened"});
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    EXPECT_EQ(FlsPaths(image), expected);
    EXPECT_EQ(FsapfsinfoPaths(image), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ApfsDirVolume,
                         ::testing::Values(Kind{"-L Folded", false}, Kind{"-L Cased -s", true}),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // gtest appends this text to the test names and accepts only letters,
                             // digits and underscores, so the mkapfs options themselves could not
                             // serve.
                             return info.param.caseSensitive ? std::string("CaseSensitive")
                                                             : std::string("CaseInsensitive");
                         });

// --- Crafted records --------------------------------------------------------------

TEST(ApfsDirCrafted, ARecordThatLiesAboutItsNameIsRefused) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "-L Crafted");
    Mount m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CDir* root = m.Root();
    // A sound entry beside the crafted one. It shows later that a bad record harms lookups of its
    // own hash and not the whole folder.
    ASSERT_EQ(MakeFile(root, "fine"), api::kOk);
    // A record among the root's whose name length runs past its key.
    CApfsTree* tree = m.Volume0()->FsTree();
    const uint32_t hash = ApfsNameHash("bad", 3, true, nullptr);
    // The hash has to be the one a lookup of "bad" computes, or the search would never reach the
    // crafted record and would simply report it as not found.
    std::vector<uint8_t> key = DrecKey(kRootId, hash, "bad");
    Put32(key.data() + 8, hash << 10 | 200);
    const std::vector<uint8_t> value = DrecValue(1000, kDtRegular);
    // Goes directly into the tree, past the directory code, which derives the length from the name
    // and so could not produce this key. The key has 16 bytes while its length field claims a name
    // of 200.
    ASSERT_EQ(
        tree->AddLeafItem(CApfsKey(key.data(), key.size()), value.data(), uint16_t(value.size())),
        api::kOk);
    Result end = api::kOk;
    // The listing has to stop with an error at the record instead of leaving it out in silence,
    // hence the check of the end code and not of the names.
    List(root, 0, &end);
    EXPECT_EQ(end, api::kErrInconsistent);
    FileInfo info{};
    EXPECT_EQ(Lookup(root, "bad", &info), api::kErrInconsistent);
    // A name of another hash is still found.
    EXPECT_EQ(Lookup(root, "fine", &info), api::kOk);
    // A record that names no object is no entry either.
    ASSERT_EQ(tree->RemoveLeafItem(CApfsKey(key.data(), key.size())), api::kOk);
    // Now the key is well formed and the fault is in the value, whose file id is 0. The old record
    // was removed first with the very bytes it was added with, false length included, since those
    // are its key.
    key = DrecKey(kRootId, hash, "bad");
    ASSERT_EQ(tree->AddLeafItem(CApfsKey(key.data(), key.size()), DrecValue(0, 8).data(),
                                kDrecValueLength),
              api::kOk);
    EXPECT_EQ(Lookup(root, "bad", &info), api::kErrInconsistent);
    ASSERT_EQ(tree->RemoveLeafItem(CApfsKey(key.data(), key.size())), api::kOk);
    EXPECT_EQ(Lookup(root, "fine", &info), api::kOk);
}

// --- The volumes' pseudo directory -----------------------------------------------

TEST(ApfsVolumesDir, OneVolumeShowsNoOthers) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "-L Only");
    Mount m(image, kMountAllVolumes);
    ASSERT_EQ(m.rc, api::kOk);
    const std::vector<std::string> names = List(m.Root());
    // The flag asks for all volumes, but with one volume there is nothing to show, so the pseudo
    // folder appears neither in the listing nor by name. It can still be opened by its fixed id,
    // which the next steps use.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Vozd_Volumes"), 0);
    FileInfo info{};
    EXPECT_EQ(Lookup(m.Root(), "Vozd_Volumes", &info), api::kErrNotFound);
    CFSObject* object = nullptr;
    ASSERT_EQ(m.fs->OpenByID(kVolumesDirId, &object, false), api::kOk);
    ASSERT_NE(object, nullptr);
    auto* dir = static_cast<CDir*>(object);
    ASSERT_EQ(dir->GetObjectInfo(&info), api::kOk);
    EXPECT_EQ(NameOf(info), "Vozd_Volumes");
    EXPECT_EQ(info.objectId, kVolumesDirId);
    EXPECT_EQ(info.attributes, kVolumesDirAttributes);
    EXPECT_EQ(dir->GetObjectID(), kVolumesDirId);
    EXPECT_TRUE(List(dir).empty());
    bool empty = true;
    // Starts at 9 so that the zeros expected below must have been written by the call. `length` is
    // set to 7 further down for the same reason.
    uint64_t dirs = 9;
    uint64_t files = 9;
    ASSERT_EQ(dir->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    // The folder reports itself as not empty although both counts are 0, so a caller cannot derive
    // one from the other here.
    EXPECT_FALSE(empty);
    EXPECT_EQ(dirs, 0u);
    EXPECT_EQ(files, 0u);
    CDir* made = nullptr;
    // No entries can be made, removed or renamed in the pseudo folder, and the answer is "not
    // supported", not "read-only", since this mount is writable.
    EXPECT_EQ(dir->CreateDir(kNameUtf8, "x", 1, &made), api::kErrNotSupported);
    EXPECT_EQ(dir->Unlink(kNameUtf8, "x", 1, nullptr), api::kErrNotSupported);
    EXPECT_EQ(dir->Rename(kNameUtf8, "x", 1, nullptr, dir, "y", 1), api::kErrNotSupported);
    uint32_t length = 7;
    EXPECT_EQ(dir->ListEa(nullptr, 0, &length), api::kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(dir->GetEa("a", 1, nullptr, 0, &length), api::kErrNotFound);
    dir->Flush(true);
}

TEST(ApfsVolumesDir, ListsTheOtherVolumesInTheFirstRoot) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "-L First");
    {
        Mount m(image);
        ASSERT_EQ(m.rc, api::kOk);
        ASSERT_EQ(MakeFile(m.Root(), "shared"), api::kOk);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    // The first mount has to be gone before the image is edited by hand. The copies share volume
    // 0's trees, so "shared" written above will appear in every volume.
    ASSERT_TRUE(AddVolumeCopies(image, {"Second", "Third"}));
    // Without the all-volumes flag only the first volume is there.
    {
        Mount one(image, 0, true);
        ASSERT_EQ(one.rc, api::kOk);
        EXPECT_EQ(List(one.Root()), std::vector<std::string>{"shared"});
    }
    Mount m(image, kMountAllVolumes, true);
    ASSERT_EQ(m.rc, api::kOk);
    ASSERT_EQ(m.Container()->VolumesInUse(), 3u);
    CDir* root = m.Root();
    // The pseudo folder takes position 0 of the first root and pushes the records back by one,
    // which is why position 1 below gives "shared".
    EXPECT_EQ(List(root), (std::vector<std::string>{"Vozd_Volumes", "shared"}));
    // A listing resumed after the pseudo entry starts with the records.
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->StartFind(&e, 0), api::kOk);
    e->SetPosition(1);
    FileInfo info{};
    ASSERT_EQ(root->FindNext(e, &info), api::kOk);
    EXPECT_EQ(NameOf(info), "shared");
    e->Destroy();
    ASSERT_EQ(Lookup(root, "Vozd_Volumes", &info), api::kOk);
    EXPECT_EQ(info.objectId, kVolumesDirId);
    EXPECT_EQ(info.attributes, kVolumesDirAttributes);

    CDir* volumes = OpenDir(root, "Vozd_Volumes");
    ASSERT_NE(volumes, nullptr);
    EXPECT_EQ(volumes->GetObjectID(), kVolumesDirId);
    std::vector<std::pair<std::string, uint64_t>> entries;
    ASSERT_EQ(volumes->StartFind(&e, 0), api::kOk);
    while (volumes->FindNext(e, &info) == api::kOk) {
        entries.push_back({NameOf(info), info.objectId});
        EXPECT_NE(info.attributes & VOZD::kAttrDirectory, 0u);
    }
    e->Destroy();
    // A volume's root is presented under an id with the volume's index in the top 8 bits and all
    // lower bits set, so "Third", with index 2, is 0x02FF and so on. Volume 0 is not listed, as
    // its root is the one containing this folder.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, uint64_t>>{
                           {"Second", 0x01FFFFFFFFFFFFFFull}, {"Third", 0x02FFFFFFFFFFFFFFull}}));
    bool empty = true;
    uint64_t dirs = 0;
    ASSERT_EQ(volumes->GetSubDirAndFilesCount(&empty, &dirs, nullptr), api::kOk);
    EXPECT_EQ(dirs, 2u);
    ASSERT_EQ(Lookup(volumes, "Third", &info), api::kOk);
    EXPECT_EQ(info.objectId, 0x02FFFFFFFFFFFFFFull);
    // Volume names are compared byte for byte, even though the volumes themselves were made
    // without case sensitivity.
    EXPECT_EQ(Lookup(volumes, "third", &info), api::kErrNotFound);
    // A volume's root lists its own records, and no pseudo entry.
    CDir* second = OpenDir(volumes, "Second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetObjectID(), 0x01FFFFFFFFFFFFFFull);
    EXPECT_EQ(List(second), std::vector<std::string>{"shared"});
    ASSERT_EQ(Lookup(second, "shared", &info), api::kOk);
    // Objects inside another volume carry its index in the top byte as well. That keeps this file
    // apart from volume 0's "shared", whose inode number is the same.
    EXPECT_EQ(info.objectId >> 56, 1u);
    volumes->CloseDir(second);
    root->CloseDir(volumes);
}

}  // namespace
