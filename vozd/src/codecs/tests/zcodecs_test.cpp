// The decompressors of compressed file data: streams made by independent
// tools (python3's zlib, the zstd command, Debian's python3-lzo) decode to
// their sources; LZFSE containers are assembled here from the format; damaged
// streams give the documented codes and never touch memory outside the
// buffers (each buffer is its own exactly sized heap block, so the sanitizer
// sees any stray access).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/codecs/lzfse_compression.h"
#include "vozd/src/codecs/lzo/ulzo.h"
#include "vozd/src/codecs/zlib_compressor.h"
#include "vozd/src/codecs/zstd_compression.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;

Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string ToString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// --- data kinds -------------------------------------------------------------

Bytes Text(size_t n, uint32_t seed) {
    // The index below is drawn modulo 10, so the modulus has to follow the number of words here.
    // So few words repeat often, which lets the encoders shrink the longer samples well.
    static const char* const kWords[] = {"volume ", "extent ", "inode ",  "block ",   "the ",
                                         "data\n",  "of ",     "sector ", "cluster ", "file, "};
    // The C++ standard fixes the output sequence of mt19937, so one size and seed give the same
    // bytes on each run and platform, and a failing sample can be made again.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char* w = kWords[rng() % 10];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // Whole words are appended, so the loop can overshoot by up to 7 bytes (the longest word has
    // 8) and the cut brings the size back to n. For n = 1 one word goes in and its first letter
    // stays; for n = 0 the loop does not run.
    out.resize(n);
    return out;
}

// Keeps the low byte of each 32-bit draw. Such data has no repeats worth coding, which drives the
// encoders into their stored or literal forms.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

Bytes Zeros(size_t n) {
    return Bytes(n, 0);
}

struct Sample {
    std::string name;
    Bytes data;
};

std::vector<Sample> Samples() {
    std::vector<Sample> out;
    // Size 0 brings null pointers into Run, and 300001 exceeds both deflate's 32 KiB window and
    // zstd's 128 KiB block, so the decoders have to work beyond those limits as well.
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{100}, size_t{4096}, size_t{65536}, size_t{300001}}) {
        const std::string s = std::to_string(n);
        // The seed changes with the size. With one common seed the text of a small size would just
        // be the beginning of the text of a larger one.
        out.push_back({"text" + s, Text(n, static_cast<uint32_t>(n) + 1)});
        out.push_back({"random" + s, Random(n, static_cast<uint32_t>(n) + 2)});
        out.push_back({"zeros" + s, Zeros(n)});
    }
    return out;
}

// --- independent encoders ---------------------------------------------------

const char* DebianPython() {
    // The system interpreter goes first because Debian's python3-lzo installs its module for that
    // one; another python3 found earlier on the PATH may be unable to import it.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

bool HavePythonLzo() {
    // The shell command ends with 0 only when the import succeeds. A missing module and a missing
    // interpreter both give another status, so one comparison covers both.
    return RunShell(std::string(DebianPython()) + " -c 'import lzo' 2>/dev/null") == 0;
}

// Writes every sample to a file of its name, runs `command` in the folder
// with the names appended, and reads back each name + `suffix`.
std::vector<Bytes> Encode(const std::vector<Sample>& samples, const std::string& command,
                          const std::string& suffix) {
    TempDir dir;
    // The folder is quoted but the sample names are appended as they are, so a name must hold no
    // spaces or shell characters. Names such as "text300001" meet this.
    std::string cmd = "cd " + Quote(dir.path()) + " && " + command;
    for (const Sample& s : samples) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void; after a failed write the run goes on and the tests see the wrong bytes.
        EXPECT_TRUE(WriteFile(dir / s.name, ToString(s.data)));
        cmd += " " + s.name;
    }
    std::string output;
    EXPECT_EQ(RunShell(cmd, &output), 0) << output;
    std::vector<Bytes> out;
    for (const Sample& s : samples) {
        // Results are collected in the order of the samples, so element i of the result belongs to
        // samples[i]; the tests walk both vectors with one index.
        out.push_back(ToBytes(ReadFile(dir / (s.name + suffix))));
    }
    return out;
}

// python3's zlib, stored behind 0xFF where deflate does not shrink the data,
// as the file systems' writers do.
std::vector<Bytes> PythonZlib(const std::vector<Sample>& samples) {
    // The mark 0xFF cannot be mistaken for a zlib header: the low four bits of a zlib stream's
    // first byte hold the method, 8 for deflate, and in 0xFF they are 15. The length comparison is
    // strict, so empty data, whose zlib stream takes 8 bytes, becomes the single byte 0xFF.
    return Encode(
        samples,
        std::string(DebianPython()) +
            " -c 'import sys, zlib\n"
            "for n in sys.argv[1:]:\n"
            "    d = open(n, \"rb\").read()\n"
            "    c = zlib.compress(d, 9)\n"
            "    open(n + \".z\", \"wb\").write(c if len(c) < len(d) else b\"\\xff\" + d)'",
        ".z");
}

std::vector<Bytes> ZstdCli(const std::vector<Sample>& samples) {
    // The command puts name.zst beside each input file. As it can see the length of a regular
    // file, it records the content size in the frame header, unlike the piped frame tested further
    // down.
    return Encode(samples, "zstd -19 -q -f", ".zst");
}

std::vector<Bytes> PythonLzo(const std::vector<Sample>& samples) {
    // The False argument makes python-lzo leave out its own header with the uncompressed length,
    // so the file holds the bare LZO1X stream that the decoder expects.
    return Encode(samples,
                  std::string(DebianPython()) +
                      " -c 'import sys, lzo\n"
                      "for n in sys.argv[1:]:\n"
                      "    d = open(n, \"rb\").read()\n"
                      "    open(n + \".lzo\", \"wb\").write(lzo.compress(d, 1, False))'",
                  ".lzo");
}

// --- memory managers --------------------------------------------------------

// Forwards to a real manager; refuses the allocation numbered `failAt` (from
// 1; 0 never) and counts what is taken and returned.
class FailingMM final : public api::IBaseMemoryManager {
public:
    // Borrows the real manager without owning it, so `real` has to outlive this object.
    explicit FailingMM(api::IBaseMemoryManager* real, uint32_t failAt = 0)
        : m_real(real), m_failAt(failAt) {}

    void* Memset(void* d, int v, size_t n) override { return m_real->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_real->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_real->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_real->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        // The counter goes up before the comparison, so failAt = 1 refuses the first request, and
        // failAt = 0 matches none because the count is already 1 by then. A refused request is
        // counted in `calls` but not in `live`.
        if (++calls == m_failAt) {
            return nullptr;
        }
        void* p = m_real->Malloc(size, flags);
        // The comparison adds 1 for a block really handed out and 0 for a null result. Free
        // mirrors it and ignores null, so `live` is the number of blocks still held by the code
        // under test.
        live += p != nullptr;
        return p;
    }
    void Free(void* block) override {
        live -= block != nullptr;
        m_real->Free(block);
    }
    // The overload with the source position goes through the other one, so a request is counted
    // once whichever form the caller uses.
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    // Does nothing: the tests keep these managers on the stack, and the real one belongs to the
    // services of the fixture.
    void Destroy() override {}

    // Requests so far, refused ones included. Tests compare it with failAt after a decode to learn
    // whether the refusal was reached at all.
    uint32_t calls = 0;
    int64_t live = 0;

private:
    api::IBaseMemoryManager* m_real;
    uint32_t m_failAt;
};

// --- fixture ----------------------------------------------------------------

// What Run reports as produced when the provider stored nothing.
constexpr size_t kUnset = SIZE_MAX;

// Holds the engine services whose memory manager and log the providers are created with. Run is
// the shared way through one decode; tests that need the partial target or a null size pointer
// call the decoders directly.
class Codecs : public ::testing::Test {
protected:
    api::IBaseMemoryManager* mm() { return m_svc.mm; }
    api::IBaseLog* log() { return m_svc.log; }

    // Decodes with an exactly sized copy of the source into a target of
    // exactly `capacity` bytes; `out` gets the produced bytes.
    uint32_t Run(api::ICompress* p, const Bytes& source, size_t capacity, Bytes* out,
                 size_t* produced = nullptr) {
        // An empty source still gets a one-byte block here, but the decoder is handed a null
        // pointer with size 0 in that case, and likewise a null target for capacity 0. Providers
        // have to accept both.
        std::unique_ptr<uint8_t[]> src(new uint8_t[source.size() + (source.empty() ? 1 : 0)]);
        if (!source.empty()) {
            std::memcpy(src.get(), source.data(), source.size());
        }
        std::unique_ptr<uint8_t[]> dst(new uint8_t[capacity == 0 ? 1 : capacity]);
        // Starts at a value no decode can produce, so that a caller can tell "stored 0" from
        // "stored nothing".
        size_t n = kUnset;
        const uint32_t rc = p->Decompress(source.empty() ? nullptr : src.get(), source.size(),
                                          capacity == 0 ? nullptr : dst.get(), capacity, &n);
        if (produced != nullptr) {
            *produced = n;
        }
        if (out != nullptr) {
            out->clear();
            // The second condition keeps the copy inside the target if a provider reports success
            // with a size that is unset or too large. `out` then stays empty and the caller's
            // comparison fails, instead of this helper reading past the block.
            if (rc == api::kOk && n <= capacity) {
                out->assign(dst.get(), dst.get() + n);
            }
        }
        return rc;
    }

    testing_services::EngineServices m_svc{false};
};

struct ProviderDeleter {
    // Providers are released through Destroy rather than delete, because their storage was taken
    // from a memory manager and has to go back to it.
    void operator()(api::ICompress* p) const { p->Destroy(); }
};
using Provider = std::unique_ptr<api::ICompress, ProviderDeleter>;

// ===========================================================================
// All providers

TEST_F(Codecs, ProvidersOnlyDecompressAndReturnTheirMemory) {
    Provider all[] = {Provider(VOZD::CZlibCompressor::Create(mm())),
                      Provider(VOZD::CZstdCompression::Create(mm(), log())),
                      Provider(VOZD::CLzfseCompression::Create(mm(), log())),
                      Provider(VOZD::CLzoCompression::Create(mm(), log()))};
    // Both the target pattern and the 77 below are marker values: a refused Compress must leave
    // the target and the caller's size as they were.
    Bytes in = Text(100, 1);
    Bytes out(200, 0x5A);
    for (auto& p : all) {
        ASSERT_NE(p, nullptr);
        size_t produced = 77;
        // SetCompressLevel answers with a signed type while the error codes are unsigned, hence
        // the cast.
        EXPECT_EQ(p->SetCompressLevel(1), static_cast<int32_t>(api::kErrNotSupported));
        EXPECT_EQ(p->Compress(in.data(), in.size(), out.data(), out.size(), &produced),
                  api::kErrNotSupported);
        EXPECT_EQ(produced, 77u);
        EXPECT_EQ(out, Bytes(200, 0x5A));
    }
    // No memory for the object: no object.
    FailingMM b1(mm(), 1), b2(mm(), 1), b3(mm(), 1), b4(mm(), 1);
    EXPECT_EQ(VOZD::CZlibCompressor::Create(&b1), nullptr);
    EXPECT_EQ(VOZD::CZstdCompression::Create(&b2, nullptr), nullptr);
    EXPECT_EQ(VOZD::CLzfseCompression::Create(&b3, nullptr), nullptr);
    EXPECT_EQ(VOZD::CLzoCompression::Create(&b4, nullptr), nullptr);
    EXPECT_EQ(VOZD::CZlibCompressor::Create(nullptr), nullptr);
}

// ===========================================================================
// zlib

TEST_F(Codecs, ZlibStreamsOfPythonDecode) {
    const std::vector<Sample> samples = Samples();
    const std::vector<Bytes> packed = PythonZlib(samples);
    Provider p(VOZD::CZlibCompressor::Create(mm()));
    // Counts the streams that took the 0xFF path. Without the check at the end, the test could
    // pass with only real zlib streams and leave the stored path untried.
    size_t stored = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].name);
        const Bytes& want = samples[i].data;
        ASSERT_FALSE(packed[i].empty());
        stored += packed[i][0] == 0xFF;
        Bytes out;
        EXPECT_EQ(Run(p.get(), packed[i], want.size(), &out), api::kOk);
        EXPECT_EQ(out, want);
        // The free function answers the same, with room to spare too.
        Bytes big(want.size() + 10);
        // The target is 10 bytes larger than the data, so the size stored by the call is the only
        // sign of where the data ends.
        size_t produced = 0;
        EXPECT_EQ(VOZD::ZlibDeCompressBuffer(mm(), big.data(), big.size(), packed[i].data(),
                                             packed[i].size(), &produced),
                  api::kOk);
        EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<ptrdiff_t>(produced)), want);
    }
    EXPECT_GE(stored, 5u) << "the random samples are stored behind 0xFF";
}

TEST_F(Codecs, ZlibStoredPrefix) {
    Provider p(VOZD::CZlibCompressor::Create(mm()));
    Bytes out;
    size_t produced = 9;
    // A lone 0xFF is the stored form of empty data. It decodes to nothing with a null target, and
    // 0 is stored over the 9.
    EXPECT_EQ(Run(p.get(), {0xFF}, 0, &out, &produced), api::kOk);
    EXPECT_EQ(produced, 0u);
    const Bytes data = Random(50, 3);
    // The prefix takes one byte, so 51 source bytes need a capacity of exactly 50; 49 is refused.
    Bytes src = {0xFF};
    src.insert(src.end(), data.begin(), data.end());
    EXPECT_EQ(Run(p.get(), src, 50, &out), api::kOk);
    EXPECT_EQ(out, data);
    EXPECT_EQ(Run(p.get(), src, 49, &out), api::kErrBufferTooSmall);
    // The produced pointer may be null.
    Bytes target(50);
    EXPECT_EQ(p->Decompress(src.data(), src.size(), target.data(), target.size(), nullptr),
              api::kOk);
    EXPECT_EQ(target, data);
}

TEST_F(Codecs, ZlibFailuresMapToTheLibrarysCodes) {
    const Bytes data = Text(20000, 4);
    // compress2 takes the capacity in packedSize and replaces it with the size used, so the vector
    // is cut to the real stream before the damaged copies are made. The offsets below count from
    // that true end.
    Bytes packed(compressBound(data.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress2(packed.data(), &packedSize, data.data(), data.size(), 9), Z_OK);
    packed.resize(packedSize);
    Provider p(VOZD::CZlibCompressor::Create(mm()));

    Bytes damagedBody = packed;
    // Damage in the middle of the deflate data may show as an impossible code or only as a wrong
    // checksum; both have to end in kErrBadData.
    damagedBody[packed.size() / 2] ^= 0x55;
    Bytes damagedSum = packed;
    // The stream ends with the Adler-32 of the data, so this flip leaves the decoded bytes correct
    // and spoils only the sum.
    damagedSum.back() ^= 1;
    Bytes badHeader = packed;
    // A zlib header read as a big-endian 16-bit number must be a multiple of 31. Level 9 writes
    // 0x78DA = 30938 = 31 * 998; with the lowest bit flipped it is 30939, which leaves a remainder
    // of 1.
    badHeader[1] ^= 1;  // header check fails
    const Bytes cut(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(packed.size() / 2));
    // Without the four checksum bytes all data can still be decoded, but the stream never reaches
    // its end, which must not count as success.
    const Bytes noSum(packed.begin(), packed.end() - 4);
    // When a stream is both incomplete and too large for the target, the capacity wins: "no
    // checksum, no room" gives kErrBufferTooSmall. The preset dictionary header 0x78BB = 31 * 997
    // passes the header check, so it is the dictionary flag in its second byte that gets it
    // refused.
    struct Case {
        const char* name;
        Bytes source;
        size_t capacity;
        uint32_t rc;
    } cases[] = {
        {"capacity one short", packed, data.size() - 1, api::kErrBufferTooSmall},
        {"no capacity", packed, 0, api::kErrBufferTooSmall},
        {"damaged body", damagedBody, data.size(), api::kErrBadData},
        {"damaged checksum", damagedSum, data.size(), api::kErrBadData},
        {"damaged header", badHeader, data.size(), api::kErrBadData},
        {"cut in half", cut, data.size(), api::kErrBadData},
        {"no checksum", noSum, data.size(), api::kErrBadData},
        {"no checksum, no room", noSum, data.size() - 1, api::kErrBufferTooSmall},
        {"empty source", {}, data.size(), api::kErrBadData},
        {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1, 3, 0}, 100, api::kErrBadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(p.get(), c.source, c.capacity, nullptr), c.rc);
    }
}

TEST_F(Codecs, ZlibEmptyStreamFitsNoCapacity) {
    Bytes packed(compressBound(0));
    uLongf packedSize = packed.size();
    // The stream of empty data is not itself empty: it has a header, one final block and the
    // checksum. The decoder has to consume all of it although there is no target to write to.
    ASSERT_EQ(compress2(packed.data(), &packedSize, nullptr, 0, 9), Z_OK);
    packed.resize(packedSize);
    Provider p(VOZD::CZlibCompressor::Create(mm()));
    size_t produced = 5;
    EXPECT_EQ(Run(p.get(), packed, 0, nullptr, &produced), api::kOk);
    EXPECT_EQ(produced, 0u);
}

// zlib's memory comes from the provider's manager; each refusal surfaces as
// kErrNoMemory and leaves nothing allocated.
TEST_F(Codecs, ZlibTakesItsMemoryFromTheManager) {
    const Bytes data = Text(70000, 5);
    Bytes packed(compressBound(data.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress2(packed.data(), &packedSize, data.data(), data.size(), 6), Z_OK);
    packed.resize(packedSize);
    Bytes out(data.size());
    // Refuses the first request, then the second and so on, until failAt lies beyond the number of
    // requests a full decode makes. If a decode made two requests, turns 1 and 2 would fail and
    // turn 3 would succeed and leave the loop.
    for (uint32_t failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        // A new manager for each turn, so that the request numbers start again at 1.
        FailingMM counting(mm(), failAt);
        size_t produced = 0;
        const uint32_t rc = VOZD::ZlibDeCompressBuffer(&counting, out.data(), out.size(),
                                                       packed.data(), packed.size(), &produced);
        // Checked before the result is looked at, so it holds for the refused turns as well as for
        // the successful one.
        EXPECT_EQ(counting.live, 0);
        if (failAt > counting.calls) {
            EXPECT_EQ(rc, api::kOk);
            EXPECT_EQ(out, data);
            EXPECT_GE(counting.calls, 1u);
            break;
        }
        EXPECT_EQ(rc, api::kErrNoMemory);
        // Ends the test if the refusals never run out; otherwise a decoder that kept asking for
        // memory would keep this loop going.
        ASSERT_LT(failAt, 10u);
    }
}

// ===========================================================================
// zstd

TEST_F(Codecs, ZstdFramesOfTheZstdCommandDecode) {
    ORV_REQUIRE_TOOL("zstd");
    const std::vector<Sample> samples = Samples();
    const std::vector<Bytes> packed = ZstdCli(samples);
    Provider p(VOZD::CZstdCompression::Create(mm(), log()));
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].name);
        const Bytes& want = samples[i].data;
        Bytes out;
        size_t produced = 0;
        EXPECT_EQ(Run(p.get(), packed[i], want.size(), &out, &produced), api::kOk);
        EXPECT_EQ(out, want);
        // Sector padding after the frame is ignored.
        Bytes padded = packed[i];
        // File systems hand over whole sectors, so the source may go on after the frame. The
        // decoder has to stop at the end of the frame instead of taking the zeros for another one.
        padded.resize(padded.size() + 512, 0);
        EXPECT_EQ(Run(p.get(), padded, want.size() + 7, &out), api::kOk);
        EXPECT_EQ(out, want);
        // Skipped for empty data, where size() - 1 would wrap round to a huge capacity.
        if (!want.empty()) {
            EXPECT_EQ(Run(p.get(), packed[i], want.size() - 1, nullptr), api::kErrBufferTooSmall);
        }
    }
}

// A frame written through a pipe carries no content size; the decoder then
// cannot size anything up front.
TEST_F(Codecs, ZstdFrameWithoutContentSize) {
    ORV_REQUIRE_TOOL("zstd");
    TempDir dir;
    const Bytes data = Text(200000, 6);
    ASSERT_TRUE(WriteFile(dir / "in", ToString(data)));
    // Reading from a pipe hides the length of the input from the command, and -c sends the frame
    // to standard output.
    ASSERT_EQ(RunShell("cat " + Quote(dir / "in") + " | zstd -19 -q -c > " + Quote(dir / "out")),
              0);
    const Bytes packed = ToBytes(ReadFile(dir / "out"));
    // Makes sure of the premise: if the frame did carry its size, the rest would pass without
    // trying the case the test is for.
    ASSERT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    Provider p(VOZD::CZstdCompression::Create(mm(), log()));
    Bytes out;
    EXPECT_EQ(Run(p.get(), packed, data.size(), &out), api::kOk);
    EXPECT_EQ(out, data);
    EXPECT_EQ(Run(p.get(), packed, data.size() - 1, nullptr), api::kErrBufferTooSmall);
    // Far too small a target, so the room runs out early in the frame and not only at its last
    // byte as in the check before.
    EXPECT_EQ(Run(p.get(), packed, 1000, nullptr), api::kErrBufferTooSmall);
}

Bytes ZstdFrame(const Bytes& data, int level = 19) {
    // ZSTD_compressBound gives the worst case for the size, so the compression cannot fail for
    // lack of room. The one-shot call knows the length of the data and writes it into the frame
    // header.
    Bytes packed(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    packed.resize(n);
    return packed;
}

TEST_F(Codecs, ZstdDamagedAndCutFramesEndWithAnError) {
    const Bytes data = Text(100000, 7);
    const Bytes packed = ZstdFrame(data);
    Provider p(VOZD::CZstdCompression::Create(mm(), log()));
    Bytes badMagic = packed;
    badMagic[0] ^= 1;
    Bytes badSum = packed;
    badSum.back() ^= 0x10;  // the content checksum (on by default)
    // A frame cut anywhere cannot finish; each call must end with an error
    // instead of spinning on a decoder that makes no progress.
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{4}, size_t{6}, packed.size() / 3, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        const Bytes part(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(cut));
        size_t produced = 9;
        EXPECT_EQ(Run(p.get(), part, data.size(), nullptr, &produced), api::kErrBadData);
        // This provider stores 0 on failure. The LZO provider differs and leaves the caller's
        // variable alone, as LzoFailuresAreLogged shows.
        EXPECT_EQ(produced, 0u);
    }
    EXPECT_EQ(Run(p.get(), badMagic, data.size(), nullptr), api::kErrBadData);
    EXPECT_EQ(Run(p.get(), badSum, data.size(), nullptr), api::kErrBadData);
    EXPECT_EQ(Run(p.get(), packed, 0, nullptr), api::kErrBufferTooSmall);
}

TEST_F(Codecs, ZstdTakesItsMemoryFromTheManagerPerCall) {
    const Bytes data = Random(50000, 8);
    const Bytes packed = ZstdFrame(data, 3);
    Bytes out(data.size());
    // Allocation 1 is the object itself.
    for (uint32_t failAt = 2;; ++failAt) {
        SCOPED_TRACE(failAt);
        // Declared before the provider on purpose: locals are destroyed in reverse order, so the
        // provider gives its memory back while this manager still exists.
        FailingMM counting(mm(), failAt);
        // The object and its calls take their memory from the counting manager.
        Provider p(VOZD::CZstdCompression::Create(&counting, nullptr));
        ASSERT_NE(p, nullptr);
        // Requests made by Create alone. The later comparison with it shows that Decompress asks
        // the manager too, and that not all memory was taken when the object was made.
        const uint32_t before = counting.calls;
        size_t produced = 0;
        const uint32_t rc =
            p->Decompress(packed.data(), packed.size(), out.data(), out.size(), &produced);
        EXPECT_EQ(counting.live, 1) << "only the object is left";
        if (failAt > counting.calls) {
            EXPECT_EQ(rc, api::kOk);
            EXPECT_EQ(produced, data.size());
            EXPECT_EQ(out, data);
            EXPECT_GT(counting.calls, before);
            break;
        }
        EXPECT_EQ(rc, api::kErrNoMemory);
        EXPECT_EQ(produced, 0u);
        ASSERT_LT(failAt, 20u);
    }
}

// ===========================================================================
// LZFSE container with LZVN and raw blocks

void PutLe32(Bytes* b, uint32_t v) {
    // Lowest byte first, so 14 becomes 14, 0, 0, 0.
    for (int i = 0; i < 4; ++i) {
        b->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Assembles LZVN instructions from the opcode layout and keeps, beside
// them, what they decode to. `out` may start with what earlier blocks wrote.
class Lzvn {
public:
    // The string is borrowed and extended in place. Several builders may follow one another on the
    // same string, which is how matches that reach into earlier blocks are modelled.
    explicit Lzvn(std::string* out) : m_out(out) {}

    // Public so that tests can plant opcodes which the methods below would not build.
    Bytes code;

    Lzvn& Lit(const std::string& s) {  // 1110LLLL, or 11100000 and L - 16
        // The long form stores L - 16 in one byte, which limits it to 271. An empty literal is
        // excluded because 0xE0 with a count of 0 is the opcode of the long form: "abcd" gives
        // 0xE4, while a run of 38 gives 0xE0, 22.
        EXPECT_TRUE(!s.empty() && s.size() < 272);
        if (s.size() < 16) {
            code.push_back(static_cast<uint8_t>(0xE0 | s.size()));
        } else {
            code.push_back(0xE0);
            code.push_back(static_cast<uint8_t>(s.size() - 16));
        }
        Literals(s);
        return *this;
    }
    Lzvn& SmallD(const std::string& lit, size_t m, size_t d) {  // LLMMMDDD DDDDDDDD
        // Three bits hold M - 3, so M runs from 3 to 10. The low three bits are the top of the
        // distance; their values 6 and 7 select other instructions, which limits D to 1535. For no
        // literals, M = 6 and D = 4 this is 3 << 3 = 0x18, followed by the byte 4.
        const size_t op = lit.size() << 6 | (m - 3) << 3 | d >> 8;
        EXPECT_TRUE(lit.size() < 4 && m >= 3 && m <= 10 && (d >> 8) < 6 && Defined(op));
        code.push_back(static_cast<uint8_t>(op));
        code.push_back(static_cast<uint8_t>(d));
        // The literals go out first because the distance counts back from the position after them.
        // Swapping the two would make the model differ from what the decoder writes.
        return Literals(lit).Match(m, d);
    }
    Lzvn& MediumD(const std::string& lit, size_t m, size_t d) {  // 101LLMMM DDDDDDMM DDDDDDDD
        EXPECT_TRUE(lit.size() < 4 && m >= 3 && m <= 34 && d < 16384);
        // M - 3 has five bits, three here and two in the next byte; D has 14, six in the next byte
        // and eight in the last. For one literal, M = 34 and D = 40 the bytes are 0xAF, 0xA3,
        // 0x00.
        code.push_back(static_cast<uint8_t>(0xA0 | lit.size() << 3 | (m - 3) >> 2));
        code.push_back(static_cast<uint8_t>(((m - 3) & 3) | (d & 63) << 2));
        code.push_back(static_cast<uint8_t>(d >> 6));
        return Literals(lit).Match(m, d);
    }
    Lzvn& LargeD(const std::string& lit, size_t m, size_t d) {  // LLMMM111 and 16-bit distance
        // The low bits 7 announce a full 16-bit distance, low byte first. Two literals, M = 3 and
        // D = 340 give 0x87, 0x54, 0x01.
        const size_t op = lit.size() << 6 | (m - 3) << 3 | 7;
        EXPECT_TRUE(lit.size() < 4 && m >= 3 && m <= 10 && d < 65536 && Defined(op));
        code.push_back(static_cast<uint8_t>(op));
        code.push_back(static_cast<uint8_t>(d));
        code.push_back(static_cast<uint8_t>(d >> 8));
        return Literals(lit).Match(m, d);
    }
    Lzvn& PreviousD(const std::string& lit, size_t m) {  // LLMMM110, L > 0
        // At least one literal is required, because with L = 0 the same bit pattern gives 0x06,
        // 0x0E and 0x16, which are the end and the two no-operation codes used below. Two literals
        // with M = 5 give 0x96.
        const size_t op = lit.size() << 6 | (m - 3) << 3 | 6;
        EXPECT_TRUE(!lit.empty() && lit.size() < 4 && m >= 3 && m <= 10 && Defined(op));
        code.push_back(static_cast<uint8_t>(op));
        return Literals(lit).Match(m, m_distance);
    }
    Lzvn& Repeat(size_t m) {  // 1111MMMM, or 11110000 and M - 16
        // Same two forms as Lit: a length of 7 gives 0xF7, one of 200 gives 0xF0, 184. The
        // distance is that of the last match, so a match has to come before it.
        EXPECT_TRUE(m >= 1 && m < 272);
        if (m < 16) {
            code.push_back(static_cast<uint8_t>(0xF0 | m));
        } else {
            code.push_back(0xF0);
            code.push_back(static_cast<uint8_t>(m - 16));
        }
        return Match(m, m_distance);
    }
    Lzvn& Nops() {
        // Two different codes that do nothing; the model string is left unchanged, so a decoder
        // that writes for them no longer agrees with it.
        code.push_back(0x0E);
        code.push_back(0x16);
        return *this;
    }
    Lzvn& End() {
        // The end instruction is eight bytes long, the opcode and seven zeros. The padding is part
        // of the payload size, and the decoder refuses a payload without it.
        code.push_back(0x06);
        code.insert(code.end(), 7, 0);
        return *this;
    }

private:
    // Keeps the builders out of two opcode ranges. One literal with M = 9, for example, would give
    // 1 << 6 | 6 << 3 = 0x70, so that combination needs another instruction.
    static bool Defined(size_t op) { return !(op >= 0x70 && op < 0x80) && !(op >= 0xD0); }

    Lzvn& Literals(const std::string& s) {
        code.insert(code.end(), s.begin(), s.end());
        *m_out += s;
        return *this;
    }
    Lzvn& Match(size_t m, size_t d) {
        // The limit is the whole output so far, including bytes of earlier blocks, and not just
        // those of the current one.
        EXPECT_TRUE(d != 0 && d <= m_out->size());
        // Copies byte by byte with the size read anew each time, so a match may overlap its own
        // output: after "abcd", M = 6 and D = 4 give "abcdab". A block copy would read bytes not
        // yet written.
        for (size_t i = 0; i < m; ++i) {
            m_out->push_back((*m_out)[m_out->size() - d]);
        }
        // Kept for Repeat and PreviousD, which carry no distance of their own. Literals do not
        // change it.
        m_distance = d;
        return *this;
    }

    std::string* m_out;
    size_t m_distance = 0;
};

Bytes Magic(const char* m) {
    return Bytes(m, m + 4);
}

// Takes the count apart from the data so that a header can promise more than the block holds. The
// header is 8 bytes: the magic and the count.
Bytes RawBlock(const std::string& data, uint32_t count) {
    Bytes b = Magic("bvx-");
    PutLe32(&b, count);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes RawBlock(const std::string& data) {
    return RawBlock(data, static_cast<uint32_t>(data.size()));
}

// The header is 12 bytes: magic, decoded size, payload size. The decoded size is taken as given,
// so tests can make it disagree with the payload.
Bytes LzvnBlock(const Bytes& payload, uint32_t raw) {
    Bytes b = Magic("bvxn");
    PutLe32(&b, raw);
    PutLe32(&b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A raw block, an LZVN block with every kind of instruction (some reaching
// back into the raw block), a second LZVN block, the end.
struct LzfseSample {
    Bytes stream;
    std::string decoded;
    size_t lzvnRaw;  // decoded size of the first LZVN block
};

LzfseSample MakeLzfseSample() {
    LzfseSample s;
    const std::string head = "The quick brown fox jumps over the lazy dog. ";
    // The builder begins with the 45 bytes of the raw block already in the model, so distances
    // larger than the LZVN block's own output find the right bytes.
    s.decoded = head;
    Lzvn a(&s.decoded);
    // The far matches depend on the exact lengths. MediumD copies when the block has 25 bytes, so
    // distance 40 begins 15 bytes before the block; LargeD with 340 copies at 316 and begins 24
    // bytes before it. Changing an earlier length moves these starting points.
    a.Lit("abcd")
        .SmallD("", 6, 4)     // overlapping: abcdab
        .SmallD("xyz", 4, 3)  // a run of xyz
        .Repeat(7)            // previous distance, no literals
        .Nops()
        .MediumD("Q", 34, 40)  // back into the raw block
        .LargeD("", 10, 60)
        .PreviousD("!!", 5)
        .Repeat(200)  // the long form
        .Lit(std::string(20, 'L') + "-long literal run-")
        .LargeD("ZZ", 3, 340)  // beyond this block, into the raw one
        .SmallD("", 3, 1)
        .End();
    // The header of an LZVN block counts only what that block writes, here 322 bytes, so the raw
    // block in front is subtracted. The second block does the same with `second`.
    s.lzvnRaw = s.decoded.size() - head.size();
    const size_t second = s.decoded.size();
    Lzvn b(&s.decoded);
    b.Lit("next block ").MediumD("", 20, 11).End();
    s.stream =
        Cat({RawBlock(head), LzvnBlock(a.code, static_cast<uint32_t>(s.lzvnRaw)),
             LzvnBlock(b.code, static_cast<uint32_t>(s.decoded.size() - second)), Magic("bvx$")});
    return s;
}

TEST_F(Codecs, LzfseBlocksDecode) {
    Provider p(VOZD::CLzfseCompression::Create(mm(), log()));
    Bytes out;
    size_t produced = 1;
    // The end marker alone is a complete container that decodes to nothing, even with a null
    // target.
    EXPECT_EQ(Run(p.get(), Magic("bvx$"), 0, &out, &produced), api::kOk);
    EXPECT_EQ(produced, 0u);

    // Hand-assembled: "abc", then 6 bytes from 3 back; bytes after the end
    // marker are not read.
    const Bytes hand = {'b',  'v', 'x', 'n', 9,   0, 0, 0, 14, 0, 0, 0,  // header: 9 bytes from 14
                        0xE3, 'a', 'b', 'c',                             // three literals
                        0x18, 3,                                         // 6 bytes from 3 back
                        0x06, 0,   0,   0,   0,   0, 0, 0,               // end of the payload
                        'b',  'v', 'x', '$', 0xEE};
    EXPECT_EQ(Run(p.get(), hand, 9, &out), api::kOk);
    EXPECT_EQ(ToString(out), "abcabcabc");

    const LzfseSample s = MakeLzfseSample();
    EXPECT_EQ(Run(p.get(), s.stream, s.decoded.size(), &out), api::kOk);
    EXPECT_EQ(ToString(out), s.decoded);
    // With a larger target the end has to come from the stream and not from the capacity.
    EXPECT_EQ(Run(p.get(), s.stream, s.decoded.size() + 100, &out), api::kOk);
    EXPECT_EQ(ToString(out), s.decoded);

    // Raw and empty raw blocks, and a raw block after LZVN.
    std::string model = "one ";
    Lzvn two(&model);
    two.Lit("two").End();
    // The capacity below is exactly 4 + 0 + 3 + 1 = 8 bytes, so the empty raw block must neither
    // use room nor end the container.
    const Bytes mixed =
        Cat({RawBlock("one "), RawBlock(""), LzvnBlock(two.code, 3), RawBlock("!"), Magic("bvx$")});
    EXPECT_EQ(Run(p.get(), mixed, 8, &out), api::kOk);
    EXPECT_EQ(ToString(out), "one two!");
    Bytes target(s.decoded.size());
    EXPECT_EQ(
        p->Decompress(s.stream.data(), s.stream.size(), target.data(), target.size(), nullptr),
        api::kOk);
}

TEST_F(Codecs, LzfseBadContainersGiveTheirCodes) {
    Provider p(VOZD::CLzfseCompression::Create(mm(), log()));
    const LzfseSample s = MakeLzfseSample();
    const std::string word = "payload";
    // Each call starts with an empty model and takes the raw count separately, so the count can be
    // wrong while the instructions are right, or the other way round.
    auto lzvn = [&](std::function<void(Lzvn&)> build, uint32_t raw) {
        std::string model;
        Lzvn v(&model);
        build(v);
        return LzvnBlock(v.code, raw);
    };
    const Bytes lit = lzvn([&](Lzvn& v) { v.Lit(word).End(); }, 7);
    const Bytes end = Magic("bvx$");
    // Only the magic matters here: the zeros behind it give the block some length, so the refusal
    // is for its kind and not for a cut source.
    Bytes v2Block = Magic("bvx2");
    v2Block.resize(40, 0);
    // The codes fall into groups: kErrFailed for a block kind that is unknown or not decoded,
    // kErrInvalid for cut headers, bad instructions and a missing end, kErrMoreData for a payload
    // longer than the source, and kErrBufferTooSmall for an LZVN block that exceeds the room left.
    struct Case {
        const char* name;
        Bytes source;
        size_t capacity;
        uint32_t rc;
    } cases[] = {
        {"entropy-coded v2 block", Cat({v2Block, end}), 100, api::kErrFailed},
        {"entropy-coded v1 block", Cat({RawBlock("ab"), Magic("bvx1"), Bytes(40, 0)}), 100,
         api::kErrFailed},
        {"unknown magic", Magic("bvxZ"), 100, api::kErrFailed},
        {"no end marker", RawBlock("abc"), 100, api::kErrInvalid},
        {"cut end marker", Cat({RawBlock("abc"), Bytes{'b', 'v', 'x'}}), 100, api::kErrInvalid},
        {"empty source", {}, 100, api::kErrInvalid},
        {"cut raw header", Bytes{'b', 'v', 'x', '-', 3, 0, 0}, 100, api::kErrInvalid},
        {"cut lzvn header", Bytes{'b', 'v', 'x', 'n', 7, 0, 0, 0, 9, 0, 0}, 100, api::kErrInvalid},
        {"empty payload", Cat({LzvnBlock({}, 0), end}), 100, api::kErrInvalid},
        {"payload past the source", Bytes(lit.begin(), lit.end() - 1), 100, api::kErrMoreData},
        {"undefined opcode",
         Cat({lzvn(
                  [](Lzvn& v) {
                      // 0x1E is the previous-distance pattern with no literals. A proper end
                      // follows and the raw count is 0, so nothing but the opcode is at fault.
                      v.code = {0x1E};
                      v.End();
                  },
                  0),
              end}),
         100, api::kErrInvalid},
        {"undefined opcode 0x70",
         Cat({lzvn(
                  [](Lzvn& v) {
                      v.code = {0x70, 0};
                  },
                  0),
              end}),
         100, api::kErrInvalid},
        {"undefined opcode 0xD5",
         Cat({lzvn(
                  [](Lzvn& v) {
                      v.code = {0xD5, 0, 0};
                  },
                  0),
              end}),
         100, api::kErrInvalid},
        {"previous distance at the start",
         Cat({lzvn(
                  [](Lzvn& v) {
                      // One literal, then a match of 3 with the previous distance although no
                      // match came before. The raw count 4 = 1 + 3 agrees, so only the missing
                      // distance can be the reason for the refusal.
                      v.code = {0xE1, 'a', 0xF3};
                      v.End();
                  },
                  4),
              end}),
         100, api::kErrInvalid},
        {"distance 0",
         Cat({lzvn(
                  [](Lzvn& v) {
                      // No literals, M = 3 and D = 0. A match at distance 0 would read the byte it
                      // is about to write.
                      v.code = {0xE1, 'a', 0x00, 0x00};
                      v.End();
                  },
                  4),
              end}),
         100, api::kErrInvalid},
        {"distance before the target",
         Cat({RawBlock("ab"),
              lzvn(
                  [](Lzvn& v) {
                      // M = 3 and D = 3 when only the two bytes of the raw block have been
                      // written, so the copy would begin one byte before the target.
                      v.code = {0x00, 0x03};
                      v.End();
                  },
                  3),
              end}),
         100, api::kErrInvalid},
        {"end opcode without its padding", Cat({LzvnBlock({0xE1, 'a', 0x06, 0, 0, 0}, 1), end}),
         100, api::kErrInvalid},
        {"no end opcode", Cat({LzvnBlock({0xE2, 'a', 'b'}, 2), end}), 100, api::kErrInvalid},
        {"payload after the end opcode",
         Cat({lzvn([](Lzvn& v) { v.Lit("ab").End().code.push_back(0x0E); }, 2), end}), 100,
         api::kErrInvalid},
        {"fewer bytes than the raw count", Cat({lzvn([&](Lzvn& v) { v.Lit(word).End(); }, 9), end}),
         100, api::kErrInvalid},
        {"more bytes than the raw count", Cat({lzvn([&](Lzvn& v) { v.Lit(word).End(); }, 5), end}),
         100, api::kErrInvalid},
        {"lzvn block larger than the target", Cat({lit, end}), 6, api::kErrBufferTooSmall},
        {"second lzvn block past the target", s.stream, s.decoded.size() - 1,
         api::kErrBufferTooSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t produced = 99;
        EXPECT_EQ(Run(p.get(), c.source, c.capacity, nullptr, &produced), c.rc);
        // kErrMoreData is left out because a raw block that ends early reports the bytes it did
        // write, which the next test checks in detail.
        if (c.rc != api::kErrMoreData) {
            EXPECT_EQ(produced, 0u);
        }
    }
}

// A raw block that does not fit reports the bytes it wrote: the whole target
// when the target ends first, only what the source held when the source
// ends first.
TEST_F(Codecs, LzfseRawBlockThatDoesNotFit) {
    Provider p(VOZD::CLzfseCompression::Create(mm(), log()));
    const std::string data = "0123456789abcdef";
    size_t produced = 0;
    // A raw block larger than the target answers kErrMoreData, where an LZVN block would give
    // kErrBufferTooSmall: 16 bytes are promised, 10 fit and 10 are reported.
    EXPECT_EQ(Run(p.get(), Cat({RawBlock(data), Magic("bvx$")}), 10, nullptr, &produced),
              api::kErrMoreData);
    EXPECT_EQ(produced, 10u);
    EXPECT_EQ(Run(p.get(), RawBlock(data, 100), 1000, nullptr, &produced), api::kErrMoreData);
    EXPECT_EQ(produced, data.size());
    // The reported size covers the whole container and not just the failing block: 2 bytes of the
    // first block and 16 of the second.
    EXPECT_EQ(Run(p.get(), Cat({RawBlock("ab"), RawBlock(data, 100)}), 1000, nullptr, &produced),
              api::kErrMoreData);
    EXPECT_EQ(produced, data.size() + 2);
}

TEST_F(Codecs, LzfseStateComesFromTheManager) {
    // Declared before the provider so that it is still there when the provider returns its memory.
    FailingMM broke(mm(), 2);  // the object is allocation 1
    Provider p(VOZD::CLzfseCompression::Create(&broke, nullptr));
    ASSERT_NE(p, nullptr);
    size_t produced = 4;
    // Even a container without data needs the decoder's state, so the refusal shows up here. The
    // call after it is request 3 and is granted, which shows that a failed call leaves the
    // provider usable.
    EXPECT_EQ(Run(p.get(), Magic("bvx$"), 10, nullptr, &produced), api::kErrNoMemory);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(Run(p.get(), Magic("bvx$"), 10, nullptr, &produced), api::kOk);
    // The state goes back at the end of each call, so only the object is still held.
    EXPECT_EQ(broke.live, 1);
}

// ===========================================================================
// LZO1X

TEST_F(Codecs, LzoStreamsOfPythonLzoDecode) {
    if (!HavePythonLzo()) {
        ORV_TOOL_MISSING("Debian's python3-lzo (/usr/bin/python3, lzo) is not installed");
    }
    const std::vector<Sample> samples = Samples();
    const std::vector<Bytes> packed = PythonLzo(samples);
    Provider p(VOZD::CLzoCompression::Create(mm(), log()));
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].name);
        const Bytes& want = samples[i].data;
        Bytes out;
        EXPECT_EQ(Run(p.get(), packed[i], want.size(), &out), api::kOk);
        EXPECT_EQ(out, want);
        if (want.empty()) {
            continue;
        }
        // One byte short: the last copy would pass the capacity. What was
        // written before it is the start of the data.
        std::unique_ptr<uint8_t[]> dst(new uint8_t[want.size() - 1]);
        // Goes in as the capacity and comes out as the number of bytes written, on failure as
        // well. That is why this part calls the static function: through the provider a failure
        // would not reveal how far it got.
        size_t size = want.size() - 1;
        EXPECT_EQ(VOZD::CLzoCompression::DoDecompress(packed[i].data(), packed[i].size(), dst.get(),
                                                      &size),
                  api::kErrInvalid);
        ASSERT_LT(size, want.size());
        EXPECT_EQ(std::memcmp(dst.get(), want.data(), size), 0);
    }
}

TEST_F(Codecs, LzoCutStreamsNeedMoreData) {
    if (!HavePythonLzo()) {
        ORV_TOOL_MISSING("Debian's python3-lzo (/usr/bin/python3, lzo) is not installed");
    }
    const Bytes data = Text(3000, 9);
    const Bytes packed = PythonLzo({{"text", data}})[0];
    // Covers each proper prefix, the empty one included. None of them holds the complete end
    // marker, so each has to ask for more data, and the bytes written up to then must be a correct
    // beginning.
    for (size_t cut = 0; cut < packed.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::unique_ptr<uint8_t[]> src(new uint8_t[cut + 1]);
        std::memcpy(src.get(), packed.data(), cut);
        Bytes dst(data.size());
        size_t size = dst.size();
        EXPECT_EQ(VOZD::CLzoCompression::DoDecompress(src.get(), cut, dst.data(), &size),
                  api::kErrMoreData);
        ASSERT_LE(size, data.size());
        EXPECT_EQ(std::memcmp(dst.data(), data.data(), size), 0);
    }
}

TEST_F(Codecs, LzoHandStreams) {
    // A first byte above 17 starts the stream with that many literals less 17, so 0x15 = 21
    // announces four. In 0x6E the low two bits are 2, hence the literals 'X' and 'Y' behind the
    // match. In 0x11, 4, 0 the distance is 16384 + (4 >> 2) = 16385, while 16384 exactly is the
    // end marker. Cases that fail in an instruction expect none of its bytes in the output.
    struct Case {
        const char* name;
        Bytes source;
        size_t capacity;
        uint32_t rc;
        std::string produced;
    } cases[] = {
        {"end marker only", {0x11, 0, 0}, 0, api::kOk, ""},
        {"two bytes", {0x11, 0}, 10, api::kErrMoreData, ""},
        {"end marker and more", {0x11, 0, 0, 0}, 10, api::kErrInvalid, ""},
        {"literals, match, end",
         {0x15, 'a', 'b', 'c', 'd', 0x6C, 0, 0x11, 0, 0},
         100,
         api::kOk,
         "abcdabcd"},  // 01 1 011 00: 3 + 1 bytes from 3 + 1 back
        {"distance before the target",
         {0x15, 'a', 'b', 'c', 'd', 0x40, 1, 0x11, 0, 0},
         100,
         api::kErrInvalid,
         "abcd"},  // 9 back
        {"match past the capacity",
         {0x15, 'a', 'b', 'c', 'd', 0x6C, 0, 0x11, 0, 0},
         7,
         api::kErrInvalid,
         "abcd"},
        {"literals past the capacity",
         {0x15, 'a', 'b', 'c', 'd', 0x11, 0, 0},
         3,
         api::kErrInvalid,
         ""},
        {"literals past the source", {0x15, 'a', 'b', 'c'}, 100, api::kErrMoreData, ""},
        {"match distance cut",
         {0x15, 'a', 'b', 'c', 'd', 0x20 | 1},
         100,
         api::kErrMoreData,
         "abcd"},
        {"trailing literals",
         {0x15, 'a', 'b', 'c', 'd', 0x6E, 0, 'X', 'Y', 0x11, 0, 0},
         100,
         api::kOk,
         "abcdabcdXY"},
        {"far match into nothing", {0x11, 4, 0, 0x11, 0, 0}, 100, api::kErrInvalid, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The spare byte keeps data() from being null where the capacity is 0; the decoder is told
        // the capacity without it.
        Bytes dst(c.capacity + 1, 0);
        size_t size = c.capacity;
        EXPECT_EQ(VOZD::CLzoCompression::DoDecompress(c.source.data(), c.source.size(), dst.data(),
                                                      &size),
                  c.rc);
        EXPECT_EQ(std::string(dst.begin(), dst.begin() + static_cast<ptrdiff_t>(size)), c.produced);
    }
}

// Runs of zero length bytes cannot wrap the length: a run of 300000 zeros
// asks for about 76 MB, which passes the capacity.
TEST_F(Codecs, LzoLongLengthRunsAreBounded) {
    // These are the long forms of a literal run and of two kinds of match, each with length bits
    // of 0, so the length is continued in the zero bytes that follow.
    for (uint8_t op : {uint8_t{0x00}, uint8_t{0x20}, uint8_t{0x10}}) {
        SCOPED_TRACE(op);
        // Four literals and three short matches come first. Their low two bits are 0, so no
        // literals follow the last one and the next byte is read as an instruction, which op =
        // 0x00 needs to count as a long literal run.
        Bytes src = {0x15, 'a', 'b', 'c', 'd', 0x4C, 0, 0x4C, 0, 0x4C, 0, op};
        // Each zero adds 255 to the length, so 300000 * 255 = 76500000 before the final byte.
        src.insert(src.end(), 300000, 0);
        src.push_back(0xFF);
        src.insert(src.end(), {4, 0, 0x11, 0, 0});
        Bytes dst(1000);
        size_t size = dst.size();
        const uint32_t rc =
            VOZD::CLzoCompression::DoDecompress(src.data(), src.size(), dst.data(), &size);
        // Both codes are accepted because a literal run this long passes the source as well as the
        // target, and either limit may be noticed first.
        EXPECT_TRUE(rc == api::kErrInvalid || rc == api::kErrMoreData) << rc;
        EXPECT_LE(size, dst.size());
    }
}

TEST_F(Codecs, LzoFailuresAreLogged) {
    Provider p(VOZD::CLzoCompression::Create(mm(), log()));
    const Bytes cut = {0x11, 0};
    Bytes target(10);
    size_t produced = 3;
    EXPECT_EQ(p->Decompress(cut.data(), cut.size(), target.data(), target.size(), &produced),
              api::kErrMoreData);
    EXPECT_EQ(produced, 3u) << "nothing stored on failure";
    EXPECT_TRUE(m_svc.Logged("voz/vozd/src/lzo/ulzo")) << m_svc.Lines();
    // Without a log the provider only answers.
    Provider quiet(VOZD::CLzoCompression::Create(mm(), nullptr));
    EXPECT_EQ(Run(quiet.get(), {0x11, 0, 0, 1}, 10, nullptr), api::kErrInvalid);
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // during the call.
    EXPECT_EQ(quiet->Decompress(Bytes{0x11, 0, 0}.data(), 3, target.data(), 1, nullptr), api::kOk);
}

// ===========================================================================
// Hostile input: random damage to valid streams. Every answer is one of the
// decoder's codes, and the sanitizer sees every buffer as its own block.

constexpr int kMutations = 20000;

// Applies one to four random changes, each on the result of the one before. The outcome may equal
// the original, for instance when the erase step removes 0 bytes, so a success is a legitimate
// answer for some streams.
void Mutate(std::mt19937& rng, Bytes* b) {
    static const uint8_t kBytes[] = {0x00, 0xFF, 0x7F, 0x80, 0x06, 0x11, 0xF0, 0xE0};
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        // An empty stream would make the modulo divide by zero, so it gets position 0, where
        // inserting and erasing are still valid.
        const size_t at = b->empty() ? 0 : rng() % b->size();
        switch (rng() % 6) {
            case 0:
                if (!b->empty()) {
                    (*b)[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                }
                break;
            case 1:
                if (!b->empty()) {
                    (*b)[at] = static_cast<uint8_t>(rng());
                }
                break;
            case 2:
                // `at` is below the size of a stream that is not empty, so this removes at least
                // one byte, and all of them when `at` is 0.
                b->resize(at);
                break;
            case 3: {
                const size_t n = 1 + rng() % 8;
                for (size_t k = 0; k < n; ++k) {
                    b->insert(b->begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
                }
                break;
            }
            case 4:
                // Removes up to 15 bytes; the minimum keeps the end of the range inside the vector
                // when the position is near the end.
                b->erase(b->begin() + static_cast<ptrdiff_t>(at),
                         b->begin() + static_cast<ptrdiff_t>(std::min(b->size(), at + rng() % 16)));
                break;
            default:
                if (!b->empty()) {
                    (*b)[at] = kBytes[rng() % sizeof(kBytes)];
                }
                break;
        }
    }
}

struct Base {
    Bytes stream;
    // Has to be the true decoded size of the undamaged stream, as Loop derives its three
    // capacities from it.
    size_t decoded;
};

class CodecsHostile : public Codecs {
protected:
    // Returns how many damaged streams were refused.
    int Loop(api::ICompress* p, const std::vector<Base>& bases,
             std::initializer_list<uint32_t> codes, uint32_t seed) {
        // One generator makes all choices in a fixed order, so the seed and the mutation number in
        // a message identify the damaged stream. A further draw anywhere in the loop changes all
        // streams after it.
        std::mt19937 rng(seed);
        int refused = 0;
        for (int i = 0; i < kMutations; ++i) {
            const Base& base = bases[rng() % bases.size()];
            Bytes damaged = base.stream;
            Mutate(rng, &damaged);
            // The exact size, half of it and some room to spare. With half the room even slight
            // damage normally ends in a refusal, so both limits, source and target, are tried.
            const size_t capacities[] = {base.decoded, base.decoded / 2, base.decoded + 64};
            const size_t capacity = capacities[rng() % 3];
            size_t produced = 0;
            const uint32_t rc = Run(p, damaged, capacity, nullptr, &produced);
            bool known = false;
            for (uint32_t c : codes) {
                known = known || c == rc;
            }
            EXPECT_TRUE(known) << "mutation " << i << " answered " << std::hex << rc;
            // A failing provider may leave the size unset, as the LZO one does, and that marker is
            // excluded. A size that was stored must stay within the capacity, on failure too.
            if (rc == api::kOk || produced != kUnset) {
                EXPECT_LE(produced, capacity) << "mutation " << i;
            }
            refused += rc != api::kOk;
            // Stops at the first failure; one broken rule could otherwise fill the output with
            // thousands of messages.
            if (HasFailure()) {
                break;
            }
        }
        // The callers demand more than half of the mutations here, which shows that the damage
        // really reaches the error paths and is not mostly harmless.
        return refused;
    }
};

Base ZlibBase(const Bytes& data, int level) {
    Bytes packed(compressBound(data.size()));
    uLongf n = packed.size();
    EXPECT_EQ(compress2(packed.data(), &n, data.data(), data.size(), level), Z_OK);
    packed.resize(n);
    return {packed, data.size()};
}

TEST_F(CodecsHostile, ZlibMutations) {
    // The stored form has no checksum, so changes to its bytes go unnoticed and decode with kOk.
    // It is one base among five, which leaves enough refusals for the limit below.
    Bytes stored = {0xFF};
    const Bytes raw = Random(300, 10);
    stored.insert(stored.end(), raw.begin(), raw.end());
    const std::vector<Base> bases = {ZlibBase(Text(3000, 11), 9),
                                     ZlibBase(Text(3000, 12), 1),
                                     ZlibBase(Zeros(5000), 6),
                                     ZlibBase(Random(400, 13), 0),
                                     {stored, raw.size()}};
    Provider p(VOZD::CZlibCompressor::Create(mm()));
    EXPECT_GT(Loop(p.get(), bases,
                   {api::kOk, api::kErrBufferTooSmall, api::kErrBadData, api::kErrNoMemory}, 101),
              kMutations / 2);
}

TEST_F(CodecsHostile, ZstdMutations) {
    const std::vector<Base> bases = {{ZstdFrame(Text(3000, 14), 19), 3000},
                                     {ZstdFrame(Random(1000, 15), 3), 1000},
                                     {ZstdFrame(Zeros(5000), 1), 5000}};
    Provider p(VOZD::CZstdCompression::Create(mm(), log()));
    EXPECT_GT(Loop(p.get(), bases, {api::kOk, api::kErrBufferTooSmall, api::kErrBadData}, 102),
              kMutations / 2);
}

TEST_F(CodecsHostile, LzfseMutations) {
    // The container built here carries no checksum either, so a changed literal still decodes;
    // refusals come from damaged headers, opcodes, distances and lengths.
    const LzfseSample s = MakeLzfseSample();
    const std::vector<Base> bases = {{s.stream, s.decoded.size()},
                                     {Cat({RawBlock("raw bytes"), Magic("bvx$")}), 9}};
    Provider p(VOZD::CLzfseCompression::Create(mm(), log()));
    EXPECT_GT(Loop(p.get(), bases,
                   {api::kOk, api::kErrInvalid, api::kErrFailed, api::kErrBufferTooSmall,
                    api::kErrMoreData},
                   103),
              kMutations / 2);
}

TEST_F(CodecsHostile, LzoMutations) {
    if (!HavePythonLzo()) {
        ORV_TOOL_MISSING("Debian's python3-lzo (/usr/bin/python3, lzo) is not installed");
    }
    const std::vector<Sample> samples = {
        {"text", Text(3000, 16)}, {"random", Random(500, 17)}, {"zeros", Zeros(4000)}};
    const std::vector<Bytes> packed = PythonLzo(samples);
    std::vector<Base> bases;
    // The packed streams are in the order of the samples, so the index joins each stream to its
    // decoded size.
    for (size_t i = 0; i < samples.size(); ++i) {
        bases.push_back({packed[i], samples[i].data.size()});
    }
    // Without a log: 20000 error records would only slow the loop down.
    Provider p(VOZD::CLzoCompression::Create(mm(), nullptr));
    EXPECT_GT(Loop(p.get(), bases, {api::kOk, api::kErrInvalid, api::kErrMoreData}, 104),
              kMutations / 2);
}

}  // namespace
