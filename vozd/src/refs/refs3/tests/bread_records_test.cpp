// The B+ table's records against buckets and pages written byte by byte
// from the layout tables, and the checks that refuse crafted ones.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/tests/bread_bucket_builder.h"

namespace VOZD {
namespace {

using namespace bread_test;

// The test casts raw bucket bytes straight to these structs, so a field that moved would still
// compile and quietly read the wrong bytes. Each row pins one field to its byte position within
// its own struct, not within the bucket, which is why 0x00 appears three times.
TEST(Refs3BucketRecords, FieldOffsetsFollowTheLayout) {
    struct Field {
        const char* name;
        size_t actual;
        size_t expected;
    };
    const Field fields[] = {
        {"root length", offsetof(SmsIndexRoot, RootLength), 0x00},
        {"root data offset", offsetof(SmsIndexRoot, RootDataOffset), 0x04},
        {"root id", offsetof(SmsIndexRoot, RootId), 0x06},
        {"root flags", offsetof(SmsIndexRoot, RootFlags), 0x08},
        {"schema word A", offsetof(SmsIndexRoot, SchemaWordA), 0x0C},
        {"schema word B", offsetof(SmsIndexRoot, SchemaWordB), 0x10},
        {"page checksum type", offsetof(SmsIndexRoot, PageChecksumType), 0x14},
        {"stream checksum type", offsetof(SmsIndexRoot, StreamChecksumType), 0x16},
        {"root counter 1", offsetof(SmsIndexRoot, RootCounter1), 0x18},
        {"root counter 2", offsetof(SmsIndexRoot, RootCounter2), 0x20},
        {"entry area start", offsetof(SmsIndexHeader, EntryStart), 0x00},
        {"entry area end", offsetof(SmsIndexHeader, EntryEnd), 0x04},
        {"free bytes", offsetof(SmsIndexHeader, FreeBytes), 0x08},
        {"level", offsetof(SmsIndexHeader, Level), 0x0C},
        {"bucket flags", offsetof(SmsIndexHeader, BucketFlags), 0x0D},
        {"key index offset", offsetof(SmsIndexHeader, KeyIndexOffset), 0x10},
        {"key count", offsetof(SmsIndexHeader, KeyCount), 0x14},
        {"key hint base", offsetof(SmsIndexHeader, KeyHintBase), 0x18},
        {"bucket length", offsetof(SmsIndexHeader, BucketLength), 0x20},
        {"child tuple", offsetof(LcnWithChecksum, Tuple), 0x00},
        {"child blob", offsetof(LcnWithChecksum, Blob), 0x20},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.actual, f.expected) << f.name;
    }
    // Offsets alone would miss padding added at the tail. In the child reference, for example, a
    // tuple of four 8-byte numbers fills 0x00 to 0x1F, the blob header starts at 0x20, and the
    // total has to stop at 40 because checksum bytes follow directly.
    EXPECT_EQ(sizeof(SmsIndexRoot), 40u);
    EXPECT_EQ(sizeof(SmsIndexHeader), 40u);
    EXPECT_EQ(sizeof(LcnWithChecksum), 40u);
}

// Covers both entry forms in one leaf and shows that readers must go through the slots: the order
// {1, 2, 0} makes slot 0 the second stored entry (key 10), slot 1 the compact one and slot 2 the
// first stored entry (key 30).
TEST(Refs3BucketRecords, HandBuiltLeafReadsAsBuilt) {
    // Entries stored out of key order; the slots give the order.
    std::vector<Bytes> entries = {
        NormalEntry(Key64(30), Bytes{'c', 'c', 'c'}),
        NormalEntry(Key64(10), Bytes{'a'}),
        CompactEntry(
            Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}),
    };
    Bytes b = Bucket(1024, 0, 0x02, entries, {1, 2, 0});
    auto* header = reinterpret_cast<SmsIndexHeader*>(b.data());
    // This has to be an ASSERT, since the reads below follow offsets and lengths taken from the
    // bucket, and they stay within it only once the check has accepted them.
    ASSERT_EQ(header->CheckBucket(uint32_t(b.size())), api::kOk);
    EXPECT_EQ(header->EntryStart, 40u);
    EXPECT_EQ(header->KeyCount, 3u);
    // The slot array sits at the very end of the bucket, four bytes a slot, so three keys put its
    // start at 1024 - 12 = 1012.
    EXPECT_EQ(header->KeyIndexOffset, 1024u - 12u);
    EXPECT_EQ(header->BucketLength, 1024u);
    EXPECT_FALSE(header->IsInner());

    const SmsIndexEntry* first = header->EntryAt(0);
    ASSERT_EQ(first->KeyLen(), 8u);
    uint64_t k;
    // Copying the key out avoids assuming that key bytes are aligned for a 64-bit load.
    std::memcpy(&k, first->KeyBytes(), 8);
    EXPECT_EQ(k, 10u);
    EXPECT_EQ(first->DataLen(), 1u);
    EXPECT_EQ(first->DataBytes()[0], 'a');

    const SmsIndexEntry* compact = header->EntryAt(1);
    EXPECT_TRUE(compact->IsCompact());
    EXPECT_EQ(compact->KeyLen(), 12u);
    // The value 20 occurs once among the 24 bytes given, at index 12. Together with a key length
    // of 12 this shows that the key of a compact entry is its last 12 bytes.
    EXPECT_EQ(compact->KeyBytes()[0], 20);
    EXPECT_EQ(compact->DataLen(), 24u);
    // A compact entry has no separate data part: its data is the whole 24-byte record, key
    // included, so the data pointer equals the start of the entry.
    EXPECT_EQ(compact->DataBytes(), compact->Base());

    const SmsIndexEntry* last = header->EntryAt(2);
    std::memcpy(&k, last->KeyBytes(), 8);
    EXPECT_EQ(k, 30u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->DataBytes()), last->DataLen()),
              "ccc");
    // The key hint half of every slot is the "none" value.
    EXPECT_EQ(header->Slot(0) >> 16, kRefs3NoKeyHint);
}

// An inner bucket's entries carry child references as data. The last one has an empty key and the
// end flag, yet still needs a full reference, because it too leads to a child.
TEST(Refs3BucketRecords, InnerBucketNeedsWholeChildReferences) {
    uint64_t tuple[4] = {100, 101, 102, 103};
    Bytes ref = ChildReference(tuple, 1, Bytes(16, 0xAB));
    std::vector<Bytes> entries = {NormalEntry(Key64(50), ref),
                                  NormalEntry(Bytes{}, ref, kRefs3EntryEnd)};
    Bytes b = Bucket(2048, 1, 0x03, entries, {0, 1});
    auto* header = reinterpret_cast<SmsIndexHeader*>(b.data());
    ASSERT_EQ(header->CheckBucket(uint32_t(b.size())), api::kOk);
    EXPECT_TRUE(header->IsInner());
    EXPECT_TRUE(header->EntryAt(1)->IsEnd());
    auto* child = reinterpret_cast<const LcnWithChecksum*>(header->EntryAt(0)->DataBytes());
    EXPECT_EQ(child->Tuple.Lcn[2], 102u);
    EXPECT_EQ(child->Blob.ChecksumType, 1u);
    EXPECT_EQ(child->Blob.ChecksumLength, 16u);
    // The total covers the fixed 40 bytes plus the checksum behind them: 40 + 16 = 56. An entry
    // whose data is shorter than this would cut the checksum off.
    EXPECT_EQ(child->TotalLength(), 56u);
}

// Every offset and length a bucket carries is checked against the bucket:
// one damage per row, each answered with kNtCorruptTable.
TEST(Refs3BucketRecords, CraftedBucketsAreRefused) {
    uint64_t tuple[4] = {100, 101, 102, 103};
    struct Case {
        const char* name;
        uint8_t level;
        uint8_t flags;
        std::vector<Bytes> entries;
        // Only lambdas without captures convert to this plain pointer, so a row can't use the
        // locals of the test. That is why the damages write at literal offsets, which hold only
        // while the bucket is 1024 bytes with one entry at 40.
        void (*damage)(Bytes& b);
        uint32_t available;  // 0: the bucket's length
    };
    // Map for the leaf rows: the entry begins at 40, right after the header, with 16 fixed bytes,
    // then 8 of key and 8 of data, 32 in all. Within the fixed part, 40 holds the length, 44 and
    // 46 the key's offset and length, 50 and 52 the data's. The single slot lies at 1024 - 4 =
    // 1020.
    const Bytes leafEntry = NormalEntry(Key64(1), Bytes(8, 1));
    // In the director rows this reference starts at 40 + 16 + 8 = 64, after the fixed part and the
    // key. Its blob header is 0x20 further on, so writes at + 0x23 and + 0x24 land inside that
    // blob header.
    const Bytes ref = ChildReference(tuple, 1, Bytes(16, 0));
    const std::vector<Case> cases = {
        {"bucket longer than what holds it", 0, 0, {leafEntry}, [](Bytes&) {}, 512},
        {"key index past the bucket end",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put32(b, 0x10, 1024 - 2); },
         0},
        {"key count past the bucket end",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put32(b, 0x14, 0x40000000); },
         0},
        {"entry area end after the key index",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put32(b, 0x04, 1024); },
         0},
        {"free bytes beyond the bucket",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put32(b, 0x08, 1024); },
         0},
        {"slot inside the header", 0, 0, {leafEntry}, [](Bytes& b) { Put32(b, 1020, 8); }, 0},
        {"slot not aligned", 0, 0, {leafEntry}, [](Bytes& b) { Put32(b, 1020, 42); }, 0},
        {"slot at the key index", 0, 0, {leafEntry}, [](Bytes& b) { Put32(b, 1020, 1016); }, 0},
        {"entry running into the key index",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put32(b, 40, 1000); },
         0},
        {"entry length zero", 0, 0, {leafEntry}, [](Bytes& b) { Put32(b, 40, 0); }, 0},
        {"entry length not a multiple of 8",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put32(b, 40, 33); },
         0},
        {"key offset inside the fixed part",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put16(b, 44, 8); },
         0},
        {"key past the entry", 0, 0, {leafEntry}, [](Bytes& b) { Put16(b, 46, 200); }, 0},
        {"data past the entry", 0, 0, {leafEntry}, [](Bytes& b) { Put32(b, 52, 0x10000); }, 0},
        {"data offset inside the fixed part",
         0,
         0,
         {leafEntry},
         [](Bytes& b) { Put16(b, 50, 4); },
         0},
        {"compact entry shorter than 24",
         0,
         0,
         {CompactEntry(Bytes(24, 0))},
         [](Bytes& b) { Put16(b, 50, 16); },
         0},
        {"compact units beyond its length",
         0,
         0,
         {CompactEntry(Bytes(24, 0))},
         [](Bytes& b) {
             // Two writes make one damage: the first changes the bits at 8 in the entry, the
             // second puts a count of three units at 0x14. The entry's stored length stays 24, so
             // only the units can be what is refused.
             Put16(b, 48, 0x0040 | 0x0080);
             Put16(b, 40 + 0x14, 3);
         },
         0},
        {"end marker in a leaf",
         0,
         0,
         {NormalEntry(Bytes{}, Bytes(8, 0), kRefs3EntryEnd)},
         [](Bytes&) {},
         0},
        {"director without a whole child reference",
         1,
         1,
         {NormalEntry(Key64(1), Bytes(32, 0))},
         [](Bytes&) {},
         0},
        {"child blob longer than its entry",
         1,
         1,
         {NormalEntry(Key64(1), ref)},
         [](Bytes& b) { Put32(b, 40 + 16 + 8 + 0x24, 4096); },
         0},
        {"child blob offset inside its header",
         1,
         1,
         {NormalEntry(Key64(1), ref)},
         [](Bytes& b) { b[40 + 16 + 8 + 0x23] = 2; },
         0},
        {"compact director", 1, 1, {CompactEntry(Bytes(48, 0))}, [](Bytes&) {}, 0},
    };
    for (const Case& c : cases) {
        // Slots simply follow the storage order here, since no row depends on the key order.
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < c.entries.size(); ++i) {
            order.push_back(i);
        }
        Bytes b = Bucket(1024, c.level, c.flags, c.entries, order);
        // The damage goes in after the build, so header, slots and entries agree with each other
        // except for the bytes this row overwrites.
        c.damage(b);
        auto* header = reinterpret_cast<SmsIndexHeader*>(b.data());
        // The space that holds a bucket is passed separately from the length the bucket claims.
        // The first row uses this: a well-formed bucket of 1024 bytes is refused when only 512 are
        // available.
        uint32_t available = c.available != 0 ? c.available : uint32_t(b.size());
        EXPECT_EQ(header->CheckBucket(available), api::kNtCorruptTable) << c.name;
    }
    // The undamaged shapes pass, so each refusal above is its damage's.
    Bytes good = Bucket(1024, 1, 1, {NormalEntry(Key64(1), ref)}, {0});
    EXPECT_EQ(reinterpret_cast<SmsIndexHeader*>(good.data())->CheckBucket(1024), api::kOk);
    // 39 is one byte short of the header itself, the case where not even the fixed fields fit.
    EXPECT_EQ(reinterpret_cast<SmsIndexHeader*>(good.data())->CheckBucket(39),
              api::kNtCorruptTable);
}

// Checks one entry on its own instead of a whole bucket. The same kinds of damage that make
// CheckBucket answer kNtCorruptTable give kNtChecksumError here, so callers can't treat the two
// results alike.
TEST(Refs3BucketRecords, EntryCheckAnswersChecksumError) {
    const Bytes leafEntry = NormalEntry(Key64(1), Bytes(8, 1));
    struct Case {
        const char* name;
        uint8_t flags;  // bucket flags
        Bytes entry;
        // When set, a normal entry is refused even if it is sound: the same leafEntry passes with
        // false and fails with true. The end marker of an inner bucket is exempt and passes with
        // true.
        bool compactOnly;
        void (*damage)(Bytes& b);
        Result expected;
    };
    const std::vector<Case> cases = {
        {"sound normal entry", 0, leafEntry, false, [](Bytes&) {}, api::kOk},
        {"sound compact entry", 0, CompactEntry(Bytes(24, 0)), true, [](Bytes&) {}, api::kOk},
        {"normal entry where only compact ones may be", 0, leafEntry, true, [](Bytes&) {},
         api::kNtChecksumError},
        {"end marker in a leaf", 0, NormalEntry(Bytes{}, Bytes(40, 0), kRefs3EntryEnd), false,
         [](Bytes&) {}, api::kNtChecksumError},
        {"end marker in an inner bucket", 1, NormalEntry(Bytes{}, Bytes(40, 0), kRefs3EntryEnd),
         true, [](Bytes&) {}, api::kOk},
        {"key past the entry", 0, leafEntry, false, [](Bytes& b) { Put16(b, 46, 64); },
         api::kNtChecksumError},
        {"data offset below 16", 0, leafEntry, false, [](Bytes& b) { Put16(b, 50, 0); },
         api::kNtChecksumError},
        {"entry past the key index", 0, leafEntry, false, [](Bytes& b) { Put32(b, 40, 4096); },
         api::kNtChecksumError},
        {"compact units of 32 bytes beyond it", 0, CompactEntry(Bytes(32, 0)), true,
         [](Bytes& b) {
             // The entry is 32 bytes long and is given one unit of 32. It would just fit if units
             // were counted from the entry's start, so the refusal shows that the bytes in front
             // of them count as well.
             Put16(b, 48, 0x0040 | 0x0100);
             Put16(b, 40 + 0x14, 1);
         },
         api::kNtChecksumError},
    };
    for (const Case& c : cases) {
        // The level is taken from the lowest flag bit, so that a bucket marked inner gets level 1
        // and any other level 0, and the two fields never contradict each other.
        Bytes b = Bucket(512, c.flags & 1, c.flags, {c.entry}, {0});
        c.damage(b);
        auto* header = reinterpret_cast<SmsIndexHeader*>(b.data());
        // The second argument is the entry's byte offset in the bucket, not its slot number. 40 is
        // where the only entry starts, directly behind the header.
        EXPECT_EQ(MsCheckIndexEntry(header, 40, c.compactOnly), c.expected) << c.name;
    }
}

// A page is accepted only if its header matches where it was read from and the volume's signature.
// The first word of the body, at 80 behind the page header, tells a child bucket from a root
// bucket, and a root bucket is valid only at the root's own tuple.
TEST(Refs3BucketRecords, PageCheck) {
    const uint64_t tuple[4] = {400, 401, 402, 403};
    const uint32_t signature = 0x5A0D1E55;
    Bytes body = ChildBody(Bucket(1024, 0, 0, {}, {}));
    LcnTuple readFrom{{400, 401, 402, 403}};
    // Differs from readFrom in the last cluster alone (404, not 403), so comparing just the first
    // cluster of the tuples would wrongly accept the row that uses it.
    LcnTuple other{{400, 401, 402, 404}};
    struct Case {
        const char* name;
        void (*damage)(Bytes& p);
        // Null means that no root tuple is given; a child page must pass without one.
        const LcnTuple* root;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"sound page", [](Bytes&) {}, nullptr, api::kOk},
        {"another tuple in the header", [](Bytes& p) { Put64(p, 0x38, 999); }, nullptr,
         api::kNtChecksumError},
        {"version 1", [](Bytes& p) { p[4] = 1; }, nullptr, api::kNtChecksumError},
        {"another signature", [](Bytes& p) { Put32(p, 0, 0x42505553); }, nullptr,
         api::kNtChecksumError},
        {"another volume", [](Bytes& p) { Put32(p, 0x0C, 0x12345678); }, nullptr,
         api::kNtChecksumError},
        {"a root-bucket word off the root tuple", [](Bytes& p) { Put32(p, 80, 4); }, &other,
         api::kNtChecksumError},
        {"a root-bucket word on the root tuple", [](Bytes& p) { Put32(p, 80, 4); }, &readFrom,
         api::kOk},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh page, so that damages don't add up.
        Bytes p = Page(4096, tuple, signature, body);
        c.damage(p);
        EXPECT_EQ(CheckPageBytes(p.data(), uint32_t(p.size()), readFrom, signature, c.root),
                  c.expected)
            << c.name;
    }
    Bytes p = Page(4096, tuple, signature, body);
    // 80 bytes are the page header and nothing more: with no room for a body the page is refused,
    // although its header is sound.
    EXPECT_EQ(CheckPageBytes(p.data(), 80, readFrom, signature, nullptr), api::kNtChecksumError);
}

TEST(Refs3BucketRecords, RootsOfASharedRootBucket) {
    // Two roots one after the other, each followed by its header.
    Bytes first = RootBody(7, 0, 1, 2, 2, 0, 8, Bucket(64, 0, 2, {}, {}));
    // The last-root flag is what stops the search for id 11 below. Without it the walk would have
    // to rely on the bytes that follow this root.
    Bytes second = RootBody(9, kRefs3RootLast, 3, 4, 2, 1, 0, Bucket(64, 0, 2, {}, {}));
    Bytes bucket(512, 0);
    // The next root lies at the first's root length.
    Put32(first, 0, uint32_t(first.size()));
    std::memcpy(bucket.data(), first.data(), first.size());
    std::memcpy(bucket.data() + first.size(), second.data(), second.size());
    // The walk is bounded by this pointer, not by a length stored in the bucket. Cutting it to 60
    // bytes past the second root's start leaves room for the 40-byte root but not for the 40-byte
    // header as well, so that root is no longer found.
    uint8_t* end = bucket.data() + bucket.size();
    SmsIndexRoot* root = FindIndexRootInBucket(bucket.data(), end, 9);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Base(), bucket.data() + first.size());
    EXPECT_EQ(root->SchemaWordA, 3u);
    EXPECT_EQ(root->StreamChecksumType, 1u);
    EXPECT_EQ(FindIndexRootInBucket(bucket.data(), end, 7)->RootCounter2, 0x2222u);
    // The last root ends the walk.
    EXPECT_EQ(FindIndexRootInBucket(bucket.data(), end, 11), nullptr);
    // A root whose header would leave the bucket is not taken.
    EXPECT_EQ(FindIndexRootInBucket(bucket.data(), bucket.data() + first.size() + 60, 9), nullptr);
    // A root length that points past the bucket ends the walk.
    Put32(bucket, 0, 0x7FFFFFF0);
    // Id 9 was found above in the same bytes, so the null comes from the overwritten length alone:
    // the second root can be reached only through the first one's length.
    EXPECT_EQ(FindIndexRootInBucket(bucket.data(), end, 9), nullptr);
}

TEST(Refs3BucketRecords, EmptyBucketAndQuickIndex) {
    // The filler makes a field that InitEmpty forgot show up as 0xCC bytes instead of passing by
    // luck as zero.
    Bytes b(256, 0xCC);
    auto* header = reinterpret_cast<SmsIndexHeader*>(b.data());
    header->InitEmpty(256, 2, kRefs3BucketInner | kRefs3BucketRootMade);
    EXPECT_EQ(Get32(b, 0x00), 40u);
    EXPECT_EQ(Get32(b, 0x04), 40u);
    EXPECT_EQ(Get32(b, 0x08), 256u - 40u);
    EXPECT_EQ(b[0x0C], 2);
    EXPECT_EQ(b[0x0D], 0x03);
    // With no slots the key index starts at the bucket's end, and the free space is everything
    // behind the header: 256 - 40 = 216.
    EXPECT_EQ(Get32(b, 0x10), 256u);
    EXPECT_EQ(Get32(b, 0x14), 0u);
    EXPECT_EQ(Get32(b, 0x20), 256u);
    // A bucket with no keys has to pass the same check as a filled one.
    EXPECT_EQ(header->CheckBucket(256), api::kOk);

    SmsQuickIndex quick;
    // Starts from all ones, so the null and zero below can only come from Clear.
    std::memset(&quick, 0xFF, sizeof(quick));
    quick.Clear();
    EXPECT_EQ(quick.Entry, nullptr);
    EXPECT_EQ(quick.PinIdentity, 0u);
}

TEST(Refs3BoundSets, JoiningListsMovesThePendingCountToTheHead) {
    // Declared first and so destroyed last: the sets below are built on its memory manager and
    // must go before it.
    testing_services::EngineServices services;
    api::IBaseMemoryManager* mm = services.mm;
    SmsBindable a(mm);
    SmsBindable b(mm);
    SmsBindable c(mm);
    b.m_pendingCount = 5;
    // The set that JoinList is called on becomes the head, and the argument's list goes behind it.
    // The pending count has to be readable at the head, so b's 5 must turn up in a.
    a.JoinList(&b);
    EXPECT_TRUE(a.SharesListWith(&b));
    EXPECT_EQ(b.ListHead(), &a);
    EXPECT_EQ(a.m_pendingCount, 5u);
    c.JoinList(&a);
    EXPECT_EQ(a.ListHead(), &c);
    // b was never passed to c, only a was. Its head must change all the same, since joining takes
    // over the whole list and not just the set named.
    EXPECT_EQ(b.ListHead(), &c);
    // Joining twice changes nothing.
    c.JoinList(&b);
    uint32_t members = 0;
    // The list is a ring, so the walk ends on coming back to c, not on null. A repeated join that
    // linked b in again would change the count or break the ring.
    for (SmsBindable* x = &c;; x = x->m_next) {
        ++members;
        if (x->m_next == &c) {
            break;
        }
    }
    EXPECT_EQ(members, 3u);
}

TEST(Refs3BoundSets, IdentifierAndPayloadCopy) {
    testing_services::EngineServices services;
    SmsBindable set(services.mm);
    SmsBigIdentifier id{0x501, 0x7};
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(set.SetIdentifier(&id, 42, data, sizeof(data)), api::kOk);
    EXPECT_EQ(set.m_identifierLo, 0x501u);
    EXPECT_EQ(set.m_identifierHi, 0x7u);
    // Stops the test before the next line reads byte 4, the last of the five, from a payload that
    // might be shorter.
    ASSERT_EQ(set.m_payloadLength, 5u);
    EXPECT_EQ(set.m_payload[4], 5);
    EXPECT_EQ(set.m_value, 42u);
}

}  // namespace
}  // namespace VOZD
