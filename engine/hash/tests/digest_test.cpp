// The digests against the standards' vectors and the Debian tools.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/codec_test_support.h"
#include "hash/api/hash.h"
#include "hash/hash_factory.h"
#include "hash/murmur3.h"
#include "hash/sha3.h"

namespace {

using codec_test::Hex;

// Each test gets a fixture of its own, and with it a fresh factory and memory manager. Most tests
// go through Digest for a one-shot result; those that compare with a command-line tool pair
// WriteSamples with ToolDigests, joined by the file names that WriteSamples returns.
class Digests : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(hash::CreateHashFactory(nullptr, m_mem.get(), &m_factory), api::kOk);
    }
    void TearDown() override { m_factory->Destroy(); }

    // Hashes n bytes with a new provider and returns the digest as lowercase hex. The checks are
    // EXPECT rather than ASSERT because an ASSERT can only be used in a function that returns
    // void.
    std::string Digest(uint32_t method, const void* data, size_t n) {
        api::IHash* h = nullptr;
        EXPECT_EQ(m_factory->CreateProvider(method, &h), api::kOk);
        std::vector<uint8_t> out(h->GetKeySize());
        // For an empty message AddData is left out, so the digest comes from a provider that was
        // fed nothing. That also lets callers pass a null pointer with length 0.
        if (n > 0) {
            EXPECT_EQ(h->AddData(data, n), api::kOk);
        }
        EXPECT_EQ(h->GetHash(out.data()), api::kOk);
        h->Destroy();
        return Hex(out.data(), out.size());
    }
    std::string Digest(uint32_t method, const std::string& text) {
        return Digest(method, text.data(), text.size());
    }

    // One tool run over all files; "hash *name" or "hash  name" lines.
    std::map<std::string, std::string> ToolDigests(const std::string& command,
                                                   const std::vector<std::string>& names) {
        // The tools run inside the sample directory so that they print the bare names, which then
        // serve as the keys of the result.
        std::string line = "cd '" + m_dir.path() + "' && " + command;
        for (const auto& n : names) {
            line += " '" + n + "'";
        }
        std::string out;
        std::map<std::string, std::string> result;
        EXPECT_TRUE(codec_test::Run(line, &out)) << line;
        std::istringstream in(out);
        std::string digest, name;
        // Extraction splits at any run of blanks, so one space and two spaces between digest and
        // name read alike. This relies on names without blanks, as "s55" is.
        while (in >> digest >> name) {
            if (!name.empty() && name[0] == '*') {
                name.erase(0, 1);
            }
            result[name] = digest;
        }
        return result;
    }

    // Inputs around the padding boundaries of every block size (64, 72,
    // 104, 136, 144) and a few long ones.
    std::vector<std::string> WriteSamples() {
        // For the 64-byte hashes 55 is the longest tail that still fits its padding: 55 data
        // bytes, one marker byte and an 8-byte length make 64. At 56 the padding spills into
        // another block, and 119 and 120 repeat the pair one block later.
        std::vector<size_t> lengths = {0,   1,   3,   55,  56,  57,  63,   64,   65,   71,
                                       72,  73,  103, 104, 105, 119, 120,  127,  128,  135,
                                       136, 137, 143, 144, 145, 200, 1000, 4096, 65537};
        std::vector<std::string> names;
        for (size_t len : lengths) {
            m_samples.push_back(codec_test::RandomBytes(len, static_cast<uint32_t>(len) + 1));
            // Names and m_samples grow in step, so names[i] is the file that holds the bytes of
            // m_samples[i]. The comparing tests index both with the same i.
            names.push_back("s" + std::to_string(len));
            m_dir.Write(names.back(), m_samples.back().data(), len);
        }
        return names;
    }

    // The factory allocates from here. TearDown destroys the factory before the members go, so the
    // memory manager is still alive at that point.
    codec_test::CountedMemory m_mem;
    codec_test::TempDir m_dir;
    api::IHashFactory* m_factory = nullptr;
    // The samples as written to m_dir, kept so that the providers hash the same bytes from memory
    // that the tools read from disk.
    std::vector<std::vector<uint8_t>> m_samples;
};

TEST_F(Digests, Md5Rfc1321Suite) {
    // The last two texts take two blocks each: 62 characters leave no room for the 9 bytes of
    // padding in a 64-byte block, and 80 characters exceed one block by themselves.
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : vectors) {
        EXPECT_EQ(Digest(api::kHashMd5, text), digest) << text;
    }
}

TEST_F(Digests, EqualOpensslAndMd5sum) {
    ORV_REQUIRE_TOOL("openssl", "md5sum");
    auto names = WriteSamples();
    // The low 16 bits of an id name the algorithm and the high 16 bits a variant: 0x30005 is
    // variant 3 of algorithm 5. SHA-3 without a variant must equal 0x20005, hence two rows with
    // the same command.
    const std::pair<uint32_t, std::string> methods[] = {
        {api::kHashMd5, "md5sum"},
        {api::kHashSha1, "openssl dgst -sha1 -r"},
        {api::kHashSha256, "openssl dgst -sha256 -r"},
        {0x10005, "openssl dgst -sha3-224 -r"},
        {0x20005, "openssl dgst -sha3-256 -r"},
        {api::kHashSha3, "openssl dgst -sha3-256 -r"},
        {0x30005, "openssl dgst -sha3-384 -r"},
        {0x40005, "openssl dgst -sha3-512 -r"},
    };
    for (const auto& [method, command] : methods) {
        auto tool = ToolDigests(command, names);
        // The count is checked first because tool[...] below would quietly insert an empty digest
        // for a file the tool did not report.
        ASSERT_EQ(tool.size(), names.size()) << command;
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(Digest(method, m_samples[i].data(), m_samples[i].size()), tool[names[i]])
                << command << " " << names[i];
        }
    }
}

TEST_F(Digests, XxHash32EqualsXxhsum) {
    ORV_REQUIRE_TOOL("xxhsum");
    auto names = WriteSamples();
    // -H0 selects the 32-bit hash of xxhsum.
    auto tool = ToolDigests("xxhsum -H0", names);
    ASSERT_EQ(tool.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        // xxhsum prints the value most significant byte first; we hand it
        // out as a little-endian number.
        std::vector<uint8_t> be = codec_test::FromHex(tool[names[i]]);
        // Reversing the bytes turns a printed 937bad67 into 67ad7b93. The temporary vector lives
        // until the end of the full expression, so its data() is valid while Hex reads it.
        std::string le = Hex(std::vector<uint8_t>(be.rbegin(), be.rend()).data(), 4);
        EXPECT_EQ(Digest(api::kHashXxHash32, m_samples[i].data(), m_samples[i].size()), le)
            << names[i];
    }
}

TEST_F(Digests, MurmurHash3PublishedVectors) {
    // MurmurHash3_x86_32 with seed 0; the value as a little-endian number.
    const std::pair<std::vector<uint8_t>, uint32_t> vectors[] = {
        {{}, 0},
        {{0, 0, 0, 0}, 0x2362F9DE},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x76293B50},
        {{0x21, 0x43, 0x65, 0x87}, 0xF55B516B},
        {{0x21, 0x43, 0x65}, 0x7E4A8634},
        {{0x21, 0x43}, 0xA0F7B07A},
        {{0x21}, 0x72661CF4},
    };
    for (const auto& [bytes, value] : vectors) {
        hash::Murmurhash3 m;
        m.add(bytes.data(), bytes.size());
        EXPECT_EQ(m.value(), value) << Hex(bytes.data(), bytes.size());
        // The class returns a number, the provider bytes. 0x2362F9DE must come out of the provider
        // as de f9 62 23.
        uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        EXPECT_EQ(Digest(api::kHashMurmur3, bytes.data(), bytes.size()), Hex(le, 4));
    }
}

// Pieces of every size, GetHash in between, give the digest of the whole.
TEST_F(Digests, PiecesAndRepeatedGetHashGiveTheDigestOfTheWhole) {
    std::vector<uint8_t> data = codec_test::RandomBytes(3000, 77);
    // Plain ids 1 to 8 and a choice of variants. 0x20005 is absent because plain 5 already stands
    // for it.
    const uint32_t methods[] = {1, 2,       3,       4,       5,       6,      7,
                                8, 0x10005, 0x30005, 0x40005, 0x10002, 0x50008};
    for (uint32_t method : methods) {
        api::IHash* h = nullptr;
        ASSERT_EQ(m_factory->CreateProvider(method, &h), api::kOk);
        std::vector<uint8_t> d1(h->GetKeySize()), d2(h->GetKeySize());
        size_t at = 0;
        // The piece size climbs by 7 from 1 to 155, then wraps: 155 % 150 + 7 = 12. Block
        // boundaries are thus met at many different offsets.
        for (size_t piece = 1; at < data.size(); piece = piece % 150 + 7) {
            size_t n = std::min(piece, data.size() - at);
            ASSERT_EQ(h->AddData(data.data() + at, n), api::kOk);
            at += n;
            // Reading a digest must leave the running state alone: the second call has to agree
            // with the first, and the next AddData has to continue the same message.
            ASSERT_EQ(h->GetHash(d1.data()), api::kOk);
            ASSERT_EQ(h->GetHash(d2.data()), api::kOk);
            ASSERT_EQ(d1, d2) << method;
            // The reference is a new provider fed the whole prefix in one call, so a mistake shows
            // at the first piece that causes it.
            ASSERT_EQ(Hex(d1.data(), d1.size()), Digest(method, data.data(), at))
                << std::hex << method << std::dec << " after " << at;
        }
        // ReInit starts over.
        ASSERT_EQ(h->ReInit(), api::kOk);
        // If anything of the 3000 bytes survived ReInit, this digest would differ from that of the
        // ten bytes alone.
        ASSERT_EQ(h->AddData(data.data(), 10), api::kOk);
        ASSERT_EQ(h->GetHash(d1.data()), api::kOk);
        EXPECT_EQ(Hex(d1.data(), d1.size()), Digest(method, data.data(), 10));
        h->Destroy();
    }
}

// The providers hash through libcrypto; the engine's own Keccak must give
// the same digests, at every rate's block boundaries and fed in pieces.
TEST_F(Digests, Sha3ProvidersEqualTheEnginesKeccak) {
    const std::pair<uint32_t, hash::SHA3::Bits> variants[] = {{0x10005, hash::SHA3::k224},
                                                              {0x20005, hash::SHA3::k256},
                                                              {0x30005, hash::SHA3::k384},
                                                              {0x40005, hash::SHA3::k512}};
    std::vector<uint8_t> data = codec_test::RandomBytes(1200, 13);
    for (const auto& [method, bits] : variants) {
        api::IHash* h = nullptr;
        ASSERT_EQ(m_factory->CreateProvider(method, &h), api::kOk);
        hash::SHA3 own(bits);
        // Checked before any hashing, because the buffer the provider writes to is sized by the
        // other implementation's digestSize().
        ASSERT_EQ(h->GetKeySize(), own.digestSize());
        const size_t rate = own.rate();
        // With rate - 1 bytes the first and last padding bits share a single byte; with exactly
        // rate bytes a whole block of padding follows. The largest rate here is 144, so 3 * 144 -
        // 1 = 431 stays within the 1200 bytes of data.
        for (size_t n :
             {size_t{1}, rate - 1, rate, rate + 1, 2 * rate, 3 * rate - 1, size_t{1200}}) {
            std::vector<uint8_t> ours(own.digestSize()), theirs(own.digestSize());
            // One provider serves all lengths without a ReInit, so CalcHash has to begin each time
            // with an empty message. The engine's class is reset by hand instead.
            ASSERT_EQ(h->CalcHash(data.data(), n, theirs.data()), api::kOk);
            own.reset();
            own.add(data.data(), n);
            own.getHash(ours.data());
            EXPECT_EQ(Hex(theirs.data(), theirs.size()), Hex(ours.data(), ours.size()))
                << std::hex << method << std::dec << " over " << n;
        }
        // Irregular pieces, a digest after each.
        ASSERT_EQ(h->ReInit(), api::kOk);
        own.reset();
        size_t at = 0;
        // For rate 72 the modulus is 149 and the sizes run 1, 10, 73, 67 and so on. A piece can
        // reach 2 * rate + 4 bytes and so cross more than one block boundary.
        for (size_t piece = 1; at < data.size(); piece = (piece * 7 + 3) % (2 * rate + 5)) {
            // A size of 0 out of the modulus is raised to 1, so each round makes progress; the
            // outer minimum cuts the last piece to what is left.
            size_t n = std::min(std::max<size_t>(piece, 1), data.size() - at);
            ASSERT_EQ(h->AddData(data.data() + at, n), api::kOk);
            own.add(data.data() + at, n);
            at += n;
            std::vector<uint8_t> ours(own.digestSize()), theirs(own.digestSize());
            ASSERT_EQ(h->GetHash(theirs.data()), api::kOk);
            own.getHash(ours.data());
            ASSERT_EQ(Hex(theirs.data(), theirs.size()), Hex(ours.data(), ours.size()))
                << std::hex << method << std::dec << " after " << at;
        }
        h->Destroy();
    }
}

TEST_F(Digests, Sha3IsFips202NotKeccakSubmission) {
    // FIPS 202 SHA3-256("") and the Keccak-256("") of the competition.
    EXPECT_EQ(Digest(api::kHashSha3, nullptr, 0),
              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_NE(Digest(api::kHashSha3, nullptr, 0),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_EQ(Digest(api::kHashSha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Digest(api::kHashSha256, "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
