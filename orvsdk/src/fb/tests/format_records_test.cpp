// The backup header, file records, split chunk headers and the
// meta-information block, byte for byte, and their readers' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_format.h"
#include "fb/fb_info.h"
#include "fb/fb_split_header.h"

namespace FB {
namespace {

// Almost every field has a value whose bytes all differ, so a swapped field or a wrong byte order
// shows in the stored bytes. The parent path length, 0x123 or 291, stays within the limit of 1023,
// so the header also loads again.
CBackupHeader SampleHeader() {
    CBackupHeader h;
    h.commitTime = 0x0102030405060708ULL;
    std::memset(h.filler, 0xEC, sizeof h.filler);
    h.totalSize = 0x1112131415161718ULL;
    h.storedSize = 0x2122232425262728ULL;
    h.commitTime2 = 0x3132333435363738ULL;
    h.changedSince = 0x4142434445464748ULL;
    h.parentReferenceOffset = kParentReferenceOffset;
    h.metaInfoPosition = 0;
    h.dataFileSize = 0x5152535455565758ULL;
    h.splitSize = 0x61626364;
    h.parentPathLength = 0x123;
    h.metaInfoSize = 0x71727374;
    h.parentKind = 2;
    h.baseKind = 1;
    h.indexPosition = 0;
    h.recordCount = 0x81828384;
    return h;
}

TEST(FormatHeader, NewHeaderStoresSizeSignatureVersionAndMarker) {
    const CBackupHeader h;
    uint8_t b[kBackupHeaderSize];
    // A fill other than zero, so that a byte which Store fails to write shows up as 0x55.
    std::memset(b, 0x55, sizeof b);
    h.Store(b);
    EXPECT_EQ(GetLE32(b), 145u);
    EXPECT_EQ(std::memcmp(b + 4, kBackupSignature, 16), 0);
    // The first and last signature bytes are given as plain numbers too, so a change of the
    // constant itself is noticed.
    EXPECT_EQ(b[4], 0x30);
    EXPECT_EQ(b[19], 0xA2);
    EXPECT_EQ(GetLE32(b + 36), 2u);
    EXPECT_EQ(std::memcmp(b + 141, "--->", 4), 0);
    // Everything else is zero.
    for (size_t i = 0; i < sizeof b; ++i) {
        // Skips what was checked above: the size and signature in bytes 0 to 19, the version in 36
        // to 39 and the marker in 141 to 144.
        if (i < 20 || (i >= 36 && i < 40) || i >= 141) {
            continue;
        }
        EXPECT_EQ(b[i], 0) << "byte " << i;
    }
}

TEST(FormatHeader, FieldsAtTheirOffsets) {
    CBackupHeader h = SampleHeader();
    h.openForWriting = 1;
    uint8_t b[kBackupHeaderSize];
    h.Store(b);
    struct Field {
        size_t at;
        int width;
        uint64_t value;
    };
    // Together with the size, signature and marker checked in the test before, these rows cover
    // the 145 bytes without a gap.
    const Field fields[] = {
        {20, 8, 0x0102030405060708ULL},
        {28, 8, 0xECECECECECECECECULL},
        {36, 4, 2},
        {40, 8, 0x1112131415161718ULL},
        {48, 8, 0x2122232425262728ULL},
        {56, 8, 0x3132333435363738ULL},
        {64, 8, 0x4142434445464748ULL},
        {72, 8, 145},
        {80, 8, 0},
        {88, 8, 0x5152535455565758ULL},
        {96, 8, 0},
        {104, 4, 0x61626364},
        {108, 4, 0},
        {112, 4, 0x123},
        {116, 4, 0x71727374},
        {120, 4, 2},
        {124, 4, 1},
        {128, 8, 0},
        {136, 4, 0x81828384},
        {140, 1, 1},
    };
    for (const Field& f : fields) {
        // Reads as many bytes as the field is wide; the single-byte flag at 140 takes the last
        // branch.
        const uint64_t got = f.width == 8   ? GetLE64(b + f.at)
                             : f.width == 4 ? GetLE32(b + f.at)
                                            : b[f.at];
        EXPECT_EQ(got, f.value) << "offset " << f.at;
    }
    CBackupHeader back;
    ASSERT_EQ(back.Load(b, sizeof b), 0u);
    EXPECT_EQ(back.openForWriting, 0) << "the flag is a memory-only state";
    uint8_t again[kBackupHeaderSize];
    back.Store(again);
    // Loading dropped the flag, so it is put back before the comparison; every other byte has to
    // survive the round trip by itself.
    again[140] = 1;
    EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);
}

TEST(FormatHeader, LoadRefusesAndLeavesTheHeaderAlone) {
    uint8_t good[kBackupHeaderSize + 8];
    CBackupHeader sample = SampleHeader();
    // The length cases below set their own value, so the sample starts well inside the limit.
    sample.parentPathLength = 20;
    sample.Store(good);
    struct Case {
        const char* what;
        size_t length;
        void (*damage)(uint8_t*);
        uint32_t code;
    };
    // The limits come in pairs: a path length of 1024 is refused and 1023 taken, version 3 is
    // refused and 1 taken. Version 3 has its own code, so a caller can tell a newer backup from a
    // damaged one.
    const Case cases[] = {
        {"144 bytes", 144, [](uint8_t*) {}, api::kFbCorrupted},
        {"signature", 145, [](uint8_t* b) { b[10] ^= 1; }, api::kFbCorrupted},
        {"version 3", 145, [](uint8_t* b) { PutLE32(b + 36, 3); }, api::kFbNewerVersion},
        {"parent path of 1024", 145, [](uint8_t* b) { PutLE32(b + 112, 1024); }, api::kFbCorrupted},
        {"version 1", 145, [](uint8_t* b) { PutLE32(b + 36, 1); }, 0},
        {"parent path of 1023", 145, [](uint8_t* b) { PutLE32(b + 112, 1023); }, 0},
    };
    for (const Case& c : cases) {
        uint8_t b[sizeof good];
        std::memcpy(b, good, sizeof good);
        c.damage(b);
        CBackupHeader h;
        // The stored count is 0x81828384, so a refusing Load that had already filled in fields
        // would no longer show 77.
        h.recordCount = 77;
        EXPECT_EQ(h.Load(b, c.length), c.code) << c.what;
        if (c.code != 0) {
            EXPECT_EQ(h.recordCount, 77u) << c.what;
        }
    }
}

TEST(FormatHeader, FirstVolumeHeaderFollowsTheChunkHeader) {
    uint8_t b[kChunkHeaderSize + kBackupHeaderSize];
    CSplitChunkHeader(0).Store(b);
    CBackupHeader sample = SampleHeader();
    sample.parentPathLength = 3;
    sample.Store(b + kChunkHeaderSize);
    CBackupHeader h;
    // 8 bytes of chunk header and 145 of backup header make 153, so 152 is one byte short. It must
    // be refused even though more than 145 bytes are there.
    EXPECT_EQ(h.LoadFromFileStart(b, 152), api::kFbCorrupted);
    ASSERT_EQ(h.LoadFromFileStart(b, 153), 0u);
    EXPECT_EQ(h.recordCount, sample.recordCount);
    EXPECT_EQ(h.splitSize, sample.splitSize);
    CBackupHeader plain;
    // Without the chunk header the same call finds the backup header at the start, and 145 bytes
    // are enough.
    EXPECT_EQ(plain.LoadFromFileStart(b + kChunkHeaderSize, 145), 0u);
}

TEST(FormatSplitHeader, ChunkHeaders) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t number;
    };
    // The magic is case-sensitive, and the number is little-endian: bytes 4, 3, 2, 1 give
    // 0x01020304, while the ninth byte is ignored. Seven bytes are too few even with the right
    // magic.
    const Case cases[] = {
        {"seven bytes of splt", {'s', 'p', 'l', 't', 5, 0, 0}, -1},
        {"other magic", {'s', 'p', 'l', 'T', 5, 0, 0, 0}, -1},
        {"volume 5", {'s', 'p', 'l', 't', 5, 0, 0, 0}, 5},
        {"volume 0x01020304", {'s', 'p', 'l', 't', 4, 3, 2, 1, 9}, 0x01020304},
        {"empty", {}, -1},
    };
    for (const Case& c : cases) {
        const CSplitChunkHeader h(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.chunkNumber, c.number) << c.what;
        // The magic is set even when the input was refused, so only the number -1 tells that there
        // was no chunk header.
        EXPECT_EQ(std::memcmp(h.magic, "splt", 4), 0) << c.what;
    }
    EXPECT_EQ(CSplitChunkHeader().chunkNumber, -1);
    uint8_t out[8];
    CSplitChunkHeader(1000).Store(out);
    // The letters of splt, then 1000, which is 0x3E8, with its low byte first.
    const uint8_t want[8] = {0x73, 0x70, 0x6C, 0x74, 0xE8, 0x03, 0, 0};
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
    // A null pointer gives an empty chunk header despite the length of 8.
    EXPECT_EQ(CSplitChunkHeader(nullptr, 8).chunkNumber, -1);
}

TEST(FormatSplitHeader, SplitHeaders) {
    // Longer than any length tried, so the length passed in decides and not the size of the
    // buffer.
    std::vector<uint8_t> withChunk(200, 0);
    CSplitChunkHeader(0).Store(withChunk.data());
    CBackupHeader().Store(withChunk.data() + 8);
    std::vector<uint8_t> bare(withChunk.begin() + 8, withChunk.end());
    struct Case {
        const char* what;
        const std::vector<uint8_t>* bytes;
        size_t length;
        bool valid;
        int32_t number;
    };
    // A chunk header is recognised by itself, so its number is 0 even when the backup header after
    // it is cut. A bare header has no chunk number and reports -1.
    const Case cases[] = {
        {"152 bytes after a chunk header", &withChunk, 152, false, 0},
        {"153 bytes after a chunk header", &withChunk, 153, true, 0},
        {"145 bare bytes", &bare, 145, true, -1},
        {"144 bare bytes", &bare, 144, false, -1},
    };
    for (const Case& c : cases) {
        const CSplitHeader h(c.bytes->data(), c.length);
        EXPECT_EQ(h.valid, c.valid) << c.what;
        EXPECT_EQ(h.chunk.chunkNumber, c.number) << c.what;
        if (c.valid) {
            // The backup header is copied from behind the chunk header when there is one, so the
            // same 145 bytes are expected either way.
            const size_t start = c.number == 0 ? 8 : 0;
            EXPECT_EQ(std::memcmp(h.header, c.bytes->data() + start, 145), 0) << c.what;
        } else {
            // A copied header would begin with 0x91, the low byte of its size 145, so 0 shows that
            // nothing was copied.
            EXPECT_EQ(h.header[0], 0) << c.what;
        }
    }
    // Byte 5 lies in the signature, which takes bytes 4 to 19.
    bare[5] ^= 0xFF;
    EXPECT_FALSE(CSplitHeader(bare.data(), 145).valid);
    const CSplitHeader none;
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.chunk.chunkNumber, -1);
    EXPECT_FALSE(CSplitHeader(nullptr, 300).valid);
}

// Distinct bytes in the numbers, for the same reason as in SampleHeader. The path is not part of
// the fixed-size record, so tests set the record's path length themselves.
FILE_INFO SampleInfo() {
    FILE_INFO info;
    info.path = "/a/b";
    info.creationTime = 0x0A0B0C0D01020304ULL;
    info.modificationTime = 0x1A1B1C1D11121314ULL;
    info.accessTime = 0x2A2B2C2D21222324ULL;
    info.dataSize = 0x3A3B3C3D31323334ULL;
    info.compressedSize = 0x4A4B4C4D41424344ULL;
    info.linkCount = 0x51525354;
    info.attributes = 0x61626364;
    info.descendants = 0x71727374;
    info.reservedWord = 0x81828384;
    info.reservedQuad = 0x9A9B9C9D91929394ULL;
    info.aclCompressedSize = 0xA1A2A3A4;
    return info;
}

TEST(FormatFileRecord, FieldsAtTheirOffsets) {
    CFileRecord r;
    r.FromInfo(SampleInfo());
    // Set after FromInfo, as the path length and the data offset depend on where and under which
    // name the record is written.
    r.pathLength = 4;
    r.dataOffset = 0x0102030405060708ULL;
    uint8_t b[kFileRecordSize];
    r.Store(b);
    EXPECT_EQ(GetLE32(b), 4u);
    EXPECT_EQ(GetLE64(b + 4), 0x0102030405060708ULL);
    EXPECT_EQ(GetLE64(b + 12), 0x0A0B0C0D01020304ULL);
    EXPECT_EQ(GetLE64(b + 20), 0x1A1B1C1D11121314ULL);
    EXPECT_EQ(GetLE64(b + 28), 0x2A2B2C2D21222324ULL);
    EXPECT_EQ(GetLE64(b + 36), 0x3A3B3C3D31323334ULL);
    EXPECT_EQ(GetLE64(b + 44), 0x4A4B4C4D41424344ULL);
    EXPECT_EQ(GetLE32(b + 52), 0x51525354u);
    EXPECT_EQ(GetLE32(b + 56), 0x61626364u);
    EXPECT_EQ(GetLE32(b + 60), 0x71727374u);
    EXPECT_EQ(GetLE32(b + 64), 0x81828384u);
    EXPECT_EQ(GetLE64(b + 68), 0x9A9B9C9D91929394ULL);
    // The last field of a version 2 record, bytes 76 to 79 of 80; version 1 ends just before it.
    EXPECT_EQ(GetLE32(b + 76), 0xA1A2A3A4u);

    CFileRecord back;
    ASSERT_EQ(back.Load(b, sizeof b), 0u);
    FILE_INFO info;
    // Back through the record into an info, which shows that ToInfo undoes FromInfo and brings the
    // data offset along.
    back.ToInfo(&info);
    const FILE_INFO want = SampleInfo();
    EXPECT_EQ(info.dataOffset, 0x0102030405060708ULL);
    EXPECT_EQ(info.creationTime, want.creationTime);
    EXPECT_EQ(info.attributes, want.attributes);
    EXPECT_EQ(info.reservedQuad, want.reservedQuad);
    EXPECT_EQ(info.aclCompressedSize, want.aclCompressedSize);
}

TEST(FormatFileRecord, VersionOneRecordsLackTheAclSize) {
    CFileRecord r;
    r.FromInfo(SampleInfo());
    r.pathLength = 4;
    uint8_t b[kFileRecordSize];
    // Bytes 76 to 79 must still hold this fill after a version 1 store, which proves that only 76
    // bytes were written.
    std::memset(b, 0xEE, sizeof b);
    r.Store(b, 1);
    EXPECT_EQ(GetLE32(b + 76), 0xEEEEEEEEu) << "76 bytes written";
    EXPECT_EQ(FileRecordSize(1), 76u);
    EXPECT_EQ(FileRecordSize(2), 80u);
    CFileRecord back;
    // The needed length follows the version: 75 is one short for version 1, and 79, further down,
    // is one short for version 2.
    EXPECT_EQ(back.Load(b, 75, 1), api::kFbCorrupted);
    ASSERT_EQ(back.Load(b, 76, 1), 0u);
    // A version 1 record has no such field, so it loads as 0 although the sample's value was set.
    EXPECT_EQ(back.aclCompressedSize, 0u);
    EXPECT_EQ(back.reservedQuad, r.reservedQuad);
    EXPECT_EQ(back.Load(b, 79, 2), api::kFbCorrupted);
}

TEST(FormatFileRecord, PathLengthsOutsideOneTo1023AreRefused) {
    // 0 and 1024 lie just outside the range. The largest 32-bit value would pass for -1 if the
    // limit were compared as a signed number.
    for (uint32_t n : {0u, 1024u, 0xFFFFFFFFu}) {
        uint8_t b[kFileRecordSize] = {};
        PutLE32(b, n);
        CFileRecord r;
        EXPECT_EQ(r.Load(b, sizeof b), api::kFbCorrupted) << n;
    }
    uint8_t b[kFileRecordSize] = {};
    PutLE32(b, 1023);
    CFileRecord r;
    EXPECT_EQ(r.Load(b, sizeof b), 0u);
}

TEST(FormatFileRecord, DataOffsets) {
    FILE_INFO folder;
    folder.attributes = FB_ATTR_DIRECTORY;
    folder.dataStored = 1;
    FILE_INFO stored;
    stored.dataStored = 1;
    FILE_INFO unchanged;
    // A folder has no data to point at and gets 0, even with dataStored set.
    EXPECT_EQ(RecordDataOffset(folder, 1, 5, 145), 0u);
    // Data follows the record and its path: a record at 1 with 80 bytes and a path of 5 puts it at
    // 86.
    EXPECT_EQ(RecordDataOffset(stored, 1, 5, 145), 86u);
    // An object without data of its own takes the reference offset passed in, wherever its record
    // lies; with 0 passed, as below, it gets 0.
    EXPECT_EQ(RecordDataOffset(unchanged, 1000, 5, kParentReferenceOffset), 145u);
    EXPECT_EQ(RecordDataOffset(unchanged, 1000, 5, 0), 0u);
}

TEST(FormatMetaInfo, BlockBytes) {
    const StringList entries = {"a=b", "", "backupComment=x\xC3\xA9"};
    std::vector<uint8_t> b;
    StoreMetaInfoBlock(entries, &b);
    ASSERT_EQ(b.size(), MetaInfoBlockSize(entries));
    // The magic, the count 3, each entry as a 32-bit length and its bytes, and the magic again.
    // The lengths are 3, 0 and 17, the last counting the two UTF-8 bytes of one character, so the
    // block takes 4 + 4 + 7 + 4 + 21 + 4 = 44 bytes.
    const uint8_t want[] = {'e', 'x', 'i', 'f', 3,   0,    0,    0,   3,   0,   0,
                            0,   'a', '=', 'b', 0,   0,    0,    0,   17,  0,   0,
                            0,   'b', 'a', 'c', 'k', 'u',  'p',  'C', 'o', 'm', 'm',
                            'e', 'n', 't', '=', 'x', 0xC3, 0xA9, 'e', 'x', 'i', 'f'};
    ASSERT_EQ(b.size(), sizeof want);
    EXPECT_EQ(std::memcmp(b.data(), want, sizeof want), 0);
    StringList back;
    ASSERT_EQ(LoadMetaInfoBlock(b.data(), b.size(), &back), 0u);
    EXPECT_EQ(back, entries);

    // No entries means no block at all, not a frame with count 0. Storing into the vector used
    // before also shows that its old contents are dropped.
    EXPECT_EQ(MetaInfoBlockSize({}), 0u);
    StoreMetaInfoBlock({}, &b);
    EXPECT_TRUE(b.empty());
}

TEST(FormatMetaInfo, DamagedBlocksAreRefused) {
    std::vector<uint8_t> good;
    StoreMetaInfoBlock({"k=v", ">>CS=1"}, &good);
    struct Case {
        const char* what;
        size_t at;       // byte to change
        uint32_t value;  // 32-bit value written there, or a byte flip when ~0
        int cut;         // bytes cut off the end
    };
    // The good block has 29 bytes, with the count 2 at 4, the first length at 8 and the first
    // entry's text at 12. A count of 3 runs into the closing magic, and a count of 1 leaves bytes
    // over before it, so both directions are refused.
    const Case cases[] = {
        {"first magic", 0, ~0u, 0},
        {"last magic", good.size() - 1, ~0u, 0},
        {"count too big", 4, 3, 0},
        {"count enormous", 4, 0x40000000, 0},
        {"count too small", 4, 1, 0},
        {"entry past the end", 8, 200, 0},
        {"entry length enormous", 8, 0xFFFFFFFF, 0},
        {"cut", 0, 0, 1},
        {"only the magic", 0, 0, int(good.size()) - 4},
        {"NUL in an entry", 12, ~1u, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        if (c.value == ~0u) {
            b[c.at] ^= 0x20;
        } else if (c.value == ~1u) {
            // Puts a NUL over the k of the first entry while its length stays right, so only a
            // check of the text itself can refuse the block.
            b[c.at] = 0;
        } else if (c.cut == 0) {
            // Cases that cut bytes off change nothing else, so their value is not written.
            PutLE32(b.data() + c.at, c.value);
        }
        b.resize(b.size() - size_t(c.cut));
        // Filled beforehand to show that a refusal leaves the caller's list alone, even when the
        // damage comes after entries that could be read.
        StringList out = {"kept"};
        EXPECT_EQ(LoadMetaInfoBlock(b.data(), b.size(), &out), api::kFbCorrupted) << c.what;
        EXPECT_EQ(out, StringList{"kept"}) << c.what;
    }
}

}  // namespace
}  // namespace FB
