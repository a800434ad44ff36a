// Region rows and the walks over them: layout bytes, kinds, bit changes, the
// run a search takes, parent growth, tree-update reservation, volume
// bitmap, trim and sieve.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

// A row from a picture of its bits, '1' allocated, lowest bit first.
std::vector<uint8_t> MakeRow(uint64_t start, uint32_t shift, const std::string& bits) {
    // The range is counted in blocks and the picture in bits, so ten bits at shift 2 make a region
    // of 40 blocks.
    const RANGE range{start, uint64_t(bits.size()) << shift};
    std::vector<uint8_t> bytes(SmsAllocatorRegion1::kFixedSize +
                               SmsAllocatorRegion1::BitmapSizeFor(bits.size()));
    auto* row = reinterpret_cast<SmsAllocatorRegion1*>(bytes.data());
    CmsAllocator::FormatRegion(row, range, shift, 7, kRefs1RegionFree);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') {
            // The bits are set through ChangeRegionBits rather than in the bitmap directly, so the
            // free count and longest run stay in step and the row still passes Check.
            CmsAllocator::ChangeRegionBits(row, uint32_t(i), 1, true);
        }
    }
    return bytes;
}

// A view into the caller's bytes, valid only while that vector lives and keeps its buffer.
const SmsAllocatorRegion1& Row(const std::vector<uint8_t>& bytes) {
    return *reinterpret_cast<const SmsAllocatorRegion1*>(bytes.data());
}

// The reverse of MakeRow. It stops at BitCount, so the padding bits that fill the bitmap up to 8
// bytes do not appear in the picture.
std::string Bits(const std::vector<uint8_t>& bytes) {
    const auto& row = Row(bytes);
    std::string out;
    for (uint32_t i = 0; i < row.BitCount; ++i) {
        out += ((row.Bitmap()[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    }
    return out;
}

// Hands out its rows in the order given, then kNtNoMoreMatches on each further call. It owns the
// bytes, so the row pointers stay good as long as the source does, and a source serves one walk
// because nothing rewinds it.
class VectorSource : public CmsRegionSource1 {
public:
    explicit VectorSource(std::vector<std::vector<uint8_t>> rows) : m_rows(std::move(rows)) {}
    Result Next(const SmsAllocatorRegion1** row, uint32_t* length) override {
        if (m_next >= m_rows.size()) {
            return api::kNtNoMoreMatches;
        }
        *row = reinterpret_cast<const SmsAllocatorRegion1*>(m_rows[m_next].data());
        *length = uint32_t(m_rows[m_next].size());
        ++m_next;
        return api::kOk;
    }

private:
    std::vector<std::vector<uint8_t>> m_rows;
    size_t m_next = 0;
};

// Records the discards it accepts. failAt is how many it takes before refusing; a refused call is
// not recorded, so the count stays there and later calls are refused too. The default never
// refuses in practice.
struct RecordingSink : CmsDiscardSink1 {
    std::vector<RANGE> discards;
    size_t failAt = SIZE_MAX;
    Result Discard(uint64_t start, uint64_t length) override {
        if (discards.size() == failAt) {
            return api::kErrNotSupported;
        }
        discards.push_back({start, length});
        return api::kOk;
    }
};

// Writes runs as start+length with a space between them, so blocks 4..7 and 10..15 read "4+4 10+6"
// and a whole walk compares as one string.
std::string Runs(const std::vector<RANGE>& runs) {
    std::string out;
    for (const auto& r : runs) {
        out += (out.empty() ? "" : " ") + std::to_string(r.Start) + "+" + std::to_string(r.Length);
    }
    return out;
}

TEST(AllocRegion, RowBytesSitAtTheirOffsets) {
    // The 0xEE filling makes any byte FormatRegion leaves unwritten show up in the checks below.
    std::vector<uint8_t> bytes(56 + 8, 0xEE);
    auto* row = reinterpret_cast<SmsAllocatorRegion1*>(bytes.data());
    CmsAllocator::FormatRegion(row, {0x1122334455667788, 40}, 2, 0x0102030405060708,
                               kRefs1RegionFirstAllocated);
    // Fields are read by byte offset and not through the struct, because the layout itself is what
    // is tested.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    EXPECT_EQ(u64(0), 0x1122334455667788u);
    EXPECT_EQ(u64(8), 40u);
    EXPECT_EQ(u32(16), 64u);  // 56 + bitmap
    EXPECT_EQ(u32(20), 10u);  // 40 >> 2
    EXPECT_EQ(u32(24), 2u);
    // Ten bits with the first allocated leave 9 free, in one run that starts at bit 1 and is 9
    // long.
    EXPECT_EQ(u32(28), 9u);
    EXPECT_EQ(u32(32), 1u);
    EXPECT_EQ(u32(36), 9u);
    EXPECT_EQ(u64(40), 0x0102030405060708u);
    EXPECT_EQ(u32(48), 56u);
    EXPECT_EQ(u32(52), 8u);
    EXPECT_EQ(bytes[56], 0x01);
    // The ten bits need only two bytes, but the bitmap is 8 long, and its unused tail must be
    // zeroed too.
    for (size_t i = 57; i < 64; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(SmsAllocatorRegion1::Check(bytes.data(), uint32_t(bytes.size())), api::kOk);
}

// Sizes grow in steps of 8 bytes: 65 bits need 9 bytes and get 16, 4097 need 513 and get 520. The
// size stops at 0x20000000 bytes, which is room for 2^32 bits, however many bits are asked for.
TEST(AllocRegion, BitmapSizes) {
    const struct {
        uint64_t bits;
        uint32_t size;
    } cases[] = {{0, 0},
                 {1, 8},
                 {64, 8},
                 {65, 16},
                 {4096, 512},
                 {4097, 520},
                 {0xFFFFFFF8, 0x20000000},
                 {0xFFFFFFF9, 0x20000000},
                 {uint64_t{1} << 40, 0x20000000}};
    for (const auto& c : cases) {
        EXPECT_EQ(SmsAllocatorRegion1::BitmapSizeFor(c.bits), c.size) << c.bits;
    }
}

// The counters are in bits, not blocks: 16 blocks at shift 2 give 4 free bits. With no bit free
// the longest run is 0 at 0, also for a single bit whose kind allocates the first one, where a
// start of 1 would lie outside the region.
TEST(AllocRegion, KindsOfNewRegions) {
    const struct {
        int32_t kind;
        uint64_t length;
        uint32_t shift;
        uint32_t freeBits, longestFirst, longestLength;
        const char* bits;
    } cases[] = {
        // A new table allocator's first region: the root page's 4-block unit.
        {kRefs1RegionFirstAllocated, 4, 0, 3, 1, 3, "1000"},
        {kRefs1RegionFree, 4, 0, 4, 0, 4, "0000"},
        {kRefs1RegionAllocated, 4, 0, 0, 0, 0, "1111"},
        {kRefs1RegionFree, 16, 2, 4, 0, 4, "0000"},
        {kRefs1RegionFirstAllocated, 1, 0, 0, 0, 0, "1"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(56 + 8);
        auto* row = reinterpret_cast<SmsAllocatorRegion1*>(bytes.data());
        CmsAllocator::FormatRegion(row, {100, c.length}, c.shift, 1, c.kind);
        EXPECT_EQ(row->FreeBits, c.freeBits) << c.kind;
        EXPECT_EQ(row->LongestFirst, c.longestFirst) << c.kind;
        EXPECT_EQ(row->LongestLength, c.longestLength) << c.kind;
        EXPECT_EQ(Bits(bytes), c.bits) << c.kind;
    }
}

TEST(AllocRegion, RowsFromDiskAreChecked) {
    // Ten bits with the first two allocated: 8 free, the longest run 8 long from bit 2. Each case
    // below spoils one thing in this row and leaves the rest valid, so the rejection can be put
    // down to that one thing.
    const auto good = MakeRow(64, 0, "1100000000");
    ASSERT_EQ(SmsAllocatorRegion1::Check(good.data(), uint32_t(good.size())), api::kOk);
    // Some values are wrong only beside another field. A longest run starting at 5 is inside the
    // ten bits, but 5 + 8 = 13 is past them; a bitmap size of 16 from offset 56 ends at 72 in a
    // row of 64 bytes.
    const struct {
        const char* what;
        size_t at;
        uint32_t value;
        uint32_t length;  // 0: the row's
    } cases[] = {
        {"shorter than the fixed fields", 0, 0, 40},
        {"bitmap cut off", 0, 0, 60},
        {"bitmap offset", 48, 64, 0},
        {"bitmap size past the row", 52, 16, 0},
        {"bit count disagrees with length", 20, 11, 0},
        {"more bits than the bitmap holds", 20, 65, 0},
        {"free bits above the count", 28, 11, 0},
        {"longest run past the count", 32, 5, 0},
        {"shift too large", 24, 40, 0},
        {"no bits", 20, 0, 0},
    };
    for (const auto& c : cases) {
        auto bad = good;
        // Cases with a length of their own keep the good bytes and only claim a shorter row; the
        // others overwrite one 32-bit field.
        if (c.length == 0) {
            std::memcpy(bad.data() + c.at, &c.value, 4);
        }
        const uint32_t length = c.length != 0 ? c.length : uint32_t(bad.size());
        EXPECT_EQ(SmsAllocatorRegion1::Check(bad.data(), length), api::kNtCorruptTable) << c.what;
    }
    EXPECT_EQ(SmsAllocatorRegion1::Check(nullptr, 64), api::kNtCorruptTable);
}

TEST(AllocRegion, BitChangesKeepCounters) {
    auto bytes = MakeRow(0, 0, "0000000000");
    auto* row = reinterpret_cast<SmsAllocatorRegion1*>(bytes.data());
    CmsAllocator::ChangeRegionBits(row, 2, 3, true);
    EXPECT_EQ(Bits(bytes), "0011100000");
    EXPECT_EQ(row->FreeBits, 7u);
    // Bits 2..4 are taken, which leaves runs of 2 at bit 0 and 5 at bit 5; the second is the
    // longest.
    EXPECT_EQ(row->LongestFirst, 5u);
    EXPECT_EQ(row->LongestLength, 5u);
    // Allocating again, or freeing twice, changes the counts only by what
    // really changed.
    CmsAllocator::ChangeRegionBits(row, 3, 4, true);
    // Bits 3..6 were asked for, but 3 and 4 were already allocated, so the count falls by two,
    // from 7 to 5, and not by four.
    EXPECT_EQ(row->FreeBits, 5u);
    CmsAllocator::ChangeRegionBits(row, 0, 10, false);
    CmsAllocator::ChangeRegionBits(row, 0, 10, false);
    EXPECT_EQ(row->FreeBits, 10u);
    EXPECT_EQ(row->LongestLength, 10u);
    // A change past the last bit is cut at it.
    CmsAllocator::ChangeRegionBits(row, 8, 100, true);
    EXPECT_EQ(Bits(bytes), "0000000011");
    EXPECT_EQ(row->FreeBits, 8u);
    CmsAllocator::ChangeRegionBits(row, 0, 10, true);
    // A full region has no longest run, and its start goes back to 0 instead of keeping the last
    // place.
    EXPECT_EQ(row->LongestLength, 0u);
    EXPECT_EQ(row->LongestFirst, 0u);
}

// A contiguous search takes a run of at least request >> 2 blocks, so 16 needs 4 and 3 needs no
// more than any free run. It tries the hint first, even when a longer run lies further on, and
// falls back to the region's longest run. A search that is not contiguous takes the first run from
// the hint, or from bit 0 when there is none after it. Results are cut to the request.
TEST(AllocRegion, RunASearchTakes) {
    const struct {
        const char* what;
        const char* bits;
        uint32_t shift;
        uint64_t hint, request;
        bool contiguous;
        bool found;
        uint64_t start, length;
    } cases[] = {
        // Region at block 1000.
        {"contiguous 16 takes 4 at the hint", "0000111111000000000000000000000000", 0, 1000, 16,
         true, true, 1000, 4},
        {"short run at the hint: the longest run", "0001110000011111111", 0, 1000, 16, true, true,
         1006, 5},
        {"no run of 4: passed over", "0001000100010001", 0, 1000, 16, true, false, 0, 0},
        {"any run when not contiguous", "0001000100010001", 0, 1000, 16, false, true, 1000, 3},
        {"from the hint's bit", "0000000000", 0, 1004, 3, false, true, 1004, 3},
        {"nothing after the hint: from bit 0", "0011111111", 0, 1005, 3, false, true, 1000, 2},
        {"hint outside: from bit 0", "1100000000", 0, 7, 3, false, true, 1002, 3},
        {"cut to the request", "0000000000", 0, 1000, 2, false, true, 1000, 2},
        {"units of 4", "1001", 2, 0, 16, true, true, 1004, 8},
        {"full", "1111", 0, 1000, 1, false, false, 0, 0},
        {"request under the shift: any run", "1101", 0, 1000, 3, true, true, 1002, 1},
    };
    for (const auto& c : cases) {
        // Results are in blocks: at shift 2, bits 1 and 2 of "1001" are the run 1004+8.
        const auto bytes = MakeRow(1000, c.shift, c.bits);
        SmsRegionRun1 run{};
        const bool found = CmsAllocator::FindRunInRegion(Row(bytes), Row(bytes).Bitmap(), c.hint,
                                                         c.request, c.contiguous, 2, &run);
        EXPECT_EQ(found, c.found) << c.what;
        // Start and length are compared only when a run was both expected and found, so a wrong
        // answer is reported once and not with stale numbers as well.
        if (found && c.found) {
            EXPECT_EQ(run.Start, c.start) << c.what;
            EXPECT_EQ(run.Length, c.length) << c.what;
        }
    }
}

TEST(AllocRegion, MaskedCopyNeverLeadsBackToWithheldBlocks) {
    // The row's own longest run (bits 8..15) was freed recently: the masked
    // copy holds it allocated, so a contiguous search must not take it.
    const auto bytes = MakeRow(0, 0, "1110001100000000");
    std::vector<uint8_t> masked(Row(bytes).Bitmap(), Row(bytes).Bitmap() + 8);
    // Byte 1 of the bitmap is bits 8..15. The row keeps its old counters, so its LongestLength
    // still says 8 while the masked copy has only bits 3..5 free.
    masked[1] = 0xFF;
    SmsRegionRun1 run{};
    // A request of 12 needs a run of 12 >> 2 = 3, which bits 3..5 just give.
    EXPECT_TRUE(CmsAllocator::FindRunInRegion(Row(bytes), masked.data(), 0, 12, true, 2, &run));
    EXPECT_EQ(run.Start, 3u);
    EXPECT_EQ(run.Length, 3u);
    // A request of 16 needs 4. The row's counters promise such a run, but the masked copy has
    // none, so the search must fail.
    EXPECT_FALSE(CmsAllocator::FindRunInRegion(Row(bytes), masked.data(), 0, 16, true, 2, &run));
}

// The expected units are 4 percent of the total, shifted down by the parent's shift and held
// between 1 and 8. A total of 250 gives 10, and 10 >> 2 is 2; 1000 gives 40, then 10, cut to 8;
// 100000 at shift 12 gives 4000 >> 12 = 0, raised to 1. A single request is 1 whatever the total.
TEST(AllocRegion, UnitsAskedOfTheParent) {
    const struct {
        uint64_t total;
        uint32_t parentShift;
        bool single;
        uint32_t units;
    } cases[] = {
        {1000, 2, false, 8},  // 40 units of 4, capped
        {50, 2, false, 1},    // 2 >> 2 = 0, at least 1
        {250, 2, false, 2},     {0, 2, false, 1},
        {1000, 2, true, 1},     {uint64_t{1} << 30, 0, false, 1},  // total x 4 wraps to 0
        {100000, 12, false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CmsAllocator::ParentUnitsToRequest(c.total, c.parentShift, c.single), c.units)
            << c.total;
    }
}

// Nothing is added once the reservation covers the pages, as with 10 or 12 reserved for 10. Below
// that a depth of 3 adds 4, even when one page is short: 4 reserved for 5 becomes 8. A depth of 0
// adds nothing.
TEST(AllocRegion, TreeUpdateReservation) {
    const struct {
        uint64_t pages;
        uint32_t depth;
        uint64_t reserved;
        uint64_t add, after;
    } cases[] = {
        {10, 3, 0, 4, 4}, {10, 3, 10, 0, 10}, {10, 3, 12, 0, 12}, {5, 3, 4, 4, 8}, {9, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The reservation is read and updated in place, so each case works on a copy of its own.
        uint64_t reserved = c.reserved;
        EXPECT_EQ(CmsAllocator::TreeUpdateReservation(c.pages, c.depth, &reserved, 4), c.add);
        EXPECT_EQ(reserved, c.after);
    }
}

TEST(AllocRegion, AllocatedInsideARegion) {
    const auto bytes = MakeRow(100, 2, "0010");  // blocks 108..111 allocated
    // The region covers blocks 100..115 and the ranges exclude their end: 100+8 stops at 107 and
    // misses the allocated unit, 100+9 reaches block 108. Parts of a range outside the region
    // count as not allocated, and an empty range finds nothing even inside the allocated unit.
    const struct {
        uint64_t start, length;
        bool any;
    } cases[] = {{100, 8, false}, {100, 9, true},  {111, 1, true},  {112, 50, false},
                 {50, 51, false}, {50, 100, true}, {0, 100, false}, {109, 0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(CmsAllocator::RegionHasAllocated(Row(bytes), c.start, c.length), c.any)
            << c.start << "+" << c.length;
    }
}

TEST(AllocRegion, VolumeBitmapOfARegion) {
    // Medium-allocator region at block 64 (volume cluster 16), units of 4
    // blocks: each bit is one volume cluster.
    const auto bytes = MakeRow(64, 2, "1010000011");
    uint8_t bitmap[4] = {};
    // Volume clusters 14..45: bit 0 is cluster 14.
    EXPECT_TRUE(CmsAllocator::MarkRegionInVolumeBitmap(Row(bytes), bitmap, 14, 32));
    // Bits are placed relative to the first cluster asked for: 16 - 14 = 2 gives 0x04 and 18 - 14
    // = 4 gives 0x10.
    EXPECT_EQ(bitmap[0], 0x04 | 0x10);  // clusters 16 and 18
    EXPECT_EQ(bitmap[1], 0x0C);         // clusters 24 and 25
    // Clipped at the range's end: clusters 16..24 only.
    uint8_t small[2] = {};
    // Clusters 16 and 18 are now bits 0 and 2, and cluster 24 is bit 8, the first of the next
    // byte. Cluster 25 is allocated too but lies past the nine clusters, so it must not be marked.
    EXPECT_TRUE(CmsAllocator::MarkRegionInVolumeBitmap(Row(bytes), small, 16, 9));
    EXPECT_EQ(small[0], 0x05);
    EXPECT_EQ(small[1], 0x01);
    // A region beyond the range ends the walk.
    uint8_t none[1] = {};
    // The range ends with cluster 15 and the region starts at 16, so the answer is false and the
    // bitmap stays untouched.
    EXPECT_FALSE(CmsAllocator::MarkRegionInVolumeBitmap(Row(bytes), none, 0, 16));
    EXPECT_EQ(none[0], 0);
    // Units of one block: a cluster is used when any of its blocks is.
    const auto fine = MakeRow(8, 0, "00000100");
    uint8_t one[1] = {};
    EXPECT_TRUE(CmsAllocator::MarkRegionInVolumeBitmap(Row(fine), one, 2, 2));
    // Cluster 2, blocks 8..11, is wholly free, so bit 0 stays clear.
    EXPECT_EQ(one[0], 0x02);  // block 13 is in cluster 3
}

// Marks blocks [lo, hi) as recently freed.
struct FreedMask {
    uint64_t lo, hi;
    // Has the shape of the callback TrimRegions takes, with the mask itself passed as the
    // argument. Positions are worked out from the row it is given, so one mask serves whatever
    // region it is called for.
    static void Apply(void* argument, const SmsAllocatorRegion1& row, uint8_t* bits) {
        const auto* m = static_cast<const FreedMask*>(argument);
        const uint64_t g = uint64_t{1} << row.Shift;
        for (uint64_t i = 0; i < row.BitCount; ++i) {
            const uint64_t b = row.Start + i * g;
            // A unit is withheld when any of its blocks was freed: at shift 2 the unit 4..7
            // overlaps [6, 8) and is masked whole.
            if (b + g > m->lo && b < m->hi) {
                // Bits are only set, so blocks already allocated stay allocated.
                bits[i / 8] |= uint8_t(1u << (i % 8));
            }
        }
    }
};

TEST(AllocRegion, TrimWalks) {
    refs1_test::EngineServices services;
    // Start, end and minimum are in blocks, and UINT64_MAX means no upper end. The minimum is
    // tested when an allocated block closes a run: in the first case 0+3 is dropped while 4+4 and
    // 10+6 go out, and 20+2 goes out because the walk ends there. Blocks between two regions count
    // as free, so 2..3, the gap 4..7 and 8..9 become the one run 2+8.
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> rows;
        uint64_t start, end, minimum;
        FreedMask* mask;
        const char* discards;
        uint64_t trimmed;
    } cases[] = {
        {"runs of at least 4; a last short run still goes",
         {MakeRow(0, 0, "0001000011000000111100")},
         0,
         UINT64_MAX,
         4,
         nullptr,
         "4+4 10+6 20+2",
         12},
        {"a short run before an allocated block stays",
         {MakeRow(0, 0, "00100001")},
         0,
         UINT64_MAX,
         4,
         nullptr,
         "3+4",
         4},
        {"the gap between regions joins the runs around it",
         {MakeRow(0, 0, "1100"), MakeRow(8, 0, "0011")},
         0,
         UINT64_MAX,
         4,
         nullptr,
         "2+8",
         8},
        {"a gap after an allocated block starts a run",
         {MakeRow(0, 0, "0011"), MakeRow(8, 0, "0000")},
         0,
         UINT64_MAX,
         4,
         nullptr,
         "4+8",
         8},
        {"units of 4 count 4 blocks each",
         {MakeRow(0, 2, "0100")},
         0,
         UINT64_MAX,
         5,
         nullptr,
         "8+8",
         8},
        {"clipped to the range", {MakeRow(0, 0, "0000000000000000")}, 3, 9, 1, nullptr, "3+6", 6},
        {"rows wholly before the start are skipped",
         {MakeRow(0, 0, "0000"), MakeRow(4, 0, "0000")},
         5,
         UINT64_MAX,
         1,
         nullptr,
         "5+3",
         3},
        {"rows from the end on are not walked",
         {MakeRow(0, 0, "0000"), MakeRow(8, 0, "0000")},
         0,
         4,
         1,
         nullptr,
         "0+4",
         4},
        {"recently freed blocks are never discarded",
         {MakeRow(0, 0, "0000000000000000")},
         0,
         UINT64_MAX,
         4,
         new FreedMask{6, 8},
         "0+6 8+8",
         14},
        {"recently freed blocks in a gap are never discarded",
         {MakeRow(0, 0, "0000"), MakeRow(16, 0, "0000")},
         0,
         UINT64_MAX,
         1,
         new FreedMask{10, 12},
         "0+10 12+8",
         18},
        {"nothing free", {MakeRow(0, 0, "1111")}, 0, UINT64_MAX, 1, nullptr, "", 0},
        {"no rows", {}, 0, UINT64_MAX, 1, nullptr, "", 0},
    };
    for (const auto& c : cases) {
        VectorSource source(c.rows);
        RecordingSink sink;
        // Starts at 99 so that the cases expecting 0 prove the total is written even when nothing
        // is discarded.
        uint64_t trimmed = 99;
        // The callback is passed only with a mask; the other cases walk with both null.
        const Result status = CmsAllocator::TrimRegions(&source, &sink, c.start, c.end, c.minimum,
                                                        c.mask ? &FreedMask::Apply : nullptr,
                                                        c.mask, &trimmed, services.mm);
        EXPECT_EQ(status, api::kOk) << c.what;
        EXPECT_EQ(Runs(sink.discards), c.discards) << c.what;
        EXPECT_EQ(trimmed, c.trimmed) << c.what;
        // The masks are made with new inside the table, so each is deleted once its case is done;
        // for the others this deletes null, which does nothing.
        delete c.mask;
    }
}

TEST(AllocRegion, TrimStopsOnFailures) {
    refs1_test::EngineServices services;
    {
        // A device that cannot discard: the first refusal is the answer and
        // only what was discarded counts.
        VectorSource source({MakeRow(0, 0, "0000100001000")});
        RecordingSink sink;
        // The row has free runs 0+4, 5+4 and 10+3. The first is accepted, the second is refused,
        // and the third must not be tried.
        sink.failAt = 1;
        uint64_t trimmed = 0;
        EXPECT_EQ(CmsAllocator::TrimRegions(&source, &sink, 0, UINT64_MAX, 4, nullptr, nullptr,
                                            &trimmed, services.mm),
                  api::kErrNotSupported);
        EXPECT_EQ(Runs(sink.discards), "0+4");
        EXPECT_EQ(trimmed, 4u);
    }
    {
        auto bad = MakeRow(0, 0, "0000");
        // Offset 28 is the low byte of the free count, so the row claims 200 free bits out of 4.
        bad[28] = 200;  // free bits above the count
        VectorSource source({MakeRow(0, 0, "0000"), bad});
        RecordingSink sink;
        uint64_t trimmed = 0;
        EXPECT_EQ(CmsAllocator::TrimRegions(&source, &sink, 0, UINT64_MAX, 1, nullptr, nullptr,
                                            &trimmed, services.mm),
                  api::kNtCorruptTable);
        // The first row is sound and wholly free, but its run is still open at the row's end
        // because the next region could extend it. The damaged row stops the walk before that run
        // is handed to the sink.
        EXPECT_TRUE(sink.discards.empty());
    }
}

// Each free bit counts once it is at least the n-th in its run, so a run of L bits adds L - n + 1:
// 5 free bits with n = 3 add 3. In "000100" with n = 2 the runs of 3 and 2 add 2 and 1. Runs
// continue into the next region, where 2 + 2 free bits with n = 3 add 2. An n of 0 counts as 1
// does.
TEST(AllocRegion, SieveCounts) {
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> rows;
        uint64_t n, count;
    } cases[] = {
        {"a run of 5 with n = 3", {MakeRow(0, 0, "1000001")}, 3, 3},
        {"runs shorter than n count nothing", {MakeRow(0, 0, "0010010")}, 3, 0},
        {"the counter runs across regions", {MakeRow(0, 0, "1100"), MakeRow(4, 0, "0011")}, 3, 2},
        {"an allocated bit resets it", {MakeRow(0, 0, "000100")}, 2, 3},
        {"n = 1 counts every free bit", {MakeRow(0, 0, "0101")}, 1, 2},
        {"n = 0 counts every free bit", {MakeRow(0, 0, "0101")}, 0, 2},
        {"no rows", {}, 1, 0},
    };
    for (const auto& c : cases) {
        VectorSource source(c.rows);
        // Starts at 99, so the case without rows shows that the count is set to 0 and not just
        // left alone.
        uint64_t count = 99;
        EXPECT_EQ(CmsAllocator::SieveRegions(&source, c.n, &count), api::kOk) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
}

}  // namespace
}  // namespace VOZD
