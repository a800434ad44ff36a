#include "vozd/src/xpress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "vozd/src/codecs/tests/codec_data.h"
#include "vozd/src/codecs/tests/wim_oracle.h"

namespace {

using codec_test::Bytes;
using codec_test::Kind;

int32_t DecodeHuff(const Bytes& src, size_t size, Bytes* out) {
    uint32_t comp = 0, decomp = 0;
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeXpressHuff(1, &comp, &decomp), 0);
    auto ws = std::make_unique<uint8_t[]>(decomp + 3);
    auto in = std::make_unique<uint8_t[]>(src.size());
    if (!src.empty())
        std::memcpy(in.get(), src.data(), src.size());
    auto dst = std::make_unique<uint8_t[]>(size);
    uint32_t produced = 7;
    // Three bytes off alignment, with exactly the advertised size after it.
    const int32_t rc =
        VOZD::DeCompressBufferXpressHuff(nullptr, dst.get(), uint32_t(size), in.get(),
                                         uint32_t(src.size()), &produced, ws.get() + 3);
    EXPECT_EQ(produced, rc == 0 ? size : 0u);
    out->assign(dst.get(), dst.get() + (rc == 0 ? size : 0));
    return rc;
}

int32_t DecodeLz(const Bytes& src, size_t cap, Bytes* out) {
    auto in = std::make_unique<uint8_t[]>(src.size());
    if (!src.empty())
        std::memcpy(in.get(), src.data(), src.size());
    auto dst = std::make_unique<uint8_t[]>(cap);
    uint32_t produced = 7;
    const int32_t rc = VOZD::DeCompressBufferXpressLz(nullptr, dst.get(), uint32_t(cap), in.get(),
                                                      uint32_t(src.size()), &produced, nullptr);
    EXPECT_TRUE(rc == 0 || produced == 0);
    out->assign(dst.get(), dst.get() + (rc == 0 ? produced : 0));
    return rc;
}

TEST(XpressHuff, WorkSpaceSizes) {
    uint32_t c = 0, d = 0;
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeXpressHuff(1, &c, &d), 0);
    EXPECT_EQ(c, 161623u);
    EXPECT_EQ(d, 5161u);
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeXpressHuff(2, &c, &d), -1);
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeXpressHuff(1, nullptr, &d), -1);
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeXpressLz(1, &c, &d), 0);
    EXPECT_EQ(c + d, 0u);
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeXpressLz(0, &c, &d), -1);
    uint8_t buf[300] = {};
    uint32_t produced = 5;
    EXPECT_EQ(VOZD::DeCompressBufferXpressHuff(nullptr, buf, 10, buf, 300, &produced, nullptr), -1);
}

TEST(XpressHuff, DecodesLibwimChunks) {
    for (Kind kind : {Kind::kText, Kind::kRandom, Kind::kRuns, Kind::kCode}) {
        for (size_t size : {size_t(65536), size_t(65535), size_t(4096), size_t(777)}) {
            for (unsigned level : {20u, 50u, 100u}) {
                SCOPED_TRACE(testing::Message() << codec_test::KindName(kind) << " size " << size
                                                << " level " << level);
                const Bytes data = codec_test::MakeData(kind, size, uint32_t(size + level));
                const Bytes c = codec_test::WimCompress(WIMLIB_COMPRESSION_TYPE_XPRESS, 65536,
                                                        level, data, 2 * size + 1024);
                ASSERT_FALSE(c.empty());
                Bytes back;
                ASSERT_EQ(DecodeHuff(c, size, &back), 0);
                ASSERT_TRUE(back == data);
            }
        }
    }
}

// Writes the LZ77+Huffman bit stream: 16-bit little-endian words, most
// significant bit first, ending with the word the decoder reads ahead.
class HuffWriter {
public:
    explicit HuffWriter(Bytes* out) : m_out(out) {}
    void Put(uint32_t code, int n) {
        for (int i = n - 1; i >= 0; --i) {
            m_word = uint16_t((m_word << 1) | ((code >> i) & 1));
            if (++m_bits == 16)
                Flush();
        }
    }
    void End() {
        if (m_bits != 0)
            Put(0, 16 - m_bits);
        Put(0, 16);
    }

private:
    void Flush() {
        m_out->push_back(uint8_t(m_word));
        m_out->push_back(uint8_t(m_word >> 8));
        m_word = 0;
        m_bits = 0;
    }
    Bytes* m_out;
    uint16_t m_word = 0;
    int m_bits = 0;
};

// Every 65536 bytes carry their own table: here 9-bit codes for all 512
// symbols in the first block, 8-bit literal-only codes in the second.
TEST(XpressHuff, EachBlockReadsItsOwnTable) {
    const Bytes data = codec_test::MakeData(Kind::kText, 65536 + 999, 4);
    Bytes s(256, 0x99);
    {
        HuffWriter w(&s);
        for (size_t i = 0; i < 65536; ++i)
            w.Put(data[i], 9);
        w.End();
    }
    for (int k = 0; k < 128; ++k)
        s.push_back(0x88);
    s.insert(s.end(), 128, 0x00);
    {
        HuffWriter w(&s);
        for (size_t i = 65536; i < data.size(); ++i)
            w.Put(data[i], 8);
        w.End();
    }
    Bytes back;
    ASSERT_EQ(DecodeHuff(s, data.size(), &back), 0);
    EXPECT_TRUE(back == data);
    // The second block's table cut short.
    s.resize(s.size() - (999 + 4) - 100);
    EXPECT_EQ(DecodeHuff(s, data.size(), &back), -3);
}

// Writes one block's bit stream with the escape bytes of long lengths where
// the format puts them: the reader holds 32 bits at the start, takes the
// next word whenever fewer than 16 are left, and reads the escape bytes
// from the input after the words it has taken.
class EscapeWriter {
public:
    void Put(uint32_t code, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (m_bits % 16 == 0)
                m_words.push_back(0);
            m_words.back() = uint16_t(m_words.back() | (((code >> i) & 1) << (15 - m_bits % 16)));
            ++m_bits;
            if (--m_held < 16) {
                ++m_taken;
                m_held += 16;
            }
        }
    }
    void PutBytes(const Bytes& b) {
        Bytes& slot = m_after[m_taken];
        slot.insert(slot.end(), b.begin(), b.end());
    }
    // Appends the block, padded so that the reader's look-ahead stays in it.
    void Finish(Bytes* out) {
        while (m_words.size() < m_taken + 2)
            m_words.push_back(0);
        for (size_t i = 0; i < m_words.size(); ++i) {
            out->push_back(uint8_t(m_words[i]));
            out->push_back(uint8_t(m_words[i] >> 8));
            const auto it = m_after.find(i + 1);
            if (it != m_after.end())
                out->insert(out->end(), it->second.begin(), it->second.end());
        }
    }

private:
    std::vector<uint16_t> m_words;
    std::map<size_t, Bytes> m_after;
    size_t m_bits = 0;
    size_t m_held = 32;
    size_t m_taken = 2;
};

// Long lengths in all three escape forms (a byte, 255 and 16 bits, 255, 0
// and 32 bits), each at every phase of the bit stream within its word, and
// distances with 0 to 12 extra bits: the escape bytes are taken from where
// the format's reader stands, and the bits go on after them.
TEST(XpressHuff, LengthEscapesAtEveryBitPhase) {
    Bytes s(256, 0x99);  // every symbol 9 bits long
    EscapeWriter w;
    Bytes want;
    std::mt19937 rng(21);
    auto literal = [&](uint8_t c) {
        w.Put(c, 9);
        want.push_back(c);
    };
    for (int i = 0; i < 8; ++i)
        literal(uint8_t('a' + rng() % 26));
    for (int m = 0; m < 96; ++m) {
        for (int k = m % 5; k > 0; --k)
            literal(uint8_t('a' + rng() % 26));
        const uint32_t obits = uint32_t(m % 13) < 3 ? uint32_t(m % 13) : uint32_t(m % 4);
        const uint32_t extra = uint32_t(rng()) & ((1u << obits) - 1);
        const uint32_t dist = (1u << obits) + extra;
        ASSERT_LE(dist, want.size());
        const int form = m % 3;
        const uint32_t len = form == 0 ? 18 + uint32_t(rng() % 200) : 40 + uint32_t(rng() % 400);
        w.Put(256 + (obits << 4) + 15, 9);
        Bytes esc;
        if (form == 0) {
            esc.push_back(uint8_t(len - 18));
        } else if (form == 1) {
            esc = {255, uint8_t(len - 3), uint8_t((len - 3) >> 8)};
        } else {
            esc = {255, 0, 0, uint8_t(len - 3), uint8_t((len - 3) >> 8), 0, 0};
        }
        w.PutBytes(esc);
        w.Put(extra, int(obits));
        for (uint32_t j = 0; j < len; ++j)
            want.push_back(want[want.size() - dist]);
    }
    literal('z');
    ASSERT_LT(want.size(), 65536u);
    w.Finish(&s);
    Bytes back;
    ASSERT_EQ(DecodeHuff(s, want.size(), &back), 0);
    EXPECT_TRUE(back == want);
}

// Canonical codes for the given lengths, and the block's table of them.
struct CanonicalCode {
    std::vector<uint32_t> code;
    std::vector<int> len;
    Bytes table;
};

CanonicalCode Canonical(const std::vector<int>& lens) {
    CanonicalCode c{std::vector<uint32_t>(512), lens, Bytes(256)};
    uint32_t next = 0;
    int at = 0;
    for (int l = 1; l <= 15; ++l) {
        next <<= l - at;
        at = l;
        for (size_t s = 0; s < 512; ++s)
            if (lens[s] == l)
                c.code[s] = next++;
    }
    for (size_t k = 0; k < 256; ++k)
        c.table[k] = uint8_t(lens[2 * k] | lens[2 * k + 1] << 4);
    return c;
}

// Matches at short and long distances, at lengths on both sides of 16 and
// 32 bytes and of the escapes (all three forms), each after none to two
// literals, and a last match that ends 0 to 40 bytes before the target's
// end. Under two tables: one where a long length is one match symbol in
// sixteen, one where long lengths have the shortest codes. libwim agrees.
TEST(XpressHuff, MatchesAtEveryDistanceAndLength) {
    // Both complete, as libwim wants them.
    std::vector<int> uniform(512, 9), longFirst(512, 10);
    for (size_t s = 256; s < 512; ++s)
        longFirst[s] = (s & 15) == 15 ? 6 : (s & 15) == 0 ? 8 : 9;
    wimlib_decompressor* d = nullptr;
    ASSERT_EQ(wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_XPRESS, 65536, &d), 0);
    const std::unique_ptr<wimlib_decompressor, void (*)(wimlib_decompressor*)> oracle(
        d, wimlib_free_decompressor);
    for (const auto& lens : {uniform, longFirst}) {
        const CanonicalCode code = Canonical(lens);
        for (uint32_t tail : {0u, 1u, 5u, 16u, 31u, 32u, 33u, 40u}) {
            SCOPED_TRACE(testing::Message() << "short codes " << lens[271] << " tail " << tail);
            Bytes s = code.table;
            EscapeWriter w;
            Bytes want;
            std::mt19937 rng(tail);
            // 32-bit lengths with odd tails; libwim reads none, so it checks
            // the others.
            const bool wide = tail % 2 == 1;
            auto literal = [&](uint8_t c) {
                w.Put(code.code[c], code.len[c]);
                want.push_back(c);
            };
            auto match = [&](uint32_t dist, uint32_t len) {
                const uint32_t obits = uint32_t(31 - __builtin_clz(dist));
                const uint32_t nibble = len - 3 < 15 ? len - 3 : 15;
                const uint32_t sym = 256 + (obits << 4) + nibble;
                w.Put(code.code[sym], code.len[sym]);
                if (nibble == 15 && len - 18 < 255)
                    w.PutBytes({uint8_t(len - 18)});
                else if (nibble == 15 && !wide)
                    w.PutBytes({255, uint8_t(len - 3), uint8_t((len - 3) >> 8)});
                else if (nibble == 15)
                    w.PutBytes({255, 0, 0, uint8_t(len - 3), uint8_t((len - 3) >> 8), 0, 0});
                w.Put(dist - (1u << obits), int(obits));
                for (uint32_t j = 0; j < len; ++j)
                    want.push_back(want[want.size() - dist]);
            };
            for (int i = 0; i < 64; ++i)
                literal(uint8_t(rng()));
            int n = 0;
            for (uint32_t dist : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 64u})
                for (uint32_t len : {3u, 4u, 8u, 16u, 17u, 18u, 19u, 31u, 32u, 33u, 34u, 47u, 48u,
                                     49u, 64u, 65u, 272u, 273u, 300u}) {
                    for (int k = n++ % 3; k > 0; --k)
                        literal(uint8_t(rng()));
                    match(dist, len);
                }
            match(24, 20);
            for (uint32_t k = 0; k < tail; ++k)
                literal(uint8_t(rng()));
            w.Finish(&s);
            ASSERT_LT(want.size(), 65536u);
            Bytes back;
            ASSERT_EQ(DecodeHuff(s, want.size(), &back), 0);
            EXPECT_TRUE(back == want);
            if (wide)
                continue;
            Bytes theirs(want.size());
            ASSERT_EQ(
                wimlib_decompress(s.data(), s.size(), theirs.data(), theirs.size(), oracle.get()),
                0);
            EXPECT_TRUE(theirs == want);
        }
    }
}

// A match with a long length in any escape form as the chunk's last
// symbol, at every phase of the bit stream: its length bytes lie among the
// last bytes of the input. Whole, the chunk decodes; cut inside them, no
// byte past the input is read.
TEST(XpressHuff, LongLengthAtTheEndOfTheInput) {
    const CanonicalCode code = Canonical(std::vector<int>(512, 9));
    for (uint32_t len : {40u, 300u, 70000u})
        for (uint32_t dist : {1u, 8u, 300u})
            for (int phase = 0; phase < 48; ++phase) {
                SCOPED_TRACE(testing::Message()
                             << "len " << len << " dist " << dist << " phase " << phase);
                Bytes s = code.table;
                EscapeWriter w;
                Bytes want;
                std::mt19937 rng{uint32_t(phase)};
                for (int i = 0; i < 300 + phase; ++i) {
                    const uint8_t c = uint8_t(rng());
                    w.Put(code.code[c], code.len[c]);
                    want.push_back(c);
                }
                const uint32_t obits = uint32_t(31 - __builtin_clz(dist));
                const uint32_t sym = 256 + (obits << 4) + 15;
                w.Put(code.code[sym], code.len[sym]);
                if (len - 18 < 255)
                    w.PutBytes({uint8_t(len - 18)});
                else if (len - 3 < 65536)
                    w.PutBytes({255, uint8_t(len - 3), uint8_t((len - 3) >> 8)});
                else
                    w.PutBytes({255, 0, 0, uint8_t(len - 3), uint8_t((len - 3) >> 8),
                                uint8_t((len - 3) >> 16), 0});
                w.Put(dist - (1u << obits), int(obits));
                for (uint32_t j = 0; j < len; ++j)
                    want.push_back(want[want.size() - dist]);
                w.Finish(&s);
                Bytes back;
                ASSERT_EQ(DecodeHuff(s, want.size(), &back), 0);
                EXPECT_TRUE(back == want);
                // Cut short, it is refused or decoded, never read past.
                for (size_t cut = 1; cut <= 16; ++cut)
                    DecodeHuff(Bytes(s.begin(), s.end() - ptrdiff_t(cut)), want.size(), &back);
            }
}

TEST(XpressHuff, CorruptChunksAreRefused) {
    Bytes back;
    // Fewer than 260 bytes at a block start.
    EXPECT_EQ(DecodeHuff(Bytes(259, 0x99), 10, &back), -3);
    // Over-subscribed: every symbol 1 bit long.
    EXPECT_EQ(DecodeHuff(Bytes(300, 0x11), 10, &back), -3);
    // A match first (symbol 256 + distance bits 0: distance 1 before start).
    Bytes s(256, 0x99);
    HuffWriter w(&s);
    w.Put(256, 9);
    w.End();
    EXPECT_EQ(DecodeHuff(s, 10, &back), -3);
    // A match past the end: 'a' then symbol 256 + 15 (length 18).
    Bytes t(256, 0x99);
    HuffWriter v(&t);
    v.Put('a', 9);
    v.Put(256 + 15, 9);
    v.End();
    t.push_back(0);  // the length byte, read after the third word
    EXPECT_EQ(DecodeHuff(t, 10, &back), -3);
    // Bits past the end of the source are never accepted as data.
    Bytes u(256, 0x99);
    HuffWriter x(&u);
    for (int i = 0; i < 10; ++i)
        x.Put('b', 9);
    x.End();
    ASSERT_EQ(DecodeHuff(u, 10, &back), 0);
    EXPECT_EQ(DecodeHuff(u, 40, &back), -3);
}

TEST(XpressHuff, HostileChunksStayInBounds) {
    std::vector<std::pair<Bytes, Bytes>> valid;
    for (Kind kind : {Kind::kText, Kind::kRuns, Kind::kCode, Kind::kRandom}) {
        Bytes data = codec_test::MakeData(kind, 5000, 3);
        valid.emplace_back(
            data, codec_test::WimCompress(WIMLIB_COMPRESSION_TYPE_XPRESS, 65536, 50, data, 9000));
        ASSERT_FALSE(valid.back().second.empty());
    }
    Bytes back;
    for (const auto& [data, chunk] : valid)
        for (size_t n = 0; n + 2 < chunk.size(); n += 3) {
            const int32_t rc =
                DecodeHuff(Bytes(chunk.begin(), chunk.begin() + long(n)), data.size(), &back);
            ASSERT_TRUE(rc == -3 || (rc == 0 && back == data)) << n;
        }
    std::mt19937 rng(12);
    for (int i = 0; i < codec_test::kMutations; ++i) {
        const auto& [data, chunk] = valid[size_t(i) % valid.size()];
        const size_t size = i % 5 == 0 ? rng() % 70000 + 1 : data.size();
        const int32_t rc = DecodeHuff(codec_test::Mutate(chunk, rng), size, &back);
        ASSERT_TRUE(rc == 0 || rc == -3);
    }
}

// Builds plain LZ77 Xpress streams token by token.
class LzWriter {
public:
    LzWriter() { NewFlags(); }
    void Literal(uint8_t b) {
        Flag(0);
        m_out.push_back(b);
    }
    void Match(uint32_t len, uint32_t dist) {
        Flag(1);
        uint32_t l = len - 3;
        const uint32_t tok = ((dist - 1) << 3) | (l < 7 ? l : 7);
        m_out.push_back(uint8_t(tok));
        m_out.push_back(uint8_t(tok >> 8));
        if (l < 7)
            return;
        l -= 7;
        const uint8_t nibble = uint8_t(l < 15 ? l : 15);
        if (m_halfAt == 0) {
            m_halfAt = m_out.size();
            m_out.push_back(nibble);
        } else {
            m_out[m_halfAt] |= uint8_t(nibble << 4);
            m_halfAt = 0;
        }
        if (l < 15)
            return;
        l -= 15;
        if (l < 255) {
            m_out.push_back(uint8_t(l));
            return;
        }
        m_out.push_back(255);
        const uint32_t full = len - 3;
        if (full < 65536) {
            m_out.push_back(uint8_t(full));
            m_out.push_back(uint8_t(full >> 8));
        } else {
            m_out.insert(m_out.end(), {0, 0});
            for (int k = 0; k < 4; ++k)
                m_out.push_back(uint8_t(full >> (8 * k)));
        }
    }
    Bytes Finish() {
        // Remaining flag bits are ones: a match flag at the source's end.
        const uint64_t ones = (uint64_t(1) << (32 - m_count)) - 1;
        const uint32_t f = uint32_t((uint64_t(m_flags) << (32 - m_count)) | ones);
        for (int k = 0; k < 4; ++k)
            m_out[m_flagAt + size_t(k)] = uint8_t(f >> (8 * k));
        return m_out;
    }

private:
    void NewFlags() {
        m_flagAt = m_out.size();
        m_out.insert(m_out.end(), 4, 0);
        m_flags = 0;
        m_count = 0;
    }
    void Flag(uint32_t bit) {
        if (m_count == 32) {
            Finish();
            NewFlags();
        }
        m_flags = (m_flags << 1) | bit;
        ++m_count;
    }
    Bytes m_out;
    size_t m_flagAt = 0;
    size_t m_halfAt = 0;
    uint32_t m_flags = 0;
    uint32_t m_count = 0;
};

// Greedy LZ77 over the data with the writer above.
Bytes LzCompress(const Bytes& data) {
    LzWriter w;
    size_t i = 0;
    while (i < data.size()) {
        size_t bestLen = 0, bestDist = 0;
        const size_t lo = i > 8192 ? i - 8192 : 0;
        for (size_t c = i; c-- > lo;) {
            if (i - c > 300 && (i - c) % 97 != 0)
                continue;  // near candidates all, far ones sampled
            size_t n = 0;
            while (i + n < data.size() && data[c + n] == data[i + n] && n < 70000)
                ++n;
            if (n > bestLen) {
                bestLen = n;
                bestDist = i - c;
            }
        }
        if (bestLen >= 3) {
            w.Match(uint32_t(bestLen), uint32_t(bestDist));
            i += bestLen;
        } else {
            w.Literal(data[i++]);
        }
    }
    return w.Finish();
}

TEST(XpressLz, HandVectors) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> matches;  // after "abc": (length, distance)
    };
    const Case cases[] = {
        {"short match", {{6, 3}}},
        {"nibble length", {{12, 3}}},
        {"two matches share a nibble byte", {{12, 3}, {20, 1}, {9, 2}}},
        {"byte escape", {{40, 2}}},
        {"16-bit escape", {{300, 3}}},
        {"32-bit escape", {{70000, 1}}},
    };
    for (const Case& c : cases) {
        LzWriter w;
        Bytes want = {'a', 'b', 'c'};
        for (uint8_t b : want)
            w.Literal(b);
        for (auto [len, dist] : c.matches) {
            w.Match(len, dist);
            for (uint32_t k = 0; k < len; ++k)
                want.push_back(want[want.size() - dist]);
        }
        Bytes back;
        ASSERT_EQ(DecodeLz(w.Finish(), want.size(), &back), 0) << c.what;
        EXPECT_TRUE(back == want) << c.what;
    }
    // The first vector written out: flags 0x1FFFFFFF (three literals, then a
    // match and the ones that end the stream), "abc", token (2 << 3) | 3.
    const Bytes literal = {0xFF, 0xFF, 0xFF, 0x1F, 'a', 'b', 'c', 0x13, 0x00};
    Bytes back;
    ASSERT_EQ(DecodeLz(literal, 16, &back), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), "abcabcabc");
}

TEST(XpressLz, RoundTripsTheWriter) {
    for (Kind kind : {Kind::kText, Kind::kRandom, Kind::kRuns, Kind::kCode}) {
        const Bytes data = codec_test::MakeData(kind, 40000, 21);
        Bytes back;
        ASSERT_EQ(DecodeLz(LzCompress(data), data.size(), &back), 0) << codec_test::KindName(kind);
        EXPECT_TRUE(back == data) << codec_test::KindName(kind);
    }
}

TEST(XpressLz, CorruptStreamsAreRefused) {
    LzWriter w;
    w.Literal('x');
    w.Match(5, 2);  // distance before the start
    Bytes back;
    EXPECT_EQ(DecodeLz(w.Finish(), 100, &back), -3);
    LzWriter e;
    e.Literal('x');
    e.Match(300, 1);
    Bytes s = e.Finish();
    EXPECT_EQ(DecodeLz(s, 100, &back), -3);  // past the target's end
    s[s.size() - 2] = 10;                    // 16-bit escape below 22
    s[s.size() - 1] = 0;
    EXPECT_EQ(DecodeLz(s, 1000, &back), -3);
    EXPECT_EQ(DecodeLz(Bytes{0, 0, 0, 0}, 100, &back), -3);  // shorter than 5 bytes
    const Bytes lit = {0, 0, 0, 0, 'a', 'b'};
    EXPECT_EQ(DecodeLz(lit, 1, &back), -3);  // literal past the target's end
    const Bytes cut = {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x13};
    EXPECT_EQ(DecodeLz(cut, 100, &back), -3);  // ends inside a token
}

TEST(XpressLz, HostileStreamsStayInBounds) {
    std::vector<std::pair<Bytes, Bytes>> valid;
    for (Kind kind : {Kind::kText, Kind::kRuns, Kind::kCode, Kind::kRandom}) {
        Bytes data = codec_test::MakeData(kind, 3000, 8);
        valid.emplace_back(data, LzCompress(data));
    }
    std::mt19937 rng(13);
    Bytes back;
    for (const auto& [data, s] : valid)
        for (size_t n = 0; n < s.size(); n += 5) {
            const int32_t rc = DecodeLz(Bytes(s.begin(), s.begin() + long(n)), data.size(), &back);
            ASSERT_TRUE(rc == 0 || rc == -3);
            if (rc == 0) {
                ASSERT_EQ(0, std::memcmp(back.data(), data.data(), back.size()));
            }
        }
    for (int i = 0; i < codec_test::kMutations; ++i) {
        const auto& [data, s] = valid[size_t(i) % valid.size()];
        const size_t cap = i % 5 == 0 ? rng() % 4000 : data.size();
        const int32_t rc = DecodeLz(codec_test::Mutate(s, rng), cap, &back);
        ASSERT_TRUE(rc == 0 || rc == -3);
    }
}

}  // namespace
