// Cursors of the ReFS 1.x tables.
#include "vozd/src/refs/refs1_cursor.h"

#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Rounds up to a multiple of 32: 81 becomes 96, and 96 stays 96.
uint32_t RoundUp32(uint32_t x) {
    return (x + 31u) & ~31u;
}

// The capacity shares the buffer's first word with the entry copy, so it must be read before a new
// entry is copied in.
uint32_t ReadCapacity(const SmsIndexEntry1* buffer) {
    uint32_t capacity;
    std::memcpy(&capacity, buffer, sizeof(capacity));
    return capacity;
}

void WriteCapacity(SmsIndexEntry1* buffer, uint32_t capacity) {
    std::memcpy(buffer, &capacity, sizeof(capacity));
}

// Starts a cursor of any kind on a table from a row.
void StartOn(CmsTableCursor1* cursor, CmsTable1* table, const CmsRow* row, uint32_t flags) {
    // With a null row the match key and current row keep what they held, which is empty in a newly
    // built cursor.
    cursor->Flags = flags;
    cursor->PropertyDef = table != nullptr ? table->PropertyDef() : nullptr;
    cursor->Table = table;
    if (row != nullptr) {
        cursor->MatchKey = row->Key;
        cursor->CurrentRow = *row;
    }
    cursor->EnumeratedTable = table;
}

// The key without its meta prefix; false when it has none.
bool StripMeta(const CmsKey& key, CmsKey* out) {
    // A key of exactly the prefix length passes and yields an empty key. The result points into
    // the original bytes, so it is valid only as long as they are.
    if (key.Length < kRefs1MetaPrefix || key.Data == nullptr) {
        return false;
    }
    out->Length = key.Length - kRefs1MetaPrefix;
    out->Data = key.Data + kRefs1MetaPrefix;
    return true;
}

// Compares the cursor's match key with the candidate under one rule through
// an expression on the core; false in *equal when they differ. A full
// expression stack or a rule without a comparison fails.
Result CompareUnderRule(CmsTransactionCore1* core, CmsTableCursor1* cursor, const CmsKey& search,
                        const CmsKey& candidate, uint32_t rule, uint32_t exprFlags, bool* equal) {
    // The rule number is checked here because the cursor constructors store it unchecked. Failing
    // before the push also means there is nothing to pop.
    if (rule >= kRefs1KeyRuleCount || CmsKeyRules1::KeyRuleTable[rule].Compare == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsExpression1* e = core->PushActiveExpression(cursor->Table, &search, cursor->PropertyDef, 0);
    if (e == nullptr) {
        return api::kNtNoMemory;
    }
    e->KeyRule = &CmsKeyRules1::KeyRuleTable[rule];
    e->Flags |= exprFlags;
    *equal = e->KeyRule->Compare(core, e, candidate) == 0;
    // Each successful push is paired with this pop, whatever the comparison says; a return added
    // in between would leave the expression on the stack.
    core->PopActiveExpression();
    return api::kOk;
}

}  // namespace

// The link starts self-linked because Listed() tests for exactly that; with null links, the
// destructor would try to unlink a cursor that was never listed.
CmsTableCursor1::CmsTableCursor1(api::IBaseMemoryManager* mm) : UMemBased(mm) {
    Flags = kRefs1CursorFresh;
    ListNode.Owner = this;
    ListNode.InitSelf();
}

CmsTableCursor1::~CmsTableCursor1() {
    // A listed cursor must leave its list before its memory goes, or the neighbours would keep
    // pointing at it.
    if (ListNode.Listed()) {
        ListNode.Unlink();
    }
    FreeGrownEntryBuffer();
}

// The inline array is part of the cursor and must not reach Free, so ownership is decided by
// comparing addresses.
bool CmsTableCursor1::HasGrownEntryBuffer() const {
    return EntryBuffer != nullptr && reinterpret_cast<const uint8_t*>(EntryBuffer) != InlineEntry;
}

void CmsTableCursor1::FreeGrownEntryBuffer() {
    // Afterwards the pointer is null, and the next UpdateCursorFromFoundIndexEntry selects the
    // inline buffer again. An inline buffer is left as it is.
    if (HasGrownEntryBuffer()) {
        m_pMM->Free(EntryBuffer);
        EntryBuffer = nullptr;
    }
}

Result CmsTableCursor1::UpdateCursorFromFoundIndexEntry(CmsTransactionCore1* core) {
    const SmsIndexEntry1* found = LookupStack.Entry;
    if (found == nullptr) {
        return api::kNtInvalidParameter;
    }
    uint32_t need;
    if ((Flags & kRefs1CursorWholeEntry) != 0) {
        need = found->Length;
        // The copy's row points at its key and data: both must lie in it.
        if (need < SmsIndexEntry1::kFixedSize ||
            uint32_t{found->KeyOffset} + found->KeyLength > need ||
            uint64_t{found->DataOffset} + found->DataLength > need) {
            return api::kNtCorruptTable;
        }
    } else {
        // Without the whole-entry flag, space is needed only for the fixed fields and the key
        // padded to 8 bytes.
        need = SmsIndexEntry1::kFixedSize + Refs1Align8(uint32_t{found->KeyLength});
    }
    // A larger buffer is taken in steps of 32 bytes; the inline one serves
    // every entry up to its own size.
    const uint32_t room = RoundUp32(need);

    if (EntryBuffer == nullptr) {
        EntryBuffer = reinterpret_cast<SmsIndexEntry1*>(InlineEntry);
        WriteCapacity(EntryBuffer, kRefs1CursorInlineEntry);
    }
    // Capacity is compared with need, not with the rounded room: an entry of 75 bytes rounds to 96
    // but still fits the 80 inline bytes. One of 100 bytes gets a 128-byte buffer, which then
    // serves later entries up to 128.
    uint32_t capacity = ReadCapacity(EntryBuffer);
    if (capacity < need) {
        // The old contents need not be carried over, as the entry is copied in full below.
        FreeGrownEntryBuffer();
        // Until a new buffer is had the cursor keeps the inline one, never
        // a freed one.
        EntryBuffer = reinterpret_cast<SmsIndexEntry1*>(InlineEntry);
        WriteCapacity(EntryBuffer, kRefs1CursorInlineEntry);
        void* grown = m_pMM->Malloc(room, uint32_t{0});
        if (grown == nullptr) {
            if (EnumeratedTable != nullptr) {
                EnumeratedTable->EnumerateWithCursorClean(core, this);
            }
            return api::kErrNoMemory;
        }
        EntryBuffer = static_cast<SmsIndexEntry1*>(grown);
        capacity = room;
    }

    if ((Flags & kRefs1CursorWholeEntry) != 0) {
        std::memmove(EntryBuffer, found, need);
    } else {
        // A key-only entry: the fixed fields, the key padded with zeros, no data.
        const uint32_t keyLength = found->KeyLength;
        uint8_t* base = EntryBuffer->Base();
        // Zeroing everything first supplies the padding after the key and clears fixed fields not
        // set below.
        std::memset(base, 0, need);
        std::memmove(base + SmsIndexEntry1::kFixedSize, found->KeyBytes(), keyLength);
        EntryBuffer->Length = need;
        EntryBuffer->KeyOffset = uint16_t(SmsIndexEntry1::kFixedSize);
        EntryBuffer->KeyLength = uint16_t(keyLength);
        // The data offset is the end of the copy and the length is zero, so the row's value is
        // empty.
        EntryBuffer->DataOffset = uint16_t(need);
        EntryBuffer->DataLength = 0;
    }
    // The key-only branch has not copied the flags yet; for a whole entry this repeats what the
    // copy brought.
    EntryBuffer->Flags = found->Flags;
    // The row points into the private copy, not into the found page, and so holds only until the
    // buffer is refilled or freed.
    CurrentRow.Key.Length = EntryBuffer->KeyLength;
    CurrentRow.Key.Data = EntryBuffer->KeyBytes();
    CurrentRow.ValueLength = EntryBuffer->DataLength;
    CurrentRow.Value = EntryBuffer->DataBytes();
    // This must come last: both branches have overwritten the first word, and the next call reads
    // the capacity from it. After this, that word no longer holds entry data.
    WriteCapacity(EntryBuffer, capacity);
    return api::kOk;
}

CmsMatchAllCursor1::CmsMatchAllCursor1(api::IBaseMemoryManager* mm) : CmsTableCursor1(mm) {}

// The candidate is not looked at, so even a null one matches.
Result CmsMatchAllCursor1::Match(CmsTransactionCore1*, const CmsKey*) {
    return api::kOk;
}

void CmsMatchAllCursor1::ReInit(CmsTable1* table, const CmsRow* row) {
    // A cursor still enumerating lets go of its pinned pages first.
    if (Transaction != nullptr && EnumeratedTable != nullptr) {
        EnumeratedTable->EnumerateWithCursorClean(Transaction, this);
    }
    // Must run before EntryBuffer is cleared below, or a grown buffer would be lost without being
    // freed.
    FreeGrownEntryBuffer();
    Position[0] = 0;
    Position[1] = 0;
    EnumeratedTable = nullptr;
    EntryBuffer = nullptr;
    Table = nullptr;
    PropertyDef = nullptr;
    MatchKey = CmsKey{0, nullptr};
    CurrentRow = CmsRow();
    // Without a table the cursor stays detached, with no enumerated table and an empty match key.
    if (table != nullptr) {
        StartOn(this, table, row, kRefs1CursorFresh);
        table->InitializeLookupStack(&LookupStack);
    }
    // Set again outside the branch so that a detached cursor also loses its old mode, meta and
    // whole-entry bits.
    Flags = kRefs1CursorFresh;
    if (ListNode.Listed()) {
        ListNode.Unlink();
    }
    ListNode.InitSelf();
}

CmsMatchKeyPairCursor1::CmsMatchKeyPairCursor1(CmsTable1* table, const CmsRow* row,
                                               api::IBaseMemoryManager* mm, bool meta, bool)
    : CmsTableCursor1(mm) {
    StartOn(this, table, row, meta ? (kRefs1CursorFresh | kRefs1CursorMeta) : kRefs1CursorFresh);
    KeyRule = MS_KEY_PAIR;
}

Result CmsMatchKeyPairCursor1::Match(CmsTransactionCore1* core, const CmsKey* candidate) {
    if (candidate == nullptr) {
        return api::kNtNoMatch;
    }
    bool equal = false;
    // The rule is passed as a constant, so changing the KeyRule field does not affect this
    // comparison.
    const Result status =
        CompareUnderRule(core, this, MatchKey, *candidate, MS_KEY_PAIR, 0, &equal);
    if (status != api::kOk) {
        return status;
    }
    return equal ? api::kOk : api::kNtNoMatch;
}

CmsMetaCursor1::CmsMetaCursor1(CmsTable1* table, const CmsRow* row, api::IBaseMemoryManager* mm,
                               uint32_t keyRule)
    : CmsTableCursor1(mm) {
    StartOn(this, table, row, kRefs1CursorFresh);
    KeyRule = keyRule;
}

Result CmsMetaCursor1::Match(CmsTransactionCore1* core, const CmsKey* candidate) {
    CmsKey search;
    CmsKey row;
    // A key without a prefix belongs to no chunk of this row.
    if (candidate == nullptr || !StripMeta(MatchKey, &search) || !StripMeta(*candidate, &row)) {
        return api::kNtNoMoreMatches;
    }
    // The constructor does not set the meta flag, so case is ignored only once the flag has been
    // added to the cursor.
    const uint32_t exprFlags = (Flags & kRefs1CursorMeta) != 0 ? kRefs1ExprIgnoreCase : 0;
    bool equal = false;
    const Result status = CompareUnderRule(core, this, search, row, KeyRule, exprFlags, &equal);
    if (status != api::kOk) {
        return status;
    }
    return equal ? api::kOk : api::kNtNoMoreMatches;
}

CmsMatchLongCursor1::CmsMatchLongCursor1(CmsTable1* table, const CmsRow* row,
                                         api::IBaseMemoryManager* mm)
    : CmsTableCursor1(mm) {
    StartOn(this, table, row, kRefs1CursorFresh);
}

Result CmsMatchLongCursor1::Match(CmsTransactionCore1*, const CmsKey* candidate) {
    // In mode 1 a differing key ends the enumeration; in the other modes the row is skipped and
    // the search goes on.
    const Result differ =
        (Flags & kRefs1CursorModeMask) == 1 ? api::kNtNoMoreMatches : api::kNtNoMatch;
    // Both keys must hold 8 bytes before the loads below. A cursor started without a row has an
    // empty key and matches nothing.
    if (candidate == nullptr || candidate->Length < 8 || MatchKey.Length < 8) {
        return differ;
    }
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, MatchKey.Data, 8);
    std::memcpy(&b, candidate->Data, 8);
    // The low half is ignored: 0x0000000500000001 matches 0x0000000500000009, since both have 5
    // above, but not 0x0000000600000001.
    return (a >> 32) == (b >> 32) ? api::kOk : differ;
}

}  // namespace VOZD
