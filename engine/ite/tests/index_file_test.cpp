/*
 * Tests the block container used for index files, from opening and its arguments to stored bytes,
 * damage and fuzzed input. Blocks are appended through one object to a device in memory, then read
 * back, usually through a second object, and compared with what went in. A block is a 32-byte
 * header followed by data and padding; opening with parameters puts a parameter block of 1024
 * bytes before the first block appended. The last page stays in a cache until Flush or Destroy, so
 * a test ends or flushes the writer before it looks at the device. The compression, cipher and
 * hash factories must be registered before a file is opened.
 */
#include "ite/index_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "hash/hash_factory.h"
#include "testing/tools.h"

// The entry point of the fuzz harness, called here as an ordinary function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// The replay test enciphers its own seed with this key so that the harness can read it.
extern const uint8_t g_indexFuzzKey[16];
// A running total of the blocks the harness has read; a test compares its values before and after
// a call.
extern uint64_t g_indexFuzzBlocks;

namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

constexpr uint32_t kPage = ite::kIndexPageSize;

// The array type accepts exactly four characters and the terminator. The first character goes into
// the lowest byte, so "Abc:" becomes 0x3A636241 and reads as text in a little-endian file.
uint32_t Tag(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// The copy allows any alignment, which the odd offsets in a byte vector need. Host byte order is
// used, so the value is little-endian on a little-endian machine.
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void PutLe32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// A device over a byte vector that grows with writes past its end, as a
// file does; it counts writes and flushes.
class GrowDevice final : public api::IDeviceRWBlock {
public:
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Counted before the range check, so refused reads are included.
        ++reads;
        // The remainder is compared instead of offset + length, which could overflow.
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ++writes;
        // The failure comes after the count and before any change, so the device keeps its old
        // contents.
        if (failWrites) {
            return api::kErrWrite;
        }
        if (offset + length > bytes.size()) {
            bytes.resize(offset + length);
        }
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        ++flushes;
        return api::kOk;
    }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    // The test owns the device; its bytes stay available after a file on it has been destroyed.
    void Destroy() override {}

    std::vector<uint8_t> bytes;
    int reads = 0, writes = 0, flushes = 0;
    // Set by a test to make later writes fail.
    bool failWrites = false;
};

// A block in memory: the header fields a caller sets, then the data.
std::vector<uint8_t> MakeBlock(uint32_t tag, uint32_t number, const std::vector<uint8_t>& data,
                               size_t extra = 0) {
    // Sets the tag, the number and the data size, at offsets 0, 8 and 16. The block size and the
    // two checksums stay zero, since AppendBlock supplies them in the file. The extra bytes
    // lengthen the block without being counted as data.
    std::vector<uint8_t> b(32 + data.size() + extra);
    PutLe32(b.data(), tag);
    PutLe32(b.data() + 8, number);
    PutLe32(b.data() + 16, uint32_t(data.size()));
    if (!data.empty()) {
        std::memcpy(b.data() + 32, data.data(), data.size());
    }
    return b;
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on each run. Such noise hardly compresses, which drives
    // the branch that stores data unpacked.
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& c : v) {
        c = uint8_t(gen());
    }
    return v;
}

std::vector<uint8_t> Text(size_t n) {
    static const char kWords[] = "file tree index block of names ";
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Repeats a phrase of 31 characters without its terminator, so it packs well. Data made
        // here starts with "file tr", which ChangeBlockRewritesInPlace relies on.
        v[i] = uint8_t(kWords[i % (sizeof kWords - 1)]);
    }
    return v;
}

class IndexFileTest : public ::testing::Test {
public:
    void SetUp() override {
        auto* mm = static_cast<api::IMemoryManager*>(services.mm);
        auto* log = static_cast<api::ILog*>(services.log);
        ASSERT_EQ(arc::CreateCompressFactory(log, mm, &compress), 0u);
        ASSERT_EQ(crypto::CreateCryptFactory(log, mm, &crypt), api::kOk);
        ASSERT_EQ(hash::CreateHashFactory(log, mm, &hashes), api::kOk);
        // The file object gets its services through the registry, so all three factories must be
        // there before the first Open.
        services.registry->SaveInterface(api::kSvcCompressFactory, compress);
        services.registry->SaveInterface(api::kSvcCryptFactory, crypt);
        services.registry->SaveInterface(api::kSvcHashFactory, hashes);
    }
    // Runs after the test body, so files opened there should already be destroyed when the
    // factories go.
    void TearDown() override {
        compress->Destroy();
        crypt->Destroy();
        hashes->Destroy();
    }

    api::IIndexFile* Open(api::IDeviceRWBlock* dev, int mode, const ite::IndexFileParams* params) {
        api::IIndexFile* f = nullptr;
        // A failed open is recorded here and the null pointer is still returned.
        EXPECT_EQ(ite::ITE_GetIndexFileEx(services.registry, dev, mode, params, &f), api::kOk);
        return f;
    }
    // Works on the fixture's own device; null parameters give a plain file. Mode 0 reads, 1 only
    // appends and 2 does both.
    api::IIndexFile* Open(int mode, const ite::IndexFileParams* params = nullptr) {
        return Open(&dev, mode, params);
    }
    static ite::IndexFileParams Params(uint32_t compress, uint32_t cipher,
                                       const uint8_t* key = kKey) {
        // The key and its length of 16 are filled in only when a cipher is chosen.
        return ite::IndexFileParams{compress, 0, cipher, cipher != 0 ? 16u : 0u,
                                    cipher != 0 ? key : nullptr};
    }

    // Reads the block FindBlock stops on, sized as it reports.
    std::vector<uint8_t> ReadFound(api::IIndexFile* f, uint64_t size, api::Result* result) {
        // The size from FindBlock is the stored one, and a packed block needs more room once
        // unpacked. The failed first read leaves the header in the buffer, so its size word tells
        // how much to allocate, and the second read returns the same block. The result is trimmed
        // to the bytes delivered.
        std::vector<uint8_t> out(size);
        uint64_t got = 0;
        *result = f->ReadBlock(out.data(), out.size(), &got);
        if (*result == api::kErrBufferTooSmall) {
            out.resize(Le32(out.data() + 4));
            *result = f->ReadBlock(out.data(), out.size(), &got);
        }
        out.resize(size_t(got));
        return out;
    }

    static constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    testing_services::EngineServices services{false};
    api::ICompressFactory* compress = nullptr;
    api::ICryptFactory* crypt = nullptr;
    api::IHashFactory* hashes = nullptr;
    GrowDevice dev;
};

TEST(IndexCrc, StandardCrc32AndItsContinuation) {
    const char* check = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(ite::CRC32get(check, 9, 0), 0xCBF43926u);
    // The result over the first four digits serves as the start value for the other five, so a
    // checksum can be built in pieces. With no bytes, the start value comes back unchanged.
    EXPECT_EQ(ite::CRC32get(check + 4, 5, ite::CRC32get(check, 4, 0)), 0xCBF43926u);
    EXPECT_EQ(ite::CRC32get(check, 0, 0), 0u);
}

TEST_F(IndexFileTest, FactoryArguments) {
    // Starts out non-null so that the check below proves a failed open clears it.
    api::IIndexFile* f = reinterpret_cast<api::IIndexFile*>(&dev);
    EXPECT_EQ(ite::ITE_GetIndexFile(nullptr, &dev, 0, &f), api::kErrInvalid);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(ite::ITE_GetIndexFile(services.registry, nullptr, 0, &f), api::kErrInvalid);
    EXPECT_EQ(ite::ITE_GetIndexFile(services.registry, &dev, 0, nullptr), api::kErrInvalid);
    // Names a cipher and a key length but gives no key, which has to be refused at open and not at
    // the first block.
    const ite::IndexFileParams noKey{0, 0, 4, 16, nullptr};
    EXPECT_EQ(ite::ITE_GetIndexFileEx(services.registry, &dev, 1, &noKey, &f), api::kErrInvalid);
    EXPECT_EQ(f, nullptr);
    testing_services::EngineServices bare(false);
    // Takes the memory manager out of an otherwise complete registry.
    bare.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(ite::ITE_GetIndexFile(bare.registry, &dev, 0, &f), api::kErrInvalid);
    EXPECT_EQ(dev.reads + dev.writes, 0) << "nothing is read or written at open";
}

// The edge cases of the container, each on a fresh device.
TEST_F(IndexFileTest, EdgeCases) {
    const std::vector<uint8_t> data = Text(100);
    struct Case {
        const char* name;
        // Captures the locals of the test by reference and runs after the device has been
        // replaced.
        std::function<void()> run;
    };
    const Case cases[] = {
        {"plain file: built-in checksum, data stored as given",
         [&] {
             api::IIndexFile* f = Open(2);
             auto b = MakeBlock(Tag("Abc:"), 1, data);
             uint64_t written = 0;
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, &written), api::kOk);
             // 32 + 100 = 132 bytes, rounded up to the next multiple of 16.
             EXPECT_EQ(written, 144u);
             f->Destroy();
             ASSERT_EQ(dev.bytes.size(), 144u) << "a write-back stops at the end of the file";
             EXPECT_EQ(Le32(&dev.bytes[4]), 144u);
             // The header checksum covers the 24 bytes in front of it, including the final block
             // size, and starts from 0xFFFFFFFF. The data checksum covers the 100 data bytes and
             // not the padding.
             EXPECT_EQ(Le32(&dev.bytes[24]), ite::CRC32get(dev.bytes.data(), 24, 0xFFFFFFFF));
             EXPECT_EQ(Le32(&dev.bytes[28]), ite::CRC32get(data.data(), 100, 0xFFFFFFFF));
             EXPECT_EQ(std::memcmp(&dev.bytes[32], data.data(), 100), 0);
         }},
        {"aligned header-only block fills its page",
         [&] {
             api::IIndexFile* f = Open(1);
             auto b = MakeBlock(Tag("Hdr:"), 1, {});
             uint64_t written = 0;
             ASSERT_EQ(f->AppendBlock(b.data(), 32, true, &written), api::kOk);
             EXPECT_EQ(written, kPage);
             f->Destroy();
             ASSERT_EQ(dev.bytes.size(), kPage);
             EXPECT_EQ(Le32(&dev.bytes[4]), kPage);
             // The padding does not count as data: the block size is a page while the data size
             // stays 0. The checksum over no bytes is then its start value.
             EXPECT_EQ(Le32(&dev.bytes[16]), 0u);
             EXPECT_EQ(Le32(&dev.bytes[28]), 0xFFFFFFFFu);
         }},
        {"a 32-byte buffer gets the header, then the data without a second header read",
         [&] {
             api::IIndexFile* f = Open(2);
             auto b = MakeBlock(Tag("Abc:"), 7, data);
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             ASSERT_EQ(f->Rewind(), api::kOk);
             uint8_t head[32];
             uint64_t got = 0;
             // The short read delivers the header and reports the buffer as too small, but it does
             // not move past the block, so the larger read below gets the same one.
             EXPECT_EQ(f->ReadBlock(head, 32, &got), api::kErrBufferTooSmall);
             EXPECT_EQ(got, 32u);
             EXPECT_EQ(Le32(head + 8), 7u);
             std::vector<uint8_t> out(Le32(head + 4));
             ASSERT_EQ(f->ReadBlock(out.data(), out.size(), &got), api::kOk);
             EXPECT_EQ(got, 144u);
             EXPECT_EQ(std::memcmp(out.data() + 32, data.data(), 100), 0);
             EXPECT_EQ(Le32(out.data() + 24), 0u) << "checksum words are cleared";
             EXPECT_EQ(Le32(out.data() + 28), 0u);
             f->Destroy();
         }},
        {"compression saving 16 bytes or fewer: no packing header, last 16 bytes clear",
         [&] {
             // 64 random bytes do not shrink enough to be worth packing, so they are only
             // enciphered.
             const auto noise = Random(64, 3);
             const auto p = Params(2, 4);
             api::IIndexFile* f = Open(2, &p);
             auto b = MakeBlock(Tag("Rnd:"), 1, noise);
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             f->Destroy();
             // The parameter block takes the first 1024 bytes, so the block under test starts
             // here.
             const uint8_t* stored = &dev.bytes[1024];
             EXPECT_EQ(Le32(stored + 16), 64u);
             EXPECT_NE(stored[32] | stored[33] << 8, 0x7049);
             // Of the 64 data bytes, the first 48 are enciphered and the last 16, at offset 32 +
             // 48 = 80, are stored as they are.
             EXPECT_NE(std::memcmp(stored + 32, noise.data(), 48), 0);
             EXPECT_EQ(std::memcmp(stored + 80, noise.data() + 48, 16), 0);
             api::IIndexFile* r = Open(0, &p);
             uint64_t size = 0;
             ASSERT_EQ(r->FindBlock(Tag("Rnd:"), 0, &size), api::kOk);
             api::Result res;
             auto out = ReadFound(r, size, &res);
             ASSERT_EQ(res, api::kOk);
             ASSERT_EQ(out.size(), 96u);
             EXPECT_EQ(std::memcmp(out.data() + 32, noise.data(), 64), 0);
             r->Destroy();
         }},
        {"FindBlock any with skip 2 finds the third block, the parameter block counted",
         [&] {
             // Parameters with neither compression nor cipher still cause a parameter block to be
             // written.
             const auto p = Params(0, 0);
             api::IIndexFile* f = Open(2, &p);
             for (uint32_t n = 1; n <= 3; ++n) {
                 auto b = MakeBlock(Tag("Num:"), n, data);
                 ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             }
             ASSERT_EQ(f->Rewind(), api::kOk);
             uint64_t size = 0;
             // Skips the parameter block and number 1 and stops on number 2. That block begins
             // behind 1024 bytes of parameters and one block of 144.
             ASSERT_EQ(f->FindBlock(ite::kTagAnyBlock, 2, &size), api::kOk);
             api::BlockHeader h{};
             ASSERT_EQ(f->GetBlockHeader(&h), api::kOk);
             EXPECT_EQ(h.Number, 2u);
             EXPECT_EQ(f->GetCurBlkPos(), 1024u + 144u);
             ASSERT_EQ(f->Rewind(), api::kOk);
             ASSERT_EQ(f->FindBlock(ite::kTagAnyBlock, 0, &size), api::kOk);
             EXPECT_EQ(size, 1024u);
             ASSERT_EQ(f->GetBlockHeader(&h), api::kOk);
             EXPECT_EQ(h.Tag, ite::kTagParams);
             f->Destroy();
         }},
        {"past the last block, and at an all-zero header",
         [&] {
             api::IIndexFile* f = Open(2);
             auto b = MakeBlock(Tag("One:"), 1, data);
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             ASSERT_EQ(f->Rewind(), api::kOk);
             uint64_t size = 0;
             EXPECT_EQ(f->FindBlock(Tag("One:"), 0, &size), api::kOk);
             // The search goes on behind the block already found, so the second call reaches the
             // end and reports kErrRead.
             EXPECT_EQ(f->FindBlock(Tag("One:"), 0, &size), api::kErrRead);
             f->Destroy();
             // Room for two headers of zeros. A reader must call this bad data and not a clean
             // end, which has a different result.
             dev.bytes.resize(dev.bytes.size() + 64);
             f = Open(0);
             EXPECT_EQ(f->FindBlock(Tag("Two:"), 0, &size), api::kErrBadData);
             f->Destroy();
         }},
        {"a partial header is damage, no byte left is the end",
         [&] {
             api::IIndexFile* f = Open(2);
             auto b = MakeBlock(Tag("One:"), 1, data);
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             f->Destroy();
             // Fewer bytes than the 32 of a header, so the reader finds a piece it cannot
             // interpret.
             dev.bytes.resize(dev.bytes.size() + 20, 0x55);
             f = Open(0);
             uint64_t size = 0;
             EXPECT_EQ(f->FindBlock(Tag("Two:"), 0, &size), api::kErrBadData);
             f->Destroy();
         }},
        {"ChangeBlock of another length fails and writes nothing",
         [&] {
             api::IIndexFile* f = Open(2);
             auto b = MakeBlock(Tag("One:"), 1, data);
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             // Brings the stored form onto the device, so the copy taken next is the one to
             // compare with.
             ASSERT_EQ(f->Flush(), api::kOk);
             const auto before = dev.bytes;
             ASSERT_EQ(f->Rewind(), api::kOk);
             uint64_t size = 0;
             ASSERT_EQ(f->FindBlock(Tag("One:"), 0, &size), api::kOk);
             // 32 + 120 = 152 rounds to 160, while the stored block has 144; a replacement must
             // have the same stored length.
             auto other = MakeBlock(Tag("One:"), 2, Text(120));
             // Starts at 5 so that the check for 0 shows the failed call resets it.
             uint64_t written = 5;
             EXPECT_EQ(f->ChangeBlock(other.data(), other.size(), &written), api::kErrInvalid);
             EXPECT_EQ(written, 0u);
             f->Destroy();
             // Compared after Destroy, because a change held in the cache would reach the device
             // only then.
             EXPECT_EQ(dev.bytes, before);
         }},
        {"a wrong password fails at the parameter block",
         [&] {
             const auto p = Params(2, 4);
             api::IIndexFile* f = Open(2, &p);
             auto b = MakeBlock(Tag("One:"), 1, data);
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             f->Destroy();
             uint8_t wrong[16] = {};
             const auto q = Params(2, 4, wrong);
             f = Open(0, &q);
             uint64_t size = 0;
             // The parameter block has to be read before the search can go on, so a key that does
             // not fit already fails there.
             EXPECT_NE(f->FindBlock(Tag("One:"), 0, &size), api::kOk);
             f->Destroy();
             f = Open(0);
             EXPECT_EQ(f->FindBlock(Tag("One:"), 0, &size), api::kErrInvalid)
                 << "an enciphered file needs parameters";
             f->Destroy();
         }},
        {"only FindBlock takes a parameter block in",
         [&] {
             const auto p = Params(2, 0);
             api::IIndexFile* f = Open(2, &p);
             auto b = MakeBlock(Tag("One:"), 1, Text(4000));
             ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
             f->Destroy();
             f = Open(0);
             std::vector<uint8_t> out(8192);
             uint64_t got = 0;
             // ReadBlock hands the parameter block over as an ordinary block and does not adopt
             // its settings.
             ASSERT_EQ(f->ReadBlock(out.data(), out.size(), &got), api::kOk);
             EXPECT_EQ(Le32(out.data()), ite::kTagParams);
             EXPECT_EQ(got, 1024u);
             // Without the parameter block's CRC-32C the next block fails
             // its check.
             EXPECT_EQ(f->ReadBlock(out.data(), out.size(), &got), api::kErrBadData);
             f->Destroy();
         }},
        {"modes: no append when read-only, no seek when append-only",
         [&] {
             api::IIndexFile* f = Open(0);
             auto b = MakeBlock(Tag("One:"), 1, data);
             EXPECT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kErrReadOnly);
             f->Destroy();
             // Mode 7 is none of the modes used elsewhere; for appending it behaves like
             // read-only.
             f = Open(7);
             EXPECT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kErrReadOnly);
             f->Destroy();
             f = Open(1);
             EXPECT_EQ(f->Rewind(), api::kErrInvalid);
             EXPECT_EQ(f->SetCurPos(0), api::kErrInvalid);
             EXPECT_EQ(f->RewindStart(), api::kErrInvalid);
             f->Destroy();
             // Nothing reaches the device: opening alone writes no bytes, and the refused calls
             // leave none behind.
             EXPECT_TRUE(dev.bytes.empty());
         }},
        {"a header whose data would not fit in what the caller passed is refused",
         [&] {
             api::IIndexFile* f = Open(2);
             auto b = MakeBlock(Tag("One:"), 1, data);
             // The header now claims 4096 data bytes while the caller passes 100, so copying by
             // the header would run past the buffer.
             PutLe32(b.data() + 16, 4096);
             EXPECT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kErrInvalid);
             // 16 bytes do not even hold a header.
             EXPECT_EQ(f->AppendBlock(b.data(), 16, false, nullptr), api::kErrInvalid);
             f->Destroy();
             EXPECT_TRUE(dev.bytes.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device resets contents, counters and the failure switch, so the sizes and offsets
        // in a case count from zero.
        dev = GrowDevice();
        c.run();
    }
}

// Damage in a stored file: each is found, none is read out of bounds.
TEST_F(IndexFileTest, DamagedBlocksAreRefused) {
    const auto p = Params(2, 0);
    struct Case {
        const char* name;
        size_t offset;  // in the second block (after the parameter block)
        uint32_t value;
        api::Result expected;
    };
    // Offsets 4, 24 and 28 lie in the block header, 36 and 40 in the packing header behind it, and
    // 60 in the packed bytes. The expected result is the same for all of them.
    const Case cases[] = {
        {"data checksum", 28, 0x12345678, api::kErrBadData},
        {"header checksum", 24, 0x12345678, api::kErrBadData},
        {"block size below data size", 4, 48, api::kErrBadData},
        {"plain size above the bound", 36, ite::kMaxPlainSize + 1, api::kErrBadData},
        {"packed size beyond the block", 40, 0x10000, api::kErrBadData},
        {"payload byte", 60, 0xFFFFFFFF, api::kErrBadData},
    };
    api::IIndexFile* f = Open(2, &p);
    // Repeating text is sure to be packed, so the packing header that two of the cases damage is
    // present.
    auto b = MakeBlock(Tag("Txt:"), 1, Text(3000));
    ASSERT_EQ(f->AppendBlock(b.data(), b.size(), true, nullptr), api::kOk);
    f->Destroy();
    const auto good = dev.bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev.bytes = good;
        // Overwrites four bytes, counted from the end of the 1024-byte parameter block.
        PutLe32(&dev.bytes[1024 + c.offset], c.value);
        f = Open(0, &p);
        // The header is read without checks by FindBlock, with checks here.
        ASSERT_EQ(f->FindBlock(ite::kTagParams, 0, nullptr), api::kOk);
        // Two pages are more than the aligned block needs, so a short buffer cannot be the cause
        // of a failure.
        std::vector<uint8_t> out(2 * kPage);
        uint64_t got = 0;
        // Takes the parameter block that FindBlock stopped on; the read after it meets the damaged
        // block.
        ASSERT_EQ(f->ReadBlock(out.data(), out.size(), &got), api::kOk);
        EXPECT_EQ(f->ReadBlock(out.data(), out.size(), &got), c.expected);
        f->Destroy();
    }
    // A file cut inside the payload.
    dev.bytes = good;
    // Keeps the 32 header bytes and 68 of the payload. FindBlock therefore still succeeds, and the
    // missing bytes are noticed by ReadBlock.
    dev.bytes.resize(1024 + 100);
    f = Open(0, &p);
    std::vector<uint8_t> out(2 * kPage);
    uint64_t size = 0, got = 0;
    ASSERT_EQ(f->FindBlock(Tag("Txt:"), 0, &size), api::kOk);
    EXPECT_EQ(f->ReadBlock(out.data(), out.size(), &got), api::kErrBadData);
    f->Destroy();
}

// Reads equal writes for every compression and with the cipher, blocks of
// every kind of size, aligned or not, over a fresh object.
TEST_F(IndexFileTest, ReadsEqualWrites) {
    // The sizes sit around the limits of the format: no data, less than 16 bytes, exactly 16 and
    // one more, a block that fills one page together with its header, and one that spans several
    // pages.
    const std::vector<std::vector<uint8_t>> payloads = {{},
                                                        Text(10),
                                                        Random(16, 1),
                                                        Random(17, 2),
                                                        Text(1000),
                                                        Random(5000, 4),
                                                        Text(40000),
                                                        Text(kPage - 32),
                                                        Random(3 * kPage + 5, 5)};
    struct Case {
        uint32_t compress, cipher;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {0, 4}, {1, 4}, {2, 4}, {4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << c.compress << " cipher " << c.cipher);
        dev = GrowDevice();
        const auto p = Params(c.compress, c.cipher);
        api::IIndexFile* f = Open(1, &p);
        // Nine payloads go in twice. Nine is odd, so i % 2 differs between the rounds: payload 0
        // is unaligned at i = 0 and aligned at i = 9. Each payload is thus stored both ways.
        for (size_t i = 0; i < payloads.size() * 2; ++i) {
            // Up to two bytes beyond the data are passed along. They count in the length but not
            // in the data size, and the reader compares only the data.
            auto b = MakeBlock(Tag("Dat:"), uint32_t(i), payloads[i % payloads.size()], i % 3);
            ASSERT_EQ(f->AppendBlock(b.data(), b.size(), i % 2 == 1, nullptr), api::kOk) << i;
        }
        f->Destroy();
        api::IIndexFile* r = Open(0, &p);
        for (size_t i = 0; i < payloads.size() * 2; ++i) {
            const auto& want = payloads[i % payloads.size()];
            uint64_t size = 0;
            ASSERT_EQ(r->FindBlock(Tag("Dat:"), 0, &size), api::kOk) << i;
            api::Result res;
            auto out = ReadFound(r, size, &res);
            ASSERT_EQ(res, api::kOk) << i;
            // The block read may be longer than header and data because of padding.
            ASSERT_GE(out.size(), 32 + want.size());
            EXPECT_EQ(Le32(out.data() + 8), uint32_t(i));
            EXPECT_EQ(Le32(out.data() + 16), uint32_t(want.size()));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 32)) << i;
        }
        uint64_t size = 0;
        // After the last block the reader must report the end, so no surplus block was written.
        EXPECT_EQ(r->FindBlock(Tag("Dat:"), 0, &size), api::kErrRead);
        r->Destroy();
    }
}

TEST_F(IndexFileTest, ChangeBlockRewritesInPlace) {
    // Without compression the file is opened without parameters, so it has no parameter block;
    // with compression 2 it has one.
    for (uint32_t compress : {0u, 2u}) {
        SCOPED_TRACE(compress);
        dev = GrowDevice();
        const auto p = Params(compress, 0);
        api::IIndexFile* f = Open(2, compress != 0 ? &p : nullptr);
        for (uint32_t n = 1; n <= 3; ++n) {
            auto b = MakeBlock(Tag("Bkp:"), n, Text(200 * n));
            ASSERT_EQ(f->AppendBlock(b.data(), b.size(), true, nullptr), api::kOk);
        }
        ASSERT_EQ(f->Rewind(), api::kOk);
        uint64_t size = 0;
        // Skip 1 selects the second block. It starts on a page boundary and fills its page, since
        // the block before it was aligned.
        ASSERT_EQ(f->FindBlock(Tag("Bkp:"), 1, &size), api::kOk);
        EXPECT_EQ(size, kPage);
        const uint64_t at = f->GetCurBlkPos();
        std::vector<uint8_t> block(kPage);
        uint64_t got = 0;
        ASSERT_EQ(f->ReadBlock(block.data(), block.size(), &got), api::kOk);
        // A packed block comes back as header and 400 data bytes without the padding, an unpacked
        // one as the whole page.
        ASSERT_EQ(got, compress != 0 ? 32u + 400 : kPage);
        std::memcpy(block.data() + 32, "changed", 7);
        PutLe32(block.data() + 8, 22);
        uint64_t written = 0;
        // The length passed is the stored size of the block, one page, because a change has to
        // fill the same place.
        ASSERT_EQ(f->ChangeBlock(block.data(), kPage, &written), api::kOk);
        EXPECT_EQ(written, kPage);
        // The file now stands behind the changed block, on the third one.
        EXPECT_EQ(f->GetCurPos(), at + kPage);
        f->Destroy();
        EXPECT_EQ(dev.bytes.size(), 3u * kPage) << "the parameter block shares the first page";

        f = Open(0, compress != 0 ? &p : nullptr);
        for (uint32_t n = 1; n <= 3; ++n) {
            ASSERT_EQ(f->FindBlock(Tag("Bkp:"), 0, &size), api::kOk);
            api::Result res;
            auto out = ReadFound(f, size, &res);
            ASSERT_EQ(res, api::kOk);
            // The neighbours must keep their number and their text; only the second block shows
            // the new values.
            EXPECT_EQ(Le32(out.data() + 8), n == 2 ? 22u : n);
            EXPECT_EQ(std::memcmp(out.data() + 32, n == 2 ? "changed" : "file tr", 7), 0);
        }
        f->Destroy();
    }
}

// The page cache: whole pages go straight through, a partial page waits
// for Flush or a move to another page, and the object's own reads always
// see its writes.
TEST_F(IndexFileTest, PageCacheAcrossThePage) {
    api::IIndexFile* f = Open(2);
    // 32 + 1000 = 1032 bytes, rounded to 1040, so this block leaves most of the first page free.
    auto small = MakeBlock(Tag("Sml:"), 1, Text(1000));
    ASSERT_EQ(f->AppendBlock(small.data(), small.size(), false, nullptr), api::kOk);
    EXPECT_EQ(dev.writes, 0) << "a partial page stays in the cache";
    EXPECT_EQ(f->Flush(), api::kOk);
    EXPECT_EQ(dev.writes, 1);
    EXPECT_EQ(dev.flushes, 1);
    EXPECT_EQ(dev.bytes.size(), 1040u);
    EXPECT_EQ(f->Flush(), api::kOk);
    EXPECT_EQ(dev.writes, 1) << "a clean page is not written again";

    // A block over the page boundary: the first page is written back when
    // it is full, the rest waits.
    auto big = MakeBlock(Tag("Big:"), 2, Random(2 * kPage, 9));
    ASSERT_EQ(f->AppendBlock(big.data(), big.size(), false, nullptr), api::kOk);
    // The block ends at 1040 + 32 + 2 pages. Two full pages are on the device, and the last 1072
    // bytes wait in the cache.
    EXPECT_EQ(dev.bytes.size(), 2u * kPage);
    ASSERT_EQ(f->Rewind(), api::kOk);
    uint64_t size = 0;
    ASSERT_EQ(f->FindBlock(Tag("Big:"), 0, &size), api::kOk);
    std::vector<uint8_t> out(size);
    uint64_t got = 0;
    ASSERT_EQ(f->ReadBlock(out.data(), out.size(), &got), api::kOk);
    EXPECT_EQ(std::memcmp(out.data() + 32, big.data() + 32, 2 * kPage), 0)
        << "the cached tail is read back before it reaches the device";

    // Another reader of the device sees the tail only after Flush.
    ASSERT_EQ(f->Flush(), api::kOk);
    EXPECT_EQ(dev.bytes.size(), 1040u + 32 + 2 * kPage);
    f->Destroy();

    // A later append after an unaligned end keeps every block reachable.
    f = Open(1);
    auto last = MakeBlock(Tag("End:"), 3, Text(50));
    ASSERT_EQ(f->AppendBlock(last.data(), last.size(), true, nullptr), api::kOk);
    f->Destroy();
    EXPECT_EQ(dev.bytes.size() % kPage, 0u);
    f = Open(0);
    ASSERT_EQ(f->FindBlock(Tag("End:"), 0, &size), api::kOk);
    EXPECT_EQ(f->FindBlock(ite::kTagAnyBlock, 0, &size), api::kErrRead);
    f->Destroy();

    // A failed write-back is reported by Flush.
    f = Open(1);
    ASSERT_EQ(f->AppendBlock(small.data(), small.size(), false, nullptr), api::kOk);
    // Set after the append, which has left its partial page in the cache, so the flush is the call
    // that meets the error.
    dev.failWrites = true;
    EXPECT_EQ(f->Flush(), api::kErrWrite);
    f->Destroy();
}

// The stored checksums against python3's zlib.crc32 (the built-in one,
// before and for the parameter block) and python3-crcmod's CRC-32C (after
// it), over the bytes of a real file.
TEST_F(IndexFileTest, StoredChecksumsEqualPython) {
    TempDir dir;
    const std::string path = dir / "index.vfi";
    {
        // Lives in an inner scope, so it is gone before the script opens the same path.
        testing_dev::FileDevice file(path, true);
        api::IIndexFile* f = Open(&file, 2, nullptr);
        auto a = MakeBlock(Tag("Aaa:"), 1, Text(300));
        auto e = MakeBlock(Tag("Emp:"), 2, {});
        ASSERT_EQ(f->AppendBlock(a.data(), a.size(), false, nullptr), api::kOk);
        ASSERT_EQ(f->AppendBlock(e.data(), e.size(), true, nullptr), api::kOk);
        f->Destroy();
        const auto p = Params(2, 4);
        // The second opening appends with parameters, so a parameter block lands in the middle of
        // the file. The blocks before it keep the built-in checksum and those after it use
        // CRC-32C, which puts both kinds into one file.
        f = Open(&file, 1, &p);
        auto c = MakeBlock(Tag("Ccc:"), 3, Text(5000));
        auto d = MakeBlock(Tag("Ddd:"), 4, Random(700, 7));
        ASSERT_EQ(f->AppendBlock(c.data(), c.size(), false, nullptr), api::kOk);
        ASSERT_EQ(f->AppendBlock(d.data(), d.size(), true, nullptr), api::kOk);
        f->Destroy();
    }
    // The script walks the blocks by their size word and prints the position, then stored and
    // computed values for header and data. It switches the function after the parameter block,
    // expects 0xFFFFFFFF where there is no data, and exits with 3 when crcmod cannot be imported.
    ASSERT_TRUE(WriteFile(dir / "check.py", R"(import sys, struct, zlib
try:
    import crcmod.predefined
except ImportError:
    print("no crcmod")
    sys.exit(3)
c32c = crcmod.predefined.mkPredefinedCrcFun("crc-32c")
data = open(sys.argv[1], "rb").read()
pos, after = 0, False
while pos + 32 <= len(data):
    tag, size, num, rec, dsize, res, hcrc, dcrc = struct.unpack_from("<8I", data, pos)
    params = tag == 0x3A706950
    fn = (lambda b: zlib.crc32(b, 0xFFFFFFFF)) if params or not after else c32c
    body = data[pos + 32:pos + 32 + dsize]
    want = fn(body) if dsize else 0xFFFFFFFF
    print("%d %x %x %x %x" % (pos, hcrc, fn(data[pos:pos + 24]), dcrc, want))
    after = after or params
    pos += size
)"));
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : std::string("python3");
    std::string out;
    const int rc = RunShellStdout(python + " " + Quote(dir / "check.py") + " " + Quote(path), &out);
    // 127 is the shell's status for a command it cannot find.
    if (rc == 127) {
        ORV_TOOL_MISSING("python3 is not installed");
    }
    if (rc == 3) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    ASSERT_EQ(rc, 0) << out;
    std::istringstream in(out);
    in >> std::hex;
    int blocks = 0;
    uint64_t pos;
    uint32_t hcrc, hwant, dcrc, dwant;
    // The script prints the position in decimal and the checksums in hexadecimal, so the base
    // changes within each line.
    while (in >> std::dec >> pos >> std::hex >> hcrc >> hwant >> dcrc >> dwant) {
        SCOPED_TRACE(testing::Message() << "block at " << pos);
        EXPECT_EQ(hcrc, hwant);
        EXPECT_EQ(dcrc, dwant);
        ++blocks;
    }
    // Two blocks, the parameter block and two more. Without this count, an empty output would skip
    // the loop and pass.
    EXPECT_EQ(blocks, 5) << out;
}

// The fuzz harness over seeds written by an independent script and by the
// container itself (with the cipher), then over a fixed set of mutations:
// the seeds read whole, the mutations never crash or read out of bounds.
TEST_F(IndexFileTest, FuzzSeedsAndMutationsReplay) {
    TempDir dir;
    std::string out;
    const int rc = plat::testing::RunShell(
        "sh " + Quote(std::string(ORV_TEST_SRCDIR) + "/fuzz/make_seeds.sh") + " " +
            Quote(dir.path()),
        &out);
    // The output of the script tells a missing tool from a real failure; any other nonzero status
    // fails the test below.
    if (rc != 0 && out.find("crcmod") != std::string::npos) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    if (rc == 127 || (rc != 0 && out.find("python3") != std::string::npos)) {
        ORV_TOOL_MISSING("python3 is not installed");
    }
    ASSERT_EQ(rc, 0) << out;
    struct Seed {
        std::vector<uint8_t> bytes;
        // How many blocks the harness must read from the undamaged seed.
        uint64_t blocks;
    };
    std::vector<Seed> seeds;
    for (const auto& [name, blocks] :
         {std::pair<const char*, uint64_t>{"plain", 3}, {"params", 3}, {"zlib", 4}}) {
        const std::string text = plat::testing::ReadFile(dir / name);
        ASSERT_FALSE(text.empty()) << name;
        seeds.push_back({std::vector<uint8_t>(text.begin(), text.end()), blocks});
    }
    // A file of our own with every packing the cipher allows.
    const ite::IndexFileParams p{2, 0, 4, 16, g_indexFuzzKey};
    api::IIndexFile* f = Open(2, &p);
    // Text that packs, noise that does not, and 8 bytes of data, fewer than the 16 of a short
    // tail, so the three blocks take different ways through packing and cipher.
    auto a = MakeBlock(Tag("Pai:"), 1, Text(3000));
    auto b = MakeBlock(Tag("Pfn:"), 2, Random(100, 11));
    auto c = MakeBlock(Tag("Pfa:"), 3, Text(8));
    ASSERT_EQ(f->AppendBlock(a.data(), a.size(), false, nullptr), api::kOk);
    ASSERT_EQ(f->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
    ASSERT_EQ(f->AppendBlock(c.data(), c.size(), true, nullptr), api::kOk);
    f->Destroy();
    // The first byte of an input selects the mode of the harness; the file itself follows it.
    std::vector<uint8_t> own{0x0D};
    own.insert(own.end(), dev.bytes.begin(), dev.bytes.end());
    // The parameter block and the three blocks appended above.
    seeds.push_back({own, 4});

    for (const Seed& seed : seeds) {
        const uint64_t before = g_indexFuzzBlocks;
        LLVMFuzzerTestOneInput(seed.bytes.data(), seed.bytes.size());
        // The exact count proves that a seed is read to its end; a harness that gave up early
        // would otherwise look fine.
        EXPECT_EQ(g_indexFuzzBlocks - before, seed.blocks) << "seed of mode " << int(seed.bytes[0]);
    }
    // A fixed seed repeats the same mutations on each run, so a crash can be reproduced.
    std::mt19937 gen(78);
    for (const Seed& seed : seeds) {
        const auto& s = seed.bytes;
        // Cuts the seed at steps of 61 bytes, starting with an empty input that lacks even the
        // mode byte.
        for (size_t n = 0; n < s.size(); n += 61) {
            LLVMFuzzerTestOneInput(s.data(), n);
        }
        std::vector<uint8_t> m;
        // Starts at 1 to keep the mode byte. The first 1200 bytes, where a parameter block and the
        // header after it lie, are hit at every third byte, the rest at every 97th.
        for (size_t i = 1; i < s.size(); i += i < 1200 ? 3 : 97) {
            m = s;
            m[i] ^= 0xFF;
            LLVMFuzzerTestOneInput(m.data(), m.size());
        }
        for (int k = 0; k < 300; ++k) {
            m = s;
            for (int j = 0; j < 4; ++j) {
                // Picks a place from 1 to the last byte, so the mode stays as it is here too.
                const size_t at = 1 + gen() % (m.size() - 1);
                const uint32_t v = gen();
                // Shortens the write near the end: at the last byte one byte is changed instead of
                // four.
                const size_t n = std::min<size_t>(4, m.size() - at);
                std::memcpy(&m[at], &v, n);
            }
            // No result is compared, as a mutated input may be read or refused; the run passes if
            // the call returns.
            LLVMFuzzerTestOneInput(m.data(), m.size());
        }
    }
}

}  // namespace
