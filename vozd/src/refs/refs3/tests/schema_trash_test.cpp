// The trash table and the table bookkeeping on the kit's volume: table
// objects produced by the volume, the trash rows loaded, added, rolled back,
// found damaged and made again, attribute keys and contexts, run merging,
// bucket edits, table paths and the bound-set operations.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/tests/schema_tables_kit.h"

namespace VOZD {
namespace {

using schema_test::RootReference;
using schema_test::SchemaVolume;

// ---- table objects ----

TEST(Refs3Produce, TableObjectsCarryTheirFlags) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    struct Case {
        uint32_t propertyFlags;
        bool tracked;
        // A table must show the whole `want` mask and no bit of `absent`; bits in neither mask are
        // left unjudged.
        uint32_t want, absent;
    };
    // The second case differs from the first in property flag 0x200 alone, so that flag brings
    // 0x4000000. The third sets property flag 0x100 and `tracked` together, so it pins their joint
    // result and not which of the two brings which bit.
    const Case cases[] = {
        {0, false, kRefs3TableCombinedBlock, 0x4000000 | kRefs3BtRealClusters | 0x100},
        {0x200, false, kRefs3TableCombinedBlock | 0x4000000, kRefs3BtRealClusters},
        {0x100, true, kRefs3TableCombinedBlock | kRefs3BtRealClusters | 0x100, 0x4000000},
    };
    for (const Case& c : cases) {
        // This record goes straight to the volume without a registration, so no placeholder would
        // be resolved: it has to carry real sizes. A page of 0x4000 bytes is four clusters of 4
        // KiB, which matches the four numbers in the tuple and the 4 passed with it.
        const SmsSchemaAndProperty schema =
            Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 0x4000, 0x1000, c.propertyFlags);
        // Clusters 100 to 103 are not allocated here. The test produces and releases the table
        // without creating or opening its index, so the numbers serve just to be read back from
        // the composite.
        const LcnTuple tuple{{100, 101, 102, 103}};
        CmsBPlusTable* table =
            v.vol.fs->ProduceBTableObject(&schema, nullptr, &tuple, 4, c.tracked);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->TableFlags() & c.want, c.want) << std::hex << c.propertyFlags;
        EXPECT_EQ(table->TableFlags() & c.absent, 0u) << std::hex << c.propertyFlags;
        // A table that isn't embedded is its own master; an embedded one with an owner answers the
        // owner instead.
        EXPECT_EQ(table->Master(), table);
        ASSERT_NE(table->GetComposite(), nullptr);
        EXPECT_EQ(table->GetComposite()->GetRootLcnTuple(), tuple);
        EXPECT_EQ(table->GetComposite()->GetFlags() & 0xC0u, 0xC0u);
        // The one reference on the composite is the table's, so releasing the table is enough to
        // free both.
        EXPECT_EQ(table->GetComposite()->RefCount(), 1);
        table->Release();  // the bundle goes with it (the sanitizer checks)
    }
    // Neither a reference nor a tuple; no schema.
    const SmsSchemaAndProperty schema = Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    EXPECT_EQ(v.vol.fs->ProduceBTableObject(&schema, nullptr, nullptr, 4, false), nullptr);
    const LcnTuple tuple{{100, 101, 102, 103}};
    EXPECT_EQ(v.vol.fs->ProduceBTableObject(nullptr, nullptr, &tuple, 4, false), nullptr);
    // Out of memory at each step: null, nothing left behind.
    for (int64_t allow = 0; allow < 4; ++allow) {
        // `allow` is the number of allocations still granted before the next one is refused, and
        // -1 lifts the limit. It is lifted straight after the call so that the clean-up and the
        // next round run without it.
        v.vol.memory.allow = allow;
        CmsBPlusTable* table = v.vol.fs->ProduceBTableObject(&schema, nullptr, &tuple, 4, false);
        v.vol.memory.allow = -1;
        // Once a limit is high enough the table is real and has to be released; higher limits
        // would repeat the same success, so the loop stops.
        if (table != nullptr) {
            table->Release();
            break;
        }
    }
}

TEST(Refs3Produce, EmbeddedTablesWithAndWithoutAnOwner) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    // The parent is produced but never opened; the embedded tables need it as an object to hang
    // from, not as a readable index.
    const SmsSchemaAndProperty parentSchema =
        Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    const LcnTuple tuple{{200, 201, 202, 203}};
    CmsBPlusTable* parent = v.vol.fs->ProduceBTableObject(&parentSchema, nullptr, &tuple, 4, false);
    ASSERT_NE(parent, nullptr);
    // Root size limit: the schema's root size plus its allocator parameter.
    const SmsSchemaAndProperty child =
        Refs3BuiltInSchema(9, 1, 0, 0x160, 0x60, 0x20, 0x4000, 0x1000, 0);
    const uint8_t key[4] = {1, 2, 3, 4};
    const CmsKey k{4, key};
    struct Case {
        bool owner, rowExists, create;
        uint32_t flags;
    };
    // In the expected flags 0x2 is common to the three cases and 0x40 marks the two without an
    // owner. Bit 0x8 appears just in the second, where the row exists and no owner is given, and
    // 0x10 in the other two.
    const Case cases[] = {
        {true, true, true, 0x12},
        {false, true, true, 0x42 | 0x8},
        {false, false, false, 0x42 | 0x10},
    };
    for (const Case& c : cases) {
        CmsBPlusTable* table = v.vol.fs->ProduceEmbeddedBTable(
            &child, parent, k, c.owner ? parent : nullptr, c.rowExists, c.create);
        ASSERT_NE(table, nullptr);
        // The cast is unchecked: it relies on ProduceEmbeddedBTable giving its tables a
        // CmsEmbeddedComposite, and would be undefined on a table from ProduceBTableObject with
        // another composite.
        auto* composite = static_cast<CmsEmbeddedComposite*>(table->GetComposite());
        EXPECT_EQ(composite->GetFlags(), c.flags);
        // Worked out from the child schema: root size 0x160 plus allocator parameter 0x20 gives
        // 0x180. The root data size of 0x60 is not added.
        EXPECT_EQ(composite->GetRootLength(), 0x180u);
        // One level below a parent that is not embedded itself; a table embedded in this one would
        // answer 2.
        EXPECT_EQ(composite->GetDepth(), 1u);
        EXPECT_EQ(composite->GetKey().Length, 4u);
        EXPECT_EQ(table->Master(), c.owner ? parent : table);
        // The combined-block flag goes with being one's own master: a table with an owner lacks
        // it, one without an owner has it although it is embedded.
        EXPECT_EQ((table->TableFlags() & kRefs3TableCombinedBlock) != 0, !c.owner);
        table->Release();
    }
    // Whatever the three children held on the parent has to be given back when they are released,
    // which leaves our own reference. A higher count would keep the parent alive past the next
    // line.
    EXPECT_EQ(parent->RefCount(), 1);
    parent->Release();
}

// ---- the trash table ----

// The trash over a table made here: object 13 with the trash schema, a new
// root, or the root the test kept from the device.
class TestTrash : public CmsTrashTable {
public:
    // The root reference is kept as a pointer, not copied. It must outlive the trash, and a later
    // WriteRows changes what the next open sees.
    TestTrash(SchemaVolume& v, RootReference* onDisk)
        : CmsTrashTable(v.mm(), v.vol.fs), m_v(v), m_onDisk(onDisk) {}

protected:
    // Called by Init: `open` true takes the table from the kept root reference, false makes a new
    // root in the caller's transaction. On success the caller gets the table with its reference;
    // on failure `*out` stays null, so a caller has nothing to release.
    Result OpenTable(CmsTrCtx* ctx, bool open, CmsBPlusTable** out) override {
        *out = nullptr;
        // The lookup finds nothing until the core schemas are registered, which is why TrashVolume
        // runs InitializePhase1 before a trash is made on it.
        const SmsSchemaAndProperty* schema = m_v.schemas->Find(kRefs3TrashSchema);
        if (schema == nullptr) {
            return api::kNtInvalidParameter;
        }
        CmsBPlusTable* table = nullptr;
        const uint32_t perPage = m_v.vol.fs->GetClustersPerMetadataPage();
        // An open passes the full reference, tuple and page checksums, since the page is on the
        // device. A new root has no written page to take checksums from, so its tuple alone is
        // passed.
        if (open) {
            table =
                m_v.vol.fs->ProduceBTableObject(schema, m_onDisk->get(), nullptr, perPage, false);
        } else {
            // This buffer ends with the block, before CreateIndex runs on the table. The code
            // therefore relies on the table having taken over the tuple's values, not the pointer
            // to them.
            RootReference fresh;
            Result st = Refs3AllocateRootPage(ctx, m_v.vol.fs, fresh.get(), TierMediaAny);
            if (st != api::kOk) {
                return st;
            }
            table = m_v.vol.fs->ProduceBTableObject(schema, nullptr, &fresh.get()->Tuple, perPage,
                                                    false);
        }
        if (table == nullptr) {
            return api::kErrNoMemory;
        }
        const SmsBigIdentifier id{0, kRefs3TrashObject};
        // The same `open` goes on to the index, so that a new root is set up as an empty index
        // while a kept one is read as it is.
        const Result st = table->CreateIndex(ctx, nullptr, &id, open, 0, nullptr, false, nullptr);
        if (st != api::kOk) {
            // The table is not handed out when its index fails, so the reference from producing it
            // is dropped here; otherwise it would leak.
            table->Release();
            return st;
        }
        *out = table;
        // Counted after CreateIndex has succeeded, so the number tells how many usable tables Init
        // was given, not how often it tried.
        ++opened;
        return api::kOk;
    }

public:
    uint32_t opened = 0;

private:
    SchemaVolume& m_v;
    RootReference* m_onDisk;
};

// A schema volume with the core schemas registered in memory, and the root reference that carries
// a trash table from one TestTrash to the next. Declare it before the TestTrash objects: they hold
// its file system and memory manager and have to be destroyed first.
class TrashVolume {
public:
    TrashVolume() : v(4096) {
        if (v.ok() && v.schemas->InitializePhase1(v.ctx()) == api::kOk) {
            m_ok = true;
        }
    }
    bool ok() const { return m_ok; }
    CmsTrCtx* ctx() { return v.ctx(); }

    // Rows written straight into the trash table, committed and written out.
    void WriteRows(TestTrash& trash, const std::vector<RANGE>& keys, uint32_t keyLength = 16) {
        // The rows go into the table behind the trash's back, so its entry list does not change.
        // `keyLength` cuts the key: 16 bytes store the full RANGE, 8 store its Start alone, which
        // makes a row that the loader cannot read as a range.
        for (const RANGE& key : keys) {
            const uint8_t value[8] = {7};
            CmsRow row(&key, keyLength, value, sizeof(value));
            ASSERT_EQ(trash.Table()->AddToIndex(ctx(), &row, 50, 0, nullptr, nullptr, nullptr, 0),
                      api::kOk);
        }
        // The order matters: commit first, then write the dirty pages and take the root's
        // checksums, so that `onDisk` describes the page with the new rows. Any later change to
        // the table would leave the reference stale.
        ASSERT_EQ(ctx()->Commit(), api::kOk);
        v.ReferenceOf(trash.Table(), &onDisk);
        ctx()->Release();
    }

    SchemaVolume v;
    // Filled by WriteRows and read through TestTrash's pointer when a trash is opened; it is all
    // zero until then.
    RootReference onDisk;

private:
    bool m_ok = false;
};

TEST(Refs3Trash, RowsLoadedIntoEntries) {
    TrashVolume t;
    ASSERT_TRUE(t.ok());
    {
        // The inner block ends this trash before the next one opens the same root, so two objects
        // never work on one table.
        TestTrash made(t.v, &t.onDisk);
        ASSERT_EQ(made.Init(t.ctx(), false), api::kOk);
        EXPECT_TRUE(made.IsReady());
        EXPECT_FALSE(made.IsClosed());
        ASSERT_NE(made.Table(), nullptr);
        EXPECT_NE(made.Table()->TableFlags() & kRefs3TrashTableFlag, 0u);
        // The rows are added out of order on purpose, and their starts and lengths sort
        // differently. By Start they would come back as 0x100, 0x200, 0x300; by Length, which is
        // the order expected below, as 0x200, 0x100, 0x300.
        t.WriteRows(made, {{0x300, 8}, {0x100, 4}, {0x200, 1}});
        ASSERT_EQ(made.Shutdown(t.ctx()), api::kOk);
        EXPECT_TRUE(made.IsShutDown());
        EXPECT_EQ(made.Table(), nullptr);
    }
    TestTrash loaded(t.v, &t.onDisk);
    ASSERT_EQ(loaded.Init(t.ctx(), true), api::kOk);
    EXPECT_TRUE(loaded.IsReady());
    EXPECT_TRUE(loaded.IsClosed());
    EXPECT_FALSE(loaded.IsDoomed());
    // One entry per row, in key order; the counter lowered for each.
    std::vector<RANGE> keys;
    for (const SmsTrashCleanerEntry* e = loaded.Entries(); e != nullptr; e = e->Next) {
        keys.push_back(e->Key);
        // An entry made from a row knows its key but has no table object; entries made by
        // AddStreamTable do have one.
        EXPECT_EQ(e->Table, nullptr);
    }
    ASSERT_EQ(keys.size(), 3u);
    // The trash keys compare as identifiers: bytes 8-15 (the length) first.
    EXPECT_EQ(keys[0].Start, 0x200u);
    EXPECT_EQ(keys[0].Length, 1u);
    EXPECT_EQ(keys[1].Start, 0x100u);
    EXPECT_EQ(keys[1].Length, 4u);
    EXPECT_EQ(keys[2].Start, 0x300u);
    EXPECT_EQ(keys[2].Length, 8u);
    // The counter is unsigned and starts at 0, so lowering it once for each of the three entries
    // wraps to 0xFFFFFFFD. Compare it as a wrapped number, not as a count.
    EXPECT_EQ(loaded.Counter(), uint32_t(0) - 3u);
    // Loaded: closed for new stream tables.
    EXPECT_EQ(loaded.AddStreamTable(t.ctx(), RANGE{1, 1}, loaded.Table(), nullptr),
              api::kNtCorruptTable);
    // Shut down keeping the entries, or not.
    loaded.SetKeepEntries(true);
    // The keep mark makes Shutdown leave the list alone: the trash is no longer ready, yet its
    // three entries are still there. Without the mark Shutdown empties the list.
    ASSERT_EQ(loaded.Shutdown(t.ctx()), api::kOk);
    EXPECT_EQ(loaded.EntryCount(), 3u);
    EXPECT_FALSE(loaded.IsReady());
}

TEST(Refs3Trash, ReadOnlyVolumeLoadsNothing) {
    TrashVolume t;
    ASSERT_TRUE(t.ok());
    {
        TestTrash made(t.v, &t.onDisk);
        ASSERT_EQ(made.Init(t.ctx(), false), api::kOk);
        t.WriteRows(made, {{0x100, 4}});
    }
    // Set after the row is written, since the volume has to be writable up to that point. What
    // follows then shows that the row is on the device but is not turned into an entry.
    t.v.vol.fs->SetReadOnly(true);
    TestTrash loaded(t.v, &t.onDisk);
    ASSERT_EQ(loaded.Init(t.ctx(), true), api::kOk);
    EXPECT_TRUE(loaded.IsReady());
    EXPECT_EQ(loaded.EntryCount(), 0u);
    // Closing goes with loading entries: the read-only open loads none, so the trash stays open
    // although it is ready.
    EXPECT_FALSE(loaded.IsClosed());
    ASSERT_EQ(loaded.Shutdown(t.ctx()), api::kOk);
    t.v.vol.fs->SetReadOnly(false);
}

// A damaged row (a key that is no range) met while loading: the trash is
// doomed and made again, empty.
TEST(Refs3Trash, DamagedTableIsMadeAgain) {
    TrashVolume t;
    ASSERT_TRUE(t.ok());
    {
        TestTrash made(t.v, &t.onDisk);
        ASSERT_EQ(made.Init(t.ctx(), false), api::kOk);
        // Key length 8 stores just the eight bytes of Start. The index accepts such a row, so the
        // damage shows up when the trash reads it and not when it is written.
        t.WriteRows(made, {{0x100, 4}}, 8);
    }
    TestTrash loaded(t.v, &t.onDisk);
    // Init answers success although the table was damaged, so a caller learns of the lost rows
    // from the log and the empty list, not from the status.
    ASSERT_EQ(loaded.Init(t.ctx(), true), api::kOk);
    // Two successes mean that the damaged table opened without complaint and was rejected while
    // its rows were read; had the index itself failed to open, that attempt would not have been
    // counted.
    EXPECT_EQ(loaded.opened, 2u);  // opened, then made new
    EXPECT_TRUE(loaded.IsReady());
    EXPECT_FALSE(loaded.IsDoomed());
    EXPECT_EQ(loaded.EntryCount(), 0u);
    ASSERT_NE(loaded.Table(), nullptr);
    // IsEmpty answers with a status, not a bool: kOk means that the table has no rows.
    EXPECT_EQ(loaded.Table()->IsEmpty(t.ctx()), api::kOk);
    EXPECT_TRUE(t.v.vol.services.Logged("fsrefs"));
    ASSERT_EQ(loaded.Shutdown(t.ctx()), api::kOk);
}

// A stream table added and the transaction aborted: undo 35 takes the
// entry out again; committed, it stays.
TEST(Refs3Trash, AddedStreamTablesFollowTheTransaction) {
    TrashVolume t;
    ASSERT_TRUE(t.ok());
    // Abort removes an entry by running the handler for its undo record, so the handlers have to
    // be in place before the first AddStreamTable is rolled back.
    Refs3InstallTrashUndoHandlers();
    TestTrash trash(t.v, &t.onDisk);
    // The volume keeps a plain pointer to a local object. It is set back to null at the end of the
    // test, before `trash` is destroyed.
    t.v.vol.fs->SetTrash(&trash);
    ASSERT_EQ(trash.Init(t.ctx(), false), api::kOk);
    const SmsSchemaAndProperty schema = Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    const LcnTuple tuple{{300, 301, 302, 303}};
    CmsBPlusTable* stream = t.v.vol.fs->ProduceBTableObject(&schema, nullptr, &tuple, 4, false);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(trash.AddStreamTable(t.ctx(), RANGE{5, 6}, stream, nullptr), api::kOk);
    ASSERT_EQ(trash.EntryCount(), 1u);
    EXPECT_EQ(trash.Entries()->Table, stream);
    EXPECT_EQ(stream->RefCount(), 2);  // ours and the entry's
    EXPECT_EQ(trash.Counter(), uint32_t(0) - 1u);
    // The abort has to reverse three things together: the entry in the list, the counter and the
    // reference the entry held on the stream table.
    t.ctx()->Abort();
    EXPECT_EQ(trash.EntryCount(), 0u);
    EXPECT_EQ(trash.Counter(), 0u);
    EXPECT_EQ(stream->RefCount(), 1);
    // The same table object can be added again, because the abort left it with our reference
    // alone.
    ASSERT_EQ(trash.AddStreamTable(t.ctx(), RANGE{7, 8}, stream, nullptr), api::kOk);
    ASSERT_EQ(t.ctx()->Commit(), api::kOk);
    ASSERT_EQ(trash.EntryCount(), 1u);
    EXPECT_EQ(trash.Entries()->Key.Start, 7u);
    // Shut down: the entries go, and with them their references.
    ASSERT_EQ(trash.Shutdown(t.ctx()), api::kOk);
    EXPECT_EQ(trash.EntryCount(), 0u);
    EXPECT_EQ(stream->RefCount(), 1);
    // Ours is the last reference by now, as Shutdown has dropped the entry's, so this frees the
    // table.
    stream->Release();
    t.v.vol.fs->SetTrash(nullptr);
}

// ---- attribute keys and contexts ----

TEST(Refs3Attributes, SearchKeys) {
    refs3_test::Volume vol;
    ASSERT_TRUE(vol.ok());
    struct Case {
        uint16_t type;
        std::vector<uint16_t> name;
        std::vector<uint8_t> key;
        bool any, inlineKey;
    };
    // The key is the type in two bytes, low byte first, two zero bytes, then the name's 16-bit
    // units. Without a name two zero bytes stand in its place, giving 6 bytes. Type 0 becomes
    // 0xFFFF and sets `any`. Two units make 4 + 4 = 8 bytes and stay inline; three make 10 and
    // need an allocation.
    const Case cases[] = {
        {0, {}, {0xFF, 0xFF, 0, 0, 0, 0}, true, true},
        {0x80, {}, {0x80, 0, 0, 0, 0, 0}, false, true},
        {0x80, {'a', 'b'}, {0x80, 0, 0, 0, 'a', 0, 'b', 0}, false, true},
        {0x30, {'a', 'b', 'c'}, {0x30, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}, false, false},
    };
    // One object serves the whole table, so each Init also has to replace the key of the case
    // before it.
    AttributeExpression expression(&vol.memory);
    for (const Case& c : cases) {
        CmsKey key{};
        // Started at the opposite of the expected value, so that the check fails if Init leaves it
        // unwritten.
        bool any = !c.any;
        ASSERT_EQ(expression.Init(c.type, c.name.empty() ? nullptr : c.name.data(),
                                  uint32_t(c.name.size()), &key, &any),
                  api::kOk);
        ASSERT_EQ(key.Length, c.key.size());
        EXPECT_EQ(std::memcmp(key.Data, c.key.data(), key.Length), 0);
        EXPECT_EQ(any, c.any);
        EXPECT_EQ(expression.IsInline(), c.inlineKey);
    }
    // The allocated key cannot be had.
    const uint16_t name[3] = {'x', 'y', 'z'};
    // Three units make a key of 10 bytes, which does not fit inline, so this Init depends on the
    // allocation that is refused. The two null arguments show that the outputs are optional.
    vol.memory.allow = 0;
    EXPECT_EQ(expression.Init(1, name, 3, nullptr, nullptr), api::kErrNoMemory);
    vol.memory.allow = -1;
    // 0x8000 units are 65536 bytes, one more than 16 bits can express. The array holds three
    // units, so the length has to be refused before the name is read.
    EXPECT_EQ(expression.Init(1, name, 0x8000, nullptr, nullptr), api::kNtInvalidParameter);
}

TEST(Refs3Attributes, FoundRowsAndCleanup) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    api::IBaseMemoryManager* mm = v.mm();
    AttributeContext context(mm);
    // A resident attribute (type 0x80): the value after its header, and only
    // the bytes of the row that follow the header.
    uint8_t key[8] = {0x80, 0};
    uint8_t value[40] = {};
    CmsRow resident(key, 8, value, 40);
    // The 16-bit field at byte 4 of the value tells where the attribute's data begins, and the
    // rest of the 40 bytes is its length: 40 - 24 = 16, 40 - 6 = 34, and 40 - 40 = 0, which is
    // still valid.
    const struct {
        uint16_t header;
        uint32_t length;
    } residentCases[] = {{24, 16}, {6, 34}, {40, 0}};
    for (const auto& c : residentCases) {
        std::memcpy(value + 4, &c.header, 2);
        ASSERT_EQ(context.ConvertFoundRowToAttribute(v.ctx(), &resident), api::kOk) << c.header;
        // The result points into the row and is not a copy, so it is good only while the row's
        // buffer is.
        EXPECT_EQ(context.FoundValue, value + c.header);
        EXPECT_EQ(context.FoundValueLength, c.length) << c.header;
        EXPECT_EQ(context.FoundKey, key);
        EXPECT_EQ(context.FoundKeyLength, 8u);
    }
    // For type 0x30 the field at byte 4 is ignored. It still holds 40 from the last case, yet the
    // whole 40-byte value comes back.
    key[0] = 0x30;
    ASSERT_EQ(context.ConvertFoundRowToAttribute(v.ctx(), &resident), api::kOk);
    EXPECT_EQ(context.FoundValue, value);
    EXPECT_EQ(context.FoundValueLength, 40u);
    key[0] = 0x80;
    // One byte past the end of the 40-byte value: the smallest offset that counts as corrupt.
    const uint16_t tooFar = 41;
    std::memcpy(value + 4, &tooFar, 2);
    EXPECT_EQ(context.ConvertFoundRowToAttribute(v.ctx(), &resident), api::kNtFileCorrupt);
    // A null row is not an error; it clears the earlier result so that no pointer to an old row
    // lingers.
    ASSERT_EQ(context.ConvertFoundRowToAttribute(v.ctx(), nullptr), api::kOk);
    EXPECT_EQ(context.FoundKey, nullptr);
    EXPECT_EQ(context.FoundValueLength, 0u);

    // Everything a context can hold, released by the cleanup.
    CmsTrCtx* ctx = v.ctx();
    // The stack is borrowed from the transaction context, and StacksLent further down checks that
    // the cleanup gave it back.
    ASSERT_EQ(ctx->PopLookupStack(&context.Stack), api::kOk);
    context.Flags |= kRefs3AttrRowPinned;
    for (CmsRowWithBuffer** slot : {&context.Row, &context.EnumRow}) {
        // The rows are built in blocks of the memory manager, so the cleanup has to destroy the
        // object and return the block to that same manager. The 200-byte value adds a second
        // allocation inside each row that has to go as well.
        void* block = mm->Malloc(sizeof(CmsRowWithBuffer), api::kMallocZero);
        ASSERT_NE(block, nullptr);
        *slot = new (block) CmsRowWithBuffer(mm);
        ASSERT_EQ((*slot)->NewLength(8, 200, 8, 0), api::kOk);  // beyond the inline buffer
    }
    context.Flags |= kRefs3AttrRowBuffer | kRefs3AttrEnumRow;
    const SmsSchemaAndProperty schema = Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    // Unlike the tables with made-up tuples, this one gets rows, so it needs a root page that is
    // really allocated.
    RootReference root;
    ASSERT_EQ(Refs3AllocateRootPage(ctx, v.vol.fs, root.get(), TierMediaAny), api::kOk);
    CmsBPlusTable* table = v.vol.fs->ProduceBTableObject(
        &schema, nullptr, &root.get()->Tuple, v.vol.fs->GetClustersPerMetadataPage(), false);
    ASSERT_NE(table, nullptr);
    const SmsBigIdentifier id{0, 0x800};
    ASSERT_EQ(table->CreateIndex(ctx, nullptr, &id, false, 0, nullptr, false, nullptr), api::kOk);
    for (uint64_t k = 1; k <= 3; ++k) {
        CmsRow row(&k, 8, &k, 8);
        ASSERT_EQ(table->AddToIndex(ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0), api::kOk);
    }
    uint64_t start = 0;
    CmsRow startRow(&start, 8, nullptr, 0);
    // The cursor starts from key 0, below the first row's key 1. It works on `table`, so it has to
    // be gone before the table is released; the cleanup comes first for that reason.
    context.Cursor = new (mm) CmsMetaCursor(table, &startRow, mm, 1);
    ASSERT_NE(context.Cursor, nullptr);
    context.Flags |= kRefs3AttrCursor;
    const uint16_t longName[6] = {'l', 'o', 'n', 'g', 'e', 'r'};
    // Six units make a key of 4 + 12 = 16 bytes, which lies outside the object. The cleanup has to
    // free it, and IsInline below shows that the search key is back in its inline state.
    ASSERT_EQ(context.SearchKey.Init(0x80, longName, 6, nullptr, nullptr), api::kOk);
    context.RefsCleanupAttributeContext(ctx);
    EXPECT_EQ(context.Flags, 0u);
    EXPECT_EQ(context.Stack, nullptr);
    EXPECT_EQ(context.Row, nullptr);
    EXPECT_EQ(context.EnumRow, nullptr);
    EXPECT_EQ(context.Cursor, nullptr);
    EXPECT_TRUE(context.SearchKey.IsInline());
    EXPECT_EQ(ctx->StacksLent(), 0u);
    ASSERT_EQ(ctx->Commit(), api::kOk);
    table->Release();
    ctx->Release();
}

// ---- run rows ----

SmsRun MakeRun(uint64_t container, uint64_t virtualCluster, uint32_t count, uint16_t flags = 0x10) {
    // Zeroed first, so that fields the test does not name compare equal between two runs.
    SmsRun r{};
    r.FirstContainerCluster = container;
    r.FirstVirtualCluster = virtualCluster;
    r.ClusterCount = count;
    r.Flags = flags;
    r.HeaderLength = 24;
    return r;
}

TEST(Refs3Runs, WhichNeighboursMerge) {
    refs3_test::Volume small;
    ASSERT_TRUE(small.ok());
    refs3_test::VolumeOptions o;
    o.clusterSize = 65536;
    o.clusters = 256;
    refs3_test::Volume large(o);
    ASSERT_TRUE(large.ok());
    struct Case {
        const char* what;
        // `a` is the earlier run and `b` the one that would be appended to it. The question is not
        // symmetric, as the checksum limit looks at `b`.
        SmsRun a, b;
        // The expected answers by cluster size. The checksum limit applies to the appended run and
        // not to the sum: 10 + 56 = 66 clusters still merge at 64 KiB, while 57 appended do not.
        // The two very long pairs both add up to 0x80000000 clusters, one more than 31 bits hold,
        // and are refused at either size.
        bool small, large;
    };
    // 3584 checksum bytes cover 3.5 MiB of data in kind 1 (896 clusters of
    // 4 KiB, 56 of 64 KiB) and 7 MiB in kind 2 (1792 and 112).
    const Case cases[] = {
        {"contiguous", MakeRun(100, 0, 10), MakeRun(110, 10, 5), true, true},
        {"gap in the container", MakeRun(100, 0, 10), MakeRun(111, 10, 5), false, false},
        {"gap in the stream", MakeRun(100, 0, 10), MakeRun(110, 11, 5), false, false},
        {"flags differ in the mask", MakeRun(100, 0, 10), MakeRun(110, 10, 5, 0x30), false, false},
        {"flags differ outside it", MakeRun(100, 0, 10, 0x11), MakeRun(110, 10, 5), true, true},
        {"ghosted", MakeRun(100, 0, 10, 0x210), MakeRun(110, 10, 5, 0x210), false, false},
        {"0x40000000 long", MakeRun(0, 0, 0x40000000), MakeRun(0x40000000, 0x40000000, 0x40000000),
         false, false},
        {"0x7FFFFFFF long", MakeRun(0, 0, 0x7FFFFFFF), MakeRun(0x7FFFFFFF, 0x7FFFFFFF, 1), false,
         false},
        {"kinds differ", MakeRun(100, 0, 10, 0x90), MakeRun(110, 10, 5, 0x110), false, false},
        {"kind 1, 56 clusters", MakeRun(100, 0, 10, 0x90), MakeRun(110, 10, 56, 0x90), true, true},
        {"kind 1, 57 clusters", MakeRun(100, 0, 10, 0x90), MakeRun(110, 10, 57, 0x90), true, false},
        {"kind 1, 896 clusters", MakeRun(100, 0, 10, 0x90), MakeRun(110, 10, 896, 0x90), true,
         false},
        {"kind 1, 897 clusters", MakeRun(100, 0, 10, 0x90), MakeRun(110, 10, 897, 0x90), false,
         false},
        {"kind 2, 112 clusters", MakeRun(100, 0, 10, 0x110), MakeRun(110, 10, 112, 0x110), true,
         true},
        {"kind 2, 113 clusters", MakeRun(100, 0, 10, 0x110), MakeRun(110, 10, 113, 0x110), true,
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.CanMergeRuns(small.fs, &c.b), c.small) << c.what << " (4 KiB)";
        EXPECT_EQ(c.a.CanMergeRuns(large.fs, &c.b), c.large) << c.what << " (64 KiB)";
    }
}

// ---- bucket edits ----

// A bucket of `length` bytes with entries of 8-byte keys and 8-byte values.
// An inner bucket's entries hold a child reference: 40 bytes of data.
struct Bucket {
    // The buffer gets its full size here and is not resized afterwards, so pointers from header()
    // stay good as long as the bucket lives. The flags have to be known now, because they also
    // decide how large its entries are.
    explicit Bucket(uint32_t length, uint8_t flags = 0, uint8_t level = 0)
        : bytes(length, 0), dataLength((flags & kRefs3BucketInner) != 0 ? 40 : 8) {
        header()->InitEmpty(length, level, flags);
    }
    SmsIndexHeader* header() { return reinterpret_cast<SmsIndexHeader*>(bytes.data()); }
    // Entries grow upward from EntryEnd while the slots grow downward from the end of the bucket.
    // There is no check for room and no sorting: the caller must leave space and add keys in
    // ascending order.
    void Add(uint64_t key, uint16_t entryFlags = 0) {
        SmsIndexHeader* h = header();
        const uint32_t at = h->EntryEnd;
        auto* e = reinterpret_cast<SmsIndexEntry*>(bytes.data() + at);
        // A 16-byte entry head and an 8-byte key come before the data, so an entry takes 32 bytes
        // in a leaf and 64 in an inner bucket.
        const uint32_t size = 24 + dataLength;
        e->Length = size;
        e->KeyOffset = 16;
        e->KeyLength = 8;
        e->Flags = entryFlags;
        e->DataOffset = 24;
        e->DataLength = dataLength;
        std::memcpy(bytes.data() + at + 16, &key, 8);
        // The value is derived from the key, which lets Keys() notice an edit that separates a key
        // from its data. In an inner bucket these eight bytes land in the first cluster number of
        // the tuple.
        const uint64_t value = key * 10;
        std::memcpy(bytes.data() + at + 24, &value, 8);
        if (dataLength == 40) {
            bytes[at + 24 + 32 + 3] = 8;  // an empty blob behind the tuple
        }
        h->EntryEnd += size;
        // The slot array is extended at its low end first, and the old slots are then copied down
        // from four bytes higher. The two areas overlap, hence memmove, and KeyCount must still be
        // the old count for the length to be right.
        h->KeyIndexOffset -= 4;
        // The new slot goes last: the others move down one.
        std::memmove(bytes.data() + h->KeyIndexOffset, bytes.data() + h->KeyIndexOffset + 4,
                     4 * size_t{h->KeyCount});
        // A slot is 32 bits wide: the entry's offset in the low half and the key hint in the high
        // half. Uses the old KeyCount as the index, so the count is raised afterwards.
        h->SetSlot(h->KeyCount, uint16_t(at), kRefs3NoKeyHint);
        h->KeyCount += 1;
        // The slot is paid for along with the entry: a leaf entry costs 32 + 4 = 36 bytes.
        h->FreeBytes -= size + 4;
    }
    // Walks the slots, not the storage, so the answer is the logical key order even when deletes
    // have left holes between the entries.
    std::vector<uint64_t> Keys() {
        std::vector<uint64_t> keys;
        for (uint32_t i = 0; i < header()->KeyCount; ++i) {
            uint64_t k;
            std::memcpy(&k, header()->EntryAt(i)->KeyBytes(), 8);
            uint64_t value;
            std::memcpy(&value, header()->EntryAt(i)->DataBytes(), 8);
            EXPECT_EQ(value, k * 10);
            keys.push_back(k);
        }
        return keys;
    }
    std::vector<uint8_t> bytes;
    uint32_t dataLength;
};

TEST(Refs3BucketEdits, DeleteCompressAndMove) {
    Bucket b(512);
    for (uint64_t k : {10, 20, 30, 40}) {
        b.Add(k);
    }
    const uint32_t freeBefore = b.header()->FreeBytes;
    bool end = true;
    // Index 1 is key 20, an entry in the middle of the area. `end` was set to true beforehand so
    // that the call has to clear it.
    ASSERT_EQ(Refs3DeleteSimpleForUndo(b.header(), nullptr, 1, &end), api::kOk);
    EXPECT_FALSE(end);
    EXPECT_EQ(b.Keys(), (std::vector<uint64_t>{10, 30, 40}));
    EXPECT_EQ(b.header()->FreeBytes, freeBefore + 36);
    EXPECT_EQ(b.header()->EntryEnd, 40u + 4 * 32);  // not the last entry: the area stays
    // The last entry placed: the area shrinks.
    ASSERT_EQ(Refs3DeleteSimpleForUndo(b.header(), nullptr, 2, &end), api::kOk);
    // Key 40 was the highest entry, so the end drops from 168 to 136. The hole that key 20 left
    // below it remains: three entry spaces for two live keys.
    EXPECT_EQ(b.header()->EntryEnd, 40u + 3 * 32);
    // Two keys are left, so index 2 is past the last slot; this is answered as corruption and not
    // as a bad parameter.
    EXPECT_EQ(Refs3DeleteSimpleForUndo(b.header(), nullptr, 2, &end), api::kNtCorruptTable);
    // Compressed: the live entries sit one after another, slots follow.
    ASSERT_EQ(Refs3CompressIndexBucket(b.header()), api::kOk);
    // Compressing closes the hole: 40 bytes of header and two entries of 32 make 104.
    EXPECT_EQ(b.header()->EntryEnd, 40u + 2 * 32);
    EXPECT_EQ(b.Keys(), (std::vector<uint64_t>{10, 30}));
    EXPECT_EQ(b.header()->CheckBucket(512), api::kOk);

    // Two entries of another bucket appended with key hints.
    Bucket target(512, kRefs3BucketKeyHints);
    // A hint is the key less this base, kept in the slot's high half: key 10 gives 5 and key 30
    // gives 25, as checked below.
    target.header()->KeyHintBase = 5;
    target.Add(1);
    ASSERT_EQ(Refs3MoveIndexEntriesCollateHigh(target.header(), b.header(), 2, true), api::kOk);
    EXPECT_EQ(target.Keys(), (std::vector<uint64_t>{1, 10, 30}));
    EXPECT_EQ(target.header()->Slot(1) >> 16, 5u);
    EXPECT_EQ(target.header()->Slot(2) >> 16, 25u);
    // 512 bytes less the 40 of the header and three times 36 for entry and slot leave 364.
    EXPECT_EQ(target.header()->FreeBytes, 512u - 40 - 3 * 36);
    EXPECT_EQ(target.header()->CheckBucket(512), api::kOk);
    // Without collation no hints.
    Bucket plain(512, kRefs3BucketKeyHints);
    ASSERT_EQ(Refs3MoveIndexEntriesCollateHigh(plain.header(), b.header(), 1, false), api::kOk);
    EXPECT_EQ(plain.header()->Slot(0) >> 16, kRefs3NoKeyHint);
    // Too many for the room: nothing changes.
    Bucket tiny(40 + 36 + 20);
    tiny.Add(2);
    const std::vector<uint8_t> before = tiny.bytes;
    EXPECT_EQ(Refs3MoveIndexEntriesCollateHigh(tiny.header(), b.header(), 2, false),
              api::kNtBufferTooSmall);
    // The whole buffer is compared, so the room has to be checked for both entries before the
    // first byte is written.
    EXPECT_EQ(tiny.bytes, before);
    // The source has two entries, so asking for three is wrong in itself. There is no room either,
    // which shows that the count is checked before the space.
    EXPECT_EQ(Refs3MoveIndexEntriesCollateHigh(tiny.header(), b.header(), 3, false),
              api::kNtCorruptTable);
}

// In an inner bucket the end flag moves to the new last entry.
TEST(Refs3BucketEdits, EndFlagOfAnInnerBucket) {
    Bucket inner(512, kRefs3BucketInner, 1);
    inner.Add(10);
    inner.Add(20, kRefs3EntryEnd);
    Bucket source(512, kRefs3BucketInner, 1);
    // The new key comes without the end flag, so after the move the flag on the last entry must
    // have been set by the call.
    source.Add(30);
    ASSERT_EQ(Refs3MoveIndexEntriesCollateHigh(inner.header(), source.header(), 1, false),
              api::kOk);
    EXPECT_FALSE(inner.header()->EntryAt(1)->IsEnd());
    EXPECT_TRUE(inner.header()->EntryAt(2)->IsEnd());
    bool end = false;
    // The deleted entry is the one that carries the end flag, and `end` reports that; it starts as
    // false so that the call has to set it.
    ASSERT_EQ(Refs3DeleteSimpleForUndo(inner.header(), nullptr, 2, &end), api::kOk);
    EXPECT_TRUE(end);
}

// ---- table paths ----

TEST(Refs3TablePaths, ComponentsAndTheirBounds) {
    // A path at offset 8: two components; the value-pointer array at 8 from
    // the path, the components behind it.
    std::vector<uint8_t> buffer(8 + 8 + 16 + 12 + 16, 0);
    // Takes offsets from the start of the buffer, while the numbers stored in the path count from
    // the path itself, 8 bytes further on. Component 0 at 24 is thus at buffer offset 32 and ends
    // at 44; component 1 at 36 is at 44 and ends at 60, exactly the buffer's size.
    auto put = [&](uint32_t at, uint32_t v) { std::memcpy(buffer.data() + at, &v, 4); };
    put(8, 2);
    put(12, 8);
    put(16, 24);  // component 0 at 24 from the path, 12 bytes
    put(20, 12);
    put(24, 36);  // component 1 at 36, 16 bytes
    put(28, 16);
    const uint8_t* vp = nullptr;
    const uint8_t* component = nullptr;
    struct Case {
        // `length` is the size the function is told, so the cases can cut the buffer short without
        // changing it. With 59 component 1 loses its last byte, with 20 the array entry at 16 to
        // 23 is cut, and with 12 the head at 8 to 15. An index out of range is the caller's
        // mistake and gets a different status from damaged data.
        uint32_t length, index;
        Result want;
        uint32_t componentAt;
    };
    const Case cases[] = {
        {uint32_t(buffer.size()), 0, api::kOk, 8 + 24},
        {uint32_t(buffer.size()), 1, api::kOk, 8 + 36},
        {uint32_t(buffer.size()), 2, api::kNtInvalidParameter, 0},  // index = count
        {uint32_t(buffer.size()) - 1, 1, api::kNtDiskCorrupt, 0},   // component leaves the buffer
        {20, 0, api::kNtDiskCorrupt, 0},                            // the array leaves it
        {12, 0, api::kNtDiskCorrupt, 0},                            // the path's head leaves it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetTableKeyComponent(buffer.data(), c.length, 8, c.index, &vp, &component),
                  c.want)
            << c.length << " " << c.index;
        if (c.want == api::kOk) {
            EXPECT_EQ(component, buffer.data() + c.componentAt);
            // The second output points at the component's own array entry: the array starts at 8 +
            // 8 = 16 and an entry is 8 bytes long.
            EXPECT_EQ(vp, buffer.data() + 16 + 8 * c.index);
        }
    }
    put(20, 11);  // a component shorter than 12 bytes
    EXPECT_EQ(GetTableKeyComponent(buffer.data(), uint32_t(buffer.size()), 8, 0, &vp, &component),
              api::kNtDiskCorrupt);
}

// ---- bound sets and dirty tables ----

TEST(Refs3Bindable, PayloadCopyLastBoundListAndEmbedDepth) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    api::IBaseMemoryManager* mm = v.mm();
    SmsBindable a(mm), b(mm), c(mm);
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(a.SetIdentifier(nullptr, 0x42, payload, 5), api::kOk);
    ASSERT_EQ(a.CopyObjectTablePayload(), api::kOk);
    ASSERT_EQ(a.m_payloadCopyLength, 5u);
    EXPECT_EQ(std::memcmp(a.m_payloadCopy, payload, 5), 0);
    EXPECT_EQ(a.m_valueCopy, 0x42u);
    v.vol.memory.allow = 0;
    // The old copy is given up even when the new one cannot be allocated, so m_payloadCopy is null
    // afterwards and does not show outdated data.
    EXPECT_EQ(a.CopyObjectTablePayload(), api::kErrNoMemory);
    v.vol.memory.allow = -1;
    EXPECT_EQ(a.m_payloadCopy, nullptr);

    a.AddToLastBoundList(&b);
    a.AddToLastBoundList(&c);
    // The list puts new members in front. Adding `b` again neither duplicates it nor moves it
    // forward, so `c` stays first with `b` behind it.
    a.AddToLastBoundList(&b);  // once only
    EXPECT_EQ(a.m_lastBound, &c);
    EXPECT_EQ(c.m_lastBoundNext, &b);
    EXPECT_EQ(b.m_lastBoundNext, nullptr);
    // Besides emptying the list, this resets each member's link and mark, without which a later
    // add would take the member for one already listed.
    a.UnbindLastBoundList();
    EXPECT_EQ(a.m_lastBound, nullptr);
    EXPECT_EQ(c.m_lastBoundNext, nullptr);
    EXPECT_FALSE(b.m_onLastBoundList);
    EXPECT_FALSE(c.m_onLastBoundList);

    // The embed depth of a chain: 0 empty, else the deepest composite's.
    SmsDirtyTableEntries entries;
    EXPECT_EQ(entries.CalculateHighestEmbedDepth(), 0u);
    const SmsSchemaAndProperty schema = Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    const LcnTuple tuple{{400, 401, 402, 403}};
    CmsBPlusTable* top = v.vol.fs->ProduceBTableObject(&schema, nullptr, &tuple, 4, false);
    ASSERT_NE(top, nullptr);
    const SmsSchemaAndProperty child =
        Refs3BuiltInSchema(9, 1, 0, 0x160, 0x60, 0, 0x4000, 0x1000, 0);
    const uint8_t key[2] = {1, 2};
    CmsBPlusTable* inner =
        v.vol.fs->ProduceEmbeddedBTable(&child, top, CmsKey{2, key}, top, true, true);
    ASSERT_NE(inner, nullptr);
    // The parent is `inner` but the owner is still `top`: depth follows the parent, so this table
    // lies two levels down.
    CmsBPlusTable* deeper =
        v.vol.fs->ProduceEmbeddedBTable(&child, inner, CmsKey{2, key}, top, true, true);
    ASSERT_NE(deeper, nullptr);
    // The deepest table sits in the middle of the chain, so a result taken from the first or the
    // last entry alone would be wrong.
    for (CmsBPlusTable* t : {top, deeper, inner}) {
        SmsDirtyTableEntry* e = entries.Append(mm);
        ASSERT_NE(e, nullptr);
        // The entry gets a plain pointer without an AddRef. Our own references keep the tables
        // alive, so the chain is emptied before they are released.
        e->Table = t;
    }
    EXPECT_EQ(entries.CalculateHighestEmbedDepth(), 2u);
    entries.PurgeTablesInDirtyTableList(v.ctx());
    entries.Clear(mm);
    deeper->Release();
    inner->Release();
    top->Release();
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// Each allocation refused in turn while the trash is made and a stream
// table added: out of memory comes back, nothing is left half made and the
// sanitizer sees every byte again.
TEST(Refs3Trash, OutOfMemoryPaths) {
    bool made = false;
    for (int64_t allow = 0; allow < 400 && !made; ++allow) {
        // A new volume for each limit, so a failed attempt cannot leave state behind that would
        // help or harm the next one.
        TrashVolume t;
        ASSERT_TRUE(t.ok());
        TestTrash trash(t.v, &t.onDisk);
        t.v.vol.memory.allow = allow;
        const Result st = trash.Init(t.ctx(), false);
        // Lifted before anything else, as Shutdown and the volume's teardown are not part of what
        // is tried here.
        t.v.vol.memory.allow = -1;
        if (st == api::kOk) {
            made = true;
            EXPECT_TRUE(trash.IsReady());
        } else {
            EXPECT_FALSE(trash.IsReady()) << allow;
            EXPECT_EQ(trash.Table(), nullptr) << allow;
        }
        // Shutdown has to succeed after a failed Init as well, when there is no table to close.
        ASSERT_EQ(trash.Shutdown(t.ctx()), api::kOk);
        t.ctx()->Release();
    }
    // Without this the test could pass on failures alone, if 400 allocations were not enough for
    // Init.
    EXPECT_TRUE(made);

    TrashVolume t;
    ASSERT_TRUE(t.ok());
    TestTrash trash(t.v, &t.onDisk);
    ASSERT_EQ(trash.Init(t.ctx(), false), api::kOk);
    const SmsSchemaAndProperty schema = Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    const LcnTuple tuple{{300, 301, 302, 303}};
    CmsBPlusTable* stream = t.v.vol.fs->ProduceBTableObject(&schema, nullptr, &tuple, 4, false);
    ASSERT_NE(stream, nullptr);
    // With 0 the first allocation of AddStreamTable is refused, with 1 the second. Either way the
    // list stays empty and the stream table keeps just our reference, so the same table serves
    // both rounds.
    for (int64_t allow : {0, 1}) {
        t.v.vol.memory.allow = allow;
        EXPECT_EQ(trash.AddStreamTable(t.ctx(), RANGE{1, 2}, stream, nullptr), api::kErrNoMemory);
        t.v.vol.memory.allow = -1;
        EXPECT_EQ(trash.EntryCount(), 0u);
        EXPECT_EQ(stream->RefCount(), 1);
    }
    ASSERT_EQ(trash.Shutdown(t.ctx()), api::kOk);
    stream->Release();
    t.ctx()->Release();
}

}  // namespace
}  // namespace VOZD
