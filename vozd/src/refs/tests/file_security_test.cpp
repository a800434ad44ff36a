// The shared security descriptors of a started volume: the descriptor
// hash, the built-in descriptors read as Windows descriptors, pairs given
// to descriptors of equal hash, shared entries and their counts, what a
// read-only volume and a missing or damaged row answer, descriptors long
// enough to span rows, and the rows surviving a restart.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "enginetest/cut_device.h"
#include "enginetest/mem_device.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB
const uint8_t kGuid[16] = {5, 3, 5, 3, 5, 3, 5, 3, 5, 3, 5, 3, 5, 3, 5, 3};

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = uint8_t(i * 13 + (i >> 7));
    }
    return out;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(uint8_t(w >> (8 * i)));
        }
    }
    return out;
}

// ---- the hash -------------------------------------------------------------

TEST(SecurityHash, WordsRotatedAndAdded) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t hash;
    } cases[] = {
        {"empty", {}, 0},
        {"three bytes", {0xFF, 0xFF, 0xFF}, 0},
        {"one word", Words({7}), 7},
        {"two words", Words({1, 2}), (1u << 3) + 2},
        {"the top bits wrap round", Words({0xA0000000u, 0}), 5},
        {"trailing bytes do not count", {1, 0, 0, 0, 9, 9, 9}, 1},
        {"the sum wraps", Words({0x20000000u, 0xFFFFFFFFu}), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RefsSecurityHash(c.bytes.data(), uint32_t(c.bytes.size())), c.hash) << c.what;
    }
    EXPECT_EQ(RefsSecurityHash(nullptr, 0), 0u);
}

// ---- the built-in descriptors as Windows reads them ------------------------

uint16_t U16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The SID at offset as S-1-..., "" when it leaves the bytes.
std::string Sid(const uint8_t* d, size_t length, size_t at, size_t* size) {
    if (at + 8 > length) {
        return "";
    }
    const uint32_t subs = d[at + 1];
    if (at + 8 + 4 * size_t{subs} > length) {
        return "";
    }
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) {
        authority = (authority << 8) | d[at + 2 + i];
    }
    std::string out = "S-" + std::to_string(d[at]) + "-" + std::to_string(authority);
    for (uint32_t i = 0; i < subs; ++i) {
        out += "-" + std::to_string(U32(d + at + 8 + 4 * i));
    }
    if (size != nullptr) {
        *size = 8 + 4 * size_t{subs};
    }
    return out;
}

struct Ace {
    uint8_t type;
    uint8_t flags;
    uint32_t mask;
    std::string sid;
    bool operator==(const Ace&) const = default;
};

struct Parsed {
    uint8_t revision = 0;
    uint16_t control = 0;
    std::string owner, group;
    std::vector<Ace> dacl;
    bool sound = false;
};

// A self-relative descriptor read field by field, every offset checked.
Parsed Parse(const uint8_t* d, size_t length) {
    Parsed p;
    if (length < 20) {
        return p;
    }
    p.revision = d[0];
    p.control = U16(d + 2);
    p.owner = Sid(d, length, U32(d + 4), nullptr);
    p.group = Sid(d, length, U32(d + 8), nullptr);
    const size_t acl = U32(d + 16);
    if (U32(d + 12) != 0 || acl + 8 > length) {
        return p;
    }
    const size_t aclSize = U16(d + acl + 2);
    const uint32_t count = U16(d + acl + 4);
    if (acl + aclSize > length) {
        return p;
    }
    size_t at = acl + 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 8 > acl + aclSize) {
            return p;
        }
        const uint16_t aceSize = U16(d + at + 2);
        size_t sidSize = 0;
        Ace a{d[at], d[at + 1], U32(d + at + 4), Sid(d, acl + aclSize, at + 8, &sidSize)};
        if (a.sid.empty() || 8 + sidSize != aceSize) {
            return p;
        }
        p.dacl.push_back(a);
        at += aceSize;
    }
    p.sound = at == acl + aclSize;
    return p;
}

TEST(SecurityBuiltIns, ParseAsTheListedSids) {
    const Parsed def = Parse(s_LeSecurityDef, kLeSecurityDefLength);
    ASSERT_TRUE(def.sound);
    EXPECT_EQ(def.revision, 1);
    EXPECT_EQ(def.control, 0x8004);
    EXPECT_EQ(def.owner, "S-1-5-32-544");
    EXPECT_EQ(def.group, "S-1-5-18");
    const std::vector<Ace> wanted = {
        {0, 0x3, 0x001F01FF, "S-1-5-32-544"}, {0, 0x3, 0x001F01FF, "S-1-5-18"},
        {0, 0xB, 0x10000000, "S-1-3-0"},      {0, 0x3, 0x001200A9, "S-1-5-32-545"},
        {0, 0x2, 0x00000004, "S-1-5-32-545"}, {0, 0x3, 0x00000002, "S-1-5-32-545"},
        {0, 0x3, 0x001200A9, "S-1-1-0"},
    };
    EXPECT_EQ(def.dacl, wanted);

    const Parsed fallback = Parse(s_LeSecurityDef2, kLeSecurityDef2Length);
    ASSERT_TRUE(fallback.sound);
    EXPECT_EQ(fallback.revision, 1);
    EXPECT_EQ(fallback.control, 0x8004);
    EXPECT_EQ(fallback.owner, "S-1-5-32-544");
    EXPECT_EQ(fallback.group, "S-1-5-18");
    const std::vector<Ace> narrow = {{0, 0, 0x001F01FF, "S-1-5-18"},
                                     {0, 0, 0x001F01FF, "S-1-5-32-544"}};
    EXPECT_EQ(fallback.dacl, narrow);
}

// ---- the cache over a started volume ----------------------------------------

class SecurityCache : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(&device, kGuid, true)); }
    void TearDown() override { Close(); }

    // Starts (guid) or reopens the volume on a device; with table the
    // security table is opened or made.
    void Open(testing_dev::MemDevice* on, const uint8_t* guid, bool table) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(on), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), guid, 80, 80), api::kOk) << services.Lines();
        ASSERT_EQ(volume->GetSchemaTable()->InitializeRefsSchemas(Ctx()), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        if (table) {
            ASSERT_EQ(volume->SecurityInitialize(Ctx()), api::kOk) << services.Lines();
        }
    }
    void Close() {
        if (volume == nullptr) {
            return;
        }
        for (RefsSecurityShared*& e : held) {
            volume->RemoveReferenceSharedSecurityUnsafe(e);
        }
        held.clear();
        Ctx()->Abort();
        EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk) << services.Lines();
        volume->FreeSecurityCache();
        volume->Destroy();
        volume = nullptr;
    }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }

    // An entry for the bytes, released at the end.
    RefsSecurityShared* Store(const std::vector<uint8_t>& bytes) {
        RefsSecurityShared* e = volume->RefsCacheSharedSecurityByDescriptor(
            Ctx(), bytes.data(), uint32_t(bytes.size()), false);
        if (e != nullptr) {
            held.push_back(e);
        }
        return e;
    }
    // The stored descriptor of a pair; Result as the table answers.
    Result Stored(const RefsSecurity& pair, std::vector<uint8_t>* bytes) {
        const uint8_t* value = nullptr;
        CmsRowWithBuffer* buffer = nullptr;
        const Result status = volume->RefsSecurityGetDescriptorById(Ctx(), pair, &value, &buffer);
        if (status == api::kOk) {
            const uint32_t length = buffer->Row.ValueLength;
            bytes->assign(value + kRefsSecurityRowHeadBytes, value + length);
            volume->FreeSecurityRowBuffer(buffer);
        }
        return status;
    }
    // Rows of the security table.
    uint32_t RowCount() {
        CmsMatchAllCursor1* cursor = nullptr;
        CmsRowWithBuffer* row = nullptr;
        EXPECT_EQ(Ctx()->PopCursor(&cursor), api::kOk);
        EXPECT_EQ(Ctx()->PopRow(&row), api::kOk);
        uint64_t first = 0;
        CmsRow start(&first, 8, nullptr, 0);
        cursor->ReInit(volume->GetSecurityTable(), &start);
        uint32_t n = 0;
        uint32_t flags = kRefs1EnumForward;
        while (volume->GetSecurityTable()->Enumerate(Ctx(), cursor, flags, row, 0) == api::kOk) {
            flags = kRefs1EnumForward | kRefs1EnumStep;
            ++n;
        }
        Ctx()->PushRow(row);
        Ctx()->PushCursor(cursor);
        return n;
    }
    // Puts a row straight into the table (a damaged one, say).
    void PutRow(const RefsSecurityKey& key, const std::vector<uint8_t>& value) {
        const CmsRow row(&key, sizeof(key), value.data(), uint32_t(value.size()));
        ASSERT_EQ(volume->GetSecurityTable()->InsertRow(Ctx(), &row, 50, 0), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }

public:
    refs1_test::EngineServices services;
    testing_dev::MemDevice device{kBytes, 512};
    CFileSystemRefs1* volume = nullptr;
    std::vector<RefsSecurityShared*> held;
};

// {1, 0} and {0, 8} both hash to 8.
const std::vector<uint8_t> kSameHashA = Words({1, 0});
const std::vector<uint8_t> kSameHashB = Words({0, 8});

TEST_F(SecurityCache, EqualHashesTakeIndexesOneAndTwo) {
    ASSERT_EQ(RefsSecurityHash(kSameHashA.data(), 8), 8u);
    ASSERT_EQ(RefsSecurityHash(kSameHashB.data(), 8), 8u);
    RefsSecurityShared* a = Store(kSameHashA);
    RefsSecurityShared* b = Store(kSameHashB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->Security.SecurityHash, 8u);
    EXPECT_EQ(a->Security.SecurityIndex, 1u);
    EXPECT_EQ(b->Security.SecurityHash, 8u);
    EXPECT_EQ(b->Security.SecurityIndex, 2u);
    EXPECT_EQ(a->RowLength, 8u + 12);
    // The slot of hash 8 holds the later one; the earlier is found by its
    // bytes in the table, under its own pair, without a new row.
    EXPECT_EQ(volume->SecurityCacheSlot(8), b);
    RefsSecurityShared* again = volume->GetSharedSecurityFromDescriptorUnsafe(kSameHashA.data(), 8);
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, a);
    uint32_t count = 0;
    EXPECT_EQ(volume->RefsSecurityFindMatchingDescriptor(Ctx(), again, &count), api::kOk);
    EXPECT_EQ(again->Security.SecurityIndex, 1u);
    EXPECT_EQ(count, 1u);
    ++again->RefCount;
    held.push_back(again);
    EXPECT_EQ(RowCount(), 2u);
    // A third descriptor of the hash: not found after both rows, count 3,
    // then stored as index 3.
    const std::vector<uint8_t> third = Words({0, 0, 8});
    ASSERT_EQ(RefsSecurityHash(third.data(), 12), 8u);
    RefsSecurityShared* probe = volume->GetSharedSecurityFromDescriptorUnsafe(third.data(), 12);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(volume->RefsSecurityFindMatchingDescriptor(Ctx(), probe, &count),
              api::kNtNotFoundList);
    EXPECT_EQ(count, 3u);
    volume->RemoveReferenceSharedSecurityUnsafe(probe);
    RefsSecurityShared* c = Store(third);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Security.SecurityIndex, 3u);

    // Both pairs give their own bytes back, also after a restart.
    std::vector<uint8_t> bytes;
    ASSERT_EQ(Stored({8, 1}, &bytes), api::kOk);
    EXPECT_EQ(bytes, kSameHashA);
    Close();
    ASSERT_NO_FATAL_FAILURE(Open(&device, nullptr, true));
    ASSERT_EQ(Stored({8, 1}, &bytes), api::kOk);
    EXPECT_EQ(bytes, kSameHashA);
    ASSERT_EQ(Stored({8, 2}, &bytes), api::kOk);
    EXPECT_EQ(bytes, kSameHashB);
    EXPECT_EQ(Stored({8, 4}, &bytes), api::kNtNotFoundList);
    RefsSecurityShared* byId = nullptr;
    ASSERT_EQ(volume->RefsCacheSharedSecurityBySecurityId(Ctx(), {8, 2}, &byId), api::kOk);
    ASSERT_NE(byId, nullptr);
    held.push_back(byId);
    EXPECT_EQ(byId->DescriptorLength(), 8u);
    EXPECT_EQ(std::memcmp(byId->Descriptor(), kSameHashB.data(), 8), 0);
    EXPECT_EQ(byId->RefCount, 2u);  // the slot's and ours
    EXPECT_EQ(volume->SecurityCacheSlot(8), byId);
}

// The row as the table holds it, byte for byte: key {index, hash}, value
// {hash, index, descriptor length + 12, descriptor}; the entry from its
// pair on is the same bytes.
TEST_F(SecurityCache, RowBytes) {
    const std::vector<uint8_t> d = Words({0xA1B2C3D4u, 0x01020304u, 0x55});
    const uint32_t hash = RefsSecurityHash(d.data(), 12);
    RefsSecurityShared* e = Store(d);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Security.SecurityIndex, 1u);
    std::vector<uint8_t> wanted = Words({hash, 1, 24});
    wanted.insert(wanted.end(), d.begin(), d.end());
    EXPECT_EQ(std::vector<uint8_t>(e->RowValue(), e->RowValue() + e->RowLength), wanted);
    CmsMatchAllCursor1* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    ASSERT_EQ(Ctx()->PopCursor(&cursor), api::kOk);
    ASSERT_EQ(Ctx()->PopRow(&row), api::kOk);
    uint64_t first = 0;
    CmsRow start(&first, 8, nullptr, 0);
    cursor->ReInit(volume->GetSecurityTable(), &start);
    ASSERT_EQ(volume->GetSecurityTable()->Enumerate(Ctx(), cursor, kRefs1EnumForward, row, 0),
              api::kOk);
    EXPECT_EQ(std::vector<uint8_t>(row->Row.Key.Data, row->Row.Key.Data + row->Row.Key.Length),
              Words({1, hash}));
    EXPECT_EQ(std::vector<uint8_t>(row->Row.Value, row->Row.Value + row->Row.ValueLength), wanted);
    Ctx()->PushRow(row);
    Ctx()->PushCursor(cursor);
}

TEST_F(SecurityCache, OneDescriptorOneEntryCountedPerHolder) {
    const std::vector<uint8_t> d(s_LeSecurityDef, s_LeSecurityDef + kLeSecurityDefLength);
    RefsSecurityShared* first = Store(d);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Security.SecurityIndex, 1u);
    EXPECT_EQ(first->RefCount, 2u);  // slot and one holder
    RefsSecurityShared* second = Store(d);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->RefCount, 3u);  // slot and two holders
    EXPECT_EQ(RowCount(), 1u);
    // By its pair: the same entry again, no row read.
    RefsSecurityShared* byId = nullptr;
    ASSERT_EQ(volume->RefsCacheSharedSecurityBySecurityId(Ctx(), first->Security, &byId), api::kOk);
    EXPECT_EQ(byId, first);
    held.push_back(byId);
    EXPECT_EQ(first->RefCount, 4u);
    for (RefsSecurityShared*& e : held) {
        volume->RemoveReferenceSharedSecurityUnsafe(e);
        EXPECT_EQ(e, nullptr);
    }
    held.clear();
    ASSERT_EQ(volume->SecurityCacheSlot(first->Security.SecurityHash & 0x7F), first);
    EXPECT_EQ(first->RefCount, 1u);  // only the slot's
}

TEST_F(SecurityCache, ASlotTakesTheNewerEntryAndLetsTheOldGo) {
    // Hashes 1 and 129 share slot 1.
    RefsSecurityShared* one = Store(Words({1}));
    RefsSecurityShared* other = Store(Words({129}));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(volume->SecurityCacheSlot(1), other);
    EXPECT_EQ(one->RefCount, 1u);  // the slot let go of it
    EXPECT_EQ(other->RefCount, 2u);
    // Putting the same entry again changes nothing.
    volume->AddCachedSharedSecurityUnsafe(other);
    EXPECT_EQ(other->RefCount, 2u);
    // The first is still found by its pair, from the table.
    RefsSecurityShared* byId = nullptr;
    ASSERT_EQ(volume->RefsCacheSharedSecurityBySecurityId(Ctx(), {1, 1}, &byId), api::kOk);
    ASSERT_NE(byId, nullptr);
    held.push_back(byId);
    EXPECT_EQ(volume->SecurityCacheSlot(1), byId);
    EXPECT_EQ(other->RefCount, 1u);
}

TEST_F(SecurityCache, MissingOrDamagedRowsFailNeverAnotherDescriptor) {
    const std::vector<uint8_t> d = Words({0x11, 0x22, 0x33});
    const uint32_t hash = RefsSecurityHash(d.data(), 12);
    auto value = [&](uint32_t h, uint32_t index, uint32_t rowLength) {
        std::vector<uint8_t> v = Words({h, index, rowLength});
        v.insert(v.end(), d.begin(), d.end());
        return v;
    };
    // Pair 3 of the hash: a row whose head names another pair; pair 4: a
    // head whose length is not the row's; pair 5: bytes of another hash;
    // pair 6: shorter than a head.
    ASSERT_NO_FATAL_FAILURE(PutRow({3, hash}, value(hash, 9, 24)));
    ASSERT_NO_FATAL_FAILURE(PutRow({4, hash}, value(hash, 4, 200)));
    std::vector<uint8_t> wrongBytes = value(hash, 5, 24);
    wrongBytes.back() ^= 1;
    ASSERT_NO_FATAL_FAILURE(PutRow({5, hash}, wrongBytes));
    ASSERT_NO_FATAL_FAILURE(PutRow({6, hash}, Words({hash, 6})));
    const struct {
        const char* what;
        uint32_t index;
    } cases[] = {
        {"not stored", 1},
        {"another pair's head", 3},
        {"length not the row's", 4},
        {"bytes of another hash", 5},
        {"no head", 6},
    };
    for (const auto& c : cases) {
        RefsSecurityShared* entry = reinterpret_cast<RefsSecurityShared*>(1);
        EXPECT_EQ(volume->RefsCacheSharedSecurityBySecurityId(Ctx(), {hash, c.index}, &entry),
                  api::kErrInconsistent)
            << c.what;
        EXPECT_EQ(entry, nullptr) << c.what;
    }
    // Nothing was cached in place of the missing descriptors.
    EXPECT_EQ(volume->SecurityCacheSlot(hash & 0x7F), nullptr);
    const uint32_t def = RefsSecurityHash(s_LeSecurityDef, kLeSecurityDefLength);
    EXPECT_EQ(volume->SecurityCacheSlot(def & 0x7F), nullptr);
    // Storing the real bytes passes over the damaged rows of the hash:
    // their heads disagree with their keys, which is damage too.
    RefsSecurityShared* e = Store(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Security.SecurityIndex, 0u);
}

TEST_F(SecurityCache, DescriptorsLongerThanARowSpanRows) {
    std::vector<uint8_t> big(9000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = uint8_t(i * 7 + (i >> 8));
    }
    RefsSecurityShared* e = Store(big);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->Security.SecurityIndex, 0u) << services.Lines();
    const RefsSecurity pair = e->Security;
    Close();
    ASSERT_NO_FATAL_FAILURE(Open(&device, nullptr, true));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(Stored(pair, &bytes), api::kOk);
    EXPECT_EQ(bytes, big);
    // Found again by its bytes, not stored twice.
    RefsSecurityShared* again = Store(big);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Security.SecurityIndex, pair.SecurityIndex);
}

TEST_F(SecurityCache, ReadOnlyVolumeStoresNothing) {
    const std::vector<uint8_t> d = Words({0x51, 0x52});
    RefsSecurityShared* stored = Store(d);
    ASSERT_NE(stored, nullptr);
    const RefsSecurity pair = stored->Security;
    Close();
    testing_dev::MemDevice readOnly{kBytes, 512, true};
    readOnly.bytes = device.bytes;
    const std::vector<uint8_t> before = readOnly.bytes;
    ASSERT_NO_FATAL_FAILURE(Open(&readOnly, nullptr, true));
    ASSERT_NE(volume->GetSecurityTable(), nullptr);
    // A new descriptor keeps index 0 and stays out of the cache.
    const std::vector<uint8_t> fresh = Words({0x61, 0x62, 0x63});
    RefsSecurityShared* e = Store(fresh);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Security.SecurityIndex, 0u);
    EXPECT_EQ(volume->SecurityCacheSlot(e->Security.SecurityHash & 0x7F), nullptr);
    EXPECT_EQ(e->RefCount, 1u);
    // A stored one is found.
    RefsSecurityShared* known = Store(d);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->Security.SecurityIndex, pair.SecurityIndex);
    EXPECT_EQ(RowCount(), 1u);
    Close();
    EXPECT_TRUE(readOnly.bytes == before);
}

TEST_F(SecurityCache, NoTableGiveNoPairs) {
    Close();
    testing_dev::MemDevice fresh{kBytes, 512};
    ASSERT_NO_FATAL_FAILURE(Open(&fresh, kGuid, false));
    ASSERT_EQ(volume->GetSecurityTable(), nullptr);
    RefsSecurityShared* entry = reinterpret_cast<RefsSecurityShared*>(1);
    EXPECT_EQ(volume->RefsCacheSharedSecurityBySecurityId(Ctx(), {8, 1}, &entry), api::kOk);
    EXPECT_EQ(entry, nullptr);
    RefsSecurityShared* e = Store(kSameHashA);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Security.SecurityIndex, 0u);
    // A read-only device without a table goes on without one.
    Close();
    testing_dev::MemDevice readOnly{kBytes, 512, true};
    readOnly.bytes = fresh.bytes;
    ASSERT_NO_FATAL_FAILURE(Open(&readOnly, nullptr, true));
    EXPECT_EQ(volume->GetSecurityTable(), nullptr);
}

// Runs body over a copy of the image whose device refuses every write from
// the k-th on, in a child process; the image as the child left it, empty
// when the child failed. *cut: a write was refused.
template <class Body>
std::vector<uint8_t> CutRun(const std::vector<uint8_t>& image, int64_t k, Body body, bool* cut) {
    const size_t bytes = image.size();
    void* shared =
        mmap(nullptr, bytes + 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return {};
    }
    auto* out = static_cast<uint8_t*>(shared);
    const pid_t child = fork();
    if (child == 0) {
        std::vector<uint8_t> copy = image;
        testing_dev::CutDevice device(&copy);
        device.allowed = k;
        body(&device);
        std::memcpy(out, copy.data(), bytes);
        out[bytes] = device.Cut() ? 1 : 0;
        _exit(0);
    }
    int status = 0;
    std::vector<uint8_t> result;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        result.assign(out, out + bytes);
        *cut = out[bytes] != 0;
    }
    munmap(shared, bytes + 1);
    return result;
}

// A power cut after every write of storing a descriptor and checkpointing:
// the volume starts again, the descriptor stored before is intact, and the
// new one is either stored whole under its pair or not at all.
TEST(SecurityCut, EveryCutLeavesRowsBeforeOrAfter) {
    refs1_test::EngineServices services;
    const std::vector<uint8_t> before = Words({0x101, 0x202, 0x303});
    const std::vector<uint8_t> added = Pattern(5000);
    struct Run {
        refs1_test::EngineServices& services;
        CFileSystemRefs1* volume = nullptr;
        CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }
        // Starts (guid) or opens the volume with its security table.
        bool Open(api::IDeviceRWBlock* device, const uint8_t* guid) {
            volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
            return volume != nullptr && volume->InitFromDevice(device) == api::kOk &&
                   volume->Start(Ctx(), guid, 80, 80) == api::kOk &&
                   volume->GetSchemaTable()->InitializeRefsSchemas(Ctx()) == api::kOk &&
                   Ctx()->Commit(false) == api::kOk &&
                   volume->SecurityInitialize(Ctx()) == api::kOk;
        }
        // Stores the bytes; their pair, index 0 when they were not stored.
        RefsSecurity Store(const std::vector<uint8_t>& bytes) {
            RefsSecurityShared* e = volume->RefsCacheSharedSecurityByDescriptor(
                Ctx(), bytes.data(), uint32_t(bytes.size()), false);
            RefsSecurity pair{};
            if (e != nullptr) {
                pair = e->Security;
                volume->RemoveReferenceSharedSecurityUnsafe(e);
            }
            return pair;
        }
        // The pair the table holds the bytes under, index 0 when none.
        RefsSecurity Find(const std::vector<uint8_t>& bytes, Result* status) {
            RefsSecurityShared* e =
                volume->GetSharedSecurityFromDescriptorUnsafe(bytes.data(), uint32_t(bytes.size()));
            RefsSecurity pair{};
            if (e != nullptr) {
                ++e->RefCount;
                *status = volume->RefsSecurityFindMatchingDescriptor(Ctx(), e, nullptr);
                pair = e->Security;
                volume->RemoveReferenceSharedSecurityUnsafe(e);
            }
            return pair;
        }
        Result Close() {
            Result status = api::kOk;
            if (volume != nullptr) {
                if (volume->IsStarted()) {
                    Ctx()->Abort();
                    status = volume->Shutdown(nullptr, 3, nullptr, 0);
                }
                volume->FreeSecurityCache();
                volume->Destroy();
                volume = nullptr;
            }
            return status;
        }
    };

    std::vector<uint8_t> base(kBytes);
    RefsSecurity first{};
    {
        testing_dev::CutDevice device(&base);
        Run run{services};
        ASSERT_TRUE(run.Open(&device, kGuid)) << services.Lines();
        first = run.Store(before);
        ASSERT_NE(first.SecurityIndex, 0u);
        ASSERT_EQ(run.Close(), api::kOk) << services.Lines();
    }
    bool finished = false;
    int64_t cuts = 0;
    for (int64_t k = 0; !finished && k < 400; ++k) {
        // The cut run goes in a child process: a volume whose device failed
        // under it is let go without its writes, and what that leaves in
        // memory is not this test's subject.
        bool cut = false;
        std::vector<uint8_t> image = CutRun(
            base, k,
            [&](api::IDeviceRWBlock* device) {
                // Never destroyed: the child ends without looking back.
                auto* own = new refs1_test::EngineServices;
                Run run{*own};
                if (run.Open(device, nullptr)) {
                    run.Store(added);
                }
                run.Close();
            },
            &cut);
        ASSERT_EQ(image.size(), base.size()) << k;
        finished = !cut;
        ++cuts;
        testing_dev::CutDevice device(&image);
        Run run{services};
        ASSERT_TRUE(run.Open(&device, nullptr)) << "cut after " << k << " writes\n"
                                                << services.Lines();
        Result status = api::kOk;
        const RefsSecurity kept = run.Find(before, &status);
        EXPECT_EQ(status, api::kOk) << k;
        EXPECT_EQ(kept.SecurityIndex, first.SecurityIndex) << k;
        const RefsSecurity found = run.Find(added, &status);
        EXPECT_TRUE(status == api::kOk || status == api::kNtNotFoundList) << k << " " << status;
        if (status == api::kOk) {
            const uint8_t* value = nullptr;
            CmsRowWithBuffer* buffer = nullptr;
            ASSERT_EQ(run.volume->RefsSecurityGetDescriptorById(run.Ctx(), found, &value, &buffer),
                      api::kOk)
                << k;
            EXPECT_EQ(buffer->Row.ValueLength, added.size() + 12) << k;
            EXPECT_EQ(std::memcmp(value + 12, added.data(), added.size()), 0) << k;
            run.volume->FreeSecurityRowBuffer(buffer);
        }
        if (finished) {
            EXPECT_EQ(status, api::kOk) << "the run without a cut stored the descriptor";
        }
        // Either way the volume takes the descriptor now.
        EXPECT_NE(run.Store(added).SecurityIndex, 0u) << k;
        EXPECT_EQ(run.Close(), api::kOk) << k;
    }
    EXPECT_TRUE(finished) << "still writing after " << cuts << " cuts";
}

}  // namespace
