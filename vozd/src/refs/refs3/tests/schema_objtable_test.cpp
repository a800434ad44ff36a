// The object table on the kit's volume: the record layout and its readers,
// the records written, pre-copied, updated and read back (again after the
// pages went to the device), the counter of object numbers, the
// reservations by tree height and the volume's reservation counters, and
// the parent-child table until it is doomed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/tests/schema_tables_kit.h"

namespace VOZD {
namespace {

using schema_test::RootReference;
using schema_test::SchemaVolume;

// A reference of a tuple and a CRC-64 blob of eight bytes (48 bytes).
std::vector<uint8_t> Reference(uint64_t first, uint64_t fill = 0x1122334455667788ull) {
    // Four 8-byte cluster numbers fill bytes 0-31, the checksum header starts at 32 and its
    // entries at 40: 32 + 8 + 8 = 48.
    std::vector<uint8_t> r(48, 0);
    const LcnTuple tuple{{first, first + 1, first + 2, first + 3}};
    std::memcpy(r.data(), &tuple, 32);
    r[32 + 2] = 2;  // checksum kind
    r[32 + 3] = 8;  // entries at 8
    r[32 + 4] = 8;  // eight bytes of entries
    std::memcpy(r.data() + 40, &fill, 8);
    return r;
}

// The result points into the vector, so it holds only while the vector lives and is not resized.
const LcnWithChecksum* AsReference(const std::vector<uint8_t>& r) {
    return reinterpret_cast<const LcnWithChecksum*>(r.data());
}

// Checks the bytes of a formatted record at fixed offsets rather than through the structs, so a
// shifted field shows up even if writer and reader shift together.
TEST(Refs3ObjectRecord, LayoutOfAFormattedRecord) {
    // The head's size fixes where the reference starts: the checks below look for it at byte 32 of
    // the value.
    static_assert(sizeof(SmsObjectRecordHead) == 32);
    static_assert(sizeof(SmsParentChildRow) == 32);
    refs3_test::Volume vol;
    ASSERT_TRUE(vol.ok());
    CmsRowWithBuffer row(&vol.memory);
    const std::vector<uint8_t> ref = Reference(0x40);
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    const SmsLsn lsn = 0x0000000700000123ull;
    const SmsBigIdentifier id{0, 0x600};
    ASSERT_EQ(CmsObjectTable::FormatObjectRecord(&row, id, AsReference(ref), &lsn, 5, payload),
              api::kOk);
    ASSERT_EQ(row.Row.Key.Length, 16u);
    EXPECT_EQ(std::memcmp(row.Row.Key.Data, &id, 16), 0);
    // The value: 5 + 200 rounded up to 8.
    ASSERT_EQ(row.Row.ValueLength, 208u);
    const uint8_t* v = row.Row.Value;
    auto u32 = [&](uint32_t at) {
        uint32_t x;
        std::memcpy(&x, v + at, 4);
        return x;
    };
    uint64_t lsnAt24;
    std::memcpy(&lsnAt24, v + 24, 8);
    // The first byte is 2 and the seven after it are zero; the offsets and lengths start at byte
    // 8.
    EXPECT_EQ(v[0], 2);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(v[i], 0) << i;
    }
    // Where the LSN lies (24), the reference's length (48), where the payload lies (200) and its
    // length (5). The length is the true one, not the padded one.
    EXPECT_EQ(u32(8), 24u);
    EXPECT_EQ(u32(12), 48u);
    EXPECT_EQ(u32(16), 200u);
    EXPECT_EQ(u32(20), 5u);
    EXPECT_EQ(lsnAt24, lsn);
    EXPECT_EQ(std::memcmp(v + 32, ref.data(), ref.size()), 0);
    // The reference ends at 32 + 48 = 80; the rest of its area up to the payload at 200 has to be
    // zero, not leftover memory.
    for (uint32_t i = 32 + 48; i < 200; ++i) {
        ASSERT_EQ(v[i], 0) << i;
    }
    EXPECT_EQ(std::memcmp(v + 200, payload, 5), 0);
    // The helpers read it back.
    uint32_t length = 0;
    // The returned pointer aims into the row itself, so it is good only as long as the row's
    // buffer.
    const uint8_t* found = CmsObjectTable::GetPayloadBufferFromRow(row.Row, &length);
    ASSERT_EQ(length, 5u);
    EXPECT_EQ(found, v + 200);
    // A reference whose blob is too long for the 168-byte area is refused.
    std::vector<uint8_t> big(40 + 136, 0);
    // The entries start at 8 and run for 136 bytes, so the reference needs 32 + 8 + 136 = 176
    // bytes, 8 more than fit.
    big[32 + 3] = 8;
    big[32 + 4] = 136;
    EXPECT_EQ(CmsObjectTable::FormatObjectRecord(&row, id, AsReference(big), &lsn, 0, nullptr),
              api::kNtInvalidParameter);
}

// The length alone selects the format: up to 52 bytes a value is a bare reference, from 53 on it
// is a record with a head. Both must then pass bounds checks before a view is handed out.
TEST(Refs3ObjectRecord, ValuesAreReadByTheirLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> value;
        Result want;
        SmsLsn lsn;
        uint32_t payloadLength;
        uint64_t firstLcn;
    };
    std::vector<uint8_t> shortRow = Reference(0x80);
    // The four bytes added here do not count as part of the reference: RootLength is still
    // expected to be 48.
    shortRow.resize(52, 0);  // 52 bytes: a bare reference however long
    std::vector<uint8_t> record(256, 0);
    record[0] = 2;
    const uint32_t lsnOffset = 24, payloadOffset = 200, payloadLength = 9;
    std::memcpy(record.data() + 8, &lsnOffset, 4);
    std::memcpy(record.data() + 16, &payloadOffset, 4);
    std::memcpy(record.data() + 20, &payloadLength, 4);
    const SmsLsn lsn = 77;
    std::memcpy(record.data() + 24, &lsn, 8);
    const std::vector<uint8_t> ref = Reference(0x90);
    std::memcpy(record.data() + 32, ref.data(), ref.size());
    // One byte above the bare limit, so it is read as a record, yet its reference at 32 would need
    // to reach byte 80.
    std::vector<uint8_t> at53 = record;
    at53.resize(53);
    // Clears the payload's offset and length, so that the payload cannot be the reason for the
    // refusal.
    std::memset(at53.data() + 16, 0, 8);  // no payload
    // Changes one 32-bit field of the good record, so each case built from it has a single cause
    // to fail.
    auto spoiled = [&](uint32_t at, uint32_t value) {
        std::vector<uint8_t> r = record;
        std::memcpy(r.data() + at, &value, 4);
        return r;
    };
    // The value has 256 bytes. An LSN at 250 would end at 258, a payload of 57 from 200 at 257,
    // each just past the end. Offset 68 is the checksum length inside the reference that starts at
    // 32.
    const Case cases[] = {
        {"52 bytes", shortRow, api::kOk, 0, 0, 0x80},
        {"a record", record, api::kOk, 77, 9, 0x90},
        {"53 bytes, no payload", at53, api::kNtFileCorrupt, 0, 0, 0},
        {"LSN offset past the value", spoiled(8, 250), api::kNtFileCorrupt, 0, 0, 0},
        {"payload past the value", spoiled(20, 57), api::kNtFileCorrupt, 0, 0, 0},
        {"payload offset huge", spoiled(16, 0xFFFFFFF0u), api::kNtFileCorrupt, 0, 0, 0},
        {"checksums past the value", spoiled(32 + 32 + 4, 0x1000), api::kNtFileCorrupt, 0, 0, 0},
        {"short row with a long blob",
         [&] {
             // Entries at 40 with 16 bytes end at 56, past the row's 52.
             std::vector<uint8_t> r = shortRow;
             r[32 + 4] = 16;
             return r;
         }(),
         api::kNtFileCorrupt, 0, 0, 0},
        {"shorter than a reference", std::vector<uint8_t>(39, 0), api::kNtFileCorrupt, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SmsObjectRecordView view;
        ASSERT_EQ(Refs3ParseObjectRecord(c.value.data(), uint32_t(c.value.size()), &view), c.want)
            << c.what;
        // After a refusal the view is not looked at, so the zeros in those rows of the table are
        // not expectations.
        if (c.want != api::kOk) {
            continue;
        }
        EXPECT_EQ(view.Lsn, c.lsn) << c.what;
        EXPECT_EQ(view.PayloadLength, c.payloadLength) << c.what;
        // A record without payload must give a null pointer, not one to the end of the value.
        EXPECT_EQ(view.Payload == nullptr, c.payloadLength == 0) << c.what;
        uint64_t lcn;
        std::memcpy(&lcn, view.Root, 8);
        EXPECT_EQ(lcn, c.firstLcn) << c.what;
        EXPECT_EQ(view.RootLength, 48u) << c.what;
    }
}

// Plain arithmetic, no volume needed: what a number of updates requires, and how much is still to
// be reserved.
TEST(Refs3ObjectTableReserve, ArithmeticAsTables) {
    struct Case {
        uint64_t count;
        uint32_t perPage, height;
        uint64_t needed;
    };
    // The need is count x clusters per page x (height + 1), one page for each level: 2 x 4 x 2 =
    // 16 and 3 x 1 x 3 = 9. No updates need nothing, whatever the height.
    const Case required[] = {{1, 4, 0, 4}, {2, 4, 1, 16}, {3, 1, 2, 9}, {0, 4, 3, 0}};
    for (const Case& c : required) {
        EXPECT_EQ(Refs3RequiredReserve(c.count, c.perPage, c.height), c.needed);
    }
    struct Short {
        uint64_t needed, current;
        uint32_t perPage;
        uint64_t amount;
    };
    // Two copies of height 1, four clusters a page, one pending update:
    // 2 x 4 x 2 x 2 = 32 in all; with 30 held it asks for 4.
    const Short shortfalls[] = {
        {32, 30, 4, 4}, {32, 32, 4, 0}, {32, 40, 4, 0},
        {32, 0, 4, 32}, {33, 0, 4, 36}, {5, 4, 1, 1},
    };
    // The shortfall is rounded up to whole pages: 32 - 30 = 2 becomes 4, and 33 becomes 36.
    // Holding more than needed, as in 32 against 40, gives 0 and must not wrap below zero.
    for (const Short& s : shortfalls) {
        EXPECT_EQ(Refs3ReserveShortfall(s.needed, s.current, s.perPage), s.amount)
            << s.needed << " " << s.current;
    }
}

// Adding touches just the table's counter. Removing takes from that counter first and the rest
// from ByOperations, each stopping at 0.
TEST(Refs3ObjectTableReserve, VolumeCountersAndTheirShortfall) {
    refs3_test::Volume vol;
    ASSERT_TRUE(vol.ok());
    SmsVolumeReservations& r = vol.fs->Reservations();
    struct Case {
        const char* what;
        uint64_t counter, balance, amount;
        bool add;
        uint64_t counterAfter, balanceAfter;
    };
    // Removing 10 with 4 held leaves 6 for the balance, so 100 becomes 94; with a balance of 3
    // those same 6 bring it to 0 instead of wrapping around.
    const Case cases[] = {
        {"add", 4, 100, 10, true, 14, 100},
        {"remove within", 14, 100, 10, false, 4, 100},
        {"remove 10 of 4", 4, 100, 10, false, 0, 94},
        {"remove past the balance", 4, 3, 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        for (bool objectTable : {true, false}) {
            // A reference to the live counter, so the value checked below is the one the volume
            // changed.
            uint64_t& counter = objectTable ? r.ObjectTable : r.ParentChild;
            counter = c.counter;
            r.ByOperations = c.balance;
            if (objectTable) {
                c.add ? vol.fs->AddReservationForObjectTableUpdate(c.amount)
                      : vol.fs->RemoveReservationForObjectTableUpdate(c.amount);
            } else {
                c.add ? vol.fs->AddReservationForParentChildTableUpdate(c.amount)
                      : vol.fs->RemoveReservationForParentChildTableUpdate(c.amount);
            }
            EXPECT_EQ(counter, c.counterAfter) << c.what;
            EXPECT_EQ(r.ByOperations, c.balanceAfter) << c.what;
        }
    }
    // The invented values stand for no real reservation, so they are cleared before the volume is
    // torn down.
    r = SmsVolumeReservations{};
}

// A volume with the schema table's core set, the object table and the
// parent-child table made new.
class ObjectTableVolume {
public:
    // The order matters: the core schemas come first, and the volume learns of the object table
    // before its tables are made. A failed step leaves ok() false, which each test checks before
    // going on.
    explicit ObjectTableVolume(uint32_t clusterSize = 4096) : v(clusterSize) {
        if (!v.ok() || v.schemas->InitializePhase1(v.ctx()) != api::kOk) {
            return;
        }
        objects = std::make_unique<CmsObjectTable>(v.mm(), v.vol.fs);
        v.vol.fs->SetObjectTable(objects.get());
        if (objects->InitializeTable(v.ctx(), false, first.get(), second.get(), TierMediaAny) !=
                api::kOk ||
            objects->InitializeParentChildTable(v.ctx(), false, link.get(), TierMediaAny) !=
                api::kOk) {
            return;
        }
        m_ok = true;
    }
    // The volume holds a plain pointer to the object table, so it is cleared before the table is
    // destroyed. `v` is declared first and therefore outlives the other members.
    ~ObjectTableVolume() {
        if (v.vol.fs != nullptr) {
            v.vol.fs->SetObjectTable(nullptr);
        }
        objects.reset();
    }
    bool ok() const { return m_ok; }
    CmsTrCtx* ctx() { return v.ctx(); }

    SchemaVolume v;
    RootReference first, second, link;
    std::unique_ptr<CmsObjectTable> objects;

private:
    bool m_ok = false;
};

// The result borrows the vector's bytes: the vector has to outlive it, and it must not be freed
// through the memory manager. An empty vector gives a null pointer with length 0.
CmsData Payload(std::vector<uint8_t>& bytes) {
    CmsData d;
    d.Length = uint32_t(bytes.size());
    d.Data = bytes.empty() ? nullptr : bytes.data();
    return d;
}

// Follows one record through its life: reserved, added, read, pre-copied, rewritten, and read
// again by a second table object. The pending count is checked along the way, as each reservation
// has to be matched by one change.
TEST(Refs3ObjectTable, RecordsAddedPreCopiedUpdatedAndReadBack) {
    ObjectTableVolume t;
    ASSERT_TRUE(t.ok());
    CmsTrCtx* ctx = t.ctx();
    CmsObjectTable& o = *t.objects;
    ASSERT_NE(o.Table(), nullptr);
    EXPECT_EQ(o.Table()->FirstIdentifier(), (SmsBigIdentifier{0, 2}));
    EXPECT_EQ(o.Table()->SecondIdentifier(), (SmsBigIdentifier{0, 4}));
    ASSERT_NE(o.ParentChildTable(), nullptr);

    const SmsBigIdentifier id{0, 0x600};
    const std::vector<uint8_t> ref = Reference(0x100);
    std::vector<uint8_t> payloadBytes = {9, 8, 7};
    CmsData payload = Payload(payloadBytes);
    // The reservation raises the pending count to 1 and the add brings it back to 0.
    ASSERT_EQ(o.ReserveForObjectTableUpdate(ctx), api::kOk);
    EXPECT_EQ(o.PendingUpdates(), 1);
    ASSERT_EQ(o.AddIdentifierAtLcn(ctx, id, AsReference(ref), 0x55, &payload, nullptr), api::kOk);
    EXPECT_EQ(o.PendingUpdates(), 0);
    // Added twice: the row is there.
    EXPECT_EQ(o.AddIdentifierAtLcn(ctx, id, AsReference(ref), 0x55, &payload, nullptr),
              kNtRowExists);
    EXPECT_EQ(o.PendingUpdates(), 0);  // never below 0

    RootReference root;
    SmsLsn lsn = 0;
    CmsData got;
    ASSERT_EQ(o.GetObjectRecordOfIdentifier(ctx, 0x600, root.get(), sizeof(root.bytes), &lsn, &got),
              api::kOk);
    EXPECT_EQ(std::memcmp(root.bytes, ref.data(), ref.size()), 0);
    EXPECT_EQ(lsn, 0x55u);
    ASSERT_EQ(got.Length, 3u);
    EXPECT_EQ(std::memcmp(got.Data, payloadBytes.data(), 3), 0);
    // The read allocated this payload from the volume's manager, so the caller has to give it back
    // there.
    got.Free(t.v.mm());
    uint64_t lcn = 0;
    ASSERT_EQ(o.GetLcnOfIdentifier(ctx, id, &lcn), api::kOk);
    EXPECT_EQ(lcn, 0x100u);
    bool found = false;
    ASSERT_EQ(o.GetLastFlushedLsnOfIdentifier(ctx, id, &lsn, &found), api::kOk);
    EXPECT_TRUE(found);
    EXPECT_EQ(lsn, 0x55u);
    // A reference room too small for the blob.
    EXPECT_EQ(o.GetObjectRecordOfIdentifier(ctx, 0x600, root.get(), 40, nullptr, nullptr),
              api::kNtBufferTooSmall);
    // Missing rows.
    EXPECT_EQ(o.GetObjectRecordOfIdentifier(ctx, 0x601, nullptr, 0, nullptr, nullptr),
              api::kNtNotFound);
    // Unlike the full read above, this one treats a missing identifier as an answer: kOk, `found`
    // false, and the LSN set to 0 over the 0x55 left from before.
    ASSERT_EQ(o.GetLastFlushedLsnOfIdentifier(ctx, SmsBigIdentifier{0, 0x601}, &lsn, &found),
              api::kOk);
    EXPECT_FALSE(found);
    EXPECT_EQ(lsn, 0u);

    // A pre-copy with an empty payload keeps the stored one; with a longer
    // one the row grows at once.
    ASSERT_EQ(o.ReserveForObjectTableUpdate(ctx), api::kOk);
    CmsData empty;
    // A pre-copy counts as the reserved update being carried out, just as an add does.
    ASSERT_EQ(o.PreCowIdentifier(ctx, id, &empty, nullptr), api::kOk);
    EXPECT_EQ(o.PendingUpdates(), 0);
    ASSERT_EQ(o.GetObjectRecordOfIdentifier(ctx, 0x600, nullptr, 0, nullptr, &got), api::kOk);
    EXPECT_EQ(got.Length, 3u);
    got.Free(t.v.mm());
    std::vector<uint8_t> longer(40, 0xAB);
    CmsData longPayload = Payload(longer);
    ASSERT_EQ(o.PreCowIdentifier(ctx, id, &longPayload, nullptr), api::kOk);
    ASSERT_EQ(o.GetObjectRecordOfIdentifier(ctx, 0x600, root.get(), sizeof(root.bytes), &lsn, &got),
              api::kOk);
    // The value grows from 208 bytes (203 rounded up) to 240, while LSN and reference come over
    // unchanged.
    EXPECT_EQ(got.Length, 40u);
    EXPECT_EQ(lsn, 0x55u);  // kept from the old row
    EXPECT_EQ(std::memcmp(root.bytes, ref.data(), ref.size()), 0);
    got.Free(t.v.mm());
    // A pre-copy of a missing row leaves the pending count alone.
    ASSERT_EQ(o.ReserveForObjectTableUpdate(ctx), api::kOk);
    EXPECT_EQ(o.PreCowIdentifier(ctx, SmsBigIdentifier{0, 0x777}, &empty, nullptr),
              api::kNtNotFound);
    EXPECT_EQ(o.PendingUpdates(), 1);
    // The failed pre-copy left its reservation pending, so the count is settled by hand before
    // going on.
    o.UpdateCarriedOut();

    // The tree update's rewrite: a new root and LSN.
    const std::vector<uint8_t> moved = Reference(0x200, 0x99);
    ASSERT_EQ(o.UpdateIdentifierLcn(ctx, id, AsReference(moved), 0x66, &longPayload, nullptr),
              api::kOk);
    ASSERT_EQ(o.GetLcnOfIdentifier(ctx, id, &lcn), api::kOk);
    EXPECT_EQ(lcn, 0x200u);
    // An update changes an existing row and does not add a missing one.
    EXPECT_EQ(o.UpdateIdentifierLcn(ctx, SmsBigIdentifier{0, 0x778}, AsReference(moved), 1, nullptr,
                                    nullptr),
              api::kNtNotFound);

    // A bare reference of 48 bytes (an older writer's row) reads with LSN 0
    // and no payload.
    const SmsBigIdentifier old{0, 0x650};
    CmsRow bare(&old, 16, moved.data(), uint32_t(moved.size()));
    // Goes straight to the table, past the record formatting, so the stored value is the 48 bare
    // bytes.
    ASSERT_EQ(o.Table()->AddToIndex(ctx, &bare, 50, 0, nullptr, nullptr, nullptr, 0), api::kOk);
    // Set to 1 so that the 0 expected below shows that the read wrote the LSN.
    lsn = 1;
    ASSERT_EQ(o.GetObjectRecordOfIdentifier(ctx, 0x650, root.get(), sizeof(root.bytes), &lsn, &got),
              api::kOk);
    EXPECT_EQ(lsn, 0u);
    EXPECT_EQ(got.Length, 0u);
    EXPECT_EQ(got.Data, nullptr);
    // Its pre-copy grows it into a record that keeps the reference.
    ASSERT_EQ(o.PreCowIdentifier(ctx, old, &empty, nullptr), api::kOk);
    CmsRowWithBuffer out(t.v.mm());
    const CmsKey oldKey{16, reinterpret_cast<const uint8_t*>(&old)};
    ASSERT_EQ(o.Table()->FindInIndex(ctx, &oldKey, &out, 0, nullptr), api::kOk);
    // 200 bytes are the head and the whole reference area with no payload behind them.
    EXPECT_EQ(out.Row.ValueLength, 200u);
    ASSERT_EQ(o.GetLcnOfIdentifier(ctx, old, &lcn), api::kOk);
    EXPECT_EQ(lcn, 0x200u);
    ASSERT_EQ(ctx->Commit(), api::kOk);

    // Opened again from the device: the counter is the last identifier.
    RootReference firstOnDisk, secondOnDisk;
    // Taken after the commit, when the last change is in. The two references are all the second
    // table object gets to find its roots.
    t.v.ReferenceOf(o.Table()->FirstCopy(), &firstOnDisk);
    t.v.ReferenceOf(o.Table()->SecondCopy(), &secondOnDisk);
    ctx->Release();
    CmsObjectTable again(t.v.mm(), t.v.vol.fs);
    ASSERT_EQ(again.InitializeTable(ctx, true, firstOnDisk.get(), secondOnDisk.get(), TierMediaAny),
              api::kOk);
    // The highest key in the table is the bare row's 0x650, not the 0x600 of the record updated
    // most.
    EXPECT_EQ(again.LastObjectId(), (SmsBigIdentifier{0, 0x650}));
    ASSERT_EQ(
        again.GetObjectRecordOfIdentifier(ctx, 0x600, root.get(), sizeof(root.bytes), &lsn, &got),
        api::kOk);
    // The values of the later rewrite, not the 0x55 and three bytes first added.
    EXPECT_EQ(lsn, 0x66u);
    EXPECT_EQ(got.Length, 40u);
    got.Free(t.v.mm());
    ctx->Release();
}

// Opening keeps the last key only above 0x4FF; an empty table counts 0.
TEST(Refs3ObjectTable, CounterTakenFromTheLastKey) {
    // An empty table, the last number that is not kept, and the first one that is.
    for (uint64_t last : {uint64_t{0}, uint64_t{0x4FF}, uint64_t{0x500}}) {
        ObjectTableVolume t;
        ASSERT_TRUE(t.ok());
        CmsTrCtx* ctx = t.ctx();
        CmsObjectTable& o = *t.objects;
        const std::vector<uint8_t> ref = Reference(0x100);
        if (last != 0) {
            ASSERT_EQ(o.AddIdentifierAtLcn(ctx, SmsBigIdentifier{0, last}, AsReference(ref), 0,
                                           nullptr, nullptr),
                      api::kOk);
        }
        ASSERT_EQ(ctx->Commit(), api::kOk);
        RootReference a, b;
        t.v.ReferenceOf(o.Table()->FirstCopy(), &a);
        t.v.ReferenceOf(o.Table()->SecondCopy(), &b);
        ctx->Release();
        CmsObjectTable again(t.v.mm(), t.v.vol.fs);
        // A value no case expects, so the check also shows that opening replaces the counter, even
        // where the result is 0.
        again.SetLastObjectId(SmsBigIdentifier{5, 5});
        ASSERT_EQ(again.InitializeTable(ctx, true, a.get(), b.get(), TierMediaAny), api::kOk);
        const SmsBigIdentifier want = last > 0x4FF ? SmsBigIdentifier{0, last} : SmsBigIdentifier{};
        EXPECT_EQ(again.LastObjectId(), want) << std::hex << last;
        ctx->Release();
    }
}

// A new minimum has to lie strictly above the counter. The table is never initialized here: the
// counter works without it.
TEST(Refs3ObjectTable, MinimumNewObjectId) {
    refs3_test::Volume vol;
    ASSERT_TRUE(vol.ok());
    CmsObjectTable o(&vol.memory, vol.fs);
    o.SetLastObjectId(SmsBigIdentifier{0, 0x700});
    struct Case {
        SmsBigIdentifier id;
        Result want;
        SmsBigIdentifier after;
    };
    // The cases run on one object, each starting from the counter the one before left. After {1,
    // 0} even {0, 0xFFFF} is too small, because the first half decides.
    const Case cases[] = {
        {{0, 0x700}, api::kNtInvalidParameter, {0, 0x700}},  // the current value
        {{0, 0x6FF}, api::kNtInvalidParameter, {0, 0x700}},
        {{0, 0x701}, api::kOk, {0, 0x701}},  // larger High, equal bytes 0-7
        {{1, 0}, api::kOk, {1, 0}},          // bytes 0-7 first
        {{0, 0xFFFF}, api::kNtInvalidParameter, {1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(o.SetMinimumNewObjectId(c.id), c.want);
        EXPECT_EQ(o.LastObjectId(), c.after);
    }
}

// Reservations follow the copies' heights, take the fast reserve first,
// then the volume's slow path; a refused one changes no counter.
TEST(Refs3ObjectTable, ReservationsForTableUpdates) {
    ObjectTableVolume t;
    ASSERT_TRUE(t.ok());
    CmsTrCtx* ctx = t.ctx();
    CmsObjectTable& o = *t.objects;
    SmsVolumeReservations& r = t.v.vol.fs->Reservations();
    const uint32_t p = t.v.vol.fs->GetClustersPerMetadataPage();
    // At height 0 an update rewrites one page per copy, which is what the sums below build on.
    ASSERT_EQ(o.Table()->FirstCopy()->RootLevel(), 0u);
    // The object table has two copies, the parent-child table one: with 4 clusters a page, three
    // updates need 24 and 12. No table at all needs 0.
    EXPECT_EQ(o.CalculateTotalRequiredReserve(ctx, o.Table(), 3), 2u * 3 * p);
    EXPECT_EQ(o.CalculateTotalRequiredReserve(ctx, o.ParentChildTable(), 3), 3u * p);
    EXPECT_EQ(o.CalculateTotalRequiredReserve(ctx, static_cast<CmsBPlusTable*>(nullptr), 3), 0u);

    // From the fast reserve: one update of two copies, 2p clusters.
    r.SpareFree = 100;
    ASSERT_EQ(o.ReserveForObjectTableUpdate(ctx), api::kOk);
    // With 4 clusters a page, 8 move from SpareFree to the table's counter, leaving 92. The
    // operations' balance has no part in it.
    EXPECT_EQ(r.ObjectTable, 2u * p);
    EXPECT_EQ(r.SpareFree, 100u - 2 * p);
    EXPECT_EQ(r.ByOperations, 0u);
    EXPECT_EQ(r.TableUpdates, 1u);
    EXPECT_EQ(o.PendingUpdates(), 1);
    // The next through the slow path (table updates are reserved now).
    ASSERT_EQ(o.ReserveForObjectTableUpdate(ctx), api::kOk);
    EXPECT_EQ(r.ObjectTable, 4u * p);
    EXPECT_EQ(r.TableUpdates, 2u);
    EXPECT_EQ(o.PendingUpdates(), 2);
    EXPECT_EQ(r.ByOperations, 0u);
    // Covered already: nothing taken, the count still grows.
    r.ObjectTable = 100;
    ASSERT_EQ(o.ReserveForObjectTableUpdate(ctx), api::kOk);
    EXPECT_EQ(r.ObjectTable, 100u);
    EXPECT_EQ(o.PendingUpdates(), 3);
    // The parent-child table's own counter.
    ASSERT_EQ(o.ReserveForParentChildTableUpdate(ctx), api::kOk);
    EXPECT_EQ(r.ParentChild, uint64_t{p});  // one update of a one-page tree
    // No space: the status comes back and nothing moves.
    r.ObjectTable = 0;
    r.SpareFree = 0;
    // Every free cluster is booked to operations and the fast reserve is empty, so neither path
    // has anything to give.
    r.ByOperations = t.v.vol.allocator->GetFreeClusterCount();
    const SmsVolumeReservations before = r;
    const Result st = o.ReserveForObjectTableUpdate(ctx);
    EXPECT_TRUE(st == api::kNtDiskFull || st == api::kNtLogFull) << std::hex << st;
    // Still the three from before: the refused call must not count as pending, or a later
    // reservation would ask for too much.
    EXPECT_EQ(o.PendingUpdates(), 3);
    EXPECT_EQ(r.ObjectTable, 0u);
    EXPECT_EQ(r.TableUpdates, before.TableUpdates);
    EXPECT_EQ(r.ByOperations, before.ByOperations);
    r = SmsVolumeReservations{};
}

// Moves a table's counter toward what it needs, drawing on an amount the caller passes in and gets
// back reduced.
TEST(Refs3ObjectTable, AdjustReservationAsATable) {
    ObjectTableVolume t;
    ASSERT_TRUE(t.ok());
    SmsVolumeReservations& r = t.v.vol.fs->Reservations();
    struct Case {
        uint64_t available, needed, current;
        uint64_t availableAfter, counterAfter, balanceAfter;
    };
    // In the first row 8 - 4 = 4 are taken, leaving 6 of 10. In the second just 2 are there, so
    // the counter stops at 6, short of the 8 needed.
    const Case cases[] = {
        {10, 8, 4, 6, 8, 50},   // the difference taken
        {2, 8, 4, 0, 6, 50},    // what is there taken
        {0, 8, 4, 0, 4, 50},    // nothing to take
        {10, 4, 9, 10, 4, 50},  // the excess given back
        {10, 4, 4, 10, 4, 50},
    };
    for (const Case& c : cases) {
        r.ObjectTable = c.current;
        r.ByOperations = 50;
        uint64_t available = c.available;
        // The counter's value and its add and remove methods are passed in, so the routine itself
        // is not tied to the object table. An excess of 9 - 4 = 5 leaves the counter but is not
        // added to `available`.
        t.objects->AdjustReservationForTableUpdate(
            t.ctx(), &available, c.needed, r.ObjectTable,
            &CFileSystemRefs::AddReservationForObjectTableUpdate,
            &CFileSystemRefs::RemoveReservationForObjectTableUpdate);
        EXPECT_EQ(available, c.availableAfter) << c.available << " " << c.needed;
        EXPECT_EQ(r.ObjectTable, c.counterAfter) << c.available << " " << c.needed;
        EXPECT_EQ(r.ByOperations, c.balanceAfter);
    }
    r = SmsVolumeReservations{};
}

// A link is a row of its own, keyed by parent and child. The first half adds, moves and deletes
// links; the second dooms the table and shows that the same calls then change nothing.
TEST(Refs3ObjectTable, ParentChildLinksUntilDoomed) {
    ObjectTableVolume t;
    ASSERT_TRUE(t.ok());
    CmsTrCtx* ctx = t.ctx();
    CmsObjectTable& o = *t.objects;
    CmsBPlusTable* links = o.ParentChildTable();
    const SmsBigIdentifier a{0, 0x600}, b{0, 0x601}, child{0, 0x700};
    // The key is parent followed by child, 32 bytes, and the value repeats the same 32 bytes.
    auto has = [&](const SmsBigIdentifier& parent) {
        SmsParentChildRow row{parent, child};
        CmsKey key{32, reinterpret_cast<const uint8_t*>(&row)};
        CmsRowWithBuffer out(t.v.mm());
        const Result st = links->FindInIndex(ctx, &key, &out, 0, nullptr);
        if (st == api::kOk) {
            EXPECT_EQ(out.Row.ValueLength, 32u);
            EXPECT_EQ(std::memcmp(out.Row.Value, &row, 32), 0);
        }
        return st == api::kOk;
    };
    ASSERT_EQ(o.ReserveForParentChildTableUpdate(ctx), api::kOk);
    EXPECT_EQ(o.PendingLinkUpdates(), 1);
    ASSERT_EQ(o.PreCowParentChildLink(ctx, nullptr, child, a), api::kOk);
    EXPECT_TRUE(has(a));
    EXPECT_EQ(o.PendingLinkUpdates(), 0);
    // Pinned again, nothing added; a missing old link answers not found.
    ASSERT_EQ(o.PreCowParentChildLink(ctx, &a, child, a), api::kOk);
    EXPECT_EQ(o.PreCowParentChildLink(ctx, &b, child, a), api::kNtNotFound);
    // Naming an old link does not remove it: the link to `b` is added and the one to `a` stays
    // until it is deleted below.
    ASSERT_EQ(o.PreCowParentChildLink(ctx, &a, child, b), api::kOk);
    EXPECT_TRUE(has(b));
    ASSERT_EQ(o.DeleteParentChildLink(ctx, a, child), api::kOk);
    EXPECT_FALSE(has(a));
    EXPECT_EQ(o.DeleteParentChildLink(ctx, a, child), api::kNtNotFound);
    ASSERT_EQ(ctx->Commit(), api::kOk);

    // Doomed: every operation answers 0 without touching the table.
    o.DoomParentChild(ctx);
    EXPECT_FALSE(o.IsParentChildUsable());
    // The mark is set in three places: on the table, on its composite and among the volume's
    // flags.
    EXPECT_NE(links->TableFlags() & kRefs3TableDoomed, 0u);
    EXPECT_NE(links->GetComposite()->GetFlags() & kRefs3CompositeDoomed, 0u);
    EXPECT_NE(t.v.vol.fs->GetVolumeFlags() & kRefs3VolumeParentChildDoomed, 0u);
    // Taken before the calls, to show that they leave neither an undo record nor a reservation
    // behind.
    const uint32_t undo = ctx->UndoCount();
    const uint64_t held = t.v.vol.fs->Reservations().ParentChild;
    EXPECT_EQ(o.ReserveForParentChildTableUpdate(ctx), api::kOk);
    EXPECT_EQ(o.PreCowParentChildLink(ctx, nullptr, child, a), api::kOk);
    EXPECT_EQ(o.DeleteParentChildLink(ctx, b, child), api::kOk);
    EXPECT_EQ(ctx->UndoCount(), undo);
    EXPECT_EQ(o.PendingLinkUpdates(), 0);
    EXPECT_EQ(t.v.vol.fs->Reservations().ParentChild, held);
    // The mark is taken off the table so that lookups reach its rows again. The link to `b` is
    // still there although its delete answered kOk, and `a` was not added.
    links->ClearTableFlags(kRefs3TableDoomed);
    EXPECT_TRUE(has(b));
    EXPECT_FALSE(has(a));
    ctx->Release();
    t.v.vol.fs->Reservations() = SmsVolumeReservations{};
}

// Each allocation of the set-up refused in turn: the answer is out of
// memory, the transaction is aborted and nothing is held.
TEST(Refs3ObjectTable, OutOfMemoryWhileMaking) {
    // Round n lets n allocations through and refuses the next, on a volume made afresh so that
    // nothing carries over from the round before. The first success ends the test; 400 rounds
    // without one is a failure.
    for (int64_t allow = 0; allow < 400; ++allow) {
        SchemaVolume v(4096);
        ASSERT_TRUE(v.ok());
        ASSERT_EQ(v.schemas->InitializePhase1(v.ctx()), api::kOk);
        CmsObjectTable o(v.mm(), v.vol.fs);
        RootReference a, b;
        // The gate is closed just around the call under test, and opened before the checks and the
        // teardown, which may allocate too.
        v.vol.memory.allow = allow;
        const Result st = o.InitializeTable(v.ctx(), false, a.get(), b.get(), TierMediaAny);
        v.vol.memory.allow = -1;
        if (st == api::kOk) {
            EXPECT_NE(o.Table(), nullptr);
            v.ctx()->Release();
            return;
        }
        EXPECT_EQ(o.Table(), nullptr) << allow;
        // No undo record may remain, or a later abort on this context would roll back a table that
        // was never made.
        EXPECT_EQ(v.ctx()->UndoCount(), 0u) << allow;
        v.ctx()->Release();
    }
    ADD_FAILURE() << "the object table was never made";
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// A parent-child link rolls back with its transaction. Records of the
// object table do not: each routed change of the pair is a top-level action
// of its own, committed as it is made (the tree update writes them).
TEST(Refs3ObjectTable, AbortTakesLinksBackNotRecords) {
    ObjectTableVolume t;
    ASSERT_TRUE(t.ok());
    CmsTrCtx* ctx = t.ctx();
    CmsObjectTable& o = *t.objects;
    const std::vector<uint8_t> ref = Reference(0x100);
    const SmsBigIdentifier kept{0, 0x600}, parent{0, 0x601}, child{0, 0x700};
    // Ends the set-up's transaction, so the abort below reaches back no further than the links and
    // the record.
    ASSERT_EQ(ctx->Commit(), api::kOk);
    // Enough links that the root splits, then all of them aborted.
    uint64_t links = 0;
    // Each round links a different child, so the rows keep growing in number until the root gains
    // a level. The cap keeps a tree that never splits from looping forever.
    for (; o.ParentChildTable()->RootLevel() == 0 && links < 5000; ++links) {
        ASSERT_EQ(
            o.PreCowParentChildLink(ctx, nullptr, SmsBigIdentifier{0, 0x1000 + links}, parent),
            api::kOk);
    }
    EXPECT_GT(o.ParentChildTable()->RootLevel(), 0u);
    // Added within the same open transaction as the links, so the abort that follows treats both
    // and the outcome differs just by table.
    ASSERT_EQ(o.AddIdentifierAtLcn(ctx, kept, AsReference(ref), 1, nullptr, nullptr), api::kOk);
    ASSERT_EQ(ctx->Abort(), api::kOk);
    // No link is left (the split itself, a top-level action, may stay).
    for (uint64_t n = 0; n < links; ++n) {
        SmsParentChildRow row{parent, SmsBigIdentifier{0, 0x1000 + n}};
        CmsKey key{32, reinterpret_cast<const uint8_t*>(&row)};
        CmsRowWithBuffer found(t.v.mm());
        ASSERT_EQ(o.ParentChildTable()->FindInIndex(ctx, &key, &found, 0, nullptr),
                  api::kNtNotFound)
            << n;
    }
    uint64_t lcn = 0;
    ASSERT_EQ(o.GetLcnOfIdentifier(ctx, kept, &lcn), api::kOk);
    EXPECT_EQ(lcn, 0x100u);
    // Both copies hold it.
    CmsRowWithBuffer out(t.v.mm());
    // Asks each copy directly, since a lookup through the pair could be answered by one of them
    // alone.
    for (CmsBPlusTable* copy : {o.Table()->FirstCopy(), o.Table()->SecondCopy()}) {
        const CmsKey k{16, reinterpret_cast<const uint8_t*>(&kept)};
        EXPECT_EQ(copy->FindInIndex(ctx, &k, &out, 0, nullptr), api::kOk);
    }
    // The table takes links again.
    ASSERT_EQ(o.PreCowParentChildLink(ctx, nullptr, child, parent), api::kOk);
    ASSERT_EQ(ctx->Commit(), api::kOk);
    ctx->Release();
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// References read from disk that can name no root: the pair is not opened
// and nothing stays held.
TEST(Refs3ObjectTable, BadRootReferencesAreRefused) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.schemas->InitializePhase1(v.ctx()), api::kOk);
    struct Case {
        const char* what;
        uint64_t first;
        uint8_t checksumOffset;
        uint32_t checksumLength;
    };
    // Each row breaks one rule: cluster 0 names no root, entries at 4 would overlap the 8-byte
    // blob header, and 200 bytes from 8 end at 208, making a reference of 240 bytes.
    const Case cases[] = {
        {"no first cluster", 0, 8, 8},
        {"entries inside the blob header", 0x40, 4, 8},
        {"entries past the room", 0x40, 8, 200},
    };
    for (const Case& c : cases) {
        RootReference bad, good;
        bad.get()->Tuple.Lcn[0] = c.first;
        bad.get()->Blob.ChecksumOffset = c.checksumOffset;
        bad.get()->Blob.ChecksumLength = c.checksumLength;
        good.get()->Tuple.Lcn[0] = 0x80;
        good.get()->Blob.ChecksumOffset = 8;
        CmsObjectTable o(v.mm(), v.vol.fs);
        // One sound reference does not save the pair: the bad one is enough for a refusal, and no
        // table is kept.
        EXPECT_EQ(o.InitializeTable(v.ctx(), true, bad.get(), good.get(), TierMediaAny),
                  api::kNtFileCorrupt)
            << c.what;
        EXPECT_EQ(o.Table(), nullptr);
        EXPECT_EQ(o.InitializeParentChildTable(v.ctx(), true, bad.get(), TierMediaAny),
                  api::kNtFileCorrupt)
            << c.what;
        // Here the bad reference comes second, so the check is seen to cover both places.
        EXPECT_EQ(v.schemas->InitializePhase2(v.ctx(), true, good.get(), bad.get(), TierMediaAny),
                  api::kNtFileCorrupt)
            << c.what;
        EXPECT_EQ(v.schemas->Table(), nullptr);
    }
    v.ctx()->Release();
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// Record operations with each allocation refused in turn: a status comes
// back, and once they succeed the records read as written.
TEST(Refs3ObjectTable, OutOfMemoryInRecordOperations) {
    const std::vector<uint8_t> ref = Reference(0x100);
    std::vector<uint8_t> payloadBytes(100, 0x5A);
    bool done = false;
    // Each round has its own volume, since a refused operation may have left part of the work done
    // in the last one.
    for (int64_t allow = 0; allow < 200 && !done; ++allow) {
        ObjectTableVolume t;
        ASSERT_TRUE(t.ok());
        CmsTrCtx* ctx = t.ctx();
        CmsObjectTable& o = *t.objects;
        CmsData payload = Payload(payloadBytes);
        const SmsBigIdentifier id{0, 0x600};
        // One allowance covers the add, the pre-copy and the read together, so as it grows the
        // refusal moves from the first operation to the last.
        t.v.vol.memory.allow = allow;
        Result st = o.AddIdentifierAtLcn(ctx, id, AsReference(ref), 7, &payload, nullptr);
        if (st == api::kOk) {
            st = o.PreCowIdentifier(ctx, id, &payload, nullptr);
        }
        CmsData got;
        if (st == api::kOk) {
            st = o.GetObjectRecordOfIdentifier(ctx, 0x600, nullptr, 0, nullptr, &got);
        }
        t.v.vol.memory.allow = -1;
        if (st == api::kOk) {
            EXPECT_EQ(got.Length, 100u);
            done = true;
        } else {
            // Two statuses stand for out of memory, the engine's own and the NT one; which comes
            // back depends on where the refusal struck.
            EXPECT_TRUE(st == api::kErrNoMemory || st == api::kNtNoMemory) << std::hex << st;
            // A failed read must not hand out a buffer, or the caller would not know to free it.
            EXPECT_EQ(got.Data, nullptr);
        }
        got.Free(t.v.mm());
        // Ends the transaction in either outcome, before the volume goes with this round.
        ctx->Abort();
        ctx->Release();
    }
    // Fails if no allowance below 200 was enough, as the loop would then have checked refusals
    // alone.
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace VOZD
