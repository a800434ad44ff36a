// The factory and the none, zlib and LZ4 providers; zlib and LZ4 output is
// checked with zlib-flate and Debian's python3-lz4.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "arc/api/compress.h"
#include "arc/compress_factory.h"
#include "core/api/result.h"
#include "enginetest/codec_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The log takes codes as int32_t, so expected values get the same cast the providers and the
// factory use.
constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

constexpr const char* kPython = "/usr/bin/python3";

// Text-like data that compresses well, with some noise.
Bytes Compressible(size_t n, uint32_t seed) {
    Bytes noise = codec_test::RandomBytes(n, seed);
    const char* words[] = {"block ", "device ", "sector ", "volume ", "cluster ", "\n"};
    Bytes out;
    // Each pass adds at least one byte, so the loop ends; for n = 0 it is never entered and the %
    // n below never divides by zero.
    for (size_t i = 0; out.size() < n; ++i) {
        const char* w = words[noise[i % n] % 6];
        out.insert(out.end(), w, w + std::strlen(w));
        // 8 of the 256 byte values pass, so roughly one word in 32 is followed by a noise byte.
        if (noise[(i * 7) % n] < 8) {
            out.push_back(noise[(i * 13) % n]);
        }
    }
    // Cuts the last word so the size is exactly n.
    out.resize(n);
    return out;
}

// Gives each test its own memory manager, log, directory and factory, so error counts start from
// zero. Tests destroy the providers they create; the factory goes in TearDown, while the log and
// memory it points to still exist.
class Compression : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(arc::CreateCompressFactory(&m_log, m_mem.get(), &m_factory), api::kOk);
    }
    void TearDown() override { m_factory->Destroy(); }

    api::ICompress* Provider(uint32_t type) {
        // CreateProvider leaves this null on failure, so a caller can still test the result.
        api::ICompress* p = nullptr;
        EXPECT_EQ(m_factory->CreateProvider(type, &p), api::kOk);
        return p;
    }

    // Compresses into a buffer of the given capacity; empty on failure.
    Bytes Pack(api::ICompress* p, const Bytes& in, size_t capacity, uint32_t* rc = nullptr) {
        // The extra byte keeps data() non-null even for capacity 0, where a null pointer would be
        // refused before the codec ran. The provider is told only the real capacity.
        Bytes out(capacity + 1);
        size_t produced = 0;
        // An empty vector may return a null data(), which providers refuse as invalid; this
        // address lets a zero length reach the codec.
        static const uint8_t kNothing = 0;
        const uint8_t* src = in.empty() ? &kNothing : in.data();
        uint32_t r = p->Compress(src, in.size(), out.data(), capacity, &produced);
        if (rc != nullptr) {
            *rc = r;
        }
        // A provider that succeeds with no output also yields an empty result, so a caller that
        // must tell the two apart passes rc.
        if (r != 0) {
            return {};
        }
        EXPECT_LE(produced, capacity);
        out.resize(produced);
        return out;
    }

    // Needs both the interpreter and an importable lz4.block module.
    static bool HavePythonLz4() {
        return codec_test::HaveTool(kPython) &&
               codec_test::Run(std::string(kPython) + " -c 'import lz4.block'");
    }

    codec_test::CountedMemory m_mem;
    codec_test::RecordingLog m_log;
    codec_test::TempDir m_dir;
    api::ICompressFactory* m_factory = nullptr;
};

TEST(CompressFactory, CreationNeedsAllThreeArguments) {
    codec_test::CountedMemory mem;
    codec_test::RecordingLog log;
    api::ICompressFactory* f = nullptr;
    EXPECT_EQ(arc::CreateCompressFactory(nullptr, mem.get(), &f), api::kErrInvalid);
    EXPECT_EQ(arc::CreateCompressFactory(&log, nullptr, &f), api::kErrInvalid);
    EXPECT_EQ(arc::CreateCompressFactory(&log, mem.get(), nullptr), api::kErrInvalid);
    // Three calls were refused but two were logged: the first one had no log to write to.
    EXPECT_EQ(log.Errors(Code(api::kErrInvalid)), 2u);
    // With a limit of 0 even the factory object cannot be allocated.
    codec_test::LimitedMemory none(mem.get(), 0);
    EXPECT_EQ(arc::CreateCompressFactory(&log, &none, &f), api::kErrNoMemory);
    EXPECT_EQ(log.Errors(Code(api::kErrNoMemory)), 1u);
}

TEST_F(Compression, ProviderTypesAndTheirFailures) {
    for (uint32_t type = 0; type <= 4; ++type) {
        api::ICompress* p = Provider(type);
        ASSERT_NE(p, nullptr);
        // Any level is accepted at this point; a codec that dislikes it fails or clamps later,
        // when it compresses.
        EXPECT_EQ(p->SetCompressLevel(0xFFFFFFFF), 0);
        p->Destroy();
    }
    api::ICompress* p = nullptr;
    // 0x10002 has 2, the LZ4 type, in its low 16 bits, so it would be accepted if the type were
    // ever cut to 16 bits.
    for (uint32_t type : {5u, 0x10002u, 0xFFFFFFFFu}) {
        EXPECT_EQ(m_factory->CreateProvider(type, &p), api::kErrNotSupported) << type;
    }
    EXPECT_EQ(m_factory->CreateProvider(0, nullptr), api::kErrInvalid);
    EXPECT_EQ(m_log.Errors(Code(api::kErrNotSupported)), 3u);
    EXPECT_EQ(m_log.Errors(Code(api::kErrInvalid)), 1u);

    // The one allocation allowed goes to the factory, so creation succeeds and the provider is
    // what runs out of memory.
    codec_test::LimitedMemory some(m_mem.get(), 1);
    api::ICompressFactory* f = nullptr;
    ASSERT_EQ(arc::CreateCompressFactory(&m_log, &some, &f), api::kOk);
    EXPECT_EQ(f->CreateProvider(1, &p), api::kErrNoMemory);
    EXPECT_EQ(m_log.Errors(Code(api::kErrNoMemory)), 1u);
    f->Destroy();
}

TEST_F(Compression, NullBuffersAreRefusedByEveryProvider) {
    uint8_t buf[16] = {};
    for (uint32_t type = 0; type <= 4; ++type) {
        api::ICompress* p = Provider(type);
        size_t produced = 0;
        EXPECT_EQ(p->Compress(nullptr, 4, buf, sizeof(buf), &produced), api::kErrInvalid);
        EXPECT_EQ(p->Compress(buf, 4, nullptr, sizeof(buf), &produced), api::kErrInvalid);
        EXPECT_EQ(p->Decompress(nullptr, 4, buf, sizeof(buf), &produced), api::kErrInvalid);
        EXPECT_EQ(p->Decompress(buf, 4, nullptr, sizeof(buf), &produced), api::kErrInvalid);
        p->Destroy();
    }
    // Five providers with four refused calls each make 20, so a refusal is logged exactly once.
    EXPECT_EQ(m_log.Errors(Code(api::kErrInvalid)), 20u);
}

TEST_F(Compression, NoneCopiesAndRefusesASmallDestination) {
    api::ICompress* p = Provider(api::kCompressNone);
    Bytes in = codec_test::RandomBytes(100, 1);
    EXPECT_EQ(Pack(p, in, 100), in);
    EXPECT_EQ(Pack(p, in, 4096), in);
    // One byte too small, and filled with a pattern so that any write would show.
    Bytes out(99, 0xEE);
    size_t produced = 0;
    EXPECT_EQ(p->Compress(in.data(), in.size(), out.data(), out.size(), &produced),
              api::kErrBufferTooSmall);
    EXPECT_EQ(produced, 100u) << "the needed size";
    EXPECT_EQ(out, Bytes(99, 0xEE)) << "nothing written";
    EXPECT_EQ(p->Decompress(in.data(), in.size(), out.data(), out.size(), &produced),
              api::kErrBufferTooSmall);
    // Covers two things at once: a null produced pointer is accepted, and 50 bytes fit where 100
    // did not.
    EXPECT_EQ(p->Decompress(in.data(), 50, out.data(), out.size(), nullptr), api::kOk);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 50, out.begin()));
    p->Destroy();
}

TEST_F(Compression, ZlibLevelsRoundTripAndInflateWithZlibFlate) {
    ORV_REQUIRE_TOOL("zlib-flate");
    Bytes in = Compressible(200000, 5);
    struct Case {
        const char* name;
        bool set;
        uint32_t level;
    };
    // The first two cases have the same level and differ only in whether it was set: unset must
    // compress with zlib's default, while an explicit 0 must store.
    const Case cases[] = {{"default", false, 0},
                          {"stored", true, 0},
                          {"fast", true, 1},
                          {"six", true, 6},
                          {"best", true, 9}};
    for (const Case& c : cases) {
        api::ICompress* p = Provider(api::kCompressZlib);
        if (c.set) {
            p->SetCompressLevel(c.level);
        }
        // compressBound is zlib's upper limit for the packed size, so even level 0, which outgrows
        // its input, fits.
        Bytes packed = Pack(p, in, compressBound(in.size()));
        ASSERT_FALSE(packed.empty()) << c.name;
        if (c.set && c.level == 0) {
            EXPECT_GT(packed.size(), in.size()) << "level 0 stores";
        } else {
            EXPECT_LT(packed.size(), in.size() / 3) << c.name << " compresses";
        }
        // An independent inflater, and our own.
        m_dir.Write("z", packed.data(), packed.size());
        ASSERT_TRUE(codec_test::Run("zlib-flate -uncompress < '" + m_dir.Path("z") + "' > '" +
                                    m_dir.Path("z.out") + "'"));
        EXPECT_EQ(m_dir.Read("z.out"), in) << c.name;
        Bytes back(in.size());
        size_t produced = 0;
        ASSERT_EQ(p->Decompress(packed.data(), packed.size(), back.data(), back.size(), &produced),
                  api::kOk);
        EXPECT_EQ(produced, in.size());
        EXPECT_EQ(back, in);
        p->Destroy();
    }
    // Data made by zlib-flate comes back through our provider.
    m_dir.Write("plain", in.data(), in.size());
    ASSERT_TRUE(codec_test::Run("zlib-flate -compress < '" + m_dir.Path("plain") + "' > '" +
                                m_dir.Path("plain.z") + "'"));
    Bytes theirs = m_dir.Read("plain.z");
    api::ICompress* p = Provider(api::kCompressZlib);
    // Sized exactly to the original, so a full destination must not count as a failure.
    Bytes back(in.size());
    size_t produced = 0;
    ASSERT_EQ(p->Decompress(theirs.data(), theirs.size(), back.data(), back.size(), &produced),
              api::kOk);
    EXPECT_EQ(back, in);
    p->Destroy();
}

TEST_F(Compression, ZlibFailuresAreLoggedWithZlibsCode) {
    api::ICompress* p = Provider(api::kCompressZlib);
    Bytes in = Compressible(5000, 9);
    Bytes packed = Pack(p, in, compressBound(in.size()));
    ASSERT_FALSE(packed.empty());
    // A marker value that no call below may change, since the produced length is written only on
    // success; it is checked at the end.
    size_t produced = 12345;
    Bytes out(in.size());

    // Destination too small, damaged stream, cut stream, level out of range.
    EXPECT_EQ(p->Decompress(packed.data(), packed.size(), out.data(), 100, &produced),
              api::kCompressFailed);
    // 5000 bytes do not fit into 100, which zlib reports as Z_BUF_ERROR. This count and the next
    // are checked before the later failures, which may add entries of their own.
    EXPECT_EQ(m_log.Errors(Z_BUF_ERROR), 1u);
    Bytes damaged = packed;
    // Inverting the first byte spoils the zlib header, so the stream is rejected as bad data
    // before any output.
    damaged[0] ^= 0xFF;
    EXPECT_EQ(p->Decompress(damaged.data(), damaged.size(), out.data(), out.size(), &produced),
              api::kCompressFailed);
    EXPECT_EQ(m_log.Errors(Z_DATA_ERROR), 1u);
    // Only the failure is checked for a cut stream, not which zlib code gets logged.
    EXPECT_EQ(p->Decompress(packed.data(), packed.size() / 2, out.data(), out.size(), &produced),
              api::kCompressFailed);
    EXPECT_EQ(p->Compress(in.data(), in.size(), out.data(), 10, &produced), api::kCompressFailed);
    // zlib's levels end at 9. The provider stores 10 without complaint, and the error appears only
    // when Compress hands it to the library.
    p->SetCompressLevel(10);
    EXPECT_EQ(p->Compress(in.data(), in.size(), out.data(), out.size(), &produced),
              api::kCompressFailed);
    EXPECT_EQ(m_log.Errors(Z_STREAM_ERROR), 1u);
    EXPECT_EQ(produced, 12345u) << "no length on failure";
    p->Destroy();
}

// Our LZ4 blocks decode with python3-lz4, and its blocks with us.
TEST_F(Compression, Lz4BlocksInteroperateWithPythonLz4) {
    if (!HavePythonLz4()) {
        ORV_TOOL_MISSING("Debian's python3-lz4 (/usr/bin/python3, lz4.block) is not installed");
    }
    Bytes in = Compressible(300000, 11);
    struct Case {
        uint32_t type;
        bool set;
        uint32_t level;
    };
    // The order matters: the index names the files b0 to b4 and o0 to o4, and the size comparison
    // below uses entry 0 (fast) and entry 3 (level 12). Level 1000 checks that a value above the
    // maximum is clamped and still gives a valid block.
    const Case cases[] = {{api::kCompressLz4, false, 0},
                          {api::kCompressLz4HC, false, 0},
                          {api::kCompressLz4HC, true, 1},
                          {api::kCompressLz4HC, true, 12},
                          {api::kCompressLz4HC, true, 1000}};
    // The script unpacks each b file into an o file and packs the plain data into "theirs". It is
    // told the original size, and uses store_size=False, because our blocks are bare and have no
    // length in front.
    std::string script =
        "import lz4.block,sys\nd=sys.argv[1]\nn=" + std::to_string(in.size()) +
        "\nfor i in range(" + std::to_string(std::size(cases)) +
        "):\n  b=open(d+'/b%d'%i,'rb').read()\n"
        "  open(d+'/o%d'%i,'wb').write(lz4.block.decompress(b,uncompressed_size=n))\n"
        "p=open(d+'/plain','rb').read()\n"
        "open(d+'/theirs','wb').write(lz4.block.compress(p,store_size=False))\n";
    m_dir.Write("script.py", script.data(), script.size());
    m_dir.Write("plain", in.data(), in.size());
    std::vector<Bytes> packed;
    for (size_t i = 0; i < std::size(cases); ++i) {
        api::ICompress* p = Provider(cases[i].type);
        if (cases[i].set) {
            p->SetCompressLevel(cases[i].level);
        }
        // At this capacity LZ4 compression cannot fail for lack of room.
        packed.push_back(Pack(p, in, LZ4_compressBound(static_cast<int>(in.size()))));
        ASSERT_FALSE(packed.back().empty());
        EXPECT_LT(packed.back().size(), in.size() / 2);
        m_dir.Write("b" + std::to_string(i), packed.back().data(), packed.back().size());
        p->Destroy();
    }
    ASSERT_TRUE(codec_test::Run(std::string(kPython) + " '" + m_dir.Path("script.py") + "' '" +
                                m_dir.path() + "'"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(m_dir.Read("o" + std::to_string(i)), in) << "case " << i;
    }
    // High compression at a high level is smaller than the fast one.
    EXPECT_LT(packed[3].size(), packed[0].size());

    Bytes theirs = m_dir.Read("theirs");
    // Both types use the same Decompress, as a block does not depend on which compressor made it.
    for (uint32_t type : {api::kCompressLz4, api::kCompressLz4HC}) {
        api::ICompress* p = Provider(type);
        Bytes back(in.size());
        size_t produced = 0;
        ASSERT_EQ(p->Decompress(theirs.data(), theirs.size(), back.data(), back.size(), &produced),
                  api::kOk);
        EXPECT_EQ(produced, in.size());
        EXPECT_EQ(back, in);
        p->Destroy();
    }
}

TEST_F(Compression, Lz4Failures) {
    api::ICompress* p = Provider(api::kCompressLz4);
    Bytes in = codec_test::RandomBytes(1000, 13);  // does not compress
    uint32_t rc = 0;
    // 1000 random bytes cannot shrink into 500, so LZ4 returns 0 and the provider logs -1.
    EXPECT_TRUE(Pack(p, in, 500, &rc).empty());
    EXPECT_EQ(rc, api::kCompressFailed);
    EXPECT_EQ(m_log.Errors(-1), 1u);

    // An empty block, a block that decodes to nothing, a damaged block and a
    // destination too small: each a warning, never a crash.
    Bytes packed = Pack(p, in, 2000);
    ASSERT_FALSE(packed.empty());
    Bytes out(in.size());
    size_t produced = 0;
    // Gives the empty block a real address, so the call gets past the null check and fails in the
    // decoder.
    uint8_t zero = 0;
    EXPECT_EQ(p->Decompress(&zero, 0, out.data(), out.size(), &produced), api::kCompressFailed);
    Bytes empty = Pack(p, Bytes{}, 16);
    // LZ4 packs empty input into a single token byte. Decoding it gives length 0, which the
    // provider treats as a failure.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(p->Decompress(empty.data(), empty.size(), out.data(), out.size(), &produced),
              api::kCompressFailed);
    EXPECT_EQ(p->Decompress(packed.data(), packed.size(), out.data(), 999, &produced),
              api::kCompressFailed);
    // Half of the block is missing, so the literals it announces run past its end.
    Bytes cut(packed.begin(), packed.begin() + 500);
    EXPECT_EQ(p->Decompress(cut.data(), cut.size(), out.data(), out.size(), &produced),
              api::kCompressFailed);
    // Counts the four failed Decompress calls above: empty block, block of nothing, destination
    // one byte short, and cut block. The failed Compress is left out because it was logged as an
    // error.
    size_t warnings = 0;
    for (const auto& r : m_log.records) {
        if (!r.error && r.text == "LZ4_decompress_safe error") {
            EXPECT_EQ(r.type, api::kLogWarning);
            EXPECT_EQ(r.indent, 0);
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 4u);
    p->Destroy();
}

}  // namespace
