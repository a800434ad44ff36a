// The object table: where every durable table's root lives.
//
// A failover pair (schema 0xE030, copies {High 2} and {High 4}) maps each
// table's identifier to its root reference, the LSN of its last flushed
// update and an optional payload. Beside it the parent-child table (schema
// 0xE040, {High 3}) keeps which table hangs under which. The object table
// also counts the updates reserved for and holds the counter new object
// numbers are taken from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// A payload descriptor: a length and that many bytes. Copy allocates the
// bytes from the given manager (the owner frees them with Free).
class CmsData {
public:
    uint32_t Length = 0;
    uint8_t* Data = nullptr;

    // A copy of source's bytes; kErrNoMemory (this unchanged) when the
    // bytes cannot be had. An empty source makes an empty copy.
    Result Copy(const CmsData& source, api::IBaseMemoryManager* mm);
    void Free(api::IBaseMemoryManager* mm);
};

// Object numbers (identifier High) of the engine's tables.
inline constexpr uint64_t kRefs3ObjectTableFirst = 2;
inline constexpr uint64_t kRefs3ParentChildObject = 3;
inline constexpr uint64_t kRefs3ObjectTableSecond = 4;
// Opening keeps the last key only when its High lies above this.
inline constexpr uint64_t kRefs3LastObjectFloor = 0x4FF;

// Transaction flags set for the object table's row changes and for the
// parent-child table's; the second-flags bit of an identifier update.
inline constexpr uint32_t kRefs3CtxObjectTableUpdate = 0x200000;
inline constexpr uint32_t kRefs3CtxParentChildUpdate = 0x40000000;
inline constexpr uint32_t kRefs3Ctx2IdentifierUpdate = 0x1;
// A transaction that empties the fast reserve when it reserves slowly.
inline constexpr uint32_t kRefs3CtxDrainFastReserve = 0x400;
// Table flags of a deleted or doomed table (on it or a table above it).
inline constexpr uint32_t kRefs3TableDeletedOrDoomed = 0x200040;
inline constexpr uint32_t kRefs3TableDoomed = 0x200000;
// Composite flag of a doomed table, and the volume flag of a doomed
// parent-child table.
inline constexpr uint32_t kRefs3CompositeDoomed = 0x400;
inline constexpr uint64_t kRefs3VolumeParentChildDoomed = 0x4000;

// The object record, the value of an object-table row (53 bytes or more;
// a shorter value is a bare LcnWithChecksum without LSN or payload).
inline constexpr uint8_t kRefs3ObjectRecordFormat = 2;
inline constexpr uint32_t kRefs3ObjectRecordShortMax = 52;
inline constexpr uint32_t kRefs3ObjectRecordLsnOffset = 24;
inline constexpr uint32_t kRefs3ObjectRecordWord12 = 48;
inline constexpr uint32_t kRefs3ObjectRecordRootOffset = 32;
inline constexpr uint32_t kRefs3ObjectRecordRootRoom = 168;
inline constexpr uint32_t kRefs3ObjectRecordPayloadOffset = 200;
struct SmsObjectRecordHead {
    uint8_t Format;  // 2
    uint8_t Reserved1[7];
    uint32_t LsnOffset;  // 24
    uint32_t Word12;     // 48
    uint32_t PayloadOffset;
    uint32_t PayloadLength;
    SmsLsn Lsn;
    // Then the LcnWithChecksum area (168 bytes), then the payload.
};
static_assert(sizeof(SmsObjectRecordHead) == 32);
static_assert(offsetof(SmsObjectRecordHead, LsnOffset) == 8);
static_assert(offsetof(SmsObjectRecordHead, Word12) == 12);
static_assert(offsetof(SmsObjectRecordHead, PayloadOffset) == 16);
static_assert(offsetof(SmsObjectRecordHead, PayloadLength) == 20);
static_assert(offsetof(SmsObjectRecordHead, Lsn) == 24);

// A parent-child row: key and value are both these 32 bytes.
struct SmsParentChildRow {
    SmsBigIdentifier Parent;
    SmsBigIdentifier Child;
};
static_assert(sizeof(SmsParentChildRow) == 32);
static_assert(offsetof(SmsParentChildRow, Child) == 16);

// What a stored value reads as: the root reference (inside the value), the
// LSN (0 for a short row) and the payload (null and 0 when none).
// kNtFileCorrupt for a value whose offsets or lengths leave it.
struct SmsObjectRecordView {
    const uint8_t* Root;  // not aligned: copy it out (40 + checksum length bytes)
    uint32_t RootLength;
    SmsLsn Lsn;
    const uint8_t* Payload;
    uint32_t PayloadLength;
};
Result Refs3ParseObjectRecord(const uint8_t* value, uint32_t length, SmsObjectRecordView* out);

// The reservation arithmetic, kept apart so it can be checked alone: the
// clusters `count` updates of a tree of `height` need (pages of `perPage`
// clusters), and the amount a reservation takes when `current` is already
// held against `needed` (rounded up to a page; 0 when covered).
uint64_t Refs3RequiredReserve(uint64_t count, uint32_t perPage, uint32_t height);
uint64_t Refs3ReserveShortfall(uint64_t needed, uint64_t current, uint32_t perPage);

// The volume's callbacks for its reservation counters.
using Refs3ReservationCallback = void (CFileSystemRefs::*)(uint64_t amount);

class CmsObjectTable {
public:
    CmsObjectTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    ~CmsObjectTable();
    CmsObjectTable(const CmsObjectTable&) = delete;
    CmsObjectTable& operator=(const CmsObjectTable&) = delete;

    // Open (open true) or create the pair over the two root references (a
    // new table's references receive their tuples) and, opening, take the
    // counter from the last key; commits, or aborts on failure.
    Result InitializeTable(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                           LcnWithChecksum* second, TIER_MEDIA_TYPE media);
    Result InitializeParentChildTable(CmsTrCtx* ctx, bool open, LcnWithChecksum* root,
                                      TIER_MEDIA_TYPE media);
    // Stops the tables' caching and drops them (volume shutdown).
    void Shutdown();

    // Clusters `count` updates of the table (of both copies) need: count ×
    // clusters per page × (height + 1) when the table has its composite.
    uint64_t CalculateTotalRequiredReserve(CmsTrCtx* ctx, CmsBPlusTable* table, uint64_t count);
    uint64_t CalculateTotalRequiredReserve(CmsTrCtx* ctx, CmsFailoverBPlusTable* pair,
                                           uint64_t count);
    // One more pending update of either table, its clusters reserved. A
    // refused reservation leaves the pending counter as it was.
    Result ReserveForObjectTableUpdate(CmsTrCtx* ctx);
    Result ReserveForParentChildTableUpdate(CmsTrCtx* ctx);
    Result ReserveForTableUpdate(CmsTrCtx* ctx, int32_t* pending, uint64_t needed, uint64_t current,
                                 Refs3ReservationCallback add);
    // While the volume reserves `available` clusters for an operation:
    // brings the table's counter (`current`) to `needed`, taking at most
    // what is available (available shrinks by the difference) or giving
    // the excess back.
    void AdjustReservationForTableUpdate(CmsTrCtx* ctx, uint64_t* available, uint64_t needed,
                                         uint64_t current, Refs3ReservationCallback add,
                                         Refs3ReservationCallback remove);

    // Object records. `row` (may be null) is a row buffer to build in.
    Result PreCowIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id, const CmsData* payload,
                            CmsRowWithBuffer* row);
    Result AddIdentifierAtLcn(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                              const LcnWithChecksum* root, SmsLsn lsn, const CmsData* payload,
                              CmsRowWithBuffer* row);
    Result UpdateIdentifierLcn(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                               const LcnWithChecksum* root, SmsLsn lsn, const CmsData* payload,
                               CmsRowWithBuffer* row);
    // Removes the identifier's record (its table is deleted); a record
    // never written is not there (0xC0000034).
    Result DeleteIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id);
    // The first cluster of the identifier's root.
    Result GetLcnOfIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id, uint64_t* lcn);
    // The record of {High objectNumber}: the root reference copied into
    // `root` (room for `rootRoom` bytes; kNtBufferTooSmall when it does not
    // fit), the LSN, and a payload copy from the table's manager (the
    // caller frees it with CmsData::Free). Any out may be null.
    Result GetObjectRecordOfIdentifier(CmsTrCtx* ctx, uint64_t objectNumber, LcnWithChecksum* root,
                                       uint32_t rootRoom, SmsLsn* lsn, CmsData* payload);
    Result GetLastFlushedLsnOfIdentifier(CmsTrCtx* ctx, const SmsBigIdentifier& id, SmsLsn* lsn,
                                         bool* found);

    // Parent-child links; after the table is doomed they do nothing.
    Result PreCowParentChildLink(CmsTrCtx* ctx, const SmsBigIdentifier* oldParent,
                                 const SmsBigIdentifier& child, const SmsBigIdentifier& newParent);
    Result DeleteParentChildLink(CmsTrCtx* ctx, const SmsBigIdentifier& parent,
                                 const SmsBigIdentifier& child);
    void DoomParentChild(CmsTrCtx* ctx);
    bool IsParentChildUsable() const;

    // Raises the counter: kNtInvalidParameter (nothing changes) unless the
    // identifier lies above it (bytes 0-7 compared first).
    Result SetMinimumNewObjectId(const SmsBigIdentifier& id);

    // Record helpers. The record goes into `row` (key 16 bytes, value the
    // record: payload length + 200 rounded up to 8).
    static Result FormatObjectRecord(CmsRowWithBuffer* row, const SmsBigIdentifier& id,
                                     const LcnWithChecksum* root, const SmsLsn* lsn,
                                     uint32_t payloadLength, const uint8_t* payload);
    // With an old row: its root reference and LSN, and its payload when the
    // given one is empty.
    static Result ConstructObjectRecord(CmsRowWithBuffer* row, const SmsBigIdentifier& id,
                                        const LcnWithChecksum* root, SmsLsn lsn,
                                        const CmsData* payload, const CmsRow* oldRow);
    static const uint8_t* GetPayloadBufferFromRow(const CmsRow& row, uint32_t* length);

    const SmsBigIdentifier& LastObjectId() const { return m_lastObjectId; }
    void SetLastObjectId(const SmsBigIdentifier& id) { m_lastObjectId = id; }
    int32_t PendingUpdates() const { return m_pendingUpdates; }
    int32_t PendingLinkUpdates() const { return m_pendingLinkUpdates; }
    // The tree update carries out a reserved update (never below 0).
    void UpdateCarriedOut() { Lower(&m_pendingUpdates); }
    void LinkUpdateCarriedOut() { Lower(&m_pendingLinkUpdates); }
    CmsFailoverBPlusTable* Table() const { return m_table; }
    CmsBPlusTable* ParentChildTable() const { return m_parentChild; }

private:
    static void Lower(int32_t* counter) {
        if (*counter > 0) {
            --*counter;
        }
    }
    // The volume's schema of that id, or null.
    const SmsSchemaAndProperty* SchemaOf(uint32_t schemaId) const;
    Result MakePair(CmsTrCtx* ctx, bool open, LcnWithChecksum* first, LcnWithChecksum* second,
                    TIER_MEDIA_TYPE media);
    Result MakeParentChild(CmsTrCtx* ctx, bool open, LcnWithChecksum* root, TIER_MEDIA_TYPE media);
    // Meta rows or plain rows, as the table's schema says.
    static Result WriteRow(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row, bool insert);
    // Builds an object record in `row` or, when null, in a pooled row, and
    // writes it.
    Result BuildAndWrite(CmsTrCtx* ctx, const SmsBigIdentifier& id, const LcnWithChecksum* root,
                         SmsLsn lsn, const CmsData* payload, CmsRowWithBuffer* row, bool insert);
    // A corrupt parent-child row dooms the table and counts as success.
    Result LinkStatus(CmsTrCtx* ctx, Result status);

    api::IBaseMemoryManager* m_pMM;
    CFileSystemRefs* m_volume;
    SmsBigIdentifier m_lastObjectId{};
    CmsFailoverBPlusTable* m_table = nullptr;
    CmsBPlusTable* m_parentChild = nullptr;
    int32_t m_pendingUpdates = 0;
    int32_t m_pendingLinkUpdates = 0;
};

}  // namespace VOZD
