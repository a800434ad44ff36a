// The archive's object descriptors: large partition and disk descriptors
// written from records and read back, the compact forms of older archives,
// and the refusal of short or damaged descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"

namespace {

using PI = _PARTITION_INFO;
using DI = _DISK_INFO;

// The offset tables below and the literal offsets in the tests hold only for these exact record
// sizes. The same two numbers come back as the length field: the readers are expected to store
// 2625 and 3106 there.
static_assert(sizeof(_PARTITION_INFO) == 2625);
static_assert(sizeof(_DISK_INFO) == 3106);
// Pins the on-disk sizes of both forms. A changed size would make older archives unreadable, so it
// has to fail at compile time and not only in a round trip.
static_assert(kLargePartDescSize == 23726 && kLargeDiskDescSize == 21778);
static_assert(kCompactPartDescSize == 457 && kCompactDiskDescSize == 373);

// One run of bytes that the descriptor and the record share. For example {4, 1, 368} says that
// byte 4 of the descriptor holds byte 368 of the record.
struct Span {
    size_t desc;
    size_t size;
    size_t rec;
};

// The large partition descriptor's layout, written out independently of the
// code under test.
const Span kPartSpans[] = {
    {0, 4, 369},      {4, 1, 368},      {5, 8, 385},      {13, 16, 417},   {29, 8, 433},
    {37, 16, 449},    {53, 8, 465},     {61, 4, 473},     {65, 4, 477},    {69, 8, 481},
    {77, 4, 489},     {81, 4, 493},     {85, 4, 497},     {89, 2, 533},    {91, 256, 535},
    {347, 256, 791},  {603, 4, 377},    {607, 4, 381},    {611, 4, 1047},  {615, 4, 1051},
    {619, 4, 1055},   {623, 1, 1059},   {628, 16, 1060},  {644, 2, 1120},  {646, 8, 1130},
    {654, 16, 1182},  {670, 1, 1198},   {671, 259, 1199}, {931, 1, 1458},  {932, 156, 12},
    {1088, 8, 1138},  {1096, 4, 1162},  {1100, 16, 401},  {5196, 1, 1463}, {5197, 1, 1464},
    {5710, 16, 1481}, {5726, 16, 1497}, {5742, 16, 1465}, {5758, 8, 1517}, {5766, 1, 1513},
};
// Fields of the dynamic volume, kept apart because they are written only when flag bits 10 and 22
// are both set. The number at record offset 1901 also selects the description text that the reader
// puts at 1905.
const Span kPartDynSpans[] = {{6254, 16, 1885}, {6270, 4, 1901}, {6274, 16, 1785}};

// Byte runs copied unchanged between a disk record and its large descriptor. The run at 110 ends
// at 265. The flag bytes at 266 to 268 are left out because they are repacked, not copied;
// DiskFlagPacking checks them.
const Span kDiskSpans[] = {
    {0, 4, 336},    {4, 8, 344},      {12, 4, 352},    {16, 4, 356},    {20, 4, 368},
    {24, 4, 360},   {28, 16, 372},    {44, 2, 404},    {46, 4, 414},    {50, 16, 2750},
    {66, 4, 2766},  {70, 16, 2770},   {86, 8, 2786},   {94, 8, 2794},   {102, 8, 2802},
    {110, 156, 12}, {5394, 16, 2810}, {5410, 8, 2826}, {5418, 8, 2834}, {5426, 8, 2842},
};

// Neighbouring bytes differ by 13 modulo 256, so a copy shifted by one byte, cut short or taken
// from another field shows up. Seed 20 gives 21, 34, 47 and so on. Since 13 is odd, the sequence
// repeats only after 256 bytes.
void Pattern(uint8_t* p, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; ++i) {
        p[i] = uint8_t(seed + i * 13 + 1);
    }
}

bool Same(const uint8_t* a, const uint8_t* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

// One input of the large partition round trip. The flags decide which fields the writer stores and
// which sizes the reader picks, so they must agree with dynKept.
struct PartCase {
    const char* name;
    bool gpt;
    uint32_t sectorSize;
    uint8_t fsType;
    uint8_t mbrType;
    uint64_t flags;
    // Not the same as being written: the spanned case has its fields written to the descriptor,
    // yet the reader hands back zeros for them.
    bool dynKept;  // the dynamic volume's fields survive the round trip
};

// A record with a distinct pattern in every listed field and coherent
// values in those the reader derives from.
std::unique_ptr<PI> MakePart(const PartCase& c) {
    // Patterns go in first and the meaningful values after them, because the spans cover some of
    // the same fields. In the other order the patterns would overwrite the sizes and flags.
    auto info = std::make_unique<PI>();
    uint8_t seed = 3;
    // The seed grows by 17 before each use, so the first field starts from 20 and the next from
    // 37. No two of the partition's fields share a seed, which exposes swapped fields of equal
    // length.
    for (const Span& s : kPartSpans) {
        Pattern(info->raw + s.rec, s.size, seed += 17);
    }
    // Filled even for partitions that are not dynamic. A zero read back later then proves that the
    // field was dropped, not that the record had nothing in it.
    for (const Span& s : kPartDynSpans) {
        Pattern(info->raw + s.rec, s.size, seed += 17);
    }
    info->set_u8(PI::kOffFSType, c.fsType);
    // Sizes are counted in sectors. The plain sizes and the volume's sizes differ on purpose
    // (2000000 against 1900000, 500000 against 700000), so the tests can tell which of the two the
    // reader chose for a dynamic volume.
    info->set_u64(PI::kOffSize, 2000000);
    info->set_u64(PI::kOffVolumeSize, 1900000);
    info->set_u64(PI::kOffVolumeFsSize, 1800000);
    info->set_u64(PI::kOffVolumeUsedSize, 700000);
    info->set_u64(PI::kOffNewStart, 2048);
    // The end is the last sector that belongs to the partition, hence the minus one: 2048 +
    // 2000000 - 1 = 2002047.
    info->set_u64(PI::kOffEnd, 2048 + 2000000 - 1);
    info->set_u32(PI::kOffSectorSize, c.sectorSize);
    info->set_u32(PI::kOffClusterSize, 8);
    info->set_u64(PI::kOffUsedSize, 500000);
    info->set_u64(PI::kOffFsSize, 1900000);
    info->set_u64(PI::kOffPartFlags, c.flags);
    // The two minimum sizes differ so that one cannot pass for the other. The reader enlarges the
    // first and returns the second as it was.
    info->set_u64(PI::kOffMinSize, 600000);
    info->set_u64(PI::kOffMinSizeSaveFs, 650000);
    info->set_u8(PI::kOffPartMbrType, c.mbrType);
    info->set_u8(PI::kOffHiddenMbrType, c.mbrType);
    // Zero stands for no GPT entry, and the reader turns it into 0xFFFFFFFF. The value 3 comes
    // back as 3.
    info->set_u8(PI::kOffGptEntryWord, c.gpt ? 3 : 0);
    // The pattern loop has also filled the three GUIDs, which an MBR partition does not have. They
    // are cleared so that the record is consistent and the type name is looked up for a zero GUID.
    if (!c.gpt) {
        std::memset(info->raw + PI::kOffPartTypeGuid, 0, 16);
        std::memset(info->raw + PI::kOffPartGuid, 0, 16);
        std::memset(info->raw + PI::kOffDiskGptGuid, 0, 16);
    }
    return info;
}

// Bits 10 and 22, that is 0x400400. The writer needs both to store the dynamic fields, while the
// test's size rules look at bit 10.
constexpr uint64_t kDyn = (1ull << 10) | (1ull << 22);

// The last two cases differ only in bit 4 against bit 14. Both have the dynamic fields written,
// but only the one with bit 4 gets them back.
const PartCase kPartCases[] = {
    {"mbr_primary_512", false, 512, 2, 0x07, 1ull << 4, false},
    {"mbr_primary_4096", false, 4096, 4, 0x0C, 1ull << 4, false},
    {"mbr_logical", false, 512, 7, 0x83, (1ull << 4) | (1ull << 1), false},
    {"gpt_512", true, 512, 2, 0x07, 1ull << 4, false},
    {"gpt_4096", true, 4096, 23, 0xAF, 1ull << 4, false},
    {"dynamic_volume", false, 512, 2, 0x42, kDyn | (1ull << 4), true},
    {"dynamic_spanned", false, 512, 2, 0x42, kDyn | (1ull << 14), false},
};

class PartRoundTrip : public ::testing::TestWithParam<PartCase> {};

// Goes from record to descriptor to record and on to a second descriptor. The first descriptor is
// compared byte by byte, the record field by field with the reader's derived values worked out
// here, and the second descriptor against the first.
TEST_P(PartRoundTrip, EveryListedFieldComesBack) {
    const PartCase& c = GetParam();
    std::unique_ptr<PI> in = MakePart(c);
    // The 0xEE fill makes bytes the writer leaves alone visible: the check for zeros further down
    // passes only if the writer clears the whole descriptor itself.
    std::vector<uint8_t> desc(kLargePartDescSize, 0xEE);
    ASSERT_EQ(FillPartHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);

    // The descriptor holds the listed fields and zero everywhere else.
    std::vector<bool> listed(desc.size(), false);
    // Besides comparing, this marks the bytes that are accounted for. What stays unmarked must be
    // zero, so a field written to an unexpected place is caught too.
    for (const Span& s : kPartSpans) {
        EXPECT_TRUE(Same(desc.data() + s.desc, in->raw + s.rec, s.size)) << "at " << s.desc;
        for (size_t i = 0; i < s.size; ++i) {
            listed[s.desc + i] = true;
        }
    }
    // Both bits must be set, hence the comparison with the whole mask. If the fields are not
    // written, their bytes stay unmarked and the next loop demands zeros there.
    const bool dynWritten = (c.flags & kDyn) == kDyn;
    for (const Span& s : kPartDynSpans) {
        if (dynWritten) {
            EXPECT_TRUE(Same(desc.data() + s.desc, in->raw + s.rec, s.size)) << "at " << s.desc;
            for (size_t i = 0; i < s.size; ++i) {
                listed[s.desc + i] = true;
            }
        }
    }
    // ASSERT stops at the first stray byte. With EXPECT, one wrong fill could report thousands of
    // the 23726 bytes.
    for (size_t i = 0; i < desc.size(); ++i) {
        if (!listed[i]) {
            ASSERT_EQ(desc[i], 0) << "unlisted byte " << i;
        }
    }

    auto out = std::make_unique<PI>();
    // A record full of 0xCC shows that the reader sets its fields itself and does not count on a
    // zeroed record from the caller.
    std::memset(out->raw, 0xCC, sizeof out->raw);
    // True selects the large form. The null last argument means that no archive is asked for a
    // minimum size, so the reader's own rule applies.
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, nullptr), api::kOk);
    EXPECT_EQ(out->u32(PI::kOffLength), 2625u);

    // Bit 10 by itself makes the reader take size, file system size and used size from the
    // volume's fields.
    const bool dyn = (c.flags & (1ull << 10)) != 0;
    for (const Span& s : kPartSpans) {
        // Derived by the reader, checked below.
        if (s.rec == PI::kOffMinSize || s.rec == PI::kOffGptEntryWord ||
            s.rec == PI::kOffUsedSize || (dyn && s.rec == PI::kOffSize)) {
            continue;
        }
        // The remaining listed fields must come back bit for bit, whatever their meaning.
        EXPECT_TRUE(Same(out->raw + s.rec, in->raw + s.rec, s.size)) << "PI " << s.rec;
    }
    EXPECT_EQ(out->u64(PI::kOffMinSizeSaveFs), in->u64(PI::kOffMinSizeSaveFs));
    for (const Span& s : kPartDynSpans) {
        if (c.dynKept) {
            EXPECT_TRUE(Same(out->raw + s.rec, in->raw + s.rec, s.size)) << "PI " << s.rec;
        } else {
            // The record was preset to 0xCC, so zeros here mean that the reader cleared these
            // fields actively.
            std::vector<uint8_t> zero(s.size, 0);
            EXPECT_TRUE(Same(out->raw + s.rec, zero.data(), s.size)) << "PI " << s.rec;
        }
    }
    if (c.dynKept) {
        // The lookup is given a patterned number that may have no name. The fallback to an empty
        // text is needed because a std::string must not be built from a null pointer.
        EXPECT_EQ(out->TextView(1905, 259),
                  std::string(CPartition::GetLdmPartTypeDesc(in->u32(1901)) ?: ""));
    }

    // For the dynamic cases this is 1900000, the volume's size, and not the 2000000 stored as the
    // partition's own. The minimum and maximum below are limited by the same value.
    const uint64_t size = dyn ? in->u64(PI::kOffVolumeSize) : in->u64(PI::kOffSize);
    EXPECT_EQ(out->u64(PI::kOffSize), size);
    if (dyn) {
        EXPECT_EQ(out->u64(PI::kOffFsSize), in->u64(PI::kOffVolumeFsSize));
        EXPECT_EQ(out->u64(PI::kOffUsedSize), in->u64(PI::kOffVolumeUsedSize));
    } else {
        EXPECT_EQ(out->u64(PI::kOffUsedSize), in->u64(PI::kOffUsedSize));
    }
    // A zero entry number cannot stay zero in the record that is read, since the reader marks the
    // lack of an entry with all bits set.
    EXPECT_EQ(out->u32(PI::kOffGptEntryWord), c.gpt ? 3u : 0xFFFFFFFFu);
    // The reader adds 0x8000000 bytes of room, converted to sectors, and limits the sum to the
    // size. With 512-byte sectors that is 600000 + 262144 = 862144, with 4096-byte sectors 600000
    // + 32768 = 632768.
    EXPECT_EQ(out->u64(PI::kOffMinSize),
              std::min<uint64_t>(600000 + 0x8000000 / c.sectorSize, size));

    // The format parameters and cluster limits are not stored separately. The reader fills them
    // from the current values: reserved sectors into parameters 0 and 1, root entries into 2 and
    // 3, the cluster size into three fields.
    const uint32_t reserved = in->u32(PI::kOffReservedSectors);
    const uint32_t roots = in->u32(PI::kOffRootEnries);
    const uint32_t cluster = in->u32(PI::kOffClusterSize);
    EXPECT_EQ(out->u32(PI::FormatParam(0)), reserved);
    EXPECT_EQ(out->u32(PI::FormatParam(1)), reserved);
    EXPECT_EQ(out->u32(PI::FormatParam(2)), roots);
    EXPECT_EQ(out->u32(PI::FormatParam(3)), roots);
    EXPECT_EQ(out->u32(PI::kOffMaxCluster), cluster);
    EXPECT_EQ(out->u32(PI::kOffMinCluster), cluster);
    EXPECT_EQ(out->u32(PI::kOffClusterExtra), cluster);
    // Offset 40 lies in the 156-byte block that starts at record offset 12, so this field repeats
    // a word that the block has already carried over.
    EXPECT_EQ(out->u32(PI::kOffIdWord), in->u32(40));
    EXPECT_EQ(out->TextView(PI::kOffGptTypeName, PI::kGptTypeNameSize),
              std::string(CPartition::GetGptPartTypeDesc(in->raw + PI::kOffPartTypeGuid) ?: ""));
    // The expected limit comes from the same function the library offers, so what is tested is the
    // choice of arguments: the volume's size and not the partition's, and flag bit 4 as the first
    // one.
    const uint64_t maxFs = CPartition::GetMaxFSSize(
        (c.flags & 0x10) != 0, false, c.fsType, in->u64(PI::kOffVolumeSize), cluster, c.sectorSize);
    EXPECT_EQ(out->u64(PI::kOffMaxFsSize), maxFs);
    // The largest size can exceed neither the file system's limit nor the space the partition has
    // now.
    EXPECT_EQ(out->u64(PI::kOffMaxSize), std::min(maxFs, size));

    // Written again, the record read back gives the same descriptor.
    std::vector<uint8_t> again(kLargePartDescSize);
    ASSERT_EQ(FillPartHandleFromInfo(again.data(), again.size(), out.get()), api::kOk);
    // Four fields are skipped because reading changes them. The minimum, for one, went in as
    // 600000 and came back with its room added, so a second descriptor would hold 862144. Reading
    // and writing repeatedly is therefore not neutral for it.
    for (const Span& s : kPartSpans) {
        if (s.rec == PI::kOffMinSize || s.rec == PI::kOffUsedSize || s.rec == PI::kOffSize ||
            s.rec == PI::kOffGptEntryWord) {
            continue;
        }
        EXPECT_TRUE(Same(again.data() + s.desc, desc.data() + s.desc, s.size)) << s.desc;
    }
}

// The case names become part of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PartRoundTrip, ::testing::ValuesIn(kPartCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The reader's last steps on a large descriptor.
struct FinishCase {
    const char* name;
    uint8_t fsType;
    uint8_t mbrType;
    uint64_t flags;
    // Input values, put into the record before it is written; the expect fields that follow
    // describe the record after it is read.
    uint64_t used;
    uint64_t minSize;
    uint64_t saveFs;
    uint64_t expectMin;
    uint64_t expectSaveFs;
    uint8_t expectFs;
    uint8_t expectType;
    uint64_t expectFlags;
    // Mask 0x10 of record byte 1167, which the reader works out itself; no listed span carries
    // that byte.
    bool bit1167;
    // Mask 0x08 of record byte 1170, likewise set by the reader and not carried.
    bool bit1170;
};

// Partition size in sectors for these cases, and the limit for both the used size and the minimum.
constexpr uint64_t kSize = 1000000;
// The room added to a minimum, 262144 sectors of 512 bytes.
constexpr uint64_t kRoom = 0x8000000 / 512;

// A minimum of zero, or one with its top bit set, is replaced by the used size before the room is
// added: 300 + 262144 = 262444. The last row uses 2^63 - 1, where adding the room would turn a
// signed sum negative; the result must still be cut to 1000000. A zero second minimum is filled in
// only in the row with file system 2, and with the bare 200, without room.
const FinishCase kFinishCases[] = {
    {"fs25_becomes_0", 25, 0x07, 0x10, 100, 200, 0, 200 + kRoom, 0, 0, 0x07, 0, false, true},
    {"type0_becomes_6", 2, 0, 0x10, 100, 200, 0, 200 + kRoom, 200, 2, 6, 0x10, true, true},
    {"used_cut_to_size", 3, 0x83, 0x10, kSize * 2, 200, 5, 200 + kRoom, 5, 3, 0x83, 0x10, false,
     false},
    {"min_zero_takes_used", 6, 0x07, 0x10, 300, 0, 0, 300 + kRoom, 0, 6, 0x07, 0x10, true, false},
    {"min_negative_takes_used", 7, 0x07, 0x810, 300, 1ull << 63, 0, 300 + kRoom, 0, 7, 0x07, 0x810,
     false, false},
    {"min_near_size_cut", 24, 0x07, 0, 300, kSize - 5, 0, kSize, 0, 24, 0x07, 0, false, false},
    {"min_huge_no_wrap", 9, 0x07, 0, 300, ~0ull >> 1, 0, kSize, 0, 9, 0x07, 0, false, false},
};

class PartFinish : public ::testing::TestWithParam<FinishCase> {};

TEST_P(PartFinish, DerivedFields) {
    const FinishCase& c = GetParam();
    // The name stays empty because the case only feeds MakePart and never names a test.
    PartCase base{"", false, 512, c.fsType, c.mbrType, c.flags, false};
    std::unique_ptr<PI> in = MakePart(base);
    // Only the size is lowered. The end and the volume's size keep the larger values from
    // MakePart, so a cut at 1000000 must come from this field.
    in->set_u64(PI::kOffSize, kSize);
    in->set_u64(PI::kOffUsedSize, c.used);
    in->set_u64(PI::kOffMinSize, c.minSize);
    in->set_u64(PI::kOffMinSizeSaveFs, c.saveFs);
    std::vector<uint8_t> desc(kLargePartDescSize);
    ASSERT_EQ(FillPartHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
    auto out = std::make_unique<PI>();
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, nullptr), api::kOk);
    EXPECT_EQ(out->u8(PI::kOffFSType), c.expectFs);
    EXPECT_EQ(out->u8(PI::kOffPartMbrType), c.expectType);
    // A zero type is replaced in both type bytes, since MakePart gave the hidden type the same
    // zero.
    if (c.mbrType == 0) {
        EXPECT_EQ(out->u8(PI::kOffHiddenMbrType), 6);
    }
    EXPECT_EQ(out->u64(PI::kOffPartFlags), c.expectFlags);
    // With a used size of 2000000 the record must report 1000000; a partition cannot use more than
    // it has.
    EXPECT_EQ(out->u64(PI::kOffUsedSize), std::min(c.used, kSize));
    EXPECT_EQ(out->u64(PI::kOffMinSize), c.expectMin);
    EXPECT_EQ(out->u64(PI::kOffMinSizeSaveFs), c.expectSaveFs);
    EXPECT_EQ((out->u8(1167) & 0x10) != 0, c.bit1167);
    EXPECT_EQ((out->u8(1170) & 0x08) != 0, c.bit1170);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartFinish, ::testing::ValuesIn(kFinishCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Stands in for an archive that may know the minimum size. It returns the code given at
// construction and counts its calls, so a test can tell a refused answer from a question that was
// not asked.
class FakeArchive : public IArcPartMinSize {
public:
    explicit FakeArchive(uint32_t rc) : m_rc(rc) {}
    uint32_t GetPartMinSize(_PARTITION_INFO* info) override {
        ++m_calls;
        // The record is touched only on success. On failure it keeps what the reader put there,
        // which lets the test check the fallback.
        if (m_rc == api::kOk) {
            info->set_u64(PI::kOffMinSize, 4321);
        }
        return m_rc;
    }
    int Calls() const { return m_calls; }

private:
    uint32_t m_rc;
    int m_calls = 0;
};

// The archive is asked exactly once per read. Its failure does not fail the read.
TEST(ArcDesc, ArchiveMinimumSizeWinsWhenItAnswers) {
    std::unique_ptr<PI> in = MakePart(kPartCases[0]);
    std::vector<uint8_t> desc(kLargePartDescSize);
    ASSERT_EQ(FillPartHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
    auto out = std::make_unique<PI>();

    FakeArchive answers(api::kOk);
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, &answers),
              api::kOk);
    EXPECT_EQ(answers.Calls(), 1);
    // The answer stands as given: no room is added to 4321.
    EXPECT_EQ(out->u64(PI::kOffMinSize), 4321u);

    FakeArchive fails(api::kEngNotSupported);
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, &fails), api::kOk);
    EXPECT_EQ(fails.Calls(), 1);
    // The same record is reused and held 4321 from the first read, so this value also proves that
    // the reader computed the minimum afresh.
    EXPECT_EQ(out->u64(PI::kOffMinSize), 600000 + kRoom);
}

// A compact partition descriptor with a pattern everywhere, then its
// meaningful fields.
std::vector<uint8_t> MakeCompactPart(uint8_t type, uint32_t flags, uint32_t start, uint32_t size) {
    std::vector<uint8_t> d(kCompactPartDescSize);
    // With seed 5, byte i holds 6 + 13 * i modulo 256. Byte 7 is 97 and byte 40 is 14, so
    // single-byte fields have distinct known values too.
    Pattern(d.data(), d.size(), 5);
    // The reader takes this byte as a marker and a disk number in one: 0x81 is read as disk index
    // 1, and a first byte of 0x05 is refused.
    d[0] = 0x81;
    d[1] = type;
    orv::StoreLe(d.data() + 2, flags);
    orv::StoreLe(d.data() + 16, start);
    orv::StoreLe(d.data() + 20, size);
    // The literal 30 is an int, so the width is spelled out. The calls above take it from their
    // uint32_t arguments.
    orv::StoreLe<uint32_t>(d.data() + 56, 30);  // used
    // File system type. Tests that want no file system rules to interfere overwrite this byte
    // afterwards.
    d[53] = 2;
    return d;
}

// Gives the expected value straight from the descriptor bytes. The index is not checked, so off +
// 4 must stay within the vector.
uint32_t D32(const std::vector<uint8_t>& d, size_t off) {
    return orv::LoadLe<uint32_t>(&d[off]);
}
uint16_t D16(const std::vector<uint8_t>& d, size_t off) {
    return orv::LoadLe<uint16_t>(&d[off]);
}

TEST(ArcDesc, CompactPartitionFields) {
    // Type 0x17 is a hidden type, used to show that the reader stores the visible one. Start 100
    // and size 50 make the last sector 149.
    std::vector<uint8_t> d = MakeCompactPart(0x17, 0, 100, 50);
    auto out = std::make_unique<PI>();
    ASSERT_EQ(FillPartInfoFromHandle(d.data(), d.size(), out.get(), false, nullptr), api::kOk);
    EXPECT_EQ(out->u32(PI::kOffLength), 2625u);
    EXPECT_EQ(out->u32(PI::kOffId), 6u);
    EXPECT_EQ(out->u32(16), D32(d, 145));
    EXPECT_EQ(out->u32(20), D32(d, 149));
    EXPECT_EQ(out->u32(36), 0u);
    EXPECT_EQ(out->u32(40), D32(d, 169));
    EXPECT_EQ(out->u8(PI::kOffPartMbrType), CPartition::GetTypeUnHidden(0x17));
    EXPECT_EQ(out->u8(PI::kOffFSType), 2);
    EXPECT_EQ(out->u32(PI::kOffDiskIndex), 1u);
    // The older form keeps positions and sizes in 32 bits. Comparing the full 64-bit field shows
    // that the upper half is zero after widening.
    EXPECT_EQ(out->u64(PI::kOffRelativeSector), D32(d, 12));
    EXPECT_EQ(out->u64(PI::kOffNewStart), 100u);
    EXPECT_EQ(out->u64(PI::kOffSize), 50u);
    EXPECT_EQ(out->u64(PI::kOffEnd), 149u);
    EXPECT_EQ(out->u64(PI::kOffVolumeSize), 50u);
    EXPECT_EQ(out->u32(PI::kOffSectorSize), 512u);
    EXPECT_EQ(out->u16(PI::kOffDeviceCode), D16(d, 32));
    // Two bytes in the descriptor, four in the record. The comparison covers the whole word, so
    // neighbouring descriptor bytes must not leak into it. The single-byte cluster size below
    // works the same way.
    EXPECT_EQ(out->u32(PI::kOffReservedSectors), D16(d, 34));
    EXPECT_EQ(out->u32(PI::kOffRootEnries), D32(d, 36));
    EXPECT_EQ(out->u32(PI::kOffClusterSize), d[40]);
    EXPECT_EQ(out->u8(PI::kOffFATCount), d[41]);
    EXPECT_EQ(out->u64(PI::kOffUsedSize), 30u);
    // One stored count serves both the partition's and the volume's file system size.
    EXPECT_EQ(out->u64(PI::kOffFsSize), D32(d, 60));
    EXPECT_EQ(out->u64(PI::kOffVolumeFsSize), D32(d, 60));
    EXPECT_EQ(out->u32(PI::FormatParam(0)), D16(d, 64));
    EXPECT_EQ(out->u32(PI::FormatParam(1)), D16(d, 66));
    EXPECT_EQ(out->u32(PI::FormatParam(2)), D32(d, 72));
    EXPECT_EQ(out->u32(PI::FormatParam(3)), D32(d, 76));
    EXPECT_EQ(out->u32(PI::kOffMaxCluster), d[80]);
    EXPECT_EQ(out->u32(PI::kOffMinCluster), d[81]);
    EXPECT_EQ(out->u64(PI::kOffFormatTypes), D32(d, 132));
    EXPECT_EQ(out->u64(PI::kOffConvert), D32(d, 136));
    EXPECT_EQ(out->u32(PI::kOffWinVersionFlags), D32(d, 124));
    // The label takes eleven bytes, 42 to 52, checked as seven here and four at record offset
    // 1206. Byte 53 already is the file system type, so the rest of the field must be zero.
    EXPECT_TRUE(Same(out->raw + PI::kOffVolumeLabel, d.data() + 42, 7));
    EXPECT_EQ(out->u32(1206), D32(d, 49));
    for (size_t i = 1210; i < 1458; ++i) {
        ASSERT_EQ(out->u8(i), 0) << i;
    }
    EXPECT_EQ(out->u32(PI::kOffLinuxNumber), d[7]);
    // The size is 50 sectors: the minimum is the whole partition.
    EXPECT_EQ(out->u64(PI::kOffMinSize), 50u);
    // This is the used size of 30 without the room. The other minimum gets 262144 sectors on top,
    // far more than 50, and is cut to the partition's size.
    EXPECT_EQ(out->u64(PI::kOffMinSizeSaveFs), 30u);
}

// Type 0 is read as 6 in both type bytes, as in the large form. The second read reuses the record
// and also shows the id changing from the 6 seen for type 0x17 to 7 for type 7.
TEST(ArcDesc, CompactPartitionTypeAndKind) {
    auto out = std::make_unique<PI>();
    std::vector<uint8_t> zero = MakeCompactPart(0, 0, 63, 1000);
    ASSERT_EQ(FillPartInfoFromHandle(zero.data(), zero.size(), out.get(), false, nullptr),
              api::kOk);
    EXPECT_EQ(out->u8(PI::kOffPartMbrType), 6);
    EXPECT_EQ(out->u8(PI::kOffHiddenMbrType), 6);
    std::vector<uint8_t> ntfs = MakeCompactPart(7, 0, 63, 1000);
    ASSERT_EQ(FillPartInfoFromHandle(ntfs.data(), ntfs.size(), out.get(), false, nullptr),
              api::kOk);
    EXPECT_EQ(out->u32(PI::kOffId), 7u);
    EXPECT_EQ(out->u8(PI::kOffPartMbrType), 7);
}

TEST(ArcDesc, CompactPartitionFlags) {
    // One flag's move: its bit number in the compact descriptor and its mask in the record. The
    // order is not kept, for example bit 2 becomes bit 0 and bit 0 becomes bit 3.
    struct Row {
        int from;
        uint64_t to;
    };
    const Row rows[] = {{2, 1 << 0},  {8, 1 << 1},  {1, 1 << 2}, {0, 1 << 3},  {14, 1 << 4},
                        {29, 1 << 5}, {12, 1 << 6}, {7, 1 << 7}, {10, 1 << 15}};
    // A type the settings do not list, so that bit 5 comes from the flags.
    int unsupported = -1;
    int supported = -1;
    // The conditional picks which variable is assigned, so each ends up with the highest type of
    // its kind. Type 0 is left out because the reader would turn it into 6.
    for (int t = 1; t < 256; ++t) {
        (CPartition::IsSupported(uint8_t(t)) ? supported : unsupported) = t;
    }
    // Without such a type, bit 5 would be set in every row and the exact comparisons below could
    // not hold.
    ASSERT_NE(unsupported, -1);
    const uint8_t type = uint8_t(unsupported);
    for (const Row& r : rows) {
        std::vector<uint8_t> d = MakeCompactPart(type, 1u << r.from, 63, 1000);
        d[53] = 9;  // no file system of the cleanup rules
        auto out = std::make_unique<PI>();
        ASSERT_EQ(FillPartInfoFromHandle(d.data(), d.size(), out.get(), false, nullptr), api::kOk);
        // The whole flag word is compared, so one source bit must set its target and nothing else.
        EXPECT_EQ(out->u64(PI::kOffPartFlags), r.to) << "flag bit " << r.from;
        // Source bit 2 has a second effect: it also sets the word at offset 36 to 1.
        EXPECT_EQ(out->u32(36), r.from == 2 ? 1u : 0u);
    }
    // With no flags stored, bit 5 must come from the type alone. The check is skipped if no type
    // is supported.
    if (supported != -1) {
        std::vector<uint8_t> d = MakeCompactPart(uint8_t(supported), 0, 63, 1000);
        d[53] = 9;
        auto out = std::make_unique<PI>();
        ASSERT_EQ(FillPartInfoFromHandle(d.data(), d.size(), out.get(), false, nullptr), api::kOk);
        EXPECT_EQ(out->u64(PI::kOffPartFlags), uint64_t{1} << 5);
    }
}

// The total is the number of sectors per cylinder and the divisor the number of sectors per track;
// the reader divides one by the other to get the heads. The sector count at 8 and the cylinders at
// 16 keep their patterns.
std::vector<uint8_t> MakeCompactDisk(uint32_t total, uint32_t divisor, uint32_t flags) {
    std::vector<uint8_t> d(kCompactDiskDescSize);
    Pattern(d.data(), d.size(), 9);
    // Read back as disk number 2, while a first byte of 0x00 is refused.
    d[0] = 0x82;
    orv::StoreLe(d.data() + 2, flags);
    orv::StoreLe(d.data() + 12, total);
    orv::StoreLe(d.data() + 24, divisor);
    return d;
}

TEST(ArcDesc, CompactDiskFields) {
    struct Row {
        uint32_t divisor;
        // Passed to the reader as its last argument; it makes the reader set disk flag 4.
        bool layout;
        uint32_t flags;
        uint32_t heads;
        uint32_t diskFlags;
        uint8_t retained;
    };
    // 63000 / 63 gives 1000 heads. The last row has a divisor of 0 and expects 0 heads, so the
    // reader must not divide there. Flag bit 25 sets the retained mark only together with the
    // layout argument, as the first three rows show.
    const Row rows[] = {{63, false, 1u << 25, 1000, 0, 0},
                        {63, true, 1u << 25, 1000, 4, 1},
                        {63, true, 0, 1000, 4, 0},
                        {0, false, 0, 0, 0, 0}};
    for (const Row& r : rows) {
        std::vector<uint8_t> d = MakeCompactDisk(63000, r.divisor, r.flags);
        auto out = std::make_unique<DI>();
        std::memset(out->raw, 0xCC, sizeof out->raw);
        ASSERT_EQ(FillDiskInfoFromHandle(d.data(), d.size(), out.get(), false, r.layout), api::kOk);
        EXPECT_EQ(out->u32(DI::kOffLength), 3106u);
        EXPECT_EQ(out->u32(DI::kOffDiskNumber), 2u);
        EXPECT_EQ(out->u32(16), 2u);
        EXPECT_EQ(out->u64(DI::kOffCylinders), D32(d, 16));
        EXPECT_EQ(out->u32(DI::kOffSectorsPerCylinder), 63000u);
        EXPECT_EQ(out->u32(DI::kOffSectorsPerTrack), r.divisor);
        EXPECT_EQ(out->u32(DI::kOffHeads), r.heads);
        EXPECT_EQ(out->u32(DI::kOffBytesPerSector), 512u);
        // A single 32-bit count at descriptor offset 8 fills four 64-bit fields. The preset 0xCC
        // would show in their upper halves if they were not widened.
        EXPECT_EQ(out->u64(DI::kOffChsSectors), D32(d, 8));
        EXPECT_EQ(out->u64(DI::kOffFullSectors), D32(d, 8));
        EXPECT_EQ(out->u64(DI::kOffMinSize), D32(d, 8));
        EXPECT_EQ(out->u64(DI::kOffSize), D32(d, 8));
        EXPECT_EQ(out->u32(DI::kOffId), 5u);
        EXPECT_EQ(out->u32(36), 0u);
        EXPECT_EQ(out->u32(40), D32(d, 81));
        EXPECT_EQ(out->u32(DI::kOffDiskFlags), r.diskFlags);
        EXPECT_EQ(out->u8(DI::kOffRetained), r.retained);
        EXPECT_EQ(out->u8(2738) & 0x08, 0x08);
    }
}

// One disk for the large form. Bit 1 of the flags counts as dynamic only together with a high byte
// of 1; bit 2 selects the layout id over the partition counts.
struct DiskCase {
    const char* name;
    uint32_t flags;
    uint8_t high;
    uint32_t sectorSize;
};

// The last case sets bits 0 and 1 together, and both come back. Bit 0 alone is lost, as
// DiskFlagPacking shows, so the two cannot be treated as independent.
const DiskCase kDiskCases[] = {
    {"mbr_512", 0, 0, 512},
    {"mbr_4096", 0, 0, 4096},
    {"gpt_512", 4, 0, 512},
    {"gpt_4096", 4 | (1u << 3), 0, 4096},
    {"dynamic_mbr", 2, 1, 512},
    {"dynamic_gpt", 2 | 4, 1, 512},
    {"flags_high_bits", 3 | (1u << 9) | (1u << 12) | (1u << 20), 0, 512},
};

std::unique_ptr<DI> MakeDisk(const DiskCase& c) {
    // The patterns come first again, and the explicit values are laid over them.
    auto info = std::make_unique<DI>();
    uint8_t seed = 11;
    for (const Span& s : kDiskSpans) {
        Pattern(info->raw + s.rec, s.size, seed += 23);
    }
    info->set_u32(DI::kOffBytesPerSector, c.sectorSize);
    info->set_u32(DI::kOffDiskFlags, c.flags);
    info->set_u8(DI::kOffDiskFlagsHigh, c.high);
    // The ids and both retained marks are set for every kind of disk, even where they do not
    // apply. The reader must then drop them for the wrong kind, and the test can see that it does.
    Pattern(info->raw + DI::kOffLayoutId, 16, 77);
    info->set_u8(DI::kOffRetained, 1);
    Pattern(info->raw + DI::kOffDynamicId, 16, 99);
    info->set_u8(DI::kOffDynRetained, 1);
    return info;
}

class DiskRoundTrip : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskRoundTrip, EveryListedFieldComesBack) {
    const DiskCase& c = GetParam();
    std::unique_ptr<DI> in = MakeDisk(c);
    std::vector<uint8_t> desc(kLargeDiskDescSize, 0xEE);
    ASSERT_EQ(FillDiskHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
    for (const Span& s : kDiskSpans) {
        EXPECT_TRUE(Same(desc.data() + s.desc, in->raw + s.rec, s.size)) << "at " << s.desc;
    }
    // The bytes at 266 to 268 hold the packed flags, so the stretch that must be zero starts right
    // after them.
    for (size_t i = 269; i < 4370; ++i) {
        ASSERT_EQ(desc[i], 0) << i;
    }

    auto out = std::make_unique<DI>();
    std::memset(out->raw, 0xCC, sizeof out->raw);
    ASSERT_EQ(FillDiskInfoFromHandle(desc.data(), desc.size(), out.get(), true, false), api::kOk);
    EXPECT_EQ(out->u32(DI::kOffLength), 3106u);
    for (const Span& s : kDiskSpans) {
        EXPECT_TRUE(Same(out->raw + s.rec, in->raw + s.rec, s.size)) << "DI " << s.rec;
    }
    // The BIOS counts hard disks from 0x80, so disk number n becomes n + 128.
    EXPECT_EQ(out->u32(DI::kOffBiosNumber), in->u32(DI::kOffDiskNumber) + 128);
    EXPECT_EQ(out->u32(DI::kOffDiskMark), in->u32(40));
    EXPECT_EQ(out->u32(DI::kOffDiskFlags), c.flags);
    EXPECT_EQ(out->u8(DI::kOffDiskFlagsHigh), c.high);
    if ((c.flags & 4) != 0) {
        EXPECT_TRUE(Same(out->raw + DI::kOffLayoutId, in->raw + DI::kOffLayoutId, 16));
        EXPECT_EQ(out->u8(DI::kOffRetained), 1);
    } else {
        // Without bit 2 the two counts are carried instead of the layout id. The retained mark
        // must be 0 although the record was written with 1.
        EXPECT_EQ(out->u32(DI::kOffPrimaryCount), in->u32(DI::kOffPrimaryCount));
        EXPECT_EQ(out->u32(DI::kOffLogicalCount), in->u32(DI::kOffLogicalCount));
        EXPECT_EQ(out->u32(430), 0u);
        EXPECT_EQ(out->u8(DI::kOffRetained), 0);
    }
    // Both conditions are needed. The case with flag bits 0 and 1 but a high byte of 0 must come
    // back with a zero id and no mark.
    const bool dyn = (c.flags & 2) != 0 && c.high == 1;
    std::vector<uint8_t> zero(16, 0);
    EXPECT_TRUE(
        Same(out->raw + DI::kOffDynamicId, dyn ? in->raw + DI::kOffDynamicId : zero.data(), 16));
    EXPECT_EQ(out->u8(DI::kOffDynRetained), dyn ? 1 : 0);
    // The reader derives the minimum and the size from the CHS sector count, so both are compared
    // with that field of the input and not with their own.
    EXPECT_TRUE(Same(out->raw + DI::kOffMinSize, in->raw + DI::kOffChsSectors, 8));
    EXPECT_TRUE(Same(out->raw + DI::kOffSize, in->raw + DI::kOffChsSectors, 8));
    EXPECT_EQ(out->u8(2738), 0x08);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskRoundTrip, ::testing::ValuesIn(kDiskCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Each flag bit alone through the packing: the carried ones come back,
// bit 6 is dropped by the reader, the rest are not kept.
TEST(ArcDesc, DiskFlagPacking) {
    // Where a record flag lands in the descriptor: byte offset and mask within that byte.
    struct Packed {
        int bit;
        size_t at;
        uint8_t mask;
    };
    // The positions are not a plain shift. Bit 9 lies at mask 0x04 of byte 267 but bit 10 at 0x40,
    // so each has to be given by hand.
    const Packed packed[] = {{6, 266, 0x80},  {8, 267, 0x02},  {9, 267, 0x04},  {10, 267, 0x40},
                             {11, 267, 0x80}, {12, 268, 0x01}, {14, 268, 0x04}, {16, 268, 0x08},
                             {20, 268, 0x80}, {3, 266, 0x08}};
    DiskCase base{"", 0, 0, 512};
    for (const Packed& p : packed) {
        base.flags = 1u << p.bit;
        std::unique_ptr<DI> in = MakeDisk(base);
        std::vector<uint8_t> desc(kLargeDiskDescSize);
        ASSERT_EQ(FillDiskHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
        // The byte must equal the mask exactly, which also rules out other bits being set in it.
        EXPECT_EQ(desc[p.at], p.mask) << "bit " << p.bit;
    }
    const uint32_t carried = 0x1F7F3Eu;  // bits 1-5, 8-14, 16-20 alone
    for (int bit = 0; bit < 32; ++bit) {
        base.flags = 1u << bit;
        std::unique_ptr<DI> in = MakeDisk(base);
        std::vector<uint8_t> desc(kLargeDiskDescSize);
        ASSERT_EQ(FillDiskHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
        auto out = std::make_unique<DI>();
        ASSERT_EQ(FillDiskInfoFromHandle(desc.data(), desc.size(), out.get(), true, false),
                  api::kOk);
        // The expected value is the bit itself or zero. Bit 6 is written as 0x80 in byte 266, as
        // shown above, and still reads back as zero.
        EXPECT_EQ(out->u32(DI::kOffDiskFlags), base.flags & carried) << "bit " << bit;
    }
}

// Every reader and writer refuses a null or short buffer before touching a
// byte of it; readers refuse damaged values and leave the record.
TEST(ArcDesc, RefusesNullShortAndDamaged) {
    auto part = std::make_unique<PI>();
    auto disk = std::make_unique<DI>();
    // Large enough for the partition form and so for the smaller disk form too. In the calls
    // below, a null pointer is then the only reason to refuse.
    std::vector<uint8_t> big(kLargePartDescSize);
    EXPECT_EQ(FillPartHandleFromInfo(nullptr, big.size(), part.get()), api::kEngBadParam);
    EXPECT_EQ(FillPartHandleFromInfo(big.data(), big.size(), nullptr), api::kEngBadParam);
    EXPECT_EQ(FillDiskHandleFromInfo(nullptr, big.size(), disk.get()), api::kEngBadParam);
    EXPECT_EQ(FillDiskHandleFromInfo(big.data(), big.size(), nullptr), api::kEngBadParam);
    // These two take the source object first and the buffer after it, the reverse of the functions
    // that start from a record.
    EXPECT_EQ(FillPartHandle(nullptr, big.data(), big.size()), api::kEngBadParam);
    EXPECT_EQ(FillDiskHandle(nullptr, big.data(), big.size()), api::kEngBadParam);
    EXPECT_EQ(FillPartInfoFromHandle(nullptr, big.size(), part.get(), true, nullptr),
              api::kEngBadParam);
    EXPECT_EQ(FillPartInfoFromHandle(big.data(), big.size(), nullptr, true, nullptr),
              api::kEngBadParam);
    EXPECT_EQ(FillDiskInfoFromHandle(nullptr, big.size(), disk.get(), true, false),
              api::kEngBadParam);
    EXPECT_EQ(FillDiskInfoFromHandle(big.data(), big.size(), nullptr, true, false),
              api::kEngBadParam);

    // Heap buffers one byte short: a read or write past them is a fault.
    auto shortBy1 = [](size_t n) { return std::vector<uint8_t>(n - 1, 0x81); };
    std::vector<uint8_t> s = shortBy1(kLargePartDescSize);
    EXPECT_EQ(FillPartHandleFromInfo(s.data(), s.size(), part.get()), api::kEngParamTooSmall);
    s = shortBy1(kLargeDiskDescSize);
    EXPECT_EQ(FillDiskHandleFromInfo(s.data(), s.size(), disk.get()), api::kEngParamTooSmall);
    auto sentinelPart = std::make_unique<PI>();
    std::memset(sentinelPart->raw, 0x5A, sizeof sentinelPart->raw);
    auto sentinelDisk = std::make_unique<DI>();
    std::memset(sentinelDisk->raw, 0x5A, sizeof sentinelDisk->raw);
    // Captures by reference and so checks the records as they are at the time of the call. A
    // failed ASSERT leaves only the lambda, not the test.
    auto expectUntouched = [&] {
        for (uint8_t b : part->raw) {
            ASSERT_EQ(b, 0x5A);
        }
        for (uint8_t b : disk->raw) {
            ASSERT_EQ(b, 0x5A);
        }
    };
    *part = *sentinelPart;
    *disk = *sentinelDisk;
    for (bool large : {true, false}) {
        // The buffer is cut to the form being read. A compact partition gets 456 bytes, one too
        // few for its own form.
        s = shortBy1(large ? kLargePartDescSize : kCompactPartDescSize);
        EXPECT_EQ(FillPartInfoFromHandle(s.data(), s.size(), part.get(), large, nullptr),
                  api::kEngParamTooSmall);
        s = shortBy1(large ? kLargeDiskDescSize : kCompactDiskDescSize);
        EXPECT_EQ(FillDiskInfoFromHandle(s.data(), s.size(), disk.get(), large, true),
                  api::kEngParamTooSmall);
    }
    expectUntouched();

    // Damaged values.
    std::unique_ptr<PI> in = MakePart(kPartCases[0]);
    // 3000 is not a power of two, 256 is below 512 and 1048576 is too large. The writer stores
    // such values without complaint; the check is the reader's, and it must come before anything
    // is written to the record.
    for (uint32_t sectorSize : {3000u, 256u, 1u << 20}) {
        in->set_u32(PI::kOffSectorSize, sectorSize);
        std::vector<uint8_t> desc(kLargePartDescSize);
        ASSERT_EQ(FillPartHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
        EXPECT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), part.get(), true, nullptr),
                  api::kEngBadArchive)
            << sectorSize;
    }
    // A partition of zero sectors is refused; it would have no last sector.
    std::vector<uint8_t> c = MakeCompactPart(7, 0, 63, 0);
    EXPECT_EQ(FillPartInfoFromHandle(c.data(), c.size(), part.get(), false, nullptr),
              api::kEngBadArchive);
    c = MakeCompactPart(7, 0, 63, 100);
    // Everything else is valid here, so the first byte alone causes the refusal.
    c[0] = 0x05;
    EXPECT_EQ(FillPartInfoFromHandle(c.data(), c.size(), part.get(), false, nullptr),
              api::kEngBadArchive);
    std::vector<uint8_t> cd = MakeCompactDisk(63000, 63, 0);
    cd[0] = 0x00;
    EXPECT_EQ(FillDiskInfoFromHandle(cd.data(), cd.size(), disk.get(), false, false),
              api::kEngBadArchive);
    expectUntouched();
}

// A zero sector size in a descriptor stands for 512.
TEST(ArcDesc, ZeroSectorSizeReadsAs512) {
    std::unique_ptr<PI> in = MakePart(kPartCases[0]);
    in->set_u32(PI::kOffSectorSize, 0);
    std::vector<uint8_t> desc(kLargePartDescSize);
    ASSERT_EQ(FillPartHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
    auto out = std::make_unique<PI>();
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, nullptr), api::kOk);
    EXPECT_EQ(out->u32(PI::kOffSectorSize), 512u);
    // The room is worked out with the replaced value of 512. Dividing by the stored zero would
    // fault, so the replacement has to come first.
    EXPECT_EQ(out->u64(PI::kOffMinSize), 600000 + kRoom);
}

// The archive object's own minimum sizes go into the record when it knows
// them; otherwise the reader's rule stands.
TEST(ArcDesc, ArchiveObjectMinimumSize) {
    // A derived class, used to set the two sizes that the archive object keeps, which gives the
    // test a known answer without opening an archive.
    class Known : public CArchive {
    public:
        void Set(uint64_t a, uint64_t b) {
            m_minSize = a;
            m_minSize2 = b;
        }
    };
    std::unique_ptr<PI> in = MakePart(kPartCases[0]);
    in->set_u8(PI::kOffFSType, 2);
    std::vector<uint8_t> desc(kLargePartDescSize);
    ASSERT_EQ(FillPartHandleFromInfo(desc.data(), desc.size(), in.get()), api::kOk);
    Known archive;
    CArchivePartMinSize known(&archive);
    auto out = std::make_unique<PI>();
    // The sizes have not been set yet, so the archive has no answer and the rule must give 600000
    // + 262144 = 862144.
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, &known), api::kOk);
    const uint64_t ruled = out->u64(PI::kOffMinSize);
    EXPECT_EQ(ruled, std::min<uint64_t>(600000 + kRoom, out->u64(PI::kOffSize)));
    // The adapter was built before this call. It works on the archive through the pointer, so the
    // new sizes are seen on the next read, and both replace the reader's values without added
    // room.
    archive.Set(4242, 2121);
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, &known), api::kOk);
    EXPECT_EQ(out->u64(PI::kOffMinSize), 4242u);
    EXPECT_EQ(out->u64(PI::kOffMinSizeSaveFs), 2121u);
    // An adapter without an archive is allowed and counts as no answer, so the result equals the
    // first read's.
    CArchivePartMinSize none(nullptr);
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), out.get(), true, &none), api::kOk);
    EXPECT_EQ(out->u64(PI::kOffMinSize), ruled);
}

// Descriptors of a live disk and partition: what sfdisk laid out and
// mkfs.fat formatted comes back from the descriptors the backup writes, and
// the writers never touch a byte past their form.
class ArcDescModel : public ModelFixture {};

TEST_F(ArcDescModel, LiveDiskAndPartitionRoundTrip) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
    const std::string image = Truncated("disk.img", 64);
    // The partition starts at sector 2048 and has 81920 sectors. mkfs.fat takes its offset in
    // sectors but its size in blocks of 1024 bytes, so 40960 blocks cover exactly the same range.
    ASSERT_EQ(plat::testing::RunShell(
                  "printf 'label: dos\nstart=2048, size=81920, type=c\n' | sfdisk -q " +
                  plat::testing::Quote(image) + " && mkfs.fat -F 32 -n ORVDESC --offset 2048 " +
                  plat::testing::Quote(image) + " 40960 >/dev/null"),
              0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = disk->GetFirstNotFreePartition();
    ASSERT_NE(part, nullptr);

    // The extra 64 bytes of 0xA5 act as a guard. The writer is told the full length, so it must
    // stop at the end of its form by itself and not at the end of the buffer.
    std::vector<uint8_t> desc(kLargePartDescSize + 64, 0xA5);
    ASSERT_EQ(FillPartHandle(part, desc.data(), desc.size()), api::kOk);
    for (size_t i = kLargePartDescSize; i < desc.size(); ++i) {
        ASSERT_EQ(desc[i], 0xA5) << "past the descriptor at " << i;
    }
    // A record taken directly from the partition is the reference for values the test cannot know
    // in advance, such as the used size.
    auto live = std::make_unique<PI>();
    ASSERT_EQ(part->GetInfo(live.get(), 0, 0, 0), api::kOk);
    auto back = std::make_unique<PI>();
    ASSERT_EQ(FillPartInfoFromHandle(desc.data(), desc.size(), back.get(), true, nullptr),
              api::kOk);
    EXPECT_EQ(back->u64(PI::kOffNewStart), 2048u);
    EXPECT_EQ(back->u64(PI::kOffSize), 81920u);
    EXPECT_EQ(back->u64(PI::kOffEnd), 2048u + 81920u - 1);
    // The type=c given to sfdisk.
    EXPECT_EQ(back->u8(PI::kOffPartMbrType), 0x0c);
    EXPECT_EQ(back->u8(PI::kOffFSType), live->u8(PI::kOffFSType));
    EXPECT_EQ(back->u64(PI::kOffPartFlags), live->u64(PI::kOffPartFlags));
    EXPECT_EQ(back->u64(PI::kOffUsedSize), live->u64(PI::kOffUsedSize));
    EXPECT_EQ(back->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize),
              live->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize));
    EXPECT_EQ(std::memcmp(back->raw + PI::kOffId, live->raw + PI::kOffId, 156), 0);

    // The same guard for the disk form: the 64 bytes after 21778 must keep their fill.
    std::vector<uint8_t> ddesc(kLargeDiskDescSize + 64, 0xA5);
    ASSERT_EQ(FillDiskHandle(disk, ddesc.data(), ddesc.size()), api::kOk);
    for (size_t i = kLargeDiskDescSize; i < ddesc.size(); ++i) {
        ASSERT_EQ(ddesc[i], 0xA5) << "past the descriptor at " << i;
    }
    auto dlive = std::make_unique<DI>();
    ASSERT_EQ(disk->GetInfo(dlive.get()), api::kOk);
    auto dback = std::make_unique<DI>();
    ASSERT_EQ(FillDiskInfoFromHandle(ddesc.data(), ddesc.size(), dback.get(), true, false),
              api::kOk);
    for (size_t off : {DI::kOffDiskNumber, DI::kOffHeads, DI::kOffSectorsPerTrack,
                       DI::kOffBytesPerSector, DI::kOffUsedPartitions}) {
        EXPECT_EQ(dback->u32(off), dlive->u32(off)) << off;
    }
    EXPECT_EQ(dback->u64(DI::kOffChsSectors), dlive->u64(DI::kOffChsSectors));
    // Compared with the live CHS count because the reader derives the minimum from it and does not
    // carry the live minimum.
    EXPECT_EQ(dback->u64(DI::kOffMinSize), dlive->u64(DI::kOffChsSectors));
    EXPECT_EQ(dback->u32(DI::kOffBiosNumber), dlive->u32(DI::kOffDiskNumber) + 128);
    // The label is dos, so the counts are carried and not a layout id.
    EXPECT_EQ(dback->u32(DI::kOffPrimaryCount), dlive->u32(DI::kOffPrimaryCount));
}

}  // namespace
