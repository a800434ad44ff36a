// The checksum table: blob headers, generation, copies, the first bad run,
// and blobs from disk that must be refused before use.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs1_checksum.h"

namespace {

using namespace VOZD;

// A blob with room for `entries` 8-byte entries.
struct Blob {
    // The extra word is the 8-byte header. The default gives 72 bytes: room for 8 entries of 8
    // bytes or 16 of 4. Everything starts at zero, which the tests use to tell untouched entries
    // from written ones.
    explicit Blob(size_t entries = 8) : words(1 + entries, 0) {}
    // A view into words, valid as long as the vector is not resized; 64-bit words give it the
    // alignment of the widest entry.
    SmsChecksumBlob* get() { return reinterpret_cast<SmsChecksumBlob*>(words.data()); }
    // Indexes in steps of 8 bytes, for kind 2; Entry32 does the same in steps of 4 for kind 1.
    // Both start from Entries(), so they follow the offset in the header.
    uint64_t Entry64(size_t i) {
        uint64_t v;
        std::memcpy(&v, get()->Entries() + 8 * i, 8);
        return v;
    }
    uint32_t Entry32(size_t i) {
        uint32_t v;
        std::memcpy(&v, get()->Entries() + 4 * i, 4);
        return v;
    }
    std::vector<uint64_t> words;
};

// The term i >> 9 sets neighbouring chunks apart: i * 7 alone repeats every 256 bytes, while the
// shift adds 32 to every byte from one 16384-byte chunk to the next. A checksum compared with the
// neighbouring chunk's entry therefore does not match.
std::vector<uint8_t> Data(size_t length, uint8_t seed) {
    std::vector<uint8_t> d(length);
    for (size_t i = 0; i < length; ++i) {
        d[i] = uint8_t(seed + i * 7 + (i >> 9));
    }
    return d;
}

TEST(Refs1Checksum, BlobHeaders) {
    struct Case {
        uint8_t kind;
        uint64_t dataLength;
        uint32_t checksumLength;
    };
    // One entry covers 16384 bytes: 4 bytes wide for kind 1, 8 for kind 2, and none for kind 0. 40
    // KiB holds two whole chunks, hence 8 and 16 bytes, while 8192 bytes hold none.
    const Case cases[] = {
        {2, 16384, 8},     {1, 16384, 4},      {0, 16384, 0},
        {1, 40 * 1024, 8}, {2, 40 * 1024, 16},  // the 8 KiB tail is not counted
        {2, 0, 0},         {1, 8192, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " " << c.dataLength);
        Blob blob;
        // Fills the header with a non-zero pattern, so the fields pass only if InitChecksumBlob
        // writes each of them, Reserved included.
        std::memset(blob.words.data(), 0xCC, 8);
        ChecksumTable[c.kind].InitChecksumBlob(c.dataLength, blob.get());
        EXPECT_EQ(blob.get()->Reserved, 0);
        EXPECT_EQ(blob.get()->ChecksumType, c.kind);
        EXPECT_EQ(blob.get()->ChecksumOffset, 8);
        EXPECT_EQ(blob.get()->ChecksumLength, c.checksumLength);
    }
    EXPECT_EQ(ChecksumTable[1].CalculateMaxBufferLength(8), 16384u);
    EXPECT_EQ(ChecksumTable[2].CalculateMaxBufferLength(8), 16384u);
    // Only whole entries count for kind 2: 7 bytes hold none, and 23 bytes hold two, which cover
    // 32768 bytes.
    EXPECT_EQ(ChecksumTable[2].CalculateMaxBufferLength(7), 0u);
    EXPECT_EQ(ChecksumTable[2].CalculateMaxBufferLength(23), 32768u);
    // Kind 0 needs no entries, so its answer is the largest 64-bit value rather than a limit.
    EXPECT_EQ(ChecksumTable[0].CalculateMaxBufferLength(0), ~uint64_t{0});
}

TEST(Refs1Checksum, GenerateAndVerifyBothKinds) {
    const std::vector<uint8_t> data = Data(3 * 16384 + 100, 3);  // a short last chunk
    for (uint8_t kind : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(int(kind));
        const uint32_t width = kind == 1 ? 4 : 8;
        Blob blob;
        ChecksumTable[kind].InitChecksumBlob(8 * 16384, blob.get());
        // The third argument is the index of the first entry. Four chunks from entry 2 fill
        // entries 2 to 5 of the 8 the blob was set up for.
        ASSERT_EQ(ChecksumTable[kind].GenerateChecksum(data.data(), data.size(), 2, blob.get()),
                  api::kOk);
        for (size_t i = 0; i < 4; ++i) {
            // The last chunk is summed over its 100 real bytes, without padding to 16384.
            const size_t n = i < 3 ? 16384 : 100;
            const uint64_t expect = kind == 1 ? DoCrc32(data.data() + i * 16384, n)
                                              : DoCrc64(data.data() + i * 16384, n);
            EXPECT_EQ(kind == 1 ? uint64_t{blob.Entry32(2 + i)} : blob.Entry64(2 + i), expect) << i;
        }
        EXPECT_EQ(ChecksumTable[kind].VerifyChecksum(data.data(), data.size(), 2, blob.get(),
                                                     nullptr, nullptr),
                  api::kOk);
        // The same data checked against entries one place off fails.
        EXPECT_EQ(ChecksumTable[kind].VerifyChecksum(data.data(), data.size(), 1, blob.get(),
                                                     nullptr, nullptr),
                  api::kNtChecksumError);
        (void)width;
    }
}

TEST(Refs1Checksum, FirstBadRun) {
    struct Case {
        const char* name;
        std::vector<int> bad;  // chunks whose data is changed after generation
        Result status;
        // firstBad is an index into the blob's entries, so it includes the starting entry 5;
        // badLength is in bytes.
        uint64_t firstBad, badLength;
    };
    // A run ends at the first good chunk: with chunks 0 and 2 changed, only chunk 0 is reported,
    // as entry 5 and 16384 bytes. In the clean case both outputs must keep the 99 they came in
    // with.
    const Case cases[] = {
        {"clean", {}, api::kOk, 99, 99},
        {"second", {1}, api::kNtChecksumError, 5 + 1, 16384},
        {"second and third", {1, 2}, api::kNtChecksumError, 5 + 1, 32768},
        {"first and third", {0, 2}, api::kNtChecksumError, 5 + 0, 16384},
    };
    for (uint8_t kind : {uint8_t{1}, uint8_t{2}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(kind) << " " << c.name);
            std::vector<uint8_t> data = Data(3 * 16384, 11);
            Blob blob(16);
            ChecksumTable[kind].InitChecksumBlob(16 * 16384, blob.get());
            ASSERT_EQ(ChecksumTable[kind].GenerateChecksum(data.data(), data.size(), 5, blob.get()),
                      api::kOk);
            for (int chunk : c.bad) {
                // Flips one bit after the entries were made; a CRC detects every single-bit
                // change.
                data[size_t(chunk) * 16384 + 77] ^= 0x40;
            }
            // 99 can be no real answer: the entries in use are 5 to 7, and lengths are multiples
            // of 16384.
            uint64_t firstBad = 99, badLength = 99;
            EXPECT_EQ(ChecksumTable[kind].VerifyChecksum(data.data(), data.size(), 5, blob.get(),
                                                         &firstBad, &badLength),
                      c.status);
            EXPECT_EQ(firstBad, c.firstBad);
            EXPECT_EQ(badLength, c.badLength);
            // Both outputs are optional, and leaving them out must not change the status.
            EXPECT_EQ(ChecksumTable[kind].VerifyChecksum(data.data(), data.size(), 5, blob.get(),
                                                         nullptr, nullptr),
                      c.status);
        }
    }
}

TEST(Refs1Checksum, KindNoneNullDataCopyAndRepair) {
    std::vector<uint8_t> data = Data(16384, 1);
    Blob blob;
    // Kind 0 stores no entries, so verification has nothing to compare and succeeds.
    ChecksumTable[0].InitChecksumBlob(16384, blob.get());
    EXPECT_EQ(
        ChecksumTable[0].VerifyChecksum(data.data(), data.size(), 0, blob.get(), nullptr, nullptr),
        api::kOk);

    // Kind 2 without data: the covered entries become all ones.
    Blob ones;
    ChecksumTable[2].InitChecksumBlob(4 * 16384, ones.get());
    // Two chunks from entry 1 cover entries 1 and 2. Entries 0 and 3 on either side must stay
    // zero, which shows that the fill keeps to its range.
    ASSERT_EQ(ChecksumTable[2].GenerateChecksum(nullptr, 2 * 16384, 1, ones.get()), api::kOk);
    EXPECT_EQ(ones.Entry64(0), 0u);
    EXPECT_EQ(ones.Entry64(1), ~uint64_t{0});
    EXPECT_EQ(ones.Entry64(2), ~uint64_t{0});
    EXPECT_EQ(ones.Entry64(3), 0u);

    // Overlapping copies move entries as a memory move.
    for (uint8_t kind : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(int(kind));
        const std::vector<uint8_t> four = Data(4 * 16384, 9);
        Blob b;
        ChecksumTable[kind].InitChecksumBlob(8 * 16384, b.get());
        ASSERT_EQ(ChecksumTable[kind].GenerateChecksum(four.data(), four.size(), 0, b.get()),
                  api::kOk);
        // Moves entries 0 to 3 onto 1 to 4 of the same blob. A plain front-to-back copy would
        // overwrite entry 1 before reading it and spread entry 0 over all of them; since the
        // chunks differ, the check below would notice.
        ASSERT_EQ(ChecksumTable[kind].CopyChecksum(0, b.get(), 4 * 16384, 1, b.get(), nullptr),
                  api::kOk);
        EXPECT_EQ(ChecksumTable[kind].VerifyChecksum(four.data(), four.size(), 1, b.get(), nullptr,
                                                     nullptr),
                  api::kOk);
        // A copy that would leave the target's entry area is refused whole.
        Blob small;
        // The memory behind this blob could take all four entries, but its header admits two. The
        // refusal must therefore come from ChecksumLength.
        ChecksumTable[kind].InitChecksumBlob(2 * 16384, small.get());
        EXPECT_EQ(ChecksumTable[kind].CopyChecksum(0, b.get(), 4 * 16384, 0, small.get(), nullptr),
                  api::kNtFileCorrupt);
    }
    // No kind can rebuild data from its checksums, so all three report the error, even kind 0,
    // whose verification succeeds.
    for (uint8_t kind = 0; kind < 3; ++kind) {
        EXPECT_EQ(
            ChecksumTable[kind].AttemptRepairFromChecksum(data.data(), data.size(), 0, blob.get()),
            api::kNtChecksumError);
    }
}

TEST(Refs1Checksum, BlobsFromDisk) {
    // Entries are found through ChecksumOffset, not a fixed 8.
    const std::vector<uint8_t> page = Data(16384, 5);
    // Four words are 32 bytes: the header, a gap left at zero, the entry at offset 16 and one
    // spare word. Reading at a fixed offset of 8 would find the zero gap and fail.
    std::vector<uint64_t> words(4, 0);
    auto* blob = reinterpret_cast<SmsChecksumBlob*>(words.data());
    blob->ChecksumType = 2;
    blob->ChecksumOffset = 16;
    blob->ChecksumLength = 8;
    words[2] = DoCrc64(page.data(), page.size());
    const SmsChecksumOps* ops = nullptr;
    // The second argument is how many bytes the blob's owner holds; 16 + 8 = 24 fits in 32.
    ASSERT_EQ(ChecksumOpsOfBlob(blob, 32, &ops), api::kOk);
    EXPECT_EQ(ops->VerifyChecksum(page.data(), page.size(), 0, blob, nullptr, nullptr), api::kOk);

    struct Case {
        const char* name;
        uint8_t type, offset;
        uint32_t length;
        uint64_t available;
    };
    // Valid kinds are 0 to 2, and entries may not start inside the 8-byte header. In "entries past
    // owner" 8 + 32 = 40 exceeds 32; in "header past owner" 6 bytes cannot even hold the header.
    const Case refused[] = {
        {"kind 3", 3, 8, 8, 32},
        {"kind 255", 255, 8, 8, 32},
        {"offset inside header", 2, 4, 8, 32},
        {"entries past owner", 2, 8, 32, 32},
        {"header past owner", 2, 8, 0, 6},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Every case sets all three fields, so none depends on what the one before it left in the
        // shared blob.
        blob->ChecksumType = c.type;
        blob->ChecksumOffset = c.offset;
        blob->ChecksumLength = c.length;
        // Starts out non-null, so the null expected afterwards must have been written by the
        // refusing call.
        const SmsChecksumOps* none = &ChecksumTable[0];
        EXPECT_EQ(ChecksumOpsOfBlob(blob, c.available, &none), api::kNtFileCorrupt);
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_EQ(ChecksumOpsOf(3), nullptr);
    EXPECT_EQ(ChecksumOpsOf(2), &ChecksumTable[2]);

    // A blob whose entry area is too short for the data: refused, nothing read.
    blob->ChecksumType = 2;
    // Restores a valid header after the refused cases, now with room for a single entry.
    blob->ChecksumOffset = 8;
    blob->ChecksumLength = 8;
    const std::vector<uint8_t> two = Data(2 * 16384, 5);
    EXPECT_EQ(ChecksumTable[2].VerifyChecksum(two.data(), two.size(), 0, blob, nullptr, nullptr),
              api::kNtFileCorrupt);
    EXPECT_EQ(ChecksumTable[2].GenerateChecksum(two.data(), two.size(), 0, blob),
              api::kNtFileCorrupt);
    // One chunk would fit by its length, but starting at entry 1 it needs a second entry: the
    // starting index counts towards the limit too.
    EXPECT_EQ(ChecksumTable[2].GenerateChecksum(page.data(), page.size(), 1, blob),
              api::kNtFileCorrupt);
}

}  // namespace
