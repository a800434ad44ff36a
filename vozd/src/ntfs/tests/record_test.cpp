// MFT records on a synthetic volume: the update sequence, record creation,
// attribute insertion, lookup and removal, the empty records of the MFT
// tail, the growth of $MFT, write cuts, and hostile record images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/upcase.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using ntfs_test::ImageVolume;

// The MFT begins at byte 4 * 4096 = 16384. Tests that place records by byte offset rely on this
// start.
constexpr uint32_t kMftLcn = 4;
constexpr uint32_t kCluster = 4096;

// Each test builds its own volume over a file in m_dir. The volume is handed a raw pointer to the
// device, so m_vol is declared after m_dev and is destroyed before it.
class RecordTest : public ::testing::Test {
protected:
    testing_services::EngineServices m_env;
    plat::testing::TempDir m_dir;
    std::unique_ptr<FileDevice> m_dev;
    std::optional<ImageVolume> m_vol;

    // The backing file is 4 MiB of zeros, 1024 clusters, so a record that no test has written yet
    // reads as zeros. A second call within one test starts over with a fresh device and volume,
    // which also drops injected failures and write limits set on the old device.
    void Open(uint32_t recordSize, uint32_t usedRecords = 64) {
        const std::string path = m_dir / "dev.img";
        ASSERT_TRUE(plat::testing::WriteFile(path, std::string(4 << 20, '\0')));
        m_dev = std::make_unique<FileDevice>(path);
        ASSERT_TRUE(m_dev->ok());
        m_vol.reset();
        m_vol.emplace(m_env.mm, m_env.log);
        m_vol->SetGeometry(m_dev.get(), recordSize, kCluster, kMftLcn, usedRecords);
        uint32_t entries = 0;
        // Attribute names are ordered and matched through this upcase table, so it has to be set
        // before a test inserts or looks up named attributes.
        m_vol->m_Upcase = GetUpcaseTable(UPCASE_WIN7, &entries);
    }
    // Holds only while $MFT is contiguous from kMftLcn. With 1024-byte records, record 30 lies at
    // 16384 + 30 * 1024 = 47104.
    uint64_t RecordOffset(uint32_t n) const {
        return uint64_t{kMftLcn} * kCluster + uint64_t{n} * m_vol->m_RecordSize;
    }
    // Reads past the volume, so the bytes come back as stored, with the update sequence still in
    // the stride ends. EXPECT is used because ASSERT expands to a plain return and cannot stand in
    // a function that returns a value.
    std::vector<uint8_t> Raw(uint32_t n) {
        std::vector<uint8_t> b(m_vol->m_RecordSize);
        EXPECT_EQ(0u, m_dev->ReadBytes(RecordOffset(n), b.data(), b.size(), 0));
        return b;
    }
    // Writes the bytes exactly as given, without applying the update sequence. The caller passes
    // an image that is already protected, or one that is damaged on purpose.
    void PutRaw(uint32_t n, const std::vector<uint8_t>& b) {
        ASSERT_EQ(0u, m_dev->WriteBytes(RecordOffset(n), b.data(), b.size(), 0));
    }
    // A resident attribute image.
    static std::vector<uint8_t> Resident(uint32_t type, const std::u16string& name,
                                         uint32_t valueLength, bool indexed = false) {
        // Name and value are each padded to 8 bytes behind the 24-byte header. The name "alpha"
        // with a 4-byte value gives 10 rounded to 16, 4 rounded to 8, and a length of 24 + 16 + 8
        // = 48.
        const uint32_t nameBytes = (2 * uint32_t(name.size()) + 7) & ~7u;
        const uint32_t len = 24 + nameBytes + ((valueLength + 7) & ~7u);
        std::vector<uint8_t> a(len, 0);
        NtfsStore32(a.data(), ntfs_attr::kType, type);
        NtfsStore32(a.data(), ntfs_attr::kLength, len);
        a[ntfs_attr::kNameLength] = uint8_t(name.size());
        NtfsStore16(a.data(), ntfs_attr::kNameOffset, name.empty() ? 0 : 24);
        // The value length stays unpadded while the attribute length includes the padding, so
        // readers see the exact size that was asked for.
        NtfsStore32(a.data(), ntfs_attr::kValueLength, valueLength);
        NtfsStore16(a.data(), ntfs_attr::kValueOffset, uint16_t(24 + nameBytes));
        a[ntfs_attr::kResidentFlags] = indexed ? 1 : 0;
        for (size_t i = 0; i < name.size(); ++i)
            NtfsStore16(a.data(), 24 + 2 * i, name[i]);
        return a;
    }
    // The result points into the vector and lives no longer than it does. Passing a temporary
    // works within a single call, because the temporary lasts until the full expression ends.
    static const Attribute* A(const std::vector<uint8_t>& a) {
        return reinterpret_cast<const Attribute*>(a.data());
    }
};

// A protected record carries its sequence number in the last two bytes of each 512-byte stride,
// and the array keeps the words it displaced. PrepareFixups puts the numbers in, and CorrectFixups
// checks them and puts the words back.
TEST_F(RecordTest, UpdateSequenceProtectsEveryStride) {
    std::vector<uint8_t> rec(1024);
    for (size_t i = 0; i < rec.size(); ++i)
        rec[i] = uint8_t(i * 7);
    NtfsStore16(rec.data(), ntfs_msh::kUsaOffset, 42);
    // One entry for the sequence number and one for each of the two strides in 1024 bytes. At
    // offset 42 the array holds the number at 42 and the saved words at 44 and 46.
    NtfsStore16(rec.data(), ntfs_msh::kUsaCount, 3);
    // The number moves within 1 to 0x7FFF. From 0x7FFF, or from a stored value above it, it
    // restarts at 1 and skips 0.
    struct {
        uint16_t usn, next;
    } wraps[] = {{0, 1}, {1, 2}, {0x7FFE, 0x7FFF}, {0x7FFF, 1}, {0xFFFF, 1}, {0x9000, 1}};
    for (const auto& w : wraps) {
        std::vector<uint8_t> img = rec;
        NtfsStore16(img.data(), 42, w.usn);
        ASSERT_TRUE(CFileSystemNtfs::PrepareFixups(img.data(), 1024));
        EXPECT_EQ(w.next, NtfsLoad16(img.data(), 42));
        EXPECT_EQ(w.next, NtfsLoad16(img.data(), 510));
        EXPECT_EQ(w.next, NtfsLoad16(img.data(), 1022));
        EXPECT_EQ(NtfsLoad16(rec.data(), 510), NtfsLoad16(img.data(), 44));
        EXPECT_EQ(NtfsLoad16(rec.data(), 1022), NtfsLoad16(img.data(), 46));
        // Copied while still protected, because the CorrectFixups call below rewrites img in
        // place.
        std::vector<uint8_t> torn = img;
        // The return values told apart here are 1 for a restored record, 2 for a stride end that
        // disagrees with the sequence number, and 0 for a header whose array cannot be used.
        EXPECT_EQ(1, CFileSystemNtfs::CorrectFixups(img.data(), 1024, false));
        // Restored, the array keeping the saved stride ends.
        std::vector<uint8_t> expect = rec;
        // Restoring does not turn the sequence number back, so the expected image holds the
        // advanced number and the two saved words, while the stride ends are as they were before
        // protection.
        NtfsStore16(expect.data(), 42, w.next);
        std::memcpy(expect.data() + 44, rec.data() + 510, 2);
        std::memcpy(expect.data() + 46, rec.data() + 1022, 2);
        EXPECT_EQ(expect, img);
        // Only the second stride end is off by one, as if that sector came from another write. One
        // mismatch is enough to report the whole record.
        NtfsStore16(torn.data(), 1022, uint16_t(w.next + 1));
        EXPECT_EQ(2, CFileSystemNtfs::CorrectFixups(torn.data(), 1024, true));
    }
    // Headers whose array does not fit are left alone.
    struct {
        const char* what;
        uint16_t offset, count;
        uint32_t size;
    } bad[] = {
        {"odd offset", 43, 3, 1024},           {"no entries", 42, 0, 1024},
        {"array past the end", 1020, 3, 1024}, {"strides past the end", 42, 4, 1024},
        {"shorter than a header", 4, 1, 6},
    };
    // An array at 1020 with three entries would end at 1026, and four entries claim three strides,
    // 1536 bytes, in a record of 1024. Size 6 ends before the count field itself. Both functions
    // must report failure and leave every byte alone.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        std::vector<uint8_t> img = rec;
        NtfsStore16(img.data(), ntfs_msh::kUsaOffset, b.offset);
        NtfsStore16(img.data(), ntfs_msh::kUsaCount, b.count);
        const std::vector<uint8_t> copy = img;
        EXPECT_FALSE(CFileSystemNtfs::PrepareFixups(img.data(), b.size));
        EXPECT_EQ(0, CFileSystemNtfs::CorrectFixups(img.data(), b.size, false));
        EXPECT_EQ(copy, img);
    }
}

TEST_F(RecordTest, CreateLaysOutAnEmptyRecord) {
    Open(1024);
    CMFTRecord rec(m_env.mm, &*m_vol);
    // Reserved records 7 and 15 take their own number as the sequence. Record 0 takes 1, since 0
    // would not do, and 64 also starts at 1 because the zeroed device holds no earlier copy.
    struct {
        uint32_t number;
        uint16_t sequence;
    } cases[] = {{0, 1}, {7, 7}, {15, 15}, {64, 1}};
    for (const auto& c : cases) {
        ASSERT_TRUE(rec.Create(c.number, ntfs_rec::kFlagDirectory, nullptr));
        EXPECT_EQ(c.sequence, rec.Sequence()) << c.number;
        // The three-word array at 42 ends at 48, where the attributes begin. An empty record then
        // uses 56 bytes: 48 of header plus the end marker padded to 8.
        EXPECT_EQ(48, rec.FirstAttributeOffset());
        EXPECT_EQ(56u, rec.BytesInUse());
        EXPECT_EQ(kNtfsEndMarker, NtfsLoad32(rec.Image(), 48));
        EXPECT_EQ(ntfs_rec::kFlagDirectory | ntfs_rec::kFlagInUse, rec.RecordFlags());
        EXPECT_EQ(0u, rec.Verify());
    }
    // An old copy's sequence goes on by one, wrapping past 0xFFFF to 1.
    ASSERT_TRUE(rec.Create(20, 0, nullptr));
    NtfsStore16(rec.Image(), ntfs_rec::kSequence, 0xFFFF);
    // Create takes the old sequence from the device, not from this object's image, so the edited
    // value must be flushed before the next Create can see it.
    ASSERT_EQ(0u, rec.Flush());
    ASSERT_TRUE(rec.Create(20, 0, nullptr));
    EXPECT_EQ(1, rec.Sequence());
    NtfsStore16(rec.Image(), ntfs_rec::kSequence, 41);
    ASSERT_EQ(0u, rec.Flush());
    // Passing a base makes the new record an extension record, whose header keeps the reference to
    // its base.
    const MFTReference base{5, 0, 9};
    ASSERT_TRUE(rec.Create(20, 0, &base));
    EXPECT_EQ(42, rec.Sequence());
    EXPECT_EQ(base.ToU64(), rec.BaseReference().ToU64());
    // A failed read of the old copy: sequence 1, traced.
    m_dev->failReads.push_back({RecordOffset(21), 1});
    ASSERT_TRUE(rec.Create(21, 0, nullptr));
    EXPECT_EQ(1, rec.Sequence());
    EXPECT_TRUE(m_env.Logged("Failed to read old record r=15"));

    Open(4096);
    CMFTRecord big(m_env.mm, &*m_vol);
    ASSERT_TRUE(big.Create(30, 0, nullptr));
    // A 4096-byte record has eight strides and so nine array words. They run from 42 to 60, and
    // rounding up to 8 puts the first attribute at 64.
    EXPECT_EQ(64, big.FirstAttributeOffset());
    EXPECT_EQ(9, NtfsLoad16(big.Image(), ntfs_rec::kUsaCount));
}

// Walks one record through insertion, lookup, removal, replacement and filling up. Edits shift
// bytes inside the image, so attribute pointers are looked up again after a change rather than
// kept.
TEST_F(RecordTest, AttributesStayInOrder) {
    Open(1024);
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    const auto si = Resident(kAttrStandardInformation, u"", 72);
    const auto fn = Resident(kAttrFileName, u"", 80, true);
    const auto data = Resident(kAttrData, u"", 10);
    const auto named = Resident(kAttrData, u"Zeta", 4);
    const auto alpha = Resident(kAttrData, u"alpha", 4);
    // Inserted out of order, they stand sorted.
    for (const auto* a : {&data, &named, &fn, &si, &alpha})
        ASSERT_NE(nullptr, rec.InsertAttributeNew(nullptr, A(*a), &rec));
    // Type and name length are enough to tell the attributes apart, since the three $DATA
    // attributes have names of 0, 5 and 4 characters.
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const Attribute* a = rec.EnumAttributes(nullptr); a; a = rec.EnumAttributes(a))
        seen.emplace_back(a->Type(), a->NameLength());
    // Order is by type, then the unnamed before the named, then by upcased name. As raw code units
    // 'Z' (0x5A) would sort before 'a' (0x61), but upcased, ALPHA precedes ZETA.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{
                  {0x10, 0}, {0x30, 0}, {0x80, 0}, {0x80, 5}, {0x80, 4}}),
              seen);
    EXPECT_EQ(0u, rec.Verify());
    EXPECT_EQ(1, rec.LinkCount()) << "the indexed $FILE_NAME counts a link";
    // Tags are given out in insertion order: 0 for the unnamed $DATA, 1 for Zeta, 2 for
    // $FILE_NAME, 3 for $STANDARD_INFORMATION and 4 for alpha. The next one is 5.
    EXPECT_EQ(5, rec.NextInstance());
    // Lookup: unnamed finds only the unnamed; names match through the table.
    const Attribute* d = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, d->NameLength());
    const std::u16string zeta = u"ZETA";
    const Attribute* z = rec.FindAttribute(
        nullptr, kAttrData, reinterpret_cast<const uint16_t*>(zeta.data()), 4, nullptr);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(4, z->NameLength());
    EXPECT_EQ(nullptr, rec.FindAttribute(nullptr, kAttrBitmap, nullptr, 0, nullptr));
    // Tag 3 belongs to $STANDARD_INFORMATION, so asking for $DATA with that tag must fail even
    // though an unnamed $DATA exists.
    const uint16_t tag = 3;
    EXPECT_EQ(nullptr, rec.FindAttribute(nullptr, kAttrData, nullptr, 0, &tag));
    // The three longest, $STANDARD_INFORMATION left out.
    Attribute* top[3];
    // $FILE_NAME is 24 + 80 = 104 bytes, alpha is 48, and the other two $DATA attributes are 40
    // each. $STANDARD_INFORMATION, with 96 bytes, would have come second.
    rec.GetThreeBiggestAttribute(top);
    ASSERT_NE(nullptr, top[2]);
    EXPECT_EQ(kAttrFileName, top[0]->Type());
    EXPECT_GE(top[1]->Length(), top[2]->Length());
    // Deleting the name drops the link; the order of the rest holds.
    Attribute* f = rec.FindAttribute(nullptr, kAttrFileName, nullptr, 0, nullptr);
    ASSERT_TRUE(rec.DeleteAttribute(f, &rec));
    EXPECT_EQ(0, rec.LinkCount());
    EXPECT_EQ(0u, rec.Verify());
    // Replacing keeps the instance tag; a swap exchanges neighbours.
    Attribute* dd = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    const uint16_t oldTag = dd->Instance();
    // The attribute grows from 40 to 224 bytes, so everything behind it has to move by 184.
    const auto longer = Resident(kAttrData, u"", 200);
    ASSERT_TRUE(rec.ReplaceAttribute(dd, A(longer)));
    // Looked up again because dd pointed into the image before the replacement.
    dd = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    EXPECT_EQ(oldTag, dd->Instance());
    EXPECT_EQ(200u, dd->ValueLength());
    ASSERT_TRUE(rec.SwapAttribute(dd));
    EXPECT_EQ(0u, rec.Verify());
    // Fill up: insertion without room leaves the image as it was.
    const auto huge = Resident(kAttrEa, u"", 900);
    const std::vector<uint8_t> before(rec.Image(), rec.Image() + 1024);
    EXPECT_EQ(nullptr, rec.InsertAttributeNew(nullptr, A(huge), &rec));
    EXPECT_EQ(before, std::vector<uint8_t>(rec.Image(), rec.Image() + 1024));
    const uint32_t max = rec.GetMaximumResidentSize(kAttrEa, nullptr, 0);
    // With 464 bytes in use this is 1024 - 464 - 24 - 8 = 528: the room left after a resident
    // header and 8 further bytes.
    EXPECT_EQ(1024 - rec.BytesInUse() - 24 - 8, max);
    // Appending the reported maximum must succeed. It takes 24 + 528 = 552 bytes and leaves only 8
    // free, less than a header, so the next maximum is 0 and does not wrap around below zero.
    ASSERT_NE(nullptr, rec.AppendResidentAttribute(max, nullptr, 0));
    EXPECT_EQ(0u, rec.GetMaximumResidentSize(kAttrEa + 0x10, nullptr, 0));
}

// Tags normally come from a counter in the header. Once that reaches 0x7FFF, GetFreeAttributeId
// searches the attributes for an unused tag instead.
TEST_F(RecordTest, FreeInstanceTagsAreReusedPastTheLimit) {
    Open(1024);
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    for (uint32_t type : {0x10u, 0x30u, 0x80u})
        ASSERT_NE(nullptr, rec.InsertAttributeNew(nullptr, A(Resident(type, u"", 8)), nullptr));
    // Tags 0, 1, 2: make them 0, 1, 3.
    Attribute* a = rec.FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
    a->SetInstance(3);
    NtfsStore16(rec.Image(), ntfs_rec::kNextInstance, 0x7FFF);
    // With 0, 1 and 3 in use, the lowest free tag is 2. The counter then continues at 4, one above
    // the highest tag in use, so it leaves the limit behind.
    EXPECT_EQ(2, rec.GetFreeAttributeId());
    EXPECT_EQ(4, rec.NextInstance());
}

TEST_F(RecordTest, NonResidentSegmentsArePackedInPlace) {
    Open(1024);
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    CRunMapperT<uint32_t> runs(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    // Each run starts 7 clusters after the previous one but covers only 2, so no two can merge.
    // The first pair needs 4 bytes and the other 299 need 3 each, 902 with the terminator. An
    // empty record leaves 968 bytes, of which the 72-byte header takes its share, so not all runs
    // fit.
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_TRUE(runs.AddEntry(i * 2, 0x1000 + i * 7, 2));
    std::vector<uint8_t> src(72, 0);
    NtfsStore32(src.data(), ntfs_attr::kType, kAttrData);
    // The header is 72 bytes, not 64, because a sparse first segment carries the total allocated
    // size as an extra field. The copy ends where the pairs would start, so it holds none.
    NtfsStore32(src.data(), ntfs_attr::kLength, 72);
    src[ntfs_attr::kNonResident] = 1;
    NtfsStore16(src.data(), ntfs_attr::kNameOffset, 72);
    NtfsStore16(src.data(), ntfs_attr::kFlags, ntfs_attr::kFlagSparse);
    NtfsStore16(src.data(), ntfs_attr::kPairsOffset, 72);
    NtfsStore64(src.data(), ntfs_attr::kDataSize, 600ull * 4096);
    NtfsStore64(src.data(), ntfs_attr::kTotalAllocated, 600ull * 4096);
    // All 600 clusters are requested, but the call packs as many runs as the record can hold and
    // still succeeds. The caller learns how far it got from the segment's highest VCN.
    Attribute* first = rec.CreateNonResidentInPlace(A(src), &runs, 0, 600);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, first->LowestVcn());
    const uint64_t high = first->HighestVcn();
    EXPECT_LT(high, 599u) << "the record fills before all runs fit";
    EXPECT_EQ(600ull * 4096, first->TotalAllocated());
    EXPECT_EQ(0u, rec.Verify());
    // Unpacking the stored pairs into an empty list must give exactly the clusters the header
    // claims, from 0 through high.
    CRunMapperT<uint32_t> back(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    ASSERT_EQ(0u, UnPackRuns(&back, 0, 0, high, first->Pairs(), first->PairsBytes(), m_env.log,
                             nullptr, nullptr, nullptr));
    EXPECT_EQ(high + 1, back.GetTotal());
    // A later segment in another record: 64-byte header, no sizes.
    CMFTRecord ext(m_env.mm, &*m_vol);
    ASSERT_TRUE(ext.Create(31, 0, nullptr));
    // Continues at the first cluster that was not packed. VCNs high + 1 through 599 are 599 - high
    // clusters; if high were 595, that would be 4 clusters from 596.
    Attribute* later =
        ext.CreateNonResidentInPlace(A(src), &runs, uint32_t(high + 1), uint32_t(599 - high));
    ASSERT_NE(nullptr, later);
    EXPECT_EQ(64, later->PairsOffset());
    EXPECT_EQ(0u, later->DataSize());
    EXPECT_EQ(599u, later->HighestVcn());
    EXPECT_EQ(0u, ext.Verify());
}

// A non-resident $DATA header copy without pairs.
std::vector<uint8_t> NonResidentSource(uint16_t flags = 0) {
    // Only the sparse form has the extra 8-byte size field. The name offset and the pairs offset
    // both equal the length, which leaves the source without a name and without pairs.
    const uint32_t len = (flags & ntfs_attr::kFlagSparse) != 0 ? 72 : 64;
    std::vector<uint8_t> src(len, 0);
    NtfsStore32(src.data(), ntfs_attr::kType, kAttrData);
    NtfsStore32(src.data(), ntfs_attr::kLength, len);
    src[ntfs_attr::kNonResident] = 1;
    NtfsStore16(src.data(), ntfs_attr::kNameOffset, uint16_t(len));
    NtfsStore16(src.data(), ntfs_attr::kFlags, flags);
    NtfsStore16(src.data(), ntfs_attr::kPairsOffset, uint16_t(len));
    return src;
}

// Flattens a run list into VCN, LCN and length triples in list order, so that two lists can be
// compared with one EXPECT_EQ. Holes stay in the result as entries with the hole value.
std::vector<std::vector<uint32_t>> RunsOf(const CRunMapperT<uint32_t>& runs) {
    std::vector<std::vector<uint32_t>> out;
    uint32_t v, l, n;
    for (uint64_t i = 0; runs.GetEntry(i, &v, &l, &n); ++i)
        out.push_back({v, l, n});
    return out;
}

TEST_F(RecordTest, SegmentsAreRewrittenInPlace) {
    Open(1024);
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    CRunMapperT<uint32_t> runs(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    // Ten separate runs of 3 clusters cover VCNs 0 to 29. The 10-cluster distance between their
    // starts keeps them from merging.
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_TRUE(runs.AddEntry(i * 3, 100 + i * 10, 3));
    auto src = NonResidentSource();
    NtfsStore64(src.data(), ntfs_attr::kDataSize, 30 * 4096);
    Attribute* seg = rec.CreateNonResidentInPlace(A(src), &runs, 0, 30);
    ASSERT_NE(nullptr, seg);
    // The type of $EA sorts behind $DATA, so it stands after the segment and has to slide forward
    // when the pairs get shorter.
    ASSERT_NE(nullptr, rec.InsertAttributeNew(nullptr, A(Resident(kAttrEa, u"", 40)), nullptr));
    const uint32_t usedBefore = rec.BytesInUse();
    // Shrink to 4 runs and new sizes: shorter pairs, the $EA follows.
    NtfsStore64(src.data(), ntfs_attr::kDataSize, 12 * 4096);
    // The first 12 clusters are exactly four whole runs, so no run is split.
    runs.Truncate(12);
    uint32_t packed = 0;
    seg = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    // UpdateAttribute takes the sizes from src and the pairs from the run list, and reports in
    // packed how many clusters the rewritten segment covers.
    ASSERT_EQ(0u, rec.UpdateAttribute(seg, A(src), 12, &runs, nullptr, &packed));
    EXPECT_EQ(12u, packed);
    seg = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    EXPECT_EQ(11u, seg->HighestVcn());
    EXPECT_EQ(12u * 4096, seg->DataSize());
    EXPECT_LT(rec.BytesInUse(), usedBefore);
    EXPECT_EQ(0u, rec.Verify());
    const Attribute* ea = rec.FindAttribute(nullptr, kAttrEa, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, ea);
    // The $EA must arrive whole after the move, with its value length unchanged.
    EXPECT_EQ(40u, ea->ValueLength());
    CRunMapperT<uint32_t> back(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    ASSERT_EQ(0u, UnPackRuns(&back, 0, 0, 11, seg->Pairs(), seg->PairsBytes(), nullptr, nullptr,
                             nullptr, nullptr));
    EXPECT_EQ(RunsOf(runs), RunsOf(back));
    // A first segment whose sparse state differs from the source: refused,
    // the image unchanged.
    const std::vector<uint8_t> before(rec.Image(), rec.Image() + 1024);
    const auto sparse = NonResidentSource(ntfs_attr::kFlagSparse);
    // The sparse source has a 72-byte header while the stored segment has 64. The mismatch must be
    // noticed before any byte is moved.
    EXPECT_EQ(api::kErrInvalid, rec.UpdateAttribute(seg, A(sparse), 12, &runs, nullptr, &packed));
    EXPECT_EQ(before, std::vector<uint8_t>(rec.Image(), rec.Image() + 1024));
    // The old pairs are decoded again when the list lost the range.
    CRunMapperT<uint32_t> empty(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    // The refused call left the image alone, so seg still points at the segment. The run list
    // passed here is empty, and the call fills it from the stored pairs; the log gives the range
    // in hex, VCN 0 to 0xb.
    ASSERT_EQ(0u, rec.UpdateAttribute(seg, A(src), 12, &empty, nullptr, &packed));
    EXPECT_TRUE(m_env.Logged("Repack runs: [0 b]"));
    EXPECT_EQ(RunsOf(runs), RunsOf(empty));
}

TEST_F(RecordTest, MergeJoinsContinuingSegments) {
    Open(1024);
    CRunMapperT<uint32_t> runs(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    // Twenty runs of 2 clusters cover VCNs 0 to 39. The split at 20 falls between two runs, with
    // ten on each side.
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(runs.AddEntry(i * 2, 500 + i * 5, 2));
    const auto src = NonResidentSource();
    CMFTRecord base(m_env.mm, &*m_vol), ext(m_env.mm, &*m_vol);
    ASSERT_TRUE(base.Create(30, 0, nullptr));
    ASSERT_TRUE(ext.Create(31, 0, nullptr));
    ASSERT_NE(nullptr, base.InsertAttributeNew(nullptr, A(Resident(0x10, u"", 72)), nullptr));
    ASSERT_NE(nullptr, base.CreateNonResidentInPlace(A(src), &runs, 0, 20));
    ASSERT_NE(nullptr, ext.CreateNonResidentInPlace(A(src), &runs, 20, 20));
    // This named stream has no counterpart in the base record, so it is moved over whole, whereas
    // the unnamed segment is joined to the one already there.
    ASSERT_NE(nullptr, ext.InsertAttributeNew(nullptr, A(Resident(kAttrData, u"s", 8)), nullptr));
    MergeMove* list = nullptr;
    ASSERT_TRUE(base.TryMerge(&ext, &list));
    // Hex again: VCNs 20 to 39 move from record 31 to record 30.
    EXPECT_TRUE(m_env.Logged("Merge attribute 80 [14 27] from r=1f into r=1e"));
    EXPECT_EQ(0u, base.Verify());
    const Attribute* d = base.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0u, d->LowestVcn());
    EXPECT_EQ(39u, d->HighestVcn());
    CRunMapperT<uint32_t> back(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    ASSERT_EQ(0u, UnPackRuns(&back, 0, 0, 39, d->Pairs(), d->PairsBytes(), nullptr, nullptr,
                             nullptr, nullptr));
    EXPECT_EQ(RunsOf(runs), RunsOf(back));
    // One node per moved attribute, pointing where it now stands.
    ASSERT_NE(nullptr, list);
    ASSERT_NE(nullptr, list->next);
    EXPECT_EQ(nullptr, list->next->next);
    // The $DATA continuation comes first in ext because the unnamed sorts before the named. Its
    // node is marked as joined and points at the base's segment; the stream "s" was copied as a
    // separate attribute.
    EXPECT_EQ(1, list->joined);
    EXPECT_EQ(0, list->next->joined);
    const uint16_t name[] = {'s'};
    EXPECT_EQ(base.OffsetOf(d), list->toOffset);
    EXPECT_EQ(base.OffsetOf(base.FindAttribute(nullptr, kAttrData, name, 1, nullptr)),
              list->next->toOffset);
    // The caller owns the nodes and frees them with the allocator the records use. The next
    // pointer has to be read before its node is freed.
    while (list != nullptr) {
        MergeMove* next = list->next;
        m_env.mm->Free(list);
        list = next;
    }
}

TEST_F(RecordTest, FailedMergeLeavesTheRecordAsItWas) {
    Open(1024);
    CRunMapperT<uint32_t> runs(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    // A single run of 40 clusters, split in its middle between the two records.
    ASSERT_TRUE(runs.AddEntry(0, 500, 40));
    const auto src = NonResidentSource();
    CMFTRecord base(m_env.mm, &*m_vol), ext(m_env.mm, &*m_vol);
    ASSERT_TRUE(base.Create(30, 0, nullptr));
    ASSERT_TRUE(ext.Create(31, 0, nullptr));
    Attribute* d = base.CreateNonResidentInPlace(A(src), &runs, 0, 20);
    ASSERT_NE(nullptr, d);
    // The first attribute of ext goes in; joining the second finds the
    // base's pairs corrupt, halfway through.
    ASSERT_NE(nullptr,
              ext.InsertAttributeNew(nullptr, A(Resident(kAttrObjectId, u"", 16)), nullptr));
    ASSERT_NE(nullptr, ext.CreateNonResidentInPlace(A(src), &runs, 20, 20));
    // In a mapping pair header the low four bits give the size of the length field. 0x19 asks for
    // 9 bytes, more than a 64-bit length has, so the pairs cannot be decoded.
    d->Bytes()[d->PairsOffset()] = 0x19;
    // Flushing clears the pending write, so the NeedsWrite check at the end shows whether the
    // failed merge marked the record. The snapshot comes after it because a flush advances the
    // update sequence in the image.
    ASSERT_EQ(0u, base.Flush());
    const std::vector<uint8_t> before(base.Image(), base.Image() + 1024);
    // Starts as an arbitrary non-null pointer that is never followed, so finding null afterwards
    // proves that TryMerge resets the list when it fails.
    MergeMove* list = reinterpret_cast<MergeMove*>(&base);
    EXPECT_FALSE(base.TryMerge(&ext, &list));
    EXPECT_TRUE(m_env.Logged("Failed to unpack runs to merge"));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(before, std::vector<uint8_t>(base.Image(), base.Image() + 1024));
    EXPECT_FALSE(base.NeedsWrite());
}

TEST_F(RecordTest, EnumerationStopsAtABadHeader) {
    Open(1024);
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    ASSERT_NE(nullptr, rec.InsertAttributeNew(nullptr, A(Resident(0x10, u"", 72)), nullptr));
    // Attributes must start on a multiple of 8, and neither value does; 41 also lies inside the
    // record header. The record number in the log is hex for 30.
    for (uint16_t off : {41, 50}) {
        NtfsStore16(rec.Image(), ntfs_rec::kAttrOffset, off);
        EXPECT_EQ(nullptr, rec.EnumAttributes(nullptr));
        EXPECT_TRUE(m_env.Logged("Incorrect header of record r=1e"));
        EXPECT_EQ(api::kErrInconsistent, rec.Verify());
    }
    // Puts the sound offset back, so that the damage below is the only reason left for the walk to
    // fail.
    NtfsStore16(rec.Image(), ntfs_rec::kAttrOffset, 48);
    // A value that leaves its attribute ends the walk too.
    Attribute* a = rec.EnumAttributes(nullptr);
    ASSERT_NE(nullptr, a);
    // A value of 4096 bytes cannot lie inside a 96-byte attribute. As this is the first attribute,
    // the walk ends before returning anything.
    NtfsStore32(a->Bytes(), ntfs_attr::kValueLength, 0x1000);
    EXPECT_EQ(nullptr, rec.EnumAttributes(nullptr));
    EXPECT_EQ(api::kErrInconsistent, rec.Verify());
}

TEST_F(RecordTest, RecordWritesGrowTheMftAndClearTheTail) {
    Open(1024, 20);
    // Space is allocated for 200 records but only 20 are in use, so writing record 23 extends the
    // used part without needing new clusters.
    m_vol->m_MftData.allocatedSize = 200 * 1024;
    m_vol->m_MftData.dataSize = m_vol->m_MftData.validSize = 20 * 1024;
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(23, 0, nullptr));
    ASSERT_EQ(0u, rec.Flush());
    EXPECT_EQ(24u, m_vol->m_UsedRecords);
    EXPECT_EQ(24u * 1024, m_vol->m_MftData.dataSize);
    // Records 20 to 22 were skipped by the write. They must be formatted as valid, unused records,
    // because the larger data size now includes them and whatever the clusters held before would
    // otherwise be read as records.
    for (uint32_t n = 20; n < 23; ++n) {
        CMFTRecord gap(m_env.mm, &*m_vol);
        ASSERT_EQ(0u, gap.Init(n));
        EXPECT_EQ(0u, gap.Verify());
        EXPECT_EQ(0, gap.RecordFlags());
        EXPECT_EQ(kNtfsEndMarker, NtfsLoad32(gap.Image(), 48));
    }
    // Reserved records carry their own numbers and their fixed content.
    ASSERT_EQ(0u, m_vol->ClearMftTail(12, 20));
    for (uint32_t n = 12; n < 20; ++n) {
        CMFTRecord r(m_env.mm, &*m_vol);
        ASSERT_EQ(0u, r.Init(n));
        ASSERT_EQ(0u, r.Verify()) << n;
        if (n < 16) {
            EXPECT_EQ(n, r.Sequence());
            EXPECT_EQ(ntfs_rec::kFlagInUse, r.RecordFlags());
            // The header takes 48 bytes; the other 232 are the fixed attributes together with the
            // end marker.
            EXPECT_EQ(48u + 232, r.BytesInUse());
            EXPECT_NE(nullptr,
                      r.FindAttribute(nullptr, kAttrSecurityDescriptor, nullptr, 0, nullptr));
            EXPECT_NE(nullptr, r.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr));
        } else {
            EXPECT_EQ(0, r.Sequence());
            EXPECT_EQ(0, r.RecordFlags());
        }
    }
    // The mirror records are marked stale by writes below the mirror count.
    m_vol->m_State = 0;
    ASSERT_TRUE(rec.Create(2, 0, nullptr));
    ASSERT_EQ(0u, rec.Flush());
    EXPECT_NE(0u, m_vol->m_State & kNtfsMirrorStale);
    // While the log reader runs, $MFT's sizes stay.
    m_vol->m_State = kNtfsLogReading;
    // Record 40 lies past the 24 used ones and would normally extend $MFT. The record itself is
    // written, but the used count has to stay at 24 in this state.
    ASSERT_TRUE(rec.Create(40, 0, nullptr));
    ASSERT_EQ(0u, rec.Flush());
    EXPECT_EQ(24u, m_vol->m_UsedRecords);
}

// A write cut after the k-th device write leaves every record either as it
// was or as written: never half a record that reads as sound.
TEST_F(RecordTest, CutWritesNeverLeaveASoundHalfRecord) {
    for (uint64_t k = 0; k < 4; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        Open(4096, 64);
        // The record spans two 512-byte clusters... here of 4 KiB clusters
        // located by runs in 512-byte pieces.
        m_vol->m_ClusterSize = 512;
        // Bits and mask must match the cluster size of 512. A 4096-byte record then covers eight
        // clusters.
        m_vol->m_ClusterBits = 9;
        m_vol->m_ClusterMask = 511;
        m_vol->mftRuns.AddEntry(0, 64, 8 * 100);
        // Record 4 starts at byte 4 * 4096, which is VCN 32 in 512-byte clusters. Placing its
        // clusters 3 apart makes every one a separate device write, so a cut can fall between any
        // two strides.
        for (uint32_t i = 0; i < 8; ++i)  // record 4 in scattered clusters
            m_vol->mftRuns.AddEntry(32 + i, 2000 + 3 * i, 1);
        m_vol->m_MftData.runs = &m_vol->mftRuns;
        m_vol->m_MftData.allocatedSize = m_vol->m_MftData.dataSize = m_vol->m_MftData.validSize =
            100 * 4096;
        CMFTRecord rec(m_env.mm, &*m_vol);
        ASSERT_TRUE(rec.Create(4, 0, nullptr));
        ASSERT_NE(nullptr,
                  rec.InsertAttributeNew(nullptr, A(Resident(kAttrData, u"", 3000)), nullptr));
        ASSERT_EQ(0u, rec.Flush());
        // Rewrite with a different value under a cut.
        Attribute* d = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
        std::memset(d->Bytes() + d->ValueOffset(), 0x5A, 3000);
        // The value was changed directly in the image, which the record cannot notice. Without
        // this call Flush would have nothing to write.
        rec.SetDirty();
        // Resetting the counter makes the limit count only the writes of the Flush below, not
        // those of the setup.
        m_dev->writes = 0;
        m_dev->writeLimit = k;
        const Result w = rec.Flush();
        // A complete write takes eight pieces, so each k tried here fails.
        EXPECT_EQ(k < 8, w != 0);
        m_dev->writeLimit = ~uint64_t{0};
        // A new object has to read the device, whereas rec still holds the complete image in
        // memory.
        CMFTRecord again(m_env.mm, &*m_vol);
        const Result r = again.Init(4);
        if (k == 0) {
            EXPECT_EQ(0u, r) << "nothing was written";
        } else {
            // The strides that were written carry the new sequence number and the others the
            // previous one. The mismatch shows even in strides whose data did not change.
            EXPECT_EQ(api::kErrInconsistent, r) << "a half-written record is torn";
            EXPECT_FALSE(again.NeedsWrite());
        }
    }
}

TEST_F(RecordTest, ByteIoRefusesBadClustersAndDropsSuppressedWrites) {
    Open(1024);
    CRunMapperT<uint32_t> bad(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    // The list has the form of $BadClus: a hole wherever clusters are good, and VCN equal to LCN
    // for a bad one.
    ASSERT_TRUE(bad.AddEntry(0, CRunMapperT<uint32_t>::kHole, 300));
    ASSERT_TRUE(bad.AddEntry(300, 300, 1));  // cluster 300 is bad
    m_vol->m_BadList = &bad;
    m_vol->m_BadClusters = 1;
    std::vector<uint8_t> buf(2 * kCluster);
    // The read starts 10 bytes into cluster 299 and ends 10 bytes before the end of cluster 300.
    // Touching the bad cluster with part of the range is enough to refuse it.
    EXPECT_EQ(api::kErrRead, m_vol->ReadWriteBytes(299ull * kCluster + 10, 2 * kCluster - 20,
                                                   buf.data(), RW_READ));
    EXPECT_EQ(api::kErrRead, m_vol->ReadWriteBytes(300ull * kCluster, 1, buf.data(), RW_WRITE));
    // Clusters 298 and 299 end exactly where the bad one starts, and 301 begins right after it.
    // Both neighbours must stay usable.
    EXPECT_EQ(0u, m_vol->ReadWriteBytes(298ull * kCluster, 2 * kCluster, buf.data(), RW_READ));
    EXPECT_EQ(0u, m_vol->ReadWriteBytes(301ull * kCluster, kCluster, buf.data(), RW_WRITE));
    m_vol->m_BadList = nullptr;
    const uint64_t writes = m_dev->writes;
    m_vol->m_State = kNtfsWritesSuppressed;
    // A suppressed write reports success, so callers carry on as usual, but the device's write
    // counter must not move.
    EXPECT_EQ(0u, m_vol->ReadWriteBytes(0, 512, buf.data(), RW_WRITE));
    EXPECT_EQ(writes, m_dev->writes);
    m_vol->m_State = 0;
    // A command that is neither a read nor a write must be rejected as invalid.
    EXPECT_EQ(api::kErrInvalid, m_vol->ReadWriteBytes(0, 512, buf.data(), RW_CMD(2)));
    // A failed record write gives the caller its image back unprotected.
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    // The 20 bytes span the first stride end at 510. That word is replaced while the record is
    // protected, so it shows whether the image was restored after the failed write.
    std::memset(rec.Image() + 500, 0x77, 20);
    const std::vector<uint8_t> before(rec.Image(), rec.Image() + 1024);
    // The failing byte lies in the second stride, so the error arises once the image has been
    // protected and handed to the device.
    m_dev->failWrites.push_back({RecordOffset(30) + 600, 1});
    EXPECT_EQ(api::kErrWrite, rec.Flush());
    // Everything but the update sequence array itself is as before.
    std::vector<uint8_t> after(rec.Image(), rec.Image() + 1024);
    // Those 6 bytes are the sequence number and its two saved words. They may differ after
    // protection, so they are taken out of the comparison.
    std::memcpy(after.data() + 42, before.data() + 42, 6);
    EXPECT_EQ(before, after);
    EXPECT_EQ(0x7777, NtfsLoad16(rec.Image(), 510));
}

TEST_F(RecordTest, CutTailClearingLeavesWholeRecords) {
    // Six records are cleared with one device write each, so limits 0 to 5 cut the pass short and
    // 6 lets it finish.
    for (uint64_t k = 0; k <= 6; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        Open(1024);
        for (uint32_t n = 16; n < 22; ++n) {
            CMFTRecord r(m_env.mm, &*m_vol);
            ASSERT_TRUE(r.Create(n, 0, nullptr));
            // The attribute and the in-use flag make an old record easy to tell from a cleared
            // one.
            ASSERT_NE(nullptr, r.InsertAttributeNew(nullptr, A(Resident(0x10, u"", 72)), nullptr));
            ASSERT_EQ(0u, r.Flush());
        }
        m_dev->writes = 0;
        m_dev->writeLimit = k;
        EXPECT_EQ(k < 6, m_vol->ClearMftTail(16, 22) != 0);
        m_dev->writeLimit = ~uint64_t{0};
        for (uint32_t n = 16; n < 22; ++n) {
            CMFTRecord r(m_env.mm, &*m_vol);
            ASSERT_EQ(0u, r.Init(n));
            ASSERT_EQ(0u, r.Verify());
            // Records are cleared in ascending order. With k = 2, records 16 and 17 are empty and
            // 18 to 21 are still in use.
            EXPECT_EQ(n - 16 < k, (r.RecordFlags() & ntfs_rec::kFlagInUse) == 0) << n;
        }
    }
}

TEST_F(RecordTest, CutMirrorUpdateStaysOutOfDate) {
    for (uint64_t k = 0; k <= 4; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        Open(1024);
        // $MFT at clusters 4.., its mirror at cluster 200: 4 records, one
        // cluster, written in one piece per cluster.
        m_vol->mftRuns.AddEntry(0, kMftLcn, 16);
        // The list is local to this iteration, so it is detached from the volume at the end of the
        // loop body, before it is destroyed.
        CRunMapperT<uint32_t> mirror(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
        mirror.AddEntry(0, 200, 1);
        m_vol->m_MftData.runs = &m_vol->mftRuns;
        m_vol->m_MftData.allocatedSize = m_vol->m_MftData.dataSize = m_vol->m_MftData.validSize =
            64 * 1024;
        m_vol->m_MirrorRuns = &mirror;
        for (uint32_t n = 0; n < 4; ++n) {
            CMFTRecord r(m_env.mm, &*m_vol);
            ASSERT_TRUE(r.Create(n, 0, nullptr));
            ASSERT_EQ(0u, r.Flush());
        }
        // Creating records 0 to 3 has already marked the mirror stale, which is what gives
        // UpdateMFTCopy something to do.
        EXPECT_NE(0u, m_vol->m_State & kNtfsMirrorStale);
        m_dev->writes = 0;
        m_dev->writeLimit = k;
        const Result r = m_vol->UpdateMFTCopy();
        m_dev->writeLimit = ~uint64_t{0};
        // Four records of 1024 bytes fill one cluster, and that takes a single write. Only a limit
        // of 0 can interrupt it; any k from 1 on lets the copy finish.
        if (k == 0) {
            EXPECT_NE(0u, r);
            EXPECT_NE(0u, m_vol->m_State & kNtfsMirrorStale) << "a failed copy is retried";
            // The retry works only because the failed attempt left the stale flag set.
            ASSERT_EQ(0u, m_vol->UpdateMFTCopy());
        } else {
            EXPECT_EQ(0u, r);
        }
        EXPECT_EQ(0u, m_vol->m_State & kNtfsMirrorStale);
        // Both copies are read straight from the device, so they must match byte for byte, update
        // sequence included.
        std::vector<uint8_t> a(4096), b(4096);
        ASSERT_EQ(0u, m_dev->ReadBytes(uint64_t{kMftLcn} * kCluster, a.data(), a.size(), 0));
        ASSERT_EQ(0u, m_dev->ReadBytes(200ull * kCluster, b.data(), b.size(), 0));
        EXPECT_EQ(a, b);
        m_vol->m_MirrorRuns = nullptr;
    }
}

TEST_F(RecordTest, RecordReadsTellTornFromUnprotected) {
    Open(1024);
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    ASSERT_EQ(0u, rec.Flush());
    const std::vector<uint8_t> sound = Raw(30);
    // Each case overwrites one 16-bit word of a sound record; at = 0 leaves it as it is. A wrong
    // stride end is an error, while an unusable array offset lets the bytes through unrestored
    // with no error.
    struct Case {
        const char* what;
        size_t at;
        uint16_t value;
        Result result;
        bool damaged;
    } cases[] = {
        {"sound", 0, 0, 0, false},
        {"torn second stride", 1022, 0x1234, api::kErrInconsistent, true},
        {"torn first stride", 510, 0x1234, api::kErrInconsistent, true},
        {"array offset odd: left to the record checks", 4, 43, 0, false},
        {"array past the record", 4, 1020, 0, false},
    };
    for (bool readOnly : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (readOnly ? ", read-only" : ""));
            std::vector<uint8_t> img = sound;
            if (c.at != 0)
                NtfsStore16(img.data(), c.at, c.value);
            PutRaw(30, img);
            // Set only after PutRaw, which needs to write, and cleared again before the next case
            // does.
            m_dev->readOnly = readOnly;
            std::vector<uint8_t> buf(1024);
            // Starts as the opposite of the expected value, so the check fails if the call leaves
            // the flag untouched.
            bool damaged = !c.damaged;
            EXPECT_EQ(c.result, m_vol->ReadWriteRecord(30, buf.data(), RW_READ, &damaged));
            EXPECT_EQ(c.damaged, damaged);
            m_dev->readOnly = false;
        }
    }
    // "BAAD" records read without error: the record layer refuses them.
    std::vector<uint8_t> baad = sound;
    std::memcpy(baad.data(), "BAAD", 4);
    // An array offset of 1 is odd, so the stride check is skipped and the read succeeds. The
    // signature is left as the reason for Verify and the enumeration to refuse the record.
    NtfsStore16(baad.data(), 4, 1);
    PutRaw(30, baad);
    ASSERT_EQ(0u, rec.Init(30));
    EXPECT_EQ(api::kErrInconsistent, rec.Verify());
    EXPECT_EQ(nullptr, rec.EnumAttributes(nullptr));
}

TEST_F(RecordTest, FreeReleasesTheNumber) {
    Open(1024);
    CWndBitmap* bitmap = api::MemNew<CWndBitmap>(m_env.mm, m_env.mm, nullptr);
    ASSERT_NE(nullptr, bitmap);
    // Every bit starts as used, so a free bit afterwards can only come from Free.
    ASSERT_EQ(0, bitmap->Init(64, 512, nullptr, nullptr));  // all used
    m_vol->m_MftBitmap = bitmap;
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_TRUE(rec.Create(30, 0, nullptr));
    rec.Free();
    EXPECT_TRUE(bitmap->IsFree(30, 1));
    // Free writes the cleared record out itself and leaves nothing pending, which is why the
    // second object can read the result from the device straight away.
    EXPECT_FALSE(rec.NeedsWrite());
    CMFTRecord back(m_env.mm, &*m_vol);
    ASSERT_EQ(0u, back.Init(30));
    EXPECT_EQ(0, back.RecordFlags() & ntfs_rec::kFlagInUse);
    // A reserved record is reset to its fixed content and stays allocated.
    CMFTRecord reserved(m_env.mm, &*m_vol);
    ASSERT_TRUE(reserved.Create(12, 0, nullptr));
    reserved.Free();
    EXPECT_FALSE(bitmap->IsFree(12, 1));
    ASSERT_EQ(0u, back.Init(12));
    EXPECT_EQ(ntfs_rec::kFlagInUse, back.RecordFlags());
    EXPECT_NE(nullptr, back.FindAttribute(nullptr, kAttrSecurityDescriptor, nullptr, 0, nullptr));
    // The volume must let go of the bitmap before it is destroyed, since both outlive this point
    // only by the volume.
    m_vol->m_MftBitmap = nullptr;
    bitmap->Destroy();
}

// Random damage to record images never crashes the record layer: every
// walk, lookup and edit stays inside the image.
TEST_F(RecordTest, MutatedRecordsAreHandledSafely) {
    Open(1024);
    CMFTRecord seed(m_env.mm, &*m_vol);
    ASSERT_TRUE(seed.Create(30, 0, nullptr));
    ASSERT_NE(nullptr, seed.InsertAttributeNew(nullptr, A(Resident(0x10, u"", 72)), &seed));
    ASSERT_NE(nullptr, seed.InsertAttributeNew(nullptr, A(Resident(0x30, u"", 90, true)), &seed));
    CRunMapperT<uint32_t> runs(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
    // Every third run is a hole, so the damaged pairs include entries with no LCN.
    for (uint32_t i = 0; i < 20; ++i)
        runs.AddEntry(i * 4, i % 3 == 0 ? CRunMapperT<uint32_t>::kHole : 500 + i * 9, 4);
    std::vector<uint8_t> src(72, 0);
    NtfsStore32(src.data(), ntfs_attr::kType, kAttrData);
    NtfsStore32(src.data(), ntfs_attr::kLength, 72);
    src[ntfs_attr::kNonResident] = 1;
    NtfsStore16(src.data(), ntfs_attr::kPairsOffset, 64);
    ASSERT_NE(nullptr, seed.CreateNonResidentInPlace(A(src), &runs, 0, 80));
    ASSERT_EQ(0u, seed.Flush());
    // Taken from the device after the flush, so the image is protected. Damage that misses the
    // stride ends and the array passes the read and reaches the code under test.
    const std::vector<uint8_t> sound = Raw(30);
    // The fixed seed repeats the same damage on each run of a build, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    const auto extra = Resident(kAttrEa, u"x", 16);
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<uint8_t> img = sound;
        const int flips = 1 + int(rng() % 6);
        for (int i = 0; i < flips; ++i) {
            // Half of the positions fall in the first 200 bytes, which hold the record header and
            // the first attribute headers. That is where damage changes how the record is walked.
            const size_t at = rng() % (rng() % 2 ? 200 : img.size());
            // One time in three the byte gets a random value; otherwise a single bit flips, giving
            // values close to the valid ones.
            img[at] = rng() % 3 == 0 ? uint8_t(rng()) : uint8_t(img[at] ^ (1u << (rng() % 8)));
        }
        PutRaw(30, img);
        CMFTRecord rec(m_env.mm, &*m_vol);
        if (rec.Init(30) != 0)
            continue;
        // The results of this and the calls below are ignored on purpose. A damaged record may be
        // refused or accepted; what counts is that each call returns without leaving the image.
        rec.Verify();
        for (const Attribute* a = rec.EnumAttributes(nullptr); a; a = rec.EnumAttributes(a)) {
            // Damage can leave other values than 0 and 1 in this byte, and only an exact 1 has the
            // non-resident fields read.
            if (a->NonResident() == 1) {
                CRunMapperT<uint32_t> r(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
                UnPackRuns(&r, 0, a->LowestVcn(), a->HighestVcn(), a->Pairs(), a->PairsBytes(),
                           nullptr, &m_vol->m_TotalClusters, nullptr, nullptr);
                uint64_t h;
                GetHighestRunVcn(a->LowestVcn(), a->Pairs(), a->PairsBytes(), &h, nullptr);
            }
        }
        rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
        Attribute* top[3];
        rec.GetThreeBiggestAttribute(top);
        rec.GetMaximumResidentSize(kAttrData, nullptr, 0);
        // The edits run one after another on the same image, so each one also works on what the
        // previous one left behind.
        rec.InsertAttributeNew(nullptr, A(extra), &rec);
        rec.AppendResidentAttribute(8, nullptr, 0);
        if (Attribute* a = rec.EnumAttributes(nullptr))
            rec.DeleteAttribute(a, &rec);
        if (Attribute* a = rec.EnumAttributes(nullptr))
            rec.SwapAttribute(a);
        rec.GetFreeAttributeId();
    }
}

// The record cache keeps device blocks between record reads: whatever this
// volume writes, and whatever a plain read would refuse, must show through
// it exactly as without it.
TEST_F(RecordTest, RecordCacheReadsWhatAnUncachedReadWould) {
    constexpr uint32_t kRecords = 128;
    // Records 0 to 47 lie in the first 64 KiB device block, 48 on in the
    // next; 59 ends 60 KiB past that block's start.
    struct Case {
        const char* name;
        uint32_t firstRead;          // read first, filling what it can of its block
        uint32_t target;             // the record then compared
        uint64_t failFrom, failLen;  // device reads touching this fail (len 0: none)
        uint64_t deviceEnd;          // the device cut here (0: not cut)
        bool badTarget;              // the target's cluster is in $BadClus
        bool cutLater = false;       // the device is cut after the first read
    };
    auto offset = [](uint32_t n) { return uint64_t{kMftLcn} * kCluster + uint64_t{n} * 1024; };
    // Record 45 starts at 16384 + 45 * 1024 = 62464, inside the first 64 KiB block, so its failure
    // also hits a read of that whole block.
    const uint64_t at45 = offset(45);
    // offset(60) + 512 cuts the device in the middle of record 60, so record 59 is still complete
    // and 60 is not. Each case names the result it is about, but the expected outcome comes from
    // the uncached volume.
    const Case cases[] = {
        {"plain", 16, 30, 0, 0, 0, false},
        {"another record of the block fails", 44, 44, at45, 1024, 0, false},
        {"the record itself fails", 44, 45, at45, 1024, 0, false},
        {"device ends inside the block", 50, 59, 0, 0, offset(60) + 512, false},
        {"record past the device end", 50, 60, 0, 0, offset(60) + 512, false},
        {"bad cluster after the record was read", 30, 30, 0, 0, 0, true},
        {"device cut after the record was read", 51, 51, 0, 0, offset(51), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(1024, kRecords);
        for (uint32_t n = 0; n < kRecords; ++n) {
            CMFTRecord rec(m_env.mm, &*m_vol);
            ASSERT_TRUE(rec.Create(n, 0, nullptr));
            auto data = Resident(kAttrData, u"", 200);
            // Each record is filled with its own number, so data returned for the wrong record
            // shows up in the comparison.
            std::memset(data.data() + 24, int(n), 200);
            ASSERT_NE(nullptr, rec.InsertAttributeNew(nullptr, A(data), nullptr));
            ASSERT_EQ(0u, rec.Flush());
        }
        // A second volume on the same device with no cache. Whatever it returns for a record,
        // error or data, is what the cached volume must return.
        ImageVolume plain(m_env.mm, m_env.log);
        plain.SetGeometry(m_dev.get(), 1024, kCluster, kMftLcn, kRecords);
        m_vol->EnableRecordCache(1 << 20);
        std::vector<uint8_t> got(1024), want(1024);
        bool damaged = false;
        if (c.failLen != 0)
            m_dev->failReads.push_back({c.failFrom, c.failLen});
        if (c.deviceEnd != 0 && !c.cutLater)
            m_dev->size = c.deviceEnd;
        // This read has to succeed even when other parts of the block cannot be read, and it
        // leaves in the cache whatever could be.
        ASSERT_EQ(0u, m_vol->ReadWriteRecord(c.firstRead, got.data(), RW_READ, &damaged));
        // The record is already cached at this point. The shorter device must still be noticed,
        // just as a direct read would notice it.
        if (c.cutLater)
            m_dev->size = c.deviceEnd;
        CRunMapperT<uint32_t> bad(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
        if (c.badTarget) {
            // Record 30 lies at byte 47104, which is in cluster 11.
            const uint32_t cluster = uint32_t(offset(c.target) / kCluster);
            ASSERT_TRUE(bad.AddEntry(0, CRunMapperT<uint32_t>::kHole, cluster));
            ASSERT_TRUE(bad.AddEntry(cluster, cluster, 1));
            m_vol->m_BadList = plain.m_BadList = &bad;
            m_vol->m_BadClusters = plain.m_BadClusters = 1;
        }
        const Result w = plain.ReadWriteRecord(c.target, want.data(), RW_READ, &damaged);
        // Cleared so that data left from the first read cannot pass for the second one.
        std::fill(got.begin(), got.end(), 0);
        EXPECT_EQ(w, m_vol->ReadWriteRecord(c.target, got.data(), RW_READ, &damaged));
        if (w == 0) {
            EXPECT_EQ(want, got);
        }
        // The bad list is local to this iteration, so both volumes must drop it before it goes out
        // of scope.
        m_vol->m_BadList = plain.m_BadList = nullptr;
        m_vol->m_BadClusters = plain.m_BadClusters = 0;
    }

    // Writes through the volume, as records and as bytes, and a scan that
    // reads each block once.
    Open(1024, kRecords);
    for (uint32_t n = 0; n < kRecords; ++n) {
        CMFTRecord rec(m_env.mm, &*m_vol);
        ASSERT_TRUE(rec.Create(n, 0, nullptr));
        ASSERT_EQ(0u, rec.Flush());
    }
    ImageVolume plain(m_env.mm, m_env.log);
    plain.SetGeometry(m_dev.get(), 1024, kCluster, kMftLcn, kRecords);
    m_vol->EnableRecordCache(1 << 20);
    std::vector<uint8_t> got(1024), want(1024);
    bool damaged = false;
    const uint64_t reads = m_dev->reads;
    for (uint32_t n = 0; n < kRecords; ++n) {
        ASSERT_EQ(0u, m_vol->ReadWriteRecord(n, got.data(), RW_READ, &damaged));
        ASSERT_EQ(0u, plain.ReadWriteRecord(n, want.data(), RW_READ, &damaged));
        ASSERT_EQ(want, got) << "record " << n;
    }
    // The uncached volume accounts for 128 device reads, one per record. That leaves 4 for the
    // cached one, whose records span three 64 KiB blocks, from byte 16 KiB to 144 KiB.
    EXPECT_LE(m_dev->reads - reads, kRecords + 4) << "the scan read records one by one";
    CMFTRecord rec(m_env.mm, &*m_vol);
    ASSERT_EQ(0u, rec.Init(20));
    // Byte 600 lies in the unused part of an empty record and away from the stride ends, so the
    // record stays valid while its bytes differ from the cached ones.
    rec.Image()[600] ^= 0x5A;
    rec.SetDirty();
    ASSERT_EQ(0u, rec.Flush());
    ASSERT_EQ(0u, m_vol->ReadWriteRecord(20, got.data(), RW_READ, &damaged));
    ASSERT_EQ(0u, plain.ReadWriteRecord(20, want.data(), RW_READ, &damaged));
    EXPECT_EQ(want, got) << "a record write";
    std::vector<uint8_t> raw = Raw(21);
    // The raw image keeps its protection, and byte 700 is no stride end, so the record still reads
    // without error after this change.
    raw[700] ^= 0xA5;
    // Goes through the byte interface, which knows nothing of records, yet the cached copy of
    // record 21 must not survive it.
    ASSERT_EQ(0u, m_vol->ReadWriteBytes(RecordOffset(21), raw.size(), raw.data(), RW_WRITE));
    ASSERT_EQ(0u, m_vol->ReadWriteRecord(21, got.data(), RW_READ, &damaged));
    ASSERT_EQ(0u, plain.ReadWriteRecord(21, want.data(), RW_READ, &damaged));
    EXPECT_EQ(want, got) << "a byte write";
    // A write with no buffer writes zeros. The return values are compared as well as the bytes, so
    // the cache has to agree on how a zeroed record is reported.
    ASSERT_EQ(0u, m_vol->ReadWriteBytes(RecordOffset(22), 1024, nullptr, RW_WRITE));
    EXPECT_EQ(plain.ReadWriteRecord(22, want.data(), RW_READ, &damaged),
              m_vol->ReadWriteRecord(22, got.data(), RW_READ, &damaged))
        << "a zeroing write";
    EXPECT_EQ(want, got);
}

}  // namespace
}  // namespace VOZD
