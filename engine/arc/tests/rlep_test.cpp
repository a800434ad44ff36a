#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "arc/api/compress.h"
#include "arc/compress_factory.h"
#include "core/api/result.h"
#include "enginetest/codec_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Rlep : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(arc::CreateCompressFactory(&m_log, m_mem.get(), &m_factory), api::kOk);
        ASSERT_EQ(m_factory->CreateProvider(api::kCompressRlep, &m_rlep), api::kOk);
    }
    void TearDown() override {
        m_rlep->Destroy();
        m_factory->Destroy();
        EXPECT_TRUE(m_log.records.empty()) << "Rlep reports nothing";
    }

    // The result code; *out holds the produced bytes on success. The
    // destination has guard bytes behind the capacity that must stay.
    uint32_t Pack(const Bytes& in, size_t capacity, Bytes* out) {
        return Run(true, in, capacity, out);
    }
    uint32_t Unpack(const Bytes& in, size_t capacity, Bytes* out) {
        return Run(false, in, capacity, out);
    }

    Bytes MustPack(const Bytes& in) {
        Bytes out;
        EXPECT_EQ(Pack(in, in.size() * 3 / 2 + 8, &out), api::kOk);
        return out;
    }

    codec_test::CountedMemory m_mem;
    codec_test::RecordingLog m_log;
    api::ICompressFactory* m_factory = nullptr;
    api::ICompress* m_rlep = nullptr;

private:
    uint32_t Run(bool pack, const Bytes& in, size_t capacity, Bytes* out) {
        constexpr size_t kGuard = 16;
        // An exactly sized heap copy of the source, so that a read past it
        // is caught by the address sanitizer.
        auto source = std::make_unique<uint8_t[]>(in.size());
        std::copy(in.begin(), in.end(), source.get());
        Bytes dest(capacity + kGuard, 0xA5);
        size_t produced = 0xDEAD;
        uint32_t r =
            pack ? m_rlep->Compress(source.get(), in.size(), dest.data(), capacity, &produced)
                 : m_rlep->Decompress(source.get(), in.size(), dest.data(), capacity, &produced);
        for (size_t i = capacity; i < dest.size(); ++i) {
            EXPECT_EQ(dest[i], 0xA5) << "written past the capacity at " << i;
        }
        if (r == api::kOk) {
            EXPECT_LE(produced, capacity);
            dest.resize(produced);
            *out = dest;
        }
        return r;
    }
};

TEST_F(Rlep, PackedForms) {
    struct Case {
        Bytes in;
        size_t capacity;
        uint32_t rc;
        Bytes out;
    };
    Bytes b300(300, 0x41);
    const Case cases[] = {
        {{0x41, 0x41, 0x41, 0x42}, 5, api::kOk, {0x41, 0x41, 0x03, 0x42}},
        {{0x41, 0x41, 0x41, 0x42}, 4, api::kCompressFailed, {}},
        {b300, 7, api::kOk, {0x41, 0x41, 255, 0x41, 0x41, 45}},
        {b300, 6, api::kCompressFailed, {}},
        {{7, 7}, 4, api::kOk, {7, 7, 2}},
        {{7, 7}, 3, api::kCompressFailed, {}},
        {{7}, 2, api::kOk, {7}},
        {{7}, 1, api::kCompressFailed, {}},
        {{1, 2, 3, 4}, 4, api::kCompressFailed, {}},
        {{1, 2, 3, 4}, 5, api::kOk, {1, 2, 3, 4}},
        {{}, 0, api::kOk, {}},
        {{9}, 0, api::kCompressFailed, {}},
        // 256 equal bytes: a full run and a literal; 257: two runs.
        {Bytes(256, 3), 8, api::kOk, {3, 3, 255, 3}},
        {Bytes(257, 3), 8, api::kOk, {3, 3, 255, 3, 3, 2}},
    };
    for (const Case& c : cases) {
        Bytes out;
        uint32_t r = Pack(c.in, c.capacity, &out);
        EXPECT_EQ(r, c.rc) << "length " << c.in.size() << " capacity " << c.capacity;
        if (r == api::kOk) {
            EXPECT_EQ(out, c.out) << "length " << c.in.size();
        }
    }
}

TEST_F(Rlep, UnpackedForms) {
    struct Case {
        Bytes in;
        size_t capacity;
        uint32_t rc;
        Bytes out;
    };
    const Case cases[] = {
        {{}, 0, api::kOk, {}},
        {{0x41, 0x41, 0x00}, 10, api::kOk, {}},
        {{0x41, 0x41, 0x00, 0x42}, 1, api::kOk, {0x42}},
        {{0x41, 0x41, 0x03, 0x42}, 4, api::kOk, {0x41, 0x41, 0x41, 0x42}},
        {{0x41, 0x41, 0x03, 0x42}, 3, api::kCompressFailed, {}},
        {{0x41, 0x41, 0x03}, 2, api::kCompressFailed, {}},
        {{1, 2, 3}, 2, api::kCompressFailed, {}},
        // Damaged: a run whose count byte is missing.
        {{0x41, 0x41}, 100, api::kCompressFailed, {}},
        {{5, 0x41, 0x41}, 100, api::kCompressFailed, {}},
    };
    for (const Case& c : cases) {
        Bytes out;
        uint32_t r = Unpack(c.in, c.capacity, &out);
        EXPECT_EQ(r, c.rc) << codec_test::Hex(c.in.data(), c.in.size());
        if (r == api::kOk) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST_F(Rlep, RoundTripsRandomAndAdversarialBuffers) {
    std::mt19937 gen(42);
    std::vector<Bytes> inputs;
    for (size_t n : {1, 2, 3, 254, 255, 256, 257, 510, 511, 765, 100000}) {
        inputs.push_back(Bytes(n, 0));
        inputs.push_back(Bytes(n, 0xFF));
    }
    for (int i = 0; i < 200; ++i) {
        // Runs of random lengths, mostly short, sometimes crossing 255.
        Bytes b;
        size_t want = gen() % 3000;
        while (b.size() < want) {
            size_t run = gen() % 8 == 0 ? gen() % 600 : 1 + gen() % 3;
            b.insert(b.end(), run, static_cast<uint8_t>(gen() % 4));
        }
        inputs.push_back(b);
    }
    inputs.push_back(codec_test::RandomBytes(10000, 1));
    Bytes alternating;
    for (int i = 0; i < 1000; ++i) {
        alternating.push_back(i & 1 ? 0x41 : 0x42);
    }
    inputs.push_back(alternating);

    for (const Bytes& in : inputs) {
        Bytes packed = MustPack(in);
        // Exactly the room the packer insists on, and one byte less.
        Bytes again;
        ASSERT_EQ(Pack(in, packed.size() + 1, &again), api::kOk);
        EXPECT_EQ(again, packed);
        if (!in.empty()) {
            EXPECT_EQ(Pack(in, packed.size(), &again), api::kCompressFailed);
        }
        Bytes back;
        ASSERT_EQ(Unpack(packed, in.size(), &back), api::kOk) << in.size();
        EXPECT_EQ(back, in);
        if (!in.empty()) {
            EXPECT_EQ(Unpack(packed, in.size() - 1, &back), api::kCompressFailed);
        }
    }
}

// Streams of random bytes (with many equal neighbours) are either unpacked
// within the capacity or refused; the guard bytes and the sanitizer catch
// any access outside the buffers.
TEST_F(Rlep, DamagedStreamsNeverOverrun) {
    std::mt19937 gen(7);
    for (int i = 0; i < 3000; ++i) {
        Bytes in(gen() % 40);
        for (auto& b : in) {
            b = static_cast<uint8_t>(gen() % 3);
        }
        Bytes out;
        Unpack(in, gen() % 64, &out);
    }
}

}  // namespace
