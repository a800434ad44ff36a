// Compressed files: every type round trip through the on-disk form (zlib
// from the library, LZVN literal runs, the stored forms of both) read back
// at many offsets; the chunk cache; the decompressor factory; and damaged
// headers, tables and chunks refused with a code. Every buffer handed to
// the reader is its own exactly sized heap block, so the sanitizer sees a
// stray access.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/apfs/apfs_compress.h"
#include "vozd/src/apfs/tests/apfs_decmpfs_encoder.h"

namespace {

using apfs_test::Bytes;
using apfs_test::DecmpfsFile;
using apfs_test::EncodeDecmpfs;
using apfs_test::Storage;
using VOZD::apfs::CApfsDecmpfs;
using VOZD::apfs::IApfsForkReader;
using VOZD::apfs::Result;
using VOZD::apfs::UCompressFactory;

// Plain bytes per chunk. Each chunk but the last holds exactly this many, and an inline file can
// hold no more than one.
constexpr size_t kChunk = 65536;

// Text-like bytes that compress, with random runs that do not.
Bytes Sample(size_t n, uint32_t seed) {
    static const char* const kWords[] = {"extent ", "inode ", "the ", "fork\n", "chunk "};
    // The same size and seed give the same bytes on every run, so a test can call this again for
    // the expected data instead of keeping a copy.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        // About one step in eight adds up to 40 random bytes, so the compressor meets both matches
        // and literals.
        if (rng() % 8 == 0) {
            for (int i = 0; i < 40 && out.size() < n; ++i) {
                out.push_back(uint8_t(rng()));
            }
        } else {
            const char* w = kWords[rng() % 5];
            out.insert(out.end(), w, w + std::strlen(w));
        }
    }
    // The last word can overshoot, by at most 6 bytes for "extent ", and is trimmed here.
    out.resize(n);
    return out;
}

// The resource fork as the inode layer would serve it.
class MemoryFork : public IApfsForkReader {
public:
    explicit MemoryFork(Bytes data) : m_data(std::move(data)) {}

    // Each call is counted, also those that fail or return nothing, so `reads` can prove that the
    // cache was used.
    Result ReadFork(uint64_t offset, void* buffer, size_t length, size_t* done) override {
        ++reads;
        *done = 0;
        if (fail != api::kOk) {
            return fail;
        }
        // Reading at or past the end succeeds with zero bytes. The check must come before the
        // subtraction below, which is unsigned and would wrap.
        if (offset >= m_data.size()) {
            return api::kOk;
        }
        *done = std::min<uint64_t>(length, m_data.size() - offset);
        // A read that crosses the end is short: with a fork of 100 bytes, 20 asked for at 90
        // copies 10.
        std::memcpy(buffer, m_data.data() + offset, *done);
        return api::kOk;
    }
    uint64_t ForkSize() const override { return m_data.size(); }

    Bytes& data() { return m_data; }
    // Tests compare this before and after a read to see whether the fork was touched.
    int reads = 0;
    // While this is not kOk, each read returns it with zero bytes done. Tests switch it on and off
    // between reads.
    Result fail = api::kOk;

private:
    Bytes m_data;
};

class DecmpfsTest : public ::testing::Test {
protected:
    api::IBaseMemoryManager* mm() { return m_svc.mm; }
    api::IBaseLog* log() { return static_cast<api::ILog*>(m_svc.log); }

    // Reads `length` bytes at `offset` into an exactly sized buffer.
    Result ReadAt(CApfsDecmpfs& file, uint64_t offset, size_t length, Bytes* out) {
        // A zero length still gets a block of one byte, so the reader is handed a real address in
        // that case too.
        auto* buffer = new uint8_t[length == 0 ? 1 : length];
        // An odd preset: a read that succeeds without setting the count ends in a wrong length
        // instead of passing as empty.
        size_t done = 12345;
        const Result rc = file.Read(offset, buffer, length, &done);
        // After a failure the output is empty, so bytes delivered before the error cannot be seen
        // through this helper. A test that needs them calls Read itself.
        out->assign(buffer, buffer + (rc == api::kOk ? done : 0));
        delete[] buffer;
        return rc;
    }

    // Reading the whole file, and slices around every chunk boundary and
    // at random places, gives the plain bytes.
    void ExpectReadsBack(CApfsDecmpfs& file, const Bytes& plain, const std::string& what) {
        // A failed ASSERT leaves only this helper, and the calling test goes on with its next
        // case, so `what` has to identify the case on its own.
        ASSERT_EQ(file.Size(), plain.size()) << what;
        Bytes got;
        // Asks for 100 bytes more than there are; the read must be cut at the file size and still
        // succeed.
        ASSERT_EQ(ReadAt(file, 0, plain.size() + 100, &got), api::kOk) << what;
        ASSERT_TRUE(got == plain) << what << ": whole file";
        // The last slice starts on the final byte of chunk 0, covers chunks 1 and 2 and ends after
        // the first byte of chunk 3: 65535 + 131074 = 3 * 65536 + 1. For an empty file, size - 1
        // wraps to a huge offset, which is simply one more read past the end.
        std::vector<std::pair<uint64_t, size_t>> slices = {
            {0, 1},
            {1, 10},
            {kChunk - 6, 10},
            {kChunk, 1},
            {plain.size() - 1, 1},
            {plain.size(), 5},
            {plain.size() + 100, 5},
            {0, 0},
            {kChunk - 1, 2 * kChunk + 2},
        };
        // Seeded by the size, so a failing slice comes back on the next run.
        std::mt19937 rng(uint32_t(plain.size()));
        for (int i = 0; i < 40; ++i) {
            const uint64_t at = plain.empty() ? 0 : rng() % plain.size();
            // Lengths go up to just under three chunks and often run past the end, which exercises
            // the cut as well.
            slices.push_back({at, size_t(rng() % (3 * kChunk))});
        }
        for (uint64_t c = kChunk; c < plain.size(); c += kChunk) {
            // Three bytes before each boundary and four after it.
            slices.push_back({c - 3, 7});
        }
        for (const auto& [at, length] : slices) {
            ASSERT_EQ(ReadAt(file, at, length, &got), api::kOk) << what << " at " << at;
            // Clamped so that neither the subtraction below nor the iterator leaves the plain
            // data: for a size of 100 and an offset of 200, `from` is 100 and `n` is 0.
            const size_t from = size_t(std::min<uint64_t>(at, plain.size()));
            const size_t n = std::min(length, plain.size() - from);
            // The length has to be checked first, because this form of std::equal takes it for
            // granted that the second range is long enough.
            ASSERT_EQ(got.size(), n) << what << " at " << at << " length " << length;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + long(from)))
                << what << " at " << at << " length " << length;
        }
    }

    // Must stay declared before m_factory, whose initializer uses it: members are built in the
    // order of their declaration.
    testing_services::EngineServices m_svc{false};
    UCompressFactory m_factory{m_svc.mm, static_cast<api::ILog*>(m_svc.log)};
};

TEST_F(DecmpfsTest, EveryTypeRoundTrips) {
    const struct {
        uint32_t type;
        std::vector<size_t> sizes;
    } kCases[] = {
        {3, {0, 1, 100, 5000, kChunk - 1, kChunk}},
        {7, {0, 1, 100, 5000, kChunk - 1, kChunk}},
        {4, {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 17, 1 << 20}},
        {8, {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 17, 1 << 20}},
    };
    // Types 3 and 7 keep their data in the attribute and stop at one chunk. Types 4 and 8 use a
    // fork and go on to several: 3 * 65536 + 17 bytes make three full chunks and a last one of 17.
    for (const auto& c : kCases) {
        for (size_t size : c.sizes) {
            for (Storage storage : {Storage::kCompressed, Storage::kStored, Storage::kAlternate}) {
                const Bytes plain = Sample(size, uint32_t(size + c.type));
                DecmpfsFile enc = EncodeDecmpfs(plain, c.type, storage);
                // Declared before the file that reads from it, so it is also destroyed after it.
                MemoryFork fork(enc.fork);
                CApfsDecmpfs file(mm(), log(), &m_factory);
                ASSERT_TRUE(CApfsDecmpfs::IsDecmpfs(enc.attribute.data(), enc.attribute.size()));
                ASSERT_EQ(file.InitCompression(enc.attribute.data(), enc.attribute.size(),
                                               c.type == 4 || c.type == 8 ? &fork : nullptr),
                          api::kOk);
                EXPECT_EQ(file.Type(), c.type);
                // The reported kind follows the algorithm and not the place of the data: 2 for
                // both LZVN types, 3 for both zlib types.
                EXPECT_EQ(file.CompressionKind(), c.type == 7 || c.type == 8 ? 2u : 3u);
                ExpectReadsBack(file, plain,
                                "type " + std::to_string(c.type) + " size " + std::to_string(size) +
                                    " storage " + std::to_string(int(storage)));
            }
        }
    }
}

TEST_F(DecmpfsTest, OnlyTheChunksOfARangeAreDecoded) {
    const Bytes plain = Sample(4 * kChunk, 9);
    for (uint32_t type : {4u, 8u}) {
        DecmpfsFile enc = EncodeDecmpfs(plain, type);
        MemoryFork fork(enc.fork);
        CApfsDecmpfs file(mm(), log(), &m_factory);
        ASSERT_EQ(file.InitCompression(enc.attribute.data(), enc.attribute.size(), &fork),
                  api::kOk);
        Bytes got;
        // 6 bytes of chunk 0 and 4 of chunk 1.
        ASSERT_EQ(ReadAt(file, kChunk - 6, 10, &got), api::kOk);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + long(kChunk - 6)));
        // The baseline includes whatever was read for the chunk table, so the differences below
        // count chunk reads alone.
        const int afterFirst = fork.reads;
        // Chunk 1 is the one kept: reading inside it reads no fork.
        ASSERT_EQ(ReadAt(file, kChunk + 100, 1000, &got), api::kOk);
        EXPECT_EQ(fork.reads, afterFirst) << type;
        // Chunk 3 costs exactly one fork read: the table is kept, and chunk 2 is not decoded on
        // the way.
        ASSERT_EQ(ReadAt(file, 3 * kChunk, 10, &got), api::kOk);
        EXPECT_EQ(fork.reads, afterFirst + 1) << type;
    }
}

TEST_F(DecmpfsTest, ZeroTypeAndTypesNotRead) {
    // Type 5 stands for zeros and has neither payload nor fork; the header's size is all there is.
    // Of the 100 bytes asked for at 69990, only the 10 up to 70000 come back.
    Bytes zeros = apfs_test::DecmpfsHeader(5, 70000);
    CApfsDecmpfs file(mm(), log(), &m_factory);
    ASSERT_EQ(file.InitCompression(zeros.data(), zeros.size(), nullptr), api::kOk);
    Bytes got;
    ASSERT_EQ(ReadAt(file, 69990, 100, &got), api::kOk);
    EXPECT_EQ(got, Bytes(10, 0));
    EXPECT_EQ(file.CompressionKind(), 0u);

    // The header of a type that cannot be read is still accepted, so type and kind can be asked
    // for. The refusal comes with the read. One object takes all the headers in turn.
    for (uint32_t type : {1u, 9u, 11u, 12u}) {
        Bytes header = apfs_test::DecmpfsHeader(type, 10);
        ASSERT_EQ(file.InitCompression(header.data(), header.size(), nullptr), api::kOk);
        EXPECT_EQ(file.Type(), type);
        EXPECT_EQ(file.CompressionKind(), 0u);
        EXPECT_EQ(ReadAt(file, 0, 10, &got), api::kErrNotSupported) << type;
    }
    EXPECT_TRUE(m_svc.Logged("Reading of compressed files of type 9 is not implemented"));
}

TEST_F(DecmpfsTest, BadHeadersAreRefused) {
    CApfsDecmpfs file(mm(), log(), &m_factory);
    EXPECT_EQ(file.InitCompression(nullptr, 0, nullptr), api::kErrRead);
    EXPECT_TRUE(
        m_svc.Logged("Inode has a compressed flag but 'com.apple.decmpfs' extended "
                     "attribute missed"));
    Bytes header = apfs_test::DecmpfsHeader(3, 10);
    // One byte less than the 16-byte header of magic, type and size.
    EXPECT_EQ(file.InitCompression(header.data(), 15, nullptr), api::kErrRead);
    EXPECT_FALSE(file.IsInitialized());
    // The magic is read as a little-endian number, so changing its first byte changes the last two
    // digits in the message: 'f' is 66 and 'x' is 78, which gives 636d7078.
    header[0] = 'x';
    EXPECT_EQ(file.InitCompression(header.data(), header.size(), nullptr), api::kErrRead);
    EXPECT_TRUE(m_svc.Logged("Bad magic in compressed file: 636d7078"));
    EXPECT_FALSE(CApfsDecmpfs::IsDecmpfs(header.data(), header.size()));
    Bytes got;
    // After a refused header the object stays uninitialized, and reading it is an invalid call and
    // not damaged data.
    EXPECT_EQ(ReadAt(file, 0, 1, &got), api::kErrInvalid);
}

TEST_F(DecmpfsTest, DamagedInlineDataIsRefused) {
    const Bytes plain = Sample(3000, 4);
    const Bytes more = Sample(kChunk + 1, 5);
    struct Case {
        std::string what;
        Bytes attribute;
    };
    std::vector<Case> cases;
    // Joins a header with any payload, so the stated size can disagree with what the payload
    // decodes to.
    auto with = [](uint32_t type, uint64_t size, const Bytes& payload) {
        Bytes a = apfs_test::DecmpfsHeader(type, size);
        a.insert(a.end(), payload.begin(), payload.end());
        return a;
    };
    const Bytes z = apfs_test::ZlibStream(plain.data(), plain.size());
    const Bytes v = apfs_test::LzvnLiterals(plain.data(), plain.size());
    cases.push_back({"zlib, size says more", with(3, 3001, z)});
    cases.push_back({"zlib, size says less", with(3, 2999, z)});
    cases.push_back({"zlib cut", with(3, 3000, Bytes(z.begin(), z.end() - 10))});
    cases.push_back({"zlib, no payload", with(3, 3000, {})});
    cases.push_back({"zlib garbage", with(3, 3000, Bytes(100, 0x5A))});
    cases.push_back({"inline beyond 64 KiB",
                     with(3, more.size(), apfs_test::ZlibStream(more.data(), more.size()))});
    cases.push_back({"lzvn, size says more", with(7, 3001, v)});
    cases.push_back({"lzvn, size says less", with(7, 2999, v)});
    cases.push_back({"lzvn cut", with(7, 3000, Bytes(v.begin(), v.end() - 9))});
    cases.push_back({"lzvn, no payload", with(7, 3000, {})});
    cases.push_back({"lzvn undefined opcode", with(7, 3000, Bytes(20, 0x7A))});
    // A leading 0x06 marks data stored as it is. With 2999 bytes after it, this is one short of
    // the 3000 in the header.
    Bytes stored = {0x06};
    stored.insert(stored.end(), plain.begin(), plain.end() - 1);
    cases.push_back({"lzvn stored, short", with(7, 3000, stored)});
    // This byte alone would make the data right; the zero after it makes 3001 bytes, one too many.
    stored.push_back(plain[2999]);
    stored.push_back(0);
    cases.push_back({"lzvn stored, long", with(7, 3000, stored)});
    for (const Case& c : cases) {
        CApfsDecmpfs file(mm(), log(), &m_factory);
        // The payload is not examined here, so the damage must surface at the first read.
        ASSERT_EQ(file.InitCompression(c.attribute.data(), c.attribute.size(), nullptr), api::kOk);
        Bytes got;
        // Only 10 bytes are asked for, yet an error anywhere in the block counts, since the block
        // is decoded and measured as a whole. The second read must fail alike, which shows that a
        // failed decode is not kept as cached data.
        EXPECT_EQ(ReadAt(file, 0, 10, &got), api::kErrInconsistent) << c.what;
        EXPECT_EQ(ReadAt(file, 0, 10, &got), api::kErrInconsistent) << c.what << ", again";
    }
}

// Damage to a resource fork, as an edit of a good one.
struct ForkDamage {
    // Names the case in the failure message.
    const char* what;
    uint32_t type;
    size_t at;                   // byte of the fork to change (or the new fork size, for a cut)
    std::vector<uint8_t> bytes;  // empty: cut the fork at `at`
    size_t readAt = 0;           // where the read that must fail starts
};

TEST_F(DecmpfsTest, DamagedForksAreRefused) {
    // Three chunks: 2 x 64 KiB and 1000 bytes.
    const Bytes plain = Sample(2 * kChunk + 1000, 77);
    // Numbers in the tables are little-endian. Zlib entries take 8 bytes, so 0x108 + 12 is the
    // size of chunk 1 and 0x108 + 16 the offset of chunk 2. The bytes 01 00 02 00 are 0x20001, one
    // more than 128 KiB. The zlib data offset at 0 is big-endian instead: 00 00 00 08 is 8, inside
    // the header.
    const std::vector<uint8_t> kHuge = {0xFF, 0xFF, 0xFF, 0xFF};
    // In the LZVN fork, three chunks need four offsets, a table of 16 bytes. So 0x0C is one offset
    // short, 0x0E is no multiple of 4, and 0x10 as the end of chunk 0 leaves that chunk empty
    // because it also starts there.
    const std::vector<uint8_t> kZero = {0, 0, 0, 0};
    // Zlib fork: header at 0, resource length at 0x100, count at 0x104,
    // entries from 0x108 (offset, size).
    const ForkDamage kCases[] = {
        {"zlib: cut in the header", 4, 10, {}},
        {"zlib: cut in the table", 4, 0x110, {}},
        {"zlib: cut in the last chunk", 4, 0, {}, 2 * kChunk},
        {"zlib: data offset past the fork", 4, 0, {0x7F, 0, 0, 0}},
        {"zlib: data offset inside the header", 4, 0, {0, 0, 0, 8}},
        {"zlib: too few chunks", 4, 0x104, {2, 0, 0, 0}},
        {"zlib: count past the fork", 4, 0x104, kHuge},
        {"zlib: chunk past the fork", 4, 0x108 + 16, {0, 0, 0, 0x10}, 2 * kChunk},
        {"zlib: chunk size past the fork", 4, 0x108 + 4, {0xF0, 0xFF, 0xFF, 0x7F}},
        {"zlib: empty chunk", 4, 0x108 + 12, kZero, kChunk},
        {"zlib: chunk over 128 KiB", 4, 0x108 + 4, {0x01, 0x00, 0x02, 0x00}},
        {"zlib: chunk data garbage", 4, 0x108 + 24 + 10, {0x12, 0x34, 0x56, 0x78}},
        // LZVN fork: end offsets from 0 (the first is the table's size).
        {"lzvn: cut in the table", 8, 6, {}},
        {"lzvn: cut in the last chunk", 8, 0, {}, 2 * kChunk},
        {"lzvn: table size not whole offsets", 8, 0, {0x0E, 0, 0, 0}},
        {"lzvn: table size past the fork", 8, 0, kHuge},
        {"lzvn: table too small for the size", 8, 0, {0x0C, 0, 0, 0}},
        {"lzvn: table size zero", 8, 0, kZero},
        {"lzvn: offsets going back", 8, 8, {0x10, 0, 0, 0}},
        {"lzvn: chunk end past the fork", 8, 12, {0, 0, 0, 0x40}, 2 * kChunk},
        {"lzvn: empty chunk", 8, 4, {0x10, 0, 0, 0}},
    };
    for (const ForkDamage& c : kCases) {
        DecmpfsFile enc = EncodeDecmpfs(plain, c.type);
        Bytes damaged = enc.fork;
        if (c.bytes.empty()) {
            // For a cut, `at` is the new length, and 0 means that the last 100 bytes are taken
            // off, which damages only the final chunk.
            damaged.resize(c.at != 0 ? c.at : damaged.size() - 100);
        } else {
            std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + long(c.at));
        }
        MemoryFork fork(damaged);
        CApfsDecmpfs file(mm(), log(), &m_factory);
        // The attribute is intact and the fork is not judged yet, so this succeeds in each case.
        ASSERT_EQ(file.InitCompression(enc.attribute.data(), enc.attribute.size(), &fork),
                  api::kOk);
        Bytes got;
        // The length reaches past the end of the file, so every chunk from readAt on is needed.
        // Cases that harm a later chunk start there, which makes the error come from that chunk
        // and not from an earlier one.
        EXPECT_EQ(ReadAt(file, c.readAt, 3 * kChunk, &got), api::kErrInconsistent) << c.what;
    }
}

TEST_F(DecmpfsTest, ChunksThatDecodeToTheWrongSizeAreRefused) {
    const Bytes big = Sample(kChunk + 500, 3);
    const Bytes small = Sample(1000, 8);
    const Bytes full = Sample(kChunk, 6);
    // The stored mark, 65536 bytes and one more: the payload is a single byte longer than a chunk.
    std::vector<uint8_t> storedLong = {0x06};
    storedLong.insert(storedLong.end(), full.begin(), full.end());
    storedLong.push_back(0);
    const struct {
        const char* what;
        uint32_t type;
        uint64_t size;
        std::vector<Bytes> chunks;
    } kCases[] = {
        // A chunk inflating past 64 KiB, in the place of a full chunk.
        {"zlib chunk over 64 KiB",
         4,
         2 * kChunk,
         {apfs_test::ZlibStream(big.data(), big.size()), apfs_test::ZlibStream(big.data(), 10)}},
        {"zlib chunk short of 64 KiB",
         4,
         2 * kChunk,
         {apfs_test::ZlibStream(small.data(), small.size()),
          apfs_test::ZlibStream(big.data(), 10)}},
        {"zlib last chunk past the size",
         4,
         500,
         {apfs_test::ZlibStream(small.data(), small.size())}},
        {"lzvn chunk over 64 KiB",
         8,
         2 * kChunk,
         {apfs_test::LzvnLiterals(big.data(), big.size()), apfs_test::LzvnLiterals(big.data(), 1)}},
        {"lzvn chunk short of 64 KiB",
         8,
         2 * kChunk,
         {apfs_test::LzvnLiterals(small.data(), small.size()),
          apfs_test::LzvnLiterals(big.data(), 1)}},
        {"lzvn stored chunk too long",
         8,
         2 * kChunk,
         {storedLong, apfs_test::LzvnLiterals(big.data(), 1)}},
    };
    // The fork builders write tables that fit the chunks, so only the decoded lengths are wrong.
    // With a size of 2 * 65536, chunk 0 must give 65536 bytes, but gets 66036 or 1000. In the case
    // of size 500, the only chunk gives 1000. The tiny second chunks just complete the table.
    for (const auto& c : kCases) {
        const Bytes fork =
            c.type == 4 ? apfs_test::ZlibFork(c.chunks) : apfs_test::LzvnFork(c.chunks);
        const Bytes attribute = apfs_test::DecmpfsHeader(c.type, c.size);
        MemoryFork reader(fork);
        CApfsDecmpfs file(mm(), log(), &m_factory);
        ASSERT_EQ(file.InitCompression(attribute.data(), attribute.size(), &reader), api::kOk);
        Bytes got;
        EXPECT_EQ(ReadAt(file, 0, 10, &got), api::kErrInconsistent) << c.what;
    }
}

TEST_F(DecmpfsTest, ForkErrorsComeBackAsTheyCame) {
    const Bytes plain = Sample(3 * kChunk, 2);
    DecmpfsFile enc = EncodeDecmpfs(plain, 4);
    MemoryFork fork(enc.fork);
    CApfsDecmpfs file(mm(), log(), &m_factory);
    ASSERT_EQ(file.InitCompression(enc.attribute.data(), enc.attribute.size(), &fork), api::kOk);
    Bytes got;
    // The fork's own code must reach the caller and not be turned into kErrInconsistent, which
    // would report a failed read as damaged data.
    fork.fail = api::kErrRead;
    EXPECT_EQ(ReadAt(file, 0, 10, &got), api::kErrRead);
    fork.fail = api::kOk;
    // The earlier failure must not stick. This read also leaves chunk 0 cached, which the next
    // step depends on.
    ASSERT_EQ(ReadAt(file, 0, 10, &got), api::kOk);
    // A failing chunk read leaves no chunk cached, and the bytes read before
    // it are counted.
    fork.fail = api::kErrRead;
    size_t done = 0;
    Bytes buffer(2 * kChunk);
    // The first 10 bytes come from the cached chunk 0 without touching the fork. Chunk 1 then
    // needs the fork and fails, so the call returns an error and still reports 10 bytes done.
    EXPECT_EQ(file.Read(kChunk - 10, buffer.data(), buffer.size(), &done), api::kErrRead);
    EXPECT_EQ(done, 10u);
    fork.fail = api::kOk;
    // Chunk 1 is the one whose read failed, so correct bytes here show that nothing half-read was
    // taken for it.
    ASSERT_EQ(ReadAt(file, kChunk, 10, &got), api::kOk);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + long(kChunk)));
    // A fork type without a fork reader.
    CApfsDecmpfs noFork(mm(), log(), &m_factory);
    // The missing reader is accepted with the header and refused only when data is wanted.
    ASSERT_EQ(noFork.InitCompression(enc.attribute.data(), enc.attribute.size(), nullptr),
              api::kOk);
    EXPECT_EQ(ReadAt(noFork, 0, 10, &got), api::kErrInvalid);
}

TEST_F(DecmpfsTest, FactoryGivesZlibAndLzvnOnly) {
    api::ICompress* provider = nullptr;
    // The factory's numbers are its own: 1 is zlib and 5 is LZVN, unlike the kinds 3 and 2 that
    // CompressionKind reports.
    EXPECT_EQ(m_factory.CreateProvider(1, &provider), api::kOk);
    ASSERT_NE(provider, nullptr);
    const Bytes plain = Sample(1000, 1);
    const Bytes z = apfs_test::ZlibStream(plain.data(), plain.size());
    Bytes out(plain.size());
    size_t produced = 0;
    EXPECT_EQ(provider->Decompress(z.data(), z.size(), out.data(), out.size(), &produced),
              api::kOk);
    EXPECT_EQ(out, plain);
    // The caller owns each provider and must destroy it before the pointer is used for the next
    // one.
    provider->Destroy();
    EXPECT_EQ(m_factory.CreateProvider(5, &provider), api::kOk);
    ASSERT_NE(provider, nullptr);
    provider->Destroy();
    for (uint32_t kind : {0u, 2u, 3u, 4u, 6u, 0xFFFFFFFFu}) {
        // Preset to an address that is not null, so the check below proves that a refusal clears
        // the pointer.
        provider = reinterpret_cast<api::ICompress*>(&provider);
        EXPECT_EQ(m_factory.CreateProvider(kind, &provider), api::kErrNotSupported) << kind;
        EXPECT_EQ(provider, nullptr);
    }
    EXPECT_EQ(m_factory.CreateProvider(1, nullptr), api::kErrInvalid);
}

TEST_F(DecmpfsTest, ReadArguments) {
    const Bytes plain = Sample(100, 1);
    DecmpfsFile enc = EncodeDecmpfs(plain, 3);
    CApfsDecmpfs file(mm(), log(), &m_factory);
    ASSERT_EQ(file.InitCompression(enc.attribute.data(), enc.attribute.size(), nullptr), api::kOk);
    size_t done = 9;
    // A null buffer is refused when a length is given, and the count is reset from 9 to 0 even so.
    EXPECT_EQ(file.Read(0, nullptr, 10, &done), api::kErrInvalid);
    EXPECT_EQ(done, 0u);
    uint8_t byte = 0;
    // The count may be left out. Offset 99 is the last byte of the file.
    EXPECT_EQ(file.Read(99, &byte, 1, nullptr), api::kOk);
    EXPECT_EQ(byte, plain[99]);
    // Offset plus length does not fit in 64 bits, so a range check that adds them would wrap. The
    // offset lies past the end, which means success with nothing read and the single byte
    // untouched.
    EXPECT_EQ(file.Read(UINT64_MAX, &byte, SIZE_MAX, &done), api::kOk);
    EXPECT_EQ(done, 0u);
    // A second header replaces the first.
    DecmpfsFile other = EncodeDecmpfs(Sample(50, 2), 7);
    // The object has already served data of the first file, so this must also drop any decoded
    // chunk, or the old 100 bytes would appear below.
    ASSERT_EQ(file.InitCompression(other.attribute.data(), other.attribute.size(), nullptr),
              api::kOk);
    EXPECT_EQ(file.Size(), 50u);
    Bytes got;
    // Asks for 100 bytes, the old size; the new size of 50 has to limit the result.
    ASSERT_EQ(ReadAt(file, 0, 100, &got), api::kOk);
    EXPECT_EQ(got, Sample(50, 2));
}

}  // namespace
