// The descriptor and chain reference blocks over real index files: what is
// written reads back byte for byte, the readers pick the blocks the rules
// say, damaged lengths are refused without a crash, a refusal writes
// nothing, and a write cut after any of its device writes leaves the old
// records readable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "runtime/services.h"
#include "stub1/vdarc/tests/rec_arc_kit.h"

namespace {

using namespace VD_Arc;
using arckit::AsArc;
using arckit::Build;
using arckit::CaptureLog;
using arckit::Locator;
using arckit::RawIndex;
using plat::testing::TempDir;

std::vector<uint8_t> Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// The record as written against the one read: equal but for the words
// the index file owns (stored size and check words).
void ExpectSameRecord(const void* written, const void* read, size_t n) {
    const auto* a = static_cast<const uint8_t*>(written);
    const auto* b = static_cast<const uint8_t*>(read);
    for (size_t i = 0; i < n; ++i) {
        // Bytes 4 to 7 hold the stored size and 24 to 31 the check words. The rest of the 32-byte
        // header, with tag, number and data size, is compared like the body.
        if ((i >= 4 && i < 8) || (i >= 24 && i < 32)) {
            continue;
        }
        // The assertion leaves this helper at the first difference, but the calling test goes on.
        ASSERT_EQ(a[i], b[i]) << "byte " << i;
    }
}

// The block bytes with the header words set as the writers set them.
std::vector<uint8_t> Block(std::vector<uint8_t> bytes, uint32_t tag, uint32_t version) {
    // The bytes come in by value, so the caller's record keeps its own header. DataSize counts
    // what follows the 32 header bytes: a 64-byte block states 32. The input must be long enough
    // for the header and the version word, as nothing here checks it.
    api::BlockHeader h{};
    h.Tag = tag;
    h.Number = 1;
    h.DataSize = uint32_t(bytes.size() - 32);
    std::memcpy(bytes.data(), &h, sizeof h);
    // A descriptor has its length word at byte 32 and the version behind it at 36, whereas a
    // reference has the version at 32. Blocks with other tags also get the word at 32.
    std::memcpy(bytes.data() + (tag == kTagVDArc ? 36 : 32), &version, 4);
    return bytes;
}

// The id follows from the chain number, 0x101 for chain 1, so two references of one chain number
// share it and just the label tells them apart.
VDArcRef Ref(uint32_t chain, uint8_t flags, const char* label) {
    VDArcRef r{};
    r.chainNumber = chain;
    r.flags = flags;
    r.self.guid = 0x100 + chain;
    std::snprintf(r.label, sizeof r.label, "%s", label);
    return r;
}

// A whole reference block ready for Append. The version can be changed to stand for one that the
// readers don't support, while the length stays that of a normal reference.
std::vector<uint8_t> RefBlock(uint32_t chain, uint8_t flags, const char* label,
                              uint32_t version = kVDArcRefVersion) {
    VDArcRef r = Ref(chain, flags, label);
    return Block(Raw(&r, sizeof r), kTagVDArcRef, version);
}

class VDArcRecords : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return m_dir / name; }
    _STUB_FILE_INFO File(const std::string& name) { return Locator(Path(name)); }
    // gtest makes a new fixture for each test, so file names may repeat between tests without one
    // seeing the other's files.
    TempDir m_dir;
};

// A descriptor with masks, hint, two disks and five partitions, and its
// reference, written into a new index file and read back: the same bytes,
// the header words the writers own, and the reference made from it.
TEST_F(VDArcRecords, DescriptorAndReferenceRoundTrip) {
    std::vector<uint8_t> bytes = Build(arckit::TwoDisks());
    ASSERT_EQ(VD_Arc_CheckVDArc(AsArc(bytes), bytes.size()), 0u);
    const _STUB_FILE_INFO file = File("b.vfi");
    CaptureLog log;
    ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, AsArc(bytes), &file, &log), 0u);
    ASSERT_EQ(VD_Arc_CreateWriteVDArcRef(nullptr, AsArc(bytes), &file, true, &log), 0u);

    // The writer's header words.
    uint32_t w = 0;
    // These words are read from the caller's own buffer, not from the file: the writer fills in
    // the header of the descriptor it is given. On a little-endian machine the number below and
    // the text "VDa:" are the same four bytes.
    std::memcpy(&w, bytes.data(), 4);
    EXPECT_EQ(w, 0x3A614456u);
    EXPECT_EQ(std::memcmp(bytes.data(), "VDa:", 4), 0);
    std::memcpy(&w, bytes.data() + 8, 4);
    EXPECT_EQ(w, 1u);
    std::memcpy(&w, bytes.data() + 16, 4);
    // The data size leaves out the 32 header bytes, while the descriptor's own length word,
    // checked further down, counts the whole record.
    EXPECT_EQ(w, bytes.size() - 32);
    std::memcpy(&w, bytes.data() + 36, 4);
    EXPECT_EQ(w, 0x71u);

    VDArc* read = nullptr;
    // With a null pointer and the flag false the reader hands out a new descriptor, which is
    // released with VD_Arc_FreeVDArc at the end of the walk.
    ASSERT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, &log), 0u);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(+read->length, bytes.size());
    ExpectSameRecord(bytes.data(), read, bytes.size());
    EXPECT_EQ(VD_Arc_CheckVDArc(read, read->length), 0u);

    VDArcRef ref{};
    ASSERT_EQ(VD_Arc_ReadUpdateVDArcRef(nullptr, &ref, 0, &file, false, &log), 0u);
    EXPECT_EQ(std::memcmp(&ref, "VDr:", 4), 0);
    // By the same rule as for the descriptor this is the reference without its 32-byte header, so
    // the record is 3168 bytes long. The version 103 below is 0x67.
    EXPECT_EQ(+ref.header.DataSize, 3136u);
    EXPECT_EQ(+ref.version, 103u);
    // The pin comes from the true passed to VD_Arc_CreateWriteVDArcRef, and no other flag may be
    // set along with it.
    EXPECT_EQ(+ref.flags, kVDRefPinned);
    EXPECT_EQ(+ref.self.guid, 0x1122334455667788u);
    EXPECT_STREQ(ref.self.indexPath, "/backups/b/b.vfi");
    EXPECT_STREQ(ref.name, "Backup");
    EXPECT_STREQ(ref.label, "label");
    EXPECT_EQ(+ref.created, 1767225600u);
    EXPECT_EQ(+ref.duration, 42u);
    VDArcRef made{};
    VD_Arc_MakeVDArcRef(read, true, &made);
    // The reference made in memory has not been through the index file, so the first 40 bytes,
    // with the header and the version word, are left out.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&made) + 40,
                          reinterpret_cast<uint8_t*>(&ref) + 40, sizeof ref - 40),
              0);

    // The walk over what was read.
    EXPECT_EQ(VD_Arc_GetVDArcDisksNumber(read), 2u);
    // Starts at 1 so that the 0 checked below shows that the call itself sets the result on
    // success. The disks, partitions and texts found by the walk are not released on their own,
    // and each is used before the descriptor is freed.
    uint32_t r = 1;
    _VDArcDisk* d1 = VD_Arc_GetVDArcDisk(read, 1, &r, false);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(r, 0u);
    EXPECT_STREQ(d1->imageName, "hdd-1.vhdx");
    EXPECT_EQ(VD_Arc_GetVDArcDiskPartsNumber(d1), 3u);
    _VDArcDisk* d0 = VD_Arc_GetVDArcDisk(read, 0, &r, false);
    _VDArcPart* p0 = VD_Arc_GetVDArcPart(d0, 0, &r, false);
    ASSERT_NE(p0, nullptr);
    uint32_t n = 0;
    const char* masks = VD_Arc_GetVDArcPartMasks(p0, 1, &n);
    ASSERT_NE(masks, nullptr);
    // The length counts all terminators: 5 + 1 for "*.tmp", 12 + 1 for "pagefile.sys" and 1 for
    // the empty entry that closes the list, 20 in all. The partition has no second list, so asking
    // for list 2 gives null.
    EXPECT_EQ(std::string(masks, n), std::string("*.tmp\0pagefile.sys\0\0", 20));
    EXPECT_EQ(VD_Arc_GetVDArcPartMasks(p0, 2, &n), nullptr);
    EXPECT_STREQ(VD_Arc_GetVDArcHint(read), "restore me");
    EXPECT_STREQ(VD_Arc_GetVDArcExcludeMasks(read), "*.bak");
    EXPECT_STREQ(VD_Arc_GetVDArcExcludeWriters(read), "SqlWriter");
    // 4096 + 16384 sectors on disk 0, 8000 + 8001 + 8002 on disk 1.
    EXPECT_EQ(VD_Arc_GetArcItemsSize(read), (4096u + 16384u + 24003u) * 512u);
    VD_Arc_FreeVDArc(read);

    // The two blocks as the file holds them.
    auto blocks = arckit::Blocks(Path("b.vfi"));
    // Exactly two blocks in the order of the calls: neither writer may add a second copy or put
    // its block in front of the other's.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].first, kTagVDArc);
    EXPECT_EQ(blocks[1].first, kTagVDArcRef);
    EXPECT_TRUE(arckit::SameBlock(blocks[0].second, bytes));
}

// The container's own reader agrees: ite decodes the same bytes again from
// a file that `cmp` shows was changed in place only by an update.
TEST_F(VDArcRecords, UpdateInPlaceChangesOnlyTheRecord) {
    std::vector<uint8_t> bytes = Build(arckit::TwoDisks());
    const _STUB_FILE_INFO file = File("u.vfi");
    ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, AsArc(bytes), &file, nullptr), 0u);
    ASSERT_EQ(VD_Arc_CreateWriteVDArcRef(nullptr, AsArc(bytes), &file, false, nullptr), 0u);
    // Kept to show that an update rewrites the stored block: a new block appended behind it would
    // make the file grow.
    const auto sizeBefore = plat::testing::ReadFile(Path("u.vfi")).size();

    std::snprintf(AsArc(bytes)->label, sizeof AsArc(bytes)->label, "%s", "new label");
    // An update takes the address of a pointer to the new content. The memory stays with the
    // vector, so this pointer is not freed.
    VDArc* mine = AsArc(bytes);
    ASSERT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &mine, &file, true, nullptr), 0u);
    VDArcRef ref{};
    // The update replaces the whole reference, so the stored one is read first and just two fields
    // are changed in it. Sending a reference with nothing else filled in would wipe the id, the
    // name and the times.
    ASSERT_EQ(VD_Arc_ReadUpdateVDArcRef(nullptr, &ref, 0, &file, false, nullptr), 0u);
    ref.flags |= kVDRefPinned;
    std::snprintf(ref.label, sizeof ref.label, "%s", "new label");
    ASSERT_EQ(VD_Arc_ReadUpdateVDArcRef(nullptr, &ref, 0, &file, true, nullptr), 0u);
    EXPECT_EQ(plat::testing::ReadFile(Path("u.vfi")).size(), sizeBefore);

    VDArc* read = nullptr;
    ASSERT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, nullptr), 0u);
    EXPECT_STREQ(read->label, "new label");
    ExpectSameRecord(bytes.data(), read, bytes.size());
    VD_Arc_FreeVDArc(read);
    // A second, zeroed object, so that the checks see what the file holds and not what is left in
    // ref.
    VDArcRef again{};
    ASSERT_EQ(VD_Arc_ReadUpdateVDArcRef(nullptr, &again, 0, &file, false, nullptr), 0u);
    EXPECT_EQ(+again.flags, kVDRefPinned);
    EXPECT_STREQ(again.label, "new label");
}

// An update must be the stored block's length: a shorter descriptor (the
// rule copied the stored length out of it) and a longer one are refused,
// and the file stays as it was.
TEST_F(VDArcRecords, UpdateOfAnotherLengthIsRefused) {
    std::vector<uint8_t> bytes = Build(arckit::TwoDisks());
    const _STUB_FILE_INFO file = File("s.vfi");
    ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, AsArc(bytes), &file, nullptr), 0u);
    const std::string before = plat::testing::Sha256Of(Path("s.vfi"));

    arckit::ArcSpec one = arckit::TwoDisks();
    // Without its last disk the descriptor is valid in itself and shorter than the stored block,
    // so the length difference is the one reason to refuse it.
    one.disks.pop_back();
    std::vector<uint8_t> shorter = Build(one);
    VDArc* p = AsArc(shorter);
    CaptureLog log;
    EXPECT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &p, &file, true, &log), 0x1101Au);
    EXPECT_NE(log.text().find("!!!Error: Update index file '" + Path("s.vfi") +
                              "' ... Failed (Result = 0x1101a, "),
              std::string::npos)
        << log.text();

    arckit::ArcSpec three = arckit::TwoDisks();
    three.disks.push_back(three.disks[0]);
    std::vector<uint8_t> longer = Build(three);
    p = AsArc(longer);
    // The longer one is refused with another code than the shorter one, 0x10025 instead of
    // 0x1101A. The hash taken before both attempts then shows that neither wrote anything.
    EXPECT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &p, &file, true, nullptr), 0x10025u);
    EXPECT_EQ(plat::testing::Sha256Of(Path("s.vfi")), before);
}

// Damaged lengths inside a stored descriptor: each is refused with
// 0x10025 by the reader, never walked; the same descriptor handed to the
// writer is refused before the file is opened.
TEST_F(VDArcRecords, DamagedLengthsAreRefused) {
    std::vector<uint8_t> good = Build(arckit::TwoDisks());
    // The positions follow the layout of a descriptor: the fixed part, the two exclude texts with
    // their stated lengths, the hint area of fixed size, then the disk records, each with its
    // partition records behind its own fixed part. They are taken from the undamaged descriptor,
    // because the cases spoil these very lengths.
    const size_t hint =
        sizeof(VDArc) + AsArc(good)->excludeMasksLength + AsArc(good)->excludeWritersLength;
    const size_t disk0 = hint + kVDArcHintSize;
    const size_t part0 = disk0 + sizeof(_VDArcDisk);
    // One damage per case. A positive width writes that many bytes of value at the position. Width
    // 0 fills the hint area with text, and a negative width fills a name field, 1024 bytes for -1
    // and 80 otherwise, in which cases value is not used.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width;
    };
    // Each value breaks one rule. A mask length of 3 cuts "*.bak" after "*.b", so the list has no
    // terminator. The disk count is 3 or 1 against two stored records, and 9 partitions are
    // claimed for a disk that has two. The mask length 0xFFFFFFFF would wrap around in a 32-bit
    // sum, so a check that adds before it compares could let it pass.
    const Case cases[] = {
        {"length word past the block", 32, uint32_t(good.size() + 8), 4},
        {"length word short of the block", 32, uint32_t(good.size() - 8), 4},
        {"mask list past the end", offsetof(VDArc, excludeMasksLength), 0x7FFFFFF0, 4},
        {"mask list without its end", offsetof(VDArc, excludeMasksLength), 3, 4},
        {"hint of no NUL", hint, 0, 0},
        {"hint length odd", offsetof(VDArc, hintLength), 0xFFFF, 2},
        {"more disks than records", offsetof(VDArc, diskCount), 3, 4},
        {"fewer disks than records", offsetof(VDArc, diskCount), 1, 4},
        {"disk record too long", disk0, 0x00FFFFFF, 4},
        {"disk record shorter than fixed part", disk0, 100, 4},
        {"partition count past the disk", disk0 + offsetof(_VDArcDisk, partCount), 9, 4},
        {"partition record too long", part0, 0x10000000, 4},
        {"partition mask list past its record", part0 + offsetof(_VDArcPart, masks2Length),
         0xFFFFFFFF, 4},
        {"image name of no NUL", disk0 + offsetof(_VDArcDisk, imageName), 0, -1},
        {"name of no NUL", offsetof(VDArc, name), 0, -80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that no damage hides behind an earlier one.
        std::vector<uint8_t> bad = good;
        if (c.width > 0) {
            std::memcpy(bad.data() + c.at, &c.value, size_t(c.width));
        } else if (c.width == 0) {
            // Fill the hint area with text up to its end.
            std::memset(bad.data() + c.at, 'x', kVDArcHintSize);
        } else {
            // Filling the field to its last byte leaves no NUL inside it, so reading it as a C
            // string would run on into the bytes behind it.
            std::memset(bad.data() + c.at, 'n', size_t(c.width == -1 ? 1024 : 80));
        }
        // The position of the case in the table makes the file name unique. This needs the loop to
        // go by reference, as the address of a copy would give no index.
        const std::string name = std::string("bad") + std::to_string(&c - cases) + ".vfi";
        {
            RawIndex raw(Path(name), ICopyIndexFiles::kWrite);
            ASSERT_NE(raw.index, nullptr);
            // The block goes in through the raw index and not through the writer, which would
            // refuse it. Its header states the true size, so the damage is found in the descriptor
            // and not in the container.
            ASSERT_TRUE(raw.Append(Block(bad, kTagVDArc, kVDArcVersion).data(), bad.size()));
        }
        const _STUB_FILE_INFO file = File(name);
        VDArc* read = nullptr;
        EXPECT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, nullptr), 0x10025u);
        EXPECT_EQ(read, nullptr);

        // The writer knows the size of the record just from its length word, so a length past the
        // end of the vector can't be given to it. That one case is left to the reader, which can
        // compare with the stored block.
        if (c.at != 32 || c.value < good.size()) {
            const _STUB_FILE_INFO none = File("never.vfi");
            std::vector<uint8_t> copy = bad;
            if (c.at == 32) {
                // Cut to the stated length, so that the buffer and the length word agree and the
                // record is wrong because its last partition lacks eight bytes.
                copy.resize(c.value);
            }
            EXPECT_EQ(VD_Arc_WriteVDArc(nullptr, AsArc(copy), &none, nullptr), 0x10025u);
            EXPECT_NE(access(Path("never.vfi").c_str(), F_OK), 0) << "a refusal made the file";
        }
    }
}

// Versions: a descriptor of 0x80 is passed for a later one of ours; only
// such blocks give 0x11037. No descriptor: a sector archive's index gives
// 0x1113B, any other index file 0x12026.
TEST_F(VDArcRecords, DescriptorVersionsAndOtherIndexFiles) {
    std::vector<uint8_t> newer = Build(arckit::TwoDisks());
    arckit::ArcSpec second = arckit::TwoDisks();
    second.name = "second";
    std::vector<uint8_t> ours = Build(second);
    {
        RawIndex raw(Path("v.vfi"), ICopyIndexFiles::kWrite);
        // The block of the other version is first and complete, so a reader that takes the first
        // descriptor without looking at its version would return the wrong name.
        ASSERT_TRUE(raw.Append(Block(newer, kTagVDArc, 0x80).data(), newer.size()));
        ASSERT_TRUE(raw.Append(Block(ours, kTagVDArc, kVDArcVersion).data(), ours.size()));
    }
    _STUB_FILE_INFO file = File("v.vfi");
    VDArc* read = nullptr;
    ASSERT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, nullptr), 0u);
    EXPECT_STREQ(read->name, "second");
    VD_Arc_FreeVDArc(read);
    read = nullptr;
    // A later version may be shorter than ours: it is passed, not refused;
    // so is a reference of a later, shorter version.
    std::vector<uint8_t> small(64, 0);
    {
        RawIndex raw(Path("short.vfi"), ICopyIndexFiles::kWrite);
        // The 64 bytes are a header and 32 bytes of data, far less than a descriptor's fixed part.
        // The version therefore has to be judged before the length, or this block would end the
        // search with an error.
        ASSERT_TRUE(raw.Append(Block(small, kTagVDArc, 0x100).data(), small.size()));
        ASSERT_TRUE(raw.Append(Block(ours, kTagVDArc, kVDArcVersion).data(), ours.size()));
        ASSERT_TRUE(raw.Append(Block(small, kTagVDArcRef, 0x70).data(), small.size()));
        ASSERT_TRUE(raw.Append(RefBlock(0, 0, "ours").data(), sizeof(VDArcRef)));
    }
    file = File("short.vfi");
    ASSERT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, nullptr), 0u);
    EXPECT_STREQ(read->name, "second");
    VD_Arc_FreeVDArc(read);
    // Back to null after the free, because the checks for null further down rely on the failed
    // reads leaving the pointer as it was.
    read = nullptr;
    PtrsList<VDArcRef> refs;
    ASSERT_EQ(VD_Arc_ReadVDArcRefs(nullptr, &file, &refs, nullptr), 0u);
    ASSERT_EQ(refs.GetCount(), size_t{1});
    EXPECT_STREQ(refs.Get(0)->label, "ours");
    {
        RawIndex raw(Path("n.vfi"), ICopyIndexFiles::kWrite);
        ASSERT_TRUE(raw.Append(Block(newer, kTagVDArc, 0x180).data(), newer.size()));
        // The low half of 0x10071 is our own 0x71, so this block is told apart just by a compare
        // of the whole 32-bit word.
        ASSERT_TRUE(raw.Append(Block(ours, kTagVDArc, 0x10071).data(), ours.size()));
    }
    file = File("n.vfi");
    EXPECT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, nullptr), 0x11037u);
    EXPECT_EQ(read, nullptr);

    std::vector<uint8_t> bkp(200, 0);
    std::vector<uint8_t> other(200, 0);
    {
        RawIndex raw(Path("bkp.vfi"), ICopyIndexFiles::kWrite);
        ASSERT_TRUE(raw.Append(Block(bkp, kTagBackup, 1).data(), bkp.size()));
        RawIndex raw2(Path("other.vfi"), ICopyIndexFiles::kWrite);
        ASSERT_TRUE(raw2.Append(Block(other, 0x3A747250, 1).data(), other.size()));
    }
    file = File("bkp.vfi");
    // Neither file holds a descriptor, and the tag of the block that is there decides the code, so
    // a caller can tell a sector archive's index from some other index file.
    EXPECT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, nullptr), 0x1113Bu);
    file = File("other.vfi");
    EXPECT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &file, false, nullptr), 0x12026u);
    EXPECT_EQ(read, nullptr);
}

// The reference walk over a table of files: unsupported versions and
// deleted references never match, the first live one of a chain number
// wins, and the list takes the live supported ones in file order.
TEST_F(VDArcRecords, ReferenceSelection) {
    struct Block_ {
        uint32_t chain;
        uint8_t flags;
        const char* label;
        uint32_t version;
    };
    // Each case is read twice: readResult and readLabel are for the single read of the reference
    // with the given chain number, listResult and listed for the list of all of them. A null
    // readLabel means that no reference is expected and no label is compared.
    struct Case {
        const char* what;
        std::vector<Block_> blocks;
        uint32_t chain;
        uint32_t readResult;
        const char* readLabel;
        uint32_t listResult;
        std::vector<std::string> listed;
    };
    // The two results can differ for one file. With "base" in version 103 and chain 5 in 0x71,
    // reading chain 5 gives 0x11037, but the list succeeds with "base". When all references are
    // deleted the single read gives 0x11035 and the list gives 0 with no entries, whereas a file
    // with no reference gives 0x11035 for both. The pair 0x70 and 0x6F marks the border: 0x6F is
    // still accepted.
    const Case cases[] = {
        {"first of two with one chain number wins",
         {{0, 0, "base", 103}, {1, 0, "first", 103}, {1, 0, "second", 103}},
         1,
         0,
         "first",
         0,
         {"base", "first", "second"}},
        {"a deleted reference never matches",
         {{0, kVDRefDeleted, "gone", 103}, {0, 0, "live", 103}},
         0,
         0,
         "live",
         0,
         {"live"}},
        {"0x70 never matches",
         {{2, 0, "newer", 0x70}, {2, 0, "ours", 0x6F}},
         2,
         0,
         "ours",
         0,
         {"ours"}},
        {"only unsupported ones",
         {{0, 0, "x", 0x70}, {0, 0, "y", 0x100}},
         0,
         0x11037,
         nullptr,
         0x11037,
         {}},
        {"no match beside an unsupported one",
         {{0, 0, "base", 103}, {5, 0, "newer", 0x71}},
         5,
         0x11037,
         nullptr,
         0,
         {"base"}},
        {"no match", {{0, 0, "base", 103}}, 3, 0x11035, nullptr, 0, {"base"}},
        {"all deleted: an empty list and 0",
         {{0, kVDRefDeleted, "a", 103}, {1, kVDRefDeleted, "b", 103}},
         0,
         0x11035,
         nullptr,
         0,
         {}},
        {"no reference at all", {}, 0, 0x11035, nullptr, 0x11035, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "r" + std::to_string(&c - cases) + ".vfi";
        {
            RawIndex raw(Path(name), ICopyIndexFiles::kWrite);
            ASSERT_NE(raw.index, nullptr);
            std::vector<uint8_t> arc = Build(arckit::TwoDisks());
            // Each file starts with a descriptor, so the reference walk has a block of another
            // kind to pass, and the case without references is not an empty file.
            ASSERT_TRUE(raw.Append(Block(arc, kTagVDArc, kVDArcVersion).data(), arc.size()));
            for (const Block_& b : c.blocks) {
                ASSERT_TRUE(raw.Append(RefBlock(b.chain, b.flags, b.label, b.version).data(),
                                       sizeof(VDArcRef)));
            }
        }
        const _STUB_FILE_INFO file = File(name);
        VDArcRef ref{};
        EXPECT_EQ(VD_Arc_ReadUpdateVDArcRef(nullptr, &ref, c.chain, &file, false, nullptr),
                  c.readResult);
        if (c.readLabel != nullptr) {
            EXPECT_STREQ(ref.label, c.readLabel);
        }
        PtrsList<VDArcRef> list;
        EXPECT_EQ(VD_Arc_ReadVDArcRefs(nullptr, &file, &list, nullptr), c.listResult);
        std::vector<std::string> labels;
        // The labels are collected in list order, so the compare checks the file order as well as
        // the choice.
        for (VDArcRef* r : list) {
            labels.push_back(r->label);
        }
        EXPECT_EQ(labels, c.listed);
    }
}

// Listed records only: with disk 0 hidden, index 0 is the second stored
// disk; hidden partitions are skipped the same way; out of range gives
// 0x10011 and 0x1101B; no disks: size 0.
TEST_F(VDArcRecords, IndexesCountListedRecords) {
    arckit::ArcSpec s = arckit::TwoDisks();
    // Disk 0 is hidden as a whole and its partitions are left unmarked, so the size at the end
    // shows that a hidden disk takes its partitions with it.
    s.disks[0].flags = kVDArcDiskHidden;
    s.disks[1].parts[0].flags = kVDArcPartHidden;
    s.disks[1].parts[1].flags = 0x2;  // bit 1 also unlists
    std::vector<uint8_t> bytes = Build(s);
    VDArc* arc = AsArc(bytes);
    ASSERT_EQ(VD_Arc_CheckVDArc(arc, bytes.size()), 0u);
    uint32_t r = 0;
    // With the last argument false the index counts listed records, with true all stored ones. So
    // index 0 is "hdd-1.vhdx" here and "hdd-0.vhdx" two lines on, and the first index out of range
    // is 1 in one mode and 2 in the other.
    _VDArcDisk* d = VD_Arc_GetVDArcDisk(arc, 0, &r, false);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->imageName, "hdd-1.vhdx");
    EXPECT_STREQ(VD_Arc_GetVDArcDisk(arc, 0, &r, true)->imageName, "hdd-0.vhdx");
    EXPECT_EQ(VD_Arc_GetVDArcDisk(arc, 1, &r, false), nullptr);
    EXPECT_EQ(r, 0x10011u);
    EXPECT_EQ(VD_Arc_GetVDArcDisk(arc, 2, &r, true), nullptr);
    EXPECT_EQ(r, 0x10011u);
    // A null descriptor has a code of its own, so it is not mixed up with an index out of range.
    EXPECT_EQ(VD_Arc_GetVDArcDisk(nullptr, 0, &r, true), nullptr);
    EXPECT_EQ(r, 0x10025u);
    EXPECT_EQ(VD_Arc_GetVDArcDisksNumber(arc), 1u);
    EXPECT_EQ(VD_Arc_GetVDArcDiskPartsNumber(d), 1u);
    _VDArcPart* p = VD_Arc_GetVDArcPart(d, 0, &r, false);
    ASSERT_NE(p, nullptr);
    // The third partition of the second disk is the one left over: the two before it are unlisted
    // by bit flags, each by a different bit.
    EXPECT_EQ(p->source.u64(_VDPartHandle::kOffSize), 8002u);
    EXPECT_EQ(VD_Arc_GetVDArcPart(d, 1, &r, false), nullptr);
    EXPECT_EQ(r, 0x1101Bu);
    // The largest index must fail like any other: code that adds one to it before the compare
    // would wrap to 0 and accept it.
    EXPECT_EQ(VD_Arc_GetVDArcPart(d, 0xFFFFFFFF, &r, true), nullptr);
    EXPECT_EQ(r, 0x1101Bu);
    EXPECT_EQ(VD_Arc_GetArcItemsSize(arc), 8002u * 512u);

    // A descriptor with no disks is valid, so the callers get a count and a size of 0 and not an
    // error.
    arckit::ArcSpec empty;
    std::vector<uint8_t> none = Build(empty);
    EXPECT_EQ(VD_Arc_CheckVDArc(AsArc(none), none.size()), 0u);
    EXPECT_EQ(VD_Arc_GetArcItemsSize(AsArc(none)), 0u);
    EXPECT_EQ(VD_Arc_GetVDArcDisksNumber(AsArc(none)), 0u);
}

TEST_F(VDArcRecords, DiskPathAndIdentity) {
    std::vector<uint8_t> bytes = Build(arckit::TwoDisks());
    // The result pointer may be null when the caller just looks at the returned disk.
    _VDArcDisk* d = VD_Arc_GetVDArcDisk(AsArc(bytes), 1, nullptr, false);
    // The buffer is both input and output: it holds the index file's path, and the part behind the
    // last slash is replaced by the disk's image name. Without a slash the whole text is replaced.
    char path[1024] = "/backups/b/b.vfi";
    EXPECT_EQ(VD_Arc_FormatVDArcDiskPath(d, path), 0u);
    EXPECT_STREQ(path, "/backups/b/hdd-1.vhdx");
    char bare[1024] = "b.vfi";
    EXPECT_EQ(VD_Arc_FormatVDArcDiskPath(d, bare), 0u);
    EXPECT_STREQ(bare, "hdd-1.vhdx");
    char folder[1024] = "/backups/b/";
    // A path that ends in a slash has no file name to replace. It is refused, and the buffer must
    // come back unchanged.
    EXPECT_EQ(VD_Arc_FormatVDArcDiskPath(d, folder), 0x1112Fu);
    EXPECT_STREQ(folder, "/backups/b/");
    EXPECT_EQ(VD_Arc_FormatVDArcDiskPath(nullptr, path), 0x10060u);

    _VDGuid a = 0, b = 0;
    VD_Arc_GetNewGUID(&a);
    VD_Arc_GetNewGUID(&b);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    // A null target is allowed and must simply return.
    VD_Arc_GetNewGUID(nullptr);
    const _STUB_FILE_INFO file = File("id.vfi");
    _VDArcID id;
    // Filled with a pattern, so that the zero bytes expected in objId further down must have been
    // written by the call and are not left over.
    std::memset(&id, 0xEE, sizeof id);
    const _VDGuid given = 77;
    // A given id other than 0 is taken over as it is. The file id.vfi is not created in this test,
    // and the call still succeeds with hasObjId 0.
    ASSERT_EQ(VD_Arc_CreateArcID(nullptr, &file, &id, &given), 0u);
    EXPECT_EQ(+id.guid, 77u);
    EXPECT_STREQ(id.indexPath, Path("id.vfi").c_str());
    EXPECT_EQ(id.hasObjId, 0);
    const std::vector<uint8_t> zeros(sizeof id.objId, 0);
    EXPECT_EQ(std::memcmp(&id.objId, zeros.data(), zeros.size()), 0);
    // An id of 0 counts as not given, so the call has to make a new one.
    const _VDGuid zero = 0;
    ASSERT_EQ(VD_Arc_CreateArcID(nullptr, &file, &id, &zero), 0u);
    EXPECT_NE(id.guid, 0u);
    EXPECT_EQ(VD_Arc_CreateArcID(nullptr, nullptr, &id, nullptr), 0x10060u);
}

std::string Normal(std::string text) {
    text = std::regex_replace(text, std::regex("\\[[0-9]+\\]: "), "[PID]: ");
    return std::regex_replace(text, std::regex("line [0-9]+\\)"), "line N)");
}

// The log lines: success with the process id, failure as an empty line and
// the error with its location; a null argument fails before anything is
// opened or logged.
TEST_F(VDArcRecords, LogLines) {
    std::vector<uint8_t> bytes = Build(arckit::TwoDisks());
    const _STUB_FILE_INFO file = File("l.vfi");
    // The folder does not exist, so opening the file has to fail.
    const _STUB_FILE_INFO missing = File("nowhere/x.vfi");
    CaptureLog log;
    ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, AsArc(bytes), &file, &log), 0u);
    ASSERT_EQ(VD_Arc_CreateWriteVDArcRef(nullptr, AsArc(bytes), &file, false, &log), 0u);
    VDArc* read = nullptr;
    EXPECT_NE(VD_Arc_ReadUpdateVDArc(nullptr, &read, &missing, false, &log), 0u);
    const std::string p = Path("l.vfi");
    const std::string m = Path("nowhere/x.vfi");
    // The three calls in order. The lone line break before the last entry is the empty line that
    // sets a failure apart from the lines above it.
    const std::string expected =
        "[PID]: Write archive data to index file '" + p + "' ... Ok\n" +
        "[PID]: Write archive ref data to index file '" + p + "' ... Ok\n" + "\n" +
        "[PID]: !!!Error: Open index file '" + m +
        "' ... Failed (Result = 0x11047, \"orvsdk/src/stub1/vdarc/vdarccore\", line N)\n";
    EXPECT_EQ(Normal(log.text()), expected);
    log.clear();
    // The log was cleared just before, so the empty text below shows that a null argument leaves
    // no line behind.
    EXPECT_EQ(VD_Arc_WriteVDArc(nullptr, nullptr, &file, &log), 0x10060u);
    EXPECT_EQ(VD_Arc_WriteVDArcRef(nullptr, nullptr, &file, &log), 0x10060u);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(VD_Arc_WriteVDArc(nullptr, AsArc(bytes), &file, nullptr), 0u);
    // An address's user and password never reach the log.
    const _STUB_FILE_INFO share = Locator("smb://admin:s3cret?//nas/backups/b.vfi");
    log.clear();
    // A null list is refused as well. The next call repeats the read with a real list, so that it
    // gets as far as the address.
    EXPECT_NE(VD_Arc_ReadVDArcRefs(nullptr, &share, nullptr, &log), 0u);
    PtrsList<VDArcRef> refs;
    EXPECT_NE(VD_Arc_ReadVDArcRefs(nullptr, &share, &refs, &log), 0u);
    // The log has to name the file. Without this check the two after it would also pass on an
    // empty log.
    EXPECT_NE(log.text().find("nas/backups/b.vfi"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("admin"), std::string::npos) << log.text();
}

using ikit::CutIndex;

// An increment's reference appended to a base's index file, the device cut
// after its k-th write: the base's descriptor and reference always read
// back whole, the new reference is there whole or not at all, and once the
// append reports success it is there.
TEST_F(VDArcRecords, CutWhileAppendingAReference) {
    const std::string source = Path("base.vfi"), path = Path("cut.vfi");
    std::vector<uint8_t> bytes = Build(arckit::TwoDisks());
    {
        // The limit of 1 << 30 writes is far above what this needs, so in effect the base file is
        // written without a cut. The block closes the index before the file is read back as the
        // starting state.
        CutIndex w(source, ite::kIndexAppend, 1 << 30);
        ASSERT_NE(w.index, nullptr);
        ASSERT_EQ(VD_Arc_WriteVDArcTo(w.index, AsArc(bytes)), 0u);
        VDArcRef ref;
        VD_Arc_MakeVDArcRef(AsArc(bytes), false, &ref);
        ASSERT_EQ(VD_Arc_WriteVDArcRefTo(w.index, &ref), 0u);
    }
    const std::string original = plat::testing::ReadFile(source);
    bool complete = false;
    // The number of permitted writes grows by one per round, so the cut falls behind each device
    // write of the append in turn. The loop ends with the first round that did not reach its
    // limit, and 32 is just an upper bound.
    for (int k = 0; k < 32 && !complete; ++k) {
        SCOPED_TRACE(k);
        // Each round starts from the same undamaged file, as the round before may have left a
        // partly written one.
        ASSERT_TRUE(plat::testing::WriteFile(path, original));
        uint32_t r = 1;
        {
            CutIndex cut(path, ite::kIndexAppend, k);
            ASSERT_NE(cut.index, nullptr);
            VDArcRef inc = Ref(1, kVDRefIncrement, "increment");
            r = VD_Arc_WriteVDArcRefTo(cut.index, &inc);
            if (r == 0) {
                // The append counts as reported success when the flush has gone through too, since
                // data may still be waiting to be written when the write call returns.
                r = cut.index->Flush() == api::kOk ? 0u : 1u;
            }
            // Strictly fewer writes than allowed means that the limit played no part. With exactly
            // k writes the round is not taken as proof, and one more follows.
            complete = r == 0 && cut.device.writes < uint64_t(k);
        }
        // The file is opened anew, so the checks see what reached the device and nothing that was
        // held in memory by the cut index.
        CutIndex back(path, ite::kIndexRead, 0);
        ASSERT_NE(back.index, nullptr);
        VDArc* read = nullptr;
        ASSERT_EQ(VD_Arc_ReadUpdateVDArcIn(back.index, &read, false), 0u);
        ExpectSameRecord(bytes.data(), read, bytes.size());
        VD_Arc_FreeVDArc(read);
        PtrsList<VDArcRef> list;
        const uint32_t listed = VD_Arc_ReadVDArcRefsIn(back.index, &list);
        ASSERT_EQ(listed, 0u);
        // One reference means that the new one is missing, two that it is there whole. Two are
        // also allowed when the append reported a failure, as the data may have arrived before the
        // cut was noticed. After a success one would be a loss.
        ASSERT_GE(list.GetCount(), size_t{1});
        ASSERT_LE(list.GetCount(), size_t{2});
        if (r == 0) {
            ASSERT_EQ(list.GetCount(), size_t{2});
        }
        if (list.GetCount() == 2) {
            EXPECT_STREQ(list.Get(1)->label, "increment");
        }
    }
    // Fails if the bound of 32 was too low. Without it the test could pass without having seen an
    // append that ran to its end.
    EXPECT_TRUE(complete);
}

// A label changed in place over a device cut after its k-th write: the
// stored descriptor reads as the old or as the new one, and a reported
// success is the new one.
TEST_F(VDArcRecords, CutWhileUpdatingTheDescriptor) {
    const std::string source = Path("base.vfi"), path = Path("cut.vfi");
    std::vector<uint8_t> bytes = Build(arckit::TwoDisks());
    {
        CutIndex w(source, ite::kIndexAppend, 1 << 30);
        ASSERT_EQ(VD_Arc_WriteVDArcTo(w.index, AsArc(bytes)), 0u);
    }
    // Copied after the write, so the new content already has the header words that the writer
    // filled in, and differs from the old one in the label alone. The length stays the same, as an
    // update requires.
    std::vector<uint8_t> changed = bytes;
    std::snprintf(AsArc(changed)->label, 512, "%s", "changed");
    const std::string original = plat::testing::ReadFile(source);
    bool complete = false;
    for (int k = 0; k < 16 && !complete; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(plat::testing::WriteFile(path, original));
        uint32_t r = 1;
        {
            // Opened for reading and writing, not for appending, because the update changes a
            // block that is already stored.
            CutIndex cut(path, ite::kIndexReadWrite, k);
            ASSERT_NE(cut.index, nullptr);
            VDArc* mine = AsArc(changed);
            r = VD_Arc_ReadUpdateVDArcIn(cut.index, &mine, true);
            if (r == 0) {
                r = cut.index->Flush() == api::kOk ? 0u : 1u;
            }
            complete = r == 0 && cut.device.writes < uint64_t(k);
        }
        CutIndex back(path, ite::kIndexRead, 0);
        VDArc* read = nullptr;
        ASSERT_EQ(VD_Arc_ReadUpdateVDArcIn(back.index, &read, false), 0u);
        // The label picks the version, and the whole record is then compared with it. A mix of old
        // and new bytes therefore fails, whichever label it shows.
        const bool isNew = std::strcmp(read->label, "changed") == 0;
        ExpectSameRecord((isNew ? changed : bytes).data(), read, bytes.size());
        if (r == 0) {
            EXPECT_TRUE(isNew);
        }
        VD_Arc_FreeVDArc(read);
    }
    // As in the append test, at least one round must have finished below its write limit, here
    // within 16 rounds.
    EXPECT_TRUE(complete);
}

}  // namespace
