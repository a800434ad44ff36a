// The checksum families: column values per family and geometry, match-all
// handling, the verify's first-bad run, parity, and the two tables' rows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"

namespace {

using namespace VOZD;

// A refused cluster size fails the test but does not stop it: the ASSERT forms need a function
// that returns void, so EXPECT_TRUE is used here. The caller then goes on with whatever the
// zero-initialised geometry holds.
SmsChecksumGeometry Geometry(uint32_t cluster) {
    SmsChecksumGeometry g{};
    EXPECT_TRUE(Refs3ChecksumGeometryForCluster(cluster, &g));
    return g;
}

// Fills the vector from a linear congruential generator, so a seed yields the same bytes on each
// run and a failure can be repeated. The unsigned arithmetic wraps modulo 2^32 by definition.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a power-of-two generator have short
        // periods; the lowest one merely alternates.
        b = uint8_t(x >> 16);
    }
    return v;
}

// A blob with room for `bytes` of entries.
struct Blob {
    // Word 0 holds the 8-byte header and the entry bytes are rounded up to whole words, so
    // Blob(16) has three words and its first 64-bit entry is storage[1]. All words start at zero,
    // so ChecksumType stays 0 until a test or InitBlob sets it.
    explicit Blob(uint32_t bytes) : storage(1 + (bytes + 7) / 8, 0) {
        blob()->ChecksumOffset = kRefs3BlobHeader;
        blob()->ChecksumLength = bytes;
    }
    SmsChecksumBlob* blob() { return reinterpret_cast<SmsChecksumBlob*>(storage.data()); }
    // 64-bit words keep the header and the 8-byte entries aligned, and let tests read entry i of a
    // 64-bit family as storage[1 + i].
    std::vector<uint64_t> storage;
};

TEST(Refs3Checksum, GeometryOfTheTwoClusterSizes) {
    SmsChecksumGeometry g{};
    // 8 KiB is a power of two between the two accepted sizes and is still refused, so the lookup
    // takes exact sizes and not a range.
    EXPECT_FALSE(Refs3ChecksumGeometryForCluster(8192, &g));
    g = Geometry(4096);
    EXPECT_EQ(g.ClusterShift, 12u);
    EXPECT_EQ(g.MetadataChunkLength, 16384u);
    EXPECT_EQ(g.MetadataChunkShift, 14u);
    // Shift from clusters to 64-bit chunks: a 16 KiB chunk spans 2^2 clusters of 4 KiB.
    EXPECT_EQ(g.StreamBufferShift64, 2u);
    EXPECT_EQ(g.MetadataBufferShift64, 2u);
    g = Geometry(65536);
    EXPECT_EQ(g.ClusterShift, 16u);
    EXPECT_EQ(g.MetadataChunkLength, 65536u);
    EXPECT_EQ(g.MetadataChunkShift, 16u);
    // The stream chunk stays at 16 KiB, smaller than this cluster, so there is no positive shift
    // to store and the field is 0. The metadata chunk equals the cluster, which also gives 0.
    EXPECT_EQ(g.StreamBufferShift64, 0u);
    EXPECT_EQ(g.MetadataBufferShift64, 0u);
}

// The arithmetic columns of every family, for both geometries.
TEST(Refs3Checksum, ColumnsAsATable) {
    struct Case {
        SmsChecksumFamilyId family;
        uint32_t cluster;
        uint32_t maxFor16;      // column 0 with n = 16
        uint32_t maxFor7;       // column 0 with n = 7
        uint32_t lcns4;         // column 1: four clusters of the volume's shift
        uint32_t blobFor16K;    // columns 2 and 6 for 16 KiB
        uint32_t blobFor64K;    // columns 2 and 6 for 64 KiB
        uint32_t runFor64K;     // column 3: entry bytes of a run of 64 KiB
        uint32_t indexOf40000;  // column 7
        uint32_t copyFor64K;    // column 12
        uint32_t bufferShift;   // column 19
        uint32_t bufferLength;  // column 20
        uint32_t chunkShift;    // column 23
        uint32_t entryShift;    // column 24
    };
    // Worked row, M64 at 64 KiB clusters: entries are 8 bytes and chunks 65536, so 16 entry bytes
    // cover 2 * 65536 = 131072 and 7 bytes hold no entry. Four clusters need 4 * 8 = 32 bytes, 16
    // KiB is less than a chunk and needs 0, and offset 40000 lies in chunk 0. For M32 that offset
    // gives 40000 >> 12 = 9.
    const Case cases[] = {
        {kRefs3FamilyNone, 4096, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {kRefs3FamilyM32, 4096, 16384, 4096, 16, 16, 64, 64, 9, 64, 0, 4096, 12, 2},
        {kRefs3FamilyS32, 65536, 16384, 4096, 256, 16, 64, 64, 9, 64, 0, 4096, 12, 2},
        {kRefs3FamilyS64, 4096, 32768, 0, 8, 8, 32, 32, 2, 32, 2, 16384, 14, 3},
        {kRefs3FamilyS64, 65536, 32768, 0, 128, 8, 32, 32, 2, 32, 0, 16384, 14, 3},
        {kRefs3FamilyM64, 4096, 32768, 0, 8, 8, 32, 32, 2, 32, 2, 16384, 14, 3},
        {kRefs3FamilyM64, 65536, 131072, 0, 32, 0, 8, 8, 0, 8, 0, 65536, 16, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << int(c.family) << " cluster " << c.cluster);
        const SmsChecksumGeometry g = Geometry(c.cluster);
        EXPECT_EQ(CmsChecksumCore::MaxBufferLength(c.family, g, 16), c.maxFor16);
        EXPECT_EQ(CmsChecksumCore::MaxBufferLength(c.family, g, 7), c.maxFor7);
        EXPECT_EQ(CmsChecksumCore::BytesForLcns(c.family, g, 4, g.ClusterShift), c.lcns4);
        EXPECT_EQ(CmsChecksumCore::EntryBytes(c.family, g, 16384), c.blobFor16K);
        EXPECT_EQ(CmsChecksumCore::EntryBytes(c.family, g, 65536), c.blobFor64K);
        EXPECT_EQ(CmsChecksumCore::RunEntryBytes(c.family, g, 65536), c.runFor64K);
        EXPECT_EQ(CmsChecksumCore::EntryIndex(c.family, g, 40000), c.indexOf40000);
        EXPECT_EQ(CmsChecksumCore::CopyBytes(c.family, g, 65536), c.copyFor64K);
        EXPECT_EQ(CmsChecksumCore::BufferShift(c.family, g), c.bufferShift);
        EXPECT_EQ(CmsChecksumCore::BufferLength(c.family, g), c.bufferLength);
        EXPECT_EQ(CmsChecksumCore::ChunkShift(c.family, g), c.chunkShift);
        EXPECT_EQ(CmsChecksumCore::EntryShift(c.family), c.entryShift);

        // There is room for the header alone, so InitBlob must not touch the entries. Afterwards
        // ChecksumLength may claim up to 16 bytes that the storage lacks, so nothing here may read
        // an entry.
        Blob b(0);
        CmsChecksumCore::InitBlob(c.family, g, 16384, b.blob());
        EXPECT_EQ(b.blob()->Reserved, 0);
        EXPECT_EQ(b.blob()->ChecksumType, CmsChecksumCore::Kind(c.family));
        EXPECT_EQ(b.blob()->ChecksumOffset, 8);
        EXPECT_EQ(b.blob()->ChecksumLength, c.blobFor16K);
    }
}

TEST(Refs3Checksum, LengthsRoundDownInThirtyTwoBits) {
    const SmsChecksumGeometry g = Geometry(4096);
    // A tail shorter than a chunk is not counted by the blob lengths.
    EXPECT_EQ(CmsChecksumCore::EntryBytes(kRefs3FamilyM32, g, 16384 + 4095), 16u);
    // 32767 >> 14 is 1, so one 8-byte entry is counted although the second chunk lacks a single
    // byte.
    EXPECT_EQ(CmsChecksumCore::EntryBytes(kRefs3FamilyS64, g, 16384 + 16383), 8u);
    // Column 1 computes k << s in 32 bits: 2^20 clusters of 4 KiB wrap to 0.
    EXPECT_EQ(CmsChecksumCore::BytesForLcns(kRefs3FamilyM32, g, 1u << 20, 12), 0u);
    // A shift count above 31 must give 0 as well. C++ leaves a plain 32-bit shift by 40 undefined,
    // so the implementation cannot rely on one.
    EXPECT_EQ(CmsChecksumCore::BytesForLcns(kRefs3FamilyM32, g, 1, 40), 0u);
    // Column 0 of the 32-bit family rounds down to whole entries first.
    EXPECT_EQ(CmsChecksumCore::MaxBufferLength(kRefs3FamilyM32, g, 7), 4096u);
}

TEST(Refs3Checksum, RunHeaderKeepsItsFlagsAndLength) {
    // Room for the 24-byte run header and the largest entry area used below: 64 KiB under the
    // 32-bit family, 16 chunks of 4 bytes.
    alignas(8) uint8_t raw[24 + 64] = {};
    auto* run = reinterpret_cast<SmsRunHeader*>(raw);
    // A hand-built header: flags at byte 8, length at byte 10.
    raw[8] = 0xFF;
    raw[9] = 0xFF;
    // Setting all flag bits beforehand shows which ones InitRun keeps; from a zero start, a lost
    // mask would go unnoticed.
    EXPECT_EQ(run->Flags, 0xFFFF);
    const SmsChecksumGeometry g = Geometry(4096);
    CmsChecksumCore::InitRun(kRefs3FamilyS64, g, 65536, run, true);
    EXPECT_EQ(run->Flags, (0xFFFF & kRefs3RunHeaderKeep) | kRefs3RunChecksum64);
    // Read byte by byte, which pins the field to offset 10 in little-endian order whatever the
    // struct says. 64 KiB is four 16 KiB chunks, hence 4 * 8 = 32 entry bytes.
    EXPECT_EQ(raw[10] | (raw[11] << 8), 24 + 32);
    // Runs on the flags that the 64-bit call left, so the old checksum kind has to be masked out
    // before the new one is set.
    CmsChecksumCore::InitRun(kRefs3FamilyM32, g, 65536, run, true);
    EXPECT_EQ(run->Flags, (0xFFFF & kRefs3RunHeaderKeep) | kRefs3RunChecksum32);
    EXPECT_EQ(run->HeaderLength, 24 + 64);
    EXPECT_EQ(Refs3RunChecksumKind(run->Flags), kRefs3Checksum32);
    // A resize touches only the length.
    run->Flags = 0x1234;
    // The last argument is what allows the flags to be rewritten. With false just the length
    // moves, here to one 8-byte entry.
    CmsChecksumCore::InitRun(kRefs3FamilyS64, g, 16384, run, false);
    EXPECT_EQ(run->Flags, 0x1234);
    EXPECT_EQ(run->HeaderLength, 24 + 8);
    // The none family drops the checksum kind but still honours the keep mask, and the length
    // falls back to the bare header, from which EntryBytes gets 0.
    CmsChecksumCore::InitRun(kRefs3FamilyNone, g, 16384, run, true);
    EXPECT_EQ(run->Flags, 0x1234 & kRefs3RunHeaderKeep);
    EXPECT_EQ(run->HeaderLength, 24);
    EXPECT_EQ(run->EntryBytes(), 0u);
}

TEST(Refs3Checksum, GenerateOneCrcPerChunk) {
    const SmsChecksumGeometry g = Geometry(4096);
    // The 100-byte tail is deliberate. Generate gives it a fourth entry, whereas EntryBytes rounds
    // 12388 bytes down to three entries, so a caller with a partial chunk must provide room for
    // one entry more than EntryBytes reports.
    const std::vector<uint8_t> data = Pattern(3 * 4096 + 100, 7);
    uint32_t e32[4] = {};
    ASSERT_EQ(
        CmsChecksumCore::Generate(kRefs3FamilyM32, g, data.data(), uint32_t(data.size()), 0, e32),
        api::kOk);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(e32[i], uint32_t(DoCrc32(data.data() + i * 4096, 4096))) << i;
    }
    EXPECT_EQ(e32[3], uint32_t(DoCrc32(data.data() + 3 * 4096, 100)));
    // From index 2 of a blob with room for four: two more do not fit.
    Blob b(16);
    // Two chunks from index 2 fill entry bytes 8 to 15 and end exactly at the 16-byte limit. The
    // index moves the entry and not the data, so entry 2 receives the CRC of the first chunk in
    // the buffer.
    EXPECT_EQ(CmsChecksumCore::GenerateBlob(kRefs3FamilyM32, g, data.data(), 8192, 2, b.blob()),
              api::kOk);
    uint32_t stored = 0;
    std::memcpy(&stored, b.blob()->Entries() + 8, 4);
    EXPECT_EQ(stored, e32[0]);
    // Three entries from index 2 would end at byte 20, past the 16 the blob declares.
    EXPECT_EQ(CmsChecksumCore::GenerateBlob(kRefs3FamilyM32, g, data.data(), 12288, 2, b.blob()),
              api::kNtFileCorrupt);
    // Without data the 64-bit families store all ones; the 32-bit one
    // leaves its entries.
    uint64_t e64[2] = {5, 5};
    EXPECT_EQ(CmsChecksumCore::Generate(kRefs3FamilyS64, g, nullptr, 32768, 0, e64), api::kOk);
    EXPECT_EQ(e64[0], ~uint64_t{0});
    EXPECT_EQ(e64[1], ~uint64_t{0});
    e32[0] = 5;
    EXPECT_EQ(CmsChecksumCore::Generate(kRefs3FamilyM32, g, nullptr, 4096, 0, e32), api::kOk);
    EXPECT_EQ(e32[0], 5u);
    // No volume: the 64-bit metadata family has no chunk and refuses.
    EXPECT_EQ(CmsChecksumCore::Generate(kRefs3FamilyM64, SmsChecksumGeometry{}, data.data(), 4096,
                                        0, e64),
              api::kNtInvalidParameter);
}

// The three refusals and the short length differ: less than a chunk is a success that writes
// nothing, too many entries is corruption, and a family without match-all is not supported.
TEST(Refs3Checksum, MatchAllIsSetOnlyForWholeChunks) {
    const SmsChecksumGeometry g = Geometry(4096);
    // Four 64-bit entries, storage[1] to storage[4].
    Blob b(32);
    b.blob()->ChecksumType = kRefs3Checksum64;
    EXPECT_EQ(CmsChecksumCore::SetMatchallBlob(kRefs3FamilyS64, g, 0, b.blob(), 16383), api::kOk);
    EXPECT_EQ(b.storage[1], 0u);
    // Two chunks from index 1 land in storage[2] and storage[3]; the neighbours on both sides must
    // stay zero.
    EXPECT_EQ(CmsChecksumCore::SetMatchallBlob(kRefs3FamilyS64, g, 1, b.blob(), 32768), api::kOk);
    EXPECT_EQ(b.storage[1], 0u);
    EXPECT_EQ(b.storage[2], kRefs3MatchAll64);
    EXPECT_EQ(b.storage[3], kRefs3MatchAll64);
    EXPECT_EQ(b.storage[4], 0u);
    // Past the entry area: refused, nothing written.
    EXPECT_EQ(CmsChecksumCore::SetMatchallBlob(kRefs3FamilyS64, g, 3, b.blob(), 32768),
              api::kNtFileCorrupt);
    // Entry 3 would have fitted by itself. That it is still zero shows the whole range is checked
    // before the first write.
    EXPECT_EQ(b.storage[4], 0u);
    EXPECT_EQ(CmsChecksumCore::SetMatchallBlob(kRefs3FamilyNone, g, 0, b.blob(), 32768),
              api::kNtNotSupported);

    alignas(8) uint8_t raw[24 + 16] = {};
    auto* run = reinterpret_cast<SmsRunHeader*>(raw);
    // InitRun has to come first: SetMatchallRun receives no size, so its limit comes from the
    // header length, which is zero in the cleared buffer.
    CmsChecksumCore::InitRun(kRefs3FamilyS32, g, 16384, run, true);
    EXPECT_EQ(run->EntryBytes(), 16u);
    EXPECT_EQ(CmsChecksumCore::SetMatchallRun(kRefs3FamilyS32, g, 0, run, 16384), api::kOk);
    for (int i = 0; i < 4; ++i) {
        uint32_t v = 0;
        std::memcpy(&v, run->Entries() + 4 * i, 4);
        EXPECT_EQ(v, kRefs3MatchAll32);
    }
    // Four entries from index 1 would end at entry 5 of 4.
    EXPECT_EQ(CmsChecksumCore::SetMatchallRun(kRefs3FamilyS32, g, 1, run, 16384),
              api::kNtFileCorrupt);
}

TEST(Refs3Checksum, StreamVerifyAcceptsMatchAllEntries) {
    const SmsChecksumGeometry g = Geometry(4096);
    const std::vector<uint8_t> data = Pattern(32768, 3);
    struct Case {
        SmsChecksumFamilyId family;
        uint32_t width;
    };
    for (const Case c : {Case{kRefs3FamilyS64, 8}, Case{kRefs3FamilyS32, 4}}) {
        SCOPED_TRACE(int(c.family));
        // Two chunks of 16 KiB for the 64-bit family, eight of 4 KiB for the 32-bit one.
        const uint32_t chunks = 32768u >> CmsChecksumCore::ChunkShift(c.family, g);
        std::vector<uint8_t> entries(chunks * c.width);
        for (uint32_t i = 0; i < chunks; ++i) {
            const uint64_t m = c.width == 8 ? kRefs3MatchAll64 : kRefs3MatchAll32;
            // The value is widened to 64 bits first, so for width 4 the copy takes the low half,
            // which comes first in little-endian memory.
            std::memcpy(entries.data() + i * c.width, &m, c.width);
        }
        // Verify may write to the entries it is given, so the untouched state is kept for
        // comparison and for the last call.
        const std::vector<uint8_t> allMatch = entries;
        uint32_t bad = 0;
        // For the stream families the last argument works both ways: it carries a mode in, and
        // comes back as 1 when match-all entries were accepted.
        uint32_t mode = 0;
        EXPECT_EQ(CmsChecksumCore::Verify(c.family, g, data.data(), 32768, 0, entries.data(), &bad,
                                          &mode),
                  api::kOk);
        EXPECT_EQ(mode, 1u);
        mode = 1;
        EXPECT_EQ(CmsChecksumCore::Verify(c.family, g, data.data(), 32768, 0, entries.data(), &bad,
                                          &mode),
                  api::kOk);
        EXPECT_EQ(mode, 1u);
        // Modes 0 and 1 leave the match-all entries in place, which is why the next call can still
        // start from them.
        EXPECT_EQ(entries, allMatch);
        // Mode 2 fills the real checksums in.
        mode = 2;
        EXPECT_EQ(CmsChecksumCore::Verify(c.family, g, data.data(), 32768, 0, entries.data(), &bad,
                                          &mode),
                  api::kOk);
        // The expected entries come from Generate over the same data, so filling in and generating
        // must agree byte for byte.
        std::vector<uint8_t> real(chunks * c.width);
        ASSERT_EQ(CmsChecksumCore::Generate(c.family, g, data.data(), 32768, 0, real.data()),
                  api::kOk);
        EXPECT_EQ(entries, real);
        // No mode word: a match all the same.
        std::vector<uint8_t> again = allMatch;
        EXPECT_EQ(CmsChecksumCore::Verify(c.family, g, data.data(), 32768, 0, again.data(), nullptr,
                                          nullptr),
                  api::kOk);
    }
    // The metadata families know no match-all value.
    std::vector<uint64_t> meta(2, kRefs3MatchAll64);
    // Here the same value is compared as an ordinary CRC, which this pattern does not produce.
    EXPECT_EQ(CmsChecksumCore::Verify(kRefs3FamilyM64, g, data.data(), 32768, 0, meta.data(),
                                      nullptr, nullptr),
              api::kNtChecksumError);
}

// The first run of bad chunks, as the metadata and stream forms report it.
TEST(Refs3Checksum, VerifyReportsTheFirstBadRun) {
    const SmsChecksumGeometry g = Geometry(4096);
    const std::vector<uint8_t> data = Pattern(4 * 4096, 11);
    uint32_t good[4] = {};
    ASSERT_EQ(CmsChecksumCore::Generate(kRefs3FamilyM32, g, data.data(), 4 * 4096, 0, good),
              api::kOk);
    // firstBad is an index into the entry array and includes the start index 5, so bad chunk 1 is
    // reported as 6. The run ends at the next good chunk: with chunks 0 and 2 bad, the result is
    // index 5 and 4096 bytes, and chunk 2 goes unreported.
    struct Case {
        std::vector<int> bad;
        uint32_t firstBad;
        uint32_t badLength;
    };
    const Case cases[] = {
        {{1}, 6, 4096},
        {{1, 2}, 6, 8192},
        {{0, 2}, 5, 4096},
        {{3}, 8, 4096},
    };
    for (const SmsChecksumFamilyId family : {kRefs3FamilyM32, kRefs3FamilyS32}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(family) << " first " << c.bad[0]);
            // The five leading zeros are not the CRCs of these chunks, so a verify that ignored
            // the start index would report the wrong place.
            uint32_t entries[9] = {};
            std::memcpy(entries + 5, good, sizeof(good));
            for (int i : c.bad) {
                // One flipped bit is enough for a mismatch. For the stream family the result must
                // also differ from the match-all value, or it would be accepted.
                entries[5 + i] ^= 1;
            }
            uint32_t firstBad = 0;
            // Reset for each case because the stream family reads this argument as a mode; a
            // length left from the previous case would be passed in as one.
            uint32_t badLength = 0;
            EXPECT_EQ(CmsChecksumCore::Verify(family, g, data.data(), 4 * 4096, 5, entries,
                                              &firstBad, &badLength),
                      api::kNtChecksumError);
            EXPECT_EQ(firstBad, c.firstBad);
            EXPECT_EQ(badLength, c.badLength);
            // Both outputs are optional, and the error code does not depend on them.
            EXPECT_EQ(CmsChecksumCore::Verify(family, g, data.data(), 4 * 4096, 5, entries, nullptr,
                                              nullptr),
                      api::kNtChecksumError);
        }
    }
    uint32_t copy[4];
    std::memcpy(copy, good, sizeof(copy));
    EXPECT_EQ(CmsChecksumCore::Verify(kRefs3FamilyM32, g, data.data(), 4 * 4096, 0, copy, nullptr,
                                      nullptr),
              api::kOk);
    // The none family succeeds even with null entries, so it must return before reading them.
    EXPECT_EQ(CmsChecksumCore::Verify(kRefs3FamilyNone, g, data.data(), 4096, 0, nullptr, nullptr,
                                      nullptr),
              api::kOk);
    // Null data is an error here, unlike in Generate, where it is accepted.
    EXPECT_EQ(CmsChecksumCore::Verify(kRefs3FamilyM32, g, nullptr, 4096, 0, copy, nullptr, nullptr),
              api::kNtInvalidParameter);
}

TEST(Refs3Checksum, CopyMovesWholeEntriesInsideTheBlobs) {
    const SmsChecksumGeometry g = Geometry(4096);
    // Four entries in the source but two in the target, so each side's limit can be hit
    // separately.
    Blob source(32);
    Blob target(16);
    for (uint32_t i = 0; i < 4; ++i) {
        source.storage[1 + i] = 100 + i;
    }
    // The arguments run source index, source, byte length, target index, target. 32768 bytes are
    // two entries, taken from source entries 1 and 2.
    EXPECT_EQ(
        CmsChecksumCore::CopyBlob(kRefs3FamilyS64, g, 1, source.blob(), 32768, 0, target.blob()),
        api::kOk);
    EXPECT_EQ(target.storage[1], 101u);
    EXPECT_EQ(target.storage[2], 102u);
    // Three entries do not fit the target; a source index past the end
    // neither.
    EXPECT_EQ(
        CmsChecksumCore::CopyBlob(kRefs3FamilyS64, g, 0, source.blob(), 49152, 0, target.blob()),
        api::kNtFileCorrupt);
    // Index 4 is one past the last source entry. The target has room for one entry, so the refusal
    // comes from the source side.
    EXPECT_EQ(
        CmsChecksumCore::CopyBlob(kRefs3FamilyS64, g, 4, source.blob(), 16384, 0, target.blob()),
        api::kNtFileCorrupt);
    // A part of a chunk copies nothing.
    EXPECT_EQ(CmsChecksumCore::CopyBytes(kRefs3FamilyS64, g, 16383), 0u);
    // Overlapping moves inside one array.
    uint32_t array[4] = {1, 2, 3, 4};
    // Entries 0 to 2 move up by one place. A plain forward copy would overwrite each entry before
    // reading it and leave 1, 1, 1, 1, so the copy must handle overlap.
    EXPECT_EQ(CmsChecksumCore::Copy(kRefs3FamilyM32, g, 0, array, 3 * 4096, 1, array), api::kOk);
    EXPECT_EQ(array[1], 1u);
    EXPECT_EQ(array[2], 2u);
    EXPECT_EQ(array[3], 3u);
}

TEST(Refs3Checksum, BlobChecksAndAccessors) {
    Blob b(16);
    b.blob()->ChecksumType = kRefs3Checksum64;
    b.storage[1] = 0x1111;
    b.storage[2] = 0x2222;
    // The second argument is the size of the whole blob: 8 header bytes plus 16 entry bytes make
    // 24, and one byte less no longer holds the declared length.
    EXPECT_EQ(Refs3CheckChecksumBlob(b.blob(), 24), api::kOk);
    EXPECT_EQ(Refs3CheckChecksumBlob(b.blob(), 23), api::kNtFileCorrupt);
    b.blob()->ChecksumType = 3;
    EXPECT_EQ(Refs3CheckChecksumBlob(b.blob(), 24), api::kNtFileCorrupt);
    b.blob()->ChecksumType = kRefs3Checksum64;
    // An offset of 7 would place the entries inside the 8-byte header. Each field is restored
    // before the next check so that just one is wrong at a time.
    b.blob()->ChecksumOffset = 7;
    EXPECT_EQ(Refs3CheckChecksumBlob(b.blob(), 24), api::kNtFileCorrupt);
    b.blob()->ChecksumOffset = 8;

    const SmsChecksumFamily* row = StreamChecksumFamilyOf(kRefs3Checksum64);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetOneChecksum(b.blob(), 1), 0x2222u);
    // Past the end the value accessor returns 0, which looks the same as a stored zero; the
    // pointer accessor tells the two apart by returning null.
    EXPECT_EQ(row->GetOneChecksum(b.blob(), 2), 0u);
    EXPECT_EQ(row->GetChecksumPointer(b.blob(), 0), b.blob()->Entries());
    EXPECT_EQ(row->GetChecksumPointer(b.blob(), 2), nullptr);
    EXPECT_EQ(row->GetChecksumLcnCount(nullptr, b.blob()), 2u);
    const SmsChecksumFamily* row32 = StreamChecksumFamilyOf(kRefs3Checksum32);
    // The row decides the entry width, not the type in the blob: the same 16 bytes count as four
    // 32-bit entries. Index 2 is then the low half of storage[2], again 0x2222.
    EXPECT_EQ(row32->GetChecksumLcnCount(nullptr, b.blob()), 4u);
    EXPECT_EQ(row32->GetOneChecksum(b.blob(), 2), 0x2222u);
    EXPECT_EQ(StreamChecksumTable[0].GetChecksumPointer(b.blob(), 0), nullptr);
    EXPECT_EQ(StreamChecksumTable[0].GetOneChecksum(b.blob(), 0), 0u);
    EXPECT_EQ(StreamChecksumTable[0].GetChecksumLcnCount(nullptr, b.blob()), 0u);
}

// The rows of the two tables: which family serves which column.
TEST(Refs3Checksum, TableRows) {
    // The lookup hides row 0 of the metadata table. The row itself exists but has null columns, so
    // code that indexes the table directly must check before it calls.
    EXPECT_EQ(MetadataChecksumFamilyOf(0), nullptr);
    EXPECT_EQ(MetadataChecksumFamilyOf(3), nullptr);
    EXPECT_EQ(StreamChecksumFamilyOf(3), nullptr);
    EXPECT_EQ(MetadataChecksumTable[0].VerifyChecksum, nullptr);
    ASSERT_NE(MetadataChecksumFamilyOf(1), nullptr);

    const SmsChecksumFamily& m32 = MetadataChecksumTable[1];
    const SmsChecksumFamily& s32 = StreamChecksumTable[1];
    const SmsChecksumFamily& s64 = StreamChecksumTable[2];
    const SmsChecksumFamily& none = StreamChecksumTable[0];
    // The stream row 1 is the 32-bit metadata family but for its verify and
    // match-all columns.
    EXPECT_EQ(s32.GenerateChecksum, m32.GenerateChecksum);
    EXPECT_EQ(s32.InitChecksumBlob, m32.InitChecksumBlob);
    // These compare function addresses, so the columns must stay separate functions; routing both
    // rows through one function would fail here.
    EXPECT_NE(s32.VerifyChecksum, m32.VerifyChecksum);
    EXPECT_NE(s32.SetMatchallChecksum, m32.SetMatchallChecksum);
    // Stream row 2's pointer accessors are the 64-bit metadata family's.
    EXPECT_EQ(s64.GetChecksumPointer, MetadataChecksumTable[2].GetChecksumPointer);
    EXPECT_EQ(s64.GetOneChecksum, MetadataChecksumTable[2].GetOneChecksum);
    EXPECT_NE(s64.GenerateChecksum, MetadataChecksumTable[2].GenerateChecksum);

    const std::vector<uint8_t> data = Pattern(4096, 1);
    // One match-all entry serves both calls. Mode 0 accepts it without filling in the real CRC, so
    // the metadata verify afterwards still sees the match-all value and rejects it.
    uint32_t entry = kRefs3MatchAll32;
    uint32_t mode = 0;
    EXPECT_EQ(s32.VerifyChecksum(nullptr, data.data(), 4096, 0, &entry, nullptr, &mode), api::kOk);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(m32.VerifyChecksum(nullptr, data.data(), 4096, 0, &entry, nullptr, nullptr),
              api::kNtChecksumError);
    Blob b(8);
    EXPECT_EQ(m32.SetMatchallChecksum(nullptr, 0, b.blob(), 4096), api::kNtNotSupported);
    // The null run shows that the refusal comes before the run is looked at.
    EXPECT_EQ(MetadataChecksumTable[2].SetMatchallChecksumStream(nullptr, 0, nullptr, 65536),
              api::kNtNotSupported);
    EXPECT_EQ(none.SetMatchallChecksum(nullptr, 0, b.blob(), 4096), api::kNtNotSupported);
    // Two 4-byte entries, exactly the 8 bytes that the blob declares.
    EXPECT_EQ(s32.SetMatchallChecksum(nullptr, 0, b.blob(), 8192), api::kOk);
    EXPECT_EQ(none.CalculateMaxBufferLength(nullptr, 8), 0x7FFFFFFFu);
    EXPECT_EQ(none.VerifyChecksum(nullptr, data.data(), 4096, 0, nullptr, nullptr, nullptr),
              api::kOk);
    for (const SmsChecksumFamily* row : {&m32, &s32, &s64, &none, &MetadataChecksumTable[2]}) {
        // The five rows listed answer alike: repair reports a checksum error, and the combined
        // generate and merge succeeds even with a null parity pointer. Metadata row 0 is left out
        // because its columns cannot be relied on.
        EXPECT_EQ(row->AttemptRepairFromChecksum(nullptr, 4096, 0, nullptr), api::kNtChecksumError);
        EXPECT_EQ(row->GenerateAndMergeChecksum(nullptr, data.data(), 4096, 0, &entry, 0, nullptr),
                  api::kOk);
    }
    // InitChecksumBlobM32 of a 16 KiB page: four entries.
    m32.InitChecksumBlob(nullptr, 16384, b.blob());
    EXPECT_EQ(b.blob()->ChecksumLength, 16u);
    EXPECT_EQ(b.blob()->ChecksumType, kRefs3Checksum32);
    // The length is recomputed for the new family: one 16 KiB chunk of 8 bytes, then four after
    // the resize. The storage still has room for just 8 entry bytes, so these calls may change
    // nothing but the header.
    s64.InitChecksumBlob(nullptr, 16384, b.blob());
    EXPECT_EQ(b.blob()->ChecksumLength, 8u);
    s64.ResizeChecksumBlob(nullptr, 65536, b.blob());
    EXPECT_EQ(b.blob()->ChecksumLength, 32u);
}

// A chunk whose CRC-64 is the match-all value: the stream family stores the
// near value, the metadata family the CRC itself.
TEST(Refs3Checksum, MatchAllCrcIsReplacedForStreamsOnly) {
    const SmsChecksumGeometry g = Geometry(4096);
    std::vector<uint8_t> chunk = Pattern(16384, 99);
    // Forge the last 8 bytes: the CRC is affine in them over GF(2).
    auto crcWith = [&](uint64_t tail) {
        // Each call leaves its tail in the chunk, so the buffer holds the tail of the latest call.
        std::memcpy(chunk.data() + 16376, &tail, 8);
        return DoCrc64(chunk.data(), chunk.size());
    };
    const uint64_t base = crcWith(0);
    uint64_t column[64];
    for (int b = 0; b < 64; ++b) {
        // Removing the base leaves the effect of tail bit b alone. The CRC of any tail is then
        // base XOR the columns of its set bits.
        column[b] = crcWith(uint64_t{1} << b) ^ base;
    }
    // Solve sum(x_b * column[b]) = target ^ base by elimination.
    uint64_t rows[64];
    // combo[r] records which tail bits produce rows[r], so every XOR on a row is repeated on its
    // combination.
    uint64_t combo[64];
    int used = 0;
    for (int b = 0; b < 64; ++b) {
        uint64_t v = column[b];
        uint64_t c = uint64_t{1} << b;
        // Rows are applied in the order they were added. Each is already clear at the leading bits
        // of earlier rows, so a later XOR cannot set those bits again. With rows[0] = 110, v = 101
        // becomes 011 and leads one bit lower.
        for (int r = 0; r < used; ++r) {
            const int top = 63 - __builtin_clzll(rows[r]);
            if ((v >> top) & 1) {
                v ^= rows[r];
                c ^= combo[r];
            }
        }
        // A zero would mean that the column depends on earlier ones. Storing it would also pass 0
        // to __builtin_clzll, which is undefined.
        if (v != 0) {
            rows[used] = v;
            combo[used] = c;
            ++used;
        }
    }
    // With 64 independent rows every CRC value can be reached by exactly one tail, so the target
    // must have a solution.
    ASSERT_EQ(used, 64);
    uint64_t want = kRefs3MatchAll64 ^ base;
    uint64_t x = 0;
    for (int r = 0; r < used; ++r) {
        const int top = 63 - __builtin_clzll(rows[r]);
        if ((want >> top) & 1) {
            want ^= rows[r];
            x ^= combo[r];
        }
    }
    ASSERT_EQ(want, 0u);
    // This call is also needed for its side effect: it writes the solved tail into the chunk.
    // Without it the buffer would still end in the last probe, the tail with just bit 63 set.
    ASSERT_EQ(crcWith(x), kRefs3MatchAll64);

    uint64_t entry = 0;
    ASSERT_EQ(CmsChecksumCore::Generate(kRefs3FamilyS64, g, chunk.data(), 16384, 0, &entry),
              api::kOk);
    // A stream entry equal to match-all is accepted for any data, so a real CRC with that value
    // has to be stored as something else or the chunk would lose its protection.
    EXPECT_EQ(entry, kRefs3NearMatchAll64);
    ASSERT_EQ(CmsChecksumCore::Generate(kRefs3FamilyM64, g, chunk.data(), 16384, 0, &entry),
              api::kOk);
    EXPECT_EQ(entry, kRefs3MatchAll64);
    // The stream verify computes the near value too and so accepts it.
    entry = kRefs3NearMatchAll64;
    EXPECT_EQ(CmsChecksumCore::Verify(kRefs3FamilyS64, g, chunk.data(), 16384, 0, &entry, nullptr,
                                      nullptr),
              api::kOk);
}

TEST(Refs3Checksum, ParityOfNoneAndOneEntry) {
    uint32_t parity[16];
    for (uint32_t j = 0; j < 16; ++j) {
        // Non-zero starting values show that Merge XORs into the parity and does not overwrite it.
        parity[j] = 0x1000 + j;
    }
    const uint32_t before0 = parity[0];
    const SmsChecksumGeometry g = Geometry(4096);
    const uint32_t d = 0xDEADBEEF;
    // Less than one chunk of data: no entries, nothing changes.
    EXPECT_EQ(CmsChecksumCore::Merge(kRefs3FamilyM32, g, 0, &d, 4095, 7, parity), api::kOk);
    EXPECT_EQ(parity[0], before0);
    EXPECT_EQ(CmsChecksumCore::Merge(kRefs3FamilyM32, g, 0, &d, 4096, 7, parity), api::kOk);
    EXPECT_EQ(parity[0], before0 ^ d);
    // Word j receives the entry times the multiplier to the power j, in GF(2^32). Index 7 gives
    // multiplier 8 here, and index 0 below gives 1, for which each word gets the entry itself.
    EXPECT_EQ(parity[1], (0x1000u + 1) ^ Refs3GfMultiply32(d, 8));
    EXPECT_EQ(parity[2], (0x1000u + 2) ^ Refs3GfMultiply32(Refs3GfMultiply32(d, 8), 8));

    uint64_t parity64[16] = {};
    const uint64_t d64 = 0x0123456789ABCDEFull;
    EXPECT_EQ(CmsChecksumCore::Merge(kRefs3FamilyS64, g, 0, &d64, 16384, 0, parity64), api::kOk);
    EXPECT_EQ(parity64[0], d64);
    EXPECT_EQ(parity64[1], d64);  // multiplier 1
    // Field products: x^31 * x = x^32 = x^7 + x^3 + x^2 + 1 in GF(2^32).
    EXPECT_EQ(Refs3GfMultiply32(0x80000000u, 2), 0x8Du);
    // The 64-bit field reduces by another polynomial: x^64 becomes x^4 + x^3 + x + 1, which is
    // 0x1B.
    EXPECT_EQ(Refs3GfMultiply64(0x8000000000000000ull, 2), 0x1Bu);
    EXPECT_EQ(Refs3GfMultiply32(0x1234, 1), 0x1234u);
    // Carry-less: (x + 1)^2 = x^2 + 1, which is 5, where integer arithmetic would give 9.
    EXPECT_EQ(Refs3GfMultiply32(3, 3), 5u);
}

}  // namespace
