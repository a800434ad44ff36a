/*
 * Checks the contract of the hash factory and its providers rather than the digests in depth:
 * which ids are accepted, what a provider reports about itself, which arguments are refused, and
 * who owns what. Each test builds a factory over a counting memory manager, asks it for providers
 * by id and ends factory and providers with Destroy. A provider does not depend on its factory
 * staying alive, but both draw on the memory manager, which therefore outlives them. Failures are
 * watched through a recording log and a memory manager that gives out only a set number of
 * allocations.
 */
#include "hash/hash_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "core/api/result.h"
#include "enginetest/codec_test_support.h"

namespace {

// The recording log counts errors by their plain integer code, so results are converted before
// they are looked up.
constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

TEST(HashFactory, CreationNeedsMemoryManagerAndOut) {
    codec_test::CountedMemory mem;
    codec_test::RecordingLog log;
    api::IHashFactory* f = nullptr;
    EXPECT_EQ(hash::CreateHashFactory(&log, nullptr, &f), api::kErrInvalid);
    EXPECT_EQ(hash::CreateHashFactory(&log, mem.get(), nullptr), api::kErrInvalid);
    EXPECT_EQ(hash::CreateHashFactory(nullptr, nullptr, &f), api::kErrInvalid);
    // Three creations failed, but the third had no log to write to, which leaves two records.
    // Reading records[0] on the next line relies on at least one being there.
    EXPECT_EQ(log.Errors(Code(api::kErrInvalid)), 2u);
    EXPECT_NE(log.records[0].file.find("hash_factory.cpp"), std::string::npos);
    // The log is optional.
    ASSERT_EQ(hash::CreateHashFactory(nullptr, mem.get(), &f), api::kOk);
    f->Destroy();
}

TEST(HashFactory, AcceptsExactlyTheListedIds) {
    codec_test::CountedMemory mem;
    api::IHashFactory* f = nullptr;
    ASSERT_EQ(hash::CreateHashFactory(nullptr, mem.get(), &f), api::kOk);
    // Plain ids, without a variant in the high 16 bits. With the loops below the set comes to 8 +
    // 12 + 4 = 24 ids.
    std::set<uint32_t> accepted = {1, 2, 3, 4, 5, 6, 7, 8};
    // Algorithms 2 and 8 have variants 1 to 6, so 0x60008 is accepted and 0x70008 is not.
    for (uint32_t v = 1; v <= 6; ++v) {
        accepted.insert(v << 16 | 2);
        accepted.insert(v << 16 | 8);
    }
    for (uint32_t v = 1; v <= 4; ++v) {
        accepted.insert(v << 16 | 5);
    }
    // Every algorithm with variants 0 to 8, and a few far-off values.
    std::vector<uint32_t> probes = {0, 9, 0xFFFF, 0xFFFFFFFF, 0x10000, 0x70008, 0x20003};
    // The grid of 90 ids contains all 24 accepted ones and surrounds them with refused neighbours,
    // such as algorithm 9 or variant 5 of algorithm 5.
    for (uint32_t a = 0; a <= 9; ++a) {
        for (uint32_t v = 0; v <= 8; ++v) {
            probes.push_back(v << 16 | a);
        }
    }
    for (uint32_t id : probes) {
        api::IHash* h = nullptr;
        api::Result r = f->CreateProvider(id, &h);
        if (accepted.count(id)) {
            ASSERT_EQ(r, api::kOk) << std::hex << id;
            h->Destroy();
        } else {
            EXPECT_EQ(r, api::kErrNotSupported) << std::hex << id;
            // A refusal must leave the out pointer null, so a caller can test the pointer as well
            // as the result.
            EXPECT_EQ(h, nullptr);
        }
    }
    f->Destroy();
}

TEST(HashFactory, MethodAndKeySizeOfEachProvider) {
    codec_test::CountedMemory mem;
    api::IHashFactory* f = nullptr;
    ASSERT_EQ(hash::CreateHashFactory(nullptr, mem.get(), &f), api::kOk);
    struct Case {
        uint32_t id, method, size;
    };
    // GetMethod reports the full id, with the default variant filled in: 2 becomes 0x60002, 5
    // becomes 0x20005 and 8 becomes 0x60008. The other ids come back unchanged.
    const Case cases[] = {
        {1, 1, 16},
        {2, 0x60002, 4},
        {0x10002, 0x10002, 4},
        {3, 3, 20},
        {4, 4, 32},
        {5, 0x20005, 32},
        {0x10005, 0x10005, 28},
        {0x30005, 0x30005, 48},
        {0x40005, 0x40005, 64},
        {6, 6, 4},
        {7, 7, 4},
        {8, 0x60008, 4},
        {0x30008, 0x30008, 4},
    };
    for (const Case& c : cases) {
        api::IHash* h = nullptr;
        ASSERT_EQ(f->CreateProvider(c.id, &h), api::kOk);
        EXPECT_EQ(h->GetMethod(), c.method) << std::hex << c.id;
        EXPECT_EQ(h->GetKeySize(), c.size) << std::hex << c.id;
        h->Destroy();
    }
    f->Destroy();
}

TEST(HashFactory, ArgumentFailuresOfProviders) {
    codec_test::CountedMemory mem;
    codec_test::RecordingLog log;
    api::IHashFactory* f = nullptr;
    ASSERT_EQ(hash::CreateHashFactory(&log, mem.get(), &f), api::kOk);
    EXPECT_EQ(f->CreateProvider(1, nullptr), api::kErrInvalid);
    EXPECT_EQ(log.Errors(Code(api::kErrInvalid)), 1u);
    api::IHash* h = nullptr;
    EXPECT_EQ(f->CreateProvider(0x70002, &h), api::kErrNotSupported);
    EXPECT_EQ(log.Errors(Code(api::kErrNotSupported)), 1u);
    // Emptied here so that the check after the loop sees only what is logged from now on.
    log.records.clear();
    for (uint32_t id = 1; id <= 8; ++id) {
        ASSERT_EQ(f->CreateProvider(id, &h), api::kOk);
        uint8_t digest[64] = {};
        uint8_t zeros[64] = {};
        // CalcHash refuses a length of 0 even with a valid pointer. The digest of an empty message
        // is had from GetHash on a provider that was fed nothing.
        EXPECT_EQ(h->CalcHash("x", 0, digest), api::kErrInvalid) << id;
        EXPECT_EQ(h->CalcHash(nullptr, 5, digest), api::kErrInvalid) << id;
        EXPECT_EQ(h->AddData(nullptr, 1), api::kErrInvalid) << id;
        EXPECT_EQ(h->GetHash(nullptr), api::kErrInvalid) << id;
        EXPECT_EQ(h->CalcHash("x", 1, nullptr), api::kErrInvalid) << id;
        // Compared after all the failing calls, so one check covers the empty length and the null
        // data alike.
        EXPECT_EQ(std::memcmp(digest, zeros, sizeof(digest)), 0) << "a failed CalcHash wrote";
        h->Destroy();
    }
    // The providers' argument failures are only returned.
    EXPECT_TRUE(log.records.empty());
    f->Destroy();
}

TEST(HashFactory, ThirtyTwoBitValuesAreLittleEndian) {
    codec_test::CountedMemory mem;
    api::IHashFactory* f = nullptr;
    ASSERT_EQ(hash::CreateHashFactory(nullptr, mem.get(), &f), api::kOk);
    // The digests of "123456789", lowest byte first: 0xCBF43926 is stored as 26 39 f4 cb.
    const std::pair<uint32_t, const char*> cases[] = {
        {2, "2639f4cb"},  // CRC-32 0xCBF43926
        {8, "839206e3"},  // CRC-32C 0xE3069283
        {7, "67ad7b93"},  // xxHash32 0x937BAD67
    };
    for (const auto& [id, le] : cases) {
        api::IHash* h = nullptr;
        ASSERT_EQ(f->CreateProvider(id, &h), api::kOk);
        uint8_t digest[4];
        ASSERT_EQ(h->CalcHash("123456789", 9, digest), api::kOk);
        EXPECT_EQ(codec_test::Hex(digest, 4), le) << id;
        h->Destroy();
    }
    f->Destroy();
}

TEST(HashFactory, ProvidersOutliveTheFactory) {
    codec_test::CountedMemory mem;
    api::IHashFactory* f = nullptr;
    ASSERT_EQ(hash::CreateHashFactory(nullptr, mem.get(), &f), api::kOk);
    api::IHash* h = nullptr;
    ASSERT_EQ(f->CreateProvider(7, &h), api::kOk);
    // The factory goes first on purpose. Id 7 suits this test because its provider holds a second
    // allocation, the hash state, which must remain usable too.
    f->Destroy();
    uint8_t digest[4];
    EXPECT_EQ(h->CalcHash("abc", 3, digest), api::kOk);
    h->Destroy();
}

TEST(HashFactory, OutOfMemoryLeavesNothingAllocated) {
    codec_test::CountedMemory mem;
    codec_test::RecordingLog log;
    {
        // With no allocation allowed the factory itself cannot be made, and the failure goes to
        // the log.
        codec_test::LimitedMemory none(mem.get(), 0);
        api::IHashFactory* f = nullptr;
        EXPECT_EQ(hash::CreateHashFactory(&log, &none, &f), api::kErrNoMemory);
        EXPECT_EQ(log.Errors(Code(api::kErrNoMemory)), 1u);
    }
    for (uint32_t id : {1u, 2u, 7u}) {
        // The factory gets its memory; the provider (or the xxHash state,
        // the second allocation of id 7) does not.
        for (int allow = 1; allow <= (id == 7 ? 2 : 1); ++allow) {
            // With two allocations allowed, id 7 gets its provider object but not the state, so
            // the half-built provider has to be given back. With one, the provider object itself
            // is refused.
            codec_test::LimitedMemory some(mem.get(), allow);
            api::IHashFactory* f = nullptr;
            ASSERT_EQ(hash::CreateHashFactory(&log, &some, &f), api::kOk);
            api::IHash* h = nullptr;
            EXPECT_EQ(f->CreateProvider(id, &h), api::kErrNoMemory) << id;
            EXPECT_EQ(h, nullptr);
            f->Destroy();
        }
    }
    // All the limited managers draw on mem, so a block left behind by any of the failed creations
    // would show up here.
    EXPECT_EQ(mem.BytesInUse(), 0u);
}

}  // namespace
