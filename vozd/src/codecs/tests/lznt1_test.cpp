/*
 * Checks the LZNT1 compressor, decompressor and match finders against each other and against
 * hand-written streams. Most tests go through the two helpers, which size the buffers, make the
 * call and cut the output to the bytes produced. Engines 1 and 2 share one stream format, so the
 * same decoder checks both. The expected codes are 0 for success, 1 for all-zero input, -1 for bad
 * arguments, -2 for a target that is too small and -3 for a corrupt stream. Several tests use heap
 * buffers of the exact size, so that a memory checker notices one byte too many.
 */
#include "vozd/src/lznt1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "vozd/src/codecs/tests/codec_data.h"

namespace {

using codec_test::Bytes;
using codec_test::Kind;

struct Compressed {
    int32_t rc;
    Bytes data;  // produced bytes only
};

// Asks for the workspace size first, since it differs by engine, and gives each call a fresh
// zeroed workspace, so no state carries over between calls.
Compressed Compress(uint32_t engine, const Bytes& src, size_t cap) {
    uint32_t wsSize = 0;
    EXPECT_EQ(VOZD::GetCompressionWorkSpaceSizeLzNt(engine, &wsSize), 0);
    auto ws = std::make_unique<uint8_t[]>(wsSize);
    Bytes out(cap);
    uint32_t produced = 0;
    int32_t rc = VOZD::CompressBufferLzNt(nullptr, engine, src.data(), uint32_t(src.size()),
                                          out.data(), uint32_t(out.size()), &produced, ws.get());
    // Any rc from 0 up counts as success; the 1 for zero input also comes with a usable stream. On
    // failure the data is empty.
    out.resize(rc >= 0 ? produced : 0);
    return {rc, out};
}

int32_t Decompress(const Bytes& src, size_t cap, Bytes* out) {
    // The filler is not zero, so bytes that are reported as produced but were never written, such
    // as missing zero padding, show up in comparisons.
    out->assign(cap, 0xCC);
    uint32_t produced = 0;
    int32_t rc = VOZD::DeCompressBufferLzNt(nullptr, out->data(), uint32_t(cap), src.data(),
                                            uint32_t(src.size()), &produced);
    out->resize(rc == 0 ? produced : 0);
    return rc;
}

uint16_t Le16(const uint8_t* p) {
    // Low byte first: FF 3F reads as 0x3FFF.
    return uint16_t(p[0] | (p[1] << 8));
}

TEST(LzNt1, WorkSpaceSizesAndLimits) {
    uint32_t size = 0;
    EXPECT_EQ(VOZD::GetCompressionWorkSpaceSizeLzNt(1, &size), 0);
    EXPECT_EQ(size, 65568u);
    EXPECT_EQ(VOZD::GetCompressionWorkSpaceSizeLzNt(2, &size), 0);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(VOZD::GetCompressionWorkSpaceSizeLzNt(3, &size), -1);
    EXPECT_EQ(VOZD::GetCompressionWorkSpaceSizeLzNt(1, nullptr), -1);
    // The rows trade distance for length within a 16-bit token: row 0 allows distance 16 and
    // length 4098, row 8 distance 4096 and length 18.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(VOZD::s_MaxOffSet[i], 16u << i);
        EXPECT_EQ(VOZD::s_MaxLen[i], (4096u >> i) + 2);
    }
    // As large as the bigger workspace, the one engine 1 asks for above.
    uint8_t ws[65568];
    uint8_t src[16] = {}, dst[64];
    uint32_t produced = 0;
    EXPECT_EQ(VOZD::CompressBufferLzNt(nullptr, 0, src, 16, dst, 64, &produced, ws), -1);
    EXPECT_EQ(VOZD::CompressBufferLzNt(nullptr, 3, src, 16, dst, 64, &produced, ws), -1);
}

// Our compressor and decompressor agree for unit sizes 4 KiB to 1 MiB, and
// the stream is what NTFS reads: one chunk per 4096 bytes, each with its
// 2-byte header, each decodable on its own to exactly 4096 bytes.
TEST(LzNt1, RoundTripAndChunkLayout) {
    for (uint32_t engine : {1u, 2u}) {
        for (size_t size : {size_t(4096), size_t(8192), size_t(65536), size_t(1) << 20}) {
            if (engine == 2 && size > 65536)
                continue;  // quadratic finder; 64 KiB covers its chunk logic
            for (Kind kind : {Kind::kText, Kind::kRandom, Kind::kRuns, Kind::kCode}) {
                SCOPED_TRACE(testing::Message() << "engine " << engine << " size " << size << " "
                                                << codec_test::KindName(kind));
                const Bytes data = codec_test::MakeData(kind, size, uint32_t(size));
                // Enough even if each chunk is stored plain: 4096 bytes get 4096 + 2 + 16 = 4114.
                Compressed c = Compress(engine, data, size + size / 4096 * 2 + 16);
                ASSERT_EQ(c.rc, 0);
                Bytes back;
                ASSERT_EQ(Decompress(c.data, size, &back), 0);
                ASSERT_EQ(back, data);
                size_t at = 0, chunks = 0;
                while (at < c.data.size()) {
                    ASSERT_LE(at + 2, c.data.size());
                    const uint16_t h = Le16(&c.data[at]);
                    // The low 12 bits hold the chunk's whole length, header included, less 3. A
                    // stored chunk, 0x3FFF, gives 4095 + 3 = 4098: the header and 4096 plain
                    // bytes.
                    const size_t n = (h & 0xFFF) + 3u;
                    ASSERT_TRUE((h & 0xF000) == 0xB000 || h == 0x3FFF) << std::hex << h;
                    ASSERT_LE(at + n, c.data.size());
                    // Copied out and decoded alone, so a match reaching back into an earlier chunk
                    // would fail here though the full stream decodes.
                    Bytes one(c.data.begin() + long(at), c.data.begin() + long(at + n)), part;
                    ASSERT_EQ(Decompress(one, 4096, &part), 0);
                    ASSERT_EQ(part.size(), 4096u);
                    ASSERT_EQ(0, std::memcmp(part.data(), &data[chunks * 4096], 4096));
                    at += n;
                    ++chunks;
                }
                EXPECT_EQ(chunks, size / 4096);
                // Only text is required to shrink; random bytes grow by their chunk headers.
                if (kind == Kind::kText) {
                    EXPECT_LT(c.data.size(), size / 2);
                }
            }
        }
    }
}

TEST(LzNt1, ZeroInputAnswersOne) {
    for (uint32_t engine : {1u, 2u}) {
        Bytes zeros(65536, 0);
        Compressed c = Compress(engine, zeros, 70000);
        EXPECT_EQ(c.rc, 1);
        Bytes back;
        ASSERT_EQ(Decompress(c.data, zeros.size(), &back), 0);
        EXPECT_EQ(back, zeros);
        // A single non-zero byte in 64 KiB is enough to turn the answer from 1 back to 0.
        zeros[0] = 7;
        c = Compress(engine, zeros, 70000);
        EXPECT_EQ(c.rc, 0);
        ASSERT_EQ(Decompress(c.data, zeros.size(), &back), 0);
        EXPECT_EQ(back, zeros);
    }
}

TEST(LzNt1, IncompressibleChunkIsStoredOrRefused) {
    const Bytes data = codec_test::MakeData(Kind::kRandom, 4096, 9);
    Compressed c = Compress(1, data, 4100);
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(c.data.size(), 4098u);
    EXPECT_EQ(Le16(c.data.data()), 0x3FFF);
    EXPECT_EQ(0, std::memcmp(&c.data[2], data.data(), 4096));
    // One byte less than the 4098 a stored chunk needs.
    EXPECT_EQ(Compress(1, data, 4097).rc, -2);
    EXPECT_EQ(Compress(2, data, 100).rc, -2);
    // A short last chunk that does not compress is stored padded with zeros.
    const Bytes tail = codec_test::MakeData(Kind::kRandom, 4096 + 4000, 10);
    c = Compress(1, tail, 9000);
    ASSERT_EQ(c.rc, 0);
    // The second chunk holds 4000 bytes of data and 96 of padding. The decoder gets a target of
    // 8096 bytes, so it stops before the padding and the result equals the input.
    ASSERT_EQ(c.data.size(), 2 * 4098u);
    Bytes back;
    ASSERT_EQ(Decompress(c.data, tail.size(), &back), 0);
    EXPECT_EQ(back, tail);
}

// Every target size, down to nothing: the compressor answers -2 or a stream
// that decodes, and never writes past the exact-size target.
TEST(LzNt1, CompressorStaysInsideTheTarget) {
    for (uint32_t engine : {1u, 2u}) {
        for (Kind kind : {Kind::kText, Kind::kRandom}) {
            const Bytes data = codec_test::MakeData(kind, 3 * 4096, 31);
            uint32_t wsSize = 0;
            ASSERT_EQ(VOZD::GetCompressionWorkSpaceSizeLzNt(engine, &wsSize), 0);
            auto ws = std::make_unique<uint8_t[]>(wsSize);
            // Target sizes are sampled in steps rather than tried one by one, with the finer step
            // for engine 1 on text.
            for (size_t cap = 0; cap <= 3 * 4098 + 2;
                 cap += (engine == 1 && kind == Kind::kText ? 13 : 101)) {
                // Allocated at exactly `cap` bytes, unlike a buffer with slack, which would hide a
                // write just past the end.
                auto dst = std::make_unique<uint8_t[]>(cap);
                uint32_t produced = 0;
                const int32_t rc =
                    VOZD::CompressBufferLzNt(nullptr, engine, data.data(), uint32_t(data.size()),
                                             dst.get(), uint32_t(cap), &produced, ws.get());
                ASSERT_TRUE(rc == 0 || rc == -2) << cap;
                if (rc == 0) {
                    ASSERT_LE(produced, cap);
                    Bytes back;
                    ASSERT_EQ(
                        Decompress(Bytes(dst.get(), dst.get() + produced), data.size(), &back), 0);
                    ASSERT_TRUE(back == data) << cap;
                }
            }
        }
    }
}

// The empty group after a full last group of eight tokens keeps its flag
// byte: eight literals then the zero flag byte.
TEST(LzNt1, FullLastGroupKeepsEmptyFlagByte) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    Compressed c = Compress(2, data, 64);
    ASSERT_EQ(c.rc, 0);
    // The header 0xB009 stands for 9 + 3 = 12 bytes: two of header, a flag byte, eight literals
    // and the last flag byte.
    const Bytes want = {0x09, 0xB0, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};
    EXPECT_EQ(c.data, want);
}

TEST(LzNt1, MatchFindersPreferNewerOnEqualLength) {
    // "abcX abcY abc": both earlier "abc" match 3 bytes; the newer wins.
    const char text[] = "abcXabcYabc";
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    VOZD::LZNT_WORKSPACE ws{};
    ws.chunkStart = p;
    // The copies of "abc" start at 0, 4 and 8. The end excludes the string's terminating zero, so
    // a match at 8 can be no longer than 3.
    ws.chunkEnd = p + 11;
    ws.maxLen = 4098;
    EXPECT_EQ(VOZD::LongestMatchBest(&ws, p + 8), 3u);
    EXPECT_EQ(ws.matchPos, p + 4);
    // Starts the second finder without remembered positions, so its first call, at p, must find
    // nothing. The calls then go forward through the text, as each expects the position of the one
    // before.
    std::memset(ws.hash, 0, sizeof(ws.hash));
    EXPECT_EQ(VOZD::LongestMatchStd(&ws, p), 0u);
    EXPECT_EQ(VOZD::LongestMatchStd(&ws, p + 4), 3u);
    EXPECT_EQ(ws.matchPos, p);
    EXPECT_EQ(VOZD::LongestMatchStd(&ws, p + 8), 3u);
    EXPECT_EQ(ws.matchPos, p + 4);
    ws.maxLen = 2;  // a limit below 3 finds nothing
    EXPECT_EQ(VOZD::LongestMatchBest(&ws, p + 8), 0u);
}

TEST(LzNt1, ShortChunkIsPaddedBeforeTheNext) {
    Bytes first = codec_test::MakeData(Kind::kText, 100, 3);
    Bytes second = codec_test::MakeData(Kind::kText, 4096, 4);
    Compressed a = Compress(1, first, 300), b = Compress(1, second, 5000);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    Bytes stream = a.data;
    stream.insert(stream.end(), b.data.begin(), b.data.end());
    Bytes back;
    ASSERT_EQ(Decompress(stream, 16384, &back), 0);
    // The first chunk decodes to 100 bytes but is filled up to 4096 because another follows, so
    // the total is 4096 + 4096.
    ASSERT_EQ(back.size(), 8192u);
    EXPECT_EQ(0, std::memcmp(back.data(), first.data(), 100));
    for (size_t i = 100; i < 4096; ++i)
        ASSERT_EQ(back[i], 0) << i;
    EXPECT_EQ(0, std::memcmp(&back[4096], second.data(), 4096));
    // A zero header ends the stream; so does a full target.
    Bytes ended = a.data;
    ended.insert(ended.end(), {0, 0});
    ended.insert(ended.end(), b.data.begin(), b.data.end());
    ASSERT_EQ(Decompress(ended, 16384, &back), 0);
    // No chunk is decoded after the zero header, so the first one stays at 100 bytes without
    // padding, and the bytes of b are ignored.
    EXPECT_EQ(back, first);
    // A target that fills up early is a success, not an error: the caller gets the first 50 bytes.
    ASSERT_EQ(Decompress(stream, 50, &back), 0);
    EXPECT_EQ(back, Bytes(first.begin(), first.begin() + 50));
}

TEST(LzNt1, CorruptStreamsAreRefused) {
    struct Case {
        const char* what;
        Bytes stream;
    };
    // The headers decode as in the layout test. 0xB010 announces 19 bytes where 4 are present. In
    // the distance case flag byte 0x02 means a literal, then a token; token 0x1000 has distance 2
    // with only one byte written. In the cut token case the chunk is 5 bytes long and ends after
    // the token's first byte. The stored chunk is complete by its header but carries 3 bytes
    // instead of 4096. In the last case a valid 4-byte chunk comes first, so the fault lies in the
    // second.
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x05}},
        {"header longer than source", {0x10, 0xB0, 0x00, 'a'}},
        {"distance before chunk start", {0x03, 0xB0, 0x02, 'a', 0x00, 0x10}},
        {"token cut by chunk end", {0x02, 0xB0, 0x02, 'a', 0x00}},
        {"stored chunk too short", {0x02, 0x30, 1, 2, 3}},
        {"second chunk past source", {0x01, 0xB0, 0x00, 'a', 0x10, 0xB0, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes out;
        EXPECT_EQ(Decompress(c.stream, 8192, &out), -3) << c.what;
    }
}

// Truncated and mutated streams give 0 or -3 and never touch memory outside
// the buffers (the sanitizers watch the exact-size buffers).
TEST(LzNt1, HostileStreamsStayInBounds) {
    std::mt19937 rng(5);
    std::vector<Bytes> valid;
    for (Kind kind : {Kind::kText, Kind::kRuns, Kind::kRandom, Kind::kCode}) {
        Compressed c = Compress(1, codec_test::MakeData(kind, 3 * 4096, 77), 3 * 4098 + 8);
        ASSERT_GE(c.rc, 0);
        valid.push_back(c.data);
    }
    for (const Bytes& v : valid) {
        for (size_t n = 0; n < v.size(); n += 7) {
            Bytes cut(v.begin(), v.begin() + long(n)), out;
            const int32_t rc = Decompress(cut, 3 * 4096, &out);
            // Both answers are right for a cut stream: one that ends between two chunks is still
            // valid, just shorter.
            EXPECT_TRUE(rc == 0 || rc == -3) << n;
        }
    }
    for (int i = 0; i < codec_test::kMutations; ++i) {
        Bytes m = codec_test::Mutate(valid[size_t(i) % valid.size()], rng);
        // Every third round takes a random target size from 0 to 12999, so the full-target path
        // meets damaged input too; the others use the original 12288.
        const size_t cap = (i % 3 == 0) ? size_t(rng() % 13000) : 3 * 4096;
        // A vector that was cut short keeps its old capacity, and a read past the end could go
        // unnoticed there. The copy has no such slack.
        auto src = std::make_unique<uint8_t[]>(m.size());
        std::memcpy(src.get(), m.data(), m.size());
        auto dst = std::make_unique<uint8_t[]>(cap);
        uint32_t produced = 0;
        const int32_t rc = VOZD::DeCompressBufferLzNt(nullptr, dst.get(), uint32_t(cap), src.get(),
                                                      uint32_t(m.size()), &produced);
        ASSERT_TRUE(rc == 0 || rc == -3);
        // Checked after a refusal as well, so the count must stay within the target on both
        // outcomes.
        ASSERT_LE(produced, cap);
    }
}

}  // namespace
