// The security descriptor store on a started volume: the built-in
// descriptors' layouts, rows and ids in the security table, sharing through
// the 128-slot cache, hash collisions, read-only volumes and damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using refs3_test::RowBytes;
using refs3_test::StartedVolume;

// Assembles the value byte by byte, so unaligned offsets inside a descriptor can be read and the
// result does not depend on the host's byte order.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// "S-1-5-32-544" of the SID at `at`, "" when it does not fit.
std::string SidText(const uint8_t* d, uint32_t length, uint32_t at) {
    // The fixed head of a SID is 8 bytes and its second byte counts the 4-byte sub-authorities.
    // The first test must come first, because only then may d[at + 1] be read. Two
    // sub-authorities, as in S-1-5-32-544, need 8 + 4 * 2 = 16 bytes.
    if (at + 8 > length || at + 8 + 4u * d[at + 1] > length) {
        return "";
    }
    uint64_t authority = 0;
    // The six authority bytes are big-endian, unlike the sub-authorities after them: 00 00 00 00
    // 00 05 gives 5.
    for (int i = 2; i < 8; ++i) {
        authority = authority << 8 | d[at + i];
    }
    std::string text = "S-" + std::to_string(d[at]) + "-" + std::to_string(authority);
    for (uint32_t i = 0; i < d[at + 1]; ++i) {
        text += "-" + std::to_string(Le32(d + at + 8 + 4 * i));
    }
    return text;
}

// One access-allowed entry in comparable form. The equality operator lets whole entry lists be
// compared with EXPECT_EQ, which makes the order of the entries count too.
struct AceText {
    uint8_t flags;
    uint32_t mask;
    std::string sid;
    bool operator==(const AceText& o) const {
        return flags == o.flags && mask == o.mask && sid == o.sid;
    }
};

struct Parsed {
    uint16_t control = 0;
    std::string owner, group;
    uint32_t daclAt = 0, daclSize = 0;
    std::vector<AceText> aces;
    uint32_t end = 0;  // the last byte any part reaches
};

// A self-relative descriptor read part by part (all ACEs access-allowed).
Parsed Parse(const uint8_t* d, uint32_t length) {
    Parsed p;
    p.control = Le16(d + 2);
    const uint32_t owner = Le32(d + 4), group = Le32(d + 8);
    p.owner = SidText(d, length, owner);
    p.group = SidText(d, length, group);
    // A SID ends at its offset plus 8 plus 4 per sub-authority, so this is an exclusive end that
    // can be compared with the length. Only the owner and group SIDs enter it; the DACL's extent
    // is checked on its own below.
    p.end = std::max(owner + 8 + 4u * d[owner + 1], group + 8 + 4u * d[group + 1]);
    p.daclAt = Le32(d + 16);
    EXPECT_EQ(d[p.daclAt], 2) << "DACL revision";
    p.daclSize = Le16(d + p.daclAt + 2);
    const uint32_t count = Le16(d + p.daclAt + 4);
    // The entries start after the 8-byte DACL header. Within each, the flags are at 1, the entry's
    // size at 2, the mask at 4 and the SID at 8; the size field leads to the next entry.
    uint32_t ace = p.daclAt + 8;
    for (uint32_t i = 0; i < count && ace + 8 <= length; ++i) {
        EXPECT_EQ(d[ace], 0) << "access-allowed";
        p.aces.push_back({d[ace + 1], Le32(d + ace + 4), SidText(d, length, ace + 8)});
        ace += Le16(d + ace + 2);
    }
    // Catches a wrong entry size or count as well as a loop that stopped early at the length. With
    // s_LeSecurityDef2 the walk covers 8 + 20 + 24 = 52 bytes, the DACL size expected of it.
    EXPECT_EQ(ace, p.daclAt + p.daclSize) << "the entries fill the DACL";
    return p;
}

TEST(SecurityBuiltIn, LayoutsAreTheFormatsOwn) {
    struct Case {
        const char* name;
        const uint8_t* bytes;
        uint32_t length;
        uint16_t control;
        const char* owner;
        const char* group;
        uint32_t daclSize;
        std::vector<AceText> aces;
    };
    const std::string admins = "S-1-5-32-544", system = "S-1-5-18", users = "S-1-5-32-545";
    // The DACL sizes follow from the entries: 8 bytes of header, then 8 bytes plus the SID for
    // each. For s_LeSecurityDef that is 8 + 4 * 24 + 3 * 20 = 164, where the entries with a
    // two-part SID take 24 bytes and the others 20.
    const Case cases[] = {
        {"s_LeSecurityDef",
         s_LeSecurityDef,
         kLeSecurityDefLength,
         0x8004,
         "S-1-5-32-544",
         "S-1-5-18",
         164,
         {{0x03, 0x001F01FF, admins},
          {0x03, 0x001F01FF, system},
          {0x0B, 0x10000000, "S-1-3-0"},
          {0x03, 0x001200A9, users},
          {0x02, 0x00000004, users},
          {0x03, 0x00000002, users},
          {0x03, 0x001200A9, "S-1-1-0"}}},
        {"s_LeSecurityDef2",
         s_LeSecurityDef2,
         kLeSecurityDef2Length,
         0x8004,
         "S-1-5-32-544",
         "S-1-5-18",
         52,
         {{0x00, 0x001F01FF, system}, {0x00, 0x001F01FF, admins}}},
        {"s_FileSecurity",
         s_FileSecurity,
         kFileSecurityLength,
         0x9404,
         "S-1-1-0",
         "S-1-5-21-723270225-495922692-1013591319-513",
         28,
         {{0x00, 0x001F01FF, "S-1-1-0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = Parse(c.bytes, c.length);
        EXPECT_EQ(c.bytes[0], 1);
        EXPECT_EQ(p.control, c.control);
        EXPECT_EQ(p.daclAt, 20u);
        EXPECT_EQ(p.daclSize, c.daclSize);
        // Owner right after the DACL, then the group, which ends the bytes.
        EXPECT_EQ(Le32(c.bytes + 4), 20 + c.daclSize);
        EXPECT_EQ(p.owner, c.owner);
        EXPECT_EQ(p.group, c.group);
        // For s_LeSecurityDef the owner starts at 20 + 164 = 184 and takes 16 bytes, and the group
        // takes 12 more, which gives 212. A stray byte after the group would make the two sides
        // differ.
        EXPECT_EQ(p.end, c.length);
        EXPECT_EQ(p.aces, c.aces);
    }
}

// Descriptors as the store sees them: bytes, compared and hashed.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> bytes;
    // Each word is laid down low byte first, the order Le32 reads. The tail makes lengths that are
    // not a multiple of four, such as 9 bytes for two words and one tail byte.
    for (const uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(uint8_t(w >> (8 * i)));
        }
    }
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// The 8 bytes of a row key as they lie in the table, id first and then hash. PutRaw passes the
// struct's memory straight to the row, so the field order and the absence of padding matter.
// RefsSecurity is written the other way round, hash before id.
struct Key {
    uint32_t id;
    uint32_t hash;
};

// Each test runs on a newly created volume whose cluster size is the test parameter.
class SecurityStore : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        m_v = std::make_unique<StartedVolume>(o);
        ASSERT_TRUE(m_v->ok());
        ASSERT_EQ(m_v->Create(), api::kOk) << m_v->services.Lines();
        // The table schemas are registered before SecurityInitialize, which makes or opens the
        // security table. Remount keeps the same order after its mount.
        Prepare();
        ASSERT_EQ(fs()->SecurityInitialize(ctx()), api::kOk) << m_v->services.Lines();
        ASSERT_NE(fs()->GetSecurityTable(), nullptr);
    }
    void TearDown() override {
        // SetUp may have stopped before the file system existed, so both pointers are tested.
        // Otherwise the shutdown is part of every test: it must succeed even after damaged rows
        // were planted.
        if (m_v != nullptr && m_v->fs != nullptr) {
            EXPECT_EQ(m_v->Shutdown(), api::kOk) << m_v->services.Lines();
        }
    }
    void Prepare() { fs()->GetSchemaTable()->InitializeRefsSchemas(ctx()); }
    // Shut down and mount again.
    void Remount(bool readOnly) {
        // An assertion that fails here only leaves this helper; the calling test runs on.
        ASSERT_EQ(m_v->Shutdown(), api::kOk) << m_v->services.Lines();
        ASSERT_EQ(m_v->Mount(readOnly), api::kOk) << m_v->services.Lines();
        Prepare();
        ASSERT_EQ(fs()->SecurityInitialize(ctx()), api::kOk) << m_v->services.Lines();
    }

    CFileSystemRefs* fs() { return m_v->fs; }
    CmsTrCtx* ctx() { return m_v->ctx; }

    std::vector<RowBytes> Rows() {
        std::vector<RowBytes> rows;
        EXPECT_EQ(refs3_test::ScanRows(ctx(), fs()->GetSecurityTable(), std::vector<uint8_t>(8, 0),
                                       kRefs3EnumForward, &rows),
                  api::kOk);
        return rows;
    }
    // The row keys in table order.
    std::vector<std::pair<uint32_t, uint32_t>> Keys() {
        std::vector<std::pair<uint32_t, uint32_t>> keys;
        for (const RowBytes& r : Rows()) {
            EXPECT_EQ(r.key.size(), 8u);
            // The pair is turned round to (hash, id), so that the expected lists read in the
            // table's own order: by hash first, then by id among equal hashes.
            keys.emplace_back(Le32(r.key.data() + 4), Le32(r.key.data()));
        }
        return keys;  // (hash, id)
    }
    // A stored entry of the bytes, with the caller's reference dropped.
    RefsSecurity Store(const std::vector<uint8_t>& d) {
        RefsSecurityShared* e =
            fs()->RefsCacheSharedSecurityByDescriptor(ctx(), d.data(), uint32_t(d.size()), false);
        EXPECT_NE(e, nullptr);
        if (e == nullptr) {
            return {};
        }
        // The pair is copied out before the reference goes, because dropping it also clears the
        // pointer. The cache slot may still hold the entry afterwards, so a test that wants the
        // table to be read has to remount or evict the entry first.
        const RefsSecurity pair = e->Security;
        fs()->RemoveReferenceSharedSecurityUnsafe(&e);
        return pair;
    }
    // Writes a row behind the store's back: no check of the value, no id chosen and no cache entry
    // made. This is how the tests plant damaged rows and gaps in the ids.
    void PutRaw(Key key, const std::vector<uint8_t>& value) {
        const CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
        ASSERT_EQ(fs()->GetSecurityTable()->InsertMetaRow(ctx(), &row, 0, 0, nullptr, nullptr),
                  api::kOk);
        ASSERT_EQ(ctx()->Commit(), api::kOk);
    }
    // A table value for the descriptor under the pair.
    static std::vector<uint8_t> Value(uint32_t hash, uint32_t id, const std::vector<uint8_t>& d) {
        // The length in the head counts the 12 bytes of the head itself, so a descriptor of 212
        // bytes is stored with 224.
        std::vector<uint8_t> v = Words({hash, id, uint32_t(d.size() + 12)});
        v.insert(v.end(), d.begin(), d.end());
        return v;
    }

    std::unique_ptr<StartedVolume> m_v;
};

TEST_P(SecurityStore, RowsAreTheEntriesTableValues) {
    const RefsSecurity a = Store(std::vector<uint8_t>(s_LeSecurityDef, s_LeSecurityDef + 212));
    const RefsSecurity b = Store(std::vector<uint8_t>(s_LeSecurityDef2, s_LeSecurityDef2 + 100));
    EXPECT_EQ(a.SecurityHash, RefsSecurityHash(s_LeSecurityDef, 212));
    EXPECT_EQ(b.SecurityHash, RefsSecurityHash(s_LeSecurityDef2, 100));
    EXPECT_NE(a.SecurityHash, b.SecurityHash);
    // Ids are counted per hash and not across the table. Two descriptors with different hashes
    // therefore both get id 1, and only the pair of hash and id names a row.
    EXPECT_EQ(a.SecurityIndex, 1u);
    EXPECT_EQ(b.SecurityIndex, 1u);
    // Exactly two rows, ordered by hash; each value is (hash, id, length)
    // then the descriptor, and persists.
    Remount(false);
    const std::vector<RowBytes> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    // Which of the two hashes is smaller does not matter here; the expected positions are taken
    // from the values themselves.
    const bool aFirst = a.SecurityHash < b.SecurityHash;
    const RowBytes& ra = rows[aFirst ? 0 : 1];
    const RowBytes& rb = rows[aFirst ? 1 : 0];
    EXPECT_EQ(ra.key, Words({1, a.SecurityHash}));
    EXPECT_EQ(ra.value, Value(a.SecurityHash, 1,
                              std::vector<uint8_t>(s_LeSecurityDef, s_LeSecurityDef + 212)));
    EXPECT_EQ(rb.key, Words({1, b.SecurityHash}));
    EXPECT_EQ(rb.value, Value(b.SecurityHash, 1,
                              std::vector<uint8_t>(s_LeSecurityDef2, s_LeSecurityDef2 + 100)));
    // The pair reads back as the same bytes through a fresh cache.
    RefsSecurityShared* e = nullptr;
    ASSERT_EQ(fs()->RefsCacheSharedSecurityBySecurityId(ctx(), a, &e), api::kOk);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DescriptorLength(), 212u);
    EXPECT_EQ(std::memcmp(e->Descriptor(), s_LeSecurityDef, 212), 0);
    EXPECT_EQ(e->RefCount, 2u);  // the caller's and the slot's
    fs()->RemoveReferenceSharedSecurityUnsafe(&e);
    EXPECT_EQ(e, nullptr);
}

TEST_P(SecurityStore, RowsAddedAfterAMountPersist) {
    const RefsSecurity first = Store(Words({1, 2, 3}));
    // The first row went into a table made in this same start, while the next one goes into a
    // table opened from disk. The second remount below shows that the latter is written too.
    Remount(false);
    const RefsSecurity second = Store(Words({4, 5, 6}));
    EXPECT_EQ(second.SecurityIndex, 1u);
    EXPECT_EQ(Keys().size(), 2u);
    Remount(false);
    EXPECT_EQ(Keys().size(), 2u);
    for (const RefsSecurity& pair : {first, second}) {
        RefsSecurityShared* e = nullptr;
        EXPECT_EQ(fs()->RefsCacheSharedSecurityBySecurityId(ctx(), pair, &e), api::kOk);
        EXPECT_NE(e, nullptr);
        fs()->RemoveReferenceSharedSecurityUnsafe(&e);
    }
}

// A row added to the table a mount opened goes the way of every table's
// changes: nothing is written at once, the table's set waits on the
// volume's queued list, and the checkpoint of the shutdown writes it.
TEST_P(SecurityStore, RowsAddedAfterAMountGoThroughTheQueuedWrites) {
    const RefsSecurity first = Store(Words({1, 2, 3}));
    Remount(false);
    // Counted after the mount, so that the mount's own writes do not enter the comparison.
    const int64_t writes = m_v->device->writes;
    const RefsSecurity second = Store(Words({4, 5, 6}));
    EXPECT_EQ(second.SecurityIndex, 1u);
    EXPECT_EQ(m_v->device->writes, writes);
    ASSERT_NE(fs()->GetSecurityTable(), nullptr);
    EXPECT_TRUE(fs()->QueuedBoundSets().Contains(fs()->GetSecurityTable()->Bindable()));
    Remount(false);
    EXPECT_EQ(Keys().size(), 2u);
    for (const RefsSecurity& pair : {first, second}) {
        RefsSecurityShared* e = nullptr;
        EXPECT_EQ(fs()->RefsCacheSharedSecurityBySecurityId(ctx(), pair, &e), api::kOk);
        ASSERT_NE(e, nullptr);
        fs()->RemoveReferenceSharedSecurityUnsafe(&e);
    }
}

TEST_P(SecurityStore, EqualDescriptorsShareOneRowAndOneEntry) {
    const std::vector<uint8_t> d = Words({7, 8, 9, 10});
    RefsSecurityShared* first =
        fs()->RefsCacheSharedSecurityByDescriptor(ctx(), d.data(), 16, false);
    RefsSecurityShared* second =
        fs()->RefsCacheSharedSecurityByDescriptor(ctx(), d.data(), 16, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Two callers and the cache slot hold one reference each. Asking again for equal bytes adds a
    // reference to the same entry instead of making a new one.
    EXPECT_EQ(first->RefCount, 3u);
    EXPECT_EQ(first->Security.SecurityIndex, 1u);
    // The slot is the low seven bits of the hash, which gives 0 to 127.
    EXPECT_EQ(fs()->SecurityCacheSlot(first->Security.SecurityHash & 0x7F), first);
    fs()->RemoveReferenceSharedSecurityUnsafe(&first);
    fs()->RemoveReferenceSharedSecurityUnsafe(&second);
    EXPECT_EQ(Keys().size(), 1u);
    // The default entry is s_FileSecurity's, stored with the first use.
    RefsSecurityShared* def = fs()->DefaultSecurity(ctx());
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(fs()->DefaultSecurity(ctx()), def);
    EXPECT_EQ(def->DescriptorLength(), kFileSecurityLength);
    EXPECT_EQ(def->Security.SecurityIndex, 1u);
    // The default descriptor added one row to the one already there; asking for it twice did not
    // add another.
    EXPECT_EQ(Keys().size(), 2u);
}

TEST_P(SecurityStore, EqualHashesTakeNeighbouringIds) {
    // Tail bytes past the last whole word do not enter the hash; whole
    // words can collide too: rotl(1, 3) + (5 - 8) == rotl(0, 3) + 5.
    const std::vector<std::vector<uint8_t>> same = {Words({0, 5}), Words({0, 5}, {1}),
                                                    Words({0, 5}, {2}), Words({1, 0xFFFFFFFDu}),
                                                    Words({0, 5}, {1, 2, 3})};
    std::vector<uint32_t> ids;
    for (const auto& d : same) {
        EXPECT_EQ(RefsSecurityHash(d.data(), uint32_t(d.size())), 5u);
        const RefsSecurity pair = Store(d);
        EXPECT_EQ(pair.SecurityHash, 5u);
        ids.push_back(pair.SecurityIndex);
    }
    // Each new descriptor gets the next id of the shared hash, so a match must be decided by
    // comparing length and bytes. Going by the hash alone would give all five the id 1.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // Stored again (from the table, not the cache) they keep their ids.
    Remount(false);
    // The five also share one cache slot. From the second one on, the slot may hold an entry of
    // the same hash with other bytes, which must not be taken for a match.
    for (size_t i = 0; i < same.size(); ++i) {
        EXPECT_EQ(Store(same[i]).SecurityIndex, ids[i]) << i;
    }
    // Still five rows: storing known descriptors again found the old rows and inserted nothing.
    const std::vector<std::pair<uint32_t, uint32_t>> keys = Keys();
    EXPECT_EQ(keys,
              (std::vector<std::pair<uint32_t, uint32_t>>{{5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}}));
}

TEST_P(SecurityStore, SlotNeighboursEvictEachOtherAndStayCorrect) {
    // Hashes 5 and 133 share slot 5.
    const std::vector<uint8_t> d1 = Words({0, 5}), d2 = Words({0, 133});
    const RefsSecurity p1 = Store(d1);
    EXPECT_EQ(fs()->SecurityCacheSlot(5)->Security.SecurityHash, 5u);
    const RefsSecurity p2 = Store(d2);
    EXPECT_EQ(fs()->SecurityCacheSlot(5)->Security.SecurityHash, 133u);
    // The slot holds the second descriptor when the loop starts, so each of the four lookups finds
    // its neighbour there and has to load its own row from the table again.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [pair, bytes] : {std::pair{p1, d1}, std::pair{p2, d2}}) {
            RefsSecurityShared* e = nullptr;
            ASSERT_EQ(fs()->RefsCacheSharedSecurityBySecurityId(ctx(), pair, &e), api::kOk);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->Security.SecurityHash, pair.SecurityHash);
            EXPECT_EQ(
                std::vector<uint8_t>(e->Descriptor(), e->Descriptor() + e->DescriptorLength()),
                bytes);
            EXPECT_EQ(fs()->SecurityCacheSlot(5), e);
            fs()->RemoveReferenceSharedSecurityUnsafe(&e);
        }
    }
    // Eviction and reloading touch only the cache; the rows stay the two that were stored.
    EXPECT_EQ(Keys().size(), 2u);
}

// The lookup by id must return an error and no entry for each kind of damage, rather than hand out
// the bytes it found or a substitute.
TEST_P(SecurityStore, DamageIsReportedNeverReplaced) {
    const std::vector<uint8_t> d = Words({3, 4, 5});
    const uint32_t hash = RefsSecurityHash(d.data(), 12);
    struct Case {
        const char* name;
        Key key;
        std::vector<uint8_t> value;  // empty: no row
        RefsSecurity asked;
    };
    // The planted rows share one hash and differ in id, so they can pile up in the table without
    // their keys colliding. Each breaks a single check. In the fourth, key and head agree on hash
    // and id, and only the last descriptor word, 6 instead of 5, changes the computed hash. In the
    // fifth, the head says 99 where the value has 12 + 12 = 24 bytes.
    const Case cases[] = {
        {"no row", {}, {}, {hash, 9}},
        {"value shorter than its head", {1, hash}, {1, 2, 3}, {hash, 1}},
        {"head names another id", {2, hash}, Value(hash, 3, d), {hash, 2}},
        {"bytes give another hash", {3, hash}, Value(hash, 3, Words({3, 4, 6})), {hash, 3}},
        {"head length not the value's", {4, hash}, Words({hash, 4, 99, 3, 4, 5}), {hash, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty value marks the case without a row, whose key is then never used.
        if (!c.value.empty()) {
            PutRaw(c.key, c.value);
        }
        RefsSecurityShared* e = nullptr;
        EXPECT_EQ(fs()->RefsCacheSharedSecurityBySecurityId(ctx(), c.asked, &e),
                  api::kErrInconsistent);
        EXPECT_EQ(e, nullptr);
        const uint8_t* value = nullptr;
        CmsRowWithBuffer* buffer = nullptr;
        // The lower call tells a missing row from a damaged one, while the cached lookup above
        // reports both as inconsistent.
        EXPECT_EQ(fs()->RefsSecurityGetDescriptorById(ctx(), c.asked, &value, &buffer),
                  c.value.empty() ? api::kNtNotFoundList : api::kErrInconsistent);
        // On failure no row buffer may stay with the caller, and the context must count no row as
        // still lent out.
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(ctx()->RowsLent(), 0u);
    }
}

TEST_P(SecurityStore, AFailedInsertLeavesTheIdUnset) {
    // Rows 1 and 3 of a hash but no row 2: the next id counted is 3, whose
    // key is taken. The entry must not keep that id (a file given it would
    // take on the other row's descriptor).
    const std::vector<uint8_t> d = Words({0, 5});
    PutRaw({1, 5}, Value(5, 1, Words({1, 0xFFFFFFFDu})));
    PutRaw({3, 5}, Value(5, 3, Words({2, 0xFFFFFFEDu})));
    RefsSecurityShared* e = fs()->RefsCacheSharedSecurityByDescriptor(ctx(), d.data(), 8, false);
    ASSERT_NE(e, nullptr);
    // The caller still gets a usable entry for its bytes, but id 0 marks it as having no row of
    // its own.
    EXPECT_EQ(e->Security.SecurityIndex, 0u);
    // The failed insert must leave nothing behind in the context, or a later commit or rollback
    // would take in its remains.
    EXPECT_FALSE(ctx()->HasUndoRecords());
    fs()->RemoveReferenceSharedSecurityUnsafe(&e);
    EXPECT_EQ(Keys(), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 1}, {5, 3}}));
}

TEST_P(SecurityStore, ReadOnlyVolumesStoreNothing) {
    const RefsSecurity stored = Store(Words({11, 12}));
    Remount(true);
    // Taken after the read-only mount; the comparison at the end covers both the new descriptor
    // and the stored one.
    const int64_t writes = m_v->device->writes;
    // A new descriptor is served with id 0 and cached; no row appears.
    const std::vector<uint8_t> d = Words({21, 22, 23});
    RefsSecurityShared* e = fs()->RefsCacheSharedSecurityByDescriptor(ctx(), d.data(), 12, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Security.SecurityIndex, 0u);
    EXPECT_EQ(fs()->SecurityCacheSlot(e->Security.SecurityHash & 0x7F), e);
    fs()->RemoveReferenceSharedSecurityUnsafe(&e);
    // The one row is the descriptor stored before the remount.
    EXPECT_EQ(Keys().size(), 1u);
    // A stored one is found.
    EXPECT_EQ(Store(Words({11, 12})).SecurityIndex, stored.SecurityIndex);
    EXPECT_EQ(m_v->device->writes, writes);
}

// Every TEST_P above runs twice, with clusters of 4 KiB and of 64 KiB.
INSTANTIATE_TEST_SUITE_P(Clusters, SecurityStore, ::testing::Values(4096u, 65536u));

TEST(SecurityStoreMissing, ReadOnlyGoesOnWithoutATable) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    // SecurityInitialize is left out on this first start, so the volume is shut down without a
    // security table having been made.
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    v.fs->GetSchemaTable()->InitializeRefsSchemas(v.ctx);
    ASSERT_EQ(v.fs->SecurityInitialize(v.ctx), api::kOk) << v.services.Lines();
    // A read-only mount cannot make the table, yet initialization succeeds. Callers must therefore
    // be ready for a null table.
    EXPECT_EQ(v.fs->GetSecurityTable(), nullptr);
    // A pair is served with nothing: no built-in descriptor stands in.
    RefsSecurityShared* e = nullptr;
    // With no table at all the lookup succeeds and gives a null entry. That differs from a table
    // that lacks the row, where the same call returns kErrInconsistent.
    EXPECT_EQ(v.fs->RefsCacheSharedSecurityBySecurityId(v.ctx, RefsSecurity{5, 1}, &e), api::kOk);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(v.Shutdown(), api::kOk);
    // A writable mount makes the table.
    ASSERT_EQ(v.Mount(false), api::kOk) << v.services.Lines();
    v.fs->GetSchemaTable()->InitializeRefsSchemas(v.ctx);
    ASSERT_EQ(v.fs->SecurityInitialize(v.ctx), api::kOk) << v.services.Lines();
    EXPECT_NE(v.fs->GetSecurityTable(), nullptr);
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

}  // namespace
