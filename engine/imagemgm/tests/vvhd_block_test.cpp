/*
 * Checks a disk-image block object by packing 64 KiB blocks into records, sealing them with a
 * checksum and reading them back. A test fills a VvhdBlock through SetData, Pack turns it into a
 * record cut to its packed length, and the bytes are then inspected at fixed offsets or handed to
 * CheckVvhdBlock, UnpackVvhdBlock or a second VvhdBlock. The fixture owns the factories,
 * compressors and ciphers; blocks borrow them, and the tests delete their blocks before teardown.
 * Tests that alter a record must seal it again, or the checksum is refused before the damage under
 * test is reached.
 */
#include "imagemgm/vvhd/vvhd_block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arc/api/compress.h"
#include "arc/compress_factory.h"
#include "base/byte_order.h"
#include "crypto/api/crypt.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "hash/api/hash.h"
#include "hash/hash_factory.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/image_disk.h"

namespace {

using namespace imagemgm;
using testing_services::EngineServices;

constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 64 * 1024;
// 65536 / 512 = 128 sectors, so valid sector indexes run from 0 to 127.
constexpr uint32_t kSectors = kBlock / kSector;
constexpr char kPassword[] = "block password";

// Reads three bytes, least significant first: 0x05, 0x02, 0x00 gives 0x205. Byte 51 is left out
// because it holds the fill byte, not flags (see FillFlagIsRead).
uint32_t Flags(const std::vector<uint8_t>& r) {
    return uint32_t{r[48]} | uint32_t{r[49]} << 8 | uint32_t{r[50]} << 16;
}
// Leaves byte 51 as it was. Bytes 48 to 50 lie in the part covered by the body checksum, so the
// sum stored in the record is stale afterwards until it is computed again.
void SetFlags(std::vector<uint8_t>& r, uint32_t f) {
    r[48] = uint8_t(f);
    r[49] = uint8_t(f >> 8);
    r[50] = uint8_t(f >> 16);
}

// A compressor whose output length the test chooses: its bytes are never
// decoded.
class SizedCompress : public api::ICompress {
public:
    explicit SizedCompress(size_t out) : m_out(out) {}
    int32_t SetCompressLevel(uint32_t) override { return 0; }
    uint32_t Compress(const void*, size_t, void* destination, size_t capacity,
                      size_t* produced) override {
        // Refuses rather than writing past the caller's buffer.
        if (m_out > capacity) {
            return api::kCompressFailed;
        }
        std::memset(destination, 0x5A, m_out);
        *produced = m_out;
        return 0;
    }
    uint32_t Decompress(const void*, size_t, void*, size_t, size_t*) override {
        return api::kCompressFailed;
    }
    // Instances live on a test's stack, so there is nothing to free here.
    void Destroy() override {}

    size_t m_out;
};

// A cipher over a real one that fails the step the test names.
class FailingCrypt : public api::ICrypt {
public:
    explicit FailingCrypt(api::ICrypt* inner) : m_inner(inner) {}
    // The inner cipher is not destroyed here. It comes from the fixture's Cipher(), which has
    // listed it for TearDown, and a second Destroy would release it twice.
    api::Result Destroy() override { return 0; }
    api::Result GenKey(const void* p, uint32_t l, uint32_t b, uint32_t s) override {
        return m_inner->GenKey(p, l, b, s);
    }
    api::Result ChangePwd(const void* p, uint32_t l) override { return m_inner->ChangePwd(p, l); }
    api::Result SetBlobKey(const void* p, uint32_t l, const void* b, uint32_t bl) override {
        return m_inner->SetBlobKey(p, l, b, bl);
    }
    api::Result GetBlobKey(void* b, uint32_t l, uint32_t* out) override {
        // The switch is looked at on each call, so a test can let Init fetch the key blob and then
        // make a later PackBlock fail, and can turn the failure off again on the same object.
        return m_failBlob ? api::kErrInvalid : m_inner->GetBlobKey(b, l, out);
    }
    api::Result Encrypt(void* b, uint32_t l, uint32_t* d) override {
        return m_failEncrypt ? api::kErrInvalid : m_inner->Encrypt(b, l, d);
    }
    api::Result Decrypt(void* b, uint32_t l, uint32_t* d) override {
        return m_inner->Decrypt(b, l, d);
    }
    api::Result SetIV(const void* iv, uint32_t l) override { return m_inner->SetIV(iv, l); }

    api::ICrypt* m_inner;
    bool m_failBlob = false;
    bool m_failEncrypt = false;
};

// Holds one set of factories, the two checksum providers and the ciphers and compressors a test
// asks for. Blocks from NewBlock are not tracked: a test deletes them itself, before TearDown
// destroys the providers they point to.
class VvhdBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(arc::CreateCompressFactory(m_env.log, m_env.mm, &m_compress), 0u);
        ASSERT_EQ(crypto::CreateCryptFactory(m_env.log, m_env.mm, &m_crypt), api::kOk);
        ASSERT_EQ(hash::CreateHashFactory(m_env.log, m_env.mm, &m_hashes), api::kOk);
        // CheckVvhdBlock and UnpackVvhdBlock get no hash from the caller; they find one through
        // the registry in ImageParam. Without this entry they return kErrNoHash.
        m_env.registry->SaveInterface(api::kSvcHashFactory, m_hashes);
        ASSERT_EQ(m_hashes->CreateProvider(api::kHashCrc32c, &m_crc32c), api::kOk);
        ASSERT_EQ(m_hashes->CreateProvider(api::kHashCrc32, &m_crc32), api::kOk);
    }
    void TearDown() override {
        // Providers go first and the factories that made them last.
        for (api::ICompress* c : m_compressors) {
            c->Destroy();
        }
        for (api::ICrypt* c : m_ciphers) {
            c->Destroy();
        }
        m_crc32c->Destroy();
        m_crc32->Destroy();
        m_hashes->Destroy();
        m_crypt->Destroy();
        m_compress->Destroy();
    }

    // Returns a new value each time, so a test may null a field to simulate a missing service
    // without disturbing later calls.
    ImageParam Param() {
        return {m_env.mm, m_env.log, nullptr, m_compress, m_crypt, m_env.registry};
    }
    api::ICompress* Compressor(uint32_t id) {
        // Id 0 stands for no compression, which a block expresses as a null compressor.
        if (id == 0) {
            return nullptr;
        }
        api::ICompress* c = nullptr;
        EXPECT_EQ(m_compress->CreateProvider(id, &c), 0u);
        // Listed here so that TearDown destroys it; callers must not.
        m_compressors.push_back(c);
        return c;
    }
    // A cipher keyed afresh under kPassword.
    api::ICrypt* Cipher(uint32_t word, uint32_t blobLength = 0) {
        // A word whose low 16 bits are zero names no cipher, whatever its upper bits hold.
        if ((word & 0xFFFF) == 0) {
            return nullptr;
        }
        api::ICrypt* c = nullptr;
        EXPECT_EQ(m_crypt->CreateProvider(word, &c), api::kOk);
        // sizeof counts the terminating NUL, so one is taken off: 15 - 1 = 14 bytes. Unpack
        // measures the same password with strlen and also gets 14; differing lengths would give
        // differing passwords.
        EXPECT_EQ(c->GenKey(kPassword, sizeof kPassword - 1, blobLength, 7), api::kOk);
        m_ciphers.push_back(c);
        return c;
    }
    VvhdBlock* NewBlock(api::ICompress* compress, api::ICrypt* crypt, uint32_t compressId,
                        uint32_t cipherWord) {
        return api::MemNew<VvhdBlock>(m_env.mm, m_env.mm, m_env.log, compress, crypt, compressId,
                                      cipherWord);
    }
    // Packs and seals the block; the record is cut to its packed length.
    std::vector<uint8_t> Pack(VvhdBlock* block, api::IHash* hash) {
        // GetBufferSize is the smallest buffer PackBlock takes; one byte less is refused, as
        // SaveFailsWhenEncryptionFails shows.
        std::vector<uint8_t> r(block->GetBufferSize());
        uint32_t packed = 0;
        EXPECT_EQ(block->PackBlock(r.data(), uint32_t(r.size()), &packed), api::kOk);
        r.resize(packed);
        // packed starts at 0, so a pack that failed without setting it leaves an empty record, and
        // there is no header to seal.
        if (!r.empty()) {
            // Sealing decides the checksum flag: with a CRC-32C hash the record carries
            // kVbdCrc32c, with a CRC-32 hash the flag stays clear.
            EXPECT_EQ(SealVvhdBlock(hash, r.data(), packed), api::kOk);
        }
        return r;
    }
    // Makes a deliberately altered record pass its checksums again, so that the reader gets as far
    // as the altered field. A failing ASSERT here leaves only this helper; the calling test goes
    // on.
    void Reseal(std::vector<uint8_t>& r) {
        ASSERT_EQ(SealVvhdBlock(m_crc32c, r.data(), uint32_t(r.size())), api::kOk);
    }
    api::Result Unpack(const std::vector<uint8_t>& r, std::vector<uint8_t>* out,
                       const char* password = kPassword) {
        ImageParam p = Param();
        // The 0xEE fill makes omissions visible: absent sectors must come back as zeros, so a
        // sector the unpacker skipped would show as 0xEE.
        out->assign(kBlock, 0xEE);
        uint32_t written = 0;
        api::Result res =
            UnpackVvhdBlock(&p, password, password ? uint32_t(strlen(password)) : 0, r.data(),
                            uint32_t(r.size()), out->data(), uint32_t(out->size()), &written);
        if (res == api::kOk) {
            EXPECT_EQ(written, kBlock);
        }
        return res;
    }

    EngineServices m_env{false};
    api::ICompressFactory* m_compress = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
    api::IHashFactory* m_hashes = nullptr;
    api::IHash* m_crc32c = nullptr;
    api::IHash* m_crc32 = nullptr;
    std::vector<api::ICompress*> m_compressors;
    std::vector<api::ICrypt*> m_ciphers;
};

// kAll gives a full block, whose record needs no bitmap; kHoles gives four separate runs of
// sectors; kNone leaves the block without data.
enum class Fill { kAll, kHoles, kNone };

std::vector<uint8_t> Pattern(bool compressible, uint32_t seed) {
    std::vector<uint8_t> d(kBlock);
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < kBlock; ++i) {
        // Compressible data is runs of 64 equal bytes cycling through 'a' to 'g', repeating after
        // 448 bytes, and does not depend on the seed. The other kind is random but the same in
        // each run for a given seed, since mt19937 is fully specified.
        d[i] = compressible ? uint8_t((i / 64) % 7 + 'a') : uint8_t(rng());
    }
    return d;
}

// Writes `data` into the block by the fill pattern and returns what the
// block then holds (absent sectors read as zeros).
std::vector<uint8_t> Write(VvhdBlock* block, const std::vector<uint8_t>& data, Fill fill) {
    std::vector<uint8_t> expect(kBlock, 0);
    // Writes the same bytes to the block and to a plain model of it. Data keeps its own offset, so
    // the byte at offset n of `data` lands at offset n of the block.
    auto put = [&](uint32_t offset, uint32_t length) {
        EXPECT_EQ(block->SetData(offset, length, data.data() + offset), api::kOk);
        std::memcpy(expect.data() + offset, data.data() + offset, length);
    };
    if (fill == Fill::kAll) {
        put(0, kBlock);
    } else if (fill == Fill::kHoles) {
        // The four writes make 3 + 1 + 20 + 1 = 25 sectors present, covering the first and last
        // sector, a run that crosses bitmap bytes and a partial sector.
        put(0, 3 * kSector);              // sectors 0-2
        // Ten bytes from 4708 on make the whole of sector 9 present. Its other 502 bytes must read
        // as zeros, as the model has them.
        put(9 * kSector + 100, 10);       // sector 9, partly
        put(40 * kSector, 20 * kSector);  // sectors 40-59
        put(kBlock - kSector, kSector);   // the last
    }
    return expect;
}

// Every combination of sparse bitmap, compression and cipher, read back
// through UnpackVvhdBlock and through a block object of the same kind.
TEST_F(VvhdBlockTest, RoundTrips) {
    // The flags follow from the fill as well as the providers: a full block has neither kVbdBitmap
    // nor kVbdSparse, a block with holes or no data has both. "zlib random: dropped" expects no
    // kVbdCompressed although a compressor is given, because random bytes do not shrink enough to
    // be worth it.
    struct Case {
        const char* name;
        Fill fill;
        bool compressible;
        uint32_t compressId;
        uint32_t cipherWord;
        uint32_t flags;  // expected record flags, without the checksum flag
    } const cases[] = {
        {"plain", Fill::kAll, false, 0, 0, 0},
        {"holes", Fill::kHoles, false, 0, 0, kVbdBitmap | kVbdSparse},
        {"empty", Fill::kNone, false, 0, 0, kVbdBitmap | kVbdSparse},
        {"zlib", Fill::kAll, true, api::kCompressZlib, 0, kVbdCompressed},
        {"lz4 holes", Fill::kHoles, true, api::kCompressLz4, 0,
         kVbdBitmap | kVbdSparse | kVbdCompressed},
        {"lz4hc", Fill::kAll, true, api::kCompressLz4HC, 0, kVbdCompressed},
        {"rle", Fill::kAll, true, api::kCompressRlep, 0, kVbdCompressed},
        {"zlib random: dropped", Fill::kAll, false, api::kCompressZlib, 0, 0},
        {"aes256", Fill::kAll, false, 0, api::kCryptAes256, kVbdEncrypted},
        {"aes128 iv holes", Fill::kHoles, false, 0, api::kCryptAes128 | kVvhdPerBlockIv,
         kVbdBitmap | kVbdSparse | kVbdEncrypted},
        {"stream cipher", Fill::kAll, false, 0, api::kCryptVesk, kVbdEncrypted},
        {"zlib aes192 iv", Fill::kAll, true, api::kCompressZlib,
         api::kCryptAes192 | kVvhdPerBlockIv, kVbdCompressed | kVbdEncrypted},
        {"lz4 stream holes", Fill::kHoles, true, api::kCompressLz4, api::kCryptVesk,
         kVbdBitmap | kVbdSparse | kVbdCompressed | kVbdEncrypted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api::ICompress* compress = Compressor(c.compressId);
        api::ICrypt* crypt = Cipher(c.cipherWord);
        VvhdBlock* block = NewBlock(compress, crypt, c.compressId, c.cipherWord);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(block->Init(5, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
        const std::vector<uint8_t> expect = Write(block, Pattern(c.compressible, 11), c.fill);
        std::vector<uint8_t> rec = Pack(block, m_crc32c);
        // Compares the whole 24-bit word, so a stray flag fails too. The "empty" case thereby
        // shows that kVbdUnwritten, set in a new block's header, does not reach a self-describing
        // record.
        EXPECT_EQ(Flags(rec), c.flags | kVbdCrc32c);
        ImageParam p = Param();
        EXPECT_EQ(CheckVvhdBlock(&p, rec.data(), uint32_t(rec.size())), api::kOk);

        std::vector<uint8_t> out;
        // This path gets just the factories and the password. It has to build the decompressor and
        // cipher from the ids and key blob in the record itself.
        ASSERT_EQ(Unpack(rec, &out), api::kOk);
        EXPECT_TRUE(out == expect);

        VvhdBlock* back = NewBlock(compress, crypt, c.compressId, c.cipherWord);
        ASSERT_EQ(back->Init(5, kSector, kBlock, kVvhdSelfDescribing, 0, false), api::kOk);
        // This path uses the compressor and the already keyed cipher of the block object, so no
        // password is involved.
        ASSERT_EQ(back->UnpackBlock(rec.data(), uint32_t(rec.size()), nullptr, 0), api::kOk);
        EXPECT_EQ(0, std::memcmp(back->GetBlockData(), expect.data(), kBlock));
        // The record of a full block carries no bitmap, yet the loaded object must end up with the
        // same bitmap as the writer.
        EXPECT_EQ(0, std::memcmp(back->GetBitmap(), block->GetBitmap(), block->GetBitmapLength()));
        EXPECT_NE(back->GetFlags() & kVvhdLoaded, 0u);
        // Data that came from a record is already stored, so loading it must not mark the block as
        // changed.
        EXPECT_FALSE(back->IsDirty());
        delete back;
        delete block;
    }
}

// The payload as the format lays it out: no bitmap for a full block, the
// bitmap alone for an empty one, else the bitmap (least significant bit
// first) and the present sectors run after run.
TEST_F(VvhdBlockTest, PayloadLayout) {
    VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(block->Init(0x1234, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    const uint32_t bitmap = block->GetBitmapLength();
    // One bit per sector, rounded up to whole 32-bit words: (128 + 31) / 32 = 4 words, or 16
    // bytes.
    EXPECT_EQ(bitmap, (kSectors + 31) / 32 * 4);
    const uint8_t* h = block->GetHeader();
    EXPECT_EQ(0, std::memcmp(h, "Vbd:", 4));
    // The field at offset 8 holds the block number plus one, 0x1234 + 1 = 0x1235, while the 64-bit
    // field at offset 32 holds the number itself.
    EXPECT_EQ(base::LoadLe32(h + 8), 0x1235u);
    EXPECT_EQ(base::LoadLe64(h + 32), 0x1234u);
    EXPECT_EQ(h[48], kVbdBitmap | kVbdUnwritten);
    EXPECT_EQ(block->GetBufferSize() % 4096, 0u);
    // The buffer is the longest packed length plus 32, rounded up to whole 4096-byte pages. A
    // longest length of 66000 would give 70127 / 4096 = 17 pages, or 69632 bytes.
    EXPECT_EQ(block->GetBufferSize(), (block->GetMaxPackedLength() + 32 + 4095) / 4096 * 4096);

    std::vector<uint8_t> rec = Pack(block, m_crc32c);
    // 96 bytes of header, 32 of extension and 16 of bitmap make 144 for a block without data.
    ASSERT_EQ(rec.size(), 96u + 32u + bitmap);
    // Offset 88 holds the extension's length. The extension follows the header at 96 and opens
    // with a 16-bit marker, then the sector size at 100 and the block size at 104.
    EXPECT_EQ(base::LoadLe32(rec.data() + 88), 32u);
    EXPECT_EQ(base::LoadLe16(rec.data() + 96), 0x6452u);
    EXPECT_EQ(base::LoadLe32(rec.data() + 100), kSector);
    EXPECT_EQ(base::LoadLe32(rec.data() + 104), kBlock);
    // Offset 92 holds the stored payload length, here just the 16 bitmap bytes.
    EXPECT_EQ(base::LoadLe32(rec.data() + 92), bitmap);
    // The used length at offset 16 leaves out the first 32 bytes, so this 144-byte record states
    // 112.
    EXPECT_EQ(base::LoadLe32(rec.data() + 16), rec.size() - 32);

    std::vector<uint8_t> data = Pattern(false, 3);
    ASSERT_EQ(block->SetData(0, kSector, data.data()), api::kOk);
    ASSERT_EQ(block->SetData(9 * kSector, kSector, data.data() + 9 * kSector), api::kOk);
    rec = Pack(block, m_crc32c);
    const uint8_t* payload = rec.data() + 128;
    // Sector 0 is bit 0 of byte 0, giving 0x01. Sector 9 is bit 9 - 8 = 1 of byte 1, giving 0x02.
    EXPECT_EQ(payload[0], 0x01);
    EXPECT_EQ(payload[1], 0x02);
    // 128 + 16 + 2 * 512 = 1168 bytes: absent sectors take no room.
    ASSERT_EQ(rec.size(), 128u + bitmap + 2 * kSector);
    EXPECT_EQ(0, std::memcmp(payload + bitmap, data.data(), kSector));
    // Sector 9 follows sector 0 directly. A reader can place it only by the bitmap, not by its
    // position in the payload.
    EXPECT_EQ(0, std::memcmp(payload + bitmap + kSector, data.data() + 9 * kSector, kSector));

    // A null source still marks the sectors as present, which is a quick way to fill the bitmap.
    ASSERT_EQ(block->SetData(0, kBlock, nullptr), api::kOk);
    EXPECT_TRUE(block->IsFullBitmap());
    rec = Pack(block, m_crc32c);
    // With the last hole gone the bitmap is dropped from the record: 128 + 65536 = 65664 bytes,
    // and the payload starts with sector 0.
    EXPECT_EQ(rec.size(), 128u + kBlock);
    EXPECT_EQ(Flags(rec) & (kVbdBitmap | kVbdSparse), 0u);
    delete block;
}

// Presence is kept by whole sectors while callers pass byte ranges. IsSparsed answers true as soon
// as one byte of the range lies in an absent sector or past the block.
TEST_F(VvhdBlockTest, SectorPresence) {
    VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(block->Init(0, kSector, kBlock, 0, ~uint64_t{0}, true), api::kOk);
    std::vector<uint8_t> data(kBlock, 0x77);
    // Bytes 1034 to 1545 are written. Sector 2 ends at 1535, so the write also touches the first
    // ten bytes of sector 3 and makes both sectors present.
    ASSERT_EQ(block->SetData(2 * kSector + 10, kSector, data.data()), api::kOk);  // 2 and 3
    EXPECT_TRUE(block->IsDirty());
    EXPECT_FALSE(block->IsSparsed(2 * kSector, 2 * kSector));
    // One byte more reaches offset 2048, the first of absent sector 4. The next check starts one
    // byte early, in absent sector 1.
    EXPECT_TRUE(block->IsSparsed(2 * kSector, 2 * kSector + 1));
    EXPECT_TRUE(block->IsSparsed(kSector * 2 - 1, 2));
    EXPECT_TRUE(block->IsSparsed(kBlock - 1, 2));  // past the block

    struct Run {
        uint32_t sector, count;
        bool present;
    } const runs[] = {
        {0, 2, false}, {1, 1, false}, {2, 2, true}, {3, 1, true}, {4, kSectors - 4, false}};
    // The count runs from the sector asked for, not from the start of its run: sector 1 reports
    // one absent sector although the run began at 0, and sector 3 one present sector.
    for (const Run& r : runs) {
        uint32_t count = 0;
        bool present = false;
        ASSERT_EQ(block->GetAllocRange(r.sector, &count, &present), api::kOk) << r.sector;
        EXPECT_EQ(count, r.count) << r.sector;
        EXPECT_EQ(present, r.present) << r.sector;
    }
    uint32_t count = 0;
    bool present = false;
    // Index 128 is just past the last sector. The distinct code lets a caller walk the runs until
    // kErrNothing ends the loop.
    EXPECT_EQ(block->GetAllocRange(kSectors, &count, &present), api::kErrNothing);

    // A sparse read leaves the bytes of absent sectors as the caller put them.
    std::vector<uint8_t> out(6 * kSector, 0xAB);
    ASSERT_EQ(block->GetData(0, uint32_t(out.size()), out.data(), true), api::kOk);
    for (uint32_t i = 0; i < out.size(); ++i) {
        // Three outcomes are told apart: 0x77 for the bytes written, 0 for the rest of present
        // sectors 2 and 3, and the caller's 0xAB for absent sectors.
        const bool inWritten = i >= 2 * kSector + 10 && i < 3 * kSector + 10;
        const uint8_t want = i >= 2 * kSector && i < 4 * kSector ? (inWritten ? 0x77 : 0) : 0xAB;
        ASSERT_EQ(out[i], want) << i;
    }
    // Ten bytes remain from that offset. Both the read and the write of eleven are refused rather
    // than shortened.
    EXPECT_EQ(block->GetData(kBlock - 10, 11, out.data(), false), api::kErrInvalid);
    EXPECT_EQ(block->SetData(kBlock - 10, 11, data.data()), api::kErrInvalid);
    delete block;
}

// Compression is kept only when it saves more than one sector.
TEST_F(VvhdBlockTest, CompressionDroppedWhenItSavesASectorOrLess) {
    // For this payload the limit is 65536 - 512 = 65024: output of that length is dropped, 65023
    // is kept.
    const uint32_t payload = kBlock;  // a full block: no bitmap
    struct Case {
        size_t out;
        bool kept;
    } const cases[] = {
        {payload - kSector, false}, {payload - kSector - 1, true}, {payload, false}, {100, true}};
    for (const Case& c : cases) {
        SizedCompress compress(c.out);
        VvhdBlock* block = NewBlock(&compress, nullptr, api::kCompressZlib, 0);
        ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
        ASSERT_EQ(block->SetData(0, kBlock, nullptr), api::kOk);
        std::vector<uint8_t> rec = Pack(block, m_crc32c);
        EXPECT_EQ((Flags(rec) & kVbdCompressed) != 0, c.kept) << c.out;
        // The length at offset 92 tells a reader how many payload bytes to take: the compressed
        // length if compression was kept, the plain 65536 if not.
        EXPECT_EQ(base::LoadLe32(rec.data() + 92), c.kept ? c.out : payload) << c.out;
        delete block;
    }
}

// The zlib payload is a zlib stream other readers decode.
TEST_F(VvhdBlockTest, ZlibPayloadDecodesWithZlib) {
    VvhdBlock* block = NewBlock(Compressor(api::kCompressZlib), nullptr, api::kCompressZlib, 0);
    ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    std::vector<uint8_t> data = Pattern(true, 1);
    ASSERT_EQ(block->SetData(0, kBlock, data.data()), api::kOk);
    std::vector<uint8_t> rec = Pack(block, m_crc32c);
    ASSERT_NE(Flags(rec) & kVbdCompressed, 0u);
    std::vector<uint8_t> out(kBlock);
    // Goes in as the room in `out` and comes back as the decoded length, so it must be set before
    // the call.
    uLongf outLength = kBlock;
    // Without a cipher there is no key blob, so the payload starts right after the extension, at
    // 96 + 32 = 128.
    ASSERT_EQ(uncompress(out.data(), &outLength, rec.data() + 128, base::LoadLe32(rec.data() + 92)),
              Z_OK);
    EXPECT_EQ(outLength, kBlock);
    EXPECT_TRUE(out == data);
    delete block;
}

// Both checksum kinds, CRC-32 as zlib computes it; fields of 0 are not
// checked.
TEST_F(VvhdBlockTest, Checksums) {
    VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    ASSERT_EQ(block->SetData(0, 4 * kSector, Pattern(false, 2).data()), api::kOk);
    ImageParam p = Param();

    std::vector<uint8_t> rec = Pack(block, m_crc32);
    EXPECT_EQ(Flags(rec) & kVbdCrc32c, 0u);
    // The sum at 24 covers bytes 0 to 23 and the sum at 28 covers byte 32 to the end of the
    // record. Neither covers the two sums themselves, so they can be stored in any order.
    EXPECT_EQ(base::LoadLe32(rec.data() + 24), crc32(0, rec.data(), 24));
    EXPECT_EQ(base::LoadLe32(rec.data() + 28), crc32(0, rec.data() + 32, uInt(rec.size() - 32)));
    EXPECT_EQ(CheckVvhdBlock(&p, rec.data(), uint32_t(rec.size())), api::kOk);
    // The flag chooses the method: claimed CRC-32C over CRC-32 sums fails.
    SetFlags(rec, Flags(rec) | kVbdCrc32c);
    // The flag lies in the body, so the sums are computed anew, still as CRC-32. What is left to
    // disagree is the method the flag names, not the data.
    ASSERT_EQ(CalcBlockCrc(m_crc32, rec.data(), rec.size(), true), api::kOk);
    EXPECT_EQ(CheckVvhdBlock(&p, rec.data(), uint32_t(rec.size())), kErrChecksum);

    rec = Pack(block, m_crc32c);
    EXPECT_NE(Flags(rec) & kVbdCrc32c, 0u);
    EXPECT_EQ(CheckVvhdBlock(&p, rec.data(), uint32_t(rec.size())), api::kOk);
    // Clears both sums at once, bytes 24 to 27 and 28 to 31.
    std::memset(rec.data() + 24, 0, 8);
    EXPECT_EQ(CheckVvhdBlock(&p, rec.data(), uint32_t(rec.size())), api::kOk);
    delete block;
}

// Damaged records, each with its code; nothing is read past the record.
TEST_F(VvhdBlockTest, DamagedRecords) {
    VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    // Sectors 1 to 8 are present, so the bitmap starts 0xFE, 0x01 and the record is 128 + 16 +
    // 4096 = 4240 bytes long. The cases below start from a copy of it.
    ASSERT_EQ(block->SetData(kSector, 8 * kSector, Pattern(false, 4).data()), api::kOk);
    const std::vector<uint8_t> good = Pack(block, m_crc32c);
    delete block;

    // CheckVvhdBlock looks at lengths, magic and sums, so faults in the extension, flags or
    // payload pass it and are found by unpacking. In the first length case the used length is 4240
    // - 31 = 4209, and 4209 + 32 is one byte past the record. The huge one, 0xFFFFFFF0, would wrap
    // to 16 if 32 were added in 32 bits and so look small.
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // needs no allocation.
        void (*damage)(std::vector<uint8_t>&);
        // Set where the fault lies behind the checksums. It stays false for wrong sums and for bad
        // lengths, which are refused before any sum is taken.
        bool reseal;
        api::Result check;   // CheckVvhdBlock
        api::Result unpack;  // UnpackVvhdBlock
    } const cases[] = {
        {"header checksum", [](std::vector<uint8_t>& r) { r[8] ^= 1; }, false, kErrChecksum,
         kErrChecksum},
        {"body checksum", [](std::vector<uint8_t>& r) { r[200] ^= 1; }, false, kErrChecksum,
         kErrChecksum},
        {"used length past the buffer",
         [](std::vector<uint8_t>& r) { base::StoreLe32(r.data() + 16, uint32_t(r.size()) - 31); },
         false, api::kErrBadRecord, api::kErrBadRecord},
        {"used length huge",
         [](std::vector<uint8_t>& r) { base::StoreLe32(r.data() + 16, 0xFFFFFFF0u); }, false,
         api::kErrBadRecord, api::kErrBadRecord},
        {"cut", [](std::vector<uint8_t>& r) { r.resize(r.size() - 1); }, false, api::kErrBadRecord,
         api::kErrBadRecord},
        {"shorter than a header", [](std::vector<uint8_t>& r) { r.resize(95); }, false,
         api::kErrBadRecord, api::kErrBadRecord},
        {"allocated below used", [](std::vector<uint8_t>& r) { base::StoreLe32(r.data() + 4, 96); },
         true, api::kErrBadRecord, api::kErrBadRecord},
        {"magic", [](std::vector<uint8_t>& r) { r[0] = 'X'; }, true, api::kErrBadRecord,
         api::kErrBadRecord},
        {"extension marker", [](std::vector<uint8_t>& r) { r[96] ^= 0xFF; }, true, api::kOk,
         kErrDamaged},
        {"no extension", [](std::vector<uint8_t>& r) { base::StoreLe32(r.data() + 88, 0); }, true,
         api::kOk, api::kErrBadRecord},
        {"extension past the record",
         [](std::vector<uint8_t>& r) { base::StoreLe32(r.data() + 88, uint32_t(r.size())); }, true,
         api::kOk, api::kErrBadRecord},
        {"extension lengths disagree",
         [](std::vector<uint8_t>& r) { base::StoreLe16(r.data() + 98, 40); }, true, api::kOk,
         kErrDamaged},
        {"block size not a power of two",
         [](std::vector<uint8_t>& r) { base::StoreLe32(r.data() + 104, 3 * 4096); }, true, api::kOk,
         kErrDamaged},
        {"bitmap names more sectors than stored",
         [](std::vector<uint8_t>& r) { r[128 + 5] = 0xFF; }, true, api::kOk, kErrDamaged},
        {"payload shorter than the bitmap",
         [](std::vector<uint8_t>& r) {
             // Leaves two payload bytes where the bitmap needs 16. The used length and the payload
             // length are set to match the cut, so that the short bitmap is the one thing wrong.
             r.resize(130);
             base::StoreLe32(r.data() + 16, 130 - 32);
             base::StoreLe32(r.data() + 92, 2);
         },
         true, api::kOk, kErrDamaged},
        {"compressed length past the payload",
         [](std::vector<uint8_t>& r) { base::StoreLe32(r.data() + 92, uint32_t(r.size())); }, true,
         api::kOk, kErrDamaged},
        {"unknown flag 0x200", [](std::vector<uint8_t>& r) { r[49] |= 0x02; }, true, api::kOk,
         api::kErrNotImplemented},
        {"unknown flag 0x800000", [](std::vector<uint8_t>& r) { r[50] |= 0x80; }, true, api::kOk,
         api::kErrNotImplemented},
        {"sparse without bitmap", [](std::vector<uint8_t>& r) { r[48] &= ~kVbdBitmap; }, true,
         api::kOk, kErrDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rec = good;
        // Cutting `rec` shorter leaves its allocation as large as it was, so a read past the new
        // end would still fall inside it. The copy made below is allocated for the shortened size.
        c.damage(rec);
        if (c.reseal) {
            Reseal(rec);
        }
        // Exactly the record's bytes, so that a read past them shows.
        std::vector<uint8_t> exact(rec);
        ImageParam p = Param();
        EXPECT_EQ(CheckVvhdBlock(&p, exact.data(), uint32_t(exact.size())), c.check);
        std::vector<uint8_t> out;
        EXPECT_EQ(Unpack(exact, &out), c.unpack);
    }
    // Bit 1 of byte 49 is 0x200 and bit 7 of byte 50 is 0x800000. The message shows the unknown
    // bit without the known flags the record also carries, and it is matched letter for letter.
    EXPECT_TRUE(m_env.Logged("Unsupprted flags: 0x200"));
    EXPECT_TRUE(m_env.Logged("Unsupprted flags: 0x800000"));
}

TEST_F(VvhdBlockTest, SingleRecordArguments) {
    VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    std::vector<uint8_t> rec = Pack(block, m_crc32c);
    delete block;
    ImageParam p = Param();
    uint32_t written = 0;
    std::vector<uint8_t> out(kBlock);
    EXPECT_EQ(CheckVvhdBlock(nullptr, rec.data(), uint32_t(rec.size())), api::kErrInvalid);
    EXPECT_EQ(CheckVvhdBlock(&p, nullptr, 0), api::kErrInvalid);
    // The output must hold the whole 65536-byte block, even though this record carries nothing but
    // an empty bitmap; absent sectors are written out as zeros.
    EXPECT_EQ(UnpackVvhdBlock(&p, nullptr, 0, rec.data(), uint32_t(rec.size()), out.data(),
                              kBlock - 1, &written),
              api::kErrBufferTooSmall);
    // No password is needed for a record that is not enciphered.
    EXPECT_EQ(UnpackVvhdBlock(&p, nullptr, 0, rec.data(), uint32_t(rec.size()), out.data(), kBlock,
                              &written),
              api::kOk);

    // No checksum provider: no registry, or none in it.
    p.registry = nullptr;
    EXPECT_EQ(CheckVvhdBlock(&p, rec.data(), uint32_t(rec.size())), kErrNoHash);
    EXPECT_EQ(UnpackVvhdBlock(&p, nullptr, 0, rec.data(), uint32_t(rec.size()), out.data(), kBlock,
                              &written),
              kErrNoHash);
    // Here a registry exists, but no hash factory was saved in it, unlike the fixture's own.
    EngineServices bare(false);
    p.registry = bare.registry;
    EXPECT_EQ(CheckVvhdBlock(&p, rec.data(), uint32_t(rec.size())), kErrNoHash);
}

// Compression or cipher missing or failing, and a wrong key.
TEST_F(VvhdBlockTest, MissingOrFailingProviders) {
    const uint32_t word = api::kCryptAes256 | kVvhdPerBlockIv;
    api::ICompress* zlib = Compressor(api::kCompressZlib);
    api::ICrypt* aes = Cipher(word);
    VvhdBlock* block = NewBlock(zlib, aes, api::kCompressZlib, word);
    ASSERT_EQ(block->Init(3, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    const std::vector<uint8_t> data = Pattern(true, 9);
    ASSERT_EQ(block->SetData(0, kBlock, data.data()), api::kOk);
    const std::vector<uint8_t> rec = Pack(block, m_crc32c);
    // Both flags must be set, or the failures below would not exercise both providers.
    ASSERT_EQ(Flags(rec) & (kVbdCompressed | kVbdEncrypted), kVbdCompressed | kVbdEncrypted);
    delete block;

    std::vector<uint8_t> out;
    // A wrong password is reported as an error instead of yielding garbage, and a missing one
    // gives the same code.
    EXPECT_EQ(Unpack(rec, &out, "wrong password"), kErrCipher);
    EXPECT_EQ(Unpack(rec, &out, nullptr), kErrCipher);
    ASSERT_EQ(Unpack(rec, &out), api::kOk);
    EXPECT_TRUE(out == data);

    ImageParam p = Param();
    uint32_t written = 0;
    // The factory is missing while the record still asks for a decompressor. The cipher is
    // available, so the error names compression.
    p.compress = nullptr;
    EXPECT_EQ(UnpackVvhdBlock(&p, kPassword, sizeof kPassword - 1, rec.data(), uint32_t(rec.size()),
                              out.data(), kBlock, &written),
              kErrCompression);
    p = Param();
    p.crypt = nullptr;
    EXPECT_EQ(UnpackVvhdBlock(&p, kPassword, sizeof kPassword - 1, rec.data(), uint32_t(rec.size()),
                              out.data(), kBlock, &written),
              kErrCipher);
    // A provider id the factory does not have.
    std::vector<uint8_t> odd = rec;
    // Offset 108 of the record holds the compression id and offset 112 the cipher word. The record
    // is sealed again so that the unknown id is what gets refused.
    base::StoreLe32(odd.data() + 108, 77);
    Reseal(odd);
    EXPECT_EQ(Unpack(odd, &out), kErrCompression);
    odd = rec;
    base::StoreLe32(odd.data() + 112, 77);
    Reseal(odd);
    EXPECT_EQ(Unpack(odd, &out), kErrCipher);
    // A key blob length past the extension and the record.
    odd = rec;
    base::StoreLe16(odd.data() + 124, 0xFFFF);
    Reseal(odd);
    EXPECT_EQ(Unpack(odd, &out), kErrDamaged);

    // A block object without the provider its record needs; its data then
    // reads as never written.
    VvhdBlock* bare = NewBlock(nullptr, aes, 0, word);
    ASSERT_EQ(bare->Init(3, kSector, kBlock, kVvhdSelfDescribing, 0, false), api::kOk);
    EXPECT_EQ(bare->UnpackBlock(rec.data(), uint32_t(rec.size()), nullptr, 0), kErrCompression);
    // An empty range touches no sector, so it is not sparse even in a block without data; one byte
    // already is.
    EXPECT_FALSE(bare->IsSparsed(0, 0));
    EXPECT_TRUE(bare->IsSparsed(0, 1));
    delete bare;
    bare = NewBlock(zlib, nullptr, api::kCompressZlib, 0);
    // The object first holds block 2 in full and is then reused for block 3, whose load fails.
    // Nothing of block 2 may show through as if it were block 3's data.
    ASSERT_EQ(bare->Init(2, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    ASSERT_EQ(bare->SetData(0, kBlock, data.data()), api::kOk);
    ASSERT_EQ(bare->Init(3, kSector, kBlock, kVvhdSelfDescribing, 0, false), api::kOk);
    EXPECT_EQ(bare->UnpackBlock(rec.data(), uint32_t(rec.size()), nullptr, 0), kErrCipher);
    std::vector<uint8_t> left(kBlock, 0xEE);
    // With the last argument false, absent sectors are written as zeros, so the 0xEE bytes must be
    // gone. With true they would have been left alone.
    ASSERT_EQ(bare->GetData(0, kBlock, left.data(), false), api::kOk);
    EXPECT_TRUE(left == std::vector<uint8_t>(kBlock, 0));
    delete bare;

    // A damaged compressed payload: the decompressor refuses it.
    VvhdBlock* plain = NewBlock(zlib, nullptr, api::kCompressZlib, 0);
    ASSERT_EQ(plain->Init(3, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    ASSERT_EQ(plain->SetData(0, kBlock, data.data()), api::kOk);
    std::vector<uint8_t> bad = Pack(plain, m_crc32c);
    delete plain;
    ASSERT_NE(Flags(bad) & kVbdCompressed, 0u);
    // Damages the start of the zlib stream. The low four bits of its first byte name the method, 8
    // for deflate, and XOR with 0x55 turns them into 13, which no zlib reader accepts.
    for (size_t i = 128; i < 140; ++i) {
        bad[i] ^= 0x55;
    }
    Reseal(bad);
    EXPECT_EQ(Unpack(bad, &out), kErrCompression);
}

// A block meant to be enciphered is never written plain.
TEST_F(VvhdBlockTest, SaveFailsWhenEncryptionFails) {
    std::vector<uint8_t> data = Pattern(false, 5);
    // 128 KiB for a 64 KiB block, so that a refusal below comes from the cipher and not from lack
    // of room.
    std::vector<uint8_t> out(kBlock * 2);
    uint32_t packed = 0;

    // The cipher word asks for encryption but no cipher is given. The word alone is enough to make
    // PackBlock fail instead of writing the data plain.
    VvhdBlock* noCipher = NewBlock(nullptr, nullptr, 0, api::kCryptAes128);
    ASSERT_EQ(noCipher->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    ASSERT_EQ(noCipher->SetData(0, kBlock, data.data()), api::kOk);
    EXPECT_EQ(noCipher->PackBlock(out.data(), uint32_t(out.size()), &packed), kErrCipher);
    delete noCipher;

    FailingCrypt failing(Cipher(api::kCryptAes128));
    VvhdBlock* block = NewBlock(nullptr, &failing, 0, api::kCryptAes128);
    ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    ASSERT_EQ(block->SetData(0, kBlock, data.data()), api::kOk);
    // Switched on after Init, so the failure falls into PackBlock.
    failing.m_failEncrypt = true;
    EXPECT_EQ(block->PackBlock(out.data(), uint32_t(out.size()), &packed), kErrCipher);
    failing.m_failEncrypt = false;
    failing.m_failBlob = true;
    EXPECT_EQ(block->PackBlock(out.data(), uint32_t(out.size()), &packed), kErrCipher);
    // The key blob is fetched both when packing and in Init, so both fail on it.
    EXPECT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), kErrCipher);
    failing.m_failBlob = false;
    // A failed Init does not spoil the object: once the blob can be read again, the same block is
    // usable.
    ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    EXPECT_EQ(block->PackBlock(out.data(), block->GetBufferSize() - 1, &packed), api::kErrInvalid);
    // A key blob that grew past what the buffer was made for, or past 2048.
    ASSERT_EQ(failing.m_inner->GenKey(kPassword, sizeof kPassword - 1, 3000, 1), api::kOk);
    // The inner cipher was given a new key behind the block's back, with a blob of 3000 bytes.
    // PackBlock must look at the blob's present length, since the buffer was sized for the earlier
    // one. Init then refuses it too, as 3000 is more than 2048.
    EXPECT_EQ(block->PackBlock(out.data(), uint32_t(out.size()), &packed), kErrCipher);
    EXPECT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), kErrCipher);
    delete block;
}

// A block enciphered without its IV, read by an object that expects one,
// decodes by the fallback, which is traced and sticks to that object.
TEST_F(VvhdBlockTest, DiscardIvFallback) {
    api::ICompress* zlib = Compressor(api::kCompressZlib);
    api::ICrypt* aes = Cipher(api::kCryptAes256);
    VvhdBlock* writer = NewBlock(zlib, aes, api::kCompressZlib, api::kCryptAes256);
    ASSERT_EQ(writer->Init(8, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    const std::vector<uint8_t> data = Pattern(true, 6);
    ASSERT_EQ(writer->SetData(0, kBlock, data.data()), api::kOk);
    const std::vector<uint8_t> rec = Pack(writer, m_crc32c);
    delete writer;

    const uint32_t word = api::kCryptAes256 | kVvhdPerBlockIv;
    // Same key, compressor and block number as the writer; the cipher word differs by
    // kVvhdPerBlockIv alone.
    VvhdBlock* reader = NewBlock(zlib, aes, api::kCompressZlib, word);
    ASSERT_EQ(reader->Init(8, kSector, kBlock, kVvhdSelfDescribing, 0, false), api::kOk);
    ASSERT_EQ(reader->UnpackBlock(rec.data(), uint32_t(rec.size()), nullptr, 0), api::kOk);
    EXPECT_EQ(0, std::memcmp(reader->GetBlockData(), data.data(), kBlock));
    // The fallback takes kVvhdPerBlockIv out of the object's cipher word, so what it does next is
    // governed by the plain AES word.
    EXPECT_EQ(reader->GetCipherWord(), uint32_t{api::kCryptAes256});
    ASSERT_EQ(reader->UnpackBlock(rec.data(), uint32_t(rec.size()), nullptr, 0), api::kOk);
    const std::string& lines = m_env.Lines();
    size_t count = 0;
    for (size_t at = lines.find("Discard IV"); at != std::string::npos;
         at = lines.find("Discard IV", at + 1)) {
        ++count;
    }
    // Two loads but one trace line: the second load already runs without the IV and has nothing to
    // fall back from.
    EXPECT_EQ(count, 1u);
    delete reader;
}

// Per-block IVs differ by block; a block without one is not enciphered
// under the IV another block left on the shared cipher.
TEST_F(VvhdBlockTest, IvPerBlockAndSharedCipher) {
    const uint32_t word = api::kCryptAes128 | kVvhdPerBlockIv;
    api::ICrypt* aes = Cipher(word);
    const std::vector<uint8_t> data = Pattern(false, 8);
    std::vector<std::vector<uint8_t>> recs;
    for (uint64_t n : {1, 2}) {
        VvhdBlock* block = NewBlock(nullptr, aes, 0, word);
        // Mode 0 is not self-describing, so these records have no extension and their payload
        // starts at 96 instead of 128.
        ASSERT_EQ(block->Init(n, kSector, kBlock, 0, 0, true), api::kOk);
        ASSERT_EQ(block->SetData(0, kBlock, data.data()), api::kOk);
        recs.push_back(Pack(block, m_crc32c));
        delete block;
    }
    // Data and key are the same for both records, so the differing payloads come from the IVs.
    EXPECT_NE(0, std::memcmp(recs[0].data() + 96, recs[1].data() + 96, kBlock));

    // The shared cipher was last used for block 2 under that block's IV. This block has the same
    // number but no IV flag, so it has to clear what the cipher still holds.
    VvhdBlock* noIv = NewBlock(nullptr, aes, 0, api::kCryptAes128);
    ASSERT_EQ(noIv->Init(2, kSector, kBlock, 0, 0, true), api::kOk);
    ASSERT_EQ(noIv->SetData(0, kBlock, data.data()), api::kOk);
    std::vector<uint8_t> rec = Pack(noIv, m_crc32c);
    // Read back through a cipher that never saw an IV.
    api::ICrypt* fresh = nullptr;
    ASSERT_EQ(m_crypt->CreateProvider(api::kCryptAes128, &fresh), api::kOk);
    m_ciphers.push_back(fresh);
    uint32_t blobLength = 0;
    // Asked with a null buffer, GetBlobKey reports the length needed; the second call fetches the
    // blob.
    ASSERT_EQ(aes->GetBlobKey(nullptr, 0, &blobLength), api::kOk);
    std::vector<uint8_t> blob(blobLength);
    ASSERT_EQ(aes->GetBlobKey(blob.data(), blobLength, &blobLength), api::kOk);
    // The blob and the password give the new cipher the same key without any IV, so decoding
    // succeeds only if the record was enciphered without one.
    ASSERT_EQ(fresh->SetBlobKey(kPassword, sizeof kPassword - 1, blob.data(), blobLength),
              api::kOk);
    VvhdBlock* reader = NewBlock(nullptr, fresh, 0, api::kCryptAes128);
    ASSERT_EQ(reader->Init(2, kSector, kBlock, 0, 0, false), api::kOk);
    ASSERT_EQ(reader->UnpackBlock(rec.data(), uint32_t(rec.size()), nullptr, 0), api::kOk);
    EXPECT_EQ(0, std::memcmp(reader->GetBlockData(), data.data(), kBlock));
    delete reader;
    delete noIv;
}

// Records flagged as filled read as the fill byte in every present sector.
TEST_F(VvhdBlockTest, FillFlagIsRead) {
    for (Fill fill : {Fill::kAll, Fill::kHoles}) {
        VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
        ASSERT_EQ(block->Init(0, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
        std::vector<uint8_t> expect = Write(block, Pattern(false, 12), fill);
        std::vector<uint8_t> rec = Pack(block, m_crc32c);
        // The stored payload is left as it is. Expecting 0xC3 below shows that the flag takes
        // precedence over the data in the record.
        SetFlags(rec, Flags(rec) | kVbdFilled);
        // The fill byte sits next to the three flag bytes, in the part the body checksum covers,
        // hence the new seal.
        rec[51] = 0xC3;
        Reseal(rec);
        for (uint32_t s = 0; s < kSectors; ++s) {
            // The fill replaces whole sectors, so sector 9, written in part, becomes 0xC3
            // throughout. Absent sectors keep their zeros.
            if (!block->IsSparsed(s * kSector, kSector)) {
                std::memset(expect.data() + s * kSector, 0xC3, kSector);
            }
        }
        std::vector<uint8_t> out;
        ASSERT_EQ(Unpack(rec, &out), api::kOk);
        EXPECT_TRUE(out == expect);
        delete block;
    }
}

// Unpacked extents store the buffer itself, never-written flag included.
TEST_F(VvhdBlockTest, UnpackedMode) {
    VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(block->Init(4, kSector, kBlock, kVvhdUnpacked, 0, true), api::kOk);
    std::vector<uint8_t> rec(block->GetBufferSize());
    uint32_t packed = 0;
    ASSERT_EQ(block->PackBlock(rec.data(), uint32_t(rec.size()), &packed), api::kOk);
    // The packed length is the full buffer size however little was written, since holes are stored
    // along with the rest.
    EXPECT_EQ(packed, block->GetBufferSize());
    EXPECT_EQ(Flags(rec), kVbdBitmap | kVbdUnwritten);

    const std::vector<uint8_t> data = Pattern(false, 10);
    ASSERT_EQ(block->SetData(kSector, 4 * kSector, data.data()), api::kOk);
    ASSERT_EQ(block->PackBlock(rec.data(), uint32_t(rec.size()), &packed), api::kOk);
    // The first write clears kVbdUnwritten. kVbdBitmap stays, and kVbdSparse is not set although
    // sectors are missing, because none were left out of the record.
    EXPECT_EQ(Flags(rec), kVbdBitmap);
    VvhdBlock* back = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(back->Init(4, kSector, kBlock, kVvhdUnpacked, 0, false), api::kOk);
    ASSERT_EQ(back->UnpackBlock(rec.data(), packed, nullptr, 0), api::kOk);
    EXPECT_EQ(0, std::memcmp(back->GetBlockData() + kSector, data.data(), 4 * kSector));
    EXPECT_TRUE(back->IsSparsed(0, kSector));
    EXPECT_FALSE(back->IsSparsed(kSector, 4 * kSector));

    // A self-describing record loaded into an unpacked extent's block is
    // stored as that block's buffer, which reads back.
    block->SetData(0, kSector, data.data());
    std::vector<uint8_t> described(block->GetBufferSize());
    VvhdBlock* packer = NewBlock(nullptr, nullptr, 0, 0);
    ASSERT_EQ(packer->Init(4, kSector, kBlock, kVvhdSelfDescribing, 0, true), api::kOk);
    ASSERT_EQ(packer->SetData(0, 5 * kSector, data.data()), api::kOk);
    described = Pack(packer, m_crc32c);
    ASSERT_EQ(back->UnpackBlock(described.data(), uint32_t(described.size()), nullptr, 0),
              api::kOk);
    // The record came in self-describing, but the object packs by the mode given to its own Init.
    ASSERT_EQ(back->PackBlock(rec.data(), uint32_t(rec.size()), &packed), api::kOk);
    ASSERT_EQ(block->UnpackBlock(rec.data(), packed, nullptr, 0), api::kOk);
    // Before this load, sectors 1 to 4 of the block held the first 2048 bytes of `data`, shifted
    // by one sector. The comparison passes only if the load replaced them.
    EXPECT_EQ(0, std::memcmp(block->GetBlockData(), data.data(), 5 * kSector));
    EXPECT_TRUE(block->IsSparsed(5 * kSector, kSector));
    delete packer;
    delete back;
    delete block;
}

TEST_F(VvhdBlockTest, InitRefusesBadSizesAndKeepsItsBuffer) {
    VvhdBlock* block = NewBlock(nullptr, nullptr, 0, 0);
    // 500 and 3000 are not powers of two. 32 MiB is one and is refused all the same, so block
    // sizes also have an upper limit.
    EXPECT_EQ(block->Init(0, 500, kBlock, 0, 0, true), api::kErrInvalid);
    EXPECT_EQ(block->Init(0, kSector, 3000, 0, 0, true), api::kErrInvalid);
    EXPECT_EQ(block->Init(0, kSector, 32u << 20, 0, 0, true), api::kErrInvalid);
    ASSERT_EQ(block->Init(0, kSector, kBlock, 0, 0, true), api::kOk);
    const uint8_t* buffer = block->GetHeader();
    ASSERT_EQ(block->SetData(0, kBlock, nullptr), api::kOk);
    // The same sizes need the same buffer, so it is kept and the address handed out earlier stays
    // valid.
    ASSERT_EQ(block->Init(1, kSector, kBlock, 0, 0, false), api::kOk);
    EXPECT_EQ(block->GetHeader(), buffer);
    // A reused buffer claims none of the old block's sectors.
    EXPECT_TRUE(block->IsSparsed(0, 1));
    EXPECT_FALSE(block->IsDirty());
    ASSERT_EQ(block->Init(1, 4096, 1u << 20, 0, 0, true), api::kOk);
    // 1 MiB in 4096-byte sectors is 256 sectors: (256 + 31) / 32 = 8 words, or 32 bytes. The
    // bitmap length follows the new sizes, not those of the first Init.
    EXPECT_EQ(block->GetBitmapLength(), 32u);
    delete block;
}

}  // namespace
