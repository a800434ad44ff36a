// Byte order of the on-disk structures and the name rules, as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "vozd/src/hfs/hfsnames.h"
#include "vozd/src/hfs/ondisk.h"

namespace {

using namespace VOZD;

// Lays each UTF-16 unit out as two big-endian bytes, the form in which names sit on disk. Ins and
// Bin need it for their second operand.
std::vector<uint8_t> Be16s(std::u16string s) {
    std::vector<uint8_t> out(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        base::StoreBe16(out.data() + 2 * i, s[i]);
    }
    return out;
}

int Ins(std::u16string a, std::u16string b) {
    const auto disk = Be16s(b);
    // The left name is passed in host order and the right one as raw big-endian bytes. Both
    // lengths count 16-bit units, so the right one is b.size() and not disk.size(), which is twice
    // as large.
    const int r = CompareHfsNamesIns(reinterpret_cast<const uint16_t*>(a.data()),
                                     uint32_t(a.size()), disk.data(), uint32_t(b.size()));
    // Reduced to a sign, so the table holds whatever magnitude the comparison returns.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int Bin(std::u16string a, std::u16string b) {
    const auto disk = Be16s(b);
    const int r = CompareHfsNamesBin(reinterpret_cast<const uint16_t*>(a.data()),
                                     uint32_t(a.size()), disk.data(), uint32_t(b.size()));
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Pairs that the two orders judge differently. "Ab" and "aB" fold to the same name, while in
// binary 0x41 sorts before 0x61. U+200C is skipped by the folding order, yet in binary it is
// larger than 'b'. "Z" against "a" flips sign, since folding compares z with a and binary compares
// 0x5A with 0x61.
TEST(HfsNames, Orders) {
    struct Case {
        std::u16string a;
        std::u16string b;
        int ins;
        int bin;
    } cases[] = {
        {u"Ab", u"aB", 0, -1},
        {u"ab", u"abc", -1, -1},
        {u"a\u200Cb", u"ab", 0, 1},
        {std::u16string(u"a\0", 2), u"ab", 1, -1},  // U+0000 folds to 0xFFFF
        {u"\u0391", u"\u03B1", 0, -1},              // Greek capital alpha
        {u"\u0531", u"\u0561", 0, -1},              // Armenian
        {u"\u10A0", u"\u10D0", 0, -1},              // Georgian
        {u"\uFF21", u"\uFF41", 0, -1},              // fullwidth A
        {u"\u2160", u"\u2170", 0, -1},              // Roman numeral one
        {u"\u0100", u"\u0101", 0, -1},
        {u"Z", u"a", 1, -1},
        {u"\u00C6", u"\u00E6", 0, -1},
    };
    for (const Case& c : cases) {
        // The label narrows each unit to a char, so names outside Latin-1 print as their low
        // bytes. It serves as a hint and takes no part in the check.
        EXPECT_EQ(Ins(c.a, c.b), c.ins) << std::string(c.a.begin(), c.a.end());
        EXPECT_EQ(Bin(c.a, c.b), c.bin) << std::string(c.a.begin(), c.a.end());
    }
}

// Capacity counts units. The length handed back is the one the conversion reports, which can
// exceed the capacity when the name does not fit.
std::u16string ToHfs(std::u16string s, uint32_t capacity = 600, bool* fits = nullptr,
                     uint32_t* length = nullptr) {
    std::vector<uint16_t> out(capacity + 1);
    uint32_t n = 0;
    const bool ok = UnicodeToHfs(reinterpret_cast<const uint16_t*>(s.data()), uint32_t(s.size()),
                                 out.data(), &n, capacity);
    if (fits != nullptr) {
        *fits = ok;
    }
    if (length != nullptr) {
        *length = n;
    }
    // Without the min, a name that did not fit would build the string from the reported length and
    // could read past the buffer.
    return std::u16string(reinterpret_cast<const char16_t*>(out.data()), std::min(n, capacity));
}

std::u16string FromHfs(std::u16string s, uint32_t capacity = 600, bool* fits = nullptr,
                       uint32_t* length = nullptr) {
    std::vector<uint16_t> out(capacity + 1);
    uint32_t n = 0;
    const bool ok = HfsToUnicode(reinterpret_cast<const uint16_t*>(s.data()), uint32_t(s.size()),
                                 out.data(), &n, capacity);
    if (fits != nullptr) {
        *fits = ok;
    }
    if (length != nullptr) {
        *length = n;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(out.data()), std::min(n, capacity));
}

// Each row is checked in both directions, so it has to be reversible: composed on the engine side,
// decomposed on disk. ':' trades places with '/', and U+0000 is stored as U+2400. U+1E69 first
// splits into U+1E63 and U+0307, then U+1E63 into s and U+0323, which gives three units.
TEST(HfsNames, Conversions) {
    struct Case {
        std::u16string engine;
        std::u16string disk;
    } cases[] = {
        {u"\u00E9", u"e\u0301"},
        {u"a:b", u"a/b"},
        {u"\uAC01", u"\u1100\u1161\u11A8"},
        {u"\uAC00", u"\u1100\u1161"},
        {u"\u00C0x", u"A\u0300x"},
        {u"\u1E69", u"s\u0323\u0307"},  // decomposes twice, marks in class order
        {u"\u304C", u"\u304B\u3099"},   // kana with voiced mark
        {std::u16string(u"a\0b", 3), u"a\u2400b"},
        {u"plain", u"plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToHfs(c.engine), c.disk);
        EXPECT_EQ(FromHfs(c.disk), c.engine);
    }
    // Marks out of order come back in canonical order when nothing composes.
    EXPECT_EQ(FromHfs(u"q\u0307\u0323"), u"q\u0323\u0307");
    bool fits = true;
    uint32_t length = 0;
    // Two letters of two units each need 4. With room for 3 the call fails but still reports 4, so
    // a caller can learn the size it needs.
    ToHfs(u"\u00E9\u00E9", 3, &fits, &length);
    EXPECT_FALSE(fits);
    EXPECT_EQ(length, 4u);
    ToHfs(u"\u00E9\u00E9", 4, &fits, &length);
    EXPECT_TRUE(fits);
    // The same contract in the other direction: three units into room for two fails and reports 3.
    FromHfs(u"abc", 2, &fits, &length);
    EXPECT_FALSE(fits);
    EXPECT_EQ(length, 3u);
}

TEST(HfsNames, EncodingHints) {
    // One mask is shared by all the picks below through the captured reference, so the order of
    // the calls matters to the check on cjk further down.
    uint32_t cjk = 0;
    auto pick = [&](std::u16string s, uint32_t def = 0) {
        return PickHfsEncoding(reinterpret_cast<const uint16_t*>(s.data()), uint32_t(s.size()), def,
                               &cjk, false);
    };
    EXPECT_EQ(pick(u"plain.txt"), 0u);
    EXPECT_EQ(pick(u""), 0u);
    EXPECT_EQ(pick(u"\u3072\u3089\u304C\u306A"), 1u);
    // The Latin x does not decide and the Hebrew letter prevails over the Cyrillic one after it.
    // Cyrillic alone gives 7 on the next line.
    EXPECT_EQ(pick(u"x\u05D0\u0410"), 5u);
    EXPECT_EQ(pick(u"\u0410\u0411"), 7u);
    EXPECT_EQ(pick(u"\u03B1\u03B2"), 6u);
    EXPECT_EQ(pick(u"\uD55C\u1100"), 3u);
    EXPECT_EQ(pick(u"\u9F99"), 25u);
    // The mask left by the pick just above, equal to what HfsCjkRepertoire returns for the same
    // U+9F99.
    EXPECT_EQ(cjk, 8u);
    // The caller's default of 2 comes back here. The repertoire of U+570B is 7, so several
    // encodings hold it and the character alone does not settle the choice.
    EXPECT_EQ(pick(u"\u570B", 2), 2u);
    EXPECT_EQ(pick(u"\u2603"), 126u);
    // The repertoires of the four Mac CJK encodings.
    EXPECT_EQ(HfsCjkRepertoire(0x4E00), 15u);
    // The result is a bit mask with one bit per encoding. 15 sets all four, 7 the lower three, 9
    // is 8 | 1, and 0 means that none of them holds the character.
    EXPECT_EQ(HfsCjkRepertoire(0x570B), 7u);
    EXPECT_EQ(HfsCjkRepertoire(0x56FD), 9u);
    EXPECT_EQ(HfsCjkRepertoire(0x9F99), 8u);
    EXPECT_EQ(HfsCjkRepertoire(0x4E02), 0u);
}

TEST(HfsOnDisk, KeysAndRecordsConvertWithinTheirBounds) {
    // A catalog key naming 300 units: the length is carried, 255 units move.
    uint8_t disk[600];
    // Both bytes of a unit are alike, so a moved name reads 0x11 in either byte order. The host
    // buffer is filled with 0xAB below, which marks the bytes the conversion left alone.
    std::memset(disk, 0x11, sizeof(disk));
    // The key length leaves out its own two bytes: 4 for the parent, 2 for the name length and 600
    // for the 300 units.
    base::StoreBe16(disk, 6 + 600);
    base::StoreBe32(disk + 2, 77);
    base::StoreBe16(disk + 6, 300);
    uint8_t host[600];
    std::memset(host, 0xAB, sizeof(host));
    CatKeyToLe(host, disk);
    uint16_t length;
    // Fields are fetched with memcpy because host is a plain byte array and the parent at offset 2
    // is not aligned for a 32-bit load.
    std::memcpy(&length, host + 6, 2);
    EXPECT_EQ(length, 300);
    uint32_t parent;
    std::memcpy(&parent, host + 2, 4);
    EXPECT_EQ(parent, 77u);
    // The name starts at offset 8, so 255 units end with byte 517, and byte 518 must keep its
    // filler. Moving all 300 units would end at 608, past both 600-byte buffers.
    EXPECT_EQ(host[8 + 2 * 255 - 1], 0x11);
    EXPECT_EQ(host[8 + 2 * 255], 0xAB);

    // An attribute key naming 128 units converts 127.
    std::memset(disk, 0x22, sizeof(disk));
    base::StoreBe16(disk + 12, 128);
    std::memset(host, 0xAB, sizeof(host));
    AtrKeyToLe(host, disk);
    // Here the name starts at offset 14, so 127 units fill up to byte 267 and byte 268 stays as it
    // was.
    EXPECT_EQ(host[14 + 2 * 127 - 1], 0x22);
    EXPECT_EQ(host[14 + 2 * 127], 0xAB);

    // A catalog record of an unknown type: its type only.
    std::memset(disk, 0x33, sizeof(disk));
    base::StoreBe16(disk, 5);
    std::memset(host, 0xAB, sizeof(host));
    // The length offered is that of a full file record, yet nothing past the two type bytes may be
    // written, since the layout of type 5 is not known.
    CatRecToLe(host, disk, 248);
    uint16_t type;
    std::memcpy(&type, host, 2);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(host[2], 0xAB);

    // An attribute record whose type has upper bytes: nothing is written.
    base::StoreBe32(disk, 0x110);
    std::memset(host, 0xAB, sizeof(host));
    AtrRecToLe(host, disk, 100);
    EXPECT_EQ(host[0], 0xAB);

    // Inline data: the smaller of attrSize and the record's room.
    struct Inline {
        uint32_t size;
        uint32_t length;
        // The data follows a 16-byte header. With a record of 100 bytes the room is 84, so
        // attrSize 40 decides. With 56 bytes the room is 40, so an attrSize of 100 is cut to 40.
        uint32_t copied;
    } inlines[] = {{40, 100, 40}, {100, 56, 40}};
    for (const Inline& c : inlines) {
        std::memset(disk, 0x44, sizeof(disk));
        base::StoreBe32(disk, 0x10);
        base::StoreBe32(disk + 12, c.size);
        std::memset(host, 0xAB, sizeof(host));
        AtrRecToLe(host, disk, c.length);
        EXPECT_EQ(host[16 + c.copied - 1], 0x44);
        EXPECT_EQ(host[16 + c.copied], 0xAB);
    }
}

TEST(HfsOnDisk, HeaderAndRecordsRoundTrip) {
    uint8_t disk[512];
    for (int i = 0; i < 512; ++i) {
        // The factor is odd, so no value repeats within 256 bytes. A field left unswapped, or
        // swapped at the wrong width, then differs from what is expected.
        disk[i] = uint8_t(i * 7 + 3);
    }
    HfsVolumeHeader host;
    // The flag gives the direction: false reads disk into host, true writes host back to disk. The
    // patterned bytes form no real signature, so the conversion has to work whatever the fields
    // hold.
    ConvertVolumeHeader(&host, disk, false);
    EXPECT_EQ(host.signature, base::LoadBe16(disk));
    EXPECT_EQ(host.blockSize, base::LoadBe32(disk + 40));
    EXPECT_EQ(host.volumeId, base::LoadBe64(disk + 104));
    EXPECT_EQ(host.catalogFile.logicalSize, base::LoadBe64(disk + 272));
    // The catalog fork starts at 272 and its extents 16 bytes further. Extent 7 is 7 * 8 = 56
    // bytes in, and its block count 4 more, hence 60.
    EXPECT_EQ(host.catalogFile.extents[7].blockCount, base::LoadBe32(disk + 272 + 16 + 60));
    // Bytes 80 to 103 are copied unswapped. The last eight bytes of this area, from 104, are the
    // volume id and are swapped as one 64-bit number.
    EXPECT_EQ(std::memcmp(host.finderInfo, disk + 80, 24), 0);
    HfsVolumeHeader back;
    ConvertVolumeHeader(&back, &host, true);
    // Comparing all 512 bytes covers the fields not checked by name above.
    EXPECT_EQ(std::memcmp(&back, disk, 512), 0);

    // A file record: every field at its place, the Finder data as it is.
    uint8_t file[248];
    for (int i = 0; i < 248; ++i) {
        file[i] = uint8_t(i * 13 + 1);
    }
    // The type selects the layout, so it replaces the pattern's first two bytes. Those read
    // 0x010E, and for an unknown type the type alone would be converted.
    base::StoreBe16(file, kHfsFileRecord);
    HfsCatalogRec rec = {};
    CatRecToLe(&rec, file, 248);
    EXPECT_EQ(rec.file.fileID, base::LoadBe32(file + 8));
    EXPECT_EQ(rec.file.bsdInfo.fileMode, base::LoadBe16(file + 42));
    EXPECT_EQ(rec.file.fileType, base::LoadBe32(file + 48));
    EXPECT_EQ(rec.file.dataFork.logicalSize, base::LoadBe64(file + 88));
    // The data fork at 88 is 80 bytes long, so the resource fork starts at 168, with its first
    // extent 16 bytes in.
    EXPECT_EQ(rec.file.resourceFork.extents[0].startBlock, base::LoadBe32(file + 168 + 16));
    EXPECT_EQ(std::memcmp(rec.file.finderInfo, file + 64, 16), 0);
    uint8_t again[248] = {};
    CatRecToBe(again, &rec, 248);
    EXPECT_EQ(std::memcmp(again, file, 248), 0);

    // A folder record and a thread.
    uint8_t folder[88];
    for (int i = 0; i < 88; ++i) {
        folder[i] = uint8_t(i * 5 + 9);
    }
    base::StoreBe16(folder, kHfsFolderRecord);
    CatRecToLe(&rec, folder, 88);
    EXPECT_EQ(rec.folder.valence, base::LoadBe32(folder + 4));
    EXPECT_EQ(rec.folder.folderCount, base::LoadBe32(folder + 84));
    // The buffer still holds the file record past byte 88, so the comparison below stops at 88.
    CatRecToBe(again, &rec, 88);
    EXPECT_EQ(std::memcmp(again, folder, 88), 0);

    // The key length 10 is the 12 bytes of the key less the two of the length field. The fork type
    // is a single byte and keeps its value at offset 2.
    HfsExtentKey key{10, 0xFF, 0, 99, 1234};
    uint8_t k[12];
    SwapExtKey(k, &key);
    EXPECT_EQ(base::LoadBe16(k), 10);
    EXPECT_EQ(k[2], 0xFF);
    EXPECT_EQ(base::LoadBe32(k + 4), 99u);
    EXPECT_EQ(base::LoadBe32(k + 8), 1234u);

    // Counts of 100 ns from 1601 to 1904: 303 years with 72 leap days are 110667 days, or
    // 9561628800 seconds, times 10^7.
    EXPECT_EQ(HfsTimeToFileTime(0), 95616288000000000ull);
    // 3000000000 is above 2^31, so the seconds must be handled as unsigned. On the next line a
    // time before 1904 clamps to 0 and does not wrap.
    EXPECT_EQ(FileTimeToHfsTime(HfsTimeToFileTime(3000000000u)), 3000000000u);
    EXPECT_EQ(FileTimeToHfsTime(1000), 0u);
}

// Each record of the catalog and attributes trees, and a fork, from disk to
// host and back: every byte returns, and the host fields sit at the places
// the structures name.
TEST(HfsOnDisk, EveryRecordRoundTrips) {
    struct Case {
        const char* what;
        uint32_t size;
        // Puts a valid type and valid lengths over the pattern, so that the converters find a
        // record that fits in size.
        void (*prepare)(uint8_t* disk);
        void (*toHost)(void* dst, const void* src, uint32_t length);
        void (*toDisk)(void* dst, const void* src, uint32_t length);
        // A pair of converters that both forget to swap a field would still round-trip, so each
        // field is also compared with a direct big-endian load.
        void (*verify)(const uint8_t* disk, const uint8_t* host);
    };
    static const Case cases[] = {
        {"catalog key", 6 + 2 + 2 * 4,
         [](uint8_t* d) {
             base::StoreBe16(d, 6 + 2 * 4);
             base::StoreBe16(d + 6, 4);
         },
         [](void* d, const void* s, uint32_t) { CatKeyToLe(d, s); },
         [](void* d, const void* s, uint32_t) { CatKeyToBe(d, s); },
         [](const uint8_t* disk, const uint8_t* host) {
             const auto* k = reinterpret_cast<const CatalogKey*>(host);
             // The unary plus makes a temporary value. The gtest macros bind references, which
             // cannot refer to packed fields such as parentID at offset 2.
             EXPECT_EQ(+k->keyLength, 14);
             EXPECT_EQ(+k->parentID, base::LoadBe32(disk + 2));
             EXPECT_EQ(+k->nodeName.length, 4);
             EXPECT_EQ(+k->nodeName.unicode[3], base::LoadBe16(disk + 14));
         }},
        {"folder thread", 10 + 2 * 5,
         [](uint8_t* d) {
             base::StoreBe16(d, kHfsFolderThread);
             base::StoreBe16(d + 8, 5);
         },
         CatRecToLe, CatRecToBe,
         [](const uint8_t* disk, const uint8_t* host) {
             const auto* r = reinterpret_cast<const CatalogRec*>(host);
             EXPECT_EQ(std::memcmp(&r->thread.reserved, disk + 2, 2), 0);  // copied as it is
             EXPECT_EQ(+r->thread.parentID, base::LoadBe32(disk + 4));
             EXPECT_EQ(+r->thread.nodeName.length, 5);
             EXPECT_EQ(+r->thread.nodeName.unicode[4], base::LoadBe16(disk + 18));
         }},
        {"attribute key", 14 + 2 * 10,
         [](uint8_t* d) {
             base::StoreBe16(d, 12 + 2 * 10);
             base::StoreBe16(d + 12, 10);
         },
         [](void* d, const void* s, uint32_t) { AtrKeyToLe(d, s); },
         [](void* d, const void* s, uint32_t) { AtrKeyToBe(d, s); },
         [](const uint8_t* disk, const uint8_t* host) {
             const auto* k = reinterpret_cast<const AttrKey*>(host);
             EXPECT_EQ(+k->keyLength, 32);
             EXPECT_EQ(+k->fileID, base::LoadBe32(disk + 4));
             EXPECT_EQ(+k->startBlock, base::LoadBe32(disk + 8));
             // The name begins at 14, so unit 9 lies at 14 + 18 = 32, the last two bytes of the
             // 34-byte key.
             EXPECT_EQ(+k->name[9], base::LoadBe16(disk + 14 + 18));
         }},
        {"inline attribute", 16 + 24,
         [](uint8_t* d) {
             base::StoreBe32(d, 0x10);
             base::StoreBe32(d + 12, 24);
         },
         AtrRecToLe, AtrRecToBe,
         [](const uint8_t* disk, const uint8_t* host) {
             const auto* r = reinterpret_cast<const AttrRec*>(host);
             EXPECT_EQ(+r->recordType, 0x10u);
             EXPECT_EQ(+r->inlineData.attrSize, 24u);
             EXPECT_EQ(std::memcmp(r->inlineData.data, disk + 16, 24), 0);
         }},
        {"fork attribute", 88, [](uint8_t* d) { base::StoreBe32(d, 0x20); }, AtrRecToLe, AtrRecToBe,
         [](const uint8_t* disk, const uint8_t* host) {
             const auto* r = reinterpret_cast<const AttrRec*>(host);
             EXPECT_EQ(+r->forkData.fork.logicalSize, base::LoadBe64(disk + 8));
             EXPECT_EQ(+r->forkData.fork.totalBlocks, base::LoadBe32(disk + 20));
             // The fork sits at 8 and its extents at 24, so extent 7 is at 80 and its block count
             // at 84.
             EXPECT_EQ(+r->forkData.fork.extents[7].blockCount, base::LoadBe32(disk + 84));
         }},
        {"extents attribute", 72, [](uint8_t* d) { base::StoreBe32(d, 0x30); }, AtrRecToLe,
         AtrRecToBe,
         [](const uint8_t* disk, const uint8_t* host) {
             const auto* r = reinterpret_cast<const AttrRec*>(host);
             EXPECT_EQ(+r->extents.extents[0].startBlock, base::LoadBe32(disk + 8));
             EXPECT_EQ(+r->extents.extents[7].blockCount, base::LoadBe32(disk + 68));
         }},
        {"fork", 80, [](uint8_t*) {}, [](void* d, const void* s, uint32_t) { SwapFork(d, s); },
         [](void* d, const void* s, uint32_t) { SwapFork(d, s); },
         [](const uint8_t* disk, const uint8_t* host) {
             const auto* f = reinterpret_cast<const Fork*>(host);
             // SwapFork serves both directions, as swapping twice restores the bytes.
             EXPECT_EQ(+f->clumpSize, base::LoadBe32(disk + 8));
             EXPECT_EQ(+f->extents[2].startBlock, base::LoadBe32(disk + 32));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than any single record in the table, and aligned because the verify functions
        // look at the bytes through structure pointers.
        alignas(8) uint8_t disk[sizeof(AttrRec) + sizeof(CatalogRec)];
        for (uint32_t i = 0; i < sizeof(disk); ++i) {
            disk[i] = uint8_t(i * 11 + 5);
        }
        c.prepare(disk);
        alignas(8) uint8_t host[sizeof(disk)] = {};
        alignas(8) uint8_t back[sizeof(disk)] = {};
        c.toHost(host, disk, c.size);
        c.toDisk(back, host, c.size);
        EXPECT_EQ(std::memcmp(back, disk, c.size), 0);
        c.verify(disk, host);
    }
}

}  // namespace
