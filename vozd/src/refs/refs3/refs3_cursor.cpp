// Cursors over the ReFS 3.x tables: entry copies and the match rules.
#include "vozd/src/refs/refs3/refs3_cursor.h"

#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Holds the state of table enumerations and decides which rows belong to them. Starting a cursor
// stores the match key and marks it fresh; the table then fills the lookup stack, has the found
// entry copied into the cursor's own buffer, and asks the cursor kind's Match about candidate
// keys. Match answers take, skip or stop, and several kinds read the walking direction from Flags
// to choose between the last two. The kinds that compare through a key rule push an expression on
// the transaction core and pop it before returning.
const char kSource[] = "fsrefs";

// Kind bits a (re)start keeps.
constexpr uint32_t kKindFlags = kRefs3CursorCase | kRefs3CursorPair | kRefs3CursorWholeEntry;
// A key pair: u16 first word, u16 second word, then the second part.
constexpr uint32_t kPairHead = 4;
// Top bit of a pair's second word: the part behind it is compared as raw bytes, not as 16-bit
// characters.
constexpr uint16_t kPairBytes = 0x8000;
// As the match key's first word, this accepts any candidate of at least four bytes, but only in
// pair mode.
constexpr uint16_t kPairAll = 0xFFFF;
constexpr uint32_t kMetaPrefix = 8;
// Index into KeyRuleTable. The container cursor's Match looks this row up directly, so changing
// the cursor's KeyRule field does not change how it compares.
constexpr uint32_t kContainerRule = 10;

// Little-endian fields of a key; bytes a short key lacks read as 0.
uint64_t KeyField(const CmsKey& key, uint32_t offset, uint32_t width) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) {
        if (offset + i < key.Length && key.Data != nullptr) {
            v |= uint64_t{key.Data[offset + i]} << (8 * i);
        }
    }
    return v;
}

// A given table is indexed by the raw character, so it must cover all 65536 values. Without one
// only a to z are folded, and other letters compare exactly.
uint16_t UpcaseOf(const uint16_t* upcase, uint16_t c) {
    if (upcase != nullptr) {
        return upcase[c];
    }
    return (c >= 'a' && c <= 'z') ? uint16_t(c - 'a' + 'A') : c;
}

uint16_t CharAt(const uint8_t* p, uint32_t i) {
    return uint16_t(p[2 * i] | (p[2 * i + 1] << 8));
}

// The two rule tables have separate number ranges, and the second is rebased to index 0. Numbers
// in neither range give null, which callers must test before using the rule.
const SmsKeyRule* RuleOfRow(uint32_t number) {
    if (number < kRefs3KeyRuleCount) {
        return &CmsKeyRules::KeyRuleTable[number];
    }
    if (number >= kRefs3KeyTypeTable2First && number <= kRefs3KeyTypeTable2Last) {
        return &CmsKeyRules::KeyRuleTable2[number - kRefs3KeyTypeTable2First];
    }
    return nullptr;
}

}  // namespace

// ---- the cursor ----

CmsTableCursor::CmsTableCursor(api::IBaseMemoryManager* mm) : UMemBased(mm) {
    // The buffer, list node and match key pointer all point into the object itself, which is why a
    // cursor cannot be copied or moved bytewise.
    EntryBuffer = reinterpret_cast<SmsIndexEntry*>(InlineEntry);
    m_entryCapacity = kRefs3CursorInlineEntry;
    ListNode.InitSelf();
    ListNode.Owner = this;
    LookupStack.Clear();
    MatchKeyPointer = &MatchKey;
}

CmsTableCursor::~CmsTableCursor() {
    // A listed cursor must leave its transaction's list before its memory goes, or its neighbours
    // would keep pointers to it.
    if (ListNode.Listed()) {
        ListNode.Unlink();
    }
    FreeGrownEntryBuffer();
}

bool CmsTableCursor::HasGrownEntryBuffer() const {
    return reinterpret_cast<const uint8_t*>(EntryBuffer) != InlineEntry;
}

void CmsTableCursor::FreeGrownEntryBuffer() {
    if (HasGrownEntryBuffer()) {
        m_pMM->Free(EntryBuffer);
        // Pointer and capacity go back together; the next copy compares its size with the capacity
        // and would otherwise overrun the 80 inline bytes.
        EntryBuffer = reinterpret_cast<SmsIndexEntry*>(InlineEntry);
        m_entryCapacity = kRefs3CursorInlineEntry;
    }
}

void CmsTableCursor::Start(CmsTable* table, const CmsRow* row) {
    // Kind bits survive, while the direction bits are cleared, so Forward() is false until a
    // direction is set again. For example 0x31 becomes 0x38.
    Flags = (Flags & kKindFlags) | kRefs3CursorFresh;
    Table = table;
    PropertyDef = table != nullptr ? table->PropertyDef() : nullptr;
    // Only length and pointer are copied, so the row's key bytes must stay valid for as long as
    // the cursor matches against them.
    MatchKey = row != nullptr ? row->Key : CmsKey{0, nullptr};
    MatchKeyPointer = &MatchKey;
    CurrentRow = row != nullptr ? *row : CmsRow();
    Options = 0;
    SavedNode = nullptr;
    SavedChangeCounter = 0;
}

Result CmsTableCursor::UpdateCursorFromFoundIndexEntry(CmsTransactionCore* core,
                                                       bool alternateKey) {
    const SmsIndexEntry* entry = LookupStack.Entry;
    if (entry == nullptr) {
        return REFS_ERROR(core->Log(), api::kNtInvalidParameter, kSource);
    }
    const bool compact = entry->IsCompact();
    // This length bounds every check below as well as the copy, so no later read relies on an
    // offset that was not compared with it.
    const uint32_t size = entry->StoredLength();
    // The entry's own offsets stay inside it (the bucket check placed the
    // entry; its insides are checked here before anything is copied out).
    bool fits = size >= SmsIndexEntry::kFixedSize;
    if (fits && compact) {
        fits = size >= SmsIndexEntry::kCompactMinLength;
    } else if (fits) {
        // The sums are made in 64 bits so that a large offset plus length cannot wrap round and
        // pass as small.
        fits = uint64_t{entry->KeyOffset} + entry->KeyLength <= size &&
               uint64_t{entry->DataOffset} + entry->DataLength <= size;
    }
    uint32_t altLength = 0;
    if (fits && alternateKey) {
        // The length byte is read only when the entry reaches it. A value of 20 then needs an
        // entry of at least 32 + 20 = 52 bytes. This check adds to the one above, so the data
        // range has been verified too.
        altLength = size > kRefs3AltKeyLengthOffset ? entry->Base()[kRefs3AltKeyLengthOffset] : 0;
        fits = size >= kRefs3AltKeyOffset && uint64_t{kRefs3AltKeyOffset} + altLength <= size;
    }
    if (!fits) {
        return REFS_ERROR(core->Log(), api::kNtCorruptTable, kSource);
    }
    if (size > m_entryCapacity) {
        // The new buffer is obtained before the old one is given up, so a failed allocation leaves
        // EntryBuffer pointing at valid memory.
        void* grown = m_pMM->Malloc(size);
        if (grown == nullptr) {
            if (EnumeratedTable != nullptr) {
                EnumeratedTable->EnumerateWithCursorClean(core, this);
            } else if (Table != nullptr) {
                Table->EnumerateWithCursorClean(core, this);
            }
            return REFS_ERROR(core->Log(), api::kErrNoMemory, kSource);
        }
        // Must come before the two assignments below, because it resets both the pointer and the
        // capacity to the inline buffer.
        FreeGrownEntryBuffer();
        EntryBuffer = static_cast<SmsIndexEntry*>(grown);
        m_entryCapacity = size;
    }
    // From here on only the copy is read. CurrentRow will point into it, so the row no longer
    // depends on the table's pages, but the next copy or a freed buffer invalidates it.
    std::memmove(EntryBuffer, entry, size);
    const uint8_t* base = EntryBuffer->Base();
    uint16_t flags = 0;
    // The flags sit at byte 8 of an ordinary entry and at byte 28 when the alternate key is used.
    std::memcpy(&flags, base + (alternateKey ? kRefs3AltFlagsOffset : 8u), sizeof(flags));
    EntryFlags = flags;
    if (alternateKey) {
        CurrentRow = CmsRow(base + kRefs3AltKeyOffset, altLength, EntryBuffer->DataBytes(),
                            EntryBuffer->DataLen());
    } else if (compact) {
        CurrentRow = CmsRow(base + SmsIndexEntry::kCompactKeyOffset,
                            SmsIndexEntry::kCompactKeyLength, base, EntryBuffer->CompactLength());
    } else {
        CurrentRow = CmsRow(base + EntryBuffer->KeyOffset, EntryBuffer->KeyLength,
                            base + EntryBuffer->DataOffset, EntryBuffer->DataLength);
    }
    return api::kOk;
}

// ---- match all ----

CmsMatchAllCursor::CmsMatchAllCursor(api::IBaseMemoryManager* mm) : CmsTableCursor(mm) {}

Result CmsMatchAllCursor::Match(CmsTransactionCore*, const CmsKey*) {
    return api::kOk;
}

void CmsMatchAllCursor::ReInit(CmsTable* table, const CmsRow* row) {
    // The table's cleaning needs the enumeration state, so it runs before the stack, table and
    // transaction are cleared below.
    if (EnumeratedTable != nullptr && Transaction != nullptr) {
        EnumeratedTable->EnumerateWithCursorClean(Transaction, this);
    }
    if (ListNode.Listed()) {
        ListNode.Unlink();
    }
    FreeGrownEntryBuffer();
    LookupStack.Clear();
    EnumeratedTable = nullptr;
    Transaction = nullptr;
    Position[0] = Position[1] = 0;
    PositionWord = nullptr;
    EntryFlags = 0;
    // Clears the kind bits too, so a reused cursor inherits nothing from its last use; Start alone
    // would have kept them.
    Flags = 0;
    Table = nullptr;
    PropertyDef = nullptr;
    MatchKey = CmsKey{0, nullptr};
    CurrentRow = CmsRow();
    if (table != nullptr) {
        Start(table, row);
    }
}

// ---- key pairs ----

CmsMatchKeyPairCursor::CmsMatchKeyPairCursor(CmsTable* table, const CmsRow* row,
                                             api::IBaseMemoryManager* mm, bool caseless, bool pair)
    : CmsTableCursor(mm) {
    // Set before Start, which keeps these two bits and adds the fresh flag.
    Flags = (caseless ? kRefs3CursorCase : 0u) | (pair ? kRefs3CursorPair : 0u);
    Start(table, row);
    // Recorded for users of the cursor; Match of this kind compares by itself and does not read
    // it.
    KeyRule = 9;
}

Result CmsMatchKeyPairCursor::Match(CmsTransactionCore* core, const CmsKey* candidate) {
    const CmsKey& m = MatchKey;
    if (candidate == nullptr || candidate->Length < kPairHead || m.Length < kPairHead) {
        return api::kNtNoMatch;
    }
    const CmsKey& c = *candidate;
    const bool pairMode = (Flags & kRefs3CursorPair) != 0;
    const uint16_t mFirst = uint16_t(KeyField(m, 0, 2));
    const uint16_t cFirst = uint16_t(KeyField(c, 0, 2));
    if (pairMode && mFirst == kPairAll) {
        return api::kOk;
    }
    if (mFirst != cFirst) {
        if (Forward() ? cFirst > mFirst : cFirst < mFirst) {
            return api::kNtNoMoreMatches;
        }
    }
    const uint16_t mSecond = uint16_t(KeyField(m, 2, 2));
    const uint16_t cSecond = uint16_t(KeyField(c, 2, 2));
    if (pairMode && (cSecond & kPairBytes) != 0) {
        return api::kOk;
    }
    const uint8_t* mp = m.Data + kPairHead;
    const uint8_t* cp = c.Data + kPairHead;
    const uint32_t mLength = m.Length - kPairHead;
    const uint32_t cLength = c.Length - kPairHead;
    if ((mSecond & kPairBytes) != 0) {
        // Only the common length is compared, which keeps the read inside both keys; the length
        // test then rejects a key that is merely a prefix of the other.
        const uint32_t n = mLength < cLength ? mLength : cLength;
        if (std::memcmp(mp, cp, n) != 0 || mLength != cLength) {
            return api::kNtNoMatch;
        }
        return api::kOk;
    }
    const uint32_t mChars = mLength / 2;
    const uint32_t cChars = cLength / 2;
    const uint32_t n = mChars < cChars ? mChars : cChars;
    const uint16_t* upcase = core != nullptr ? core->Upcase : nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        // Names are first compared folded, whatever the mode. A case-sensitive cursor adds the
        // exact byte comparison at the end.
        if (UpcaseOf(upcase, CharAt(mp, i)) != UpcaseOf(upcase, CharAt(cp, i))) {
            return api::kNtNoMatch;
        }
    }
    if (mChars != cChars) {
        return api::kNtNoMatch;
    }
    if ((Flags & kRefs3CursorCase) != 0) {
        return api::kOk;
    }
    return std::memcmp(mp, cp, 2 * n) == 0 ? api::kOk : api::kNtNoMatch;
}

// ---- meta keys ----

CmsMetaCursor::CmsMetaCursor(CmsTable* table, const CmsRow* row, api::IBaseMemoryManager* mm,
                             uint32_t keyRule)
    : CmsTableCursor(mm) {
    Start(table, row);
    KeyRule = keyRule;
}

Result CmsMetaCursor::Match(CmsTransactionCore* core, const CmsKey* candidate) {
    const SmsKeyRule* rule = RuleOfRow(KeyRule);
    if (core == nullptr || candidate == nullptr || rule == nullptr || rule->Compare == nullptr ||
        candidate->Length < kMetaPrefix || MatchKey.Length < kMetaPrefix) {
        return api::kNtNoMoreMatches;
    }
    // Both keys lose the prefix, so rows that differ only in those 8 bytes compare equal. The
    // length test above keeps the subtraction from wrapping.
    const CmsKey search{MatchKey.Length - kMetaPrefix, MatchKey.Data + kMetaPrefix};
    const CmsKey row{candidate->Length - kMetaPrefix, candidate->Data + kMetaPrefix};
    const uint32_t pushFlags = (Flags & kRefs3CursorCase) != 0 ? kRefs3PushIgnoreCase : 0u;
    SmsExpression* e = core->PushActiveExpression(Table, &search, PropertyDef, pushFlags);
    if (e == nullptr) {
        return REFS_ERROR(core->Log(), api::kNtNoMemory, kSource);
    }
    // The inner keys compare under the cursor's rule, not the meta rule.
    e->KeyRule = rule;
    if ((Flags & kRefs3CursorPair) != 0) {
        Options |= kRefs3CursorOptionMeta;
    }
    const int32_t order = rule->Compare(core, e, row);
    // Pops on equal and unequal results alike; each successful push needs exactly one pop, and a
    // failed push needs none.
    core->PopActiveExpression();
    return order == 0 ? api::kOk : api::kNtNoMoreMatches;
}

// ---- second 32-bit word ----

CmsMatchLongCursor::CmsMatchLongCursor(CmsTable* table, const CmsRow* row,
                                       api::IBaseMemoryManager* mm)
    : CmsTableCursor(mm) {
    Start(table, row);
}

Result CmsMatchLongCursor::Match(CmsTransactionCore*, const CmsKey* candidate) {
    // A key shorter than 8 bytes on either side counts as a mismatch. It is tested first because
    // KeyField would read the absent bytes as 0 and could match a real 0.
    if (candidate != nullptr && candidate->Length >= 8 && MatchKey.Length >= 8 &&
        KeyField(*candidate, 4, 4) == KeyField(MatchKey, 4, 4)) {
        return api::kOk;
    }
    return Forward() ? api::kNtNoMoreMatches : api::kNtNoMatch;
}

// ---- containers ----

CmsContainerCursor::CmsContainerCursor(CmsTable* table, const CmsRow* row,
                                       api::IBaseMemoryManager* mm)
    : CmsTableCursor(mm) {
    Start(table, row);
    KeyRule = kContainerRule;
}

Result CmsContainerCursor::Match(CmsTransactionCore* core, const CmsKey* candidate) {
    const uint64_t mFirst = KeyField(MatchKey, 0, 8);
    // Tested before the candidate, so a match key starting with 0, or an empty one, accepts even a
    // null candidate.
    if (mFirst == 0) {
        return api::kOk;
    }
    if (candidate == nullptr) {
        return api::kNtNoMatch;
    }
    const bool forward = Forward();
    const uint64_t cFirst = KeyField(*candidate, 0, 8);
    if (cFirst != mFirst) {
        const bool before = cFirst < mFirst;
        // Rows not yet up to the key are skipped and rows past it end the walk. With match word 5
        // going forward, 3 is skipped and 7 ends; going backward, 7 is skipped and 3 ends.
        return before == forward ? api::kNtNoMatch : api::kNtNoMoreMatches;
    }
    // A match key of 8 bytes or fewer also reads as 0 here, so it selects all rows with its first
    // word.
    if (KeyField(MatchKey, 8, 4) == 0) {
        return api::kOk;
    }
    const SmsKeyRule* rule = RuleOfRow(kContainerRule);
    if (core == nullptr || rule == nullptr || rule->Compare == nullptr) {
        return api::kNtNoMoreMatches;
    }
    SmsExpression* e = core->PushActiveExpression(Table, &MatchKey, PropertyDef, 0);
    if (e == nullptr) {
        return REFS_ERROR(core->Log(), api::kNtNoMemory, kSource);
    }
    e->KeyRule = rule;
    // The order of the match key against the candidate: 1 when the
    // candidate is the smaller.
    const int32_t order = rule->Compare(core, e, *candidate);
    core->PopActiveExpression();
    if (order == 0) {
        return api::kOk;
    }
    // A positive order means the candidate is the smaller, so the skip-or-stop choice is the same
    // as for the first word.
    const bool before = order > 0;
    return before == forward ? api::kNtNoMatch : api::kNtNoMoreMatches;
}

}  // namespace VOZD
