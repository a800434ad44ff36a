// Mapping pairs: the encodings NTFS writes, decoding with its checks, and
// the bounds on hostile pairs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {
namespace {

using Runs = CRunMapperT<uint32_t>;
// Shorthand for the LCN value that marks a run with no clusters behind it; it is a marker, so no
// offset may be added to it.
constexpr uint32_t kHole = Runs::kHole;

// One run in plain form: length clusters from vcn on, stored from lcn on, or a hole if lcn is
// kHole.
struct RunSpec {
    uint32_t vcn, lcn, length;
};

class PairsTest : public ::testing::Test {
protected:
    testing_services::EngineServices m_env;

    // A refused entry ends Fill alone, since ASSERT_TRUE returns from the function it stands in;
    // the calling test runs on with a shorter list and fails at its own checks too.
    void Fill(Runs& runs, const std::vector<RunSpec>& specs) {
        for (const RunSpec& r : specs)
            ASSERT_TRUE(runs.AddEntry(r.vcn, r.lcn, r.length));
    }
    // Takes entries by index until GetEntry says there are no more. Comparing two dumps therefore
    // compares how the runs are split as well as what they map.
    static std::vector<RunSpec> Dump(const Runs& runs) {
        std::vector<RunSpec> out;
        uint32_t v, l, n;
        for (uint64_t i = 0; runs.GetEntry(i, &v, &l, &n); ++i)
            out.push_back({v, l, n});
        return out;
    }
};

// Lets EXPECT_EQ compare vectors of RunSpec. It sits in the namespace of RunSpec so that the
// library's templates find it by argument-dependent lookup.
bool operator==(const RunSpec& a, const RunSpec& b) {
    return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
}

// The low nibble of a pair's first byte counts the length bytes, the high nibble the LCN bytes;
// the LCN is a signed difference from the previous real run. In the first case 21 20 00 10 is 0x20
// clusters at 0x1000, 01 10 is a hole with no LCN bytes, and 21 08 00 FF is 8 clusters at 0x1000 -
// 0x100 = 0xF00: the hole leaves the base alone. A zero byte ends the list.
TEST_F(PairsTest, PackedFormsAreThoseNtfsWrites) {
    struct Case {
        const char* what;
        std::vector<RunSpec> runs;
        uint32_t first, last;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"run, hole, backwards run",
         {{0, 0x1000, 0x20}, {0x20, kHole, 0x10}, {0x30, 0x0F00, 8}},
         0,
         0x37,
         {0x21, 0x20, 0x00, 0x10, 0x01, 0x10, 0x21, 0x08, 0x00, 0xFF, 0x00}},
        {"length and LCN with the top bit set take a byte more",
         {{0, 0x80, 0x80}},
         0,
         0x7F,
         {0x22, 0x80, 0x00, 0x80, 0x00, 0x00}},
        {"delta -128 is one byte",
         {{0, 0x200, 1}, {1, 0x180, 1}},
         0,
         1,
         {0x21, 0x01, 0x00, 0x02, 0x11, 0x01, 0x80, 0x00}},
        {"delta +128 is two bytes",
         {{0, 0x100, 1}, {1, 0x180, 1}},
         0,
         1,
         {0x21, 0x01, 0x00, 0x01, 0x21, 0x01, 0x80, 0x00, 0x00}},
        {"delta 0 to LCN 0 is one zero byte", {{0, 0, 3}}, 0, 2, {0x11, 0x03, 0x00, 0x00}},
        {"delta -256 needs 00 FF",
         {{0, 0x300, 1}, {1, 0x200, 1}},
         0,
         1,
         {0x21, 0x01, 0x00, 0x03, 0x21, 0x01, 0x00, 0xFF, 0x00}},
        {"length 0x80000000 takes five bytes",
         {{0, 0x10, 0x80000000u}},
         0,
         0x7FFFFFFFu,
         {0x15, 0x00, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00}},
        {"range inside a run starts at its LCN",
         {{0, 0x1000, 0x20}},
         0x10,
         0x17,
         {0x21, 0x08, 0x10, 0x10, 0x00}},
        {"hole only", {{0, kHole, 0x40}}, 0, 0x3F, {0x01, 0x40, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runs runs(m_env.mm, Runs::kNoLimit);
        Fill(runs, c.runs);
        // The 0xEE filling shows below that the byte after the terminator was not written.
        uint8_t buf[64];
        std::memset(buf, 0xEE, sizeof(buf));
        uint32_t clusters = 0;
        uint64_t bytes = 0;
        ASSERT_EQ(0u, PackRuns(&runs, c.first, c.last, buf, sizeof(buf), &clusters, &bytes));
        EXPECT_EQ(c.last - c.first + 1, clusters);
        ASSERT_EQ(c.bytes.size(), bytes);
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(buf, buf + bytes));
        EXPECT_EQ(0xEE, buf[bytes]);
        // Measuring gives the same figures.
        uint32_t mc = 0;
        uint64_t mb = 0;
        // A null buffer asks for the figures alone; the size still passed keeps the same limit in
        // force as in the real packing.
        ASSERT_EQ(0u, PackRuns(&runs, c.first, c.last, nullptr, sizeof(buf), &mc, &mb));
        EXPECT_EQ(clusters, mc);
        EXPECT_EQ(bytes, mb);
        // And the bytes decode to the same runs of the range.
        Runs back(m_env.mm, Runs::kNoLimit);
        ASSERT_EQ(0u, UnPackRuns(&back, 0, c.first, c.last, buf, bytes, m_env.log, nullptr, nullptr,
                                 nullptr));
        Runs want(m_env.mm, Runs::kNoLimit);
        // Cuts each source run to first..last to get the expected list. For the range 0x10..0x17
        // of 0x20 clusters at 0x1000, s is 0x10 and e is 0x18, which gives 8 clusters at 0x1010.
        // The ends are 64-bit so that vcn + length and last + 1 cannot wrap.
        for (const RunSpec& r : c.runs) {
            const uint64_t s = std::max<uint64_t>(r.vcn, c.first);
            const uint64_t e = std::min<uint64_t>(uint64_t{r.vcn} + r.length, uint64_t{c.last} + 1);
            if (s < e)
                want.AddEntry(uint32_t(s), r.lcn == kHole ? kHole : uint32_t(r.lcn + (s - r.vcn)),
                              uint32_t(e - s));
        }
        EXPECT_EQ(Dump(want), Dump(back));
    }
}

TEST_F(PairsTest, PackStopsWhereTheBufferOrTheListEnds) {
    Runs runs(m_env.mm, Runs::kNoLimit);
    Fill(runs, {{0, 0x1000, 0x20}, {0x20, 0x3000, 0x12}});
    uint8_t buf[16];
    // Starts off zero, so the 0 expected after the first call must have been stored by it.
    uint32_t clusters = 1;
    uint64_t bytes = 1;
    // Room for the terminator only.
    std::memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(0u, PackRuns(&runs, 0, 0x31, buf, 1, &clusters, &bytes));
    EXPECT_EQ(0u, clusters);
    EXPECT_EQ(1u, bytes);
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(0xEE, buf[1]);
    // Room for the first pair: the caller continues in another segment.
    EXPECT_EQ(0u, PackRuns(&runs, 0, 0x31, buf, 6, &clusters, &bytes));
    // The first pair takes 4 bytes and the terminator 1. The second pair, 0x12 clusters at a delta
    // of 0x2000, would need 4 more, 9 in all against the 6 given, so it is left out whole and the
    // list is still terminated.
    EXPECT_EQ(0x20u, clusters);
    EXPECT_EQ(5u, bytes);
    // Past the list's end: the first run is encoded, then the gap refuses.
    EXPECT_EQ(api::kErrNotSupported, PackRuns(&runs, 0, 99, buf, sizeof(buf), &clusters, &bytes));
    // The count is set on failure too: 0x20 + 0x12 clusters were mapped before the gap at VCN
    // 0x32.
    EXPECT_EQ(0x32u, clusters);
    // Not mapped at the start.
    Runs empty(m_env.mm, Runs::kNoLimit);
    EXPECT_EQ(api::kErrNotSupported, PackRuns(&empty, 0, 9, buf, sizeof(buf), &clusters, &bytes));
    EXPECT_EQ(0u, clusters);
    EXPECT_EQ(0u, bytes);
}

TEST_F(PairsTest, UnpackChecksTheDeclaredRange) {
    // Both are one run at LCN 0x20: 0x0A is 10 clusters, 0x1E is 30.
    const uint8_t ten[] = {0x11, 0x0A, 0x20, 0x00};
    const uint8_t thirty[] = {0x11, 0x1E, 0x20, 0x00};
    Runs runs(m_env.mm, Runs::kNoLimit);
    // Empty segments, including the all-ones highest VCN, read nothing.
    EXPECT_EQ(0u, UnPackRuns(&runs, 0, 0, ~uint64_t{0}, nullptr, 0, m_env.log, nullptr, nullptr,
                             nullptr));
    // An empty segment has its highest VCN one below its lowest, here 4 and 5. In the call above,
    // the all-ones value plus one wraps to the lowest VCN 0, which is the same rule.
    EXPECT_EQ(0u, UnPackRuns(&runs, 0, 5, 4, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    // Two below the lowest is not the empty form, so the range itself is inconsistent.
    EXPECT_EQ(api::kErrInconsistent,
              UnPackRuns(&runs, 0, 5, 3, ten, sizeof(ten), nullptr, nullptr, nullptr, nullptr));
    // Short of the range: traced; past it: not traced.
    EXPECT_EQ(api::kErrInconsistent,
              UnPackRuns(&runs, 0, 0, 19, ten, sizeof(ten), m_env.log, nullptr, nullptr, nullptr));
    EXPECT_TRUE(m_env.Logged("UnPackRuns inconsistency"));
    // With a null run list the pairs are decoded and checked but stored nowhere; the range must
    // still match exactly, so 30 clusters fail for 0..19 and pass for 0..29.
    EXPECT_EQ(api::kErrInconsistent, UnPackRuns(nullptr, 0, 0, 19, thirty, sizeof(thirty), nullptr,
                                                nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, UnPackRuns(nullptr, 0, 0, 29, thirty, sizeof(thirty), nullptr, nullptr, nullptr,
                             nullptr));
}

TEST_F(PairsTest, UnpackRejectsCorruptPairs) {
    // Where walkFails is false the walk is not called, as the fault lies in an LCN or in the
    // 32-bit limits. For example, FF as the first delta is -1 and gives LCN -1, and FF FF FF FF 00
    // is 0xFFFFFFFF, kept positive by its fifth byte. The five length bytes 0 0 0 0 1 make
    // 0x100000000 clusters, one more than 32 bits hold.
    struct Case {
        const char* what;
        std::vector<uint8_t> pairs;
        uint64_t last;
        bool walkFails;  // the length walk alone sees the fault
    } cases[] = {
        {"length nibble above 8", {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, 0, true},
        {"LCN nibble above 8", {0x91, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, 0, false},
        {"zero length", {0x11, 0x00, 0x05, 0x00}, 0, true},
        {"length past the bytes", {0x14, 0x01, 0x00}, 0, true},
        {"delta past the bytes", {0x41, 0x01, 0x05}, 0, true},
        {"no terminator and short", {0x11, 0x01}, 0, true},
        {"negative LCN", {0x11, 0x01, 0xFF, 0x00}, 0, false},
        {"length beyond 32 bits", {0x15, 0, 0, 0, 0, 1, 0x00}, 0x100000000ull, false},
        {"LCN reaching the hole marker",
         {0x51, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
         0,
         false},
        {"run beyond 32-bit VCNs",
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
         0x100000000ull,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runs runs(m_env.mm, Runs::kNoLimit);
        EXPECT_EQ(api::kErrInconsistent,
                  UnPackRuns(&runs, 0, 0, c.last, c.pairs.data(), c.pairs.size(), m_env.log,
                             nullptr, nullptr, nullptr));
        uint64_t high = 0;
        if (c.walkFails) {
            EXPECT_EQ(api::kErrInconsistent,
                      GetHighestRunVcn(0, c.pairs.data(), c.pairs.size(), &high, nullptr));
        }
    }
}

TEST_F(PairsTest, UnpackFillsOnlyHolesOfTheList) {
    Runs runs(m_env.mm, Runs::kNoLimit);
    Fill(runs, {{4, 0x900, 2}});
    // One run of 10 clusters at 0x100 over VCNs 0..9.
    const uint8_t pairs[] = {0x21, 0x0A, 0x00, 0x01, 0x00};
    ASSERT_EQ(0u,
              UnPackRuns(&runs, 0, 0, 9, pairs, sizeof(pairs), nullptr, nullptr, nullptr, nullptr));
    // The mapping already there wins over the decoded one. The part after it keeps its offset in
    // the decoded run: VCN 6 lies at 0x100 + 6 = 0x106.
    EXPECT_EQ((std::vector<RunSpec>{{0, 0x100, 4}, {4, 0x900, 2}, {6, 0x106, 4}}), Dump(runs));
    // Runs ending at or before `from` are left out; a straddling one is whole.
    Runs later(m_env.mm, Runs::kNoLimit);
    const uint8_t two[] = {0x21, 0x04, 0x00, 0x01, 0x21, 0x04, 0x00, 0x01, 0x00};
    ASSERT_EQ(0u,
              UnPackRuns(&later, 4, 0, 7, two, sizeof(two), nullptr, nullptr, nullptr, nullptr));
    // The skipped run must still move the LCN base: the second delta of 0x100 gives 0x200 only on
    // top of the first run's 0x100.
    EXPECT_EQ((std::vector<RunSpec>{{4, 0x200, 4}}), Dump(later));
    Runs straddle(m_env.mm, Runs::kNoLimit);
    // VCN 3 is the last cluster of the first run, so that run is kept, and from its start at VCN
    // 0.
    ASSERT_EQ(0u,
              UnPackRuns(&straddle, 3, 0, 7, two, sizeof(two), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ((std::vector<RunSpec>{{0, 0x100, 4}, {4, 0x200, 4}}), Dump(straddle));
}

TEST_F(PairsTest, OutOfVolumeIsReportedNotRefused) {
    const uint8_t pairs[] = {0x21, 0x10, 0xF0, 0x00, 0x00};  // LCN 0xF0, 16 clusters
    // The run covers LCNs 0xF0..0xFF, so 0x100 clusters just hold it and 0xFF are one too few. The
    // return value is 0 both times; the flag alone tells.
    uint32_t clusters = 0x100;
    // Starts true so that the first call has to clear it.
    bool out = true;
    EXPECT_EQ(
        0u, UnPackRuns(nullptr, 0, 0, 15, pairs, sizeof(pairs), nullptr, &clusters, &out, nullptr));
    EXPECT_FALSE(out);
    clusters = 0xFF;
    EXPECT_EQ(
        0u, UnPackRuns(nullptr, 0, 0, 15, pairs, sizeof(pairs), nullptr, &clusters, &out, nullptr));
    EXPECT_TRUE(out);
}

TEST_F(PairsTest, HighestVcnSumsLengths) {
    const uint8_t pairs[] = {0x21, 0x20, 0x00, 0x10, 0x01, 0x10, 0x21, 0x08, 0x00, 0xFF, 0x00};
    uint64_t high = 0;
    // The lengths 0x20, 0x10 and 8 add up to 0x38, holes included, so a segment starting at 0x100
    // ends at 0x137.
    ASSERT_EQ(0u, GetHighestRunVcn(0x100, pairs, sizeof(pairs), &high, nullptr));
    EXPECT_EQ(0x100u + 0x38 - 1, high);
    // Without a terminator inside the attribute the walk stops at its end.
    EXPECT_EQ(api::kErrInconsistent,
              GetHighestRunVcn(0, pairs, sizeof(pairs) - 1, &high, m_env.log));
    // The walk logs under the name UnPackRuns, not its own.
    EXPECT_TRUE(m_env.Logged("UnPackRuns error at offset"));
}

// Random run lists survive a pack and unpack; random bytes never crash the
// decoder or read outside them.
TEST_F(PairsTest, RandomRoundTripAndHostileBytes) {
    // The fixed seed gives the same generator output on every run, so a failure can be repeated.
    std::mt19937 rng(2025);
    for (int iter = 0; iter < 300; ++iter) {
        Runs runs(m_env.mm, Runs::kNoLimit);
        uint32_t vcn = 0;
        const int count = 1 + int(rng() % 40);
        for (int i = 0; i < count; ++i) {
            // About half the runs are short and half may be long, to vary the number of length
            // bytes. Forty runs of at most 0x1000000 clusters stay below 0x28000000, so vcn cannot
            // wrap.
            const uint32_t len = 1 + rng() % (rng() % 2 ? 0x100 : 0x1000000);
            const uint32_t lcn = rng() % 5 == 0 ? kHole : rng() % 0x7FFFFFFF;
            ASSERT_TRUE(runs.AddEntry(vcn, lcn, len));
            vcn += len;
        }
        // Large enough for the longest list: a pair takes at most 1 + 4 + 4 bytes here, so 40
        // pairs and the terminator need 361.
        std::vector<uint8_t> buf(1024);
        uint32_t clusters = 0;
        uint64_t bytes = 0;
        ASSERT_EQ(0u, PackRuns(&runs, 0, vcn - 1, buf.data(), buf.size(), &clusters, &bytes));
        ASSERT_EQ(vcn, clusters);
        Runs back(m_env.mm, Runs::kNoLimit);
        ASSERT_EQ(0u, UnPackRuns(&back, 0, 0, vcn - 1, buf.data(), bytes, nullptr, nullptr, nullptr,
                                 nullptr));
        EXPECT_EQ(Dump(runs), Dump(back));
        uint64_t high = 0;
        ASSERT_EQ(0u, GetHighestRunVcn(0, buf.data(), bytes, &high, nullptr));
        EXPECT_EQ(vcn - 1u, high);
        // Mutate and decode exactly the bytes there are.
        for (int m = 0; m < 8; ++m) {
            std::vector<uint8_t> bad(buf.begin(), buf.begin() + bytes);
            // Flips one bit, then cuts the copy to a random length from zero to full; the cut may
            // drop the flipped byte again.
            bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
            bad.resize(rng() % (bad.size() + 1));
            Runs junk(m_env.mm, Runs::kNoLimit);
            uint32_t total = 0x10000000;
            bool out = false;
            // The results are ignored because a changed list may still be a valid one; what counts
            // is that both decoders return.
            UnPackRuns(&junk, 0, 0, vcn - 1, bad.data(), bad.size(), nullptr, &total, &out,
                       nullptr);
            GetHighestRunVcn(0, bad.data(), bad.size(), &high, nullptr);
        }
    }
}

}  // namespace
}  // namespace VOZD
