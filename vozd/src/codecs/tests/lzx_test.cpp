/*
 * Checks the LZX chunk decoder against chunks that libwim compressed, against stored blocks
 * assembled bit by bit here, and against cut or mutated input. Most tests go through a wrapper
 * that prepares one workspace for a window order and then decodes chunk after chunk with it, so
 * the same workspace also serves calls that follow a failed one. The wrapper checks the reported
 * output size, while the tests compare return codes and decoded bytes. The handmade blocks pass
 * through a bit writer that must be aligned before raw bytes are appended.
 */
#include "vozd/src/lzx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "vozd/src/codecs/tests/codec_data.h"
#include "vozd/src/codecs/tests/wim_oracle.h"

namespace {

using codec_test::Bytes;
using codec_test::Kind;

// The workspace is initialised once, in the constructor, and reused by each Decode, so state that
// wrongly survives a chunk or a failure can show up in the next call.
class LzxDecoder {
public:
    explicit LzxDecoder(uint32_t order) {
        uint32_t comp = 1, decomp = 0;
        EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeLzx(1, &comp, &decomp), 0);
        EXPECT_EQ(comp, 0u);
        EXPECT_EQ(decomp, 11119u);
        // One byte off 8-byte alignment: the decoder aligns inside the size.
        m_storage = std::make_unique<uint8_t[]>(decomp + 1);
        // Points into m_storage without owning it; the spare byte allocated above makes up for the
        // shift, leaving exactly decomp bytes.
        m_ws = m_storage.get() + 1;
        EXPECT_EQ(VOZD::InitDecompressWorkSpaceLzx(nullptr, m_ws, order), 0);
    }
    // Source and target are copied to heap blocks of exactly the given sizes, so a memory checker
    // can notice an access even one byte outside. On failure `out` ends up empty.
    int32_t Decode(const Bytes& src, size_t size, Bytes* out) {
        auto in = std::make_unique<uint8_t[]>(src.size());
        if (!src.empty())
            std::memcpy(in.get(), src.data(), src.size());
        auto dst = std::make_unique<uint8_t[]>(size);
        // A nonzero start value shows whether a failing call really resets the count to 0.
        uint32_t produced = 7;
        const int32_t rc = VOZD::DeCompressBufferLzx(nullptr, dst.get(), uint32_t(size), in.get(),
                                                     uint32_t(src.size()), &produced, m_ws);
        EXPECT_EQ(produced, rc == 0 ? size : 0u);
        out->assign(dst.get(), dst.get() + (rc == 0 ? size : 0));
        return rc;
    }

private:
    std::unique_ptr<uint8_t[]> m_storage;
    void* m_ws;
};

// 16-bit little-endian words, most significant bit first.
class BitWriter {
public:
    // Bits enter at the low end, so after 16 of them the first one stands at bit 15. Between calls
    // m_bits stays within 0 to 15.
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            m_word = uint16_t((m_word << 1) | ((value >> i) & 1));
            if (++m_bits == 16)
                Flush();
        }
    }
    // Pads with 1 to 16 zero bits to the next word, as before a stored block.
    void Align() { Put(0, 16 - m_bits); }
    // Goes straight to m_out, past any bits pending in m_word. Without Align first, those bits
    // would land behind these bytes.
    void Bytes32(uint32_t v) {
        for (int k = 0; k < 4; ++k)
            m_out.push_back(uint8_t(v >> (8 * k)));
    }
    Bytes& out() { return m_out; }

private:
    void Flush() {
        m_out.push_back(uint8_t(m_word));
        m_out.push_back(uint8_t(m_word >> 8));
        m_word = 0;
        m_bits = 0;
    }
    Bytes m_out;
    uint16_t m_word = 0;
    int m_bits = 0;
};

// Type 3, a 0 bit to say that a size follows, then the size in 16 bits, so data must be shorter
// than 65536 bytes. For 301 (0x12D) the words are 0x6012 and 0xD000, stored as 12 60 00 D0; with
// three distances, the data and one padding byte the block takes 4 + 12 + 301 + 1 = 318 bytes.
Bytes StoredBlock(const Bytes& data, uint32_t r0, uint32_t r1, uint32_t r2) {
    BitWriter w;
    w.Put(3, 3);
    w.Put(0, 1);
    w.Put(uint32_t(data.size()), 16);
    w.Align();
    w.Bytes32(r0);
    w.Bytes32(r1);
    w.Bytes32(r2);
    w.out().insert(w.out().end(), data.begin(), data.end());
    // Keeps the block's length even, so that a following block starts on a word boundary.
    if (data.size() & 1)
        w.out().push_back(0);
    return w.out();
}

TEST(Lzx, TablesAndWindowOrders) {
    EXPECT_EQ(VOZD::lzx_extra_offset_bits[0], 0);
    EXPECT_EQ(VOZD::lzx_extra_offset_bits[4], 1);
    EXPECT_EQ(VOZD::lzx_extra_offset_bits[35], 16);
    EXPECT_EQ(VOZD::lzx_extra_offset_bits[36], 17);
    EXPECT_EQ(VOZD::lzx_extra_offset_bits[49], 17);
    // Bases are shifted by -2: slots 0 to 2 stand for the repeat distances, and slot 3 starts at
    // distance 1.
    EXPECT_EQ(VOZD::lzx_offset_slot_base[0], -2);
    EXPECT_EQ(VOZD::lzx_offset_slot_base[3], 1);
    EXPECT_EQ(VOZD::lzx_offset_slot_base[49], 1966078);
    // Each slot must start where the previous one ends, without gap or overlap. Slot 49 then
    // reaches 1966078 + 131071 = 2097149, just under 2^21.
    for (int i = 1; i < 50; ++i)
        EXPECT_EQ(VOZD::lzx_offset_slot_base[i],
                  VOZD::lzx_offset_slot_base[i - 1] + (1 << VOZD::lzx_extra_offset_bits[i - 1]))
            << i;
    uint8_t ws[11119];
    // 14 and 22 lie just outside the accepted orders, 15 to 21.
    EXPECT_EQ(VOZD::InitDecompressWorkSpaceLzx(nullptr, ws, 14), -1);
    EXPECT_EQ(VOZD::InitDecompressWorkSpaceLzx(nullptr, ws, 22), -1);
    EXPECT_EQ(VOZD::InitDecompressWorkSpaceLzx(nullptr, nullptr, 15), -1);
    uint32_t a, b;
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeLzx(1, nullptr, &b), -1);
    EXPECT_EQ(VOZD::GetCompressWorkSpaceSizeLzx(2, &a, &b), -1);
    uint8_t out[4];
    uint32_t produced = 9;
    EXPECT_EQ(VOZD::DeCompressBufferLzx(nullptr, out, 4, out, 4, &produced, nullptr), -1);
    ASSERT_EQ(VOZD::InitDecompressWorkSpaceLzx(nullptr, ws, 15), 0);
    // An empty chunk is valid: no source bytes and no output count as success.
    EXPECT_EQ(VOZD::DeCompressBufferLzx(nullptr, out, 0, out, 0, &produced, ws), 0);
    EXPECT_EQ(produced, 0u);
}

// Chunks libwim made for every window order decode to their input.
TEST(Lzx, DecodesLibwimChunksForEveryWindowOrder) {
    for (uint32_t order = 15; order <= 21; ++order) {
        LzxDecoder dec(order);
        const size_t block = size_t(1) << order;
        for (Kind kind : {Kind::kText, Kind::kRandom, Kind::kRuns, Kind::kCode}) {
            for (size_t size : {block, block - 1234, size_t(5000)}) {
                for (unsigned level : {20u, 50u, 100u}) {
                    if (level != 50 && order > 17 && size != 5000)
                        continue;  // the large windows once per data kind
                    SCOPED_TRACE(testing::Message()
                                 << "order " << order << " " << codec_test::KindName(kind)
                                 << " size " << size << " level " << level);
                    const Bytes data = codec_test::MakeData(kind, size, order * 7 + level);
                    // The extra room lets incompressible data grow; for 5000 bytes it is 10346. An
                    // empty result would mean that libwim failed, not the decoder.
                    const Bytes c = codec_test::WimCompress(WIMLIB_COMPRESSION_TYPE_LZX, block,
                                                            level, data, size + size / 4 + 4096);
                    ASSERT_FALSE(c.empty());
                    Bytes back;
                    ASSERT_EQ(dec.Decode(c, size, &back), 0);
                    ASSERT_TRUE(back == data);
                }
            }
        }
    }
}

TEST(Lzx, StoredBlockNeedsNonZeroRepeatDistances) {
    LzxDecoder dec(15);
    // The odd length brings the padding byte into play.
    const Bytes data = codec_test::MakeData(Kind::kText, 301, 2);
    Bytes back;
    ASSERT_EQ(dec.Decode(StoredBlock(data, 1, 1, 1), data.size(), &back), 0);
    EXPECT_EQ(back, data);
    // Only the first two distances are tried with zero.
    EXPECT_EQ(dec.Decode(StoredBlock(data, 1, 0, 1), data.size(), &back), -1);
    EXPECT_EQ(dec.Decode(StoredBlock(data, 0, 1, 1), data.size(), &back), -1);
    // Two stored blocks in one chunk: the odd first one is followed by its
    // padding byte, and the bit stream restarts behind it.
    const Bytes more = codec_test::MakeData(Kind::kText, 300, 3);
    Bytes two = StoredBlock(data, 1, 1, 1), second = StoredBlock(more, 5, 6, 7);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(dec.Decode(two, data.size() + more.size(), &back), 0);
    Bytes both = data;
    both.insert(both.end(), more.begin(), more.end());
    EXPECT_EQ(back, both);
}

// A stored block marks the chunk for call translation: absolute targets
// become relative again, except near the chunk's end.
TEST(Lzx, CallTranslationAfterDecoding) {
    LzxDecoder dec(15);
    // The filler differs from 0xE8, and so do the planted operand bytes, so only the five calls
    // below can be translated.
    Bytes data(64, 0x90);
    auto put = [&](size_t p, uint32_t v) {
        data[p] = 0xE8;
        for (int k = 0; k < 4; ++k)
            data[p + 1 + size_t(k)] = uint8_t(v >> (8 * k));
    };
    put(20, 100);            // 0 <= v < 12000000: v - p
    put(40, uint32_t(-10));  // negative, p + v >= 0: v + 12000000
    put(30, uint32_t(-35));  // p + v < 0: unchanged
    put(8, 12000000);        // too large: unchanged
    put(56, 100);            // within the last 10 bytes: unchanged
    Bytes want = data;
    // Rewrites the operand only; the 0xE8 in front of it stays. Position 20 gets 100 - 20 = 80,
    // position 40 gets -10 + 12000000 = 11999990.
    auto le = [&](size_t p, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            want[p + 1 + size_t(k)] = uint8_t(v >> (8 * k));
    };
    le(20, 80);
    le(40, 11999990);
    Bytes back;
    ASSERT_EQ(dec.Decode(StoredBlock(data, 1, 1, 1), data.size(), &back), 0);
    EXPECT_EQ(back, want);
}

TEST(Lzx, CorruptChunksFail) {
    LzxDecoder dec(15);
    const Bytes data = codec_test::MakeData(Kind::kText, 300, 2);
    Bytes stored = StoredBlock(data, 1, 1, 1);
    Bytes back;
    // Block larger than the chunk, block type 0 and 7, a cut stored block.
    EXPECT_EQ(dec.Decode(stored, 299, &back), -1);
    for (uint8_t type : {0, 7}) {
        Bytes t = stored;
        // Words are little-endian, so byte 1 holds the first bits of the stream, and its top three
        // are the block type.
        t[1] = uint8_t((t[1] & 0x1F) | (type << 5));
        EXPECT_EQ(dec.Decode(t, 300, &back), -1) << int(type);
    }
    EXPECT_EQ(dec.Decode(Bytes(stored.begin(), stored.end() - 10), 300, &back), -1);
    // A block size of zero.
    BitWriter w;
    // A valid type, followed by 17 zeros: the flag bit and a 16-bit size of 0.
    w.Put(1, 3);
    w.Put(0, 17);
    w.Align();
    EXPECT_EQ(dec.Decode(w.out(), 300, &back), -1);
    // An empty source for a non-empty chunk.
    EXPECT_EQ(dec.Decode(Bytes{}, 300, &back), -1);
}

// Truncated and mutated libwim chunks give 0 or -1 and stay inside the
// exact-size buffers.
TEST(Lzx, HostileChunksStayInBounds) {
    LzxDecoder dec(16);
    std::vector<std::pair<Bytes, Bytes>> valid;  // (data, chunk)
    for (Kind kind : {Kind::kText, Kind::kRuns, Kind::kCode, Kind::kRandom})
        for (unsigned level : {50u, 100u}) {
            Bytes data = codec_test::MakeData(kind, 6000, level);
            valid.emplace_back(data, codec_test::WimCompress(WIMLIB_COMPRESSION_TYPE_LZX, 65536,
                                                             level, data, 9000));
            ASSERT_FALSE(valid.back().second.empty());
        }
    Bytes back;
    for (const auto& [data, chunk] : valid) {
        // At least three bytes are missing from each cut. Success is still allowed, but only with
        // the complete, correct data.
        for (size_t n = 0; n + 2 < chunk.size(); ++n) {
            const int32_t rc =
                dec.Decode(Bytes(chunk.begin(), chunk.begin() + long(n)), data.size(), &back);
            ASSERT_TRUE(rc == -1 || (rc == 0 && back == data)) << n;
        }
    }
    // The fixed seed makes the mutations repeatable.
    std::mt19937 rng(11);
    for (int i = 0; i < codec_test::kMutations; ++i) {
        const auto& [data, chunk] = valid[size_t(i) % valid.size()];
        // Every fifth round asks for 1 to 8000 bytes instead of the true 6000, so the target can
        // be too small or too large for the chunk.
        const size_t size = i % 5 == 0 ? rng() % 8000 + 1 : data.size();
        // A mutated chunk may still decode, to other data, so the content isn't compared.
        const int32_t rc = dec.Decode(codec_test::Mutate(chunk, rng), size, &back);
        ASSERT_TRUE(rc == 0 || rc == -1);
    }
}

}  // namespace
