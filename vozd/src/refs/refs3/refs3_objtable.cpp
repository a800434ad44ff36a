// The object table: the failover pair of object records, the parent-child
// table, the reservations of their updates and the object-number counter.
#include "vozd/src/refs/refs3/refs3_objtable.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

// The new bytes are allocated and filled before the old ones are freed, so a refused allocation
// costs nothing. The old bytes are released through `mm` too, so a descriptor has to stay with one
// manager for its whole life.
Result CmsData::Copy(const CmsData& source, api::IBaseMemoryManager* mm) {
    uint8_t* bytes = nullptr;
    if (source.Length != 0) {
        bytes = static_cast<uint8_t*>(mm->Malloc(source.Length, uint32_t{0}));
        if (bytes == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(bytes, source.Data, source.Length);
    }
    Free(mm);
    Data = bytes;
    Length = source.Length;
    return api::kOk;
}

// Resetting both fields makes a second Free a no-op and lets the descriptor be filled again.
void CmsData::Free(api::IBaseMemoryManager* mm) {
    if (Data != nullptr) {
        mm->Free(Data);
    }
    Data = nullptr;
    Length = 0;
}

namespace {

constexpr const char* kSource = "fsrefs";
constexpr uint32_t kSplitPercent = 0x62;
constexpr uint32_t kPinWrite = 0x1;
constexpr uint32_t kKeyLength = sizeof(SmsBigIdentifier);

// Sets bits of a flags word for one call and takes back those it set.
class ScopedBits {
public:
    // m_set keeps just the bits that were clear on entry. With word 0x200001 and bits 0x200000 it
    // is 0, so the destructor clears nothing and an enclosing scope that set the same bit keeps
    // it. The word is held by reference and must outlive this object.
    ScopedBits(uint32_t& word, uint32_t bits) : m_word(word), m_set(bits & ~word) {
        m_word |= m_set;
    }
    ~ScopedBits() { m_word &= ~m_set; }
    ScopedBits(const ScopedBits&) = delete;
    ScopedBits& operator=(const ScopedBits&) = delete;

private:
    uint32_t& m_word;
    uint32_t m_set;
};

using table_detail::EndTransaction;
using table_detail::PooledRow;
using table_detail::PooledStack;

// The row a caller gave, or one of the context's pool when it gave none.
class GivenOrPooledRow {
public:
    GivenOrPooledRow(CmsTrCtx* ctx, CmsRowWithBuffer* given)
        : m_pooled(ctx), m_row(given != nullptr ? given : m_pooled.get()) {}
    CmsRowWithBuffer* get() const { return m_row; }
    Result Status() const { return m_pooled.Status(); }

private:
    // m_pooled has to stay declared before m_row: members are initialized in declaration order,
    // and m_row's initializer may call m_pooled.get(). Status is worth reading only when get()
    // returned null.
    PooledRow m_pooled;
    CmsRowWithBuffer* m_row;
};

// The key borrows the bytes of `id` and copies nothing, so the identifier must stay alive and
// unchanged for as long as the key is in use.
CmsKey KeyOf(const SmsBigIdentifier& id) {
    return CmsKey{kKeyLength, reinterpret_cast<const uint8_t*>(&id)};
}

// A payload of 5 bytes gives 5 + 200 = 205, rounded up to 208. The sum is made in 64 bits; the
// cast back loses nothing for lengths that FormatObjectRecord lets through, since it bounds
// payload plus offset first.
uint32_t RecordValueLength(uint32_t payloadLength) {
    return uint32_t(RefsAlign8(uint64_t{payloadLength} + kRefs3ObjectRecordPayloadOffset));
}

// A table is ruled out by its own flags or by those of its master or bound parent. The walk goes
// one step up each way, not to the top of a chain, and the comparisons with `table` skip a table
// that is its own master or parent.
bool Unusable(const CmsBPlusTable* table) {
    if (table == nullptr) {
        return true;
    }
    if ((table->TableFlags() & kRefs3TableDeletedOrDoomed) != 0) {
        return true;
    }
    const CmsBPlusTable* above = table->Master();
    if (above != nullptr && above != table &&
        (above->TableFlags() & kRefs3TableDeletedOrDoomed) != 0) {
        return true;
    }
    above = table->BoundParent();
    return above != nullptr && above != table &&
           (above->TableFlags() & kRefs3TableDeletedOrDoomed) != 0;
}

// The length of the root reference at `at` of a record's value, its head
// and blob entries within the value; 0 when they do not fit.
uint32_t RootReferenceLength(const uint8_t* value, uint64_t at, uint32_t length) {
    // `at` is 64 bits wide, so a huge stored offset cannot wrap round and pass the test. The head
    // must fit before the checksum length is read out of it.
    if (at + LcnWithChecksum::kHeadSize > length) {
        return 0;
    }
    uint32_t checksumLength = 0;
    std::memcpy(&checksumLength, value + at + offsetof(LcnWithChecksum, Blob) + 4, 4);
    // The checksum length comes from the stored value, so it is bounded here before a caller uses
    // it as a copy size. For a value of 52 bytes with `at` 0 and a head of 40, a checksum of up to
    // 12 bytes passes.
    if (at + LcnWithChecksum::kHeadSize + checksumLength > length) {
        return 0;
    }
    return LcnWithChecksum::kHeadSize + checksumLength;
}

// The record of `id`, pinned through `stack`: the view points into the
// pinned page until the stack is cleaned. The pin's status as it comes
// (kNtNotFound among them); a record that does not parse is logged.
Result PinObjectRecord(CmsTrCtx* ctx, CmsFailoverBPlusTable* table, api::IBaseLog* log,
                       const SmsBigIdentifier& id, SmsLookupStack* stack,
                       SmsObjectRecordView* view) {
    const CmsKey key = KeyOf(id);
    CmsRow row;
    // A missing record returns from here without a log entry, because for callers such as
    // GetLastFlushedLsnOfIdentifier it is an ordinary answer.
    Result status = table->PinRow(ctx, &key, 0, &row, stack, nullptr);
    if (status != api::kOk) {
        return status;
    }
    status = Refs3ParseObjectRecord(row.Value, row.ValueLength, view);
    return status == api::kOk ? status : REFS_ERROR(log, status, kSource);
}

}  // namespace

// The view borrows from `value` and copies only the LSN, so Root and Payload are good only while
// those bytes stay in place. `out` is cleared first, which is why a short record reads as LSN 0
// with no payload.
Result Refs3ParseObjectRecord(const uint8_t* value, uint32_t length, SmsObjectRecordView* out) {
    *out = SmsObjectRecordView{};
    if (value == nullptr) {
        return api::kNtFileCorrupt;
    }
    if (length <= kRefs3ObjectRecordShortMax) {
        // A bare reference: the tuple and a blob that fits the value.
        const uint32_t rootLength = RootReferenceLength(value, 0, length);
        if (rootLength == 0) {
            return api::kNtFileCorrupt;
        }
        out->Root = value;
        out->RootLength = rootLength;
        return api::kOk;
    }
    // More than 52 bytes are present here, so the 32-byte head can be read whole. It is copied out
    // because the value need not be aligned.
    SmsObjectRecordHead head;
    std::memcpy(&head, value, sizeof(head));
    // The root reference follows the LSN.
    const uint64_t rootStart = uint64_t{head.LsnOffset} + 8;
    // The positions come from the offsets stored in the record, not from the constants used for
    // writing. This one test also covers the LSN: its 8 bytes end where the root starts, so a root
    // that fits means the LSN fits as well.
    const uint32_t rootLength = RootReferenceLength(value, rootStart, length);
    // Both fields are 32 bits wide, so the sum is widened first: 0xFFFFFFF0 + 0x20 would otherwise
    // wrap to 0x10 and look as if it fitted.
    if (rootLength == 0 || uint64_t{head.PayloadOffset} + head.PayloadLength > length) {
        return api::kNtFileCorrupt;
    }
    std::memcpy(&out->Lsn, value + head.LsnOffset, 8);
    out->Root = value + rootStart;
    out->RootLength = rootLength;
    if (head.PayloadLength != 0) {
        out->Payload = value + head.PayloadOffset;
        out->PayloadLength = head.PayloadLength;
    }
    return api::kOk;
}

// One page is counted for each level from 0 up to the root's, per update. Three updates of a tree
// of height 2 with 4 clusters per page need 3 * 4 * 3 = 36 clusters.
uint64_t Refs3RequiredReserve(uint64_t count, uint32_t perPage, uint32_t height) {
    return count * perPage * (uint64_t{height} + 1);
}

// With needed 36, current 30 and 4 clusters per page, 6 are missing and (6 + 3) / 4 * 4 gives 8,
// two whole pages. The early return also keeps a zero page size out of the division, and `needed -
// current` from going below zero.
uint64_t Refs3ReserveShortfall(uint64_t needed, uint64_t current, uint32_t perPage) {
    if (current >= needed || perPage == 0) {
        return 0;
    }
    const uint64_t d = needed - current;
    return (d + perPage - 1) / perPage * perPage;
}

CmsObjectTable::CmsObjectTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : m_pMM(mm), m_volume(volume) {}

CmsObjectTable::~CmsObjectTable() {
    Shutdown();
}

// Can be called more than once: each pointer is cleared after its release, so the destructor's
// call finds nothing to do after an explicit shutdown.
void CmsObjectTable::Shutdown() {
    if (m_table != nullptr) {
        // Caching has to be stopped while the table is still held; after Release the pointer must
        // not be used.
        m_table->UninitializeCaching(nullptr);
        m_table->Release();
        m_table = nullptr;
    }
    if (m_parentChild != nullptr) {
        m_parentChild->UninitializeCaching(nullptr);
        m_parentChild->Release();
        m_parentChild = nullptr;
    }
}

// ---- creation and opening ----

const SmsSchemaAndProperty* CmsObjectTable::SchemaOf(uint32_t schemaId) const {
    CmsSchemaTable* schemas = m_volume->GetSchemaTable();
    return schemas != nullptr ? schemas->Find(schemaId) : nullptr;
}

Result CmsObjectTable::MakePair(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                                LcnWithChecksum* second, TIER_MEDIA_TYPE media) {
    api::IBaseLog* log = m_volume->GetLog();
    CmsFailoverBPlusTable* pair = nullptr;
    Result status =
        Refs3MakeSystemPair(ctx, m_pMM, m_volume, SchemaOf(kRefs3SchemaObjectTable), open, first,
                            second, SmsBigIdentifier{0, kRefs3ObjectTableFirst},
                            SmsBigIdentifier{0, kRefs3ObjectTableSecond}, media, &pair);
    if (status != api::kOk) {
        return status;
    }
    m_table = pair;
    if (!open) {
        return api::kOk;
    }
    // The counter goes on from the last identifier in use.
    PooledRow row(ctx);
    if (row.get() == nullptr) {
        return row.Status();
    }
    status = pair->FindLastInIndex(ctx, row.get());
    // An empty table is a normal state on opening, not an error: there is no last key, so the
    // counter starts from zero.
    if (status == api::kNtNotFound || status == api::kNtNoMoreMatches) {
        m_lastObjectId = SmsBigIdentifier{};
        return api::kOk;
    }
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    const CmsRow& last = row.get()->Row;
    // The key length comes from the stored row; a key shorter than 16 bytes would make the copy
    // below read past its end.
    if (last.Key.Length < kKeyLength) {
        return REFS_ERROR(log, api::kNtFileCorrupt, kSource);
    }
    SmsBigIdentifier id;
    std::memcpy(&id, last.Key.Data, kKeyLength);
    // A last key with High 0x701 becomes the counter, while one with High 0x4FF is dropped and the
    // counter is zero.
    m_lastObjectId = id.High > kRefs3LastObjectFloor ? id : SmsBigIdentifier{};
    return api::kOk;
}

Result CmsObjectTable::InitializeTable(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                                       LcnWithChecksum* second, TIER_MEDIA_TYPE media) {
    if (ctx == nullptr || m_volume == nullptr || first == nullptr || second == nullptr) {
        return api::kNtInvalidParameter;
    }
    // A repeated call succeeds at once and does not reach EndTransaction, so the transaction in
    // `ctx` is left as the caller had it. The same holds for InitializeParentChildTable.
    if (m_table != nullptr) {
        return api::kOk;
    }
    return EndTransaction(ctx, MakePair(ctx, open, first, second, media));
}

Result CmsObjectTable::MakeParentChild(CmsTrCtx* ctx, bool open, LcnWithChecksum* root,
                                       TIER_MEDIA_TYPE media) {
    CmsBPlusTable* table = nullptr;
    Result status = Refs3ProduceSystemTable(ctx, m_volume, SchemaOf(kRefs3SchemaParentChild), open,
                                            root, media, &table);
    if (status != api::kOk) {
        return status;
    }
    const SmsBigIdentifier id{0, kRefs3ParentChildObject};
    status = table->CreateIndex(ctx, nullptr, &id, open, 0, nullptr, false, nullptr);
    if (status != api::kOk) {
        // The table is not in m_parentChild yet, so Shutdown would never find it; it has to be
        // taken down here.
        table->UninitializeCaching(nullptr);
        table->Release();
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // Stored only once the index is open, so the methods that test m_parentChild see either null
    // or a table that is ready for rows.
    m_parentChild = table;
    return api::kOk;
}

Result CmsObjectTable::InitializeParentChildTable(CmsTrCtx* ctx, bool open, LcnWithChecksum* root,
                                                  TIER_MEDIA_TYPE media) {
    if (ctx == nullptr || m_volume == nullptr || root == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (m_parentChild != nullptr) {
        return api::kOk;
    }
    return EndTransaction(ctx, MakeParentChild(ctx, open, root, media));
}

// ---- reservations ----

uint64_t CmsObjectTable::CalculateTotalRequiredReserve(CmsTrCtx*, CmsBPlusTable* table,
                                                       uint64_t count) {
    if (table == nullptr || table->GetComposite() == nullptr || m_volume == nullptr) {
        return 0;
    }
    return Refs3RequiredReserve(count, m_volume->GetClustersPerMetadataPage(), table->RootLevel());
}

uint64_t CmsObjectTable::CalculateTotalRequiredReserve(CmsTrCtx* ctx, CmsFailoverBPlusTable* pair,
                                                       uint64_t count) {
    if (pair == nullptr) {
        return 0;
    }
    // Each copy is reckoned with its own height, as the two trees can differ. One update with 4
    // clusters per page and heights 1 and 2 needs 8 + 12 = 20 clusters.
    return CalculateTotalRequiredReserve(ctx, pair->FirstCopy(), count) +
           CalculateTotalRequiredReserve(ctx, pair->SecondCopy(), count);
}

// `needed` is the total for all pending updates including the new one, and `current` is what the
// table already holds, so only the difference is reserved. When that is 0 the update is still
// counted, but no clusters move.
Result CmsObjectTable::ReserveForTableUpdate(CmsTrCtx* ctx, int32_t* pending, uint64_t needed,
                                             uint64_t current, Refs3ReservationCallback add) {
    SmsVolumeReservations& r = m_volume->Reservations();
    const uint64_t amount =
        Refs3ReserveShortfall(needed, current, m_volume->GetClustersPerMetadataPage());
    SmsReservationRecord record{0, 0};
    if (amount != 0) {
        // The quick way takes the clusters straight from SpareFree, but only while no table update
        // is outstanding on the volume and the spare covers the whole amount. It fills `record` by
        // hand so that both ways end in the same undo call.
        if (r.TableUpdates == 0 && r.SpareFree >= amount) {
            r.SpareFree -= amount;
            r.ByOperations += amount;
            record.Amount = amount;
            record.Flags = kRefs3ResrvGranted;
        } else {
            uint64_t wanted = amount;
            const Result status =
                m_volume->ReserveForFailableOperationSlow(ctx, wanted, true, &record, true, false);
            // This comes before the status test on purpose of order: a context with this flag
            // empties the spare whether or not the slow reservation succeeded.
            if (ctx != nullptr && (ctx->Flags & kRefs3CtxDrainFastReserve) != 0) {
                r.SpareFree = 0;
            }
            if (status != api::kOk) {
                // The undo gets whatever the failed call left in `record`. Neither `add` nor the
                // two counters below have been touched at this point.
                m_volume->ProcessReservationUndo(&record);
                return status;
            }
        }
        (m_volume->*add)(amount);
    }
    ++*pending;
    ++r.TableUpdates;
    // The record is processed on success too, after `add` has entered the amount in the table's
    // own counter. When nothing was reserved it still holds {0, 0}.
    m_volume->ProcessReservationUndo(&record);
    return api::kOk;
}

Result CmsObjectTable::ReserveForObjectTableUpdate(CmsTrCtx* ctx) {
    if (m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The pending count is raised only after the reservation succeeds, so the new update is added
    // by hand: with two pending, the need is worked out for three. Before the pair exists the need
    // is 0, yet the update is still counted.
    const uint64_t needed =
        CalculateTotalRequiredReserve(ctx, m_table, uint64_t(m_pendingUpdates) + 1);
    return ReserveForTableUpdate(ctx, &m_pendingUpdates, needed,
                                 m_volume->Reservations().ObjectTable,
                                 &CFileSystemRefs::AddReservationForObjectTableUpdate);
}

Result CmsObjectTable::ReserveForParentChildTableUpdate(CmsTrCtx* ctx) {
    // An unusable link table reports success without reserving or counting. PreCowParentChildLink
    // returns early in the same state without lowering the count, so the two stay in step.
    if (m_volume == nullptr || !IsParentChildUsable()) {
        return api::kOk;
    }
    const uint64_t needed =
        CalculateTotalRequiredReserve(ctx, m_parentChild, uint64_t(m_pendingLinkUpdates) + 1);
    return ReserveForTableUpdate(ctx, &m_pendingLinkUpdates, needed,
                                 m_volume->Reservations().ParentChild,
                                 &CFileSystemRefs::AddReservationForParentChildTableUpdate);
}

void CmsObjectTable::AdjustReservationForTableUpdate(CmsTrCtx*, uint64_t* available,
                                                     uint64_t needed, uint64_t current,
                                                     Refs3ReservationCallback add,
                                                     Refs3ReservationCallback remove) {
    if (m_volume == nullptr || available == nullptr) {
        return;
    }
    if (needed > current) {
        // With needed 20, current 12 and 5 available, d is 8, 5 are added and nothing stays
        // available; with 30 available, 8 are added and 22 remain. In the opposite case the excess
        // goes to `remove` and `*available` is not credited.
        const uint64_t d = needed - current;
        const uint64_t take = *available < d ? *available : d;
        if (take >= 1) {
            (m_volume->*add)(take);
        }
        *available = *available > d ? *available - d : 0;
    } else if (needed < current) {
        (m_volume->*remove)(current - needed);
    }
}

// ---- object records ----

Result CmsObjectTable::FormatObjectRecord(CmsRowWithBuffer* row, const SmsBigIdentifier& id,
                                          const LcnWithChecksum* root, const SmsLsn* lsn,
                                          uint32_t payloadLength, const uint8_t* payload) {
    // `payload` must not lie in the row's own value buffer: the value is zeroed before the payload
    // is copied in, and unlike the root reference it is not saved first. ConstructObjectRecord
    // makes a separate copy for that reason when it keeps an old payload.
    if (row == nullptr || root == nullptr || (payloadLength != 0 && payload == nullptr)) {
        return api::kNtInvalidParameter;
    }
    const uint32_t rootLength = root->TotalLength();
    // The root area runs from byte 32 to the payload at byte 200, so a reference over 168 bytes
    // would run into the payload, and also over the local buffer below. The payload limit leaves
    // room for rounding up within 32 bits.
    if (rootLength > kRefs3ObjectRecordRootRoom ||
        uint64_t{payloadLength} + kRefs3ObjectRecordPayloadOffset > 0xFFFF0000u) {
        return api::kNtInvalidParameter;
    }
    // The reference may point into the row's own buffer: copy it first.
    uint8_t reference[kRefs3ObjectRecordRootRoom];
    std::memcpy(reference, root, rootLength);
    const Result status =
        row->NewLength(kKeyLength, RecordValueLength(payloadLength), kKeyLength, 0);
    if (status != api::kOk) {
        return status;
    }
    std::memcpy(row->KeyBuffer(), &id, kKeyLength);
    uint8_t* value = row->ValueBuffer();
    // Clears what the copies below do not cover: the rest of the root area and the padding at the
    // end. With a 48-byte root and a 5-byte payload those are bytes 80 to 199 and 205 to 207,
    // which would otherwise carry leftovers of the buffer into the table.
    std::memset(value, 0, row->Row.ValueLength);
    SmsObjectRecordHead head{};
    head.Format = kRefs3ObjectRecordFormat;
    head.LsnOffset = kRefs3ObjectRecordLsnOffset;
    head.Word12 = kRefs3ObjectRecordWord12;
    head.PayloadOffset = kRefs3ObjectRecordPayloadOffset;
    head.PayloadLength = payloadLength;
    head.Lsn = lsn != nullptr ? *lsn : 0;
    std::memcpy(value, &head, sizeof(head));
    std::memcpy(value + kRefs3ObjectRecordRootOffset, reference, rootLength);
    if (payloadLength != 0) {
        std::memcpy(value + kRefs3ObjectRecordPayloadOffset, payload, payloadLength);
    }
    return api::kOk;
}

// With an old row the `root` and `lsn` arguments are ignored, so PreCowIdentifier can pass null
// and 0. An old record in the short form comes out in the long form, with LSN 0.
Result CmsObjectTable::ConstructObjectRecord(CmsRowWithBuffer* row, const SmsBigIdentifier& id,
                                             const LcnWithChecksum* root, SmsLsn lsn,
                                             const CmsData* payload, const CmsRow* oldRow) {
    const uint8_t* bytes = payload != nullptr ? payload->Data : nullptr;
    uint32_t length = payload != nullptr ? payload->Length : 0;
    if (oldRow == nullptr) {
        return FormatObjectRecord(row, id, root, &lsn, length, bytes);
    }
    SmsObjectRecordView view;
    const Result status = Refs3ParseObjectRecord(oldRow->Value, oldRow->ValueLength, &view);
    if (status != api::kOk) {
        return status;
    }
    // The old row's bytes may live in a page or in the row itself: copy
    // what is kept before the row is rebuilt.
    alignas(8) uint8_t reference[kRefs3ObjectRecordRootRoom];
    // The parser bounds the reference by the value's length only, so in a long value it may exceed
    // 168 bytes; without this test the copy would overrun the local buffer.
    if (view.RootLength > sizeof(reference)) {
        return api::kNtFileCorrupt;
    }
    std::memcpy(reference, view.Root, view.RootLength);
    uint8_t* kept = nullptr;
    // A payload from the caller replaces the old one whole, and only an empty one keeps it. An old
    // payload therefore cannot be removed through this path.
    if (length == 0 && view.PayloadLength != 0) {
        kept = static_cast<uint8_t*>(row->MemoryManager->Malloc(view.PayloadLength, uint32_t{0}));
        if (kept == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(kept, view.Payload, view.PayloadLength);
        bytes = kept;
        length = view.PayloadLength;
    }
    // view.Lsn is a copy held in the view, so it survives the rebuild of the row even when the old
    // row lived in the same buffer.
    const Result built = FormatObjectRecord(
        row, id, reinterpret_cast<const LcnWithChecksum*>(reference), &view.Lsn, length, bytes);
    if (kept != nullptr) {
        row->MemoryManager->Free(kept);
    }
    return built;
}

// A null result with length 0 stands both for a record that does not parse and for one without a
// payload. Otherwise the pointer leads into the row's value and is good only as long as that is.
const uint8_t* CmsObjectTable::GetPayloadBufferFromRow(const CmsRow& row, uint32_t* length) {
    SmsObjectRecordView view;
    *length = 0;
    if (Refs3ParseObjectRecord(row.Value, row.ValueLength, &view) != api::kOk) {
        return nullptr;
    }
    *length = view.PayloadLength;
    return view.Payload;
}

Result CmsObjectTable::WriteRow(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row, bool insert) {
    if (table->IsMetaTable()) {
        return insert ? table->InsertMetaRow(ctx, &row, kSplitPercent, 0, nullptr, nullptr)
                      : table->UpdateMetaRow(ctx, &row);
    }
    return insert ? table->AddToIndex(ctx, &row, kSplitPercent, 0, nullptr, nullptr, nullptr, 0)
                  : table->UpdateInIndex(ctx, &row);
}

Result CmsObjectTable::BuildAndWrite(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                                     const LcnWithChecksum* root, SmsLsn lsn,
                                     const CmsData* payload, CmsRowWithBuffer* row, bool insert) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    const GivenOrPooledRow given(ctx, row);
    CmsRowWithBuffer* buffer = given.get();
    if (buffer == nullptr) {
        return given.Status();
    }
    // No old row is passed, so the record is built from the arguments alone: an update with a null
    // or empty payload writes a record without one, whatever was stored before.
    Result status = ConstructObjectRecord(buffer, id, root, lsn, payload, nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // The bits cover the table write alone and are taken back on return, whether or not it
    // succeeded.
    ScopedBits flags(ctx->Flags, kRefs3CtxObjectTableUpdate);
    ScopedBits flags2(ctx->Flags2, kRefs3Ctx2IdentifierUpdate);
    return WriteRow(ctx, m_table, buffer->Row, insert);
}

Result CmsObjectTable::AddIdentifierAtLcn(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                                          const LcnWithChecksum* root, SmsLsn lsn,
                                          const CmsData* payload, CmsRowWithBuffer* row) {
    const Result status = BuildAndWrite(ctx, id, root, lsn, payload, row, true);
    // The pending update is used up even when the write failed. UpdateIdentifierLcn does not touch
    // the count, which PreCowIdentifier or UpdateCarriedOut lowers instead.
    Lower(&m_pendingUpdates);
    return status;
}

Result CmsObjectTable::UpdateIdentifierLcn(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                                           const LcnWithChecksum* root, SmsLsn lsn,
                                           const CmsData* payload, CmsRowWithBuffer* row) {
    return BuildAndWrite(ctx, id, root, lsn, payload, row, false);
}

Result CmsObjectTable::DeleteIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    ScopedBits flags(ctx->Flags, kRefs3CtxObjectTableUpdate);
    const CmsKey key = KeyOf(id);
    return m_table->IsMetaTable() ? m_table->DeleteMetaRow(ctx, &key, 0)
                                  : m_table->DeleteFromIndex(ctx, &key, 0);
}

// Prepares an existing record for a later rewrite: it pins the row for writing, builds the record
// it would have with the new payload but the old root and LSN, and writes that only when it is
// longer than the stored one.
Result CmsObjectTable::PreCowIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                                        const CmsData* payload, CmsRowWithBuffer* row) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    const GivenOrPooledRow given(ctx, row);
    CmsRowWithBuffer* buffer = given.get();
    if (buffer == nullptr) {
        return given.Status();
    }
    PooledStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.Status();
    }
    ScopedBits flags(ctx->Flags, kRefs3CtxObjectTableUpdate);
    const CmsKey key = KeyOf(id);
    CmsRow old;
    Result status = m_table->PinRow(ctx, &key, kPinWrite, &old, stack.get(), nullptr);
    bool grow = false;
    if (status == api::kOk) {
        status = ConstructObjectRecord(buffer, id, nullptr, 0, payload, &old);
        // Going from an 8-byte to a 20-byte payload takes the value from 208 to 224 bytes, so the
        // row is rewritten now. A value of equal or smaller size is left as it is.
        grow = status == api::kOk && old.ValueLength < buffer->Row.ValueLength;
    }
    // The pin must go before the write, which may change the page it holds. `old` points into that
    // page and is not used after this; the buffer has its own copy of everything kept.
    stack.Clean();
    if (grow) {
        // The row grows now so that the rewrite at the tree update fits.
        status = WriteRow(ctx, m_table, buffer->Row, false);
    }
    // A record that is not there yet still has to be inserted, and AddIdentifierAtLcn lowers the
    // count for it. Lowering here as well would count that update twice.
    if (status != api::kNtNotFound) {
        Lower(&m_pendingUpdates);
    }
    return status;
}

Result CmsObjectTable::GetObjectRecordOfIdentifier(CmsTrCtx* ctx, uint64_t objectNumber,
                                                   LcnWithChecksum* root, uint32_t rootRoom,
                                                   SmsLsn* lsn, CmsData* payload) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.Status();
    }
    SmsObjectRecordView view;
    Result status = PinObjectRecord(ctx, m_table, m_volume->GetLog(),
                                    SmsBigIdentifier{0, objectNumber}, stack.get(), &view);
    if (status != api::kOk) {
        return status;
    }
    if (root != nullptr) {
        // Nothing is copied when the room is too small, and neither the LSN nor the payload is
        // filled in then.
        if (view.RootLength > rootRoom) {
            return REFS_ERROR(m_volume->GetLog(), api::kNtBufferTooSmall, kSource);
        }
        std::memcpy(root, view.Root, view.RootLength);
    }
    if (lsn != nullptr) {
        *lsn = view.Lsn;
    }
    if (payload != nullptr) {
        // `source` only borrows the pinned bytes and must not be freed; the cast is there because
        // Data is not const, and Copy just reads from it. The caller's descriptor is reset without
        // being freed, so it must not own bytes on entry. If the copy fails, root and LSN are
        // already filled in.
        CmsData source;
        source.Length = view.PayloadLength;
        source.Data = const_cast<uint8_t*>(view.Payload);
        *payload = CmsData{};
        status = payload->Copy(source, m_pMM);
        if (status != api::kOk) {
            return REFS_ERROR(m_volume->GetLog(), status, kSource);
        }
    }
    return api::kOk;
}

Result CmsObjectTable::GetLcnOfIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                                          uint64_t* lcn) {
    *lcn = 0;
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.Status();
    }
    SmsObjectRecordView view;
    const Result status = PinObjectRecord(ctx, m_table, m_volume->GetLog(), id, stack.get(), &view);
    if (status != api::kOk) {
        return status;
    }
    // The cluster number is the first 8 bytes of the root reference. They are copied while the
    // stack still pins the page, and bytewise because the reference is not aligned.
    std::memcpy(lcn, view.Root, sizeof(*lcn));
    return api::kOk;
}

Result CmsObjectTable::GetLastFlushedLsnOfIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                                                     SmsLsn* lsn, bool* found) {
    *lsn = 0;
    *found = false;
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.Status();
    }
    SmsObjectRecordView view;
    const Result status = PinObjectRecord(ctx, m_table, m_volume->GetLog(), id, stack.get(), &view);
    // No record means the table was never flushed under this identifier's key, so the call
    // succeeds with `found` false and LSN 0; other failures are passed on.
    if (status == api::kNtNotFound) {
        return api::kOk;
    }
    if (status != api::kOk) {
        return status;
    }
    *lsn = view.Lsn;
    *found = true;
    return api::kOk;
}

// ---- parent-child links ----

bool CmsObjectTable::IsParentChildUsable() const {
    return !Unusable(m_parentChild);
}

// The table object stays in m_parentChild until Shutdown. The flag set here is what makes
// IsParentChildUsable refuse it from now on.
void CmsObjectTable::DoomParentChild(CmsTrCtx*) {
    if (m_parentChild == nullptr || m_volume == nullptr) {
        return;
    }
    m_parentChild->SetTableFlags(kRefs3TableDoomed);
    if (CmsCompositeBase* composite = m_parentChild->GetComposite()) {
        composite->SetFlags(kRefs3CompositeDoomed);
    }
    // The volume remembers it (flags and options both name the state).
    m_volume->SetVolumeFlags(kRefs3VolumeParentChildDoomed);
    m_volume->SetVolumeOptions(uint32_t(kRefs3VolumeParentChildDoomed));
    // Called for the log entry alone; the status it returns is dropped because dooming has no
    // failure to report.
    REFS_ERROR(m_volume->GetLog(), api::kNtCorruptTable, kSource);
}

Result CmsObjectTable::LinkStatus(CmsTrCtx* ctx, Result status) {
    if (status != api::kNtCorruptTable) {
        return status;
    }
    DoomParentChild(ctx);
    // The corruption is turned into success here, so the triage data attached to the context is
    // freed with it; clearing the pointer keeps it from being used or freed again.
    if (ctx->Triage != nullptr) {
        ctx->MemoryManager()->Free(ctx->Triage);
        ctx->Triage = nullptr;
    }
    return api::kOk;
}

Result CmsObjectTable::PreCowParentChildLink(CmsTrCtx* ctx, const SmsBigIdentifier* oldParent,
                                             const SmsBigIdentifier& child,
                                             const SmsBigIdentifier& newParent) {
    if (ctx == nullptr || !IsParentChildUsable()) {
        return api::kOk;
    }
    PooledStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.Status();
    }
    ScopedBits flags(ctx->Flags, kRefs3CtxParentChildUpdate);
    Result status = api::kOk;
    CmsRow found;
    // A null oldParent means there is no earlier link to prepare. When one is given but its row is
    // missing, the not-found status skips the new link and goes back to the caller.
    if (oldParent != nullptr) {
        const SmsParentChildRow link{*oldParent, child};
        const CmsKey key{sizeof(link), reinterpret_cast<const uint8_t*>(&link)};
        status = m_parentChild->PinRow(ctx, &key, kPinWrite, &found, stack.get(), nullptr);
        stack.Clean();
    }
    if (status == api::kOk) {
        const SmsParentChildRow link{newParent, child};
        const CmsKey key{sizeof(link), reinterpret_cast<const uint8_t*>(&link)};
        status = m_parentChild->PinRow(ctx, &key, kPinWrite, &found, stack.get(), nullptr);
        stack.Clean();
        // The new link is inserted right here, with the same 32 bytes as key and value. A row that
        // already exists is the wanted result and counts as success. The old link is only pinned;
        // removing it is left to DeleteParentChildLink.
        if (status == api::kNtNotFound) {
            const CmsRow row(&link, sizeof(link), &link, sizeof(link));
            status = WriteRow(ctx, m_parentChild, row, true);
            if (status == kNtRowExists) {
                status = api::kOk;
            }
        }
    }
    status = LinkStatus(ctx, status);
    // Lowered after both success and failure, since the reserved update has been spent by now. The
    // earlier returns leave the count alone.
    Lower(&m_pendingLinkUpdates);
    return status;
}

Result CmsObjectTable::DeleteParentChildLink(CmsTrCtx* ctx, const SmsBigIdentifier& parent,
                                             const SmsBigIdentifier& child) {
    if (ctx == nullptr || !IsParentChildUsable()) {
        return api::kOk;
    }
    ScopedBits flags2(ctx->Flags2, kRefs3Ctx2IdentifierUpdate);
    const SmsParentChildRow link{parent, child};
    const CmsKey key{sizeof(link), reinterpret_cast<const uint8_t*>(&link)};
    const Result status = m_parentChild->IsMetaTable()
                              ? m_parentChild->DeleteMetaRow(ctx, &key, 0)
                              : m_parentChild->DeleteFromIndex(ctx, &key, 0);
    return LinkStatus(ctx, status);
}

Result CmsObjectTable::SetMinimumNewObjectId(const SmsBigIdentifier& id) {
    // Low decides and High breaks a tie. With the counter at High 0x700, Low 0, the identifier
    // High 0x701, Low 0 is accepted, and so is High 1, Low 1; the same identifier again is
    // refused.
    const bool above =
        id.Low != m_lastObjectId.Low ? id.Low > m_lastObjectId.Low : id.High > m_lastObjectId.High;
    if (!above) {
        return api::kNtInvalidParameter;
    }
    m_lastObjectId = id;
    return api::kOk;
}

}  // namespace VOZD
