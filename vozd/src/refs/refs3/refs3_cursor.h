// Cursors over the ReFS 3.x tables: the state of one enumeration (the table,
// the key it started from, the row it stands on, a private copy of the entry
// it found and the lookup stack that keeps that entry's pages pinned). The
// table's enumeration moves the cursor; the cursor kind decides, row by row,
// whether the row belongs to the enumeration.
#pragma once

#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Cursor flags. The two low bits are the direction the table sets (1
// forward); the meaning of 0x10 and 0x20 depends on the cursor kind.
inline constexpr uint32_t kRefs3CursorDirectionMask = 0x3;
inline constexpr uint32_t kRefs3CursorForward = 0x1;
inline constexpr uint32_t kRefs3CursorFresh = 0x8;  // set on every (re)initialisation
inline constexpr uint32_t kRefs3CursorCase = 0x10;  // key pairs: names without case; meta mode
inline constexpr uint32_t kRefs3CursorPair = 0x20;  // key pairs: second mode; meta: option 0x4
inline constexpr uint32_t kRefs3CursorWholeEntry = 0x40;  // keep whole index entries
// Bit of the option word a meta cursor with flag 0x20 sets.
inline constexpr uint32_t kRefs3CursorOptionMeta = 0x4;

inline constexpr uint32_t kRefs3CursorInlineEntry = 80;
// Where UpdateCursorFromFoundIndexEntry finds an entry's alternate key: the
// key at offset 32, its length in the byte at 27, its flags at 28.
inline constexpr uint32_t kRefs3AltKeyOffset = 32;
inline constexpr uint32_t kRefs3AltKeyLengthOffset = 27;
inline constexpr uint32_t kRefs3AltFlagsOffset = 28;

// Link of a cursor in its transaction's list of active cursors; self-linked
// when not listed.
struct SmsCursorLink {
    SmsCursorLink* Next;
    SmsCursorLink* Prev;
    CmsTableCursor* Owner;  // null in a list head

    void InitSelf() {
        Next = this;
        Prev = this;
    }
    bool Listed() const { return Next != this; }
    void Unlink() {
        Next->Prev = Prev;
        Prev->Next = Next;
        InitSelf();
    }
    // Links this node right behind the head.
    void InsertAfter(SmsCursorLink* head) {
        Next = head->Next;
        Prev = head;
        head->Next->Prev = this;
        head->Next = this;
    }
};

class CmsTableCursor : public UMemBased {
public:
    explicit CmsTableCursor(api::IBaseMemoryManager* mm);
    virtual ~CmsTableCursor();
    CmsTableCursor(const CmsTableCursor&) = delete;
    CmsTableCursor& operator=(const CmsTableCursor&) = delete;

    // 0: the row matches; kNtNoMatch: skip it and go on; kNtNoMoreMatches:
    // end the enumeration.
    virtual Result Match(CmsTransactionCore* core, const CmsKey* candidate) = 0;

    // Copies the entry the lookup stack found (LookupStack.Entry) into the
    // entry buffer and points the current row at it: a compact entry's key
    // is its 12 bytes after the header and its value the entry itself; with
    // alternateKey the key is the entry's alternate key. An entry whose key
    // or data would lie outside it is refused (kNtCorruptTable); a buffer
    // that cannot grow gives kErrNoMemory after the table cleaned the cursor.
    Result UpdateCursorFromFoundIndexEntry(CmsTransactionCore* core, bool alternateKey);

    // Starts the cursor over a table from a row (the match key is the row's
    // key); every initialisation sets flag 0x8.
    void Start(CmsTable* table, const CmsRow* row);
    // Frees an entry buffer grown beyond the inline one and goes back to the
    // inline buffer.
    void FreeGrownEntryBuffer();
    bool HasGrownEntryBuffer() const;
    // The direction the table set: forward when the low bits are 1.
    bool Forward() const { return (Flags & kRefs3CursorDirectionMask) == kRefs3CursorForward; }

    // Fields read and moved by the tables' enumeration.
    uint32_t Flags = 0;
    const CmsKey* MatchKeyPointer = nullptr;  // points at MatchKey
    const SmsPropertyDef* PropertyDef = nullptr;
    CmsTable* Table = nullptr;
    uint32_t Options = 0;
    CmsKey MatchKey{};
    CmsRow CurrentRow{};
    // Private copy of the found entry; its first 32-bit word holds the
    // buffer's capacity between copies.
    SmsIndexEntry* EntryBuffer = nullptr;
    uint16_t EntryFlags = 0;  // the found entry's flags
    // The table being enumerated; null when the cursor is detached.
    CmsTable* EnumeratedTable = nullptr;
    SmsCursorLink ListNode{};
    // The AVL tables' saved position: node and the change counter it is
    // valid for.
    void* SavedNode = nullptr;
    uint32_t SavedChangeCounter = 0;
    uint64_t* PositionWord = nullptr;
    uint64_t Position[2]{};
    alignas(8) uint8_t InlineEntry[kRefs3CursorInlineEntry]{};
    CmsTransactionCore* Transaction = nullptr;
    SmsLookupStack LookupStack{};
    // The key rule row the cursor compares with (kinds that have one).
    uint32_t KeyRule = 0;

private:
    uint32_t m_entryCapacity = kRefs3CursorInlineEntry;  // bytes EntryBuffer holds
};

// Every row matches. The transaction context's pooled cursors are of this
// kind and re-initialised for each use.
class CmsMatchAllCursor : public CmsTableCursor {
public:
    explicit CmsMatchAllCursor(api::IBaseMemoryManager* mm);
    Result Match(CmsTransactionCore* core, const CmsKey* candidate) override;

    // Detaches the cursor (its table cleans it when still enumerating),
    // frees a grown entry buffer and, when a table is given, starts it on
    // the table from the row.
    void ReInit(CmsTable* table, const CmsRow* row);
};

// Key pairs {u16 first word, u16 second word (top bit: a byte-string second
// part), second part}: rows of the match key's first word whose second part
// equals the match key's; names compare through the volume's up-case table.
class CmsMatchKeyPairCursor : public CmsTableCursor {
public:
    // caseless: names compare without regard to case (flag 0x10); pair:
    // the second mode (0x20), where a first word 0xFFFF matches every row
    // and candidates with a byte-string second part match.
    CmsMatchKeyPairCursor(CmsTable* table, const CmsRow* row, api::IBaseMemoryManager* mm,
                          bool caseless, bool pair);
    Result Match(CmsTransactionCore* core, const CmsKey* candidate) override;
};

// Rows whose key, without its 8-byte meta prefix, equals the match key's
// under the cursor's key rule; the first other row ends the enumeration.
class CmsMetaCursor : public CmsTableCursor {
public:
    // keyRule: 0 to 11 for KeyRuleTable, 4097 and 4098 for KeyRuleTable2.
    CmsMetaCursor(CmsTable* table, const CmsRow* row, api::IBaseMemoryManager* mm,
                  uint32_t keyRule);
    Result Match(CmsTransactionCore* core, const CmsKey* candidate) override;
};

// Rows whose second 32-bit key word equals the match key's.
class CmsMatchLongCursor : public CmsTableCursor {
public:
    CmsMatchLongCursor(CmsTable* table, const CmsRow* row, api::IBaseMemoryManager* mm);
    Result Match(CmsTransactionCore* core, const CmsKey* candidate) override;
};

// Container keys {u64 first word, then the container part}: a match key
// with first word 0 matches every row; otherwise rows of the match key's
// first word, and of its container part unless that is 0.
class CmsContainerCursor : public CmsTableCursor {
public:
    CmsContainerCursor(CmsTable* table, const CmsRow* row, api::IBaseMemoryManager* mm);
    Result Match(CmsTransactionCore* core, const CmsKey* candidate) override;
};

}  // namespace VOZD
