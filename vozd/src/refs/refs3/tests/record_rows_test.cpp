// The rows of files and directories byte by byte: what the builders write
// and what the parsers accept from disk, and the order of the record tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_rows.h"

namespace {

using namespace VOZD;

// Goes through memcpy because the offsets read here need not be aligned for the type. The bytes
// come in the host's order, so the expected values below hold on a little-endian host.
uint16_t U16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t U64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
// Nothing checks the bounds: the caller keeps at + 2 within the vector. The same holds for the
// wider versions with 4 and 8 bytes.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}

TEST(RecordRows, KeysAndFileIdValuesHaveTheirBytes) {
    const RefsFileIdKey key = Refs3MakeFileIdKey(0x1122334455667788);
    const auto* k = reinterpret_cast<const uint8_t*>(&key);
    EXPECT_EQ(U16(k), 0x20);
    EXPECT_EQ(U16(k + 2), 0x8000);
    EXPECT_EQ(U32(k + 4), 0u);
    EXPECT_EQ(U64(k + 8), 0x1122334455667788u);
    EXPECT_EQ(U64(k + 16), 0u);
    uint64_t number = 0;
    EXPECT_TRUE(Refs3ParseFileIdKey(CmsKey{24, k}, &number));
    EXPECT_EQ(number, 0x1122334455667788u);
    // The length has to fit: one byte less than the 24 of the key is refused even though the bytes
    // themselves are good.
    EXPECT_FALSE(Refs3ParseFileIdKey(CmsKey{23, k}, &number));
    std::vector<uint8_t> bad(k, k + 24);
    // The last eight bytes of the key are zero in a good key, and a 1 there makes the parser
    // refuse it.
    Put64(bad, 16, 1);
    EXPECT_FALSE(Refs3ParseFileIdKey(CmsKey{24, bad.data()}, &number));

    // The forward row holds kind 1 at byte 0, then the low half of the target at 8 and the high
    // half at 16, 24 bytes in all.
    const RefsFileIdForward forward = Refs3MakeFileIdForward(7, 0x701);
    const auto* f = reinterpret_cast<const uint8_t*>(&forward);
    EXPECT_EQ(U16(f), 1);
    EXPECT_EQ(U64(f + 8), 7u);
    EXPECT_EQ(U64(f + 16), 0x701u);
    Refs3FileIdView view{};
    ASSERT_TRUE(Refs3ParseFileIdRow(f, 24, &view));
    EXPECT_EQ(view.Kind, 1);
    EXPECT_EQ(view.Target, (SmsBigIdentifier{7, 0x701}));
    EXPECT_FALSE(Refs3ParseFileIdRow(f, 23, &view));

    // A name reference: 12-byte head, the name, padded to a multiple of 8.
    const uint16_t name[3] = {'a', 'b', 'c'};
    // 12 bytes of head and 3 units of 2 bytes make 18, which is rounded up to 24.
    const uint32_t length = Refs1FileIdNameRowLength(3);
    EXPECT_EQ(length, 24u);
    // The fill shows at byte 18 whether the builder zeroes the padding behind the name.
    std::vector<uint8_t> value(length, 0xEE);
    Refs1BuildFileIdNameRow(value.data(), reinterpret_cast<const uint8_t*>(name), 3);
    EXPECT_EQ(U16(value.data()), 0);
    EXPECT_EQ(U16(value.data() + 8), 12);
    EXPECT_EQ(U16(value.data() + 10), 6);
    EXPECT_EQ(U16(value.data() + 12), 'a');
    EXPECT_EQ(U16(value.data() + 16), 'c');
    EXPECT_EQ(U16(value.data() + 18), 0);
    ASSERT_TRUE(Refs3ParseFileIdRow(value.data(), length, &view));
    EXPECT_EQ(view.Kind, 0);
    EXPECT_EQ(view.Units, 3u);
    // Names that leave the value, and unknown kinds, are refused.
    Put16(value, 10, 40);
    // A name of 40 bytes starting at byte 12 would end at 52, past the 24 bytes of the value.
    EXPECT_FALSE(Refs3ParseFileIdRow(value.data(), length, &view));
    // The good name length goes back first, so that the unknown kind 2 is the sole reason for the
    // next refusal.
    Put16(value, 10, 6);
    Put16(value, 0, 2);
    EXPECT_FALSE(Refs3ParseFileIdRow(value.data(), length, &view));
}

TEST(RecordRows, AttributeRowsHaveTheirBytes) {
    uint8_t i30[kRefs3IndexRootKeyLength];
    Refs3IndexRootKey(i30);
    // The type as four bytes, low byte first, then the name as two-byte units without a
    // terminator.
    const uint8_t expected[12] = {0x90, 0, 0, 0, '$', 0, 'I', 0, '3', 0, '0', 0};
    EXPECT_EQ(std::memcmp(i30, expected, 12), 0);
    EXPECT_EQ(Refs3AttributeType(CmsKey{12, i30}), 0x90u);
    // Three bytes cannot hold the four-byte type, and the answer is then 0 and not a partial read.
    EXPECT_EQ(Refs3AttributeType(CmsKey{3, i30}), 0u);

    const RefsUnnamedAttributeKey data = Refs3UnnamedAttributeKey(0x80);
    // An unnamed attribute still has two zero bytes after its type, so its key is six bytes long
    // and not four.
    const uint8_t dataKey[6] = {0x80, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(data.Bytes, dataKey, 6), 0);
    EXPECT_EQ(std::memcmp(CFileReFsRecord::s_DataStreamKey.Bytes, dataKey, 6), 0);

    // The index root: nine words, then zeros.
    uint8_t root[kRefs3IndexRootLength];
    Refs1BuildIndexRootRow(root);
    const uint32_t words[9] = {0, 0x80, 12, 0x30, 0x10240, 0x16, 0x10, 0x70, 0x70};
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(U32(root + 4 * i), words[i]) << i;
    }
    // The nine words end at byte 36, and the rest of the row must have been cleared by the builder
    // since the array starts uninitialised.
    for (uint32_t i = 36; i < kRefs3IndexRootLength; ++i) {
        ASSERT_EQ(root[i], 0) << i;
    }

    // The data stream's embedded table, both lengths.
    for (uint32_t length : {kRefs3DataStreamValueLength, kRefs3DataStreamValueLengthNewer}) {
        std::vector<uint8_t> v(length, 0xAA);
        Refs3BuildDataStreamValue(v.data(), length, 0x0102);
        for (uint32_t i = 0; i < length; ++i) {
            // The argument 0x0102 is stored low byte first at 0x26 and 0x27, and byte 0x28 is 1.
            // Any other byte must be zero, which the 0xAA fill would betray if the builder skipped
            // it.
            const uint8_t want = i == 0x28 ? 1 : i == 0x26 ? 0x02 : i == 0x27 ? 0x01 : 0;
            ASSERT_EQ(v[i], want) << length << " byte " << i;
        }
    }

    // A resident value: {0, length, 12, 1}, the data padded to 8.
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    // The head takes 12 bytes and the 5 data bytes grow to 8, so the row has 20. It is the data
    // that is padded, not the whole row.
    const uint32_t rowLength = Refs3ResidentValueLength(5);
    EXPECT_EQ(rowLength, 20u);
    std::vector<uint8_t> resident(rowLength, 0xEE);
    Refs3BuildResidentValue(resident.data(), payload, 5);
    EXPECT_EQ(U32(resident.data()), 0u);
    EXPECT_EQ(U32(resident.data() + 4), 5u);
    EXPECT_EQ(U16(resident.data() + 8), 12);
    EXPECT_EQ(U16(resident.data() + 10), 1);
    EXPECT_EQ(resident[16], 5);
    EXPECT_EQ(resident[17], 0);
    const uint8_t* got = nullptr;
    uint32_t gotLength = 0;
    ASSERT_TRUE(Refs3ParseResidentValue(resident.data(), rowLength, &got, &gotLength));
    EXPECT_EQ(gotLength, 5u);
    // The parser hands back a pointer into the row and copies nothing, so the row has to outlive
    // it.
    EXPECT_EQ(got, resident.data() + 12);
    // A length of 9 would end at 12 + 9 = 21, one byte past the 20 of the row.
    Put32(resident, 4, 9);
    EXPECT_FALSE(Refs3ParseResidentValue(resident.data(), rowLength, &got, &gotLength));
}

TEST(RecordRows, LinkDataEndsWithTheEntryKeyInTheParent) {
    // The second unit has two different nonzero bytes, so a swapped byte order would show in the
    // key compared below.
    const uint16_t name[2] = {'d', 0x4E2D};
    RefsLinkData head{};
    head.Link.DirectoryHigh = 0x600;
    head.Link.CreationTime = 11;
    head.Link.Size = 22;
    head.Link.Attributes = 0x10000010;
    head.Link.ReparseTag = 0xA000000C;
    head.KeyType = kRefs3KeyName;
    head.KeyFlags = kRefs3NameDirectory;
    // The key begins at byte 78 with a head of 4 bytes, and two units add 4 more: 78 + 4 + 4 = 86.
    const uint32_t length = Refs3LinkDataLength(2);
    ASSERT_EQ(length, 86u);
    std::vector<uint8_t> data(length, 0xEE);
    Refs3BuildLinkData(data.data(), head, reinterpret_cast<const uint8_t*>(name), 2);
    EXPECT_EQ(U64(data.data()), 0u);
    EXPECT_EQ(U64(data.data() + 8), 0x600u);
    EXPECT_EQ(U64(data.data() + 16), 11u);
    EXPECT_EQ(U64(data.data() + 56), 22u);
    EXPECT_EQ(U32(data.data() + 64), 0x10000010u);
    EXPECT_EQ(U32(data.data() + 68), 0xA000000Cu);
    // NameUnits was left zero in head, so this count comes from the builder's last argument.
    EXPECT_EQ(U16(data.data() + 72), 2);
    EXPECT_EQ(data[76], 0);
    // Bytes 78 to the end are {0x30, 2, name}: the key of the entry.
    const uint8_t key[8] = {0x30, 0, 2, 0, 'd', 0, 0x2D, 0x4E};
    EXPECT_EQ(std::memcmp(data.data() + kRefs3LinkKeyOffset, key, 8), 0);
    RefsLinkData back{};
    const uint8_t* backName = nullptr;
    ASSERT_TRUE(Refs3ParseLinkData(data.data(), length, &back, &backName));
    EXPECT_EQ(back.NameUnits, 2);
    EXPECT_EQ(backName, data.data() + 82);
    // The length must cover the whole name: without its last byte the data is refused.
    EXPECT_FALSE(Refs3ParseLinkData(data.data(), length - 1, &back, &backName));
}

// A file entry's value with `rootData` bytes of standard information.
std::vector<uint8_t> FileEntry(uint32_t rootData, const RefsStdInfo& info) {
    const uint32_t offset = 16;
    // Eight spare bytes follow the root data, so the end of the root and the end of the value are
    // different numbers.
    std::vector<uint8_t> v(offset + rootData + 8, 0);
    // The first word is where the root data ends, counted from the start of the value. For 116
    // bytes that is 16 + 116 = 132 in a value of 140.
    Put32(v, 0, offset + rootData);
    Put16(v, 4, uint16_t(offset));
    // The smaller size wins, so a long root never reads past the structure and a short one cuts
    // its tail off.
    std::memcpy(v.data() + offset, &info, std::min<size_t>(rootData, sizeof(info)));
    return v;
}

TEST(RecordRows, DirectoryRowsAreComposedOrRefused) {
    RefsStdInfo info{};
    info.CreationTime = 1;
    info.ModificationTime = 2;
    info.ChangeTime = 3;
    info.AccessTime = 4;
    info.Attributes = 0x20;
    info.Size = 100;
    info.AllocatedSize = 4096;
    info.ReparseTag = 0x80000017;
    info.FileNumber = 9;
    // A four-byte head with name kind 1 for a file, then the two units of the name.
    const uint8_t fileKey[8] = {0x30, 0, 1, 0, 'f', 0, 'x', 0};
    struct Case {
        const char* what;
        uint32_t rootData;
        uint64_t homeNumber, homeDirectory, current, kept;
        Result status;
        SmsBigIdentifier id;
    };
    // With no home set, the identifier is the current number and the directory the row lies in:
    // {9, 0x800}. With a home set and the current number 9 above the kept value 5, the home pair
    // {3, 0x900} is given. With the current number 4 below 5, the home pair is passed over and the
    // result is {4, 0x800}.
    const Case cases[] = {
        {"exactly 116 bytes", 116, 0, 0, 9, 5, api::kOk, {9, 0x800}},
        {"115 bytes", 115, 0, 0, 9, 5, api::kNtFileCorrupt, {}},
        {"a guest from another directory", 116, 3, 0x900, 9, 5, api::kOk, {3, 0x900}},
        {"home set, number below the kept value", 116, 3, 0x900, 4, 5, api::kOk, {4, 0x800}},
    };
    for (const Case& c : cases) {
        RefsStdInfo i = info;
        i.HomeFileNumber = c.homeNumber;
        i.HomeDirectory = c.homeDirectory;
        i.FileNumber = c.current;
        const std::vector<uint8_t> value = FileEntry(c.rootData, i);
        const CmsRow row(fileKey, 8, value.data(), uint32_t(value.size()));
        RefsComposeEntry entry{};
        uint64_t number = 0;
        ASSERT_EQ(Refs3ComposeEntry(row, 0x800, c.kept, &entry, &number), c.status) << c.what;
        if (c.status != api::kOk) {
            continue;
        }
        EXPECT_EQ(entry.IdLow, c.id.Low) << c.what;
        EXPECT_EQ(entry.IdHigh, c.id.High) << c.what;
        // The number reported apart from the identifier is the current one, even where the
        // identifier is the home pair.
        EXPECT_EQ(number, c.current) << c.what;
        EXPECT_EQ(entry.Size, 100u);
        EXPECT_EQ(entry.AllocatedSize, 4096u);
        EXPECT_EQ(entry.AccessTime, 4u);
        EXPECT_EQ(entry.ReparseTag, 0x80000017u);
        EXPECT_EQ(entry.NameBytes, 4);
        // The name is a pointer into the row's key, just behind its head, so the entry is usable
        // no longer than the key.
        EXPECT_EQ(entry.Name, fileKey + 4);
    }
    // A directory entry: its link, 72 bytes at least.
    const uint8_t dirKey[6] = {0x30, 0, 2, 0, 'd', 0};
    std::vector<uint8_t> link(72, 0);
    // The high half of the identifier at 8, the size at 56 and the attributes at 64, the same
    // places as in the link data above.
    Put64(link, 8, 0x777);
    Put64(link, 56, 5);
    Put32(link, 64, 0x10000010);
    RefsComposeEntry entry{};
    ASSERT_EQ(Refs3ComposeEntry(CmsRow(dirKey, 6, link.data(), 72), 0x800, 0, &entry, nullptr),
              api::kOk);
    EXPECT_EQ(entry.IdLow, 0u);
    EXPECT_EQ(entry.IdHigh, 0x777u);
    EXPECT_EQ(entry.Size, 5u);
    EXPECT_EQ(entry.Attributes, 0x10000010u);
    EXPECT_EQ(Refs3ComposeEntry(CmsRow(dirKey, 6, link.data(), 71), 0x800, 0, &entry, nullptr),
              api::kNtFileCorrupt);
    // Keys shorter than 4 bytes or longer than 65534.
    EXPECT_EQ(Refs3ComposeEntry(CmsRow(dirKey, 3, link.data(), 72), 0x800, 0, &entry, nullptr),
              api::kNtFileCorrupt);
    std::vector<uint8_t> longKey(65535, 0);
    longKey[2] = 2;
    EXPECT_EQ(Refs3ComposeEntry(CmsRow(longKey.data(), 65535, link.data(), 72), 0x800, 0, &entry,
                                nullptr),
              api::kNtFileCorrupt);
    // A root that claims more than the value holds.
    std::vector<uint8_t> value = FileEntry(116, info);
    // The value has 140 bytes and its root now claims to end at 141.
    Put32(value, 0, uint32_t(value.size()) + 1);
    EXPECT_EQ(Refs3ComposeEntry(CmsRow(fileKey, 8, value.data(), uint32_t(value.size())), 0x800, 0,
                                &entry, nullptr),
              api::kNtFileCorrupt);
}

TEST(RecordRows, StreamSizesComeFromTheRootData) {
    struct Case {
        const char* what;
        uint8_t first;
        uint16_t flags;
        RefsStreamSizes want;
    };
    // A resident size of 13 is rounded up to 16 for the allocated size, and the kind is 0x100
    // although byte 6 of the root is 3. With flag 0x8000 the allocated size is the 12288 from byte
    // 36 of the root, not the 8192 from byte 12.
    const Case cases[] = {
        {"resident", 0, 0x5, {16, 13, 13, 16, 0x100, 0x5}},
        {"non-resident", 1, 0, {8192, 5000, 4096, 8192, 3, 0}},
        {"sparse flags take the allocated bytes", 1, 0x8000, {12288, 5000, 4096, 12288, 3, 0x8000}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> v(8 + 56, 0);
        Put32(v, 0, 8 + 56);
        Put16(v, 4, 8);
        uint8_t* root = v.data() + 8;
        root[0] = c.first;
        std::memcpy(root + 2, &c.flags, 2);
        root[6] = 3;
        if (c.first == 0) {
            Put32(v, 8 + 4, 13);
        } else {
            Put64(v, 8 + 12, 8192);
            Put64(v, 8 + 20, 5000);
            Put64(v, 8 + 28, 4096);
            Put64(v, 8 + 36, 12288);
        }
        RefsStreamSizes s{};
        ASSERT_TRUE(Refs3ParseStreamSizes(v.data(), uint32_t(v.size()), &s)) << c.what;
        EXPECT_EQ(s.AllocatedSize, c.want.AllocatedSize) << c.what;
        EXPECT_EQ(s.Size, c.want.Size) << c.what;
        EXPECT_EQ(s.ValidLength, c.want.ValidLength) << c.what;
        EXPECT_EQ(s.AllocatedBytes, c.want.AllocatedBytes) << c.what;
        EXPECT_EQ(s.Kind, c.want.Kind) << c.what;
        EXPECT_EQ(s.Flags, c.want.Flags) << c.what;
    }
    // A non-resident root shorter than its sizes is refused.
    std::vector<uint8_t> shortRoot(8 + 40, 0);
    Put32(shortRoot, 0, 48);
    Put16(shortRoot, 4, 8);
    shortRoot[8] = 1;
    RefsStreamSizes s{};
    EXPECT_FALSE(Refs3ParseStreamSizes(shortRoot.data(), 48, &s));
}

TEST(RecordRows, SpecialFilesAreMadeAndRecognised) {
    struct Case {
        bool block;
        uint32_t device;
    };
    for (const Case& c : {Case{true, 0x0801}, Case{false, 0x10305}, Case{true, 0xFFFFF}}) {
        uint8_t data[kRefs3DeviceDataLength];
        Refs3BuildDeviceData(data, c.block, c.device);
        // Eight bytes are compared, seven letters and the terminating zero of the literal, so the
        // zero byte belongs to the signature.
        EXPECT_EQ(std::memcmp(data, c.block ? "IntxBLK" : "IntxCHR", 8), 0);
        uint32_t word = 0;
        uint16_t mode = 0;
        uint32_t device = 0;
        ASSERT_TRUE(Refs1SpecialFile(Refs3SpecialFileAttributes(true, 0644), 24, data, 24, &word,
                                     &mode, &device));
        // The file type comes from the data and the permission bits from the attributes: 060000
        // for a block device joined with 0644.
        EXPECT_EQ(mode, c.block ? 060644 : 020644);
        EXPECT_EQ(device, c.device) << std::hex << c.device;
    }
    // The link signature is the letters IntxLNK and byte 1.
    const uint8_t link[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
    EXPECT_EQ(U64(link), kRefs3LinkSignature);
    // The first argument picks 0x40 over 0x4, and a mode without the owner's write bit adds 0x1,
    // as 0444 gives 0x5.
    EXPECT_EQ(Refs3SpecialFileAttributes(false, 0644), 0x4u);
    EXPECT_EQ(Refs3SpecialFileAttributes(false, 0444), 0x5u);
    EXPECT_EQ(Refs3SpecialFileAttributes(true, 0400), 0x41u);
}

TEST(RecordRows, RecordIdsOrderByHighThenLowDescending) {
    // The last identifier has the largest low half but the smallest high half, so it must come
    // first. Within 0x600 the low halves run 5, 1, 0.
    const SmsBigIdentifier ids[] = {{0, 0x600}, {5, 0x600}, {1, 0x600}, {0, 0x601}, {~0ull, 1}};
    std::vector<SmsBigIdentifier> sorted(std::begin(ids), std::end(ids));
    std::sort(sorted.begin(), sorted.end(),
              [](const SmsBigIdentifier& a, const SmsBigIdentifier& b) {
                  return Refs3CompareRecordIds(a, b) < 0;
              });
    const SmsBigIdentifier want[] = {{~0ull, 1}, {5, 0x600}, {1, 0x600}, {0, 0x600}, {0, 0x601}};
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(sorted[i], want[i]) << i;
    }
    EXPECT_EQ(Refs3CompareRecordIds({3, 4}, {3, 4}), 0);
    EXPECT_TRUE(Refs3IsSystemDirectory({0, 0x520}));
    EXPECT_FALSE(Refs3IsSystemDirectory({0, 0x600}));
    EXPECT_FALSE(Refs3IsSystemDirectory({0, 0x700}));
}

}  // namespace
