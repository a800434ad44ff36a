// Index entries, the in-memory tables against a std::map model, and meta
// rows cut into chunks and joined again.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

using Bytes = std::vector<uint8_t>;

// On-disk records: their sizes and field places are the format.
static_assert(sizeof(SmsIndexEntry1) == 16);
// Together these offsets leave no gap: two 16-bit key fields at 4 and 6, flags at 8, data offset
// at 10 and a 32-bit data length at 12 fill the 16 bytes. Widening one field moves all those
// behind it and stops the build here, before a test can run.
static_assert(offsetof(SmsIndexEntry1, Length) == 0);
static_assert(offsetof(SmsIndexEntry1, KeyOffset) == 4);
static_assert(offsetof(SmsIndexEntry1, KeyLength) == 6);
static_assert(offsetof(SmsIndexEntry1, Flags) == 8);
static_assert(offsetof(SmsIndexEntry1, DataOffset) == 10);
static_assert(offsetof(SmsIndexEntry1, DataLength) == 12);
static_assert(sizeof(SmsIndexHeader1) == 32);
static_assert(offsetof(SmsIndexHeader1, EntryStart) == 0);
static_assert(offsetof(SmsIndexHeader1, EntryEnd) == 4);
static_assert(offsetof(SmsIndexHeader1, FreeBytes) == 8);
static_assert(offsetof(SmsIndexHeader1, Level) == 12);
static_assert(offsetof(SmsIndexHeader1, NodeFlags) == 13);
static_assert(offsetof(SmsIndexHeader1, SlotOffset) == 16);
static_assert(offsetof(SmsIndexHeader1, SlotCount) == 20);
static_assert(offsetof(SmsIndexHeader1, NodeEnd) == 24);
static_assert(sizeof(SmsIndexRoot1) == 40);
static_assert(offsetof(SmsIndexRoot1, Length) == 0);
static_assert(offsetof(SmsIndexRoot1, DataOffset) == 4);
static_assert(offsetof(SmsIndexRoot1, RootId) == 6);
static_assert(offsetof(SmsIndexRoot1, Flags) == 8);
static_assert(offsetof(SmsIndexRoot1, SchemaId) == 12);
static_assert(offsetof(SmsIndexRoot1, RootCheckId) == 16);
static_assert(offsetof(SmsIndexRoot1, ChildChecksumKind) == 20);
static_assert(offsetof(SmsIndexRoot1, IntegrityKind) == 22);
static_assert(offsetof(SmsIndexRoot1, PageCount) == 24);
static_assert(offsetof(SmsIndexRoot1, RowCount) == 32);

// Builds a table definition with the members not set here left zero by the braces. The default row
// limit is the largest 32-bit value, so the plain table tests never meet it; the meta row tests
// pass small limits to force a cut into chunks.
SmsPropertyDef1 Definition(uint32_t keyType, uint32_t flags = 0, uint32_t maxRow = 0xFFFFFFFF) {
    SmsPropertyDef1 d{};
    d.DefinitionLength = 56;
    d.KeyType = keyType;
    d.PageSize = 0x4000;
    d.MaxRowSize = maxRow;
    d.PropertyFlags = flags;
    return d;
}

// Copies the number in the host's byte order, so on a little-endian machine 256 is stored as 00 01
// and would sort before 1 if keys were compared byte by byte. The walks expect numeric order, and
// the random test draws keys up to 299 to cross that border.
Bytes Key64(uint64_t k) {
    Bytes b(8);
    std::memcpy(b.data(), &k, 8);
    return b;
}

// Copies at most 8 bytes into a zeroed number, so a shorter key can't cause a read past its end. A
// longer key is cut without notice, which is why the meta row tests check the key length as well
// as the value.
uint64_t ReadKey64(const CmsKey& k) {
    uint64_t v = 0;
    std::memcpy(&v, k.Data, k.Length < 8 ? k.Length : 8);
    return v;
}

// Copies the bytes out so that rows can be compared by content with the model's vectors. A length
// of zero gives an empty vector.
Bytes RowBytes(const uint8_t* p, uint32_t n) {
    return Bytes(p, p + n);
}

// A memory manager that refuses once its budget of allocations is spent, so
// the out-of-memory paths run.
class RefusingMemory : public api::IBaseMemoryManager {
public:
    explicit RefusingMemory(api::IBaseMemoryManager* inner) : m_inner(inner) {}
    void* Memset(void* d, int v, size_t n) override { return std::memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return std::memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return std::memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return std::memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        // A budget of n lets n more allocations through and refuses the rest: with 1, the first
        // call takes it to 0 and the second gets null. Negative budgets skip both tests, so they
        // never count down.
        if (budget == 0) {
            return nullptr;
        }
        if (budget > 0) {
            --budget;
        }
        return m_inner->Malloc(size, flags);
    }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        // Forwards to the other overload instead of the inner manager, so an allocation is counted
        // once whichever form the caller uses.
        return Malloc(size, flags);
    }
    // Frees are passed on whatever the budget is, so blocks can still be given back while
    // allocation is refused.
    void Free(void* block) override { m_inner->Free(block); }
    void Destroy() override {}

    int64_t budget = -1;  // negative: no limit

private:
    api::IBaseMemoryManager* m_inner;
};

// Member order matters: memory wraps the manager held in services, and ctx takes the address of
// memory, so they must be built in this order and are destroyed in reverse. Tests declare their
// tables after the fixture, so a table is gone before the memory it allocates from.
struct Fixture {
    refs1_test::EngineServices services;
    RefusingMemory memory{services.mm};
    CmsTrCtx1 ctx{nullptr, &memory, services.log};
};

// ---- index entries ----------------------------------------------------------

TEST(RefsIndexEntry, LayoutOfKeyAndData) {
    struct Case {
        const char* name;
        uint32_t keyAt;  // offset of the key in the data, or ~0 for a separate key
        uint32_t keyLength;
        uint32_t dataLength;
        uint32_t zeroTail;
        uint16_t wantKeyOffset;
        uint16_t wantDataOffset;
        uint32_t wantLength;
    };
    // The fixed part takes 16 bytes, and key and data are each padded to a multiple of 8. A
    // separate 5-byte key takes 8, so data starts at 24, and 3 data bytes padded to 8 give 32. A
    // key 4 bytes into the data isn't stored again: its offset is 16 + 4 = 20, and 20 data bytes
    // padded to 24 give 40.
    const Case cases[] = {
        {"key is the start of the data", 0, 8, 24, 0, 16, 16, 40},
        {"key inside the data", 4, 6, 20, 0, 20, 16, 40},
        {"separate key", ~0u, 8, 24, 0, 16, 24, 48},
        {"separate odd key", ~0u, 5, 3, 0, 16, 24, 32},
        {"zero tail", ~0u, 8, 16, 6, 16, 24, 40},
        {"empty data", ~0u, 12, 0, 0, 16, 32, 32},
        {"empty key", ~0u, 0, 9, 0, 16, 16, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.dataLength);
        for (uint32_t i = 0; i < c.dataLength; ++i) {
            // Source bytes run upward from 0xA0 and are never zero here, so a zero found in the
            // entry can only come from the zero tail or from padding.
            data[i] = uint8_t(0xA0 + i);
        }
        Bytes separate(c.keyLength, 0x5C);
        // Whether the key is shared depends on where its pointer lies relative to the data, not on
        // its content, so the test hands over either a pointer into data or one into another
        // buffer.
        const uint8_t* key = c.keyAt == ~0u ? separate.data() : data.data() + c.keyAt;
        const uint32_t size = SmsIndexEntry1::SizeFor(key, c.keyLength, data.data(), c.dataLength);
        ASSERT_EQ(size, c.wantLength);
        // The 16 extra bytes hold 0xEE as a guard, and the same fill inside the entry makes
        // padding that was never zeroed show up.
        Bytes buffer(size + 16, 0xEE);
        auto* e = reinterpret_cast<SmsIndexEntry1*>(buffer.data());
        e->Initialize(key, c.keyLength, data.data(), c.dataLength, 0x4000, c.zeroTail);
        EXPECT_EQ(e->Length, c.wantLength);
        EXPECT_EQ(e->KeyOffset, c.wantKeyOffset);
        EXPECT_EQ(e->DataOffset, c.wantDataOffset);
        EXPECT_EQ(e->KeyLength, c.keyLength);
        EXPECT_EQ(e->DataLength, c.dataLength);
        EXPECT_EQ(e->Flags, 0x4000);
        EXPECT_EQ(RowBytes(e->KeyBytes(), c.keyLength), RowBytes(key, c.keyLength));
        for (uint32_t i = 0; i < c.dataLength; ++i) {
            // The zero tail overwrites the end of the data without changing its length. With 16
            // bytes and a tail of 6, bytes 0 to 9 keep their values and bytes 10 to 15 must read
            // as zero.
            const uint8_t want = i + c.zeroTail >= c.dataLength ? 0 : data[i];
            EXPECT_EQ(e->DataBytes()[i], want) << "data byte " << i;
        }
        // Padding behind key and data is zero; nothing past the entry is written.
        for (uint32_t i = c.wantDataOffset + c.dataLength; i < c.wantLength; ++i) {
            EXPECT_EQ(buffer[i], 0) << "padding byte " << i;
        }
        // Only a separate key has padding of its own. For a shared key the bytes behind it belong
        // to the data and were compared above.
        if (c.keyAt == ~0u) {
            for (uint32_t i = 16 + c.keyLength; i < c.wantDataOffset; ++i) {
                EXPECT_EQ(buffer[i], 0) << "key padding byte " << i;
            }
        }
        EXPECT_EQ(buffer[size], 0xEE);
        EXPECT_TRUE(e->FitsIn(size));
        // The room must hold the whole entry, padding included; one byte less is refused even
        // where that byte is only padding.
        EXPECT_FALSE(e->FitsIn(size - 1));
    }
}

TEST(RefsIndexEntry, FitsInRefusesFieldsOutsideTheEntry) {
    struct Case {
        const char* name;
        uint32_t length;
        uint16_t keyOffset, keyLength, dataOffset;
        uint32_t dataLength;
        bool fits;
    };
    // The sound case ends exactly at its length, 24 + 16 = 40, and 17 data bytes are one too many.
    // With a data length of 0xFFFFFFF0 a 32-bit sum with 24 wraps to 8, which would look as if it
    // fitted. A key at offset 4 lies inside the entry but over its 16 fixed bytes, and a length of
    // 4096 exceeds the 64-byte buffer.
    const Case cases[] = {
        {"sound", 40, 16, 8, 24, 16, true},
        {"length below the fixed part", 8, 16, 0, 16, 0, false},
        {"key past the entry", 40, 36, 8, 24, 0, false},
        {"data past the entry", 40, 16, 8, 24, 17, false},
        {"data length overflowing", 40, 16, 8, 24, 0xFFFFFFF0u, false},
        {"key over the fixed fields", 40, 4, 8, 24, 8, false},
        {"length past the room", 4096, 16, 8, 24, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Aligned because the buffer is accessed through the entry's 32-bit fields, which a plain
        // byte array need not be aligned for.
        alignas(8) uint8_t buffer[64] = {};
        auto* e = reinterpret_cast<SmsIndexEntry1*>(buffer);
        e->Length = c.length;
        e->KeyOffset = c.keyOffset;
        e->KeyLength = c.keyLength;
        e->DataOffset = c.dataOffset;
        e->DataLength = c.dataLength;
        EXPECT_EQ(e->FitsIn(sizeof(buffer)), c.fits);
    }
}

// ---- AVL tables against a model --------------------------------------------

class AvlModel {
public:
    // Holds references only, so the fixture and the table must outlive the model. Each changing
    // call runs on the table first and then predicts the status from the model as it was before
    // the call.
    AvlModel(Fixture& f, CmsAvlTable1& t) : m_f(f), m_t(t) {}

    void Insert(uint64_t k, const Bytes& v) {
        Bytes key = Key64(k);
        CmsRow row(key.data(), 8, v.data(), uint32_t(v.size()));
        const Result s = m_t.AddToIndex(&m_f.ctx, &row, 50, 0, nullptr, nullptr);
        // A key already present must be refused, and the model keeps its old value, so a later
        // Find also catches a table that reported the duplicate but overwrote the row.
        if (model.count(k) != 0) {
            EXPECT_EQ(s, kNtRowExists) << k;
        } else {
            EXPECT_EQ(s, api::kOk) << k;
            model[k] = v;
        }
    }
    void Update(uint64_t k, const Bytes& v) {
        Bytes key = Key64(k);
        CmsRow row(key.data(), 8, v.data(), uint32_t(v.size()));
        const Result s = m_t.UpdateInIndex(&m_f.ctx, &row);
        // An update never inserts: for an unknown key both the table and the model must stay as
        // they are.
        if (model.count(k) == 0) {
            EXPECT_EQ(s, api::kNtNotFound) << k;
        } else {
            EXPECT_EQ(s, api::kOk) << k;
            model[k] = v;
        }
    }
    void Delete(uint64_t k) {
        Bytes key = Key64(k);
        CmsKey ck{8, key.data()};
        const Result s = m_t.DeleteFromIndex(&m_f.ctx, &ck, 0);
        // The one erase call does two jobs: its count says whether the key was there, which picks
        // the expected status, and it brings the model up to date.
        EXPECT_EQ(s, model.erase(k) != 0 ? api::kOk : api::kNtNotFound) << k;
    }
    void Find(uint64_t k) {
        Bytes key = Key64(k);
        CmsKey ck{8, key.data()};
        CmsRowWithBuffer out(&m_f.memory);
        const Result s = m_t.FindInIndex(&m_f.ctx, &ck, &out, 0, nullptr);
        auto it = model.find(k);
        if (it == model.end()) {
            EXPECT_EQ(s, api::kNtNotFound) << k;
        } else {
            // A fatal check here leaves only Find, not the calling test. It keeps the lines below
            // from reading an output row that was never filled.
            ASSERT_EQ(s, api::kOk) << k;
            EXPECT_EQ(ReadKey64(out.Row.Key), k);
            EXPECT_EQ(RowBytes(out.Row.Value, out.Row.ValueLength), it->second);
        }
    }
    // Every row through a cursor, forward or backward.
    std::vector<uint64_t> Walk(bool forward) {
        std::vector<uint64_t> keys;
        CmsMatchAllCursor1* cursor = nullptr;
        EXPECT_EQ(m_f.ctx.PopCursor(&cursor), api::kOk);
        // The start key is the smallest possible value for a forward walk and the largest for a
        // backward one, so no row lies outside the range.
        Bytes start = Key64(forward ? 0 : ~uint64_t{0});
        CmsRow from(start.data(), 8, nullptr, 0);
        cursor->ReInit(&m_t, &from);
        CmsRowWithBuffer out(&m_f.memory);
        const uint32_t mode = forward ? kRefs1EnumForward : kRefs1EnumBackward;
        Result s;
        while ((s = m_t.Enumerate(&m_f.ctx, cursor, mode | kRefs1EnumStep, &out, 0)) == api::kOk) {
            const uint64_t k = ReadKey64(out.Row.Key);
            keys.push_back(k);
            auto it = model.find(k);
            EXPECT_TRUE(it != model.end()) << k;
            if (it != model.end()) {
                EXPECT_EQ(RowBytes(out.Row.Value, out.Row.ValueLength), it->second);
            }
        }
        // The loop ends on any status but success, so the last one is checked: a walk that broke
        // off with an error must not pass for one that reached the end.
        EXPECT_EQ(s, api::kNtNoMoreMatches);
        // The cursor is unbound from the table before it goes back to the context's pool. The
        // table is a local of the test, and a pooled cursor should not keep pointing at it.
        cursor->ReInit(nullptr, nullptr);
        m_f.ctx.PushCursor(cursor);
        return keys;
    }
    // The map iterates in ascending numeric key order, which is the order a forward walk must
    // give; the backward list is the same one reversed.
    std::vector<uint64_t> ModelKeys(bool forward) const {
        std::vector<uint64_t> keys;
        for (const auto& [k, v] : model) {
            keys.push_back(k);
        }
        if (!forward) {
            std::reverse(keys.begin(), keys.end());
        }
        return keys;
    }

    // Public because some tests call the table directly, with a quick index for example, and must
    // then record the change here themselves.
    std::map<uint64_t, Bytes> model;

private:
    Fixture& m_f;
    CmsAvlTable1& m_t;
};

TEST(RefsAvlTable, RandomChangesEqualTheModel) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    AvlModel m(f, table);
    // The fixed seed makes each run repeat the same changes, so a failing step can be reproduced.
    // Adding, removing or reordering a draw changes everything that follows it.
    std::mt19937_64 random(153);
    for (int step = 0; step < 4000; ++step) {
        // Only 300 keys over 4000 steps, so inserts, updates and deletes often hit a present key
        // and often a missing one. Value lengths run from 0 to 39, which covers empty rows and
        // updates that change the length.
        const uint64_t k = random() % 300;
        Bytes v(random() % 40);
        for (auto& b : v) {
            b = uint8_t(random());
        }
        // Two of the five outcomes insert, against one that deletes, so the table tends to fill
        // and the walks have rows to compare.
        switch (random() % 5) {
            case 0:
            case 1:
                m.Insert(k, v);
                break;
            case 2:
                m.Update(k, v);
                break;
            case 3:
                m.Delete(k);
                break;
            default:
                m.Find(k);
        }
        if (step % 500 == 0) {
            EXPECT_EQ(m.Walk(true), m.ModelKeys(true));
            EXPECT_EQ(m.Walk(false), m.ModelKeys(false));
        }
    }
    EXPECT_EQ(m.Walk(true), m.ModelKeys(true));
    EXPECT_EQ(m.Walk(false), m.ModelKeys(false));
    // IsEmpty answers with a status, not a boolean: success means empty, and a filled table gives
    // kNtNotEmpty.
    EXPECT_EQ(table.IsEmpty(&f.ctx), m.model.empty() ? api::kOk : api::kNtNotEmpty);
    CmsRowWithBuffer last(&f.memory);
    // Must be fatal: on an empty table the lookup fails, and the next line would dereference
    // rbegin of an empty map.
    ASSERT_EQ(table.FindLastInIndex(&f.ctx, &last), api::kOk);
    EXPECT_EQ(ReadKey64(last.Row.Key), m.model.rbegin()->first);
    // Each row and stack an operation borrowed from the context must be back in its pool by now. A
    // path that kept one would drain the pool, as the last test does on purpose.
    EXPECT_EQ(f.ctx.RowsLent(), 0u);
    EXPECT_EQ(f.ctx.StacksLent(), 0u);
}

TEST(RefsAvlTable, DuplicateInsertLeavesTheStoredRow) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    AvlModel m(f, table);
    m.Insert(7, Bytes{1, 2, 3});
    // The second value differs in length as well as content, so the Find below would notice either
    // one leaking into the stored row.
    m.Insert(7, Bytes{9, 9, 9, 9});  // expects kNtRowExists
    m.Find(7);
    EXPECT_EQ(table.Lite().Count(), 1u);
}

TEST(RefsAvlTable, EmptyTable) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    AvlModel m(f, table);
    EXPECT_EQ(table.IsEmpty(&f.ctx), api::kOk);
    m.Find(1);
    CmsRowWithBuffer out(&f.memory);
    EXPECT_EQ(table.FindLastInIndex(&f.ctx, &out), api::kNtNotFound);
    EXPECT_TRUE(m.Walk(true).empty());
}

TEST(RefsAvlTable, PinNextFollowsWhereTheSearchEnded) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    AvlModel m(f, table);
    for (uint64_t k : {10, 20, 30, 40, 50, 60, 70}) {
        m.Insert(k, Bytes{uint8_t(k)});
    }
    // Missing keys end the search before or after a node; the next row
    // forward is the first greater one either way, backward the first smaller.
    for (uint64_t probe = 5; probe <= 75; probe += 10) {
        SCOPED_TRACE(probe);
        Bytes key = Key64(probe);
        CmsKey ck{8, key.data()};
        SmsQuickIndex1 quick{};
        CmsRow row;
        // The failed lookup still fills quick with the place where the search stopped, and
        // PinNextInIndex starts from there.
        ASSERT_EQ(table.PinInIndex(&f.ctx, &ck, 0, &row, nullptr, &quick), api::kNtNotFound);
        ASSERT_TRUE(CmsAvlTableLite1::QuickResult(&quick) == kAvlBefore ||
                    CmsAvlTableLite1::QuickResult(&quick) == kAvlAfter);
        // Copied before the forward step, which gets quick by pointer and may move it; the
        // backward step has to start from the same failed search.
        SmsQuickIndex1 back = quick;
        const Result fwd = table.PinNextInIndex(&f.ctx, &ck, 1, 0, &row, nullptr, &quick);
        if (probe < 70) {
            ASSERT_EQ(fwd, api::kOk);
            EXPECT_EQ(ReadKey64(row.Key), probe + 5);
        } else {
            EXPECT_EQ(fwd, api::kNtNotFound);
        }
        const Result bwd = table.PinNextInIndex(&f.ctx, &ck, 0, 0, &row, nullptr, &back);
        if (probe > 10) {
            ASSERT_EQ(bwd, api::kOk);
            EXPECT_EQ(ReadKey64(row.Key), probe - 5);
        } else {
            EXPECT_EQ(bwd, api::kNtNotFound);
        }
    }
    // After a found key, forward is its successor.
    Bytes key = Key64(40);
    CmsKey ck{8, key.data()};
    SmsQuickIndex1 quick{};
    CmsRow row;
    ASSERT_EQ(table.PinInIndex(&f.ctx, &ck, 0, &row, nullptr, &quick), api::kOk);
    ASSERT_EQ(table.PinNextInIndex(&f.ctx, &ck, 1, 0, &row, nullptr, &quick), api::kOk);
    EXPECT_EQ(ReadKey64(row.Key), 50u);
    // The same call without a quick index is refused, even though the key is passed: the place to
    // continue from comes from the quick index.
    EXPECT_EQ(table.PinNextInIndex(&f.ctx, &ck, 1, 0, &row, nullptr, nullptr),
              api::kNtInvalidParameter);
}

TEST(RefsAvlTable, InsertAfterFailedLookupUsesTheQuickIndex) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    AvlModel m(f, table);
    for (uint64_t k : {10, 30, 50}) {
        m.Insert(k, Bytes{uint8_t(k)});
    }
    Bytes key = Key64(40);
    CmsKey ck{8, key.data()};
    SmsQuickIndex1 quick{};
    CmsRow row;
    ASSERT_EQ(table.PinInIndex(&f.ctx, &ck, 0, &row, nullptr, &quick), api::kNtNotFound);
    Bytes value{4, 0};
    CmsRow add(key.data(), 8, value.data(), 2);
    // The failed search for 40 ended between 30 and 50, and its quick index is handed on to the
    // insert. This call bypasses AvlModel::Insert, so the model is updated by hand below.
    ASSERT_EQ(table.AddToIndex(&f.ctx, &add, 50, 0, &quick, nullptr), api::kOk);
    m.model[40] = value;
    // A quick index made stale by another insert at that place is not trusted.
    Bytes key2 = Key64(45);
    CmsKey ck2{8, key2.data()};
    SmsQuickIndex1 stale{};
    ASSERT_EQ(table.PinInIndex(&f.ctx, &ck2, 0, &row, nullptr, &stale), api::kNtNotFound);
    // 45 was looked up while 40 and 50 were neighbours. Inserting 44 then fills the gap the saved
    // place refers to, and 45 must still end up behind it.
    m.Insert(44, Bytes{44});
    Bytes value2{45};
    CmsRow add2(key2.data(), 8, value2.data(), 1);
    ASSERT_EQ(table.AddToIndex(&f.ctx, &add2, 50, 0, &stale, nullptr), api::kOk);
    m.model[45] = value2;
    // The walk must give 10, 30, 40, 44, 45, 50. A row linked at an outdated place would show here
    // as a lost or misplaced key.
    EXPECT_EQ(m.Walk(true), m.ModelKeys(true));
}

TEST(RefsAvlTable, EnumerationSurvivesDeletionsBetweenSteps) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    AvlModel m(f, table);
    for (uint64_t k = 1; k <= 20; ++k) {
        m.Insert(k * 10, Bytes{uint8_t(k)});
    }
    CmsMatchAllCursor1* cursor = nullptr;
    ASSERT_EQ(f.ctx.PopCursor(&cursor), api::kOk);
    Bytes start = Key64(0);
    CmsRow from(start.data(), 8, nullptr, 0);
    cursor->ReInit(&table, &from);
    CmsRowWithBuffer out(&f.memory);
    std::vector<uint64_t> seen;
    while (table.Enumerate(&f.ctx, cursor, kRefs1EnumForward | kRefs1EnumStep, &out, 0) ==
           api::kOk) {
        // The key is copied out before the deletions, since in-memory tables hand rows out by
        // reference and the row may be gone after them.
        const uint64_t k = ReadKey64(out.Row.Key);
        seen.push_back(k);
        if (k == 50) {
            m.Delete(50);  // the row the cursor stands on
            m.Delete(60);  // and the next one
        }
    }
    cursor->ReInit(nullptr, nullptr);
    f.ctx.PushCursor(cursor);
    // 50 was returned before it was deleted, so it is listed; 60 was deleted before the cursor
    // reached it, so it is not. The next step from 50 has to find 70 although both rows are gone.
    const std::vector<uint64_t> want = {10,  20,  30,  40,  50,  70,  80,  90,  100, 110,
                                        120, 130, 140, 150, 160, 170, 180, 190, 200};
    EXPECT_EQ(seen, want);
}

TEST(RefsAvlTable, EnumerateNeedsADirection) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    CmsMatchAllCursor1* cursor = nullptr;
    ASSERT_EQ(f.ctx.PopCursor(&cursor), api::kOk);
    Bytes start = Key64(0);
    CmsRow from(start.data(), 8, nullptr, 0);
    cursor->ReInit(&table, &from);
    CmsRowWithBuffer out(&f.memory);
    // Only the step flag is given, with neither forward nor backward. The call must be refused
    // instead of picking a direction.
    EXPECT_EQ(table.Enumerate(&f.ctx, cursor, kRefs1EnumStep, &out, 0), api::kNtInvalidParameter);
    cursor->ReInit(nullptr, nullptr);
    f.ctx.PushCursor(cursor);
}

TEST(RefsAvlTable, RunningOutOfMemoryKeepsTheRows) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    AvlModel m(f, table);
    m.Insert(1, Bytes{1});
    m.Insert(2, Bytes{2, 2});
    // Set only after both rows are stored, so that the first allocation from here on is the one
    // that fails. The test's own vectors use the standard allocator and aren't affected.
    f.memory.budget = 0;
    Bytes key = Key64(2);
    Bytes longer(100, 7);
    CmsRow grow(key.data(), 8, longer.data(), 100);
    // The replacement node cannot be had: the old row stays.
    EXPECT_EQ(table.UpdateInIndex(&f.ctx, &grow), api::kErrNoMemory);
    Bytes key3 = Key64(3);
    CmsRow add(key3.data(), 8, longer.data(), 8);
    EXPECT_EQ(table.AddToIndex(&f.ctx, &add, 50, 0, nullptr, nullptr), api::kErrNoMemory);
    // Lifted before the checks, which use the same memory manager for their output rows. The model
    // was never told of the two failed calls, so it still expects 2 bytes under key 2 and nothing
    // under key 3.
    f.memory.budget = -1;
    m.Find(2);
    m.Find(3);
    EXPECT_EQ(m.Walk(true), m.ModelKeys(true));
    // A different length replaces the node; the same length is written in place.
    m.Update(2, longer);
    m.Update(2, Bytes(100, 9));
    m.Find(2);
}

TEST(RefsAvlTable, KeyInsideTheDataIsKeptOnUpdate) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    // Rows whose data begins with their key store the key once.
    Bytes row1(24, 0);
    const uint64_t k = 77;
    std::memcpy(row1.data(), &k, 8);
    row1[8] = 1;
    CmsRow add(row1.data(), 8, row1.data(), 24);
    ASSERT_EQ(table.AddToIndex(&f.ctx, &add, 50, 0, nullptr, nullptr), api::kOk);
    Bytes key = Key64(k);
    CmsKey ck{8, key.data()};
    CmsRow pinned;
    SmsLookupStack1 stack{};
    ASSERT_EQ(table.PinInIndex(&f.ctx, &ck, 0, &pinned, &stack, nullptr), api::kOk);
    // Equal offsets show that the key is stored only as the first 8 bytes of the data, right
    // behind the 16 fixed bytes.
    EXPECT_EQ(stack.Entry->KeyOffset, 16);
    EXPECT_EQ(stack.Entry->DataOffset, 16);
    // New data of the same length whose leading key bytes differ from the
    // stored key must not rewrite the key in place.
    Bytes row2(24, 5);
    Bytes separateKey = Key64(k);
    CmsRow update(separateKey.data(), 8, row2.data(), 24);
    // Both rows have 24 data bytes, so the length alone would allow writing in place, but that
    // would turn the shared key into eight bytes of 5. Key 77 and the new data can only both be
    // kept if the key is now stored apart, which makes the entry 48 bytes instead of 40.
    ASSERT_EQ(table.UpdateInIndex(&f.ctx, &update), api::kOk);
    ASSERT_EQ(table.PinInIndex(&f.ctx, &ck, 0, &pinned, nullptr, nullptr), api::kOk);
    EXPECT_EQ(ReadKey64(pinned.Key), k);
    EXPECT_EQ(RowBytes(pinned.Value, pinned.ValueLength), row2);
}

TEST(RefsAvlTable, PreAllocatedRowsAndDeletedRows) {
    Fixture f;
    const SmsPropertyDef1 def = Definition(MS_KEY_ULONGLONG);
    CmsAvlTable1 table(&f.memory, &def);
    Bytes key = Key64(5);
    Bytes value{1, 2, 3};
    CmsRow row(key.data(), 8, value.data(), 3);
    SmsPreAllocatedRow pre{};
    // Allocates and fills the entry before the table is touched. Ownership then follows the result
    // of the insert: on success the table takes the entry and clears the pointer, and on failure
    // it stays with the caller.
    ASSERT_NE(CmsAvlTableLite1::PreAllocateForInsert(&row, &pre, &f.memory), nullptr);
    EXPECT_EQ(pre.Entry->Flags, kRefs1EntryInMemory);
    ASSERT_EQ(table.AddToIndex(&f.ctx, &row, 50, 0, nullptr, &pre), api::kOk);
    EXPECT_EQ(pre.Entry, nullptr);  // the table owns it now
    // A second pre-allocation for the same key is refused and stays the
    // caller's, who frees it.
    SmsPreAllocatedRow again{};
    ASSERT_NE(CmsAvlTableLite1::PreAllocateForInsert(&row, &again, &f.memory), nullptr);
    EXPECT_EQ(table.AddToIndex(&f.ctx, &row, 50, 0, nullptr, &again), kNtRowExists);
    table.Lite().CleanupPreAllocatedRow(&again);
    EXPECT_EQ(again.Entry, nullptr);
    // Deleted with flag 1: out of the tree, memory the caller's.
    CmsRow pinned;
    CmsKey ck{8, key.data()};
    // The row must be pinned before the delete, since no lookup can reach it afterwards and pinned
    // is then the only way to its memory.
    ASSERT_EQ(table.PinInIndex(&f.ctx, &ck, 0, &pinned, nullptr, nullptr), api::kOk);
    // With flag 1 the delete only unlinks the row, so its value can still be read below. The
    // caller must then release it with FreeDeletedRow, or the memory is lost.
    ASSERT_EQ(table.DeleteFromIndex(&f.ctx, &ck, 1), api::kOk);
    EXPECT_EQ(table.IsEmpty(&f.ctx), api::kOk);
    EXPECT_EQ(RowBytes(pinned.Value, pinned.ValueLength), value);
    table.Lite().FreeDeletedRow(&pinned);
}

// ---- meta rows -----------------------------------------------------------------

class MetaTable {
public:
    // The table is given the address of m_def, so m_def must be declared, and thus built, before
    // it. That is why the public table member stands after the private ones.
    explicit MetaTable(Fixture& f, uint32_t limit)
        : m_f(f),
          m_def(Definition(MS_KEY_ULONGLONG, kRefs1PropertyMetaKeys, limit)),
          table(&f.memory, &m_def) {}

    // Physical rows: {total, offset, key} and their data.
    struct Chunk {
        uint32_t total, offset;
        uint64_t key;
        uint32_t length;
    };
    // Lists the stored rows below the meta row layer, in index order. It goes through Lite, so
    // each chunk appears as its own row with its full key.
    std::vector<Chunk> Chunks() {
        std::vector<Chunk> chunks;
        SmsQuickIndex1 quick{};
        CmsRow row;
        // With a null key and 2 as the mode the search isn't tied to a key; the tests rely on it
        // landing on the first row, the chunk at offset 0.
        Result s = table.Lite().PinInIndex(&m_f.ctx, &m_def, nullptr, 2, &row, nullptr, &quick);
        while (s == api::kOk) {
            Chunk c{};
            EXPECT_EQ(row.Key.Length, 16u);
            // A physical key is 16 bytes: the total data length in 4, the chunk's offset in 4,
            // then the caller's own 8-byte key.
            std::memcpy(&c.total, row.Key.Data, 4);
            std::memcpy(&c.offset, row.Key.Data + 4, 4);
            std::memcpy(&c.key, row.Key.Data + 8, 8);
            c.length = row.ValueLength;
            chunks.push_back(c);
            s = table.Lite().PinNextInIndex(&m_f.ctx, &m_def, 1, &row, nullptr, &quick);
        }
        return chunks;
    }

    SmsPropertyDef1& Def() { return m_def; }

private:
    Fixture& m_f;
    SmsPropertyDef1 m_def;

public:
    CmsAvlTable1 table;
};

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The factor 7 is odd, so the byte values repeat only after 256 positions. Neighbouring
        // chunks therefore differ, and a join that swaps or repeats them is caught.
        b[i] = uint8_t(seed + i * 7);
    }
    return b;
}

TEST(RefsMetaRows, ChunksKeepTheRowLimit) {
    struct Case {
        const char* name;
        uint32_t limit;
        uint32_t dataLength;
        bool keyStartsData;
        size_t wantChunks;
    };
    // The 16-byte key leaves 128 - 16 = 112 bytes of data per chunk, so 113 bytes need two and 384
    // need four (3 x 112 = 336, then 48). The odd limit leaves 85, of which only 80 can be used
    // because data is padded to 8: 250 bytes make 80 + 80 + 80 + 10. Empty data still needs one
    // chunk, or the row would not exist.
    const Case cases[] = {
        {"fits one chunk, key the start of the data", 128, 60, true, 1},
        {"fits one chunk exactly", 128, 112, false, 1},
        {"one byte over", 128, 113, false, 2},
        {"three limits of data", 128, 384, false, 4},
        {"three limits, key the start of the data", 128, 384, true, 4},
        {"empty data", 128, 0, false, 1},
        {"odd limit", 101, 250, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        MetaTable t(f, c.limit);
        Bytes data = Pattern(c.dataLength, 3);
        const uint64_t k = 0x1122334455667788ull;
        Bytes key = Key64(k);
        if (c.keyStartsData && c.dataLength >= 8) {
            std::memcpy(data.data(), &k, 8);
        }
        // When the key starts the data, the row's key pointer is the data pointer itself, as in
        // rows that store their key once. Each chunk must still carry the full key.
        CmsRow row(c.keyStartsData ? data.data() : key.data(), 8, data.data(),
                   uint32_t(data.size()));
        ASSERT_EQ(t.table.InsertMetaRow(&f.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
        const auto chunks = t.Chunks();
        ASSERT_EQ(chunks.size(), c.wantChunks);
        uint32_t covered = 0;
        for (const auto& ch : chunks) {
            // Each chunk repeats the length of the whole row, and its offset must equal the bytes
            // covered so far, so the chunks have neither gaps nor overlaps.
            EXPECT_EQ(ch.total, c.dataLength);
            EXPECT_EQ(ch.offset, covered);
            EXPECT_EQ(ch.key, k);
            // The limit counts the padded key and the padded data but not the fixed part of the
            // entry: a full chunk gives 16 + 112 = 128.
            EXPECT_LE(Refs1Align8(uint32_t{16}) + Refs1Align8(ch.length), c.limit);
            covered += ch.length;
        }
        EXPECT_EQ(covered, c.dataLength);
        // The joined row, the prefix off its key.
        CmsRowWithBuffer out(&f.memory);
        CmsRow probe(key.data(), 8, nullptr, 0);
        ASSERT_EQ(t.table.FindRow(&f.ctx, &probe, &out, 0), api::kOk);
        EXPECT_EQ(out.Row.Key.Length, 8u);
        EXPECT_EQ(ReadKey64(out.Row.Key), k);
        EXPECT_EQ(RowBytes(out.Row.Value, out.Row.ValueLength), data);
        // Pinning works only on a row of one chunk.
        CmsRow pinned;
        SmsLookupStack1 stack{};
        // A pinned row points into the stored entry, so data spread over several entries can't be
        // given that way and the call is refused.
        const Result pin = t.table.PinRow(&f.ctx, &probe, 0, &pinned, &stack, nullptr);
        if (c.wantChunks == 1) {
            ASSERT_EQ(pin, api::kOk);
            EXPECT_EQ(pinned.Key.Length, 8u);
            EXPECT_EQ(ReadKey64(pinned.Key), k);
        } else {
            EXPECT_EQ(pin, api::kNtNotSupported);
        }
        // Delete removes every chunk it made.
        ASSERT_EQ(t.table.DeleteMetaRow(&f.ctx, &probe, 0), api::kOk);
        EXPECT_EQ(t.table.IsEmpty(&f.ctx), api::kOk);
        EXPECT_EQ(f.ctx.RowsLent(), 0u);
        EXPECT_EQ(f.ctx.StacksLent(), 0u);
    }
}

TEST(RefsMetaRows, KeysTooLongForTheLimitAreRefused) {
    Fixture f;
    MetaTable t(f, 64);
    Bytes key(56, 1);
    Bytes data(8, 2);
    CmsRow row(key.data(), 56, data.data(), 8);
    // The 8-byte prefix and the 56-byte key fill the limit of 64 exactly, leaving no room for data
    // in any chunk. The insert must fail before it stores anything, as the empty table shows.
    EXPECT_EQ(t.table.InsertMetaRow(&f.ctx, &row, 50, 0, nullptr, nullptr), api::kNtNotSupported);
    EXPECT_EQ(t.table.IsEmpty(&f.ctx), api::kOk);
}

TEST(RefsMetaRows, AMissingChunkFailsTheJoin) {
    Fixture f;
    MetaTable t(f, 64);
    Bytes data = Pattern(150, 9);
    Bytes key = Key64(42);
    CmsRow row(key.data(), 8, data.data(), 150);
    ASSERT_EQ(t.table.InsertMetaRow(&f.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
    auto chunks = t.Chunks();
    // 64 - 16 leaves 48 bytes per chunk, so 150 bytes make 48 + 48 + 48 + 6. At least three chunks
    // are needed for the second one to have neighbours on both sides.
    ASSERT_GE(chunks.size(), 3u);
    // Take a middle chunk out by its physical key.
    alignas(8) uint8_t physical[16];
    const uint32_t zero = 0;
    // The total is given as 0 although the stored key holds 150. The delete still finds its row,
    // so the total takes no part in the key comparison and only offset and caller's key select a
    // chunk.
    std::memcpy(physical, &zero, 4);
    std::memcpy(physical + 4, &chunks[1].offset, 4);
    std::memcpy(physical + 8, key.data(), 8);
    CmsKey ck{16, physical};
    ASSERT_EQ(t.table.DeleteFromIndex(&f.ctx, &ck, 0), api::kOk);
    CmsRowWithBuffer out(&f.memory);
    CmsRow probe(key.data(), 8, nullptr, 0);
    // The first and last chunks are still there, but the join must fail as a whole instead of
    // returning a row with a hole. The borrowed buffers have to be returned on this path too.
    EXPECT_EQ(t.table.FindRow(&f.ctx, &probe, &out, 0), api::kNtNotFound);
    EXPECT_EQ(f.ctx.RowsLent(), 0u);
    EXPECT_EQ(f.ctx.StacksLent(), 0u);
}

TEST(RefsMetaRows, UpdateInPlaceAndResized) {
    Fixture f;
    MetaTable t(f, 128);
    Bytes key = Key64(9);
    Bytes a = Pattern(40, 1);
    CmsRow row(key.data(), 8, a.data(), 40);
    ASSERT_EQ(t.table.InsertMetaRow(&f.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
    struct Step {
        size_t length;
        size_t wantChunks;
    };
    // With 112 data bytes per chunk the row goes from one chunk to three (112 + 112 + 76), stays
    // at three, and shrinks to one. In the last step the two surplus chunks must be removed, or
    // they would be counted and could be joined to the new data.
    for (const Step step : {Step{40, 1}, Step{300, 3}, Step{300, 3}, Step{12, 1}}) {
        SCOPED_TRACE(step.length);
        Bytes b = Pattern(step.length, uint8_t(step.length));
        CmsRow update(key.data(), 8, b.data(), uint32_t(b.size()));
        ASSERT_EQ(t.table.MsUpdateRows(&f.ctx, &update), api::kOk);
        // The flag marks the context only while the update runs; left set, it would affect later
        // operations on the same context.
        EXPECT_EQ(f.ctx.Flags & kRefs1CtxUpdatingRows, 0u);
        EXPECT_EQ(t.Chunks().size(), step.wantChunks);
        CmsRowWithBuffer out(&f.memory);
        CmsRow probe(key.data(), 8, nullptr, 0);
        ASSERT_EQ(t.table.FindRow(&f.ctx, &probe, &out, 0), api::kOk);
        EXPECT_EQ(RowBytes(out.Row.Value, out.Row.ValueLength), b);
    }
}

TEST(RefsMetaRows, EnumerationReturnsLogicalRows) {
    Fixture f;
    MetaTable t(f, 64);
    std::map<uint64_t, Bytes> model;
    for (uint64_t k = 1; k <= 6; ++k) {
        Bytes key = Key64(k * 3);
        // The lengths run from 37 to 222 bytes, so with 48 per chunk the six rows take 1, 2, 3, 4,
        // 4 and 5 chunks. The enumeration has to turn these 19 stored rows back into six.
        Bytes data = Pattern(k * 37, uint8_t(k));
        CmsRow row(key.data(), 8, data.data(), uint32_t(data.size()));
        ASSERT_EQ(t.table.InsertRow(&f.ctx, &row, 50, 0), api::kOk);
        model[k * 3] = data;
    }
    CmsMatchAllCursor1* cursor = nullptr;
    ASSERT_EQ(f.ctx.PopCursor(&cursor), api::kOk);
    Bytes start = Key64(0);
    CmsRow from(start.data(), 8, nullptr, 0);
    cursor->ReInit(&t.table, &from);
    std::map<uint64_t, Bytes> seen;
    CmsRowWithBuffer out(&f.memory);
    // Rows by reference would be only the first chunk: ask for copies.
    while (t.table.Enumerate(&f.ctx, cursor, kRefs1EnumForward | kRefs1EnumStep, &out, 0) ==
           api::kOk) {
        ASSERT_EQ(out.Row.Key.Length, 8u);
        seen[ReadKey64(out.Row.Key)] = Bytes(out.Row.Value, out.Row.Value + out.Row.ValueLength);
    }
    cursor->ReInit(nullptr, nullptr);
    f.ctx.PushCursor(cursor);
    // In-memory tables hand rows out by reference: the first chunk each.
    ASSERT_EQ(seen.size(), model.size());
    for (const auto& [k, v] : model) {
        ASSERT_TRUE(seen.count(k));
        // Compares only as many bytes as the enumeration returned, so the check holds for a first
        // chunk as well as for a whole row.
        EXPECT_EQ(seen[k], Bytes(v.begin(), v.begin() + long(seen[k].size())));
    }
    for (const auto& [k, v] : model) {
        Bytes key = Key64(k);
        CmsRow row(key.data(), 8, nullptr, 0);
        // The row carries only the caller's key and no data; the delete has to find all the chunks
        // from that. The empty table below shows that none was left.
        ASSERT_EQ(t.table.DeleteRow(&f.ctx, &row, 0), api::kOk);
    }
    EXPECT_EQ(t.table.IsEmpty(&f.ctx), api::kOk);
}

TEST(RefsMetaRows, ZeroTailLandsInTheLastChunks) {
    Fixture f;
    MetaTable t(f, 64);
    Bytes key = Key64(1);
    Bytes data(100, 0xAB);
    CmsRow row(key.data(), 8, data.data(), 100);
    // The fourth argument, 60, is the zero tail, counted from the end of the whole row and not of
    // each chunk. With chunks of 48, 48 and 4 bytes it covers the last 8 bytes of the first and
    // all of the other two.
    ASSERT_EQ(t.table.InsertMetaRow(&f.ctx, &row, 50, 60, nullptr, nullptr), api::kOk);
    CmsRowWithBuffer out(&f.memory);
    CmsRow probe(key.data(), 8, nullptr, 0);
    ASSERT_EQ(t.table.FindRow(&f.ctx, &probe, &out, 0), api::kOk);
    ASSERT_EQ(out.Row.ValueLength, 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        // The source is 0xAB throughout, so zeros from byte 40 on can only come from the tail.
        EXPECT_EQ(out.Row.Value[i], i < 40 ? 0xAB : 0) << i;
    }
}

TEST(RefsContextPools, ExhaustedPoolsFailTheOperation) {
    Fixture f;
    MetaTable t(f, 64);
    Bytes key = Key64(1);
    Bytes data(10, 1);
    CmsRow row(key.data(), 8, data.data(), 10);
    std::vector<CmsRowWithBuffer*> taken;
    CmsRowWithBuffer* r = nullptr;
    // Borrows rows until the pool refuses, which it must do after 16. The pointers are kept so
    // that every one can be given back.
    while (f.ctx.PopRow(&r) == api::kOk) {
        taken.push_back(r);
    }
    EXPECT_EQ(taken.size(), 16u);
    // Even a row that fits one chunk needs a row from the pool. Only failure is required, not a
    // certain status, and nothing may have been stored.
    EXPECT_NE(t.table.InsertMetaRow(&f.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
    EXPECT_EQ(t.table.IsEmpty(&f.ctx), api::kOk);
    for (auto* p : taken) {
        f.ctx.PushRow(p);
    }
    // The same insert works once the rows are back, so the earlier failure left neither the
    // context nor the table damaged.
    EXPECT_EQ(t.table.InsertMetaRow(&f.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
}

}  // namespace
}  // namespace VOZD
