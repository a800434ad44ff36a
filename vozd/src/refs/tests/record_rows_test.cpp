// The rows of files and directories byte for byte, and their parsers over
// damaged values: no volume made elsewhere exists here, so the layouts are
// the fidelity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;
using refs1_test::Hex;

// Builds rows, keys and records from known fields, compares them with literal hex, and then gives
// the same bytes to the matching parser, whole and with single bytes changed or the length cut.
// Names travel as raw UTF-16 bytes plus a count of units. Utf16 copies the units as they lie in
// memory, so the expected strings assume a little-endian host. Name keys are allocated from the
// kit's services and go back through Refs1FreeNameKey, while the other values live in local arrays
// and vectors. The tests share no state and can run in any order.
std::vector<uint8_t> Utf16(const std::u16string& text) {
    std::vector<uint8_t> out(text.size() * 2);
    if (!text.empty()) {
        std::memcpy(out.data(), text.data(), out.size());
    }
    return out;
}

TEST(Refs1RecordRows, ConstantKeysHoldTheirWords) {
    EXPECT_EQ(Hex(CFileReFsRecord1::s_StdAttribute.Data, CFileReFsRecord1::s_StdAttribute.Length),
              "10000000");
    EXPECT_EQ(Hex(CFileReFsRecord1::s_DirStream.Data, CFileReFsRecord1::s_DirStream.Length),
              "380000000000");
    EXPECT_EQ(Hex(CFileReFsRecord1::s_DataStream.Data, CFileReFsRecord1::s_DataStream.Length),
              "800000000000");
    // Twelve bytes: the 32-bit word 0x90, then the four UTF-16 units of "$I30". The split of the
    // literal falls inside the last unit, 30 00, and has no meaning.
    EXPECT_EQ(Hex(CFileReFsRecord1::s_RootAttribute.Data, CFileReFsRecord1::s_RootAttribute.Length),
              "90000000"
              "24004900330030"
              "00");
    const RefsNameKey1& protogon = CFileReFsRecord1::ProtogonIndexFileKey;
    // Without a name the key is its four-byte head alone, so KeyLength must count from the head
    // and not from the name.
    EXPECT_EQ(protogon.NameBytes, 0);
    EXPECT_EQ(Hex(protogon.KeyData(), protogon.KeyLength()), "10000000");
}

// The values differ from field to field, so two swapped neighbours would change the hex. The 116
// bytes are the size that the file row test also relies on, where this struct follows a 40-byte
// head.
TEST(Refs1RecordRows, StandardInformationLayout) {
    RefsStdInfo1 info{};
    info.CreationTime = 0x1111111111111111;
    info.LastAccessTime = 0x4444444444444444;
    info.Attributes = 0x10000020;
    info.Flags = 1;
    info.IdHigh = 0x600;
    info.IdLow = 7;
    info.SecurityHash = 0xAABBCCDD;
    info.SecurityIndex = 0x101;
    info.FileSize = 0x1234;
    info.AllocatedSize = 0x10000;
    info.NextFileNumber = 9;
    info.LinkCount = 1;
    uint8_t bytes[116];
    std::memcpy(bytes, &info, sizeof(bytes));
    EXPECT_EQ(Hex(bytes + 0, 8), "1111111111111111");
    EXPECT_EQ(Hex(bytes + 24, 8), "4444444444444444");
    // Two 32-bit words share these eight bytes: Attributes 0x10000020 gives 20000010, and Flags 1
    // gives 01000000.
    EXPECT_EQ(Hex(bytes + 32, 8), "2000001001000000");
    // The high half of the id is stored before the low half, eight bytes each. Swapping them would
    // still round-trip in memory but would change the row.
    EXPECT_EQ(Hex(bytes + 40, 16), "00060000000000000700000000000000");
    EXPECT_EQ(Hex(bytes + 56, 8), "ddccbbaa01010000");
    EXPECT_EQ(Hex(bytes + 64, 16), "34120000000000000000010000000000");
    // NextFileNumber takes bytes 104 to 111 and LinkCount starts at 112, so the last four bytes
    // end the struct at 116.
    EXPECT_EQ(Hex(bytes + 104, 12), "090000000000000001000000");
}

TEST(Refs1RecordRows, NameKeysAreWordsThenTheName) {
    refs1_test::EngineServices services;
    const std::u16string name = u"Ab\u00e9";
    RefsNameKey1* key =
        Refs1MakeNameKey(services.mm, kRefs1NameDirectory,
                         reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->NameBytes, 6);
    // Four head bytes plus three units of two bytes, 4 + 6 = 10. NameBytes counts bytes, whereas
    // the parsed view below counts units.
    EXPECT_EQ(key->KeyLength(), 10u);
    // The head is two 16-bit words, 0x30 for a name key and 2 for a directory. The name follows at
    // once, with neither a terminator nor padding.
    EXPECT_EQ(Hex(key->KeyData(), key->KeyLength()),
              "30000200"
              "41006200e900");
    Refs1NameView view{};
    ASSERT_TRUE(Refs1ParseNameKey(key->Key(), &view));
    EXPECT_EQ(view.Kind, kRefs1NameDirectory);
    EXPECT_EQ(view.Units, 3u);
    Refs1FreeNameKey(services.mm, key);

    // Names outside 1..255 units make no key.
    std::vector<uint16_t> units(256, 'x');
    EXPECT_EQ(Refs1MakeNameKey(services.mm, kRefs1NameFile, units.data(), 256), nullptr);
    EXPECT_EQ(Refs1MakeNameKey(services.mm, kRefs1NameFile, units.data(), 0), nullptr);
    key = Refs1MakeNameKey(services.mm, kRefs1NameFile, units.data(), 255);
    ASSERT_NE(key, nullptr);
    // The longest key that can be made: 4 + 255 * 2 = 514 bytes.
    EXPECT_EQ(key->KeyLength(), 514u);
    Refs1FreeNameKey(services.mm, key);
}

TEST(Refs1RecordRows, NameKeyParserRefusesOtherKeys) {
    // One buffer serves two cases: all 516 bytes are refused and the first 515 are accepted, so
    // length alone decides between them. Its second word stays 0, which shows that the parser does
    // not refuse a kind of 0.
    std::vector<uint8_t> longKey(516, 0);
    longKey[0] = 0x30;
    // Its 24 bytes would pass the length limits, so the refusal has to come from the first word,
    // 0x20 instead of 0x30.
    const uint8_t fileId[24] = {0x20, 0, 0, 0x80};
    // Four head bytes and half a unit. The smallest key accepted here has six bytes, the head and
    // one whole unit.
    const uint8_t shortName[5] = {0x30, 0, 1, 0, 'a'};
    const uint8_t good[6] = {0x30, 0, 1, 0, 'a', 0};
    struct Case {
        const char* what;
        CmsKey key;
        bool accepted;
    } cases[] = {
        {"a one-unit name", {sizeof(good), good}, true},
        {"shorter than one unit", {sizeof(shortName), shortName}, false},
        {"a file-id key", {sizeof(fileId), fileId}, false},
        {"longer than 515 bytes", {uint32_t(longKey.size()), longKey.data()}, false},
        {"515 bytes", {515, longKey.data()}, true},
        {"no bytes", {0, nullptr}, false},
    };
    // The 515-byte case leaves 511 bytes of name, an odd number, and is still accepted: the parser
    // bounds the length but does not ask for whole units.
    for (const Case& c : cases) {
        Refs1NameView view{};
        EXPECT_EQ(Refs1ParseNameKey(c.key, &view), c.accepted) << c.what;
    }
}

TEST(Refs1RecordRows, NamesFromDiskThatAreRefused) {
    // Only the exact names "." and ".." are refused for their dots, so "..." and ".hidden" pass.
    // The name with a zero unit is built with an explicit length of 3, since the constructor
    // without one would stop at the zero and leave plain "a".
    struct Case {
        std::u16string name;
        bool safe;
    } cases[] = {
        {u"a", true},
        {u"...", true},
        {u".hidden", true},
        {u"\u00e9t\u00e9", true},
        {u".", false},
        {u"..", false},
        {u"a/b", false},
        {u"/", false},
        {std::u16string(u"a\0b", 3), false},
        {u"", false},
        {std::u16string(255, u'x'), true},
        {std::u16string(256, u'x'), false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = Utf16(c.name);
        // The count is in units, not bytes. For the empty name the vector may hand over a null
        // pointer, so a count of 0 has to be refused without reading the bytes.
        EXPECT_EQ(Refs1NameIsSafe(bytes.data(), uint32_t(c.name.size())), c.safe)
            << "name of " << c.name.size() << " units";
    }
}

TEST(Refs1RecordRows, FileIdKeyAndRows) {
    const RefsFileIdKey1 key = Refs1MakeFileIdKey(SmsBigIdentifier1{0x600, 0x2A});
    // Two 16-bit words, 0x20 and 0x8000, then four zero bytes, then the high and low halves of the
    // id: 8 + 8 + 8 = 24 bytes.
    EXPECT_EQ(Hex(&key, sizeof(key)),
              "20000080"
              "00000000"
              "0006000000000000"
              "2a00000000000000");
    SmsBigIdentifier1 id{};
    EXPECT_TRUE(
        Refs1ParseFileIdKey(CmsKey{sizeof(key), reinterpret_cast<const uint8_t*>(&key)}, &id));
    EXPECT_EQ(id, (SmsBigIdentifier1{0x600, 0x2A}));

    const std::vector<uint8_t> name = Utf16(u"abc");
    // A 12-byte head and the name, rounded up to a multiple of 8: three units give 12 + 6 = 18, so
    // 24, while two units give 12 + 4 = 16 and need no padding.
    EXPECT_EQ(Refs1FileIdNameRowLength(3), 24u);
    EXPECT_EQ(Refs1FileIdNameRowLength(2), 16u);
    // Filled with 0xEE so that a byte the builder forgets shows up in the hex; the six bytes of
    // padding after the name must come out as 0.
    std::vector<uint8_t> row(Refs1FileIdNameRowLength(3), 0xEE);
    Refs1BuildFileIdNameRow(row.data(), name.data(), 3);
    // The third word, 0x000c, is the offset of the name, and the one after it, 6, is its length in
    // bytes. The parser turns that length into three units.
    EXPECT_EQ(Hex(row),
              "0000000000000000"
              "0c000600"
              "610062006300"
              "000000000000");
    Refs1FileIdView view{};
    ASSERT_TRUE(Refs1ParseFileIdRow(row.data(), uint32_t(row.size()), &view));
    EXPECT_EQ(view.Kind, kRefs1FileIdHere);
    EXPECT_EQ(view.Units, 3u);
    EXPECT_EQ(std::memcmp(view.Name, name.data(), 6), 0);

    const RefsFileIdMoved1 moved = Refs1MakeFileIdMovedRow(SmsBigIdentifier1{0x701, 0});
    // The first word tells the two kinds of row apart, 0 for a name kept here and 1 for a moved
    // file. In a moved row the id of the other directory starts at byte 8.
    EXPECT_EQ(Hex(&moved, sizeof(moved)),
              "0100000000000000"
              "0107000000000000"
              "0000000000000000");
    ASSERT_TRUE(
        Refs1ParseFileIdRow(reinterpret_cast<const uint8_t*>(&moved), sizeof(moved), &view));
    EXPECT_EQ(view.Kind, kRefs1FileIdMoved);
    EXPECT_EQ(view.Directory, (SmsBigIdentifier1{0x701, 0}));
}

// Each case spoils one thing in a fresh copy of a good 24-byte row, so a refusal can be traced to
// that one change.
TEST(Refs1RecordRows, DamagedFileIdRowsAreRefused) {
    const std::vector<uint8_t> name = Utf16(u"abc");
    std::vector<uint8_t> good(Refs1FileIdNameRowLength(3));
    Refs1BuildFileIdNameRow(good.data(), name.data(), 3);
    struct Case {
        const char* what;
        // Offsets into the row: the name's offset is at byte 8 and its byte length at byte 10. A
        // length of 0xFE ends at 12 + 254 = 266, past the 24 bytes; an offset of 4 would place the
        // name over the 12-byte head.
        uint32_t at;  // byte changed (or the length cut when value is 0x100)
        uint32_t value;
    } cases[] = {
        {"the name runs past the value", 10, 0xFE},
        {"an odd name length", 10, 5},
        {"a name offset inside the head", 8, 4},
        {"a name offset past the end", 8, 0xF0},
        {"a word that must be 0", 2, 1},
        {"another kind", 0, 7},
        {"cut inside the head", 11, 0x100},
        {"an empty name", 10, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> row = good;
        // No byte can hold 0x100, so the value is free to mean a cut; "at" is then the new length,
        // 11, one less than the head.
        if (c.value == 0x100) {
            row.resize(c.at);
        } else {
            row[c.at] = uint8_t(c.value);
        }
        Refs1FileIdView view{};
        EXPECT_FALSE(Refs1ParseFileIdRow(row.data(), uint32_t(row.size()), &view)) << c.what;
    }
    const RefsFileIdMoved1 moved = Refs1MakeFileIdMovedRow(SmsBigIdentifier1{0x701, 0});
    Refs1FileIdView view{};
    // The bytes are whole and only the length passed is one short of 24, so the parser has to go
    // by the length it is given.
    EXPECT_FALSE(Refs1ParseFileIdRow(reinterpret_cast<const uint8_t*>(&moved), 23, &view))
        << "a moved row cut short";
}

TEST(Refs1RecordRows, IndexRootRow) {
    uint8_t row[kRefs1IndexRootRowLength];
    // The builder has to write the whole row, zeros included, because the 0xEE fill would
    // otherwise survive in the tail checked below.
    std::memset(row, 0xEE, sizeof(row));
    Refs1BuildIndexRootRow(row);
    // Nine little-endian 32-bit words. The volume test compares the stored row only with this
    // builder's output, so the literal here is what ties both to actual bytes.
    EXPECT_EQ(Hex(row, 36),
              "00000000"
              "80000000"
              "0c000000"
              "30000000"
              "40020100"
              "16000000"
              "10000000"
              "70000000"
              "70000000");
    for (size_t i = 36; i < sizeof(row); ++i) {
        ASSERT_EQ(row[i], 0) << "byte " << i;
    }
}

TEST(Refs1RecordRows, BackReferenceRow) {
    RefsBackReference1 head{};
    head.ParentObjectId = 0x600;
    head.CreationTime = 1;
    head.LastWriteTime = 2;
    head.ChangeTime = 3;
    head.LastAccessTime = 4;
    head.AllocatedSize = 5;
    head.FileSize = 6;
    head.Attributes = 0x10000010;
    head.RenameMark = kRefs1RenameMark;
    head.KeyWord = kRefs1KeyName;
    head.Kind = kRefs1NameDirectory;
    const std::vector<uint8_t> name = Utf16(u"dir");
    // The name starts at byte 82 of the record, so three units end at 82 + 6 = 88, already a
    // multiple of 8.
    const uint32_t recordLength = Refs1BackReferenceRecordLength(3);
    EXPECT_EQ(recordLength, 88u);
    EXPECT_EQ(Refs1BackReferenceRowLength(3), 100u);
    // Four units end at 82 + 8 = 90, which is padded to 96; with the 12 bytes of row head that
    // makes 108.
    EXPECT_EQ(Refs1BackReferenceRowLength(4), 108u);
    std::vector<uint8_t> record(recordLength);
    // The head leaves NameUnits at 0; the builder sets it from its last argument, and the parser
    // reads 3 back further down.
    Refs1BuildBackReference(record.data(), head, name.data(), 3);
    EXPECT_EQ(Hex(record.data() + 64, 24),
              "1000001000000000"
              "0300"
              "0000"
              "58"
              "00"
              "3000"
              "0200"
              "640069007200");
    std::vector<uint8_t> row(Refs1BackReferenceRowLength(3), 0xEE);
    Refs1BuildBackReferenceRow(row.data(), record.data(), recordLength);
    // The row head holds the record length, 0x58 = 88, at byte 4 and the record's offset, 12, at
    // byte 8.
    EXPECT_EQ(Hex(row.data(), 12),
              "00000000"
              "58000000"
              "0c000100");
    EXPECT_EQ(std::memcmp(row.data() + 12, record.data(), recordLength), 0);

    RefsBackReference1 parsed{};
    const uint8_t* parsedName = nullptr;
    ASSERT_TRUE(Refs1ParseBackReferenceRow(row.data(), uint32_t(row.size()), &parsed, &parsedName));
    EXPECT_EQ(parsed.ParentObjectId, 0x600u);
    EXPECT_EQ(parsed.NameUnits, 3);
    EXPECT_EQ(std::memcmp(parsedName, name.data(), 6), 0);
    // A name count past the record, a record past the row.
    std::vector<uint8_t> bad = row;
    // Byte 72 of the record is the low byte of the unit count. Forty units would end at 82 + 80 =
    // 162, past the record's 88 bytes.
    bad[12 + 72] = 40;
    EXPECT_FALSE(Refs1ParseBackReferenceRow(bad.data(), uint32_t(bad.size()), &parsed, nullptr));
    bad = row;
    // A record length of 240 after a 12-byte head does not fit in the 100-byte row. The null last
    // argument shows that the name pointer is optional.
    bad[4] = 0xF0;
    EXPECT_FALSE(Refs1ParseBackReferenceRow(bad.data(), uint32_t(bad.size()), &parsed, nullptr));
    EXPECT_FALSE(Refs1ParseBackReferenceRow(row.data(), 50, &parsed, nullptr));
}

TEST(Refs1RecordRows, DirectoryLinkAndFileRows) {
    RefsDirLink1 link{};
    link.IdHigh = 0x701;
    link.Attributes = 0x10;
    std::vector<uint8_t> bytes(sizeof(link));
    std::memcpy(bytes.data(), &link, sizeof(link));
    RefsDirLink1 parsed{};
    EXPECT_TRUE(Refs1ParseDirLink(bytes.data(), 72, &parsed));
    EXPECT_EQ(parsed.IdHigh, 0x701u);
    EXPECT_FALSE(Refs1ParseDirLink(bytes.data(), 71, &parsed)) << "a link row cut short";
    // Byte 8 begins the low half of the id. Directory ids have 0 there, so a 1 turns the target
    // into a file and the row is no longer a directory link.
    bytes[8] = 1;
    EXPECT_FALSE(Refs1ParseDirLink(bytes.data(), 72, &parsed)) << "a link to a file id";

    // The standard information sits behind 40 bytes that are left at 0 here and still parse. The
    // full row is 40 + 116 = 156 bytes, and 155 is refused below.
    std::vector<uint8_t> fileRow(40 + 116, 0);
    RefsStdInfo1 info{};
    info.IdHigh = 0x600;
    info.IdLow = 3;
    info.FileSize = 99;
    std::memcpy(fileRow.data() + 40, &info, sizeof(info));
    RefsStdInfo1 out{};
    ASSERT_TRUE(Refs1ParseFileRow(fileRow.data(), uint32_t(fileRow.size()), &out));
    EXPECT_EQ(out.IdLow, 3u);
    EXPECT_EQ(out.FileSize, 99u);
    EXPECT_FALSE(Refs1ParseFileRow(fileRow.data(), 155, &out)) << "a file row cut short";

    uint8_t stream[kRefs1DataStreamRowLength];
    // The array is not cleared first, so the builder has to zero it. The argument has two
    // different non-zero bytes, which makes their order visible as 03 02.
    Refs1BuildDataStreamRow(stream, 0x0203);
    EXPECT_EQ(Hex(stream + 40, 4), "01000302");
    size_t nonZero = 0;
    for (uint8_t b : stream) {
        nonZero += b != 0 ? 1 : 0;
    }
    // The bytes 01, 03 and 02 at offset 40 onwards are the three; any other non-zero byte in the
    // row would raise the count.
    EXPECT_EQ(nonZero, 3u);
}

TEST(Refs1RecordRows, SpecialFilesFromAttributesSizeAndHead) {
    uint8_t link[8];
    std::memcpy(link, kRefs1LinkSignature, 8);
    // A device head is an eight-byte signature, the minor number at byte 8 and the major number at
    // byte 16.
    uint8_t chr[24] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0};
    const uint32_t minor = 257;
    const uint32_t major = 1;
    std::memcpy(chr + 8, &minor, 4);
    std::memcpy(chr + 16, &major, 4);
    uint8_t blk[24];
    // The block device differs from the character device only in its signature, so the device
    // number stays the same and just the mode changes.
    std::memcpy(blk, chr, 24);
    std::memcpy(blk, kRefs1BlockSignature, 8);
    uint8_t other[24] = {'I', 'n', 't', 'x', 'X', 'X', 'X', 0};
    // With the system bit 0x4, size 0 means a FIFO, size 1 a socket, and larger sizes need the
    // link signature. The archive bit 0x20 does not matter, but hidden 0x2 rules the file out. The
    // largest link is 8199 bytes, the 8 of the signature and 8191 more. Devices carry 0x40 instead
    // and need a size of exactly 24 with the whole head at hand.
    struct Case {
        const char* what;
        uint32_t attributes;
        uint64_t size;
        const uint8_t* head;
        uint32_t headLength;
        bool special;
        uint32_t word;
        uint16_t mode;
        uint32_t device;
    } cases[] = {
        {"socket", 0x4, 1, nullptr, 0, true, 0xC000000, 0140644, 0},
        {"socket with archive", 0x24, 1, nullptr, 0, true, 0xC000000, 0140644, 0},
        {"FIFO", 0x4, 0, nullptr, 0, true, 0xC000000, 010644, 0},
        {"symbolic link", 0x4, 9, link, 8, true, 0x8000400, 0120777, 0},
        {"largest link", 0x4, 8199, link, 8, true, 0x8000400, 0120777, 0},
        {"link too large", 0x4, 8200, link, 8, false, 0, 0, 0},
        {"system file without the signature", 0x4, 9, other, 8, false, 0, 0, 0},
        {"hidden system socket is no socket", 0x6, 1, nullptr, 0, false, 0, 0, 0},
        {"character device", 0x40, 24, chr, 24, true, 0x8000000, 020644,
         (257 & 0xFF) | (1 << 8) | (1 << 20)},
        {"block device", 0x40, 24, blk, 24, true, 0x8000000, 060644, 0x100101},
        {"device of another size", 0x40, 25, chr, 24, false, 0, 0, 0},
        {"device with another signature", 0x40, 24, other, 24, false, 0, 0, 0},
        {"device head cut short", 0x40, 24, chr, 16, false, 0, 0, 0},
        {"plain file", 0x20, 1, nullptr, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t word = 0;
        uint16_t mode = 0;
        uint32_t device = 0;
        ASSERT_EQ(
            Refs1SpecialFile(c.attributes, c.size, c.head, c.headLength, &word, &mode, &device),
            c.special)
            << c.what;
        // The outputs are compared only for accepted files; what a refusal leaves in them is not
        // part of the contract tested here.
        if (c.special) {
            EXPECT_EQ(word, c.word) << c.what;
            EXPECT_EQ(mode, c.mode) << c.what;
            EXPECT_EQ(device, c.device) << c.what;
        }
    }
    // The low byte of the minor goes to bit 0, the major to bit 8 and the rest of the minor to bit
    // 20. For minor 257 and major 1 that is 0x1 + 0x100 + 0x100000 = 0x100101, the number in the
    // table above.
    EXPECT_EQ(Refs1DeviceNumber(0x1234, 0xABCD), 0x34u | (0xABCDu << 8) | (0x12u << 20));
}

}  // namespace
